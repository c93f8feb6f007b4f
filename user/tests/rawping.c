/* Raw and ping sockets over the loopback device, and the IP-level
 * extras every datagram socket shares: ICMP echo through a raw socket and
 * its type filter, header-included sending, ICMP errors and local errors
 * on the error queue, the IP control messages, unprivileged ping sockets
 * within and outside the allowed group range, and transmit time stamps. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tap.h>
#include <uapi/asm/in.h>
#include <unistd.h>
#include "util.h"
#include "inet_util.h"
#include "inet_proc.h"

#define LOOPBACK 0x0100007Fu  /* 127.0.0.1 in network order */
#define LOOPBACK2 0x0200007Fu /* 127.0.0.2 */

struct ip4 {
    unsigned char vihl, tos;
    unsigned short tot_len, id, frag_off;
    unsigned char ttl, protocol;
    unsigned short check;
    unsigned saddr, daddr;
};

struct echo {
    unsigned char type, code;
    unsigned short check, id, seq;
};

static unsigned short csum(const void *p, int len)
{
    const unsigned char *b = p;
    unsigned long sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += (unsigned)(b[i] | b[i + 1] << 8);
    if (len & 1)
        sum += b[len - 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}

/* An echo request of `len` bytes with the checksum filled. */
static int make_echo(unsigned char *buf, int len, unsigned short id, unsigned short seq)
{
    struct echo *e = (struct echo *)buf;
    memset(buf, 0, (size_t)len);
    e->type = 8;
    e->id = be16(id);
    e->seq = be16(seq);
    for (int i = 8; i < len; i++)
        buf[i] = (unsigned char)i;
    e->check = csum(buf, len);
    return len;
}

static int wait_readable(int fd, int ms)
{
    struct pollfd p = {.fd = fd, .events = POLLIN};
    return poll(&p, 1, ms);
}

/* Reads one raw ICMP datagram: the ICMP type, or -1 when none came. */
static int raw_icmp_type(int fd, unsigned char *buf, int size, int *len)
{
    if (wait_readable(fd, 1000) <= 0)
        return -1;
    int n = recv(fd, buf, size, MSG_DONTWAIT);
    if (len)
        *len = n;
    if (n < 28)
        return -1;
    int ihl = (buf[0] & 15) * 4;
    return buf[ihl];
}

/* A control message of the given level and type in a received message. */
static void *find_cmsg(struct msghdr *m, int level, int type, int *len)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == level && c->cmsg_type == type) {
            if (len)
                *len = (int)(c->cmsg_len - CMSG_LEN(0));
            return CMSG_DATA(c);
        }
    return 0;
}

struct err_report {
    int n, flags, have;
    struct sock_extended_err ee;
    struct sockaddr_in offender, name;
    unsigned char data[256];
    long long ts0_sec;
};

/* Reads one record of the error queue. */
static int read_errqueue(int fd, struct err_report *r, int buflen)
{
    union {
        char buf[256];
        struct cmsghdr align;
    } ctl;
    struct iovec iov = {r->data, (size_t)buflen};
    struct msghdr m = {.msg_name = &r->name,
                       .msg_namelen = sizeof(r->name),
                       .msg_iov = &iov,
                       .msg_iovlen = 1,
                       .msg_control = ctl.buf,
                       .msg_controllen = sizeof(ctl.buf)};
    memset(&r->name, 0, sizeof(r->name));
    r->n = recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (r->n < 0)
        return -errno;
    r->flags = (int)m.msg_flags;
    int len;
    unsigned char *e = find_cmsg(&m, SOL_IP, IP_RECVERR, &len);
    r->have = e && len == 32;
    if (r->have) {
        memcpy(&r->ee, e, sizeof(r->ee));
        memcpy(&r->offender, e + 16, sizeof(r->offender));
    }
    long *ts = find_cmsg(&m, SOL_SOCKET, SCM_TIMESTAMPING, &len);
    r->ts0_sec = ts && len == 24 ? ts[0] : -1;
    return r->n;
}

static int lo_index(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ir;
    memset(&ir, 0, sizeof(ir));
    strcpy(ir.ifr_name, "lo");
    int idx = ioctl(s, SIOCGIFINDEX, &ir) == 0 ? ir.ifr_ifindex : -1;
    close(s);
    return idx;
}

static int set_lo_mtu(int mtu)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ir;
    memset(&ir, 0, sizeof(ir));
    strcpy(ir.ifr_name, "lo");
    int old = ioctl(s, SIOCGIFMTU, &ir) == 0 ? ir.ifr_mtu : -1;
    ir.ifr_mtu = mtu;
    if (ioctl(s, SIOCSIFMTU, &ir) < 0)
        old = -1;
    close(s);
    return old;
}

static void test_raw_echo(void)
{
    unsigned char buf[512];
    int r1 = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int r2 = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned filter = 1u << 0; /* no echo replies */
    int fe = setsockopt(r2, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
    struct sockaddr_in to = sin_of(LOOPBACK, 0);
    int len = make_echo(buf, 64, 0x4242, 1);
    int sent = sendto(r1, buf, len, 0, &to, sizeof(to));
    /* Both sockets see the request go by; only the unfiltered one sees the
     * reply, with its whole IP header. */
    int n1 = 0, n1b = 0, n2 = 0;
    int t1 = raw_icmp_type(r1, buf, sizeof(buf), &n1);
    int t1b = raw_icmp_type(r1, buf, sizeof(buf), &n1b);
    struct ip4 *iph = (struct ip4 *)buf;
    struct echo *rep = (struct echo *)(buf + 20);
    int reply_ok = t1b == 0 && n1b == 84 && iph->protocol == 1 && iph->saddr == LOOPBACK &&
                   be16(rep->id) == 0x4242 && be16(rep->seq) == 1 && csum(rep, 64) == 0;
    int t2 = raw_icmp_type(r2, buf, sizeof(buf), &n2);
    int t2b = raw_icmp_type(r2, buf, sizeof(buf), 0);
    tap_ok(r1 >= 0 && r2 >= 0 && !fe && sent == 64 && t1 == 8 && n1 == 84 && reply_ok && t2 == 8 && t2b == -1,
           "raw ICMP echo to 127.0.0.1: request and reply on one socket, the filtered one misses the reply "
           "(%d %d %d %d %d)",
           sent, t1, t1b, t2, t2b);

    /* The filter option: ICMP sockets only; short reads get short copies. */
    int u = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    int eu = setsockopt(u, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) < 0 ? errno : 0;
    unsigned short half = 0xffff;
    socklen_t hl = 2;
    int g = getsockopt(r2, SOL_RAW, ICMP_FILTER, &half, &hl);
    int eo = setsockopt(r2, SOL_RAW, 2, &filter, sizeof(filter)) < 0 ? errno : 0;
    tap_ok(eu == EOPNOTSUPP && g == 0 && hl == 2 && half == 1 && eo == ENOPROTOOPT,
           "ICMP_FILTER refused on a UDP raw socket (%d), read back with 2 bytes (%u), unknown raw option (%d)", eu,
           half, eo);

    /* Bound to 127.0.0.1: nothing addressed to 127.0.0.2 arrives. */
    int b = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    struct sockaddr_in ba = sin_of(LOOPBACK, 0);
    int be = bind(b, &ba, sizeof(ba));
    /* The reply comes back to 127.0.0.1: only the request is looked for. */
    setsockopt(b, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
    struct sockaddr_in to2 = sin_of(LOOPBACK2, 0);
    len = make_echo(buf, 16, 0x4343, 2);
    sendto(r1, buf, len, 0, &to2, sizeof(to2));
    int seen_other = raw_icmp_type(r1, buf, sizeof(buf), 0);
    int tb = raw_icmp_type(b, buf, sizeof(buf), 0);
    ba.sin_addr.s_addr = 0x0A0B0C0D;
    int ebad = bind(b, &ba, sizeof(ba)) < 0 ? errno : 0;
    tap_ok(!be && seen_other == 8 && tb == -1 && ebad == EADDRNOTAVAIL,
           "a raw socket bound to 127.0.0.1 gets nothing sent to 127.0.0.2 (%d); binding a foreign address: %d", tb,
           ebad);
    while (raw_icmp_type(r1, buf, sizeof(buf), 0) >= 0)
        ;

    /* Too long, and a family that is not AF_INET. */
    static unsigned char big[65536];
    int ebig = sendto(r1, big, sizeof(big), 0, &to, sizeof(to)) < 0 ? errno : 0;
    struct sockaddr_in wrong = to;
    wrong.sin_family = 1;
    int efam = sendto(r1, buf, 16, 0, &wrong, sizeof(wrong)) < 0 ? errno : 0;
    int ebufs = 0;
    int iq = ioctl(r1, SIOCINQ, &ebufs);
    tap_ok(ebig == EMSGSIZE && efam == EAFNOSUPPORT && iq == 0 && ebufs == 0,
           "65536 bytes: EMSGSIZE (%d); family 1: EAFNOSUPPORT (%d); nothing waiting (%d)", ebig, efam, ebufs);

    /* /proc/net/raw lists the sockets by protocol. */
    char text[4096];
    read_file("/proc/net/raw", text, sizeof(text));
    tap_ok(!strncmp(text, "  sl  local_address rem_address   st tx_queue", 45) &&
               strstr(text, "   1: 00000000:0001 00000000:0000 07") &&
               strstr(text, "   1: 0100007F:0001 00000000:0000 07") && strstr(text, "  17: 00000000:0011"),
           "/proc/net/raw lists the ICMP and UDP raw sockets");
    close(r1);
    close(r2);
    close(u);
    close(b);
}

static void test_hdrincl(void)
{
    unsigned char pkt[64];
    unsigned short port;
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, 0);
    socklen_t al = sizeof(a);
    bind(rx, &a, sizeof(a));
    getsockname(rx, &a, &al);
    port = be16(a.sin_port);
    int watch = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int on = 0;
    socklen_t ol = sizeof(on);
    int hg = getsockopt(s, SOL_IP, IP_HDRINCL, &on, &ol);

    /* A whole UDP datagram with no source, length or checksum: the system
     * completes the header. */
    memset(pkt, 0, sizeof(pkt));
    struct ip4 *iph = (struct ip4 *)pkt;
    iph->vihl = 0x45;
    iph->ttl = 9;
    iph->protocol = 17;
    iph->daddr = LOOPBACK;
    unsigned short *uh = (unsigned short *)(pkt + 20);
    uh[0] = be16(4000);
    uh[1] = be16(port);
    uh[2] = be16(8 + 5);
    memcpy(pkt + 28, "hello", 5);
    struct sockaddr_in to = sin_of(LOOPBACK, 0);
    int n = sendto(s, pkt, 33, 0, &to, sizeof(to));
    char buf[128];
    struct sockaddr_in from;
    socklen_t fl = sizeof(from);
    int m = wait_readable(rx, 1000) > 0 ? recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from, &fl) : -1;
    unsigned char seen[128];
    int w = wait_readable(watch, 1000) > 0 ? recv(watch, seen, sizeof(seen), MSG_DONTWAIT) : -1;
    struct ip4 *sh = (struct ip4 *)seen;
    tap_ok(hg == 0 && on == 1 && n == 33 && m == 5 && !memcmp(buf, "hello", 5) && from.sin_addr.s_addr == LOOPBACK &&
               be16(from.sin_port) == 4000 && w == 33 && sh->saddr == LOOPBACK && be16(sh->tot_len) == 33 &&
               sh->ttl == 9 && csum(seen, 20) == 0,
           "header included: source, length and checksum filled in (%d %d %d; %08x %u %u %04x)", n, m, w, sh->saddr,
           be16(sh->tot_len), sh->ttl, csum(seen, 20));

    /* Header lengths: longer than the datagram is refused; shorter than a
     * header is sent as it is (and dropped by the receiver). */
    iph->vihl = 0x4f;
    int elong = sendto(s, pkt, 40, 0, &to, sizeof(to)) < 0 ? errno : 0;
    iph->vihl = 0x44;
    int nshort = sendto(s, pkt, 40, 0, &to, sizeof(to));
    int w2 = wait_readable(watch, 200) > 0 ? recv(watch, seen, sizeof(seen), MSG_DONTWAIT) : -1;
    tap_ok(elong == EINVAL && nshort == 40 && w2 == -1,
           "header length 60 in 40 bytes: EINVAL (%d); length 16 sent untouched (%d)", elong, nshort);

    /* Larger than the device MTU: EMSGSIZE, and with IP_RECVERR a local
     * error carrying the MTU. */
    int one = 1;
    setsockopt(s, SOL_IP, IP_RECVERR, &one, sizeof(one));
    int old = set_lo_mtu(1280);
    static unsigned char big[1400];
    memcpy(big, pkt, 28);
    ((struct ip4 *)big)->vihl = 0x45;
    int ebig = sendto(s, big, sizeof(big), 0, &to, sizeof(to)) < 0 ? errno : 0;
    if (old > 0)
        set_lo_mtu(old);
    struct err_report r;
    int got = read_errqueue(s, &r, sizeof(r.data));
    tap_ok(old > 0 && ebig == EMSGSIZE && got == 0 && r.have && r.ee.ee_errno == EMSGSIZE &&
               r.ee.ee_origin == SO_EE_ORIGIN_LOCAL && r.ee.ee_info == 1280 && r.name.sin_addr.s_addr == LOOPBACK &&
               r.offender.sin_family == 0 && (r.flags & MSG_ERRQUEUE),
           "over the MTU: EMSGSIZE and a local error with the MTU (%d %d %u %u)", ebig, got, r.ee.ee_origin,
           r.ee.ee_info);
    close(s);
    close(rx);
    close(watch);
}

/* An ICMP error about a raw UDP datagram reaches the raw socket. */
static void test_raw_icmp_error(void)
{
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    int one = 1;
    setsockopt(s, SOL_IP, IP_RECVERR, &one, sizeof(one));
    /* A UDP port nobody listens on. */
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, 0);
    socklen_t al = sizeof(a);
    bind(probe, &a, sizeof(a));
    getsockname(probe, &a, &al);
    close(probe);
    unsigned short udp[6] = {be16(5000), a.sin_port, be16(12), 0};
    memcpy(&udp[4], "abcd", 4);
    struct sockaddr_in to = sin_of(LOOPBACK, 0);
    int n = sendto(s, udp, 12, 0, &to, sizeof(to));
    /* Only the error is waited for: the raw socket's copy of its own
     * datagram is left queued. */
    struct pollfd p = {.fd = s, .events = 0};
    poll(&p, 1, 1000);
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    struct err_report r;
    int got = read_errqueue(s, &r, sizeof(r.data));
    tap_ok(n == 12 && soerr == ECONNREFUSED && got == 12 && r.have && r.ee.ee_errno == ECONNREFUSED &&
               r.ee.ee_origin == SO_EE_ORIGIN_ICMP && r.ee.ee_type == 3 && r.ee.ee_code == 3 &&
               r.offender.sin_addr.s_addr == LOOPBACK && !memcmp(r.data + 8, "abcd", 4),
           "port unreachable about a raw UDP datagram: pending error %d, error queue %d bytes (type %u code %u)",
           soerr, got, r.ee.ee_type, r.ee.ee_code);
    close(s);
}

/* The error queue of a UDP socket: reading it empty, truncation, and
 * IP_RECVERR off emptying it. */
static void test_errqueue(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1, zero = 0;
    setsockopt(s, SOL_IP, IP_RECVERR, &one, sizeof(one));
    struct err_report r;
    int empty = read_errqueue(s, &r, sizeof(r.data));
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, 0);
    socklen_t al = sizeof(a);
    bind(probe, &a, sizeof(a));
    getsockname(probe, &a, &al);
    close(probe);
    static char data[100];
    memset(data, 'x', sizeof(data));
    sendto(s, data, sizeof(data), 0, &a, sizeof(a));
    sendto(s, data, sizeof(data), 0, &a, sizeof(a));
    struct pollfd p = {.fd = s, .events = 0};
    poll(&p, 1, 1000);
    sleep_ms(50);
    int got = read_errqueue(s, &r, 50);
    int trunc = (r.flags & MSG_TRUNC) != 0;
    int port_ok = r.name.sin_port == a.sin_port && r.name.sin_addr.s_addr == LOOPBACK;
    /* The second report is still queued and is the pending error. */
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    setsockopt(s, SOL_IP, IP_RECVERR, &zero, sizeof(zero));
    int after = read_errqueue(s, &r, sizeof(r.data));
    tap_ok(empty == -EAGAIN && got == 50 && trunc && port_ok && soerr == ECONNREFUSED &&
               after == -EAGAIN,
           "error queue: empty EAGAIN, 100 bytes read with 50 truncated, next report pending (%d), "
           "IP_RECVERR off empties it (%d)",
           soerr, after);
    close(s);
}

/* Options and control messages on a UDP pair. */
static void test_cmsgs(void)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, 0);
    socklen_t al = sizeof(a);
    bind(rx, &a, sizeof(a));
    getsockname(rx, &a, &al);
    int one = 1;
    setsockopt(rx, SOL_IP, IP_PKTINFO, &one, sizeof(one));
    setsockopt(rx, SOL_IP, IP_RECVTTL, &one, sizeof(one));
    setsockopt(rx, SOL_IP, IP_RECVTOS, &one, sizeof(one));
    setsockopt(rx, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof(one));

    /* TTL and TOS given with the message. */
    union {
        char buf[64];
        struct cmsghdr align;
    } sctl;
    memset(&sctl, 0, sizeof(sctl));
    struct iovec iov = {"data", 4};
    struct msghdr m = {.msg_name = &a, .msg_namelen = sizeof(a), .msg_iov = &iov, .msg_iovlen = 1,
                       .msg_control = sctl.buf, .msg_controllen = CMSG_SPACE(4) * 2};
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(4);
    *(int *)CMSG_DATA(c) = 7;
    c = CMSG_NXTHDR(&m, c);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_TOS;
    c->cmsg_len = CMSG_LEN(4);
    *(int *)CMSG_DATA(c) = 0x10;
    int n = sendmsg(tx, &m, 0);

    char buf[16];
    union {
        char buf[256];
        struct cmsghdr align;
    } rctl;
    struct iovec riov = {buf, sizeof(buf)};
    struct msghdr rm = {.msg_iov = &riov, .msg_iovlen = 1, .msg_control = rctl.buf, .msg_controllen = sizeof(rctl)};
    int r = recvmsg(rx, &rm, 0);
    int len = 0;
    struct in_pktinfo *pi = find_cmsg(&rm, SOL_IP, IP_PKTINFO, &len);
    int pi_ok = pi && len == 12 && pi->ipi_ifindex == lo_index() && pi->ipi_spec_dst.s_addr == LOOPBACK &&
                pi->ipi_addr.s_addr == LOOPBACK;
    int *ttl = find_cmsg(&rm, SOL_IP, IP_TTL, &len);
    int ttl_ok = ttl && len == 4 && *ttl == 7;
    unsigned char *tos = find_cmsg(&rm, SOL_IP, IP_TOS, &len);
    int tos_ok = tos && len == 1 && *tos == 0x10;
    struct sockaddr_in *od = find_cmsg(&rm, SOL_IP, IP_ORIGDSTADDR, &len);
    int od_ok = od && len == 16 && od->sin_port == a.sin_port && od->sin_addr.s_addr == LOOPBACK;
    tap_ok(n == 4 && r == 4 && pi_ok && ttl_ok && tos_ok && od_ok,
           "IP_PKTINFO, IP_TTL, IP_TOS and IP_ORIGDSTADDR received (TTL and TOS sent as control messages) "
           "%d %d %d %d",
           pi_ok, ttl_ok, tos_ok, od_ok);

    /* Bad control messages: TTL 0, a short TOS, an unknown type. */
    struct {
        int type, value, len;
    } bad[] = {{IP_TTL, 0, 4}, {IP_TTL, 256, 4}, {IP_TOS, 0x10, 1}, {IP_TOS, 300, 4}, {99, 0, 4}};
    int all_einval = 1;
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        memset(&sctl, 0, sizeof(sctl));
        m.msg_control = sctl.buf;
        m.msg_controllen = CMSG_SPACE(4);
        c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_IP;
        c->cmsg_type = bad[i].type;
        c->cmsg_len = CMSG_LEN(bad[i].len);
        *(int *)CMSG_DATA(c) = bad[i].value;
        if (!fails_with(sendmsg(tx, &m, 0), EINVAL)) {
            tap_diag("control message %d/%d not refused", bad[i].type, bad[i].value);
            all_einval = 0;
        }
    }
    tap_ok(all_einval, "TTL 0 or 256, a 1-byte TOS, TOS 300 and an unknown type are refused");

    /* Option values: TTL bounds and default, TOS byte reads. */
    int v, e0, e256, em1;
    v = 0;
    e0 = setsockopt(tx, SOL_IP, IP_TTL, &v, sizeof(v)) < 0 ? errno : 0;
    v = 256;
    e256 = setsockopt(tx, SOL_IP, IP_TTL, &v, sizeof(v)) < 0 ? errno : 0;
    v = -1;
    em1 = setsockopt(tx, SOL_IP, IP_TTL, &v, sizeof(v));
    int ttlv = 0;
    socklen_t tl = sizeof(ttlv);
    getsockopt(tx, SOL_IP, IP_TTL, &ttlv, &tl);
    v = 0x11;
    setsockopt(tx, SOL_IP, IP_TOS, &v, sizeof(v));
    unsigned char b1[2] = {0, 0};
    socklen_t l1 = 1, l2 = 2;
    getsockopt(tx, SOL_IP, IP_TOS, b1, &l1);
    int b1v = b1[0];
    getsockopt(tx, SOL_IP, IP_TOS, b1, &l2);
    int ehdr = setsockopt(tx, SOL_IP, IP_HDRINCL, &one, sizeof(one)) < 0 ? errno : 0;
    int era = setsockopt(tx, SOL_IP, IP_ROUTER_ALERT, &one, sizeof(one)) < 0 ? errno : 0;
    tap_ok(e0 == EINVAL && e256 == EINVAL && !em1 && ttlv == 64 && l1 == 1 && b1v == 0x11 && l2 == 1 &&
               ehdr == ENOPROTOOPT && era == EINVAL,
           "IP_TTL 0/256 EINVAL, -1 reads 64 (%d); IP_TOS read as one byte (%d, %d); IP_HDRINCL on UDP %d, "
           "router alert on UDP %d",
           ttlv, (int)l1, (int)l2, ehdr, era);

    /* Router alert on a raw socket: twice is EADDRINUSE, off when never on
     * is ENOBUFS. */
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP), raw2 = socket(AF_INET, SOCK_RAW, IPPROTO_UDP), zero = 0;
    int ra1 = setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &one, sizeof(one));
    int ra2 = setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &one, sizeof(one)) < 0 ? errno : 0;
    int ra3 = setsockopt(raw2, SOL_IP, IP_ROUTER_ALERT, &zero, sizeof(zero)) < 0 ? errno : 0;
    int ra4 = setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &zero, sizeof(zero));
    tap_ok(!ra1 && ra2 == EADDRINUSE && ra3 == ENOBUFS && !ra4,
           "router alert: on, again EADDRINUSE (%d), off unset ENOBUFS (%d), off", ra2, ra3);
    close(raw);
    close(raw2);
    close(rx);
    close(tx);
}

static void ping_as_user(void *arg)
{
    int *res = arg;
    if (syscall(__NR_setgroups, 0, 0) || syscall(__NR_setresgid, 100, 100, 100) ||
        syscall(__NR_setresuid, 100, 100, 100))
        _exit(99);
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (s < 0)
        _exit(errno);
    close(s);
    (void)res;
    _exit(0);
}

static void test_ping(void)
{
    const char *range0 = read_sysctl("ping_group_range");
    int def_ok = range0 && !strncmp(range0, "1\t0", 3);
    int e_def = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) < 0 ? errno : 0;
    int as_user_outside = in_child(ping_as_user, 0);
    write_sysctl("ping_group_range", "100 100");
    int as_user_inside = in_child(ping_as_user, 0);
    int e_root_outside = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) < 0 ? errno : 0;
    tap_ok(def_ok && e_def == EACCES && as_user_outside == EACCES && as_user_inside == 0 && e_root_outside == EACCES,
           "ping sockets: none by default even for root (%d), group 100 refused outside the range (%d), allowed "
           "inside (%d)",
           e_def, as_user_outside, as_user_inside);
    write_sysctl("ping_group_range", "0 0");

    /* Echo without binding: an identifier is chosen; the caller's checksum
     * and identifier are replaced, the sequence kept. */
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    unsigned char buf[128];
    make_echo(buf, 40, 0x9999, 77);
    ((struct echo *)buf)->check = 0x1234;
    struct sockaddr_in to = sin_of(LOOPBACK, 0);
    int n = sendto(s, buf, 40, 0, &to, sizeof(to));
    struct sockaddr_in me;
    socklen_t ml = sizeof(me);
    getsockname(s, &me, &ml);
    struct sockaddr_in from;
    socklen_t fl = sizeof(from);
    int m = wait_readable(s, 1000) > 0 ? recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, &from, &fl) : -1;
    struct echo *e = (struct echo *)buf;
    tap_ok(s >= 0 && n == 40 && m == 40 && e->type == 0 && e->id == me.sin_port && me.sin_port != 0 &&
               be16(e->seq) == 77 && csum(buf, 40) == 0 && from.sin_addr.s_addr == LOOPBACK && buf[39] == 39,
           "ping to 127.0.0.1: reply with identifier %u, sequence %u, valid checksum", be16(me.sin_port),
           be16(e->seq));

    /* Requests the socket refuses. */
    struct {
        unsigned char type, code;
        int len, err;
    } bad[] = {{0, 0, 16, EINVAL}, {8, 1, 16, EINVAL}, {13, 0, 16, EINVAL}, {8, 0, 4, EFAULT}};
    int all = 1;
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        make_echo(buf, 16, 1, 1);
        buf[0] = bad[i].type;
        buf[1] = bad[i].code;
        if (!fails_with(sendto(s, buf, bad[i].len, 0, &to, sizeof(to)), bad[i].err)) {
            tap_diag("type %u code %u length %d not refused with %d", bad[i].type, bad[i].code, bad[i].len,
                     bad[i].err);
            all = 0;
        }
    }
    tap_ok(all, "echo replies, code 1, other types EINVAL; fewer than 8 bytes EFAULT");

    /* Identifiers: an explicit one conflicts unless both sockets reuse. */
    int p1 = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), p2 = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), off = 0;
    /* Ping sockets start with address reuse on. */
    int reuse = 0;
    socklen_t rl = sizeof(reuse);
    getsockopt(p1, SOL_SOCKET, SO_REUSEADDR, &reuse, &rl);
    setsockopt(p1, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
    setsockopt(p2, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
    struct sockaddr_in id = sin_of(0, 4321);
    int b1 = bind(p1, &id, sizeof(id));
    int b2 = bind(p2, &id, sizeof(id)) < 0 ? errno : 0;
    int b3 = bind(p1, &id, sizeof(id)) < 0 ? errno : 0;
    int p3 = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), p4 = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), one = 1;
    struct sockaddr_in id2 = sin_of(0, 4322);
    int b4 = bind(p3, &id2, sizeof(id2)), b5 = bind(p4, &id2, sizeof(id2));
    struct sockaddr_in mc = sin_of(0x010000E0u, 0);
    int b6 = bind(p2, &mc, sizeof(mc)) < 0 ? errno : 0;
    tap_ok(reuse == 1 && !b1 && b2 == EADDRINUSE && b3 == EINVAL && !b4 && !b5 && b6 == EADDRNOTAVAIL,
           "identifier 4321 twice without reuse EADDRINUSE (%d), rebinding EINVAL (%d), two reusing (the default) "
           "share 4322, multicast %d",
           b2, b3, b6);

    /* A reply for an identifier bound to another local address is not
     * delivered there. */
    int q = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    struct sockaddr_in qa = sin_of(LOOPBACK2, 4400);
    setsockopt(q, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int bq = bind(q, &qa, sizeof(qa));
    int sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    setsockopt(sender, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = sin_of(LOOPBACK, 4400);
    int bs = bind(sender, &sa, sizeof(sa)) < 0 ? errno : 0;
    make_echo(buf, 16, 0, 5);
    sendto(sender, buf, 16, 0, &to, sizeof(to));
    int at_sender = wait_readable(sender, 1000) > 0 ? recv(sender, buf, sizeof(buf), MSG_DONTWAIT) : -1;
    int at_q = wait_readable(q, 100) > 0 ? recv(q, buf, sizeof(buf), MSG_DONTWAIT) : -1;
    tap_ok(bq == 0 && bs == 0 && at_sender == 16 && at_q == -1,
           "same identifier on 127.0.0.1 and 127.0.0.2: the reply goes to the 127.0.0.1 socket only (%d %d %d)", bq,
           at_sender, at_q);

    /* /proc/net/icmp: fixed-width lines. */
    char text[4096];
    int fd = open("/proc/net/icmp", O_RDONLY);
    int tn = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
    close(fd);
    int lines = 0, widths_ok = tn > 0;
    if (tn > 0) {
        text[tn] = 0;
        for (char *p = text; *p;) {
            char *nl = strchr(p, '\n');
            if (!nl || nl - p != 127)
                widths_ok = 0;
            lines++;
            p = nl ? nl + 1 : p + strlen(p);
        }
    }
    char want[32];
    sprintf(want, ": 00000000:10E1 ");
    tap_ok(widths_ok && lines >= 6 && strstr(text, want) && !strncmp(text, "  sl  local_address", 19),
           "/proc/net/icmp: %d lines of 127 characters, identifier 4321 listed", lines);
    close(s);
    close(p1);
    close(p2);
    close(p3);
    close(p4);
    close(q);
    close(sender);
    write_sysctl("ping_group_range", "1 0");
}

static void test_tx_timestamps(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = sin_of(LOOPBACK, 9);
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    bind(rx, &to, sizeof(to));
    /* Software stamps at the device, with a key, without the data. */
    int flags = 0x2 | 0x10 | 0x80 | 0x800;
    int so = setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
    sendto(s, "one", 3, 0, &to, sizeof(to));
    sendto(s, "two", 3, 0, &to, sizeof(to));
    struct pollfd p = {.fd = s, .events = 0};
    poll(&p, 1, 1000);
    struct err_report r1, r2, r3;
    int g1 = read_errqueue(s, &r1, sizeof(r1.data));
    int g2 = read_errqueue(s, &r2, sizeof(r2.data));
    tap_ok(!so && g1 == 0 && g2 == 0 && r1.have && r1.ee.ee_errno == ENOMSG && r1.ee.ee_origin == 4 &&
               r1.ee.ee_info == 0 && r1.ee.ee_data == 0 && r2.ee.ee_data == 1 && r1.ts0_sec >= 0 && r2.ts0_sec >= 0,
           "SO_TIMESTAMPING: two empty reports with keys %u and %u, origin %u, software stamps (%lld)",
           r1.ee.ee_data, r2.ee.ee_data, r1.ee.ee_origin, r1.ts0_sec);

    /* With the data: the report is a copy of the datagram sent. */
    flags = 0x2 | 0x10;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
    sendto(s, "three", 5, 0, &to, sizeof(to));
    poll(&p, 1, 1000);
    int g3 = read_errqueue(s, &r3, sizeof(r3.data));
    tap_ok(g3 > 5 && r3.have && r3.ee.ee_origin == 4 && !memcmp(r3.data + g3 - 5, "three", 5),
           "without the no-data flag the report carries the sent packet (%d bytes)", g3);
    close(s);
    close(rx);
}

/* Sends one UDP datagram to 127.0.0.1:port through a header-included raw
 * socket with a payload of len bytes filled with fill; its checksum is
 * right unless bad is set. */
static int send_udp_sum(int raw, unsigned short port, int len, unsigned char fill, int bad)
{
    unsigned char pkt[20 + 8 + 256], pseudo[12 + 8 + 256];
    memset(pkt, 0, sizeof(pkt));
    struct ip4 *iph = (struct ip4 *)pkt;
    iph->vihl = 0x45;
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = LOOPBACK;
    iph->daddr = LOOPBACK;
    unsigned short *uh = (unsigned short *)(pkt + 20);
    uh[0] = be16(4001);
    uh[1] = be16(port);
    uh[2] = be16((unsigned short)(8 + len));
    memset(pkt + 28, fill, (size_t)len);
    memcpy(pseudo, &iph->saddr, 4);
    memcpy(pseudo + 4, &iph->daddr, 4);
    pseudo[8] = 0;
    pseudo[9] = 17;
    pseudo[10] = (unsigned char)((8 + len) >> 8);
    pseudo[11] = (unsigned char)(8 + len);
    memcpy(pseudo + 12, pkt + 20, (size_t)(8 + len));
    unsigned short c = csum(pseudo, 12 + 8 + len);
    uh[3] = (unsigned short)((c ? c : 0xffff) ^ (bad ? 0x0101 : 0));
    struct sockaddr_in to = sin_of(LOOPBACK, 0);
    return sendto(raw, pkt, (size_t)(28 + len), 0, &to, sizeof(to));
}

/* Datagrams with a bad sum never reach a reader: a short one is dropped on
 * arrival, a long one when it is looked at (poll, SIOCINQ or the read,
 * which then takes the next good one), each counted in InCsumErrors. */
static void test_udp_bad_sums(void)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, 0);
    socklen_t al = sizeof(a);
    bind(rx, &a, sizeof(a));
    getsockname(rx, &a, &al);
    unsigned short port = be16(a.sin_port);
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    long long before = snmp("Udp", "InCsumErrors");

    /* Only bad datagrams queued, one short and one long: a blocking
     * socket is not readable and SIOCINQ says 0. */
    send_udp_sum(raw, port, 20, 'a', 1);
    send_udp_sum(raw, port, 100, 'b', 1);
    struct pollfd p = {.fd = rx, .events = POLLIN};
    int pr = poll(&p, 1, 100);
    int inq = -1;
    ioctl(rx, SIOCINQ, &inq);

    /* A good long datagram behind a bad one: SIOCINQ gives the good one's
     * length and the read returns it. */
    send_udp_sum(raw, port, 100, 'c', 1);
    send_udp_sum(raw, port, 100, 'd', 0);
    int inq2 = -1;
    ioctl(rx, SIOCINQ, &inq2);
    unsigned char buf[256];
    int n1 = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
    int d_ok = n1 == 100 && buf[0] == 'd' && buf[99] == 'd';

    /* Read straight away, without a look first: the bad one is skipped
     * during the copy, and a short buffer still gets the good one,
     * truncated. */
    send_udp_sum(raw, port, 100, 'e', 1);
    send_udp_sum(raw, port, 100, 'f', 0);
    int n2 = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
    int f_ok = n2 == 100 && buf[0] == 'f' && buf[99] == 'f';
    send_udp_sum(raw, port, 100, 'g', 1);
    send_udp_sum(raw, port, 100, 'h', 0);
    struct iovec iov = {buf, 10};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
    memset(buf, 0, sizeof(buf));
    int n3 = recvmsg(rx, &m, MSG_DONTWAIT);
    int h_ok = n3 == 10 && (m.msg_flags & MSG_TRUNC) && buf[0] == 'h' && buf[9] == 'h' && buf[10] == 0;
    int left = recv(rx, buf, sizeof(buf), MSG_DONTWAIT) < 0 ? errno : 0;
    long long counted = snmp("Udp", "InCsumErrors") - before;
    tap_ok(pr == 0 && inq == 0 && inq2 == 100 && d_ok && f_ok && h_ok && left == EAGAIN && counted == 5,
           "UDP bad sums: none readable (%d, SIOCINQ %d), the good one found behind a bad one (SIOCINQ %d, read %d), "
           "skipped during a read (%d) and a truncated read (%d), 5 counted (%lld)",
           pr, inq, inq2, n1, n2, n3, counted);
    close(raw);
    close(rx);
}

/* The "inuse" value of a protocol's line of /proc/net/sockstat. */
static int sockstat_inuse(const char *proto)
{
    static char text[1024];
    char key[32];
    read_file("/proc/net/sockstat", text, sizeof(text));
    snprintf(key, sizeof(key), "\n%s: inuse ", proto);
    const char *p = strstr(text, key);
    return p ? atoi(p + strlen(key)) : -1;
}

/* /proc/net/sockstat counts each sock once, from when its transport hashes
 * it (a raw socket at creation, a listener at listen, UDP at bind) until it
 * closes. An unbound UDP socket is not in the tables and not counted. */
static void test_sockstat_counts(void)
{
    static const struct {
        const char *line;
        int type, proto, bind, listen;
    } cases[] = {
        {"RAW", SOCK_RAW, IPPROTO_UDP, 0, 0},
        {"TCP", SOCK_STREAM, 0, 1, 1},
        {"UDP", SOCK_DGRAM, 0, 1, 0},
        {"UDP", SOCK_DGRAM, 0, 0, 0},
    };
    int ok = 1;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int before = sockstat_inuse(cases[i].line);
        int s = socket(AF_INET, cases[i].type, cases[i].proto);
        struct sockaddr_in a = sin_of(LOOPBACK, 0);
        if (cases[i].bind)
            bind(s, &a, sizeof(a));
        if (cases[i].listen)
            listen(s, 1);
        int open_ = sockstat_inuse(cases[i].line);
        close(s);
        int after = sockstat_inuse(cases[i].line);
        int rise = cases[i].bind || cases[i].type == SOCK_RAW;
        if (s < 0 || before < 0 || open_ != before + rise || after != before) {
            ok = 0;
            tap_diag("%s case %u: inuse %d -> %d -> %d", cases[i].line, i, before, open_, after);
        }
    }
    tap_ok(ok, "/proc/net/sockstat: each raw, TCP and UDP sock counted once while hashed");
}

static long long usec_of(const struct timeval *tv) { return tv->tv_sec * 1000000LL + tv->tv_usec; }

/* SIOCGSTAMP and SIOCGSTAMPNS give the arrival time of the last datagram
 * read: none before the first (ENOENT), then each read's own time, in both
 * units alike. A bad pointer gives EFAULT. */
static void test_stamp_ioctls(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, 0);
    socklen_t al = sizeof(a);
    bind(u, &a, sizeof(a));
    getsockname(u, &a, &al);
    struct timeval tv;
    struct timespec ts;
    int e1 = ioctl(u, SIOCGSTAMP, &tv) < 0 ? errno : 0;
    int e2 = ioctl(u, SIOCGSTAMPNS, &ts) < 0 ? errno : 0;
    int ok = e1 == ENOENT && e2 == ENOENT;
    if (!ok)
        tap_diag("before any datagram: %d %d", e1, e2);
    for (int round = 0; round < 2; round++) {
        struct timeval t0, t1;
        char c;
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, 0);
        gettimeofday(&t0, 0);
        sendto(u, "s", 1, 0, &a, sizeof(a));
        int n = recv(u, &c, 1, 0);
        gettimeofday(&t1, 0);
        int r1 = ioctl(u, SIOCGSTAMP, &tv);
        int r2 = ioctl(u, SIOCGSTAMPNS, &ts);
        if (n != 1 || r1 || r2 || usec_of(&tv) < usec_of(&t0) || usec_of(&tv) > usec_of(&t1) ||
            ts.tv_sec != tv.tv_sec || ts.tv_nsec / 1000 != tv.tv_usec) {
            ok = 0;
            tap_diag("round %d: %d %d %d, %lld in [%lld, %lld], ns %ld.%09ld", round, n, r1, r2, usec_of(&tv),
                     usec_of(&t0), usec_of(&t1), (long)ts.tv_sec, (long)ts.tv_nsec);
        }
    }
    int e3 = ioctl(u, SIOCGSTAMP, (void *)4) < 0 ? errno : 0;
    int e4 = ioctl(u, SIOCGSTAMPNS, (void *)4) < 0 ? errno : 0;
    close(u);
    tap_ok(ok && e3 == EFAULT && e4 == EFAULT, "SIOCGSTAMP/SIOCGSTAMPNS: last receive time (bad pointer %d %d)", e3, e4);
}

/* ICMP answers: an echo request carrying record route is answered with the
 * option echoed back (the route recorded so far, then this host again);
 * a port unreachable is counted as sent, not as an output error. */
static void test_icmp_answers(void)
{
    unsigned char buf[512];
    int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    int so = setsockopt(r, IPPROTO_IP, IP_OPTIONS, rr, sizeof(rr));
    struct sockaddr_in to = sin_of(LOOPBACK, 0);
    int len = make_echo(buf, 32, 0x5151, 3);
    int sent = sendto(r, buf, len, 0, &to, sizeof(to));
    int n_req = 0, n_rep = 0;
    int t_req = raw_icmp_type(r, buf, sizeof(buf), &n_req);
    int t_rep = raw_icmp_type(r, buf, sizeof(buf), &n_rep);
    int ihl = (buf[0] & 15) * 4;
    unsigned slot;
    memcpy(&slot, buf + 23, 4);
    struct echo *rep = (struct echo *)(buf + ihl);
    tap_ok(!so && sent == 32 && t_req == 8 && t_rep == 0 && ihl == 28 && n_rep == 28 + 32 && buf[20] == 7 &&
               slot == LOOPBACK && be16(rep->id) == 0x5151 && csum(rep, 32) == 0,
           "an echo request with record route is answered with the option echoed (%d %d, header %d, option %d)",
           t_req, t_rep, ihl, buf[20]);
    close(r);

    long long err0 = snmp("Icmp", "OutErrors"), unr0 = snmp("Icmp", "OutDestUnreachs");
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in dead = sin_of(LOOPBACK, 9); /* discard: nobody listens */
    int us = (int)sendto(u, "x", 1, 0, &dead, sizeof(dead));
    char b[4];
    recv(u, b, sizeof(b), MSG_DONTWAIT);
    long long err1 = snmp("Icmp", "OutErrors"), unr1 = snmp("Icmp", "OutDestUnreachs");
    tap_ok(us == 1 && unr1 == unr0 + 1 && err1 == err0,
           "a port unreachable counts OutDestUnreachs (%lld) and not OutErrors (%lld)", unr1 - unr0, err1 - err0);
    close(u);
}

/* Timestamp requests: one with 12 bytes of times is answered with the
 * originate time copied and equal receive and transmit times, in a 20-byte
 * message; one with 3 bytes of data is counted as an input error and not
 * answered. */
static void test_icmp_timestamp(void)
{
    unsigned char buf[512], req[20];
    int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    struct sockaddr_in to = sin_of(LOOPBACK, 0);
    memset(req, 0, sizeof(req));
    req[0] = 13;
    req[4] = 0x12;
    req[5] = 0x34;
    memcpy(req + 8, "\x01\x02\x03\x04", 4);
    ((struct echo *)req)->check = csum(req, 20);
    int sent = sendto(r, req, 20, 0, &to, sizeof(to));
    int n_req = 0, n_rep = 0;
    int t_req = raw_icmp_type(r, buf, sizeof(buf), &n_req);
    int t_rep = raw_icmp_type(r, buf, sizeof(buf), &n_rep);
    int ihl = (buf[0] & 15) * 4;
    unsigned char *rep = buf + ihl;
    tap_ok(sent == 20 && t_req == 13 && t_rep == 14 && n_rep == ihl + 20 && rep[4] == 0x12 && rep[5] == 0x34 &&
               !memcmp(rep + 8, "\x01\x02\x03\x04", 4) && !memcmp(rep + 12, rep + 16, 4) && csum(rep, 20) == 0,
           "a timestamp request is answered (%d %d, %d bytes)", t_req, t_rep, n_rep);

    long long in_err0 = snmp("Icmp", "InErrors");
    memset(req, 0, sizeof(req));
    req[0] = 13;
    ((struct echo *)req)->check = csum(req, 11);
    sent = sendto(r, req, 11, 0, &to, sizeof(to));
    t_req = raw_icmp_type(r, buf, sizeof(buf), 0);
    t_rep = raw_icmp_type(r, buf, sizeof(buf), 0);
    long long in_err1 = snmp("Icmp", "InErrors");
    tap_ok(sent == 11 && t_req == 13 && t_rep == -1 && in_err1 == in_err0 + 1,
           "a short timestamp request counts InErrors (%lld) and is not answered (%d)", in_err1 - in_err0, t_rep);
    close(r);

    /* The statistics start with TCP's fixed values. */
    tap_ok(snmp("Tcp", "RtoAlgorithm") == 1 && snmp("Tcp", "RtoMin") == 200 && snmp("Tcp", "RtoMax") == 120000 &&
               snmp("Tcp", "MaxConn") == -1,
           "/proc/net/snmp: TCP's fixed columns 1 200 120000 -1");
}

int main(void)
{
    tap_plan("rawping", 31);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    tap_ok(lo_up() == 0, "lo up");
    test_raw_echo();
    test_icmp_answers();
    test_icmp_timestamp();
    test_hdrincl();
    test_udp_bad_sums();
    test_sockstat_counts();
    test_stamp_ioctls();
    test_raw_icmp_error();
    test_errqueue();
    test_cmsgs();
    test_ping();
    test_tx_timestamps();
    return tap_done();
}
