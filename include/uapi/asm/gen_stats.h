/* Statistics attributes of packet schedulers as user programs read them,
 * and the older fixed record some of them still ask for. */
#pragma once

#include <uapi/asm/types.h>

#ifdef __cplusplus
#define GNET_SA(x, m) static_assert(x, m)
#else
#define GNET_SA(x, m) _Static_assert(x, m)
#endif

enum {
    TCA_STATS_UNSPEC,
    TCA_STATS_BASIC,
    TCA_STATS_RATE_EST,
    TCA_STATS_QUEUE,
    TCA_STATS_APP,
    TCA_STATS_RATE_EST64,
    __TCA_STATS_MAX,
};
#define TCA_STATS_MAX (__TCA_STATS_MAX - 1)

struct gnet_stats_basic {
    __u64 bytes;
    __u32 packets;
} __attribute__((aligned(8)));
GNET_SA(sizeof(struct gnet_stats_basic) == 16, "gnet_stats_basic");

struct gnet_stats_rate_est {
    __u32 bps;
    __u32 pps;
};
GNET_SA(sizeof(struct gnet_stats_rate_est) == 8, "gnet_stats_rate_est");

struct gnet_stats_rate_est64 {
    __u64 bps;
    __u64 pps;
};
GNET_SA(sizeof(struct gnet_stats_rate_est64) == 16, "gnet_stats_rate_est64");

struct gnet_stats_queue_abi {
    __u32 qlen, backlog, drops, requeues, overlimits;
};
GNET_SA(sizeof(struct gnet_stats_queue_abi) == 20, "gnet_stats_queue");

/* The interval (-2..3: 250 ms << (interval + 2)) and the averaging shift
 * of a rate estimator. */
struct gnet_estimator {
    signed char interval;
    unsigned char ewma_log;
};
GNET_SA(sizeof(struct gnet_estimator) == 2, "gnet_estimator");

struct tc_stats {
    __u64 bytes;
    __u32 packets;
    __u32 drops;
    __u32 overlimits;
    __u32 bps;
    __u32 pps;
    __u32 qlen;
    __u32 backlog;
} __attribute__((aligned(8)));
GNET_SA(sizeof(struct tc_stats) == 40, "tc_stats");
GNET_SA(__builtin_offsetof(struct tc_stats, packets) == 8, "tc_stats.packets");
GNET_SA(__builtin_offsetof(struct tc_stats, drops) == 12, "tc_stats.drops");
GNET_SA(__builtin_offsetof(struct tc_stats, bps) == 20, "tc_stats.bps");
GNET_SA(__builtin_offsetof(struct tc_stats, backlog) == 32, "tc_stats.backlog");
