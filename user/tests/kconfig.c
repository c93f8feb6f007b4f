/* The kernel's own files: /proc/config.gz (the build configuration, as a
 * gzip stream of a fixed size, read like a plain file), the settings in
 * /sys/kernel and the user-mode helpers' capability sets. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tap.h>
#include <uapi/asm/unistd.h>
#include <unistd.h>

#include "util.h"

static unsigned char gz[65536];

static void test_config_gz(void)
{
    struct stat64 st;
    int fd = open("/proc/config.gz", O_RDONLY);
    tap_ok(fd >= 0 && fstat64(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0444 && st.st_size > 100,
           "config_gz_regular_0444");
    long total = 0, n;
    while ((n = read(fd, gz + total, 1000)) > 0 && total < (long)sizeof(gz))
        total += n;
    tap_ok(total == st.st_size && gz[0] == 0x1f && gz[1] == 0x8b && gz[2] == 8, "config_gz_whole_gzip_stream");
    unsigned char tail[100];
    tap_ok(pread64(fd, tail, 100, st.st_size) == 0 && pread64(fd, tail, 100, st.st_size - 28) == 28 &&
               memcmp(tail, gz + st.st_size - 28, 28) == 0,
           "config_gz_reads_at_end");
    /* The trailer's size word: the configuration text's length. */
    unsigned long isize = gz[total - 4] | gz[total - 3] << 8 | gz[total - 2] << 16 | (unsigned long)gz[total - 1] << 24;
    tap_ok(isize > (unsigned long)total, "config_gz_trailer_size");
    close(fd);
}

static long put(const char *path, const char *text, size_t n)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    long r = write(fd, text, n);
    if (r < 0)
        r = -errno;
    close(fd);
    return r;
}

static char rbuf[512];

static const char *get(const char *path)
{
    int fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(fd, rbuf, sizeof(rbuf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    rbuf[n > 0 ? n : 0] = 0;
    return rbuf;
}

/* /sys/kernel: the helper path's bounds and newline, the expedited switch. */
static void test_sys_kernel(void)
{
    const char *seq = get("/sys/kernel/uevent_seqnum");
    tap_ok(seq[0] >= '0' && seq[0] <= '9' && seq[strlen(seq) - 1] == '\n', "uevent_seqnum_number");
    tap_ok(strcmp(get("/sys/kernel/fscaps"), "1\n") == 0 || strcmp(rbuf, "0\n") == 0, "fscaps_flag");
    static char path[300];
    memset(path, 'a', sizeof(path));
    path[0] = '/';
    tap_ok(put("/sys/kernel/uevent_helper", path, 255) == 255 && strlen(get("/sys/kernel/uevent_helper")) == 256 &&
               put("/sys/kernel/uevent_helper", path, 256) == -ENOENT,
           "uevent_helper_255_ok_256_enoent");
    tap_ok(put("/sys/kernel/uevent_helper", "/sbin/hp\n", 9) == 9 &&
               strcmp(get("/sys/kernel/uevent_helper"), "/sbin/hp\n") == 0,
           "uevent_helper_newline_stripped");
    put("/sys/kernel/uevent_helper", "", 0);
    put("/sys/kernel/uevent_helper", "\n", 1);
    tap_ok(strcmp(get("/sys/kernel/uevent_helper"), "\n") == 0, "uevent_helper_cleared");
    tap_ok(put("/sys/kernel/rcu_expedited", "0x1", 3) == 3 && strcmp(get("/sys/kernel/rcu_expedited"), "1\n") == 0 &&
               put("/sys/kernel/rcu_expedited", "abc", 3) == -EINVAL,
           "rcu_expedited_parse");
    put("/sys/kernel/rcu_expedited", "0", 1);
    /* notes: one GNU build-ID note, 36 bytes, read whole or in part. */
    struct stat64 st;
    unsigned char note[64];
    memset(note, 0, sizeof(note));
    int fd = open("/sys/kernel/notes", O_RDONLY);
    long n = fd >= 0 ? read(fd, note, sizeof(note)) : -1;
    static const unsigned char head[16] = {4, 0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0};
    int id_bytes = 0;
    for (int i = 16; i < 36; i++)
        id_bytes |= note[i];
    unsigned char part[8];
    tap_ok(fd >= 0 && fstat64(fd, &st) == 0 && (st.st_mode & 0777) == 0444 && st.st_size == 36 && n == 36 &&
               memcmp(note, head, 16) == 0 && id_bytes != 0 && pread64(fd, part, 8, 30) == 6 &&
               memcmp(part, note + 30, 6) == 0,
           "notes_build_id");
    if (fd >= 0)
        close(fd);
}

/* The user-mode helpers' capability sets: read as two words, low first;
 * a write only takes capabilities away, and needs its capabilities. */
static void test_helper_caps(void)
{
    tap_ok(strcmp(get("/proc/sys/kernel/usermodehelper/inheritable"), "4294967295\t63\n") == 0, "umh_inheritable_full");
    /* Dropping the upper word keeps what the module helper needs. */
    long w = put("/proc/sys/kernel/usermodehelper/bset", "4294967295 0\n", 13);
    int ok = w == 13 && strcmp(get("/proc/sys/kernel/usermodehelper/bset"), "4294967295\t0\n") == 0;
    put("/proc/sys/kernel/usermodehelper/bset", "4294967295 4294967295\n", 22);
    ok = ok && strcmp(get("/proc/sys/kernel/usermodehelper/bset"), "4294967295\t0\n") == 0;
    tap_ok(ok, "umh_bset_only_narrows");
    pid_t pid = fork();
    if (pid == 0) {
        if (syscall(__NR_setuid, 1000) < 0)
            _exit(2);
        _exit(put("/proc/sys/kernel/usermodehelper/bset", "0 0\n", 4) == -EACCES ? 0 : 1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "umh_bset_unprivileged_refused");
}

int main(void)
{
    tap_plan("kconfig", 14);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    test_config_gz();
    if (access("/sys/kernel", F_OK) != 0) {
        mkdir("/sys", 0755);
        mount("sysfs", "/sys", "sysfs", 0, 0);
    }
    test_sys_kernel();
    test_helper_caps();
    return tap_done();
}
