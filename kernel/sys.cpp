// Identity system calls: reading and changing the user and group ids.
// Every change prepares a private copy of the credentials, checks it
// against the current ones, lets the capability rules adjust it and
// commits it; a refusal leaves the caller as it was.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>

namespace {

inline bool setuid_capable() { return ns_capable(current_cred()->user_ns, CAP_SETUID); }
inline bool setgid_capable() { return ns_capable(current_cred()->user_ns, CAP_SETGID); }

// Moves prepared credentials to the per-user record of their uid.
int set_user(cred *n)
{
    user_struct *new_user = alloc_uid(n->uid);
    if (!new_user)
        return -EAGAIN;
    // The limit is enforced by the next program execution, not here.
    if ((unsigned long)atomic_read(&new_user->processes) >= rlimit(RLIMIT_NPROC) &&
        new_user != &root_user)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
    free_uid(n->user);
    n->user = new_user;
    return 0;
}

inline long fail(cred *n, long err)
{
    abort_creds(n);
    return err;
}

}  // namespace

extern "C" {

long sys_getpid(void) { return current->tgid; }
long sys_gettid(void) { return current->pid; }
long sys_getppid(void)
{
    rcu_read_lock();
    task_struct *p = READ_ONCE(current->real_parent);
    long pid = p ? p->tgid : 0;
    rcu_read_unlock();
    return pid;
}
long sys_getuid(void) { return current_uid(); }
long sys_geteuid(void) { return current_euid(); }
long sys_getgid(void) { return current_gid(); }
long sys_getegid(void) { return current_egid(); }

long sys_setuid(kuid_t uid)
{
    if (!uid_valid(uid))
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    if (setuid_capable()) {
        n->suid = n->uid = uid;
        if (uid != old->uid && set_user(n) < 0)
            return fail(n, -EAGAIN);
    } else if (uid != old->uid && uid != old->suid) {
        return fail(n, -EPERM);
    }
    n->fsuid = n->euid = uid;
    long ret = cap_task_fix_setuid(n, old, LSM_SETID_ID);
    if (ret < 0)
        return fail(n, ret);
    return commit_creds(n);
}

long sys_setreuid(kuid_t ruid, kuid_t euid)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    if (ruid != INVALID_UID) {
        n->uid = ruid;
        if (old->uid != ruid && old->euid != ruid && !setuid_capable())
            return fail(n, -EPERM);
    }
    if (euid != INVALID_UID) {
        n->euid = euid;
        if (old->uid != euid && old->euid != euid && old->suid != euid && !setuid_capable())
            return fail(n, -EPERM);
    }
    if (n->uid != old->uid && set_user(n) < 0)
        return fail(n, -EAGAIN);
    if (ruid != INVALID_UID || (euid != INVALID_UID && euid != old->uid))
        n->suid = n->euid;
    n->fsuid = n->euid;
    long ret = cap_task_fix_setuid(n, old, LSM_SETID_RE);
    if (ret < 0)
        return fail(n, ret);
    return commit_creds(n);
}

long sys_setresuid(kuid_t ruid, kuid_t euid, kuid_t suid)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    auto own = [old](kuid_t id) { return id == INVALID_UID || id == old->uid || id == old->euid || id == old->suid; };
    if (!setuid_capable() && !(own(ruid) && own(euid) && own(suid)))
        return fail(n, -EPERM);
    if (ruid != INVALID_UID) {
        n->uid = ruid;
        if (ruid != old->uid && set_user(n) < 0)
            return fail(n, -EAGAIN);
    }
    if (euid != INVALID_UID)
        n->euid = euid;
    if (suid != INVALID_UID)
        n->suid = suid;
    n->fsuid = n->euid;
    long ret = cap_task_fix_setuid(n, old, LSM_SETID_RES);
    if (ret < 0)
        return fail(n, ret);
    return commit_creds(n);
}

static long put_three(u32 *a, u32 *b, u32 *c, u32 x, u32 y, u32 z)
{
    if (copy_to_user(a, &x, 4))
        return -EFAULT;
    if (copy_to_user(b, &y, 4))
        return -EFAULT;
    if (copy_to_user(c, &z, 4))
        return -EFAULT;
    return 0;
}

long sys_getresuid(kuid_t *ruidp, kuid_t *euidp, kuid_t *suidp)
{
    const cred *c = current_cred();
    return put_three(ruidp, euidp, suidp, c->uid, c->euid, c->suid);
}

long sys_getresgid(kgid_t *rgidp, kgid_t *egidp, kgid_t *sgidp)
{
    const cred *c = current_cred();
    return put_three(rgidp, egidp, sgidp, c->gid, c->egid, c->sgid);
}

long sys_setfsuid(kuid_t uid)
{
    const cred *old = current_cred();
    kuid_t old_fsuid = old->fsuid;
    if (!uid_valid(uid))
        return old_fsuid;
    cred *n = prepare_creds();
    if (!n)
        return old_fsuid;
    if ((uid == old->uid || uid == old->euid || uid == old->suid || uid == old->fsuid ||
         setuid_capable()) &&
        uid != old_fsuid) {
        n->fsuid = uid;
        if (cap_task_fix_setuid(n, old, LSM_SETID_FS) == 0) {
            commit_creds(n);
            return old_fsuid;
        }
    }
    abort_creds(n);
    return old_fsuid;
}

long sys_setgid(kgid_t gid)
{
    if (!gid_valid(gid))
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    if (setgid_capable())
        n->gid = n->egid = n->sgid = n->fsgid = gid;
    else if (gid == old->gid || gid == old->sgid)
        n->egid = n->fsgid = gid;
    else
        return fail(n, -EPERM);
    return commit_creds(n);
}

long sys_setregid(kgid_t rgid, kgid_t egid)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    if (rgid != INVALID_GID) {
        if (old->gid == rgid || old->egid == rgid || setgid_capable())
            n->gid = rgid;
        else
            return fail(n, -EPERM);
    }
    if (egid != INVALID_GID) {
        if (old->gid == egid || old->egid == egid || old->sgid == egid || setgid_capable())
            n->egid = egid;
        else
            return fail(n, -EPERM);
    }
    if (rgid != INVALID_GID || (egid != INVALID_GID && egid != old->gid))
        n->sgid = n->egid;
    n->fsgid = n->egid;
    return commit_creds(n);
}

long sys_setresgid(kgid_t rgid, kgid_t egid, kgid_t sgid)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    auto own = [old](kgid_t id) { return id == INVALID_GID || id == old->gid || id == old->egid || id == old->sgid; };
    if (!setgid_capable() && !(own(rgid) && own(egid) && own(sgid)))
        return fail(n, -EPERM);
    if (rgid != INVALID_GID)
        n->gid = rgid;
    if (egid != INVALID_GID)
        n->egid = egid;
    if (sgid != INVALID_GID)
        n->sgid = sgid;
    n->fsgid = n->egid;
    return commit_creds(n);
}

long sys_setfsgid(kgid_t gid)
{
    const cred *old = current_cred();
    kgid_t old_fsgid = old->fsgid;
    if (!gid_valid(gid))
        return old_fsgid;
    cred *n = prepare_creds();
    if (!n)
        return old_fsgid;
    if ((gid == old->gid || gid == old->egid || gid == old->sgid || gid == old->fsgid ||
         setgid_capable()) &&
        gid != old_fsgid) {
        n->fsgid = gid;
        commit_creds(n);
        return old_fsgid;
    }
    abort_creds(n);
    return old_fsgid;
}

// A task's soft limit, for the address-space code that does not include
// the thread-group record.
unsigned long task_rlimit_cur(struct task_struct *tsk, unsigned int limit) { return task_rlimit(tsk, (int)limit); }

}  // extern "C"
