// The scheduler clock: nanoseconds since boot from a counter, read through
// a latch of two copies so that readers never wait for an update.
#include <asm/barrier.h>
#include <vexlo/bug.h>
#include <vexlo/device.h>
#include <vexlo/init.h>
#include <vexlo/clocksource.h>
#include <vexlo/hrtimer.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/moduleparam.h>
#include <vexlo/printk.h>

namespace {

struct clock_read_data {
    u64 epoch_ns;
    u64 epoch_cyc;
    u64 sched_clock_mask;
    u64 (*read_sched_clock)(void);
    u32 mult;
    u32 shift;
};

u64 jiffy_sched_clock_read(void) { return (u64)(u32)(jiffies - INITIAL_JIFFIES); }

struct clock_data {
    unsigned int seq;
    clock_read_data read_data[2];
    ktime_t wrap_kt;
    unsigned long rate;
    u64 (*actual_read_sched_clock)(void);
} cd = {0,
        {{0, 0, 0, jiffy_sched_clock_read, NSEC_PER_SEC / HZ, 0},
         {0, 0, 0, jiffy_sched_clock_read, NSEC_PER_SEC / HZ, 0}},
        0,
        0,
        jiffy_sched_clock_read};

struct hrtimer sched_clock_timer;

// Interrupt-time accounting is not built; the option is accepted and unused.
int irqtime = -1;

inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

// Each copy is written only while the count steers readers to the other
// one, so a reader always finds a complete copy.
void update_clock_read_data(clock_read_data *rd)
{
    cd.read_data[1] = *rd;
    smp_wmb();
    cd.seq++;
    smp_wmb();
    cd.read_data[0] = *rd;
    smp_wmb();
    cd.seq++;
}

void update_sched_clock(void)
{
    clock_read_data rd = cd.read_data[0];
    u64 cyc = cd.actual_read_sched_clock();
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    rd.epoch_ns = ns;
    rd.epoch_cyc = cyc;
    update_clock_read_data(&rd);
}

enum hrtimer_restart sched_clock_poll(struct hrtimer *hrt)
{
    update_sched_clock();
    hrtimer_forward(hrt, ktime_get(), cd.wrap_kt);
    return HRTIMER_RESTART;
}

// While suspended the clock stands at its last epoch.
u64 suspended_sched_clock_read(void) { return cd.read_data[cd.seq & 1].epoch_cyc; }

}  // namespace

extern "C" {

int sched_clock_suspend(void)
{
    update_sched_clock();
    hrtimer_cancel(&sched_clock_timer);
    clock_read_data *rd = &cd.read_data[0];
    rd->read_sched_clock = suspended_sched_clock_read;
    return 0;
}

// The time spent suspended is not counted: the epoch restarts at the
// counter's current value.
void sched_clock_resume(void)
{
    clock_read_data *rd = &cd.read_data[0];
    rd->epoch_cyc = cd.actual_read_sched_clock();
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
    rd->read_sched_clock = cd.actual_read_sched_clock;
}

u64 sched_clock(void)
{
    unsigned int seq;
    u64 res;
    do {
        seq = READ_ONCE(cd.seq);
        smp_rmb();
        const clock_read_data *rd = &cd.read_data[seq & 1];
        u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
        res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
        smp_rmb();
    } while (seq != READ_ONCE(cd.seq));
    return res;
}

void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
    if (cd.rate > rate)
        return;
    WARN_ON(!irqs_disabled());
    u32 new_mult, new_shift;
    clocks_calc_mult_shift(&new_mult, &new_shift, rate, NSEC_PER_SEC, 3600);
    u64 new_mask = CLOCKSOURCE_MASK(bits);
    cd.rate = rate;
    u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
    cd.wrap_kt = (ktime_t)wrap;
    clock_read_data rd = cd.read_data[0];
    u64 new_epoch = read();
    u64 cyc = cd.actual_read_sched_clock();
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    cd.actual_read_sched_clock = read;
    rd.read_sched_clock = read;
    rd.sched_clock_mask = new_mask;
    rd.mult = new_mult;
    rd.shift = new_shift;
    rd.epoch_cyc = new_epoch;
    rd.epoch_ns = ns;
    update_clock_read_data(&rd);
    unsigned long r = rate;
    char r_unit;
    if (r >= 4000000) {
        r /= 1000000;
        r_unit = 'M';
    } else if (r > 1000) {  // the tick's own 1000 Hz is printed as is
        r /= 1000;
        r_unit = 'k';
    } else {
        r_unit = ' ';
    }
    u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
    printk(KERN_INFO "sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", bits, r,
           r_unit, res, wrap);
}

void sched_clock_postinit(void)
{
    if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
        sched_clock_register(jiffy_sched_clock_read, 32, HZ);
    update_sched_clock();
    hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    sched_clock_timer.function = sched_clock_poll;
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
}

struct syscore_ops sched_clock_ops = {.node = LIST_HEAD_INIT(sched_clock_ops.node),
                                      .suspend = sched_clock_suspend,
                                      .resume = sched_clock_resume,
                                      .shutdown = nullptr};

int sched_clock_syscore_init(void)
{
    register_syscore_ops(&sched_clock_ops);
    return 0;
}
device_initcall(sched_clock_syscore_init);
core_param(irqtime, irqtime, int, 0400);

}  // extern "C"
