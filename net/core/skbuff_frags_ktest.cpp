/* In-kernel cases of moving fragments between buffers, making a chain
 * writable, preparing received checksums and parsing textual addresses. */
#include <net/checksum.h>
#include <net/ip.h>
#include <uapi/asm/in.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// A buffer with no linear data and n fragments of size bytes, fragment i
// at offset 200 of its own page and filled with the byte 0x10 + i.
struct sk_buff *frags_only(int n, int size)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    for (int i = 0; i < n; i++) {
        struct page *page = alloc_page(GFP_KERNEL);
        memset(static_cast<u8 *>(page_address(page)) + 200, 0x10 + i, (size_t)size);
        skb_add_rx_frag(skb, i, page, 200, size, PAGE_SIZE);
    }
    return skb;
}

}  // namespace

// Whole fragments move, a straddling one is split with a page reference
// each side, and a shift that cannot fit the target's slots moves nothing.
KTEST(skbuff_frags, shift)
{
    struct sk_buff *tgt = frags_only(1, 100);
    struct sk_buff *src = frags_only(3, 100);
    KT_EXPECT_EQ(t, skb_shift(tgt, src, 250), 250);
    KT_EXPECT_EQ(t, tgt->len, 350);
    KT_EXPECT_EQ(t, skb_shinfo(tgt)->nr_frags, 4);
    KT_EXPECT_EQ(t, src->len, 50);
    KT_EXPECT_EQ(t, skb_shinfo(src)->nr_frags, 1);
    KT_EXPECT_EQ(t, skb_shinfo(src)->frags[0].page_offset, 250);
    KT_EXPECT_TRUE(t, skb_shinfo(src)->frags[0].page == skb_shinfo(tgt)->frags[3].page);
    KT_EXPECT_EQ(t, tgt->ip_summed, CHECKSUM_PARTIAL);
    u8 out[350];
    KT_EXPECT_EQ(t, skb_copy_bits(tgt, 0, out, 350), 0);
    KT_EXPECT_TRUE(t, out[99] == 0x10 && out[100] == 0x10 && out[200] == 0x11 && out[349] == 0x12);
    kfree_skb(tgt);
    kfree_skb(src);

    // Sixteen fragments in the target, two unmergeable ones in the source.
    tgt = frags_only(16, 10);
    src = frags_only(2, 10);
    KT_EXPECT_EQ(t, skb_shift(tgt, src, 20), 0);
    KT_EXPECT_EQ(t, skb_shinfo(tgt)->nr_frags, 16);
    KT_EXPECT_EQ(t, src->len, 20);
    kfree_skb(tgt);
    kfree_skb(src);

    // A source fragment continuing the target's last one extends it.
    tgt = frags_only(1, 100);
    src = alloc_skb(64, GFP_KERNEL);
    skb_frag_t *last = &skb_shinfo(tgt)->frags[0];
    get_page(last->page);
    skb_add_rx_frag(src, 0, last->page, 300, 40, 0);
    KT_EXPECT_EQ(t, skb_shift(tgt, src, 30), 30);
    KT_EXPECT_EQ(t, skb_shinfo(tgt)->nr_frags, 1);
    KT_EXPECT_EQ(t, skb_shinfo(tgt)->frags[0].size, 130);
    KT_EXPECT_EQ(t, skb_shinfo(src)->frags[0].page_offset, 330);
    kfree_skb(tgt);
    kfree_skb(src);
}

// A chain with paged data and a list member someone else holds: all of
// it becomes private, the last buffer gets the tail room, bytes survive.
KTEST(skbuff_frags, cow_data)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    memset(skb_put(skb, 20), 0xA1, 20);
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 0xB2, 30);
    skb_add_rx_frag(skb, 0, page, 0, 30, PAGE_SIZE);
    struct sk_buff *member = alloc_skb(64, GFP_KERNEL);
    memset(skb_put(member, 40), 0xC3, 40);
    skb_get(member);  // shared with another holder
    skb_shinfo(skb)->frag_list = member;
    skb->len += 40;
    skb->data_len += 40;

    struct sk_buff *trailer = nullptr;
    KT_EXPECT_EQ(t, skb_cow_data(skb, 100, &trailer), 2);
    KT_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 0);
    KT_EXPECT_TRUE(t, trailer && trailer != member && skb_shinfo(skb)->frag_list == trailer);
    KT_EXPECT_TRUE(t, skb_tailroom(trailer) >= 100);
    KT_EXPECT_EQ(t, skb->len, 90);
    u8 out[90];
    KT_EXPECT_EQ(t, skb_copy_bits(skb, 0, out, 90), 0);
    KT_EXPECT_TRUE(t, out[19] == 0xA1 && out[20] == 0xB2 && out[49] == 0xB2 && out[50] == 0xC3 && out[89] == 0xC3);
    // The other holder keeps its buffer.
    KT_EXPECT_EQ(t, atomic_read(&member->users), 1);
    kfree_skb(member);
    kfree_skb(skb);

    struct sk_buff *flat = alloc_skb(32, GFP_KERNEL);
    skb_put(flat, 10);
    KT_EXPECT_EQ(t, skb_cow_data(flat, 200, &trailer), 1);
    KT_EXPECT_TRUE(t, trailer == flat && skb_tailroom(flat) >= 200);
    kfree_skb(flat);
}

// The target's head is filled by reference from a page-fragment head, the
// rest by fragment references, cut to the requested length.
KTEST(skbuff_frags, zerocopy)
{
    struct sk_buff *from = __netdev_alloc_skb(nullptr, 256, GFP_ATOMIC);
    KT_EXPECT_TRUE(t, from && from->head_frag);
    memset(skb_put(from, 100), 0x5A, 100);
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 0x6B, 300);
    skb_add_rx_frag(from, 0, page, 0, 300, PAGE_SIZE);
    KT_EXPECT_EQ(t, skb_zerocopy_headlen(from), 0u);
    struct sk_buff *to = alloc_skb(0, GFP_KERNEL);
    KT_EXPECT_EQ(t, skb_zerocopy(to, from, 250, 0), 0);
    KT_EXPECT_EQ(t, to->len, 250);
    KT_EXPECT_EQ(t, skb_shinfo(to)->nr_frags, 2);
    KT_EXPECT_EQ(t, skb_shinfo(to)->frags[1].size, 150);
    u8 out[250];
    KT_EXPECT_EQ(t, skb_copy_bits(to, 0, out, 250), 0);
    KT_EXPECT_TRUE(t, out[0] == 0x5A && out[99] == 0x5A && out[100] == 0x6B && out[249] == 0x6B);
    kfree_skb(to);
    kfree_skb(from);
}

namespace {

// An IPv4 or IPv6 packet with a TCP header and a payload, the network
// and transport headers held in a page fragment behind `linear` bytes.
struct sk_buff *csum_packet(const u8 *hdr, int hdrlen, int payload, int linear)
{
    int total = hdrlen + payload;
    auto *flat = static_cast<u8 *>(kmalloc((size_t)total, GFP_KERNEL));
    memcpy(flat, hdr, (size_t)hdrlen);
    for (int i = hdrlen; i < total; i++)
        flat[i] = (u8)(i * 13);
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(skb, (unsigned)linear), flat, (size_t)linear);
    struct page *page = alloc_page(GFP_KERNEL);
    memcpy(page_address(page), flat + linear, (size_t)(total - linear));
    skb_add_rx_frag(skb, 0, page, 0, total - linear, PAGE_SIZE);
    kfree(flat);
    return skb;
}

// Completes the checksum the way a device does and checks the packet
// then verifies against its pseudo header.
bool completes_correctly(struct sk_buff *skb, const void *addrs, int addr_bytes, u8 proto)
{
    int start = skb->csum_start - (int)skb_headroom(skb);
    int tlen = (int)skb->len - start;
    u16 *field = reinterpret_cast<u16 *>(skb->data + start + skb->csum_offset);
    *field = csum_fold(skb_checksum(skb, start, tlen, 0));
    u32 sum = csum_partial(addrs, addr_bytes, 0);
    u32 tail[2] = {htonl((u32)tlen), htonl(proto)};
    sum = csum_partial(tail, 8, sum);
    return csum_fold(skb_checksum(skb, start, tlen, sum)) == 0;
}

}  // namespace

KTEST(skbuff_frags, checksum_setup)
{
    u8 v4[40] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, IPPROTO_TCP, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    v4[20 + 12] = 0x50;  // TCP data offset 5
    struct sk_buff *skb = csum_packet(v4, 40, 200, 14);
    skb->protocol = htons(ETH_P_IP);
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, true), 0);
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
    KT_EXPECT_EQ(t, skb->csum_start - (int)skb_headroom(skb), 20);
    KT_EXPECT_EQ(t, skb->csum_offset, 16);
    KT_EXPECT_EQ(t, skb_headlen(skb), 128u);  // pulled up to 128 bytes
    KT_EXPECT_TRUE(t, completes_correctly(skb, v4 + 12, 8, IPPROTO_TCP));
    kfree_skb(skb);

    // A fragment cannot be completed.
    u8 frag4[28] = {0x45, 0, 0, 0, 0, 0, 0x20, 0, 64, IPPROTO_UDP, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    skb = csum_packet(frag4, 28, 10, 20);
    skb->protocol = htons(ETH_P_IP);
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), -EPROTO);
    kfree_skb(skb);

    // IPv6: a hop-by-hop header of 16 bytes, then UDP.
    u8 v6[64] = {0x60, 0, 0, 0, 0, 40, 0 /* hop-by-hop */, 64};
    for (int i = 8; i < 40; i++)
        v6[i] = (u8)(0x20 + i);
    v6[40] = IPPROTO_UDP;
    v6[41] = 1;  // (1 + 1) * 8 bytes
    skb = csum_packet(v6, 64, 16, 40);
    skb->protocol = htons(ETH_P_IPV6);
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, true), 0);
    KT_EXPECT_EQ(t, skb->csum_start - (int)skb_headroom(skb), 56);
    KT_EXPECT_EQ(t, skb->csum_offset, 6);
    KT_EXPECT_TRUE(t, completes_correctly(skb, v6 + 8, 32, IPPROTO_UDP));
    kfree_skb(skb);

    // IPv6 whose last extension header is a first fragment.
    u8 frag6[56] = {0x60, 0, 0, 0, 0, 16, 44 /* fragment */, 64};
    frag6[40] = IPPROTO_UDP;
    frag6[43] = 1;  // more fragments
    skb = csum_packet(frag6, 56, 0, 40);
    skb->protocol = htons(ETH_P_IPV6);
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), -EPROTO);
    kfree_skb(skb);

    skb = alloc_skb(64, GFP_KERNEL);
    skb->protocol = htons(ETH_P_ARP);
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), -EPROTO);
    kfree_skb(skb);
}

KTEST(netutils, address_parsing)
{
    static const struct {
        const char *text;
        int delim;
        int ok;
        u8 addr[4];
        int stop;  // offset where parsing stopped
    } v4[] = {
        {"1.2.3.4", -1, 1, {1, 2, 3, 4}, 7},
        {"10.0.0.1:80", '\0', 1, {10, 0, 0, 1}, 8},
        {"10.0.0.1/24", '/', 1, {10, 0, 0, 1}, 8},
        {"001.2.3.0", -1, 1, {1, 2, 3, 0}, 9},
        {"256.1.1.1", -1, 0, {}, 2},
        {"1.2.3", -1, 0, {}, 5},
        {"1..2.3", -1, 0, {}, 2},
        {"1.2.3.4.5", -1, 0, {}, 7},
        {"1.a.3.4", -1, 0, {}, 2},
    };
    for (const auto &c : v4) {
        u8 out[4] = {};
        const char *end = nullptr;
        KT_EXPECT_EQ(t, in4_pton(c.text, -1, out, c.delim, &end), c.ok);
        KT_EXPECT_EQ(t, (int)(end - c.text), c.stop);
        if (c.ok)
            KT_EXPECT_MEMEQ(t, out, c.addr, 4);
    }

    static const struct {
        const char *text;
        int ok;
        u8 addr[16];
    } v6[] = {
        {"::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"fe80::2:3", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3}},
        {"1:2:3:4:5:6:7:8", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"::ffff:10.0.0.1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
        {"1::", 1, {0, 1}},
        {"1:2:3", 0, {}},
        {"1::2::3", 0, {}},
        {"12345::1", 0, {}},
        {"1:2:3:4:5:6:7:8:9", 0, {}},
    };
    for (const auto &c : v6) {
        u8 out[16] = {};
        KT_EXPECT_EQ(t, in6_pton(c.text, -1, out, -1, nullptr), c.ok);
        if (c.ok)
            KT_EXPECT_MEMEQ(t, out, c.addr, 16);
    }
}
