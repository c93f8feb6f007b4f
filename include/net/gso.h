/* Segmentation of large buffers: the control block the transmit path
 * keeps while cutting a buffer, the protocol-independent cutting and
 * merging helpers, and the state drivers use to build segments
 * themselves. */
#pragma once

#include <vexlo/netdevice.h>
#include <vexlo/skbuff.h>

#define ETH_P_FCOE 0x8906
#define ETH_P_TEB 0x6558
#define NETIF_F_GSO_SHIFT 16

/* Overlaid on the buffer's control block after the layer's own 32 bytes. */
struct skb_gso_cb {
    int mac_offset;   // headroom at which the outermost link-layer header starts
    int encap_level;  // encapsulation depth
    u16 csum_start;   // headroom offset where a software checksum starts
};
#define SKB_GSO_CB_OFFSET 32
#define SKB_GSO_CB(skb) ((struct skb_gso_cb *)((skb)->cb + SKB_GSO_CB_OFFSET))
static_assert(SKB_GSO_CB_OFFSET + sizeof(struct skb_gso_cb) <= sizeof(((struct sk_buff *)0)->cb));

static inline int skb_tnl_header_len(const struct sk_buff *inner_skb)
{
    return (int)inner_skb->mac_header - SKB_GSO_CB(inner_skb)->mac_offset;
}

/* Whether a device with these features can checksum the protocol. */
static inline bool can_checksum_protocol(netdev_features_t features, u16 protocol)
{
    return (features & NETIF_F_HW_CSUM) || ((features & NETIF_F_IP_CSUM) && protocol == htons(ETH_P_IP)) ||
           ((features & NETIF_F_IPV6_CSUM) && protocol == htons(ETH_P_IPV6)) ||
           ((features & __NETIF_F(FCOE_CRC)) && protocol == htons(ETH_P_FCOE));
}

/* Where a driver building its own segments stands in the payload. */
struct tso_state {
    int next_frag_idx;
    void *data;
    size_t size;
    u16 ip_id;
    u32 tcp_seq;
};

/* A device takes the buffer's segmentation types whole. */
static inline bool net_gso_ok(netdev_features_t features, int gso_type)
{
    netdev_features_t feature = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;
    return (features & feature) == feature;
}

static inline bool skb_gso_ok(struct sk_buff *skb, netdev_features_t features)
{
    return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
           (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

static inline bool netif_needs_gso(struct sk_buff *skb, netdev_features_t features)
{
    return skb_is_gso(skb) &&
           (!skb_gso_ok(skb, features) ||
            (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}

__BEGIN_C
void skb_warn_bad_offload(const struct sk_buff *skb);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
u16 skb_network_protocol(struct sk_buff *skb, int *depth);
struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features);
unsigned int skb_gso_transport_seglen(const struct sk_buff *skb);
int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
int tso_count_descs(struct sk_buff *skb);
void tso_start(struct sk_buff *skb, struct tso_state *tso);
void tso_build_hdr(struct sk_buff *skb, char *hdr, struct tso_state *tso, int size, bool is_last);
void tso_build_data(struct sk_buff *skb, struct tso_state *tso, int size);
__END_C
