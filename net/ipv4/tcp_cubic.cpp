// CUBIC congestion control: after a loss the window follows a cubic
// curve of the time since the loss, centred on the window where the loss
// happened, never below what Reno would have; hybrid slow start leaves
// slow start early on an ACK train or a rising delay.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/init.h>
#include <vexlo/moduleparam.h>

namespace {

constexpr u32 BICTCP_BETA_SCALE = 1024;
constexpr u32 BICTCP_HZ = 10;
constexpr int HYSTART_ACK_TRAIN = 0x1;
constexpr int HYSTART_DELAY = 0x2;
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4U << 3;
constexpr u32 HYSTART_DELAY_MAX = 16U << 3;

int fast_convergence = 1;
int beta = 717;
int initial_ssthresh;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;
int hystart_ack_delta = 2;

u32 cube_rtt_scale;
u32 beta_scale;
u64 cube_factor;

struct bictcp {
    u32 cnt;
    u32 last_max_cwnd;
    u32 loss_cwnd;
    u32 last_cwnd;
    u32 last_time;
    u32 bic_origin_point;
    u32 bic_K;
    u32 delay_min;
    u32 epoch_start;
    u32 ack_cnt;
    u32 tcp_cwnd;
    u8 sample_cnt;
    u8 found;
    u32 round_start;
    u32 end_seq;
    u32 last_ack;
    u32 curr_rtt;
};
static_assert(sizeof(struct bictcp) <= sizeof(((struct inet_connection_sock *)nullptr)->icsk_ca_priv));

struct bictcp *ca_of(const struct sock *sk) { return static_cast<struct bictcp *>(inet_csk_ca(sk)); }

u32 bictcp_clock(void) { return (u32)jiffies * (1000 / HZ); }

void bictcp_reset(struct bictcp *ca)
{
    u32 loss = ca->loss_cwnd;
    ca->cnt = 0;
    ca->last_max_cwnd = 0;
    ca->last_cwnd = 0;
    ca->last_time = 0;
    ca->bic_origin_point = 0;
    ca->bic_K = 0;
    ca->delay_min = 0;
    ca->epoch_start = 0;
    ca->ack_cnt = 0;
    ca->tcp_cwnd = 0;
    ca->found = 0;
    ca->loss_cwnd = loss;
}

void bictcp_hystart_reset(struct sock *sk)
{
    struct bictcp *ca = ca_of(sk);
    ca->round_start = ca->last_ack = bictcp_clock();
    ca->end_seq = tcp_sk(sk)->snd_nxt;
    ca->curr_rtt = 0;
    ca->sample_cnt = 0;
}

const u8 cbrt_table[64] = {0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
                           157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
                           200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
                           231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254};

int fls64_(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

u32 cubic_root(u64 a)
{
    u32 b = (u32)fls64_(a);
    if (b < 7)
        return ((u32)cbrt_table[(u32)a] + 35) >> 6;
    b = ((b * 84) >> 8) - 1;
    u32 shift = (u32)(a >> (b * 3));
    u32 x = (((u32)cbrt_table[shift] + 10) << b) >> 6;
    x = (2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1)));
    x = ((x * 341) >> 10);
    return x;
}

void bictcp_update(struct bictcp *ca, u32 cwnd, u32 acked)
{
    ca->ack_cnt += acked;
    u32 now = (u32)jiffies;
    if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= HZ / 32)
        return;
    if (ca->epoch_start && now == ca->last_time)
        goto tcp_friendliness;
    ca->last_cwnd = cwnd;
    ca->last_time = now;
    if (ca->epoch_start == 0) {
        ca->epoch_start = now;
        ca->ack_cnt = acked;
        ca->tcp_cwnd = cwnd;
        if (ca->last_max_cwnd <= cwnd) {
            ca->bic_K = 0;
            ca->bic_origin_point = cwnd;
        } else {
            ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
            ca->bic_origin_point = ca->last_max_cwnd;
        }
    }
    {
        u64 t = (s32)(now - ca->epoch_start);
        t += msecs_to_jiffies(ca->delay_min >> 3);
        t <<= BICTCP_HZ;
        t = div_u64(t, HZ);
        u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
        u32 delta = (u32)((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
        u32 bic_target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;
        if (bic_target > cwnd)
            ca->cnt = cwnd / (bic_target - cwnd);
        else
            ca->cnt = 100 * cwnd;
        if (ca->last_max_cwnd == 0 && ca->cnt > 20)
            ca->cnt = 20;
    }
tcp_friendliness:
    if (tcp_friendliness) {
        u32 delta = (cwnd * beta_scale) >> 3;
        if (delta) {
            while (ca->ack_cnt > delta) {
                ca->ack_cnt -= delta;
                ca->tcp_cwnd++;
            }
        }
        if (ca->tcp_cwnd > cwnd) {
            u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
            if (ca->cnt > max_cnt)
                ca->cnt = max_cnt;
        }
    }
    if (ca->cnt < 2)
        ca->cnt = 2;
}

void hystart_update(struct sock *sk, u32 delay)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct bictcp *ca = ca_of(sk);
    if (ca->found & hystart_detect)
        return;
    if (hystart_detect & HYSTART_ACK_TRAIN) {
        u32 now = bictcp_clock();
        if ((s32)(now - ca->last_ack) <= hystart_ack_delta) {
            ca->last_ack = now;
            if ((s32)(now - ca->round_start) > (s32)(ca->delay_min >> 4)) {
                ca->found |= HYSTART_ACK_TRAIN;
                NET_INC_STATS(TCPEXT_MIB_TCPHYSTARTTRAINDETECT);
                NET_ADD_STATS(TCPEXT_MIB_TCPHYSTARTTRAINCWND, tp->snd_cwnd);
                tp->snd_ssthresh = tp->snd_cwnd;
            }
        }
    }
    if (hystart_detect & HYSTART_DELAY) {
        if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
            if (ca->curr_rtt == 0 || ca->curr_rtt > delay)
                ca->curr_rtt = delay;
            ca->sample_cnt++;
        } else {
            u32 thresh = ca->delay_min >> 3;
            thresh = thresh < HYSTART_DELAY_MIN ? HYSTART_DELAY_MIN : thresh > HYSTART_DELAY_MAX ? HYSTART_DELAY_MAX : thresh;
            if (ca->curr_rtt > ca->delay_min + thresh) {
                ca->found |= HYSTART_DELAY;
                NET_INC_STATS(TCPEXT_MIB_TCPHYSTARTDELAYDETECT);
                NET_ADD_STATS(TCPEXT_MIB_TCPHYSTARTDELAYCWND, tp->snd_cwnd);
                tp->snd_ssthresh = tp->snd_cwnd;
            }
        }
    }
}

}  // namespace

// Tunables of the built-in component, "tcp_cubic.name" on the command line
// and under the component's parameters.
#define cubic_param(name, perm)                                                              \
    static const char __param_str_##name[] = "tcp_cubic." #name;                             \
    static const struct kernel_param __param_##name __used __section("__param") __aligned(4) = \
        {__param_str_##name, &param_ops_int, perm, -1, 0, {&(name)}}
cubic_param(fast_convergence, 0644);
cubic_param(beta, 0644);
cubic_param(initial_ssthresh, 0644);
cubic_param(bic_scale, 0444);
cubic_param(tcp_friendliness, 0644);
cubic_param(hystart, 0644);
cubic_param(hystart_detect, 0644);
cubic_param(hystart_low_window, 0644);
cubic_param(hystart_ack_delta, 0644);
#undef cubic_param

extern "C" {

void bictcp_init(struct sock *sk)
{
    struct bictcp *ca = ca_of(sk);
    bictcp_reset(ca);
    ca->loss_cwnd = 0;
    if (hystart)
        bictcp_hystart_reset(sk);
    if (!hystart && initial_ssthresh)
        tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

void bictcp_cwnd_event(struct sock *sk, enum tcp_ca_event event)
{
    if (event == CA_EVENT_TX_START) {
        struct bictcp *ca = ca_of(sk);
        u32 now = tcp_time_stamp;
        s32 delta = (s32)(now - tcp_sk(sk)->lsndtime);
        // The curve does not advance while nothing was sent.
        if (ca->epoch_start && delta > 0) {
            ca->epoch_start += (u32)delta;
            if (after(ca->epoch_start, now))
                ca->epoch_start = now;
        }
    }
}

void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct bictcp *ca = ca_of(sk);
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tp->snd_cwnd <= tp->snd_ssthresh) {
        if (hystart && after(ack, ca->end_seq))
            bictcp_hystart_reset(sk);
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    bictcp_update(ca, tp->snd_cwnd, acked);
    tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

u32 bictcp_recalc_ssthresh(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct bictcp *ca = ca_of(sk);
    ca->epoch_start = 0;
    if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
        ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + (u32)beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = tp->snd_cwnd;
    ca->loss_cwnd = tp->snd_cwnd;
    u32 v = (tp->snd_cwnd * (u32)beta) / BICTCP_BETA_SCALE;
    return v > 2 ? v : 2;
}

u32 bictcp_undo_cwnd(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 loss = ca_of(sk)->loss_cwnd;
    return tp->snd_cwnd > loss ? tp->snd_cwnd : loss;
}

void bictcp_state(struct sock *sk, u8 new_state)
{
    if (new_state == TCP_CA_Loss) {
        bictcp_reset(ca_of(sk));
        bictcp_hystart_reset(sk);
    }
}

void bictcp_acked(struct sock *sk, u32, s32 rtt_us)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct bictcp *ca = ca_of(sk);
    if (rtt_us < 0)
        return;
    if (ca->epoch_start && (s32)((u32)jiffies - ca->epoch_start) < HZ)
        return;
    u32 delay = ((u32)rtt_us << 3) / 1000;
    if (delay == 0)
        delay = 1;
    if (ca->delay_min == 0 || ca->delay_min > delay)
        ca->delay_min = delay;
    if (hystart && tp->snd_cwnd <= tp->snd_ssthresh && tp->snd_cwnd >= (u32)hystart_low_window)
        hystart_update(sk, delay);
}

struct tcp_congestion_ops cubictcp = {
    .list = {nullptr, nullptr},
    .key = 0,
    .flags = 0,
    .init = bictcp_init,
    .release = nullptr,
    .ssthresh = bictcp_recalc_ssthresh,
    .cong_avoid = bictcp_cong_avoid,
    .set_state = bictcp_state,
    .cwnd_event = bictcp_cwnd_event,
    .in_ack_event = nullptr,
    .undo_cwnd = bictcp_undo_cwnd,
    .pkts_acked = bictcp_acked,
    .get_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

int cubictcp_register(void)
{
    beta_scale = 8 * (BICTCP_BETA_SCALE + (u32)beta) / 3 / (BICTCP_BETA_SCALE - (u32)beta);
    cube_rtt_scale = (u32)bic_scale * 10;
    cube_factor = 1ull << (10 + 3 * BICTCP_HZ);
    cube_factor = div64_u64(cube_factor, cube_rtt_scale);
    return tcp_register_congestion_control(&cubictcp);
}

}  // extern "C"
