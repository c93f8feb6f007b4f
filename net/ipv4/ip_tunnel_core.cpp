// Helpers of IPv4 tunnel drivers: the outer header on sending, the tunnel
// header taken off on receive, offload state set before encapsulation,
// and a tunnel device's counters summed over processors.
#include "ipv4_internal.h"

#include <net/ip_tunnels.h>
#include <vexlo/err.h>
#include <vexlo/percpu.h>
#include <vexlo/seqcount.h>

namespace {

struct ethhdr_ {
    u8 h_dest[ETH_ALEN];
    u8 h_source[ETH_ALEN];
    u16 h_proto;
} __attribute__((packed));

// Congestion notification still means the packet went.
int net_xmit_eval(int e) { return e == NET_XMIT_CN ? 0 : e; }

}  // namespace

extern "C" {

int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, u32 src, u32 dst, u8 proto, u8 tos,
                  u8 ttl, u16 df, bool xnet)
{
    int pkt_len = (int)skb->len;
    skb_scrub_packet(skb, xnet);
    skb->hash = 0;
    skb->l4_hash = 0;
    skb->sw_hash = 0;
    skb_dst_set(skb, &rt->dst);
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    skb_push(skb, sizeof(struct iphdr));
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = sizeof(struct iphdr) >> 2;
    iph->frag_off = df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = dst;
    iph->saddr = src;
    iph->ttl = ttl;
    // A super-packet takes one identifier for each segment it becomes.
    u16 segs = skb_shinfo(skb)->gso_segs;
    __ip_select_ident(dev_net(rt->dst.dev), iph, segs ? segs : 1);
    int err = ip_local_out_sk(sk, skb);
    if (unlikely(net_xmit_eval(err)))
        pkt_len = 0;
    return pkt_len;
}

int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, u16 inner_proto)
{
    if (unlikely(!pskb_may_pull(skb, (unsigned int)hdr_len)))
        return -ENOMEM;
    skb_pull_rcsum(skb, (unsigned int)hdr_len);
    if (inner_proto == htons(ETH_P_TEB)) {
        if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
            return -ENOMEM;
        auto *eh = reinterpret_cast<const struct ethhdr_ *>(skb->data);
        if (likely(ntohs(eh->h_proto) >= ETH_P_802_3_MIN))
            skb->protocol = eh->h_proto;
        else
            skb->protocol = htons(ETH_P_802_2);
    } else {
        skb->protocol = inner_proto;
    }
    // No connection tracking or IPsec state exists here to let go of.
    if (!skb->l4_hash) {
        skb->hash = 0;
        skb->sw_hash = 0;
    }
    skb_dst_drop(skb);
    skb->vlan_tci = 0;
    skb_set_queue_mapping(skb, 0);
    skb->pkt_type = PACKET_HOST;
    return 0;
}

struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help, int gso_type_mask)
{
    int err;
    if (likely(!skb->encapsulation)) {
        skb->inner_mac_header = skb->mac_header;
        skb->inner_network_header = skb->network_header;
        skb->inner_transport_header = skb->transport_header;
        skb->encapsulation = 1;
    }
    if (skb_is_gso(skb)) {
        if (skb_cloned(skb) && (err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) != 0)
            goto error;
        skb_shinfo(skb)->gso_type |= (unsigned int)gso_type_mask;
        return skb;
    }
    // The device cannot sum inside the tunnel: finish the sum now.
    if (csum_help)
        skb->encapsulation = 0;
    if (skb->ip_summed == CHECKSUM_PARTIAL && csum_help) {
        err = skb_checksum_help(skb);
        if (unlikely(err))
            goto error;
    } else if (skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->ip_summed = CHECKSUM_NONE;
    }
    return skb;
error:
    kfree_skb(skb);
    return static_cast<struct sk_buff *>(ERR_PTR(err));
}

struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot)
{
    int i;
    for_each_possible_cpu(i) {
        const struct pcpu_sw_netstats *tstats = per_cpu_ptr(dev->tstats, i);
        u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
        unsigned int start;
        do {
            start = raw_seqcount_begin(&tstats->syncp);
            rx_packets = tstats->rx_packets;
            tx_packets = tstats->tx_packets;
            rx_bytes = tstats->rx_bytes;
            tx_bytes = tstats->tx_bytes;
        } while (read_seqcount_retry(&tstats->syncp, start));
        tot->rx_packets += rx_packets;
        tot->tx_packets += tx_packets;
        tot->rx_bytes += rx_bytes;
        tot->tx_bytes += tx_bytes;
    }
    tot->multicast = dev->stats.multicast;
    tot->rx_crc_errors = dev->stats.rx_crc_errors;
    tot->rx_fifo_errors = dev->stats.rx_fifo_errors;
    tot->rx_length_errors = dev->stats.rx_length_errors;
    tot->rx_frame_errors = dev->stats.rx_frame_errors;
    tot->rx_errors = dev->stats.rx_errors;
    tot->tx_fifo_errors = dev->stats.tx_fifo_errors;
    tot->tx_carrier_errors = dev->stats.tx_carrier_errors;
    tot->tx_dropped = dev->stats.tx_dropped;
    tot->tx_aborted_errors = dev->stats.tx_aborted_errors;
    tot->tx_errors = dev->stats.tx_errors;
    tot->collisions = dev->stats.collisions;
    return tot;
}

}  // extern "C"
