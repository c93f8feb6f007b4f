// Cutting a large buffer into wire-sized segments (headers copied, page
// fragments shared) and merging received buffers into one held buffer.
// The protocols fix up their own headers around these.
#include "dev_internal.h"

#include <net/gso.h>
#include <net/sock.h>
#include <vexlo/err.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

namespace {

inline void frag_trim_front(skb_frag_t *frag, unsigned int delta)
{
    frag->page_offset = (u16)(frag->page_offset + delta);
    frag->size = (u16)(frag->size - delta);
}

// Zero-copy pages belong to the sender until it is told they are done:
// a segment that shares them gets copies instead.
int orphan_frags(struct sk_buff *skb)
{
    return skb_zcopy(skb) ? skb_copy_ubufs(skb, GFP_ATOMIC) : 0;
}

unsigned int tcp_header_len(const unsigned char *th) { return (th[12] >> 4) * 4u; }

}  // namespace

extern "C" {

// The protocol of the network header, looking through VLAN tags; 0 when a
// tag is cut short. depth is where the network header starts.
u16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
    u16 type = skb->protocol;
    int vlan_depth = skb->mac_len;
    if (type == htons(ETH_P_TEB)) {
        // Bridged Ethernet: the type is the inner frame's.
        if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
            return 0;
        memcpy(&type, skb->data + 12, 2);
    }
    if (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD)) {
        if (vlan_depth) {
            if (WARN_ON(vlan_depth < VLAN_HLEN))
                return 0;
            vlan_depth -= VLAN_HLEN;
        } else {
            vlan_depth = ETH_HLEN;
        }
        do {
            // Segmentation pulls up to the network header: the tags must
            // be in the linear part.
            if (unlikely(!pskb_may_pull(skb, (unsigned)vlan_depth + VLAN_HLEN)))
                return 0;
            memcpy(&type, skb->data + vlan_depth + 2, 2);
            vlan_depth += VLAN_HLEN;
        } while (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD));
    }
    if (depth)
        *depth = vlan_depth;
    return type;
}

struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features)
{
    struct sk_buff *segs = nullptr, *tail = nullptr;
    struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
    skb_frag_t *frag = skb_shinfo(head_skb)->frags;
    const unsigned int mss = skb_shinfo(head_skb)->gso_size;
    const unsigned int doffset = (unsigned int)(head_skb->data - skb_mac_header(head_skb));
    struct sk_buff *frag_skb = head_skb;
    unsigned int offset = doffset;
    const int tnl_hlen = skb_tnl_header_len(head_skb);
    unsigned int len;
    int nfrags = skb_shinfo(head_skb)->nr_frags;
    int err = -ENOMEM;
    int i = 0;

    __skb_push(head_skb, doffset);
    u16 proto = skb_network_protocol(head_skb, nullptr);
    if (unlikely(!proto))
        return ERR_PTR_T<struct sk_buff>(-EINVAL);
    const bool csum = !head_skb->encap_hdr_csum && can_checksum_protocol(features, proto);
    const bool sg = features & NETIF_F_SG;
    const unsigned int headroom = skb_headroom(head_skb);
    unsigned int pos = skb_headlen(head_skb);

    do {
        struct sk_buff *nskb;
        len = head_skb->len - offset;
        if (len > mss)
            len = mss;
        int hsize = (int)skb_headlen(head_skb) - (int)offset;
        if (hsize < 0)
            hsize = 0;
        if (hsize > (int)len || !sg)
            hsize = (int)len;

        if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
            (skb_headlen(list_skb) == len || sg)) {
            // A fragment-list buffer that is one segment's payload is
            // reused as the segment.
            BUG_ON(skb_headlen(list_skb) > len);
            i = 0;
            nfrags = skb_shinfo(list_skb)->nr_frags;
            frag = skb_shinfo(list_skb)->frags;
            frag_skb = list_skb;
            pos += skb_headlen(list_skb);
            while (pos < offset + len) {
                BUG_ON(i >= nfrags);
                unsigned int size = skb_frag_size(frag);
                if (pos + size > offset + len)
                    break;
                i++;
                pos += size;
                frag++;
            }
            nskb = skb_clone(list_skb, GFP_ATOMIC);
            list_skb = list_skb->next;
            if (unlikely(!nskb))
                goto err;
            if (nskb->len > len && unlikely(___pskb_trim(nskb, len))) {
                kfree_skb(nskb);
                goto err;
            }
            unsigned int old_end = skb_end_offset(nskb);
            if (skb_cow_head(nskb, doffset + headroom)) {
                kfree_skb(nskb);
                goto err;
            }
            nskb->truesize += skb_end_offset(nskb) - old_end;
            skb_release_head_state(nskb);
            __skb_push(nskb, doffset);
        } else {
            nskb = __alloc_skb((unsigned)hsize + doffset + headroom, GFP_ATOMIC,
                               head_skb->pfmemalloc ? SKB_ALLOC_RX : 0, -1);
            if (unlikely(!nskb))
                goto err;
            skb_reserve(nskb, (int)headroom);
            __skb_put(nskb, doffset);
        }
        if (segs)
            tail->next = nskb;
        else
            segs = nskb;
        tail = nskb;

        __copy_skb_header(nskb, head_skb);
        skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)headroom);
        skb_reset_mac_len(nskb);
        memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + (unsigned)tnl_hlen);

        if (nskb->len == len + doffset)
            goto perform_csum_check;

        if (!sg && !nskb->remcsum_offload) {
            nskb->ip_summed = CHECKSUM_NONE;
            nskb->csum =
                skb_copy_and_csum_bits(head_skb, (int)offset, static_cast<u8 *>(skb_put(nskb, len)), (int)len, 0);
            SKB_GSO_CB(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
            continue;
        }

        {
            skb_frag_t *nskb_frag = skb_shinfo(nskb)->frags;
            memcpy(skb_put(nskb, (unsigned)hsize), head_skb->data + offset, (unsigned)hsize);
            skb_shinfo(nskb)->tx_flags = skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;
            while (pos < offset + len) {
                if (i >= nfrags) {
                    BUG_ON(skb_headlen(list_skb));
                    i = 0;
                    nfrags = skb_shinfo(list_skb)->nr_frags;
                    frag = skb_shinfo(list_skb)->frags;
                    frag_skb = list_skb;
                    BUG_ON(!nfrags);
                    list_skb = list_skb->next;
                }
                if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
                    if (net_ratelimit())
                        printk(KERN_WARNING "skbuff: skb_segment: too many frags: %u %u\n", pos, mss);
                    goto err;
                }
                if (unlikely(orphan_frags(frag_skb)))
                    goto err;
                *nskb_frag = *frag;
                __skb_frag_ref(nskb_frag);
                unsigned int size = skb_frag_size(nskb_frag);
                if (pos < offset) {
                    frag_trim_front(nskb_frag, offset - pos);
                }
                skb_shinfo(nskb)->nr_frags++;
                if (pos + size <= offset + len) {
                    i++;
                    frag++;
                    pos += size;
                } else {
                    nskb_frag->size = (u16)(nskb_frag->size - (pos + size - (offset + len)));
                    break;
                }
                nskb_frag++;
            }
        }
        nskb->data_len = len - (unsigned)hsize;
        nskb->len += nskb->data_len;
        nskb->truesize += nskb->data_len;

    perform_csum_check:
        if (!csum && !nskb->remcsum_offload) {
            nskb->csum = skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0);
            nskb->ip_summed = CHECKSUM_NONE;
            SKB_GSO_CB(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
        }
    } while ((offset += len) < head_skb->len);

    segs->prev = tail;
    // The socket's write memory goes back when the last segment is freed.
    if (head_skb->destructor == sock_wfree) {
        unsigned int ts = head_skb->truesize;
        head_skb->truesize = tail->truesize;
        tail->truesize = ts;
        void (*d)(struct sk_buff *) = head_skb->destructor;
        head_skb->destructor = tail->destructor;
        tail->destructor = d;
        struct sock *sk = head_skb->sk;
        head_skb->sk = tail->sk;
        tail->sk = sk;
    }
    return segs;

err:
    kfree_skb_list(segs);
    return ERR_PTR_T<struct sk_buff>(err);
}

unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
    const struct skb_shared_info *shinfo = skb_shinfo(skb);
    unsigned int thlen = 0;
    const bool tcp = shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
    if (skb->encapsulation) {
        thlen = skb->inner_transport_header - skb->transport_header;
        if (tcp)
            thlen += tcp_header_len(skb->head + skb->inner_transport_header);
    } else if (tcp) {
        thlen = tcp_header_len(skb_transport_header(skb));
    }
    return thlen + shinfo->gso_size;
}

int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct skb_shared_info *pinfo, *skbinfo = skb_shinfo(skb);
    unsigned int offset = (unsigned)NAPI_GRO_CB(skb)->data_offset;
    unsigned int headlen = skb_headlen(skb);
    unsigned int len = skb->len - offset;
    struct sk_buff *lp, *p = *head;
    unsigned int delta_truesize;

    if (unlikely(p->len + len >= 65536))
        return -E2BIG;
    lp = NAPI_GRO_CB(p)->last;
    pinfo = skb_shinfo(lp);

    if (headlen <= offset) {
        // Only fragments carry payload: move them over.
        int i = skbinfo->nr_frags;
        int nr_frags = pinfo->nr_frags + i;
        if (nr_frags > MAX_SKB_FRAGS || !i)
            goto merge;
        offset -= headlen;
        pinfo->nr_frags = (u8)nr_frags;
        skbinfo->nr_frags = 0;
        skb_frag_t *frag = pinfo->frags + nr_frags, *frag2 = skbinfo->frags + i;
        do {
            *--frag = *--frag2;
        } while (--i);
        frag_trim_front(frag, offset);
        delta_truesize = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));
        skb->truesize -= skb->data_len;
        skb->len -= skb->data_len;
        skb->data_len = 0;
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
        goto done;
    } else if (skb->head_frag) {
        // The head is a page fragment: it becomes a fragment of lp.
        int nr_frags = pinfo->nr_frags;
        if (nr_frags + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
            goto merge;
        skb_frag_t *frag = pinfo->frags + nr_frags;
        struct page *page = virt_to_head_page(skb->head);
        pinfo->nr_frags = (u8)(nr_frags + 1 + skbinfo->nr_frags);
        frag->page = page;
        frag->page_offset = (u16)(skb->data - static_cast<unsigned char *>(page_address(page)) + offset);
        frag->size = (u16)(headlen - offset);
        memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);
        delta_truesize = skb->truesize - SKB_DATA_ALIGN(sizeof(struct sk_buff));
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
        goto done;
    }

merge:
    delta_truesize = skb->truesize;
    if (offset > headlen) {
        unsigned int eat = offset - headlen;
        frag_trim_front(&skbinfo->frags[0], eat);
        skb->data_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    __skb_pull(skb, offset);
    if (NAPI_GRO_CB(p)->last == p)
        skb_shinfo(p)->frag_list = skb;
    else
        NAPI_GRO_CB(p)->last->next = skb;
    NAPI_GRO_CB(p)->last = skb;
    // Payload only: the headers stay with the chain head.
    skb->nohdr = 1;
    atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
    lp = p;

done:
    NAPI_GRO_CB(p)->count++;
    p->data_len += len;
    p->truesize += delta_truesize;
    p->len += len;
    if (lp != p) {
        lp->data_len += len;
        lp->truesize += delta_truesize;
        lp->len += len;
    }
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
    if (net_ratelimit())
        printk(KERN_WARNING "skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
               skb->dev->name);
}

// ---- Segments built by the driver ----

int tso_count_descs(struct sk_buff *skb)
{
    // Headers and data of each segment, and one more per fragment.
    return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags;
}

void tso_build_hdr(struct sk_buff *skb, char *hdr, struct tso_state *tso, int size, bool is_last)
{
    const int toff = (int)(skb_transport_header(skb) - skb->data);
    const int hdr_len = toff + (int)tcp_header_len(skb_transport_header(skb));
    const int mac_hdr_len = skb_network_offset(skb);
    memcpy(hdr, skb->data, (size_t)hdr_len);
    u8 *iph = reinterpret_cast<u8 *>(hdr + mac_hdr_len);
    const u16 id = htons(tso->ip_id), tot_len = htons((u16)(size + hdr_len - mac_hdr_len));
    memcpy(iph + 4, &id, 2);
    memcpy(iph + 2, &tot_len, 2);
    u8 *tcph = reinterpret_cast<u8 *>(hdr + toff);
    // The header buffer may be unaligned.
    tcph[4] = (u8)(tso->tcp_seq >> 24);
    tcph[5] = (u8)(tso->tcp_seq >> 16);
    tcph[6] = (u8)(tso->tcp_seq >> 8);
    tcph[7] = (u8)tso->tcp_seq;
    tso->ip_id++;
    if (!is_last)
        tcph[13] &= 0xF2;  // FIN, RST and PSH belong to the last segment only
}

void tso_build_data(struct sk_buff *skb, struct tso_state *tso, int size)
{
    tso->tcp_seq += (u32)size;
    tso->size -= (size_t)size;
    tso->data = static_cast<char *>(tso->data) + size;
    if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags) {
        skb_frag_t *frag = &skb_shinfo(skb)->frags[tso->next_frag_idx];
        tso->size = skb_frag_size(frag);
        tso->data = skb_frag_address(frag);
        tso->next_frag_idx++;
    }
}

void tso_start(struct sk_buff *skb, struct tso_state *tso)
{
    const int toff = (int)(skb_transport_header(skb) - skb->data);
    const int hdr_len = toff + (int)tcp_header_len(skb_transport_header(skb));
    const u8 *iph = skb_network_header(skb);
    const u8 *tcph = skb_transport_header(skb);
    tso->ip_id = (u16)(iph[4] << 8 | iph[5]);
    tso->tcp_seq = (u32)tcph[4] << 24 | (u32)tcph[5] << 16 | (u32)tcph[6] << 8 | tcph[7];
    tso->next_frag_idx = 0;
    tso->size = skb_headlen(skb) - (unsigned)hdr_len;
    tso->data = skb->data + hdr_len;
    if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags) {
        skb_frag_t *frag = &skb_shinfo(skb)->frags[0];
        tso->size = skb_frag_size(frag);
        tso->data = skb_frag_address(frag);
        tso->next_frag_idx++;
    }
}

}  // extern "C"
