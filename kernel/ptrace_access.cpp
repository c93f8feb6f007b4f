// Whether the caller may reach into another task: its memory through
// /proc and process_vm_readv/writev, and its address space through
// mm_access. Same ids or CAP_SYS_PTRACE, a dumpable address space or
// CAP_SYS_PTRACE, and capabilities that cover the target's.
#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10

namespace {

constexpr unsigned long MMF_DUMPABLE_MASK = 3;
constexpr unsigned long SUID_DUMP_USER = 1;

bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
    if (mode & PTRACE_MODE_NOAUDIT)
        return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
    return ns_capable(ns, CAP_SYS_PTRACE);
}

}  // namespace

extern "C" {

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    const struct cred *cred = current_cred(), *tcred;
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        printk(KERN_WARNING "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    if (task->signal == current->signal)
        return 0;
    kuid_t caller_uid;
    kgid_t caller_gid;
    if (mode & PTRACE_MODE_FSCREDS) {
        caller_uid = cred->fsuid;
        caller_gid = cred->fsgid;
    } else {
        caller_uid = cred->uid;
        caller_gid = cred->gid;
    }
    rcu_read_lock();
    tcred = task->real_cred;
    if (caller_uid == tcred->euid && caller_uid == tcred->suid && caller_uid == tcred->uid &&
        caller_gid == tcred->egid && caller_gid == tcred->sgid && caller_gid == tcred->gid)
        goto ok;
    if (ptrace_has_cap(tcred->user_ns, mode))
        goto ok;
    rcu_read_unlock();
    return -EPERM;
ok:
    rcu_read_unlock();
    {
        auto *mm = static_cast<struct mm_struct *>(task->mm);
        if ((!mm || (mm->flags & MMF_DUMPABLE_MASK) != SUID_DUMP_USER) &&
            !ptrace_has_cap(task->real_cred->user_ns, mode))
            return -EPERM;
    }
    return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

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
