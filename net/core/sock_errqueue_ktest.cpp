/* In-kernel cases of the socket error queue: the receive budget, the
 * pending error following the queue, and transmit time-stamp reports with
 * their permission rule and keys. */
#include "dev_internal.h"

#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <vexlo/ktest.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

extern "C" int sysctl_tstamp_allow_data;

extern "C" int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);

namespace {

struct proto errq_proto()
{
    struct proto p = {};
    p.obj_size = sizeof(struct sock);
    strscpy(p.name, "KTERRQ", sizeof(p.name));
    return p;
}

struct sock *errq_sock(struct proto *p)
{
    struct sock *sk = sk_alloc(&init_net, PF_UNSPEC, GFP_KERNEL, p);
    if (sk)
        sock_init_data(nullptr, sk);
    return sk;
}

struct sk_buff *report(u32 err)
{
    struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
    memset(skb->cb, 0, sizeof(skb->cb));
    SKB_EXT_ERR(skb)->ee.ee_errno = err;
    return skb;
}

struct sk_buff *sent_packet(struct sock *sk, u32 tskey)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(skb, 4), "data", 4);
    skb_shinfo(skb)->tskey = tskey;
    skb_shinfo(skb)->tx_flags = SKBTX_SW_TSTAMP;
    skb->sk = sk;
    return skb;
}

}  // namespace

KTEST(sock_errqueue, budget_and_pending_error)
{
    struct proto p = errq_proto();
    struct sock *sk = errq_sock(&p);
    struct sk_buff *a = report(111), *b = report(113);
    // A report that would reach the receive budget is refused untouched.
    sk->sk_rcvbuf = (int)a->truesize;
    KT_EXPECT_EQ(t, sock_queue_err_skb(sk, a), -ENOMEM);
    KT_EXPECT_TRUE(t, a->sk == nullptr);
    sk->sk_rcvbuf = 1 << 16;
    KT_EXPECT_EQ(t, sock_queue_err_skb(sk, a), 0);
    KT_EXPECT_EQ(t, sock_queue_err_skb(sk, b), 0);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), (int)(a->truesize + b->truesize));
    // Taking the first leaves the second one's error pending; taking the
    // last clears it.
    struct sk_buff *got = sock_dequeue_err_skb(sk);
    KT_EXPECT_TRUE(t, got == a);
    KT_EXPECT_EQ(t, sk->sk_err, 113);
    kfree_skb(got);
    got = sock_dequeue_err_skb(sk);
    KT_EXPECT_TRUE(t, got == b);
    KT_EXPECT_EQ(t, sk->sk_err, 0);
    kfree_skb(got);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
    sk->sk_err = 5;
    KT_EXPECT_TRUE(t, sock_dequeue_err_skb(sk) == nullptr);
    KT_EXPECT_EQ(t, sk->sk_err, 0);
    sk_free(sk);
}

KTEST(sock_errqueue, tx_timestamp_permission_and_keys)
{
    struct proto p = errq_proto();
    struct sock *sk = errq_sock(&p);
    int saved = sysctl_tstamp_allow_data;
    sysctl_tstamp_allow_data = 0;

    // No socket file with the raw-network right, data asked for: nothing.
    sk->sk_tsflags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_OPT_ID;
    struct sk_buff *skb = sent_packet(sk, 7);
    skb_tstamp_tx(skb, nullptr);
    KT_EXPECT_TRUE(t, skb_queue_empty(&sk->sk_error_queue));

    // Without data: an empty report with the key and the software stamp.
    sk->sk_tsflags |= SOF_TIMESTAMPING_OPT_TSONLY;
    skb_tstamp_tx(skb, nullptr);
    struct sk_buff *r = sock_dequeue_err_skb(sk);
    KT_EXPECT_TRUE(t, r != nullptr);
    if (r) {
        struct sock_exterr_skb *serr = SKB_EXT_ERR(r);
        KT_EXPECT_EQ(t, r->len, 0u);
        KT_EXPECT_EQ(t, serr->ee.ee_errno, 35u);
        KT_EXPECT_EQ(t, serr->ee.ee_origin, 4);
        KT_EXPECT_EQ(t, serr->ee.ee_info, 0u);
        KT_EXPECT_EQ(t, serr->ee.ee_data, 7u);
        KT_EXPECT_TRUE(t, r->tstamp != 0);
        kfree_skb(r);
    }

    // A TCP stream sock's keys count from its key base; a hardware stamp
    // is stored as given.
    sk->sk_type = SOCK_STREAM;
    sk->sk_protocol = 6;
    sk->sk_tskey = 5;
    s64 hw = 123456789;
    __skb_tstamp_tx(skb, &hw, sk, SCM_TSTAMP_ACK);
    r = sock_dequeue_err_skb(sk);
    KT_EXPECT_TRUE(t, r != nullptr);
    if (r) {
        KT_EXPECT_EQ(t, SKB_EXT_ERR(r)->ee.ee_data, 2u);
        KT_EXPECT_EQ(t, SKB_EXT_ERR(r)->ee.ee_info, (u32)SCM_TSTAMP_ACK);
        KT_EXPECT_EQ(t, skb_shinfo(r)->hwtstamps, hw);
        kfree_skb(r);
    }

    // A clone pinning the sock, refused its report: the clone and its
    // reference both go.
    int refs = atomic_read(&sk->sk_refcnt);
    struct sk_buff *clone = skb_clone_sk(skb);
    KT_EXPECT_TRUE(t, clone != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs + 1);
    skb_complete_tx_timestamp(clone, nullptr);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);
    KT_EXPECT_TRUE(t, skb_queue_empty(&sk->sk_error_queue));

    sysctl_tstamp_allow_data = saved;
    skb->sk = nullptr;
    kfree_skb(skb);
    sk_free(sk);
}

// Keys for a TCP stream count from its oldest unacknowledged byte, which
// only a connection has; other socks start at 0. Turning the software
// receive stamp off again leaves the device stamping count balanced.
KTEST(sock_errqueue, timestamping_keys_per_protocol)
{
    struct socket *tcp = nullptr, *udp = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &tcp), 0);
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp), 0);
    if (!tcp || !udp)
        return;
    int id = SOF_TIMESTAMPING_OPT_ID;
    KT_EXPECT_EQ(t, kernel_setsockopt(tcp, SOL_SOCKET, SO_TIMESTAMPING, (char *)&id, sizeof(id)), -EINVAL);
    KT_EXPECT_EQ(t, tcp->sk->sk_tsflags, 0);
    // As if connected, with bytes up to 1000 acknowledged.
    tcp->sk->sk_state = TCP_ESTABLISHED;
    tcp_sk(tcp->sk)->snd_una = 1000;
    KT_EXPECT_EQ(t, kernel_setsockopt(tcp, SOL_SOCKET, SO_TIMESTAMPING, (char *)&id, sizeof(id)), 0);
    KT_EXPECT_EQ(t, tcp->sk->sk_tskey, 1000u);
    tcp->sk->sk_state = TCP_CLOSE;
    udp->sk->sk_tskey = 77;
    KT_EXPECT_EQ(t, kernel_setsockopt(udp, SOL_SOCKET, SO_TIMESTAMPING, (char *)&id, sizeof(id)), 0);
    KT_EXPECT_EQ(t, udp->sk->sk_tskey, 0u);

    int rx = SOF_TIMESTAMPING_RX_SOFTWARE, off = 0, before = READ_ONCE(netstamp_needed);
    KT_EXPECT_EQ(t, kernel_setsockopt(udp, SOL_SOCKET, SO_TIMESTAMPING, (char *)&rx, sizeof(rx)), 0);
    KT_EXPECT_TRUE(t, sock_flag(udp->sk, SOCK_TIMESTAMPING_RX_SOFTWARE));
    KT_EXPECT_EQ(t, READ_ONCE(netstamp_needed), before + 1);
    KT_EXPECT_EQ(t, kernel_setsockopt(udp, SOL_SOCKET, SO_TIMESTAMPING, (char *)&off, sizeof(off)), 0);
    KT_EXPECT_TRUE(t, !sock_flag(udp->sk, SOCK_TIMESTAMPING_RX_SOFTWARE));
    KT_EXPECT_EQ(t, READ_ONCE(netstamp_needed), before);
    sock_release(tcp);
    sock_release(udp);
}
