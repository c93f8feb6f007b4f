// Buffer operations that move page fragments between buffers, fill them
// from a sock's page fragment, make a chain writable for in-place
// transforms, and prepare a received packet's checksum for completion.
#include <net/checksum.h>
#include <net/ip.h>
#include <net/sock.h>
#include <uapi/asm/in.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

namespace {

// Both buffers' fragment arrays may be edited only when nobody else sees them.
bool make_private(struct sk_buff *skb)
{
    return !skb_cloned(skb) || !pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

unsigned int frag_bytes(const struct sk_buff *skb)
{
    unsigned int n = 0;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        n += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    return n;
}

bool frag_can_extend(const skb_frag_t *tail, const skb_frag_t *next)
{
    return tail->page == next->page && (unsigned)tail->page_offset + tail->size == next->page_offset;
}

}  // namespace

extern "C" {

int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
    BUG_ON(shiftlen > (int)skb->len);
    BUG_ON(skb_headlen(skb));

    int todo = shiftlen, from = 0, to = skb_shinfo(tgt)->nr_frags;
    int merge = -1;
    skb_frag_t *fragfrom = &skb_shinfo(skb)->frags[from];
    skb_frag_t *fragto;

    if (to && frag_can_extend(&skb_shinfo(tgt)->frags[to - 1], fragfrom)) {
        merge = to - 1;
        todo -= (int)skb_frag_size(fragfrom);
        if (todo < 0) {
            // Only part of the first fragment moves: grow the target's tail.
            if (!make_private(skb) || !make_private(tgt))
                return 0;
            fragfrom = &skb_shinfo(skb)->frags[from];
            fragto = &skb_shinfo(tgt)->frags[merge];
            fragto->size = (u16)(fragto->size + shiftlen);
            fragfrom->size = (u16)(fragfrom->size - shiftlen);
            fragfrom->page_offset = (u16)(fragfrom->page_offset + shiftlen);
            goto onlymerged;
        }
        from++;
    }

    // Everything moves but there is no room for the source's fragments.
    if (shiftlen == (int)skb->len && skb_shinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
        return 0;
    if (!make_private(skb) || !make_private(tgt))
        return 0;

    while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
        if (to == MAX_SKB_FRAGS)
            return 0;
        fragfrom = &skb_shinfo(skb)->frags[from];
        fragto = &skb_shinfo(tgt)->frags[to];
        if (todo >= (int)skb_frag_size(fragfrom)) {
            *fragto = *fragfrom;
            todo -= (int)skb_frag_size(fragfrom);
            from++;
            to++;
        } else {
            __skb_frag_ref(fragfrom);
            fragto->page = fragfrom->page;
            fragto->page_offset = fragfrom->page_offset;
            fragto->size = (u16)todo;
            fragfrom->page_offset = (u16)(fragfrom->page_offset + todo);
            fragfrom->size = (u16)(fragfrom->size - todo);
            todo = 0;
            to++;
            break;
        }
    }

    skb_shinfo(tgt)->nr_frags = (u8)to;
    if (merge >= 0) {
        fragfrom = &skb_shinfo(skb)->frags[0];
        fragto = &skb_shinfo(tgt)->frags[merge];
        fragto->size = (u16)(fragto->size + fragfrom->size);
        __skb_frag_unref(fragfrom);
    }
    {
        int k = 0;
        while (from < skb_shinfo(skb)->nr_frags)
            skb_shinfo(skb)->frags[k++] = skb_shinfo(skb)->frags[from++];
        skb_shinfo(skb)->nr_frags = (u8)k;
    }
    BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
    tgt->ip_summed = CHECKSUM_PARTIAL;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->len -= (unsigned)shiftlen;
    skb->data_len -= (unsigned)shiftlen;
    skb->truesize -= (unsigned)shiftlen;
    tgt->len += (unsigned)shiftlen;
    tgt->data_len += (unsigned)shiftlen;
    tgt->truesize += (unsigned)shiftlen;
    return shiftlen;
}

unsigned int skb_zerocopy_headlen(const struct sk_buff *from)
{
    unsigned int hlen = 0;
    if (!from->head_frag || skb_headlen(from) < 64 || skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
        hlen = skb_headlen(from);
    if (skb_has_frag_list(from))
        hlen = from->len;
    return hlen;
}

int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
    BUG_ON(!from->head_frag && !hlen);

    // Small enough to copy whole.
    if (len <= skb_tailroom(to))
        return skb_copy_bits(from, 0, skb_put(to, (unsigned)len), len);

    int plen = 0;
    if (hlen) {
        int ret = skb_copy_bits(from, 0, skb_put(to, (unsigned)hlen), hlen);
        if (unlikely(ret))
            return ret;
        len -= hlen;
    } else {
        plen = len < (int)skb_headlen(from) ? len : (int)skb_headlen(from);
        if (plen) {
            struct page *page = virt_to_head_page(from->head);
            unsigned int offset = (unsigned)(from->data - static_cast<u8 *>(page_address(page)));
            get_page(page);
            skb_fill_page_desc(to, 0, page, (int)offset, plen);
            len -= plen;
        }
    }
    to->truesize += (unsigned)(len + plen);
    to->len += (unsigned)(len + plen);
    to->data_len += (unsigned)(len + plen);

    if (unlikely(skb_zcopy(from) && skb_copy_ubufs(from, GFP_ATOMIC))) {
        skb_tx_error(from);
        return -ENOMEM;
    }

    int j = skb_shinfo(to)->nr_frags;
    for (int i = 0; i < skb_shinfo(from)->nr_frags; i++) {
        if (!len)
            break;
        skb_shinfo(to)->frags[j] = skb_shinfo(from)->frags[i];
        int size = (int)skb_frag_size(&skb_shinfo(from)->frags[i]);
        if (size > len)
            size = len;
        skb_shinfo(to)->frags[j].size = (u16)size;
        len -= size;
        __skb_frag_ref(&skb_shinfo(to)->frags[j]);
        j++;
    }
    skb_shinfo(to)->nr_frags = (u8)j;
    return 0;
}

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
    // Paged bytes, or a head shared with a clone, go into a private head.
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) &&
        !__pskb_pull_tail(skb, (int)frag_bytes(skb)))
        return -ENOMEM;

    if (!skb_has_frag_list(skb)) {
        if (skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }

    int elt = 1;
    bool copyflag = false;
    struct sk_buff **skb_p = &skb_shinfo(skb)->frag_list;
    struct sk_buff *skb1;
    while ((skb1 = *skb_p) != nullptr) {
        int ntail = 0;
        // From the first shared buffer on, the chain is copied.
        if (skb_shared(skb1))
            copyflag = true;
        if (tailbits && !skb1->next &&
            (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
            ntail = tailbits + 128;
        if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
            struct sk_buff *skb2 = ntail == 0 ? skb_copy(skb1, GFP_ATOMIC)
                                              : skb_copy_expand(skb1, (int)skb_headroom(skb1), ntail, GFP_ATOMIC);
            if (unlikely(!skb2))
                return -ENOMEM;
            if (skb1->sk)
                skb_set_owner_w(skb2, skb1->sk);
            skb2->next = skb1->next;
            *skb_p = skb2;
            kfree_skb(skb1);
            skb1 = skb2;
        }
        elt++;
        *trailer = skb1;
        skb_p = &skb1->next;
    }
    return elt;
}

int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
                            int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
                            void *from, int length)
{
    return __skb_append_datato_frags(sk, skb, sk_page_frag(sk), getfrag, from, length);
}

// The same, from a page fragment the caller owns: senders that build a
// datagram without the sock lock each bring their own.
int __skb_append_datato_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag,
                              int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
                              void *from, int length)
{
    int copied = 0;
    do {
        int frg_cnt = skb_shinfo(skb)->nr_frags;
        if (frg_cnt >= MAX_SKB_FRAGS)
            return -EMSGSIZE;
        if (!sk_page_frag_refill(sk, pfrag))
            return -ENOMEM;
        int copy = (int)pfrag->size - (int)pfrag->offset;
        if (copy > length)
            copy = length;
        char *dst = static_cast<char *>(page_address(pfrag->page)) + pfrag->offset;
        if (getfrag(from, dst, copied, copy, 0, skb) < 0)
            return -EFAULT;
        get_page(pfrag->page);
        skb_fill_page_desc(skb, frg_cnt, pfrag->page, pfrag->offset, copy);
        pfrag->offset = (u16)(pfrag->offset + copy);
        skb->truesize += (unsigned)copy;
        atomic_add(copy, &sk->sk_wmem_alloc);
        skb->len += (unsigned)copy;
        skb->data_len += (unsigned)copy;
        copied += copy;
        length -= copy;
    } while (length > 0);
    return 0;
}

}  // extern "C"

// ---- Preparing a received packet for checksum completion ----

namespace {

constexpr int IPV4_MAX_PULL = 128;
constexpr int IPV6_MAX_PULL = 256;

// Makes len bytes linear, pulling at most max; -EPROTO when still short.
int may_pull_up(struct sk_buff *skb, unsigned int len, unsigned int max)
{
    if (skb_headlen(skb) >= len)
        return 0;
    if (max > skb->len)
        max = skb->len;
    if (!__pskb_pull_tail(skb, (int)(max - skb_headlen(skb))))
        return -ENOMEM;
    if (skb_headlen(skb) < len)
        return -EPROTO;
    return 0;
}

// Sets the partial checksum for the transport header at off; *field is
// where the checksum lives.
int transport_csum_setup(struct sk_buff *skb, u8 proto, unsigned int off, u16 **field)
{
    unsigned int csum_off;
    int err;
    switch (proto) {
    case IPPROTO_TCP:
        csum_off = 16;
        err = may_pull_up(skb, off + 20, off + 60);
        break;
    case IPPROTO_UDP:
        csum_off = 6;
        err = may_pull_up(skb, off + 8, off + 8);
        break;
    default:
        return -EPROTO;
    }
    if (err)
        return err;
    if (!skb_partial_csum_set(skb, (u16)off, (u16)csum_off))
        return -EPROTO;
    *field = reinterpret_cast<u16 *>(skb->data + off + csum_off);
    return 0;
}

u16 pseudo_sum_complement(const void *addrs, int addr_bytes, u32 len, u8 proto)
{
    u32 sum = csum_partial(addrs, addr_bytes, 0);
    u32 tail[2] = {htonl(len), htonl(proto)};
    sum = csum_partial(tail, 8, sum);
    return (u16)~csum_fold(sum);
}

int checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
    int err = may_pull_up(skb, 20, IPV4_MAX_PULL);
    if (err)
        return err;
    const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    if (iph->frag_off & htons(IP_OFFSET | IP_MF))
        return -EPROTO;
    unsigned int off = (unsigned)iph->ihl * 4;
    u8 proto = iph->protocol;
    u16 *csum;
    err = transport_csum_setup(skb, proto, off, &csum);
    if (err)
        return err;
    if (recalculate) {
        iph = reinterpret_cast<const struct iphdr *>(skb->data);
        u32 addrs[2] = {iph->saddr, iph->daddr};
        *csum = pseudo_sum_complement(addrs, 8, skb->len - off, proto);
    }
    return 0;
}

int checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
    int err = may_pull_up(skb, 40, IPV6_MAX_PULL);
    if (err)
        return err;
    unsigned int off = 40;
    u8 nexthdr = skb->data[6];
    u16 payload_be;
    memcpy(&payload_be, skb->data + 4, 2);
    unsigned int len = 40 + ntohs(payload_be);
    bool fragment = false, done = false;
    while (off <= len && !done) {
        switch (nexthdr) {
        case 0:   // hop-by-hop options
        case 43:  // routing
        case 60:  // destination options
            err = may_pull_up(skb, off + 2, IPV6_MAX_PULL);
            if (err)
                return err;
            nexthdr = skb->data[off];
            off += ((unsigned)skb->data[off + 1] + 1) * 8;
            break;
        case 51:  // authentication
            err = may_pull_up(skb, off + 12, IPV6_MAX_PULL);
            if (err)
                return err;
            nexthdr = skb->data[off];
            off += ((unsigned)skb->data[off + 1] + 2) * 4;
            break;
        case 44: {  // fragment
            err = may_pull_up(skb, off + 8, IPV6_MAX_PULL);
            if (err)
                return err;
            u16 frag_off;
            memcpy(&frag_off, skb->data + off + 2, 2);
            if (frag_off & htons(0xFFF9))  // offset or more-fragments
                fragment = true;
            nexthdr = skb->data[off];
            off += 8;
            break;
        }
        default:
            done = true;
            break;
        }
    }
    if (!done || fragment)
        return -EPROTO;
    u16 *csum;
    err = transport_csum_setup(skb, nexthdr, off, &csum);
    if (err)
        return err;
    if (recalculate)
        *csum = pseudo_sum_complement(skb->data + 8, 32, skb->len - off, nexthdr);
    return 0;
}

}  // namespace

extern "C" int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
    switch (skb->protocol) {
    case htons(ETH_P_IP):
        return checksum_setup_ipv4(skb, recalculate);
    case htons(ETH_P_IPV6):
        return checksum_setup_ipv6(skb, recalculate);
    }
    return -EPROTO;
}
