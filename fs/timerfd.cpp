// timerfd: a one-shot or periodic timer read through a descriptor. Reads
// return the expirations since the last read; an absolute wall-clock timer
// may ask to be woken (and its reads to fail) when the wall clock is set.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <uapi/asm/time.h>
#include <uapi/asm/timerfd.h>
#include <vexlo/alarmtimer.h>
#include <vexlo/anon_inodes.h>
#include <vexlo/cred.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/hrtimer.h>
#include <vexlo/math64.h>
#include <vexlo/poll.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>

extern "C" {

ktime_t ktime_get_update_offsets_tick(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);

#define TFD_SHARED_FCNTL_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)
#define TFD_CREATE_FLAGS TFD_SHARED_FCNTL_FLAGS
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)
#define KTIME_MAX_MARK ((ktime_t)0x7fffffffffffffffLL)

struct timerfd_ctx {
    union {
        struct hrtimer tmr;
        struct alarm alarm;
    } t;
    ktime_t tintv;
    ktime_t moffs;         // monotonic-to-real offset when last checked; the mark when cancelled
    wait_queue_head_t wqh; // its lock guards every field here
    u64 ticks;
    int clockid;
    short unsigned expired;
    short unsigned settime_flags;
    struct rcu_head rcu;
    struct list_head clist; // on cancel_list, under cancel_lock
    bool might_cancel;
};

static LIST_HEAD(cancel_list);
static DEFINE_SPINLOCK(cancel_lock);

static bool isalarm(const struct timerfd_ctx *ctx)
{
    return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

static ktime_t mono_to_real_offset(void)
{
    ktime_t offs_real, offs_boot, offs_tai;
    (void)ktime_get_update_offsets_tick(&offs_real, &offs_boot, &offs_tai);
    return offs_real;
}

// Runs from the timer interrupt: count the expiry and wake the readers.
static void timerfd_triggered(struct timerfd_ctx *ctx)
{
    vx::spin_guard_irqsave g(ctx->wqh.lock);
    ctx->expired = 1;
    ctx->ticks++;
    __wake_up_locked(&ctx->wqh, TASK_NORMAL, 1);
}

static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
    timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
    return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t now)
{
    timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
    return ALARMTIMER_NORESTART;
}

void timerfd_clock_was_set(void)
{
    ktime_t moffs = mono_to_real_offset();
    rcu_read_lock();
    struct timerfd_ctx *ctx;
    list_for_each_entry_rcu(ctx, &cancel_list, clist)
    {
        if (!ctx->might_cancel)
            continue;
        vx::spin_guard_irqsave g(ctx->wqh.lock);
        if (ctx->moffs != moffs) {
            ctx->moffs = KTIME_MAX_MARK;
            ctx->ticks++;
            __wake_up_locked(&ctx->wqh, TASK_NORMAL, 1);
        }
    }
    rcu_read_unlock();
}

static void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        vx::spin_guard g(cancel_lock);
        list_del_rcu(&ctx->clist);
    }
}

// Reports a wall-clock change once: the offset is refreshed as it is seen.
static bool timerfd_canceled(struct timerfd_ctx *ctx)
{
    if (!ctx->might_cancel || ctx->moffs != KTIME_MAX_MARK)
        return false;
    ctx->moffs = mono_to_real_offset();
    return true;
}

static void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
    if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
        (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
        if (!ctx->might_cancel) {
            ctx->might_cancel = true;
            vx::spin_guard g(cancel_lock);
            list_add_rcu(&ctx->clist, &cancel_list);
        }
    } else {
        timerfd_remove_cancel(ctx);
    }
}

static ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
    ktime_t remaining =
        isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : hrtimer_get_remaining(&ctx->t.tmr);
    return remaining < 0 ? 0 : remaining;
}

static struct timespec ktime_to_ts(ktime_t t)
{
    struct timespec ts;
    s32 rem;
    ts.tv_sec = (long)div_s64_rem(t, NSEC_PER_SEC, &rem);
    ts.tv_nsec = rem;
    return ts;
}

static ktime_t ts_to_ktime(const struct timespec &ts)
{
    return ktime_set(ts.tv_sec, ts.tv_nsec);
}

static bool ts_valid(const struct timespec &ts)
{
    return ts.tv_sec >= 0 && (unsigned long)ts.tv_nsec < NSEC_PER_SEC;
}

// Moves a periodic timer past now by whole intervals; the intervals moved.
static u64 timerfd_forward(struct timerfd_ctx *ctx)
{
    if (isalarm(ctx))
        return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
    return hrtimer_forward(&ctx->t.tmr, hrtimer_cb_get_time(&ctx->t.tmr), ctx->tintv);
}

static void timerfd_restart(struct timerfd_ctx *ctx)
{
    if (isalarm(ctx))
        alarm_restart(&ctx->t.alarm);
    else
        hrtimer_start(&ctx->t.tmr, hrtimer_get_expires(&ctx->t.tmr), HRTIMER_MODE_ABS);
}

// Called with the lock held and the timer stopped.
static int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr)
{
    int clockid = ctx->clockid;
    ktime_t texp = ts_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = ts_to_ktime(ktmr->it_interval);
    enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    if (isalarm(ctx)) {
        alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
                   timerfd_alarmproc);
    } else {
        hrtimer_init(&ctx->t.tmr, clockid, htmode);
        hrtimer_set_expires(&ctx->t.tmr, texp);
        ctx->t.tmr.function = timerfd_tmrproc;
    }
    if (texp != 0) {
        if (isalarm(ctx)) {
            if (flags & TFD_TIMER_ABSTIME)
                alarm_start(&ctx->t.alarm, texp);
            else
                alarm_start_relative(&ctx->t.alarm, texp);
        } else {
            hrtimer_start(&ctx->t.tmr, texp, htmode);
        }
        if (timerfd_canceled(ctx))
            return -ECANCELED;
    }
    ctx->settime_flags = flags & TFD_SETTIME_FLAGS;
    return 0;
}

static int timerfd_release(struct inode *inode, struct file *file)
{
    auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
    timerfd_remove_cancel(ctx);
    if (isalarm(ctx))
        alarm_cancel(&ctx->t.alarm);
    else
        hrtimer_cancel(&ctx->t.tmr);
    // A wall-clock change may still be walking the cancel list.
    kfree_rcu(ctx, rcu);
    return 0;
}

static unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
    poll_wait(file, &ctx->wqh, wait);
    vx::spin_guard_irqsave g(ctx->wqh.lock);
    return ctx->ticks ? POLLIN : 0;
}

static ssize_t timerfd_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ticks = 0;
    ssize_t res = 0;
    spin_lock_irq(&ctx->wqh.lock);
    if (file->f_flags & O_NONBLOCK) {
        res = -EAGAIN;
    } else if (!ctx->ticks) {
        DECLARE_WAITQUEUE(wait, current);
        list_add_tail(&wait.task_list, &ctx->wqh.task_list);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ctx->ticks)
                break;
            if (signal_pending(current)) {
                res = -ERESTARTSYS;
                break;
            }
            spin_unlock_irq(&ctx->wqh.lock);
            schedule();
            spin_lock_irq(&ctx->wqh.lock);
        }
        list_del(&wait.task_list);
        __set_current_state(TASK_RUNNING);
    }
    if (timerfd_canceled(ctx)) {
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks;
        if (ctx->expired && ctx->tintv) {
            // The timer function counted one expiry; the rest are overruns.
            ticks += timerfd_forward(ctx) - 1;
            timerfd_restart(ctx);
        }
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    if (ticks)
        res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : (ssize_t)sizeof(ticks);
    return res;
}

static void timerfd_show(struct seq_file *m, struct file *file)
{
    auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
    struct timespec value, interval;
    u64 ticks;
    {
        vx::spin_guard_irqsave g(ctx->wqh.lock);
        value = ktime_to_ts(timerfd_get_remaining(ctx));
        interval = ktime_to_ts(ctx->tintv);
        ticks = ctx->ticks;
    }
    seq_printf(
        m,
        "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, "
        "%llu)\n",
        ctx->clockid, (unsigned long long)ticks, ctx->settime_flags,
        (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
        (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
}

static const struct file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

static int timerfd_fget(int fd, struct fd *p)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    if (f.file->f_op != &timerfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    *p = f;
    return 0;
}

long sys_timerfd_create(int clockid, int flags)
{
    if ((flags & ~TFD_CREATE_FLAGS) ||
        (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME &&
         clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME &&
         clockid != CLOCK_BOOTTIME_ALARM))
        return -EINVAL;
    // An alarm timer can wake the box from standby: not for everyone.
    if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) &&
        !capable(CAP_WAKE_ALARM))
        return -EPERM;
    auto *ctx = static_cast<struct timerfd_ctx *>(kzalloc(sizeof(struct timerfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    ctx->clockid = clockid;
    if (isalarm(ctx))
        alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
                   timerfd_alarmproc);
    else
        hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
    ctx->moffs = mono_to_real_offset();
    int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
                               O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
    if (ufd < 0)
        kfree(ctx);
    return ufd;
}

static int do_timerfd_settime(int ufd, int flags, const struct itimerspec *new_t,
                              struct itimerspec *old)
{
    if ((flags & ~TFD_SETTIME_FLAGS) || !ts_valid(new_t->it_value) || !ts_valid(new_t->it_interval))
        return -EINVAL;
    struct fd f;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
    timerfd_setup_cancel(ctx, flags);
    // The timer function needs our lock: never wait for it while holding it.
    for (;;) {
        spin_lock_irq(&ctx->wqh.lock);
        int r =
            isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
        if (r >= 0)
            break;
        spin_unlock_irq(&ctx->wqh.lock);
        cpu_relax();
    }
    if (ctx->expired && ctx->tintv)
        (void)timerfd_forward(ctx);
    old->it_value = ktime_to_ts(timerfd_get_remaining(ctx));
    old->it_interval = ktime_to_ts(ctx->tintv);
    ret = timerfd_setup(ctx, flags, new_t);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    return ret;
}

long sys_timerfd_settime(int ufd, int flags, const struct itimerspec *utmr, struct itimerspec *otmr)
{
    struct itimerspec new_t, old;
    if (copy_from_user(&new_t, utmr, sizeof(new_t)))
        return -EFAULT;
    int ret = do_timerfd_settime(ufd, flags, &new_t, &old);
    if (ret)
        return ret;
    if (otmr && copy_to_user(otmr, &old, sizeof(old)))
        return -EFAULT;
    return 0;
}

long sys_timerfd_gettime(int ufd, struct itimerspec *otmr)
{
    struct fd f;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
    struct itimerspec kotmr;
    spin_lock_irq(&ctx->wqh.lock);
    if (ctx->expired && ctx->tintv) {
        ctx->expired = 0;
        ctx->ticks += timerfd_forward(ctx) - 1;
        timerfd_restart(ctx);
    }
    kotmr.it_value = ktime_to_ts(timerfd_get_remaining(ctx));
    kotmr.it_interval = ktime_to_ts(ctx->tintv);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

} // extern "C"
