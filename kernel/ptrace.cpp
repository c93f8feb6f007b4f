// Process tracing: a tracer attaches to a tracee, which then stops for it
// at signals and events; while it is stopped the tracer reads and writes
// its memory, registers and signal state, then resumes or detaches it.
//
// Links: tracee->parent is the tracer while traced and tracee->ptrace_entry
// sits in the tracer's ptraced list; both change under tasklist_lock for
// writing. A tracee the tracer works on is held in the traced state without
// wake-kill (frozen) so that SIGKILL cannot pull it out midway.
#include <asm/uaccess.h>
#include <uapi/asm/ptrace.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/mm_area.h>
#include <vexlo/mutex.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/ptrace.h>
#include <vexlo/regset.h>
#include <vexlo/security.h>
#include <vexlo/string.h>
#include <vexlo/wait.h>

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state);

namespace {

bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }

// Holds tasklist_lock for writing with interrupts off for a scope.
class tasklist_write_guard {
  public:
    tasklist_write_guard() { write_lock_irq(&tasklist_lock); }
    ~tasklist_write_guard() { write_unlock_irq(&tasklist_lock); }
    tasklist_write_guard(const tasklist_write_guard &) = delete;
    tasklist_write_guard &operator=(const tasklist_write_guard &) = delete;
};

// Wakes a trace-stopped tracee (or, when it listens, only on a notify).
void ptrace_signal_wake_up(task_struct *t, bool resume) { signal_wake_up_state(t, resume ? __TASK_TRACED : 0); }

// Freezes a trace-stopped tracee: the tracer works on it without a SIGKILL
// waking it. False when it is not in a trace stop (or is listening).
bool ptrace_freeze_traced(task_struct *task)
{
    if (task->jobctl & JOBCTL_LISTENING)
        return false;
    bool ret = false;
    spin_lock_irq(&task->sighand->siglock);
    if (task_is_traced(task) && !__fatal_signal_pending(task)) {
        task->state = __TASK_TRACED;
        ret = true;
    }
    spin_unlock_irq(&task->sighand->siglock);
    return ret;
}

void ptrace_unfreeze_traced(task_struct *task)
{
    if (task->state != __TASK_TRACED)
        return;
    WARN_ON(!task->ptrace || task->parent != current);
    spin_lock_irq(&task->sighand->siglock);
    if (task->state == __TASK_TRACED) {
        // A SIGKILL that arrived meanwhile ends the stop at once.
        if (__fatal_signal_pending(task))
            wake_up_state(task, __TASK_TRACED);
        else
            task->state = TASK_TRACED;
    }
    spin_unlock_irq(&task->sighand->siglock);
}

// The caller must trace the child; unless ignore_state the child must be
// in a trace stop, and is then frozen and off the processor.
int ptrace_check_attach(task_struct *child, bool ignore_state)
{
    int ret = -ESRCH;
    read_lock(&tasklist_lock);
    if (child->ptrace && child->parent == current) {
        WARN_ON(child->state == __TASK_TRACED);
        if (ignore_state || ptrace_freeze_traced(child))
            ret = 0;
    }
    read_unlock(&tasklist_lock);
    if (!ret && !ignore_state && !wait_task_inactive(child, __TASK_TRACED)) {
        WARN_ON(child->state == __TASK_TRACED);
        ret = -ESRCH;
    }
    return ret;
}

int ptrace_attach(task_struct *task, long request, unsigned long addr, unsigned long flags)
{
    bool seize = request == PTRACE_SEIZE;
    if (seize) {
        if (addr != 0 || (flags & ~static_cast<unsigned long>(PTRACE_O_MASK)))
            return -EIO;
        flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
    } else {
        flags = PT_PTRACED;
    }
    if (task->flags & PF_KTHREAD)
        return -EPERM;
    if (same_thread_group(task, current))
        return -EPERM;
    // An exec changing the tracee's credentials must not race the check.
    if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    task_lock(task);
    int retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
    task_unlock(task);
    if (!retval) {
        tasklist_write_guard tl;
        retval = -EPERM;
        if (!task->exit_state && !task->ptrace) {
            if (ns_capable(&init_user_ns, CAP_SYS_PTRACE))
                flags |= PT_PTRACE_CAP;
            task->ptrace = static_cast<unsigned int>(flags);
            __ptrace_link(task, current);
            if (!seize)
                send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);
            vx::spin_guard sg(task->sighand->siglock);
            // A task already in a group stop moves into a trace stop; the
            // attach waits below until it has.
            if (task_is_stopped(task) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
                signal_wake_up_state(task, __TASK_STOPPED);
            retval = 0;
        }
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    if (!retval)
        out_of_line_wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, bit_wait, TASK_UNINTERRUPTIBLE);
    return retval;
}

int ptrace_traceme()
{
    int ret = -EPERM;
    tasklist_write_guard tl;
    if (!current->ptrace) {
        ret = cap_ptrace_traceme(current->parent);
        // A parent already exiting counts as an immediate detach.
        if (!ret && !(current->real_parent->flags & PF_EXITING)) {
            current->ptrace = PT_PTRACED;
            __ptrace_link(current, current->real_parent);
        }
    }
    return ret;
}

bool ignoring_children(sighand_struct *sigh)
{
    vx::spin_guard sg(sigh->siglock);
    return sigh->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
           (sigh->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT);
}

int ptrace_detach(task_struct *child, unsigned long data)
{
    if (data > _NSIG)
        return -EIO;
    ptrace_disable(child);
    clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    bool dead;
    {
        tasklist_write_guard tl;
        WARN_ON(!child->ptrace || child->exit_state);
        child->exit_code = static_cast<int>(data);
        dead = __ptrace_detach(current, child);
    }
    if (dead)
        release_task(child);
    return 0;
}

int ptrace_setoptions(task_struct *child, unsigned long data)
{
    if (data & ~static_cast<unsigned long>(PTRACE_O_MASK))
        return -EINVAL;
    unsigned int flags = child->ptrace & ~(PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
    child->ptrace = flags | static_cast<unsigned int>(data << PT_OPT_FLAG_SHIFT);
    return 0;
}

// Copies the current stop's siginfo out of (or into) the child, under its
// handler lock: -ESRCH without handlers, -EINVAL outside a stop.
int ptrace_xfer_siginfo(task_struct *child, siginfo_t *info, bool write)
{
    unsigned long flags;
    if (!__lock_task_sighand(child, &flags))
        return -ESRCH;
    int error = -EINVAL;
    if (child->last_siginfo) {
        if (write)
            *child->last_siginfo = *info;
        else
            *info = *child->last_siginfo;
        error = 0;
    }
    unlock_task_sighand(child, &flags);
    return error;
}

int ptrace_peek_siginfo(task_struct *child, unsigned long addr, unsigned long data)
{
    ptrace_peeksiginfo_args arg;
    if (copy_from_user(&arg, reinterpret_cast<void *>(addr), sizeof(arg)))
        return -EFAULT;
    if (arg.flags & ~static_cast<unsigned int>(PTRACE_PEEKSIGINFO_SHARED))
        return -EINVAL;
    if (arg.nr < 0)
        return -EINVAL;
    sigpending *pending =
        (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
    int i, ret = 0;
    for (i = 0; i < arg.nr;) {
        siginfo_t info;
        unsigned long long off = arg.off + static_cast<unsigned long long>(i);
        bool found = false;
        {
            vx::spin_guard_irqsave sg(child->sighand->siglock);
            sigqueue *q;
            list_for_each_entry(q, &pending->list, list)
            {
                if (!off--) {
                    info = q->info;
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            break;
        auto *slot = reinterpret_cast<siginfo_t *>(data) + i;
        if (copy_siginfo_to_user(slot, &info) || put_user(info.si_code, &slot->si_code)) {
            ret = -EFAULT;
            break;
        }
        i++;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    return i > 0 ? i : ret;
}

int ptrace_resume(task_struct *child, long request, unsigned long data)
{
    if (data > _NSIG)
        return -EIO;
    if (request == PTRACE_SYSCALL)
        set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    else
        clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    // No hardware single-step here: a debugger steps by planting breaks.
    if (request == PTRACE_SINGLESTEP)
        return -EIO;
    if (data && !thread_group_empty(current)) {
        vx::spin_guard_irqsave sg(child->sighand->siglock);
        child->exit_code = static_cast<int>(data);
    } else {
        child->exit_code = static_cast<int>(data);
    }
    wake_up_state(child, __TASK_TRACED);
    return 0;
}

int ptrace_regset(task_struct *child, long request, unsigned int type, unsigned long data)
{
    struct {
        u32 base, len;
    } iov;
    auto *uiov = reinterpret_cast<decltype(iov) *>(data);
    if (copy_from_user(&iov, uiov, sizeof(iov)))
        return -EFAULT;
    const user_regset_view *view = task_user_regset_view(child);
    const user_regset *rs = nullptr;
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == type)
            rs = &view->regsets[i];
    if (!rs || iov.len % rs->size)
        return -EINVAL;
    unsigned int len = min(iov.len, rs->n * rs->size);
    auto *buf = reinterpret_cast<void *>(static_cast<unsigned long>(iov.base));
    int ret;
    if (request == PTRACE_GETREGSET) {
        if (!rs->get)
            return -EOPNOTSUPP;
        if (!access_ok(VERIFY_WRITE, buf, len))
            return -EFAULT;
        ret = rs->get(child, rs, 0, len, nullptr, buf);
    } else {
        if (!rs->set)
            return -EOPNOTSUPP;
        if (!access_ok(VERIFY_READ, buf, len))
            return -EFAULT;
        ret = rs->set(child, rs, 0, len, nullptr, buf);
    }
    if (!ret && put_user(len, &uiov->len))
        ret = -EFAULT;
    return ret;
}

}  // namespace

extern "C" {

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
    BUG_ON(!list_empty(&child->ptrace_entry));
    list_add(&child->ptrace_entry, &new_parent->ptraced);
    child->parent = new_parent;
}

void __ptrace_unlink(struct task_struct *child)
{
    BUG_ON(!child->ptrace);
    child->ptrace = 0;
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);
    vx::spin_guard sg(child->sighand->siglock);
    task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
    task_clear_jobctl_trapping(child);
    // A group stop still in effect takes the child back once untraced.
    if (!(child->flags & PF_EXITING) &&
        ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
        child->jobctl |= JOBCTL_STOP_PENDING;
        if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
            child->jobctl |= SIGSTOP;
    }
    if ((child->jobctl & JOBCTL_STOP_PENDING) || task_is_traced(child))
        ptrace_signal_wake_up(child, true);
}

bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
    __ptrace_unlink(p);
    if (p->exit_state != EXIT_ZOMBIE)
        return false;
    bool dead = !thread_group_leader(p);
    if (!dead && thread_group_empty(p)) {
        if (!same_thread_group(p->real_parent, tracer)) {
            dead = do_notify_parent(p, p->exit_signal);
        } else if (ignoring_children(tracer->sighand)) {
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    if (dead)
        p->exit_state = EXIT_DEAD;
    return dead;
}

void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry)
    {
        if (unlikely(p->ptrace & PT_EXITKILL))
            send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
        if (__ptrace_detach(tracer, p))
            list_add(&p->ptrace_entry, dead);
    }
}

int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int this_len = min(len, static_cast<int>(sizeof(buf)));
        int retval = access_process_vm(tsk, src, buf, this_len, 0);
        if (!retval) {
            if (copied)
                break;
            return -EIO;
        }
        if (copy_to_user(dst, buf, retval))
            return -EFAULT;
        copied += retval;
        src += retval;
        dst += retval;
        len -= retval;
    }
    return copied;
}

int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int this_len = min(len, static_cast<int>(sizeof(buf)));
        if (copy_from_user(buf, src, this_len))
            return -EFAULT;
        int retval = access_process_vm(tsk, dst, buf, this_len, 1);
        if (!retval) {
            if (copied)
                break;
            return -EIO;
        }
        copied += retval;
        src += retval;
        dst += retval;
        len -= retval;
    }
    return copied;
}

int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
    unsigned long tmp;
    if (access_process_vm(tsk, addr, &tmp, sizeof(tmp), 0) != sizeof(tmp))
        return -EIO;
    return put_user(tmp, reinterpret_cast<unsigned long *>(data)) ? -EFAULT : 0;
}

int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
    return access_process_vm(tsk, addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
}

int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    siginfo_t siginfo;
    unsigned long flags;
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
        return put_user(child->ptrace_message, reinterpret_cast<u32 *>(data)) ? -EFAULT : 0;
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGINFO: {
        int ret = ptrace_xfer_siginfo(child, &siginfo, false);
        if (!ret)
            ret = copy_siginfo_to_user(reinterpret_cast<siginfo_t *>(data), &siginfo);
        return ret;
    }
    case PTRACE_SETSIGINFO:
        if (copy_from_user(&siginfo, reinterpret_cast<void *>(data), sizeof(siginfo)))
            return -EFAULT;
        return ptrace_xfer_siginfo(child, &siginfo, true);
    case PTRACE_GETSIGMASK:
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        return copy_to_user(reinterpret_cast<void *>(data), &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        sigset_t newset;
        if (copy_from_user(&newset, reinterpret_cast<void *>(data), sizeof(newset)))
            return -EFAULT;
        sigdelsetmask(&newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
        vx::spin_guard_irqsave sg(child->sighand->siglock);
        child->blocked = newset;
        return 0;
    }
    case PTRACE_INTERRUPT:
        if (!(child->ptrace & PT_SEIZED))
            return -EIO;
        if (!__lock_task_sighand(child, &flags))
            return -EIO;
        // Traps the child; a listening one is woken from its stop too.
        if (task_set_jobctl_pending(child, JOBCTL_TRAP_STOP))
            ptrace_signal_wake_up(child, child->jobctl & JOBCTL_LISTENING);
        unlock_task_sighand(child, &flags);
        return 0;
    case PTRACE_LISTEN: {
        if (!(child->ptrace & PT_SEIZED))
            return -EIO;
        if (!__lock_task_sighand(child, &flags))
            return -EIO;
        int ret = -EIO;
        siginfo_t *si = child->last_siginfo;
        if (si && (si->si_code >> 8) == PTRACE_EVENT_STOP) {
            child->jobctl |= JOBCTL_LISTENING;
            // A notification that came meanwhile is delivered at once.
            if (child->jobctl & JOBCTL_TRAP_NOTIFY)
                ptrace_signal_wake_up(child, true);
            ret = 0;
        }
        unlock_task_sighand(child, &flags);
        return ret;
    }
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
        return ptrace_regset(child, request, static_cast<unsigned int>(addr), data);
    case PTRACE_KILL:
        if (child->exit_state)
            return 0;
        return ptrace_resume(child, request, SIGKILL);
    case PTRACE_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        return ptrace_resume(child, request, data);
    default:
        return -EIO;
    }
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
    if (request == PTRACE_TRACEME)
        return ptrace_traceme();
    rcu_read_lock();
    struct task_struct *child = find_task_by_vpid(static_cast<int>(pid));
    if (child)
        get_task_struct(child);
    rcu_read_unlock();
    if (!child)
        return -ESRCH;
    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            if (ret || request != PTRACE_DETACH)
                ptrace_unfreeze_traced(child);
        }
    }
    put_task_struct(child);
    return ret;
}

}  // extern "C"
