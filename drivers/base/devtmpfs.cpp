// devtmpfs: the kernel-kept file system of device nodes. Every device with
// a device number gets a node at the name its class or type asks for; the
// node goes when the device is deleted. All changes are made in a private
// mount of the file system, under one mutex, by walking from that mount's
// root: device registration never resolves names in the calling process's
// root, working directory or mount namespace.
#include "base.h"
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
}

namespace {


struct vfsmount *dev_mnt;      // the private mount; null until start-up made it
DEFINE_MUTEX(devtmpfs_lock);  // serialises every change to the tree
int mount_dev = 1;

// Inodes made here carry this marker in i_private: nodes and directories a
// user made (or replaced) never carry it and are never touched.
char devtmpfs_marker;

struct dentry *dev_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_single(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
};

bool is_ours(struct inode *inode) { return inode && inode->i_private == &devtmpfs_marker; }

// Looks up the entry 'name' (len bytes) in dir, whose inode lock the
// caller holds.
struct dentry *lookup_in(struct dentry *dir, const char *name, size_t len)
{
    return lookup_one_len(name, dir, (int)len);
}

// Walks to the parent directory of the path, creating missing directories
// (mode 0755) when create is set. Returns a referenced dentry of the
// parent and sets *last to the final component.
struct dentry *walk_parent(const char *path, bool create, const char **last)
{
    struct dentry *dir = dget(dev_mnt->mnt_root);
    const char *p = path;
    for (;;) {
        const char *slash = strchr(p, '/');
        if (!slash) {
            *last = p;
            return dir;
        }
        if (slash == p) {  // empty component
            p++;
            continue;
        }
        struct inode *di = d_inode(dir);
        inode_lock(di);
        struct dentry *d = lookup_in(dir, p, slash - p);
        if (!IS_ERR(d) && d_really_is_negative(d)) {
            int err = create ? vfs_mkdir(di, d, 0755) : -ENOENT;
            if (err) {
                dput(d);
                d = static_cast<struct dentry *>(ERR_PTR(err));
            } else {
                d_inode(d)->i_private = &devtmpfs_marker;
            }
        }
        inode_unlock(di);
        dput(dir);
        if (IS_ERR(d))
            return d;
        if (!d_is_dir(d)) {
            dput(d);
            return static_cast<struct dentry *>(ERR_PTR(-ENOTDIR));
        }
        dir = d;
        p = slash + 1;
    }
}

int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
    const char *last;
    struct dentry *dir = walk_parent(nodename, true, &last);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    struct inode *di = d_inode(dir);
    inode_lock(di);
    struct dentry *d = lookup_in(dir, last, strlen(last));
    int err;
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        if (d_really_is_positive(d)) {
            err = -EEXIST;
        } else {
            err = vfs_mknod(di, d, mode, dev->devt);
            if (!err) {
                // The requested owner and mode, regardless of any creation mask.
                struct inode *inode = d_inode(d);
                struct iattr newattrs = {};
                newattrs.ia_mode = mode;
                newattrs.ia_uid = uid;
                newattrs.ia_gid = gid;
                newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
                inode_lock(inode);
                notify_change(d, &newattrs, nullptr);
                inode_unlock(inode);
                inode->i_private = &devtmpfs_marker;
            }
        }
        dput(d);
    }
    inode_unlock(di);
    dput(dir);
    return err;
}

bool dev_mine(struct inode *inode, struct device *dev)
{
    umode_t type = (dev->class_ && !strcmp(dev->class_->name, "block")) ? S_IFBLK : S_IFCHR;
    return is_ours(inode) && (inode->i_mode & S_IFMT) == type && inode->i_rdev == dev->devt;
}

// Removes the directory 'path' when it is ours and empty.
int dev_rmdir(const char *path)
{
    const char *last;
    struct dentry *dir = walk_parent(path, false, &last);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    struct inode *di = d_inode(dir);
    inode_lock(di);
    struct dentry *d = lookup_in(dir, last, strlen(last));
    int err;
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        if (d_really_is_negative(d))
            err = -ENOENT;
        else if (!is_ours(d_inode(d)))
            err = -EPERM;
        else
            err = vfs_rmdir(di, d);
        dput(d);
    }
    inode_unlock(di);
    dput(dir);
    return err;
}

void delete_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    if (!path)
        return;
    for (;;) {
        char *base = strrchr(path, '/');
        if (!base)
            break;
        *base = '\0';
        if (dev_rmdir(path))
            break;
    }
    kfree(path);
}

int handle_remove(const char *nodename, struct device *dev)
{
    const char *last;
    struct dentry *dir = walk_parent(nodename, false, &last);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    struct inode *di = d_inode(dir);
    inode_lock(di);
    struct dentry *d = lookup_in(dir, last, strlen(last));
    int err = 0;
    bool deleted = false;
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        if (d_really_is_negative(d)) {
            err = -ENOENT;
        } else if (dev_mine(d_inode(d), dev)) {
            // Strip owner and permissions first: a hard link made to the
            // node elsewhere must not keep access to the device.
            struct inode *inode = d_inode(d);
            struct iattr newattrs = {};
            newattrs.ia_uid = 0;
            newattrs.ia_gid = 0;
            newattrs.ia_mode = inode->i_mode & ~0777;
            newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
            inode_lock(inode);
            notify_change(d, &newattrs, nullptr);
            inode_unlock(inode);
            err = vfs_unlink(di, d, nullptr);
            if (!err || err == -ENOENT)
                deleted = true;
        }
        dput(d);
    }
    inode_unlock(di);
    dput(dir);
    if (deleted && strchr(nodename, '/'))
        delete_path(nodename);
    return err;
}

int __init mount_param(char *str)
{
    int v;
    mount_dev = kstrtoint(str, 0, &v) ? 0 : v;
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

}  // namespace

extern "C" {

int devtmpfs_create_node(struct device *dev)
{
    if (!dev_mnt)
        return 0;
    umode_t mode = 0;
    kuid_t uid = 0;
    kgid_t gid = 0;
    const char *tmp = nullptr;
    const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
    if (!name)
        return -ENOMEM;
    if (mode == 0)
        mode = 0600;
    if (dev->class_ && !strcmp(dev->class_->name, "block"))
        mode |= S_IFBLK;
    else
        mode |= S_IFCHR;
    mutex_lock(&devtmpfs_lock);
    int err = handle_create(name, mode, uid, gid, dev);
    mutex_unlock(&devtmpfs_lock);
    kfree(tmp);
    return err;
}

int devtmpfs_delete_node(struct device *dev)
{
    if (!dev_mnt)
        return 0;
    const char *tmp = nullptr;
    const char *name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
    if (!name)
        return -ENOMEM;
    mutex_lock(&devtmpfs_lock);
    int err = handle_remove(name, dev);
    mutex_unlock(&devtmpfs_lock);
    kfree(tmp);
    return err;
}

int devtmpfs_mount(const char *mntdir)
{
    if (!mount_dev || !dev_mnt)
        return 0;
    int err = (int)sys_mount("devtmpfs", mntdir, "devtmpfs", MS_SILENT, nullptr);
    if (err)
        printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
    else
        printk(KERN_INFO "devtmpfs: mounted\n");
    return err;
}

int __init devtmpfs_init(void)
{
    int err = register_filesystem(&dev_fs_type);
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
        return err;
    }
    static char opts[] = "mode=0755";
    struct vfsmount *mnt = vfs_kern_mount(&dev_fs_type, MS_SILENT, "devtmpfs", opts);
    if (IS_ERR(mnt)) {
        err = PTR_ERR(mnt);
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
        unregister_filesystem(&dev_fs_type);
        return err;
    }
    dev_mnt = mnt;
    printk(KERN_INFO "devtmpfs: initialized\n");
    return 0;
}

}  // extern "C"
