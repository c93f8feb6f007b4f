/* In-kernel cases of the UDP checksum set-up outside the socket path and
 * of the packet filter's IPv4 checksum helpers, on crafted packets whose
 * sums are checked against a full recomputation. */
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <net/netfilter.h>
#include <net/netfilter_ext.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

extern "C" {
void udp_set_csum(bool nocheck, struct sk_buff *skb, u32 saddr, u32 daddr, int len);
void udp4_hwcsum(struct sk_buff *skb, u32 src, u32 dst);
}

namespace {

constexpr u32 SRC = 0x0a000001, DST = 0x0a000002;  // already in wire order for the sums

// An IPv4 packet of protocol proto with a valid header and a transport
// part of tlen bytes (pattern-filled, the checksum field 0); data points
// at the IP header.
struct sk_buff *make_packet(u8 proto, unsigned int tlen, unsigned int seed)
{
    struct sk_buff *skb = alloc_skb(64 + sizeof(struct iphdr) + tlen, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    u8 *p = static_cast<u8 *>(skb_put(skb, sizeof(struct iphdr) + tlen));
    skb_reset_network_header(skb);
    skb->transport_header = (u16)(skb->network_header + sizeof(struct iphdr));
    struct iphdr *iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(sizeof(struct iphdr) + tlen));
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = SRC;
    iph->daddr = DST;
    ip_send_check(iph);
    u8 *t = p + sizeof(struct iphdr);
    for (unsigned int i = 0; i < tlen; i++)
        t[i] = (u8)(i * 13 + seed);
    if (tlen >= sizeof(struct udphdr) && (proto == IPPROTO_UDP || proto == IPPROTO_UDPLITE)) {
        auto *uh = reinterpret_cast<struct udphdr *>(t);
        uh->source = htons(1000);
        uh->dest = htons(2000);
        uh->len = htons((u16)tlen);
        uh->check = 0;
    }
    return skb;
}

// The sum a receiver computes over the first cov transport bytes and the
// pseudo header (with the whole transport length): 0 when it checks out.
u16 verify(struct sk_buff *skb, unsigned int cov, u8 proto)
{
    const unsigned int off = sizeof(struct iphdr);
    const unsigned int tlen = skb->len - off;
    u32 sum = skb_checksum(skb, (int)off, (int)cov, 0);
    return csum_fold(inet_csum_pseudo(SRC, DST, tlen, proto, sum));
}

// Writes the right UDP sum over cov bytes into the header.
void seal(struct sk_buff *skb, unsigned int cov, u8 proto)
{
    auto *uh = udp_hdr(skb);
    uh->check = 0;
    uh->check = verify(skb, cov, proto);
    if (!uh->check)
        uh->check = 0xFFFF;
}

struct rtable test_rt;
struct net_device test_dev;

}  // namespace

// udp_set_csum in each of its four ways: no check, a segmentation-offload
// packet, a device that sums IPv4 (either feature), and software.
KTEST(udpcsum, set_csum_modes)
{
    struct {
        bool nocheck;
        bool gso;
        netdev_features_t features;
        u8 summed;      // expected ip_summed afterwards
        int check;      // expected field: 0, ~pseudo (1), or a full valid sum (2)
    } rows[] = {
        {true, false, NETIF_F_IP_CSUM, CHECKSUM_NONE, 0},
        {false, true, 0, CHECKSUM_NONE, 1},
        {false, false, NETIF_F_IP_CSUM, CHECKSUM_PARTIAL, 1},
        {false, false, NETIF_F_HW_CSUM, CHECKSUM_PARTIAL, 1},
        {false, false, 0, CHECKSUM_UNNECESSARY, 2},
    };
    memset(&test_rt, 0, sizeof(test_rt));
    atomic_set(&test_rt.dst.__refcnt, 1000);
    test_rt.dst.dev = &test_dev;
    for (auto &r : rows) {
        struct sk_buff *skb = make_packet(IPPROTO_UDP, 8 + 101, 5);
        KT_EXPECT_TRUE(t, skb != nullptr);
        if (!skb)
            return;
        test_dev.features = r.features;
        skb_dst_set(skb, dst_clone(&test_rt.dst));
        if (r.gso)
            skb_shinfo(skb)->gso_size = 100;
        const unsigned int len = skb->len - sizeof(struct iphdr);
        udp_set_csum(r.nocheck, skb, SRC, DST, (int)len);
        const u16 check = udp_hdr(skb)->check;
        const u16 pseudo = (u16)~csum_fold(inet_csum_pseudo(SRC, DST, len, IPPROTO_UDP, 0));
        KT_EXPECT_EQ(t, skb->ip_summed, r.summed);
        if (r.check == 0)
            KT_EXPECT_EQ(t, check, 0);
        else if (r.check == 1)
            KT_EXPECT_EQ(t, check, pseudo);
        else
            KT_EXPECT_EQ(t, verify(skb, len, IPPROTO_UDP), 0);
        if (r.summed == CHECKSUM_PARTIAL) {
            KT_EXPECT_EQ(t, skb->csum_start, (u16)(skb_transport_header(skb) - skb->head));
            KT_EXPECT_EQ(t, skb->csum_offset, 6);
        }
        skb_shinfo(skb)->gso_size = 0;
        kfree_skb(skb);
    }
    // A payload whose sum comes to 0 is sent as 0xFFFF: 0 would mean
    // "no checksum". Make the sum 0 by choosing the last two bytes.
    struct sk_buff *skb = make_packet(IPPROTO_UDP, 8 + 40, 9);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    test_dev.features = 0;
    skb_dst_set(skb, dst_clone(&test_rt.dst));
    u8 *tail = skb->data + skb->len - 2;
    tail[0] = tail[1] = 0;
    // The field the sender would write now; stored in the last word it
    // brings the ones'-complement total to all ones, whose field is 0.
    u16 fold = verify(skb, 48, IPPROTO_UDP);
    memcpy(tail, &fold, 2);
    KT_EXPECT_EQ(t, verify(skb, 48, IPPROTO_UDP), 0);  // the datagram sums to 0 before the field is set
    udp_set_csum(false, skb, SRC, DST, 48);
    KT_EXPECT_EQ(t, udp_hdr(skb)->check, 0xFFFF);
    KT_EXPECT_EQ(t, verify(skb, 48, IPPROTO_UDP), 0);
    kfree_skb(skb);
}

// udp4_hwcsum: a plain datagram is left to the device; one with a fragment
// list is summed here from the pieces' own sums and the head's bytes.
KTEST(udpcsum, hwcsum_with_and_without_fragment_list)
{
    struct sk_buff *skb = make_packet(IPPROTO_UDP, 8 + 64, 3);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    udp4_hwcsum(skb, SRC, DST);
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
    KT_EXPECT_EQ(t, skb->csum_offset, 6);
    KT_EXPECT_EQ(t, udp_hdr(skb)->check, (u16)~csum_fold(inet_csum_pseudo(SRC, DST, 72, IPPROTO_UDP, 0)));
    kfree_skb(skb);

    // Head: the UDP header and 40 bytes; then pieces of 48, 48 and 13
    // bytes on the fragment list, each carrying the sum of its bytes.
    skb = make_packet(IPPROTO_UDP, 8 + 40, 7);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    const unsigned int piece_len[] = {48, 48, 13};
    struct sk_buff **link = &skb_shinfo(skb)->frag_list;
    unsigned int total = 8 + 40;
    for (unsigned int i = 0; i < 3; i++) {
        struct sk_buff *f = alloc_skb(piece_len[i], GFP_KERNEL);
        KT_EXPECT_TRUE(t, f != nullptr);
        if (!f)
            break;
        u8 *d = static_cast<u8 *>(skb_put(f, piece_len[i]));
        for (unsigned int j = 0; j < piece_len[i]; j++)
            d[j] = (u8)(j * 31 + i * 7 + 1);
        f->csum = csum_partial(d, (int)piece_len[i], 0);
        *link = f;
        link = &f->next;
        skb->len += piece_len[i];
        skb->data_len += piece_len[i];
        skb->truesize += f->truesize;
        total += piece_len[i];
    }
    udp_hdr(skb)->len = htons((u16)total);
    udp4_hwcsum(skb, SRC, DST);
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
    KT_EXPECT_TRUE(t, udp_hdr(skb)->check != 0);
    KT_EXPECT_EQ(t, verify(skb, total, IPPROTO_UDP), 0);
    kfree_skb(skb);
}

// The filter's checksum helpers in each checksum state and hook, on good
// and damaged packets; the partial form covers only a leading part.
KTEST(udpcsum, filter_checksum_helpers)
{
    const struct nf_afinfo *afi = nf_get_afinfo(NFPROTO_IPV4);
    KT_EXPECT_TRUE(t, afi != nullptr);
    if (!afi)
        return;
    constexpr unsigned int DATAOFF = sizeof(struct iphdr);
    enum { GOOD, DAMAGED };
    struct {
        u8 summed;
        unsigned int hook;
        int data;          // GOOD or DAMAGED payload
        bool device_sum;   // with CHECKSUM_COMPLETE: the device's sum is right
        bool bad;          // a nonzero result expected
        u8 summed_after;
    } rows[] = {
        // What a device verified, or will complete, is taken as is.
        {CHECKSUM_UNNECESSARY, NF_INET_LOCAL_IN, DAMAGED, false, false, CHECKSUM_UNNECESSARY},
        {CHECKSUM_PARTIAL, NF_INET_LOCAL_IN, DAMAGED, false, false, CHECKSUM_PARTIAL},
        // A device sum is trusted where it was made, ignored elsewhere.
        {CHECKSUM_COMPLETE, NF_INET_PRE_ROUTING, GOOD, true, false, CHECKSUM_UNNECESSARY},
        {CHECKSUM_COMPLETE, NF_INET_FORWARD, DAMAGED, false, false, CHECKSUM_COMPLETE},
        // A device sum that does not check out falls back to summing the
        // data.
        {CHECKSUM_COMPLETE, NF_INET_LOCAL_IN, DAMAGED, false, true, 0xFF},
        {CHECKSUM_NONE, NF_INET_LOCAL_IN, GOOD, false, false, 0xFF},
        {CHECKSUM_NONE, NF_INET_POST_ROUTING, DAMAGED, false, true, 0xFF},
    };
    for (auto &r : rows) {
        struct sk_buff *skb = make_packet(IPPROTO_UDP, 8 + 77, 11);
        KT_EXPECT_TRUE(t, skb != nullptr);
        if (!skb)
            return;
        const unsigned int tlen = skb->len - DATAOFF;
        seal(skb, tlen, IPPROTO_UDP);
        if (r.data == DAMAGED)
            skb->data[DATAOFF + 30] ^= 0x40;
        skb->ip_summed = r.summed;
        if (r.summed == CHECKSUM_COMPLETE) {
            // The device sums everything after the IP header.
            skb->csum = skb_checksum(skb, (int)DATAOFF, (int)tlen, 0);
            if (!r.device_sum)
                skb->csum = csum_add(skb->csum, 0x1234);
        }
        const u16 res = afi->checksum(skb, r.hook, DATAOFF, IPPROTO_UDP);
        KT_EXPECT_EQ(t, res != 0, r.bad);
        if (r.summed_after != 0xFF)
            KT_EXPECT_EQ(t, skb->ip_summed, r.summed_after);
        kfree_skb(skb);
    }

    // Protocol 0: the data's own sum, no pseudo header (as ICMP has).
    struct sk_buff *skb = make_packet(IPPROTO_ICMP, 8 + 30, 4);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    u8 *icmp = skb->data + DATAOFF;
    icmp[2] = icmp[3] = 0;
    u16 c = csum_fold(csum_partial(icmp, 38, 0));
    memcpy(icmp + 2, &c, 2);
    skb->ip_summed = CHECKSUM_NONE;
    KT_EXPECT_EQ(t, afi->checksum(skb, NF_INET_LOCAL_IN, DATAOFF, 0), 0);
    skb->ip_summed = CHECKSUM_NONE;
    icmp[20] ^= 1;
    KT_EXPECT_TRUE(t, afi->checksum(skb, NF_INET_LOCAL_IN, DATAOFF, 0) != 0);
    // A device sum that would check out only with a pseudo header added
    // is not taken: the damaged data is summed and refused.
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = ~inet_csum_pseudo(SRC, DST, 38, 0, 0);
    KT_EXPECT_TRUE(t, csum_fold(skb->csum) != 0);
    KT_EXPECT_TRUE(t, afi->checksum(skb, NF_INET_LOCAL_IN, DATAOFF, 0) != 0);
    kfree_skb(skb);

    // Partial coverage (as UDP-Lite uses): the first 24 bytes are summed;
    // damage past them goes unseen, damage within is found.
    struct {
        unsigned int damage_at;  // transport offset of the flipped byte
        bool bad;
    } partial[] = {{60, false}, {20, true}};
    for (auto &p : partial) {
        skb = make_packet(IPPROTO_UDPLITE, 8 + 70, 2);
        KT_EXPECT_TRUE(t, skb != nullptr);
        if (!skb)
            return;
        udp_hdr(skb)->len = htons(24);
        seal(skb, 24, IPPROTO_UDPLITE);
        skb->data[DATAOFF + p.damage_at] ^= 0x08;
        skb->ip_summed = CHECKSUM_NONE;
        KT_EXPECT_EQ(t, afi->checksum_partial(skb, NF_INET_LOCAL_IN, DATAOFF, 24, IPPROTO_UDPLITE) != 0, p.bad);
        kfree_skb(skb);
    }
}
