/* The Ethernet port: eth0 comes up over routing netlink, its carrier and
 * link settings show in /sys/class/net/eth0, and it goes down and up again
 * (close and open). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tap.h>
#include <unistd.h>

#include "nlutil.h"

/* The first line of a sysfs file of eth0, or "" when it cannot be read. */
static const char *attr(const char *name)
{
    static char buf[64];
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/net/eth0/%s", name);
    buf[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return buf;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    char *nl = strchr(buf, '\n');
    if (nl)
        *nl = 0;
    return buf;
}

/* Waits (up to 5 s) for the carrier to read `want`. */
static int wait_carrier(const char *want)
{
    for (int i = 0; i < 100; i++) {
        if (!strcmp(attr("carrier"), want))
            return 1;
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, 0);
    }
    return 0;
}

static void settle(void)
{
    struct timespec ts = {0, 300 * 1000 * 1000};
    nanosleep(&ts, 0);
}

int main(void)
{
    tap_plan("genet", 10);
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    int fd = nl_open(NETLINK_ROUTE, 0);
    /* The driver and PHY log as the link changes: each step settles
     * before its results are printed, so the lines do not interleave. */
    char state0[16];
    snprintf(state0, sizeof(state0), "%s", attr("operstate"));
    int up = nl_set_link(fd, "eth0", 1);
    int carrier = wait_carrier("1");
    settle();
    tap_is_str(state0, "down", "eth0 exists and starts down");
    tap_is(up, 0, "set eth0 up");
    tap_ok(carrier, "the carrier comes up (auto-negotiation done)");
    tap_is_str(attr("speed"), "100", "speed from the PHY");
    tap_is_str(attr("duplex"), "full", "duplex from the PHY");
    tap_is_str(attr("mtu"), "1500", "MTU");
    tap_ok(strlen(attr("address")) == 17 && strcmp(attr("address"), "00:00:00:00:00:00") != 0,
           "a station address (%s)", attr("address"));
    int down = nl_set_link(fd, "eth0", 0);
    settle();
    tap_ok(down == 0 && !strcmp(attr("operstate"), "down"), "set eth0 down: the rings go");
    up = nl_set_link(fd, "eth0", 1);
    carrier = wait_carrier("1");
    settle();
    tap_ok(up == 0 && carrier, "and up again: the link comes back");
    /* The boot and link lines of the driver and the PHY library. */
    static char logbuf[65536];
    long len = syscall(__NR_syslog, 3, logbuf, sizeof(logbuf) - 1);
    logbuf[len > 0 ? len : 0] = 0;
    static const char *const lines[] = {
        "libphy: vivgenet MII bus: probed",
        "vivgenet vivgenet.0: GENET 2.1 EPHY: 0x0010",
        "vivgenet vivgenet.0: configuring instance for internal PHY",
        "vivgenet vivgenet.0 eth0: Link is Up - 100Mbps/Full - flow control off",
    };
    int seen = 0;
    for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
        if (strstr(logbuf, lines[i]))
            seen++;
        else
            tap_diag("missing: %s", lines[i]);
    }
    tap_is(seen, 4, "the driver's and the PHY's lines are in the kernel log");
    return tap_done();
}
