// The clock-reading and sleeping system calls in their least form, until
// the timekeeping code has its own: the realtime and monotonic clocks, and
// nanosleep on the monotonic clock, which resumes through restart_syscall
// after a stop and reports the time left after a handler.
#include <asm/uaccess.h>
#include <vexlo/compiler.h>
#include <vexlo/errno.h>
#include <vexlo/hrtimer.h>
#include <vexlo/ktime.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/time.h>

extern "C" {

void getnstimeofday64(struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);

namespace {

// Clock numbers: realtime 0 and its coarse form 5; monotonic 1, raw 4,
// coarse 6 and boot time 7 (nothing is suspended, so they agree).
enum { clk_realtime = 0, clk_monotonic = 1, clk_monotonic_raw = 4, clk_realtime_coarse = 5,
       clk_monotonic_coarse = 6, clk_boottime = 7 };

bool valid(const struct timespec &ts) { return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC; }

// Sleeps until expires on the monotonic clock; on a signal, leaves the
// time left in rmtp and the rest to restart_syscall.
long sleep_until(ktime_t expires, struct timespec *rmtp);

long nanosleep_restart(struct restart_block *rb)
{
    ktime_t expires = (ktime_t)(((u64)rb->arg1 << 32) | rb->arg0);
    return sleep_until(expires, reinterpret_cast<struct timespec *>(rb->arg2));
}

long sleep_until(ktime_t expires, struct timespec *rmtp)
{
    set_current_state(TASK_INTERRUPTIBLE);
    ktime_t e = expires;
    if (!schedule_hrtimeout(&e, HRTIMER_MODE_ABS))
        return 0;
    s64 left = expires - ktime_get();
    if (left <= 0)
        return 0;
    if (rmtp) {
        struct timespec r = ns_to_timespec(left);
        if (copy_to_user(rmtp, &r, sizeof(r)))
            return -EFAULT;
    }
    struct restart_block *rb = &current->restart_block;
    rb->fn = nanosleep_restart;
    rb->arg0 = (unsigned long)(u64)expires;
    rb->arg1 = (unsigned long)((u64)expires >> 32);
    rb->arg2 = (unsigned long)rmtp;
    return -ERESTART_RESTARTBLOCK;
}

}  // namespace

long sys_clock_gettime(int which, struct timespec *tp)
{
    struct timespec64 t;
    switch (which) {
    case clk_realtime:
    case clk_realtime_coarse:
        getnstimeofday64(&t);
        break;
    case clk_monotonic:
    case clk_monotonic_raw:
    case clk_monotonic_coarse:
    case clk_boottime:
        ktime_get_ts64(&t);
        break;
    default:
        return -EINVAL;
    }
    struct timespec ts = {(long)t.tv_sec, t.tv_nsec};
    return copy_to_user(tp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

long sys_gettimeofday(struct timeval *tv, void *tz)
{
    if (tv) {
        struct timeval k;
        do_gettimeofday(&k);
        if (copy_to_user(tv, &k, sizeof(k)))
            return -EFAULT;
    }
    if (tz) {
        static const int utc[2] = {0, 0};
        if (copy_to_user(tz, utc, sizeof(utc)))
            return -EFAULT;
    }
    return 0;
}

long sys_nanosleep(struct timespec *rqtp, struct timespec *rmtp)
{
    struct timespec ts;
    if (copy_from_user(&ts, rqtp, sizeof(ts)))
        return -EFAULT;
    if (!valid(ts))
        return -EINVAL;
    return sleep_until(ktime_add_safe(ktime_get(), ktime_set(ts.tv_sec, ts.tv_nsec)), rmtp);
}

}  // extern "C"
