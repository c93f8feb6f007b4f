// Exit and wait: a task releases its resources, hands its children to a
// new parent, tells its parent and becomes a zombie (or is reaped at once);
// parents collect dead, stopped and continued children.
#include <asm/uaccess.h>
#include <uapi/asm/resource.h>
#include <uapi/asm/wait.h>
#include <vexlo/iocontext.h>
#include <vexlo/ipc.h>
#include <vexlo/splice.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs_struct.h>
#include <vexlo/interrupt.h>
#include <vexlo/nsproxy.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/ptrace.h>
#include <vexlo/sched.h>
#include <vexlo/sched/mm.h>
#include <vexlo/mm_types.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched/signal.h>
#include <vexlo/posix-timers.h>
#include <vexlo/string.h>
#include <vexlo/task_work.h>

extern "C" {
void unmark_oom_victim(void);
void panic(const char *fmt, ...) __noreturn;
int kill_pgrp(struct pid *pid, int sig, int priv);
void disassociate_ctty(int on_exit);
void tty_kref_put(struct tty_struct *tty);
void getrusage(struct task_struct *p, int who, struct rusage *r);
}

#define RUSAGE_BOTH (-2)  // a child and the children it reaped, for the wait calls

namespace {

// Traced by someone outside the real parent's thread group.
bool ptrace_reparented(struct task_struct *p) { return p->real_parent->signal != p->parent->signal; }

void delayed_put_task_struct(struct rcu_head *rhp)
{
    put_task_struct(container_of(rhp, struct task_struct, rcu));
}

void __unhash_process(struct task_struct *p, bool group_dead)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_init(&p->tasks);
        list_del_init(&p->sibling);
    }
    list_del_init(&p->thread_group);
    list_del_init(&p->thread_node);
}

// Tasklist and siglock held: fold the task's counts into its group and
// unlink it.
void __exit_signal(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    struct sighand_struct *sighand = tsk->sighand;
    spin_lock(&sighand->siglock);
    if (!group_dead) {
        if (sig->notify_count > 0 && !--sig->notify_count)
            wake_up_process(sig->group_exit_task);
        if (tsk == sig->curr_target)
            sig->curr_target = next_thread(tsk);
    }
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->sum_sched_runtime += tsk->se.total_runtime;
    if (group_dead)
        posix_cpu_timers_exit_group(tsk);
    else
        posix_cpu_timers_exit(tsk);
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);
    flush_sigqueue(&tsk->pending);
    if (group_dead)
        flush_sigqueue(&sig->shared_pending);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);
    __cleanup_sighand(sighand);
    clear_bit(TIF_SIGPENDING, &task_thread_info(tsk)->flags);
    struct tty_struct *tty = nullptr;
    if (group_dead) {
        tty = sig->tty;
        sig->tty = nullptr;
    }
    tty_kref_put(tty);
}

struct task_struct *find_alive_thread(struct task_struct *p)
{
    struct task_struct *t;
    for_each_thread(p, t) if (!(t->flags & PF_EXITING)) return t;
    return nullptr;
}

// Whether a group becomes orphaned: no member other than ignored has a
// parent in another group of the same session.
int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
    struct hlist_node *n;
    if (!pgrp)
        return 1;
    for (n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        struct task_struct *p = container_of(container_of(n, struct pid_link, node) - PIDTYPE_PGID,
                                             struct task_struct, pids[0]);
        if (p == ignored_task || (p->exit_state && thread_group_empty(p)) ||
            task_pid_nr(p->real_parent) == 1)
            continue;
        if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
            return 0;
    }
    return 1;
}

bool has_stopped_jobs(struct pid *pgrp)
{
    for (struct hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        struct task_struct *p = container_of(container_of(n, struct pid_link, node) - PIDTYPE_PGID,
                                             struct task_struct, pids[0]);
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return true;
    }
    return false;
}

void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
    struct pid *pgrp = task_pgrp(tsk);
    struct task_struct *ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        kill_pgrp(pgrp, SIGHUP, 1);
        kill_pgrp(pgrp, SIGCONT, 1);
    }
}

struct task_struct *find_child_reaper(struct task_struct *father)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(father);
    struct task_struct *reaper = pid_ns->child_reaper;
    if (likely(reaper != father))
        return reaper;
    reaper = find_alive_thread(father);
    if (reaper) {
        pid_ns->child_reaper = reaper;
        return reaper;
    }
    write_unlock_irq(&tasklist_lock);
    panic("Attempted to kill init! exitcode=0x%08x\n",
          father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
}

struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
    struct task_struct *thread = find_alive_thread(father);
    if (thread)
        return thread;
    if (father->signal->has_child_subreaper) {
        for (struct task_struct *reaper = father->real_parent;
             reaper != &init_task && reaper->group_leader != child_reaper; reaper = reaper->real_parent) {
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = find_alive_thread(reaper);
            if (thread)
                return thread;
        }
    }
    return child_reaper;
}

void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
    if (unlikely(p->exit_state == EXIT_DEAD))
        return;
    p->exit_signal = SIGCHLD;
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_add(&p->ptrace_entry, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
    if (list_empty(&father->children))
        return;
    struct task_struct *reaper = find_child_reaper(father);
    reaper = find_new_reaper(father, reaper);
    struct task_struct *p, *t;
    list_for_each_entry(p, &father->children, sibling)
    {
        for_each_thread(p, t)
        {
            t->real_parent = reaper;
            if (likely(!t->ptrace))
                t->parent = t->real_parent;
            if (t->pdeath_signal)
                send_sig(t->pdeath_signal, t, 0);
        }
        if (reaper->signal != father->signal)
            reparent_leader(father, p, dead);
    }
    list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(struct task_struct *tsk, bool group_dead)
{
    LIST_HEAD(dead);
    write_lock_irq(&tasklist_lock);
    if (unlikely(!list_empty(&tsk->ptraced)))
        exit_ptrace(tsk, &dead);
    if (task_active_pid_ns(tsk) && task_active_pid_ns(tsk)->child_reaper == tsk)
        find_child_reaper(tsk);
    forget_original_parent(tsk, &dead);
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);
    bool autoreap;
    if (unlikely(tsk->ptrace)) {
        // The tracer hears of every traced thread; the exit signal proper
        // goes only to a real parent that is also the tracer.
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk)
                      ? tsk->exit_signal
                      : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }
    tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
    if (tsk->exit_state == EXIT_DEAD)
        list_add(&tsk->ptrace_entry, &dead);
    if (unlikely(tsk->signal->notify_count < 0))
        wake_up_process(tsk->signal->group_exit_task);
    write_unlock_irq(&tasklist_lock);
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &dead, ptrace_entry)
    {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
}

}  // namespace

extern "C" {

void proc_flush_task(struct task_struct *task);

void release_task(struct task_struct *p)
{
    struct task_struct *leader;
    int zap_leader;
repeat:
    // The task no longer counts against its user's process limit.
    atomic_dec(&p->real_cred->user->processes);
    write_lock_irq(&tasklist_lock);
    BUG_ON(!list_empty(&p->ptraced));
    if (unlikely(p->ptrace))
        __ptrace_unlink(p);
    BUG_ON(!list_empty(&p->ptrace_entry));
    __exit_signal(p);
    // A thread whose group leader is a zombie waiting for its threads was
    // the last: the leader may now be reported.
    zap_leader = 0;
    leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
        if (zap_leader)
            leader->exit_state = EXIT_DEAD;
    }
    write_unlock_irq(&tasklist_lock);
    proc_flush_task(p);
    call_rcu(&p->rcu, delayed_put_task_struct);
    p = leader;
    if (unlikely(zap_leader))
        goto repeat;
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

int is_current_pgrp_orphaned(void)
{
    read_lock(&tasklist_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return retval;
}

extern "C" void exit_thread(void);

void do_exit(long code)
{
    struct task_struct *tsk = current;
    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");
    task_thread_info(tsk)->addr_limit = USER_ADDR_LIMIT;
    if (unlikely(tsk->flags & PF_EXITING)) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        tsk->flags |= PF_EXITPIDONE;
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
    ptrace_event(PTRACE_EVENT_EXIT, code);
    exit_signals(tsk);  // sets PF_EXITING
    {
        unsigned long flags;
        raw_spin_lock_irqsave(&tsk->pi_lock, flags);
        raw_spin_unlock_irqrestore(&tsk->pi_lock, flags);
    }
    if (unlikely(preempt_count()))
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk),
               preempt_count());
    bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    if (group_dead && tsk->mm) {
        // The group's peak resident size, for its parent's usage report.
        auto *mm = static_cast<struct mm_struct *>(tsk->mm);
        unsigned long hiwater = mm->hiwater_rss;
        if (hiwater < get_mm_rss(mm))
            hiwater = get_mm_rss(mm);
        if (tsk->signal->maxrss < hiwater)
            tsk->signal->maxrss = hiwater;
    }
    tsk->exit_code = (int)code;
    // Leave the address space; the task runs on as a lazy user of it.
    mm_release(tsk, tsk->mm);
    if (tsk->mm) {
        auto *mm = static_cast<struct mm_struct *>(tsk->mm);
        // Keep the space alive as the lazy one the task still runs on; the
        // switch away from the dead task drops it.
        atomic_inc(&mm->mm_count);
        task_lock(tsk);
        tsk->mm = nullptr;
        task_unlock(tsk);
        mmput(mm);
        // A victim of the out-of-memory killer has given its memory back.
        unmark_oom_victim();
    }
    if (group_dead) {
        // The group's timers go first: none may signal a dying process.
        hrtimer_cancel(&tsk->signal->real_timer);
        exit_itimers(tsk->signal);
    }
    exit_sem(tsk);
    exit_shm(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    if (tsk->io_context)
        exit_io_context(tsk);
    exit_thread();
    if (group_dead)
        disassociate_ctty(1);
    splice_release_task_pipe(tsk);
    exit_task_namespaces(tsk);
    exit_task_work(tsk);
    exit_notify(tsk, group_dead);
    tsk->flags |= PF_EXITPIDONE;
    {
        unsigned long flags;
        raw_spin_lock_irqsave(&tsk->pi_lock, flags);
        raw_spin_unlock_irqrestore(&tsk->pi_lock, flags);
    }
    tsk->state = TASK_DEAD;
    tsk->flags |= PF_NOFREEZE;
    schedule();
    BUG();
    for (;;)
        ;
}

void complete_and_exit(struct completion *comp, long code)
{
    if (comp)
        complete(comp);
    do_exit(code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

void do_group_exit(int exit_code)
{
    struct signal_struct *sig = current->signal;
    BUG_ON(exit_code & 0x80);
    if (sig->flags & SIGNAL_GROUP_EXIT) {
        exit_code = sig->group_exit_code;
    } else if (!thread_group_empty(current)) {
        struct sighand_struct *const sighand = current->sighand;
        spin_lock_irq(&sighand->siglock);
        if (sig->flags & SIGNAL_GROUP_EXIT) {
            exit_code = sig->group_exit_code;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(current);
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

}  // extern "C"

// Waiting for children.
namespace {

struct wait_opts {
    enum pid_type wo_type;  // PIDTYPE_MAX: any child
    int wo_flags;
    struct pid *wo_pid;
    struct siginfo *wo_info;
    int *wo_stat;
    struct rusage *wo_rusage;
    wait_queue_t child_wait;
    int notask_error;
};

struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
    if (type != PIDTYPE_PID)
        task = task->group_leader;
    return task->pids[type].pid;
}

int eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
    return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

int eligible_child(struct wait_opts *wo, struct task_struct *p)
{
    if (!eligible_pid(wo, p))
        return 0;
    // A clone child reports to a parent that asked for clones only, and
    // the reverse, unless it asked for all.
    if (((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) && !(wo->wo_flags & __WALL))
        return 0;
    return 1;
}

// The report of a child left as it is: its usage, and the record of what
// it did. A fault stops at once with -EFAULT.
int wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, int pid, u32 uid, int why, int status)
{
    if (wo->wo_rusage) {
        // The child's own usage and that of the children it reaped.
        struct rusage r;
        getrusage(p, RUSAGE_BOTH, &r);
        if (copy_to_user(wo->wo_rusage, &r, sizeof(r)))
            return -EFAULT;
    }
    struct siginfo *infop = wo->wo_info;
    if (infop && (put_user((int)SIGCHLD, &infop->si_signo) || put_user(0, &infop->si_errno) ||
                  put_user(why, &infop->si_code) || put_user(pid, &infop->si_pid) ||
                  put_user(uid, &infop->si_uid) || put_user(status, &infop->si_status)))
        return -EFAULT;
    return pid;
}

// As above, with the wait status word too.
int report_child(struct wait_opts *wo, struct task_struct *p, int pid, int status, int why, int code,
                 u32 who)
{
    if (wo->wo_stat && put_user(status, wo->wo_stat))
        return -EFAULT;
    return wait_noreap_copyout(wo, p, pid, who, why, code);
}

void exit_code_to_info(int exit_code, int *why, int *status)
{
    if ((exit_code & 0x7f) == 0) {
        *why = CLD_EXITED;
        *status = exit_code >> 8;
    } else {
        *why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
        *status = exit_code & 0x7f;
    }
}

// Reaps a zombie (tasklist read-locked on entry, released here).
int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
    int pid = task_pid_vnr(p);
    u32 uid = task_uid(p);
    if (!(wo->wo_flags & WEXITED))
        return 0;
    if (unlikely(wo->wo_flags & WNOWAIT)) {
        int exit_code = p->exit_code;
        get_task_struct(p);
        read_unlock(&tasklist_lock);
        int why, status;
        exit_code_to_info(exit_code, &why, &status);
        int ret = wait_noreap_copyout(wo, p, pid, uid, why, status);
        put_task_struct(p);
        return ret;
    }
    // A leader traced from outside its real parent's group is handed on
    // to that parent after the tracer's report.
    int state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
    if (cmpxchg(&p->exit_state, EXIT_ZOMBIE, state) != EXIT_ZOMBIE)
        return 0;  // another waiter got it
    if (state == EXIT_DEAD && thread_group_leader(p)) {
        struct signal_struct *psig = current->signal, *sig = p->signal;
        spin_lock_irq(&current->sighand->siglock);
        psig->cutime += p->utime + sig->utime + sig->cutime;
        psig->cstime += p->stime + sig->stime + sig->cstime;
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        if (psig->cmaxrss < sig->maxrss)
            psig->cmaxrss = sig->maxrss;
        if (psig->cmaxrss < sig->cmaxrss)
            psig->cmaxrss = sig->cmaxrss;
        spin_unlock_irq(&current->sighand->siglock);
    }
    read_unlock(&tasklist_lock);
    int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    int why, code;
    exit_code_to_info(status, &why, &code);
    int retval = report_child(wo, p, pid, status, why, code, uid);
    if (state == EXIT_TRACE) {
        write_lock_irq(&tasklist_lock);
        if (p->ptrace)
            __ptrace_unlink(p);
        state = do_notify_parent(p, p->exit_signal) ? EXIT_DEAD : EXIT_ZOMBIE;
        p->exit_state = state;
        write_unlock_irq(&tasklist_lock);
    }
    if (state == EXIT_DEAD)
        release_task(p);
    return retval;
}

// Reports a stopped child once (tasklist read-locked; released when a
// report is made).
// The stop code a waiter may consume: the trace stop's for the tracer, the
// group stop's for the natural parent.
int *task_stopped_code(struct task_struct *p, bool ptrace)
{
    if (ptrace) {
        if (task_is_traced(p) && !(p->jobctl & JOBCTL_LISTENING))
            return &p->exit_code;
    } else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
        return &p->signal->group_exit_code;
    }
    return nullptr;
}

int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    if (!task_stopped_code(p, ptrace))
        return 0;
    int exit_code = 0;
    spin_lock_irq(&p->sighand->siglock);
    int *p_code = task_stopped_code(p, ptrace);
    if (p_code) {
        exit_code = *p_code;
        if (exit_code && !(wo->wo_flags & WNOWAIT))
            *p_code = 0;
    }
    spin_unlock_irq(&p->sighand->siglock);
    if (!exit_code)
        return 0;
    int pid = task_pid_vnr(p);
    u32 uid = task_uid(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    int ret = (wo->wo_flags & WNOWAIT) ? wait_noreap_copyout(wo, p, pid, uid, why, exit_code)
                                       : report_child(wo, p, pid, (exit_code << 8) | 0x7f, why, exit_code, uid);
    put_task_struct(p);
    return ret;
}

int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
        return 0;
    spin_lock_irq(&p->sighand->siglock);
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    spin_unlock_irq(&p->sighand->siglock);
    int pid = task_pid_vnr(p);
    u32 uid = task_uid(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    int ret = report_child(wo, p, pid, 0xffff, CLD_CONTINUED, SIGCONT, uid);
    put_task_struct(p);
    return ret;
}

int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
    int exit_state = READ_ONCE(p->exit_state);
    if (unlikely(exit_state == EXIT_DEAD))
        return 0;
    if (!eligible_child(wo, p))
        return 0;
    if (unlikely(exit_state == EXIT_TRACE)) {
        if (!ptrace)
            wo->notask_error = 0;
        return 0;
    }
    // A natural parent whose own group traces the child acts as tracer:
    // one stop is then not reported twice.
    if (likely(!ptrace) && unlikely(p->ptrace) && !ptrace_reparented(p))
        ptrace = 1;
    if (exit_state == EXIT_ZOMBIE) {
        if ((ptrace || !p->ptrace) && !(thread_group_leader(p) && !thread_group_empty(p) &&
                                         !(p->signal->flags & SIGNAL_GROUP_EXIT) &&
                                         atomic_read(&p->signal->live)))
            return wait_task_zombie(wo, p);
        if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }
    int ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    list_for_each_entry(p, &tsk->children, sibling)
    {
        int ret = wait_consider_task(wo, 0, p);
        if (ret)
            return ret;
    }
    // Then the tasks it traces, as their tracer.
    list_for_each_entry(p, &tsk->ptraced, ptrace_entry)
    {
        int ret = wait_consider_task(wo, 1, p);
        if (ret)
            return ret;
    }
    return 0;
}

int child_wait_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
    struct task_struct *p = static_cast<struct task_struct *>(key);
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

long do_wait(struct wait_opts *wo)
{
    long retval;
    wo->child_wait.flags = 0;
    wo->child_wait.func = child_wait_callback;
    wo->child_wait.private_ = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
    wo->notask_error = -ECHILD;
    if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type]))) {
        retval = wo->notask_error;
        goto end;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    read_lock(&tasklist_lock);
    {
        // The caller's own children first; a report releases the lock.
        retval = do_wait_thread(wo, current);
        if (retval)
            goto end;
        if (!(wo->wo_flags & __WNOTHREAD)) {
            struct task_struct *t;
            for_each_thread(current, t)
            {
                if (t == current)
                    continue;
                retval = do_wait_thread(wo, t);
                if (retval)
                    goto end;
            }
        }
    }
    read_unlock(&tasklist_lock);
    retval = wo->notask_error;
    if (!retval && !(wo->wo_flags & WNOHANG)) {
        retval = -ERESTARTSYS;
        if (!signal_pending(current)) {
            schedule();
            goto repeat;
        }
    }
end:
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

}  // namespace

extern "C" {

long sys_waitid(int which, int upid, struct siginfo *infop, int options, struct rusage *ru)
{
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    enum pid_type type;
    struct pid *pid = nullptr;
    switch (which) {
    case P_ALL:
        type = PIDTYPE_MAX;
        break;
    case P_PID:
        type = PIDTYPE_PID;
        if (upid <= 0)
            return -EINVAL;
        break;
    case P_PGID:
        type = PIDTYPE_PGID;
        if (upid <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if (type < PIDTYPE_MAX)
        pid = find_get_pid(upid);
    struct wait_opts wo = {};
    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = options;
    wo.wo_info = infop;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    if (ret > 0) {
        ret = 0;
    } else if (infop && ret == 0) {
        // Nothing to report: the record says so.
        if (put_user(0, &infop->si_signo) || put_user(0, &infop->si_errno) || put_user(0, &infop->si_code) ||
            put_user(0, &infop->si_pid) || put_user(0u, &infop->si_uid) || put_user(0, &infop->si_status))
            ret = -EFAULT;
    }
    put_pid(pid);
    return ret;
}

long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru)
{
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    enum pid_type type;
    struct pid *pid = nullptr;
    if (upid == -1) {
        type = PIDTYPE_MAX;
    } else if (upid < 0) {
        type = PIDTYPE_PGID;
        pid = find_get_pid(-upid);
    } else if (upid == 0) {
        type = PIDTYPE_PGID;
        pid = get_task_pid(current, PIDTYPE_PGID);
    } else {
        type = PIDTYPE_PID;
        pid = find_get_pid(upid);
    }
    struct wait_opts wo = {};
    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = options | WEXITED;
    wo.wo_stat = stat_addr;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    put_pid(pid);
    return ret;
}

long sys_waitpid(int pid, int *stat_addr, int options) { return sys_wait4(pid, stat_addr, options, nullptr); }

}  // extern "C"
