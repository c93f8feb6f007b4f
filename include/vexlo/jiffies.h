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

static inline unsigned long msecs_to_jiffies(const unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)j; }
