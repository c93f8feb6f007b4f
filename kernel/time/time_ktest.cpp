// Time cases: sleeps against the wake-up timer, timer-wheel and
// high-resolution timer expiries, the clock-source factors, the
// scheduler clock and the sleep histogram.
#include <asm/processor.h>
#include <asm/rov7aze.h>
#include <vexlo/clockchips.h>
#include <vexlo/clocksource.h>
#include <vexlo/errno.h>
#include <vexlo/completion.h>
#include <vexlo/hrtimer.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/printk.h>
#include <vexlo/math64.h>
#include <vexlo/notifier.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/fs.h>
#include <vexlo/time.h>
#include <vexlo/timer.h>
#include <vexlo/tick_sched.h>
#include <vexlo/irq.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/cpu.h>
#include <vexlo/smp.h>
#include <vexlo/preempt.h>

extern "C" u64 sched_clock(void);
extern "C" int hrtimer_get_res(int which_clock, struct timespec *tp);
extern "C" int tick_do_timer_cpu;
extern "C" void tk_debug_account_sleep_time(struct timespec64 *t);
extern "C" unsigned int tk_debug_sleep_time_count(unsigned int bin);

namespace {

struct timer_probe {
    struct timer_list timer;
    unsigned long fired_at;
    int runs;
    struct completion done;
};

void timer_probe_fn(unsigned long data)
{
    timer_probe *p = reinterpret_cast<timer_probe *>(data);
    p->fired_at = jiffies;
    p->runs++;
    complete(&p->done);
}

struct hrtimer_probe {
    struct hrtimer timer;
    ktime_t fired_at;
    int runs;
    struct completion done;
};

enum hrtimer_restart hrtimer_probe_fn(struct hrtimer *timer)
{
    hrtimer_probe *p = container_of(timer, hrtimer_probe, timer);
    p->fired_at = ktime_get();
    p->runs++;
    complete(&p->done);
    return HRTIMER_NORESTART;
}

}  // namespace

// msleep(1000) lasts 1000 ms of wake-up-timer time, give or take one tick.
KTEST(time, msleep_against_wakeup_timer)
{
    struct wktmr_time start;
    wktmr_read(&start);
    msleep(1000);
    unsigned long ticks = wktmr_elapsed(&start);
    KT_EXPECT_TRUE(t, ticks >= 27000000 - 27000);
    KT_EXPECT_TRUE(t, ticks <= 27000000 + 27000);
}

extern "C" void udelay(unsigned long usecs);

// udelay spins about as long as asked on the calibrated loop, also past
// the millisecond that one loop count covers (the calibration keeps 8
// significant bits, so it may come out a little short); with interrupts
// off nothing else runs on this processor, so it is not much longer either.
KTEST(time, udelay_against_wakeup_timer)
{
    static const unsigned long waits[] = {50, 1000, 2500};
    for (unsigned long us : waits) {
        unsigned long flags;
        local_irq_save(flags);
        struct wktmr_time start;
        wktmr_read(&start);
        udelay(us);
        unsigned long ticks = wktmr_elapsed(&start);
        local_irq_restore(flags);
        if (ticks < us * 27 * 97 / 100 || ticks > us * 27 * 3 + 270)
            ktest_fail(t, __FILE__, __LINE__, "udelay(%lu) took %lu ticks", us, ticks);
    }
}

// Timers at several distances (root wheel, and past it so they cascade)
// fire at the jiffy they were filed for; a delay of 256 jiffies or more
// may be rounded up by 1/256 of it. A deleted timer never runs.
KTEST(time, timer_list_fires_at_expiry)
{
    static timer_probe p;
    static const unsigned long delays[] = {1, 37, 300};
    for (unsigned long d : delays) {
        setup_timer(&p.timer, timer_probe_fn, reinterpret_cast<unsigned long>(&p));
        init_completion(&p.done);
        p.runs = 0;
        unsigned long expires = jiffies + d;
        KT_EXPECT_EQ(t, mod_timer(&p.timer, expires), 0);
        KT_EXPECT_TRUE(t, timer_pending(&p.timer));
        wait_for_completion(&p.done);
        KT_EXPECT_EQ(t, p.fired_at, p.timer.expires);
        KT_EXPECT_TRUE(t, time_after_eq(p.fired_at, expires) && time_before_eq(p.fired_at, expires + d / 256));
        KT_EXPECT_EQ(t, p.runs, 1);
        KT_EXPECT_TRUE(t, !timer_pending(&p.timer));
    }
    setup_timer(&p.timer, timer_probe_fn, reinterpret_cast<unsigned long>(&p));
    p.runs = 0;
    mod_timer(&p.timer, jiffies + 3);
    KT_EXPECT_EQ(t, del_timer_sync(&p.timer), 1);
    KT_EXPECT_EQ(t, del_timer(&p.timer), 0);
    msleep(6);
    KT_EXPECT_EQ(t, p.runs, 0);
}

// A high-resolution timer fires at the first tick at or after its expiry.
KTEST(time, hrtimer_fires_at_expiry)
{
    static hrtimer_probe p;
    hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    p.timer.function = hrtimer_probe_fn;
    init_completion(&p.done);
    p.runs = 0;
    hrtimer_start(&p.timer, 20 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    ktime_t expiry = hrtimer_get_expires(&p.timer);
    KT_EXPECT_TRUE(t, hrtimer_active(&p.timer));
    wait_for_completion(&p.done);
    KT_EXPECT_EQ(t, p.runs, 1);
    KT_EXPECT_TRUE(t, p.fired_at >= expiry);
    KT_EXPECT_TRUE(t, p.fired_at < expiry + NSEC_PER_MSEC + NSEC_PER_MSEC / 10);
    KT_EXPECT_EQ(t, hrtimer_try_to_cancel(&p.timer), 0);

    hrtimer_start(&p.timer, 50 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    KT_EXPECT_EQ(t, hrtimer_cancel(&p.timer), 1);
    KT_EXPECT_TRUE(t, !hrtimer_active(&p.timer));
}

// Forwarding adds whole intervals until the expiry is after now.
KTEST(time, hrtimer_forward_intervals)
{
    static const struct {
        ktime_t expires, now, interval;
        u64 overruns;
        ktime_t new_expires;
    } cases[] = {
        {1000000, 500000, 100000, 0, 1000000},   // not expired yet
        {1000000, 1000000, 100000, 1, 1100000},  // exactly due
        {1000000, 1350000, 100000, 4, 1400000},  // several intervals late
        {1000000, 1400000, 100000, 5, 1500000},  // landing on now moves past it
    };
    struct hrtimer h;
    hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    for (const auto &c : cases) {
        hrtimer_set_expires(&h, c.expires);
        KT_EXPECT_EQ(t, hrtimer_forward(&h, c.now, c.interval), c.overruns);
        KT_EXPECT_EQ(t, hrtimer_get_expires(&h), c.new_expires);
    }
}

// The conversion factors of the wake-up timer and the tick's clock, and
// the limits derived from them.
KTEST(time, clocksource_factors)
{
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 27000000, 1000000000, 159);
    KT_EXPECT_EQ(t, mult, 2485513481u);
    KT_EXPECT_EQ(t, shift, 26u);
    u64 max_cycles;
    KT_EXPECT_EQ(t, clocks_calc_max_nsecs(mult, shift, 273406482, 0xffffffff, &max_cycles),
                 70787423951ll);
    KT_EXPECT_EQ(t, max_cycles, 0xffffffffull);
    KT_EXPECT_EQ(t, clocks_calc_max_nsecs(256000000, 8, 28160000, 0xffffffff, nullptr),
                 1911260446275000ll);
    KT_EXPECT_STREQ(t, curr_clocksource->name, "wktmr");
}

// The scheduler clock runs on jiffies: whole milliseconds since boot.
KTEST(time, sched_clock_follows_jiffies)
{
    u64 a = sched_clock();
    unsigned long j = jiffies;
    u64 ms = a;
    u32 rem = do_div(ms, 1000000);
    KT_EXPECT_EQ(t, rem, 0);
    KT_EXPECT_TRUE(t, (u32)ms == (u32)(j - INITIAL_JIFFIES) || (u32)ms + 1 == (u32)(j - INITIAL_JIFFIES));
    msleep(3);
    KT_EXPECT_TRUE(t, sched_clock() >= a + 3000000);
}

extern "C" int sched_clock_suspend(void);
extern "C" void sched_clock_resume(void);
extern "C" int pvclock_gtod_register_notifier(struct notifier_block *nb);
extern "C" int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

// Suspended, the scheduler clock stands still; resumed, it goes on from
// where it stood, without the time that passed meanwhile.
KTEST(time, sched_clock_stands_while_suspended)
{
    unsigned long flags;
    local_irq_save(flags);
    sched_clock_suspend();
    local_irq_restore(flags);
    u64 frozen = sched_clock();
    unsigned long j = jiffies;
    while (jiffies - j < 5)
        cpu_relax();
    u64 still = sched_clock();
    local_irq_save(flags);
    sched_clock_resume();
    local_irq_restore(flags);
    u64 resumed = sched_clock();
    KT_EXPECT_EQ(t, still, frozen);
    KT_EXPECT_TRUE(t, resumed - frozen < 2000000);
    msleep(3);
    KT_EXPECT_TRUE(t, sched_clock() >= resumed + 3000000);
}

namespace {
int gtod_calls, gtod_was_set;
int gtod_note(struct notifier_block *nb, unsigned long was_set, void *data)
{
    gtod_calls++;
    gtod_was_set += (int)was_set;
    return 0;
}
}  // namespace

// Listeners hear of the timekeeper's changes: at once when they register,
// with "was set" for a step of wall time, and without it for the tick.
KTEST(time, timekeeper_change_listeners)
{
    static struct notifier_block nb = {.notifier_call = gtod_note};
    gtod_calls = gtod_was_set = 0;
    pvclock_gtod_register_notifier(&nb);
    KT_EXPECT_EQ(t, gtod_calls, 1);
    KT_EXPECT_EQ(t, gtod_was_set, 1);
    msleep(5);
    KT_EXPECT_TRUE(t, gtod_calls > 1);
    KT_EXPECT_EQ(t, gtod_was_set, 1);
    struct timespec64 now;
    getnstimeofday64(&now);
    KT_EXPECT_EQ(t, do_settimeofday64(&now), 0);
    KT_EXPECT_EQ(t, gtod_was_set, 2);
    pvclock_gtod_unregister_notifier(&nb);
    int calls = gtod_calls;
    msleep(3);
    KT_EXPECT_EQ(t, gtod_calls, calls);
}

// Sleep lengths are counted in 32 bins by their significant bits; a sleep
// of 2^31 s or more lands in the last bin instead of past the table.
KTEST(time, sleep_histogram_bins)
{
    static const struct {
        s64 secs;
        unsigned int bin;
    } cases[] = {{0, 0}, {1, 1}, {3, 2}, {4, 3}, {0x7fffffff, 31}, {0x80000000ll, 31}, {0xffffffffll, 31}};
    for (const auto &c : cases) {
        unsigned int before = tk_debug_sleep_time_count(c.bin);
        struct timespec64 ts = {c.secs, 0};
        tk_debug_account_sleep_time(&ts);
        KT_EXPECT_EQ(t, tk_debug_sleep_time_count(c.bin), before + 1);
    }
}

// jiffies starts 300 s before its low word wraps; timeouts across the
// wrap still expire on time and comparisons stay right.
KTEST(time, jiffies_wraps_after_300s)
{
    KT_EXPECT_EQ(t, (u32)(jiffies_64 >> 32), 0u);
    unsigned long before = jiffies;
    KT_EXPECT_TRUE(t, before > 0xfff00000ul);
    unsigned long target = INITIAL_JIFFIES + 300 * HZ + 10;  // just past the wrap
    long wait = (long)(target - before);
    KT_EXPECT_TRUE(t, wait > 0);
    struct wktmr_time start;
    wktmr_read(&start);
    msleep(wait);
    unsigned long after = jiffies;
    KT_EXPECT_TRUE(t, after < 0x1000);
    KT_EXPECT_TRUE(t, time_after(after, before));
    KT_EXPECT_EQ(t, (u32)(get_jiffies_64() >> 32), 1u);
    // The wake-up timer agrees (its 32-bit tick difference would wrap
    // after 159 s, so seconds and ticks are taken apart).
    struct wktmr_time end;
    wktmr_read(&end);
    long slept_ms = (long)(end.sec - start.sec) * 1000 + ((long)end.pre - (long)start.pre) / 27000;
    // With the tick stopped for the whole sleep the wheel walks the
    // skipped jiffies when it wakes, which costs a few milliseconds here.
    KT_EXPECT_TRUE(t, slept_ms + 2 >= wait && slept_ms <= wait + 8);
}

KTEST(time, unit_conversions)
{
    static const struct {
        long sec, nsec;
        unsigned long jiffies;
    } ts[] = {{0, 1, 1}, {0, 1000000, 1}, {0, 1000001, 2}, {2, 0, 2000}, {1073741, 0, 1073741000},
              {5000000, 5, 1073741000}};
    for (const auto &c : ts) {
        struct timespec v = {c.sec, c.nsec};
        KT_EXPECT_EQ(t, timespec_to_jiffies(&v), c.jiffies);
    }
    struct timeval tv = {1, 1};
    KT_EXPECT_EQ(t, timeval_to_jiffies(&tv), 1001);
    KT_EXPECT_EQ(t, msecs_to_jiffies(0x80000000u), 0x3ffffffeul);
    KT_EXPECT_EQ(t, usecs_to_jiffies(1), 1ul);
    KT_EXPECT_EQ(t, usecs_to_jiffies(0xfffff831u), 0x3ffffffeul);
    KT_EXPECT_EQ(t, jiffies_to_clock_t(1234), 123);
    KT_EXPECT_EQ(t, clock_t_to_jiffies(429496729), 0xfffffffful);
    struct timespec n = ns_to_timespec(-1);
    KT_EXPECT_EQ(t, n.tv_sec, -1);
    KT_EXPECT_EQ(t, n.tv_nsec, 999999999);
    struct timespec a = {0x7fffff00, 5}, b = {0x100, 0};
    KT_EXPECT_EQ(t, timespec_add_safe(a, b).tv_sec, 0x7fffffff);
    struct timespec tr = {1, 123456789};
    KT_EXPECT_EQ(t, timespec_trunc(tr, 1000).tv_nsec, 123456789);
    KT_EXPECT_EQ(t, timespec_trunc(tr, 10000000).tv_nsec, 120000000);
    KT_EXPECT_EQ(t, timespec_trunc(tr, 1000000000).tv_nsec, 0);
}

KTEST(time, calendar)
{
    KT_EXPECT_EQ(t, mktime64(1970, 1, 1, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, mktime64(2000, 3, 1, 0, 0, 0), 951868800);
    static const struct {
        long secs;
        int offset;
        long year;
        int mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        {0, -1, 69, 11, 31, 23, 59, 59, 3, 364},
        {951868800, 0, 100, 2, 1, 0, 0, 0, 3, 60},      // 2000 is a leap year
        {-86400 * 366, 0, 68, 11, 31, 0, 0, 0, 2, 365},  // 1968-12-31
        {0x7fffffff, 0, 138, 0, 19, 3, 14, 7, 2, 18},   // 2038-01-19 03:14:07
    };
    for (const auto &c : cases) {
        struct tm tmv;
        time_to_tm(c.secs, c.offset, &tmv);
        KT_EXPECT_EQ(t, tmv.tm_year, c.year);
        KT_EXPECT_EQ(t, tmv.tm_mon, c.mon);
        KT_EXPECT_EQ(t, tmv.tm_mday, c.mday);
        KT_EXPECT_EQ(t, tmv.tm_hour, c.hour);
        KT_EXPECT_EQ(t, tmv.tm_min, c.min);
        KT_EXPECT_EQ(t, tmv.tm_sec, c.sec);
        KT_EXPECT_EQ(t, tmv.tm_wday, c.wday);
        KT_EXPECT_EQ(t, tmv.tm_yday, c.yday);
    }
}

namespace {
unsigned long last_ticks;
int next_event_calls, refuse_next;
int fake_next_event(unsigned long ticks, struct clock_event_device *dev)
{
    last_ticks = ticks;
    next_event_calls++;
    return refuse_next-- > 0 ? -ETIME : 0;
}
int fake_state(struct clock_event_device *dev) { return 0; }
const struct cpumask other_cpu = {{2}};
}  // namespace

// A device of another processor is registered but not taken for this
// one's tick; programming converts nanoseconds to device ticks, refuses a
// past expiry, and with force falls back to the minimum delta once.
KTEST(time, clockevent_programming)
{
    static struct clock_event_device dev = {};
    dev.name = "ktest";
    dev.features = CLOCK_EVT_FEAT_ONESHOT;
    dev.set_next_event = fake_next_event;
    dev.set_state_oneshot = fake_state;
    dev.set_state_shutdown = fake_state;
    dev.rating = 1000;
    dev.irq = -1;
    dev.cpumask = &other_cpu;
    clockevents_config_and_register(&dev, 1000000, 0x10, 0xffffff);  // 1 MHz
    KT_EXPECT_EQ(t, dev.state, CLOCK_EVT_STATE_DETACHED);
    KT_EXPECT_TRUE(t, tick_get_device(smp_processor_id())->evtdev != &dev);
    KT_EXPECT_TRUE(t, dev.min_delta_ns >= 16000 && dev.min_delta_ns <= 16001);  // rounded up
    KT_EXPECT_EQ(t, clockevents_set_state(&dev, CLOCK_EVT_STATE_ONESHOT), 0);

    next_event_calls = 0;
    refuse_next = 0;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 1000000, false), 0);
    KT_EXPECT_TRUE(t, last_ticks >= 999 && last_ticks <= 1000);  // 1 ms at 1 MHz
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() - 1, false), -ETIME);
    unsigned long retries = dev.retries;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() - 1, true), 0);
    KT_EXPECT_EQ(t, last_ticks, 16ul);
    KT_EXPECT_EQ(t, dev.retries, retries + 1);
    refuse_next = 2;  // the minimum is tried once, without growing
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 100000, true), -ETIME);
    clockevents_shutdown(&dev);
    KT_EXPECT_EQ(t, dev.next_event, KTIME_MAX);
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 100000, false), 0);  // shut down
}

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_open(const char *filename, int flags, int mode);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_close(unsigned int fd);
}

namespace {
long unbind_write(int cpu, const char *name)
{
    char path[80];
    snprintf(path, sizeof(path), "/ktce/devices/system/clockevents/clockevent%d/unbind_device", cpu);
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long ret = sys_write(fd, name, strlen(name));
    sys_close(fd);
    return ret;
}
}  // namespace

// Unbinding by name: a detached device leaves the registry (once); the
// processor's tick device stays while nothing can replace it; unknown and
// over-long names are refused. A driver's own unbind follows the same
// rules.
KTEST(time, clockevent_unbind)
{
    static struct clock_event_device a = {}, b = {};
    struct clock_event_device *const devs[] = {&a, &b};
    for (auto *d : devs) {
        d->features = CLOCK_EVT_FEAT_ONESHOT;
        d->set_next_event = fake_next_event;
        d->set_state_oneshot = fake_state;
        d->set_state_shutdown = fake_state;
        d->rating = 50;
        d->irq = -1;
        d->cpumask = &other_cpu;
    }
    a.name = "kt-unbind-a";
    b.name = "kt-unbind-b";
    // Processor 0: none of the devices here can serve it, so its tick
    // device is never replaced by one of them.
    const int cpu = 0;
    clockevents_config_and_register(&a, 1000000, 0x10, 0xffffff);
    clockevents_config_and_register(&b, 1000000, 0x10, 0xffffff);
    sys_mkdir("/ktce", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktce", "sysfs", 0, nullptr), 0);
    struct clock_event_device *tick = tick_get_device(cpu)->evtdev;
    struct {
        const char *name;
        long result;
    } const writes[] = {
        {"kt-unbind-a\n", 12},
        {"kt-unbind-a", -ENODEV},                        // gone already
        {tick->name, -EBUSY},                            // this processor's tick, no replacement
        {"no-such-device", -ENODEV},
        {"0123456789abcdef0123456789abcdef", -EINVAL},   // 32 characters
    };
    for (const auto &w : writes)
        KT_EXPECT_EQ(t, unbind_write(cpu, w.name), w.result);
    KT_EXPECT_EQ(t, clockevents_unbind_device(&b, cpu), 0);
    KT_EXPECT_EQ(t, unbind_write(cpu, "kt-unbind-b"), -ENODEV);
    KT_EXPECT_EQ(t, clockevents_unbind_device(tick, cpu), -EBUSY);
    KT_EXPECT_TRUE(t, tick_get_device(cpu)->evtdev == tick);
}

// Setting the wall clock moves real time, not monotonic time; an offset
// with negative nanoseconds is refused.
KTEST(time, wall_clock_set_and_offsets)
{
    struct timespec64 saved;
    getnstimeofday64(&saved);
    ktime_t mono0 = ktime_get();
    struct timespec64 ts = {1000000000, 500000000};
    KT_EXPECT_EQ(t, do_settimeofday64(&ts), 0);
    ktime_t mono1 = ktime_get();
    KT_EXPECT_TRUE(t, mono1 >= mono0 && mono1 - mono0 < NSEC_PER_MSEC);
    KT_EXPECT_EQ(t, get_seconds(), 1000000000ul);
    ktime_t real = ktime_get_real();
    KT_EXPECT_TRUE(t, real >= 1000000000500000000ll && real < 1000000000502000000ll);
    struct timespec64 boot;
    getboottime64(&boot);
    KT_EXPECT_TRUE(t, boot.tv_sec <= 1000000000 && boot.tv_sec > 1000000000 - 400);
    struct timespec bad = {1, -1};
    KT_EXPECT_EQ(t, timekeeping_inject_offset(&bad), -EINVAL);
    struct timespec fwd = {3600, 0};
    KT_EXPECT_EQ(t, timekeeping_inject_offset(&fwd), 0);
    KT_EXPECT_EQ(t, get_seconds(), 1000003600ul);
    struct timespec64 neg = {-1, 0};
    KT_EXPECT_EQ(t, do_settimeofday64(&neg), -EINVAL);
    KT_EXPECT_TRUE(t, ktime_get_coarse() <= ktime_get());
    s32 rem;
    KT_EXPECT_EQ(t, ktime_get_seconds(), div_s64_rem(ktime_get_coarse(), NSEC_PER_SEC, &rem));
    struct timespec coarse = current_kernel_time(), unlocked = __current_kernel_time();
    KT_EXPECT_TRUE(t, unlocked.tv_sec == coarse.tv_sec || unlocked.tv_sec == coarse.tv_sec + 1);
    struct timespec64 persistent, boot_clock;
    read_persistent_clock64(&persistent);
    read_boot_clock64(&boot_clock);
    KT_EXPECT_TRUE(t, persistent.tv_sec >= 0 && persistent.tv_nsec < NSEC_PER_SEC && !boot_clock.tv_sec && !boot_clock.tv_nsec);
    do_settimeofday64(&saved);
}

namespace {

// Waits (up to a second) for this processor's switch to high resolution,
// made by its first timer softirq once the wake-up timer is the clock.
bool wait_for_hres()
{
    for (int i = 0; i < 100 && !hrtimer_hres_active(); i++)
        msleep(10);
    return hrtimer_hres_active();
}

// The count/compare timer's line (core interrupt 7).
constexpr unsigned int MIPS_TIMER_LINE = 129 + 7;

unsigned int local_tick_interrupts()
{
    const struct irq_desc *desc = irq_to_desc(MIPS_TIMER_LINE);
    return desc ? desc->cpu_counts[smp_processor_id()] : 0;
}

}  // namespace

// In high resolution the device is programmed for the timer itself: it
// fires within a few microseconds of its expiry, off the tick grid, not
// at the next tick.
KTEST(time, hrtimer_high_resolution)
{
    bool hres = wait_for_hres();
    KT_EXPECT_TRUE(t, hres);
    if (!hres)
        return;
    struct timespec res;
    hrtimer_get_res(CLOCK_MONOTONIC, &res);
    KT_EXPECT_EQ(t, res.tv_nsec, 1l);
    static hrtimer_probe p;
    static const s64 delays[] = {1300 * NSEC_PER_USEC, 7 * NSEC_PER_MSEC + 450 * NSEC_PER_USEC, 50 * NSEC_PER_USEC};
    for (s64 d : delays) {
        hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        p.timer.function = hrtimer_probe_fn;
        init_completion(&p.done);
        p.runs = 0;
        hrtimer_start(&p.timer, d, HRTIMER_MODE_REL);
        ktime_t expiry = hrtimer_get_expires(&p.timer);
        wait_for_completion(&p.done);
        KT_EXPECT_EQ(t, p.runs, 1);
        KT_EXPECT_TRUE(t, p.fired_at >= expiry);
        KT_EXPECT_TRUE(t, p.fired_at - expiry < 50 * NSEC_PER_USEC);
    }
    // A timer started and cancelled as the earliest leaves the device set
    // for the tick again, and nothing runs.
    hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    p.timer.function = hrtimer_probe_fn;
    p.runs = 0;
    hrtimer_start(&p.timer, 200 * NSEC_PER_USEC, HRTIMER_MODE_REL);
    KT_EXPECT_EQ(t, hrtimer_cancel(&p.timer), 1);
    for (ktime_t until = ktime_get() + 400 * NSEC_PER_USEC; ktime_get() < until;)
        cpu_relax();
    KT_EXPECT_EQ(t, p.runs, 0);
}

// A timer whose moment passes while it is being started is run by the
// device's next interrupt, which is armed at once: the softirq raised for
// it may wait behind a task that keeps the softirq thread away, and the
// device's older event may be far off (a tick restarted on leaving idle).
KTEST(time, hrtimer_started_late_arms_device)
{
    if (!wait_for_hres())
        return;
    static hrtimer_probe p;
    hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    p.timer.function = hrtimer_probe_fn;
    init_completion(&p.done);
    p.runs = 0;
    preempt_disable();
    unsigned long flags;
    local_irq_save(flags);
    struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
    ktime_t started = ktime_get();
    hrtimer_start(&p.timer, started - 10 * NSEC_PER_USEC, HRTIMER_MODE_ABS_PINNED);
    ktime_t armed = dev->next_event;
    local_irq_restore(flags);
    // Interrupts on, preemption off: only an interrupt can run it.
    for (ktime_t until = ktime_get() + 2 * NSEC_PER_MSEC; !READ_ONCE(p.runs) && ktime_get() < until;)
        cpu_relax();
    preempt_enable();
    KT_EXPECT_TRUE(t, armed <= started + (ktime_t)dev->min_delta_ns + 50 * NSEC_PER_USEC);
    KT_EXPECT_EQ(t, p.runs, 1);
    KT_EXPECT_TRUE(t, p.fired_at - started < 100 * NSEC_PER_USEC);
    hrtimer_cancel(&p.timer);
}

// An idle processor with no timer due stops its tick: over a 200 ms sleep
// only a handful of tick interrupts arrive, jiffies still advance by the
// whole sleep, and the stop is counted.
KTEST(time, idle_skips_ticks)
{
    bool hres = wait_for_hres();
    KT_EXPECT_TRUE(t, hres);
    if (!hres)
        return;
    struct tick_sched *ts = tick_get_tick_sched(smp_processor_id());
    KT_EXPECT_EQ(t, ts->nohz_mode, 2);
    KT_EXPECT_TRUE(t, get_cpu_idle_time_us(smp_processor_id(), nullptr) != (u64)-1);
    unsigned long sleeps = ts->idle_sleeps;
    unsigned int ticks = local_tick_interrupts();
    unsigned long j = jiffies;
    msleep(200);
    unsigned int taken = local_tick_interrupts() - ticks;
    KT_EXPECT_TRUE(t, jiffies - j >= 200);
    KT_EXPECT_TRUE(t, taken < 40);
    KT_EXPECT_TRUE(t, ts->idle_sleeps > sleeps);
    KT_EXPECT_TRUE(t, !ts->tick_stopped);  // running again now that we are
}

namespace {

// A timer probe that also notes the processor its callback ran on.
struct cpu_probe {
    struct hrtimer timer;
    ktime_t fired_at;
    int cpu;
    struct completion done;
    int clock;
    ktime_t expiry;
    enum hrtimer_mode mode;
};

enum hrtimer_restart cpu_probe_fn(struct hrtimer *timer)
{
    cpu_probe *p = container_of(timer, cpu_probe, timer);
    p->fired_at = ktime_get();
    p->cpu = smp_processor_id();
    complete(&p->done);
    return HRTIMER_NORESTART;
}

void cpu_probe_init(void *arg)
{
    cpu_probe *p = static_cast<cpu_probe *>(arg);
    hrtimer_init(&p->timer, p->clock, p->mode);
    p->timer.function = cpu_probe_fn;
    p->cpu = -1;
    init_completion(&p->done);
}

// Started pinned: the other processor idles, and an unpinned timer would
// move to a busy one.
void cpu_probe_start(void *arg)
{
    cpu_probe *p = static_cast<cpu_probe *>(arg);
    hrtimer_start(&p->timer, p->expiry, (enum hrtimer_mode)(p->mode | HRTIMER_MODE_PINNED));
}

int second_cpu()
{
    int me = raw_smp_processor_id();
    return cpu_online(1 - me) ? 1 - me : -1;
}

// Takes the jiffies duty on the processor it runs on and then keeps
// interrupts off there for 5 ms, as a long console line would.
struct duty_stall {
    volatile int holding;
    volatile int done;
};

void duty_stall_fn(void *arg)
{
    duty_stall *s = static_cast<duty_stall *>(arg);
    unsigned long flags;
    local_irq_save(flags);
    tick_do_timer_cpu = smp_processor_id();
    s->holding = 1;
    struct wktmr_time start;
    wktmr_read(&start);
    while (wktmr_elapsed(&start) < 5 * 27000)
        ;
    local_irq_restore(flags);
    s->done = 1;
}

}  // namespace

// A timer set up on one processor and started from another moves to the
// starting one, whose device it can program.
KTEST(time, hrtimer_moves_to_starting_cpu)
{
    static cpu_probe p;
    p.clock = CLOCK_MONOTONIC;
    p.mode = HRTIMER_MODE_REL;
    preempt_disable();
    int me = smp_processor_id(), other = second_cpu();
    if (other < 0) {
        preempt_enable();
        return;
    }
    smp_call_function_single(other, cpu_probe_init, &p, 1);
    hrtimer_start(&p.timer, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    preempt_enable();
    KT_EXPECT_TRUE(t, wait_for_completion_timeout(&p.done, msecs_to_jiffies(100)) > 0);
    KT_EXPECT_EQ(t, p.cpu, me);
}

// Jiffies keep pace with the wake-up timer while the processor holding
// their duty has interrupts off: this processor's tick brings them up to
// date, so a timeout counted from them does not end early.
KTEST(time, jiffies_advance_while_duty_holder_stalls)
{
    static duty_stall s;
    s.holding = 0;
    s.done = 0;
    preempt_disable();
    int other = second_cpu();
    if (other < 0) {
        preempt_enable();
        return;
    }
    KT_EXPECT_EQ(t, smp_call_function_single(other, duty_stall_fn, &s, 0), 0);
    while (!s.holding)
        cpu_relax();
    unsigned long j0 = jiffies;
    struct wktmr_time start;
    wktmr_read(&start);
    while (wktmr_elapsed(&start) < 4 * 27000)
        cpu_relax();
    unsigned long advanced = jiffies - j0;
    KT_EXPECT_TRUE(t, s.done == 0);
    while (!s.done)
        cpu_relax();
    preempt_enable();
    if (advanced < 3)
        ktest_fail(t, __FILE__, __LINE__, "jiffies advanced %lu in 4 ms", advanced);
}

// Setting the wall clock reprograms every processor: an absolute
// real-time timer queued on the other processor fires as soon as the clock
// passes it.
KTEST(time, clock_was_set_reaches_every_cpu)
{
    static cpu_probe p;
    int other = second_cpu();
    if (other < 0)
        return;
    struct timespec64 saved;
    getnstimeofday64(&saved);
    p.clock = CLOCK_REALTIME;
    p.mode = HRTIMER_MODE_ABS;
    p.expiry = ktime_get_real() + 500 * NSEC_PER_MSEC;
    smp_call_function_single(other, cpu_probe_init, &p, 1);
    smp_call_function_single(other, cpu_probe_start, &p, 1);
    ktime_t set_at = ktime_get();
    struct timespec64 ahead = ns_to_timespec64(p.expiry + NSEC_PER_MSEC);
    do_settimeofday64(&ahead);
    bool fired = wait_for_completion_timeout(&p.done, msecs_to_jiffies(100)) > 0;
    KT_EXPECT_TRUE(t, fired);
    KT_EXPECT_TRUE(t, fired && p.fired_at - set_at < 20 * NSEC_PER_MSEC && p.cpu == other);
    if (!fired)
        hrtimer_cancel(&p.timer);
    do_settimeofday64(&saved);
}

// The atomic-time base runs the atomic-time offset ahead of real time,
// so a timer on it fires at its own clock's time.
KTEST(time, tai_base_has_its_offset)
{
    static cpu_probe p;
    timekeeping_set_tai_offset(37);
    ktime_t real = ktime_get_real();
    ktime_t diff = ktime_get_clocktai() - real;
    KT_EXPECT_TRUE(t, diff >= 37ll * NSEC_PER_SEC && diff < 37ll * NSEC_PER_SEC + NSEC_PER_MSEC);
    p.clock = CLOCK_TAI;
    p.mode = HRTIMER_MODE_ABS;
    cpu_probe_init(&p);
    ktime_t start = ktime_get();
    hrtimer_start(&p.timer, ktime_get_clocktai() + 5 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
    bool fired = wait_for_completion_timeout(&p.done, msecs_to_jiffies(100)) > 0;
    KT_EXPECT_TRUE(t, fired && p.fired_at - start >= 5 * NSEC_PER_MSEC && p.fired_at - start < 7 * NSEC_PER_MSEC);
    if (!fired)
        hrtimer_cancel(&p.timer);
    timekeeping_set_tai_offset(0);
}

extern "C" char arcs_cmdline[];

// When a processor goes down its queued timers move to the one that took
// it down and still fire; back up, it runs its own timers again. Runs
// only in its own boot ("ktest.suites=hrtimer_hotplug"): one more
// processor cycle upsets the dirty-page accounting later cases check.
KTEST(hrtimer_hotplug, hrtimers_migrate_from_dead_cpu)
{
    static cpu_probe p;
    int other = second_cpu();
    if (other < 0 || !strstr(arcs_cmdline, "ktest.suites="))
        return;
    p.clock = CLOCK_MONOTONIC;
    p.mode = HRTIMER_MODE_REL;
    p.expiry = 30 * NSEC_PER_MSEC;
    smp_call_function_single(other, cpu_probe_init, &p, 1);
    smp_call_function_single(other, cpu_probe_start, &p, 1);
    // Still queued on the other processor when it goes.
    KT_EXPECT_TRUE(t, p.cpu == -1 && hrtimer_is_queued(&p.timer));
    KT_EXPECT_EQ(t, cpu_down(other), 0);
    bool fired = wait_for_completion_timeout(&p.done, msecs_to_jiffies(200)) > 0;
    KT_EXPECT_TRUE(t, fired);
    KT_EXPECT_TRUE(t, fired && p.cpu != other);
    KT_EXPECT_EQ(t, cpu_up(other), 0);
    if (!fired)
        hrtimer_cancel(&p.timer);
    // Back up, the processor runs its own timers again.
    msleep(20);
    p.expiry = 2 * NSEC_PER_MSEC;
    smp_call_function_single(other, cpu_probe_init, &p, 1);
    smp_call_function_single(other, cpu_probe_start, &p, 1);
    fired = wait_for_completion_timeout(&p.done, msecs_to_jiffies(100)) > 0;
    KT_EXPECT_TRUE(t, fired && p.cpu == other);
    KT_EXPECT_TRUE(t, hrtimer_cpu_hres_active(other));
    if (!fired)
        hrtimer_cancel(&p.timer);
}

// Slack lets a high-resolution processor run a timer anywhere from its
// soft expiry on; the tick of a low-resolution one waits for the hard
// expiry (this case runs in both modes: the second boot is "highres=off").
KTEST(hrtimer_lowres, tick_runs_timers_at_hard_expiry)
{
    static cpu_probe p;
    p.clock = CLOCK_MONOTONIC;
    p.mode = HRTIMER_MODE_REL;
    cpu_probe_init(&p);
    ktime_t start = ktime_get();
    hrtimer_start_range_ns(&p.timer, 2 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    wait_for_completion(&p.done);
    s64 took = p.fired_at - start;
    if (hrtimer_hres_active()) {
        KT_EXPECT_TRUE(t, took >= 2 * NSEC_PER_MSEC && took < 12 * NSEC_PER_MSEC + 100 * NSEC_PER_USEC);
    } else {
        KT_EXPECT_TRUE(t, took >= 12 * NSEC_PER_MSEC && took < 14 * NSEC_PER_MSEC);
    }
    struct timespec res;
    hrtimer_get_res(CLOCK_MONOTONIC, &res);
    KT_EXPECT_EQ(t, res.tv_nsec, hrtimer_hres_active() ? 1l : 1000000l);
}

// A clock published as a character device, reached through the clock
// calls by its descriptor; unregistered while open, its files fail with
// -ENODEV and its record goes with the last of them.
#include <vexlo/fs.h>
#include <vexlo/kdev_t.h>
#include <vexlo/posix-clock.h>
#include <vexlo/posix-timers.h>
#include <uapi/asm/fcntl.h>
#include <uapi/asm/poll.h>

extern "C" long sys_clock_gettime(clockid_t which_clock, struct timespec *tp);
extern "C" long sys_clock_settime(clockid_t which_clock, const struct timespec *tp);
extern "C" long sys_clock_getres(clockid_t which_clock, struct timespec *tp);
extern "C" long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec *rqtp,
                                    struct timespec *rmtp);

namespace {

struct test_clock {
    struct posix_clock clock;
    struct timespec now;
    int releases;
};

int tc_gettime(struct posix_clock *pc, struct timespec *ts)
{
    *ts = container_of(pc, test_clock, clock)->now;
    return 0;
}

int tc_settime(struct posix_clock *pc, const struct timespec *ts)
{
    container_of(pc, test_clock, clock)->now = *ts;
    return 0;
}

void tc_release(struct posix_clock *pc) { container_of(pc, test_clock, clock)->releases++; }

clockid_t fd_clock(long fd) { return (clockid_t)((~(unsigned long)fd) << 3) | CLOCKFD; }

}  // namespace

KTEST(posix_clock, calls_reach_the_driver_until_unregistered)
{
    static test_clock tc;
    tc.clock.ops = {};
    tc.clock.ops.clock_gettime = tc_gettime;
    tc.clock.ops.clock_settime = tc_settime;
    tc.clock.release = tc_release;
    tc.now = {42, 7};
    tc.releases = 0;
    u32 dev = MKDEV(247, 0);
    KT_EXPECT_EQ(t, posix_clock_register(&tc.clock, dev), 0);
    sys_mkdir("/pctest", 0755);
    KT_EXPECT_EQ(t, sys_mknod("/pctest/clk", S_IFCHR | 0600, new_encode_dev(dev)), 0);
    long ro = sys_open("/pctest/clk", O_RDONLY, 0);
    long rw = sys_open("/pctest/clk", O_RDWR, 0);
    KT_EXPECT_TRUE(t, ro >= 0 && rw >= 0);
    if (ro < 0 || rw < 0)
        return;

    struct timespec ts = {};
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(ro), &ts), 0);
    KT_EXPECT_TRUE(t, ts.tv_sec == 42 && ts.tv_nsec == 7);
    struct timespec set = {100, 5};
    KT_EXPECT_EQ(t, sys_clock_settime(fd_clock(ro), &set), -EACCES);
    KT_EXPECT_EQ(t, sys_clock_settime(fd_clock(rw), &set), 0);
    KT_EXPECT_EQ(t, tc.now.tv_sec, 100);
    KT_EXPECT_EQ(t, sys_clock_getres(fd_clock(ro), &ts), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, sys_clock_nanosleep(fd_clock(ro), 0, &set, nullptr), -EOPNOTSUPP);
    char c;
    KT_EXPECT_EQ(t, sys_read(ro, &c, 1), -EINVAL);
    KT_EXPECT_EQ(t, sys_ioctl(ro, 0x1234, 0), -ENOTTY);

    // Not a clock file, or no file at all.
    long plain = sys_open("/pctest", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(plain), &ts), -EINVAL);
    sys_close(plain);
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(plain), &ts), -EINVAL);

    posix_clock_unregister(&tc.clock);
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(ro), &ts), -ENODEV);
    KT_EXPECT_EQ(t, sys_read(ro, &c, 1), -ENODEV);
    KT_EXPECT_EQ(t, sys_ioctl(rw, 0x1234, 0), -ENODEV);
    struct file *fp = fget((unsigned int)ro);
    KT_EXPECT_EQ(t, fp->f_op->poll(fp, nullptr), (unsigned int)POLLERR);
    fput(fp);
    sys_close(ro);
    KT_EXPECT_EQ(t, tc.releases, 0);
    sys_close(rw);
    KT_EXPECT_EQ(t, tc.releases, 1);
    KT_EXPECT_TRUE(t, sys_open("/pctest/clk", O_RDONLY, 0) < 0);
    sys_unlink("/pctest/clk");
}

extern "C" bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);

// Choosing a processor's tick device: a device of this processor alone
// wins over a shared one whatever their ratings; a shared device needs an
// interrupt that can be routed here; in one-shot mode a device without
// one-shot support is refused.
KTEST(time, tick_device_choice)
{
    preempt_disable();
    int cpu = smp_processor_id();
    struct cpumask here = {}, all = {};
    here.bits[0] = 1ul << cpu;
    all.bits[0] = cpu_online_mask->bits[0];
    int routable = -1, fixed = -1;
    for (int irq = 0; irq < nr_irqs; irq++) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc || desc->irq_data.chip == &no_irq_chip)
            continue;
        if (irq_can_set_affinity(irq)) {
            if (routable < 0)
                routable = irq;
        } else if (fixed < 0 && (desc->settings & IRQ_PER_CPU)) {
            fixed = irq;
        }
    }
    struct clock_event_device global = {}, local = {};
    global.features = CLOCK_EVT_FEAT_ONESHOT;
    global.rating = 400;
    global.cpumask = &all;
    global.irq = -1;
    local = global;
    local.rating = 100;
    local.cpumask = &here;
    KT_EXPECT_TRUE(t, tick_check_replacement(&global, &local));
    KT_EXPECT_TRUE(t, !tick_check_replacement(&local, &global));
    KT_EXPECT_TRUE(t, routable >= 0 && fixed >= 0);
    global.irq = routable;
    KT_EXPECT_TRUE(t, tick_check_replacement(nullptr, &global));
    global.irq = fixed;
    KT_EXPECT_TRUE(t, !tick_check_replacement(nullptr, &global));
    if (tick_oneshot_mode_active()) {
        local.features = CLOCK_EVT_FEAT_PERIODIC;
        KT_EXPECT_TRUE(t, !tick_check_replacement(nullptr, &local));
    }
    preempt_enable();
}
