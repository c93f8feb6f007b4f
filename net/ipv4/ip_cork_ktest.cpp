/* In-kernel cases of datagram assembly over a route of a given MTU: where the
 * buffers are cut, the size limit of each path-MTU mode with its local
 * error, the don't-fragment decision, and the calls that append nothing. */
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

unsigned int test_mtu = 1500;
unsigned int route_mtu(const struct dst_entry *) { return test_mtu; }
struct dst_ops test_ops = {.family = AF_INET, .mtu = route_mtu};

// A route the test owns: it holds enough references that buffers dropping
// theirs never free it.
void init_route(struct rtable *rt)
{
    memset(rt, 0, sizeof(*rt));
    atomic_set(&rt->dst.__refcnt, 1000);
    rt->dst.dev = init_net.loopback_dev;
    rt->dst.ops = &test_ops;
    dst_init_metrics(&rt->dst, dst_default_metrics, true);
    rt->rt_type = RTN_UNICAST;
}

u8 payload[65536];

}  // namespace

// One-shot datagrams in each mode: accepted or refused at the size limit,
// cut into buffers at multiples of eight payload bytes, with DF only where
// the mode asks for it.
KTEST(ipcork, datagram_cut_and_limits)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock), 0);
    if (!sock)
        return;
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    for (int i = 0; i < (int)sizeof(payload); i++)
        payload[i] = (u8)(i * 7 + 3);
    static struct rtable route;
    init_route(&route);
    test_mtu = 1500;
    struct {
        u8 mode;
        int length;  // transport header included
        int err;
        unsigned int first, pieces, last;  // buffer lengths, IP header included
        bool df;
    } rows[] = {
        {IP_PMTUDISC_WANT, 8 + 1473, 0, 1500, 2, 21, false},
        {IP_PMTUDISC_WANT, 8 + 1472, 0, 1500, 1, 1500, true},
        {IP_PMTUDISC_DONT, 8 + 1472, 0, 1500, 1, 1500, false},
        {IP_PMTUDISC_WANT, 65535 - 20, 0, 1500, 45, 20 + 65515 - 44 * 1480, false},
        {IP_PMTUDISC_WANT, 65535 - 19, -EMSGSIZE, 0, 0, 0, false},
        {IP_PMTUDISC_DO, 8 + 1473, -EMSGSIZE, 0, 0, 0, false},
        {IP_PMTUDISC_DO, 8 + 1472, 0, 1500, 1, 1500, true},
    };
    inet->recverr = 1;
    for (auto &r : rows) {
        inet->pmtudisc = r.mode;
        struct rtable *rt = &route;
        dst_hold(&rt->dst);  // the caller's reference, handed over
        struct ipcm_cookie ipc = {};
        ipc.tos = -1;
        struct flowi4 fl4 = {};
        fl4.daddr = 0x0100007f;
        fl4.saddr = 0x0100007f;
        struct sk_buff *skb =
            ip_make_skb(sk, &fl4, ip_reply_glue_bits, payload, r.length, 8, &ipc, &rt, MSG_DONTWAIT);
        KT_EXPECT_TRUE(t, rt == nullptr);  // taken over either way
        if (r.err) {
            KT_EXPECT_EQ(t, PTR_ERR(skb), r.err);
            struct sk_buff *e = skb_dequeue(&sk->sk_error_queue);
            KT_EXPECT_TRUE(t, e != nullptr);
            if (e) {
                KT_EXPECT_EQ(t, SKB_EXT_ERR(e)->ee.ee_info, 1500u);
                KT_EXPECT_EQ(t, SKB_EXT_ERR(e)->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
                kfree_skb(e);
            }
            continue;
        }
        KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(skb));
        if (IS_ERR_OR_NULL(skb))
            continue;
        unsigned int pieces = 1, last = skb_headlen(skb), total = skb_headlen(skb) - 20;
        bool eights = true;
        for (struct sk_buff *f = skb_shinfo(skb)->frag_list; f; f = f->next) {
            eights &= (last - 20) % 8 == 0;  // every piece before a later one
            pieces++;
            last = f->len + 20;
            total += f->len;
        }
        KT_EXPECT_EQ(t, skb_headlen(skb), r.first);
        KT_EXPECT_EQ(t, pieces, r.pieces);
        KT_EXPECT_EQ(t, last, r.last);
        KT_EXPECT_EQ(t, total, (unsigned)r.length);
        KT_EXPECT_EQ(t, skb->len, (unsigned)r.length + 20);
        KT_EXPECT_TRUE(t, eights);
        // The data arrives in order past the transport header.
        u8 check[64];
        KT_EXPECT_EQ(t, skb_copy_bits(skb, skb->len - 64, check, 64), 0);
        KT_EXPECT_TRUE(t, !memcmp(check, payload + r.length - 64 - 8, 64));
        struct iphdr *iph = ip_hdr(skb);
        KT_EXPECT_EQ(t, !!(iph->frag_off & htons(IP_DF)), r.df);
        KT_EXPECT_EQ(t, (bool)skb->ignore_df, r.mode != IP_PMTUDISC_DO);
        KT_EXPECT_TRUE(t, iph->version == 4 && iph->ihl == 5 && iph->protocol == IPPROTO_UDP && iph->ttl == 64);
        KT_EXPECT_TRUE(t, skb_dst(skb) == &route.dst);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, atomic_read(&route.dst.__refcnt), 1000);
    inet->recverr = 0;

    // Probes append nothing; a page needs a datagram already started.
    struct rtable *rt = &route;
    struct ipcm_cookie ipc = {};
    ipc.tos = -1;
    struct flowi4 fl4 = {};
    KT_EXPECT_TRUE(t, ip_make_skb(sk, &fl4, ip_reply_glue_bits, payload, 100, 8, &ipc, &rt, MSG_PROBE) == nullptr);
    KT_EXPECT_EQ(t, ip_append_data(sk, &fl4, ip_reply_glue_bits, payload, 100, 8, &ipc, &rt, MSG_PROBE), 0);
    KT_EXPECT_TRUE(t, rt == &route && skb_queue_empty(&sk->sk_write_queue));
    KT_EXPECT_EQ(t, ip_append_page(sk, &fl4, virt_to_page(payload), 0, 100, 0), -EINVAL);
    sock_release(sock);
}

// Appending over several calls to a scatter-capable device, over an MTU
// whose payload room is not a multiple of eight: later data goes into page
// pieces, the bytes past a fragment boundary move to the next buffer, and
// the running sums still add up to that of the whole payload.
KTEST(ipcork, appends_keep_checksum)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock), 0);
    if (!sock)
        return;
    struct sock *sk = sock->sk;
    static struct rtable route;
    init_route(&route);
    test_mtu = 1006;
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
    struct rtable *rt = &route;
    dst_hold(&rt->dst);
    struct ipcm_cookie ipc = {};
    ipc.tos = -1;
    struct flowi4 fl4 = {};
    fl4.daddr = 0x0100007f;
    fl4.saddr = 0x0100007f;
    const int sizes[] = {986, 333, 1, 1700, 10};  // the first fills the MTU exactly
    int off = 0;
    lock_sock(sk);
    for (int n : sizes) {
        // Without a transport header the sum covers every byte appended.
        KT_EXPECT_EQ(t, ip_append_data(sk, &fl4, ip_reply_glue_bits, payload + off, n, 0, &ipc, &rt, MSG_MORE), 0);
        off += n;
    }
    u32 sum = 0;
    int pos = 0;
    struct sk_buff *skb;
    for (skb = skb_peek(&sk->sk_write_queue); skb; skb = skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next) {
        sum = csum_block_add(sum, skb->csum, pos);
        pos += (int)skb->len - 20;
    }
    KT_EXPECT_EQ(t, pos, off);
    KT_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(payload, off, 0)));
    KT_EXPECT_EQ(t, inet_sk(sk)->cork.base.length, (unsigned)off);
    // 3,030 bytes in pieces of 984: four buffers, the second with page
    // data after the two bytes moved over from the first.
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 4u);
    KT_EXPECT_TRUE(t, skb_shinfo(skb_peek(&sk->sk_write_queue)->next)->nr_frags > 0);
    skb = __ip_make_skb(sk, &fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (skb) {
        KT_EXPECT_EQ(t, skb->len, (unsigned)off + 20);
        static u8 back[4096];
        KT_EXPECT_EQ(t, skb_copy_bits(skb, 20, back, off), 0);
        KT_EXPECT_TRUE(t, !memcmp(back, payload, (size_t)off));
        kfree_skb(skb);
    }
    release_sock(sk);
    sock_release(sock);
    KT_EXPECT_EQ(t, atomic_read(&route.dst.__refcnt), 1000);
    test_mtu = 1500;
}
