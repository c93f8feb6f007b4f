/* In-kernel cases of fragmenting on the way out a datagram that assembly
 * already cut at fragment boundaries: sent as its own buffers when they
 * all fit, copied into fresh fragments when one of them cannot go as it
 * stands, and its sock's write memory balanced either way. */
#include "ipv4_internal.h"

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

u64 ip_stat(int field)
{
    return snmp_fold_field64(init_net.mib.ip_statistics, field, offsetof(struct ipstats_mib, syncp));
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

u8 payload[8192];
u8 want[8192];

// What the output step saw: the fragments it was handed (kept until the
// case checks them) and, for a datagram that fell back to copying, whether
// its buffers were back as assembly left them when the first copy left.
constexpr int MAX_SENT = 16;
struct sk_buff *sent[MAX_SENT];
int n_sent;
int fail_at = -1;
struct sk_buff *datagram;
unsigned int datagram_truesize;
bool restored;

int capture(struct sock *, struct sk_buff *skb)
{
    if (n_sent == 0 && datagram) {
        restored = datagram->truesize == datagram_truesize;
        for (struct sk_buff *f = skb_shinfo(datagram)->frag_list; f; f = f->next)
            restored &= f->sk == nullptr && f->destructor == nullptr;
    }
    if (n_sent == fail_at || n_sent == MAX_SENT) {
        kfree_skb(skb);
        return -ENOBUFS;
    }
    sent[n_sent++] = skb;
    return 0;
}

struct sk_buff *nth_part(struct sk_buff *skb, int n)
{
    struct sk_buff *f = skb_shinfo(skb)->frag_list;
    while (f && n--)
        f = f->next;
    return f;
}

enum class spoil { none, odd_part, shared_part, cloned_part, short_headroom, cloned_head };

}  // namespace

// A datagram of four buffers, with and without options, sent over MTU
// 1500: the buffers themselves leave as fragments when every one fits;
// one buffer that cannot (an odd length before the end, a second holder,
// data a clone also sees, no room for the header, or a head shared with
// a clone) sends copies
// instead, with the buffers handed back to the datagram untouched.
KTEST(ipfragout, fragment_list_reused_or_copied)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock), 0);
    if (!sock)
        return;
    struct sock *sk = sock->sk;
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
    lo_ufo plain(false);
    for (int i = 0; i < (int)sizeof(payload); i++)
        payload[i] = (u8)(i * 7 + 3);
    static struct rtable route;
    init_route(&route);
    test_mtu = 1500;
    // A copied option (kept by every fragment) and one that only the
    // first fragment carries.
    static struct ip_options_data opts;
    memset(&opts, 0, sizeof(opts));
    opts.opt.opt.optlen = 8;
    const u8 optbytes[8] = {0x82, 4, 0xAA, 0xBB, 0x1E, 4, 0xCC, 0xDD};
    memcpy(opts.opt.opt.__data, optbytes, 8);
    const u8 trimmed[8] = {0x82, 4, 0xAA, 0xBB, 1, 1, 1, 1};  // no-operation bytes in its place

    struct row {
        const char *name;
        bool options;
        spoil how;
        int fail;  // the output refuses the fragment with this index
    } rows[] = {
        {"whole list", false, spoil::none, -1},
        {"whole list, options", true, spoil::none, -1},
        {"output refuses the second", false, spoil::none, 1},
        {"odd middle part", false, spoil::odd_part, -1},
        {"odd middle part, options", true, spoil::odd_part, -1},
        {"shared part", false, spoil::shared_part, -1},
        {"part seen by a clone", false, spoil::cloned_part, -1},
        {"short headroom", false, spoil::short_headroom, -1},
        {"cloned head", false, spoil::cloned_head, -1},
    };
    for (auto &r : rows) {
        const int failures = t->failures;
        int wmem = atomic_read(&sk->sk_wmem_alloc);
        struct rtable *rt = &route;
        dst_hold(&rt->dst);
        struct ipcm_cookie ipc = {};
        ipc.tos = -1;
        if (r.options) {
            ipc.opt = &opts.opt.opt;
            ipc.addr = 0x0100007f;
        }
        struct flowi4 fl4 = {};
        fl4.daddr = 0x0100007f;
        fl4.saddr = 0x0100007f;
        struct sk_buff *skb = ip_make_skb(sk, &fl4, ip_reply_glue_bits, payload, 4508, 8, &ipc, &rt, MSG_DONTWAIT);
        KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(skb));
        if (IS_ERR_OR_NULL(skb))
            continue;
        const unsigned int hlen = r.options ? 28 : 20;
        const unsigned int room = ((1500 - hlen) & ~7u);
        KT_EXPECT_EQ(t, ip_hdr(skb)->ihl * 4u, hlen);
        // Assembly cut the datagram where fragments end: four linear
        // buffers, the first holding the header.
        KT_EXPECT_EQ(t, skb_headlen(skb), hlen + room);
        KT_EXPECT_TRUE(t, nth_part(skb, 2) && !nth_part(skb, 3));
        if (!nth_part(skb, 2))
            continue;
        for (int i = 0; i < 3; i++)
            KT_EXPECT_TRUE(t, !skb_is_nonlinear(nth_part(skb, i)));

        struct sk_buff *held = nullptr;
        switch (r.how) {
        case spoil::none:
            break;
        case spoil::odd_part: {
            struct sk_buff *f = nth_part(skb, 1);
            __skb_trim(f, f->len - 1);
            skb->len--;
            skb->data_len--;
            break;
        }
        case spoil::shared_part:
            held = skb_get(nth_part(skb, 1));
            break;
        case spoil::cloned_part:
            held = skb_clone(nth_part(skb, 1), GFP_KERNEL);
            KT_EXPECT_TRUE(t, held != nullptr);
            break;
        case spoil::short_headroom: {
            // The last buffer moves into one with no room in front.
            struct sk_buff *prev = nth_part(skb, 1), *old = prev->next;
            struct sk_buff *n = alloc_skb(old->len, GFP_KERNEL);
            KT_EXPECT_TRUE(t, n && skb_headroom(n) < hlen);
            if (!n)
                break;
            memcpy(skb_put(n, old->len), old->data, old->len);
            skb->truesize += n->truesize - old->truesize;
            prev->next = n;
            kfree_skb(old);
            break;
        }
        case spoil::cloned_head:
            held = skb_clone(skb, GFP_KERNEL);
            KT_EXPECT_TRUE(t, held != nullptr);
            break;
        }
        const bool fast = r.how == spoil::none;
        const unsigned int total = skb->len - hlen;
        KT_EXPECT_EQ(t, skb_copy_bits(skb, (int)hlen, want, (int)total), 0);
        const u16 id = ip_hdr(skb)->id;
        struct sk_buff *bufs[4] = {skb, nth_part(skb, 0), nth_part(skb, 1), nth_part(skb, 2)};
        unsigned int lens[4] = {skb_headlen(skb), bufs[1]->len + hlen, bufs[2]->len + hlen, bufs[3]->len + hlen};

        n_sent = 0;
        fail_at = r.fail;
        datagram = fast ? nullptr : skb;
        datagram_truesize = skb->truesize;
        restored = false;
        u64 oks = ip_stat(IPSTATS_MIB_FRAGOKS), fails = ip_stat(IPSTATS_MIB_FRAGFAILS);
        u64 creates = ip_stat(IPSTATS_MIB_FRAGCREATES);
        int err = ip_fragment(sk, skb, capture);
        datagram = nullptr;

        if (r.fail >= 0) {
            // The unsent buffers are freed; what left stays sent.
            KT_EXPECT_EQ(t, err, -ENOBUFS);
            KT_EXPECT_EQ(t, n_sent, r.fail);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_FRAGOKS) - oks, 0u);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_FRAGCREATES) - creates, (u64)r.fail);
        } else {
            KT_EXPECT_EQ(t, err, 0);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_FRAGFAILS) - fails, 0u);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_FRAGCREATES) - creates, (u64)n_sent);
            KT_EXPECT_EQ(t, n_sent, fast ? 4 : (int)((total + room - 1) / room));
            KT_EXPECT_TRUE(t, fast || restored);
            // Each fragment: its own length and checksum, its place in
            // the datagram, more-fragments on all but the last, the
            // datagram's bytes, and the options each may carry.
            unsigned int off = 0;
            for (int i = 0; i < n_sent; i++) {
                struct sk_buff *s = sent[i];
                struct iphdr *iph = ip_hdr(s);
                unsigned int len = s->len - hlen;
                if (fast) {
                    KT_EXPECT_TRUE(t, s == bufs[i]);
                    KT_EXPECT_EQ(t, s->len, lens[i]);
                } else {
                    for (auto *b : bufs)
                        KT_EXPECT_TRUE(t, s != b);
                    KT_EXPECT_TRUE(t, len <= room && (i == n_sent - 1 || len % 8 == 0));
                }
                KT_EXPECT_TRUE(t, skb_shinfo(s)->frag_list == nullptr);
                KT_EXPECT_EQ(t, ip_hdr(s)->ihl * 4u, hlen);
                KT_EXPECT_EQ(t, ntohs(iph->tot_len), s->len);
                KT_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
                KT_EXPECT_EQ(t, ntohs(iph->frag_off), (off >> 3) | (i < n_sent - 1 ? IP_MF : 0));
                KT_EXPECT_EQ(t, iph->id, id);
                KT_EXPECT_TRUE(t, s->sk == sk);
                static u8 got[2048];
                KT_EXPECT_EQ(t, skb_copy_bits(s, (int)hlen, got, (int)len), 0);
                KT_EXPECT_TRUE(t, off + len <= total && !memcmp(got, want + off, len));
                if (r.options)
                    KT_EXPECT_TRUE(t, !memcmp(iph + 1, i == 0 ? optbytes : trimmed, 8));
                off += len;
            }
            KT_EXPECT_EQ(t, off, total);
        }
        for (int i = 0; i < n_sent; i++)
            kfree_skb(sent[i]);
        if (held) {
            KT_EXPECT_TRUE(t, r.how != spoil::shared_part || (held->sk == nullptr && held->destructor == nullptr));
            kfree_skb(held);
        }
        // Every buffer gave back exactly what the datagram was charged.
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), wmem);
        if (t->failures != failures)
            ktest_fail(t, __FILE__, __LINE__, "in the case \"%s\"", r.name);
    }
    KT_EXPECT_EQ(t, atomic_read(&route.dst.__refcnt), 1000);
    sock_release(sock);
}
