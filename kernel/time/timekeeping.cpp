// The timekeeper: wall and monotonic time, advanced from the clock source
// at every tick and interpolated between ticks.
#include <vexlo/clocksource.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/spinlock.h>

extern "C" void read_persistent_clock(struct timespec *ts);
extern "C" void calc_global_load(unsigned long ticks);

namespace {

struct tk_readout {
    struct clocksource *clock;
    u64 (*read)(struct clocksource *cs);
    u64 mask;
    u64 last_cycles;
    u32 mult;
    u32 shift;
    u64 shifted_nsec;
    ktime_t base;
};

struct timekeeper {
    tk_readout mono;
    u64 wall_sec;
    struct timespec64 wall_to_mono;
    ktime_t offs_real;
    ktime_t offs_boot;
    u64 interval_cycles;
};

// Writers take timekeeper_lock with interrupts off and make the sequence
// odd while they change the record.
DEFINE_RAW_SPINLOCK(timekeeper_lock);
unsigned int tk_seq;
timekeeper tk;

inline u64 readout_delta_ns(const tk_readout &r)
{
    u64 delta = (r.read(r.clock) - r.last_cycles) & r.mask;
    return (delta * r.mult + r.shifted_nsec) >> r.shift;
}

void tk_setup_internals(struct clocksource *clock)
{
    tk.mono.clock = clock;
    tk.mono.read = clock->read;
    tk.mono.mask = clock->mask;
    tk.mono.last_cycles = clock->read(clock);
    u64 interval = (u64)NSEC_PER_JIFFY << clock->shift;
    interval += clock->mult / 2;
    do_div(interval, clock->mult);
    if (!interval)
        interval = 1;
    tk.interval_cycles = interval;
    // Keep the sub-second part across a change of shift.
    u32 old_shift = tk.mono.shift;
    if (old_shift > clock->shift)
        tk.mono.shifted_nsec >>= old_shift - clock->shift;
    else
        tk.mono.shifted_nsec <<= clock->shift - old_shift;
    tk.mono.mult = clock->mult;
    tk.mono.shift = clock->shift;
}

void tk_update_base()
{
    tk.mono.base = ((s64)tk.wall_sec + tk.wall_to_mono.tv_sec) * NSEC_PER_SEC + tk.wall_to_mono.tv_nsec;
    tk.offs_real = -(tk.wall_to_mono.tv_sec * NSEC_PER_SEC + tk.wall_to_mono.tv_nsec);
}

// Folds the counter's progress into whole nanoseconds and seconds.
void tk_accumulate()
{
    u64 now = tk.mono.read(tk.mono.clock);
    u64 delta = (now - tk.mono.last_cycles) & tk.mono.mask;
    tk.mono.last_cycles = now;
    tk.mono.shifted_nsec += delta * tk.mono.mult;
    u64 nsec_per_sec_shifted = (u64)NSEC_PER_SEC << tk.mono.shift;
    while (tk.mono.shifted_nsec >= nsec_per_sec_shifted) {
        tk.mono.shifted_nsec -= nsec_per_sec_shifted;
        tk.wall_sec++;
    }
    tk_update_base();
}

// Sleep-length histogram: bin k counts sleeps of 2^(k-1) to 2^k - 1 s.
unsigned int sleep_time_bin[32];

}  // namespace

extern "C" {

void tk_debug_account_sleep_time(struct timespec64 *t)
{
    // A sleep of 2^31 s or more would select bin 32: count it in the last.
    unsigned int bin = fls((u32)t->tv_sec);
    if (bin > 31)
        bin = 31;
    sleep_time_bin[bin]++;
}

unsigned int tk_debug_sleep_time_count(unsigned int bin) { return bin < 32 ? sleep_time_bin[bin] : 0; }

__weak void read_persistent_clock(struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

void timekeeping_init(void)
{
    struct timespec now;
    read_persistent_clock(&now);
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    tk_setup_internals(clocksource_default_clock());
    tk.wall_sec = now.tv_sec;
    tk.mono.shifted_nsec = (u64)now.tv_nsec << tk.mono.shift;
    tk.wall_to_mono.tv_sec = -(s64)now.tv_sec;
    tk.wall_to_mono.tv_nsec = -now.tv_nsec;
    if (tk.wall_to_mono.tv_nsec < 0) {
        tk.wall_to_mono.tv_nsec += NSEC_PER_SEC;
        tk.wall_to_mono.tv_sec--;
    }
    tk_update_base();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

// The tick: advance jiffies and the timekeeper. Called with interrupts
// off by the processor that holds the jiffies duty.
void do_timer(unsigned long ticks)
{
    jiffies_64 += ticks;
    calc_global_load(ticks);
}

void update_wall_time(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    tk_accumulate();
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}


ktime_t ktime_get(void)
{
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        if (!tk.mono.clock)
            return 0;
        base = tk.mono.base;
        nsecs = readout_delta_ns(tk.mono);
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    // base holds whole seconds plus wall_to_mono; shifted_nsec adds the
    // sub-second part, which readout_delta_ns already included.
    return base + (s64)nsecs;
}

// The monotonic time of the last tick, without reading the clock source.
ktime_t ktime_get_coarse(void)
{
    unsigned int seq;
    ktime_t t;
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        t = tk.mono.base + (s64)(tk.mono.shifted_nsec >> tk.mono.shift);
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    return t;
}

ktime_t ktime_get_real(void) { return ktime_get() + tk.offs_real; }
ktime_t ktime_get_offset(int which) { return which == 1 ? tk.offs_real : which == 2 ? tk.offs_boot : 0; }
ktime_t ktime_get_boottime(void) { return ktime_get() + tk.offs_boot; }

void ktime_get_ts64(struct timespec64 *ts)
{
    s64 ns = ktime_get();
    s32 rem;
    ts->tv_sec = div_s64_rem(ns, NSEC_PER_SEC, &rem);
    ts->tv_nsec = rem;
}

void getnstimeofday64(struct timespec64 *ts)
{
    s64 ns = ktime_get_real();
    s32 rem;
    ts->tv_sec = div_s64_rem(ns, NSEC_PER_SEC, &rem);
    ts->tv_nsec = rem;
}

// Switches the timekeeper to another clock source, with interrupts off
// (one processor runs, so that stops everything that reads it).
int timekeeping_notify(struct clocksource *clock)
{
    if (tk.mono.clock == clock)
        return 0;
    if (clock->enable && clock->enable(clock))
        return -1;
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    tk_accumulate();
    struct clocksource *old = tk.mono.clock;
    tk_setup_internals(clock);
    tk_update_base();
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    if (old && old->disable)
        old->disable(old);
    extern void tick_clock_notify(void);
    tick_clock_notify();
    return 0;
}

}  // extern "C"
