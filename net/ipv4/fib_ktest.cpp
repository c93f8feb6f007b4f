/* In-kernel cases of the forwarding trie and the hook core: longest-prefix
 * matches of a crafted and a random prefix set checked against a linear
 * search while nodes grow, shrink and collapse; hook order and verdicts. */
#include "ipv4_ktest.h"

#include <asm/uaccess.h>
#include <net/igmp.h>
#include <net/netfilter.h>
#include <vexlo/ktest.h>
#include <vexlo/random.h>
#include <net/neighbour.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/timer.h>

namespace {

struct pfx {
    u32 key;  // host order
    int len;
    bool live;
};

constexpr int NPFX = 400;
pfx g_pfx[NPFX];

u32 mask_of(int len) { return len ? ~0u << (32 - len) : 0; }

int route_op(struct fib_table *tb, const pfx &p, bool add)
{
    struct fib_config cfg = {};
    cfg.fc_dst = htonl(p.key);
    cfg.fc_dst_len = (u8)p.len;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_HOST;
    cfg.fc_oif = 1;  // the loopback device
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_table = tb->tb_id;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    rtnl_lock();
    int err = add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
    rtnl_unlock();
    return err;
}

// The longest live prefix holding key, by a linear search; -1 when none.
int brute_len(u32 key)
{
    int best = -1;
    for (const pfx &p : g_pfx)
        if (p.live && ((key ^ p.key) & mask_of(p.len)) == 0 && p.len > best)
            best = p.len;
    return best;
}

int trie_len(struct fib_table *tb, u32 key)
{
    struct flowi4 fl4 = {};
    fl4.daddr = htonl(key);
    struct fib_result res;
    rcu_read_lock();
    int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    rcu_read_unlock();
    return err ? -1 : res.prefixlen;
}

int mismatches(struct fib_table *tb, u32 seed)
{
    struct rnd_state st;
    prandom_seed_full_state_one(&st, seed);
    int bad = 0;
    for (int i = 0; i < 3000; i++) {
        u32 key;
        if (i & 1) {
            // Near a prefix: inside it or just past its end.
            const pfx &p = g_pfx[prandom_u32_state(&st) % NPFX];
            key = p.key | (prandom_u32_state(&st) & ~mask_of(p.len));
            if (i & 2)
                key = (p.key | ~mask_of(p.len)) + 1;
        } else {
            key = prandom_u32_state(&st);
        }
        if (trie_len(tb, key) != brute_len(key))
            bad++;
    }
    return bad;
}

}  // namespace

KTEST(fib, longest_prefix_match_against_linear_search)
{
    struct fib_table *tb = fib_trie_table(200, nullptr);
    KT_EXPECT_TRUE(t, tb != nullptr);
    if (!tb)
        return;
    // A crafted set (nested prefixes, siblings, the default, host routes)
    // then random ones clustered in a few /8s so that nodes grow wide.
    static const struct {
        u32 key;
        int len;
    } crafted[] = {
        {0x00000000, 0}, {0x0A000000, 8}, {0x0A060000, 16}, {0x0A060700, 24}, {0x0A060780, 25},
        {0x0A0607C8, 32}, {0x0A060600, 24}, {0x0A070000, 16}, {0xC0A80000, 16}, {0xC0A80100, 24},
        {0xC0A80101, 32}, {0xFFFFFFFF, 32}, {0x80000000, 1}, {0x7F000000, 8}, {0x0A000000, 9},
    };
    int n = 0, err = 0;
    for (const auto &c : crafted) {
        g_pfx[n] = {c.key, c.len, true};
        err |= route_op(tb, g_pfx[n++], true);
    }
    struct rnd_state st;
    prandom_seed_full_state_one(&st, 38);
    while (n < NPFX) {
        int len = 8 + (int)(prandom_u32_state(&st) % 25);
        u32 key = ((0x0A + (prandom_u32_state(&st) % 3)) << 24) | (prandom_u32_state(&st) & 0x00FFFFFF);
        key &= mask_of(len);
        bool dup = false;
        for (int i = 0; i < n; i++)
            if (g_pfx[i].key == key && g_pfx[i].len == len)
                dup = true;
        if (dup)
            continue;
        g_pfx[n] = {key, len, true};
        err |= route_op(tb, g_pfx[n++], true);
    }
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, mismatches(tb, 1), 0);
    // The same prefix again is refused; a prefix with host bits is invalid.
    KT_EXPECT_EQ(t, route_op(tb, g_pfx[3], true), -EEXIST);
    pfx badp = {0x0A060701, 24, false};
    KT_EXPECT_EQ(t, route_op(tb, badp, true), -EINVAL);
    // Deleting every other prefix shrinks and collapses nodes.
    err = 0;
    for (int i = 0; i < NPFX; i += 2) {
        err |= route_op(tb, g_pfx[i], false);
        g_pfx[i].live = false;
    }
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, mismatches(tb, 2), 0);
    KT_EXPECT_EQ(t, route_op(tb, g_pfx[0], false), -ESRCH);
    for (int i = 1; i < NPFX; i += 2) {
        err |= route_op(tb, g_pfx[i], false);
        g_pfx[i].live = false;
    }
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, trie_len(tb, 0x0A060701), -1);
    fib_free_table(tb);
}

extern "C" struct neigh_table arp_tbl;

namespace {

u32 ip(int a, int b, int c, int d) { return htonl((u32)(a << 24 | b << 16 | c << 8 | d)); }

struct fib_config info_cfg(u8 type, u8 scope, u32 gw, int oif, u32 prio)
{
    struct fib_config cfg = {};
    cfg.fc_type = type;
    cfg.fc_scope = scope;
    cfg.fc_gw = gw;
    cfg.fc_oif = oif;
    cfg.fc_priority = prio;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    return cfg;
}

int table_op(struct fib_table *tb, struct fib_config cfg, u32 dst, int len, bool add)
{
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)len;
    cfg.fc_table = tb->tb_id;
    rtnl_lock();
    int err = add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
    rtnl_unlock();
    return err;
}

void set_neigh(struct net_device *dev, u32 gw, u8 state)
{
    struct neighbour *n = __neigh_lookup(&arp_tbl, &gw, dev, 1);
    if (!n)
        return;
    write_lock_bh(&n->lock);
    n->nud_state = state;
    write_unlock_bh(&n->lock);
    neigh_release(n);
}

}  // namespace

// Route information: what a route may carry, and identical information
// shared between routes.
KTEST(fib, route_information_checks_and_sharing)
{
    struct net_device *lo = init_net.loopback_dev;
    KT_EXPECT_TRUE(t, lo && (lo->flags & IFF_UP));
    if (!lo || !(lo->flags & IFF_UP))
        return;
    struct fib_table *main = fib_get_table(&init_net, RT_TABLE_MAIN);
    // A link route for 10.77/16 on lo, and a gateway route reaching
    // 10.78/16 through it.
    KT_EXPECT_EQ(t, table_op(main, info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, 1, 0), ip(10, 77, 0, 0), 16, true), 0);
    KT_EXPECT_EQ(t, table_op(main, info_cfg(RTN_UNICAST, RT_SCOPE_UNIVERSE, ip(10, 77, 0, 9), 0, 0), ip(10, 78, 0, 0),
                             16, true),
                 0);
    static const struct {
        u8 type, scope;
        u32 gw;
        int oif, err;
        const char *what;
    } cases[] = {
        {RTN_BLACKHOLE, RT_SCOPE_UNIVERSE, ip(10, 77, 0, 1), 0, -EINVAL, "blackhole with a gateway"},
        {RTN_BLACKHOLE, RT_SCOPE_UNIVERSE, 0, 0, 0, "blackhole without a device"},
        {RTN_UNICAST, RT_SCOPE_HOST, ip(10, 77, 0, 1), 1, -EINVAL, "host scope with a gateway"},
        {RTN_UNICAST, RT_SCOPE_UNIVERSE, ip(10, 78, 0, 1), 0, -ENETUNREACH, "gateway behind a gateway route"},
        {RTN_UNICAST, RT_SCOPE_UNIVERSE, ip(10, 77, 0, 1), 0, 0, "gateway on a link route"},
        {RTN_LOCAL, RT_SCOPE_LINK, 0, 1, -EINVAL, "local route below host scope"},
        {12, RT_SCOPE_UNIVERSE, 0, 0, -EINVAL, "type past the table"},
        {RTN_UNICAST, RT_SCOPE_UNIVERSE, 0, 99, -ENODEV, "missing device"},
    };
    for (const auto &c : cases) {
        struct fib_config cfg = info_cfg(c.type, c.scope, c.gw, c.oif, 0);
        rtnl_lock();
        struct fib_info *fi = fib_create_info(&cfg);
        int err = IS_ERR(fi) ? (int)PTR_ERR(fi) : 0;
        if (!IS_ERR(fi)) {
            if (c.gw)
                KT_EXPECT_EQ(t, (int)fi->fib_nh->nh_scope, (int)RT_SCOPE_LINK);
            fib_release_info(fi);
        }
        rtnl_unlock();
        if (err != c.err)
            printk("ktest fib: %s: %d, expected %d\n", c.what, err, c.err);
        KT_EXPECT_EQ(t, err, c.err);
    }
    // A hop without a gateway takes neither the on-link nor the pervasive
    // flag.
    static const unsigned int gwless_flags[] = {RTNH_F_ONLINK, RTNH_F_PERVASIVE};
    for (unsigned int f : gwless_flags) {
        struct fib_config cfg = info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, 1, 0);
        cfg.fc_flags = f;
        rtnl_lock();
        struct fib_info *fi = fib_create_info(&cfg);
        if (!IS_ERR(fi))
            fib_release_info(fi);
        rtnl_unlock();
        KT_EXPECT_EQ(t, IS_ERR(fi) ? (int)PTR_ERR(fi) : 0, -EINVAL);
    }
    // Two identical configurations share one record; a different priority
    // does not.
    struct fib_config a = info_cfg(RTN_UNICAST, RT_SCOPE_UNIVERSE, ip(10, 77, 0, 1), 0, 5);
    struct fib_config b = info_cfg(RTN_UNICAST, RT_SCOPE_UNIVERSE, ip(10, 77, 0, 1), 0, 6);
    rtnl_lock();
    struct fib_info *f1 = fib_create_info(&a), *f2 = fib_create_info(&a), *f3 = fib_create_info(&b);
    KT_EXPECT_TRUE(t, !IS_ERR(f1) && f1 == f2 && f1->fib_treeref == 2 && f3 != f1);
    // The device hash finds the live hop through 10.77.0.1 on lo.
    KT_EXPECT_EQ(t, ip_fib_check_default(ip(10, 77, 0, 1), lo), 0);
    KT_EXPECT_EQ(t, ip_fib_check_default(ip(10, 77, 0, 2), lo), -1);
    struct fib_info *made[3] = {f1, f2, f3};
    for (struct fib_info *f : made)
        if (!IS_ERR(f))
            fib_release_info(f);
    rtnl_unlock();
    table_op(main, info_cfg(RTN_UNICAST, RT_SCOPE_UNIVERSE, ip(10, 77, 0, 9), 0, 0), ip(10, 78, 0, 0), 16, false);
    table_op(main, info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, 1, 0), ip(10, 77, 0, 0), 16, false);
}

// A route takes its metrics from the route information it came from. The
// route must keep that information, and so its metrics array, alive after
// the table entry is deleted; the freed-memory spray below would show
// through a route that did not.
KTEST(fib, route_keeps_metrics_after_entry_deleted)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!lo || !(lo->flags & IFF_UP))
        return;
    struct fib_table *main = fib_get_table(&init_net, RT_TABLE_MAIN);
    struct {
        struct nlattr hdr;
        u32 val;
    } mx[2] = {{{8, RTAX_MTU}, 1300}, {{8, RTAX_ADVMSS}, 1200}};
    struct fib_config cfg = info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, 1, 0);
    cfg.fc_mx = &mx[0].hdr;
    cfg.fc_mx_len = sizeof(mx);
    KT_EXPECT_EQ(t, table_op(main, cfg, ip(10, 81, 0, 0), 16, true), 0);
    struct flowi4 fl4 = {};
    fl4.daddr = ip(10, 81, 0, 5);
    fl4.flowi4_proto = IPPROTO_UDP;
    struct rtable *rt = nullptr;
    int err = ip_route_output_flow(&init_net, &fl4, nullptr, &rt);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, table_op(main, cfg, ip(10, 81, 0, 0), 16, false), 0);
    if (err)
        return;
    KT_EXPECT_EQ(t, dst_metric_raw(&rt->dst, RTAX_MTU), 1300u);
    rcu_barrier();
    // Freed blocks of the metrics array's size come back first.
    void *spray[32];
    for (void *&p : spray) {
        p = kmalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
        if (p)
            memset(p, 0x5a, sizeof(u32) * RTAX_MAX);
    }
    KT_EXPECT_EQ(t, dst_metric_raw(&rt->dst, RTAX_MTU), 1300u);
    KT_EXPECT_EQ(t, dst_metric_raw(&rt->dst, RTAX_ADVMSS), 1200u);
    KT_EXPECT_TRUE(t, rt->rt_fi && rt->rt_fi->fib_dead);
    for (void *p : spray)
        kfree(p);
    ip_rt_put(rt);
}

// A proxy answer queued with a zero delay goes out at the next tick; the
// delay is a modulus for the random spread only when it is positive.
KTEST(neigh, proxy_queue_with_zero_delay)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!lo || !(lo->flags & IFF_UP))
        return;
    struct neigh_parms parms = arp_tbl.parms;
    parms.proxy_delay = 0;
    parms.proxy_qlen = 64;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    // An ARP header of a hardware type lo never carries: the redo drops it.
    skb_reset_network_header(skb);
    u8 *h = static_cast<u8 *>(skb_put(skb, 28));
    memset(h, 0, 28);
    h[0] = 0xff;
    h[1] = 0xff;
    h[2] = 0x08;
    h[4] = 6;
    h[5] = 4;
    skb->dev = lo;
    skb->protocol = htons(ETH_P_ARP);
    u32 before = skb_queue_len(&arp_tbl.proxy_queue);
    local_bh_disable();
    pneigh_enqueue(&arp_tbl, &parms, skb);
    local_bh_enable();
    KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), before + 1);
    msleep(50);
    KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), before);
}

// Among equal default routes the first whose gateway answers ARP wins,
// and the table remembers which.
KTEST(fib, default_gateway_follows_neighbour_state)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!lo || !(lo->flags & IFF_UP))
        return;
    struct fib_table *main = fib_get_table(&init_net, RT_TABLE_MAIN);
    KT_EXPECT_EQ(t, table_op(main, info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, 1, 0), ip(10, 77, 0, 0), 16, true), 0);
    struct fib_table *tb = fib_trie_table(201, nullptr);
    KT_EXPECT_TRUE(t, tb != nullptr);
    if (!tb)
        return;
    const u32 gws[3] = {ip(10, 77, 0, 1), ip(10, 77, 0, 2), ip(10, 77, 0, 3)};
    for (u32 gw : gws)
        KT_EXPECT_EQ(t, table_op(tb, info_cfg(RTN_UNICAST, RT_SCOPE_UNIVERSE, gw, 0, 0), 0, 0, true), 0);
    static const struct {
        u8 a, b, c;
        u32 want;
        int index;
    } cases[] = {
        {NUD_FAILED, NUD_REACHABLE, NUD_FAILED, ip(10, 77, 0, 2), 1},
        {NUD_REACHABLE, NUD_REACHABLE, NUD_REACHABLE, ip(10, 77, 0, 1), 0},
        {NUD_FAILED, NUD_FAILED, NUD_STALE, ip(10, 77, 0, 3), 2},
    };
    for (const auto &c : cases) {
        set_neigh(lo, gws[0], c.a);
        set_neigh(lo, gws[1], c.b);
        set_neigh(lo, gws[2], c.c);
        tb->tb_default = -1;
        struct flowi4 fl4 = {};
        fl4.daddr = ip(192, 0, 2, 1);
        struct fib_result res;
        rcu_read_lock();
        int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
        KT_EXPECT_EQ(t, err, 0);
        if (!err) {
            rtnl_lock();
            fib_select_default(&res);
            rtnl_unlock();
            KT_EXPECT_EQ(t, ntohl(res.fi->fib_nh->nh_gw), ntohl(c.want));
            KT_EXPECT_EQ(t, tb->tb_default, c.index);
        }
        rcu_read_unlock();
    }
    for (u32 gw : gws)
        table_op(tb, info_cfg(RTN_UNICAST, RT_SCOPE_UNIVERSE, gw, 0, 0), 0, 0, false);
    fib_free_table(tb);
    table_op(main, info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, 1, 0), ip(10, 77, 0, 0), 16, false);
}

namespace {

int g_order[4];
int g_norder;

unsigned int hook_a(const struct nf_hook_ops *ops, struct sk_buff *, const struct nf_hook_state *)
{
    g_order[g_norder++ & 3] = ops->priority;
    return NF_ACCEPT;
}

unsigned int hook_drop(const struct nf_hook_ops *ops, struct sk_buff *, const struct nf_hook_state *)
{
    g_order[g_norder++ & 3] = ops->priority;
    return NF_DROP | (EACCES << 16);
}

int g_okfn_calls;
int okfn(struct sock *, struct sk_buff *skb)
{
    g_okfn_calls++;
    kfree_skb(skb);
    return 0;
}

}  // namespace

KTEST(netfilter, hooks_run_in_priority_order_and_drop)
{
    // A family and hook no path of the image uses.
    struct nf_hook_ops ops[3] = {};
    const int prio[3] = {10, -5, 10};
    for (int i = 0; i < 3; i++) {
        ops[i].hook = hook_a;
        ops[i].pf = NFPROTO_DECNET;
        ops[i].hooknum = 1;
        ops[i].priority = prio[i];
    }
    KT_EXPECT_EQ(t, nf_register_hooks(ops, 3), 0);
    g_norder = 0;
    g_okfn_calls = 0;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    int r = NF_HOOK(NFPROTO_DECNET, 1, nullptr, skb, nullptr, nullptr, okfn);
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_EQ(t, g_okfn_calls, 1);
    KT_EXPECT_EQ(t, g_norder, 3);
    KT_EXPECT_EQ(t, g_order[0], -5);
    KT_EXPECT_EQ(t, g_order[1], 10);
    // A dropping hook ahead of the others: the packet goes, the error is
    // the one it gave, the continuation never runs.
    struct nf_hook_ops drop = {};
    drop.hook = hook_drop;
    drop.pf = NFPROTO_DECNET;
    drop.hooknum = 1;
    drop.priority = -100;
    (void)nf_register_hook(&drop);
    g_norder = 0;
    skb = alloc_skb(64, GFP_KERNEL);
    r = NF_HOOK(NFPROTO_DECNET, 1, nullptr, skb, nullptr, nullptr, okfn);
    KT_EXPECT_EQ(t, r, -EACCES);
    KT_EXPECT_EQ(t, g_norder, 1);
    KT_EXPECT_EQ(t, g_okfn_calls, 1);
    nf_unregister_hook(&drop);
    nf_unregister_hooks(ops, 3);
    // Nothing registered: the continuation runs directly.
    g_norder = 0;
    skb = alloc_skb(64, GFP_KERNEL);
    r = NF_HOOK(NFPROTO_DECNET, 1, nullptr, skb, nullptr, nullptr, okfn);
    KT_EXPECT_EQ(t, g_okfn_calls, 2);
    KT_EXPECT_EQ(t, g_norder, 0);
}

namespace {

struct rtable *out_route(u32 daddr, u8 flow_flags)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.flowi4_proto = IPPROTO_UDP;
    fl4.flowi4_flags = flow_flags;
    struct rtable *rt;
    return ip_route_output_flow(&init_net, &fl4, nullptr, &rt) ? nullptr : rt;
}

void put_routes(struct rtable *const *rts, int n)
{
    for (int i = 0; i < n; i++)
        if (rts[i])
            ip_rt_put(rts[i]);
}

}  // namespace

// Output routes are kept in this processor's slot of the next hop that
// made them and handed out again until the tables change; a flow that
// chose its next hop itself, and a multicast group this host has joined,
// get routes of their own.
KTEST(fib, output_routes_kept_by_next_hop)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!lo || !(lo->flags & IFF_UP))
        return;
    struct fib_table *main = fib_get_table(&init_net, RT_TABLE_MAIN);
    const struct fib_config link = info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, lo->ifindex, 0);
    KT_EXPECT_EQ(t, table_op(main, link, ip(10, 83, 0, 0), 16, true), 0);
    KT_EXPECT_EQ(t, table_op(main, link, ip(224, 0, 0, 0), 4, true), 0);
    const u32 group = ip(239, 1, 2, 3);
    struct rtable *rt[10];
    // One processor throughout, so that both lookups see the same slot.
    preempt_disable();
    rt[0] = out_route(ip(10, 83, 0, 5), 0);
    rt[1] = out_route(ip(10, 83, 0, 6), 0);
    rt[2] = out_route(ip(10, 83, 0, 5), FLOWI_FLAG_KNOWN_NH);
    rt[3] = out_route(ip(127, 0, 0, 1), 0);
    rt[4] = out_route(ip(127, 0, 0, 1), 0);
    rt[5] = out_route(group, 0);
    rt[6] = out_route(group, 0);
    rt_cache_flush(&init_net);
    rt[7] = out_route(ip(127, 0, 0, 1), 0);
    preempt_enable();
    rtnl_lock();
    ip_mc_inc_group(__in_dev_get_rtnl(lo), group);
    rtnl_unlock();
    preempt_disable();
    rt[8] = out_route(group, 0);
    rt[9] = out_route(group, 0);
    preempt_enable();
    rtnl_lock();
    ip_mc_dec_group(__in_dev_get_rtnl(lo), group);
    rtnl_unlock();
    bool all = true;
    for (struct rtable *r : rt)
        all = all && r;
    KT_EXPECT_TRUE(t, all);
    if (all) {
        KT_EXPECT_TRUE(t, rt[0] == rt[1] && !(rt[0]->dst.flags & DST_NOCACHE));
        KT_EXPECT_TRUE(t, rt[2] != rt[0] && (rt[2]->dst.flags & DST_NOCACHE));
        KT_EXPECT_TRUE(t, rt[3] == rt[4] && (rt[3]->rt_flags & RTCF_LOCAL) && rt[3]->dst.dev == lo);
        KT_EXPECT_TRUE(t, rt[5] == rt[6] && !(rt[5]->rt_flags & RTCF_LOCAL) && rt[5]->rt_type == RTN_MULTICAST);
        KT_EXPECT_TRUE(t, rt[7] != rt[3]);
        KT_EXPECT_TRUE(t, rt[8] != rt[9] && (rt[8]->rt_flags & RTCF_LOCAL) && (rt[8]->dst.flags & DST_NOCACHE));
    }
    put_routes(rt, 10);
    KT_EXPECT_EQ(t, table_op(main, link, ip(224, 0, 0, 0), 4, false), 0);
    KT_EXPECT_EQ(t, table_op(main, link, ip(10, 83, 0, 0), 16, false), 0);
}

// A route dump that fills its buffer goes on, in the next one, at the
// alias where it stopped: every route once, in key and alias order.
KTEST(fib, dump_resumes_at_the_same_alias)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!lo || !(lo->flags & IFF_UP))
        return;
    struct fib_table *tb = fib_trie_table(202, nullptr);
    KT_EXPECT_TRUE(t, tb != nullptr);
    if (!tb)
        return;
    constexpr int NLEAF = 24, NALIAS = 3;
    int err = 0;
    for (int i = 0; i < NLEAF; i++)
        for (int p = 1; p <= NALIAS; p++)
            err |= table_op(tb, info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, lo->ifindex, (u32)p), ip(10, 84, i, 0), 24,
                            true);
    KT_EXPECT_EQ(t, err, 0);
    struct sk_buff *req = alloc_skb(64, GFP_KERNEL);
    struct nlmsghdr req_hdr = {};
    struct netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = &req_hdr;
    int seen = 0, parts = 0, wrong = 0, r = -1;
    while (req && r < 0 && parts < 200) {
        struct sk_buff *skb = alloc_skb(300, GFP_KERNEL);
        if (!skb)
            break;
        rcu_read_lock();
        r = fib_table_dump(tb, skb, &cb);
        rcu_read_unlock();
        parts++;
        int len = (int)skb->len;
        for (auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data); NLMSG_OK(nlh, len);
             nlh = NLMSG_NEXT(nlh, len)) {
            struct nlattr *a[RTA_MAX + 1];
            if (nla_parse(a, RTA_MAX, nlmsg_attrdata(nlh, sizeof(struct rtmsg)),
                          nlmsg_attrlen(nlh, sizeof(struct rtmsg)), nullptr) < 0 ||
                !a[RTA_DST] || !a[RTA_PRIORITY]) {
                wrong++;
                continue;
            }
            // The n-th message is leaf n / NALIAS, priority n % NALIAS + 1.
            if (nla_get_u32(a[RTA_DST]) != ip(10, 84, seen / NALIAS, 0) ||
                nla_get_u32(a[RTA_PRIORITY]) != (u32)(seen % NALIAS + 1))
                wrong++;
            seen++;
        }
        kfree_skb(skb);
    }
    kfree_skb(req);
    KT_EXPECT_TRUE(t, parts > 3);
    KT_EXPECT_EQ(t, seen, NLEAF * NALIAS);
    KT_EXPECT_EQ(t, wrong, 0);
    for (int i = 0; i < NLEAF; i++)
        for (int p = 1; p <= NALIAS; p++)
            table_op(tb, info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, lo->ifindex, (u32)p), ip(10, 84, i, 0), 24, false);
    fib_free_table(tb);
}

// Dense prefixes: nodes fill with leaves and with children that continue
// where they end, double and dissolve those children, then halve and
// collapse as routes go in an interleaved order. Lookups match a linear
// search at every stage, and the emptied table matches nothing.
KTEST(fib, dense_prefixes_grow_and_shrink_nodes)
{
    struct fib_table *tb = fib_trie_table(203, nullptr);
    KT_EXPECT_TRUE(t, tb != nullptr);
    if (!tb)
        return;
    int n = 0, err = 0;
    // Every /24 of 10.90.0.0/17, the four /26s of the first 56 of them,
    // and 16 host routes.
    for (int i = 0; i < 128; i++)
        g_pfx[n++] = {0x0A5A0000u | (u32)i << 8, 24, true};
    for (int i = 0; i < 56; i++)
        for (int q = 0; q < 4; q++)
            g_pfx[n++] = {0x0A5A0000u | (u32)i << 8 | (u32)q << 6, 26, true};
    while (n < NPFX) {
        g_pfx[n] = {0x0A5A6401u + (u32)n * 5, 32, true};
        n++;
    }
    for (int i = 0; i < NPFX; i++)
        err |= route_op(tb, g_pfx[i], true);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, mismatches(tb, 3), 0);
    static const int steps[] = {3, 2, 1};
    for (int step : steps) {
        for (int i = 0; i < NPFX; i += step) {
            if (!g_pfx[i].live)
                continue;
            err |= route_op(tb, g_pfx[i], false);
            g_pfx[i].live = false;
        }
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT_EQ(t, mismatches(tb, 4 + (u32)step), 0);
    }
    struct flowi4 fl4 = {};
    struct fib_result res;
    static const u32 keys[] = {0x0A5A0001u, 0x0A5A37C1u, 0x0A5A6406u};
    for (u32 key : keys) {
        fl4.daddr = htonl(key);
        rcu_read_lock();
        KT_EXPECT_EQ(t, fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF), -EAGAIN);
        rcu_read_unlock();
    }
    fib_free_table(tb);
}

namespace {

netdev_tx_t fibdev_xmit(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops fibdev_ops = {
    .ndo_start_xmit = fibdev_xmit,
};

void fibdev_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &fibdev_ops;
}

// An Ethernet test device, up, with local/24.
struct net_device *fibdev_new(u32 local)
{
    struct net_device *dev = alloc_netdev_mqs(0, "kfib%d", NET_NAME_ENUM, fibdev_setup, 1, 1);
    if (!dev)
        return nullptr;
    const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0x86, 0, 1};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_change_flags(dev, dev->flags | IFF_UP);
    rtnl_unlock();
    if (ktest_devinet_set(dev, SIOCSIFADDR, local) || ktest_devinet_set(dev, SIOCSIFNETMASK, ip(255, 255, 255, 0))) {
        unregister_netdev(dev);
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// The prefix length of the route a table gives daddr, -1 for none.
int matched_len(struct fib_table *tb, u32 daddr, struct fib_result *res)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    rcu_read_lock();
    int err = fib_table_lookup(tb, &fl4, res, FIB_LOOKUP_NOREF);
    rcu_read_unlock();
    return err ? -1 : res->prefixlen;
}

}  // namespace

// An address brings its local, subnet and broadcast routes; the device
// going down takes the routes through it out of every table but keeps the
// host's own address; unregistering takes that too.
KTEST(fib, device_events_follow_addresses)
{
    struct net_device *lo = init_net.loopback_dev;
    struct net_device *dev = fibdev_new(ip(10, 86, 1, 1));
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev || !lo)
        return;
    struct fib_table *main = fib_get_table(&init_net, RT_TABLE_MAIN);
    KT_EXPECT_EQ(t, (int)inet_addr_type(&init_net, ip(10, 86, 1, 1)), RTN_LOCAL);
    KT_EXPECT_EQ(t, (int)inet_addr_type(&init_net, ip(10, 86, 1, 0)), RTN_BROADCAST);
    KT_EXPECT_EQ(t, (int)inet_addr_type(&init_net, ip(10, 86, 1, 255)), RTN_BROADCAST);
    KT_EXPECT_EQ(t, (int)inet_dev_addr_type(&init_net, dev, ip(10, 86, 1, 1)), RTN_LOCAL);
    KT_EXPECT_EQ(t, (int)inet_dev_addr_type(&init_net, lo, ip(10, 86, 1, 1)), RTN_UNICAST);
    struct fib_result res;
    KT_EXPECT_EQ(t, matched_len(main, ip(10, 86, 1, 7), &res), 24);
    KT_EXPECT_TRUE(t, res.type == RTN_UNICAST && res.scope == RT_SCOPE_LINK && res.fi->fib_prefsrc == ip(10, 86, 1, 1));
    rtnl_lock();
    struct fib_table *other = fib_new_table(&init_net, 78);
    rtnl_unlock();
    KT_EXPECT_TRUE(t, other != nullptr);
    const struct fib_config via = info_cfg(RTN_UNICAST, RT_SCOPE_UNIVERSE, ip(10, 86, 1, 254), 0, 0);
    KT_EXPECT_EQ(t, table_op(main, via, ip(10, 87, 0, 0), 16, true), 0);
    if (other)
        KT_EXPECT_EQ(t, table_op(other, via, ip(10, 88, 0, 0), 16, true), 0);
    rtnl_lock();
    dev_change_flags(dev, dev->flags & ~IFF_UP);
    rtnl_unlock();
    KT_EXPECT_TRUE(t, matched_len(main, ip(10, 87, 0, 1), &res) != 16);
    KT_EXPECT_TRUE(t, matched_len(main, ip(10, 86, 1, 7), &res) != 24);
    KT_EXPECT_EQ(t, (int)inet_addr_type(&init_net, ip(10, 86, 1, 1)), RTN_LOCAL);
    if (other) {
        // Already taken out by the event: nothing dead is left behind.
        rtnl_lock();
        int left = fib_table_flush(other);
        rtnl_unlock();
        KT_EXPECT_EQ(t, left, 0);
        KT_EXPECT_EQ(t, matched_len(other, ip(10, 88, 0, 1), &res), -1);
    }
    unregister_netdev(dev);
    free_netdev(dev);
    KT_EXPECT_EQ(t, (int)inet_addr_type(&init_net, ip(10, 86, 1, 1)), RTN_UNICAST);
}

// While the local table shares the main table's trie its routes come first
// for a prefix both hold; splitting them gives the local table copies of
// its own routes and leaves the main table with the rest.
KTEST(fib, local_table_split_from_main)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!lo || !(lo->flags & IFF_UP))
        return;
    struct fib_table *mtb = fib_trie_table(210, nullptr);
    struct fib_table *ltb = mtb ? fib_trie_table(RT_TABLE_LOCAL, mtb) : nullptr;
    KT_EXPECT_TRUE(t, mtb && ltb);
    if (!mtb || !ltb) {
        kfree(mtb);
        return;
    }
    const struct fib_config lcfg = info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, lo->ifindex, 1);
    const struct fib_config mcfg = info_cfg(RTN_UNICAST, RT_SCOPE_LINK, 0, lo->ifindex, 0);
    static const struct {
        u8 c;
        int len;
        bool local, main;
    } pfx[] = {{0, 16, true, true}, {7, 32, true, false}, {8, 24, false, true}, {9, 32, true, false}};
    int err = 0;
    for (const auto &p : pfx) {
        if (p.local)
            err |= table_op(ltb, lcfg, ip(10, 89, p.c, p.c ? 9 : 0), p.len, true);
        if (p.main)
            err |= table_op(mtb, mcfg, ip(10, 89, p.c, 0), p.len, true);
    }
    KT_EXPECT_EQ(t, err, 0);
    struct fib_result res;
    // Merged: the local alias of 10.89/16 leads although its priority is
    // worse; either table finds the other's routes.
    KT_EXPECT_EQ(t, matched_len(mtb, ip(10, 89, 1, 1), &res), 16);
    KT_EXPECT_EQ(t, (int)res.fi->fib_priority, 1);
    KT_EXPECT_EQ(t, matched_len(ltb, ip(10, 89, 8, 1), &res), 24);
    rtnl_lock();
    struct fib_table *split = fib_trie_unmerge(ltb);
    if (split && split != ltb)
        fib_table_flush_external(mtb);
    rtnl_unlock();
    KT_EXPECT_TRUE(t, split && split != ltb && split->tb_id == RT_TABLE_LOCAL);
    if (!split || split == ltb)
        return;
    KT_EXPECT_EQ(t, matched_len(split, ip(10, 89, 7, 9), &res), 32);
    KT_EXPECT_EQ(t, matched_len(split, ip(10, 89, 8, 1), &res), 16);
    KT_EXPECT_EQ(t, (int)res.fi->fib_priority, 1);
    KT_EXPECT_EQ(t, matched_len(mtb, ip(10, 89, 7, 9), &res), 16);
    KT_EXPECT_EQ(t, (int)res.fi->fib_priority, 0);
    KT_EXPECT_EQ(t, matched_len(mtb, ip(10, 89, 8, 1), &res), 24);
    KT_EXPECT_EQ(t, fib_trie_unmerge(split), split);
    fib_free_table(ltb);
    for (const auto &p : pfx) {
        if (p.local)
            KT_EXPECT_EQ(t, table_op(split, lcfg, ip(10, 89, p.c, p.c ? 9 : 0), p.len, false), 0);
        if (p.main)
            KT_EXPECT_EQ(t, table_op(mtb, mcfg, ip(10, 89, p.c, 0), p.len, false), 0);
    }
    KT_EXPECT_EQ(t, matched_len(split, ip(10, 89, 7, 9), &res), -1);
    KT_EXPECT_EQ(t, matched_len(mtb, ip(10, 89, 8, 1), &res), -1);
    fib_free_table(split);
    fib_free_table(mtb);
}
