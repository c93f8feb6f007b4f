// The registry of clock sources: conversion factors and their safe
// limits, selection by rating or override, and the hand-over to the
// timekeeper.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/clockchips.h>
#include <vexlo/clocksource.h>
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/sprintf.h>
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
        warn_slowpath_fmt(__FILE__, __LINE__,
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

// Called by the timekeeper on suspend (last registered first) and on
// resume, with one processor running and interrupts off.
void clocksource_suspend(void)
{
    struct clocksource *cs;
    list_for_each_entry_reverse(cs, &clocksource_list, list)
    {
        if (cs->suspend)
            cs->suspend(cs);
    }
}

void clocksource_resume(void)
{
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
    {
        if (cs->resume)
            cs->resume(cs);
    }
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

// /sys/devices/system/clocksource/clocksource0: the current clock source,
// the available ones, and unbinding one by name.
namespace {

struct bus_type clocksource_subsys = {
    .name = "clocksource",
    .dev_name = "clocksource",
};

struct device device_clocksource = {
    .bus = &clocksource_subsys,
    .id = 0,
};

}  // namespace

// A name written to sysfs: 1..31 characters, one trailing newline dropped.
extern "C" ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
    if (!cnt || cnt >= 32)
        return -EINVAL;
    size_t n = cnt;
    if (buf[n - 1] == '\n')
        n--;
    memcpy(dst, buf, n);
    dst[n] = 0;
    return (ssize_t)cnt;
}

namespace {

ssize_t current_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    mutex_lock(&clocksource_mutex);
    ssize_t n = snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
    mutex_unlock(&clocksource_mutex);
    return n;
}

ssize_t current_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                  size_t count)
{
    mutex_lock(&clocksource_mutex);
    ssize_t ret = sysfs_get_uname(buf, override_name, count);
    if (ret >= 0)
        __clocksource_select(false);
    mutex_unlock(&clocksource_mutex);
    return ret;
}

ssize_t unbind_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                 size_t count)
{
    char name[32];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    ret = -ENODEV;
    mutex_lock(&clocksource_mutex);
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
    {
        if (strcmp(cs->name, name))
            continue;
        ret = clocksource_unbind(cs);
        break;
    }
    mutex_unlock(&clocksource_mutex);
    return ret ? ret : (ssize_t)count;
}

ssize_t available_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    ssize_t count = 0;
    bool oneshot = tick_oneshot_mode_active();
    mutex_lock(&clocksource_mutex);
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
    {
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
            continue;
        count += snprintf(buf + count, max((ssize_t)PAGE_SIZE - count, (ssize_t)0), "%s ", cs->name);
    }
    mutex_unlock(&clocksource_mutex);
    count += snprintf(buf + count, max((ssize_t)PAGE_SIZE - count, (ssize_t)0), "\n");
    return min(count, (ssize_t)PAGE_SIZE);
}

DEVICE_ATTR(current_clocksource, 0644, current_clocksource_show, current_clocksource_store);
DEVICE_ATTR(unbind_clocksource, 0200, nullptr, unbind_clocksource_store);
DEVICE_ATTR(available_clocksource, 0444, available_clocksource_show, nullptr);

int init_clocksource_sysfs(void)
{
    int error = subsys_system_register(&clocksource_subsys, nullptr);
    if (!error)
        error = device_register(&device_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_unbind_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
    return error;
}

}  // namespace

device_initcall(init_clocksource_sysfs);
