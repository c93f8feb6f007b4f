/* Loadable modules from user space: a module with a parameter and an
 * export loads, shows in /proc/modules and /sys/module, is used by a
 * second module and unloads after it; modules built wrong are refused;
 * /proc/kallsyms lists module symbols after the kernel's; warnings in
 * module code print symbolised traces; module requests run /sbin/modprobe;
 * and the reboot call's switches and refusals. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static char buf[8192];

static long slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long n = 0, r;
    while (n < (long)sizeof(buf) - 1 && (r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
        n += r;
    close(fd);
    buf[n] = 0;
    return n;
}

static long load(const char *name, const char *args)
{
    char path[64];
    snprintf(path, sizeof(path), "/lib/modules/%s.ko", name);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1000;
    long r = syscall(__NR_finit_module, fd, args, 0);
    close(fd);
    return r;
}

/* init_module from a copy in memory. */
static long load_mem(const char *name, const char *args)
{
    char path[64];
    static char image[65536];
    snprintf(path, sizeof(path), "/lib/modules/%s.ko", name);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1000;
    long n = read(fd, image, sizeof(image));
    close(fd);
    return syscall(__NR_init_module, image, n, args);
}

static long unload(const char *name) { return syscall(__NR_delete_module, name, 0); }

static const char *modline(const char *name)
{
    static char line[256];
    if (slurp("/proc/modules") < 0)
        return "";
    size_t l = strlen(name);
    for (char *p = buf; *p;) {
        char *e = strchr(p, '\n');
        if (!e)
            e = p + strlen(p);
        if (!strncmp(p, name, l) && p[l] == ' ') {
            size_t n = e - p < (long)sizeof(line) - 1 ? (size_t)(e - p) : sizeof(line) - 1;
            memcpy(line, p, n);
            line[n] = 0;
            return line;
        }
        p = *e ? e + 1 : e;
    }
    return "";
}

/* The fields of a /proc/modules line after the size: count, users, state. */
static int modfields(const char *name, int *count, char *users, char *state)
{
    char line[256], *f[5];
    int nf = 0;
    strcpy(line, modline(name));
    for (char *p = line; *p && nf < 5;) {
        f[nf++] = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = 0;
    }
    if (nf < 5)
        return 0;
    *count = atoi(f[2]);
    strcpy(users, f[3]);
    strcpy(state, f[4]);
    return 1;
}

static const char *sysfile(const char *mod, const char *file)
{
    char path[128];
    snprintf(path, sizeof(path), "/sys/module/%s/%s", mod, file);
    if (slurp(path) < 0)
        return "(none)";
    return buf;
}

static void unprivileged(void *arg)
{
    (void)arg;
    if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(2);
    if (!fails_with(load("modtest_a", ""), EPERM) || !fails_with(unload("modtest_perm"), EPERM))
        _exit(3);
    if (!fails_with(syscall(__NR_reboot, 0xfee1dead, 0x28121969, 0x89ABCDEF, 0), EPERM))
        _exit(4);
    _exit(0);
}

int main(void)
{
    tap_plan("modules", 13);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    if (access("/sys/module", F_OK) != 0) {
        mkdir("/sys", 0755);
        mount("sysfs", "/sys", "sysfs", 0, 0);
    }

    /* Load with a parameter; the export is visible to a second module. */
    long r = load("modtest_a", "answer=7");
    tap_is(r, 0, "finit_module loads modtest_a");
    int count = -1;
    char users[64], state[16];
    int ok = modfields("modtest_a", &count, users, state) && count == 0 && !strcmp(users, "-") &&
             !strcmp(state, "Live");
    ok &= !strcmp(sysfile("modtest_a", "parameters/answer"), "7\n");
    ok &= !strcmp(sysfile("modtest_a", "initstate"), "live\n");
    ok &= !strcmp(sysfile("modtest_a", "initsize"), "0\n");
    ok &= !strcmp(sysfile("modtest_a", "version"), "1.2\n");
    ok &= !strcmp(sysfile("modtest_a", "refcnt"), "0\n");
    ok &= !strcmp(sysfile("modtest_a", "taint"), "\n");
    if (!ok)
        tap_diag("answer %s initsize %s", sysfile("modtest_a", "parameters/answer"), sysfile("modtest_a", "initsize"));
    tap_ok(ok, "/proc/modules and /sys/module show modtest_a: %s", modline("modtest_a"));

    r = load_mem("modtest_b", "");
    ok = r == 0 && modfields("modtest_a", &count, users, state) && count == 1 && !strcmp(users, "modtest_b,");
    ok &= access("/sys/module/modtest_a/holders/modtest_b", F_OK) == 0;
    ok &= fails_with(unload("modtest_a"), EWOULDBLOCK);
    tap_ok(ok, "init_module loads modtest_b, which holds modtest_a: %s", modline("modtest_a"));

    /* Module symbols follow the kernel's in /proc/kallsyms, exported ones
     * in upper case. */
    slurp("/proc/kallsyms");
    int fd = open("/proc/kallsyms", O_RDONLY);
    int found_t = 0, found_kernel = 0;
    char chunk[4096];
    long n, carry = 0;
    while (fd >= 0 && (n = read(fd, chunk + carry, sizeof(chunk) - 1 - carry)) > 0) {
        chunk[carry + n] = 0;
        if (strstr(chunk, " T modtest_a_value\t[modtest_a]"))
            found_t = 1;
        if (strstr(chunk, " T sys_init_module\n"))
            found_kernel = 1;
        char *last = strrchr(chunk, '\n');
        carry = last ? (long)strlen(last + 1) : 0;
        if (last)
            memmove(chunk, last + 1, carry);
    }
    if (fd >= 0)
        close(fd);
    tap_ok(found_t && found_kernel, "/proc/kallsyms lists kernel and module symbols");

    /* A sleeping task's wchan names the function it waits in. */
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    sleep_ms(20);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/wchan", (int)child);
    slurp(path);
    kill(child, SIGKILL);
    int st;
    wait4(child, &st, 0, 0);
    tap_ok(buf[0] && strcmp(buf, "0") != 0 && !strchr(buf, '+'), "wchan of a sleeping task: %s", buf);

    ok = unload("modtest_b") == 0 && unload("modtest_a") == 0 && modline("modtest_a")[0] == 0 &&
         access("/sys/module/modtest_a", F_OK) != 0;
    tap_ok(ok, "modtest_b and then modtest_a unload");

    /* A warning from module code names the module's function and the
     * kernel functions that called it. */
    static char logbuf[65536];
    long before = syscall(__NR_syslog, 10, 0, 0);
    tap_diag("expect fault");
    ok = load("modtest_a", "answer=-1") == 0;
    tap_diag("expect fault end");
    long len = syscall(__NR_syslog, 3, logbuf, sizeof(logbuf) - 1);
    logbuf[len > 0 ? len : 0] = 0;
    char *warn = strstr(logbuf, "WARNING: ");
    while (warn && strstr(warn + 1, "WARNING: "))
        warn = strstr(warn + 1, "WARNING: ");
    ok &= warn && strstr(warn, "modtest_a_warn+0x") && strstr(warn, "[modtest_a]") &&
          strstr(warn, "Modules linked in: modtest_a") && strstr(warn, "do_init_module+0x");
    ok &= unload("modtest_a") == 0;
    if (!ok && warn)
        tap_diag("%.600s", warn);
    tap_ok(ok, "a warning in a module prints a symbolised call trace (log %ld)", before);

    /* Already loaded; permanent (init without exit). */
    ok = load("modtest_perm", "") == 0 && fails_with(load("modtest_perm", ""), EEXIST) &&
         fails_with(unload("modtest_perm"), EBUSY) && strstr(modline("modtest_perm"), " [permanent], Live");
    tap_ok(ok, "a second load gives EEXIST, a module without exit stays: %s", modline("modtest_perm"));

    /* Opening a device nobody drives asks /sbin/modprobe for its driver;
     * the helper has run by the time the open fails. */
    int logfd = open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    close(logfd);
    unlink("/tmp/nodev");
    ok = mknod("/tmp/nodev", S_IFCHR | 0600, (250 << 8) | 7) == 0;
    ok &= fails_with(open("/tmp/nodev", O_RDONLY), ENXIO);
    slurp("/tmp/modprobe.log");
    ok &= strstr(buf, "char-major-250-7\n") != 0;
    /* With the "modprobe" sysctl file emptied, requests run nothing. */
    int mp = open("/proc/sys/kernel/modprobe", O_WRONLY);
    ok &= mp >= 0 && write(mp, "\n", 1) == 1;
    close(mp);
    logfd = open("/tmp/modprobe.log", O_WRONLY | O_TRUNC);
    close(logfd);
    ok &= fails_with(open("/tmp/nodev", O_RDONLY), ENXIO) && slurp("/tmp/modprobe.log") == 0;
    mp = open("/proc/sys/kernel/modprobe", O_WRONLY);
    ok &= mp >= 0 && write(mp, "/sbin/modprobe\n", 15) == 15;
    close(mp);
    ok &= slurp("/proc/sys/kernel/modprobe") > 0 && !strcmp(buf, "/sbin/modprobe\n");
    unlink("/tmp/nodev");
    unlink("/tmp/modprobe.log");
    tap_ok(ok, "a module request runs /sbin/modprobe, none when the modprobe file is empty");

    /* Refusals of modules built wrong on purpose. */
    static const struct {
        const char *name;
        int err;
    } bad[] = {
        {"modtest_badmagic", ENOEXEC}, {"modtest_badcrc", EINVAL}, {"modtest_unknown", ENOENT},
        {"modtest_rela", ENOEXEC},     {"modtest_reloc", ENOEXEC},
    };
    ok = 1;
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        int good = fails_with(load(bad[i].name, ""), bad[i].err) && modline(bad[i].name)[0] == 0;
        if (!good)
            tap_diag("%s: errno %d", bad[i].name, errno);
        ok &= good;
    }
    tap_ok(ok, "bad magic, bad checksum, unknown symbol, RELA and unknown relocation are refused");

    /* Short and malformed images, unknown names. */
    static char junk[64] = "\177ELF";
    ok = fails_with(syscall(__NR_init_module, junk, 51, ""), ENOEXEC) &&
         fails_with(syscall(__NR_init_module, junk, 64, ""), ENOEXEC) &&
         fails_with(unload("modtest_none"), ENOENT) && fails_with(syscall(__NR_finit_module, 0, "", 4), EINVAL);
    tap_ok(ok, "short image, bad header, unknown name and bad flags are refused");

    /* reboot(2): the Ctrl-Alt-Del switch both ways; wrong magic numbers and
     * unknown commands are refused. */
    ok = syscall(__NR_reboot, 0xfee1dead, 0x28121969, 0x89ABCDEF, 0) == 0 &&
         syscall(__NR_reboot, 0xfee1dead, 0x05121996, 0, 0) == 0 &&
         fails_with(syscall(__NR_reboot, 0xfee1deae, 0x28121969, 0x89ABCDEF, 0), EINVAL) &&
         fails_with(syscall(__NR_reboot, 0xfee1dead, 0x12345678, 0x89ABCDEF, 0), EINVAL) &&
         fails_with(syscall(__NR_reboot, 0xfee1dead, 0x28121969, 0x12345678, 0), EINVAL);
    tap_ok(ok, "reboot(2) switches Ctrl-Alt-Del and refuses bad magic and commands");

    /* Only the module and boot administrators may load, unload and reboot. */
    tap_is(in_child(unprivileged, 0), 0, "loading, unloading and reboot(2) need their capabilities");
    return tap_done();
}
