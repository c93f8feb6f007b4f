/* In-kernel cases of the segmentation helpers: cutting a large TCP
 * buffer with and without scatter-gather, the refusals, merging received
 * buffers into a held one, and the headers a driver builds per segment. */
#include "dev_internal.h"

#include <net/gso.h>
#include <net/tcp.h>
#include <vexlo/err.h>
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/string.h>

namespace {

constexpr unsigned int HDRS = ETH_HLEN + 20 + 20;

// Ethernet, IPv4 and TCP headers (sequence 1000, FIN and PSH set) in the
// head, the payload in frags fragments of frag_len bytes of one page (the
// page's bytes count up from seed); data is left at the payload.
struct sk_buff *gso_buffer(unsigned int frags, unsigned int frag_len, unsigned int mss, struct page **pagep)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *h = static_cast<u8 *>(skb_put(skb, HDRS));
    memset(h, 0, HDRS);
    h[12] = 0x08;  // IPv4
    h[ETH_HLEN] = 0x45;
    h[ETH_HLEN + 5] = 7;            // identification 7
    h[ETH_HLEN + 20 + 6] = 0x03;    // sequence 1000
    h[ETH_HLEN + 20 + 7] = 0xe8;
    h[ETH_HLEN + 20 + 12] = 5 << 4;
    h[ETH_HLEN + 20 + 13] = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb_set_transport_header(skb, ETH_HLEN + 20);
    skb->mac_len = ETH_HLEN;
    skb->protocol = htons(ETH_P_IP);
    struct page *page = alloc_page(GFP_KERNEL);
    u8 *p = static_cast<u8 *>(page_address(page));
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        p[i] = (u8)(i * 7);
    for (unsigned int i = 0; i < frags; i++) {
        get_page(page);
        skb_add_rx_frag(skb, (int)i, page, (int)(i * frag_len % (PAGE_SIZE - frag_len)), (int)frag_len, frag_len);
    }
    SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
    skb_shinfo(skb)->gso_size = (u16)mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    __skb_pull(skb, HDRS);
    *pagep = page;
    return skb;
}

int page_refs(struct page *page) { return atomic_read(&page->_count); }

}  // namespace

KTEST(netdev, segment_tcp_buffer)
{
    struct {
        const char *what;
        netdev_features_t features;
        bool linear;
        u8 csum_state;
    } cases[] = {
        {"scatter-gather", NETIF_F_SG | NETIF_F_IP_CSUM, false, CHECKSUM_NONE},
        {"linear", 0, true, CHECKSUM_NONE},
    };
    for (auto &c : cases) {
        struct page *page;
        // 3000 bytes of payload in two fragments, mss 1448.
        struct sk_buff *skb = gso_buffer(2, 1500, 1448, &page);
        KT_EXPECT_EQ(t, skb_gso_transport_seglen(skb), 1448u + 20);
        u8 whole[3000];
        KT_EXPECT_EQ(t, skb_copy_bits(skb, 0, whole, 3000), 0);
        int refs = page_refs(page);
        struct sk_buff *segs = skb_segment(skb, c.features);
        KT_EXPECT_TRUE(t, !IS_ERR(segs));
        if (IS_ERR(segs)) {
            kfree_skb(skb);
            put_page(page);
            continue;
        }
        const unsigned int want[] = {1448, 1448, 104};
        unsigned int n = 0, at = 0;
        for (struct sk_buff *s = segs; s; s = s->next, n++) {
            if (n >= 3)
                break;
            KT_EXPECT_EQ(t, s->len, want[n] + HDRS);
            KT_EXPECT_MEMEQ(t, s->data, skb->data, HDRS);  // the headers repeated
            KT_EXPECT_EQ(t, skb_is_nonlinear(s), !c.linear);
            u8 got[1448];
            KT_EXPECT_EQ(t, skb_copy_bits(s, (int)HDRS, got, (int)want[n]), 0);
            KT_EXPECT_MEMEQ(t, got, whole + at, want[n]);
            if (!(c.features & NETIF_F_IP_CSUM) || c.linear) {
                KT_EXPECT_EQ(t, s->ip_summed, c.csum_state);
                KT_EXPECT_EQ(t, csum_fold(s->csum), csum_fold(skb_checksum(s, (int)HDRS, (int)want[n], 0)));
                KT_EXPECT_EQ(t, SKB_GSO_CB(s)->csum_start, skb_headroom(s) + HDRS);
            }
            at += want[n];
        }
        KT_EXPECT_EQ(t, n, 3u);
        KT_EXPECT_TRUE(t, segs->prev != nullptr && segs->prev->next == nullptr);
        // Scatter-gather segments share the pages: one more reference per
        // fragment descriptor (the second segment spans both fragments).
        KT_EXPECT_EQ(t, page_refs(page) - refs, c.linear ? 0 : 4);
        kfree_skb_list(segs);
        KT_EXPECT_EQ(t, page_refs(page), refs);
        kfree_skb(skb);
        put_page(page);
    }
    // Refusals: a VLAN tag cut short, and a segment that needs an 18th
    // fragment (everything made so far is freed).
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    memset(skb_put(skb, ETH_HLEN + 2), 0, ETH_HLEN + 2);
    skb_reset_mac_header(skb);
    skb->protocol = htons(ETH_P_8021Q);
    SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
    skb_shinfo(skb)->gso_size = 100;
    __skb_pull(skb, ETH_HLEN + 2);
    struct sk_buff *segs = skb_segment(skb, NETIF_F_SG);
    KT_EXPECT_EQ(t, PTR_ERR(segs), -EINVAL);
    kfree_skb(skb);
    struct page *page;
    skb = gso_buffer(MAX_SKB_FRAGS, 100, 1800, &page);
    // One more fragment than a segment may hold, through the list buffer.
    struct sk_buff *more = alloc_skb(0, GFP_KERNEL);
    get_page(page);
    skb_add_rx_frag(more, 0, page, 0, 100, 100);
    skb_shinfo(skb)->frag_list = more;
    skb->len += 100;
    skb->data_len += 100;
    int refs = page_refs(page);
    segs = skb_segment(skb, NETIF_F_SG | NETIF_F_IP_CSUM);
    KT_EXPECT_EQ(t, PTR_ERR(segs), -ENOMEM);
    KT_EXPECT_EQ(t, page_refs(page), refs);
    kfree_skb(skb);
    put_page(page);
}

// Merging: fragments move to the held buffer until it holds 17, then the
// buffers are chained; the chain stops short of 64 KiB.
KTEST(netdev, gro_receive_merges)
{
    struct page *page = alloc_page(GFP_KERNEL);
    auto rx = [&](unsigned int payload) {
        struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
        skb_put(skb, HDRS);
        get_page(page);
        skb_add_rx_frag(skb, 0, page, 0, (int)payload, payload);
        NAPI_GRO_CB(skb)->data_offset = (int)HDRS;
        NAPI_GRO_CB(skb)->same_flow = 0;
        NAPI_GRO_CB(skb)->free = 0;
        return skb;
    };
    struct sk_buff *p = rx(100);
    NAPI_GRO_CB(p)->last = p;
    NAPI_GRO_CB(p)->count = 1;
    struct sk_buff *head = p;
    for (int i = 1; i < MAX_SKB_FRAGS; i++) {
        struct sk_buff *skb = rx(100);
        KT_EXPECT_EQ(t, skb_gro_receive(&head, skb), 0);
        KT_EXPECT_EQ(t, NAPI_GRO_CB(skb)->free, NAPI_GRO_FREE);
        KT_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 0);
        KT_EXPECT_TRUE(t, NAPI_GRO_CB(skb)->same_flow);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, skb_shinfo(p)->nr_frags, MAX_SKB_FRAGS);
    KT_EXPECT_EQ(t, p->len, HDRS + 17 * 100);
    struct sk_buff *chained = rx(100);
    KT_EXPECT_EQ(t, skb_gro_receive(&head, chained), 0);
    KT_EXPECT_EQ(t, NAPI_GRO_CB(chained)->free, 0);
    KT_EXPECT_TRUE(t, skb_shinfo(p)->frag_list == chained);
    KT_EXPECT_TRUE(t, NAPI_GRO_CB(p)->last == chained);
    KT_EXPECT_EQ(t, chained->len, 100u);  // the headers pulled
    KT_EXPECT_TRUE(t, chained->nohdr);
    KT_EXPECT_EQ(t, p->len, HDRS + 18 * 100);
    KT_EXPECT_EQ(t, NAPI_GRO_CB(p)->count, 18);
    struct sk_buff *big = rx(100);
    unsigned int len = p->len;
    p->len = 65536 - 100;
    KT_EXPECT_EQ(t, skb_gro_receive(&head, big), -E2BIG);
    p->len = len;
    kfree_skb(big);
    kfree_skb(p);
    put_page(page);
}

// Headers of driver-built segments: identification and sequence advance,
// FIN and PSH stay on the last segment only.
KTEST(netdev, tso_headers)
{
    struct page *page;
    struct sk_buff *skb = gso_buffer(2, 1000, 1000, &page);
    __skb_push(skb, HDRS);
    skb_shinfo(skb)->gso_segs = 2;
    KT_EXPECT_EQ(t, tso_count_descs(skb), 6);
    struct tso_state tso;
    tso_start(skb, &tso);
    KT_EXPECT_EQ(t, tso.ip_id, 7);
    KT_EXPECT_EQ(t, tso.tcp_seq, 1000u);
    KT_EXPECT_EQ(t, tso.size, 1000u);  // the head holds only headers
    KT_EXPECT_EQ(t, tso.next_frag_idx, 1);
    char hdr[HDRS + 1];
    for (int seg = 0; seg < 2; seg++) {
        tso_build_hdr(skb, hdr + 1, &tso, 1000, seg == 1);  // unaligned on purpose
        const u8 *ip = reinterpret_cast<u8 *>(hdr + 1 + ETH_HLEN), *th = ip + 20;
        KT_EXPECT_EQ(t, ip[4] << 8 | ip[5], 7 + seg);
        KT_EXPECT_EQ(t, ip[2] << 8 | ip[3], 1040);
        KT_EXPECT_EQ(t, (u32)th[4] << 24 | th[5] << 16 | th[6] << 8 | th[7], 1000u + 1000u * (unsigned)seg);
        KT_EXPECT_EQ(t, th[13], seg == 1 ? TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN : TCPHDR_ACK);
        tso_build_data(skb, &tso, 1000);
    }
    KT_EXPECT_EQ(t, tso.tcp_seq, 3000u);
    kfree_skb(skb);
    put_page(page);
}
