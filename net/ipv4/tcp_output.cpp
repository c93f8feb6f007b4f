// TCP output: the header and options of every segment, the window we
// offer, the write queue pushed out under the congestion and send
// windows and Nagle's rule, ACKs (at once or delayed), FIN, resets, the
// SYN of an active open and the SYN-ACK of a passive one, retransmission
// and window probes.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/printk.h>

namespace {

// Linear segment buffers are kept to one 16 KiB allocation each, so a
// large path MTU (loopback) never asks for high-order pages.
constexpr unsigned int TCP_MAX_LINEAR_SEG = 16384 - MAX_TCP_HEADER - 512;

struct tcp_out_options {
    u16 options;  // OPTION_* bits
    u8 ws;
    u16 mss;
    u32 tsval, tsecr;
    u8 num_sack_blocks;
};
constexpr u16 OPTION_SACK_ADVERTISE = 1 << 0;
constexpr u16 OPTION_TS = 1 << 1;
constexpr u16 OPTION_WSCALE = 1 << 3;
constexpr u16 OPTION_MSS = 1 << 4;

unsigned int tcp_options_size(const struct tcp_out_options *o)
{
    unsigned int size = 0;
    if (o->options & OPTION_MSS)
        size += TCPOLEN_MSS;
    if (o->options & OPTION_TS)
        size += TCPOLEN_TSTAMP_ALIGNED;
    else if (o->options & OPTION_SACK_ADVERTISE)
        size += 4;
    if (o->options & OPTION_WSCALE)
        size += 4;
    if (o->num_sack_blocks)
        size += TCPOLEN_SACK_BASE_ALIGNED + o->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
    return size;
}

void put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

void tcp_options_write(u8 *p, const struct tcp_out_options *o, const struct tcp_sock *tp)
{
    if (o->options & OPTION_MSS) {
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
    }
}

u16 tcp_advertise_mss(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct dst_entry *dst = sk->sk_dst_cache;
    u16 mss = tp->advmss;
    if (dst) {
        u32 metric = dst_metric(dst, RTAX_ADVMSS);
        if (!metric)
            metric = dst_mtu(dst) - 40;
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
            NET_INC_STATS(LINUX_MIB_TCPWANTZEROWINDOWADV);
        new_win = (cur_win + (1u << tp->rx_opt.rcv_wscale) - 1) & ~((1u << tp->rx_opt.rcv_wscale) - 1);
    }
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;
    u32 limit = tp->rx_opt.rcv_wscale ? (65535u << tp->rx_opt.rcv_wscale) : 65535u;
    if (new_win > limit)
        new_win = limit;
    new_win >>= tp->rx_opt.rcv_wscale;
    if (new_win == 0) {
        tp->pred_flags = 0;
        if (cur_win)
            NET_INC_STATS(LINUX_MIB_TCPTOZEROWINDOWADV);
    } else if (!cur_win) {
        NET_INC_STATS(LINUX_MIB_TCPFROMZEROWINDOWADV);
    }
    return (u16)new_win;
}

void tcp_event_ack_sent(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ack.quick)
        icsk->icsk_ack.quick--;
    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
        if (del_timer(&icsk->icsk_delack_timer))
            __sock_put(sk);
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
    // Data sent soon after data received: an interactive exchange.
    if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato)
        icsk->icsk_ack.pingpong = 1;
}

void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int prior_packets = tp->packets_out;
    tcp_advance_send_head(sk, skb);
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    tp->packets_out += 1;
    if (!prior_packets)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    NET_INC_STATS(LINUX_MIB_TCPORIGDATASENT);
}

// Queues a new segment at the tail; it becomes the send head when none.
void tcp_queue_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->write_seq = TCP_SKB_CB(skb)->end_seq;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    if (!tp->send_head)
        tp->send_head = skb;
}

// Splits a queued segment at len bytes; the tail goes right after it.
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, gfp_t gfp)
{
    int nsize = (int)(skb->len - len);
    if (nsize <= 0)
        return 0;
    struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER + (unsigned)nsize, gfp);
    if (!buff)
        return -ENOMEM;
    skb_reserve(buff, MAX_TCP_HEADER);
    memcpy(skb_put(buff, (unsigned)nsize), skb->data + len, (size_t)nsize);
    sk->sk_wmem_queued += (int)buff->truesize;
    sk_mem_charge(sk, (int)buff->truesize);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
    ncb->seq = tcb->seq + len;
    ncb->end_seq = tcb->end_seq;
    tcb->end_seq = ncb->seq;
    u8 flags = tcb->tcp_flags;
    tcb->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
    ncb->tcp_flags = flags;
    ncb->sacked = tcb->sacked;
    ncb->when = tcb->when;
    __skb_trim(skb, len);
    __skb_queue_after(&sk->sk_write_queue, skb, buff);
    if (tcb->sacked & TCPCB_LOST && before(tcb->seq, tcp_sk(sk)->snd_nxt))
        tcp_sk(sk)->lost_out++;
    if (!before(tcb->seq, tcp_sk(sk)->snd_nxt) || tcp_sk(sk)->send_head == skb) {
        // Not yet sent: nothing in flight changes.
    } else {
        tcp_sk(sk)->packets_out++;
    }
    return 0;
}

bool tcp_minshall_check(const struct tcp_sock *tp)
{
    return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
    if (nonagle & TCP_NAGLE_PUSH)
        return true;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        return true;
    bool partial = skb->len < cur_mss;
    return !(partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && tcp_minshall_check(tp))));
}

unsigned int tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && skb->len == 0)
        return 1;
    u32 in_flight = tcp_packets_in_flight(tp);
    return in_flight < tp->snd_cwnd ? tp->snd_cwnd - in_flight : 0;
}

bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss)
{
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tcp_wnd_end(tp));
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
    tcb->tcp_flags = flags;
    tcb->seq = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    tcb->end_seq = seq;
}

u32 tcp_acceptable_seq(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (!before(tcp_wnd_end(tp), tp->snd_nxt))
        return tp->snd_nxt;
    return tcp_wnd_end(tp);
}

void tcp_check_probe_timer(struct sock *sk)
{
    if (!tcp_sk(sk)->packets_out && !inet_csk(sk)->icsk_pending)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

}  // namespace

extern "C" {

int sysctl_tcp_slow_start_after_idle = 1;

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);
    if (tp->max_window && mss_now > (int)(tp->max_window >> 1)) {
        int half = (int)(tp->max_window >> 1);
        mss_now = half > 68 - (int)tp->tcp_header_len ? half : 68 - (int)tp->tcp_header_len;
    }
    icsk->icsk_pmtu_cookie = pmtu;
    tp->mss_cache = (u32)mss_now;
    return (unsigned)mss_now;
}

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int mss_now = pmtu - (int)sizeof(struct iphdr) - (int)sizeof(struct tcphdr);
    if (tp->rx_opt.mss_clamp && mss_now > tp->rx_opt.mss_clamp)
        mss_now = tp->rx_opt.mss_clamp;
    mss_now -= inet_csk(sk)->icsk_ext_hdr_len;
    if (mss_now < 48)
        mss_now = 48;
    mss_now -= (int)tp->tcp_header_len - (int)sizeof(struct tcphdr);
    return mss_now;
}

// The segment size for sending now: the MSS less the options every
// segment carries, within one linear buffer.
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
    // SACK blocks ride on the next segments and take room from the data.
    u32 eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (eff_sacks && tp->rx_opt.sack_ok) {
        u32 opt = TCPOLEN_SACK_BASE_ALIGNED + eff_sacks * TCPOLEN_SACK_PERBLOCK;
        mss_now = mss_now > opt + 48 ? mss_now - opt : 48;
    }
    return mss_now < TCP_MAX_LINEAR_SEG ? mss_now : TCP_MAX_LINEAR_SEG;
}

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale,
                               u32 init_rcv_wnd)
{
    if (*window_clamp == 0)
        *window_clamp = 65535u << TCP_MAX_WSCALE;
    u32 sp = (u32)space < *window_clamp ? (u32)space : *window_clamp;
    if (sp > mss)
        sp = (sp / mss) * mss;
    *rcv_wnd = sp < 65535 ? sp : 65535;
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
        u32 init_cwnd = init_rcv_wnd ? init_rcv_wnd : TCP_INIT_CWND;
        if (*rcv_wnd > init_cwnd * mss)
            *rcv_wnd = init_cwnd * mss;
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
    if (free_space < full_space / 2) {
        icsk->icsk_ack.quick = 0;
        if (free_space < mss)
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
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (clone_it) {
        TCP_SKB_CB(skb)->when = tcp_time_stamp;
        skb = skb_cloned(skb) ? pskb_copy(skb, gfp_mask) : skb_clone(skb, gfp_mask);
        if (!skb)
            return -ENOBUFS;
    }
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    struct tcp_out_options opts = {};
    if (tcb->tcp_flags & TCPHDR_SYN) {
        opts.mss = tcp_advertise_mss(sk);
        opts.options |= OPTION_MSS;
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
    } else {
        if (tp->rx_opt.tstamp_ok) {
            opts.options |= OPTION_TS;
            opts.tsval = tcb->when + tp->tsoffset;
            opts.tsecr = tp->rx_opt.ts_recent;
        }
        unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
        if (eff_sacks && tp->rx_opt.sack_ok) {
            unsigned int remaining = MAX_TCP_OPTION_SPACE - tcp_options_size(&opts);
            unsigned int fit = (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
            opts.num_sack_blocks = (u8)(eff_sacks < fit ? eff_sacks : fit);
        }
    }
    unsigned int tcp_header_size = tcp_options_size(&opts) + sizeof(struct tcphdr);
    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    skb_set_owner_w(skb, sk);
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
    tcp_options_write(reinterpret_cast<u8 *>(th + 1), &opts, tcp_sk(sk));
    if (tcb->tcp_flags & TCPHDR_ACK)
        tcp_event_ack_sent(sk);
    if (skb->len != tcp_header_size) {
        if (!tcp_packets_in_flight(tp))
            tcp_ca_event(sk, CA_EVENT_TX_START);
        tcp_event_data_sent(sk);
    }
    if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
        TCP_INC_STATS(TCP_MIB_OUTSEGS);
    tp->segs_out++;
    icsk->icsk_af_ops->send_check(sk, skb);
    if (unlikely(tcp_xmit_drop_hook) && tcp_xmit_drop_hook(sk, skb)) {
        kfree_skb(skb);
        return 0;
    }
    int err = icsk->icsk_af_ops->queue_xmit(sk, skb, nullptr);
    if (err > 0)
        err = net_xmit_errno(err);
    return err;
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    int sent_pkts = 0;
    while ((skb = tcp_send_head(sk))) {
        if (!tcp_cwnd_test(tp, skb)) {
            tp->is_cwnd_limited = 1;
            break;
        }
        if (!tcp_snd_wnd_test(tp, skb, mss_now))
            break;
        if (!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH))
            break;
        if (skb->len > mss_now && tcp_fragment(sk, skb, mss_now, gfp))
            break;
        if (tcp_transmit_skb(sk, skb, 1, gfp))
            break;
        if (skb->len < mss_now)
            tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
        tcp_event_new_data_sent(sk, skb);
        sent_pkts++;
        if (push_one)
            break;
    }
    if (sent_pkts) {
        if (inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery)
            tp->prr_out += (u32)sent_pkts;
        tp->snd_cwnd_used = tp->snd_cwnd_used > tcp_packets_in_flight(tp) ? tp->snd_cwnd_used
                                                                          : tcp_packets_in_flight(tp);
        return false;
    }
    return !tp->packets_out && tcp_send_head(sk);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    if (tcp_write_xmit(sk, cur_mss, nonagle, 0, sk->sk_allocation))
        tcp_check_probe_timer(sk);
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
    (void)tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

void tcp_send_ack(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    struct sk_buff *buff = tcp_alloc_ctl(sk, GFP_ATOMIC);
    if (!buff) {
        // Try again when memory may be back.
        inet_csk_schedule_ack(sk);
        inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
        return;
    }
    tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
    TCP_SKB_CB(buff)->when = tcp_time_stamp;
    (void)tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC);
}

// An ACK within the ACK timeout, so it may ride on data or cover more.
void tcp_send_delayed_ack(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    int ato = (int)icsk->icsk_ack.ato;
    if (ato > TCP_DELACK_MIN) {
        int max_ato = HZ / 2;
        if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
            max_ato = TCP_DELACK_MAX;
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
    struct sk_buff *skb = tcp_write_queue_tail(sk);
    if (skb && tcp_send_head(sk)) {
        // The last unsent segment carries the FIN.
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(skb)->end_seq++;
        tp->write_seq++;
    } else {
        for (;;) {
            skb = alloc_skb(MAX_TCP_HEADER, sk->sk_allocation);
            if (skb)
                break;
            yield();
        }
        skb_reserve(skb, MAX_TCP_HEADER);
        tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
        tcp_queue_skb(sk, skb);
    }
    __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
    struct sk_buff *skb = tcp_alloc_ctl(sk, priority);
    if (!skb) {
        NET_INC_STATS(LINUX_MIB_TCPABORTFAILED);
        return;
    }
    tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    if (tcp_transmit_skb(sk, skb, 0, priority))
        NET_INC_STATS(LINUX_MIB_TCPABORTFAILED);
    TCP_INC_STATS(TCP_MIB_OUTRSTS);
}

// The SYN-ACK of a request, ready for its checksum and route.
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
    if (!skb) {
        dst_release(dst);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_dst_set(skb, dst);
    u32 mss = dst_metric(dst, RTAX_ADVMSS);
    if (!mss)
        mss = dst_mtu(dst) - 40;
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < mss)
        mss = tcp_sk(sk)->rx_opt.user_mss;
    struct tcp_out_options opts = {};
    opts.mss = (u16)mss;
    opts.options = OPTION_MSS;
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
    req->snt_synack = tcp_time_stamp;
    unsigned int hlen = tcp_options_size(&opts) + sizeof(struct tcphdr);
    skb_push(skb, hlen);
    skb_reset_transport_header(skb);
    struct tcphdr *th = tcp_hdr(skb);
    memset(th, 0, sizeof(*th));
    th->syn = 1;
    th->ack = 1;
    th->source = htons(req->loc_port);
    th->dest = req->rmt_port;
    th->seq = htonl(req->snt_isn);
    th->ack_seq = htonl(req->rcv_isn + 1);
    th->window = htons((u16)(req->rcv_wnd < 65535 ? req->rcv_wnd : 65535));
    th->doff = (u16)(hlen >> 2);
    tcp_options_write(reinterpret_cast<u8 *>(th + 1), &opts, tcp_sk(sk));
    TCP_INC_STATS(TCP_MIB_OUTSEGS);
    return skb;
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
    tcp_sync_mss(sk, dst_mtu(dst));
    u32 adv = dst_metric(dst, RTAX_ADVMSS);
    tp->advmss = (u16)(adv ? adv : dst_mtu(dst) - 40);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
        tp->advmss = tp->rx_opt.user_mss;
    tcp_initialize_rcv_mss(sk);
    if (!tp->window_clamp)
        tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
    u8 rcv_wscale;
    tcp_select_initial_window(tcp_full_space(sk), tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(struct tcphdr) : 0),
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
    tp->rcv_nxt = 0;
    tp->rcv_wup = 0;
    tp->copied_seq = 0;
    inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->icsk_retransmits = 0;
    tp->rx_opt.sack_ok = 0;
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
    tcp_clear_retrans(tp);
}

int tcp_connect(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_connect_init(sk);
    struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER, sk->sk_allocation);
    if (!buff)
        return -ENOBUFS;
    skb_reserve(buff, MAX_TCP_HEADER);
    tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
    tp->retrans_stamp = TCP_SKB_CB(buff)->when = tcp_time_stamp;
    tcp_queue_skb(sk, buff);
    tp->send_head = nullptr;
    int err = tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
    if (err == -ECONNREFUSED)
        return err;
    tp->snd_nxt = tp->write_seq;
    tp->pushed_seq = tp->write_seq;
    tp->packets_out++;
    TCP_INC_STATS(TCP_MIB_ACTIVEOPENS);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    return 0;
}

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    if (!before(tp->snd_una, tcb->end_seq))
        return -EINVAL;  // already acknowledged
    if (before(tcb->seq, tp->snd_una)) {
        // Partly acknowledged: send only the rest.
        u32 trim = tp->snd_una - tcb->seq;
        if (skb->len && trim <= skb->len) {
            if (skb_cloned(skb)) {
                // The data is shared with a clone in flight; only the
                // sequence moves, the bytes are sent again.
            } else {
                __skb_pull(skb, trim);
                tcb->seq += trim;
            }
        }
    }
    unsigned int cur_mss = tcp_current_mss(sk);
    if (skb->len > cur_mss && tcp_fragment(sk, skb, cur_mss, GFP_ATOMIC))
        return -ENOMEM;
    int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
    if (!err) {
        TCP_INC_STATS(TCP_MIB_RETRANSSEGS);
        tp->total_retrans++;
        if (!tp->retrans_out)
            tp->lost_retrans_low = tp->snd_nxt;
        if (!(tcb->sacked & TCPCB_SACKED_RETRANS))
            tp->retrans_out++;
        tcb->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        // Where the sender stood: data SACKed beyond this proves the
        // retransmission lost too.
        tcb->ack_seq = tp->snd_nxt;
        if (!tp->retrans_stamp)
            tp->retrans_stamp = tcb->when;
        if (tp->undo_retrans < 0)
            tp->undo_retrans = 0;
        tp->undo_retrans++;
    } else {
        NET_INC_STATS(LINUX_MIB_TCPRETRANSFAIL);
    }
    return err;
}

// Resends segments marked lost, as the congestion window allows.
void tcp_xmit_retransmit_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->packets_out)
        return;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (skb == tcp_send_head(sk))
            break;
        if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
            break;
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        if (!(sacked & TCPCB_LOST) || (sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
            continue;
        if (tcp_retransmit_skb(sk, skb))
            return;
        if (inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery)
            tp->prr_out++;
        if (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss)
            NET_INC_STATS(LINUX_MIB_TCPFASTRETRANS);
        else
            NET_INC_STATS(LINUX_MIB_TCPSLOWSTARTRETRANS);
        if (skb == tcp_write_queue_head(sk))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    }
}

bool (*tcp_xmit_drop_hook)(const struct sock *sk, const struct sk_buff *skb);

// Whether the first unsent segment may go now (window, congestion window
// and Nagle allowing).
bool tcp_may_send_now(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = tcp_send_head(sk);
    if (!skb)
        return false;
    unsigned int mss = tcp_current_mss(sk);
    return tcp_cwnd_test(tp, skb) && tcp_snd_wnd_test(tp, skb, mss) &&
           tcp_nagle_test(tp, skb, mss, tcp_skb_is_last(sk, skb) ? tp->nonagle : TCP_NAGLE_PUSH);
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
        if (seg_size > mss)
            seg_size = mss;
        if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
            if (tcp_fragment(sk, skb, seg_size, GFP_ATOMIC))
                return -1;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
        int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
        if (!err)
            tcp_event_new_data_sent(sk, skb);
        return err;
    }
    struct sk_buff *probe = tcp_alloc_ctl(sk, GFP_ATOMIC);
    if (!probe)
        return -1;
    tcp_init_nondata_skb(probe, tp->snd_una - 1, TCPHDR_ACK);
    TCP_SKB_CB(probe)->when = tcp_time_stamp;
    return tcp_transmit_skb(sk, probe, 0, GFP_ATOMIC);
}

void tcp_send_probe0(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int err = tcp_write_wakeup(sk);
    if (tp->packets_out || !tcp_send_head(sk)) {
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        return;
    }
    if (err <= 0) {
        if (icsk->icsk_backoff < 15)
            icsk->icsk_backoff++;
        icsk->icsk_probes_out++;
        unsigned long when = (unsigned long)icsk->icsk_rto << icsk->icsk_backoff;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
    } else {
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, TCP_RESOURCE_PROBE_INTERVAL, TCP_RTO_MAX);
    }
}

void tcp_cwnd_restart(struct sock *sk, s32 delta)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 restart_cwnd = TCP_INIT_CWND;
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

void tcp_release_cb(struct sock *) {}

void tcp_queue_skb_tail(struct sock *sk, struct sk_buff *skb) { tcp_queue_skb(sk, skb); }

}  // extern "C"
