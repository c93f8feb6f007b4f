// TCP over IPv4: the active open, segment reception and demultiplexing
// to connections, remnants and listeners, the stand-alone replies (reset
// and ACK), passive opens (requests, SYN-ACK, the child sock), the
// checksum, the address-family operations and /proc/net/tcp.
#include "ipv4_internal.h"

#include <asm/uaccess.h>
#include <net/route.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <vexlo/cpumask.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>

extern "C" unsigned long sock_i_ino(struct sock *sk);

extern "C" {
int sysctl_tcp_syncookies = 1;
}

namespace {

// One control sock per processor sends the replies no full sock answers
// for, so no lock is shared between processors. They are raw TCP socks
// taken out of the raw lookup table at once, so they never receive.
struct sock **tcp_ctl_sks;

int tcp_sk_init(struct net *net);
void tcp_sk_exit(struct net *net)
{
    if (!tcp_ctl_sks)
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct sock *sk = *per_cpu_ptr(tcp_ctl_sks, cpu);
        if (sk)
            inet_ctl_sock_destroy(sk);
    }
    free_percpu(tcp_ctl_sks);
    tcp_ctl_sks = nullptr;
}

int tcp_sk_init(struct net *net)
{
    tcp_ctl_sks = static_cast<struct sock **>(__alloc_percpu(sizeof(struct sock *), sizeof(void *)));
    if (!tcp_ctl_sks)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct sock *sk;
        int err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_TCP, net);
        if (err < 0) {
            tcp_sk_exit(net);
            return err;
        }
        *per_cpu_ptr(tcp_ctl_sks, cpu) = sk;
    }
    // The namespace's own TCP values; the others start at 0.
    net->ipv4.sysctl_tcp_ecn = 2;
    net->ipv4.sysctl_tcp_base_mss = TCP_BASE_MSS;
    net->ipv4.sysctl_tcp_probe_threshold = TCP_PROBE_THRESHOLD;
    net->ipv4.sysctl_tcp_probe_interval = TCP_PROBE_INTERVAL;
    return 0;
}

void tcp_sk_exit_batch(struct list_head *) { inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET); }

struct pernet_operations tcp_sk_ops = {
    .init = tcp_sk_init,
    .exit = tcp_sk_exit,
    .exit_batch = tcp_sk_exit_batch,
};

// Sends a reply segment (reset or ACK) built from the header given, from
// the segment's destination back to its source, with the segment's IP
// options echoed, through this processor's control sock.
void tcp_v4_send_reply(struct sk_buff *in, u8 *hdr, unsigned int len, int flags, int oif, u8 tos)
{
    const struct iphdr *iph = ip_hdr(in);
    struct ip_reply_arg arg = {};
    arg.iov[0].iov_base = hdr;
    arg.iov[0].iov_len = len;
    arg.csum = inet_csum_pseudo(iph->daddr, iph->saddr, len, IPPROTO_TCP, 0);
    arg.csumoffset = __builtin_offsetof(struct tcphdr, check) / 2;
    arg.flags = flags;
    arg.bound_dev_if = oif;
    arg.tos = tos;
    local_bh_disable();
    ip_send_unicast_reply(*this_cpu_ptr(tcp_ctl_sks), in, &TCP_SKB_CB(in)->header.opt, iph->saddr, iph->daddr, &arg,
                          len);
    local_bh_enable();
}

void tcp_v4_timewait_ack(struct inet_timewait_sock *tw, struct sk_buff *skb)
{
    const struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
    tcp_v4_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                    tcp_time_stamp + tcptw->tw_ts_offset, tcptw->tw_ts_recent, tw->tw_bound_dev_if,
                    tw->tw_transparent ? 1 : 0, tw->tw_tos);
    inet_twsk_put(tw);
}

// A segment for a listener: a pending request it completes, a connection
// made meanwhile, or the listener itself.
struct sock *tcp_v4_hnd_req(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct iphdr *iph = ip_hdr(skb);
    struct request_sock *req = inet_csk_search_req(sk, th->source, iph->saddr, iph->daddr);
    if (req) {
        struct sock *nsk = tcp_check_req(sk, skb, req, false);
        // A child keeps the request on the accept queue with this
        // lookup's reference; otherwise it is dropped here.
        if (!nsk || nsk == sk)
            reqsk_put(req);
        return nsk;
    }
    struct sock *nsk = __inet_lookup_established(sock_net(sk), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                                 ntohs(th->dest), skb->dev ? skb->dev->ifindex : 0);
    if (nsk) {
        if (nsk->sk_state != TCP_TIME_WAIT) {
            bh_lock_sock(nsk);
            return nsk;
        }
        inet_twsk_put(inet_twsk(nsk));
        return nullptr;
    }
    if (!th->syn)
        sk = cookie_v4_check(sk, skb);
    return sk;
}

// ECN for a request: a SYN asking with ECE and CWR that is not itself
// marked gets it where ECN is allowed; a congestion control that lives on
// marks gets it always.
void tcp_ecn_create_request(struct request_sock *req, const struct sk_buff *skb, const struct sock *listen_sk,
                            const struct dst_entry *dst)
{
    const struct tcphdr *th = tcp_hdr(skb);
    if (!th->ece || !th->cwr)
        return;
    bool ect = (ip_hdr(skb)->tos & INET_ECN_MASK) != INET_ECN_NOT_ECT;
    bool ecn_ok = sock_net(listen_sk)->ipv4.sysctl_tcp_ecn || dst_feature(dst, RTAX_FEATURE_ECN);
    if ((!ect && ecn_ok) || tcp_ca_needs_ecn(listen_sk))
        req->ecn_ok = 1;
}

// The connection's request record for an arriving SYN; the SYN-ACK goes
// out and the request waits in the listener's table, or a Fast Open
// child takes it at once.
int tcp_conn_request(const struct tcp_request_sock_ops *af_ops, struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    struct tcp_fastopen_cookie foc = {.len = -1};
    u32 isn = TCP_SKB_CB(skb)->when;
    bool want_cookie = false, fastopen = false;
    struct dst_entry *dst = nullptr;
    struct flowi4 fl4;
    struct request_sock *req;
    // A full request table answers with cookies (or drops) so a SYN flood
    // cannot keep real peers out.
    if ((sysctl_tcp_syncookies == 2 || reqsk_queue_is_full(q)) && !isn) {
        const char *msg = "Dropping request";
        if (sysctl_tcp_syncookies) {
            msg = "Sending cookies";
            want_cookie = true;
            NET_INC_STATS(TCPEXT_MIB_TCPREQQFULLDOCOOKIES);
        } else {
            NET_INC_STATS(TCPEXT_MIB_TCPREQQFULLDROP);
        }
        if (!q->listen_opt->synflood_warned && sysctl_tcp_syncookies != 2) {
            q->listen_opt->synflood_warned = 1;
            printk(KERN_INFO "TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n",
                   "request_sock_TCP", ntohs(tcp_hdr(skb)->dest), msg);
        }
        if (!want_cookie)
            goto drop;
    }
    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog && reqsk_queue_len_young(q) > 1) {
        NET_INC_STATS(TCPEXT_MIB_LISTENOVERFLOWS);
        goto drop;
    }
    req = inet_reqsk_alloc(sk);
    if (!req)
        goto drop;
    {
        struct tcp_options_received tmp_opt = {};
        tmp_opt.mss_clamp = af_ops->mss_clamp;
        tmp_opt.user_mss = tp->rx_opt.user_mss;
        tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
        if (want_cookie && !tmp_opt.saw_tstamp) {
            tmp_opt.sack_ok = 0;
            tmp_opt.wscale_ok = 0;
            tmp_opt.snd_wscale = 0;
        }
        tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
        const struct tcphdr *th = tcp_hdr(skb);
        req->rcv_isn = TCP_SKB_CB(skb)->seq;
        req->rcv_nxt = req->rcv_isn + 1;
        req->mss = tmp_opt.mss_clamp;
        req->ts_recent = tmp_opt.saw_tstamp ? tmp_opt.rcv_tsval : 0;
        req->tstamp_ok = tmp_opt.tstamp_ok;
        req->sack_ok = tmp_opt.sack_ok ? 1 : 0;
        req->wscale_ok = tmp_opt.wscale_ok;
        req->snd_wscale = tmp_opt.snd_wscale;
        req->ecn_ok = 0;
        req->acked = 0;
        req->rmt_port = th->source;
        req->loc_port = ntohs(th->dest);
        req->ir_iif = skb->iif;
        req->ir_mark = inet_request_mark(sk, skb);
        af_ops->init_req(req, sk, skb);
    }
    if (!want_cookie && !isn) {
        if (tcp_death_row.sysctl_tw_recycle) {
            bool strict;
            dst = af_ops->route_req(sk, &fl4, req, &strict);
            if (dst && strict && !tcp_peer_is_proven(req, dst, true, req->tstamp_ok)) {
                NET_INC_STATS(TCPEXT_MIB_PAWSPASSIVE);
                goto drop_and_release;
            }
        } else if (!sysctl_tcp_syncookies &&
                   sysctl_tcp_max_syn_backlog - reqsk_queue_len(q) < (sysctl_tcp_max_syn_backlog >> 2)) {
            // The last quarter of the table is kept for peers known alive.
            // The metrics cache knows them by route, so route first: asked
            // without one, no peer would ever be known.
            dst = af_ops->route_req(sk, &fl4, req, nullptr);
            if (!tcp_peer_is_proven(req, dst, false, req->tstamp_ok))
                goto drop_and_release;
        }
        isn = af_ops->init_seq(skb);
    }
    if (!dst) {
        dst = af_ops->route_req(sk, &fl4, req, nullptr);
        if (!dst)
            goto drop_and_free;
    }
    tcp_ecn_create_request(req, skb, sk, dst);
    if (want_cookie) {
        isn = af_ops->cookie_init_seq(sk, skb, &req->mss);
        req->cookie_ts = req->tstamp_ok;
        if (!req->tstamp_ok)
            req->ecn_ok = 0;
    }
    req->snt_isn = isn;
    tcp_openreq_init_rwin(req, sk, dst);
    // A Fast Open child routes itself; the SYN-ACK keeps this route.
    if (!want_cookie)
        fastopen = tcp_try_fastopen(sk, skb, req, &foc, dst);
    {
        int err = af_ops->send_synack(sk, dst, &fl4, req, skb_get_queue_mapping(skb), &foc);
        if (fastopen)
            return 0;
        if (err || want_cookie)
            goto drop_and_free;
    }
    req->tfo_listener = 0;
    af_ops->queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
    return 0;
drop_and_release:
    dst_release(dst);
drop_and_free:
    reqsk_put(req);
drop:
    NET_INC_STATS(TCPEXT_MIB_LISTENDROPS);
    return 0;
}

}  // namespace

extern "C" {

void __tcp_v4_send_check(struct sk_buff *skb, u32 saddr, u32 daddr)
{
    struct tcphdr *th = tcp_hdr(skb);
    int len = (int)skb->len - (int)(skb_transport_header(skb) - skb->data);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // The device, or software segmentation or the transmit path when
        // the device cannot, completes the sum from the pseudo-header's.
        th->check = (u16)~tcp_v4_check(len, saddr, daddr, 0);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = __builtin_offsetof(struct tcphdr, check);
        return;
    }
    // Written data keeps no running sum of its payload: sum it all here.
    th->check = 0;
    th->check = tcp_v4_check(len, saddr, daddr, skb_checksum(skb, skb_transport_offset_(skb), len, 0));
    skb->ip_summed = CHECKSUM_NONE;
}

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
    const struct inet_sock *inet = inet_sk(sk);
    __tcp_v4_send_check(skb, inet->inet_saddr, inet->inet_daddr);
}

void tcp_v4_send_reset(const struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->rst)
        return;
    if (!sk && skb_rtable(skb) && skb_rtable(skb)->rt_type != RTN_LOCAL)
        return;
    struct tcphdr rep = {};
    rep.dest = th->source;
    rep.source = th->dest;
    rep.doff = sizeof(rep) / 4;
    rep.rst = 1;
    if (th->ack) {
        rep.seq = th->ack_seq;
    } else {
        rep.ack = 1;
        rep.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2));
    }
    // A transparent sock (or remnant of one) may answer from a foreign
    // address; a request's sock has only the common part.
    bool transparent = false;
    if (sk && sk->sk_state == TCP_TIME_WAIT)
        transparent = inet_twsk(sk)->tw_transparent;
    else if (sk && sk->sk_state != TCP_NEW_SYN_RECV)
        transparent = inet_sk(sk)->transparent;
    tcp_v4_send_reply(skb, reinterpret_cast<u8 *>(&rep), sizeof(rep), transparent ? IP_REPLY_ARG_NOSRCCHECK : 0,
                      sk ? sk->sk_bound_dev_if : 0, ip_hdr(skb)->tos);
    TCP_INC_STATS(TCP_MIB_OUTSEGS);
    TCP_INC_STATS(TCP_MIB_OUTRSTS);
}

void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags,
                     u8 tos)
{
    const struct tcphdr *th = tcp_hdr(skb);
    struct {
        struct tcphdr th;
        u8 opt[TCPOLEN_TSTAMP_ALIGNED];
    } rep = {};
    unsigned int len = sizeof(rep.th);
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.seq = htonl(seq);
    rep.th.ack_seq = htonl(ack);
    rep.th.ack = 1;
    rep.th.window = htons((u16)win);
    if (tsecr) {
        const u8 o[TCPOLEN_TSTAMP_ALIGNED] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP,
                                              (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval,
                                              (u8)(tsecr >> 24), (u8)(tsecr >> 16), (u8)(tsecr >> 8), (u8)tsecr};
        memcpy(rep.opt, o, sizeof(o));
        len += TCPOLEN_TSTAMP_ALIGNED;
    }
    rep.th.doff = (u16)(len / 4);
    tcp_v4_send_reply(skb, reinterpret_cast<u8 *>(&rep), len, reply_flags ? IP_REPLY_ARG_NOSRCCHECK : 0, oif, tos);
    TCP_INC_STATS(TCP_MIB_OUTSEGS);
}

int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi4 *fl, struct request_sock *req,
                       u16 queue_mapping, struct tcp_fastopen_cookie *foc)
{
    struct flowi4 fl4;
    if (!dst && !(dst = inet_csk_route_req(sk, fl ? fl : &fl4, req)))
        return -1;
    struct sk_buff *skb = tcp_make_synack(sk, dst, req, foc);
    if (!skb)
        return -1;
    __tcp_v4_send_check(skb, req->loc_addr, req->rmt_addr);
    skb_set_queue_mapping(skb, queue_mapping);
    int err = ip_build_and_send_pkt(skb, sk, req->loc_addr, req->rmt_addr, req->opt ? &req->opt->opt : nullptr);
    // A congestion notification still means the SYN-ACK went out.
    if (err > 0)
        err = net_xmit_errno(err);
    return err;
}

void tcp_v4_init_req(struct request_sock *req, struct sock *sk, struct sk_buff *skb)
{
    req->loc_addr = ip_hdr(skb)->daddr;
    req->rmt_addr = ip_hdr(skb)->saddr;
    req->no_srccheck = inet_sk(sk)->transparent;
    req->opt = nullptr;
    // The SYN's options are kept echoed, ready for the SYN-ACK and the
    // child; a request without them works as well.
    const struct ip_options *sopt = &TCP_SKB_CB(skb)->header.opt;
    if (sopt->optlen) {
        auto *dopt = static_cast<struct ip_options_shared *>(
            kmalloc(sizeof(struct ip_options_data), GFP_ATOMIC));
        if (dopt && __ip_options_echo(&dopt->opt, skb, sopt)) {
            kfree(dopt);
            dopt = nullptr;
        }
        req->opt = dopt;
    }
}

struct dst_entry *tcp_v4_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req,
                                   bool *strict)
{
    struct dst_entry *dst = inet_csk_route_req(sk, fl4, req);
    if (strict)
        *strict = fl4->daddr == req->rmt_addr;
    return dst;
}

u32 tcp_v4_init_sequence(const struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    return secure_tcp_sequence_number(iph->daddr, iph->saddr, th->dest, th->source);
}

const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .init_req = tcp_v4_init_req,
    .cookie_init_seq = cookie_v4_init_sequence,
    .route_req = tcp_v4_route_req,
    .init_seq = tcp_v4_init_sequence,
    .send_synack = tcp_v4_send_synack,
    .queue_hash_add = inet_csk_reqsk_queue_hash_add,
};

int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
    if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        NET_INC_STATS(TCPEXT_MIB_LISTENDROPS);
        return 0;
    }
    return tcp_conn_request(&tcp_request_sock_ipv4_ops, sk, skb);
}

struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst)
{
    struct sock *newsk;
    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog) {
        NET_INC_STATS(TCPEXT_MIB_LISTENOVERFLOWS);
        goto exit_overflow;
    }
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk)
        goto exit_overflow;
    {
        struct inet_sock *newinet = inet_sk(newsk);
        struct tcp_sock *newtp = tcp_sk(newsk);
        newinet->inet_daddr = req->rmt_addr;
        newinet->inet_rcv_saddr = req->loc_addr;
        newinet->inet_saddr = req->loc_addr;
        // The request's echoed options are the child's from now on.
        newinet->inet_opt = req->opt;
        req->opt = nullptr;
        newsk->sk_gso_type = SKB_GSO_TCPV4;
        inet_sk_rx_dst_set(newsk, skb);
        newinet->mc_index = skb->dev ? skb->dev->ifindex : 0;
        newinet->mc_ttl = ip_hdr(skb)->ttl;
        newinet->rcv_tos = ip_hdr(skb)->tos;
        inet_csk(newsk)->icsk_ext_hdr_len = newinet->inet_opt ? newinet->inet_opt->opt.optlen : 0;
        sk_set_txhash(newsk, newinet->inet_saddr, newinet->inet_daddr, newinet->inet_sport, newinet->inet_dport);
        newinet->inet_id = (u16)(newtp->write_seq ^ jiffies);
        if (!dst && !(dst = inet_csk_route_child_sock(sk, newsk, req)))
            goto put_and_exit;
        // The route, and what its device can do for the child's segments.
        sk_setup_caps(newsk, dst);
        tcp_ca_openreq_child(newsk, dst);
        tcp_sync_mss(newsk, dst_mtu(dst));
        u32 adv = dst_metric(dst, RTAX_ADVMSS);
        if (!adv)
            adv = dst->ops->default_advmss ? dst->ops->default_advmss(dst) : dst_mtu(dst) - 40;
        newtp->advmss = (u16)adv;
        if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
            newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
        tcp_initialize_rcv_mss(newsk);
        if (__inet_inherit_port(sk, newsk) < 0)
            goto put_and_exit;
        __inet_hash_nolisten(newsk, nullptr);
        return newsk;
    }
exit_overflow:
    dst_release(dst);
    NET_INC_STATS(TCPEXT_MIB_LISTENDROPS);
    return nullptr;
put_and_exit:
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    NET_INC_STATS(TCPEXT_MIB_LISTENDROPS);
    return nullptr;
}

int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct sock *rsk;
    if (sk->sk_state == TCP_ESTABLISHED) {
        struct dst_entry *dst = sk->sk_rx_dst;
        sock_rps_save_rxhash(sk, skb);
        sk_mark_napi_id(sk, skb);
        if (dst) {
            // Cached for another interface, or stale: forget it; the next
            // segment caches its own.
            if (inet_sk(sk)->rx_dst_ifindex != (skb->dev ? skb->dev->ifindex : 0) || !dst->ops->check(dst, 0)) {
                dst_release(dst);
                sk->sk_rx_dst = nullptr;
            }
        }
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        return 0;
    }
    if (sk->sk_state == TCP_LISTEN) {
        struct sock *nsk = tcp_v4_hnd_req(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            sock_rps_save_rxhash(nsk, skb);
            sk_mark_napi_id(nsk, skb);
            if (tcp_child_process(sk, nsk, skb)) {
                rsk = nsk;
                goto reset;
            }
            return 0;
        }
    }
    sock_rps_save_rxhash(sk, skb);
    if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len)) {
        rsk = sk;
        goto reset;
    }
    return 0;
reset:
    tcp_v4_send_reset(rsk, skb);
discard:
    kfree_skb(skb);
    return 0;
}

int tcp_v4_rcv(struct sk_buff *skb)
{
    if (skb->pkt_type != PACKET_HOST)
        goto discard_it;
    __TCP_INC_STATS(TCP_MIB_INSEGS);
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        goto discard_it;
    {
        struct tcphdr *th = tcp_hdr(skb);
        if (th->doff < sizeof(struct tcphdr) / 4)
            goto bad_packet;
        // The header is pulled into the linear area; the payload may stay
        // in pages, which every reader of it walks.
        if (!pskb_may_pull(skb, th->doff * 4u))
            goto discard_it;
        th = tcp_hdr(skb);
        const struct iphdr *iph = ip_hdr(skb);
        // A partial checksum on receive was verified by coalescing.
        if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL &&
            tcp_v4_check((int)skb->len, iph->saddr, iph->daddr, skb_checksum(skb, 0, (int)skb->len, 0))) {
            __TCP_INC_STATS(TCP_MIB_CSUMERRORS);
            goto bad_packet;
        }
        struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
        memmove(&tcb->header, IPCB(skb), sizeof(struct inet_skb_parm));
        tcb->seq = ntohl(th->seq);
        tcb->end_seq = tcb->seq + th->syn + th->fin + skb->len - th->doff * 4u;
        tcb->ack_seq = ntohl(th->ack_seq);
        tcb->when = 0;
        tcb->tcp_flags = tcp_flag_byte(th);
        tcb->ip_dsfield = iph->tos;
        tcb->sacked = 0;
        int dif = skb->dev ? skb->dev->ifindex : 0;
        struct net *net = skb->dev ? dev_net(skb->dev) : &init_net;
        struct inet_timewait_sock *tw = nullptr;
        // Early demultiplexing may already have found the sock.
        struct sock *sk = skb_steal_sock(skb);
        if (!sk)
            sk = __inet_lookup_established(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest),
                                           dif);
        if (sk && sk->sk_state == TCP_TIME_WAIT) {
            tw = inet_twsk(sk);
            goto do_time_wait;
        }
        if (!sk)
            sk = __inet_lookup_listener(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest), dif);
        if (!sk)
            goto no_tcp_socket;
process:
        if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
            sock_put(sk);
            goto discard_it;
        }
        if (sk_filter(sk, skb)) {
            sock_put(sk);
            goto discard_it;
        }
        {
            int ret = 0;
            bh_lock_sock(sk);
            if (!sock_owned_by_user(sk)) {
                if (!tcp_prequeue(sk, skb))
                    ret = tcp_v4_do_rcv(sk, skb);
            } else if (tcp_skb_dst_force(skb), sk_add_backlog(sk, skb, (unsigned)(sk->sk_rcvbuf + sk->sk_sndbuf))) {
                bh_unlock_sock(sk);
                __NET_INC_STATS(TCPEXT_MIB_TCPBACKLOGDROP);
                sock_put(sk);
                goto discard_it;
            }
            bh_unlock_sock(sk);
            sock_put(sk);
            return ret;
        }
do_time_wait:
        if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
            inet_twsk_put(tw);
            goto discard_it;
        }
        switch (tcp_timewait_state_process(tw, skb, th)) {
        case TCP_TW_SYN: {  // a new SYN over the remnant's port pair
            struct sock *sk2 =
                __inet_lookup_listener(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest), dif);
            if (sk2) {
                inet_twsk_deschedule(tw);
                inet_twsk_put(tw);
                sk = sk2;
                goto process;
            }
            tcp_v4_timewait_ack(tw, skb);
            break;
        }
        case TCP_TW_ACK:
            tcp_v4_timewait_ack(tw, skb);
            break;
        case TCP_TW_RST:
            tcp_v4_send_reset(nullptr, skb);
            break;
        default:
            break;
        }
        goto discard_it;
    }
no_tcp_socket:
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard_it;
    tcp_v4_send_reset(nullptr, skb);
discard_it:
    kfree_skb(skb);
    return 0;
bad_packet:
    __TCP_INC_STATS(TCP_MIB_INERRS);
    goto discard_it;
}

// The connection's route after a smaller path MTU was learned for it: the
// old route is killed by the lesson, so a new one is looked up that
// carries the learned MTU. None when the connection has no route.
static struct dst_entry *tcp_v4_pmtu_route(struct sock *sk, u32 mtu)
{
    struct dst_entry *dst = __sk_dst_check(sk, 0);
    if (!dst)
        return nullptr;
    dst->ops->update_pmtu(dst, sk, nullptr, mtu);
    dst = __sk_dst_check(sk, 0);
    if (dst)
        return dst;
    struct inet_sock *inet = inet_sk(sk);
    struct flowi4 fl4 = {};
    fl4.flowi4_oif = sk->sk_bound_dev_if;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = RT_TOS(inet->tos);
    fl4.flowi4_proto = IPPROTO_TCP;
    fl4.daddr = inet->inet_daddr;
    fl4.saddr = inet->inet_saddr;
    fl4.fl4_sport = inet->inet_sport;
    fl4.fl4_dport = inet->inet_dport;
    struct rtable *rt;
    if (ip_route_output_flow(sock_net(sk), &fl4, sk, &rt))
        return nullptr;
    dst_release(xchg(&sk->sk_dst_cache, &rt->dst));
    return &rt->dst;
}

// The input route a connection's segments arrive by, kept so that later
// segments skip the route lookup.
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (dst && tcp_dst_hold_safe(dst)) {
        dst_release(xchg(&sk->sk_rx_dst, dst));
        inet_sk(sk)->rx_dst_ifindex = skb->dev ? skb->dev->ifindex : 0;
    }
}

// Before routing: a segment of a known connection takes its sock and, if
// still good for this interface, the route cached in it.
void tcp_v4_early_demux(struct sk_buff *skb)
{
    if (skb->pkt_type != PACKET_HOST)
        return;
    if (!pskb_may_pull(skb, skb_transport_offset_(skb) + sizeof(struct tcphdr)))
        return;
    const struct iphdr *iph = ip_hdr(skb);
    const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data + skb_transport_offset_(skb));
    if (th->doff < sizeof(struct tcphdr) / 4)
        return;
    const int dif = skb->dev ? skb->dev->ifindex : 0;
    struct sock *sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source,
                                                iph->daddr, ntohs(th->dest), dif);
    if (!sk)
        return;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    if (sk->sk_state != TCP_TIME_WAIT) {
        struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
        if (dst)
            dst = dst->ops->check(dst, 0);
        if (dst && inet_sk(sk)->rx_dst_ifindex == dif)
            skb_dst_set_noref(skb, dst);
    }
}

// An ICMP error about a SYN-ACK of a pending request: the request goes,
// unless the quoted sequence is not the one it sent.
void tcp_req_err(struct sock *sk, struct request_sock *req, u32 seq)
{
    WARN_ON(req->sk);
    if (seq != req->snt_isn) {
        NET_INC_STATS(TCPEXT_MIB_OUTOFWINDOWICMPS);
    } else {
        // Nothing reaches the listener: it has no error of its own here.
        NET_INC_STATS(TCPEXT_MIB_LISTENDROPS);
        inet_csk_reqsk_queue_drop(sk, req);
    }
    reqsk_put(req);
}

// ICMP errors about our segments, the quoted header being one we sent.
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(icmp_skb->data);
    const auto *th = reinterpret_cast<const struct tcphdr *>(icmp_skb->data + (iph->ihl << 2));
    const int type = icmp_hdr(icmp_skb)->type, code = icmp_hdr(icmp_skb)->code;
    struct net *net = icmp_skb->dev ? dev_net(icmp_skb->dev) : &init_net;
    struct sock *sk = __inet_lookup_established(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
                                                ntohs(th->source), icmp_skb->dev ? icmp_skb->dev->ifindex : 0);
    if (sk && sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return;
    }
    if (!sk) {
        // A pending request lives in its listener's table.
        struct sock *lsk = __inet_lookup_listener(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
                                                  ntohs(th->source), icmp_skb->dev ? icmp_skb->dev->ifindex : 0);
        if (lsk) {
            struct request_sock *req = nullptr;
            bh_lock_sock(lsk);
            if (lsk->sk_state == TCP_LISTEN) {
                req = inet_csk_search_req(lsk, th->dest, iph->daddr, iph->saddr);
                if (req)
                    tcp_req_err(lsk, req, ntohl(th->seq));
            }
            bh_unlock_sock(lsk);
            sock_put(lsk);
            if (req)
                return;
        }
        ICMP_INC_STATS(ICMP_MIB_INERRORS);
        return;
    }
    bh_lock_sock(sk);
    const bool frag_needed = type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED;
    if (sock_owned_by_user(sk) && !frag_needed)
        NET_INC_STATS(TCPEXT_MIB_LOCKDROPPEDICMPS);
    u32 seq = ntohl(th->seq);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock *fastopen = tp->fastopen_rsk;
    int err = 0;
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (iph->ttl < inet_sk(sk)->min_ttl) {
        NET_INC_STATS(TCPEXT_MIB_TCPMINTTLDROP);
        goto out;
    }
    if (sk->sk_state != TCP_LISTEN &&
        !between(seq, fastopen ? fastopen->snt_isn : tp->snd_una, tp->snd_nxt)) {
        NET_INC_STATS(TCPEXT_MIB_OUTOFWINDOWICMPS);
        goto out;
    }
    switch (type) {
    case ICMP_REDIRECT:
        // The better first hop goes to the route the connection still uses.
        if (!sock_owned_by_user(sk)) {
            struct dst_entry *dst = __sk_dst_check(sk, 0);
            if (dst)
                dst->ops->redirect(dst, sk, icmp_skb);
        }
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        break;
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_DEST_UNREACH:
        if (code > NR_ICMP_UNREACH)
            goto out;
        if (code == ICMP_FRAG_NEEDED) {
            if (sk->sk_state == TCP_LISTEN)
                goto out;
            tp->mtu_info = info;
            if (!sock_owned_by_user(sk))
                tcp_v4_mtu_reduced(sk);
            else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
                sock_hold(sk);
            goto out;
        }
        err = icmp_err_convert[code].errno_;
        // A lost route that comes back: the back-off it caused is undone
        // step by step, so the connection does not sit out a long timer.
        if (code != ICMP_NET_UNREACH && code != ICMP_HOST_UNREACH)
            break;
        if (seq != tp->snd_una || !icsk->icsk_retransmits || !icsk->icsk_backoff || fastopen)
            break;
        if (sock_owned_by_user(sk)) {
            sk->sk_err_soft = err;
            goto out;
        }
        {
            icsk->icsk_backoff--;
            u32 rto = tp->srtt_us ? (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us) : TCP_TIMEOUT_INIT;
            rto <<= icsk->icsk_backoff;
            icsk->icsk_rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
            struct sk_buff *skb = tcp_write_queue_head(sk);
            BUG_ON(!skb);
            const u32 elapsed = tcp_time_stamp - TCP_SKB_CB(skb)->when;
            const u32 remaining = icsk->icsk_rto > elapsed ? icsk->icsk_rto - elapsed : 0;
            if (remaining)
                inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
            else
                tcp_retransmit_timer(sk);
        }
        break;
    default:  // source quench and the rest
        goto out;
    }
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
        // A Fast Open child the user already has is a connection like any.
        if (fastopen && !fastopen->sk)
            break;
        if (!sock_owned_by_user(sk)) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
            tcp_done(sk);
        } else {
            sk->sk_err_soft = err;
        }
        goto out;
    default:
        break;
    }
    if (!sock_owned_by_user(sk) && inet_sk(sk)->recverr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    } else {
        sk->sk_err_soft = err;
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

// A smaller path MTU reached the connection: its route learns it, a send
// that may not be fragmented reports it, and the segment size shrinks
// to fit.
void tcp_v4_mtu_reduced(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    u32 mtu = tcp_sk(sk)->mtu_info;
    struct dst_entry *dst = tcp_v4_pmtu_route(sk, mtu);
    if (!dst)
        return;
    const bool locked = dst_metric(dst, RTAX_LOCK) & (1u << RTAX_MTU);
    if (mtu < dst_mtu(dst) && (inet->pmtudisc == IP_PMTUDISC_DO || (inet->pmtudisc == IP_PMTUDISC_WANT && !locked)))
        sk->sk_err_soft = EMSGSIZE;
    mtu = dst_mtu(dst);
    if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != 4 && inet->pmtudisc != 5 &&
        inet_csk(sk)->icsk_pmtu_cookie > mtu) {
        tcp_sync_mss(sk, mtu);
        // Segments in flight at the old size will not get through.
        tcp_simple_retransmit(sk);
    }
}

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    auto *usin = reinterpret_cast<struct sockaddr_in *>(uaddr);
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    u32 daddr = usin->sin_addr.s_addr;
    // With a source route the first hop is routed to; the peer is the
    // route's last address. The sock lock keeps the options in place.
    const struct ip_options_shared *inet_opt = inet->inet_opt;
    const bool source_routed = inet_opt && inet_opt->opt.srr;
    u32 nexthop = daddr;
    if (source_routed) {
        if (!daddr)
            return -EINVAL;
        nexthop = inet_opt->opt.faddr;
    }
    // The sock keeps the flow it connected with.
    struct flowi4 &fl4 = inet->cork.fl;
    const int oif = sk->sk_bound_dev_if;
    const u8 tos = (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
    fl4 = {};
    fl4.flowi4_oif = oif;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = IPPROTO_TCP;
    fl4.flowi4_flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
    fl4.daddr = nexthop;
    fl4.saddr = inet->inet_saddr;
    fl4.fl4_sport = inet->inet_sport;
    fl4.fl4_dport = usin->sin_port;
    struct rtable *rt;
    int err = 0;
    if (!fl4.daddr || !fl4.saddr) {
        // One plain lookup learns whichever address is missing; the
        // lookup that counts then runs with both, on the sock's own
        // interface and TOS.
        rt = __ip_route_output_key(sock_net(sk), &fl4);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
        } else {
            ip_rt_put(rt);
            fl4.flowi4_oif = oif;
            fl4.flowi4_tos = tos;
        }
    }
    if (!err)
        err = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt);
    if (err) {
        if (err == -ENETUNREACH)
            IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    if (!source_routed)
        daddr = fl4.daddr;
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4.saddr;
    inet->inet_rcv_saddr = inet->inet_saddr;
    if (tp->rx_opt.ts_recent_stamp && inet->inet_daddr != daddr) {
        // The timestamp and sequence of an earlier peer mean nothing to
        // this one (a repaired connection keeps the sequence it was given).
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        if (likely(!tp->repair))
            tp->write_seq = 0;
    }
    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4.daddr == daddr)
        tcp_fetch_timewait_stamp(sk, &rt->dst);
    inet->inet_dport = usin->sin_port;
    inet->inet_daddr = daddr;
    inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet_hash_connect(&tcp_death_row, sk);
    if (err)
        goto failure;
    sk_set_txhash(sk, inet->inet_saddr, inet->inet_daddr, inet->inet_sport, inet->inet_dport);
    // The route was chosen before the local port was: a policy that looks
    // at ports must see the ones the segments will carry.
    if (fl4.fl4_sport != inet->inet_sport || fl4.fl4_dport != inet->inet_dport) {
        ip_rt_put(rt);
        rt = nullptr;
        fl4.fl4_sport = inet->inet_sport;
        fl4.fl4_dport = inet->inet_dport;
        err = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt);
        if (err) {
            rt = nullptr;
            goto failure;
        }
    }
    // The sock takes the route and what its device can do: without the
    // capabilities every segment is built and summed in one linear piece.
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->dst);
    rt = nullptr;
    if (!tp->write_seq && likely(!tp->repair))
        tp->write_seq = secure_tcp_sequence_number(inet->inet_saddr, inet->inet_daddr, inet->inet_sport, usin->sin_port);
    inet->inet_id = (u16)(tp->write_seq ^ jiffies);
    err = tcp_connect(sk);
    if (err)
        goto failure;
    return 0;
failure:
    tcp_set_state(sk, TCP_CLOSE);
    if (rt)
        ip_rt_put(rt);
    dst_release(xchg(&sk->sk_dst_cache, nullptr));
    sk->sk_route_caps = 0;
    inet->inet_dport = 0;
    return err;
}

int tcp_v4_init_sock(struct sock *sk)
{
    tcp_init_sock(sk);
    inet_csk(sk)->icsk_af_ops = &ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    inet_csk_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)))
        sk_wmem_free_skb(sk, skb);
    tp->send_head = nullptr;
    skb_queue_purge(&tp->out_of_order_queue);
    skb_queue_purge(&tp->prequeue);
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    tcp_free_fastopen_req(tp);
    sk_mem_reclaim(sk);
    percpu_counter_dec(&tcp_sockets_allocated);
}


// The ACK for a segment a pending request does not take: for a listener's
// request the handshake's sequence, for a Fast Open child its own.
void tcp_v4_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    const u32 seq = sk->sk_state == TCP_LISTEN ? req->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    tcp_v4_send_ack(skb, seq, req->rcv_nxt, req->rcv_wnd >> req->rcv_wscale, tcp_time_stamp, req->ts_recent, 0,
                    req->no_srccheck ? 1 : 0, ip_hdr(skb)->tos);
}

int tcp_v4_rtx_synack(const struct sock *sk, struct request_sock *req)
{
    return tcp_v4_send_synack(const_cast<struct sock *>(sk), nullptr, nullptr, req, 0, nullptr);
}

void tcp_v4_reqsk_destructor(struct request_sock *req)
{
    kfree(req->opt);
    req->opt = nullptr;
}

struct request_sock_ops tcp_request_sock_ops = {
    .family = PF_INET,
    .obj_size = sizeof(struct request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_v4_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

struct timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

const struct inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .mtu_reduced = tcp_v4_mtu_reduced,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(struct iphdr),
    .sockaddr_len = sizeof(struct sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
};

}  // extern "C"

// ---- /proc/net/tcp ----

namespace {

constexpr int TMPSZ = 150;

void tcp_pad(struct seq_file *seq, size_t start)
{
    size_t used = seq->count - start;
    if (used < TMPSZ - 1)
        seq_printf(seq, "%*s", (int)(TMPSZ - 1 - used), "");
    seq_putc(seq, '\n');
}

u32 sock_uid(struct sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        return file_inode(sk->sk_socket->file)->i_uid;
    return 0;
}

void get_tcp4_sock(struct sock *sk, struct seq_file *f, int i)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct inet_sock *inet = inet_sk(sk);
    int timer_active;
    unsigned long timer_expires;
    if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        timer_active = 1;
        timer_expires = icsk->icsk_timeout;
    } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->icsk_timeout;
    } else if (timer_pending(&icsk->icsk_keepalive_timer)) {
        timer_active = 2;
        timer_expires = icsk->icsk_keepalive_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = jiffies;
    }
    int rx_queue = sk->sk_state == TCP_LISTEN ? sk->sk_ack_backlog : (int)(tp->rcv_nxt - tp->copied_seq);
    if (rx_queue < 0)
        rx_queue = 0;
    long when = (long)(timer_expires - jiffies);
    if (when < 0)
        when = 0;
    size_t start = f->count;
    seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
               inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, ntohs(inet->inet_dport), sk->sk_state,
               tp->write_seq - tp->snd_una, rx_queue, timer_active, (unsigned long)when / (HZ / 100),
               icsk->icsk_retransmits, sock_uid(sk), icsk->icsk_probes_out, sock_i_ino(sk),
               atomic_read(&sk->sk_refcnt), sk, (unsigned long)icsk->icsk_rto / (HZ / 100),
               (unsigned long)icsk->icsk_ack.ato / (HZ / 100),
               (unsigned)((icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong), tp->snd_cwnd,
               sk->sk_state == TCP_LISTEN ? (icsk->icsk_accept_queue.fastopenq ? icsk->icsk_accept_queue.fastopenq->max_qlen : 0)
                                          : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh));
    tcp_pad(f, start);
}

void get_openreq4(const struct request_sock *req, struct seq_file *f, int i, u32 uid)
{
    long ttd = (long)(req->rsk_timer.expires - jiffies);
    if (ttd < 0)
        ttd = 0;
    size_t start = f->count;
    seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i, req->loc_addr,
               req->loc_port, req->rmt_addr, ntohs(req->rmt_port), TCP_SYN_RECV, 0, 0, 1,
               (unsigned long)ttd / (HZ / 100), req->num_timeout, uid, 0, 0, 0, req);
    tcp_pad(f, start);
}

void get_timewait4(const struct inet_timewait_sock *tw, struct seq_file *f, int i)
{
    long delta = (long)(tw->tw_timer.expires - jiffies);
    if (delta < 0)
        delta = 0;
    size_t start = f->count;
    seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i, tw->tw_rcv_saddr,
               tw->tw_num, tw->tw_daddr, ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3,
               (unsigned long)delta / (HZ / 100), 0, 0, 0, 0, atomic_read(&tw->tw_refcnt), tw);
    tcp_pad(f, start);
}

// The listing is read in pieces: the iterator remembers where the last
// read stopped (which table, bucket, and how many entries into it) so the
// next read resumes in that bucket instead of walking from the start. It
// holds at most one bucket lock between start and stop, and inside a
// listener's request table also that listener's SYN-wait lock.
enum tcp_seq_states { TCP_SEQ_STATE_LISTENING, TCP_SEQ_STATE_OPENREQ, TCP_SEQ_STATE_ESTABLISHED };

struct tcp_iter_state {
    struct seq_net_private p;
    int family;
    enum tcp_seq_states state;
    struct sock *syn_wait_sk;  // the listener whose requests are being shown
    int bucket;                // listening or established bucket
    int offset;                // entries shown from this bucket
    u32 sbucket;               // slot of the request table
    int num;                   // line number of the current entry
    u32 uid;                   // owner of syn_wait_sk
    loff_t last_pos;
};

struct tcp_seq_afinfo {
    const char *name;
    int family;
    const struct file_operations *seq_fops;
    struct seq_operations seq_ops;
};

struct sock *nulls_sock(struct hlist_nulls_node *n)
{
    return is_a_nulls(n) ? nullptr : container_of(n, struct sock, sk_nulls_node);
}

struct sock *sock_after(struct sock *sk) { return nulls_sock(sk->sk_nulls_node.next); }

struct tcp_iter_state *iter_state(struct seq_file *seq) { return static_cast<struct tcp_iter_state *>(seq->private_); }

bool iter_wants(struct tcp_iter_state *st, struct seq_file *seq, struct sock *sk)
{
    return sk->sk_family == st->family && sock_net(sk) == seq_file_net(seq);
}

// The next request of the family from req on, slot by slot.
struct request_sock *next_request(struct tcp_iter_state *st, struct listen_sock *lopt, struct request_sock *req)
{
    for (;;) {
        for (; req; req = req->dl_next)
            if (!req->rsk_ops || req->rsk_ops->family == st->family)
                return req;
        if (++st->sbucket >= lopt->nr_table_entries)
            return nullptr;
        req = lopt->syn_table[st->sbucket];
    }
}

// Enters sk's request table when it has requests; on a request found the
// SYN-wait lock stays held.
struct request_sock *enter_requests(struct tcp_iter_state *st, struct sock *sk)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    spin_lock(&queue->syn_wait_lock);
    struct listen_sock *lopt = queue->listen_opt;
    if (lopt && reqsk_queue_len(queue)) {
        st->uid = sock_uid(sk);
        st->syn_wait_sk = sk;
        st->sbucket = 0;
        struct request_sock *req = next_request(st, lopt, lopt->syn_table[0]);
        if (req) {
            st->state = TCP_SEQ_STATE_OPENREQ;
            return req;
        }
    }
    spin_unlock(&queue->syn_wait_lock);
    return nullptr;
}

// The entry after cur among the listeners and their requests (from the
// start of st->bucket when cur is none).
void *listening_get_next(struct seq_file *seq, void *cur)
{
    struct tcp_iter_state *st = iter_state(seq);
    struct inet_hashinfo *h = &tcp_hashinfo;
    struct inet_listen_hashbucket *ilb = &h->listening_hash[st->bucket];
    struct sock *sk;
    if (!cur) {
        spin_lock_bh(&ilb->lock);
        st->offset = 0;
        sk = nulls_sock(ilb->head.first);
    } else {
        ++st->num;
        ++st->offset;
        if (st->state == TCP_SEQ_STATE_OPENREQ) {
            struct request_sock_queue *queue = &inet_csk(st->syn_wait_sk)->icsk_accept_queue;
            struct request_sock *req =
                next_request(st, queue->listen_opt, static_cast<struct request_sock *>(cur)->dl_next);
            if (req)
                return req;
            st->state = TCP_SEQ_STATE_LISTENING;
            spin_unlock(&queue->syn_wait_lock);
            sk = sock_after(st->syn_wait_sk);
        } else {
            struct sock *lsk = static_cast<struct sock *>(cur);
            if (struct request_sock *req = enter_requests(st, lsk))
                return req;
            sk = sock_after(lsk);
        }
    }
    for (;;) {
        for (; sk; sk = sock_after(sk))
            if (iter_wants(st, seq, sk))
                return sk;
        spin_unlock_bh(&ilb->lock);
        st->offset = 0;
        if (++st->bucket >= INET_LHTABLE_SIZE)
            return nullptr;
        ilb = &h->listening_hash[st->bucket];
        spin_lock_bh(&ilb->lock);
        sk = nulls_sock(ilb->head.first);
    }
}

void *listening_get_idx(struct seq_file *seq, loff_t *pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    st->bucket = 0;
    st->offset = 0;
    void *rc = listening_get_next(seq, nullptr);
    while (rc && *pos) {
        rc = listening_get_next(seq, rc);
        --*pos;
    }
    return rc;
}

// The first entry of the family from st->bucket of the established hash
// on; empty buckets are passed without taking their lock.
void *established_get_first(struct seq_file *seq)
{
    struct tcp_iter_state *st = iter_state(seq);
    struct inet_hashinfo *h = &tcp_hashinfo;
    st->offset = 0;
    for (; st->bucket <= (int)h->ehash_mask; ++st->bucket) {
        struct inet_ehash_bucket *head = &h->ehash[st->bucket];
        if (hlist_nulls_empty(&head->chain))
            continue;
        spinlock_t *lock = inet_ehash_lockp(h, (unsigned)st->bucket);
        spin_lock_bh(lock);
        for (struct sock *sk = nulls_sock(head->chain.first); sk; sk = sock_after(sk))
            if (iter_wants(st, seq, sk))
                return sk;
        spin_unlock_bh(lock);
    }
    return nullptr;
}

void *established_get_next(struct seq_file *seq, void *cur)
{
    struct tcp_iter_state *st = iter_state(seq);
    ++st->num;
    ++st->offset;
    for (struct sock *sk = sock_after(static_cast<struct sock *>(cur)); sk; sk = sock_after(sk))
        if (iter_wants(st, seq, sk))
            return sk;
    spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned)st->bucket));
    ++st->bucket;
    return established_get_first(seq);
}

void *established_get_idx(struct seq_file *seq, loff_t pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    st->bucket = 0;
    void *rc = established_get_first(seq);
    while (rc && pos) {
        rc = established_get_next(seq, rc);
        --pos;
    }
    return rc;
}

// The entry at pos counted from the first, walking from the beginning.
void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    st->state = TCP_SEQ_STATE_LISTENING;
    void *rc = listening_get_idx(seq, &pos);
    if (!rc) {
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        rc = established_get_idx(seq, pos);
    }
    return rc;
}

// Resumes where the last read stopped: the same bucket, skipping as many
// entries as were shown from it.
void *tcp_seek_last_pos(struct seq_file *seq)
{
    struct tcp_iter_state *st = iter_state(seq);
    int offset = st->offset;
    const int orig_num = st->num;
    void *rc = nullptr;
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
    case TCP_SEQ_STATE_LISTENING:
        if (st->bucket >= INET_LHTABLE_SIZE)
            break;
        st->state = TCP_SEQ_STATE_LISTENING;
        rc = listening_get_next(seq, nullptr);
        while (offset-- > 0 && rc)
            rc = listening_get_next(seq, rc);
        if (rc)
            break;
        st->bucket = 0;
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        offset = 0;
        [[fallthrough]];
    case TCP_SEQ_STATE_ESTABLISHED:
        if (st->bucket > (int)tcp_hashinfo.ehash_mask)
            break;
        rc = established_get_first(seq);
        while (offset-- > 0 && rc)
            rc = established_get_next(seq, rc);
    }
    st->num = orig_num;
    return rc;
}

void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    void *rc;
    if (*pos && *pos == st->last_pos) {
        rc = tcp_seek_last_pos(seq);
        if (rc)
            goto out;
    }
    st->state = TCP_SEQ_STATE_LISTENING;
    st->num = 0;
    st->bucket = 0;
    st->offset = 0;
    rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
out:
    st->last_pos = *pos;
    return rc;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    void *rc = nullptr;
    if (v == SEQ_START_TOKEN) {
        rc = tcp_get_idx(seq, 0);
    } else {
        switch (st->state) {
        case TCP_SEQ_STATE_OPENREQ:
        case TCP_SEQ_STATE_LISTENING:
            rc = listening_get_next(seq, v);
            if (!rc) {
                st->state = TCP_SEQ_STATE_ESTABLISHED;
                st->bucket = 0;
                st->offset = 0;
                rc = established_get_first(seq);
            }
            break;
        case TCP_SEQ_STATE_ESTABLISHED:
            rc = established_get_next(seq, v);
            break;
        }
    }
    ++*pos;
    st->last_pos = *pos;
    return rc;
}

void tcp_seq_stop(struct seq_file *seq, void *v)
{
    struct tcp_iter_state *st = iter_state(seq);
    if (!v || v == SEQ_START_TOKEN)
        return;
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
        spin_unlock(&inet_csk(st->syn_wait_sk)->icsk_accept_queue.syn_wait_lock);
        [[fallthrough]];
    case TCP_SEQ_STATE_LISTENING:
        spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
        break;
    case TCP_SEQ_STATE_ESTABLISHED:
        spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned)st->bucket));
        break;
    }
}

int tcp4_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        size_t start = seq->count;
        seq_puts(seq,
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        tcp_pad(seq, start);
        return 0;
    }
    struct tcp_iter_state *st = iter_state(seq);
    if (st->state == TCP_SEQ_STATE_OPENREQ) {
        get_openreq4(static_cast<const struct request_sock *>(v), seq, st->num, st->uid);
        return 0;
    }
    auto *sk = static_cast<struct sock *>(v);
    if (sk->sk_state == TCP_TIME_WAIT)
        get_timewait4(inet_twsk(sk), seq, st->num);
    else
        get_tcp4_sock(sk, seq, st->num);
    return 0;
}

int tcp_seq_open(struct inode *inode, struct file *file)
{
    auto *afinfo = static_cast<struct tcp_seq_afinfo *>(PDE_DATA(inode));
    int err = seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct tcp_iter_state));
    if (err < 0)
        return err;
    struct tcp_iter_state *st = iter_state(static_cast<struct seq_file *>(file->private_data));
    st->family = afinfo->family;
    st->last_pos = 0;
    return 0;
}

const struct file_operations tcp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tcp_seq_open,
    .release = seq_release_net,
};

struct tcp_seq_afinfo tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = {.start = nullptr, .stop = nullptr, .next = nullptr, .show = tcp4_seq_show},
};

int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo)
{
    afinfo->seq_ops.start = tcp_seq_start;
    afinfo->seq_ops.next = tcp_seq_next;
    afinfo->seq_ops.stop = tcp_seq_stop;
    if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}

void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo)
{
    remove_proc_entry(afinfo->name, net->proc_net);
}

int tcp4_proc_init_net(struct net *net) { return tcp_proc_register(net, &tcp4_seq_afinfo); }
void tcp4_proc_exit_net(struct net *net) { tcp_proc_unregister(net, &tcp4_seq_afinfo); }

struct pernet_operations tcp4_net_ops = {
    .init = tcp4_proc_init_net,
    .exit = tcp4_proc_exit_net,
};

}  // namespace

extern "C" int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_ops); }
extern "C" void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_net_ops); }

// "thash_entries=": the established-hash size, in any base; a value that
// does not parse leaves the size drawn from memory.
static unsigned long thash_entries;

static int __init set_thash_entries(char *str)
{
    unsigned long v;
    if (!str || kstrtoul(str, 0, &v))
        return 0;
    thash_entries = v;
    return 1;
}
__setup("thash_entries=", set_thash_entries);

// The established-hash lock count grows with the processors that may run.
static unsigned int tcp_ehash_lock_count(void)
{
    unsigned int cpus = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        cpus++;
    if (cpus >= 32)
        return 4096;
    if (cpus >= 16)
        return 2048;
    if (cpus >= 8)
        return 1024;
    if (cpus >= 4)
        return 512;
    return 256;
}

// The hash tables are sized from memory: one established bucket per
// 128 KiB, as many bind buckets (at most 65536), a lock per few buckets.
extern "C" void tcp_v4_init(void)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    inet_hashinfo_init(h);
    if (register_pernet_subsys(&tcp_sk_ops))
        panic("Failed to create the TCP control socket.\n");
    h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    h->ehash = static_cast<struct inet_ehash_bucket *>(alloc_large_system_hash(
        "TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0, nullptr, &h->ehash_mask, 0,
        thash_entries ? 0 : 524288));
    for (unsigned int i = 0; i <= h->ehash_mask; i++)
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].chain, i);
    unsigned int n = h->ehash_mask + 1;
    const unsigned int nlocks = tcp_ehash_lock_count();
    h->ehash_locks = static_cast<spinlock_t *>(kmalloc(nlocks * sizeof(spinlock_t), GFP_KERNEL));
    if (!h->ehash_locks)
        panic("TCP: failed to alloc ehash_locks");
    for (unsigned int i = 0; i < nlocks; i++)
        spin_lock_init(&h->ehash_locks[i]);
    h->ehash_locks_mask = nlocks - 1;
    unsigned int bmask;
    h->bhash = static_cast<struct inet_bind_hashbucket *>(alloc_large_system_hash(
        "TCP bind", sizeof(struct inet_bind_hashbucket), n, 17, 0, nullptr, &bmask, 0, 65536));
    unsigned int nb = bmask + 1;
    for (unsigned int i = 0; i < nb; i++) {
        spin_lock_init(&h->bhash[i].lock);
        INIT_HLIST_HEAD(&h->bhash[i].chain);
    }
    h->bhash_size = nb;
    tcp_death_row.sysctl_max_tw_buckets = (int)(n / 2);
    sysctl_tcp_max_orphans = (int)(n / 2);
    sysctl_tcp_max_syn_backlog = (int)(n / 256) > 128 ? (int)(n / 256) : 128;
    printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", n, nb);
}
