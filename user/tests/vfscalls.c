/* File calls without a suite of their own: positioned vectored I/O
 * (preadv, pwritev), space allocation (fallocate on tmpfs), the registered
 * file-system types (sysfs), terminal hang-up (vhangup) and the binary
 * sysctl call, each with its refusals. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static long sys(long nr, long a, long b, long c, long d, long e, long f)
{
    return __syscall(nr, a, b, c, d, e, f, 0);
}

static int vectored(void)
{
    int fd = open("/tmp/vec", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    char a[] = "hello ", b[] = "world";
    struct iovec w[2] = {{a, 6}, {b, 5}};
    /* At 100 (low word) + 0 (high word); the file position stays at 0. */
    if (sys(__NR_pwritev, fd, (long)w, 2, 100, 0, 0) != 11 || lseek(fd, 0, SEEK_CUR) != 0)
        return 2;
    char x[4] = {0}, y[16] = {0};
    struct iovec r[2] = {{x, 3}, {y, 15}};
    if (sys(__NR_preadv, fd, (long)r, 2, 101, 0, 0) != 10 || memcmp(x, "ell", 3) ||
        strcmp(y, "o world") || lseek(fd, 0, SEEK_CUR) != 0)
        return 3;
    /* Past the end: nothing. A position with the high word set. */
    if (sys(__NR_preadv, fd, (long)r, 2, 200, 0, 0) != 0 ||
        sys(__NR_preadv, fd, (long)r, 2, 0, 1, 0) != 0)
        return 4;
    if (sys(__NR_preadv, fd, (long)r, 2, 0, 0x80000000, 0) != -EINVAL ||
        sys(__NR_pwritev, fd, (long)w, 2, 0, 0xffffffff, 0) != -EINVAL)
        return 5;
    if (sys(__NR_preadv, fd, (long)r, 1025, 0, 0, 0) != -EINVAL ||
        sys(__NR_preadv, fd, 8, 2, 0, 0, 0) != -EFAULT || sys(__NR_preadv, 99, (long)r, 2, 0, 0, 0) != -EBADF)
        return 6;
    int ro = open("/tmp/vec", O_RDONLY);
    if (sys(__NR_pwritev, ro, (long)w, 2, 0, 0, 0) != -EBADF)
        return 7;
    close(ro);
    int p[2];
    pipe(p);
    if (sys(__NR_preadv, p[0], (long)r, 2, 0, 0, 0) != -ESPIPE ||
        sys(__NR_pwritev, p[1], (long)w, 2, 0, 0, 0) != -ESPIPE)
        return 8;
    close(p[0]);
    close(p[1]);
    close(fd);
    unlink("/tmp/vec");
    return 0;
}

/* fallocate(fd, mode, offset low, offset high, length low, length high). */
static long falloc(int fd, int mode, long off, long len)
{
    return __syscall(__NR_fallocate, fd, mode, off, off < 0 ? -1 : 0, len, 0, 0);
}

static int allocation(void)
{
    mkdir("/tmp/shm", 0755);
    if (mount("tmpfs", "/tmp/shm", "tmpfs", 0, 0))
        return 1;
    int fd = open("/tmp/shm/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
    struct stat64 st;
    if (falloc(fd, 0, 0, 8192) || fstat64(fd, &st) || st.st_size != 8192)
        return 2;
    /* Keep-size leaves the size alone. */
    if (falloc(fd, 1, 8192, 4096) || fstat64(fd, &st) || st.st_size != 8192)
        return 3;
    if (falloc(fd, 4, 0, 10) != -EOPNOTSUPP || falloc(fd, 0, 0, 0) != -EINVAL ||
        falloc(fd, 0, -1, 10) != -EINVAL || falloc(fd, 2, 0, 10) != -EOPNOTSUPP ||
        falloc(fd, 8 | 1, 0, 10) != -EINVAL || falloc(99, 0, 0, 10) != -EBADF)
        return 4;
    int ro = open("/tmp/shm/f", O_RDONLY);
    if (falloc(ro, 0, 0, 10) != -EBADF)
        return 5;
    close(ro);
    int p[2];
    pipe(p);
    if (falloc(p[1], 3, 0, 10) != -ESPIPE)
        return 6;
    close(p[0]);
    close(p[1]);
    int dev = open("/dev/null", O_WRONLY);
    if (falloc(dev, 0, 0, 10) != -ENODEV)
        return 7;
    close(dev);
    close(fd);
    unlink("/tmp/shm/f");
    umount2("/tmp/shm", 0);
    return 0;
}

static int fs_types(void)
{
    long n = sys(__NR_sysfs, 3, 0, 0, 0, 0, 0);
    if (n < 2)
        return 1;
    char name[64];
    /* Every index names a type whose index it is. */
    for (long i = 0; i < n; i++) {
        memset(name, 0, sizeof(name));
        if (sys(__NR_sysfs, 2, i, (long)name, 0, 0, 0) || !name[0] ||
            sys(__NR_sysfs, 1, (long)name, 0, 0, 0, 0) != i)
            return 2;
    }
    if (sys(__NR_sysfs, 1, (long)"ramfs", 0, 0, 0, 0) < 0 ||
        sys(__NR_sysfs, 1, (long)"ramf", 0, 0, 0, 0) != -EINVAL ||
        sys(__NR_sysfs, 1, (long)"nosuchfs", 0, 0, 0, 0) != -EINVAL ||
        sys(__NR_sysfs, 1, 8, 0, 0, 0, 0) != -EFAULT)
        return 3;
    if (sys(__NR_sysfs, 2, n, (long)name, 0, 0, 0) != -EINVAL ||
        sys(__NR_sysfs, 2, 0, 8, 0, 0, 0) != -EFAULT || sys(__NR_sysfs, 0, 0, 0, 0, 0, 0) != -EINVAL ||
        sys(__NR_sysfs, 4, 0, 0, 0, 0, 0) != -EINVAL)
        return 4;
    return 0;
}

static void hangup_rules(void *arg)
{
    (void)arg;
    /* A new session has no controlling terminal: nothing to hang up. */
    setsid();
    if (sys(__NR_vhangup, 0, 0, 0, 0, 0, 0) != 0)
        _exit(2);
    if (sys(__NR_setresuid, 1000, 1000, 1000, 0, 0, 0) || sys(__NR_vhangup, 0, 0, 0, 0, 0, 0) != -EPERM)
        _exit(3);
    _exit(0);
}

struct sysctl_args {
    int *name;
    int nlen;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
    unsigned long unused[4];
};

static long bsysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
    struct sysctl_args a = {name, nlen, oldval, oldlenp, newval, newlen, {0}};
    return __syscall(__NR_sysctl, (long)&a, 0, 0, 0, 0, 0, 0);
}

static int binary_sysctl(void)
{
    int names[11] = {1, 1};
    char text[64];
    size_t len = sizeof(text);
    /* kernel.ostype: the name without its newline, the length set. */
    struct new_utsname u;
    uname(&u);
    memset(text, 0, sizeof(text));
    if (bsysctl(names, 2, text, &len, 0, 0) || len != strlen(u.sysname) || strcmp(text, u.sysname))
        return 1;
    len = sizeof(text);
    if (bsysctl(names, 11, text, &len, 0, 0) != -ENOTDIR || bsysctl(names, 0, text, &len, 0, 0) != -ENOTDIR)
        return 2;
    int dir[2] = {1, 40}, bad[2] = {1, 9999};
    if (bsysctl(dir, 2, text, &len, 0, 0) != -ENOTDIR || bsysctl(bad, 2, text, &len, 0, 0) != -ENOTDIR)
        return 3;
    if (bsysctl(names, 2, text, 0, 0, 0) != -EFAULT || __syscall(__NR_sysctl, 8, 0, 0, 0, 0, 0, 0) != -EFAULT)
        return 4;
    /* An integer entry: written as text, read back as a value. */
    int burst[2] = {1, 61};
    unsigned int old = 0, val = 23, got = 0;
    size_t olen = sizeof(old);
    if (bsysctl(burst, 2, &old, &olen, 0, 0) || olen != 4 || old == 0)
        return 5;
    olen = sizeof(got);
    if (bsysctl(burst, 2, 0, 0, &val, sizeof(val)) || bsysctl(burst, 2, &got, &olen, 0, 0) || got != 23)
        return 6;
    int fd = open("/proc/sys/kernel/printk_ratelimit_burst", O_RDONLY);
    long n = read(fd, text, sizeof(text) - 1);
    close(fd);
    text[n > 0 ? n : 0] = 0;
    bsysctl(burst, 2, 0, 0, &old, sizeof(old));
    if (strcmp(text, "23\n"))
        return 7;
    /* Neither an old nor a new value: nothing to do. */
    if (bsysctl(burst, 2, 0, 0, 0, 0))
        return 8;
    return 0;
}

int main(int argc, char **argv)
{
    tap_plan("vfscalls", 5);
    tap_is(vectored(), 0, "preadv_pwritev_positions_and_errors");
    tap_is(allocation(), 0, "fallocate_modes_and_errors");
    tap_is(fs_types(), 0, "sysfs_indexes_names_and_errors");
    tap_is(in_child(hangup_rules, 0), 0, "vhangup_needs_tty_config");
    if (access("/proc/sys", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    tap_is(binary_sysctl(), 0, "binary_sysctl_names_values_and_errors");
    return tap_done();
}
