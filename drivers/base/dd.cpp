// Binding devices to drivers: matching and probing, the probe counter,
// unbinding, and the deferred-probe lists retried whenever a device binds.
#include "base.h"
#include <vexlo/init.h>
#include <vexlo/sched.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

namespace {

// deferred_probe_mutex guards both lists and every device's deferred_probe link.
DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
bool driver_deferred_probe_enable;
atomic_t probe_count = ATOMIC_INIT(0);
// Woken whenever a probe ends; waiters sleep until probe_count reads 0.
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

// The work item of "deferwq": retries the active list one device at a time.
void deferred_probe_work_func(struct work_struct *work)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        struct device_private *priv =
            list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
        struct device *dev = get_device(priv->device);
        list_del_init(&priv->deferred_probe);
        mutex_unlock(&deferred_probe_mutex);
        device_pm_lock();
        device_pm_move_last(dev);
        device_pm_unlock();
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}

// Ordered: deferred devices are retried one at a time, in list order.
struct workqueue_struct *deferred_wq;
struct work_struct deferred_probe_work = {
    ATOMIC_INIT((int)WORK_DATA_STATIC_INIT), LIST_HEAD_INIT(deferred_probe_work.entry),
    deferred_probe_work_func};

void queue_deferred_work() { queue_work(deferred_wq, &deferred_probe_work); }

void driver_deferred_probe_add(struct device *dev)
{
    mutex_lock(&deferred_probe_mutex);
    if (list_empty(&dev->p->deferred_probe))
        list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
    mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger()
{
    if (!driver_deferred_probe_enable)
        return;
    mutex_lock(&deferred_probe_mutex);
    atomic_inc(&deferred_trigger_count);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    mutex_unlock(&deferred_probe_mutex);
    queue_deferred_work();
}

void driver_bound(struct device *dev)
{
    if (klist_node_attached(&dev->p->knode_driver)) {
        printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

int driver_sysfs_add(struct device *dev)
{
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret == 0) {
        ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
        if (ret)
            sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    }
    return ret;
}

void driver_sysfs_remove(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

int really_probe(struct device *dev, struct device_driver *drv)
{
    int ret = 0;
    int local_trigger_count = atomic_read(&deferred_trigger_count);
    atomic_inc(&probe_count);
    WARN_ON(!list_empty(&dev->devres_head));
    dev->driver = drv;
    if (driver_sysfs_add(dev)) {
        printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        goto probe_failed;
    }
    if (dev->pm_domain && dev->pm_domain->activate) {
        ret = dev->pm_domain->activate(dev);
        if (ret)
            goto probe_failed;
    }
    if (dev->bus->probe) {
        ret = dev->bus->probe(dev);
        if (ret)
            goto probe_failed;
    } else if (drv->probe) {
        ret = drv->probe(dev);
        if (ret)
            goto probe_failed;
    }
    if (dev->pm_domain && dev->pm_domain->sync)
        dev->pm_domain->sync(dev);
    driver_bound(dev);
    ret = 1;
    goto done;

probe_failed:
    devres_release_all(dev);
    driver_sysfs_remove(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    switch (ret) {
    case -EPROBE_DEFER:
        driver_deferred_probe_add(dev);
        // A device that became ready for this one meanwhile is retried now.
        if (local_trigger_count != atomic_read(&deferred_trigger_count))
            driver_deferred_probe_trigger();
        break;
    case -ENODEV:
    case -ENXIO:
        break;
    default:
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
    }
    ret = 0;
done:
    atomic_dec(&probe_count);
    wake_up(&probe_waitqueue);
    return ret;
}

int __device_attach(struct device_driver *drv, void *data)
{
    struct device *dev = static_cast<struct device *>(data);
    if (!driver_match_device(drv, dev))
        return 0;
    return driver_probe_device(drv, dev);
}

int __driver_attach(struct device *dev, void *data)
{
    struct device_driver *drv = static_cast<struct device_driver *>(data);
    if (!driver_match_device(drv, dev))
        return 0;
    if (dev->parent)
        device_lock(dev->parent);
    device_lock(dev);
    if (!dev->driver)
        driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent)
        device_unlock(dev->parent);
    return 0;
}

void __device_release_driver(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (!drv)
        return;
    driver_sysfs_remove(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    klist_remove(&dev->p->knode_driver);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

}  // namespace

extern "C" {

void driver_deferred_probe_del(struct device *dev)
{
    mutex_lock(&deferred_probe_mutex);
    if (!list_empty(&dev->p->deferred_probe))
        list_del_init(&dev->p->deferred_probe);
    mutex_unlock(&deferred_probe_mutex);
}

static int __init deferred_probe_initcall(void)
{
    deferred_wq = create_singlethread_workqueue("deferwq");
    if (WARN_ON(!deferred_wq))
        return -ENOMEM;
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    flush_workqueue(deferred_wq);
    return 0;
}
late_initcall(deferred_probe_initcall);

int device_bind_driver(struct device *dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    return ret;
}

int driver_probe_done(void) { return atomic_read(&probe_count) ? -EBUSY : 0; }

void wait_for_device_probe(void)
{
    wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
    if (!device_is_registered(dev))
        return -ENODEV;
    return really_probe(dev, drv);
}

int device_attach(struct device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (dev->driver) {
        if (klist_node_attached(&dev->p->knode_driver)) {
            ret = 1;
            goto out_unlock;
        }
        ret = device_bind_driver(dev);
        if (ret == 0)
            ret = 1;
        else {
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
    }
out_unlock:
    device_unlock(dev);
    return ret;
}

int driver_attach(struct device_driver *drv)
{
    return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach);
}

void device_release_driver(struct device *dev)
{
    device_lock(dev);
    __device_release_driver(dev);
    device_unlock(dev);
}

void driver_detach(struct device_driver *drv)
{
    for (;;) {
        spin_lock(&drv->p->klist_devices.k_lock);
        if (list_empty(&drv->p->klist_devices.k_list)) {
            spin_unlock(&drv->p->klist_devices.k_lock);
            break;
        }
        struct device_private *dev_prv =
            list_entry(drv->p->klist_devices.k_list.prev, struct device_private, knode_driver.n_node);
        struct device *dev = dev_prv->device;
        get_device(dev);
        spin_unlock(&drv->p->klist_devices.k_lock);
        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        if (dev->driver == drv)
            __device_release_driver(dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        put_device(dev);
    }
}

}  // extern "C"
