/* UDP and ICMP over the loopback device: echo through unconnected and
 * connected sockets, port binding rules, ICMP port-unreachable reaching a
 * connected socket and its error queue, UDP-Lite coverage, and the
 * /proc/net listings and counters. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <tap.h>
#include <uapi/asm/in.h>
#include <unistd.h>
#include "util.h"
#include "inet_util.h"
#include "inet_proc.h"

#define LOOPBACK 0x0100007Fu /* 127.0.0.1 in network order */

static int bound_udp(int proto, unsigned short port, unsigned short *out_port)
{
    int s = socket(AF_INET, SOCK_DGRAM, proto);
    struct sockaddr_in a = sin_of(LOOPBACK, port);
    if (s < 0 || bind(s, &a, sizeof(a)) < 0)
        return -1;
    socklen_t len = sizeof(a);
    getsockname(s, &a, &len);
    if (out_port)
        *out_port = be16(a.sin_port);
    return s;
}

/* A UDP socket bound to addr:port with the given reuse option set. */
static int reuse_proto(int proto, unsigned addr, unsigned short port, int opt)
{
    int s = socket(AF_INET, SOCK_DGRAM, proto), on = 1;
    struct sockaddr_in a = sin_of(addr, port);
    if (s < 0 || setsockopt(s, SOL_SOCKET, opt, &on, sizeof(on)) < 0 || bind(s, &a, sizeof(a)) < 0) {
        tap_diag("bind %08x:%u: %d", addr, port, errno);
        return -1;
    }
    return s;
}

static int reuse_udp(unsigned addr, unsigned short port, int opt) { return reuse_proto(0, addr, port, opt); }

/* Which of `socks` holds a datagram (-1: none, -2: more than one); each
 * one found is read. */
static int which_got(const int *socks, int n)
{
    char b[64];
    int got = -1;
    struct pollfd pfd[16];
    for (int i = 0; i < n; i++)
        pfd[i] = (struct pollfd){.fd = socks[i], .events = POLLIN};
    poll(pfd, (unsigned)n, 1000); /* loopback delivers after the send returns */
    for (int i = 0; i < n; i++)
        if (recv(socks[i], b, sizeof(b), MSG_DONTWAIT) >= 0)
            got = got == -1 ? i : -2;
    return got;
}

static int send_from(int s, unsigned addr, unsigned short port)
{
    struct sockaddr_in to = sin_of(addr, port);
    return sendto(s, "d", 1, 0, &to, sizeof(to)) == 1 ? 0 : -1;
}

/* The receive lookup's preferences, with the port's chain short and then
 * longer than ten socks (where the address-and-port table is searched):
 * an exact bound address beats the wildcard, a connected socket beats
 * both for its own peer. */
static void lookup_preferences(int extra)
{
    const unsigned short P = 45000 + (unsigned short)extra;
    int crowd[16];
    for (int i = 0; i < extra; i++) /* 127.0.0.10 onwards: never addressed below */
        crowd[i] = reuse_udp(LOOPBACK + ((unsigned)(10 + i) << 24), P, SO_REUSEADDR);
    int socks[3];
    socks[0] = reuse_udp(LOOPBACK, P, SO_REUSEADDR); /* 127.0.0.1:P */
    socks[1] = reuse_udp(0, P, SO_REUSEADDR);        /* 0.0.0.0:P */
    unsigned short cport, oport;
    int cli = bound_udp(0, 0, &cport), other = bound_udp(0, 0, &oport);
    socks[2] = reuse_udp(LOOPBACK, P, SO_REUSEADDR); /* then connected to cli */
    struct sockaddr_in peer = sin_of(LOOPBACK, cport);
    int c = connect(socks[2], &peer, sizeof(peer));
    int to_exact, to_wild, from_peer, from_other;
    send_from(other, LOOPBACK, P);
    to_exact = which_got(socks, 3);
    send_from(other, LOOPBACK + (2u << 24), P); /* 127.0.0.2: only the wildcard matches */
    to_wild = which_got(socks, 3);
    send_from(cli, LOOPBACK, P);
    from_peer = which_got(socks, 3);
    send_from(other, LOOPBACK, P);
    from_other = which_got(socks, 3);
    tap_ok(c == 0 && to_exact == 0 && to_wild == 1 && from_peer == 2 && from_other == 0,
           "%d other sockets on the port: exact address %d, wildcard %d, connected peer %d, other peer %d", extra,
           to_exact, to_wild, from_peer, from_other);
    for (int i = 0; i < extra; i++)
        close(crowd[i]);
    for (int i = 0; i < 3; i++)
        close(socks[i]);
    close(cli);
    close(other);
}

/* A wildcard-bound socket that connects takes the route's source address,
 * so it must move to that address's chain of the address-and-port table:
 * with more than ten socks on the port only that chain is searched, and a
 * socket left on the wildcard chain would lose its peer's datagrams to an
 * exact-bound neighbour. Checked for UDP and UDP-Lite. */
static void connected_wildcard(int proto, const char *name)
{
    const unsigned short P = 45100 + (unsigned short)proto;
    int crowd[12];
    for (int i = 0; i < 12; i++)
        crowd[i] = reuse_proto(proto, LOOPBACK + ((unsigned)(10 + i) << 24), P, SO_REUSEADDR);
    int socks[2];
    socks[0] = reuse_proto(proto, LOOPBACK, P, SO_REUSEADDR); /* 127.0.0.1:P */
    socks[1] = reuse_proto(proto, 0, P, SO_REUSEADDR);        /* 0.0.0.0:P, then connected */
    unsigned short cport, oport;
    int cli = bound_udp(proto, 0, &cport), other = bound_udp(proto, 0, &oport);
    struct sockaddr_in peer = sin_of(LOOPBACK, cport), me;
    socklen_t mlen = sizeof(me);
    int c = connect(socks[1], &peer, sizeof(peer));
    getsockname(socks[1], &me, &mlen);
    send_from(cli, LOOPBACK, P);
    int from_peer = which_got(socks, 2);
    send_from(other, LOOPBACK, P);
    int from_other = which_got(socks, 2);
    tap_ok(c == 0 && me.sin_addr.s_addr == LOOPBACK && from_peer == 1 && from_other == 0,
           "%s: a wildcard socket connected among 14 on its port gets its peer's datagrams (%d), others go to the "
           "bound one (%d)",
           name, from_peer, from_other);
    for (int i = 0; i < 12; i++)
        close(crowd[i]);
    close(socks[0]);
    close(socks[1]);
    close(cli);
    close(other);
}

/* The port an unbound UDP socket is given. */
static int autobound_port(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(0, 0);
    socklen_t alen = sizeof(a);
    int port = -1;
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) == 0 && getsockname(s, (struct sockaddr *)&a, &alen) == 0)
        port = be16(a.sin_port);
    close(s);
    return port;
}

int main(void)
{
    tap_plan("inet", 26);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    char buf[256], text[8192];
    tap_ok(lo_up() == 0, "lo up");

    long long in0 = snmp("Udp", "InDatagrams"), out0 = snmp("Udp", "OutDatagrams"), noports0 = snmp("Udp", "NoPorts");

    /* unconnected echo */
    unsigned short sport, cport;
    int srv = bound_udp(0, 0, &sport);
    int cli = bound_udp(0, 0, &cport);
    struct sockaddr_in to = sin_of(LOOPBACK, sport), from;
    socklen_t flen = sizeof(from);
    int n = sendto(cli, "ping", 4, 0, &to, sizeof(to));
    int m = recvfrom(srv, buf, sizeof(buf), 0, &from, &flen);
    tap_ok(srv >= 0 && cli >= 0 && sport >= 32768 && n == 4 && m == 4 && !memcmp(buf, "ping", 4) &&
               from.sin_addr.s_addr == LOOPBACK && be16(from.sin_port) == cport,
           "unconnected sendto/recvfrom on 127.0.0.1 (ephemeral port %u)", sport);
    n = sendto(srv, "pong!", 5, 0, &from, flen);
    m = recv(cli, buf, sizeof(buf), 0);
    tap_ok(n == 5 && m == 5 && !memcmp(buf, "pong!", 5), "the echo comes back to the sender's port");

    /* connected sockets */
    int c2 = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    tap_ok(connect(c2, &to, sizeof(to)) == 0 && getpeername(c2, &peer, &plen) == 0 && peer.sin_port == to.sin_port &&
               send(c2, "abc", 3, 0) == 3 && recvfrom(srv, buf, sizeof(buf), 0, &from, &flen) == 3 &&
               sendto(srv, "xyz", 3, 0, &from, flen) == 3 && recv(c2, buf, sizeof(buf), 0) == 3 &&
               !memcmp(buf, "xyz", 3),
           "connected send/recv, getpeername");
    /* a datagram from another port does not reach a connected socket */
    struct sockaddr_in c2name;
    socklen_t c2len = sizeof(c2name);
    getsockname(c2, &c2name, &c2len);
    sendto(cli, "stray", 5, 0, &c2name, sizeof(c2name));
    tap_is(recv(c2, buf, sizeof(buf), MSG_DONTWAIT), -1, "a connected socket ignores other peers (EAGAIN: %d)",
           errno);

    /* truncation */
    sendto(cli, "0123456789", 10, 0, &to, sizeof(to));
    struct iovec iov = {buf, 4};
    struct user_msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    n = recvmsg(srv, &mh, 0);
    tap_ok(n == 4 && (mh.msg_flags & MSG_TRUNC), "a short read sets MSG_TRUNC");

    /* binding rules */
    struct sockaddr_in same = sin_of(LOOPBACK, sport);
    int dup = socket(AF_INET, SOCK_DGRAM, 0);
    int r1 = bind(dup, &same, sizeof(same)) < 0 ? errno : 0;
    struct sockaddr_in any = sin_of(0, sport);
    int r2 = bind(dup, &any, sizeof(any)) < 0 ? errno : 0;
    struct sockaddr_in foreign = sin_of(0x0101A8C0, 0); /* 192.168.1.1 is not ours */
    int r3 = bind(dup, &foreign, sizeof(foreign)) < 0 ? errno : 0;
    tap_ok(r1 == EADDRINUSE && r2 == EADDRINUSE && r3 == EADDRNOTAVAIL,
           "bind: a used port -> EADDRINUSE (also the wildcard), a foreign address -> EADDRNOTAVAIL (%d %d %d)", r1,
           r2, r3);

    /* ICMP port unreachable: the connected socket's error and its queue */
    unsigned short dead;
    int tmp = bound_udp(0, 0, &dead);
    close(tmp);
    int e = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    struct sockaddr_in deadto = sin_of(LOOPBACK, dead);
    setsockopt(e, SOL_IP, IP_RECVERR, &on, sizeof(on));
    connect(e, &deadto, sizeof(deadto));
    send(e, "x", 1, 0);
    n = recv(e, buf, sizeof(buf), 0);
    int err1 = errno;
    tap_ok(n == -1 && err1 == ECONNREFUSED, "a send to a closed port: the next receive gives ECONNREFUSED (%d)", err1);
    char cbuf[128];
    struct sockaddr_in offender;
    memset(&mh, 0, sizeof(mh));
    iov.iov_base = buf;
    iov.iov_len = sizeof(buf);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof(cbuf);
    mh.msg_name = &offender;
    mh.msg_namelen = sizeof(offender);
    n = recvmsg(e, &mh, MSG_ERRQUEUE);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    struct sock_extended_err *ee = cm ? (struct sock_extended_err *)CMSG_DATA(cm) : 0;
    tap_ok(n >= 0 && (mh.msg_flags & MSG_ERRQUEUE) && cm && cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR &&
               ee->ee_errno == ECONNREFUSED && ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == 3 &&
               ee->ee_code == 3 && offender.sin_addr.s_addr == LOOPBACK && be16(offender.sin_port) == dead,
           "IP_RECVERR: the error queue holds the ICMP type 3 code 3 record for 127.0.0.1:%u", dead);
    tap_is(recvmsg(e, &mh, MSG_ERRQUEUE | MSG_DONTWAIT), -1, "the error queue is then empty");

    /* UDP-Lite with partial coverage */
    unsigned short lport;
    int ls = bound_udp(IPPROTO_UDPLITE, 0, &lport);
    int lc = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
    int cov = 12;
    struct sockaddr_in lto = sin_of(LOOPBACK, lport);
    int sc = setsockopt(lc, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov));
    n = sendto(lc, "lite-payload", 12, 0, &lto, sizeof(lto));
    m = recv(ls, buf, sizeof(buf), 0);
    int bad = setsockopt(cli, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov)) < 0 ? errno : 0;
    tap_ok(ls >= 0 && lc >= 0 && sc == 0 && n == 12 && m == 12 && !memcmp(buf, "lite-payload", 12) &&
               bad == ENOPROTOOPT,
           "UDP-Lite with 12-byte coverage delivers; the option is refused on UDP");

    /* /proc/net/udp and the counters */
    read_file("/proc/net/udp", text, sizeof(text));
    char key[32];
    sprintf(key, ": 0100007F:%04X 00000000:0000 07", sport);
    if (!strstr(text, key))
        tap_diag("%.300s", text);
    tap_ok(!strncmp(text, "  sl  local_address rem_address   st tx_queue", 45) && strchr(text, '\n') - text == 127 &&
               strstr(text, key),
           "/proc/net/udp lists the bound socket (%s)", key);
    read_file("/proc/net/udplite", text, sizeof(text));
    sprintf(key, ": 0100007F:%04X ", lport);
    tap_ok(strstr(text, key) != 0, "/proc/net/udplite lists the UDP-Lite socket");
    long long in1 = snmp("Udp", "InDatagrams"), out1 = snmp("Udp", "OutDatagrams"), noports1 = snmp("Udp", "NoPorts");
    tap_ok(in1 - in0 >= 5 && out1 - out0 >= 6 && noports1 - noports0 == 2 && snmp("Icmp", "OutDestUnreachs") >= 1 &&
               snmp("Icmp", "InDestUnreachs") >= 1 && snmp("UdpLite", "InDatagrams") >= 1 &&
               snmp("Ip", "DefaultTTL") == 64,
           "/proc/net/snmp: Udp %lld in, %lld out, %lld no port (the stray one too); ICMP unreachables counted", in1 - in0, out1 - out0,
           noports1 - noports0);
    /* The tunables under /proc/sys/net/ipv4: bounds and the two ranges. */
    static const struct {
        const char *name, *value;
        int err;
    } writes[] = {
        {"ip_default_ttl", "0", -EINVAL},         {"ip_default_ttl", "256", -EINVAL},
        {"ip_default_ttl", "64", 0},              {"igmp_qrv", "0", -EINVAL},
        {"icmp_msgs_per_sec", "-1", -EINVAL},     {"ip_local_port_range", "40000 30000", -EINVAL},
        {"ip_local_port_range", "0 100", -EINVAL}, {"ping_group_range", "-1 5", -EINVAL},
        {"ping_group_range", "100 50", 0},
    };
    int refused = 0;
    for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
        int e = write_sysctl(writes[i].name, writes[i].value);
        if (e != writes[i].err) {
            tap_diag("%s = %s: %d, want %d", writes[i].name, writes[i].value, e, writes[i].err);
            refused++;
        }
    }
    tap_ok(refused == 0 && !strcmp(read_sysctl("ip_local_port_range"), "32768\t61000\n") &&
               !strcmp(read_sysctl("ping_group_range"), "1\t0\n") && !strcmp(read_sysctl("inet_peer_minttl"), "120\n"),
           "net/ipv4 sysctls refuse out-of-range values; an inverted ping group range reads back as 1 0");
    int w1 = write_sysctl("ip_local_port_range", "40000 40001");
    int p1 = autobound_port();
    int w2 = write_sysctl("ip_local_reserved_ports", "40000");
    int p2 = autobound_port();
    write_sysctl("ip_local_reserved_ports", "0");
    int w3 = write_sysctl("ip_local_port_range", "32768 61000");
    tap_ok(!w1 && (p1 == 40000 || p1 == 40001) && !w2 && p2 == 40001 && !w3,
           "automatic ports come from ip_local_port_range and skip ip_local_reserved_ports (%d %d)", p1, p2);
    tap_ok(strlen(read_sysctl("udp_mem")) > 5 && atoi(read_sysctl("udp_rmem_min")) == 4096 &&
               atoi(read_sysctl("icmp_ratemask")) == 6168 && atoi(read_sysctl("icmp_echo_ignore_broadcasts")) == 1,
           "udp_mem, udp_rmem_min and the ICMP values are listed");

    /* The receive lookup: short chains, then the second table. */
    lookup_preferences(0);
    lookup_preferences(11);
    connected_wildcard(IPPROTO_UDP, "UDP");
    connected_wildcard(IPPROTO_UDPLITE, "UDP-Lite");

    /* Port reuse: a group of two shares the flows, each flow staying on
     * one member. */
    {
        const unsigned short Q = 45100;
        int grp[2] = {reuse_udp(LOOPBACK, Q, SO_REUSEPORT), reuse_udp(LOOPBACK, Q, SO_REUSEPORT)};
        int plain = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in qa = sin_of(LOOPBACK, Q);
        int refused = bind(plain, &qa, sizeof(qa)) < 0 ? errno : 0;
        int hits[2] = {0, 0}, steady = 1;
        for (int f = 0; f < 16; f++) {
            int c = bound_udp(0, 0, 0), first = -1;
            for (int k = 0; k < 3; k++) {
                send_from(c, LOOPBACK, Q);
                int w = which_got(grp, 2);
                if (w < 0 || (first >= 0 && w != first))
                    steady = 0;
                if (w >= 0)
                    hits[w]++, first = w;
            }
            close(c);
        }
        tap_ok(grp[0] >= 0 && grp[1] >= 0 && refused == EADDRINUSE && steady && hits[0] && hits[1],
               "SO_REUSEPORT: both bind, a plain socket is refused (%d), 16 flows split %d/%d, each on one socket",
               refused, hits[0], hits[1]);
        close(grp[0]);
        close(grp[1]);
        close(plain);
    }

    /* Disconnecting keeps a port chosen by bind, and drops one a connect
     * chose. */
    {
        int b = bound_udp(0, 45200, 0), a = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in unspec = sin_of(0, 0), nm;
        unspec.sin_family = AF_UNSPEC;
        connect(b, &to, sizeof(to));
        connect(a, &to, sizeof(to));
        int r1 = connect(b, &unspec, sizeof(unspec)), r2 = connect(a, &unspec, sizeof(unspec));
        socklen_t nl = sizeof(nm);
        getsockname(b, &nm, &nl);
        unsigned short bport = be16(nm.sin_port);
        nl = sizeof(nm);
        getsockname(a, &nm, &nl);
        unsigned short aport = be16(nm.sin_port);
        int c = bound_udp(0, 0, 0);
        send_from(c, LOOPBACK, 45200);
        int got = which_got(&b, 1) == 0;
        tap_ok(!r1 && !r2 && bport == 45200 && aport == 0 && got == 1,
               "disconnect: the bound port stays (%u, still receiving), the connect-chosen one goes (%u)", bport,
               aport);
        close(a);
        close(b);
        close(c);
    }

    /* The device ioctls: names and indexes, the fields read, a change,
     * refusals. */
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ir;
        memset(&ir, 0, sizeof(ir));
        strcpy(ir.ifr_name, "lo");
        int idx = ioctl(s, SIOCGIFINDEX, &ir) == 0 ? ir.ifr_ifindex : -1;
        memset(&ir, 0, sizeof(ir));
        ir.ifr_ifindex = idx;
        int named = ioctl(s, SIOCGIFNAME, &ir) == 0 && !strcmp(ir.ifr_name, "lo");
        strcpy(ir.ifr_name, "lo");
        int flags = ioctl(s, SIOCGIFFLAGS, &ir) == 0 ? (unsigned short)ir.ifr_flags : -1;
        int mtu = ioctl(s, SIOCGIFMTU, &ir) == 0 ? ir.ifr_mtu : -1;
        int hw = ioctl(s, SIOCGIFHWADDR, &ir) == 0 ? ir.ifr_hwaddr.sa_family : -1;
        strcpy(ir.ifr_name, "lo:1");
        int alias = ioctl(s, SIOCGIFINDEX, &ir) == 0 && ir.ifr_ifindex == idx && !strcmp(ir.ifr_name, "lo:1");
        tap_ok(idx > 0 && named && (flags & 0x9) == 0x9 && mtu > 0 && hw == 772 && alias,
               "SIOCGIFINDEX %d, SIOCGIFNAME back, flags %#x, MTU %d, hardware type %d, an alias name kept", idx,
               flags, mtu, hw);
        strcpy(ir.ifr_name, "lo");
        int q0 = ioctl(s, SIOCGIFTXQLEN, &ir) == 0 ? ir.ifr_qlen : -1;
        ir.ifr_qlen = -1;
        int e1 = ioctl(s, SIOCSIFTXQLEN, &ir) < 0 ? errno : 0;
        ir.ifr_qlen = 500;
        int e2 = ioctl(s, SIOCSIFTXQLEN, &ir) < 0 ? errno : 0;
        int q1 = ioctl(s, SIOCGIFTXQLEN, &ir) == 0 ? ir.ifr_qlen : -1;
        ir.ifr_qlen = q0;
        ioctl(s, SIOCSIFTXQLEN, &ir);
        memset(&ir, 0, sizeof(ir));
        ir.ifr_ifindex = 9999;
        int e3 = ioctl(s, SIOCGIFNAME, &ir) < 0 ? errno : 0;
        strcpy(ir.ifr_name, "nosuch0");
        int e4 = ioctl(s, SIOCGIFINDEX, &ir) < 0 ? errno : 0;
        int e5 = ioctl(s, SIOCGIFMEM, &ir) < 0 ? errno : 0;
        int e6 = ioctl(s, 0x89e0, &ir) < 0 ? errno : 0;
        tap_ok(q0 >= 0 && e1 == EINVAL && !e2 && q1 == 500 && e3 == ENODEV && e4 == ENODEV && e5 == ENOTTY &&
                   e6 == ENOTTY,
               "queue length set (-1 refused) and read back; unknown index/name ENODEV; unknown commands ENOTTY "
               "(%d %d %d %d %d %d)",
               e1, e2, e3, e4, e5, e6);
        struct ifreq list[8];
        struct ifconf ifc;
        ifc.ifc_len = 0;
        ifc.ifc_ifcu.ifcu_buf = 0;
        int need = ioctl(s, SIOCGIFCONF, &ifc) == 0 ? ifc.ifc_len : -1;
        ifc.ifc_len = sizeof(list);
        ifc.ifc_ifcu.ifcu_req = list;
        int got = ioctl(s, SIOCGIFCONF, &ifc) == 0 ? ifc.ifc_len : -1;
        int lo_found = 0;
        for (int i = 0; i < got / (int)sizeof(struct ifreq); i++)
            if (!strcmp(list[i].ifr_name, "lo") && ((struct sockaddr_in *)&list[i].ifr_addr)->sin_addr.s_addr == LOOPBACK)
                lo_found = 1;
        ifc.ifc_len = sizeof(struct ifreq) - 1;
        int none = ioctl(s, SIOCGIFCONF, &ifc) == 0 ? ifc.ifc_len : -1;
        tap_ok(need > 0 && need % 32 == 0 && got == need && lo_found && none == 0,
               "SIOCGIFCONF: %d bytes needed, %d listed with lo at 127.0.0.1; a short buffer gets none", need, got);
        close(s);
    }
    return tap_done();
}
