// Connection socks: binding a local port with the reuse rules, the
// listener's pending-request table and accept queue, children cloned from
// a listener, routes for requests, and the end of a connection sock.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

namespace {

// Whether an owner of the bucket keeps this sock off the port: both must
// allow reuse (and neither listen), or be bound to different devices or
// to different specific addresses.
bool inet_csk_bind_conflict_(const struct sock *sk, const struct inet_bind_bucket *tb)
{
    struct inet_connection_sock *icsk2;
    bool reuse = sk->sk_reuse != 0;
    u32 rcv = inet_sk(sk)->inet_rcv_saddr;
    hlist_for_each_entry(icsk2, &tb->owners, icsk_bind_node) {
        const struct sock *sk2 = &icsk2->icsk_inet.sk;
        if (sk2 == sk)
            continue;
        if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
            continue;
        if (reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN)
            continue;
        u32 rcv2 = inet_sk(sk2)->inet_rcv_saddr;
        if (!rcv || !rcv2 || rcv == rcv2)
            return true;
    }
    struct inet_timewait_sock *tw;
    hlist_for_each_entry(tw, &tb->tw_owners, tw_bind_node) {
        if (reuse)
            continue;
        if (!rcv || !tw->tw_rcv_saddr || rcv == tw->tw_rcv_saddr)
            return true;
    }
    return false;
}

struct inet_bind_bucket *bucket_find(struct inet_bind_hashbucket *head, struct net *net, unsigned short port)
{
    struct inet_bind_bucket *tb;
    hlist_for_each_entry(tb, &head->chain, node) {
        if (tb->ib_net == net && tb->port == port)
            return tb;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool)
{
    return inet_csk_bind_conflict_(sk, tb);
}

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    struct net *net = sock_net(sk);
    local_bh_disable();
    if (!snum) {
        int low, high;
        inet_get_local_port_range(net, &low, &high);
        // An empty range has no port to offer (and must not divide).
        if (high < low) {
            local_bh_enable();
            return 1;
        }
        u32 remaining = (u32)(high - low) + 1;
        u32 start = prandom_u32() % remaining;
        bool found = false;
        for (u32 i = 0; i < remaining && !found; i++) {
            unsigned short port = (unsigned short)(low + (start + i) % remaining);
            struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
            spin_lock(&head->lock);
            struct inet_bind_bucket *tb = bucket_find(head, net, port);
            if (!tb || (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN &&
                        !inet_csk_bind_conflict_(sk, tb))) {
                snum = port;
                found = true;
            }
            spin_unlock(&head->lock);
        }
        if (!found) {
            local_bh_enable();
            return 1;
        }
    }
    struct inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(snum, h->bhash_size)];
    spin_lock(&head->lock);
    struct inet_bind_bucket *tb = bucket_find(head, net, snum);
    if (tb && !hlist_empty(&tb->owners) + !hlist_empty(&tb->tw_owners)) {
        if (inet_csk_bind_conflict_(sk, tb)) {
            spin_unlock(&head->lock);
            local_bh_enable();
            return 1;
        }
    }
    if (!tb) {
        tb = inet_bind_bucket_create(net, head, snum);
        if (!tb) {
            spin_unlock(&head->lock);
            local_bh_enable();
            return 1;
        }
    }
    if (hlist_empty(&tb->owners))
        tb->fastreuse = (sk->sk_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
    else if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
        tb->fastreuse = 0;
    if (!inet_csk(sk)->icsk_bind_hash)
        inet_bind_hash(sk, tb, snum);
    spin_unlock(&head->lock);
    local_bh_enable();
    return 0;
}

struct request_sock *inet_reqsk_alloc(struct sock *listener)
{
    auto *req = static_cast<struct request_sock *>(kzalloc(sizeof(struct request_sock), GFP_ATOMIC));
    if (!req)
        return nullptr;
    req->rsk_listener = listener;
    sock_hold(listener);
    req->rsk_refcnt = 1;
    return req;
}

void reqsk_free(struct request_sock *req)
{
    if (req->rsk_listener)
        sock_put(req->rsk_listener);
    kfree(req);
}

// Enters a request in the listener's table; the listener's SYN-ACK timer
// walks the table.
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
    struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    req->expires = jiffies + timeout;
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->dl_next = q->syn_table;
    q->syn_table = req;
    if (q->qlen++ == 0)
        inet_csk_reset_keepalive_timer(sk, TCP_SYNQ_INTERVAL);
}

// Takes a request out of the table (without freeing it).
static bool reqsk_queue_unlink(struct sock *sk, struct request_sock *req)
{
    struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    for (struct request_sock **pp = &q->syn_table; *pp; pp = &(*pp)->dl_next) {
        if (*pp == req) {
            *pp = req->dl_next;
            req->dl_next = nullptr;
            q->qlen--;
            return true;
        }
    }
    return false;
}

void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
    if (reqsk_queue_unlink(sk, req))
        reqsk_free(req);
}

struct request_sock *inet_csk_search_req(struct sock *sk, u16 rport, u32 raddr, u32 laddr)
{
    for (struct request_sock *req = inet_csk(sk)->icsk_accept_queue.syn_table; req; req = req->dl_next) {
        if (req->rmt_port == rport && req->rmt_addr == raddr && req->loc_addr == laddr)
            return req;
    }
    return nullptr;
}

// The request's child becomes acceptable: out of the table, onto the
// accept queue.
void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
    struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    (void)reqsk_queue_unlink(sk, req);
    req->sk = child;
    req->dl_next = nullptr;
    if (!q->rskq_accept_head)
        q->rskq_accept_head = req;
    else
        q->rskq_accept_tail->dl_next = req;
    q->rskq_accept_tail = req;
    sk->sk_ack_backlog++;
}

int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req)
{
    int err = tcp_v4_send_synack(parent, nullptr, req);
    if (!err) {
        req->num_retrans++;
        TCP_INC_STATS(TCP_MIB_RETRANSSEGS);
        NET_INC_STATS(LINUX_MIB_TCPSYNRETRANS);
    }
    return err;
}

// The listener's SYN-ACK timer: resend SYN-ACKs whose time has come
// (doubling the wait), drop requests that ran out of retries.
void inet_csk_reqsk_queue_prune(struct sock *parent, unsigned long interval, unsigned long timeout,
                                unsigned long max_rto)
{
    struct request_sock_queue *q = &inet_csk(parent)->icsk_accept_queue;
    int max_retries = sysctl_tcp_synack_retries;
    unsigned long now = jiffies;
    struct request_sock **pp = &q->syn_table;
    while (*pp) {
        struct request_sock *req = *pp;
        if (time_after_eq(now, req->expires)) {
            bool expire = req->num_timeout >= max_retries ||
                          (q->rskq_defer_accept && req->acked && req->num_timeout >= q->rskq_defer_accept);
            bool resend = !req->acked || req->num_timeout < q->rskq_defer_accept;
            if (!expire) {
                req->num_timeout++;
                tcp_syn_ack_timeout(req);
                if (resend)
                    (void)inet_rtx_syn_ack(parent, req);
                unsigned long t = timeout << req->num_timeout;
                req->expires = now + (t < max_rto ? t : max_rto);
                pp = &req->dl_next;
                continue;
            }
            *pp = req->dl_next;
            q->qlen--;
            reqsk_free(req);
            continue;
        }
        pp = &req->dl_next;
    }
    if (q->qlen)
        inet_csk_reset_keepalive_timer(parent, interval);
}

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
    struct rtable *rt;
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_tos = RT_TOS(inet_sk(sk)->tos);
    fl4->flowi4_proto = IPPROTO_TCP;
    fl4->daddr = req->rmt_addr;
    fl4->saddr = req->loc_addr;
    fl4->fl4_sport = htons(req->loc_port);
    fl4->fl4_dport = req->rmt_port;
    if (ip_route_output_flow(sock_net(sk), fl4, sk, &rt))
        return nullptr;
    return &rt->dst;
}

// A child for a completed handshake: a copy of the listener with its own
// queues, locks, timers and counts. Returned with its bottom-half lock
// held.
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority)
{
    struct sock *newsk = sk_alloc(sock_net(sk), PF_INET, priority, sk->sk_prot);
    if (!newsk)
        return nullptr;
    memcpy(static_cast<void *>(newsk), sk, sk->sk_prot->obj_size);
    atomic_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_refcnt, 2);  // one for the hash tables
    atomic_set(&newsk->sk_rmem_alloc, 0);
    atomic_set(&newsk->sk_omem_alloc, 0);
    atomic_set(&newsk->sk_drops, 0);
    spin_lock_init(&newsk->sk_lock.slock);
    init_waitqueue_head(&newsk->sk_lock.wq);
    newsk->sk_lock.owned = 0;
    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    skb_queue_head_init(&newsk->sk_error_queue);
    newsk->sk_node.next = nullptr;
    newsk->sk_node.pprev = nullptr;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_err = 0;
    newsk->sk_err_soft = 0;
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    newsk->sk_filter = nullptr;
    newsk->sk_peer_pid = nullptr;
    newsk->sk_peer_cred = nullptr;
    newsk->sk_user_data = nullptr;
    newsk->sk_ack_backlog = 0;
    newsk->sk_userlocks = sk->sk_userlocks & ~8;  // the port is inherited, not bound
    newsk->sk_flags &= ~((1ul << SOCK_DONE) | (1ul << SOCK_DEAD) | (1ul << SOCK_ZAPPED));
    newsk->sk_state = TCP_SYN_RECV;
    newsk->sk_shutdown = 0;
    struct inet_sock *newinet = inet_sk(newsk);
    newinet->sk_dst_cache = nullptr;
    // The listener's IP options stay its own: the child sends none.
    newinet->inet_opt = nullptr;
    skb_queue_head_init(&newinet->cork_queue);
    newinet->inet_dport = req->rmt_port;
    newinet->inet_num = req->loc_port;
    newinet->inet_sport = htons(req->loc_port);
    struct inet_connection_sock *newicsk = inet_csk(newsk);
    newicsk->icsk_bind_hash = nullptr;
    newicsk->icsk_bind_node.next = nullptr;
    newicsk->icsk_bind_node.pprev = nullptr;
    memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
    newicsk->icsk_retransmits = 0;
    newicsk->icsk_backoff = 0;
    newicsk->icsk_probes_out = 0;
    newicsk->icsk_pending = 0;
    memset(&newicsk->icsk_ack, 0, sizeof(newicsk->icsk_ack));
    bh_lock_sock(newsk);
    return newsk;
}

void inet_csk_destroy_sock(struct sock *sk)
{
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    WARN_ON(!sk_unhashed(sk));
    sk->sk_prot->destroy(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    sk_mem_reclaim(sk);
    percpu_counter_dec(&tcp_orphan_count);
    sock_put(sk);
}

// A child that cannot be completed is closed like an orphan.
void inet_csk_prepare_forced_close(struct sock *sk)
{
    bh_unlock_sock(sk);
    sock_put(sk);
    sock_set_flag(sk, SOCK_DEAD);
    percpu_counter_inc(&tcp_orphan_count);
    inet_sk(sk)->inet_num = 0;
}

int inet_csk_listen_start(struct sock *sk, int)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    memset(&icsk->icsk_accept_queue, 0, sizeof(icsk->icsk_accept_queue));
    sk->sk_ack_backlog = 0;
    inet_csk_delack_init(sk);
    sk->sk_state = TCP_LISTEN;
    if (!sk->sk_prot->get_port(sk, inet_sk(sk)->inet_num)) {
        inet_sk(sk)->inet_sport = htons(inet_sk(sk)->inet_num);
        dst_release(xchg(&inet_sk(sk)->sk_dst_cache, nullptr));
        sk->sk_prot->hash(sk);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    return -EADDRINUSE;
}

// The listener closes: pending requests are dropped and children nobody
// accepted are reset and destroyed.
void inet_csk_listen_stop(struct sock *sk)
{
    struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    inet_csk_delete_keepalive_timer(sk);
    struct request_sock *req = q->syn_table;
    q->syn_table = nullptr;
    q->qlen = 0;
    while (req) {
        struct request_sock *next = req->dl_next;
        reqsk_free(req);
        req = next;
    }
    req = q->rskq_accept_head;
    q->rskq_accept_head = q->rskq_accept_tail = nullptr;
    while (req) {
        struct request_sock *next = req->dl_next;
        struct sock *child = req->sk;
        local_bh_disable();
        bh_lock_sock(child);
        WARN_ON(sock_owned_by_user(child));
        sock_hold(child);
        sock_orphan(child);
        percpu_counter_inc(&tcp_orphan_count);
        (void)sk->sk_prot->disconnect(child, O_NONBLOCK);
        inet_csk_destroy_sock(child);
        bh_unlock_sock(child);
        local_bh_enable();
        sock_put(child);
        sk->sk_ack_backlog--;
        reqsk_free(req);
        req = next;
    }
}

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
    struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    struct sock *newsk = nullptr;
    int error;
    lock_sock(sk);
    error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (!q->rskq_accept_head) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        for (;;) {
            DEFINE_WAIT(wait);
            prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
            release_sock(sk);
            if (!q->rskq_accept_head)
                timeo = schedule_timeout(timeo);
            lock_sock(sk);
            finish_wait(sk_sleep(sk), &wait);
            error = 0;
            if (q->rskq_accept_head)
                break;
            error = -EINVAL;
            if (sk->sk_state != TCP_LISTEN)
                break;
            error = sock_intr_errno(timeo);
            if (signal_pending(current))
                break;
            error = -EAGAIN;
            if (!timeo)
                break;
        }
        if (error)
            goto out_err;
    }
    {
        local_bh_disable();
        bh_lock_sock(sk);
        struct request_sock *req = q->rskq_accept_head;
        q->rskq_accept_head = req->dl_next;
        if (!q->rskq_accept_head)
            q->rskq_accept_tail = nullptr;
        sk->sk_ack_backlog--;
        bh_unlock_sock(sk);
        local_bh_enable();
        newsk = req->sk;
        reqsk_free(req);
    }
    release_sock(sk);
    return newsk;
out_err:
    release_sock(sk);
    *err = error;
    return nullptr;
}

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit)(unsigned long), void (*delack)(unsigned long),
                               void (*keepalive)(unsigned long))
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    setup_timer(&icsk->icsk_retransmit_timer, retransmit, reinterpret_cast<unsigned long>(sk));
    setup_timer(&icsk->icsk_delack_timer, delack, reinterpret_cast<unsigned long>(sk));
    setup_timer(&icsk->icsk_keepalive_timer, keepalive, reinterpret_cast<unsigned long>(sk));
    icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}

}  // extern "C"
