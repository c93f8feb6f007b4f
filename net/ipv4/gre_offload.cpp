// GRE's layer of receive coalescing: packets of one tunnel flow (same
// flags, protocol and key) continue to the handler of what they carry.
#include <net/protocol_offload.h>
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
        .gso_segment = nullptr,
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
