// The timekeeper: every clock of the system derived from one free-running
// counter. Once per tick the accumulated cycles are folded into the stored
// time on a shadow copy, the NTP machine steps its second, and the
// counter-to-nanosecond multiplier is steered towards the tick length NTP
// asks for; readers extrapolate from the last accumulation without a lock.
#include <asm/processor.h>
#include <vexlo/hrtimer.h>
#include <vexlo/fs.h>
#include <vexlo/clockchips.h>
#include <vexlo/clocksource.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/debugfs.h>
#include <vexlo/device.h>
#include <vexlo/module.h>
#include <vexlo/notifier.h>
#include <vexlo/errno.h>
#include <vexlo/seq_file.h>
#include <vexlo/stop_machine.h>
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
extern "C" u64 ntp_tick_length(void);
extern "C" void ntp_clear(void);
extern "C" void ntp_init(void);
extern "C" void ntp_notify_cmos_timer(void);
extern "C" int ntp_validate_timex(struct timex *txc);
extern "C" int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai);
extern "C" void tick_suspend(void);
extern "C" void tick_resume(void);
extern "C" void tick_clock_notify(void);
extern "C" int timekeeping_suspended;
extern "C" void tk_debug_account_sleep_time(struct timespec64 *t);

namespace {

// One kind of monotonic time read off the counter.
struct tk_readout {
    struct clocksource *clock;
    u64 (*read)(struct clocksource *cs);
    u64 mask;
    u64 last_cycles;
    u32 mult;   // in mono: steered by NTP; in raw: the clock source's own
    u32 shift;
    u64 shifted_nsec;  // sub-second nanoseconds << shift; 0 in raw
    ktime_t base;      // mono: monotonic time at the last accumulation; raw: raw_time
};

struct timekeeper {
    tk_readout mono;
    tk_readout raw;
    u64 wall_sec;
    u32 mono_sec;
    struct timespec64 wall_to_mono;
    ktime_t offs_real;
    ktime_t offs_boot;
    ktime_t offs_tai;
    s32 tai_offset;
    struct timespec64 raw_time;
    u64 interval_cycles;
    u64 interval_shifted_nsec;
    s64 interval_remainder;
    u32 interval_raw_nsec;
    u64 cached_tick_length;
    s64 ntp_error;
    u32 ntp_error_shift;
    u32 error_adjusting;
};

constexpr unsigned int TK_CLEAR_NTP = 1;
constexpr unsigned int TK_MIRROR = 2;
constexpr unsigned int TK_CLOCK_WAS_SET = 4;
constexpr u64 NTP_INTERVAL_NSEC = 1000000;
constexpr u32 NTP_SCALE_SHIFT = 32;
constexpr s64 KTIME_SEC_MAX = 9223372036ll;

// The live record behind its sequence count: readers retry while the count
// is odd or has moved. Every writer holds timekeeper_lock (interrupts off)
// before making the count odd.
struct {
    unsigned int seq;
    struct timekeeper timekeeper;
} tk_core;
struct timekeeper &tk = tk_core.timekeeper;

// update_wall_time works here under the lock alone, so readers only wait
// for the copy into tk_core.
struct timekeeper shadow_timekeeper;
DEFINE_RAW_SPINLOCK(timekeeper_lock);

// A latch: the writer only ever touches the slot the current count does
// not select, so a reader that interrupted it still finds a whole copy.
struct tk_fast {
    unsigned int seq;
    tk_readout base[2];
};
tk_fast tk_fast_mono, tk_fast_raw;

// Across suspend: the persistent clock at suspend, whether it has ever
// read non-zero, whether resume found a sleep to add, the counter value
// the fast readers stand at, and the last accepted difference between
// system and persistent time.
struct timespec64 timekeeping_suspend_time;
bool persistent_clock_exists;
bool sleeptime_injected;
u64 cycles_at_suspend;
struct timespec64 old_delta;

// Sleep-length histogram: bin k counts sleeps of 2^(k-1) to 2^k - 1 s.
unsigned int sleep_time_bin[32];

// Told of every publication; guarded by timekeeper_lock.
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

inline unsigned int tk_read_begin()
{
    unsigned int seq;
    while ((seq = READ_ONCE(tk_core.seq)) & 1)
        cpu_relax();
    smp_rmb();
    return seq;
}

inline bool tk_read_retry(unsigned int seq)
{
    smp_rmb();
    return seq != READ_ONCE(tk_core.seq);
}

inline void tk_write_begin()
{
    tk_core.seq++;
    smp_wmb();
}

inline void tk_write_end()
{
    smp_wmb();
    tk_core.seq++;
}

// Nanoseconds since the last accumulation, sub-second part included.
inline u64 readout_ns(const tk_readout &r)
{
    u64 delta = (r.read(r.clock) - r.last_cycles) & r.mask;
    return (delta * r.mult + r.shifted_nsec) >> r.shift;
}

inline ktime_t ts64_to_ktime(const struct timespec64 &ts)
{
    if (ts.tv_sec >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return ktime_set(ts.tv_sec, ts.tv_nsec);
}

inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
    return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC && ts->tv_sec < KTIME_SEC_MAX;
}

inline struct timespec64 ts64_norm(s64 sec, s64 nsec)
{
    struct timespec64 r;
    set_normalized_timespec64(&r, sec, nsec);
    return r;
}

inline struct timespec64 ts64_sub(struct timespec64 a, struct timespec64 b)
{
    return ts64_norm(a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
}

inline struct timespec64 ts64_add(struct timespec64 a, struct timespec64 b)
{
    return ts64_norm(a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
}

inline bool ts64_later(struct timespec64 a, struct timespec64 b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

inline struct timespec64 tk_xtime(const struct timekeeper *t)
{
    return {(s64)t->wall_sec, (long)(t->mono.shifted_nsec >> t->mono.shift)};
}

// wall_to_mono and the offsets derived from it change together.
void tk_set_wall_to_mono(struct timekeeper *t, struct timespec64 wtm)
{
    struct timespec64 cur = ts64_norm(-t->wall_to_mono.tv_sec, -(s64)t->wall_to_mono.tv_nsec);
    WARN_ON_ONCE(t->offs_real != ts64_to_ktime(cur));
    t->wall_to_mono = wtm;
    struct timespec64 neg = ts64_norm(-wtm.tv_sec, -(s64)wtm.tv_nsec);
    t->offs_real = ts64_to_ktime(neg);
    t->offs_tai = t->offs_real + (s64)t->tai_offset * NSEC_PER_SEC;
}

void tk_setup_internals(struct timekeeper *t, struct clocksource *clock)
{
    struct clocksource *old = t->mono.clock;
    u32 old_shift = t->mono.shift;
    u64 now = clock->read(clock);
    tk_readout *both[2] = {&t->mono, &t->raw};
    for (tk_readout *r : both) {
        r->clock = clock;
        r->read = clock->read;
        r->mask = clock->mask;
        r->last_cycles = now;
    }
    u64 ideal = NTP_INTERVAL_NSEC << clock->shift;
    u64 interval = ideal + clock->mult / 2;
    do_div(interval, clock->mult);
    if (!interval)
        interval = 1;
    t->interval_cycles = interval;
    t->interval_shifted_nsec = interval * clock->mult;
    t->interval_remainder = (s64)(ideal - t->interval_shifted_nsec);
    t->interval_raw_nsec = (u32)((interval * clock->mult) >> clock->shift);
    // The sub-second part keeps its value across a change of shift.
    if (old) {
        if (old_shift > clock->shift)
            t->mono.shifted_nsec >>= old_shift - clock->shift;
        else
            t->mono.shifted_nsec <<= clock->shift - old_shift;
    }
    t->raw.shifted_nsec = 0;
    t->mono.shift = t->raw.shift = clock->shift;
    t->ntp_error = 0;
    t->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
    t->cached_tick_length = ideal << t->ntp_error_shift;
    t->error_adjusting = 0;
    t->mono.mult = t->raw.mult = clock->mult;
}

// Adds the cycles since the last accumulation at the current factors;
// done before every change of time or clock source. Leap seconds wait for
// the tick.
void timekeeping_forward_now(struct timekeeper *t)
{
    u64 now = t->mono.read(t->mono.clock);
    u64 delta = (now - t->mono.last_cycles) & t->mono.mask;
    t->mono.last_cycles = t->raw.last_cycles = now;
    t->mono.shifted_nsec += delta * t->mono.mult;
    u64 sec_shifted = (u64)NSEC_PER_SEC << t->mono.shift;
    while (t->mono.shifted_nsec >= sec_shifted) {
        t->mono.shifted_nsec -= sec_shifted;
        t->wall_sec++;
    }
    u64 raw_ns = (delta * t->raw.mult) >> t->raw.shift;
    t->raw_time = ts64_norm(t->raw_time.tv_sec, (s64)t->raw_time.tv_nsec + (s64)raw_ns);
}

void update_fast_timekeeper(tk_fast *tkf, const tk_readout *r)
{
    tkf->seq++;
    smp_wmb();
    tkf->base[0] = *r;
    smp_wmb();
    tkf->seq++;
    smp_wmb();
    tkf->base[1] = tkf->base[0];
}

u64 fast_ns(tk_fast *tkf)
{
    unsigned int seq;
    u64 now;
    do {
        seq = READ_ONCE(tkf->seq);
        smp_rmb();
        const tk_readout &r = tkf->base[seq & 1];
        now = (u64)r.base + readout_ns(r);
        smp_rmb();
    } while (seq != READ_ONCE(tkf->seq));
    return now;
}

// Publishes the live record: derived data, listeners, the shadow copy
// and the fast latches. Called with the count odd.
void timekeeping_update(struct timekeeper *t, unsigned int action)
{
    if (action & TK_CLEAR_NTP) {
        t->ntp_error = 0;
        ntp_clear();
    }
    t->mono.base = ((s64)t->wall_sec + t->wall_to_mono.tv_sec) * NSEC_PER_SEC + t->wall_to_mono.tv_nsec;
    t->raw.base = ts64_to_ktime(t->raw_time);
    t->mono_sec = (u32)(t->wall_sec + t->wall_to_mono.tv_sec);
    if ((s64)t->wall_to_mono.tv_nsec + (s64)(t->mono.shifted_nsec >> t->mono.shift) >= NSEC_PER_SEC)
        t->mono_sec++;
    raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, t);
    if (action & TK_MIRROR)
        shadow_timekeeper = *t;
    update_fast_timekeeper(&tk_fast_mono, &t->mono);
    update_fast_timekeeper(&tk_fast_raw, &t->raw);
}

// Moves whole seconds out of the sub-second part, stepping the NTP machine
// once for each; a leap second steps wall time but not monotonic time.
unsigned int accumulate_nsecs_to_secs(struct timekeeper *t)
{
    u64 sec_shifted = (u64)NSEC_PER_SEC << t->mono.shift;
    unsigned int action = 0;
    while (t->mono.shifted_nsec >= sec_shifted) {
        t->mono.shifted_nsec -= sec_shifted;
        t->wall_sec++;
        int leap = second_overflow((unsigned long)t->wall_sec);
        if (leap) {
            t->wall_sec += leap;
            struct timespec64 wtm = t->wall_to_mono;
            wtm.tv_sec -= leap;
            tk_set_wall_to_mono(t, wtm);
            t->tai_offset -= leap;
            t->offs_tai = t->offs_real + (s64)t->tai_offset * NSEC_PER_SEC;
            action |= TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

// Folds (interval_cycles << shift) cycles, if that many are left.
u64 logarithmic_accumulation(struct timekeeper *t, u64 offset, int shift, unsigned int *action)
{
    u64 interval = t->interval_cycles << shift;
    if (offset < interval)
        return offset;
    offset -= interval;
    t->mono.last_cycles += interval;
    t->raw.last_cycles += interval;
    t->mono.shifted_nsec += t->interval_shifted_nsec << shift;
    *action |= accumulate_nsecs_to_secs(t);
    u64 n = ((u64)t->interval_raw_nsec << shift) + (u64)t->raw_time.tv_nsec;
    if (n >= (u64)NSEC_PER_SEC) {
        u32 rem;
        t->raw_time.tv_sec += (s64)div_u64_rem(n, NSEC_PER_SEC, &rem);
        n = rem;
    }
    t->raw_time.tv_nsec = (long)n;
    t->ntp_error += (s64)(t->cached_tick_length << shift);
    t->ntp_error -= (s64)((t->interval_shifted_nsec + (u64)t->interval_remainder) << (t->ntp_error_shift + shift));
    return offset;
}

// One step of the multiplier: (1 << scale) more or fewer shifted
// nanoseconds per cycle, with the sub-second part corrected so that the
// time read now does not jump.
void timekeeping_apply_adjustment(struct timekeeper *t, s64 offset, bool negative, int scale)
{
    s64 step = 1, interval = (s64)t->interval_cycles, off = offset;
    if (negative) {
        step = -step;
        interval = -interval;
        off = -off;
    }
    step *= (s64)1 << scale;
    interval *= (s64)1 << scale;
    off *= (s64)1 << scale;
    if (!negative && (u64)t->mono.mult + (u64)step > 0xffffffffull) {
        WARN_ON_ONCE(1);
        return;
    }
    t->mono.mult += (u32)step;
    t->interval_shifted_nsec += (u64)interval;
    t->mono.shifted_nsec -= (u64)off;
    t->ntp_error -= (interval - off) << t->ntp_error_shift;
}

// Steers mono's multiplier so that each interval adds what NTP's tick
// length asks, then works off the accumulated error one step at a time.
void timekeeping_adjust(struct timekeeper *t, s64 offset)
{
    u64 x = t->interval_shifted_nsec;
    if (t->error_adjusting)
        x -= t->interval_cycles;
    u64 ntp_len = ntp_tick_length();
    t->cached_tick_length = ntp_len;
    s64 tick_error = (s64)(ntp_len >> t->ntp_error_shift) - (s64)(x + (u64)t->interval_remainder);
    if (tick_error < 0 || tick_error > (s64)t->interval_cycles) {
        bool negative = tick_error < 0;
        s64 mag = negative ? -tick_error : tick_error;
        int scale = 0;
        while (mag > (s64)t->interval_cycles) {
            mag >>= 1;
            scale++;
        }
        timekeeping_apply_adjustment(t, offset, negative, scale);
    }
    if (!t->error_adjusting && t->ntp_error > 0) {
        t->error_adjusting = 1;
        timekeeping_apply_adjustment(t, offset, false, 0);
    } else if (t->error_adjusting && t->ntp_error <= 0) {
        timekeeping_apply_adjustment(t, offset, true, 0);
        t->error_adjusting = 0;
    }
    struct clocksource *cs = t->mono.clock;
    if (cs->maxadj) {
        s64 diff = (s64)t->mono.mult - (s64)cs->mult;
        if (diff > (s64)cs->maxadj || -diff > (s64)cs->maxadj)
            printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)t->mono.mult,
                        (long)(cs->mult + cs->maxadj));
    }
    if (unlikely((s64)t->mono.shifted_nsec < 0)) {
        s64 neg = -(s64)t->mono.shifted_nsec;
        t->ntp_error += neg << t->ntp_error_shift;
        t->mono.shifted_nsec = 0;
    }
}

// Time slept goes into wall time and boot time; monotonic time skips it.
void tk_inject_sleeptime(struct timekeeper *t, const struct timespec64 *delta)
{
    if (!timespec64_valid_strict(delta)) {
        printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    t->wall_sec += delta->tv_sec;
    t->mono.shifted_nsec += (u64)delta->tv_nsec << t->mono.shift;
    u64 sec_shifted = (u64)NSEC_PER_SEC << t->mono.shift;
    while (t->mono.shifted_nsec >= sec_shifted) {
        t->mono.shifted_nsec -= sec_shifted;
        t->wall_sec++;
    }
    tk_set_wall_to_mono(t, ts64_sub(t->wall_to_mono, *delta));
    t->offs_boot += ts64_to_ktime(*delta);
    tk_debug_account_sleep_time(const_cast<struct timespec64 *>(delta));
}

// Returns the counter as it stood at suspend, for the frozen fast readers.
u64 dummy_clock_read(struct clocksource *) { return cycles_at_suspend; }

// The fast readers return the time of this instant until resume.
void halt_fast_timekeeper(struct timekeeper *t)
{
    static tk_readout tkr_dummy;
    tkr_dummy = t->mono;
    cycles_at_suspend = t->mono.read(t->mono.clock);
    tkr_dummy.read = dummy_clock_read;
    update_fast_timekeeper(&tk_fast_mono, &tkr_dummy);
    tkr_dummy = t->raw;
    tkr_dummy.read = dummy_clock_read;
    update_fast_timekeeper(&tk_fast_raw, &tkr_dummy);
}

struct timekeeper_lock_guard {
    unsigned long flags;
    timekeeper_lock_guard() { raw_spin_lock_irqsave(&timekeeper_lock, flags); }
    ~timekeeper_lock_guard() { raw_spin_unlock_irqrestore(&timekeeper_lock, flags); }
};

}  // namespace

extern "C" {

// Set from the suspend step to the resume step: the clock source may not
// count then, so the per-tick accumulation stands still.
int timekeeping_suspended;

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

// The board's persistent clock, its seconds widened to 64 bits.
void read_persistent_clock64(struct timespec64 *ts64)
{
    struct timespec ts;
    read_persistent_clock(&ts);
    ts64->tv_sec = (s64)ts.tv_sec;
    ts64->tv_nsec = ts.tv_nsec;
}

__weak void read_boot_clock(struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

void read_boot_clock64(struct timespec64 *ts64)
{
    struct timespec ts;
    read_boot_clock(&ts);
    ts64->tv_sec = (s64)ts.tv_sec;
    ts64->tv_nsec = ts.tv_nsec;
}

void timekeeping_init(void)
{
    struct timespec64 now, boot;
    read_persistent_clock64(&now);
    if (!timespec64_valid_strict(&now)) {
        printk(KERN_WARNING "WARNING: Persistent clock returned invalid value!\n"
                            "         Check your CMOS/BIOS settings.\n");
        now = {0, 0};
    } else if (now.tv_sec || now.tv_nsec) {
        persistent_clock_exists = true;
    }
    read_boot_clock64(&boot);
    if (!timespec64_valid_strict(&boot)) {
        printk(KERN_WARNING "WARNING: Boot clock returned invalid value!\n"
                            "         Check your CMOS/BIOS settings.\n");
        boot = {0, 0};
    }
    timekeeper_lock_guard guard;
    tk_write_begin();
    ntp_init();
    struct clocksource *clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(&tk, clock);
    tk.wall_sec = (u64)now.tv_sec;
    tk.mono.shifted_nsec = (u64)now.tv_nsec << tk.mono.shift;
    tk.raw_time = {0, 0};
    if (!boot.tv_sec && !boot.tv_nsec)
        boot = now;
    tk_set_wall_to_mono(&tk, ts64_norm(-boot.tv_sec, -(s64)boot.tv_nsec));
    timekeeping_update(&tk, TK_MIRROR);
    tk_write_end();
}

void do_timer(unsigned long ticks)
{
    jiffies_64 += ticks;
    calc_global_load(ticks);
}

void update_wall_time(void)
{
    struct timekeeper *real_tk = &tk, *t = &shadow_timekeeper;
    unsigned int action = 0;
    {
        timekeeper_lock_guard guard;
        if (unlikely(timekeeping_suspended))
            return;
        u64 offset = (t->mono.read(t->mono.clock) - t->mono.last_cycles) & t->mono.mask;
        if (offset < real_tk->interval_cycles)
            return;
        // Chunks of 2^shift intervals: an idle stretch of n intervals
        // costs about log2(n) steps. The tick length shifted by shift
        // must stay within 64 bits.
        int shift = (fls64(offset) - 1) - (fls64(t->interval_cycles) - 1);
        if (shift < 0)
            shift = 0;
        int maxshift = (64 - 2) - (fls64(ntp_tick_length()) - 1);
        if (shift > maxshift)
            shift = maxshift;
        while (offset >= t->interval_cycles) {
            offset = logarithmic_accumulation(t, offset, shift, &action);
            if (offset < t->interval_cycles << shift)
                shift--;
        }
        timekeeping_adjust(t, (s64)offset);
        // Only the copy and its publication run with the count odd.
        tk_write_begin();
        tk_core.timekeeper = *t;
        timekeeping_update(&tk, action);
        tk_write_end();
    }
    if (action & TK_CLOCK_WAS_SET)
        clock_was_set_delayed();
}

void xtime_update(unsigned long ticks)
{
    unsigned long flags = jiffies_write_begin();
    do_timer(ticks);
    jiffies_write_end(flags);
    update_wall_time();
}

ktime_t ktime_get(void)
{
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin();
        if (!tk.mono.clock)
            return 0;
        base = tk.mono.base;
        nsecs = readout_ns(tk.mono);
    } while (tk_read_retry(seq));
    return base + (s64)nsecs;
}

// The monotonic time of the last accumulation, without reading the counter.
ktime_t ktime_get_coarse(void)
{
    unsigned int seq;
    ktime_t t;
    do {
        seq = tk_read_begin();
        t = tk.mono.base + (s64)(tk.mono.shifted_nsec >> tk.mono.shift);
    } while (tk_read_retry(seq));
    return t;
}

static ktime_t *const offsets[3] = {&tk_core.timekeeper.offs_real, &tk_core.timekeeper.offs_boot,
                                    &tk_core.timekeeper.offs_tai};

ktime_t ktime_get_with_offset(int offs)
{
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin();
        if (!tk.mono.clock)
            return 0;
        base = tk.mono.base + *offsets[offs];
        nsecs = readout_ns(tk.mono);
    } while (tk_read_retry(seq));
    return base + (s64)nsecs;
}

ktime_t ktime_get_real(void) { return ktime_get_with_offset(0); }
ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(1); }
ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(2); }

ktime_t ktime_mono_to_any(ktime_t tmono, int offs)
{
    unsigned int seq;
    ktime_t off;
    do {
        seq = tk_read_begin();
        off = *offsets[offs];
    } while (tk_read_retry(seq));
    return tmono + off;
}

ktime_t ktime_get_raw(void)
{
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = tk_read_begin();
        if (!tk.raw.clock)
            return 0;
        base = tk.raw.base;
        nsecs = readout_ns(tk.raw);
    } while (tk_read_retry(seq));
    return base + (s64)nsecs;
}

void ktime_get_ts64(struct timespec64 *ts)
{
    unsigned int seq;
    struct timespec64 w2m;
    s64 sec;
    u64 nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin();
        sec = (s64)tk.wall_sec;
        nsecs = tk.mono.clock ? readout_ns(tk.mono) : 0;
        w2m = tk.wall_to_mono;
    } while (tk_read_retry(seq));
    *ts = ts64_norm(sec + w2m.tv_sec, (s64)nsecs + w2m.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
    WARN_ON_ONCE(timekeeping_suspended);
    return READ_ONCE(tk.mono_sec);
}

time64_t ktime_get_real_seconds(void)
{
    unsigned int seq;
    u64 s;
    do {
        seq = tk_read_begin();
        s = tk.wall_sec;
    } while (tk_read_retry(seq));
    return (time64_t)s;
}

unsigned long get_seconds(void) { return (unsigned long)READ_ONCE(tk.wall_sec); }

int __getnstimeofday64(struct timespec64 *ts)
{
    unsigned int seq;
    u64 nsecs;
    s64 sec;
    do {
        seq = tk_read_begin();
        sec = (s64)tk.wall_sec;
        nsecs = tk.mono.clock ? readout_ns(tk.mono) : 0;
    } while (tk_read_retry(seq));
    *ts = ts64_norm(sec, (s64)nsecs);
    if (unlikely(timekeeping_suspended))
        return -EAGAIN;
    return 0;
}

void getnstimeofday64(struct timespec64 *ts) { WARN_ON_ONCE(__getnstimeofday64(ts)); }

void do_gettimeofday(struct timeval *tv)
{
    struct timespec64 now;
    getnstimeofday64(&now);
    tv->tv_sec = (long)now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
}

struct timespec64 current_kernel_time64(void)
{
    unsigned int seq;
    struct timespec64 ts;
    do {
        seq = tk_read_begin();
        ts = tk_xtime(&tk);
    } while (tk_read_retry(seq));
    return ts;
}

struct timespec current_kernel_time(void)
{
    struct timespec64 t = current_kernel_time64();
    return {(long)t.tv_sec, t.tv_nsec};
}

// The coarse wall time without the sequence count, for readers that
// cannot wait, such as a crash dump.
struct timespec __current_kernel_time(void)
{
    struct timespec64 t = tk_xtime(&tk);
    return {(long)t.tv_sec, t.tv_nsec};
}

void get_monotonic_coarse64(struct timespec64 *ts)
{
    unsigned int seq;
    struct timespec64 now, w2m;
    do {
        seq = tk_read_begin();
        now = tk_xtime(&tk);
        w2m = tk.wall_to_mono;
    } while (tk_read_retry(seq));
    *ts = ts64_norm(now.tv_sec + w2m.tv_sec, (s64)now.tv_nsec + w2m.tv_nsec);
}

void getrawmonotonic64(struct timespec64 *ts)
{
    unsigned int seq;
    struct timespec64 raw;
    u64 nsecs;
    do {
        seq = tk_read_begin();
        raw = tk.raw_time;
        nsecs = tk.raw.clock ? readout_ns(tk.raw) : 0;
    } while (tk_read_retry(seq));
    *ts = ts64_norm(raw.tv_sec, (s64)raw.tv_nsec + (s64)nsecs);
}

void getboottime64(struct timespec64 *ts)
{
    unsigned int seq;
    ktime_t t;
    do {
        seq = tk_read_begin();
        t = tk.offs_real - tk.offs_boot;
    } while (tk_read_retry(seq));
    *ts = ns_to_timespec64(t);
}

// Usable from any context, even one that interrupted a writer; between
// suspend and resume they stand at the instant of suspend.
u64 ktime_get_mono_fast_ns(void) { return fast_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns(void) { return fast_ns(&tk_fast_raw); }

static ktime_t get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai, bool precise)
{
    unsigned int seq;
    ktime_t t;
    do {
        seq = tk_read_begin();
        t = tk.mono.base + (s64)(precise ? readout_ns(tk.mono) : tk.mono.shifted_nsec >> tk.mono.shift);
        *offs_real = tk.offs_real;
        *offs_boot = tk.offs_boot;
        *offs_tai = tk.offs_tai;
    } while (tk_read_retry(seq));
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

u64 timekeeping_max_deferment(void)
{
    unsigned int seq;
    u64 ret;
    do {
        seq = tk_read_begin();
        ret = tk.mono.clock ? tk.mono.clock->max_idle_ns : 0;
    } while (tk_read_retry(seq));
    return ret;
}

int timekeeping_valid_for_hres(void)
{
    unsigned int seq;
    int ret;
    do {
        seq = tk_read_begin();
        ret = tk.mono.clock && (tk.mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES);
    } while (tk_read_retry(seq));
    return ret;
}

s32 timekeeping_get_tai_offset(void)
{
    unsigned int seq;
    s32 ret;
    do {
        seq = tk_read_begin();
        ret = tk.tai_offset;
    } while (tk_read_retry(seq));
    return ret;
}

void timekeeping_set_tai_offset(s32 tai_offset)
{
    {
        timekeeper_lock_guard guard;
        tk_write_begin();
        tk.tai_offset = tai_offset;
        tk.offs_tai = tk.offs_real + (s64)tai_offset * NSEC_PER_SEC;
        timekeeping_update(&tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        tk_write_end();
    }
    clock_was_set();
}

int do_settimeofday64(const struct timespec64 *ts)
{
    if (!timespec64_valid_strict(ts))
        return -EINVAL;
    {
        timekeeper_lock_guard guard;
        tk_write_begin();
        timekeeping_forward_now(&tk);
        struct timespec64 xt = tk_xtime(&tk);
        struct timespec64 delta = {ts->tv_sec - xt.tv_sec, ts->tv_nsec - xt.tv_nsec};
        tk_set_wall_to_mono(&tk, ts64_norm(tk.wall_to_mono.tv_sec - delta.tv_sec,
                                           (s64)tk.wall_to_mono.tv_nsec - delta.tv_nsec));
        tk.wall_sec = (u64)ts->tv_sec;
        tk.mono.shifted_nsec = (u64)ts->tv_nsec << tk.mono.shift;
        timekeeping_update(&tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
        tk_write_end();
    }
    // Absolute real-time timers move with the clock.
    clock_was_set();
    return 0;
}

int timekeeping_inject_offset(struct timespec *ts)
{
    if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    int ret = 0;
    {
        timekeeper_lock_guard guard;
        tk_write_begin();
        timekeeping_forward_now(&tk);
        struct timespec64 delta = {(s64)ts->tv_sec, ts->tv_nsec};
        struct timespec64 want = ts64_add(tk_xtime(&tk), delta);
        if (!timespec64_valid_strict(&want)) {
            ret = -EINVAL;
        } else {
            tk.wall_sec = (u64)want.tv_sec;
            tk.mono.shifted_nsec = (u64)want.tv_nsec << tk.mono.shift;
            tk_set_wall_to_mono(&tk, ts64_sub(tk.wall_to_mono, delta));
        }
        // The NTP state is cleared even when the offset was refused.
        timekeeping_update(&tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
        tk_write_end();
    }
    clock_was_set();
    return ret;
}

}  // extern "C"

namespace {

// Runs with every other processor held, so nothing reads the old counter
// while it is disabled.
int change_clocksource(void *data)
{
    auto *new_clock = static_cast<struct clocksource *>(data);
    timekeeper_lock_guard guard;
    tk_write_begin();
    timekeeping_forward_now(&tk);
    if (try_module_get(new_clock->owner)) {
        if (!new_clock->enable || new_clock->enable(new_clock) == 0) {
            struct clocksource *old = tk.mono.clock;
            tk_setup_internals(&tk, new_clock);
            if (old->disable)
                old->disable(old);
            module_put(old->owner);
        } else {
            module_put(new_clock->owner);
        }
    }
    timekeeping_update(&tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end();
    return 0;
}

}  // namespace

extern "C" {

int timekeeping_notify(struct clocksource *clock)
{
    if (tk.mono.clock == clock)
        return 0;
    stop_machine(change_clocksource, clock, nullptr);
    tick_clock_notify();
    return tk.mono.clock == clock ? 0 : -1;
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
    s32 orig_tai, tai;
    {
        timekeeper_lock_guard guard;
        tk_write_begin();
        orig_tai = tai = tk.tai_offset;
        ret = __do_adjtimex(txc, &ts, &tai);
        if (tai != orig_tai) {
            tk.tai_offset = tai;
            tk.offs_tai = tk.offs_real + (s64)tai * NSEC_PER_SEC;
            timekeeping_update(&tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        }
        tk_write_end();
    }
    if (tai != orig_tai)
        clock_was_set();
    ntp_notify_cmos_timer();
    return ret;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
    timekeeper_lock_guard guard;
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk);
    return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
    timekeeper_lock_guard guard;
    return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}

int timekeeping_suspend(void)
{
    read_persistent_clock64(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exists = true;
    {
        timekeeper_lock_guard guard;
        tk_write_begin();
        timekeeping_forward_now(&tk);
        if (persistent_clock_exists) {
            // Keep the difference between system and persistent time over
            // repeated suspends; a jump of 2 s or more is a correction of
            // the time and only recorded.
            struct timespec64 delta = ts64_sub(tk_xtime(&tk), timekeeping_suspend_time);
            struct timespec64 delta_delta = ts64_sub(delta, old_delta);
            if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
                old_delta = delta;
            else
                timekeeping_suspend_time = ts64_add(timekeeping_suspend_time, delta_delta);
        }
        timekeeping_update(&tk, TK_MIRROR);
        halt_fast_timekeeper(&tk);
        timekeeping_suspended = 1;
        tk_write_end();
    }
    tick_suspend();
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

void timekeeping_resume(void)
{
    struct timespec64 ts_new, ts_delta = {0, 0};
    sleeptime_injected = false;
    read_persistent_clock64(&ts_new);
    clockevents_resume();
    clocksource_resume();
    {
        timekeeper_lock_guard guard;
        tk_write_begin();
        struct clocksource *clock = tk.mono.clock;
        u64 cycle_now = tk.mono.read(clock);
        if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > tk.mono.last_cycles) {
            // The counter ran through the sleep: convert what it counted
            // with the clock source's own factors, in pieces that cannot
            // overflow.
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
            tk_inject_sleeptime(&tk, &ts_delta);
        tk.mono.last_cycles = tk.raw.last_cycles = cycle_now;
        tk.ntp_error = 0;
        timekeeping_suspended = 0;
        timekeeping_update(&tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        tk_write_end();
    }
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

int tk_debug_show_sleep_time(struct seq_file *s, void *)
{
    seq_puts(s, "      time (secs)        count\n");
    seq_puts(s, "------------------------------\n");
    for (unsigned int bin = 0; bin < 32; bin++) {
        if (!sleep_time_bin[bin])
            continue;
        seq_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, 1u << bin, sleep_time_bin[bin]);
    }
    return 0;
}

int tk_debug_sleep_time_open(struct inode *inode, struct file *file)
{
    return single_open(file, tk_debug_show_sleep_time, nullptr);
}

}  // extern "C"

namespace {

const struct file_operations tk_debug_sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tk_debug_sleep_time_open,
    .release = single_release,
};

int tk_debug_sleep_time_init()
{
    struct dentry *d = debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &tk_debug_sleep_time_fops);
    if (!d) {
        pr_err("Failed to create sleep_time debug file\n");
        return -ENOMEM;
    }
    return 0;
}
late_initcall(tk_debug_sleep_time_init);

}  // namespace
