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

/* Sends one raw frame of `len` payload bytes to the peer. */
static int send_raw(int s, int ifindex, int len)
{
    static unsigned char f[1514];
    memcpy(f, peer, 6);
    memcpy(f + 6, self, 6);
    f[12] = TEST_PROTO >> 8;
    f[13] = TEST_PROTO & 0xff;
    for (int i = 0; i < len; i++)
        f[14 + i] = (unsigned char)(i * 3 + 1);
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
    memcpy(to.sll_addr, peer, 6);
    return sendto(s, f, 14 + len, 0, &to, sizeof(to)) == 14 + len ? 0 : -errno;
}

static int ring_socket(int ifindex, int version)
{
    int s = socket(AF_PACKET, SOCK_RAW, be16(TEST_PROTO));
    struct sockaddr_ll b = {.sll_family = AF_PACKET, .sll_protocol = be16(TEST_PROTO), .sll_ifindex = ifindex};
    if (s < 0 || bind(s, &b, sizeof(b)) || setsockopt(s, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)))
        return -1;
    return s;
}

static int set_ring(int s, unsigned bsize, unsigned bnr, unsigned fsize, unsigned fnr)
{
    struct tpacket_req req = {bsize, bnr, fsize, fnr};
    return setsockopt(s, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) ? -errno : 0;
}

static int readable(int s, int ms)
{
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

/* Receive rings: their geometry checks, the mapping, a version-2 frame
 * filled from the peer's echo, poll, giving the frame back, and a
 * version-1 ring too small for the frame with the copy threshold set. */
static void rings(int ifindex)
{
    int s = ring_socket(ifindex, TPACKET_V2);
    static const struct {
        unsigned bsize, bnr, fsize, fnr;
        int want;
    } geo[] = {
        {4096, 4, 2048, 7, -EINVAL},  {4096, 4, 2048, 9, -EINVAL}, {4096, 4, 2056, 4, -EINVAL},
        {6000, 4, 2000, 12, -EINVAL}, {4096, 4, 32, 512, -EINVAL}, {4096, 4, 2048, 8, 0},
        {4096, 4, 2048, 8, -EBUSY},
    };
    int bad = 0;
    for (unsigned i = 0; i < sizeof(geo) / sizeof(geo[0]); i++) {
        int r = set_ring(s, geo[i].bsize, geo[i].bnr, geo[i].fsize, geo[i].fnr);
        if (r != geo[i].want) {
            tap_diag("ring %u/%u/%u/%u: %d, wanted %d", geo[i].bsize, geo[i].bnr, geo[i].fsize, geo[i].fnr, r,
                     geo[i].want);
            bad++;
        }
    }
    int v = TPACKET_V1;
    int busy = setsockopt(s, SOL_PACKET, PACKET_VERSION, &v, sizeof(v)) ? -errno : 0;
    int hdrlen = TPACKET_V2;
    socklen_t hl = sizeof(hdrlen);
    int hr = getsockopt(s, SOL_PACKET, PACKET_HDRLEN, &hdrlen, &hl);
    tap_ok(s >= 0 && bad == 0 && busy == -EBUSY && hr == 0 && hdrlen == 32,
           "ring geometry: frames per block times blocks, 16-byte frames, whole pages; version frozen (%d)", busy);

    void *wrong = mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
    unsigned char *ring = mmap(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
    tap_ok(wrong == MAP_FAILED && ring != MAP_FAILED, "the mapping must cover the whole ring");
    if (ring == MAP_FAILED)
        return;

    int before = readable(s, 0);
    int sent = send_raw(s, ifindex, 100);
    int after = readable(s, 2000);
    struct tpacket2_hdr *h = (struct tpacket2_hdr *)ring;
    const struct sockaddr_ll *sll = (const struct sockaddr_ll *)(ring + 32);
    const unsigned char *d = ring + h->tp_mac;
    int data_ok = !memcmp(d, self, 6) && !memcmp(d + 6, peer, 6) && d[14] == 1 && d[113] == (unsigned char)(99 * 3 + 1);
    tap_ok(!before && sent == 0 && after && (h->tp_status & TP_STATUS_USER) && h->tp_len == 114 &&
               h->tp_snaplen == 114 && h->tp_mac == 66 && h->tp_net == 80 && h->tp_sec != 0 && data_ok &&
               sll->sll_ifindex == ifindex && sll->sll_protocol == be16(TEST_PROTO) && sll->sll_halen == 6 &&
               !memcmp(sll->sll_addr, peer, 6),
           "the echo fills frame 0 (status %#x, len %u, mac %u, net %u) and poll reports it", h->tp_status, h->tp_len,
           h->tp_mac, h->tp_net);
    h->tp_status = TP_STATUS_KERNEL;
    int given_back = !readable(s, 0);
    struct tpacket_stats st = {0, 0};
    socklen_t sl = sizeof(st);
    int sr = getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    tap_ok(given_back && sr == 0 && sl == 8 && st.tp_packets == 1 && st.tp_drops == 0,
           "given back, the frame is no longer readable; statistics count %u", st.tp_packets);
    munmap(ring, 4 * 4096);
    close(s);

    /* Version 1, 256-byte frames: a 514-byte frame is cut in the ring and
     * queued whole on the socket. */
    s = ring_socket(ifindex, TPACKET_V1);
    int one = 1;
    int r = s >= 0 ? set_ring(s, 4096, 1, 256, 16) : -1;
    setsockopt(s, SOL_PACKET, PACKET_COPY_THRESH, &one, sizeof(one));
    ring = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
    sent = send_raw(s, ifindex, 500);
    after = readable(s, 2000);
    static unsigned char whole[600];
    ssize_t n = recv(s, whole, sizeof(whole), MSG_DONTWAIT);
    struct tpacket_hdr *h1 = (struct tpacket_hdr *)ring;
    tap_ok(r == 0 && ring != MAP_FAILED && sent == 0 && after &&
               h1->tp_status == (TP_STATUS_USER | TP_STATUS_COPY) && h1->tp_len == 514 && h1->tp_snaplen == 190 &&
               h1->tp_mac == 66 && n == 514 && whole[14 + 499] == (unsigned char)(499 * 3 + 1),
           "version 1: a frame too long for the ring is cut there (%u of %u) and queued whole (%d)", h1->tp_snaplen,
           h1->tp_len, (int)n);
    if (ring != MAP_FAILED)
        munmap(ring, 4096);
    close(s);
}

/* A version-2 transmit ring: a requested frame goes out, comes back from
 * the peer and is the program's again; one above the size limit is marked
 * wrong-format. */
static void tx_ring(int ifindex)
{
    int s = ring_socket(ifindex, TPACKET_V2);
    struct tpacket_req req = {4096, 1, 2048, 2};
    int r = setsockopt(s, SOL_PACKET, PACKET_TX_RING, &req, sizeof(req)) ? -errno : 0;
    unsigned char *ring = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
    if (r || ring == MAP_FAILED) {
        tap_ok(0, "transmit ring set up (%d)", r);
        tap_ok(0, "transmit ring: an oversized frame");
        close(s);
        return;
    }
    struct pollfd pw = {s, POLLOUT, 0};
    int writable = poll(&pw, 1, 0) == 1;
    struct tpacket2_hdr *h = (struct tpacket2_hdr *)ring;
    unsigned char *f = ring + 32;
    memcpy(f, peer, 6);
    memcpy(f + 6, self, 6);
    f[12] = TEST_PROTO >> 8;
    f[13] = TEST_PROTO & 0xff;
    for (int i = 0; i < 200; i++)
        f[14 + i] = (unsigned char)(i ^ 0x5a);
    h->tp_len = 214;
    h->tp_status = TP_STATUS_SEND_REQUEST;
    ssize_t sent = send(s, 0, 0, 0);
    static unsigned char echo[300];
    ssize_t n = recv(s, echo, sizeof(echo), 0);
    for (int i = 0; i < 100 && h->tp_status != TP_STATUS_AVAILABLE; i++)
        pause_ms(10);
    tap_ok(writable && sent == 214 && n == 214 && !memcmp(echo + 14, f + 14, 200) && h->tp_status == TP_STATUS_AVAILABLE,
           "transmit ring: frame 0 sent (%d), echoed (%d), available again (%#x)", (int)sent, (int)n, h->tp_status);

    struct tpacket2_hdr *h2 = (struct tpacket2_hdr *)(ring + 2048);
    memcpy(ring + 2048 + 32, f, 14);
    h2->tp_len = 1600;
    h2->tp_status = TP_STATUS_SEND_REQUEST;
    sent = send(s, 0, 0, MSG_DONTWAIT);
    tap_ok(sent < 0 && errno == EMSGSIZE && h2->tp_status == TP_STATUS_WRONG_FORMAT,
           "transmit ring: a frame above the size limit -> EMSGSIZE, marked wrong-format");
    munmap(ring, 4096);
    close(s);
}

int main(void)
{
    tap_plan("packet", 15);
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
    rings(ifindex);
    tx_ring(ifindex);
    return tap_done();
}
