// UDP's segmentation and receive-coalescing handlers over IPv6. A UDP
// super-packet the device cannot take leaves as IPv6 fragments of one
// datagram; receive coalescing only goes on for registered tunnel ports.
#include <net/ipv6.h>
#include <vexlo/err.h>
#include <vexlo/string.h>

namespace {

constexpr unsigned int FRAG_HDR_SZ = sizeof(struct frag_hdr);

// Room in front of the headers; the cut's record of where the outermost
// link-layer header starts moves with the head.
int gso_pskb_expand_head(struct sk_buff *skb, int extra)
{
    const unsigned int headroom = skb_headroom(skb);
    const int ret = pskb_expand_head(skb, extra, 0, GFP_ATOMIC);
    if (ret)
        return ret;
    SKB_GSO_CB(skb)->mac_offset += (int)(skb_headroom(skb) - headroom);
    return 0;
}

}  // namespace

extern "C" {

struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EINVAL);
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    if (unlikely(skb->len <= mss))
        return segs;
    if (skb_gso_ok(skb, features | __NETIF_F(GSO_ROBUST))) {
        // The device fragments; the count and identification are ours.
        const int type = skb_shinfo(skb)->gso_type;
        if (unlikely(type & ~(SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
                              SKB_GSO_TUNNEL_REMCSUM | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP |
                              SKB_GSO_SIT) ||
                     !(type & SKB_GSO_UDP)))
            return segs;
        skb_shinfo(skb)->gso_segs = (u16)((skb->len + mss - 1) / mss);
        if (!skb_shinfo(skb)->ip6_frag_id)
            ipv6_proxy_select_ident(skb);
        return nullptr;
    }
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, true);
    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        return segs;

    // Fragments carry no checksum of their own: the datagram's is computed
    // whole before it is cut.
    {
        const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
        struct udphdr *uh = udp_hdr(skb);
        uh->check = 0;
        const u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
        uh->check = csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_UDP, csum);
        if (uh->check == 0)
            uh->check = 0xffff;
        skb->ip_summed = CHECKSUM_NONE;
    }

    // Room for the fragment header in front of everything.
    const int tnl_hlen = skb_tnl_header_len(skb);
    if (skb->mac_header < tnl_hlen + (int)FRAG_HDR_SZ) {
        if (gso_pskb_expand_head(skb, tnl_hlen + (int)FRAG_HDR_SZ))
            return segs;
    }

    // The headers every fragment repeats move 8 bytes towards the head and
    // the fragment header fills the gap before the UDP header.
    u8 *prevhdr;
    const int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (unfrag_ip6hlen < 0)
        return segs;
    const u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    const int unfrag_len = (int)(skb_network_header(skb) - skb_mac_header(skb)) + unfrag_ip6hlen + tnl_hlen;
    u8 *packet_start = skb->head + SKB_GSO_CB(skb)->mac_offset;
    memmove(packet_start - FRAG_HDR_SZ, packet_start, (size_t)unfrag_len);
    SKB_GSO_CB(skb)->mac_offset -= (int)FRAG_HDR_SZ;
    skb->mac_header = (u16)(skb->mac_header - FRAG_HDR_SZ);
    skb->network_header = (u16)(skb->network_header - FRAG_HDR_SZ);
    auto *fptr = reinterpret_cast<struct frag_hdr *>(skb_network_header(skb) + unfrag_ip6hlen);
    fptr->nexthdr = nexthdr;
    fptr->reserved = 0;
    if (!skb_shinfo(skb)->ip6_frag_id)
        ipv6_proxy_select_ident(skb);
    fptr->identification = skb_shinfo(skb)->ip6_frag_id;
    return skb_segment(skb, features);
}

struct sk_buff **udp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    const unsigned int off = skb_gro_offset(skb);
    auto *uh = static_cast<struct udphdr *>(skb_gro_header(skb, off + sizeof(struct udphdr), off));
    if (unlikely(!uh)) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    if (!NAPI_GRO_CB(skb)->flush) {
        const auto *ipv6h = reinterpret_cast<const struct ipv6hdr *>(skb_gro_network_header(skb));
        const u32 psum = csum_ipv6_pseudo(&ipv6h->saddr, &ipv6h->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);
        // A zero field means the sender left the checksum out.
        if (skb_gro_checksum_validate(skb, true, uh->check, psum)) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
        if (uh->check)
            skb_gro_checksum_try_convert(skb, psum);
    }
    NAPI_GRO_CB(skb)->is_ipv6 = 1;
    return udp_gro_receive(head, skb, uh);
}

int udp6_gro_complete(struct sk_buff *skb, int nhoff)
{
    const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
    auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);
    if (uh->check) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
        uh->check = (u16)~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len - (unsigned int)nhoff,
                                          IPPROTO_UDP, 0);
    } else {
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
    }
    return udp_gro_complete(skb, nhoff);
}

}  // extern "C"

namespace {

const struct net_offload udpv6_offload = {
    .callbacks = {
        .gso_segment = udp6_ufo_fragment,
        .gro_receive = udp6_gro_receive,
        .gro_complete = udp6_gro_complete,
    },
    .flags = 0,
};

}  // namespace

extern "C" int udp_offload_init(void) { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }
