// Congestion control: the registry of algorithms (the first one is the
// default, some are allowed to unprivileged users), the choice for a sock
// (by default or by name), and Reno, the algorithm every other one falls
// back on.
#include "ipv4_internal.h"

#include <net/net_namespace.h>
#include <net/tcp.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/rhashtable.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// Writers (register, unregister, default, allowed set) hold the lock;
// readers walk the list under RCU.
DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

struct tcp_congestion_ops *tcp_ca_find_autoload(const char *name)
{
    struct tcp_congestion_ops *ca = tcp_ca_find(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        (void)request_module("tcp_%s", name);
        ca = tcp_ca_find(name);
    }
    return ca;
}

bool tcp_ca_pin(const struct tcp_congestion_ops *ca) { return !ca->owner || try_module_get(ca->owner); }

void tcp_ca_unpin(const struct tcp_congestion_ops *ca)
{
    if (ca->owner)
        module_put(ca->owner);
}

}  // namespace

extern "C" {

struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
    struct tcp_congestion_ops *e;
    list_for_each_entry_rcu(e, &tcp_cong_list, list) {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

struct tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
    struct tcp_congestion_ops *e;
    list_for_each_entry_rcu(e, &tcp_cong_list, list) {
        if (e->key == key)
            return e;
    }
    return nullptr;
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
    if (!ca->ssthresh || !ca->cong_avoid) {
        pr_err("TCP: %s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    // The key hashes the whole name field, so it is stable for a name.
    ca->key = jhash(ca->name, sizeof(ca->name), (u32)strlen(ca->name));
    vx::spin_guard g(tcp_cong_list_lock);
    if (ca->key == 0 || tcp_ca_find_key(ca->key)) {
        pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
        return -EEXIST;
    }
    list_add_tail_rcu(&ca->list, &tcp_cong_list);
    return 0;
}

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
    {
        vx::spin_guard g(tcp_cong_list_lock);
        list_del_rcu(&ca->list);
    }
    // Readers walking the list may still hold the record.
    synchronize_sched();
}

u32 tcp_ca_get_key_by_name(const char *name)
{
    rcu_read_lock();
    const struct tcp_congestion_ops *ca = tcp_ca_find_autoload(name);
    u32 key = ca ? ca->key : 0;
    rcu_read_unlock();
    return key;
}

char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
    char *ret = nullptr;
    rcu_read_lock();
    const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
    if (ca)
        ret = strncpy(buffer, ca->name, TCP_CA_NAME_MAX);
    rcu_read_unlock();
    return ret;
}

void tcp_assign_congestion_control(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_congestion_ops *chosen = &tcp_reno;
    rcu_read_lock();
    struct tcp_congestion_ops *ca;
    list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
        if (tcp_ca_pin(ca)) {
            chosen = ca;
            break;
        }
    }
    rcu_read_unlock();
    icsk->icsk_ca_ops = chosen;
    if (chosen->get_info)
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
    if (!icsk->icsk_ca_ops)
        return;
    if (icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
    tcp_ca_unpin(icsk->icsk_ca_ops);
}

namespace {

// Moves a found record to the head (the default); 0 or -ENOENT.
int tcp_make_default_locked(const char *name)
{
    struct tcp_congestion_ops *ca = tcp_ca_find(name);
    if (!ca)
        return -ENOENT;
    // The default is always allowed to everyone.
    ca->flags |= TCP_CONG_NON_RESTRICTED;
    list_move(&ca->list, &tcp_cong_list);
    return 0;
}

// Writes names in list order, one space apart, never past size.
void tcp_ca_list_names(char *buf, size_t maxlen, bool only_allowed)
{
    size_t offs = 0;
    *buf = '\0';
    rcu_read_lock();
    struct tcp_congestion_ops *ca;
    list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
        if (only_allowed && !(ca->flags & TCP_CONG_NON_RESTRICTED))
            continue;
        if (offs >= maxlen)
            break;
        offs += (size_t)snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
    }
    rcu_read_unlock();
}

}  // namespace

int tcp_set_default_congestion_control(const char *name)
{
    {
        vx::spin_guard g(tcp_cong_list_lock);
        if (tcp_make_default_locked(name) == 0)
            return 0;
    }
    if (!capable(CAP_NET_ADMIN))
        return -ENOENT;
    (void)request_module("tcp_%s", name);
    vx::spin_guard g(tcp_cong_list_lock);
    return tcp_make_default_locked(name);
}

void tcp_get_default_congestion_control(char *name)
{
    rcu_read_lock();
    const struct tcp_congestion_ops *ca = list_first_entry(&tcp_cong_list, struct tcp_congestion_ops, list);
    strncpy(name, ca->name, TCP_CA_NAME_MAX);
    rcu_read_unlock();
}

void tcp_get_available_congestion_control(char *buf, size_t maxlen) { tcp_ca_list_names(buf, maxlen, false); }

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) { tcp_ca_list_names(buf, maxlen, true); }

int tcp_set_allowed_congestion_control(char *val)
{
    char *saved_clone = kstrdup(val, GFP_USER);
    if (!saved_clone)
        return -ENOMEM;
    int ret = 0;
    {
        vx::spin_guard g(tcp_cong_list_lock);
        // Every name must be known before anything changes.
        char *clone = saved_clone;
        char *name;
        while ((name = strsep(&clone, " ")) && *name) {
            if (!tcp_ca_find(name)) {
                ret = -ENOENT;
                break;
            }
        }
        if (ret == 0) {
            struct tcp_congestion_ops *ca;
            list_for_each_entry_rcu(ca, &tcp_cong_list, list) ca->flags &= ~TCP_CONG_NON_RESTRICTED;
            while ((name = strsep(&val, " ")) && *name) {
                ca = tcp_ca_find(name);
                WARN_ON(!ca);
                if (ca)
                    ca->flags |= TCP_CONG_NON_RESTRICTED;
            }
        }
    }
    kfree(saved_clone);
    return ret;
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_dst_locked)
        return -EPERM;
    rcu_read_lock();
    struct tcp_congestion_ops *ca = tcp_ca_find_autoload(name);
    int err = 0;
    if (ca == icsk->icsk_ca_ops) {
        icsk->icsk_ca_setsockopt = 1;
    } else if (!ca) {
        err = -ENOENT;
    } else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) || capable(CAP_NET_ADMIN))) {
        err = -EPERM;
    } else if (!tcp_ca_pin(ca)) {
        err = -EBUSY;
    } else {
        tcp_cleanup_congestion_control(sk);
        icsk->icsk_ca_ops = ca;
        icsk->icsk_ca_setsockopt = 1;
        memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
        if (sk->sk_state != TCP_CLOSE && ca->init)
            ca->init(sk);
    }
    rcu_read_unlock();
    return err;
}

bool tcp_is_cwnd_limited(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    // In slow start the window may double from what was last in flight.
    if (tp->snd_cwnd <= tp->snd_ssthresh)
        return tp->snd_cwnd < 2 * tp->max_packets_out;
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
    .flags = TCP_CONG_NON_RESTRICTED,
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

// CUBIC registers after Reno; once every algorithm is in, it becomes the
// default.
extern "C" int __init tcp_congestion_default(void) { return tcp_set_default_congestion_control("cubic"); }
late_initcall(tcp_congestion_default);
