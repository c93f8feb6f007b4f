// Forwarding: the input function of routes towards other hosts. It checks
// that a received datagram may go on, enforces the TTL and the path MTU
// with don't-fragment, rewrites the header in a private copy and sends it
// through the forward hook and the route's output, which fragments it.
#include "ipv4_internal.h"

#include <net/gso.h>
#include <net/neighbour.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <vexlo/smp.h>

extern "C" {

// Packet priority by the TOS bits 1-4.
const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

}  // extern "C"

namespace {

constexpr unsigned int IP_MAX_MTU = 0xFFFF;

// An aggregate whose segments each fit may go on with don't-fragment: it
// is cut on output.
bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    if (!(ip_hdr(skb)->frag_off & htons(IP_DF)))
        return false;
    if (skb->ignore_df)
        return false;
    if (skb_is_gso(skb)) {
        unsigned int seglen = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)) +
                              skb_gso_transport_seglen(skb);
        if (seglen <= mtu)
            return false;
    }
    return true;
}

// What forwarding allows on this route: the learnt path MTU only when the
// administrator asks for it or the route pins it.
unsigned int ip_dst_mtu_maybe_forward(const struct dst_entry *dst)
{
    if (sysctl_ip_fwd_use_pmtu || (dst_metric(dst, RTAX_LOCK) & (1u << RTAX_MTU)))
        return dst_mtu(dst);
    unsigned int mtu = dst->dev->mtu;
    return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

unsigned int ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1u)) + HH_DATA_MOD;
}

// The header is about to change: take a private head with room for the
// link header in front.
int forward_cow(struct sk_buff *skb, unsigned int headroom)
{
    int delta = 0;
    if (headroom > skb_headroom(skb))
        delta = (int)(headroom - skb_headroom(skb));
    if (delta || skb_cloned(skb))
        return pskb_expand_head(skb, (delta + 63) & ~63, 0, GFP_ATOMIC);
    return 0;
}

// TTL less one; the checksum follows by adding one in the TTL's byte.
void ip_decrease_ttl(struct iphdr *iph)
{
    u32 check = iph->check;
    check += htons(0x0100);
    iph->check = (u16)(check + (check >= 0xFFFF));
    iph->ttl--;
}

}  // namespace

extern "C" {

int ip_forward_finish(struct sock *sk, struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    __IP_INC_STATS(IPSTATS_MIB_OUTFORWDATAGRAMS);
    __IP_ADD_STATS(IPSTATS_MIB_OUTOCTETS, skb->len);
    if (unlikely(opt->optlen))
        ip_forward_options(skb);
    skb->sender_cpu = 0;
    return skb_dst(skb)->output(sk, skb);
}

int ip_forward(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct rtable *rt;
    struct iphdr *iph;
    unsigned int mtu;
    if (skb->pkt_type != PACKET_HOST)
        goto drop;
    if (unlikely(skb->sk))
        goto drop;
    if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
        __skb_warn_lro_forwarding(skb);
        goto drop;
    }
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
        goto drop;
    if (opt->router_alert && ip_call_ra_chain(skb))
        return NET_RX_SUCCESS;
    // The header changes: a sum the device took over all of it is stale.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    if (ip_hdr(skb)->ttl <= 1) {
        __IP_INC_STATS(IPSTATS_MIB_INHDRERRORS);
        icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
        goto drop;
    }
    // The transforms may give the packet another route.
    if (!xfrm4_route_forward(skb))
        goto drop;
    rt = skb_rtable(skb);
    if (opt->is_strictroute && rt->rt_uses_gateway) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
        goto drop;
    }
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    mtu = ip_dst_mtu_maybe_forward(&rt->dst);
    if (ip_exceeds_mtu(skb, mtu)) {
        __IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        goto drop;
    }
    if (forward_cow(skb, ll_reserved_space(rt->dst.dev) + rt->dst.header_len))
        goto drop;
    iph = ip_hdr(skb);
    ip_decrease_ttl(iph);
    if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !opt->srr && !skb->sec_path)
        ip_rt_send_redirect(skb);
    skb->priority = ip_tos2prio[(iph->tos >> 1) & 15];
    return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, nullptr, skb, skb->dev, rt->dst.dev, ip_forward_finish);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

}  // extern "C"
