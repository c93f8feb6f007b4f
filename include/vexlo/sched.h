/* Tasks, kernel threads and the scheduler's start-up entry points. */
#pragma once

#include <asm/sched_offsets.h>
#include <asm/thread_info.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/hrtimer.h>
#include <vexlo/list.h>
#include <vexlo/plist.h>
#include <vexlo/rbtree.h>
#include <vexlo/rcupdate.h>
#include <vexlo/signal_types.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57ac6e9d

#define CLONE_VM      0x00000100
#define CLONE_FS      0x00000200
#define CLONE_FILES   0x00000400
#define CLONE_UNTRACED 0x00800000
#include <uapi/asm/sched.h>

/* The three ways a task hangs off a process-number record. */
enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };
struct pid_link {
    struct hlist_node node;
    struct pid *pid;
};

struct pid_namespace;
struct pid;
struct completion;
struct signal_struct;
struct sighand_struct;
struct nsproxy;
struct fs_struct;
struct files_struct;
struct io_context;

/* Task states (the state word). */
#define TASK_RUNNING          0
#define TASK_INTERRUPTIBLE    1
#define TASK_UNINTERRUPTIBLE  2
#define __TASK_STOPPED        4
#define __TASK_TRACED         8
#define EXIT_DEAD             16
#define EXIT_ZOMBIE           32
#define TASK_DEAD             64
#define TASK_WAKEKILL         128
#define TASK_WAKING           256
#define TASK_PARKED           512
#define EXIT_TRACE            (EXIT_ZOMBIE | EXIT_DEAD)
#define TASK_KILLABLE         (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL           (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL              (TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)

/* Process flags the scheduler tests. */
#define PF_EXITING    0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_WQ_WORKER  0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV  0x00000100
#define PF_SIGNALED   0x00000400
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USED_MATH  0x00002000
#define PF_USED_ASYNC 0x00004000
#define PF_NOFREEZE   0x00008000
#define PF_FREEZER_SKIP 0x40000000
#define PF_FROZEN     0x00010000
#define PF_KTHREAD    0x00200000
#define PF_RANDOMIZE  0x00400000
#define PF_NO_SETAFFINITY 0x04000000

/* The priority scale (the policies are in uapi/asm/sched.h). */
#define MAX_RT_PRIO    100
#define MAX_PRIO       140
#define DEFAULT_PRIO   120
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio)-DEFAULT_PRIO)

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

/* The processor context kept while a task is switched out. The context
 * switch reaches its fields by the offsets below. */
#include <asm/fpu_context.h> /* struct mips_fpu_struct, shared with the FP emulator */
#include <asm/watch.h>       /* struct mips_watch_state */

/* The DSP extension's accumulators 1 to 3 (hi1, lo1, hi2, lo2, hi3, lo3)
 * and its control register, on processors that have it. */
struct mips_dsp_state {
    u32 dspr[6];
    u32 dspcontrol;
};

struct thread_struct {
    unsigned long reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
    unsigned long reg29, reg30, reg31;
    unsigned long cp0_status;
    struct mips_fpu_struct fpu;
    struct mips_dsp_state dsp;
};

struct load_weight {
    unsigned long weight;
    u32 inv_weight;
};

/* Decaying sums of runnable and running time (units of 1024 ns, periods
 * of 1024 units, halved every 32 periods). */
struct entity_avg {
    u64 last_update;
    s64 blocked_decay_stamp;
    u32 load_contrib;
    u32 util_contrib;
    u32 runnable_sum;
    u32 period_sum;
    u32 running_sum;
};

struct sched_entity {
    struct load_weight load;
    struct rb_node timeline_node;
    struct list_head tasks_link;
    unsigned int queued;
    u64 run_start;
    u64 total_runtime;
    u64 vruntime;
    u64 slice_start_runtime;
    u64 migrations;
    struct entity_avg avg;
};

struct sched_rt_entity {
    struct list_head run_list;
    unsigned long timeout;  // ticks run since the last wake-up
    unsigned int time_slice;
};
#define RR_TIMESLICE 100  // ticks

struct sched_dl_entity {
    struct rb_node rb_node;  // empty (RB_CLEAR_NODE) while not queued
    u64 dl_runtime, dl_deadline, dl_period;
    u64 deadline;  // absolute deadline of the current instance
    u64 dl_bw;     // dl_runtime / dl_period, 20 fraction bits
    s64 runtime;   // left of this instance; negative after an overrun
    unsigned int flags;
    int dl_throttled;  // runtime used up, replenishment timer pending
    int dl_new;        // the next enqueue starts a new instance
    int dl_boosted;    // runs on an inherited deadline, unenforced
    int dl_yielded;    // gave the processor up before using its runtime
    struct hrtimer dl_timer;
};

/* Earliest expiries of a thread's or a process's processor-time timers
 * (0 = none): jiffies of processor time, nanoseconds of runtime. */
struct task_cputime_expires {
    unsigned long prof_exp, virt_exp;
    u64 sched_exp;
};

struct sched_class;
struct robust_list_head;
struct futex_pi_state;
struct reclaim_tally;
struct wake_q_node {
    struct wake_q_node *next;
};

/* A task's System V IPC state: its semaphore undo list and the shared
 * memory segments it created. */
struct sem_undo_list;
struct sysv_sem {
    struct sem_undo_list *undo_list;
};
struct sysv_shm {
    struct list_head shm_clist;
};

struct task_struct {
    volatile long state;
    void *stack;  // its thread_info and kernel stack
    unsigned int flags;
    int pid;
    int tgid;
    char comm[TASK_COMM_LEN];
    struct thread_struct thread;  // at TASK_THREAD, read by the switch code
    atomic_t usage;
    struct task_struct *wake_entry;
    int on_cpu;
    struct task_struct *last_wakee;
    unsigned int wakee_flips;
    unsigned long wakee_flip_decay_ts;
    int wake_cpu;
    int on_rq;
    int prio, static_prio, normal_prio;
    unsigned int rt_priority;
    const struct sched_class *sched_class;
    struct sched_entity se;
    struct sched_rt_entity rt;
    struct sched_dl_entity dl;
    unsigned int policy;
    int nr_cpus_allowed;
    struct cpumask cpus_allowed;
    void *mm, *active_mm;
    unsigned in_iowait : 1;
    unsigned sched_reset_on_fork : 1;
    unsigned sched_contributes_to_load : 1;
    unsigned long nvcsw, nivcsw;
    raw_spinlock_t pi_lock;
    void *pi_blocked_on;              // the rt_mutex_waiter it sleeps through, or null
    struct rb_root pi_waiters;        // top waiters of the rt_mutexes it owns
    struct rb_node *pi_waiters_leftmost;
    void *plug;
    struct bio_list *bio_list;  // bios submitted while generic_make_request runs
    struct io_context *io_context;  // under the task lock
    struct wake_q_node wake_q;
    int *set_child_tid, *clear_child_tid;
    unsigned long utime, stime, utimescaled, stimescaled, gtime;  // ticks
    struct {
        unsigned long utime, stime;
    } prev_cputime;
    struct fs_struct *fs;        // root and working directory
    struct files_struct *files;  // descriptor table
    /* Process records: family, thread group, numbers and exit state; the
     * lists change under tasklist_lock. */
    struct list_head tasks;       // in init_task's list of group leaders
    int exit_state, exit_code, exit_signal, pdeath_signal;
    unsigned int ptrace;
    unsigned int jobctl;
    unsigned int personality;
    struct task_struct *real_parent, *parent;
    struct list_head children, sibling;
    struct task_struct *group_leader;
    struct list_head ptraced, ptrace_entry;
    struct pid_link pids[PIDTYPE_MAX];
    struct list_head thread_group, thread_node;
    /* Signals and identity. The sets are guarded by sighand->siglock; cred
     * and real_cred change only in the task. */
    const struct cred *real_cred, *cred;
    struct completion *vfork_done;
    u64 start_time, real_start_time;  // ns
    unsigned long min_flt, maj_flt;
    struct signal_struct *signal;
    struct sighand_struct *sighand;
    sigset_t blocked, real_blocked, saved_sigmask;
    struct sigpending pending;
    unsigned long sas_ss_sp;
    size_t sas_ss_size;
    int (*notifier)(void *priv);
    void *notifier_data;
    sigset_t *notifier_mask;
    struct siginfo *last_siginfo;
    struct restart_block restart_block;
    struct nsproxy *nsproxy;
    struct rcu_head *task_works;  // queued task work, newest first
    u32 parent_exec_id, self_exec_id;
    spinlock_t alloc_lock;  // mm, files, fs, nsproxy, vfork_done
    unsigned long timer_slack_ns, default_timer_slack_ns;
    int nr_dirtied, nr_dirtied_pause;
    unsigned long dirty_paused_when;
    struct rcu_head rcu;
    u32 vmacache_seqnum;                 // valid while equal to the mm's
    struct vm_area_struct *vmacache[4];  // recent areas, by page number mod 4
    struct pipe_inode_info *splice_pipe;  // direct splicing's own pipe, freed at exit
    struct backing_dev_info *backing_dev_info;  // device a buffered write is dirtying, for reclaim
    struct sysv_sem sysvsem;  // semaphore undo list, shared with CLONE_SYSVSEM
    struct sysv_shm sysvshm;  // segments this task created
    unsigned long atomic_flags;  // PFA_* bits, changed with atomic bit operations
    struct list_head pi_state_list;              // priority-inheriting user locks it owns
    struct futex_pi_state *pi_state_cache;       // one spare, so none is allocated under a bucket lock
    struct robust_list_head *robust_list;        // user address of its robust-list head, or null
    struct plist_node pushable_tasks;            // in its rt_rq's pushable list while it may move
    /* The thread's processor-time timers (PROF, VIRT, SCHED lists, sorted
     * by expiry) and their earliest expiries, under sighand->siglock. */
    struct list_head cpu_timers[3];
    struct task_cputime_expires cputime_expires;
    u32 ptrace_message;                 // the last event's message for the tracer
    struct mips_watch_state ptrace_watch;  // watchpoints a tracer set, loaded on return to user
    struct reclaim_tally *reclaim_tally;  // while it reclaims: slab pages freed meanwhile
    struct rb_node pushable_dl_tasks;     // in its dl_rq's pushable tree while it may move
};

/* Atomic task flags: bit 0 no-new-privileges (irreversible, inherited). */
#define PFA_NO_NEW_PRIVS 0

/* Offsets of the saved context, shared with the switch code. */
static_assert(__builtin_offsetof(struct task_struct, thread) == TASK_THREAD);
static_assert(__builtin_offsetof(struct task_struct, stack) == TASK_STACK);
static_assert(__builtin_offsetof(struct thread_struct, reg29) == THREAD_REG29);
static_assert(__builtin_offsetof(struct thread_struct, cp0_status) == THREAD_STATUS);
static_assert(__builtin_offsetof(struct thread_struct, fpu) == THREAD_FPU);

__BEGIN_C
extern struct task_struct init_task;
extern struct task_struct *kthreadd_task;
extern struct pid_namespace init_pid_ns;
extern int cad_pid;

static inline struct task_struct *get_current(void) { return current_thread_info()->task; }
#define current get_current()
static inline int task_pid_nr(const struct task_struct *t) { return t->pid; }

/* Scheduler entry points and wake-ups. */
void schedule(void);
void preempt_schedule_common(void);
void preempt_schedule_irq(void);
int _cond_resched(void);
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_softirq(void);
int yield_to(struct task_struct *p, bool preempt);
#define cond_resched() _cond_resched()
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_killable(long timeout);
long io_schedule_timeout(long timeout);
unsigned long nr_iowait(void);
bool single_task_running(void);
void io_schedule(void);
void yield(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
void kick_process(struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
void sched_exec(void);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
void scheduler_tick(void);
void resched_cpu(int cpu);
int task_curr(const struct task_struct *p);
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
void init_idle(struct task_struct *idle, int cpu);
unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
u64 task_sched_runtime(struct task_struct *p);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void set_user_nice(struct task_struct *p, long nice);
struct sched_param;
struct sched_attr;
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int task_prio(const struct task_struct *p);
u64 sched_clock_cpu(int cpu);
u64 local_clock(void);
u64 cpu_clock(int cpu);
void sched_clock_init_late(void);
int in_sched_functions(unsigned long addr);

void set_task_stack_end_magic(struct task_struct *tsk);
/* Process creation, exit and the task record's lifetime. */
extern rwlock_t tasklist_lock;
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int *parent_tidptr, int *child_tidptr);
struct task_struct *fork_idle(int cpu);
void __put_task_struct(struct task_struct *t);
void free_task(struct task_struct *tsk);
int nr_processes(void);
void do_exit(long code) __noreturn;
void do_group_exit(int exit_code) __noreturn;
void complete_and_exit(struct completion *comp, long code) __noreturn;
void release_task(struct task_struct *p);
struct task_struct *find_task_by_vpid(int nr);
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
int kthreadd(void *unused);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
void sched_init(void);
void sched_init_smp(void);
void sched_clock_init(void);
void init_idle_bootup_task(struct task_struct *idle);
void schedule_preempt_disabled(void);
void cpu_startup_entry(int state) __noreturn;
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void softirq_init(void);
void call_function_init(void);
void smpboot_thread_init(void);
void smp_init(void);
void async_synchronize_full(void);
void usermodehelper_init(void);
int __usermodehelper_set_disable_depth(int depth);

void fork_init(void);
void proc_caches_init(void);
void cred_init(void);
void signals_init(void);
void pidhash_init(void);
void pidmap_init(void);
void key_init(void);
void jump_label_init(void);
void sort_main_extable(void);
__END_C

#define CPUHP_ONLINE 1

#define __set_current_state(s) (current->state = (s))
#define set_current_state(s)              \
    do {                                  \
        WRITE_ONCE(current->state, (s));  \
        smp_mb();                         \
    } while (0)

static inline void set_tsk_need_resched(struct task_struct *t)
{
    set_bit(TIF_NEED_RESCHED, &((struct thread_info *)t->stack)->flags);
}
static inline void clear_tsk_need_resched(struct task_struct *t)
{
    clear_bit(TIF_NEED_RESCHED, &((struct thread_info *)t->stack)->flags);
}
static inline int test_tsk_need_resched(struct task_struct *t)
{
    return (READ_ONCE(((struct thread_info *)t->stack)->flags) >> TIF_NEED_RESCHED) & 1;
}
static inline int need_resched(void) { return test_tsk_need_resched(current); }
static inline struct thread_info *task_thread_info(struct task_struct *t)
{
    return (struct thread_info *)t->stack;
}
static inline unsigned int task_cpu(const struct task_struct *p)
{
    return ((struct thread_info *)p->stack)->cpu;
}
static inline int signal_pending(struct task_struct *p)
{
    return (READ_ONCE(((struct thread_info *)p->stack)->flags) >> TIF_SIGPENDING) & 1;
}
/* SIGKILL (9) among the task's own pending signals. */
static inline int __fatal_signal_pending(struct task_struct *p)
{
    return (p->pending.signal.sig[0] >> 8) & 1;
}
static inline int fatal_signal_pending(struct task_struct *p)
{
    return signal_pending(p) && __fatal_signal_pending(p);
}
static inline int signal_pending_state(long state, struct task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return 0;
    if (!signal_pending(p))
        return 0;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

static inline void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }
static inline void put_task_struct(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}
static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline bool task_no_new_privs(struct task_struct *p) { return (READ_ONCE(p->atomic_flags) >> PFA_NO_NEW_PRIVS) & 1; }
static inline void task_set_no_new_privs(struct task_struct *p) { set_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }
static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }
static inline struct task_struct *next_thread(const struct task_struct *p)
{
    return list_entry(p->thread_group.next, struct task_struct, thread_group);
}
static inline bool thread_group_empty(const struct task_struct *p) { return list_empty(&p->thread_group); }
static inline bool is_idle_task(const struct task_struct *p) { return p->pid == 0; }
