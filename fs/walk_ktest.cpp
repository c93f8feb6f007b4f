// The lock-free path walk: it gives the same answers as the walk with
// references, falls back to it only when it must, and leaves no
// reference behind on any outcome.
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" unsigned long walk_restarts;
extern "C" long sys_umount(const char *name, int flags);

namespace {

int dentry_refs(const char *name)
{
    struct path p;
    if (kern_path(name, 0, &p))
        return -1;
    int n = p.dentry->d_lockref.count - 1;
    path_put(&p);
    return n;
}

long touch(const char *name)
{
    long fd = sys_open(name, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        sys_close(fd);
    return fd < 0 ? fd : 0;
}

}  // namespace

// Links nested in intermediate components stop at eight levels; refusing
// a link (O_NOFOLLOW, nesting) leaves no reference behind either.
KTEST(walk, nested_links_and_refusals)
{
    KT_EXPECT_EQ(t, sys_mkdir("/wk5", 0755), 0);
    KT_EXPECT_EQ(t, touch("/wk5/f"), 0);
    char name[16], text[16];
    // /wk5/nN leads to "n(N+1)/." and /wk5/n10 to ".": the walk through
    // nN nests 11 - N deep.
    for (int i = 0; i < 10; i++) {
        snprintf(name, sizeof(name), "/wk5/n%d", i);
        snprintf(text, sizeof(text), "n%d/.", i + 1);
        KT_EXPECT_EQ(t, sys_symlink(text, name), 0);
    }
    KT_EXPECT_EQ(t, sys_symlink(".", "/wk5/n10"), 0);
    KT_EXPECT_EQ(t, sys_symlink("f", "/wk5/lf"), 0);
    int refs = dentry_refs("/wk5");
    struct kstat st;
    KT_EXPECT_EQ(t, vfs_stat("/wk5/n3/f", &st), 0);
    KT_EXPECT_EQ(t, vfs_stat("/wk5/n2/f", &st), -ELOOP);
    KT_EXPECT_EQ(t, vfs_stat("/wk5/n0/f", &st), -ELOOP);
    KT_EXPECT_EQ(t, sys_open("/wk5/lf", O_RDONLY | O_NOFOLLOW, 0), -ELOOP);
    KT_EXPECT_EQ(t, dentry_refs("/wk5"), refs);
    KT_EXPECT_EQ(t, dentry_refs("/wk5/lf"), dentry_refs("/wk5/f"));
}

KTEST(walk, cached_paths_stay_lock_free)
{
    KT_EXPECT_EQ(t, sys_mkdir("/wk1", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/wk1/a", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/wk1/a/b", 0755), 0);
    KT_EXPECT_EQ(t, touch("/wk1/a/b/f"), 0);
    struct kstat st;
    unsigned long before = walk_restarts;
    const char *names[] = {"/wk1/a/b/f", "/wk1/a/./b/f", "/wk1/a/b/../b/f", "//wk1//a/b/f", "/wk1/a/b/"};
    for (const char *n : names)
        KT_EXPECT_EQ(t, vfs_stat(n, &st), 0);
    long fd = sys_open("/wk1/a/b/f", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    sys_close(fd);
    // Relative to the working directory and to a directory descriptor.
    KT_EXPECT_EQ(t, sys_chdir("/wk1/a"), 0);
    KT_EXPECT_EQ(t, vfs_stat("b/f", &st), 0);
    long dfd = sys_open("/wk1/a/b", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, dfd >= 0);
    fd = sys_openat((int)dfd, "f", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    sys_close(fd);
    KT_EXPECT_EQ(t, sys_chdir("/"), 0);
    KT_EXPECT_EQ(t, walk_restarts, before);
    sys_close(dfd);
}

// Every failure, lock-free or not, drops what it held on the way.
KTEST(walk, failures_leave_no_references)
{
    KT_EXPECT_EQ(t, sys_mkdir("/wk2", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/wk2/d", 0755), 0);
    KT_EXPECT_EQ(t, touch("/wk2/d/f"), 0);
    KT_EXPECT_EQ(t, sys_symlink("loop", "/wk2/d/loop"), 0);
    KT_EXPECT_EQ(t, sys_symlink("/wk2/d", "/wk2/d/up"), 0);
    int dir_refs = dentry_refs("/wk2/d");
    int file_refs = dentry_refs("/wk2/d/f");
    struct kstat st;
    struct {
        const char *name;
        int expected;
    } cases[] = {
        {"/wk2/d/missing", -ENOENT},   {"/wk2/d/missing/x", -ENOENT}, {"/wk2/d/f/x", -ENOTDIR},
        {"/wk2/d/f/", -ENOTDIR},       {"/wk2/d/loop", -ELOOP},       {"/wk2/d/loop/x", -ELOOP},
        {"/wk2/d/up/up/missing", -ENOENT}, {"/wk2/d/up/f", 0},
    };
    for (auto &c : cases) {
        int r = vfs_stat(c.name, &st);
        if (r != c.expected)
            ktest_fail(t, __FILE__, __LINE__, "stat %s gave %d, expected %d", c.name, r, c.expected);
        long fd = sys_open(c.name, O_RDONLY, 0);
        if (fd >= 0)
            sys_close(fd);
        else if (fd != c.expected)
            ktest_fail(t, __FILE__, __LINE__, "open %s gave %ld, expected %d", c.name, fd, c.expected);
    }
    KT_EXPECT_EQ(t, sys_open("/wk2/d/f/new", O_RDWR | O_CREAT, 0644), -ENOTDIR);
    KT_EXPECT_EQ(t, dentry_refs("/wk2/d"), dir_refs);
    KT_EXPECT_EQ(t, dentry_refs("/wk2/d/f"), file_refs);
}

// Renames, removals and unmounts between walks are seen by the next walk.
KTEST(walk, sees_renames_and_mounts)
{
    KT_EXPECT_EQ(t, sys_mkdir("/wk3", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/wk3/old", 0755), 0);
    KT_EXPECT_EQ(t, touch("/wk3/old/f"), 0);
    struct kstat st;
    KT_EXPECT_EQ(t, vfs_stat("/wk3/old/f", &st), 0);
    KT_EXPECT_EQ(t, sys_rename("/wk3/old", "/wk3/new"), 0);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/old/f", &st), -ENOENT);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/new/f", &st), 0);
    KT_EXPECT_EQ(t, sys_unlink("/wk3/new/f"), 0);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/new/f", &st), -ENOENT);

    KT_EXPECT_EQ(t, sys_mkdir("/wk3/m", 0755), 0);
    KT_EXPECT_EQ(t, touch("/wk3/m/under"), 0);
    struct path mp;
    KT_EXPECT_EQ(t, kern_path("/wk3/m", LOOKUP_FOLLOW, &mp), 0);
    KT_EXPECT_EQ(t, do_new_mount_at(&mp, "ramfs", 0, "ramfs", nullptr), 0);
    path_put(&mp);
    KT_EXPECT_EQ(t, touch("/wk3/m/over"), 0);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/m/under", &st), -ENOENT);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/new/../m/over", &st), 0);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/m/../new", &st), 0);
    KT_EXPECT_EQ(t, sys_chdir("/wk3/m"), 0);
    KT_EXPECT_EQ(t, vfs_stat("../m/over", &st), 0);
    KT_EXPECT_EQ(t, sys_chdir("/"), 0);
    // Unmounted by a name whose last component is "..".
    KT_EXPECT_EQ(t, sys_mkdir("/wk3/m/sub", 0755), 0);
    KT_EXPECT_EQ(t, sys_umount("/wk3/m/sub/..", 0), 0);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/m/over", &st), -ENOENT);
    KT_EXPECT_EQ(t, vfs_stat("/wk3/m/under", &st), 0);
}

// ".." never climbs above the task's root, lock-free or not.
KTEST(walk, dotdot_stops_at_the_root)
{
    KT_EXPECT_EQ(t, sys_mkdir("/wk4", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/wk4/jail", 0755), 0);
    KT_EXPECT_EQ(t, touch("/wk4/jail/inside"), 0);
    KT_EXPECT_EQ(t, touch("/wk4/outside"), 0);
    struct path root;
    get_fs_root(current->fs, &root);
    KT_EXPECT_EQ(t, sys_chroot("/wk4/jail"), 0);
    struct kstat st;
    KT_EXPECT_EQ(t, vfs_stat("/../../inside", &st), 0);
    KT_EXPECT_EQ(t, vfs_stat("/../outside", &st), -ENOENT);
    KT_EXPECT_EQ(t, vfs_stat("/..", &st), 0);
    set_fs_root(current->fs, &root);
    path_put(&root);
    KT_EXPECT_EQ(t, vfs_stat("/wk4/outside", &st), 0);
}

