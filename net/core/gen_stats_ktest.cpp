/* In-kernel cases of scheduler statistics dumps and rate estimators. */
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <vexlo/rcupdate.h>
#include <vexlo/timer.h>
#include <vexlo/ktest.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

namespace {

struct seen_attr {
    int type, len;
    const u8 *data;
};

// The attributes at the top level of the buffer, in order.
int walk(struct sk_buff *skb, seen_attr *out, int max)
{
    struct nlattr *nla;
    int rem, n = 0;
    nla_for_each_attr(nla, reinterpret_cast<struct nlattr *>(skb->data), (int)skb->len, rem)
    {
        if (n < max)
            out[n] = {nla_type(nla), nla_len(nla), static_cast<const u8 *>(nla_data(nla))};
        n++;
    }
    return n;
}

}  // namespace

// A dump with the enclosing attribute and both compatibility records: the
// typed attributes inside, then the fixed record, then the copy of the
// application statistics; the 64-bit rate only when the 32-bit one is
// capped.
KTEST(netdev, stats_dump)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    struct gnet_stats_basic_packed b = {123456789012ULL, 77};
    struct gnet_stats_queue q = {0, 10, 3, 2, 1};
    struct {
        u64 bps;
        bool has64;
    } rates[] = {{5000000000ULL, true}, {1000, false}};
    for (auto &r : rates) {
        struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
        struct gnet_dump d;
        struct gnet_stats_rate_est64 est = {r.bps, 9};
        u32 app = 0xabcd;
        KT_EXPECT_EQ(t, gnet_stats_start_copy_compat(skb, 9, 3, 4, &lock, &d), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, nullptr, &b), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, nullptr, &est), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_queue(&d, nullptr, &q, 5), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_app(&d, &app, sizeof(app)), 0);
        KT_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
        KT_EXPECT_TRUE(t, !spin_is_locked(&lock));
        seen_attr top[4], in[6];
        KT_EXPECT_EQ(t, walk(skb, top, 4), 3);
        KT_EXPECT_EQ(t, top[0].type, 9);
        KT_EXPECT_EQ(t, top[1].type, 3);
        KT_EXPECT_EQ(t, top[1].len, 40);
        KT_EXPECT_EQ(t, top[2].type, 4);
        KT_EXPECT_EQ(t, top[2].len, 4);
        // Inside the enclosing attribute.
        struct sk_buff inner;
        inner.data = const_cast<u8 *>(top[0].data);
        inner.len = (unsigned)top[0].len;
        int n = walk(&inner, in, 6);
        KT_EXPECT_EQ(t, n, r.has64 ? 5 : 4);
        const int want_types[] = {TCA_STATS_BASIC, TCA_STATS_RATE_EST, TCA_STATS_RATE_EST64, TCA_STATS_QUEUE,
                                  TCA_STATS_APP};
        for (int i = 0, w = 0; i < n && i < 6; i++, w++) {
            if (!r.has64 && w == 2)
                w++;
            KT_EXPECT_EQ(t, in[i].type, want_types[w]);
        }
        struct gnet_stats_basic sb;
        memcpy(&sb, in[0].data, sizeof(sb));
        KT_EXPECT_EQ(t, in[0].len, 16);
        KT_EXPECT_EQ(t, sb.bytes, 123456789012ULL);
        KT_EXPECT_EQ(t, sb.packets, 77u);
        struct gnet_stats_rate_est e32;
        memcpy(&e32, in[1].data, sizeof(e32));
        KT_EXPECT_EQ(t, e32.bps, r.has64 ? 0xffffffffu : 1000u);
        KT_EXPECT_EQ(t, e32.pps, 9u);
        if (r.has64) {
            struct gnet_stats_rate_est64 e64;
            memcpy(&e64, in[2].data, sizeof(e64));
            KT_EXPECT_EQ(t, e64.bps, 5000000000ULL);
        }
        struct gnet_stats_queue_abi qa;
        memcpy(&qa, in[n - 2].data, sizeof(qa));
        KT_EXPECT_EQ(t, qa.qlen, 5u);
        KT_EXPECT_EQ(t, qa.backlog, 10u);
        KT_EXPECT_EQ(t, qa.drops, 3u);
        struct tc_stats ts;
        memcpy(&ts, top[1].data, sizeof(ts));
        KT_EXPECT_EQ(t, ts.bytes, 123456789012ULL);
        KT_EXPECT_EQ(t, ts.packets, 77u);
        KT_EXPECT_EQ(t, ts.drops, 3u);
        KT_EXPECT_EQ(t, ts.overlimits, 1u);
        KT_EXPECT_EQ(t, ts.bps, e32.bps);
        KT_EXPECT_EQ(t, ts.qlen, 5u);
        KT_EXPECT_EQ(t, ts.backlog, 10u);
        kfree_skb(skb);
    }
    // A full message gives up and leaves the lock free.
    struct sk_buff *small = alloc_skb(16, GFP_KERNEL);
    struct gnet_dump d;
    KT_EXPECT_EQ(t, gnet_stats_start_copy(small, 9, &lock, &d), 0);
    small->end = small->tail + 8;  // room for the empty attribute only
    KT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, nullptr, &b), -1);
    KT_EXPECT_TRUE(t, !spin_is_locked(&lock));
    small->end = small->head + skb_end_offset(small);
    kfree_skb(small);
}

// An estimator samples every 250 ms at interval -2; with shift 0 the
// average is the last sample.
KTEST(netdev, rate_estimator)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    struct gnet_stats_basic_packed b = {0, 0};
    struct gnet_stats_rate_est64 est = {0, 0};
    struct {
        struct nlattr hdr;
        struct gnet_estimator parm;
        u8 pad[2];
    } opt;
    struct {
        int len;
        signed char interval;
        int want;
    } bad[] = {{1, 0, -EINVAL}, {2, 4, -EINVAL}, {2, -3, -EINVAL}};
    rtnl_lock();
    for (auto &c : bad) {
        opt.hdr.nla_len = (u16)(NLA_HDRLEN + c.len);
        opt.parm = {c.interval, 0};
        KT_EXPECT_EQ(t, gen_new_estimator(&b, nullptr, &est, &lock, &opt.hdr), c.want);
    }
    KT_EXPECT_TRUE(t, !gen_estimator_active(&b, &est));
    opt.hdr.nla_len = NLA_HDRLEN + 2;
    opt.parm = {-2, 0};
    KT_EXPECT_EQ(t, gen_new_estimator(&b, nullptr, &est, &lock, &opt.hdr), 0);
    KT_EXPECT_TRUE(t, gen_estimator_active(&b, &est));
    rtnl_unlock();
    spin_lock_bh(&lock);
    b.bytes += 1000;  // 4000 bytes a second over the first period
    b.packets += 10;
    spin_unlock_bh(&lock);
    msleep(300);
    KT_EXPECT_EQ(t, est.bps, 4000u);
    KT_EXPECT_EQ(t, est.pps, 40u);
    msleep(250);  // a quiet period
    KT_EXPECT_EQ(t, est.bps, 0u);
    rtnl_lock();
    gen_kill_estimator(&b, &est);
    gen_kill_estimator(&b, &est);
    KT_EXPECT_TRUE(t, !gen_estimator_active(&b, &est));
    rtnl_unlock();
    synchronize_rcu();
}
