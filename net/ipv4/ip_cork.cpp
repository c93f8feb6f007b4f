// Datagrams built in pieces: each append adds data to a pending queue of
// buffers already cut at fragment boundaries, and the queue is joined into
// one IPv4 datagram when it is sent, so that fragmenting it needs no copy.
// Replies sent on behalf of a received packet (resets, acknowledgements)
// go through the same path from a control sock.
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

#ifndef SOF_TIMESTAMPING_OPT_ID
#define SOF_TIMESTAMPING_OPT_ID (1 << 7)
#endif
#ifndef IP_PMTUDISC_OMIT
#define IP_PMTUDISC_OMIT 5
#endif

extern "C" int sysctl_fwmark_reflect;

namespace {

constexpr unsigned int SKBTX_ANY_SW_TSTAMP = SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP;
constexpr unsigned int IP_FRAG_MIN_ROOM = 32;  // smallest room worth carving from a page

// Room for the device's link header, kept 16-byte aligned.
unsigned int ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

// Local fragmentation is allowed (DF may be ignored) in these modes.
bool ip_sk_ignore_df(const struct sock *sk)
{
    u8 mode = inet_sk(sk)->pmtudisc;
    return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

struct sk_buff *queue_tail(struct sk_buff_head *queue)
{
    struct sk_buff *skb = queue->prev;
    return skb == reinterpret_cast<struct sk_buff *>(queue) ? nullptr : skb;
}

// Whether new data at page+offset continues the buffer's last piece.
bool piece_continues(const struct sk_buff *skb, int i, const struct page *page, unsigned int offset)
{
    if (i == 0)
        return false;
    const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];
    return frag->page == page && frag->page_offset + frag->size == offset;
}

void ip_cork_release(struct inet_cork *cork)
{
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    dst_release(cork->dst);
    cork->dst = nullptr;
}

void __ip_flush_pending_frames(struct sk_buff_head *queue, struct inet_cork *cork)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(queue)) != nullptr)
        kfree_skb(skb);
    ip_cork_release(cork);
}

// Don't-fragment for the joined datagram: always in the strict modes, and
// in the "want" mode when it fits a route whose MTU is not locked.
bool ip_cork_sets_df(const struct sock *sk, const struct sk_buff *skb, const struct dst_entry *dst)
{
    u8 mode = inet_sk(sk)->pmtudisc;
    if (mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE)
        return true;
    return mode == IP_PMTUDISC_WANT && skb->len <= dst_mtu(dst) &&
           !(dst_metric(dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// A datagram over the MTU may leave as one buffer that the device, or the
// segmentation step in front of it, cuts into fragments: UDP with
// checksums (the device finishes the sum over the whole datagram), a
// device that offers it and a route that adds no header of its own.
bool ip_ufo_possible(const struct sock *sk, const struct rtable *rt)
{
    return sk->sk_protocol == IPPROTO_UDP && sk->sk_type == SOCK_DGRAM && !sk->sk_no_check_tx &&
           (rt->dst.dev->features & NETIF_F_UFO) && !rt->dst.header_len;
}

// Turns the datagram's one buffer into an offload buffer: the device
// completes the checksum and cuts the payload at maxfraglen.
void ip_ufo_mark(struct sk_buff *skb, int maxfraglen, int fragheaderlen)
{
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = (u16)(maxfraglen - fragheaderlen);
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
}

// Whether skb, the tail of queue, is an offload buffer or may become one.
// Only a buffer with nothing queued before it may: earlier buffers carry
// running sums that the datagram's checksum is built from, and the pages
// added to an offload buffer are never summed.
bool ip_ufo_takes(const struct sk_buff_head *queue, const struct sk_buff *skb)
{
    return !skb || skb_is_gso(skb) || queue->next == skb;
}

// Appends the whole of length to the datagram's single offload buffer,
// making it first when the queue is empty. The transport header is
// left room in the buffer's head; the data goes into page pieces.
int ip_ufo_append_data(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork, struct page_frag *pfrag,
                       ip_getfrag_t getfrag, void *from, int length, int hh_len, int fragheaderlen, int transhdrlen,
                       int maxfraglen, unsigned int flags, u32 tskey)
{
    struct sk_buff *skb = queue_tail(queue);
    if (!skb) {
        int err;
        skb = sock_alloc_send_skb(sk, (unsigned long)(hh_len + fragheaderlen + transhdrlen + 20), flags & MSG_DONTWAIT,
                                  &err);
        if (!skb)
            return err;
        skb_reserve(skb, hh_len);
        skb_put(skb, (unsigned)(fragheaderlen + transhdrlen));
        skb_reset_network_header(skb);
        skb->transport_header = (u16)(skb->network_header + fragheaderlen);
        skb->csum = 0;
        skb_shinfo(skb)->tx_flags = cork->tx_flags;
        cork->tx_flags = 0;
        skb_shinfo(skb)->tskey = tskey;
        __skb_queue_tail(queue, skb);
    }
    if (!skb_is_gso(skb))
        ip_ufo_mark(skb, maxfraglen, fragheaderlen);
    return __skb_append_datato_frags(sk, skb, pfrag, getfrag, from, length - transhdrlen);
}

}  // namespace

extern "C" {

int ip_generic_getfrag(void *from, char *to, int, int len, int odd, struct sk_buff *skb)
{
    auto *msg = static_cast<struct msghdr *>(from);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len)
            return -EFAULT;
        return 0;
    }
    u32 csum = 0;
    if (csum_and_copy_from_iter(to, (size_t)len, &csum, &msg->msg_iter) != (size_t)len)
        return -EFAULT;
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    u32 csum = csum_partial_copy_nocheck(static_cast<char *>(dptr) + offset, to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ip_options *opt = ipc->opt;
    if (opt) {
        if (!cork->opt) {
            cork->opt = static_cast<struct ip_options *>(kmalloc(sizeof(struct ip_options) + 40, sk->sk_allocation));
            if (unlikely(!cork->opt))
                return -ENOBUFS;
        }
        memcpy(cork->opt, opt, sizeof(struct ip_options) + opt->optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }
    struct rtable *rt = *rtp;
    if (unlikely(!rt))
        return -EFAULT;
    // The cork owns the route from here on.
    *rtp = nullptr;
    cork->fragsize = inet->pmtudisc >= IP_PMTUDISC_PROBE ? rt->dst.dev->mtu : dst_mtu(&rt->dst);
    cork->dst = &rt->dst;
    cork->length = 0;
    cork->ttl = ipc->ttl;
    cork->tos = ipc->tos;
    cork->priority = ipc->priority;
    cork->tx_flags = ipc->tx_flags;
    return 0;
}

int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
                     struct page_frag *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                     unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct sk_buff *skb = queue_tail(queue);
    struct ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    auto *rt = reinterpret_cast<struct rtable *>(cork->dst);
    struct net_device *dev = rt->dst.dev;
    // A route through a transform wants room for its header in front of
    // the datagram's first buffer and for its trailer after the last.
    int exthdrlen = skb ? 0 : (int)rt->dst.header_len;
    const int trailerlen = (int)rt->dst.trailer_len;
    int mtu = (int)cork->fragsize;
    int offset = 0;
    int err;
    u32 tskey = 0;
    if ((cork->tx_flags & SKBTX_ANY_SW_TSTAMP) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
        tskey = sk->sk_tskey++;

    int hh_len = (int)ll_reserved_space(dev);
    int fragheaderlen = (int)sizeof(struct iphdr) + (opt ? opt->optlen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    int maxnonfragsize = ip_sk_ignore_df(sk) ? 0xFFFF : mtu;
    if ((int)cork->length + length > maxnonfragsize - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
        return -EMSGSIZE;
    }

    // The device completes the transport checksum only for a datagram
    // that leaves in one piece.
    u8 csummode = CHECKSUM_NONE;
    if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) &&
        !exthdrlen)
        csummode = CHECKSUM_PARTIAL;

    cork->length += (unsigned)length;

    // An offload buffer takes whatever follows, even if the device has
    // since dropped the feature: it is cut in software then.
    if ((skb && skb_is_gso(skb)) || (length > mtu && ip_ufo_possible(sk, rt) && ip_ufo_takes(queue, skb))) {
        err = ip_ufo_append_data(sk, queue, cork, pfrag, getfrag, from, length, hh_len, fragheaderlen, transhdrlen,
                                 maxfraglen, flags, tskey);
        if (err)
            goto error;
        return 0;
    }

    while (length > 0) {
        int copy = skb ? mtu - (int)skb->len : 0;
        if (skb && copy < length)
            copy = maxfraglen - (int)skb->len;
        if (!skb || copy <= 0) {
            // A new buffer, taking over the bytes of the previous one that
            // lie past the fragment boundary.
            struct sk_buff *skb_prev = skb;
            int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
            int datalen = length + fraggap;
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            int fraglen = datalen + fragheaderlen;
            int alloclen = ((flags & MSG_MORE) && !(dev->features & NETIF_F_SG)) ? mtu : fraglen;
            alloclen += exthdrlen;
            if (datalen == length + fraggap)
                alloclen += trailerlen;
            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len + 15), flags & MSG_DONTWAIT, &err);
            } else {
                skb = nullptr;
                if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
                    skb = sock_wmalloc(sk, (unsigned)(alloclen + hh_len + 15), 1, sk->sk_allocation);
                if (unlikely(!skb))
                    err = -ENOBUFS;
            }
            if (!skb)
                goto error;
            skb->ip_summed = csummode;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            skb_shinfo(skb)->tx_flags = cork->tx_flags;
            cork->tx_flags = 0;
            skb_shinfo(skb)->tskey = tskey;
            tskey = 0;
            char *data = static_cast<char *>(skb_put(skb, (unsigned)(fraglen + exthdrlen)));
            skb_set_network_header(skb, exthdrlen);
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            data += fragheaderlen + exthdrlen;
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, reinterpret_cast<u8 *>(data + transhdrlen),
                                                   fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                if (pskb_trim(skb_prev, (unsigned)maxfraglen)) {
                    kfree_skb(skb);
                    err = -ENOMEM;
                    goto error;
                }
            }
            copy = datalen - transhdrlen - fraggap;
            if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }
            offset += copy;
            length -= datalen - fraggap;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = CHECKSUM_NONE;
            __skb_queue_tail(queue, skb);
            continue;
        }
        if (copy > length)
            copy = length;
        if (!(dev->features & NETIF_F_SG)) {
            unsigned int off = skb->len;
            if (getfrag(from, static_cast<char *>(skb_put(skb, (unsigned)copy)), offset, copy, (int)off, skb) < 0) {
                __skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else {
            int i = skb_shinfo(skb)->nr_frags;
            err = -ENOMEM;
            if (!skb_page_frag_refill(IP_FRAG_MIN_ROOM, pfrag, sk->sk_allocation))
                goto error;
            if (!piece_continues(skb, i, pfrag->page, pfrag->offset)) {
                err = -EMSGSIZE;
                if (i == MAX_SKB_FRAGS)
                    goto error;
                skb_fill_page_desc(skb, i, pfrag->page, (int)pfrag->offset, 0);
                i++;
                get_page(pfrag->page);
            }
            if (copy > (int)(pfrag->size - pfrag->offset))
                copy = (int)(pfrag->size - pfrag->offset);
            char *to = static_cast<char *>(page_address(pfrag->page)) + pfrag->offset;
            if (getfrag(from, to, offset, copy, (int)skb->len, skb) < 0) {
                err = -EFAULT;
                goto error;
            }
            pfrag->offset += (u32)copy;
            skb_shinfo(skb)->frags[i - 1].size = (u16)(skb_shinfo(skb)->frags[i - 1].size + copy);
            skb->len += (unsigned)copy;
            skb->data_len += (unsigned)copy;
            skb->truesize += (unsigned)copy;
            atomic_add(copy, &sk->sk_wmem_alloc);
        }
        offset += copy;
        length -= copy;
    }
    return 0;

error:
    cork->length -= (unsigned)length;
    IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    return err;
}

int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
                   int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        transhdrlen = 0;
    }
    return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, &inet->sk.sk_frag, getfrag, from, length,
                            transhdrlen, flags);
}

int ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size, int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct inet_cork *cork = &inet->cork.base;
    if (inet->hdrincl)
        return -EPERM;
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue))
        return -EINVAL;
    auto *rt = reinterpret_cast<struct rtable *>(cork->dst);
    struct ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    if (!(rt->dst.dev->features & NETIF_F_SG))
        return -EOPNOTSUPP;
    int mtu = (int)cork->fragsize;
    int fragheaderlen = (int)sizeof(struct iphdr) + (opt ? opt->optlen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    int maxnonfragsize = ip_sk_ignore_df(sk) ? 0xFFFF : mtu;
    if ((int)(cork->length + size) > maxnonfragsize - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
        return -EMSGSIZE;
    }
    struct sk_buff *skb = queue_tail(&sk->sk_write_queue);
    if (!skb)
        return -EINVAL;
    int err;
    cork->length += (unsigned)size;
    // A datagram that outgrows the MTU becomes one offload buffer, as in
    // ip_append_data, when its device cuts it.
    if (!skb_is_gso(skb) && skb->len + size > (size_t)mtu && ip_ufo_possible(sk, rt) &&
        ip_ufo_takes(&sk->sk_write_queue, skb))
        ip_ufo_mark(skb, maxfraglen, fragheaderlen);
    while (size > 0) {
        int len = (int)size;
        if (!skb_is_gso(skb)) {
            len = mtu - (int)skb->len;
            if (len < (int)size)
                len = maxfraglen - (int)skb->len;
        }
        if (len <= 0) {
            // Header only: the page carries the data.
            struct sk_buff *skb_prev = skb;
            int fraggap = (int)skb_prev->len - maxfraglen;
            int alloclen = fragheaderlen + (int)ll_reserved_space(rt->dst.dev) + fraggap + 15;
            skb = sock_wmalloc(sk, (unsigned)alloclen, 1, sk->sk_allocation);
            if (unlikely(!skb)) {
                err = -ENOBUFS;
                goto error;
            }
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = 0;
            skb_reserve(skb, (int)ll_reserved_space(rt->dst.dev));
            skb_put(skb, (unsigned)(fragheaderlen + fraggap));
            skb_reset_network_header(skb);
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb), fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                if (pskb_trim(skb_prev, (unsigned)maxfraglen)) {
                    kfree_skb(skb);
                    err = -ENOMEM;
                    goto error;
                }
            }
            __skb_queue_tail(&sk->sk_write_queue, skb);
            continue;
        }
        if (len > (int)size)
            len = (int)size;
        int i = skb_shinfo(skb)->nr_frags;
        if (piece_continues(skb, i, page, (unsigned)offset)) {
            skb_shinfo(skb)->frags[i - 1].size = (u16)(skb_shinfo(skb)->frags[i - 1].size + len);
        } else if (i < MAX_SKB_FRAGS) {
            get_page(page);
            skb_fill_page_desc(skb, i, page, offset, len);
        } else {
            err = -EMSGSIZE;
            goto error;
        }
        if (skb->ip_summed == CHECKSUM_NONE) {
            u32 csum = csum_partial(static_cast<char *>(page_address(page)) + offset, len, 0);
            skb->csum = csum_block_add(skb->csum, csum, (int)skb->len);
        }
        skb->len += (unsigned)len;
        skb->data_len += (unsigned)len;
        skb->truesize += (unsigned)len;
        atomic_add(len, &sk->sk_wmem_alloc);
        offset += len;
        size -= (size_t)len;
    }
    return 0;

error:
    cork->length -= (unsigned)size;
    IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    return err;
}

struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *rt = reinterpret_cast<struct rtable *>(cork->dst);
    struct sk_buff *skb = __skb_dequeue(queue);
    if (!skb) {
        ip_cork_release(cork);
        return nullptr;
    }
    // Later buffers become the first one's fragment list, each starting
    // past the header room it was built with.
    struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;
    if (skb->data < skb_network_header(skb))
        __skb_pull(skb, (unsigned)skb_network_offset(skb));
    unsigned int nhlen = (unsigned)(skb->transport_header - skb->network_header);
    struct sk_buff *tmp;
    while ((tmp = __skb_dequeue(queue)) != nullptr) {
        __skb_pull(tmp, nhlen);
        *tail_skb = tmp;
        tail_skb = &tmp->next;
        skb->len += tmp->len;
        skb->data_len += tmp->len;
        skb->truesize += tmp->truesize;
        tmp->destructor = nullptr;
        tmp->sk = nullptr;
    }
    skb->ignore_df = ip_sk_ignore_df(sk);

    struct ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    u8 ttl;
    if (cork->ttl)
        ttl = cork->ttl;
    else if (rt->rt_type == RTN_MULTICAST)
        ttl = inet->mc_ttl;
    else
        ttl = (u8)ip_select_ttl(inet, &rt->dst);

    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = (u8)(cork->tos != -1 ? cork->tos : inet->tos);
    iph->frag_off = ip_cork_sets_df(sk, skb, &rt->dst) ? htons(IP_DF) : 0;
    iph->ttl = ttl;
    iph->protocol = (u8)sk->sk_protocol;
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    ip_select_ident_segs(sk, skb, iph, 1);
    if (opt) {
        iph->ihl = (u8)(iph->ihl + (opt->optlen >> 2));
        ip_options_build(skb, opt, cork->addr, rt, 0);
    }
    skb->priority = cork->tos != -1 ? (u32)(unsigned char)cork->priority : sk->sk_priority;
    skb->mark = sk->sk_mark;
    // The datagram takes over the cork's route reference.
    cork->dst = nullptr;
    skb_dst_set(skb, &rt->dst);
    if (iph->protocol == IPPROTO_ICMP)
        icmp_out_count(sock_net(sk), skb_transport_header(skb)[0]);
    ip_cork_release(cork);
    return skb;
}

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
    struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    if (!skb)
        return 0;
    return ip_send_skb(sock_net(sk), skb);
}

void ip_flush_pending_frames(struct sock *sk) { __ip_flush_pending_frames(&sk->sk_write_queue, &inet_sk(sk)->cork.base); }

struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
                            int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
    if (flags & MSG_PROBE)
        return nullptr;
    struct sk_buff_head queue;
    __skb_queue_head_init(&queue);
    struct inet_cork cork = {};
    int err = ip_setup_cork(sk, &cork, ipc, rtp);
    if (err) {
        ip_cork_release(&cork);
        return static_cast<struct sk_buff *>(ERR_PTR(err));
    }
    // Built without the sock lock, possibly by several senders at once:
    // page pieces come from a fragment of this call's own, never the
    // sock's, and the call's reference to it goes when it is done.
    struct page_frag frag = {};
    err = __ip_append_data(sk, fl4, &queue, &cork, &frag, getfrag, from, length, transhdrlen, flags);
    if (frag.page)
        put_page(frag.page);
    if (err) {
        __ip_flush_pending_frames(&queue, &cork);
        return static_cast<struct sk_buff *>(ERR_PTR(err));
    }
    return __ip_make_skb(sk, fl4, &queue, &cork);
}

void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, u32 daddr,
                           u32 saddr, const struct ip_reply_arg *arg, unsigned int len)
{
    struct ip_options_data replyopts;
    if (__ip_options_echo(&replyopts.opt.opt, skb, sopt))
        return;
    struct ipcm_cookie ipc = {};
    ipc.addr = daddr;
    ipc.ttl = 0;
    ipc.tos = -1;
    if (replyopts.opt.opt.optlen) {
        ipc.opt = &replyopts.opt.opt;
        // A source route is answered towards its last recorded hop.
        if (replyopts.opt.opt.srr)
            daddr = replyopts.opt.opt.faddr;
    }
    const struct iphdr *riph = ip_hdr(skb);
    const auto *ports = reinterpret_cast<const u16 *>(skb_transport_header(skb));
    struct flowi4 fl4 = {};
    fl4.flowi4_oif = arg->bound_dev_if;
    fl4.flowi4_mark = sysctl_fwmark_reflect ? skb->mark : 0;
    fl4.flowi4_tos = RT_TOS(arg->tos);
    fl4.flowi4_proto = riph->protocol;
    fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? 1 : 0;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.fl4_dport = ports[0];
    fl4.fl4_sport = ports[1];
    struct rtable *rt = nullptr;
    if (ip_route_output_flow(sock_net(sk), &fl4, nullptr, &rt))
        return;

    struct inet_sock *inet = inet_sk(sk);
    inet->tos = arg->tos;
    sk->sk_priority = skb->priority;
    sk->sk_protocol = riph->protocol;
    sk->sk_bound_dev_if = arg->bound_dev_if;
    sk->sk_sndbuf = sysctl_wmem_default;
    int err = ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, (int)len, 0, &ipc, &rt,
                             MSG_DONTWAIT);
    if (unlikely(err)) {
        ip_flush_pending_frames(sk);
    } else {
        struct sk_buff *nskb = skb_peek(&sk->sk_write_queue);
        if (nskb) {
            if (arg->csumoffset >= 0) {
                auto *field = reinterpret_cast<u16 *>(skb_transport_header(nskb)) + arg->csumoffset;
                *field = csum_fold(csum_add(nskb->csum, arg->csum));
            }
            nskb->ip_summed = CHECKSUM_NONE;
            skb_set_queue_mapping(nskb, skb_get_queue_mapping(skb));
            (void)ip_push_pending_frames(sk, &fl4);
        }
    }
    ip_rt_put(rt);
}

}  // extern "C"
