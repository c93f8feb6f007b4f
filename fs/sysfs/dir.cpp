// Directories of the object tree, mount points for other file systems, and
// the "sysfs" file system itself.
#include <vexlo/bug.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include "sysfs_internal.h"

extern "C" {

DEFINE_SPINLOCK(sysfs_symlink_target_lock);
struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
    BUG_ON(!kobj);
    struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;
    struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobj->name, S_IRWXU | S_IRUGO | S_IXUGO, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobj->name);
        return PTR_ERR(kn);
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
    spin_lock(&sysfs_symlink_target_lock);
    struct kernfs_node *kn = kobj->sd;
    kobj->sd = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KNODE_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
    struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
    int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
    struct kernfs_node *kn = kobj->sd;
    struct kernfs_node *new_parent =
        new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
    struct kernfs_node *parent = parent_kobj->sd;
    struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, name);
        return PTR_ERR(kn);
    }
    return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
    kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

static struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                                  void *data)
{
    if (!(flags & MS_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
        return static_cast<struct dentry *>(ERR_PTR(-EPERM));
    void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    bool new_sb = false;
    struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
    if (IS_ERR(root) || !new_sb)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
    return root;
}

static void sysfs_kill_sb(struct super_block *sb)
{
    void *ns = const_cast<void *>(kernfs_super_ns(sb));
    kernfs_kill_sb(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

static struct file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_VISIBLE | FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

int __init sysfs_init(void)
{
    sysfs_root = kernfs_create_root(nullptr, KROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return PTR_ERR(sysfs_root);
    sysfs_root_kn = sysfs_root->kn;
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(sysfs_root);
        return err;
    }
    return 0;
}

}  // extern "C"
