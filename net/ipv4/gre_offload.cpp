// GRE's layer of segmentation offload and receive coalescing: a tunnelled
// super-packet is cut by what it carries and every piece gets the GRE
// header back (with its own checksum); received packets of one tunnel flow
// (same flags, protocol and key) continue to the handler of what they
// carry.
#include <net/protocol_offload.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/rcupdate.h>
#include <vexlo/string.h>

namespace {

struct gre_base_hdr {
    u16 flags;
    u16 protocol;
};
static_assert(sizeof(struct gre_base_hdr) == 4);

constexpr u16 GRE_CSUM = htons(0x8000), GRE_KEY = htons(0x2000);
constexpr unsigned int GRE_HEADER_SECTION = 4;

unsigned int gre_header_len(u16 flags)
{
    unsigned int len = sizeof(struct gre_base_hdr);
    if (flags & GRE_KEY)
        len += GRE_HEADER_SECTION;
    if (flags & GRE_CSUM)
        len += GRE_HEADER_SECTION;
    return len;
}

u32 word_at(const void *p, unsigned int off)
{
    u32 w;
    memcpy(&w, static_cast<const u8 *>(p) + off, 4);
    return w;
}

}  // namespace

extern "C" {

struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EINVAL);
    const u16 mac_offset = skb->mac_header;
    const int mac_len = skb->mac_len;
    const u16 protocol = skb->protocol;
    if (unlikely(skb_shinfo(skb)->gso_type & ~(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
                                               SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP |
                                               SKB_GSO_SIT)))
        return segs;
    if (!skb->encapsulation || unlikely(!pskb_may_pull(skb, sizeof(struct gre_base_hdr))))
        return segs;
    auto *greh = reinterpret_cast<struct gre_base_hdr *>(skb_transport_header(skb));
    const int ghl = skb_inner_mac_offset_from_transport(skb);
    if (unlikely(ghl < (int)sizeof(*greh)))
        return segs;
    const bool csum = greh->flags & GRE_CSUM;
    if (csum)
        skb->encap_hdr_csum = 1;

    // The inner packet becomes the buffer to cut.
    skb->protocol = greh->protocol;
    skb->encapsulation = 0;
    if (unlikely(!pskb_may_pull(skb, (unsigned int)ghl)))
        return segs;
    __skb_pull(skb, (unsigned int)ghl);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, skb_inner_network_offset(skb));
    skb->mac_len = (u16)skb_inner_network_offset(skb);

    segs = skb_mac_gso_segment(skb, skb->dev->hw_enc_features & features);
    if (!segs || IS_ERR(segs)) {
        skb_gso_error_unwind(skb, protocol, ghl, mac_offset, mac_len);
        return segs;
    }
    const int tnl_hlen = skb_tnl_header_len(segs);
    for (skb = segs; skb; skb = skb->next) {
        __skb_push(skb, (unsigned int)ghl);
        if (csum) {
            // The checksum is written into the head: pages shared with
            // others are copied in first.
            if ((skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG) && skb_is_nonlinear(skb) &&
                skb_linearize(skb)) {
                kfree_skb_list(segs);
                return ERR_PTR_T<struct sk_buff>(-ENOMEM);
            }
            skb_reset_transport_header(skb);
            greh = reinterpret_cast<struct gre_base_hdr *>(skb_transport_header(skb));
            u8 *pcsum = reinterpret_cast<u8 *>(greh + 1);
            memset(pcsum, 0, 4);
            const u16 sum = gso_make_checksum_at(skb, reinterpret_cast<unsigned char *>(greh));
            memcpy(pcsum, &sum, 2);
        }
        __skb_push(skb, (unsigned int)(tnl_hlen - ghl));
        skb_reset_inner_headers(skb);
        skb->encapsulation = 1;
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, mac_len);
        skb->mac_len = (u16)mac_len;
        skb->protocol = protocol;
    }
    return segs;
}

struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    int flush = 1;
    const unsigned int off = skb_gro_offset(skb);
    auto *greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, off + sizeof(struct gre_base_hdr), off));
    // Only the checksum and key flags, and version 0, are coalesced.
    if (!greh || (greh->flags & ~(GRE_KEY | GRE_CSUM)) != 0) {
        NAPI_GRO_CB(skb)->flush |= 1;
        return nullptr;
    }
    rcu_read_lock();
    struct packet_offload *ptype = gro_find_receive_by_type(greh->protocol);
    const unsigned int grehlen = gre_header_len(greh->flags);
    if (ptype)
        greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, off + grehlen, off));
    if (ptype && greh &&
        !((greh->flags & GRE_CSUM) && !NAPI_GRO_CB(skb)->flush && skb_gro_checksum_validate(skb, false, 1, 0))) {
        if ((greh->flags & GRE_CSUM) && !NAPI_GRO_CB(skb)->flush)
            skb_gro_checksum_try_convert(skb, 0);
        flush = 0;
        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const auto *greh2 = reinterpret_cast<const struct gre_base_hdr *>(p->data + off);
            if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            // The key follows the checksum word when there is one.
            const unsigned int key_off = sizeof(struct gre_base_hdr) + ((greh->flags & GRE_CSUM) ? 4 : 0);
            if ((greh->flags & GRE_KEY) && word_at(greh, key_off) != word_at(greh2, key_off))
                NAPI_GRO_CB(p)->same_flow = 0;
        }
        skb_gro_pull(skb, grehlen);
        skb_gro_postpull_rcsum(skb, greh, grehlen);
        pp = ptype->gro_receive(head, skb);
    }
    rcu_read_unlock();
    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    return pp;
}

int gre_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *greh = reinterpret_cast<struct gre_base_hdr *>(skb->data + nhoff);
    const unsigned int grehlen = gre_header_len(greh->flags);
    int err = -ENOENT;
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
    rcu_read_lock();
    struct packet_offload *ptype = gro_find_complete_by_type(greh->protocol);
    if (ptype)
        err = ptype->gro_complete(skb, nhoff + (int)grehlen);
    rcu_read_unlock();
    skb->inner_mac_header = (u16)(skb->data + nhoff + grehlen - skb->head);
    return err;
}

}  // extern "C"

namespace {

const struct net_offload gre_offload = {
    .callbacks = {
        .gso_segment = gre_gso_segment,
        .gro_receive = gre_gro_receive,
        .gro_complete = gre_gro_complete,
    },
    .flags = 0,
};

int gre_offload_init(void)
{
    (void)inet_add_offload(&gre_offload, IPPROTO_GRE);
    return 0;
}
device_initcall(gre_offload_init);

}  // namespace
