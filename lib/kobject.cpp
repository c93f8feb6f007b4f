// Kernel objects and object sets: naming, adding to and removing from the
// object tree, reference counting and release order, renaming and moving,
// and the registry of namespace types.
#include <vexlo/bug.h>
#include <vexlo/kobject.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/kernfs.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

int create_dir(struct kobject *kobj)
{
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    if (struct attribute **attrs = kobj->ktype ? kobj->ktype->default_attrs : nullptr) {
        for (int i = 0; attrs[i]; i++) {
            error = sysfs_create_file(kobj, attrs[i]);
            if (error) {
                sysfs_remove_dir(kobj);
                return error;
            }
        }
    }
    // The directory node outlives an ancestor's removal until this object goes.
    kernfs_get(kobj->sd);
    if (const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj)) {
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE || ops->type >= KOBJ_NS_TYPES);
        BUG_ON(!kobj_ns_type_registered(ops->type));
        kernfs_enable_ns(kobj->sd);
    }
    return 0;
}

void kobj_kset_join(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    kset_put(kobj->kset);
}

void kobject_init_internal(struct kobject *kobj)
{
    if (!kobj)
        return;
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

int kobject_add_internal(struct kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }
    struct kobject *parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    int error = create_dir(kobj);
    if (error) {
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            WARN(1, "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
                 "kobject_add_internal", kobject_name(kobj));
        else
            WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
                 kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
        return error;
    }
    kobj->state_in_sysfs = 1;
    return 0;
}

int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        printk(KERN_ERR "kobject: can not set name properly!\n");
        return retval;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

void kobject_cleanup(struct kobject *kobj)
{
    struct kobj_type *t = get_ktype(kobj);
    const char *name = kobj->name;
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
        kobject_uevent(kobj, KOBJ_REMOVE);
    if (kobj->state_in_sysfs)
        kobject_del(kobj);
    if (t && t->release)
        t->release(kobj);
    if (name)
        kfree(name);
}

void kobject_release(struct kref *kref)
{
    kobject_cleanup(container_of(kref, struct kobject, kref));
}

void dynamic_kobj_release(struct kobject *kobj) { kfree(kobj); }

struct kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

void kset_release(struct kobject *kobj) { kfree(to_kset(kobj)); }

struct kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

// "DEVPATH_OLD=" and the object's present path, for the "move" event of a
// rename or move; the path itself is handed back for the caller to free.
char *devpath_old_string(struct kobject *kobj, const char **devpath)
{
    *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!*devpath)
        return nullptr;
    char *s = static_cast<char *>(kmalloc(strlen(*devpath) + 13, GFP_KERNEL));
    if (s)
        sprintf(s, "DEVPATH_OLD=%s", *devpath);
    return s;
}

DEFINE_SPINLOCK(kobj_ns_type_lock);
const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

}  // namespace

extern "C" {

const struct sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};

const void *kobject_namespace(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_(kobj);
}

char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
    int length = 1;
    for (struct kobject *p = kobj; p; p = p->parent) {
        if (!kobject_name(p))
            return nullptr;
        length += (int)strlen(kobject_name(p)) + 1;
    }
    char *path = static_cast<char *>(kzalloc(length, gfp_mask));
    if (!path)
        return nullptr;
    --length;
    for (struct kobject *p = kobj; p; p = p->parent) {
        int cur = (int)strlen(kobject_name(p));
        length -= cur;
        memcpy(path + length, kobject_name(p), cur);
        *(path + --length) = '/';
    }
    return path;
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
    if (kobj->name && !fmt)
        return 0;
    char *s = kvasprintf(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A name is one path element: '/' becomes '!'.
    for (char *c = s; (c = strchr(c, '/')); c++)
        *c = '!';
    kfree(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

void kobject_init(struct kobject *kobj, struct kobj_type *ktype)
{
    const char *err_str;
    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state_initialized) {
        printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
               kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;
error:
    printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_init_and_add(struct kobject *kobj, struct kobj_type *ktype, struct kobject *parent,
                         const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
    int error = 0;
    const char *devpath = nullptr;
    const char *dup_name = nullptr, *name;
    char *devpath_string = nullptr;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }
    devpath_string = devpath_old_string(kobj, &devpath);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    envp[0] = devpath_string;
    envp[1] = nullptr;
    name = dup_name = kstrdup(new_name, GFP_KERNEL);
    if (!name) {
        error = -ENOMEM;
        goto out;
    }
    error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
    if (error)
        goto out;
    dup_name = kobj->name;
    kobj->name = name;
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
    kfree(dup_name);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
    int error;
    struct kobject *old_parent;
    const char *devpath = nullptr;
    char *devpath_string = nullptr;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);
    devpath_string = devpath_old_string(kobj, &devpath);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    envp[0] = devpath_string;
    envp[1] = nullptr;
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    old_parent = kobj->parent;
    kobj->parent = new_parent;
    new_parent = nullptr;
    kobject_put(old_parent);
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    kfree(devpath);
    return error;
}

void kobject_del(struct kobject *kobj)
{
    if (!kobj)
        return;
    struct kernfs_node *sd = kobj->sd;
    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
}

struct kobject *kobject_get(struct kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized)
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), kobj);
        kref_get(&kobj->kref);
    }
    return kobj;
}

void kobject_put(struct kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized)
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
                 kobject_name(kobj), kobj);
        kref_put(&kobj->kref, kobject_release);
    }
}

struct kobject *kobject_create(void)
{
    auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
    struct kobject *kobj = kobject_create();
    if (!kobj)
        return nullptr;
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

void kset_init(struct kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

int kset_register(struct kset *k)
{
    if (!k)
        return -EINVAL;
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(struct kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
    struct kobject *k;
    struct kobject *ret = nullptr;
    spin_lock(&kset->list_lock);
    list_for_each_entry(k, &kset->list, entry) {
        if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
            // A member whose last reference is going is not handed out.
            if (atomic_add_unless(&k->kref.refcount, 1, 0))
                ret = k;
            break;
        }
    }
    spin_unlock(&kset->list_lock);
    return ret;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
                                 struct kobject *parent_kobj)
{
    auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
    if (!kset)
        return nullptr;
    if (kobject_set_name(&kset->kobj, "%s", name)) {
        kfree(kset);
        return nullptr;
    }
    kset->uevent_ops = uevent_ops;
    kset->kobj.parent = parent_kobj;
    kset->kobj.ktype = &kset_ktype;
    kset->kobj.kset = nullptr;
    if (kset_register(kset)) {
        kfree(kset->kobj.name);
        kfree(kset);
        return nullptr;
    }
    return kset;
}

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
    enum kobj_ns_type type = ops->type;
    int error;
    spin_lock(&kobj_ns_type_lock);
    if (type != KOBJ_NS_TYPE_NET)
        error = -EINVAL;
    else if (kobj_ns_ops_tbl[type])
        error = -EBUSY;
    else {
        kobj_ns_ops_tbl[type] = ops;
        error = 0;
    }
    spin_unlock(&kobj_ns_type_lock);
    return error;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
    int registered = 0;
    spin_lock(&kobj_ns_type_lock);
    if (type == KOBJ_NS_TYPE_NET)
        registered = kobj_ns_ops_tbl[type] != nullptr;
    spin_unlock(&kobj_ns_type_lock);
    return registered;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
    return kobj_child_ns_ops(kobj->parent);
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
    bool may_mount = true;
    spin_lock(&kobj_ns_type_lock);
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->current_may_mount)
        may_mount = kobj_ns_ops_tbl[type]->current_may_mount();
    spin_unlock(&kobj_ns_type_lock);
    return may_mount;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
    void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->grab_current_ns)
        ns = kobj_ns_ops_tbl[type]->grab_current_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->netlink_ns)
        ns = kobj_ns_ops_tbl[type]->netlink_ns(sk);
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->initial_ns)
        ns = kobj_ns_ops_tbl[type]->initial_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
    spin_lock(&kobj_ns_type_lock);
    if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type] &&
        kobj_ns_ops_tbl[type]->drop_ns)
        kobj_ns_ops_tbl[type]->drop_ns(ns);
    spin_unlock(&kobj_ns_type_lock);
}

}  // extern "C"
