// TCP input: option parsing, the acceptability checks of arriving
// segments, ACK processing with the RTT estimator and the retransmit
// queue, loss recovery (fast retransmit, recovery by partial ACKs, the
// RTO's loss state, undo by timestamps), in-order and out-of-order data,
// FIN, the ACK timing of the receiver, and the state machine of the
// handshakes and the close.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/printk.h>
#include <vexlo/time.h>

namespace {

constexpr int FLAG_DATA = 0x01;
constexpr int FLAG_WIN_UPDATE = 0x02;
constexpr int FLAG_DATA_ACKED = 0x04;
constexpr int FLAG_RETRANS_DATA_ACKED = 0x08;
constexpr int FLAG_SYN_ACKED = 0x10;
constexpr int FLAG_SND_UNA_ADVANCED = 0x400;
constexpr int FLAG_ACKED = FLAG_DATA_ACKED | FLAG_SYN_ACKED;
constexpr int FLAG_NOT_DUP = FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED;

constexpr u32 TCP_RTO_MIN_US = TCP_RTO_MIN * 1000u;

u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
    struct tcp_sock *tp = tcp_sk(sk);
    long m = mrtt_us ? mrtt_us : 1;
    u32 srtt = tp->srtt_us;
    if (srtt) {
        m -= (long)(srtt >> 3);
        srtt = (u32)((long)srtt + m);
        if (m < 0) {
            m = -m;
            m -= (long)(tp->mdev_us >> 2);
            if (m > 0)
                m >>= 3;
        } else {
            m -= (long)(tp->mdev_us >> 2);
        }
        tp->mdev_us = (u32)((long)tp->mdev_us + m);
        if (tp->mdev_us > tp->mdev_max_us) {
            tp->mdev_max_us = tp->mdev_us;
            if (tp->mdev_max_us > tp->rttvar_us)
                tp->rttvar_us = tp->mdev_max_us;
        }
        if (after(tp->snd_una, tp->rtt_seq)) {
            if (tp->mdev_max_us < tp->rttvar_us)
                tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
            tp->rtt_seq = tp->snd_nxt;
            tp->mdev_max_us = TCP_RTO_MIN_US;
        }
    } else {
        srtt = (u32)(m << 3);
        tp->mdev_us = (u32)(m << 1);
        tp->rttvar_us = tp->mdev_us > TCP_RTO_MIN_US ? tp->mdev_us : TCP_RTO_MIN_US;
        tp->mdev_max_us = tp->rttvar_us;
        tp->rtt_seq = tp->snd_nxt;
    }
    tp->srtt_us = srtt ? srtt : 1;
}

bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    // The echoed timestamp times even retransmitted segments.
    if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & FLAG_ACKED))
        seq_rtt_us = (long)(tcp_time_stamp - (tp->rx_opt.rcv_tsecr - tp->tsoffset)) * 1000;
    if (seq_rtt_us < 0)
        return false;
    tcp_rtt_estimator(sk, seq_rtt_us);
    tcp_set_rto(sk);
    inet_csk(sk)->icsk_backoff = 0;
    return true;
}

void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    unsigned int len = skb->len;
    icsk->icsk_ack.last_seg_size = (u16)len;
    if (len >= icsk->icsk_ack.rcv_mss) {
        u32 adv = tcp_sk(sk)->advmss;
        icsk->icsk_ack.rcv_mss = (u16)(len < adv ? len : adv);
    }
}

bool tcp_in_quickack_mode(const struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    return icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong;
}

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->rcv_ssthresh < tp->window_clamp && (int)tp->rcv_ssthresh < tcp_space(sk)) {
        u32 incr = 2u * tp->advmss;
        if (skb->truesize > skb->len * 2u)
            incr = 2u * inet_csk(sk)->icsk_ack.rcv_mss;
        tp->rcv_ssthresh = tp->rcv_ssthresh + incr < tp->window_clamp ? tp->rcv_ssthresh + incr : tp->window_clamp;
    }
}

// The ACK timing estimate follows the gaps between arriving segments.
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    inet_csk_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    u32 now = tcp_time_stamp;
    if (!icsk->icsk_ack.ato) {
        tcp_enter_quickack_mode(sk);
        icsk->icsk_ack.ato = TCP_ATO_MIN;
    } else {
        u32 m = now - icsk->icsk_ack.lrcvtime;
        if (m <= TCP_ATO_MIN / 2) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
        } else if (m < icsk->icsk_ack.ato) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + m;
            if (icsk->icsk_ack.ato > icsk->icsk_rto)
                icsk->icsk_ack.ato = icsk->icsk_rto;
        } else if (m > icsk->icsk_rto) {
            tcp_enter_quickack_mode(sk);
        }
    }
    icsk->icsk_ack.lrcvtime = now;
    if (skb->len >= 128)
        tcp_grow_window(sk, skb);
}

void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if ((tp->rcv_nxt - tp->rcv_wup > inet_csk(sk)->icsk_ack.rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
        tcp_in_quickack_mode(sk) || (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue))) {
        tcp_send_ack(sk);
    } else {
        tcp_send_delayed_ack(sk);
    }
}

void tcp_ack_snd_check(struct sock *sk)
{
    if (!inet_csk_ack_scheduled(sk))
        return;
    __tcp_ack_snd_check(sk, 1);
}

void tcp_data_snd_check(struct sock *sk)
{
    tcp_push_pending_frames(sk);
    tcp_check_space(sk);
}

void tcp_store_ts_recent(struct tcp_sock *tp)
{
    tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
    tp->rx_opt.ts_recent_stamp = (long)get_seconds();
}

void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
    if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup)) {
        if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) >= 0 ||
            get_seconds() >= (unsigned long)tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS)
            tcp_store_ts_recent(tp);
    }
}

bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if ((s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= TCP_PAWS_WINDOW)
        return false;
    if (get_seconds() >= (unsigned long)tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS)
        return false;
    // A pure duplicate ACK is let through for fast retransmit.
    const struct tcphdr *th = tcp_hdr(skb);
    const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    bool dup = th->ack && tcb->seq == tcb->end_seq && tcb->seq == tp->rcv_nxt && tcb->ack_seq == tp->snd_una;
    return !dup;
}

bool tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
    return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
        NET_INC_STATS(LINUX_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk);
    }
    tcp_send_ack(sk);
}

u32 challenge_timestamp, challenge_count;

void tcp_send_challenge_ack(struct sock *sk)
{
    u32 now = (u32)(jiffies / HZ);
    if (now != challenge_timestamp) {
        challenge_timestamp = now;
        challenge_count = 0;
    }
    if (++challenge_count <= 100) {
        NET_INC_STATS(LINUX_MIB_TCPCHALLENGEACK);
        tcp_send_ack(sk);
    }
}

// The acceptability of a segment on a synchronized connection: PAWS,
// the window, resets and SYNs in the window.
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    if (th->doff > sizeof(struct tcphdr) / 4) {
        tcp_parse_options(skb, &tp->rx_opt, 1);
        if (tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb) && !th->rst) {
            NET_INC_STATS(LINUX_MIB_PAWSESTAB);
            tcp_send_dupack(sk, skb);
            goto discard;
        }
    } else {
        tp->rx_opt.saw_tstamp = 0;
    }
    if (!tcp_sequence(tp, tcb->seq, tcb->end_seq)) {
        if (!th->rst) {
            if (th->syn)
                goto syn_challenge;
            tcp_send_dupack(sk, skb);
        }
        goto discard;
    }
    if (th->rst) {
        if (tcb->seq == tp->rcv_nxt)
            tcp_reset(sk);
        else
            tcp_send_challenge_ack(sk);
        goto discard;
    }
    if (th->syn) {
syn_challenge:
        NET_INC_STATS(LINUX_MIB_TCPSYNCHALLENGE);
        tcp_send_challenge_ack(sk);
        goto discard;
    }
    tcp_replace_ts_recent(tp, tcb->seq);
    return true;
discard:
    kfree_skb(skb);
    return false;
}

bool tcp_may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin)
{
    return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int flag = 0;
    u32 nwin = ntohs(tcp_hdr(skb)->window);
    if (!tcp_hdr(skb)->syn)
        nwin <<= tp->rx_opt.snd_wscale;
    if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
        flag |= FLAG_WIN_UPDATE;
        tp->snd_wl1 = ack_seq;
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            tp->pred_flags = 0;
            if (nwin > tp->max_window) {
                tp->max_window = nwin;
                tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
            }
        }
    }
    tp->snd_una = ack;
    return flag;
}

// Frees what the ACK covers; returns the flags of what it acknowledged.
int tcp_clean_rtx_queue(struct sock *sk, u32 prior_snd_una, long *seq_rtt_us)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp;
    int flag = 0;
    long rtt = -1;
    u32 acked_pcount = 0;
    struct sk_buff *skb;
    while ((skb = tcp_write_queue_head(sk)) && skb != tcp_send_head(sk)) {
        struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
        if (after(scb->end_seq, tp->snd_una))
            break;
        u8 sacked = scb->sacked;
        if (sacked & TCPCB_SACKED_RETRANS) {
            tp->retrans_out--;
            flag |= FLAG_RETRANS_DATA_ACKED;
        } else if (!(sacked & TCPCB_EVER_RETRANS)) {
            // Karn: only never-retransmitted segments time the path.
            rtt = (long)(now - scb->when) * 1000;
        }
        if (sacked & TCPCB_LOST)
            tp->lost_out--;
        if (sacked & TCPCB_SACKED_ACKED)
            tp->sacked_out--;
        tp->packets_out--;
        acked_pcount++;
        if (scb->tcp_flags & TCPHDR_SYN)
            flag |= FLAG_SYN_ACKED;
        else
            flag |= FLAG_DATA_ACKED;
        __skb_unlink(skb, &sk->sk_write_queue);
        sk_wmem_free_skb(sk, skb);
    }
    if (!tp->packets_out) {
        tp->retrans_out = tp->lost_out = tp->sacked_out = 0;
    }
    tp->bytes_acked += tp->snd_una - prior_snd_una;
    if (acked_pcount && inet_csk(sk)->icsk_ca_ops->pkts_acked)
        inet_csk(sk)->icsk_ca_ops->pkts_acked(sk, acked_pcount, rtt >= 0 ? (s32)rtt : -1);
    *seq_rtt_us = rtt;
    return flag | (acked_pcount ? 0 : 0);
}

void tcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
    inet_csk(sk)->icsk_ca_ops->cong_avoid(sk, ack, acked);
    tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp;
}

// Marks the first unacknowledged segment lost (Reno's view of a hole).
void tcp_mark_head_lost(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = tcp_write_queue_head(sk);
    if (!skb || skb == tcp_send_head(sk))
        return;
    struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
    if (!(scb->sacked & TCPCB_LOST)) {
        scb->sacked |= TCPCB_LOST;
        scb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
        tp->lost_out++;
    } else if (scb->sacked & TCPCB_SACKED_RETRANS) {
        // Lost again: allow it to be resent.
        scb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
        tp->retrans_out--;
    }
}

void tcp_init_undo(struct tcp_sock *tp)
{
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;
}

void tcp_enter_recovery(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS(LINUX_MIB_TCPRENORECOVERY);
    tp->prior_ssthresh = 0;
    tcp_init_undo(tp);
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->prior_cwnd = tp->snd_cwnd;
    tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    tp->high_seq = tp->snd_nxt;
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

// Whether the retransmissions were unneeded: the peer's echoed timestamp
// is older than the first retransmission.
bool tcp_packet_delayed(const struct tcp_sock *tp)
{
    return !tp->retrans_stamp || (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
                                  before(tp->rx_opt.rcv_tsecr - tp->tsoffset, tp->retrans_stamp));
}

void tcp_undo_cwnd_reduction(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->prior_ssthresh) {
        const struct inet_connection_sock *icsk = inet_csk(sk);
        if (icsk->icsk_ca_ops->undo_cwnd)
            tp->snd_cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);
        else if (tp->snd_cwnd < tp->snd_ssthresh << 1)
            tp->snd_cwnd = tp->snd_ssthresh << 1;
        if (tp->prior_ssthresh > tp->snd_ssthresh)
            tp->snd_ssthresh = tp->prior_ssthresh;
    }
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->undo_marker = 0;
}

void tcp_end_cwnd_reduction(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH) {
        tp->snd_cwnd = tp->snd_ssthresh;
        tp->snd_cwnd_stamp = tcp_time_stamp;
    }
}

// Proportional rate reduction: send about one segment per two delivered
// until in-flight reaches ssthresh, then follow the ACK clock.
void tcp_cwnd_reduction(struct sock *sk, int newly_acked, int fast_rexmit)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int in_flight = (int)tcp_packets_in_flight(tp);
    int delta = (int)tp->snd_ssthresh - in_flight;
    int sndcnt;
    tp->prr_delivered += (u32)newly_acked;
    if (delta < 0 && tp->prior_cwnd) {
        u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;
        sndcnt = (int)div_u64(dividend, tp->prior_cwnd) - (int)tp->prr_out;
    } else {
        int a = delta, b = (int)tp->prr_delivered - (int)tp->prr_out;
        if (b < newly_acked)
            b = newly_acked;
        sndcnt = a < b + 1 ? a : b + 1;
    }
    if (sndcnt < (fast_rexmit ? 1 : 0))
        sndcnt = fast_rexmit ? 1 : 0;
    tp->snd_cwnd = (u32)(in_flight + sndcnt);
}

// Recovery and loss state machine, driven by duplicate and partial ACKs.
void tcp_fastretrans_alert(struct sock *sk, u32 prior_snd_una, int acked_pkts, bool is_dupack, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->packets_out)
        tp->sacked_out = 0;
    // Reno counts duplicate ACKs as segments that left the network.
    if (is_dupack) {
        u32 limit = tp->packets_out ? tp->packets_out - 1 : 0;
        if (tp->sacked_out < limit)
            tp->sacked_out++;
    }
    if (icsk->icsk_ca_state == TCP_CA_Open && !tp->sacked_out && !tp->lost_out)
        return;
    if (!before(tp->snd_una, tp->high_seq) &&
        (icsk->icsk_ca_state == TCP_CA_Recovery || icsk->icsk_ca_state == TCP_CA_Loss ||
         icsk->icsk_ca_state == TCP_CA_CWR)) {
        // The episode is over.
        if (icsk->icsk_ca_state == TCP_CA_Loss) {
            if (tp->undo_marker && tcp_packet_delayed(tp)) {
                tcp_undo_cwnd_reduction(sk);
                NET_INC_STATS(LINUX_MIB_TCPLOSSUNDO);
            }
        } else if (icsk->icsk_ca_state == TCP_CA_Recovery) {
            if (tp->undo_marker && tcp_packet_delayed(tp)) {
                tcp_undo_cwnd_reduction(sk);
                NET_INC_STATS(LINUX_MIB_TCPFULLUNDO);
            } else {
                tcp_end_cwnd_reduction(sk);
            }
        }
        tp->sacked_out = 0;
        tp->lost_out = 0;
        skb_queue_walk_lost_clear(sk);
        tcp_set_ca_state(sk, TCP_CA_Open);
        if (!tp->retrans_out)
            tp->retrans_stamp = 0;
        return;
    }
    switch (icsk->icsk_ca_state) {
    case TCP_CA_Recovery:
        if (flag & FLAG_SND_UNA_ADVANCED) {
            // A partial ACK: the next hole is lost too.
            tp->sacked_out = tp->sacked_out > (u32)acked_pkts ? tp->sacked_out - (u32)acked_pkts : 0;
            tcp_mark_head_lost(sk);
        }
        break;
    case TCP_CA_Loss:
        if (flag & FLAG_SND_UNA_ADVANCED)
            icsk->icsk_retransmits = 0;
        tcp_xmit_retransmit_queue(sk);
        return;
    default:
        if (tp->sacked_out >= tp->reordering || (tp->thin_dupack && tp->sacked_out >= 1 && tp->packets_out <= 4)) {
            tcp_enter_recovery(sk);
            tcp_mark_head_lost(sk);
            tcp_cwnd_reduction(sk, acked_pkts, 1);
            tcp_xmit_retransmit_queue(sk);
            tp->prr_out += tp->retrans_out;
            return;
        }
        if (tp->sacked_out)
            tcp_set_ca_state(sk, TCP_CA_Disorder);
        return;
    }
    tcp_cwnd_reduction(sk, acked_pkts, 0);
    tcp_xmit_retransmit_queue(sk);
    (void)prior_snd_una;
}

// Clears the lost marks of the queue after an episode.
void skb_queue_walk_lost_clear_impl(struct sock *sk)
{
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (skb == tcp_send_head(sk))
            break;
        TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
    }
}

void tcp_ack_probe(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *head = tcp_send_head(sk);
    if (!after(TCP_SKB_CB(head)->end_seq, tcp_wnd_end(tp))) {
        icsk->icsk_backoff = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
    } else {
        unsigned long when = (unsigned long)icsk->icsk_rto << icsk->icsk_backoff;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
    }
}

// Processes an ACK: 1 when it acknowledged or updated something, 0 for an
// old ACK that was ignored, -1 for an ACK of data never sent.
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 prior_snd_una = tp->snd_una;
    u32 ack_seq = TCP_SKB_CB(skb)->seq;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    u32 prior_packets = tp->packets_out;
    u32 prior_in_flight = tcp_packets_in_flight(tp);
    long seq_rtt_us = -1;
    if (before(ack, prior_snd_una)) {
        if (before(ack, prior_snd_una - tp->max_window)) {
            tcp_send_challenge_ack(sk);
            return -1;
        }
        return 0;
    }
    if (after(ack, tp->snd_nxt))
        return -1;
    if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
    if (after(ack, prior_snd_una))
        flag |= FLAG_SND_UNA_ADVANCED;
    if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
        flag |= FLAG_DATA;
    else
        NET_INC_STATS(LINUX_MIB_TCPPUREACKS);
    flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
    sk->sk_err_soft = 0;
    icsk->icsk_probes_out = 0;
    tp->rcv_tstamp = tcp_time_stamp;
    if (!prior_packets)
        goto no_queue;
    {
        flag |= tcp_clean_rtx_queue(sk, prior_snd_una, &seq_rtt_us);
        int acked_pkts = (int)(prior_packets - tp->packets_out);
        if (flag & FLAG_ACKED) {
            (void)tcp_ack_update_rtt(sk, flag, seq_rtt_us);
            icsk->icsk_retransmits = 0;
            tcp_rearm_rto(sk);
        }
        bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
        if (icsk->icsk_ca_state == TCP_CA_Open && !is_dupack && !tp->sacked_out && !tp->lost_out) {
            if ((flag & FLAG_ACKED) && tcp_is_cwnd_limited(sk))
                tcp_cong_avoid(sk, ack, (u32)acked_pkts);
        } else {
            tcp_fastretrans_alert(sk, prior_snd_una, acked_pkts, is_dupack, flag);
        }
        (void)prior_in_flight;
    }
    return 1;
no_queue:
    if (tcp_send_head(sk))
        tcp_ack_probe(sk);
    return 1;
}

void tcp_drop(struct sock *, struct sk_buff *skb) { kfree_skb(skb); }

// Segments that arrived early wait in sequence order; a duplicate is
// dropped.
void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
    NET_INC_STATS(LINUX_MIB_TCPOFOQUEUE);
    if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize > sk->sk_rcvbuf) {
        NET_INC_STATS(LINUX_MIB_TCPOFODROP);
        tcp_drop(sk, skb);
        return;
    }
    inet_csk_schedule_ack(sk);
    struct sk_buff *pos = nullptr, *it;
    skb_queue_walk(&tp->out_of_order_queue, it) {
        u32 s = TCP_SKB_CB(it)->seq, e = TCP_SKB_CB(it)->end_seq;
        if (!before(seq, s) && !after(end_seq, e)) {
            NET_INC_STATS(LINUX_MIB_TCPOFOMERGE);
            tcp_drop(sk, skb);
            return;
        }
        if (before(seq, s))
            break;
        pos = it;
    }
    skb_set_owner_r(skb, sk);
    if (pos)
        __skb_queue_after(&tp->out_of_order_queue, pos, skb);
    else
        __skb_queue_head(&tp->out_of_order_queue, skb);
}

// Moves segments that now fit from the out-of-order queue; true when a
// FIN came in with them.
bool tcp_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    bool fin = false;
    struct sk_buff *skb;
    while ((skb = skb_peek(&tp->out_of_order_queue))) {
        if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        __skb_unlink(skb, &tp->out_of_order_queue);
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
            tcp_drop(sk, skb);
            continue;
        }
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->bytes_received += TCP_SKB_CB(skb)->end_seq - tp->rcv_nxt;
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
            fin = true;
            break;
        }
    }
    return fin;
}

void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcphdr *th = tcp_hdr(skb);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    if (tcb->seq == tcb->end_seq) {
        tcp_drop(sk, skb);
        return;
    }
    __skb_pull(skb, th->doff * 4u);
    bool is_fin = (tcb->tcp_flags & TCPHDR_FIN) != 0;
    if (!before(tcb->seq, tp->rcv_nxt) && tcb->seq != tp->rcv_nxt)
        goto out_of_order;
    if (!after(tcb->end_seq, tp->rcv_nxt)) {
        // All of it was had before: the peer lost our ACK.
        NET_INC_STATS(LINUX_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk);
        inet_csk_schedule_ack(sk);
        tcp_drop(sk, skb);
        return;
    }
    if (!tcp_receive_window(tp)) {
        inet_csk_schedule_ack(sk);
        tcp_enter_quickack_mode(sk);
        tcp_drop(sk, skb);
        return;
    }
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf + (int)skb->truesize * 2) {
        NET_INC_STATS(LINUX_MIB_RCVPRUNED);
        inet_csk_schedule_ack(sk);
        tcp_drop(sk, skb);
        return;
    }
    {
        // In order (possibly overlapping what we had: the reader skips it).
        tcp_event_data_recv(sk, skb);
        tp->bytes_received += tcb->end_seq - tp->rcv_nxt;
        tp->rcv_nxt = tcb->end_seq;
        skb_set_owner_r(skb, sk);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        if (!skb_queue_empty(&tp->out_of_order_queue)) {
            if (tcp_ofo_queue(sk))
                is_fin = true;
            // Holes filled: ACK at once so the sender leaves recovery.
            if (skb_queue_empty(&tp->out_of_order_queue))
                inet_csk(sk)->icsk_ack.pingpong = 0;
        }
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_data_ready(sk);
        if (is_fin)
            tcp_fin(sk);
        return;
    }
out_of_order:
    if (!before(tcb->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
        inet_csk_schedule_ack(sk);
        tcp_drop(sk, skb);
        return;
    }
    tcp_enter_quickack_mode(sk);
    tcp_data_queue_ofo(sk, skb);
}

int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    int saved_clamp = tp->rx_opt.mss_clamp;
    tcp_parse_options(skb, &tp->rx_opt, 0);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    if (th->ack) {
        if (!after(tcb->ack_seq, tp->snd_una) || after(tcb->ack_seq, tp->snd_nxt))
            goto reset_and_undo;
        if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
            !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp)) {
            NET_INC_STATS(LINUX_MIB_PAWSACTIVE);
            goto reset_and_undo;
        }
        if (th->rst) {
            tcp_reset(sk);
            goto discard;
        }
        if (!th->syn)
            goto discard_and_undo;
        // The SYN-ACK.
        tp->snd_wl1 = tcb->seq;
        (void)tcp_ack(sk, skb, 0);
        tp->rcv_nxt = tcb->seq + 1;
        tp->rcv_wup = tcb->seq + 1;
        tp->snd_wnd = ntohs(th->window);
        if (!tp->rx_opt.wscale_ok) {
            tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
            if (tp->window_clamp > 65535)
                tp->window_clamp = 65535;
        }
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            tcp_store_ts_recent(tp);
        } else {
            tp->tcp_header_len = sizeof(struct tcphdr);
        }
        tp->max_window = tp->snd_wnd;
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tp->copied_seq = tp->rcv_nxt;
        tcp_finish_connect(sk, skb);
        if (icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
            inet_csk_schedule_ack(sk);
            icsk->icsk_ack.lrcvtime = tcp_time_stamp;
            tcp_enter_quickack_mode(sk);
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
            goto discard;
        }
        tcp_send_ack(sk);
        kfree_skb(skb);
        return -1;
    }
    if (th->rst)
        goto discard_and_undo;
    // A SYN alone (simultaneous open) is not taken up: it is dropped and
    // our SYN's retransmission goes on.
discard_and_undo:
    tp->rx_opt.saw_tstamp = 0;
    tp->rx_opt.mss_clamp = (u16)saved_clamp;
    goto discard;
reset_and_undo:
    tp->rx_opt.saw_tstamp = 0;
    tp->rx_opt.mss_clamp = (u16)saved_clamp;
    return 1;
discard:
    kfree_skb(skb);
    return 0;
}

}  // namespace

extern "C" {

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_thin_dupack;

void skb_queue_walk_lost_clear(struct sock *sk) { skb_queue_walk_lost_clear_impl(sk); }

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab)
{
    const struct tcphdr *th = tcp_hdr(skb);
    int length = (int)(th->doff * 4) - (int)sizeof(struct tcphdr);
    const u8 *ptr = reinterpret_cast<const u8 *>(th + 1);
    opt_rx->saw_tstamp = 0;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length)
            return;
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == TCPOLEN_MSS && th->syn && !estab) {
                u16 in_mss = (u16)(ptr[0] << 8 | ptr[1]);
                if (in_mss) {
                    if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                        in_mss = opt_rx->user_mss;
                    opt_rx->mss_clamp = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (opsize == TCPOLEN_WINDOW && th->syn && !estab && sysctl_tcp_window_scaling) {
                u8 snd_wscale = ptr[0];
                opt_rx->wscale_ok = 1;
                if (snd_wscale > TCP_MAX_WSCALE)
                    snd_wscale = TCP_MAX_WSCALE;
                opt_rx->snd_wscale = snd_wscale;
            }
            break;
        case TCPOPT_TIMESTAMP:
            if (opsize == TCPOLEN_TIMESTAMP &&
                ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
                opt_rx->saw_tstamp = 1;
                opt_rx->rcv_tsval = get_be32(ptr);
                opt_rx->rcv_tsecr = get_be32(ptr + 4);
            }
            break;
        case TCPOPT_SACK_PERM:
        case TCPOPT_SACK:
            // The sender here recovers by duplicate ACKs alone, so the
            // peer is never offered selective acknowledgement.
            break;
        default:
            break;
        }
        ptr += opsize - 2;
        length -= opsize;
    }
}

void tcp_set_rto(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 rto_us = (tp->srtt_us >> 3) + tp->rttvar_us;
    unsigned long rto = (rto_us + 999) / 1000;
    if (rto > TCP_RTO_MAX)
        rto = TCP_RTO_MAX;
    inet_csk(sk)->icsk_rto = (u32)rto;
}

void tcp_rearm_rto(struct sock *sk)
{
    if (!tcp_sk(sk)->packets_out) {
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        return;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

void tcp_enter_quickack_mode(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 rcv_mss = icsk->icsk_ack.rcv_mss ? icsk->icsk_ack.rcv_mss : 536;
    u32 quickacks = tp->rcv_wnd / (2 * rcv_mss);
    if (quickacks == 0)
        quickacks = 2;
    if (quickacks > icsk->icsk_ack.quick)
        icsk->icsk_ack.quick = (u8)(quickacks < 16 ? quickacks : 16);
    icsk->icsk_ack.pingpong = 0;
    icsk->icsk_ack.ato = TCP_ATO_MIN;
}

void tcp_initialize_rcv_mss(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    unsigned int hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;
    if (hint > tp->rcv_wnd / 2)
        hint = tp->rcv_wnd / 2;
    if (hint > TCP_MSS_DEFAULT)
        hint = TCP_MSS_DEFAULT;
    if (hint < TCP_MIN_MSS)
        hint = TCP_MIN_MSS;
    inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}

void tcp_init_buffer_space(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int maxwin = tcp_full_space(sk);
    tp->rcvq_space.space = (int)tp->rcv_wnd;
    tp->rcvq_space.time = tcp_time_stamp;
    tp->rcvq_space.seq = tp->copied_seq;
    if (tp->window_clamp >= (u32)maxwin)
        tp->window_clamp = (u32)maxwin;
    if (tp->rcv_ssthresh > tp->window_clamp)
        tp->rcv_ssthresh = tp->window_clamp;
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = -1;
    tp->fackets_out = 0;
    tp->sacked_out = 0;
}

// The RTO fired: everything in flight is taken as lost and resent from
// one segment's window.
void tcp_enter_loss(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (icsk->icsk_ca_state <= TCP_CA_Disorder || !before(tp->snd_una, tp->high_seq) ||
        (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tp->prior_cwnd = tp->snd_cwnd;
        tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
        tcp_init_undo(tp);
    }
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->sacked_out = 0;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (skb == tcp_send_head(sk))
            break;
        TCP_SKB_CB(skb)->sacked &= (u8)~(TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED);
        TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
        tp->lost_out++;
    }
    if (tp->reordering < 3)
        tp->reordering = 3;
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
}

void tcp_reset(struct sock *sk)
{
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
        sk->sk_err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk->sk_err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        sk->sk_err = ECONNRESET;
    }
    tcp_done(sk);
}

void tcp_fin(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    inet_csk_schedule_ack(sk);
    sk->sk_shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        inet_csk(sk)->icsk_ack.pingpong = 1;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        break;
    case TCP_FIN_WAIT1:
        // Simultaneous close.
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        printk(KERN_ERR "%s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
        break;
    }
    skb_queue_purge(&tp->out_of_order_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        if (sk->sk_socket) {
            if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
                sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_HUP);
            else
                sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_IN);
        }
    }
}

void tcp_finish_connect(struct sock *sk, struct sk_buff *)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    tcp_init_metrics(sk);
    tcp_init_congestion_control(sk);
    tp->lsndtime = tcp_time_stamp;
    tcp_init_buffer_space(sk);
    if (sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
    tp->pred_flags = 0;
    icsk->icsk_ack.lrcvtime = tcp_time_stamp;
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        if (sk->sk_socket)
            sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
    }
}

void tcp_check_space(struct sock *sk)
{
    if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
        if (sk_stream_is_writeable(sk)) {
            clear_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
            sk->sk_write_space(sk);
        }
    }
}

void tcp_push_pending_frames(struct sock *sk)
{
    if (tcp_send_head(sk))
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // Header prediction: the expected in-order segment with nothing
    // unusual skips the slow checks.
    if (!th->syn && !th->rst && !th->urg && th->ack && TCP_SKB_CB(skb)->seq == tp->rcv_nxt &&
        !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt) && th->doff * 4u == tp->tcp_header_len) {
        if (tp->tcp_header_len != sizeof(struct tcphdr)) {
            tcp_parse_options(skb, &tp->rx_opt, 1);
            if (!tp->rx_opt.saw_tstamp || (s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
                goto slow_path;
            if (TCP_SKB_CB(skb)->seq == tp->rcv_wup || !after(TCP_SKB_CB(skb)->seq, tp->rcv_wup))
                tcp_store_ts_recent(tp);
        } else {
            tp->rx_opt.saw_tstamp = 0;
        }
        NET_INC_STATS(LINUX_MIB_TCPHPHITS);
        if (tcp_ack(sk, skb, 0) < 0) {
            kfree_skb(skb);
            return;
        }
        tcp_data_queue(sk, skb);
        if (sk->sk_state != TCP_CLOSE) {
            tcp_data_snd_check(sk);
            tcp_ack_snd_check(sk);
        }
        return;
    }
slow_path:
    if (!tcp_validate_incoming(sk, skb, th))
        return;
    if (!th->ack) {
        kfree_skb(skb);
        return;
    }
    if (tcp_ack(sk, skb, 0) < 0) {
        kfree_skb(skb);
        return;
    }
    tcp_data_queue(sk, skb);
    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
}

// Every state but ESTABLISHED: returns 1 when the caller should answer
// with a reset (the segment is then still the caller's), 0 when the
// segment was consumed.
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    bool queued = false;
    tp->rx_opt.saw_tstamp = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        goto discard;
    case TCP_LISTEN:
        if (th->ack)
            return 1;
        if (th->rst)
            goto discard;
        if (th->syn) {
            if (th->fin)
                goto discard;
            if (icsk->icsk_af_ops->conn_request(sk, skb) < 0)
                return 1;
            consume_skb(skb);
            return 0;
        }
        goto discard;
    case TCP_SYN_SENT: {
        int q = tcp_rcv_synsent_state_process(sk, skb, th);
        if (q >= 0)
            return q;
        tcp_data_snd_check(sk);
        return 0;
    }
    default:
        break;
    }
    if (!tcp_validate_incoming(sk, skb, th))
        return 0;
    if (!th->ack) {
        kfree_skb(skb);
        return 0;
    }
    {
        bool acceptable = tcp_ack(sk, skb, 0) > 0;
        switch (sk->sk_state) {
        case TCP_SYN_RECV:
            if (!acceptable)
                return 1;
            tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
            tcp_set_state(sk, TCP_ESTABLISHED);
            sk->sk_state_change(sk);
            if (sk->sk_socket)
                sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
            tp->snd_wnd = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
            tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
            if (tp->rx_opt.tstamp_ok)
                tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            tcp_init_metrics(sk);
            tcp_init_congestion_control(sk);
            tp->lsndtime = tcp_time_stamp;
            tcp_initialize_rcv_mss(sk);
            tcp_init_buffer_space(sk);
            break;
        case TCP_FIN_WAIT1:
            if (tp->snd_una != tp->write_seq)
                break;
            tcp_set_state(sk, TCP_FIN_WAIT2);
            sk->sk_shutdown |= SEND_SHUTDOWN;
            if (!sock_flag(sk, SOCK_DEAD)) {
                sk->sk_state_change(sk);
                break;
            }
            {
                if (tp->linger2 < 0 ||
                    (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
                     after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt))) {
                    tcp_done(sk);
                    NET_INC_STATS(LINUX_MIB_TCPABORTONDATA);
                    return 1;
                }
                int tmo = tcp_fin_time(sk);
                if (tmo > TCP_TIMEWAIT_LEN) {
                    inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
                } else if (th->fin || sock_owned_by_user(sk)) {
                    inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
                } else {
                    tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                    goto discard;
                }
            }
            break;
        case TCP_CLOSING:
            if (tp->snd_una == tp->write_seq) {
                tcp_time_wait(sk, TCP_TIME_WAIT, 0);
                goto discard;
            }
            break;
        case TCP_LAST_ACK:
            if (tp->snd_una == tp->write_seq) {
                tcp_update_metrics(sk);
                tcp_done(sk);
                goto discard;
            }
            break;
        default:
            break;
        }
    }
    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // Data after our side closed for reading is answered by a reset.
        if ((sk->sk_shutdown & RCV_SHUTDOWN) && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
            after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt)) {
            NET_INC_STATS(LINUX_MIB_TCPABORTONDATA);
            tcp_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data_queue(sk, skb);
        queued = true;
        break;
    default:
        break;
    }
    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    if (!queued) {
discard:
        kfree_skb(skb);
    }
    return 0;
}

}  // extern "C"
