// UDP and UDP-Lite over IPv4: the port tables and the best-match lookup,
// binding and connecting, the send path (header, checksum or coverage),
// the receive path (checks, queueing, errors from ICMP), the datagram
// socket options and the /proc/net listings.
#include "ipv4_internal.h"

#include <net/igmp.h>
#include <net/ipv6.h>

#include <asm/uaccess.h>
#include <net/checksum.h>
#include <vexlo/bitmap.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/jhash.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/random.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

struct udp_sock_info {
    struct inet_sock inet;
    int pending;            // address family of corked frames waiting, or 0
    unsigned int corkflag;  // UDP_CORK set
    u8 encap_type;          // UDP_ENCAP kind, 0 for none
    u8 no_check6_tx : 1;    // zero checksums kept for IPv6 users
    u8 no_check6_rx : 1;
    u16 len;                // pending datagram length, header included
    u16 pcslen;             // UDP-Lite send coverage
    u16 pcrlen;             // UDP-Lite minimum receive coverage
    u8 pcflag;              // UDP-Lite: which coverages are set
    int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*encap_destroy)(struct sock *sk);
};
#define UDPLITE_BIT 0x1
#define UDPLITE_SEND_CC 0x2
#define UDPLITE_RECV_CC 0x4
static inline struct udp_sock_info *udp_sk(const struct sock *sk)
{
    return reinterpret_cast<struct udp_sock_info *>(const_cast<struct sock *>(sk));
}
static inline bool IS_UDPLITE(const struct sock *sk) { return udp_sk(sk)->pcflag != 0; }


extern "C" unsigned long sock_i_ino(struct sock *sk);

// A chain of socks; its end marker is the slot's own index, so a reader
// carried onto another chain by a reused sock notices and starts again.
struct udp_hash_slot {
    struct hlist_nulls_head head;
    int count;
    spinlock_t lock;
};

// The primary slots are keyed by local port, the secondary ones by bound
// address and port; one allocation holds both, primary first.
struct udp_table {
    struct udp_hash_slot *hash;
    struct udp_hash_slot *hash2;
    unsigned int mask;
    unsigned int log;
};

// What one /proc/net listing shows: its name, family and table.
struct udp_seq_afinfo {
    const char *name;
    int family;
    struct udp_table *udp_table;
    const struct file_operations *seq_fops;
};

extern "C" int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo);
extern "C" void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo);

// Tunables under /proc/sys/net/ipv4.
extern "C" {
extern bool udp_encap_needed;
void udp_encap_enable(void);
int sysctl_local_port_range[2] = {32768, 61000};
long sysctl_udp_mem[3] = {1024, 2048, 4096};
int sysctl_udp_rmem_min = 4096;
int sysctl_udp_wmem_min = 4096;
struct udp_table udp_table;
struct udp_table udplite_table;
}

namespace {

constexpr unsigned int UDP_HTABLE_SIZE_MIN = 256;
constexpr unsigned int UDP_HTABLE_SIZE_MAX = 65536;
// Past this many socks on a port's slot, the address-and-port table is
// worth a second hash.
constexpr int UDP_SLOT_LONG = 10;

unsigned long uhash_entries;

atomic_long_t udp_memory_allocated;

struct udp_table *udp_table_of(const struct sock *sk)
{
    return sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_table : &udp_table;
}

struct udp_hash_slot *udp_hashslot(struct udp_table *table, unsigned int num)
{
    return &table->hash[num & table->mask];
}
struct udp_hash_slot *udp_hashslot2(struct udp_table *table, unsigned int hash)
{
    return &table->hash2[hash & table->mask];
}

#define sk_nulls_for_each_rcu(sk, node, head) hlist_nulls_for_each_entry_rcu(sk, node, head, sk_nulls_node)
#define udp_portaddr_for_each_entry_rcu(sk, node, head) \
    hlist_nulls_for_each_entry_rcu(sk, node, head, sk_portaddr_node)
#define udp_portaddr_for_each_entry(sk, node, head) hlist_nulls_for_each_entry(sk, node, head, sk_portaddr_node)

// The address-and-port key: the bound address hashed, the port mixed in.
u32 udp4_portaddr_hash(u32 saddr, unsigned int port) { return jhash_1word(saddr, 0) ^ port; }

// A secret drawn once, on first use; two first users racing agree on
// whichever value lands first.
u32 draw_once(u32 *slot)
{
    u32 v = READ_ONCE(*slot);
    if (v)
        return v;
    u32 fresh;
    do
        get_random_bytes(&fresh, sizeof(fresh));
    while (!fresh);
    u32 old = cmpxchg(slot, 0u, fresh);
    return old ? old : fresh;
}

u32 udp_ehash_secret;
u32 udp_flow_secret;

u32 udp_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport)
{
    return jhash_3words(laddr, faddr, (u32)lport << 16 | fport, draw_once(&udp_ehash_secret));
}

// The conflict rule shared by both tables: `bitmap` non-null means "any
// port of this slot", each conflicting port marked by its position.
bool udp_conflicts(const struct sock *sk, const struct sock *sk2, unsigned short num, bool any_port,
                   int (*saddr_comp)(const struct sock *, const struct sock *))
{
    if (sock_net(sk2) != sock_net(sk) || sk2 == sk)
        return false;
    if (!any_port && sk2->sk_u16hashes[0] != num)
        return false;
    if (sk2->sk_reuse && sk->sk_reuse)
        return false;
    if (sk2->sk_bound_dev_if && sk->sk_bound_dev_if && sk2->sk_bound_dev_if != sk->sk_bound_dev_if)
        return false;
    if (sk2->sk_reuseport && sk->sk_reuseport &&
        sock_i_uid(const_cast<struct sock *>(sk2)) == sock_i_uid(const_cast<struct sock *>(sk)))
        return false;
    return saddr_comp(sk, sk2) != 0;
}

int udp_lib_lport_inuse(struct net *, unsigned short num, const struct udp_hash_slot *hslot,
                        unsigned long *bitmap, struct sock *sk,
                        int (*saddr_comp)(const struct sock *, const struct sock *), unsigned int log)
{
    struct sock *sk2;
    struct hlist_nulls_node *node;
    sk_nulls_for_each_rcu(sk2, node, &hslot->head) {
        if (!udp_conflicts(sk, sk2, num, bitmap != nullptr, saddr_comp))
            continue;
        if (!bitmap)
            return 1;
        __set_bit(sk2->sk_u16hashes[0] >> log, bitmap);
    }
    return 0;
}

// The same test on a secondary chain, whose socks are all of one address
// and port key; the caller holds the primary slot's lock.
int udp_lib_lport_inuse2(struct net *, unsigned short num, struct udp_hash_slot *hslot2, struct sock *sk,
                         int (*saddr_comp)(const struct sock *, const struct sock *))
{
    struct sock *sk2;
    struct hlist_nulls_node *node;
    int res = 0;
    vx::spin_guard g(hslot2->lock);
    udp_portaddr_for_each_entry(sk2, node, &hslot2->head) {
        if (udp_conflicts(sk, sk2, num, false, saddr_comp)) {
            res = 1;
            break;
        }
    }
    return res;
}

}  // namespace

extern "C" {

int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2)
{
    u32 a = inet_sk(const_cast<struct sock *>(sk1))->inet_rcv_saddr;
    u32 b = inet_sk(const_cast<struct sock *>(sk2))->inet_rcv_saddr;
    return !a || !b || a == b;
}

// Bind a sock to `snum`, or to a free port of the local range when 0.
// Returns 0, or 1 when the port is taken or none is left.
int udp_lib_get_port(struct sock *sk, unsigned short snum,
                     int (*saddr_comp)(const struct sock *, const struct sock *), unsigned int hash2_nulladdr)
{
    struct udp_table *udptable = udp_table_of(sk);
    struct net *net = sock_net(sk);
    struct udp_hash_slot *hslot;
    if (!snum) {
        int low, high;
        inet_get_local_port_range(net, &low, &high);
        unsigned int remaining = (unsigned)(high - low) + 1;
        u32 rand = prandom_u32();
        unsigned short first = (unsigned short)(((u64)rand * remaining >> 32) + (unsigned)low);
        // An odd multiple of the table size: every port of a slot is met
        // once before the walk comes back to its start.
        rand = (rand | 1) * (udptable->mask + 1);
        unsigned short last = (unsigned short)(first + udptable->mask + 1);
        DECLARE_BITMAP(bitmap, UDP_HTABLE_SIZE_MIN);
        do {
            hslot = udp_hashslot(udptable, first);
            memset(bitmap, 0, sizeof(bitmap));
            spin_lock_bh(&hslot->lock);
            udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, saddr_comp, udptable->log);
            snum = first;
            do {
                if ((int)snum >= low && (int)snum <= high && !test_bit(snum >> udptable->log, bitmap) &&
                    !inet_is_local_reserved_port(net, snum))
                    goto found;
                snum = (unsigned short)(snum + rand);
            } while (snum != first);
            spin_unlock_bh(&hslot->lock);
        } while (++first != last);
        return 1;
    }
    hslot = udp_hashslot(udptable, snum);
    spin_lock_bh(&hslot->lock);
    if (hslot->count > UDP_SLOT_LONG) {
        unsigned int slot2 = sk->sk_u16hashes[1] ^ snum;
        struct udp_hash_slot *hslot2 = udp_hashslot2(udptable, slot2);
        if (hslot->count < hslot2->count)
            goto scan_primary;
        if (udp_lib_lport_inuse2(net, snum, hslot2, sk, saddr_comp))
            goto fail_unlock;
        if (udp_hashslot2(udptable, hash2_nulladdr) != hslot2 &&
            udp_lib_lport_inuse2(net, snum, udp_hashslot2(udptable, hash2_nulladdr), sk, saddr_comp))
            goto fail_unlock;
        goto found;
    }
scan_primary:
    if (udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, saddr_comp, 0))
        goto fail_unlock;
found:
    inet_sk(sk)->inet_num = snum;
    sk->sk_u16hashes[0] = snum;
    sk->sk_u16hashes[1] ^= snum;
    if (sk_unhashed(sk)) {
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &hslot->head);
        hslot->count++;
        sock_prot_inuse_add(net, sk->sk_prot, 1);
        struct udp_hash_slot *hslot2 = udp_hashslot2(udptable, sk->sk_u16hashes[1]);
        spin_lock(&hslot2->lock);
        hlist_nulls_add_head_rcu(&sk->sk_portaddr_node, &hslot2->head);
        hslot2->count++;
        spin_unlock(&hslot2->lock);
    }
    spin_unlock_bh(&hslot->lock);
    return 0;
fail_unlock:
    spin_unlock_bh(&hslot->lock);
    return 1;
}

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
    unsigned int hash2_nulladdr = udp4_portaddr_hash(0, snum);
    unsigned int hash2_partial = udp4_portaddr_hash(inet_sk(sk)->inet_rcv_saddr, 0);
    // The port is mixed in once one is chosen.
    sk->sk_u16hashes[1] = (u16)hash2_partial;
    return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal, hash2_nulladdr);
}

void udp_lib_unhash(struct sock *sk)
{
    if (sk_unhashed(sk))
        return;
    struct udp_table *udptable = udp_table_of(sk);
    struct udp_hash_slot *hslot = udp_hashslot(udptable, sk->sk_u16hashes[0]);
    struct udp_hash_slot *hslot2 = udp_hashslot2(udptable, sk->sk_u16hashes[1]);
    spin_lock_bh(&hslot->lock);
    if (!sk_unhashed(sk)) {
        hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
        hslot->count--;
        inet_sk(sk)->inet_num = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        spin_lock(&hslot2->lock);
        hlist_nulls_del_init_rcu(&sk->sk_portaddr_node);
        hslot2->count--;
        spin_unlock(&hslot2->lock);
    }
    spin_unlock_bh(&hslot->lock);
}

// The bound address changed (a connect chose one): move the sock to the
// secondary chain of its new key.
void udp_lib_rehash(struct sock *sk, u16 newhash)
{
    if (sk_unhashed(sk))
        return;
    struct udp_table *udptable = udp_table_of(sk);
    struct udp_hash_slot *hslot2 = udp_hashslot2(udptable, sk->sk_u16hashes[1]);
    struct udp_hash_slot *nhslot2 = udp_hashslot2(udptable, newhash);
    sk->sk_u16hashes[1] = newhash;
    if (hslot2 == nhslot2)
        return;
    struct udp_hash_slot *hslot = udp_hashslot(udptable, sk->sk_u16hashes[0]);
    spin_lock_bh(&hslot->lock);
    spin_lock(&hslot2->lock);
    hlist_nulls_del_init_rcu(&sk->sk_portaddr_node);
    hslot2->count--;
    spin_unlock(&hslot2->lock);
    spin_lock(&nhslot2->lock);
    hlist_nulls_add_head_rcu(&sk->sk_portaddr_node, &nhslot2->head);
    nhslot2->count++;
    spin_unlock(&nhslot2->lock);
    spin_unlock_bh(&hslot->lock);
}

void udp_v4_rehash(struct sock *sk)
{
    u16 new_hash = (u16)udp4_portaddr_hash(inet_sk(sk)->inet_rcv_saddr, inet_sk(sk)->inet_num);
    udp_lib_rehash(sk, new_hash);
}

// UDP socks enter the tables only through get_port.
void udp_lib_hash(struct sock *) { BUG(); }

u32 udp_flow_hashrnd(void) { return draw_once(&udp_flow_secret); }

}  // extern "C"

namespace {

// The part both scores share: each of remote address, remote port and
// bound device that is set must match and adds 4.
int udp_score_peer(struct sock *sk, u32 saddr, u16 sport, int dif, int score)
{
    struct inet_sock *inet = inet_sk(sk);
    if (inet->inet_daddr) {
        if (inet->inet_daddr != saddr)
            return -1;
        score += 4;
    }
    if (inet->inet_dport) {
        if (inet->inet_dport != sport)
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

int compute_score(struct sock *sk, u32 saddr, u16 sport, u32 daddr, unsigned short hnum, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    if (sk->sk_u16hashes[0] != hnum)
        return -1;
    int score = sk->sk_family == PF_INET ? 2 : 1;
    if (inet->inet_rcv_saddr) {
        if (inet->inet_rcv_saddr != daddr)
            return -1;
        score += 4;
    }
    return udp_score_peer(sk, saddr, sport, dif, score);
}

// The secondary chains hold one address-and-port key: the bound address
// must be the one searched for exactly.
int compute_score2(struct sock *sk, u32 saddr, u16 sport, u32 daddr, unsigned int hnum, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    if (inet->inet_rcv_saddr != daddr || inet->inet_num != hnum)
        return -1;
    int score = sk->sk_family == PF_INET ? 2 : 1;
    return udp_score_peer(sk, saddr, sport, dif, score);
}

// The best of one scan, with port-reuse groups choosing one member per
// flow: a stable pick among equals while the group is unchanged.
struct udp_best {
    struct sock *result = nullptr;
    int badness = 0;
    int matches = 0;
    bool reuseport = false;
    u32 hash = 0;

    void consider(struct sock *sk, int score, u32 saddr, u16 sport, u32 daddr, unsigned short hnum)
    {
        if (score > badness) {
            result = sk;
            badness = score;
            reuseport = sk->sk_reuseport != 0;
            if (reuseport) {
                hash = udp_ehashfn(daddr, hnum, saddr, sport);
                matches = 1;
            }
        } else if (score == badness && reuseport) {
            matches++;
            if ((u32)(((u64)hash * (u32)matches) >> 32) == 0)
                result = sk;
            hash = hash * 1664525u + 1013904223u;
        }
    }
};

struct sock *udp4_lib_lookup2(u32 saddr, u16 sport, u32 daddr, unsigned int hnum, int dif,
                              struct udp_hash_slot *hslot2, unsigned int slot2)
{
    struct sock *sk;
    struct hlist_nulls_node *node;
    udp_best best;
begin:
    best = udp_best{};
    udp_portaddr_for_each_entry_rcu(sk, node, &hslot2->head) {
        best.consider(sk, compute_score2(sk, saddr, sport, daddr, hnum, dif), saddr, sport, daddr,
                      (unsigned short)hnum);
    }
    // A reused sock carried the walk onto another chain: start again.
    if (get_nulls_value(node) != slot2)
        goto begin;
    struct sock *result = best.result;
    if (result) {
        if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
            result = nullptr;
        else if (unlikely(compute_score2(result, saddr, sport, daddr, hnum, dif) < best.badness)) {
            sock_put(result);
            goto begin;
        }
    }
    return result;
}

}  // namespace

extern "C" {

// The receive lookup: the best-scoring sock for the datagram's addresses,
// with a reference taken, or none.
struct sock *__udp4_lib_lookup(struct net *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif,
                               struct udp_table *udptable)
{
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    unsigned short hnum = ntohs(dport);
    unsigned int hash2, slot2, slot = hnum & udptable->mask;
    struct udp_hash_slot *hslot2, *hslot = &udptable->hash[slot];
    udp_best best;
    (void)net;
    rcu_read_lock();
    if (hslot->count > UDP_SLOT_LONG) {
        hash2 = udp4_portaddr_hash(daddr, hnum);
        slot2 = hash2 & udptable->mask;
        hslot2 = &udptable->hash2[slot2];
        if (hslot->count < hslot2->count)
            goto begin;
        result = udp4_lib_lookup2(saddr, sport, daddr, hnum, dif, hslot2, slot2);
        if (!result) {
            hash2 = udp4_portaddr_hash(0, hnum);
            slot2 = hash2 & udptable->mask;
            hslot2 = &udptable->hash2[slot2];
            if (hslot->count < hslot2->count)
                goto begin;
            result = udp4_lib_lookup2(saddr, sport, 0, hnum, dif, hslot2, slot2);
        }
        rcu_read_unlock();
        return result;
    }
begin:
    best = udp_best{};
    sk_nulls_for_each_rcu(sk, node, &hslot->head) {
        best.consider(sk, compute_score(sk, saddr, sport, daddr, hnum, dif), saddr, sport, daddr, hnum);
    }
    if (get_nulls_value(node) != slot)
        goto begin;
    result = best.result;
    if (result) {
        if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
            result = nullptr;
        else if (unlikely(compute_score(result, saddr, sport, daddr, hnum, dif) < best.badness)) {
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}

struct sock *udp4_lib_lookup(struct net *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}

}  // extern "C"

namespace {

bool udp_demux_match(const struct sock *sk, struct net *net, u32 rmt_addr, u16 rmt_port, u32 loc_addr,
                     unsigned short hnum, int dif)
{
    const struct inet_sock *inet = inet_sk(const_cast<struct sock *>(sk));
    return sock_net(sk) == net && inet->inet_num == hnum && inet->inet_dport == rmt_port &&
           inet->inet_daddr == rmt_addr && inet->inet_rcv_saddr == loc_addr &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Unicast early lookup: only the first sock of the exact address-and-port
// chain is looked at; anything less certain is left to the full lookup.
struct sock *__udp4_lib_demux_lookup(struct net *net, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr,
                                     int dif)
{
    unsigned short hnum = ntohs(loc_port);
    unsigned int slot2 = udp4_portaddr_hash(loc_addr, hnum) & udp_table.mask;
    struct udp_hash_slot *hslot2 = &udp_table.hash2[slot2];
    struct sock *sk, *result = nullptr;
    struct hlist_nulls_node *node;
    rcu_read_lock();
    udp_portaddr_for_each_entry_rcu(sk, node, &hslot2->head) {
        if (udp_demux_match(sk, net, rmt_addr, rmt_port, loc_addr, hnum, dif))
            result = sk;
        break;
    }
    if (result) {
        if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
            result = nullptr;
        else if (unlikely(!udp_demux_match(result, net, rmt_addr, rmt_port, loc_addr, hnum, dif))) {
            sock_put(result);
            result = nullptr;
        }
    }
    rcu_read_unlock();
    return result;
}

}  // namespace

extern "C" int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);

namespace {

// Whether a sock takes a broadcast or multicast datagram: every address,
// port and device it is tied to must match, and its source filter agree.
bool udp_mc_match(struct sock *sk, struct net *net, unsigned short hnum, u32 loc_addr, u16 rmt_port, u32 rmt_addr,
                  int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    return sock_net(sk) == net && inet->inet_num == hnum && (!inet->inet_daddr || inet->inet_daddr == rmt_addr) &&
           (!inet->inet_dport || inet->inet_dport == rmt_port) &&
           (!inet->inet_rcv_saddr || inet->inet_rcv_saddr == loc_addr) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}

// Broadcast and multicast early lookup: only a single certain receiver on
// a short chain is taken.
struct sock *__udp4_lib_mcast_demux_lookup(struct net *net, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr,
                                           int dif)
{
    unsigned short hnum = ntohs(loc_port);
    unsigned int slot = hnum & udp_table.mask;
    struct udp_hash_slot *hslot = &udp_table.hash[slot];
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    if (hslot->count > 10)
        return nullptr;
    rcu_read_lock();
begin:
    result = nullptr;
    int count = 0;
    sk_nulls_for_each_rcu(sk, node, &hslot->head) {
        if (udp_mc_match(sk, net, hnum, loc_addr, rmt_port, rmt_addr, dif)) {
            result = sk;
            ++count;
        }
    }
    if (get_nulls_value(node) != slot)
        goto begin;
    if (result) {
        if (count != 1 || unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
            result = nullptr;
        else if (unlikely(!udp_mc_match(result, net, hnum, loc_addr, rmt_port, rmt_addr, dif))) {
            sock_put(result);
            result = nullptr;
        }
    }
    rcu_read_unlock();
    return result;
}

// Hands one datagram to a batch of socks: clones to all but the one named
// last, which takes the original.
void udp_flush_stack(struct sock **stack, unsigned int count, struct sk_buff *skb, unsigned int final, bool lite)
{
    struct sk_buff *skb1 = nullptr;
    for (unsigned int i = 0; i < count; i++) {
        struct sock *sk = stack[i];
        if (likely(!skb1))
            skb1 = i == final ? skb : skb_clone(skb, GFP_ATOMIC);
        if (!skb1) {
            atomic_inc(&sk->sk_drops);
            __UDP_INC_STATS(lite, UDP_MIB_RCVBUFERRORS);
            __UDP_INC_STATS(lite, UDP_MIB_INERRORS);
        }
        if (skb1 && udp_queue_rcv_skb(sk, skb1) <= 0)
            skb1 = nullptr;
        sock_put(sk);
    }
    if (unlikely(skb1))
        kfree_skb(skb1);
}

// Every sock that takes a broadcast or multicast datagram gets a copy;
// socks are collected under the slot lock and served without it.
int __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udphdr *uh, u32 saddr, u32 daddr,
                             struct udp_table *udptable, bool lite)
{
    constexpr unsigned int STACK_SIZE = 64;
    struct sock *stack[STACK_SIZE];
    unsigned short hnum = ntohs(uh->dest);
    struct udp_hash_slot *hslot = udp_hashslot(udptable, hnum);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    unsigned int count = 0, hash2 = 0, hash2_any = 0;
    bool use_hash2 = hslot->count > 10, delivered = false;
    if (use_hash2) {
        hash2_any = udp4_portaddr_hash(0, hnum) & udptable->mask;
        hash2 = udp4_portaddr_hash(daddr, hnum) & udptable->mask;
    }
    for (;;) {
        if (use_hash2)
            hslot = &udptable->hash2[hash2];
        spin_lock(&hslot->lock);
        struct sock *sk;
        struct hlist_nulls_node *node;
        if (use_hash2) {
            udp_portaddr_for_each_entry_rcu(sk, node, &hslot->head) {
                if (!udp_mc_match(sk, net, hnum, daddr, uh->source, saddr, dif))
                    continue;
                if (count == STACK_SIZE) {
                    udp_flush_stack(stack, count, skb, ~0u, lite);
                    delivered = true;
                    count = 0;
                }
                stack[count++] = sk;
                sock_hold(sk);
            }
        } else {
            sk_nulls_for_each_rcu(sk, node, &hslot->head) {
                if (!udp_mc_match(sk, net, hnum, daddr, uh->source, saddr, dif))
                    continue;
                if (count == STACK_SIZE) {
                    udp_flush_stack(stack, count, skb, ~0u, lite);
                    delivered = true;
                    count = 0;
                }
                stack[count++] = sk;
                sock_hold(sk);
            }
        }
        spin_unlock(&hslot->lock);
        if (use_hash2 && hash2 != hash2_any) {
            hash2 = hash2_any;
            continue;
        }
        break;
    }
    if (count) {
        udp_flush_stack(stack, count, skb, count - 1, lite);
    } else {
        if (!delivered)
            __UDP_INC_STATS(lite, UDP_MIB_IGNOREDMULTI);
        consume_skb(skb);
    }
    return 0;
}

}  // namespace

extern "C" {

void udp_v4_early_demux(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, skb_transport_offset_(skb) + sizeof(struct udphdr)))
        return;
    const struct iphdr *iph = ip_hdr(skb);
    const struct udphdr *uh = udp_hdr(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    struct sock *sk;
    if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) {
        struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
        if (!in_dev)
            return;
        if (!ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol))
            return;
        sk = __udp4_lib_mcast_demux_lookup(dev_net(skb->dev), uh->dest, iph->daddr, uh->source, iph->saddr, dif);
    } else if (skb->pkt_type == PACKET_HOST) {
        sk = __udp4_lib_demux_lookup(dev_net(skb->dev), uh->dest, iph->daddr, uh->source, iph->saddr, dif);
        if (sk) {
            // A connected sock's cached input route spares the lookup
            // while it is good and came by this interface.
            struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
            if (dst && dst->obsolete)
                dst = dst->ops->check ? dst->ops->check(dst, 0) : nullptr;
            if (dst && inet_sk(sk)->rx_dst_ifindex == dif)
                skb_dst_set_noref(skb, dst);
        }
    } else {
        return;
    }
    if (!sk)
        return;
    skb->sk = sk;
    skb->destructor = sock_efree;
}

}  // extern "C"

namespace {

// Checksum over the pseudo header and the datagram (or the covered part).
u16 udp_csum_finish(u32 saddr, u32 daddr, unsigned int len, u8 proto, u32 csum)
{
    return csum_fold(inet_csum_pseudo(saddr, daddr, len, proto, csum));
}

// Verifies a received datagram's sum over what it covers (all of it, or
// the UDP-Lite coverage); true when it is bad. A good whole datagram is
// marked so that no later step sums it again.
bool udp_lib_checksum_complete(struct sk_buff *skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY && !UDP_SKB_CB(skb)->partial_cov)
        return false;
    const unsigned int cov = UDP_SKB_CB(skb)->partial_cov ? UDP_SKB_CB(skb)->cscov : skb->len;
    const u32 csum = skb_checksum(skb, 0, (int)cov, 0);
    if (udp_csum_finish(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, skb->len, ip_hdr(skb)->protocol, csum))
        return true;
    if (!UDP_SKB_CB(skb)->partial_cov)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    return false;
}

}  // namespace

extern "C" void udp4_hwcsum(struct sk_buff *skb, u32 src, u32 dst);

namespace {

int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4)
{
    struct sock *sk = skb->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct udp_sock_info *up = udp_sk(sk);
    bool is_udplite = IS_UDPLITE(sk);
    int offset = skb_transport_offset_(skb);
    int len = (int)skb->len - offset;
    struct udphdr *uh = udp_hdr(skb);
    uh->source = inet->inet_sport;
    uh->dest = fl4->fl4_dport;
    uh->len = htons((u16)len);
    uh->check = 0;
    u32 csum;
    if (is_udplite) {
        // The length field carries the coverage when it is shorter; the
        // sum is always made here, over the covered bytes.
        int cscov = len;
        if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen && up->pcslen < len) {
            cscov = up->pcslen;
            uh->len = htons(up->pcslen);
        }
        skb->ip_summed = CHECKSUM_NONE;
        csum = skb_checksum(skb, offset, cscov, 0);
    } else if (sk->sk_no_check_tx) {
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // The device completes it.
        udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
        goto send;
    } else {
        // The payload was summed while it was copied in: add the header.
        csum = csum_partial(uh, sizeof(*uh), skb->csum);
        for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
            csum = csum_add(csum, frag->csum);
    }
    uh->check = udp_csum_finish(fl4->saddr, fl4->daddr, (unsigned)len, (u8)sk->sk_protocol, csum);
    if (uh->check == 0)
        uh->check = 0xFFFF;
send : {
    int err = ip_send_skb(sock_net(sk), skb);
    if (err) {
        if (err == -ENOBUFS && !inet->recverr) {
            UDP_INC_STATS(is_udplite, UDP_MIB_SNDBUFERRORS);
            err = 0;
        }
    } else {
        UDP_INC_STATS(is_udplite, UDP_MIB_OUTDATAGRAMS);
    }
    return err;
}
}

}  // namespace

extern "C" {

// Builds the pending corked datagram and sends it.
int udp_push_pending_frames(struct sock *sk)
{
    struct udp_sock_info *up = udp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct flowi4 *fl4 = &inet->cork.fl;
    int err = 0;
    struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet->cork.base);
    if (skb)
        err = udp_send_skb(skb, fl4);
    up->len = 0;
    up->pending = 0;
    return err;
}

void udp_flush_pending_frames(struct sock *sk)
{
    struct udp_sock_info *up = udp_sk(sk);
    if (up->pending) {
        up->len = 0;
        up->pending = 0;
        ip_flush_pending_frames(sk);
    }
}

void udp_destroy_sock(struct sock *sk)
{
    bool slow = lock_sock_fast(sk);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    if (READ_ONCE(udp_encap_needed) && udp_sk(sk)->encap_type) {
        void (*encap_destroy)(struct sock *sk) = READ_ONCE(udp_sk(sk)->encap_destroy);
        if (encap_destroy)
            encap_destroy(sk);
    }
}

void udp_lib_close(struct sock *sk, long) { sk_common_release(sk); }

int udp_disconnect(struct sock *sk, int)
{
    struct inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk->sk_rxhash = 0;  // the old peer's flow no longer steers this sock
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & 4)) {
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
    }
    if (!(sk->sk_userlocks & 8)) {
        sk->sk_prot->unhash(sk);
        inet->inet_sport = 0;
    }
    dst_release(xchg(&inet->sk.sk_dst_cache, nullptr));
    return 0;
}

// Connecting a datagram sock: route to the peer, take the route's source
// if none is bound, and record the peer. The caller holds the sock lock.
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *usin = reinterpret_cast<struct sockaddr_in *>(uaddr);
    struct rtable *rt;
    int err;
    if (addr_len < (int)sizeof(*usin))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    dst_release(xchg(&inet->sk.sk_dst_cache, nullptr));
    sk_tx_queue_clear(sk);
    int oif = sk->sk_bound_dev_if;
    u32 saddr = inet->inet_saddr;
    if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
        if (!oif)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    }
    u8 tos = (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
    struct flowi4 *fl4 = &inet->cork.fl;
    *fl4 = {};
    fl4->flowi4_oif = oif;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = (u8)sk->sk_protocol;
    fl4->flowi4_flags = inet->transparent ? 1 : 0;
    fl4->daddr = usin->sin_addr.s_addr;
    fl4->saddr = saddr;
    fl4->fl4_sport = inet->inet_sport;
    fl4->fl4_dport = usin->sin_port;
    if (!fl4->daddr || !fl4->saddr) {
        // Learn the missing addresses first, then route with them.
        rt = __ip_route_output_key(sock_net(sk), fl4);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            goto fail;
        }
        ip_rt_put(rt);
        fl4->flowi4_oif = oif;
        fl4->flowi4_tos = tos;
        fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    }
    err = ip_route_output_flow(sock_net(sk), fl4, sk, &rt);
fail:
    if (err) {
        if (err == -ENETUNREACH)
            IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4->saddr;
    if (!inet->inet_rcv_saddr) {
        inet->inet_rcv_saddr = fl4->saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    inet->inet_daddr = fl4->daddr;
    inet->inet_dport = usin->sin_port;
    sk->sk_state = TCP_ESTABLISHED;
    sk_set_txhash(sk, inet->inet_saddr, inet->inet_daddr, inet->inet_sport, inet->inet_dport);
    inet->inet_id = (u16)jiffies;
    dst_release(xchg(&inet->sk.sk_dst_cache, &rt->dst));
    return 0;
}

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    lock_sock(sk);
    int err = __ip4_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return err;
}

// At unlock: a connected sock whose route went stale routes again.
void ip4_datagram_release_cb(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    struct dst_entry *dst = __sk_dst_get(sk);
    if (!dst || !dst->obsolete || (dst->ops->check && dst->ops->check(dst, 0)))
        return;
    struct flowi4 fl4;
    inet_sk_flowi4(sk, &fl4, inet->inet_saddr);
    struct rtable *rt;
    struct dst_entry *ndst = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt) ? nullptr : &rt->dst;
    dst_release(xchg(&sk->sk_dst_cache, ndst));
}

int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct udp_sock_info *up = udp_sk(sk);
    struct flowi4 fl4 = {};
    struct rtable *rt = nullptr;
    struct ipcm_cookie ipc = {};
    struct ip_options_data opt_copy;
    bool free_opt = false;
    u32 daddr, saddr, faddr;
    u16 dport;
    u8 tos, rtos;
    int connected = 0, err;
    int ulen = (int)len;
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
    if (up->pending) {
        // More data for a datagram already pending: its header is counted.
        lock_sock(sk);
        if (likely(up->pending)) {
            if (unlikely(up->pending != AF_INET)) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    ulen += sizeof(struct udphdr);
    if (msg->msg_name) {
        auto *usin = static_cast<struct sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            if (usin->sin_family != AF_UNSPEC)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (dport == 0)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
        dport = inet->inet_dport;
        connected = 1;
    }
    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.tos = -1;
    ipc.ttl = 0;
    sock_tx_timestamp(sk, &ipc.tx_flags);
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sock_net(sk), msg, &ipc, false);
        if (err)
            return err;
        free_opt = ipc.opt != nullptr;
        connected = 0;
    }
    if (!ipc.opt && rcu_access_pointer(inet->inet_opt)) {
        ipc.opt = ip_sock_options_copy(inet, &opt_copy);
    }
    saddr = ipc.addr;
    ipc.addr = faddr = daddr;
    // A source route is routed towards its first hop; the header's final
    // destination is written from ipc.addr.
    if (ipc.opt && ipc.opt->srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out_free;
        }
        faddr = ipc.opt->faddr;
        connected = 0;
    }
    tos = ipc.tos >= 0 ? (u8)ipc.tos : inet->tos;
    rtos = RT_TOS(tos);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc.opt && ipc.opt->is_strictroute)) {
        rtos |= 1;  // on-link only
        connected = 0;
    }
    // A group is sent to through the socket's multicast interface and
    // source unless the call named them.
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
        connected = 0;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }
    if (connected) {
        // The cached route may be replaced meanwhile by a connect or an
        // unlock on another thread: it is taken only while it still has
        // a holder.
        rcu_read_lock();
        struct dst_entry *dst = rcu_dereference(inet->sk.sk_dst_cache);
        if (dst && ipv4_rt_valid(reinterpret_cast<struct rtable *>(dst)) && atomic_inc_not_zero(&dst->__refcnt)) {
            rt = reinterpret_cast<struct rtable *>(dst);
            fl4.daddr = daddr;
            fl4.saddr = inet->inet_saddr;
        }
        rcu_read_unlock();
    }
    if (!rt) {
        fl4.flowi4_oif = ipc.oif;
        fl4.flowi4_mark = sk->sk_mark;
        fl4.flowi4_flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
        fl4.daddr = faddr;
        fl4.saddr = saddr;
        fl4.flowi4_tos = rtos;
        fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
        fl4.flowi4_proto = (u8)sk->sk_protocol;
        fl4.fl4_sport = inet->inet_sport;
        fl4.fl4_dport = dport;
        err = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt);
        if (err) {
            rt = nullptr;
            if (err == -ENETUNREACH)
                IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
            goto out_free;
        }
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
            err = -EACCES;
            goto out;
        }
        if (connected) {
            dst_release(xchg(&inet->sk.sk_dst_cache, reinterpret_cast<struct dst_entry *>(dst_clone(&rt->dst))));
            fl4.saddr = inet->inet_saddr ? inet->inet_saddr : fl4.saddr;
        }
    }
    if (msg->msg_flags & MSG_CONFIRM) {
        dst_confirm(&rt->dst);
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto out;
        }
    }
    if (!ipc.addr)
        ipc.addr = fl4.daddr;
    fl4.fl4_dport = dport;
    fl4.fl4_sport = inet->inet_sport;
    ipc.tos = (s16)tos;
    if (!corkreq) {
        // A whole datagram built from this call's own flow key, route and
        // cork: no sock lock, so senders on one sock do not wait for each
        // other.
        struct sk_buff *skb = ip_make_skb(sk, &fl4, IS_UDPLITE(sk) ? udplite_getfrag : ip_generic_getfrag, msg, ulen,
                                          sizeof(struct udphdr), &ipc, &rt, msg->msg_flags);
        err = PTR_ERR(skb);
        if (!IS_ERR_OR_NULL(skb))
            err = udp_send_skb(skb, &fl4);
        goto out;
    }
    lock_sock(sk);
    if (unlikely(up->pending)) {
        // Another sender started a corked datagram meanwhile.
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    inet->cork.fl = fl4;
    up->pending = AF_INET;
do_append_data:
    up->len += (unsigned)ulen;
    err = ip_append_data(sk, &inet->cork.fl, IS_UDPLITE(sk) ? udplite_getfrag : ip_generic_getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt,
                         corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
        up->pending = 0;
    release_sock(sk);
out:
    ip_rt_put(rt);
out_free:
    if (free_opt)
        kfree(container_of(ipc.opt, struct ip_options_shared, opt));
    if (!err)
        return (int)len;
    if (err == -ENOBUFS || test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        UDP_INC_STATS(IS_UDPLITE(sk), UDP_MIB_SNDBUFERRORS);
    return err;
}

int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
    struct sk_buff *skb;
    unsigned int ulen, copied;
    int peeked, off = 0, err;
    bool is_udplite = IS_UDPLITE(sk);
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);
try_again:
    skb = __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
    if (!skb)
        return err;
    ulen = skb->len - sizeof(struct udphdr);
    copied = (unsigned)len;
    if (copied > ulen)
        copied = ulen;
    else if (copied < ulen)
        msg->msg_flags |= MSG_TRUNC;
    // A reader that takes part of the datagram, or a datagram only partly
    // covered, is checked before anything of it is copied; otherwise the
    // sum is taken during the copy.
    if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
        if (udp_lib_checksum_complete(skb))
            goto csum_copy_err;
    }
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || UDP_SKB_CB(skb)->partial_cov) {
        err = skb_copy_datagram_iter(skb, sizeof(struct udphdr), &msg->msg_iter, (int)copied);
    } else {
        // The whole payload goes out; on a bad sum the reader's buffer is
        // reused for the next datagram.
        struct iov_iter saved = msg->msg_iter;
        u32 csum = csum_partial(skb->data, sizeof(struct udphdr), 0);
        err = skb_copy_and_csum_datagram(skb, sizeof(struct udphdr), &msg->msg_iter, (int)copied, &csum);
        if (!err && udp_csum_finish(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, skb->len, (u8)sk->sk_protocol, csum)) {
            msg->msg_iter = saved;
            goto csum_copy_err;
        }
    }
    if (unlikely(err)) {
        if (!peeked) {
            atomic_inc(&sk->sk_drops);
            UDP_INC_STATS(is_udplite, UDP_MIB_INERRORS);
        }
        goto out_free;
    }
    if (!peeked)
        UDP_INC_STATS(is_udplite, UDP_MIB_INDATAGRAMS);
    sock_recv_ts_and_drops(msg, sk, skb);
    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_port = udp_hdr(skb)->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->__pad, 0, sizeof(sin->__pad));
        *addr_len = sizeof(*sin);
    }
    if (inet->cmsg_flags)
        ip_cmsg_recv_offset(msg, skb, sizeof(struct udphdr));
    err = (int)copied;
    if (flags & MSG_TRUNC)
        err = (int)ulen;
out_free:
    skb_free_datagram(sk, skb);
    return err;
csum_copy_err:
    {
        // A peeked datagram is still queued; a read one was taken off
        // already. Only the reader that removes it counts it.
        bool slow = lock_sock_fast(sk);
        bool removed = false;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        if (skb->next) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            removed = true;
        }
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        unlock_sock_fast(sk, slow);
        if (removed || !(flags & MSG_PEEK)) {
            UDP_INC_STATS(is_udplite, UDP_MIB_CSUMERRORS);
            UDP_INC_STATS(is_udplite, UDP_MIB_INERRORS);
            atomic_inc(&sk->sk_drops);
        }
    }
    skb_free_datagram(sk, skb);
    cond_resched();
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}

// The last step of queueing, also the backlog handler: the datagram goes
// to the receive queue, charged to the sock.
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    bool is_udplite = IS_UDPLITE(sk);
    if (inet_sk(sk)->inet_daddr) {
        sock_rps_save_rxhash(sk, skb);
        sk_incoming_cpu_update(sk);
    }
    int rc = sock_queue_rcv_skb(sk, skb);
    if (rc < 0) {
        if (rc == -ENOMEM)
            __UDP_INC_STATS(is_udplite, UDP_MIB_RCVBUFERRORS);
        __UDP_INC_STATS(is_udplite, UDP_MIB_INERRORS);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    struct udp_sock_info *up = udp_sk(sk);
    bool is_udplite = IS_UDPLITE(sk);
    int rc;
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto drop;
    // The sock's queue ends the datagram's way through the filter hooks.
    nf_conntrack_put(skb->conntrack);
    skb->conntrack = nullptr;
    if (READ_ONCE(udp_encap_needed) && up->encap_type) {
        int (*encap_rcv)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(up->encap_rcv);
        if (encap_rcv && skb->len > sizeof(struct udphdr)) {
            if (udp_lib_checksum_complete(skb))
                goto csum_error;
            int ret = encap_rcv(sk, skb);
            if (ret <= 0) {
                __UDP_INC_STATS(is_udplite, UDP_MIB_INDATAGRAMS);
                return -ret;
            }
        }
    }
    if (is_udplite && UDP_SKB_CB(skb)->partial_cov && (up->pcflag & UDPLITE_RECV_CC)) {
        // The reader asked for at least this much coverage.
        if (up->pcrlen == 0 || UDP_SKB_CB(skb)->cscov < up->pcrlen)
            goto drop;
    }
    // A filter reads the payload: it must see only good data.
    if (rcu_access_pointer(sk->sk_filter) && udp_lib_checksum_complete(skb))
        goto csum_error;
    if (sk_rcvqueues_full(sk, (unsigned)sk->sk_rcvbuf)) {
        __UDP_INC_STATS(is_udplite, UDP_MIB_RCVBUFERRORS);
        goto drop;
    }
    // The route was borrowed for this softirq only: what the reader's
    // packet information needs of it is kept before it goes.
    ipv4_pktinfo_prepare(sk, skb);
    rc = 0;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        rc = __udp_queue_rcv_skb(sk, skb);
    } else if (sk_add_backlog(sk, skb, (unsigned)sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        goto drop;
    }
    bh_unlock_sock(sk);
    return rc;
csum_error:
    __UDP_INC_STATS(is_udplite, UDP_MIB_CSUMERRORS);
drop:
    __UDP_INC_STATS(is_udplite, UDP_MIB_INERRORS);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}

}  // extern "C"

namespace {

// Header and checksum checks of a received datagram; UDP-Lite reads its
// coverage from the length field.
int udp4_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;
    if (proto == IPPROTO_UDPLITE) {
        u16 cscov = ntohs(uh->len);
        if (!uh->check)
            return 1;  // the sum is mandatory
        if (cscov == 0) {
            cscov = (u16)skb->len;  // full coverage
        } else if (cscov < 8 || cscov > skb->len) {
            return 1;
        } else if (cscov < skb->len) {
            UDP_SKB_CB(skb)->partial_cov = 1;
            UDP_SKB_CB(skb)->cscov = cscov;
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->ip_summed = CHECKSUM_NONE;
        }
    }
    if (skb->ip_summed == CHECKSUM_UNNECESSARY)
        return 0;
    if (uh->check == 0) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;  // no checksum sent
        return 0;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // Looped back before any device completed the sum: the data
        // never left memory.
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        return 0;
    }
    const u32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
    if (skb->ip_summed == CHECKSUM_COMPLETE && !udp_csum_finish(saddr, daddr, skb->len, (u8)proto, skb->csum)) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        return 0;
    }
    skb->ip_summed = CHECKSUM_NONE;
    // Short datagrams are checked at once; longer ones while they are
    // copied to the reader.
    if (!UDP_SKB_CB(skb)->partial_cov && skb->len <= 76)
        return udp_lib_checksum_complete(skb) ? 1 : 0;
    return 0;
}

// The input route a connected sock's datagrams arrive by, kept so that
// the next one skips the route lookup; several processors may deliver at
// once, so the swap is atomic.
void udp_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb, struct dst_entry *dst)
{
    if (READ_ONCE(sk->sk_rx_dst) == dst)
        return;
    if (dst->flags & DST_NOCACHE) {
        if (!atomic_inc_not_zero(&dst->__refcnt))
            return;
    } else {
        dst_hold(dst);
    }
    inet_sk(sk)->rx_dst_ifindex = skb->dev ? skb->dev->ifindex : 0;
    dst_release(xchg(&sk->sk_rx_dst, dst));
}

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
    struct rtable *rt = skb_rtable(skb);
    bool is_udplite = proto == IPPROTO_UDPLITE;
    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        goto drop;
    {
        struct udphdr *uh = udp_hdr(skb);
        unsigned int ulen = ntohs(uh->len);
        u32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
        if (ulen > skb->len)
            goto short_packet;
        if (proto == IPPROTO_UDP) {
            if (ulen < sizeof(*uh) || ip_trim_rcsum(skb, ulen))
                goto short_packet;
            uh = udp_hdr(skb);
        }
        if (udp4_csum_init(skb, uh, proto))
            goto csum_error;
        if (struct sock *sk = skb_steal_sock(skb)) {
            // The early lookup already found the receiver; a connected
            // sock keeps the route its datagrams come by.
            struct dst_entry *dst = skb_dst(skb);
            if (dst && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
                udp_sk_rx_dst_set(sk, skb, dst);
            int ret = udp_queue_rcv_skb(sk, skb);
            sock_put(sk);
            // A positive answer hands the packet to that protocol.
            return ret > 0 ? -ret : 0;
        }
        if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
            return __udp4_lib_mcast_deliver(dev_net(skb->dev), skb, uh, saddr, daddr, udptable, is_udplite);
        const int dif = rt->rt_iif ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
        struct sock *sk = __udp4_lib_lookup(dev_net(skb->dev), saddr, uh->source, daddr, uh->dest, dif, udptable);
        if (sk) {
            int ret = udp_queue_rcv_skb(sk, skb);
            sock_put(sk);
            return ret > 0 ? -ret : 0;
        }
        if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
            goto drop;
        nf_conntrack_put(skb->conntrack);
        skb->conntrack = nullptr;
        if (udp_lib_checksum_complete(skb))
            goto csum_error;
        __UDP_INC_STATS(is_udplite, UDP_MIB_NOPORTS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        kfree_skb(skb);
        return 0;
    }
short_packet:
    goto drop;
csum_error:
    __UDP_INC_STATS(is_udplite, UDP_MIB_CSUMERRORS);
drop:
    __UDP_INC_STATS(is_udplite, UDP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

// An ICMP error about a datagram we sent: the sock that sent it learns of
// it (as its pending error when connected or asking for errors, and on the
// error queue with IP_RECVERR).
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    auto *uh = reinterpret_cast<struct udphdr *>(skb->data + (iph->ihl << 2));
    const int type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
    int harderr, err;
    struct sock *sk = __udp4_lib_lookup(dev_net(skb->dev), iph->daddr, uh->dest, iph->saddr, uh->source,
                                        skb->dev ? skb->dev->ifindex : 0, udptable);
    if (!sk) {
        __ICMP_INC_STATS(ICMP_MIB_INERRORS);
        return;
    }
    struct inet_sock *inet = inet_sk(sk);
    err = 0;
    harderr = 0;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_REDIRECT:
        // A better first hop: the route takes it, the sock sees no error.
        ipv4_sk_redirect(skb, sk);
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = 1;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            // The route learns the smaller path MTU for the destination.
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = 1;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        if (code <= NR_ICMP_UNREACH) {
            static const int icmp_err_convert[] = {ENETUNREACH, EHOSTUNREACH, ENOPROTOOPT, ECONNREFUSED,
                                                   EMSGSIZE,    EOPNOTSUPP,   ENETUNREACH, EHOSTDOWN,
                                                   ENONET,      ENETUNREACH,  EHOSTUNREACH, ENETUNREACH,
                                                   EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH};
            static const u8 icmp_fatal[] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1};
            harderr = icmp_fatal[code];
            err = icmp_err_convert[code];
        }
        break;
    }
    if (!inet->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
    }
    sk->sk_err = err;
    sk->sk_err_soft = err;  // the last one seen
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

}  // namespace

extern "C" {

int udp_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP); }
int udplite_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }
void udp_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udp_table); }
void udplite_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udplite_table); }

int udp_lib_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
    struct udp_sock_info *up = udp_sk(sk);
    int val;
    bool is_udplite = IS_UDPLITE(sk);
    (void)level;
    if (optlen < sizeof(int))
        return -EINVAL;
    if (get_user(val, reinterpret_cast<int *>(optval)))
        return -EFAULT;
    switch (optname) {
    case UDP_CORK:
        // Clearing the flag sends what was held back.
        if (val) {
            up->corkflag = 1;
        } else {
            up->corkflag = 0;
            lock_sock(sk);
            (void)udp_push_pending_frames(sk);
            release_sock(sk);
        }
        return 0;
    case UDPLITE_SEND_CSCOV:
        if (!is_udplite)
            return -ENOPROTOOPT;
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xFFFF)
            val = 0xFFFF;
        up->pcslen = (u16)val;
        up->pcflag |= UDPLITE_SEND_CC;
        return 0;
    case UDPLITE_RECV_CSCOV:
        if (!is_udplite)
            return -ENOPROTOOPT;
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xFFFF)
            val = 0xFFFF;
        up->pcrlen = (u16)val;
        up->pcflag |= UDPLITE_RECV_CC;
        return 0;
    case UDP_ENCAP:
        // The ESP kinds take the transform framework's hook; the last
        // kind's hook is set by the module that uses it.
        if (val < 0 || val > 3)
            return -ENOPROTOOPT;
        if (val < 3)
            WRITE_ONCE(up->encap_rcv, xfrm4_udp_encap_rcv);
        up->encap_type = (u8)val;
        udp_encap_enable();
        return 0;
    case UDP_NO_CHECK6_TX:
        up->no_check6_tx = val ? 1 : 0;
        return 0;
    case UDP_NO_CHECK6_RX:
        up->no_check6_rx = val ? 1 : 0;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// The encapsulation kind of a UDP sock, for its receive hook.
int udp_sk_encap_type(const struct sock *sk) { return udp_sk(sk)->encap_type; }

int udp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_lib_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
    struct udp_sock_info *up = udp_sk(sk);
    int val, len;
    (void)level;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(int))
        len = sizeof(int);
    switch (optname) {
    case UDP_CORK:
        val = (int)up->corkflag;
        break;
    case UDP_ENCAP:
        val = up->encap_type;
        break;
    case UDP_NO_CHECK6_TX:
        val = up->no_check6_tx;
        break;
    case UDP_NO_CHECK6_RX:
        val = up->no_check6_rx;
        break;
    case UDPLITE_SEND_CSCOV:
        val = up->pcslen;
        break;
    case UDPLITE_RECV_CSCOV:
        val = up->pcrlen;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned)len))
        return -EFAULT;
    return 0;
}

int udp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_getsockopt(sk, level, optname, optval, optlen);
}

// The payload length of the first queued datagram whose sum is good (0
// when none); bad ones met on the way are taken off and dropped.
unsigned int first_packet_length(struct sock *sk)
{
    struct sk_buff_head list_kill, *rcvq = &sk->sk_receive_queue;
    bool is_udplite = IS_UDPLITE(sk);
    struct sk_buff *skb;
    unsigned int res;
    __skb_queue_head_init(&list_kill);
    spin_lock_bh(&rcvq->lock);
    while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_complete(skb)) {
        UDP_INC_STATS(is_udplite, UDP_MIB_CSUMERRORS);
        UDP_INC_STATS(is_udplite, UDP_MIB_INERRORS);
        atomic_inc(&sk->sk_drops);
        __skb_unlink(skb, rcvq);
        __skb_queue_tail(&list_kill, skb);
    }
    res = skb ? skb->len : 0;
    spin_unlock_bh(&rcvq->lock);
    if (!skb_queue_empty(&list_kill)) {
        bool slow = lock_sock_fast(sk);
        while ((skb = __skb_dequeue(&list_kill)) != nullptr)
            skb_free_datagram(sk, skb);
        sk_mem_reclaim(sk);
        unlock_sock_fast(sk, slow);
    }
    return res;
}

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case SIOCOUTQ:
        return put_user(sk_wmem_alloc_get(sk), reinterpret_cast<int *>(arg));
    case SIOCINQ: {
        unsigned int amount = first_packet_length(sk);
        if (amount)
            amount -= sizeof(struct udphdr);
        return put_user((int)amount, reinterpret_cast<int *>(arg));
    }
    default:
        return -ENOIOCTLCMD;
    }
}

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    sock_rps_record_flow(sk);
    unsigned int mask = datagram_poll(file, sock, wait);
    // A blocking reader is not woken for datagrams it would only drop.
    // Ping socks share these calls but carry no UDP datagrams.
    const bool udp = sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE;
    if (udp && (mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        !first_packet_length(sk))
        mask &= ~(POLLIN | POLLRDNORM);
    return mask;
}

int udp_init_sock(struct sock *sk)
{
    udp_sk(sk)->pcflag = 0;
    return 0;
}

int udplite_sk_init(struct sock *sk)
{
    udp_sk(sk)->pcflag = UDPLITE_BIT;
    return 0;
}

// A page appended to the corked datagram, started here when none is
// pending (the sock must then be connected).
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct udp_sock_info *up = udp_sk(sk);
    constexpr int MSG_SENDPAGE_NOTLAST = 0x20000;  // more pages follow
    if (flags & MSG_SENDPAGE_NOTLAST)
        flags |= MSG_MORE;
    if (!up->pending) {
        struct msghdr msg = {};
        msg.msg_flags = flags | MSG_MORE;
        int ret = udp_sendmsg(sk, &msg, 0);
        if (ret < 0)
            return ret;
    }
    lock_sock(sk);
    if (unlikely(!up->pending)) {
        release_sock(sk);
        return -EINVAL;
    }
    int ret = ip_append_page(sk, &inet->cork.fl, page, offset, size, flags);
    if (ret == -EOPNOTSUPP) {
        // The device takes no pages: send the bytes as a message.
        release_sock(sk);
        struct kvec iov = {static_cast<char *>(page_address(page)) + offset, size};
        struct msghdr msg = {};
        msg.msg_flags = flags;
        iov_iter_kvec(&msg.msg_iter, WRITE, &iov, 1, size);
        return udp_sendmsg(sk, &msg, size);
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
        goto out;
    }
    up->len = (u16)(up->len + size);
    if (!(up->corkflag || (flags & MSG_MORE)))
        ret = udp_push_pending_frames(sk);
    if (!ret)
        ret = (int)size;
out:
    release_sock(sk);
    return ret;
}

// Once any sock asks for an encapsulation hook, received datagrams are
// checked for one; until then the check costs nothing.
bool udp_encap_needed;

void udp_encap_enable(void) { WRITE_ONCE(udp_encap_needed, true); }


// The checksum of a datagram built outside the sock path.
void udp_set_csum(bool nocheck, struct sk_buff *skb, u32 saddr, u32 daddr, int len)
{
    struct udphdr *uh = udp_hdr(skb);
    if (nocheck) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        uh->check = (u16)~udp_csum_finish(saddr, daddr, (unsigned)len, IPPROTO_UDP, 0);
    } else if (skb_dst(skb) && skb_dst(skb)->dev &&
               (skb_dst(skb)->dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) {
        BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct udphdr, check);
        uh->check = (u16)~udp_csum_finish(saddr, daddr, (unsigned)len, IPPROTO_UDP, 0);
    } else {
        BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
        uh->check = 0;
        u32 csum = skb_checksum(skb, skb_transport_offset_(skb), len, 0);
        uh->check = udp_csum_finish(saddr, daddr, (unsigned)len, IPPROTO_UDP, csum);
        if (uh->check == 0)
            uh->check = 0xFFFF;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
}

// A datagram whose checksum the device completes; one with a fragment
// list is summed here instead.
void udp4_hwcsum(struct sk_buff *skb, u32 src, u32 dst)
{
    struct udphdr *uh = udp_hdr(skb);
    int offset = skb_transport_offset_(skb);
    int len = (int)skb->len - offset;
    if (!skb_has_frag_list(skb)) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct udphdr, check);
        uh->check = (u16)~udp_csum_finish(src, dst, (unsigned)len, IPPROTO_UDP, 0);
        return;
    }
    // The pieces on the list carry their own sums; what is left of the
    // datagram is the head's share, page fragments included.
    u32 csum = 0;
    int hlen = len;
    for (struct sk_buff *frags = skb_shinfo(skb)->frag_list; frags; frags = frags->next) {
        csum = csum_add(csum, frags->csum);
        hlen -= (int)frags->len;
    }
    csum = skb_checksum(skb, offset, hlen, csum);
    skb->ip_summed = CHECKSUM_NONE;
    uh->check = udp_csum_finish(src, dst, (unsigned)len, IPPROTO_UDP, csum);
    if (uh->check == 0)
        uh->check = 0xFFFF;
}

// UDP-Lite's copy routine: the data is summed when the coverage is known.
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    auto *msg = static_cast<struct msghdr *>(from);
    return copy_from_iter(to, (size_t)len, &msg->msg_iter) == (size_t)len ? 0 : -EFAULT;
}

// Socks are reused while lock-free readers may still stand on them: keep
// the `next` link of both table nodes (a reader follows it on) and clear
// everything else, the back links included, so the sock reads unhashed.
void udp_clear_sk(struct sock *sk, int size)
{
    char *p = reinterpret_cast<char *>(sk);
    const size_t next1 = offsetof(struct sock, sk_portaddr_node.next);
    const size_t next2 = offsetof(struct sock, sk_nulls_node.next);
    static_assert(offsetof(struct sock, sk_portaddr_node.next) < offsetof(struct sock, sk_nulls_node.next));
    memset(p, 0, next1);
    memset(p + next1 + sizeof(void *), 0, next2 - next1 - sizeof(void *));
    memset(p + next2 + sizeof(void *), 0, (size_t)size - next2 - sizeof(void *));
}

struct proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = __udp_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = udp_clear_sk,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(struct udp_sock_info),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .name = "UDP",
};

struct proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = __udp_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = udp_clear_sk,
    .obj_size = sizeof(struct udp_sock_info),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .name = "UDP-Lite",
};

}  // extern "C"

// ---- /proc/net/udp and /proc/net/udplite ----

namespace {

struct udp_iter_state {
    struct seq_net_private p;
    struct udp_table *table;
    int bucket;
};

struct sock *udp_get_first(struct seq_file *seq, int start)
{
    auto *state = static_cast<struct udp_iter_state *>(seq->private_);
    for (state->bucket = start; state->bucket <= (int)state->table->mask; ++state->bucket) {
        struct udp_hash_slot *hslot = &state->table->hash[state->bucket];
        if (hlist_nulls_empty(&hslot->head))
            continue;
        spin_lock_bh(&hslot->lock);
        struct sock *sk;
        struct hlist_nulls_node *node;
        sk_nulls_for_each_rcu(sk, node, &hslot->head) {
            if (sk->sk_family == PF_INET)
                return sk;
        }
        spin_unlock_bh(&hslot->lock);
    }
    return nullptr;
}

struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
    auto *state = static_cast<struct udp_iter_state *>(seq->private_);
    do {
        struct hlist_nulls_node *next = sk->sk_nulls_node.next;
        sk = is_a_nulls(next) ? nullptr : container_of(next, struct sock, sk_nulls_node);
    } while (sk && sk->sk_family != PF_INET);
    if (!sk) {
        if (state->bucket <= (int)state->table->mask)
            spin_unlock_bh(&state->table->hash[state->bucket].lock);
        return udp_get_first(seq, state->bucket + 1);
    }
    return sk;
}

void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *state = static_cast<struct udp_iter_state *>(seq->private_);
    state->bucket = (int)state->table->mask + 1;
    if (!*pos)
        return SEQ_START_TOKEN;
    loff_t n = *pos - 1;
    struct sock *sk = udp_get_first(seq, 0);
    while (sk && n-- > 0)
        sk = udp_get_next(seq, sk);
    return sk;
}

void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return udp_get_first(seq, 0);
    return udp_get_next(seq, static_cast<struct sock *>(v));
}

void udp_seq_stop(struct seq_file *seq, void *v)
{
    auto *state = static_cast<struct udp_iter_state *>(seq->private_);
    if (v && v != SEQ_START_TOKEN && state->bucket <= (int)state->table->mask)
        spin_unlock_bh(&state->table->hash[state->bucket].lock);
}

int udp4_seq_show(struct seq_file *seq, void *v)
{
    auto *state = static_cast<struct udp_iter_state *>(seq->private_);
    return inet_dgram_seq_show(seq, v, state->bucket);
}

const struct seq_operations udp_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp4_seq_show,
};

int udp_seq_open(struct inode *inode, struct file *file)
{
    auto *afinfo = static_cast<struct udp_seq_afinfo *>(PDE_DATA(inode));
    int err = seq_open_net(inode, file, &udp_seq_ops, sizeof(struct udp_iter_state));
    if (err < 0)
        return err;
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    static_cast<struct udp_iter_state *>(seq->private_)->table = afinfo->udp_table;
    return 0;
}

const struct file_operations udp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = udp_seq_open,
    .release = seq_release_net,
};

}  // namespace

extern "C" {
extern const struct proto_ops inet_dgram_ops;
struct udp_seq_afinfo udp4_seq_afinfo = {"udp", AF_INET, &udp_table, &udp_afinfo_seq_fops};
struct udp_seq_afinfo udplite4_seq_afinfo = {"udplite", AF_INET, &udplite_table, &udp_afinfo_seq_fops};
}

namespace {

int udp4_proc_init_net(struct net *net) { return udp_proc_register(net, &udp4_seq_afinfo); }
void udp4_proc_exit_net(struct net *net) { udp_proc_unregister(net, &udp4_seq_afinfo); }

struct pernet_operations udp4_net_ops = {
    .init = udp4_proc_init_net,
    .exit = udp4_proc_exit_net,
};

}  // namespace

extern "C" void __init udp_table_init(struct udp_table *table, const char *name)
{
    table->hash = static_cast<struct udp_hash_slot *>(
        alloc_large_system_hash(name, 2 * sizeof(struct udp_hash_slot), uhash_entries, 21, 0, &table->log,
                                &table->mask, UDP_HTABLE_SIZE_MIN, UDP_HTABLE_SIZE_MAX));
    table->hash2 = table->hash + (table->mask + 1);
    for (unsigned int i = 0; i <= table->mask; i++) {
        INIT_HLIST_NULLS_HEAD(&table->hash[i].head, i);
        table->hash[i].count = 0;
        spin_lock_init(&table->hash[i].lock);
        INIT_HLIST_NULLS_HEAD(&table->hash2[i].head, i);
        table->hash2[i].count = 0;
        spin_lock_init(&table->hash2[i].lock);
    }
}

namespace {

// "uhash_entries=": the slot count; small values are raised to the least
// table, 0 or garbage keeps the size drawn from memory.
int __init set_uhash_entries(char *str)
{
    if (!str)
        return 0;
    char *end;
    unsigned long v = simple_strtoul(str, &end, 0);
    if (end == str)
        return 0;
    uhash_entries = v;
    if (v && v < UDP_HTABLE_SIZE_MIN)
        uhash_entries = UDP_HTABLE_SIZE_MIN;
    return 1;
}

const struct net_protocol udplite_protocol = {
    .handler = udplite_rcv,
    .err_handler = udplite_err,
    .no_policy = 1,
    .netns_ok = 1,
};

}  // namespace

__setup("uhash_entries=", set_uhash_entries);


extern "C" {

// Start-up: the table, then memory limits from the buffer pages there are.
void __init udp_init(void)
{
    udp_table_init(&udp_table, "UDP");
    unsigned long limit = nr_free_buffer_pages() / 8;
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = (long)(limit / 4 * 3);
    sysctl_udp_mem[1] = (long)limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    sysctl_udp_rmem_min = 4096;
    sysctl_udp_wmem_min = 4096;
}

int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo)
{
    if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}

void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo)
{
    remove_proc_entry(afinfo->name, net->proc_net);
}

int udp4_proc_init(void) { return register_pernet_subsys(&udp4_net_ops); }
void udp4_proc_exit(void) { unregister_pernet_subsys(&udp4_net_ops); }

}  // extern "C"

namespace {

struct inet_protosw udplite4_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

int udplite4_proc_init_net(struct net *net) { return udp_proc_register(net, &udplite4_seq_afinfo); }
void udplite4_proc_exit_net(struct net *net) { udp_proc_unregister(net, &udplite4_seq_afinfo); }

struct pernet_operations udplite4_net_ops = {
    .init = udplite4_proc_init_net,
    .exit = udplite4_proc_exit_net,
};

}  // namespace

// UDP-Lite joins the family after UDP; a failure leaves it out and
// start-up goes on.
extern "C" void __init udplite4_register(void)
{
    udp_table_init(&udplite_table, "UDP-Lite");
    if (proto_register(&udplite_prot, 1))
        goto out_register_err;
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
        goto out_unregister_proto;
    inet_register_protosw(&udplite4_protosw);
    if (register_pernet_subsys(&udplite4_net_ops))
        printk(KERN_ERR "UDPLite: %s: Cannot register /proc!\n", __func__);
    return;
out_unregister_proto:
    proto_unregister(&udplite_prot);
out_register_err:
    printk(KERN_CRIT "UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}

// One line of /proc/net/udp, udplite or icmp: the same columns for every
// datagram sock, padded to 127 characters.
static void dgram_pad_line(struct seq_file *seq, size_t start)
{
    size_t used = seq->count - start;
    if (used < 127)
        seq_printf(seq, "%*s", (int)(127 - used), "");
    seq_putc(seq, '\n');
}

int inet_dgram_seq_show(struct seq_file *seq, void *v, int bucket)
{
    size_t start = seq->count;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops");
        dgram_pad_line(seq, start);
        return 0;
    }
    auto *sp = static_cast<struct sock *>(v);
    struct inet_sock *inet = inet_sk(sp);
    u32 uid = 0;
    if (sp->sk_socket && sp->sk_socket->file)
        uid = file_inode(sp->sk_socket->file)->i_uid;
    seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
               bucket, inet->inet_rcv_saddr, ntohs(inet->inet_sport), inet->inet_daddr,
               ntohs(inet->inet_dport), sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0ul, 0,
               uid, 0, sock_i_ino(sp), atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
    dgram_pad_line(seq, start);
    return 0;
}
