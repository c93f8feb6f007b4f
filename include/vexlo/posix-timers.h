/* POSIX clocks and timers: the clock registry, per-process timers and
 * the processor-time clocks. */
#pragma once

#include <vexlo/alarmtimer.h>
#include <vexlo/compiler.h>
#include <vexlo/hrtimer.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/spinlock.h>
#include <vexlo/time.h>
#include <vexlo/types.h>
#include <uapi/asm/time.h>

struct k_itimer;
struct pid;
struct restart_block;
struct sigqueue;
struct signal_struct;
struct siginfo;
struct task_struct;
struct timex;

typedef int clockid_t;

#define TIMER_RETRY   1

#define MAX_CLOCKS 16

/* Negative clock ids: ((~pid) << 3) | per-thread bit 4 | which. */
#define CPUCLOCK_PROF     0
#define CPUCLOCK_VIRT     1
#define CPUCLOCK_SCHED    2
#define CPUCLOCK_MAX      3
#define CLOCKFD           3
#define CLOCKFD_MASK      7
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_WHICH(clock) ((clock) & 3)
#define CPUCLOCK_PERTHREAD(clock) (((clock) & CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_PID(clock) ((int)~((clock) >> 3))
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)

/* A processor-time timer: the sample value at which it fires (jiffies
 * of processor time, or nanoseconds of runtime for SCHED clocks). */
struct cpu_timer_list {
    struct list_head entry;
    u64 expires, incr;
    struct task_struct *task;
    int firing;
};

struct k_itimer {
    struct list_head list;         // in the owner's posix_timers
    struct hlist_node hash_node;   // in the global id hash
    spinlock_t lock;
    clockid_t clock_id;
    int id;
    int overrun;
    int overrun_last;
    int requeue_pending;
    int sigev_notify;
    struct signal_struct *owner;   // cleared at deletion
    struct pid *target_pid;
    struct sigqueue *sigq;
    union {
        struct {
            struct hrtimer timer;
            ktime_t interval;
        } real;
        struct cpu_timer_list cpu;
        struct {
            struct alarm alarmtimer;
            ktime_t interval;
        } alarm;
    } it;
    struct task_struct *sleeper;   // the task a processor-clock sleep wakes
    struct rcu_head rcu;
};

struct k_clock {
    int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
    int (*clock_set)(const clockid_t which_clock, const struct timespec *tp);
    int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
    int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
    int (*timer_create)(struct k_itimer *timer);
    int (*nsleep)(const clockid_t which_clock, int flags, struct timespec *, struct timespec *);
    long (*nsleep_restart)(struct restart_block *restart_block);
    int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                     struct itimerspec *old_setting);
    int (*timer_del)(struct k_itimer *timr);
    void (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};

__BEGIN_C
void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock);
int posix_timer_event(struct k_itimer *timr, int si_private);
void exit_itimers(struct signal_struct *sig);
void posix_cpu_timer_schedule(struct k_itimer *timer);
void run_posix_cpu_timers(struct task_struct *tsk);
void set_process_cpu_timer(struct task_struct *task, unsigned int clock_idx, unsigned long *newval,
                           unsigned long *oldval);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
void posix_cpu_timers_init(struct task_struct *tsk);
void posix_cpu_timers_init_group(struct signal_struct *sig);
extern struct k_clock clock_posix_cpu;
__END_C
