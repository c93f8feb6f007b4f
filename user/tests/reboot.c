/* The reboot call carried to its end: the command named by "reboot_test="
 * on the kernel command line (restart, restart2, halt or poweroff; with
 * "_standby" after halt or poweroff the board's halt mode is 1 first, so
 * the chip goes into cold-boot standby instead of stopping the processor)
 * is made from user space and ends the run. The runner checks how the
 * machine stopped and the kernel's last line; this program can only report
 * what comes before. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <tap.h>
#include <unistd.h>

static const struct {
    const char *name;
    unsigned cmd;
    int standby;
} commands[] = {
    {"restart", REBOOT_CMD_RESTART, 0},
    {"restart2", REBOOT_CMD_RESTART2, 0},
    {"halt", REBOOT_CMD_HALT, 0},
    {"poweroff", REBOOT_CMD_POWER_OFF, 0},
    {"halt_standby", REBOOT_CMD_HALT, 1},
    {"poweroff_standby", REBOOT_CMD_POWER_OFF, 1},
};

/* The value of "reboot_test=" on the command line, or 0. */
static const char *wanted(char *buf, int size)
{
    mount("proc", "/proc", "proc", 0, 0);
    int fd = open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return 0;
    int n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    char *at = strstr(buf, "reboot_test=");
    if (!at)
        return 0;
    at += strlen("reboot_test=");
    at[strcspn(at, " \n")] = 0;
    return at;
}

int main(void)
{
    tap_plan("reboot", 1);
    char buf[1024];
    const char *name = wanted(buf, sizeof(buf));
    unsigned cmd = 0;
    int found = 0, standby = 0;
    for (unsigned i = 0; name && i < sizeof(commands) / sizeof(commands[0]); i++)
        if (!strcmp(name, commands[i].name)) {
            cmd = commands[i].cmd;
            standby = commands[i].standby;
            found = 1;
        }
    if (found && standby) {
        mkdir("/sys", 0755);
        mount("sysfs", "/sys", "sysfs", 0, 0);
        int fd = open("/sys/devices/platform/rzdstb/halt_mode", O_WRONLY);
        found = fd >= 0 && write(fd, "1", 1) == 1;
        if (!found)
            tap_diag("halt_mode: error %d", errno);
        if (fd >= 0)
            close(fd);
    }
    tap_ok(found, "command_named");
    if (!found)
        return 1;
    /* The closing lines /init would write: the call does not come back. */
    static const char end[] = TAP_PREFIX "exit reboot 0\n" TAP_PREFIX "done 1\n";
    write(1, end, sizeof(end) - 1);
    tap_drain();
    syscall(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, cmd, "again");
    tap_diag("the reboot call returned");
    return 1;
}
