// Time-wait remnants: the small record that keeps a closed connection's
// four-tuple in the established table and its port in the bind table,
// in place of the full sock, until its timer ends it.
//
// References: an installed remnant holds one for its bind-bucket entry,
// one for its established-chain entry, one for its pending timer, and one
// for whoever installed it; lookups add temporary ones.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/bug.h>
#include <vexlo/module.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

struct inet_timewait_death_row tcp_death_row = {
    .tw_count = ATOMIC_INIT(0),
    .hashinfo = &tcp_hashinfo,
    .sysctl_tw_recycle = 0,
    .sysctl_max_tw_buckets = 16384,
};

void inet_twsk_free(struct inet_timewait_sock *tw)
{
    struct proto *prot = tw->tw_prot;
    struct module *owner = prot->owner;
    if (prot->twsk_prot->twsk_destructor)
        prot->twsk_prot->twsk_destructor(reinterpret_cast<struct sock *>(tw));
    kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
    module_put(owner);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
    if (atomic_dec_and_test(&tw->tw_refcnt))
        inet_twsk_free(tw);
}

// Off its established chain; the caller holds the chain's lock and drops
// the chain's reference (returned as 1) after unlocking.
int inet_twsk_unhash(struct inet_timewait_sock *tw)
{
    if (hlist_nulls_unhashed(&tw->tw_node))
        return 0;
    hlist_nulls_del_init_rcu(&tw->tw_node);
    return 1;
}

// Off its bind bucket, which goes when nobody else owns the port; the
// caller holds the bind head's lock and drops the reference (returned as
// 1) afterwards.
int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
    struct inet_bind_bucket *tb = tw->tw_tb;
    if (!tb)
        return 0;
    hlist_del_init(&tw->tw_bind_node);
    tw->tw_tb = nullptr;
    inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
    return 1;
}

namespace {

// Out of both tables, then the timer's reference goes.
void inet_twsk_kill(struct inet_timewait_sock *tw)
{
    struct inet_hashinfo *h = tw->tw_dr->hashinfo;
    int refcnt;
    {
        tcp_bh_guard g(*inet_ehash_lockp(h, tw->tw_hash));
        refcnt = inet_twsk_unhash(tw);
    }
    {
        struct inet_bind_hashbucket *bhead = &h->bhash[inet_bhashfn(tw->tw_num, h->bhash_size)];
        tcp_bh_guard g(bhead->lock);
        refcnt += inet_twsk_bind_unhash(tw, h);
    }
    BUG_ON(refcnt >= atomic_read(&tw->tw_refcnt));
    atomic_sub(refcnt, &tw->tw_refcnt);
    atomic_dec(&tw->tw_dr->tw_count);
    inet_twsk_put(tw);
}

}  // namespace

void tw_timer_handler(unsigned long data)
{
    auto *tw = reinterpret_cast<struct inet_timewait_sock *>(data);
    if (tw->tw_kill)
        NET_INC_STATS(TCPEXT_MIB_TWKILLED);
    else
        NET_INC_STATS(TCPEXT_MIB_TW);
    inet_twsk_kill(tw);
}

// A remnant copied from sk, with no references yet: it must not be found
// with a count above zero before it is complete.
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr, int state)
{
    if (atomic_read(&dr->tw_count) >= dr->sysctl_max_tw_buckets)
        return nullptr;
    struct timewait_sock_ops *ops = sk->sk_prot->twsk_prot;
    auto *tw = static_cast<struct inet_timewait_sock *>(kmem_cache_alloc(ops->twsk_slab, GFP_ATOMIC));
    if (!tw)
        return nullptr;
    const struct inet_sock *inet = inet_sk(sk);
    // The chain link's forward pointer is left alone: a lock-free reader
    // may still stand on this memory from its previous life.
    tw->tw_dr = dr;
    tw->tw_daddr = inet->inet_daddr;
    tw->tw_rcv_saddr = inet->inet_rcv_saddr;
    tw->tw_bound_dev_if = sk->sk_bound_dev_if;
    tw->tw_tos = inet->tos;
    tw->tw_num = inet->inet_num;
    tw->tw_state = TCP_TIME_WAIT;
    tw->tw_substate = (unsigned char)state;
    tw->tw_sport = inet->inet_sport;
    tw->tw_dport = inet->inet_dport;
    tw->tw_family = sk->sk_family;
    tw->tw_reuse = sk->sk_reuse;
    tw->__tw_common.skc_reuseport = 0;
    tw->tw_hash = sk->sk_hash;
    tw->tw_ipv6only = 0;
    tw->tw_transparent = inet->transparent;
    tw->tw_flowlabel = 0;
    tw->tw_kill = 0;
    tw->tw_timeout = 0;
    tw->tw_rcv_wscale = 0;
    tw->tw_prot = sk->sk_prot;
    tw->tw_net = sock_net(sk);
    memcpy(tw->__tw_common.skc_v6_daddr, sk->sk_v6_daddr, sizeof(sk->sk_v6_daddr));
    memcpy(tw->__tw_common.skc_v6_rcv_saddr, sk->sk_v6_rcv_saddr, sizeof(sk->sk_v6_rcv_saddr));
    atomic64_set(&tw->tw_cookie, atomic64_read(&sk->sk_cookie));
    tw->tw_bind_node.next = nullptr;
    tw->tw_bind_node.pprev = nullptr;
    tw->tw_node.pprev = nullptr;
    tw->tw_tb = nullptr;
    setup_timer(&tw->tw_timer, tw_timer_handler, reinterpret_cast<unsigned long>(tw));
    smp_wmb();
    atomic_set(&tw->tw_refcnt, 0);
    __module_get(tw->tw_prot->owner);
    return tw;
}

// The remnant joins sk's bind bucket, then takes sk's place in its
// established chain; between the two steps one of them always holds the
// four-tuple for lookups.
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo)
{
    const struct inet_sock *inet = inet_sk(sk);
    {
        struct inet_bind_hashbucket *bhead = &hashinfo->bhash[inet_bhashfn(inet->inet_num, hashinfo->bhash_size)];
        tcp_bh_guard g(bhead->lock);
        tw->tw_tb = inet_csk(sk)->icsk_bind_hash;
        WARN_ON(!tw->tw_tb);
        if (tw->tw_tb)
            hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
    }
    bool removed = false;
    {
        tcp_bh_guard g(*inet_ehash_lockp(hashinfo, sk->sk_hash));
        atomic_set(&tw->tw_refcnt, 4);
        hlist_nulls_add_head_rcu(&tw->tw_node, &inet_ehash_bucket(hashinfo, sk->sk_hash)->chain);
        if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
            hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
            removed = true;
        }
        if (removed)
            sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
}

// Arms (rearm false) or moves (rearm true) the remnant's timer. A short
// wait marks it killed early rather than run out; moving never revives a
// timer that already fired or was stopped.
void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm)
{
    tw->tw_kill = timeo <= 4 * HZ;
    if (!rearm) {
        BUG_ON(mod_timer_pinned(&tw->tw_timer, jiffies + (unsigned long)timeo));
        atomic_inc(&tw->tw_dr->tw_count);
    } else {
        (void)mod_timer_pending(&tw->tw_timer, jiffies + (unsigned long)timeo);
    }
}

void inet_twsk_deschedule(struct inet_timewait_sock *tw)
{
    if (del_timer(&tw->tw_timer))
        inet_twsk_kill(tw);
}

// Kills the remnants of one family whose namespace is being dismantled.
// The one namespace of this system is never dismantled.
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *, int family)
{
    for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
        struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
        cond_resched();
restart_rcu:
        rcu_read_lock();
restart:
        struct sock *sk;
        struct hlist_nulls_node *node;
        hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, sk_nulls_node) {
            struct inet_timewait_sock *tw = inet_twsk(sk);
            if (sk->sk_state != TCP_TIME_WAIT || tw->tw_family != family ||
                atomic_read(&tw->tw_net->count))
                continue;
            if (unlikely(!atomic_inc_not_zero(&tw->tw_refcnt)))
                continue;
            if (unlikely(sk->sk_state != TCP_TIME_WAIT || tw->tw_family != family ||
                         atomic_read(&tw->tw_net->count))) {
                inet_twsk_put(tw);
                goto restart;
            }
            rcu_read_unlock();
            local_bh_disable();
            inet_twsk_deschedule(tw);
            local_bh_enable();
            inet_twsk_put(tw);
            goto restart_rcu;
        }
        if (get_nulls_value(node) != slot)
            goto restart;
        rcu_read_unlock();
    }
}

}  // extern "C"
