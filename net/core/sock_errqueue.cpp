// The socket error queue: reports an application reads with the
// error-queue receive flag (ICMP errors from the IP layer, transmit time
// stamps, wireless transmit status), the generation of transmit time-stamp
// reports, and the time-stamp control messages given with received data.
#include <asm/uaccess.h>
#include <net/ip.h>
#include <net/sock.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/memblock.h>
#include <vexlo/netdevice.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

extern "C" int sysctl_tstamp_allow_data;

namespace {

constexpr u32 ENOMSG_ = 35;
constexpr u8 SO_EE_ORIGIN_TIMESTAMPING_ = 4;
constexpr size_t EXTERR_CLEAR = 44;  // the receive parameters and the record

static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)nullptr)->cb));

// Only a sock whose file was opened with the raw-network right may see
// its own packets' data come back with a stamp.
bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
    if (!sk)
        return false;
    if (sysctl_tstamp_allow_data || tsonly)
        return true;
    bool ret = false;
    rcu_read_lock_bh();
    struct socket *sock = READ_ONCE(sk->sk_socket);
    if (sock && sock->file)
        ret = file_ns_capable(sock->file, &init_user_ns, 13 /* raw network */);
    rcu_read_unlock_bh();
    return ret;
}

void clear_exterr(struct sk_buff *skb) { memset(skb->cb, 0, EXTERR_CLEAR); }

void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype)
{
    clear_exterr(skb);
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = ENOMSG_;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING_;
    serr->ee.ee_info = (u32)tstype;
    if (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID) {
        serr->ee.ee_data = skb_shinfo(skb)->tskey;
        if (sk->sk_protocol == 6 && sk->sk_type == SOCK_STREAM)
            serr->ee.ee_data -= sk->sk_tskey;
    }
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// The reference a clone holds on its sock goes when the clone is freed.
void sock_ref_release(struct sk_buff *skb) { sock_put(skb->sk); }

struct user_timespec {
    long tv_sec;
    long tv_nsec;
};
struct user_timeval {
    long tv_sec;
    long tv_usec;
};

user_timespec ts_of(s64 ns)
{
    user_timespec ts;
    s32 rem;
    ts.tv_sec = (long)div_s64_rem(ns, 1000000000, &rem);
    if (rem < 0) {
        ts.tv_sec--;
        rem += 1000000000;
    }
    ts.tv_nsec = rem;
    return ts;
}

}  // namespace

extern "C" {

void sock_rmem_free(struct sk_buff *skb)
{
    atomic_sub((int)skb->truesize, &skb->sk->sk_rmem_alloc);
}

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
    if ((unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned)sk->sk_rcvbuf)
        return -ENOMEM;
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rmem_free;
    atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
    // A borrowed route would not outlive the softirq that lent it.
    if (skb->dst_ref & 1) {
        struct dst_entry *dst = skb_dst(skb);
        if (dst)
            dst_hold(dst);
        skb->dst_ref &= ~1ul;
    }
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
    struct sk_buff_head *q = &sk->sk_error_queue;
    struct sk_buff *skb, *skb_next;
    int err = 0;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    skb = __skb_dequeue(q);
    if (skb && (skb_next = skb_peek(q)))
        err = (int)SKB_EXT_ERR(skb_next)->ee.ee_errno;
    spin_unlock_irqrestore(&q->lock, flags);
    sk->sk_err = err;
    if (err && sk->sk_error_report)
        sk->sk_error_report(sk);
    return skb;
}

struct sk_buff *skb_clone_sk(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (!sk)
        return nullptr;
    // Only a sock that is not already on its way out may be pinned.
    for (int ref = atomic_read(&sk->sk_refcnt);;) {
        if (!ref)
            return nullptr;
        int seen = atomic_cmpxchg(&sk->sk_refcnt, ref, ref + 1);
        if (seen == ref)
            break;
        ref = seen;
    }
    struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        sock_put(sk);
        return nullptr;
    }
    clone->sk = sk;
    clone->destructor = sock_ref_release;
    return clone;
}

void skb_complete_tx_timestamp(struct sk_buff *skb, const s64 *hwtstamp)
{
    struct sock *sk = skb->sk;
    if (!skb_may_tx_timestamp(sk, false)) {
        kfree_skb(skb);
        return;
    }
    // The report's orphaning drops the clone's reference: hold our own
    // until it is queued.
    sock_hold(sk);
    skb_shinfo(skb)->hwtstamps = hwtstamp ? *hwtstamp : 0;
    __skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND);
    sock_put(sk);
}

void __skb_tstamp_tx(struct sk_buff *orig_skb, const s64 *hwtstamp, struct sock *sk, int tstype)
{
    if (!sk)
        return;
    bool tsonly = (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TSONLY) != 0;
    if (!skb_may_tx_timestamp(sk, tsonly))
        return;
    struct sk_buff *skb;
    if (tsonly) {
        skb = __alloc_skb(0, GFP_ATOMIC, 0, NUMA_NO_NODE);
        if (skb) {
            skb_shinfo(skb)->tx_flags = skb_shinfo(orig_skb)->tx_flags;
            skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
        }
    } else {
        skb = skb_clone(orig_skb, GFP_ATOMIC);
    }
    if (!skb)
        return;
    if (hwtstamp)
        skb_shinfo(skb)->hwtstamps = *hwtstamp;
    else
        skb->tstamp = ktime_get_real();
    __skb_complete_tx_timestamp(skb, sk, tstype);
}

void skb_tstamp_tx(struct sk_buff *orig_skb, const s64 *hwtstamp)
{
    __skb_tstamp_tx(orig_skb, hwtstamp, orig_skb->sk, SCM_TSTAMP_SND);
}

void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
    struct sock *sk = skb->sk;
    skb->wifi_acked_valid = 1;
    skb->wifi_acked = acked;
    clear_exterr(skb);
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = ENOMSG_;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING_;
    sock_hold(sk);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
    sock_put(sk);
}

void __sock_tx_timestamp(const struct sock *sk, u8 *tx_flags)
{
    u8 flags = *tx_flags;
    if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_HARDWARE)
        flags |= SKBTX_HW_TSTAMP;
    if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
        flags |= SKBTX_SW_TSTAMP;
    if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_SCHED)
        flags |= SKBTX_SCHED_TSTAMP;
    if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_ACK)
        flags |= SKBTX_ACK_TSTAMP;
    *tx_flags = flags;
}

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (sock_flag(sk, SOCK_RCVTSTAMP)) {
        if (!skb->tstamp)
            skb->tstamp = ktime_get_real();
        if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
            user_timespec ts = ts_of(skb->tstamp);
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts), &ts);
        } else {
            user_timespec ts = ts_of(skb->tstamp);
            user_timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
        }
    }
    user_timespec tss[3] = {};
    bool any = false;
    if ((sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
        tss[0] = ts_of(skb->tstamp);
        any = true;
    }
    s64 hw = skb_shinfo(skb)->hwtstamps;
    if ((sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
        tss[2] = ts_of(hw);
        any = true;
    }
    if (any)
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(tss), tss);
}

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
        return;
    int ack = skb->wifi_acked;
    put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}

void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
        (skb->tstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
        (skb_shinfo(skb)->hwtstamps && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk->sk_stamp = skb->tstamp;
    __sock_recv_wifi_status(msg, sk, skb);
}

// Device stamping is switched on once per sock, by the first of its two
// receive-stamp flags; __sk_free switches it off again.
void sock_enable_timestamp(struct sock *sk, int flag)
{
    if (sock_flag(sk, (enum sock_flags)flag))
        return;
    bool was_on = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    sock_set_flag(sk, (enum sock_flags)flag);
    if (!was_on)
        net_enable_timestamp();
}

namespace {

// The last receive time for the stamp ioctls. A buffer that arrived before
// stamping was on carries no time (0): the read itself is the best guess.
[[nodiscard]] int last_stamp(struct sock *sk, user_timespec *ts)
{
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    *ts = ts_of(sk->sk_stamp);
    if (ts->tv_sec == -1)
        return -ENOENT;
    if (ts->tv_sec == 0) {
        sk->sk_stamp = ktime_to_ns(ktime_get_real());
        *ts = ts_of(sk->sk_stamp);
    }
    return 0;
}

}  // namespace

int sock_get_timestamp(struct sock *sk, void *userstamp)
{
    user_timespec ts;
    int err = last_stamp(sk, &ts);
    if (err)
        return err;
    user_timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
    return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

int sock_get_timestampns(struct sock *sk, void *userstamp)
{
    user_timespec ts;
    int err = last_stamp(sk, &ts);
    if (err)
        return err;
    return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

}  // extern "C"
