/* In-kernel cases of the IPv6 routines, with constructed packets:
 * address classification, extension-header walks, the UDP checksum
 * helpers, the module slots, the last output steps, connection lookups,
 * segmentation and receive coalescing; and the tunnel layers of IPv4
 * segmentation (GRE and UDP tunnels). */
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr struct in6_addr addr6(u16 w0 = 0, u16 w1 = 0, u16 w2 = 0, u16 w3 = 0, u16 w4 = 0, u16 w5 = 0,
                                u16 w6 = 0, u16 w7 = 0)
{
    return in6_addr{{{(u8)(w0 >> 8), (u8)w0, (u8)(w1 >> 8), (u8)w1, (u8)(w2 >> 8), (u8)w2, (u8)(w3 >> 8), (u8)w3,
                      (u8)(w4 >> 8), (u8)w4, (u8)(w5 >> 8), (u8)w5, (u8)(w6 >> 8), (u8)w6, (u8)(w7 >> 8),
                      (u8)w7}}};
}

constexpr struct in6_addr SRC = addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
constexpr struct in6_addr DST = addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 2);

// A buffer holding an IPv6 header, the given extension bytes and a payload
// counting up; data and network header at the IPv6 header, and an
// Ethernet header in front of it.
struct sk_buff *ip6_frame(u8 nexthdr, const u8 *ext, unsigned int extlen, unsigned int payload, u8 tclass = 0,
                          u32 flowlabel = 0)
{
    const unsigned int len = ETH_HLEN + 40 + extlen + payload;
    struct sk_buff *skb = alloc_skb(len + 256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    memset(p, 0, ETH_HLEN);
    p[12] = 0x86;
    p[13] = 0xdd;
    auto *ip6 = reinterpret_cast<struct ipv6hdr *>(p + ETH_HLEN);
    const u32 w0 = htonl((6u << 28) | ((u32)tclass << 20) | (flowlabel & 0xfffff));
    memcpy(ip6, &w0, 4);
    ip6->payload_len = htons((u16)(extlen + payload));
    ip6->nexthdr = nexthdr;
    ip6->hop_limit = 64;
    ip6->saddr = SRC;
    ip6->daddr = DST;
    if (extlen)
        memcpy(p + ETH_HLEN + 40, ext, extlen);
    for (unsigned int i = 0; i < payload; i++)
        p[ETH_HLEN + 40 + extlen + i] = (u8)(i * 7);
    skb_reset_mac_header(skb);
    skb->mac_len = ETH_HLEN;
    skb->protocol = htons(ETH_P_IPV6);
    __skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

int sender_calls;
void sender_a(struct sk_buff *, u8, u8, u32) { sender_calls++; }
void sender_b(struct sk_buff *, u8, u8, u32) { sender_calls += 100; }

constexpr u8 TEST_PROTO = 254;  // reserved for experiments

int gro_calls, complete_nhoff;
struct sk_buff *test_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    return skb_segment(skb, features);
}
struct sk_buff **test_gro_receive(struct sk_buff **, struct sk_buff *)
{
    gro_calls++;
    return nullptr;
}
int test_gro_complete(struct sk_buff *, int nhoff)
{
    complete_nhoff = nhoff;
    return 0;
}
const struct net_offload test_offload = {
    .callbacks = {test_gso_segment, test_gro_receive, test_gro_complete},
    .flags = 0,
};

}  // namespace

// Address kinds and scopes, and the walks over a chain of hop-by-hop,
// routing and a later fragment header.
KTEST(ipv6, address_types_and_header_walks)
{
    struct {
        struct in6_addr a;
        int type;
    } addrs[] = {
        {addr6(), 0},
        {addr6(0, 0, 0, 0, 0, 0, 0, 1), 0x20011},
        {addr6(0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201), 0xe1000},
        {addr6(0, 0, 0, 0, 0, 0, 0xc000, 0x0201), 0xe0081},
        {addr6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 0x20021},
        {addr6(0xfec0, 0, 0, 0, 0, 0, 0, 1), 0x50041},
        {addr6(0xff0e, 0, 0, 0, 0, 0, 0, 1), 0xe0002},
        {addr6(0xff02, 0, 0, 0, 0, 0, 0, 1), 0x20022},
        {addr6(0xff01, 0, 0, 0, 0, 0, 0, 1), 0x10012},
        {addr6(0xff05, 0, 0, 0, 0, 0, 0, 1), 0x50042},
        {addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 0xe0001},
    };
    for (auto &c : addrs)
        if (__ipv6_addr_type(&c.a) != c.type)
            ktest_fail(t, __FILE__, __LINE__, "%04x:...: type %x, want %x", ntohs(c.a.s6_addr16[0]),
                       __ipv6_addr_type(&c.a), c.type);

    // Hop-by-hop (Pad1, option 5 of 2 bytes, Pad1), routing with no
    // segments left, a fragment at offset 1480, then UDP.
    const u8 ext[] = {
        NEXTHDR_ROUTING, 0, 0x00, 0x05, 0x02, 0xaa, 0xbb, 0x00,          // hop-by-hop, 8 bytes
        NEXTHDR_FRAGMENT, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // routing, 16 bytes
        IPPROTO_UDP, 0, 0x05, 0xc8, 0, 0, 0, 1,                          // fragment, offset 185 * 8
    };
    struct sk_buff *skb = ip6_frame(NEXTHDR_HOP, ext, sizeof(ext), 20);
    u8 nexthdr = NEXTHDR_HOP;
    u16 frag = 0;
    KT_EXPECT_EQ(t, ipv6_skip_exthdr(skb, 40, &nexthdr, &frag), 64);
    KT_EXPECT_EQ(t, nexthdr, NEXTHDR_FRAGMENT);
    KT_EXPECT_EQ(t, ntohs(frag), 0x05c8);

    struct {
        int target, flags, want;
        unsigned int offset;
        unsigned short fragoff;
    } finds[] = {
        {IPPROTO_UDP, 0, -ENOENT, 0, 0},            // behind a later fragment
        {-1, 0, IPPROTO_UDP, 0, 1480},              // any upper layer, with its offset
        {NEXTHDR_ROUTING, 0, NEXTHDR_ROUTING, 48, 0},
        {NEXTHDR_ROUTING, IP6_FH_F_SKIP_RH, -ENOENT, 0, 0},  // no segments left
    };
    for (auto &c : finds) {
        unsigned int offset = 0;
        unsigned short fragoff = 0;
        int flags = c.flags;
        const int got = ipv6_find_hdr(skb, &offset, c.target, &fragoff, &flags);
        if (got != c.want || (got >= 0 && c.offset && offset != c.offset) || fragoff != c.fragoff)
            ktest_fail(t, __FILE__, __LINE__, "find %d: got %d at %u frag %u", c.target, got, offset, fragoff);
    }
    KT_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 5), 43);
    KT_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 7), -1);
    KT_EXPECT_EQ(t, ipv6_find_tlv(skb, (int)skb->len - 1, 5), -1);  // the header runs off the end
    u8 *prevhdr;
    KT_EXPECT_EQ(t, ip6_find_1stfragopt(skb, &prevhdr), 64);
    KT_EXPECT_TRUE(t, prevhdr == skb->data + 40 + 8);  // the routing header's next-header byte
    kfree_skb(skb);

    // A hop-by-hop header claiming 88 bytes in a 48-byte packet is never
    // stepped over.
    const u8 longhop[] = {NEXTHDR_DEST, 10, 0, 0, 0, 0, 0, 0};
    skb = ip6_frame(NEXTHDR_HOP, longhop, sizeof(longhop), 0);
    KT_EXPECT_EQ(t, ip6_find_1stfragopt(skb, &prevhdr), -EINVAL);
    kfree_skb(skb);
}

// Receive validation: short datagrams are checked at once, longer ones
// later; UDP-Lite coverage bounds. Sending fills a checksum that verifies.
KTEST(ipv6, udp_checksums)
{
    struct {
        const char *what;
        int proto;
        unsigned int len;
        u16 cov;
        bool corrupt;
        int want;
    } cases[] = {
        {"76 bytes, bad", IPPROTO_UDP, 76, 0, true, 1},
        {"77 bytes, bad, checked later", IPPROTO_UDP, 77, 0, true, 0},
        {"76 bytes, good", IPPROTO_UDP, 76, 0, false, 0},
        {"lite coverage 4", IPPROTO_UDPLITE, 60, 4, false, 1},
        {"lite coverage past the end", IPPROTO_UDPLITE, 60, 61, false, 1},
        {"lite coverage whole", IPPROTO_UDPLITE, 60, 60, false, 0},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = ip6_frame((u8)c.proto, nullptr, 0, c.len);
        __skb_pull(skb, 40);
        skb_reset_transport_header(skb);
        auto *uh = reinterpret_cast<struct udphdr *>(skb->data);
        uh->source = htons(1);
        uh->dest = htons(2);
        uh->len = htons(c.proto == IPPROTO_UDP ? (u16)c.len : c.cov);
        uh->check = 0;
        uh->check = csum_ipv6_magic(&SRC, &DST, c.len, (u8)c.proto, csum_partial(uh, (int)c.len, 0));
        if (uh->check == 0)
            uh->check = 0xffff;
        if (c.corrupt)
            skb->data[c.len - 1] ^= 0x40;
        skb->ip_summed = CHECKSUM_NONE;
        const int got = udp6_csum_init(skb, uh, c.proto);
        if ((got != 0) != (c.want != 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.what, got);
        if (c.proto == IPPROTO_UDPLITE && !c.want)
            KT_EXPECT_EQ(t, UDP_SKB_CB(skb)->partial_cov, 0);
        kfree_skb(skb);
    }

    struct sk_buff *skb = ip6_frame(IPPROTO_UDP, nullptr, 0, 300);
    __skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    udp6_set_csum(false, skb, &SRC, &DST, 300);
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_UNNECESSARY);
    KT_EXPECT_EQ(t, csum_ipv6_magic(&SRC, &DST, 300, IPPROTO_UDP, skb_checksum(skb, 0, 300, 0)), 0);
    udp6_set_csum(true, skb, &SRC, &DST, 300);
    KT_EXPECT_EQ(t, udp_hdr(skb)->check, 0);
    kfree_skb(skb);
}

// One ICMPv6 sender at a time; table slots taken and given back only by
// their own entry.
KTEST(ipv6, module_slots)
{
    struct sk_buff *skb = ip6_frame(IPPROTO_UDP, nullptr, 0, 8);
    sender_calls = 0;
    icmpv6_send(skb, 1, 4, 0);
    KT_EXPECT_EQ(t, sender_calls, 0);
    KT_EXPECT_EQ(t, inet6_register_icmp_sender(sender_a), 0);
    KT_EXPECT_EQ(t, inet6_register_icmp_sender(sender_b), -EBUSY);
    icmpv6_send(skb, 1, 4, 0);
    KT_EXPECT_EQ(t, sender_calls, 1);
    KT_EXPECT_EQ(t, inet6_unregister_icmp_sender(sender_b), -EINVAL);
    KT_EXPECT_EQ(t, inet6_unregister_icmp_sender(sender_a), 0);
    icmpv6_send(skb, 1, 4, 0);
    KT_EXPECT_EQ(t, sender_calls, 1);
    kfree_skb(skb);

    KT_EXPECT_EQ(t, inet6_add_offload(&test_offload, IPPROTO_UDP), -1);  // registered at start-up
    KT_EXPECT_EQ(t, inet6_add_offload(&test_offload, TEST_PROTO), 0);
    KT_EXPECT_EQ(t, inet6_add_offload(&test_offload, TEST_PROTO), -1);
    KT_EXPECT_EQ(t, inet6_del_offload(&test_offload, IPPROTO_UDP), -1);
    KT_EXPECT_EQ(t, inet6_del_offload(&test_offload, TEST_PROTO), 0);
    KT_EXPECT_TRUE(t, inet6_offloads[NEXTHDR_ROUTING] && inet6_offloads[NEXTHDR_DEST] &&
                          (inet6_offloads[NEXTHDR_DEST]->flags & INET6_PROTO_GSO_EXTHDR));
    auto *proto = reinterpret_cast<const struct inet6_protocol *>(&test_offload);
    KT_EXPECT_EQ(t, inet6_add_protocol(proto, TEST_PROTO), 0);
    KT_EXPECT_EQ(t, inet6_add_protocol(proto, TEST_PROTO), -1);
    KT_EXPECT_EQ(t, inet6_del_protocol(proto, TEST_PROTO), 0);
    KT_EXPECT_EQ(t, inet6_del_protocol(proto, TEST_PROTO), -1);
}

// Payload length and the next-header offset on local output; the hop
// limit from the route, the device and the namespace in that order;
// fragment identifications are never 0.
KTEST(ipv6, output_steps)
{
    struct sk_buff *skb = ip6_frame(IPPROTO_UDP, nullptr, 0, 100);
    ipv6_hdr(skb)->payload_len = 0;
    KT_EXPECT_EQ(t, __ip6_local_out(skb), 1);
    KT_EXPECT_EQ(t, ntohs(ipv6_hdr(skb)->payload_len), 100);
    KT_EXPECT_EQ(t, IP6CB(skb)->nhoff, 6);
    ipv6_proxy_select_ident(skb);
    KT_EXPECT_TRUE(t, skb_shinfo(skb)->ip6_frag_id != 0);
    kfree_skb(skb);

    // A jumbo payload's length field says 0.
    skb = alloc_skb(65536 + 64, GFP_KERNEL);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (skb) {
        skb_put(skb, 65536 + 40);
        skb_reset_network_header(skb);
        ipv6_hdr(skb)->payload_len = htons(1);
        KT_EXPECT_EQ(t, __ip6_local_out(skb), 1);
        KT_EXPECT_EQ(t, ipv6_hdr(skb)->payload_len, 0);
        kfree_skb(skb);
    }

    struct rt6_info *rt = static_cast<struct rt6_info *>(kzalloc(sizeof(*rt), GFP_KERNEL));
    struct net_device *dev = static_cast<struct net_device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
    struct inet6_dev *idev = static_cast<struct inet6_dev *>(kzalloc(sizeof(*idev), GFP_KERNEL));
    u32 metrics[RTAX_MAX] = {};
    rt->dst._metrics = (unsigned long)metrics;
    rt->dst.dev = dev;
    KT_EXPECT_EQ(t, ip6_dst_hoplimit(&rt->dst), 64);
    idev->cnf.hop_limit = 10;
    dev->ip6_ptr = idev;
    KT_EXPECT_EQ(t, ip6_dst_hoplimit(&rt->dst), 10);
    metrics[RTAX_HOPLIMIT - 1] = 5;
    KT_EXPECT_EQ(t, ip6_dst_hoplimit(&rt->dst), 5);
    rt->rt6i_dst.addr = DST;
    rt->rt6i_src.addr = SRC;
    struct frag_hdr fh = {};
    ipv6_select_ident(&fh, rt);
    KT_EXPECT_TRUE(t, fh.identification != 0);
    kfree(idev);
    kfree(dev);
    kfree(rt);
}

namespace {

struct sock *make_sock6(const struct in6_addr &laddr, u16 lport, const struct in6_addr &raddr, u16 rport, int state)
{
    struct sock *sk = sk_alloc(&init_net, PF_INET6, GFP_KERNEL, &tcp_prot);
    if (!sk)
        return nullptr;
    memcpy(sk->sk_v6_rcv_saddr, &laddr, 16);
    memcpy(sk->sk_v6_daddr, &raddr, 16);
    sk->sk_num = lport;
    inet_sk(sk)->inet_sport = htons(lport);
    sk->sk_dport = htons(rport);
    sk->sk_state = (unsigned char)state;
    return sk;
}

void drop_sock(struct sock *sk)
{
    inet_unhash(sk);
    sock_put(sk);
}

}  // namespace

// Two connections whose local addresses differ only in their first 96
// bits share a slot and are still told apart; IPv4 socks are never found;
// a dual-stack listener bound to a device beats an unbound one.
KTEST(ipv6, connection_lookups)
{
    const u16 lport = 40333, rport = 443;
    const struct in6_addr l1 = addr6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9);
    const struct in6_addr l2 = addr6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 9);
    KT_EXPECT_EQ(t, inet6_ehashfn(&init_net, &l1, lport, &SRC, rport),
                 inet6_ehashfn(&init_net, &l2, lport, &SRC, rport));
    struct sock *a = make_sock6(l1, lport, SRC, rport, TCP_ESTABLISHED);
    struct sock *b = make_sock6(l2, lport, SRC, rport, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, __inet_hash_nolisten(a, nullptr), 0);
    KT_EXPECT_EQ(t, __inet_hash_nolisten(b, nullptr), 0);
    KT_EXPECT_EQ(t, a->sk_hash, b->sk_hash);
    struct sock *found = __inet6_lookup_established(&init_net, &tcp_hashinfo, &SRC, htons(rport), &l1, lport, 1);
    KT_EXPECT_TRUE(t, found == a);
    if (found)
        sock_gen_put(found);
    found = inet6_lookup(&init_net, &tcp_hashinfo, &SRC, htons(rport), &l2, htons(lport), 1);
    KT_EXPECT_TRUE(t, found == b);
    if (found)
        sock_gen_put(found);
    // The same four-tuple again is refused while the connection lives.
    struct sock *dup = make_sock6(l1, 0, SRC, rport, TCP_SYN_SENT);
    inet_sk(dup)->inet_dport = htons(rport);
    KT_EXPECT_EQ(t, __inet6_check_established(&tcp_death_row, dup, lport, nullptr), -EADDRNOTAVAIL);
    KT_EXPECT_TRUE(t, sk_unhashed(dup));
    sock_put(dup);

    // Listeners: an IPv4 one on the port is never returned.
    struct sock *v4 = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &tcp_prot);
    v4->sk_num = lport + 1;
    v4->sk_state = TCP_LISTEN;
    inet_hash(v4);
    KT_EXPECT_TRUE(t, inet6_lookup_listener(&init_net, &tcp_hashinfo, &SRC, 1000, &l1, lport + 1, 1) == nullptr);
    struct sock *any = make_sock6(addr6(), lport + 1, addr6(), 0, TCP_LISTEN);
    inet_hash(any);
    found = inet6_lookup_listener(&init_net, &tcp_hashinfo, &SRC, 1000, &l1, lport + 1, 1);
    KT_EXPECT_TRUE(t, found == any);
    if (found)
        sock_put(found);
    struct sock *bound = make_sock6(addr6(), lport + 1, addr6(), 0, TCP_LISTEN);
    bound->sk_bound_dev_if = 3;
    inet_hash(bound);
    found = inet6_lookup_listener(&init_net, &tcp_hashinfo, &SRC, 1000, &l1, lport + 1, 3);
    KT_EXPECT_TRUE(t, found == bound);
    if (found)
        sock_put(found);
    found = inet6_lookup_listener(&init_net, &tcp_hashinfo, &SRC, 1000, &l1, lport + 1, 1);
    KT_EXPECT_TRUE(t, found == any);
    if (found)
        sock_put(found);
    struct sock *all[] = {a, b, v4, any, bound};
    for (auto *s : all)
        drop_sock(s);
}

// A UDP super-packet cut in software leaves as fragments of one datagram:
// one identification, offsets 1448 bytes apart, more-fragments on all but
// the last, and a datagram checksum over the whole.
KTEST(ipv6, udp_segmentation)
{
    constexpr unsigned int ULEN = 4000, MSS = 1448;
    struct sk_buff *skb = ip6_frame(IPPROTO_UDP, nullptr, 0, ULEN);
    auto *uh = reinterpret_cast<struct udphdr *>(skb->data + 40);
    uh->source = htons(1000);
    uh->dest = htons(2000);
    uh->len = htons(ULEN);
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skb->ip_summed = CHECKSUM_PARTIAL;
    __skb_push(skb, ETH_HLEN);
    struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_IPV6_CSUM, true);
    KT_EXPECT_TRUE(t, segs && !IS_ERR(segs));
    if (segs && !IS_ERR(segs)) {
        const unsigned int want_len[] = {MSS, MSS, ULEN - 2 * MSS};
        u32 id = 0, sum = 0;
        int n = 0;
        for (struct sk_buff *s = segs; s && n < 3; s = s->next, n++) {
            const struct ipv6hdr *ip6 = ipv6_hdr(s);
            KT_EXPECT_EQ(t, ip6->nexthdr, NEXTHDR_FRAGMENT);
            KT_EXPECT_EQ(t, ntohs(ip6->payload_len), 8 + want_len[n]);
            const auto *fh = reinterpret_cast<const struct frag_hdr *>(ip6 + 1);
            KT_EXPECT_EQ(t, fh->nexthdr, IPPROTO_UDP);
            KT_EXPECT_EQ(t, ntohs(fh->frag_off), (u16)(n * MSS) | (n < 2 ? IP6_MF : 0));
            if (n == 0)
                id = fh->identification;
            KT_EXPECT_TRUE(t, id != 0 && fh->identification == id);
            const int at = (int)(reinterpret_cast<const u8 *>(fh + 1) - s->data);
            sum = csum_block_add(sum, skb_checksum(s, at, (int)want_len[n], 0), (int)(n * MSS));
        }
        KT_EXPECT_EQ(t, n, 3);
        KT_EXPECT_EQ(t, csum_ipv6_magic(&SRC, &DST, ULEN, IPPROTO_UDP, sum), 0);
        kfree_skb_list(segs);
    }
    kfree_skb(skb);
}

// Coalescing at the IPv6 layer: a traffic class change ends the held
// flow, a flow label change makes another flow, a length that disagrees
// is never merged (and ends the flow), and a routing header is stepped over when both carry
// the same one; completion fixes the length and finds the transport.
KTEST(ipv6, receive_coalescing)
{
    KT_EXPECT_EQ(t, inet6_add_offload(&test_offload, TEST_PROTO), 0);
    const u8 rh[] = {TEST_PROTO, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct {
        const char *what;
        bool routing;
        u8 tclass;
        u32 flowlabel;
        int len_delta;
        bool flush, held_flush, same_flow, reaches_transport;
    } cases[] = {
        {"plain", false, 0, 0, 0, false, false, true, true},
        {"traffic class", false, 4, 0, 0, false, true, true, true},
        {"flow label", false, 0, 7, 0, false, false, false, true},
        {"length", false, 0, 0, 1, true, true, true, true},
        {"routing header", true, 0, 0, 0, false, false, true, true},
    };
    for (auto &c : cases) {
        const u8 nh = c.routing ? NEXTHDR_ROUTING : TEST_PROTO;
        struct sk_buff *held = ip6_frame(nh, c.routing ? rh : nullptr, c.routing ? sizeof(rh) : 0, 100);
        skb_set_transport_header(held, 40 + (c.routing ? (int)sizeof(rh) : 0));
        NAPI_GRO_CB(held)->count = 1;
        NAPI_GRO_CB(held)->same_flow = 1;
        struct sk_buff *skb =
            ip6_frame(nh, c.routing ? rh : nullptr, c.routing ? sizeof(rh) : 0, 100, c.tclass, c.flowlabel);
        if (c.len_delta)
            skb_put(skb, (unsigned int)c.len_delta);
        struct sk_buff *head = held;
        gro_calls = 0;
        KT_EXPECT_TRUE(t, ipv6_gro_receive(&head, skb) == nullptr);
        if ((NAPI_GRO_CB(skb)->flush != 0) != c.flush || (NAPI_GRO_CB(held)->flush != 0) != c.held_flush ||
            NAPI_GRO_CB(held)->same_flow != c.same_flow || (gro_calls == 1) != c.reaches_transport)
            ktest_fail(t, __FILE__, __LINE__, "%s: flush %d, held flush %d, same flow %d, transport calls %d",
                       c.what, NAPI_GRO_CB(skb)->flush, NAPI_GRO_CB(held)->flush, NAPI_GRO_CB(held)->same_flow,
                       gro_calls);
        if (c.routing)
            KT_EXPECT_EQ(t, NAPI_GRO_CB(skb)->proto, TEST_PROTO);
        kfree_skb(skb);
        // Completion after another 100 bytes were merged.
        skb_put(held, 100);
        KT_EXPECT_EQ(t, ipv6_gro_complete(held, 0), 0);
        KT_EXPECT_EQ(t, complete_nhoff, 40 + (c.routing ? (int)sizeof(rh) : 0));
        KT_EXPECT_EQ(t, ntohs(ipv6_hdr(held)->payload_len), 200 + (c.routing ? sizeof(rh) : 0));
        kfree_skb(held);
    }
    KT_EXPECT_EQ(t, inet6_del_offload(&test_offload, TEST_PROTO), 0);
}

namespace {

constexpr u32 OUTER_SRC = 0x0100000a, OUTER_DST = 0x0200000a;

// Ethernet, an outer IPv4 header, the tunnel header bytes, then an inner
// (Ethernet and) IPv4 header of the test protocol and a payload. The inner
// headers are marked; data and network header at the outer IPv4 header.
struct sk_buff *tunnel_frame(u8 outer_proto, const u8 *tnl, unsigned int tnl_len, bool inner_eth,
                             unsigned int payload)
{
    const unsigned int ieth = inner_eth ? ETH_HLEN : 0;
    const unsigned int len = ETH_HLEN + 20 + tnl_len + ieth + 20 + payload;
    struct sk_buff *skb = alloc_skb(len + 256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    memset(p, 0, len);
    p[12] = 0x08;
    auto *oip = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
    oip->version = 4;
    oip->ihl = 5;
    oip->tot_len = htons((u16)(len - ETH_HLEN));
    oip->id = htons(100);
    oip->ttl = 64;
    oip->protocol = outer_proto;
    oip->saddr = OUTER_SRC;
    oip->daddr = OUTER_DST;
    ip_send_check(oip);
    memcpy(p + ETH_HLEN + 20, tnl, tnl_len);
    u8 *inner = p + ETH_HLEN + 20 + tnl_len;
    if (inner_eth)
        inner[12] = 0x08;
    auto *iip = reinterpret_cast<struct iphdr *>(inner + ieth);
    iip->version = 4;
    iip->ihl = 5;
    iip->tot_len = htons((u16)(20 + payload));
    iip->id = htons(7);
    iip->ttl = 64;
    iip->protocol = TEST_PROTO;
    iip->saddr = 0x0300000a;
    iip->daddr = 0x0400000a;
    ip_send_check(iip);
    for (unsigned int i = 0; i < payload; i++)
        reinterpret_cast<u8 *>(iip + 1)[i] = (u8)(i * 3);
    skb_reset_mac_header(skb);
    skb->mac_len = ETH_HLEN;
    skb->protocol = htons(ETH_P_IP);
    skb->dev = init_net.loopback_dev;
    skb->encapsulation = 1;
    skb->inner_mac_header = (u16)(inner - skb->head);
    skb->inner_network_header = (u16)(reinterpret_cast<u8 *>(iip) - skb->head);
    skb->inner_transport_header = (u16)(skb->inner_network_header + 20);
    __skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->ip_summed = CHECKSUM_PARTIAL;
    return skb;
}

}  // namespace

// Tunnelled super-packets cut in software: every piece gets the outer
// headers back with its own lengths, identifications and tunnel checksum,
// and the inner packet is cut like a plain one.
KTEST(ipv6, tunnel_segmentation)
{
    constexpr unsigned int PAYLOAD = 3000, MSS = 1000;
    KT_EXPECT_EQ(t, inet_add_offload(&test_offload, TEST_PROTO), 0);
    KT_EXPECT_TRUE(t, init_net.loopback_dev != nullptr);

    struct {
        const char *what;
        u8 outer_proto;
        u8 tnl[8];
        unsigned int tnl_len;
        bool inner_eth;
        int gso_type;
    } cases[] = {
        {"gre with checksum", IPPROTO_GRE, {0x80, 0, 0x08, 0x00, 0, 0, 0, 0}, 8, false,
         SKB_GSO_GRE | SKB_GSO_GRE_CSUM},
        {"udp tunnel with checksum", IPPROTO_UDP, {0x10, 0x00, 0x12, 0xb5, 0, 0, 0, 0}, 8, true,
         SKB_GSO_UDP_TUNNEL_CSUM},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = tunnel_frame(c.outer_proto, c.tnl, c.tnl_len, c.inner_eth, PAYLOAD);
        skb_shinfo(skb)->gso_size = MSS;
        skb_shinfo(skb)->gso_type = c.gso_type;
        const unsigned int tlen = c.tnl_len + (c.inner_eth ? ETH_HLEN : 0) + 20 + PAYLOAD;
        if (c.outer_proto == IPPROTO_UDP) {
            skb_set_inner_protocol(skb, htons(ETH_P_TEB));
            auto *uh = reinterpret_cast<struct udphdr *>(skb->data + 20);
            uh->len = htons((u16)tlen);
            // A partial checksum holds the pseudo-header part.
            uh->check = (u16)~csum_fold(inet_csum_pseudo(OUTER_SRC, OUTER_DST, tlen, IPPROTO_UDP, 0));
        }
        __skb_push(skb, ETH_HLEN);
        struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
        if (!segs || IS_ERR(segs)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.what, segs ? PTR_ERR(segs) : 0L);
            kfree_skb(skb);
            continue;
        }
        int n = 0;
        for (struct sk_buff *s = segs; s; s = s->next, n++) {
            const unsigned int piece = n < 2 ? MSS : PAYLOAD - 2 * MSS;
            const unsigned int ilen = c.tnl_len + (c.inner_eth ? ETH_HLEN : 0) + 20 + piece;
            const auto *oip = reinterpret_cast<const struct iphdr *>(s->data + ETH_HLEN);
            const u8 *tnl = reinterpret_cast<const u8 *>(oip + 1);
            const auto *iip =
                reinterpret_cast<const struct iphdr *>(tnl + c.tnl_len + (c.inner_eth ? ETH_HLEN : 0));
            KT_EXPECT_EQ(t, ntohs(oip->tot_len), 20 + ilen);
            KT_EXPECT_EQ(t, ntohs(oip->id), 100 + n);
            KT_EXPECT_EQ(t, ip_fast_csum(oip, 5), 0);
            KT_EXPECT_EQ(t, ntohs(iip->tot_len), 20 + piece);
            KT_EXPECT_EQ(t, ntohs(iip->id), 7 + n);
            KT_EXPECT_EQ(t, ip_fast_csum(iip, 5), 0);
            // A piece whose tunnel checksum is filled here is a plain packet now.
            KT_EXPECT_EQ(t, s->encapsulation, c.outer_proto == IPPROTO_GRE);
            const int at = (int)(tnl - s->data);
            const u32 sum = skb_checksum(s, at, (int)ilen, 0);
            if (c.outer_proto == IPPROTO_GRE) {
                KT_EXPECT_EQ(t, csum_fold(sum), 0);
            } else {
                KT_EXPECT_EQ(t, ntohs(reinterpret_cast<const struct udphdr *>(tnl)->len), ilen);
                KT_EXPECT_EQ(t, csum_fold(inet_csum_pseudo(OUTER_SRC, OUTER_DST, ilen, IPPROTO_UDP, sum)), 0);
            }
        }
        KT_EXPECT_EQ(t, n, 3);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, inet_del_offload(&test_offload, TEST_PROTO), 0);
}
