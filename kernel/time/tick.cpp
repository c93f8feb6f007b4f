// The tick: the processor's clock-event device interrupts every jiffy.
// The device here only does one-shot events, so each interrupt programs
// the next period. The processor holding the jiffies duty advances
// jiffies and the timekeeper; every processor runs its per-tick work.
#include <vexlo/clockchips.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/timer.h>

extern "C" void xtime_update(unsigned long ticks);

namespace {

constexpr s64 TICK_NSEC = NSEC_PER_SEC / HZ;

struct tick_device {
    struct clock_event_device *evtdev;
};

tick_device tick_cpu_device[NR_CPUS];
ktime_t tick_next_period;  // next tick of the jiffies duty holder
int tick_do_timer_cpu = -1;

void tick_periodic(int cpu)
{
    if (tick_do_timer_cpu == cpu) {
        tick_next_period += TICK_NSEC;
        xtime_update(1);
    }
    update_process_times(0);
}

void tick_setup_periodic(struct clock_event_device *dev)
{
    dev->event_handler = tick_handle_periodic;
    ktime_t next = tick_next_period;
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        next += TICK_NSEC;
    }
}

}  // namespace

extern "C" {

void tick_init(void) {}

// Takes a newly registered device for its processor's tick when it is the
// first there or rates higher.
void tick_check_new_device(struct clock_event_device *newdev)
{
    int cpu = smp_processor_id();
    if (!(newdev->cpumask->bits[0] & (1ul << cpu)))
        return;
    tick_device &td = tick_cpu_device[cpu];
    if (td.evtdev && td.evtdev->rating >= newdev->rating)
        return;
    if (td.evtdev)
        clockevents_set_mode(td.evtdev, CLOCK_EVT_MODE_UNUSED);
    td.evtdev = newdev;
    if (tick_do_timer_cpu == -1) {
        tick_do_timer_cpu = cpu;
        tick_next_period = ktime_get();
    }
    tick_setup_periodic(newdev);
}

void tick_handle_periodic(struct clock_event_device *dev)
{
    int cpu = smp_processor_id();
    ktime_t next = dev->next_event;
    tick_periodic(cpu);
    // Program the next period; a period already passed is ticked here.
    for (;;) {
        next += TICK_NSEC;
        if (!clockevents_program_event(dev, next, false))
            return;
        tick_periodic(cpu);
    }
}

// The tick never stops in this build: no one-shot (high-resolution or
// tickless) mode is entered.
bool tick_oneshot_mode_active(void) { return false; }
void tick_clock_notify(void) {}
bool tick_nohz_tick_stopped(void) { return false; }
void tick_irq_enter(void) {}
void tick_nohz_irq_exit(void) {}
void tick_nohz_idle_enter(void) {}
void tick_nohz_idle_exit(void) {}

}  // extern "C"
