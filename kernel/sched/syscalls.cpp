// The scheduling system calls: yielding, affinity, policy and priority.
#include "sched.h"
#include "topology.h"

#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/math64.h>
#include <vexlo/mutex.h>
#include <vexlo/sysctl.h>
#include <vexlo/rtmutex.h>
#include <vexlo/security.h>
#include <vexlo/sched/signal.h>

extern "C" {

// The caller gives up the processor to the tasks queued behind it.
long sys_sched_yield(void)
{
    yield();
    return 0;
}

}  // extern "C"

namespace {

// The task a pid names (0: the caller), with a reference held.
struct task_struct *get_task_by_pid(int pid)
{
    if (!pid) {
        atomic_inc(&current->usage);
        return current;
    }
    read_lock(&tasklist_lock);
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        atomic_inc(&p->usage);
    read_unlock(&tasklist_lock);
    return p;
}

void put_task(struct task_struct *p)
{
    if (atomic_dec_and_test(&p->usage))
        __put_task_struct(p);
}

// Whether the caller may change p's scheduling: its own user's tasks, or
// anyone's with the priority capability.
bool check_same_owner(struct task_struct *p)
{
    const struct cred *cred = current_cred(), *pcred = p->real_cred;
    return cred->euid == pcred->euid || cred->euid == pcred->uid;
}

}  // namespace

extern "C" {

long sched_setaffinity(int pid, const struct cpumask *in_mask)
{
    struct task_struct *p = get_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    long ret;
    if (p->flags & PF_NO_SETAFFINITY) {
        ret = -EINVAL;
    } else if (!check_same_owner(p) && !ns_capable(p->real_cred->user_ns, CAP_SYS_NICE)) {
        ret = -EPERM;
    } else if (!(ret = cap_task_setscheduler(p))) {
        struct cpumask mask = {{in_mask->bits[0] & cpu_possible_mask->bits[0]}};
        // A deadline task's bandwidth was admitted over its whole root domain.
        if (dl_task(p) && sysctl_sched_rt_runtime >= 0 && (task_rq(p)->rd->span.bits[0] & ~mask.bits[0]))
            ret = -EBUSY;
        else
            ret = set_cpus_allowed_ptr(p, &mask);
    }
    put_task(p);
    return ret;
}

long sched_getaffinity(int pid, struct cpumask *mask)
{
    struct task_struct *p = get_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    mask->bits[0] = p->cpus_allowed.bits[0] & cpu_active_mask->bits[0];
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    put_task(p);
    return 0;
}

long sys_sched_setaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr)
{
    struct cpumask mask = {{0}};
    unsigned int n = len < sizeof(mask.bits[0]) ? len : sizeof(mask.bits[0]);
    if (copy_from_user(&mask.bits[0], user_mask_ptr, n))
        return -EFAULT;
    return sched_setaffinity(pid, &mask);
}

long sys_sched_getaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr)
{
    if (len * 8 < (unsigned int)nr_cpu_ids || (len & 3))
        return -EINVAL;
    struct cpumask mask;
    long ret = sched_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned int n = len < sizeof(mask.bits[0]) ? len : sizeof(mask.bits[0]);
    return copy_to_user(user_mask_ptr, &mask.bits[0], n) ? -EFAULT : (long)n;
}

long SyS_sched_setaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr)
    __attribute__((alias("sys_sched_setaffinity")));
long SyS_sched_getaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr)
    __attribute__((alias("sys_sched_getaffinity")));

}  // extern "C"

// ---- Policy and priority ----

namespace {

constexpr int SETPARAM_POLICY = -1;

inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE; }
inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
inline bool valid_policy(int policy) { return fair_policy(policy) || rt_policy(policy) || dl_policy(policy); }
inline int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

int normal_prio(struct task_struct *p)
{
    if (dl_policy((int)p->policy))
        return -1;
    if (rt_policy((int)p->policy))
        return MAX_RT_PRIO - 1 - (int)p->rt_priority;
    return p->static_prio;
}

// Deadline parameters: a deadline, at least 1024 ns of runtime, no
// deadline or period with the top bit set, runtime <= deadline <= period.
bool __checkparam_dl(const struct sched_attr *attr)
{
    if (attr->sched_deadline == 0)
        return false;
    if (attr->sched_runtime < (1ull << 10))
        return false;
    if (attr->sched_deadline & (1ull << 63) || attr->sched_period & (1ull << 63))
        return false;
    if ((attr->sched_period != 0 && attr->sched_period < attr->sched_deadline) ||
        attr->sched_deadline < attr->sched_runtime)
        return false;
    return true;
}

void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
    struct sched_dl_entity *dl_se = &p->dl;
    dl_se->dl_runtime = attr->sched_runtime;
    dl_se->dl_deadline = attr->sched_deadline;
    dl_se->dl_period = attr->sched_period ?: dl_se->dl_deadline;
    dl_se->flags = (unsigned int)attr->sched_flags;
    dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
    dl_se->dl_throttled = 0;
    dl_se->dl_new = 1;
    dl_se->dl_yielded = 0;
}

bool dl_param_changed(const struct task_struct *p, const struct sched_attr *attr)
{
    const struct sched_dl_entity *dl_se = &p->dl;
    return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
           dl_se->dl_period != (attr->sched_period ?: attr->sched_deadline) || dl_se->flags != attr->sched_flags;
}

int active_cpus_in(const struct cpumask *span)
{
    return __builtin_popcountl(span->bits[0] & cpu_active_mask->bits[0]);
}

// Admission: the root domain's deadline tasks may together use bw on
// each of its active processors. -EBUSY when the change does not fit.
int dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
    struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
    u64 period = attr->sched_period ?: attr->sched_deadline;
    u64 runtime = attr->sched_runtime;
    u64 new_bw = dl_policy(policy) ? to_ratio(period, runtime) : 0;
    if (new_bw == p->dl.dl_bw)
        return 0;
    int err = -EBUSY;
    raw_spin_lock(&dl_b->lock);
    u64 cpus = (u64)active_cpus_in(&task_rq(p)->rd->span);
    bool unlimited = dl_b->bw == ~0ull;
    if (dl_policy(policy) && !dl_task(p) && (unlimited || dl_b->bw * cpus >= dl_b->total_bw + new_bw)) {
        dl_b->total_bw += new_bw;
        p->dl.dl_bw = new_bw;
        err = 0;
    } else if (dl_policy(policy) && dl_task(p) &&
               (unlimited || dl_b->bw * cpus >= dl_b->total_bw - p->dl.dl_bw + new_bw)) {
        dl_b->total_bw += new_bw - p->dl.dl_bw;
        p->dl.dl_bw = new_bw;
        err = 0;
    } else if (!dl_policy(policy) && dl_task(p)) {
        dl_b->total_bw -= p->dl.dl_bw;
        err = 0;
    }
    raw_spin_unlock(&dl_b->lock);
    return err;
}

void __setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
    int policy = (int)attr->sched_policy;
    if (policy == SETPARAM_POLICY)
        policy = (int)p->policy;
    p->policy = (unsigned int)policy;
    if (dl_policy(policy))
        __setparam_dl(p, attr);
    else if (fair_policy(policy))
        p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    p->rt_priority = attr->sched_priority;
    p->normal_prio = normal_prio(p);
    set_load_weight(p);
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_task(p)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
}

// The common change of policy and priority: checks, then dequeue,
// change, enqueue, and the classes' reactions.
int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user)
{
    BUG_ON(in_interrupt());
    int policy = (int)attr->sched_policy, oldpolicy = -1, reset_on_fork;
recheck:
    if (policy < 0) {
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = (int)p->policy;
    } else {
        reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
        if (!valid_policy(policy))
            return -EINVAL;
    }
    if (attr->sched_flags & ~SCHED_FLAG_RESET_ON_FORK)
        return -EINVAL;
    if (attr->sched_priority > MAX_RT_PRIO - 1)
        return -EINVAL;
    if (dl_policy(policy) && !__checkparam_dl(attr))
        return -EINVAL;
    if (rt_policy(policy) != (attr->sched_priority != 0))
        return -EINVAL;
    if (user && !capable(CAP_SYS_NICE)) {
        if (fair_policy(policy) && policy != SCHED_IDLE && attr->sched_nice < task_nice(p) &&
            !can_nice(p, attr->sched_nice))
            return -EPERM;
        if (rt_policy(policy)) {
            unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
            if (policy != (int)p->policy && !rlim_rtprio)
                return -EPERM;
            if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
                return -EPERM;
        }
        if (dl_policy(policy))
            return -EPERM;
        if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, task_nice(p)))
            return -EPERM;
        if (!check_same_owner(p))
            return -EPERM;
        if (p->sched_reset_on_fork && !reset_on_fork)
            return -EPERM;
    }
    // A task holding capabilities the caller lacks is not the caller's to
    // reschedule, even under the same user.
    if (user) {
        int err = cap_task_setscheduler(p);
        if (err)
            return err;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    struct rq *rq = lock_task_rq(p);
    if (p == rq->stop) {
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        return -EINVAL;
    }
    if (policy == (int)p->policy) {
        bool same = (fair_policy(policy) && attr->sched_nice == task_nice(p)) ||
                    (rt_policy(policy) && attr->sched_priority == p->rt_priority) ||
                    (dl_policy(policy) && !dl_param_changed(p, attr));
        if (same) {
            p->sched_reset_on_fork = reset_on_fork;
            raw_spin_unlock(&rq->lock);
            raw_spin_unlock_irqrestore(&p->pi_lock, flags);
            return 0;
        }
    }
    if (user && sysctl_sched_rt_runtime >= 0 && dl_policy(policy)) {
        struct root_domain *rd = rq->rd;
        if ((rd->span.bits[0] & ~p->cpus_allowed.bits[0]) || rd->dl_bw.bw == 0) {
            raw_spin_unlock(&rq->lock);
            raw_spin_unlock_irqrestore(&p->pi_lock, flags);
            return -EPERM;
        }
    }
    if (oldpolicy != -1 && oldpolicy != (int)p->policy) {
        policy = oldpolicy = -1;
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        goto recheck;
    }
    if ((dl_policy(policy) || dl_task(p)) && dl_overflow(p, policy, attr)) {
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        return -EBUSY;
    }
    p->sched_reset_on_fork = reset_on_fork;
    // A boosted task that stays at its boost keeps its class and place in
    // the queue: the new parameters take effect when the boost ends.
    int newprio = dl_policy(policy) ? -1 : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
    if (rt_mutex_get_effective_prio(p, newprio) == p->prio) {
        __setscheduler_params(p, attr);
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        return 0;
    }
    int oldprio = p->prio;
    bool queued = task_on_rq_queued(p), running = rq->curr == p;
    update_rq_clock(rq);
    if (queued)
        p->sched_class->dequeue_task(rq, p, 0);
    if (running)
        p->sched_class->put_prev_task(rq, p);
    const struct sched_class *prev_class = p->sched_class;
    __setscheduler_params(p, attr);
    // A boost from a waiter outlives the task's own change of priority.
    p->prio = rt_mutex_get_effective_prio(p, p->normal_prio);
    p->sched_class = dl_prio(p->prio) ? &dl_sched_class : p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
    if (running)
        p->sched_class->set_curr_task(rq);
    if (queued)
        p->sched_class->enqueue_task(rq, p, oldprio <= p->prio ? ENQUEUE_HEAD : 0);
    check_class_changed(rq, p, prev_class, oldprio);
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    rt_mutex_adjust_pi(p);
    return 0;
}

int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
    struct sched_attr attr = {};
    attr.sched_policy = (u32)policy;
    attr.sched_priority = (u32)param->sched_priority;
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);
    if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    }
    return __sched_setscheduler(p, &attr, check);
}

long do_sched_setscheduler(int pid, int policy, struct sched_param *param)
{
    struct sched_param lparam;
    if (!param || pid < 0)
        return -EINVAL;
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    struct task_struct *p = get_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    long ret = _sched_setscheduler(p, policy, &lparam, true);
    put_task(p);
    return ret;
}

}  // namespace

extern "C" {

u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == ~0ull)
        return 1ull << 20;
    if (period == 0)
        return 0;
    return div64_u64(runtime << 20, period);
}

bool can_nice(const struct task_struct *p, int nice)
{
    unsigned long nice_rlim = 20 - nice;
    return nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr) { return __sched_setscheduler(p, attr, true); }

long sys_sched_setscheduler(int pid, int policy, struct sched_param *param)
{
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, struct sched_param *param) { return do_sched_setscheduler(pid, SETPARAM_POLICY, param); }

long sys_sched_getscheduler(int pid)
{
    if (pid < 0)
        return -EINVAL;
    struct task_struct *p = get_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    long ret = p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
    put_task(p);
    return ret;
}

long sys_sched_getparam(int pid, struct sched_param *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    struct task_struct *p = get_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    struct sched_param lp = {rt_policy((int)p->policy) ? (int)p->rt_priority : 0};
    put_task(p);
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_setattr(int pid, struct sched_attr *uattr, unsigned int flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    struct sched_attr attr;
    if (!access_ok(VERIFY_WRITE, uattr, SCHED_ATTR_SIZE_VER0))
        return -EFAULT;
    u32 size;
    if (get_user(size, &uattr->size))
        return -EFAULT;
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0 || size > 4096)
        goto err_size;
    // A newer, larger record is accepted only when what this version does
    // not know is zero.
    for (u32 off = SCHED_ATTR_SIZE_VER0; off < size; off++) {
        unsigned char c;
        if (get_user(c, (unsigned char *)uattr + off))
            return -EFAULT;
        if (c)
            goto err_size;
    }
    if (copy_from_user(&attr, uattr, SCHED_ATTR_SIZE_VER0))
        return -EFAULT;
    attr.sched_nice = vx::clamp(attr.sched_nice, -20, 19);
    if ((int)attr.sched_policy < 0)
        return -EINVAL;
    {
        struct task_struct *p = get_task_by_pid(pid);
        if (!p)
            return -ESRCH;
        long ret = sched_setattr(p, &attr);
        put_task(p);
        return ret;
    }
err_size:
    (void)put_user((u32)SCHED_ATTR_SIZE_VER0, &uattr->size);
    return -E2BIG;
}

long sys_sched_getattr(int pid, struct sched_attr *uattr, unsigned int size, unsigned int flags)
{
    if (!uattr || pid < 0 || size > 4096 || size < SCHED_ATTR_SIZE_VER0 || flags)
        return -EINVAL;
    struct task_struct *p = get_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    struct sched_attr attr = {};
    attr.size = SCHED_ATTR_SIZE_VER0;
    attr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    if (dl_policy((int)p->policy)) {
        attr.sched_priority = p->rt_priority;
        attr.sched_runtime = p->dl.dl_runtime;
        attr.sched_deadline = p->dl.dl_deadline;
        attr.sched_period = p->dl.dl_period;
        attr.sched_flags = p->dl.flags;
    } else if (rt_policy((int)p->policy)) {
        attr.sched_priority = p->rt_priority;
    } else {
        attr.sched_nice = task_nice(p);
    }
    put_task(p);
    return copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0) ? -EFAULT : 0;
}

long sys_sched_get_priority_max(int policy)
{
    if (rt_policy(policy))
        return MAX_RT_PRIO - 1;
    return fair_policy(policy) || dl_policy(policy) ? 0 : -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    if (rt_policy(policy))
        return 1;
    return fair_policy(policy) || dl_policy(policy) ? 0 : -EINVAL;
}

long sys_sched_rr_get_interval(int pid, struct timespec *interval)
{
    if (pid < 0)
        return -EINVAL;
    struct task_struct *p = get_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    struct rq *rq = lock_task_rq(p);
    unsigned int ticks = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    put_task(p);
    struct timespec ts;
    jiffies_to_timespec(ticks, &ts);
    return copy_to_user(interval, &ts, sizeof(ts)) ? -EFAULT : 0;
}

long sys_nice(int increment)
{
    increment = vx::clamp(increment, -40, 40);
    int nice = vx::clamp(task_nice(current) + increment, -20, 19);
    if (increment < 0 && !can_nice(current, nice))
        return -EPERM;
    int err = cap_task_setnice(current, nice);
    if (err)
        return err;
    set_user_nice(current, nice);
    return 0;
}

}  // extern "C"

extern "C" {

// Applies an inherited priority (or, with the task's normal_prio, ends
// one); the caller holds p->pi_lock.
void rt_mutex_setprio(struct task_struct *p, int prio)
{
    BUG_ON(prio > MAX_PRIO);
    struct rq *rq = lock_task_rq(p);
    if (p == rq->idle) {
        WARN_ONCE(p != rq->curr, "rt_mutex_setprio: idle task not running\n");
        WARN_ONCE(p->pi_blocked_on, "rt_mutex_setprio: idle task blocked on a lock\n");
        raw_spin_unlock(&rq->lock);
        return;
    }
    int oldprio = p->prio, enqueue_flag = 0;
    const struct sched_class *prev_class = p->sched_class;
    bool queued = task_on_rq_queued(p), running = rq->curr == p;
    update_rq_clock(rq);
    if (queued)
        p->sched_class->dequeue_task(rq, p, 0);
    if (running)
        p->sched_class->put_prev_task(rq, p);
    if (dl_prio(prio)) {
        struct task_struct *pi_task = rt_mutex_get_top_task(p);
        if (!dl_prio(p->normal_prio) || (pi_task && dl_time_before(pi_task->dl.deadline, p->dl.deadline))) {
            p->dl.dl_boosted = 1;
            p->dl.dl_throttled = 0;
            enqueue_flag = ENQUEUE_REPLENISH;
        } else {
            p->dl.dl_boosted = 0;
        }
        p->sched_class = &dl_sched_class;
    } else if (prio < MAX_RT_PRIO) {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        if (oldprio < prio)
            enqueue_flag = ENQUEUE_HEAD;
        p->sched_class = &rt_sched_class;
    } else {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        if (oldprio < MAX_RT_PRIO)
            p->rt.timeout = 0;
        p->sched_class = &fair_sched_class;
    }
    p->prio = prio;
    if (running)
        p->sched_class->set_curr_task(rq);
    if (queued)
        p->sched_class->enqueue_task(rq, p, enqueue_flag);
    check_class_changed(rq, p, prev_class, oldprio);
    raw_spin_unlock(&rq->lock);
}

}  // extern "C"

// ---- /proc/sys: the real-time bandwidth and the round-robin slice ----

namespace {

DEFINE_MUTEX(rt_handler_mutex);
DEFINE_MUTEX(rr_handler_mutex);

constexpr u64 RUNTIME_INF = ~0ull;

u64 global_rt_runtime()
{
    return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

int sched_rt_global_validate()
{
    if (sysctl_sched_rt_period == 0)
        return -EINVAL;
    if (sysctl_sched_rt_runtime != -1 && (unsigned int)sysctl_sched_rt_runtime > sysctl_sched_rt_period)
        return -EINVAL;
    return 0;
}

// The deadline share may not drop below what a root domain has admitted.
int sched_dl_global_validate()
{
    u64 period = (u64)sysctl_sched_rt_period * NSEC_PER_USEC;
    u64 new_bw = to_ratio(period, global_rt_runtime());
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu) || !cpu_rq(cpu)->rd)
            continue;
        struct dl_bw *dl_b = &cpu_rq(cpu)->rd->dl_bw;
        unsigned long flags;
        raw_spin_lock_irqsave(&dl_b->lock, flags);
        bool short_of = new_bw < dl_b->total_bw;
        raw_spin_unlock_irqrestore(&dl_b->lock, flags);
        if (short_of)
            return -EBUSY;
    }
    return 0;
}

void sched_rt_do_global()
{
    u64 period = (u64)sysctl_sched_rt_period * NSEC_PER_USEC, runtime = global_rt_runtime();
    unsigned long flags;
    raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        rt_rq->rt_runtime = runtime;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
    }
    def_rt_bandwidth.rt_period = period;
    def_rt_bandwidth.rt_runtime = runtime;
    raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);

    raw_spin_lock_irqsave(&def_dl_bandwidth.dl_runtime_lock, flags);
    def_dl_bandwidth.dl_period = period;
    def_dl_bandwidth.dl_runtime = runtime;
    raw_spin_unlock_irqrestore(&def_dl_bandwidth.dl_runtime_lock, flags);
    u64 new_bw = sysctl_sched_rt_runtime < 0 ? ~0ull : to_ratio(period, runtime);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu) || !cpu_rq(cpu)->rd)
            continue;
        struct dl_bw *dl_b = &cpu_rq(cpu)->rd->dl_bw;
        raw_spin_lock_irqsave(&dl_b->lock, flags);
        dl_b->bw = new_bw;
        raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    }
}

}  // namespace

extern "C" {

int sched_rt_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    vx::mutex_guard g(rt_handler_mutex);
    unsigned int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        ret = sched_rt_global_validate();
        if (!ret)
            ret = sched_dl_global_validate();
        if (!ret)
            sched_rt_do_global();
    }
    if (ret) {
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
    }
    return ret;
}

int sched_rr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    vx::mutex_guard g(rr_handler_mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // Written in milliseconds, held in ticks; 0 or less restores the default.
    if (!ret && write)
        sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies(sched_rr_timeslice);
    return ret;
}

}  // extern "C"
