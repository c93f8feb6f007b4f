// The device side of system sleep: every registered device sits on one of
// five power-management lists (awake, prepared, suspended, late/early,
// noirq) according to the last phase it passed, parents before children.
// The phases pick each device's callback from its PM domain, type, class
// or bus, falling back to its driver, and undo themselves on failure.
//
// Devices that allow it are handled by asynchronous calls, in parallel with
// the phase loop: a suspend step waits for its children's completions and a
// resume step for its parent's, and each phase waits for every call before
// it returns.
#include <vexlo/async.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/pm.h>
#include <vexlo/pm_wakeup.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

extern "C" {

DEFINE_MUTEX(dpm_list_mtx);  // guards the five lists and their links
LIST_HEAD(dpm_list);
LIST_HEAD(dpm_prepared_list);
LIST_HEAD(dpm_suspended_list);
LIST_HEAD(dpm_late_early_list);
LIST_HEAD(dpm_noirq_list);

pm_message_t pm_transition;
int async_error;
// pm_async_enabled as the running phase loop read it: the loop and the
// waits of its devices must agree on which devices run asynchronously.
static bool phase_async = true;

static inline struct device *to_device(struct list_head *entry) { return container_of(entry, struct device, power.entry); }

using pm_callback_t = int (*)(struct device *);
using legacy_suspend_t = int (*)(struct device *, pm_message_t);

pm_callback_t pm_op(const struct dev_pm_ops *ops, pm_message_t state)
{
    switch (state.event) {
    case PM_EVENT_SUSPEND:
        return ops->suspend;
    case PM_EVENT_RESUME:
        return ops->resume;
    default:
        return nullptr;
    }
}

pm_callback_t pm_late_early_op(const struct dev_pm_ops *ops, pm_message_t state)
{
    switch (state.event) {
    case PM_EVENT_SUSPEND:
        return ops->suspend_late;
    case PM_EVENT_RESUME:
        return ops->resume_early;
    default:
        return nullptr;
    }
}

pm_callback_t pm_noirq_op(const struct dev_pm_ops *ops, pm_message_t state)
{
    switch (state.event) {
    case PM_EVENT_SUSPEND:
        return ops->suspend_noirq;
    case PM_EVENT_RESUME:
        return ops->resume_noirq;
    default:
        return nullptr;
    }
}

// The table that supplies a device's callbacks, before the driver's.
static const struct dev_pm_ops *subsys_ops(struct device *dev)
{
    if (dev->pm_domain)
        return &dev->pm_domain->ops;
    if (dev->type && dev->type->pm)
        return dev->type->pm;
    if (dev->class_ && dev->class_->pm)
        return dev->class_->pm;
    if (dev->bus && dev->bus->pm)
        return dev->bus->pm;
    return nullptr;
}

void pm_dev_err(struct device *dev, pm_message_t state, const char *info, int error)
{
    printk(KERN_ERR "PM: Device %s failed to %s%s: error %d\n", dev_name(dev), pm_verb(state.event), info, error);
}

void dpm_save_failed_dev(const char *name)
{
    strlcpy(suspend_stats.failed_devs[suspend_stats.last_failed_dev], name,
            sizeof(suspend_stats.failed_devs[0]));
    suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_step(enum suspend_stat_step step)
{
    suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
    suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

void dpm_show_time(ktime_t starttime, pm_message_t state, const char *info)
{
    s64 usecs64 = ktime_to_ns(ktime_get()) - ktime_to_ns(starttime);
    usecs64 = div_s64(usecs64, 1000);
    long usecs = (long)usecs64;
    if (usecs == 0)
        usecs = 1;
    printk(KERN_INFO "PM: %s%s%s of devices complete after %ld.%03ld msecs\n", info ? info : "",
           info ? " " : "", pm_verb(state.event), usecs / 1000, usecs % 1000);
}

int dpm_run_callback(pm_callback_t cb, struct device *dev)
{
    if (!cb)
        return 0;
    int error = cb(dev);
    __suspend_report_result("dpm_run_callback", reinterpret_cast<void *>(cb), error);
    return error;
}

int legacy_suspend(struct device *dev, pm_message_t state, legacy_suspend_t cb)
{
    int error = cb(dev, state);
    __suspend_report_result("legacy_suspend", reinterpret_cast<void *>(cb), error);
    return error;
}

static bool is_async(struct device *dev) { return dev->power.async_suspend && phase_async; }

void dpm_wait(struct device *dev, bool async)
{
    if (!dev)
        return;
    if (async || is_async(dev))
        wait_for_completion(&dev->power.completion);
}

int dpm_wait_fn(struct device *dev, void *async_ptr)
{
    dpm_wait(dev, *static_cast<bool *>(async_ptr));
    return 0;
}

void dpm_wait_for_children(struct device *dev, bool async)
{
    device_for_each_child(dev, &async, dpm_wait_fn);
}

// Prepare: hold the device runtime-active until complete.
int device_prepare(struct device *dev, pm_message_t state)
{
    if (dev->power.syscore)
        return 0;
    pm_runtime_get_noresume(dev);
    device_lock(dev);
    dev->power.wakeup_path = device_may_wakeup(dev);
    pm_callback_t cb = nullptr;
    const struct dev_pm_ops *ops = subsys_ops(dev);
    if (ops)
        cb = ops->prepare;
    if (!cb && dev->driver && dev->driver->pm)
        cb = dev->driver->pm->prepare;
    int ret = 0;
    if (cb)
        ret = cb(dev);
    device_unlock(dev);
    if (ret < 0) {
        // A positive result asks for direct completion; it is no failure.
        __suspend_report_result("device_prepare", reinterpret_cast<void *>(cb), ret);
        (void)__pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC);
        return ret;
    }
    spin_lock_irq(&dev->power.lock);
    dev->power.direct_complete = ret > 0 && state.event == PM_EVENT_SUSPEND;
    spin_unlock_irq(&dev->power.lock);
    return 0;
}

int __device_suspend(struct device *dev, pm_message_t state, bool async)
{
    pm_callback_t cb = nullptr;
    legacy_suspend_t legacy = nullptr;
    int error = 0;
    const struct dev_pm_ops *ops;

    dpm_wait_for_children(dev, async);
    if (async_error)
        goto Complete;
    if (pm_runtime_barrier(dev) && device_may_wakeup(dev))
        pm_wakeup_event(dev, 0);
    if (pm_wakeup_pending()) {
        async_error = -EBUSY;
        goto Complete;
    }
    if (dev->power.syscore)
        goto Complete;
    if (dev->power.direct_complete) {
        if (pm_runtime_status_suspended(dev)) {
            pm_runtime_disable(dev);
            if (pm_runtime_status_suspended(dev) && dev->power.disable_depth == 1)
                goto Complete;
            pm_runtime_enable(dev);
        }
        dev->power.direct_complete = false;
    }

    device_lock(dev);
    ops = subsys_ops(dev);
    if (ops) {
        cb = pm_op(ops, state);
    } else if (dev->class_ && dev->class_->suspend) {
        legacy = dev->class_->suspend;
    } else if (dev->bus && dev->bus->suspend) {
        legacy = dev->bus->suspend;
    }
    if (legacy) {
        error = legacy_suspend(dev, state, legacy);
    } else {
        if (!cb && dev->driver && dev->driver->pm)
            cb = pm_op(dev->driver->pm, state);
        error = dpm_run_callback(cb, dev);
    }
    if (!error) {
        dev->power.is_suspended = true;
        struct device *parent = dev->parent;
        if (parent) {
            spin_lock_irq(&parent->power.lock);
            parent->power.direct_complete = false;
            if (dev->power.wakeup_path && !parent->power.ignore_children)
                parent->power.wakeup_path = true;
            spin_unlock_irq(&parent->power.lock);
        }
    }
    device_unlock(dev);
    if (error)
        async_error = error;
Complete:
    complete_all(&dev->power.completion);
    return error;
}

}  // extern "C"

namespace {

// The late and noirq suspend steps: the same walk with their own slot and
// flag; no device lock.
template <typename Mark>
int suspend_step(struct device *dev, pm_message_t state, bool async,
                 pm_callback_t (*op)(const struct dev_pm_ops *, pm_message_t), Mark mark)
{
    int error = 0;
    pm_callback_t cb = nullptr;
    const struct dev_pm_ops *ops;
    if (async_error)
        goto Complete;
    if (pm_wakeup_pending()) {
        async_error = -EBUSY;
        goto Complete;
    }
    if (dev->power.syscore || dev->power.direct_complete)
        goto Complete;
    dpm_wait_for_children(dev, async);
    // A child handled in parallel may have failed while we waited: then
    // this device stays up, as it would had the child gone first.
    if (async_error)
        goto Complete;
    ops = subsys_ops(dev);
    if (ops)
        cb = op(ops, state);
    if (!cb && dev->driver && dev->driver->pm)
        cb = op(dev->driver->pm, state);
    error = dpm_run_callback(cb, dev);
    if (!error)
        mark(dev);
    else
        async_error = error;
Complete:
    complete_all(&dev->power.completion);
    return error;
}

}  // namespace

extern "C" {

int __device_suspend_late(struct device *dev, pm_message_t state, bool async)
{
    __pm_runtime_disable(dev, false);
    return suspend_step(dev, state, async, pm_late_early_op,
                        [](struct device *d) { d->power.is_late_suspended = true; });
}

int __device_suspend_noirq(struct device *dev, pm_message_t state, bool async)
{
    return suspend_step(dev, state, async, pm_noirq_op,
                        [](struct device *d) { d->power.is_noirq_suspended = true; });
}

}  // extern "C"

namespace {

// The noirq and early resume steps: a device runs its callback only when
// the matching suspend step marked it, and loses the mark either way.
template <typename Marked>
int resume_step(struct device *dev, pm_message_t state, bool async,
                pm_callback_t (*op)(const struct dev_pm_ops *, pm_message_t), Marked marked)
{
    int error = 0;
    pm_callback_t cb = nullptr;
    const struct dev_pm_ops *ops;
    if (dev->power.syscore || dev->power.direct_complete || !marked(dev, false))
        return 0;
    dpm_wait(dev->parent, async);
    ops = subsys_ops(dev);
    if (ops)
        cb = op(ops, state);
    if (!cb && dev->driver && dev->driver->pm)
        cb = op(dev->driver->pm, state);
    error = dpm_run_callback(cb, dev);
    marked(dev, true);
    return error;
}

}  // namespace

extern "C" {

int device_resume_noirq(struct device *dev, pm_message_t state, bool async)
{
    int error = resume_step(dev, state, async, pm_noirq_op, [](struct device *d, bool clear) {
        bool was = d->power.is_noirq_suspended;
        if (clear)
            d->power.is_noirq_suspended = false;
        return was;
    });
    complete_all(&dev->power.completion);
    return error;
}

int device_resume_early(struct device *dev, pm_message_t state, bool async)
{
    int error = resume_step(dev, state, async, pm_late_early_op, [](struct device *d, bool clear) {
        bool was = d->power.is_late_suspended;
        if (clear)
            d->power.is_late_suspended = false;
        return was;
    });
    pm_runtime_enable(dev);
    complete_all(&dev->power.completion);
    return error;
}

int device_resume(struct device *dev, pm_message_t state, bool async)
{
    pm_callback_t cb = nullptr;
    const struct dev_pm_ops *ops;
    int error = 0;
    if (dev->power.syscore)
        goto Complete;
    if (dev->power.direct_complete) {
        pm_runtime_enable(dev);
        goto Complete;
    }
    dpm_wait(dev->parent, async);
    device_lock(dev);
    dev->power.is_prepared = false;
    if (dev->power.is_suspended) {
        ops = subsys_ops(dev);
        if (ops)
            cb = pm_op(ops, state);
        else if (dev->class_ && dev->class_->resume)
            cb = dev->class_->resume;
        else if (dev->bus && dev->bus->resume)
            cb = dev->bus->resume;
        // The driver's table fills an empty slot, never a legacy callback.
        if (!cb && dev->driver && dev->driver->pm)
            cb = pm_op(dev->driver->pm, state);
        error = dpm_run_callback(cb, dev);
        dev->power.is_suspended = false;
    }
    device_unlock(dev);
Complete:
    complete_all(&dev->power.completion);
    return error;
}

void device_complete(struct device *dev, pm_message_t state)
{
    if (dev->power.syscore)
        return;
    device_lock(dev);
    void (*cb)(struct device *) = nullptr;
    const struct dev_pm_ops *ops = subsys_ops(dev);
    if (ops)
        cb = ops->complete;
    if (!cb && dev->driver && dev->driver->pm)
        cb = dev->driver->pm->complete;
    if (cb)
        cb(dev);
    device_unlock(dev);
    (void)__pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC);
}

static pm_message_t resume_event(pm_message_t sleep_state)
{
    switch (sleep_state.event) {
    case PM_EVENT_SUSPEND:
        return PMSG_RESUME;
    case PM_EVENT_FREEZE:
    case PM_EVENT_QUIESCE:
        return (pm_message_t){PM_EVENT_RECOVER};
    case PM_EVENT_HIBERNATE:
        return (pm_message_t){PM_EVENT_RESTORE};
    }
    return PMSG_ON;
}

using step_fn = int (*)(struct device *, pm_message_t, bool);

// The asynchronous workers: the step with the phase's event; a failed
// suspend-side step also names the device in the statistics.
static void run_async_step(struct device *dev, step_fn step, bool suspend_side)
{
    pm_message_t state = pm_transition;
    int error = step(dev, state, true);
    if (error) {
        if (suspend_side)
            dpm_save_failed_dev(dev_name(dev));
        pm_dev_err(dev, state, " async", error);
    }
    put_device(dev);
}

void async_suspend(void *data, async_cookie_t)
{
    run_async_step(static_cast<struct device *>(data), __device_suspend, true);
}
void async_suspend_late(void *data, async_cookie_t)
{
    run_async_step(static_cast<struct device *>(data), __device_suspend_late, true);
}
void async_suspend_noirq(void *data, async_cookie_t)
{
    run_async_step(static_cast<struct device *>(data), __device_suspend_noirq, true);
}
void async_resume_noirq(void *data, async_cookie_t)
{
    run_async_step(static_cast<struct device *>(data), device_resume_noirq, false);
}
void async_resume_early(void *data, async_cookie_t)
{
    run_async_step(static_cast<struct device *>(data), device_resume_early, false);
}
void async_resume(void *data, async_cookie_t)
{
    run_async_step(static_cast<struct device *>(data), device_resume, false);
}

// One suspend-side loop: from the tail of `from` to the head of `to`.
// Returns the first synchronous failure, else the first a worker set.
static int dpm_suspend_loop(struct list_head *from, struct list_head *to, pm_message_t state, const char *info,
                     step_fn step, async_func_t worker)
{
    int error = 0;
    mutex_lock(&dpm_list_mtx);
    pm_transition = state;
    phase_async = pm_async_enabled;
    async_error = 0;
    while (!list_empty(from)) {
        struct device *dev = to_device(from->prev);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        reinit_completion(&dev->power.completion);
        if (is_async(dev)) {
            get_device(dev);  // dropped by the worker
            async_schedule(worker, dev);
        } else {
            error = step(dev, state, false);
        }
        mutex_lock(&dpm_list_mtx);
        if (error) {
            pm_dev_err(dev, state, info, error);
            dpm_save_failed_dev(dev_name(dev));
            put_device(dev);
            break;
        }
        if (!list_empty(&dev->power.entry))
            list_move(&dev->power.entry, to);
        put_device(dev);
        if (async_error)
            break;
    }
    mutex_unlock(&dpm_list_mtx);
    async_synchronize_full();
    if (!error)
        error = async_error;
    return error;
}

// One resume-side loop: from the head of `from` to the tail of `to`. The
// asynchronous devices are all scheduled first, parents before children;
// the noirq and early phases move a device before its step, the resume
// phase after it.
static void dpm_resume_loop(struct list_head *from, struct list_head *to, pm_message_t state, const char *info,
                     step_fn step, async_func_t worker, bool move_first, int *counter,
                     enum suspend_stat_step stat_step)
{
    mutex_lock(&dpm_list_mtx);
    pm_transition = state;
    phase_async = pm_async_enabled;
    struct device *dev;
    list_for_each_entry(dev, from, power.entry)
    {
        reinit_completion(&dev->power.completion);
        if (is_async(dev)) {
            get_device(dev);  // dropped by the worker
            async_schedule(worker, dev);
        }
    }
    while (!list_empty(from)) {
        dev = to_device(from->next);
        get_device(dev);
        if (move_first)
            list_move_tail(&dev->power.entry, to);
        if (!is_async(dev)) {
            mutex_unlock(&dpm_list_mtx);
            int error = step(dev, state, false);
            if (error) {
                (*counter)++;
                dpm_save_failed_step(stat_step);
                dpm_save_failed_dev(dev_name(dev));
                pm_dev_err(dev, state, info, error);
            }
            mutex_lock(&dpm_list_mtx);
        }
        if (!move_first && !list_empty(&dev->power.entry))
            list_move_tail(&dev->power.entry, to);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    async_synchronize_full();
}

void __suspend_report_result(const char *function, void *fn, int ret)
{
    if (ret)
        printk(KERN_ERR "%s(): %pF returns %d\n", function, fn, ret);
}

const char *pm_verb(int event)
{
    switch (event) {
    case PM_EVENT_SUSPEND:
        return "suspend";
    case PM_EVENT_RESUME:
        return "resume";
    case PM_EVENT_FREEZE:
        return "freeze";
    case PM_EVENT_QUIESCE:
        return "quiesce";
    case PM_EVENT_HIBERNATE:
        return "hibernate";
    case PM_EVENT_THAW:
        return "thaw";
    case PM_EVENT_RESTORE:
        return "restore";
    case PM_EVENT_RECOVER:
        return "recover";
    default:
        return "(unknown PM event)";
    }
}

void device_pm_sleep_init(struct device *dev)
{
    dev->power.is_prepared = false;
    dev->power.is_suspended = false;
    dev->power.is_noirq_suspended = false;
    dev->power.is_late_suspended = false;
    init_completion(&dev->power.completion);
    complete_all(&dev->power.completion);
    dev->power.wakeup = nullptr;
    INIT_LIST_HEAD(&dev->power.entry);
}

void device_pm_init(struct device *dev)
{
    if (!dev->power.early_init) {
        spin_lock_init(&dev->power.lock);
        dev->power.qos = nullptr;
        dev->power.early_init = true;
    }
    device_pm_sleep_init(dev);
    pm_runtime_init(dev);
}

void device_pm_lock(void) { mutex_lock(&dpm_list_mtx); }
void device_pm_unlock(void) { mutex_unlock(&dpm_list_mtx); }

void device_pm_add(struct device *dev)
{
    mutex_lock(&dpm_list_mtx);
    if (dev->parent && dev->parent->power.is_prepared)
        dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
    list_add_tail(&dev->power.entry, &dpm_list);
    mutex_unlock(&dpm_list_mtx);
}

void device_pm_remove(struct device *dev)
{
    complete_all(&dev->power.completion);
    mutex_lock(&dpm_list_mtx);
    list_del_init(&dev->power.entry);
    mutex_unlock(&dpm_list_mtx);
    (void)device_wakeup_disable(dev);
    pm_runtime_remove(dev);
}

// The callers hold the list lock.
void device_pm_move_before(struct device *deva, struct device *devb)
{
    list_move_tail(&deva->power.entry, &devb->power.entry);
}
void device_pm_move_after(struct device *deva, struct device *devb)
{
    list_move(&deva->power.entry, &devb->power.entry);
}
void device_pm_move_last(struct device *dev) { list_move_tail(&dev->power.entry, &dpm_list); }

void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
    if (!fn)
        return;
    mutex_lock(&dpm_list_mtx);
    struct device *dev;
    list_for_each_entry(dev, &dpm_list, power.entry) fn(dev, data);
    mutex_unlock(&dpm_list_mtx);
}

int device_pm_wait_for_dev(struct device *subordinate, struct device *dev)
{
    dpm_wait(dev, subordinate->power.async_suspend);
    return async_error;
}

int dpm_prepare(pm_message_t state)
{
    int error = 0;
    mutex_lock(&dpm_list_mtx);
    while (!list_empty(&dpm_list)) {
        struct device *dev = to_device(dpm_list.next);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        error = device_prepare(dev, state);
        mutex_lock(&dpm_list_mtx);
        if (error) {
            if (error == -EAGAIN) {
                put_device(dev);
                error = 0;
                continue;
            }
            printk(KERN_INFO "PM: Device %s not prepared for power transition: code %d\n", dev_name(dev), error);
            put_device(dev);
            break;
        }
        dev->power.is_prepared = true;
        if (!list_empty(&dev->power.entry))
            list_move_tail(&dev->power.entry, &dpm_prepared_list);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    return error;
}

int dpm_suspend(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    int error =
        dpm_suspend_loop(&dpm_prepared_list, &dpm_suspended_list, state, "", __device_suspend, async_suspend);
    if (error) {
        suspend_stats.failed_suspend++;
        dpm_save_failed_step(SUSPEND_SUSPEND);
    } else {
        dpm_show_time(starttime, state, nullptr);
    }
    return error;
}

int dpm_suspend_start(pm_message_t state)
{
    int error = dpm_prepare(state);
    if (error) {
        suspend_stats.failed_prepare++;
        dpm_save_failed_step(SUSPEND_PREPARE);
        return error;
    }
    return dpm_suspend(state);
}

int dpm_suspend_late(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    int error =
        dpm_suspend_loop(&dpm_suspended_list, &dpm_late_early_list, state, " late", __device_suspend_late,
                         async_suspend_late);
    if (error) {
        suspend_stats.failed_suspend_late++;
        dpm_save_failed_step(SUSPEND_SUSPEND_LATE);
        dpm_resume_early(resume_event(state));
    } else {
        dpm_show_time(starttime, state, "late");
    }
    return error;
}

int dpm_suspend_noirq(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    suspend_device_irqs();
    int error =
        dpm_suspend_loop(&dpm_late_early_list, &dpm_noirq_list, state, " noirq", __device_suspend_noirq,
                         async_suspend_noirq);
    if (error) {
        suspend_stats.failed_suspend_noirq++;
        dpm_save_failed_step(SUSPEND_SUSPEND_NOIRQ);
        dpm_resume_noirq(resume_event(state));
    } else {
        dpm_show_time(starttime, state, "noirq");
    }
    return error;
}

int dpm_suspend_end(pm_message_t state)
{
    int error = dpm_suspend_late(state);
    if (error)
        return error;
    error = dpm_suspend_noirq(state);
    if (error) {
        dpm_resume_early(resume_event(state));
        return error;
    }
    return 0;
}

void dpm_resume_noirq(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    dpm_resume_loop(&dpm_noirq_list, &dpm_late_early_list, state, " noirq", device_resume_noirq,
                    async_resume_noirq, true, &suspend_stats.failed_resume_noirq, SUSPEND_RESUME_NOIRQ);
    dpm_show_time(starttime, state, "noirq");
    resume_device_irqs();
}

void dpm_resume_early(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    dpm_resume_loop(&dpm_late_early_list, &dpm_suspended_list, state, " early", device_resume_early,
                    async_resume_early, true, &suspend_stats.failed_resume_early, SUSPEND_RESUME_EARLY);
    dpm_show_time(starttime, state, "early");
}

void dpm_resume_start(pm_message_t state)
{
    dpm_resume_noirq(state);
    dpm_resume_early(state);
}

void dpm_resume(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    async_error = 0;
    dpm_resume_loop(&dpm_suspended_list, &dpm_prepared_list, state, "", device_resume, async_resume, false,
                    &suspend_stats.failed_resume, SUSPEND_RESUME);
    dpm_show_time(starttime, state, nullptr);
}

void dpm_complete(pm_message_t state)
{
    LIST_HEAD(list);
    mutex_lock(&dpm_list_mtx);
    while (!list_empty(&dpm_prepared_list)) {
        struct device *dev = to_device(dpm_prepared_list.prev);
        get_device(dev);
        dev->power.is_prepared = false;
        list_move(&dev->power.entry, &list);
        mutex_unlock(&dpm_list_mtx);
        device_complete(dev, state);
        mutex_lock(&dpm_list_mtx);
        put_device(dev);
    }
    list_splice(&list, &dpm_list);
    mutex_unlock(&dpm_list_mtx);
}

void dpm_resume_end(pm_message_t state)
{
    dpm_resume(state);
    dpm_complete(state);
}

}  // extern "C"
