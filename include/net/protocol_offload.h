/* Segmentation and receive-coalescing handlers of the transport
 * protocols over IPv4, indexed by protocol number, and the helpers their
 * receive side uses to read headers at the coalescing offset. */
#pragma once

#include <net/checksum.h>
#include <net/gso.h>

struct iphdr;
struct udphdr;

#define SKB_GSO_FCOE (1 << 5)
#define SKB_GSO_GRE (1 << 6)
#define SKB_GSO_GRE_CSUM (1 << 7)
#define SKB_GSO_IPIP (1 << 8)
#define SKB_GSO_SIT (1 << 9)
#define SKB_GSO_UDP_TUNNEL (1 << 10)
#define SKB_GSO_UDP_TUNNEL_CSUM (1 << 11)
#define SKB_GSO_TUNNEL_REMCSUM (1 << 12)

struct offload_callbacks {
    struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
    struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
    int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct net_offload {
    struct offload_callbacks callbacks;
    unsigned int flags;
};

#define MAX_INET_PROTOS 256
#ifndef IPPROTO_IPIP
#define IPPROTO_IPIP 4
#endif
#ifndef IPPROTO_GRE
#define IPPROTO_GRE 47
#endif

/* Where coalescing stands in the buffer being offered. */
static inline unsigned int skb_gro_offset(const struct sk_buff *skb) { return (unsigned)NAPI_GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(const struct sk_buff *skb)
{
    return skb->len - (unsigned)NAPI_GRO_CB(skb)->data_offset;
}
static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += (int)len; }
static inline void *skb_gro_header_fast(struct sk_buff *skb, unsigned int offset)
{
    return static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) + offset;
}
static inline bool skb_gro_header_hard(struct sk_buff *skb, unsigned int hlen)
{
    return NAPI_GRO_CB(skb)->frag0_len < hlen;
}
/* The headers from the linear part once they are pulled there. */
static inline void *skb_gro_header_slow(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
    if (!pskb_may_pull(skb, hlen))
        return nullptr;
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    return skb->data + offset;
}
static inline void *skb_gro_header(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
    void *p = skb_gro_header_fast(skb, offset);
    if (skb_gro_header_hard(skb, hlen))
        p = skb_gro_header_slow(skb, hlen, offset);
    return p;
}

/* The network header of the buffer being offered, where its headers are
 * read from. */
static inline const struct iphdr *skb_gro_network_header(struct sk_buff *skb)
{
    const u8 *base = NAPI_GRO_CB(skb)->frag0 ? static_cast<const u8 *>(NAPI_GRO_CB(skb)->frag0) : skb->data;
    return reinterpret_cast<const struct iphdr *>(base + skb_network_offset(skb));
}

/* With the sum at this layer verified, inner layers check theirs from it. */
static inline void skb_gro_checksum_try_convert(struct sk_buff *skb, u32 psum)
{
    if (NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid) {
        NAPI_GRO_CB(skb)->csum = ~psum;
        NAPI_GRO_CB(skb)->csum_valid = 1;
    }
}
/* A header passed: its bytes leave the running sum. */
static inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
    if (NAPI_GRO_CB(skb)->csum_valid)
        NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, (int)len, 0));
}

/* What a tunnelled buffer carries inside: a link-layer type in
 * inner_protocol, or an IP protocol number. */
#define ENCAP_TYPE_ETHER 0
#define ENCAP_TYPE_IPPROTO 1
static inline void skb_set_inner_protocol(struct sk_buff *skb, u16 protocol)
{
    skb->inner_protocol = protocol;
    skb->inner_protocol_type = ENCAP_TYPE_ETHER;
}
static inline void skb_set_inner_ipproto(struct sk_buff *skb, u8 ipproto)
{
    skb->inner_protocol = ipproto;
    skb->inner_protocol_type = ENCAP_TYPE_IPPROTO;
}
static inline u8 skb_inner_ipproto(const struct sk_buff *skb) { return (u8)skb->inner_protocol; }
static inline void skb_reset_inner_headers(struct sk_buff *skb)
{
    skb->inner_mac_header = skb->mac_header;
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
}
static inline int skb_inner_network_offset(const struct sk_buff *skb)
{
    return (int)skb->inner_network_header - (int)(skb->data - skb->head);
}
static inline int skb_inner_mac_offset_from_transport(const struct sk_buff *skb)
{
    return (int)skb->inner_mac_header - (int)skb->transport_header;
}
/* Puts a tunnelled buffer back as it came when its inner part could not
 * be cut. */
static inline void skb_gso_error_unwind(struct sk_buff *skb, u16 protocol, int pulled_hlen, u16 mac_offset,
                                        int mac_len)
{
    skb->protocol = protocol;
    skb->encapsulation = 1;
    __skb_push(skb, (unsigned int)pulled_hlen);
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->network_header = (u16)(skb->mac_header + mac_len);
    skb->mac_len = (u16)mac_len;
}
/* The checksum of a cut piece from its transport header on, from the sum
 * the cutting kept of what follows the checksum start. */
static inline u16 gso_make_checksum_at(struct sk_buff *skb, unsigned char *start)
{
    const int plen = (int)(skb->head + SKB_GSO_CB(skb)->csum_start - start);
    return csum_fold(csum_partial(start, plen, skb->csum));
}

struct udp_offload;
struct udp_offload_callbacks {
    struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
    struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb, struct udp_offload *uoff);
    int (*gro_complete)(struct sk_buff *skb, int nhoff, struct udp_offload *uoff);
};
/* A UDP tunnel's port, described by the tunnel. */
struct udp_offload {
    u16 port;  // network order
    u8 ipproto;
    struct udp_offload_callbacks callbacks;
};

__BEGIN_C
u16 skb_gro_checksum_validate(struct sk_buff *skb, bool zero_okay, u16 check, u32 psum);
int udp_add_offload(struct udp_offload *uo);
void udp_del_offload(struct udp_offload *uo);
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udphdr *uh);
int udp_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff **udp4_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int udp4_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int gre_gro_complete(struct sk_buff *skb, int nhoff);
extern const struct net_offload *inet_offloads[MAX_INET_PROTOS];
int inet_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet_del_offload(const struct net_offload *prot, unsigned char protocol);
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6);
struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *tcp4_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp_gro_complete(struct sk_buff *skb);
int tcp4_gro_complete(struct sk_buff *skb, int thoff);
int tcpv4_offload_init(void);
__END_C
