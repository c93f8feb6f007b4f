// IPv4 header options: checking and processing them on received packets
// (record route, timestamps, source routes, router alert, the security
// label), writing a socket's or a reply's options into packets being sent,
// trimming them for later fragments, and keeping user-given options.
#include "ipv4_internal.h"

#include <vexlo/cred.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <asm/uaccess.h>

namespace {

constexpr u8 IPOPT_END = 0;
constexpr u8 IPOPT_NOOP = 1;
constexpr u8 IPOPT_RR = 7;
constexpr u8 IPOPT_TIMESTAMP = 68;
constexpr u8 IPOPT_LSRR = 131;
constexpr u8 IPOPT_SSRR = 137;
constexpr u8 IPOPT_RA = 148;
constexpr u8 IPOPT_CIPSO = 134;
constexpr u8 IPOPT_TS_TSONLY = 0;
constexpr u8 IPOPT_TS_TSANDADDR = 1;
constexpr u8 IPOPT_TS_PRESPEC = 3;
constexpr int IPOPT_CIPSO_MIN = 8;

inline bool ipopt_copied(u8 kind) { return kind & 0x80; }

// Milliseconds since midnight UT, in network order.
u32 inet_current_timestamp()
{
    struct timespec64 ts;
    getnstimeofday64(&ts);
    u32 secs;
    div_u64_rem((u64)ts.tv_sec, 86400, &secs);
    u32 msecs = (u32)(ts.tv_nsec / 1000000);
    return htonl(secs * 1000 + msecs);
}

// Our address as this packet's receiver: its destination when it was
// for us, else the address of the receiving device facing its source.
u32 spec_dst_of(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    if (rt->rt_flags & RTCF_LOCAL)
        return ip_hdr(skb)->daddr;
    return inet_select_addr(skb->dev ? skb->dev : rt->dst.dev, ip_hdr(skb)->saddr, RT_SCOPE_UNIVERSE);
}

void refdst_drop(unsigned long refdst)
{
    if (refdst && !(refdst & 1))
        dst_release(reinterpret_cast<struct dst_entry *>(refdst));
}

int ip_options_get_finish(struct net *net, struct ip_options_shared **optp, struct ip_options_shared *opt, int optlen)
{
    while (optlen & 3)
        opt->opt.__data[optlen++] = IPOPT_END;
    opt->opt.optlen = (unsigned char)optlen;
    if (optlen && ip_options_compile(net, &opt->opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    kfree(*optp);
    *optp = opt;
    return 0;
}

}  // namespace

extern "C" {

// Every failure returns -EINVAL; on a packet the problem position is
// reported to the sender with ICMP parameter problem.
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb)
{
    u32 spec_dst = 0;
    bool have_spec_dst = false;
    unsigned char *pp_ptr = nullptr;
    struct rtable *rt = nullptr;
    unsigned char *optptr, *iph;
    int optlen, l;

    if (skb) {
        rt = skb_rtable(skb);
        optptr = skb_network_header(skb) + sizeof(struct iphdr);
    } else {
        optptr = opt->__data;
    }
    iph = optptr - sizeof(struct iphdr);
    auto our_addr = [&]() {
        if (!have_spec_dst) {
            spec_dst = spec_dst_of(skb);
            have_spec_dst = true;
        }
        return spec_dst;
    };

    for (l = opt->optlen; l > 0;) {
        switch (*optptr) {
        case IPOPT_END:
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr) {
                    *optptr = IPOPT_END;
                    opt->is_changed = 1;
                }
            }
            goto eol;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        if (unlikely(l < 2)) {
            pp_ptr = optptr;
            goto error;
        }
        optlen = optptr[1];
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                // User options: the first address is the first hop and
                // leaves the list.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3))
                    return -EINVAL;
                memcpy(&opt->faddr, &optptr[3], 4);
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], (size_t)(optlen - 7));
            }
            opt->is_strictroute = optptr[0] == IPOPT_SSRR;
            opt->srr = (unsigned char)(optptr - iph);
            break;
        case IPOPT_RR:
            if (opt->rr) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (rt) {
                    u32 a = our_addr();
                    memcpy(&optptr[optptr[2] - 1], &a, 4);
                    opt->is_changed = 1;
                }
                optptr[2] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = (unsigned char)(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            if (opt->ts) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                unsigned char *timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        u32 a = our_addr();
                        memcpy(&optptr[optptr[2] - 1], &a, 4);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC: {
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    u32 addr;
                    memcpy(&addr, &optptr[optptr[2] - 1], 4);
                    // Only our own prespecified address gets a time.
                    if (inet_addr_type(net, addr) == RTN_UNICAST)
                        break;
                    if (skb)
                        timeptr = &optptr[optptr[2] + 3];
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                }
                default:
                    if (!skb && !capable(CAP_NET_RAW))
                        return -EINVAL;
                    break;
                }
                if (timeptr) {
                    u32 midtime = inet_current_timestamp();
                    memcpy(timeptr, &midtime, 4);
                    opt->is_changed = 1;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                // Full: count the hop in the overflow nibble.
                unsigned int overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = (unsigned char)((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            opt->ts = (unsigned char)(optptr - iph);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = (unsigned char)(optptr - iph);
            break;
        case IPOPT_CIPSO: {
            if (!skb && !capable(CAP_NET_RAW))
                return -EINVAL;
            if (opt->cipso) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso = (unsigned char)(optptr - iph);
            if (optlen < IPOPT_CIPSO_MIN) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (!(optptr[2] | optptr[3] | optptr[4] | optptr[5])) {
                pp_ptr = optptr + 2;
                goto error;
            }
            unsigned char *end = optptr + optlen;
            for (unsigned char *tag = optptr + 6; tag < end; tag += tag[1]) {
                if (tag + 1 >= end || tag[1] == 0 || tag + tag[1] > end) {
                    pp_ptr = tag + 1;
                    goto error;
                }
            }
            break;
        }
        default:
            if (!skb && !capable(CAP_NET_RAW))
                return -EINVAL;
            break;
        }
        l -= optlen;
        optptr += optlen;
    }
eol:
    return 0;
error:
    if (skb)
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(pp_ptr - iph) << 24));
    return -EINVAL;
}

int ip_options_rcv_srr(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct iphdr *iph = ip_hdr(skb);
    unsigned char *optptr = skb_network_header(skb) + opt->srr;
    struct rtable *rt = skb_rtable(skb);
    int srrspace, srrptr;
    u32 nexthop = 0;

    if (!rt)
        return 0;
    if (skb->pkt_type != PACKET_HOST)
        return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        if (!opt->is_strictroute)
            return 0;
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16u << 24));
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(opt->srr + 2) << 24));
            return -EINVAL;
        }
        memcpy(&nexthop, &optptr[srrptr - 1], 4);
        unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        struct rtable *rt2 = skb_rtable(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->dst_ref = orefdst;
            return -EINVAL;
        }
        refdst_drop(orefdst);
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // The next hop is us again: walk on.
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    if (srrptr <= srrspace) {
        opt->srr_is_hit = 1;
        opt->nexthop = nexthop;
        opt->is_changed = 1;
    }
    return 0;
}

void ip_options_build(struct sk_buff *skb, struct ip_options *opt, u32 daddr, struct rtable *rt, int is_frag)
{
    unsigned char *iph = skb_network_header(skb);
    memcpy(&IPCB(skb)->opt, opt, sizeof(struct ip_options));
    memcpy(iph + sizeof(struct iphdr), opt->__data, opt->optlen);
    opt = &IPCB(skb)->opt;
    if (opt->srr)
        memcpy(iph + opt->srr + iph[opt->srr + 1] - 4, &daddr, 4);
    if (!is_frag) {
        if (opt->rr_needaddr)
            ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
        if (opt->ts_needaddr)
            ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
        if (opt->ts_needtime) {
            u32 midtime = inet_current_timestamp();
            memcpy(iph + opt->ts + iph[opt->ts + 2] - 5, &midtime, 4);
        }
        return;
    }
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
        opt->rr = 0;
        opt->rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
        opt->ts = 0;
        opt->ts_needaddr = opt->ts_needtime = 0;
    }
}

int __ip_options_echo(struct ip_options *dopt, struct sk_buff *skb, const struct ip_options *sopt)
{
    unsigned char *sptr, *dptr;
    int soffset, doffset;
    int optlen;

    memset(dopt, 0, sizeof(struct ip_options));
    if (sopt->optlen == 0)
        return 0;
    sptr = skb_network_header(skb);
    dptr = dopt->__data;

    if (sopt->rr) {
        optlen = sptr[sopt->rr + 1];
        soffset = sptr[sopt->rr + 2];
        dopt->rr = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
        memcpy(dptr, sptr + sopt->rr, (size_t)optlen);
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = (unsigned char)(soffset + 4);
            dopt->rr_needaddr = 1;
        }
        dptr += optlen;
        dopt->optlen = (unsigned char)(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        optlen = sptr[sopt->ts + 1];
        soffset = sptr[sopt->ts + 2];
        dopt->ts = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
        memcpy(dptr, sptr + sopt->ts, (size_t)optlen);
        if (soffset <= optlen) {
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->ts_needaddr = 1;
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else {
                    dopt->ts_needtime = 0;
                    if (soffset + 7 <= optlen) {
                        u32 addr;
                        memcpy(&addr, dptr + soffset - 1, 4);
                        if (inet_addr_type(&init_net, addr) != RTN_UNICAST) {
                            dopt->ts_needtime = 1;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = (unsigned char)soffset;
        }
        dptr += optlen;
        dopt->optlen = (unsigned char)(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        unsigned char *start = sptr + sopt->srr;
        u32 faddr = 0;
        optlen = start[1];
        soffset = start[2];
        doffset = 0;
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            // The route back: the used hops in reverse order.
            memcpy(&faddr, &start[soffset - 1], 4);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // A route that names the sender itself as its first hop loses it.
            if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
                doffset -= 4;
        }
        if (doffset > 3) {
            dopt->faddr = faddr;
            dptr[0] = start[0];
            dptr[1] = (unsigned char)(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
            dopt->optlen = (unsigned char)(dopt->optlen + doffset + 3);
            dopt->is_strictroute = sopt->is_strictroute;
        }
    }
    if (sopt->cipso) {
        optlen = sptr[sopt->cipso + 1];
        dopt->cipso = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
        memcpy(dptr, sptr + sopt->cipso, (size_t)optlen);
        dptr += optlen;
        dopt->optlen = (unsigned char)(dopt->optlen + optlen);
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

void ip_options_fragment(struct sk_buff *skb)
{
    unsigned char *optptr = skb_network_header(skb) + sizeof(struct iphdr);
    struct ip_options *opt = &IPCB(skb)->opt;
    int l = opt->optlen;
    while (l > 0) {
        switch (*optptr) {
        case IPOPT_END:
            return;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            return;
        if (!ipopt_copied(*optptr))
            memset(optptr, IPOPT_NOOP, (size_t)optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

void ip_options_undo(struct ip_options *opt)
{
    if (opt->srr) {
        unsigned char *optptr = opt->__data + opt->srr - sizeof(struct iphdr);
        memmove(optptr + 7, optptr + 3, (size_t)(optptr[1] - 7));
        memcpy(optptr + 3, &opt->faddr, 4);
    }
    if (opt->rr_needaddr) {
        unsigned char *optptr = opt->__data + opt->rr - sizeof(struct iphdr);
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts) {
        unsigned char *optptr = opt->__data + opt->ts - sizeof(struct iphdr);
        if (opt->ts_needtime) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt->ts_needaddr) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}

struct ip_options_shared *ip_options_get_alloc(const int optlen)
{
    return static_cast<struct ip_options_shared *>(
        kzalloc(sizeof(struct ip_options_shared) + (size_t)((optlen + 3) & ~3), GFP_KERNEL));
}

int ip_options_get(struct net *net, struct ip_options_shared **optp, unsigned char *data, int optlen)
{
    if (optlen < 0 || optlen > 40)
        return -EINVAL;
    struct ip_options_shared *opt = ip_options_get_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    if (optlen)
        memcpy(opt->opt.__data, data, (size_t)optlen);
    return ip_options_get_finish(net, optp, opt, optlen);
}

int ip_options_get_from_user(struct net *net, struct ip_options_shared **optp, unsigned char *data, int optlen)
{
    if (optlen < 0 || optlen > 40)
        return -EINVAL;
    struct ip_options_shared *opt = ip_options_get_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    if (optlen && copy_from_user(opt->opt.__data, data, (unsigned long)optlen)) {
        kfree(opt);
        return -EFAULT;
    }
    return ip_options_get_finish(net, optp, opt, optlen);
}

void ip_forward_options(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct rtable *rt = skb_rtable(skb);
    unsigned char *raw = skb_network_header(skb);
    unsigned char *optptr;

    if (opt->rr_needaddr) {
        optptr = raw + opt->rr;
        ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        int srrptr, srrspace;
        optptr = raw + opt->srr;
        for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
            optptr[2] = (unsigned char)(srrptr + 4);
        } else if (net_ratelimit()) {
            printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt->ts_needaddr) {
            optptr = raw + opt->ts;
            ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
            opt->is_changed = 1;
        }
    }
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}

}  // extern "C"
