// The UDP checksum over IPv6 both ways, and the last steps of IPv6
// output: payload length and the local-out hook, the unfragmentable part,
// the hop limit, and fragment identifications.
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <vexlo/jhash.h>
#include <vexlo/random.h>

namespace {

// One secret for identifications on output and one for the proxy path,
// each drawn on first use and kept (0 means not drawn yet).
u32 ip6_idents_hashrnd, ip6_proxy_idents_hashrnd;

u32 secret(u32 *slot)
{
    u32 v = READ_ONCE(*slot);
    if (likely(v))
        return v;
    u32 fresh;
    do
        get_random_bytes(&fresh, sizeof(fresh));
    while (!fresh);
    const u32 old = cmpxchg(slot, 0u, fresh);
    return old ? old : fresh;
}

u32 __ipv6_select_ident(u32 hashrnd, const struct in6_addr *dst, const struct in6_addr *src)
{
    u32 hash = jhash_3words(dst->s6_addr32[0] ^ dst->s6_addr32[1], dst->s6_addr32[2], dst->s6_addr32[3], hashrnd);
    hash = jhash_3words(src->s6_addr32[0] ^ src->s6_addr32[1], src->s6_addr32[2], src->s6_addr32[3], hash);
    u32 id = ip_idents_reserve(hash, 1);
    // 0 would read as "not chosen yet".
    return id ? id : 0x80000000u;
}

int ip6_dst_output(struct sock *sk, struct sk_buff *skb) { return skb_dst(skb)->output(sk, skb); }

}  // namespace

extern "C" {

int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;
    if (proto == IPPROTO_UDPLITE) {
        // UDP-Lite always carries a checksum; its coverage must lie
        // between the header and the end.
        if (uh->check == 0) {
            (void)net_ratelimit();
            return 1;
        }
        unsigned int cscov = ntohs(uh->len);
        if (cscov == 0) {
            cscov = skb->len;
        } else if (cscov < sizeof(struct udphdr) || cscov > skb->len) {
            (void)net_ratelimit();
            return 1;
        } else if (cscov < skb->len) {
            UDP_SKB_CB(skb)->partial_cov = 1;
            UDP_SKB_CB(skb)->cscov = (u16)cscov;
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->ip_summed = CHECKSUM_NONE;
        }
    }
    skb->csum_valid = 0;
    // Already vouched for, or no checksum sent: the socket decides.
    if (skb->ip_summed == CHECKSUM_UNNECESSARY ||
        (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0) || uh->check == 0) {
        skb->csum_valid = 1;
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            if (skb->csum_level == 0)
                skb->ip_summed = CHECKSUM_NONE;
            else
                skb->csum_level--;
        }
        return 0;
    }
    const struct ipv6hdr *ip6 = ipv6_hdr(skb);
    const u32 psum = csum_ipv6_pseudo(&ip6->saddr, &ip6->daddr, skb->len, (u8)proto, 0);
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
        skb->csum_valid = 1;
        return 0;
    }
    if (skb->csum_bad)
        return 1;
    skb->csum = psum;
    // Short datagrams are cheap to check now; a partly covered one is
    // checked over its coverage when read.
    if (skb->len <= 76 && !UDP_SKB_CB(skb)->partial_cov) {
        const u16 bad = __skb_checksum_complete(skb);
        if (!bad)
            skb->csum_valid = 1;
        return bad;
    }
    return 0;
}

void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
                   int len)
{
    struct udphdr *uh = udp_hdr(skb);
    struct dst_entry *dst = skb_dst(skb);
    if (nocheck) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        uh->check = (u16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
    } else if (dst && dst->dev && (dst->dev->features & NETIF_F_IPV6_CSUM)) {
        BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct udphdr, check);
        uh->check = (u16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
    } else {
        BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
        uh->check = 0;
        const int off = (int)(skb_transport_header(skb) - skb->data);
        const u32 csum = skb_checksum(skb, off, len, 0);
        uh->check = csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, csum);
        if (uh->check == 0)
            uh->check = 0xffff;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
}

int __ip6_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
    unsigned int len = skb->len - sizeof(struct ipv6hdr);
    // A jumbo payload's length lives in an option; the field says 0.
    if (len > 65535)
        len = 0;
    ipv6_hdr(skb)->payload_len = htons((u16)len);
    IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
    if (static_key_false(&nf_hooks_needed[NFPROTO_IPV6][NF_INET_LOCAL_OUT])) {
        struct nf_hook_state state = {NF_INET_LOCAL_OUT, (int)0x80000000, NFPROTO_IPV6, nullptr,
                                      skb_dst(skb)->dev, sk, ip6_dst_output};
        return nf_hook_slow(skb, &state);
    }
    return 1;
}

int __ip6_local_out(struct sk_buff *skb) { return __ip6_local_out_sk(skb->sk, skb); }

int ip6_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
    int err = __ip6_local_out_sk(sk, skb);
    if (likely(err == 1))
        err = ip6_dst_output(sk, skb);
    return err;
}

int ip6_local_out(struct sk_buff *skb) { return ip6_local_out_sk(skb->sk, skb); }

// The headers that every fragment repeats end before the first header
// that is not hop-by-hop, routing, or destination options ahead of a
// routing header. Every header stepped over lies wholly inside the
// packet: a chain that runs past the end, or past what a 16-bit offset
// can hold, gives -EINVAL.
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
    unsigned int offset = sizeof(struct ipv6hdr);
    const unsigned int packet_len = (unsigned int)(skb_tail_pointer(skb) - skb_network_header(skb));
    bool found_rhdr = false;
    *nexthdr = &ipv6_hdr(skb)->nexthdr;
    while (offset + 1 <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            if (found_rhdr)
                return (int)offset;
            break;
        default:
            return (int)offset;
        }
        if (offset + sizeof(struct ipv6_opt_hdr) > packet_len)
            return -EINVAL;
        auto *exthdr = reinterpret_cast<struct ipv6_opt_hdr *>(skb_network_header(skb) + offset);
        const unsigned int len = (unsigned int)ipv6_optlen(exthdr);
        if (offset + len > packet_len || offset + len > 0xffff)
            return -EINVAL;
        offset += len;
        *nexthdr = &exthdr->nexthdr;
    }
    return (int)offset;
}

int ip6_dst_hoplimit(struct dst_entry *dst)
{
    int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);
    if (hoplimit == 0) {
        struct net_device *dev = dst->dev;
        const struct inet6_dev *idev = dev ? static_cast<const struct inet6_dev *>(READ_ONCE(dev->ip6_ptr)) : nullptr;
        if (idev)
            hoplimit = idev->cnf.hop_limit;
        else
            hoplimit = dev_net(dev)->ipv6_devconf_all->hop_limit;
    }
    return hoplimit;
}

void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt)
{
    const u32 id = __ipv6_select_ident(secret(&ip6_idents_hashrnd), &rt->rt6i_dst.addr, &rt->rt6i_src.addr);
    fhdr->identification = htonl(id);
}

void ipv6_proxy_select_ident(struct sk_buff *skb)
{
    struct in6_addr buf[2];
    auto *addrs = static_cast<const struct in6_addr *>(
        skb_header_ptr(skb, skb_network_offset(skb) + (int)offsetof(struct ipv6hdr, saddr), sizeof(buf), buf));
    if (!addrs)
        return;
    const u32 id = __ipv6_select_ident(secret(&ip6_proxy_idents_hashrnd), &addrs[1], &addrs[0]);
    skb_shinfo(skb)->ip6_frag_id = htonl(id);
}

}  // extern "C"
