// Clock-event devices: registration, conversion between nanoseconds and
// device cycles, and programming the next event.
#include <vexlo/bug.h>
#include <vexlo/clockchips.h>
#include <vexlo/clocksource.h>
#include <vexlo/errno.h>
#include <vexlo/math64.h>
#include <vexlo/spinlock.h>

namespace {

const struct cpumask cpu_masks[NR_CPUS] = {{{1}}, {{2}}};
LIST_HEAD(clockevent_devices);  // guarded by clockevents_lock
DEFINE_RAW_SPINLOCK(clockevents_lock);

}  // namespace

extern "C" {

// Nanoseconds of latch device cycles, rounded up, at least 1 us.
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
    u64 clc = (u64)latch << evt->shift;
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ULL;
    if (evt->mult > (1u << evt->shift) && ~0ULL - clc >= evt->mult - 1)
        clc += evt->mult - 1;
    clc = div64_u64(clc, evt->mult);
    return clc > 1000 ? clc : 1000;
}

void clockevents_handle_noop(struct clock_event_device *dev) {}

void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode)
{
    if (dev->mode != mode) {
        if (dev->set_mode)
            dev->set_mode(mode, dev);
        dev->mode = mode;
    }
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
    if (expires < 0)
        return -ETIME;
    dev->next_event = expires;
    if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
        return 0;
    s64 delta = expires - ktime_get();
    if (delta <= 0) {
        if (!force)
            return -ETIME;
        delta = dev->min_delta_ns;
    }
    if ((u64)delta > dev->max_delta_ns)
        delta = dev->max_delta_ns;
    if ((u64)delta < dev->min_delta_ns)
        delta = dev->min_delta_ns;
    u64 clc = ((u64)delta * dev->mult) >> dev->shift;
    int rc = dev->set_next_event((unsigned long)clc, dev);
    if (rc && force) {
        // Retry with a growing delta until the device accepts it.
        for (int i = 1; rc && i < 10; i++) {
            clc = ((u64)dev->min_delta_ns * (i + 1) * dev->mult) >> dev->shift;
            rc = dev->set_next_event((unsigned long)clc, dev);
            dev->retries++;
        }
    }
    return rc;
}

void clockevents_register_device(struct clock_event_device *dev)
{
    if (!dev->cpumask)
        dev->cpumask = &cpu_masks[smp_processor_id()];
    dev->mode = CLOCK_EVT_MODE_UNUSED;
    unsigned long flags;
    raw_spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
                                     unsigned long min_delta, unsigned long max_delta)
{
    u64 sec = max_delta;
    do_div(sec, freq);
    if (!sec)
        sec = 1;
    else if (sec > 600 && max_delta > 0xffffffffUL)
        sec = 600;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = clockevent_delta2ns(min_delta, dev);
    dev->max_delta_ns = clockevent_delta2ns(max_delta, dev);
    clockevents_register_device(dev);
}

}  // extern "C"
