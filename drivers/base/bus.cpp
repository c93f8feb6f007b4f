// Buses: registration and their directories, devices joining and leaving
// their bus, drivers joining it, the user-space probe and bind files,
// iteration, notifiers, subsystem interfaces and subsystem root devices.
#include "base.h"
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

struct kset *bus_kset;
struct kset *system_kset;

#define to_bus_attr(_attr) container_of(_attr, struct bus_attribute, attr)
#define to_drv_attr(_attr) container_of(_attr, struct driver_attribute, attr)

ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct driver_attribute *drv_attr = to_drv_attr(attr);
    return drv_attr->show ? drv_attr->show(to_driver(kobj)->driver, buf) : -EIO;
}
ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct driver_attribute *drv_attr = to_drv_attr(attr);
    return drv_attr->store ? drv_attr->store(to_driver(kobj)->driver, buf, count) : -EIO;
}
const struct sysfs_ops driver_sysfs_ops = {.show = drv_attr_show, .store = drv_attr_store};

void driver_release(struct kobject *kobj) { kfree(to_driver(kobj)); }
struct kobj_type driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops};

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct bus_attribute *bus_attr = to_bus_attr(attr);
    return bus_attr->show ? bus_attr->show(to_subsys_private(kobj)->bus, buf) : 0;
}
ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct bus_attribute *bus_attr = to_bus_attr(attr);
    return bus_attr->store ? bus_attr->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}
const struct sysfs_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};

void bus_release(struct kobject *kobj)
{
    struct subsys_private *priv = to_subsys_private(kobj);
    struct bus_type *bus = priv->bus;
    kfree(priv);
    bus->p = nullptr;
}
struct kobj_type bus_ktype = {.release = bus_release, .sysfs_ops = &bus_sysfs_ops};

int bus_uevent_filter(struct kset *kset, struct kobject *kobj) { return get_ktype(kobj) == &bus_ktype; }
const struct kset_uevent_ops bus_uevent_ops = {.filter = bus_uevent_filter};

struct bus_type *bus_get(struct bus_type *bus)
{
    if (bus) {
        kset_get(&bus->p->subsys);
        return bus;
    }
    return nullptr;
}
void bus_put(struct bus_type *bus)
{
    if (bus)
        kset_put(&bus->p->subsys);
}

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_bus(n)->device : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

void klist_devices_get(struct klist_node *n) { get_device(to_device_private_bus(n)->device); }
void klist_devices_put(struct klist_node *n) { put_device(to_device_private_bus(n)->device); }

ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
    struct bus_type *bus = bus_get(drv->bus);
    int err = -ENODEV;
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && dev->driver == drv) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        err = count;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}
struct driver_attribute driver_attr_unbind = __ATTR(unbind, 0200, nullptr, unbind_store);

ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
    struct bus_type *bus = bus_get(drv->bus);
    int err = -ENODEV;
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && dev->driver == nullptr && driver_match_device(drv, dev)) {
        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        err = driver_probe_device(drv, dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        if (err > 0)
            err = count;
        else if (err == 0)
            err = -ENODEV;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}
struct driver_attribute driver_attr_bind = __ATTR(bind, 0200, nullptr, bind_store);

ssize_t show_drivers_autoprobe(struct bus_type *bus, char *buf)
{
    return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}
ssize_t store_drivers_autoprobe(struct bus_type *bus, const char *buf, size_t count)
{
    bus->p->drivers_autoprobe = buf[0] != '0';
    return count;
}
ssize_t store_drivers_probe(struct bus_type *bus, const char *buf, size_t count)
{
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev)
        return -ENODEV;
    int err = 0;
    if (!dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        err = device_attach(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    put_device(dev);
    return err < 0 ? -EINVAL : (ssize_t)count;
}
struct bus_attribute bus_attr_drivers_probe = __ATTR(drivers_probe, 0200, nullptr, store_drivers_probe);
struct bus_attribute bus_attr_drivers_autoprobe =
    __ATTR(drivers_autoprobe, 0644, show_drivers_autoprobe, store_drivers_autoprobe);

ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&bus->p->subsys.kobj, action);
    return count;
}
struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);

ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&drv->p->kobj, action);
    return count;
}
struct driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, driver_uevent_store);

int match_name(struct device *dev, void *data)
{
    const char *name = static_cast<const char *>(data);
    return sysfs_streq(name, dev_name(dev));
}

int add_bind_files(struct device_driver *drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

void remove_bind_files(struct device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

int add_probe_files(struct bus_type *bus)
{
    int retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        return retval;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        bus_remove_file(bus, &bus_attr_drivers_probe);
    return retval;
}

void remove_probe_files(struct bus_type *bus)
{
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
}

int bus_add_groups(struct bus_type *bus, const struct attribute_group **groups)
{
    return sysfs_create_groups(&bus->p->subsys.kobj, groups);
}
void bus_remove_groups(struct bus_type *bus, const struct attribute_group **groups)
{
    sysfs_remove_groups(&bus->p->subsys.kobj, groups);
}

int device_add_attrs(struct bus_type *bus, struct device *dev)
{
    int error = 0;
    if (!bus->dev_attrs)
        return 0;
    for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
        error = device_create_file(dev, &bus->dev_attrs[i]);
        if (error) {
            while (--i >= 0)
                device_remove_file(dev, &bus->dev_attrs[i]);
            break;
        }
    }
    return error;
}

void device_remove_attrs(struct bus_type *bus, struct device *dev)
{
    if (bus->dev_attrs)
        for (int i = 0; bus->dev_attrs[i].attr.name; i++)
            device_remove_file(dev, &bus->dev_attrs[i]);
}

void system_root_device_release(struct device *dev) { kfree(dev); }

int subsys_register(struct bus_type *subsys, const struct attribute_group **groups,
                    struct kobject *parent_of_root)
{
    int err = bus_register(subsys);
    if (err < 0)
        return err;
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0)
        goto err_name;
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err < 0)
        goto err_dev_reg;
    subsys->dev_root = dev;
    return 0;
err_dev_reg:
    put_device(dev);
    dev = nullptr;
err_name:
    kfree(dev);
err_dev:
    bus_unregister(subsys);
    return err;
}

}  // namespace

extern "C" {

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
    if (!bus_get(bus))
        return -EINVAL;
    int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
    if (bus_get(bus)) {
        sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
        bus_put(bus);
    }
}

int bus_add_device(struct device *dev)
{
    struct bus_type *bus = bus_get(dev->bus);
    int error;
    if (!bus)
        return 0;
    error = device_add_attrs(bus, dev);
    if (error)
        goto out_put;
    error = device_add_groups(dev, bus->dev_groups);
    if (error)
        goto out_id;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_groups;
    error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;
out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->dev_groups);
out_id:
    device_remove_attrs(bus, dev);
out_put:
    bus_put(dev->bus);
    return error;
}

void bus_probe_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    struct subsys_interface *sif;
    if (!bus)
        return;
    if (bus->p->drivers_autoprobe) {
        int ret = device_attach(dev);
        WARN_ON(ret < 0);
    }
    mutex_lock(&bus->p->mutex);
    list_for_each_entry(sif, &bus->p->interfaces, node)
        if (sif->add_dev)
            sif->add_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);
}

void bus_remove_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    struct subsys_interface *sif;
    if (!bus)
        return;
    mutex_lock(&bus->p->mutex);
    list_for_each_entry(sif, &bus->p->interfaces, node)
        if (sif->remove_dev)
            sif->remove_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
    device_remove_attrs(dev->bus, dev);
    device_remove_groups(dev, dev->bus->dev_groups);
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);
    device_release_driver(dev);
    bus_put(dev->bus);
}

int bus_add_driver(struct device_driver *drv)
{
    struct bus_type *bus = bus_get(drv->bus);
    struct driver_private *priv;
    int error = 0;
    if (!bus)
        return -EINVAL;
    priv = static_cast<struct driver_private *>(kzalloc(sizeof(*priv), GFP_KERNEL));
    if (!priv) {
        error = -ENOMEM;
        goto out_put_bus;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;
    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (drv->bus->p->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_unregister;
    }
    module_add_driver(drv->owner, drv);
    error = driver_create_file(drv, &driver_attr_uevent);
    if (error)
        printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    error = driver_add_groups(drv, bus->drv_groups);
    if (error)
        printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs) {
        error = add_bind_files(drv);
        if (error)
            printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    }
    return 0;
out_unregister:
    if (klist_node_attached(&priv->knode_bus))
        klist_del(&priv->knode_bus);
    kobject_put(&priv->kobj);
    drv->p = nullptr;
out_put_bus:
    bus_put(bus);
    return error;
}

void bus_remove_driver(struct device_driver *drv)
{
    if (!drv->bus)
        return;
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_groups(drv, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    bus_put(drv->bus);
}

int bus_rescan_devices(struct bus_type *bus)
{
    struct klist_iter i;
    struct device *dev;
    int ret = 0;
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter_init(&bus->p->klist_devices, &i);
    while ((dev = next_device(&i)) && !ret) {
        if (!dev->driver) {
            if (dev->parent)
                device_lock(dev->parent);
            ret = device_attach(dev);
            if (dev->parent)
                device_unlock(dev->parent);
            ret = ret < 0 ? ret : 0;
        }
    }
    klist_iter_exit(&i);
    return ret;
}

int device_reprobe(struct device *dev)
{
    if (dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    if (dev->parent)
        device_lock(dev->parent);
    int ret = device_attach(dev);
    if (dev->parent)
        device_unlock(dev->parent);
    return ret < 0 ? ret : 0;
}

int bus_register(struct bus_type *bus)
{
    int retval;
    auto *priv = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    bus->p = priv;
    BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
    retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval)
        goto out;
    priv->subsys.kobj.kset = bus_kset;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;
    retval = kset_register(&priv->subsys);
    if (retval)
        goto out;
    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    INIT_LIST_HEAD(&priv->interfaces);
    mutex_init(&priv->mutex);
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);
    retval = add_probe_files(bus);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_add_groups(bus, bus->bus_groups);
    if (retval)
        goto bus_groups_fail;
    return 0;
bus_groups_fail:
    remove_probe_files(bus);
bus_probe_files_fail:
    kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
    kset_unregister(bus->p->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    kset_unregister(&bus->p->subsys);
    return retval;
out:
    kfree(bus->p);
    bus->p = nullptr;
    return retval;
}

void bus_unregister(struct bus_type *bus)
{
    if (bus->dev_root)
        device_unregister(bus->dev_root);
    bus_remove_groups(bus, bus->bus_groups);
    remove_probe_files(bus);
    kset_unregister(bus->p->drivers_kset);
    kset_unregister(bus->p->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus) { return &bus->p->subsys; }
struct klist *bus_get_device_klist(struct bus_type *bus) { return &bus->p->klist_devices; }

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
                     int (*fn)(struct device *, void *))
{
    struct klist_iter i;
    struct device *dev;
    int error = 0;
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter_init_node(&bus->p->klist_devices, &i, (start ? &start->p->knode_bus : nullptr));
    while ((dev = next_device(&i)) && !error)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *dev;
    if (!bus || !bus->p)
        return nullptr;
    klist_iter_init_node(&bus->p->klist_devices, &i, (start ? &start->p->knode_bus : nullptr));
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
    return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *, void *))
{
    struct klist_iter i;
    struct device_driver *drv;
    int error = 0;
    if (!bus)
        return -EINVAL;
    klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    return error;
}

void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b))
{
    LIST_HEAD(sorted_devices);
    struct device_private *dev_prv, *tmp_prv, *b;
    struct klist *device_klist = bus_get_device_klist(bus);
    spin_lock(&device_klist->k_lock);
    list_for_each_entry_safe(dev_prv, tmp_prv, &device_klist->k_list, knode_bus.n_node) {
        struct list_head *pos = &sorted_devices;
        list_for_each_entry(b, &sorted_devices, knode_bus.n_node) {
            if (compare(dev_prv->device, b->device) <= 0) {
                pos = &b->knode_bus.n_node;
                break;
            }
        }
        list_move_tail(&dev_prv->knode_bus.n_node, pos);
    }
    list_splice(&sorted_devices, &device_klist->k_list);
    spin_unlock(&device_klist->k_lock);
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
                          const struct device_type *type)
{
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
    iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
    for (;;) {
        struct klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        struct device *dev = to_device_private_bus(knode)->device;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
    struct klist_iter i;
    struct device *dev;
    if (!subsys)
        return nullptr;
    if (hint) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = next_device(&i))) {
        if (dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
    }
    klist_iter_exit(&i);
    return nullptr;
}

int subsys_interface_register(struct subsys_interface *sif)
{
    struct bus_type *subsys;
    struct subsys_dev_iter iter;
    struct device *dev;
    if (!sif || !sif->subsys)
        return -ENODEV;
    subsys = bus_get(sif->subsys);
    if (!subsys)
        return -EINVAL;
    mutex_lock(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
    struct subsys_dev_iter iter;
    struct device *dev;
    if (!sif || !sif->subsys)
        return;
    struct bus_type *subsys = sif->subsys;
    mutex_lock(&subsys->p->mutex);
    list_del_init(&sif->node);
    if (sif->remove_dev) {
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->remove_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    bus_put(subsys);
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    struct kobject *virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

int buses_init(void)
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}

}  // extern "C"
