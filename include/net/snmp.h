/* The statistics blocks of a network namespace: each counter group is
 * its own allocation, per processor except the ICMP message counters,
 * which are one shared block changed atomically. The counter numbers
 * live beside their protocols (ip.h, tcp.h); the sizes here are checked
 * against them there. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define IPSTATS_MIB_MAX 36
#define ICMP_MIB_MAX 28
#define ICMPMSG_MIB_MAX 512  // 256 types received, then 256 sent
#define UDP_MIB_MAX 9
#define TCP_MIB_MAX 16
#define NETEXT_MIB_MAX 113

/* 64-bit IP counters: on a 32-bit processor their halves are kept
 * together by the processor's sequence count, odd while it writes. */
struct ipstats_mib {
    u64 mibs[IPSTATS_MIB_MAX];
    unsigned int syncp;
};
struct icmp_mib {
    unsigned long mibs[ICMP_MIB_MAX];
};
struct icmpmsg_mib {
    atomic_long_t mibs[ICMPMSG_MIB_MAX];
};
struct udp_mib {
    unsigned long mibs[UDP_MIB_MAX];
};
struct tcp_mib {
    unsigned long mibs[TCP_MIB_MAX];
};
struct netext_mib {
    unsigned long mibs[NETEXT_MIB_MAX];
};

/* A namespace's blocks; all null until its statistics are set up. */
struct netns_mib {
    struct tcp_mib *tcp_statistics;        // per processor
    struct ipstats_mib *ip_statistics;     // per processor
    struct netext_mib *net_statistics;     // per processor
    struct udp_mib *udp_statistics;        // per processor
    struct udp_mib *udplite_statistics;    // per processor
    struct icmp_mib *icmp_statistics;      // per processor
    struct icmpmsg_mib *icmpmsg_statistics;  // shared
};

__BEGIN_C
/* One counter of a per-processor block summed over every possible
 * processor; the 64-bit form reads each processor's value under its
 * sequence count, found syncp_offset bytes from the block's start. */
unsigned long snmp_fold_field(void *mib, int offt);
u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset);
__END_C
