/* The IP layer over the loopback device. Fragmentation and reassembly:
 * datagrams
 * larger than the device's MTU cut and glued again, hand-made fragments
 * injected through a packet socket with a piece missing and overlapping
 * pieces, an incomplete datagram expiring with ICMP time exceeded into
 * the sender's error queue, the reassembly settings and the FRAG line of
 * /proc/net/sockstat. Header options on received datagrams: accepted,
 * answered with parameter problem, or dropped. Datagrams built over
 * several sends (the more-data flag, UDP_CORK) and the size limit of a
 * datagram. Large datagrams with lo's UDP fragmentation offload on and
 * off. */
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <tap.h>
#include <uapi/asm/ethtool.h>
#include <uapi/asm/if_packet.h>
#include <unistd.h>
#include "inet_proc.h"
#include "inet_util.h"

#define LOOPBACK 0x0100007Fu /* 127.0.0.1 in network order */
#ifndef MSG_PROBE
#define MSG_PROBE 0x10 /* check the path, send nothing */
#endif

static unsigned short csum(const unsigned char *p, int len)
{
    unsigned long s = 0;
    for (int i = 0; i + 1 < len; i += 2)
        s += (unsigned)p[i] << 8 | p[i + 1];
    if (len & 1)
        s += (unsigned)p[len - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

/* The index of lo, from sysfs. */
static int lo_index(void)
{
    char buf[16];
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    if (read_file("/sys/class/net/lo/ifindex", buf, sizeof(buf)) < 0)
        return -1;
    return atoi(buf);
}

/* Packets written on lo by hand carry a local source, which the receive
 * path refuses unless lo accepts local sources. */
static int set_lo_accept_local(const char *v)
{
    int fd = open("/proc/sys/net/ipv4/conf/lo/accept_local", O_WRONLY);
    if (fd < 0)
        return -1;
    int r = write(fd, v, strlen(v)) == (int)strlen(v) ? 0 : -1;
    close(fd);
    return r;
}

static int set_conf(const char *dev, const char *name, const char *v)
{
    char path[96];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/%s", dev, name);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int r = write(fd, v, strlen(v)) == (int)strlen(v) ? 0 : -1;
    close(fd);
    return r;
}

static int set_lo_mtu(int mtu)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = mtu;
    int r = ioctl(s, SIOCSIFMTU, &ifr);
    close(s);
    return r;
}

/* Sets (ETHTOOL_SUFO) or reads (ETHTOOL_GUFO) lo's UDP fragmentation
 * offload; 0 or -errno. */
static int lo_ufo(unsigned cmd, unsigned *value)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ethtool_value v = {cmd, *value};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_ifru.ifru_data = (void *)&v;
    int r = ioctl(s, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
    close(s);
    *value = v.data;
    return r;
}

static int set_lo_ufo(unsigned on) { return lo_ufo(ETHTOOL_SUFO, &on); }

/* Sends bytes [off, off + len) of the IP payload `data` of datagram id as
 * one fragment from 127.0.0.1 to 127.0.0.1, through the packet socket on
 * lo (an all-zero Ethernet header in front), with optlen bytes of header
 * options (a multiple of 4). */
static int inject_opt(int ps, int ifindex, unsigned short id, const unsigned char *data, int off, int len, int more,
                      const unsigned char *opts, int optlen)
{
    static unsigned char f[14 + 60 + 2048];
    memset(f, 0, 14);
    f[12] = 0x08;
    unsigned char *ip = f + 14;
    int hl = 20 + optlen;
    memset(ip, 0, 20);
    if (optlen)
        memcpy(ip + 20, opts, optlen);
    ip[0] = (unsigned char)(0x40 | hl / 4);
    ip[2] = (unsigned char)((hl + len) >> 8);
    ip[3] = (unsigned char)(hl + len);
    ip[4] = (unsigned char)(id >> 8);
    ip[5] = (unsigned char)id;
    unsigned short fo = (unsigned short)(off / 8 | (more ? 0x2000 : 0));
    ip[6] = (unsigned char)(fo >> 8);
    ip[7] = (unsigned char)fo;
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, &(unsigned){LOOPBACK}, 4);
    memcpy(ip + 16, &(unsigned){LOOPBACK}, 4);
    unsigned short c = csum(ip, hl);
    ip[10] = (unsigned char)(c >> 8);
    ip[11] = (unsigned char)c;
    memcpy(ip + hl, data + off, len);
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
    return sendto(ps, f, 14 + hl + len, 0, (struct sockaddr *)&to, sizeof(to)) == 14 + hl + len ? 0 : -errno;
}

static int inject(int ps, int ifindex, unsigned short id, const unsigned char *data, int off, int len, int more)
{
    return inject_opt(ps, ifindex, id, data, off, len, more, 0, 0);
}

/* The next error-queue record of s: its ICMP type, code and information
 * word; -1 when the queue is empty. */
static int next_error(int s, int *type, int *code, unsigned *info)
{
    char cbuf[128], buf[256];
    struct sockaddr_in offender;
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof(cbuf);
    mh.msg_name = &offender;
    mh.msg_namelen = sizeof(offender);
    if (recvmsg(s, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return -1;
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    struct sock_extended_err *ee = cm ? (struct sock_extended_err *)CMSG_DATA(cm) : 0;
    if (!ee || ee->ee_origin != SO_EE_ORIGIN_ICMP)
        return -1;
    *type = ee->ee_type;
    *code = ee->ee_code;
    *info = ee->ee_info;
    return 0;
}

/* A UDP datagram (checksum left out) from sport to dport with payload
 * bytes i * 5 + tag. */
static void udp_datagram(unsigned char *d, int paylen, unsigned short sport, unsigned short dport, unsigned char tag)
{
    d[0] = (unsigned char)(sport >> 8);
    d[1] = (unsigned char)sport;
    d[2] = (unsigned char)(dport >> 8);
    d[3] = (unsigned char)dport;
    d[4] = (unsigned char)((8 + paylen) >> 8);
    d[5] = (unsigned char)(8 + paylen);
    d[6] = d[7] = 0;
    for (int i = 0; i < paylen; i++)
        d[8 + i] = (unsigned char)(i * 5 + tag);
}

static int readable(int s, int ms)
{
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

static const char *sockstat_frag(void)
{
    static char text[1024];
    read_file("/proc/net/sockstat", text, sizeof(text));
    char *p = strstr(text, "FRAG: ");
    if (!p)
        return "";
    char *e = strchr(p, '\n');
    if (e)
        e[1] = 0;
    return p;
}

static int accept_one(int l) { return accept(l, 0, 0); }

/* One UDP datagram over lo from a socket with the given header options
 * (as a socket option or, with per_send, as a control message of the
 * send); the receiver asks for the options it got. Returns the bytes of
 * those options (0 when none came, -1 on a failure). */
static int udp_with_options(const unsigned char *opt, int optlen, int per_send, int connected, unsigned char *got)
{
    int r = socket(AF_INET, SOCK_DGRAM, 0), s = socket(AF_INET, SOCK_DGRAM, 0), on = 1, n = -1;
    struct sockaddr_in ra = sin_of(LOOPBACK, 0);
    socklen_t al = sizeof(ra);
    if (bind(r, (struct sockaddr *)&ra, sizeof(ra)) || getsockname(r, (struct sockaddr *)&ra, &al) ||
        setsockopt(r, IPPROTO_IP, IP_RECVOPTS, &on, sizeof(on)))
        goto out;
    if (!per_send && setsockopt(s, IPPROTO_IP, IP_OPTIONS, opt, optlen))
        goto out;
    if (connected && connect(s, (struct sockaddr *)&ra, sizeof(ra)))
        goto out;
    char cbuf[64] __attribute__((aligned(8)));
    struct iovec iov = {.iov_base = "opts", .iov_len = 4};
    struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
    if (!connected) {
        mh.msg_name = &ra;
        mh.msg_namelen = sizeof(ra);
    }
    if (per_send) {
        struct cmsghdr *cm = (struct cmsghdr *)cbuf;
        cm->cmsg_level = SOL_IP;
        cm->cmsg_type = IP_RETOPTS;
        cm->cmsg_len = CMSG_LEN(optlen);
        memcpy(CMSG_DATA(cm), opt, optlen);
        mh.msg_control = cbuf;
        mh.msg_controllen = CMSG_SPACE(optlen);
    }
    if (sendmsg(s, &mh, 0) != 4)
        goto out;
    char data[8];
    struct iovec riov = {.iov_base = data, .iov_len = sizeof(data)};
    struct msghdr rh = {.msg_iov = &riov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
    if (recvmsg(r, &rh, MSG_DONTWAIT) != 4)
        goto out;
    n = 0;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&rh); cm; cm = CMSG_NXTHDR(&rh, cm))
        if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVOPTS) {
            n = (int)(cm->cmsg_len - CMSG_LEN(0));
            memcpy(got, CMSG_DATA(cm), n);
        }
out:
    close(r);
    close(s);
    return n;
}

int main(void)
{
    tap_plan("iplayer", 19);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    tap_ok(lo_up() == 0, "lo up");

    /* The settings, with their bounds. */
    int ok = !strcmp(read_sysctl("ipfrag_time"), "30\n") && !strcmp(read_sysctl("ipfrag_high_thresh"), "4194304\n") &&
             !strcmp(read_sysctl("ipfrag_low_thresh"), "3145728\n") && !strcmp(read_sysctl("ipfrag_max_dist"), "64\n") &&
             !strcmp(read_sysctl("ipfrag_secret_interval"), "0\n");
    int e1 = write_sysctl("ipfrag_low_thresh", "5000000");
    int e2 = write_sysctl("ipfrag_high_thresh", "1000");
    int e3 = write_sysctl("ipfrag_max_dist", "-1");
    tap_ok(ok && e1 == -EINVAL && e2 == -EINVAL && e3 == -EINVAL &&
               !strcmp(read_sysctl("ipfrag_low_thresh"), "3145728\n"),
           "the reassembly settings and their bounds (%d %d %d)", e1, e2, e3);

    /* A datagram larger than the MTU goes out in pieces and comes back
     * whole. */
    int srv = socket(AF_INET, SOCK_DGRAM, 0), cli = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = sin_of(LOOPBACK, 0);
    socklen_t alen = sizeof(sa);
    bind(srv, (struct sockaddr *)&sa, sizeof(sa));
    getsockname(srv, (struct sockaddr *)&sa, &alen);
    unsigned short dport = be16(sa.sin_port);
    static unsigned char big[6000], got[7000];
    for (int i = 0; i < (int)sizeof(big); i++)
        big[i] = (unsigned char)(i * 13 + 1);
    long long creates0 = snmp("Ip", "FragCreates"), oks0 = snmp("Ip", "ReasmOKs");
    int mtu_set = set_lo_mtu(1000);
    set_lo_ufo(0); /* lo would carry it whole */
    int n = sendto(cli, big, sizeof(big), 0, (struct sockaddr *)&sa, sizeof(sa));
    int m = readable(srv, 1000) ? recv(srv, got, sizeof(got), MSG_DONTWAIT) : -1;
    set_lo_ufo(1);
    set_lo_mtu(65536);
    /* 6008 UDP bytes in pieces of 976: seven fragments. */
    tap_ok(mtu_set == 0 && n == (int)sizeof(big) && m == (int)sizeof(big) && !memcmp(big, got, sizeof(big)) &&
               snmp("Ip", "FragCreates") - creates0 == 7 && snmp("Ip", "ReasmOKs") - oks0 == 1,
           "6000 bytes over a 1000-byte MTU: seven fragments, one datagram back (%d, %lld created)", m,
           snmp("Ip", "FragCreates") - creates0);

    /* Hand-made fragments: a piece missing holds the datagram back; the
     * piece that fills the hole overlaps both neighbours. */
    int ifindex = lo_index();
    int ps = socket(AF_PACKET, SOCK_RAW, 0);
    static unsigned char a[80], b[80];
    udp_datagram(a, 64, 4000, dport, 0);  /* 72 bytes of UDP */
    udp_datagram(b, 64, 4000, dport, 100); /* the same datagram, other bytes */
    /* A whole datagram from a local source: refused while lo does not
     * accept local sources, taken once it does. */
    int deny = set_lo_accept_local("0");
    int rl1 = inject(ps, ifindex, 0x4141, a, 0, 72, 0);
    int refused = !readable(srv, 50);
    int accept = set_lo_accept_local("1");
    int rl2 = inject(ps, ifindex, 0x4143, a, 0, 72, 0);
    int ml = readable(srv, 1000) ? recv(srv, got, sizeof(got), MSG_DONTWAIT) : -1;
    tap_ok(!deny && !accept && !rl1 && !rl2 && refused && ml == 64,
           "a local source arriving on lo: dropped, then delivered with accept_local (%d %d)", refused, ml);
    int r1 = inject(ps, ifindex, 0x4242, a, 0, 24, 1);
    int r2 = inject(ps, ifindex, 0x4242, a, 40, 32, 0);
    int held = !readable(srv, 50);
    const char *frag_line = sockstat_frag();
    int pending = !strncmp(frag_line, "FRAG: inuse 1 memory ", 21) && atoi(frag_line + 21) > 0;
    int r3 = inject(ps, ifindex, 0x4242, b, 16, 32, 1);
    m = readable(srv, 1000) ? recv(srv, got, sizeof(got), MSG_DONTWAIT) : -1;
    /* Bytes 16-23 stay the first piece's, 40-47 become the new one's. */
    unsigned char want[64];
    memcpy(want, a + 8, 64);
    memcpy(want + 16, b + 24, 24);
    if (ps < 0 || r1 || r2 || r3 || !held || !pending)
        tap_diag("socket %d ifindex %d, sends %d %d %d, held %d, pending %d", ps, ifindex, r1, r2, r3, held, pending);
    tap_ok(ps >= 0 && !r1 && !r2 && !r3 && held && pending && m == 64 && !memcmp(got, want, 64),
           "a missing piece holds the datagram; the overlapping piece completes it, trimmed (%d, \"%.40s\")", m,
           frag_line);
    tap_ok(!strcmp(sockstat_frag(), "FRAG: inuse 0 memory 0\n"), "/proc/net/sockstat: %s", sockstat_frag());

    /* Expiry: a queue with its first piece answers ICMP time exceeded to
     * the sender, which reads it from its error queue; a queue without its
     * first piece expires silently. */
    write_sysctl("ipfrag_time", "1");
    int snd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sb = sin_of(LOOPBACK, 0);
    alen = sizeof(sb);
    int on = 1;
    bind(snd, (struct sockaddr *)&sb, sizeof(sb));
    getsockname(snd, (struct sockaddr *)&sb, &alen);
    connect(snd, (struct sockaddr *)&sa, sizeof(sa));
    setsockopt(snd, SOL_IP, IP_RECVERR, &on, sizeof(on));
    udp_datagram(a, 64, be16(sb.sin_port), dport, 7);
    long long timeouts0 = snmp("Ip", "ReasmTimeout"), excds0 = snmp("Icmp", "OutTimeExcds");
    inject(ps, ifindex, 0x5151, a, 0, 24, 1);
    inject(ps, ifindex, 0x5152, a, 24, 24, 1);
    sleep_ms(2500);
    write_sysctl("ipfrag_time", "30");
    int type = -1, code = -1;
    unsigned info = 0;
    n = next_error(snd, &type, &code, &info);
    tap_ok(n == 0 && type == 11 && code == 1,
           "an expired datagram with its first piece: ICMP 11/1 in the sender's error queue (%d/%d)", type, code);
    tap_ok(snmp("Ip", "ReasmTimeout") - timeouts0 == 2 && snmp("Icmp", "OutTimeExcds") - excds0 == 1 &&
               next_error(snd, &type, &code, &info) == -1,
           "two queues expired, one answered (%lld, %lld)", snmp("Ip", "ReasmTimeout") - timeouts0,
           snmp("Icmp", "OutTimeExcds") - excds0);
    tap_ok(!strcmp(sockstat_frag(), "FRAG: inuse 0 memory 0\n"), "nothing left queued: %s", sockstat_frag());

    /* Header options on received datagrams: each row is delivered, or
     * answered with parameter problem pointing at the fault (its offset
     * from the header's start), or dropped without an answer (source
     * routes are refused by default). */
    static const struct {
        const char *what;
        unsigned char opts[12];
        int len;
        int pointer; /* 0: delivered, -1: dropped without an answer */
    } rows[] = {
        {"record route with no slot", {7, 3, 4, 0}, 4, 0},
        {"record route of length 2", {7, 2, 0, 0}, 4, 21},
        {"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, 8, 23},
        {"a full timestamp, overflow 14", {68, 4, 5, 0xe0}, 4, 0},
        {"a full timestamp, overflow 15", {68, 4, 5, 0xf0}, 4, 23},
        {"a timestamp pointer below 5", {68, 8, 4, 0, 0, 0, 0, 0}, 8, 22},
        {"an option running past the end", {1, 1, 7, 9}, 4, 22},
        {"router alert and padding", {148, 4, 0, 0, 1, 0, 5, 6}, 8, 0},
        {"a loose source route", {131, 7, 4, 127, 0, 0, 1, 0}, 8, -1},
    };
    int bad = 0;
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        udp_datagram(a, 16, be16(sb.sin_port), dport, (unsigned char)i);
        inject_opt(ps, ifindex, (unsigned short)(0x6000 + i), a, 0, 24, 0, rows[i].opts, rows[i].len);
        int got_data = readable(srv, 50) && recv(srv, got, sizeof(got), MSG_DONTWAIT) == 16 && got[0] == i;
        int err = next_error(snd, &type, &code, &info);
        int ok_row;
        if (rows[i].pointer == 0)
            ok_row = got_data && err == -1;
        else if (rows[i].pointer < 0)
            ok_row = !got_data && err == -1;
        else
            ok_row = !got_data && err == 0 && type == 12 && code == 0 && (int)info == rows[i].pointer;
        if (!ok_row) {
            bad++;
            tap_diag("%s: data %d, error %d (%d/%d, %u)", rows[i].what, got_data, err, type, code, info);
        }
    }
    tap_ok(bad == 0, "header options: delivered, answered at the fault's position, or dropped");

    /* Corked datagrams: pieces sent with the more-data flag, or while
     * UDP_CORK is set, leave as one datagram with one header when the
     * last piece is sent or the flag cleared. Over a 1000-byte MTU the
     * pieces straddle fragment boundaries; they still arrive whole. */
    static const struct {
        const char *what;
        int mtu, cork_opt, sizes[3];
    } corks[] = {
        {"three sends, the more-data flag on the first two", 65536, 0, {10, 20, 30}},
        {"UDP_CORK held over three sends, then cleared", 65536, 1, {100, 1, 200}},
        {"the more-data flag over a 1000-byte MTU", 1000, 0, {1500, 700, 1900}},
        {"UDP_CORK over a 1000-byte MTU", 1000, 1, {3000, 13, 977}},
    };
    for (unsigned i = 0; i < sizeof(corks) / sizeof(corks[0]); i++) {
        int c = socket(AF_INET, SOCK_DGRAM, 0);
        connect(c, (struct sockaddr *)&sa, sizeof(sa));
        set_lo_mtu(corks[i].mtu);
        int on = 1, off = 0, total = 0, sent_ok = 1;
        if (corks[i].cork_opt)
            setsockopt(c, SOL_UDP, UDP_CORK, &on, sizeof(on));
        for (int k = 0; k < 3; k++) {
            int flags = corks[i].cork_opt || k == 2 ? 0 : MSG_MORE;
            sent_ok &= send(c, big + total, corks[i].sizes[k], flags) == corks[i].sizes[k];
            total += corks[i].sizes[k];
        }
        int early = readable(srv, 20);
        if (corks[i].cork_opt)
            setsockopt(c, SOL_UDP, UDP_CORK, &off, sizeof(off));
        m = readable(srv, 1000) ? recv(srv, got, sizeof(got), MSG_DONTWAIT) : -1;
        int more = readable(srv, 20);
        set_lo_mtu(65536);
        tap_ok(sent_ok && (corks[i].cork_opt ? !early : 1) && m == total && !memcmp(got, big, (size_t)total) && !more,
               "%s: one datagram of %d bytes (%d)", corks[i].what, total, m);
        close(c);
    }
    
    /* The size limit: allowed to fragment, a datagram may fill 65535
     * bytes; one byte more is refused, and a sender asking for errors
     * finds a local error carrying the MTU. A probe sends nothing. */
    int lim = socket(AF_INET, SOCK_DGRAM, 0);
    int mode_want = IP_PMTUDISC_WANT;
    setsockopt(lim, SOL_IP, IP_MTU_DISCOVER, &mode_want, sizeof(mode_want));
    setsockopt(lim, SOL_IP, IP_RECVERR, &on, sizeof(on));
    connect(lim, (struct sockaddr *)&sa, sizeof(sa));
    set_lo_mtu(1500);
    static unsigned char huge[65536];
    int full = send(lim, huge, 65535 - 28, 0);
    int full_back = readable(srv, 1000) ? recv(srv, huge, sizeof(huge), MSG_DONTWAIT) : -1;
    errno = 0;
    int over = send(lim, huge, 65535 - 27, 0);
    int over_errno = errno;
    struct sock_extended_err lee;
    memset(&lee, 0, sizeof(lee));
    {
        char cbuf[128], buf[64];
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof(cbuf);
        if (recvmsg(lim, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0 && CMSG_FIRSTHDR(&mh))
            memcpy(&lee, CMSG_DATA(CMSG_FIRSTHDR(&mh)), sizeof(lee));
    }
    int probe = send(lim, big, 100, MSG_PROBE);
    int probe_seen = readable(srv, 50);
    set_lo_mtu(65536);
    tap_ok(full == 65535 - 28 && full_back == full && over == -1 && over_errno == EMSGSIZE &&
               lee.ee_origin == SO_EE_ORIGIN_LOCAL && lee.ee_errno == EMSGSIZE && lee.ee_info == 1500 &&
               probe == 100 && !probe_seen,
           "65507 bytes go, 65508 give EMSGSIZE with a local error of MTU %u; a probe sends nothing (%d %d %d %d)",
           lee.ee_info, full, full_back, over, probe);
    close(lim);

    /* Large datagrams over a 1500-byte MTU with lo's UDP fragmentation
     * offload on and off: each arrives whole and byte-exact. With it on,
     * a datagram whose first send outgrows the MTU, or whose later one
     * does while one buffer is pending, crosses lo as one packet: nothing
     * is fragmented or reassembled. Otherwise it goes in pieces of 1480
     * bytes of UDP and is glued again. 65508 bytes are refused either
     * way. */
    {
        static const struct {
            const char *what;
            int cork; /* 1: the more-data flag on all but the last send, 2: UDP_CORK */
            int offloads;
            int sizes[3];
        } larges[] = {
            {"1473 bytes", 0, 0, {1473}},
            {"4000 bytes", 0, 1, {4000}},
            {"20000 bytes", 0, 1, {20000}},
            {"65507 bytes", 0, 1, {65507}},
            {"the more-data flag: 100, 20000, 5", 1, 1, {100, 20000, 5}},
            {"UDP_CORK: 3000, 1, 1499", 2, 1, {3000, 1, 1499}},
            {"UDP_CORK: 1000, 1000, 3000", 2, 0, {1000, 1000, 3000}},
        };
        static unsigned char src[65536], dst[65536];
        for (int i = 0; i < (int)sizeof(src); i++)
            src[i] = (unsigned char)(i * 11 + 7);
        for (unsigned ufo = 1; ufo <= 1; ufo--) {
            unsigned state = 2;
            int set = set_lo_ufo(ufo), get = lo_ufo(ETHTOOL_GUFO, &state);
            set_lo_mtu(1500);
            int bad = 0;
            for (unsigned i = 0; i < sizeof(larges) / sizeof(larges[0]); i++) {
                int c = socket(AF_INET, SOCK_DGRAM, 0), yes = 1, no = 0, total = 0, sent_ok = 1;
                connect(c, (struct sockaddr *)&sa, sizeof(sa));
                long long cr0 = snmp("Ip", "FragCreates"), ok0 = snmp("Ip", "ReasmOKs");
                long long in0 = snmp("Udp", "InDatagrams"), out0 = snmp("Udp", "OutDatagrams");
                long long cs0 = snmp("Udp", "InCsumErrors");
                if (larges[i].cork == 2)
                    setsockopt(c, SOL_UDP, UDP_CORK, &yes, sizeof(yes));
                for (int k = 0; k < 3 && larges[i].sizes[k]; k++) {
                    int more = larges[i].cork == 1 && k < 2 && larges[i].sizes[k + 1];
                    sent_ok &= send(c, src + total, larges[i].sizes[k], more ? MSG_MORE : 0) == larges[i].sizes[k];
                    total += larges[i].sizes[k];
                }
                if (larges[i].cork == 2)
                    setsockopt(c, SOL_UDP, UDP_CORK, &no, sizeof(no));
                int m = readable(srv, 1000) ? recv(srv, dst, sizeof(dst), MSG_DONTWAIT) : -1;
                int pieces = (total + 8 + 1479) / 1480;
                long long frags = ufo && larges[i].offloads ? 0 : pieces > 1 ? pieces : 0;
                long long cr = snmp("Ip", "FragCreates") - cr0, ok = snmp("Ip", "ReasmOKs") - ok0;
                int good = sent_ok && m == total && !memcmp(dst, src, (size_t)total) && cr == frags &&
                           ok == (frags > 0) && snmp("Udp", "InDatagrams") - in0 == 1 &&
                           snmp("Udp", "OutDatagrams") - out0 == 1 && snmp("Udp", "InCsumErrors") == cs0;
                if (!good) {
                    tap_diag("%s: received %d of %d, %lld fragments (want %lld), %lld reassembled", larges[i].what, m,
                             total, cr, frags, ok);
                    bad++;
                }
                close(c);
            }
            int c = socket(AF_INET, SOCK_DGRAM, 0);
            connect(c, (struct sockaddr *)&sa, sizeof(sa));
            errno = 0;
            int over = send(c, src, 65508, 0), over_errno = errno;
            close(c);
            set_lo_mtu(65536);
            tap_ok(!set && !get && state == ufo && !bad && over == -1 && over_errno == EMSGSIZE,
                   "offload %s: 1473 to 65507 bytes, alone and corked, arrive whole; 65508 refused (%d %d %u %d)",
                   ufo ? "on" : "off", set, get, state, over_errno);
        }
        set_lo_ufo(1);
    }
    close(snd);
    close(ps);
    close(srv);
    close(cli);
    set_lo_accept_local("0");

    /* a stream sock's own header options go out on its segments: the
     * listener sees the record-route option of the SYN, answered reversed */
    {
        int l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in la = sin_of(LOOPBACK, 0);
        socklen_t al = sizeof(la);
        unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
        int setopt = setsockopt(c, IPPROTO_IP, IP_OPTIONS, rr, sizeof(rr));
        int ok = bind(l, (struct sockaddr *)&la, sizeof(la)) == 0 && listen(l, 1) == 0 &&
                 getsockname(l, (struct sockaddr *)&la, &al) == 0 && setopt == 0 &&
                 connect(c, (struct sockaddr *)&la, sizeof(la)) == 0;
        int acc = ok ? accept_one(l) : -1;
        unsigned char got[40];
        socklen_t gl = sizeof(got);
        memset(got, 0, sizeof(got));
        int g = acc >= 0 ? getsockopt(acc, IPPROTO_IP, IP_OPTIONS, got, &gl) : -1;
        int sent = acc >= 0 ? (int)write(c, "hi", 2) : -1;
        char in[4];
        int rcvd = acc >= 0 ? (int)read(acc, in, sizeof(in)) : -1;
        tap_ok(ok && acc >= 0 && g == 0 && gl >= 8 && got[0] == 7 && sent == 2 && rcvd == 2,
               "TCP with IP_OPTIONS: the SYN carried record route (%d bytes, type %d) and data flows", (int)gl, got[0]);
        close(acc);
        close(c);
        close(l);
    }
    /* UDP sends carry the socket's header options, or those of the send's
     * control message; a loose source route ends at the datagram's real
     * destination. */
    {
        static const unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
        static const unsigned char lsrr[8] = {131, 7, 4, 127, 0, 0, 1, 0}; /* first hop 127.0.0.1 */
        static const struct {
            const unsigned char *opt;
            int per_send, connected;
            const char *what;
        } rows[] = {
            {rr, 0, 0, "record route as a socket option"},
            {rr, 0, 1, "record route on a connected socket"},
            {rr, 1, 0, "record route in a control message"},
            {lsrr, 1, 0, "loose source route in a control message"},
        };
        /* source-routed datagrams are taken only when both switches allow;
         * the hop's new lookup on lo sees our own source address */
        int ok = !set_conf("all", "accept_source_route", "1") && !set_conf("lo", "accept_source_route", "1") &&
                 !set_lo_accept_local("1");
        for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
            unsigned char got[40];
            memset(got, 0, sizeof(got));
            int n = udp_with_options(rows[i].opt, 8, rows[i].per_send, rows[i].connected, got);
            unsigned last;
            memcpy(&last, got + 3, 4);
            int good = n == 8 && got[0] == rows[i].opt[0] && got[1] == 7 && last == LOOPBACK;
            if (!good) {
                ok = 0;
                tap_diag("%s: %d bytes: %02x %02x %02x %02x %02x %02x %02x %02x", rows[i].what, n, got[0], got[1],
                         got[2], got[3], got[4], got[5], got[6], got[7]);
            }
        }
        set_conf("all", "accept_source_route", "0");
        set_conf("lo", "accept_source_route", "0");
        set_lo_accept_local("0");
        /* confirm-and-probe with nothing to send */
        int r = socket(AF_INET, SOCK_DGRAM, 0), s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in ra = sin_of(LOOPBACK, 0);
        socklen_t al = sizeof(ra);
        bind(r, (struct sockaddr *)&ra, sizeof(ra));
        getsockname(r, (struct sockaddr *)&ra, &al);
        int probe = (int)sendto(s, "", 0, MSG_CONFIRM | MSG_PROBE, (struct sockaddr *)&ra, sizeof(ra));
        char b[4];
        int none = (int)recv(r, b, sizeof(b), MSG_DONTWAIT);
        tap_ok(ok && probe == 0 && none == -1,
               "UDP header options from the socket and the send; a confirm-and-probe of 0 bytes sends nothing (%d %d)",
               probe, none);
        close(r);
        close(s);
    }
    return tap_done();
}
