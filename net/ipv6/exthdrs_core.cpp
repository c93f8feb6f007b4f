// Address classification and the walks over IPv6 extension headers, used
// wherever an IPv6 packet has to be looked into without an IPv6 stack.
#include <net/ipv6.h>
#include <vexlo/printk.h>

extern "C" {

int __ipv6_addr_type(const struct in6_addr *addr)
{
    const u32 st = addr->s6_addr32[0];
    // Every unicast range but the reserved ones at both ends is global.
    if ((st & htonl(0xE0000000)) != htonl(0x00000000) && (st & htonl(0xE0000000)) != htonl(0xE0000000))
        return (int)(IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
    if ((st & htonl(0xFF000000)) == htonl(0xFF000000)) {
        const unsigned int scope = addr->s6_addr[1] & 0x0f;
        unsigned int type = IPV6_ADDR_MULTICAST;
        switch (scope) {
        case IPV6_ADDR_SCOPE_NODELOCAL:
            type |= IPV6_ADDR_LOOPBACK;
            break;
        case IPV6_ADDR_SCOPE_LINKLOCAL:
            type |= IPV6_ADDR_LINKLOCAL;
            break;
        case IPV6_ADDR_SCOPE_SITELOCAL:
            type |= IPV6_ADDR_SITELOCAL;
            break;
        default:
            break;  // the scope alone says what it is
        }
        return (int)(type | IPV6_ADDR_SCOPE_TYPE(scope));
    }
    if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
        return (int)(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL));
    if ((st & htonl(0xFFC00000)) == htonl(0xFEC00000))
        return (int)(IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_SITELOCAL));
    if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
        if (addr->s6_addr32[2] == 0) {
            if (addr->s6_addr32[3] == 0)
                return (int)IPV6_ADDR_ANY;
            if (addr->s6_addr32[3] == htonl(0x00000001))
                return (int)(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST |
                             IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL));
            return (int)(IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
        }
        if (addr->s6_addr32[2] == htonl(0x0000ffff))
            return (int)(IPV6_ADDR_MAPPED | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
    }
    return (int)(IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
}

bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, u16 *frag_offp)
{
    u8 nexthdr = *nexthdrp;
    *frag_offp = 0;
    while (ipv6_ext_hdr(nexthdr)) {
        struct ipv6_opt_hdr _hdr;
        int hdrlen;
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        auto *hp = static_cast<const struct ipv6_opt_hdr *>(skb_header_ptr(skb, start, sizeof(_hdr), &_hdr));
        if (!hp)
            return -1;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            u16 _frag_off;
            auto *fp = static_cast<const u16 *>(
                skb_header_ptr(skb, start + (int)offsetof(struct frag_hdr, frag_off), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -1;
            *frag_offp = *fp;
            // A later fragment has no headers after this one.
            if (ntohs(*frag_offp) & ~0x7)
                break;
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            hdrlen = ipv6_authlen(hp);
        } else {
            hdrlen = ipv6_optlen(hp);
        }
        nexthdr = hp->nexthdr;
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
    unsigned int start = (unsigned int)(skb_network_offset(skb) + (int)sizeof(struct ipv6hdr));
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    bool found;
    if (fragoff)
        *fragoff = 0;
    if (*offset) {
        struct ipv6hdr _ip6;
        auto *ip6 = static_cast<const struct ipv6hdr *>(skb_header_ptr(skb, (int)*offset, sizeof(_ip6), &_ip6));
        if (!ip6 || ip6->version != 6) {
            printk(KERN_ERR "IPv6 header not found\n");
            return -EBADMSG;
        }
        start = *offset + sizeof(struct ipv6hdr);
        nexthdr = ip6->nexthdr;
    }
    do {
        struct ipv6_opt_hdr _hdr;
        unsigned int hdrlen;
        found = nexthdr == target;
        if ((!ipv6_ext_hdr(nexthdr)) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }
        auto *hp = static_cast<const struct ipv6_opt_hdr *>(skb_header_ptr(skb, (int)start, sizeof(_hdr), &_hdr));
        if (!hp)
            return -EBADMSG;
        if (nexthdr == NEXTHDR_ROUTING) {
            struct ipv6_rt_hdr _rh;
            auto *rh = static_cast<const struct ipv6_rt_hdr *>(skb_header_ptr(skb, (int)start, sizeof(_rh), &_rh));
            if (!rh)
                return -EBADMSG;
            if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
                found = false;
        }
        if (nexthdr == NEXTHDR_FRAGMENT) {
            u16 _frag_off;
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            auto *fp = static_cast<const u16 *>(skb_header_ptr(
                skb, (int)(start + offsetof(struct frag_hdr, frag_off)), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -EBADMSG;
            const u16 off = ntohs(*fp) & ~0x7;
            if (off) {
                // A later fragment: only "any upper layer" can be named.
                if (target < 0 && ((!ipv6_ext_hdr(hp->nexthdr)) || hp->nexthdr == NEXTHDR_NONE)) {
                    if (fragoff)
                        *fragoff = off;
                    return hp->nexthdr;
                }
                return -ENOENT;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
                break;
            hdrlen = (unsigned int)ipv6_authlen(hp);
        } else {
            hdrlen = (unsigned int)ipv6_optlen(hp);
        }
        if (!found) {
            nexthdr = hp->nexthdr;
            start += hdrlen;
        }
    } while (!found);
    *offset = start;
    return nexthdr;
}

int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
    const u8 *nh = skb_network_header(skb);
    const int packet_len = (int)(skb_tail_pointer(skb) - nh);
    if (offset + 2 > packet_len)
        return -1;
    auto *hdr = reinterpret_cast<const struct ipv6_opt_hdr *>(nh + offset);
    int len = ipv6_optlen(hdr);
    if (offset + len > packet_len)
        return -1;
    offset += 2;
    len -= 2;
    while (len > 0) {
        const int opttype = nh[offset];
        int optlen;
        if (opttype == type)
            return offset;
        if (opttype == 0) {
            optlen = 1;  // a single byte of padding
        } else {
            if (len < 2)
                return -1;
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

}  // extern "C"
