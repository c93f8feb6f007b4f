// The small states of TCP: time-wait remnants and the segments they
// answer, pending requests completing their handshake, and the child sock
// made from a request.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/module.h>
#include <vexlo/slab.h>

extern "C" {

int sysctl_tcp_rfc1337;
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_tw_reuse;

int sysctl_tcp_invalid_ratelimit = HZ / 2;

// Whether a reply to an out-of-window segment must be held back: a reply
// went out less than "tcp_invalid_ratelimit" ago. Segments with data and
// no SYN are never held back (they cannot be part of an ACK loop).
bool tcp_oow_rate_limited(struct net *, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time)
{
    if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !tcp_hdr(skb)->syn)
        goto not_limited;
    if (*last_oow_ack_time) {
        s32 elapsed = (s32)(tcp_time_stamp - *last_oow_ack_time);
        if (0 <= elapsed && elapsed < sysctl_tcp_invalid_ratelimit) {
            NET_INC_STATS(mib_idx);
            return true;
        }
    }
not_limited:
    *last_oow_ack_time = tcp_time_stamp;
    return false;
}

// Whether an active open may take over a remnant's four-tuple: only with
// timestamps to tell the connections apart, and, when the connect search
// met the remnant itself, only with "tcp_tw_reuse" and a stamp over a
// second old. The new connection starts beyond anything the old one sent.
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
    const struct tcp_timewait_sock *tcptw = tcp_twsk(sktw);
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcptw->tw_ts_recent_stamp &&
        (!twp || (sysctl_tcp_tw_reuse && get_seconds() - (unsigned long)tcptw->tw_ts_recent_stamp > 1))) {
        tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
        if (tp->write_seq == 0)
            tp->write_seq = 1;
        tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
        tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
        atomic_inc(&sktw->sk_refcnt);
        return 1;
    }
    return 0;
}

void tcp_twsk_destructor(struct sock *) {}

// The connection leaves its full sock for a remnant (or simply closes
// when none can be made).
void tcp_time_wait(struct sock *sk, int state, int timeo)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    bool recycle_ok = false;
    if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
        recycle_ok = tcp_remember_stamp(sk);
    struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &tcp_death_row, state);
    if (tw) {
        struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
        const int rto = ((int)icsk->icsk_rto << 2) - ((int)icsk->icsk_rto >> 1);
        tw->tw_transparent = inet_sk(sk)->transparent;
        tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
        tcptw->tw_rcv_nxt = tp->rcv_nxt;
        tcptw->tw_snd_nxt = tp->snd_nxt;
        tcptw->tw_rcv_wnd = tcp_receive_window(tp);
        tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
        tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
        tcptw->tw_ts_offset = tp->tsoffset;
        tcptw->tw_last_oow_ack_time = 0;
        if (timeo < rto)
            timeo = rto;
        if (recycle_ok) {
            tw->tw_timeout = rto;
        } else {
            tw->tw_timeout = TCP_TIMEWAIT_LEN;
            if (state == TCP_TIME_WAIT)
                timeo = TCP_TIMEWAIT_LEN;
        }
        inet_twsk_schedule(tw, timeo);
        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
        inet_twsk_put(tw);
    } else {
        NET_INC_STATS(TCPEXT_MIB_TCPTIMEWAITOVERFLOW);
    }
    tcp_update_metrics(sk);
    tcp_done(sk);
}

namespace {

// PAWS against a recent timestamp taken age_s seconds ago: an older TSval
// is refused unless the recent value is too old to trust, is 0, or the
// segment is a reset after a quiet minute.
bool paws_reject(u32 ts_recent, u32 tsval, long age_s, bool rst)
{
    if ((s32)(ts_recent - tsval) <= 0)
        return false;
    if (age_s >= TCP_PAWS_24DAYS || !ts_recent)
        return false;
    if (rst && age_s >= TCP_PAWS_MSL)
        return false;
    return true;
}

// The window test of the mini-socks: the segment starts at the window's
// start, overlaps the window, or is an empty segment at its very end.
bool mini_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
    if (seq == s_win)
        return true;
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    return seq == e_win && seq == end_seq;
}

enum tcp_tw_status tw_ack_unless_limited(struct inet_timewait_sock *tw, const struct sk_buff *skb, int mib_idx)
{
    if (!tcp_oow_rate_limited(tw->tw_net, skb, mib_idx, &tcp_twsk(tw)->tw_last_oow_ack_time))
        return TCP_TW_ACK;
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

}  // namespace

// A segment for a remnant: what to answer, if anything. After TCP_TW_ACK
// and TCP_TW_SYN the caller still holds its reference to the remnant;
// every other result has released it.
int tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
    struct tcp_options_received tmp_opt = {};
    bool paws = false;
    if (th->doff > sizeof(*th) / 4 && tcptw->tw_ts_recent_stamp) {
        tcp_parse_options(skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
            paws = paws_reject(tcptw->tw_ts_recent, tmp_opt.rcv_tsval,
                               (long)get_seconds() - tcptw->tw_ts_recent_stamp, th->rst);
        }
    }
    const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    if (tw->tw_substate == TCP_FIN_WAIT2) {
        if (paws || !mini_in_window(tcb->seq, tcb->end_seq, tcptw->tw_rcv_nxt,
                                    tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
            return tw_ack_unless_limited(tw, skb, TCPEXT_MIB_TCPACKSKIPPEDFINWAIT2);
        if (th->rst)
            goto kill;
        if (th->syn && !before(tcb->seq, tcptw->tw_rcv_nxt))
            goto kill_with_rst;
        if (!th->ack || !after(tcb->end_seq, tcptw->tw_rcv_nxt) || tcb->end_seq == tcb->seq) {
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        // New data after our FIN cannot be delivered; only the peer's FIN
        // itself moves the remnant on.
        if (!th->fin || tcb->end_seq != tcptw->tw_rcv_nxt + 1)
            goto kill_with_rst;
        tw->tw_substate = TCP_TIME_WAIT;
        tcptw->tw_rcv_nxt = tcb->end_seq;
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
        }
        if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp && tcp_tw_remember_stamp(tw))
            inet_twsk_reschedule(tw, tw->tw_timeout);
        else
            inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    // TIME-WAIT: the next expected segment, empty or a reset.
    if (!paws && tcb->seq == tcptw->tw_rcv_nxt && (tcb->seq == tcb->end_seq || th->rst)) {
        if (th->rst && !sysctl_tcp_rfc1337) {
kill:
            inet_twsk_deschedule(tw);
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }
    // A new SYN beyond the old connection opens a new one over the pair.
    if (th->syn && !th->rst && !th->ack && !paws &&
        (after(tcb->seq, tcptw->tw_rcv_nxt) ||
         (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
        u32 isn = tcptw->tw_snd_nxt + 65535 + 2;
        if (isn == 0)
            isn++;
        TCP_SKB_CB(skb)->when = isn;
        return TCP_TW_SYN;
    }
    if (paws)
        NET_INC_STATS(TCPEXT_MIB_PAWSESTAB);
    if (!th->rst) {
        // Duplicates of the peer's FIN and late segments get the last ACK
        // again, and keep the remnant for another full period.
        if (paws || th->ack)
            inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
        return tw_ack_unless_limited(tw, skb, TCPEXT_MIB_TCPACKSKIPPEDTIMEWAIT);
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
kill_with_rst:
    inet_twsk_deschedule(tw);
    inet_twsk_put(tw);
    return TCP_TW_RST;
}

// The child of a completed handshake, made from the listener and the
// request, with its connection state set from both ends' ISNs.
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
    struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
    if (!newsk)
        return nullptr;
    struct tcp_sock *newtp = tcp_sk(newsk);
    struct inet_connection_sock *newicsk = inet_csk(newsk);
    newtp->pred_flags = 0;
    newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = req->rcv_isn + 1;
    newtp->segs_in = newtp->segs_out = 0;
    newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = req->snt_isn + 1;
    newtp->write_seq = newtp->pushed_seq = newtp->snd_nxt;
    newtp->bytes_received = newtp->bytes_acked = 0;
    skb_queue_head_init(&newtp->out_of_order_queue);
    skb_queue_head_init(&newtp->prequeue);
    INIT_LIST_HEAD(&newtp->tsq_node);
    newtp->ucopy_task = nullptr;
    newtp->ucopy_len = newtp->ucopy_memory = 0;
    newtp->send_head = nullptr;
    newtp->fastopen_req = nullptr;
    newtp->fastopen_rsk = nullptr;
    tcp_init_xmit_timers(newsk);
    newtp->srtt_us = 0;
    newtp->mdev_us = TCP_TIMEOUT_INIT * 1000;
    newtp->mdev_max_us = newtp->rttvar_us = 0;
    newicsk->icsk_rto = TCP_TIMEOUT_INIT;
    newtp->packets_out = newtp->retrans_out = newtp->sacked_out = newtp->lost_out = newtp->fackets_out = 0;
    newtp->total_retrans = req->num_retrans;
    newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tcp_enable_early_retrans(newtp);
    newtp->tlp_high_seq = 0;
    newtp->last_oow_ack_time = 0;
    newtp->snd_cwnd = TCP_INIT_CWND;
    newtp->snd_cwnd_cnt = 0;
    newtp->snd_cwnd_used = 0;
    newtp->snd_cwnd_stamp = tcp_time_stamp;
    newtp->prior_cwnd = newtp->prior_ssthresh = 0;
    newtp->undo_marker = 0;
    newtp->urg_data = 0;
    newtp->lsndtime = req->snt_synack;
    newtp->rcv_tstamp = tcp_time_stamp;
    newtp->retrans_stamp = 0;
    newicsk->icsk_ack.lrcvtime = tcp_time_stamp;
    newicsk->icsk_ca_state = TCP_CA_Open;
    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));
    newtp->rx_opt.saw_tstamp = 0;
    newtp->rx_opt.tstamp_ok = req->tstamp_ok;
    newtp->rx_opt.sack_ok = req->sack_ok ? (TCP_SACK_SEEN | (sysctl_tcp_fack ? TCP_FACK_ENABLED : 0)) : 0;
    newtp->rx_opt.dsack = 0;
    newtp->highest_sack = nullptr;
    newtp->lost_retrans_low = 0;
    newtp->frto = 0;
    memset(newtp->recv_sack_cache, 0, sizeof(newtp->recv_sack_cache));
    newtp->rx_opt.wscale_ok = req->wscale_ok;
    newtp->window_clamp = req->window_clamp;
    newtp->rcv_ssthresh = req->rcv_wnd;
    newtp->rcv_wnd = req->rcv_wnd;
    if (newtp->rx_opt.wscale_ok) {
        newtp->rx_opt.snd_wscale = req->snd_wscale;
        newtp->rx_opt.rcv_wscale = req->rcv_wscale;
    } else {
        newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
        newtp->window_clamp = newtp->window_clamp < 65535 ? newtp->window_clamp : 65535;
    }
    newtp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
    newtp->max_window = newtp->snd_wnd;
    newtp->snd_wl1 = req->rcv_isn;
    if (newtp->rx_opt.tstamp_ok) {
        newtp->rx_opt.ts_recent = req->ts_recent;
        newtp->rx_opt.ts_recent_stamp = (long)get_seconds();
        newtp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        newtp->rx_opt.ts_recent_stamp = 0;
        newtp->tcp_header_len = sizeof(struct tcphdr);
    }
    newtp->tsoffset = 0;
    newtp->rx_opt.mss_clamp = req->mss;
    newtp->ecn_flags = req->ecn_ok ? TCP_ECN_OK : 0;
    newtp->syn_data_acked = 0;
    newtp->rx_opt.num_sacks = 0;
    if (skb->len >= (unsigned)TCP_MSS_DEFAULT + newtp->tcp_header_len)
        newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
    TCP_INC_STATS(TCP_MIB_PASSIVEOPENS);
    return newsk;
}

// A request's receive window, clamp and scale, from the route and the
// listener's receive buffer.
void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk, const struct dst_entry *dst)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const int full_space = tcp_full_space(sk);
    u32 mss = dst_metric(dst, RTAX_ADVMSS);
    if (!mss)
        mss = dst->ops->default_advmss ? dst->ops->default_advmss(dst) : dst_mtu(dst) - 40;
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
        mss = tp->rx_opt.user_mss;
    req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (req->window_clamp > (u32)full_space || req->window_clamp == 0))
        req->window_clamp = (u32)full_space;
    u8 rcv_wscale;
    tcp_select_initial_window(full_space, mss - (req->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), &req->rcv_wnd,
                              &req->window_clamp, req->wscale_ok, &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
    req->rcv_wscale = rcv_wscale & 0xf;
}

// The child's congestion control: the one its route names if it can be
// had, else the listener's when chosen by socket option, else the default.
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const u32 key = dst_metric(dst, RTAX_CC_ALGO);
    bool ca_got_dst = false;
    if (key) {
        struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
        if (ca && (!ca->owner || try_module_get(ca->owner))) {
            // Routes carry no lock bits for this metric here.
            icsk->icsk_ca_dst_locked = 0;
            icsk->icsk_ca_ops = ca;
            ca_got_dst = true;
        }
    }
    const struct tcp_congestion_ops *lca = icsk->icsk_ca_ops;
    if (!ca_got_dst && (!icsk->icsk_ca_setsockopt || !lca || (lca->owner && !try_module_get(lca->owner))))
        tcp_assign_congestion_control(sk);
    tcp_set_ca_state(sk, TCP_CA_Open);
}

// A segment for a pending request (or for a passive Fast Open child still
// in SYN-RECEIVED, with fastopen set): a repeated SYN gets the SYN-ACK
// again, the handshake's ACK makes the child. Returns the child (locked),
// the sock given (which then answers or processes the segment itself), or
// none when the segment was consumed or dropped.
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    u8 flg = tcp_flag_byte(th) & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
    struct tcp_options_received tmp_opt = {};
    bool paws = false;
    if (th->doff > sizeof(struct tcphdr) / 4) {
        tcp_parse_options(skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            // The request's recent timestamp counts as taken one second,
            // doubled per time-out, ago.
            paws = paws_reject(req->ts_recent, tmp_opt.rcv_tsval, (long)(1L << req->num_timeout), th->rst);
        }
    }
    // The peer lost our SYN-ACK and sends its SYN again.
    if (tcb->seq == req->rcv_isn && flg == TCPHDR_SYN && !paws) {
        if (!tcp_oow_rate_limited(sock_net(sk), skb, TCPEXT_MIB_TCPACKSKIPPEDSYNRECV, &req->last_oow_ack_time) &&
            !inet_rtx_syn_ack(sk, req)) {
            unsigned long timeo = (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout;
            if (timeo > TCP_RTO_MAX)
                timeo = TCP_RTO_MAX;
            if (!fastopen)
                (void)mod_timer_pending(&req->rsk_timer, jiffies + timeo);
            else
                req->rsk_timer.expires = jiffies + timeo;
        }
        return nullptr;
    }
    // An ACK of something we never sent: the listener resets it.
    if ((flg & TCPHDR_ACK) && !fastopen && tcb->ack_seq != req->snt_isn + 1)
        return sk;
    if (paws || !mini_in_window(tcb->seq, tcb->end_seq, req->rcv_nxt, req->rcv_nxt + req->rcv_wnd)) {
        if (!(flg & TCPHDR_RST))
            req->rsk_ops->send_ack(sk, skb, req);
        if (paws)
            NET_INC_STATS(TCPEXT_MIB_PAWSESTAB);
        return nullptr;
    }
    if (tmp_opt.saw_tstamp && !after(tcb->seq, req->rcv_nxt))
        req->ts_recent = tmp_opt.rcv_tsval;
    // The SYN lies before the window.
    if (tcb->seq == req->rcv_isn)
        flg &= (u8)~TCPHDR_SYN;
    if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
        TCP_INC_STATS(TCP_MIB_ATTEMPTFAILS);
        goto embryonic_reset;
    }
    if (!(flg & TCPHDR_ACK))
        return nullptr;
    if (fastopen)
        return sk;
    // With defer-accept a bare ACK waits for data.
    if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept && tcb->end_seq == req->rcv_isn + 1) {
        req->acked = 1;
        NET_INC_STATS(TCPEXT_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }
    {
        struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
        if (child) {
            inet_csk_reqsk_queue_add(sk, req, child);
            return child;
        }
    }
    // The child could not be made: by default the request stays under its
    // timer and a later ACK tries again.
    if (!sysctl_tcp_abort_on_overflow) {
        req->acked = 1;
        return nullptr;
    }
embryonic_reset:
    if (!(flg & TCPHDR_RST))
        req->rsk_ops->send_reset(sk, skb);
    else if (fastopen) {
        reqsk_fastopen_remove(sk, req, true);
        tcp_reset(sk);
    }
    if (!fastopen) {
        inet_csk_reqsk_queue_drop(sk, req);
        NET_INC_STATS(TCPEXT_MIB_EMBRYONICRSTS);
    }
    return nullptr;
}

// The child takes the segment that made it; the listener's reader is
// woken when the child reached a new state. A child its user owns gets the
// segment on its backlog. Unlocks and releases the child.
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
    int ret = 0;
    int state = child->sk_state;
    if (!sock_owned_by_user(child)) {
        ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent);
    } else {
        // The segment outlives the receive section: its route must be
        // counted.
        tcp_skb_dst_force(skb);
        __sk_add_backlog(child, skb);
    }
    bh_unlock_sock(child);
    sock_put(child);
    return ret;
}

}  // extern "C"
