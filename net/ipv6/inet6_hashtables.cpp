// Connection lookups and connect-time hashing for IPv6 socks, in the same
// established, listening and bind tables as IPv4 socks.
#include <net/ipv6.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <vexlo/jhash.h>
#include <vexlo/random.h>

namespace {

// Secrets for the established hash and for the remote address's part of
// it: drawn on first use, kept for the life of the system (0: not yet).
u32 inet6_ehash_secret, ipv6_hash_secret;

u32 secret(u32 *slot)
{
    u32 v = READ_ONCE(*slot);
    if (likely(v))
        return v;
    u32 fresh;
    do
        get_random_bytes(&fresh, sizeof(fresh));
    while (!fresh);
    const u32 old = cmpxchg(slot, 0u, fresh);
    return old ? old : fresh;
}

inline const struct in6_addr *v6_daddr(const struct sock *sk)
{
    return reinterpret_cast<const struct in6_addr *>(sk->sk_v6_daddr);
}
inline const struct in6_addr *v6_rcv_saddr(const struct sock *sk)
{
    return reinterpret_cast<const struct in6_addr *>(sk->sk_v6_rcv_saddr);
}

u32 port_pair(u16 sport, u16 hnum)
{
    struct sock_common c;
    c.skc_dport = sport;
    c.skc_num = hnum;
    return c.skc_portpair;
}

inline bool inet6_match(const struct sock *sk, struct net *net, const struct in6_addr *saddr,
                        const struct in6_addr *daddr, u32 ports, int dif)
{
    return sock_net(sk) == net && sk->sk_portpair == ports && sk->sk_family == AF_INET6 &&
           ipv6_addr_equal(v6_daddr(sk), saddr) && ipv6_addr_equal(v6_rcv_saddr(sk), daddr) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// A listener's fitness: 1 for the port, one more for each exact binding
// (address, device); -1 when it cannot take the segment. IPv4 socks never
// qualify.
int compute_score(struct sock *sk, struct net *net, u16 hnum, const struct in6_addr *daddr, int dif)
{
    int score = -1;
    if (sock_net(sk) == net && sk->sk_num == hnum && sk->sk_family == AF_INET6) {
        score = 1;
        if (!ipv6_addr_any(v6_rcv_saddr(sk))) {
            if (!ipv6_addr_equal(v6_rcv_saddr(sk), daddr))
                return -1;
            score++;
        }
        if (sk->sk_bound_dev_if) {
            if (sk->sk_bound_dev_if != dif)
                return -1;
            score++;
        }
    }
    return score;
}

inline u32 next_pseudo_random32(u32 seed) { return seed * 1664525u + 1013904223u; }

}  // namespace

extern "C" {

u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
                  u16 fport)
{
    (void)net;
    const u32 fhash = jhash_3words(faddr->s6_addr32[0] ^ faddr->s6_addr32[1], faddr->s6_addr32[2],
                                   faddr->s6_addr32[3], secret(&ipv6_hash_secret));
    // Only the last word of the local address enters the hash.
    return jhash_3words(laddr->s6_addr32[3], fhash, ((u32)lport << 16) | fport, secret(&inet6_ehash_secret));
}

struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                        const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
                                        u16 hnum, int dif)
{
    const u32 ports = port_pair(sport, hnum);
    const u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
    const unsigned int slot = hash & hashinfo->ehash_mask;
    struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
    struct sock *sk;
    struct hlist_nulls_node *node;
    rcu_read_lock();
begin:
    hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, sk_nulls_node) {
        if (sk->sk_hash != hash)
            continue;
        if (!inet6_match(sk, net, saddr, daddr, ports, dif))
            continue;
        if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt))) {
            sk = nullptr;
            goto out;
        }
        // Freed and reused between the test and the reference.
        if (unlikely(sk->sk_hash != hash || !inet6_match(sk, net, saddr, daddr, ports, dif))) {
            sock_gen_put(sk);
            goto begin;
        }
        goto out;
    }
    if (get_nulls_value(node) != slot)
        goto begin;
    sk = nullptr;
out:
    rcu_read_unlock();
    return sk;
}

struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                                   u16 sport, const struct in6_addr *daddr, u16 hnum, int dif)
{
    const unsigned int bucket = (unsigned int)inet_lhashfn(hnum);
    struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[bucket];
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
            hiscore = score;
            result = sk;
            reuseport = sk->sk_reuseport;
            if (reuseport) {
                phash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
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

struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                          u16 sport, const struct in6_addr *daddr, u16 dport, int dif)
{
    local_bh_disable();
    struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif);
    if (!sk)
        sk = inet6_lookup_listener(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif);
    local_bh_enable();
    return sk;
}

// Whether the connecting sock's four-tuple on lport is free; if so it is
// hashed under the chain's lock. A remnant of the same four-tuple is taken
// over when the protocol allows it.
int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                              struct inet_timewait_sock **twp)
{
    struct inet_hashinfo *hinfo = death_row->hashinfo;
    struct inet_sock *inet = inet_sk(sk);
    const struct in6_addr *daddr = v6_rcv_saddr(sk), *saddr = v6_daddr(sk);
    const int dif = sk->sk_bound_dev_if;
    struct net *net = sock_net(sk);
    const u32 ports = port_pair(inet->inet_dport, lport);
    const u32 hash = inet6_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
    struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
    spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
    struct inet_timewait_sock *tw = nullptr;
    struct sock *sk2;
    struct hlist_nulls_node *node;
    int twrefcnt = 0;

    spin_lock(lock);
    hlist_nulls_for_each_entry(sk2, node, &head->chain, sk_nulls_node) {
        if (sk2->sk_hash != hash || !inet6_match(sk2, net, saddr, daddr, ports, dif))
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
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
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

int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
    u32 port_offset = 0;
    if (!inet_sk(sk)->inet_num)
        port_offset = secure_ipv6_port_ephemeral(sk->sk_v6_rcv_saddr, sk->sk_v6_daddr, inet_sk(sk)->inet_dport);
    return __inet_hash_connect(death_row, sk, port_offset, __inet6_check_established);
}

}  // extern "C"
