/* In-kernel cases of what routes learn per destination: a path MTU
 * recorded on the next hop (clamped, refreshed only late in its life,
 * forgotten after a flush and when it expires), consecutive IP
 * identifiers, and the discarding blackhole copy of a route. */
#include "ipv4_internal.h"

#include <vexlo/err.h>
#include <vexlo/ktest.h>

namespace {

const u32 NET = htonl(0x0A630000);  // 10.99.0.0/16, on the loopback device
const u32 DST = htonl(0x0A630005);

int lo_route(bool add)
{
    struct fib_config cfg = {};
    cfg.fc_dst = NET;
    cfg.fc_dst_len = 16;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_oif = init_net.loopback_dev->ifindex;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    rtnl_lock();
    struct fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    int err = add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
    rtnl_unlock();
    return err;
}

struct rtable *route_to(u32 daddr)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.flowi4_proto = IPPROTO_UDP;
    struct rtable *rt;
    return ip_route_output_flow(&init_net, &fl4, nullptr, &rt) ? nullptr : rt;
}

// The quoted header of an ICMP error about a datagram we sent to daddr.
struct sk_buff *quoted(u32 saddr, u32 daddr)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, 28));
    memset(iph, 0, 28);
    iph->version = 4;
    iph->ihl = 5;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = saddr;
    iph->daddr = daddr;
    skb->dev = init_net.loopback_dev;
    return skb;
}

void report_mtu(u32 saddr, u32 mtu)
{
    struct sk_buff *skb = quoted(saddr, DST);
    if (!skb)
        return;
    ipv4_update_pmtu(skb, &init_net, mtu, 0, 0, IPPROTO_UDP, 0);
    kfree_skb(skb);
}

struct fnhe *exception_for(u32 daddr)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    struct fib_result res;
    rcu_read_lock();
    struct fnhe *fnhe = nullptr;
    if (!fib_lookup(&init_net, &fl4, &res, 0) && res.fi)
        fnhe = find_exception(&FIB_RES_NH(res), daddr);
    rcu_read_unlock();
    return fnhe;
}

unsigned int mtu_now()
{
    struct rtable *rt = route_to(DST);
    unsigned int mtu = rt ? dst_mtu(&rt->dst) : 0;
    ip_rt_put(rt);
    return mtu;
}

}  // namespace

KTEST(route, path_mtu_exceptions)
{
    KT_EXPECT_EQ(t, lo_route(true), 0);
    struct rtable *rt = route_to(DST);
    KT_EXPECT_TRUE(t, rt != nullptr);
    if (!rt)
        return;
    unsigned int dev_mtu = dst_mtu(&rt->dst);
    u32 saddr = htonl(0x7F000001);
    ip_rt_put(rt);
    KT_EXPECT_TRUE(t, exception_for(DST) == nullptr);

    // A report below the floor records the floor, for this destination
    // only, and routes made afterwards use it.
    report_mtu(saddr, 300);
    struct fnhe *fnhe = exception_for(DST);
    KT_EXPECT_TRUE(t, fnhe != nullptr);
    if (!fnhe)
        goto out;
    KT_EXPECT_EQ(t, fnhe->pmtu, (u32)ip_rt_min_pmtu);
    KT_EXPECT_EQ(t, mtu_now(), (unsigned)ip_rt_min_pmtu);
    KT_EXPECT_TRUE(t, exception_for(htonl(0x0A630006)) == nullptr);

    {
        // The same value again early in its life changes nothing; late in
        // its life it is extended.
        unsigned long first = fnhe->expires;
        report_mtu(saddr, (u32)ip_rt_min_pmtu);
        KT_EXPECT_EQ(t, fnhe->expires, first);
        unsigned long late = jiffies + (unsigned long)ip_rt_mtu_expires / 4;
        fnhe->expires = late;
        if (fnhe->output_route)
            fnhe->output_route->dst.expires = late;
        report_mtu(saddr, (u32)ip_rt_min_pmtu);
        KT_EXPECT_TRUE(t, time_after(fnhe->expires, late));
        // A larger report than the route's MTU is not news.
        report_mtu(saddr, 1400);
        KT_EXPECT_EQ(t, fnhe->pmtu, (u32)ip_rt_min_pmtu);
    }

    // A flush makes the exception forget what it learned when a route is
    // next bound to it.
    rt_flush_exceptions(&init_net);
    rt_cache_flush(&init_net);
    KT_EXPECT_EQ(t, mtu_now(), dev_mtu);
    KT_EXPECT_EQ(t, fnhe->pmtu, 0u);

    // A route whose learned MTU has run out takes its exception with it.
    report_mtu(saddr, 1000);
    KT_EXPECT_EQ(t, mtu_now(), 1000u);
    fnhe = exception_for(DST);
    KT_EXPECT_TRUE(t, fnhe && fnhe->output_route);
    if (fnhe && fnhe->output_route) {
        fnhe->output_route->dst.expires = jiffies - 1;
        KT_EXPECT_EQ(t, mtu_now(), dev_mtu);
        KT_EXPECT_TRUE(t, exception_for(DST) == nullptr);
    }
out:
    KT_EXPECT_EQ(t, lo_route(false), 0);
}

KTEST(route, identifiers_and_blackhole_copies)
{
    // Back-to-back datagrams to one destination get consecutive
    // identifiers; a reservation of n moves the counter by n (within one
    // tick: an idle bucket may skip ahead on the next).
    bool consecutive = false, reserved = false;
    for (int tries = 0; tries < 5 && !(consecutive && reserved); tries++) {
        unsigned long tick = jiffies;
        struct iphdr a = {}, b = {};
        a.daddr = b.daddr = DST;
        a.saddr = b.saddr = htonl(0x7F000001);
        a.protocol = b.protocol = IPPROTO_UDP;
        __ip_select_ident(&init_net, &a, 1);
        __ip_select_ident(&init_net, &b, 1);
        u32 first = ip_idents_reserve(12345, 3);
        u32 next = ip_idents_reserve(12345, 1);
        if (jiffies != tick)
            continue;
        consecutive = ntohs(b.id) == (u16)(ntohs(a.id) + 1);
        reserved = next == first + 3;
    }
    KT_EXPECT_TRUE(t, consecutive);
    KT_EXPECT_TRUE(t, reserved);

    // A blackhole copy keeps the route's device and gateway, never
    // validates, learns nothing and drops what is sent on it.
    struct rtable *rt = route_to(htonl(0x7F000001));
    KT_EXPECT_TRUE(t, rt != nullptr);
    if (!rt)
        return;
    struct net_device *dev = rt->dst.dev;
    struct dst_entry *bh = ipv4_blackhole_route(&init_net, &rt->dst);
    KT_EXPECT_TRUE(t, !IS_ERR(bh));
    if (IS_ERR(bh))
        return;
    KT_EXPECT_TRUE(t, bh->dev == dev);
    KT_EXPECT_TRUE(t, bh->ops->check(bh, 0) == nullptr);
    KT_EXPECT_EQ(t, dst_mtu(bh), dev->mtu);
    bh->ops->update_pmtu(bh, nullptr, nullptr, 600);
    KT_EXPECT_EQ(t, dst_mtu(bh), dev->mtu);
    KT_EXPECT_TRUE(t, bh->ops->cow_metrics(bh, bh->_metrics) == nullptr);
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KT_EXPECT_EQ(t, skb ? bh->output(nullptr, skb) : -1, 0);
    dst_release(bh);
}
