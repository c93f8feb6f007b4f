/* Socket costs, reported like the bench program's: a 64-byte round trip
 * over a UNIX stream socket pair between two processes (compare the pipe
 * round trip), a routing-netlink link dump (RTM_GETLINK) read to its end,
 * a 64-byte UDP datagram sent to a socket of the same process over the
 * loopback device and read back, a 20,000-byte one over lo at a 1500-byte
 * MTU with lo's UDP fragmentation offload on (one packet) and off
 * (fragments, reassembled), and a route lookup (connect() of a UDP
 * socket, which looks the destination up in the forwarding table among a
 * few dozen routes). */
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tap.h>
#include <uapi/asm/ethtool.h>
#include <uapi/asm/in.h>
#include <unistd.h>

#include "benchtime.h"
#include "nlutil.h"

static int sv[2];
static char msg[64];

static int unix_round_trip(void)
{
    return write(sv[0], msg, sizeof(msg)) == sizeof(msg) && read(sv[0], msg, sizeof(msg)) == sizeof(msg);
}

static int nlfd;
static int getlink_dump(void)
{
    static unsigned seq;
    struct nlreq r;
    nl_init(&r, RTM_GETLINK, NLM_F_DUMP, sizeof(struct ifinfomsg), ++seq);
    return nl_send(nlfd, &r) > 0 && nl_walk(nlfd, 0, 0) == 0;
}

static int s_srv, s_cli, s_conn;
static struct sockaddr_in to, far;
static char msg[64];

static int udp_send_recv(void)
{
    return sendto(s_cli, msg, sizeof(msg), 0, &to, sizeof(to)) == sizeof(msg) &&
           recv(s_srv, msg, sizeof(msg), 0) == sizeof(msg);
}

static char large[20000];

static int udp_send_recv_large(void)
{
    return sendto(s_cli, large, sizeof(large), 0, &to, sizeof(to)) == sizeof(large) &&
           recv(s_srv, large, sizeof(large), 0) == sizeof(large);
}

/* lo's MTU and UDP fragmentation offload. */
static void set_lo(int fd, int mtu, unsigned ufo)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = mtu;
    ioctl(fd, SIOCSIFMTU, &ifr);
    struct ethtool_value v = {ETHTOOL_SUFO, ufo};
    ifr.ifr_ifru.ifru_data = (void *)&v;
    ioctl(fd, SIOCETHTOOL, &ifr);
}

static int route_lookup(void) { return connect(s_conn, &far, sizeof(far)) == 0; }

static void add_route(int nl, unsigned dst, int len)
{
    struct {
        struct nlmsghdr h;
        struct rtmsg rtm;
        char attrs[64];
    } r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    r.h.nlmsg_type = RTM_NEWROUTE;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK;
    r.rtm.rtm_family = AF_INET;
    r.rtm.rtm_dst_len = len;
    r.rtm.rtm_table = RT_TABLE_MAIN;
    r.rtm.rtm_scope = RT_SCOPE_LINK;
    r.rtm.rtm_type = RTN_UNICAST;
    int oif = 1;
    nl_attr((struct nlreq *)&r, RTA_DST, &dst, 4);
    nl_attr((struct nlreq *)&r, RTA_OIF, &oif, 4);
    nl_send(nl, (struct nlreq *)&r);
    nl_walk(nl, 0, 0);
}

int main(void)
{
    tap_plan("sockbench", 6);
    int ok = socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0;
    pid_t echo = ok ? fork() : -1;
    if (echo == 0) {
        close(sv[0]);
        char buf[64];
        int n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0 && write(sv[1], buf, n) == n)
            ;
        _exit(0);
    }
    close(sv[1]);
    tap_ok(echo > 0 && measure("unix_stream_round_trip_64", unix_round_trip, 64), "unix_round_trip");
    close(sv[0]);
    int st;
    if (echo > 0)
        wait4(echo, &st, 0, 0);
    nlfd = nl_open(NETLINK_ROUTE, 0);
    tap_ok(nlfd >= 0 && measure("rtm_getlink_dump", getlink_dump, 16), "rtm_getlink_dump");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = 0x9;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
    s_srv = socket(AF_INET, SOCK_DGRAM, 0);
    s_cli = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = 0x0100007F;
    to.sin_port = 0x3930;
    ok = bind(s_srv, &to, sizeof(to)) == 0;
    tap_ok(ok && measure("udp_send_recv_64", udp_send_recv, 64), "udp_send_recv_64");
    set_lo(fd, 1500, 1);
    tap_ok(ok && measure("udp_send_recv_20000_offload", udp_send_recv_large, 8), "udp_send_recv_20000_offload");
    set_lo(fd, 1500, 0);
    tap_ok(ok && measure("udp_send_recv_20000_fragments", udp_send_recv_large, 8), "udp_send_recv_20000_fragments");
    set_lo(fd, 65536, 1);
    int nl = nl_open(NETLINK_ROUTE, 0);
    for (int i = 0; i < 32; i++)
        add_route(nl, 0x0A | (unsigned)i << 8 | (unsigned)(i * 7) << 16, 24);
    add_route(nl, 0x0000140A, 24);
    s_conn = socket(AF_INET, SOCK_DGRAM, 0);
    far = to;
    far.sin_addr.s_addr = 0x0900140A; /* 10.20.0.9 */
    tap_ok(measure("udp_connect_route_lookup", route_lookup, 64), "udp_connect_route_lookup");
    return tap_done();
}
