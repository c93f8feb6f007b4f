// The timekeeper: wall and monotonic time, advanced from the clock source
// at every tick and interpolated between ticks.
#include <vexlo/hrtimer.h>
#include <vexlo/clockchips.h>
#include <vexlo/clocksource.h>
#include <vexlo/bug.h>
#include <vexlo/device.h>
#include <vexlo/notifier.h>
#include <vexlo/errno.h>
#include <vexlo/time.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/spinlock.h>
#include <uapi/asm/timex.h>

extern "C" void read_persistent_clock(struct timespec *ts);
extern "C" void calc_global_load(unsigned long ticks);
extern "C" int second_overflow(unsigned long secs);
extern "C" void ntp_clear(void);
extern "C" void ntp_init(void);
extern "C" void ntp_notify_cmos_timer(void);
extern "C" int ntp_validate_timex(struct timex *txc);
extern "C" int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai);
extern "C" void tick_suspend(void);
extern "C" void tick_resume(void);
extern "C" int timekeeping_suspended;
extern "C" void tk_debug_account_sleep_time(struct timespec64 *t);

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
    u32 mono_sec;
    struct timespec64 wall_to_mono;
    ktime_t offs_real;
    ktime_t offs_boot;
    ktime_t offs_tai;
    s32 tai_offset;
    u64 interval_cycles;
};

// Writers take timekeeper_lock with interrupts off and make the sequence
// odd while they change the record.
DEFINE_RAW_SPINLOCK(timekeeper_lock);
unsigned int tk_seq;
timekeeper tk;
bool tk_leaped;  // a leap second was applied: timers on wall time must hear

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
    tk.offs_tai = tk.offs_real + (s64)tk.tai_offset * NSEC_PER_SEC;
    // Whole monotonic seconds move one at a time between ticks.
    s64 mono_ns = tk.mono.base + (s64)(tk.mono.shifted_nsec >> tk.mono.shift);
    while (mono_ns >= ((s64)tk.mono_sec + 1) * NSEC_PER_SEC)
        tk.mono_sec++;
}

inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
    return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC && ts->tv_sec < 9223372036ll;
}

// Replaces wall time by ts (already accumulated); monotonic time stays.
void tk_set_wall(const struct timespec64 *ts)
{
    s64 now_wall = (s64)tk.wall_sec * NSEC_PER_SEC + (s64)(tk.mono.shifted_nsec >> tk.mono.shift);
    s64 new_wall = ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
    s64 w2m = tk.wall_to_mono.tv_sec * NSEC_PER_SEC + tk.wall_to_mono.tv_nsec - (new_wall - now_wall);
    s32 rem;
    tk.wall_to_mono.tv_sec = div_s64_rem(w2m, NSEC_PER_SEC, &rem);
    if (rem < 0) {
        rem += NSEC_PER_SEC;
        tk.wall_to_mono.tv_sec--;
    }
    tk.wall_to_mono.tv_nsec = rem;
    tk.wall_sec = ts->tv_sec;
    tk.mono.shifted_nsec = (u64)ts->tv_nsec << tk.mono.shift;
    tk_update_base();
}

// Folds the counter's progress into whole nanoseconds and seconds; from
// the tick, each new second also steps the NTP state and its leap second.
void tk_accumulate(bool second_steps = false)
{
    u64 now = tk.mono.read(tk.mono.clock);
    u64 delta = (now - tk.mono.last_cycles) & tk.mono.mask;
    tk.mono.last_cycles = now;
    tk.mono.shifted_nsec += delta * tk.mono.mult;
    u64 nsec_per_sec_shifted = (u64)NSEC_PER_SEC << tk.mono.shift;
    while (tk.mono.shifted_nsec >= nsec_per_sec_shifted) {
        tk.mono.shifted_nsec -= nsec_per_sec_shifted;
        tk.wall_sec++;
        if (second_steps) {
            int leap = second_overflow((unsigned long)tk.wall_sec);
            if (leap) {
                // Wall time steps; monotonic time does not.
                tk.wall_sec += leap;
                tk.wall_to_mono.tv_sec -= leap;
                tk_leaped = true;
            }
        }
    }
    tk_update_base();
}

// Sleep-length histogram: bin k counts sleeps of 2^(k-1) to 2^k - 1 s.
unsigned int sleep_time_bin[32];

// Across suspend: the persistent clock at suspend, whether it has ever
// read non-zero, whether resume found a sleep to add, and the last
// accepted difference between system and persistent time.
struct timespec64 timekeeping_suspend_time;
bool persistent_clock_exists;
bool sleeptime_injected;
struct timespec64 old_delta;
// Monotonic time at suspend, which the fast readers return until resume.
u64 fast_mono_at_suspend;

// Told of every change of the timekeeper; guarded by timekeeper_lock.
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

inline struct timespec64 tk_wall_now()
{
    return {(s64)tk.wall_sec, (long)(tk.mono.shifted_nsec >> tk.mono.shift)};
}

inline struct timespec64 ts64_sub(struct timespec64 a, struct timespec64 b)
{
    struct timespec64 r = {a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (r.tv_nsec < 0) {
        r.tv_nsec += NSEC_PER_SEC;
        r.tv_sec--;
    }
    return r;
}

inline struct timespec64 ts64_add(struct timespec64 a, struct timespec64 b)
{
    struct timespec64 r = {a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
    if (r.tv_nsec >= NSEC_PER_SEC) {
        r.tv_nsec -= NSEC_PER_SEC;
        r.tv_sec++;
    }
    return r;
}

inline bool ts64_later(struct timespec64 a, struct timespec64 b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Tells the chain of a change; `was_set` when wall time stepped.
void tk_publish(bool was_set) { raw_notifier_call_chain(&pvclock_gtod_chain, was_set, &tk); }

// Time slept goes into wall time and boot time; monotonic time skips it.
void tk_inject_sleeptime(const struct timespec64 *delta)
{
    if (!timespec64_valid_strict(delta)) {
        printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk.wall_sec += delta->tv_sec;
    tk.mono.shifted_nsec += (u64)delta->tv_nsec << tk.mono.shift;
    u64 sec_shifted = (u64)NSEC_PER_SEC << tk.mono.shift;
    if (tk.mono.shifted_nsec >= sec_shifted) {
        tk.mono.shifted_nsec -= sec_shifted;
        tk.wall_sec++;
    }
    tk.wall_to_mono = ts64_sub(tk.wall_to_mono, *delta);
    tk.offs_boot += delta->tv_sec * NSEC_PER_SEC + delta->tv_nsec;
    tk_update_base();
    tk_debug_account_sleep_time(const_cast<struct timespec64 *>(delta));
}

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
    ntp_init();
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
    if (unlikely(timekeeping_suspended))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    tk_accumulate(true);
    bool leaped = tk_leaped;
    tk_leaped = false;
    tk_publish(leaped);
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    if (leaped)
        clock_was_set_delayed();
}


ktime_t ktime_get(void)
{
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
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

static ktime_t *const tk_offsets[3] = {&tk.offs_real, &tk.offs_boot, &tk.offs_tai};

ktime_t ktime_get_real(void) { return ktime_get_with_offset(0); }
ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(2); }

// Reads the three offsets (real, boot, atomic time) under one snapshot,
// with the monotonic time as of the last tick or as of now.
static ktime_t get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai, bool precise)
{
    unsigned int seq;
    ktime_t t;
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        t = tk.mono.base + (s64)(precise ? readout_delta_ns(tk.mono) : tk.mono.shifted_nsec >> tk.mono.shift);
        *offs_real = tk.offs_real;
        *offs_boot = tk.offs_boot;
        *offs_tai = tk.offs_tai;
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    return t;
}

ktime_t ktime_get_update_offsets_tick(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
    return get_update_offsets(offs_real, offs_boot, offs_tai, false);
}

ktime_t ktime_get_update_offsets_now(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
    return get_update_offsets(offs_real, offs_boot, offs_tai, true);
}

// Coarse monotonic time: the wall time of the last tick plus wall_to_mono.
void get_monotonic_coarse64(struct timespec64 *ts)
{
    struct timespec64 now = current_kernel_time64();
    unsigned int seq;
    struct timespec64 w2m;
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        w2m = tk.wall_to_mono;
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    set_normalized_timespec64(ts, now.tv_sec + w2m.tv_sec, (s64)now.tv_nsec + w2m.tv_nsec);
}

ktime_t ktime_get_with_offset(int offs)
{
    unsigned int seq;
    ktime_t t;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        t = tk.mono.base + *tk_offsets[offs] + (s64)readout_delta_ns(tk.mono);
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    return t;
}

ktime_t ktime_mono_to_any(ktime_t tmono, int offs)
{
    unsigned int seq;
    ktime_t off;
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        off = *tk_offsets[offs];
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    return tmono + off;
}

// No steering is built, so the raw clock runs with the monotonic one.
ktime_t ktime_get_raw(void) { return ktime_get(); }
void getrawmonotonic64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_raw()); }
// Usable from any context; while suspended they stand at the suspend.
u64 ktime_get_mono_fast_ns(void)
{
    return READ_ONCE(timekeeping_suspended) ? fast_mono_at_suspend : (u64)ktime_get();
}
u64 ktime_get_raw_fast_ns(void) { return ktime_get_mono_fast_ns(); }
time64_t ktime_get_seconds(void) { return READ_ONCE(tk.mono_sec); }
time64_t ktime_get_real_seconds(void) { return (time64_t)tk.wall_sec; }
unsigned long get_seconds(void) { return (unsigned long)tk.wall_sec; }

int __getnstimeofday64(struct timespec64 *ts)
{
    unsigned int seq;
    u64 nsecs;
    u64 sec;
    if (unlikely(timekeeping_suspended))
        return -EAGAIN;
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        sec = tk.wall_sec;
        nsecs = readout_delta_ns(tk.mono);
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    u32 rem;
    u64 extra = div_u64_rem(nsecs, NSEC_PER_SEC, &rem);
    ts->tv_sec = (s64)(sec + extra);
    ts->tv_nsec = rem;
    return 0;
}

void do_gettimeofday(struct timeval *tv)
{
    struct timespec64 now = current_kernel_time64();
    WARN_ON_ONCE(__getnstimeofday64(&now));
    tv->tv_sec = (long)now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
}

struct timespec64 current_kernel_time64(void)
{
    struct timespec64 ts;
    unsigned int seq;
    do {
        seq = READ_ONCE(tk_seq);
        smp_rmb();
        ts.tv_sec = (s64)tk.wall_sec;
        ts.tv_nsec = (long)(tk.mono.shifted_nsec >> tk.mono.shift);
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(tk_seq));
    return ts;
}

// The coarse wall time without the sequence count (for readers that
// cannot wait, such as a crash dump).
struct timespec __current_kernel_time(void)
{
    return {(long)tk.wall_sec, (long)(tk.mono.shifted_nsec >> tk.mono.shift)};
}

// The board's persistent clock, its seconds widened to 64 bits.
void read_persistent_clock64(struct timespec64 *ts64)
{
    struct timespec ts;
    read_persistent_clock(&ts);
    ts64->tv_sec = (s64)ts.tv_sec;
    ts64->tv_nsec = ts.tv_nsec;
}

// The boot clock: nothing is known of it here.
void read_boot_clock64(struct timespec64 *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

struct timespec current_kernel_time(void)
{
    struct timespec64 t = current_kernel_time64();
    return {(long)t.tv_sec, t.tv_nsec};
}

void getboottime64(struct timespec64 *ts)
{
    ktime_t t = tk.offs_real - tk.offs_boot;
    s32 rem;
    ts->tv_sec = div_s64_rem(t, NSEC_PER_SEC, &rem);
    if (rem < 0) {
        rem += NSEC_PER_SEC;
        ts->tv_sec--;
    }
    ts->tv_nsec = rem;
}

u64 timekeeping_max_deferment(void) { return tk.mono.clock ? tk.mono.clock->max_idle_ns : 0; }

int timekeeping_valid_for_hres(void)
{
    return tk.mono.clock && (tk.mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES);
}

s32 timekeeping_get_tai_offset(void) { return tk.tai_offset; }

void timekeeping_set_tai_offset(s32 tai_offset)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    tk.tai_offset = tai_offset;
    tk.offs_tai = tk.offs_real + (s64)tai_offset * NSEC_PER_SEC;
    tk_publish(true);
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
}

int do_settimeofday64(const struct timespec64 *ts)
{
    if (!timespec64_valid_strict(ts))
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    tk_accumulate();
    tk_set_wall(ts);
    ntp_clear();
    tk_publish(true);
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    // Absolute real-time timers move with the clock.
    clock_was_set();
    return 0;
}

int timekeeping_inject_offset(struct timespec *ts)
{
    if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    tk_accumulate();
    struct timespec64 now = {(s64)tk.wall_sec, (long)(tk.mono.shifted_nsec >> tk.mono.shift)};
    struct timespec64 want = {now.tv_sec + ts->tv_sec, now.tv_nsec + ts->tv_nsec};
    if (want.tv_nsec >= NSEC_PER_SEC) {
        want.tv_nsec -= NSEC_PER_SEC;
        want.tv_sec++;
    }
    int ret = 0;
    if (!timespec64_valid_strict(&want))
        ret = -EINVAL;
    else
        tk_set_wall(&want);
    ntp_clear();
    tk_publish(true);
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    if (!ret)
        clock_was_set();
    return ret;
}

void xtime_update(unsigned long ticks)
{
    jiffies_seq++;
    smp_wmb();
    do_timer(ticks);
    smp_wmb();
    jiffies_seq++;
    update_wall_time();
}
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
    ntp_clear();
    tk_publish(true);
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    if (old && old->disable)
        old->disable(old);
    extern void tick_clock_notify(void);
    tick_clock_notify();
    return 0;
}

// The adjtimex operation: checks, an optional step of wall time, then the
// NTP state change under the timekeeper's lock (with the atomic-time
// offset it may set).
int do_adjtimex(struct timex *txc)
{
    int ret = ntp_validate_timex(txc);
    if (ret)
        return ret;
    if (txc->modes & ADJ_SETOFFSET) {
        s64 nsec = (s64)txc->time_usec;
        if (!(txc->modes & ADJ_NANO))
            nsec *= NSEC_PER_USEC;
        if (nsec < 0 || nsec >= NSEC_PER_SEC)
            return -EINVAL;
        struct timespec delta = {(long)txc->time_sec, (long)nsec};
        if (timekeeping_inject_offset(&delta))
            return -EINVAL;
    }
    struct timespec64 ts;
    getnstimeofday64(&ts);
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    s32 orig_tai = tk.tai_offset, tai = orig_tai;
    ret = __do_adjtimex(txc, &ts, &tai);
    if (tai != orig_tai) {
        tk.tai_offset = tai;
        tk.offs_tai = tk.offs_real + (s64)tai * NSEC_PER_SEC;
    }
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    if (tai != orig_tai)
        clock_was_set();
    ntp_notify_cmos_timer();
    return ret;
}

// Set from the suspend step to the resume step: the clock source may not
// count then, so the per-tick accumulation stands still.
int timekeeping_suspended;

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    tk_publish(true);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}

int timekeeping_suspend(void)
{
    read_persistent_clock64(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exists = true;
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    tk_accumulate();
    if (persistent_clock_exists) {
        // Keep the difference between system and persistent time over
        // repeated suspends; a jump of 2 s or more is a correction of
        // the time and only recorded.
        struct timespec64 delta = ts64_sub(tk_wall_now(), timekeeping_suspend_time);
        struct timespec64 delta_delta = ts64_sub(delta, old_delta);
        if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
            old_delta = delta;
        else
            timekeeping_suspend_time = ts64_add(timekeeping_suspend_time, delta_delta);
    }
    fast_mono_at_suspend = (u64)(tk.mono.base + (s64)(tk.mono.shifted_nsec >> tk.mono.shift));
    timekeeping_suspended = 1;
    tk_publish(false);
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    tick_suspend();
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

void timekeeping_resume(void)
{
    struct clocksource *clock = tk.mono.clock;
    struct timespec64 ts_new, ts_delta = {0, 0};
    sleeptime_injected = false;
    read_persistent_clock64(&ts_new);
    clockevents_resume();
    clocksource_resume();
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    tk_seq++;
    smp_wmb();
    u64 cycle_now = tk.mono.read(clock);
    if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > tk.mono.last_cycles) {
        // The counter ran through the sleep: convert what it counted with
        // the clock source's own factors, in pieces that cannot overflow.
        u64 cyc = (cycle_now - tk.mono.last_cycles) & tk.mono.mask;
        u64 max = div_u64(~0ull, clock->mult), nsec = 0;
        if (cyc > max) {
            u64 n = div64_u64(cyc, max);
            nsec = ((max * clock->mult) >> clock->shift) * n;
            cyc -= n * max;
        }
        nsec += (cyc * clock->mult) >> clock->shift;
        ts_delta = ns_to_timespec64((s64)nsec);
        sleeptime_injected = true;
    } else if (ts64_later(ts_new, timekeeping_suspend_time)) {
        ts_delta = ts64_sub(ts_new, timekeeping_suspend_time);
        sleeptime_injected = true;
    }
    if (sleeptime_injected)
        tk_inject_sleeptime(&ts_delta);
    tk.mono.last_cycles = cycle_now;
    timekeeping_suspended = 0;
    tk_publish(true);
    smp_wmb();
    tk_seq++;
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    tick_resume();
    hrtimers_resume();
}

struct syscore_ops timekeeping_syscore_ops = {.node = LIST_HEAD_INIT(timekeeping_syscore_ops.node),
                                              .suspend = timekeeping_suspend,
                                              .resume = timekeeping_resume,
                                              .shutdown = nullptr};

int timekeeping_init_ops(void)
{
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}
device_initcall(timekeeping_init_ops);

}  // extern "C"
