/* In-kernel cases of the IPv4 statistics blocks: what a fresh namespace's
 * blocks hold, and that the ICMP message counters are one block every
 * processor counts into. */
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

namespace {

bool all_zero(void *mib, int n, int skip_from = -1, int skip_to = -1)
{
    for (int i = 0; i < n; i++)
        if ((i < skip_from || i > skip_to) && snmp_fold_field(mib, i))
            return false;
    return true;
}

}  // namespace

// A namespace of its own: seven separate blocks, TCP starting with its
// fixed values (summed once over the processors), every IP sequence count
// even, everything else zero; leaving takes every block back.
KTEST(ipv4_mib, fresh_namespace)
{
    auto *net = static_cast<struct net *>(kzalloc(sizeof(struct net), GFP_KERNEL));
    KT_EXPECT_TRUE(t, net);
    if (!net)
        return;
    KT_EXPECT_EQ(t, ipv4_mib_init_net(net), 0);
    struct netns_mib *mib = &net->mib;
    void *blocks[] = {mib->tcp_statistics, mib->ip_statistics,      mib->net_statistics,    mib->udp_statistics,
                      mib->udplite_statistics, mib->icmp_statistics, mib->icmpmsg_statistics};
    for (unsigned i = 0; i < sizeof(blocks) / sizeof(blocks[0]); i++) {
        KT_EXPECT_TRUE(t, blocks[i]);
        for (unsigned j = 0; j < i; j++)
            KT_EXPECT_TRUE(t, blocks[i] != blocks[j]);
    }
    if (!mib->icmpmsg_statistics) {
        kfree(net);
        return;
    }

    KT_EXPECT_EQ(t, snmp_fold_field(mib->tcp_statistics, TCP_MIB_RTOALGORITHM), 1);
    KT_EXPECT_EQ(t, snmp_fold_field(mib->tcp_statistics, TCP_MIB_RTOMIN), 200);
    KT_EXPECT_EQ(t, snmp_fold_field(mib->tcp_statistics, TCP_MIB_RTOMAX), 120000);
    KT_EXPECT_EQ(t, (long)snmp_fold_field(mib->tcp_statistics, TCP_MIB_MAXCONN), -1);
    KT_EXPECT_TRUE(t, all_zero(mib->tcp_statistics, TCP_MIB_MAX, TCP_MIB_RTOALGORITHM, TCP_MIB_MAXCONN));
    KT_EXPECT_TRUE(t, all_zero(mib->net_statistics, NETEXT_MIB_MAX));
    KT_EXPECT_TRUE(t, all_zero(mib->udp_statistics, UDP_MIB_MAX));
    KT_EXPECT_TRUE(t, all_zero(mib->udplite_statistics, UDP_MIB_MAX));
    KT_EXPECT_TRUE(t, all_zero(mib->icmp_statistics, ICMP_MIB_MAX));
    int cpu;
    for_each_possible_cpu(cpu) KT_EXPECT_EQ(t, per_cpu_ptr(mib->ip_statistics, cpu)->syncp, 0);
    bool ip_zero = true;
    for (int i = 0; i < IPSTATS_MIB_MAX; i++)
        ip_zero &= snmp_fold_field64(mib->ip_statistics, i, offsetof(struct ipstats_mib, syncp)) == 0;
    KT_EXPECT_TRUE(t, ip_zero);
    bool msg_zero = true;
    for (const auto &c : mib->icmpmsg_statistics->mibs)
        msg_zero &= atomic_long_read(&c) == 0;
    KT_EXPECT_TRUE(t, msg_zero);

    ipv4_mib_exit_net(net);
    KT_EXPECT_TRUE(t, !mib->tcp_statistics && !mib->ip_statistics && !mib->net_statistics && !mib->udp_statistics &&
                          !mib->udplite_statistics && !mib->icmp_statistics && !mib->icmpmsg_statistics);
    kfree(net);
}

// The live namespace's message counters: one shared word per type and
// direction, so a count made on this processor is the total, and a type
// is taken modulo 256.
KTEST(ipv4_mib, icmp_messages_shared)
{
    struct icmpmsg_mib *msg = init_net.mib.icmpmsg_statistics;
    KT_EXPECT_TRUE(t, msg);
    if (!msg)
        return;
    long in = atomic_long_read(&msg->mibs[42]), out = atomic_long_read(&msg->mibs[256 + 42]);
    ICMPMSGIN_INC_STATS(42);
    ICMPMSGOUT_INC_STATS(256 + 42);
    ICMPMSGOUT_INC_STATS(42);
    KT_EXPECT_EQ(t, atomic_long_read(&msg->mibs[42]) - in, 1);
    KT_EXPECT_EQ(t, atomic_long_read(&msg->mibs[256 + 42]) - out, 2);
}

namespace {

// A timer that counts into both kinds of block from the timer softirq on
// every tick, the way the receive path counts, until told to stop.
struct tick_counter {
    struct timer_list timer;
    struct udp_mib *mib;
    struct ipstats_mib *mib64;
    volatile int fired;
    volatile bool stop;
};

void tick_count(unsigned long data)
{
    auto *c = reinterpret_cast<tick_counter *>(data);
    __SNMP_INC_STATS(c->mib, UDP_MIB_INDATAGRAMS);
    __SNMP_ADD_STATS64(c->mib64, IPSTATS_MIB_INOCTETS, 0x100000000ull);
    c->fired = c->fired + 1;
    if (!c->stop)
        mod_timer_pinned(&c->timer, jiffies + 1);
}

}  // namespace

// Counting with bottom halves on while the softirq counts into the same
// words on the same processor: every tick lands somewhere in this loop,
// often between a count's load and its store, and not one count of
// either side may be lost. The 64-bit adds carry into the high half, so a
// torn update shows too.
KTEST(ipv4_mib, counts_survive_softirq_counting)
{
    tick_counter c = {};
    c.mib = alloc_percpu(struct udp_mib);
    c.mib64 = alloc_percpu(struct ipstats_mib);
    KT_EXPECT_TRUE(t, c.mib && c.mib64);
    if (!c.mib || !c.mib64) {
        free_percpu(c.mib);
        free_percpu(c.mib64);
        return;
    }
    int cpu;
    for_each_possible_cpu(cpu) {
        memset(per_cpu_ptr(c.mib, cpu), 0, sizeof(struct udp_mib));
        memset(per_cpu_ptr(c.mib64, cpu), 0, sizeof(struct ipstats_mib));
    }
    setup_timer(&c.timer, tick_count, reinterpret_cast<unsigned long>(&c));
    mod_timer_pinned(&c.timer, jiffies + 1);
    unsigned long mine = 0;
    while (c.fired < 100) {
        SNMP_INC_STATS(c.mib, UDP_MIB_INDATAGRAMS);
        SNMP_ADD_STATS64(c.mib64, IPSTATS_MIB_INOCTETS, 1);
        mine++;
    }
    c.stop = true;
    del_timer_sync(&c.timer);
    unsigned long fired = (unsigned long)c.fired;
    KT_EXPECT_EQ(t, snmp_fold_field(c.mib, UDP_MIB_INDATAGRAMS), mine + fired);
    KT_EXPECT_EQ(t, snmp_fold_field64(c.mib64, IPSTATS_MIB_INOCTETS, offsetof(struct ipstats_mib, syncp)),
                 ((u64)fired << 32) + mine);
    free_percpu(c.mib);
    free_percpu(c.mib64);
}
