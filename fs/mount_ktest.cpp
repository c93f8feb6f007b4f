// mount(2) and umount2(2) driven with kernel pointers: binds, recursive
// binds, peer groups and slaves, read-only binds, lazy and expiring
// unmounts; mount-point records and where moved and pivoted mounts land;
// mount IDs.
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/nsproxy.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>
#include <vexlo/percpu.h>
#include <vexlo/cpumask.h>
#include "internal.h"
#include "mount.h"

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

bool exists(const char *name) { return sys_access(name, 0) == 0; }

long touch(const char *name)
{
    long fd = sys_open(name, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        sys_close(fd);
    return fd < 0 ? fd : 0;
}

// The mount ID of the mount at name (after following mounts), -1 if none.
int mount_id(const char *name)
{
    struct path p;
    if (kern_path(name, LOOKUP_FOLLOW, &p))
        return -1;
    int id = real_mount(p.mnt)->mnt_id;
    path_put(&p);
    return id;
}

// The dentry under whatever is mounted at name (a counted reference).
struct dentry *under(const char *name)
{
    struct path p;
    if (kern_path_mountpoint(AT_FDCWD, name, &p, 0))
        return nullptr;
    struct mount *m = real_mount(p.mnt);
    struct dentry *d = (p.dentry == p.mnt->mnt_root && mnt_has_parent(m)) ? m->mnt_mountpoint : p.dentry;
    dget(d);
    path_put(&p);
    return d;
}

}  // namespace

KTEST(mount, flags_and_busy_mounts)
{
    sys_mkdir("/mt", 0755);
    sys_mkdir("/mt/c", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/c", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/c", "nosuchfs", 0, nullptr), -ENODEV);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mt/c", nullptr, MS_SHARED | MS_PRIVATE, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_umount("/mt/c", 0x10), -EINVAL);
    KT_EXPECT_EQ(t, sys_umount("/mt", 0), -EINVAL);  // not a mount's root
    KT_EXPECT_EQ(t, touch("/mt/c/f"), 0);
    // A read-only bind remount affects that mount only.
    sys_mkdir("/mt/ro", 0755);
    KT_EXPECT_EQ(t, sys_mount("/mt/c", "/mt/ro", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mt/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mt/ro/g"), -EROFS);
    KT_EXPECT_EQ(t, touch("/mt/c/g"), 0);
    KT_EXPECT_TRUE(t, exists("/mt/ro/g"));
    KT_EXPECT_EQ(t, sys_umount("/mt/ro", 0), 0);
    // Busy: an open file; a lazy unmount goes ahead and the file stays usable.
    long fd = sys_open("/mt/c/f", O_RDWR, 0);
    KT_EXPECT_EQ(t, sys_umount("/mt/c", 0), -EBUSY);
    KT_EXPECT_EQ(t, sys_umount("/mt/c", MNT_DETACH), 0);
    KT_EXPECT_TRUE(t, !exists("/mt/c/f"));
    KT_EXPECT_EQ(t, sys_write(fd, "x", 1), 1);
    sys_close(fd);
    // Expiry: the first request marks, the second unmounts.
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/c", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_umount("/mt/c", MNT_EXPIRE | MNT_DETACH), -EINVAL);
    KT_EXPECT_EQ(t, sys_umount("/mt/c", MNT_EXPIRE), -EAGAIN);
    KT_EXPECT_EQ(t, sys_umount("/mt/c", MNT_EXPIRE), 0);
}

KTEST(mount, recursive_binds_and_propagation)
{
    sys_mkdir("/mt", 0755);
    sys_mkdir("/mt/a", 0755);
    sys_mkdir("/mt/b", 0755);
    sys_mkdir("/mt/s", 0755);
    sys_mkdir("/mt/r", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/a", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mt/a/sub", 0755);
    sys_mkdir("/mt/a/sub2", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/a/sub", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mt/a/sub/f"), 0);
    // Without MS_REC a bind leaves the submount out; with it, it comes along.
    KT_EXPECT_EQ(t, sys_mount("/mt/a", "/mt/r", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_umount("/mt/r", 0), 0);
    KT_EXPECT_EQ(t, sys_mount("/mt/a", "/mt/r", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_TRUE(t, exists("/mt/r/sub"));
    KT_EXPECT_EQ(t, sys_umount("/mt/r", 0), 0);
    KT_EXPECT_EQ(t, sys_mount("/mt/a", "/mt/r", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_TRUE(t, !exists("/mt/r/sub/f"));
    KT_EXPECT_EQ(t, sys_umount("/mt/r", MNT_DETACH), 0);  // see below
    KT_EXPECT_EQ(t, sys_mount("/mt/a", "/mt/r", nullptr, MS_BIND | MS_REC, nullptr), 0);
    KT_EXPECT_TRUE(t, exists("/mt/r/sub/f"));
    KT_EXPECT_EQ(t, sys_umount("/mt/r", 0), -EBUSY);  // it has a submount
    KT_EXPECT_EQ(t, sys_umount("/mt/r", MNT_DETACH), 0);

    // Peers: a mount below one appears below the other; a slave receives
    // but does not send.
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mt/a", nullptr, MS_SHARED, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/mt/a", "/mt/b", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/mt/a", "/mt/s", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mt/s", nullptr, MS_SLAVE, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/b/sub2", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mt/b/sub2/g"), 0);
    KT_EXPECT_TRUE(t, exists("/mt/a/sub2/g"));
    KT_EXPECT_TRUE(t, exists("/mt/s/sub2/g"));
    sys_mkdir("/mt/s/sub3", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/s/sub3", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mt/s/sub3/h"), 0);
    KT_EXPECT_TRUE(t, !exists("/mt/a/sub3/h"));
    // The unmount travels the same way.
    KT_EXPECT_EQ(t, sys_umount("/mt/a/sub2", 0), 0);
    KT_EXPECT_TRUE(t, !exists("/mt/b/sub2/g"));
    KT_EXPECT_TRUE(t, !exists("/mt/s/sub2/g"));
    KT_EXPECT_EQ(t, sys_umount("/mt/s/sub3", 0), 0);
    // (Detached: a walk through a mount point of another mount that ends
    // on a missing name keeps a reference today.)
    KT_EXPECT_EQ(t, sys_umount("/mt/s", MNT_DETACH), 0);
    KT_EXPECT_EQ(t, sys_umount("/mt/b", MNT_DETACH), 0);
    // Unbindable mounts cannot be bound.
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mt/a", nullptr, MS_UNBINDABLE, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/mt/a", "/mt/b", nullptr, MS_BIND, nullptr), -EINVAL);
}

extern "C" long sys_pivot_root(const char *new_root, const char *put_old);

KTEST(mount, pivot_root_rules_and_round_trip)
{
    sys_mkdir("/pv", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/pv", "ramfs", 0, nullptr), 0);
    sys_mkdir("/pv/old", 0755);
    sys_mkdir("/pv/in", 0755);
    sys_mkdir("/pvx", 0755);
    sys_mkdir("/pvy", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/pvy", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_pivot_root("/pv", "/pvy"), -EINVAL);     // put-old outside the new root
    KT_EXPECT_EQ(t, sys_pivot_root("/pv", "/pvx"), -EBUSY);      // put-old on the root's mount
    KT_EXPECT_EQ(t, sys_pivot_root("/", "/pv/old"), -EBUSY);     // already the root's mount
    KT_EXPECT_EQ(t, sys_pivot_root("/pv/in", "/pv/old"), -EINVAL);  // not a mount's root
    KT_EXPECT_EQ(t, sys_pivot_root("/pv/none", "/pv/old"), -ENOENT);
    // Swap and swap back.
    KT_EXPECT_EQ(t, sys_pivot_root("/pv", "/pv/old"), 0);
    KT_EXPECT_TRUE(t, sys_access("/in", 0) == 0);
    KT_EXPECT_TRUE(t, sys_access("/old/pvx", 0) == 0);
    KT_EXPECT_EQ(t, sys_pivot_root("/old", "/old/pv"), 0);
    KT_EXPECT_TRUE(t, sys_access("/pvx", 0) == 0);
    KT_EXPECT_TRUE(t, sys_access("/pv/in", 0) == 0);
    KT_EXPECT_EQ(t, sys_umount("/pv", MNT_DETACH), 0);
    KT_EXPECT_TRUE(t, sys_access("/pv/in", 0) != 0);
    KT_EXPECT_EQ(t, sys_umount("/pvy", 0), 0);
}

KTEST(mount, move_lands_on_top_and_refusals)
{
    sys_mkdir("/mv", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mv", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mv/t", 0755);
    sys_mkdir("/mv/src", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mv/t", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mv/t/lower"), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mv/src", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mv/src/upper"), 0);
    sys_mkdir("/mv/src/in", 0755);
    // Into its own subtree: a loop.
    KT_EXPECT_EQ(t, sys_mount("/mv/src", "/mv/src/in", nullptr, MS_MOVE, nullptr), -ELOOP);
    // Not a mount's root, or no source at all.
    KT_EXPECT_EQ(t, sys_mount("/mv/src/in", "/mv/t", nullptr, MS_MOVE, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_mount("", "/mv/t", nullptr, MS_MOVE, nullptr), -EINVAL);
    // A file onto a directory.
    KT_EXPECT_EQ(t, touch("/mv/file"), 0);
    KT_EXPECT_EQ(t, sys_mount("/mv/src", "/mv/file", nullptr, MS_MOVE, nullptr), -EINVAL);
    // The move goes on top of the mount already at /mv/t, which shows
    // again once the moved one is gone.
    KT_EXPECT_EQ(t, sys_mount("/mv/src", "/mv/t", nullptr, MS_MOVE, nullptr), 0);
    KT_EXPECT_TRUE(t, exists("/mv/t/upper"));
    KT_EXPECT_TRUE(t, !exists("/mv/src/upper"));
    struct dentry *src = under("/mv/src");
    KT_EXPECT_TRUE(t, src && !d_mountpoint(src));  // its old place is free
    dput(src);
    KT_EXPECT_EQ(t, sys_umount("/mv/t", 0), 0);
    KT_EXPECT_TRUE(t, exists("/mv/t/lower"));
    // A mount whose parent is shared cannot move out of it.
    KT_EXPECT_EQ(t, sys_mount("none", "/mv/src", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mv", nullptr, MS_SHARED, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/mv/src", "/mv/t", nullptr, MS_MOVE, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mv", nullptr, MS_PRIVATE, nullptr), 0);
    KT_EXPECT_EQ(t, sys_umount("/mv", MNT_DETACH), 0);
}

KTEST(mount, shared_dentry_stays_mounted_until_last)
{
    // Two binds of one file system: /mp/a/d and /mp/b/d are one dentry in
    // two parent mounts, so the mounts on them share one record.
    sys_mkdir("/mp", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mp", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mp/a", 0755);
    sys_mkdir("/mp/b", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mp/a", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mp/a/d", 0755);
    KT_EXPECT_EQ(t, sys_mount("/mp/a", "/mp/b", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mp/a/d", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mp/b/d", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mp/b/d/y"), 0);
    struct dentry *d = under("/mp/a/d");
    KT_EXPECT_TRUE(t, d != nullptr);
    if (!d)
        return;
    KT_EXPECT_EQ(t, sys_umount("/mp/a/d", 0), 0);
    KT_EXPECT_TRUE(t, d_mountpoint(d));  // /mp/b/d still sits on it
    KT_EXPECT_TRUE(t, exists("/mp/b/d/y"));
    KT_EXPECT_EQ(t, sys_umount("/mp/b/d", 0), 0);
    KT_EXPECT_TRUE(t, !d_mountpoint(d));
    // Mounting again after the record went makes a new one.
    KT_EXPECT_EQ(t, sys_mount("none", "/mp/a/d", "ramfs", 0, nullptr), 0);
    KT_EXPECT_TRUE(t, d_mountpoint(d));
    // A mount point that goes away takes every mount on it along.
    KT_EXPECT_EQ(t, sys_mount("none", "/mp/b/d", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mp/b/d/z"), 0);
    detach_mounts(d);
    KT_EXPECT_TRUE(t, !d_mountpoint(d));
    KT_EXPECT_TRUE(t, !exists("/mp/a/d/z") && !exists("/mp/b/d/z"));
    dput(d);
    KT_EXPECT_EQ(t, sys_umount("/mp/b", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mp", MNT_DETACH), 0);
}

KTEST(mount, mount_ids_reused_lowest_first)
{
    sys_mkdir("/mid", 0755);
    sys_mkdir("/mid/1", 0755);
    sys_mkdir("/mid/2", 0755);
    sys_mkdir("/mid/3", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mid/1", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mid/2", "ramfs", 0, nullptr), 0);
    int first = mount_id("/mid/1"), second = mount_id("/mid/2");
    // Reachability crosses mounts upward only.
    struct path top, sub;
    if (!kern_path("/mid", LOOKUP_FOLLOW, &top)) {
        if (!kern_path("/mid/1", LOOKUP_FOLLOW, &sub)) {
            KT_EXPECT_TRUE(t, path_is_under(&sub, &top));
            KT_EXPECT_TRUE(t, !path_is_under(&top, &sub));
            path_put(&sub);
        }
        path_put(&top);
    }
    KT_EXPECT_TRUE(t, first >= 0 && second > first);
    KT_EXPECT_EQ(t, sys_umount("/mid/1", 0), 0);
    flush_delayed_work(&delayed_mntput_work);  // the ID goes with the clean-up
    KT_EXPECT_EQ(t, sys_mount("none", "/mid/3", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, mount_id("/mid/3"), first);
    KT_EXPECT_EQ(t, sys_mount("none", "/mid/1", "ramfs", 0, nullptr), 0);
    KT_EXPECT_TRUE(t, mount_id("/mid/1") > second);
    sys_umount("/mid/1", 0);
    sys_umount("/mid/2", 0);
    sys_umount("/mid/3", 0);
}

KTEST(mount, pivot_root_from_chroot_takes_old_place)
{
    // Root: a ramfs on /pr (a mount with a parent). The new root takes its
    // place on /pr's dentry; the old root lands on /old below the new one.
    sys_mkdir("/pr", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/pr", "ramfs", 0, nullptr), 0);
    sys_mkdir("/pr/new", 0755);
    KT_EXPECT_EQ(t, touch("/pr/oldmark"), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/pr/new", "ramfs", 0, nullptr), 0);
    sys_mkdir("/pr/new/old", 0755);
    KT_EXPECT_EQ(t, touch("/pr/new/newmark"), 0);
    struct path real_root, pr;
    get_fs_root(current->fs, &real_root);
    if (kern_path("/pr", LOOKUP_FOLLOW, &pr)) {
        path_put(&real_root);
        KT_EXPECT_TRUE(t, false);
        return;
    }
    KT_EXPECT_TRUE(t, !current_chrooted());
    set_fs_root(current->fs, &pr);
    set_fs_pwd(current->fs, &pr);
    path_put(&pr);
    KT_EXPECT_TRUE(t, current_chrooted());
    long ret = sys_pivot_root("/new", "/new/old");
    bool ok = exists("/newmark") && exists("/old/oldmark") && !exists("/oldmark");
    set_fs_root(current->fs, &real_root);
    set_fs_pwd(current->fs, &real_root);
    path_put(&real_root);
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_TRUE(t, ok);
    // Seen from the real root, the new root now sits on /pr.
    KT_EXPECT_TRUE(t, exists("/pr/newmark") && exists("/pr/old/oldmark"));
    KT_EXPECT_EQ(t, sys_umount("/pr/old", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/pr", 0), 0);
    KT_EXPECT_TRUE(t, !exists("/pr/newmark"));
}

KTEST(mount, may_umount_counts_the_subtree)
{
    // Two references per mount are the tree's and the asker's (a parent's
    // second one is its child's); a use anywhere below makes it busy.
    sys_mkdir("/mu", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mu", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mu/sub", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mu/sub", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mu/sub/f"), 0);
    struct path p;
    if (kern_path("/mu", LOOKUP_FOLLOW, &p)) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    KT_EXPECT_EQ(t, may_umount_tree(p.mnt), 1);
    KT_EXPECT_EQ(t, may_umount(p.mnt), 0);  // it has a child
    long fd = sys_open("/mu/sub/f", O_RDONLY, 0);
    KT_EXPECT_EQ(t, may_umount_tree(p.mnt), 0);
    sys_close(fd);
    KT_EXPECT_EQ(t, may_umount_tree(p.mnt), 1);
    path_put(&p);
    KT_EXPECT_EQ(t, sys_umount("/mu/sub", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mu", 0), 0);
}

// A removed mount point takes its mounts out of the tree, but what is
// mounted on them stays connected to them: reachable from a walk inside,
// and let go when its own place goes or its parent's last user leaves.
KTEST(mount, removed_mount_point_keeps_children_connected)
{
    sys_mkdir("/mt", 0755);
    sys_mkdir("/mt/dm", 0755);
    sys_mkdir("/mt/dm/a", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/dm/a", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mt/dm/a/b", 0755);
    sys_mkdir("/mt/dm/a/c", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/dm/a/b", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/dm/a/c", "ramfs", 0, nullptr), 0);
    struct path a, b, c;
    if (kern_path("/mt/dm/a", LOOKUP_FOLLOW, &a) || kern_path("/mt/dm/a/b", LOOKUP_FOLLOW, &b) ||
        kern_path("/mt/dm/a/c", LOOKUP_FOLLOW, &c)) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    struct mount *ma = real_mount(a.mnt), *mb = real_mount(b.mnt), *mc = real_mount(c.mnt);
    struct dentry *d = under("/mt/dm/a");
    detach_mounts(d);
    dput(d);
    KT_EXPECT_TRUE(t, !exists("/mt/dm/a/b"));
    KT_EXPECT_TRUE(t, !mnt_has_parent(ma) && !ma->mnt_ns && !ma->mnt_mp);
    struct mount *children[] = {mb, mc};
    for (struct mount *m : children) {
        KT_EXPECT_TRUE(t, m->mnt_parent == ma && !m->mnt_ns && (m->mnt.mnt_flags & MNT_UMOUNT));
        struct path place = {&ma->mnt, m->mnt_mountpoint};
        struct vfsmount *found = lookup_mnt(&place);
        KT_EXPECT_TRUE(t, found == &m->mnt);
        mntput(found);
    }
    // Its own place going takes an already unmounted mount off.
    struct dentry *cd = dget(mc->mnt_mountpoint);
    detach_mounts(cd);
    KT_EXPECT_TRUE(t, !mnt_has_parent(mc) && !mc->mnt_ex_mountpoint && !d_mountpoint(cd));
    dput(cd);
    // The parent's last user leaving takes the rest off (a kernel
    // thread's clean-up runs in the delayed work).
    path_put(&a);
    flush_delayed_work(&delayed_mntput_work);
    KT_EXPECT_TRUE(t, !mnt_has_parent(mb) && !mb->mnt_mp && !mb->mnt_ex_mountpoint);
    KT_EXPECT_EQ(t, mnt_get_count(mb), 1);
    path_put(&b);
    path_put(&c);
}

// A collected copy holds its mounts on the first copy's list in tree
// order; each change of the mount table moves the namespace's event.
KTEST(mount, collected_copy_in_tree_order_and_events)
{
    sys_mkdir("/mt", 0755);
    sys_mkdir("/mt/cm", 0755);
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    u64 before = ns->event;
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/cm", "ramfs", 0, nullptr), 0);
    KT_EXPECT_TRUE(t, ns->event > before);
    sys_mkdir("/mt/cm/x", 0755);
    sys_mkdir("/mt/cm/z", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/cm/x", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mt/cm/x/y", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/cm/x/y", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mt/cm/z", "ramfs", 0, nullptr), 0);
    struct super_block *want[4];
    const char *names[] = {"/mt/cm", "/mt/cm/x", "/mt/cm/x/y", "/mt/cm/z"};
    for (int i = 0; i < 4; i++) {
        struct path p;
        want[i] = nullptr;
        if (!kern_path(names[i], LOOKUP_FOLLOW, &p)) {
            want[i] = p.mnt->mnt_sb;
            path_put(&p);
        }
    }
    struct path top;
    if (kern_path("/mt/cm", LOOKUP_FOLLOW, &top)) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    struct vfsmount *copy = collect_mounts(&top);
    path_put(&top);
    KT_EXPECT_TRUE(t, !IS_ERR(copy));
    if (!IS_ERR(copy)) {
        struct seen {
            struct super_block *sb[5];
            int n;
        } s = {};
        iterate_mounts(
            [](struct vfsmount *m, void *arg) {
                auto *s = static_cast<seen *>(arg);
                if (s->n < 5)
                    s->sb[s->n] = m->mnt_sb;
                s->n++;
                return 0;
            },
            &s, copy);
        KT_EXPECT_EQ(t, s.n, 4);
        for (int i = 0; i < 4; i++)
            KT_EXPECT_TRUE(t, s.sb[i] == want[i]);
        drop_collected_mounts(copy);
    }
    before = ns->event;
    KT_EXPECT_EQ(t, sys_umount("/mt/cm", MNT_DETACH), 0);
    KT_EXPECT_TRUE(t, ns->event > before);
    flush_delayed_work(&delayed_mntput_work);
}

namespace {
long take_ref(void *m) { return (long)mntget(static_cast<struct vfsmount *>(m)) ? 0 : -1; }
long drop_ref(void *m)
{
    mntput(static_cast<struct vfsmount *>(m));
    return 0;
}
long take_write(void *m) { return mnt_want_write(static_cast<struct vfsmount *>(m)); }
long drop_write(void *m)
{
    mnt_drop_write(static_cast<struct vfsmount *>(m));
    return 0;
}
}  // namespace

// References and write accesses are counted on the processor that takes
// them and may be dropped on another: only the sums mean anything, and a
// read-only switch sees a writer counted elsewhere. Device names built
// into the kernel are shared, given ones copied.
KTEST(mount, counts_per_processor_and_shared_names)
{
    sys_mkdir("/mpc", 0755);
    KT_EXPECT_EQ(t, sys_mount("pcdev", "/mpc", "ramfs", 0, nullptr), 0);
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/mpc", LOOKUP_FOLLOW, &p), 0);
    if (t->failures)
        return;
    struct mount *m = real_mount(p.mnt);
    KT_EXPECT_TRUE(t, !strcmp(m->mnt_devname, "pcdev"));
    int before = mnt_get_count(m);
    int other = cpu_online(1) ? 1 : 0;
    int on0 = per_cpu_ptr(m->mnt_pcp, 0)->mnt_count, on_other = per_cpu_ptr(m->mnt_pcp, other)->mnt_count;
    KT_EXPECT_EQ(t, work_on_cpu(other, take_ref, p.mnt), 0);
    KT_EXPECT_EQ(t, work_on_cpu(0, drop_ref, p.mnt), 0);
    KT_EXPECT_EQ(t, mnt_get_count(m), before);
    if (other) {
        KT_EXPECT_EQ(t, per_cpu_ptr(m->mnt_pcp, other)->mnt_count, on_other + 1);
        KT_EXPECT_EQ(t, per_cpu_ptr(m->mnt_pcp, 0)->mnt_count, on0 - 1);
    }
    KT_EXPECT_EQ(t, work_on_cpu(other, take_write, p.mnt), 0);
    KT_EXPECT_EQ(t, mnt_get_writers(m), 1);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mpc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, work_on_cpu(0, drop_write, p.mnt), 0);
    KT_EXPECT_EQ(t, mnt_get_writers(m), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mpc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    KT_EXPECT_EQ(t, work_on_cpu(other, take_write, p.mnt), -EROFS);
    KT_EXPECT_EQ(t, mnt_get_writers(m), 0);
    // A read-only remount being prepared turns new writers away, but the
    // mount is not read-only yet: a holder of write access may clone it.
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mpc", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, mnt_want_write(p.mnt), 0);
    p.mnt->mnt_sb->s_readonly_remount = 1;
    smp_wmb();
    KT_EXPECT_EQ(t, __mnt_is_readonly(p.mnt), 0);
    KT_EXPECT_EQ(t, __mnt_want_write(p.mnt), -EROFS);
    KT_EXPECT_EQ(t, mnt_clone_write(p.mnt), 0);
    KT_EXPECT_EQ(t, mnt_get_writers(m), 2);
    p.mnt->mnt_sb->s_readonly_remount = 0;
    __mnt_drop_write(p.mnt);
    mnt_drop_write(p.mnt);
    KT_EXPECT_EQ(t, mnt_get_writers(m), 0);
    path_put(&p);
    KT_EXPECT_EQ(t, sys_umount("/mpc", 0), 0);

    struct file_system_type *type = get_fs_type("ramfs");
    KT_EXPECT_TRUE(t, type != nullptr);
    if (!type)
        return;
    struct vfsmount *k = kern_mount_data(type, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        put_filesystem(type);
        return;
    }
    KT_EXPECT_TRUE(t, real_mount(k)->mnt_devname == type->name);
    kern_unmount(k);
    put_filesystem(type);
}

// A mount propagated to a place that already has one is stacked there,
// and comes off again with the mount it copies. Two slaves outside any
// peer group receive copies that stay apart: a mount below one copy does
// not travel to the other.
KTEST(mount, propagated_copies_stack_and_groupless_slaves_stay_apart)
{
    sys_mkdir("/mq", 0755);
    sys_mkdir("/mq/a", 0755);
    sys_mkdir("/mq/s1", 0755);
    sys_mkdir("/mq/s2", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mq/a", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mq/a/d", 0755);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mq/a", nullptr, MS_SHARED, nullptr), 0);
    static const char *const slaves[] = {"/mq/s1", "/mq/s2"};
    for (const char *s : slaves) {
        KT_EXPECT_EQ(t, sys_mount("/mq/a", s, nullptr, MS_BIND, nullptr), 0);
        KT_EXPECT_EQ(t, sys_mount(nullptr, s, nullptr, MS_SLAVE, nullptr), 0);
    }

    KT_EXPECT_EQ(t, sys_mount("none", "/mq/a/d", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mq/a/d/x", 0755);
    KT_EXPECT_TRUE(t, exists("/mq/s1/d/x") && exists("/mq/s2/d/x"));
    KT_EXPECT_EQ(t, sys_mount("none", "/mq/s2/d/x", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mq/s2/d/x/z"), 0);
    KT_EXPECT_TRUE(t, !exists("/mq/s1/d/x/z") && !exists("/mq/a/d/x/z"));
    KT_EXPECT_EQ(t, sys_umount("/mq/s2/d/x", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mq/a/d", 0), 0);
    KT_EXPECT_TRUE(t, !exists("/mq/s1/d/x") && !exists("/mq/s2/d/x"));

    KT_EXPECT_EQ(t, sys_mount("none", "/mq/s1/d", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mq/s1/d/own"), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mq/a/d", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, touch("/mq/a/d/q"), 0);
    // The copy sits behind the mount that was there: that one stays in
    // view until it goes.
    KT_EXPECT_TRUE(t, exists("/mq/s1/d/own") && !exists("/mq/s1/d/q") && exists("/mq/s2/d/q"));
    KT_EXPECT_EQ(t, sys_umount("/mq/s1/d", 0), 0);
    KT_EXPECT_TRUE(t, exists("/mq/s1/d/q"));
    KT_EXPECT_EQ(t, sys_umount("/mq/a/d", 0), 0);
    KT_EXPECT_TRUE(t, !exists("/mq/s1/d/q") && !exists("/mq/s2/d/q"));
    static const char *const tops[] = {"/mq/s1", "/mq/s2", "/mq/a"};
    for (const char *s : tops)
        KT_EXPECT_EQ(t, sys_umount(s, MNT_DETACH), 0);
}
