/* In-kernel cases of the IPv4 layer of segmentation offload and receive
 * coalescing, with a test transport protocol under an unused number. */
#include <net/checksum.h>
#include <net/ip.h>
#include <net/protocol_offload.h>
#include <net/tcp.h>
#include <net/inet_lro.h>
#include <net/net_namespace.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

constexpr u8 TEST_PROTO = 253;  // reserved for experiments
constexpr unsigned int HDRS = ETH_HLEN + 20;

struct sk_buff *test_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    return skb_segment(skb, features);
}

int gro_calls, complete_nhoff;
struct sk_buff **test_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    gro_calls++;
    return nullptr;
}
int test_gro_complete(struct sk_buff *skb, int nhoff)
{
    complete_nhoff = nhoff;
    return 0;
}

const struct net_offload test_offload = {
    .callbacks = {test_gso_segment, test_gro_receive, test_gro_complete},
    .flags = 0,
};

// An Ethernet frame with an IPv4 header and payload bytes counting up;
// data left at the IPv4 header, the link-layer header set.
struct sk_buff *ip_frame(u8 proto, unsigned int payload, u16 id, u16 frag, u8 ttl)
{
    struct sk_buff *skb = alloc_skb(HDRS + payload + 512, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8 *p = static_cast<u8 *>(skb_put(skb, HDRS + payload));
    memset(p, 0, HDRS);
    p[12] = 0x08;
    for (unsigned int i = 0; i < payload; i++)
        p[HDRS + i] = (u8)i;
    auto *iph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(20 + payload));
    iph->id = htons(id);
    iph->frag_off = htons(frag);
    iph->ttl = ttl;
    iph->protocol = proto;
    iph->saddr = 0x0100000a;
    iph->daddr = 0x0200000a;
    ip_send_check(iph);
    skb_reset_mac_header(skb);
    skb->mac_len = ETH_HLEN;
    skb->protocol = htons(ETH_P_IP);
    __skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    return skb;
}

}  // namespace

// The table refuses a second handler; cutting gives consecutive
// identifications (wrapping), or one identification and fragment offsets
// for UDP, with lengths and header checksums of their own.
KTEST(netdev, ipv4_gso)
{
    KT_EXPECT_EQ(t, inet_add_offload(&test_offload, IPPROTO_UDP), -1);
    KT_EXPECT_EQ(t, inet_add_offload(&test_offload, TEST_PROTO), 0);
    KT_EXPECT_EQ(t, inet_add_offload(&test_offload, TEST_PROTO), -1);

    struct sk_buff *skb = ip_frame(TEST_PROTO, 10 * 100, 0xfffe, 0, 64);
    skb_shinfo(skb)->gso_size = 100;
    skb->ip_summed = CHECKSUM_PARTIAL;
    __skb_push(skb, ETH_HLEN);
    struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_IP_CSUM, true);
    KT_EXPECT_TRUE(t, segs && !IS_ERR(segs));
    if (segs && !IS_ERR(segs)) {
        u16 want = 0xfffe;
        int n = 0;
        for (struct sk_buff *s = segs; s; s = s->next, n++, want++) {
            const struct iphdr *iph = ip_hdr(s);
            KT_EXPECT_EQ(t, ntohs(iph->id), want);
            KT_EXPECT_EQ(t, ntohs(iph->tot_len), 120);
            KT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
        }
        KT_EXPECT_EQ(t, n, 10);
        kfree_skb_list(segs);
    }
    kfree_skb(skb);

    // 4008 bytes after the IPv4 header, 1480 a piece.
    skb = ip_frame(IPPROTO_UDP, 4008, 77, 0, 64);
    struct udphdr *uh = reinterpret_cast<struct udphdr *>(skb->data + 20);
    uh->source = htons(1000);
    uh->dest = htons(2000);
    uh->len = htons(4008);
    skb_shinfo(skb)->gso_size = 1480;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skb->ip_summed = CHECKSUM_PARTIAL;
    __skb_push(skb, ETH_HLEN);
    segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_IP_CSUM, true);
    KT_EXPECT_TRUE(t, segs && !IS_ERR(segs));
    if (segs && !IS_ERR(segs)) {
        struct {
            unsigned int len;
            u16 frag;
        } want[] = {{1480, IP_MF | 0}, {1480, IP_MF | 185}, {1048, 370}};
        int n = 0;
        u32 sum = 0;
        for (struct sk_buff *s = segs; s && n < 3; s = s->next, n++) {
            const struct iphdr *iph = ip_hdr(s);
            KT_EXPECT_EQ(t, ntohs(iph->tot_len), 20 + want[n].len);
            KT_EXPECT_EQ(t, ntohs(iph->id), 77);
            KT_EXPECT_EQ(t, ntohs(iph->frag_off), want[n].frag);
            KT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
            sum = csum_block_add(sum, skb_checksum(s, (int)HDRS, (int)want[n].len, 0), (int)(n * 1480));
        }
        KT_EXPECT_EQ(t, n, 3);
        KT_EXPECT_TRUE(t, segs->next && segs->next->next && !segs->next->next->next);
        // The datagram's checksum covers the whole of it.
        KT_EXPECT_EQ(t, csum_fold(inet_csum_pseudo(0x0100000a, 0x0200000a, 4008, IPPROTO_UDP, sum)), 0);
        kfree_skb_list(segs);
    }
    kfree_skb(skb);
    KT_EXPECT_EQ(t, inet_del_offload(&test_offload, IPPROTO_UDP), -1);
    KT_EXPECT_EQ(t, inet_del_offload(&test_offload, TEST_PROTO), 0);
}

// Coalescing at the IPv4 layer: options, a bad header checksum and
// fragments are never merged; TTL or TOS changes end the held flow; the
// completion fixes length and checksum.
KTEST(netdev, ipv4_gro)
{
    KT_EXPECT_EQ(t, inet_add_offload(&test_offload, TEST_PROTO), 0);
    struct sk_buff *held = ip_frame(TEST_PROTO, 100, 1, IP_DF, 64);
    NAPI_GRO_CB(held)->count = 1;
    struct {
        const char *what;
        void (*mangle)(struct sk_buff *skb);
        bool flush, held_flush, reaches_transport;
    } cases[] = {
        {"plain", [](struct sk_buff *) {}, false, false, true},
        {"options", [](struct sk_buff *s) { s->data[0] = 0x46; }, true, false, false},
        {"bad checksum", [](struct sk_buff *s) { ip_hdr(s)->check ^= 1; }, true, false, false},
        {"more fragments",
         [](struct sk_buff *s) {
             ip_hdr(s)->frag_off |= htons(IP_MF);
             ip_send_check(ip_hdr(s));
         },
         true, false, true},
        {"ttl",
         [](struct sk_buff *s) {
             ip_hdr(s)->ttl = 63;
             ip_send_check(ip_hdr(s));
         },
         false, true, true},
        {"tos",
         [](struct sk_buff *s) {
             ip_hdr(s)->tos = 4;
             ip_send_check(ip_hdr(s));
         },
         false, true, true},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = ip_frame(TEST_PROTO, 100, 2, IP_DF, 64);
        c.mangle(skb);
        struct sk_buff *head = held;
        held->next = nullptr;
        NAPI_GRO_CB(held)->same_flow = 1;
        NAPI_GRO_CB(held)->flush = 0;
        NAPI_GRO_CB(skb)->data_offset = 0;
        NAPI_GRO_CB(skb)->frag0 = nullptr;
        NAPI_GRO_CB(skb)->frag0_len = 0;
        NAPI_GRO_CB(skb)->flush = 0;
        gro_calls = 0;
        KT_EXPECT_TRUE(t, inet_gro_receive(&head, skb) == nullptr);
        if ((NAPI_GRO_CB(skb)->flush != 0) != c.flush || (NAPI_GRO_CB(held)->flush != 0) != c.held_flush ||
            (gro_calls == 1) != c.reaches_transport)
            ktest_fail(t, __FILE__, __LINE__, "%s: flush %d, held flush %d, transport calls %d", c.what,
                       NAPI_GRO_CB(skb)->flush, NAPI_GRO_CB(held)->flush, gro_calls);
        if (c.reaches_transport && !c.flush && !c.held_flush)
            KT_EXPECT_EQ(t, NAPI_GRO_CB(held)->flush_id, 0);  // identification 1 + 1 held = 2
        kfree_skb(skb);
    }
    // Completion after two more payloads were merged by the transport.
    skb_put(held, 200);
    KT_EXPECT_EQ(t, inet_gro_complete(held, 0), 0);
    KT_EXPECT_EQ(t, complete_nhoff, 20);
    KT_EXPECT_EQ(t, ntohs(ip_hdr(held)->tot_len), 320);
    KT_EXPECT_EQ(t, ip_fast_csum(ip_hdr(held), 5), 0);
    kfree_skb(held);
    KT_EXPECT_EQ(t, inet_del_offload(&test_offload, TEST_PROTO), 0);
}

namespace {

constexpr u32 TCP_SEQ0 = 5000, TCP_ACK0 = 9000;

// An IPv4 TCP segment with a timestamp option, a correct checksum and
// data at the IPv4 header.
struct sk_buff *tcp_frame(unsigned int payload, u32 seq, u8 flags, u16 id, u32 ack = TCP_ACK0, u32 tsval = 1,
                          bool zero_check = false)
{
    constexpr unsigned int THLEN = 32;
    struct sk_buff *skb = ip_frame(IPPROTO_TCP, THLEN + payload, id, IP_DF, 64);
    auto *th = reinterpret_cast<struct tcphdr *>(skb->data + 20);
    th->source = htons(80);
    th->dest = htons(4000);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->doff = THLEN / 4;
    reinterpret_cast<u8 *>(th)[13] = flags;
    th->window = htons(1000);
    u8 *opt = reinterpret_cast<u8 *>(th) + 20;
    const u8 ts[12] = {1, 1, 8, 10, (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval, 0, 0, 0, 0};
    memcpy(opt, ts, sizeof(ts));
    th->check = 0;
    const struct iphdr *iph = ip_hdr(skb);
    if (!zero_check)
        th->check = tcp_v4_check((int)(THLEN + payload), iph->saddr, iph->daddr,
                                 csum_partial(th, (int)(THLEN + payload), 0));
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

// What the core does to a buffer it holds after the protocols declined
// to merge it.
void hold(struct sk_buff *skb)
{
    NAPI_GRO_CB(skb)->count = 1;
    NAPI_GRO_CB(skb)->last = skb;
    skb_shinfo(skb)->gso_size = (u16)(skb->len - (unsigned)NAPI_GRO_CB(skb)->data_offset);
}

}  // namespace

// A TCP super-packet cut in software: sequence numbers advance by the
// MSS, CWR stays on the first piece, PSH and FIN on the last, and every
// piece's checksum verifies; a packet no longer than the MSS is refused.
KTEST(netdev, tcp_gso)
{
    struct sk_buff *skb = tcp_frame(4 * 1448, TCP_SEQ0, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR, 10);
    skb_shinfo(skb)->gso_size = 1448;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb->ip_summed = CHECKSUM_PARTIAL;
    const struct iphdr *iph0 = ip_hdr(skb);
    auto *th0 = reinterpret_cast<struct tcphdr *>(skb->data + 20);
    // A partial checksum holds the pseudo-header part only.
    th0->check = (u16)~tcp_v4_check((int)(32 + 4 * 1448), iph0->saddr, iph0->daddr, 0);
    __skb_push(skb, ETH_HLEN);
    struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
    KT_EXPECT_TRUE(t, segs && !IS_ERR(segs));
    if (segs && !IS_ERR(segs)) {
        int n = 0;
        for (struct sk_buff *s = segs; s; s = s->next, n++) {
            const struct tcphdr *th = tcp_hdr(s);
            const struct iphdr *iph = ip_hdr(s);
            const u8 f = reinterpret_cast<const u8 *>(th)[13];
            KT_EXPECT_EQ(t, ntohl(th->seq), TCP_SEQ0 + 1448u * (unsigned)n);
            KT_EXPECT_EQ(t, f, TCPHDR_ACK | (n == 0 ? TCPHDR_CWR : 0) | (n == 3 ? TCPHDR_PSH | TCPHDR_FIN : 0));
            KT_EXPECT_EQ(t, ntohs(iph->id), 10 + n);
            const int tcplen = (int)s->len - (int)(skb_transport_header(s) - s->data);
            KT_EXPECT_EQ(t, tcplen, 32 + 1448);
            KT_EXPECT_EQ(t, tcp_v4_check(tcplen, iph->saddr, iph->daddr,
                                         skb_checksum(s, (int)(skb_transport_header(s) - s->data), tcplen, 0)),
                         0);
        }
        KT_EXPECT_EQ(t, n, 4);
        kfree_skb_list(segs);
    }
    kfree_skb(skb);
    skb = tcp_frame(1448, TCP_SEQ0, TCPHDR_ACK, 10);
    skb_shinfo(skb)->gso_size = 1448;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb->ip_summed = CHECKSUM_PARTIAL;
    __skb_push(skb, ETH_HLEN);
    KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG, true)), -EINVAL);
    kfree_skb(skb);
}

// A received super-packet being forwarded carries a verified sum, not a
// partial one: TCP starts each piece's sum from the pseudo-header, and
// every piece verifies whatever the checksum field held before.
KTEST(netdev, tcp_gso_of_a_verified_packet)
{
    static const u16 stale_checks[] = {0, 0xbeef};
    for (u16 stale : stale_checks) {
        struct sk_buff *skb = tcp_frame(3 * 1000 + 17, TCP_SEQ0, TCPHDR_ACK, 20);
        skb_shinfo(skb)->gso_size = 1000;
        skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        reinterpret_cast<struct tcphdr *>(skb->data + 20)->check = stale;
        __skb_push(skb, ETH_HLEN);
        struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG, false);
        KT_EXPECT_TRUE(t, segs && !IS_ERR(segs));
        int n = 0;
        if (segs && !IS_ERR(segs)) {
            for (struct sk_buff *s = segs; s; s = s->next, n++) {
                const struct iphdr *iph = ip_hdr(s);
                const int off = (int)(skb_transport_header(s) - s->data);
                const int tcplen = (int)s->len - off;
                KT_EXPECT_EQ(t, tcplen, 32 + (n < 3 ? 1000 : 17));
                if (s->ip_summed == CHECKSUM_PARTIAL)
                    KT_EXPECT_EQ(t, skb_checksum_help(s), 0);
                KT_EXPECT_EQ(t, tcp_v4_check(tcplen, iph->saddr, iph->daddr, skb_checksum(s, off, tcplen, 0)), 0);
            }
            kfree_skb_list(segs);
        }
        KT_EXPECT_EQ(t, n, 4);
        kfree_skb(skb);
    }
}

// Coalescing TCP: the next in-order segment of the flow is merged; one
// with PSH is merged and ends the flow; a different acknowledgement,
// timestamp, a gap, SYN, an identification out of step or a zero checksum
// are not merged.
KTEST(netdev, tcp_gro)
{
    struct {
        const char *what;
        u32 seq, ack, tsval;
        u8 flags;
        u16 id;
        bool zero_check;
        bool merged, flow_ends;
    } cases[] = {
        {"next", TCP_SEQ0 + 1000, TCP_ACK0, 1, TCPHDR_ACK, 2, false, true, false},
        {"push", TCP_SEQ0 + 1000, TCP_ACK0, 1, TCPHDR_ACK | TCPHDR_PSH, 2, false, true, true},
        {"ack", TCP_SEQ0 + 1000, TCP_ACK0 + 1, 1, TCPHDR_ACK, 2, false, false, true},
        {"timestamp", TCP_SEQ0 + 1000, TCP_ACK0, 2, TCPHDR_ACK, 2, false, false, true},
        {"gap", TCP_SEQ0 + 2000, TCP_ACK0, 1, TCPHDR_ACK, 2, false, false, true},
        {"syn", TCP_SEQ0 + 1000, TCP_ACK0, 1, TCPHDR_ACK | TCPHDR_SYN, 2, false, false, true},
        {"identification", TCP_SEQ0 + 1000, TCP_ACK0, 1, TCPHDR_ACK, 5, false, false, true},
        {"zero checksum", TCP_SEQ0 + 1000, TCP_ACK0, 1, TCPHDR_ACK, 2, true, false, false},
    };
    for (auto &c : cases) {
        struct sk_buff *held = tcp_frame(1000, TCP_SEQ0, TCPHDR_ACK, 1);
        struct sk_buff *head = nullptr;
        KT_EXPECT_TRUE(t, inet_gro_receive(&head, held) == nullptr);
        KT_EXPECT_EQ(t, NAPI_GRO_CB(held)->flush, 0);
        hold(held);
        head = held;
        NAPI_GRO_CB(held)->same_flow = 1;
        struct sk_buff *skb = tcp_frame(1000, c.seq, c.flags, c.id, c.ack, c.tsval, c.zero_check);
        struct sk_buff **pp = inet_gro_receive(&head, skb);
        const bool merged = NAPI_GRO_CB(skb)->same_flow;
        if (merged != c.merged || (pp == &head) != c.flow_ends)
            ktest_fail(t, __FILE__, __LINE__, "%s: merged %d, flow ends %d", c.what, merged, pp == &head);
        if (merged) {
            KT_EXPECT_EQ(t, held->len, 20u + 32 + 2000);
            KT_EXPECT_EQ(t, NAPI_GRO_CB(held)->count, 2);
            KT_EXPECT_EQ(t, inet_gro_complete(held, 0), 0);
            KT_EXPECT_EQ(t, held->ip_summed, CHECKSUM_PARTIAL);
            KT_EXPECT_EQ(t, skb_shinfo(held)->gso_segs, 2);
            KT_EXPECT_EQ(t, ntohs(ip_hdr(held)->tot_len), 20 + 32 + 2000);
            KT_EXPECT_EQ(t, !!(reinterpret_cast<u8 *>(tcp_hdr(held))[13] & TCPHDR_PSH), !!(c.flags & TCPHDR_PSH));
        } else {
            kfree_skb(skb);
        }
        kfree_skb(held);
    }
}

namespace {

constexpr u16 ETH_P_LRO_TEST = 0x88B6;  // local experimental EtherType

struct lro_seen_t {
    int count;
    unsigned int len[4];
    u32 seq[4];
    bool csum_ok[4];
    u32 tsecr;
} lro_seen;

int lro_test_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    int i = lro_seen.count++;
    if (i < 4) {
        const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
        const struct tcphdr *th = reinterpret_cast<const struct tcphdr *>(skb->data + 20);
        lro_seen.len[i] = skb->len;
        lro_seen.seq[i] = ntohl(th->seq);
        const int tcplen = ntohs(iph->tot_len) - 20;
        lro_seen.csum_ok[i] = ntohs(iph->tot_len) == skb->len && !ip_fast_csum(iph, 5) &&
                              !tcp_v4_check(tcplen, iph->saddr, iph->daddr, skb_checksum(skb, 20, tcplen, 0));
        memcpy(&lro_seen.tsecr, skb->data + 20 + 28, 4);
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

struct packet_type lro_test_type = {
    .type = htons(ETH_P_LRO_TEST),
    .func = lro_test_rcv,
};

int lro_headers(struct sk_buff *skb, void **ip, void **tcp, u64 *flags, void *)
{
    *ip = skb->data;
    *tcp = skb->data + 20;
    *flags = LRO_IPV4 | LRO_TCP;
    return 0;
}

struct sk_buff *lro_frame(unsigned int payload, u32 seq, u8 flags, u32 tsecr, bool odd_options = false)
{
    struct sk_buff *skb = tcp_frame(payload, seq, flags, 1, TCP_ACK0, 1);
    auto *th = reinterpret_cast<struct tcphdr *>(skb->data + 20);
    u8 *opt = reinterpret_cast<u8 *>(th) + 20;
    const u8 lead[4] = {1, 1, 8, 10};
    if (odd_options) {
        const u8 other[4] = {8, 10, 0, 0};  // timestamp first, padding after
        memcpy(opt, other, 4);
    } else {
        memcpy(opt, lead, 4);
    }
    const u32 e = htonl(tsecr);
    memcpy(opt + 8, &e, 4);
    const struct iphdr *iph = ip_hdr(skb);
    th->check = 0;
    th->check = tcp_v4_check((int)(32 + payload), iph->saddr, iph->daddr, csum_partial(th, (int)(32 + payload), 0));
    skb->protocol = htons(ETH_P_LRO_TEST);
    skb->dev = init_net.loopback_dev;
    return skb;
}

}  // namespace

// Segments of one connection are chained and handed up as one with
// rewritten lengths, acknowledgement data and checksums; a segment that
// may not join is delivered after the aggregate it would have ended.
KTEST(netdev, software_lro)
{
    struct net_lro_desc descs[2];
    memset(descs, 0, sizeof(descs));
    struct net_lro_mgr mgr;
    memset(&mgr, 0, sizeof(mgr));
    mgr.dev = init_net.loopback_dev;
    mgr.features = LRO_F_NAPI;
    mgr.ip_summed_aggr = CHECKSUM_UNNECESSARY;
    mgr.max_desc = 2;
    mgr.max_aggr = 8;
    mgr.lro_arr = descs;
    mgr.get_skb_header = lro_headers;
    dev_add_pack(&lro_test_type);
    struct {
        const char *what;
        u8 flags;
        unsigned int payload;
        bool odd_options;
        int delivered;  // after the three joined segments and this one, before the flush
    } cases[] = {
        {"push joins", TCPHDR_ACK | TCPHDR_PSH, 100, false, 0},
        {"pure ack", TCPHDR_ACK, 0, false, 2},
        {"fin", TCPHDR_ACK | TCPHDR_FIN, 100, false, 2},
        {"urgent", TCPHDR_ACK | TCPHDR_URG, 100, false, 2},
        {"other option layout", TCPHDR_ACK, 100, true, 2},
    };
    for (auto &c : cases) {
        memset(&lro_seen, 0, sizeof(lro_seen));
        local_bh_disable();
        for (u32 i = 0; i < 3; i++)
            lro_receive_skb(&mgr, lro_frame(100, TCP_SEQ0 + 100 * i, TCPHDR_ACK, 50 + i), nullptr);
        lro_receive_skb(&mgr, lro_frame(c.payload, TCP_SEQ0 + 300, c.flags, 60, c.odd_options), nullptr);
        const int before_flush = lro_seen.count;
        lro_flush_all(&mgr);
        local_bh_enable();
        if (before_flush != c.delivered)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d delivered before the flush", c.what, before_flush);
        KT_EXPECT_EQ(t, lro_seen.len[0], 20u + 32 + (c.delivered ? 300 : 400));
        KT_EXPECT_EQ(t, lro_seen.seq[0], TCP_SEQ0);
        KT_EXPECT_TRUE(t, lro_seen.csum_ok[0]);
        if (c.delivered) {
            KT_EXPECT_EQ(t, lro_seen.count, 2);
            KT_EXPECT_EQ(t, lro_seen.seq[1], TCP_SEQ0 + 300);
        } else {
            KT_EXPECT_EQ(t, lro_seen.count, 1);
            KT_EXPECT_EQ(t, ntohl(lro_seen.tsecr), 60u);  // the latest echo reply
        }
    }
    KT_EXPECT_EQ(t, mgr.stats.no_desc, 0u);
    dev_remove_pack(&lro_test_type);
}

namespace {

int tunnel_rx_calls, tunnel_rx_offset, tunnel_complete_nhoff;
struct sk_buff **tunnel_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udp_offload *uoff)
{
    tunnel_rx_calls++;
    tunnel_rx_offset = NAPI_GRO_CB(skb)->data_offset;
    return nullptr;
}
int tunnel_gro_complete(struct sk_buff *skb, int nhoff, struct udp_offload *uoff)
{
    tunnel_complete_nhoff = nhoff;
    return 0;
}

struct udp_offload test_tunnel = {
    .port = htons(4789),
    .ipproto = IPPROTO_TCP,
    .callbacks = {nullptr, tunnel_gro_receive, tunnel_gro_complete},
};

struct sk_buff *udp_frame(u16 dport, unsigned int payload, bool with_check)
{
    struct sk_buff *skb = ip_frame(IPPROTO_UDP, 8 + payload, 1, IP_DF, 64);
    auto *uh = reinterpret_cast<struct udphdr *>(skb->data + 20);
    uh->source = htons(1234);
    uh->dest = htons(dport);
    uh->len = htons((u16)(8 + payload));
    uh->check = 0;
    if (with_check) {
        const struct iphdr *iph = ip_hdr(skb);
        uh->check = csum_fold(inet_csum_pseudo(iph->saddr, iph->daddr, 8 + payload, IPPROTO_UDP,
                                               csum_partial(uh, (int)(8 + payload), 0)));
    }
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

}  // namespace

// Coalescing UDP: only a registered tunnel port goes on to the tunnel's
// handler; a checksum on one of two datagrams only splits the flow; the
// completion marks the buffer as carrying a tunnel.
KTEST(netdev, udp_tunnel_gro)
{
    KT_EXPECT_EQ(t, udp_add_offload(&test_tunnel), 0);
    struct {
        const char *what;
        u16 dport;
        bool check;
        int calls;
        bool flush;
    } cases[] = {
        {"no tunnel", 5000, true, 0, true},
        {"tunnel", 4789, true, 1, false},
        {"tunnel without a vouched checksum", 4789, false, 0, true},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = udp_frame(c.dport, 100, c.check);
        struct sk_buff *head = nullptr;
        tunnel_rx_calls = 0;
        KT_EXPECT_TRUE(t, inet_gro_receive(&head, skb) == nullptr);
        if (tunnel_rx_calls != c.calls || (NAPI_GRO_CB(skb)->flush != 0) != c.flush)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d calls, flush %d", c.what, tunnel_rx_calls,
                       NAPI_GRO_CB(skb)->flush);
        if (c.calls)
            KT_EXPECT_EQ(t, tunnel_rx_offset, 28);
        kfree_skb(skb);
    }
    struct sk_buff *held = udp_frame(4789, 100, false);
    struct sk_buff *head = nullptr;
    (void)inet_gro_receive(&head, held);
    head = held;
    NAPI_GRO_CB(held)->same_flow = 1;
    struct sk_buff *skb = udp_frame(4789, 100, true);
    (void)inet_gro_receive(&head, skb);
    KT_EXPECT_EQ(t, NAPI_GRO_CB(held)->same_flow, 0);
    kfree_skb(skb);
    // Completion of the held buffer.
    KT_EXPECT_EQ(t, inet_gro_complete(held, 0), 0);
    KT_EXPECT_EQ(t, tunnel_complete_nhoff, 28);
    KT_EXPECT_TRUE(t, held->encapsulation);
    KT_EXPECT_EQ(t, skb_shinfo(held)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM), SKB_GSO_UDP_TUNNEL);
    KT_EXPECT_EQ(t, ntohs(udp_hdr(held)->len), 108);
    kfree_skb(held);
    udp_del_offload(&test_tunnel);
    udp_del_offload(&test_tunnel);  // warns: no longer there
    synchronize_rcu();
}

namespace {

// An outer IPv4 header, a GRE header with the given flags (and a key
// word when asked) over IPv4, and an inner IPv4 packet of the test
// protocol.
struct sk_buff *gre_frame(u16 flags, u32 key)
{
    const bool has_key = flags & 0x2000;
    const unsigned int grehlen = 4 + (has_key ? 4 : 0);
    struct sk_buff *skb = ip_frame(IPPROTO_GRE, grehlen + 20 + 100, 1, IP_DF, 64);
    u8 *g = skb->data + 20;
    const u16 f = htons(flags), proto = htons(ETH_P_IP);
    memcpy(g, &f, 2);
    memcpy(g + 2, &proto, 2);
    if (has_key)
        memcpy(g + 4, &key, 4);
    auto *inner = reinterpret_cast<struct iphdr *>(g + grehlen);
    memset(inner, 0, 20);
    inner->version = 4;
    inner->ihl = 5;
    inner->tot_len = htons(120);
    inner->ttl = 64;
    inner->protocol = TEST_PROTO;
    inner->saddr = 0x0300000a;
    inner->daddr = 0x0400000a;
    ip_send_check(inner);
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

}  // namespace

// GRE with the sequence flag or a version other than 0 is never
// coalesced; plain GRE reaches the carried protocol's handler; a
// different key splits the flow; completion marks the tunnel.
KTEST(netdev, gre_gro)
{
    KT_EXPECT_EQ(t, inet_add_offload(&test_offload, TEST_PROTO), 0);
    struct {
        const char *what;
        u16 flags;
        int calls;
    } cases[] = {{"plain", 0, 1}, {"key", 0x2000, 1}, {"sequence", 0x1000, 0}, {"version 1", 0x0001, 0}};
    for (auto &c : cases) {
        struct sk_buff *skb = gre_frame(c.flags, 1);
        struct sk_buff *head = nullptr;
        gro_calls = 0;
        KT_EXPECT_TRUE(t, inet_gro_receive(&head, skb) == nullptr);
        if (gro_calls != c.calls || (NAPI_GRO_CB(skb)->flush != 0) != (c.calls == 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d calls, flush %d", c.what, gro_calls, NAPI_GRO_CB(skb)->flush);
        kfree_skb(skb);
    }
    struct sk_buff *held = gre_frame(0x2000, 1);
    struct sk_buff *head = nullptr;
    (void)inet_gro_receive(&head, held);
    head = held;
    NAPI_GRO_CB(held)->same_flow = 1;
    struct sk_buff *skb = gre_frame(0x2000, 2);
    (void)inet_gro_receive(&head, skb);
    KT_EXPECT_EQ(t, NAPI_GRO_CB(held)->same_flow, 0);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, inet_gro_complete(held, 0), 0);
    KT_EXPECT_EQ(t, complete_nhoff, 20 + 8 + 20);  // the inner transport header
    KT_EXPECT_TRUE(t, held->encapsulation);
    KT_EXPECT_EQ(t, skb_shinfo(held)->gso_type, SKB_GSO_GRE);
    kfree_skb(held);
    KT_EXPECT_EQ(t, inet_del_offload(&test_offload, TEST_PROTO), 0);
}
