/* In-kernel cases over Ethernet devices of the test: forwarding between two:
 * a frame received on one leaves by the other with its TTL less one, or is
 * answered with ICMP on the first (TTL, don't-fragment over the MTU), is
 * cut when it may be, gets its priority from the TOS, and passes the
 * forward hook with both devices; ICMP errors quoting paged packets and
 * raised while sending; UDP sends on a sock another task owns. */
#include "ipv4_ktest.h"

#include "../xfrm/xfrm_test.h"

#include <asm/uaccess.h>
#include <net/checksum.h>
#include <net/neighbour.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <uapi/asm/in.h>
#include <uapi/asm/neighbour.h>
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

const u32 A_LOCAL = addr(10, 77, 1, 1), A_PEER = addr(10, 77, 1, 2);
const u32 B_LOCAL = addr(10, 77, 2, 1), B_PEER = addr(10, 77, 2, 2);
const u8 A_PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0x77, 1, 2};
const u8 B_PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0x77, 2, 2};

struct fw_priv {
    struct sk_buff_head sent;
};

netdev_tx_t fw_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_queue_tail(&static_cast<struct fw_priv *>(netdev_priv(dev))->sent, skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops fw_ops = {
    .ndo_start_xmit = fw_xmit,
};

void fw_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &fw_ops;
}

struct sk_buff_head *sent(struct net_device *dev) { return &static_cast<struct fw_priv *>(netdev_priv(dev))->sent; }

void flush(struct net_device *dev) { skb_queue_purge(sent(dev)); }

void set_neigh(struct net_device *dev, u32 ip, const u8 *mac)
{
    struct neighbour *n = __neigh_create(&arp_tbl, &ip, dev, true);
    if (IS_ERR_OR_NULL(n))
        return;
    neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
}

struct net_device *new_dev(u8 last, u32 local, u32 peer, const u8 *peer_mac)
{
    struct net_device *dev = alloc_netdev_mqs(sizeof(struct fw_priv), "kfw%d", NET_NAME_ENUM, fw_setup, 1, 1);
    if (!dev)
        return nullptr;
    skb_queue_head_init(sent(dev));
    const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0x77, 0, last};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_change_flags(dev, dev->flags | IFF_UP);
    rtnl_unlock();
    if (ktest_devinet_set(dev, SIOCSIFADDR, local) || ktest_devinet_set(dev, SIOCSIFNETMASK, addr(255, 255, 255, 0))) {
        unregister_netdev(dev);
        free_netdev(dev);
        return nullptr;
    }
    set_neigh(dev, peer, peer_mac);
    return dev;
}

void del_dev(struct net_device *dev)
{
    flush(dev);
    unregister_netdev(dev);
    free_netdev(dev);
}

struct frame {
    u8 ttl, tos;
    bool df;
    unsigned int len;  // of the datagram
    u32 daddr = 0;     // B's peer unless given
    struct nf_conntrack *ct = nullptr;  // a connection the datagram belongs to
};

// A UDP datagram from A's peer to B's peer arriving on A.
void receive(struct net_device *a, const struct frame &f)
{
    struct sk_buff *skb = alloc_skb(f.len + ETH_HLEN + NET_IP_ALIGN + 16, GFP_KERNEL);
    skb_reserve(skb, NET_IP_ALIGN + 16);
    u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
    memcpy(eth, a->dev_addr, ETH_ALEN);
    memcpy(eth + 6, A_PEER_MAC, ETH_ALEN);
    eth[12] = 0x08;
    eth[13] = 0x00;
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, f.len));
    memset(iph, 0, f.len);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = f.tos;
    iph->tot_len = htons((u16)f.len);
    iph->id = htons(0x1234);
    iph->frag_off = f.df ? htons(0x4000) : 0;
    iph->ttl = f.ttl;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = A_PEER;
    iph->daddr = f.daddr ? f.daddr : B_PEER;
    ip_send_check(iph);
    u8 *udp = reinterpret_cast<u8 *>(iph + 1);
    udp[1] = 9;
    udp[3] = 9;
    udp[4] = (u8)((f.len - 20) >> 8);
    udp[5] = (u8)(f.len - 20);
    skb->dev = a;
    skb->protocol = eth_type_trans(skb, a);
    nf_conntrack_get(f.ct);
    skb->conntrack = f.ct;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

u16 fold(const void *p, int len) { return csum_fold(csum_partial(p, len, 0)); }

// A packet of len bytes, header included and the rest zero, from saddr to
// daddr in an Ethernet frame from peer_mac to dev; its header is summed, so
// a caller changing header fields sums it again.
struct sk_buff *peer_packet(struct net_device *dev, const u8 *peer_mac, u32 saddr, u32 daddr, u8 protocol,
                            unsigned int len)
{
    struct sk_buff *skb = alloc_skb(len + ETH_HLEN + NET_IP_ALIGN + 16, GFP_KERNEL);
    skb_reserve(skb, NET_IP_ALIGN + 16);
    u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
    memcpy(eth, dev->dev_addr, ETH_ALEN);
    memcpy(eth + 6, peer_mac, ETH_ALEN);
    eth[12] = 0x08;
    eth[13] = 0x00;
    skb_set_network_header(skb, ETH_HLEN);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, len));
    memset(iph, 0, len);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)len);
    iph->ttl = 64;
    iph->protocol = protocol;
    iph->saddr = saddr;
    iph->daddr = daddr;
    ip_send_check(iph);
    return skb;
}

// Hands a frame to dev's receive path as its driver would.
void deliver(struct net_device *dev, struct sk_buff *skb)
{
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// A router beyond B's peer reports that a UDP datagram from B's address
// to dst needs fragments of at most mtu bytes.
void receive_frag_needed(struct net_device *b, u32 dst, u16 mtu)
{
    const unsigned int len = 20 + 8 + 20 + 8;
    struct sk_buff *skb = peer_packet(b, B_PEER_MAC, B_PEER, B_LOCAL, IPPROTO_ICMP, len);
    auto *iph = ip_hdr(skb);
    u8 *ic = reinterpret_cast<u8 *>(iph + 1);
    ic[0] = ICMP_DEST_UNREACH;
    ic[1] = ICMP_FRAG_NEEDED;
    ic[6] = (u8)(mtu >> 8);
    ic[7] = (u8)mtu;
    auto *quoted = reinterpret_cast<struct iphdr *>(ic + 8);
    quoted->version = 4;
    quoted->ihl = 5;
    quoted->tot_len = htons(1400);
    quoted->frag_off = htons(0x4000);
    quoted->ttl = 63;
    quoted->protocol = IPPROTO_UDP;
    quoted->saddr = B_LOCAL;
    quoted->daddr = dst;
    ip_send_check(quoted);
    const u16 sum = fold(ic, len - 20);
    memcpy(ic + 2, &sum, 2);
    deliver(b, skb);
}

// Takes the ICMP messages of the given type queued on dev; the rest of
// what it sent is dropped.
unsigned int take_icmp(struct net_device *dev, u8 type, u32 *info)
{
    unsigned int n = 0;
    for (struct sk_buff *skb; (skb = skb_dequeue(sent(dev)));) {
        const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);
        const u8 *ic = reinterpret_cast<const u8 *>(iph) + iph->ihl * 4;
        if (iph->protocol == IPPROTO_ICMP && ic[0] == type) {
            n++;
            memcpy(info, ic + 4, 4);
        }
        kfree_skb(skb);
    }
    return n;
}

const struct iphdr *ip_of(const struct sk_buff *skb) { return reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN); }

// The peer entry of an address starts over: a full ICMP bucket and no
// redirects counted. Its tokens serve both, so errors sent earlier would
// otherwise hold back redirects.
void fresh_peer(u32 address)
{
    struct inet_peer *peer = inet_getpeer_v4(inet_peer_base_of(&init_net), address, 1);
    if (!peer)
        return;
    peer->tokens = 0;
    peer->token_time = jiffies - 60 * HZ;
    inet_putpeer(peer);
}

u64 ip_stat(int field)
{
    return snmp_fold_field64(init_net.mib.ip_statistics, field, offsetof(struct ipstats_mib, syncp));
}

struct net_device *hook_in, *hook_out;
unsigned int drop_tos_hook(const struct nf_hook_ops *, struct sk_buff *skb, const struct nf_hook_state *state)
{
    hook_in = state->in;
    hook_out = state->out;
    return ip_hdr(skb)->tos == 0x04 ? NF_DROP : NF_ACCEPT;
}

// A connection tracker of the test: replies join the answered packet's
// connection; the destroy routine counts the connections let go.
unsigned int ct_attached, ct_destroyed;
struct nf_conntrack *ct_last_destroyed;
void test_ct_attach(struct sk_buff *new_skb, const struct sk_buff *old_skb)
{
    ct_attached++;
    nf_conntrack_get(old_skb->conntrack);
    new_skb->conntrack = old_skb->conntrack;
}
void test_ct_destroy(struct nf_conntrack *nfct)
{
    ct_destroyed++;
    ct_last_destroyed = nfct;
}

struct nf_hook_ops fwd_hook = {
    .hook = drop_tos_hook,
    .pf = NFPROTO_IPV4,
    .hooknum = NF_INET_FORWARD,
    .priority = 0,
};

// Two test devices, A and B, with forwarding on at A for the length of a
// case; A's setting comes back and both devices go when the case ends, on
// every path out of it.
struct ForwardPair {
    struct net_device *a, *b;
    struct in_device *in_a = nullptr;
    int saved_fwd = 0;

    ForwardPair(u8 na, u8 nb)
        : a(new_dev(na, A_LOCAL, A_PEER, A_PEER_MAC)), b(new_dev(nb, B_LOCAL, B_PEER, B_PEER_MAC))
    {
        if (!ok())
            return;
        in_a = __in_dev_get_rtnl(a);
        saved_fwd = ipv4_devconf_get(in_a, IPV4_DEVCONF_FORWARDING);
        in_a->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    }
    ForwardPair(const ForwardPair &) = delete;
    ForwardPair &operator=(const ForwardPair &) = delete;
    ~ForwardPair()
    {
        if (in_a)
            in_a->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = saved_fwd;
        if (a)
            del_dev(a);
        if (b)
            del_dev(b);
    }
    bool ok() const { return a && b; }
};

}  // namespace

KTEST(ipfwd, between_two_devices)
{
    ForwardPair pair(1, 2);
    KT_EXPECT_TRUE(t, pair.ok());
    if (!pair.ok())
        return;
    struct net_device *a = pair.a, *b = pair.b;
    struct in_device *in_a = pair.in_a;
    b->mtu = 1400;
    flush(a);
    flush(b);

    // Forwarded: TTL less one with a valid checksum, link addresses of the
    // next hop, priority by the TOS.
    const struct {
        u8 tos, prio;
    } prio_cases[] = {{0x10, 6}, {0x08, 2}, {0x04, 0}, {0x18, 4}, {0x00, 0}};
    for (const auto &c : prio_cases) {
        receive(a, {2, c.tos, false, 100});
        struct sk_buff *out = skb_dequeue(sent(b));
        KT_EXPECT_TRUE(t, out != nullptr);
        if (!out)
            continue;
        KT_EXPECT_EQ(t, ip_of(out)->ttl, 1);
        KT_EXPECT_EQ(t, fold(ip_of(out), 20), 0);
        KT_EXPECT_EQ(t, memcmp(out->data, B_PEER_MAC, ETH_ALEN), 0);
        KT_EXPECT_EQ(t, memcmp(out->data + 6, b->dev_addr, ETH_ALEN), 0);
        KT_EXPECT_EQ(t, out->priority, c.prio);
        kfree_skb(out);
    }
    KT_EXPECT_EQ(t, skb_queue_len(sent(a)), 0u);

    // Answered on the way in: TTL 1 with time exceeded, don't-fragment
    // over the MTU with fragmentation needed carrying the MTU. Without
    // don't-fragment the datagram is cut.
    const struct {
        struct frame f;
        u8 type, code;
        u32 info;
        int field;
        unsigned int frags;
    } cases[] = {
        {{1, 0, false, 100}, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, IPSTATS_MIB_INHDRERRORS, 0},
        {{64, 0, true, 1500}, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1400, IPSTATS_MIB_FRAGFAILS, 0},
        {{64, 0, false, 1500}, 0, 0, 0, IPSTATS_MIB_OUTFORWDATAGRAMS, 2},
    };
    for (const auto &c : cases) {
        u64 before = ip_stat(c.field);
        receive(a, c.f);
        KT_EXPECT_EQ(t, ip_stat(c.field), before + 1);
        KT_EXPECT_EQ(t, skb_queue_len(sent(b)), c.frags);
        unsigned int total = 0;
        for (struct sk_buff *fr; (fr = skb_dequeue(sent(b)));) {
            KT_EXPECT_TRUE(t, fr->len <= ETH_HLEN + 1400u);
            KT_EXPECT_EQ(t, ip_of(fr)->ttl, 63);
            total += ntohs(ip_of(fr)->tot_len) - 20u;
            kfree_skb(fr);
        }
        if (c.frags)
            KT_EXPECT_EQ(t, total, 1480u);
        struct sk_buff *icmp = skb_dequeue(sent(a));
        KT_EXPECT_EQ(t, icmp != nullptr, c.type != 0);
        if (!icmp)
            continue;
        const struct iphdr *iph = ip_of(icmp);
        const u8 *ic = reinterpret_cast<const u8 *>(iph) + iph->ihl * 4;
        KT_EXPECT_EQ(t, iph->protocol, IPPROTO_ICMP);
        KT_EXPECT_EQ(t, iph->daddr, A_PEER);
        KT_EXPECT_EQ(t, memcmp(icmp->data, A_PEER_MAC, ETH_ALEN), 0);
        KT_EXPECT_EQ(t, ic[0], c.type);
        KT_EXPECT_EQ(t, ic[1], c.code);
        KT_EXPECT_EQ(t, (u32)(ic[6] << 8 | ic[7]), c.info);
        kfree_skb(icmp);
        flush(a);
    }

    // The forward hook sees both devices and its verdict holds.
    KT_EXPECT_EQ(t, nf_register_hook(&fwd_hook), 0);
    receive(a, {5, 0x04, false, 60});
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 0u);
    KT_EXPECT_TRUE(t, hook_in == a && hook_out == b);
    receive(a, {5, 0x08, false, 60});
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 1u);
    nf_unregister_hook(&fwd_hook);

    // A device that does not forward answers nothing and sends nothing.
    in_a->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 0;
    flush(b);
    receive(a, {5, 0, false, 60});
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 0u);
}

// A packet that leaves by the device it came in on tells its sender the
// better first hop, less often the more it is repeated. A smaller path MTU
// reported to a raw sock is learned by the sock's route and by the route
// forwarded packets take to the same destination.
KTEST(ipfwd, redirects_and_path_mtu)
{
    const u32 A_OTHER = addr(10, 77, 1, 3), B_FAR = addr(10, 77, 2, 9);
    const u8 other_mac[ETH_ALEN] = {0x02, 0, 0, 0x77, 1, 3};
    const u8 far_mac[ETH_ALEN] = {0x02, 0, 0, 0x77, 2, 9};
    ForwardPair pair(3, 4);
    KT_EXPECT_TRUE(t, pair.ok());
    if (!pair.ok())
        return;
    struct net_device *a = pair.a, *b = pair.b;
    set_neigh(a, A_OTHER, other_mac);
    set_neigh(b, B_FAR, far_mac);
    flush(a);
    flush(b);

    // Redirects: the first at once, then after a doubling gap, none in
    // between; each names the destination as the better hop.
    const struct {
        unsigned int sleep_ms, packets, redirects;
    } bursts[] = {{0, 3, 1}, {60, 1, 1}, {0, 2, 0}, {100, 1, 1}};
    fresh_peer(A_PEER);
    for (const auto &c : bursts) {
        if (c.sleep_ms)
            msleep(c.sleep_ms);
        for (unsigned int i = 0; i < c.packets; i++)
            receive(a, {64, 0, false, 100, A_OTHER});
        u32 gw = 0;
        KT_EXPECT_EQ(t, take_icmp(a, ICMP_REDIRECT, &gw), c.redirects);
        if (c.redirects)
            KT_EXPECT_EQ(t, gw, A_OTHER);
    }

    // Path MTU: a raw sock connected to the far host hears 1000.
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_UDP, &sock), 0);
    if (sock) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = B_FAR;
        KT_EXPECT_EQ(t, sock->ops->connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0), 0);
        struct dst_entry *dst = sk_dst_check(sock->sk, 0);
        KT_EXPECT_TRUE(t, dst && dst_mtu(dst) == 1500u);
        dst_release(dst);
        receive_frag_needed(b, B_FAR, 1000);
        dst = sk_dst_check(sock->sk, 0);
        KT_EXPECT_TRUE(t, dst && dst_mtu(dst) == 1000u);
        dst_release(dst);
        sock_release(sock);
    }
    // Forwarding trusts a learned MTU only when told to: then a packet too
    // big for it is answered with it; otherwise the device's MTU holds.
    u32 mtu = 0;
    const int saved_use_pmtu = sysctl_ip_fwd_use_pmtu;
    sysctl_ip_fwd_use_pmtu = 1;
    receive(a, {64, 0, true, 1200, B_FAR});
    KT_EXPECT_EQ(t, take_icmp(a, ICMP_DEST_UNREACH, &mtu), 1u);
    KT_EXPECT_EQ(t, ntohl(mtu), 1000u);
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 0u);
    receive(a, {64, 0, true, 900, B_FAR});
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 1u);
    sysctl_ip_fwd_use_pmtu = 0;
    flush(b);
    receive(a, {64, 0, true, 1200, B_FAR});
    KT_EXPECT_EQ(t, take_icmp(a, ICMP_DEST_UNREACH, &mtu), 0u);
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 1u);
    sysctl_ip_fwd_use_pmtu = saved_use_pmtu;

}

// Errors to one destination come from its own bucket: six at once from a
// full bucket, then none until time refills it; fragmentation-needed
// messages are never held back.
KTEST(ipfwd, icmp_errors_limited_per_destination)
{
    ForwardPair pair(1, 2);
    KT_EXPECT_TRUE(t, pair.ok());
    if (!pair.ok())
        return;
    struct net_device *a = pair.a, *b = pair.b;
    b->mtu = 1400;
    msleep(100);  // the global bucket refills to its burst
    fresh_peer(A_PEER);
    flush(a);
    flush(b);
    u32 info;
    for (int i = 0; i < 10; i++)
        receive(a, {1, 0, false, 100});
    KT_EXPECT_EQ(t, take_icmp(a, ICMP_TIME_EXCEEDED, &info), 6u);
    for (int i = 0; i < 3; i++)
        receive(a, {64, 0, true, 1450});
    KT_EXPECT_EQ(t, take_icmp(a, ICMP_DEST_UNREACH, &info), 3u);
    msleep(1100);  // one more token's worth
    for (int i = 0; i < 3; i++)
        receive(a, {1, 0, false, 100});
    KT_EXPECT_EQ(t, take_icmp(a, ICMP_TIME_EXCEEDED, &info), 1u);
    fresh_peer(A_PEER);
    flush(b);
}

// An ICMP error answering a tracked datagram carries the same connection;
// the connection goes only when the last packet holding it is freed.
KTEST(ipfwd, icmp_error_joins_the_connection)
{
    ForwardPair pair(1, 2);
    KT_EXPECT_TRUE(t, pair.ok());
    if (!pair.ok())
        return;
    struct net_device *a = pair.a, *b = pair.b;
    flush(a);
    flush(b);
    ip_ct_attach = test_ct_attach;
    nf_ct_destroy = test_ct_destroy;
    ct_attached = ct_destroyed = 0;
    ct_last_destroyed = nullptr;

    struct nf_conntrack ct;
    atomic_set(&ct.use, 1);  // the tracker's own reference
    struct frame expired = {1, 0, false, 100};
    expired.ct = &ct;
    receive(a, expired);
    struct sk_buff *icmp = skb_dequeue(sent(a));
    KT_EXPECT_TRUE(t, icmp != nullptr);
    KT_EXPECT_EQ(t, ct_attached, 1u);
    if (icmp) {
        KT_EXPECT_EQ(t, ip_of(icmp)->protocol, IPPROTO_ICMP);
        KT_EXPECT_TRUE(t, icmp->conntrack == &ct);
        // The expired datagram is gone; the reply and the tracker remain.
        KT_EXPECT_EQ(t, atomic_read(&ct.use), 2);
        kfree_skb(icmp);
    }
    KT_EXPECT_EQ(t, ct_destroyed, 0u);
    KT_EXPECT_EQ(t, atomic_read(&ct.use), 1);

    // A forwarded datagram is not a reply: nothing attached, and its
    // reference leaves with it.
    struct frame passing = {5, 0, false, 60};
    passing.ct = &ct;
    receive(a, passing);
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 1u);
    KT_EXPECT_EQ(t, ct_attached, 1u);
    flush(b);
    KT_EXPECT_EQ(t, atomic_read(&ct.use), 1);

    // An untracked datagram gets an untracked reply.
    receive(a, {1, 0, false, 100});
    icmp = skb_dequeue(sent(a));
    KT_EXPECT_TRUE(t, icmp && !icmp->conntrack);
    KT_EXPECT_EQ(t, ct_attached, 1u);
    kfree_skb(icmp);

    nf_conntrack_put(&ct);
    KT_EXPECT_EQ(t, ct_destroyed, 1u);
    KT_EXPECT_TRUE(t, ct_last_destroyed == &ct);

    ip_ct_attach = nullptr;
    nf_ct_destroy = nullptr;
}

namespace {

int change_route(bool add, u32 dst, u8 len, u8 type, u32 gw, struct net_device *dev)
{
    struct fib_config cfg = {};
    cfg.fc_dst = dst;
    cfg.fc_dst_len = len;
    cfg.fc_type = type;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_gw = gw;
    cfg.fc_oif = dev ? dev->ifindex : 0;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    rtnl_lock();
    struct fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    int err = add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
    rtnl_unlock();
    return err;
}

// The first hop of the output route to daddr, and whether a redirect made it.
u32 first_hop(u32 daddr, bool *redirected)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.flowi4_proto = IPPROTO_UDP;
    struct rtable *rt;
    if (ip_route_output_flow(&init_net, &fl4, nullptr, &rt))
        return 0;
    u32 gw = rt->rt_gateway;
    *redirected = rt->rt_flags & RTCF_REDIRECTED;
    ip_rt_put(rt);
    return gw;
}

// An ICMP redirect received on dev from sender: for datagrams we sent to
// dst, use gw. The buffer is left as the ICMP receive path hands it on:
// data at the quoted header.
void take_redirect(struct net_device *dev, u32 sender, u8 code, u32 gw, u32 dst)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, 32);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, 20 + 8 + 28));
    memset(iph, 0, 56);
    iph->version = 4;
    iph->ihl = 5;
    iph->protocol = IPPROTO_ICMP;
    iph->saddr = sender;
    iph->daddr = B_LOCAL;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    u8 *ic = reinterpret_cast<u8 *>(iph + 1);
    ic[0] = ICMP_REDIRECT;
    ic[1] = code;
    memcpy(ic + 4, &gw, 4);
    auto *q = reinterpret_cast<struct iphdr *>(ic + 8);
    q->version = 4;
    q->ihl = 5;
    q->protocol = IPPROTO_UDP;
    q->saddr = B_LOCAL;
    q->daddr = dst;
    skb->dev = dev;
    skb_pull(skb, 28);
    ipv4_redirect(skb, &init_net, 0, 0, IPPROTO_UDP, 0);
    kfree_skb(skb);
}

}  // namespace

// A redirect is taken only from the current first hop, for a gateway on
// the same link that is itself a gateway of a live route (secure
// redirects), and then serves later routes to that destination.
KTEST(ipfwd, redirects_received)
{
    const u32 FAR_NET = addr(10, 88, 0, 0), FAR = addr(10, 88, 0, 5), ALT_NET = addr(10, 89, 0, 0);
    const u32 BETTER = addr(10, 77, 2, 3), OTHER = addr(10, 77, 2, 4);
    const u8 better_mac[ETH_ALEN] = {0x02, 0, 0, 0x77, 2, 3};
    struct net_device *b = new_dev(5, B_LOCAL, B_PEER, B_PEER_MAC);
    KT_EXPECT_TRUE(t, b != nullptr);
    if (!b)
        return;
    const u32 OFF_LINK = addr(10, 99, 9, 9);
    set_neigh(b, BETTER, better_mac);
    set_neigh(b, OFF_LINK, better_mac);  // known, so only the link check can refuse it
    // Not shared media: the new gateway must share the old one's link.
    struct in_device *in_b = __in_dev_get_rtnl(b);
    int saved_shared = ipv4_devconf.data[IPV4_DEVCONF_SHARED_MEDIA - 1];
    ipv4_devconf.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 0;
    in_b->cnf.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 0;
    KT_EXPECT_EQ(t, change_route(true, FAR_NET, 16, RTN_UNICAST, B_PEER, b), 0);
    bool redirected = true;
    KT_EXPECT_EQ(t, first_hop(FAR, &redirected), B_PEER);
    KT_EXPECT_TRUE(t, !redirected);

    const struct {
        u32 sender, gw;
        u8 code;
        bool alt_route, taken;
        const char *what;
    } cases[] = {
        {OTHER, BETTER, 1, true, false, "from a host that is not the first hop"},
        {B_PEER, OFF_LINK, 1, true, false, "to a gateway off the link"},
        {B_PEER, addr(224, 0, 0, 9), 1, true, false, "to a multicast gateway"},
        {B_PEER, BETTER, 4, true, false, "with an unknown code"},
        {B_PEER, BETTER, 1, false, false, "to a gateway of no route (secure redirects)"},
        {B_PEER, BETTER, 1, true, true, "from the first hop to a known gateway"},
    };
    bool alt = false;
    for (const auto &c : cases) {
        if (c.alt_route != alt) {
            KT_EXPECT_EQ(t, change_route(c.alt_route, ALT_NET, 16, RTN_UNICAST, BETTER, b), 0);
            alt = c.alt_route;
        }
        take_redirect(b, c.sender, c.code, c.gw, FAR);
        u32 hop = first_hop(FAR, &redirected);
        if ((hop == BETTER) != c.taken || redirected != c.taken)
            ktest_fail(t, __FILE__, __LINE__, "redirect %s: first hop %08x", c.what, hop);
    }
    // Other destinations of the route keep the old first hop.
    KT_EXPECT_EQ(t, first_hop(addr(10, 88, 0, 6), &redirected), B_PEER);
    // A flush forgets the learned gateway the next time a route is made.
    rt_flush_exceptions(&init_net);
    rt_cache_flush(&init_net);
    KT_EXPECT_EQ(t, first_hop(FAR, &redirected), B_PEER);
    if (alt)
        change_route(false, ALT_NET, 16, RTN_UNICAST, BETTER, b);
    change_route(false, FAR_NET, 16, RTN_UNICAST, B_PEER, b);
    ipv4_devconf.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = saved_shared;
    del_dev(b);
}

// Packets that meet an error route: a forwarding device answers with the
// route's reason, a host only counts them.
KTEST(ipfwd, error_routes)
{
    struct net_device *a = new_dev(6, A_LOCAL, A_PEER, A_PEER_MAC);
    KT_EXPECT_TRUE(t, a != nullptr);
    if (!a)
        return;
    struct in_device *in_a = __in_dev_get_rtnl(a);
    const struct {
        u32 dst;
        u8 type;
        int forwarding;
        int answers, code, counter;
    } cases[] = {
        {addr(10, 66, 1, 0), RTN_UNREACHABLE, 1, 1, ICMP_HOST_UNREACH, -1},
        {addr(10, 66, 2, 0), RTN_PROHIBIT, 1, 1, 13, -1},
        {addr(10, 66, 3, 0), RTN_BLACKHOLE, 1, 0, 0, -1},
        {addr(10, 66, 1, 0), RTN_UNREACHABLE, 0, 0, 0, IPSTATS_MIB_INADDRERRORS},
    };
    for (const auto &c : cases)
        if (c.forwarding)
            KT_EXPECT_EQ(t, change_route(true, c.dst, 24, c.type, 0, nullptr), 0);
    for (const auto &c : cases) {
        in_a->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = c.forwarding;
        fresh_peer(A_PEER);
        flush(a);
        u64 before = c.counter >= 0 ? ip_stat(c.counter) : 0;
        receive(a, {64, 0, false, 100, c.dst | addr(0, 0, 0, 7)});
        u32 info;
        struct sk_buff *icmp = skb_peek(sent(a));
        int code = icmp ? reinterpret_cast<const u8 *>(ip_of(icmp))[20 + 1] : -1;
        KT_EXPECT_EQ(t, take_icmp(a, ICMP_DEST_UNREACH, &info), (unsigned)c.answers);
        if (c.answers)
            KT_EXPECT_EQ(t, code, c.code);
        if (c.counter >= 0)
            KT_EXPECT_EQ(t, ip_stat(c.counter), before + 1);
    }
    in_a->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 0;
    for (const auto &c : cases)
        if (c.forwarding)
            change_route(false, c.dst, 24, c.type, 0, nullptr);
    fresh_peer(A_PEER);
    del_dev(a);
}

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
}

namespace {

ssize_t write_conf(const char *dev, const char *name, const char *text)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktdevproc/sys/net/ipv4/conf/%s/%s", dev, name);
    struct file *f = filp_open(path, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = __kernel_write(f, text, strlen(text), &pos);
    filp_close(f, nullptr);
    return n;
}

struct net_device *bare_dev(u8 last)
{
    struct net_device *dev = alloc_netdev_mqs(sizeof(struct fw_priv), "kfw%d", NET_NAME_ENUM, fw_setup, 1, 1);
    if (!dev)
        return nullptr;
    skb_queue_head_init(sent(dev));
    const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0x78, 0, last};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// A UDP datagram of len bytes from A's peer to B's peer, TTL 1, arriving on
// A with only its first head bytes in the buffer's head and the rest in a
// page; every byte of it is kept in whole for comparison.
u8 sent_datagram[1500];
void receive_paged(struct net_device *a, unsigned int len, unsigned int head)
{
    struct sk_buff *skb = alloc_skb(head + ETH_HLEN + NET_IP_ALIGN + 16, GFP_KERNEL);
    struct page *page = alloc_page(GFP_KERNEL);
    if (!skb || !page) {
        kfree_skb(skb);
        if (page)
            put_page(page);
        return;
    }
    auto *iph = reinterpret_cast<struct iphdr *>(sent_datagram);
    for (unsigned int i = 0; i < len; i++)
        sent_datagram[i] = (u8)(i * 7 + 1);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)len);
    iph->ttl = 1;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = A_PEER;
    iph->daddr = B_PEER;
    ip_send_check(iph);
    skb_reserve(skb, NET_IP_ALIGN + 16);
    u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
    memcpy(eth, a->dev_addr, ETH_ALEN);
    memcpy(eth + 6, A_PEER_MAC, ETH_ALEN);
    eth[12] = 0x08;
    eth[13] = 0x00;
    memcpy(skb_put(skb, head), sent_datagram, head);
    memcpy(page_address(page), sent_datagram + head, len - head);
    skb_fill_page_desc(skb, 0, page, 0, (int)(len - head));
    skb->len += len - head;
    skb->data_len += len - head;
    skb->truesize += PAGE_SIZE;
    deliver(a, skb);
}

// An echo request from A's peer to A's own address.
void receive_echo(struct net_device *a, u16 id)
{
    const unsigned int len = 20 + 8 + 16;
    struct sk_buff *skb = peer_packet(a, A_PEER_MAC, A_PEER, A_LOCAL, IPPROTO_ICMP, len);
    auto *iph = ip_hdr(skb);
    u8 *ic = reinterpret_cast<u8 *>(iph + 1);
    ic[0] = ICMP_ECHO;
    ic[4] = (u8)(id >> 8);
    ic[5] = (u8)id;
    const u16 sum = fold(ic, len - 20);
    memcpy(ic + 2, &sum, 2);
    deliver(a, skb);
}

// On the way out of every echo reply, reports the reply itself as
// unreachable: an error raised while this processor is sending ICMP.
unsigned int nested_sends, unreach_out;
unsigned int nest_on_reply(const struct nf_hook_ops *, struct sk_buff *skb, const struct nf_hook_state *)
{
    const struct iphdr *iph = ip_hdr(skb);
    if (iph->protocol != IPPROTO_ICMP)
        return NF_ACCEPT;
    const u8 type = skb_network_header(skb)[iph->ihl * 4];
    if (type == ICMP_DEST_UNREACH)
        unreach_out++;
    if (type == ICMP_ECHOREPLY) {
        nested_sends++;
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    }
    return NF_ACCEPT;
}

struct nf_hook_ops nest_hook = {
    .hook = nest_on_reply,
    .pf = NFPROTO_IPV4,
    .hooknum = NF_INET_LOCAL_OUT,
    .priority = 0,
};

}  // namespace

// An error quotes the offending datagram from its IPv4 header on, as much
// as a 576-byte datagram holds, whether its bytes lie in the head or in a
// page; the message's sum covers the quote.
KTEST(ipfwd, icmp_error_quotes_paged_data)
{
    ForwardPair pair(1, 2);
    KT_EXPECT_TRUE(t, pair.ok());
    if (!pair.ok())
        return;
    struct net_device *a = pair.a, *b = pair.b;
    const struct {
        unsigned int len, head, quoted;
    } rows[] = {
        {1500, 100, 548},  // cut at 576 - 20 - 8, most of it from the page
        {1500, 20, 548},   // only the IPv4 header in the head
        {300, 60, 300},    // the whole datagram fits
    };
    for (const auto &r : rows) {
        msleep(100);  // the global bucket refills
        fresh_peer(A_PEER);
        flush(a);
        receive_paged(a, r.len, r.head);
        struct sk_buff *icmp = skb_dequeue(sent(a));
        KT_EXPECT_TRUE(t, icmp != nullptr);
        if (!icmp)
            continue;
        KT_EXPECT_EQ(t, skb_linearize(icmp), 0);
        const struct iphdr *iph = ip_of(icmp);
        const u8 *ic = reinterpret_cast<const u8 *>(iph) + iph->ihl * 4;
        const unsigned int icmp_len = ntohs(iph->tot_len) - iph->ihl * 4u;
        KT_EXPECT_EQ(t, iph->protocol, IPPROTO_ICMP);
        KT_EXPECT_EQ(t, ic[0], ICMP_TIME_EXCEEDED);
        KT_EXPECT_EQ(t, icmp_len, 8 + r.quoted);
        KT_EXPECT_EQ(t, fold(ic, (int)icmp_len), 0);
        KT_EXPECT_TRUE(t, !memcmp(ic + 8, sent_datagram, r.quoted));
        KT_EXPECT_EQ(t, iph->tos, 0xC0);
        kfree_skb(icmp);
    }
    fresh_peer(A_PEER);
    flush(a);
    flush(b);
}

// An error raised while this processor sends an ICMP message finds its
// control sock busy and is dropped; once the sending is over the sock
// serves the next message.
KTEST(ipfwd, icmp_error_while_sending_is_dropped)
{
    struct net_device *a = new_dev(1, A_LOCAL, A_PEER, A_PEER_MAC);
    KT_EXPECT_TRUE(t, a != nullptr);
    if (!a)
        return;
    flush(a);
    nested_sends = unreach_out = 0;
    KT_EXPECT_EQ(t, nf_register_hook(&nest_hook), 0);
    receive_echo(a, 0x4242);
    nf_unregister_hook(&nest_hook);
    u32 info = 0;
    KT_EXPECT_EQ(t, take_icmp(a, ICMP_ECHOREPLY, &info), 1u);
    KT_EXPECT_EQ(t, ntohl(info) >> 16, 0x4242u);
    KT_EXPECT_EQ(t, nested_sends, 1u);
    KT_EXPECT_EQ(t, unreach_out, 0u);
    // The sock was let go: the next request is answered.
    receive_echo(a, 0x4343);
    KT_EXPECT_EQ(t, take_icmp(a, ICMP_ECHOREPLY, &info), 1u);
    del_dev(a);
}

namespace {

// One send of len bytes to A's peer, port 9, made by a thread of its own.
struct send_job {
    struct socket *sock;
    size_t len;
    unsigned int flags;
    int result;
    atomic_t done;
};

int send_one(void *data)
{
    auto *job = static_cast<struct send_job *>(data);
    static u8 bytes[256];
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = A_PEER;
    struct msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_flags = job->flags;
    struct kvec v = {bytes, job->len};
    job->result = kernel_sendmsg(job->sock, &msg, &v, 1, job->len);
    atomic_set(&job->done, 1);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

bool finished_within(struct send_job *job, int ms)
{
    for (int i = 0; i < ms && !atomic_read(&job->done); i++)
        msleep(1);
    return atomic_read(&job->done);
}

// The UDP payload lengths of the datagrams dev sent, in order.
unsigned int udp_payloads(struct net_device *dev, unsigned int *lens, unsigned int max)
{
    unsigned int n = 0;
    for (struct sk_buff *skb; (skb = skb_dequeue(sent(dev)));) {
        const struct iphdr *iph = ip_of(skb);
        if (iph->protocol == IPPROTO_UDP && n < max) {
            const u8 *uh = reinterpret_cast<const u8 *>(iph) + iph->ihl * 4;
            lens[n++] = (unsigned)(uh[4] << 8 | uh[5]) - 8;
        }
        kfree_skb(skb);
    }
    return n;
}

}  // namespace

// A value written in the "default" block reaches every device that never
// set its own, and no other.
KTEST(ipfwd, default_values_reach_unset_devices)
{
    sys_mkdir("/ktdevproc", 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktdevproc", "proc", 0, nullptr), 0);
    struct net_device *x = bare_dev(1), *y = bare_dev(2);
    KT_EXPECT_TRUE(t, x && y);
    if (x && y) {
        struct in_device *in_x = __in_dev_get_rtnl(x), *in_y = __in_dev_get_rtnl(y);
        KT_EXPECT_TRUE(t, in_x && in_y);
        KT_EXPECT_EQ(t, write_conf(y->name, "rp_filter", "0\n"), 2);
        KT_EXPECT_EQ(t, write_conf("default", "rp_filter", "1\n"), 2);
        if (in_x && in_y) {
            KT_EXPECT_EQ(t, ipv4_devconf_get(in_x, IPV4_DEVCONF_RP_FILTER), 1);
            KT_EXPECT_EQ(t, ipv4_devconf_get(in_y, IPV4_DEVCONF_RP_FILTER), 0);
        }
        KT_EXPECT_EQ(t, write_conf("default", "rp_filter", "0\n"), 2);
        if (in_x)
            KT_EXPECT_EQ(t, ipv4_devconf_get(in_x, IPV4_DEVCONF_RP_FILTER), 0);
    }
    if (x)
        del_dev(x);
    if (y)
        del_dev(y);
}

// A datagram sent in one piece needs no sock lock: it goes out while
// another task owns the sock. A corked send waits for the owner, and the
// next plain send completes the corked datagram.
KTEST(udpsend, uncorked_send_while_sock_owned)
{
    struct net_device *a = new_dev(1, A_LOCAL, A_PEER, A_PEER_MAC);
    KT_EXPECT_TRUE(t, a != nullptr);
    if (!a)
        return;
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
    if (!sock) {
        del_dev(a);
        return;
    }
    // Bound first: binding on the first send would take the lock.
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    KT_EXPECT_EQ(t, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)), 0);
    flush(a);
    lock_sock(sock->sk);
    struct send_job plain = {sock, 64, 0, 0, {}};
    struct task_struct *k1 = kthread_run(send_one, &plain, "kt-udp1");
    const bool plain_went = finished_within(&plain, 1000);
    KT_EXPECT_TRUE(t, plain_went);
    struct send_job corked = {sock, 64, MSG_MORE, 0, {}};
    struct task_struct *k2 = kthread_run(send_one, &corked, "kt-udp2");
    KT_EXPECT_TRUE(t, !finished_within(&corked, 50));  // waits for the owner
    release_sock(sock->sk);
    KT_EXPECT_TRUE(t, finished_within(&plain, 1000) && finished_within(&corked, 1000));
    kthread_stop(k1);
    kthread_stop(k2);
    KT_EXPECT_EQ(t, plain.result, 64);
    KT_EXPECT_EQ(t, corked.result, 64);
    struct send_job last = {sock, 16, 0, 0, {}};
    struct task_struct *k3 = kthread_run(send_one, &last, "kt-udp3");
    KT_EXPECT_TRUE(t, finished_within(&last, 1000));
    kthread_stop(k3);
    KT_EXPECT_EQ(t, last.result, 16);
    unsigned int lens[4] = {};
    KT_EXPECT_EQ(t, udp_payloads(a, lens, 4), 2u);
    KT_EXPECT_EQ(t, lens[0], 64u);
    KT_EXPECT_EQ(t, lens[1], 80u);
    sock_release(sock);
    del_dev(a);
}

namespace {

// A datagram of the given protocol from A's peer to A's own address.
void receive_local(struct net_device *a, u8 protocol)
{
    const unsigned int len = 20 + 8;
    struct sk_buff *skb = peer_packet(a, A_PEER_MAC, A_PEER, A_LOCAL, protocol, len);
    deliver(a, skb);
}

// Protocol 253 hands every packet on as the protocol in pass_to, whose
// header it then carries (as a decapsulation does); 254 takes what it
// gets.
int pass_to, taken_by_254;
int hand_on(struct sk_buff *skb)
{
    ip_hdr(skb)->protocol = (u8)pass_to;
    ip_send_check(ip_hdr(skb));
    return -pass_to;
}
int take(struct sk_buff *skb)
{
    taken_by_254++;
    consume_skb(skb);
    return 0;
}
const struct net_protocol hand_on_protocol = {.handler = hand_on, .no_policy = 1, .netns_ok = 1};
const struct net_protocol take_protocol = {.handler = take, .no_policy = 1, .netns_ok = 1};

}  // namespace

// A handler's negative result sends the packet on to the handler of that
// protocol, with raw copies for it; a protocol with neither handler nor
// raw socket is answered with protocol unreachable.
KTEST(iplocal, handler_hands_packet_to_another_protocol)
{
    struct net_device *a = new_dev(1, A_LOCAL, A_PEER, A_PEER_MAC);
    KT_EXPECT_TRUE(t, a != nullptr);
    if (!a)
        return;
    KT_EXPECT_EQ(t, inet_add_protocol(&hand_on_protocol, 253), 0);
    KT_EXPECT_EQ(t, inet_add_protocol(&take_protocol, 254), 0);
    struct socket *raw = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, 254, &raw), 0);
    const struct {
        int pass_to;
        unsigned int taken, raw_copies, unreachable;
        int delivers, unknown;
    } rows[] = {
        {254, 1, 1, 0, 1, 0},
        {252, 0, 0, 1, 0, 1},
    };
    for (const auto &r : rows) {
        flush(a);
        if (raw)
            skb_queue_purge(&raw->sk->sk_receive_queue);
        pass_to = r.pass_to;
        taken_by_254 = 0;
        const u64 delivers = ip_stat(IPSTATS_MIB_INDELIVERS), unknown = ip_stat(IPSTATS_MIB_INUNKNOWNPROTOS);
        fresh_peer(A_PEER);
        receive_local(a, 253);
        u32 info;
        KT_EXPECT_EQ(t, (unsigned)taken_by_254, r.taken);
        KT_EXPECT_EQ(t, raw ? skb_queue_len(&raw->sk->sk_receive_queue) : 0u, r.raw_copies);
        KT_EXPECT_EQ(t, take_icmp(a, ICMP_DEST_UNREACH, &info), r.unreachable);
        KT_EXPECT_EQ(t, (int)(ip_stat(IPSTATS_MIB_INDELIVERS) - delivers), r.delivers);
        KT_EXPECT_EQ(t, (int)(ip_stat(IPSTATS_MIB_INUNKNOWNPROTOS) - unknown), r.unknown);
    }
    if (raw)
        sock_release(raw);
    KT_EXPECT_EQ(t, inet_del_protocol(&take_protocol, 254), 0);
    KT_EXPECT_EQ(t, inet_del_protocol(&hand_on_protocol, 253), 0);
    del_dev(a);
}

// A tracked datagram cut into fragments on the way out: every fragment
// belongs to its connection, which goes only with the last of them.
KTEST(ipfwd, fragments_keep_the_connection)
{
    ForwardPair pair(1, 2);
    KT_EXPECT_TRUE(t, pair.ok());
    if (!pair.ok())
        return;
    struct net_device *a = pair.a, *b = pair.b;
    flush(b);
    nf_ct_destroy = test_ct_destroy;
    ct_destroyed = 0;
    struct nf_conntrack ct;
    atomic_set(&ct.use, 1);
    struct frame big = {64, 0, false, 4000};
    big.ct = &ct;
    receive(a, big);
    const struct {
        u16 offset_units;
        bool more;
        unsigned int data;
    } want[] = {{0, true, 1480}, {185, true, 1480}, {370, false, 1020}};
    KT_EXPECT_EQ(t, skb_queue_len(sent(b)), 3u);
    for (const auto &w : want) {
        struct sk_buff *f = skb_dequeue(sent(b));
        KT_EXPECT_TRUE(t, f != nullptr);
        if (!f)
            break;
        const struct iphdr *iph = ip_of(f);
        KT_EXPECT_EQ(t, ntohs(iph->frag_off) & IP_OFFSET, w.offset_units);
        KT_EXPECT_EQ(t, !!(iph->frag_off & htons(IP_MF)), w.more);
        KT_EXPECT_EQ(t, ntohs(iph->tot_len) - 20u, w.data);
        KT_EXPECT_TRUE(t, f->conntrack == &ct);
        kfree_skb(f);
    }
    KT_EXPECT_EQ(t, atomic_read(&ct.use), 1);
    nf_conntrack_put(&ct);
    KT_EXPECT_EQ(t, ct_destroyed, 1u);
    nf_ct_destroy = nullptr;
}

// A reply built outside a connection (as a SYN-ACK is) with don't-fragment
// set: from a sock with no peer its identification is 0; from a connected
// sock it is the sock's own counter.
KTEST(ipfwd, reply_identification)
{
    struct net_device *a = new_dev(1, A_LOCAL, A_PEER, A_PEER_MAC);
    KT_EXPECT_TRUE(t, a != nullptr);
    if (!a)
        return;
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
    if (!sock) {
        del_dev(a);
        return;
    }
    struct inet_sock *inet = inet_sk(sock->sk);
    inet->pmtudisc = IP_PMTUDISC_DO;
    const struct {
        u32 peer;
        u16 counter, id;
    } rows[] = {{0, 0x1111, 0}, {A_PEER, 0x2222, 0x2222}};
    for (const auto &r : rows) {
        flush(a);
        inet->inet_daddr = r.peer;
        inet->inet_id = r.counter;
        struct flowi4 fl4 = {};
        fl4.daddr = A_PEER;
        fl4.saddr = A_LOCAL;
        struct rtable *rt = nullptr;
        KT_EXPECT_EQ(t, ip_route_output_flow(&init_net, &fl4, nullptr, &rt), 0);
        if (!rt)
            continue;
        struct sk_buff *skb = alloc_skb(128 + 60 + 20, GFP_KERNEL);
        skb_reserve(skb, 128 + 60);
        memset(skb_put(skb, 20), 0, 20);
        skb_reset_transport_header(skb);
        skb_dst_set(skb, &rt->dst);
        KT_EXPECT_EQ(t, ip_build_and_send_pkt(skb, sock->sk, A_LOCAL, A_PEER, nullptr), 0);
        struct sk_buff *out = skb_dequeue(sent(a));
        KT_EXPECT_TRUE(t, out != nullptr);
        if (!out)
            continue;
        KT_EXPECT_TRUE(t, ip_of(out)->frag_off & htons(IP_DF));
        KT_EXPECT_EQ(t, ntohs(ip_of(out)->id), r.id);
        kfree_skb(out);
    }
    inet->inet_daddr = 0;
    sock_release(sock);
    del_dev(a);
}

// Forwarded packets meet the forward policies before anything else is
// done to them, then the transforms' routing: each is asked only when the
// namespace has policies, and a refusal from either drops the packet with
// nothing sent on or back.
KTEST(ipfwd, ipsec_refusals_drop)
{
    ForwardPair pair(1, 2);
    KT_EXPECT_TRUE(t, pair.ok());
    if (!pair.ok())
        return;
    struct net_device *a = pair.a, *b = pair.b;
    const struct {
        bool policies;
        unsigned int refuse;
        bool refuse_forward;
        u8 ttl;
        unsigned int out_b, out_a;  // packets sent on, errors sent back
        unsigned int checks, forwards;
    } cases[] = {
        {false, 0, false, 64, 1, 0, 0, 0},
        {true, 0, false, 64, 1, 0, 1, 1},
        {true, 1u << XFRM_POLICY_FWD, false, 64, 0, 0, 1, 0},
        {true, 1u << XFRM_POLICY_FWD, false, 1, 0, 0, 1, 0},
        {true, 0, false, 1, 0, 1, 1, 0},  // time exceeded comes before the transforms
        {true, 0, true, 64, 0, 0, 1, 1},
    };
    for (const auto &c : cases) {
        XfrmTestScope scope(c.policies);
        xfrm_test.refuse = c.refuse;
        xfrm_test.refuse_forward = c.refuse_forward;
        flush(a);
        flush(b);
        receive(a, {c.ttl, 0, false, 100});
        if (skb_queue_len(sent(b)) != c.out_b || skb_queue_len(sent(a)) != c.out_a || xfrm_test.checks != c.checks ||
            xfrm_test.forwards != c.forwards)
            ktest_fail(t, __FILE__, __LINE__, "ttl %u refuse %#x/%d: %u on, %u back, %u checks, %u forwards", c.ttl,
                       c.refuse, c.refuse_forward, skb_queue_len(sent(b)), skb_queue_len(sent(a)), xfrm_test.checks,
                       xfrm_test.forwards);
        if (c.checks)
            KT_EXPECT_EQ(t, xfrm_test.checked_dir, XFRM_POLICY_FWD);
    }
    flush(a);
    flush(b);
}
