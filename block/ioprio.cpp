// I/O priorities: ioprio_set and ioprio_get for a process, a process group
// or a user's processes.
#include <vexlo/blkdev.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/iocontext.h>
#include <vexlo/pid.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>

extern "C" {

// A task without an I/O context reports class none, level 4.
static int task_ioprio(struct task_struct *p)
{
    task_lock(p);
    int prio = p->io_context ? p->io_context->ioprio : IOPRIO_NORM;
    task_unlock(p);
    return prio;
}

int set_task_ioprio(struct task_struct *task, int ioprio)
{
    const struct cred *cred = current_cred(), *tcred;
    rcu_read_lock();
    tcred = task->real_cred;
    if (tcred->uid != cred->euid && tcred->uid != cred->uid && !capable(CAP_SYS_NICE)) {
        rcu_read_unlock();
        return -EPERM;
    }
    rcu_read_unlock();
    int err = cap_task_setioprio(task, ioprio);
    if (err)
        return err;
    // Without memory the priority is simply not kept: still a success.
    struct io_context *ioc = get_task_io_context(task, GFP_ATOMIC, -1);
    if (ioc) {
        ioc->ioprio = (unsigned short)ioprio;
        put_io_context(ioc);
    }
    return 0;
}

int ioprio_best(unsigned short aprio, unsigned short bprio)
{
    unsigned short aclass, bclass;
    if (!ioprio_valid(aprio))
        aprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
    if (!ioprio_valid(bprio))
        bprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
    aclass = IOPRIO_PRIO_CLASS(aprio);
    bclass = IOPRIO_PRIO_CLASS(bprio);
    if (aclass == bclass)
        return min(aprio, bprio);
    if (aclass > bclass)
        return bprio;
    return aprio;
}

// Calls fn on every task the selector names, stopping at the first error;
// -ESRCH when it names none, -EINVAL for an unknown selector. Runs under
// the RCU read lock.
static int for_each_ioprio_target(int which, int who, int (*fn)(struct task_struct *, void *), void *arg)
{
    struct task_struct *p, *g;
    int ret = -ESRCH;
    switch (which) {
    case IOPRIO_WHO_PROCESS:
        p = who ? find_task_by_vpid(who) : current;
        return p ? fn(p, arg) : -ESRCH;
    case IOPRIO_WHO_PGRP: {
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (!pgrp)
            return -ESRCH;
        for_each_process(g)
        {
            if (task_pgrp(g) != pgrp)
                continue;
            for_each_thread(g, p)
            {
                ret = fn(p, arg);
                if (ret < 0)
                    return ret;
            }
        }
        return ret;
    }
    case IOPRIO_WHO_USER: {
        kuid_t uid = who ? (kuid_t)who : current_uid();
        if (uid == INVALID_UID)
            return -ESRCH;
        for_each_process(g)
        {
            for_each_thread(g, p)
            {
                if (p->real_cred->uid != uid)
                    continue;
                ret = fn(p, arg);
                if (ret < 0)
                    return ret;
            }
        }
        return ret;
    }
    default:
        return -EINVAL;
    }
}

static int set_one(struct task_struct *p, void *arg) { return set_task_ioprio(p, *(int *)arg); }

long sys_ioprio_set(int which, int who, int ioprio)
{
    int cls = IOPRIO_PRIO_CLASS(ioprio);
    int data = IOPRIO_PRIO_DATA(ioprio);
    switch (cls) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        if (data >= IOPRIO_BE_NR || data < 0)
            return -EINVAL;
        break;
    case IOPRIO_CLASS_IDLE:
        break;
    case IOPRIO_CLASS_NONE:
        if (data)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    rcu_read_lock();
    int ret = for_each_ioprio_target(which, who, set_one, &ioprio);
    rcu_read_unlock();
    return ret;
}

// Combines the priorities of the tasks met: the first one's value as it
// is, then the better of the two.
static int best_one(struct task_struct *p, void *arg)
{
    int *best = (int *)arg;
    int prio = task_ioprio(p);
    *best = *best < 0 ? prio : ioprio_best(*best, prio);
    return 0;
}

long sys_ioprio_get(int which, int who)
{
    int best = -1;
    rcu_read_lock();
    int ret = for_each_ioprio_target(which, who, best_one, &best);
    rcu_read_unlock();
    return ret < 0 ? ret : best;
}

long ioprio_set(int which, int who, int ioprio) __attribute__((alias("sys_ioprio_set")));
long ioprio_get(int which, int who) __attribute__((alias("sys_ioprio_get")));

}  // extern "C"
