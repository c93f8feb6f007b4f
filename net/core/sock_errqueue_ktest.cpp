/* In-kernel cases of the socket error queue: the receive budget, the
 * pending error following the queue, and transmit time-stamp reports with
 * their permission rule and keys. */
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <vexlo/ktest.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

extern "C" int sysctl_tstamp_allow_data;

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
