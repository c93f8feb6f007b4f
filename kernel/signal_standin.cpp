// The signal layer's part in process exit until signals are built: the
// exiting flag, the parent's wake-up with auto-reaping when it ignores
// SIGCHLD, and no signal delivered (weak: the signal layer replaces them).
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>

extern "C" {

__weak void exit_signals(struct task_struct *tsk) { tsk->flags |= PF_EXITING; }

__weak bool do_notify_parent(struct task_struct *tsk, int sig)
{
    bool autoreap = false;
    struct sighand_struct *psig = tsk->parent->sighand;
    if (!tsk->ptrace && sig == SIGCHLD && psig &&
        (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
         (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT)))
        autoreap = true;
    __wake_up_parent(tsk, tsk->parent);
    return autoreap;
}

__weak void zap_other_threads(struct task_struct *p) {}
__weak int send_sig(int sig, struct task_struct *p, int priv) { return 0; }
__weak void recalc_sigpending(void) {}
__weak void flush_signals(struct task_struct *t) { t->pending_signal_mask = 0; }

}  // extern "C"

extern "C" __weak void signals_init(void) {}
