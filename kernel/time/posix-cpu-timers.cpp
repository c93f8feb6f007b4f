// Processor-time clocks and timers: how much processor time a thread or a
// whole process has used, and timers that fire when that reaches a value.
// PROF (user plus system) and VIRT (user) samples count jiffies of
// processor time, SCHED samples nanoseconds of runtime. Timers sit on
// per-thread or per-process lists sorted by expiry, with the earliest
// expiry of each list cached so that the per-tick check of the running
// task is a few compares; the process-wide interval timers and RLIMIT_CPU
// share the process's cache.
#include <uapi/asm/resource.h>
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/posix-timers.h>
#include <vexlo/sched/cputime.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>
#include <vexlo/time.h>

extern "C" void add_device_randomness(const void *buf, unsigned int size);
extern "C" enum hrtimer_restart it_real_fn(struct hrtimer *);
extern "C" void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, unsigned long *expires,
                                 unsigned long cur_time, int signo);

namespace {

constexpr u64 ONECPUTICK = NSEC_PER_SEC / HZ;
constexpr int MAX_FIRE_PER_LIST = 19;  // timers taken off one list per tick

inline u64 cputime_of(const struct task_cputime &c, int which)
{
    switch (which) {
    case CPUCLOCK_PROF: return c.utime + c.stime;
    case CPUCLOCK_VIRT: return c.utime;
    default: return c.sum_exec_runtime;
    }
}

u64 sample_of_task(struct task_struct *p, int which, bool precise)
{
    switch (which) {
    case CPUCLOCK_PROF: return p->utime + p->stime;
    case CPUCLOCK_VIRT: return p->utime;
    default: return precise ? task_sched_runtime(p) : p->se.total_runtime;
    }
}

// The timer's value in sample units.
u64 timespec_to_sample(int clock, const struct timespec &tp)
{
    if (CPUCLOCK_WHICH(clock) == CPUCLOCK_SCHED)
        return (u64)tp.tv_sec * NSEC_PER_SEC + tp.tv_nsec;
    return timespec_to_jiffies(&tp);
}

struct timespec sample_to_timespec(int clock, u64 expires)
{
    if (CPUCLOCK_WHICH(clock) == CPUCLOCK_SCHED)
        return ns_to_timespec((s64)expires);
    struct timespec tp;
    jiffies_to_timespec((unsigned long)expires, &tp);
    return tp;
}

// Validates a clock for getres and set.
int check_clock(clockid_t which_clock)
{
    if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    int pid = CPUCLOCK_PID(which_clock);
    if (pid == 0)
        return 0;
    int error = 0;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? p->signal == current->signal
                                                : p->tgid == pid && thread_group_leader(p)))
        error = -EINVAL;
    rcu_read_unlock();
    return error;
}

}  // namespace

extern "C" {

// Totals of the whole group: the dead threads' in the signal record plus
// every live thread's.
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
    struct signal_struct *sig = tsk->signal;
    rcu_read_lock();
    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;
    struct task_struct *t;
    for_each_thread(tsk, t) {
        times->utime += t->utime;
        times->stime += t->stime;
        // The running task's share since its last accounting, except from
        // the tick, which just accounted it.
        times->sum_exec_runtime += t == current && !in_interrupt() ? task_sched_runtime(t) : t->se.total_runtime;
    }
    rcu_read_unlock();
}

}  // extern "C"

namespace {

void raise_totals(struct task_cputime *stored, const struct task_cputime &now)
{
    if (now.utime > stored->utime)
        stored->utime = now.utime;
    if (now.stime > stored->stime)
        stored->stime = now.stime;
    if (now.sum_exec_runtime > stored->sum_exec_runtime)
        stored->sum_exec_runtime = now.sum_exec_runtime;
}

// The group's record while its totals are being kept, else null.
struct thread_group_cputimer *get_running_cputimer(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    if (!sig || !READ_ONCE(sig->cputimer.running))
        return nullptr;
    return &sig->cputimer;
}

// Adds to the group's totals while they are being kept.
void charge_group(struct task_struct *tsk, const struct task_cputime &add)
{
    struct thread_group_cputimer *cputimer = get_running_cputimer(tsk);
    if (!cputimer)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    cputimer->cputime.utime += add.utime;
    cputimer->cputime.stime += add.stime;
    cputimer->cputime.sum_exec_runtime += add.sum_exec_runtime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

// One consistent copy of the totals the scheduler keeps for the group.
void read_group_totals(struct thread_group_cputimer *cputimer, struct task_cputime *times)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    *times = cputimer->cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

}  // namespace

extern "C" {

// The scheduler's charges to the group's totals, one per tick's user or
// system time and one per runtime update of any of its threads.
void account_group_user_time(struct task_struct *tsk, unsigned long cputime)
{
    charge_group(tsk, {cputime, 0, 0});
}

void account_group_system_time(struct task_struct *tsk, unsigned long cputime)
{
    charge_group(tsk, {0, cputime, 0});
}

void account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns)
{
    charge_group(tsk, {0, 0, ns});
}

// The group's totals; the first call sums the threads and has the
// scheduler keep the totals from then on. Stored totals never go
// backwards. The sum is taken before the lock: reading a running
// thread's time takes its run queue's lock, under which the scheduler
// takes this one.
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
    struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
    if (READ_ONCE(cputimer->running)) {
        read_group_totals(cputimer, times);
        return;
    }
    struct task_cputime sum;
    thread_group_cputime(tsk, &sum);
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    cputimer->running = 1;
    raise_totals(&cputimer->cputime, sum);
    *times = cputimer->cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

}  // extern "C"

namespace {

u64 cpu_clock_sample_group(int which, struct task_struct *p)
{
    struct task_cputime cputime;
    thread_group_cputimer(p, &cputime);
    return cputime_of(cputime, which);
}

int posix_cpu_clock_get_task(struct task_struct *tsk, clockid_t which_clock, struct timespec *tp)
{
    int which = CPUCLOCK_WHICH(which_clock);
    u64 rtn;
    if (CPUCLOCK_PERTHREAD(which_clock)) {
        if (tsk->signal != current->signal)
            return -EINVAL;
        rtn = sample_of_task(tsk, which, true);
    } else {
        if (tsk != current && !thread_group_leader(tsk))
            return -EINVAL;
        struct task_cputime c;
        thread_group_cputime(tsk, &c);
        rtn = cputime_of(c, which);
    }
    *tp = sample_to_timespec(which_clock, rtn);
    return 0;
}

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
    int error = check_clock(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : (long)ONECPUTICK;
    }
    return error;
}

int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *)
{
    int error = check_clock(which_clock);
    return error ? error : -EPERM;
}

int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
    int pid = CPUCLOCK_PID(which_clock);
    if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    if (pid == 0)
        return posix_cpu_clock_get_task(CPUCLOCK_PERTHREAD(which_clock) ? current : current->group_leader,
                                         which_clock, tp);
    int err = -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p) {
        get_task_struct(p);
        rcu_read_unlock();
        if (CPUCLOCK_PERTHREAD(which_clock) || p->tgid == pid)
            err = posix_cpu_clock_get_task(p, which_clock, tp);
        put_task_struct(p);
        return err;
    }
    rcu_read_unlock();
    return err;
}

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
    clockid_t clock = new_timer->clock_id;
    int pid = CPUCLOCK_PID(clock);
    if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    INIT_LIST_HEAD(&new_timer->it.cpu.entry);
    struct task_struct *p = nullptr;
    rcu_read_lock();
    if (CPUCLOCK_PERTHREAD(clock)) {
        if (pid == 0) {
            p = current;
        } else {
            p = find_task_by_vpid(pid);
            if (p && p->signal != current->signal)
                p = nullptr;
        }
    } else {
        if (pid == 0) {
            p = current->group_leader;
        } else {
            p = find_task_by_vpid(pid);
            if (p && !(p->tgid == pid && thread_group_leader(p)))
                p = nullptr;
        }
    }
    new_timer->it.cpu.task = p;
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p ? 0 : -EINVAL;
}

void arm_timer(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    int which = CPUCLOCK_WHICH(timer->clock_id);
    struct list_head *head;
    struct task_cputime_expires *cexp;
    if (CPUCLOCK_PERTHREAD(timer->clock_id)) {
        head = p->cpu_timers;
        cexp = &p->cputime_expires;
    } else {
        head = p->signal->cpu_timers;
        cexp = &p->signal->cputime_expires;
    }
    head += which;
    struct list_head *listpos = head;
    struct cpu_timer_list *next;
    list_for_each_entry(next, head, entry) {
        if (timer->it.cpu.expires < next->expires)
            break;
        listpos = &next->entry;
    }
    list_add(&timer->it.cpu.entry, listpos);
    if (listpos != head)
        return;
    u64 exp = timer->it.cpu.expires;
    switch (which) {
    case CPUCLOCK_PROF:
        if (!cexp->prof_exp || exp < cexp->prof_exp)
            cexp->prof_exp = (unsigned long)exp;
        break;
    case CPUCLOCK_VIRT:
        if (!cexp->virt_exp || exp < cexp->virt_exp)
            cexp->virt_exp = (unsigned long)exp;
        break;
    default:
        if (!cexp->sched_exp || exp < cexp->sched_exp)
            cexp->sched_exp = exp;
        break;
    }
}

// Moves a periodic timer's expiry to the first period after now, counting
// the skipped periods with shifts and additions only.
void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
    u64 incr = timer->it.cpu.incr;
    if (!incr || now < timer->it.cpu.expires)
        return;
    u64 delta = now + incr - timer->it.cpu.expires;
    int i;
    for (i = 0; incr < delta - incr; i++)
        incr = incr << 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        timer->it.cpu.expires += incr;
        timer->overrun += 1 << i;
        delta -= incr;
    }
}

void cpu_timer_fire(struct k_itimer *timer)
{
    if ((timer->sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        timer->it.cpu.expires = 0;
    } else if (!timer->sigq) {
        // The private timer of a processor-clock sleep.
        wake_up_process(timer->sleeper);
        timer->it.cpu.expires = 0;
    } else if (!timer->it.cpu.incr) {
        posix_timer_event(timer, 0);
        timer->it.cpu.expires = 0;
    } else if (posix_timer_event(timer, ++timer->requeue_pending)) {
        // Ignored: re-arm at once instead of on delivery.
        posix_cpu_timer_schedule(timer);
    }
}

int posix_cpu_timer_del(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    if (WARN_ON_ONCE(!p))
        return -EINVAL;
    unsigned long flags;
    int ret = 0;
    struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
    if (!sighand) {
        // Reaped: its exit already took the timer off every list.
        WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
    } else {
        if (timer->it.cpu.firing)
            ret = TIMER_RETRY;
        else
            list_del(&timer->it.cpu.entry);
        unlock_task_sighand(p, &flags);
    }
    if (!ret)
        put_task_struct(p);
    return ret;
}

u64 sample_for_timer(struct k_itimer *timer, struct task_struct *p)
{
    int which = CPUCLOCK_WHICH(timer->clock_id);
    return CPUCLOCK_PERTHREAD(timer->clock_id) ? sample_of_task(p, which, true) : cpu_clock_sample_group(which, p);
}

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_setting,
                        struct itimerspec *old)
{
    struct task_struct *p = timer->it.cpu.task;
    if (WARN_ON_ONCE(!p))
        return -EINVAL;
    u64 new_expires = timespec_to_sample(timer->clock_id, new_setting->it_value);
    unsigned long flags;
    struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
    if (!sighand)
        return -ESRCH;
    u64 old_incr = timer->it.cpu.incr;
    u64 old_expires = timer->it.cpu.expires;
    int ret = 0;
    if (timer->it.cpu.firing) {
        // The tick is about to fire it: that expiry is reported through
        // the old value instead.
        timer->it.cpu.firing = -1;
        ret = TIMER_RETRY;
    } else {
        list_del_init(&timer->it.cpu.entry);
    }
    u64 val = sample_for_timer(timer, p);
    if (old) {
        if (old_expires == 0) {
            old->it_value = {0, 0};
        } else {
            bump_cpu_timer(timer, val);
            if (val < timer->it.cpu.expires)
                old->it_value = sample_to_timespec(timer->clock_id, timer->it.cpu.expires - val);
            else
                old->it_value = {0, 1};
        }
    }
    if (ret) {
        unlock_task_sighand(p, &flags);
        goto out;
    }
    if (new_expires && !(timer_flags & TIMER_ABSTIME))
        new_expires += val;
    timer->it.cpu.expires = new_expires;
    if (new_expires && val < new_expires)
        arm_timer(timer);
    unlock_task_sighand(p, &flags);
    timer->it.cpu.incr = timespec_to_sample(timer->clock_id, new_setting->it_interval);
    timer->requeue_pending = (timer->requeue_pending + 2) & ~1;
    timer->overrun_last = 0;
    timer->overrun = -1;
    if (new_expires && val >= new_expires)
        cpu_timer_fire(timer);
    ret = 0;
out:
    if (old)
        old->it_interval = sample_to_timespec(timer->clock_id, old_incr);
    return ret;
}

void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp)
{
    struct task_struct *p = timer->it.cpu.task;
    if (WARN_ON_ONCE(!p))
        return;
    itp->it_interval = sample_to_timespec(timer->clock_id, timer->it.cpu.incr);
    if (timer->it.cpu.expires == 0) {
        itp->it_value = {0, 0};
        return;
    }
    u64 now;
    if (CPUCLOCK_PERTHREAD(timer->clock_id)) {
        now = sample_of_task(p, CPUCLOCK_WHICH(timer->clock_id), true);
    } else {
        unsigned long flags;
        if (!__lock_task_sighand(p, &flags)) {
            // Reaped: the timer is disarmed.
            timer->it.cpu.expires = 0;
            itp->it_value = {0, 0};
            return;
        }
        now = cpu_clock_sample_group(CPUCLOCK_WHICH(timer->clock_id), p);
        unlock_task_sighand(p, &flags);
    }
    if (now < timer->it.cpu.expires)
        itp->it_value = sample_to_timespec(timer->clock_id, timer->it.cpu.expires - now);
    else
        itp->it_value = {0, 1};  // reached, not fired yet
}

// Moves the expired timers at the head of one list to the firing list;
// returns the list's next expiry (0 for none).
u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr)
{
    int maxfire = MAX_FIRE_PER_LIST;
    while (!list_empty(timers)) {
        struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
        if (maxfire-- == 0 || curr < t->expires)
            return t->expires;
        t->firing = 1;
        list_move_tail(&t->entry, firing);
    }
    return 0;
}

void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct list_head *timers = tsk->cpu_timers;
    struct task_cputime_expires *e = &tsk->cputime_expires;
    e->prof_exp = (unsigned long)check_timers_list(timers, firing, tsk->utime + tsk->stime);
    e->virt_exp = (unsigned long)check_timers_list(++timers, firing, tsk->utime);
    e->sched_exp = check_timers_list(++timers, firing, tsk->se.total_runtime);

    // The real-time watchdog: a real-time task that runs past its limit
    // without sleeping gets SIGXCPU each second, then SIGKILL at the hard
    // limit.
    unsigned long soft = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur);
    if (soft != RLIM_INFINITY) {
        constexpr unsigned long usec_per_tick = USEC_PER_SEC / HZ;
        unsigned long hard = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_max);
        if (hard != RLIM_INFINITY && tsk->rt.timeout > (hard + usec_per_tick - 1) / usec_per_tick) {
            __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
            return;
        }
        if (tsk->rt.timeout > (soft + usec_per_tick - 1) / usec_per_tick) {
            if (soft < hard) {
                soft += USEC_PER_SEC;
                tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = soft;
            }
            printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, task_pid_nr(tsk));
            __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
        }
    }
}

void stop_process_timers(struct signal_struct *sig)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sig->cputimer.lock, flags);
    sig->cputimer.running = 0;
    raw_spin_unlock_irqrestore(&sig->cputimer.lock, flags);
}

void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct signal_struct *sig = tsk->signal;
    struct list_head *timers = sig->cpu_timers;
    struct task_cputime cputime;
    thread_group_cputimer(tsk, &cputime);
    unsigned long utime = cputime.utime;
    unsigned long ptime = utime + cputime.stime;
    u64 sum_sched_runtime = cputime.sum_exec_runtime;
    unsigned long prof_expires = (unsigned long)check_timers_list(timers, firing, ptime);
    unsigned long virt_expires = (unsigned long)check_timers_list(++timers, firing, utime);
    u64 sched_expires = check_timers_list(++timers, firing, sum_sched_runtime);

    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (soft != RLIM_INFINITY) {
        unsigned long psecs = ptime / HZ;
        unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
        if (psecs >= hard) {
            // The hard limit: the process dies.
            __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
            return;
        }
        if (psecs >= soft) {
            // The soft limit: a warning, and another one second later.
            __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
            if (soft < hard) {
                soft++;
                sig->rlim[RLIMIT_CPU].rlim_cur = soft;
            }
        }
        unsigned long x = soft * HZ;
        if (!prof_expires || x < prof_expires)
            prof_expires = x;
    }
    sig->cputime_expires.prof_exp = prof_expires;
    sig->cputime_expires.virt_exp = virt_expires;
    sig->cputime_expires.sched_exp = sched_expires;
    if (!prof_expires && !virt_expires && !sched_expires)
        stop_process_timers(sig);
}

bool expires_reached(const struct task_cputime_expires &e, unsigned long utime, unsigned long stime, u64 runtime)
{
    return (e.prof_exp && utime + stime >= e.prof_exp) || (e.virt_exp && utime >= e.virt_exp) ||
           (e.sched_exp && runtime >= e.sched_exp);
}

bool fastpath_timer_check(struct task_struct *tsk)
{
    const struct task_cputime_expires &te = tsk->cputime_expires;
    if ((te.prof_exp || te.virt_exp || te.sched_exp) &&
        expires_reached(te, tsk->utime, tsk->stime, tsk->se.total_runtime))
        return true;
    struct signal_struct *sig = tsk->signal;
    if (READ_ONCE(sig->cputimer.running)) {
        struct task_cputime group;
        read_group_totals(&sig->cputimer, &group);
        if (expires_reached(sig->cputime_expires, group.utime, group.stime, group.sum_exec_runtime))
            return true;
    }
    return false;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block);

// Sleeps until a processor clock reaches the request; on a signal the
// request holds the absolute expiry and the result is
// -ERESTART_RESTARTBLOCK.
int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
{
    struct k_itimer timer;
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.lock);
    timer.clock_id = which_clock;
    timer.overrun = -1;
    timer.sleeper = current;
    int error = posix_cpu_timer_create(&timer);
    if (error)
        return error;
    memset(it, 0, sizeof(*it));
    it->it_value = *rqtp;
    spin_lock_irq(&timer.lock);
    error = posix_cpu_timer_set(&timer, flags, it, nullptr);
    if (error) {
        spin_unlock_irq(&timer.lock);
        return error;
    }
    while (!signal_pending(current)) {
        if (timer.it.cpu.expires == 0) {
            // Fired: the timer is off its list.
            posix_cpu_timer_del(&timer);
            spin_unlock_irq(&timer.lock);
            return 0;
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irq(&timer.lock);
        schedule();
        spin_lock_irq(&timer.lock);
    }
    // Interrupted: the absolute expiry goes back to the caller.
    *rqtp = sample_to_timespec(which_clock, timer.it.cpu.expires);
    struct itimerspec zero;
    memset(&zero, 0, sizeof(zero));
    error = posix_cpu_timer_set(&timer, 0, &zero, it);
    if (!error)
        posix_cpu_timer_del(&timer);
    spin_unlock_irq(&timer.lock);
    while (error == TIMER_RETRY) {
        spin_lock_irq(&timer.lock);
        error = posix_cpu_timer_del(&timer);
        spin_unlock_irq(&timer.lock);
    }
    if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0)
        return 0;  // it fired after all
    return -ERESTART_RESTARTBLOCK;
}

int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct timespec *rmtp)
{
    // Sleeping on its own thread clock would never end.
    if (CPUCLOCK_PERTHREAD(which_clock) &&
        (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == current->pid))
        return -EINVAL;
    struct itimerspec it;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
            return -EFAULT;
        nanosleep_restart_set(&current->restart_block, which_clock, rmtp,
                              (s64)rqtp->tv_sec * NSEC_PER_SEC + rqtp->tv_nsec);
        current->restart_block.fn = posix_cpu_nsleep_restart;
    }
    return error;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
    clockid_t which_clock = nanosleep_restart_clockid(restart_block);
    struct timespec t = ns_to_timespec(nanosleep_restart_expires(restart_block));
    struct itimerspec it;
    int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        struct timespec *rmtp = nanosleep_restart_rmtp(restart_block);
        if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
            return -EFAULT;
        nanosleep_restart_set(restart_block, which_clock, rmtp, (s64)t.tv_sec * NSEC_PER_SEC + t.tv_nsec);
    }
    return error;
}

constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(const clockid_t, struct timespec *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(const clockid_t, struct timespec *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(struct k_itimer *timer)
{
    timer->clock_id = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, struct timespec *rmtp)
{
    return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(struct restart_block *) { return -EINVAL; }
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(const clockid_t, struct timespec *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(struct k_itimer *timer)
{
    timer->clock_id = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

}  // namespace

extern "C" {

struct k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

void posix_cpu_timer_schedule(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    if (WARN_ON_ONCE(!p))
        return;
    unsigned long flags;
    if (CPUCLOCK_PERTHREAD(timer->clock_id)) {
        bump_cpu_timer(timer, sample_of_task(p, CPUCLOCK_WHICH(timer->clock_id), true));
        if (p->flags & PF_EXITING)
            goto out;
        if (!__lock_task_sighand(p, &flags))
            goto out;
    } else {
        if (!__lock_task_sighand(p, &flags)) {
            timer->it.cpu.expires = 0;
            goto out;
        }
        if ((p->flags & PF_EXITING) && thread_group_empty(p)) {
            unlock_task_sighand(p, &flags);
            goto out;
        }
        bump_cpu_timer(timer, cpu_clock_sample_group(CPUCLOCK_WHICH(timer->clock_id), p));
    }
    arm_timer(timer);
    unlock_task_sighand(p, &flags);
out:
    timer->overrun_last = timer->overrun;
    timer->overrun = -1;
    ++timer->requeue_pending;
}

// From the tick, for the task that ran, interrupts off.
void run_posix_cpu_timers(struct task_struct *tsk)
{
    WARN_ON_ONCE(!irqs_disabled());
    if (!fastpath_timer_check(tsk))
        return;
    unsigned long flags;
    if (!__lock_task_sighand(tsk, &flags))
        return;
    LIST_HEAD(firing);
    check_thread_timers(tsk, &firing);
    if (READ_ONCE(tsk->signal->cputimer.running))
        check_process_timers(tsk, &firing);
    unlock_task_sighand(tsk, &flags);
    // Fired with the handlers unlocked: a timer's lock is never taken
    // under siglock here.
    struct cpu_timer_list *t, *next;
    list_for_each_entry_safe(t, next, &firing, entry) {
        struct k_itimer *timer = container_of(t, struct k_itimer, it.cpu);
        spin_lock(&timer->lock);
        list_del_init(&t->entry);
        int cpu_firing = t->firing;
        t->firing = 0;
        // -1: a concurrent timer_settime reported this expiry already.
        if (cpu_firing >= 0)
            cpu_timer_fire(timer);
        spin_unlock(&timer->lock);
    }
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, unsigned long *newval,
                           unsigned long *oldval)
{
    if (WARN_ON_ONCE(clock_idx >= CPUCLOCK_SCHED))
        return;
    unsigned long now = (unsigned long)cpu_clock_sample_group((int)clock_idx, tsk);
    if (oldval) {
        if (*oldval) {
            if (*oldval <= now)
                *oldval = 1;  // already reached: one jiffy left
            else
                *oldval -= now;
        }
        if (!*newval)
            return;
        *newval += now;
    }
    unsigned long *exp = clock_idx == CPUCLOCK_PROF ? &tsk->signal->cputime_expires.prof_exp
                                                    : &tsk->signal->cputime_expires.virt_exp;
    if (!*exp || *newval < *exp)
        *exp = *newval;
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
    unsigned long cputime = rlim_new * HZ;
    spin_lock_irq(&task->sighand->siglock);
    set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
    spin_unlock_irq(&task->sighand->siglock);
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
    add_device_randomness(&tsk->se.total_runtime, sizeof(tsk->se.total_runtime));
    for (auto &head : tsk->cpu_timers) {
        struct cpu_timer_list *t, *next;
        list_for_each_entry_safe(t, next, &head, entry) list_del_init(&t->entry);
    }
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
    for (auto &head : tsk->signal->cpu_timers) {
        struct cpu_timer_list *t, *next;
        list_for_each_entry_safe(t, next, &head, entry) list_del_init(&t->entry);
    }
}

void posix_cpu_timers_init(struct task_struct *tsk)
{
    tsk->cputime_expires = {};
    for (auto &head : tsk->cpu_timers)
        INIT_LIST_HEAD(&head);
}

// A new process: its timers, and RLIMIT_CPU inherited as an armed check.
void posix_cpu_timers_init_group(struct signal_struct *sig)
{
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    sig->real_timer.function = it_real_fn;
    INIT_LIST_HEAD(&sig->posix_timers);
    raw_spin_lock_init(&sig->cputimer.lock);
    sig->cputimer.running = 0;
    sig->cputimer.cputime = {};
    sig->cputime_expires = {};
    unsigned long cpu_limit = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (cpu_limit != RLIM_INFINITY) {
        sig->cputime_expires.prof_exp = cpu_limit * HZ;
        sig->cputimer.running = 1;
    }
    for (auto &head : sig->cpu_timers)
        INIT_LIST_HEAD(&head);
}

}  // extern "C"

namespace {

int __init init_posix_cpu_timers(void)
{
    struct k_clock process = {
        .clock_getres = process_cpu_clock_getres,
        .clock_get = process_cpu_clock_get,
        .timer_create = process_cpu_timer_create,
        .nsleep = process_cpu_nsleep,
        .nsleep_restart = process_cpu_nsleep_restart,
    };
    struct k_clock thread = {
        .clock_getres = thread_cpu_clock_getres,
        .clock_get = thread_cpu_clock_get,
        .timer_create = thread_cpu_timer_create,
    };
    posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
    posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
    WARN_ON(ONECPUTICK >= NSEC_PER_SEC);
    return 0;
}
__initcall(init_posix_cpu_timers);

}  // namespace
