// POSIX clocks and per-process timers. Every clock call goes through the
// registry of clock implementations; the clocks built on the timekeeper
// and the high-resolution timers live here. A timer belongs to its
// process, is found by (process, id) in a global hash read under RCU, and
// notifies by queueing its own preallocated signal entry; a periodic timer
// re-arms only when that signal is delivered, so the overrun count of the
// delivered signal tells how many periods were missed meanwhile.
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/posix-clock.h>
#include <vexlo/posix-timers.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <uapi/asm/timex.h>

extern "C" int do_adjtimex(struct timex *txc);

namespace {

struct k_clock posix_clocks[MAX_CLOCKS];
struct kmem_cache *posix_timers_cache;

constexpr int HASH_BITS = 9;
struct hlist_head posix_timers_hashtable[1 << HASH_BITS];
DEFINE_SPINLOCK(hash_lock);

unsigned int timer_hash(struct signal_struct *sig, int id)
{
    return ((u32)((unsigned long)sig ^ (u32)id) * 0x9E370001u) >> (32 - HASH_BITS);
}

struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig, int id)
{
    struct k_itimer *timer;
    hlist_for_each_entry(timer, head, hash_node) {
        if (timer->owner == sig && timer->id == id)
            return timer;
    }
    return nullptr;
}

// Hands out ids round-robin from 0, skipping ids the process still uses.
int posix_timer_add(struct k_itimer *timer)
{
    struct signal_struct *sig = current->signal;
    int first = sig->next_posix_timer_id;
    for (;;) {
        spin_lock(&hash_lock);
        int id = sig->next_posix_timer_id;
        struct hlist_head *head = &posix_timers_hashtable[timer_hash(sig, id)];
        int ret = -ENOENT;
        if (!__posix_timers_find(head, sig, id)) {
            // Visible to lookups only once owner is set at the end of
            // timer_create.
            hlist_add_head_rcu(&timer->hash_node, head);
            ret = id;
        }
        if (++sig->next_posix_timer_id < 0)
            sig->next_posix_timer_id = 0;
        if (ret == -ENOENT && sig->next_posix_timer_id == first)
            ret = -EAGAIN;
        spin_unlock(&hash_lock);
        if (ret != -ENOENT)
            return ret;
    }
}

void k_itimer_rcu_free(struct rcu_head *head)
{
    kmem_cache_free(posix_timers_cache, container_of(head, struct k_itimer, rcu));
}

void release_posix_timer(struct k_itimer *tmr, bool it_id_set)
{
    if (it_id_set) {
        unsigned long flags;
        spin_lock_irqsave(&hash_lock, flags);
        __hlist_del(&tmr->hash_node);
        spin_unlock_irqrestore(&hash_lock, flags);
    }
    put_pid(tmr->target_pid);
    sigqueue_free(tmr->sigq);
    call_rcu_sched(&tmr->rcu, k_itimer_rcu_free);
}

struct k_clock *clockid_to_kclock(const clockid_t id)
{
    if (id < 0)
        return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
    if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
        return nullptr;
    return &posix_clocks[id];
}

// Looks the caller's timer up and returns it locked, or null.
struct k_itimer *lock_timer(int timer_id, unsigned long *flags)
{
    if (timer_id < 0)
        return nullptr;
    struct signal_struct *sig = current->signal;
    rcu_read_lock();
    struct k_itimer *timr =
        __posix_timers_find(&posix_timers_hashtable[timer_hash(sig, timer_id)], sig, timer_id);
    if (timr) {
        spin_lock_irqsave(&timr->lock, *flags);
        if (timr->owner == sig) {
            rcu_read_unlock();
            return timr;
        }
        spin_unlock_irqrestore(&timr->lock, *flags);
    }
    rcu_read_unlock();
    return nullptr;
}

inline void unlock_timer(struct k_itimer *timr, unsigned long flags) { spin_unlock_irqrestore(&timr->lock, flags); }

bool timespec_valid(const struct timespec &ts)
{
    return ts.tv_sec >= 0 && (unsigned long)ts.tv_nsec < NSEC_PER_SEC;
}

ktime_t timespec_to_ktime(const struct timespec &ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }

// The clocks of the timekeeper.
int posix_clock_realtime_set(clockid_t, const struct timespec *tp) { return do_sys_settimeofday(tp, nullptr); }

// A timekeeper reading as the user's record.
int read_ts64(struct timespec *tp, void (*get)(struct timespec64 *))
{
    struct timespec64 ts;
    get(&ts);
    *tp = {(long)ts.tv_sec, ts.tv_nsec};
    return 0;
}

int posix_clock_realtime_get(clockid_t, struct timespec *tp) { return read_ts64(tp, getnstimeofday64); }
int posix_ktime_get_ts(clockid_t, struct timespec *tp) { return read_ts64(tp, ktime_get_ts64); }
int posix_get_monotonic_raw(clockid_t, struct timespec *tp) { return read_ts64(tp, getrawmonotonic64); }
int posix_get_monotonic_coarse(clockid_t, struct timespec *tp) { return read_ts64(tp, get_monotonic_coarse64); }

int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
    *tp = current_kernel_time();
    return 0;
}

int posix_get_coarse_res(clockid_t, struct timespec *tp)
{
    *tp = ns_to_timespec(NSEC_PER_SEC / HZ);
    return 0;
}

int posix_get_boottime(clockid_t, struct timespec *tp)
{
    *tp = ns_to_timespec(ktime_get_with_offset(1));
    return 0;
}

int posix_get_tai(clockid_t, struct timespec *tp)
{
    *tp = ns_to_timespec(ktime_get_with_offset(2));
    return 0;
}

int posix_clock_realtime_adj(clockid_t, struct timex *t) { return do_adjtimex(t); }

int posix_get_hrtimer_res(clockid_t which, struct timespec *tp) { return hrtimer_get_res(which, tp); }

// The high-resolution timer's expiry: queue the signal; a periodic timer
// whose signal is ignored keeps running on its own.
enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
    struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    unsigned long flags;
    spin_lock_irqsave(&timr->lock, flags);
    int si_private = 0;
    if (timr->it.real.interval)
        si_private = ++timr->requeue_pending;
    if (posix_timer_event(timr, si_private) && timr->it.real.interval) {
        ktime_t now = hrtimer_cb_get_time(timer);
        // Ignored: forward without a signal, never faster than a tick.
        if (timr->it.real.interval < (ktime_t)(NSEC_PER_SEC / HZ))
            now = ktime_add_safe(now, NSEC_PER_SEC / HZ);
        timr->overrun += (int)hrtimer_forward(timer, now, timr->it.real.interval);
        ret = HRTIMER_RESTART;
        ++timr->requeue_pending;
        timr->requeue_pending &= ~1;
    }
    unlock_timer(timr, flags);
    return ret;
}

int common_timer_create(struct k_itimer *new_timer)
{
    hrtimer_init(&new_timer->it.real.timer, new_timer->clock_id, HRTIMER_MODE_ABS);
    return 0;
}

void common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;
    memset(cur_setting, 0, sizeof(*cur_setting));
    ktime_t iv = timr->it.real.interval;
    bool sig_none = (timr->sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
    if (iv)
        cur_setting->it_interval = ns_to_timespec(iv);
    else if (!hrtimer_active(timer) && !sig_none)
        return;
    ktime_t now = hrtimer_cb_get_time(timer);
    // A periodic timer waiting for its signal's delivery (or one that
    // signals nothing) is forwarded to its next period first.
    if (iv && ((timr->requeue_pending & 1) || sig_none))
        timr->overrun += (int)hrtimer_forward(timer, now, iv);
    ktime_t remaining = hrtimer_get_expires(timer) - now;
    if (remaining <= 0) {
        if (!sig_none)
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ns_to_timespec(remaining);
    }
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                     struct itimerspec *old_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;
    if (old_setting)
        common_timer_get(timr, old_setting);
    timr->it.real.interval = 0;
    if (hrtimer_try_to_cancel(timer) < 0)
        return TIMER_RETRY;
    // A signal still queued from the last arming no longer re-arms.
    timr->requeue_pending = (timr->requeue_pending + 2) & ~1;
    timr->overrun_last = 0;
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;
    enum hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    hrtimer_init(timer, timr->clock_id, mode);
    timer->function = posix_timer_fn;
    hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
    timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);
    if ((timr->sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        // Nothing to signal: only the expiry is kept, made absolute.
        if (mode == HRTIMER_MODE_REL)
            hrtimer_add_expires_ns(timer, (u64)hrtimer_cb_get_time(timer));
        return 0;
    }
    hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, mode);
    return 0;
}

int common_timer_del(struct k_itimer *timer)
{
    timer->it.real.interval = 0;
    if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
        return TIMER_RETRY;
    return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, struct timespec *tsave, struct timespec *rmtp)
{
    return (int)hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                  which_clock);
}

struct task_struct *good_sigevent(const struct sigevent &event)
{
    struct task_struct *rtn = current->group_leader;
    if ((event.sigev_notify & SIGEV_THREAD_ID) &&
        (!(rtn = find_task_by_vpid(event.sigev_notify_thread_id)) || rtn->signal != current->signal ||
         (event.sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL))
        return nullptr;
    if ((event.sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
        (event.sigev_signo <= 0 || event.sigev_signo > _NSIG))
        return nullptr;
    return rtn;
}

}  // namespace

extern "C" {

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock)
{
    if ((unsigned)clock_id >= MAX_CLOCKS) {
        printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
        return;
    }
    if (!new_clock->clock_get) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
        return;
    }
    if (!new_clock->clock_getres) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
        return;
    }
    posix_clocks[clock_id] = *new_clock;
}

int posix_timer_event(struct k_itimer *timr, int si_private)
{
    timr->sigq->info.fields._pad[3] = si_private;
    int shared = !(timr->sigev_notify & SIGEV_THREAD_ID);
    int ret = -1;
    rcu_read_lock();
    struct task_struct *task = pid_task(timr->target_pid, PIDTYPE_PID);
    if (task)
        ret = send_sigqueue(timr->sigq, task, shared);
    rcu_read_unlock();
    // Non-zero: the signal was not queued because it is ignored.
    return ret > 0;
}

// The signal of a periodic timer was delivered: re-arm it and report the
// periods it missed.
void do_schedule_next_timer(struct siginfo *info)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(info->si_timerid, &flags);
    if (timr && timr->requeue_pending == info->fields._pad[3]) {
        if (timr->clock_id < 0) {
            posix_cpu_timer_schedule(timr);
        } else if (timr->it.real.interval) {
            struct hrtimer *timer = &timr->it.real.timer;
            timr->overrun += (int)hrtimer_forward(timer, hrtimer_cb_get_time(timer), timr->it.real.interval);
            timr->overrun_last = timr->overrun;
            timr->overrun = -1;
            ++timr->requeue_pending;
            timr->requeue_pending &= ~1;
            hrtimer_start_range_ns(timer, hrtimer_get_softexpires(timer),
                                   (u64)(hrtimer_get_expires(timer) - hrtimer_get_softexpires(timer)),
                                   HRTIMER_MODE_ABS);
        }
        info->si_overrun += timr->overrun_last;
    }
    if (timr)
        unlock_timer(timr, flags);
}

long sys_timer_create(clockid_t which_clock, struct sigevent *timer_event_spec, int *created_timer_id)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;
    auto *new_timer = static_cast<struct k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
    if (!new_timer)
        return -EAGAIN;
    spin_lock_init(&new_timer->lock);
    new_timer->sigq = sigqueue_alloc();
    if (!new_timer->sigq) {
        kmem_cache_free(posix_timers_cache, new_timer);
        return -EAGAIN;
    }
    memset(&new_timer->sigq->info, 0, sizeof(new_timer->sigq->info));
    int new_timer_id = posix_timer_add(new_timer);
    if (new_timer_id < 0) {
        release_posix_timer(new_timer, false);
        return new_timer_id;
    }
    new_timer->id = new_timer_id;
    new_timer->clock_id = which_clock;
    new_timer->overrun = -1;

    struct sigevent event;
    int error = 0;
    if (timer_event_spec) {
        if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
            error = -EFAULT;
            goto out;
        }
        rcu_read_lock();
        {
            struct task_struct *t = good_sigevent(event);
            new_timer->target_pid = t ? get_pid(task_pid(t)) : nullptr;
        }
        rcu_read_unlock();
        if (!new_timer->target_pid) {
            error = -EINVAL;
            goto out;
        }
    } else {
        memset(&event, 0, sizeof(event));
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value = new_timer_id;
        new_timer->target_pid = get_pid(task_pid(current->group_leader));
    }
    new_timer->sigev_notify = event.sigev_notify;
    new_timer->sigq->info.si_signo = event.sigev_signo;
    new_timer->sigq->info.si_value.sival_int = event.sigev_value;
    new_timer->sigq->info.si_timerid = new_timer_id;
    new_timer->sigq->info.si_code = SI_TIMER_KERNEL;
    if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }
    error = kc->timer_create(new_timer);
    if (error)
        goto out;
    spin_lock_irq(&current->sighand->siglock);
    new_timer->owner = current->signal;
    list_add(&new_timer->list, &current->signal->posix_timers);
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
out:
    release_posix_timer(new_timer, true);
    return error;
}

long sys_timer_gettime(int timer_id, struct itimerspec *setting)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    struct itimerspec cur_setting;
    struct k_clock *kc = clockid_to_kclock(timr->clock_id);
    int ret = 0;
    if (WARN_ON_ONCE(!kc || !kc->timer_get))
        ret = -EINVAL;
    else
        kc->timer_get(timr, &cur_setting);
    unlock_timer(timr, flags);
    if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
        return -EFAULT;
    return ret;
}

long sys_timer_getoverrun(int timer_id)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    int overrun = timr->overrun_last;
    unlock_timer(timr, flags);
    return overrun;
}

long sys_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting,
                       struct itimerspec *old_setting)
{
    if (!new_setting)
        return -EINVAL;
    struct itimerspec new_spec, old_spec;
    if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
        return -EFAULT;
    if (!timespec_valid(new_spec.it_interval) || !timespec_valid(new_spec.it_value))
        return -EINVAL;
    struct itimerspec *rtn = old_setting ? &old_spec : nullptr;
    int error;
    for (;;) {
        unsigned long flag;
        struct k_itimer *timr = lock_timer(timer_id, &flag);
        if (!timr)
            return -EINVAL;
        struct k_clock *kc = clockid_to_kclock(timr->clock_id);
        if (WARN_ON_ONCE(!kc || !kc->timer_set))
            error = -EINVAL;
        else
            error = kc->timer_set(timr, flags, &new_spec, rtn);
        unlock_timer(timr, flag);
        if (error != TIMER_RETRY)
            break;
        // The old value was taken on the first pass.
        rtn = nullptr;
    }
    if (!error && old_setting && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
        return -EFAULT;
    return error;
}

}  // extern "C"

namespace {

int timer_delete_hook(struct k_itimer *timer)
{
    struct k_clock *kc = clockid_to_kclock(timer->clock_id);
    if (WARN_ON_ONCE(!kc || !kc->timer_del))
        return 0;
    return kc->timer_del(timer);
}

// Deletes one timer of an exiting process (its only user).
void itimer_delete(struct k_itimer *timer)
{
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&timer->lock, flags);
        if (timer_delete_hook(timer) != TIMER_RETRY)
            break;
        spin_unlock_irqrestore(&timer->lock, flags);
    }
    list_del(&timer->list);
    timer->owner = nullptr;
    spin_unlock_irqrestore(&timer->lock, flags);
    release_posix_timer(timer, true);
}

}  // namespace

extern "C" {

long sys_timer_delete(int timer_id)
{
    unsigned long flags;
    struct k_itimer *timer;
    for (;;) {
        timer = lock_timer(timer_id, &flags);
        if (!timer)
            return -EINVAL;
        if (timer_delete_hook(timer) != TIMER_RETRY)
            break;
        unlock_timer(timer, flags);
    }
    spin_lock(&current->sighand->siglock);
    list_del(&timer->list);
    spin_unlock(&current->sighand->siglock);
    // A lookup racing with this one now finds no owner.
    timer->owner = nullptr;
    unlock_timer(timer, flags);
    release_posix_timer(timer, true);
    return 0;
}

void exit_itimers(struct signal_struct *sig)
{
    while (!list_empty(&sig->posix_timers))
        itimer_delete(list_first_entry(&sig->posix_timers, struct k_itimer, list));
}

long sys_clock_settime(clockid_t which_clock, const struct timespec *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    struct timespec new_tp;
    if (copy_from_user(&new_tp, tp, sizeof(*tp)))
        return -EFAULT;
    return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(clockid_t which_clock, struct timespec *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec kernel_tp;
    int error = kc->clock_get(which_clock, &kernel_tp);
    if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_adjtime(clockid_t which_clock, struct timex *utx)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    struct timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = kc->clock_adj(which_clock, &ktx);
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_getres(clockid_t which_clock, struct timespec *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec rtn_tp;
    int error = kc->clock_getres(which_clock, &rtn_tp);
    if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
        error = -EFAULT;
    return error;
}

long clock_nanosleep_restart(struct restart_block *restart_block)
{
    struct k_clock *kc = clockid_to_kclock(nanosleep_restart_clockid(restart_block));
    if (WARN_ON_ONCE(!kc || !kc->nsleep_restart))
        return -EINVAL;
    return kc->nsleep_restart(restart_block);
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec *rqtp, struct timespec *rmtp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    struct timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t)))
        return -EFAULT;
    if (!timespec_valid(t))
        return -EINVAL;
    return kc->nsleep(which_clock, flags, &t, rmtp);
}

}  // extern "C"

namespace {

int __init init_posix_timers(void)
{
    struct k_clock clock_realtime = {
        .clock_getres = posix_get_hrtimer_res,
        .clock_set = posix_clock_realtime_set,
        .clock_get = posix_clock_realtime_get,
        .clock_adj = posix_clock_realtime_adj,
        .timer_create = common_timer_create,
        .nsleep = common_nsleep,
        .nsleep_restart = hrtimer_nanosleep_restart,
        .timer_set = common_timer_set,
        .timer_del = common_timer_del,
        .timer_get = common_timer_get,
    };
    struct k_clock clock_monotonic = {
        .clock_getres = posix_get_hrtimer_res,
        .clock_get = posix_ktime_get_ts,
        .timer_create = common_timer_create,
        .nsleep = common_nsleep,
        .nsleep_restart = hrtimer_nanosleep_restart,
        .timer_set = common_timer_set,
        .timer_del = common_timer_del,
        .timer_get = common_timer_get,
    };
    struct k_clock clock_monotonic_raw = {
        .clock_getres = posix_get_hrtimer_res,
        .clock_get = posix_get_monotonic_raw,
    };
    struct k_clock clock_realtime_coarse = {
        .clock_getres = posix_get_coarse_res,
        .clock_get = posix_get_realtime_coarse,
    };
    struct k_clock clock_monotonic_coarse = {
        .clock_getres = posix_get_coarse_res,
        .clock_get = posix_get_monotonic_coarse,
    };
    struct k_clock clock_tai = clock_monotonic;
    clock_tai.clock_get = posix_get_tai;
    struct k_clock clock_boottime = clock_monotonic;
    clock_boottime.clock_get = posix_get_boottime;

    posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
    posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
    posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
    posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
    posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
    posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
    posix_timers_register_clock(CLOCK_TAI, &clock_tai);

    posix_timers_cache =
        kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC, nullptr);
    return 0;
}
__initcall(init_posix_timers);

}  // namespace
