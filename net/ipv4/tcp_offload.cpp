// TCP's layer of segmentation offload and receive coalescing: a cut
// super-packet gives every piece its sequence number, flags and
// checksum; received in-order segments of one connection are merged
// only while every header field but the flags that may differ is equal.
#include <net/checksum.h>
#include <net/ip.h>
#include <net/protocol_offload.h>
#include <net/tcp.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>

namespace {

// The word holding data offset, flags and window, in host order.
constexpr u32 TCP_FLAG_CWR = 0x00800000, TCP_FLAG_URG = 0x00200000, TCP_FLAG_PSH = 0x00080000,
              TCP_FLAG_RST = 0x00040000, TCP_FLAG_SYN = 0x00020000, TCP_FLAG_FIN = 0x00010000;

u32 flag_word(const struct tcphdr *th)
{
    u32 w;
    memcpy(&w, reinterpret_cast<const u8 *>(th) + 12, 4);
    return ntohl(w);
}

void set_flag_word(struct tcphdr *th, u32 flags)
{
    u32 w = htonl(flags);
    memcpy(reinterpret_cast<u8 *>(th) + 12, &w, 4);
}

u32 word_at(const void *p, unsigned int off)
{
    u32 w;
    memcpy(&w, static_cast<const u8 *>(p) + off, 4);
    return w;
}

// A segment without checksum offload: finish the sum skb_segment started
// over its payload with the header (whose field holds the pseudo-header
// part).
u16 gso_make_checksum(struct sk_buff *skb)
{
    unsigned char *start = skb_transport_header(skb);
    int plen = (int)(skb->head + SKB_GSO_CB(skb)->csum_start - start);
    return csum_fold(csum_partial(start, plen, skb->csum));
}

// The key of a requested transmit time stamp goes to the segment that
// carries its byte.
void tcp_gso_tstamp(struct sk_buff *skb, unsigned int ts_seq, unsigned int seq, unsigned int mss)
{
    for (; skb; skb = skb->next, seq += mss) {
        if (!before(ts_seq, seq) && before(ts_seq, seq + mss)) {
            skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
            skb_shinfo(skb)->tskey = ts_seq;
            return;
        }
    }
}

}  // namespace

extern "C" {

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EINVAL);
    struct sk_buff *gso_skb = skb;
    struct tcphdr *th = tcp_hdr(skb);
    const unsigned int thlen = th->doff * 4u;
    if (thlen < sizeof(*th) || !pskb_may_pull(skb, thlen))
        return segs;
    const u32 oldlen = (u16)~skb->len;
    __skb_pull(skb, thlen);
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    if (unlikely(skb->len <= mss))
        return segs;
    if (skb_gso_ok(skb, features | __NETIF_F(GSO_ROBUST))) {
        // The device segments; only the count is ours to set.
        const int type = skb_shinfo(skb)->gso_type;
        if (unlikely(type & ~(SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 | SKB_GSO_GRE |
                              SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
                              SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM) ||
                     !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))))
            return segs;
        skb_shinfo(skb)->gso_segs = (u16)((skb->len + mss - 1) / mss);
        return nullptr;
    }
    const bool ooo_okay = gso_skb->ooo_okay;
    skb->ooo_okay = 0;
    segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;
    segs->ooo_okay = ooo_okay;

    // The pseudo-header sum of a full segment, from the whole packet's.
    u32 delta = htonl(oldlen + (thlen + mss));
    skb = segs;
    th = tcp_hdr(skb);
    u32 seq = ntohl(th->seq);
    if (unlikely(skb_shinfo(gso_skb)->tx_flags & SKBTX_SW_TSTAMP))
        tcp_gso_tstamp(segs, skb_shinfo(gso_skb)->tskey, seq, mss);
    const u16 newcheck = (u16)~csum_fold((u32)th->check + delta);
    while (skb->next) {
        // FIN and PSH belong to the last piece, CWR to the first.
        th->fin = th->psh = 0;
        th->check = newcheck;
        if (skb->ip_summed != CHECKSUM_PARTIAL)
            th->check = gso_make_checksum(skb);
        seq += mss;
        skb = skb->next;
        th = tcp_hdr(skb);
        th->seq = htonl(seq);
        th->cwr = 0;
    }
    delta = htonl(oldlen + (unsigned)(skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len);
    th->check = (u16)~csum_fold((u32)th->check + delta);
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        th->check = gso_make_checksum(skb);
    return segs;
}

struct sk_buff *tcp4_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        return ERR_PTR_T<struct sk_buff>(-EINVAL);
    if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
        // Start from the pseudo-header sum, as a partial checksum would.
        const struct iphdr *iph = ip_hdr(skb);
        tcp_hdr(skb)->check = 0;
        skb->ip_summed = CHECKSUM_PARTIAL;
        __tcp_v4_send_check(skb, iph->saddr, iph->daddr);
    }
    return tcp_gso_segment(skb, features);
}

struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    struct sk_buff *p = nullptr;
    unsigned int len = 0, mss = 1;
    u32 flags = 0;
    int flush = 1;
    const unsigned int off = skb_gro_offset(skb);
    auto *th = static_cast<struct tcphdr *>(skb_gro_header(skb, off + sizeof(struct tcphdr), off));
    if (!th)
        goto out;
    {
        const unsigned int thlen = th->doff * 4u;
        if (thlen < sizeof(*th))
            goto out;
        th = static_cast<struct tcphdr *>(skb_gro_header(skb, off + thlen, off));
        if (!th)
            goto out;
        skb_gro_pull(skb, thlen);
        len = skb_gro_len(skb);
        flags = flag_word(th);

        for (; (p = *head) != nullptr; head = &p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            // Source and destination ports as one word.
            if (word_at(th, 0) != word_at(tcp_hdr(p), 0)) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            break;
        }
        if (!p)
            goto out_check_final;

        struct tcphdr *th2 = tcp_hdr(p);
        flush = NAPI_GRO_CB(p)->flush | NAPI_GRO_CB(p)->flush_id;
        flush |= (int)(flags & TCP_FLAG_CWR);
        flush |= (int)((flags ^ flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH));
        flush |= (int)(th->ack_seq ^ th2->ack_seq);
        for (unsigned int i = sizeof(*th); i < thlen; i += 4)
            flush |= (int)(word_at(th, i) ^ word_at(th2, i));
        mss = skb_shinfo(p)->gso_size;
        flush |= (len - 1) >= mss;
        flush |= (int)((ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq));
        if (flush || skb_gro_receive(head, skb)) {
            mss = 1;
            goto out_check_final;
        }
        p = *head;
        th2 = tcp_hdr(p);
        set_flag_word(th2, flag_word(th2) | (flags & (TCP_FLAG_FIN | TCP_FLAG_PSH)));
    }

out_check_final:
    // A short segment, or one with PSH or FIN, ends the flow after it is
    // merged; SYN, RST and URG are never merged.
    flush = len < mss;
    flush |= (int)(flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN));
    if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
        pp = head;
out:
    NAPI_GRO_CB(skb)->flush |= (flush != 0);
    return pp;
}

int tcp_gro_complete(struct sk_buff *skb)
{
    struct tcphdr *th = tcp_hdr(skb);
    skb->csum_start = (u16)(reinterpret_cast<unsigned char *>(th) - skb->head);
    skb->csum_offset = __builtin_offsetof(struct tcphdr, check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
    if (th->cwr)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
    return 0;
}

struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        const struct iphdr *iph = skb_gro_network_header(skb);
        const u32 psum = inet_csum_pseudo(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
        // A zero field is checked like any other.
        if (skb_gro_checksum_validate(skb, false, 0, psum)) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
    }
    return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(struct sk_buff *skb, int thoff)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct tcphdr *th = tcp_hdr(skb);
    th->check = (u16)~tcp_v4_check((int)skb->len - thoff, iph->saddr, iph->daddr, 0);
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
    return tcp_gro_complete(skb);
}

}  // extern "C"

namespace {

const struct net_offload tcpv4_offload = {
    .callbacks = {
        .gso_segment = tcp4_gso_segment,
        .gro_receive = tcp4_gro_receive,
        .gro_complete = tcp4_gro_complete,
    },
    .flags = 0,
};

}  // namespace

extern "C" int tcpv4_offload_init(void) { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }
