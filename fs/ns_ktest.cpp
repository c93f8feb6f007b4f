// Cases for the mount listings (mountinfo lines of peers and slaves, the
// poll on a changing mount table) and for namespace files.
#include <vexlo/fs.h>
#include <vexlo/fs_pin.h>
#include <vexlo/rcupdate.h>
#include <vexlo/ktest.h>
#include <vexlo/mnt_namespace.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/proc_ns.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include "mount.h"

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

char text[8192];

// The whole text of one listing, read in small pieces.
long read_listing(const struct file_operations *fops)
{
    struct file f = {};
    long r = fops->open(nullptr, &f);
    if (r)
        return r;
    loff_t pos = 0;
    size_t len = 0;
    for (;;) {
        ssize_t n = seq_read(&f, text + len, min_t(size_t, 100, sizeof(text) - 1 - len), &pos);
        if (n <= 0) {
            r = n;
            break;
        }
        len += n;
    }
    text[len] = 0;
    fops->release(nullptr, &f);
    return r ? r : (long)len;
}

// The line whose mount point field is exactly mp, or NULL.
const char *line_of(const char *mp, char *buf, size_t size)
{
    char key[64];
    snprintf(key, sizeof(key), " %s ", mp);
    for (const char *l = text; *l;) {
        const char *end = strchr(l, '\n');
        if (!end)
            break;
        size_t n = end - l;
        if (n < size) {
            memcpy(buf, l, n);
            buf[n] = 0;
            // The mount point is the fifth field.
            const char *f = buf;
            for (int i = 0; i < 4 && f; i++)
                f = strchr(f + 1, ' ');
            if (f && !strncmp(f, key, strlen(key)))
                return buf;
        }
        l = end + 1;
    }
    return nullptr;
}

int group_of(const char *name)
{
    struct path p;
    if (kern_path(name, LOOKUP_FOLLOW, &p))
        return -1;
    int id = real_mount(p.mnt)->mnt_group_id;
    path_put(&p);
    return id;
}

}  // namespace

KTEST(mountinfo, peers_slaves_and_polling)
{
    sys_mkdir("/mi", 0755);
    sys_mkdir("/mi/a", 0755);
    sys_mkdir("/mi/b", 0755);
    sys_mkdir("/mi/s", 0755);
    KT_EXPECT_EQ(t, sys_mount("src dev", "/mi/a", "ramfs", 0, nullptr), 0);
    sys_mkdir("/mi/a/x", 0755);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mi/a", nullptr, MS_SHARED, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/mi/a", "/mi/b", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/mi/a", "/mi/s", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mi/s", nullptr, MS_SLAVE, nullptr), 0);

    // A poller hears of the next change once.
    struct file f = {};
    KT_EXPECT_EQ(t, proc_mountinfo_fops.open(nullptr, &f), 0);
    KT_EXPECT_EQ(t, proc_mountinfo_fops.poll(&f, nullptr), POLLIN | POLLRDNORM);
    // A mount below one peer appears below the other and in the slave.
    KT_EXPECT_EQ(t, sys_mount("none", "/mi/b/x", "ramfs", MS_NOSUID, nullptr), 0);
    KT_EXPECT_EQ(t, proc_mountinfo_fops.poll(&f, nullptr), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
    KT_EXPECT_EQ(t, proc_mountinfo_fops.poll(&f, nullptr), POLLIN | POLLRDNORM);
    proc_mountinfo_fops.release(nullptr, &f);

    KT_EXPECT_TRUE(t, read_listing(&proc_mountinfo_fops) > 0);
    int g = group_of("/mi/a");
    KT_EXPECT_TRUE(t, g > 0);
    KT_EXPECT_EQ(t, group_of("/mi/b"), g);
    char buf[200], want[200];
    const char *l = line_of("/mi/b", buf, sizeof(buf));
    KT_EXPECT_TRUE(t, l != nullptr);
    snprintf(want, sizeof(want), " / /mi/b rw,relatime shared:%d - ramfs src\\040dev rw\n", g);
    if (l) {
        strcat(buf, "\n");
        KT_EXPECT_TRUE(t, strstr(buf, want) != nullptr);
    }
    l = line_of("/mi/s", buf, sizeof(buf));
    snprintf(want, sizeof(want), " /mi/s rw,relatime master:%d - ramfs", g);
    KT_EXPECT_TRUE(t, l && strstr(l, want));
    // The copies of the new mount are peers of each other; the slave's copy
    // is a slave of them.
    int gx = group_of("/mi/a/x");
    KT_EXPECT_TRUE(t, gx > 0 && gx != g);
    KT_EXPECT_EQ(t, group_of("/mi/b/x"), gx);
    l = line_of("/mi/a/x", buf, sizeof(buf));
    snprintf(want, sizeof(want), " /mi/a/x rw,nosuid,relatime shared:%d - ramfs none rw", gx);
    KT_EXPECT_TRUE(t, l && strstr(l, want));
    l = line_of("/mi/s/x", buf, sizeof(buf));
    snprintf(want, sizeof(want), " rw,nosuid,relatime master:%d - ", gx);
    KT_EXPECT_TRUE(t, l && strstr(l, want));

    // The classic table and the statistics file.
    KT_EXPECT_TRUE(t, read_listing(&proc_mounts_fops) > 0);
    KT_EXPECT_TRUE(t, strstr(text, "src\\040dev /mi/b ramfs rw,relatime 0 0\n") != nullptr);
    KT_EXPECT_TRUE(t, strstr(text, "none /mi/s/x ramfs rw,nosuid,relatime 0 0\n") != nullptr);
    KT_EXPECT_TRUE(t, read_listing(&proc_mountstats_fops) > 0);
    KT_EXPECT_TRUE(t, strstr(text, "device src\\040dev mounted on /mi/a with fstype ramfs\n") != nullptr);

    // The unmount goes to the peer and the slave as well.
    KT_EXPECT_EQ(t, sys_umount("/mi/a/x", 0), 0);
    KT_EXPECT_TRUE(t, read_listing(&proc_mountinfo_fops) > 0);
    KT_EXPECT_TRUE(t, !line_of("/mi/b/x", buf, sizeof(buf)));
    KT_EXPECT_TRUE(t, !line_of("/mi/s/x", buf, sizeof(buf)));
    KT_EXPECT_EQ(t, sys_umount("/mi/s", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mi/b", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mi/a", 0), 0);
}

KTEST(mountinfo, slave_of_slave_receives)
{
    // a shared -> s1 slave of a (and shared itself) -> s2 slave of s1: a
    // mount below a reaches s2 through two levels.
    sys_mkdir("/ms", 0755);
    static const char *const dirs[] = {"/ms/a", "/ms/s1", "/ms/s2"};
    for (const char *d : dirs)
        sys_mkdir(d, 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/ms/a", "ramfs", 0, nullptr), 0);
    sys_mkdir("/ms/a/y", 0755);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/ms/a", nullptr, MS_SHARED, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/ms/a", "/ms/s1", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/ms/s1", nullptr, MS_SLAVE, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/ms/s1", nullptr, MS_SHARED, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("/ms/s1", "/ms/s2", nullptr, MS_BIND, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/ms/s2", nullptr, MS_SLAVE, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/ms/a/y", "ramfs", 0, nullptr), 0);
    long fd = sys_open("/ms/s2/y/f", O_WRONLY | O_CREAT, 0644);
    KT_EXPECT_TRUE(t, fd >= 0);
    sys_close(fd);
    KT_EXPECT_EQ(t, sys_access("/ms/a/y/f", 0), 0);
    KT_EXPECT_EQ(t, sys_access("/ms/s1/y/f", 0), 0);
    // Busy in the slave's slave keeps the original.
    fd = sys_open("/ms/s2/y/f", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_umount("/ms/a/y", 0), -EBUSY);
    sys_close(fd);
    KT_EXPECT_EQ(t, sys_umount("/ms/a/y", MNT_DETACH), 0);
    KT_EXPECT_EQ(t, sys_access("/ms/s2/y/f", 0), -ENOENT);
    for (int i = 2; i >= 0; i--)
        KT_EXPECT_EQ(t, sys_umount(dirs[i], MNT_DETACH), 0);
}

KTEST(nsfs, inode_numbers_and_names)
{
    struct path p1, p2;
    KT_EXPECT_TRUE(t, ns_get_path(&p1, current, &mntns_operations) == nullptr);
    KT_EXPECT_TRUE(t, ns_get_path(&p2, current, &mntns_operations) == nullptr);
    KT_EXPECT_TRUE(t, p1.dentry == p2.dentry);
    unsigned long ino = p1.dentry->d_inode->i_ino;
    KT_EXPECT_EQ(t, p1.dentry->d_inode->i_mode, S_IFREG | 0444);
    KT_EXPECT_TRUE(t, p1.dentry->d_sb->s_magic == NSFS_MAGIC);
    path_put(&p1);
    path_put(&p2);
    // Gone with its last user; a new one has the same number.
    KT_EXPECT_TRUE(t, ns_get_path(&p1, current, &mntns_operations) == nullptr);
    KT_EXPECT_EQ(t, p1.dentry->d_inode->i_ino, ino);
    path_put(&p1);
    char name[32], want[32];
    snprintf(want, sizeof(want), "mnt:[%lu]", ino);
    KT_EXPECT_EQ(t, ns_get_name(name, sizeof(name), current, &mntns_operations), (int)strlen(want));
    KT_EXPECT_STREQ(t, name, want);
    KT_EXPECT_EQ(t, PTR_ERR(proc_ns_fget(-1)), -EBADF);
    long fd = sys_open("/", O_RDONLY, 0);
    KT_EXPECT_EQ(t, PTR_ERR(proc_ns_fget(fd)), -EINVAL);
    sys_close(fd);
}

namespace {

struct test_pin {
    struct fs_pin pin;
    int killed;
};

void kill_test_pin(struct fs_pin *p)
{
    container_of(p, struct test_pin, pin)->killed++;
    pin_remove(p);
}

}  // namespace

KTEST(fs_pin, each_pin_is_killed_once)
{
    struct path root;
    KT_EXPECT_EQ(t, kern_path("/", LOOKUP_FOLLOW, &root), 0);
    struct hlist_head group = {};
    struct test_pin a, b;
    init_fs_pin(&a.pin, kill_test_pin);
    init_fs_pin(&b.pin, kill_test_pin);
    a.killed = b.killed = 0;
    pin_insert_group(&a.pin, root.mnt, &group);
    pin_insert_group(&b.pin, root.mnt, nullptr);
    group_pin_kill(&group);
    KT_EXPECT_EQ(t, a.killed, 1);
    KT_EXPECT_EQ(t, b.killed, 0);
    KT_EXPECT_EQ(t, a.pin.done, 1);
    mnt_pin_kill(root.mnt);
    KT_EXPECT_EQ(t, a.killed, 1);
    KT_EXPECT_EQ(t, b.killed, 1);
    // A removed pin is not killed again.
    rcu_read_lock();
    pin_kill(&a.pin);
    KT_EXPECT_EQ(t, a.killed, 1);
    path_put(&root);
}
