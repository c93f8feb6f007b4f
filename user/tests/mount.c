/* Mounts: a ramfs, bind mounts, lazy unmounting of a busy mount, refusals,
 * pivot_root (in a child, so the runner's root stays), and a private mount
 * namespace made by unshare. */
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static int make_file(const char *path)
{
    int fd = open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

static int exists(const char *path)
{
    struct stat64 st;
    return stat64(path, &st) == 0;
}

/* Inside a chroot to the root of a ramfs mount, a second ramfs becomes the
 * root and the first moves under it. */
static void pivot(void *arg)
{
    if (mkdir("/mnt/p1", 0755) || mount("none", "/mnt/p1", "ramfs", 0, 0) ||
        !make_file("/mnt/p1/marker") || mkdir("/mnt/p1/new", 0755) || chroot("/mnt/p1") ||
        chdir("/"))
        _exit(1);
    if (mount("none", "/new", "ramfs", 0, 0) || mkdir("/new/old", 0755))
        _exit(2);
    errno = 0;
    if (pivot_root("/", "/new/old") == 0 || errno != EBUSY)
        _exit(3); /* the new root is the current root's mount */
    if (pivot_root("/new", "/new/old"))
        _exit(4);
    if (chdir("/") || !exists("/old/marker") || exists("/marker"))
        _exit(5);
    _exit(0);
}

/* After unshare(CLONE_NEWNS) the child's mounts are its own; arg is the
 * parent's mount-namespace file inode (0 when /proc is not there). */
static void private_ns(void *arg)
{
    unsigned long parent_ns = *(unsigned long *)arg;
    if (syscall(__NR_unshare, CLONE_NEWNS))
        _exit(1);
    struct stat64 st;
    if (parent_ns && (stat64("/proc/self/ns/mnt", &st) || st.st_ino == parent_ns))
        _exit(2);
    if (mount("none", "/mnt/ns", "ramfs", 0, 0) || !make_file("/mnt/ns/f"))
        _exit(3);
    _exit(0);
}

static int fm_listed(void)
{
    static char info[4096];
    return read_file("/proc/self/mountinfo", info, sizeof(info)) > 0 && strstr(info, "/mnt/fm/") != 0;
}

/* Mounts of another namespace do not keep a name from being removed or
 * replaced: they go with it. The caller's own mounts still do. */
static void foreign_mount_points(void *arg)
{
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    int home = open("/proc/self/ns/mnt", O_RDONLY);
    if (home < 0 || mkdir("/mnt/fm", 0755) || mkdir("/mnt/fm/d", 0755) || mkdir("/mnt/fm/e", 0755) ||
        mkdir("/mnt/fm/x", 0755) || mkdir("/mnt/fm/h", 0755) || !make_file("/mnt/fm/f") ||
        !make_file("/mnt/fm/g"))
        _exit(1);
    if (syscall(__NR_unshare, CLONE_NEWNS))
        _exit(2);
    int away = open("/proc/self/ns/mnt", O_RDONLY);
    if (away < 0 || mount("none", "/mnt/fm/d", "ramfs", 0, 0) || mount("none", "/mnt/fm/e", "ramfs", 0, 0) ||
        mount("/mnt/fm/f", "/mnt/fm/g", 0, MS_BIND, 0) || !fm_listed())
        _exit(3);
    if (syscall(__NR_setns, home, CLONE_NEWNS) || fm_listed())
        _exit(4);
    /* Here they are someone else's mount points. */
    if (rmdir("/mnt/fm/d") || unlink("/mnt/fm/g") || rename("/mnt/fm/x", "/mnt/fm/e"))
        _exit(5);
    /* Our own one is busy, whichever way it is removed. */
    if (mount("none", "/mnt/fm/h", "ramfs", 0, 0) || !fails_with(rmdir("/mnt/fm/h"), EBUSY) ||
        !fails_with(rename("/mnt/fm/e", "/mnt/fm/h"), EBUSY) || !fails_with(rename("/mnt/fm/h", "/mnt/fm/y"), EBUSY) ||
        umount2("/mnt/fm/h", 0))
        _exit(6);
    /* The other namespace lost the mounts on the removed names. */
    if (syscall(__NR_setns, away, CLONE_NEWNS) || fm_listed())
        _exit(7);
    _exit(0);
}

int main(void)
{
    tap_plan("mount", 11);
    struct stat64 root, in;
    stat64("/", &root);

    int ok = mkdir("/mnt/r", 0755) == 0 && mount("none", "/mnt/r", "ramfs", 0, 0) == 0;
    tap_ok(ok && stat64("/mnt/r", &in) == 0 && in.st_dev != root.st_dev, "mount_ramfs");
    ok = ok && make_file("/mnt/r/file");

    ok = ok && mkdir("/mnt/b", 0755) == 0 && mount("/mnt/r", "/mnt/b", 0, MS_BIND, 0) == 0;
    tap_ok(ok && exists("/mnt/b/file"), "bind_mount_shows_files");
    tap_ok(umount2("/mnt/b", 0) == 0 && !exists("/mnt/b/file") && exists("/mnt/r/file"),
           "umount_bind");

    /* Busy: plain unmount refuses, a lazy one detaches at once. */
    int dfd = open("/mnt/r", O_RDONLY | O_DIRECTORY);
    chdir("/mnt/r");
    errno = 0;
    tap_ok(fails_with(umount2("/mnt/r", 0), EBUSY), "busy_umount_refused");
    tap_ok(umount2("/mnt/r", MNT_DETACH) == 0 && !exists("/mnt/r/file"), "lazy_umount_detaches");
    struct stat64 st;
    tap_ok(dfd >= 0 && fstatat64(dfd, "file", &st, 0) == 0 && exists("file"),
           "detached_tree_still_usable");
    chdir("/");
    close(dfd);

    errno = 0;
    tap_ok(fails_with(umount2("/mnt", 0), EINVAL), "umount_not_a_mount");
    errno = 0;
    tap_ok(fails_with(mount("none", "/mnt/b", "no-such-fs", 0, 0), ENODEV), "unknown_type");

    tap_is(in_child(pivot, 0), 0, "pivot_root");

    struct stat64 ns;
    unsigned long parent_ns = stat64("/proc/self/ns/mnt", &ns) == 0 ? (unsigned long)ns.st_ino : 0;
    ok = mkdir("/mnt/ns", 0755) == 0 && in_child(private_ns, &parent_ns) == 0;
    tap_ok(ok && !exists("/mnt/ns/f") && stat64("/mnt/ns", &st) == 0 && st.st_dev == root.st_dev,
           "unshare_newns_mount_private");
    tap_is(in_child(foreign_mount_points, 0), 0, "foreign_mount_points_removed_with_the_name");
    return tap_done();
}
