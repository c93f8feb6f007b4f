// The IPv4 statistics files: /proc/net/snmp, /proc/net/netstat and
// /proc/net/sockstat, printed from the per-processor counters in the
// fixed column order monitoring programs parse.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/init.h>
#include <vexlo/percpu.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>

extern "C" {
extern struct proto udp_prot;
extern struct proto udplite_prot;
extern struct proto raw_prot;
void socket_seq_show(struct seq_file *seq) __attribute__((weak));
}

namespace {

struct snmp_mib {
    const char *name;
    int entry;
};

const struct snmp_mib snmp4_ipstats_list[] = {
    {"InReceives", IPSTATS_MIB_INPKTS},         {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS}, {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS}, {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS},     {"OutRequests", IPSTATS_MIB_OUTPKTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS},   {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT}, {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS},         {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS},           {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

const struct snmp_mib icmpmibmap[] = {
    {"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12}, {"SrcQuenchs", 4},
    {"Redirects", 5},    {"Echos", 8},      {"EchoReps", 0},   {"Timestamps", 13},
    {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

const char *const snmp4_tcp_list[] = {"RtoAlgorithm", "RtoMin", "RtoMax", "MaxConn", "ActiveOpens",
                                      "PassiveOpens", "AttemptFails", "EstabResets", "CurrEstab", "InSegs",
                                      "OutSegs", "RetransSegs", "InErrs", "OutRsts", "InCsumErrors"};

const char *const snmp4_udp_list[] = {"InDatagrams", "NoPorts", "InErrors", "OutDatagrams",
                                      "RcvbufErrors", "SndbufErrors", "InCsumErrors", "IgnoredMulti"};

const char *const snmp4_net_list[] = {"SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned", "OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled", "PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost", "ListenOverflows", "ListenDrops", "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue", "TCPPrequeueDropped", "TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery", "TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder", "TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPLossUndo", "TCPLostRetransmit", "TCPRenoFailures", "TCPSackFailures", "TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans", "TCPTimeouts", "TCPLossProbes", "TCPLossProbeRecovery", "TCPRenoRecoveryFail", "TCPSackRecoveryFail", "TCPSchedulerFailed", "TCPRcvCollapsed", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv", "TCPDSACKOfoRecv", "TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout", "TCPAbortOnLinger", "TCPAbortFailed", "TCPMemoryPressures", "TCPSACKDiscard", "TCPDSACKIgnoredOld", "TCPDSACKIgnoredNoUndo", "TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected", "TCPSackShifted", "TCPSackMerged", "TCPSackShiftFallback", "TCPBacklogDrop", "TCPMinTTLDrop", "TCPDeferAcceptDrop", "IPReversePathFilter", "TCPTimeWaitOverflow", "TCPReqQFullDoCookies", "TCPReqQFullDrop", "TCPRetransFail", "TCPRcvCoalesce", "TCPOFOQueue", "TCPOFODrop", "TCPOFOMerge", "TCPChallengeACK", "TCPSYNChallenge", "TCPFastOpenActive", "TCPFastOpenActiveFail", "TCPFastOpenPassive", "TCPFastOpenPassiveFail", "TCPFastOpenListenOverflow", "TCPFastOpenCookieReqd", "TCPSpuriousRtxHostQueues", "BusyPollRxPackets", "TCPAutoCorking", "TCPFromZeroWindowAdv", "TCPToZeroWindowAdv", "TCPWantZeroWindowAdv", "TCPSynRetrans", "TCPOrigDataSent", "TCPHystartTrainDetect", "TCPHystartTrainCwnd", "TCPHystartDelayDetect", "TCPHystartDelayCwnd", "TCPACKSkippedSynRecv", "TCPACKSkippedPAWS", "TCPACKSkippedSeq", "TCPACKSkippedFinWait2", "TCPACKSkippedTimeWait", "TCPACKSkippedChallenge"};
static_assert(sizeof(snmp4_net_list) / sizeof(snmp4_net_list[0]) == NETEXT_MIB_MAX - 1);

const struct snmp_mib snmp4_ipextstats_list[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES},       {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},     {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},     {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS},           {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS}, {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS}, {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"InCsumErrors", IPSTATS_MIB_CSUMERRORS},     {"InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"InECT1Pkts", IPSTATS_MIB_ECT1PKTS},         {"InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"InCEPkts", IPSTATS_MIB_CEPKTS},
};

// Sums of one counter over every possible processor.
u64 sum_ip(int entry)
{
    return snmp_fold_field64(init_net.mib.ip_statistics, entry, offsetof(struct ipstats_mib, syncp));
}
unsigned long icmpmsg(int i) { return (unsigned long)atomic_long_read(&init_net.mib.icmpmsg_statistics->mibs[i]); }

}  // namespace

// One counter summed over every processor's block.
extern "C" unsigned long snmp_fold_field(void *mib, int offt)
{
    unsigned long res = 0;
    int cpu;
    for_each_possible_cpu(cpu) res += static_cast<const unsigned long *>(per_cpu_ptr(mib, cpu))[offt];
    return res;
}

// One 64-bit counter summed over every processor, each read between two
// samples of that processor's sequence count (syncp_offset bytes from mib).
extern "C" u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset)
{
    u64 res = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        const u8 *bhptr = static_cast<const u8 *>(per_cpu_ptr(mib, cpu));
        const auto *syncp = reinterpret_cast<const unsigned int *>(bhptr + syncp_offset);
        unsigned int start;
        u64 v;
        do {
            start = raw_seqcount_begin(syncp);
            v = reinterpret_cast<const u64 *>(bhptr)[offt];
        } while (read_seqcount_retry(syncp, start));
        res += v;
    }
    return res;
}

namespace {

void icmpmsg_put(struct seq_file *seq)
{
    constexpr int PERLINE = 16;
    int type[PERLINE];
    unsigned long vals[PERLINE];
    int count = 0;
    auto flush = [&]() {
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; ++j)
            seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; ++j)
            seq_printf(seq, " %lu", vals[j]);
    };
    for (int i = 0; i < 512; i++) {
        unsigned long val = icmpmsg(i);
        if (!val)
            continue;
        type[count] = i;
        vals[count++] = val;
        if (count == PERLINE) {
            flush();
            count = 0;
        }
    }
    if (count)
        flush();
}

void icmp_put(struct seq_file *seq)
{
    seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " In%s", m.name);
    seq_puts(seq, " OutMsgs OutErrors");
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " Out%s", m.name);
    auto icmp = [](int e) { return snmp_fold_field(init_net.mib.icmp_statistics, e); };
    auto msg = icmpmsg;
    seq_printf(seq, "\nIcmp: %lu %lu %lu", icmp(ICMP_MIB_INMSGS), icmp(ICMP_MIB_INERRORS),
               icmp(ICMP_MIB_CSUMERRORS));
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " %lu", msg(m.entry));
    seq_printf(seq, " %lu %lu", icmp(ICMP_MIB_OUTMSGS), icmp(ICMP_MIB_OUTERRORS));
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " %lu", msg(m.entry + 256));
}

int snmp_seq_show(struct seq_file *seq, void *)
{
    auto *net = static_cast<struct net *>(seq->private_);  // the reader's namespace
    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    for (const auto &m : snmp4_ipstats_list)
        seq_printf(seq, " %s", m.name);
    seq_printf(seq, "\nIp: %d %d", ipv4_devconf_all(net, IPV4_DEVCONF_FORWARDING) ? 1 : 2, sysctl_ip_default_ttl);
    for (const auto &m : snmp4_ipstats_list)
        seq_printf(seq, " %llu", (unsigned long long)sum_ip(m.entry));
    icmp_put(seq);
    icmpmsg_put(seq);
    seq_puts(seq, "\nTcp:");
    for (const char *n : snmp4_tcp_list)
        seq_printf(seq, " %s", n);
    seq_puts(seq, "\nTcp:");
    // MaxConn and CurrEstab are signed; the fixed columns come from the
    // values the block was started with.
    for (int i = 1; i <= 15; i++) {
        unsigned long v = snmp_fold_field(init_net.mib.tcp_statistics, i);
        if (i == TCP_MIB_MAXCONN || i == 9)
            seq_printf(seq, " %ld", (long)v);
        else
            seq_printf(seq, " %lu", v);
    }
    seq_puts(seq, "\nUdp:");
    for (const char *n : snmp4_udp_list)
        seq_printf(seq, " %s", n);
    seq_puts(seq, "\nUdp:");
    for (int i = 1; i <= 8; i++)
        seq_printf(seq, " %lu", snmp_fold_field(init_net.mib.udp_statistics, i));
    seq_puts(seq, "\nUdpLite:");
    for (const char *n : snmp4_udp_list)
        seq_printf(seq, " %s", n);
    seq_puts(seq, "\nUdpLite:");
    for (int i = 1; i <= 8; i++)
        seq_printf(seq, " %lu", snmp_fold_field(init_net.mib.udplite_statistics, i));
    seq_putc(seq, '\n');
    return 0;
}

int netstat_seq_show(struct seq_file *seq, void *)
{
    seq_puts(seq, "TcpExt:");
    for (const char *n : snmp4_net_list)
        seq_printf(seq, " %s", n);
    seq_puts(seq, "\nTcpExt:");
    for (int i = 0; i < (int)(sizeof(snmp4_net_list) / sizeof(snmp4_net_list[0])); i++)
        seq_printf(seq, " %lu", snmp_fold_field(init_net.mib.net_statistics, TCPEXT_MIB_SYNCOOKIESSENT + i));
    seq_puts(seq, "\nIpExt:");
    for (const auto &m : snmp4_ipextstats_list)
        seq_printf(seq, " %s", m.name);
    seq_puts(seq, "\nIpExt:");
    for (const auto &m : snmp4_ipextstats_list)
        seq_printf(seq, " %llu", (unsigned long long)sum_ip(m.entry));
    seq_putc(seq, '\n');
    return 0;
}

int sockstat_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_net(seq);
    if (socket_seq_show)
        socket_seq_show(seq);
    else
        seq_puts(seq, "sockets: used 0\n");
    // The two TCP counts are summed with bottom halves off, so a count
    // moved by the receive path mid-sum cannot be seen half-done.
    local_bh_disable();
    const s64 orphans = percpu_counter_sum_positive(&tcp_orphan_count);
    const s64 sockets = percpu_counter_sum_positive(&tcp_sockets_allocated);
    local_bh_enable();
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
               (int)orphans, atomic_read(&tcp_death_row.tw_count), (int)sockets,
               atomic_long_read(&tcp_memory_allocated));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
               atomic_long_read(udp_prot.memory_allocated));
    seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
    {
        int frag_mem = ip_frag_mem(net);
        seq_printf(seq, "FRAG: inuse %u memory %u\n", frag_mem != 0, (unsigned int)frag_mem);
    }
    return 0;
}

int snmp_seq_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, snmp_seq_show); }
int netstat_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, netstat_seq_show);
}
int sockstat_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, sockstat_seq_show);
}

#define SINGLE_FOPS(name)                                                                           \
    const struct file_operations name##_fops = {                                                    \
        .llseek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release_net, \
    }
SINGLE_FOPS(snmp_seq);
SINGLE_FOPS(netstat_seq);
SINGLE_FOPS(sockstat_seq);

}  // namespace

extern "C" int ip_proc_init_net(struct net *net)
{
    if (!proc_create("sockstat", 0444, net->proc_net, &sockstat_seq_fops))
        return -ENOMEM;
    if (!proc_create("netstat", 0444, net->proc_net, &netstat_seq_fops)) {
        remove_proc_entry("sockstat", net->proc_net);
        return -ENOMEM;
    }
    if (!proc_create("snmp", 0444, net->proc_net, &snmp_seq_fops)) {
        remove_proc_entry("netstat", net->proc_net);
        remove_proc_entry("sockstat", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

extern "C" void ip_proc_exit_net(struct net *net)
{
    remove_proc_entry("snmp", net->proc_net);
    remove_proc_entry("netstat", net->proc_net);
    remove_proc_entry("sockstat", net->proc_net);
}

extern "C" int __init ip_misc_proc_init(void)
{
    static struct pernet_operations ip_proc_ops = {};
    ip_proc_ops.init = ip_proc_init_net;
    ip_proc_ops.exit = ip_proc_exit_net;
    return register_pernet_subsys(&ip_proc_ops);
}
