/* Clock sources: free-running counters the timekeeper reads. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80
#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : -1))

struct module;

struct clocksource {
    u64 (*read)(struct clocksource *cs);
    u64 mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    u64 max_cycles;
    const char *name;
    struct list_head list;
    int rating;
    int (*enable)(struct clocksource *cs);
    void (*disable)(struct clocksource *cs);
    unsigned long flags;
    void (*suspend)(struct clocksource *cs);
    void (*resume)(struct clocksource *cs);
    struct module *owner;
};

__BEGIN_C
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
struct clocksource *clocksource_default_clock(void);
u64 get_jiffies_64(void);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
int clocksource_done_booting(void);
void clocksource_suspend(void);
void clocksource_resume(void);
int register_refined_jiffies(long cycles_per_second);
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
extern struct clocksource *curr_clocksource;
__END_C

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
    return __clocksource_register_scale(cs, 1, hz);
}
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }
