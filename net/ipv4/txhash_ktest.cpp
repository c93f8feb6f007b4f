/* The transmit hash of connected socks over loopback: what each connect
 * and each passive child computes, what the buffers sent carry, and that it
 * is the flow hash a receiver dissects from the same packets. */
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <vexlo/netdevice.h>
#include <vexlo/ktest.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

namespace {

constexpr u32 LOOP = htonl(0x7f000001);

// One buffer seen leaving loopback.
struct seen_pkt {
    u8 proto;
    __be16 sport, dport;
    bool syn;
    u32 hash;       // as the sender left it
    bool l4_hash;
    u32 dissected;  // the flow hash the dissector finds in it
};

DEFINE_SPINLOCK(seen_lock);
struct seen_pkt seen[32];
unsigned int nseen;

int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == htons(ETH_P_IP)) {
        const auto *iph = reinterpret_cast<const struct iphdr *>(skb_network_header(skb));
        const auto *ports = reinterpret_cast<const __be16 *>(skb_network_header(skb) + iph->ihl * 4);
        // The SYN flag sits in byte 13 of a TCP header.
        const bool syn = iph->protocol == IPPROTO_TCP && (reinterpret_cast<const u8 *>(ports)[13] & 0x02);
        struct seen_pkt p = {iph->protocol, ports[0], ports[1], syn, skb->hash, skb->l4_hash != 0, 0};
        skb->hash = 0;
        skb->l4_hash = skb->sw_hash = 0;
        __skb_get_hash(skb);
        p.dissected = skb->hash;
        spin_lock_bh(&seen_lock);
        if (nseen < sizeof(seen) / sizeof(seen[0]))
            seen[nseen++] = p;
        spin_unlock_bh(&seen_lock);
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
        dev_change_flags(lo, lo->flags | IFF_UP);  // and it takes 127.0.0.1
        rtnl_unlock();
    }
    nseen = 0;
    tap.type = htons(ETH_P_ALL);
    tap.dev = lo;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
}

void tap_stop() { dev_remove_pack(&tap); }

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

// The hashes the tap saw on packets of the given protocol from sport to
// dport: every one must equal want, carry the layer-4 mark and equal what
// the dissector makes of the packet. A SYN-ACK comes from the pending
// request, before the child and its hash exist, so it is left out when
// asked. Returns how many there were.
unsigned int check_seen(struct ktest *t, u8 proto, __be16 sport, __be16 dport, u32 want, bool skip_syn = false)
{
    unsigned int n = 0;
    spin_lock_bh(&seen_lock);
    for (unsigned int i = 0; i < nseen; i++) {
        const struct seen_pkt &p = seen[i];
        if (p.proto != proto || p.sport != sport || p.dport != dport || (skip_syn && p.syn))
            continue;
        n++;
        if (p.hash != want || !p.l4_hash || p.dissected != want)
            ktest_fail(t, __FILE__, __LINE__, "packet %u from port %u: hash %#x (mark %d, dissected %#x), sock %#x", i,
                       ntohs(sport), p.hash, p.l4_hash, p.dissected, want);
    }
    spin_unlock_bh(&seen_lock);
    return n;
}

}  // namespace

// Both ends of a connection compute the same non-zero hash, the client at
// connect and the child when it is created, and every segment either sends
// carries it; a second connection from another port hashes differently.
KTEST(txhash, tcp_connection_segments)
{
    tap_start();
    struct socket *lsn = nullptr, *cli = nullptr, *cli2 = nullptr, *child = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn), 0);
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli), 0);
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli2), 0);
    if (!lsn || !cli || !cli2)
        goto out;
    {
        struct sockaddr_in a = loop_addr(40411);
        KT_EXPECT_EQ(t, kernel_bind(lsn, sa(&a), sizeof(a)), 0);
        KT_EXPECT_EQ(t, kernel_listen(lsn, 4), 0);
        KT_EXPECT_EQ(t, lsn->sk->sk_txhash, 0u);
        KT_EXPECT_EQ(t, kernel_connect(cli, sa(&a), sizeof(a), 0), 0);
        KT_EXPECT_EQ(t, kernel_accept(lsn, &child, 0), 0);
        if (!child)
            goto out;
        // Both ends also take what the route's device can do: loopback
        // gathers pages and segments large buffers.
        KT_EXPECT_TRUE(t, (cli->sk->sk_route_caps & NETIF_F_SG) && cli->sk->sk_gso_type == SKB_GSO_TCPV4);
        KT_EXPECT_TRUE(t, (child->sk->sk_route_caps & NETIF_F_SG) && child->sk->sk_gso_type == SKB_GSO_TCPV4);
        const u32 h = cli->sk->sk_txhash;
        KT_EXPECT_TRUE(t, h != 0);
        KT_EXPECT_EQ(t, child->sk->sk_txhash, h);
        KT_EXPECT_EQ(t, lsn->sk->sk_txhash, 0u);
        KT_EXPECT_EQ(t, send_bytes(cli, "ping"), 4);
        KT_EXPECT_EQ(t, send_bytes(child, "pong"), 4);
        const __be16 cport = inet_sk(cli->sk)->inet_sport, lport = a.sin_port;
        // SYN, the handshake's ACK and the data; the child's data (and the
        // client's acknowledgement of it, if sent by now).
        KT_EXPECT_TRUE(t, check_seen(t, IPPROTO_TCP, cport, lport, h) >= 3);
        KT_EXPECT_TRUE(t, check_seen(t, IPPROTO_TCP, lport, cport, h, true) >= 1);

        KT_EXPECT_EQ(t, kernel_connect(cli2, sa(&a), sizeof(a), 0), 0);
        KT_EXPECT_TRUE(t, cli2->sk->sk_txhash != 0 && cli2->sk->sk_txhash != h);
    }
out:
    tap_stop();
    if (child)
        sock_release(child);
    if (cli2)
        sock_release(cli2);
    if (cli)
        sock_release(cli);
    if (lsn)
        sock_release(lsn);
}

// A datagram sock takes the hash of its peer at connect and a new one when
// it connects elsewhere; buffers from its own allocator carry it with the
// layer-4 mark, while a sock never connected gives them none.
KTEST(txhash, datagram_connect_and_buffers)
{
    tap_start();
    struct socket *rx = nullptr, *tx = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &rx), 0);
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx), 0);
    if (!rx || !tx)
        goto out;
    {
        struct sockaddr_in a = loop_addr(40412), b = loop_addr(40413);
        KT_EXPECT_EQ(t, kernel_bind(rx, sa(&a), sizeof(a)), 0);
        struct sk_buff *none = sock_wmalloc(tx->sk, 64, 1, GFP_KERNEL);
        KT_EXPECT_TRUE(t, none && none->hash == 0 && !none->l4_hash);
        kfree_skb(none);

        KT_EXPECT_EQ(t, kernel_connect(tx, sa(&a), sizeof(a), 0), 0);
        const u32 h = tx->sk->sk_txhash;
        KT_EXPECT_TRUE(t, h != 0);
        struct sk_buff *skb = sock_wmalloc(tx->sk, 64, 1, GFP_KERNEL);
        KT_EXPECT_TRUE(t, skb && skb->hash == h && skb->l4_hash);
        kfree_skb(skb);
        // What the receiver dissects from a datagram of this sock.
        KT_EXPECT_EQ(t, send_bytes(tx, "data"), 4);
        u32 dissected = 0;
        spin_lock_bh(&seen_lock);
        for (unsigned int i = 0; i < nseen; i++)
            if (seen[i].proto == IPPROTO_UDP && seen[i].dport == a.sin_port)
                dissected = seen[i].dissected;
        spin_unlock_bh(&seen_lock);
        KT_EXPECT_EQ(t, dissected, h);

        KT_EXPECT_EQ(t, kernel_connect(tx, sa(&b), sizeof(b), 0), 0);
        KT_EXPECT_TRUE(t, tx->sk->sk_txhash != 0 && tx->sk->sk_txhash != h);
    }
out:
    tap_stop();
    if (tx)
        sock_release(tx);
    if (rx)
        sock_release(rx);
}
