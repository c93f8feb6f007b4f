// The IPv4 family helpers of the packet filter: what a packet queued at
// local output needs to be routed again when its addresses, TOS or mark
// came back changed.
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <net/netfilter_ext.h>
#include <net/route.h>
#include <net/sock.h>
#include <vexlo/init.h>

namespace {

struct ip_rt_info {
    u32 daddr;
    u32 saddr;
    u8 tos;
    u32 mark;
};
static_assert(sizeof(struct ip_rt_info) == 16);

void nf_ip_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
    auto *rt_info = static_cast<struct ip_rt_info *>(nf_queue_entry_reroute(entry));
    if (entry->state.hook == NF_INET_LOCAL_OUT) {
        const struct iphdr *iph = ip_hdr(skb);
        rt_info->tos = iph->tos;
        rt_info->daddr = iph->daddr;
        rt_info->saddr = iph->saddr;
        rt_info->mark = skb->mark;
    }
}

int nf_ip_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry)
{
    auto *rt_info = static_cast<const struct ip_rt_info *>(
        nf_queue_entry_reroute(const_cast<struct nf_queue_entry *>(entry)));
    if (entry->state.hook == NF_INET_LOCAL_OUT) {
        const struct iphdr *iph = ip_hdr(skb);
        if (!(iph->tos == rt_info->tos && skb->mark == rt_info->mark && iph->daddr == rt_info->daddr &&
              iph->saddr == rt_info->saddr))
            return ip_route_me_harder(skb, RTN_UNSPEC);
    }
    return 0;
}

// Whether a packet's transport checksum holds: 0 when it does (or when
// the device vouched for it), else nonzero.
u16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
    const struct iphdr *iph = ip_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_UNNECESSARY:
    case CHECKSUM_PARTIAL:
        return 0;
    case CHECKSUM_COMPLETE:
        if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
            return 0;
        // A protocol of 0 (ICMP) sums its data alone, with no pseudo header.
        if (protocol == 0 ? !csum_fold(skb->csum)
                          : !csum_fold(inet_csum_pseudo(iph->saddr, iph->daddr, skb->len - dataoff, protocol,
                                                        skb->csum))) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
        break;
    }
    if (protocol == 0)
        skb->csum = 0;
    else
        skb->csum = inet_csum_pseudo(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
    return __skb_checksum_complete(skb);
}

// The same over the first dataoff + len bytes only.
u16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
                           u8 protocol)
{
    const struct iphdr *iph = ip_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_UNNECESSARY:
    case CHECKSUM_PARTIAL:
        return 0;
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return nf_ip_checksum(skb, hook, dataoff, protocol);
        break;
    }
    skb->csum = inet_csum_pseudo(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
    skb->ip_summed = CHECKSUM_NONE;
    return __skb_checksum_complete_head(skb, (int)(dataoff + len));
}

// An output route for the filter's own packets; the flow is IPv4's.
int nf_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool)
{
    struct rtable *rt;
    int err = ip_route_output_flow(net, reinterpret_cast<struct flowi4 *>(fl), nullptr, &rt);
    if (err)
        return err;
    *dst = &rt->dst;
    return 0;
}

const struct nf_afinfo nf_ip_afinfo = {
    .family = AF_INET,
    .checksum = nf_ip_checksum,
    .checksum_partial = nf_ip_checksum_partial,
    .route = nf_ip_route,
    .saveroute = nf_ip_saveroute,
    .reroute = nf_ip_reroute,
    .route_key_size = sizeof(struct ip_rt_info),
};

}  // namespace

extern "C" {

int __init ipv4_netfilter_init(void) { return nf_register_afinfo(&nf_ip_afinfo); }

void ipv4_netfilter_fini(void) { nf_unregister_afinfo(&nf_ip_afinfo); }

// Routes a locally generated packet again: a source that is no longer
// this host's lets the route choose one.
int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct flowi4 fl4 = {};
    if (addr_type == RTN_UNSPEC)
        addr_type = inet_addr_type(&init_net, iph->saddr);
    if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
        fl4.saddr = iph->saddr;
        fl4.flowi4_flags |= 1;  // any source: the packet already carries one
    }
    if (skb->sk && (inet_sk(skb->sk)->transparent || inet_sk(skb->sk)->hdrincl))
        fl4.flowi4_flags |= 1;
    fl4.daddr = iph->daddr;
    fl4.flowi4_tos = RT_TOS(iph->tos);
    fl4.flowi4_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
    fl4.flowi4_mark = skb->mark;
    struct rtable *rt;
    int err = ip_route_output_flow(&init_net, &fl4, nullptr, &rt);
    if (err)
        return err;
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    if (rt->dst.error)
        return rt->dst.error;
    // A packet the transforms have not wrapped yet takes its bundle now.
    struct flowi4 fl = {};
    if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED) && !__xfrm_decode_session(skb, &fl, AF_INET, 0)) {
        struct dst_entry *dst = skb_dst(skb);
        skb->dst_ref = 0;
        dst = xfrm_lookup(&init_net, dst, &fl, skb->sk, 0);
        if (IS_ERR(dst))
            return (int)PTR_ERR(dst);
        skb_dst_set(skb, dst);
    }
    unsigned int hh_len = rt->dst.dev->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15u), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}

}  // extern "C"

device_initcall(ipv4_netfilter_init);
