/* IPv4 multicast over the loopback device: the membership and source
 * filter options with their refusals, the filter read back in both forms,
 * /proc/net/igmp and /proc/net/mcfilter, and UDP datagrams to a group
 * reaching the sockets the group and their filters admit and no others. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <tap.h>
#include <uapi/asm/in.h>
#include <unistd.h>
#include "util.h"
#include "inet_util.h"
#include "inet_proc.h"

#define LOOPBACK 0x0100007Fu /* 127.0.0.1 in network order */
#define PORT 47000

static unsigned grp(int a, int b, int c, int d) { return (unsigned)(a | b << 8 | c << 16 | d << 24); }

static int lo_index;

static int err_of(int r) { return r < 0 ? errno : 0; }

static int join(int s, unsigned group)
{
    struct ip_mreqn m = {group, 0, lo_index};
    return err_of(setsockopt(s, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)));
}

static int source_op(int s, int opt, unsigned group, unsigned src)
{
    struct ip_mreq_source m = {group, LOOPBACK, src};
    return err_of(setsockopt(s, SOL_IP, opt, &m, sizeof(m)));
}

static int receiver(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
    struct sockaddr_in a = sin_of(0, PORT);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(s, &a, sizeof(a)) < 0)
        tap_diag("bind: %d", errno);
    return s;
}

/* Sends one datagram to group:PORT out of lo, from 127.0.0.1. */
static int send_to_group(int s, unsigned group, const char *text)
{
    struct sockaddr_in to = sin_of(group, PORT);
    struct iovec iov = {(void *)text, strlen(text)};
    union {
        struct cmsghdr h;
        char b[CMSG_SPACE(sizeof(struct in_pktinfo))];
    } c;
    memset(&c, 0, sizeof(c));
    struct user_msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = &to;
    mh.msg_namelen = sizeof(to);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = c.b;
    mh.msg_controllen = sizeof(c.b);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo pi = {lo_index, {LOOPBACK}, {0}};
    memcpy(CMSG_DATA(cm), &pi, sizeof(pi));
    return sendmsg(s, &mh, 0) < 0 ? -errno : 0;
}

/* How many datagrams carrying text wait on s (all are read). */
static int got(int s, const char *text)
{
    char buf[64];
    int n, hits = 0;
    sleep_ms(20);
    while ((n = recv(s, buf, sizeof(buf) - 1, MSG_DONTWAIT)) >= 0) {
        buf[n] = 0;
        hits += !strcmp(buf, text);
    }
    return hits;
}

int main(void)
{
    tap_plan("mcast", 9);
    mount("proc", "/proc", "proc", 0, 0);
    tap_ok(lo_up() == 0, "lo up");
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ir;
        memset(&ir, 0, sizeof(ir));
        strcpy(ir.ifr_name, "lo");
        lo_index = ioctl(s, SIOCGIFINDEX, &ir) == 0 ? ir.ifr_ifindex : 1;
        close(s);
    }
    const unsigned g1 = grp(239, 9, 0, 1), g2 = grp(239, 9, 0, 2);

    /* joins and their refusals */
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0), t = socket(AF_INET, SOCK_DGRAM, 0);
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        int first = join(s, g1), again = join(s, g1), other = join(t, g1);
        int unicast = join(s, LOOPBACK);
        struct ip_mreqn m = {g1, 0, 9999};
        int nodev = err_of(setsockopt(s, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)));
        int shortlen = err_of(setsockopt(s, SOL_IP, IP_ADD_MEMBERSHIP, &m, 7));
        int stream = err_of(setsockopt(tcp, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)));
        /* the 8-byte form: group and interface address */
        unsigned old[2] = {g2, LOOPBACK};
        int oldform = err_of(setsockopt(s, SOL_IP, IP_ADD_MEMBERSHIP, old, sizeof(old)));
        int fill = 0, i;
        for (i = 0; i < 30 && !fill; i++)
            fill = join(s, grp(239, 9, 1, i));
        struct ip_mreqn lv = {grp(239, 9, 7, 7), 0, lo_index};
        int notjoined = err_of(setsockopt(s, SOL_IP, IP_DROP_MEMBERSHIP, &lv, sizeof(lv)));
        tap_ok(!first && again == EADDRINUSE && !other && unicast == EINVAL && nodev == ENODEV && shortlen == EINVAL &&
                   stream == EPROTO && !oldform && fill == ENOBUFS && i == 19 && notjoined == EADDRNOTAVAIL,
               "join: twice EADDRINUSE (%d), another socket fine, non-group EINVAL (%d), no device ENODEV (%d), "
               "short EINVAL (%d), stream EPROTO (%d), the 21st ENOBUFS (%d after %d), leaving a stranger "
               "EADDRNOTAVAIL (%d)",
               again, unicast, nodev, shortlen, stream, fill, i, notjoined);
        char text[4096];
        read_file("/proc/net/igmp", text, sizeof(text));
        char line[64];
        sprintf(line, "\t\t\t\t%08X %5d ", g1, 2);
        int header = !strncmp(text, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n", 58);
        tap_ok(header && strstr(text, line) && strstr(text, "\t\t\t\t010000E0     1 0:00000000\t\t0\n"),
               "/proc/net/igmp: the group with its two users and the all-hosts group");
        if (!header || !strstr(text, line))
            tap_diag("%.600s", text);
        close(s);
        close(t);
        close(tcp);
        read_file("/proc/net/igmp", text, sizeof(text));
        sprintf(line, "\t\t\t\t%08X ", g1);
        tap_ok(!strstr(text, line), "closing the sockets leaves the group");
    }

    /* source filters */
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        unsigned s1 = grp(10, 0, 0, 1), s2 = grp(10, 0, 0, 2);
        int add = source_op(s, IP_ADD_SOURCE_MEMBERSHIP, g1, s1);
        int add2 = source_op(s, IP_ADD_SOURCE_MEMBERSHIP, g1, s2);
        int dup = source_op(s, IP_ADD_SOURCE_MEMBERSHIP, g1, s1);
        int wrongmode = source_op(s, IP_BLOCK_SOURCE, g1, s1);
        char text[4096];
        read_file("/proc/net/mcfilter", text, sizeof(text));
        char line[80];
        sprintf(line, "0x%08x 0x%08x      1      0\n", 0xef090001u, 0x0a000002u);
        int listed = !strncmp(text, "Idx Device        MCA        SRC    INC    EXC\n", 47) && strstr(text, line);
        /* read back: the IP form, room for one source only */
        struct {
            struct ip_msfilter f;
            unsigned more[3];
        } q;
        memset(&q, 0, sizeof(q));
        q.f.imsf_multiaddr = g1;
        q.f.imsf_interface = LOOPBACK;
        q.f.imsf_numsrc = 1;
        socklen_t qlen = sizeof(q);
        int gr = err_of(getsockopt(s, SOL_IP, IP_MSFILTER, &q, &qlen));
        /* and the protocol-independent form */
        static char gbuf[GROUP_FILTER_SIZE(4)];
        struct group_filter *gf = (struct group_filter *)gbuf;
        memset(gbuf, 0, sizeof(gbuf));
        gf->gf_interface = lo_index;
        ((struct sockaddr_in *)&gf->gf_group)->sin_family = AF_INET;
        ((struct sockaddr_in *)&gf->gf_group)->sin_addr.s_addr = g1;
        gf->gf_numsrc = 4;
        socklen_t glen = sizeof(gbuf);
        int gr2 = err_of(getsockopt(s, SOL_IP, MCAST_MSFILTER, gbuf, &glen));
        struct sockaddr_in *g0 = (struct sockaddr_in *)&gf->gf_slist[1];
        tap_ok(!add && !add2 && dup == EADDRNOTAVAIL && wrongmode == EINVAL && listed && !gr && qlen == 20 &&
                   q.f.imsf_fmode == MCAST_INCLUDE && q.f.imsf_numsrc == 2 && q.f.imsf_slist[0] == s1 && !gr2 &&
                   glen == GROUP_FILTER_SIZE(2) && gf->gf_numsrc == 2 && g0->sin_family == AF_INET &&
                   g0->sin_addr.s_addr == s2,
               "INCLUDE sources: added in order, a repeat EADDRNOTAVAIL, the other mode EINVAL (%d), "
               "/proc/net/mcfilter, IP_MSFILTER and MCAST_MSFILTER read back (%d %d, %u)",
               wrongmode, gr, gr2, (unsigned)glen);
        if (!listed)
            tap_diag("%.400s", text);
        /* more than igmp_max_msf (10) sources; the last INCLUDE source
           leaving drops the membership */
        int full = 0, n;
        for (n = 3; n <= 12 && !full; n++)
            full = source_op(s, IP_ADD_SOURCE_MEMBERSHIP, g1, grp(10, 0, 0, n));
        int stopped_at = n - 1;
        int dropped = 0;
        for (n = 3; n <= 12; n++)
            source_op(s, IP_DROP_SOURCE_MEMBERSHIP, g1, grp(10, 0, 0, n));
        int d1 = source_op(s, IP_DROP_SOURCE_MEMBERSHIP, g1, s1);
        int d2 = source_op(s, IP_DROP_SOURCE_MEMBERSHIP, g1, s2);
        struct ip_mreqn lv = {g1, 0, lo_index};
        dropped = err_of(setsockopt(s, SOL_IP, IP_DROP_MEMBERSHIP, &lv, sizeof(lv)));
        /* whole-filter replacement and its refusals */
        struct {
            struct ip_msfilter f;
            unsigned more[1];
        } f;
        memset(&f, 0, sizeof(f));
        f.f.imsf_multiaddr = g2;
        f.f.imsf_interface = LOOPBACK;
        f.f.imsf_fmode = 2;
        f.f.imsf_numsrc = 1;
        f.f.imsf_slist[0] = s1;
        join(s, g2);
        int badmode = err_of(setsockopt(s, SOL_IP, IP_MSFILTER, &f, sizeof(f)));
        f.f.imsf_numsrc = 2;
        f.f.imsf_fmode = MCAST_EXCLUDE;
        int toolong = err_of(setsockopt(s, SOL_IP, IP_MSFILTER, &f, IP_MSFILTER_SIZE(1)));
        f.f.imsf_numsrc = 11;
        int toomany = err_of(setsockopt(s, SOL_IP, IP_MSFILTER, &f, sizeof(f)));
        f.f.imsf_numsrc = 1;
        int ex = err_of(setsockopt(s, SOL_IP, IP_MSFILTER, &f, IP_MSFILTER_SIZE(1)));
        f.f.imsf_fmode = MCAST_INCLUDE;
        f.f.imsf_numsrc = 0;
        int empty = err_of(setsockopt(s, SOL_IP, IP_MSFILTER, &f, IP_MSFILTER_SIZE(0)));
        struct ip_mreqn lv2 = {g2, 0, lo_index};
        int gone = err_of(setsockopt(s, SOL_IP, IP_DROP_MEMBERSHIP, &lv2, sizeof(lv2)));
        tap_ok(full == ENOBUFS && stopped_at == 11 && !d1 && d2 == 0 && dropped == EADDRNOTAVAIL && badmode == EINVAL &&
                   toolong == EINVAL && toomany == ENOBUFS && !ex && !empty && gone == EADDRNOTAVAIL,
               "the 11th source ENOBUFS (%d), the last INCLUDE source leaving drops the membership (%d), "
               "IP_MSFILTER: mode 2 EINVAL (%d), short EINVAL (%d), too many ENOBUFS (%d), INCLUDE with none leaves",
               full, dropped, badmode, toolong, toomany);
        close(s);
    }

    /* datagrams to a group */
    {
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        int plain = receiver(), inc = receiver(), exc = receiver(), other = receiver();
        int off = 0;
        setsockopt(other, SOL_IP, IP_MULTICAST_LOOP, &off, sizeof(off)); /* only affects its own sends */
        int e0 = send_to_group(tx, g1, "before");
        int before = got(plain, "before") + got(inc, "before") + got(exc, "before") + got(other, "before");
        join(plain, g1);
        int a = source_op(inc, IP_ADD_SOURCE_MEMBERSHIP, g1, LOOPBACK);
        int b = source_op(exc, IP_BLOCK_SOURCE, g1, LOOPBACK);
        int jb = join(exc, g1);
        b = b ? source_op(exc, IP_BLOCK_SOURCE, g1, LOOPBACK) : b;
        int e1 = send_to_group(tx, g1, "one");
        int r_plain = got(plain, "one"), r_inc = got(inc, "one"), r_exc = got(exc, "one");
        tap_ok(!e0 && !before && !e1 && !a && !b && !jb && r_plain >= 1 && r_inc >= 1 && r_exc == 0,
               "a datagram to a group nobody joined reaches no socket; once joined: a plain member and an INCLUDE "
               "member of the source get it, the member blocking the source does not (%d %d %d %d)",
               e1, r_plain, r_inc, r_exc);
        int e2 = send_to_group(tx, g2, "two");
        int r2 = got(plain, "two") + got(inc, "two") + got(exc, "two") + got(other, "two");
        /* another source the INCLUDE member did not list */
        struct sockaddr_in me = sin_of(LOOPBACK, 0);
        int tx2 = socket(AF_INET, SOCK_DGRAM, 0);
        bind(tx2, &me, sizeof(me));
        int blocked = source_op(inc, IP_ADD_SOURCE_MEMBERSHIP, g1, grp(10, 0, 0, 5));
        int dropsrc = source_op(inc, IP_DROP_SOURCE_MEMBERSHIP, g1, LOOPBACK);
        int e3 = send_to_group(tx2, g1, "three");
        int r3_inc = got(inc, "three"), r3_plain = got(plain, "three");
        tap_ok(!e2 && r2 == 0 && !blocked && !dropsrc && !e3 && r3_inc == 0 && r3_plain >= 1,
               "a group the device has not joined reaches nobody (%d); an INCLUDE member no longer listing the "
               "source misses it (%d)",
               r2, r3_inc);
        close(plain);
        close(inc);
        close(exc);
        int e4 = send_to_group(tx, g1, "after");
        int r4 = got(other, "after");
        tap_ok(!e4 && r4 == 0, "after every member left, the group reaches nobody (%d)", r4);
        close(other);
        close(tx);
        close(tx2);
    }
    return tap_done();
}
