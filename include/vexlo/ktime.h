/* Times in nanoseconds as signed 64-bit values. */
#pragma once

#include <vexlo/types.h>

typedef s64 ktime_t;
typedef s64 time64_t;

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L
#define KTIME_MAX ((s64)~((u64)1 << 63))

/* The same record as the user ABI's; whichever header comes first
 * defines it. */
#ifndef _UAPI_ASM_TIME_H
#define _VEXLO_KERNEL_TIMESPEC
struct timespec {
    long tv_sec;
    long tv_nsec;
};
#endif

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    return secs * NSEC_PER_SEC + (s64)nsecs;
}
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline ktime_t ns_to_ktime(s64 ns) { return ns; }
static inline ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + (s64)ns; }
static inline ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
    ktime_t r = (ktime_t)((u64)a + (u64)b);
    if (r < a || r < b)
        r = KTIME_MAX;
    return r;
}

__BEGIN_C
ktime_t ktime_get(void);
ktime_t ktime_get_coarse(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
void getnstimeofday64(struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);
__END_C
