// Process groups and sessions: setpgid, getpgid, getpgrp, getsid, setsid.
// Group and session links of thread-group leaders change under
// tasklist_lock held for writing.
#include <vexlo/errno.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>

extern "C" {
void proc_clear_tty(struct task_struct *p);
}

namespace {

// Whether a group has a member in the given session.
bool pgrp_in_session(struct pid *pgrp, struct pid *session)
{
    for (struct hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        struct pid_link *link = container_of(n, struct pid_link, node) - PIDTYPE_PGID;
        if (task_session(container_of(link, struct task_struct, pids[0])) == session)
            return true;
    }
    return false;
}

bool pid_has_tasks(struct pid *pid, enum pid_type type) { return pid && pid->tasks[type].first; }

}  // namespace

extern "C" {

long sys_setpgid(int pid, int pgid)
{
    struct task_struct *group_leader = current->group_leader;
    if (!pid)
        pid = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;
    write_lock_irq(&tasklist_lock);
    long err = -ESRCH;
    struct task_struct *p = find_task_by_vpid(pid);
    if (!p)
        goto out;
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;
    if (p->real_parent->tgid == group_leader->tgid) {
        // A child of the caller: same session, and not yet executed.
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }
    err = -EPERM;
    if (p->signal->leader)
        goto out;
    {
        struct pid *pgrp = task_pid(p);
        if (pgid != pid) {
            pgrp = find_vpid(pgid);
            if (!pid_has_tasks(pgrp, PIDTYPE_PGID) || !pgrp_in_session(pgrp, task_session(group_leader)))
                goto out;
        }
        if (task_pgrp(p) != pgrp)
            change_pid(p, PIDTYPE_PGID, pgrp);
    }
    err = 0;
out:
    write_unlock_irq(&tasklist_lock);
    return err;
}

namespace {
long get_group_id(int pid, enum pid_type type)
{
    rcu_read_lock();
    long ret;
    if (!pid) {
        ret = pid_vnr(type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current));
    } else {
        struct task_struct *p = find_task_by_vpid(pid);
        struct pid *grp = p ? (type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p)) : nullptr;
        ret = grp ? pid_vnr(grp) : -ESRCH;
    }
    rcu_read_unlock();
    return ret;
}
}  // namespace

long sys_getpgid(int pid) { return get_group_id(pid, PIDTYPE_PGID); }
long sys_getpgrp(void) { return get_group_id(0, PIDTYPE_PGID); }
long sys_getsid(int pid) { return get_group_id(pid, PIDTYPE_SID); }

// The caller's thread group starts a session and a group of its own and
// leaves its controlling terminal behind.
long sys_setsid(void)
{
    struct task_struct *group_leader = current->group_leader;
    struct pid *sid = task_pid(group_leader);
    long err = -EPERM;
    write_lock_irq(&tasklist_lock);
    if (group_leader->signal->leader)
        goto out;
    // A group already named by our number would end up in two sessions.
    if (pid_has_tasks(sid, PIDTYPE_PGID))
        goto out;
    group_leader->signal->leader = 1;
    if (task_session(group_leader) != sid)
        change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid)
        change_pid(group_leader, PIDTYPE_PGID, sid);
    err = pid_vnr(sid);
out:
    write_unlock_irq(&tasklist_lock);
    if (err > 0)
        proc_clear_tty(group_leader);
    return err;
}

}  // extern "C"
