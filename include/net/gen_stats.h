/* Counters of packet schedulers dumped as netlink attributes, and rate
 * estimators that sample them on a timer. */
#pragma once

#include <uapi/asm/gen_stats.h>
#include <vexlo/netdevice.h>

struct nlattr;

/* One processor's basic counters; readers retry while syncp is odd. */
struct gnet_stats_basic_cpu {
    struct gnet_stats_basic_packed bstats;
    unsigned int syncp;
};

struct gnet_dump {
    spinlock_t *lock;  // the owner's statistics lock, held for the dump
    struct sk_buff *skb;
    struct nlattr *tail;  // the enclosing attribute, or null
    int compat_tc_stats;  // type of the fixed record, 0 for none
    int compat_xstats;    // type of the application copy, 0 for none
    void *xstats;
    int xstats_len;
    struct tc_stats tc_stats;
};

__BEGIN_C
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
                                 spinlock_t *lock, struct gnet_dump *d);
void __gnet_stats_copy_basic(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu,
                             struct gnet_stats_basic_packed *b);
int gnet_stats_copy_basic(struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu, struct gnet_stats_basic_packed *b);
int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
                             struct gnet_stats_rate_est64 *r);
int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *cpu_q, struct gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
                      struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, struct nlattr *opt);
void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est);
int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
                          struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, struct nlattr *opt);
bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats, const struct gnet_stats_rate_est64 *rate_est);
__END_C
