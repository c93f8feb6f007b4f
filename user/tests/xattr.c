/* Extended attributes: the twelve calls, their errors, the name-space rules
 * and the in-memory attributes of sysfs nodes (trusted names only). tmpfs
 * and the initial root keep none. */
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/xattr.h>
#include <unistd.h>

#include "util.h"

#define NODE "/sys/kernel" /* a sysfs directory */

static long setx(const char *p, const char *n, const void *v, size_t s, int f)
{
    return syscall(__NR_setxattr, p, n, v, s, f);
}
static long getx(const char *p, const char *n, void *v, size_t s) { return syscall(__NR_getxattr, p, n, v, s); }
static long listx(const char *p, char *l, size_t s) { return syscall(__NR_listxattr, p, l, s); }
static long removex(const char *p, const char *n) { return syscall(__NR_removexattr, p, n); }

static void sysfs_attributes(void)
{
    char buf[128];
    int ok = setx(NODE, "trusted.a", "one", 3, XATTR_CREATE) == 0 && getx(NODE, "trusted.a", 0, 0) == 3 &&
             getx(NODE, "trusted.a", buf, sizeof(buf)) == 3 && memcmp(buf, "one", 3) == 0;
    tap_ok(ok, "set_get_and_size_query");

    /* Replacing keeps the name once; a short buffer is out of range. */
    ok = setx(NODE, "trusted.a", "longer", 6, XATTR_REPLACE) == 0 && fails_with(getx(NODE, "trusted.a", buf, 2), ERANGE);
    ok &= setx(NODE, "trusted.b", "", 0, 0) == 0 && getx(NODE, "trusted.b", buf, sizeof(buf)) == 0;
    long n = listx(NODE, buf, sizeof(buf));
    ok &= n == 20 && memcmp(buf, "trusted.b\0trusted.a\0", 20) == 0 && listx(NODE, 0, 0) == 20;
    ok &= fails_with(listx(NODE, buf, 5), ERANGE);
    tap_ok(ok, "replace_empty_value_and_list");

    ok = fails_with(setx(NODE, "trusted.a", "x", 1, XATTR_CREATE), EEXIST) &&
         fails_with(setx(NODE, "trusted.zz", "x", 1, XATTR_REPLACE), ENODATA) &&
         fails_with(setx(NODE, "trusted.a", "x", 1, 4), EINVAL);
    tap_ok(ok, "create_replace_flags");

    static char big[65537];
    char name[300];
    memset(name, 'n', sizeof(name));
    name[299] = 0;
    ok = fails_with(setx(NODE, "", "x", 1, 0), ERANGE) && fails_with(setx(NODE, name, "x", 1, 0), ERANGE) &&
         fails_with(getx(NODE, name, buf, 1), ERANGE) && fails_with(setx(NODE, "trusted.big", big, sizeof(big), 0), E2BIG);
    tap_ok(ok, "name_and_size_limits");

    /* sysfs keeps no security labels and takes only trusted names. */
    ok = fails_with(setx(NODE, "security.x", "x", 1, 0), EOPNOTSUPP) && fails_with(setx(NODE, "user.x", "x", 1, 0), EINVAL);
    tap_ok(ok, "sysfs_name_spaces");

    int fd = open(NODE, O_RDONLY | O_DIRECTORY);
    ok = syscall(__NR_fsetxattr, fd, "trusted.c", "fd", 2, 0) == 0 && syscall(__NR_fgetxattr, fd, "trusted.c", buf, 8) == 2 &&
         syscall(__NR_flistxattr, fd, buf, sizeof(buf)) == 30 && syscall(__NR_fremovexattr, fd, "trusted.c") == 0 &&
         fails_with(syscall(__NR_fremovexattr, fd, "trusted.c"), ENODATA);
    close(fd);
    fd = open(NODE, O_PATH);
    ok &= fails_with(syscall(__NR_fsetxattr, fd, "trusted.c", "x", 1, 0), EBADF) &&
          fails_with(syscall(__NR_fgetxattr, fd, "trusted.c", buf, 8), EBADF);
    close(fd);
    tap_ok(ok, "descriptor_variants");
}

/* Without privilege: trusted names are hidden and refused, security
 * labels need their capabilities, sticky directories their owner. */
static void unprivileged(void *arg)
{
    char buf[128];
    if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(10);
    if (!fails_with(getx(NODE, "trusted.a", buf, sizeof(buf)), ENODATA) ||
        !fails_with(setx(NODE, "trusted.a", "x", 1, 0), EPERM) || listx(NODE, buf, sizeof(buf)) != 0)
        _exit(11);
    if (!fails_with(setx("/tmp/xt/open", "security.capability", "x", 1, 0), EPERM) ||
        !fails_with(setx("/tmp/xt/open", "security.label", "x", 1, 0), EPERM))
        _exit(12);
    if (!fails_with(setx("/tmp/xt/sticky", "user.a", "x", 1, 0), EPERM) ||
        !fails_with(setx("/tmp/xt/open", "user.a", "x", 1, 0), EOPNOTSUPP))
        _exit(13);
    _exit(0);
}

static void rules(void)
{
    mkdir("/tmp", 0755);
    mkdir("/tmp/xt", 0755);
    int ok = mount("tmpfs", "/tmp/xt", "tmpfs", 0, 0) == 0;
    ok &= mkdir("/tmp/xt/sticky", 01777) == 0 && chmod("/tmp/xt/sticky", 01777) == 0 &&
          mkdir("/tmp/xt/open", 0777) == 0 && chmod("/tmp/xt/open", 0777) == 0;
    int fd = open("/tmp/xt/f", O_CREAT | O_RDWR, 0644);
    close(fd);
    ok &= symlink("f", "/tmp/xt/l") == 0 && mknod("/tmp/xt/null", S_IFCHR | 0666, 0x103) == 0;
    char buf[16];
    /* tmpfs keeps no attributes: the calls say so, a listing is empty. */
    ok &= fails_with(setx("/tmp/xt/f", "user.a", "x", 1, 0), EOPNOTSUPP) &&
          fails_with(getx("/tmp/xt/f", "user.a", buf, 16), EOPNOTSUPP) &&
          fails_with(removex("/tmp/xt/f", "user.a"), EOPNOTSUPP) && listx("/tmp/xt/f", buf, 16) == 0;
    tap_ok(ok, "tmpfs_keeps_none");

    /* User names live on files and directories only. */
    ok = fails_with(syscall(__NR_lsetxattr, "/tmp/xt/l", "user.a", "x", 1, 0), EPERM) &&
         fails_with(syscall(__NR_lgetxattr, "/tmp/xt/l", "user.a", buf, 16), ENODATA) &&
         fails_with(setx("/tmp/xt/null", "user.a", "x", 1, 0), EPERM) &&
         fails_with(getx("/tmp/xt/null", "user.a", buf, 16), ENODATA) &&
         fails_with(setx("/tmp/xt/l", "user.a", "x", 1, 0), EOPNOTSUPP);
    tap_ok(ok, "user_names_on_files_only");

    tap_ok(in_child(unprivileged, 0) == 0, "unprivileged_rules");

    ok = mount("tmpfs", "/tmp/xt/open", "tmpfs", MS_RDONLY, 0) == 0 &&
         fails_with(setx("/tmp/xt/open", "user.a", "x", 1, 0), EROFS) &&
         fails_with(removex("/tmp/xt/open", "user.a"), EROFS);
    umount2("/tmp/xt/open", 0);
    tap_ok(ok, "read_only_mount");
}

int main(void)
{
    tap_plan("xattr", 10);
    if (access(NODE, F_OK) != 0) {
        mkdir("/sys", 0755);
        mount("sysfs", "/sys", "sysfs", 0, 0);
    }
    sysfs_attributes();
    rules();
    umount2("/tmp/xt", 0);
    return tap_done();
}
