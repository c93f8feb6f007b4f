/* In-kernel cases of the header options that need no route: user-given
 * options compiled and undone, options trimmed for later fragments, and
 * the reply options built from a received source route. */
#include "ipv4_internal.h"

#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr u32 A = 0x0101010a, B = 0x0201010a, S = 0x0901010a;  // 10.1.1.1, 10.1.1.2, 10.1.1.9

// A packet whose header carries opts (padded by the caller to 4 bytes).
struct sk_buff *with_options(const u8 *opts, int optlen)
{
    struct sk_buff *skb = alloc_skb(64 + 20 + (unsigned)optlen + 8, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, 20 + (unsigned)optlen + 8));
    memset(iph, 0, 20 + optlen + 8);
    iph->version = 4;
    iph->ihl = (u8)(5 + optlen / 4);
    iph->saddr = S;
    iph->daddr = A;
    memcpy(reinterpret_cast<u8 *>(iph) + 20, opts, (size_t)optlen);
    memset(skb->cb, 0, sizeof(skb->cb));
    IPCB(skb)->opt.optlen = (unsigned char)optlen;
    return skb;
}

}  // namespace

// User options: a loose source route gives up its first address as the
// first hop, keeps its length, and comes back whole when undone; wrong
// pointers and shapes are refused.
KTEST(ipopt, user_options)
{
    struct {
        u8 bytes[12];
        int len;
        int result;
    } rows[] = {
        {{131, 7, 4, 10, 1, 1, 1, 0}, 8, 0},
        {{131, 7, 8, 10, 1, 1, 1, 0}, 8, -EINVAL},  // pointer past the first slot
        {{131, 6, 4, 10, 1, 1, 0, 0}, 8, -EINVAL},  // not whole slots
        {{7, 3, 4, 0}, 4, 0},                       // record route with no slot
        {{7, 2, 0, 0}, 4, -EINVAL},
        {{7, 3, 4, 7, 3, 4, 0, 0}, 8, -EINVAL},     // a second record route
        {{68, 4, 5, 0xf0}, 4, -EINVAL},             // full, overflow count at 15
        {{68, 4, 5, 0xe0}, 4, 0},
        {{148, 4, 0, 0}, 4, 0},                     // router alert
        {{1, 1, 1, 9}, 4, -EINVAL},                 // a length running off the end
    };
    for (auto &r : rows) {
        struct ip_options_shared *opt = nullptr;
        int err = ip_options_get(&init_net, &opt, r.bytes, r.len);
        if (err != r.result)
            ktest_fail(t, __FILE__, __LINE__, "options %u,%u,%u: %d, wanted %d", r.bytes[0], r.bytes[1], r.bytes[2],
                       err, r.result);
        kfree(opt);
    }

    u8 lsrr[] = {131, 11, 4, 10, 1, 1, 1, 10, 1, 1, 2, 0};
    struct ip_options_shared *opt = nullptr;
    KT_EXPECT_EQ(t, ip_options_get(&init_net, &opt, lsrr, sizeof(lsrr)), 0);
    if (!opt)
        return;
    KT_EXPECT_EQ(t, opt->opt.faddr, A);
    KT_EXPECT_EQ(t, opt->opt.srr, 20);
    KT_EXPECT_EQ(t, opt->opt.__data[1], 11);
    KT_EXPECT_TRUE(t, !memcmp(&opt->opt.__data[3], &B, 4));
    // Written into a packet, the last slot gets the final destination.
    struct sk_buff *skb = with_options(lsrr, sizeof(lsrr));
    if (skb) {
        const u32 dest = 0x0301000a;
        ip_options_build(skb, &opt->opt, dest, nullptr, 0);
        u8 *o = skb_network_header(skb) + 20;
        KT_EXPECT_TRUE(t, !memcmp(o + 3, &B, 4) && !memcmp(o + 7, &dest, 4));
        kfree_skb(skb);
    }
    ip_options_undo(&opt->opt);
    KT_EXPECT_TRUE(t, !memcmp(opt->opt.__data, lsrr, sizeof(lsrr)));
    kfree(opt);
}

// Later fragments keep only the options marked to be copied.
KTEST(ipopt, fragment_keeps_copied_options)
{
    const u8 opts[] = {7,   7, 4,  0, 0, 0, 0, 1,        // record route, no-op
                       134, 8, 0,  0, 0, 1, 1, 2,        // security label
                       68,  8, 5,  0, 0, 0, 0, 0};       // timestamp
    struct sk_buff *skb = with_options(opts, sizeof(opts));
    if (!skb)
        return;
    IPCB(skb)->opt.rr = 20;
    IPCB(skb)->opt.rr_needaddr = 1;
    IPCB(skb)->opt.ts = 36;
    IPCB(skb)->opt.ts_needtime = 1;
    ip_options_fragment(skb);
    const u8 *o = skb_network_header(skb) + 20;
    u8 want[sizeof(opts)];
    memcpy(want, opts, sizeof(opts));
    memset(want, 1, 7);
    memset(want + 16, 1, 8);
    KT_EXPECT_TRUE(t, !memcmp(o, want, sizeof(want)));
    KT_EXPECT_EQ(t, IPCB(skb)->opt.rr, 0);
    KT_EXPECT_EQ(t, IPCB(skb)->opt.ts, 0);
    KT_EXPECT_EQ(t, IPCB(skb)->opt.rr_needaddr | IPCB(skb)->opt.ts_needtime, 0);
    kfree_skb(skb);
}

// The reply to a packet that came along a source route goes back the
// same way, hops reversed, with the first hop taken out.
KTEST(ipopt, echo_reverses_source_route)
{
    // Fully used route S -> A -> B -> us, then a record route with A in
    // its first slot and two free.
    const u8 opts[] = {131, 11, 12, 10, 1, 1, 1, 10, 1, 1, 2, 1, 7, 15, 8, 10,
                       1,   1,  1,  0,  0, 0, 0, 0,  0, 0, 0, 0};
    struct sk_buff *skb = with_options(opts, sizeof(opts));
    if (!skb)
        return;
    KT_EXPECT_EQ(t, ip_options_compile(&init_net, &IPCB(skb)->opt, skb), 0);
    KT_EXPECT_TRUE(t, IPCB(skb)->opt.srr == 20 && IPCB(skb)->opt.rr == 32 && IPCB(skb)->opt.rr_needaddr);
    struct ip_options_data reply;
    KT_EXPECT_EQ(t, __ip_options_echo(&reply.opt.opt, skb, &IPCB(skb)->opt), 0);
    const u8 *d = reply.opt.opt.__data;
    // The record route first, its pointer past one more slot for our
    // address; then the route back: first hop B, then A, then a slot for
    // the final destination; padding to whole words.
    KT_EXPECT_EQ(t, reply.opt.opt.rr, 20);
    KT_EXPECT_EQ(t, d[2], 16);
    KT_EXPECT_TRUE(t, reply.opt.opt.rr_needaddr);
    KT_EXPECT_EQ(t, reply.opt.opt.srr, 35);
    KT_EXPECT_EQ(t, reply.opt.opt.faddr, B);
    KT_EXPECT_TRUE(t, d[15] == 131 && d[16] == 11 && d[17] == 4 && !memcmp(d + 18, &A, 4));
    KT_EXPECT_EQ(t, reply.opt.opt.optlen, 28);
    kfree_skb(skb);
}
