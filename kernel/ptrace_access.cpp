// Who may look into another task: the access test that /proc, the
// cross-process memory calls and tracing share, and the address-space
// lookup built on it. The dumpable setting of an address space lives in
// the low two bits of its flags.
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/err.h>
#include <vexlo/bug.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>

extern "C" {

void set_dumpable(struct mm_struct *mm, int value)
{
    if (WARN_ON(static_cast<unsigned>(value) > SUID_DUMP_ROOT))
        return;
    unsigned long old = READ_ONCE(mm->flags);
    WRITE_ONCE(mm->flags, (old & ~MMF_DUMPABLE_MASK) | static_cast<unsigned long>(value));
}

int get_dumpable(struct mm_struct *mm) { return static_cast<int>(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK); }

static bool same_thread_group(struct task_struct *a, struct task_struct *b)
{
    return a->signal == b->signal;
}

static bool ptrace_has_cap(struct task_struct *task, unsigned int mode)
{
    (void)task;
    // One user namespace: the capability is judged in the initial one.
    if (mode & PTRACE_MODE_NOAUDIT)
        return has_capability_noaudit(current, CAP_SYS_PTRACE);
    return capable(CAP_SYS_PTRACE);
}

/* 0 or -EPERM; the caller holds the task lock. */
int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    const struct cred *cred = current_cred(), *tcred;
    bool fscreds = mode & PTRACE_MODE_FSCREDS, realcreds = mode & PTRACE_MODE_REALCREDS;
    if (fscreds == realcreds) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    if (same_thread_group(task, current))
        return 0;
    kuid_t caller_uid = fscreds ? cred->fsuid : cred->uid;
    kgid_t caller_gid = fscreds ? cred->fsgid : cred->gid;
    rcu_read_lock();
    tcred = task->real_cred;
    bool same_ids = caller_uid == tcred->euid && caller_uid == tcred->suid && caller_uid == tcred->uid &&
                    caller_gid == tcred->egid && caller_gid == tcred->sgid && caller_gid == tcred->gid;
    kernel_cap_t tcaps = tcred->cap_permitted;
    rcu_read_unlock();
    if (!same_ids && !ptrace_has_cap(task, mode))
        return -EPERM;
    // A task without an address space (a kernel thread, a zombie) counts
    // as not dumpable.
    auto *mm = static_cast<struct mm_struct *>(task->mm);
    if ((!mm || get_dumpable(mm) != SUID_DUMP_USER) && !ptrace_has_cap(task, mode))
        return -EPERM;
    // The caller must already hold every capability the task could use.
    kernel_cap_t caller_caps = fscreds ? cred->cap_effective : cred->cap_permitted;
    if (cap_issubset(tcaps, caller_caps))
        return 0;
    return ptrace_has_cap(task, mode) ? 0 : -EPERM;
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

/* The task's address space with a user reference, NULL when it has none,
 * or an error when the caller may not inspect it. */
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err)
        return static_cast<struct mm_struct *>(ERR_PTR(err));
    struct mm_struct *mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = static_cast<struct mm_struct *>(ERR_PTR(-EACCES));
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    return mm;
}

}  // extern "C"
