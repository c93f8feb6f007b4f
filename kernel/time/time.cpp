// Conversions between jiffies, nanoseconds and time records at 1000 ticks
// a second.
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>

extern "C" {

unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }

u64 nsecs_to_jiffies64(u64 n) { return div64_u64(n, NSEC_PER_SEC / HZ); }

u64 jiffies_to_nsecs(unsigned long j) { return (u64)j * (NSEC_PER_SEC / HZ); }

unsigned long usecs_to_jiffies(unsigned int u)
{
    if (u > jiffies_to_usecs(MAX_JIFFY_OFFSET))
        return MAX_JIFFY_OFFSET;
    return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

unsigned int jiffies_to_usecs(unsigned long j) { return j * (USEC_PER_SEC / HZ); }

void jiffies_to_timespec(unsigned long j, struct timespec *value)
{
    u32 rem;
    u64 ns = (u64)j * (NSEC_PER_SEC / HZ);
    value->tv_sec = (long)div_u64_rem(ns, NSEC_PER_SEC, &rem);
    value->tv_nsec = rem;
}

}  // extern "C"
