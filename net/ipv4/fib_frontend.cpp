// The forwarding tables' front end: the table hash, lookups through the
// local and main tables, routes added and removed by routing netlink and
// the legacy route ioctls, and the routes the system keeps for its own
// addresses (local, broadcast and subnet routes) as addresses and devices
// come and go.
#include "ipv4_internal.h"

#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr int FIB_TABLE_HASHSZ = 256;
struct hlist_head fib_table_hash[FIB_TABLE_HASHSZ];  // under RTNL; readers under RCU
struct fib_table *fib_main, *fib_local, *fib_default;

void fib_table_hash_add(struct fib_table *tb)
{
    hlist_add_head_rcu(&tb->tb_hlist, &fib_table_hash[tb->tb_id & (FIB_TABLE_HASHSZ - 1)]);
}

// Namespace exit: every table is unlinked, its routes flushed, and freed.
void fib_net_free_tables(struct net *)
{
    rtnl_lock();
    WRITE_ONCE(fib_local, nullptr);
    WRITE_ONCE(fib_main, nullptr);
    WRITE_ONCE(fib_default, nullptr);
    for (int i = 0; i < FIB_TABLE_HASHSZ; i++) {
        struct fib_table *tb;
        struct hlist_node *n;
        hlist_for_each_entry_safe(tb, n, &fib_table_hash[i], tb_hlist) {
            hlist_del_rcu(&tb->tb_hlist);
            fib_table_flush(tb);
            fib_free_table(tb);
        }
    }
    rtnl_unlock();
}

// ---- routes for the system's own addresses ----

void fib_magic(int cmd, int type, u32 dst, int dst_len, struct in_ifaddr *ifa)
{
    struct fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = (u8)type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)dst_len;
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    cfg.fc_scope = type == RTN_UNICAST ? RT_SCOPE_LINK : type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    struct fib_table *tb = fib_new_table(&init_net, cfg.fc_table);
    if (!tb)
        return;
    if (cmd == RTM_NEWROUTE)
        (void)fib_table_insert(tb, &cfg);
    else
        (void)fib_table_delete(tb, &cfg);
}

// Takes the routes marked dead out of every table.
void fib_flush(struct net *net)
{
    int flushed = 0;
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct fib_table *tb;
        struct hlist_node *tmp;
        hlist_for_each_entry_safe(tb, tmp, &fib_table_hash[h], tb_hlist)
            flushed += fib_table_flush(tb);
    }
    if (flushed)
        rt_cache_flush(net);
}

// Force 0: the device went down (its host routes stay); 1: its last
// address went; 2: it is going away.
void fib_disable_ip(struct net_device *dev, unsigned long force)
{
    if (fib_sync_down_dev(dev, force))
        fib_flush(dev_net(dev));
    rt_cache_flush(&init_net);
    arp_ifdown(dev);
}

int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
    auto *ifa = static_cast<struct in_ifaddr *>(ptr);
    struct net_device *dev = ifa->ifa_dev->dev;
    switch (event) {
    case NETDEV_UP:
        fib_add_ifaddr(ifa);
        atomic_inc(&init_net.ipv4_dev_addr_genid);
        rt_cache_flush(&init_net);
        break;
    case NETDEV_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&init_net.ipv4_dev_addr_genid);
        if (!ifa->ifa_dev->ifa_list)
            fib_disable_ip(dev, 1);
        else
            rt_cache_flush(&init_net);
        break;
    }
    return NOTIFY_DONE;
}

int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (event == NETDEV_UNREGISTER) {
        fib_disable_ip(dev, 2);
        rt_flush_dev(dev);
        return NOTIFY_DONE;
    }
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        for_ifa(in_dev) {
            fib_add_ifaddr(ifa);
        }
        fib_sync_up(dev);
        atomic_inc(&init_net.ipv4_dev_addr_genid);
        rt_cache_flush(&init_net);
        break;
    case NETDEV_DOWN:
        fib_disable_ip(dev, 0);
        break;
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGE:
        rt_cache_flush(&init_net);
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
struct notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

// ---- routing netlink ----

}  // namespace

extern "C" const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
    [RTA_DST] = {.type = NLA_U32},
    [RTA_SRC] = {.type = NLA_U32},
    [RTA_IIF] = {.type = NLA_U32},
    [RTA_OIF] = {.type = NLA_U32},
    [RTA_GATEWAY] = {.type = NLA_U32},
    [RTA_PRIORITY] = {.type = NLA_U32},
    [RTA_PREFSRC] = {.type = NLA_U32},
    [RTA_METRICS] = {.type = NLA_NESTED},
    [RTA_MULTIPATH] = {.len = sizeof(struct rtnexthop)},
    [RTA_FLOW] = {.type = NLA_U32},
    [RTA_TABLE] = {.type = NLA_U32},
    [RTA_MARK] = {.type = NLA_U32},
};

namespace {


int rtm_to_fib_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg)
{
    struct nlattr *tb[RTA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(struct rtmsg))
        return -EINVAL;
    int err = nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(struct rtmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct rtmsg)), rtm_ipv4_policy);
    if (err < 0)
        return err;
    auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_tos = rtm->rtm_tos;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_nlpid = NETLINK_CB(skb).portid;
    cfg->fc_nlseq = nlh->nlmsg_seq;
    cfg->fc_nlh = nlh;
    if (cfg->fc_type > RTN_MAX)
        return -EINVAL;
    // Every 32-bit attribute was checked for its length by the policy
    // above, the table and mark included.
    if (tb[RTA_DST])
        cfg->fc_dst = nla_get_u32(tb[RTA_DST]);
    if (tb[RTA_OIF])
        cfg->fc_oif = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_GATEWAY])
        cfg->fc_gw = nla_get_u32(tb[RTA_GATEWAY]);
    if (tb[RTA_PRIORITY])
        cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC])
        cfg->fc_prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    if (tb[RTA_FLOW])
        cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = static_cast<struct nlattr *>(nla_data(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = static_cast<struct nlattr *>(nla_data(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    return 0;
}

int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct fib_config cfg;
    int err = rtm_to_fib_config(skb, nlh, &cfg);
    if (err < 0)
        return err;
    struct fib_table *tb = fib_get_table(&init_net, cfg.fc_table ? cfg.fc_table : RT_TABLE_MAIN);
    if (!tb)
        return -ESRCH;
    return fib_table_delete(tb, &cfg);
}

int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct fib_config cfg;
    int err = rtm_to_fib_config(skb, nlh, &cfg);
    if (err < 0)
        return err;
    struct fib_table *tb = fib_new_table(&init_net, cfg.fc_table ? cfg.fc_table : RT_TABLE_MAIN);
    if (!tb)
        return -ENOBUFS;
    return fib_table_insert(tb, &cfg);
}

// The per-table dump state fib_table_dump keeps after the bucket and
// table positions.
void fib_dump_state_clear(struct netlink_callback *cb)
{
    for (int i = 2; i < 6; i++)
        cb->args[i] = 0;
}

int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
    // Cached routes are not listed: asking for them alone lists nothing.
    if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtmsg) &&
        (static_cast<struct rtmsg *>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
        return (int)skb->len;
    unsigned int h, s_h = (unsigned)cb->args[0];
    int e = 0, s_e = (int)cb->args[1];
    struct fib_table *tb;
    rcu_read_lock();
    for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        e = 0;
        hlist_for_each_entry_rcu(tb, &fib_table_hash[h], tb_hlist) {
            if (e < s_e)
                goto next;
            if (e > s_e)
                fib_dump_state_clear(cb);
            if (fib_table_dump(tb, skb, cb) < 0)
                goto out;
            fib_dump_state_clear(cb);
        next:
            e++;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = e;
    cb->args[0] = h;
    return (int)skb->len;
}

// ---- the legacy route ioctls ----

int rtentry_to_fib_config(struct net *net, int cmd, struct rtentry *rt, struct fib_config *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    if (rt->rt_dst.sa_family != AF_INET)
        return -EAFNOSUPPORT;
    u32 addr = reinterpret_cast<struct sockaddr_in *>(&rt->rt_dst)->sin_addr.s_addr;
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        u32 mask = reinterpret_cast<struct sockaddr_in *>(&rt->rt_genmask)->sin_addr.s_addr;
        if (rt->rt_genmask.sa_family != AF_INET) {
            if (mask || rt->rt_genmask.sa_family)
                return -EAFNOSUPPORT;
        }
        if (bad_mask(mask, addr))
            return -EINVAL;
        plen = inet_mask_len(mask);
    }
    cfg->fc_dst_len = (u8)plen;
    cfg->fc_dst = addr;
    cfg->fc_table = RT_TABLE_MAIN;
    // A deletion names no protocol, so that it matches a route whoever
    // installed it.
    if (cmd != SIOCDELRT) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    if (rt->rt_metric)
        cfg->fc_priority = (u32)(rt->rt_metric - 1);
    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;
    if (rt->rt_dev) {
        char devname[IFNAMSIZ];
        if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
            return -EFAULT;
        devname[IFNAMSIZ - 1] = 0;
        char *colon = strchr(devname, ':');
        if (colon)
            *colon = 0;
        struct net_device *dev = __dev_get_by_name(net, devname);
        if (!dev)
            return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        if (colon) {
            struct in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            *colon = ':';
            struct in_ifaddr *ifa = nullptr;
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
                if (strcmp(ifa->ifa_label, devname) == 0)
                    break;
            if (!ifa)
                return -ENODEV;
            cfg->fc_prefsrc = ifa->ifa_local;
        }
    }
    addr = reinterpret_cast<struct sockaddr_in *>(&rt->rt_gateway)->sin_addr.s_addr;
    if (rt->rt_gateway.sa_family == AF_INET && addr) {
        cfg->fc_gw = addr;
        if (rt->rt_flags & RTF_GATEWAY && inet_addr_type(net, addr) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
        return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE)
        cfg->fc_scope = RT_SCOPE_LINK;
    if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        // The same nested attributes a route message carries, freed by
        // the caller once the route is made.
        constexpr int SLOT = (int)(sizeof(struct nlattr) + sizeof(u32));
        auto *mx = static_cast<char *>(kzalloc(3 * SLOT, GFP_KERNEL));
        if (!mx)
            return -ENOMEM;
        int len = 0;
        auto put = [&](int type, u32 value) {
            auto *nla = reinterpret_cast<struct nlattr *>(mx + len);
            nla->nla_type = (u16)type;
            nla->nla_len = (u16)SLOT;
            memcpy(nla + 1, &value, sizeof(value));
            len += SLOT;
        };
        if (rt->rt_flags & RTF_MTU)
            put(RTAX_ADVMSS, (u32)(rt->rt_mtu > 40 ? rt->rt_mtu - 40 : 0));
        if (rt->rt_flags & RTF_WINDOW)
            put(RTAX_WINDOW, (u32)rt->rt_window);
        if (rt->rt_flags & RTF_IRTT)
            put(RTAX_RTT, (u32)rt->rt_irtt << 3);
        cfg->fc_mx = reinterpret_cast<struct nlattr *>(mx);
        cfg->fc_mx_len = len;
    }
    return 0;
}

}  // namespace

extern "C" {

struct hlist_head *fib_table_hash_heads(void) { return fib_table_hash; }

struct fib_table *fib_get_table(struct net *, u32 id)
{
    if (!id)
        id = RT_TABLE_MAIN;
    struct fib_table *tb;
    hlist_for_each_entry_rcu(tb, &fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)], tb_hlist) {
        if (tb->tb_id == id)
            return tb;
    }
    return nullptr;
}

struct fib_table *fib_new_table(struct net *net, u32 id)
{
    if (!id)
        id = RT_TABLE_MAIN;
    struct fib_table *tb = fib_get_table(net, id);
    if (tb)
        return tb;
    // The local table shares the main table's trie while no policy rule
    // separates them.
    struct fib_table *shared = nullptr;
    if (id == RT_TABLE_LOCAL) {
        shared = fib_new_table(net, RT_TABLE_MAIN);
        if (!shared)
            return nullptr;
    }
    tb = fib_trie_table(id, shared);
    if (!tb)
        return nullptr;
    // Readers find the table complete through either path.
    smp_wmb();
    if (id == RT_TABLE_LOCAL)
        WRITE_ONCE(fib_local, tb);
    else if (id == RT_TABLE_MAIN)
        WRITE_ONCE(fib_main, tb);
    else if (id == RT_TABLE_DEFAULT)
        WRITE_ONCE(fib_default, tb);
    fib_table_hash_add(tb);
    return tb;
}

int fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
    if (net->fib_has_custom_rules)
        return __fib_lookup(net, const_cast<struct flowi4 *>(flp), res);
    // While no rule was changed the merged trie holds the local routes
    // ahead of the main ones, and the default table comes last: the
    // answer the three standard rules would give.
    res->tclassid = 0;
    flags |= FIB_LOOKUP_NOREF;
    // A route found answers, with its type's error if it has one; only
    // a table without a match lets the next one try.
    struct fib_table *tb = READ_ONCE(fib_main);
    int err = tb ? fib_table_lookup(tb, flp, res, (int)flags) : -EAGAIN;
    if (err != -EAGAIN)
        return err;
    tb = READ_ONCE(fib_default);
    err = tb ? fib_table_lookup(tb, flp, res, (int)flags) : -EAGAIN;
    return err == -EAGAIN ? -ENETUNREACH : err;
}

int fib_unmerge(struct net *net)
{
    struct fib_table *old = fib_get_table(net, RT_TABLE_LOCAL);
    if (!old)
        return 0;
    struct fib_table *tb = fib_trie_unmerge(old);
    if (!tb)
        return -ENOMEM;
    if (tb == old)
        return 0;
    // Readers see the split table from here on; the old one goes once
    // they are done with it.
    hlist_add_head_rcu(&tb->tb_hlist, &fib_table_hash[tb->tb_id & (FIB_TABLE_HASHSZ - 1)]);
    hlist_del_rcu(&old->tb_hlist);
    WRITE_ONCE(fib_local, tb);
    fib_free_table(old);
    return 0;
}

void fib_flush_external(struct net *)
{
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct fib_table *tb;
        hlist_for_each_entry(tb, &fib_table_hash[h], tb_hlist)
            fib_table_flush_external(tb);
    }
}

unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, u32 addr)
{
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    unsigned int ret = RTN_BROADCAST;
    rcu_read_lock();
    struct fib_table *local = fib_get_table(net, RT_TABLE_LOCAL);
    if (local) {
        struct flowi4 fl4 = {};
        fl4.daddr = addr;
        struct fib_result res;
        ret = RTN_UNICAST;
        if (!fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF)) {
            // A route of another device says nothing about this one.
            if (!dev || dev == res.fi->fib_nh->nh_dev)
                ret = res.type;
        }
    }
    rcu_read_unlock();
    return ret;
}

unsigned int inet_addr_type(struct net *net, u32 addr) { return inet_dev_addr_type(net, nullptr, addr); }

static bool fib_conf_any(const struct in_device *idev, int index)
{
    return ipv4_devconf_all(dev_net(idev->dev), index) || ipv4_devconf_get(idev, index);
}

// Reverse-path check of a received packet's source: 1 when the way back
// is this very device at host scope or more (a redirect may be sent), 0
// when the source is acceptable, or the refusal.
int fib_validate_source(struct sk_buff *skb, u32 src, u32 dst, u8 tos, int oif, struct net_device *dev,
                        struct in_device *idev, u32 *itag)
{
    struct net *net = dev_net(dev);
    int rp = ipv4_devconf_all(net, IPV4_DEVCONF_RP_FILTER);
    if (ipv4_devconf_get(idev, IPV4_DEVCONF_RP_FILTER) > rp)
        rp = ipv4_devconf_get(idev, IPV4_DEVCONF_RP_FILTER);
    bool accept_local = fib_conf_any(idev, IPV4_DEVCONF_ACCEPT_LOCAL);
    bool send_redirects = fib_conf_any(idev, IPV4_DEVCONF_SEND_REDIRECTS);
    bool src_vmark = fib_conf_any(idev, IPV4_DEVCONF_SRC_VMARK);
    if (!rp && accept_local && (oif != dev->ifindex || !send_redirects)) {
        *itag = 0;
        return 0;
    }
    struct flowi4 fl4 = {};
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.flowi4_iif = oif ? oif : 1;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = src_vmark ? skb->mark : 0;
    struct fib_result res;
    int ret = 0;
    rcu_read_lock();
    if (fib_lookup(net, &fl4, &res, FIB_LOOKUP_NOREF)) {
        rcu_read_unlock();
        if (rp)
            return -EXDEV;
        *itag = 0;
        return 0;
    }
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !accept_local)) {
        rcu_read_unlock();
        return -EINVAL;
    }
    *itag = 0;
    if (!rp && (oif != dev->ifindex || !send_redirects)) {
        rcu_read_unlock();
        return 0;
    }
    if (FIB_RES_DEV(res) == dev) {
        ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
        rcu_read_unlock();
        return ret;
    }
    rcu_read_unlock();
    if (!idev->ifa_list)
        return rp ? -EXDEV : 0;
    if (rp == 1)
        return -EXDEV;
    // Loose filtering: any way back through this device will do.
    fl4.flowi4_oif = dev->ifindex;
    rcu_read_lock();
    if (!fib_lookup(net, &fl4, &res, FIB_LOOKUP_NOREF))
        ret = res.type == RTN_UNICAST && FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
    rcu_read_unlock();
    return ret;
}

// The local address a reply to a received packet should come from: the
// destination when it was addressed to this host, else the address this
// host would use to reach the sender from the receiving device.
u32 fib_compute_spec_dst(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct rtable *rt = skb_rtable(skb);
    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
        return ip_hdr(skb)->daddr;
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    BUG_ON(!in_dev);
    struct net *net = dev_net(dev);
    u32 saddr = ip_hdr(skb)->saddr;
    if (ipv4_is_zeronet(saddr))
        return inet_select_addr(dev, saddr, RT_SCOPE_LINK);
    struct flowi4 fl4 = {};
    fl4.daddr = saddr;
    fl4.flowi4_iif = 1;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = fib_conf_any(in_dev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
    struct fib_result res;
    if (!fib_lookup(net, &fl4, &res, FIB_LOOKUP_NOREF))
        return FIB_RES_PREFSRC(net, res);
    return inet_select_addr(dev, saddr, RT_SCOPE_UNIVERSE);
}

void fib_add_ifaddr(struct in_ifaddr *ifa)
{
    struct in_device *in_dev = ifa->ifa_dev;
    struct net_device *dev = in_dev->dev;
    struct in_ifaddr *prim = ifa;
    u32 mask = ifa->ifa_mask, addr = ifa->ifa_local, prefix = ifa->ifa_address & mask;
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            printk(KERN_WARNING "%s: bug: prim == NULL\n", __func__);
            return;
        }
    }
    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xFFFFFFFF))
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
                  prim);
        if (ifa->ifa_prefixlen < 31) {
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

// Withdraws the routes of an address that goes (or, with iprim, of a
// secondary of iprim's subnet about to be promoted): the subnet routes of
// a primary, then each broadcast and the local route unless another
// address of the device still needs it.
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
    struct in_device *in_dev = ifa->ifa_dev;
    struct net_device *dev = in_dev->dev;
    struct net *net = dev_net(dev);
    u32 mask = ifa->ifa_mask;
    u32 any = ifa->ifa_address & mask, brd = ifa->ifa_address | ~mask;
    struct in_ifaddr *prim = ifa;
    constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    unsigned int ok = 0;
    bool subnet = false, gone = true, same_prefsrc = false;
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, any, mask);
        if (!prim) {
            printk(KERN_WARNING "%s: bug: prim == NULL\n", __func__);
            return;
        }
        if (iprim && iprim != prim) {
            printk(KERN_WARNING "%s: bug: iprim != prim\n", __func__);
            return;
        }
    } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen, prim);
        subnet = true;
    }
    // What the device's other addresses still use. Secondaries of another
    // subnet count only behind a primary with prim's local address.
    auto note_brd = [&](u32 b) {
        if (b == ifa->ifa_broadcast)
            ok |= BRD_OK;
        if (b == brd)
            ok |= BRD1_OK;
        if (b == any)
            ok |= BRD0_OK;
    };
    for (struct in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1 == ifa) {
            // Still listed: it is being promoted, not removed.
            gone = false;
            continue;
        }
        if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
            continue;
        if (ifa1->ifa_flags & IFA_F_SECONDARY) {
            if (ifa1->ifa_mask != prim->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim)) {
                if (!same_prefsrc)
                    continue;
                struct in_ifaddr *prim1 =
                    inet_ifa_byprefix(in_dev, ifa1->ifa_address & ifa1->ifa_mask, ifa1->ifa_mask);
                if (!prim1 || prim1->ifa_local != prim->ifa_local)
                    continue;
            }
        } else {
            if (ifa1->ifa_local != prim->ifa_local)
                continue;
            same_prefsrc = true;
        }
        if (ifa1->ifa_local == ifa->ifa_local)
            ok |= LOCAL_OK;
        note_brd(ifa1->ifa_broadcast);
        u32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_prefixlen < 31 && !ipv4_is_zeronet(any1)) {
            note_brd(any1);
            note_brd(ifa1->ifa_address | ~ifa1->ifa_mask);
        }
    }
    if (ifa->ifa_broadcast && !(ok & BRD_OK))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
        if (!(ok & BRD0_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
    }
    if (!(ok & LOCAL_OK)) {
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
        // Routes preferring the address as source die with it, unless
        // another device still has it.
        if (gone && inet_addr_type(net, ifa->ifa_local) != RTN_LOCAL) {
            if (fib_sync_down_addr(net, ifa->ifa_local))
                fib_flush(net);
        }
    }
}

int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg)
{
    switch (cmd) {
    case SIOCADDRT:
    case SIOCDELRT: {
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        struct rtentry rt;
        if (copy_from_user(&rt, arg, sizeof(rt)))
            return -EFAULT;
        struct fib_config cfg;
        rtnl_lock();
        int err = rtentry_to_fib_config(net, (int)cmd, &rt, &cfg);
        if (err == 0) {
            if (cmd == SIOCDELRT) {
                struct fib_table *tb = fib_get_table(net, cfg.fc_table);
                err = tb ? fib_table_delete(tb, &cfg) : -ESRCH;
            } else {
                struct fib_table *tb = fib_new_table(net, cfg.fc_table);
                err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
            }
            kfree(cfg.fc_mx);
        }
        rtnl_unlock();
        return err;
    }
    }
    return -EINVAL;
}

}  // extern "C"

namespace {

// One lookup asked for on the FIB-lookup socket, answered in place.
void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
    struct fib_table *tb = fib_get_table(net, frn->tb_id_in);
    frn->err = -ENOENT;
    if (!tb)
        return;
    struct flowi4 fl4 = {};
    fl4.daddr = frn->fl_addr;
    fl4.flowi4_mark = frn->fl_mark;
    fl4.flowi4_tos = frn->fl_tos;
    fl4.flowi4_scope = frn->fl_scope;
    local_bh_disable();
    rcu_read_lock();
    frn->tb_id = (unsigned char)tb->tb_id;
    struct fib_result res;
    frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    if (!frn->err) {
        frn->prefixlen = res.prefixlen;
        frn->nh_sel = res.nh_sel;
        frn->type = res.type;
        frn->scope = res.scope;
    }
    rcu_read_unlock();
    local_bh_enable();
}

void nl_fib_input(struct sk_buff *skb)
{
    struct net *net = NETLINK_CB(skb).sk ? sock_net(NETLINK_CB(skb).sk) : &init_net;
    if (skb->len < (unsigned)NLMSG_HDRLEN)
        return;
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
    if (skb->len < nlh->nlmsg_len || nlmsg_len(nlh) < (int)sizeof(struct fib_result_nl))
        return;
    skb = skb_clone(skb, GFP_KERNEL);
    if (!skb)
        return;
    nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
    nl_fib_lookup(net, static_cast<struct fib_result_nl *>(nlmsg_data(nlh)));
    u32 portid = NETLINK_CB(skb).portid;  // the sender's port
    NETLINK_CB(skb).portid = 0;  // from the kernel
    NETLINK_CB(skb).dst_group = 0;  // unicast
    netlink_unicast(net->ipv4_fibnl, skb, portid, MSG_DONTWAIT);
}

int nl_fib_lookup_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.input = nl_fib_input;
    net->ipv4_fibnl = __netlink_kernel_create(net, NETLINK_FIB_LOOKUP, nullptr, &cfg);
    return net->ipv4_fibnl ? 0 : -EAFNOSUPPORT;
}

void nl_fib_lookup_exit(struct net *net)
{
    netlink_kernel_release(net->ipv4_fibnl);
    net->ipv4_fibnl = nullptr;
}

// A namespace's forwarding state: the tables (the local and main ones
// made now, others on first use), the policy rules, the lookup socket and
// the listings; undone in reverse on failure and at exit.
int fib_net_init(struct net *net)
{
    for (int i = 0; i < FIB_TABLE_HASHSZ; i++)
        INIT_HLIST_HEAD(&fib_table_hash[i]);
    rtnl_lock();
    fib_new_table(net, RT_TABLE_MAIN);
    fib_new_table(net, RT_TABLE_LOCAL);
    rtnl_unlock();
    if (!fib_main || !fib_local)
        panic("IP: failed to allocate the forwarding tables\n");
    int err = fib4_rules_init(net);
    if (err)
        goto out_tables;
    err = nl_fib_lookup_init(net);
    if (err)
        goto out_rules;
    err = fib_proc_init(net);
    if (err)
        goto out_nl;
    return 0;
out_nl:
    nl_fib_lookup_exit(net);
out_rules:
    fib4_rules_exit(net);
out_tables:
    fib_net_free_tables(net);
    return err;
}

void fib_net_exit(struct net *net)
{
    fib_proc_exit(net);
    nl_fib_lookup_exit(net);
    fib_net_free_tables(net);
    fib4_rules_exit(net);
}

}  // namespace

extern "C" {

void __init ip_fib_init(void)
{
    fib_trie_init();
    static struct pernet_operations fib_net_ops = {};
    fib_net_ops.init = fib_net_init;
    fib_net_ops.exit = fib_net_exit;
    if (register_pernet_subsys(&fib_net_ops))
        panic("IP: failed to set up the forwarding tables\n");
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
    rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr);
    rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr);
    rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, inet_dump_fib);
}

}  // extern "C"
