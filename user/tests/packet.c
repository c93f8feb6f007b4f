/* Packet sockets over eth0, with the test peer on the other end of the
 * cable (tests/system/netpeer echoes protocol 0x88b5): raw frames of
 * several sizes go out and come back with the peer's address, a cooked
 * socket sends and receives payloads only, and /proc/net/packet lists the
 * sockets. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/if_packet.h>
#include <uapi/asm/in.h>
#include <uapi/asm/packet_diag.h>
#include <unistd.h>

#include "nlutil.h"
#include "inet_util.h"

#define TEST_PROTO 0x88b5
static const unsigned char peer[6] = {2, 0, 0, 0, 0, 1};
static unsigned char self[6];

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


static int join(int s, unsigned id, unsigned mode)
{
    int v = (int)(id | mode << 16);
    return setsockopt(s, SOL_PACKET, PACKET_FANOUT, &v, sizeof(v)) ? -errno : 0;
}

static int bound_socket(int ifindex, unsigned proto)
{
    int s = socket(AF_PACKET, SOCK_RAW, be16(proto));
    struct sockaddr_ll b = {.sll_family = AF_PACKET, .sll_protocol = be16(proto), .sll_ifindex = ifindex};
    return s >= 0 && bind(s, &b, sizeof(b)) == 0 ? s : -1;
}

/* Which of `n` sockets the next echo lands on (-1: none, -2: more than one). */
static int landed(const int *m, int n)
{
    static unsigned char r[1600];
    int who = -1;
    for (int t = 0; t < 40 && who < 0; t++) {
        for (int i = 0; i < n; i++)
            if (readable(m[i], 0))
                who = i;
        if (who < 0)
            pause_ms(50);
    }
    if (who >= 0)
        recv(m[who], r, sizeof(r), 0);
    for (int i = 0; i < n; i++)
        if (recv(m[i], r, sizeof(r), MSG_DONTWAIT) >= 0)
            return -2;
    return who;
}

/* Fanout groups: joining and its refusals, load-balance order, one flow
 * kept on one member by the hash, rollover past full rings, and the group
 * going away with its last member. */
static void fanout(int ifindex)
{
    int u = socket(AF_PACKET, SOCK_RAW, 0);
    int m[3], bad = 0;
    for (int i = 0; i < 3; i++)
        m[i] = bound_socket(ifindex, TEST_PROTO);
    int other = bound_socket(ifindex, TEST_PROTO + 1), x = bound_socket(ifindex, TEST_PROTO);
    int first = join(m[0], 7, PACKET_FANOUT_LB);
    int v = 0;
    socklen_t vl = sizeof(v);
    getsockopt(m[0], SOL_PACKET, PACKET_FANOUT, &v, &vl);
    struct {
        int got, want;
        const char *what;
    } cases[] = {
        {first, 0, "first join creates group 7"},
        {v, 7 | PACKET_FANOUT_LB << 16, "read back"},
        {join(u, 7, PACKET_FANOUT_LB), -EINVAL, "socket without a protocol"},
        {join(m[0], 7, PACKET_FANOUT_LB), -EALREADY, "second join"},
        {join(m[1], 7, PACKET_FANOUT_LB), 0, "member 1"},
        {join(m[2], 7, PACKET_FANOUT_LB), 0, "member 2"},
        {join(x, 7, PACKET_FANOUT_HASH), -EINVAL, "other mode"},
        {join(x, 7, PACKET_FANOUT_LB | PACKET_FANOUT_FLAG_ROLLOVER << 8), -EINVAL, "other flags"},
        {join(other, 7, PACKET_FANOUT_LB), -EINVAL, "other protocol"},
        {join(x, 9, PACKET_FANOUT_ROLLOVER | PACKET_FANOUT_FLAG_ROLLOVER << 8), -EINVAL, "rollover mode with the flag"},
        {join(x, 9, 6), -EINVAL, "unknown mode"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        if (cases[i].got != cases[i].want) {
            tap_diag("%s: %d, not %d", cases[i].what, cases[i].got, cases[i].want);
            bad++;
        }
    struct sockaddr_ll b = {.sll_family = AF_PACKET, .sll_protocol = be16(TEST_PROTO), .sll_ifindex = ifindex};
    if (bind(m[1], &b, sizeof(b)) == 0 || errno != EINVAL) {
        tap_diag("a member rebinds");
        bad++;
    }
    tap_is(bad, 0, "fanout joins and their refusals (protocol, mode, flags, twice, rebinding)");

    static const int lb[] = {1, 2, 0, 1, 2, 0};
    int order_ok = 1;
    for (int i = 0; i < 6; i++) {
        int who = send_raw(x, ifindex, 46) ? -3 : landed(m, 3);
        if (who != lb[i]) {
            tap_diag("frame %d went to %d, not %d", i, who, lb[i]);
            order_ok = 0;
        }
    }
    tap_ok(order_ok, "load balance hands frames to members 1, 2, 0, 1, 2, 0");
    for (int i = 0; i < 3; i++)
        close(m[i]);

    /* With the group gone, id 7 is free for another mode. */
    for (int i = 0; i < 2; i++)
        m[i] = bound_socket(ifindex, TEST_PROTO);
    int ok = join(m[0], 7, PACKET_FANOUT_HASH) == 0 && join(m[1], 7, PACKET_FANOUT_HASH) == 0;
    int hits[2] = {0, 0};
    for (int i = 0; i < 6 && ok; i++) {
        int who = send_raw(x, ifindex, 46) ? -3 : landed(m, 2);
        if (who < 0)
            ok = 0;
        else
            hits[who]++;
    }
    tap_ok(ok && (hits[0] == 6 || hits[1] == 6), "the hash keeps one flow on one member (%d/%d)", hits[0], hits[1]);
    close(m[0]);
    close(m[1]);

    /* Rollover flag: member 0 has a ring of two frames, member 1 of one.
     * Load balance picks 1, 0, 1 (full: to 0), 0 (full, and so is 1: the
     * frame stays with 0 and is dropped there). */
    int version = TPACKET_V2;
    for (int i = 0; i < 2; i++) {
        m[i] = bound_socket(ifindex, TEST_PROTO);
        setsockopt(m[i], SOL_PACKET, PACKET_VERSION, &version, sizeof(version));
    }
    ok = set_ring(m[0], 4096, 1, 2048, 2) == 0 && set_ring(m[1], 4096, 1, 4096, 1) == 0 &&
         join(m[0], 8, PACKET_FANOUT_LB | PACKET_FANOUT_FLAG_ROLLOVER << 8) == 0 &&
         join(m[1], 8, PACKET_FANOUT_LB | PACKET_FANOUT_FLAG_ROLLOVER << 8) == 0;
    vl = sizeof(v);
    ok = ok && getsockopt(m[1], SOL_PACKET, PACKET_FANOUT, &v, &vl) == 0 &&
         v == (8 | PACKET_FANOUT_LB << 16 | PACKET_FANOUT_FLAG_ROLLOVER << 24);
    for (int i = 0; i < 4 && ok; i++)
        ok = send_raw(x, ifindex, 46) == 0;
    struct tpacket_stats tot[2] = {{0, 0}, {0, 0}};
    for (int t = 0; t < 60 && ok && tot[0].tp_packets + tot[1].tp_packets < 4; t++) {
        pause_ms(50);
        for (int i = 0; i < 2; i++) {
            struct tpacket_stats st;
            socklen_t sl = sizeof(st);
            getsockopt(m[i], SOL_PACKET, PACKET_STATISTICS, &st, &sl);
            tot[i].tp_packets += st.tp_packets;
            tot[i].tp_drops += st.tp_drops;
        }
    }
    tap_ok(ok && tot[0].tp_packets == 3 && tot[0].tp_drops == 1 && tot[1].tp_packets == 1 && tot[1].tp_drops == 0,
           "rollover moves a frame past a full ring and keeps it when all are full (%u/%u, %u/%u)",
           tot[0].tp_packets, tot[0].tp_drops, tot[1].tp_packets, tot[1].tp_drops);
    close(m[0]);
    close(m[1]);
    close(x);
    close(other);
    close(u);
}

static int set_ring3(int s, unsigned bnr, unsigned tov, unsigned priv)
{
    struct tpacket_req3 req = {4096, bnr, 2048, 2 * bnr, tov, priv, 0};
    return setsockopt(s, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) ? -errno : 0;
}

/* Adds the socket's statistics into `tot` until `want` frames were seen. */
static void wait_stats(int s, struct tpacket_stats_v3 *tot, unsigned want)
{
    for (int t = 0; t < 60 && tot->tp_packets < want; t++) {
        struct tpacket_stats_v3 st = {0, 0, 0};
        socklen_t sl = sizeof(st);
        getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
        if (sl != sizeof(st))
            tap_diag("statistics of %u bytes", (unsigned)sl);
        tot->tp_packets += st.tp_packets;
        tot->tp_drops += st.tp_drops;
        tot->tp_freeze_q_cnt += st.tp_freeze_q_cnt;
        if (tot->tp_packets < want)
            pause_ms(50);
    }
}

/* Version-3 block rings: the retire timer leaving an empty block open and
 * handing over one with a frame; blocks filling in turn, the queue
 * freezing on a block the program still holds and thawing when it is
 * given back. */
static void blocks(int ifindex)
{
    int s = ring_socket(ifindex, TPACKET_V3);
    int ok = s >= 0 && set_ring3(s, 2, 10, 13) == 0;
    unsigned char *ring = ok ? mmap(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0) : MAP_FAILED;
    ok = ok && ring != MAP_FAILED;
    struct tpacket_block_desc *b0 = (struct tpacket_block_desc *)ring;
    pause_ms(100);
    int empty_kept = ok && b0->block_status == 0 && b0->seq_num == 1 && b0->offset_to_first_pkt == 64 &&
                     b0->offset_to_priv == 48 && b0->version == TPACKET_V3;
    ok = ok && send_raw(s, ifindex, 46) == 0 && readable(s, 3000);
    struct tpacket3_hdr *h = (struct tpacket3_hdr *)(ring + 64);
    struct sockaddr_ll *sll = (struct sockaddr_ll *)(ring + 64 + 48);
    unsigned char *d = ring + 64 + h->tp_mac;
    tap_ok(empty_kept && ok && b0->block_status == (TP_STATUS_USER | TP_STATUS_BLK_TMO) && b0->num_pkts == 1 &&
               h->tp_next_offset == 0 && h->tp_len == 60 && h->tp_snaplen == 60 && h->tp_mac == 82 &&
               h->tp_net == 96 && !memcmp(d, self, 6) && !memcmp(d + 6, peer, 6) && d[14] == 1 &&
               sll->sll_ifindex == ifindex && !memcmp(sll->sll_addr, peer, 6) &&
               b0->ts_last_sec == h->tp_sec && b0->ts_last_nsec == h->tp_nsec &&
               b0->blk_len == 64 + 144,
           "the retire timer keeps an empty block and hands over one with a frame (status %#x, %u frames)",
           ok ? b0->block_status : 0, ok ? b0->num_pkts : 0);
    if (ring != MAP_FAILED)
        munmap(ring, 2 * 4096);
    if (s >= 0)
        close(s);

    /* 500-byte payloads take 600 bytes each: six fit in a block. */
    s = ring_socket(ifindex, TPACKET_V3);
    ok = s >= 0 && set_ring3(s, 2, 60000, 0) == 0;
    ring = ok ? mmap(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0) : MAP_FAILED;
    ok = ok && ring != MAP_FAILED;
    b0 = (struct tpacket_block_desc *)ring;
    struct tpacket_block_desc *b1 = (struct tpacket_block_desc *)(ring + 4096);
    struct tpacket_stats_v3 tot = {0, 0, 0};
    for (int i = 0; i < 14 && ok; i++)
        ok = send_raw(s, ifindex, 500) == 0;
    wait_stats(s, &tot, 14);
    int frozen_ok = ok && tot.tp_packets == 14 && tot.tp_drops == 2 && tot.tp_freeze_q_cnt == 1 &&
                    b0->block_status == TP_STATUS_USER && b0->num_pkts == 6 && b1->block_status == TP_STATUS_USER &&
                    b1->num_pkts == 6 && b1->seq_num == 2 && readable(s, 0);
    if (!frozen_ok)
        tap_diag("frozen: %u/%u/%u b0 %#x %u b1 %#x %u seq %u", tot.tp_packets, tot.tp_drops, tot.tp_freeze_q_cnt,
                 b0->block_status, b0->num_pkts, b1->block_status, b1->num_pkts, (unsigned)b1->seq_num);
    if (ok) {
        /* Frames chain by their next offsets; the last one's is 0. */
        unsigned char *f = ring + b0->offset_to_first_pkt;
        for (unsigned i = 0; i < 6; i++) {
            struct tpacket3_hdr *fh = (struct tpacket3_hdr *)f;
            if (fh->tp_snaplen != 514 || fh->tp_next_offset != (i == 5 ? 0 : 600)) {
                tap_diag("frame %u: %u bytes, next %u", i, fh->tp_snaplen, fh->tp_next_offset);
                frozen_ok = 0;
            }
            f += fh->tp_next_offset;
        }
        b0->block_status = 0; /* given back */
        tot = (struct tpacket_stats_v3){0, 0, 0};
        ok = send_raw(s, ifindex, 500) == 0;
        wait_stats(s, &tot, 1);
    }
    tap_ok(frozen_ok && ok && tot.tp_packets == 1 && tot.tp_drops == 0 && b0->block_status == 0 && b0->seq_num == 3 &&
               b0->num_pkts == 1,
           "blocks fill in turn, the queue freezes on a held block and thaws when it is back");
    if (ring != MAP_FAILED)
        munmap(ring, 2 * 4096);
    if (s >= 0)
        close(s);
}

static int mr(int s, int op, int ifindex, int type, const unsigned char *addr, int alen)
{
    struct packet_mreq m;
    memset(&m, 0, sizeof(m));
    m.mr_ifindex = ifindex;
    m.mr_type = (unsigned short)type;
    m.mr_alen = (unsigned short)alen;
    if (alen)
        memcpy(m.mr_address, addr, (size_t)alen);
    return setsockopt(s, SOL_PACKET, op, &m, sizeof(m)) < 0 ? -errno : 0;
}

static int promisc(void) { return (int)(strtoul(readfile("/sys/class/net/eth0/flags"), 0, 16) >> 8) & 1; }

/* Memberships: counted per socket, applied to the device once, undone at
 * the last drop or when the socket goes. */
static void memberships(int ifindex)
{
    static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x2a};
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    int was = promisc();
    int a1 = mr(s, PACKET_ADD_MEMBERSHIP, ifindex, PACKET_MR_PROMISC, 0, 0);
    int a2 = mr(s, PACKET_ADD_MEMBERSHIP, ifindex, PACKET_MR_PROMISC, 0, 0);
    int d1 = mr(s, PACKET_DROP_MEMBERSHIP, ifindex, PACKET_MR_PROMISC, 0, 0);
    int held = promisc();
    int d2 = mr(s, PACKET_DROP_MEMBERSHIP, ifindex, PACKET_MR_PROMISC, 0, 0);
    int d3 = mr(s, PACKET_DROP_MEMBERSHIP, ifindex, PACKET_MR_PROMISC, 0, 0);
    tap_ok(!was && !a1 && !a2 && !d1 && held && !d2 && !d3 && !promisc(),
           "promiscuous membership added twice holds through one drop, the second ends it, a third is 0 "
           "(%d %d %d %d %d %d)", a1, a2, d1, held, d2, d3);

    int e_len = mr(s, PACKET_ADD_MEMBERSHIP, ifindex, PACKET_MR_MULTICAST, group, 4);
    int e_dev = mr(s, PACKET_ADD_MEMBERSHIP, 9999, PACKET_MR_MULTICAST, group, 6);
    int add = mr(s, PACKET_ADD_MEMBERSHIP, ifindex, PACKET_MR_MULTICAST, group, 6);
    int listed = strstr(readfile("/proc/net/dev_mcast"), "01005e00002a") != 0;
    int p2 = mr(s, PACKET_ADD_MEMBERSHIP, ifindex, PACKET_MR_PROMISC, 0, 0);
    close(s);
    tap_ok(e_len == -EINVAL && e_dev == -ENODEV && !add && listed && !p2 &&
               !strstr(readfile("/proc/net/dev_mcast"), "01005e00002a") && !promisc(),
           "a multicast membership of the wrong length or device fails; a good one is listed and, with a "
           "promiscuous one, goes when the socket closes (%d %d %d %d)", e_len, e_dev, add, listed);

    /* The queue-bypass transmit and the vnet header switch. */
    s = socket(AF_PACKET, SOCK_RAW, be16(TEST_PROTO));
    struct sockaddr_ll b = {.sll_family = AF_PACKET, .sll_protocol = be16(TEST_PROTO), .sll_ifindex = ifindex};
    int one = 1, v0 = -1, v1 = -1;
    socklen_t l = sizeof(v0);
    int ok = bind(s, &b, sizeof(b)) == 0 && getsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &v0, &l) == 0 &&
             setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) == 0 &&
             getsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &v1, &l) == 0;
    int trip = ok ? raw_round_trip(s, ifindex, 200) : -1;
    tap_ok(ok && v0 == 0 && v1 == 1 && trip == 0, "frames sent past the queueing discipline come back (%d %d %d)", v0,
           v1, trip);
    int c = socket(AF_PACKET, SOCK_DGRAM, 0);
    int ec = setsockopt(c, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) < 0 ? -errno : 0;
    int vr = setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one));
    int vv = -1;
    getsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &vv, &l);
    tap_ok(ec == -EINVAL && vr == 0 && vv == 1, "the vnet header is refused on a cooked socket, kept on a raw one");
    close(c);
    close(s);
}

/* The obsolete SOCK_PACKET interface: devices by name, whole frames both
 * ways, the device and protocol of each received frame. */
static void spkt(void)
{
    int s = socket(AF_PACKET, SOCK_PACKET, be16(TEST_PROTO));
    struct sockaddr b = {.sa_family = AF_PACKET};
    strcpy(b.sa_data, "eth0");
    int bound = s >= 0 && bind(s, &b, sizeof(b)) == 0;
    struct sockaddr name;
    socklen_t nlen = sizeof(name);
    int named = getsockname(s, &name, &nlen) == 0 && nlen == 16 && !strcmp(name.sa_data, "eth0");
    static unsigned char f[14 + 100], r[256];
    memcpy(f, peer, 6);
    memcpy(f + 6, self, 6);
    f[12] = TEST_PROTO >> 8;
    f[13] = TEST_PROTO & 0xff;
    for (int i = 0; i < 100; i++)
        f[14 + i] = (unsigned char)(i * 5 + 3);
    struct sockaddr_pkt to = {.spkt_family = AF_PACKET, .spkt_protocol = be16(TEST_PROTO)};
    strcpy((char *)to.spkt_device, "eth0");
    ssize_t sent = sendto(s, f, sizeof(f), 0, (struct sockaddr *)&to, sizeof(to));
    struct sockaddr_pkt from;
    socklen_t fl = sizeof(from);
    ssize_t n = sent == (ssize_t)sizeof(f) ? recvfrom(s, r, sizeof(r), 0, (struct sockaddr *)&from, &fl) : -1;
    int echoed = n == (ssize_t)sizeof(f) && !memcmp(r, self, 6) && !memcmp(r + 12, f + 12, 2 + 100) && fl == 18 &&
                 !strcmp((const char *)from.spkt_device, "eth0") && from.spkt_protocol == be16(TEST_PROTO) &&
                 from.spkt_family == 1 /* Ethernet */;
    tap_ok(bound && named && echoed, "SOCK_PACKET: bound and named by device, a whole frame out and its echo back (%d, %d)",
           (int)sent, (int)n);

    struct sockaddr_pkt nodev = to;
    strcpy((char *)nodev.spkt_device, "nosuch0");
    ssize_t e_dev = sendto(s, f, sizeof(f), 0, (struct sockaddr *)&nodev, sizeof(nodev));
    e_dev = e_dev < 0 ? -errno : e_dev;
    ssize_t e_len = sendto(s, f, sizeof(f), 0, (struct sockaddr *)&to, 10);
    e_len = e_len < 0 ? -errno : e_len;
    ssize_t e_addr = send(s, f, sizeof(f), 0);
    e_addr = e_addr < 0 ? -errno : e_addr;
    static unsigned char big[1600];
    memcpy(big, f, 14);
    ssize_t e_big = sendto(s, big, 14 + 1501, 0, (struct sockaddr *)&to, sizeof(to));
    e_big = e_big < 0 ? -errno : e_big;
    int e_bind = bind(s, &(struct sockaddr){.sa_family = AF_PACKET, .sa_data = "nosuch0"}, sizeof(struct sockaddr));
    e_bind = e_bind < 0 ? -errno : e_bind;
    tap_ok(e_dev == -ENODEV && e_len == -EINVAL && e_addr == -ENOTCONN && e_big == -EMSGSIZE && e_bind == -ENODEV,
           "SOCK_PACKET refusals: unknown device, short address, no address, above the MTU (%d %d %d %d %d)",
           (int)e_dev, (int)e_len, (int)e_addr, (int)e_big, e_bind);
    close(s);
}

struct diag_seen {
    unsigned ino;
    int found, type, num, index, version, flags, uid_attr, rx_ok, tx_attr;
};

static int diag_one(struct nlmsghdr *h, void *arg)
{
    struct diag_seen *d = arg;
    struct packet_diag_msg *m = NLMSG_DATA(h);
    if (m->pdiag_family != AF_PACKET || m->pdiag_ino != d->ino)
        return 0;
    d->found++;
    d->type = m->pdiag_type;
    d->num = m->pdiag_num;
    void *attrs = (char *)m + NLMSG_ALIGN(sizeof(*m));
    int alen = (int)h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*m)));
    struct nlattr *a = nl_find(attrs, alen, PACKET_DIAG_INFO);
    if (a) {
        struct packet_diag_info *pi = nla_payload(a);
        d->index = (int)pi->pdi_index;
        d->version = (int)pi->pdi_version;
        d->flags = (int)pi->pdi_flags;
    }
    d->uid_attr = nl_find(attrs, alen, PACKET_DIAG_UID) != 0;
    a = nl_find(attrs, alen, PACKET_DIAG_RX_RING);
    if (a) {
        struct packet_diag_ring *r = nla_payload(a);
        d->rx_ok = r->pdr_block_size == 4096 && r->pdr_block_nr == 2 && r->pdr_frame_size == 2048 &&
                   r->pdr_frame_nr == 4 && r->pdr_retire_tmo == 0;
    }
    d->tx_attr = nl_find(attrs, alen, PACKET_DIAG_TX_RING) != 0;
    return 0;
}

static int packet_diag_request(int fd, unsigned flags, unsigned char protocol, unsigned show)
{
    struct nlreq r;
    nl_init(&r, SOCK_DIAG_BY_FAMILY, (int)flags, sizeof(struct packet_diag_req), 1);
    struct packet_diag_req q = {.sdiag_family = AF_PACKET, .sdiag_protocol = protocol, .pdiag_show = show};
    memcpy(&r.ud, &q, sizeof(q));
    return nl_send(fd, &r);
}

/* Socket diagnostics list a packet socket with its binding, ring version
 * and receive ring geometry; single-socket and protocol requests are
 * refused. */
static void diag(int ifindex)
{
    int s = ring_socket(ifindex, TPACKET_V2);
    int ring = s >= 0 ? set_ring(s, 4096, 2, 2048, 4) : -1;
    struct stat64 st;
    fstat64(s, &st);
    int fd = nl_open(NETLINK_SOCK_DIAG, 0);
    packet_diag_request(fd, NLM_F_DUMP, 0, PACKET_SHOW_INFO | PACKET_SHOW_RING_CFG | PACKET_SHOW_MEMINFO);
    struct diag_seen d = {.ino = (unsigned)st.st_ino};
    int walked = nl_walk(fd, diag_one, &d);
    tap_ok(ring == 0 && walked == 0 && d.found == 1 && d.type == SOCK_RAW && d.num == TEST_PROTO &&
               d.index == ifindex && d.version == TPACKET_V2 && (d.flags & PDI_RUNNING) && d.uid_attr && d.rx_ok &&
               !d.tx_attr,
           "sock_diag lists the packet socket with its device, ring version and receive ring (%d %d %d %d %d %d)",
           ring, walked, d.found, d.num, d.index, d.version);
    packet_diag_request(fd, NLM_F_DUMP, 1, 0);
    int e_proto = nl_walk(fd, 0, 0);
    packet_diag_request(fd, 0, 0, 0);
    int e_single = nl_walk(fd, 0, 0);
    tap_ok(e_proto == -EINVAL && e_single == -EOPNOTSUPP, "sock_diag: a protocol -> EINVAL, no dump -> EOPNOTSUPP (%d %d)",
           e_proto, e_single);
    close(fd);
    close(s);
}

static void *cmsg_of(struct msghdr *m, int level, int type, int *len)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == level && c->cmsg_type == type) {
            *len = (int)(c->cmsg_len - CMSG_LEN(0));
            return CMSG_DATA(c);
        }
    return 0;
}

/* What a received frame carries besides its bytes: the auxiliary record,
 * the virtual-network header in front of it, and the transmit stamp the
 * driver takes as it hands a frame to the hardware. */
static void extras(int ifindex)
{
    union {
        char buf[256];
        struct cmsghdr align;
    } ctl;
    static unsigned char f[1514], r[1600];
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
    memcpy(to.sll_addr, peer, 6);
    memcpy(f, peer, 6);
    memcpy(f + 6, self, 6);
    f[12] = TEST_PROTO >> 8;
    f[13] = TEST_PROTO & 0xff;
    for (int i = 14; i < 60; i++)
        f[i] = (unsigned char)i;

    /* Auxiliary data: status, full and delivered length, network offset. */
    int s = bound_socket(ifindex, TEST_PROTO);
    int one = 1;
    int ok = s >= 0 && setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) == 0 &&
             sendto(s, f, 60, 0, &to, sizeof(to)) == 60;
    struct iovec iov = {r, 40};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl.buf, .msg_controllen = sizeof(ctl.buf)};
    ssize_t n = ok && readable(s, 2000) ? recvmsg(s, &m, MSG_TRUNC) : -1;
    int len = 0;
    struct tpacket_auxdata *aux = cmsg_of(&m, SOL_PACKET, PACKET_AUXDATA, &len);
    tap_ok(n == 60 && (m.msg_flags & MSG_TRUNC) && aux && len == (int)sizeof(*aux) &&
               aux->tp_status == TP_STATUS_USER && aux->tp_len == 60 && aux->tp_snaplen == 60 && aux->tp_mac == 0 &&
               aux->tp_net == 14 && aux->tp_vlan_tci == 0 && aux->tp_vlan_tpid == 0,
           "PACKET_AUXDATA: status %x, lengths %u/%u, network at %u (%d read of 40)", aux ? aux->tp_status : 0,
           aux ? aux->tp_len : 0, aux ? aux->tp_snaplen : 0, aux ? aux->tp_net : 0, (int)n);
    close(s);

    /* Virtual-network header: 10 bytes before the frame each way, checked
     * on the way out. */
    s = bound_socket(ifindex, TEST_PROTO);
    ok = s >= 0 && setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) == 0;
    static unsigned char v[10 + 1514];
    memset(v, 0, 10);
    memcpy(v + 10, f, 60);
    ok = ok && sendto(s, v, 70, 0, &to, sizeof(to)) == 70;
    memset(r, 0xee, 16);
    n = ok && readable(s, 2000) ? recv(s, r, sizeof(r), 0) : -1;
    static const unsigned char zero[10];
    tap_ok(n == 70 && !memcmp(r, zero, 10) && !memcmp(r + 10, self, 6) && !memcmp(r + 22, f + 12, 48),
           "PACKET_VNET_HDR: a zero header before the frame each way (%d bytes)", (int)n);
    static const struct {
        const char *what;
        struct virtio_net_hdr h;
        int len;
    } bad[] = {
        {"shorter than the header", {0}, 8},
        {"header length past the data", {.hdr_len = 61}, 70},
        {"checksum field past the data", {.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM, .csum_start = 50, .csum_offset = 10}, 70},
        {"unknown segmentation type", {.gso_type = 2, .gso_size = 100}, 70},
        {"segmentation without a size", {.gso_type = VIRTIO_NET_HDR_GSO_TCPV4}, 70},
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        memcpy(v, &bad[i].h, 10);
        ssize_t w = sendto(s, v, bad[i].len, 0, &to, sizeof(to));
        tap_is(w < 0 ? -errno : (int)w, -EINVAL, "PACKET_VNET_HDR send refused: %s", bad[i].what);
    }
    /* A receive buffer too short for the header is refused. */
    memset(v, 0, 10);
    sendto(s, v, 70, 0, &to, sizeof(to));
    n = readable(s, 2000) ? recv(s, r, 8, 0) : 0;
    tap_is(n < 0 ? -errno : (int)n, -EINVAL, "PACKET_VNET_HDR receive into 8 bytes -> EINVAL");
    close(s);

    /* A software transmit stamp, taken by the Ethernet driver, comes back
     * on the error queue with the frame (a protocol the peer ignores). */
    s = bound_socket(ifindex, 0x88b6);
    int flags = 0x2 | 0x10; /* transmit software stamps, report software stamps */
    f[12] = 0x88;
    f[13] = 0xb6;
    ok = s >= 0 && setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) == 0 &&
         sendto(s, f, 60, 0, &to, sizeof(to)) == 60;
    struct pollfd p = {.fd = s, .events = 0};
    poll(&p, 1, 2000);
    iov.iov_len = sizeof(r);
    m.msg_controllen = sizeof(ctl.buf);
    m.msg_flags = 0;
    n = ok ? recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT) : -1;
    struct sock_extended_err *ee = cmsg_of(&m, SOL_PACKET, PACKET_TX_TIMESTAMP, &len);
    int eelen = len;
    long *ts = cmsg_of(&m, SOL_SOCKET, SCM_TIMESTAMPING, &len);
    tap_ok(n == 60 && !memcmp(r, f, 60) && (m.msg_flags & MSG_ERRQUEUE) && ee && eelen == (int)sizeof(*ee) &&
               ee->ee_errno == ENOMSG && ee->ee_origin == 4 && ee->ee_info == 0 && ts && ts[0] > 0,
           "transmit stamp on the error queue: %d bytes, origin %d, stamp %ld", (int)n, ee ? ee->ee_origin : -1,
           ts ? ts[0] : -1L);
    n = recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    tap_is(n < 0 ? -errno : (int)n, -EAGAIN, "the error queue is empty after one report");
    close(s);
}

/* Large raw frames sent with a virtual-network header over lo: past the
 * header's length the data goes into pages (a zero header length keeps it
 * all in the head); a second socket must see every byte in place. */
static void vnet_large(void)
{
    static const struct {
        int hdr_len, len;
    } cases[] = {{42, 6000}, {0, 6000}, {14, 9000}, {100, 4100}};
    static unsigned char v[10 + 9000], r[9100];
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int rx = bound_socket(1, 0x88b7);
        int tx = bound_socket(1, 0x88b7);
        int one = 1;
        int ok = rx >= 0 && tx >= 0 && setsockopt(tx, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) == 0;
        struct virtio_net_hdr h = {.hdr_len = (unsigned short)cases[i].hdr_len};
        memcpy(v, &h, 10);
        memset(v + 10, 0, 12); /* lo's addresses are all zero */
        v[22] = 0x88;
        v[23] = 0xb7;
        for (int k = 24; k < 10 + cases[i].len; k++)
            v[k] = (unsigned char)(k * 31 + i);
        ssize_t w = ok ? send(tx, v, (size_t)(10 + cases[i].len), 0) : -1;
        ssize_t n = readable(rx, 2000) ? recv(rx, r, sizeof(r), 0) : -1;
        int same = n == cases[i].len && !memcmp(r, v + 10, (size_t)cases[i].len);
        tap_ok(w == 10 + cases[i].len && same, "a %d-byte frame with header length %d arrives intact (%d %d)",
               cases[i].len, cases[i].hdr_len, (int)w, (int)n);
        close(tx);
        close(rx);
    }
}

int main(void)
{
    tap_plan("packet", 43);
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
    fanout(ifindex);
    blocks(ifindex);
    memberships(ifindex);
    spkt();
    diag(ifindex);
    extras(ifindex);
    nl_set_link(nl, "lo", 1);
    vnet_large();
    return tap_done();
}
