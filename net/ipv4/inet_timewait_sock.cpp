// Time-wait remnants: the small record that keeps a closed connection's
// port pair and answers its late segments until its timer ends it, in
// place of the full sock.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/slab.h>

extern "C" {

struct inet_timewait_sock_death_row tcp_death_row = {
    .tw_count = 0,
    .sysctl_max_tw_buckets = 4096,
    .hashinfo = &tcp_hashinfo,
};

void inet_twsk_put(struct inet_timewait_sock *tw)
{
    if (atomic_dec_and_test(&tw->tw_refcnt))
        kfree(tw);
}

namespace {

// Out of both tables; each step happens once whoever comes first.
void inet_twsk_kill(struct inet_timewait_sock *tw)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    u32 hash = inet_ehashfn(tw->tw_rcv_saddr, tw->tw_num, tw->tw_daddr, tw->tw_dport);
    bool unhashed = false;
    {
        tcp_bh_guard g(*inet_ehash_lockp(h, hash));
        if (tw->tw_hashed) {
            hlist_del_init(&tw->tw_node);
            tw->tw_hashed = 0;
            unhashed = true;
        }
    }
    {
        struct inet_bind_hashbucket *bhead = &h->bhash[inet_bhashfn(tw->tw_num, h->bhash_size)];
        tcp_bh_guard g(bhead->lock);
        if (tw->tw_tb) {
            hlist_del_init(&tw->tw_bind_node);
            inet_bind_bucket_destroy(tw->tw_tb);
            tw->tw_tb = nullptr;
        }
    }
    if (unhashed)
        inet_twsk_put(tw);
}

void inet_twsk_expire(unsigned long data)
{
    auto *tw = reinterpret_cast<struct inet_timewait_sock *>(data);
    inet_twsk_kill(tw);
    local_bh_disable();
    tcp_death_row.tw_count--;
    local_bh_enable();
    NET_INC_STATS(LINUX_MIB_TW);
    inet_twsk_put(tw);
}

}  // namespace

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, int state)
{
    if (tcp_death_row.tw_count >= tcp_death_row.sysctl_max_tw_buckets)
        return nullptr;
    auto *tw = static_cast<struct inet_timewait_sock *>(kzalloc(sizeof(struct inet_timewait_sock), GFP_ATOMIC));
    if (!tw)
        return nullptr;
    const struct inet_sock *inet = inet_sk(sk);
    tw->tw_family = sk->sk_family;
    tw->tw_state = TCP_TIME_WAIT;
    tw->tw_substate = (unsigned char)state;
    tw->tw_bound_dev_if = sk->sk_bound_dev_if;
    tw->tw_daddr = inet->inet_daddr;
    tw->tw_rcv_saddr = inet->inet_rcv_saddr;
    tw->tw_dport = inet->inet_dport;
    tw->tw_num = inet->inet_num;
    tw->tw_sport = inet->inet_sport;
    tw->tw_tos = inet->tos;
    tw->tw_reuse = sk->sk_reuse;
    atomic_set(&tw->tw_refcnt, 0);
    setup_timer(&tw->tw_timer, inet_twsk_expire, reinterpret_cast<unsigned long>(tw));
    return tw;
}

// The remnant takes the sock's place in the bind bucket and the
// established hash in one step for lookups.
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *h)
{
    {
        struct inet_bind_hashbucket *bhead = &h->bhash[inet_bhashfn(tw->tw_num, h->bhash_size)];
        tcp_bh_guard g(bhead->lock);
        tw->tw_tb = inet_csk(sk)->icsk_bind_hash;
        if (tw->tw_tb)
            hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->tw_owners);
    }
    u32 hash = inet_sk_ehashfn(sk);
    bool removed = false;
    {
        tcp_bh_guard g(*inet_ehash_lockp(h, hash));
        hlist_add_head(&tw->tw_node, &inet_ehash_bucket(h, hash)->twchain);
        tw->tw_hashed = 1;
        atomic_set(&tw->tw_refcnt, 1);  // the hash's
        if (!sk_unhashed(sk)) {
            hlist_del_init(&sk->sk_node);
            removed = true;
        }
    }
    if (removed) {
        local_bh_disable();
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        local_bh_enable();
    }
}

void inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo)
{
    if (!mod_timer(&tw->tw_timer, jiffies + (unsigned long)timeo)) {
        atomic_inc(&tw->tw_refcnt);
        local_bh_disable();
        tcp_death_row.tw_count++;
        local_bh_enable();
    }
}

void inet_twsk_deschedule(struct inet_timewait_sock *tw)
{
    if (del_timer(&tw->tw_timer)) {
        inet_twsk_kill(tw);
        local_bh_disable();
        tcp_death_row.tw_count--;
        local_bh_enable();
        inet_twsk_put(tw);
    }
}

void inet_twsk_purge(struct inet_hashinfo *h)
{
    for (unsigned int i = 0; i <= h->ehash_mask; i++) {
        for (;;) {
            struct inet_timewait_sock *tw = nullptr;
            {
                tcp_bh_guard g(*inet_ehash_lockp(h, i));
                if (!hlist_empty(&h->ehash[i].twchain)) {
                    tw = hlist_entry(h->ehash[i].twchain.first, struct inet_timewait_sock, tw_node);
                    atomic_inc(&tw->tw_refcnt);
                }
            }
            if (!tw)
                break;
            inet_twsk_deschedule(tw);
            inet_twsk_put(tw);
        }
    }
}

}  // extern "C"
