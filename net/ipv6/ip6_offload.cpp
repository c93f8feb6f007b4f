// The IPv6 layer of segmentation offload and receive coalescing: cutting
// gives every piece its payload length (and, for UDP, its fragment
// offset); coalescing steps over extension headers and merges only
// packets whose headers match byte for byte but for traffic class and
// payload length.
#include <net/ipv6.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/string.h>

extern "C" int tcpv6_offload_init(void);

namespace {

// Steps the data over the extension headers that offloads may pass,
// returning the next header after them.
int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto)
{
    for (;;) {
        if (proto != NEXTHDR_HOP) {
            const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
            if (unlikely(!ops) || !(ops->flags & INET6_PROTO_GSO_EXTHDR))
                break;
        }
        if (unlikely(!pskb_may_pull(skb, 8)))
            break;
        auto *opth = reinterpret_cast<struct ipv6_opt_hdr *>(skb->data);
        const unsigned int len = (unsigned int)ipv6_optlen(opth);
        if (unlikely(!pskb_may_pull(skb, len)))
            break;
        opth = reinterpret_cast<struct ipv6_opt_hdr *>(skb->data);
        proto = opth->nexthdr;
        __skb_pull(skb, len);
    }
    return proto;
}

// The length of the extension headers after the fixed header up to the
// transport header, and that header's offload (null when one is missing).
int ipv6_exthdrs_len(struct ipv6hdr *iph, const struct net_offload **opps)
{
    auto *opth = reinterpret_cast<struct ipv6_opt_hdr *>(iph);
    int len = 0, optlen = sizeof(*iph);
    int proto = iph->nexthdr;
    *opps = nullptr;
    for (;;) {
        if (proto != NEXTHDR_HOP) {
            *opps = rcu_dereference(inet6_offloads[proto]);
            if (WARN_ON(!*opps))
                break;
            if (!((*opps)->flags & INET6_PROTO_GSO_EXTHDR))
                break;
        }
        opth = reinterpret_cast<struct ipv6_opt_hdr *>(reinterpret_cast<u8 *>(opth) + optlen);
        optlen = ipv6_optlen(opth);
        len += optlen;
        proto = opth->nexthdr;
    }
    return len;
}

u32 word_at(const void *p)
{
    u32 w;
    memcpy(&w, p, 4);
    return w;
}

}  // namespace

extern "C" {

struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EINVAL);
    unsigned int offset = 0;
    if (unlikely(skb_shinfo(skb)->gso_type & (SKB_GSO_FCOE | 0xe000)))
        return segs;
    skb_reset_network_header(skb);
    const int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (unlikely(!pskb_may_pull(skb, sizeof(struct ipv6hdr))))
        return segs;
    const bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features;
    SKB_GSO_CB(skb)->encap_level += (int)sizeof(struct ipv6hdr);
    const u8 first_nexthdr = ipv6_hdr(skb)->nexthdr;
    __skb_pull(skb, sizeof(struct ipv6hdr));

    segs = ERR_PTR_T<struct sk_buff>(-EPROTONOSUPPORT);
    rcu_read_lock();
    const int proto = ipv6_gso_pull_exthdrs(skb, first_nexthdr);
    bool udpfrag;
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
        udpfrag = proto == IPPROTO_UDP && encap;
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;
    const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_segment)) {
        skb_reset_transport_header(skb);
        segs = ops->callbacks.gso_segment(skb, features);
    }
    rcu_read_unlock();
    if (!segs || IS_ERR(segs))
        return segs;

    for (skb = segs; skb; skb = skb->next) {
        auto *ipv6h = reinterpret_cast<struct ipv6hdr *>(skb_mac_header(skb) + nhoff);
        const unsigned int payload_len = skb->len - (unsigned int)nhoff - sizeof(*ipv6h);
        ipv6h->payload_len = htons((u16)payload_len);
        skb->network_header = (u16)(reinterpret_cast<u8 *>(ipv6h) - skb->head);
        if (udpfrag) {
            u8 *prevhdr;
            const int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
            if (unfrag_ip6hlen < 0 ||
                (unsigned int)unfrag_ip6hlen + sizeof(struct frag_hdr) > skb->len - (unsigned int)nhoff) {
                kfree_skb_list(segs);
                return ERR_PTR_T<struct sk_buff>(-EINVAL);
            }
            auto *fptr = reinterpret_cast<struct frag_hdr *>(reinterpret_cast<u8 *>(ipv6h) + unfrag_ip6hlen);
            fptr->frag_off = htons((u16)offset);
            if (skb->next)
                fptr->frag_off |= htons(IP6_MF);
            // What follows the fragment header is this piece's share.
            offset += payload_len - ((unsigned int)unfrag_ip6hlen - sizeof(*ipv6h)) - sizeof(struct frag_hdr);
        }
        if (encap)
            skb_reset_inner_headers(skb);
    }
    return segs;
}

struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    int flush = 1;
    const unsigned int off = skb_gro_offset(skb);
    auto *iph = static_cast<struct ipv6hdr *>(skb_gro_header(skb, off + sizeof(struct ipv6hdr), off));
    if (unlikely(!iph)) {
        NAPI_GRO_CB(skb)->flush |= 1;
        return nullptr;
    }
    skb_set_network_header(skb, (int)off);
    skb_gro_pull(skb, sizeof(*iph));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));
    // A length that disagrees with what arrived is never merged.
    flush += ntohs(iph->payload_len) != skb_gro_len(skb);

    rcu_read_lock();
    int proto = iph->nexthdr;
    const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
    if (!ops || !ops->callbacks.gro_receive) {
        // Extension headers: read them from the linear part.
        const unsigned int gro_off = skb_gro_offset(skb);
        if (!pskb_may_pull(skb, gro_off))
            goto out_unlock;
        NAPI_GRO_CB(skb)->frag0 = nullptr;
        NAPI_GRO_CB(skb)->frag0_len = 0;
        __skb_pull(skb, gro_off);
        proto = ipv6_gso_pull_exthdrs(skb, proto);
        // The data moved past the extension headers: so does the offset.
        skb_gro_pull(skb, (unsigned int)(skb->data - skb_transport_header(skb)));
        skb_reset_transport_header(skb);
        __skb_push(skb, skb_gro_offset(skb));
        ops = rcu_dereference(inet6_offloads[proto]);
        if (!ops || !ops->callbacks.gro_receive)
            goto out_unlock;
        iph = ipv6_hdr(skb);
    }
    NAPI_GRO_CB(skb)->proto = (u16)proto;
    flush--;
    {
        const unsigned int nlen = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const auto *iph2 = reinterpret_cast<const struct ipv6hdr *>(p->data + off);
            const u32 first_word = word_at(iph) ^ word_at(iph2);
            // Version and flow label must match, and everything from the
            // next header on: hop limit, addresses, extension headers.
            if ((first_word & htonl(0xF00FFFFF)) ||
                memcmp(&iph->nexthdr, &iph2->nexthdr, nlen - offsetof(struct ipv6hdr, nexthdr))) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            NAPI_GRO_CB(p)->flush |= (u16)(!!(first_word & htonl(0x0FF00000)) | flush);
            NAPI_GRO_CB(p)->flush_id = 0;  // IPv6 has no identification
        }
        NAPI_GRO_CB(skb)->flush |= (u16)flush;
        skb_gro_postpull_rcsum(skb, iph, nlen);
        pp = ops->callbacks.gro_receive(head, skb);
    }
out_unlock:
    rcu_read_unlock();
    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    return pp;
}

int ipv6_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *iph = reinterpret_cast<struct ipv6hdr *>(skb->data + nhoff);
    int err = -ENOSYS;
    iph->payload_len = htons((u16)(skb->len - (unsigned int)nhoff - sizeof(*iph)));
    rcu_read_lock();
    const struct net_offload *ops;
    nhoff += (int)sizeof(*iph) + ipv6_exthdrs_len(iph, &ops);
    if (!WARN_ON(!ops || !ops->callbacks.gro_complete))
        err = ops->callbacks.gro_complete(skb, nhoff);
    rcu_read_unlock();
    return err;
}

}  // extern "C"

namespace {

struct packet_offload ipv6_packet_offload = {
    .type = htons(ETH_P_IPV6),
    .priority = 0,
    .gso_segment = ipv6_gso_segment,
    .gro_receive = ipv6_gro_receive,
    .gro_complete = ipv6_gro_complete,
    .list = {},
};

// IPv6 carried in IPv4: cut by the IPv6 layer under the IPv4 one.
const struct net_offload sit_offload = {
    .callbacks = {
        .gso_segment = ipv6_gso_segment,
        .gro_receive = nullptr,
        .gro_complete = nullptr,
    },
    .flags = 0,
};

// Headers that only need stepping over.
const struct net_offload rthdr_offload = {
    .callbacks = {nullptr, nullptr, nullptr},
    .flags = INET6_PROTO_GSO_EXTHDR,
};
const struct net_offload dstopt_offload = {
    .callbacks = {nullptr, nullptr, nullptr},
    .flags = INET6_PROTO_GSO_EXTHDR,
};

int ipv6_offload_init(void)
{
    if (tcpv6_offload_init() < 0)
        printk(KERN_CRIT "%s: Cannot add TCP protocol offload\n", __func__);
    if (udp_offload_init() < 0)
        printk(KERN_CRIT "%s: Cannot add UDP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0)
        printk(KERN_CRIT "%s: Cannot add EXTHDRS protocol offload\n", __func__);
    dev_add_offload(&ipv6_packet_offload);
    (void)inet_add_offload(&sit_offload, NEXTHDR_IPV6);
    return 0;
}
// After the IPv4 offloads, which are registered at the same level earlier
// in link order.
fs_initcall(ipv6_offload_init);

}  // namespace

extern "C" int ipv6_exthdrs_offload_init(void)
{
    int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
    if (ret)
        (void)inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
    return ret;
}
