/* The box on a real network: the model's user-mode back-end puts the host
 * at 10.0.2.2, and the kernel configured eth0 at boot by DHCP ("ip=dhcp").
 * tests/system/hostnet-run starts a TCP and a UDP echo service on the
 * host's loopback address and names their ports on the boot command line
 * ("hostnet_tcp=", "hostnet_udp=", seen in /init's environment); the box
 * reaches them through the router. The host also connects into the box
 * through a forwarded port once the box asks for it on the TCP service.
 * With "hostnet_mode=tap" the cable goes to a host TAP device at 10.0.2.2
 * instead, the box is configured statically by "ip=", and the host
 * connects to the box's own address. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <uapi/asm/time.h>
#include <sys/socket.h>
#include <tap.h>
#include <uapi/asm/in.h>
#include <unistd.h>

#include "util.h"
#include "inet_util.h"

#define HOST_ADDR 0x0202000au /* 10.0.2.2 */
#define BOX_ADDR 0x0f02000au  /* 10.0.2.15 */
#define FWD_PORT 7777

/* A number NAME=N from /init's environment (the boot command line); -2
 * for NAME=tap, -1 when absent. */
static int boot_number(const char *name)
{
    static char env[4096];
    int n = read_file("/proc/1/environ", env, sizeof(env));
    size_t len = strlen(name);
    for (int at = 0; at < n; at += (int)strlen(env + at) + 1)
        if (!strncmp(env + at, name, len) && env[at + len] == '=')
            return strcmp(env + at + len + 1, "tap") ? atoi(env + at + len + 1) : -2;
    return -1;
}

static int write_all(int fd, const void *buf, int len)
{
    const char *p = buf;
    for (int done = 0; done < len;) {
        int w = (int)write(fd, p + done, len - done);
        if (w <= 0)
            return -1;
        done += w;
    }
    return len;
}

static int read_all(int fd, void *buf, int len)
{
    char *p = buf;
    int done = 0;
    while (done < len) {
        int r = (int)read(fd, p + done, len - done);
        if (r <= 0)
            break;
        done += r;
    }
    return done;
}

static unsigned if_addr(int fd, unsigned long cmd)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "eth0");
    if (ioctl(fd, cmd, &ifr) < 0)
        return 0;
    return ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr;
}

/* A stuck exchange fails its case instead of holding the run: the host
 * side is real, so the box waits in real time. */
static void time_limit(int fd)
{
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

static char pattern[65536], echoed[65536];

/* The value of NAME on the PREFIX lines of a /proc/net counter file. */
static long long counter_of(const char *path, const char *prefix, const char *name)
{
    static char s[8192];
    char key[16];
    s[0] = '\n';
    read_file(path, s + 1, sizeof(s) - 1);
    sprintf(key, "\n%s: ", prefix);
    char *names = strstr(s, key);
    char *vals = names ? strstr(names + strlen(key), key) : 0;
    if (!vals)
        return -1;
    names += strlen(key);
    vals += strlen(key);
    int col = 0;
    for (char *p = names; *p && *p != '\n'; col++) {
        size_t n = strcspn(p, " \n");
        if (n == strlen(name) && !strncmp(p, name, n))
            break;
        p += n;
        if (*p == ' ')
            p++;
    }
    for (int i = 0; i < col; i++)
        vals = strchr(vals, ' ') + 1;
    return strtoll(vals, 0, 10);
}

/* CRC-32 (the reflected 0xedb88320 form), as the host's service sums. */
static unsigned crc_table[256];
static unsigned crc32_add(unsigned crc, const unsigned char *p, int n)
{
    if (!crc_table[1])
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            crc_table[i] = c;
        }
    crc = ~crc;
    for (int i = 0; i < n; i++)
        crc = crc_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

/* The "crc XXXXXXXX" line the host's service answers with; 0 and *ok 0
 * when it does not come. */
static unsigned crc_line(int fd, int *ok)
{
    char line[16] = {0};
    int n = 0;
    while (n < 13 && read(fd, line + n, 1) == 1 && line[n] != '\n')
        n++;
    *ok = n == 12 && !strncmp(line, "crc ", 4);
    return *ok ? (unsigned)strtoul(line + 4, 0, 16) : 0;
}

#define BULK (4 << 20)

/* BULK bytes to the host's sink and BULK bytes from its source on one
 * connection, each checked by its CRC-32 at the other end. */
static void bulk_both_ways(int port)
{
    static unsigned char buf[32768];
    int c = socket(AF_INET, SOCK_STREAM, 0);
    time_limit(c);
    struct sockaddr_in to = sin_of(HOST_ADDR, (unsigned short)port);
    int conn = connect(c, (struct sockaddr *)&to, sizeof(to)) < 0 ? -errno : 0;
    char cmd[32];
    int len = snprintf(cmd, sizeof(cmd), "sink %d\n", BULK);
    int ok = conn == 0 && write_all(c, cmd, len) == len;
    unsigned crc = 0, x = 2463534242u;
    for (int done = 0; ok && done < BULK; done += (int)sizeof(buf)) {
        for (unsigned i = 0; i < sizeof(buf); i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            memcpy(buf + i, &x, 4);
        }
        crc = crc32_add(crc, buf, sizeof(buf));
        ok = write_all(c, buf, sizeof(buf)) == (int)sizeof(buf);
    }
    int line_ok = 0;
    unsigned theirs = ok ? crc_line(c, &line_ok) : 0;
    tap_ok(ok && line_ok && theirs == crc, "upload of %d bytes arrives whole (CRC %08x, host %08x, connect %d)", BULK,
           crc, theirs, conn);

    len = snprintf(cmd, sizeof(cmd), "source %d\n", BULK);
    ok = conn == 0 && write_all(c, cmd, len) == len;
    unsigned want = ok ? crc_line(c, &line_ok) : 0;
    crc = 0;
    int got = 0;
    while (ok && line_ok && got < BULK) {
        int r = (int)read(c, buf, sizeof(buf) < (unsigned)(BULK - got) ? sizeof(buf) : (unsigned)(BULK - got));
        if (r <= 0)
            break;
        crc = crc32_add(crc, buf, r);
        got += r;
    }
    tap_ok(line_ok && got == BULK && crc == want, "download of %d bytes arrives whole (%d bytes, CRC %08x, host %08x)",
           BULK, got, crc, want);
    close(c);
}

int main(void)
{
    tap_plan("hostnet", 9);
    char buf[4096];
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);

    /* What the DHCP exchange at boot left behind, or the static set-up. */
    int tap = boot_number("hostnet_mode") == -2;
    read_file("/proc/net/pnp", buf, sizeof(buf));
    if (tap)
        tap_is_str(buf, "#MANUAL\n", "/proc/net/pnp shows a manual set-up");
    else
        tap_ok(strstr(buf, "#PROTO: DHCP\n") == buf && strstr(buf, "nameserver 10.0.2.3\n") &&
                   strstr(buf, "bootserver 10.0.2.2\n"),
               "/proc/net/pnp shows the DHCP answer");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned addr = if_addr(fd, SIOCGIFADDR), mask = if_addr(fd, SIOCGIFNETMASK);
    unsigned bcast = if_addr(fd, SIOCGIFBRDADDR);
    tap_ok(addr == BOX_ADDR && mask == 0x00ffffffu && bcast == 0xff02000au,
           "eth0 is 10.0.2.15/24 (%08x %08x %08x)", addr, mask, bcast);
    close(fd);
    read_file("/proc/net/route", buf, sizeof(buf));
    tap_ok(strstr(buf, "eth0\t00000000\t0202000A\t0003") != 0, "the default route goes through 10.0.2.2");


    int tcp_port = boot_number("hostnet_tcp"), udp_port = boot_number("hostnet_udp");
    tap_diag("host services on TCP %d, UDP %d", tcp_port, udp_port);

    /* UDP: a datagram to the host's echo service comes back unchanged. */
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    time_limit(fd);
    struct sockaddr_in to = sin_of(HOST_ADDR, (unsigned short)udp_port);
    const char msg[] = "datagram through the router";
    int sent = (int)sendto(fd, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to));
    struct sockaddr_in from;
    socklen_t fl = sizeof(from);
    int got = (int)recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
    tap_ok(sent == (int)sizeof(msg) && got == (int)sizeof(msg) && !memcmp(buf, msg, sizeof(msg)) &&
               from.sin_addr.s_addr == HOST_ADDR && from.sin_port == be16((unsigned short)udp_port),
           "UDP echo from the host (%d %d)", sent, got);
    close(fd);

    /* TCP: 64 KiB to the host's echo service and back, in order. */
    for (unsigned i = 0; i < sizeof(pattern); i++)
        pattern[i] = (char)(i * 7 + (i >> 8));
    int c = socket(AF_INET, SOCK_STREAM, 0);
    time_limit(c);
    to = sin_of(HOST_ADDR, (unsigned short)tcp_port);
    int conn = connect(c, (struct sockaddr *)&to, sizeof(to)) < 0 ? -errno : 0;
    int ok = conn == 0 && write_all(c, "echo 65536\n", 11) == 11 && write_all(c, pattern, sizeof(pattern)) > 0;
    got = ok ? read_all(c, echoed, sizeof(echoed)) : -1;
    tap_ok(ok && got == (int)sizeof(echoed) && !memcmp(pattern, echoed, sizeof(echoed)),
           "64 KiB echoed by a host TCP service (connect %d, %d bytes)", conn, got);

    /* The other way: the host connects to a forwarded port of the box. */
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in me = sin_of(0, FWD_PORT);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ok = bind(l, (struct sockaddr *)&me, sizeof(me)) == 0 && listen(l, 1) == 0 && write_all(c, "fwd\n", 4) == 4;
    time_limit(l);
    int a = ok ? accept(l, 0, 0) : -1;
    if (a >= 0)
        time_limit(a);
    char in[16] = {0};
    int r = a >= 0 ? read_all(a, in, 9) : -1;
    if (a >= 0) {
        write_all(a, "reply-out", 9);
        close(a);
    }
    char verdict[16] = {0};
    read_all(c, verdict, 7);
    tap_ok(r == 9 && !memcmp(in, "hello-in\n", 9) && !strcmp(verdict, "fwd ok\n"),
           "the host connects to a listening port of the box (%d '%s')", r, verdict);
    close(l);
    close(c);

    /* Megabytes both ways, byte-exact; on a lossy TAP the download meets
     * holes, which the box queues past and reports in SACK blocks. */
    long long ofo = counter_of("/proc/net/netstat", "TcpExt", "TCPOFOQueue");
    bulk_both_ways(tcp_port);
    ofo = counter_of("/proc/net/netstat", "TcpExt", "TCPOFOQueue") - ofo;
    if (boot_number("hostnet_loss") == 1)
        tap_ok(ofo > 0, "segments past a loss were queued out of order (%lld)", ofo);
    else
        tap_ok(ofo >= 0, "a link without loss (%lld segments out of order)", ofo);
    return tap_done();
}
