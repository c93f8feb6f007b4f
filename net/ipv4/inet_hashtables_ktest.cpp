/* In-kernel cases of the connection tables: listener choice by score and
 * among port-sharing listeners, established lookups that meet dying socks,
 * time-wait remnants taking and giving up a four-tuple and a port, and
 * the pending-request table's sizes and teardown. */
#include "ipv4_internal.h"

#include <net/request_sock.h>
#include <net/tcp.h>
#include <vexlo/timer.h>
#include <vexlo/ktest.h>
#include <vexlo/percpu.h>
#include <vexlo/vmalloc.h>

extern "C" {
extern unsigned long *sysctl_local_reserved_ports;
extern int sysctl_local_port_range[2];
}

namespace {

constexpr u32 LOCAL = 0x0100007f;  // 127.0.0.1 as stored
constexpr u32 PEER = 0x0200007f;   // 127.0.0.2

unsigned long net_counter(int field)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) sum += per_cpu_ptr(init_net.mib.net_statistics, cpu)->mibs[field];
    return sum;
}

// A bare TCP sock with the table fields of a connection or listener.
struct sock *make_sock(u32 laddr, u16 lport, u32 raddr, u16 rport, int state)
{
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &tcp_prot);
    if (!sk)
        return nullptr;
    sk->sk_rcv_saddr = laddr;
    inet_sk(sk)->inet_saddr = laddr;
    sk->sk_num = lport;
    inet_sk(sk)->inet_sport = htons(lport);
    sk->sk_daddr = raddr;
    sk->sk_dport = htons(rport);
    sk->sk_state = (unsigned char)state;
    return sk;
}

struct inet_bind_bucket *find_bucket(u16 port)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
    struct inet_bind_bucket *tb, *found = nullptr;
    spin_lock_bh(&head->lock);
    hlist_for_each_entry(tb, &head->chain, node) {
        if (tb->port == port)
            found = tb;
    }
    spin_unlock_bh(&head->lock);
    return found;
}

struct sock *listener_for(u32 saddr, u16 sport, u32 daddr, u16 port, int dif)
{
    struct sock *sk = __inet_lookup_listener(&init_net, &tcp_hashinfo, saddr, htons(sport), daddr, port, dif);
    if (sk)
        sock_put(sk);
    return sk;
}

KTEST(inet_hashtables, listener_scores_and_port_sharing)
{
    const u16 port = 40111;
    // Three port-sharing listeners on one wildcard address.
    struct sock *ls[3];
    for (auto &l : ls) {
        l = make_sock(0, port, 0, 0, TCP_LISTEN);
        l->sk_reuseport = 1;
        inet_hash(l);
    }
    int hits[3] = {};
    for (u16 sport = 1000; sport < 1096; sport++) {
        struct sock *a = listener_for(PEER, sport, LOCAL, port, 1);
        struct sock *b = listener_for(PEER, sport, LOCAL, port, 1);
        KT_EXPECT_TRUE(t, a && a == b);  // one four-tuple, one listener
        for (int i = 0; i < 3; i++)
            hits[i] += a == ls[i];
    }
    for (int h : hits)
        KT_EXPECT_TRUE(t, h > 0);
    KT_EXPECT_EQ(t, hits[0] + hits[1] + hits[2], 96);

    // A listener bound to the exact address beats the wildcard ones, one
    // bound to a device beats that, and only for its own device.
    struct sock *exact = make_sock(LOCAL, port, 0, 0, TCP_LISTEN);
    inet_hash(exact);
    KT_EXPECT_TRUE(t, listener_for(PEER, 5000, LOCAL, port, 1) == exact);
    struct sock *dev = make_sock(LOCAL, port, 0, 0, TCP_LISTEN);
    dev->sk_bound_dev_if = 7;
    inet_hash(dev);
    KT_EXPECT_TRUE(t, listener_for(PEER, 5000, LOCAL, port, 7) == dev);
    KT_EXPECT_TRUE(t, listener_for(PEER, 5000, LOCAL, port, 1) == exact);
    // Another destination address only reaches the wildcard listeners.
    struct sock *w = listener_for(PEER, 5000, PEER, port, 1);
    KT_EXPECT_TRUE(t, w == ls[0] || w == ls[1] || w == ls[2]);
    // An IPv6-only listener never takes IPv4 segments.
    dev->sk_ipv6only = 1;
    KT_EXPECT_TRUE(t, listener_for(PEER, 5000, LOCAL, port, 7) == exact);
    // A listener whose last reference is going is not handed out.
    inet_unhash(exact);
    inet_unhash(dev);
    atomic_set(&ls[0]->sk_refcnt, 0);
    atomic_set(&ls[1]->sk_refcnt, 0);
    atomic_set(&ls[2]->sk_refcnt, 0);
    KT_EXPECT_TRUE(t, listener_for(PEER, 5000, LOCAL, port, 1) == nullptr);
    struct sock *all[] = {ls[0], ls[1], ls[2], exact, dev};
    for (auto *l : all) {
        inet_unhash(l);
        atomic_set(&l->sk_refcnt, 1);
        sock_put(l);
    }
}

// Makes sk the only owner of its port, as a bind would.
struct inet_bind_bucket *bind_port(struct sock *sk)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(sk->sk_num, h->bhash_size)];
    spin_lock_bh(&head->lock);
    struct inet_bind_bucket *tb = inet_bind_bucket_create(h->bind_bucket_cachep, &init_net, head, sk->sk_num);
    if (tb)
        inet_bind_hash(sk, tb, sk->sk_num);
    spin_unlock_bh(&head->lock);
    return tb;
}

// Replaces a connection by a remnant, as TCP's close does.
struct inet_timewait_sock *to_time_wait(struct sock *sk, int timeo, long ts_recent_stamp)
{
    struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &tcp_death_row, TCP_TIME_WAIT);
    if (!tw)
        return nullptr;
    struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
    tcptw->tw_snd_nxt = 1000;
    tcptw->tw_rcv_nxt = 2000;
    tcptw->tw_ts_recent = 77;
    tcptw->tw_ts_recent_stamp = ts_recent_stamp;
    inet_twsk_schedule(tw, timeo);
    __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
    inet_twsk_put(tw);
    return tw;
}

struct sock *established(u16 lport, u16 rport)
{
    return __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(rport), LOCAL, lport, 1);
}

KTEST(inet_hashtables, established_lookup_and_time_wait_takeover)
{
    const u16 lport = 40222, rport = 80;
    struct sock *sk = make_sock(LOCAL, lport, PEER, rport, TCP_ESTABLISHED);
    KT_EXPECT_TRUE(t, bind_port(sk) != nullptr);
    KT_EXPECT_EQ(t, __inet_hash_nolisten(sk, nullptr), 0);
    struct sock *found = established(lport, rport);
    KT_EXPECT_TRUE(t, found == sk);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 2);
    sock_gen_put(found);
    // The wrong port, or a device the connection is not bound to, misses.
    KT_EXPECT_TRUE(t, established(lport, rport + 1) == nullptr);
    // A sock whose count already fell to zero is never returned.
    atomic_set(&sk->sk_refcnt, 0);
    KT_EXPECT_TRUE(t, established(lport, rport) == nullptr);
    atomic_set(&sk->sk_refcnt, 1);

    // The connection closes: its remnant holds the four-tuple and port.
    const int live = atomic_read(&tcp_death_row.tw_count);
    struct inet_timewait_sock *tw = to_time_wait(sk, 60 * HZ, (long)get_seconds());
    KT_EXPECT_TRUE(t, tw != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 3);
    KT_EXPECT_EQ(t, atomic_read(&tcp_death_row.tw_count), live + 1);
    KT_EXPECT_TRUE(t, sk_unhashed(sk));
    found = established(lport, rport);
    KT_EXPECT_TRUE(t, found == reinterpret_cast<struct sock *>(tw));
    KT_EXPECT_EQ(t, (int)found->sk_state, TCP_TIME_WAIT);
    sock_gen_put(found);
    inet_put_port(sk);
    sock_put(sk);
    struct inet_bind_bucket *tb = find_bucket(lport);
    KT_EXPECT_TRUE(t, tb && tb->num_owners == 0 && tb->owners.first == &tw->tw_bind_node);

    // A second connection cannot share a live connection's four-tuple...
    struct sock *live_sk = make_sock(LOCAL, lport + 1, PEER, rport, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, __inet_hash_nolisten(live_sk, nullptr), 0);
    struct sock *dup = make_sock(LOCAL, 0, PEER, rport, TCP_SYN_SENT);
    KT_EXPECT_EQ(t, __inet_check_established(&tcp_death_row, dup, lport + 1, nullptr), -EADDRNOTAVAIL);
    KT_EXPECT_TRUE(t, sk_unhashed(dup));
    // ...but takes over a remnant's: the remnant leaves both tables, and
    // the port's bucket goes with its last owner.
    const unsigned long recycled = net_counter(TCPEXT_MIB_TWRECYCLED);
    KT_EXPECT_EQ(t, __inet_check_established(&tcp_death_row, dup, lport, nullptr), 0);
    KT_EXPECT_EQ(t, net_counter(TCPEXT_MIB_TWRECYCLED), recycled + 1);
    KT_EXPECT_EQ(t, tcp_sk(dup)->write_seq, 1000u + 65535 + 2);
    found = established(lport, rport);
    KT_EXPECT_TRUE(t, found == dup);
    sock_gen_put(found);
    KT_EXPECT_TRUE(t, find_bucket(lport) == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&tcp_death_row.tw_count), live);
    struct sock *made[] = {live_sk, dup};
    for (auto *s : made) {
        inet_unhash(s);
        sock_put(s);
    }
}

KTEST(inet_hashtables, connect_search_range_and_reserved_ports)
{
    struct sock *sk = make_sock(LOCAL, 0, PEER, 8080, TCP_SYN_SENT);
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    // One port in the range, and it is reserved: nothing to choose.
    KT_EXPECT_TRUE(t, sysctl_local_reserved_ports != nullptr);
    sysctl_local_port_range[0] = sysctl_local_port_range[1] = 40333;
    set_bit(40333, sysctl_local_reserved_ports);
    KT_EXPECT_EQ(t, inet_hash_connect(&tcp_death_row, sk), -EADDRNOTAVAIL);
    clear_bit(40333, sysctl_local_reserved_ports);
    // A port a bind call holds is never shared with the search.
    struct sock *bound = make_sock(0, 40333, 0, 0, TCP_CLOSE);
    struct inet_bind_bucket *tb = bind_port(bound);
    KT_EXPECT_EQ(t, inet_hash_connect(&tcp_death_row, sk), -EADDRNOTAVAIL);
    inet_put_port(bound);
    sock_put(bound);
    (void)tb;
    // Free: the search makes a bucket of its own, marked as such.
    KT_EXPECT_EQ(t, inet_hash_connect(&tcp_death_row, sk), 0);
    KT_EXPECT_EQ(t, sk->sk_num, 40333);
    tb = find_bucket(40333);
    KT_EXPECT_TRUE(t, tb && tb->fastreuse == -1 && tb->fastreuseport == -1);
    // Another destination may share the port; the same one may not.
    struct sock *other = make_sock(LOCAL, 0, PEER, 8081, TCP_SYN_SENT);
    KT_EXPECT_EQ(t, inet_hash_connect(&tcp_death_row, other), 0);
    KT_EXPECT_EQ(t, other->sk_num, 40333);
    struct sock *same = make_sock(LOCAL, 0, PEER, 8080, TCP_SYN_SENT);
    KT_EXPECT_EQ(t, inet_hash_connect(&tcp_death_row, same), -EADDRNOTAVAIL);
    // An empty range refuses at once.
    sysctl_local_port_range[0] = 40334;
    sysctl_local_port_range[1] = 40333;
    KT_EXPECT_EQ(t, inet_hash_connect(&tcp_death_row, same), -EADDRNOTAVAIL);
    sysctl_local_port_range[0] = low;
    sysctl_local_port_range[1] = high;
    struct sock *made[] = {sk, other};
    for (auto *s : made) {
        inet_unhash(s);
        inet_put_port(s);
        sock_put(s);
    }
    sock_put(same);
    KT_EXPECT_TRUE(t, find_bucket(40333) == nullptr);
}

KTEST(inet_timewait, kill_flag_rearm_and_port_release)
{
    const u16 lport = 40444, rport = 81;
    const unsigned long killed = net_counter(TCPEXT_MIB_TWKILLED), expired = net_counter(TCPEXT_MIB_TW);
    // A short wait marks the remnant for early killing.
    struct sock *sk = make_sock(LOCAL, lport, PEER, rport, TCP_ESTABLISHED);
    bind_port(sk);
    (void)__inet_hash_nolisten(sk, nullptr);
    struct inet_timewait_sock *tw = to_time_wait(sk, 20, 0);
    inet_put_port(sk);
    sock_put(sk);
    KT_EXPECT_EQ(t, tw->tw_kill, 1u);
    atomic_inc(&tw->tw_refcnt);  // keep it to look at after it died
    msleep(100);
    KT_EXPECT_EQ(t, net_counter(TCPEXT_MIB_TWKILLED), killed + 1);
    KT_EXPECT_EQ(t, net_counter(TCPEXT_MIB_TW), expired);
    // Killed: out of both tables, its port released, not revived by a
    // late move of its timer.
    KT_EXPECT_TRUE(t, established(lport, rport) == nullptr);
    KT_EXPECT_TRUE(t, find_bucket(lport) == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 1);
    inet_twsk_reschedule(tw, 10);
    KT_EXPECT_TRUE(t, !timer_pending(&tw->tw_timer));
    inet_twsk_put(tw);

    // Past 4 seconds the kill flag is clear; the limit is inclusive.
    static const struct {
        int timeo;
        unsigned kill;
    } waits[] = {{4 * HZ, 1}, {4 * HZ + 1, 0}, {60 * HZ, 0}};
    for (const auto &w : waits) {
        sk = make_sock(LOCAL, lport, PEER, rport, TCP_ESTABLISHED);
        bind_port(sk);
        (void)__inet_hash_nolisten(sk, nullptr);
        tw = to_time_wait(sk, w.timeo, 0);
        inet_put_port(sk);
        sock_put(sk);
        KT_EXPECT_EQ(t, tw->tw_kill, w.kill);
        inet_twsk_deschedule(tw);
        KT_EXPECT_TRUE(t, established(lport, rport) == nullptr);
    }

    // At the limit no remnant is made.
    const int saved = tcp_death_row.sysctl_max_tw_buckets;
    tcp_death_row.sysctl_max_tw_buckets = atomic_read(&tcp_death_row.tw_count);
    sk = make_sock(LOCAL, lport, PEER, rport, TCP_ESTABLISHED);
    KT_EXPECT_TRUE(t, inet_twsk_alloc(sk, &tcp_death_row, TCP_TIME_WAIT) == nullptr);
    tcp_death_row.sysctl_max_tw_buckets = saved;
    sock_put(sk);
}

KTEST(request_sock, table_sizes_and_teardown)
{
    const int saved = sysctl_max_syn_backlog;
    sysctl_max_syn_backlog = 256;
    static const struct {
        unsigned backlog, entries;
    } sizes[] = {{0, 16}, {1, 16}, {5, 16}, {16, 32}, {100, 128}, {255, 256}, {256, 512}, {100000, 512}};
    for (const auto &c : sizes) {
        struct request_sock_queue q = {};
        KT_EXPECT_EQ(t, reqsk_queue_alloc(&q, c.backlog), 0);
        KT_EXPECT_EQ(t, q.listen_opt->nr_table_entries, c.entries);
        KT_EXPECT_EQ(t, 1u << q.listen_opt->max_qlen_log, c.entries);
        KT_EXPECT_TRUE(t, !is_vmalloc_addr(q.listen_opt));
        reqsk_queue_destroy(&q);
        KT_EXPECT_TRUE(t, q.listen_opt == nullptr);
    }
    // Past 32768 bytes the table comes from the virtual area.
    sysctl_max_syn_backlog = 65536;
    struct request_sock_queue big = {};
    KT_EXPECT_EQ(t, reqsk_queue_alloc(&big, 8000), 0);  // 8192 entries: 32896 bytes
    KT_EXPECT_EQ(t, big.listen_opt->nr_table_entries, 8192u);
    KT_EXPECT_TRUE(t, is_vmalloc_addr(big.listen_opt));
    __reqsk_queue_destroy(&big);
    struct request_sock_queue mid = {};
    KT_EXPECT_EQ(t, reqsk_queue_alloc(&mid, 4000), 0);  // 4096 entries: 16512 bytes
    KT_EXPECT_TRUE(t, !is_vmalloc_addr(mid.listen_opt));
    __reqsk_queue_destroy(&mid);
    sysctl_max_syn_backlog = saved;

    // Requests with pending timers are each released once on teardown:
    // every one gives back its hold on the listener.
    struct sock *l = make_sock(LOCAL, 40555, 0, 0, TCP_LISTEN);
    struct request_sock_queue *q = &inet_csk(l)->icsk_accept_queue;
    KT_EXPECT_EQ(t, reqsk_queue_alloc(q, 16), 0);
    const int refs = atomic_read(&l->sk_refcnt);
    for (u16 p = 0; p < 40; p++) {
        struct request_sock *req = inet_reqsk_alloc(l);
        req->rmt_addr = PEER;
        req->rmt_port = htons((u16)(2000 + p));
        req->loc_addr = LOCAL;
        // The table and the timer now hold its references.
        inet_csk_reqsk_queue_hash_add(l, req, 60 * HZ);
    }
    KT_EXPECT_EQ(t, reqsk_queue_len(q), 40);
    KT_EXPECT_EQ(t, atomic_read(&l->sk_refcnt), refs + 40);
    struct request_sock *req = inet_csk_search_req(l, htons(2007), PEER, LOCAL);
    KT_EXPECT_TRUE(t, req && atomic_read(&req->rsk_refcnt) == 3);
    inet_csk_reqsk_queue_drop(l, req);
    KT_EXPECT_EQ(t, atomic_read(&req->rsk_refcnt), 1);
    reqsk_put(req);
    KT_EXPECT_EQ(t, reqsk_queue_len(q), 39);
    KT_EXPECT_TRUE(t, inet_csk_search_req(l, htons(2007), PEER, LOCAL) == nullptr);
    reqsk_queue_destroy(q);
    KT_EXPECT_EQ(t, atomic_read(&l->sk_refcnt), refs);
    sock_put(l);
}

}  // namespace
