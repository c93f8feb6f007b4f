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

extern "C" {

DEFINE_RAW_SPINLOCK(wktmr_lock);

u64 wktmr_cs_read(struct clocksource *cs);

struct clocksource clocksource_wktmr = {
    .read = wktmr_cs_read,
    .mask = CLOCKSOURCE_MASK(64),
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

// The wake-up timer's tick (27 MHz) is coarser than the counter's, so the
// 20 ms window is taken from tick edge to tick edge: the counter is sampled
// just before the edge that starts the window (the last sample that still
// saw the old tick) and just after the edge that ends it. The window is
// thus never short; it is long by at most a few counts of the tight polls,
// well inside the 20 counts one part in a million of the result stands for.
static unsigned int measure_count_20ms(void)
{
    constexpr u32 window = 540000;  // 20 ms of 27 MHz ticks
    u32 p0 = rzd_readl(RZD_WKTMR_PRESCALER_VAL), p, c_start, c_prev = read_c0_count();
    for (;;) {
        p = rzd_readl(RZD_WKTMR_PRESCALER_VAL);
        if (p != p0)
            break;
        c_prev = read_c0_count();
    }
    c_start = c_prev;
    struct wktmr_time start;
    wktmr_read(&start);
    // Coarse wait, then a tight poll for the closing edge.
    while (wktmr_elapsed(&start) < window - 270)
        ;
    u32 target = (start.pre + window) % RZD_WKTMR_FREQ;
    for (;;) {
        u32 ticks = RZD_WKTMR_FREQ - rzd_readl(RZD_WKTMR_PRESCALER_VAL);
        u32 ahead = (ticks + RZD_WKTMR_FREQ - target) % RZD_WKTMR_FREQ;
        if (ahead < RZD_WKTMR_FREQ / 2)
            break;
    }
    return read_c0_count() - c_start;
}

unsigned long rzd_cpu_khz;

// Seconds, then the ticks within the second; a prescaler caught at its
// reload value is read again. So is a reading whose second ended between
// the two loads: its ticks belong to the next second, and the pair would
// lie almost a second in the past. The clock source would then step back,
// which the 32-bit clock-source arithmetic takes for a jump of about 159
// seconds forward. `between` runs between the two loads of each attempt
// (null for every reader but the test that widens the gap on purpose).
void wktmr_read_paced(struct wktmr_time *t, void (*between)(void *), void *arg)
{
    u32 pre;
    for (;;) {
        t->sec = rzd_readl(RZD_WKTMR_COUNTER);
        if (between)
            between(arg);
        pre = rzd_readl(RZD_WKTMR_PRESCALER_VAL);
        if (pre < RZD_WKTMR_FREQ && rzd_readl(RZD_WKTMR_COUNTER) == t->sec)
            break;
    }
    t->pre = RZD_WKTMR_FREQ - pre;
}

void wktmr_read(struct wktmr_time *t) { wktmr_read_paced(t, nullptr, nullptr); }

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
    unsigned int c = measure_count_20ms();
    mips_hpt_frequency = c * 50;
    rzd_cpu_khz = (unsigned long)c * 100 / 1000;
    unsigned int counter_khz = c * 50 / 1000;
    printk(KERN_INFO "Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
           (unsigned long)c * 100 / 1000000, counter_khz / 1000, counter_khz % 1000);
    clocksource_wktmr.rating = 250;
    __clocksource_register_scale(&clocksource_wktmr, 1, RZD_WKTMR_FREQ);
}

}  // extern "C"
