/* Tunables under /proc/sys as a program sees them: values written and read
 * back, reads cut at the caller's buffer, faulting buffers, a second write
 * on the same open file, and the administrator-only entries. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static char buf[256];

static long get(const char *path) { return read_text(path, buf, sizeof(buf)); }

static long put(const char *path, const char *text)
{
    long n = write_text(path, text);
    return n < -1 ? -1 : n;
}

static int restrict_fd;

/* Without CAP_SYS_ADMIN a file already open for writing still refuses. */
static void write_without_admin(void *arg)
{
    (void)arg;
    if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(2);
    if (!fails_with(write(restrict_fd, "1", 1), EPERM))
        _exit(3);
    if (open("/proc/sys/kernel/cad_pid", O_RDONLY) >= 0 || errno != EACCES)
        _exit(4);
    _exit(0);
}

int main(int argc, char **argv)
{
    tap_plan("sysctl", 5);
    if (access("/proc/sys", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);

    const char *expire = "/proc/sys/vm/dirty_expire_centisecs";
    char saved[32];
    get(expire);
    strcpy(saved, buf);
    int ok = put(expire, "1234\n") == 5 && get(expire) == 5 && strcmp(buf, "1234\n") == 0;
    ok = ok && fails_with(put(expire, "-1"), EINVAL) && get(expire) > 0 &&
         strcmp(buf, "1234\n") == 0;
    put(expire, saved);
    tap_ok(ok, "write_read_back_and_bounds");

    /* A read is cut at the buffer; numbers are read whole, so the next read ends the file. */
    int fd = open("/proc/sys/kernel/printk", O_RDONLY);
    char two[2];
    long first = read(fd, two, 2);
    long second = read(fd, buf, sizeof(buf));
    close(fd);
    tap_ok(first == 2 && two[1] == '\t' && second == 0, "short_read_then_end");

    fd = open(expire, O_RDWR);
    int efault =
        fails_with(read(fd, (void *)8, 16), EFAULT) && fails_with(write(fd, (void *)8, 4), EFAULT);
    close(fd);
    tap_ok(efault, "faulting_buffers");

    /* A second write on the same file starts again from the first value. */
    fd = open(expire, O_WRONLY);
    long w1 = write(fd, "1500", 4), w2 = write(fd, "1600", 4);
    close(fd);
    ok = w1 == 4 && w2 == 4 && get(expire) > 0 && strcmp(buf, "1600\n") == 0;
    put(expire, saved);
    tap_ok(ok, "second_write_replaces_value");

    restrict_fd = open("/proc/sys/kernel/dmesg_restrict", O_WRONLY);
    int code = restrict_fd >= 0 ? in_child(write_without_admin, 0) : -1;
    close(restrict_fd);
    if (code != 0)
        tap_diag("unprivileged child ended with %d", code);
    tap_ok(code == 0, "admin_only_entries");
    return tap_done();
}
