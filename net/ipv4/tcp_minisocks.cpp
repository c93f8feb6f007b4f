// The small states of TCP: time-wait remnants and the segments they
// answer, pending requests completing their handshake, and the child sock
// made from a request.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/module.h>
#include <vexlo/slab.h>

enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };

extern "C" {

int sysctl_tcp_rfc1337;
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_tw_reuse;

// Whether an active open may take over a remnant's port pair.
int tcp_twsk_unique(struct sock *sk, struct inet_timewait_sock *tw)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tw->tw_ts_recent_stamp && sysctl_tcp_tw_reuse &&
        get_seconds() - (unsigned long)tw->tw_ts_recent_stamp > 1) {
        tp->write_seq = tw->tw_snd_nxt + 65535 + 2;
        if (!tp->write_seq)
            tp->write_seq = 1;
        tp->rx_opt.ts_recent = tw->tw_ts_recent;
        tp->rx_opt.ts_recent_stamp = tw->tw_ts_recent_stamp;
        return 1;
    }
    return 0;
}

// The connection leaves its full sock for a remnant (or simply closes
// when none can be made).
void tcp_time_wait(struct sock *sk, int state, int timeo)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    tcp_update_metrics(sk);
    struct inet_timewait_sock *tw = inet_twsk_alloc(sk, state);
    if (tw) {
        const int rto = (int)inet_csk(sk)->icsk_rto;
        tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
        tw->tw_rcv_nxt = tp->rcv_nxt;
        tw->tw_snd_nxt = tp->snd_nxt;
        tw->tw_rcv_wnd = tcp_receive_window(tp);
        tw->tw_ts_recent = tp->rx_opt.ts_recent;
        tw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
        tw->tw_ts_offset = tp->tsoffset;
        tw->tw_timeout = TCP_TIMEWAIT_LEN;
        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
        if (timeo < rto * 4 - rto / 2)
            timeo = rto * 4 - rto / 2;
        if (state == TCP_TIME_WAIT)
            timeo = TCP_TIMEWAIT_LEN;
        inet_twsk_schedule(tw, timeo);
    } else {
        NET_INC_STATS(LINUX_MIB_TCPTIMEWAITOVERFLOW);
    }
    tcp_done(sk);
}

// A segment for a remnant: what to answer, if anything. The caller keeps
// its reference to the remnant and drops it afterwards.
int tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_options_received tmp_opt = {};
    bool paws_reject = false;
    if (th->doff > sizeof(*th) / 4 && tw->tw_ts_recent_stamp) {
        tcp_parse_options(skb, &tmp_opt, 0);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.ts_recent = tw->tw_ts_recent;
            paws_reject = (s32)(tw->tw_ts_recent - tmp_opt.rcv_tsval) > TCP_PAWS_WINDOW && !th->rst;
        }
    }
    const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    if (tw->tw_substate == TCP_FIN_WAIT2) {
        // Out-of-window or reset: end it; new data is refused with a reset.
        if (paws_reject || !(tcb->seq == tcb->end_seq || (!after(tcb->seq, tw->tw_rcv_nxt + tw->tw_rcv_wnd) &&
                                                          !before(tcb->end_seq, tw->tw_rcv_nxt))))
            return TCP_TW_ACK;
        if (th->rst)
            goto kill;
        if (th->syn && !before(tcb->seq, tw->tw_rcv_nxt))
            goto kill_with_rst;
        if (!th->ack || !after(tcb->end_seq, tw->tw_rcv_nxt) || tcb->end_seq == tcb->seq) {
            return TCP_TW_SUCCESS;
        }
        if (!th->fin || tcb->end_seq != tw->tw_rcv_nxt + 1)
            goto kill_with_rst;
        // The peer's FIN: the remnant enters TIME-WAIT.
        tw->tw_substate = TCP_TIME_WAIT;
        tw->tw_rcv_nxt = tcb->end_seq;
        if (tmp_opt.saw_tstamp) {
            tw->tw_ts_recent_stamp = (long)get_seconds();
            tw->tw_ts_recent = tmp_opt.rcv_tsval;
        }
        inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    // TIME-WAIT.
    if (!paws_reject && tcb->seq == tw->tw_rcv_nxt && (tcb->seq == tcb->end_seq || th->rst)) {
        if (th->rst) {
            if (!sysctl_tcp_rfc1337) {
kill:
                inet_twsk_deschedule(tw);
                return TCP_TW_SUCCESS;
            }
        }
        (void)mod_timer(&tw->tw_timer, jiffies + TCP_TIMEWAIT_LEN);
        if (tmp_opt.saw_tstamp) {
            tw->tw_ts_recent = tmp_opt.rcv_tsval;
            tw->tw_ts_recent_stamp = (long)get_seconds();
        }
        return TCP_TW_SUCCESS;
    }
    // A new SYN with a higher sequence opens a new connection over the pair.
    if (th->syn && !th->rst && !th->ack && !paws_reject &&
        (after(tcb->seq, tw->tw_rcv_nxt) || (tmp_opt.saw_tstamp && (s32)(tw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
        u32 isn = tw->tw_snd_nxt + 65535 + 2;
        if (!isn)
            isn = 1;
        TCP_SKB_CB(skb)->when = isn;
        return TCP_TW_SYN;
    }
    if (paws_reject)
        NET_INC_STATS(LINUX_MIB_PAWSESTAB);
    if (!th->rst) {
        // Duplicates of the peer's FIN and late data get the last ACK again.
        if (paws_reject || th->ack)
            (void)mod_timer(&tw->tw_timer, jiffies + TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    return TCP_TW_SUCCESS;
kill_with_rst:
    inet_twsk_deschedule(tw);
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
    const struct tcp_sock *oldtp = tcp_sk(sk);
    newtp->pred_flags = 0;
    newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = req->rcv_isn + 1;
    newtp->segs_in = newtp->segs_out = 0;
    newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = req->snt_isn + 1;
    newtp->write_seq = newtp->pushed_seq = newtp->snd_nxt;
    newtp->bytes_received = newtp->bytes_acked = 0;
    skb_queue_head_init(&newtp->out_of_order_queue);
    skb_queue_head_init(&newtp->prequeue);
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
    newtp->snd_cwnd = TCP_INIT_CWND;
    newtp->snd_cwnd_cnt = 0;
    newtp->snd_cwnd_used = 0;
    newtp->snd_cwnd_stamp = tcp_time_stamp;
    newtp->prior_cwnd = newtp->prior_ssthresh = 0;
    newtp->undo_marker = 0;
    newtp->urg_data = 0;
    newtp->lsndtime = tcp_time_stamp;
    newtp->rcv_tstamp = tcp_time_stamp;
    newtp->retrans_stamp = 0;
    newicsk->icsk_ack.lrcvtime = tcp_time_stamp;
    newicsk->icsk_ca_state = TCP_CA_Open;
    // A child keeps an algorithm its listener chose by socket option;
    // otherwise it takes the current default.
    const struct tcp_congestion_ops *lca = oldtp->inet_conn.icsk_ca_ops;
    if (oldtp->inet_conn.icsk_ca_setsockopt && (!lca->owner || try_module_get(lca->owner)))
        newicsk->icsk_ca_ops = lca;
    else
        tcp_assign_congestion_control(newsk);
    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));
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
    newtp->rx_opt.num_sacks = 0;
    newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
    TCP_INC_STATS(TCP_MIB_PASSIVEOPENS);
    return newsk;
}

// A segment for a pending request: a repeated SYN gets the SYN-ACK again,
// the handshake's ACK makes the child. Returns the child, the listener
// (which then answers the segment with a reset) or none.
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct request_sock **)
{
    const struct tcphdr *th = tcp_hdr(skb);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    u8 flg = tcp_flag_byte(th) & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
    struct tcp_options_received tmp_opt = {};
    if (th->doff > sizeof(struct tcphdr) / 4) {
        tcp_parse_options(skb, &tmp_opt, 0);
        if (tmp_opt.saw_tstamp)
            tmp_opt.ts_recent = req->ts_recent;
    }
    // The peer lost our SYN-ACK and sends its SYN again.
    if (tcb->seq == req->rcv_isn && flg == TCPHDR_SYN) {
        if ((long)(jiffies - req->snt_synack) < (long)(HZ / 2) && req->num_retrans == 0 && req->snt_synack) {
            NET_INC_STATS(LINUX_MIB_TCPACKSKIPPEDSYNRECV);
            return nullptr;
        }
        (void)inet_rtx_syn_ack(sk, req);
        req->expires = jiffies + TCP_TIMEOUT_INIT;
        return nullptr;
    }
    // An ACK of something we never sent: the listener resets it.
    if ((flg & TCPHDR_ACK) && tcb->ack_seq != req->snt_isn + 1)
        return sk;
    // Out of the window: acknowledge and drop (but never for a reset).
    if (tcb->seq != tcb->end_seq || tcb->seq != req->rcv_isn + 1) {
        if (!before(tcb->seq, req->rcv_isn + 1 + req->rcv_wnd) || after(tcb->end_seq, req->rcv_isn + 1 + req->rcv_wnd) ||
            before(tcb->seq, req->rcv_isn + 1)) {
            if (!(flg & TCPHDR_RST))
                tcp_v4_send_ack(skb, req->snt_isn + 1, req->rcv_isn + 1, req->rcv_wnd >> req->rcv_wscale,
                                tcp_time_stamp, req->ts_recent, 0, 0, 0);
            return nullptr;
        }
    }
    if (tmp_opt.saw_tstamp && !after(tcb->seq, req->rcv_isn + 1))
        req->ts_recent = tmp_opt.rcv_tsval;
    if (tcb->seq == req->rcv_isn)
        flg &= (u8)~TCPHDR_SYN;
    if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
        TCP_INC_STATS(TCP_MIB_ATTEMPTFAILS);
        if (!(flg & TCPHDR_RST)) {
            tcp_v4_send_reset(sk, skb);
            NET_INC_STATS(LINUX_MIB_EMBRYONICRSTS);
        }
        inet_csk_reqsk_queue_drop(sk, req);
        return nullptr;
    }
    if (!(flg & TCPHDR_ACK))
        return nullptr;
    // With defer-accept a bare ACK waits for data.
    if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
        tcb->end_seq == req->rcv_isn + 1) {
        req->acked = 1;
        NET_INC_STATS(LINUX_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }
    struct sock *child = tcp_v4_syn_recv_sock(sk, skb, req, nullptr);
    if (!child) {
        if (!sysctl_tcp_abort_on_overflow) {
            req->acked = 1;
            return nullptr;
        }
        tcp_v4_send_reset(sk, skb);
        NET_INC_STATS(LINUX_MIB_EMBRYONICRSTS);
        inet_csk_reqsk_queue_drop(sk, req);
        return nullptr;
    }
    inet_csk_reqsk_queue_add(sk, req, child);
    return child;
}

// The child takes the segment that made it; the listener's reader is
// woken when the child reached a new state.
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
    int ret = 0;
    int state = child->sk_state;
    if (!sock_owned_by_user(child)) {
        ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent);
    } else {
        __sk_add_backlog(child, skb);
    }
    bh_unlock_sock(child);
    sock_put(child);
    return ret;
}

}  // extern "C"
