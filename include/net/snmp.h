/* The statistics blocks of a network namespace: each counter group is
 * its own allocation, per processor except the ICMP message counters,
 * which are one shared block changed atomically. The counter numbers
 * live beside their protocols (ip.h, tcp.h); the sizes here are checked
 * against them there. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/irqflags.h>
#include <vexlo/percpu.h>
#include <vexlo/seqcount.h>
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

/* Counting into a per-processor block. A count is a load, an add and a
 * store on this processor's copy; a softirq taken between them that
 * counts into the same word (the receive path does, on every packet)
 * loses one of the two. So the plain names keep interrupts off around
 * the change, for code that runs with bottom halves on. The "__" names
 * are the bare change, for code that cannot be cut into by a softirq:
 * the receive path itself, timers, and anything holding bottom halves or
 * interrupts off. Hard interrupt handlers count nothing here. */
template <typename Mib>
static inline void snmp_add_stats_irqsafe(Mib *mib, int field, unsigned long v)
{
    unsigned long flags = arch_local_irq_save();
    this_cpu_ptr(mib)->mibs[field] += v;
    arch_local_irq_restore(flags);
}
#define __SNMP_ADD_STATS(mib, field, v) ((void)(this_cpu_ptr(mib)->mibs[field] += (v)))
#define __SNMP_INC_STATS(mib, field) __SNMP_ADD_STATS(mib, field, 1)
#define __SNMP_DEC_STATS(mib, field) __SNMP_ADD_STATS(mib, field, -1)
#define SNMP_ADD_STATS(mib, field, v) snmp_add_stats_irqsafe((mib), (field), (unsigned long)(v))
#define SNMP_INC_STATS(mib, field) SNMP_ADD_STATS(mib, field, 1)
#define SNMP_DEC_STATS(mib, field) SNMP_ADD_STATS(mib, field, -1)

/* The 64-bit counters change inside the processor's sequence count, so a
 * reader on the other processor never sums half a carry; the sequence
 * count itself must not be entered twice, which is what holding
 * interrupts off (or being the softirq) guarantees. */
static inline void __snmp_add_stats64(struct ipstats_mib *mib, int field, u64 v)
{
    struct ipstats_mib *m = this_cpu_ptr(mib);
    write_seqcount_begin(&m->syncp);
    m->mibs[field] += v;
    write_seqcount_end(&m->syncp);
}
static inline void snmp_add_stats64_irqsafe(struct ipstats_mib *mib, int field, u64 v)
{
    unsigned long flags = arch_local_irq_save();
    __snmp_add_stats64(mib, field, v);
    arch_local_irq_restore(flags);
}
#define __SNMP_ADD_STATS64(mib, field, v) __snmp_add_stats64((mib), (field), (v))
#define __SNMP_INC_STATS64(mib, field) __snmp_add_stats64((mib), (field), 1)
#define SNMP_ADD_STATS64(mib, field, v) snmp_add_stats64_irqsafe((mib), (field), (v))
#define SNMP_INC_STATS64(mib, field) snmp_add_stats64_irqsafe((mib), (field), 1)
