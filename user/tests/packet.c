/* Packet sockets over eth0, with the test peer on the other end of the
 * cable (tests/system/netpeer echoes protocol 0x88b5): raw frames of
 * several sizes go out and come back with the peer's address, a cooked
 * socket sends and receives payloads only, and /proc/net/packet lists the
 * sockets. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/if_packet.h>
#include <unistd.h>

#include "nlutil.h"

#define TEST_PROTO 0x88b5
static const unsigned char peer[6] = {2, 0, 0, 0, 0, 1};
static unsigned char self[6];

static unsigned short be16(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }

static const char *readfile(const char *path)
{
    static char buf[4096];
    buf[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return buf;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

static int hexval(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

static void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, 0);
}

/* Sends a raw frame with `len` payload bytes and checks the echo. */
static int raw_round_trip(int s, int ifindex, int len)
{
    static unsigned char f[1514], r[1600];
    memcpy(f, peer, 6);
    memcpy(f + 6, self, 6);
    f[12] = TEST_PROTO >> 8;
    f[13] = TEST_PROTO & 0xff;
    for (int i = 0; i < len; i++)
        f[14 + i] = (unsigned char)(i * 7 + len);
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
    memcpy(to.sll_addr, peer, 6);
    if (sendto(s, f, 14 + len, 0, &to, sizeof(to)) != 14 + len)
        return -1;
    struct sockaddr_ll from;
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(s, r, sizeof(r), 0, &from, &fl);
    int want = 14 + len < 60 ? 60 : 14 + len;
    if (n != want) {
        tap_diag("echo of %d bytes came back as %d", 14 + len, (int)n);
        return -2;
    }
    if (memcmp(r, self, 6) || memcmp(r + 6, peer, 6) || memcmp(r + 12, f + 12, 2 + len))
        return -3;
    if (from.sll_ifindex != ifindex || from.sll_pkttype != PACKET_HOST || from.sll_halen != 6 ||
        memcmp(from.sll_addr, peer, 6) || from.sll_protocol != be16(TEST_PROTO))
        return -4;
    return 0;
}

int main(void)
{
    tap_plan("packet", 8);
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    int nl = nl_open(NETLINK_ROUTE, 0);
    int up = nl_set_link(nl, "eth0", 1);
    for (int i = 0; i < 100 && strncmp(readfile("/sys/class/net/eth0/carrier"), "1", 1); i++)
        pause_ms(50);
    pause_ms(300); /* the link lines are printed before the results */
    int ifindex = 0;
    for (const char *d = readfile("/sys/class/net/eth0/ifindex"); *d >= '0' && *d <= '9'; d++)
        ifindex = ifindex * 10 + (*d - '0');
    const char *a = readfile("/sys/class/net/eth0/address");
    for (int i = 0; i < 6 && strlen(a) >= 17; i++)
        self[i] = (unsigned char)(hexval(a[3 * i]) << 4 | hexval(a[3 * i + 1]));
    tap_ok(up == 0 && ifindex > 0 && !strncmp(readfile("/sys/class/net/eth0/carrier"), "1", 1), "eth0 up (index %d)",
           ifindex);

    int s = socket(AF_PACKET, SOCK_RAW, be16(TEST_PROTO));
    struct sockaddr_ll b = {.sll_family = AF_PACKET, .sll_protocol = be16(TEST_PROTO), .sll_ifindex = ifindex};
    tap_ok(s >= 0 && bind(s, &b, sizeof(b)) == 0, "raw packet socket bound to eth0");
    static const int sizes[] = {28, 46, 500, 1500};
    int bad = 0;
    for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        int r = raw_round_trip(s, ifindex, sizes[i]);
        if (r) {
            tap_diag("payload %d: %d", sizes[i], r);
            bad++;
        }
    }
    tap_is(bad, 0, "raw frames of 28 (padded to 60 on the wire), 46, 500 and 1500 bytes come back intact");

    struct sockaddr_ll name;
    socklen_t nlen = sizeof(name);
    tap_ok(getsockname(s, &name, &nlen) == 0 && nlen == 18 && name.sll_ifindex == ifindex &&
               name.sll_protocol == be16(TEST_PROTO) && !memcmp(name.sll_addr, self, 6),
           "getsockname gives the device, protocol and address");

    static unsigned char big[1600];
    memset(big, 0, sizeof(big));
    memcpy(big, peer, 6);
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
    ssize_t r1 = sendto(s, big, 14 + 1501, 0, &to, sizeof(to));
    tap_is(r1 < 0 ? -errno : r1, -EMSGSIZE, "a frame above the MTU -> EMSGSIZE");
    r1 = sendto(s, big, 14, 0, &to, sizeof(to));
    tap_is(r1 < 0 ? -errno : r1, -EINVAL, "a raw frame of just a header -> EINVAL");

    int c = socket(AF_PACKET, SOCK_DGRAM, be16(TEST_PROTO));
    struct sockaddr_ll cb = {.sll_family = AF_PACKET, .sll_protocol = be16(TEST_PROTO), .sll_ifindex = ifindex};
    int ok = c >= 0 && bind(c, &cb, sizeof(cb)) == 0;
    struct sockaddr_ll cto = {.sll_family = AF_PACKET, .sll_protocol = be16(TEST_PROTO), .sll_ifindex = ifindex,
                              .sll_halen = 6};
    memcpy(cto.sll_addr, peer, 6);
    const char msg[] = "cooked payload, no link header";
    ok = ok && sendto(c, msg, sizeof(msg), 0, &cto, sizeof(cto)) == (ssize_t)sizeof(msg);
    static char rb[128];
    ssize_t n = ok ? recv(c, rb, sizeof(rb), 0) : -1;
    ok = ok && n == 46 && !memcmp(rb, msg, sizeof(msg));
    /* The raw socket saw the same echo, with its header. */
    static unsigned char rr[128];
    ok = ok && recv(s, rr, sizeof(rr), MSG_DONTWAIT) == 60 && !memcmp(rr + 14, msg, sizeof(msg));
    tap_ok(ok, "a cooked socket sends and receives the payload alone (%d bytes back)", (int)n);

    const char *p = readfile("/proc/net/packet");
    int lines = 0;
    for (const char *q = strstr(p, " 88b5 "); q; q = strstr(q + 1, " 88b5 "))
        lines++;
    tap_ok(!strncmp(p, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56) && lines == 2,
           "/proc/net/packet lists both sockets");
    close(c);
    close(s);
    return tap_done();
}
