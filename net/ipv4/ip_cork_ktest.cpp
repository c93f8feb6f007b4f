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

// lo with or without its fragmentation offload for the length of a case:
// the cases that look at how assembly cuts a datagram need it off.
struct lo_ufo {
    netdev_features_t saved;
    explicit lo_ufo(bool on) : saved(init_net.loopback_dev->features)
    {
        init_net.loopback_dev->features = on ? saved | NETIF_F_UFO : saved & ~NETIF_F_UFO;
    }
    ~lo_ufo() { init_net.loopback_dev->features = saved; }
};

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
    lo_ufo plain(false);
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

// A route through a transform: the first buffer of a datagram leaves room
// for the transform's header in front of the IP header (later buffers do
// not), and the device is not asked to complete the checksum.
KTEST(ipcork, transform_header_room)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock), 0);
    if (!sock)
        return;
    struct sock *sk = sock->sk;
    lo_ufo plain(false);
    static struct rtable route;
    init_route(&route);
    test_mtu = 1500;
    struct {
        unsigned short header, trailer;
        int length;
    } rows[] = {{0, 0, 8 + 100}, {16, 12, 8 + 100}, {0, 0, 8 + 1473}, {16, 12, 8 + 1473}};
    unsigned int room[2] = {};     // headroom of the first buffer without a transform header
    unsigned int second_room = 0;  // headroom of the second piece without one
    for (auto &r : rows) {
        route.dst.header_len = r.header;
        route.dst.trailer_len = r.trailer;
        struct rtable *rt = &route;
        dst_hold(&rt->dst);
        struct ipcm_cookie ipc = {};
        ipc.tos = -1;
        struct flowi4 fl4 = {};
        fl4.daddr = 0x0100007f;
        fl4.saddr = 0x0100007f;
        struct sk_buff *skb =
            ip_make_skb(sk, &fl4, ip_reply_glue_bits, payload, r.length, 8, &ipc, &rt, MSG_DONTWAIT);
        KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(skb));
        if (IS_ERR_OR_NULL(skb))
            continue;
        const int two = r.length > 1480;
        struct sk_buff *next = skb_shinfo(skb)->frag_list;
        KT_EXPECT_EQ(t, next != nullptr, (bool)two);
        KT_EXPECT_EQ(t, skb->len, (unsigned)r.length + 20);
        if (!r.header) {
            room[two] = skb_headroom(skb);
            if (next)
                second_room = skb_headroom(next);
        } else {
            KT_EXPECT_EQ(t, skb_headroom(skb), room[two] + r.header);
            if (next)
                KT_EXPECT_EQ(t, skb_headroom(next), second_room);
        }
        if (!two)
            KT_EXPECT_EQ(t, skb->ip_summed, r.header ? (u8)CHECKSUM_NONE : (u8)CHECKSUM_PARTIAL);
        kfree_skb(skb);
    }
    route.dst.header_len = route.dst.trailer_len = 0;
    KT_EXPECT_EQ(t, atomic_read(&route.dst.__refcnt), 1000);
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
    lo_ufo plain(false);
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

// Datagrams over a device that cuts them itself: one that outgrows the MTU
// in a single append is built as one buffer whose payload lies in pages,
// and appends after it join that buffer; a datagram that fits, or whose
// checksum the sock turned off, or that already spans several buffers, is
// cut as before. Every byte arrives in order and the sock's write memory
// comes back when the datagram is freed.
KTEST(ipcork, offload_buffer)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock), 0);
    if (!sock)
        return;
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    inet->pmtudisc = IP_PMTUDISC_WANT;
    lo_ufo offload(true);
    for (int i = 0; i < (int)sizeof(payload); i++)
        payload[i] = (u8)(i * 7 + 3);
    static struct rtable route;
    init_route(&route);
    test_mtu = 1500;
    static struct ip_options_data opts;
    memset(&opts, 0, sizeof(opts));
    opts.opt.opt.optlen = 8;
    const u8 optbytes[8] = {0x82, 4, 0xAA, 0xBB, 1, 1, 1, 1};
    memcpy(opts.opt.opt.__data, optbytes, 8);
    struct page *page = alloc_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, page != nullptr);
    if (!page) {
        sock_release(sock);
        return;
    }

    struct row {
        const char *name;
        bool oneshot, options, nocheck;
        int sizes[3];   // appended in turn; the first carries the 8-byte transport header
        int page_size;  // then this many bytes from a page (ip_append_page)
        int err;
        unsigned int gso_size, buffers, head;  // head: linear bytes past the IP header
        bool drop = false;  // the device loses the offload after the first append
    } rows[] = {
        {"one call over the MTU", true, false, false, {8 + 20000}, 0, 0, 1480, 1, 8},
        {"largest datagram", true, false, false, {8 + 65507}, 0, 0, 1480, 1, 8},
        {"fits the MTU", true, false, false, {8 + 1472}, 0, 0, 0, 1, 1480},
        {"over the MTU with the header only", true, false, false, {8 + 1473}, 0, 0, 0, 2, 1480},
        {"with options", true, true, false, {8 + 4000}, 0, 0, 1472, 1, 8},
        {"no transmit checksum", true, false, true, {8 + 4000}, 0, 0, 0, 3, 1480},
        {"over the size limit", true, false, false, {65535 - 19}, 0, -EMSGSIZE, 0, 0, 0},
        {"small, then over the MTU", false, false, false, {8 + 100, 3000}, 0, 0, 1480, 1, 108},
        {"over the MTU, then small", false, false, false, {8 + 3000, 10, 1}, 0, 0, 1480, 1, 8},
        {"two buffers, then over the MTU", false, false, false, {8 + 1490, 3000}, 0, 0, 0, 4, 1480},
        {"small, then a page past the MTU", false, false, false, {8 + 100}, 2000, 0, 1480, 1, 108},
        {"over the MTU, then a page", false, false, false, {8 + 3000}, 100, 0, 1480, 1, 8},
        {"small, then a page that fits", false, false, false, {8 + 100}, 1000, 0, 0, 1, 108},
        {"over the MTU, then more once the device dropped the offload", false, false, false, {8 + 3000, 10}, 0, 0,
         1480, 1, 8, true},
    };
    for (auto &r : rows) {
        const int failures = t->failures;
        sk->sk_no_check_tx = r.nocheck;
        const int wmem = atomic_read(&sk->sk_wmem_alloc);
        struct ipcm_cookie ipc = {};
        ipc.tos = -1;
        if (r.options) {
            ipc.opt = &opts.opt.opt;
            ipc.addr = 0x0100007f;
        }
        struct flowi4 fl4 = {};
        fl4.daddr = 0x0100007f;
        fl4.saddr = 0x0100007f;
        struct rtable *rt = &route;
        dst_hold(&rt->dst);
        struct sk_buff *skb = nullptr;
        int total = 0, err = 0;  // payload bytes past the transport header
        if (r.oneshot) {
            skb = ip_make_skb(sk, &fl4, ip_reply_glue_bits, payload, r.sizes[0], 8, &ipc, &rt, MSG_DONTWAIT);
            if (IS_ERR(skb)) {
                err = (int)PTR_ERR(skb);
                skb = nullptr;
            }
            total = r.sizes[0] - 8;
        } else {
            lock_sock(sk);
            for (int i = 0; i < 3 && r.sizes[i] && !err; i++) {
                const int thl = i == 0 ? 8 : 0;
                if (i == 1 && r.drop)
                    init_net.loopback_dev->features &= ~NETIF_F_UFO;
                err = ip_append_data(sk, &fl4, ip_reply_glue_bits, payload + total, r.sizes[i], thl, &ipc, &rt,
                                     MSG_MORE);
                total += r.sizes[i] - thl;
            }
            if (r.page_size && !err) {
                memcpy(page_address(page), payload + total, (size_t)r.page_size);
                err = ip_append_page(sk, &fl4, page, 0, (size_t)r.page_size, MSG_MORE);
                total += r.page_size;
            }
            KT_EXPECT_EQ(t, inet->cork.base.length, (unsigned)(err ? 0 : total + 8));
            if (!err)
                skb = __ip_make_skb(sk, &fl4, &sk->sk_write_queue, &inet->cork.base);
            else
                ip_flush_pending_frames(sk);
            release_sock(sk);
            init_net.loopback_dev->features |= NETIF_F_UFO;
        }
        if (rt)
            ip_rt_put(rt);
        KT_EXPECT_EQ(t, err, r.err);
        if (r.err) {
            kfree_skb(skb_dequeue(&sk->sk_error_queue));
        } else {
            KT_EXPECT_TRUE(t, skb != nullptr);
        }
        if (!skb) {
            if (t->failures != failures)
                ktest_fail(t, __FILE__, __LINE__, "in the case \"%s\"", r.name);
            continue;
        }
        const unsigned int hlen = r.options ? 28 : 20;
        unsigned int buffers = 1;
        for (struct sk_buff *f = skb_shinfo(skb)->frag_list; f; f = f->next)
            buffers++;
        KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, r.gso_size);
        KT_EXPECT_EQ(t, buffers, r.buffers);
        KT_EXPECT_EQ(t, skb->len, hlen + 8 + (unsigned)total);
        KT_EXPECT_EQ(t, skb_headlen(skb), hlen + r.head);
        if (r.gso_size) {
            // The device finishes the sum and cuts at the fragment size.
            KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, (unsigned)SKB_GSO_UDP);
            KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
            KT_EXPECT_TRUE(t, !(ip_hdr(skb)->frag_off & htons(IP_DF)));
        }
        static u8 back[65536];
        KT_EXPECT_EQ(t, skb_copy_bits(skb, (int)hlen + 8, back, total), 0);
        KT_EXPECT_TRUE(t, !memcmp(back, payload, (size_t)total));
        kfree_skb(skb);
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), wmem);
        if (t->failures != failures)
            ktest_fail(t, __FILE__, __LINE__, "in the case \"%s\"", r.name);
    }
    sk->sk_no_check_tx = 0;
    put_page(page);
    sock_release(sock);
    KT_EXPECT_EQ(t, atomic_read(&route.dst.__refcnt), 1000);
}
