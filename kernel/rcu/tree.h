// Tree RCU's records, shared by the grace-period machinery, idle tracking,
// stall warnings, expedited grace periods, barriers and start-up. With two
// processors and a leaf fanout of 16 the tree is one root node.
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/completion.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>

#define RCU_FANOUT_LEAF 16
#define RCU_NUM_LVLS 1
#define RCU_NUM_NODES 1

// The callback list of a processor is cut into segments by these tails.
#define RCU_DONE_TAIL 0
#define RCU_WAIT_TAIL 1
#define RCU_NEXT_READY_TAIL 2
#define RCU_NEXT_TAIL 3
#define RCU_NEXT_SIZE 4

#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_WAIT_FQS 2

#define DYNTICK_TASK_NEST_VALUE 0x0100000000000000LL
#define DYNTICK_TASK_FLAG 0x0040000000000000LL
#define DYNTICK_TASK_EXIT_IDLE (DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG)
#define DYNTICK_TASK_NEST_MASK 0xff00000000000000LL

#define ULONG_MAX_RCU (~0UL)
#define ULONG_CMP_GE(a, b) (ULONG_MAX_RCU / 2 >= (unsigned long)((a) - (b)))
#define ULONG_CMP_LT(a, b) (ULONG_MAX_RCU / 2 < (unsigned long)((a) - (b)))

struct rcu_node {
    raw_spinlock_t lock;  // guards the fields below
    unsigned long gpnum, completed;
    unsigned long qsmask;          // processors that still owe a quiescent state
    unsigned long qsmaskinit;      // processors taking part in grace periods
    unsigned long qsmaskinitnext;  // online processors, applied at grace-period start
    unsigned long grpmask;
    int grplo, grphi;
    u8 grpnum, level;
    struct rcu_node *parent;
    int need_future_gp[2];
    raw_spinlock_t fqslock;  // funnels forcing requests
};

struct rcu_dynticks {
    long long dynticks_nesting;
    int dynticks_nmi_nesting;
    atomic_t dynticks;  // odd while RCU watches the processor
};

struct rcu_state;

struct rcu_data {
    unsigned long completed, gpnum, rcu_qs_ctr_snap;
    bool passed_quiesce, qs_pending, beenonline, gpwrap;
    struct rcu_node *mynode;
    unsigned long grpmask;
    unsigned long ticks_this_gp;
    struct rcu_head *nxtlist;
    struct rcu_head **nxttail[RCU_NEXT_SIZE];  // none: the list is unusable
    unsigned long nxtcompleted[RCU_NEXT_SIZE];
    long qlen_lazy, qlen, qlen_last_fqs_check;
    unsigned long n_force_qs_snap;
    long blimit;
    unsigned long n_cbs_invoked, n_cbs_orphaned, n_cbs_adopted, n_nocbs_invoked;
    int dynticks_snap;
    unsigned long dynticks_fqs, offline_fqs, cond_resched_completed;
    unsigned long n_rcu_pending;
    struct rcu_dynticks *dynticks;
    int cpu;
    struct rcu_state *rsp;
    struct rcu_head barrier_head;
};

struct rcu_state {
    struct rcu_node node[RCU_NUM_NODES];
    struct rcu_node *level[RCU_NUM_LVLS];
    struct rcu_data *rda;  // [NR_CPUS]
    void (*call)(struct rcu_head *head, rcu_callback_t func);
    u8 flavor_mask;
    unsigned long gpnum, completed;
    struct task_struct *gp_kthread;
    wait_queue_head_t gp_wq;
    short gp_flags, gp_state;
    raw_spinlock_t orphan_lock;  // guards the orphan lists and counts
    struct rcu_head *orphan_nxtlist;
    struct rcu_head **orphan_nxttail;
    struct rcu_head *orphan_donelist;
    struct rcu_head **orphan_donetail;
    long qlen_lazy, qlen;
    struct mutex barrier_mutex;
    atomic_t barrier_cpu_count;
    struct completion barrier_completion;
    unsigned long n_barrier_done;
    atomic_long_t expedited_start, expedited_done, expedited_wrap, expedited_tryfail,
        expedited_workdone1, expedited_workdone2, expedited_normal, expedited_stoppedcpus,
        expedited_done_tries, expedited_done_lost, expedited_done_exit;
    unsigned long jiffies_force_qs, n_force_qs, n_force_qs_lh, n_force_qs_ngp, n_force_qs_gpstart;
    unsigned long gp_start, jiffies_stall, jiffies_resched, gp_activity, gp_max;
    const char *name;
    char abbr;
    struct list_head flavors;
};

extern struct rcu_state rcu_sched_state, rcu_bh_state;
extern struct rcu_dynticks rcu_dynticks[NR_CPUS];
extern unsigned long rcu_sched_qs_mask[NR_CPUS];
extern unsigned long rcu_qs_ctr[NR_CPUS];
extern int rcu_scheduler_active, rcu_scheduler_fully_active;
extern int rcu_cpu_stall_suppress, rcu_cpu_stall_timeout;
extern unsigned long jiffies_till_next_fqs;

__BEGIN_C
void wait_rcu_gp(void (*crf)(struct rcu_head *head, rcu_callback_t func));
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
void synchronize_sched_expedited(void);
int rcu_jiffies_till_stall_check(void);
void rcu_force_quiescent_state(void);
__END_C
