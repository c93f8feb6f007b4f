/* What IPv4 tunnel drivers share: sending inside an outer header, taking
 * a tunnel header off on receive, offload state before encapsulation, and
 * the device's statistics summed over processors. */
#pragma once

#include <net/ip.h>
#include <net/route.h>
#include <vexlo/netdevice.h>

/* A software device's counters on one processor; syncp is odd while its
 * processor changes them. */
struct pcpu_sw_netstats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 tx_packets;
    u64 tx_bytes;
    unsigned int syncp;
};

__BEGIN_C
int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, u32 src, u32 dst, u8 proto, u8 tos,
                  u8 ttl, u16 df, bool xnet);
int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, u16 inner_proto);
struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help, int gso_type_mask);
struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot);
__END_C
