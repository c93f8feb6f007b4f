// ARP: the IPv4 neighbour table, the requests and replies that resolve
// next hops to link-layer addresses, answers for the host's own addresses
// and for proxied ones, the classic ioctls and /proc/net/arp.
#include "ipv4_internal.h"

#include <net/tcp.h>

#include <asm/uaccess.h>
#include <net/neighbour.h>
#include <net/netfilter.h>
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/string.h>

#define ARPHRD_NETROM 0
#define ARPHRD_AX25 3
#define ARPHRD_IEEE802 6
#define ARPHRD_DLCI 15
#define ARPHRD_INFINIBAND 32
#define ARPHRD_IPGRE 778
#define ARPHRD_FDDI 774
#define ETH_P_AX25_ 0x00cc
#define NF_ARP_IN 0
#define NF_ARP_OUT 1

struct arphdr {
    u16 ar_hrd;
    u16 ar_pro;
    u8 ar_hln;
    u8 ar_pln;
    u16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

__BEGIN_C
u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
bool arp_key_eq(const struct neighbour *n, const void *pkey);
int arp_constructor(struct neighbour *neigh);
void parp_redo(struct sk_buff *skb);
void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);
void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);
int arp_mc_map(u32 addr, u8 *haddr, struct net_device *dev, int dir);
void arp_send(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);
struct sk_buff *arp_create(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip,
                           const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
int arp_ioctl(struct net *net, unsigned int cmd, void *arg);
void arp_ifdown(struct net_device *dev);
void arp_init(void);

const struct neigh_ops arp_generic_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

const struct neigh_ops arp_hh_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

const struct neigh_ops arp_direct_ops = {
    .family = AF_INET,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

struct neigh_table arp_tbl = {
    .family = AF_INET,
    .key_len = 4,
    .protocol = htons(ETH_P_IP),
    .hash = arp_hash,
    .key_eq = arp_key_eq,
    .constructor = arp_constructor,
    .proxy_redo = parp_redo,
    .id = "arp_cache",
    .parms =
        {
            .tbl = &arp_tbl,
            .reachable_time = 30 * HZ,
            .mcast_solicit = 3,
            .ucast_solicit = 3,
            .app_solicit = 0,
            .mcast_resolicit = 0,
            .retrans_time = 1 * HZ,
            .base_reachable_time = 30 * HZ,
            .delay_first_probe_time = 5 * HZ,
            .gc_stale_time = 60 * HZ,
            .unres_qlen_bytes = 65536,
            .proxy_qlen = 64,
            .anycast_delay = 1 * HZ,
            .proxy_delay = (8 * HZ) / 10,
            .locktime = 1 * HZ,
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};
__END_C

namespace {

// Per-device settings combined with the namespace's all-devices value.
int in_dev_max(const struct in_device *in_dev, int index)
{
    return max(ipv4_devconf_all(dev_net(in_dev->dev), index), ipv4_devconf_get(in_dev, index));
}
bool in_dev_either(const struct in_device *in_dev, int index)
{
    return ipv4_devconf_all(dev_net(in_dev->dev), index) || ipv4_devconf_get(in_dev, index);
}

unsigned int arp_hdr_len(const struct net_device *dev) { return sizeof(struct arphdr) + (dev->addr_len + 4) * 2; }

struct arphdr *arp_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct arphdr *>(skb_network_header(skb));
}

int arp_ignore(struct in_device *in_dev, u32 sip, u32 tip)
{
    struct net *net = dev_net(in_dev->dev);
    int scope;
    switch (in_dev_max(in_dev, IPV4_DEVCONF_ARP_IGNORE)) {
    case 0:  // any local address, on any device
        return 0;
    case 1:  // only an address of the receiving device
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2:  // and the sender in its subnet
        scope = RT_SCOPE_HOST;
        break;
    case 3:  // addresses wider than host scope, on any device
        return !inet_confirm_addr(net, nullptr, 0, tip, RT_SCOPE_LINK);
    case 4:
    case 5:
    case 6:
    case 7:
        return 0;
    case 8:
        return 1;
    default:
        return 0;
    }
    return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

// A reply only when the way back to the asker leaves through this device.
int arp_filter(u32 sip, u32 tip, struct net_device *dev)
{
    struct flowi4 fl4 = {};
    fl4.daddr = sip;
    fl4.saddr = tip;
    struct rtable *rt;
    if (ip_route_output_flow(dev_net(dev), &fl4, nullptr, &rt))
        return 1;
    int flag = rt->dst.dev != dev;
    if (flag)
        NET_INC_STATS(TCPEXT_MIB_ARPFILTER);
    ip_rt_put(rt);
    return flag;
}

bool arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
    if (rt->dst.dev == dev)
        return false;
    if (!in_dev_either(in_dev, IPV4_DEVCONF_PROXY_ARP))
        return false;
    int imi = ipv4_devconf_get(in_dev, IPV4_DEVCONF_MEDIUM_ID);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    struct in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
    int omi = out_dev ? ipv4_devconf_get(out_dev, IPV4_DEVCONF_MEDIUM_ID) : -1;
    return omi != imi && omi != -1;
}

bool arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, u32 sip, u32 tip)
{
    if (rt->dst.dev != dev)
        return false;
    if (sip == tip)
        return false;
    return ipv4_devconf_get(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN) != 0;
}

int arp_xmit_finish(struct sock *, struct sk_buff *skb) { return dev_queue_xmit(skb); }

int arp_process(struct sock *, struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    struct net *net = dev_net(dev);
    struct neighbour *n;
    unsigned char *arp_ptr, *sha;
    u32 sip, tip;
    u16 dev_type = dev->type;
    int addr_type;
    bool is_garp = false;
    struct arphdr *arp = arp_hdr(skb);
    if (!in_dev)
        goto out;
    switch (dev_type) {
    default:
        if (arp->ar_pro != htons(ETH_P_IP) || htons(dev_type) != arp->ar_hrd)
            goto out;
        break;
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
        if ((arp->ar_hrd != htons(ARPHRD_ETHER) && arp->ar_hrd != htons(ARPHRD_IEEE802)) ||
            arp->ar_pro != htons(ETH_P_IP))
            goto out;
        break;
    case ARPHRD_AX25:
        if (arp->ar_pro != htons(ETH_P_AX25_) || arp->ar_hrd != htons(ARPHRD_AX25))
            goto out;
        break;
    case ARPHRD_NETROM:
        if (arp->ar_pro != htons(ETH_P_AX25_) || arp->ar_hrd != htons(ARPHRD_NETROM))
            goto out;
        break;
    }
    if (arp->ar_op != htons(ARPOP_REPLY) && arp->ar_op != htons(ARPOP_REQUEST))
        goto out;
    arp_ptr = reinterpret_cast<unsigned char *>(arp + 1);
    sha = arp_ptr;
    arp_ptr += dev->addr_len;
    memcpy(&sip, arp_ptr, 4);
    arp_ptr += 4;
    arp_ptr += dev->addr_len;  // the target hardware address is not used
    memcpy(&tip, arp_ptr, 4);
    if (ipv4_is_multicast(tip) || (!in_dev_either(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) && ipv4_is_loopback(tip)))
        goto out;
    if (dev_type == ARPHRD_DLCI)
        sha = dev->broadcast;
    // A duplicate-address probe: answered when the address is ours.
    if (sip == 0) {
        if (arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_type(net, tip) == RTN_LOCAL &&
            !arp_ignore(in_dev, sip, tip))
            arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
        goto out;
    }
    if (arp->ar_op == htons(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
        struct rtable *rt = skb_rtable(skb);
        addr_type = rt->rt_type;
        if (addr_type == RTN_LOCAL) {
            int dont_send = arp_ignore(in_dev, sip, tip);
            if (!dont_send && in_dev_either(in_dev, IPV4_DEVCONF_ARPFILTER))
                dont_send = arp_filter(sip, tip, dev);
            if (!dont_send) {
                n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                    neigh_release(n);
                }
            }
            goto out;
        } else if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING)) {
            if (addr_type == RTN_UNICAST &&
                (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
                 (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
                n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n)
                    neigh_release(n);
                if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
                    in_dev->arp_parms->proxy_delay == 0) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                } else {
                    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                    return 0;
                }
                goto out;
            }
        }
    }
    // Learn the sender.
    n = __neigh_lookup(&arp_tbl, &sip, dev, 0);
    if (in_dev_either(in_dev, IPV4_DEVCONF_ARP_ACCEPT)) {
        is_garp = arp->ar_op == htons(ARPOP_REQUEST) && tip == sip && inet_addr_type(net, sip) == RTN_UNICAST;
        if (!n && ((arp->ar_op == htons(ARPOP_REPLY) && inet_addr_type(net, sip) == RTN_UNICAST) || is_garp))
            n = __neigh_lookup(&arp_tbl, &sip, dev, 1);
    }
    if (n) {
        u8 state = NUD_REACHABLE;
        // Within the lock time the first answer stands.
        bool override = time_after(jiffies, n->updated + (unsigned long)n->parms->locktime) || is_garp;
        if (arp->ar_op != htons(ARPOP_REPLY) || skb->pkt_type != PACKET_HOST)
            state = NUD_STALE;
        neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
        neigh_release(n);
    }
out:
    consume_skb(skb);
    return 0;
}

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
        consume_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return 0;
        skb = nskb;
    }
    skb_reset_network_header(skb);
    if (!pskb_may_pull(skb, arp_hdr_len(dev)))
        goto freeskb;
    {
        const struct arphdr *arp = arp_hdr(skb);
        if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
            goto freeskb;
    }
    memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
    return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, nullptr, skb, dev, nullptr, arp_process);
freeskb:
    kfree_skb(skb);
    return 0;
}

struct packet_type arp_packet_type = {
    .type = htons(ETH_P_ARP),
    .func = arp_rcv,
};

int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_CHANGE: {
        auto *info = static_cast<struct netdev_notifier_change_info *>(ptr);
        if (info->flags_changed & IFF_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event};

// ---- ioctls ----

unsigned int arp_state_to_flags(struct neighbour *neigh)
{
    if (neigh->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (neigh->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

u32 arpreq_ip(const struct arpreq_sockaddr &sa)
{
    u32 ip;
    memcpy(&ip, sa.sa_data + 2, 4);
    return ip;
}

int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
    if (!dev) {
        net->ipv4.devconf_all->data[IPV4_DEVCONF_PROXY_ARP - 1] = on;
        return 0;
    }
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENXIO;
    in_dev->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1] = on;
    in_dev->cnf.state[0] |= 1ul << (IPV4_DEVCONF_PROXY_ARP - 1);
    return 0;
}

int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
    u32 ip = arpreq_ip(r->arp_pa);
    u32 mask = arpreq_ip(r->arp_netmask);
    if (mask && mask != htonl(0xFFFFFFFF))
        return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
        dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, reinterpret_cast<const char *>(r->arp_ha.sa_data));
        if (!dev)
            return -ENODEV;
    }
    if (mask) {
        if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
            return -ENOBUFS;
        return 0;
    }
    return arp_req_set_proxy(net, dev, 1);
}

// The device of an on-link route to the address.
int arp_req_dev_by_route(struct net *net, u32 ip, struct net_device **devp)
{
    struct flowi4 fl4 = {};
    fl4.daddr = ip;
    fl4.flowi4_scope = RT_SCOPE_LINK;
    struct rtable *rt;
    int err = ip_route_output_flow(net, &fl4, nullptr, &rt);
    if (err)
        return err;
    *devp = rt->dst.dev;
    ip_rt_put(rt);
    return *devp ? 0 : -EINVAL;
}

int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(net, r, dev);
    u32 ip = arpreq_ip(r->arp_pa);
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        int err = arp_req_dev_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    if (r->arp_ha.sa_family != dev->type)
        return -EINVAL;
    struct neighbour *neigh = __neigh_lookup(&arp_tbl, &ip, dev, 0);
    if (!neigh) {
        neigh = neigh_create(&arp_tbl, &ip, dev);
        if (IS_ERR(neigh))
            return (int)PTR_ERR(neigh);
    }
    u8 state = NUD_STALE;
    if (r->arp_flags & ATF_PERM)
        state = NUD_PERMANENT;
    int err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? r->arp_ha.sa_data : nullptr, state,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(neigh);
    return err;
}

int arp_req_get(struct arpreq *r, struct net_device *dev)
{
    u32 ip = arpreq_ip(r->arp_pa);
    struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    read_lock_bh(&neigh->lock);
    memcpy(r->arp_ha.sa_data, neigh->ha, min((unsigned)dev->addr_len, (unsigned)sizeof(r->arp_ha.sa_data)));
    r->arp_flags = (int)arp_state_to_flags(neigh);
    read_unlock_bh(&neigh->lock);
    r->arp_ha.sa_family = dev->type;
    strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    neigh_release(neigh);
    return 0;
}

int arp_req_delete_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
    u32 ip = arpreq_ip(r->arp_pa);
    u32 mask = arpreq_ip(r->arp_netmask);
    if (mask == htonl(0xFFFFFFFF))
        return pneigh_delete(&arp_tbl, net, &ip, dev);
    if (mask)
        return -EINVAL;
    return arp_req_set_proxy(net, dev, 0);
}

int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_delete_public(net, r, dev);
    u32 ip = arpreq_ip(r->arp_pa);
    if (!dev) {
        int err = arp_req_dev_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    int err = -ENXIO;
    if (neigh->nud_state != NUD_NOARP)
        err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(neigh);
    return err;
}

// ---- /proc/net/arp ----

void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
    char hbuffer[3 * 9 + 1];
    struct net_device *dev = n->dev;
    int hatype = dev->type;
    read_lock(&n->lock);
    int k = 0;
    for (int j = 0; j < dev->addr_len && j < 9; j++) {
        static const char hex[] = "0123456789abcdef";
        hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
        hbuffer[k++] = hex[n->ha[j] & 15];
        hbuffer[k++] = ':';
    }
    if (k)
        --k;
    hbuffer[k] = 0;
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, arp_state_to_flags(n), hbuffer,
               dev->name);
    read_unlock(&n->lock);
}

void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *n)
{
    struct net_device *dev = n->dev;
    int hatype = dev ? dev->type : 0;
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, ATF_PUBL | ATF_PERM,
               "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
        arp_format_pneigh_entry(seq, static_cast<struct pneigh_entry *>(v));
    else
        arp_format_neigh_entry(seq, static_cast<struct neighbour *>(v));
    return 0;
}

void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
    // Entries never resolved and link-less ones are not shown.
    return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

const struct seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &arp_seq_ops, sizeof(struct neigh_seq_state));
}

const struct file_operations arp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = arp_seq_open,
    .release = seq_release_net,
};

// Next hops are looked up without a reference: the caller's RCU section
// keeps the entry.
struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key)
{
    struct neigh_hash_table *nht = rcu_dereference(arp_tbl.nht);
    u32 hash_val = arp_hash(&key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (struct neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        if (n->dev == dev && *reinterpret_cast<u32 *>(n->primary_key) == key)
            return n;
    }
    return nullptr;
}

}  // namespace

extern "C" {

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    return (key ^ (u32)reinterpret_cast<unsigned long>(dev)) * hash_rnd[0];
}

bool arp_key_eq(const struct neighbour *neigh, const void *pkey)
{
    return !memcmp(neigh->primary_key, pkey, 4);
}

int arp_mc_map(u32 addr, u8 *haddr, struct net_device *dev, int dir)
{
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802: {
        u32 a = ntohl(addr);
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = (u8)((a >> 16) & 0x7f);
        haddr[4] = (u8)(a >> 8);
        haddr[5] = (u8)a;
        return 0;
    }
    case ARPHRD_INFINIBAND: {
        const u8 *broadcast = dev->broadcast;
        u32 a = ntohl(addr);
        haddr[0] = 0;
        haddr[1] = 0xff;
        haddr[2] = 0xff;
        haddr[3] = 0xff;
        haddr[4] = 0xff;
        haddr[5] = (u8)(0x10 | (broadcast[5] & 0xF));
        haddr[6] = 0x40;
        haddr[7] = 0x1b;
        haddr[8] = broadcast[8];
        haddr[9] = broadcast[9];
        memset(haddr + 10, 0, 6);
        haddr[16] = (u8)((a >> 24) & 0x0f);
        haddr[17] = (u8)(a >> 16);
        haddr[18] = (u8)(a >> 8);
        haddr[19] = (u8)a;
        return 0;
    }
    case ARPHRD_IPGRE:
        if (dev->broadcast[0] | dev->broadcast[1] | dev->broadcast[2] | dev->broadcast[3])
            memcpy(haddr, dev->broadcast, 4);
        else
            memcpy(haddr, &addr, 4);
        return 0;
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

int arp_constructor(struct neighbour *neigh)
{
    u32 addr;
    memcpy(&addr, neigh->primary_key, 4);
    struct net_device *dev = neigh->dev;
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    neigh->type = (u8)inet_addr_type(dev_net(dev), addr);
    struct neigh_parms *parms = in_dev->arp_parms;
    // The table default stays held by the table itself.
    atomic_dec(&neigh->parms->refcnt);
    neigh->parms = neigh_parms_clone(parms);
    rcu_read_unlock();
    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb(skb);
}

void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
    u32 saddr = 0;
    u8 dst_ha[MAX_ADDR_LEN], *dst_hw = nullptr;
    struct net_device *dev = neigh->dev;
    u32 target;
    memcpy(&target, neigh->primary_key, 4);
    int probes = atomic_read(&neigh->probes);
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    switch (in_dev_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
    default:
    case 0:  // the triggering packet's source, if it is ours
        if (skb && inet_addr_type(dev_net(dev), ip_hdr(skb)->saddr) == RTN_LOCAL)
            saddr = ip_hdr(skb)->saddr;
        break;
    case 1:  // only when it shares a subnet of this device with the target
        if (!skb)
            break;
        saddr = ip_hdr(skb)->saddr;
        if (inet_addr_type(dev_net(dev), saddr) == RTN_LOCAL && inet_addr_onlink(in_dev, target, saddr))
            break;
        saddr = 0;
        break;
    case 2:  // always an address chosen for the target
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
    probes -= neigh->parms->ucast_solicit;
    if (probes < 0) {
        unsigned int seq;
        do {
            seq = raw_seqcount_begin(&neigh->ha_lock);
            memcpy(dst_ha, neigh->ha, dev->addr_len);
        } while (read_seqcount_retry(&neigh->ha_lock, seq));
        dst_hw = dst_ha;
    } else {
        probes -= neigh->parms->app_solicit;
        if (probes < 0) {
            neigh_app_ns(neigh);
            return;
        }
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr);
}

struct sk_buff *arp_create(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip,
                           const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
    unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    unsigned int tlen = dev->needed_tailroom;
    struct sk_buff *skb = alloc_skb(arp_hdr_len(dev) + hlen + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    auto *arp = static_cast<struct arphdr *>(skb_put(skb, arp_hdr_len(dev)));
    skb->dev = dev;
    skb->protocol = htons(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    arp->ar_hrd = htons(dev->type);
    arp->ar_pro = htons(ETH_P_IP);
    arp->ar_hln = (u8)dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = htons((u16)type);
    auto *arp_ptr = reinterpret_cast<unsigned char *>(arp + 1);
    memcpy(arp_ptr, src_hw, dev->addr_len);
    arp_ptr += dev->addr_len;
    memcpy(arp_ptr, &src_ip, 4);
    arp_ptr += 4;
    if (target_hw)
        memcpy(arp_ptr, target_hw, dev->addr_len);
    else
        memset(arp_ptr, 0, dev->addr_len);
    arp_ptr += dev->addr_len;
    memcpy(arp_ptr, &dest_ip, 4);
    return skb;
}

void arp_xmit(struct sk_buff *skb)
{
    NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, nullptr, skb, nullptr, skb->dev, arp_xmit_finish);
}

void arp_send(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw)
{
    if (dev->flags & IFF_NOARP)
        return;
    struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (skb)
        arp_xmit(skb);
}

void parp_redo(struct sk_buff *skb) { arp_process(nullptr, skb); }

void arp_ifdown(struct net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

int arp_ioctl(struct net *net, unsigned int cmd, void *arg)
{
    struct arpreq r;
    struct net_device *dev = nullptr;
    int err;
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCGARP:
        if (copy_from_user(&r, arg, sizeof(struct arpreq)))
            return -EFAULT;
        break;
    default:
        return -EINVAL;
    }
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK)) {
        u32 all = htonl(0xFFFFFFFFu);
        memcpy(r.arp_netmask.sa_data + 2, &all, 4);
    }
    rtnl_lock();
    if (r.arp_dev[0]) {
        r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
        err = -ENODEV;
        dev = __dev_get_by_name(net, r.arp_dev);
        if (!dev)
            goto out;
        if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        err = -EINVAL;
        if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
            goto out;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP:
        err = arp_req_delete(net, &r, dev);
        break;
    case SIOCSARP:
        err = arp_req_set(net, &r, dev);
        break;
    case SIOCGARP:
        err = arp_req_get(&r, dev);
        break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
        err = -EFAULT;
    return err;
}

// The link step for next hops that need address resolution.
int ip_neigh_output(struct sk_buff *skb, struct net_device *dev, u32 nexthop)
{
    rcu_read_lock_bh();
    struct neighbour *neigh = __ipv4_neigh_lookup_noref(dev, nexthop);
    if (unlikely(!neigh))
        neigh = __neigh_create(&arp_tbl, &nexthop, dev, false);
    if (!IS_ERR(neigh)) {
        struct dst_entry *dst = skb_dst(skb);
        if (dst && unlikely(dst->pending_confirm)) {
            dst->pending_confirm = 0;
            WRITE_ONCE(neigh->confirmed, jiffies);
        }
        int res = neigh_output(neigh, skb);
        rcu_read_unlock_bh();
        return res;
    }
    rcu_read_unlock_bh();
    atomic_inc(&dev->tx_dropped);
    IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    kfree_skb(skb);
    return -EINVAL;
}

void __init arp_init(void)
{
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
    dev_add_pack(&arp_packet_type);
    if (!proc_create("arp", 0444, init_net.proc_net, &arp_seq_fops))
        printk(KERN_ERR "arp: cannot create /proc/net/arp\n");
    (void)neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
    register_netdevice_notifier(&arp_netdev_notifier);
}

}  // extern "C"
