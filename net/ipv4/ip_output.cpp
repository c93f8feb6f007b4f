// IPv4 send: the header of a datagram built from a socket's route, the
// local-out and post-routing hook points, fragmentation to the route's
// MTU, and the link-layer step to the device.
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <net/gso.h>
#include <net/netfilter.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/string.h>

extern "C" {
int sysctl_ip_default_ttl = 64;
}

namespace {

// The link step: a frame header for the next hop and the device queue.
// Broadcast, multicast and devices without address resolution need no
// neighbour; resolving unicast next hops is the neighbour layer's.
int ip_finish_output2(struct sock *, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    struct net_device *dev = dst->dev;
    // Room for the link header, in 16-byte blocks with one to spare.
    unsigned int hh_len = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    if (rt->rt_type == RTN_MULTICAST) {
        IP_INC_STATS(IPSTATS_MIB_OUTMCASTPKTS);
        IP_ADD_STATS(IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        IP_INC_STATS(IPSTATS_MIB_OUTBCASTPKTS);
        IP_ADD_STATS(IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
    }
    if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
        struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);
        if (!skb2) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        consume_skb(skb);
        skb = skb2;
    }
    skb->protocol = htons(ETH_P_IP);
    skb->dev = dev;
    if ((dev->flags & (IFF_LOOPBACK | IFF_NOARP)) || rt->rt_type == RTN_BROADCAST) {
        const void *daddr = rt->rt_type == RTN_BROADCAST ? dev->broadcast : nullptr;
        if (dev_hard_header(skb, dev, ETH_P_IP, daddr, nullptr, skb->len) < 0) {
            kfree_skb(skb);
            return -EINVAL;
        }
        return dev_queue_xmit(skb);
    }
    u32 nexthop = rt->rt_gateway ? rt->rt_gateway : ip_hdr(skb)->daddr;
    return ip_neigh_output(skb, dev, nexthop);
}

// An offloaded packet being forwarded whose segments would not fit the
// path: cut into segments here, each then fragmented as it needs.
int ip_finish_output_gso(struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
    if (!(IPCB(skb)->flags & IPSKB_FORWARDED) ||
        (unsigned)(skb->transport_header - skb->network_header) + skb_gso_transport_seglen(skb) <= mtu)
        return ip_finish_output2(sk, skb);
    netdev_features_t features = netif_skb_features(skb);
    struct sk_buff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
    if (IS_ERR_OR_NULL(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    consume_skb(skb);
    int ret = 0;
    do {
        struct sk_buff *nskb = segs->next;
        segs->next = nullptr;
        int err = ip_fragment(sk, segs, ip_finish_output2);
        if (err && ret == 0)
            ret = err;
        segs = nskb;
    } while (segs);
    return ret;
}

int ip_finish_output(struct sock *sk, struct sk_buff *skb)
{
    // A bundle's route applies the transforms in its own output; marked
    // rerouted, the packet does not pass the post-routing hook again.
    if (skb_dst(skb)->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return skb_dst(skb)->output(sk, skb);
    }
    unsigned int mtu = ip_skb_dst_mtu(skb);
    if (skb_is_gso(skb))
        return ip_finish_output_gso(sk, skb, mtu);
    if (skb->len > mtu)
        return ip_fragment(sk, skb, ip_finish_output2);
    return ip_finish_output2(sk, skb);
}

int dst_output_sk(struct sock *sk, struct sk_buff *skb) { return skb_dst(skb)->output(sk, skb); }

// Copies the header fields every fragment carries.
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    struct dst_entry *dst = skb_dst(from);
    if (dst)
        skb_dst_set(to, dst_clone(dst));
    to->dev = from->dev;
    to->mark = from->mark;
    memcpy(to->cb, from->cb, sizeof(to->cb));
    // Every piece belongs to the datagram's connection.
    nf_conntrack_put(to->conntrack);
    to->conntrack = from->conntrack;
    nf_conntrack_get(to->conntrack);
    to->conntrack_info = from->conntrack_info;
}

// A datagram assembled already cut at fragment boundaries goes out as
// its own buffers: the first keeps the header, every later one gets a
// copy pushed into its headroom. Returns false, with the datagram as it
// came, when some buffer cannot be sent as a fragment as it stands.
bool ip_fragment_list(struct sock *sk, struct sk_buff *skb, unsigned int hlen, unsigned int room,
                      int (*output)(struct sock *, struct sk_buff *), int *ret)
{
    struct iphdr *iph = ip_hdr(skb);
    unsigned int first_len = skb->len - skb->data_len;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        first_len += skb_shinfo(skb)->frags[i].size;
    if (first_len - hlen > room || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb))
        return false;
    // Each buffer is charged to the sock on its own from here, so that
    // sent fragments give their memory back as they go. A buffer whose
    // data a clone also sees (a packet tap's copy of a received piece)
    // cannot take a header written in front of it.
    struct sk_buff *frag;
    for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
        if (frag->len > room || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen ||
            skb_shared(frag) || skb_cloned(frag))
            break;
        if (skb->sk) {
            frag->sk = skb->sk;
            frag->destructor = sock_wfree;
        }
        skb->truesize -= frag->truesize;
    }
    if (frag) {
        for (struct sk_buff *f = skb_shinfo(skb)->frag_list; f != frag; f = f->next) {
            f->sk = nullptr;
            f->destructor = nullptr;
            skb->truesize += f->truesize;
        }
        return false;
    }

    frag = skb_shinfo(skb)->frag_list;
    skb_shinfo(skb)->frag_list = nullptr;
    skb->data_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    iph->tot_len = htons((u16)first_len);
    iph->frag_off = htons(IP_MF);
    ip_send_check(iph);
    unsigned int offset = 0;
    int err;
    for (;;) {
        // The next buffer is made ready before the current one leaves, as
        // its header is copied from the current one.
        if (frag) {
            frag->ip_summed = CHECKSUM_NONE;
            skb_reset_transport_header(frag);
            __skb_push(frag, hlen);
            skb_reset_network_header(frag);
            memcpy(skb_network_header(frag), iph, hlen);
            iph = ip_hdr(frag);
            iph->tot_len = htons((u16)frag->len);
            ip_copy_metadata(frag, skb);
            // Only the options every fragment must carry stay past the first.
            if (offset == 0 && hlen > sizeof(struct iphdr))
                ip_options_fragment(frag);
            offset += skb->len - hlen;
            iph->frag_off = htons((u16)(offset >> 3));
            if (frag->next)
                iph->frag_off |= htons(IP_MF);
            ip_send_check(iph);
        }
        err = output(sk, skb);
        if (err)
            break;
        IP_INC_STATS(IPSTATS_MIB_FRAGCREATES);
        if (!frag)
            break;
        skb = frag;
        frag = skb->next;
        skb->next = nullptr;
    }
    if (err == 0) {
        IP_INC_STATS(IPSTATS_MIB_FRAGOKS);
        *ret = 0;
        return true;
    }
    kfree_skb_list(frag);
    IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
    *ret = err;
    return true;
}

}  // namespace

extern "C" {

// The path MTU a packet is cut to: the route's, unless a sock probing
// for it sends, or a forwarded packet goes by a route whose MTU was
// learned rather than set (then the device's, as forwarding does not
// trust learned values unless told to).
unsigned int ip_skb_dst_mtu(const struct sk_buff *skb)
{
    const struct dst_entry *dst = skb_dst(skb);
    const struct sock *sk = skb->sk;
    if ((!sk || inet_sk(const_cast<struct sock *>(sk))->pmtudisc < IP_PMTUDISC_PROBE) &&
        (!(IPCB(const_cast<struct sk_buff *>(skb))->flags & IPSKB_FORWARDED) || sysctl_ip_fwd_use_pmtu ||
         (dst_metric(dst, RTAX_LOCK) & (1u << RTAX_MTU))))
        return dst_mtu(dst);
    return dst->dev->mtu < 0xFFFFu ? dst->dev->mtu : 0xFFFFu;
}

// The header is summed a word at a time with the carries gathered in the
// upper half: every packet sent and received needs it, and the general
// block sum's set-up costs more than a 20-byte header.
u16 ip_fast_csum(const void *iph, unsigned int ihl)
{
    const u8 *p = static_cast<const u8 *>(iph);
    u64 sum = 0;
    for (unsigned int i = 0; i < ihl; i++) {
        u32 w;
        __builtin_memcpy(&w, p + 4 * i, 4);
        sum += w;
    }
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    return csum_fold((u32)sum);
}

void ip_send_check(struct iphdr *iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}

// Length, header checksum and the local-out hook: 1 when the caller goes
// on to the route's output.
int __ip_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
    struct iphdr *iph = ip_hdr(skb);
    iph->tot_len = htons((u16)skb->len);
    ip_send_check(iph);
    return nf_hook_only<NFPROTO_IPV4, NF_INET_LOCAL_OUT>(sk, skb, nullptr, skb_dst(skb)->dev, dst_output_sk);
}

int __ip_local_out(struct sk_buff *skb) { return __ip_local_out_sk(skb->sk, skb); }

int ip_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
    int err = __ip_local_out_sk(sk, skb);
    if (likely(err == 1))
        err = dst_output_sk(sk, skb);
    return err;
}

int ip_output(struct sock *sk, struct sk_buff *skb)
{
    struct net_device *dev = skb_dst(skb)->dev;
    IP_INC_STATS(IPSTATS_MIB_OUTPKTS);
    IP_ADD_STATS(IPSTATS_MIB_OUTOCTETS, skb->len);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, sk, skb, nullptr, dev, ip_finish_output,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}

int ip_mc_output(struct sock *sk, struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct net_device *dev = rt->dst.dev;
    // Members on this host get a copy through the receive path.
    if (rt->rt_flags & RTCF_MULTICAST) {
        if (sk_mc_loop(sk)) {
            struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
            if (newskb) {
                newskb->dev = dev;
                newskb->protocol = htons(ETH_P_IP);
                (void)NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, sk, newskb, nullptr, dev, dev_loopback_xmit);
            }
        }
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST) {
        struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
        if (newskb) {
            newskb->dev = dev;
            newskb->protocol = htons(ETH_P_IP);
            (void)NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, sk, newskb, nullptr, dev, dev_loopback_xmit);
        }
    }
    return ip_output(sk, skb);
}

int ip_send_skb(struct net *, struct sk_buff *skb)
{
    int err = ip_local_out_sk(skb->sk, skb);
    if (err > 0)
        err = net_xmit_errno(err);
    if (err)
        IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    return err;
}

// Splits an oversized datagram into fragments of at most the route's MTU,
// payload in multiples of eight bytes except the last: the datagram's own
// buffers when assembly already cut it so, otherwise fresh buffers each
// with a copy of the header.
int ip_fragment(struct sock *sk, struct sk_buff *skb, int (*output)(struct sock *, struct sk_buff *))
{
    struct iphdr *iph = ip_hdr(skb);
    unsigned int mtu = ip_skb_dst_mtu(skb);
    struct net_device *dev = skb_dst(skb)->dev;
    int err = 0;
    if (unlikely(((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) || IPCB(skb)->frag_max_size > mtu)) {
        IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    unsigned int hlen = iph->ihl * 4u;
    if (mtu < hlen + 8) {
        IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
    if (skb_has_frag_list(skb)) {
        int ret;
        if (ip_fragment_list(sk, skb, hlen, mtu - hlen, output, &ret))
            return ret;
    }
    // Fragments cannot have their checksum completed by the device.
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
            return err;
        }
    }
    mtu -= hlen;
    unsigned int left = skb->len - hlen;
    unsigned int ptr = hlen;
    unsigned int ll_rs = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
    bool not_last_frag = iph->frag_off & htons(IP_MF);
    while (left > 0) {
        unsigned int len = left;
        if (len > mtu)
            len = mtu;
        if (len < left)
            len &= ~7u;
        struct sk_buff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
        if (!skb2) {
            err = -ENOMEM;
            goto fail;
        }
        ip_copy_metadata(skb2, skb);
        skb_reserve(skb2, (int)ll_rs);
        skb_put(skb2, len + hlen);
        skb_reset_network_header(skb2);
        skb2->transport_header = (u16)(skb2->network_header + hlen);
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        memcpy(skb_network_header(skb2), skb_network_header(skb), hlen);
        if (skb_copy_bits(skb, (int)ptr, skb_transport_header(skb2), (int)len))
            BUG();
        left -= len;
        // Later fragments carry only the options marked to be copied.
        if (offset == 0 && hlen > sizeof(struct iphdr))
            ip_options_fragment(skb);
        iph = ip_hdr(skb2);
        iph->frag_off = htons((u16)(offset >> 3));
        if (left > 0 || not_last_frag)
            iph->frag_off |= htons(IP_MF);
        ptr += len;
        offset += (int)len;
        iph->tot_len = htons((u16)(len + hlen));
        ip_send_check(iph);
        err = output(sk, skb2);
        if (err)
            goto fail;
        IP_INC_STATS(IPSTATS_MIB_FRAGCREATES);
    }
    consume_skb(skb);
    IP_INC_STATS(IPSTATS_MIB_FRAGOKS);
    return err;
fail:
    kfree_skb(skb);
    IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
    return err;
}

// A header on a buffer that already holds its transport data, sent along
// the socket's route (used by replies built in the kernel).
// Sends a segment of a connected sock over its cached route (routed again
// when the route went stale).
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi4 *)
{
    struct inet_sock *inet = inet_sk(sk);
    rcu_read_lock();
    struct ip_options_shared *inet_opt = rcu_dereference(inet->inet_opt);
    const struct ip_options *opt = inet_opt ? &inet_opt->opt : nullptr;
    // A source route goes first to its next hop; the options carry the
    // connected destination.
    u32 daddr = opt && opt->srr ? opt->faddr : inet->inet_daddr;
    struct rtable *rt = skb_rtable(skb);
    if (!rt) {
        rt = reinterpret_cast<struct rtable *>(inet->sk.sk_dst_cache);
        if (!rt || !ipv4_rt_valid(rt)) {
            struct flowi4 fl4 = {};
            fl4.flowi4_oif = sk->sk_bound_dev_if;
            fl4.flowi4_iif = 1;  // the loopback device
            fl4.flowi4_mark = sk->sk_mark;
            fl4.flowi4_tos = (u8)((inet->tos & 0x1E) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
            fl4.flowi4_proto = (u8)sk->sk_protocol;
            if (inet->transparent || inet->hdrincl)
                fl4.flowi4_flags |= FLOWI_FLAG_ANYSRC;
            fl4.daddr = daddr;
            fl4.saddr = inet->inet_saddr;
            fl4.fl4_sport = inet->inet_sport;
            fl4.fl4_dport = inet->inet_dport;
            struct rtable *nrt;
            if (ip_route_output_flow(sock_net(sk), &fl4, sk, &nrt))
                goto no_route;
            dst_release(xchg(&inet->sk.sk_dst_cache, &nrt->dst));
            rt = nrt;
        }
        skb_dst_set(skb, dst_clone(&rt->dst));
    }
    if (opt && opt->is_strictroute && rt->rt_uses_gateway)
        goto no_route;
    {
        skb_push(skb, sizeof(struct iphdr) + (opt ? opt->optlen : 0));
        skb_reset_network_header(skb);
        struct iphdr *iph = ip_hdr(skb);
        iph->version = 4;
        iph->ihl = 5;
        iph->tos = inet->tos;
        bool df = ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df;
        iph->frag_off = df ? htons(IP_DF) : 0;
        iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
        iph->protocol = (u8)sk->sk_protocol;
        iph->saddr = inet->inet_saddr;
        iph->daddr = daddr;
        if (opt && opt->optlen) {
            iph->ihl = (u8)(iph->ihl + opt->optlen / 4);
            ip_options_build(skb, const_cast<struct ip_options *>(opt), inet->inet_daddr, rt, 0);
        }
        ip_select_ident_segs(sk, skb, iph, skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1);
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
    }
    rcu_read_unlock();
    return ip_local_out_sk(sk, skb);
no_route:
    rcu_read_unlock();
    IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}

int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, u32 saddr, u32 daddr, struct ip_options *opt)
{
    struct inet_sock *inet = inet_sk(sk);
    struct rtable *rt = skb_rtable(skb);
    const unsigned int optlen = opt ? opt->optlen : 0;
    skb_push(skb, sizeof(struct iphdr) + optlen);
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = (u8)(5 + optlen / 4);
    iph->tos = inet->tos;
    iph->frag_off = ip_dont_fragment(sk, &rt->dst) ? htons(IP_DF) : 0;
    iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
    // A source route goes first to its next hop; the options carry the
    // final destination.
    iph->daddr = opt && opt->srr ? opt->faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = (u8)sk->sk_protocol;
    if (optlen)
        ip_options_build(skb, opt, daddr, rt, 0);
    // As for a connected sock's segment: with don't-fragment set, a sock
    // with no peer (a listener) sends identification 0.
    ip_select_ident_segs(sk, skb, iph, 1);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    return ip_local_out_sk(sk, skb);
}

}  // extern "C"
