/* eth0 against the test peer (tests/system/netpeer, 10.0.2.1, echo on UDP
 * port 7, commands on port 9), for what only the whole path shows: many
 * flows spread over the transmit rings (the runner checks each ring carried
 * frames and that the model's ring counts match the capture), datagrams the
 * peer sends in IP fragments, the cable pulled and plugged back as carrier
 * changes, and a magic packet waking the box from standby. The box is
 * 10.0.2.15/24. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/ethtool.h>
#include <uapi/asm/in.h>
#include <unistd.h>

#include "nlutil.h"
#include "inet_util.h"
#include "inet_proc.h"

#define BOARD "/sys/devices/platform/rzdstb/"

static unsigned ip4(int a, int b, int c, int d) { return (unsigned)(a | b << 8 | c << 16 | d << 24); }

static const char *sysfs(const char *name)
{
    static char buf[256];
    char path[128];
    snprintf(path, sizeof(path), "/sys/class/net/eth0/%s", name);
    if (read_file(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

static long long wall_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static int ctl; /* connected to the peer's command port */

static const char *peer(const char *cmd)
{
    static char ans[2048];
    ans[0] = 0;
    if (send(ctl, cmd, strlen(cmd), 0) < 0)
        return "send failed";
    int n = recv(ctl, ans, sizeof(ans) - 1, 0);
    ans[n > 0 ? n : 0] = 0;
    return ans;
}

/* Waits up to ms for /sys/class/net/eth0/carrier to read want; the time it
 * took, or -1. */
static long long wait_carrier(int want, int ms)
{
    long long t0 = now_ms();
    while (now_ms() - t0 < ms) {
        if (atoi(sysfs("carrier")) == want)
            return now_ms() - t0;
        sleep_ms(10);
    }
    return -1;
}

/* One datagram through the peer's echo. */
static int echo_ok(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {2, 0};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in echo = sin_of(ip4(10, 0, 2, 1), 7);
    char buf[64];
    int ok = sendto(u, "still there?", 12, 0, (struct sockaddr *)&echo, sizeof(echo)) == 12 &&
             recv(u, buf, sizeof(buf), 0) == 12 && !memcmp(buf, "still there?", 12);
    close(u);
    return ok;
}

static int ethtool_req(void *rec)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "eth0");
    ifr.ifr_ifru.ifru_data = rec;
    return ioctl(ctl, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
}

/* Many flows at once: each socket has its own port, so the stack's flow
 * hash spreads them over the device's five transmit queues (one ring
 * each). Every datagram must come back. */
static void flows(void)
{
    enum { N = 40, ROUNDS = 3 };
    int s[N], lost = 0, wrong = 0;
    struct timeval tv = {2, 0};
    struct sockaddr_in echo = sin_of(ip4(10, 0, 2, 1), 7);
    for (int i = 0; i < N; i++) {
        s[i] = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(s[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        struct sockaddr_in at = sin_of(0, (unsigned short)(20000 + i * 7));
        bind(s[i], (struct sockaddr *)&at, sizeof(at));
        connect(s[i], (struct sockaddr *)&echo, sizeof(echo));
    }
    for (int r = 0; r < ROUNDS; r++) {
        /* All flows send before any reads, so the rings fill together. */
        for (int i = 0; i < N; i++) {
            char msg[64];
            int len = snprintf(msg, sizeof(msg), "flow %d round %d", i, r);
            if (send(s[i], msg, (size_t)len, 0) != len)
                lost++;
        }
        for (int i = 0; i < N; i++) {
            char msg[64], back[64];
            int len = snprintf(msg, sizeof(msg), "flow %d round %d", i, r);
            int got = recv(s[i], back, sizeof(back), 0);
            if (got < 0)
                lost++;
            else if (got != len || memcmp(back, msg, (size_t)len))
                wrong++;
        }
    }
    for (int i = 0; i < N; i++)
        close(s[i]);
    tap_ok(!lost && !wrong, "%d flows x %d datagrams echoed in order per flow (lost %d, wrong %d)", N, ROUNDS, lost,
           wrong);
}

/* Datagrams larger than a frame, sent by the peer in fragments, in order and
 * last fragment first: each arrives whole and is counted as reassembled. */
static void fragments(void)
{
    static const struct {
        int size;
        const char *order;
    } cases[] = {{1473, "fwd"}, {3000, "fwd"}, {4000, "rev"}, {8000, "rev"}};
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = sin_of(0, 7100);
    bind(u, (struct sockaddr *)&at, sizeof(at));
    struct timeval tv = {2, 0};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    static unsigned char buf[9000];
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char cmd[64];
        snprintf(cmd, sizeof(cmd), "frag 7100 %d %s", cases[i].size, cases[i].order);
        long long ok0 = snmp("Ip", "ReasmOKs");
        const char *ans = peer(cmd);
        int got = recv(u, buf, sizeof(buf), 0);
        int same = got == cases[i].size;
        for (int k = 0; same && k < got; k++)
            same = buf[k] == (unsigned char)(k * 7 + 3);
        long long oks = snmp("Ip", "ReasmOKs") - ok0;
        tap_ok(!strcmp(ans, "ok") && same && oks == 1, "a %d-byte datagram in fragments (%s) arrives whole (%d, %lld)",
               cases[i].size, cases[i].order, got, oks);
    }
    close(u);
}

/* The cable pulled for a while: carrier goes down and comes back, two
 * carrier changes, and traffic flows again. */
static void cable(void)
{
    long changes0 = atoi(sysfs("carrier_changes"));
    const char *ans = peer("cable 400");
    long long down = wait_carrier(0, 2000);
    const char *oper_down = down >= 0 ? strdup(sysfs("operstate")) : "";
    long long up = down >= 0 ? wait_carrier(1, 5000) : -1;
    sleep_ms(100);
    long changes = atoi(sysfs("carrier_changes")) - changes0;
    tap_ok(!strcmp(ans, "ok") && down >= 0 && up >= 0 && !strncmp(oper_down, "down", 4) && changes == 2,
           "cable pulled: carrier 0 (operstate %.4s) after %lld ms, 1 again after %lld ms, %ld carrier changes",
           oper_down, down, up, changes);
    tap_ok(!strncmp(sysfs("operstate"), "up", 2) && echo_ok(), "after the cable is back, eth0 is up and echoes work");
}

/* Standby with the wake-up timer 5 s away and a magic packet due 1 s in:
 * with magic-packet wake on, the packet ends the standby; with it off, the
 * PHY is powered down, nothing arrives and the timer ends it. Either way
 * the link and traffic come back. */
static void magic_wake(void)
{
    static const struct {
        unsigned wolopts;
        int woken_early;
    } cases[] = {{WAKE_MAGIC, 1}, {0, 0}};
    write_text(BOARD "standby_timeout", "5");
    write_text(BOARD "standby_flags", "1");
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct ethtool_wolinfo wol = {.cmd = ETHTOOL_SWOL, .wolopts = cases[i].wolopts};
        int set = ethtool_req(&wol);
        struct ethtool_wolinfo got = {.cmd = ETHTOOL_GWOL};
        int get = ethtool_req(&got);
        peer("log");
        int asked = !strcmp(peer("magic 1000"), "ok");
        long long t0 = wall_ms(); /* the monotonic clock stops in standby */
        long w = write_text("/sys/power/state", "standby");
        long long slept = wall_ms() - t0;
        int early = slept >= 800 && slept < 2500;
        int timer = slept >= 3000;
        long long back = wait_carrier(1, 5000);
        sleep_ms(100);
        const char *log = peer("log");
        int magic = strstr(log, "magic sent") != 0;
        int echo = echo_ok();
        tap_ok(!set && !get && got.wolopts == cases[i].wolopts && asked && w == 7 &&
                   (cases[i].woken_early ? early && magic : timer) && back >= 0 && echo,
               "wake-on-LAN %#x: standby ended by the %s after %lld ms (%d %d %#x %ld %lld %d %d)", cases[i].wolopts,
               cases[i].woken_early ? "magic packet" : "timer", slept, set, get, got.wolopts, w, back, magic, echo);
    }
}

int main(void)
{
    tap_plan("ethlink", 10);
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    int nl = nl_open(NETLINK_ROUTE, 0);
    nl_set_link(nl, "lo", 1);
    int up = nl_set_link(nl, "eth0", 1);
    long long carrier = wait_carrier(1, 5000);
    sleep_ms(300); /* the link lines are printed before the results */
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "eth0");
    struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = ip4(10, 0, 2, 15);
    int addr = ioctl(fd, SIOCSIFADDR, &ifr);
    sin->sin_addr.s_addr = ip4(255, 255, 255, 0);
    int mask = ioctl(fd, SIOCSIFNETMASK, &ifr);
    tap_ok(up == 0 && carrier >= 0 && addr == 0 && mask == 0, "eth0 up as 10.0.2.15/24 (%d %lld %d %d)", up, carrier,
           addr, mask);

    ctl = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {2, 0};
    setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in cmd = sin_of(ip4(10, 0, 2, 1), 9);
    connect(ctl, (struct sockaddr *)&cmd, sizeof(cmd));
    peer("log");

    flows();
    fragments();
    cable();
    magic_wake();
    close(fd);
    return tap_done();
}
