// The connection hash tables: established connections and time-wait
// remnants side by side by their four-tuple, listeners by local port, and
// the bind buckets that own each local port; lock-free lookups for
// arriving segments and the choice of a local port for an active open.
#include "ipv4_internal.h"

#include <net/ipv6.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <vexlo/jhash.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>

namespace {

// The secret behind the established hash: drawn on first use and kept for
// the life of the system (never 0, which marks it not drawn yet); two
// first users racing agree on whichever value lands first.
u32 inet_ehash_secret;

u32 ehash_secret()
{
    u32 v = READ_ONCE(inet_ehash_secret);
    if (likely(v))
        return v;
    u32 fresh;
    do
        get_random_bytes(&fresh, sizeof(fresh));
    while (!fresh);
    u32 old = cmpxchg(&inet_ehash_secret, 0u, fresh);
    return old ? old : fresh;
}

// The address pair and port pair as one word each, laid out as a common
// part holds them: the remote side first, the local side second.
u64 addr_cookie(u32 saddr, u32 daddr)
{
    struct sock_common c;
    c.skc_daddr = saddr;
    c.skc_rcv_saddr = daddr;
    return c.skc_addrpair;
}

u32 port_pair(u16 sport, u16 hnum)
{
    struct sock_common c;
    c.skc_dport = sport;
    c.skc_num = hnum;
    return c.skc_portpair;
}

inline bool inet_match(const struct sock *sk, struct net *net, u64 acookie, u32 ports, int dif)
{
    return sk->sk_addrpair == acookie && sk->sk_portpair == ports &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && sock_net(sk) == net;
}

inline struct inet_hashinfo *sk_hashinfo(const struct sock *sk)
{
    return static_cast<struct inet_hashinfo *>(sk->sk_prot->h);
}

// A listener's fitness for a segment: more exact bindings score higher;
// an IPv4 sock beats an IPv6 one of equal binding; -1 when it cannot take
// the segment.
int compute_score(struct sock *sk, struct net *net, u16 hnum, u32 daddr, int dif)
{
    int score = -1;
    if (sock_net(sk) == net && sk->sk_num == hnum && !sk->sk_ipv6only) {
        u32 rcv_saddr = sk->sk_rcv_saddr;
        score = sk->sk_family == PF_INET ? 2 : 1;
        if (rcv_saddr) {
            if (rcv_saddr != daddr)
                return -1;
            score += 4;
        }
        if (sk->sk_bound_dev_if) {
            if (sk->sk_bound_dev_if != dif)
                return -1;
            score += 4;
        }
    }
    return score;
}

inline u32 next_pseudo_random32(u32 seed) { return seed * 1664525u + 1013904223u; }

// Publishes a node at a chain's head: complete before readers can see it.
inline void sk_nulls_add_node_rcu(struct sock *sk, struct hlist_nulls_head *head)
{
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, head);
}

// Unlinks a node; a reader standing on it walks on to its old successor.
inline bool sk_nulls_del_node_init_rcu(struct sock *sk)
{
    if (hlist_nulls_unhashed(&sk->sk_nulls_node))
        return false;
    hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
    return true;
}

struct inet_bind_bucket *bind_bucket_find(struct inet_bind_hashbucket *head, struct net *net, unsigned short port)
{
    struct inet_bind_bucket *tb;
    hlist_for_each_entry(tb, &head->chain, node) {
        if (tb->ib_net == net && tb->port == port)
            return tb;
    }
    return nullptr;
}

// Where the connect search starts its next walk: shared by every
// connecting sock, updated without a lock of its own (a lost increment
// only moves the next start).
u32 hash_connect_hint;

}  // namespace

extern "C" {

struct inet_hashinfo tcp_hashinfo;

u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport)
{
    return jhash_3words(laddr, faddr, ((u32)lport << 16) | fport, ehash_secret());
}

// An IPv6 sock hashes by its IPv6 addresses unless its peer is an IPv4
// address in mapped form.
u32 sk_ehashfn(const struct sock *sk)
{
    if (sk->sk_family == AF_INET6 &&
        !(sk->sk_v6_daddr[0] == 0 && sk->sk_v6_daddr[1] == 0 && sk->sk_v6_daddr[2] == htonl(0x0000ffff)))
        return inet6_ehashfn(sock_net(sk), reinterpret_cast<const struct in6_addr *>(sk->sk_v6_rcv_saddr),
                             sk->sk_num, reinterpret_cast<const struct in6_addr *>(sk->sk_v6_daddr),
                             sk->sk_dport);
    return inet_ehashfn(sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
}

void inet_hashinfo_init(struct inet_hashinfo *h)
{
    atomic_set(&h->bsockets, 0);
    for (unsigned int i = 0; i < INET_LHTABLE_SIZE; i++) {
        spin_lock_init(&h->listening_hash[i].lock);
        INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, i + LISTENING_NULLS_BASE);
    }
}

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
                                                 struct inet_bind_hashbucket *head, unsigned short snum)
{
    auto *tb = static_cast<struct inet_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));
    if (!tb)
        return nullptr;
    tb->ib_net = net;
    tb->port = snum;
    tb->fastreuse = 0;
    tb->fastreuseport = 0;
    tb->fastuid = 0;
    tb->num_owners = 0;
    INIT_HLIST_HEAD(&tb->owners);
    hlist_add_head(&tb->node, &head->chain);
    return tb;
}

// Frees a bucket nobody owns any more; the caller holds its chain lock.
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
    if (hlist_empty(&tb->owners)) {
        hlist_del(&tb->node);
        kmem_cache_free(cachep, tb);
    }
}

void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum)
{
    atomic_inc(&sk_hashinfo(sk)->bsockets);
    inet_sk(sk)->inet_num = snum;
    hlist_add_head(&sk->sk_bind_node, &tb->owners);
    tb->num_owners++;
    inet_csk(sk)->icsk_bind_hash = tb;
}

void inet_put_port(struct sock *sk)
{
    struct inet_hashinfo *h = sk_hashinfo(sk);
    local_bh_disable();
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(inet_sk(sk)->inet_num, h->bhash_size)];
    spin_lock(&head->lock);
    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    if (tb) {
        atomic_dec(&h->bsockets);
        hlist_del_init(&sk->sk_bind_node);
        tb->num_owners--;
        inet_csk(sk)->icsk_bind_hash = nullptr;
        inet_sk(sk)->inet_num = 0;
        inet_bind_bucket_destroy(h->bind_bucket_cachep, tb);
    }
    spin_unlock(&head->lock);
    local_bh_enable();
}

// An accepted child takes its listener's port binding. A connection
// redirected to a listener on another port binds the child to the port
// the connection really uses.
int __inet_inherit_port(struct sock *sk, struct sock *child)
{
    struct inet_hashinfo *h = sk_hashinfo(sk);
    unsigned short port = inet_sk(child)->inet_num;
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
    spin_lock(&head->lock);
    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    if (tb->port != port) {
        tb = bind_bucket_find(head, sock_net(sk), port);
        if (!tb) {
            tb = inet_bind_bucket_create(h->bind_bucket_cachep, sock_net(sk), head, port);
            if (!tb) {
                spin_unlock(&head->lock);
                return -ENOMEM;
            }
        }
    }
    inet_bind_hash(child, tb, port);
    spin_unlock(&head->lock);
    return 0;
}

// Puts a sock that is not listening in the established table; a remnant
// it replaces leaves the same chain under the same lock. Returns the
// number of references the caller must drop on that remnant.
int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw)
{
    struct inet_hashinfo *h = sk_hashinfo(sk);
    int twrefcnt = 0;
    WARN_ON(!sk_unhashed(sk));
    sk->sk_hash = sk_ehashfn(sk);
    struct inet_ehash_bucket *head = inet_ehash_bucket(h, sk->sk_hash);
    spinlock_t *lock = inet_ehash_lockp(h, sk->sk_hash);
    spin_lock(lock);
    sk_nulls_add_node_rcu(sk, &head->chain);
    if (tw) {
        WARN_ON(sk->sk_hash != tw->tw_hash);
        twrefcnt = inet_twsk_unhash(tw);
    }
    spin_unlock(lock);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return twrefcnt;
}

void __inet_hash(struct sock *sk, struct inet_timewait_sock *tw)
{
    if (sk->sk_state != TCP_LISTEN) {
        (void)__inet_hash_nolisten(sk, tw);
        return;
    }
    WARN_ON(!sk_unhashed(sk));
    struct inet_listen_hashbucket *ilb = &sk_hashinfo(sk)->listening_hash[inet_lhashfn(sk->sk_num)];
    spin_lock(&ilb->lock);
    sk_nulls_add_node_rcu(sk, &ilb->head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock(&ilb->lock);
}

void inet_hash(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    local_bh_disable();
    __inet_hash(sk, nullptr);
    local_bh_enable();
}

void inet_unhash(struct sock *sk)
{
    if (sk_unhashed(sk))
        return;
    struct inet_hashinfo *h = sk_hashinfo(sk);
    spinlock_t *lock;
    if (sk->sk_state == TCP_LISTEN)
        lock = &h->listening_hash[inet_lhashfn(sk->sk_num)].lock;
    else
        lock = inet_ehash_lockp(h, sk->sk_hash);
    spin_lock_bh(lock);
    if (sk_nulls_del_node_init_rcu(sk))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    spin_unlock_bh(lock);
}

// The connection or remnant of a segment's four-tuple, with a reference
// taken; the caller tells the two apart by the state.
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *h, u32 saddr, u16 sport, u32 daddr,
                                       u16 hnum, int dif)
{
    const u64 acookie = addr_cookie(saddr, daddr);
    const u32 ports = port_pair(sport, hnum);
    const u32 hash = inet_ehashfn(daddr, hnum, saddr, sport);
    const unsigned int slot = hash & h->ehash_mask;
    struct inet_ehash_bucket *head = &h->ehash[slot];
    struct sock *sk;
    struct hlist_nulls_node *node;
    rcu_read_lock();
begin:
    hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, sk_nulls_node) {
        if (sk->sk_hash != hash)
            continue;
        if (likely(inet_match(sk, net, acookie, ports, dif))) {
            if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt))) {
                sk = nullptr;
                goto out;
            }
            // The node may have been freed and reused between the test
            // and the reference.
            if (unlikely(sk->sk_hash != hash || !inet_match(sk, net, acookie, ports, dif))) {
                sock_gen_put(sk);
                goto begin;
            }
            goto out;
        }
    }
    // Carried onto another chain by a node that moved: walk again.
    if (get_nulls_value(node) != slot)
        goto begin;
    sk = nullptr;
out:
    rcu_read_unlock();
    return sk;
}

// The best listener for a segment. Among equally good listeners that
// share their port, the four-tuple picks one, each with the same chance,
// and always the same one while the set is unchanged.
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *h, u32 saddr, u16 sport, u32 daddr,
                                    u16 hnum, int dif)
{
    const unsigned int bucket = inet_lhashfn(hnum);
    struct inet_listen_hashbucket *ilb = &h->listening_hash[bucket];
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    int score, hiscore, matches = 0;
    bool reuseport = false;
    u32 phash = 0;
    rcu_read_lock();
begin:
    result = nullptr;
    hiscore = 0;
    hlist_nulls_for_each_entry_rcu(sk, node, &ilb->head, sk_nulls_node) {
        score = compute_score(sk, net, hnum, daddr, dif);
        if (score > hiscore) {
            result = sk;
            hiscore = score;
            reuseport = sk->sk_reuseport;
            if (reuseport) {
                phash = inet_ehashfn(daddr, hnum, saddr, sport);
                matches = 1;
            }
        } else if (score == hiscore && reuseport) {
            matches++;
            if ((u32)(((u64)phash * (u32)matches) >> 32) == 0)
                result = sk;
            phash = next_pseudo_random32(phash);
        }
    }
    if (get_nulls_value(node) != bucket + LISTENING_NULLS_BASE)
        goto begin;
    if (result) {
        if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt))) {
            result = nullptr;
        } else if (unlikely(compute_score(result, net, hnum, daddr, dif) < hiscore)) {
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}

// Whether the connecting sock's four-tuple on lport is free; if so the
// sock is hashed in the same step under the chain's lock. A remnant of
// the same four-tuple is taken over when the protocol allows it: handed
// back through twp, or killed here when the caller gave no place.
int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                             struct inet_timewait_sock **twp)
{
    struct inet_hashinfo *h = death_row->hashinfo;
    struct inet_sock *inet = inet_sk(sk);
    const u32 daddr = inet->inet_rcv_saddr, saddr = inet->inet_daddr;
    const int dif = sk->sk_bound_dev_if;
    struct net *net = sock_net(sk);
    const u64 acookie = addr_cookie(saddr, daddr);
    const u32 ports = port_pair(inet->inet_dport, lport);
    const u32 hash = inet_ehashfn(daddr, lport, saddr, inet->inet_dport);
    struct inet_ehash_bucket *head = inet_ehash_bucket(h, hash);
    spinlock_t *lock = inet_ehash_lockp(h, hash);
    struct inet_timewait_sock *tw = nullptr;
    struct sock *sk2;
    struct hlist_nulls_node *node;
    int twrefcnt = 0;

    spin_lock(lock);
    hlist_nulls_for_each_entry(sk2, node, &head->chain, sk_nulls_node) {
        if (sk2->sk_hash != hash || !inet_match(sk2, net, acookie, ports, dif))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
            const struct timewait_sock_ops *ops = sk->sk_prot->twsk_prot;
            tw = inet_twsk(sk2);
            if (ops && ops->twsk_unique && ops->twsk_unique(sk, sk2, twp))
                break;
        }
        spin_unlock(lock);
        return -EADDRNOTAVAIL;
    }
    inet->inet_num = lport;
    inet->inet_sport = htons(lport);
    sk->sk_hash = hash;
    WARN_ON(!sk_unhashed(sk));
    sk_nulls_add_node_rcu(sk, &head->chain);
    if (tw) {
        twrefcnt = inet_twsk_unhash(tw);
        NET_INC_STATS(TCPEXT_MIB_TWRECYCLED);
    }
    spin_unlock(lock);
    if (twrefcnt)
        inet_twsk_put(tw);
    sock_prot_inuse_add(net, sk->sk_prot, 1);
    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule(tw);
        inet_twsk_put(tw);
    }
    return 0;
}

int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
                        int (*check_established)(struct inet_timewait_death_row *, struct sock *, u16,
                                                 struct inet_timewait_sock **))
{
    struct inet_hashinfo *h = death_row->hashinfo;
    const unsigned short snum = inet_sk(sk)->inet_num;
    struct net *net = sock_net(sk);
    struct inet_bind_hashbucket *head;
    struct inet_bind_bucket *tb;
    int ret;

    if (!snum) {
        int low, high;
        inet_get_local_port_range(net, &low, &high);
        const int remaining = high - low + 1;
        if (remaining <= 0)
            return -EADDRNOTAVAIL;
        struct inet_timewait_sock *tw = nullptr;
        const u32 offset = READ_ONCE(hash_connect_hint) + port_offset;
        unsigned short port = 0;
        int i;
        local_bh_disable();
        for (i = 1; i <= remaining; i++) {
            port = (unsigned short)(low + (int)(((u32)i + offset) % (u32)remaining));
            if (inet_is_local_reserved_port(net, port))
                continue;
            head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
            spin_lock(&head->lock);
            tb = bind_bucket_find(head, net, port);
            if (tb) {
                // A port bound by a bind call is never shared with an
                // active open's choice.
                if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
                    goto next_port;
                WARN_ON(hlist_empty(&tb->owners));
                if (!check_established(death_row, sk, port, &tw))
                    goto ok;
                goto next_port;
            }
            tb = inet_bind_bucket_create(h->bind_bucket_cachep, net, head, port);
            if (!tb) {
                spin_unlock(&head->lock);
                local_bh_enable();
                return -EADDRNOTAVAIL;
            }
            tb->fastreuse = -1;
            tb->fastreuseport = -1;
            goto ok;
next_port:
            spin_unlock(&head->lock);
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;
ok:
        WRITE_ONCE(hash_connect_hint, READ_ONCE(hash_connect_hint) + (u32)i);
        {
            int twrefcnt = 0;
            inet_bind_hash(sk, tb, port);
            if (sk_unhashed(sk)) {
                inet_sk(sk)->inet_sport = htons(port);
                twrefcnt += __inet_hash_nolisten(sk, tw);
            }
            if (tw)
                twrefcnt += inet_twsk_bind_unhash(tw, h);
            spin_unlock(&head->lock);
            if (tw) {
                inet_twsk_deschedule(tw);
                // The unhookings above, and the checker's reference.
                for (twrefcnt++; twrefcnt > 0; twrefcnt--)
                    inet_twsk_put(tw);
            }
        }
        local_bh_enable();
        return 0;
    }

    // A port bound by the user: hashed at once when the sock is its only
    // owner, otherwise the four-tuple must be free.
    head = &h->bhash[inet_bhashfn(snum, h->bhash_size)];
    tb = inet_csk(sk)->icsk_bind_hash;
    spin_lock_bh(&head->lock);
    if (tb && tb->owners.first == &sk->sk_bind_node && !sk->sk_bind_node.next) {
        (void)__inet_hash_nolisten(sk, nullptr);
        spin_unlock_bh(&head->lock);
        return 0;
    }
    spin_unlock(&head->lock);
    ret = check_established(death_row, sk, snum, nullptr);
    local_bh_enable();
    return ret;
}

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
    u32 port_offset = 0;
    if (!inet_sk(sk)->inet_num) {
        const struct inet_sock *inet = inet_sk(sk);
        port_offset = secure_ipv4_port_ephemeral(inet->inet_rcv_saddr, inet->inet_daddr, inet->inet_dport);
    }
    return __inet_hash_connect(death_row, sk, port_offset, __inet_check_established);
}

// Drops a reference on any kind of table entry: a remnant, a pending
// request or a full sock, each freed its own way on the last.
void sock_gen_put(struct sock *sk)
{
    if (!atomic_dec_and_test(&sk->sk_refcnt))
        return;
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_free(inet_twsk(sk));
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        reqsk_free(reinterpret_cast<struct request_sock *>(sk));
    else
        sk_free(sk);
}

void sock_edemux(struct sk_buff *skb) { sock_gen_put(skb->sk); }

}  // extern "C"
