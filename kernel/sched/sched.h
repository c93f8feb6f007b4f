// Run queues and scheduling classes, shared by the scheduler's files.
#pragma once

#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/percpu.h>
#include <vexlo/rbtree.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/hrtimer.h>
#include <vexlo/plist.h>
#include <vexlo/stop_machine.h>
#include <vexlo/smp.h>
#include <vexlo/cpumask.h>
#include <vexlo/irq_work.h>
#include <vexlo/sched/cputime.h>

struct rq;

#define ENQUEUE_WAKEUP  1
#define ENQUEUE_HEAD    2
#define ENQUEUE_WAKING  4
#define ENQUEUE_REPLENISH 8
#define DEQUEUE_SLEEP   1
#define WF_SYNC 1
#define WF_FORK 2
#define SD_BALANCE_EXEC 4
#define SD_BALANCE_FORK 8
#define SD_BALANCE_WAKE 16
#define TASK_ON_RQ_QUEUED    1
#define TASK_ON_RQ_MIGRATING 2
#define PREEMPT_ACTIVE 0x200000

#define RETRY_TASK ((struct task_struct *)-1UL)

struct sched_class {
    const struct sched_class *next;
    void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*yield_task)(struct rq *rq);
    bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
    void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
    struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
    void (*put_prev_task)(struct rq *rq, struct task_struct *p);
    int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
    void (*migrate_task_rq)(struct task_struct *p, int next_cpu);
    void (*post_schedule)(struct rq *rq);
    void (*task_waking)(struct task_struct *task);
    void (*task_woken)(struct rq *rq, struct task_struct *task);
    void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
    void (*rq_online)(struct rq *rq);
    void (*rq_offline)(struct rq *rq);
    void (*set_curr_task)(struct rq *rq);
    void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
    void (*task_fork)(struct task_struct *p);
    void (*task_dead)(struct task_struct *p);
    void (*switched_from)(struct rq *this_rq, struct task_struct *task);
    void (*switched_to)(struct rq *this_rq, struct task_struct *task);
    void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
    unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
    void (*update_curr)(struct rq *rq);
};

struct cfs_rq {
    struct load_weight load;
    unsigned int nr_running;
    unsigned int task_count;
    u64 min_vruntime;
    u64 min_vruntime_copy;
    struct rb_root timeline;
    struct rb_node *leftmost;
    struct sched_entity *curr, *next_buddy, *last_buddy, *skip_buddy;
    u32 runnable_load;
    u32 blocked_load;
    u32 running_util;
    s64 decay_counter;  // atomic: changed only under the run-queue lock here
    u64 last_decay;
    atomic_t removed_load;
};

/* One FIFO list per real-time priority; bit 100 of the map stays set so
 * that a search of an empty array finds 100. */
struct rt_prio_array {
    u32 bitmap[4];
    struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
    struct rt_prio_array active;
    unsigned int rt_nr_running;
    int highest_prio;  // most urgent queued priority, 100 when none
    int next_prio;     // most urgent pushable priority, 100 when none
    unsigned int rt_nr_migratory, rt_nr_total;
    int overloaded;    // marked in the root domain's rto_mask
    struct plist_head pushable_tasks;
    int rt_queued;     // counted in the run queue's nr_running
    int rt_throttled;  // the period's budget is used up
    u64 rt_time;       // run time used this period, ns
    u64 rt_runtime;    // budget per period, ns; all ones: unlimited
    raw_spinlock_t rt_runtime_lock;  // rt_throttled, rt_time, rt_runtime; inside the rq lock
    /* A request from this processor asking overloaded ones to push to it,
     * handed from processor to processor as interrupt work. */
    int push_flags;  // bit 0 travelling, bit 1 restart; under push_lock
    int push_cpu;    // where the request is now
    raw_spinlock_t push_lock;
    struct irq_work push_work;
};

/* The real-time class's bandwidth: runtime ns of every period ns. */
struct rt_bandwidth {
    raw_spinlock_t rt_runtime_lock;
    u64 rt_period;
    u64 rt_runtime;
    struct hrtimer rt_period_timer;
};

struct dl_rq {
    struct rb_root rb_root;  // queued entities by absolute deadline
    struct rb_node *rb_leftmost;
    unsigned long dl_nr_running;
    u64 earliest_dl;  // earliest queued deadline, 0 when none
    u64 next_dl;      // earliest deadline another processor could take, 0 when none
    unsigned long dl_nr_migratory;
    int overloaded;   // marked in the root domain's dlo_mask
    struct rb_root pushable_dl_tasks_root;  // queued, not running, migratory
    struct rb_node *pushable_dl_tasks_leftmost;
};

/* The deadline class's share of every period: mirrors the real-time one. */
struct dl_bandwidth {
    raw_spinlock_t dl_runtime_lock;
    u64 dl_runtime;
    u64 dl_period;
};

struct rq {
    raw_spinlock_t lock;
    unsigned int nr_running;
    unsigned long cpu_load[5];
    unsigned long last_load_update_tick;
    struct load_weight load;
    unsigned long nr_load_updates;
    u64 nr_switches;
    struct cfs_rq cfs;
    struct rt_rq rt;
    struct dl_rq dl;
    int nr_uninterruptible;
    struct task_struct *curr, *idle, *stop;
    unsigned long next_balance;
    void *prev_mm;
    unsigned int clock_skip_update;
    u64 clock;
    u64 clock_task;
    atomic_t nr_iowait;
    int post_schedule;
    int cpu;
    int online;
    struct list_head cfs_tasks;
    u64 idle_stamp;
    u64 avg_idle;
    u64 max_idle_balance_cost;
    unsigned long calc_load_update;
    long calc_load_active;
    u64 rt_avg;
    u64 age_stamp;
    u8 idle_balance;
    struct task_struct *wake_list;
    struct root_domain *rd;    // changed under lock
    struct sched_domain *sd;   // published with RCU, read under the sched read side
    unsigned long cpu_capacity, cpu_capacity_orig;  // of 1024 per processor
    int active_balance;        // a push by the stopper is under way (under lock)
    int push_cpu;              // where that push goes
    struct cpu_stop_work active_balance_work;
    unsigned long nohz_flags;  // bit 0: tick stopped in idle; bit 1: kicked to balance for idle processors
    int hrtick_csd_pending;    // a start of hrtick_timer is queued for this processor (under lock)
    struct call_single_data hrtick_csd;
    struct hrtimer hrtick_timer;  // preemption tick inside a slice, on this processor only
};

// Processors whose tick stopped in idle and which another processor
// balances for. Mask and count change with atomic operations.
struct nohz_record {
    unsigned long idle_cpus_mask;
    atomic_t nr_cpus;
    unsigned long next_balance;  // jiffies
};
extern nohz_record nohz;

__BEGIN_C
extern struct rq runqueues[NR_CPUS];
extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
extern const struct sched_class fake_sched_class;
#define sched_class_highest (&stop_sched_class)
#define cpu_rq(cpu) (&runqueues[(cpu)])
#define this_rq() cpu_rq(smp_processor_id())
#define task_rq(p) cpu_rq(task_cpu(p))
/* Locks the run queue a task is on (interrupts already off), waiting out a
 * move by the balancer, which detaches under one lock and attaches under
 * the other. */
static inline struct rq *lock_task_rq(struct task_struct *p)
{
    for (;;) {
        struct rq *rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (rq == task_rq(p) && READ_ONCE(p->on_rq) != 2)
            return rq;
        raw_spin_unlock(&rq->lock);
        while (READ_ONCE(p->on_rq) == 2)
            barrier();
    }
}

extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
extern unsigned int sysctl_sched_latency, sysctl_sched_min_granularity,
    sysctl_sched_wakeup_granularity;
__END_C

static inline int task_on_rq_queued(struct task_struct *p) { return p->on_rq == TASK_ON_RQ_QUEUED; }
static inline int task_running(struct rq *rq, struct task_struct *p) { return p->on_cpu; }

__BEGIN_C
void update_rq_clock(struct rq *rq);
void resched_curr(struct rq *rq);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void sched_ttwu_pending(void);
// A move the stopper of the task's processor carries out.
struct migration_arg {
    struct task_struct *task;
    int dest_cpu;
};
int migration_cpu_stop(void *data);
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev);
void init_cfs_rq(struct cfs_rq *cfs_rq);
void set_load_weight(struct task_struct *p);
void init_sched_fair_class(void);
void init_task_runnable_average(struct task_struct *p);
void update_cpu_load_active(struct rq *rq);
void update_idle_cpu_load(struct rq *rq);

enum cpu_usage_stat {
    CPUTIME_USER, CPUTIME_NICE, CPUTIME_SYSTEM, CPUTIME_SOFTIRQ, CPUTIME_IRQ,
    CPUTIME_IDLE, CPUTIME_IOWAIT, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE, NR_STATS
};
struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};
extern struct kernel_cpustat kernel_cpustat[NR_CPUS];
u64 decay_load(u64 val, u64 n);
u64 sched_slice_of(struct cfs_rq *cfs, struct sched_entity *se);
void update_cfs_rq_blocked_load(struct rq *rq, int force);
void enqueue_entity_load_avg(struct rq *rq, struct sched_entity *se, int wakeup);
void dequeue_entity_load_avg(struct rq *rq, struct sched_entity *se, int sleep);
void update_entity_load_avg_queued(struct rq *rq, struct sched_entity *se);
void migrate_entity_load_avg(struct rq *old_rq, struct sched_entity *se);
void switched_from_fair_load(struct rq *rq, struct sched_entity *se);
u32 __compute_runnable_contrib(u64 n);
void sched_init_granularity(void);
void update_sysctl(void);
void init_rt_rq(struct rt_rq *rt_rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void start_bandwidth_timer(struct hrtimer *period_timer, ktime_t period);
extern struct rt_bandwidth def_rt_bandwidth;
extern int sched_rr_timeslice;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int scheduler_running;
bool can_nice(const struct task_struct *p, int nice);
static inline int task_current(struct rq *rq, struct task_struct *p) { return rq->curr == p; }
int idle_balance(struct rq *this_rq);
void trigger_load_balance(struct rq *rq);
void update_max_interval(void);
void init_sched_fair_balance(void);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags);
extern unsigned int sysctl_sched_migration_cost;
void schedule_idle_loop(void) __noreturn;
void add_nr_running(struct rq *rq, unsigned int n);
bool double_lock_balance(struct rq *this_rq, struct rq *busiest);
/* Push and pull of the real-time and deadline classes, both queues locked:
 * moves p; push_task_to also wakes the target, unlocks it and drops the
 * pusher's reference on p (1); push_retry_with drops that reference and
 * says whether to try again with the first pushable task, now *next. */
void move_task_locked(struct rq *src_rq, struct rq *dst_rq, struct task_struct *p);
int push_task_to(struct rq *rq, struct rq *target, struct task_struct *p);
bool push_retry_with(struct rq *rq, struct task_struct **next, struct task_struct *first);
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_task_timer(struct sched_dl_entity *dl_se);
void init_sched_dl_class(void);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
void __dl_clear_params(struct task_struct *p);
extern struct dl_bandwidth def_dl_bandwidth;
static inline bool dl_prio(int prio) { return prio < 0; }
static inline bool dl_task(const struct task_struct *p) { return dl_prio(p->prio); }
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
/* Functions a sleeping task's stack walk passes over to report where it
 * waits. */
#define __sched __section(".sched.text")
extern char __sched_text_start[], __sched_text_end[];
/* The scheduler's feature word; bit 7 arms the tick inside a slice. */
#define SCHED_FEATURES 0x5E7Bu
#define SCHED_FEAT_HRTICK 7
static inline bool sched_feat(int bit) { return (SCHED_FEATURES >> bit) & 1; }
void hrtick_start(struct rq *rq, u64 delay);
void init_rq_hrtick(struct rq *rq);
static inline int hrtick_enabled(struct rq *rq)
{
    return sched_feat(SCHED_FEAT_HRTICK) && cpu_active(rq->cpu) && hrtimer_cpu_hres_active(rq->cpu);
}
__END_C
