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

// The last buffer of a queue, or none.
struct sk_buff *tcp_queue_tail(const struct sk_buff_head *list)
{
    struct sk_buff *skb = list->prev;
    return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);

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

bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    // Karn: an acknowledged retransmission makes the sample ambiguous; the
    // SACK sample stands in.
    if (flag & FLAG_RETRANS_DATA_ACKED)
        seq_rtt_us = -1;
    if (seq_rtt_us < 0)
        seq_rtt_us = sack_rtt_us;
    // The echoed timestamp times even retransmitted segments.
    if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & FLAG_ACKED))
        seq_rtt_us = (long)(s32)(tcp_time_stamp - (tp->rx_opt.rcv_tsecr - tp->tsoffset)) * (long)(1000000 / HZ);
    if (seq_rtt_us < 0)
        return false;
    tcp_rtt_estimator(sk, seq_rtt_us);
    tcp_set_rto(sk);
    inet_csk(sk)->icsk_backoff = 0;
    return true;
}

// The peer's segment size, learnt from what arrives: a full segment
// sets it at once; a smaller one only when it repeats.
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    unsigned int lss = icsk->icsk_ack.last_seg_size;
    unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
    icsk->icsk_ack.last_seg_size = 0;
    if (len >= icsk->icsk_ack.rcv_mss) {
        icsk->icsk_ack.rcv_mss = (u16)len;
        return;
    }
    len += (unsigned)(skb->data - skb_transport_header(skb));
    const u8 flags = reinterpret_cast<const u8 *>(tcp_hdr(skb))[13];
    if (len >= TCP_MSS_DEFAULT + sizeof(struct tcphdr) ||
        (len >= TCP_MIN_MSS + sizeof(struct tcphdr) &&
         !(flags & (TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH)))) {
        len -= tcp_sk(sk)->tcp_header_len;
        icsk->icsk_ack.last_seg_size = (u16)len;
        if (len == lss) {
            icsk->icsk_ack.rcv_mss = (u16)len;
            return;
        }
    }
    if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
        icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
    icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

bool tcp_in_quickack_mode(const struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    return icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong;
}

// How much more window a buffer of this true size earns: two segments
// when it is well packed, else judged against the largest buffer.
int __tcp_grow_window(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int truesize = tcp_win_from_space((int)skb->truesize) >> 1;
    int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;
    while ((int)tp->rcv_ssthresh <= window) {
        if (truesize <= (int)skb->len)
            return 2 * inet_csk(sk)->icsk_ack.rcv_mss;
        truesize >>= 1;
        window >>= 1;
    }
    return 0;
}

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->rcv_ssthresh < tp->window_clamp && (int)tp->rcv_ssthresh < tcp_space(sk) && !tcp_memory_pressure) {
        int incr;
        if (tcp_win_from_space((int)skb->truesize) <= (int)skb->len)
            incr = 2 * tp->advmss;
        else
            incr = __tcp_grow_window(sk, skb);
        if (incr) {
            int grow = incr > 2 * (int)skb->len ? incr : 2 * (int)skb->len;
            u32 ss = tp->rcv_ssthresh + (u32)grow;
            tp->rcv_ssthresh = ss < tp->window_clamp ? ss : tp->window_clamp;
            inet_csk(sk)->icsk_ack.quick |= 1;
        }
    }
}

// Receiver RTT without timestamps: the time one window of data takes.
void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep)
{
    u32 new_sample = tp->rcv_rtt_est.rtt;
    long m = sample;
    if (m == 0)
        m = 1;
    if (new_sample != 0) {
        if (!win_dep) {
            m -= (long)(new_sample >> 3);
            new_sample = (u32)((long)new_sample + m);
        } else {
            m <<= 3;
            if ((u32)m < new_sample)
                new_sample = (u32)m;
        }
    } else {
        new_sample = (u32)(m << 3);
    }
    tp->rcv_rtt_est.rtt = new_sample;
}

void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
    if (tp->rcv_rtt_est.time == 0)
        goto new_measure;
    if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
        return;
    tcp_rcv_rtt_update(tp, tcp_time_stamp - tp->rcv_rtt_est.time, 1);
new_measure:
    tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
    tp->rcv_rtt_est.time = tcp_time_stamp;
}

// Gives back forward-allocated receive memory of at least one quantum.
void tcp_mem_reclaim(struct sock *sk) { sk_mem_reclaim(sk); }

// The ACK timing estimate follows the gaps between arriving segments.
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    inet_csk_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    tcp_rcv_rtt_measure(tp);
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
            // A sender that did not restart its window after idling.
            tcp_enter_quickack_mode(sk);
            tcp_mem_reclaim(sk);
        }
    }
    icsk->icsk_ack.lrcvtime = now;
    tcp_ecn_check_ce(tp, skb);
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
    if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup) && tcp_paws_check(&tp->rx_opt, 0))
        tcp_store_ts_recent(tp);
}

bool tcp_may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin)
{
    return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

// A pure duplicate ACK that fails the timestamp test only because ACKs
// and data were reordered: it changes nothing and is let through.
bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct tcphdr *th = tcp_hdr(skb);
    const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    return th->ack && tcb->seq == tcb->end_seq && tcb->seq == tp->rcv_nxt && tcb->ack_seq == tp->snd_una &&
           !tcp_may_update_window(tp, tcb->ack_seq, tcb->seq, (u32)ntohs(th->window) << tp->rx_opt.snd_wscale) &&
           (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)(inet_csk(sk)->icsk_rto * 1024 / HZ);
}

bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return !tcp_paws_check(&tp->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}

bool tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
    return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
        NET_INC_STATS(TCPEXT_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk);
        u32 end_seq = TCP_SKB_CB(skb)->end_seq;
        if (after(end_seq, tp->rcv_nxt))
            end_seq = tp->rcv_nxt;
        tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
    }
    tcp_send_ack(sk);
}

// Challenge ACKs sent by the whole host in the current second. Plain
// words: a lost update only loosens the limit a little.
u32 challenge_timestamp, challenge_count;

// An ACK that makes a peer holding a guessed segment show its hand; one
// per connection within "tcp_invalid_ratelimit" and at most
// "tcp_challenge_ack_limit" a second from the host, so a blind attacker
// cannot turn them into a flood.
void tcp_send_challenge_ack(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_oow_rate_limited(sock_net(sk), skb, TCPEXT_MIB_TCPACKSKIPPEDCHALLENGE, &tp->last_oow_ack_time))
        return;
    u32 now = (u32)(jiffies / HZ);
    if (now != challenge_timestamp) {
        challenge_timestamp = now;
        challenge_count = 0;
    }
    if (++challenge_count <= (u32)sysctl_tcp_challenge_ack_limit) {
        NET_INC_STATS(TCPEXT_MIB_TCPCHALLENGEACK);
        tcp_send_ack(sk);
    }
}

// The acceptability of a segment on a synchronized connection: PAWS,
// the window, resets and SYNs in the window.
// The one aligned timestamp option (NOP, NOP, kind 8, length 10), read as
// words; false when the options start otherwise.
bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th)
{
    const __be32 *ptr = reinterpret_cast<const __be32 *>(th + 1);
    if (*ptr != htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP))
        return false;
    tp->rx_opt.saw_tstamp = 1;
    ++ptr;
    tp->rx_opt.rcv_tsval = ntohl(*ptr);
    ++ptr;
    tp->rx_opt.rcv_tsecr = *ptr ? ntohl(*ptr) - tp->tsoffset : 0;
    return true;
}

// Options of a synchronized connection: none, the aligned timestamp read
// directly, or a full parse. False when the header has no options.
bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp)
{
    if (th->doff == sizeof(*th) / 4) {
        tp->rx_opt.saw_tstamp = 0;
        return false;
    }
    if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) / 4 &&
        tcp_parse_aligned_timestamp(tp, th))
        return true;
    tcp_parse_options(skb, &tp->rx_opt, 1, nullptr);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    return true;
}

// The acceptability of a segment on a synchronized connection: PAWS,
// the window, resets and SYNs in the window. Replies to out-of-window
// segments are rate-limited so two confused ends cannot loop on them.
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
        if (!th->rst) {
            NET_INC_STATS(TCPEXT_MIB_PAWSESTAB);
            if (!tcp_oow_rate_limited(sock_net(sk), skb, TCPEXT_MIB_TCPACKSKIPPEDPAWS, &tp->last_oow_ack_time))
                tcp_send_dupack(sk, skb);
            goto discard;
        }
        // A reset is judged by its sequence number below.
    }
    if (!tcp_sequence(tp, tcb->seq, tcb->end_seq)) {
        if (!th->rst) {
            if (th->syn)
                goto syn_challenge;
            if (!tcp_oow_rate_limited(sock_net(sk), skb, TCPEXT_MIB_TCPACKSKIPPEDSEQ, &tp->last_oow_ack_time))
                tcp_send_dupack(sk, skb);
        }
        goto discard;
    }
    if (th->rst) {
        if (tcb->seq == tp->rcv_nxt)
            tcp_reset(sk);
        else
            tcp_send_challenge_ack(sk, skb);
        goto discard;
    }
    if (th->syn) {
syn_challenge:
        if (syn_inerr)
            TCP_INC_STATS(TCP_MIB_INERRS);
        NET_INC_STATS(TCPEXT_MIB_TCPSYNCHALLENGE);
        tcp_send_challenge_ack(sk, skb);
        goto discard;
    }
    return true;
discard:
    kfree_skb(skb);
    return false;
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
            tcp_fast_path_check(sk);
            if (nwin > tp->max_window) {
                tp->max_window = nwin;
                tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
            }
        }
    }
    tp->snd_una = ack;
    return flag;
}

constexpr int FLAG_DATA_SACKED = 0x20;
constexpr int FLAG_ECE = 0x40;
constexpr int FLAG_ORIG_SACK_ACKED = 0x200;
constexpr int FLAG_DSACKING_ACK = 0x800;
constexpr int FLAG_SACK_RENEGING = 0x2000;
constexpr int FLAG_SLOWPATH = 0x100;
constexpr int FLAG_UPDATE_TS_RECENT = 0x4000;
constexpr int FLAG_CA_ALERT = FLAG_DATA_SACKED | FLAG_ECE;
constexpr int FLAG_FORWARD_PROGRESS = FLAG_ACKED | FLAG_DATA_SACKED;

u32 tcp_left_out(const struct tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }
// Packets from SND.UNA through the highest SACKed one (Reno: the
// duplicates plus the hole).
u32 tcp_fackets_out(const struct tcp_sock *tp) { return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out; }
u32 tcp_dupack_heuristics(const struct tcp_sock *tp)
{
    return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1;
}

void tcp_verify_left_out(const struct tcp_sock *tp) { WARN_ON(tcp_left_out(tp) > tp->packets_out); }

// The pointer may rest on the first unsent buffer: its start stays the
// highest SACKed sequence while it and what follows are sent.
void tcp_advance_highest_sack(struct sock *sk, struct sk_buff *skb)
{
    tcp_sk(sk)->highest_sack = tcp_skb_is_last(sk, skb) ? nullptr : tcp_write_queue_next(sk, skb);
}

// A buffer leaves the queue: the highest-SACK pointer must not dangle.
void tcp_highest_sack_unlink(struct sock *sk, struct sk_buff *skb)
{
    if (tcp_sk(sk)->highest_sack == skb)
        tcp_advance_highest_sack(sk, skb);
}

// A buffer newly marked lost: the retransmission walk must not start
// after it, and the lost range reaches at least its end.
void tcp_verify_retransmit_hint(struct tcp_sock *tp, const struct sk_buff *skb)
{
    if (tp->retransmit_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
        tp->retransmit_skb_hint = const_cast<struct sk_buff *>(skb);
    if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
        tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
}

void tcp_skb_mark_lost(struct tcp_sock *tp, struct sk_buff *skb)
{
    struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
    if (scb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))
        return;
    tcp_verify_retransmit_hint(tp, skb);
    scb->sacked |= TCPCB_LOST;
    tp->lost_out += tcp_skb_pcount(skb);
}

// Reno's stand-in for SACK: duplicate ACKs counted as packets that left
// the network, always keeping at least one hole.
void tcp_limit_reno_sacked(struct tcp_sock *tp, struct sock *sk, u32 metric)
{
    u32 holes = tp->lost_out;
    if (holes < 1)
        holes = 1;
    if (holes > tp->packets_out)
        holes = tp->packets_out;
    if (tp->sacked_out + holes > tp->packets_out) {
        tp->sacked_out = tp->packets_out - holes;
        tcp_update_reordering(sk, (int)metric, 0);
    }
}

void tcp_reset_reno_sack(struct tcp_sock *tp) { tp->sacked_out = 0; }

void tcp_remove_reno_sacks(struct sock *sk, u32 acked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (acked > 0) {
        // The first acknowledged packet filled the hole.
        if (acked - 1 >= tp->sacked_out)
            tp->sacked_out = 0;
        else
            tp->sacked_out -= acked - 1;
    }
    tcp_limit_reno_sacked(tp, sk, tp->packets_out + acked);
    tcp_verify_left_out(tp);
}

// Frees what the ACK covers; returns the flags of what it acknowledged.
// PF is the forward-acknowledged count before the ACK.
// The path carried the probe: the window keeps its size in bytes at the
// larger segments, and the search moves its lower bound up.
static void tcp_mtup_probe_success(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->snd_cwnd = (u32)div64_u64((u64)tp->snd_cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cache),
                                   icsk->icsk_mtup.probe_size);
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    icsk->icsk_mtup.search_low = (int)icsk->icsk_mtup.probe_size;
    icsk->icsk_mtup.probe_size = 0;
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// A multi-segment buffer partly acknowledged: its acknowledged head goes,
// and the packets it no longer holds count as acknowledged.
u32 tcp_tso_acked(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 packets = tcp_skb_pcount(skb);
    if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
        return 0;
    return packets - tcp_skb_pcount(skb);
}

// Frees what the ACK covers, takes the round-trip samples and returns the
// flags of what it acknowledged. PF is the forward-acknowledged count
// before the ACK.
int tcp_clean_rtx_queue(struct sock *sk, u32 prior_snd_una, u32 prior_fackets, long sack_rtt_us)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int flag = 0;
    struct tcp_mstamp first_ackt = {}, last_ackt = {};
    bool have_ackt = false;
    u32 pkts_acked = 0;
    u32 prior_sacked = tp->sacked_out;
    u32 reord = tp->packets_out;
    struct sk_buff *skb;
    while ((skb = tcp_write_queue_head(sk)) && skb != tcp_send_head(sk)) {
        struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
        const struct skb_shared_info *shinfo = skb_shinfo(skb);
        if ((sk->sk_tsflags & SOF_TIMESTAMPING_TX_ACK) && (shinfo->tx_flags & SKBTX_ACK_TSTAMP) &&
            between(shinfo->tskey, prior_snd_una, tp->snd_una - 1))
            __skb_tstamp_tx(skb, nullptr, sk, SCM_TSTAMP_ACK);
        u32 acked_pcount;
        bool fully_acked = true;
        if (after(scb->end_seq, tp->snd_una)) {
            if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
                break;
            acked_pcount = tcp_tso_acked(sk, skb);
            if (!acked_pcount)
                break;
            fully_acked = false;
        } else {
            acked_pcount = tcp_skb_pcount(skb);
        }
        u8 sacked = scb->sacked;
        if (sacked & TCPCB_RETRANS) {
            if (sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out -= acked_pcount;
            flag |= FLAG_RETRANS_DATA_ACKED;
        } else {
            // Karn: only never-retransmitted segments time the path.
            last_ackt = tcp_skb_mstamp(skb);
            WARN_ON_ONCE(!last_ackt.us && !last_ackt.jiffies);
            if (!have_ackt) {
                first_ackt = last_ackt;
                have_ackt = true;
            }
            if (pkts_acked < reord)
                reord = pkts_acked;
            if (!after(scb->end_seq, tp->high_seq))
                flag |= FLAG_ORIG_SACK_ACKED;
        }
        if (sacked & TCPCB_SACKED_ACKED)
            tp->sacked_out -= acked_pcount;
        if (sacked & TCPCB_LOST)
            tp->lost_out -= acked_pcount;
        tp->packets_out -= acked_pcount;
        pkts_acked += acked_pcount;
        if (scb->tcp_flags & TCPHDR_SYN) {
            flag |= FLAG_SYN_ACKED;
            tp->retrans_stamp = 0;
        } else {
            flag |= FLAG_DATA_ACKED;
        }
        if (!fully_acked)
            break;
        tcp_highest_sack_unlink(sk, skb);
        if (tp->retransmit_skb_hint == skb)
            tp->retransmit_skb_hint = nullptr;
        if (tp->lost_skb_hint == skb)
            tp->lost_skb_hint = nullptr;
        __skb_unlink(skb, &sk->sk_write_queue);
        sk_wmem_free_skb(sk, skb);
        sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    }
    if (skb && skb != tcp_send_head(sk) && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
        flag |= FLAG_SACK_RENEGING;
    tp->bytes_acked += tp->snd_una - prior_snd_una;
    // Urgent data wholly acknowledged: urgent mode ends.
    if (between(tp->snd_up, prior_snd_una, tp->snd_una))
        tp->snd_up = tp->snd_una;
    const struct tcp_mstamp now = tcp_mstamp_now();
    long seq_rtt_us = -1, ca_rtt_us = -1;
    if (have_ackt) {
        seq_rtt_us = tcp_mstamp_us_delta(now, first_ackt);
        ca_rtt_us = tcp_mstamp_us_delta(now, last_ackt);
    }
    bool rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us);
    if (flag & FLAG_ACKED) {
        tcp_rearm_rto(sk);
        if (unlikely(inet_csk(sk)->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una)))
            tcp_mtup_probe_success(sk);
        if (tcp_is_reno(tp)) {
            tcp_remove_reno_sacks(sk, pkts_acked);
        } else {
            if (reord < prior_fackets)
                tcp_update_reordering(sk, (int)(tp->fackets_out - reord), 0);
            u32 delta = tcp_is_fack(tp) ? pkts_acked : prior_sacked - tp->sacked_out;
            tp->lost_cnt_hint -= (int)(delta < (u32)tp->lost_cnt_hint ? delta : (u32)tp->lost_cnt_hint);
        }
        tp->fackets_out = tp->fackets_out > pkts_acked ? tp->fackets_out - pkts_acked : 0;
        if (inet_csk(sk)->icsk_ca_ops->pkts_acked) {
            // The sample of the last packet acknowledged, or the SACK one
            // when that is smaller.
            long ca_sample = (unsigned long)ca_rtt_us < (unsigned long)sack_rtt_us ? ca_rtt_us : sack_rtt_us;
            inet_csk(sk)->icsk_ca_ops->pkts_acked(sk, pkts_acked, ca_sample >= 0 ? (s32)ca_sample : -1);
        }
    } else if (skb && skb != tcp_send_head(sk) && rtt_update && sack_rtt_us >= 0 &&
               sack_rtt_us > (long)tcp_mstamp_us_delta(now, tcp_skb_mstamp(skb))) {
        // The SACK sample came from data sent after this buffer, which
        // has been out longer than one round trip: give it a full RTO.
        tcp_rearm_rto(sk);
    }
    WARN_ON((int)tp->sacked_out < 0);
    WARN_ON((int)tp->lost_out < 0);
    WARN_ON((int)tp->retrans_out < 0);
    if (!tp->packets_out && tcp_is_sack(tp)) {
        tp->retrans_out = tp->lost_out = tp->sacked_out = 0;
    } else if (!tp->packets_out) {
        tp->retrans_out = tp->lost_out = 0;
    }
    return flag;
}

void tcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
    inet_csk(sk)->icsk_ca_ops->cong_avoid(sk, ack, acked);
    tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp;
}

void tcp_init_undo(struct tcp_sock *tp)
{
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;
}

// Whether the retransmissions were unneeded: the peer's echoed timestamp
// is older than the first retransmission.
bool tcp_packet_delayed(const struct tcp_sock *tp)
{
    return !tp->retrans_stamp || (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
                                  before(tp->rx_opt.rcv_tsecr - tp->tsoffset, tp->retrans_stamp));
}

bool tcp_may_undo(const struct tcp_sock *tp)
{
    return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp));
}

bool tcp_any_retrans_done(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tp->retrans_out)
        return true;
    const struct sk_buff *skb = tcp_write_queue_head(sk);
    return skb && (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
}

void tcp_init_cwnd_reduction(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->high_seq = tp->snd_nxt;
    tp->tlp_high_seq = 0;
    tp->snd_cwnd_cnt = 0;
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    tp->prior_cwnd = tp->snd_cwnd;
    tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
    tcp_ecn_queue_cwr(tp);
}

void tcp_end_cwnd_reduction(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR ||
        (tp->undo_marker && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH)) {
        tp->snd_cwnd = tp->snd_ssthresh;
        tp->snd_cwnd_stamp = tcp_time_stamp;
    }
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_try_keep_open(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u8 state = TCP_CA_Open;
    if (tcp_left_out(tp) || tcp_any_retrans_done(sk))
        state = TCP_CA_Disorder;
    if (inet_csk(sk)->icsk_ca_state != state) {
        tcp_set_ca_state(sk, state);
        tp->high_seq = tp->snd_nxt;
    }
}

// Brings the window down to the reduced threshold gradually, sending in
// proportion to what the peer reports delivered (PS is packets out less
// SACKed before the ACK).
void tcp_cwnd_reduction(struct sock *sk, u32 prior_unsacked, int fast_rexmit)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int newly_acked_sacked = (int)prior_unsacked - (int)(tp->packets_out - tp->sacked_out);
    int in_flight = (int)tcp_packets_in_flight(tp);
    int delta = (int)tp->snd_ssthresh - in_flight;
    int sndcnt;
    tp->prr_delivered += (u32)newly_acked_sacked;
    if (delta < 0) {
        // Every reduction records its starting window; without one there
        // is no ratio to keep.
        if (WARN_ON_ONCE(!tp->prior_cwnd))
            return;
        u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;
        sndcnt = (int)div_u64(dividend, tp->prior_cwnd) - (int)tp->prr_out;
    } else {
        int b = (int)tp->prr_delivered - (int)tp->prr_out;
        if (b < newly_acked_sacked)
            b = newly_acked_sacked;
        sndcnt = delta < b + 1 ? delta : b + 1;
    }
    if (sndcnt < (fast_rexmit ? 1 : 0))
        sndcnt = fast_rexmit ? 1 : 0;
    tp->snd_cwnd = (u32)(in_flight + sndcnt);
}

void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS(tcp_is_reno(tp) ? TCPEXT_MIB_TCPRENORECOVERY : TCPEXT_MIB_TCPSACKRECOVERY);
    tp->prior_ssthresh = 0;
    tcp_init_undo(tp);
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        if (!ece_ack)
            tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tcp_init_cwnd_reduction(sk);
    }
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

}  // namespace

// Marks up to `packets` segments from the head lost (counting only SACKed
// ones with plain SACK); with `mark_head` just the head. The lost hint
// remembers where the count stood so the next call need not start over.
extern "C" void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
    struct tcp_sock *tp = tcp_sk(sk);
    WARN_ON(packets > (int)tp->packets_out);
    const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;
    struct sk_buff *skb;
    int cnt;
    if (tp->lost_skb_hint) {
        skb = tp->lost_skb_hint;
        cnt = tp->lost_cnt_hint;
        if (mark_head && skb != tcp_write_queue_head(sk))
            return;
    } else {
        skb = tcp_write_queue_head(sk);
        cnt = 0;
    }
    for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
        tp->lost_skb_hint = skb;
        tp->lost_cnt_hint = cnt;
        if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
            break;
        int oldcnt = cnt;
        if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
            cnt += (int)tcp_skb_pcount(skb);
        if (cnt > packets) {
            if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) ||
                oldcnt >= packets)
                break;
            // Only the first segments of this buffer are due: cut them off.
            unsigned int mss = tcp_skb_mss(skb);
            u32 lost = (u32)(packets - oldcnt) * mss;
            if (lost < skb->len && tcp_fragment(sk, skb, lost, mss, GFP_ATOMIC) < 0)
                break;
            cnt = packets;
        }
        tcp_skb_mark_lost(tp, skb);
        if (mark_head)
            break;
    }
    tcp_verify_left_out(tp);
}

namespace {

void tcp_update_scoreboard(struct sock *sk, int fast_rexmit)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_is_reno(tp)) {
        tcp_mark_head_lost(sk, 1, 1);
    } else if (tcp_is_fack(tp)) {
        int lost = (int)tp->fackets_out - (int)tp->reordering;
        tcp_mark_head_lost(sk, lost > 0 ? lost : 1, 0);
    } else {
        int sacked_upto = (int)tp->sacked_out - (int)tp->reordering;
        if (sacked_upto >= 0)
            tcp_mark_head_lost(sk, sacked_upto, 0);
        else if (fast_rexmit)
            tcp_mark_head_lost(sk, 1, 1);
    }
}

void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (unmark_loss) {
        struct sk_buff *skb;
        skb_queue_walk(&sk->sk_write_queue, skb) {
            if (skb == tcp_send_head(sk))
                break;
            TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
        }
        tp->lost_out = 0;
        tcp_clear_all_retrans_hints(tp);
    }
    if (tp->prior_ssthresh) {
        const struct inet_connection_sock *icsk = inet_csk(sk);
        if (icsk->icsk_ca_ops->undo_cwnd)
            tp->snd_cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);
        else if (tp->snd_cwnd < tp->snd_ssthresh << 1)
            tp->snd_cwnd = tp->snd_ssthresh << 1;
        if (tp->prior_ssthresh > tp->snd_ssthresh) {
            tp->snd_ssthresh = tp->prior_ssthresh;
            tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
        }
    } else if (tp->snd_cwnd < tp->snd_ssthresh) {
        tp->snd_cwnd = tp->snd_ssthresh;
    }
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->undo_marker = 0;
}

// Without SACK a recovery that reached exactly the recovery point is held
// until data beyond it is acknowledged.
bool tcp_try_undo_recovery(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_may_undo(tp)) {
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS(inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? TCPEXT_MIB_TCPLOSSUNDO : TCPEXT_MIB_TCPFULLUNDO);
    }
    if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
        u32 limit = tcp_packets_in_flight(tp) + tp->reordering;
        if (tp->snd_cwnd > limit)
            tp->snd_cwnd = limit;
        tp->snd_cwnd_stamp = tcp_time_stamp;
        if (!tcp_any_retrans_done(sk))
            tp->retrans_stamp = 0;
        return true;
    }
    tcp_set_ca_state(sk, TCP_CA_Open);
    return false;
}

bool tcp_try_undo_dsack(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->undo_marker && !tp->undo_retrans) {
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS(TCPEXT_MIB_TCPDSACKUNDO);
        return true;
    }
    return false;
}

bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (frto_undo || tcp_may_undo(tp)) {
        tcp_undo_cwnd_reduction(sk, true);
        NET_INC_STATS(TCPEXT_MIB_TCPLOSSUNDO);
        if (frto_undo)
            NET_INC_STATS(TCPEXT_MIB_TCPSPURIOUSRTOS);
        inet_csk(sk)->icsk_retransmits = 0;
        if (frto_undo || tcp_is_sack(tp))
            tcp_set_ca_state(sk, TCP_CA_Open);
        return true;
    }
    return false;
}

// A partial ACK of data that was only delayed: the reduction was not
// needed.
bool tcp_try_undo_partial(struct sock *sk, u32 acked, u32 prior_unsacked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->undo_marker && tcp_packet_delayed(tp)) {
        tcp_update_reordering(sk, tcp_fackets_out(tp) + acked, 1);
        if (tp->retrans_out) {
            tcp_cwnd_reduction(sk, prior_unsacked, 0);
            return true;
        }
        if (!tcp_any_retrans_done(sk))
            tp->retrans_stamp = 0;
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS(TCPEXT_MIB_TCPPARTIALUNDO);
        tcp_try_keep_open(sk);
        return true;
    }
    return false;
}

void tcp_try_to_open(struct sock *sk, int flag, u32 prior_unsacked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_verify_left_out(tp);
    if (!tcp_any_retrans_done(sk))
        tp->retrans_stamp = 0;
    if (flag & FLAG_ECE)
        tcp_enter_cwr(sk);
    if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
        tcp_try_keep_open(sk);
    else
        tcp_cwnd_reduction(sk, prior_unsacked, 0);
}

// Early retransmission waits a quarter RTT for reordering to show.
bool tcp_pause_early_retransmit(struct sock *sk, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if ((sysctl_tcp_early_retrans != 2 && sysctl_tcp_early_retrans != 3) || (flag & FLAG_ECE) || !tp->srtt_us)
        return false;
    unsigned long delay = usecs_to_jiffies(tp->srtt_us >> 5);
    if (delay < msecs_to_jiffies(2))
        delay = msecs_to_jiffies(2);
    if (!time_after(inet_csk(sk)->icsk_timeout, jiffies + delay))
        return false;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_EARLY_RETRANS, delay, TCP_RTO_MAX);
    return true;
}

bool tcp_time_to_recover(struct sock *sk, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->lost_out)
        return true;
    if (tcp_dupack_heuristics(tp) > tp->reordering)
        return true;
    u32 half = tp->packets_out / 2;
    u32 floor = half > (u32)sysctl_tcp_reordering ? half : (u32)sysctl_tcp_reordering;
    if (tp->packets_out <= tp->reordering && tp->sacked_out >= floor && !tcp_may_send_now(sk))
        return true;
    if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && tp->packets_out < 4 &&
        tp->snd_ssthresh < TCP_INFINITE_SSTHRESH && tcp_dupack_heuristics(tp) > 1 && tcp_is_sack(tp) &&
        !tcp_send_head(sk))
        return true;
    if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out && tp->packets_out >= tp->sacked_out + 1 &&
        tp->packets_out < 4 && !tcp_may_send_now(sk))
        return !tcp_pause_early_retransmit(sk, flag);
    return false;
}

// The peer dropped data it had SACKed: let the time-out decide.
bool tcp_check_sack_reneging(struct sock *sk, int flag)
{
    if (!(flag & FLAG_SACK_RENEGING))
        return false;
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned long delay = usecs_to_jiffies(tp->srtt_us >> 4);
    if (delay < msecs_to_jiffies(10))
        delay = msecs_to_jiffies(10);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay, TCP_RTO_MAX);
    return true;
}

void tcp_process_loss(struct sock *sk, int flag, bool is_dupack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    bool recovered = !before(tp->snd_una, tp->high_seq);
    if ((flag & FLAG_SND_UNA_ADVANCED) && tcp_try_undo_loss(sk, false))
        return;
    if (tp->frto) {
        // The time-out was spurious when data never resent is acknowledged.
        if ((flag & FLAG_ORIG_SACK_ACKED) && tcp_try_undo_loss(sk, true))
            return;
        if (after(tp->snd_nxt, tp->high_seq)) {
            if ((flag & FLAG_DATA_SACKED) || is_dupack)
                tp->frto = 0;
        } else if ((flag & FLAG_SND_UNA_ADVANCED) && !recovered) {
            tp->high_seq = tp->snd_nxt;
            __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
            if (after(tp->snd_nxt, tp->high_seq))
                return;
            tp->frto = 0;
        }
    }
    if (recovered) {
        (void)tcp_try_undo_recovery(sk);
        return;
    }
    if (tcp_is_reno(tp)) {
        if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
            tcp_add_reno_sack(sk);
        else if (flag & FLAG_SND_UNA_ADVANCED)
            tcp_reset_reno_sack(tp);
    }
    tcp_xmit_retransmit_queue(sk);
}

// The congestion state machine, run for every doubtful ACK.
void tcp_fastretrans_alert(struct sock *sk, u32 acked, u32 prior_unsacked, bool is_dupack, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    bool do_lost = is_dupack || ((flag & FLAG_DATA_SACKED) && tcp_fackets_out(tp) > tp->reordering);
    int fast_rexmit = 0;
    if (WARN_ON(!tp->packets_out && tp->sacked_out))
        tp->sacked_out = 0;
    if (WARN_ON(!tp->sacked_out && tp->fackets_out))
        tp->fackets_out = 0;
    if (flag & FLAG_ECE)
        tp->prior_ssthresh = 0;
    if (tcp_check_sack_reneging(sk, flag))
        return;
    tcp_verify_left_out(tp);
    if (icsk->icsk_ca_state == TCP_CA_Open) {
        WARN_ON(tp->retrans_out != 0);
        tp->retrans_stamp = 0;
    } else if (!before(tp->snd_una, tp->high_seq)) {
        switch (icsk->icsk_ca_state) {
        case TCP_CA_CWR:
            // Past the point, not at it: the CWR surely reached the peer.
            if (tp->snd_una != tp->high_seq) {
                tcp_end_cwnd_reduction(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Recovery:
            if (tcp_is_reno(tp))
                tcp_reset_reno_sack(tp);
            if (tcp_try_undo_recovery(sk))
                return;
            tcp_end_cwnd_reduction(sk);
            break;
        default:
            break;
        }
    }
    switch (icsk->icsk_ca_state) {
    case TCP_CA_Recovery:
        if (!(flag & FLAG_SND_UNA_ADVANCED)) {
            if (tcp_is_reno(tp) && is_dupack)
                tcp_add_reno_sack(sk);
        } else {
            if (tcp_try_undo_partial(sk, acked, prior_unsacked))
                return;
            do_lost = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reordering;
        }
        if (tcp_try_undo_dsack(sk)) {
            tcp_try_keep_open(sk);
            return;
        }
        break;
    case TCP_CA_Loss:
        tcp_process_loss(sk, flag, is_dupack);
        if (icsk->icsk_ca_state != TCP_CA_Open)
            return;
        [[fallthrough]];
    default:
        if (tcp_is_reno(tp)) {
            if (flag & FLAG_SND_UNA_ADVANCED)
                tcp_reset_reno_sack(tp);
            if (is_dupack)
                tcp_add_reno_sack(sk);
        }
        if (icsk->icsk_ca_state <= TCP_CA_Disorder)
            (void)tcp_try_undo_dsack(sk);
        if (!tcp_time_to_recover(sk, flag)) {
            tcp_try_to_open(sk, flag, prior_unsacked);
            return;
        }
        // The probe itself was lost: the path does not carry its size.
        if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
            tp->snd_una == tp->mtu_probe.probe_seq_start) {
            icsk->icsk_mtup.search_high = (int)icsk->icsk_mtup.probe_size - 1;
            icsk->icsk_mtup.probe_size = 0;
            tp->snd_cwnd++;
            tcp_simple_retransmit(sk);
            return;
        }
        tcp_enter_recovery(sk, (flag & FLAG_ECE) != 0);
        fast_rexmit = 1;
    }
    if (do_lost)
        tcp_update_scoreboard(sk, fast_rexmit);
    tcp_cwnd_reduction(sk, prior_unsacked, fast_rexmit);
    tcp_xmit_retransmit_queue(sk);
}

// One tagging pass over the retransmission queue.
struct tcp_sacktag_state {
    int flag;
    u32 reord;       // lowest forward-acknowledged position showing reordering
    u32 fack_count;  // packets from SND.UNA to the buffer being looked at
    struct tcp_mstamp first_sackt;
    bool have_sackt;
};

// Updates the scoreboard byte of one range the peer SACKed (or D-SACKed).
u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
                   bool dup_sack, u32 pcount, struct tcp_mstamp xmit_time)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (dup_sack && (sacked & TCPCB_RETRANS)) {
        if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
            tp->undo_retrans--;
        if ((sacked & TCPCB_SACKED_ACKED) && state->fack_count < state->reord)
            state->reord = state->fack_count;
    }
    if (!after(end_seq, tp->snd_una))
        return sacked;
    if (!(sacked & TCPCB_SACKED_ACKED)) {
        if (sacked & TCPCB_SACKED_RETRANS) {
            // Only a lost one's retransmission is known to have left; the
            // other is still in flight.
            if (sacked & TCPCB_LOST) {
                sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
                tp->lost_out -= pcount;
                tp->retrans_out -= pcount;
            }
        } else {
            if (!(sacked & TCPCB_RETRANS)) {
                if (before(start_seq, tcp_highest_sack_seq(sk)) && state->fack_count < state->reord)
                    state->reord = state->fack_count;
                if (!after(end_seq, tp->high_seq))
                    state->flag |= FLAG_ORIG_SACK_ACKED;
                if (!state->have_sackt) {
                    state->have_sackt = true;
                    state->first_sackt = xmit_time;
                }
            }
            if (sacked & TCPCB_LOST) {
                sacked &= (u8)~TCPCB_LOST;
                tp->lost_out -= pcount;
            }
        }
        sacked |= TCPCB_SACKED_ACKED;
        state->flag |= FLAG_DATA_SACKED;
        tp->sacked_out += pcount;
        u32 fack = state->fack_count + pcount;
        // Plain SACK counts only SACKed packets towards the lost hint.
        if (!tcp_is_fack(tp) && tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
            tp->lost_cnt_hint += (int)pcount;
        if (fack > tp->fackets_out)
            tp->fackets_out = fack;
    }
    // A D-SACKed retransmission was redundant: it is not in flight.
    if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
        sacked &= (u8)~TCPCB_SACKED_RETRANS;
        tp->retrans_out -= pcount;
    }
    return sacked;
}

// 1 when the buffer lies in [start, end], 0 when not, negative when a
// split failed. A multi-segment buffer the block covers in part is cut at
// a segment boundary so that the block holds whole segments of it.
int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq)
{
    int in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
    if (tcp_skb_pcount(skb) > 1 && !in_sack && after(TCP_SKB_CB(skb)->end_seq, start_seq)) {
        unsigned int mss = tcp_skb_mss(skb);
        bool in_sack_start = !after(start_seq, TCP_SKB_CB(skb)->seq);
        u32 pkt_len;
        if (!in_sack_start) {
            pkt_len = start_seq - TCP_SKB_CB(skb)->seq;
            if (pkt_len < mss)
                pkt_len = mss;
        } else {
            pkt_len = end_seq - TCP_SKB_CB(skb)->seq;
            if (pkt_len < mss)
                return -EINVAL;
        }
        // Whole segments: rounded up at the block's start, down at its end.
        if (pkt_len > mss) {
            unsigned int new_len = (pkt_len / mss) * mss;
            if (!in_sack_start && new_len < pkt_len)
                new_len += mss;
            pkt_len = new_len;
        }
        if (pkt_len >= skb->len && !in_sack_start)
            return 0;
        int err = tcp_fragment(sk, skb, pkt_len, mss, GFP_ATOMIC);
        if (err < 0)
            return err;
        // Cut at the block's end: what stays here lies in the block.
        in_sack = in_sack_start;
    }
    return in_sack;
}

// The segment size a buffer was cut for.
unsigned int tcp_skb_seglen(const struct sk_buff *skb)
{
    return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb);
}

bool tcp_skb_can_shift(const struct sk_buff *skb) { return !skb_headlen(skb) && skb_shinfo(skb)->nr_frags; }

// `shifted` bytes (`pcount` segments) moved from the front of skb into the
// buffer before it. True when skb was used up and is gone.
bool tcp_shifted_skb(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state, u32 pcount,
                     u32 shifted, unsigned int mss, bool dup_sack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *prev = skb->prev;
    u32 start_seq = TCP_SKB_CB(skb)->seq, end_seq = start_seq + shifted;
    // The moved range is tagged as if it were a buffer of its own; the
    // buffer receiving it is SACKed already.
    (void)tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, pcount,
                          tcp_skb_mstamp(skb));
    if (skb == tp->lost_skb_hint)
        tp->lost_cnt_hint += (int)pcount;
    TCP_SKB_CB(prev)->end_seq += shifted;
    TCP_SKB_CB(skb)->seq += shifted;
    tcp_skb_pcount_set(prev, tcp_skb_pcount(prev) + pcount);
    tcp_skb_pcount_set(skb, tcp_skb_pcount(skb) - pcount);
    if (!skb_shinfo(prev)->gso_size) {
        skb_shinfo(prev)->gso_size = (u16)mss;
        skb_shinfo(prev)->gso_type = (u16)sk->sk_gso_type;
    }
    if (tcp_skb_pcount(skb) <= 1) {
        skb_shinfo(skb)->gso_size = 0;
        skb_shinfo(skb)->gso_type = 0;
    }
    TCP_SKB_CB(prev)->sacked |= (u8)(TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
    if (skb->len) {
        WARN_ON(!tcp_skb_pcount(skb));
        NET_INC_STATS(TCPEXT_MIB_TCPSACKSHIFTED);
        return false;
    }
    // All of it moved: the buffer goes and whatever pointed at it moves to
    // the buffer that took its data.
    if (skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = prev;
    if (skb == tp->lost_skb_hint) {
        tp->lost_skb_hint = prev;
        tp->lost_cnt_hint -= (int)tcp_skb_pcount(prev);
    }
    TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
    if (skb == tp->highest_sack)
        tcp_advance_highest_sack(sk, skb);
    __skb_unlink(skb, &sk->sk_write_queue);
    sk_wmem_free_skb(sk, skb);
    NET_INC_STATS(TCPEXT_MIB_TCPSACKMERGED);
    return true;
}

// Moves newly SACKed data of skb into the SACKed buffer before it, so
// SACKed data stays in few large buffers. Returns the buffer that took the
// data, skb itself when there is nothing to do (skb is not tagged), or
// null when the move is declined (skb is matched against the block).
struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
                                   u32 start_seq, u32 end_seq, bool dup_sack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *prev;
    u32 pcount, len;
    unsigned int mss;
    const u64 gso_bit = sk->sk_gso_type & SKB_GSO_TCPV4 ? NETIF_F_TSO : 0;
    if (!gso_bit || !(sk->sk_route_caps & gso_bit))
        goto fallback;
    // A retransmission still in flight may yet be SACKed on its own.
    if (!dup_sack && (TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
        goto fallback;
    if (!tcp_skb_can_shift(skb))
        goto fallback;
    if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
        goto fallback;
    if (skb == tcp_write_queue_head(sk))
        goto fallback;
    prev = skb->prev;
    if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
        goto fallback;
    if (!after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq)) {
        len = skb->len;
        pcount = tcp_skb_pcount(skb);
        mss = tcp_skb_seglen(skb);
        if (mss != tcp_skb_seglen(prev))
            goto fallback;
    } else {
        if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
            goto noop;
        if (tcp_skb_pcount(skb) <= 1)
            goto noop;
        // Only whole segments from the front can move.
        if (after(start_seq, TCP_SKB_CB(skb)->seq))
            goto fallback;
        len = end_seq - TCP_SKB_CB(skb)->seq;
        mss = tcp_skb_mss(skb);
        if (mss != tcp_skb_seglen(prev))
            goto fallback;
        if (len == mss) {
            pcount = 1;
        } else if (len < mss) {
            goto noop;
        } else {
            pcount = len / mss;
            len = pcount * mss;
        }
    }
    if (!after(TCP_SKB_CB(skb)->seq + len, tp->snd_una))
        goto fallback;
    if (!skb_shift(prev, skb, (int)len))
        goto fallback;
    if (!tcp_shifted_skb(sk, skb, state, pcount, len, mss, dup_sack))
        goto out;
    // skb is gone: the next buffer may join as well.
    skb = tcp_write_queue_next(sk, prev);
    if (!skb || skb == tcp_send_head(sk) || !tcp_skb_can_shift(skb) ||
        (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED || mss != tcp_skb_seglen(skb))
        goto out;
    len = skb->len;
    if (skb_shift(prev, skb, (int)len)) {
        pcount += tcp_skb_pcount(skb);
        (void)tcp_shifted_skb(sk, skb, state, tcp_skb_pcount(skb), len, mss, false);
    }
out:
    state->fack_count += pcount;
    return prev;
noop:
    return skb;
fallback:
    NET_INC_STATS(TCPEXT_MIB_TCPSACKSHIFTFALLBACK);
    return nullptr;
}

// Tags the buffers of one block. `next_dup`, when set, is a D-SACK block
// sorted right after this one: a D-SACK inside a SACKed range would
// otherwise be passed over by the forward-only walk, so its buffers are
// matched against it first.
struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
                                 struct tcp_sacktag_state *state, u32 start_seq, u32 end_seq, bool dup_sack)
{
    for (; skb; skb = tcp_write_queue_next(sk, skb)) {
        if (skb == tcp_send_head(sk))
            break;
        if (!before(TCP_SKB_CB(skb)->seq, end_seq))
            break;
        int in_sack = 0;
        bool dup_sack_in = dup_sack;
        if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
            in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0)
                dup_sack_in = true;
        }
        if (in_sack <= 0) {
            struct sk_buff *took = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack_in);
            if (took && took != skb) {
                // Data moved: go on after the buffer that took it.
                skb = took;
                continue;
            }
            in_sack = took ? 0 : tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
        }
        if (in_sack < 0)
            break;
        if (in_sack) {
            TCP_SKB_CB(skb)->sacked =
                tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
                                TCP_SKB_CB(skb)->end_seq, dup_sack_in, tcp_skb_pcount(skb), tcp_skb_mstamp(skb));
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(sk)))
                tcp_advance_highest_sack(sk, skb);
        }
        state->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

// Passes buffers that end at or before skip_to_seq, counting them.
struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk, struct tcp_sacktag_state *state,
                                 u32 skip_to_seq)
{
    for (; skb; skb = tcp_write_queue_next(sk, skb)) {
        if (skb == tcp_send_head(sk))
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
            break;
        state->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

// Before a range tagged by an earlier ACK is passed over: the D-SACK block
// following the current one may lie inside it and is tagged on its own.
struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
                                         struct tcp_sacktag_state *state, u32 skip_to_seq)
{
    if (!next_dup || !before(next_dup->start_seq, skip_to_seq))
        return skb;
    skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
    return tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
}

// Resumes the walk at the highest-SACK pointer, never backwards.
void tcp_sacktag_jump(struct sock *sk, struct tcp_sacktag_state *state, struct sk_buff **skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (*skb && tp->highest_sack && after(TCP_SKB_CB(tp->highest_sack)->seq, TCP_SKB_CB(*skb)->seq)) {
        *skb = tp->highest_sack;
        state->fack_count = tp->fackets_out;
    }
}

bool tcp_sack_cache_ok(const struct tcp_sock *tp, const struct tcp_sack_block *cache)
{
    return cache < tp->recv_sack_cache + TCP_NUM_SACKS;
}

// RFC 2883: a first block below the ACK, or inside the second block,
// reports a duplicate.
bool tcp_check_dsack(struct sock *sk, const struct sk_buff *ack_skb, const struct tcp_sack_block *sp,
                     int num_sacks, u32 prior_snd_una)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 start_seq_0 = sp[0].start_seq, end_seq_0 = sp[0].end_seq;
    bool dup_sack = false;
    if (before(start_seq_0, TCP_SKB_CB(ack_skb)->ack_seq)) {
        dup_sack = true;
        NET_INC_STATS(TCPEXT_MIB_TCPDSACKRECV);
    } else if (num_sacks > 1) {
        if (!after(end_seq_0, sp[1].end_seq) && !before(start_seq_0, sp[1].start_seq)) {
            dup_sack = true;
            NET_INC_STATS(TCPEXT_MIB_TCPDSACKOFORECV);
        }
    }
    if (dup_sack) {
        tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
        if (tp->undo_marker && tp->undo_retrans > 0 && !after(end_seq_0, prior_snd_una) &&
            after(end_seq_0, tp->undo_marker))
            tp->undo_retrans--;
    }
    return dup_sack;
}

bool tcp_is_sackblock_valid(const struct tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
    if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
        return false;
    if (!before(start_seq, tp->snd_nxt))
        return false;
    if (after(start_seq, tp->snd_una))
        return true;
    if (!is_dsack || !tp->undo_marker)
        return false;
    if (after(end_seq, tp->snd_una))
        return false;
    if (!before(start_seq, tp->undo_marker))
        return true;
    if (!after(end_seq, tp->undo_marker))
        return false;
    // Crossing the undo marker: only within one window of it.
    return !before(start_seq, end_seq - tp->max_window);
}

// A retransmission is lost again when the peer SACKed data sent after it.
void tcp_mark_lost_retrans(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 received_upto = tcp_highest_sack_seq(sk);
    u32 new_low_seq = tp->snd_nxt;
    u32 cnt = 0;
    if (!tcp_is_fack(tp) || !tp->retrans_out || !after(received_upto, tp->lost_retrans_low) ||
        inet_csk(sk)->icsk_ca_state != TCP_CA_Recovery)
        return;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (skb == tcp_send_head(sk) || cnt == tp->retrans_out)
            break;
        struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
        if (!after(scb->end_seq, tp->snd_una))
            continue;
        if (!(scb->sacked & TCPCB_SACKED_RETRANS))
            continue;
        // The acknowledgement field of a queued buffer holds SND.NXT at
        // its last retransmission.
        u32 ack_seq = scb->ack_seq;
        if (after(received_upto, ack_seq)) {
            scb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
            tp->retrans_out -= tcp_skb_pcount(skb);
            if (!(scb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
                tcp_verify_retransmit_hint(tp, skb);
                tp->lost_out += tcp_skb_pcount(skb);
                scb->sacked |= TCPCB_LOST;
            }
            NET_INC_STATS(TCPEXT_MIB_TCPLOSTRETRANSMIT);
        } else {
            if (before(ack_seq, new_low_seq))
                new_low_seq = ack_seq;
            cnt += tcp_skb_pcount(skb);
        }
    }
    if (tp->retrans_out)
        tp->lost_retrans_low = new_low_seq;
}

}  // namespace

extern "C" {

void tcp_disable_fack(struct tcp_sock *tp) { tp->rx_opt.sack_ok &= (u16)~TCP_FACK_ENABLED; }

void tcp_update_reordering(struct sock *sk, const int metric, const int ts)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if ((u32)metric > tp->reordering) {
        u32 max_r = (u32)sysctl_tcp_max_reordering;
        tp->reordering = (u32)metric < max_r ? (u32)metric : max_r;
        int mib;
        if (ts)
            mib = TCPEXT_MIB_TCPTSREORDER;
        else if (tcp_is_reno(tp))
            mib = TCPEXT_MIB_TCPRENOREORDER;
        else if (tcp_is_fack(tp))
            mib = TCPEXT_MIB_TCPFACKREORDER;
        else
            mib = TCPEXT_MIB_TCPSACKREORDER;
        NET_INC_STATS(mib);
        tcp_disable_fack(tp);
    }
    if (metric > 0)
        tp->do_early_retrans = 0;
}

void tcp_add_reno_sack(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->sacked_out++;
    tcp_limit_reno_sacked(tp, sk, tp->packets_out);
    tcp_verify_left_out(tp);
}

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una, long *sack_rtt_us)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const u8 *ptr = reinterpret_cast<const u8 *>(tcp_hdr(ack_skb)) + TCP_SKB_CB(ack_skb)->sacked;
    struct tcp_sack_block sp[TCP_NUM_SACKS];
    struct tcp_sacktag_state state = {.flag = 0, .reord = tp->packets_out, .fack_count = 0,
                                      .first_sackt = {}, .have_sackt = false};
    int num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) >> 3;
    if (num_sacks > TCP_NUM_SACKS)
        num_sacks = TCP_NUM_SACKS;
    int used_sacks = 0, first_sack_index = 0;
    *sack_rtt_us = -1;
    if (!tp->sacked_out) {
        if (WARN_ON(tp->fackets_out))
            tp->fackets_out = 0;
        tp->highest_sack = tcp_write_queue_head(sk);
    }
    struct tcp_sack_block sp_wire[TCP_NUM_SACKS];
    for (int i = 0; i < num_sacks; i++) {
        sp_wire[i].start_seq = get_be32(ptr + 2 + i * 8);
        sp_wire[i].end_seq = get_be32(ptr + 6 + i * 8);
    }
    bool found_dup_sack = tcp_check_dsack(sk, ack_skb, sp_wire, num_sacks, prior_snd_una);
    if (found_dup_sack)
        state.flag |= FLAG_DSACKING_ACK;
    // An ACK this old says nothing about the current queue.
    if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
        return 0;
    if (!tp->packets_out)
        goto out;
    for (int i = 0; i < num_sacks; i++) {
        bool dup_sack = !i && found_dup_sack;
        sp[used_sacks] = sp_wire[i];
        if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq)) {
            int mib;
            if (dup_sack) {
                mib = tp->undo_marker ? TCPEXT_MIB_TCPDSACKIGNOREDOLD : TCPEXT_MIB_TCPDSACKIGNOREDNOUNDO;
                NET_INC_STATS(mib);
            } else if (!after(sp[used_sacks].end_seq, tp->snd_una) &&
                       TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una) {
                // Reordered ACKs: not worth counting.
            } else {
                NET_INC_STATS(TCPEXT_MIB_TCPSACKDISCARD);
            }
            if (i == 0)
                first_sack_index = -1;
            continue;
        }
        if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
            // A D-SACK dropped here leaves no block to stand for it: the
            // next block would take its slot and be tagged as one.
            if (i == 0)
                first_sack_index = -1;
            continue;
        }
        used_sacks++;
    }
    // Sort by start so the queue is walked forwards only.
    for (int i = used_sacks - 1; i > 0; i--) {
        for (int j = 0; j < i; j++) {
            if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
                struct tcp_sack_block tmp = sp[j];
                sp[j] = sp[j + 1];
                sp[j + 1] = tmp;
                if (j == first_sack_index)
                    first_sack_index = j + 1;
                else if (j + 1 == first_sack_index)
                    first_sack_index = j;
            }
        }
    }
    {
        // The previous ACK's blocks: ranges inside them were tagged then.
        const struct tcp_sack_block *cache;
        if (!tp->sacked_out) {
            cache = tp->recv_sack_cache + TCP_NUM_SACKS;
        } else {
            cache = tp->recv_sack_cache;
            while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
                cache++;
        }
        struct sk_buff *skb = tcp_write_queue_head(sk);
        for (int i = 0; i < used_sacks && skb; i++) {
            u32 start_seq = sp[i].start_seq, end_seq = sp[i].end_seq;
            // The D-SACK block is always walked: what it reports is news
            // even where the range was SACKed before.
            const bool dup_sack = found_dup_sack && i == first_sack_index;
            const struct tcp_sack_block *next_dup = found_dup_sack && i + 1 == first_sack_index ? &sp[i + 1] : nullptr;
            u32 cur = start_seq;
            while (skb && before(cur, end_seq)) {
                while (tcp_sack_cache_ok(tp, cache) && !after(cache->end_seq, cur))
                    cache++;
                if (!dup_sack && tcp_sack_cache_ok(tp, cache) && before(cache->start_seq, end_seq)) {
                    if (before(cur, cache->start_seq)) {
                        skb = tcp_sacktag_skip(skb, sk, &state, cur);
                        skb = tcp_sacktag_walk(skb, sk, next_dup, &state, cur, cache->start_seq, false);
                        cur = cache->start_seq;
                        continue;
                    }
                    if (!after(end_seq, cache->end_seq))
                        break;
                    skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, &state, cache->end_seq);
                    // Tagged by an earlier ACK: pass it, jumping straight
                    // to where the last tagging stopped when it ends there.
                    if (tcp_highest_sack_seq(sk) == cache->end_seq) {
                        if (!tp->highest_sack) {
                            skb = nullptr;
                            break;
                        }
                        tcp_sacktag_jump(sk, &state, &skb);
                    } else {
                        skb = tcp_sacktag_skip(skb, sk, &state, cache->end_seq);
                    }
                    cur = after(cache->end_seq, end_seq) ? end_seq : cache->end_seq;
                    cache++;
                    continue;
                }
                if (tp->sacked_out && !before(cur, tcp_highest_sack_seq(sk))) {
                    if (!tp->highest_sack) {
                        skb = nullptr;
                        break;
                    }
                    tcp_sacktag_jump(sk, &state, &skb);
                }
                skb = tcp_sacktag_skip(skb, sk, &state, cur);
                skb = tcp_sacktag_walk(skb, sk, next_dup, &state, cur, end_seq, dup_sack);
                cur = end_seq;
            }
        }
    }
    for (int i = 0; i < TCP_NUM_SACKS - used_sacks; i++)
        tp->recv_sack_cache[i].start_seq = tp->recv_sack_cache[i].end_seq = 0;
    for (int j = 0; j < used_sacks; j++)
        tp->recv_sack_cache[TCP_NUM_SACKS - used_sacks + j] = sp[j];
    tcp_mark_lost_retrans(sk);
    tcp_verify_left_out(tp);
    if (state.reord < tp->fackets_out &&
        (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker))
        tcp_update_reordering(sk, (int)(tp->fackets_out - state.reord), 0);
out:
    WARN_ON((int)tp->sacked_out < 0);
    WARN_ON((int)tp->lost_out < 0);
    WARN_ON((int)tp->retrans_out < 0);
    WARN_ON((int)tcp_packets_in_flight(tp) < 0);
    if (state.have_sackt)
        *sack_rtt_us = tcp_mstamp_us_delta(tcp_mstamp_now(), state.first_sackt);
    return state.flag;
}

}  // extern "C"

namespace {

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

}  // namespace

extern "C" {

// An ACK that ends a loss-probe episode: a probe that repaired a real
// loss still costs a window reduction, done at once.
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (before(ack, tp->tlp_high_seq))
        return;
    if (flag & FLAG_DSACKING_ACK) {
        // Both the original and the probe arrived: nothing was lost.
        tp->tlp_high_seq = 0;
    } else if (after(ack, tp->tlp_high_seq)) {
        tcp_init_cwnd_reduction(sk);
        tp->tlp_high_seq = 0;
        tcp_set_ca_state(sk, TCP_CA_CWR);
        tcp_end_cwnd_reduction(sk);
        tcp_try_keep_open(sk);
        NET_INC_STATS(TCPEXT_MIB_TCPLOSSPROBERECOVERY);
    } else if (!(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP | FLAG_DATA_SACKED))) {
        // A pure duplicate at the probe's end: the episode is over.
        tp->tlp_high_seq = 0;
    }
}

// Twice the rate the window and RTT give, for a pacing queue: read
// without the sock lock, so written once.
void tcp_update_pacing_rate(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u64 rate = (u64)tp->mss_cache * 2 * (USEC_PER_SEC << 3);
    rate *= tp->snd_cwnd > tp->packets_out ? tp->snd_cwnd : tp->packets_out;
    if (tp->srtt_us)
        rate = div64_u64(rate, tp->srtt_us);
    WRITE_ONCE(sk->sk_pacing_rate, (u32)(rate < sk->sk_max_pacing_rate ? rate : sk->sk_max_pacing_rate));
}

}  // extern "C"

namespace {

// Processes an ACK: 1 when it acknowledged or updated something, 0 for an
// old ACK that was ignored, -1 for an ACK of data never sent.
}  // namespace

extern "C" int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 prior_snd_una = tp->snd_una;
    u32 ack_seq = TCP_SKB_CB(skb)->seq;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    u32 prior_packets = tp->packets_out;
    u32 prior_unsacked = tp->packets_out - tp->sacked_out;
    u32 prior_fackets;
    long sack_rtt_us = -1;
    if (before(ack, prior_snd_una)) {
        // Too old to be a late duplicate: someone guessing at the window.
        if (before(ack, prior_snd_una - tp->max_window)) {
            tcp_send_challenge_ack(sk, skb);
            return -1;
        }
        // An old ACK may still carry news in its SACK blocks.
        if (TCP_SKB_CB(skb)->sacked) {
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt_us);
            tcp_fastretrans_alert(sk, 0, prior_unsacked, false, flag);
        }
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return 0;
    }
    if (after(ack, tp->snd_nxt)) {
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return -1;
    }
    if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
    if (after(ack, prior_snd_una)) {
        flag |= FLAG_SND_UNA_ADVANCED;
        icsk->icsk_retransmits = 0;
    }
    prior_fackets = tp->fackets_out;
    if (flag & FLAG_UPDATE_TS_RECENT)
        tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);
    if (!(flag & FLAG_SLOWPATH) && after(ack, prior_snd_una)) {
        // Header prediction vouched for the window: only SND.UNA moves.
        tp->snd_wl1 = ack_seq;
        tp->snd_una = ack;
        flag |= FLAG_WIN_UPDATE;
        if (icsk->icsk_ca_ops->in_ack_event)
            icsk->icsk_ca_ops->in_ack_event(sk, CA_ACK_WIN_UPDATE);
        __NET_INC_STATS(TCPEXT_MIB_TCPHPACKS);
    } else {
        if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
            flag |= FLAG_DATA;
        else
            __NET_INC_STATS(TCPEXT_MIB_TCPPUREACKS);
        flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
        if (TCP_SKB_CB(skb)->sacked)
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt_us);
        // The peer saw our packets marked: a congestion signal.
        if ((TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_ECE | TCPHDR_SYN)) == TCPHDR_ECE && (tp->ecn_flags & TCP_ECN_OK))
            flag |= FLAG_ECE;
        if (icsk->icsk_ca_ops->in_ack_event)
            icsk->icsk_ca_ops->in_ack_event(sk, CA_ACK_SLOWPATH | ((flag & FLAG_WIN_UPDATE) ? CA_ACK_WIN_UPDATE : 0) |
                                                    ((flag & FLAG_ECE) ? CA_ACK_ECE : 0));
    }
    sk->sk_err_soft = 0;
    icsk->icsk_probes_out = 0;
    tp->rcv_tstamp = tcp_time_stamp;
    if (!prior_packets)
        goto no_queue;
    {
        flag |= tcp_clean_rtx_queue(sk, prior_snd_una, prior_fackets, sack_rtt_us);
        u32 acked = prior_packets - tp->packets_out;
        if (icsk->icsk_ca_state != TCP_CA_CWR && icsk->icsk_ca_state != TCP_CA_Recovery) {
            bool grow = tp->reordering > (u32)sysctl_tcp_reordering ? (flag & FLAG_FORWARD_PROGRESS) != 0
                                                                     : (flag & FLAG_DATA_ACKED) != 0;
            if (grow && tcp_is_cwnd_limited(sk))
                tcp_cong_avoid(sk, ack, acked);
        }
        bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
        if (is_dupack || (flag & FLAG_CA_ALERT) || icsk->icsk_ca_state != TCP_CA_Open)
            tcp_fastretrans_alert(sk, acked, prior_unsacked, is_dupack, flag);
        if (tp->tlp_high_seq)
            tcp_process_tlp_ack(sk, ack, flag);
        // Progress, or a duplicate that shows the peer alive: the path's
        // neighbour is reachable.
        if ((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP)) {
            struct dst_entry *dst = __sk_dst_get(sk);
            if (dst)
                dst_confirm(dst);
        }
        if (icsk->icsk_pending == ICSK_TIME_RETRANS)
            (void)tcp_schedule_loss_probe(sk);
    }
    tcp_update_pacing_rate(sk);
    return 1;
no_queue:
    if (flag & FLAG_DSACKING_ACK)
        tcp_fastretrans_alert(sk, 0, prior_unsacked, false, flag);
    if (tcp_send_head(sk))
        tcp_ack_probe(sk);
    if (tp->tlp_high_seq)
        tcp_process_tlp_ack(sk, ack, flag);
    return 1;
}

namespace {

void tcp_drop(struct sock *, struct sk_buff *skb) { kfree_skb(skb); }

// Whether [seq, end_seq] touches or overlaps the block; widens it if so.
bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq)
{
    if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
        if (before(seq, sp->start_seq))
            sp->start_seq = seq;
        if (after(end_seq, sp->end_seq))
            sp->end_seq = end_seq;
        return true;
    }
    return false;
}

// Reports [seq, end_seq] as received twice on the next ACK.
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
        NET_INC_STATS(before(seq, tp->rcv_nxt) ? TCPEXT_MIB_TCPDSACKOLDSENT : TCPEXT_MIB_TCPDSACKOFOSENT);
        tp->rx_opt.dsack = 1;
        tp->duplicate_sack[0].start_seq = seq;
        tp->duplicate_sack[0].end_seq = end_seq;
    }
}

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->rx_opt.dsack)
        tcp_dsack_set(sk, seq, end_seq);
    else
        (void)tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

// Merges into the first block every other block that now touches it.
void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
    struct tcp_sack_block *sp = tp->selective_acks;
    for (int i = 1; i < tp->rx_opt.num_sacks;) {
        if (tcp_sack_extend(sp, sp[i].start_seq, sp[i].end_seq)) {
            tp->rx_opt.num_sacks--;
            for (int j = i; j < tp->rx_opt.num_sacks; j++)
                sp[j] = sp[j + 1];
            continue;
        }
        i++;
    }
}

// Records newly queued out-of-order data; the newest block goes first.
void tcp_sack_new_ofo_block(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_sack_block *sp = tp->selective_acks;
    int n = tp->rx_opt.num_sacks;
    for (int i = 0; i < n; i++) {
        if (tcp_sack_extend(&sp[i], seq, end_seq)) {
            for (; i > 0; i--) {
                struct tcp_sack_block tmp = sp[i];
                sp[i] = sp[i - 1];
                sp[i - 1] = tmp;
            }
            if (n > 1)
                tcp_sack_maybe_coalesce(tp);
            return;
        }
    }
    if (n >= TCP_NUM_SACKS)
        n = TCP_NUM_SACKS - 1;  // the oldest is forgotten
    for (int i = n; i > 0; i--)
        sp[i] = sp[i - 1];
    sp[0].start_seq = seq;
    sp[0].end_seq = end_seq;
    tp->rx_opt.num_sacks = (u8)(n + 1);
}

// Drops the blocks RCV.NXT has caught up with.
void tcp_sack_remove(struct tcp_sock *tp)
{
    if (skb_queue_empty(&tp->out_of_order_queue)) {
        tp->rx_opt.num_sacks = 0;
        return;
    }
    struct tcp_sack_block *sp = tp->selective_acks;
    for (int i = 0; i < tp->rx_opt.num_sacks;) {
        if (!before(tp->rcv_nxt, sp[i].start_seq)) {
            WARN_ON(before(tp->rcv_nxt, sp[i].end_seq));
            tp->rx_opt.num_sacks--;
            for (int j = i; j < tp->rx_opt.num_sacks; j++)
                sp[j] = sp[j + 1];
            continue;
        }
        i++;
    }
}

// Segments that arrived early wait in sequence order; a duplicate is
// dropped and reported.
}  // namespace

extern "C" {

// Appends from's data to to when it follows on directly; the caller frees
// from's shell (its pages go with to when stolen).
bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
    int delta;
    *fragstolen = false;
    if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
        return false;
    if (!skb_try_coalesce(to, from, fragstolen, &delta))
        return false;
    atomic_add(delta, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, delta);
    NET_INC_STATS(TCPEXT_MIB_TCPRCVCOALESCE);
    TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
    TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
    TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
    return true;
}

// Queues in-order data for the reader; 1 when it was merged into the last
// buffer (the caller frees the shell), 0 when the buffer itself is queued.
// Repair mode: the user writes bytes that are to appear as received, in
// sequence from RCV.NXT.
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
    if (!size)
        return 0;
    // Above a page the bytes go into whole pages (as many as the
    // segment may hold), the rest into the linear area.
    size_t data_len = 0;
    if (size > PAGE_SIZE) {
        data_len = size & ~(size_t)(PAGE_SIZE - 1);
        if (data_len > MAX_SKB_FRAGS * PAGE_SIZE)
            data_len = MAX_SKB_FRAGS * PAGE_SIZE;
    }
    int err;
    struct sk_buff *skb =
        alloc_skb_with_frags(size - data_len, data_len, 3 /* up to 32 KiB blocks */, &err, sk->sk_allocation);
    if (!skb)
        return -ENOMEM;
    skb_put(skb, (unsigned)(size - data_len));
    skb->data_len = (unsigned)data_len;
    skb->len = (unsigned)size;
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    struct tcp_sock *tp = tcp_sk(sk);
    TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)size;
    TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
    bool fragstolen = false;
    if (tcp_queue_rcv(sk, skb, 0, &fragstolen)) {
        WARN_ON_ONCE(fragstolen);
        kfree_skb_partial(skb, fragstolen);
    }
    return (int)size;
}

int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *tail = tcp_queue_tail(&sk->sk_receive_queue);
    __skb_pull(skb, (unsigned)hdrlen);
    int eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
    tp->bytes_received += TCP_SKB_CB(skb)->end_seq - tp->rcv_nxt;
    tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    if (!eaten) {
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    return eaten;
}

namespace {

// A new urgent pointer: remember where the byte will be and tell the
// owner.
void tcp_check_urg(struct sock *sk, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 ptr = ntohs(th->urg_ptr);
    if (ptr && !sysctl_tcp_stdurg)
        ptr--;
    ptr += ntohl(th->seq);
    // Already read, or already passed by the stream.
    if (after(tp->copied_seq, ptr))
        return;
    if (before(ptr, tp->rcv_nxt))
        return;
    // The same urgent data again, or an older pointer.
    if (tp->urg_data && !after(ptr, tp->urg_seq))
        return;
    sk_send_sigurg(sk);
    // A previous urgent byte the reader has not passed yet is skipped,
    // so that it is not read as ordinary data.
    if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
        tp->copied_seq != tp->rcv_nxt) {
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        tp->copied_seq++;
        if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
    }
    tp->urg_data = TCP_URG_NOTYET;
    tp->urg_seq = ptr;
    tp->pred_flags = 0;
}

}  // namespace

void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (th->urg)
        tcp_check_urg(sk, th);
    if (tp->urg_data == TCP_URG_NOTYET) {
        u32 ptr = tp->urg_seq - ntohl(th->seq) + th->doff * 4u - th->syn;
        // The byte may be in this very segment.
        if (ptr < skb->len) {
            u8 tmp;
            if (skb_copy_bits(skb, (int)ptr, &tmp, 1))
                BUG();
            tp->urg_data = (u16)(TCP_URG_VALID | tmp);
            if (!sock_flag(sk, SOCK_DEAD))
                sk->sk_data_ready(sk);
        }
    }
}

}  // extern "C"

namespace {

constexpr unsigned int SKB_MAX_ORDER0_LINEAR = PAGE_SIZE - SKB_SHINFO_SIZE;  // 3904

struct sk_buff *tcp_skb_next(struct sk_buff *skb, struct sk_buff_head *list)
{
    return skb_queue_is_last(list, skb) ? nullptr : skb->next;
}

struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb, struct sk_buff_head *list)
{
    struct sk_buff *next = tcp_skb_next(skb, list);
    __skb_unlink(skb, list);
    __kfree_skb(skb);
    NET_INC_STATS(TCPEXT_MIB_TCPRCVCOLLAPSED);
    (void)sk;
    return next;
}

// Collapses each run of touching buffers of the out-of-order queue.
void tcp_collapse_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = skb_peek(&tp->out_of_order_queue);
    if (!skb)
        return;
    struct sk_buff *head = skb;
    u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
    for (;;) {
        skb = tcp_skb_next(skb, &tp->out_of_order_queue);
        // A run ends at the queue's end or at a gap.
        if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
            tcp_collapse(sk, &tp->out_of_order_queue, head, skb, start, end);
            head = skb;
            if (!skb)
                break;
            start = TCP_SKB_CB(skb)->seq;
            end = TCP_SKB_CB(skb)->end_seq;
        } else {
            if (before(TCP_SKB_CB(skb)->seq, start))
                start = TCP_SKB_CB(skb)->seq;
            if (after(TCP_SKB_CB(skb)->end_seq, end))
                end = TCP_SKB_CB(skb)->end_seq;
        }
    }
}

// Brings the receive memory back under the buffer: collapse, then drop
// the out-of-order data. 0 on success, -1 when the segment must go.
int tcp_prune_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    pr_debug("prune_queue: c=%x\n", tp->copied_seq);
    NET_INC_STATS(TCPEXT_MIB_PRUNECALLED);
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        // Clamp the window.
        inet_csk(sk)->icsk_ack.quick = 0;
        if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_memory_pressure &&
            atomic_long_read(&tcp_memory_allocated) < sysctl_tcp_mem[0]) {
            int alloc = atomic_read(&sk->sk_rmem_alloc);
            sk->sk_rcvbuf = alloc < sysctl_tcp_rmem[2] ? alloc : sysctl_tcp_rmem[2];
        }
        if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
            u32 two = 2u * tp->advmss;
            tp->rcv_ssthresh = tp->window_clamp < two ? tp->window_clamp : two;
        }
    } else if (tcp_memory_pressure) {
        u32 four = 4u * tp->advmss;
        if (tp->rcv_ssthresh > four)
            tp->rcv_ssthresh = four;
    }
    tcp_collapse_ofo_queue(sk);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        tcp_collapse(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
                     tp->rcv_nxt);
    sk_mem_reclaim(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    tcp_prune_ofo_queue(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    // Nothing helped: the data will come again.
    NET_INC_STATS(TCPEXT_MIB_RCVPRUNED);
    tp->pred_flags = 0;
    return -1;
}

}  // namespace

extern "C" {

bool tcp_prune_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue))
        return false;
    NET_INC_STATS(TCPEXT_MIB_OFOPRUNED);
    skb_queue_purge(&tp->out_of_order_queue);
    // Nothing out of order is held any more: no SACK blocks to report.
    if (tp->rx_opt.sack_ok)
        tp->rx_opt.num_sacks = 0;
    sk_mem_reclaim(sk);
    return true;
}

// Rebuilds the buffers from head up to tail covering [start, end] as
// compact linear buffers, dropping what carries nothing new.
void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *head, struct sk_buff *tail, u32 start,
                  u32 end)
{
    struct sk_buff *skb = head;
    // Find where collapsing pays: a bloated buffer, one reaching before
    // start, or a gap to the next.
    while (skb && skb != tail) {
        if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
            skb = tcp_collapse_one(sk, skb, list);
            continue;
        }
        struct sk_buff *n = tcp_skb_next(skb, list);
        if (!(TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
            (tcp_win_from_space((int)skb->truesize) > (int)skb->len || before(TCP_SKB_CB(skb)->seq, start))) {
            break;
        }
        if (n && n != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(n)->seq)
            break;
        start = TCP_SKB_CB(skb)->end_seq;
        skb = n;
    }
    if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
        return;
    while (before(start, end)) {
        unsigned int copy = end - start < SKB_MAX_ORDER0_LINEAR ? end - start : SKB_MAX_ORDER0_LINEAR;
        struct sk_buff *nskb = alloc_skb(copy, GFP_ATOMIC);
        if (!nskb)
            return;
        memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
        TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
        __skb_queue_before(list, skb, nskb);
        skb_set_owner_r(nskb, sk);
        // Copy the data of the following buffers in.
        while (copy > 0) {
            int offset = (int)(start - TCP_SKB_CB(skb)->seq);
            int size = (int)(TCP_SKB_CB(skb)->end_seq - start);
            BUG_ON(offset < 0);
            if (size > 0) {
                if ((unsigned)size > copy)
                    size = (int)copy;
                if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned)size), size))
                    BUG();
                TCP_SKB_CB(nskb)->end_seq += (u32)size;
                copy -= (unsigned)size;
                start += (u32)size;
            }
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                skb = tcp_collapse_one(sk, skb, list);
                if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
                    return;
            }
        }
    }
}

// Whether size more bytes of receive memory may be charged, pruning the
// queues when the buffer is full. 0 yes, -1 no.
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, (int)size)) {
        if (tcp_prune_queue(sk) < 0)
            return -1;
        if (!sk_rmem_schedule(sk, skb, (int)size)) {
            if (!tcp_prune_ofo_queue(sk))
                return -1;
            if (!sk_rmem_schedule(sk, skb, (int)size))
                return -1;
        }
    }
    return 0;
}

}  // extern "C"

namespace {

void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff_head *ofo = &tp->out_of_order_queue;
    const u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
    tcp_ecn_check_ce(tp, skb);
    if (unlikely(tcp_try_rmem_schedule(sk, skb, skb->truesize))) {
        NET_INC_STATS(TCPEXT_MIB_TCPOFODROP);
        tcp_drop(sk, skb);
        return;
    }
    // Header prediction would queue the next in-order segment without
    // looking at this queue: RCV.NXT would then pass queued data, which
    // stays stranded and is still reported as SACKed.
    tp->pred_flags = 0;
    inet_csk_schedule_ack(sk);
    NET_INC_STATS(TCPEXT_MIB_TCPOFOQUEUE);
    if (sock_flag(sk, SOCK_DBG))
        printk(KERN_DEBUG "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);
    struct sk_buff *last = tcp_queue_tail(ofo);
    if (!last) {
        if (tcp_is_sack(tp)) {
            tp->rx_opt.num_sacks = 1;
            tp->selective_acks[0].start_seq = seq;
            tp->selective_acks[0].end_seq = end_seq;
        }
        __skb_queue_head(ofo, skb);
        goto end;
    }
    // The common case: data arriving in order after a hole.
    if (seq == TCP_SKB_CB(last)->end_seq) {
        bool fragstolen;
        if (tcp_try_coalesce(sk, last, skb, &fragstolen)) {
            tcp_grow_window(sk, skb);
            kfree_skb_partial(skb, fragstolen);
            skb = nullptr;
        } else {
            __skb_queue_after(ofo, last, skb);
        }
        if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
            goto add_sack;
        tp->selective_acks[0].end_seq = end_seq;
        goto end;
    }
    {
        // The last buffer starting at or before the segment.
        struct sk_buff *prev = last;
        while (after(TCP_SKB_CB(prev)->seq, seq)) {
            prev = prev->prev;
            if (prev == reinterpret_cast<struct sk_buff *>(ofo))
                break;
        }
        if (prev == reinterpret_cast<struct sk_buff *>(ofo))
            prev = nullptr;
        if (prev && before(seq, TCP_SKB_CB(prev)->end_seq)) {
            if (!after(end_seq, TCP_SKB_CB(prev)->end_seq)) {
                // All had already: only the report of it is news.
                NET_INC_STATS(TCPEXT_MIB_TCPOFOMERGE);
                tcp_drop(sk, skb);
                skb = nullptr;
                tcp_dsack_set(sk, seq, end_seq);
                goto add_sack;
            }
            if (after(seq, TCP_SKB_CB(prev)->seq)) {
                tcp_dsack_set(sk, seq, TCP_SKB_CB(prev)->end_seq);
            } else {
                // Same start, longer: it takes that buffer's place.
                prev = prev->prev;
                if (prev == reinterpret_cast<struct sk_buff *>(ofo))
                    prev = nullptr;
            }
        }
        if (prev)
            __skb_queue_after(ofo, prev, skb);
        else
            __skb_queue_head(ofo, skb);
        // Buffers the segment covers go; one it overlaps ends the scan.
        while (!skb_queue_is_last(ofo, skb)) {
            struct sk_buff *next = skb->next;
            if (!after(end_seq, TCP_SKB_CB(next)->seq))
                break;
            if (before(end_seq, TCP_SKB_CB(next)->end_seq)) {
                tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, end_seq);
                break;
            }
            __skb_unlink(next, ofo);
            tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, TCP_SKB_CB(next)->end_seq);
            NET_INC_STATS(TCPEXT_MIB_TCPOFOMERGE);
            tcp_drop(sk, next);
        }
    }
add_sack:
    if (tcp_is_sack(tp))
        tcp_sack_new_ofo_block(sk, seq, end_seq);
end:
    // A queued segment does not widen the offer: every duplicate ACK
    // would then carry a new window, and a peer without SACK counts only
    // ACKs that change nothing as duplicates.
    if (skb)
        skb_set_owner_r(skb, sk);
}

// Moves segments that now fit from the out-of-order queue; what was had
// already is reported as a duplicate.
void tcp_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 dsack_high = tp->rcv_nxt;
    struct sk_buff *skb;
    while ((skb = skb_peek(&tp->out_of_order_queue))) {
        if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
            u32 dsack = dsack_high;
            if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
                dsack_high = TCP_SKB_CB(skb)->end_seq;
            tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
        }
        __skb_unlink(skb, &tp->out_of_order_queue);
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
            if (sock_flag(sk, SOCK_DBG))
                printk(KERN_DEBUG "ofo packet was already received\n");
            tcp_drop(sk, skb);
            continue;
        }
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
                   TCP_SKB_CB(skb)->end_seq);
        struct sk_buff *tail = tcp_queue_tail(&sk->sk_receive_queue);
        bool fragstolen;
        // The buffer is already charged: merged, only its shell goes.
        bool eaten = tail && tcp_try_coalesce(sk, tail, skb, &fragstolen);
        tp->bytes_received += TCP_SKB_CB(skb)->end_seq - tp->rcv_nxt;
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        if (!eaten)
            __skb_queue_tail(&sk->sk_receive_queue, skb);
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            tcp_fin(sk);
        if (eaten)
            kfree_skb_partial(skb, fragstolen);
    }
}

// After RCV.NXT moved: queued data that now follows on, the SACK blocks
// it covers, and the fast path.
void tcp_data_queue_tail(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!skb_queue_empty(&tp->out_of_order_queue)) {
        tcp_ofo_queue(sk);
        // Holes filled: ACK at once so the sender leaves recovery.
        if (skb_queue_empty(&tp->out_of_order_queue))
            inet_csk(sk)->icsk_ack.pingpong = 0;
    }
    if (tp->rx_opt.num_sacks)
        tcp_sack_remove(tp);
    tcp_fast_path_check(sk);
}

}  // namespace

// Puts an acceptable segment's payload where the reader will find it;
// consumes the buffer.
extern "C" void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcphdr *th = tcp_hdr(skb);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    if (tcb->seq == tcb->end_seq) {
        tcp_drop(sk, skb);
        return;
    }
    skb_dst_drop(skb);
    __skb_pull(skb, th->doff * 4u);
    // The peer has cut its window: our congestion echo can stop.
    if (th->cwr)
        tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
    tp->rx_opt.dsack = 0;
    if (tcb->seq == tp->rcv_nxt) {
        if (!tcp_receive_window(tp))
            goto out_of_window;
        int eaten = -1;
        // A reader waiting in receive right here takes the data straight
        // into its buffer; bottom halves run meanwhile and queue to the
        // backlog, as the sock stays owned.
        if (tp->ucopy_task == current && tp->copied_seq == tp->rcv_nxt && tp->ucopy_len && sock_owned_by_user(sk) &&
            !tp->urg_data) {
            int chunk = (int)skb->len < tp->ucopy_len ? (int)skb->len : tp->ucopy_len;
            local_bh_enable();
            if (!skb_copy_datagram_iter(skb, 0, &tp->ucopy_msg->msg_iter, chunk)) {
                tp->ucopy_len -= chunk;
                tp->copied_seq += (u32)chunk;
                eaten = chunk == (int)skb->len;
                tcp_rcv_space_adjust(sk);
            }
            local_bh_disable();
        }
        if (eaten <= 0) {
            // What a partial copy left is queued without a new charge.
            if (eaten < 0 && tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
                tcp_drop(sk, skb);
                return;
            }
            goto queue_and_out;
        }
        tp->bytes_received += tcb->end_seq - tp->rcv_nxt;
        tp->rcv_nxt = tcb->end_seq;
        goto queued;
    }
    if (!after(tcb->end_seq, tp->rcv_nxt)) {
        // All of it was had before: the peer lost our ACK.
        NET_INC_STATS(TCPEXT_MIB_DELAYEDACKLOST);
        tcp_dsack_set(sk, tcb->seq, tcb->end_seq);
        goto out_of_window;
    }
    // Beyond the window: a zero-window probe, say.
    if (!before(tcb->seq, tp->rcv_nxt + tcp_receive_window(tp)))
        goto out_of_window;
    tcp_enter_quickack_mode(sk);
    if (before(tcb->seq, tp->rcv_nxt)) {
        // Partly old: the new part is kept, the old part reported.
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, tcb->seq, tcb->end_seq);
        tcp_dsack_set(sk, tcb->seq, tp->rcv_nxt);
        if (!tcp_receive_window(tp))
            goto out_of_window;
        if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
            tcp_drop(sk, skb);
            return;
        }
        goto queue_and_out;
    }
    tcp_data_queue_ofo(sk, skb);
    return;
queue_and_out:
    {
        bool fragstolen = false;
        const int eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
        if (skb->len)
            tcp_event_data_recv(sk, skb);
        if (tcb->tcp_flags & TCPHDR_FIN)
            tcp_fin(sk);
        tcp_data_queue_tail(sk);
        if (eaten > 0)
            kfree_skb_partial(skb, fragstolen);
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_data_ready(sk);
        return;
    }
queued:
    // Copied whole into the reader's buffer.
    if (skb->len)
        tcp_event_data_recv(sk, skb);
    if (tcb->tcp_flags & TCPHDR_FIN)
        tcp_fin(sk);
    tcp_data_queue_tail(sk);
    kfree_skb(skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return;
out_of_window:
    tcp_enter_quickack_mode(sk);
    inet_csk_schedule_ack(sk);
    tcp_drop(sk, skb);
}

namespace {

// The SYN-ACK of an active Fast Open: what it says about the cookie goes
// to the metrics cache, and data the SYN carried but the peer did not
// take is sent again at once. True when that happened.
bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack, struct tcp_fastopen_cookie *cookie)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *data = tp->syn_data ? tcp_write_queue_head(sk) : nullptr;
    u16 mss = tp->rx_opt.mss_clamp;
    bool syn_drop = false;
    int try_exp = 0;
    if (mss == tp->rx_opt.user_mss) {
        // The user's clamp hides the peer's MSS: read it again.
        struct tcp_options_received opt = {};
        tcp_parse_options(synack, &opt, 0, nullptr);
        mss = opt.mss_clamp;
    }
    if (!tp->syn_fastopen) {
        cookie->len = -1;  // a cookie we did not ask for is ignored
    } else if (tp->total_retrans) {
        // The SYN or the SYN-ACK was lost: perhaps a middlebox dropping
        // Fast Open SYNs with data.
        syn_drop = cookie->len <= 0 && data && tp->fastopen_req->copied;
    } else if (cookie->len <= 0 && !tp->syn_data) {
        // Asked in one form and got no cookie: try the other next time.
        try_exp = tp->syn_fastopen_exp ? 2 : 1;
    }
    tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);
    if (data) {
        for (; data != reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue); data = data->next) {
            if (data == tcp_send_head(sk) || __tcp_retransmit_skb(sk, data))
                break;
        }
        tcp_rearm_rto(sk);
        NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENACTIVEFAIL);
        return true;
    }
    tp->syn_data_acked = tp->syn_data;
    if (tp->syn_data_acked)
        NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENACTIVE);
    return false;
}

int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    struct tcp_fastopen_cookie foc = {.len = -1};
    int saved_clamp = tp->rx_opt.mss_clamp;
    tcp_parse_options(skb, &tp->rx_opt, 0, &foc);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    if (th->ack) {
        if (!after(tcb->ack_seq, tp->snd_una) || after(tcb->ack_seq, tp->snd_nxt))
            goto reset_and_undo;
        if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
            !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp)) {
            NET_INC_STATS(TCPEXT_MIB_PAWSACTIVE);
            goto reset_and_undo;
        }
        if (th->rst) {
            tcp_reset(sk);
            goto discard;
        }
        if (!th->syn)
            goto discard_and_undo;
        // The SYN-ACK. ECN holds only if it answered with ECE alone.
        if ((tp->ecn_flags & TCP_ECN_OK) && (!th->ece || th->cwr))
            tp->ecn_flags &= (u8)~TCP_ECN_OK;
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
            tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            tcp_store_ts_recent(tp);
        } else {
            tp->tcp_header_len = sizeof(struct tcphdr);
        }
        if (tp->rx_opt.sack_ok && sysctl_tcp_fack)
            tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
        tp->max_window = tp->snd_wnd;
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tp->copied_seq = tp->rcv_nxt;
        smp_mb();
        tcp_finish_connect(sk, skb);
        if ((tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc))
            return -1;
        // A writer about to send carries the ACK with its data.
        if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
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
    if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && !tcp_paws_check(&tp->rx_opt, 0))
        goto discard_and_undo;
    if (th->syn) {
        // Simultaneous open (or a connect to ourselves): answer with a
        // SYN-ACK and wait for its ACK in SYN-RECEIVED. Data on the SYN is
        // not taken.
        tcp_set_state(sk, TCP_SYN_RECV);
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tcp_store_ts_recent(tp);
            tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            tp->tcp_header_len = sizeof(struct tcphdr);
        }
        tp->rcv_nxt = tcb->seq + 1;
        tp->copied_seq = tp->rcv_nxt;
        tp->rcv_wup = tcb->seq + 1;
        tp->snd_wnd = ntohs(th->window);
        tp->snd_wl1 = tcb->seq;
        tp->max_window = tp->snd_wnd;
        if ((tp->ecn_flags & TCP_ECN_OK) && (!th->ece || !th->cwr))
            tp->ecn_flags &= (u8)~TCP_ECN_OK;
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        (void)tcp_send_synack(sk);
        goto discard;
    }
discard_and_undo:
    tcp_clear_options(&tp->rx_opt);
    tp->rx_opt.mss_clamp = (u16)saved_clamp;
    goto discard;
reset_and_undo:
    tcp_clear_options(&tp->rx_opt);
    tp->rx_opt.mss_clamp = (u16)saved_clamp;
    return 1;
discard:
    kfree_skb(skb);
    return 0;
}

}  // namespace

extern "C" {

int sysctl_tcp_timestamps = 1;

// A data segment's ECN field, on a connection that agreed ECN.
void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb)
{
    struct sock *sk = reinterpret_cast<struct sock *>(tp);
    switch (ip_hdr(skb)->tos & INET_ECN_MASK) {
    case INET_ECN_NOT_ECT:
        // After capable segments, one without ECN is taken for a
        // retransmission that lost its marks: answer it at once.
        if (tp->ecn_flags & TCP_ECN_SEEN)
            tcp_enter_quickack_mode(sk);
        break;
    case INET_ECN_CE:
        if (tcp_ca_needs_ecn(sk))
            tcp_ca_event(sk, CA_EVENT_ECN_IS_CE);
        if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
            tcp_enter_quickack_mode(sk);
            tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
        }
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    default:
        if (tcp_ca_needs_ecn(sk))
            tcp_ca_event(sk, CA_EVENT_ECN_NO_CE);
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    }
}
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_sack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_max_reordering = 300;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_frto = 2;
int sysctl_tcp_stdurg;


// A Fast Open cookie option's body, taken from a SYN when the caller wants
// it: 0 bytes ask for a cookie, 4 to 16 even bytes are one.
static void tcp_parse_fastopen_option(int len, const u8 *cookie, bool syn, struct tcp_fastopen_cookie *foc,
                                      bool exp_opt)
{
    if (!foc || !syn || len < 0 || (len & 1))
        return;
    if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
        memcpy(foc->val, cookie, (size_t)len);
    else if (len != 0)
        len = -1;
    foc->len = (s8)len;
    foc->exp = exp_opt;
}

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
                       struct tcp_fastopen_cookie *foc)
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
                if (snd_wscale > TCP_MAX_WSCALE) {
                    printk_ratelimited(KERN_INFO "TCP: %s: Illegal window scaling value %d >14 received\n",
                                         "tcp_parse_options", snd_wscale);
                    snd_wscale = TCP_MAX_WSCALE;
                }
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
            if (opsize == TCPOLEN_SACK_PERM && th->syn && !estab && sysctl_tcp_sack) {
                opt_rx->sack_ok = TCP_SACK_SEEN;
                opt_rx->num_sacks = 0;
                opt_rx->dsack = 0;
            }
            break;
        case TCPOPT_SACK:
            // The blocks are read by the scoreboard; remember where.
            if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
                !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
                TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - reinterpret_cast<const u8 *>(th));
            break;
        case TCPOPT_FASTOPEN:
            tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, th->syn, foc, false);
            break;
        case TCPOPT_EXP:
            if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && (ptr[0] << 8 | ptr[1]) == TCPOPT_FASTOPEN_MAGIC)
                tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, th->syn, foc, true);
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
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    // The SYN-ACK of a passive Fast Open owns the timer.
    if (tp->fastopen_rsk)
        return;
    if (!tp->packets_out) {
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        return;
    }
    u32 rto = icsk->icsk_rto;
    // A probe or early retransmission was due: count the RTO from when
    // the head went out.
    if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        struct sk_buff *skb = tcp_write_queue_head(sk);
        s32 delta = (s32)(TCP_SKB_CB(skb)->when + rto - tcp_time_stamp);
        if (delta > 0)
            rto = (u32)delta;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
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

// A send buffer for two windows of the larger of cwnd, 10 and the
// reordering degree, each segment costed at its worst-case allocation.
void tcp_sndbuf_expand(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 mss = tp->rx_opt.mss_clamp > tp->mss_cache ? tp->rx_opt.mss_clamp : tp->mss_cache;
    u32 alloc = 1;
    while (alloc < mss + MAX_TCP_HEADER + SKB_SHINFO_SIZE)
        alloc <<= 1;
    int per_mss = (int)alloc + (int)SKB_HEAD_SIZE;
    u32 nr_segs = tp->snd_cwnd > TCP_INIT_CWND ? tp->snd_cwnd : TCP_INIT_CWND;
    if (nr_segs < tp->reordering + 1)
        nr_segs = tp->reordering + 1;
    int sndmem = 2 * (int)nr_segs * per_mss;
    if (sk->sk_sndbuf < sndmem)
        sk->sk_sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
}

void tcp_init_buffer_space(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
        // Room for the initial window of full segments, four times that
        // when the buffer tunes itself.
        u32 mss = tp->advmss;
        u32 icwnd = tcp_default_init_rwnd(mss);
        int rcvmem = (int)(2 * (mss + 656) * icwnd);
        if (sysctl_tcp_moderate_rcvbuf)
            rcvmem <<= 2;
        if (sk->sk_rcvbuf < rcvmem)
            sk->sk_rcvbuf = rcvmem < sysctl_tcp_rmem[2] ? rcvmem : sysctl_tcp_rmem[2];
    }
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
        tcp_sndbuf_expand(sk);
    tp->rcvq_space.space = (int)tp->rcv_wnd;
    tp->rcvq_space.time = tcp_time_stamp;
    tp->rcvq_space.seq = tp->copied_seq;
    int maxwin = tcp_full_space(sk);
    if (tp->window_clamp >= (u32)maxwin) {
        tp->window_clamp = (u32)maxwin;
        if (sysctl_tcp_app_win && maxwin > 4 * tp->advmss) {
            int w = maxwin - (maxwin >> sysctl_tcp_app_win);
            tp->window_clamp = (u32)(w > 4 * tp->advmss ? w : 4 * tp->advmss);
        }
    }
    // One segment stays in reserve for the application.
    if (sysctl_tcp_app_win && tp->window_clamp > 2u * tp->advmss && tp->window_clamp + tp->advmss > (u32)maxwin) {
        u32 w = (u32)maxwin - tp->advmss;
        tp->window_clamp = w > 2u * tp->advmss ? w : 2u * tp->advmss;
    }
    if (tp->rcv_ssthresh > tp->window_clamp)
        tp->rcv_ssthresh = tp->window_clamp;
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

// Receive-buffer tuning, once per receiver RTT: a buffer for twice what
// the reader took in the last RTT, grown faster when that is rising.
void tcp_rcv_space_adjust(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int time = (int)(tcp_time_stamp - tp->rcvq_space.time);
    if (time < (int)(tp->rcv_rtt_est.rtt >> 3) || tp->rcv_rtt_est.rtt == 0)
        return;
    int copied = (int)(tp->copied_seq - tp->rcvq_space.seq);
    if (copied > tp->rcvq_space.space) {
        if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
            int rcvwin = (copied << 1) + 16 * tp->advmss;
            if (copied >= tp->rcvq_space.space + (tp->rcvq_space.space >> 2)) {
                if (copied >= tp->rcvq_space.space + (tp->rcvq_space.space >> 1))
                    rcvwin <<= 1;
                else
                    rcvwin += rcvwin >> 1;
            }
            int rcvmem = tp->advmss + 656;
            while (tcp_win_from_space(rcvmem) < tp->advmss)
                rcvmem += 128;
            long rcvbuf = (long)(rcvwin / tp->advmss) * rcvmem;
            if (rcvbuf > sysctl_tcp_rmem[2])
                rcvbuf = sysctl_tcp_rmem[2];
            if (rcvbuf > sk->sk_rcvbuf) {
                sk->sk_rcvbuf = (int)rcvbuf;
                tp->window_clamp = (u32)rcvwin;
            }
        }
        tp->rcvq_space.space = copied;
    }
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = tcp_time_stamp;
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

// The RTO fired: everything not SACKed is taken as lost and resent from
// one segment's window.
void tcp_enter_loss(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    bool new_recovery = icsk->icsk_ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
                        (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits);
    if (new_recovery) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
        tcp_init_undo(tp);
    }
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->retrans_out = 0;
    tp->lost_out = 0;
    if (tcp_is_reno(tp))
        tcp_reset_reno_sack(tp);
    struct sk_buff *head = tcp_write_queue_head(sk);
    bool is_reneg = head && head != tcp_send_head(sk) && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
    if (is_reneg) {
        NET_INC_STATS(TCPEXT_MIB_TCPSACKRENEGING);
        tp->sacked_out = 0;
        tp->fackets_out = 0;
    }
    tcp_clear_all_retrans_hints(tp);
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (skb == tcp_send_head(sk))
            break;
        struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
        scb->sacked &= (u8)~(TCPCB_SACKED_RETRANS | TCPCB_LOST);
        if (!(scb->sacked & TCPCB_SACKED_ACKED) || is_reneg) {
            scb->sacked &= (u8)~TCPCB_SACKED_ACKED;
            tcp_verify_retransmit_hint(tp, skb);
            scb->sacked |= TCPCB_LOST;
            tp->lost_out += tcp_skb_pcount(skb);
        }
    }
    tcp_verify_left_out(tp);
    // SACKs that reached this far overestimated reordering.
    if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_out >= (u32)sysctl_tcp_reordering)
        tp->reordering = (u32)sysctl_tcp_reordering < tp->reordering ? (u32)sysctl_tcp_reordering : tp->reordering;
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    tcp_ecn_queue_cwr(tp);
    // A path-MTU probe in flight may itself be what was lost: F-RTO
    // cannot tell that from a spurious time-out.
    tp->frto = sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) && !icsk->icsk_mtup.probe_size;
}

// The route's initial window, or ten segments, within the clamp.
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
    u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;
    if (!cwnd)
        cwnd = TCP_INIT_CWND;
    return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}

// The path MTU dropped: segments now too big are lost for sure and go
// again in the new size, without a window cut (no more data is in the
// network than before).
void tcp_simple_retransmit(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    const unsigned int mss = tcp_current_mss(sk);
    const u32 prior_lost = tp->lost_out;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (skb == tcp_send_head(sk))
            break;
        const unsigned int seglen = tcp_skb_pcount(skb) > 1 ? skb_shinfo(skb)->gso_size : skb->len;
        if (seglen > mss && !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) {
            if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
                TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
                tp->retrans_out -= tcp_skb_pcount(skb);
            }
            tcp_skb_mark_lost(tp, skb);
        }
    }
    tcp_clear_retrans_hints_partial(tp);
    if (prior_lost == tp->lost_out)
        return;
    if (tcp_is_reno(tp))
        tcp_limit_reno_sacked(tp, sk, tp->packets_out);
    tcp_verify_left_out(tp);
    if (icsk->icsk_ca_state != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->snd_ssthresh = tcp_current_ssthresh(sk);
        tp->prior_ssthresh = 0;
        tp->undo_marker = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_xmit_retransmit_queue(sk);
}

void tcp_enter_cwr(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->prior_ssthresh = 0;
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        tp->undo_marker = 0;
        tcp_init_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

// The early-retransmission pause ran out with no sign of reordering.
void tcp_resume_early_retransmit(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_rearm_rto(sk);
    if (!tp->do_early_retrans)
        return;
    tcp_enter_recovery(sk, false);
    tcp_update_scoreboard(sk, 1);
    tcp_xmit_retransmit_queue(sk);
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
        printk(KERN_ERR "TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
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

void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    if (skb) {
        icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
    }
    (void)icsk->icsk_af_ops->rebuild_header(sk);
    tcp_init_metrics(sk);
    tcp_init_congestion_control(sk);
    tp->lsndtime = tcp_time_stamp;
    tcp_init_buffer_space(sk);
    if (sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
    // A scaled window cannot be predicted from the SYN-ACK's field.
    if (!tp->rx_opt.snd_wscale)
        tcp_fast_path_on(tp, tp->snd_wnd);
    else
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

// Receiver RTT from the echoed timestamp of a segment of at least one
// receive MSS.
static void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
        TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss)
        tcp_rcv_rtt_update(tp, tcp_time_stamp - (tp->rx_opt.rcv_tsecr - tp->tsoffset), 0);
}

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (unlikely(!sk->sk_rx_dst))
        inet_csk(sk)->icsk_af_ops->sk_rx_dst_set(sk, skb);
    tp->rx_opt.saw_tstamp = 0;
    // Header prediction: the header's flag-and-window word (PSH and the
    // reserved bits aside) is the one expected, the segment is next in
    // sequence and acknowledges nothing unsent. Window, SYN, RST, URG and
    // FIN are then known without looking.
    if ((tcp_flag_word(th) & TCP_HP_BITS) == tp->pred_flags && TCP_SKB_CB(skb)->seq == tp->rcv_nxt &&
        !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
        const unsigned int tcp_header_len = tp->tcp_header_len;
        if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
            if (!tcp_parse_aligned_timestamp(tp, th))
                goto slow_path;
            // An older timestamp needs the PAWS test.
            if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
                goto slow_path;
        }
        if (len <= tcp_header_len) {
            if (len != tcp_header_len) {
                __TCP_INC_STATS(TCP_MIB_INERRS);
                goto discard;
            }
            // A pure ACK: neither queue is touched.
            if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
                tcp_store_ts_recent(tp);
            (void)tcp_ack(sk, skb, 0);
            __kfree_skb(skb);
            tcp_data_snd_check(sk);
            return;
        }
        int eaten = 0;
        bool fragstolen = false;
        const int payload = (int)(len - tcp_header_len);
        if (tp->ucopy_task == current && tp->copied_seq == tp->rcv_nxt && payload <= tp->ucopy_len &&
            sock_owned_by_user(sk)) {
            // The reader waiting in receive takes the data straight into
            // its buffer; the sock stays owned, so segments arriving
            // meanwhile go to the backlog.
            __set_current_state(TASK_RUNNING);
            local_bh_enable();
            int err = skb_copy_datagram_iter(skb, (int)tcp_header_len, &tp->ucopy_msg->msg_iter, payload);
            local_bh_disable();
            if (!err) {
                tp->ucopy_len -= payload;
                tp->copied_seq += (u32)payload;
                tcp_rcv_space_adjust(sk);
                if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
                    tcp_store_ts_recent(tp);
                tcp_rcv_rtt_measure_ts(sk, skb);
                __skb_pull(skb, tcp_header_len);
                tp->bytes_received += TCP_SKB_CB(skb)->end_seq - tp->rcv_nxt;
                tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
                __NET_INC_STATS(TCPEXT_MIB_TCPHPHITSTOUSER);
                eaten = 1;
            }
        }
        if (!eaten) {
            // Without room charged in advance the slow path's queueing
            // accounts for it (the checks above already hold).
            if ((int)skb->truesize > sk->sk_forward_alloc)
                goto step5;
            if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
                tcp_store_ts_recent(tp);
            tcp_rcv_rtt_measure_ts(sk, skb);
            __NET_INC_STATS(TCPEXT_MIB_TCPHPHITS);
            eaten = tcp_queue_rcv(sk, skb, (int)tcp_header_len, &fragstolen);
        }
        tcp_event_data_recv(sk, skb);
        if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
            (void)tcp_ack(sk, skb, FLAG_DATA);
            tcp_data_snd_check(sk);
            if (!inet_csk_ack_scheduled(sk))
                goto no_ack;
        }
        __tcp_ack_snd_check(sk, 0);
no_ack:
        if (eaten)
            kfree_skb_partial(skb, fragstolen);
        sk->sk_data_ready(sk);
        return;
    }
slow_path:
    // The checksum was verified on receipt.
    if (len < th->doff * 4u) {
        __TCP_INC_STATS(TCP_MIB_CSUMERRORS);
        __TCP_INC_STATS(TCP_MIB_INERRS);
        goto discard;
    }
    if (!th->ack && !th->rst && !th->syn)
        goto discard;
    if (!tcp_validate_incoming(sk, skb, th, 1))
        return;
step5:
    if (tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) < 0)
        goto discard;
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urg(sk, skb, th);
    tcp_data_queue(sk, skb);
    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    return;
discard:
    kfree_skb(skb);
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
    {
        struct request_sock *req = tp->fastopen_rsk;
        if (req) {
            WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
            if (!tcp_check_req(sk, skb, req, true))
                goto discard;
        }
    }
    if (!th->ack && !th->rst && !th->syn)
        goto discard;
    if (!tcp_validate_incoming(sk, skb, th, 0))
        return 0;
    {
        bool acceptable = tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) > 0;
        switch (sk->sk_state) {
        case TCP_SYN_RECV: {
            if (!acceptable)
                return 1;
            struct request_sock *req = tp->fastopen_rsk;
            u32 synack_stamp;
            if (req) {
                synack_stamp = req->snt_synack;
                tp->total_retrans = req->num_retrans;
                reqsk_fastopen_remove(sk, req, false);
            } else {
                synack_stamp = tp->lsndtime;
                (void)icsk->icsk_af_ops->rebuild_header(sk);
                tcp_init_congestion_control(sk);
                tcp_mtup_init(sk);
                tp->copied_seq = tp->rcv_nxt;
                tcp_init_buffer_space(sk);
            }
            smp_mb();
            tcp_set_state(sk, TCP_ESTABLISHED);
            sk->sk_state_change(sk);
            if (sk->sk_socket)
                sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
            tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
            tp->snd_wnd = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
            tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
            // The handshake's round trip, when the SYN-ACK went once.
            if (!tp->srtt_us) {
                long rtt_us = synack_stamp && !tp->total_retrans
                                  ? (long)jiffies_to_usecs(tcp_time_stamp - synack_stamp)
                                  : -1;
                (void)tcp_ack_update_rtt(sk, FLAG_SYN_ACKED, rtt_us, -1);
            }
            if (tp->rx_opt.tstamp_ok)
                tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            if (req)
                tcp_rearm_rto(sk);
            else
                tcp_init_metrics(sk);
            tcp_update_pacing_rate(sk);
            tp->lsndtime = tcp_time_stamp;
            tcp_initialize_rcv_mss(sk);
            tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
            break;
        }
        case TCP_FIN_WAIT1: {
            // A Fast Open child may close before its handshake ends: this
            // ACK ends both.
            if (tp->fastopen_rsk) {
                if (!acceptable)
                    return 1;
                reqsk_fastopen_remove(sk, tp->fastopen_rsk, false);
                tcp_rearm_rto(sk);
            }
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
                    NET_INC_STATS(TCPEXT_MIB_TCPABORTONDATA);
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
        }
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
    tcp_urg(sk, skb, th);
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
            NET_INC_STATS(TCPEXT_MIB_TCPABORTONDATA);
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
