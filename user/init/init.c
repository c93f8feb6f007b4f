/* /init of the default image: mounts /proc and /sys, brings the loopback
 * interface up, prints a short summary of the system, then offers a small
 * prompt on the console for looking around:
 *
 *   ls [DIR]             list a directory
 *   cat FILE...          print files
 *   mount                show the mounts
 *   mount TYPE DIR [DEV] mount a file system
 *   run PROG [ARG...]    run a program and wait for it
 *   help                 this list
 *   poweroff             power the box off
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "console.h"

#define MAX_ARGS 16

static void fail(const char *what, const char *name)
{
    printf("%s %s: error %d\n", what, name, errno);
}

static void summary(void)
{
    struct new_utsname u;
    if (uname(&u) == 0)
        printf("%s %s %s %s\n", u.sysname, u.release, u.version, u.machine);
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        unsigned unit = si.mem_unit ? si.mem_unit : 1;
        printf("Memory: %llu kB total, %llu kB free; up %d s; %u processes\n",
               (unsigned long long)si.totalram * unit / 1024,
               (unsigned long long)si.freeram * unit / 1024, si.uptime, si.procs);
    }
    /* The kernel command line, when /proc is there to tell it. */
    int fd = open("/proc/cmdline", O_RDONLY);
    if (fd >= 0) {
        char line[512];
        ssize_t n = read(fd, line, sizeof(line) - 1);
        if (n > 0) {
            line[n] = 0;
            printf("Command line: %s%s", line, line[n - 1] == '\n' ? "" : "\n");
        }
        close(fd);
    }
    printf("Type help for the commands.\n");
}

static void cmd_ls(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fail("ls", dir);
        return;
    }
    static char buf[4096] __attribute__((aligned(8)));
    int n;
    while ((n = getdents64(fd, buf, sizeof(buf))) > 0) {
        for (int off = 0; off < n;) {
            struct dirent64 *d = (struct dirent64 *)(buf + off);
            const char *mark = d->d_type == DT_DIR ? "/" : d->d_type == DT_LNK ? "@" : "";
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
                printf("%s%s\n", d->d_name, mark);
            off += d->d_reclen;
        }
    }
    if (n < 0)
        fail("ls", dir);
    close(fd);
}

static void cat_fd(int fd, const char *name)
{
    static char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        if (write(1, buf, n) != n)
            break;
    if (n < 0)
        fail("cat", name);
}

static void cmd_cat(const char *name)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0) {
        fail("cat", name);
        return;
    }
    cat_fd(fd, name);
    close(fd);
}

static void cmd_mount(int argc, char **argv)
{
    if (argc == 1) {
        cmd_cat("/proc/mounts");
        return;
    }
    if (argc < 3 || argc > 4) {
        printf("usage: mount TYPE DIR [DEV]\n");
        return;
    }
    const char *dev = argc == 4 ? argv[3] : argv[1];
    if (mount(dev, argv[2], argv[1], 0, 0) < 0)
        fail("mount", argv[2]);
}

static void cmd_run(int argc, char **argv)
{
    pid_t pid = fork();
    if (pid < 0) {
        fail("run", argv[0]);
        return;
    }
    if (pid == 0) {
        execve(argv[0], argv, environ);
        fail("run", argv[0]);
        _exit(127);
    }
    int status;
    while (wait4(pid, &status, 0, 0) < 0)
        if (errno != EINTR) {
            fail("wait", argv[0]);
            return;
        }
    if (WIFSIGNALED(status))
        printf("%s: killed by signal %d\n", argv[0], WTERMSIG(status));
    else if (WEXITSTATUS(status))
        printf("%s: exit status %d\n", argv[0], WEXITSTATUS(status));
}

/* One line from the console, without its end; -1 at the end of input. */
static int read_line(char *line, int size)
{
    int n = 0;
    for (;;) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return n ? n : -1;
        if (c == '\n' || c == '\r')
            break;
        if (n < size - 1)
            line[n++] = c;
    }
    line[n] = 0;
    return n;
}

/* The loopback interface comes up at start, through its flags file. */
static void up_loopback(void)
{
    int fd = open("/sys/class/net/lo/flags", O_WRONLY);
    if (fd < 0)
        return;
    write(fd, "0x9", 3);
    close(fd);
}

static void help(void)
{
    printf("ls [DIR]             list a directory\n"
           "cat FILE...          print files\n"
           "mount                show the mounts\n"
           "mount TYPE DIR [DEV] mount a file system\n"
           "run PROG [ARG...]    run a program and wait for it\n"
           "poweroff             power the box off\n");
}

int main(int argc, char **argv)
{
    console();
    /* Failures only mean less to look at. */
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    up_loopback();
    summary();
    char line[256];
    for (;;) {
        printf("# ");
        if (read_line(line, sizeof(line)) < 0)
            break;
        char *args[MAX_ARGS + 1];
        int n = 0;
        char *rest = line;
        for (char *w; n < MAX_ARGS && (w = strsep(&rest, " \t")) != 0;)
            if (*w)
                args[n++] = w;
        args[n] = 0;
        if (n == 0)
            continue;
        if (!strcmp(args[0], "ls") || !strcmp(args[0], "list"))
            cmd_ls(n > 1 ? args[1] : ".");
        else if (!strcmp(args[0], "cat"))
            for (int i = 1; i < n; i++)
                cmd_cat(args[i]);
        else if (!strcmp(args[0], "mount"))
            cmd_mount(n, args);
        else if (!strcmp(args[0], "run") && n > 1)
            cmd_run(n - 1, args + 1);
        else if (!strcmp(args[0], "help"))
            help();
        else if (!strcmp(args[0], "poweroff"))
            break;
        else
            printf("%s: unknown command (try help)\n", args[0]);
    }
    sync();
    console_drain();
    /* A root left mounted read-write needs recovery at the next start:
     * take it read-only first, which writes it back clean. Failure (an
     * initial archive as root, a busy file) only means that recovery. */
    mount("", "/", "", MS_REMOUNT | MS_RDONLY, 0);
    reboot(REBOOT_CMD_POWER_OFF);
    fail("poweroff", "");
    for (;;)
        pause();
}
