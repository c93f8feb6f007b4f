/* Records the parts of the driver model share among themselves. */
#pragma once

#include <vexlo/device.h>

struct subsys_private {
    struct kset subsys;
    struct kset *devices_kset;
    struct list_head interfaces;
    struct mutex mutex;  // "subsys mutex": interfaces, class device list changes
    struct kset *drivers_kset;
    struct klist klist_devices;
    struct klist klist_drivers;
    struct blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1;
    struct bus_type *bus;
    struct kset glue_dirs;
    struct class_ *class_;
};

static inline struct subsys_private *to_subsys_private(struct kobject *kobj)
{
    return container_of(kobj, struct subsys_private, subsys.kobj);
}

struct driver_private {
    struct kobject kobj;
    struct klist klist_devices;
    struct klist_node knode_bus;
    struct module_kobject *mkobj;
    struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *obj)
{
    return container_of(obj, struct driver_private, kobj);
}

static inline struct device_private *to_device_private_parent(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_parent);
}
static inline struct device_private *to_device_private_driver(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_driver);
}
static inline struct device_private *to_device_private_bus(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_bus);
}

__BEGIN_C
extern struct kset *devices_kset;
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
void driver_detach(struct device_driver *drv);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_deferred_probe_del(struct device *dev);
int devtmpfs_init(void);
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
int platform_bus_init(void);
void cpu_dev_init(void);
void container_dev_init(void);
void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);
__END_C

static inline int driver_match_device(struct device_driver *drv, struct device *dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}
