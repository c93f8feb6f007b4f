// Signals: generating, filtering and queueing them, choosing the thread that
// takes a group signal, taking them off the pending sets, deciding what a
// dequeued signal does, group stop and the notifications to the parent.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <vexlo/freezer.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

kmem_cache *sigqueue_cachep;

}  // namespace

extern "C" {
// Removes the mask's signals from a pending set with their entries.
void flush_sigqueue_mask(const sigset_t *mask, sigpending *s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    if (sigisemptyset(&m))
        return;
    sigandnsets(&s->signal, &s->signal, mask);
    sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
}

}

namespace {

// The dropped-signal message: 10 messages per 5 seconds.
DEFINE_RATELIMIT_STATE(dropped_signal_rs, 5000, 10);

using handler_t = __sighandler_t;

inline handler_t handler_of(task_struct *t, int sig) { return t->sighand->action[sig - 1].sa.sa_handler; }

inline bool sig_handler_ignored(handler_t h, int sig)
{
    return h == SIG_IGN || (h == SIG_DFL && sig_kernel_ignore(sig));
}

// Fatal by default: neither a stop nor an ignored-by-default signal, and
// the handler is the default.
inline bool sig_fatal(task_struct *t, int sig)
{
    return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && handler_of(t, sig) == SIG_DFL;
}

bool sig_task_ignored(task_struct *t, int sig, bool force)
{
    handler_t h = handler_of(t, sig);
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && h == SIG_DFL && !force)
        return true;
    return sig_handler_ignored(h, sig);
}

bool sig_ignored(task_struct *t, int sig, bool force)
{
    // A blocked signal is recorded: the handler may change before it is
    // unblocked.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    if (!sig_task_ignored(t, sig, force))
        return false;
    // The tracer sees ignored signals too.
    return !t->ptrace;
}

inline bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        if (signal->sig[i] & ~blocked->sig[i])
            return true;
    return false;
}

inline void copy_siginfo(siginfo_t *to, const siginfo_t *from)
{
    // User-made records (negative code) may fill every byte; kernel ones
    // only the first 32.
    if (from->si_code < 0)
        memcpy(to, from, sizeof(*to));
    else
        memcpy(to, from, 32);
}

inline u32 munged_uid(kuid_t uid) { return uid == INVALID_UID ? overflowuid : uid; }

sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t flags, bool override_rlimit)
{
    sigqueue *q = nullptr;
    rcu_read_lock();
    user_struct *user = get_uid(t->real_cred->user);
    rcu_read_unlock();
    atomic_inc(&user->sigpending);
    if (override_rlimit ||
        (unsigned long)atomic_read(&user->sigpending) <= task_rlimit(t, RLIMIT_SIGPENDING)) {
        q = static_cast<sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
    } else if (print_fatal_signals && __ratelimit(&dropped_signal_rs)) {
        printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
               current->pid, sig);
    }
    if (!q) {
        atomic_dec(&user->sigpending);
        free_uid(user);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = 0;
    q->user = user;
    return q;
}

void flush_mask_from_group(task_struct *p, const sigset_t *mask)
{
    flush_sigqueue_mask(mask, &p->signal->shared_pending);
    task_struct *t;
    for_each_thread(p, t)
        flush_sigqueue_mask(mask, &t->pending);
}

// The filter every signal passes before it is recorded; job-control side
// effects of stop signals and SIGCONT happen here even when the signal is
// then dropped.
bool prepare_signal(int sig, task_struct *p, bool force)
{
    signal_struct *signal = p->signal;
    task_struct *t;
    sigset_t flush;

    if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
        if (signal->flags & SIGNAL_GROUP_COREDUMP)
            return sig == SIGKILL;
    } else if (sig_kernel_stop(sig)) {
        siginitset(&flush, sigmask(SIGCONT));
        flush_mask_from_group(p, &flush);
    } else if (sig == SIGCONT) {
        siginitset(&flush, SIG_STOP_MASK);
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t) {
            flush_sigqueue_mask(&flush, &t->pending);
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            if (!(t->ptrace & PT_SEIZED))
                wake_up_state(t, __TASK_STOPPED);
            else
                ptrace_trap_notify(t);
        }
        unsigned int why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why = SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = SIGNAL_CLD_STOPPED;
        if (why) {
            // The parent hears of it from the first thread that runs
            // get_signal.
            signal->flags = why | SIGNAL_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

bool wants_signal(int sig, task_struct *p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (task_is_stopped_or_traced(p))
        return false;
    return task_curr(p) || !signal_pending(p);
}

void complete_signal(int sig, task_struct *p, int group)
{
    signal_struct *signal = p->signal;
    task_struct *t;

    if (wants_signal(sig, p)) {
        t = p;
    } else if (!group || thread_group_empty(p)) {
        // A private signal, or nobody else to take it: it waits.
        return;
    } else {
        t = signal->curr_target ? signal->curr_target : p;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == (signal->curr_target ? signal->curr_target : p))
                return;  // every thread blocks it: left on the group
        }
        signal->curr_target = t;
    }

    if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
        !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace)) {
        if (!sig_kernel_coredump(sig)) {
            // The whole group goes down now, without waiting for the
            // signal to be dequeued.
            signal->flags = SIGNAL_GROUP_EXIT;
            signal->group_exit_code = sig;
            signal->group_stop_count = 0;
            for_each_thread(p, t) {
                task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
                sigaddset(&t->pending.signal, SIGKILL);
                signal_wake_up_state(t, TASK_WAKEKILL);
            }
            return;
        }
    }
    signal_wake_up_state(t, sig == SIGKILL ? TASK_WAKEKILL : 0);
}

void signalfd_notify(task_struct *t, int sig)
{
    if (waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up(&t->sighand->signalfd_wqh);
}

int send_signal(int sig, siginfo *info, task_struct *t, int group)
{
    if (!prepare_signal(sig, t, info == SEND_SIG_FORCED))
        return 0;
    sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
    // One instance of a legacy signal at a time.
    if (sig < SIGRTMIN && sigismember(&pending->signal, sig))
        return 0;
    if (info != SEND_SIG_FORCED) {
        bool override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
        sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            memset(&q->info, 0, sizeof(q->info));
            if (info == SEND_SIG_NOINFO) {
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                q->info.si_pid = current->tgid;
                q->info.si_uid = munged_uid(current_uid());
            } else if (info == SEND_SIG_PRIV) {
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                copy_siginfo(&q->info, info);
            }
        } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
            // A real-time signal is not worth sending without its data.
            return -EAGAIN;
        }
    }
    signalfd_notify(t, sig);
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, group);
    return 0;
}

inline bool si_fromuser(const siginfo *info)
{
    return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

bool kill_ok_by_cred(task_struct *t)
{
    const cred *c = current_cred();
    const cred *tc = t->real_cred;
    return c->euid == tc->suid || c->euid == tc->uid || c->uid == tc->suid || c->uid == tc->uid ||
           ns_capable(tc->user_ns, CAP_KILL);
}

}  // namespace

extern "C" {

int print_fatal_signals;

void __sigqueue_free(struct sigqueue *q)
{
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    atomic_dec(&q->user->sigpending);
    free_uid(q->user);
    kmem_cache_free(sigqueue_cachep, q);
}

void ptrace_trap_notify(struct task_struct *t)
{
    WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
    task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
    signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

// Boot option "print-fatal-signals=".
static int setup_print_fatal_signals(char *str)
{
    long v = 0;
    bool neg = *str == '-';
    for (char *s = str + neg; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    print_fatal_signals = neg ? -v : v;
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

// For callers that cannot include the task record.
int fatal_signal_pending_current(void) { return fatal_signal_pending(current); }
int signal_pending_current(void) { return signal_pending(current); }

void signals_init(void)
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 4, SLAB_PANIC, nullptr);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
        kick_process(t);
}

int recalc_sigpending_tsk(struct task_struct *t)
{
    if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
        has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        return 1;
    }
    return 0;
}

void recalc_sigpending(void)
{
    if (!recalc_sigpending_tsk(current) && !freezing(current))
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
    if (recalc_sigpending_tsk(t))
        signal_wake_up_state(t, 0);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    for (;;) {
        local_irq_save(*flags);
        rcu_read_lock();
        sighand_struct *sighand = READ_ONCE(tsk->sighand);
        if (!sighand) {
            rcu_read_unlock();
            local_irq_restore(*flags);
            return nullptr;
        }
        spin_lock(&sighand->siglock);
        if (sighand == tsk->sighand) {
            rcu_read_unlock();
            return sighand;
        }
        spin_unlock(&sighand->siglock);
        rcu_read_unlock();
        local_irq_restore(*flags);
    }
}

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
    BUG_ON(!spin_is_locked(&t->sighand->siglock));
    return send_signal(sig, info, t, group);
}

int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    return send_signal(sig, info, p, 1);
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
    unsigned long flags;
    int ret = -ESRCH;
    if (__lock_task_sighand(p, &flags)) {
        ret = send_signal(sig, info, p, group);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    if (!valid_signal(sig))
        return -EINVAL;
    return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    k_sigaction *action = &t->sighand->action[sig - 1];
    bool ignored = action->sa.sa_handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    if (blocked || ignored) {
        action->sa.sa_handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    if (action->sa.sa_handler == SIG_DFL)
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int ret = send_signal(sig, info, t, 0);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return ret;
}

void force_sig(int sig, struct task_struct *p) { force_sig_info(sig, SEND_SIG_PRIV, p); }

int force_sigsegv(int sig, struct task_struct *p)
{
    if (sig == SIGSEGV) {
        unsigned long flags;
        spin_lock_irqsave(&p->sighand->siglock, flags);
        p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
    }
    force_sig(SIGSEGV, p);
    return 0;
}

int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
    if (!valid_signal(sig))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    if (current->signal == t->signal || kill_ok_by_cred(t))
        return 0;
    if (sig == SIGCONT) {
        // Job control within a session needs no privilege.
        struct pid *sid = task_session(t);
        if (!sid || sid == task_session(current))
            return 0;
    }
    return -EPERM;
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    int ret = check_kill_permission(sig, info, p);
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, true);
    return ret;
}

// Sends to the process a lookup finds, looking again when its handler
// table went away between the lookup and the lock (the task was exiting
// and another thread may now lead).
static int kill_task_lookup(int sig, struct siginfo *info, struct task_struct *(*lookup)(void *),
                            void *key)
{
    for (;;) {
        rcu_read_lock();
        task_struct *p = lookup(key);
        if (!p) {
            rcu_read_unlock();
            return -ESRCH;
        }
        int error = group_send_sig_info(sig, info, p);
        rcu_read_unlock();
        if (error != -ESRCH)
            return error;
        rcu_read_lock();
        bool same = lookup(key) == p;
        rcu_read_unlock();
        if (same)
            return error;
    }
}

static struct task_struct *lookup_pid(void *key) { return pid_task((struct pid *)key, PIDTYPE_PID); }
static struct task_struct *lookup_nr(void *key) { return find_task_by_vpid((int)(long)key); }

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
    return kill_task_lookup(sig, info, lookup_pid, pid);
}

int kill_proc_info(int sig, struct siginfo *info, int pid)
{
    return kill_task_lookup(sig, info, lookup_nr, (void *)(long)pid);
}

int kill_pid(struct pid *pid, int sig, int priv)
{
    return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

struct pgrp_send {
    int sig;
    struct siginfo *info;
    bool success;
    int retval;
};

static int pgrp_send_one(struct task_struct *p, void *data)
{
    pgrp_send *s = static_cast<pgrp_send *>(data);
    int err = group_send_sig_info(s->sig, s->info, p);
    s->success |= !err;
    s->retval = err;
    return 0;
}

int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    pgrp_send s = {sig, info, false, -ESRCH};
    for_each_pgrp_task(pgrp, pgrp_send_one, &s);
    return s.success ? 0 : s.retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
    read_unlock(&tasklist_lock);
    return ret;
}

int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred)
{
    if (!valid_signal(sig))
        return -EINVAL;
    rcu_read_lock();
    task_struct *p = pid_task(pid, PIDTYPE_PID);
    int ret = -ESRCH;
    if (p) {
        ret = 0;
        if (si_fromuser(info)) {
            const struct cred *pc = p->real_cred;
            if (cred->euid != pc->suid && cred->euid != pc->uid && cred->uid != pc->suid &&
                cred->uid != pc->uid)
                ret = -EPERM;
        }
        if (!ret && sig) {
            unsigned long flags;
            if (__lock_task_sighand(p, &flags)) {
                ret = send_signal(sig, info, p, 1);
                unlock_task_sighand(p, &flags);
            } else {
                ret = -ESRCH;
            }
        }
    }
    rcu_read_unlock();
    return ret;
}

struct sigqueue *sigqueue_alloc(void)
{
    sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, false);
    if (q)
        q->flags |= SIGQUEUE_PREALLOC;
    return q;
}

void sigqueue_free(struct sigqueue *q)
{
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    spinlock_t *lock = &current->sighand->siglock;
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    q->flags &= ~SIGQUEUE_PREALLOC;
    // A queued entry is freed by the dequeue that takes it.
    bool queued = !list_empty(&q->list);
    spin_unlock_irqrestore(lock, flags);
    if (!queued)
        __sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
    int sig = q->info.si_signo;
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    unsigned long flags;
    int ret = -1;
    if (!__lock_task_sighand(t, &flags))
        return ret;
    ret = 1;
    if (!prepare_signal(sig, t, false))
        goto out;
    ret = 0;
    if (!list_empty(&q->list)) {
        // Still queued from the last expiry: count the overrun instead.
        BUG_ON(q->info.si_code != SI_TIMER_KERNEL);
        q->info.si_overrun++;
        goto out;
    }
    q->info.si_overrun = 0;
    signalfd_notify(t, sig);
    {
        sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
        list_add_tail(&q->list, &pending->list);
        sigaddset(&pending->signal, sig);
    }
    complete_signal(sig, t, group);
out:
    unlock_task_sighand(t, &flags);
    return ret;
}

void flush_sigqueue(struct sigpending *queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        sigqueue *q = list_first_entry(&queue->list, sigqueue, list);
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void __flush_signals(struct task_struct *t)
{
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
}

void flush_signals(struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    __flush_signals(t);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

static void __flush_itimer_signals(struct sigpending *pending)
{
    sigset_t signal, retain;
    sigemptyset(&signal);
    sigemptyset(&retain);
    sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &pending->list, list) {
        int sig = q->info.si_signo;
        if (q->info.si_code != SI_TIMER_KERNEL) {
            sigaddset(&retain, sig);
        } else {
            sigaddset(&signal, sig);
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    sigandnsets(&signal, &signal, &retain);
    sigandnsets(&pending->signal, &pending->signal, &signal);
}

void flush_itimer_signals(void)
{
    task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    __flush_itimer_signals(&tsk->pending);
    __flush_itimer_signals(&tsk->signal->shared_pending);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
    for (int i = 0; i < _NSIG; ++i)
        t->sighand->action[i].sa.sa_handler = SIG_IGN;
    flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
    k_sigaction *ka = &t->sighand->action[0];
    for (int i = _NSIG; i != 0; i--, ka++) {
        if (force_default || ka->sa.sa_handler != SIG_IGN)
            ka->sa.sa_handler = SIG_DFL;
        ka->sa.sa_flags = 0;
        sigemptyset(&ka->sa.sa_mask);
    }
}

int unhandled_signal(struct task_struct *tsk, int sig)
{
    handler_t h = handler_of(tsk, sig);
    if (tsk->pid == 1)
        return 1;
    if (h != SIG_IGN && h != SIG_DFL)
        return 0;
    return !tsk->ptrace;
}

void kernel_sigaction(int sig, __sighandler_t action)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[sig - 1].sa.sa_handler = action;
    if (action == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        flush_sigqueue_mask(&mask, &current->signal->shared_pending);
        flush_sigqueue_mask(&mask, &current->pending);
        recalc_sigpending();
    }
    spin_unlock_irq(&current->sighand->siglock);
}

void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    current->notifier_mask = mask;
    current->notifier_data = priv;
    current->notifier = notifier;
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

void unblock_all_signals(void)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    current->notifier = nullptr;
    current->notifier_data = nullptr;
    recalc_sigpending();
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

// Writes the fields of the record's class, never padding.
int copy_siginfo_to_user(siginfo_t *to, const siginfo_t *from)
{
    if (!access_ok(VERIFY_WRITE, to, sizeof(siginfo_t)))
        return -EFAULT;
    if (from->si_code < 0)
        return __copy_to_user(to, from, sizeof(siginfo_t)) ? -EFAULT : 0;

    u32 w[8];
    unsigned off = 0, n = 3;
    w[0] = from->si_signo;
    w[1] = (s32)(s16)from->si_code;
    w[2] = from->si_errno;
    const u32 *f = reinterpret_cast<const u32 *>(&from->fields);
    int err = 0;
    auto put = [&](unsigned byte_off, const void *src, unsigned len) {
        err |= __copy_to_user(reinterpret_cast<char *>(to) + byte_off, src, len) ? -EFAULT : 0;
    };
    switch (from->si_code & __SI_MASK) {
    case __SI_KILL:
        n = 5;
        break;
    case __SI_TIMER:
    case __SI_RT:
    case __SI_MESGQ:
        n = 6;
        break;
    case __SI_POLL:
        n = 5;
        break;
    case __SI_FAULT:
        n = 4;
        break;
    case __SI_CHLD:
        n = 8;
        break;
    case __SI_SYS:
        n = 6;
        break;
    default:
        n = 5;
        break;
    }
    for (unsigned i = 3; i < n; i++)
        w[i] = f[i - 3];
    put(off, w, n * 4);
    if ((from->si_code & __SI_MASK) == __SI_FAULT) {
        int code = (s16)from->si_code;
        if (from->si_signo == SIGBUS && (code == 4 || code == 5))
            put(16, &from->si_addr_lsb, 2);
        if (from->si_signo == SIGSEGV && code == 3) {
            put(20, &f[2], 4);
            put(24, &f[3], 4);
        }
    }
    return err;
}

}  // extern "C"
