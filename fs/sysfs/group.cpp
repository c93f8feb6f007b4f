// Groups of attributes, added to an object's own directory or to a named
// subdirectory of it.
#include <vexlo/bug.h>
#include <vexlo/fs.h>
#include <vexlo/printk.h>
#include "sysfs_internal.h"

extern "C" {

static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
    if (grp->attrs)
        for (struct attribute *const *attr = grp->attrs; *attr; attr++)
            kernfs_remove_by_name(parent, (*attr)->name);
    if (grp->bin_attrs)
        for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
            kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

static int create_files(struct kernfs_node *parent, struct kobject *kobj, const struct attribute_group *grp,
                        int update)
{
    int error = 0;
    if (grp->attrs) {
        int i = 0;
        for (struct attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
            umode_t mode = (*attr)->mode;
            if (update)
                kernfs_remove_by_name(parent, (*attr)->name);
            if (grp->is_visible) {
                mode = grp->is_visible(kobj, *attr, i);
                if (!mode)
                    continue;
            }
            if (WARN(mode & ~(ATTR_PREALLOC | 0664), "Attribute %s: Invalid permissions 0%o\n",
                     (*attr)->name, mode))
                mode &= ATTR_PREALLOC | 0664;
            error = sysfs_add_file_mode_ns(parent, *attr, false, mode, nullptr);
        }
        if (error) {
            remove_files(parent, grp);
            return error;
        }
    }
    if (grp->bin_attrs) {
        for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++) {
            if (update)
                kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
            error = sysfs_add_file_mode_ns(parent, &(*bin_attr)->attr, true, (*bin_attr)->attr.mode, nullptr);
            if (error)
                break;
        }
        if (error)
            remove_files(parent, grp);
    }
    return error;
}

static int internal_create_group(struct kobject *kobj, int update, const struct attribute_group *grp)
{
    BUG_ON(!kobj || (!update && !kobj->sd));
    if (update && !kobj->sd)
        return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        pr_warn("sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobj->name,
                grp->name ? grp->name : "");
        return -EINVAL;
    }
    struct kernfs_node *kn;
    if (grp->name) {
        kn = kernfs_create_dir(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, kobj);
        if (IS_ERR(kn)) {
            if (PTR_ERR(kn) == -EEXIST)
                sysfs_warn_dup(kobj->sd, grp->name);
            return PTR_ERR(kn);
        }
    } else {
        kn = kobj->sd;
    }
    kernfs_get(kn);
    int error = create_files(kn, kobj, grp, update);
    if (error && grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
    return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, 0, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        int error = sysfs_create_group(kobj, groups[i]);
        if (error) {
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return error;
        }
    }
    return 0;
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, 1, grp);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kobj->sd, *kn;
    if (grp->name) {
        kn = kernfs_find_and_get(parent, grp->name);
        if (!kn) {
            pr_warn("sysfs group %p not found for kobject '%s'\n", grp, kobj->name);
            return;
        }
    } else {
        kn = parent;
        kernfs_get(kn);
    }
    remove_files(kn, grp);
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return -ENOENT;
    int error = 0;
    struct attribute *const *attr;
    int i;
    for (i = 0, attr = grp->attrs; attr && *attr && !error; (++i, ++attr))
        error = sysfs_add_file(parent, *attr, false);
    if (error) {
        while (--i >= 0)
            kernfs_remove_by_name(parent, (*--attr)->name);
    }
    kernfs_put(parent);
    return error;
}

void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (parent) {
        for (struct attribute *const *attr = grp->attrs; attr && *attr; ++attr)
            kernfs_remove_by_name(parent, (*attr)->name);
        kernfs_put(parent);
    }
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (!parent)
        return -ENOENT;
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (parent) {
        kernfs_remove_by_name(parent, link_name);
        kernfs_put(parent);
    }
}

}  // extern "C"
