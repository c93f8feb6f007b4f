// Generic receive offload: a NAPI context holds up to 8 partly merged
// buffers; the protocol offloads decide whether an offered buffer
// continues one of them; completed buffers go to receive dispatch when a
// flow ends, the list is full, or the poll flushes it.
#include "dev_internal.h"

#include <net/checksum.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>

namespace {

constexpr int GRO_MAX_HELD = 8;
constexpr unsigned int GRO_HEAD_ALLOC = 272;

bool frag_addressable(const struct sk_buff *skb)
{
    // Every page is mapped by the kernel: no high memory on this chip.
    return skb_shinfo(skb)->nr_frags > 0;
}

void skb_gro_reset_offset(struct sk_buff *skb)
{
    struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
    cb->data_offset = 0;
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    if (skb_mac_header(skb) == skb_tail_pointer(skb) && frag_addressable(skb)) {
        const skb_frag_t *frag0 = &skb_shinfo(skb)->frags[0];
        cb->frag0 = skb_frag_address(frag0);
        cb->frag0_len = frag0->size;
    }
}

void gro_pull_from_frag0(struct sk_buff *skb, int grow)
{
    struct skb_shared_info *pinfo = skb_shinfo(skb);
    BUG_ON(skb->end - skb->tail < grow);
    memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, (size_t)grow);
    skb->data_len -= (unsigned)grow;
    skb->tail += grow;
    pinfo->frags[0].page_offset = (u16)(pinfo->frags[0].page_offset + grow);
    pinfo->frags[0].size = (u16)(pinfo->frags[0].size - grow);
    if (unlikely(!pinfo->frags[0].size)) {
        put_page(pinfo->frags[0].page);
        memmove(pinfo->frags, pinfo->frags + 1, --pinfo->nr_frags * sizeof(pinfo->frags[0]));
    }
}

// Marks the held buffers that may belong to the offered buffer's flow.
void gro_list_prepare(struct napi_struct *napi, struct sk_buff *skb)
{
    unsigned int maclen = skb->dev->hard_header_len;
    for (struct sk_buff *p = napi->gro_list; p; p = p->next) {
        bool diffs = p->hash != skb->hash || p->dev != skb->dev || p->vlan_tci != skb->vlan_tci;
        if (!diffs)
            diffs = memcmp(skb_mac_header(p), skb_mac_header(skb), maclen) != 0;
        NAPI_GRO_CB(p)->same_flow = !diffs;
        NAPI_GRO_CB(p)->flush = 0;
    }
}

int dev_gro_dispatch(struct sk_buff *skb)
{
    rcu_read_lock();
    int ret = __netif_receive_skb(skb);
    rcu_read_unlock();
    return ret;
}

}  // namespace

extern "C" {

int napi_gro_complete(struct sk_buff *skb)
{
    if (NAPI_GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
        return dev_gro_dispatch(skb);
    }
    int err = -ENOENT;
    rcu_read_lock();
    struct packet_offload *ptype = gro_find_complete_by_type(skb->protocol);
    if (ptype)
        err = ptype->gro_complete(skb, 0);
    rcu_read_unlock();
    if (err) {
        WARN_ON(!ptype);
        kfree_skb(skb);
        return NET_RX_SUCCESS;
    }
    return dev_gro_dispatch(skb);
}

void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
    // Oldest first: the list is newest first, so find its tail end.
    struct sk_buff *skb, *prev = nullptr;
    for (skb = napi->gro_list; skb; skb = skb->next) {
        skb->prev = prev;
        prev = skb;
    }
    for (skb = prev; skb; skb = prev) {
        skb->next = nullptr;
        if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
            return;
        prev = skb->prev;
        napi_gro_complete(skb);
        napi->gro_count--;
        if (prev)
            prev->next = nullptr;
        else
            napi->gro_list = nullptr;
    }
}

enum gro_result dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    struct packet_offload *ptype;
    enum gro_result ret;
    int same_flow, grow;
    if (!(skb->dev->features & NETIF_F_GRO) || skb_is_gso(skb) || skb_has_frag_list(skb) || skb->csum_bad)
        goto normal;
    gro_list_prepare(napi, skb);
    rcu_read_lock();
    ptype = gro_find_receive_by_type(skb->protocol);
    if (!ptype) {
        rcu_read_unlock();
        goto normal;
    }
    skb_set_network_header(skb, NAPI_GRO_CB(skb)->data_offset);
    skb->mac_len = (u16)(skb->network_header - skb->mac_header);
    NAPI_GRO_CB(skb)->same_flow = 0;
    NAPI_GRO_CB(skb)->flush = 0;
    NAPI_GRO_CB(skb)->free = 0;
    NAPI_GRO_CB(skb)->udp_mark = 0;
    NAPI_GRO_CB(skb)->remcsum_start = 0;
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        NAPI_GRO_CB(skb)->csum = skb->csum;
        NAPI_GRO_CB(skb)->csum_valid = 1;
        NAPI_GRO_CB(skb)->csum_cnt = 0;
        break;
    case CHECKSUM_UNNECESSARY:
        NAPI_GRO_CB(skb)->csum_cnt = (u8)(skb->csum_level + 1);
        NAPI_GRO_CB(skb)->csum_valid = 0;
        break;
    default:
        NAPI_GRO_CB(skb)->csum_cnt = 0;
        NAPI_GRO_CB(skb)->csum_valid = 0;
    }
    pp = ptype->gro_receive(&napi->gro_list, skb);
    rcu_read_unlock();
    same_flow = NAPI_GRO_CB(skb)->same_flow;
    ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
    if (pp) {
        struct sk_buff *nskb = *pp;
        *pp = nskb->next;
        nskb->next = nullptr;
        napi_gro_complete(nskb);
        napi->gro_count--;
    }
    if (same_flow)
        return ret;
    if (NAPI_GRO_CB(skb)->flush)
        goto normal;
    if (unlikely(napi->gro_count >= GRO_MAX_HELD)) {
        struct sk_buff *nskb = napi->gro_list;
        // The list is newest first: its last entry is the oldest.
        while (nskb->next->next)
            nskb = nskb->next;
        struct sk_buff *oldest = nskb->next;
        nskb->next = nullptr;
        napi_gro_complete(oldest);
    } else {
        napi->gro_count++;
    }
    NAPI_GRO_CB(skb)->count = 1;
    NAPI_GRO_CB(skb)->age = jiffies;
    NAPI_GRO_CB(skb)->last = skb;
    skb_shinfo(skb)->gso_size = (u16)(skb->len - (unsigned)NAPI_GRO_CB(skb)->data_offset);
    skb->next = napi->gro_list;
    napi->gro_list = skb;
    ret = GRO_HELD;
    goto pull;

normal:
    ret = GRO_NORMAL;
pull:
    grow = NAPI_GRO_CB(skb)->data_offset - (int)skb_headlen(skb);
    if (grow > 0)
        gro_pull_from_frag0(skb, grow);
    return ret;
}

enum gro_result napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    skb_gro_reset_offset(skb);
    enum gro_result ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
        if (netif_receive_skb_sk(skb->sk, skb))
            ret = GRO_DROP;
        break;
    case GRO_MERGED_FREE:
        if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
            kfree_skb_partial(skb, true);
        else
            kfree_skb(skb);
        break;
    default:
        break;
    }
    return ret;
}

void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
    if (unlikely(skb->pfmemalloc)) {
        consume_skb(skb);
        return;
    }
    __skb_pull(skb, skb_headlen(skb));
    skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN - (int)skb_headroom(skb));
    skb->vlan_tci = 0;
    skb->dev = napi->dev;
    skb->iif = 0;
    skb->encapsulation = 0;
    skb_shinfo(skb)->gso_type = 0;
    skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
    napi->skb = skb;
}

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
    if (!napi->skb)
        napi->skb = __napi_alloc_skb(napi, GRO_HEAD_ALLOC, GFP_ATOMIC);
    return napi->skb;
}

enum gro_result napi_gro_frags(struct napi_struct *napi)
{
    struct sk_buff *skb = napi->skb;
    napi->skb = nullptr;
    skb_reset_mac_header(skb);
    skb_gro_reset_offset(skb);
    struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
    if (cb->frag0 && cb->frag0_len >= ETH_HLEN) {
        gro_pull_from_frag0(skb, ETH_HLEN);
        cb->frag0 = static_cast<u8 *>(cb->frag0) + ETH_HLEN;
        cb->frag0_len -= ETH_HLEN;
    } else if (!pskb_may_pull(skb, ETH_HLEN)) {
        napi_reuse_skb(napi, skb);
        return GRO_DROP;
    }
    u16 type;
    memcpy(&type, skb->data + 12, 2);
    __skb_pull(skb, ETH_HLEN);
    skb->protocol = type;
    enum gro_result ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        __skb_push(skb, ETH_HLEN);
        skb->protocol = eth_type_trans(skb, skb->dev);
        if (ret == GRO_NORMAL && netif_receive_skb_sk(skb->sk, skb))
            ret = GRO_DROP;
        break;
    case GRO_MERGED_FREE:
        napi_reuse_skb(napi, skb);
        break;
    default:
        break;
    }
    return ret;
}

u16 __skb_gro_checksum_complete(struct sk_buff *skb)
{
    int off = NAPI_GRO_CB(skb)->data_offset;
    u32 wsum = skb_checksum(skb, off, (int)skb->len - off, 0);
    u16 sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));
    if (likely(!sum) && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev);
    NAPI_GRO_CB(skb)->csum = wsum;
    NAPI_GRO_CB(skb)->csum_valid = 1;
    return sum;
}

}  // extern "C"
