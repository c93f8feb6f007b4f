// TCP timers: retransmission with exponential backoff and the limits
// that end a connection, the zero-window probe, the delayed ACK, the
// keepalive probes (which also time FIN-WAIT-2 of orphans and the
// listener's SYN-ACK resends).
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/printk.h>

extern "C" {
int sysctl_tcp_syn_retries = TCP_SYN_RETRIES;
int sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
int sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
int sysctl_tcp_retries1 = TCP_RETR1;
int sysctl_tcp_retries2 = TCP_RETR2;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_thin_linear_timeouts;
}

namespace {


void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
    if (del_timer(timer))
        __sock_put(sk);
}

void tcp_drop_cached_route(struct sock *sk)
{
    dst_release(xchg(&sk->sk_dst_cache, static_cast<struct dst_entry *>(nullptr)));
}

void tcp_write_err(struct sock *sk)
{
    sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
    sk->sk_error_report(sk);
    tcp_done(sk);
    NET_INC_STATS(TCPEXT_MIB_TCPABORTONTIMEOUT);
}

// Under orphan or memory pressure an orphan that keeps timing out is
// closed early: 1 when it was. The longer it has been silent, or without
// a reset wanted, the sooner it counts as excess.
int tcp_out_of_resources(struct sock *sk, bool do_reset)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int shift = 0;
    if ((s32)(tcp_time_stamp - tp->lsndtime) > 2 * TCP_RTO_MAX || !do_reset)
        shift++;
    if (sk->sk_err_soft)
        shift++;
    if (!tcp_check_oom(sk, shift))
        return 0;
    // The peer may still be there to hear it.
    if ((s32)(tcp_time_stamp - tp->lsndtime) <= TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
        do_reset = true;
    if (do_reset)
        tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done(sk);
    NET_INC_STATS(TCPEXT_MIB_TCPABORTONMEMORY);
    return 1;
}

// Retries an orphan gets: none once a soft error showed the peer gone,
// and never fewer than 8 while the RTO is still short of its ceiling.
int tcp_orphan_retries(struct sock *sk, bool alive)
{
    int retries = sysctl_tcp_orphan_retries;
    if (sk->sk_err_soft && !alive)
        retries = 0;
    if (retries == 0 && alive)
        retries = 8;
    return retries;
}

// Repeated timeouts may mean a path that drops large packets without a
// word: start probing the path MTU, or, when already probing, halve the
// MSS the search starts from.
void tcp_mtu_probing(struct inet_connection_sock *icsk, struct sock *sk)
{
    const struct net *net = sock_net(sk);
    if (!net->ipv4.sysctl_tcp_mtu_probing)
        return;
    if (!icsk->icsk_mtup.enabled) {
        icsk->icsk_mtup.enabled = 1;
        icsk->icsk_mtup.probe_timestamp = tcp_time_stamp;
    } else {
        const struct tcp_sock *tp = tcp_sk(sk);
        int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
        if (mss > net->ipv4.sysctl_tcp_base_mss)
            mss = net->ipv4.sysctl_tcp_base_mss;
        if (mss < 68 - (int)tp->tcp_header_len)
            mss = 68 - (int)tp->tcp_header_len;
        icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
    }
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// Asks the route whether it still holds after repeated timeouts; a
// route that gives itself up leaves the sock to route afresh.
void tcp_dst_negative_advice(struct sock *sk)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    if (dst && dst->ops->negative_advice) {
        struct dst_entry *ndst = dst->ops->negative_advice(dst);
        if (ndst != dst) {
            WRITE_ONCE(sk->sk_dst_cache, ndst);
            sk_tx_queue_clear(sk);
        }
    }
}

// Whether the retransmissions so far have taken longer than `boundary`
// back-offs of the base RTO would (1 s for a SYN, else 200 ms, doubling
// up to the 120 s ceiling and linear after it), or than `timeout` when
// one is given.
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set)
{
    if (!inet_csk(sk)->icsk_retransmits)
        return false;
    u32 start_ts = tcp_sk(sk)->retrans_stamp;
    if (!start_ts) {
        const struct sk_buff *head = tcp_write_queue_head(sk);
        if (!head)
            return false;
        start_ts = TCP_SKB_CB(head)->when;
    }
    if (!timeout) {
        const unsigned int rto_base = syn_set ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
        const unsigned int thresh = 31 - (unsigned)__builtin_clz(TCP_RTO_MAX / rto_base);
        if (boundary <= thresh)
            timeout = ((2u << boundary) - 1) * rto_base;
        else
            timeout = ((2u << thresh) - 1) * rto_base + (boundary - thresh) * TCP_RTO_MAX;
    }
    return (s32)(tcp_time_stamp - start_ts - timeout) >= 0;
}

// Whether the connection must end after repeated timeouts.
int tcp_write_timeout(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int retry_until;
    bool syn_set = false;
    if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
        if (icsk->icsk_retransmits)
            tcp_dst_negative_advice(sk);
        // A peer (or a middlebox) that drops Fast Open SYNs is remembered.
        if (tp->syn_fastopen || tp->syn_data)
            tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
        if (tp->syn_data)
            NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENACTIVEFAIL);
        retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
        syn_set = true;
    } else {
        if (retransmits_timed_out(sk, (unsigned)sysctl_tcp_retries1, 0, false)) {
            // Data went with the SYN and little more got through since: a
            // middlebox may be eating Fast Open connections.
            if (tp->syn_data_acked && tp->bytes_acked <= tp->rx_opt.mss_clamp) {
                tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
                if (icsk->icsk_retransmits == sysctl_tcp_retries1)
                    NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENACTIVEFAIL);
            }
            tcp_mtu_probing(icsk, sk);
            tcp_dst_negative_advice(sk);
        }
        retry_until = sysctl_tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            const bool alive = icsk->icsk_rto < TCP_RTO_MAX;
            retry_until = tcp_orphan_retries(sk, alive);
            bool do_reset = alive || !retransmits_timed_out(sk, (unsigned)retry_until, 0, false);
            if (tcp_out_of_resources(sk, do_reset))
                return 1;
        }
    }
    if (retransmits_timed_out(sk, (unsigned)retry_until, syn_set ? 0 : icsk->icsk_user_timeout, syn_set)) {
        tcp_write_err(sk);
        return 1;
    }
    return 0;
}

void tcp_probe_timer(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->packets_out || !tcp_send_head(sk)) {
        icsk->icsk_probes_out = 0;
        return;
    }
    // A user time-out counts from when the unsent head first waited.
    struct sk_buff *head = tcp_send_head(sk);
    u32 start_ts = TCP_SKB_CB(head)->when;
    if (!start_ts) {
        tcp_skb_mstamp_get(head);
    } else if (icsk->icsk_user_timeout && (s32)(tcp_time_stamp - start_ts) > (s32)icsk->icsk_user_timeout) {
        goto abort;
    }
    {
        int max_probes = sysctl_tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            unsigned long rto = (unsigned long)icsk->icsk_rto << icsk->icsk_backoff;
            const bool alive = (rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX) < TCP_RTO_MAX;
            max_probes = tcp_orphan_retries(sk, alive);
            if (!alive && icsk->icsk_backoff >= max_probes)
                goto abort;
            if (tcp_out_of_resources(sk, true))
                return;
        }
        if (icsk->icsk_probes_out > max_probes)
            goto abort;
        tcp_send_probe0(sk);
        return;
    }
abort:
    tcp_write_err(sk);
}

}  // namespace

// A passive Fast Open child resends its SYN-ACK until the handshake's
// ACK arrives, backing off, and gives up after the SYN-ACK retry limit.
static void tcp_fastopen_synack_timer(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries + 1;
    if (req->rsk_ops && req->rsk_ops->syn_ack_timeout)
        req->rsk_ops->syn_ack_timeout(req);
    if (req->num_timeout >= max_retries) {
        tcp_write_err(sk);
        return;
    }
    (void)inet_rtx_syn_ack(sk, req);
    req->num_timeout++;
    unsigned long when = (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
}

extern "C" void tcp_retransmit_timer(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (tp->fastopen_rsk) {
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        tcp_fastopen_synack_timer(sk);
        return;
    }
    if (!tp->packets_out)
        return;
    struct sk_buff *head = tcp_write_queue_head(sk);
    if (WARN_ON_ONCE(!head))
        return;
    tp->tlp_high_seq = 0;
    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
        !((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))) {
        // The peer shrank its window to nothing: keep probing while it
        // still talks, and give up after two minutes of silence.
        if (tcp_time_stamp - tp->rcv_tstamp > TCP_RTO_MAX) {
            tcp_write_err(sk);
            return;
        }
        tcp_enter_loss(sk);
        (void)tcp_retransmit_skb(sk, head);
        tcp_drop_cached_route(sk);
        goto out_reset_timer;
    }
    if (tcp_write_timeout(sk))
        return;
    if (icsk->icsk_retransmits == 0) {
        int mib_idx;
        if (icsk->icsk_ca_state == TCP_CA_Recovery)
            mib_idx = tcp_is_sack(tp) ? TCPEXT_MIB_TCPSACKRECOVERYFAIL : TCPEXT_MIB_TCPRENORECOVERYFAIL;
        else if (icsk->icsk_ca_state == TCP_CA_Loss)
            mib_idx = TCPEXT_MIB_TCPLOSSFAILURES;
        else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out)
            mib_idx = tcp_is_sack(tp) ? TCPEXT_MIB_TCPSACKFAILURES : TCPEXT_MIB_TCPRENOFAILURES;
        else
            mib_idx = TCPEXT_MIB_TCPTIMEOUTS;
        NET_INC_STATS(mib_idx);
    }
    tcp_enter_loss(sk);
    if (tcp_retransmit_skb(sk, head) > 0) {
        // Held back locally (device queue full): try again soon, without
        // backing off.
        if (!icsk->icsk_retransmits)
            icsk->icsk_retransmits = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
                                  icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->icsk_rto
                                                                               : TCP_RESOURCE_PROBE_INTERVAL,
                                  TCP_RTO_MAX);
        return;
    }
    icsk->icsk_backoff++;
    icsk->icsk_retransmits++;
out_reset_timer:
    // A thin stream (too few packets out for fast retransmit) keeps its
    // RTO instead of doubling it, for its first six retries.
    if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) &&
        tp->packets_out < 4 && !tcp_in_initial_slowstart(tp) && icsk->icsk_retransmits <= 6) {
        icsk->icsk_backoff = 0;
        tcp_set_rto(sk);
    } else {
        icsk->icsk_rto = icsk->icsk_rto * 2 < TCP_RTO_MAX ? icsk->icsk_rto * 2 : TCP_RTO_MAX;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    if (retransmits_timed_out(sk, (unsigned)sysctl_tcp_retries1 + 1, 0, false))
        tcp_drop_cached_route(sk);
}

namespace {

// Gives back forward-allocated memory but keeps one quantum, so the next
// segment does not have to charge the protocol's total again.
void tcp_mem_reclaim_partial(struct sock *sk)
{
    if (!sk_has_account(sk) || sk->sk_forward_alloc <= SK_MEM_QUANTUM)
        return;
    const int amt = (sk->sk_forward_alloc - 1) >> SK_MEM_QUANTUM_SHIFT;
    atomic_long_sub(amt, sk->sk_prot->memory_allocated);
    sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
}

}  // namespace

extern "C" void tcp_write_timer_handler(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
        return;
    if (time_after(icsk->icsk_timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
        return;
    }
    int event = icsk->icsk_pending;
    icsk->icsk_pending = 0;
    switch (event) {
    case ICSK_TIME_EARLY_RETRANS:
        tcp_resume_early_retransmit(sk);
        break;
    case ICSK_TIME_LOSS_PROBE:
        tcp_send_loss_probe(sk);
        break;
    case ICSK_TIME_RETRANS:
        tcp_retransmit_timer(sk);
        break;
    case ICSK_TIME_PROBE0:
        tcp_probe_timer(sk);
        break;
    default:
        break;
    }
    sk_mem_reclaim(sk);
}

namespace {

void tcp_write_timer(unsigned long data)
{
    auto *sk = reinterpret_cast<struct sock *>(data);
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_write_timer_handler(sk);
    } else {
        // The owner runs it when it lets go; the reference goes with it.
        if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
            sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

}  // namespace

extern "C" void tcp_delack_timer_handler(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    tcp_mem_reclaim_partial(sk);
    if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
        return;
    if (time_after(icsk->icsk_ack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
        return;
    }
    icsk->icsk_ack.pending &= (u8)~ICSK_ACK_TIMER;
    struct tcp_sock *tp = tcp_sk(sk);
    if (!skb_queue_empty(&tp->prequeue)) {
        // The reader the segments waited for never ran in time.
        NET_INC_STATS(TCPEXT_MIB_TCPSCHEDULERFAILED);
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&tp->prequeue)) != nullptr)
            sk_backlog_rcv(sk, skb);
        tp->ucopy_memory = 0;
    }
    if (inet_csk_ack_scheduled(sk)) {
        if (!icsk->icsk_ack.pingpong) {
            // Delayed ACKs in a bulk transfer: shorten the timeout.
            icsk->icsk_ack.ato = icsk->icsk_ack.ato << 1 < icsk->icsk_rto ? icsk->icsk_ack.ato << 1 : icsk->icsk_rto;
        } else {
            icsk->icsk_ack.pingpong = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        }
        tcp_send_ack(sk);
        NET_INC_STATS(TCPEXT_MIB_DELAYEDACKS);
    }
    if (tcp_memory_pressure)
        sk_mem_reclaim(sk);
}

namespace {

void tcp_delack_timer(unsigned long data)
{
    auto *sk = reinterpret_cast<struct sock *>(data);
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_delack_timer_handler(sk);
    } else {
        inet_csk(sk)->icsk_ack.blocked = 1;
        NET_INC_STATS(TCPEXT_MIB_DELAYEDACKLOCKED);
        if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
            sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

void tcp_keepalive_timer(unsigned long data)
{
    auto *sk = reinterpret_cast<struct sock *>(data);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    bh_lock_sock(sk);
    if (sock_owned_by_user(sk)) {
        inet_csk_reset_keepalive_timer(sk, HZ / 20);
        goto out;
    }
    // Pending requests of a listener run their own timers; this one
    // should never be armed on it.
    if (sk->sk_state == TCP_LISTEN) {
        pr_err("Hmm... keepalive on a LISTEN ???\n");
        goto out;
    }
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        if (tp->linger2 >= 0) {
            int tmo = tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;
            if (tmo > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
        tcp_send_active_reset(sk, GFP_ATOMIC);
        goto death;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
        goto out;
    {
        unsigned long elapsed = keepalive_time_when(tp);
        // Data in flight or waiting is its own probe.
        if (tp->packets_out || tcp_send_head(sk))
            goto resched;
        elapsed = keepalive_time_elapsed(tp);
        if (elapsed >= keepalive_time_when(tp)) {
            if ((icsk->icsk_user_timeout != 0 && elapsed >= icsk->icsk_user_timeout && icsk->icsk_probes_out > 0) ||
                (icsk->icsk_user_timeout == 0 && icsk->icsk_probes_out >= keepalive_probes(tp))) {
                tcp_send_active_reset(sk, GFP_ATOMIC);
                tcp_write_err(sk);
                goto out;
            }
            if (tcp_write_wakeup(sk) <= 0) {
                icsk->icsk_probes_out++;
                elapsed = keepalive_intvl_when(tp);
            } else {
                elapsed = TCP_RESOURCE_PROBE_INTERVAL;
            }
        } else {
            elapsed = keepalive_time_when(tp) - elapsed;
        }
resched:
        sk_mem_reclaim(sk);
        inet_csk_reset_keepalive_timer(sk, elapsed);
        goto out;
    }
death:
    tcp_done(sk);
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

}  // namespace

extern "C" {

void tcp_init_xmit_timers(struct sock *sk)
{
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
}

void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (when > max_when)
        when = max_when;
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_EARLY_RETRANS ||
        what == ICSK_TIME_LOSS_PROBE) {
        icsk->icsk_pending = (u8)what;
        icsk->icsk_timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
    }
}

void inet_csk_clear_xmit_timer(struct sock *sk, int what)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
        icsk->icsk_pending = 0;
        sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.blocked = icsk->icsk_ack.pending = 0;
        sk_stop_timer(sk, &icsk->icsk_delack_timer);
    }
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
    sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
    sk_stop_timer(sk, &icsk->icsk_delack_timer);
    sk_stop_timer(sk, &icsk->icsk_keepalive_timer);
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
    sk_reset_timer(sk, &inet_csk(sk)->icsk_keepalive_timer, jiffies + len);
}

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &inet_csk(sk)->icsk_keepalive_timer); }

void tcp_set_keepalive(struct sock *sk, int val)
{
    if ((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN)))
        return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
    else if (!val)
        inet_csk_delete_keepalive_timer(sk);
}

void tcp_syn_ack_timeout(const struct request_sock *) { NET_INC_STATS(TCPEXT_MIB_TCPTIMEOUTS); }

}  // extern "C"
