// The always-on wake-up timer: reads, the clock source "wktmr", the
// persistent clock, and the boot-time measurement of the count/compare
// frequency against it.
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <vexlo/clocksource.h>
#include <vexlo/ktime.h>
#include <vexlo/printk.h>
#include <vexlo/spinlock.h>

extern "C" unsigned int mips_hpt_frequency;

namespace {

DEFINE_RAW_SPINLOCK(wktmr_lock);

u64 wktmr_cs_read(struct clocksource *cs);

struct clocksource clocksource_wktmr = {
    .read = wktmr_cs_read,
    .mask = CLOCKSOURCE_MASK(32),
    .name = "wktmr",
    .rating = 250,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

u64 wktmr_cs_read(struct clocksource *cs)
{
    struct wktmr_time t;
    unsigned long flags;
    raw_spin_lock_irqsave(&wktmr_lock, flags);
    wktmr_read(&t);
    raw_spin_unlock_irqrestore(&wktmr_lock, flags);
    return (u64)t.sec * RZD_WKTMR_FREQ + t.pre;
}

}  // namespace

extern "C" {

unsigned long rzd_cpu_khz;

// Seconds, then the ticks within the second; a prescaler caught at its
// reload value is read again.
void wktmr_read(struct wktmr_time *t)
{
    u32 pre;
    do {
        t->sec = rzd_readl(RZD_WKTMR_COUNTER);
        pre = rzd_readl(RZD_WKTMR_PRESCALER_VAL);
    } while (pre >= RZD_WKTMR_FREQ);
    t->pre = RZD_WKTMR_FREQ - pre;
}

// 27 MHz ticks since the reading, modulo 2^32.
unsigned long wktmr_elapsed(struct wktmr_time *t)
{
    struct wktmr_time now;
    wktmr_read(&now);
    return (now.sec - t->sec) * RZD_WKTMR_FREQ + now.pre - t->pre;
}

void read_persistent_clock(struct timespec *ts)
{
    struct wktmr_time t;
    wktmr_read(&t);
    ts->tv_sec = t.sec;
    ts->tv_nsec = t.pre * 37;
}

void plat_time_init(void)
{
    printk(KERN_INFO "Measuring MIPS counter frequency...\n");
    struct wktmr_time start;
    wktmr_read(&start);
    write_c0_count(0);
    while (wktmr_elapsed(&start) < 540000)  // 20 ms
        ;
    unsigned int c = read_c0_count();
    mips_hpt_frequency = c * 50;
    rzd_cpu_khz = (unsigned long)c * 100 / 1000;
    unsigned int counter_khz = c * 50 / 1000;
    printk(KERN_INFO "Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
           (unsigned long)c * 100 / 1000000, counter_khz / 1000, counter_khz % 1000);
    clocksource_wktmr.rating = 250;
    __clocksource_register_scale(&clocksource_wktmr, 1, RZD_WKTMR_FREQ);
}

}  // extern "C"
