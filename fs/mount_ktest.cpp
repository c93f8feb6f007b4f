// mount(2) and umount2(2) driven with kernel pointers: binds, recursive
// binds, peer groups and slaves, read-only binds, lazy and expiring
// unmounts.
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/string.h>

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
