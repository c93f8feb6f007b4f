/* In-kernel cases of the IPsec calls on the IPv4 paths, over loopback with
 * the transform framework's services steered by the test image: what a
 * refused inbound check drops and counts for each kind of receiver, the
 * reverse check of ICMP errors under an association that carries them,
 * output lookups refused at connect and send (and the route they leave),
 * the route of ICMP errors, re-routing after a filter, and the ESP-in-UDP
 * receive hook with the transform handler chains. */
#include "ipv4_internal.h"

#include "../xfrm/xfrm_test.h"

#include <net/checksum.h>
#include <net/igmp.h>
#include <net/tcp.h>
#include <uapi/asm/in.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

extern "C" int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);

namespace {

constexpr u32 LOOP = htonl(0x7f000001);
constexpr u16 SPORT = 40010;

unsigned long udp_ctr(int f) { return snmp_fold_field(init_net.mib.udp_statistics, f); }
unsigned long icmp_ctr(int f) { return snmp_fold_field(init_net.mib.icmp_statistics, f); }
unsigned long tcp_ctr(int f) { return snmp_fold_field(init_net.mib.tcp_statistics, f); }
u64 ip_ctr(int f) { return snmp_fold_field64(init_net.mib.ip_statistics, f, offsetof(struct ipstats_mib, syncp)); }

void lo_up()
{
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        rtnl_lock();
        dev_change_flags(lo, lo->flags | IFF_UP);  // and it takes 127.0.0.1
        rtnl_unlock();
    }
}

// Loopback traffic is exempt from the inbound policies by its device's
// "disable_policy" setting; the cases turn it off (or on) for their
// length. Routes take the setting when made, so cached ones are flushed.
void lo_exempt(bool on)
{
    struct in_device *in_dev = __in_dev_get_rtnl(init_net.loopback_dev);
    if (!in_dev)
        return;
    in_dev->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = on;
    rt_cache_flush(&init_net);
}

struct LoChecked {
    int saved = 1;
    LoChecked()
    {
        lo_up();
        struct in_device *in_dev = __in_dev_get_rtnl(init_net.loopback_dev);
        if (in_dev)
            saved = in_dev->cnf.data[IPV4_DEVCONF_NOPOLICY - 1];
        lo_exempt(false);
    }
    ~LoChecked() { lo_exempt(saved); }
    LoChecked(const LoChecked &) = delete;
    LoChecked &operator=(const LoChecked &) = delete;
};

struct sockaddr_in loop_addr(u16 port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = LOOP;
    a.sin_port = htons(port);
    return a;
}

struct sockaddr *sa(struct sockaddr_in *a) { return reinterpret_cast<struct sockaddr *>(a); }

// A datagram from 127.0.0.1 to itself carrying l4 as its transport part,
// its header summed; data at the IP header.
struct sk_buff *loop_packet(u8 proto, const u8 *l4, unsigned int l4len)
{
    struct sk_buff *skb = alloc_skb(64 + sizeof(struct iphdr) + l4len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr) + l4len));
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, sizeof(struct iphdr));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(sizeof(struct iphdr) + l4len));
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = LOOP;
    iph->daddr = LOOP;
    ip_send_check(iph);
    memcpy(iph + 1, l4, l4len);
    return skb;
}

// Hands the datagram to IPv4 as loopback's receive would: with the
// route it was sent by, so no input route is looked up.
void deliver(struct sk_buff *skb)
{
    struct net_device *lo = init_net.loopback_dev;
    struct flowi4 fl = {};
    fl.daddr = LOOP;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return;
    }
    skb_dst_set(skb, &rt->dst);
    skb->dev = lo;
    skb->protocol = htons(ETH_P_IP);
    skb->pkt_type = PACKET_HOST;
    local_bh_disable();
    ip_rcv(skb, lo, nullptr, lo);
    local_bh_enable();
}

void put16(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

void seal_icmp(u8 *ic, unsigned int len)
{
    ic[2] = ic[3] = 0;
    const u16 sum = csum_fold(csum_partial(ic, (int)len, 0));
    memcpy(ic + 2, &sum, 2);
}

// The transport part of a small datagram of each protocol the cases use.
unsigned int build_l4(u8 proto, u16 dport, u8 *l4)
{
    memset(l4, 0, 20);
    switch (proto) {
    case IPPROTO_UDP:
        put16(l4, SPORT);
        put16(l4 + 2, dport);
        put16(l4 + 4, 12);  // checksum 0: none
        return 12;
    case IPPROTO_TCP:
        put16(l4, SPORT);
        put16(l4 + 2, dport);
        l4[7] = 1;        // sequence
        l4[12] = 5 << 4;  // header words
        l4[13] = 0x02;    // SYN
        put16(l4 + 14, 8192);
        return 20;
    case IPPROTO_ICMP:
        l4[0] = ICMP_ECHO;
        seal_icmp(l4, 12);
        return 12;
    case IPPROTO_IGMP:
        l4[0] = IGMP_HOST_MEMBERSHIP_QUERY;
        seal_icmp(l4, 8);
        return 8;
    default:
        return 8;
    }
}

unsigned int rt_refs(void)
{
    struct flowi4 fl = {};
    fl.daddr = LOOP;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl);
    if (IS_ERR(rt))
        return 0;
    unsigned int refs = (unsigned int)atomic_read(&rt->dst.__refcnt) - 1;
    ip_rt_put(rt);
    return refs;
}

enum class receiver { none, udp, raw, tcp };
enum class effect { queued, ip_delivered, ip_unknown, udp_noports, icmp_in, tcp_resets, tcp_out };

unsigned long effect_count(effect e, struct socket *sock)
{
    switch (e) {
    case effect::queued:
        return skb_queue_len(&sock->sk->sk_receive_queue);
    case effect::ip_delivered:
        return (unsigned long)ip_ctr(IPSTATS_MIB_INDELIVERS);
    case effect::ip_unknown:
        return (unsigned long)ip_ctr(IPSTATS_MIB_INUNKNOWNPROTOS);
    case effect::udp_noports:
        return udp_ctr(UDP_MIB_NOPORTS);
    case effect::icmp_in:
        return icmp_ctr(ICMP_MIB_INMSGS);
    case effect::tcp_resets:
        return tcp_ctr(TCP_MIB_OUTRSTS);
    case effect::tcp_out:
        return tcp_ctr(TCP_MIB_OUTSEGS);
    }
    return 0;
}

// A receiver of the kind, bound to port (or listening there), or none.
struct socket *open_receiver(receiver r, u8 proto, u16 port)
{
    struct socket *sock = nullptr;
    struct sockaddr_in a = loop_addr(port);
    switch (r) {
    case receiver::none:
        return nullptr;
    case receiver::udp:
        if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0 &&
            kernel_bind(sock, sa(&a), sizeof(a)) == 0)
            return sock;
        break;
    case receiver::raw:
        if (sock_create_kern(&init_net, AF_INET, SOCK_RAW, proto, &sock) == 0)
            return sock;
        break;
    case receiver::tcp:
        if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0 &&
            kernel_bind(sock, sa(&a), sizeof(a)) == 0 && kernel_listen(sock, 4) == 0)
            return sock;
        break;
    }
    if (sock)
        sock_release(sock);
    return nullptr;
}

}  // namespace

// Every kind of receiver runs the inbound check at its step: without
// policies nothing is asked; with them an admitted packet goes on as
// before, and a refused one is dropped where the receiver says, counted
// as it says, and answered with nothing.
KTEST(xfrm, inbound_check_per_receiver)
{
    LoChecked lo;
    const struct {
        const char *name;
        u8 proto;
        receiver r;
        u16 port;
        effect admitted;
        bool udp_error;  // a refusal counts a UDP input error
        bool sock_drop;  // and a drop on the sock
    } cases[] = {
        {"udp to a sock", IPPROTO_UDP, receiver::udp, 40001, effect::queued, true, true},
        {"udp to no sock", IPPROTO_UDP, receiver::none, 40002, effect::udp_noports, true, false},
        {"raw", 253, receiver::raw, 0, effect::queued, false, true},
        {"no handler", 252, receiver::none, 0, effect::ip_unknown, false, false},
        {"checked by IP", IPPROTO_IGMP, receiver::none, 0, effect::ip_delivered, false, false},
        {"icmp", IPPROTO_ICMP, receiver::none, 0, effect::icmp_in, false, false},
        {"tcp to no sock", IPPROTO_TCP, receiver::none, 40004, effect::tcp_resets, false, false},
        {"tcp to a listener", IPPROTO_TCP, receiver::tcp, 40003, effect::tcp_out, false, false},
    };
    enum class mode { no_policies, exempt, admitted, refused };
    const mode modes[] = {mode::no_policies, mode::exempt, mode::admitted, mode::refused};
    for (const auto &c : cases) {
        for (mode m : modes) {
            struct socket *sock = open_receiver(c.r, c.proto, c.port);
            if (c.r != receiver::none && !sock) {
                ktest_fail(t, __FILE__, __LINE__, "%s: no receiver", c.name);
                continue;
            }
            XfrmTestScope scope(m != mode::no_policies);
            if (m == mode::refused || m == mode::exempt)
                xfrm_test.refuse = 1u << XFRM_POLICY_IN;
            if (m == mode::exempt)
                lo_exempt(true);
            u8 l4[20];
            const unsigned int len = build_l4(c.proto, c.port, l4);
            struct sk_buff *skb = loop_packet(c.proto, l4, len);
            if (c.proto == IPPROTO_TCP)
                skb->ip_summed = CHECKSUM_UNNECESSARY;
            const unsigned long before = effect_count(c.admitted, sock);
            const unsigned long udp_err = udp_ctr(UDP_MIB_INERRORS), icmp_out = icmp_ctr(ICMP_MIB_OUTMSGS);
            const unsigned long resets = tcp_ctr(TCP_MIB_OUTRSTS);
            const int drops = sock ? atomic_read(&sock->sk->sk_drops) : 0;
            deliver(skb);
            const unsigned long after = effect_count(c.admitted, sock);
            if (m == mode::refused) {
                if (after != before || xfrm_test.checks != 1 || xfrm_test.checked_dir != XFRM_POLICY_IN ||
                    xfrm_test.checked_sk != (sock ? sock->sk : nullptr))
                    ktest_fail(t, __FILE__, __LINE__, "%s: refused packet went on (%lu -> %lu, %u checks)", c.name,
                               before, after, xfrm_test.checks);
                KT_EXPECT_EQ(t, udp_ctr(UDP_MIB_INERRORS), udp_err + (c.udp_error ? 1 : 0));
                KT_EXPECT_EQ(t, sock ? atomic_read(&sock->sk->sk_drops) : 0, drops + (c.sock_drop ? 1 : 0));
                KT_EXPECT_EQ(t, icmp_ctr(ICMP_MIB_OUTMSGS), icmp_out);
                KT_EXPECT_EQ(t, tcp_ctr(TCP_MIB_OUTRSTS), resets);
            } else {
                if (after <= before || (m == mode::admitted) != (xfrm_test.checks != 0))
                    ktest_fail(t, __FILE__, __LINE__, "%s (mode %d): %lu -> %lu, %u checks", c.name, (int)m, before,
                               after, xfrm_test.checks);
            }
            if (m == mode::exempt)
                lo_exempt(false);
            if (sock)
                sock_release(sock);
        }
    }
}

// A sock's own input policy and a packet's security path each make the
// check run though the namespace has no policies; the packet's reference
// to its path goes with it.
KTEST(xfrm, sock_policy_and_security_path_ask)
{
    LoChecked lo;
    XfrmTestScope scope(false);
    struct socket *sock = open_receiver(receiver::udp, IPPROTO_UDP, 40005);
    KT_EXPECT_TRUE(t, sock != nullptr);
    if (!sock)
        return;
    u8 l4[20];
    unsigned int len = build_l4(IPPROTO_UDP, 40005, l4);
    sock->sk->sk_policy[XFRM_POLICY_IN] = reinterpret_cast<struct xfrm_policy *>(&scope);
    deliver(loop_packet(IPPROTO_UDP, l4, len));
    KT_EXPECT_EQ(t, xfrm_test.checks, 1u);
    KT_EXPECT_TRUE(t, xfrm_test.checked_sk == sock->sk);
    KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->sk_receive_queue), 1u);
    // The close lets the framework drop the policy.
    sock_release(sock);

    struct xfrm_state st = {};
    struct sec_path sp = {};
    atomic_set(&sp.refcnt, 1);
    sp.len = 1;
    sp.xvec[0] = &st;
    xfrm_test.refuse = 1u << XFRM_POLICY_IN;
    xfrm_test.checks = 0;
    len = build_l4(IPPROTO_UDP, 40006, l4);
    struct sk_buff *skb = loop_packet(IPPROTO_UDP, l4, len);
    skb->sec_path = &sp;
    secpath_get(&sp);
    const unsigned long noports = udp_ctr(UDP_MIB_NOPORTS);
    deliver(skb);
    KT_EXPECT_EQ(t, xfrm_test.checks, 1u);
    KT_EXPECT_EQ(t, udp_ctr(UDP_MIB_NOPORTS), noports);
    KT_EXPECT_EQ(t, atomic_read(&sp.refcnt), 1);
}

// An ICMP error that the inbound policies refuse still comes in when the
// last association it came through carries ICMP and the flow it quotes,
// read the other way round, is admitted.
KTEST(xfrm, icmp_error_checked_by_quoted_flow)
{
    LoChecked lo;
    const struct {
        u8 state_flags;
        unsigned int refuse;  // direction words refused
        unsigned int quoted;  // bytes after the ICMP header
        bool delivered;
        unsigned int checks;
    } cases[] = {
        {XFRM_STATE_ICMP, 1u << 0, 28, true, 2},
        {XFRM_STATE_ICMP, 1u << 0 | 1u << (0 | XFRM_POLICY_REVERSE), 28, false, 2},
        {0, 1u << 0, 28, false, 1},
        {XFRM_STATE_ICMP, 1u << 0, 12, false, 1},  // too short to quote a header
        {0, 0, 28, true, 1},                       // the path alone makes it ask
    };
    for (const auto &c : cases) {
        XfrmTestScope scope(false);
        xfrm_test.refuse = c.refuse;
        struct xfrm_state st = {};
        st.props.flags = c.state_flags;
        struct sec_path sp = {};
        atomic_set(&sp.refcnt, 1);
        sp.len = 1;
        sp.xvec[0] = &st;
        // Port unreachable about a UDP datagram this host sent.
        u8 ic[8 + 28] = {ICMP_DEST_UNREACH, ICMP_PORT_UNREACH};
        u8 *q = ic + 8;
        q[0] = 0x45;
        put16(q + 2, 28);
        q[8] = 64;
        q[9] = IPPROTO_UDP;
        memcpy(q + 12, &LOOP, 4);
        memcpy(q + 16, &LOOP, 4);
        put16(q + 20, SPORT);
        put16(q + 22, 40007);
        put16(q + 24, 8);
        seal_icmp(ic, 8 + c.quoted);
        struct sk_buff *skb = loop_packet(IPPROTO_ICMP, ic, 8 + c.quoted);
        skb->sec_path = &sp;
        secpath_get(&sp);
        const unsigned long in = icmp_ctr(ICMP_MIB_INMSGS);
        deliver(skb);
        KT_EXPECT_EQ(t, icmp_ctr(ICMP_MIB_INMSGS), in + (c.delivered ? 1 : 0));
        KT_EXPECT_EQ(t, xfrm_test.checks, c.checks);
        if (c.checks == 2) {
            // The second check read the quoted header as the packet's.
            KT_EXPECT_EQ(t, xfrm_test.checked_dir, XFRM_POLICY_IN | XFRM_POLICY_REVERSE);
            KT_EXPECT_EQ(t, xfrm_test.checked_proto, IPPROTO_UDP);
        }
        KT_EXPECT_EQ(t, atomic_read(&sp.refcnt), 1);
    }
}

// An output lookup the policies refuse fails the connect or send that
// asked with its error, and the route it was given is not kept.
KTEST(xfrm, output_lookup_refusal_fails_the_call)
{
    LoChecked lo;
    enum class call { udp_send, udp_connect, raw_send, tcp_connect };
    const struct {
        call c;
        int err;
    } cases[] = {
        {call::udp_send, -EPERM},  {call::udp_send, 0},           {call::udp_connect, -EPERM},
        {call::raw_send, -EAGAIN}, {call::tcp_connect, -EPERM},   {call::tcp_connect, -EHOSTUNREACH},
    };
    for (const auto &c : cases) {
        XfrmTestScope scope(true);
        xfrm_test.lookup_err = c.err;
        const int type = c.c == call::tcp_connect ? SOCK_STREAM : c.c == call::raw_send ? SOCK_RAW : SOCK_DGRAM;
        const int proto = c.c == call::tcp_connect ? IPPROTO_TCP : c.c == call::raw_send ? 253 : IPPROTO_UDP;
        struct socket *sock;
        if (sock_create_kern(&init_net, AF_INET, type, proto, &sock)) {
            ktest_fail(t, __FILE__, __LINE__, "no sock");
            continue;
        }
        const unsigned int refs = rt_refs();
        struct sockaddr_in to = loop_addr(40008);
        int ret;
        if (c.c == call::udp_send || c.c == call::raw_send) {
            char data[8] = {};
            struct msghdr msg = {};
            msg.msg_name = &to;
            msg.msg_namelen = sizeof(to);
            struct kvec v = {data, sizeof(data)};
            ret = kernel_sendmsg(sock, &msg, &v, 1, sizeof(data));
            KT_EXPECT_EQ(t, ret, c.err ? c.err : (int)sizeof(data));
        } else {
            ret = kernel_connect(sock, sa(&to), sizeof(to), O_NONBLOCK);
            if (c.err)
                KT_EXPECT_EQ(t, ret, c.err);
            KT_EXPECT_TRUE(t, !c.err || sock->sk->sk_dst_cache == nullptr);
        }
        // A datagram that went out may bring back an error, whose route
        // is looked up too.
        KT_EXPECT_TRUE(t, c.err ? xfrm_test.lookups == 1 : xfrm_test.lookups >= 1);
        sock_release(sock);
        if (c.err)
            KT_EXPECT_EQ(t, rt_refs(), refs);
    }
}

// The route of an ICMP error: the output policies' answer for the error's
// own flow, else, when the quoted flow can be read, the route a policy
// for ICMP errors gives that flow; a refusal anywhere sends nothing.
KTEST(xfrm, icmp_error_route)
{
    LoChecked lo;
    const struct {
        int first;       // the lookup of the error's own flow
        int decode;      // reading the quoted flow
        int icmp;        // the lookup of the quoted flow for an error
        bool sent;
        unsigned int icmp_lookups;
    } cases[] = {
        {0, -EAFNOSUPPORT, 0, true, 0},    {-EPERM, -EAFNOSUPPORT, 0, false, 0}, {-EINVAL, 0, 0, false, 0},
        {0, 0, -ENOENT, true, 1},          {0, 0, -EPERM, false, 1},             {0, 0, 0, true, 1},
        {-EPERM, 0, 0, true, 1},           {-EPERM, 0, -ENOENT, false, 1},
    };
    const unsigned int refs = rt_refs();
    for (const auto &c : cases) {
        XfrmTestScope scope(false);
        xfrm_test.lookup_err = c.first;
        xfrm_test.decode_err = c.decode;
        xfrm_test.icmp_lookup_err = c.icmp;
        xfrm_test.decoded.saddr = LOOP;
        xfrm_test.decoded.daddr = LOOP;
        xfrm_test.decoded.flowi4_proto = IPPROTO_UDP;
        u8 l4[20];
        const unsigned int len = build_l4(IPPROTO_UDP, 40009, l4);
        const unsigned long out = icmp_ctr(ICMP_MIB_OUTMSGS);
        deliver(loop_packet(IPPROTO_UDP, l4, len));
        if (icmp_ctr(ICMP_MIB_OUTMSGS) != out + (c.sent ? 1 : 0) || xfrm_test.icmp_lookups != c.icmp_lookups)
            ktest_fail(t, __FILE__, __LINE__, "first %d decode %d icmp %d: %lu sent, %u lookups", c.first, c.decode,
                       c.icmp, icmp_ctr(ICMP_MIB_OUTMSGS) - out, xfrm_test.icmp_lookups);
    }
    KT_EXPECT_EQ(t, rt_refs(), refs);
}

// Routing a packet again after a filter changed it: a packet not yet
// transformed passes the output policies when its flow can be read, and a
// refusal leaves it without a route.
KTEST(xfrm, reroute_after_filter)
{
    LoChecked lo;
    const struct {
        bool transformed;
        int decode, lookup;
        int ret;
        unsigned int lookups;
    } cases[] = {
        {false, 0, 0, 0, 1},
        {false, 0, -EPERM, -EPERM, 1},
        {false, -EAFNOSUPPORT, -EPERM, 0, 0},
        {true, 0, -EPERM, 0, 0},
    };
    for (const auto &c : cases) {
        XfrmTestScope scope(false);
        xfrm_test.decode_err = c.decode;
        xfrm_test.lookup_err = c.lookup;
        u8 l4[20];
        const unsigned int len = build_l4(IPPROTO_UDP, 40011, l4);
        struct sk_buff *skb = loop_packet(IPPROTO_UDP, l4, len);
        if (c.transformed)
            IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
        KT_EXPECT_EQ(t, ip_route_me_harder(skb, RTN_UNSPEC), c.ret);
        KT_EXPECT_EQ(t, skb_dst(skb) != nullptr, c.ret == 0);
        KT_EXPECT_EQ(t, xfrm_test.lookups, c.lookups);
        KT_EXPECT_EQ(t, xfrm_test.decodes, c.transformed ? 0u : 1u);
        kfree_skb(skb);
    }
}

namespace {

// Transform handlers that note the order they were offered packets in;
// one passes packets on, the other takes them.
struct handler_log {
    int order[4];
    unsigned int n;
    unsigned int len;  // of the packet taken
    u8 first;          // its first byte
};
struct handler_log hlog;

void note(int prio)
{
    if (hlog.n < 4)
        hlog.order[hlog.n++] = prio;
}
int pass_on(struct sk_buff *) { return note(20), -EINVAL; }
int pass_on_input(struct sk_buff *, int, u32, int) { return note(20), -EINVAL; }
int take(struct sk_buff *skb)
{
    note(10);
    hlog.len = skb->len;
    hlog.first = skb->data[0];
    kfree_skb(skb);
    return 0;
}
int take_input(struct sk_buff *skb, int, u32, int) { return take(skb); }
int no_err(struct sk_buff *, u32) { return 0; }

struct xfrm4_protocol h20 = {pass_on, pass_on_input, nullptr, no_err, nullptr, 20};
struct xfrm4_protocol h10 = {take, take_input, nullptr, no_err, nullptr, 10};
struct xfrm4_protocol h10_again = {take, take_input, nullptr, no_err, nullptr, 10};

}  // namespace

// The first handler of a kind makes the protocol known to IP and the last
// one leaving removes it; handlers are offered packets in falling
// priority, one per priority.
KTEST(xfrm, transform_handler_chains)
{
    LoChecked lo;
    hlog = {};
    KT_EXPECT_TRUE(t, READ_ONCE(inet_protos[IPPROTO_ESP]) == nullptr);
    KT_EXPECT_EQ(t, xfrm4_protocol_register(&h10, IPPROTO_ESP), 0);
    KT_EXPECT_TRUE(t, READ_ONCE(inet_protos[IPPROTO_ESP]) == &esp4_protocol);
    KT_EXPECT_EQ(t, xfrm4_protocol_register(&h20, IPPROTO_ESP), 0);
    KT_EXPECT_EQ(t, xfrm4_protocol_register(&h10_again, IPPROTO_ESP), -EEXIST);
    KT_EXPECT_EQ(t, xfrm4_protocol_register(&h10_again, IPPROTO_UDP), -EINVAL);
    const u8 esp[12] = {0, 0, 1, 0, 0, 0, 0, 1};
    deliver(loop_packet(IPPROTO_ESP, esp, sizeof(esp)));
    KT_EXPECT_EQ(t, hlog.n, 2u);
    KT_EXPECT_EQ(t, hlog.order[0], 20);
    KT_EXPECT_EQ(t, hlog.order[1], 10);
    KT_EXPECT_EQ(t, hlog.len, sizeof(esp));
    KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&h10, IPPROTO_ESP), 0);
    KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&h10, IPPROTO_ESP), -ENOENT);
    KT_EXPECT_TRUE(t, READ_ONCE(inet_protos[IPPROTO_ESP]) == &esp4_protocol);
    // A chain of handlers that all pass the packet on: nothing listens.
    const unsigned long unreach = icmp_ctr(ICMP_MIB_OUTMSGS);
    deliver(loop_packet(IPPROTO_ESP, esp, sizeof(esp)));
    KT_EXPECT_EQ(t, icmp_ctr(ICMP_MIB_OUTMSGS), unreach + 1);
    KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&h20, IPPROTO_ESP), 0);
    KT_EXPECT_TRUE(t, READ_ONCE(inet_protos[IPPROTO_ESP]) == nullptr);
}

// A UDP sock carrying ESP: keep-alives are swallowed, ESP goes to the ESP
// handlers without the UDP header (and the zero marker of the first kind),
// anything else stays UDP; the last kind has no hook of its own.
KTEST(xfrm, esp_in_udp_receive)
{
    LoChecked lo;
    KT_EXPECT_EQ(t, xfrm4_protocol_register(&h10, IPPROTO_ESP), 0);
    const struct {
        int type;
        u8 payload[28];
        unsigned int len;
        bool queued;
        unsigned int esp_len;  // what the ESP handler took, 0: nothing
    } cases[] = {
        {2, {0xFF}, 1, false, 0},
        {2, {0, 0, 0, 0, 9}, 20, true, 0},  // a zero first word marks key exchange
        {2, {0, 0, 0, 7, 9}, 20, false, 20},
        {2, {0, 0, 0, 7, 9}, 8, true, 0},    // too short for ESP
        {2, {0, 0, 0, 7, 9}, 12, false, 0},  // ESP, but shorter than the headers it replaces
        {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 28, false, 20},
        {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 16, true, 0},
        {1, {0, 0, 0, 7}, 28, true, 0},
        {1, {0xFF}, 1, false, 0},
        {3, {0xFF}, 1, true, 0},
    };
    u16 port = 40020;
    for (const auto &c : cases) {
        port++;
        struct socket *sock = open_receiver(receiver::udp, IPPROTO_UDP, port);
        if (!sock) {
            ktest_fail(t, __FILE__, __LINE__, "no sock");
            continue;
        }
        int type = c.type;
        KT_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_UDP, UDP_ENCAP, reinterpret_cast<char *>(&type), sizeof(type)), 0);
        hlog = {};
        u8 l4[8 + 28] = {};
        put16(l4, SPORT);
        put16(l4 + 2, port);
        put16(l4 + 4, (u16)(8 + c.len));
        memcpy(l4 + 8, c.payload, c.len);
        deliver(loop_packet(IPPROTO_UDP, l4, 8 + c.len));
        if ((skb_queue_len(&sock->sk->sk_receive_queue) != 0) != c.queued || hlog.len != c.esp_len)
            ktest_fail(t, __FILE__, __LINE__, "kind %d, %u bytes: %u queued, %u to ESP", c.type, c.len,
                       skb_queue_len(&sock->sk->sk_receive_queue), hlog.len);
        if (c.esp_len)
            KT_EXPECT_EQ(t, hlog.first, 0);  // the handler starts at the SPI
        sock_release(sock);
    }
    KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&h10, IPPROTO_ESP), 0);
}

namespace {

unsigned int bundle_sends;
bool bundle_rerouted;

int bundle_output(struct sock *, struct sk_buff *skb)
{
    bundle_sends++;
    bundle_rerouted = (IPCB(skb)->flags & IPSKB_REROUTED) != 0;
    kfree_skb(skb);
    return 0;
}

}  // namespace

// A route the output policies replaced by a bundle sends through the
// bundle's own output, marked so that the post-routing hook does not see
// the packet twice.
KTEST(xfrm, bundle_takes_its_own_output)
{
    LoChecked lo;
    struct flowi4 fl = {};
    fl.daddr = LOOP;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl);
    KT_EXPECT_TRUE(t, !IS_ERR(rt));
    if (IS_ERR(rt))
        return;
    struct dst_entry *bundle = ipv4_blackhole_route(&init_net, &rt->dst);
    KT_EXPECT_TRUE(t, !IS_ERR(bundle));
    if (IS_ERR(bundle))
        return;
    int state;  // stands for the bundle's association
    bundle->xfrm = &state;
    bundle->output = bundle_output;
    bundle_sends = 0;
    u8 l4[20];
    const unsigned int len = build_l4(IPPROTO_UDP, 40030, l4);
    struct sk_buff *skb = loop_packet(IPPROTO_UDP, l4, len);
    skb_dst_set(skb, dst_clone(bundle));
    KT_EXPECT_EQ(t, ip_output(nullptr, skb), 0);
    KT_EXPECT_EQ(t, bundle_sends, 1u);
    KT_EXPECT_TRUE(t, bundle_rerouted);
    bundle->xfrm = nullptr;
    dst_release(bundle);
}
