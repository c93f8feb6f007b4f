// Connection socks: binding a local port with the reuse rules, the
// listener's pending-request table and accept queue, children cloned from
// a listener, routes for requests, and the end of a connection sock.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/jhash.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

namespace {

// Whether an owner of the bucket (a full sock or a remnant, of which only
// the common part may be read) keeps this sock off the port. Owners bound
// to another device, IPv6-only owners and the sock itself never do.
bool inet_csk_bind_conflict_(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
    struct sock *sk2;
    const bool reuse = sk->sk_reuse != 0, reuseport = sk->sk_reuseport != 0;
    const kuid_t uid = sock_i_uid(const_cast<struct sock *>(sk));
    const u32 rcv = sk->sk_rcv_saddr;
    hlist_for_each_entry(sk2, &tb->owners, sk_bind_node) {
        if (sk2 == sk || sk2->sk_ipv6only)
            continue;
        if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
            continue;
        const u32 rcv2 = sk2->sk_rcv_saddr;
        const bool overlap = !rcv || !rcv2 || rcv == rcv2;
        if (!overlap)
            continue;
        if ((!reuse || !sk2->sk_reuse || sk2->sk_state == TCP_LISTEN) &&
            (!reuseport || !sk2->sk_reuseport ||
             (sk2->sk_state != TCP_TIME_WAIT && uid != sock_i_uid(sk2))))
            return true;
        if (!relax && reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN)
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

// For callers that meet a pending-timer kind they do not know.
const char inet_csk_timer_bug_msg[] = "inet_csk BUG: unknown timer value\n";

int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
    return inet_csk_bind_conflict_(sk, tb, relax);
}

// Whether the sock may join the bucket's owners without a conflict check:
// all of them allow address reuse (and none listens), or all share their
// port through reuse-port under this user.
static bool can_share_fast(const struct sock *sk, const struct inet_bind_bucket *tb, kuid_t uid)
{
    return (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
           (tb->fastreuseport > 0 && sk->sk_reuseport && tb->fastuid == uid);
}

// Binds the sock to snum, or to a free port of the local range when snum
// is 0: 0 on success, 1 when no port can be had.
int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
    struct inet_hashinfo *h = static_cast<struct inet_hashinfo *>(sk->sk_prot->h);
    struct net *net = sock_net(sk);
    struct inet_bind_hashbucket *head = nullptr;
    struct inet_bind_bucket *tb = nullptr;
    int ret = 1, attempts = 5, smallest_size = -1, smallest_rover = 0;
    const kuid_t uid = sock_i_uid(sk);
    local_bh_disable();
    if (!snum) {
        int remaining, rover, low, high;
again:
        inet_get_local_port_range(net, &low, &high);
        remaining = high - low + 1;
        // An empty range has no port to offer (and must not divide).
        if (remaining <= 0)
            goto fail;
        smallest_rover = rover = (int)(prandom_u32() % (u32)remaining) + low;
        smallest_size = -1;
        do {
            if (inet_is_local_reserved_port(net, rover))
                goto next_nolock;
            head = &h->bhash[inet_bhashfn((u16)rover, h->bhash_size)];
            spin_lock(&head->lock);
            tb = bucket_find(head, net, (unsigned short)rover);
            if (!tb)
                break;  // a free port: keep the lock
            if (can_share_fast(sk, tb, uid) && (tb->num_owners < smallest_size || smallest_size == -1)) {
                smallest_size = tb->num_owners;
                smallest_rover = rover;
                if (atomic_read(&h->bsockets) > high - low + 1 && !inet_csk_bind_conflict_(sk, tb, false)) {
                    snum = (unsigned short)smallest_rover;
                    goto tb_found;
                }
            }
            if (!inet_csk_bind_conflict_(sk, tb, false)) {
                snum = (unsigned short)rover;
                goto tb_found;
            }
            spin_unlock(&head->lock);
next_nolock:
            if (++rover > high)
                rover = low;
        } while (--remaining > 0);
        if (remaining <= 0) {
            if (smallest_size == -1)
                goto fail;
            snum = (unsigned short)smallest_rover;
            goto have_snum;
        }
        snum = (unsigned short)rover;
        tb = nullptr;
        goto tb_not_found;
    }
have_snum:
    head = &h->bhash[inet_bhashfn(snum, h->bhash_size)];
    spin_lock(&head->lock);
    tb = bucket_find(head, net, snum);
    if (!tb)
        goto tb_not_found;
tb_found:
    if (!hlist_empty(&tb->owners)) {
        if (sk->sk_reuse == 2)  // forced reuse by kernel users
            goto success;
        if (can_share_fast(sk, tb, uid) && smallest_size == -1)
            goto success;
        ret = 1;
        if (inet_csk_bind_conflict_(sk, tb, true)) {
            if (((sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
                 (tb->fastreuseport > 0 && sk->sk_reuseport && tb->fastuid == uid)) &&
                smallest_size != -1 && --attempts >= 0) {
                spin_unlock(&head->lock);
                goto again;
            }
            goto fail_unlock;
        }
    }
tb_not_found:
    ret = 1;
    if (!tb && !(tb = inet_bind_bucket_create(h->bind_bucket_cachep, net, head, snum)))
        goto fail_unlock;
    if (hlist_empty(&tb->owners)) {
        tb->fastreuse = (sk->sk_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
        if (sk->sk_reuseport) {
            tb->fastreuseport = 1;
            tb->fastuid = uid;
        } else {
            tb->fastreuseport = 0;
        }
    } else {
        if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
            tb->fastreuse = 0;
        if (tb->fastreuseport && (!sk->sk_reuseport || tb->fastuid != uid))
            tb->fastreuseport = 0;
    }
success:
    if (!inet_csk(sk)->icsk_bind_hash)
        inet_bind_hash(sk, tb, snum);
    WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
    ret = 0;
fail_unlock:
    spin_unlock(&head->lock);
fail:
    local_bh_enable();
    return ret;
}

// A request of the listener's protocol, with one reference (its maker's)
// and a reference on the listener; from the request operations' cache
// when the protocol has one.
struct request_sock *inet_reqsk_alloc(struct sock *listener)
{
    const struct request_sock_ops *ops = listener->sk_prot->rsk_prot;
    struct request_sock *req;
    if (ops && ops->slab)
        req = static_cast<struct request_sock *>(kmem_cache_alloc(ops->slab, GFP_ATOMIC));
    else
        req = static_cast<struct request_sock *>(kmalloc(sizeof(struct request_sock), GFP_ATOMIC));
    if (!req)
        return nullptr;
    memset(req, 0, sizeof(*req));
    req->rsk_ops = ops;
    req->rsk_listener = listener;
    sock_hold(listener);
    req->__req_common.skc_family = AF_INET;
    req->__req_common.skc_state = TCP_NEW_SYN_RECV;
    req->__req_common.skc_net = sock_net(listener);  // its diagnostics cookie is counted there
    setup_timer(&req->rsk_timer, reqsk_timer_handler, reinterpret_cast<unsigned long>(req));
    atomic_set(&req->rsk_refcnt, 1);
    return req;
}

void reqsk_free(struct request_sock *req)
{
    WARN_ON(atomic_read(&req->rsk_refcnt) != 0);
    const struct request_sock_ops *ops = req->rsk_ops;
    if (ops && ops->destructor)
        ops->destructor(req);
    if (req->rsk_listener)
        sock_put(req->rsk_listener);
    if (ops && ops->slab)
        kmem_cache_free(ops->slab, req);
    else
        kfree(req);
}

namespace {

u32 inet_synq_hash(u32 raddr, u16 rport, u32 rnd, u32 synq_hsize)
{
    return jhash_2words(raddr, (u32)rport, rnd) & (synq_hsize - 1);
}

// Takes a request off its table chain (if a table is still there) and
// stops its timer, dropping the timer's reference when it was pending.
// Returns the table the request was found in, or none.
struct listen_sock *reqsk_queue_unlink(struct request_sock_queue *queue, struct request_sock *req)
{
    struct listen_sock *found = nullptr;
    spin_lock_bh(&queue->syn_wait_lock);
    struct listen_sock *lopt = queue->listen_opt;
    if (lopt) {
        for (struct request_sock **prev = &lopt->syn_table[req->rsk_hash]; *prev; prev = &(*prev)->dl_next) {
            if (*prev == req) {
                *prev = req->dl_next;
                found = lopt;
                break;
            }
        }
    }
    spin_unlock_bh(&queue->syn_wait_lock);
    if (del_timer(&req->rsk_timer))
        reqsk_put(req);
    return found;
}

// Whether the request's time is up and whether its SYN-ACK is due again.
// Under defer-accept a request whose bare ACK came is kept (and not
// resent) until the deferral's last round.
void syn_ack_recalc(const struct request_sock *req, int thresh, int max_retries, u8 rskq_defer_accept, bool *expire,
                    bool *resend)
{
    if (!rskq_defer_accept) {
        *expire = req->num_timeout >= thresh;
        *resend = true;
        return;
    }
    *expire = req->num_timeout >= thresh && (!req->acked || req->num_timeout >= max_retries);
    *resend = !req->acked || req->num_timeout >= rskq_defer_accept - 1;
}

}  // namespace

// A pending request's timer: resend its SYN-ACK with a doubling wait, or
// drop it when its retries are spent. A crowded table with few young
// requests cuts the retries of old ones (never below 2).
void reqsk_timer_handler(unsigned long data)
{
    auto *req = reinterpret_cast<struct request_sock *>(data);
    struct sock *sk_listener = req->rsk_listener;
    struct inet_connection_sock *icsk = inet_csk(sk_listener);
    struct request_sock_queue *queue = &icsk->icsk_accept_queue;
    struct listen_sock *lopt = queue->listen_opt;
    if (sk_listener->sk_state != TCP_LISTEN || !lopt) {
        reqsk_put(req);
        return;
    }
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    const int qlen = lopt->qlen_inc - atomic_read(&lopt->qlen_dec);
    if (qlen >> (lopt->max_qlen_log - 1)) {
        int young = (lopt->young_inc - atomic_read(&lopt->young_dec)) << 1;
        while (thresh > 2) {
            if (qlen < young)
                break;
            thresh--;
            young <<= 1;
        }
    }
    const u8 defer_accept = queue->rskq_defer_accept;
    if (defer_accept)
        max_retries = defer_accept;
    bool expire, resend;
    syn_ack_recalc(req, thresh, max_retries, defer_accept, &expire, &resend);
    if (req->rsk_ops && req->rsk_ops->syn_ack_timeout)
        req->rsk_ops->syn_ack_timeout(req);
    if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || req->acked)) {
        if (req->num_timeout++ == 0)
            atomic_inc(&lopt->young_dec);
        unsigned long timeo = (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout;
        if (timeo > TCP_RTO_MAX)
            timeo = TCP_RTO_MAX;
        (void)mod_timer_pinned(&req->rsk_timer, jiffies + timeo);
        return;
    }
    inet_csk_reqsk_queue_drop(sk_listener, req);
    reqsk_put(req);
}

// Enters a request in the listener's table and starts its timer: the
// table and the timer each hold a reference.
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    struct listen_sock *lopt = queue->listen_opt;
    const u32 h = inet_synq_hash(req->rmt_addr, req->rmt_port, lopt->hash_rnd, lopt->nr_table_entries);
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    setup_timer(&req->rsk_timer, reqsk_timer_handler, reinterpret_cast<unsigned long>(req));
    (void)mod_timer_pinned(&req->rsk_timer, jiffies + timeout);
    req->rsk_hash = h;
    smp_wmb();
    atomic_set(&req->rsk_refcnt, 2);
    spin_lock_bh(&queue->syn_wait_lock);
    req->dl_next = lopt->syn_table[h];
    lopt->syn_table[h] = req;
    spin_unlock_bh(&queue->syn_wait_lock);
    lopt->qlen_inc++;
    lopt->young_inc++;
}

void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
    struct listen_sock *lopt = reqsk_queue_unlink(&inet_csk(sk)->icsk_accept_queue, req);
    if (lopt) {
        if (req->num_timeout == 0)
            atomic_inc(&lopt->young_dec);
        atomic_inc(&lopt->qlen_dec);
        reqsk_put(req);
    }
}

// The pending IPv4 request of a four-tuple, with a reference taken.
struct request_sock *inet_csk_search_req(struct sock *sk, u16 rport, u32 raddr, u32 laddr)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    struct request_sock *req = nullptr;
    spin_lock_bh(&queue->syn_wait_lock);
    struct listen_sock *lopt = queue->listen_opt;
    if (lopt) {
        const u32 h = inet_synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries);
        for (req = lopt->syn_table[h]; req; req = req->dl_next) {
            if (req->rmt_port == rport && req->rmt_addr == raddr && req->loc_addr == laddr &&
                (!req->rsk_ops || req->rsk_ops->family == AF_INET)) {
                atomic_inc(&req->rsk_refcnt);
                WARN_ON(req->sk);
                break;
            }
        }
    }
    spin_unlock_bh(&queue->syn_wait_lock);
    return req;
}

// The request's child becomes acceptable: out of the table, onto the
// tail of the accept queue, which keeps the request's last reference.
void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
    struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    inet_csk_reqsk_queue_drop(sk, req);
    req->sk = child;
    sk->sk_ack_backlog++;
    req->dl_next = nullptr;
    if (!q->rskq_accept_head)
        q->rskq_accept_head = req;
    else
        q->rskq_accept_tail->dl_next = req;
    q->rskq_accept_tail = req;
}

int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req)
{
    int err = req->rsk_ops && req->rsk_ops->rtx_syn_ack ? req->rsk_ops->rtx_syn_ack(parent, req)
                                                        : tcp_v4_send_synack(parent, nullptr, nullptr, req, 0, nullptr);
    if (!err) {
        req->num_retrans++;
        TCP_INC_STATS(TCP_MIB_RETRANSSEGS);
        NET_INC_STATS(TCPEXT_MIB_TCPSYNRETRANS);
    }
    return err;
}

namespace {

// The route of a reply to a request, or of the child it becomes: back to
// the remote address (or the first hop of the SYN's source route) from
// the local one. A strict source route may not need a gateway.
struct dst_entry *inet_csk_route_flow(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req,
                                      const struct ip_options_shared *opt)
{
    const struct inet_sock *inet = inet_sk(sk);
    struct rtable *rt;
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_oif = req->ir_iif;
    fl4->flowi4_iif = 1;  // loopback: the reply is locally generated
    fl4->flowi4_mark = req->ir_mark;
    // The low TOS bit asks for an on-link route only.
    fl4->flowi4_tos = (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? 0x01 : 0));
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = (u8)sk->sk_protocol;
    fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? 1 : 0;  // any source
    fl4->daddr = opt && opt->opt.srr ? opt->opt.faddr : req->rmt_addr;
    fl4->saddr = req->loc_addr;
    fl4->fl4_sport = htons(req->loc_port);
    fl4->fl4_dport = req->rmt_port;
    if (ip_route_output_flow(sock_net(sk), fl4, sk, &rt))
        goto no_route;
    if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway) {
        ip_rt_put(rt);
        goto no_route;
    }
    return &rt->dst;
no_route:
    IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
    return nullptr;
}

}  // namespace

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
    return inet_csk_route_flow(sk, fl4, req, req->opt);
}

// The child's route, from its own copy of the SYN's options, with the
// flow kept in its cork.
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk, const struct request_sock *req)
{
    struct inet_sock *newinet = inet_sk(newsk);
    rcu_read_lock();
    struct dst_entry *dst = inet_csk_route_flow(sk, &newinet->cork.fl, req, rcu_dereference(newinet->inet_opt));
    rcu_read_unlock();
    return dst;
}

// A child for a completed handshake: a copy of the listener with its own
// queues, locks, timers and counts. Returned with its bottom-half lock
// held.
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority)
{
    struct sock *newsk = sk_clone_lock(sk, priority);
    if (!newsk)
        return nullptr;
    newsk->sk_state = TCP_SYN_RECV;
    newsk->sk_err_soft = 0;
    newsk->sk_user_data = nullptr;
    newsk->sk_ack_backlog = 0;
    newsk->sk_shutdown = 0;
    newsk->sk_flags &= ~((1ul << SOCK_DEAD) | (1ul << SOCK_ZAPPED));
    newsk->sk_write_space = sk_stream_write_space;
    newsk->sk_bind_node.next = nullptr;
    newsk->sk_bind_node.pprev = nullptr;
    struct inet_sock *newinet = inet_sk(newsk);
    newinet->sk.sk_dst_cache = nullptr;
    // The listener's IP options stay its own: the child sends none.
    newinet->inet_opt = nullptr;
    skb_queue_head_init(&newinet->cork_queue);
    newinet->inet_dport = req->rmt_port;
    newinet->inet_num = req->loc_port;
    newinet->inet_sport = htons(req->loc_port);
    newsk->sk_mark = req->ir_mark;
    struct inet_connection_sock *newicsk = inet_csk(newsk);
    newicsk->icsk_bind_hash = nullptr;
    memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
    newicsk->icsk_retransmits = 0;
    newicsk->icsk_backoff = 0;
    newicsk->icsk_probes_out = 0;
    newicsk->icsk_pending = 0;
    memset(&newicsk->icsk_ack, 0, sizeof(newicsk->icsk_ack));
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
    xfrm_sk_free_policy(sk);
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

int inet_csk_listen_start(struct sock *sk, int nr_table_entries)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    int rc = reqsk_queue_alloc(&icsk->icsk_accept_queue, (unsigned)nr_table_entries);
    if (rc)
        return rc;
    sk->sk_max_ack_backlog = 0;
    sk->sk_ack_backlog = 0;
    inet_csk_delack_init(sk);
    // The state is LISTEN before the port check; the sock enters the
    // listening table only after it.
    sk->sk_state = TCP_LISTEN;
    if (!sk->sk_prot->get_port(sk, inet_sk(sk)->inet_num)) {
        inet_sk(sk)->inet_sport = htons(inet_sk(sk)->inet_num);
        dst_release(xchg(&sk->sk_dst_cache, nullptr));
        sk->sk_prot->hash(sk);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    __reqsk_queue_destroy(&icsk->icsk_accept_queue);
    return -EADDRINUSE;
}

// The listener closes: pending requests are dropped and children nobody
// accepted are reset and destroyed.
void inet_csk_listen_stop(struct sock *sk)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    inet_csk_delete_keepalive_timer(sk);
    struct request_sock *acc_req = queue->rskq_accept_head;
    queue->rskq_accept_head = queue->rskq_accept_tail = nullptr;
    reqsk_queue_destroy(queue);
    struct request_sock *req;
    while ((req = acc_req) != nullptr) {
        struct sock *child = req->sk;
        acc_req = req->dl_next;
        local_bh_disable();
        bh_lock_sock(child);
        WARN_ON(sock_owned_by_user(child));
        sock_hold(child);
        (void)sk->sk_prot->disconnect(child, O_NONBLOCK);
        sock_orphan(child);
        percpu_counter_inc(sk->sk_prot->orphan_count);
        if (sk->sk_protocol == IPPROTO_TCP && req->tfo_listener) {
            BUG_ON(tcp_sk(child)->fastopen_rsk != req);
            BUG_ON(sk != req->rsk_listener);
            tcp_sk(child)->fastopen_rsk = nullptr;
        }
        inet_csk_destroy_sock(child);
        bh_unlock_sock(child);
        local_bh_enable();
        sock_put(child);
        sk->sk_ack_backlog--;
        reqsk_put(req);
    }
    if (struct fastopen_queue *fq = queue->fastopenq) {
        spin_lock_bh(&fq->lock);
        acc_req = fq->rskq_rst_head;
        fq->rskq_rst_head = nullptr;
        spin_unlock_bh(&fq->lock);
        while ((req = acc_req) != nullptr) {
            acc_req = req->dl_next;
            reqsk_put(req);
        }
    }
    WARN_ON(sk->sk_ack_backlog);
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
        // A Fast Open child still in its handshake keeps its request,
        // which the handshake's end releases.
        if (sk->sk_protocol == IPPROTO_TCP && q->fastopenq) {
            spin_lock_bh(&q->fastopenq->lock);
            if (req->tfo_listener) {
                req->sk = nullptr;
                req = nullptr;
            }
            spin_unlock_bh(&q->fastopenq->lock);
        }
        release_sock(sk);
        if (req)
            reqsk_put(req);
        return newsk;
    }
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
