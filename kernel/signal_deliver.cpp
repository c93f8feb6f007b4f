// Taking signals off the pending sets and acting on them: the delivery
// decision on the way back to user mode, group stop, the stops a tracer
// sees, and what the parent is told of stops, continues and exits.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vexlo/freezer.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/task_work.h>

namespace {

inline u32 munged_uid(kuid_t uid) { return uid == INVALID_UID ? overflowuid : uid; }

// Takes the first queued entry of sig; the bit stays set when a second
// one is queued behind it.
void collect_signal(int sig, sigpending *list, siginfo_t *info)
{
    sigqueue *q, *first = nullptr;
    bool more = false;
    list_for_each_entry(q, &list->list, list) {
        if (q->info.si_signo == sig) {
            if (first) {
                more = true;
                break;
            }
            first = q;
        }
    }
    if (!more)
        sigdelset(&list->signal, sig);
    if (first) {
        list_del_init(&first->list);
        if (first->info.si_code < 0)
            memcpy(info, &first->info, sizeof(*info));
        else
            memcpy(info, &first->info, 32);
        __sigqueue_free(first);
    } else {
        // Recorded without information (forced, or over the queue limit).
        memset(info, 0, 32);
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
}

int __dequeue_signal(sigpending *pending, sigset_t *mask, siginfo_t *info)
{
    int sig = next_signal(pending, mask);
    if (!sig)
        return 0;
    if (current->notifier && sigismember(current->notifier_mask, sig)) {
        if (!(current->notifier)(current->notifier_data)) {
            clear_tsk_thread_flag(current, TIF_SIGPENDING);
            return 0;
        }
    }
    collect_signal(sig, pending, info);
    return sig;
}

bool task_participate_group_stop(task_struct *task)
{
    signal_struct *sig = task->signal;
    bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
    WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        sig->flags = SIGNAL_STOP_STOPPED;
        return true;
    }
    return false;
}

void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why)
{
    task_struct *parent;
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }
    if (!parent || parent == tsk)
        return;
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGCHLD;
    info.si_code = why;
    info.si_pid = tsk->pid;
    info.si_uid = munged_uid(tsk->real_cred->uid);
    info.si_utime = tsk->utime;
    info.si_stime = tsk->stime;
    switch (why) {
    case CLD_CONTINUED_K:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED_K:
        info.si_status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED_K:
        info.si_status = tsk->exit_code & 0x7f;
        break;
    default:
        BUG();
    }
    sighand_struct *sighand = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&sighand->siglock, flags);
    if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
        !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
        __group_send_sig_info(SIGCHLD, &info, parent);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}

inline bool may_ptrace_stop() { return current->ptrace != 0; }

// Stops the current task for its tracer; siglock held on entry and on
// return, released while stopped.
void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info)
{
    bool gstop_done = false;
    set_current_state(TASK_TRACED);
    current->last_siginfo = info;
    current->exit_code = exit_code;
    if (why == CLD_STOPPED_K && (current->jobctl & JOBCTL_STOP_PENDING))
        gstop_done = task_participate_group_stop(current);
    task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
    if (info && info->si_code >> 8 == 128)
        task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
    task_clear_jobctl_trapping(current);
    spin_unlock_irq(&current->sighand->siglock);
    read_lock(&tasklist_lock);
    if (may_ptrace_stop()) {
        do_notify_parent_cldstop(current, true, why);
        if (gstop_done && current->parent != current->real_parent)
            do_notify_parent_cldstop(current, false, why);
        read_unlock(&tasklist_lock);
        schedule();
        try_to_freeze();
    } else {
        if (gstop_done)
            do_notify_parent_cldstop(current, false, why);
        __set_current_state(TASK_RUNNING);
        if (clear_code)
            current->exit_code = 0;
        read_unlock(&tasklist_lock);
    }
    spin_lock_irq(&current->sighand->siglock);
    current->last_siginfo = nullptr;
    current->jobctl &= ~JOBCTL_LISTENING;
    recalc_sigpending_tsk(current);
}

}  // namespace

extern "C" void ptrace_do_notify_locked(int signr, int exit_code, int why)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = signr;
    info.si_code = exit_code;
    info.si_pid = current->pid;
    info.si_uid = munged_uid(current_uid());
    ptrace_stop(exit_code, why, 1, &info);
}

namespace {

inline void ptrace_do_notify(int signr, int exit_code, int why) { ptrace_do_notify_locked(signr, exit_code, why); }

// Starts or joins a group stop; siglock held, released on a true return.
bool do_signal_stop(int signr)
{
    signal_struct *sig = current->signal;
    if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
        unsigned int gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        // A SIGCONT since the dequeue, or an exit, cancels the stop.
        if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) || signal_group_exit(sig))
            return false;
        if (WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK))
            signr &= JOBCTL_STOP_SIGMASK;
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(current, signr | gstop))
            sig->group_stop_count++;
        task_struct *t;
        for_each_thread(current, t) {
            if (t == current)
                continue;
            if (!task_is_stopped(t) && task_set_jobctl_pending(t, signr | gstop)) {
                sig->group_stop_count++;
                if (!(t->ptrace & PT_SEIZED))
                    signal_wake_up_state(t, 0);
                else
                    ptrace_trap_notify(t);
            }
        }
    }
    if (!current->ptrace) {
        bool notify = false;
        if (task_participate_group_stop(current))
            notify = true;
        __set_current_state(TASK_STOPPED);
        spin_unlock_irq(&current->sighand->siglock);
        if (notify) {
            read_lock(&tasklist_lock);
            do_notify_parent_cldstop(current, false, CLD_STOPPED_K);
            read_unlock(&tasklist_lock);
        }
        schedule();
        try_to_freeze();
        return true;
    }
    task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
    return false;
}

void do_jobctl_trap()
{
    signal_struct *signal = current->signal;
    int signr = current->jobctl & JOBCTL_STOP_SIGMASK;
    if (current->ptrace & PT_SEIZED) {
        if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_do_notify(signr, signr | (128 << 8), CLD_STOPPED_K);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_stop(signr, CLD_STOPPED_K, 0, nullptr);
        current->exit_code = 0;
    }
}

int ptrace_signal(int signr, siginfo_t *info)
{
    current->jobctl |= JOBCTL_STOP_DEQUEUED;
    ptrace_stop(signr, CLD_TRAPPED_K, 0, info);
    signr = current->exit_code;
    if (signr == 0)
        return signr;
    current->exit_code = 0;
    if (signr != info->si_signo) {
        memset(info, 0, sizeof(*info));
        info->si_signo = signr;
        info->si_code = SI_USER;
        if (current->parent) {
            info->si_pid = current->parent->tgid;
            info->si_uid = munged_uid(current->parent->real_cred->uid);
        }
    }
    if (sigismember(&current->blocked, signr)) {
        __send_signal(signr, info, current, 0);
        signr = 0;
    }
    return signr;
}

inline bool has_blocked_all(const sigset_t *set, const sigset_t *blocked)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        if (set->sig[i] & ~blocked->sig[i])
            return false;
    return true;
}

// Hands the shared signals this exiting thread does not block to threads
// that can take them.
void retarget_shared_pending(task_struct *tsk, sigset_t *which)
{
    sigset_t retarget;
    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;
    task_struct *t = tsk;
    while ((t = next_thread(t)) != tsk) {
        if (t->flags & PF_EXITING)
            continue;
        if (!has_blocked_all(&retarget, &t->blocked)) {
            sigandnsets(&retarget, &retarget, &t->blocked);
            if (!signal_pending(t))
                signal_wake_up_state(t, 0);
            if (sigisemptyset(&retarget))
                break;
        }
    }
}

}  // namespace

extern "C" {

// Job-control helpers (siglock held).
bool task_set_jobctl_pending(struct task_struct *task, unsigned int mask)
{
    BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
    BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
    if (__fatal_signal_pending(task) || (task->flags & PF_EXITING))
        return false;
    if (mask & JOBCTL_STOP_SIGMASK)
        task->jobctl &= ~JOBCTL_STOP_SIGMASK;
    task->jobctl |= mask;
    return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
    if (task->jobctl & JOBCTL_TRAPPING) {
        task->jobctl &= ~JOBCTL_TRAPPING;
        smp_mb();
        wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
    }
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned int mask)
{
    BUG_ON(mask & ~JOBCTL_PENDING_MASK);
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    if (!(task->jobctl & JOBCTL_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

int next_signal(struct sigpending *pending, sigset_t *mask)
{
    const u32 *s = pending->signal.sig, *m = mask->sig;
    u32 x = s[0] & ~m[0];
    if (x) {
        // Faults first: their handlers must see the faulting context.
        if (x & SIG_SYNCHRONOUS_MASK)
            x &= SIG_SYNCHRONOUS_MASK;
        return __builtin_ctz(x) + 1;
    }
    for (int i = 1; i < _NSIG_WORDS; i++) {
        x = s[i] & ~m[i];
        if (x)
            return __builtin_ctz(x) + 1 + i * 32;
    }
    return 0;
}

int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
    int signr = __dequeue_signal(&tsk->pending, mask, info);
    if (!signr)
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
    recalc_sigpending();
    if (!signr)
        return 0;
    // A periodic real interval timer re-arms when its signal is taken.
    if (signr == SIGALRM) {
        struct hrtimer *tmr = &tsk->signal->real_timer;
        if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
            hrtimer_forward(tmr, hrtimer_cb_get_time(tmr), tsk->signal->it_real_incr);
            hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
        }
    }
    if (sig_kernel_stop(signr))
        current->jobctl |= JOBCTL_STOP_DEQUEUED;
    // A POSIX timer that must re-arm (private word at offset 24).
    if ((info->si_code & __SI_MASK) == __SI_TIMER && info->fields._pad[3]) {
        spin_unlock(&tsk->sighand->siglock);
        do_schedule_next_timer(info);
        spin_lock(&tsk->sighand->siglock);
    }
    return signr;
}

bool get_signal(struct ksignal *ksig)
{
    sighand_struct *sighand = current->sighand;
    signal_struct *signal = current->signal;
    int signr;

    task_work_run();
    try_to_freeze();

relock:
    spin_lock_irq(&sighand->siglock);
    if (signal->flags & SIGNAL_CLD_MASK) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED_K : CLD_STOPPED_K;
        signal->flags &= ~SIGNAL_CLD_MASK;
        spin_unlock_irq(&sighand->siglock);
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, why);
        task_struct *leader = current->group_leader;
        if (leader->ptrace && leader->parent != leader->real_parent)
            do_notify_parent_cldstop(leader, true, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        k_sigaction *ka;
        if ((current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
            goto relock;
        if (current->jobctl & JOBCTL_TRAP_MASK) {
            do_jobctl_trap();
            spin_unlock_irq(&sighand->siglock);
            goto relock;
        }
        signr = dequeue_signal(current, &current->blocked, &ksig->info);
        if (!signr)
            break;
        if (current->ptrace && signr != SIGKILL) {
            signr = ptrace_signal(signr, &ksig->info);
            if (!signr)
                continue;
        }
        ka = &sighand->action[signr - 1];
        if (ka->sa.sa_handler == SIG_IGN)
            continue;
        if (ka->sa.sa_handler != SIG_DFL) {
            ksig->ka = *ka;
            if (ka->sa.sa_flags & SA_RESETHAND)
                ka->sa.sa_handler = SIG_DFL;
            break;
        }
        if (sig_kernel_ignore(signr))
            continue;
        if ((signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            // Terminal stops in an orphaned process group would stop it
            // for good: nobody is left to continue it.
            if (signr != SIGSTOP) {
                spin_unlock_irq(&sighand->siglock);
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            if (do_signal_stop(ksig->info.si_signo))
                goto relock;
            continue;
        }
        spin_unlock_irq(&sighand->siglock);
        current->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr) && print_fatal_signals) {
            printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
            struct pt_regs *regs = current_thread_info()->regs;
            if (regs)
                show_regs(regs);
        }
        do_group_exit(ksig->info.si_signo);
    }
    spin_unlock_irq(&sighand->siglock);
    ksig->sig = signr;
    return signr > 0;
}

void ptrace_notify(int exit_code)
{
    BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
    task_work_run();
    spin_lock_irq(&current->sighand->siglock);
    ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED_K);
    spin_unlock_irq(&current->sighand->siglock);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
    BUG_ON(sig == -1);
    BUG_ON(task_is_stopped_or_traced(tsk));
    BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
    bool autoreap = false;
    task_struct *parent = tsk->parent;
    if (!parent)
        return true;
    if (sig != SIGCHLD && tsk->parent_exec_id != parent->self_exec_id)
        sig = SIGCHLD;

    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_pid = tsk->pid;
    info.si_uid = munged_uid(tsk->real_cred->uid);
    info.si_utime = tsk->utime + tsk->signal->cutime;
    info.si_stime = tsk->stime + tsk->signal->cstime;
    info.si_status = tsk->exit_code & 0x7f;
    if (tsk->exit_code & 0x80) {
        info.si_code = CLD_DUMPED_K;
    } else if (tsk->exit_code & 0x7f) {
        info.si_code = CLD_KILLED_K;
    } else {
        info.si_code = CLD_EXITED_K;
        info.si_status = tsk->exit_code >> 8;
    }

    sighand_struct *psig = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&psig->siglock, flags);
    if (!tsk->ptrace && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
         (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
        // Nobody will wait for this child: it is reaped at once.
        autoreap = true;
        if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
            sig = 0;
    }
    if (valid_signal(sig) && sig)
        __group_send_sig_info(sig, &info, parent);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

int zap_other_threads(struct task_struct *p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    task_struct *t = p;
    while ((t = next_thread(t)) != p) {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        count++;
        if (t->flags & PF_EXITING)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up_state(t, TASK_WAKEKILL);
    }
    return count;
}

void exit_signals(struct task_struct *tsk)
{
    bool group_stop = false;
    if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
        tsk->flags |= PF_EXITING;
        return;
    }
    spin_lock_irq(&tsk->sighand->siglock);
    tsk->flags |= PF_EXITING;
    if (signal_pending(tsk)) {
        sigset_t unblocked, all;
        sigfillset(&all);
        sigandnsets(&unblocked, &all, &tsk->blocked);
        retarget_shared_pending(tsk, &unblocked);
        if ((tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
            group_stop = true;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (group_stop) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED_K);
        read_unlock(&tasklist_lock);
    }
}

}  // extern "C"
