/* In-kernel cases of the IPv4 statistics blocks: what a fresh namespace's
 * blocks hold, and that the ICMP message counters are one block every
 * processor counts into. */
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>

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
