// Tick devices: each processor's clock-event device drives its tick. The
// processor holding the jiffies duty advances jiffies and the timekeeper;
// every processor runs its per-tick work. A device without a periodic
// mode is programmed one period at a time.
#include <asm/ptrace.h>
#include <vexlo/bug.h>
#include <vexlo/clockchips.h>
#include <vexlo/errno.h>
#include <vexlo/hrtimer.h>
#include <vexlo/tick_sched.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/timer.h>

extern "C" void do_timer(unsigned long ticks);
extern "C" void update_wall_time(void);
extern "C" int tick_do_timer_cpu;
extern "C" ktime_t tick_next_period;  // next tick of the jiffies duty holder
extern "C" ktime_t tick_period;
extern "C" void tick_oneshot_notify(void);
extern "C" int timekeeping_suspend(void);
extern "C" void timekeeping_resume(void);
extern "C" int timekeeping_valid_for_hres(void);
extern "C" void tick_setup_oneshot(struct clock_event_device *newdev,
                                   void (*handler)(struct clock_event_device *), ktime_t next_event);

namespace {

constexpr int TICK_DO_TIMER_NONE = -1, TICK_DO_TIMER_BOOT = -2;

struct tick_device tick_cpu_device[NR_CPUS];

// Processors that froze their tick for suspend-to-idle; the last one in
// suspends the timekeeper, the first one out resumes it.
DEFINE_RAW_SPINLOCK(tick_freeze_lock);
int tick_freeze_depth;  // guarded by tick_freeze_lock

inline bool cpumask_is_only(const struct cpumask *m, int cpu) { return m->bits[0] == (1ul << cpu); }

void tick_periodic(int cpu)
{
    if (tick_do_timer_cpu == cpu) {
        unsigned long flags = jiffies_write_begin();
        tick_next_period += tick_period;
        do_timer(1);
        jiffies_write_end(flags);
        update_wall_time();
    }
    update_process_times(tick_user_mode());
}

bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
    if (!(newdev->cpumask->bits[0] & (1ul << cpu)))
        return false;
    if (cpumask_is_only(newdev->cpumask, cpu))
        return true;
    // A shared device must have its interrupt routed here.
    if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
        return false;
    if (curdev && cpumask_is_only(curdev->cpumask, cpu))
        return false;
    return true;
}

bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    return !curdev || newdev->rating > curdev->rating ||
           curdev->cpumask->bits[0] != newdev->cpumask->bits[0];
}

void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu)
{
    void (*handler)(struct clock_event_device *) = nullptr;
    ktime_t next_event = 0;
    if (!td->evtdev) {
        if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
            tick_do_timer_cpu = cpu;
            tick_next_period = ktime_get();
            tick_period = NSEC_PER_SEC / HZ;
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        handler = td->evtdev->event_handler;
        next_event = td->evtdev->next_event;
        td->evtdev->event_handler = clockevents_handle_noop;
    }
    td->evtdev = newdev;
    // A device shared between processors interrupts the one it ticks.
    if (!cpumask_is_only(newdev->cpumask, cpu) && newdev->irq >= 0) {
        struct cpumask_word here = {1ul << cpu};
        (void)__irq_set_affinity((unsigned int)newdev->irq, &here, false);
    }
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

}  // namespace

extern "C" {

int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_next_period;
ktime_t tick_period;

void tick_init(void) {}

struct tick_device *tick_get_device(int cpu) { return &tick_cpu_device[cpu]; }

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
                        ktime_t next_event)
{
    newdev->event_handler = handler;
    clockevents_set_state(newdev, CLOCK_EVT_STATE_ONESHOT);
    clockevents_program_event(newdev, next_event, true);
}

// The handler runs at once and re-arms itself.
void tick_resume_oneshot(void)
{
    struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
    clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
    clockevents_program_event(dev, ktime_get(), true);
}

bool tick_is_oneshot_available(void)
{
    struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
    return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

// Whether newdev may replace curdev as this processor's tick device.
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
        return false;
    return tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(struct clock_event_device *newdev)
{
    int cpu = smp_processor_id();
    struct tick_device *td = &tick_cpu_device[cpu];
    clockevents_exchange_device(td->evtdev, newdev);
    tick_setup_device(td, newdev, cpu);
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_check_new_device(struct clock_event_device *newdev)
{
    int cpu = smp_processor_id();
    if (!(newdev->cpumask->bits[0] & (1ul << cpu)))
        return;
    if (!tick_check_replacement(tick_cpu_device[cpu].evtdev, newdev))
        return;
    if (!try_module_get(newdev->owner))
        return;
    tick_install_replacement(newdev);
}

// A dead processor's device: the processor cannot run its driver, so the
// device's state is cleared directly before it is released.
void tick_shutdown(unsigned int cpu)
{
    struct tick_device *td = &tick_cpu_device[cpu];
    struct clock_event_device *dev = td->evtdev;
    td->mode = TICKDEV_MODE_PERIODIC;
    if (dev) {
        dev->state = CLOCK_EVT_STATE_DETACHED;
        dev->mode = CLOCK_EVT_MODE_UNUSED;
        clockevents_exchange_device(dev, nullptr);
        dev->event_handler = clockevents_handle_noop;
        td->evtdev = nullptr;
    }
}

void tick_handle_periodic(struct clock_event_device *dev)
{
    int cpu = smp_processor_id();
    ktime_t next = dev->next_event;
    tick_periodic(cpu);
    if (dev->state != CLOCK_EVT_STATE_ONESHOT)
        return;
    // Program the next period. A period already passed is ticked here
    // only when the clock can tell that it passed; otherwise it is lost.
    for (;;) {
        next += tick_period;
        if (!clockevents_program_event(dev, next, false))
            return;
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
    }
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
    dev->event_handler = tick_handle_periodic;
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return;
    if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
        clockevents_set_state(dev, CLOCK_EVT_STATE_PERIODIC);
        return;
    }
    unsigned int seq;
    ktime_t next;
    do {
        seq = READ_ONCE(jiffies_seq);
        smp_rmb();
        next = tick_next_period;
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(jiffies_seq));
    clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        next += tick_period;
    }
}

void tick_handover_do_timer(void)
{
    if (tick_do_timer_cpu == (int)smp_processor_id()) {
        unsigned long others = cpu_online_mask->bits[0] & ~(1ul << smp_processor_id());
        tick_do_timer_cpu = others ? __builtin_ctzl(others) : TICK_DO_TIMER_NONE;
    }
}

int tick_program_event(ktime_t expires, int force)
{
    struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
    return clockevents_program_event(dev, expires, force);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
    struct tick_device *td = &tick_cpu_device[smp_processor_id()];
    struct clock_event_device *dev = td->evtdev;
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
        printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
        if (!dev)
            printk(KERN_CONT " no tick device\n");
        else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
            printk(KERN_CONT " %s is not functional.\n", dev->name);
        else
            printk(KERN_CONT " %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
    return 0;
}

// High resolution: the device interrupt runs the timer queues.
int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

bool tick_oneshot_mode_active(void)
{
    unsigned long flags;
    local_irq_save(flags);
    bool ret = tick_cpu_device[smp_processor_id()].mode == TICKDEV_MODE_ONESHOT;
    local_irq_restore(flags);
    return ret;
}

void tick_suspend_local(void)
{
    struct clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
    if (dev)
        clockevents_shutdown(dev);
}

void tick_resume_local(void)
{
    struct tick_device *td = &tick_cpu_device[smp_processor_id()];
    struct clock_event_device *dev = td->evtdev;
    if (!dev)
        return;
    clockevents_tick_resume(dev);
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(dev, 0);
    else
        tick_resume_oneshot();
}

void tick_suspend(void) { tick_suspend_local(); }

void tick_resume(void) { tick_resume_local(); }

void tick_freeze(void)
{
    raw_spin_lock(&tick_freeze_lock);
    tick_freeze_depth++;
    if (tick_freeze_depth == __builtin_popcountl(cpu_online_mask->bits[0]))
        timekeeping_suspend();
    else
        tick_suspend_local();
    raw_spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze(void)
{
    raw_spin_lock(&tick_freeze_lock);
    if (tick_freeze_depth == __builtin_popcountl(cpu_online_mask->bits[0]))
        timekeeping_resume();
    else
        tick_resume_local();
    tick_freeze_depth--;
    raw_spin_unlock(&tick_freeze_lock);
}

}  // extern "C"
