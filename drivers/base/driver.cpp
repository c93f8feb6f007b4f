// Drivers: registration on their bus, lookup, iteration over their bound
// devices and their attribute files; the module links of a driver.
#include "base.h"
#include <vexlo/string.h>

namespace {

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_driver(n)->device : nullptr;
}

}  // namespace

extern "C" {

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *, void *))
{
    struct klist_iter i;
    struct device *dev;
    int error = 0;
    if (!drv)
        return -EINVAL;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    while ((dev = next_device(&i)) && !error)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *dev;
    if (!drv || !drv->p)
        return nullptr;
    klist_iter_init_node(&drv->p->klist_devices, &i, (start ? &start->p->knode_driver : nullptr));
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_register(struct device_driver *drv)
{
    BUG_ON(!drv->bus->p);
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    struct device_driver *other = driver_find(drv->name, drv->bus);
    if (other) {
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return ret;
}

void driver_unregister(struct device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
    struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
    if (k) {
        // Drop the lookup reference: the caller only asks whether it exists.
        kobject_put(k);
        return to_driver(k)->driver;
    }
    return nullptr;
}

// Modules are not loadable yet: built-in drivers have no module object, so
// there is no "module" link to make.
void module_add_driver(struct module *mod, struct device_driver *drv) {}
void module_remove_driver(struct device_driver *drv) {}

}  // extern "C"
