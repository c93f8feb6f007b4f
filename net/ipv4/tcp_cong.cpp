// Congestion control: the registry of algorithms, the choice for a sock
// (by default or by name), and Reno, the algorithm every other one falls
// back on.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

namespace {

DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
    struct tcp_congestion_ops *e;
    list_for_each_entry(e, &tcp_cong_list, list) {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
    if (!ca->ssthresh || !ca->cong_avoid) {
        printk(KERN_ERR "%s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    vx::spin_guard g(tcp_cong_list_lock);
    if (tcp_ca_find(ca->name)) {
        printk(KERN_NOTICE "%s already registered\n", ca->name);
        return -EEXIST;
    }
    // The newest registration becomes the default.
    list_add(&ca->list, &tcp_cong_list);
    return 0;
}

void tcp_assign_congestion_control(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    vx::spin_guard g(tcp_cong_list_lock);
    icsk->icsk_ca_ops = list_empty(&tcp_cong_list) ? &tcp_reno
                                                   : list_first_entry(&tcp_cong_list, struct tcp_congestion_ops, list);
    memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
}

void tcp_init_congestion_control(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->init)
        icsk->icsk_ca_ops->init(sk);
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_congestion_ops *ca;
    {
        vx::spin_guard g(tcp_cong_list_lock);
        ca = tcp_ca_find(name);
    }
    if (!ca)
        return -ENOENT;
    if (ca == icsk->icsk_ca_ops)
        return 0;
    tcp_cleanup_congestion_control(sk);
    icsk->icsk_ca_ops = ca;
    memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
    if (sk->sk_state != TCP_CLOSE && ca->init)
        ca->init(sk);
    return 0;
}

bool tcp_is_cwnd_limited(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_in_slow_start(tp))
        return tp->snd_cwnd < 2 * tp->snd_cwnd_used || tp->is_cwnd_limited;
    return tp->is_cwnd_limited;
}

// Slow start: one segment per segment acknowledged, up to ssthresh;
// returns what is left over for congestion avoidance.
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
    u32 cwnd = tp->snd_cwnd + acked;
    if (cwnd > tp->snd_ssthresh)
        cwnd = tp->snd_ssthresh + 1;
    acked -= cwnd - tp->snd_cwnd;
    tp->snd_cwnd = cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
    return acked;
}

// Additive increase: one segment per w segments acknowledged.
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked)
{
    if (tp->snd_cwnd_cnt >= w) {
        tp->snd_cwnd_cnt = 0;
        tp->snd_cwnd++;
    }
    tp->snd_cwnd_cnt += acked;
    if (tp->snd_cwnd_cnt >= w) {
        u32 delta = tp->snd_cwnd_cnt / w;
        tp->snd_cwnd_cnt -= delta * w;
        tp->snd_cwnd += delta;
    }
    if (tp->snd_cwnd > tp->snd_cwnd_clamp)
        tp->snd_cwnd = tp->snd_cwnd_clamp;
}

void tcp_reno_cong_avoid(struct sock *sk, u32, u32 acked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}

u32 tcp_reno_ssthresh(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return tp->snd_cwnd >> 1 > 2u ? tp->snd_cwnd >> 1 : 2u;
}

struct tcp_congestion_ops tcp_reno = {
    .list = {nullptr, nullptr},
    .key = 0,
    .flags = 0,
    .init = nullptr,
    .release = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = nullptr,
    .cwnd_event = nullptr,
    .in_ack_event = nullptr,
    .undo_cwnd = nullptr,
    .pkts_acked = nullptr,
    .get_info = nullptr,
    .name = "reno",
    .owner = nullptr,
};

}  // extern "C"
