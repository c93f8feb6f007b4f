/* In-kernel cases of the sock core: the protocol registry and its in-use
 * counters, the owner lock with buffers parked on the backlog, receive
 * charging, the protocol memory pool, and busy polling of the receive
 * context. */
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <vexlo/cpumask.h>
#include <vexlo/netdevice.h>
#include <vexlo/ktest.h>
#include <vexlo/ktime.h>
#include <vexlo/mm.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// A protocol whose backlog handler records the order buffers arrive in.
struct rec {
    int seen[8];
    int n;
    bool owned_during;
};
rec g_rec;

int rec_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    if (g_rec.n < 8)
        g_rec.seen[g_rec.n++] = skb->data[0];
    g_rec.owned_during = sock_owned_by_user(sk);
    kfree_skb(skb);
    return 0;
}

int g_release_cb;
void rec_release_cb(struct sock *sk) { g_release_cb++; }

atomic_long_t g_pool;
long g_mem[3];
int g_rmem[3] = {4096, 87380, 6291456};
int g_wmem[3] = {4096, 16384, 4194304};
int g_pressure;
int g_entered;
void rec_enter_pressure(struct sock *sk)
{
    g_entered++;
    g_pressure = 1;
}

struct proto make_proto(const char *name)
{
    struct proto p = {};
    p.backlog_rcv = rec_backlog_rcv;
    p.release_cb = rec_release_cb;
    p.obj_size = sizeof(struct sock);
    strscpy(p.name, name, sizeof(p.name));
    return p;
}

struct sock *new_sock(struct proto *p)
{
    struct sock *sk = sk_alloc(&init_net, PF_UNSPEC, GFP_KERNEL, p);
    if (sk)
        sock_init_data(nullptr, sk);
    return sk;
}

void inuse_add(struct proto *p, int val)
{
    local_bh_disable();
    sock_prot_inuse_add(&init_net, p, val);
    local_bh_enable();
}

struct sk_buff *tagged_skb(int tag)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    *static_cast<u8 *>(skb_put(skb, 1)) = (u8)tag;
    return skb;
}

}  // namespace

KTEST(sock, proto_register_caches_and_inuse)
{
    struct proto p = make_proto("KTPROTO");
    KT_EXPECT_EQ(t, proto_register(&p, 1), 0);
    KT_EXPECT_TRUE(t, p.slab != nullptr);
    KT_EXPECT_TRUE(t, p.inuse_idx < PROTO_INUSE_NR - 1);
    // The family counts its socks (when it hashes them); allocating and
    // freeing a sock leaves the count alone, so nothing is counted twice.
    struct sock *a = new_sock(&p), *b = new_sock(&p);
    KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &p), 0);
    inuse_add(&p, 2);
    KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &p), 2);
    sk_free(a);
    KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &p), 2);
    inuse_add(&p, -1);
    KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &p), 1);
    sk_free(b);
    inuse_add(&p, -2);
    KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &p), 0);  // a negative sum reads as 0
    inuse_add(&p, 1);
    proto_unregister(&p);
    KT_EXPECT_TRUE(t, p.slab == nullptr);

    // Request and time-wait caches get generated names, dropped again on
    // unregistration.
    struct request_sock_ops rsk = {};
    rsk.obj_size = 64;
    struct timewait_sock_ops tw = {};
    tw.twsk_obj_size = 96;
    struct proto q = make_proto("KTQ");
    q.rsk_prot = &rsk;
    q.twsk_prot = &tw;
    KT_EXPECT_EQ(t, proto_register(&q, 1), 0);
    KT_EXPECT_STREQ(t, rsk.slab_name, "request_sock_KTQ");
    KT_EXPECT_STREQ(t, tw.twsk_slab_name, "tw_sock_KTQ");
    KT_EXPECT_TRUE(t, rsk.slab && tw.twsk_slab);
    proto_unregister(&q);
    KT_EXPECT_TRUE(t, !rsk.slab && !rsk.slab_name && !tw.twsk_slab && !tw.twsk_slab_name && !q.slab);
}

// Past the table every protocol shares the last counter, and the last
// index is never marked taken.
KTEST(sock, proto_inuse_index_exhaustion)
{
    const int n = PROTO_INUSE_NR;
    auto *ps = static_cast<struct proto *>(kcalloc(n, sizeof(struct proto), GFP_KERNEL));
    int last = -1;
    for (int i = 0; i < n; i++) {
        ps[i] = make_proto("KTX");
        KT_EXPECT_EQ(t, proto_register(&ps[i], 0), 0);
        if (ps[i].inuse_idx == PROTO_INUSE_NR - 1 && last < 0)
            last = i;
    }
    KT_EXPECT_TRUE(t, last >= 0 && last < n - 1);
    KT_EXPECT_EQ(t, ps[n - 1].inuse_idx, PROTO_INUSE_NR - 1);
    KT_EXPECT_EQ(t, ps[last].inuse_idx, PROTO_INUSE_NR - 1);
    inuse_add(&ps[last], 1);
    KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &ps[n - 1]), 1);
    inuse_add(&ps[last], -1);
    // Freeing one real index hands it to the next registration.
    unsigned freed = ps[0].inuse_idx;
    proto_unregister(&ps[0]);
    struct proto again = make_proto("KTY");
    KT_EXPECT_EQ(t, proto_register(&again, 0), 0);
    KT_EXPECT_EQ(t, again.inuse_idx, freed);
    proto_unregister(&again);
    for (int i = 1; i < n; i++)
        proto_unregister(&ps[i]);
    kfree(ps);
}

// Buffers delivered while a task owns the sock wait on the backlog and are
// handled in arrival order by release_sock, before ownership ends.
KTEST(sock, backlog_processed_on_release)
{
    struct proto p = make_proto("KTB");
    struct sock *sk = new_sock(&p);
    g_rec = {};
    g_release_cb = 0;

    sock_hold(sk);
    KT_EXPECT_EQ(t, sk_receive_skb(sk, tagged_skb(1), 0), 0);
    KT_EXPECT_EQ(t, g_rec.n, 1);  // not owned: handled at once
    KT_EXPECT_TRUE(t, !g_rec.owned_during);

    lock_sock(sk);
    for (int i = 2; i <= 4; i++) {
        sock_hold(sk);
        KT_EXPECT_EQ(t, sk_receive_skb(sk, tagged_skb(i), 0), 0);
    }
    KT_EXPECT_EQ(t, g_rec.n, 1);
    KT_EXPECT_TRUE(t, sk->sk_backlog.len > 0);
    release_sock(sk);
    KT_EXPECT_EQ(t, g_rec.n, 4);
    KT_EXPECT_EQ(t, g_rec.seen[1] * 100 + g_rec.seen[2] * 10 + g_rec.seen[3], 234);
    KT_EXPECT_TRUE(t, g_rec.owned_during);
    KT_EXPECT_EQ(t, sk->sk_backlog.len, 0);
    KT_EXPECT_TRUE(t, !sk->sk_backlog.head && !sk->sk_backlog.tail);
    KT_EXPECT_EQ(t, g_release_cb, 1);
    KT_EXPECT_TRUE(t, !sock_owned_by_user(sk));

    // Parked buffers count against the receive budget: past it, a
    // delivery is dropped and counted.
    lock_sock(sk);
    sock_hold(sk);
    KT_EXPECT_EQ(t, sk_receive_skb(sk, tagged_skb(5), 0), 0);
    sk->sk_rcvbuf = sk->sk_backlog.len - 1;
    int drops = atomic_read(&sk->sk_drops);
    sock_hold(sk);
    sk_receive_skb(sk, tagged_skb(9), 0);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_drops), drops + 1);
    release_sock(sk);
    KT_EXPECT_EQ(t, g_rec.n, 5);
    KT_EXPECT_EQ(t, g_rec.seen[4], 5);

    // lock_sock_fast on a free sock keeps the spinlock instead.
    bool slow = lock_sock_fast(sk);
    KT_EXPECT_TRUE(t, !slow && !sock_owned_by_user(sk));
    unlock_sock_fast(sk, slow);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 1);
    sk_free(sk);
}

KTEST(sock, queue_rcv_and_option_memory_limits)
{
    struct proto p = make_proto("KTR");
    struct sock *sk = new_sock(&p);
    sk->sk_rcvbuf = 4000;
    atomic_set(&sk->sk_rmem_alloc, 4000);
    int drops = atomic_read(&sk->sk_drops);
    struct sk_buff *skb = tagged_skb(1);
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, skb), -ENOMEM);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_drops), drops + 1);
    atomic_set(&sk->sk_rmem_alloc, 0);
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, skb), 0);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), (int)skb->truesize);
    skb_queue_purge(&sk->sk_receive_queue);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);

    // The charged sum stays strictly below the limit.
    KT_EXPECT_TRUE(t, sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL) == nullptr);
    void *m = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
    KT_EXPECT_TRUE(t, m != nullptr);
    sock_kfree_s(sk, m, sysctl_optmem_max - 1);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
    sk_free(sk);
}

KTEST(sock, memory_pool_quanta_and_pressure)
{
    struct proto p = make_proto("KTM");
    p.memory_allocated = &g_pool;
    p.sysctl_mem = g_mem;
    p.sysctl_rmem = g_rmem;
    p.sysctl_wmem = g_wmem;
    p.memory_pressure = &g_pressure;
    p.enter_memory_pressure = rec_enter_pressure;
    atomic_set(&g_pool, 0);
    g_mem[0] = 2;
    g_mem[1] = 3;
    g_mem[2] = 4;
    g_pressure = 0;
    g_entered = 0;
    struct sock *sk = new_sock(&p);
    sk->sk_type = SOCK_DGRAM;

    // One byte costs a whole quantum, to the sock and to the pool.
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 1, SK_MEM_RECV), 1);
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, 4096);
    KT_EXPECT_EQ(t, atomic_long_read(&g_pool), 1);
    // Past the pressure limit the protocol is told; the per-sock minimum
    // still grants (nothing received yet).
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 8192, SK_MEM_RECV), 1);
    KT_EXPECT_EQ(t, atomic_long_read(&g_pool), 3);
    KT_EXPECT_EQ(t, g_entered, 0);
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 4096, SK_MEM_RECV), 1);
    KT_EXPECT_EQ(t, g_entered, 1);
    KT_EXPECT_EQ(t, g_pressure, 1);
    // Above the hard limit: refused and undone.
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 4096, SK_MEM_RECV), 0);
    KT_EXPECT_EQ(t, atomic_long_read(&g_pool), 4);
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, 4 * 4096);
    // Under pressure, with its minimum used, a sock is refused.
    atomic_set(&sk->sk_rmem_alloc, 4096);
    g_mem[2] = 100;
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 1, SK_MEM_RECV), 0);
    atomic_set(&sk->sk_rmem_alloc, 0);
    // Reclaim returns whole quanta and lifts pressure below the low limit.
    sk->sk_forward_alloc += 100;
    __sk_mem_reclaim(sk);
    KT_EXPECT_EQ(t, atomic_long_read(&g_pool), 0);
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, 100);
    KT_EXPECT_EQ(t, g_pressure, 0);
    sk->sk_forward_alloc = 0;
    sk_free(sk);
}

// Port offsets are stable for a tuple; sequence numbers advance with the
// 64 ns clock; a swapped tuple hashes unrelated.
KTEST(sock, secure_sequence_numbers)
{
    const __be32 a = 0x0100000a, b = 0x0200000a;
    const __be32 a6[4] = {0x80fe, 0, 0, 0x01000000}, b6[4] = {0x80fe, 0, 0, 0x02000000};
    KT_EXPECT_EQ(t, secure_ipv4_port_ephemeral(a, b, 0x5000), secure_ipv4_port_ephemeral(a, b, 0x5000));
    KT_EXPECT_TRUE(t, secure_ipv4_port_ephemeral(a, b, 0x5000) != secure_ipv4_port_ephemeral(b, a, 0x5000));
    KT_EXPECT_EQ(t, secure_ipv6_port_ephemeral(a6, b6, 0x5000), secure_ipv6_port_ephemeral(a6, b6, 0x5000));
    KT_EXPECT_TRUE(t, secure_ipv6_port_ephemeral(a6, b6, 0x5000) != secure_ipv6_port_ephemeral(b6, a6, 0x5000));

    struct {
        u32 (*seq)(const __be32 *, const __be32 *, bool swap);
    } cases[] = {
        {[](const __be32 *x, const __be32 *y, bool swap) {
            return swap ? secure_tcp_sequence_number(y[0], x[0], 0x5000, 0x3930)
                        : secure_tcp_sequence_number(x[0], y[0], 0x3930, 0x5000);
        }},
        {[](const __be32 *x, const __be32 *y, bool swap) {
            return swap ? secure_tcpv6_sequence_number(y, x, 0x5000, 0x3930)
                        : secure_tcpv6_sequence_number(x, y, 0x3930, 0x5000);
        }},
    };
    const __be32 *src[2] = {&a, a6}, *dst[2] = {&b, b6};
    for (int i = 0; i < 2; i++) {
        s64 t0 = ktime_get_real();
        u32 s1 = cases[i].seq(src[i], dst[i], false);
        u32 s2 = cases[i].seq(src[i], dst[i], false);
        s64 t1 = ktime_get_real();
        u32 step = s2 - s1;
        KT_EXPECT_TRUE(t, step <= (u32)((t1 - t0) / 64 + 1));
        u32 swapped = cases[i].seq(src[i], dst[i], true);
        KT_EXPECT_TRUE(t, swapped - s1 > (u32)((ktime_get_real() - t0) / 64 + 1));
    }
}

// Send buffers charged to the sock and refused at its limit unless forced;
// a send page kept while it has room, reused when no one else holds it;
// an orphaned sock's owner; multicast loop-back without a sock.
KTEST(sock, send_buffers_and_fragments)
{
    struct proto p = make_proto("KTSEND");
    struct sock *sk = new_sock(&p);
    KT_EXPECT_TRUE(t, sk != nullptr);
    if (!sk)
        return;
    sk->sk_sndbuf = 1;
    KT_EXPECT_TRUE(t, sock_wmalloc(sk, 64, 0, GFP_KERNEL) == nullptr);
    struct sk_buff *skb = sock_wmalloc(sk, 64, 1, GFP_KERNEL);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (skb) {
        KT_EXPECT_TRUE(t, skb->sk == sk);
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), 1 + (int)skb->truesize);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), 1);
    KT_EXPECT_EQ(t, sock_i_uid(sk), 0u);  // no socket: root
    KT_EXPECT_TRUE(t, sk_mc_loop(nullptr));
    sk_free(sk);

    struct page_frag pf = {};
    KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
    KT_EXPECT_TRUE(t, pf.page != nullptr && pf.offset == 0 && pf.size >= 4096);
    struct page *first = pf.page;
    pf.offset = 100;
    KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));  // no other user: from the start again
    KT_EXPECT_TRUE(t, pf.page == first && pf.offset == 0);
    get_page(first);  // someone else holds it now
    pf.offset = 100;
    KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));  // still room: kept
    KT_EXPECT_TRUE(t, pf.page == first && pf.offset == 100);
    pf.offset = pf.size - 8;
    KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));  // full: a new page
    KT_EXPECT_TRUE(t, pf.page != first && pf.offset == 0);
    put_page(first);
    put_page(pf.page);
}

namespace {

int g_ws_calls;
int g_ws_wmem;  // the charge left on the sock while the callback ran
void count_write_space(struct sock *sk)
{
    g_ws_calls++;
    g_ws_wmem = atomic_read(&sk->sk_wmem_alloc);
}

}  // namespace

// Freeing a sent buffer wakes writers through the sock's callback, with
// one unit of the buffer still charged; a sock whose protocol wakes its
// writers from its own write queue is only uncharged.
KTEST(sock, sent_buffer_release_and_write_queue_flag)
{
    struct proto p = make_proto("KTWFREE");
    const struct {
        bool own_queue;
        int calls;
        int wmem_seen;  // the sock's base unit plus the unit held back
    } cases[] = {{false, 1, 2}, {true, 0, 0}};
    for (const auto &c : cases) {
        struct sock *sk = new_sock(&p);
        KT_EXPECT_TRUE(t, sk != nullptr);
        if (!sk)
            return;
        if (c.own_queue)
            sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
        sk->sk_write_space = count_write_space;
        g_ws_calls = g_ws_wmem = 0;
        struct sk_buff *skb = sock_wmalloc(sk, 64, 1, GFP_KERNEL);
        KT_EXPECT_TRUE(t, skb != nullptr);
        kfree_skb(skb);
        KT_EXPECT_EQ(t, g_ws_calls, c.calls);
        KT_EXPECT_EQ(t, g_ws_wmem, c.wmem_seen);
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), 1);
        sk_free(sk);
    }
}

namespace {

// A device whose busy-poll operation plays the driver: each pass hands the
// sock the next packet, or reports it cannot poll at all.
struct sock *g_bp_sk;
int g_bp_calls;
int g_bp_result;
bool g_bp_tcp;  // deliver as the next in-order TCP segment of g_bp_sk

// What TCP's receive path leaves for a reader: an in-order segment at
// RCV.NXT on the receive queue.
void queue_tcp_segment(struct sock *sk, const char *data, unsigned int len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = alloc_skb(len, GFP_ATOMIC);
    memcpy(skb_put(skb, len), data, len);
    TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + len;
    TCP_SKB_CB(skb)->tcp_flags = 0;
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    tp->rcv_nxt += len;
}

int bp_busy_poll(struct napi_struct *napi)
{
    g_bp_calls++;
    if (g_bp_result > 0 && g_bp_tcp) {
        queue_tcp_segment(g_bp_sk, "poll", 4);
    } else if (g_bp_result > 0) {
        struct sk_buff *skb = tagged_skb(0x5a);
        skb->napi_id = napi->napi_id;
        sock_queue_rcv_skb(g_bp_sk, skb);
    }
    return g_bp_result;
}
const struct net_device_ops bp_ops = {.ndo_busy_poll = bp_busy_poll};

u64 busy_poll_rx_packets()
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) sum += per_cpu_ptr(init_net.mib.net_statistics, cpu)->mibs[TCPEXT_MIB_BUSYPOLLRXPACKETS];
    return sum;
}

}  // namespace

// A sock learns its receive context from the buffers queued to it; a
// non-blocking read of an empty queue then spins on that context, finds
// what the device's poll delivered and counts it, while a device that
// cannot poll, or a sock without busy-poll time, just gets -EAGAIN.
KTEST(sock, busy_poll_receive)
{
    struct proto p = make_proto("KTBP");
    struct sock *sk = new_sock(&p);
    KT_EXPECT_EQ(t, sk->sk_napi_id, 0u);
    KT_EXPECT_EQ(t, sk->sk_ll_usec, (unsigned)sysctl_net_busy_read);
    struct net_device *dev = alloc_netdev_mqs(0, "ktbp%d", NET_NAME_ENUM, ether_setup, 1, 1);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev) {
        sk_free(sk);
        return;
    }
    dev->netdev_ops = &bp_ops;
    struct napi_struct napi = {};
    napi.dev = dev;
    napi_hash_add(&napi);
    KT_EXPECT_TRUE(t, napi.napi_id != 0);
    g_bp_sk = sk;

    struct sk_buff *skb = tagged_skb(1);
    skb->napi_id = napi.napi_id;
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, skb), 0);
    KT_EXPECT_EQ(t, sk->sk_napi_id, napi.napi_id);
    skb_queue_purge(&sk->sk_receive_queue);

    struct {
        unsigned int ll_usec;
        int result;  // what the device's poll returns
        int calls;   // passes expected
        bool got;    // a packet read
        u64 counted;
    } cases[] = {
        {0, 1, 0, false, 0},        // no busy-poll time: no spinning
        {100000, 1, 1, true, 1},    // one pass brings a packet in
        {100000, -1, 1, false, 0},  // the device can never poll
        {100000, 0, 1, false, 0},   // nothing there; non-blocking: one pass
    };
    for (auto &c : cases) {
        sk->sk_ll_usec = c.ll_usec;
        g_bp_result = c.result;
        g_bp_calls = 0;
        u64 before;
        int err;
        struct sk_buff *got;
        // A task due to yield does not spin, so a tick landing just before
        // the read cuts the passes short: let it yield and read again. The
        // tick can only take passes away, never add them.
        for (int attempt = 0;; attempt++) {
            before = busy_poll_rx_packets();
            if (need_resched())
                schedule();
            err = 0;
            got = skb_recv_datagram(sk, 0, 1, &err);
            if (g_bp_calls >= c.calls || attempt == 4)
                break;
            g_bp_calls = 0;
        }
        KT_EXPECT_EQ(t, g_bp_calls, c.calls);
        KT_EXPECT_EQ(t, got != nullptr, c.got);
        KT_EXPECT_EQ(t, err, c.got ? 0 : -EAGAIN);
        KT_EXPECT_EQ(t, busy_poll_rx_packets() - before, c.counted);
        if (got) {
            KT_EXPECT_EQ(t, got->data[0], 0x5a);
            kfree_skb(got);
        }
    }

    napi_hash_del(&napi);
    synchronize_rcu();
    free_netdev(dev);
    sk_free(sk);
}

// A TCP read that finds nothing queued on an established connection spins
// on the connection's receive context first (once when non-blocking, until
// its busy-poll time runs out when blocking) and reads what that brought in.
// A read with data already queued, a connection in another state or one
// without busy-poll time does not spin.
KTEST(sock, tcp_read_busy_polls)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
    struct net_device *dev = alloc_netdev_mqs(0, "ktbp%d", NET_NAME_ENUM, ether_setup, 1, 1);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!sock || !dev) {
        if (dev)
            free_netdev(dev);
        if (sock)
            sock_release(sock);
        return;
    }
    dev->netdev_ops = &bp_ops;
    struct napi_struct napi = {};
    napi.dev = dev;
    napi_hash_add(&napi);
    struct sock *sk = sock->sk;
    struct tcp_sock *tp = tcp_sk(sk);
    g_bp_sk = sk;
    g_bp_tcp = true;
    sk->sk_napi_id = napi.napi_id;
    tp->copied_seq = tp->rcv_nxt = 1000;

    struct {
        int state;
        unsigned int ll_usec;
        bool blocking;    // with a 20 ms receive time-out
        bool queued;      // "have" already waiting
        int result;       // what the device's poll returns
        int min_calls, max_calls;
        int want;         // read result
        const char *data;
        u64 counted;
    } cases[] = {
        {TCP_ESTABLISHED, 100000, false, false, 1, 1, 1, 4, "poll", 1},
        {TCP_ESTABLISHED, 0, false, false, 1, 0, 0, -EAGAIN, nullptr, 0},
        {TCP_ESTABLISHED, 100000, false, true, 1, 0, 0, 4, "have", 0},
        {TCP_ESTABLISHED, 100000, false, false, -1, 1, 1, -EAGAIN, nullptr, 0},
        {TCP_ESTABLISHED, 100000, false, false, 0, 1, 1, -EAGAIN, nullptr, 0},
        {TCP_ESTABLISHED, 200, true, false, 0, 2, 1 << 30, -EAGAIN, nullptr, 0},
        {TCP_CLOSE, 100000, false, false, 1, 0, 0, -ENOTCONN, nullptr, 0},
    };
    for (auto &c : cases) {
        sk->sk_state = (unsigned char)c.state;
        sk->sk_ll_usec = c.ll_usec;
        sk->sk_rcvtimeo = c.blocking ? msecs_to_jiffies(20) : MAX_SCHEDULE_TIMEOUT;
        if (c.queued)
            queue_tcp_segment(sk, "have", 4);
        g_bp_result = c.result;
        g_bp_calls = 0;
        u64 before;
        int got;
        char buf[8] = {};
        // As above: a tick can cut the passes short, so read again then.
        for (int attempt = 0;; attempt++) {
            before = busy_poll_rx_packets();
            if (need_resched())
                schedule();
            struct kvec v = {buf, sizeof(buf)};
            struct msghdr msg = {};
            got = kernel_recvmsg(sock, &msg, &v, 1, sizeof(buf), c.blocking ? 0 : MSG_DONTWAIT);
            if (g_bp_calls >= c.min_calls || attempt == 4)
                break;
            g_bp_calls = 0;
        }
        KT_EXPECT_EQ(t, got, c.want);
        KT_EXPECT_TRUE(t, g_bp_calls >= c.min_calls && g_bp_calls <= c.max_calls);
        KT_EXPECT_EQ(t, busy_poll_rx_packets() - before, c.counted);
        if (c.data)
            KT_EXPECT_MEMEQ(t, buf, c.data, 4);
    }

    g_bp_tcp = false;
    sk->sk_state = TCP_CLOSE;
    napi_hash_del(&napi);
    synchronize_rcu();
    free_netdev(dev);
    sock_release(sock);
}
