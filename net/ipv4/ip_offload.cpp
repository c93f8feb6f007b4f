// The IPv4 layer of segmentation offload and receive coalescing: cutting
// a super-packet gives every piece its own identification, length and
// header checksum; coalescing checks that an offered packet continues a
// held one at this layer and hands it to its transport protocol.
#include <net/checksum.h>
#include <net/ip.h>
#include <net/protocol_offload.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>

extern "C" {
const struct net_offload *inet_offloads[MAX_INET_PROTOS];
}

namespace {

// Incremental header checksum for one changed 16-bit field.
void csum_replace2(u16 *sum, u16 from, u16 to)
{
    u32 s = csum_add(csum_sub(~(u32)*sum & 0xffff, from), to);
    *sum = csum_fold(s);
}

}  // namespace

extern "C" {

int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
    const struct net_offload *expected = nullptr;
    return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

// The receive checksum at the current header against its pseudo-header
// sum (0 for none): 0 when sound or already vouched for (by the device, a
// partial checksum set here, remote checksum offload, or a zero field
// where that means "absent"); otherwise the buffer is marked bad.
u16 skb_gro_checksum_validate(struct sk_buff *skb, bool zero_okay, u16 check, u32 psum)
{
    struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
    const bool partial_here =
        skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_start >= skb_headroom(skb) + skb_gro_offset(skb);
    const bool remcsum_here = cb->remcsum_start && cb->remcsum_start == skb_gro_offset(skb);
    if (!partial_here && !remcsum_here && !cb->csum_cnt && !(zero_okay && !check)) {
        u16 bad;
        if (cb->csum_valid) {
            bad = csum_fold(csum_add(psum, cb->csum));
        } else {
            cb->csum = psum;
            bad = __skb_gro_checksum_complete(skb);
        }
        if (bad) {
            if (skb->ip_summed == CHECKSUM_NONE || skb->ip_summed == CHECKSUM_UNNECESSARY)
                skb->csum_bad = 1;
            return bad;
        }
    }
    if (cb->csum_cnt) {
        cb->csum_cnt--;
    } else if (skb->ip_summed == CHECKSUM_NONE) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->csum_level = 0;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY && skb->csum_level < 3) {
        skb->csum_level++;
    }
    return 0;
}

int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
    const struct net_offload *expected = prot;
    int ret = __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST)
                  ? 0
                  : -1;
    // Readers may still be inside the handler either way.
    synchronize_net();
    return ret;
}

struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EINVAL);
    unsigned int offset = 0;
    if (unlikely(skb_shinfo(skb)->gso_type & (SKB_GSO_FCOE | 0xe000)))
        return segs;
    skb_reset_network_header(skb);
    const int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (unlikely(!pskb_may_pull(skb, sizeof(struct iphdr))))
        return segs;
    struct iphdr *iph = ip_hdr(skb);
    const unsigned int ihl = iph->ihl * 4u;
    if (ihl < sizeof(*iph))
        return segs;
    u16 id = ntohs(iph->id);
    const int proto = iph->protocol;
    if (unlikely(!pskb_may_pull(skb, ihl)))
        return segs;
    __skb_pull(skb, ihl);
    const bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features;
    SKB_GSO_CB(skb)->encap_level += (int)ihl;
    skb_reset_transport_header(skb);

    bool udpfrag;
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
        udpfrag = proto == IPPROTO_UDP && encap;
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

    segs = ERR_PTR_T<struct sk_buff>(-EPROTONOSUPPORT);
    rcu_read_lock();
    const struct net_offload *ops = rcu_dereference(inet_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_segment))
        segs = ops->callbacks.gso_segment(skb, features);
    rcu_read_unlock();
    if (!segs || IS_ERR(segs))
        return segs;

    for (skb = segs; skb; skb = skb->next) {
        iph = reinterpret_cast<struct iphdr *>(skb_mac_header(skb) + nhoff);
        if (udpfrag) {
            // Fragments of one datagram share its identification.
            iph->id = htons(id);
            iph->frag_off = htons((u16)(offset >> 3));
            if (skb->next)
                iph->frag_off |= htons(IP_MF);
            offset += skb->len - (unsigned)nhoff - ihl;
        } else {
            iph->id = htons(id++);
        }
        iph->tot_len = htons((u16)(skb->len - (unsigned)nhoff));
        ip_send_check(iph);
        if (encap) {
            skb->inner_transport_header = skb->transport_header;
            skb->inner_network_header = skb->network_header;
            skb->inner_mac_header = skb->mac_header;
        }
        skb->network_header = (u16)(reinterpret_cast<u8 *>(iph) - skb->head);
    }
    return segs;
}

struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    int flush = 1;
    const unsigned int off = skb_gro_offset(skb);
    const auto *iph = static_cast<const struct iphdr *>(skb_gro_header(skb, off + sizeof(struct iphdr), off));
    if (unlikely(!iph)) {
        NAPI_GRO_CB(skb)->flush |= 1;
        return nullptr;
    }
    rcu_read_lock();
    const struct net_offload *ops = rcu_dereference(inet_offloads[iph->protocol]);
    // Version 4 without options, and a header that checks.
    if (ops && ops->callbacks.gro_receive && *reinterpret_cast<const u8 *>(iph) == 0x45 && !ip_fast_csum(iph, 5)) {
        const u16 tot_len = ntohs(iph->tot_len), frag = ntohs(iph->frag_off), id = ntohs(iph->id);
        // Padding, truncation and fragments all end the flow.
        flush = (u16)((tot_len ^ skb_gro_len(skb)) | (frag & ~IP_DF));
        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const auto *iph2 = reinterpret_cast<const struct iphdr *>(p->data + off);
            if ((iph->protocol ^ iph2->protocol) | (iph->saddr ^ iph2->saddr) | (iph->daddr ^ iph2->daddr)) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            NAPI_GRO_CB(p)->flush |=
                (u16)((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) | ((iph->frag_off ^ iph2->frag_off) & htons(IP_DF)));
            // Whether identifications must run on is the transport's call.
            NAPI_GRO_CB(p)->flush_id = (u16)((u16)(ntohs(iph2->id) + NAPI_GRO_CB(p)->count) ^ id);
        }
        NAPI_GRO_CB(skb)->flush |= (u16)flush;
        skb_set_network_header(skb, (int)off);
        skb_gro_pull(skb, sizeof(*iph));
        skb_set_transport_header(skb, (int)skb_gro_offset(skb));
        pp = ops->callbacks.gro_receive(head, skb);
    }
    rcu_read_unlock();
    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    return pp;
}

int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
    const u16 newlen = htons((u16)(skb->len - (unsigned)nhoff));
    auto *iph = reinterpret_cast<struct iphdr *>(skb->data + nhoff);
    int err = -ENOSYS;
    if (skb->encapsulation)
        skb->inner_network_header = (u16)(skb->data + nhoff - skb->head);
    csum_replace2(&iph->check, iph->tot_len, newlen);
    iph->tot_len = newlen;
    rcu_read_lock();
    const struct net_offload *ops = rcu_dereference(inet_offloads[iph->protocol]);
    if (!WARN_ON(!ops || !ops->callbacks.gro_complete))
        err = ops->callbacks.gro_complete(skb, nhoff + (int)sizeof(*iph));
    rcu_read_unlock();
    return err;
}

}  // extern "C"

namespace {

struct packet_offload ip_packet_offload = {
    .type = htons(ETH_P_IP),
    .priority = 0,
    .gso_segment = inet_gso_segment,
    .gro_receive = inet_gro_receive,
    .gro_complete = inet_gro_complete,
    .list = {},
};

// IP-in-IP: the inner header is handled by the IPv4 handlers again.
const struct net_offload ipip_offload = {
    .callbacks = {
        .gso_segment = inet_gso_segment,
        .gro_receive = inet_gro_receive,
        .gro_complete = inet_gro_complete,
    },
    .flags = 0,
};

const struct net_offload udpv4_offload = {
    .callbacks = {
        .gso_segment = udp4_ufo_fragment,
        .gro_receive = udp4_gro_receive,
        .gro_complete = udp4_gro_complete,
    },
    .flags = 0,
};

int ipv4_offload_init(void)
{
    if (inet_add_offload(&udpv4_offload, IPPROTO_UDP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol offload\n", __func__);
    if (tcpv4_offload_init() < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol offload\n", __func__);
    dev_add_offload(&ip_packet_offload);
    inet_add_offload(&ipip_offload, IPPROTO_IPIP);
    return 0;
}
fs_initcall(ipv4_offload_init);

}  // namespace

extern "C" {

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EINVAL);
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, false);
    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        return segs;
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    if (unlikely(skb->len <= mss))
        return segs;
    if (skb_gso_ok(skb, features | __NETIF_F(GSO_ROBUST))) {
        // The device fragments; only the count is ours to set.
        const int type = skb_shinfo(skb)->gso_type;
        if (unlikely(type & ~(SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
                              SKB_GSO_TUNNEL_REMCSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_GRE |
                              SKB_GSO_GRE_CSUM) ||
                     !(type & SKB_GSO_UDP)))
            return segs;
        skb_shinfo(skb)->gso_segs = (u16)((skb->len + mss - 1) / mss);
        return nullptr;
    }
    // Fragments carry no checksum of their own: the datagram's is
    // computed whole before it is cut.
    struct udphdr *uh = udp_hdr(skb);
    const struct iphdr *iph = ip_hdr(skb);
    uh->check = 0;
    u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
    uh->check = csum_fold(inet_csum_pseudo(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum));
    if (uh->check == 0)
        uh->check = 0xffff;
    skb->ip_summed = CHECKSUM_NONE;
    return skb_segment(skb, features);
}

}  // extern "C"
