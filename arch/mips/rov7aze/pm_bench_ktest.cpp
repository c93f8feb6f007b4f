// One suspend-to-RAM cycle of the box from the kernel, woken by the
// wake-up timer: its work (everything but the time the chip was off) in
// guest instructions and virtual milliseconds, and the whole cycle.
#include <asm/rov7aze.h>
#include <vexlo/ktest.h>
#include <vexlo/math64.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>

extern "C" {
extern unsigned long rzd_pm_standby_flags, rzd_pm_standby_timeout;
extern unsigned long rzd_cpu_khz;
extern u32 rzd_pm_time_at_wakeup[2];
extern struct wktmr_time rzd_pm_time_at_sleep;
}

namespace {
// 27 MHz ticks from a to b (seconds and prescaler values as read).
u64 ticks_between(u32 s0, u32 t0, u32 s1, u32 t1) { return (u64)(s1 - s0) * RZD_WKTMR_FREQ + t1 - t0; }
}  // namespace

KTEST(pm_bench, suspend_resume_cycle)
{
    unsigned long flags = rzd_pm_standby_flags, timeout = rzd_pm_standby_timeout;
    rzd_pm_standby_flags = 1;
    rzd_pm_standby_timeout = 2;  // no wait for a second boundary
    struct wktmr_time start, end;
    wktmr_read(&start);
    KT_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MEM), 0);
    wktmr_read(&end);
    rzd_pm_standby_flags = flags;
    rzd_pm_standby_timeout = timeout;
    // The recorded wake time is a prescaler value; ticks count up.
    u32 wake_ticks = RZD_WKTMR_FREQ - rzd_pm_time_at_wakeup[1];
    u64 total = ticks_between(start.sec, start.pre, end.sec, end.pre);
    u64 asleep = ticks_between(rzd_pm_time_at_sleep.sec, rzd_pm_time_at_sleep.pre, rzd_pm_time_at_wakeup[0],
                               wake_ticks);
    KT_EXPECT_TRUE(t, asleep > 0 && asleep < total);
    u64 work = total - asleep;
    unsigned long insns = (unsigned long)div64_u64(work * (rzd_cpu_khz / 1000), RZD_WKTMR_FREQ / 1000000);
    unsigned long work_us = (unsigned long)div64_u64(work, RZD_WKTMR_FREQ / 1000000);
    printk(KERN_NOTICE "bench: suspend-to-RAM and resume cycle %lu guest instructions (%lu.%03lu virtual ms of "
                       "work, %lu virtual ms in all)\n",
           insns, work_us / 1000, work_us % 1000, (unsigned long)div64_u64(total, RZD_WKTMR_FREQ / 1000));
}

