// Cases for automount points and mount expiry: a walk through a point
// mounts what its file system makes there, a plain stat does not, an
// expiry list drops a mount after two passes without use, and unmounting
// the parent takes unused automounts below it along.
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include "mount.h"

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

LIST_HEAD(test_expiry);
int automounts;

struct vfsmount *make_ramfs(struct path *path)
{
    automounts++;
    struct file_system_type *type = get_fs_type("ramfs");
    struct vfsmount *m = vfs_kern_mount(type, 0, "none", nullptr);
    put_filesystem(type);
    if (IS_ERR(m))
        return m;
    mntget(m); // the walk's reference besides the tree's
    mnt_set_expiry(m, &test_expiry);
    return m;
}

const struct dentry_operations point_ops = {
    .d_automount = make_ramfs,
};

bool mounted_on(struct dentry *d)
{
    return d_mountpoint(d);
}

// Walks into the point; whether the walk ended on another mount.
bool walk_in(const char *name)
{
    struct path p;
    if (kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p))
        return false;
    bool in = p.mnt->mnt_root == p.dentry && strcmp(p.mnt->mnt_sb->s_type->name, "ramfs") == 0;
    path_put(&p);
    return in;
}

} // namespace

KTEST(automount, trigger_expire_and_shrink)
{
    sys_mkdir("/amt", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/amt", "tmpfs", 0, nullptr), 0L);
    sys_mkdir("/amt/pt", 0755);
    struct path pt;
    KT_EXPECT_EQ(t, kern_path("/amt/pt", 0, &pt), 0);
    struct dentry *d = pt.dentry;
    const struct dentry_operations *old_ops = d->d_op;
    spin_lock(&d->d_lock);
    d->d_op = &point_ops;
    d->d_flags |= DCACHE_NEED_AUTOMOUNT;
    spin_unlock(&d->d_lock);
    automounts = 0;

    // A stat of the point itself mounts nothing.
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/amt/pt", 0, &p), 0);
    KT_EXPECT_TRUE(t, p.dentry == d && automounts == 0);
    path_put(&p);

    KT_EXPECT_TRUE(t, walk_in("/amt/pt"));
    KT_EXPECT_EQ(t, automounts, 1);
    KT_EXPECT_TRUE(t, mounted_on(d) && !list_empty(&test_expiry));
    KT_EXPECT_TRUE(t, walk_in("/amt/pt")); // mounted: no second automount
    KT_EXPECT_EQ(t, automounts, 1);

    // Two passes without use between them unmount; a use in between
    // puts the expiry off.
    mark_mounts_for_expiry(&test_expiry);
    KT_EXPECT_TRUE(t, walk_in("/amt/pt"));
    mark_mounts_for_expiry(&test_expiry);
    KT_EXPECT_TRUE(t, mounted_on(d));
    mark_mounts_for_expiry(&test_expiry);
    KT_EXPECT_TRUE(t, !mounted_on(d) && list_empty(&test_expiry));

    // Unmounting the parent takes an unused automount below it along.
    KT_EXPECT_TRUE(t, walk_in("/amt/pt"));
    KT_EXPECT_EQ(t, automounts, 2);
    spin_lock(&d->d_lock);
    d->d_op = old_ops;
    d->d_flags &= ~DCACHE_NEED_AUTOMOUNT;
    spin_unlock(&d->d_lock);
    path_put(&pt);
    KT_EXPECT_EQ(t, sys_umount("/amt", 0), 0L);
    KT_EXPECT_TRUE(t, list_empty(&test_expiry));
}
