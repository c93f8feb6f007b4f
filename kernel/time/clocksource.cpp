// The registry of clock sources: conversion factors and their safe
// limits, selection by rating or override, and the hand-over to the
// timekeeper.
#include <vexlo/bug.h>
#include <vexlo/clockchips.h>
#include <vexlo/clocksource.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

extern "C" int timekeeping_notify(struct clocksource *clock);

namespace {

LIST_HEAD(clocksource_list);   // by descending rating; guarded by clocksource_mutex
DEFINE_MUTEX(clocksource_mutex);
char override_name[32];
int finished_booting;

void clocksource_enqueue(struct clocksource *cs)
{
    struct list_head *entry = &clocksource_list;
    struct clocksource *tmp;
    list_for_each_entry(tmp, &clocksource_list, list)
    {
        if (tmp->rating < cs->rating)
            break;
        entry = &tmp->list;
    }
    list_add(&cs->list, entry);
}

void __clocksource_select(bool skipcur)
{
    bool oneshot = tick_oneshot_mode_active();
    if (!finished_booting || list_empty(&clocksource_list))
        return;
    struct clocksource *best = nullptr, *cs;
    list_for_each_entry(cs, &clocksource_list, list)
    {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
            continue;
        best = cs;
        break;
    }
    if (!best)
        return;
    list_for_each_entry(cs, &clocksource_list, list)
    {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (strcmp(cs->name, override_name) != 0)
            continue;
        if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
            printk(KERN_WARNING "Override clocksource %s is not HRT compatible. Cannot switch while "
                                "in HRT/NOHZ mode\n",
                   cs->name);
            override_name[0] = 0;
        } else {
            best = cs;
        }
        break;
    }
    if (curr_clocksource != best && !timekeeping_notify(best)) {
        printk(KERN_INFO "Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

int clocksource_unbind(struct clocksource *cs)
{
    if (cs == curr_clocksource) {
        __clocksource_select(true);
        if (curr_clocksource == cs)
            return -EBUSY;
    }
    list_del_init(&cs->list);
    return 0;
}

}  // namespace

extern "C" {

struct clocksource *curr_clocksource;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    u64 tmp;
    u32 sft, sftacc = 32;
    tmp = ((u64)maxsec * from) >> 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        tmp += from / 2;
        do_div(tmp, from);
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
    u64 max_cycles = div64_u64(~0ULL, (u64)mult + maxadj);
    if (max_cycles > mask)
        max_cycles = mask;
    u64 max_nsecs = (max_cycles * (mult - maxadj)) >> shift;
    if (max_cyc)
        *max_cyc = max_cycles;
    return max_nsecs >> 1;
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    if (freq) {
        u64 sec = cs->mask;
        do_div(sec, freq);
        do_div(sec, scale);
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffull)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)sec * scale);
    }
    cs->maxadj = (u32)div64_u64((u64)cs->mult * 11, 100);
    while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = (u32)div64_u64((u64)cs->mult * 11, 100);
    }
    static bool warned;
    if (cs->mult + cs->maxadj < cs->mult && !warned) {
        warned = true;
        warn_slowpath_fmt("kernel/time/clocksource.c", 724,
                          "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    }
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
    printk(KERN_INFO "clocksource %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n",
           cs->name, cs->mask, cs->max_cycles, cs->max_idle_ns);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    __clocksource_update_freq_scale(cs, scale, freq);
    mutex_lock(&clocksource_mutex);
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
        cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    clocksource_enqueue(cs);
    __clocksource_select(false);
    mutex_unlock(&clocksource_mutex);
    return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
    mutex_lock(&clocksource_mutex);
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    __clocksource_select(false);
    mutex_unlock(&clocksource_mutex);
}

int clocksource_unregister(struct clocksource *cs)
{
    int ret = 0;
    mutex_lock(&clocksource_mutex);
    if (cs->list.next && !list_empty(&cs->list))
        ret = clocksource_unbind(cs);
    mutex_unlock(&clocksource_mutex);
    return ret;
}

void clocksource_mark_unstable(struct clocksource *cs) {}
void clocksource_touch_watchdog(void) {}

int clocksource_done_booting(void)
{
    mutex_lock(&clocksource_mutex);
    curr_clocksource = clocksource_default_clock();
    finished_booting = 1;
    __clocksource_select(false);
    mutex_unlock(&clocksource_mutex);
    return 0;
}
fs_initcall(clocksource_done_booting);

static int boot_override_clocksource(char *str)
{
    mutex_lock(&clocksource_mutex);
    if (str)
        strlcpy(override_name, str, sizeof(override_name));
    mutex_unlock(&clocksource_mutex);
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int boot_override_clock(char *str)
{
    if (!strcmp(str, "pmtmr")) {
        printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
        return boot_override_clocksource((char *)"acpi_pm");
    }
    printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

}  // extern "C"
