// High-resolution timers: per processor, one time-ordered queue per clock.
// Until a processor's first timer softirq finds a one-shot clock-event
// device and a clock source fit for it, the tick runs the expired timers
// (low resolution). After the switch the device is always programmed for
// the earliest expiry and the timers run from its interrupt; the tick is
// then itself one of these timers.
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/string.h>
#include <vexlo/errno.h>
#include <vexlo/math64.h>
#include <vexlo/hrtimer.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/clockchips.h>
#include <vexlo/cpu.h>
#include <vexlo/freezer.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/smp.h>
#include <vexlo/tick_sched.h>
#include <vexlo/time.h>
#include <vexlo/workqueue.h>
#include <asm/uaccess.h>

#include "hrtimer_bases.h"
extern "C" void timerfd_clock_was_set(void);
extern "C" ktime_t ktime_get_update_offsets_now(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
extern "C" ktime_t ktime_get_update_offsets_tick(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
extern "C" int get_nohz_timer_target(int pinned);

extern "C" void wake_up_nohz_cpu(int cpu);
namespace {

hrtimer_cpu_base hrtimer_bases[NR_CPUS];
constexpr ktime_t LOW_RES_NSEC = NSEC_PER_SEC / HZ;
inline hrtimer_cpu_base *this_cpu_base() { return &hrtimer_bases[smp_processor_id()]; }

}  // namespace

extern "C" struct hrtimer_cpu_base *hrtimer_cpu_base_of(int cpu) { return &hrtimer_bases[cpu]; }

namespace {

// The monotonic time now, with fresh offsets of the real-time, boot-time
// and atomic-time bases.
ktime_t hrtimer_update_base(hrtimer_cpu_base *cpu_base)
{
    auto &b = cpu_base->clock_base;
    return ktime_get_update_offsets_now(&b[HRTIMER_BASE_REALTIME].offset, &b[HRTIMER_BASE_BOOTTIME].offset,
                                        &b[HRTIMER_BASE_TAI].offset);
}

// The earliest expiry over the four queues on the monotonic scale.
ktime_t __hrtimer_get_next_event(hrtimer_cpu_base *cpu_base)
{
    ktime_t next = KTIME_MAX;
    for (auto &base : cpu_base->clock_base) {
        if (!(cpu_base->active_bases & (1u << base.index)))
            continue;
        struct timerqueue_node *n = timerqueue_getnext(&base.active);
        if (!n)
            continue;
        ktime_t e = n->expires - base.offset;
        if (e < next)
            next = e;
    }
    return next < 0 ? 0 : next;
}

void hrtimer_force_reprogram(hrtimer_cpu_base *cpu_base, bool skip_equal)
{
    ktime_t next = __hrtimer_get_next_event(cpu_base);
    if (skip_equal && next == cpu_base->expires_next)
        return;
    cpu_base->expires_next = next;
    // After a hang the device stays set for the hang delay.
    if (cpu_base->hang_detected)
        return;
    if (next != KTIME_MAX)
        tick_program_event(next, 1);
}

// Programs the device for a new earliest timer of this processor; false
// when its time already passed.
bool hrtimer_reprogram(struct hrtimer *timer, hrtimer_clock_base *base)
{
    hrtimer_cpu_base *cpu_base = base->cpu_base;
    if (base->cpu_base->running == timer || (timer->state & HRTIMER_STATE_CALLBACK))
        return true;
    static bool warned;
    if (timer->node.expires < 0 && !warned) {
        warned = true;
        WARN_ON(1);
    }
    ktime_t expires = timer->node.expires - base->offset;
    if (expires < 0)
        return false;
    if (expires >= cpu_base->expires_next)
        return true;
    if (cpu_base->in_hrtirq || cpu_base->hang_detected)
        return true;
    if (tick_program_event(expires, 0)) {
        // The moment passed while the timer was being set up. The softirq
        // the caller raises runs it, but nothing may come to run that
        // softirq: a real-time or deadline task keeps the softirq thread
        // off this processor, and the device still holds an old, later
        // event (a tick restarted on leaving idle was lost for a second
        // this way). Arm the device for its nearest moment as well.
        tick_program_event(expires, 1);
        cpu_base->expires_next = expires;
        return false;
    }
    cpu_base->expires_next = expires;
    return true;
}

int hrtimer_clockid_to_base(int clock_id)
{
    switch (clock_id) {
    case CLOCK_REALTIME: return HRTIMER_BASE_REALTIME;
    case CLOCK_BOOTTIME: return HRTIMER_BASE_BOOTTIME;
    case CLOCK_TAI: return HRTIMER_BASE_TAI;
    default: return HRTIMER_BASE_MONOTONIC;
    }
}

// Waits while the timer's base is being changed; returns it locked.
hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
    for (;;) {
        hrtimer_clock_base *base = READ_ONCE(timer->base);
        if (base) {
            raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
            if (base == timer->base)
                return base;
            raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
        }
        barrier();
    }
}

void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
    raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// Returns whether the timer became the queue's earliest.
bool enqueue_hrtimer(struct hrtimer *timer, hrtimer_clock_base *base)
{
    timerqueue_add(&base->active, &timer->node);
    base->cpu_base->active_bases |= 1u << base->index;
    timer->state |= HRTIMER_STATE_ENQUEUED;
    return timerqueue_getnext(&base->active) == &timer->node;
}

void __remove_hrtimer(struct hrtimer *timer, hrtimer_clock_base *base, unsigned long newstate, bool reprogram)
{
    if (timer->state & HRTIMER_STATE_ENQUEUED) {
        bool first = timerqueue_getnext(&base->active) == &timer->node;
        timerqueue_del(&base->active, &timer->node);
        hrtimer_cpu_base *cpu_base = base->cpu_base;
        // An emptied queue leaves the active set first: the reprogram looks
        // for the next expiry only in queues marked active.
        if (!timerqueue_getnext(&base->active))
            cpu_base->active_bases &= ~(1u << base->index);
        if (first && reprogram && cpu_base->hres_active &&
            timer->node.expires - base->offset == cpu_base->expires_next)
            hrtimer_force_reprogram(cpu_base, true);
    }
    timer->state = newstate;
}

int remove_hrtimer(struct hrtimer *timer, hrtimer_clock_base *base)
{
    if (!hrtimer_is_queued(timer))
        return 0;
    bool reprogram = base->cpu_base == this_cpu_base();
    unsigned long state = timer->state & HRTIMER_STATE_CALLBACK;
    __remove_hrtimer(timer, base, state, reprogram);
    return 1;
}

// Whether a timer placed on another processor's base would be due before
// that processor's programmed event: only its own processor can program
// its device, so such a timer stays with the starting one.
bool hrtimer_check_target(struct hrtimer *timer, hrtimer_clock_base *new_base)
{
    if (!new_base->cpu_base->hres_active)
        return false;
    return timer->node.expires - new_base->offset <= new_base->cpu_base->expires_next;
}

// Moves a timer being started to the base of the same clock on the
// processor chosen for it (the current one unless that idles); called and
// returns with the base's processor lock held. A timer whose callback runs
// stays where it is.
hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer, hrtimer_clock_base *base, int pinned)
{
    int this_cpu = smp_processor_id();
    int cpu = get_nohz_timer_target(pinned);
    for (;;) {
        hrtimer_clock_base *new_base = &hrtimer_bases[cpu].clock_base[base->index];
        if (base == new_base) {
            if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
                cpu = this_cpu;
                continue;
            }
            return new_base;
        }
        if (timer->state & HRTIMER_STATE_CALLBACK)
            return base;
        // Lockers of the timer wait while base is null.
        WRITE_ONCE(timer->base, nullptr);
        raw_spin_unlock(&base->cpu_base->lock);
        raw_spin_lock(&new_base->cpu_base->lock);
        if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
            cpu = this_cpu;
            raw_spin_unlock(&new_base->cpu_base->lock);
            raw_spin_lock(&base->cpu_base->lock);
            WRITE_ONCE(timer->base, base);
            continue;
        }
        WRITE_ONCE(timer->base, new_base);
        return new_base;
    }
}

void __run_hrtimer(hrtimer_cpu_base *cpu_base, hrtimer_clock_base *base, struct hrtimer *timer)
{
    __remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, false);
    enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;
    base->running = timer;
    raw_spin_unlock(&cpu_base->lock);
    enum hrtimer_restart restart = fn(timer);
    raw_spin_lock(&cpu_base->lock);
    if (restart != HRTIMER_NORESTART) {
        BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
        enqueue_hrtimer(timer, base);
    }
    timer->state &= ~HRTIMER_STATE_CALLBACK;
    base->running = nullptr;
}

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
    struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
    struct task_struct *task = t->task;
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

}  // namespace

extern "C" {

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases[smp_processor_id()];
    *timer = {};
    if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
        clock_id = CLOCK_MONOTONIC;
    timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
    timerqueue_init(&timer->node);
}

int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode,
                             int wakeup)
{
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    int ret = remove_hrtimer(timer, base);
    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, base->get_time());
    timer->_softexpires = tim;
    timer->node.expires = ktime_add_safe(tim, (s64)delta_ns);
    base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
    bool leftmost = enqueue_hrtimer(timer, base);
    hrtimer_cpu_base *cpu_base = base->cpu_base;
    if (!leftmost) {
        unlock_hrtimer_base(timer, &flags);
        return ret;
    }
    if (!cpu_base->hres_active) {
        wake_up_nohz_cpu(cpu_base->cpu);
    } else if (cpu_base == this_cpu_base() && !hrtimer_reprogram(timer, base)) {
        // Already due: the softirq runs it rather than the caller.
        if (wakeup) {
            raw_spin_unlock(&cpu_base->lock);
            raise_softirq_irqoff(HRTIMER_SOFTIRQ);
            local_irq_restore(flags);
            return ret;
        }
        __raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    }
    unlock_hrtimer_base(timer, &flags);
    return ret;
}

int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
{
    return __hrtimer_start_range_ns(timer, tim, delta_ns, mode, 1);
}

int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
    return __hrtimer_start_range_ns(timer, tim, 0, mode, 1);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    int ret = -1;
    if (!(timer->state & HRTIMER_STATE_CALLBACK))
        ret = remove_hrtimer(timer, base);
    unlock_hrtimer_base(timer, &flags);
    return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
    for (;;) {
        int ret = hrtimer_try_to_cancel(timer);
        if (ret >= 0)
            return ret;
        barrier();
    }
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - hrtimer_get_expires(timer);
    if (delta < 0)
        return 0;
    if (interval < timer->base->resolution)
        interval = timer->base->resolution;
    u64 orun = 1;
    if (delta >= interval) {
        orun = div64_u64((u64)delta, (u64)interval);
        hrtimer_add_expires_ns(timer, (u64)interval * orun);
        if (hrtimer_get_expires(timer) > now)
            return orun;
        orun++;
    }
    hrtimer_add_expires_ns(timer, (u64)interval);
    return orun;
}

ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    ktime_t rem = hrtimer_get_expires(timer) - base->get_time();
    unlock_hrtimer_base(timer, &flags);
    return rem;
}

ktime_t hrtimer_cb_get_time(struct hrtimer *timer) { return timer->base->get_time(); }

ktime_t hrtimer_get_next_event(void)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases[smp_processor_id()];
    ktime_t mindelta = KTIME_MAX;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    if (cpu_base->hres_active) {
        raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
        return KTIME_MAX;
    }
    for (auto &base : cpu_base->clock_base) {
        struct timerqueue_node *next = timerqueue_getnext(&base.active);
        if (!next)
            continue;
        ktime_t delta = next->expires - base.get_time();
        if (delta < mindelta)
            mindelta = delta;
    }
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return mindelta < 0 ? 0 : mindelta;
}

// From the tick, in hard-interrupt context: runs every timer whose soft
// expiry has passed, against each clock's time sampled at this tick.
void hrtimer_run_queues(void)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases[smp_processor_id()];
    if (cpu_base->hres_active)
        return;
    bool sampled = false;
    for (auto &base : cpu_base->clock_base) {
        if (!timerqueue_getnext(&base.active))
            continue;
        if (!sampled) {
            auto &b = cpu_base->clock_base;
            ktime_t offs_real, offs_boot, offs_tai;
            ktime_t mono = ktime_get_update_offsets_tick(&offs_real, &offs_boot, &offs_tai);
            b[HRTIMER_BASE_MONOTONIC].softirq_time = mono;
            b[HRTIMER_BASE_REALTIME].softirq_time = mono + offs_real;
            b[HRTIMER_BASE_BOOTTIME].softirq_time = mono + offs_boot;
            b[HRTIMER_BASE_TAI].softirq_time = mono + offs_tai;
            sampled = true;
        }
        // With only the tick to run them, timers wait for their hard
        // expiry: the tick cannot batch toward a later one.
        raw_spin_lock(&cpu_base->lock);
        struct timerqueue_node *node;
        while ((node = timerqueue_getnext(&base.active))) {
            struct hrtimer *timer = container_of(node, struct hrtimer, node);
            if (base.softirq_time <= hrtimer_get_expires(timer))
                break;
            __run_hrtimer(cpu_base, &base, timer);
        }
        raw_spin_unlock(&cpu_base->lock);
    }
}

// "highres=": whether the switch to high resolution may be made.
static bool hrtimer_hres_enabled = true;
static int setup_hrtimer_hres(char *str)
{
    if (!strcmp(str, "off"))
        hrtimer_hres_enabled = false;
    else if (!strcmp(str, "on"))
        hrtimer_hres_enabled = true;
    else
        return 0;
    return 1;
}
__setup("highres=", setup_hrtimer_hres);

int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
int tick_init_highres(void);

// The device interrupt in high-resolution mode: runs every timer whose
// soft expiry has passed, then programs the device for the next one. A
// next timer that is due again at once is run in up to three passes; then
// the device is pushed out by the time spent (at most 100 ms) so that a
// flood of timers cannot hold the processor for ever.
void hrtimer_interrupt(struct clock_event_device *dev)
{
    hrtimer_cpu_base *cpu_base = this_cpu_base();
    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = KTIME_MAX;
    raw_spin_lock(&cpu_base->lock);
    ktime_t now = hrtimer_update_base(cpu_base);
    ktime_t entry_time = now;
    int retries = 0;
    for (;;) {
        cpu_base->in_hrtirq = 1;
        cpu_base->expires_next = KTIME_MAX;
        for (auto &base : cpu_base->clock_base) {
            if (!(cpu_base->active_bases & (1u << base.index)))
                continue;
            ktime_t basenow = now + base.offset;
            struct timerqueue_node *node;
            while ((node = timerqueue_getnext(&base.active))) {
                struct hrtimer *timer = container_of(node, struct hrtimer, node);
                if (basenow < hrtimer_get_softexpires(timer))
                    break;
                __run_hrtimer(cpu_base, &base, timer);
            }
        }
        ktime_t next = __hrtimer_get_next_event(cpu_base);
        cpu_base->expires_next = next;
        cpu_base->in_hrtirq = 0;
        raw_spin_unlock(&cpu_base->lock);
        if (next == KTIME_MAX || !tick_program_event(next, 0)) {
            cpu_base->hang_detected = 0;
            return;
        }
        raw_spin_lock(&cpu_base->lock);
        now = hrtimer_update_base(cpu_base);
        cpu_base->nr_retries++;
        if (++retries < 3)
            continue;
        break;
    }
    cpu_base->nr_hangs++;
    cpu_base->hang_detected = 1;
    raw_spin_unlock(&cpu_base->lock);
    ktime_t delta = now - entry_time;
    if (delta > cpu_base->max_hang_time)
        cpu_base->max_hang_time = delta;
    if (delta > 100 * NSEC_PER_MSEC)
        tick_program_event(now + 100 * NSEC_PER_MSEC, 1);
    else
        tick_program_event(now + delta, 1);
    static bool told;
    if (!told) {
        told = true;
        printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
    }
}

static void retrigger_next_event(void *)
{
    hrtimer_cpu_base *cpu_base = this_cpu_base();
    if (!cpu_base->hres_active)
        return;
    raw_spin_lock(&cpu_base->lock);
    hrtimer_update_base(cpu_base);
    hrtimer_force_reprogram(cpu_base, false);
    raw_spin_unlock(&cpu_base->lock);
}

// The timer softirq's first step: the one-way switch of this processor to
// high resolution, once the tick code allows it.
void hrtimer_run_pending(void)
{
    hrtimer_cpu_base *cpu_base = this_cpu_base();
    if (cpu_base->hres_active)
        return;
    if (!tick_check_oneshot_change(!hrtimer_hres_enabled))
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (tick_init_highres()) {
        local_irq_restore(flags);
        printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", cpu_base->cpu);
        return;
    }
    cpu_base->hres_active = 1;
    for (auto &b : cpu_base->clock_base)
        b.resolution = 1;
    tick_setup_sched_timer();
    retrigger_next_event(nullptr);
    local_irq_restore(flags);
}

// Runs what was already due when it was started, and a pass missed while
// the device could not be programmed.
static void run_hrtimer_softirq(struct softirq_action *)
{
    hrtimer_peek_ahead_timers();
}

void hrtimer_peek_ahead_timers(void)
{
    unsigned long flags;
    local_irq_save(flags);
    if (this_cpu_base()->hres_active) {
        struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
        if (dev)
            hrtimer_interrupt(dev);
    }
    local_irq_restore(flags);
}

bool hrtimer_hres_active(void) { return this_cpu_base()->hres_active; }

// Whether a processor runs its timers in high resolution (for tests and
// the timer report).
bool hrtimer_cpu_hres_active(int cpu) { return hrtimer_bases[cpu].hres_active; }

// After the wall clock or an offset changed: absolute timers on the
// changed clocks may now be due sooner or later, on every processor.
void clock_was_set(void)
{
    on_each_cpu(retrigger_next_event, nullptr, 1);
    timerfd_clock_was_set();
}

static void clock_was_set_work(struct work_struct *) { clock_was_set(); }
static struct work_struct hrtimer_work;

// For callers in atomic context: the same from the system workqueue.
void clock_was_set_delayed(void) { schedule_work(&hrtimer_work); }

// After resume: this processor's device lost its programming.
void hrtimers_resume(void)
{
    static bool warned;
    if (!warned && !irqs_disabled()) {
        warned = true;
        WARN(1, "hrtimers_resume() called with IRQs enabled!");
    }
    retrigger_next_event(nullptr);
    clock_was_set_delayed();
}

int hrtimer_get_res(int which_clock, struct timespec *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = (long)this_cpu_base()->clock_base[hrtimer_clockid_to_base(which_clock)].resolution;
    return 0;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
    sl->timer.function = hrtimer_wakeup;
    sl->task = task;
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, int clock)
{
    if (expires && *expires == 0) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (!expires) {
        schedule();
        return -EINTR;
    }
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, clock, mode);
    hrtimer_set_expires(&t.timer, *expires);
    hrtimer_init_sleeper(&t, current);
    hrtimer_start_range_ns(&t.timer, *expires, delta, mode);
    if (!hrtimer_active(&t.timer))
        t.task = nullptr;
    if (t.task)
        schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

}  // extern "C"

namespace {

// Sleeps on an armed sleeper until it fires or a signal arrives; true when
// it fired. The sleep does not hold up a freeze: the task is skipped by
// the freezer while it sleeps and freezes on waking if one is running.
bool do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
    hrtimer_init_sleeper(t, current);
    do {
        set_current_state(TASK_INTERRUPTIBLE);
        hrtimer_start_range_ns(&t->timer, hrtimer_get_softexpires(&t->timer),
                               (u64)(hrtimer_get_expires(&t->timer) - hrtimer_get_softexpires(&t->timer)), mode);
        if (!hrtimer_active(&t->timer))
            t->task = nullptr;
        if (t->task) {
            current->flags |= PF_FREEZER_SKIP;
            schedule();
            current->flags &= ~PF_FREEZER_SKIP;
            try_to_freeze();
        }
        hrtimer_cancel(&t->timer);
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !signal_pending(current));
    __set_current_state(TASK_RUNNING);
    return t->task == nullptr;
}

// Writes the time left of an interrupted sleep; 1 when none is left.
int update_rmtp(struct hrtimer *timer, struct timespec *rmtp)
{
    ktime_t rem = hrtimer_get_remaining(timer);
    if (rem <= 0)
        return 0;
    struct timespec ts = ns_to_timespec(rem);
    if (copy_to_user(rmtp, &ts, sizeof(ts)))
        return -EFAULT;
    return 1;
}

}  // namespace

extern "C" {

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, nanosleep_restart_clockid(restart), HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, nanosleep_restart_expires(restart));
    if (do_nanosleep(&t, HRTIMER_MODE_ABS))
        return 0;
    struct timespec *rmtp = nanosleep_restart_rmtp(restart);
    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, enum hrtimer_mode mode, int clockid)
{
    // Real-time and deadline tasks get exactly what they asked for.
    u64 slack = current->prio < MAX_RT_PRIO ? 0 : current->timer_slack_ns;
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, clockid, mode);
    ktime_t req = ktime_set(rqtp->tv_sec, rqtp->tv_nsec);
    t.timer._softexpires = req;
    t.timer.node.expires = ktime_add_safe(req, (s64)slack);
    if (do_nanosleep(&t, mode))
        return 0;
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;
    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    struct restart_block *restart = &current->restart_block;
    restart->fn = hrtimer_nanosleep_restart;
    nanosleep_restart_set(restart, t.timer.base->clockid, rmtp, hrtimer_get_expires(&t.timer));
    return -ERESTART_RESTARTBLOCK;
}

long sys_nanosleep(struct timespec *rqtp, struct timespec *rmtp)
{
    struct timespec tu;
    if (copy_from_user(&tu, rqtp, sizeof(tu)))
        return -EFAULT;
    if (tu.tv_sec < 0 || tu.tv_nsec < 0 || tu.tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

}  // extern "C"

namespace {

void init_hrtimers_cpu(int cpu)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];
    for (auto &b : cpu_base->clock_base) {
        b.cpu_base = cpu_base;
        timerqueue_init_head(&b.active);
    }
    cpu_base->cpu = cpu;
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->hres_active = 0;
}

// A processor went away: its queued timers move to this one.
void migrate_hrtimers(int scpu)
{
    BUG_ON(cpu_online(scpu));
    tick_cancel_sched_timer(scpu);
    local_irq_disable();
    hrtimer_cpu_base *old_base = &hrtimer_bases[scpu];
    hrtimer_cpu_base *new_base = this_cpu_base();
    raw_spin_lock(&new_base->lock);
    raw_spin_lock(&old_base->lock);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base *from = &old_base->clock_base[i], *to = &new_base->clock_base[i];
        struct timerqueue_node *node;
        while ((node = timerqueue_getnext(&from->active))) {
            struct hrtimer *timer = container_of(node, struct hrtimer, node);
            BUG_ON(timer->state & HRTIMER_STATE_CALLBACK);
            __remove_hrtimer(timer, from, HRTIMER_STATE_MIGRATE, false);
            timer->base = to;
            enqueue_hrtimer(timer, to);
            timer->state &= ~HRTIMER_STATE_MIGRATE;
        }
    }
    raw_spin_unlock(&old_base->lock);
    raw_spin_unlock(&new_base->lock);
    // Expire what is now due here.
    if (new_base->hres_active) {
        struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
        if (dev)
            hrtimer_interrupt(dev);
    }
    local_irq_enable();
}

int hrtimer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        init_hrtimers_cpu(cpu);
        break;
    case CPU_DEAD:
        migrate_hrtimers(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block hrtimers_nb = {.notifier_call = hrtimer_cpu_notify};

}  // namespace

extern "C" {

void hrtimers_init(void)
{
    INIT_WORK(&hrtimer_work, clock_was_set_work);
    register_cpu_notifier(&hrtimers_nb);
    open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];
        raw_spin_lock_init(&cpu_base->lock);
        cpu_base->cpu = cpu;
        cpu_base->expires_next = KTIME_MAX;
        static ktime_t (*const get_time[])(void) = {ktime_get, ktime_get_real, ktime_get_boottime,
                                                     ktime_get_clocktai};
        static const int clockid[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
        for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
            hrtimer_clock_base &b = cpu_base->clock_base[i];
            b.cpu_base = cpu_base;
            b.index = i;
            b.clockid = clockid[i];
            b.get_time = get_time[i];
            b.resolution = LOW_RES_NSEC;
            timerqueue_init_head(&b.active);
        }
    }
}

}  // extern "C"
