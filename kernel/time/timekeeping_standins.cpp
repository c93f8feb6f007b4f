// Wall-clock reading before timekeeping exists: the wake-up timer's time
// since power-on stands in for the time of day.
#include <vexlo/interrupt.h>
#include <vexlo/math64.h>
#include <vexlo/time.h>

extern "C" {

struct timespec current_kernel_time(void)
{
    s64 ns = ktime_get();
    struct timespec ts;
    s32 rem;
    ts.tv_sec = (s32)div_s64_rem(ns, NSEC_PER_SEC, &rem);
    ts.tv_nsec = rem;
    return ts;
}

}  // extern "C"

// Sleeps as busy waits until the scheduler can put a task to sleep.
extern "C" void udelay(unsigned long usecs);
extern "C" void msleep(unsigned int msecs)
{
    while (msecs--)
        udelay(1000);
}
extern "C" void ssleep(unsigned int seconds) { msleep(seconds * 1000); }
