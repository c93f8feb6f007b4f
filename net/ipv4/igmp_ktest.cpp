/* In-kernel cases of multicast membership on a test Ethernet device whose
 * transmit queue the cases read: device groups with their users, hash and
 * source counts; the IGMP reports a join and a leave put on the wire in
 * each version; queries of each version answered or refused; and another
 * member's report silencing ours. */
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <net/igmp.h>

#include <asm/uaccess.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

extern "C" int devinet_ioctl(struct net *net, unsigned int cmd, void *arg);

namespace {

struct cap_priv {
    struct sk_buff_head q;
};

netdev_tx_t cap_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_queue_tail(&static_cast<struct cap_priv *>(netdev_priv(dev))->q, skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops cap_ops = {
    .ndo_start_xmit = cap_xmit,
};

void cap_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &cap_ops;
}

u32 ip4(int a, int b, int c, int d) { return htonl((u32)(a << 24 | b << 16 | c << 8 | d)); }

struct net_device *cap_dev;

// The test device, up, 10.77.0.1/24, created once and kept.
struct in_device *cap_in_dev()
{
    if (!cap_dev) {
        struct net_device *dev = alloc_netdev_mqs(sizeof(struct cap_priv), "igt%d", NET_NAME_ENUM, cap_setup, 1, 1);
        if (!dev)
            return nullptr;
        skb_queue_head_init(&static_cast<struct cap_priv *>(netdev_priv(dev))->q);
        const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x4d, 1};
        memcpy(dev->dev_addr, addr, ETH_ALEN);
        if (register_netdev(dev)) {
            free_netdev(dev);
            return nullptr;
        }
        rtnl_lock();
        (void)dev_change_flags(dev, dev->flags | IFF_UP);
        rtnl_unlock();
        struct ifreq ir = {};
        strcpy(ir.ifr_name, dev->name);
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ir.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ip4(10, 77, 0, 1);
        unsigned long oldfs = get_fs();
        set_fs(KERNEL_DS);
        (void)devinet_ioctl(&init_net, SIOCSIFADDR, &ir);
        set_fs(oldfs);
        cap_dev = dev;
    }
    struct in_device *in_dev = __in_dev_get_rtnl(cap_dev);
    if (in_dev) {
        // Short intervals keep the cases quick.
        in_dev->cnf.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 60;
        in_dev->cnf.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 60;
    }
    return in_dev;
}

struct sk_buff_head *sent() { return &static_cast<struct cap_priv *>(netdev_priv(cap_dev))->q; }

// One IGMP message taken off the wire.
struct wire {
    u32 saddr, daddr;
    u8 ttl, tos, ihl;
    bool router_alert, df;
    u8 type;
    u8 msg[256];
    int len;
};

// Next IGMP frame sent (other frames are skipped); false when none.
bool next_igmp(struct wire *w)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(sent())) != nullptr) {
        const u8 *p = skb->data;
        bool igmp = skb->len > 14 + 20 && p[12] == 0x08 && p[13] == 0x00 && p[14 + 9] == IPPROTO_IGMP;
        if (igmp) {
            const u8 *ip = p + 14;
            w->ihl = ip[0] & 15;
            w->tos = ip[1];
            w->df = (ip[6] & 0x40) != 0;
            w->ttl = ip[8];
            memcpy(&w->saddr, ip + 12, 4);
            memcpy(&w->daddr, ip + 16, 4);
            w->router_alert = w->ihl == 6 && ip[20] == 148 && ip[21] == 4;
            int total = ip[2] << 8 | ip[3];
            w->len = total - w->ihl * 4;
            if (w->len > (int)sizeof(w->msg))
                w->len = sizeof(w->msg);
            memcpy(w->msg, ip + w->ihl * 4, (size_t)w->len);
            w->type = w->msg[0];
        }
        kfree_skb(skb);
        if (igmp)
            return true;
    }
    return false;
}

void drain() { skb_queue_purge(sent()); }

int count_igmp()
{
    struct wire w;
    int n = 0;
    while (next_igmp(&w))
        n++;
    return n;
}

// Receives an IGMP message from a router at 10.77.0.254, to dst.
void inject(u32 dst, const u8 *msg, int len)
{
    struct sk_buff *skb = alloc_skb((unsigned int)(14 + 20 + len + 16), GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, 2);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(14 + 20 + len)));
    u32 hdst = ntohl(dst);
    const u8 mac[6] = {0x01, 0x00, 0x5e, (u8)((hdst >> 16) & 0x7f), (u8)(hdst >> 8), (u8)hdst};
    memcpy(p, mac, 6);
    const u8 src[6] = {0x02, 0, 0, 0, 0x4d, 0xfe};
    memcpy(p + 6, src, 6);
    p[12] = 0x08;
    p[13] = 0x00;
    auto *iph = reinterpret_cast<struct iphdr *>(p + 14);
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(20 + len));
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->saddr = ip4(10, 77, 0, 254);
    iph->daddr = dst;
    iph->check = ip_fast_csum(iph, 5);
    u8 *m = p + 34;
    memcpy(m, msg, (size_t)len);
    m[2] = m[3] = 0;
    u16 c = csum_fold(csum_partial(m, len, 0));
    memcpy(m + 2, &c, 2);
    skb->protocol = eth_type_trans(skb, cap_dev);
    netif_rx_ni(skb);
}

void join(struct in_device *in_dev, u32 g)
{
    rtnl_lock();
    ip_mc_inc_group(in_dev, g);
    rtnl_unlock();
}

void leave(struct in_device *in_dev, u32 g)
{
    rtnl_lock();
    ip_mc_dec_group(in_dev, g);
    rtnl_unlock();
}

struct mc_group *group_of(struct in_device *in_dev, u32 g)
{
    for (struct mc_group *im = in_dev->mc_list; im; im = im->next_rcu)
        if (im->multiaddr == g)
            return im;
    return nullptr;
}

// Back to version 3 with no querier heard and nothing pending.
void reset_querier(struct in_device *in_dev)
{
    in_dev->mr_v1_seen = in_dev->mr_v2_seen = 0;
    in_dev->mr_qrv = (unsigned char)sysctl_igmp_qrv;
}

int check_mc(struct in_device *in_dev, u32 g, u32 src)
{
    rcu_read_lock();
    int r = ip_check_mc_rcu(in_dev, g, src, IPPROTO_UDP);
    rcu_read_unlock();
    return r;
}

}  // namespace

// Users counted per device group, the hash built at the fourth group with
// the same answers, and the per-source counts of INCLUDE and EXCLUDE users
// deciding which sources the device takes.
KTEST(igmp, device_groups_and_source_counts)
{
    struct in_device *in_dev = cap_in_dev();
    KT_EXPECT_TRUE(t, in_dev != nullptr);
    if (!in_dev)
        return;
    reset_querier(in_dev);
    const u32 g1 = ip4(239, 1, 0, 1), g2 = ip4(239, 1, 0, 2), g3 = ip4(239, 1, 0, 3);
    const u32 s1 = ip4(10, 77, 0, 9), s2 = ip4(10, 77, 0, 10);
    KT_EXPECT_TRUE(t, group_of(in_dev, htonl(IGMP_ALL_HOSTS)) != nullptr);
    join(in_dev, g1);
    join(in_dev, g1);
    join(in_dev, g2);
    KT_EXPECT_EQ(t, group_of(in_dev, g1)->users, 2);
    KT_EXPECT_TRUE(t, in_dev->mc_hash == nullptr);
    int before[3] = {check_mc(in_dev, g1, 0), check_mc(in_dev, g2, 0), check_mc(in_dev, g3, 0)};
    join(in_dev, g3);
    KT_EXPECT_TRUE(t, in_dev->mc_hash != nullptr);
    KT_EXPECT_EQ(t, before[0] + before[1] + before[2], 2);
    KT_EXPECT_EQ(t, check_mc(in_dev, g1, 0), 1);
    KT_EXPECT_EQ(t, check_mc(in_dev, g2, 0), 1);
    KT_EXPECT_EQ(t, check_mc(in_dev, g3, 0), 1);
    leave(in_dev, g1);
    KT_EXPECT_EQ(t, check_mc(in_dev, g1, 0), 1);  // one user left
    leave(in_dev, g1);
    KT_EXPECT_EQ(t, check_mc(in_dev, g1, 0), 0);
    KT_EXPECT_EQ(t, check_mc(in_dev, ip4(239, 1, 0, 99), 0), 0);
    {
        rcu_read_lock();
        KT_EXPECT_EQ(t, ip_check_mc_rcu(in_dev, g1, s1, IPPROTO_IGMP), 0);
        KT_EXPECT_EQ(t, ip_check_mc_rcu(in_dev, g2, s1, IPPROTO_IGMP), 1);
        rcu_read_unlock();
    }

    // g2 turned into INCLUDE {s1} by its one user, then a second user
    // with EXCLUDE {s1}: the group is EXCLUDE and takes s1 and s2.
    rtnl_lock();
    u32 a = g2, src = s1;
    KT_EXPECT_EQ(t, ip_mc_add_src(in_dev, &a, MCAST_INCLUDE, 1, &src, 0), 0);
    KT_EXPECT_EQ(t, ip_mc_del_src(in_dev, &a, MCAST_EXCLUDE, 0, nullptr, 0), 0);
    rtnl_unlock();
    struct mc_group *im = group_of(in_dev, g2);
    KT_EXPECT_EQ(t, im->sfmode, MCAST_INCLUDE);
    KT_EXPECT_EQ(t, check_mc(in_dev, g2, s1), 1);
    KT_EXPECT_EQ(t, check_mc(in_dev, g2, s2), 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, ip_mc_add_src(in_dev, &a, MCAST_EXCLUDE, 1, &src, 0), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(t, im->sfmode, MCAST_EXCLUDE);
    KT_EXPECT_EQ(t, check_mc(in_dev, g2, s1), 1);
    KT_EXPECT_EQ(t, check_mc(in_dev, g2, s2), 1);
    // The INCLUDE user goes: s1 is now blocked by every user.
    rtnl_lock();
    KT_EXPECT_EQ(t, ip_mc_del_src(in_dev, &a, MCAST_INCLUDE, 1, &src, 0), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(t, check_mc(in_dev, g2, s1), 0);
    KT_EXPECT_EQ(t, check_mc(in_dev, g2, s2), 1);
    rtnl_lock();
    KT_EXPECT_EQ(t, ip_mc_add_src(nullptr, &a, MCAST_EXCLUDE, 0, nullptr, 0), -ENODEV);
    u32 none = ip4(239, 1, 0, 77);
    KT_EXPECT_EQ(t, ip_mc_add_src(in_dev, &none, MCAST_EXCLUDE, 0, nullptr, 0), -ESRCH);
    rtnl_unlock();
    leave(in_dev, g2);
    leave(in_dev, g3);
    msleep(400);
    drain();
}

// Version 3: a join is announced by robustness (2) change-to-EXCLUDE
// reports, 2 jiffies and one interval apart; a leave by two
// change-to-INCLUDE reports, after which its delete record is gone.
KTEST(igmp, v3_join_and_leave_reports)
{
    struct in_device *in_dev = cap_in_dev();
    if (!in_dev)
        return;
    reset_querier(in_dev);
    msleep(300);
    drain();
    const u32 g = ip4(239, 2, 0, 1);
    join(in_dev, g);
    msleep(20);
    struct wire w;
    bool got = next_igmp(&w);
    KT_EXPECT_TRUE(t, got);
    if (got) {
        KT_EXPECT_EQ(t, w.daddr, htonl(IGMPV3_ALL_MCR));
        KT_EXPECT_EQ(t, w.saddr, ip4(10, 77, 0, 1));
        KT_EXPECT_EQ(t, w.type, IGMPV3_HOST_MEMBERSHIP_REPORT);
        KT_EXPECT_EQ(t, w.ttl, 1);
        KT_EXPECT_EQ(t, w.tos, 0xc0);
        KT_EXPECT_TRUE(t, w.router_alert && w.df);
        KT_EXPECT_EQ(t, w.len, 16);
        KT_EXPECT_EQ(t, w.msg[6] << 8 | w.msg[7], 1);  // records
        KT_EXPECT_EQ(t, w.msg[8], IGMPV3_CHANGE_TO_EXCLUDE);
        KT_EXPECT_EQ(t, w.msg[10] << 8 | w.msg[11], 0);
        u32 mca;
        memcpy(&mca, w.msg + 12, 4);
        KT_EXPECT_EQ(t, mca, g);
        KT_EXPECT_EQ(t, csum_fold(csum_partial(w.msg, w.len, 0)), 0);
    }
    // One more within an interval, then the third run finds nothing.
    msleep(400);
    KT_EXPECT_EQ(t, count_igmp(), 1);
    KT_EXPECT_TRUE(t, !timer_pending(&in_dev->mr_ifc_timer));

    leave(in_dev, g);
    msleep(20);
    got = next_igmp(&w);
    KT_EXPECT_TRUE(t, got);
    if (got) {
        KT_EXPECT_EQ(t, w.msg[8], IGMPV3_CHANGE_TO_INCLUDE);
        u32 mca;
        memcpy(&mca, w.msg + 12, 4);
        KT_EXPECT_EQ(t, mca, g);
    }
    msleep(400);
    got = next_igmp(&w);
    KT_EXPECT_TRUE(t, got && w.msg[8] == IGMPV3_CHANGE_TO_INCLUDE);
    KT_EXPECT_EQ(t, count_igmp(), 0);
    KT_EXPECT_TRUE(t, in_dev->mc_tomb == nullptr);
}

// Version 2 and 1 queriers: a version 2 query is answered by a version 2
// report to the group within its response time; another member's report
// silences ours, so the leave goes unsent; as reporter, the leave goes to
// all routers; after a version 1 query reports are version 1 and no leave
// is sent at all.
KTEST(igmp, older_queriers)
{
    struct in_device *in_dev = cap_in_dev();
    if (!in_dev)
        return;
    reset_querier(in_dev);
    const u32 g = ip4(239, 3, 0, 1);
    join(in_dev, g);
    msleep(300);
    drain();

    const u8 v2q[8] = {IGMP_HOST_MEMBERSHIP_QUERY, 1, 0, 0, 0, 0, 0, 0};  // 100 ms, general
    inject(htonl(IGMP_ALL_HOSTS), v2q, 8);
    KT_EXPECT_TRUE(t, in_dev->mr_v2_seen != 0);
    struct mc_group *im = group_of(in_dev, g);
    KT_EXPECT_TRUE(t, im && im->tm_running);
    msleep(150);
    struct wire w;
    bool got = next_igmp(&w);
    KT_EXPECT_TRUE(t, got && w.type == IGMPV2_HOST_MEMBERSHIP_REPORT && w.daddr == g && w.len == 8);
    KT_EXPECT_TRUE(t, im && im->reporter);
    msleep(200);
    drain();

    // Another host reports the group while our timer runs.
    inject(htonl(IGMP_ALL_HOSTS), v2q, 8);
    u8 rep[8] = {IGMPV2_HOST_MEMBERSHIP_REPORT, 0, 0, 0};
    memcpy(rep + 4, &g, 4);
    inject(g, rep, 8);
    KT_EXPECT_TRUE(t, im && !im->tm_running && !im->reporter);
    msleep(150);
    KT_EXPECT_EQ(t, count_igmp(), 0);
    leave(in_dev, g);
    msleep(20);
    KT_EXPECT_EQ(t, count_igmp(), 0);

    // As last reporter the leave is sent.
    join(in_dev, g);
    msleep(300);
    drain();
    leave(in_dev, g);
    msleep(20);
    got = next_igmp(&w);
    KT_EXPECT_TRUE(t, got && w.type == IGMP_HOST_LEAVE_MESSAGE && w.daddr == htonl(IGMP_ALL_ROUTER));

    // Version 1: reports within 10 s, no leave.
    join(in_dev, g);
    msleep(300);
    drain();
    const u8 v1q[8] = {IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, 0, 0, 0, 0, 0};
    inject(htonl(IGMP_ALL_HOSTS), v1q, 8);
    im = group_of(in_dev, g);
    KT_EXPECT_TRUE(t, in_dev->mr_v1_seen != 0);
    // The report is due within the 10 s response interval (plus the two
    // jiffies every group timer adds). The timer core rounds a delay this
    // long up by at most 1/256 of it so that nearby timers share a jiffy, so
    // a delay drawn near the top of the interval may land a little past it.
    const long v1_delay = 10 * HZ + 2;
    KT_EXPECT_TRUE(t, im && im->tm_running && (long)(im->timer.expires - jiffies) <= v1_delay + v1_delay / 256);
    leave(in_dev, g);
    msleep(20);
    KT_EXPECT_EQ(t, count_igmp(), 0);
    reset_querier(in_dev);
}

// Version 3 queries: malformed ones are dropped and change nothing; a
// general query with sources is refused; one without sources brings a
// single current-state report of every group.
KTEST(igmp, v3_queries)
{
    struct in_device *in_dev = cap_in_dev();
    if (!in_dev)
        return;
    reset_querier(in_dev);
    const u32 g1 = ip4(239, 4, 0, 1), g2 = ip4(239, 4, 0, 2);
    join(in_dev, g1);
    join(in_dev, g2);
    msleep(300);
    drain();
    u8 q[24] = {IGMP_HOST_MEMBERSHIP_QUERY, 5};  // 500 ms
    inject(htonl(IGMP_ALL_HOSTS), q, 11);  // too short for version 3
    q[11] = 5;                             // five sources announced, none there
    inject(htonl(IGMP_ALL_HOSTS), q, 12);
    q[11] = 1;                             // a general query naming a source
    memcpy(q + 12, &g1, 4);
    inject(htonl(IGMP_ALL_HOSTS), q, 16);
    KT_EXPECT_TRUE(t, !timer_pending(&in_dev->mr_gq_timer));
    KT_EXPECT_EQ(t, in_dev->mr_v2_seen, 0);
    q[11] = 0;
    q[8] = 3;  // robustness 3
    inject(htonl(IGMP_ALL_HOSTS), q, 12);
    KT_EXPECT_TRUE(t, timer_pending(&in_dev->mr_gq_timer));
    KT_EXPECT_EQ(t, in_dev->mr_qrv, 3);
    KT_EXPECT_EQ(t, in_dev->mr_maxdelay, 500);
    msleep(600);
    struct wire w;
    bool got = next_igmp(&w);
    KT_EXPECT_TRUE(t, got && w.type == IGMPV3_HOST_MEMBERSHIP_REPORT);
    if (got) {
        int ngrec = w.msg[6] << 8 | w.msg[7];
        KT_EXPECT_EQ(t, ngrec, 2);
        bool seen1 = false, seen2 = false;
        for (int i = 0; i < ngrec && 8 + i * 8 + 8 <= w.len; i++) {
            const u8 *r = w.msg + 8 + i * 8;
            u32 mca;
            memcpy(&mca, r + 4, 4);
            KT_EXPECT_EQ(t, r[0], IGMPV3_MODE_IS_EXCLUDE);
            seen1 |= mca == g1;
            seen2 |= mca == g2;
        }
        KT_EXPECT_TRUE(t, seen1 && seen2);
    }
    KT_EXPECT_EQ(t, count_igmp(), 0);
    leave(in_dev, g1);
    leave(in_dev, g2);
    msleep(400);
    drain();
    reset_querier(in_dev);
}

// A current-state report larger than the MTU: an INCLUDE record goes on
// in the next packet under a new record header, an EXCLUDE record is cut
// at the end of its packet.
KTEST(igmp, current_state_report_split)
{
    struct in_device *in_dev = cap_in_dev();
    if (!in_dev)
        return;
    reset_querier(in_dev);
    const unsigned int saved_mtu = cap_dev->mtu;
    cap_dev->mtu = 120;  // 24 + 8 + 8 + 20 sources of 4 bytes
    const u32 g_inc = ip4(239, 3, 0, 1), g_exc = ip4(239, 3, 0, 2);
    u32 srcs[30];
    for (int i = 0; i < 30; i++)
        srcs[i] = ip4(10, 78, 0, i + 1);
    join(in_dev, g_inc);
    join(in_dev, g_exc);
    rtnl_lock();
    KT_EXPECT_EQ(t, ip_mc_add_src(in_dev, const_cast<u32 *>(&g_inc), MCAST_INCLUDE, 30, srcs, 0), 0);
    KT_EXPECT_EQ(t, ip_mc_del_src(in_dev, const_cast<u32 *>(&g_inc), MCAST_EXCLUDE, 0, nullptr, 0), 0);
    KT_EXPECT_EQ(t, ip_mc_add_src(in_dev, const_cast<u32 *>(&g_exc), MCAST_EXCLUDE, 30, srcs, 1), 0);
    rtnl_unlock();
    msleep(300);  // the change reports of the joins are out
    drain();

    const struct {
        u32 group;
        int records[2];  // sources per packet; -1: no such packet
        u8 type;
    } cases[] = {
        {g_inc, {20, 10}, IGMPV3_MODE_IS_INCLUDE},
        {g_exc, {20, -1}, IGMPV3_MODE_IS_EXCLUDE},
    };
    for (const auto &c : cases) {
        struct mc_group *im = group_of(in_dev, c.group);
        KT_EXPECT_TRUE(t, im != nullptr);
        if (!im)
            continue;
        local_bh_disable();
        igmp_send_report(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
        local_bh_enable();
        int first = 0;
        for (int p = 0; p < 2; p++) {
            struct wire w;
            bool got = next_igmp(&w);
            KT_EXPECT_EQ(t, got, c.records[p] >= 0);
            if (!got || c.records[p] < 0)
                continue;
            u32 mca;
            memcpy(&mca, w.msg + 12, 4);
            int n = w.msg[10] << 8 | w.msg[11];
            u32 src0;
            memcpy(&src0, w.msg + 16, 4);
            KT_EXPECT_EQ(t, w.msg[6] << 8 | w.msg[7], 1);
            KT_EXPECT_EQ(t, w.msg[8], c.type);
            KT_EXPECT_EQ(t, mca, c.group);
            KT_EXPECT_EQ(t, n, c.records[p]);
            KT_EXPECT_EQ(t, w.len, 16 + 4 * n);
            KT_EXPECT_EQ(t, src0, srcs[first]);  // sources go on in order
            KT_EXPECT_EQ(t, csum_fold(csum_partial(w.msg, w.len, 0)), 0);
            first += n;
        }
        KT_EXPECT_EQ(t, count_igmp(), 0);
    }
    cap_dev->mtu = saved_mtu;
    leave(in_dev, g_inc);
    leave(in_dev, g_exc);
    msleep(300);
    drain();
}
