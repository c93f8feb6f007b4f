// TCP's segmentation and receive-coalescing handlers over IPv6: the
// pseudo-header work around the family-independent TCP routines.
#include <net/ipv6.h>
#include <net/tcp.h>
#include <vexlo/err.h>

extern "C" {

struct sk_buff *tcp6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        return ERR_PTR_T<struct sk_buff>(-EINVAL);
    if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
        // Start from the pseudo-header sum, as a partial checksum would.
        const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
        struct tcphdr *th = tcp_hdr(skb);
        th->check = 0;
        skb->ip_summed = CHECKSUM_PARTIAL;
        th->check = (u16)~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_TCP, 0);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = __builtin_offsetof(struct tcphdr, check);
    }
    return tcp_gso_segment(skb, features);
}

struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        const auto *ipv6h = reinterpret_cast<const struct ipv6hdr *>(skb_gro_network_header(skb));
        const u32 psum = csum_ipv6_pseudo(&ipv6h->saddr, &ipv6h->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
        if (skb_gro_checksum_validate(skb, false, 0, psum)) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
    }
    return tcp_gro_receive(head, skb);
}

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct tcphdr *th = tcp_hdr(skb);
    th->check = (u16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - (unsigned int)thoff, IPPROTO_TCP, 0);
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    return tcp_gro_complete(skb);
}

}  // extern "C"

namespace {

const struct net_offload tcpv6_offload = {
    .callbacks = {
        .gso_segment = tcp6_gso_segment,
        .gro_receive = tcp6_gro_receive,
        .gro_complete = tcp6_gro_complete,
    },
    .flags = 0,
};

}  // namespace

extern "C" int tcpv6_offload_init(void) { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }
