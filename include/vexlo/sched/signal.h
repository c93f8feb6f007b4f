/* The thread-group record and the shared handler table. */
#pragma once

#include <uapi/asm/resource.h>
#include <uapi/asm/signal.h>
#include <vexlo/mutex.h>
#include <vexlo/sched.h>
#include <vexlo/wait.h>

/* signal_struct flags. */
#define SIGNAL_STOP_STOPPED   0x00000001
#define SIGNAL_STOP_CONTINUED 0x00000002
#define SIGNAL_GROUP_EXIT     0x00000004
#define SIGNAL_GROUP_COREDUMP 0x00000008
#define SIGNAL_CLD_STOPPED    0x00000010
#define SIGNAL_CLD_CONTINUED  0x00000020
#define SIGNAL_UNKILLABLE     0x00000040

struct sigpending {
    struct list_head list;
    sigset_t signal;
};

/* Shared by every thread of a group; freed when sigcnt reaches 0. */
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
};

struct k_sigaction {
    struct sigaction sa;
};

struct sighand_struct {
    atomic_t count;
    struct k_sigaction action[_NSIG];
    spinlock_t siglock;  // the table, both pending sets, job-control state
    wait_queue_head_t signalfd_wqh;
};

__BEGIN_C
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
void __cleanup_sighand(struct sighand_struct *sighand);
void flush_signals(struct task_struct *t);
/* Hooks of the signal layer that process creation and exit call. */
void exit_signals(struct task_struct *tsk);
bool do_notify_parent(struct task_struct *tsk, int sig);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
void zap_other_threads(struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
void recalc_sigpending(void);
__END_C

static inline int get_nr_threads(struct task_struct *tsk) { return tsk->signal->nr_threads; }
#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->thread_head, thread_node)
#define for_each_process(p) \
    for (p = &init_task; (p = list_entry(p->tasks.next, struct task_struct, tasks)) != &init_task;)
