// The signal system calls: sending to processes, groups and threads,
// handlers, masks, pending sets, synchronous waits, the alternate stack,
// sleeping until a signal, and the mask step after a handler frame.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <vexlo/freezer.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>
#include <vexlo/task_work.h>
#include <vexlo/time.h>

namespace {

inline u32 munged_uid(kuid_t uid) { return uid == INVALID_UID ? overflowuid : uid; }

// Newly blocked shared signals go to threads that can take them.
void retarget_blocked(task_struct *tsk, const sigset_t *newset)
{
    sigset_t newblocked, all;
    sigandnsets(&newblocked, newset, &current->blocked);
    sigset_t *shared = &tsk->signal->shared_pending.signal;
    sigandsets(&newblocked, &newblocked, shared);
    if (sigisemptyset(&newblocked))
        return;
    task_struct *t = tsk;
    while ((t = next_thread(t)) != tsk) {
        if (t->flags & PF_EXITING)
            continue;
        sigfillset(&all);
        sigandnsets(&all, &newblocked, &t->blocked);
        if (!sigisemptyset(&all)) {
            sigandsets(&newblocked, &newblocked, &t->blocked);
            if (!signal_pending(t))
                signal_wake_up_state(t, 0);
            if (sigisemptyset(&newblocked))
                break;
        }
    }
}

void __set_task_blocked(task_struct *tsk, const sigset_t *newset)
{
    if (signal_pending(tsk) && !thread_group_empty(tsk))
        retarget_blocked(tsk, newset);
    tsk->blocked = *newset;
    recalc_sigpending();
}

inline void strip_kernel_only(sigset_t *s) { sigdelsetmask(s, sigmask(SIGKILL) | sigmask(SIGSTOP)); }

struct kill_all {
    int sig;
    siginfo *info;
    int count;
    int retval;
};

int kill_all_one(task_struct *p, void *data)
{
    kill_all *k = static_cast<kill_all *>(data);
    if (p->tgid > 1 && p->signal != current->signal) {
        int err = group_send_sig_info(k->sig, k->info, p);
        ++k->count;
        if (err != -EPERM)
            k->retval = err;
    }
    return 0;
}

int kill_something_info(int sig, siginfo *info, int pid)
{
    if (pid > 0)
        return kill_proc_info(sig, info, pid);
    read_lock(&tasklist_lock);
    int ret;
    if (pid != -1) {
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid_pgrp(-pid) : task_pgrp(current));
    } else {
        kill_all k = {sig, info, 0, 0};
        for_each_process_call(kill_all_one, &k);
        // -EPERM alone counts as success.
        ret = k.count ? k.retval : -ESRCH;
    }
    read_unlock(&tasklist_lock);
    return ret;
}

int do_send_specific(int tgid, int pid, int sig, siginfo *info)
{
    int error = -ESRCH;
    rcu_read_lock();
    task_struct *p = find_task_by_vpid(pid);
    if (p && (tgid <= 0 || p->tgid == tgid)) {
        error = check_kill_permission(sig, info, p);
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, false);
            // The thread died between lookup and lock: as if it got it.
            if (error == -ESRCH)
                error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

int do_tkill(int tgid, int pid, int sig)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = SI_TKILL;
    info.si_pid = current->tgid;
    info.si_uid = munged_uid(current_uid());
    return do_send_specific(tgid, pid, sig, &info);
}

// A process may forge a user record only for itself.
int copy_user_info(siginfo_t *info, const siginfo_t *uinfo, int sig, int pid)
{
    if (copy_from_user(info, uinfo, sizeof(siginfo_t)))
        return -EFAULT;
    if ((info->si_code >= 0 || info->si_code == SI_TKILL) && pid != current->pid)
        return -EPERM;
    info->si_signo = sig;
    return 0;
}

int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts)
{
    task_struct *tsk = current;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    sigset_t mask = *which;
    strip_kernel_only(&mask);
    sigset_t notmask;
    sigfillset(&notmask);
    sigandnsets(&notmask, &notmask, &mask);

    if (ts) {
        if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L)
            return -EINVAL;
        timeout = timespec_to_jiffies(ts);
        if (ts->tv_sec || ts->tv_nsec)
            timeout++;
    }

    spin_lock_irq(&tsk->sighand->siglock);
    int sig = dequeue_signal(tsk, &notmask, info);
    if (!sig && timeout) {
        tsk->real_blocked = tsk->blocked;
        sigandnsets(&tsk->blocked, &tsk->blocked, &mask);
        recalc_sigpending();
        spin_unlock_irq(&tsk->sighand->siglock);
        timeout = schedule_timeout_interruptible(timeout);
        try_to_freeze();
        spin_lock_irq(&tsk->sighand->siglock);
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        sig = dequeue_signal(tsk, &notmask, info);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (sig)
        return sig;
    return timeout ? -EINTR : -EAGAIN;
}

}  // namespace

extern "C" {

long do_no_restart_syscall(struct restart_block *parm) { return -EINTR; }

long sys_restart_syscall(void)
{
    struct restart_block *restart = &current->restart_block;
    return restart->fn(restart);
}

long sys_kill(int pid, int sig)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = SI_USER;
    info.si_pid = current->tgid;
    info.si_uid = munged_uid(current_uid());
    return kill_something_info(sig, &info, pid);
}

long sys_tgkill(int tgid, int pid, int sig)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

long sys_tkill(int pid, int sig)
{
    if (pid <= 0)
        return -EINVAL;
    return do_tkill(0, pid, sig);
}

long sys_rt_sigqueueinfo(int pid, int sig, siginfo_t *uinfo)
{
    siginfo_t info;
    int err = copy_user_info(&info, uinfo, sig, pid);
    if (err)
        return err;
    return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo_t *uinfo)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    siginfo_t info;
    int err = copy_user_info(&info, uinfo, sig, pid);
    if (err)
        return err;
    return do_send_specific(tgid, pid, sig, &info);
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
    task_struct *p = current;
    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;
    k_sigaction *k = &p->sighand->action[sig - 1];
    spin_lock_irq(&p->sighand->siglock);
    if (oact)
        *oact = *k;
    if (act) {
        strip_kernel_only(&act->sa.sa_mask);
        *k = *act;
        __sighandler_t h = k->sa.sa_handler;
        if (h == SIG_IGN || (h == SIG_DFL && sig_kernel_ignore(sig))) {
            // Now ignored: drop what is pending, even where blocked.
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            flush_sigqueue_mask(&mask, &p->signal->shared_pending);
            task_struct *t;
            for_each_thread(p, t)
                flush_sigqueue_mask(&mask, &t->pending);
        }
    }
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
}

long sys_rt_sigaction(int sig, const struct sigaction *act, struct sigaction *oact, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    k_sigaction new_ka, old_ka;
    if (act && copy_from_user(&new_ka.sa, act, sizeof(new_ka.sa)))
        return -EFAULT;
    int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact && copy_to_user(oact, &old_ka.sa, sizeof(old_ka.sa)))
        return -EFAULT;
    return ret;
}

void __set_current_blocked(const sigset_t *newset)
{
    task_struct *tsk = current;
    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, newset);
    spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
    strip_kernel_only(newset);
    __set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
    task_struct *tsk = current;
    sigset_t newset;
    if (oldset)
        *oldset = tsk->blocked;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t old_set = current->blocked, new_set;
    if (nset) {
        if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
            return -EFAULT;
        strip_kernel_only(&new_set);
        int error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(int how, u32 *nset, u32 *oset)
{
    u32 old_set = current->blocked.sig[0];
    if (nset) {
        u32 new_word;
        if (copy_from_user(&new_word, nset, 4))
            return -EFAULT;
        sigset_t new_blocked = current->blocked;
        switch (how) {
        case SIG_BLOCK:
            new_blocked.sig[0] |= new_word;
            break;
        case SIG_UNBLOCK:
            new_blocked.sig[0] &= ~new_word;
            break;
        case SIG_SETMASK:
            new_blocked.sig[0] = new_word;
            break;
        default:
            return -EINVAL;
        }
        set_current_blocked(&new_blocked);
    }
    if (oset && copy_to_user(oset, &old_set, 4))
        return -EFAULT;
    return 0;
}

long sys_sgetmask(void) { return current->blocked.sig[0]; }

long sys_ssetmask(int newmask)
{
    int old = current->blocked.sig[0];
    sigset_t newset;
    siginitset(&newset, newmask);
    set_current_blocked(&newset);
    return old;
}

static int do_sigpending(sigset_t *set)
{
    spin_lock_irq(&current->sighand->siglock);
    sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
    spin_unlock_irq(&current->sighand->siglock);
    sigandsets(set, &current->blocked, set);
    return 0;
}

long sys_rt_sigpending(sigset_t *uset, size_t sigsetsize)
{
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    sigset_t set;
    do_sigpending(&set);
    return copy_to_user(uset, &set, sigsetsize) ? -EFAULT : 0;
}

long sys_sigpending(u32 *uset)
{
    sigset_t set;
    do_sigpending(&set);
    return copy_to_user(uset, &set.sig[0], 4) ? -EFAULT : 0;
}

long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts,
                         size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t these;
    struct timespec ts;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    if (uts && copy_from_user(&ts, uts, sizeof(ts)))
        return -EFAULT;
    siginfo_t info;
    int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

long sys_pause(void)
{
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    return -ERESTARTNOHAND;
}

int sigsuspend(sigset_t *set)
{
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    set_restore_sigmask();
    if (!signal_pending(current))
        printk(KERN_WARNING "sigsuspend: woken with no signal pending\n");
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t newset;
    if (copy_from_user(&newset, unewset, sizeof(newset)))
        return -EFAULT;
    return sigsuspend(&newset);
}

int do_sigaltstack(const stack_t *uss, stack_t *uoss, unsigned long sp)
{
    stack_t oss;
    oss.ss_sp = (void *)current->sas_ss_sp;
    oss.ss_size = current->sas_ss_size;
    oss.ss_flags = sas_ss_flags(sp);
    if (uss) {
        stack_t ss;
        if (copy_from_user(&ss, uss, sizeof(ss)))
            return -EFAULT;
        if (on_sig_stack(sp))
            return -EPERM;
        if (ss.ss_flags != 0 && ss.ss_flags != SS_DISABLE && ss.ss_flags != SS_ONSTACK)
            return -EINVAL;
        if (ss.ss_flags == SS_DISABLE) {
            ss.ss_size = 0;
            ss.ss_sp = nullptr;
        } else if (ss.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        current->sas_ss_sp = (unsigned long)ss.ss_sp;
        current->sas_ss_size = ss.ss_size;
    }
    if (uoss && copy_to_user(uoss, &oss, sizeof(oss)))
        return -EFAULT;
    return 0;
}

long sys_sigaltstack(const stack_t *uss, stack_t *uoss)
{
    return do_sigaltstack(uss, uoss, current_user_sp());
}

int restore_altstack(const stack_t *uss)
{
    int err = do_sigaltstack(uss, nullptr, current_user_sp());
    return err == -EFAULT ? err : 0;
}

int __save_altstack(stack_t *uss, unsigned long sp)
{
    stack_t s;
    s.ss_sp = (void *)current->sas_ss_sp;
    s.ss_size = current->sas_ss_size;
    s.ss_flags = sas_ss_flags(sp);
    return copy_to_user(uss, &s, sizeof(s)) ? -EFAULT : 0;
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
    if (failed) {
        force_sigsegv(ksig->sig, current);
        return;
    }
    clear_restore_sigmask();
    sigset_t blocked;
    sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
    if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
        sigaddset(&blocked, ksig->sig);
    set_current_blocked(&blocked);
    if (stepping && current->ptrace) {
        task_work_run();
        spin_lock_irq(&current->sighand->siglock);
        ptrace_do_notify_locked(SIGTRAP, SIGTRAP, CLD_TRAPPED_K);
        spin_unlock_irq(&current->sighand->siglock);
    }
}

}  // extern "C"
