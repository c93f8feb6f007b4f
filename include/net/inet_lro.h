/* Large receive offload done in software for drivers that ask for it:
 * in-order TCP-over-IPv4 segments of one connection are chained behind
 * the first and handed up as one buffer with rewritten headers. */
#pragma once

#include <vexlo/netdevice.h>
#include <vexlo/skbuff.h>

struct iphdr;
struct tcphdr;

struct net_lro_stats {
    unsigned long aggregated;
    unsigned long flushed;
    unsigned long no_desc;
};

struct net_lro_desc {
    struct sk_buff *parent;
    struct sk_buff *last_skb;
    skb_frag_t *next_frag;
    struct iphdr *iph;
    struct tcphdr *tcph;
    u32 data_csum;       // partial sum of the aggregated payload
    u32 tcp_rcv_tsecr;   // network order
    u32 tcp_rcv_tsval;   // network order, the first segment's
    u32 tcp_ack;         // network order
    u32 tcp_next_seq;    // host order
    u32 skb_tot_frags_len;
    u16 ip_tot_len;
    u16 tcp_saw_tstamp;
    u16 tcp_window;      // network order
    int pkt_aggr_cnt;
    int vlan_packet;
    int mss;
    int active;
};

#define LRO_F_NAPI 1            // deliver through the polling receive path
#define LRO_F_EXTRACT_VLAN_ID 2  // tags are already out of the frame

#define LRO_IPV4 1
#define LRO_TCP 2

struct net_lro_mgr {
    struct net_device *dev;
    struct net_lro_stats stats;
    unsigned long features;
    u32 ip_summed;
    u32 ip_summed_aggr;
    int max_desc;
    int max_aggr;
    int frag_align_pad;
    struct net_lro_desc *lro_arr;
    int (*get_skb_header)(struct sk_buff *skb, void **ip_hdr, void **tcpudp_hdr, u64 *hdr_flags, void *priv);
    int (*get_frag_header)(skb_frag_t *frag, void **mac_hdr, void **ip_hdr, void **tcpudp_hdr, u64 *hdr_flags,
                           void *priv);
};

__BEGIN_C
void lro_receive_skb(struct net_lro_mgr *lro_mgr, struct sk_buff *skb, void *priv);
void lro_flush_all(struct net_lro_mgr *lro_mgr);
__END_C
