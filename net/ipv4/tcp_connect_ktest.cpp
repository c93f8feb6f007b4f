/* In-kernel cases of how an active open routes: an unspecified peer or
 * source learnt from one lookup, and the sock's mark, on-link-only flag
 * and transparent any-source flag carried into the flow it keeps. */
#include "ipv4_internal.h"

#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>

namespace {

constexpr u32 LOOP = htonl(0x7f000001);
const u32 FAR_NET = htonl(0x0A620000);  // 10.98.0.0/16, reached through lo at universe scope
const u32 FAR = htonl(0x0A620005);
const u32 FOREIGN = htonl(0x0A610001);  // 10.97.0.1, an address no device has

void lo_up()
{
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        rtnl_lock();
        dev_change_flags(lo, lo->flags | IFF_UP);
        rtnl_unlock();
    }
}

// A route to FAR_NET out of lo with no scope narrower than universe: an
// on-link-only flow may not use it.
int far_route(bool add)
{
    struct fib_config cfg = {};
    cfg.fc_dst = FAR_NET;
    cfg.fc_dst_len = 16;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_oif = init_net.loopback_dev->ifindex;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    rtnl_lock();
    struct fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    int err = add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
    rtnl_unlock();
    return err;
}

struct sockaddr_in addr_of(u32 a, u16 port)
{
    struct sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = a;
    s.sin_port = htons(port);
    return s;
}

struct sockaddr *sa(struct sockaddr_in *a) { return reinterpret_cast<struct sockaddr *>(a); }

struct socket *tcp_socket()
{
    struct socket *s = nullptr;
    return sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) ? nullptr : s;
}

}  // namespace

// Connecting to the unspecified address reaches this host: the one lookup
// fills in the peer and the source, the sock keeps the flow with both,
// with its mark, and the handshake completes against a listener on
// 127.0.0.1.
KTEST(tcp_connect, unspecified_peer_learnt_from_the_route)
{
    lo_up();
    struct socket *lsn = tcp_socket(), *cli = tcp_socket(), *child = nullptr;
    KT_EXPECT_TRUE(t, lsn && cli);
    if (!lsn || !cli) {
        if (lsn)
            sock_release(lsn);
        if (cli)
            sock_release(cli);
        return;
    }
    struct sockaddr_in l = addr_of(LOOP, 40431);
    KT_EXPECT_EQ(t, kernel_bind(lsn, sa(&l), sizeof(l)), 0);
    KT_EXPECT_EQ(t, kernel_listen(lsn, 4), 0);
    cli->sk->sk_mark = 0x5a;
    struct sockaddr_in any = addr_of(0, 40431);
    KT_EXPECT_EQ(t, kernel_connect(cli, sa(&any), sizeof(any), 0), 0);
    const struct inet_sock *inet = inet_sk(cli->sk);
    KT_EXPECT_EQ(t, inet->inet_daddr, LOOP);
    KT_EXPECT_EQ(t, inet->inet_saddr, LOOP);
    KT_EXPECT_EQ(t, inet->inet_rcv_saddr, LOOP);
    const struct flowi4 &fl = inet->cork.fl;
    KT_EXPECT_EQ(t, fl.daddr, LOOP);
    KT_EXPECT_EQ(t, fl.saddr, LOOP);
    KT_EXPECT_EQ(t, fl.flowi4_mark, 0x5au);
    KT_EXPECT_EQ(t, fl.flowi4_proto, IPPROTO_TCP);
    KT_EXPECT_EQ(t, fl.fl4_sport, inet->inet_sport);
    KT_EXPECT_EQ(t, kernel_accept(lsn, &child, 0), 0);
    if (child)
        sock_release(child);
    sock_release(cli);
    sock_release(lsn);
}

// A sock that asked for on-link destinations only cannot reach a network
// whose route has universe scope (the plain sock can), and fails as an
// unroutable connect; a transparent sock may connect from an address no
// device holds, which an ordinary sock may not even route from.
KTEST(tcp_connect, flow_flags_of_the_sock)
{
    lo_up();
    KT_EXPECT_EQ(t, far_route(true), 0);
    struct {
        const char *what;
        bool dontroute, transparent;
        u32 bind_to, peer;
        int want;
    } const cases[] = {
        {"plain to a gateway-scope network", false, false, 0, FAR, -EINPROGRESS},
        {"on-link only to the same network", true, false, 0, FAR, -ENETUNREACH},
        {"on-link only to this host", true, false, 0, LOOP, -EINPROGRESS},
        {"transparent from a foreign source", false, true, FOREIGN, LOOP, -EINPROGRESS},
        {"foreign source without transparency", false, false, FOREIGN, LOOP, -EINVAL},
    };
    for (const auto &c : cases) {
        struct socket *s = tcp_socket();
        KT_EXPECT_TRUE(t, s);
        if (!s)
            break;
        if (c.dontroute)
            sock_set_flag(s->sk, SOCK_LOCALROUTE);
        if (c.transparent)
            inet_sk(s->sk)->transparent = 1;
        if (c.bind_to) {
            // Bind through the sock's own fields: an ordinary sock could
            // not bind a foreign address at all.
            inet_sk(s->sk)->inet_saddr = inet_sk(s->sk)->inet_rcv_saddr = c.bind_to;
        }
        const u64 noroute = snmp_fold_field64(init_net.mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES,
                                              offsetof(struct ipstats_mib, syncp));
        struct sockaddr_in to = addr_of(c.peer, 40432);
        int err = kernel_connect(s, sa(&to), sizeof(to), O_NONBLOCK);
        // Cases run before may leave an on-link route that covers the
        // far network through another device: that one may be taken,
        // never the universe-scope one through lo.
        const struct dst_entry *dst = s->sk->sk_dst_cache;
        if (c.want == -ENETUNREACH && err == -EINPROGRESS && dst && dst->dev != init_net.loopback_dev) {
            sock_release(s);
            continue;
        }
        if (err != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: connect gave %d, want %d", c.what, err, c.want);
        const u64 counted = snmp_fold_field64(init_net.mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES,
                                              offsetof(struct ipstats_mib, syncp)) - noroute;
        if (counted != (c.want == -ENETUNREACH ? 1u : 0u))
            ktest_fail(t, __FILE__, __LINE__, "%s: OutNoRoutes moved by %llu", c.what, (unsigned long long)counted);
        if (c.want == -EINPROGRESS && c.transparent &&
            !(inet_sk(s->sk)->cork.fl.flowi4_flags & FLOWI_FLAG_ANYSRC))
            ktest_fail(t, __FILE__, __LINE__, "%s: the flow lacks the any-source flag", c.what);
        sock_release(s);
    }
    KT_EXPECT_EQ(t, far_route(false), 0);
}
