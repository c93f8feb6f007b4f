// TCP output: the header and options of every segment, the window we
// offer, the write queue pushed out under the congestion and send
// windows and Nagle's rule, ACKs (at once or delayed), FIN, resets, the
// SYN of an active open and the SYN-ACK of a passive one, retransmission
// and window probes.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>

namespace {

// The options one segment will carry; zeroed before it is filled.
struct tcp_option_plan {
    u16 options;  // OPTION_* bits
    u16 mss;      // to advertise; 0: none
    u8 ws;
    u8 num_sack_blocks;
    u32 tsval, tsecr;
    struct tcp_fastopen_cookie *fastopen_cookie;  // with OPTION_FAST_OPEN_COOKIE
};
constexpr u16 OPTION_SACK_ADVERTISE = 1 << 0;
constexpr u16 OPTION_TS = 1 << 1;
constexpr u16 OPTION_MD5 = 1 << 2;
constexpr u16 OPTION_WSCALE = 1 << 3;
constexpr u16 OPTION_FAST_OPEN_COOKIE = 1 << 8;
constexpr unsigned int TCPOLEN_MD5SIG = 18, TCPOLEN_MD5SIG_ALIGNED = 20;
constexpr u8 TCPOPT_MD5SIG = 19;

// Option bytes a Fast Open cookie takes, padded to a word.
unsigned int tcp_fastopen_option_len(const struct tcp_fastopen_cookie *foc)
{
    unsigned int len = (unsigned)foc->len + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);
    return (len + 3) & ~3u;
}

unsigned int tcp_options_size(const struct tcp_option_plan *o)
{
    unsigned int size = 0;
    if (o->options & OPTION_MD5)
        size += TCPOLEN_MD5SIG_ALIGNED;
    if (o->mss)
        size += TCPOLEN_MSS;
    if (o->options & OPTION_TS)
        size += TCPOLEN_TSTAMP_ALIGNED;
    else if (o->options & OPTION_SACK_ADVERTISE)
        size += 4;
    if (o->options & OPTION_WSCALE)
        size += 4;
    if (o->num_sack_blocks)
        size += TCPOLEN_SACK_BASE_ALIGNED + o->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
    if (o->options & OPTION_FAST_OPEN_COOKIE)
        size += tcp_fastopen_option_len(o->fastopen_cookie);
    return size;
}

void put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

void tcp_options_write(u8 *p, struct tcp_sock *tp, const struct tcp_option_plan *o)
{
    if (o->options & OPTION_MD5) {
        // The signature's 16 bytes are left for the signer to fill.
        put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
        memset(p + 4, 0, TCPOLEN_MD5SIG - 2);
        p += TCPOLEN_MD5SIG_ALIGNED;
    }
    if (o->mss) {
        put_be32(p, (TCPOPT_MSS << 24) | (TCPOLEN_MSS << 16) | o->mss);
        p += 4;
    }
    if (o->options & OPTION_TS) {
        if (o->options & OPTION_SACK_ADVERTISE)
            put_be32(p, (TCPOPT_SACK_PERM << 24) | (TCPOLEN_SACK_PERM << 16) | (TCPOPT_TIMESTAMP << 8) |
                            TCPOLEN_TIMESTAMP);
        else
            put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
        put_be32(p + 4, o->tsval);
        put_be32(p + 8, o->tsecr);
        p += 12;
    } else if (o->options & OPTION_SACK_ADVERTISE) {
        put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) | TCPOLEN_SACK_PERM);
        p += 4;
    }
    if (o->options & OPTION_WSCALE) {
        put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_WINDOW << 16) | (TCPOLEN_WINDOW << 8) | o->ws);
        p += 4;
    }
    if (o->num_sack_blocks) {
        // A pending duplicate report goes first, then the newest blocks.
        put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) |
                        (TCPOLEN_SACK_BASE + o->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
        p += 4;
        const struct tcp_sack_block *sp = tp->rx_opt.dsack ? tp->duplicate_sack : tp->selective_acks;
        for (int i = 0; i < o->num_sack_blocks; i++, sp++) {
            if (sp == tp->duplicate_sack + 1)
                sp = tp->selective_acks;
            put_be32(p, sp->start_seq);
            put_be32(p + 4, sp->end_seq);
            p += 8;
        }
        // The duplicate report has been made.
        tp->rx_opt.dsack = 0;
    }
    if (o->options & OPTION_FAST_OPEN_COOKIE) {
        const struct tcp_fastopen_cookie *foc = o->fastopen_cookie;
        u8 *start = p;
        if (foc->exp) {
            *p++ = TCPOPT_EXP;
            *p++ = (u8)(TCPOLEN_EXP_FASTOPEN_BASE + foc->len);
            *p++ = (u8)(TCPOPT_FASTOPEN_MAGIC >> 8);
            *p++ = (u8)TCPOPT_FASTOPEN_MAGIC;
        } else {
            *p++ = TCPOPT_FASTOPEN;
            *p++ = (u8)(TCPOLEN_FASTOPEN_BASE + foc->len);
        }
        memcpy(p, foc->val, (size_t)foc->len);
        p += foc->len;
        while ((p - start) & 3)
            *p++ = TCPOPT_NOP;
    }
}

// Options of a segment other than a SYN: timestamps when in use, then as
// many pending SACK blocks (a duplicate report first) as fit. Without a
// segment TSval is 0 (a size estimate). Returns the option bytes.
unsigned int tcp_established_options(struct sock *sk, const struct sk_buff *skb, struct tcp_option_plan *opts)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    unsigned int size = 0;
    if (tp->rx_opt.tstamp_ok) {
        opts->options |= OPTION_TS;
        opts->tsval = skb ? TCP_SKB_CB(skb)->when + tp->tsoffset : 0;
        opts->tsecr = tp->rx_opt.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (unlikely(eff_sacks) && tp->rx_opt.sack_ok) {
        unsigned int fit = (MAX_TCP_OPTION_SPACE - size - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
        opts->num_sack_blocks = (u8)(eff_sacks < fit ? eff_sacks : fit);
        size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
    }
    return size;
}

u16 tcp_advertise_mss(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct dst_entry *dst = sk->sk_dst_cache;
    u16 mss = tp->advmss;
    if (dst) {
        u32 metric = dst_metric(dst, RTAX_ADVMSS);
        if (!metric)
            metric = dst->ops->default_advmss ? dst->ops->default_advmss(dst) : dst_mtu(dst) - 40;
        if (metric < mss) {
            mss = (u16)metric;
            tp->advmss = mss;
        }
    }
    return mss;
}

// The window to put in a segment header: never shrinks what we offered.
u16 tcp_select_window(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 cur_win = tcp_receive_window(tp);
    u32 new_win = __tcp_select_window(sk);
    if (new_win < cur_win) {
        if (new_win == 0)
            NET_INC_STATS(TCPEXT_MIB_TCPWANTZEROWINDOWADV);
        new_win = (cur_win + (1u << tp->rx_opt.rcv_wscale) - 1) & ~((1u << tp->rx_opt.rcv_wscale) - 1);
    }
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;
    // Some peers read an unscaled window as signed.
    u32 limit = !tp->rx_opt.rcv_wscale && sysctl_tcp_workaround_signed_windows ? (u32)TCP_MAX_WINDOW
                                                                               : 65535u << tp->rx_opt.rcv_wscale;
    if (new_win > limit)
        new_win = limit;
    new_win >>= tp->rx_opt.rcv_wscale;
    if (new_win == 0) {
        tp->pred_flags = 0;
        if (cur_win)
            NET_INC_STATS(TCPEXT_MIB_TCPTOZEROWINDOWADV);
    } else if (!cur_win) {
        NET_INC_STATS(TCPEXT_MIB_TCPFROMZEROWINDOWADV);
    }
    return (u16)new_win;
}

// An ACK left with `pkts` segments: quick ACKs are used up by as many,
// and nothing is owed any more. A delayed-ACK timer still armed finds
// nothing pending when it fires.
void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ack.quick) {
        if (pkts >= icsk->icsk_ack.quick) {
            icsk->icsk_ack.quick = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        } else {
            icsk->icsk_ack.quick -= (u8)pkts;
        }
    }
    icsk->icsk_ack.pending = 0;
}

void tcp_event_data_sent(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    u32 now = tcp_time_stamp;
    // A sender idle longer than an RTO starts again from a fresh window.
    if (!tp->packets_out && (s32)(now - tp->lsndtime) > (s32)icsk->icsk_rto && sysctl_tcp_slow_start_after_idle)
        tcp_cwnd_restart(sk, (s32)(now - tp->lsndtime));
    tp->lsndtime = now;
    // Data sent soon after data received: an interactive exchange,
    // unless the route asks for every ACK at once.
    const struct dst_entry *dst = __sk_dst_get(sk);
    if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato && (!dst || !dst_metric(dst, RTAX_QUICKACK)))
        icsk->icsk_ack.pingpong = 1;
}

// Drops len bytes from the front of a buffer's data: the linear part
// first, then whole or partial page fragments; the linear part ends up
// empty.
void __pskb_trim_head(struct sk_buff *skb, int len)
{
    int eat = len < (int)skb_headlen(skb) ? len : (int)skb_headlen(skb);
    if (eat) {
        __skb_pull(skb, (unsigned)eat);
        len -= eat;
        if (!len)
            return;
    }
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    eat = len;
    int k = 0;
    for (int i = 0; i < shinfo->nr_frags; i++) {
        int size = (int)skb_frag_size(&shinfo->frags[i]);
        if (size <= eat) {
            __skb_frag_unref(&shinfo->frags[i]);
            eat -= size;
        } else {
            shinfo->frags[k] = shinfo->frags[i];
            if (eat) {
                shinfo->frags[k].page_offset = (u16)(shinfo->frags[k].page_offset + eat);
                shinfo->frags[k].size = (u16)(size - eat);
                eat = 0;
            }
            k++;
        }
    }
    shinfo->nr_frags = (u8)k;
    skb->tail = skb->data;
    skb->data_len -= (unsigned)len;
    skb->len = skb->data_len;
}

void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int prior_packets = tp->packets_out;
    tcp_advance_send_head(sk, skb);
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    tp->packets_out += tcp_skb_pcount(skb);
    if (!prior_packets || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
    NET_ADD_STATS(TCPEXT_MIB_TCPORIGDATASENT, tcp_skb_pcount(skb));
}

// The header area of a queued buffer is never shared with its clones:
// each transmission pushes its own header in front of the data.
void tcp_skb_header_release(struct sk_buff *skb)
{
    skb->nohdr = 1;
    atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
}

// Makes a buffer's data private to it (a clone may still be in a device
// queue).
[[nodiscard]] int tcp_skb_unclone(struct sk_buff *skb, gfp_t gfp)
{
    return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0;
}

// Moves the transmit time-stamp request to the buffer that now holds the
// stamped byte.
void tcp_fragment_tstamp(struct sk_buff *skb, struct sk_buff *skb2)
{
    constexpr u8 tsflags = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP;
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (unlikely(shinfo->tx_flags & tsflags) && !before(shinfo->tskey, TCP_SKB_CB(skb2)->seq)) {
        struct skb_shared_info *shinfo2 = skb_shinfo(skb2);
        u8 tsf = shinfo->tx_flags & tsflags;
        shinfo->tx_flags &= (u8)~tsf;
        shinfo2->tx_flags |= tsf;
        u32 key = shinfo->tskey;
        shinfo->tskey = shinfo2->tskey;
        shinfo2->tskey = key;
    }
}

// A sent buffer now counts decr fewer segments (negative: more).
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u8 sacked = TCP_SKB_CB(skb)->sacked;
    tp->packets_out -= (u32)decr;
    if (sacked & TCPCB_SACKED_ACKED)
        tp->sacked_out -= (u32)decr;
    if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out -= (u32)decr;
    if (sacked & TCPCB_LOST)
        tp->lost_out -= (u32)decr;
    if (tcp_is_reno(tp) && decr > 0)
        tp->sacked_out -= tp->sacked_out < (u32)decr ? tp->sacked_out : (u32)decr;
    if (tcp_is_sack(tp) && tp->sacked_out && after(tcp_highest_sack_seq(sk), TCP_SKB_CB(skb)->seq))
        tp->fackets_out -= (u32)decr;
    if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
        (tcp_is_fack(tp) || (sacked & TCPCB_SACKED_ACKED)))
        tp->lost_cnt_hint -= decr;
    WARN_ON(tp->sacked_out + tp->lost_out > tp->packets_out);
}

// Queues a control buffer (SYN, FIN) at the tail of the write queue.
void tcp_queue_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_skb_header_release(skb);
    tp->write_seq = TCP_SKB_CB(skb)->end_seq;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    if (!tp->send_head) {
        tp->send_head = skb;
        // Everything sent was SACKed up to here: the highest SACKed
        // sequence is this buffer's start, also once it is sent.
        if (!tp->highest_sack)
            tp->highest_sack = skb;
    }
}

bool tcp_minshall_check(const struct tcp_sock *tp)
{
    return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

// Whether a partial segment must wait: corked, or Nagle on with a short
// segment still unacknowledged.
bool tcp_nagle_check(bool partial, const struct tcp_sock *tp, int nonagle)
{
    return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
    if (nonagle & TCP_NAGLE_PUSH)
        return true;
    if (tcp_urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return true;
    return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

// Segments the congestion window lets go now; half the window at most
// in one burst.
unsigned int tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
        return 1;
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 cwnd = tp->snd_cwnd;
    if (in_flight >= cwnd)
        return 0;
    u32 halfcwnd = cwnd >> 1 ? cwnd >> 1 : 1;
    return halfcwnd < cwnd - in_flight ? halfcwnd : cwnd - in_flight;
}

bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss)
{
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tcp_wnd_end(tp));
}

// Segment count for the MSS in force; 0 or a count cut for another MSS
// is recomputed.
u32 tcp_init_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    u32 segs = tcp_skb_pcount(skb);
    if (!segs || (segs > 1 && tcp_skb_mss(skb) != mss_now)) {
        tcp_set_skb_tso_segs(sk, skb, mss_now);
        segs = tcp_skb_pcount(skb);
    }
    return segs ? segs : 1;
}

// Where to cut a buffer of several segments: as much as the window and
// the segment allowance take, keeping a partial tail back when Nagle
// would hold it.
unsigned int tcp_mss_split_point(const struct sock *sk, const struct sk_buff *skb, unsigned int mss_now,
                                 unsigned int max_segs, int nonagle)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 max_len = mss_now * max_segs;
    if (likely(max_len <= window && skb != tcp_write_queue_tail(sk)))
        return max_len;
    u32 needed = skb->len < window ? skb->len : window;
    if (max_len <= needed)
        return max_len;
    u32 partial = needed % mss_now;
    if (tcp_nagle_check(partial != 0, tp, nonagle))
        return needed - partial;
    return needed;
}

// Splits an unsent buffer whose data is all in pages: the tail moves to
// a new header-less buffer with its fragments.
int tso_fragment(struct sock *sk, struct sk_buff *skb, unsigned int len, unsigned int mss_now, gfp_t gfp)
{
    if (skb->len != skb->data_len)
        return tcp_fragment(sk, skb, len, mss_now, gfp);
    struct sk_buff *buff = sk_stream_alloc_skb(sk, 0, gfp);
    if (unlikely(!buff))
        return -ENOMEM;
    sk->sk_wmem_queued += (int)buff->truesize;
    sk_mem_charge(sk, (int)buff->truesize);
    unsigned int nlen = skb->len - len;
    buff->truesize += nlen;
    skb->truesize -= nlen;
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
    ncb->seq = tcb->seq + len;
    ncb->end_seq = tcb->end_seq;
    tcb->end_seq = ncb->seq;
    u8 flags = tcb->tcp_flags;
    tcb->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
    ncb->tcp_flags = flags;
    ncb->sacked = 0;
    buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
    skb_split(skb, buff, len);
    tcp_fragment_tstamp(skb, buff);
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    tcp_set_skb_tso_segs(sk, buff, mss_now);
    tcp_skb_header_release(buff);
    __skb_queue_after(&sk->sk_write_queue, skb, buff);
    return 0;
}

// Whether to hold a multi-segment buffer back for a fuller one: only
// while an ACK is due soon and the windows leave little room.
bool tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb, bool *is_cwnd_limited, u32 max_segs)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        return false;
    if (icsk->icsk_ca_state != TCP_CA_Open && icsk->icsk_ca_state != TCP_CA_CWR)
        return false;
    if ((s32)(tcp_time_stamp - tp->lsndtime) > 0)
        return false;
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
    u32 limit = send_win < cong_win ? send_win : cong_win;
    if (limit >= max_segs * tp->mss_cache)
        return false;
    if (skb != tcp_write_queue_tail(sk) && limit >= skb->len)
        return false;
    int win_divisor = sysctl_tcp_tso_win_divisor;
    if (win_divisor) {
        u32 chunk = tp->snd_cwnd * tp->mss_cache;
        if (tp->snd_wnd < chunk)
            chunk = tp->snd_wnd;
        chunk /= (u32)win_divisor;
        if (limit >= chunk)
            return false;
    } else if (limit > 3 * tp->mss_cache) {
        return false;
    }
    // The age of the oldest unacknowledged data against half the smoothed
    // RTT.
    const struct sk_buff *head = tcp_write_queue_head(sk);
    s64 age_us = tcp_mstamp_us_delta(tcp_mstamp_now(), tcp_skb_mstamp(head));
    if (age_us < (s64)(tp->srtt_us >> 4))
        return false;
    if (cong_win < send_win && cong_win < skb->len)
        *is_cwnd_limited = true;
    return true;
}

// The search starts again from the current MSS after an interval.
void tcp_mtu_check_reprobe(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 interval = (u32)sock_net(sk)->ipv4.sysctl_tcp_probe_interval * HZ;
    if ((s32)(tcp_time_stamp - icsk->icsk_mtup.probe_timestamp) >= (s32)interval) {
        icsk->icsk_mtup.probe_size = 0;
        icsk->icsk_mtup.search_high =
            tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
        icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, (int)tcp_current_mss(sk));
        icsk->icsk_mtup.probe_timestamp = tcp_time_stamp;
    }
}

// One segment of a larger size, built from the data at the send head:
// -1 not now, 0 wait for the window, 1 sent.
int tcp_mtu_probe(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_Open ||
        tp->snd_cwnd < 11 || tp->rx_opt.num_sacks || tp->rx_opt.dsack)
        return -1;
    unsigned int mss_now = tcp_current_mss(sk);
    int probe_size = tcp_mtu_to_mss(sk, (icsk->icsk_mtup.search_high + icsk->icsk_mtup.search_low) >> 1);
    int size_needed = probe_size + (int)(tp->reordering + 1) * (int)tp->mss_cache;
    int interval = icsk->icsk_mtup.search_high - icsk->icsk_mtup.search_low;
    if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high) || interval < sock_net(sk)->ipv4.sysctl_tcp_probe_threshold) {
        tcp_mtu_check_reprobe(sk);
        return -1;
    }
    if (tp->write_seq - tp->snd_nxt < (u32)size_needed)
        return -1;
    if (tp->snd_wnd < (u32)size_needed)
        return -1;
    if (after(tp->snd_nxt + (u32)size_needed, tcp_wnd_end(tp)))
        return 0;
    if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
        return tcp_packets_in_flight(tp) ? 0 : -1;
    struct sk_buff *nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC);
    if (!nskb)
        return -1;
    sk->sk_wmem_queued += (int)nskb->truesize;
    sk_mem_charge(sk, (int)nskb->truesize);
    struct sk_buff *skb = tcp_send_head(sk);
    struct tcp_skb_cb *ncb = TCP_SKB_CB(nskb);
    ncb->seq = TCP_SKB_CB(skb)->seq;
    ncb->end_seq = ncb->seq + (u32)probe_size;
    ncb->tcp_flags = TCPHDR_ACK;
    ncb->sacked = 0;
    nskb->csum = 0;
    nskb->ip_summed = skb->ip_summed;
    __skb_queue_before(&sk->sk_write_queue, skb, nskb);
    tcp_sk(sk)->send_head = nskb;
    if (tp->highest_sack == skb)
        tp->highest_sack = nskb;  // the probe starts where the send head did
    int len = 0;
    while (skb && len < probe_size) {
        struct sk_buff *next = tcp_write_queue_next(sk, skb);
        int copy = (int)skb->len < probe_size - len ? (int)skb->len : probe_size - len;
        void *to = skb_put(nskb, (unsigned)copy);
        if (skb_copy_bits(skb, 0, to, copy))
            WARN_ON_ONCE(1);
        if (nskb->ip_summed != CHECKSUM_PARTIAL)
            nskb->csum = csum_block_add(nskb->csum, csum_partial(to, copy, 0), len);
        if ((int)skb->len <= copy) {
            // Taken whole: its flags (FIN, PSH) go with the probe.
            ncb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
            __skb_unlink(skb, &sk->sk_write_queue);
            sk_wmem_free_skb(sk, skb);
        } else {
            ncb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
            if (!skb_shinfo(skb)->nr_frags) {
                __skb_pull(skb, (unsigned)copy);
                if (skb->ip_summed != CHECKSUM_PARTIAL)
                    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
            } else {
                __pskb_trim_head(skb, copy);
                tcp_set_skb_tso_segs(sk, skb, mss_now);
            }
            TCP_SKB_CB(skb)->seq += (u32)copy;
        }
        len += copy;
        skb = next;
    }
    tcp_set_skb_tso_segs(sk, nskb, nskb->len);
    if (!tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC)) {
        tp->snd_cwnd--;
        tcp_event_new_data_sent(sk, nskb);
        icsk->icsk_mtup.probe_size = (u32)tcp_mss_to_mtu(sk, (int)nskb->len);
        tp->mtu_probe.probe_seq_start = ncb->seq;
        tp->mtu_probe.probe_seq_end = ncb->end_seq;
        return 1;
    }
    return -1;
}

// The sender did not fill the window for an RTO: shrink it towards what
// was used.
void tcp_cwnd_application_limited(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
        !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
        u32 init_win = tcp_init_cwnd(tp, __sk_dst_get(sk));
        u32 win_used = tp->snd_cwnd_used > init_win ? tp->snd_cwnd_used : init_win;
        if (win_used < tp->snd_cwnd) {
            tp->snd_ssthresh = tcp_current_ssthresh(sk);
            tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
        }
        tp->snd_cwnd_used = 0;
    }
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!before(tp->snd_una, tp->max_packets_seq) || tp->packets_out > tp->max_packets_out) {
        tp->max_packets_out = tp->packets_out;
        tp->max_packets_seq = tp->snd_nxt;
        tp->is_cwnd_limited = is_cwnd_limited;
    }
    if (tcp_is_cwnd_limited(sk)) {
        tp->snd_cwnd_used = 0;
        tp->snd_cwnd_stamp = tcp_time_stamp;
    } else {
        if (tp->packets_out > tp->snd_cwnd_used)
            tp->snd_cwnd_used = tp->packets_out;
        if (sysctl_tcp_slow_start_after_idle &&
            (s32)(tcp_time_stamp - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto)
            tcp_cwnd_application_limited(sk);
    }
}

struct sk_buff *tcp_alloc_ctl(struct sock *sk, gfp_t gfp)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, gfp);
    if (skb)
        skb_reserve(skb, MAX_TCP_HEADER);
    return skb;
    (void)sk;
}

void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum = 0;
    tcb->tcp_flags = flags;
    tcb->seq = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    tcb->end_seq = seq;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_type = 0;
    tcp_skb_pcount_set(skb, 1);
}

u32 tcp_acceptable_seq(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (!before(tcp_wnd_end(tp), tp->snd_nxt))
        return tp->snd_nxt;
    return tcp_wnd_end(tp);
}

u32 tcp_probe0_base(const struct sock *sk)
{
    u32 rto = inet_csk(sk)->icsk_rto;
    return rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
}

void tcp_check_probe_timer(struct sock *sk)
{
    if (!tcp_sk(sk)->packets_out && !inet_csk(sk)->icsk_pending)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_base(sk), TCP_RTO_MAX);
}

// The small-queue tasklets: connections held back until their data left
// the device queues.
struct tsq_tasklet {
    struct tasklet_struct tasklet;
    struct list_head head;
};
DEFINE_PER_CPU(struct tsq_tasklet, tsq_tasklet);

void tcp_tsq_handler(struct sock *sk)
{
    if ((1 << sk->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_FIN_WAIT1) | (1 << TCP_CLOSING) |
                               (1 << TCP_CLOSE_WAIT) | (1 << TCP_LAST_ACK)))
        (void)tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC);
}

constexpr unsigned long TCP_DEFERRED_ALL = (1UL << TCP_TSQ_DEFERRED) | (1UL << TCP_WRITE_TIMER_DEFERRED) |
                                           (1UL << TCP_DELACK_TIMER_DEFERRED) |
                                           (1UL << TCP_MTU_REDUCED_DEFERRED);

}  // namespace

extern "C" {

int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_workaround_signed_windows;

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_mtup.search_high > (int)pmtu)
        icsk->icsk_mtup.search_high = (int)pmtu;
    int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);
    // No segment larger than half the biggest window the peer offered
    // (a small window is taken whole), so that it can be filled.
    int cutoff = tp->max_window > 512 ? (int)(tp->max_window >> 1) : (int)tp->max_window;
    if (cutoff && mss_now > cutoff)
        mss_now = cutoff > 68 - (int)tp->tcp_header_len ? cutoff : 68 - (int)tp->tcp_header_len;
    icsk->icsk_pmtu_cookie = pmtu;
    if (icsk->icsk_mtup.enabled) {
        int low = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low);
        if (low < mss_now)
            mss_now = low;
    }
    tp->mss_cache = (u32)mss_now;
    return (unsigned)mss_now;
}

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int mss_now = pmtu - inet_csk(sk)->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);
    if (tp->rx_opt.mss_clamp && mss_now > tp->rx_opt.mss_clamp)
        mss_now = tp->rx_opt.mss_clamp;
    mss_now -= inet_csk(sk)->icsk_ext_hdr_len;
    if (mss_now < 48)
        mss_now = 48;
    mss_now -= (int)tp->tcp_header_len - (int)sizeof(struct tcphdr);
    return mss_now;
}

// The segment size for sending now: the MSS less the options every
// segment carries.
unsigned int tcp_current_mss(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct dst_entry *dst = sk->sk_dst_cache;
    u32 mss_now = tp->mss_cache;
    if (dst) {
        u32 mtu = dst_mtu(dst);
        if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
            mss_now = tcp_sync_mss(sk, mtu);
    }
    // Options beyond the usual ones (SACK blocks due now) take room from
    // the data.
    struct tcp_option_plan opts = {};
    u32 header_len = tcp_established_options(sk, nullptr, &opts) + sizeof(struct tcphdr);
    if (header_len != tp->tcp_header_len)
        mss_now -= header_len - tp->tcp_header_len;
    return mss_now;
}

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale,
                               u32 init_rcv_wnd)
{
    if (space < 0)
        space = 0;
    if (*window_clamp == 0)
        *window_clamp = 65535u << TCP_MAX_WSCALE;
    u32 sp = (u32)space < *window_clamp ? (u32)space : *window_clamp;
    if (sp > mss)
        sp = (sp / mss) * mss;
    *rcv_wnd = sysctl_tcp_workaround_signed_windows && sp > (u32)TCP_MAX_WINDOW ? (u32)TCP_MAX_WINDOW : sp;
    *rcv_wscale = 0;
    if (wscale_ok) {
        u32 big = (u32)(sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max);
        if (big > *window_clamp)
            big = *window_clamp;
        while (big > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
            big >>= 1;
            (*rcv_wscale)++;
        }
    }
    if (mss > (1u << *rcv_wscale)) {
        u32 init_segs = init_rcv_wnd ? init_rcv_wnd : tcp_default_init_rwnd(mss);
        if (*rcv_wnd > init_segs * mss)
            *rcv_wnd = init_segs * mss;
    }
    u32 maxwin = 65535u << *rcv_wscale;
    if (*window_clamp > maxwin)
        *window_clamp = maxwin;
}

u32 __tcp_select_window(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int mss = icsk->icsk_ack.rcv_mss;
    int free_space = tcp_space(sk);
    int full_space = tcp_full_space(sk);
    if ((int)tp->window_clamp < full_space)
        full_space = (int)tp->window_clamp;
    if (mss > full_space)
        mss = full_space;
    if (mss <= 0)
        mss = 1;
    const int allowed_space = tcp_full_space(sk);
    if (free_space < full_space / 2) {
        icsk->icsk_ack.quick = 0;
        if (tcp_memory_pressure) {
            u32 cap = 4u * tp->advmss;
            if (tp->rcv_ssthresh > cap)
                tp->rcv_ssthresh = cap;
        }
        // Offer only whole scale units, and nothing at all rather than
        // a sliver of the buffer.
        free_space &= ~((1 << tp->rx_opt.rcv_wscale) - 1);
        if (free_space < (allowed_space >> 4) || free_space < mss)
            return 0;
    }
    if (free_space > (int)tp->rcv_ssthresh)
        free_space = (int)tp->rcv_ssthresh;
    u32 window = tp->rcv_wnd;
    if (tp->rx_opt.rcv_wscale) {
        window = (u32)free_space;
        u32 unit = 1u << tp->rx_opt.rcv_wscale;
        if (window & (unit - 1))
            window = (window + unit) & ~(unit - 1);
    } else {
        if ((int)window <= free_space - mss || (int)window > free_space)
            window = (u32)((free_space / mss) * mss);
        else if (mss == full_space && free_space > (int)window + (full_space >> 1))
            window = (u32)free_space;
    }
    return window;
}

// Builds the header in front of a segment (a clone when the queue keeps
// the original) and hands it to the IP layer.
// ECN on a segment of a connection that agreed it: new data goes out
// ECN-capable and carries a queued CWR; ACKs and retransmissions do not
// (unless the congestion control relies on marks); ECE repeats until the
// peer's CWR.
static void tcp_ecn_send(struct sock *sk, struct sk_buff *skb, struct tcphdr *th, unsigned int tcp_header_len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (skb->len != tcp_header_len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
        INET_ECN_xmit(sk);
        if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
            tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
            th->cwr = 1;
            skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
        }
    } else if (!tcp_ca_needs_ecn(sk)) {
        INET_ECN_dontxmit(sk);
    }
    if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
        th->ece = 1;
}

int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    BUG_ON(!skb || !tcp_skb_pcount(skb));
    if (clone_it) {
        tcp_skb_mstamp_get(skb);
        skb = skb_cloned(skb) ? pskb_copy(skb, gfp_mask) : skb_clone(skb, gfp_mask);
        if (!skb)
            return -ENOBUFS;
    }
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    struct tcp_option_plan opts = {};
    if (tcb->tcp_flags & TCPHDR_SYN) {
        opts.mss = tcp_advertise_mss(sk);
        if (sysctl_tcp_timestamps) {
            opts.options |= OPTION_TS;
            opts.tsval = tcb->when + tp->tsoffset;
            opts.tsecr = tp->rx_opt.ts_recent;
        }
        if (sysctl_tcp_window_scaling) {
            opts.ws = tp->rx_opt.rcv_wscale;
            opts.options |= OPTION_WSCALE;
        }
        if (sysctl_tcp_sack)
            opts.options |= OPTION_SACK_ADVERTISE;
        struct tcp_fastopen_request *fastopen = tp->fastopen_req;
        if (fastopen && fastopen->cookie.len >= 0) {
            unsigned int need = tcp_fastopen_option_len(&fastopen->cookie);
            if (need <= MAX_TCP_OPTION_SPACE - tcp_options_size(&opts)) {
                opts.options |= OPTION_FAST_OPEN_COOKIE;
                opts.fastopen_cookie = &fastopen->cookie;
                tp->syn_fastopen = 1;
                tp->syn_fastopen_exp = fastopen->cookie.exp ? 1 : 0;
            }
        }
    } else {
        (void)tcp_established_options(sk, skb, &opts);
    }
    unsigned int tcp_header_size = tcp_options_size(&opts) + sizeof(struct tcphdr);
    if (!tcp_packets_in_flight(tp))
        tcp_ca_event(sk, CA_EVENT_TX_START);
    // Nothing of ours left in the device queues: this segment may move to
    // another transmit queue without being reordered.
    skb->ooo_okay = atomic_read(&sk->sk_wmem_alloc) - 1 < (int)SKB_TRUESIZE(1);
    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    // Data buffers are charged until the device frees them, which may let a
    // throttled connection go on; a pure ACK (true size 2) only holds the
    // sock.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = skb->truesize == 2 ? sock_wfree : tcp_wfree;
    skb_set_hash_from_sk(skb, sk);
    atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
    struct tcphdr *th = tcp_hdr(skb);
    th->source = inet->inet_sport;
    th->dest = inet->inet_dport;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(tp->rcv_nxt);
    u8 flags = tcb->tcp_flags;
    u16 urg_ptr = 0;
    // Urgent mode: point at the end of urgent data while this segment
    // starts before it (at most 64 KiB ahead).
    if (unlikely(tp->snd_up != tp->snd_una) && before(tcb->seq, tp->snd_up)) {
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            urg_ptr = (u16)(tp->snd_up - tcb->seq);
            flags |= TCPHDR_URG;
        } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
            urg_ptr = 0xFFFF;
            flags |= TCPHDR_URG;
        }
    }
    *reinterpret_cast<u16 *>(reinterpret_cast<u8 *>(th) + 12) =
        htons((u16)(((tcp_header_size >> 2) << 12) | flags));
    th->check = 0;
    th->urg_ptr = htons(urg_ptr);
    if (tcb->tcp_flags & TCPHDR_SYN)
        th->window = htons((u16)(tp->rcv_wnd < 65535 ? tp->rcv_wnd : 65535));
    else
        th->window = htons(tcp_select_window(sk));
    tcp_options_write(reinterpret_cast<u8 *>(th + 1), tp, &opts);
    if (likely(!(tcb->tcp_flags & TCPHDR_SYN)) && (tp->ecn_flags & TCP_ECN_OK))
        tcp_ecn_send(sk, skb, th, tcp_header_size);
    if (tcb->tcp_flags & TCPHDR_ACK)
        tcp_event_ack_sent(sk, tcp_skb_pcount(skb));
    if (skb->len != tcp_header_size)
        tcp_event_data_sent(sk);
    if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
        TCP_ADD_STATS(TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));
    tp->segs_out++;
    icsk->icsk_af_ops->send_check(sk, skb);
    if (unlikely(tcp_xmit_drop_hook) && tcp_xmit_drop_hook(sk, skb)) {
        kfree_skb(skb);
        return 0;
    }
    skb_shinfo(skb)->gso_segs = (u16)tcp_skb_pcount(skb);
    skb->tstamp = 0;
    // The network layer reuses the front of the control block.
    memset(&tcb->header, 0, sizeof(tcb->header));
    int err = icsk->icsk_af_ops->queue_xmit(sk, skb, nullptr);
    if (err > 0) {
        // The device queue refused it or signalled congestion: send less.
        tcp_enter_cwr(sk);
        err = net_xmit_errno(err);
    }
    return err;
}


int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_autocorking = 1;

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    return mss + (int)tcp_sk(sk)->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
}

void tcp_mtup_init(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    const struct net *net = sock_net(sk);
    icsk->icsk_mtup.enabled = net->ipv4.sysctl_tcp_mtu_probing > 1;
    icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
    icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, net->ipv4.sysctl_tcp_base_mss);
    icsk->icsk_mtup.probe_size = 0;
    if (icsk->icsk_mtup.enabled)
        icsk->icsk_mtup.probe_timestamp = tcp_time_stamp;
}

void tcp_set_skb_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    WARN_ON_ONCE(skb_cloned(skb));
    if (skb->len <= mss_now || skb->ip_summed == CHECKSUM_NONE) {
        tcp_skb_pcount_set(skb, 1);
        shinfo->gso_size = 0;
        shinfo->gso_segs = 0;
        shinfo->gso_type = 0;
    } else {
        u32 segs = DIV_ROUND_UP(skb->len, mss_now);
        tcp_skb_pcount_set(skb, segs);
        shinfo->gso_size = (u16)mss_now;
        shinfo->gso_segs = (u16)segs;
        shinfo->gso_type = (u16)sk->sk_gso_type;
    }
}

// Splits a queued buffer at len; the tail goes to a new buffer right
// after it. A sent buffer keeps the counters in step with its segments.
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (WARN_ON(len > skb->len))
        return -EINVAL;
    int nsize = (int)skb_headlen(skb) - (int)len;
    if (nsize < 0)
        nsize = 0;
    if (tcp_skb_unclone(skb, gfp))
        return -ENOMEM;
    struct sk_buff *buff = sk_stream_alloc_skb(sk, nsize, gfp);
    if (!buff)
        return -ENOMEM;
    sk->sk_wmem_queued += (int)buff->truesize;
    sk_mem_charge(sk, (int)buff->truesize);
    unsigned int nlen = skb->len - len - (unsigned)nsize;
    buff->truesize += nlen;
    skb->truesize -= nlen;
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
    ncb->seq = tcb->seq + len;
    ncb->end_seq = tcb->end_seq;
    tcb->end_seq = ncb->seq;
    u8 flags = tcb->tcp_flags;
    tcb->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
    ncb->tcp_flags = flags;
    ncb->sacked = tcb->sacked;
    if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
        // Software sums: the tail's sum comes out of the old buffer's.
        buff->csum = csum_partial_copy_nocheck(skb->data + len, skb_put(buff, (unsigned)nsize), nsize, 0);
        __skb_trim(skb, len);
        skb->csum = csum_block_sub(skb->csum, buff->csum, (int)len);
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_split(skb, buff, len);
    }
    buff->ip_summed = skb->ip_summed;
    buff->tstamp = skb->tstamp;
    ncb->when = tcb->when;
    ncb->when_us = tcb->when_us;
    tcp_fragment_tstamp(skb, buff);
    u32 old_factor = tcp_skb_pcount(skb);
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    tcp_set_skb_tso_segs(sk, buff, mss_now);
    if (!before(tp->snd_nxt, ncb->end_seq)) {
        int diff = (int)old_factor - (int)tcp_skb_pcount(skb) - (int)tcp_skb_pcount(buff);
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
    }
    tcp_skb_header_release(buff);
    __skb_queue_after(&sk->sk_write_queue, skb, buff);
    return 0;
}

// Drops the acknowledged head of a sent buffer.
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
    if (tcp_skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    __pskb_trim_head(skb, (int)len);
    TCP_SKB_CB(skb)->seq += len;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->truesize -= len;
    sk->sk_wmem_queued -= (int)len;
    sk_mem_uncharge(sk, (int)len);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    if (tcp_skb_pcount(skb) > 1)
        tcp_set_skb_tso_segs(sk, skb, tcp_skb_mss(skb));
    return 0;
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    unsigned int sent_pkts = 0;
    bool is_cwnd_limited = false;
    if (!push_one) {
        int result = tcp_mtu_probe(sk);
        if (!result)
            return false;
        if (result > 0)
            sent_pkts = 1;
    }
    u32 max_segs = 0;
    if (sk->sk_gso_max_segs) {  // without segmentation offload the count is 0
        u32 bytes = sk->sk_pacing_rate >> 10;
        u32 gso_room = sk->sk_gso_max_size > MAX_TCP_HEADER + 1 ? sk->sk_gso_max_size - MAX_TCP_HEADER - 1 : 0;
        if (gso_room < bytes)
            bytes = gso_room;
        max_segs = bytes / mss_now;
        if (max_segs < (u32)sysctl_tcp_min_tso_segs)
            max_segs = (u32)sysctl_tcp_min_tso_segs;
        if (max_segs > sk->sk_gso_max_segs)
            max_segs = sk->sk_gso_max_segs;
    }
    while ((skb = tcp_send_head(sk))) {
        u32 tso_segs = tcp_init_tso_segs(sk, skb, mss_now);
        if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE) {
            // Restored data counts as sent without leaving.
            tcp_skb_mstamp_get(skb);
            goto repair;
        }
        {
            u32 cwnd_quota = tcp_cwnd_test(tp, skb);
            if (!cwnd_quota) {
                is_cwnd_limited = true;
                if (push_one == 2)
                    cwnd_quota = 1;  // a loss probe goes beyond the window
                else
                    break;
            }
            if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now)))
                break;
            if (tso_segs == 1 || !max_segs) {
                if (unlikely(!tcp_nagle_test(tp, skb, mss_now,
                                             tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
                    break;
            } else if (!push_one && tcp_tso_should_defer(sk, skb, &is_cwnd_limited, max_segs)) {
                break;
            }
            unsigned int limit = mss_now;
            if (tso_segs > 1 && max_segs && !tcp_urg_mode(tp))
                limit = tcp_mss_split_point(sk, skb, mss_now, cwnd_quota < max_segs ? cwnd_quota : max_segs,
                                            nonagle);
            if (skb->len > limit && unlikely(tso_fragment(sk, skb, limit, mss_now, gfp)))
                break;
            // Small queues: about two buffers, or a millisecond at the
            // pacing rate, in the device queues at a time.
            u32 tsq_limit = 2 * skb->truesize;
            if ((sk->sk_pacing_rate >> 10) > tsq_limit)
                tsq_limit = sk->sk_pacing_rate >> 10;
            if (tsq_limit > (u32)sysctl_tcp_limit_output_bytes)
                tsq_limit = (u32)sysctl_tcp_limit_output_bytes;
            if ((u32)atomic_read(&sk->sk_wmem_alloc) > tsq_limit) {
                set_bit(TSQ_THROTTLED, &tp->tsq_flags);
                // The completion may have run between the test and the bit.
                smp_mb__after_atomic();
                if ((u32)atomic_read(&sk->sk_wmem_alloc) > tsq_limit)
                    break;
            }
            if (unlikely(tcp_transmit_skb(sk, skb, 1, gfp)))
                break;
        }
repair:
        tcp_event_new_data_sent(sk, skb);
        if (skb->len < tcp_skb_pcount(skb) * mss_now)
            tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
        sent_pkts += tcp_skb_pcount(skb);
        if (push_one)
            break;
    }
    if (likely(sent_pkts)) {
        if ((1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery)))
            tp->prr_out += sent_pkts;
        if (push_one != 2)
            (void)tcp_schedule_loss_probe(sk);
        tcp_cwnd_validate(sk, is_cwnd_limited);
        return false;
    }
    return !tp->packets_out && tcp_send_head(sk);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
    if (unlikely(sk->sk_state == TCP_CLOSE))
        return;
    if (tcp_write_xmit(sk, cur_mss, nonagle, 0, sk_gfp_atomic(sk, GFP_ATOMIC)))
        tcp_check_probe_timer(sk);
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
    BUG_ON(!tcp_send_head(sk) || tcp_send_head(sk)->len < mss_now);
    (void)tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

// Whether the first unsent segment may go now (Nagle, the congestion
// window and the send window allowing).
bool tcp_may_send_now(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = tcp_send_head(sk);
    if (!skb)
        return false;
    unsigned int mss = tcp_current_mss(sk);
    return tcp_nagle_test(tp, skb, mss, tcp_skb_is_last(sk, skb) ? tp->nonagle : TCP_NAGLE_PUSH) &&
           tcp_cwnd_test(tp, skb) && tcp_snd_wnd_test(tp, skb, mss);
}

// The device freed a transmitted data buffer: release its memory, and
// hand a connection that was held back to this processor's tasklet.
void tcp_wfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    struct tcp_sock *tp = tcp_sk(sk);
    int wmem = atomic_sub_return((int)skb->truesize - 1, &sk->sk_wmem_alloc);
    // The softirq thread frees many buffers in a row; the tasklet would
    // only run after it anyway.
    if (wmem >= (int)SKB_TRUESIZE(1) && this_cpu_ksoftirqd() == current) {
        sk_free(sk);
        return;
    }
    if (test_bit(TSQ_THROTTLED, &tp->tsq_flags) && test_and_clear_bit(TSQ_THROTTLED, &tp->tsq_flags) &&
        !test_and_set_bit(TSQ_QUEUED, &tp->tsq_flags)) {
        unsigned long flags;
        local_irq_save(flags);
        struct tsq_tasklet *tsq = this_cpu_ptr(&tsq_tasklet);
        list_add(&tp->tsq_node, &tsq->head);
        tasklet_schedule(&tsq->tasklet);
        local_irq_restore(flags);
        return;  // the list keeps the reference
    }
    sk_free(sk);
}

void tcp_tasklet_func(unsigned long data)
{
    auto *tsq = reinterpret_cast<struct tsq_tasklet *>(data);
    LIST_HEAD(list);
    unsigned long flags;
    local_irq_save(flags);
    list_splice_init(&tsq->head, &list);
    local_irq_restore(flags);
    while (!list_empty(&list)) {
        struct tcp_sock *tp = list_first_entry(&list, struct tcp_sock, tsq_node);
        list_del(&tp->tsq_node);
        auto *sk = reinterpret_cast<struct sock *>(tp);
        bh_lock_sock(sk);
        if (!sock_owned_by_user(sk))
            tcp_tsq_handler(sk);
        else
            set_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags);  // tcp_release_cb runs it
        bh_unlock_sock(sk);
        clear_bit(TSQ_QUEUED, &tp->tsq_flags);
        sk_free(sk);
    }
}

void tcp_tasklet_init(void)
{
    int i;
    for_each_possible_cpu(i) {
        struct tsq_tasklet *tsq = &per_cpu(tsq_tasklet, i);
        INIT_LIST_HEAD(&tsq->head);
        tasklet_init(&tsq->tasklet, tcp_tasklet_func, reinterpret_cast<unsigned long>(tsq));
    }
}

// Work that softirq code left for the owner: the small-queue push and
// the timers that fired while the user held the sock.
void tcp_release_cb(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned long flags, nflags;
    do {
        flags = READ_ONCE(tp->tsq_flags);
        if (!(flags & TCP_DEFERRED_ALL))
            return;
        nflags = flags & ~TCP_DEFERRED_ALL;
    } while (cmpxchg(&tp->tsq_flags, flags, nflags) != flags);
    if (flags & (1UL << TCP_TSQ_DEFERRED))
        tcp_tsq_handler(sk);
    // The rest is softirq-side code: the owner lets go first.
    sk->sk_lock.owned = 0;
    if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
        tcp_write_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
        tcp_delack_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
        if (inet_csk(sk)->icsk_af_ops->mtu_reduced)
            inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
        __sock_put(sk);
    }
}
bool (*tcp_xmit_drop_hook)(const struct sock *sk, const struct sk_buff *skb);

void tcp_send_ack(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    tcp_ca_event(sk, CA_EVENT_NON_DELAYED_ACK);
    struct sk_buff *buff = tcp_alloc_ctl(sk, sk_gfp_atomic(sk, GFP_ATOMIC));
    if (!buff) {
        // Try again when memory may be back.
        inet_csk_schedule_ack(sk);
        inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
        return;
    }
    tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
    // A pure ACK stays outside the small-queue accounting.
    buff->truesize = 2;
    tcp_skb_mstamp_get(buff);
    (void)tcp_transmit_skb(sk, buff, 0, sk_gfp_atomic(sk, GFP_ATOMIC));
}

// An ACK within the ACK timeout, so it may ride on data or cover more.
void tcp_send_delayed_ack(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    tcp_ca_event(sk, CA_EVENT_DELAYED_ACK);
    int ato = (int)icsk->icsk_ack.ato;
    if (ato > TCP_DELACK_MIN) {
        int max_ato = HZ / 2;
        if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
            max_ato = TCP_DELACK_MAX;
        // Never much longer than a round trip.
        if (tp->srtt_us) {
            int rtt = (int)usecs_to_jiffies(tp->srtt_us >> 3);
            if (rtt < TCP_DELACK_MIN)
                rtt = TCP_DELACK_MIN;
            if (rtt < max_ato)
                max_ato = rtt;
        }
        if (ato > max_ato)
            ato = max_ato;
    }
    unsigned long timeout = jiffies + (unsigned long)ato;
    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
        if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, jiffies + (unsigned long)(ato >> 2))) {
            tcp_send_ack(sk);
            return;
        }
        if (!time_before(timeout, icsk->icsk_ack.timeout))
            timeout = icsk->icsk_ack.timeout;
    }
    icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->icsk_ack.timeout = timeout;
    if (!mod_timer(&icsk->icsk_delack_timer, timeout))
        sock_hold(sk);
}

void tcp_send_fin(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *tskb = tcp_write_queue_tail(sk);
    // Unsent data, or no memory to spare: the FIN rides on the last buffer.
    if (tskb && (tcp_send_head(sk) || tcp_memory_pressure)) {
    coalesce:
        TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(tskb)->end_seq++;
        tp->write_seq++;
        if (!tcp_send_head(sk)) {
            // Already sent: the retransmission timer carries the FIN.
            tp->snd_nxt++;
            return;
        }
    } else {
        struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
        if (unlikely(!skb)) {
            if (tskb)
                goto coalesce;
            return;
        }
        skb_reserve(skb, MAX_TCP_HEADER);
        // Charged even beyond the limit: the FIN must be queued.
        if (sk_has_account(sk)) {
            int pages = sk_mem_pages((int)skb->truesize);
            sk->sk_forward_alloc += pages * SK_MEM_QUANTUM;
            atomic_long_add(pages, sk->sk_prot->memory_allocated);
        }
        tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
        tcp_queue_skb(sk, skb);
    }
    __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
    struct sk_buff *skb = tcp_alloc_ctl(sk, priority);
    if (!skb) {
        NET_INC_STATS(TCPEXT_MIB_TCPABORTFAILED);
        return;
    }
    tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
    tcp_skb_mstamp_get(skb);
    if (tcp_transmit_skb(sk, skb, 0, priority))
        NET_INC_STATS(TCPEXT_MIB_TCPABORTFAILED);
    TCP_INC_STATS(TCP_MIB_OUTRSTS);
}

// Simultaneous open: the queued SYN becomes a SYN-ACK.
int tcp_send_synack(struct sock *sk)
{
    struct sk_buff *skb = tcp_write_queue_head(sk);
    if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
        return -EFAULT;
    if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
        if (skb_cloned(skb)) {
            struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);
            if (!nskb)
                return -ENOMEM;
            if (tcp_sk(sk)->send_head == skb)
                tcp_sk(sk)->send_head = nskb;
            if (tcp_sk(sk)->highest_sack == skb)
                tcp_sk(sk)->highest_sack = nskb;
            if (tcp_sk(sk)->retransmit_skb_hint == skb)
                tcp_sk(sk)->retransmit_skb_hint = nskb;
            tcp_clear_retrans_hints_partial(tcp_sk(sk));
            __skb_unlink(skb, &sk->sk_write_queue);
            __skb_queue_head(&sk->sk_write_queue, nskb);
            sk_wmem_free_skb(sk, skb);
            sk->sk_wmem_queued += (int)nskb->truesize;
            sk_mem_charge(sk, (int)nskb->truesize);
            skb = nskb;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
        // A SYN-ACK may carry ECE alone, and only once ECN was agreed.
        TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_CWR;
        if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK))
            TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_ECE;
        else if (tcp_ca_needs_ecn(sk))
            INET_ECN_xmit(sk);
    }
    return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

// The SYN-ACK of a request, ready for its checksum and route.
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
                                struct tcp_fastopen_cookie *foc)
{
    struct sk_buff *skb = sock_wmalloc(sk, MAX_TCP_HEADER, 1, GFP_ATOMIC);
    if (!skb) {
        dst_release(dst);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_dst_set(skb, dst);
    u32 mss = dst_metric(dst, RTAX_ADVMSS);
    if (!mss)
        mss = dst->ops->default_advmss ? dst->ops->default_advmss(dst) : dst_mtu(dst) - 40;
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < mss)
        mss = tcp_sk(sk)->rx_opt.user_mss;
    struct tcp_option_plan opts = {};
    opts.mss = (u16)mss;
    if (req->wscale_ok) {
        opts.ws = req->rcv_wscale;
        opts.options |= OPTION_WSCALE;
    }
    if (req->sack_ok)
        opts.options |= OPTION_SACK_ADVERTISE;
    if (req->tstamp_ok) {
        opts.options |= OPTION_TS;
        opts.tsval = req->cookie_ts ? cookie_init_timestamp(req) : tcp_time_stamp;
        opts.tsecr = req->ts_recent;
    }
    if (foc && foc->len >= 0 &&
        tcp_fastopen_option_len(foc) <= MAX_TCP_OPTION_SPACE - tcp_options_size(&opts)) {
        opts.options |= OPTION_FAST_OPEN_COOKIE;
        opts.fastopen_cookie = foc;
    }
    req->snt_synack = tcp_time_stamp;
    unsigned int hlen = tcp_options_size(&opts) + sizeof(struct tcphdr);
    skb_push(skb, hlen);
    skb_reset_transport_header(skb);
    struct tcphdr *th = tcp_hdr(skb);
    memset(th, 0, sizeof(*th));
    th->syn = 1;
    th->ack = 1;
    if (req->ecn_ok) {
        th->ece = 1;
        if (tcp_ca_needs_ecn(sk))
            INET_ECN_xmit(sk);
    }
    th->source = htons(req->loc_port);
    th->dest = req->rmt_port;
    tcp_init_nondata_skb(skb, req->snt_isn, TCPHDR_SYN | TCPHDR_ACK);
    th->seq = htonl(TCP_SKB_CB(skb)->seq);
    th->ack_seq = htonl(req->rcv_nxt);
    th->window = htons((u16)(req->rcv_wnd < 65535 ? req->rcv_wnd : 65535));
    th->doff = (u16)(hlen >> 2);
    tcp_options_write(reinterpret_cast<u8 *>(th + 1), tcp_sk(sk), &opts);
    TCP_INC_STATS(TCP_MIB_OUTSEGS);
    skb->tstamp = 0;
    return skb;
}

int tcp_rtx_synack(struct sock *sk, struct request_sock *req)
{
    int res = tcp_v4_send_synack(sk, nullptr, nullptr, req, 0, nullptr);
    if (!res) {
        TCP_INC_STATS(TCP_MIB_RETRANSSEGS);
        NET_INC_STATS(TCPEXT_MIB_TCPSYNRETRANS);
    }
    return res;
}

// A route that names a congestion control switches the connection to
// it.
static void tcp_ca_dst_init(struct sock *sk, const struct dst_entry *dst)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    u32 key = dst_metric(dst, RTAX_CC_ALGO);
    if (!key)
        return;
    const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
    if (ca && (!ca->owner || try_module_get(ca->owner))) {
        if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->owner)
            module_put(icsk->icsk_ca_ops->owner);
        icsk->icsk_ca_ops = ca;
        icsk->icsk_ca_dst_locked = (dst_metric(dst, RTAX_LOCK) >> RTAX_CC_ALGO) & 1;
    }
}

// Prepares the send and receive state of an active open.
static void tcp_connect_init(struct sock *sk)
{
    struct dst_entry *dst = sk->sk_dst_cache;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->tcp_header_len = sizeof(struct tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
    if (tp->rx_opt.user_mss)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    tp->max_window = 0;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, dst_mtu(dst));
    tcp_ca_dst_init(sk, dst);
    if (!tp->window_clamp)
        tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
    u32 adv = dst_metric(dst, RTAX_ADVMSS);
    tp->advmss = (u16)(adv ? adv : dst_mtu(dst) - 40);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
        tp->advmss = tp->rx_opt.user_mss;
    tcp_initialize_rcv_mss(sk);
    // A receive buffer the user fixed bounds the window.
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        (tp->window_clamp > (u32)tcp_full_space(sk) || tp->window_clamp == 0))
        tp->window_clamp = (u32)tcp_full_space(sk);
    u8 rcv_wscale;
    tcp_select_initial_window(tcp_full_space(sk),
                              tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(struct tcphdr) : 0),
                              &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling, &rcv_wscale,
                              dst_metric(dst, RTAX_INITRWND));
    tp->rx_opt.rcv_wscale = rcv_wscale;
    tp->rcv_ssthresh = tp->rcv_wnd;
    sk->sk_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tp->snd_una = tp->write_seq;
    tp->snd_sml = tp->write_seq;
    tp->snd_up = tp->write_seq;
    tp->snd_nxt = tp->write_seq;
    if (likely(!tp->repair))
        tp->rcv_nxt = 0;
    else
        tp->rcv_tstamp = tcp_time_stamp;
    tp->rcv_wup = tp->rcv_nxt;
    tp->copied_seq = tp->rcv_nxt;
    inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->icsk_retransmits = 0;
    tp->rx_opt.sack_ok = 0;
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
    tcp_clear_retrans(tp);
}

void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    tcb->end_seq += skb->len;
    tcp_skb_header_release(skb);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    tp->write_seq = tcb->end_seq;
    tp->packets_out += tcp_skb_pcount(skb);
}

// The SYN of a Fast Open send: with the cached cookie (or none, when the
// system allows data without one) it carries as much of the user's data
// as fits one segment; the data also waits in the write queue as its own
// buffer in case the peer does not take it. Without a usable cookie the
// SYN goes bare and asks for one.
static int tcp_send_syn_data(struct sock *sk, struct sk_buff *syn)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_fastopen_request *fo = tp->fastopen_req;
    int syn_loss = 0, err;
    unsigned long last_syn_loss = 0;
    tp->rx_opt.mss_clamp = tp->advmss;
    tcp_fastopen_cache_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);
    // Recent losses of Fast Open SYNs: a middlebox may be eating them.
    if (syn_loss > 1 && time_before(jiffies, last_syn_loss + (TCP_FASTOPEN_LOSS_BACKOFF << syn_loss))) {
        fo->cookie.len = -1;
        goto fallback;
    }
    if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)
        fo->cookie.len = -1;
    else if (fo->cookie.len <= 0)
        goto fallback;
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    {
        int mss = (int)inet_csk(sk)->icsk_pmtu_cookie - (int)sizeof(struct iphdr) - (int)sizeof(struct tcphdr);
        if (tp->rx_opt.mss_clamp && mss > tp->rx_opt.mss_clamp)
            mss = tp->rx_opt.mss_clamp;
        mss -= inet_csk(sk)->icsk_ext_hdr_len;
        if (mss < 48)
            mss = 48;
        size_t space = (size_t)(mss - MAX_TCP_OPTION_SPACE);
        if (space > fo->size)
            space = fo->size;
        if (space > TCP_SYN_DATA_MAX)
            space = TCP_SYN_DATA_MAX;
        struct sk_buff *syn_data = sk_stream_alloc_skb(sk, (int)space, sk->sk_allocation);
        if (!syn_data)
            goto fallback;
        syn_data->ip_summed = CHECKSUM_PARTIAL;
        memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
        size_t copied = copy_from_iter(skb_put(syn_data, (unsigned)space), space, &fo->data->msg_iter);
        if (unlikely(!copied)) {
            kfree_skb(syn_data);
            goto fallback;
        }
        if (copied != space) {
            __skb_trim(syn_data, (unsigned)copied);
            space = copied;
        }
        if (space == fo->size)
            fo->data = nullptr;
        fo->copied = (int)space;
        tcp_connect_queue_skb(sk, syn_data);
        err = tcp_transmit_skb(sk, syn_data, 1, sk->sk_allocation);
        TCP_SKB_CB(syn)->when = TCP_SKB_CB(syn_data)->when;
        TCP_SKB_CB(syn)->when_us = TCP_SKB_CB(syn_data)->when_us;
        // The queued copy is the data alone, after the SYN.
        TCP_SKB_CB(syn_data)->seq++;
        TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
        if (!err) {
            tp->syn_data = fo->copied > 0;
            NET_INC_STATS(TCPEXT_MIB_TCPORIGDATASENT);
            goto done;
        }
    }
fallback:
    // Ask for a cookie instead of presenting a stale one.
    if (fo->cookie.len > 0)
        fo->cookie.len = 0;
    err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
    if (err)
        tp->syn_fastopen = 0;
done:
    // SYN retransmissions never carry the option.
    fo->cookie.len = -1;
    return err;
}

// An active open asks for ECN when the system, the congestion control
// or the route wants it.
static void tcp_ecn_send_syn(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct dst_entry *dst = sk->sk_dst_cache;
    bool use_ecn = sock_net(sk)->ipv4.sysctl_tcp_ecn == 1 || tcp_ca_needs_ecn(sk) || (dst && dst_feature(dst, RTAX_FEATURE_ECN));
    tp->ecn_flags = 0;
    if (use_ecn) {
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
        tp->ecn_flags = TCP_ECN_OK;
        if (tcp_ca_needs_ecn(sk))
            INET_ECN_xmit(sk);
    }
}

int tcp_connect(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_connect_init(sk);
    if (unlikely(tp->repair)) {
        tcp_finish_connect(sk, nullptr);
        return 0;
    }
    struct sk_buff *buff = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
    if (unlikely(!buff))
        return -ENOBUFS;
    skb_reserve(buff, MAX_TCP_HEADER);
    tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
    tcp_skb_mstamp_get(buff);
    tp->retrans_stamp = TCP_SKB_CB(buff)->when;
    tcp_connect_queue_skb(sk, buff);
    tcp_ecn_send_syn(sk, buff);
    int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff) : tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
    if (err == -ECONNREFUSED)
        return err;
    tp->snd_nxt = tp->write_seq;
    tp->pushed_seq = tp->write_seq;
    TCP_INC_STATS(TCP_MIB_ACTIVEOPENS);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    return 0;
}

// Whether the first transmission of a buffer still sits in a device
// queue: sending it again would only duplicate it there.
static bool skb_still_in_host_queue(const struct sock *sk, const struct sk_buff *skb)
{
    if (skb->fclone == SKB_FCLONE_ORIG) {
        const struct sk_buff_fclones *fc = container_of(skb, struct sk_buff_fclones, skb1);
        if (atomic_read(&fc->fclone_ref) > 1 && fc->skb2.sk == sk) {
            NET_INC_STATS(TCPEXT_MIB_TCPSPURIOUSRTXHOSTQUEUES);
            return true;
        }
    }
    return false;
}

static bool tcp_can_collapse(const struct sock *sk, const struct sk_buff *skb)
{
    if (tcp_skb_pcount(skb) > 1)
        return false;
    if (skb_shinfo(skb)->nr_frags != 0)
        return false;
    if (skb_cloned(skb))
        return false;
    if (skb == tcp_send_head(sk))
        return false;
    return !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Merges the buffer after skb into it.
static void tcp_collapse_retrans(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *next_skb = tcp_write_queue_next(sk, skb);
    unsigned int skb_size = skb->len, next_skb_size = next_skb->len;
    if (tp->highest_sack == next_skb)
        tp->highest_sack = skb;
    __skb_unlink(next_skb, &sk->sk_write_queue);
    memcpy(skb_put(skb, next_skb_size), next_skb->data, next_skb_size);
    if (next_skb->ip_summed == CHECKSUM_PARTIAL)
        skb->ip_summed = CHECKSUM_PARTIAL;
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        skb->csum = csum_block_add(skb->csum, next_skb->csum, (int)skb_size);
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
    TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
    TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next_skb)->sacked & TCPCB_EVER_RETRANS;
    tcp_clear_retrans_hints_partial(tp);
    if (next_skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = skb;
    tcp_adjust_pcount(sk, next_skb, (int)tcp_skb_pcount(next_skb));
    sk_wmem_free_skb(sk, next_skb);
}

// Small unacknowledged buffers after `to` go out with it, as far as one
// segment holds them.
static void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *to, int space)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (!sysctl_tcp_retrans_collapse)
        return;
    if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN)
        return;
    bool first = true;
    for (struct sk_buff *skb = to, *tmp; skb; skb = tmp) {
        tmp = tcp_write_queue_next(sk, skb);
        if (!tcp_can_collapse(sk, skb))
            break;
        space -= (int)skb->len;
        if (first) {
            first = false;
            continue;
        }
        if (space < 0)
            break;
        if (skb_tailroom(to) < (int)skb->len)
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
            break;
        tcp_collapse_retrans(sk, to);
    }
}

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    // A retransmission ends any path-MTU probe in flight.
    if (icsk->icsk_mtup.probe_size)
        icsk->icsk_mtup.probe_size = 0;
    int queued = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);
    if (atomic_read(&sk->sk_wmem_alloc) > (queued < sk->sk_sndbuf ? queued : sk->sk_sndbuf))
        return -EAGAIN;
    if (skb_still_in_host_queue(sk, skb))
        return -EBUSY;
    if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
        if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
            return -ENOMEM;
    }
    if (icsk->icsk_af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;
    unsigned int cur_mss = tcp_current_mss(sk);
    // Beyond a shrunk window only the first segment goes, as a probe.
    if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
        return -EAGAIN;
    if (skb->len > cur_mss) {
        if (tcp_fragment(sk, skb, cur_mss, cur_mss, GFP_ATOMIC))
            return -ENOMEM;
    } else {
        int oldpcount = (int)tcp_skb_pcount(skb);
        if (unlikely(oldpcount > 1)) {
            if (tcp_skb_unclone(skb, GFP_ATOMIC))
                return -ENOMEM;
            tcp_set_skb_tso_segs(sk, skb, cur_mss);
            tcp_adjust_pcount(sk, skb, oldpcount - (int)tcp_skb_pcount(skb));
        }
    }
    tcp_retrans_try_collapse(sk, skb, (int)cur_mss);
    int err;
    if (unlikely((reinterpret_cast<unsigned long>(skb->data) & 3) || skb_headroom(skb) >= 0xFFFF)) {
        // A fresh copy with ordinary headroom and aligned data.
        tcp_skb_mstamp_get(skb);
        struct sk_buff *nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_ATOMIC, false);
        err = nskb ? tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC) : -ENOBUFS;
    } else {
        err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
    }
    if (likely(!err)) {
        TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
        TCP_INC_STATS(TCP_MIB_RETRANSSEGS);
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
            NET_INC_STATS(TCPEXT_MIB_TCPSYNRETRANS);
        tp->total_retrans++;
    }
    return err;
}

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int err = __tcp_retransmit_skb(sk, skb);
    if (err == 0) {
        if (!tp->retrans_out)
            tp->lost_retrans_low = tp->snd_nxt;
        TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
        tp->retrans_out += tcp_skb_pcount(skb);
        if (!tp->retrans_stamp)
            tp->retrans_stamp = TCP_SKB_CB(skb)->when;
        // Where the sender stood: data SACKed beyond this proves the
        // retransmission lost too.
        TCP_SKB_CB(skb)->ack_seq = tp->snd_nxt;
    } else if (err != -EBUSY) {
        NET_INC_STATS(TCPEXT_MIB_TCPRETRANSFAIL);
    }
    if (tp->undo_retrans < 0)
        tp->undo_retrans = 0;
    tp->undo_retrans += (int)tcp_skb_pcount(skb);
    return err;
}

// Forward retransmission (of data not known lost) only in Recovery with
// SACK, and only when no new data may go instead.
static bool tcp_can_forward_retransmit(struct sock *sk)
{
    if (inet_csk(sk)->icsk_ca_state != TCP_CA_Recovery)
        return false;
    if (tcp_is_reno(tcp_sk(sk)))
        return false;
    return !tcp_may_send_now(sk);
}

// Resends lost segments, then (in Recovery) the holes below the highest
// SACK, as the congestion window allows.
void tcp_xmit_retransmit_queue(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->packets_out)
        return;
    if (!tp->lost_out)
        tp->retransmit_high = tp->snd_una;
    struct sk_buff *skb, *hole = nullptr;
    u32 last_lost;
    if (tp->retransmit_skb_hint) {
        skb = tp->retransmit_skb_hint;
        last_lost = TCP_SKB_CB(skb)->end_seq;
        if (after(last_lost, tp->retransmit_high))
            last_lost = tp->retransmit_high;
    } else {
        skb = tcp_write_queue_head(sk);
        last_lost = tp->snd_una;
    }
    bool fwd_rexmitting = false;
    for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        int mib_idx;
        if (!hole)
            tp->retransmit_skb_hint = skb;
        if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
            return;
        if (!fwd_rexmitting && !before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
            tp->retransmit_high = last_lost;
            if (!tcp_can_forward_retransmit(sk))
                break;
            // Back to the first hole not yet resent.
            if (hole) {
                skb = hole;
                hole = nullptr;
                sacked = TCP_SKB_CB(skb)->sacked;
            }
            fwd_rexmitting = true;
        }
        if (fwd_rexmitting) {
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(sk)))
                break;
            mib_idx = TCPEXT_MIB_TCPFORWARDRETRANS;
        } else if (!(sacked & TCPCB_LOST)) {
            if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
                hole = skb;
            continue;
        } else {
            last_lost = TCP_SKB_CB(skb)->end_seq;
            mib_idx = icsk->icsk_ca_state != TCP_CA_Loss ? TCPEXT_MIB_TCPFASTRETRANS : TCPEXT_MIB_TCPSLOWSTARTRETRANS;
        }
        if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
            continue;
        if (tcp_retransmit_skb(sk, skb))
            return;
        NET_INC_STATS(mib_idx);
        if ((1 << icsk->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery)))
            tp->prr_out += tcp_skb_pcount(skb);
        if (skb == tcp_write_queue_head(sk))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    }
}

bool tcp_schedule_loss_probe(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (WARN_ON(icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS))
        return false;
    if (WARN_ON(icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)) {
        tcp_rearm_rto(sk);
        return false;
    }
    if (sk->sk_state == TCP_SYN_RECV)
        return false;
    if (icsk->icsk_pending && icsk->icsk_pending != ICSK_TIME_RETRANS)
        return false;
    if (sysctl_tcp_early_retrans < 3 || !tp->srtt_us || !tp->packets_out || !tcp_is_sack(tp) ||
        icsk->icsk_ca_state != TCP_CA_Open)
        return false;
    if (tcp_packets_in_flight(tp) < tp->snd_cwnd && tcp_send_head(sk))
        return false;
    u32 rtt = usecs_to_jiffies(tp->srtt_us >> 3);
    u32 timeout = rtt << 1;
    if (tp->packets_out == 1) {
        u32 single = rtt + (rtt >> 1) + TCP_DELACK_MAX;
        if (single > timeout)
            timeout = single;
    }
    if (timeout < msecs_to_jiffies(10))
        timeout = msecs_to_jiffies(10);
    // Never later than the RTO would fire.
    unsigned long rto_time = icsk->icsk_timeout;
    if (icsk->icsk_pending == ICSK_TIME_RETRANS && time_after(jiffies + timeout, rto_time) &&
        time_after(rto_time, jiffies))
        timeout = (u32)(rto_time - jiffies);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
    return true;
}

// The probe timer fired: new data if any, else the last segment again,
// so that the peer's SACK tells what was lost.
void tcp_send_loss_probe(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int err = -1;
    unsigned int mss = tcp_current_mss(sk);
    if (tcp_send_head(sk)) {
        err = tcp_write_xmit(sk, mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC) ? -1 : 0;
        goto rearm_timer;
    }
    if (tp->tlp_high_seq)
        goto rearm_timer;
    {
        struct sk_buff *skb = tcp_write_queue_tail(sk);
        if (WARN_ON(!skb))
            goto rearm_timer;
        if (skb_still_in_host_queue(sk, skb))
            goto rearm_timer;
        u32 pcount = tcp_skb_pcount(skb);
        if (WARN_ON(!pcount))
            goto rearm_timer;
        if (pcount > 1 && skb->len > (pcount - 1) * mss) {
            if (unlikely(tcp_fragment(sk, skb, (pcount - 1) * mss, mss, GFP_ATOMIC)))
                goto rearm_timer;
            skb = tcp_write_queue_tail(sk);
        }
        if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
            goto rearm_timer;
        err = __tcp_retransmit_skb(sk, skb);
        if (likely(!err))
            tp->tlp_high_seq = tp->snd_nxt;
    }
rearm_timer:
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    if (likely(!err))
        NET_INC_STATS(TCPEXT_MIB_TCPLOSSPROBES);
}

// A segment the peer must answer with an ACK: an old sequence (or
// SND.UNA for the urgent probe).
static int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = tcp_alloc_ctl(sk, sk_gfp_atomic(sk, GFP_ATOMIC));
    if (!skb)
        return -1;
    tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
    tcp_skb_mstamp_get(skb);
    return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

void tcp_send_window_probe(struct sock *sk)
{
    if (sk->sk_state == TCP_ESTABLISHED) {
        tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
        (void)tcp_xmit_probe_skb(sk, 0);
    }
}

// A probe: new data if the window allows some, else an ACK for an old
// sequence that makes the peer answer with its window.
int tcp_write_wakeup(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_state == TCP_CLOSE)
        return -1;
    struct sk_buff *skb = tcp_send_head(sk);
    if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
        unsigned int mss = tcp_current_mss(sk);
        u32 seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
        if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
            tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
        if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
            TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
            if (tcp_fragment(sk, skb, seg_size < mss ? seg_size : mss, mss, GFP_ATOMIC))
                return -1;
        } else if (!tcp_skb_pcount(skb)) {
            tcp_set_skb_tso_segs(sk, skb, mss);
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
        int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
        if (!err)
            tcp_event_new_data_sent(sk, skb);
        return err;
    }
    if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
        (void)tcp_xmit_probe_skb(sk, 1);
    return tcp_xmit_probe_skb(sk, 0);
}

void tcp_send_probe0(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int err = tcp_write_wakeup(sk);
    if (tp->packets_out || !tcp_send_head(sk)) {
        // The peer opened its window: the probes are over.
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        return;
    }
    unsigned long probe_max;
    if (err <= 0) {
        if (icsk->icsk_backoff < sysctl_tcp_retries2)
            icsk->icsk_backoff++;
        icsk->icsk_probes_out++;
        probe_max = TCP_RTO_MAX;
    } else {
        // Held back locally: retry soon, without backing off.
        if (!icsk->icsk_probes_out)
            icsk->icsk_probes_out = 1;
        probe_max = TCP_RESOURCE_PROBE_INTERVAL;
    }
    u64 when = (u64)tcp_probe0_base(sk) << icsk->icsk_backoff;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < probe_max ? (unsigned long)when : probe_max, TCP_RTO_MAX);
}

void tcp_cwnd_restart(struct sock *sk, s32 delta)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 restart_cwnd = tcp_init_cwnd(tp, __sk_dst_get(sk));
    u32 cwnd = tp->snd_cwnd;
    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    restart_cwnd = restart_cwnd < cwnd ? restart_cwnd : cwnd;
    while ((delta -= (s32)inet_csk(sk)->icsk_rto) > 0 && cwnd > restart_cwnd)
        cwnd >>= 1;
    tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_cwnd_used = 0;
}



}  // extern "C"
