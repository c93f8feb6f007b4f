// The connection hash tables: established connections and time-wait
// remnants by their four-tuple, listeners by local port, and the bind
// buckets that own each local port; lookups for arriving segments and
// the choice of a local port for an active open.
#include "ipv4_internal.h"

#include <net/secure_seq.h>
#include <net/tcp.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>

namespace {

// Whether an entry of a chain is the connection of this four-tuple.
bool inet_match(const struct sock *sk, struct net *net, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
    const struct inet_sock *inet = inet_sk(sk);
    return sock_net(sk) == net && inet->inet_daddr == saddr && inet->inet_rcv_saddr == daddr &&
           inet->inet_dport == sport && inet->inet_num == hnum &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

bool inet_tw_match(const struct inet_timewait_sock *tw, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
    return tw->tw_daddr == saddr && tw->tw_rcv_saddr == daddr && tw->tw_dport == sport && tw->tw_num == hnum &&
           (!tw->tw_bound_dev_if || tw->tw_bound_dev_if == dif);
}

// A listener's fitness for a segment: more exact bindings score higher,
// -1 when it cannot take the segment.
int compute_score(struct sock *sk, struct net *net, u16 hnum, u32 daddr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    if (sock_net(sk) != net || inet->inet_num != hnum)
        return -1;
    int score = 1;
    if (inet->inet_rcv_saddr) {
        if (inet->inet_rcv_saddr != daddr)
            return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score += 4;
    }
    return score;
}

}  // namespace

extern "C" {

struct inet_hashinfo tcp_hashinfo;

void inet_hashinfo_init(struct inet_hashinfo *h)
{
    for (auto &lb : h->listening_hash) {
        spin_lock_init(&lb.lock);
        INIT_HLIST_HEAD(&lb.head);
    }
}

struct inet_bind_bucket *inet_bind_bucket_create(struct net *net, struct inet_bind_hashbucket *head,
                                                 unsigned short snum)
{
    auto *tb = static_cast<struct inet_bind_bucket *>(kzalloc(sizeof(struct inet_bind_bucket), GFP_ATOMIC));
    if (!tb)
        return nullptr;
    tb->ib_net = net;
    tb->port = snum;
    tb->fastreuse = 0;
    tb->fastreuseport = 0;
    INIT_HLIST_HEAD(&tb->owners);
    INIT_HLIST_HEAD(&tb->tw_owners);
    hlist_add_head(&tb->node, &head->chain);
    return tb;
}

// Frees a bucket nobody owns any more; the caller holds its chain lock.
void inet_bind_bucket_destroy(struct inet_bind_bucket *tb)
{
    if (hlist_empty(&tb->owners) && hlist_empty(&tb->tw_owners)) {
        hlist_del(&tb->node);
        kfree(tb);
    }
}

void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum)
{
    inet_sk(sk)->inet_num = snum;
    hlist_add_head(&inet_csk(sk)->icsk_bind_node, &tb->owners);
    tb->num_owners++;
    inet_csk(sk)->icsk_bind_hash = tb;
}

void inet_put_port(struct sock *sk)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(inet_sk(sk)->inet_num, h->bhash_size)];
    tcp_bh_guard g(head->lock);
    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    if (!tb)
        return;
    hlist_del_init(&inet_csk(sk)->icsk_bind_node);
    tb->num_owners--;
    inet_csk(sk)->icsk_bind_hash = nullptr;
    inet_sk(sk)->inet_num = 0;
    inet_bind_bucket_destroy(tb);
}

// A passive child shares its listener's port (and bucket).
int __inet_inherit_port(struct sock *sk, struct sock *child)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    unsigned short port = inet_sk(child)->inet_num;
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
    tcp_bh_guard g(head->lock);
    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    if (!tb || tb->port != port) {
        tb = nullptr;
        struct inet_bind_bucket *t;
        hlist_for_each_entry(t, &head->chain, node) {
            if (t->ib_net == sock_net(sk) && t->port == port) {
                tb = t;
                break;
            }
        }
        if (!tb) {
            tb = inet_bind_bucket_create(sock_net(sk), head, port);
            if (!tb)
                return -ENOMEM;
        }
    }
    inet_bind_hash(child, tb, port);
    return 0;
}

// Puts a connection in the established hash; a remnant it replaces
// leaves the hash at the same time.
void __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    u32 hash = inet_sk_ehashfn(sk);
    struct inet_ehash_bucket *head = inet_ehash_bucket(h, hash);
    spinlock_t *lock = inet_ehash_lockp(h, hash);
    {
        tcp_bh_guard g(*lock);
        hlist_add_head(&sk->sk_node, &head->chain);
        if (tw && tw->tw_hashed) {
            hlist_del_init(&tw->tw_node);
            tw->tw_hashed = 0;
        }
    }
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    local_bh_enable();
}

void inet_hash(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    if (sk->sk_state != TCP_LISTEN) {
        __inet_hash_nolisten(sk, nullptr);
        return;
    }
    struct inet_listen_hashbucket *ilb = &tcp_hashinfo.listening_hash[inet_lhashfn(inet_sk(sk)->inet_num)];
    {
        tcp_bh_guard g(ilb->lock);
        hlist_add_head(&sk->sk_node, &ilb->head);
    }
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    local_bh_enable();
}

void inet_unhash(struct sock *sk)
{
    if (sk_unhashed(sk))
        return;
    spinlock_t *lock;
    if (sk->sk_state == TCP_LISTEN)
        lock = &tcp_hashinfo.listening_hash[inet_lhashfn(inet_sk(sk)->inet_num)].lock;
    else
        lock = inet_ehash_lockp(&tcp_hashinfo, inet_sk_ehashfn(sk));
    bool done = false;
    {
        tcp_bh_guard g(*lock);
        if (!sk_unhashed(sk)) {
            hlist_del_init(&sk->sk_node);
            done = true;
        }
    }
    if (done) {
        local_bh_disable();
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        local_bh_enable();
    }
}

// The connection (with a reference) or remnant (with a reference, in
// *twp) of a segment's four-tuple.
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *h, u32 saddr, u16 sport, u32 daddr,
                                       u16 hnum, int dif, struct inet_timewait_sock **twp)
{
    u32 hash = inet_ehashfn(daddr, hnum, saddr, sport);
    struct inet_ehash_bucket *head = inet_ehash_bucket(h, hash);
    tcp_bh_guard g(*inet_ehash_lockp(h, hash));
    struct sock *sk;
    hlist_for_each_entry(sk, &head->chain, sk_node) {
        if (inet_match(sk, net, saddr, sport, daddr, hnum, dif)) {
            sock_hold(sk);
            return sk;
        }
    }
    if (twp) {
        struct inet_timewait_sock *tw;
        hlist_for_each_entry(tw, &head->twchain, tw_node) {
            if (inet_tw_match(tw, saddr, sport, daddr, hnum, dif)) {
                atomic_inc(&tw->tw_refcnt);
                *twp = tw;
                return nullptr;
            }
        }
    }
    return nullptr;
}

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *h, u32, u16, u32 daddr, u16 hnum,
                                    int dif)
{
    struct inet_listen_hashbucket *ilb = &h->listening_hash[inet_lhashfn(hnum)];
    tcp_bh_guard g(ilb->lock);
    struct sock *sk, *result = nullptr;
    int hiscore = 0;
    hlist_for_each_entry(sk, &ilb->head, sk_node) {
        int score = compute_score(sk, net, hnum, daddr, dif);
        if (score > hiscore) {
            result = sk;
            hiscore = score;
        }
    }
    if (result)
        sock_hold(result);
    return result;
}

}  // extern "C"

namespace {

// Whether the connecting sock's four-tuple is free on its chosen port;
// if so, it is hashed in the same step. A remnant of the same four-tuple
// may be taken over when the protocol allows it.
int __inet_check_established(struct inet_timewait_sock_death_row *, struct sock *sk, u16 lport,
                             struct inet_timewait_sock **twp)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    struct inet_sock *inet = inet_sk(sk);
    u32 daddr = inet->inet_rcv_saddr, saddr = inet->inet_daddr;
    int dif = sk->sk_bound_dev_if;
    u32 hash = inet_ehashfn(daddr, lport, saddr, inet->inet_dport);
    struct inet_ehash_bucket *head = inet_ehash_bucket(h, hash);
    spinlock_t *lock = inet_ehash_lockp(h, hash);
    struct inet_timewait_sock *tw = nullptr;
    spin_lock(lock);
    struct sock *sk2;
    hlist_for_each_entry(sk2, &head->chain, sk_node) {
        if (inet_match(sk2, sock_net(sk), saddr, inet->inet_dport, daddr, lport, dif)) {
            spin_unlock(lock);
            return -EADDRNOTAVAIL;
        }
    }
    struct inet_timewait_sock *t;
    hlist_for_each_entry(t, &head->twchain, tw_node) {
        if (inet_tw_match(t, saddr, inet->inet_dport, daddr, lport, dif)) {
            if (!tcp_twsk_unique(sk, t)) {
                spin_unlock(lock);
                return -EADDRNOTAVAIL;
            }
            tw = t;
            break;
        }
    }
    inet->inet_num = lport;
    inet->inet_sport = htons(lport);
    hlist_add_head(&sk->sk_node, &head->chain);
    if (tw) {
        hlist_del_init(&tw->tw_node);
        tw->tw_hashed = 0;
        NET_INC_STATS(LINUX_MIB_TWRECYCLED);
    }
    spin_unlock(lock);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    if (twp)
        *twp = tw;
    else if (tw)
        inet_twsk_deschedule(tw);
    return 0;
}

}  // namespace

extern "C" int inet_hash_connect(struct inet_timewait_sock_death_row *death_row, struct sock *sk)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    struct inet_sock *inet = inet_sk(sk);
    unsigned short snum = inet->inet_num;
    struct inet_timewait_sock *tw = nullptr;
    if (!snum) {
        int low, high;
        inet_get_local_port_range(sock_net(sk), &low, &high);
        if (high < low)
            return -EADDRNOTAVAIL;
        u32 remaining = (u32)(high - low) + 1;
        u32 offset = secure_ipv4_port_ephemeral(inet->inet_rcv_saddr, inet->inet_daddr, inet->inet_dport);
        static u32 hint;
        local_bh_disable();
        for (u32 i = 1; i <= remaining; i++) {
            u16 port = (u16)(low + (i + offset + hint) % remaining);
            struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
            spin_lock(&head->lock);
            struct inet_bind_bucket *tb = nullptr, *t;
            hlist_for_each_entry(t, &head->chain, node) {
                if (t->ib_net == sock_net(sk) && t->port == port) {
                    tb = t;
                    break;
                }
            }
            if (tb) {
                // A port bound by an explicit bind is never shared with
                // an active open's choice.
                if (tb->fastreuse >= 0) {
                    spin_unlock(&head->lock);
                    continue;
                }
                if (__inet_check_established(death_row, sk, port, &tw)) {
                    spin_unlock(&head->lock);
                    continue;
                }
            } else {
                tb = inet_bind_bucket_create(sock_net(sk), head, port);
                if (!tb) {
                    spin_unlock(&head->lock);
                    break;
                }
                tb->fastreuse = -1;
                if (__inet_check_established(death_row, sk, port, &tw)) {
                    inet_bind_bucket_destroy(tb);
                    spin_unlock(&head->lock);
                    continue;
                }
            }
            hint += i;
            inet_bind_hash(sk, tb, port);
            spin_unlock(&head->lock);
            if (tw)
                inet_twsk_deschedule(tw);
            local_bh_enable();
            return 0;
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;
    }
    // Bound by the user: the four-tuple must be free.
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(snum, h->bhash_size)];
    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    spin_lock_bh(&head->lock);
    if (tb && tb->owners.first == &inet_csk(sk)->icsk_bind_node && !inet_csk(sk)->icsk_bind_node.next && hlist_empty(&tb->tw_owners)) {
        __inet_hash_nolisten(sk, nullptr);
        spin_unlock_bh(&head->lock);
        return 0;
    }
    spin_unlock(&head->lock);
    int ret = __inet_check_established(death_row, sk, snum, nullptr);
    local_bh_enable();
    return ret;
}
