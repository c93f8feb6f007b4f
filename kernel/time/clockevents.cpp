// Clock-event devices: registration, states, conversion between
// nanoseconds and device ticks, and programming the next event.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/clockchips.h>
#include <vexlo/clocksource.h>
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/irqflags.h>
#include <vexlo/math64.h>
#include <vexlo/smp.h>
#include <vexlo/spinlock.h>

namespace {

const struct cpumask cpu_masks[NR_CPUS] = {{{1}}, {{2}}};
LIST_HEAD(clockevent_devices);     // newest first; guarded by clockevents_lock
LIST_HEAD(clockevents_released);   // released by the tick layer
DEFINE_RAW_SPINLOCK(clockevents_lock);

u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
    u64 clc = (u64)latch << evt->shift;
    if (WARN_ON(!evt->mult))
        evt->mult = 1;
    u64 rnd = (u64)evt->mult - 1;
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ULL;
    if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
        clc += rnd;
    clc = div64_u64(clc, evt->mult);
    return clc > 1000 ? clc : 1000;
}

int __clockevents_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
    if (dev->set_mode) {
        dev->set_mode((enum clock_event_mode)state, dev);
        dev->mode = (enum clock_event_mode)state;
        return 0;
    }
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return 0;
    switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
        return dev->set_state_shutdown(dev);
    case CLOCK_EVT_STATE_PERIODIC:
        if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->set_state_periodic(dev);
    case CLOCK_EVT_STATE_ONESHOT:
        if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
            return -ENOSYS;
        return dev->set_state_oneshot(dev);
    }
    return -ENOSYS;
}

int clockevents_program_min_delta(struct clock_event_device *dev)
{
    dev->next_event = ktime_add_ns(ktime_get(), dev->min_delta_ns);
    if (dev->state == CLOCK_EVT_STATE_SHUTDOWN)
        return 0;
    dev->retries++;
    u64 clc = ((u64)dev->min_delta_ns * dev->mult) >> dev->shift;
    return dev->set_next_event((unsigned long)clc, dev);
}

// A registrant must pass a record the state changes can work with.
void clockevent_check(struct clock_event_device *dev)
{
    if (dev->set_mode) {
        WARN_ON(dev->set_state_periodic || dev->set_state_oneshot || dev->set_state_shutdown ||
                dev->tick_resume);
        BUG_ON(dev->mode);
        return;
    }
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return;
    BUG_ON(!dev->set_state_shutdown);
    BUG_ON((dev->features & CLOCK_EVT_FEAT_PERIODIC) && !dev->set_state_periodic);
    BUG_ON((dev->features & CLOCK_EVT_FEAT_ONESHOT) && !dev->set_state_oneshot);
}

}  // namespace

extern "C" {

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
    return cev_delta2ns(latch, evt, false);
}

void clockevents_handle_noop(struct clock_event_device *dev) {}

int clockevents_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
    if (dev->state == state)
        return 0;
    int ret = __clockevents_set_state(dev, state);
    if (ret)
        return ret;
    dev->state = state;
    if (state == CLOCK_EVT_STATE_ONESHOT && WARN_ON(!dev->mult))
        dev->mult = 1;
    return 0;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
    clockevents_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
    if (dev->set_mode) {
        dev->set_mode(CLOCK_EVT_MODE_RESUME, dev);
        dev->mode = CLOCK_EVT_MODE_RESUME;
        return 0;
    }
    return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
    if (expires < 0) {
        WARN_ON_ONCE(1);
        return -ETIME;
    }
    dev->next_event = expires;
    if (dev->state == CLOCK_EVT_STATE_SHUTDOWN)
        return 0;
    if (dev->features & CLOCK_EVT_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);
    s64 delta = expires - ktime_get();
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;
    if ((u64)delta > dev->max_delta_ns)
        delta = dev->max_delta_ns;
    if ((u64)delta < dev->min_delta_ns)
        delta = dev->min_delta_ns;
    u64 clc = ((u64)delta * dev->mult) >> dev->shift;
    int rc = dev->set_next_event((unsigned long)clc, dev);
    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(struct clock_event_device *dev)
{
    clockevent_check(dev);
    dev->state = CLOCK_EVT_STATE_DETACHED;
    if (!dev->cpumask) {
        WARN_ON(NR_CPUS > 1);
        dev->cpumask = &cpu_masks[smp_processor_id()];
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    // Devices the tick layer released get another chance.
    while (!list_empty(&clockevents_released)) {
        struct clock_event_device *d =
            list_first_entry(&clockevents_released, struct clock_event_device, list);
        list_del(&d->list);
        list_add(&d->list, &clockevent_devices);
        tick_check_new_device(d);
    }
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;
    u64 sec = dev->max_delta_ticks;
    do_div(sec, freq);
    if (!sec)
        sec = 1;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
                                     unsigned long min_delta, unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
    unsigned long flags;
    local_irq_save(flags);
    clockevents_config(dev, freq);
    int ret = 0;
    if (dev->state == CLOCK_EVT_STATE_ONESHOT)
        ret = clockevents_program_event(dev, dev->next_event, false);
    else if (dev->state == CLOCK_EVT_STATE_PERIODIC)
        ret = __clockevents_set_state(dev, CLOCK_EVT_STATE_PERIODIC);
    local_irq_restore(flags);
    return ret;
}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *nw)
{
    if (old) {
        // The tick layer took this reference when it chose the device.
        module_put(old->owner);
        if (old->set_mode) {
            old->set_mode(CLOCK_EVT_MODE_UNUSED, old);
            old->mode = CLOCK_EVT_MODE_UNUSED;
            old->state = CLOCK_EVT_STATE_DETACHED;
        } else if ((old->features & CLOCK_EVT_FEAT_DUMMY) || !old->set_state_shutdown(old)) {
            old->state = CLOCK_EVT_STATE_DETACHED;
        }
        list_del(&old->list);
        list_add(&old->list, &clockevents_released);
    }
    if (nw) {
        BUG_ON(nw->state != CLOCK_EVT_STATE_DETACHED);
        clockevents_shutdown(nw);
    }
}

void clockevents_suspend(void)
{
    struct clock_event_device *dev;
    list_for_each_entry_reverse(dev, &clockevent_devices, list)
    {
        if (dev->suspend)
            dev->suspend(dev);
    }
}

void clockevents_resume(void)
{
    struct clock_event_device *dev;
    list_for_each_entry(dev, &clockevent_devices, list)
    {
        if (dev->resume)
            dev->resume(dev);
    }
}

}  // extern "C"

// A processor taken down gives its tick device back (detached and off the
// lists), so that it can register it afresh when it comes back.
extern "C" void tick_shutdown(unsigned int cpu);

extern "C" void tick_cleanup_dead_cpu(int cpu)
{
    struct tick_device *td = tick_get_device(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&clockevents_lock, flags);
    struct clock_event_device *dev = td->evtdev;
    tick_shutdown(cpu);
    if (dev)
        list_del(&dev->list);
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

// /sys/devices/system/clockevents/clockevent<N>: each processor's tick
// device, and unbinding a device by name.
namespace {

DEFINE_MUTEX(clockevents_mutex);  // one sysfs unbind at a time

struct bus_type clockevents_subsys = {
    .name = "clockevents",
    .dev_name = "clockevent",
};

struct device tick_percpu_dev[NR_CPUS];

int cpu_of(struct device *dev) { return (int)(dev - tick_percpu_dev); }

ssize_t current_device_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    ssize_t count = 0;
    raw_spin_lock_irq(&clockevents_lock);
    struct tick_device *td = tick_get_device(cpu_of(dev));
    if (td && td->evtdev)
        count = snprintf(buf, PAGE_SIZE, "%s\n", td->evtdev->name);
    raw_spin_unlock_irq(&clockevents_lock);
    return count;
}

// Tried under clockevents_lock: a detached device simply leaves the
// list; the tick device of that processor must be replaced there
// (-EAGAIN); any other is in use elsewhere.
int __clockevents_try_unbind(struct clock_event_device *ced, int cpu)
{
    if (ced->state == CLOCK_EVT_STATE_DETACHED) {
        list_del_init(&ced->list);
        return 0;
    }
    return ced == tick_get_device(cpu)->evtdev ? -EAGAIN : -EBUSY;
}

// On the processor whose tick device ced is: the best detached device the
// tick layer accepts takes over, and ced leaves the list.
int clockevents_replace(struct clock_event_device *ced)
{
    struct clock_event_device *dev, *newdev = nullptr;
    list_for_each_entry(dev, &clockevent_devices, list)
    {
        if (dev == ced || dev->state != CLOCK_EVT_STATE_DETACHED)
            continue;
        if (!tick_check_replacement(newdev, dev))
            continue;
        if (!try_module_get(dev->owner))
            continue;
        if (newdev)
            module_put(newdev->owner);
        newdev = dev;
    }
    if (!newdev)
        return -EBUSY;
    tick_install_replacement(newdev);
    list_del_init(&ced->list);
    return 0;
}

struct ce_unbind {
    struct clock_event_device *ce;
    int res;
};

void __clockevents_unbind(void *arg)
{
    struct ce_unbind *cu = static_cast<struct ce_unbind *>(arg);
    raw_spin_lock(&clockevents_lock);
    int res = __clockevents_try_unbind(cu->ce, smp_processor_id());
    if (res == -EAGAIN)
        res = clockevents_replace(cu->ce);
    cu->res = res;
    raw_spin_unlock(&clockevents_lock);
}

// Runs the unbind on the device's processor and waits; clockevents_mutex held.
int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
    struct ce_unbind cu = {ced, -ENODEV};
    smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
    return cu.res;
}

ssize_t unbind_device_store(struct device *dev, struct device_attribute *attr, const char *buf,
                            size_t count)
{
    char name[32];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    int cpu = cpu_of(dev);
    ret = -ENODEV;
    mutex_lock(&clockevents_mutex);
    raw_spin_lock_irq(&clockevents_lock);
    struct clock_event_device *ce = nullptr, *iter;
    list_for_each_entry(iter, &clockevent_devices, list)
    {
        if (!strcmp(iter->name, name)) {
            ret = __clockevents_try_unbind(iter, cpu);
            ce = iter;
            break;
        }
    }
    raw_spin_unlock_irq(&clockevents_lock);
    if (ret == -EAGAIN)
        ret = clockevents_unbind(ce, cpu);
    mutex_unlock(&clockevents_mutex);
    return ret ? ret : (ssize_t)count;
}

DEVICE_ATTR(current_device, 0444, current_device_show, nullptr);
DEVICE_ATTR(unbind_device, 0200, nullptr, unbind_device_store);

int clockevents_init_sysfs(void)
{
    int err = subsys_system_register(&clockevents_subsys, nullptr);
    for (int cpu = 0; !err && cpu < NR_CPUS; cpu++) {
        struct device *dev = &tick_percpu_dev[cpu];
        dev->id = cpu;
        dev->bus = &clockevents_subsys;
        err = device_register(dev);
        if (!err)
            err = device_create_file(dev, &dev_attr_current_device);
        if (!err)
            err = device_create_file(dev, &dev_attr_unbind_device);
    }
    return err;
}

}  // namespace

// A driver's request to stop using a device: detached, it leaves the
// registry; as a processor's tick device, only for a replacement.
extern "C" int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
    mutex_lock(&clockevents_mutex);
    int ret = clockevents_unbind(ced, cpu);
    mutex_unlock(&clockevents_mutex);
    return ret;
}

device_initcall(clockevents_init_sysfs);
