/* Thread-group and handler records, signal sets and the signal services:
 * sending, dequeueing, delivery decisions and job control. */
#pragma once

#include <uapi/asm/resource.h>
#include <uapi/asm/signal.h>
#include <vexlo/compiler.h>
#include <vexlo/mutex.h>
#include <vexlo/pid.h>
#include <vexlo/hrtimer.h>
#include <vexlo/sched.h>
#include <vexlo/signal_types.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>


struct user_struct;
struct pt_regs;
struct pid;
struct tty_struct;

/* Kernel-internal class of si_code (upper 16 bits); user space sees the
 * low 16 bits sign-extended. */
#define __SI_MASK    0xffff0000
#define __SI_KILL    (0 << 16)
#define __SI_TIMER   (1 << 16)
#define __SI_POLL    (2 << 16)
#define __SI_FAULT   (3 << 16)
#define __SI_CHLD    (4 << 16)
#define __SI_RT      (5 << 16)
#define __SI_MESGQ   (6 << 16)
#define __SI_SYS     (7 << 16)
#define __SI_CODE(T, N) ((T) | ((N) & 0xffff))
#define SI_TIMER_KERNEL __SI_CODE(__SI_TIMER, SI_TIMER) /* 0x1FFFD */
#define CLD_EXITED_K    __SI_CODE(__SI_CHLD, CLD_EXITED)
#define CLD_KILLED_K    __SI_CODE(__SI_CHLD, CLD_KILLED)
#define CLD_DUMPED_K    __SI_CODE(__SI_CHLD, CLD_DUMPED)
#define CLD_TRAPPED_K   __SI_CODE(__SI_CHLD, CLD_TRAPPED)
#define CLD_STOPPED_K   __SI_CODE(__SI_CHLD, CLD_STOPPED)
#define CLD_CONTINUED_K __SI_CODE(__SI_CHLD, CLD_CONTINUED)

/* Special values passed instead of a siginfo pointer. */
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV   ((struct siginfo *)1)
#define SEND_SIG_FORCED ((struct siginfo *)2)
#define is_si_special(info) ((unsigned long)(info) <= 2)

/* Queued entry: one per queued instance of a signal. */
#define SIGQUEUE_PREALLOC 1
struct sigqueue {
    struct list_head list;
    int flags;
    siginfo_t info;
    struct user_struct *user;
};

struct k_sigaction {
    struct sigaction sa;
};
static_assert(sizeof(struct k_sigaction) == 24);

/* A signal chosen for delivery to a handler. */
struct ksignal {
    struct k_sigaction ka;
    siginfo_t info;
    int sig;
};

/* The handler table, shared by the threads of a group. siglock guards the
 * handlers, both pending sets of every sharing task, their blocked masks,
 * jobctl and the group's flags and counters. */
struct sighand_struct {
    atomic_t count;
    struct k_sigaction action[_NSIG];
    spinlock_t siglock;
    wait_queue_head_t signalfd_wqh;
};

/* Group flags. */
#define SIGNAL_STOP_STOPPED   0x00000001
#define SIGNAL_STOP_CONTINUED 0x00000002
#define SIGNAL_GROUP_EXIT     0x00000004
#define SIGNAL_GROUP_COREDUMP 0x00000008
#define SIGNAL_CLD_STOPPED    0x00000010
#define SIGNAL_CLD_CONTINUED  0x00000020
#define SIGNAL_CLD_MASK       (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE     0x00000040

/* Processor time totals of a thread group. */
struct task_cputime {
    unsigned long utime, stime;
    u64 sum_exec_runtime;
};

struct thread_group_cputimer {
    struct task_cputime cputime;
    int running;
    raw_spinlock_t lock;
};

/* One processor-time interval timer (jiffies of processor time). */
struct cpu_itimer {
    unsigned long expires, incr;
    u32 error, incr_error;
};

/* The thread-group record, shared by all threads of a process. */
struct signal_struct {
    atomic_t sigcnt;
    atomic_t live;  // threads that have not begun to exit
    int nr_threads;
    struct list_head thread_head;  // tasks through thread_node
    wait_queue_head_t wait_chldexit;
    struct task_struct *curr_target;
    struct sigpending shared_pending;
    int group_exit_code;
    int notify_count;
    struct task_struct *group_exit_task;
    int group_stop_count;
    unsigned int flags;
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;
    struct pid *leader_pid;
    struct tty_struct *tty;
    /* Totals of dead threads and of reaped children (ticks, counts). */
    unsigned long utime, stime, cutime, cstime;
    unsigned long gtime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;
    struct rlimit rlim[RLIM_NLIMITS];
    short oom_score_adj, oom_score_adj_min;
    struct mutex cred_guard_mutex;
    int leader;                   // the group leads its session
    struct pid *tty_old_pgrp;     // foreground group kept when the terminal went away
    /* Timers of the group, under siglock: the interval timers (real and
     * the processor-time pair, 0 profiling, 1 virtual), the POSIX timers,
     * the process-wide processor-time timers with their earliest expiries,
     * and the group's running totals. */
    struct hrtimer real_timer;
    ktime_t it_real_incr;
    struct cpu_itimer it[2];
    struct list_head posix_timers;
    int next_posix_timer_id;
    struct list_head cpu_timers[3];
    struct task_cputime_expires cputime_expires;
    struct thread_group_cputimer cputimer;
    unsigned int oom_flags;  // OOM_FLAG_ORIGIN: bringing memory in on purpose (swapoff)
};
#define OOM_FLAG_ORIGIN 0x1

/* Job-control word of a task. */
#define JOBCTL_STOP_SIGMASK   0xffff
#define JOBCTL_STOP_DEQUEUED  (1u << 16)
#define JOBCTL_STOP_PENDING   (1u << 17)
#define JOBCTL_STOP_CONSUME   (1u << 18)
#define JOBCTL_TRAP_STOP      (1u << 19)
#define JOBCTL_TRAP_NOTIFY    (1u << 20)
#define JOBCTL_TRAPPING       (1u << 21)
#define JOBCTL_LISTENING      (1u << 22)
#define JOBCTL_TRAPPING_BIT   21
#define JOBCTL_TRAP_MASK      (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK   (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

#define PT_PTRACED       0x00000001
#define PT_TRACESYSGOOD  0x00000008
#define PT_SEIZED        0x00010000

#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED  (TASK_WAKEKILL | __TASK_TRACED)

#define TIF_RESTORE_SIGMASK 9
#define TIF_MEMDIE          18  /* chosen by the out-of-memory killer */

/* Restart codes a call may return; they never reach user space. */
#define ERESTARTSYS           512
#define ERESTARTNOINTR        513
#define ERESTARTNOHAND        514
#define ERESTART_RESTARTBLOCK 516

/* Signal classes (masks over the first word). */
#define SIG_STOP_MASK      0x06C00000u
#define SIG_IGNORE_MASK    0x011A0000u
#define SIG_COREDUMP_MASK  0x60000EFCu
#define SIG_SYNCHRONOUS_MASK 0x00000E98u
#define SIG_KERNEL_ONLY_MASK 0x00400100u

static inline u32 sigmask(int sig) { return 1u << ((sig - 1) & 31); }
static inline bool sig_in_class(int sig, u32 mask) { return sig < SIGRTMIN && (mask & sigmask(sig)); }
static inline bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_STOP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_IGNORE_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_COREDUMP_MASK); }
static inline bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

/* 128-signal sets. */
static inline void sigemptyset(sigset_t *s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = 0; }
static inline void sigfillset(sigset_t *s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = ~0u; }
static inline void sigaddset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }
static inline void sigdelset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32)); }
static inline bool sigismember(const sigset_t *s, int sig)
{
    return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}
static inline bool sigisemptyset(const sigset_t *s) { return !(s->sig[0] | s->sig[1] | s->sig[2] | s->sig[3]); }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        r->sig[i] = a->sig[i] | b->sig[i];
}
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        r->sig[i] = a->sig[i] & b->sig[i];
}
/* r = a & ~b */
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        r->sig[i] = a->sig[i] & ~b->sig[i];
}
static inline void sigaddsetmask(sigset_t *s, u32 mask) { s->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *s, u32 mask) { s->sig[0] &= ~mask; }
static inline void siginitset(sigset_t *s, u32 mask)
{
    s->sig[0] = mask;
    s->sig[1] = s->sig[2] = s->sig[3] = 0;
}
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b)
{
    return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1] && a->sig[2] == b->sig[2] &&
           a->sig[3] == b->sig[3];
}
static inline void init_sigpending(struct sigpending *p)
{
    sigemptyset(&p->signal);
    INIT_LIST_HEAD(&p->list);
}

/* The thread list of a group (signal->thread_head through thread_node). */
#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->thread_head, thread_node)
#define for_each_process(p) \
    for (p = &init_task; (p = list_entry(p->tasks.next, struct task_struct, tasks)) != &init_task;)
static inline int get_nr_threads(struct task_struct *tsk) { return tsk->signal->nr_threads; }
static inline bool task_is_stopped(const struct task_struct *p) { return (p->state & __TASK_STOPPED) != 0; }
static inline bool task_is_traced(const struct task_struct *p) { return (p->state & __TASK_TRACED) != 0; }
static inline bool task_is_stopped_or_traced(const struct task_struct *p)
{
    return (p->state & (__TASK_STOPPED | __TASK_TRACED)) != 0;
}
static inline bool signal_group_exit(const struct signal_struct *sig)
{
    return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}
static inline unsigned long task_rlimit(const struct task_struct *t, int limit)
{
    return READ_ONCE(t->signal->rlim[limit].rlim_cur);
}
static inline unsigned long rlimit(int limit) { return task_rlimit(current, limit); }

static inline void set_tsk_thread_flag(struct task_struct *t, int flag)
{
    set_bit(flag, &task_thread_info(t)->flags);
}
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag)
{
    clear_bit(flag, &task_thread_info(t)->flags);
}
static inline bool test_tsk_thread_flag(struct task_struct *t, int flag)
{
    return (READ_ONCE(task_thread_info(t)->flags) >> flag) & 1;
}
static inline void set_restore_sigmask(void) { set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK); }
static inline void clear_restore_sigmask(void) { clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK); }
static inline bool test_restore_sigmask(void) { return test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK); }
static inline bool test_and_clear_restore_sigmask(void)
{
    return test_and_clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
}
static inline sigset_t *sigmask_to_save(void)
{
    return test_restore_sigmask() ? &current->saved_sigmask : &current->blocked;
}

/* Alternate stack: on it when sp lies above the base by at most the size. */
static inline int on_sig_stack(unsigned long sp)
{
    return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}
static inline int sas_ss_flags(unsigned long sp)
{
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

__BEGIN_C
extern rwlock_t tasklist_lock;
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
extern int print_fatal_signals;

void signal_wake_up_state(struct task_struct *t, unsigned int state);
int recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
static inline void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
void force_sig(int sig, struct task_struct *p);
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
int force_sigsegv(int sig, struct task_struct *p);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_proc_info(int sig, struct siginfo *info, int pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_pgrp(struct pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);
void flush_sigqueue(struct sigpending *queue);
void flush_sigqueue_mask(const sigset_t *mask, struct sigpending *s);
void __sigqueue_free(struct sigqueue *q);
void ptrace_trap_notify(struct task_struct *t);
void flush_signals(struct task_struct *t);
void __flush_signals(struct task_struct *t);
void ignore_signals(struct task_struct *t);
void flush_itimer_signals(void);
void flush_signal_handlers(struct task_struct *t, int force_default);
int unhandled_signal(struct task_struct *tsk, int sig);
void kernel_sigaction(int sig, __sighandler_t action);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);
int copy_siginfo_to_user(siginfo_t *to, const siginfo_t *from);

int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
int next_signal(struct sigpending *pending, sigset_t *mask);
bool get_signal(struct ksignal *ksig);
bool do_notify_parent(struct task_struct *tsk, int sig);
int zap_other_threads(struct task_struct *p);
void exit_signals(struct task_struct *tsk);
bool task_set_jobctl_pending(struct task_struct *task, unsigned int mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned int mask);
void task_clear_jobctl_trapping(struct task_struct *task);
void ptrace_notify(int exit_code);
void ptrace_do_notify_locked(int signr, int exit_code, int why);
unsigned long current_user_sp(void);
struct pid *find_vpid_pgrp(int nr);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
int sigsuspend(sigset_t *set);
int do_sigaltstack(const stack_t *uss, stack_t *uoss, unsigned long sp);
int restore_altstack(const stack_t *uss);
int __save_altstack(stack_t *uss, unsigned long sp);
long do_no_restart_syscall(struct restart_block *parm);

/* Process-layer services the signal code uses. */
void __cleanup_sighand(struct sighand_struct *sighand);
void for_each_pgrp_task(struct pid *pgrp, int (*fn)(struct task_struct *, void *), void *data);
void for_each_process_call(int (*fn)(struct task_struct *, void *), void *data);
void do_schedule_next_timer(struct siginfo *info);
int is_current_pgrp_orphaned(void);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
__END_C
