// Runtime power management: a device is suspended while nobody uses it and
// resumed when it is needed, parents after their last active child and
// before their first, optionally after an autosuspend delay from its last
// use. Every state change happens under the device's power lock with
// interrupts off; the lock is dropped around callbacks and while waiting.
#include <asm/processor.h>
#include <vexlo/errno.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched_mm.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

namespace {

using cb_t = int (*)(struct device *);

enum class slot { suspend, resume, idle };

}  // namespace

extern "C" {

static cb_t pick(const struct dev_pm_ops *ops, slot s)
{
    if (!ops)
        return nullptr;
    switch (s) {
    case slot::suspend:
        return ops->runtime_suspend;
    case slot::resume:
        return ops->runtime_resume;
    default:
        return ops->runtime_idle;
    }
}

cb_t __rpm_get_callback(struct device *dev, slot s)
{
    const struct dev_pm_ops *ops = nullptr;
    if (dev->pm_domain)
        ops = &dev->pm_domain->ops;
    else if (dev->type && dev->type->pm)
        ops = dev->type->pm;
    else if (dev->class_ && dev->class_->pm)
        ops = dev->class_->pm;
    else if (dev->bus && dev->bus->pm)
        ops = dev->bus->pm;
    cb_t cb = pick(ops, s);
    if (!cb && dev->driver && dev->driver->pm)
        cb = pick(dev->driver->pm, s);
    return cb;
}

int rpm_resume(struct device *dev, int rpmflags);
int rpm_suspend(struct device *dev, int rpmflags);

void __update_runtime_status(struct device *dev, int status)
{
    update_pm_runtime_accounting(dev);
    dev->power.runtime_status = status;
}

void pm_runtime_deactivate_timer(struct device *dev)
{
    if (dev->power.timer_expires > 0) {
        del_timer(&dev->power.suspend_timer);
        dev->power.timer_expires = 0;
    }
}

void pm_runtime_cancel_pending(struct device *dev)
{
    pm_runtime_deactivate_timer(dev);
    dev->power.request = RPM_REQ_NONE;
}

int rpm_check_suspend_allowed(struct device *dev)
{
    if (dev->power.runtime_error)
        return -EINVAL;
    if (dev->power.disable_depth > 0)
        return -EACCES;
    if (atomic_read(&dev->power.usage_count) > 0)
        return -EAGAIN;
    if (!dev->power.ignore_children && atomic_read(&dev->power.child_count))
        return -EBUSY;
    if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
        (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
        return -EAGAIN;
    if (__dev_pm_qos_read_value(dev) < 0)
        return -EPERM;
    if (dev->power.runtime_status == RPM_SUSPENDED)
        return 1;
    return 0;
}

static void queue_request(struct device *dev, int req)
{
    dev->power.request = req;
    if (!dev->power.request_pending) {
        dev->power.request_pending = true;
        queue_work(pm_wq, &dev->power.work);
    }
}

// Runs the callback with the power lock released.
int __rpm_callback(cb_t cb, struct device *dev)
{
    int retval;
    if (dev->power.irq_safe)
        spin_unlock(&dev->power.lock);
    else
        spin_unlock_irq(&dev->power.lock);
    retval = cb(dev);
    if (dev->power.irq_safe)
        spin_lock(&dev->power.lock);
    else
        spin_lock_irq(&dev->power.lock);
    return retval;
}

int rpm_callback(cb_t cb, struct device *dev)
{
    if (!cb)
        return -ENOSYS;
    // Allocations in the callback of a device on the block or network
    // path must not wait for I/O that this very device would serve.
    int retval;
    if (dev->power.memalloc_noio) {
        unsigned int noio_flag = memalloc_noio_save();
        retval = __rpm_callback(cb, dev);
        memalloc_noio_restore(noio_flag);
    } else {
        retval = __rpm_callback(cb, dev);
    }
    dev->power.runtime_error = retval;
    return retval != -EACCES ? retval : -EIO;
}

// Sleeps until the status leaves the given transitional states; the lock
// is released while asleep. Interrupt-safe devices spin instead.
static void rpm_wait_while(struct device *dev, bool (*busy)(struct device *))
{
    if (dev->power.irq_safe) {
        spin_unlock(&dev->power.lock);
        cpu_relax();
        spin_lock(&dev->power.lock);
        return;
    }
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
        if (!busy(dev))
            break;
        spin_unlock_irq(&dev->power.lock);
        schedule();
        spin_lock_irq(&dev->power.lock);
    }
    finish_wait(&dev->power.wait_queue, &wait);
}

static bool is_suspending(struct device *dev) { return dev->power.runtime_status == RPM_SUSPENDING; }
static bool is_transitioning(struct device *dev)
{
    return dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING;
}
static bool in_transition(struct device *dev)
{
    return dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING ||
           dev->power.idle_notification;
}

int rpm_idle(struct device *dev, int rpmflags)
{
    int retval = rpm_check_suspend_allowed(dev);
    if (retval < 0)
        return retval;
    if (dev->power.runtime_status != RPM_ACTIVE)
        retval = -EAGAIN;
    else if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE)
        retval = -EAGAIN;
    else if (dev->power.idle_notification)
        retval = -EINPROGRESS;
    if (retval)
        return retval;
    dev->power.request = RPM_REQ_NONE;
    if (dev->power.no_callbacks)
        return rpm_suspend(dev, rpmflags | RPM_AUTO);
    if (rpmflags & RPM_ASYNC) {
        queue_request(dev, RPM_REQ_IDLE);
        return 0;
    }
    dev->power.idle_notification = true;
    cb_t cb = __rpm_get_callback(dev, slot::idle);
    if (cb)
        retval = __rpm_callback(cb, dev);
    dev->power.idle_notification = false;
    wake_up_all(&dev->power.wait_queue);
    if (retval)
        return retval;
    return rpm_suspend(dev, rpmflags | RPM_AUTO);
}

int rpm_suspend(struct device *dev, int rpmflags)
{
    struct device *parent = nullptr;
    int retval;
repeat:
    retval = rpm_check_suspend_allowed(dev);
    if (retval < 0)
        return retval;
    if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPM_ASYNC))
        return -EAGAIN;
    if (retval)
        return retval;
    if ((rpmflags & RPM_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
        unsigned long expires = pm_runtime_autosuspend_expiration(dev);
        if (expires != 0) {
            dev->power.request = RPM_REQ_NONE;
            if (!(dev->power.timer_expires && time_before_eq(dev->power.timer_expires, expires))) {
                dev->power.timer_expires = expires;
                mod_timer(&dev->power.suspend_timer, expires);
            }
            dev->power.timer_autosuspends = 1;
            return 0;
        }
    }
    pm_runtime_cancel_pending(dev);
    if (dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPM_ASYNC | RPM_NOWAIT))
            return -EINPROGRESS;
        rpm_wait_while(dev, is_suspending);
        goto repeat;
    }
    if (dev->power.no_callbacks)
        goto no_callback;
    if (rpmflags & RPM_ASYNC) {
        queue_request(dev, (rpmflags & RPM_AUTO) ? RPM_REQ_AUTOSUSPEND : RPM_REQ_SUSPEND);
        return 0;
    }
    __update_runtime_status(dev, RPM_SUSPENDING);
    retval = rpm_callback(__rpm_get_callback(dev, slot::suspend), dev);
    if (retval) {
        __update_runtime_status(dev, RPM_ACTIVE);
        dev->power.deferred_resume = false;
        wake_up_all(&dev->power.wait_queue);
        if (retval == -EAGAIN || retval == -EBUSY) {
            dev->power.runtime_error = 0;
            if ((rpmflags & RPM_AUTO) && pm_runtime_autosuspend_expiration(dev) != 0)
                goto repeat;
        } else {
            pm_runtime_cancel_pending(dev);
        }
        return retval;
    }
no_callback:
    __update_runtime_status(dev, RPM_SUSPENDED);
    pm_runtime_deactivate_timer(dev);
    if (dev->parent) {
        parent = dev->parent;
        atomic_add_unless(&parent->power.child_count, -1, 0);
    }
    wake_up_all(&dev->power.wait_queue);
    if (dev->power.deferred_resume) {
        dev->power.deferred_resume = false;
        rpm_resume(dev, 0);
        return -EAGAIN;
    }
    if (parent && !parent->power.ignore_children && !dev->power.irq_safe) {
        spin_unlock(&dev->power.lock);
        spin_lock(&parent->power.lock);
        rpm_idle(parent, RPM_ASYNC);
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
    }
    return 0;
}

int rpm_resume(struct device *dev, int rpmflags)
{
    struct device *parent = nullptr;
    int retval = 0;
repeat:
    if (dev->power.runtime_error)
        retval = -EINVAL;
    else if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
             dev->power.runtime_status == RPM_ACTIVE)
        retval = 1;
    else if (dev->power.disable_depth > 0)
        retval = -EACCES;
    if (retval)
        goto out;
    dev->power.request = RPM_REQ_NONE;
    if (!dev->power.timer_autosuspends)
        pm_runtime_deactivate_timer(dev);
    if (dev->power.runtime_status == RPM_ACTIVE) {
        retval = 1;
        goto out;
    }
    if (dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPM_ASYNC | RPM_NOWAIT)) {
            if (dev->power.runtime_status == RPM_SUSPENDING)
                dev->power.deferred_resume = true;
            else
                retval = -EINPROGRESS;
            goto out;
        }
        rpm_wait_while(dev, is_transitioning);
        goto repeat;
    }
    if (dev->power.no_callbacks && !parent && dev->parent) {
        spin_lock(&dev->parent->power.lock);
        if (dev->parent->power.disable_depth > 0 || dev->parent->power.ignore_children ||
            dev->parent->power.runtime_status == RPM_ACTIVE) {
            atomic_inc(&dev->parent->power.child_count);
            spin_unlock(&dev->parent->power.lock);
            retval = 1;
            goto no_callback;
        }
        spin_unlock(&dev->parent->power.lock);
    }
    if (rpmflags & RPM_ASYNC) {
        queue_request(dev, RPM_REQ_RESUME);
        retval = 0;
        goto out;
    }
    if (!parent && dev->parent) {
        parent = dev->parent;
        if (dev->power.irq_safe)
            goto skip_parent;
        spin_unlock(&dev->power.lock);
        pm_runtime_get_noresume(parent);
        spin_lock(&parent->power.lock);
        if (!parent->power.disable_depth && !parent->power.ignore_children) {
            rpm_resume(parent, 0);
            if (parent->power.runtime_status != RPM_ACTIVE)
                retval = -EBUSY;
        }
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
        if (retval)
            goto out;
        goto repeat;
    }
skip_parent:
    if (dev->power.no_callbacks)
        goto no_callback;
    __update_runtime_status(dev, RPM_RESUMING);
    retval = rpm_callback(__rpm_get_callback(dev, slot::resume), dev);
    if (retval) {
        __update_runtime_status(dev, RPM_SUSPENDED);
        pm_runtime_cancel_pending(dev);
    } else {
no_callback:
        __update_runtime_status(dev, RPM_ACTIVE);
        if (parent)
            atomic_inc(&parent->power.child_count);
    }
    wake_up_all(&dev->power.wait_queue);
    if (retval >= 0)
        rpm_idle(dev, RPM_ASYNC);
out:
    if (parent && !dev->power.irq_safe) {
        spin_unlock_irq(&dev->power.lock);
        pm_runtime_put(parent);
        spin_lock_irq(&dev->power.lock);
    }
    return retval;
}

void pm_runtime_work(struct work_struct *work)
{
    struct device *dev = container_of(work, struct device, power.work);
    spin_lock_irq(&dev->power.lock);
    if (dev->power.request_pending) {
        int req = dev->power.request;
        dev->power.request = RPM_REQ_NONE;
        dev->power.request_pending = false;
        switch (req) {
        case RPM_REQ_IDLE:
            rpm_idle(dev, RPM_NOWAIT);
            break;
        case RPM_REQ_SUSPEND:
            rpm_suspend(dev, RPM_NOWAIT);
            break;
        case RPM_REQ_AUTOSUSPEND:
            rpm_suspend(dev, RPM_NOWAIT | RPM_AUTO);
            break;
        case RPM_REQ_RESUME:
            rpm_resume(dev, RPM_NOWAIT);
            break;
        default:
            break;
        }
    }
    spin_unlock_irq(&dev->power.lock);
}

void pm_suspend_timer_fn(unsigned long data)
{
    auto *dev = reinterpret_cast<struct device *>(data);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    unsigned long expires = dev->power.timer_expires;
    if (expires > 0 && !time_after(expires, jiffies)) {
        dev->power.timer_expires = 0;
        rpm_suspend(dev, dev->power.timer_autosuspends ? (RPM_ASYNC | RPM_AUTO) : RPM_ASYNC);
    }
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void __pm_runtime_barrier(struct device *dev)
{
    pm_runtime_deactivate_timer(dev);
    if (dev->power.request_pending) {
        dev->power.request = RPM_REQ_NONE;
        spin_unlock_irq(&dev->power.lock);
        cancel_work_sync(&dev->power.work);
        spin_lock_irq(&dev->power.lock);
        dev->power.request_pending = false;
    }
    if (in_transition(dev)) {
        DEFINE_WAIT(wait);
        for (;;) {
            prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
            if (!in_transition(dev))
                break;
            spin_unlock_irq(&dev->power.lock);
            schedule();
            spin_lock_irq(&dev->power.lock);
        }
        finish_wait(&dev->power.wait_queue, &wait);
    }
}

void update_autosuspend(struct device *dev, int old_delay, int old_use)
{
    int delay = dev->power.autosuspend_delay;
    if (dev->power.use_autosuspend && delay < 0) {
        if (!old_use || old_delay >= 0) {
            atomic_inc(&dev->power.usage_count);
            rpm_resume(dev, 0);
        }
    } else {
        if (old_use && old_delay < 0)
            atomic_dec(&dev->power.usage_count);
        rpm_idle(dev, RPM_AUTO);
    }
}

DEFINE_MUTEX(dev_hotplug_mutex);  // serialises the no-I/O marking walks

int dev_memalloc_noio(struct device *dev, void *data)
{
    return dev->power.memalloc_noio;
}

void update_pm_runtime_accounting(struct device *dev)
{
    unsigned long now = jiffies;
    unsigned long delta = now - dev->power.accounting_timestamp;
    dev->power.accounting_timestamp = now;
    if (dev->power.disable_depth > 0)
        return;
    if (dev->power.runtime_status == RPM_SUSPENDED)
        dev->power.suspended_jiffies += delta;
    else
        dev->power.active_jiffies += delta;
}

unsigned long pm_runtime_autosuspend_expiration(struct device *dev)
{
    if (!dev->power.use_autosuspend)
        return 0;
    int delay = READ_ONCE(dev->power.autosuspend_delay);
    if (delay < 0)
        return 0;
    unsigned long last_busy = READ_ONCE(dev->power.last_busy);
    unsigned long elapsed = jiffies - last_busy;
    if ((long)elapsed < 0)
        return 0;
    unsigned long expires = last_busy + msecs_to_jiffies(delay);
    if (delay >= 1000)
        expires = round_jiffies(expires);
    expires += !expires;
    if (elapsed >= expires - last_busy)
        expires = 0;
    return expires;
}

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
    if (rpmflags & RPM_GET_PUT) {
        if (!atomic_dec_and_test(&dev->power.usage_count))
            return 0;
    }
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_idle(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
    if (rpmflags & RPM_GET_PUT) {
        if (!atomic_dec_and_test(&dev->power.usage_count))
            return 0;
    }
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_suspend(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
    if (rpmflags & RPM_GET_PUT)
        atomic_inc(&dev->power.usage_count);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_resume(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
    if (!delay)
        return __pm_runtime_suspend(dev, RPM_ASYNC);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_check_suspend_allowed(dev);
    if (!retval) {
        pm_runtime_cancel_pending(dev);
        dev->power.timer_expires = jiffies + msecs_to_jiffies(delay);
        dev->power.timer_expires += !dev->power.timer_expires;
        dev->power.timer_autosuspends = 0;
        mod_timer(&dev->power.suspend_timer, dev->power.timer_expires);
    }
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}

int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
    struct device *parent = dev->parent;
    bool notify_parent = false;
    int error = 0;
    if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    if (!dev->power.runtime_error && !dev->power.disable_depth) {
        error = -EAGAIN;
        goto out;
    }
    if (dev->power.runtime_status == (int)status)
        goto out_set;
    if (status == RPM_SUSPENDED) {
        if (parent) {
            atomic_add_unless(&parent->power.child_count, -1, 0);
            notify_parent = !parent->power.ignore_children;
        }
        goto out_set;
    }
    if (parent) {
        spin_lock(&parent->power.lock);
        if (!parent->power.disable_depth && !parent->power.ignore_children &&
            parent->power.runtime_status != RPM_ACTIVE)
            error = -EBUSY;
        else if (dev->power.runtime_status == RPM_SUSPENDED)
            atomic_inc(&parent->power.child_count);
        spin_unlock(&parent->power.lock);
        if (error)
            goto out;
    }
out_set:
    __update_runtime_status(dev, status);
    dev->power.runtime_error = 0;
out:
    spin_unlock_irqrestore(&dev->power.lock, flags);
    if (notify_parent) {
        spin_lock_irq(&parent->power.lock);
        rpm_idle(parent, RPM_ASYNC);
        spin_unlock_irq(&parent->power.lock);
    }
    return error;
}

int pm_runtime_barrier(struct device *dev)
{
    int retval = 0;
    pm_runtime_get_noresume(dev);
    spin_lock_irq(&dev->power.lock);
    if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
        rpm_resume(dev, 0);
        retval = 1;
    }
    __pm_runtime_barrier(dev);
    spin_unlock_irq(&dev->power.lock);
    pm_runtime_put_noidle(dev);
    return retval;
}

void __pm_runtime_disable(struct device *dev, bool check_resume)
{
    spin_lock_irq(&dev->power.lock);
    if (dev->power.disable_depth > 0) {
        dev->power.disable_depth++;
        goto out;
    }
    if (check_resume && dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
        pm_runtime_get_noresume(dev);
        rpm_resume(dev, 0);
        pm_runtime_put_noidle(dev);
    }
    if (!dev->power.disable_depth++)
        __pm_runtime_barrier(dev);
out:
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_enable(struct device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    if (dev->power.disable_depth > 0)
        dev->power.disable_depth--;
    else
        dev_warn(dev, "Unbalanced %s!\n", "pm_runtime_enable");
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void pm_runtime_forbid(struct device *dev)
{
    spin_lock_irq(&dev->power.lock);
    if (dev->power.runtime_auto) {
        dev->power.runtime_auto = false;
        atomic_inc(&dev->power.usage_count);
        rpm_resume(dev, 0);
    }
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_allow(struct device *dev)
{
    spin_lock_irq(&dev->power.lock);
    if (!dev->power.runtime_auto) {
        dev->power.runtime_auto = true;
        if (atomic_dec_and_test(&dev->power.usage_count))
            rpm_idle(dev, RPM_AUTO);
    }
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_no_callbacks(struct device *dev)
{
    spin_lock_irq(&dev->power.lock);
    dev->power.no_callbacks = 1;
    spin_unlock_irq(&dev->power.lock);
    if (device_is_registered(dev))
        rpm_sysfs_remove(dev);
}

void pm_runtime_irq_safe(struct device *dev)
{
    if (dev->parent)
        (void)__pm_runtime_resume(dev->parent, RPM_GET_PUT);
    spin_lock_irq(&dev->power.lock);
    dev->power.irq_safe = 1;
    spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
    spin_lock_irq(&dev->power.lock);
    int old_delay = dev->power.autosuspend_delay;
    int old_use = dev->power.use_autosuspend;
    dev->power.autosuspend_delay = delay;
    update_autosuspend(dev, old_delay, old_use);
    spin_unlock_irq(&dev->power.lock);
}

void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
    spin_lock_irq(&dev->power.lock);
    int old_delay = dev->power.autosuspend_delay;
    int old_use = dev->power.use_autosuspend;
    dev->power.use_autosuspend = use;
    update_autosuspend(dev, old_delay, old_use);
    spin_unlock_irq(&dev->power.lock);
}

int pm_runtime_force_suspend(struct device *dev)
{
    pm_runtime_disable(dev);
    if (pm_runtime_status_suspended(dev))
        return 0;
    cb_t cb = __rpm_get_callback(dev, slot::suspend);
    int ret = cb ? cb(dev) : -ENOSYS;
    if (ret) {
        pm_runtime_enable(dev);
        return ret;
    }
    pm_runtime_set_suspended(dev);
    return 0;
}

int pm_runtime_force_resume(struct device *dev)
{
    cb_t cb = __rpm_get_callback(dev, slot::resume);
    int ret = cb ? cb(dev) : -ENOSYS;
    if (!ret) {
        (void)pm_runtime_set_active(dev);
        pm_runtime_mark_last_busy(dev);
    }
    pm_runtime_enable(dev);
    return ret;
}

void pm_runtime_set_memalloc_noio(struct device *dev, bool enable)
{
    mutex_lock(&dev_hotplug_mutex);
    for (;;) {
        spin_lock_irq(&dev->power.lock);
        bool enabled = dev->power.memalloc_noio;
        dev->power.memalloc_noio = enable;
        spin_unlock_irq(&dev->power.lock);
        if (enabled && enable)
            break;
        dev = dev->parent;
        if (!dev || (!enable && device_for_each_child(dev, nullptr, dev_memalloc_noio)))
            break;
    }
    mutex_unlock(&dev_hotplug_mutex);
}

void pm_runtime_init(struct device *dev)
{
    dev->power.runtime_status = RPM_SUSPENDED;
    dev->power.idle_notification = false;
    dev->power.disable_depth = 1;
    atomic_set(&dev->power.usage_count, 0);
    dev->power.runtime_error = 0;
    atomic_set(&dev->power.child_count, 0);
    dev->power.ignore_children = false;
    dev->power.runtime_auto = true;
    dev->power.request_pending = false;
    dev->power.request = RPM_REQ_NONE;
    dev->power.deferred_resume = false;
    dev->power.accounting_timestamp = jiffies;
    INIT_WORK(&dev->power.work, pm_runtime_work);
    dev->power.timer_expires = 0;
    setup_timer(&dev->power.suspend_timer, pm_suspend_timer_fn, reinterpret_cast<unsigned long>(dev));
    init_waitqueue_head(&dev->power.wait_queue);
}

void pm_runtime_remove(struct device *dev)
{
    __pm_runtime_disable(dev, false);
    if (dev->power.runtime_status == RPM_ACTIVE)
        pm_runtime_set_suspended(dev);
    if (dev->power.irq_safe && dev->parent)
        pm_runtime_put(dev->parent);
}

}  // extern "C"
