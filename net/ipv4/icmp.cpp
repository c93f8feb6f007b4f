// ICMP: echo and timestamp answers, errors sent about packets this host
// cannot deliver (never about errors, broadcasts or later fragments), the
// global rate limit, and errors received handed to the protocol that sent
// the quoted packet.
#include "ipv4_internal.h"
#include <net/netfilter.h>
#include <net/route.h>
#include <net/inetpeer.h>

#include <net/checksum.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>

extern "C" {
int sysctl_icmp_echo_ignore_all;
int sysctl_icmp_echo_ignore_broadcasts = 1;
int sysctl_icmp_ignore_bogus_error_responses = 1;
int sysctl_icmp_ratelimit = 1000;
int sysctl_icmp_ratemask = 0x1818;
int sysctl_icmp_errors_use_inbound_ifaddr;
int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;
int sysctl_ip_no_pmtu_disc;
extern int sysctl_fwmark_reflect;
}

namespace {

DEFINE_SPINLOCK(icmp_global_lock);
u32 icmp_global_credit;
u32 icmp_global_stamp;

bool icmp_is_err(int type)
{
    switch (type) {
    case ICMP_DEST_UNREACH:
    case ICMP_SOURCE_QUENCH:
    case ICMP_REDIRECT:
    case ICMP_TIME_EXCEEDED:
    case ICMP_PARAMETERPROB:
        return true;
    }
    return false;
}

bool icmp_global_allow(void)
{
    u32 now = (u32)jiffies;
    bool rc = false;
    if (!icmp_global_credit && (now - icmp_global_stamp) < HZ / 50)
        return false;
    vx::spin_guard g(icmp_global_lock);
    u32 delta = now - icmp_global_stamp;
    if (delta > HZ)
        delta = HZ;
    if (delta >= HZ / 50) {
        u32 incr = (u32)sysctl_icmp_msgs_per_sec * delta / HZ;
        if (incr)
            icmp_global_stamp = now;
        u32 credit = icmp_global_credit + incr;
        icmp_global_credit = credit < (u32)sysctl_icmp_msgs_burst ? credit : (u32)sysctl_icmp_msgs_burst;
    }
    if (icmp_global_credit) {
        icmp_global_credit--;
        rc = true;
    }
    return rc;
}

bool icmpv4_xrlim_allow(struct rtable *rt, int type, int code, u32 daddr)
{
    if (type > NR_ICMP_TYPES)
        return true;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
        return true;
    if (!((1 << type) & sysctl_icmp_ratemask))
        return true;
    if (!icmp_global_allow())
        return false;
    // Then the destination's own bucket, kept in its peer entry; without
    // a peer entry the global bucket alone limits.
    struct inet_peer *peer = inet_getpeer_v4(inet_peer_base_of(dev_net(rt->dst.dev)), daddr, 1);
    bool rc = inet_peer_xrlim_allow(peer, sysctl_icmp_ratelimit);
    if (peer)
        inet_putpeer(peer);
    return rc;
}

// Builds and sends one ICMP message: header, then up to room bytes copied
// from the answered packet starting at offset.
void icmp_push_reply(struct icmphdr *hdr, const u8 *extra, int extra_len, struct sk_buff *from, const u8 *quote,
                     int room, struct flowi4 *fl4, struct rtable *rt, u8 tos, struct ip_options *opt, u32 final_daddr)
{
    struct net_device *dev = rt->dst.dev;
    unsigned int hh_len = SKB_DATA_ALIGN(dev->hard_header_len + dev->needed_headroom);
    unsigned int optlen = opt ? opt->optlen : 0;
    int len = (int)sizeof(*hdr) + extra_len + room;
    struct sk_buff *skb = alloc_skb(hh_len + sizeof(struct iphdr) + optlen + (unsigned)len + 15, GFP_ATOMIC);
    if (!skb) {
        ICMP_INC_STATS(ICMP_MIB_OUTERRORS);
        return;
    }
    skb_reserve(skb, (int)hh_len);
    skb_put(skb, sizeof(struct iphdr) + optlen + (unsigned)len);
    skb_reset_network_header(skb);
    skb->transport_header = (u16)(skb->network_header + sizeof(struct iphdr) + optlen);
    auto *icmph = icmp_hdr(skb);
    memcpy(icmph, hdr, sizeof(*hdr));
    icmph->checksum = 0;
    u8 *p = reinterpret_cast<u8 *>(icmph + 1);
    if (extra_len)
        memcpy(p, extra, (size_t)extra_len);
    if (quote)
        memcpy(p + extra_len, quote, (size_t)room);
    else if (room && skb_copy_bits(from, 0, p + extra_len, room)) {
        kfree_skb(skb);
        ICMP_INC_STATS(ICMP_MIB_OUTERRORS);
        return;
    }
    icmph->checksum = csum_fold(csum_partial(icmph, len, 0));
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = (u8)(5 + optlen / 4);
    iph->tos = tos;
    iph->frag_off = 0;
    iph->ttl = (u8)sysctl_ip_default_ttl;
    iph->protocol = IPPROTO_ICMP;
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    __ip_select_ident(&init_net, iph, 1);
    skb->ip_summed = CHECKSUM_NONE;
    skb->mark = fl4->flowi4_mark;
    skb_dst_set(skb, dst_clone(&rt->dst));
    if (optlen)
        ip_options_build(skb, opt, final_daddr, rt, 0);
    if (icmp_is_err(hdr->type))
        nf_ct_attach(skb, from);
    ICMP_INC_STATS(ICMP_MIB_OUTMSGS);
    ICMPMSGOUT_INC_STATS(hdr->type);
    int err = ip_local_out_sk(nullptr, skb);
    if (err > 0 && net_xmit_errno(err))
        IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
}

// The request's options come back reversed; a source route is answered
// towards its last recorded hop, and the reply leaves from the address the
// request was sent to.
void icmp_reply(struct icmphdr *hdr, const u8 *extra, int extra_len, struct sk_buff *skb, int room)
{
    struct ip_options_data replyopts;
    if (__ip_options_echo(&replyopts.opt.opt, skb, &IPCB(skb)->opt))
        return;
    struct ip_options *opt = replyopts.opt.opt.optlen ? &replyopts.opt.opt : nullptr;
    u32 daddr = ip_hdr(skb)->saddr;
    struct flowi4 fl4 = {};
    fl4.daddr = opt && opt->srr ? opt->faddr : daddr;
    fl4.saddr = fib_compute_spec_dst(skb);
    fl4.flowi4_mark = sysctl_fwmark_reflect ? skb->mark : 0;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_proto = IPPROTO_ICMP;
    fl4.flowi4_flags = 1;  // the source need not be checked again
    struct rtable *ort;
    if (ip_route_output_flow(&init_net, &fl4, nullptr, &ort))
        return;
    if (icmpv4_xrlim_allow(ort, hdr->type, hdr->code, fl4.daddr))
        icmp_push_reply(hdr, extra, extra_len, skb, nullptr, room, &fl4, ort, ip_hdr(skb)->tos, opt, daddr);
    ip_rt_put(ort);
}

bool icmp_echo(struct sk_buff *skb)
{
    if (!sysctl_icmp_echo_ignore_all) {
        struct icmphdr hdr;
        memcpy(&hdr, icmp_hdr(skb), sizeof(hdr));
        hdr.type = ICMP_ECHOREPLY;
        icmp_reply(&hdr, nullptr, 0, skb, (int)skb->len);
    }
    return true;
}

bool icmp_timestamp(struct sk_buff *skb)
{
    if (skb->len < 4) {
        ICMP_INC_STATS(ICMP_MIB_INERRORS);
        return false;
    }
    struct timespec64 ts;
    getnstimeofday64(&ts);
    u32 secs_of_day;
    div_u64_rem((u64)ts.tv_sec, 86400, &secs_of_day);
    u32 t = htonl(secs_of_day * 1000 + (u32)ts.tv_nsec / 1000000);
    u32 times[3];
    if (skb_copy_bits(skb, 0, &times[0], 4))
        return false;
    times[1] = times[2] = t;
    struct icmphdr hdr;
    memcpy(&hdr, icmp_hdr(skb), sizeof(hdr));
    hdr.type = ICMP_TIMESTAMPREPLY;
    hdr.code = 0;
    icmp_reply(&hdr, reinterpret_cast<u8 *>(times), 12, skb, 0);
    return true;
}

void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    if (!pskb_may_pull(skb, iph->ihl * 4u + 8)) {
        ICMP_INC_STATS(ICMP_MIB_INERRORS);
        return;
    }
    iph = reinterpret_cast<const struct iphdr *>(skb->data);
    raw_icmp_error(skb, iph->protocol, info);
    const struct net_protocol *ipprot = READ_ONCE(inet_protos[iph->protocol]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
}

bool icmp_unreach(struct sk_buff *skb)
{
    u32 info = 0;
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        goto out_err;
    {
        auto *icmph = icmp_hdr(skb);
        auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
        if (iph->ihl < 5)
            goto out_err;
        if (icmph->type == ICMP_DEST_UNREACH) {
            switch (icmph->code & 15) {
            case ICMP_NET_UNREACH:
            case ICMP_HOST_UNREACH:
            case ICMP_PROT_UNREACH:
            case ICMP_PORT_UNREACH:
                break;
            case ICMP_FRAG_NEEDED:
                switch (sysctl_ip_no_pmtu_disc) {
                default:
                    break;
                case 2:
                    return true;
                case 3: {
                    const struct net_protocol *p = READ_ONCE(inet_protos[iph->protocol]);
                    if (!p || !p->icmp_strict_tag_validation)
                        return true;
                }
                    [[fallthrough]];
                case 0:
                    info = ntohs(icmph->un.frag.mtu);
                }
                break;
            default:
                break;
            }
            if (icmph->code > NR_ICMP_UNREACH)
                return true;
        } else if (icmph->type == ICMP_PARAMETERPROB) {
            info = ntohl(icmph->un.gateway) >> 24;
        }
        if (!sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(&init_net, iph->daddr) == RTN_BROADCAST) {
            printk(KERN_WARNING "icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                   &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev ? skb->dev->name : "");
            return true;
        }
        icmp_socket_deliver(skb, info);
        return true;
    }
out_err:
    ICMP_INC_STATS(ICMP_MIB_INERRORS);
    return false;
}

bool icmp_redirect(struct sk_buff *skb)
{
    if (skb->len < sizeof(struct iphdr)) {
        ICMP_INC_STATS(ICMP_MIB_INERRORS);
        return false;
    }
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        return false;
    icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway);
    return true;
}

bool icmp_discard(struct sk_buff *) { return true; }

using icmp_handler_fn = bool (*)(struct sk_buff *);
const icmp_handler_fn icmp_pointers[NR_ICMP_TYPES + 1] = {
    [ICMP_ECHOREPLY] = ping_rcv,
    [1] = icmp_discard,
    [2] = icmp_discard,
    [ICMP_DEST_UNREACH] = icmp_unreach,
    [ICMP_SOURCE_QUENCH] = icmp_unreach,
    [ICMP_REDIRECT] = icmp_redirect,
    [6] = icmp_discard,
    [7] = icmp_discard,
    [ICMP_ECHO] = icmp_echo,
    [9] = icmp_discard,
    [10] = icmp_discard,
    [ICMP_TIME_EXCEEDED] = icmp_unreach,
    [ICMP_PARAMETERPROB] = icmp_unreach,
    [ICMP_TIMESTAMP] = icmp_timestamp,
    [ICMP_TIMESTAMPREPLY] = icmp_discard,
    [15] = icmp_discard,
    [16] = icmp_discard,
    [ICMP_ADDRESS] = icmp_discard,
    [ICMP_ADDRESSREPLY] = icmp_discard,
};

}  // namespace

extern "C" {

int icmp_rcv(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    ICMP_INC_STATS(ICMP_MIB_INMSGS);
    if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0))) {
        ICMP_INC_STATS(ICMP_MIB_CSUMERRORS);
        goto error;
    }
    if (!pskb_may_pull(skb, sizeof(struct icmphdr)))
        goto error;
    {
        struct icmphdr *icmph = icmp_hdr(skb);
        __skb_pull(skb, sizeof(*icmph));
        ICMPMSGIN_INC_STATS(icmph->type);
        if (icmph->type > NR_ICMP_TYPES)
            goto error;
        if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
            if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) && sysctl_icmp_echo_ignore_broadcasts)
                goto error;
            if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
                icmph->type != ICMP_ADDRESSREPLY)
                goto error;
        }
        if (icmp_pointers[icmph->type](skb))
            consume_skb(skb);
        else
            kfree_skb(skb);
        return 0;
    }
error:
    ICMP_INC_STATS(ICMP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

// Errors about ICMP messages we sent: echo requests belong to ping
// sockets; for our echo replies the path itself learns the smaller MTU or
// the better first hop.
void icmp_err(struct sk_buff *skb, u32 info)
{
    auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    int offset = iph->ihl << 2;
    if (skb->len < (unsigned)offset + sizeof(struct icmphdr))
        return;
    const auto *quoted = reinterpret_cast<const struct icmphdr *>(skb->data + offset);
    if (quoted->type != ICMP_ECHOREPLY) {
        ping_err(skb, offset, info);
        return;
    }
    struct net *net = skb->dev ? dev_net(skb->dev) : &init_net;
    const int type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, net, info, 0, 0, IPPROTO_ICMP, 0);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, net, 0, 0, IPPROTO_ICMP, 0);
}

void icmp_out_count(unsigned char type)
{
    ICMPMSGOUT_INC_STATS(type);
    ICMP_INC_STATS(ICMP_MIB_OUTMSGS);
}

const struct icmp_err icmp_err_convert[] = {
    {ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1},
    {EMSGSIZE, 0},     {EOPNOTSUPP, 0},   {ENETUNREACH, 1}, {EHOSTDOWN, 1},
    {ENONET, 1},       {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

void icmp_send(struct sk_buff *skb_in, int type, int code, u32 info)
{
    struct rtable *rt = skb_rtable(skb_in);
    if (!rt)
        return;
    struct iphdr *iph = ip_hdr(skb_in);
    if (skb_network_header(skb_in) < skb_in->head ||
        skb_network_header(skb_in) + sizeof(*iph) > skb_tail_pointer(skb_in))
        return;
    if (skb_in->pkt_type != PACKET_HOST)
        return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return;
    if (iph->frag_off & htons(IP_OFFSET))
        return;
    if (icmp_is_err(type) && iph->protocol == IPPROTO_ICMP) {
        u8 inner_type;
        const u8 *inner = skb_network_header(skb_in) + iph->ihl * 4;
        if (inner >= skb_tail_pointer(skb_in))
            return;
        inner_type = *inner;
        if (inner_type > NR_ICMP_TYPES || icmp_is_err(inner_type))
            return;
    }
    u32 saddr = iph->daddr;
    if (!(rt->rt_flags & RTCF_LOCAL)) {
        saddr = 0;
        if (skb_in->dev && sysctl_icmp_errors_use_inbound_ifaddr)
            saddr = inet_select_addr(skb_in->dev, 0, RT_SCOPE_LINK);
    }
    u8 tos = icmp_is_err(type) ? (u8)((iph->tos & IPTOS_TOS_MASK) | 0xC0) : iph->tos;
    struct ip_options_data replyopts;
    if (__ip_options_echo(&replyopts.opt.opt, skb_in, &IPCB(skb_in)->opt))
        return;
    struct ip_options *opt = replyopts.opt.opt.optlen ? &replyopts.opt.opt : nullptr;
    struct icmphdr hdr = {};
    hdr.type = (u8)type;
    hdr.code = (u8)code;
    hdr.un.gateway = info;
    struct flowi4 fl4 = {};
    fl4.daddr = opt && opt->srr ? opt->faddr : iph->saddr;
    fl4.saddr = saddr;
    fl4.flowi4_mark = sysctl_fwmark_reflect ? skb_in->mark : 0;
    fl4.flowi4_tos = RT_TOS(tos);
    fl4.flowi4_proto = IPPROTO_ICMP;
    fl4.flowi4_flags = 1;
    struct rtable *ort;
    if (ip_route_output_flow(&init_net, &fl4, nullptr, &ort))
        return;
    if (icmpv4_xrlim_allow(ort, type, code, fl4.daddr)) {
        int room = (int)dst_mtu(&ort->dst);
        if (room > 576)
            room = 576;
        room -= (int)sizeof(struct iphdr) + (opt ? opt->optlen : 0) + (int)sizeof(struct icmphdr);
        // The quote is taken from the linear part, which holds the header.
        int avail = (int)(skb_tail_pointer(skb_in) - skb_network_header(skb_in));
        if (room > avail)
            room = avail;
        if (room < 0)
            room = 0;
        icmp_push_reply(&hdr, nullptr, 0, skb_in, skb_network_header(skb_in), room, &fl4, ort, tos, opt, iph->saddr);
    }
    ip_rt_put(ort);
}

void __init icmp_init(void) {}

}  // extern "C"
