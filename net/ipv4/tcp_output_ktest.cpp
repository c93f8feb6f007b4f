/* In-kernel cases of TCP's sending side on a connection whose segments
 * are captured instead of routed: the window, Nagle and segment-count
 * rules of the write queue, splitting and trimming sent buffers,
 * retransmission (partial, collapsed, beyond a shrunk window), loss-probe
 * timing, delayed-ACK bounds, FIN placement and deferred timer work; the
 * scoreboard's splitting and merging of multi-segment buffers and partial
 * ACKs; loss recovery (entering it, PRR, undo by D-SACK and F-RTO, early
 * retransmission); and the receive side's buffer tuning, pruning and
 * collapsing. */
#include "ipv4_internal.h"

#include <net/net_namespace.h>
#include <net/tcp.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

struct sent_seg {
    u32 seq;
    u32 len;
    u8 flags;
    bool ooo_okay;
    u16 window;
    u8 optlen;
    u8 opt[40];
};
struct {
    sent_seg seg[64];
    int n;
    int ret;  // what the layer below answers
} g_out;

int cap_queue_xmit(struct sock *, struct sk_buff *skb, struct flowi4 *)
{
    const struct tcphdr *th = tcp_hdr(skb);
    if (g_out.n < 64) {
        sent_seg &s = g_out.seg[g_out.n++];
        s.seq = ntohl(th->seq);
        s.len = skb->len - th->doff * 4u;
        s.flags = reinterpret_cast<const u8 *>(th)[13];
        s.ooo_okay = skb->ooo_okay;
        s.window = ntohs(th->window);
        s.optlen = (u8)(th->doff * 4u - sizeof(*th));
        memcpy(s.opt, th + 1, s.optlen);
    }
    kfree_skb(skb);
    return g_out.ret;
}
void cap_send_check(struct sock *, struct sk_buff *) {}
int cap_rebuild_header(struct sock *) { return 0; }

struct inet_connection_sock_af_ops cap_ops;

constexpr u32 ISS = 1000;
constexpr u32 MSS = 1000;

// An established connection with MSS 1000, cwnd 10 and a 64 KiB peer
// window; nothing queued.
struct sock *new_conn()
{
    cap_ops = ipv4_specific;
    cap_ops.queue_xmit = cap_queue_xmit;
    cap_ops.send_check = cap_send_check;
    cap_ops.rebuild_header = cap_rebuild_header;
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &tcp_prot);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    tcp_prot.init(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    inet_csk(sk)->icsk_af_ops = &cap_ops;
    sk->sk_state = TCP_ESTABLISHED;
    tp->tcp_header_len = sizeof(struct tcphdr);
    tp->mss_cache = MSS;
    tp->advmss = MSS;
    tp->rx_opt.mss_clamp = MSS;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_sml = tp->snd_up = tp->pushed_seq = ISS;
    tp->snd_wnd = 65535;
    tp->max_window = 65535;
    tp->snd_cwnd = 10;
    tp->rcv_wnd = 65535;
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 65535;
    inet_csk(sk)->icsk_ack.rcv_mss = MSS;
    sk->sk_sndbuf = 1 << 20;
    g_out.n = 0;
    g_out.ret = 0;
    return sk;
}

void free_conn(struct sock *sk)
{
    sk->sk_state = TCP_CLOSE;
    tcp_prot.destroy(sk);
    sock_put(sk);
}

// A timer due in `want` jiffies, allowing for ticks while the case runs.
bool due_in(unsigned long expires, u32 want)
{
    u32 left = (u32)(expires - jiffies);
    return left <= want && left + 3 >= want;
}

// Queues len bytes of data (a pattern from the sequence number) as one
// unsent buffer.
struct sk_buff *queue_data(struct sock *sk, u32 len, u8 extra_flags = 0, u32 room = 0)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = sk_stream_alloc_skb(sk, (int)(len > room ? len : room), GFP_KERNEL);
    if (!skb)
        return nullptr;
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    tcb->seq = tp->write_seq;
    tcb->tcp_flags = TCPHDR_ACK | extra_flags;
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    for (u32 i = 0; i < len; i++)
        p[i] = (u8)(tcb->seq + i);
    tcb->end_seq = tcb->seq + len + ((extra_flags & TCPHDR_FIN) ? 1 : 0);
    tp->write_seq = tcb->end_seq;
    skb->nohdr = 1;
    atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    if (!tp->send_head)
        tp->send_head = skb;
    return skb;
}

void push(struct sock *sk, int nonagle) { (void)tcp_write_xmit(sk, MSS, nonagle, 0, GFP_KERNEL); }

}  // namespace

// The congestion window bounds what leaves; a lone FIN goes regardless.
KTEST(tcp_output, cwnd_limits_and_lone_fin)
{
    struct sock *sk = new_conn();
    KT_EXPECT_TRUE(t, sk != nullptr);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->snd_cwnd = 3;
    for (int i = 0; i < 5; i++)
        queue_data(sk, MSS);
    push(sk, TCP_NAGLE_OFF);
    KT_EXPECT_EQ(t, g_out.n, 3);
    KT_EXPECT_EQ(t, tp->packets_out, 3u);
    KT_EXPECT_TRUE(t, tp->is_cwnd_limited);
    KT_EXPECT_EQ(t, tp->snd_nxt, ISS + 3 * MSS);
    // Drop the unsent data and queue a bare FIN: it leaves at a full window.
    while (tcp_send_head(sk)) {
        struct sk_buff *skb = tcp_write_queue_tail(sk);
        if (skb == tcp_send_head(sk))
            tp->send_head = nullptr;
        __skb_unlink(skb, &sk->sk_write_queue);
        sk_wmem_free_skb(sk, skb);
    }
    tp->write_seq = tp->snd_nxt;
    queue_data(sk, 0, TCPHDR_FIN);
    push(sk, TCP_NAGLE_OFF);
    KT_EXPECT_EQ(t, g_out.n, 4);
    KT_EXPECT_TRUE(t, g_out.seg[3].flags & TCPHDR_FIN);
    free_conn(sk);
}

// Nagle: a short segment waits while an earlier short one is unacknowledged,
// unless it carries FIN; corking holds any short tail.
KTEST(tcp_output, nagle_minshall_and_cork)
{
    static const struct {
        int nonagle;
        bool earlier_short;
        u8 fin;
        int sent;
    } cases[] = {
        {0, true, 0, 0},
        {0, true, TCPHDR_FIN, 1},
        {0, false, 0, 1},
        {TCP_NAGLE_CORK, false, 0, 0},
        {TCP_NAGLE_OFF, true, 0, 1},
        {TCP_NAGLE_PUSH, true, 0, 1},
    };
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        if (c.earlier_short) {
            queue_data(sk, 100);
            push(sk, TCP_NAGLE_OFF);
            KT_EXPECT_EQ(t, tp->snd_sml, ISS + 100);
        }
        int before_n = g_out.n;
        queue_data(sk, 200, c.fin);
        push(sk, c.nonagle);
        KT_EXPECT_EQ(t, g_out.n - before_n, c.sent);
        free_conn(sk);
    }
}

// A sent buffer cut for one MSS and split for another changes segment
// count: the flight and loss counters follow.
KTEST(tcp_output, fragment_adjusts_counters)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = queue_data(sk, 3 * MSS);
    skb->ip_summed = CHECKSUM_PARTIAL;
    tcp_set_skb_tso_segs(sk, skb, MSS);
    KT_EXPECT_EQ(t, tcp_skb_pcount(skb), 3u);
    KT_EXPECT_EQ(t, (u32)tcp_skb_mss(skb), MSS);
    // Pretend it was sent and is marked lost.
    tp->send_head = nullptr;
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    tp->packets_out = 3;
    TCP_SKB_CB(skb)->sacked = TCPCB_LOST;
    tp->lost_out = 3;
    // Split at 1500 with an MSS of 1500: 1 + 1 segments instead of 3.
    KT_EXPECT_EQ(t, tcp_fragment(sk, skb, 1500, 1500, GFP_KERNEL), 0);
    struct sk_buff *next = tcp_write_queue_next(sk, skb);
    KT_EXPECT_TRUE(t, next != nullptr);
    KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, ISS + 1500);
    KT_EXPECT_EQ(t, TCP_SKB_CB(next)->seq, ISS + 1500);
    KT_EXPECT_EQ(t, tcp_skb_pcount(skb) + tcp_skb_pcount(next), 2u);
    KT_EXPECT_EQ(t, tp->packets_out, 2u);
    KT_EXPECT_EQ(t, tp->lost_out, 2u);
    KT_EXPECT_TRUE(t, TCP_SKB_CB(next)->sacked & TCPCB_LOST);
    // Data survives the split.
    KT_EXPECT_EQ(t, next->data[0], (u8)(ISS + 1500));
    free_conn(sk);
}

// Retransmissions: a partly acknowledged buffer sends only the rest; small
// buffers merge into one segment; beyond a shrunk window only SND.UNA may
// go again.
KTEST(tcp_output, retransmit_trim_collapse_and_shrunk_window)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = queue_data(sk, MSS);
    push(sk, TCP_NAGLE_OFF);
    tp->snd_una = ISS + 400;
    g_out.n = 0;
    KT_EXPECT_EQ(t, tcp_retransmit_skb(sk, skb), 0);
    KT_EXPECT_EQ(t, g_out.n, 1);
    KT_EXPECT_EQ(t, g_out.seg[0].seq, ISS + 400);
    KT_EXPECT_EQ(t, g_out.seg[0].len, MSS - 400);
    KT_EXPECT_EQ(t, tp->retrans_out, 1u);
    KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->sacked & 0x92, 0x92);
    free_conn(sk);

    sk = new_conn();
    tp = tcp_sk(sk);
    struct sk_buff *first = queue_data(sk, 100, 0, MSS);
    queue_data(sk, 100);
    queue_data(sk, 100);
    queue_data(sk, 100);  // left unsent: never merged
    (void)tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    // The first transmissions are gone from the device: data unshared.
    tp->send_head = tcp_write_queue_tail(sk);
    tp->snd_nxt = TCP_SKB_CB(tp->send_head)->seq;
    tp->packets_out = 3;
    g_out.n = 0;
    KT_EXPECT_EQ(t, tcp_retransmit_skb(sk, first), 0);
    KT_EXPECT_EQ(t, g_out.n, 1);
    KT_EXPECT_EQ(t, g_out.seg[0].len, 300u);
    KT_EXPECT_EQ(t, tp->packets_out, 1u);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 2u);
    // Beyond the window end and not at SND.UNA: try again later.
    tp->snd_wnd = 50;
    struct sk_buff *last = tcp_write_queue_tail(sk);
    tp->send_head = nullptr;
    tp->snd_nxt = TCP_SKB_CB(last)->end_seq;
    KT_EXPECT_EQ(t, __tcp_retransmit_skb(sk, last), -EAGAIN);
    free_conn(sk);
}

// The loss probe waits two RTTs, or 1.5 RTT + 200 ms with one packet out,
// and is not armed without SACK, outside Open, or with early retransmit
// below 3.
KTEST(tcp_output, loss_probe_timing)
{
    static const struct {
        bool sack;
        u8 ca_state;
        int early;
        u32 packets;
        bool armed;
        u32 timeout;
    } cases[] = {
        {true, TCP_CA_Open, 3, 1, true, 350},  {true, TCP_CA_Open, 3, 2, true, 200},
        {false, TCP_CA_Open, 3, 1, false, 0},  {true, TCP_CA_Disorder, 3, 1, false, 0},
        {true, TCP_CA_Open, 2, 1, false, 0},
    };
    int saved = sysctl_tcp_early_retrans;
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        sysctl_tcp_early_retrans = c.early;
        tp->rx_opt.sack_ok = c.sack ? TCP_SACK_SEEN : 0;
        icsk->icsk_ca_state = c.ca_state;
        tp->srtt_us = 100000 << 3;
        tp->packets_out = c.packets;
        icsk->icsk_rto = 3000;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
        KT_EXPECT_EQ(t, tcp_schedule_loss_probe(sk), c.armed);
        if (c.armed) {
            KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_LOSS_PROBE);
            KT_EXPECT_TRUE(t, due_in(icsk->icsk_timeout, c.timeout));
        }
        tp->packets_out = 0;
        free_conn(sk);
    }
    sysctl_tcp_early_retrans = saved;
}

// A delayed ACK waits at most 200 ms in ping-pong mode, 500 ms otherwise,
// and never much longer than the RTT.
KTEST(tcp_output, delayed_ack_bounds)
{
    static const struct {
        bool pingpong;
        u32 srtt_ms;
        u32 wait;
    } cases[] = {{true, 0, 200}, {false, 0, 500}, {false, 100, 100}, {false, 10, 40}};
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct inet_connection_sock *icsk = inet_csk(sk);
        icsk->icsk_ack.ato = 1000;
        icsk->icsk_ack.pingpong = c.pingpong;
        tcp_sk(sk)->srtt_us = c.srtt_ms * 1000 * 8;
        tcp_send_delayed_ack(sk);
        KT_EXPECT_TRUE(t, icsk->icsk_ack.pending & ICSK_ACK_TIMER);
        KT_EXPECT_TRUE(t, due_in(icsk->icsk_ack.timeout, c.wait));
        free_conn(sk);
    }
}

// FIN joins an unsent last buffer instead of a buffer of its own.
KTEST(tcp_output, fin_rides_on_unsent_data)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    tp->snd_wnd = 0;  // nothing may leave yet
    struct sk_buff *skb = queue_data(sk, 300);
    tcp_send_fin(sk);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 1u);
    KT_EXPECT_TRUE(t, TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN);
    KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, ISS + 301);
    KT_EXPECT_EQ(t, tp->write_seq, ISS + 301);
    KT_EXPECT_EQ(t, g_out.n, 0);
    free_conn(sk);
}

// Timer work deferred while the user held the sock runs at release, and
// gives back the reference it took.
KTEST(tcp_output, deferred_delack_runs_at_release)
{
    struct sock *sk = new_conn();
    struct inet_connection_sock *icsk = inet_csk(sk);
    lock_sock(sk);
    icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->icsk_ack.timeout = jiffies - 1;
    icsk->icsk_ack.ato = TCP_ATO_MIN;
    int refs = atomic_read(&sk->sk_refcnt);
    set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags);
    sock_hold(sk);
    release_sock(sk);
    KT_EXPECT_EQ(t, g_out.n, 1);
    KT_EXPECT_EQ(t, g_out.seg[0].flags, TCPHDR_ACK);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);
    KT_EXPECT_EQ(t, tcp_sk(sk)->tsq_flags, 0ul);
    free_conn(sk);
}

// A transmitted data buffer that was not throttled only gives back its
// memory when the device frees it.
KTEST(tcp_output, wfree_releases_memory)
{
    struct sock *sk = new_conn();
    int before_mem = atomic_read(&sk->sk_wmem_alloc);
    queue_data(sk, 500);
    push(sk, TCP_NAGLE_OFF);
    KT_EXPECT_EQ(t, g_out.n, 1);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), before_mem);
    KT_EXPECT_EQ(t, tcp_sk(sk)->tsq_flags, 0ul);
    free_conn(sk);
}

// Receive-buffer tuning: a reader that took 1.5 times the last RTT's
// bytes gets a doubled window.
KTEST(tcp_input, rcv_space_doubles_on_fast_reader)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    int saved = sysctl_tcp_rmem[2];
    sysctl_tcp_rmem[2] = 1 << 20;
    sk->sk_rcvbuf = 50000;
    tp->rcv_rtt_est.rtt = 8;  // one jiffy
    tp->rcvq_space.space = 10000;
    tp->rcvq_space.time = tcp_time_stamp - 10;
    tp->rcvq_space.seq = 0;
    tp->copied_seq = 15000;
    tcp_rcv_space_adjust(sk);
    // (2 x 15000 + 16 x 1000) x 2 of window; 2040 bytes of buffer per
    // 1000-byte segment.
    KT_EXPECT_EQ(t, tp->window_clamp, 92000u);
    KT_EXPECT_EQ(t, sk->sk_rcvbuf, 92 * 2040);
    KT_EXPECT_EQ(t, tp->rcvq_space.space, 15000);
    KT_EXPECT_EQ(t, tp->rcvq_space.seq, 15000u);
    sysctl_tcp_rmem[2] = saved;
    free_conn(sk);
}

// A full receive buffer is collapsed first; if that is not enough, the
// out-of-order queue goes and with it the SACK blocks.
KTEST(tcp_input, prune_collapses_then_drops_ofo)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    tp->copied_seq = tp->rcv_nxt = 5000;
    // Three bloated in-order buffers: 100 bytes in 4 KiB allocations.
    for (int i = 0; i < 3; i++) {
        struct sk_buff *skb = alloc_skb(4000, GFP_KERNEL);
        memset(skb_put(skb, 100), 'a' + i, 100);
        TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
        TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + 100;
        TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
        tp->rcv_nxt += 100;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    struct sk_buff *ofo = alloc_skb(4000, GFP_KERNEL);
    skb_put(ofo, 100);
    TCP_SKB_CB(ofo)->seq = tp->rcv_nxt + 1000;
    TCP_SKB_CB(ofo)->end_seq = tp->rcv_nxt + 1100;
    __skb_queue_tail(&tp->out_of_order_queue, ofo);
    skb_set_owner_r(ofo, sk);
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->rx_opt.num_sacks = 1;
    // Collapsing alone fits under a buffer of the memory in use less a bit.
    int used = atomic_read(&sk->sk_rmem_alloc);
    sk->sk_rcvbuf = used - 1;
    struct sk_buff *probe = alloc_skb(100, GFP_KERNEL);
    KT_EXPECT_EQ(t, tcp_try_rmem_schedule(sk, probe, probe->truesize), 0);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), 1u);
    struct sk_buff *merged = skb_peek(&sk->sk_receive_queue);
    KT_EXPECT_EQ(t, merged->len, 300u);
    KT_EXPECT_EQ(t, merged->data[150], (u8)'b');
    KT_EXPECT_EQ(t, skb_queue_len(&tp->out_of_order_queue), 1u);
    // A buffer too small for even the collapsed data: out-of-order data goes.
    sk->sk_rcvbuf = 1;
    KT_EXPECT_EQ(t, tcp_try_rmem_schedule(sk, probe, probe->truesize), -1);
    KT_EXPECT_TRUE(t, skb_queue_empty(&tp->out_of_order_queue));
    KT_EXPECT_EQ(t, tp->rx_opt.num_sacks, 0);
    kfree_skb(probe);
    skb_queue_purge(&sk->sk_receive_queue);
    free_conn(sk);
}

namespace {

// Marks everything queued as sent: one buffer of `segs` segments per
// entry, stamped now.
void send_all_as(struct sock *sk, const u32 *segs, int n)
{
    struct tcp_sock *tp = tcp_sk(sk);
    for (int i = 0; i < n; i++) {
        struct sk_buff *skb = queue_data(sk, segs[i] * MSS);
        skb->ip_summed = CHECKSUM_PARTIAL;
        tcp_set_skb_tso_segs(sk, skb, MSS);
        tcp_skb_mstamp_get(skb);
        tp->packets_out += segs[i];
    }
    tp->send_head = nullptr;
    tp->snd_nxt = tp->write_seq;
}

// An ACK from the peer acknowledging `ack`, with SACK blocks given as
// offsets from ISS.
struct sk_buff *peer_ack(struct sock *sk, u32 ack, const u32 (*blocks)[2] = nullptr, int nblocks = 0)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const unsigned int optlen = nblocks ? 4 + 8 * (unsigned)nblocks : 0;
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
    skb_reserve(skb, MAX_TCP_HEADER);
    struct tcphdr *th = static_cast<struct tcphdr *>(skb_push(skb, sizeof(struct tcphdr) + optlen));
    memset(th, 0, sizeof(*th) + optlen);
    skb_reset_transport_header(skb);
    th->doff = (u16)((sizeof(*th) + optlen) / 4);
    th->ack = 1;
    th->window = htons(65535);
    th->seq = htonl(tp->rcv_nxt);
    th->ack_seq = htonl(ack);
    u8 *o = reinterpret_cast<u8 *>(th + 1);
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    if (nblocks) {
        o[0] = o[1] = TCPOPT_NOP;
        o[2] = TCPOPT_SACK;
        o[3] = (u8)(2 + 8 * nblocks);
        for (int i = 0; i < nblocks; i++) {
            const u32 edges[2] = {htonl(ISS + blocks[i][0]), htonl(ISS + blocks[i][1])};
            memcpy(o + 4 + 8 * i, edges, 8);
        }
        cb->sacked = (u8)(sizeof(*th) + 2);
    }
    cb->seq = cb->end_seq = tp->rcv_nxt;
    cb->ack_seq = ack;
    cb->tcp_flags = TCPHDR_ACK;
    return skb;
}

}  // namespace

// SACK blocks that cover part of a multi-segment buffer cut it at a
// segment boundary; a block under one segment of it tags nothing.
KTEST(tcp_sack, blocks_split_multi_segment_buffers)
{
    static const struct {
        u32 start, end;  // offsets into the four-segment buffer
        u32 sacked_out;
        u32 pieces;     // it became
        u32 first_len;  // of its first piece
    } cases[] = {
        {2 * MSS, 4 * MSS, 2, 2, 2 * MSS},    // the second half
        {MSS + 300, 4 * MSS, 2, 2, 2 * MSS},  // rounded up to whole segments
        {0, 2 * MSS + 500, 2, 2, 2 * MSS},    // rounded down at the end
        {100, 600, 0, 2, MSS},                // half a segment inside
        {0, 500, 0, 1, 4 * MSS},              // less than a segment at its start
    };
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        tp->rx_opt.sack_ok = TCP_SACK_SEEN;
        // One segment at SND.UNA (a block may not start there), then four.
        const u32 segs[] = {1, 4};
        send_all_as(sk, segs, 2);
        const u32 blk[1][2] = {{MSS + c.start, MSS + c.end}};
        struct sk_buff *ack = peer_ack(sk, ISS, blk, 1);
        long rtt = -2;
        (void)tcp_sacktag_write_queue(sk, ack, ISS, &rtt);
        KT_EXPECT_EQ(t, tp->sacked_out, c.sacked_out);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 1 + c.pieces);
        KT_EXPECT_EQ(t, tcp_write_queue_next(sk, tcp_write_queue_head(sk))->len, c.first_len);
        KT_EXPECT_EQ(t, tp->packets_out, 5u);
        // A never-retransmitted SACKed range times the path.
        KT_EXPECT_TRUE(t, c.sacked_out ? rtt >= 0 : rtt == -1);
        kfree_skb(ack);
        free_conn(sk);
    }
}

// An ACK into a multi-segment buffer frees its acknowledged head and
// stops there; the sample is in microseconds from the send stamp.
KTEST(tcp_input, partial_ack_trims_head_and_times_in_microseconds)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    const u32 segs[] = {4, 1};
    send_all_as(sk, segs, 2);
    // Sent 30 ms ago by both clocks.
    struct sk_buff *head = tcp_write_queue_head(sk);
    TCP_SKB_CB(head)->when_us -= 30000;
    TCP_SKB_CB(head)->when -= 30;
    struct sk_buff *ack = peer_ack(sk, ISS + 2 * MSS + 10);
    KT_EXPECT_EQ(t, tcp_ack(sk, ack, 0x100 /* slow path */), 1);
    KT_EXPECT_EQ(t, tp->snd_una, ISS + 2 * MSS + 10);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 2u);
    KT_EXPECT_TRUE(t, tcp_write_queue_head(sk) == head);
    KT_EXPECT_EQ(t, TCP_SKB_CB(head)->seq, ISS + 2 * MSS + 10);
    KT_EXPECT_EQ(t, tcp_skb_pcount(head), 2u);
    KT_EXPECT_EQ(t, tp->packets_out, 3u);
    u32 srtt = tp->srtt_us >> 3;
    KT_EXPECT_TRUE(t, srtt >= 30000 && srtt < 40000);
    kfree_skb(ack);
    free_conn(sk);
}

// Marking losses from the head cuts a buffer at the count, and the lost
// hint lets the next call go on where this one stopped.
KTEST(tcp_sack, mark_head_lost_splits_and_resumes_at_hint)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    tp->rx_opt.sack_ok = TCP_SACK_SEEN | TCP_FACK_ENABLED;
    const u32 segs[] = {4, 2};
    send_all_as(sk, segs, 2);
    tcp_mark_head_lost(sk, 3, 0);
    KT_EXPECT_EQ(t, tp->lost_out, 3u);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 3u);
    struct sk_buff *head = tcp_write_queue_head(sk);
    KT_EXPECT_EQ(t, head->len, 3 * MSS);
    KT_EXPECT_TRUE(t, TCP_SKB_CB(head)->sacked & TCPCB_LOST);
    KT_EXPECT_TRUE(t, tp->lost_skb_hint == tcp_write_queue_next(sk, head));
    KT_EXPECT_EQ(t, tp->lost_cnt_hint, 3);
    tcp_mark_head_lost(sk, 5, 0);
    KT_EXPECT_EQ(t, tp->lost_out, 5u);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 4u);
    KT_EXPECT_EQ(t, tp->retransmit_high, ISS + 5 * MSS);
    KT_EXPECT_EQ(t, tp->packets_out, 6u);
    free_conn(sk);
}

// What the device queue answers: congestion notified still counts as
// sent, a refusal is an error; both make the connection send less.
KTEST(tcp_output, device_congestion_enters_cwr)
{
    static const struct {
        int ret, want;
    } cases[] = {{NET_XMIT_SUCCESS, 0}, {NET_XMIT_CN, 0}, {NET_XMIT_DROP, -ENOBUFS}};
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        struct sk_buff *skb = queue_data(sk, MSS);
        tcp_set_skb_tso_segs(sk, skb, MSS);
        g_out.ret = c.ret;
        KT_EXPECT_EQ(t, tcp_transmit_skb(sk, skb, 1, GFP_KERNEL), c.want);
        // Nothing else of the connection was in the device queues.
        KT_EXPECT_TRUE(t, g_out.n == 1 && g_out.seg[0].ooo_okay);
        const bool cwr = inet_csk(sk)->icsk_ca_state == TCP_CA_CWR;
        KT_EXPECT_EQ(t, cwr, c.ret != NET_XMIT_SUCCESS);
        KT_EXPECT_EQ(t, tp->snd_ssthresh < TCP_INFINITE_SSTHRESH, c.ret != NET_XMIT_SUCCESS);
        free_conn(sk);
    }
}

namespace {

// A sent buffer of `segs` segments held in a page, with no linear data.
struct sk_buff *sent_paged(struct sock *sk, u32 segs)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = queue_data(sk, 0);
    struct page *page = alloc_page(GFP_KERNEL);
    const u32 len = segs * MSS;
    u8 *p = static_cast<u8 *>(page_address(page));
    for (u32 i = 0; i < len; i++)
        p[i] = (u8)(tp->write_seq + i);
    skb_fill_page_desc(skb, 0, page, 0, (int)len);
    skb->len += len;
    skb->data_len += len;
    skb->truesize += len;
    sk->sk_wmem_queued += (int)len;
    skb->ip_summed = CHECKSUM_PARTIAL;
    TCP_SKB_CB(skb)->end_seq += len;
    tp->write_seq += len;
    tcp_set_skb_tso_segs(sk, skb, MSS);
    tcp_skb_mstamp_get(skb);
    tp->packets_out += segs;
    tp->send_head = nullptr;
    tp->snd_nxt = tp->write_seq;
    return skb;
}

}  // namespace

// On an offloading route, newly SACKed paged data moves into the SACKed
// buffer before it: a whole buffer merges, part of one moves by whole
// segments, and the bytes stay in order.
KTEST(tcp_sack, sacked_data_joins_the_sacked_buffer_before)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk->sk_route_caps |= NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM;
    const u32 one[] = {1};
    send_all_as(sk, one, 1);  // the hole at SND.UNA
    struct sk_buff *a = sent_paged(sk, 2);
    sent_paged(sk, 2);
    struct sk_buff *c = sent_paged(sk, 2);
    static const struct {
        u32 end;  // of the one block, which starts at A
        u32 queue_len, a_segs, c_segs, sacked_out;
    } acks[] = {
        {3 * MSS, 4, 2, 2, 2},  // A alone: tagged where it is
        {5 * MSS, 3, 4, 2, 4},  // B merges into A
        {6 * MSS, 3, 5, 1, 5},  // C's first segment moves
        {7 * MSS, 2, 6, 0, 6},  // and the rest: C is gone
    };
    for (const auto &k : acks) {
        const u32 blk[1][2] = {{MSS, k.end}};
        struct sk_buff *ack = peer_ack(sk, ISS, blk, 1);
        long rtt;
        (void)tcp_sacktag_write_queue(sk, ack, ISS, &rtt);
        kfree_skb(ack);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), k.queue_len);
        KT_EXPECT_EQ(t, tcp_skb_pcount(a), k.a_segs);
        KT_EXPECT_EQ(t, TCP_SKB_CB(a)->end_seq, ISS + k.end);
        KT_EXPECT_EQ(t, tp->sacked_out, k.sacked_out);
        KT_EXPECT_EQ(t, tp->packets_out, 7u);
        if (k.c_segs)
            KT_EXPECT_EQ(t, tcp_skb_pcount(c), k.c_segs);
    }
    KT_EXPECT_TRUE(t, tp->highest_sack == nullptr);
    KT_EXPECT_EQ(t, tp->fackets_out, 7u);
    u8 *buf = static_cast<u8 *>(kmalloc(6 * MSS, GFP_KERNEL));
    bool in_order = a->len == 6 * MSS && !skb_copy_bits(a, 0, buf, (int)a->len);
    for (u32 i = 0; i < a->len && in_order; i++)
        in_order = buf[i] == (u8)(ISS + MSS + i);
    KT_EXPECT_TRUE(t, in_order);
    kfree(buf);
    free_conn(sk);
}

// Once everything sent is SACKed, data sent later is not: the highest
// SACKed sequence stays where the SACKed data ends, whether the new data
// was already queued (it waits at the send head) or is queued afterwards
// (a FIN here), and forward retransmission leaves the new data alone.
KTEST(tcp_sack, highest_sack_stays_below_data_sent_later)
{
    for (int fin_later = 0; fin_later < 2; fin_later++) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        tp->rx_opt.sack_ok = TCP_SACK_SEEN;
        const u32 segs[] = {1, 1, 1};
        send_all_as(sk, segs, 3);
        struct sk_buff *later = fin_later ? nullptr : queue_data(sk, MSS);
        const u32 blk[1][2] = {{MSS, 3 * MSS}};
        struct sk_buff *ack = peer_ack(sk, ISS, blk, 1);
        long rtt;
        (void)tcp_sacktag_write_queue(sk, ack, ISS, &rtt);
        kfree_skb(ack);
        KT_EXPECT_EQ(t, tp->sacked_out, 2u);
        if (fin_later)
            tcp_send_fin(sk);
        else
            push(sk, TCP_NAGLE_PUSH);
        KT_EXPECT_EQ(t, g_out.n, 1);
        KT_EXPECT_EQ(t, tp->snd_nxt, ISS + 3 * MSS + (fin_later ? 1 : MSS));
        KT_EXPECT_EQ(t, tcp_highest_sack_seq(sk), ISS + 3 * MSS);
        // In recovery with the head lost, only the head goes again.
        inet_csk(sk)->icsk_ca_state = TCP_CA_Recovery;
        struct sk_buff *head = tcp_write_queue_head(sk);
        TCP_SKB_CB(head)->sacked |= TCPCB_LOST;
        tp->lost_out = 1;
        tp->snd_cwnd = 20;
        tp->snd_wnd = 3 * MSS + (fin_later ? 1 : MSS);  // nothing new may go
        g_out.n = 0;
        tcp_xmit_retransmit_queue(sk);
        KT_EXPECT_EQ(t, g_out.n, 1);
        KT_EXPECT_EQ(t, g_out.seg[0].seq, ISS);
        (void)later;
        free_conn(sk);
    }
}

namespace {

unsigned long tcp_counter(int field)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) sum += per_cpu_ptr(init_net.mib.net_statistics, cpu)->mibs[field];
    return sum;
}

// A connection with SACK (and forward acknowledgement when asked) and
// Reno's window arithmetic, with `segs` one-segment buffers in flight.
struct sock *recovery_conn(u32 segs, bool fack = true)
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    inet_csk(sk)->icsk_ca_ops = &tcp_reno;
    tp->rx_opt.sack_ok = TCP_SACK_SEEN | (fack ? TCP_FACK_ENABLED : 0);
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = 1000;
    for (u32 i = 0; i < segs; i++) {
        const u32 one[] = {1};
        send_all_as(sk, one, 1);
    }
    return sk;
}

// Feeds the connection an ACK of `ack` (offset from ISS) with SACK
// blocks; returns what tcp_ack answered.
int feed_ack(struct sock *sk, u32 ack, const u32 (*blocks)[2] = nullptr, int nblocks = 0)
{
    struct sk_buff *skb = peer_ack(sk, ISS + ack, blocks, nblocks);
    const int ret = tcp_ack(sk, skb, 0x100 /* slow path */);
    kfree_skb(skb);
    return ret;
}

struct sk_buff *nth_buffer(struct sock *sk, u32 n)
{
    struct sk_buff *skb = tcp_write_queue_head(sk);
    while (n--)
        skb = tcp_write_queue_next(sk, skb);
    return skb;
}

}  // namespace

// With a reordering degree of 3, a hole and two SACKed segments above it
// only make the sender wary; a third starts fast retransmission, with the
// window let down in proportion to what left the network.
KTEST(tcp_recovery, fourth_segment_past_a_hole_starts_recovery)
{
    static const struct {
        u32 sacked;
        u8 state;
        u32 resent, cwnd, ssthresh;
    } cases[] = {
        {2, TCP_CA_Disorder, 0, 10, TCP_INFINITE_SSTHRESH},
        // In flight 10 - 3 SACKed - 1 lost = 6, above the new threshold:
        // ceil(5 * 3 delivered / 10) = 2 may go.
        {3, TCP_CA_Recovery, 1, 8, 5},
        // In flight 10 - 4 SACKed - 1 lost = 5, the new threshold: only
        // the retransmission may go.
        {4, TCP_CA_Recovery, 1, 6, 5},
    };
    for (const auto &c : cases) {
        struct sock *sk = recovery_conn(10);
        struct tcp_sock *tp = tcp_sk(sk);
        const unsigned long entered = tcp_counter(TCPEXT_MIB_TCPSACKRECOVERY);
        const u32 blk[1][2] = {{MSS, (1 + c.sacked) * MSS}};
        KT_EXPECT_EQ(t, feed_ack(sk, 0, blk, 1), 1);
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, c.state);
        KT_EXPECT_EQ(t, g_out.n, c.resent);
        if (c.resent)
            KT_EXPECT_EQ(t, g_out.seg[0].seq, ISS);
        KT_EXPECT_EQ(t, tp->snd_cwnd, c.cwnd);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, c.ssthresh);
        KT_EXPECT_EQ(t, tcp_counter(TCPEXT_MIB_TCPSACKRECOVERY), entered + c.resent);
        if (c.resent) {
            KT_EXPECT_EQ(t, tp->high_seq, tp->snd_nxt);
            KT_EXPECT_EQ(t, tp->undo_marker, ISS);
            KT_EXPECT_EQ(t, tp->undo_retrans, 1);
            KT_EXPECT_EQ(t, tp->prior_ssthresh, TCP_INFINITE_SSTHRESH);
        }
        free_conn(sk);
    }
}

// Proportional rate reduction on one ACK in Recovery: above the new
// threshold the window follows threshold/prior-window of what was
// delivered; below it, it grows back towards the threshold by at most
// what was delivered plus one.
KTEST(tcp_recovery, prr_sending_allowance)
{
    static const struct {
        u32 out, sacked, prr_out, want_cwnd;
    } cases[] = {
        {22, 2, 0, 21},  // 20 in flight, 2 delivered: ceil(10*2/20) = 1
        {22, 2, 1, 20},  // that one was sent already
        {12, 4, 0, 10},  // 8 in flight: up to the threshold (2 more)
        {12, 1, 0, 12},  // 11 in flight, ceil(10*1/20) = 1
    };
    for (const auto &c : cases) {
        // Plain SACK below the reordering degree marks nothing lost.
        struct sock *sk = recovery_conn(c.out, false);
        struct tcp_sock *tp = tcp_sk(sk);
        tp->reordering = 30;
        tcp_set_ca_state(sk, TCP_CA_Recovery);
        tp->high_seq = tp->snd_nxt;
        tp->snd_ssthresh = 10;
        tp->prior_cwnd = 20;
        tp->snd_cwnd = 20;
        tp->prr_delivered = 0;
        tp->prr_out = c.prr_out;
        const u32 blk[1][2] = {{MSS, (1 + c.sacked) * MSS}};
        KT_EXPECT_EQ(t, feed_ack(sk, 0, blk, 1), 1);
        KT_EXPECT_EQ(t, tp->prr_delivered, c.sacked);
        KT_EXPECT_EQ(t, tp->snd_cwnd, c.want_cwnd);
        free_conn(sk);
    }
}

// The original of the one retransmission arrives late (a partial ACK),
// then the peer reports the retransmission as a duplicate: the reduction
// is undone and the connection is back in order.
KTEST(tcp_recovery, dsack_of_every_retransmission_undoes)
{
    struct sock *sk = recovery_conn(10);
    struct tcp_sock *tp = tcp_sk(sk);
    const u32 blk[1][2] = {{MSS, 5 * MSS}};
    KT_EXPECT_EQ(t, feed_ack(sk, 0, blk, 1), 1);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, TCP_CA_Recovery);
    KT_EXPECT_EQ(t, tp->undo_retrans, 1);
    KT_EXPECT_EQ(t, feed_ack(sk, 5 * MSS), 1);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, TCP_CA_Recovery);
    KT_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
    const unsigned long undos = tcp_counter(TCPEXT_MIB_TCPDSACKUNDO);
    const u32 dsack[1][2] = {{0, MSS}};
    KT_EXPECT_EQ(t, feed_ack(sk, 5 * MSS, dsack, 1), 1);
    KT_EXPECT_EQ(t, tp->undo_retrans, 0);
    KT_EXPECT_EQ(t, tcp_counter(TCPEXT_MIB_TCPDSACKUNDO), undos + 1);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, TCP_CA_Open);
    KT_EXPECT_EQ(t, tp->undo_marker, 0u);
    KT_EXPECT_EQ(t, tp->snd_cwnd, 10u);
    KT_EXPECT_EQ(t, tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
    free_conn(sk);
}

// Which block of an ACK is the D-SACK: one inside a range SACKed by an
// earlier ACK is still tagged, and one dropped for lying below SND.UNA
// leaves the other blocks plain SACKs.
KTEST(tcp_sack, dsack_is_tagged_once_and_only_its_own_block)
{
    {
        struct sock *sk = recovery_conn(5);
        struct tcp_sock *tp = tcp_sk(sk);
        struct sk_buff *resent = nth_buffer(sk, 2);
        TCP_SKB_CB(resent)->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        tp->retrans_out = 1;
        tp->undo_marker = ISS;
        tp->undo_retrans = 2;
        const u32 first[1][2] = {{MSS, 4 * MSS}};
        struct sk_buff *ack = peer_ack(sk, ISS, first, 1);
        long rtt;
        (void)tcp_sacktag_write_queue(sk, ack, ISS, &rtt);
        kfree_skb(ack);
        KT_EXPECT_EQ(t, tp->sacked_out, 3u);
        KT_EXPECT_EQ(t, tp->retrans_out, 1u);  // not lost: may still arrive
        // Same block again, with the resent segment reported twice.
        const u32 second[2][2] = {{2 * MSS, 3 * MSS}, {MSS, 4 * MSS}};
        ack = peer_ack(sk, ISS, second, 2);
        const int flag = tcp_sacktag_write_queue(sk, ack, ISS, &rtt);
        kfree_skb(ack);
        KT_EXPECT_TRUE(t, flag & 0x800);
        KT_EXPECT_EQ(t, tp->undo_retrans, 1);
        KT_EXPECT_EQ(t, tp->retrans_out, 0u);
        KT_EXPECT_TRUE(t, !(TCP_SKB_CB(resent)->sacked & TCPCB_SACKED_RETRANS));
        free_conn(sk);
    }
    {
        struct sock *sk = recovery_conn(5);
        struct tcp_sock *tp = tcp_sk(sk);
        KT_EXPECT_EQ(t, feed_ack(sk, MSS), 1);
        struct sk_buff *resent = nth_buffer(sk, 2);  // [3, 4) segments
        TCP_SKB_CB(resent)->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        tp->retrans_out = 1;
        tp->undo_marker = ISS;
        tp->undo_retrans = 2;
        const u32 blocks[2][2] = {{0, MSS}, {3 * MSS, 4 * MSS}};
        struct sk_buff *ack = peer_ack(sk, ISS + MSS, blocks, 2);
        long rtt;
        const int flag = tcp_sacktag_write_queue(sk, ack, ISS + MSS, &rtt);
        kfree_skb(ack);
        KT_EXPECT_TRUE(t, flag & 0x800);
        // The D-SACK below SND.UNA proves one retransmission redundant;
        // the plain SACK of the resent segment proves nothing.
        KT_EXPECT_EQ(t, tp->undo_retrans, 1);
        KT_EXPECT_EQ(t, tp->retrans_out, 1u);
        KT_EXPECT_EQ(t, tp->sacked_out, 1u);
        free_conn(sk);
    }
}

// After a time-out only the head is resent. An ACK that also covers data
// never resent shows the time-out was spurious (F-RTO) and undoes it;
// one covering just the resent head does not. F-RTO stays off with a
// path-MTU probe in flight, and a time-out during a local reduction does
// not start a new recovery.
KTEST(tcp_recovery, frto_undoes_a_spurious_timeout)
{
    enum { OPEN, PROBING, REDUCING };
    static const struct {
        int before;
        u32 acked;  // segments the ACK covers
        bool frto;
        u8 state;
        u32 ssthresh;
    } cases[] = {
        {OPEN, 2, true, TCP_CA_Open, TCP_INFINITE_SSTHRESH},
        {OPEN, 1, true, TCP_CA_Loss, 5},
        {PROBING, 2, false, TCP_CA_Loss, 5},
        {REDUCING, 2, false, TCP_CA_Loss, 5},
    };
    for (const auto &c : cases) {
        struct sock *sk = recovery_conn(5);
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        if (c.before == PROBING) {
            icsk->icsk_mtup.probe_size = 1200;
            tp->mtu_probe.probe_seq_start = ISS + 4 * MSS;
            tp->mtu_probe.probe_seq_end = ISS + 5 * MSS;
        } else if (c.before == REDUCING) {
            tcp_enter_cwr(sk);  // threshold 5 from a window of 10
            tp->snd_cwnd = 6;
        }
        const unsigned long spurious = tcp_counter(TCPEXT_MIB_TCPSPURIOUSRTOS);
        tcp_enter_loss(sk);
        KT_EXPECT_EQ(t, icsk->icsk_ca_state, TCP_CA_Loss);
        KT_EXPECT_EQ(t, tp->snd_cwnd, 1u);
        KT_EXPECT_EQ(t, tp->lost_out, 5u);
        KT_EXPECT_EQ(t, tp->frto, c.frto);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
        KT_EXPECT_EQ(t, tp->undo_marker, c.before == REDUCING ? 0u : ISS);
        tcp_xmit_retransmit_queue(sk);
        KT_EXPECT_TRUE(t, g_out.n == 1 && g_out.seg[0].seq == ISS);
        KT_EXPECT_EQ(t, feed_ack(sk, c.acked * MSS), 1);
        KT_EXPECT_EQ(t, icsk->icsk_ca_state, c.state);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, c.ssthresh);
        const bool undone = c.state == TCP_CA_Open;
        KT_EXPECT_EQ(t, tcp_counter(TCPEXT_MIB_TCPSPURIOUSRTOS), spurious + (undone ? 1 : 0));
        if (undone) {
            KT_EXPECT_EQ(t, tp->snd_cwnd, 10u);
            KT_EXPECT_EQ(t, tp->lost_out, 0u);
        } else {
            KT_EXPECT_EQ(t, tp->frto, 0u);
            KT_EXPECT_EQ(t, tp->lost_out, 5u - c.acked);
        }
        icsk->icsk_mtup.probe_size = 0;
        free_conn(sk);
    }
}

// Three segments out, the last SACKed, nothing more to send: early
// retransmission waits a quarter of the smoothed RTT (at least 2 ms) for
// reordering to show, unless the retransmission time-out comes first.
KTEST(tcp_recovery, early_retransmit_waits_a_quarter_rtt)
{
    static const struct {
        u32 srtt_ms, rto_ms;
        u8 state;
        u32 wait_ms;  // the early-retransmission timer, when armed
    } cases[] = {
        {40, 200, TCP_CA_Disorder, 10},
        {4, 200, TCP_CA_Disorder, 2},
        {40, 5, TCP_CA_Recovery, 0},
    };
    for (const auto &c : cases) {
        struct sock *sk = recovery_conn(3);
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tp->do_early_retrans = 1;
        tp->srtt_us = c.srtt_ms * 1000 << 3;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, msecs_to_jiffies(c.rto_ms), TCP_RTO_MAX);
        // A resent segment gives no RTT sample to move the average.
        TCP_SKB_CB(nth_buffer(sk, 2))->sacked |= TCPCB_EVER_RETRANS;
        const u32 blk[1][2] = {{2 * MSS, 3 * MSS}};
        KT_EXPECT_EQ(t, feed_ack(sk, 0, blk, 1), 1);
        KT_EXPECT_EQ(t, icsk->icsk_ca_state, c.state);
        if (c.wait_ms) {
            KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_EARLY_RETRANS);
            KT_EXPECT_TRUE(t, due_in(icsk->icsk_timeout, msecs_to_jiffies(c.wait_ms)));
            KT_EXPECT_EQ(t, g_out.n, 0);
        } else {
            // The head first (a forward retransmission may follow it).
            KT_EXPECT_TRUE(t, g_out.n >= 1 && g_out.seg[0].seq == ISS);
            KT_EXPECT_EQ(t, tp->lost_out, 1u);
        }
        free_conn(sk);
    }
}

namespace {

// Sends a zero-length buffer (its flags over ACK) as it is now queued.
void send_bare(struct sock *sk, u8 flags)
{
    struct sk_buff *skb = queue_data(sk, 0, flags);
    tcp_set_skb_tso_segs(sk, skb, MSS);
    (void)tcp_transmit_skb(sk, skb, 1, GFP_KERNEL);
}

}  // namespace

// The option area as written: a SYN's options with and without
// timestamps (SACK-permitted shares the timestamp word), and the SACK
// blocks of later segments, as many as fit, a duplicate report first and
// then no more.
KTEST(tcp_output, option_bytes_as_written)
{
    const int saved[3] = {sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack};
    static const struct {
        bool syn, ts, dsack;
        u8 num_sacks;
        u8 optlen;
        u8 words[4][4];  // the leading bytes of the first option words
    } cases[] = {
        {true, true, false, 0, 20, {{2, 4, 0x03, 0xE8}, {4, 2, 8, 10}, {}, {}}},
        {true, false, false, 0, 12, {{2, 4, 0x03, 0xE8}, {1, 1, 4, 2}, {1, 3, 3, 7}, {}}},
        {false, true, false, 4, 40, {{1, 1, 8, 10}, {}, {}, {1, 1, 5, 26}}},
        {false, false, true, 1, 20, {{1, 1, 5, 18}, {0, 0, 0x0B, 0xB8}, {}, {}}},
    };
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        sysctl_tcp_timestamps = c.ts;
        sysctl_tcp_window_scaling = 1;
        sysctl_tcp_sack = 1;
        tp->rx_opt.rcv_wscale = 7;
        if (!c.syn) {
            tp->rx_opt.sack_ok = TCP_SACK_SEEN;
            tp->rx_opt.tstamp_ok = c.ts;
            tp->tcp_header_len = (u16)(sizeof(struct tcphdr) + (c.ts ? TCPOLEN_TSTAMP_ALIGNED : 0));
            tp->rx_opt.num_sacks = c.num_sacks;
            for (u32 i = 0; i < TCP_NUM_SACKS; i++)
                tp->selective_acks[i] = {5000 + 1000 * i, 5500 + 1000 * i};
            tp->rx_opt.dsack = c.dsack;
            tp->duplicate_sack[0] = {3000, 3500};
        }
        send_bare(sk, c.syn ? TCPHDR_SYN : 0);
        KT_EXPECT_EQ(t, g_out.n, 1);
        KT_EXPECT_EQ(t, g_out.seg[0].optlen, c.optlen);
        for (int w = 0; w < 4 && 4 * w < c.optlen; w++) {
            if (c.words[w][0] || c.words[w][1])
                KT_EXPECT_MEMEQ(t, g_out.seg[0].opt + 4 * w, c.words[w], 4);
        }
        if (c.syn)  // the window-scale word closes a SYN's options
            KT_EXPECT_MEMEQ(t, g_out.seg[0].opt + c.optlen - 4, "\x01\x03\x03\x07", 4);
        KT_EXPECT_EQ(t, tp->rx_opt.dsack, 0);
        free_conn(sk);
    }
    sysctl_tcp_timestamps = saved[0];
    sysctl_tcp_window_scaling = saved[1];
    sysctl_tcp_sack = saved[2];
}

namespace {

int tx_start_events;
void count_tx_start(struct sock *, enum tcp_ca_event ev)
{
    if (ev == CA_EVENT_TX_START)
        tx_start_events++;
}

}  // namespace

// The congestion control hears that sending starts whenever a segment
// leaves with nothing in flight, a bare ACK included.
KTEST(tcp_output, transmission_start_event)
{
    static struct tcp_congestion_ops counting;
    counting = tcp_reno;
    counting.cwnd_event = count_tx_start;
    static const struct {
        u32 in_flight;
        u32 data;
        int events;
    } cases[] = {{0, 0, 1}, {0, MSS, 1}, {1, 0, 0}, {1, MSS, 0}};
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        inet_csk(sk)->icsk_ca_ops = &counting;
        if (c.in_flight) {
            const u32 one[] = {1};
            send_all_as(sk, one, 1);
        }
        tx_start_events = 0;
        struct sk_buff *skb = queue_data(sk, c.data);
        tcp_set_skb_tso_segs(sk, skb, MSS);
        (void)tcp_transmit_skb(sk, skb, 1, GFP_KERNEL);
        KT_EXPECT_EQ(t, tx_start_events, c.events);
        free_conn(sk);
    }
}

// The window put in headers: an offer is never taken back (the unused
// part stays, rounded up to the scale unit); an unscaled window stays
// below 32 KiB for peers that read it signed; a sliver of buffer is
// offered as nothing.
KTEST(tcp_output, window_offered)
{
    const int saved = sysctl_tcp_workaround_signed_windows;
    static const struct {
        u8 wscale;
        int workaround;
        int rcvbuf, rmem;
        u32 rcv_wnd;  // offered before, from RCV.NXT
        u16 field;
    } cases[] = {
        {2, 0, 8000, 0, 20001, 20004 >> 2},  // buffer shrank under the offer
        {0, 1, 1 << 20, 0, 0, 32767},
        {0, 0, 1 << 20, 0, 0, 65000},        // whole segments
        {0, 0, 64000, 61000, 0, 0},          // 1500 free: over one segment, under 1/16 of the buffer
        {0, 0, 64000, 60000, 0, 2000},
    };
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        sysctl_tcp_workaround_signed_windows = c.workaround;
        tp->rx_opt.rcv_wscale = c.wscale;
        sk->sk_rcvbuf = c.rcvbuf;
        atomic_set(&sk->sk_rmem_alloc, c.rmem);
        tp->window_clamp = 65535u << 14;
        tp->rcv_wnd = c.rcv_wnd;
        tp->rcv_wup = tp->rcv_nxt;
        tp->pred_flags = 1;  // a closed window must switch the fast path off
        send_bare(sk, 0);
        KT_EXPECT_EQ(t, g_out.seg[0].window, c.field);
        KT_EXPECT_EQ(t, tp->pred_flags == 0, c.field == 0);
        atomic_set(&sk->sk_rmem_alloc, 0);
        free_conn(sk);
    }
    sysctl_tcp_workaround_signed_windows = saved;
}

// The window and scale offered in a SYN or SYN-ACK.
KTEST(tcp_output, initial_window_choice)
{
    const int saved[3] = {sysctl_tcp_rmem[2], sysctl_rmem_max, sysctl_tcp_workaround_signed_windows};
    sysctl_tcp_rmem[2] = 4 << 20;  // scale 7 covers it
    sysctl_rmem_max = 1 << 16;
    static const struct {
        int space;
        u32 mss, clamp;
        int wscale_ok;
        u32 init_segs;
        int workaround;
        u32 rcv_wnd, clamp_out;
        u8 wscale;
    } cases[] = {
        {87380, 1460, 0, 1, 0, 0, 20 * 1460, 65535u << 7, 7},  // twice the initial cwnd
        {87380, 1460, 65535, 1, 4, 0, 4 * 1460, 65535, 0},     // scale limited by the clamp
        {87380, 9000, 0, 1, 0, 0, 3 * 9000, 65535u << 7, 7},   // 29200 / mss segments
        {100000, 100, 0, 1, 0, 1, 32767, 65535u << 7, 7},     // segments too small to limit
        {-5, 1000, 65535, 0, 0, 0, 0, 65535, 0},
    };
    for (const auto &c : cases) {
        sysctl_tcp_workaround_signed_windows = c.workaround;
        u32 rcv_wnd = 1, clamp = c.clamp;
        u8 wscale = 99;
        tcp_select_initial_window(c.space, c.mss, &rcv_wnd, &clamp, c.wscale_ok, &wscale, c.init_segs);
        KT_EXPECT_EQ(t, rcv_wnd, c.rcv_wnd);
        KT_EXPECT_EQ(t, clamp, c.clamp_out);
        KT_EXPECT_EQ(t, wscale, c.wscale);
    }
    sysctl_tcp_rmem[2] = saved[0];
    sysctl_rmem_max = saved[1];
    sysctl_tcp_workaround_signed_windows = saved[2];
}

// Segment size from the path MTU: header room, the 48-byte floor, half
// the peer's largest window (all of a small one), and the MTU search's
// lower bound while probing.
KTEST(tcp_output, mss_from_path_mtu)
{
    static const struct {
        u32 mtu;
        u16 header_len;
        u32 max_window;
        bool probing;
        u32 mss;
    } cases[] = {
        {1500, 20, 0, false, 1460},
        {1500, 32, 0, false, 1448},
        {60, 32, 0, false, 36},  // 20 raised to 48, less the timestamps
        {1500, 20, 2000, false, 1000},
        {1500, 20, 400, false, 400},
        {1500, 32, 20, false, 36},  // never below 68 less the header
        {1500, 20, 0, true, 536},
    };
    for (const auto &c : cases) {
        struct sock *sk = new_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tp->rx_opt.mss_clamp = 0xFFFF;
        tp->tcp_header_len = c.header_len;
        tp->max_window = c.max_window;
        icsk->icsk_mtup.enabled = c.probing;
        icsk->icsk_mtup.search_low = 576;
        icsk->icsk_mtup.search_high = 9000;
        KT_EXPECT_EQ(t, tcp_sync_mss(sk, c.mtu), c.mss);
        KT_EXPECT_EQ(t, tp->mss_cache, c.mss);
        KT_EXPECT_EQ(t, icsk->icsk_pmtu_cookie, c.mtu);
        KT_EXPECT_EQ(t, icsk->icsk_mtup.search_high, (int)c.mtu);
        free_conn(sk);
    }
}

namespace {

constexpr u32 RCV = 5000;

// A data segment from the peer, [RCV + off, RCV + off + len), header still
// in front.
struct sk_buff *peer_data(u32 off, u32 len)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
    skb_reserve(skb, MAX_TCP_HEADER);
    struct tcphdr *th = static_cast<struct tcphdr *>(skb_put(skb, sizeof(struct tcphdr) + len));
    memset(th, 0, sizeof(*th) + len);
    skb_reset_transport_header(skb);
    th->doff = sizeof(*th) / 4;
    th->ack = 1;
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seq = RCV + off;
    cb->end_seq = RCV + off + len;
    cb->tcp_flags = TCPHDR_ACK;
    return skb;
}

struct sock *receiving_conn()
{
    struct sock *sk = new_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->copied_seq = tp->rcv_nxt = tp->rcv_wup = RCV;
    sk->sk_rcvbuf = 1 << 20;
    return sk;
}

}  // namespace

// Out-of-order data is kept once, in order and without overlaps: a
// duplicate is dropped and reported, a longer segment replaces what it
// covers; the SACK blocks follow the newest data, and filling the hole
// moves everything that follows on.
KTEST(tcp_input, out_of_order_queue_and_sack_blocks)
{
    struct sock *sk = receiving_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    static const struct {
        u32 off, len;
        u32 rcv_nxt;               // offset after the segment
        u32 sacks;                 // blocks advertised
        u32 first_start, first_end;  // the newest block
        u32 dsack_start, dsack_end;  // 0, 0: no duplicate to report
        u32 ofo_bytes;
    } steps[] = {
        {1000, 1000, 0, 1, 1000, 2000, 0, 0, 1000},
        {2000, 1000, 0, 1, 1000, 3000, 0, 0, 2000},     // extends the block
        {5000, 1000, 0, 2, 5000, 6000, 0, 0, 3000},     // a second hole
        {1200, 600, 0, 2, 1000, 3000, 1200, 1800, 3000},   // had already
        {4000, 3000, 0, 2, 4000, 7000, 5000, 6000, 5000},  // swallows [5000, 6000)
        {4000, 3500, 0, 2, 4000, 7500, 4000, 7000, 5500},  // same start, longer
        {0, 1000, 3000, 1, 4000, 7500, 0, 0, 3500},     // fills the first hole
        {3000, 1000, 7500, 0, 0, 0, 0, 0, 0},           // and the second
    };
    for (const auto &st : steps) {
        inet_csk(sk)->icsk_ack.pingpong = 1;
        inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;  // not the first data
        inet_csk(sk)->icsk_ack.lrcvtime = tcp_time_stamp;
        tcp_data_queue(sk, peer_data(st.off, st.len));
        KT_EXPECT_EQ(t, tp->rcv_nxt, RCV + st.rcv_nxt);
        KT_EXPECT_EQ(t, tp->rx_opt.num_sacks, st.sacks);
        if (st.sacks) {
            KT_EXPECT_EQ(t, tp->selective_acks[0].start_seq, RCV + st.first_start);
            KT_EXPECT_EQ(t, tp->selective_acks[0].end_seq, RCV + st.first_end);
        }
        KT_EXPECT_EQ(t, tp->rx_opt.dsack, st.dsack_end != 0);
        if (st.dsack_end) {
            KT_EXPECT_EQ(t, tp->duplicate_sack[0].start_seq, RCV + st.dsack_start);
            KT_EXPECT_EQ(t, tp->duplicate_sack[0].end_seq, RCV + st.dsack_end);
        }
        u32 bytes = 0, prev_end = tp->rcv_nxt;
        bool ordered = true;
        struct sk_buff *skb;
        skb_queue_walk(&tp->out_of_order_queue, skb) {
            ordered = ordered && !before(TCP_SKB_CB(skb)->seq, prev_end);
            prev_end = TCP_SKB_CB(skb)->end_seq;
            bytes += TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
        }
        KT_EXPECT_TRUE(t, ordered);
        KT_EXPECT_EQ(t, bytes, st.ofo_bytes);
        // Of in-order data, only what fills the last hole turns the
        // interactive mode off (out-of-order data enters quick ACKs).
        if (st.rcv_nxt)
            KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.pingpong, st.rcv_nxt != 7500);
    }
    u32 queued = 0;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_receive_queue, skb) queued += TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
    KT_EXPECT_EQ(t, queued, 7500u);
    skb_queue_purge(&sk->sk_receive_queue);
    free_conn(sk);
}

// Segments that cannot be taken are dropped and answered at once (quick
// ACKs): wholly old data (reported as a duplicate), data beyond the
// window, and a probe of a closed window.
KTEST(tcp_input, unacceptable_data_is_answered_at_once)
{
    static const struct {
        u32 off, len, wnd;
        bool dsack;
    } cases[] = {
        {0, 500, 0, false},     // a zero-window probe
        {70000, 500, 65535, false},
        {0, 500, 65535, true},  // old: RCV.NXT moved to 1000 first
    };
    for (const auto &c : cases) {
        struct sock *sk = receiving_conn();
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        if (c.dsack)
            tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = RCV + 1000;
        tp->rcv_wnd = c.wnd;
        icsk->icsk_ack.pingpong = 1;
        icsk->icsk_ack.quick = 0;
        icsk->icsk_ack.pending = 0;
        tcp_data_queue(sk, peer_data(c.off, c.len));
        KT_EXPECT_TRUE(t, skb_queue_empty(&sk->sk_receive_queue) && skb_queue_empty(&tp->out_of_order_queue));
        KT_EXPECT_TRUE(t, icsk->icsk_ack.quick > 0 && !icsk->icsk_ack.pingpong);
        KT_EXPECT_TRUE(t, icsk->icsk_ack.pending & ICSK_ACK_SCHED);
        KT_EXPECT_EQ(t, tp->rx_opt.dsack, c.dsack);
        free_conn(sk);
    }
}

// A reset inside the window but not at RCV.NXT is answered by a challenge
// ACK rather than obeyed; a second one at once finds the connection's
// limit, and with the host's limit at 0 none is sent. Only a reset exactly
// at RCV.NXT ends the connection.
KTEST(tcp_input, reset_in_window_gets_a_challenge_ack)
{
    struct sock *sk = receiving_conn();
    struct tcp_sock *tp = tcp_sk(sk);
    const int saved_limit = sysctl_tcp_challenge_ack_limit;
    static const struct {
        u32 off;
        int limit;
        bool forget_last;  // the connection's last reply long ago
        int sent, challenged, skipped;
    } steps[] = {
        {100, 100, true, 1, 1, 0},
        {200, 100, false, 0, 0, 1},
        {300, 0, true, 0, 0, 0},
    };
    for (const auto &st : steps) {
        sysctl_tcp_challenge_ack_limit = st.limit;
        if (st.forget_last)
            tp->last_oow_ack_time = 0;
        const unsigned long ch = tcp_counter(TCPEXT_MIB_TCPCHALLENGEACK);
        const unsigned long sk_ch = tcp_counter(TCPEXT_MIB_TCPACKSKIPPEDCHALLENGE);
        g_out.n = 0;
        struct sk_buff *skb = peer_data(st.off, 0);
        tcp_hdr(skb)->rst = 1;
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_RST;
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
        KT_EXPECT_EQ(t, g_out.n, st.sent);
        if (g_out.n)
            KT_EXPECT_TRUE(t, g_out.seg[0].flags == TCPHDR_ACK && g_out.seg[0].len == 0);
        KT_EXPECT_EQ(t, tcp_counter(TCPEXT_MIB_TCPCHALLENGEACK) - ch, (unsigned long)st.challenged);
        KT_EXPECT_EQ(t, tcp_counter(TCPEXT_MIB_TCPACKSKIPPEDCHALLENGE) - sk_ch, (unsigned long)st.skipped);
    }
    sysctl_tcp_challenge_ack_limit = saved_limit;
    struct sk_buff *skb = peer_data(0, 0);
    tcp_hdr(skb)->rst = 1;
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_RST;
    tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, sk->sk_err, ECONNRESET);
    free_conn(sk);
}
