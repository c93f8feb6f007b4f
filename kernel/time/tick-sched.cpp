// Tick emulation and tickless idle. Once a processor's tick device runs
// one-shot, its tick is a high-resolution timer (or, with high resolution
// off, the device programmed one period at a time). When the idle loop
// finds nothing to run the tick is stopped and the device set for the next
// timer that is really due; jiffies then catch up in one step on the next
// interrupt or on leaving idle, and the missed ticks count as idle time.
#include <asm/ptrace.h>
#include <vexlo/bug.h>
#include <vexlo/clockchips.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq_work.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/tick_sched.h>
#include <vexlo/timer.h>

extern "C" {
extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
extern ktime_t tick_period;
void do_timer(unsigned long ticks);
void update_wall_time(void);
u64 timekeeping_max_deferment(void);
int timekeeping_valid_for_hres(void);
unsigned long get_next_timer_interrupt(unsigned long now);
void calc_load_enter_idle(void);
void nohz_balance_enter_idle(int cpu);
void set_cpu_sd_state_idle(void);
void calc_load_exit_idle(void);
void update_cpu_load_nohz(void);
void account_idle_ticks(unsigned long ticks);
unsigned long nr_iowait_cpu(int cpu);
}

// Serialises the jiffies advance and last_jiffies_update; readers use
// jiffies_seq.
extern "C" raw_spinlock_t jiffies_lock;

namespace {

constexpr int TICK_DO_TIMER_NONE = -1;
constexpr int NOHZ_MODE_INACTIVE = 0, NOHZ_MODE_LOWRES = 1, NOHZ_MODE_HIGHRES = 2;

struct tick_sched tick_cpu_sched[NR_CPUS];
ktime_t last_jiffies_update;
unsigned int softirq_pending_reports;

inline struct tick_sched *this_ts() { return &tick_cpu_sched[smp_processor_id()]; }

void tick_do_update_jiffies64(ktime_t now)
{
    if (now - READ_ONCE(last_jiffies_update) < tick_period)
        return;
    raw_spin_lock(&jiffies_lock);
    ktime_t delta = now - last_jiffies_update;
    if (delta < tick_period) {
        raw_spin_unlock(&jiffies_lock);
        return;
    }
    jiffies_seq++;
    smp_wmb();
    delta -= tick_period;
    last_jiffies_update += tick_period;
    unsigned long ticks = 0;
    if (delta >= tick_period) {
        ticks = (unsigned long)div64_u64((u64)delta, (u64)tick_period);
        last_jiffies_update += (ktime_t)ticks * tick_period;
    }
    do_timer(ticks + 1);
    tick_next_period = last_jiffies_update + tick_period;
    smp_wmb();
    jiffies_seq++;
    raw_spin_unlock(&jiffies_lock);
    update_wall_time();
}

ktime_t tick_init_jiffy_update()
{
    raw_spin_lock(&jiffies_lock);
    if (last_jiffies_update == 0)
        last_jiffies_update = tick_next_period;
    ktime_t period = last_jiffies_update;
    raw_spin_unlock(&jiffies_lock);
    return period;
}

void tick_sched_do_timer(ktime_t now)
{
    int cpu = smp_processor_id();
    // The duty holder stopped its tick and gave the duty up; whoever ticks
    // first takes it.
    if (tick_do_timer_cpu == TICK_DO_TIMER_NONE)
        tick_do_timer_cpu = cpu;
    // The duty holder may sit with interrupts off for milliseconds (a
    // console line written out at the serial rate); jiffies must not fall
    // behind meanwhile, or a timeout counted from them ends early. Every
    // ticking processor therefore brings them up to date: when the holder
    // already did, the unlocked check returns at once.
    tick_do_update_jiffies64(now);
}

void tick_sched_handle(struct tick_sched *ts)
{
    if (ts->tick_stopped && is_idle_task(current))
        ts->idle_jiffies++;
    update_process_times(tick_user_mode());
}

enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
    struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
    ktime_t now = ktime_get();
    tick_sched_do_timer(now);
    // Called from the peek-ahead path outside an interrupt there is no
    // interrupted context to charge.
    if (in_irq())
        tick_sched_handle(ts);
    if (ts->tick_stopped)
        return HRTIMER_NORESTART;
    hrtimer_forward(timer, now, tick_period);
    return HRTIMER_RESTART;
}

int tick_nohz_reprogram(struct tick_sched *ts, ktime_t now)
{
    hrtimer_forward(&ts->sched_timer, now, tick_period);
    return tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0);
}

void tick_nohz_handler(struct clock_event_device *dev)
{
    struct tick_sched *ts = this_ts();
    ktime_t now = ktime_get();
    dev->next_event = KTIME_MAX;
    tick_sched_do_timer(now);
    tick_sched_handle(ts);
    if (ts->tick_stopped)
        return;
    while (tick_nohz_reprogram(ts, now)) {
        now = ktime_get();
        tick_do_update_jiffies64(now);
    }
}

void tick_nohz_switch_to_nohz(struct tick_sched *ts)
{
    if (!tick_nohz_enabled)
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (tick_switch_to_oneshot(tick_nohz_handler)) {
        local_irq_restore(flags);
        return;
    }
    tick_nohz_active = 1;
    ts->nohz_mode = NOHZ_MODE_LOWRES;
    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ktime_t next = tick_init_jiffy_update();
    for (;;) {
        hrtimer_set_expires(&ts->sched_timer, next);
        if (!tick_program_event(next, 0))
            break;
        next += tick_period;
    }
    local_irq_restore(flags);
}

void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now, u64 *last_update_time)
{
    if (ts->idle_active) {
        ktime_t delta = now - ts->idle_entrytime;
        if (nr_iowait_cpu(cpu) > 0)
            ts->iowait_sleeptime += delta;
        else
            ts->idle_sleeptime += delta;
        ts->idle_entrytime = now;
    }
    if (last_update_time)
        *last_update_time = div64_u64((u64)now, NSEC_PER_USEC);
}

void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
    update_ts_time_stats(smp_processor_id(), ts, now, nullptr);
    ts->idle_active = 0;
}

ktime_t tick_nohz_start_idle(struct tick_sched *ts)
{
    ktime_t now = ktime_get();
    ts->idle_entrytime = now;
    ts->idle_active = 1;
    return now;
}

void tick_restart_sched_timer(struct tick_sched *ts, ktime_t now)
{
    hrtimer_cancel(&ts->sched_timer);
    hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
            hrtimer_start(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), HRTIMER_MODE_ABS_PINNED);
            if (hrtimer_active(&ts->sched_timer))
                break;
        } else {
            if (!tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0))
                break;
        }
        now = ktime_get();
        tick_do_update_jiffies64(now);
    }
}

ktime_t tick_nohz_stop_sched_tick(struct tick_sched *ts, ktime_t now, int cpu)
{
    struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
    u64 time_delta = timekeeping_max_deferment();
    ktime_t expires, ret = 0;
    unsigned long last_jiffies, next_jiffies, delta_jiffies;
    ktime_t last_update;
    unsigned int seq;
    do {
        seq = READ_ONCE(jiffies_seq);
        smp_rmb();
        last_update = last_jiffies_update;
        last_jiffies = jiffies;
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(jiffies_seq));

    u64 rcu_next;
    // RCU here reports only whether it has callbacks, not when it needs
    // the processor next.
    bool rcu_busy = rcu_needs_cpu((u64)now, &rcu_next);
    if (rcu_busy || irq_work_needs_cpu()) {
        next_jiffies = last_jiffies + 1;
        delta_jiffies = 1;
    } else {
        next_jiffies = get_next_timer_interrupt(last_jiffies);
        delta_jiffies = next_jiffies - last_jiffies;
    }

    if (!ts->tick_stopped && delta_jiffies <= 1)
        goto out;

    if ((long)delta_jiffies >= 1) {
        if (cpu == tick_do_timer_cpu) {
            tick_do_timer_cpu = TICK_DO_TIMER_NONE;
            ts->do_timer_last = 1;
        } else if (tick_do_timer_cpu != TICK_DO_TIMER_NONE) {
            time_delta = KTIME_MAX;
            ts->do_timer_last = 0;
        } else if (!ts->do_timer_last) {
            time_delta = KTIME_MAX;
        }
        if (delta_jiffies < 0x3fffffffUL)
            time_delta = min(time_delta, (u64)tick_period * delta_jiffies);
        if (time_delta < (u64)KTIME_MAX)
            expires = ktime_add_safe(last_update, (ktime_t)time_delta);
        else
            expires = KTIME_MAX;

        if (ts->tick_stopped && expires == dev->next_event)
            goto out;
        ret = expires;
        if (!ts->tick_stopped) {
            nohz_balance_enter_idle(cpu);
            calc_load_enter_idle();
            ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
            ts->tick_stopped = 1;
        }
        if (expires == KTIME_MAX) {
            if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
                hrtimer_cancel(&ts->sched_timer);
            goto out;
        }
        if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
            hrtimer_start(&ts->sched_timer, expires, HRTIMER_MODE_ABS_PINNED);
            if (hrtimer_active(&ts->sched_timer))
                goto out;
        } else if (!tick_program_event(expires, 0)) {
            goto out;
        }
        // Already in the past.
        tick_do_update_jiffies64(ktime_get());
    }
    raise_softirq_irqoff(TIMER_SOFTIRQ);
out:
    ts->next_jiffies = next_jiffies;
    ts->last_jiffies = last_jiffies;
    ts->sleep_length = dev->next_event - now;
    return ret;
}

bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
    if (!cpu_online(cpu)) {
        if (cpu == tick_do_timer_cpu)
            tick_do_timer_cpu = TICK_DO_TIMER_NONE;
        return false;
    }
    if (ts->nohz_mode == NOHZ_MODE_INACTIVE) {
        ts->sleep_length = NSEC_PER_SEC / HZ;
        return false;
    }
    if (need_resched())
        return false;
    if (local_softirq_pending()) {
        if (softirq_pending_reports < 10 && (local_softirq_pending() & 0xfffffdff)) {
            printk(KERN_WARNING "NOHZ: local_softirq_pending %02x\n", (unsigned int)local_softirq_pending());
            softirq_pending_reports++;
        }
        return false;
    }
    return true;
}

void __tick_nohz_idle_enter(struct tick_sched *ts)
{
    int cpu = smp_processor_id();
    ktime_t now = tick_nohz_start_idle(ts);
    if (!can_stop_idle_tick(cpu, ts))
        return;
    int was_stopped = ts->tick_stopped;
    ts->idle_calls++;
    ktime_t expires = tick_nohz_stop_sched_tick(ts, now, cpu);
    if (expires > 0) {
        ts->idle_sleeps++;
        ts->idle_expires = expires;
    }
    if (!was_stopped && ts->tick_stopped)
        ts->idle_jiffies = ts->last_jiffies;
}

void tick_nohz_account_idle_ticks(struct tick_sched *ts)
{
    unsigned long ticks = jiffies - ts->idle_jiffies;
    if (ticks && ticks < 0x7fffffffUL)
        account_idle_ticks(ticks);
}

u64 get_cpu_sleep_time_us(int cpu, bool iowait, u64 *last_update_time)
{
    struct tick_sched *ts = &tick_cpu_sched[cpu];
    if (!tick_nohz_active)
        return (u64)-1;
    ktime_t now = ktime_get();
    ktime_t total;
    if (last_update_time) {
        update_ts_time_stats(cpu, ts, now, last_update_time);
        total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
    } else {
        total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
        bool waiting = nr_iowait_cpu(cpu) > 0;
        if (ts->idle_active && waiting == iowait)
            total += now - ts->idle_entrytime;
    }
    return div64_u64((u64)total, NSEC_PER_USEC);
}

}  // namespace

extern "C" {

int tick_nohz_enabled = 1;
int tick_nohz_active;
int sched_skew_tick;

struct tick_sched *tick_get_tick_sched(int cpu) { return &tick_cpu_sched[cpu]; }

void tick_oneshot_notify(void) { set_bit(0, &this_ts()->check_clocks); }

void tick_clock_notify(void)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        set_bit(0, &tick_cpu_sched[cpu].check_clocks);
}

// From the timer softirq. Returns 1 when the caller may switch to high
// resolution; with allow_nohz set it switches to low-resolution tickless
// operation itself.
int tick_check_oneshot_change(int allow_nohz)
{
    struct tick_sched *ts = this_ts();
    if (!test_and_clear_bit(0, &ts->check_clocks))
        return 0;
    if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
        return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return 0;
    if (!allow_nohz)
        return 1;
    tick_nohz_switch_to_nohz(ts);
    return 0;
}

void tick_setup_sched_timer(void)
{
    struct tick_sched *ts = this_ts();
    ktime_t now = ktime_get();
    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ts->sched_timer.function = tick_sched_timer;
    hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
    if (sched_skew_tick) {
        u64 offset = (u64)tick_period / 2 / NR_CPUS;
        hrtimer_add_expires_ns(&ts->sched_timer, offset * smp_processor_id());
    }
    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        hrtimer_start(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), HRTIMER_MODE_ABS_PINNED);
        if (hrtimer_active(&ts->sched_timer))
            break;
        now = ktime_get();
    }
    if (tick_nohz_enabled) {
        ts->nohz_mode = NOHZ_MODE_HIGHRES;
        tick_nohz_active = 1;
    }
}

void tick_cancel_sched_timer(int cpu)
{
    struct tick_sched *ts = &tick_cpu_sched[cpu];
    if (ts->sched_timer.base)
        hrtimer_cancel(&ts->sched_timer);
    memset(ts, 0, sizeof(*ts));
}

bool tick_nohz_tick_stopped(void) { return this_ts()->tick_stopped; }
ktime_t tick_nohz_get_sleep_length(void) { return this_ts()->sleep_length; }

void tick_nohz_idle_enter(void)
{
    WARN_ON_ONCE(irqs_disabled());
    // Its group counts the processor idle while the tick may stop.
    set_cpu_sd_state_idle();
    local_irq_disable();
    struct tick_sched *ts = this_ts();
    ts->inidle = 1;
    __tick_nohz_idle_enter(ts);
    local_irq_enable();
}

// An interrupt that hit the idle loop may have queued a timer: evaluate
// the stop again.
void tick_nohz_irq_exit(void)
{
    struct tick_sched *ts = this_ts();
    if (ts->inidle)
        __tick_nohz_idle_enter(ts);
}

void tick_irq_enter(void)
{
    struct tick_sched *ts = this_ts();
    if (!ts->idle_active && !ts->tick_stopped)
        return;
    ktime_t now = ktime_get();
    if (ts->idle_active)
        tick_nohz_stop_idle(ts, now);
    if (ts->tick_stopped) {
        ts->idle_waketime = now;
        unsigned long flags;
        local_irq_save(flags);
        tick_do_update_jiffies64(now);
        local_irq_restore(flags);
    }
}

void tick_nohz_idle_exit(void)
{
    struct tick_sched *ts = this_ts();
    local_irq_disable();
    WARN_ON_ONCE(!ts->inidle);
    ts->inidle = 0;
    ktime_t now = 0;
    if (ts->idle_active || ts->tick_stopped)
        now = ktime_get();
    if (ts->idle_active)
        tick_nohz_stop_idle(ts, now);
    if (ts->tick_stopped) {
        tick_do_update_jiffies64(now);
        update_cpu_load_nohz();
        calc_load_exit_idle();
        ts->tick_stopped = 0;
        ts->idle_exittime = now;
        tick_restart_sched_timer(ts, now);
        tick_nohz_account_idle_ticks(ts);
    }
    local_irq_enable();
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
    return get_cpu_sleep_time_us(cpu, false, last_update_time);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
    return get_cpu_sleep_time_us(cpu, true, last_update_time);
}

}  // extern "C"

namespace {

// "nohz=": "on" or "off"; nothing else is taken.
int setup_tick_nohz(char *str)
{
    if (!strcmp(str, "off"))
        tick_nohz_enabled = 0;
    else if (!strcmp(str, "on"))
        tick_nohz_enabled = 1;
    else
        return 0;
    return 1;
}

int skew_tick(char *str)
{
    sched_skew_tick = (int)simple_strtol(str, nullptr, 0);
    return 0;
}

}  // namespace

__setup("nohz=", setup_tick_nohz);
early_param("skew_tick", skew_tick);
