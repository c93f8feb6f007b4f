// IPv4 receive: header checks, the pre-routing and local-input hook
// points, the input route, and delivery to the protocol handler of the
// packet's protocol number.
#include "ipv4_internal.h"

#include <net/netfilter.h>
#include <net/tcp.h>
#include <vexlo/printk.h>

extern "C" {
const struct net_protocol *inet_protos[MAX_INET_PROTOS];
}

namespace {

int ip_local_deliver_finish(struct sock *, struct sk_buff *skb)
{
    __skb_pull(skb, skb_network_header(skb) + ip_hdrlen(skb) - skb->data);
    rcu_read_lock();
    {
        int protocol = ip_hdr(skb)->protocol;
        // Raw sockets of the protocol get their copies first.
        int raw = raw_local_deliver(skb, protocol);
        const struct net_protocol *ipprot;
        while ((ipprot = READ_ONCE(inet_protos[protocol])) != nullptr) {
            // A handler that does not check its packets against the
            // inbound policies itself has it done here, and gets the
            // packet without its connection.
            if (!ipprot->no_policy) {
                if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    kfree_skb(skb);
                    goto out;
                }
                nf_conntrack_put(skb->conntrack);
                skb->conntrack = nullptr;
            }
            skb_reset_transport_header(skb);
            int ret = ipprot->handler(skb);
            if (ret >= 0) {
                __IP_INC_STATS(IPSTATS_MIB_INDELIVERS);
                goto out;
            }
            // A negative result hands the packet on as another protocol,
            // with that protocol's raw copies.
            protocol = -ret;
            raw = raw_local_deliver(skb, protocol);
        }
        if (raw) {
            __IP_INC_STATS(IPSTATS_MIB_INDELIVERS);
            consume_skb(skb);
        } else {
            // Only a packet the policies admit is answered.
            if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                __IP_INC_STATS(IPSTATS_MIB_INUNKNOWNPROTOS);
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
            }
            kfree_skb(skb);
        }
    }
out:
    rcu_read_unlock();
    return 0;
}

// Checks and processes the header options; a source route is followed
// only where both the device's and the all-devices settings accept them.
// Nonzero: drop the packet.
int ip_rcv_options(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        __IP_INC_STATS(IPSTATS_MIB_INDISCARDS);
        return -ENOMEM;
    }
    const struct iphdr *iph = ip_hdr(skb);
    struct ip_options *opt = &IPCB(skb)->opt;
    opt->optlen = (unsigned char)(iph->ihl * 4 - sizeof(struct iphdr));
    if (ip_options_compile(dev_net(dev), opt, skb)) {
        __IP_INC_STATS(IPSTATS_MIB_INHDRERRORS);
        return -EINVAL;
    }
    if (unlikely(opt->srr)) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            if (!ipv4_devconf_all(dev_net(dev), IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE) ||
                !ipv4_devconf_get(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE)) {
                if ((ipv4_devconf_all(dev_net(dev), IPV4_DEVCONF_LOG_MARTIANS) ||
                     ipv4_devconf_get(in_dev, IPV4_DEVCONF_LOG_MARTIANS)) &&
                    net_ratelimit())
                    pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
                return -EINVAL;
            }
        }
        if (ip_options_rcv_srr(skb))
            return -EINVAL;
    }
    return 0;
}

int ip_rcv_finish(struct sock *, struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    // A transport that can find the receiving sock from the header alone
    // does it now, before the route lookup.
    if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
        const struct net_protocol *ipprot = READ_ONCE(inet_protos[iph->protocol]);
        if (ipprot && ipprot->early_demux) {
            ipprot->early_demux(skb);
            iph = ip_hdr(skb);
        }
    }
    if (!skb_dst(skb)) {
        int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
        if (unlikely(err)) {
            if (err == -EXDEV)
                __NET_INC_STATS(TCPEXT_MIB_IPREVERSEPATHFILTER);
            goto drop;
        }
    }
    if (iph->ihl > 5 && ip_rcv_options(skb))
        goto drop;
    {
        struct rtable *rt = skb_rtable(skb);
        if (rt->rt_type == RTN_MULTICAST) {
            __IP_INC_STATS(IPSTATS_MIB_INMCASTPKTS);
            __IP_ADD_STATS(IPSTATS_MIB_INMCASTOCTETS, skb->len);
        } else if (rt->rt_type == RTN_BROADCAST) {
            __IP_INC_STATS(IPSTATS_MIB_INBCASTPKTS);
            __IP_ADD_STATS(IPSTATS_MIB_INBCASTOCTETS, skb->len);
        }
    }
    return skb_dst(skb)->input(skb);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

}  // namespace

extern "C" {

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
    if (!prot->netns_ok) {
        printk(KERN_ERR "Protocol %u is not namespace aware, cannot register.\n", protocol);
        return -EINVAL;
    }
    return !cmpxchg(&inet_protos[protocol], nullptr, prot) ? 0 : -1;
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
    int ret = (cmpxchg(&inet_protos[protocol], prot, nullptr) == prot) ? 0 : -1;
    synchronize_net();
    return ret;
}

int ip_call_ra_chain(struct sk_buff *skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    struct sock *last = nullptr;
    struct net_device *dev = skb->dev;
    for (struct ip_ra_chain *ra = READ_ONCE(ip_ra_chain); ra; ra = READ_ONCE(ra->next)) {
        struct sock *sk = ra->sk;
        if (!sk || inet_sk(sk)->inet_num != protocol ||
            (sk->sk_bound_dev_if && (!dev || sk->sk_bound_dev_if != dev->ifindex)))
            continue;
        if (ip_is_fragment(ip_hdr(skb))) {
            if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
                return 1;
        }
        if (last) {
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
            if (skb2)
                raw_rcv(last, skb2);
        }
        last = sk;
    }
    if (last) {
        raw_rcv(last, skb);
        return 1;
    }
    return 0;
}

int ip_local_deliver(struct sk_buff *skb)
{
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, nullptr, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    const struct iphdr *iph;
    u32 len;
    if (skb->pkt_type == PACKET_OTHERHOST)
        goto drop;
    __IP_INC_STATS(IPSTATS_MIB_INPKTS);
    __IP_ADD_STATS(IPSTATS_MIB_INOCTETS, skb->len);
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb) {
            __IP_INC_STATS(IPSTATS_MIB_INDISCARDS);
            return NET_RX_DROP;
        }
        skb = nskb;
    }
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (iph->ihl < 5 || iph->version != 4)
        goto inhdr_error;
    {
        static_assert(IPSTATS_MIB_ECT1PKTS == IPSTATS_MIB_NOECTPKTS + 1);
        const u16 segs = skb_shinfo(skb)->gso_segs;
        __IP_ADD_STATS(IPSTATS_MIB_NOECTPKTS + (iph->tos & 3), segs > 1 ? segs : 1);
    }
    if (!pskb_may_pull(skb, iph->ihl * 4u))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (unlikely(ip_fast_csum(iph, iph->ihl)))
        goto csum_error;
    len = ntohs(iph->tot_len);
    if (skb->len < len) {
        __IP_INC_STATS(IPSTATS_MIB_INTRUNCATEDPKTS);
        goto drop;
    } else if (len < iph->ihl * 4u) {
        goto inhdr_error;
    }
    // Link-layer padding beyond the datagram goes.
    if (ip_trim_rcsum(skb, len)) {
        __IP_INC_STATS(IPSTATS_MIB_INDISCARDS);
        goto drop;
    }
    skb->transport_header = (u16)(skb->network_header + iph->ihl * 4);
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
    skb_orphan(skb);
    if (!skb->iif)
        skb->iif = dev->ifindex;
    return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, nullptr, skb, dev, nullptr, ip_rcv_finish);
csum_error:
    __IP_INC_STATS(IPSTATS_MIB_CSUMERRORS);
inhdr_error:
    __IP_INC_STATS(IPSTATS_MIB_INHDRERRORS);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

}  // extern "C"
