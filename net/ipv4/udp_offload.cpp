// UDP's layer of receive coalescing: only datagrams to a port a tunnel
// registered are coalesced, by the tunnel's own handlers for what they
// carry; everything else leaves this layer unmerged.
#include <net/checksum.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/protocol_offload.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

namespace {

struct udp_offload_priv {
    struct udp_offload *offload;
    struct rcu_head rcu;
    struct udp_offload_priv *next;
};

// Writers hold udp_offload_lock; readers walk under RCU.
struct udp_offload_priv *udp_offload_base;
DEFINE_SPINLOCK(udp_offload_lock);

void udp_offload_free_routine(struct rcu_head *head) { kfree(container_of(head, struct udp_offload_priv, rcu)); }

// The first registration for the port with the wanted handler; under RCU.
struct udp_offload_priv *udp_offload_find(u16 port, bool receive)
{
    struct udp_offload_priv *uo_priv;
    for (uo_priv = rcu_dereference(udp_offload_base); uo_priv; uo_priv = rcu_dereference(uo_priv->next)) {
        const struct udp_offload_callbacks &cb = uo_priv->offload->callbacks;
        if (uo_priv->offload->port == port && (receive ? cb.gro_receive != nullptr : cb.gro_complete != nullptr))
            break;
    }
    return uo_priv;
}

u32 word_at(const void *p)
{
    u32 w;
    memcpy(&w, p, 4);
    return w;
}

}  // namespace

extern "C" {

struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EINVAL);
    const u16 mac_offset = skb->mac_header;
    const int mac_len = skb->mac_len;
    const u16 protocol = skb->protocol;
    u16 inner_protocol = skb->protocol;
    struct sk_buff *(*gso_inner_segment)(struct sk_buff *, netdev_features_t);

    rcu_read_lock();
    if (skb->inner_protocol_type == ENCAP_TYPE_ETHER) {
        inner_protocol = skb->inner_protocol;
        gso_inner_segment = skb_mac_gso_segment;
    } else {
        const struct net_offload *const *offloads = is_ipv6 ? inet6_offloads : inet_offloads;
        const struct net_offload *ops = rcu_dereference(offloads[skb_inner_ipproto(skb)]);
        if (!ops || !ops->callbacks.gso_segment) {
            rcu_read_unlock();
            return segs;
        }
        gso_inner_segment = ops->callbacks.gso_segment;
    }

    const int tnl_hlen = skb_inner_mac_offset_from_transport(skb);
    const bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
    const bool remcsum = skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM;
    const u32 oldlen = (u16)~skb->len;
    if (tnl_hlen < (int)sizeof(struct udphdr) || unlikely(!pskb_may_pull(skb, (unsigned int)tnl_hlen))) {
        rcu_read_unlock();
        return segs;
    }

    // The inner packet becomes the buffer to cut.
    skb->encapsulation = 0;
    __skb_pull(skb, (unsigned int)tnl_hlen);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, skb_inner_network_offset(skb));
    skb->mac_len = (u16)skb_inner_network_offset(skb);
    skb->protocol = inner_protocol;
    skb->encap_hdr_csum = need_csum;
    skb->remcsum_offload = remcsum;
    const netdev_features_t csum_bits =
        is_ipv6 ? (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM) : (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM);
    const bool offload_csum = need_csum && (features & csum_bits);

    segs = gso_inner_segment(skb, skb->dev->hw_enc_features & features);
    rcu_read_unlock();
    if (!segs || IS_ERR(segs)) {
        skb_gso_error_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
        return segs;
    }

    const int outer_hlen = skb_tnl_header_len(segs);
    const int udp_offset = outer_hlen - tnl_hlen;
    for (skb = segs; skb; skb = skb->next) {
        if (!need_csum && !remcsum) {
            skb_reset_inner_headers(skb);
            skb->encapsulation = 1;
        } else {
            skb->encapsulation = 0;
            skb->ip_summed = CHECKSUM_NONE;
        }
        skb->mac_len = (u16)mac_len;
        __skb_push(skb, (unsigned int)outer_hlen);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, mac_len);
        skb_set_transport_header(skb, udp_offset);
        const unsigned int len = skb->len - (unsigned int)udp_offset;
        struct udphdr *uh = udp_hdr(skb);
        uh->len = htons((u16)len);
        if (need_csum) {
            // The pseudo-header part for this piece's length.
            const u32 delta = htonl(oldlen + len);
            uh->check = (u16)~csum_fold((u32)uh->check + delta);
            if (offload_csum) {
                skb->ip_summed = CHECKSUM_PARTIAL;
                skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
                skb->csum_offset = offsetof(struct udphdr, check);
            } else {
                if (remcsum) {
                    // Inner checksums were left to the peer: sum it all.
                    skb->csum = skb_checksum(skb, udp_offset, (int)len, 0);
                    uh->check = csum_fold(skb->csum);
                } else {
                    uh->check = gso_make_checksum_at(skb, reinterpret_cast<unsigned char *>(uh));
                }
                if (uh->check == 0)
                    uh->check = 0xffff;
            }
        }
        skb->protocol = protocol;
    }
    return segs;
}

int udp_add_offload(struct udp_offload *uo)
{
    auto *new_offload = static_cast<struct udp_offload_priv *>(kzalloc(sizeof(struct udp_offload_priv), GFP_ATOMIC));
    if (!new_offload)
        return -ENOMEM;
    new_offload->offload = uo;
    spin_lock(&udp_offload_lock);
    new_offload->next = udp_offload_base;
    rcu_assign_pointer(udp_offload_base, new_offload);
    spin_unlock(&udp_offload_lock);
    return 0;
}

void udp_del_offload(struct udp_offload *uo)
{
    struct udp_offload_priv **head = &udp_offload_base;
    struct udp_offload_priv *uo_priv;
    spin_lock(&udp_offload_lock);
    for (uo_priv = *head; uo_priv; uo_priv = *head) {
        if (uo_priv->offload == uo) {
            rcu_assign_pointer(*head, uo_priv->next);
            break;
        }
        head = &uo_priv->next;
    }
    if (!uo_priv)
        printk(KERN_WARNING "udp_del_offload: didn't find offload for port %d\n", ntohs(uo->port));
    spin_unlock(&udp_offload_lock);
    if (uo_priv)
        call_rcu(&uo_priv->rcu, udp_offload_free_routine);
}

struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udphdr *uh)
{
    struct sk_buff **pp = nullptr;
    const unsigned int off = skb_gro_offset(skb);
    int flush = 1;
    struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
    // Once per buffer, and only with a checksum someone vouches for.
    if (cb->udp_mark || (skb->ip_summed != CHECKSUM_PARTIAL && cb->csum_cnt == 0 && !cb->csum_valid)) {
        cb->flush |= 1;
        return nullptr;
    }
    cb->udp_mark = 1;
    rcu_read_lock();
    struct udp_offload_priv *uo_priv = udp_offload_find(uh->dest, true);
    if (uo_priv) {
        flush = 0;
        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const auto *uh2 = reinterpret_cast<const struct udphdr *>(p->data + off);
            // Both ports at once; a checksum on one side only differs too.
            if (word_at(uh) != word_at(uh2) || (!uh->check ^ !uh2->check))
                NAPI_GRO_CB(p)->same_flow = 0;
        }
        skb_gro_pull(skb, sizeof(struct udphdr));
        skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
        cb->proto = uo_priv->offload->ipproto;
        pp = uo_priv->offload->callbacks.gro_receive(head, skb, uo_priv->offload);
    }
    rcu_read_unlock();
    cb->flush |= (u16)flush;
    return pp;
}

struct sk_buff **udp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    const unsigned int off = skb_gro_offset(skb);
    auto *uh = static_cast<struct udphdr *>(skb_gro_header(skb, off + sizeof(struct udphdr), off));
    if (unlikely(!uh)) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    if (!NAPI_GRO_CB(skb)->flush) {
        const struct iphdr *iph = skb_gro_network_header(skb);
        const u32 psum = inet_csum_pseudo(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);
        // A zero field means the sender left the checksum out.
        if (skb_gro_checksum_validate(skb, true, uh->check, psum)) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
        if (uh->check)
            skb_gro_checksum_try_convert(skb, psum);
    }
    NAPI_GRO_CB(skb)->is_ipv6 = 0;
    return udp_gro_receive(head, skb, uh);
}

int udp_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);
    int err = -ENOSYS;
    uh->len = htons((u16)(skb->len - (unsigned)nhoff));
    rcu_read_lock();
    struct udp_offload_priv *uo_priv = udp_offload_find(uh->dest, false);
    if (uo_priv) {
        NAPI_GRO_CB(skb)->proto = uo_priv->offload->ipproto;
        err = uo_priv->offload->callbacks.gro_complete(skb, nhoff + (int)sizeof(struct udphdr), uo_priv->offload);
    }
    rcu_read_unlock();
    if (skb->remcsum_offload)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
    skb->encapsulation = 1;
    skb->inner_mac_header = (u16)(skb->data + nhoff + sizeof(struct udphdr) - skb->head);
    return err;
}

int udp4_gro_complete(struct sk_buff *skb, int nhoff)
{
    const struct iphdr *iph = ip_hdr(skb);
    auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);
    if (uh->check) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
        uh->check = (u16)~csum_fold(
            inet_csum_pseudo(iph->saddr, iph->daddr, skb->len - (unsigned)nhoff, IPPROTO_UDP, 0));
    } else {
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
    }
    return udp_gro_complete(skb, nhoff);
}

}  // extern "C"
