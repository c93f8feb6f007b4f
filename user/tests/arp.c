/* ARP and the neighbour table over eth0, with the test peer on the other
 * end of the cable (tests/system/netpeer: an IPv4 host at 10.0.2.1 that
 * also answers for 10.0.2.7, echoes UDP on port 7 and takes commands on
 * port 9). The box is 10.0.2.15/24. Covers resolution before the first
 * datagram, answers to requests (and the ones not answered), learning the
 * asker, a reply that waits for resolution, an address nobody answers for,
 * the netlink and ioctl faces, /proc/net/arp, the statistics file and the
 * per-device tunables. */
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
#include <uapi/asm/if_packet.h>
#include <uapi/asm/in.h>
#include <uapi/asm/neighbour.h>
#include <unistd.h>

#include "nlutil.h"
#include "inet_util.h"
#include "inet_proc.h"

#define BOX "10.0.2.15"

static unsigned ip4(int a, int b, int c, int d) { return (unsigned)(a | b << 8 | c << 16 | d << 24); }

static const char *readfile(const char *path)
{
    static char buf[8192];
    buf[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return buf;
    int n = 0, r;
    while (n < (int)sizeof(buf) - 1 && (r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
        n += r;
    close(fd);
    buf[n] = 0;
    return buf;
}

static int writefile(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    int n = write(fd, text, strlen(text));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

static void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, 0);
}

/* The /proc/net/arp line of an address, or "" when it is not listed. */
static const char *arp_line(const char *ip)
{
    static char line[256];
    const char *t = readfile("/proc/net/arp");
    line[0] = 0;
    size_t len = strlen(ip);
    for (const char *p = t; *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : p + strlen(p)) {
        if (!strncmp(p, ip, len) && p[len] == ' ') {
            const char *e = strchr(p, '\n');
            size_t n = e ? (size_t)(e - p) : strlen(p);
            if (n >= sizeof(line))
                n = sizeof(line) - 1;
            memcpy(line, p, n);
            line[n] = 0;
            break;
        }
    }
    return line;
}

/* The expected /proc/net/arp line of an Ethernet entry on eth0. */
static const char *want_line(const char *ip, int flags, const char *mac)
{
    static char w[256];
    snprintf(w, sizeof(w), "%-16s 0x%-10x0x%-10x%s     *        eth0", ip, 1, flags, mac);
    return w;
}

static int ctl; /* the command socket, connected to 10.0.2.1:9 */

/* Sends a command to the peer and returns its answer. */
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

/* ---- netlink ---- */

struct ndreq {
    struct nlmsghdr h;
    struct ndmsg nd;
    char attrs[128];
};

static int nl;
static unsigned seqno = 300;

static int neigh_change(int type, int flags, unsigned dst, const unsigned char *mac, int state, int ifindex)
{
    struct ndreq r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndmsg));
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    r.h.nlmsg_seq = ++seqno;
    r.nd.ndm_family = AF_INET;
    r.nd.ndm_ifindex = ifindex;
    r.nd.ndm_state = state;
    nl_attr((struct nlreq *)&r, NDA_DST, &dst, 4);
    if (mac)
        nl_attr((struct nlreq *)&r, NDA_LLADDR, mac, 6);
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

struct found {
    unsigned dst;
    int state;
    int ifindex;
    unsigned char mac[6];
    int has_mac;
};

static int find_neigh(struct nlmsghdr *h, void *arg)
{
    struct found *f = arg;
    if (h->nlmsg_type != RTM_NEWNEIGH)
        return 0;
    struct ndmsg *nd = NLMSG_DATA(h);
    int len = h->nlmsg_len - NLMSG_LENGTH(sizeof(*nd));
    struct nlattr *a = nl_find((char *)nd + NLMSG_ALIGN(sizeof(*nd)), len, NDA_DST);
    if (!a || memcmp(nla_payload(a), &f->dst, 4))
        return 0;
    f->state = nd->ndm_state;
    f->ifindex = nd->ndm_ifindex;
    struct nlattr *ll = nl_find((char *)nd + NLMSG_ALIGN(sizeof(*nd)), len, NDA_LLADDR);
    if (ll) {
        memcpy(f->mac, nla_payload(ll), 6);
        f->has_mac = 1;
    }
    return 0; /* read the whole dump */
}

/* The state of an entry in an RTM_GETNEIGH dump, -1 when absent. */
static int dump_state(unsigned dst, struct found *f)
{
    struct ndreq r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(1);
    r.h.nlmsg_type = RTM_GETNEIGH;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.h.nlmsg_seq = ++seqno;
    r.nd.ndm_family = AF_INET;
    memset(f, 0, sizeof(*f));
    f->dst = dst;
    f->state = -1;
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1;
    nl_walk(nl, find_neigh, f);
    return f->state;
}

static int tbl_seen;
static unsigned tbl_thresh[3];

static int find_table(struct nlmsghdr *h, void *arg)
{
    if (h->nlmsg_type != RTM_NEWNEIGHTBL)
        return 0;
    struct ndtmsg *t = NLMSG_DATA(h);
    int len = h->nlmsg_len - NLMSG_LENGTH(sizeof(*t));
    char *attrs = (char *)t + NLMSG_ALIGN(sizeof(*t));
    struct nlattr *name = nl_find(attrs, len, NDTA_NAME);
    if (!name || strcmp(nla_payload(name), "arp_cache"))
        return 0;
    for (int i = 0; i < 3; i++) {
        struct nlattr *a = nl_find(attrs, len, NDTA_THRESH1 + i);
        if (a)
            memcpy(&tbl_thresh[i], nla_payload(a), 4);
    }
    if (nl_find(attrs, len, NDTA_CONFIG) && nl_find(attrs, len, NDTA_STATS))
        tbl_seen++;
    return 0;
}

/* Any neighbour request: every field given, NDA_DST and NDA_LLADDR of the
 * given lengths (0: left out), the body cut to bodylen bytes. */
static int nd_req(int type, int flags, int family, int ifindex, int ndm_flags, int state, unsigned dst, int dstlen,
                  int maclen, int bodylen)
{
    static const unsigned char mac[6] = {2, 0, 0, 0, 0, 0x42};
    struct ndreq r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(bodylen);
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    r.h.nlmsg_seq = ++seqno;
    r.nd.ndm_family = family;
    r.nd.ndm_ifindex = ifindex;
    r.nd.ndm_state = state;
    r.nd.ndm_flags = ndm_flags;
    if (bodylen >= (int)sizeof(struct ndmsg)) {
        if (dstlen)
            nl_attr((struct nlreq *)&r, NDA_DST, &dst, dstlen);
        if (maclen)
            nl_attr((struct nlreq *)&r, NDA_LLADDR, mac, maclen);
    }
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

struct proxy_seen {
    unsigned dst;
    int seen, flags, ifindex, state, type, has_mac;
};

static int find_proxy(struct nlmsghdr *h, void *arg)
{
    struct proxy_seen *p = arg;
    if (h->nlmsg_type != RTM_NEWNEIGH)
        return 0;
    struct ndmsg *nd = NLMSG_DATA(h);
    int len = h->nlmsg_len - NLMSG_LENGTH(sizeof(*nd));
    char *attrs = (char *)nd + NLMSG_ALIGN(sizeof(*nd));
    struct nlattr *a = nl_find(attrs, len, NDA_DST);
    if (!a || memcmp(nla_payload(a), &p->dst, 4))
        return 0;
    p->seen++;
    p->flags = nd->ndm_flags;
    p->ifindex = nd->ndm_ifindex;
    p->state = nd->ndm_state;
    p->type = nd->ndm_type;
    p->has_mac = nl_find(attrs, len, NDA_LLADDR) != 0;
    return 0;
}

/* Dumps with a body of bodylen bytes whose flags are ndm_flags and looks
 * for an address. */
static void dump_for(unsigned dst, int bodylen, int ndm_flags, struct proxy_seen *p)
{
    struct ndreq r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(bodylen);
    r.h.nlmsg_type = RTM_GETNEIGH;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.h.nlmsg_seq = ++seqno;
    r.nd.ndm_family = AF_INET;
    r.nd.ndm_flags = ndm_flags;
    memset(p, 0, sizeof(*p));
    p->dst = dst;
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return;
    nl_walk(nl, find_proxy, p);
}

/* RTM_SETNEIGHTBL naming a table (0: no name) and, when ifindex >= 0, a
 * parameter set with its queue length in packets and retransmission time. */
static int tbl_set(const char *name, int ifindex, unsigned qlen, unsigned long long retrans_ms)
{
    struct {
        struct nlmsghdr h;
        struct ndtmsg t;
        char attrs[128];
    } r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndtmsg));
    r.h.nlmsg_type = RTM_SETNEIGHTBL;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    r.h.nlmsg_seq = ++seqno;
    r.t.ndtm_family = AF_INET;
    struct nlreq *q = (struct nlreq *)&r;
    if (name)
        nl_attr(q, NDTA_NAME, name, strlen(name) + 1);
    if (ifindex >= 0) {
        struct nlattr *nest = (struct nlattr *)((char *)&r + NLMSG_ALIGN(r.h.nlmsg_len));
        nl_attr(q, NDTA_PARMS, 0, 0);
        unsigned idx = ifindex;
        nl_attr(q, NDTPA_IFINDEX, &idx, 4);
        nl_attr(q, NDTPA_QUEUE_LEN, &qlen, 4);
        nl_attr(q, NDTPA_RETRANS_TIME, &retrans_ms, 8);
        nest->nla_len = (unsigned short)((char *)&r + r.h.nlmsg_len - (char *)nest);
    }
    if (nl_send(nl, q) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

/* ---- ioctls ---- */

static int arp_ioc(int fd, unsigned long cmd, unsigned ip, const unsigned char *mac, int flags, const char *dev,
                   struct arpreq *out)
{
    struct arpreq r;
    memset(&r, 0, sizeof(r));
    struct sockaddr_in *pa = (struct sockaddr_in *)&r.arp_pa;
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = ip;
    r.arp_ha.sa_family = 1;
    if (mac)
        memcpy(r.arp_ha.sa_data, mac, 6);
    r.arp_flags = flags;
    if (dev)
        strncpy(r.arp_dev, dev, sizeof(r.arp_dev) - 1);
    if (ioctl(fd, cmd, &r) < 0)
        return -errno;
    if (out)
        *out = r;
    return 0;
}

static int sioc(int fd, unsigned long cmd, const char *name, unsigned addr)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name) - 1);
    struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    return ioctl(fd, cmd, &ifr) < 0 ? -errno : 0;
}

/* The res_failed and unresolved_discards sums of /proc/net/stat/arp_cache. */
static unsigned long stat_col(int col)
{
    const char *t = readfile("/proc/net/stat/arp_cache");
    const char *p = strchr(t, '\n');
    unsigned long sum = 0;
    while (p && p[1]) {
        p++;
        char *e = (char *)p;
        unsigned long v = 0;
        for (int i = 0; i <= col; i++)
            v = strtoul(e, &e, 16);
        sum += v;
        p = strchr(p, '\n');
    }
    return sum;
}

/* ---- checksum offload ---- */

static unsigned fold16(unsigned long s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned)s;
}

static unsigned long sum16(const unsigned char *p, int n, unsigned long s)
{
    for (int i = 0; i + 1 < n; i += 2)
        s += (unsigned)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (unsigned)p[n - 1] << 8;
    return s;
}

/* Sends a UDP datagram from BOX:6000 to the peer's echo port as a whole
 * frame through a packet socket whose virtual-network header asks the
 * device (or the stack, without the offload) to fill in the UDP checksum. */
static int send_partial(int ifindex, const char *data, int len)
{
    static unsigned char f[10 + 1514];
    unsigned char *e = f + 10, *ip = e + 14, *udp = ip + 20;
    const char *a = readfile("/sys/class/net/eth0/address");
    for (int i = 0; i < 6; i++)
        e[6 + i] = (unsigned char)strtoul(a + 3 * i, 0, 16);
    static const unsigned char peer_mac[6] = {2, 0, 0, 0, 0, 1};
    memcpy(e, peer_mac, 6);
    e[12] = 0x08;
    e[13] = 0x00;
    const unsigned char src[4] = {10, 0, 2, 15}, dst[4] = {10, 0, 2, 1};
    int ulen = 8 + len;
    unsigned char h[20] = {0x45, 0, (unsigned char)((20 + ulen) >> 8), (unsigned char)(20 + ulen), 0, 0, 0x40, 0, 64, 17};
    memcpy(h + 12, src, 4);
    memcpy(h + 16, dst, 4);
    unsigned c = ~fold16(sum16(h, 20, 0)) & 0xffff;
    h[10] = (unsigned char)(c >> 8);
    h[11] = (unsigned char)c;
    memcpy(ip, h, 20);
    udp[0] = 6000 >> 8;
    udp[1] = 6000 & 0xff;
    udp[2] = 0;
    udp[3] = 7;
    udp[4] = (unsigned char)(ulen >> 8);
    udp[5] = (unsigned char)ulen;
    memcpy(udp + 8, data, (size_t)len);
    /* The checksum field starts as the pseudo-header's sum, to be completed. */
    unsigned char ph[12] = {0};
    memcpy(ph, src, 4);
    memcpy(ph + 4, dst, 4);
    ph[9] = 17;
    ph[10] = (unsigned char)(ulen >> 8);
    ph[11] = (unsigned char)ulen;
    unsigned seed = fold16(sum16(ph, 12, 0));
    udp[6] = (unsigned char)(seed >> 8);
    udp[7] = (unsigned char)seed;
    struct virtio_net_hdr vh = {.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM, .csum_start = 34, .csum_offset = 6};
    memcpy(f, &vh, 10);
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    int one = 1;
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_protocol = 0x0008, .sll_ifindex = ifindex, .sll_halen = 6};
    memcpy(to.sll_addr, peer_mac, 6);
    int r = s >= 0 && setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) == 0
                ? (int)sendto(s, f, (size_t)(10 + 14 + 20 + ulen), 0, (struct sockaddr *)&to, sizeof(to))
                : -1;
    close(s);
    return r == 10 + 14 + 20 + ulen;
}

static int ethtool_req(void *rec)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "eth0");
    ifr.ifr_ifru.ifru_data = rec;
    return ioctl(ctl, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
}

/* The driver's counters and the MAC's own: the device's received and sent
 * packets (entries 0 and 1) and the MIB's "rx_pkts" and "tx_pkts" (19, 48). */
static int genet_stats(unsigned long long *out)
{
    static unsigned long long st[1 + 77]; /* the request's two words, then the values */
    unsigned *head = (unsigned *)st;
    head[0] = ETHTOOL_GSTATS;
    head[1] = 77;
    int r = ethtool_req(st);
    out[0] = st[1 + 0];
    out[1] = st[1 + 1];
    out[2] = st[1 + 19];
    out[3] = st[1 + 48];
    return r;
}

/* Each way of the checksum offload: datagrams the box sends reach the
 * peer's echo only with a right UDP checksum (the peer checks), and a
 * datagram the peer spoils is dropped whether or not the controller
 * checks receive sums. The controller's frame counters move with the
 * driver's. */
static void offload(int ifindex)
{
    struct sockaddr_in echo = sin_of(ip4(10, 0, 2, 1), 7);
    struct timeval tv = {2, 0};
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = sin_of(0, 5555);
    bind(sink, (struct sockaddr *)&at, sizeof(at));
    setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int u6000 = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at6000 = sin_of(0, 6000);
    bind(u6000, (struct sockaddr *)&at6000, sizeof(at6000));
    setsockopt(u6000, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    unsigned long long c0[4], c1[4];
    int s0 = genet_stats(c0);
    static const struct {
        unsigned tx, rx;
    } modes[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
        struct ethtool_value tx = {ETHTOOL_STXCSUM, modes[i].tx}, rx = {ETHTOOL_SRXCSUM, modes[i].rx};
        int set = ethtool_req(&tx) | ethtool_req(&rx);
        static char msg[1500], back[1600];
        int len = i == 3 ? 1472 : 100 + 500 * (int)i; /* the last fills a frame */
        for (int k = 0; k < len; k++)
            msg[k] = (char)(k * 13 + i);
        long long errs0 = snmp("Udp", "InCsumErrors");
        int sent = sendto(u, msg, len, 0, (struct sockaddr *)&echo, sizeof(echo));
        int got = recv(u, back, sizeof(back), 0);
        int same = got == len && !memcmp(msg, back, (size_t)len);
        /* The same through the device's checksum filling. */
        int psent = send_partial(ifindex, msg, len);
        int pgot = recv(u6000, back, sizeof(back), 0);
        same = same && psent && pgot == len && !memcmp(msg, back, (size_t)len);
        int answered = !strcmp(peer("corrupt 5555"), "ok");
        int g = recv(sink, back, sizeof(back), 0);
        int good = g == 4 && !memcmp(back, "good", 4);
        int none = recv(sink, back, sizeof(back), MSG_DONTWAIT) < 0;
        long long errs = snmp("Udp", "InCsumErrors") - errs0;
        const char *log = peer("log");
        tap_ok(!set && sent == len && same && answered && good && none &&
                   errs == 1 && !strstr(log, "badsum"),
               "checksum offload tx %u rx %u: %d bytes echoed, the spoiled datagram dropped (%d %d %d %lld '%s')",
               modes[i].tx, modes[i].rx, len, set, got, g, errs, log);
    }
    int s1 = genet_stats(c1);
    tap_ok(!s0 && !s1 && c1[0] - c0[0] == c1[2] - c0[2] && c1[1] - c0[1] == c1[3] - c0[3] && c1[1] - c0[1] >= 8,
           "ethtool -S: the MAC's rx_pkts/tx_pkts moved with the driver's counts (%llu/%llu, %llu/%llu)",
           c1[2] - c0[2], c1[0] - c0[0], c1[3] - c0[3], c1[1] - c0[1]);
    close(u);
    close(u6000);
    close(sink);
}

int main(void)
{
    tap_plan("arp", 27);
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    nl = nl_open(NETLINK_ROUTE, 0);
    nl_set_link(nl, "lo", 1); /* errors about our own sends come back through it */
    int up = nl_set_link(nl, "eth0", 1);
    for (int i = 0; i < 100 && strncmp(readfile("/sys/class/net/eth0/carrier"), "1", 1); i++)
        pause_ms(50);
    pause_ms(300); /* the link lines are printed before the results */
    int ifindex = atoi(readfile("/sys/class/net/eth0/ifindex"));
    char self[32];
    snprintf(self, sizeof(self), "%.17s", readfile("/sys/class/net/eth0/address"));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int addr = sioc(fd, SIOCSIFADDR, "eth0", ip4(10, 0, 2, 15));
    int mask = sioc(fd, SIOCSIFNETMASK, "eth0", ip4(255, 255, 255, 0));
    tap_ok(up == 0 && ifindex > 0 && addr == 0 && mask == 0, "eth0 up as " BOX "/24 (%d %d %d)", up, addr, mask);

    /* The first datagram waits for the peer's address, then goes. */
    struct sockaddr_in echo = sin_of(ip4(10, 0, 2, 1), 7);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {2, 0};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    int sent = sendto(u, "hello over ethernet", 19, 0, (struct sockaddr *)&echo, sizeof(echo));
    int got = recv(u, buf, sizeof(buf), 0);
    tap_ok(sent == 19 && got == 19 && !memcmp(buf, "hello over ethernet", 19),
           "a UDP datagram to the unresolved peer is queued, sent once ARP answers, and echoed (%d %d)", sent, got);
    tap_is_str(arp_line("10.0.2.1"), want_line("10.0.2.1", 2, "02:00:00:00:00:01"),
               "/proc/net/arp lists the peer with its address");
    struct found f;
    int st = dump_state(ip4(10, 0, 2, 1), &f);
    tap_ok(st == NUD_REACHABLE && f.ifindex == ifindex && f.has_mac && f.mac[0] == 2 && f.mac[5] == 1,
           "RTM_GETNEIGH: the peer is reachable on eth0 (state %#x)", st);

    ctl = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in cmd = sin_of(ip4(10, 0, 2, 1), 9);
    connect(ctl, (struct sockaddr *)&cmd, sizeof(cmd));
    peer("log");

    /* Requests: which are answered, and with what. */
    static const struct {
        const char *cmd, *want;
    } asks[] = {
        {"ask 10.0.2.5 " BOX, "reply " BOX " 10.0.2.5 02:00:00:00:00:01\n"},
        {"ask 0.0.0.0 " BOX, "reply " BOX " 0.0.0.0 02:00:00:00:00:01\n"}, /* a duplicate-address probe */
        {"ask 10.0.2.6 10.0.2.200", "-"},                                   /* not ours */
        {"ask 10.0.2.6 127.0.0.1", "-"},                                    /* loopback */
        {"ask 10.0.2.6 224.0.0.1", "-"},                                    /* multicast */
    };
    int wrong = 0;
    for (unsigned i = 0; i < sizeof(asks) / sizeof(asks[0]); i++) {
        peer(asks[i].cmd);
        pause_ms(20);
        const char *l = peer("log");
        if (strcmp(l, asks[i].want)) {
            tap_diag("%s: got \"%s\", want \"%s\"", asks[i].cmd, l, asks[i].want);
            wrong++;
        }
    }
    tap_is(wrong, 0, "requests for our address are answered (a probe from 0.0.0.0 too), others are not");
    st = dump_state(ip4(10, 0, 2, 5), &f);
    tap_ok(st == NUD_STALE && f.has_mac && f.mac[5] == 1 && dump_state(ip4(10, 0, 2, 6), &f) == -1,
           "the asker is learnt as stale; an asker we did not answer is not learnt (state %#x)", st);

    /* The peer pings us from an address we do not know: our reply waits
     * for our own request to be answered. */
    peer("ping 10.0.2.7");
    pause_ms(50);
    const char *l = peer("log");
    tap_is_str(l, "echoreply " BOX " 10.0.2.7\n", "an echo from an unknown host is answered after resolving it");
    tap_is_str(arp_line("10.0.2.7"), want_line("10.0.2.7", 2, "02:00:00:00:00:01"), "and the host is listed");

    /* Nobody answers for 10.0.2.99: three broadcast requests a second
     * apart, then the entry fails and the sender hears of it. */
    unsigned long failed0 = stat_col(6);
    int d = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(d, SOL_IP, IP_RECVERR, &on, sizeof(on));
    struct sockaddr_in dead = sin_of(ip4(10, 0, 2, 99), 7);
    connect(d, (struct sockaddr *)&dead, sizeof(dead));
    sent = send(d, "anyone?", 7, 0);
    pause_ms(100);
    tap_is_str(arp_line("10.0.2.99"), want_line("10.0.2.99", 0, "00:00:00:00:00:00"),
               "while resolving, the entry is listed incomplete");
    pause_ms(3500);
    errno = 0;
    int r = recv(d, buf, sizeof(buf), MSG_DONTWAIT);
    int e = errno;
    l = peer("log");
    int requests = 0;
    for (const char *p = l; (p = strstr(p, "request 10.0.2.99 ff:ff:ff:ff:ff:ff")); p++)
        requests++;
    if (!(r == -1 && e == EHOSTUNREACH)) {
        const char *sn = strstr(readfile("/proc/net/snmp"), "Icmp:");
        sn = sn ? strstr(sn + 5, "Icmp:") : 0;
        tap_diag("%.400s", sn ? sn : "");
    }
    tap_ok(sent == 7 && r == -1 && e == EHOSTUNREACH && requests == 3,
           "unanswered: 3 broadcast requests, then the sender gets EHOSTUNREACH (%d %d, %d requests)", r, e, requests);
    st = dump_state(ip4(10, 0, 2, 99), &f);
    tap_ok(st == NUD_FAILED && stat_col(6) == failed0 + 1, "the entry failed and res_failed counted it (state %#x)",
           st);

    /* Netlink: a permanent entry, refusals, deletion. */
    static const unsigned char m50[6] = {2, 0, 0, 0, 0, 0x50}, m51[6] = {2, 0, 0, 0, 0, 0x51};
    unsigned a50 = ip4(10, 0, 2, 50);
    int r1 = neigh_change(RTM_NEWNEIGH, 0, a50, m50, NUD_PERMANENT, ifindex);
    int r2 = neigh_change(RTM_NEWNEIGH, NLM_F_CREATE, a50, m50, NUD_PERMANENT, ifindex);
    int r3 = neigh_change(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, a50, m50, NUD_PERMANENT, ifindex);
    int r4 = neigh_change(RTM_NEWNEIGH, 0, a50, m51, NUD_PERMANENT, ifindex);
    tap_ok(r1 == -ENOENT && r2 == 0 && r3 == -EEXIST && r4 == 0 &&
               !strcmp(arp_line("10.0.2.50"), want_line("10.0.2.50", 6, "02:00:00:00:00:50")),
           "RTM_NEWNEIGH: needs create, refuses exclusive, keeps the address without replace (%d %d %d %d)", r1, r2,
           r3, r4);
    int r5 = neigh_change(RTM_DELNEIGH, 0, a50, 0, 0, ifindex);
    int r6 = neigh_change(RTM_DELNEIGH, 0, ip4(10, 0, 2, 51), 0, 0, ifindex);
    tap_ok(r5 == 0 && r6 == -ENOENT && dump_state(a50, &f) == NUD_FAILED &&
               !strcmp(arp_line("10.0.2.50"), want_line("10.0.2.50", 0, "02:00:00:00:00:50")),
           "RTM_DELNEIGH leaves the entry failed until collected; an unknown one is ENOENT (%d %d)", r5, r6);

    /* The classic ioctls. */
    struct arpreq g;
    unsigned a60 = ip4(10, 0, 2, 60);
    int i1 = arp_ioc(fd, SIOCSARP, a60, m50, ATF_PERM, "eth0", 0);
    int i2 = arp_ioc(fd, SIOCGARP, a60, 0, 0, "eth0", &g);
    int ok_get = i2 == 0 && g.arp_flags == (ATF_PERM | ATF_COM) && !memcmp(g.arp_ha.sa_data, m50, 6) &&
                 g.arp_ha.sa_family == 1 && !strcmp(g.arp_dev, "eth0");
    int i3 = arp_ioc(fd, SIOCGARP, a60, 0, 0, 0, 0);
    int i4 = arp_ioc(fd, SIOCDARP, a60, 0, 0, "eth0", 0);
    int i5 = arp_ioc(fd, SIOCGARP, a60, 0, 0, "eth0", &g);
    int i6 = arp_ioc(fd, SIOCGARP, ip4(10, 0, 2, 61), 0, 0, "eth0", 0);
    tap_ok(i1 == 0 && ok_get && i3 == -ENODEV && i4 == 0 && i5 == 0 && g.arp_flags == 0 && i6 == -ENXIO,
           "SIOCSARP/SIOCGARP/SIOCDARP: permanent, read back, ENODEV without a device, deleted, ENXIO (%d %d %d %d "
           "%d %d)",
           i1, i2, i3, i4, i5, i6);

    /* The table's own messages and statistics. */
    struct ndreq t;
    memset(&t, 0, sizeof(t));
    t.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndtmsg));
    t.h.nlmsg_type = RTM_GETNEIGHTBL;
    t.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    t.h.nlmsg_seq = ++seqno;
    t.nd.ndm_family = AF_INET;
    nl_send(nl, (struct nlreq *)&t);
    nl_walk(nl, find_table, 0);
    const char *stat = readfile("/proc/net/stat/arp_cache");
    tap_ok(tbl_seen == 1 && tbl_thresh[0] == 128 && tbl_thresh[1] == 512 && tbl_thresh[2] == 1024 &&
               !strncmp(stat,
                        "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
                        "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n",
                        140),
           "RTM_GETNEIGHTBL gives arp_cache with its thresholds; /proc/net/stat/arp_cache has its header");

    /* Tunables: a device that was given an address owns all its values,
     * so a default written later does not reach it; its own writes stick. */
    int before = atoi(readfile("/proc/sys/net/ipv4/neigh/eth0/mcast_solicit"));
    int w1 = writefile("/proc/sys/net/ipv4/neigh/default/mcast_solicit", "5");
    int follow = atoi(readfile("/proc/sys/net/ipv4/neigh/eth0/mcast_solicit")) == before && before != 5;
    int w2 = writefile("/proc/sys/net/ipv4/neigh/eth0/mcast_solicit", "4");
    int w3 = writefile("/proc/sys/net/ipv4/neigh/default/mcast_solicit", "6");
    int kept = atoi(readfile("/proc/sys/net/ipv4/neigh/eth0/mcast_solicit")) == 4;
    writefile("/proc/sys/net/ipv4/neigh/default/mcast_solicit", "3");
    writefile("/proc/sys/net/ipv4/neigh/eth0/mcast_solicit", "3");
    int w4 = writefile("/proc/sys/net/ipv4/neigh/eth0/unres_qlen", "10");
    int bytes = atoi(readfile("/proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes"));
    int pk = atoi(readfile("/proc/sys/net/ipv4/neigh/eth0/unres_qlen"));
    tap_ok(!w1 && follow && !w2 && !w3 && kept && !w4 && bytes == 18980 && pk == 10,
           "neigh sysctls: eth0 with an address keeps its own values; unres_qlen 10 is 18980 bytes (%d %d)", bytes, pk);
    writefile("/proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes", "65536");

    /* Refused neighbour requests. */
    static const struct {
        int type, flags, family, ifindex, ndm_flags, dstlen, maclen, bodylen, err;
        const char *what;
    } bad[] = {
        {RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, 0, 0, 4, 6, 8, -EINVAL, "a short body"},
        {RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, -1, 0, 0, 6, 12, -EINVAL, "no destination"},
        {RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, 999, 0, 4, 6, 12, -ENODEV, "an unknown device"},
        {RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, -1, 0, 4, 2, 12, -EINVAL, "a short link-layer address"},
        {RTM_NEWNEIGH, NLM_F_CREATE, 3, -1, 0, 4, 6, 12, -EAFNOSUPPORT, "a family without a table"},
        {RTM_NEWNEIGH, NLM_F_CREATE, 10, -1, 0, 4, 6, 12, -EAFNOSUPPORT, "a family whose table is not loaded"},
        {RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, -1, 0, 2, 6, 12, -EINVAL, "a short destination"},
        {RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, 0, 0, 4, 6, 12, -EINVAL, "no device for an entry"},
        {RTM_DELNEIGH, 0, AF_INET, 0, 0, 4, 0, 12, -EINVAL, "deleting without a device"},
        {RTM_DELNEIGH, 0, AF_INET, -1, 0, 0, 0, 12, -EINVAL, "deleting without a destination"},
        {RTM_DELNEIGH, 0, AF_INET, 0, NTF_PROXY, 4, 0, 12, -ENOENT, "deleting a proxy entry nobody added"},
    };
    wrong = 0;
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        int e = nd_req(bad[i].type, bad[i].flags, bad[i].family, bad[i].ifindex < 0 ? ifindex : bad[i].ifindex,
                       bad[i].ndm_flags, NUD_PERMANENT, ip4(10, 0, 2, 70), bad[i].dstlen, bad[i].maclen,
                       bad[i].bodylen);
        if (e != bad[i].err) {
            tap_diag("%s: %d, want %d", bad[i].what, e, bad[i].err);
            wrong++;
        }
    }
    tap_is(wrong, 0, "RTM_NEWNEIGH and RTM_DELNEIGH refuse malformed requests");

    /* A proxy entry for any device: listed only by a dump that asks for
     * proxy entries, deleted only without a device. */
    unsigned a77 = ip4(10, 0, 2, 77);
    struct proxy_seen ps, pe;
    int p1 = nd_req(RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, 0, NTF_PROXY, 0, a77, 4, 0, 12);
    dump_for(a77, sizeof(struct ndmsg), NTF_PROXY, &ps);
    dump_for(a77, 1, NTF_PROXY, &pe);
    int p2 = nd_req(RTM_DELNEIGH, 0, AF_INET, ifindex, NTF_PROXY, 0, a77, 4, 0, 12);
    int p3 = nd_req(RTM_DELNEIGH, 0, AF_INET, 0, NTF_PROXY, 0, a77, 4, 0, 12);
    int p4 = nd_req(RTM_DELNEIGH, 0, AF_INET, 0, NTF_PROXY, 0, a77, 4, 0, 12);
    tap_ok(p1 == 0 && ps.seen == 1 && ps.flags == NTF_PROXY && ps.ifindex == 0 && ps.state == 0 && ps.type == 1 &&
               !ps.has_mac && pe.seen == 0 && p2 == -ENOENT && p3 == 0 && p4 == -ENOENT,
           "a proxy entry is dumped only on request, and deleted only as added (%d %d/%#x %d %d %d %d)", p1, ps.seen,
           ps.flags, pe.seen, p2, p3, p4);

    /* NTF_USE only starts resolving: the state asked for is not applied. */
    unsigned a98 = ip4(10, 0, 2, 98);
    peer("log");
    int u1 = nd_req(RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, ifindex, NTF_USE, NUD_PERMANENT, a98, 4, 6, 12);
    int ust = dump_state(a98, &f);
    pause_ms(50);
    int asked = strstr(peer("log"), "request 10.0.2.98 ff:ff:ff:ff:ff:ff") != 0;
    tap_ok(u1 == 0 && ust == NUD_INCOMPLETE && !f.has_mac && asked,
           "RTM_NEWNEIGH with NTF_USE starts resolution and keeps the state (%d %#x %d)", u1, ust, asked);

    /* Table settings: the table and the device's set must exist; values
     * reach the set's tunables. */
    char retrans0[32];
    snprintf(retrans0, sizeof(retrans0), "%s", readfile("/proc/sys/net/ipv4/neigh/eth0/retrans_time_ms"));
    int s1 = tbl_set("nosuch_cache", -1, 0, 0);
    int s2 = tbl_set("arp_cache", 999, 10, 500);
    int s3 = tbl_set(0, ifindex, 10, 500);
    int s4 = tbl_set("arp_cache", ifindex, 10, 500);
    int qb = atoi(readfile("/proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes"));
    int rt = atoi(readfile("/proc/sys/net/ipv4/neigh/eth0/retrans_time_ms"));
    tap_ok(s1 == -ENOENT && s2 == -ENOENT && s3 == -EINVAL && s4 == 0 && qb == 18980 && rt == 500,
           "RTM_SETNEIGHTBL: unknown table or set ENOENT, no name EINVAL, values applied (%d %d %d %d %d %d)", s1,
           s2, s3, s4, qb, rt);
    writefile("/proc/sys/net/ipv4/neigh/eth0/retrans_time_ms", retrans0);
    writefile("/proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes", "65536");

    offload(ifindex);

    /* A device going down flushes its entries, and listeners hear of each. */
    int watch = nl_open(NETLINK_ROUTE, 1 << (RTNLGRP_NEIGH - 1));
    nl_set_link(nl, "eth0", 0);
    int gone = !arp_line("10.0.2.1")[0] && !arp_line("10.0.2.7")[0];
    tap_ok(gone, "taking eth0 down flushes its entries");
    int dels = 0;
    static char nbuf[8192] __attribute__((aligned(8)));
    int n;
    while ((n = recv(watch, nbuf, sizeof(nbuf), MSG_DONTWAIT)) > 0) {
        for (struct nlmsghdr *h = (struct nlmsghdr *)nbuf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_DELNEIGH)
                continue;
            struct ndmsg *nd = NLMSG_DATA(h);
            struct nlattr *a = nl_find((char *)nd + NLMSG_ALIGN(sizeof(*nd)), h->nlmsg_len - NLMSG_LENGTH(sizeof(*nd)),
                                       NDA_DST);
            unsigned peer1 = ip4(10, 0, 2, 1), peer7 = ip4(10, 0, 2, 7);
            if (a && nd->ndm_ifindex == ifindex &&
                (!memcmp(nla_payload(a), &peer1, 4) || !memcmp(nla_payload(a), &peer7, 4)))
                dels++;
        }
    }
    tap_is(dels, 2, "RTM_DELNEIGH goes to the neighbour group for each flushed entry");
    close(watch);
    return tap_done();
}
