/* /proc as a program sees it: the root listing, its own process directory
 * (self, status, stat, cmdline, maps, fd and fdinfo, the namespace link)
 * and hidepid=2 hiding other users' processes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static char buf[16384];

static long slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0, n;
    while ((n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
        total += n;
    close(fd);
    buf[total] = 0;
    return total;
}

/* Whether the directory lists the name. */
static int lists(const char *dir, const char *name)
{
    static char dbuf[4096] __attribute__((aligned(8)));
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    int found = 0, n;
    while (fd >= 0 && (n = getdents64(fd, dbuf, sizeof(dbuf))) > 0) {
        for (int off = 0; off < n;) {
            struct dirent64 *d = (struct dirent64 *)(dbuf + off);
            if (strcmp(d->d_name, name) == 0)
                found = 1;
            off += d->d_reclen;
        }
    }
    if (fd >= 0)
        close(fd);
    return found;
}

static void hidden_from_other_user(void *arg)
{
    char name[16];
    snprintf(name, sizeof(name), "%d", *(int *)arg);
    /* Out of group 0 too: the gid= group (0 here) is exempt. */
    if (syscall(__NR_setgroups, 0, 0) != 0 || syscall(__NR_setresgid, 1000, 1000, 1000) != 0 ||
        syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(2);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%s/status", name);
    /* Hidden from the listing, and not found by name. */
    if (lists("/proc", name))
        _exit(3);
    if (open(path, O_RDONLY) >= 0 || errno != ENOENT)
        _exit(4);
    /* Its own directory stays visible. */
    snprintf(name, sizeof(name), "%d", getpid());
    _exit(lists("/proc", name) && lists("/proc", "self") ? 0 : 5);
}

int main(int argc, char **argv)
{
    tap_plan("procfs", 12);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    int pid = getpid();
    char self[16], link[128];
    snprintf(self, sizeof(self), "%d", pid);

    tap_ok(lists("/proc", "meminfo") && lists("/proc", "self") && lists("/proc", "1") && lists("/proc", self),
           "root_lists_entries_and_processes");

    long n = readlink("/proc/self", link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = 0;
    tap_ok(n > 0 && strcmp(link, self) == 0, "self_is_the_callers_pid");

    char expect[96];
    snprintf(expect, sizeof(expect), "\nState:\tR (running)\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t", pid, pid);
    tap_ok(slurp("/proc/self/status") > 0 && strncmp(buf, "Name:\tprocfs\n", 13) == 0 && strstr(buf, expect) &&
               strstr(buf, "\nVmSize:\t"),
           "status_names_the_process");

    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fields = 0;
    if (slurp(path) > 0) {
        snprintf(expect, sizeof(expect), "%d (procfs) R ", pid);
        char *p = strrchr(buf, ')');
        fields = strncmp(buf, expect, strlen(expect)) == 0 && p ? 2 : 0;
        for (; fields && *p; p++)
            fields += *p == ' ';
    }
    tap_ok(fields == 52, "stat_has_52_fields");

    /* NUL-separated arguments, the last one NUL-terminated too; they are
     * the program's own argv. */
    n = slurp("/proc/self/cmdline");
    int args_ok = n > 0 && buf[n - 1] == 0 && buf[0] != 0;
    char *p = buf;
    for (int i = 0; args_ok && i < argc; i++) {
        args_ok = strcmp(p, argv[i]) == 0;
        p += strlen(p) + 1;
    }
    if (argc == 0)
        p = buf + n;
    if (!(args_ok && p == buf + n))
        tap_diag("cmdline: %ld bytes, argc %d, first \"%s\"", n, argc, n > 0 ? buf : "");
    tap_ok(args_ok && p == buf + n, "cmdline_separates_with_nul");

    char *area = mmap((void *)0x5a000000, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    snprintf(expect, sizeof(expect), "5a000000-5a002000 rw-p 00000000 00:00 0 \n");
    tap_ok(area != MAP_FAILED && slurp("/proc/self/maps") > 0 && strstr(buf, expect) && strstr(buf, " r-xp ") &&
               strstr(buf, "[stack]\n") && strstr(buf, " [vdso]\n"),
           "maps_lists_own_mappings");

    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    char tmp[8];
    read(fd, tmp, 5);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    n = readlink(path, link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = 0;
    int fd_ok = n > 0 && strcmp(link, "/proc/meminfo") == 0;
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    fd_ok = fd_ok && slurp(path) > 0 && strncmp(buf, "pos:\t5\nflags:\t02", 16) == 0 && strstr(buf, "\nmnt_id:\t");
    close(fd);
    tap_ok(fd_ok && open(path, O_RDONLY) < 0, "fd_links_and_fdinfo");

    /* exec records the program it ran. */
    n = readlink("/proc/self/exe", link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = 0;
    if (n < 7 || strcmp(link + n - 7, "/procfs") != 0)
        tap_diag("exe: %ld \"%s\"", n, n > 0 ? link : "");
    tap_ok(n >= 7 && strcmp(link + n - 7, "/procfs") == 0, "exe_names_the_program");

    n = readlink("/proc/self/ns/mnt", link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = 0;
    tap_ok(n > 6 && strncmp(link, "mnt:[", 5) == 0 && link[n - 1] == ']', "ns_link_names_mount_namespace");

    /* The kernel log: its size and the whole log through the call, then
     * /proc/kmsg read until nothing is left, without blocking. */
    long log_size = syscall(__NR_syslog, 10, 0, 0);
    long got = syscall(__NR_syslog, 3, buf, sizeof(buf) - 1);
    int rendered = got > 0 && buf[0] == '<' && buf[got - 1] == '\n';
    int kfd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
    long r = -1;
    while (kfd >= 0 && (r = read(kfd, buf, sizeof(buf))) > 0)
        ;
    int drained = kfd >= 0 && r == -1 && errno == EAGAIN;
    if (kfd >= 0)
        close(kfd);
    if (log_size != 16384 || !rendered || !drained)
        tap_diag("syslog: size %ld, read all %ld, kmsg fd %d last read %ld errno %d", log_size, got, kfd, r, errno);
    tap_ok(log_size == 16384 && rendered && drained, "syslog_and_kmsg_read_the_log");

    /* The terminal drivers: the fixed system lines, then the serial lines. */
    n = slurp("/proc/tty/drivers");
    tap_ok(n > 0 && strncmp(buf, "/dev/tty             /dev/tty        5       0 system:/dev/tty\n", 63) == 0 &&
               strstr(buf, "/dev/ttyS       4 ") && strstr(buf, " serial\n") && lists("/proc/tty", "ldiscs"),
           "tty_drivers_and_ldiscs");

    /* hidepid=2 on a second mount applies to the namespace's one /proc. */
    mkdir("/tmp/proc2", 0555);
    int hp = mount("proc", "/tmp/proc2", "proc", 0, "hidepid=2");
    int code = hp == 0 ? in_child(hidden_from_other_user, &pid) : -1;
    if (hp == 0) {
        mount("proc", "/tmp/proc2", "proc", MS_REMOUNT, "hidepid=0");
        umount2("/tmp/proc2", 0);
    }
    if (code != 0)
        tap_diag("hidepid: mount %d (errno %d), child %d", hp, hp ? errno : 0, code);
    tap_ok(code == 0, "hidepid_2_hides_other_users");
    return tap_done();
}
