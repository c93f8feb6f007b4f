/* Devices, buses, drivers and classes of the driver model, device-managed
 * resources and the device log messages. */
#pragma once

#include <stdarg.h>
#include <vexlo/compiler.h>
#include <vexlo/err.h>
#include <vexlo/ioport.h>
#include <vexlo/kdev_t.h>
#include <vexlo/klist.h>
#include <vexlo/kobject.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/types.h>
#include <vexlo/completion.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

struct device;
struct device_private;
struct device_driver;
struct driver_private;
struct module;
struct class_;
struct subsys_private;
struct bus_type;
struct device_node;
struct fwnode_handle;
struct iommu_ops;
struct dev_pm_domain;

typedef u32 kuid_t;
typedef u32 kgid_t;

typedef struct pm_message {
    int event;
} pm_message_t;

#define PM_EVENT_SUSPEND 0x0002

struct dev_pm_ops {
    int (*prepare)(struct device *dev);
    void (*complete)(struct device *dev);
    int (*suspend)(struct device *dev);
    int (*resume)(struct device *dev);
    int (*freeze)(struct device *dev);
    int (*thaw)(struct device *dev);
    int (*poweroff)(struct device *dev);
    int (*restore)(struct device *dev);
    int (*suspend_late)(struct device *dev);
    int (*resume_early)(struct device *dev);
    int (*freeze_late)(struct device *dev);
    int (*thaw_early)(struct device *dev);
    int (*poweroff_late)(struct device *dev);
    int (*restore_early)(struct device *dev);
    int (*suspend_noirq)(struct device *dev);
    int (*resume_noirq)(struct device *dev);
    int (*freeze_noirq)(struct device *dev);
    int (*thaw_noirq)(struct device *dev);
    int (*poweroff_noirq)(struct device *dev);
    int (*restore_noirq)(struct device *dev);
    int (*runtime_suspend)(struct device *dev);
    int (*runtime_resume)(struct device *dev);
    int (*runtime_idle)(struct device *dev);
};

struct dev_pm_domain {
    struct dev_pm_ops ops;
    void (*detach)(struct device *dev, bool power_off);
    int (*activate)(struct device *dev);
    void (*sync)(struct device *dev);
    void (*dismiss)(struct device *dev);
};

/* The power-management state of a device: its place in the sleep phases,
 * its wake-up source and its runtime power management. `lock` guards the
 * flags and every runtime field except the two atomic counters. */
struct wakeup_source;
struct pm_subsys_data;
struct dev_pm_qos;
struct dev_pm_info {
    pm_message_t power_state;
    unsigned int can_wakeup : 1;
    unsigned int async_suspend : 1;
    bool is_prepared : 1;
    bool is_suspended : 1;
    bool is_noirq_suspended : 1;
    bool is_late_suspended : 1;
    bool ignore_children : 1;
    bool early_init : 1;
    bool direct_complete : 1;
    spinlock_t lock;
    struct list_head entry;  // on one of the power-management device lists
    struct completion completion;
    struct wakeup_source *wakeup;
    bool wakeup_path : 1;
    bool syscore : 1;
    struct timer_list suspend_timer;
    unsigned long timer_expires;
    struct work_struct work;
    wait_queue_head_t wait_queue;
    atomic_t usage_count;
    atomic_t child_count;
    unsigned int disable_depth : 3;
    unsigned int idle_notification : 1;
    unsigned int request_pending : 1;
    unsigned int deferred_resume : 1;
    unsigned int run_wake : 1;
    unsigned int runtime_auto : 1;
    unsigned int no_callbacks : 1;
    unsigned int irq_safe : 1;
    unsigned int use_autosuspend : 1;
    unsigned int timer_autosuspends : 1;
    unsigned int memalloc_noio : 1;
    int request;
    int runtime_status;
    int runtime_error;
    int autosuspend_delay;
    unsigned long last_busy;
    unsigned long active_jiffies;
    unsigned long suspended_jiffies;
    unsigned long accounting_timestamp;
    struct pm_subsys_data *subsys_data;
    void (*set_latency_tolerance)(struct device *dev, s32 value);
    struct dev_pm_qos *qos;
};

struct bus_attribute {
    struct attribute attr;
    ssize_t (*show)(struct bus_type *bus, char *buf);
    ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};
#define BUS_ATTR(_name, _mode, _show, _store) \
    struct bus_attribute bus_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct bus_type {
    const char *name;
    const char *dev_name;
    struct device *dev_root;
    struct device_attribute *dev_attrs;
    const struct attribute_group **bus_groups;
    const struct attribute_group **dev_groups;
    const struct attribute_group **drv_groups;
    int (*match)(struct device *dev, struct device_driver *drv);
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*online)(struct device *dev);
    int (*offline)(struct device *dev);
    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);
    const struct dev_pm_ops *pm;
    struct subsys_private *p;
};

/* Bus notifier events. */
#define BUS_NOTIFY_ADD_DEVICE 0x00000001
#define BUS_NOTIFY_DEL_DEVICE 0x00000002
#define BUS_NOTIFY_REMOVED_DEVICE 0x00000003
#define BUS_NOTIFY_BIND_DRIVER 0x00000004
#define BUS_NOTIFY_BOUND_DRIVER 0x00000005
#define BUS_NOTIFY_UNBIND_DRIVER 0x00000006
#define BUS_NOTIFY_UNBOUND_DRIVER 0x00000007

struct device_driver {
    const char *name;
    struct bus_type *bus;
    struct module *owner;
    const char *mod_name;
    bool suppress_bind_attrs;
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);
    const struct attribute_group **groups;
    const struct dev_pm_ops *pm;
    struct driver_private *p;
};

struct driver_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device_driver *driver, char *buf);
    ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

struct subsys_interface {
    const char *name;
    struct bus_type *subsys;
    struct list_head node;
    int (*add_dev)(struct device *dev, struct subsys_interface *sif);
    void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

struct subsys_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;
};

/* A device class ("class" is a keyword of the language: the record and
 * the device's field carry a trailing underscore). */
struct class_ {
    const char *name;
    struct module *owner;
    struct class_attribute *class_attrs;
    const struct attribute_group **dev_groups;
    struct kobject *dev_kobj;
    int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode);
    void (*class_release)(struct class_ *cls);
    void (*dev_release)(struct device *dev);
    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);
    const struct kobj_ns_type_operations *ns_type;
    const void *(*namespace_)(struct device *dev);
    const struct dev_pm_ops *pm;
    struct subsys_private *p;
};

struct class_attribute {
    struct attribute attr;
    ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
    ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf, size_t count);
};

// A read-only class file showing one constant string.
struct class_attribute_string {
    struct class_attribute attr;
    const char *str;
};

struct class_interface {
    struct list_head node;
    struct class_ *class_;
    int (*add_dev)(struct device *, struct class_interface *);
    void (*remove_dev)(struct device *, struct class_interface *);
};

struct class_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;
};

struct device_type {
    const char *name;
    const struct attribute_group **groups;
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(struct device *dev);
    const struct dev_pm_ops *pm;
};

struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

struct dev_ext_attribute {
    struct device_attribute attr;
    void *var;
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
    struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)

enum fwnode_type {
    FWNODE_INVALID = 0,
    FWNODE_OF,
    FWNODE_ACPI,
    FWNODE_PDATA,
};

struct fwnode_handle {
    enum fwnode_type type;
    struct fwnode_handle *secondary;
};

struct device {
    struct device *parent;
    struct device_private *p;
    struct kobject kobj;
    const char *init_name;
    const struct device_type *type;
    struct mutex mutex;  // the device lock: probe, remove, shutdown, online, offline
    struct bus_type *bus;
    struct device_driver *driver;
    void *platform_data;
    void *driver_data;
    struct dev_pm_info power;
    struct dev_pm_domain *pm_domain;
    u64 *dma_mask;
    u64 coherent_dma_mask;
    void *dma_parms;
    struct list_head dma_pools;
    void *dma_mem;
    struct fwnode_handle *fwnode;
    dev_t devt;
    u32 id;
    spinlock_t devres_lock;  // guards devres_head
    struct list_head devres_head;
    struct klist_node knode_class;
    struct class_ *class_;
    const struct attribute_group **groups;
    void (*release)(struct device *dev);
    bool offline_disabled : 1;
    bool offline : 1;
};

struct device_private {
    struct klist klist_children;
    struct klist_node knode_parent;
    struct klist_node knode_driver;
    struct klist_node knode_bus;
    struct list_head deferred_probe;
    struct device *device;
};

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

__BEGIN_C
extern struct kset *devices_kset;
extern struct kobject *sysfs_dev_block_kobj;
extern struct kobject *sysfs_dev_char_kobj;
extern int sysfs_deprecated;
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);

/* Devices. */
void device_initialize(struct device *dev);
int dev_set_name(struct device *dev, const char *name, ...) __printf(2, 3);
[[nodiscard]] int device_add(struct device *dev);
[[nodiscard]] int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
int device_private_init(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __printf(5, 6);
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
                                   void *drvdata, const char *fmt, va_list vargs) __printf(5, 0);
struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
                                         void *drvdata, const struct attribute_group **groups,
                                         const char *fmt, ...) __printf(6, 7);
void device_destroy(struct class_ *cls, dev_t devt);
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, int dpm_order);
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data,
                                 int (*match)(struct device *dev, void *data));
int device_create_file(struct device *device, const struct device_attribute *entry);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
struct kobject *virtual_device_parent(struct device *dev);
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);
int device_offline(struct device *dev);
int device_online(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void device_shutdown(void);
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
                               const char **tmp);
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
int devices_init(void);
int buses_init(void);
int classes_init(void);
int firmware_init(void);
void driver_init(void);

/* Buses and drivers. */
int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int bus_rescan_devices(struct bus_type *bus);
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
                     int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *, void *));
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b));
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys,
                          struct device *start, const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id, struct device *hint);
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);
int device_reprobe(struct device *dev);

int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *, void *));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data));
int driver_create_file(struct device_driver *driver, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *driver, const struct driver_attribute *attr);
int driver_probe_done(void);
void wait_for_device_probe(void);

/* Binding. */
int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
int device_attach(struct device *dev);
int driver_attach(struct device_driver *drv);
int driver_probe_device(struct device_driver *drv, struct device *dev);

/* Classes. */
int __class_register(struct class_ *cls, void *key);
void class_unregister(struct class_ *cls);
struct class_ *__class_create(struct module *owner, const char *name, void *key);
void class_destroy(struct class_ *cls);
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
int class_for_each_device(struct class_ *cls, struct device *start, void *data,
                          int (*fn)(struct device *dev, void *data));
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *, const void *));
int class_interface_register(struct class_interface *);
/* Compatibility directories at the sysfs root that link to devices. */
struct class_compat {
    struct kobject *kobj;
};
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_interface_unregister(struct class_interface *);

/* Device-managed resources. */
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *, void *, void *), void *data);
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);
int devres_release_all(struct device *dev);
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap) __printf(3, 0);
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
void devm_kfree(struct device *dev, void *p);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);

/* Messages about devices. */
const char *dev_driver_string(const struct device *dev);
int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args) __printf(3, 0);
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_printk(const char *level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_alert(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_crit(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);

/* System-core operations. */
struct syscore_ops {
    struct list_head node;
    int (*suspend)(void);
    void (*resume)(void);
    void (*shutdown)(void);
};
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);

/* Power management of devices, as far as the device core calls it. */
void device_pm_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_lock(void);
void device_pm_unlock(void);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
int device_set_wakeup_capable(struct device *dev, bool capable);
__END_C

#define dev_info _dev_info
#define dev_dbg(dev, fmt, ...) ((void)0)

#define class_register(cls) __class_register((cls), nullptr)
#define class_create(owner, name) __class_create((owner), (name), nullptr)
#define root_device_register(name) __root_device_register((name), nullptr)

static inline const char *dev_name(const struct device *dev)
{
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }
static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }
static inline bool device_is_registered(struct device *dev) { return dev->kobj.state_in_sysfs; }
static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }
static inline void device_enable_async_suspend(struct device *dev) { dev->power.async_suspend = 1; }
static inline int device_can_wakeup(struct device *dev) { return dev->power.can_wakeup; }
