// High-resolution timers: per processor, one time-ordered queue per clock.
// The tick runs the expired ones from hard-interrupt context; the switch to
// one-shot programming of the clock-event device is not made in this
// build, so a timer fires at the first tick at or after its expiry.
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

namespace {

enum { HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_REALTIME, HRTIMER_BASE_BOOTTIME, HRTIMER_BASE_TAI,
       HRTIMER_MAX_CLOCK_BASES };

}  // namespace

struct hrtimer_cpu_base;

struct hrtimer_clock_base {
    struct hrtimer_cpu_base *cpu_base;
    int index;
    int clockid;
    struct timerqueue_head active;
    ktime_t (*get_time)(void);
    struct hrtimer *running;
};

struct hrtimer_cpu_base {
    raw_spinlock_t lock;  // guards the clock bases and their timers
    unsigned int cpu;
    struct hrtimer *running;
    struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

namespace {

hrtimer_cpu_base hrtimer_bases[NR_CPUS];

ktime_t ktime_get_tai(void) { return ktime_get_real(); }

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

void enqueue_hrtimer(struct hrtimer *timer, hrtimer_clock_base *base)
{
    timerqueue_add(&base->active, &timer->node);
    timer->state |= HRTIMER_STATE_ENQUEUED;
}

void __remove_hrtimer(struct hrtimer *timer, hrtimer_clock_base *base, unsigned long newstate)
{
    if (timer->state & HRTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->active, &timer->node);
    timer->state = newstate;
}

int remove_hrtimer(struct hrtimer *timer, hrtimer_clock_base *base)
{
    if (!hrtimer_is_queued(timer))
        return 0;
    unsigned long state = timer->state & HRTIMER_STATE_CALLBACK;
    __remove_hrtimer(timer, base, state);
    return 1;
}

void __run_hrtimer(hrtimer_cpu_base *cpu_base, hrtimer_clock_base *base, struct hrtimer *timer)
{
    __remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK);
    enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;
    base->running = timer;
    raw_spin_unlock(&cpu_base->lock);
    enum hrtimer_restart restart = fn(timer);
    raw_spin_lock(&cpu_base->lock);
    if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base);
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
    // Timers stay on the base they were initialised on (this processor).
    enqueue_hrtimer(timer, base);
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
    if (interval < 1000)
        interval = 1000;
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
    ktime_t mono = 0;
    bool sampled = false;
    for (auto &base : cpu_base->clock_base) {
        if (!timerqueue_getnext(&base.active))
            continue;
        if (!sampled) {
            mono = ktime_get_coarse();
            sampled = true;
        }
        static const int offset_of_base[] = {0, 1, 2, 1};  // TAI runs with real time here
        ktime_t now = mono + ktime_get_offset(offset_of_base[base.index]);
        raw_spin_lock(&cpu_base->lock);
        struct timerqueue_node *node;
        while ((node = timerqueue_getnext(&base.active))) {
            struct hrtimer *timer = container_of(node, struct hrtimer, node);
            if (now < hrtimer_get_softexpires(timer))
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

// The switch to one-shot high-resolution operation would happen here; it
// needs the tick emulation of the tickless code, which is not built.
void hrtimer_run_pending(void) {}

int hrtimer_get_res(int which_clock, struct timespec *tp)
{
    // Low-resolution operation: one jiffy.
    tp->tv_sec = 0;
    tp->tv_nsec = NSEC_PER_SEC / HZ;
    return 0;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
    sl->timer.function = hrtimer_wakeup;
    sl->task = task;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode)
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
    hrtimer_init(&t.timer, CLOCK_MONOTONIC, mode);
    hrtimer_set_expires(&t.timer, *expires);
    hrtimer_init_sleeper(&t, current);
    hrtimer_start_range_ns(&t.timer, *expires, delta, mode);
    if (t.task)
        schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

void hrtimers_init(void)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];
        raw_spin_lock_init(&cpu_base->lock);
        cpu_base->cpu = cpu;
        static ktime_t (*const get_time[])(void) = {ktime_get, ktime_get_real, ktime_get_boottime,
                                                     ktime_get_tai};
        static const int clockid[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
        for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
            hrtimer_clock_base &b = cpu_base->clock_base[i];
            b.cpu_base = cpu_base;
            b.index = i;
            b.clockid = clockid[i];
            b.get_time = get_time[i];
            timerqueue_init_head(&b.active);
        }
    }
}

}  // extern "C"
