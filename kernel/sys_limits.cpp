// Resource limits, usage reports and nice priorities: getrlimit,
// setrlimit, prlimit64, getrusage, times, getpriority, setpriority.
// Limits live in the thread group's signal record and change under the
// group leader's task lock with tasklist_lock read-held, so the record
// cannot go away under a change made for another process.
#include <asm/uaccess.h>
#include <uapi/asm/resource.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>
#include <vexlo/string.h>

#define RUSAGE_BOTH (-2)

extern "C" {
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
               struct rlimit *old_rlim);
void getrusage(struct task_struct *p, int who, struct rusage *r);
long jiffies_to_clock_t(unsigned long x);
bool can_nice(const struct task_struct *p, int nice);
u64 jiffies_64_to_clock_t(u64 x);
}

namespace {

// 64-bit user values: anything from 0xffffffff up is unlimited.
unsigned long rlim64_to_rlim(u64 v)
{
    if ((v >> 32) != 0 || (u32)v == 0xffffffffu)
        return RLIM_INFINITY;
    return (unsigned long)v;
}

u64 rlim_to_rlim64(unsigned long v) { return v == RLIM_INFINITY ? RLIM64_INFINITY : (u64)v; }

void ticks_to_timeval(unsigned long ticks, struct timeval *tv)
{
    tv->tv_sec = (s32)(ticks / HZ);
    tv->tv_usec = (s32)(ticks % HZ * (1000000 / HZ));
}

// Another process's limits may be read or changed by a caller whose real
// ids match all of its ids, or that holds CAP_SYS_RESOURCE.
bool check_prlimit_permission(struct task_struct *task)
{
    const struct cred *cred = current_cred(), *tcred = task->real_cred;
    if (current == task)
        return true;
    if (cred->uid == tcred->euid && cred->uid == tcred->suid && cred->uid == tcred->uid &&
        cred->gid == tcred->egid && cred->gid == tcred->sgid && cred->gid == tcred->gid)
        return true;
    return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
}

void add_task_counters(struct rusage *r, struct task_struct *t)
{
    r->ru_nvcsw += (s32)t->nvcsw;
    r->ru_nivcsw += (s32)t->nivcsw;
    r->ru_minflt += (s32)t->min_flt;
    r->ru_majflt += (s32)t->maj_flt;
}

// Whether the caller may change p's nice value to niceval; the previous
// result is kept unless this one is an error or the first success.
int set_one_prio(struct task_struct *p, int niceval, int error)
{
    const struct cred *cred = current_cred(), *pcred = p->real_cred;
    if (pcred->uid != cred->euid && pcred->euid != cred->euid &&
        !ns_capable(pcred->user_ns, CAP_SYS_NICE))
        return -EPERM;
    if (niceval < PRIO_TO_NICE(p->static_prio) && !can_nice(p, niceval))
        return -EACCES;
    int no_nice = cap_task_setnice(p, niceval);
    if (no_nice)
        return no_nice;
    set_user_nice(p, niceval);
    return error == -ESRCH ? 0 : error;
}

struct prio_walk {
    int niceval;
    int result;   // setpriority: running result; getpriority: largest 20 - nice
    bool set;
};

void prio_visit(struct task_struct *t, prio_walk *w)
{
    if (w->set) {
        w->result = set_one_prio(t, w->niceval, w->result);
        return;
    }
    int value = 20 - PRIO_TO_NICE(t->static_prio);
    if (value > w->result)
        w->result = value;
}

int prio_visit_group(struct task_struct *leader, void *data)
{
    struct task_struct *t;
    for_each_thread(leader, t)
        prio_visit(t, static_cast<prio_walk *>(data));
    return 0;
}

// Visits the targets of which/who (tasklist_lock read-held by the caller);
// false when which is not known.
bool prio_walk_targets(int which, int who, prio_walk *w)
{
    switch (which) {
    case PRIO_PROCESS: {
        struct task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            prio_visit(p, w);
        return true;
    }
    case PRIO_PGRP: {
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (pgrp)
            for_each_pgrp_task(pgrp, prio_visit_group, w);
        return true;
    }
    case PRIO_USER: {
        kuid_t uid = who ? (kuid_t)who : current_uid();
        struct user_struct *user = find_user(uid);
        if (!user)
            return true;  // no record: the user has no processes
        struct task_struct *g, *t;
        for_each_process(g) {
            for_each_thread(g, t)
                if (t->real_cred->uid == uid)
                    prio_visit(t, w);
        }
        free_uid(user);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

extern "C" {

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
               struct rlimit *old_rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
            return -EPERM;
    }
    int retval = 0;
    read_lock(&tasklist_lock);
    if (!tsk->sighand) {
        read_unlock(&tasklist_lock);
        return -ESRCH;
    }
    struct rlimit *rlim = tsk->signal->rlim + resource;
    task_lock(tsk->group_leader);
    if (new_rlim) {
        if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
            retval = -EPERM;
        // A soft CPU limit of 0 means "never set" to the CPU-time timers.
        if (!retval && resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
            new_rlim->rlim_cur = 1;
    }
    if (!retval) {
        if (old_rlim)
            *old_rlim = *rlim;
        if (new_rlim)
            *rlim = *new_rlim;
    }
    task_unlock(tsk->group_leader);
    if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
        update_rlimit_cpu(tsk, new_rlim->rlim_cur);
    read_unlock(&tasklist_lock);
    return retval;
}

long sys_getrlimit(unsigned int resource, struct rlimit *rlim)
{
    struct rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret && copy_to_user(rlim, &value, sizeof(value)))
        ret = -EFAULT;
    return ret;
}

long sys_setrlimit(unsigned int resource, struct rlimit *rlim)
{
    struct rlimit value;
    if (copy_from_user(&value, rlim, sizeof(value)))
        return -EFAULT;
    return do_prlimit(current, resource, &value, nullptr);
}

long sys_prlimit64(int pid, unsigned int resource, const struct rlimit64 *new_rlim,
                   struct rlimit64 *old_rlim)
{
    struct rlimit64 old64, new64;
    struct rlimit old, nw;
    if (new_rlim) {
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        nw.rlim_cur = rlim64_to_rlim(new64.rlim_cur);
        nw.rlim_max = rlim64_to_rlim(new64.rlim_max);
    }
    rcu_read_lock();
    struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    if (!check_prlimit_permission(tsk)) {
        rcu_read_unlock();
        return -EPERM;
    }
    get_task_struct(tsk);
    rcu_read_unlock();
    int ret = do_prlimit(tsk, resource, new_rlim ? &nw : nullptr, old_rlim ? &old : nullptr);
    if (!ret && old_rlim) {
        old64.rlim_cur = rlim_to_rlim64(old.rlim_cur);
        old64.rlim_max = rlim_to_rlim64(old.rlim_max);
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }
    put_task_struct(tsk);
    return ret;
}

// The usage record of p for who (self, children, both or thread).
void getrusage(struct task_struct *p, int who, struct rusage *r)
{
    memset(r, 0, sizeof(*r));
    unsigned long utime = 0, stime = 0, maxrss = 0;
    if (who == RUSAGE_THREAD) {
        utime = p->utime;
        stime = p->stime;
        add_task_counters(r, p);
        maxrss = p->signal->maxrss;
    } else {
        unsigned long flags;
        if (!__lock_task_sighand(p, &flags))
            return;
        struct signal_struct *sig = p->signal;
        if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
            utime = sig->cutime;
            stime = sig->cstime;
            r->ru_nvcsw = (s32)sig->cnvcsw;
            r->ru_nivcsw = (s32)sig->cnivcsw;
            r->ru_minflt = (s32)sig->cmin_flt;
            r->ru_majflt = (s32)sig->cmaj_flt;
            maxrss = sig->cmaxrss;
        }
        if (who != RUSAGE_CHILDREN) {
            utime += sig->utime;
            stime += sig->stime;
            r->ru_nvcsw += (s32)sig->nvcsw;
            r->ru_nivcsw += (s32)sig->nivcsw;
            r->ru_minflt += (s32)sig->min_flt;
            r->ru_majflt += (s32)sig->maj_flt;
            if (maxrss < sig->maxrss)
                maxrss = sig->maxrss;
            struct task_struct *t;
            for_each_thread(p, t) {
                utime += t->utime;
                stime += t->stime;
                add_task_counters(r, t);
            }
        }
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
    }
    ticks_to_timeval(utime, &r->ru_utime);
    ticks_to_timeval(stime, &r->ru_stime);
    if (who != RUSAGE_CHILDREN) {
        task_lock(p);
        struct mm_struct *mm = static_cast<struct mm_struct *>(p->mm);
        if (mm) {
            unsigned long rss = get_mm_rss(mm);
            if (maxrss < mm->hiwater_rss)
                maxrss = mm->hiwater_rss;
            if (maxrss < rss)
                maxrss = rss;
        }
        task_unlock(p);
    }
    r->ru_maxrss = (s32)(maxrss * (PAGE_SIZE / 1024));
}

long sys_getrusage(int who, struct rusage *ru)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    struct rusage r;
    getrusage(current, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_times(struct tms *tbuf)
{
    if (tbuf) {
        struct task_struct *tsk = current;
        struct tms t;
        unsigned long utime, stime;
        {
            vx::spin_guard_irqsave g(tsk->sighand->siglock);
            struct signal_struct *sig = tsk->signal;
            utime = sig->utime;
            stime = sig->stime;
            struct task_struct *th;
            for_each_thread(tsk, th) {
                utime += th->utime;
                stime += th->stime;
            }
            t.tms_cutime = (s32)jiffies_to_clock_t(sig->cutime);
            t.tms_cstime = (s32)jiffies_to_clock_t(sig->cstime);
        }
        t.tms_utime = (s32)jiffies_to_clock_t(utime);
        t.tms_stime = (s32)jiffies_to_clock_t(stime);
        if (copy_to_user(tbuf, &t, sizeof(t)))
            return -EFAULT;
    }
    return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

long sys_setpriority(int which, int who, int niceval)
{
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    if (niceval < -20)
        niceval = -20;
    if (niceval > 19)
        niceval = 19;
    prio_walk w = {niceval, -ESRCH, true};
    read_lock(&tasklist_lock);
    prio_walk_targets(which, who, &w);
    read_unlock(&tasklist_lock);
    return w.result;
}

long sys_getpriority(int which, int who)
{
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    prio_walk w = {0, -ESRCH, false};
    read_lock(&tasklist_lock);
    prio_walk_targets(which, who, &w);
    read_unlock(&tasklist_lock);
    return w.result;
}

}  // extern "C"
