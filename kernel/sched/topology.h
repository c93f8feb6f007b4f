// Scheduling domains, groups and root domains: which processors balance
// load together, built over the processor masks.
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/cpumask.h>
#include <vexlo/mutex.h>
#include <vexlo/rcupdate.h>
#include <vexlo/smp.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#include "cpudeadline.h"
#include "cpupri.h"

#define SD_LOAD_BALANCE    0x0001
#define SD_BALANCE_NEWIDLE 0x0002
#define SD_BALANCE_EXEC_   0x0004
#define SD_BALANCE_FORK_   0x0008
#define SD_BALANCE_WAKE_   0x0010
#define SD_WAKE_AFFINE     0x0020
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_POWERDOMAIN 0x0100
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE       0x0400
#define SD_ASYM_PACKING    0x0800
#define SD_PREFER_SIBLING  0x1000
#define SD_OVERLAP         0x2000
#define SD_NUMA            0x4000

#define SDTL_OVERLAP 0x01
#define SCHED_CAPACITY_SCALE 1024

struct sched_group_capacity {
    atomic_t ref;
    unsigned int capacity;
    unsigned long next_update;
    int imbalance;
    atomic_t nr_busy_cpus;
    struct cpumask cpumask;  // the processors allowed to balance for the group
};

struct sched_group {
    struct sched_group *next;  // circular
    atomic_t ref;
    unsigned int group_weight;
    struct sched_group_capacity *sgc;
    struct cpumask cpumask;
};

struct sched_domain {
    struct sched_domain *parent;
    struct sched_domain *child;
    struct sched_group *groups;
    unsigned long min_interval;
    unsigned long max_interval;
    unsigned int busy_factor;
    unsigned int imbalance_pct;
    unsigned int cache_nice_tries;
    unsigned int busy_idx, idle_idx, newidle_idx, wake_idx, forkexec_idx;
    unsigned int smt_gain;
    int nohz_idle;
    int flags;
    int level;
    unsigned long last_balance;
    unsigned int balance_interval;
    unsigned int nr_balance_failed;
    u64 max_newidle_lb_cost;
    unsigned long next_decay_max_lb_cost;
    union {
        void *private_;
        struct rcu_head rcu;
    };
    unsigned int span_weight;
    struct cpumask span;
};

struct dl_bw {
    raw_spinlock_t lock;
    u64 bw, total_bw;
};

__BEGIN_C
void init_dl_bw(struct dl_bw *dl_b);
u64 to_ratio(u64 period, u64 runtime);
__END_C

struct root_domain {
    atomic_t refcount;
    atomic_t rto_count;
    struct rcu_head rcu;
    struct cpumask span;
    struct cpumask online;
    bool overload;
    struct cpumask dlo_mask;
    atomic_t dlo_count;
    struct dl_bw dl_bw;
    struct cpudl cpudl;
    struct cpumask rto_mask;
    struct cpupri cpupri;
};

// A processor's mark in one of its root domain's overload masks (real-time
// or deadline) and the count beside it.
static inline void rd_overload_set(int cpu, struct cpumask *mask, atomic_t *count)
{
    cpumask_set_cpu(cpu, mask);
    smp_wmb();
    atomic_inc(count);
}

static inline void rd_overload_clear(int cpu, struct cpumask *mask, atomic_t *count)
{
    atomic_dec(count);
    mask->bits[0] &= ~(1ul << cpu);
}

// Brings a queue's overload flag to `over`, marking or unmarking an online
// processor; returns the new flag.
static inline int rd_overload_update(int cpu, bool online, int was, bool over, struct cpumask *mask,
                                     atomic_t *count)
{
    if (online && over && !was)
        rd_overload_set(cpu, mask, count);
    else if (online && !over && was)
        rd_overload_clear(cpu, mask, count);
    return over;
}

struct sched_domain_attr {
    int relax_domain_level;
};

struct sd_data {
    struct sched_domain **sd;
    struct sched_group **sg;
    struct sched_group_capacity **sgc;
};

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

struct sched_domain_topology_level {
    sched_domain_mask_f mask;
    sched_domain_flags_f sd_flags;
    int flags;
    int numa_level;
    struct sd_data data;
};

struct rq;

__BEGIN_C
extern struct root_domain def_root_domain;
extern struct mutex sched_domains_mutex;
extern struct sched_domain_topology_level *sched_domain_topology;
extern struct sched_domain *sd_llc[NR_CPUS], *sd_busy[NR_CPUS], *sd_numa[NR_CPUS], *sd_asym[NR_CPUS];
extern int sd_llc_size[NR_CPUS], sd_llc_id[NR_CPUS];
extern struct cpumask cpu_isolated_map;
extern int sched_domain_level_max;
extern int default_relax_domain_level;

void init_defrootdomain(void);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
void partition_sched_domains(int ndoms_new, struct cpumask doms_new[], struct sched_domain_attr *dattr_new);
void sched_init_domains(void);
int group_balance_cpu(struct sched_group *sg);
const struct cpumask *cpu_cpu_mask(int cpu);
int arch_update_cpu_topology(void);
bool cpus_share_cache(int this_cpu, int that_cpu);
void update_group_capacity(struct sched_domain *sd, int cpu);
unsigned long arch_scale_cpu_capacity(struct sched_domain *sd, int cpu);
__END_C

static inline const struct cpumask *sched_domain_span(const struct sched_domain *sd) { return &sd->span; }
