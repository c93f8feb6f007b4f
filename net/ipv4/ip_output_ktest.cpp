/* In-kernel cases of the IPv4 output header: the header checksum, and the
 * don't-fragment bit with the identification that follows from it, decided
 * per sock mode and route and seen on a loopback TCP connection. */
#include <net/checksum.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/random.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

namespace {

constexpr u32 LOOP = htonl(0x7f000001);

// One TCP packet seen leaving loopback.
struct seen_pkt {
    __be16 sport;
    bool syn;
    bool df;
    u16 id;
};

DEFINE_SPINLOCK(seen_lock);
struct seen_pkt seen[32];
unsigned int nseen;

int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == htons(ETH_P_IP)) {
        const auto *iph = reinterpret_cast<const struct iphdr *>(skb_network_header(skb));
        const u8 *th = skb_network_header(skb) + iph->ihl * 4;
        if (iph->protocol == IPPROTO_TCP) {
            struct seen_pkt p = {};
            memcpy(&p.sport, th, 2);
            p.syn = th[13] & 0x02;
            p.df = iph->frag_off & htons(IP_DF);
            p.id = ntohs(iph->id);
            spin_lock_bh(&seen_lock);
            if (nseen < sizeof(seen) / sizeof(seen[0]))
                seen[nseen++] = p;
            spin_unlock_bh(&seen_lock);
        }
    }
    kfree_skb(skb);
    return 0;
}

struct packet_type tap = {};

void tap_start()
{
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        rtnl_lock();
        dev_change_flags(lo, lo->flags | IFF_UP);
        rtnl_unlock();
    }
    nseen = 0;
    tap.type = htons(ETH_P_ALL);
    tap.dev = lo;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
}

struct sockaddr_in loop_addr(u16 port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = LOOP;
    a.sin_port = htons(port);
    return a;
}

struct sockaddr *sa(struct sockaddr_in *a) { return reinterpret_cast<struct sockaddr *>(a); }

int send_bytes(struct socket *sock, const char *text)
{
    struct msghdr msg = {};
    struct kvec v = {const_cast<char *>(text), strlen(text)};
    return kernel_sendmsg(sock, &msg, &v, 1, v.iov_len);
}

}  // namespace

// The word-at-a-time header sum equals the general block sum for every
// header length and for headers that do not start on a word boundary, and
// a header carrying its own checksum sums to zero.
KTEST(ip_output, header_checksum)
{
    u32 words[17];
    for (int round = 0; round < 20; round++) {
        for (u32 &w : words)
            w = prandom_u32();
        if (round == 0)
            memset(words, 0xff, sizeof(words));  // every carry taken
        for (unsigned int ihl = 5; ihl <= 15; ihl++) {
            for (unsigned int off = 0; off <= 2; off += 2) {
                u8 *h = reinterpret_cast<u8 *>(words) + off;
                const u16 want = csum_fold(csum_partial(h, (int)ihl * 4, 0));
                KT_EXPECT_EQ(t, ip_fast_csum(h, ihl), want);
            }
        }
    }
    struct iphdr iph = {};
    iph.version = 4;
    iph.ihl = 5;
    iph.tot_len = htons(1500);
    iph.ttl = 64;
    iph.protocol = IPPROTO_TCP;
    iph.saddr = LOOP;
    iph.daddr = htonl(0xc0a80001);
    ip_send_check(&iph);
    KT_EXPECT_TRUE(t, iph.check != 0);
    KT_EXPECT_EQ(t, ip_fast_csum(&iph, 5), 0);
}

// Don't-fragment by sock mode and route: the default mode sets it unless
// the route's MTU is locked.
KTEST(ip_output, dont_fragment_by_mode_and_route)
{
    struct socket *s = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s), 0);
    if (!s)
        return;
    KT_EXPECT_EQ(t, inet_sk(s->sk)->pmtudisc, IP_PMTUDISC_WANT);  // the default
    u32 open_metrics[RTAX_MAX] = {}, locked_metrics[RTAX_MAX] = {};
    locked_metrics[RTAX_LOCK - 1] = 1u << RTAX_MTU;
    struct dst_entry open_route = {}, locked_route = {};
    dst_init_metrics(&open_route, open_metrics, true);
    dst_init_metrics(&locked_route, locked_metrics, true);
    const struct {
        u8 mode;
        bool open_df, locked_df;
    } rows[] = {
        {IP_PMTUDISC_DONT, false, false},
        {IP_PMTUDISC_WANT, true, false},
        {IP_PMTUDISC_DO, true, true},
        {IP_PMTUDISC_PROBE, true, true},
    };
    for (const auto &r : rows) {
        inet_sk(s->sk)->pmtudisc = r.mode;
        KT_EXPECT_EQ(t, ip_dont_fragment(s->sk, &open_route), r.open_df);
        KT_EXPECT_EQ(t, ip_dont_fragment(s->sk, &locked_route), r.locked_df);
    }
    sock_release(s);
}

// On the wire: a connection in the default mode sends every segment with
// don't-fragment and numbers them from its own counter, one apart; the
// listener's SYN-ACK has don't-fragment and identification 0; a sock in
// the don't mode sends without the bit.
KTEST(ip_output, tcp_segments_dont_fragment)
{
    tap_start();
    struct socket *lsn = nullptr, *cli = nullptr, *cli2 = nullptr, *child = nullptr, *child2 = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn), 0);
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli), 0);
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli2), 0);
    if (!lsn || !cli || !cli2)
        goto out;
    {
        struct sockaddr_in a = loop_addr(40477);
        KT_EXPECT_EQ(t, kernel_bind(lsn, sa(&a), sizeof(a)), 0);
        KT_EXPECT_EQ(t, kernel_listen(lsn, 4), 0);
        // Loopback completes the handshake within connect, so the children
        // are waiting by then.
        KT_EXPECT_EQ(t, kernel_connect(cli, sa(&a), sizeof(a), 0), 0);
        KT_EXPECT_EQ(t, kernel_accept(lsn, &child, O_NONBLOCK), 0);
        KT_EXPECT_EQ(t, send_bytes(cli, "ping"), 4);
        inet_sk(cli2->sk)->pmtudisc = IP_PMTUDISC_DONT;
        KT_EXPECT_EQ(t, kernel_connect(cli2, sa(&a), sizeof(a), 0), 0);
        KT_EXPECT_EQ(t, kernel_accept(lsn, &child2, O_NONBLOCK), 0);
        KT_EXPECT_EQ(t, send_bytes(cli2, "pong"), 4);
        const __be16 cport = inet_sk(cli->sk)->inet_sport, cport2 = inet_sk(cli2->sk)->inet_sport;
        unsigned int from_cli = 0, from_cli2 = 0, synacks = 0;
        int last_id = -1;
        spin_lock_bh(&seen_lock);
        for (unsigned int i = 0; i < nseen; i++) {
            const struct seen_pkt &p = seen[i];
            if (p.sport == cport) {
                from_cli++;
                KT_EXPECT_TRUE(t, p.df);
                if (last_id >= 0)
                    KT_EXPECT_EQ(t, p.id, (u16)(last_id + 1));
                last_id = p.id;
            } else if (p.sport == cport2) {
                from_cli2++;
                KT_EXPECT_TRUE(t, !p.df);
            } else if (p.sport == a.sin_port && p.syn) {
                synacks++;
                KT_EXPECT_TRUE(t, p.df);
                KT_EXPECT_EQ(t, p.id, 0);
            }
        }
        spin_unlock_bh(&seen_lock);
        // SYN, the handshake's ACK and the data from each client.
        KT_EXPECT_TRUE(t, from_cli >= 3);
        KT_EXPECT_TRUE(t, from_cli2 >= 3);
        KT_EXPECT_EQ(t, synacks, 2u);
    }
out:
    dev_remove_pack(&tap);
    struct socket *all[] = {child2, child, cli2, cli, lsn};
    for (struct socket *s : all)
        if (s)
            sock_release(s);
}
