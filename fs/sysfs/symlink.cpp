// Links between objects of the object tree.
#include <vexlo/bug.h>
#include <vexlo/fs.h>
#include "sysfs_internal.h"

extern "C" {

static int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
                                   bool warn)
{
    BUG_ON(!name || !parent);
    // The target's directory is read under the lock that its removal
    // clears it with, since the target is not ours.
    spin_lock(&sysfs_symlink_target_lock);
    struct kernfs_node *target = target_kobj->sd;
    if (target)
        kernfs_get(target);
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;
    struct kernfs_node *kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return PTR_ERR(kn);
}

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
    return sysfs_do_create_link_sd(kn, target, name, true);
}

static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
    const void *ns = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    if (targ->sd && kernfs_ns_enabled(kobj->sd))
        ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_name,
                         const void *new_ns)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    const void *old_ns = targ->sd ? targ->sd->ns : nullptr;
    struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn)
        return -ENOENT;
    int result = -EINVAL;
    if (kernfs_type(kn) == KNODE_LINK && kn->symlink.target_kn->priv == targ)
        result = kernfs_rename_ns(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return result;
}

}  // extern "C"
