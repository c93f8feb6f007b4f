// The device core: initialising, adding and deleting devices, reference
// counting and release, glue directories of class devices, renaming and
// moving, class-device creation, root devices, online and offline, shutdown
// and the top-level directories of the model.
#include "base.h"
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/moduleparam.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
int sysfs_deprecated = 1;
struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
int (*platform_notify)(struct device *dev);
int (*platform_notify_remove)(struct device *dev);
// The block layer's class and partition type; absent until it registers them.
__weak struct class_ block_class;
__weak struct device_type part_type;
}

namespace {

DEFINE_MUTEX(device_hotplug_lock);
DEFINE_MUTEX(gdp_mutex);  // glue directories: creation and dropping

int sysfs_deprecated_setup(char *arg)
{
    long v;
    if (kstrtol(arg, 10, &v) == 0)
        sysfs_deprecated = (int)v;
    return 1;
}
__setup("sysfs.deprecated=", sysfs_deprecated_setup);

bool device_is_not_partition(struct device *dev) { return !(dev->type == &part_type); }

#define to_dev_attr(_attr) container_of(_attr, struct device_attribute, attr)

ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct device_attribute *dev_attr = to_dev_attr(attr);
    struct device *dev = kobj_to_dev(kobj);
    ssize_t ret = -EIO;
    if (dev_attr->show)
        ret = dev_attr->show(dev, dev_attr, buf);
    if (ret >= (ssize_t)4096)
        printk("dev_attr_show: %pF returned bad count\n", (void *)dev_attr->show);
    return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct device_attribute *dev_attr = to_dev_attr(attr);
    struct device *dev = kobj_to_dev(kobj);
    return dev_attr->store ? dev_attr->store(dev, dev_attr, buf, count) : -EIO;
}

const struct sysfs_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_store,
};

void device_release(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    struct device_private *p = dev->p;
    devres_release_all(dev);
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
             dev_name(dev));
    kfree(p);
}

const void *device_namespace(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type)
        return dev->class_->namespace_(dev);
    return nullptr;
}

struct kobj_type device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
};

int dev_uevent_filter(struct kset *kset, struct kobject *kobj)
{
    if (get_ktype(kobj) == &device_ktype) {
        struct device *dev = kobj_to_dev(kobj);
        if (dev->bus)
            return 1;
        if (dev->class_)
            return 1;
    }
    return 0;
}

const char *dev_uevent_name(struct kset *kset, struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

int dev_uevent(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env)
{
    struct device *dev = kobj_to_dev(kobj);
    int retval = 0;
    if (MAJOR(dev->devt)) {
        const char *tmp;
        umode_t mode = 0;
        kuid_t uid = 0;
        kgid_t gid = 0;
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid)
                add_uevent_var(env, "DEVUID=%u", uid);
            if (gid)
                add_uevent_var(env, "DEVGID=%u", gid);
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    if (dev->bus && dev->bus->uevent)
        retval = dev->bus->uevent(dev, env);
    if (dev->class_ && dev->class_->dev_uevent)
        retval = dev->class_->dev_uevent(dev, env);
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

const struct kset_uevent_ops device_uevent_ops = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

ssize_t uevent_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct kobject *top_kobj = &dev->kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return 0;
    struct kset *kset = top_kobj->kset;
    if (!kset->uevent_ops || !kset->uevent_ops->uevent)
        return 0;
    if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
        return 0;
    auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    size_t count = 0;
    if (kset->uevent_ops->uevent(kset, &dev->kobj, env) == 0)
        for (int i = 0; i < env->envp_idx; i++)
            count += sprintf(&buf[count], "%s\n", env->envp[i]);
    kfree(env);
    return count;
}

ssize_t uevent_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&dev->kobj, action);
    else
        dev_err(dev, "uevent: unknown action-string\n");
    return count;
}
DEVICE_ATTR_RW(uevent);

ssize_t online_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sprintf(buf, "%u\n", val);
}

ssize_t online_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    bool val;
    int ret = strtobool(buf, &val);
    if (ret < 0)
        return ret;
    ret = lock_device_hotplug_sysfs();
    if (ret)
        return ret;
    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    return ret < 0 ? ret : (ssize_t)count;
}
DEVICE_ATTR_RW(online);

ssize_t dev_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
DEVICE_ATTR_RO(dev);

int device_add_attrs(struct device *dev)
{
    struct class_ *cls = dev->class_;
    const struct device_type *type = dev->type;
    int error;
    if (cls) {
        error = device_add_groups(dev, cls->dev_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_groups;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;
    if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_remove_dev_groups;
    }
    return 0;
err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

void device_remove_attrs(struct device *dev)
{
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
}

void klist_children_get(struct klist_node *n)
{
    get_device(to_device_private_parent(n)->device);
}
void klist_children_put(struct klist_node *n)
{
    put_device(to_device_private_parent(n)->device);
}

// Glue directories: a class's devices under a non-class parent meet in one
// directory named after the class.
struct class_dir {
    struct kobject kobj;
    struct class_ *class_;
};

void class_dir_release(struct kobject *kobj) { kfree(container_of(kobj, struct class_dir, kobj)); }

const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
    return container_of(kobj, struct class_dir, kobj)->class_->ns_type;
}

struct kobj_type class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = class_dir_child_ns_type,
};

struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj)
{
    auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
    if (!dir)
        return nullptr;
    dir->class_ = cls;
    kobject_init(&dir->kobj, &class_dir_ktype);
    dir->kobj.kset = &cls->p->glue_dirs;
    if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name)) {
        kobject_put(&dir->kobj);
        return nullptr;
    }
    return &dir->kobj;
}

struct kobject *virtual_dir;

struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
    if (dev->class_) {
        struct kobject *kobj = nullptr;
        struct kobject *parent_kobj;
        struct kobject *k;
        if (sysfs_deprecated && dev->class_ == &block_class) {
            if (parent && parent->class_ == &block_class)
                return &parent->kobj;
            return &block_class.p->subsys.kobj;
        }
        if (parent == nullptr)
            parent_kobj = virtual_device_parent(dev);
        else if (parent->class_ && !dev->class_->ns_type)
            return &parent->kobj;
        else
            parent_kobj = &parent->kobj;
        mutex_lock(&gdp_mutex);
        spin_lock(&dev->class_->p->glue_dirs.list_lock);
        list_for_each_entry(k, &dev->class_->p->glue_dirs.list, entry) {
            if (k->parent == parent_kobj) {
                kobj = kobject_get(k);
                break;
            }
        }
        spin_unlock(&dev->class_->p->glue_dirs.list_lock);
        if (kobj) {
            mutex_unlock(&gdp_mutex);
            return kobj;
        }
        k = class_dir_create_and_add(dev->class_, parent_kobj);
        mutex_unlock(&gdp_mutex);
        return k;
    }
    if (!parent && dev->bus && dev->bus->dev_root)
        return &dev->bus->dev_root->kobj;
    if (parent)
        return &parent->kobj;
    return nullptr;
}

void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
    if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->p->glue_dirs)
        return;
    mutex_lock(&gdp_mutex);
    kobject_put(glue_dir);
    mutex_unlock(&gdp_mutex);
}

void cleanup_device_parent(struct device *dev) { cleanup_glue_dir(dev, dev->kobj.parent); }

int device_add_class_symlinks(struct device *dev)
{
    int error;
    if (!dev->class_)
        return 0;
    error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
    if (error)
        return error;
    if (dev->parent && device_is_not_partition(dev)) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    if (sysfs_deprecated && dev->class_ == &block_class)
        return 0;
    error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;
out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

void device_remove_class_symlinks(struct device *dev)
{
    if (!dev->class_)
        return;
    if (dev->parent && device_is_not_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    if (sysfs_deprecated && dev->class_ == &block_class)
        return;
    sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

struct kobject *device_to_dev_kobj(struct device *dev)
{
    if (dev->class_)
        return dev->class_->dev_kobj;
    return sysfs_dev_char_kobj;
}

int device_create_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];
    if (!kobj)
        return 0;
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[15];
    if (kobj) {
        snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
        sysfs_remove_link(kobj, devt_str);
    }
}

void device_create_release(struct device *dev) { kfree(dev); }

struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt,
                                          void *drvdata, const struct attribute_group **groups,
                                          const char *fmt, va_list args)
{
    struct device *dev = nullptr;
    int retval = -ENODEV;
    if (cls == nullptr || IS_ERR(cls))
        goto error;
    dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
    if (!dev) {
        retval = -ENOMEM;
        goto error;
    }
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (retval)
        goto error;
    retval = device_add(dev);
    if (retval)
        goto error;
    return dev;
error:
    put_device(dev);
    return static_cast<struct device *>(ERR_PTR(retval));
}

int __match_devt(struct device *dev, const void *data)
{
    return dev->devt == *static_cast<const dev_t *>(data);
}

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_parent(n)->device : nullptr;
}

struct root_device {
    struct device dev;
    struct module *owner;
};

void root_device_release(struct device *dev) { kfree(container_of(dev, struct root_device, dev)); }

int device_check_offline(struct device *dev, void *not_used)
{
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline) ? -EBUSY : 0;
}

}  // namespace

extern "C" {

int lock_device_hotplug_sysfs(void)
{
    if (mutex_trylock(&device_hotplug_lock))
        return 0;
    // Sleep 5 ms and have the write restarted; the sleep comes with timers.
    return -ERESTARTSYS;
}
void lock_device_hotplug(void) { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug(void) { mutex_unlock(&device_hotplug_lock); }

ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    char *end;
    unsigned long val = simple_strtoul(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *static_cast<unsigned long *>(ea->var) = val;
    return size;
}
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, 4096, "%lx\n", *static_cast<unsigned long *>(ea->var));
}
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    char *end;
    long val = simple_strtol(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *static_cast<int *>(ea->var) = (int)val;
    return size;
}
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, 4096, "%d\n", *static_cast<int *>(ea->var));
}
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    if (strtobool(buf, static_cast<bool *>(ea->var)) < 0)
        return -EINVAL;
    return size;
}
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, 4096, "%d\n", *static_cast<bool *>(ea->var));
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    if (!dev)
        return 0;
    WARN(((attr->attr.mode & 0222) && !attr->store), "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    WARN(((attr->attr.mode & 0444) && !attr->show), "Attribute %s: read permission without 'show'\n",
         attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
    return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
    sysfs_remove_groups(&dev->kobj, groups);
}

void device_initialize(struct device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    device_pm_init(dev);
}

struct kobject *virtual_device_parent(struct device *dev)
{
    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

int device_private_init(struct device *dev)
{
    dev->p = static_cast<struct device_private *>(kzalloc(sizeof(*dev->p), GFP_KERNEL));
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_probe);
    return 0;
}

int device_add(struct device *dev)
{
    struct device *parent = nullptr;
    struct kobject *kobj;
    struct class_interface *class_intf;
    int error = -EINVAL;

    dev = get_device(dev);
    if (!dev)
        goto done;
    if (!dev->p) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }
    if (dev->init_name) {
        dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    }
    if (!dev_name(dev) && dev->bus && dev->bus->dev_name)
        dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    if (!dev_name(dev)) {
        error = -EINVAL;
        goto name_error;
    }

    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (kobj)
        dev->kobj.parent = kobj;
    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error)
        goto Error;
    if (platform_notify)
        platform_notify(dev);
    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attrError;
    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = bus_add_device(dev);
    if (error)
        goto BusError;
    error = dpm_sysfs_add(dev);
    if (error)
        goto DPMError;
    device_pm_add(dev);
    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto DevAttrError;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto SysEntryError;
        devtmpfs_create_node(dev);
    }
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    bus_probe_device(dev);
    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
    if (dev->class_) {
        mutex_lock(&dev->class_->p->mutex);
        klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
        list_for_each_entry(class_intf, &dev->class_->p->interfaces, node)
            if (class_intf->add_dev)
                class_intf->add_dev(dev, class_intf);
        mutex_unlock(&dev->class_->p->mutex);
    }
done:
    put_device(dev);
    return error;
SysEntryError:
    if (MAJOR(dev->devt))
        device_remove_file(dev, &dev_attr_dev);
DevAttrError:
    device_pm_remove(dev);
    dpm_sysfs_remove(dev);
DPMError:
    bus_remove_device(dev);
BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    device_remove_file(dev, &dev_attr_uevent);
attrError:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    cleanup_glue_dir(dev, dev->kobj.parent);
    kobject_del(&dev->kobj);
Error:
    cleanup_device_parent(dev);
    put_device(parent);
name_error:
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

int device_register(struct device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

struct device *get_device(struct device *dev)
{
    return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

void device_del(struct device *dev)
{
    struct device *parent = dev->parent;
    struct class_interface *class_intf;

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
    dpm_sysfs_remove(dev);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (dev->class_) {
        device_remove_class_symlinks(dev);
        mutex_lock(&dev->class_->p->mutex);
        list_for_each_entry(class_intf, &dev->class_->p->interfaces, node)
            if (class_intf->remove_dev)
                class_intf->remove_dev(dev, class_intf);
        klist_del(&dev->knode_class);
        mutex_unlock(&dev->class_->p->mutex);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    device_pm_remove(dev);
    driver_deferred_probe_del(dev);
    if (platform_notify_remove)
        platform_notify_remove(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_REMOVED_DEVICE, dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    cleanup_device_parent(dev);
    kobject_del(&dev->kobj);
    put_device(parent);
}

void device_unregister(struct device *dev)
{
    device_del(dev);
    put_device(dev);
}

const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
                               const char **tmp)
{
    *tmp = nullptr;
    if (dev->type && dev->type->devnode)
        *tmp = dev->type->devnode(dev, mode, uid, gid);
    if (*tmp)
        return *tmp;
    if (dev->class_ && dev->class_->devnode)
        *tmp = dev->class_->devnode(dev, mode);
    if (*tmp)
        return *tmp;
    if (strchr(dev_name(dev), '!') == nullptr)
        return dev_name(dev);
    char *s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c = s; (c = strchr(c, '!')); c++)
        *c = '/';
    *tmp = s;
    return s;
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *child;
    int error = 0;
    if (!parent->p)
        return 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)) && !error)
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
    struct klist_iter i;
    struct device *child;
    if (!parent || !parent->p)
        return nullptr;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)))
        if (match(child, data) && get_device(child))
            break;
    klist_iter_exit(&i);
    return child;
}

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list args)
{
    return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
    va_end(vargs);
    return dev;
}

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
                                         void *drvdata, const struct attribute_group **groups,
                                         const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(struct class_ *cls, dev_t devt)
{
    struct device *dev = class_find_device(cls, nullptr, &devt, __match_devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

int device_rename(struct device *dev, const char *new_name)
{
    struct kobject *kobj = &dev->kobj;
    char *old_device_name = nullptr;
    int error;
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->class_) {
        error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_device_name, new_name,
                                     kobject_namespace(kobj));
        if (error)
            goto out;
    }
    error = kobject_rename(kobj, new_name);
out:
    put_device(dev);
    kfree(old_device_name);
    return error;
}

int device_move(struct device *dev, struct device *new_parent, int dpm_order)
{
    int error;
    struct device *old_parent;
    struct kobject *new_parent_kobj;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    device_pm_lock();
    new_parent = get_device(new_parent);
    new_parent_kobj = get_device_parent(dev, new_parent);
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
    if (dev->class_) {
        if (old_parent)
            sysfs_remove_link(&dev->kobj, "device");
        error = new_parent ? sysfs_create_link(&dev->kobj, &new_parent->kobj, "device") : 0;
        if (error) {
            // Back where it was: under the old parent, on its list.
            if (old_parent) {
                sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
                if (!kobject_move(&dev->kobj, &old_parent->kobj)) {
                    if (new_parent)
                        klist_remove(&dev->p->knode_parent);
                    dev->parent = old_parent;
                    klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
                }
            } else {
                if (new_parent)
                    klist_remove(&dev->p->knode_parent);
                dev->parent = nullptr;
                kobject_move(&dev->kobj, virtual_device_parent(dev));
            }
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
            goto out;
        }
    }
    switch (dpm_order) {
    case 1:
        device_pm_move_after(dev, new_parent);
        break;
    case 2:
        device_pm_move_before(new_parent, dev);
        break;
    case 3:
        device_pm_move_last(dev);
        break;
    default:
        break;
    }
    put_device(old_parent);
out:
    device_pm_unlock();
    put_device(dev);
    return error;
}

struct device *__root_device_register(const char *name, struct module *owner)
{
    auto *root = static_cast<struct root_device *>(kzalloc(sizeof(struct root_device), GFP_KERNEL));
    if (!root)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return static_cast<struct device *>(ERR_PTR(err));
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return static_cast<struct device *>(ERR_PTR(err));
    }
    // Modules have no directory yet; an owner gets no "module" link.
    root->owner = owner;
    return &root->dev;
}

void root_device_unregister(struct device *dev)
{
    auto *root = container_of(dev, struct root_device, dev);
    if (root->owner)
        sysfs_remove_link(&root->dev.kobj, "module");
    device_unregister(dev);
}

int device_offline(struct device *dev)
{
    if (dev->offline_disabled)
        return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    device_lock(dev);
    if (dev->bus && dev->bus->online && dev->bus->offline) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_online(struct device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (dev->bus && dev->bus->online && dev->bus->offline) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
    if (fwnode) {
        struct fwnode_handle *fn = dev->fwnode;
        if (fn && !IS_ERR_OR_NULL(fn->secondary))
            fn = fn->secondary;  // the existing primary goes; its secondary stays
        if (fn) {
            WARN_ON(fwnode->secondary);
            fwnode->secondary = fn;
        }
        dev->fwnode = fwnode;
    } else {
        dev->fwnode = (dev->fwnode && !IS_ERR_OR_NULL(dev->fwnode->secondary)) ? dev->fwnode->secondary
                                                                              : nullptr;
    }
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
    if (fwnode)
        fwnode->secondary = static_cast<struct fwnode_handle *>(ERR_PTR(-ENODEV));
    if (dev->fwnode && !IS_ERR_OR_NULL(dev->fwnode->secondary))
        dev->fwnode->secondary = fwnode;
    else if (dev->fwnode && IS_ERR(dev->fwnode->secondary) && dev->fwnode != fwnode)
        dev->fwnode = fwnode;  // the head was itself a secondary: replaced
    else
        dev->fwnode = fwnode;
}

void device_shutdown(void)
{
    spin_lock(&devices_kset->list_lock);
    while (!list_empty(&devices_kset->list)) {
        struct device *dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
        struct device *parent = get_device(dev->parent);
        get_device(dev);
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_kset->list_lock);
        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->bus && dev->bus->shutdown)
            dev->bus->shutdown(dev);
        else if (dev->driver && dev->driver->shutdown)
            dev->driver->shutdown(dev);
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_kset->list_lock);
    }
    spin_unlock(&devices_kset->list_lock);
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

int devices_init(void)
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    return 0;
char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
    kobject_put(dev_kobj);
dev_kobj_err:
    kset_unregister(devices_kset);
    return -ENOMEM;
}

// Messages about devices.
const char *dev_driver_string(const struct device *dev)
{
    struct device_driver *drv = READ_ONCE(dev->driver);
    return drv ? drv->name : (dev->bus ? dev->bus->name : (dev->class_ ? dev->class_->name : ""));
}

static size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen)
{
    const char *subsys;
    size_t pos = 0;
    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return 0;
    pos += snprintf(hdr + pos, hdrlen - pos, "SUBSYSTEM=%s", subsys);
    if (pos >= hdrlen)
        goto overflow;
    pos++;  // past the separating NUL
    if (MAJOR(dev->devt)) {
        char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
        pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
    } else if (strcmp(subsys, "net") == 0) {
        // Network interfaces embed their device; their index comes with the networking core.
        pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u", 0u);
    } else {
        pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
    }
    if (pos >= hdrlen)
        goto overflow;
    return pos;
overflow:
    WARN(1, "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
    return 0;
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
    char hdr[128];
    size_t hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
    return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

static void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
    if (dev)
        dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
    else
        printk("%s(NULL device *): %pV", level, vaf);
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    __dev_printk(level, dev, &vaf);
    va_end(args);
}

#define define_dev_printk_level(func, kern_level)                         \
    void func(const struct device *dev, const char *fmt, ...)             \
    {                                                                     \
        struct va_format vaf;                                             \
        va_list args;                                                     \
        va_start(args, fmt);                                              \
        vaf.fmt = fmt;                                                    \
        vaf.va = &args;                                                   \
        __dev_printk(kern_level, dev, &vaf);                              \
        va_end(args);                                                     \
    }

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
define_dev_printk_level(dev_warn, KERN_WARNING)
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

}  // extern "C"
