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
#include <vexlo/percpu.h>
#include <vexlo/slab.h>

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

// One control sock per processor sends every ICMP message this host
// originates, so no lock is shared between processors; a sock's spinlock,
// only ever tried, keeps an error raised while sending from sending again.
struct sock **icmp_sks;

struct icmp_handler_entry {
    bool (*handler)(struct sk_buff *skb);
    bool error;  // the type reports an error (never answered with one)
};
extern const struct icmp_handler_entry icmp_pointers[NR_ICMP_TYPES + 1];

bool icmp_type_is_error(int type) { return type >= 0 && type <= NR_ICMP_TYPES && icmp_pointers[type].error; }

// One message being sent: its ICMP header (with the timestamp times when
// answering one), the packet answered or quoted and where in it the copy
// starts, how much of it goes out, and the options echoed back.
struct icmp_reply_param {
    struct {
        struct icmphdr icmph;
        u32 times[3];
    } data;
    int head_len;
    struct sk_buff *skb;
    int offset;  // from skb->data; negative when the quote starts before it
    int data_len;
    struct ip_options_data replyopts;
};

struct sock *icmp_sk(struct net *) { return icmp_sks ? *this_cpu_ptr(icmp_sks) : nullptr; }

// Takes this processor's sock with bottom halves off, or gives nothing
// when it is busy: the message about to be sent was caused by sending
// another on this processor, and is dropped.
struct sock *icmp_xmit_lock(struct net *net)
{
    local_bh_disable();
    struct sock *sk = icmp_sk(net);
    if (unlikely(!sk || !spin_trylock(&sk->sk_lock.slock))) {
        local_bh_enable();
        return nullptr;
    }
    return sk;
}

void icmp_xmit_unlock(struct sock *sk) { spin_unlock_bh(&sk->sk_lock.slock); }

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

bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, int type, int code, u32 daddr)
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
    struct inet_peer *peer = inet_getpeer_v4(inet_peer_base_of(net), daddr, 1);
    bool rc = inet_peer_xrlim_allow(peer, sysctl_icmp_ratelimit);
    if (peer)
        inet_putpeer(peer);
    return rc;
}

// Copies a stretch of the answered packet, wherever its bytes lie (head,
// pages or fragment list), into the message while summing it. An error
// belongs to the connection of the packet it reports on.
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    auto *param = static_cast<struct icmp_reply_param *>(from);
    u32 csum = skb_copy_and_csum_bits(param->skb, param->offset + offset, reinterpret_cast<u8 *>(to), len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    if (icmp_type_is_error(param->data.icmph.type))
        nf_ct_attach(skb, param->skb);
    return 0;
}

// Queues the message on the sock, then sums the pieces with the header
// and sends it. The route passes to the pending output.
void icmp_push_reply(struct sock *sk, struct icmp_reply_param *param, struct flowi4 *fl4, struct ipcm_cookie *ipc,
                     struct rtable **rtp)
{
    if (ip_append_data(sk, fl4, icmp_glue_bits, param, param->data_len + param->head_len, param->head_len, ipc, rtp,
                       MSG_DONTWAIT) < 0) {
        __ICMP_INC_STATS(ICMP_MIB_OUTERRORS);
        ip_flush_pending_frames(sk);
        return;
    }
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return;
    u32 csum = 0;
    for (struct sk_buff *p = skb; p != reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue); p = p->next)
        csum = csum_add(csum, p->csum);
    struct icmphdr *icmph = icmp_hdr(skb);
    csum = csum_partial_copy_nocheck(&param->data, icmph, param->head_len, csum);
    icmph->checksum = csum_fold(csum);
    skb->ip_summed = CHECKSUM_NONE;
    (void)ip_push_pending_frames(sk, fl4);
}

// The request's options come back reversed; a source route is answered
// towards its last recorded hop, and the reply leaves from the address the
// request was sent to.
void icmp_reply(struct icmp_reply_param *param, struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct net *net = rt && rt->dst.dev ? dev_net(rt->dst.dev) : &init_net;
    if (__ip_options_echo(&param->replyopts.opt.opt, skb, &IPCB(skb)->opt))
        return;
    struct sock *sk = icmp_xmit_lock(net);
    if (!sk)
        return;
    param->data.icmph.checksum = 0;
    inet_sk(sk)->tos = ip_hdr(skb)->tos;
    sk->sk_mark = sysctl_fwmark_reflect ? skb->mark : 0;
    u32 daddr = ip_hdr(skb)->saddr;
    struct ipcm_cookie ipc = {};
    ipc.addr = daddr;
    ipc.tos = -1;
    if (param->replyopts.opt.opt.optlen) {
        ipc.opt = &param->replyopts.opt.opt;
        if (ipc.opt->srr)
            daddr = param->replyopts.opt.opt.faddr;
    }
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.saddr = fib_compute_spec_dst(skb);
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_proto = IPPROTO_ICMP;
    fl4.flowi4_flags = 1;  // the source need not be checked again
    struct rtable *ort = nullptr;
    if (!ip_route_output_flow(net, &fl4, nullptr, &ort)) {
        if (icmpv4_xrlim_allow(net, ort, param->data.icmph.type, param->data.icmph.code, fl4.daddr))
            icmp_push_reply(sk, param, &fl4, &ipc, &ort);
        ip_rt_put(ort);
    }
    icmp_xmit_unlock(sk);
}

// The route an error goes back by: towards the offending packet's source
// (or the first hop of the source route echoed), from the address chosen
// for it, then through the output policies. When they give no route of
// their own, the error may still belong to a protected flow: the one the
// quoted packet describes, seen from its sender. A route found for that
// flow under a policy that carries ICMP errors replaces the first; a
// policy that refuses it sends nothing.
struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4, struct sk_buff *skb_in, u32 daddr, u32 saddr,
                                 u8 tos, u32 mark, int type, int code)
{
    *fl4 = {};
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = RT_TOS(tos);
    fl4->flowi4_proto = IPPROTO_ICMP;
    fl4->flowi4_flags = 1;  // the source need not be checked again
    fl4->fl4_sport = htons((u16)type);
    fl4->fl4_dport = htons((u16)code);
    struct rtable *rt = __ip_route_output_key(net, fl4);
    if (IS_ERR(rt))
        return nullptr;
    struct rtable *rt2 = rt;
    struct dst_entry *dst = xfrm_lookup(net, &rt->dst, fl4, nullptr, 0);
    if (!IS_ERR(dst)) {
        rt = reinterpret_cast<struct rtable *>(dst);
        if (rt != rt2)
            return rt;
    } else if (PTR_ERR(dst) == -EPERM) {
        rt = nullptr;
    } else {
        return nullptr;
    }
    struct flowi4 fl4_dec = {};
    if (__xfrm_decode_session(skb_in, &fl4_dec, AF_INET, 1))
        return rt;
    if (inet_addr_type(net, fl4_dec.saddr) == RTN_LOCAL) {
        rt2 = __ip_route_output_key(net, &fl4_dec);
        if (IS_ERR(rt2))
            return rt;
    } else {
        // A flow from elsewhere: route the packet as if it had arrived
        // from that address, by the device a route towards it uses. The
        // packet keeps its own route.
        struct flowi4 fl4_2 = {};
        fl4_2.daddr = fl4_dec.saddr;
        struct rtable *towards = __ip_route_output_key(net, &fl4_2);
        if (IS_ERR(towards))
            return rt;
        const unsigned long own = skb_in->dst_ref;
        skb_in->dst_ref = 0;
        rcu_read_lock();
        int err = ip_route_input_noref(skb_in, fl4_dec.daddr, fl4_dec.saddr, RT_TOS(tos), towards->dst.dev);
        struct dst_entry *in = skb_dst(skb_in);
        if (!err && in)
            dst_hold(in);
        rcu_read_unlock();
        skb_dst_drop(skb_in);
        skb_in->dst_ref = own;
        ip_rt_put(towards);
        if (err || !in)
            return rt;
        rt2 = reinterpret_cast<struct rtable *>(in);
    }
    dst = xfrm_lookup(net, &rt2->dst, &fl4_dec, nullptr, XFRM_LOOKUP_ICMP);
    if (!IS_ERR(dst)) {
        ip_rt_put(rt);
        *fl4 = fl4_dec;
        return reinterpret_cast<struct rtable *>(dst);
    }
    if (PTR_ERR(dst) == -EPERM) {
        ip_rt_put(rt);
        return nullptr;
    }
    return rt;
}

bool icmp_echo(struct sk_buff *skb)
{
    if (!sysctl_icmp_echo_ignore_all) {
        struct icmp_reply_param param;
        memcpy(&param.data.icmph, icmp_hdr(skb), sizeof(param.data.icmph));
        param.data.icmph.type = ICMP_ECHOREPLY;
        param.skb = skb;
        param.offset = 0;
        param.data_len = (int)skb->len;
        param.head_len = sizeof(struct icmphdr);
        icmp_reply(&param, skb);
    }
    return true;
}

bool icmp_timestamp(struct sk_buff *skb)
{
    if (skb->len < 4) {
        __ICMP_INC_STATS(ICMP_MIB_INERRORS);
        return false;
    }
    struct icmp_reply_param param;
    struct timespec64 ts;
    getnstimeofday64(&ts);
    u32 secs_of_day;
    div_u64_rem((u64)ts.tv_sec, 86400, &secs_of_day);
    const u32 now = htonl(secs_of_day * 1000 + (u32)ts.tv_nsec / 1000000);
    if (skb_copy_bits(skb, 0, &param.data.times[0], 4))
        return false;
    param.data.times[1] = param.data.times[2] = now;
    memcpy(&param.data.icmph, icmp_hdr(skb), sizeof(param.data.icmph));
    param.data.icmph.type = ICMP_TIMESTAMPREPLY;
    param.data.icmph.code = 0;
    param.skb = skb;
    param.offset = 0;
    param.data_len = 0;
    param.head_len = sizeof(struct icmphdr) + 12;
    icmp_reply(&param, skb);
    return true;
}

void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    if (!pskb_may_pull(skb, iph->ihl * 4u + 8)) {
        __ICMP_INC_STATS(ICMP_MIB_INERRORS);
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
            if (net_ratelimit())
                printk(KERN_WARNING "icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                   &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev ? skb->dev->name : "");
            return true;
        }
        icmp_socket_deliver(skb, info);
        return true;
    }
out_err:
    __ICMP_INC_STATS(ICMP_MIB_INERRORS);
    return false;
}

bool icmp_redirect(struct sk_buff *skb)
{
    if (skb->len < sizeof(struct iphdr)) {
        __ICMP_INC_STATS(ICMP_MIB_INERRORS);
        return false;
    }
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        return false;
    icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway);
    return true;
}

bool icmp_discard(struct sk_buff *) { return true; }

// A sum the device verified or computed over the whole message saves
// summing it again; anything else is summed here.
bool icmp_csum_ok(const struct sk_buff *skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY)
        return true;
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum))
        return true;
    return !csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
}

const struct icmp_handler_entry icmp_pointers[NR_ICMP_TYPES + 1] = {
    [ICMP_ECHOREPLY] = {ping_rcv, false},
    [1] = {icmp_discard, true},
    [2] = {icmp_discard, true},
    [ICMP_DEST_UNREACH] = {icmp_unreach, true},
    [ICMP_SOURCE_QUENCH] = {icmp_unreach, true},
    [ICMP_REDIRECT] = {icmp_redirect, true},
    [6] = {icmp_discard, true},
    [7] = {icmp_discard, true},
    [ICMP_ECHO] = {icmp_echo, false},
    [9] = {icmp_discard, true},
    [10] = {icmp_discard, true},
    [ICMP_TIME_EXCEEDED] = {icmp_unreach, true},
    [ICMP_PARAMETERPROB] = {icmp_unreach, true},
    [ICMP_TIMESTAMP] = {icmp_timestamp, false},
    [ICMP_TIMESTAMPREPLY] = {icmp_discard, false},
    [15] = {icmp_discard, false},
    [16] = {icmp_discard, false},
    [ICMP_ADDRESS] = {icmp_discard, false},
    [ICMP_ADDRESSREPLY] = {icmp_discard, false},
};

void icmp_sk_exit(struct net *)
{
    if (!icmp_sks)
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct sock *sk = *per_cpu_ptr(icmp_sks, cpu);
        if (sk)
            inet_ctl_sock_destroy(sk);
    }
    free_percpu(icmp_sks);
    icmp_sks = nullptr;
}

int icmp_sk_init(struct net *net)
{
    icmp_sks = static_cast<struct sock **>(__alloc_percpu(sizeof(struct sock *), sizeof(void *)));
    if (!icmp_sks)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) *per_cpu_ptr(icmp_sks, cpu) = nullptr;
    for_each_possible_cpu(cpu) {
        struct sock *sk;
        int err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, net);
        if (err < 0) {
            icmp_sk_exit(net);
            return err;
        }
        *per_cpu_ptr(icmp_sks, cpu) = sk;
        // Room for two full-sized datagrams with their bookkeeping; the
        // messages are built on the write queue and never wait for
        // path-MTU discovery.
        sk->sk_sndbuf = 132864;
        sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
        inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    }
    // The namespace's own settings; this system has one namespace, so
    // they live in the tunables the sysctl table shows.
    sysctl_icmp_echo_ignore_all = 0;
    sysctl_icmp_echo_ignore_broadcasts = 1;
    sysctl_icmp_ignore_bogus_error_responses = 1;
    sysctl_icmp_ratelimit = 1 * HZ;
    sysctl_icmp_ratemask = 0x1818;
    sysctl_icmp_errors_use_inbound_ifaddr = 0;
    return 0;
}

struct pernet_operations icmp_sk_ops = {
    .init = icmp_sk_init,
    .exit = icmp_sk_exit,
};

}  // namespace

extern "C" {

int icmp_rcv(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        // An error about traffic of an association that lets ICMP through
        // is judged by the flow it quotes, seen the other way round.
        const struct sec_path *sp = skb_sec_path(skb);
        if (!sp || sp->len <= 0 || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
            goto drop;
        if (!pskb_may_pull(skb, sizeof(struct icmphdr) + sizeof(struct iphdr)))
            goto drop;
        const int nh = skb_network_offset(skb);
        skb_set_network_header(skb, sizeof(struct icmphdr));
        const int allowed = xfrm4_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb);
        skb_set_network_header(skb, nh);
        if (!allowed)
            goto drop;
    }
    __ICMP_INC_STATS(ICMP_MIB_INMSGS);
    if (!icmp_csum_ok(skb)) {
        __ICMP_INC_STATS(ICMP_MIB_CSUMERRORS);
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
        if (icmp_pointers[icmph->type].handler(skb))
            consume_skb(skb);
        else
            kfree_skb(skb);
        return 0;
    }
error:
    __ICMP_INC_STATS(ICMP_MIB_INERRORS);
drop:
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

void icmp_out_count(struct net *, unsigned char type)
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
    if (reinterpret_cast<u8 *>(iph) < skb_in->head ||
        reinterpret_cast<u8 *>(iph) + sizeof(*iph) > skb_tail_pointer(skb_in))
        return;
    if (skb_in->pkt_type != PACKET_HOST)
        return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return;
    if (iph->frag_off & htons(IP_OFFSET))
        return;
    const bool is_error = icmp_type_is_error(type);
    if (is_error && iph->protocol == IPPROTO_ICMP) {
        // The quoted message's type may lie in the paged part.
        u8 inner_type;
        if (skb_copy_bits(skb_in, skb_network_offset(skb_in) + iph->ihl * 4, &inner_type, 1))
            return;
        if (inner_type > NR_ICMP_TYPES || icmp_type_is_error(inner_type))
            return;
    }
    struct net *net = rt->dst.dev ? dev_net(rt->dst.dev) : &init_net;
    auto *param = static_cast<struct icmp_reply_param *>(kmalloc(sizeof(struct icmp_reply_param), GFP_ATOMIC));
    if (!param)
        return;
    struct sock *sk = icmp_xmit_lock(net);
    if (!sk) {
        kfree(param);
        return;
    }
    u32 saddr = iph->daddr;
    if (!(rt->rt_flags & RTCF_LOCAL)) {
        saddr = 0;
        if (skb_in->dev && sysctl_icmp_errors_use_inbound_ifaddr)
            saddr = inet_select_addr(skb_in->dev, 0, RT_SCOPE_LINK);
    }
    // Errors go with the internetwork-control precedence.
    const u8 tos = is_error ? (u8)((iph->tos & IPTOS_TOS_MASK) | 0xC0) : iph->tos;
    const u32 mark = sysctl_fwmark_reflect ? skb_in->mark : 0;
    if (__ip_options_echo(&param->replyopts.opt.opt, skb_in, &IPCB(skb_in)->opt))
        goto out_unlock;
    {
        struct ip_options *opt = param->replyopts.opt.opt.optlen ? &param->replyopts.opt.opt : nullptr;
        param->data.icmph = {};
        param->data.icmph.type = (u8)type;
        param->data.icmph.code = (u8)code;
        param->data.icmph.un.gateway = info;
        param->skb = skb_in;
        param->offset = skb_network_offset(skb_in);
        param->head_len = sizeof(struct icmphdr);
        inet_sk(sk)->tos = tos;
        sk->sk_mark = mark;
        struct ipcm_cookie ipc = {};
        ipc.addr = iph->saddr;
        ipc.opt = opt;
        ipc.tos = -1;
        struct flowi4 fl4 = {};
        struct rtable *ort = icmp_route_lookup(net, &fl4, skb_in, opt && opt->srr ? opt->faddr : iph->saddr, saddr,
                                               tos, mark, type, code);
        if (!ort)
            goto out_unlock;
        if (icmpv4_xrlim_allow(net, ort, type, code, fl4.daddr)) {
            // Quote what fits in a minimal datagram, from the IPv4 header
            // on, wherever its bytes lie.
            int room = (int)dst_mtu(&ort->dst);
            if (room > 576)
                room = 576;
            room -= (int)sizeof(struct iphdr) + (opt ? opt->optlen : 0) + (int)sizeof(struct icmphdr);
            if (room < 0)
                room = 0;
            param->data_len = (int)skb_in->len - param->offset;
            if (param->data_len > room)
                param->data_len = room;
            icmp_push_reply(sk, param, &fl4, &ipc, &ort);
        }
        ip_rt_put(ort);
    }
out_unlock:
    icmp_xmit_unlock(sk);
    kfree(param);
}

int __init icmp_init(void) { return register_pernet_subsys(&icmp_sk_ops); }

}  // extern "C"
