/* Seconds and nanoseconds, and the coarse wall-clock time. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define NSEC_PER_SEC 1000000000L

struct timespec {
    s32 tv_sec;
    s32 tv_nsec;
};

static inline int timespec_equal(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

__BEGIN_C
/* The time of the last tick: cheap, tick-granular. */
struct timespec current_kernel_time(void);
__END_C
