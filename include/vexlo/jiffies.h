/* The tick counter: 1000 ticks a second. jiffies is the low word of
 * jiffies_64, which starts 300 s before the low word wraps. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define HZ 1000
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

__BEGIN_C
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
__END_C

/* Wrap-safe comparisons by signed difference. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)

#define NSEC_PER_JIFFY 1000000u
#define JIFFIES_SHIFT 8
#define MAX_JIFFY_OFFSET ((0x7fffffffL >> 1) - 1)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_is_after_jiffies(a) time_before(jiffies, a)

__BEGIN_C
extern unsigned int jiffies_seq;
/* Writers of jiffies_64 bracket the write with these: they take
 * jiffies_lock with interrupts off and hold the count odd meanwhile. */
unsigned long jiffies_write_begin(void);
void jiffies_write_end(unsigned long flags);
u64 get_jiffies_64(void);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 jiffies_to_nsecs(unsigned long j);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned int jiffies_to_usecs(unsigned long j);
struct timespec;
void jiffies_to_timespec(unsigned long jiffies, struct timespec *value);
__END_C

/* At 1000 Hz a millisecond is a tick; values past the largest timeout
 * saturate at it. */
static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return m;
}
static inline unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)j; }
