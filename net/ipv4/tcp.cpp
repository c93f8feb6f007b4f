// The TCP socket: its record's life (creation, state changes, the end of
// a connection), the calls of a stream socket (send, receive, close,
// shutdown, disconnect, poll, ioctl, options and the connection
// information) and the protocol's start-up.
#include "ipv4_internal.h"

#include <asm/uaccess.h>
#include <net/tcp.h>
#include <vexlo/init.h>
#include <vexlo/fs.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {
struct percpu_counter tcp_orphan_count;
struct percpu_counter tcp_sockets_allocated;
atomic_long_t tcp_memory_allocated;
int tcp_memory_pressure;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3] = {4096, 16384, 65536};
int sysctl_tcp_rmem[3] = {4096, 87380, 87380};
int sysctl_tcp_max_orphans = 4096;
int sysctl_tcp_notsent_lowat = -1;
int sysctl_tcp_low_latency;
}

extern "C" int cubictcp_register(void);
extern "C" void tcp_sysctl_init(void);

namespace {

constexpr int TCPF_CLOSE_WAIT = 1 << TCP_CLOSE_WAIT;
constexpr int TCP_ACTION_FIN = 1 << 7;

// What a close or send-shutdown moves to from each state, and whether a
// FIN goes out.
constexpr unsigned char new_state[16] = {
    TCP_CLOSE,                        // (none)
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,   // ESTABLISHED
    TCP_CLOSE,                        // SYN_SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,   // SYN_RECV
    TCP_FIN_WAIT1,                    // FIN_WAIT1
    TCP_FIN_WAIT2,                    // FIN_WAIT2
    TCP_CLOSE,                        // TIME_WAIT
    TCP_CLOSE,                        // CLOSE
    TCP_LAST_ACK | TCP_ACTION_FIN,    // CLOSE_WAIT
    TCP_LAST_ACK,                     // LAST_ACK
    TCP_CLOSE,                        // LISTEN
    TCP_CLOSING,                      // CLOSING
    TCP_CLOSE,                        // NEW_SYN_RECV
};

int tcp_close_state(struct sock *sk)
{
    int next = new_state[sk->sk_state];
    int ns = next & 0xF;
    tcp_set_state(sk, ns);
    return next & TCP_ACTION_FIN;
}

bool sk_stream_memory_free(const struct sock *sk)
{
    if (sk->sk_wmem_queued >= sk->sk_sndbuf)
        return false;
    return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}

namespace {
constexpr int connecting_states = (1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV);
}

// Each sleeper counts itself in sk_write_pending while it waits, so that
// the input path can tell a writer is about to send and hold back a bare
// ACK that the writer's data would carry anyway.
int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
    for (;;) {
        int err = sock_error(sk);
        if (err)
            return err;
        if (!((1 << sk->sk_state) & connecting_states))
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(*timeo_p);
        DEFINE_WAIT(wait);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        sk->sk_write_pending++;
        release_sock(sk);
        if ((1 << sk->sk_state) & connecting_states)
            *timeo_p = schedule_timeout(*timeo_p);
        lock_sock(sk);
        finish_wait(sk_sleep(sk), &wait);
        sk->sk_write_pending--;
        if (!sk->sk_err && ((1 << sk->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT))))
            return 0;
    }
}

// Waits for send memory. When the sock's own buffer has room and the
// shortage is the system's, the writer naps a short random while (2 to
// 201 jiffies) and that nap is charged against a finite time-out.
int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    if (sk_stream_memory_free(sk))
        current_timeo = vm_wait = (long)(prandom_u32() % 200) + 2;
    for (;;) {
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(*timeo_p);
        clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        if (sk_stream_memory_free(sk) && !vm_wait)
            return 0;
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        DEFINE_WAIT(wait);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        sk->sk_write_pending++;
        release_sock(sk);
        if (!sk->sk_err && !(sk->sk_shutdown & SEND_SHUTDOWN) && !(sk_stream_memory_free(sk) && !vm_wait))
            current_timeo = schedule_timeout(current_timeo);
        lock_sock(sk);
        finish_wait(sk_sleep(sk), &wait);
        sk->sk_write_pending--;
        if (vm_wait) {
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT) {
                current_timeo -= vm_wait;
                if (current_timeo < 0)
                    current_timeo = 0;
            }
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
}

void sk_stream_wait_close(struct sock *sk, long timeout)
{
    while (timeout && ((1 << sk->sk_state) & ((1 << TCP_FIN_WAIT1) | (1 << TCP_CLOSING) | (1 << TCP_LAST_ACK))) &&
           !signal_pending(current)) {
        DEFINE_WAIT(wait);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if ((1 << sk->sk_state) & ((1 << TCP_FIN_WAIT1) | (1 << TCP_CLOSING) | (1 << TCP_LAST_ACK)))
            timeout = schedule_timeout(timeout);
        lock_sock(sk);
        finish_wait(sk_sleep(sk), &wait);
    }
}

int sk_stream_error(struct sock *sk, int flags, int err)
{
    if (err == -EPIPE)
        err = sock_error(sk) ? : -EPIPE;
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return err;
}

bool forced_push(const struct tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

void tcp_mark_push(struct tcp_sock *tp, struct sk_buff *skb)
{
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    tp->pushed_seq = tp->write_seq;
}

// Automatic corking: a short tail waits while earlier data is still in
// the device queues; the transmit completion pushes it.
bool tcp_should_autocork(struct sock *sk, struct sk_buff *skb, int size_goal)
{
    return skb->len < (unsigned)size_goal && sysctl_tcp_autocorking && skb != tcp_write_queue_head(sk) &&
           atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize;
}

void tcp_push(struct sock *sk, int flags, unsigned int mss_now, int nonagle, int size_goal)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tcp_send_head(sk))
        return;
    struct sk_buff *skb = tcp_write_queue_tail(sk);
    if (!(flags & MSG_MORE) || forced_push(tp))
        tcp_mark_push(tp, skb);
    if (flags & MSG_OOB)
        tp->snd_up = tp->write_seq;
    if (tcp_should_autocork(sk, skb, size_goal)) {
        if (!test_bit(TSQ_THROTTLED, &tp->tsq_flags)) {
            NET_INC_STATS(TCPEXT_MIB_TCPAUTOCORKING);
            set_bit(TSQ_THROTTLED, &tp->tsq_flags);
        }
        // The completion may have run meanwhile.
        if (atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize)
            return;
    }
    if (flags & MSG_MORE)
        nonagle = TCP_NAGLE_CORK;
    __tcp_push_pending_frames(sk, mss_now, nonagle);
}

// A new empty segment at the write sequence, at the tail of the queue.
void skb_entail(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    skb->csum = 0;
    tcb->seq = tcb->end_seq = tp->write_seq;
    tcb->tcp_flags = TCPHDR_ACK;
    tcb->sacked = 0;
    skb->nohdr = 1;
    atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    if (!tp->send_head) {
        tp->send_head = skb;
        if (!tp->highest_sack)
            tp->highest_sack = skb;
    }
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    if (tp->nonagle & TCP_NAGLE_PUSH)
        tp->nonagle &= (u8)~TCP_NAGLE_PUSH;
}

// Linear room of a new segment.
int select_size(const struct sock *sk, bool sg)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    constexpr int one_page = (int)PAGE_SIZE - MAX_TCP_HEADER - (int)SKB_SHINFO_SIZE;  // 3632
    int tmp = (int)tp->mss_cache;
    if (sg) {
        if (sk->sk_route_caps & NETIF_F_ALL_TSO)
            tmp = 2048 - MAX_TCP_HEADER - (int)SKB_SHINFO_SIZE;  // 1584
        else if (tmp >= one_page && tmp < one_page + 65536)
            tmp = one_page;
    }
    return tmp;
}

void sk_eat_skb(struct sock *sk, struct sk_buff *skb)
{
    __skb_unlink(skb, &sk->sk_receive_queue);
    __kfree_skb(skb);
}

int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
    int v = waitall ? len : (sk->sk_rcvlowat < len ? sk->sk_rcvlowat : len);
    return v ? v : 1;
}

// Seconds of defer-accept to SYN-ACK retransmissions and back.
u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
    u8 res = 0;
    if (seconds > 0) {
        int period = timeout;
        res = 1;
        while (seconds > period && res < 255) {
            res++;
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return res;
}

int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
    int period = 0;
    if (retrans > 0) {
        period = timeout;
        while (--retrans) {
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return period;
}

// An out-of-band read: the urgent byte when it is there and not read yet;
// never waits.
int tcp_recv_urg(struct sock *sk, struct msghdr *msg, int len, int flags)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == TCP_URG_READ)
        return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_data & TCP_URG_VALID) {
        int err = 0;
        char c = (char)tp->urg_data;
        if (!(flags & MSG_PEEK))
            tp->urg_data = TCP_URG_READ;
        msg->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &msg->msg_iter) != 1)
                err = -EFAULT;
            len = 1;
        } else {
            msg->msg_flags |= MSG_TRUNC;
        }
        return err ? -EFAULT : len;
    }
    if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

}  // namespace

extern "C" {

void sk_stream_write_space(struct sock *sk)
{
    struct socket *sock = sk->sk_socket;
    if (sk_stream_is_writeable(sk) && sock) {
        clear_bit(SOCK_NOSPACE, &sock->flags);
        if (skwq_has_sleeper(sk))
            wake_up_interruptible_poll(sk_sleep(sk), POLLOUT | POLLWRNORM | POLLWRBAND);
        if (!(sk->sk_shutdown & SEND_SHUTDOWN))
            sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
    }
}

void tcp_init_sock(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    skb_queue_head_init(&tp->out_of_order_queue);
    tcp_init_xmit_timers(sk);
    INIT_LIST_HEAD(&tp->tsq_node);
    skb_queue_head_init(&tp->prequeue);
    tp->ucopy_task = nullptr;
    tp->ucopy_len = tp->ucopy_memory = 0;
    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    tp->mdev_us = TCP_TIMEOUT_INIT * 1000;
    tp->snd_cwnd = TCP_INIT_CWND;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0u;
    tp->mss_cache = TCP_MSS_DEFAULT;
    tp->advmss = 65535;
    tp->reordering = (u32)sysctl_tcp_reordering;
    tcp_enable_early_retrans(tp);
    tcp_assign_congestion_control(sk);
    tp->tsoffset = 0;
    sk->sk_state = TCP_CLOSE;
    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->icsk_sync_mss = tcp_sync_mss;
    sk->sk_sndbuf = sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = sysctl_tcp_rmem[1];
    local_bh_disable();
    percpu_counter_inc(&tcp_sockets_allocated);
    local_bh_enable();
}

void tcp_set_state(struct sock *sk, int state)
{
    const int oldstate = sk->sk_state;
    if (state == TCP_CLOSE) {
        sk->sk_prot->unhash(sk);
        if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
            inet_put_port(sk);
    }
    // The established gauge is read as a sum over processors: an update
    // interrupted on its own processor would be lost for good.
    unsigned long flags;
    local_irq_save(flags);
    if (state == TCP_ESTABLISHED) {
        if (oldstate != TCP_ESTABLISHED)
            TCP_INC_STATS(TCP_MIB_CURRESTAB);
    } else {
        if (state == TCP_CLOSE && (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED))
            TCP_INC_STATS(TCP_MIB_ESTABRESETS);
        if (oldstate == TCP_ESTABLISHED)
            TCP_DEC_STATS(TCP_MIB_CURRESTAB);
    }
    local_irq_restore(flags);
    sk->sk_state = (unsigned char)state;
}

void tcp_done(struct sock *sk)
{
    struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        TCP_INC_STATS(TCP_MIB_ATTEMPTFAILS);
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_clear_xmit_timers(sk);
    if (req)
        reqsk_fastopen_remove(sk, req, false);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

void tcp_free_fastopen_req(struct tcp_sock *tp)
{
    if (tp->fastopen_req) {
        kfree(tp->fastopen_req);
        tp->fastopen_req = nullptr;
    }
}

// A listener with a Fast Open queue frees it with the sock.
void tcp_sock_destruct(struct sock *sk)
{
    inet_sock_destruct(sk);
    kfree(inet_csk(sk)->icsk_accept_queue.fastopenq);
    inet_csk(sk)->icsk_accept_queue.fastopenq = nullptr;
}

// The listener's Fast Open queue, made on first use, with its limit.
int fastopen_init_queue(struct sock *sk, int backlog)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    if (!queue->fastopenq) {
        auto *fq = static_cast<struct fastopen_queue *>(kzalloc(sizeof(struct fastopen_queue), sk->sk_allocation));
        if (!fq)
            return -ENOMEM;
        spin_lock_init(&fq->lock);
        sk->sk_destruct = tcp_sock_destruct;
        queue->fastopenq = fq;
    }
    queue->fastopenq->max_qlen = backlog;
    return 0;
}

namespace {

// A send with the Fast Open flag connects, the data riding on the SYN
// when the cookie allows.
int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE))
        return -EOPNOTSUPP;
    if (tp->fastopen_req)
        return -EALREADY;
    tp->fastopen_req =
        static_cast<struct tcp_fastopen_request *>(kzalloc(sizeof(struct tcp_fastopen_request), sk->sk_allocation));
    if (unlikely(!tp->fastopen_req))
        return -ENOBUFS;
    tp->fastopen_req->data = msg;
    tp->fastopen_req->size = size;
    int flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
    int err = __inet_stream_connect(sk->sk_socket, static_cast<struct sockaddr *>(msg->msg_name),
                                    (int)msg->msg_namelen, flags);
    *copied = tp->fastopen_req->copied;
    tcp_free_fastopen_req(tp);
    return err;
}

// Copies user data to the end of a segment's linear area; a fault takes
// the partial copy back and drops a segment left empty.
bool tcp_copy_to_linear(struct sock *sk, struct sk_buff *skb, struct iov_iter *from, int copy)
{
    void *to = skb_put(skb, (unsigned)copy);
    size_t done = (sk->sk_route_caps & NETIF_F_NOCACHE_COPY) ? copy_from_iter_nocache(to, (size_t)copy, from)
                                                             : copy_from_iter(to, (size_t)copy, from);
    if (likely(done == (size_t)copy))
        return true;
    __skb_trim(skb, skb->len - (unsigned)copy);
    if (!skb->len) {
        struct tcp_sock *tp = tcp_sk(sk);
        if (tcp_send_head(sk) == skb)
            tp->send_head = nullptr;
        if (tp->highest_sack == skb)
            tp->highest_sack = nullptr;
        __skb_unlink(skb, &sk->sk_write_queue);
        sk_wmem_free_skb(sk, skb);
    }
    return false;
}

// Whether bytes at (page, off) continue the segment's last page piece.
bool tcp_frag_continues(const struct sk_buff *skb, int i, const struct page *page, int off)
{
    if (!i)
        return false;
    const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];
    return frag->page == page && off == (int)frag->page_offset + (int)frag->size;
}

// The segment and the sock's queued memory grow by bytes placed in a page.
void tcp_account_frag(struct sock *sk, struct sk_buff *skb, int copy)
{
    skb->len += (unsigned)copy;
    skb->data_len += (unsigned)copy;
    skb->truesize += (unsigned)copy;
    sk->sk_wmem_queued += copy;
    sk_mem_charge(sk, copy);
}

// Copies user data into a page piece the segment is about to hold.
bool tcp_copy_to_page(struct sock *sk, struct sk_buff *skb, struct iov_iter *from, struct page *page, int off,
                      int copy)
{
    void *to = static_cast<char *>(page_address(page)) + off;
    size_t done = (sk->sk_route_caps & NETIF_F_NOCACHE_COPY) ? copy_from_iter_nocache(to, (size_t)copy, from)
                                                             : copy_from_iter(to, (size_t)copy, from);
    if (unlikely(done != (size_t)copy))
        return false;
    tcp_account_frag(sk, skb, copy);
    return true;
}

}  // namespace

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
    size = (size + 3) & ~3;
    struct sk_buff *skb = alloc_skb_fclone((unsigned)size + MAX_TCP_HEADER, gfp);
    if (likely(skb)) {
        if (sk_wmem_schedule(sk, (int)skb->truesize)) {
            skb_reserve(skb, MAX_TCP_HEADER);
            return skb;
        }
        __kfree_skb(skb);
    } else {
        sk->sk_prot->enter_memory_pressure(sk);
        sk_stream_moderate_sndbuf(sk);
    }
    return nullptr;
}

unsigned int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int mss_now = tcp_current_mss(sk);
    u32 xmit_size_goal = mss_now;
    u64 gso_bit = sk->sk_gso_type & SKB_GSO_TCPV4 ? NETIF_F_TSO : 0;
    if (!(flags & MSG_OOB) && gso_bit && (sk->sk_route_caps & gso_bit)) {
        u32 goal = sk->sk_gso_max_size > MAX_TCP_HEADER + 1 ? sk->sk_gso_max_size - 1 - MAX_TCP_HEADER : 0;
        // Never more than half the largest window the peer offered.
        u32 cutoff = tp->max_window > 512 ? tp->max_window >> 1 : tp->max_window;
        if (cutoff && goal > cutoff) {
            u32 floor = 68 - tp->tcp_header_len;
            goal = cutoff > floor ? cutoff : floor;
        }
        xmit_size_goal = tp->gso_segs * mss_now;
        if (goal < xmit_size_goal || goal - xmit_size_goal >= mss_now) {
            u32 segs = goal / mss_now;
            tp->gso_segs = (u16)(segs < sk->sk_gso_max_segs ? segs : sk->sk_gso_max_segs);
            xmit_size_goal = tp->gso_segs * mss_now;
        }
    }
    *size_goal = (int)(xmit_size_goal > mss_now ? xmit_size_goal : mss_now);
    return mss_now;
}

void tcp_tx_timestamp(struct sock *sk, struct sk_buff *skb)
{
    // The transmit requests of the socket's time-stamping flags.
    constexpr u16 TS_TX_HARDWARE = 1 << 0, TS_TX_SOFTWARE = 1 << 1, TS_TX_SCHED = 1 << 8, TS_TX_ACK = 1 << 9;
    if (sk->sk_tsflags) {
        struct skb_shared_info *shinfo = skb_shinfo(skb);
        u8 flags = 0;
        if (sk->sk_tsflags & TS_TX_HARDWARE)
            flags |= SKBTX_HW_TSTAMP;
        if (sk->sk_tsflags & TS_TX_SOFTWARE)
            flags |= SKBTX_SW_TSTAMP;
        if (sk->sk_tsflags & TS_TX_SCHED)
            flags |= SKBTX_SCHED_TSTAMP;
        if (sk->sk_tsflags & TS_TX_ACK)
            flags |= SKBTX_ACK_TSTAMP;
        shinfo->tx_flags |= flags;
        if (flags)
            shinfo->tskey = TCP_SKB_CB(skb)->seq + skb->len - 1;
    }
}

int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int flags = (int)msg->msg_flags;
    int copied = 0, err = 0;
    unsigned int mss_now = 0, size_goal = 0;
    int copied_syn = 0;
    long timeo;
    bool sg;
    lock_sock(sk);
    if (flags & MSG_FASTOPEN) {
        err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size);
        if (err == -EINPROGRESS && copied_syn > 0)
            goto out;
        if (err)
            goto out_err;
    }
    timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
    // A passive Fast Open child may send before its handshake ends.
    if (((1 << sk->sk_state) & ~((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT))) &&
        !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto out_err;
    }
    if (unlikely(tp->repair) && tp->repair_queue == TCP_RECV_QUEUE) {
        // Restoring a connection: the bytes are what was received.
        copied = tcp_send_rcvq(sk, msg, iov_iter_count(&msg->msg_iter));
        release_sock(sk);
        return copied;
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    {
        int goal;
        mss_now = tcp_send_mss(sk, &goal, flags);
        size_goal = (unsigned)goal;
    }
    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto do_error;
    sg = !!(sk->sk_route_caps & NETIF_F_SG);
    while (iov_iter_count(&msg->msg_iter)) {
        int copy = 0;
        int max = (int)size_goal;
        struct sk_buff *skb = tcp_write_queue_tail(sk);
        if (tcp_send_head(sk)) {
            // Software checksums: a segment is not filled beyond the MSS.
            if (skb->ip_summed == CHECKSUM_NONE)
                max = (int)mss_now;
            copy = max - (int)skb->len;
            // Without scatter-gather only the linear area takes data.
            if (!sg && copy > skb_tailroom(skb))
                copy = skb_tailroom(skb);
        }
        if (copy <= 0) {
new_segment:
            if (!sk_stream_memory_free(sk))
                goto wait_for_sndbuf;
            int size = select_size(sk, sg);
            if (!sg) {
                // All of a segment is linear here: a small write gets a
                // small buffer, as the send buffer is charged by true size.
                if (size > (int)size_goal)
                    size = (int)size_goal;
                if (iov_iter_count(&msg->msg_iter) < (size_t)size)
                    size = (int)(((unsigned)iov_iter_count(&msg->msg_iter) + 511) & ~511u);
            }
            skb = sk_stream_alloc_skb(sk, size, sk->sk_allocation);
            if (!skb)
                goto wait_for_memory;
            if (sk->sk_route_caps & NETIF_F_ALL_CSUM)
                skb->ip_summed = CHECKSUM_PARTIAL;
            skb_entail(sk, skb);
            copy = max = (int)size_goal;
            if (unlikely(tp->repair))
                TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
            if (!sg && copy > skb_tailroom(skb))
                copy = skb_tailroom(skb);
        }
        if ((size_t)copy > iov_iter_count(&msg->msg_iter))
            copy = (int)iov_iter_count(&msg->msg_iter);
        if (skb_tailroom(skb) > 0) {
            if (copy > skb_tailroom(skb))
                copy = skb_tailroom(skb);
            if (!tcp_copy_to_linear(sk, skb, &msg->msg_iter, copy)) {
                err = -EFAULT;
                goto do_error;
            }
        } else {
            // Past the linear area the data goes into pages, extending the
            // last piece when the page continues it.
            struct page_frag *pfrag = sk_page_frag(sk);
            if (!sk_page_frag_refill(sk, pfrag))
                goto wait_for_memory;
            int i = skb_shinfo(skb)->nr_frags;
            bool merge = tcp_frag_continues(skb, i, pfrag->page, (int)pfrag->offset);
            if (!merge && (i >= sysctl_max_skb_frags || !sg)) {
                tcp_mark_push(tp, skb);
                goto new_segment;
            }
            if ((unsigned)copy > pfrag->size - pfrag->offset)
                copy = (int)(pfrag->size - pfrag->offset);
            if (!sk_wmem_schedule(sk, copy))
                goto wait_for_memory;
            if (!tcp_copy_to_page(sk, skb, &msg->msg_iter, pfrag->page, (int)pfrag->offset, copy)) {
                err = -EFAULT;
                goto do_error;
            }
            if (merge) {
                skb_shinfo(skb)->frags[i - 1].size = (u16)(skb_shinfo(skb)->frags[i - 1].size + copy);
            } else {
                skb_fill_page_desc(skb, i, pfrag->page, (int)pfrag->offset, copy);
                get_page(pfrag->page);
            }
            pfrag->offset += (unsigned)copy;
        }
        if (!copied)
            TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
        tp->write_seq += (u32)copy;
        TCP_SKB_CB(skb)->end_seq += (u32)copy;
        tcp_skb_pcount_set(skb, 0);
        copied += copy;
        if (!iov_iter_count(&msg->msg_iter)) {
            tcp_tx_timestamp(sk, skb);
            goto out;
        }
        if ((int)skb->len < max || (flags & MSG_OOB) || unlikely(tp->repair))
            continue;
        if (forced_push(tp)) {
            tcp_mark_push(tp, skb);
            __tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_PUSH);
        } else if (skb == tcp_send_head(sk)) {
            tcp_push_one(sk, mss_now);
        }
        continue;
wait_for_sndbuf:
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
        if (copied)
            tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, (int)size_goal);
        err = sk_stream_wait_memory(sk, &timeo);
        if (err)
            goto do_error;
        {
            int goal;
            mss_now = tcp_send_mss(sk, &goal, flags);
            size_goal = (unsigned)goal;
        }
    }
out:
    if (copied)
        tcp_push(sk, flags, mss_now, tp->nonagle, (int)size_goal);
    release_sock(sk);
    return copied + copied_syn;
do_error:
    if (copied + copied_syn)
        goto out;
out_err:
    err = sk_stream_error(sk, flags, err);
    release_sock(sk);
    return err;
}

namespace {

// A page sent by reference: each segment holds the page pieces themselves,
// so a later change to the page shows in a retransmission.
int do_tcp_sendpages(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int copied = 0;
    int size_goal;
    int err;
    unsigned int mss_now;
    long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
    if (((1 << sk->sk_state) & ~((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT))) &&
        !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto out_err;
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    mss_now = tcp_send_mss(sk, &size_goal, flags);
    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto out_err;
    while (size > 0) {
        struct sk_buff *skb = tcp_write_queue_tail(sk);
        int copy = 0;
        if (!tcp_send_head(sk) || (copy = size_goal - (int)skb->len) <= 0) {
new_segment:
            if (!sk_stream_memory_free(sk))
                goto wait_for_sndbuf;
            skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
            if (!skb)
                goto wait_for_memory;
            skb_entail(sk, skb);
            copy = size_goal;
        }
        if ((size_t)copy > size)
            copy = (int)size;
        {
            int i = skb_shinfo(skb)->nr_frags;
            bool can_coalesce = tcp_frag_continues(skb, i, page, offset);
            if (!can_coalesce && i >= sysctl_max_skb_frags) {
                tcp_mark_push(tp, skb);
                goto new_segment;
            }
            if (!sk_wmem_schedule(sk, copy))
                goto wait_for_memory;
            if (can_coalesce) {
                skb_shinfo(skb)->frags[i - 1].size = (u16)(skb_shinfo(skb)->frags[i - 1].size + copy);
            } else {
                get_page(page);
                skb_fill_page_desc(skb, i, page, offset, copy);
            }
        }
        skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
        tcp_account_frag(sk, skb, copy);
        skb->ip_summed = CHECKSUM_PARTIAL;
        tp->write_seq += (u32)copy;
        TCP_SKB_CB(skb)->end_seq += (u32)copy;
        tcp_skb_pcount_set(skb, 0);
        if (!copied)
            TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
        copied += copy;
        offset += copy;
        size -= (size_t)copy;
        if (!size) {
            tcp_tx_timestamp(sk, skb);
            goto out;
        }
        if ((int)skb->len < size_goal || (flags & MSG_OOB))
            continue;
        if (forced_push(tp)) {
            tcp_mark_push(tp, skb);
            __tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_PUSH);
        } else if (skb == tcp_send_head(sk)) {
            tcp_push_one(sk, mss_now);
        }
        continue;
wait_for_sndbuf:
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
        tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
        err = sk_stream_wait_memory(sk, &timeo);
        if (err)
            goto do_error;
        mss_now = tcp_send_mss(sk, &size_goal, flags);
    }
out:
    if (copied && !(flags & MSG_SENDPAGE_NOTLAST))
        tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
    return copied;
do_error:
    if (copied)
        goto out;
out_err:
    return sk_stream_error(sk, flags, err);
}

}  // namespace

// Without scatter-gather and a checksum offload on the route, the page's
// bytes go as an ordinary message from its kernel address.
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
    if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & NETIF_F_ALL_CSUM)) {
        struct kvec vec = {static_cast<char *>(page_address(page)) + offset, size};
        struct msghdr msg = {};
        msg.msg_flags = (unsigned)flags;
        iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &vec, 1, size);
        return tcp_sendmsg(sk, &msg, size);
    }
    lock_sock(sk);
    int res = do_tcp_sendpages(sk, page, offset, size, flags);
    release_sock(sk);
    return res;
}

// After the reader took data: an ACK when one is owed, or a window
// update when the window grew a lot.
void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    bool time_to_ack = false;
    struct sk_buff *head = skb_peek(&sk->sk_receive_queue);
    WARN(head && !before(tp->copied_seq, TCP_SKB_CB(head)->end_seq),
         "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq, TCP_SKB_CB(head)->end_seq, tp->rcv_nxt);
    if (inet_csk_ack_scheduled(sk)) {
        if (icsk->icsk_ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
            (copied > 0 && ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
                            ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
             !atomic_read(&sk->sk_rmem_alloc)))
            time_to_ack = true;
    }
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        u32 rcv_window_now = tcp_receive_window(tp);
        if (2 * rcv_window_now <= tp->window_clamp) {
            u32 new_window = __tcp_select_window(sk);
            if (new_window && new_window >= 2 * rcv_window_now)
                time_to_ack = true;
        }
    }
    if (time_to_ack)
        tcp_send_ack(sk);
}

}  // extern "C"

namespace {

// The shortest retransmission time-out: the route's locked value, or the
// protocol's.
unsigned long tcp_rto_min(struct sock *sk)
{
    const struct dst_entry *dst = __sk_dst_get(sk);
    if (dst && (dst_metric(dst, RTAX_LOCK) & (1u << RTAX_RTO_MIN)))
        return msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
    return TCP_RTO_MIN;
}

}  // namespace

extern "C" {

// Runs what arrived for a sleeping reader through the ordinary receive
// path, now in the reader's context, so its data can go straight into
// the reader's buffer.
void tcp_prequeue_process(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS(TCPEXT_MIB_TCPPREQUEUED);
    local_bh_disable();
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&tp->prequeue)) != nullptr)
        sk_backlog_rcv(sk, skb);
    local_bh_enable();
    tp->ucopy_memory = 0;
}

// Offered each segment of an unowned sock by the receive softirq: while
// a reader sleeps in receive, the segment waits for it instead of being
// processed here.
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (sysctl_tcp_low_latency || !tp->ucopy_task)
        return false;
    if (skb->len <= tcp_hdr(skb)->doff * 4u && skb_queue_len(&tp->prequeue) == 0)
        return false;
    // The segment outlives the receive section that lent it its route.
    if (sk->sk_rx_dst)
        skb_dst_drop(skb);
    else
        tcp_skb_dst_force(skb);
    __skb_queue_tail(&tp->prequeue, skb);
    tp->ucopy_memory += (int)skb->truesize;
    if (tp->ucopy_memory > sk->sk_rcvbuf) {
        // Too much waits for a reader that does not come: process it all now.
        BUG_ON(sock_owned_by_user(sk));
        struct sk_buff *skb1;
        while ((skb1 = __skb_dequeue(&tp->prequeue)) != nullptr) {
            sk_backlog_rcv(sk, skb1);
            NET_INC_STATS(TCPEXT_MIB_TCPPREQUEUEDROPPED);
        }
        tp->ucopy_memory = 0;
    } else if (skb_queue_len(&tp->prequeue) == 1) {
        wake_up_interruptible_sync_poll(sk_sleep(sk), POLLIN | POLLRDNORM | POLLRDBAND);
        // Acknowledged in time even if the reader is slow to run.
        if (!inet_csk_ack_scheduled(sk))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, (3 * tcp_rto_min(sk)) / 4, TCP_RTO_MAX);
    }
    return true;
}

// The receive-queue buffer holding seq; buffers wholly before it were
// read and are freed on the way.
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
    struct sk_buff *skb;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        u32 offset = seq - TCP_SKB_CB(skb)->seq;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
            offset--;
        if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        sk_eat_skb(sk, skb);
    }
    return nullptr;
}

// In-order data handed to an in-kernel consumer without a copy to user
// space. The actor may drop the sock lock, so the buffer is looked up
// again after each call.
int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 seq = tp->copied_seq;
    u32 offset;
    int copied = 0;
    struct sk_buff *skb;
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            if (tp->urg_data) {
                u32 urg_offset = tp->urg_seq - seq;
                if (urg_offset < len)
                    len = urg_offset;
                if (!len)
                    break;
            }
            int used = recv_actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied)
                    copied = used;
                break;
            }
            if ((size_t)used <= len) {
                seq += (u32)used;
                copied += used;
                offset += (u32)used;
            }
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            if (!skb)
                break;
            // More data may have been merged into the buffer meanwhile.
            if (offset + 1 != skb->len)
                continue;
        }
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
            sk_eat_skb(sk, skb);
            ++seq;
            break;
        }
        sk_eat_skb(sk, skb);
        if (!desc->count)
            break;
        tp->copied_seq = seq;
    }
    tp->copied_seq = seq;
    tcp_rcv_space_adjust(sk);
    if (copied > 0) {
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, copied);
    }
    return copied;
}

}  // extern "C"

namespace {

struct tcp_splice_state {
    struct pipe_inode_info *pipe;
    size_t len;
    unsigned int flags;
};

int tcp_splice_data_recv(read_descriptor_t *rd_desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
    auto *tss = static_cast<struct tcp_splice_state *>(rd_desc->arg.data);
    size_t want = rd_desc->count < len ? rd_desc->count : len;
    int ret = skb_splice_bits(skb, offset, tss->pipe, (unsigned)want, tss->flags);
    if (ret > 0)
        rd_desc->count -= (size_t)ret;
    return ret;
}

int __tcp_splice_read(struct sock *sk, struct tcp_splice_state *tss)
{
    read_descriptor_t rd_desc = {};
    rd_desc.count = tss->len;
    rd_desc.arg.data = tss;
    return tcp_read_sock(sk, &rd_desc, tcp_splice_data_recv);
}

// Repair mode reads the send queue whole, buffer by buffer.
int tcp_peek_sndq(struct sock *sk, struct msghdr *msg, int len)
{
    struct sk_buff *skb;
    int copied = 0, err = 0;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)skb->len);
        if (err)
            break;
        copied += (int)skb->len;
    }
    (void)len;
    return err ?: copied;
}

}  // namespace

extern "C" {

ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                        unsigned int flags)
{
    struct sock *sk = sock->sk;
    struct tcp_splice_state tss = {pipe, len, flags};
    ssize_t spliced = 0;
    int ret = 0;
    sock_rps_record_flow(sk);
    if (unlikely(*ppos))
        return -ESPIPE;
    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, sock->file->f_flags & O_NONBLOCK);
    while (tss.len) {
        ret = __tcp_splice_read(sk, &tss);
        if (ret < 0)
            break;
        if (!ret) {
            if (spliced)
                break;
            if (sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                // A never-connected sock has nothing to splice.
                if (!sock_flag(sk, SOCK_DONE))
                    ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            (void)sk_wait_data(sk, &timeo);
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        tss.len -= (size_t)ret;
        spliced += ret;
        if (!timeo)
            break;
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current))
            break;
    }
    release_sock(sk);
    if (spliced)
        return spliced;
    return ret;
}

int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags, int *addr_len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int copied = 0;
    int err;
    long timeo;
    u32 peek_seq;
    u32 *seq;
    int target;
    u32 urg_hole = 0;
    struct task_struct *user_recv = nullptr;
    int chunk;
    if (unlikely(flags & MSG_ERRQUEUE))
        return ip_recv_error(sk, msg, (int)len, addr_len);
    // Nothing queued yet: spinning on the receive context may bring the
    // data in sooner than sleeping for it would.
    if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->sk_receive_queue) && sk->sk_state == TCP_ESTABLISHED)
        sk_busy_loop(sk, nonblock);
    lock_sock(sk);
    err = -ENOTCONN;
    if (sk->sk_state == TCP_LISTEN)
        goto out;
    timeo = sock_rcvtimeo(sk, nonblock);
    if (flags & MSG_OOB) {
        err = tcp_recv_urg(sk, msg, (int)len, flags);
        goto out;
    }
    if (unlikely(tp->repair)) {
        err = -EPERM;
        if (!(flags & MSG_PEEK))
            goto out;
        if (tp->repair_queue == TCP_SEND_QUEUE) {
            err = tcp_peek_sndq(sk, msg, (int)len);
            goto out;
        }
        err = -EINVAL;
        if (tp->repair_queue == TCP_NO_QUEUE)
            goto out;
        // The receive queue is read as a peek.
    }
    peek_seq = tp->copied_seq;
    seq = (flags & MSG_PEEK) ? &peek_seq : &tp->copied_seq;
    target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)len);
    do {
        struct sk_buff *skb;
        u32 offset = 0;
        // The reader stops at the urgent mark, so that the mark can be
        // told (SIOCATMARK) before the data after it is read.
        if (tp->urg_data && tp->urg_seq == *seq) {
            if (copied)
                break;
            if (signal_pending(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }
        skb_queue_walk(&sk->sk_receive_queue, skb) {
            // A gap before the position means the queue is corrupt.
            if (WARN(before(*seq, TCP_SKB_CB(skb)->seq), "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                     TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
                break;
            offset = *seq - TCP_SKB_CB(skb)->seq;
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
                offset--;
            if (offset < skb->len)
                goto found_ok_skb;
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
                goto found_fin_ok;
            WARN(!(flags & MSG_PEEK), "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                 TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
        }
        // Nothing to read at the position.
        if (copied >= target && !sk->sk_backlog.tail)
            break;
        if (copied) {
            if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
                signal_pending(current))
                break;
        } else {
            if (sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                copied = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                if (!sock_flag(sk, SOCK_DONE))
                    copied = -ENOTCONN;
                break;
            }
            if (!timeo) {
                copied = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                copied = sock_intr_errno(timeo);
                break;
            }
        }
        tcp_cleanup_rbuf(sk, copied);
        if (!sysctl_tcp_low_latency && tp->ucopy_task == user_recv) {
            // Sleeping in receive: segments arriving meanwhile wait for
            // this reader on the prequeue and may be copied straight in.
            if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                user_recv = current;
                tp->ucopy_task = user_recv;
                tp->ucopy_msg = msg;
            }
            tp->ucopy_len = (int)len;
            WARN_ON(tp->copied_seq != tp->rcv_nxt && !(flags & (MSG_PEEK | MSG_TRUNC)));
            // Older than the backlog gathered once the lock is retaken.
            if (!skb_queue_empty(&tp->prequeue))
                goto do_prequeue;
        }
        if (copied >= target) {
            release_sock(sk);
            lock_sock(sk);
        } else {
            (void)sk_wait_data(sk, &timeo);
        }
        if (user_recv) {
            chunk = (int)len - tp->ucopy_len;
            if (chunk) {
                NET_ADD_STATS(TCPEXT_MIB_TCPDIRECTCOPYFROMBACKLOG, chunk);
                len -= (size_t)chunk;
                copied += chunk;
            }
            if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->prequeue)) {
do_prequeue:
                tcp_prequeue_process(sk);
                chunk = (int)len - tp->ucopy_len;
                if (chunk) {
                    NET_ADD_STATS(TCPEXT_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
                    len -= (size_t)chunk;
                    copied += chunk;
                }
            }
        }
        if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->copied_seq) {
            // Another reader took data under this peek: start over.
            peek_seq = tp->copied_seq;
        }
        continue;

found_ok_skb : {
        u32 used = skb->len - offset;
        if (len < used)
            used = (u32)len;
        if (tp->urg_data) {
            u32 urg_offset = tp->urg_seq - *seq;
            if (urg_offset < used) {
                if (!urg_offset) {
                    // The urgent byte is read out of band only.
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        ++*seq;
                        urg_hole++;
                        ++offset;
                        --used;
                    }
                } else {
                    used = urg_offset;
                }
            }
        }
        if (!(flags & MSG_TRUNC) && used &&
            skb_copy_datagram_iter(skb, (int)offset, &msg->msg_iter, (int)used)) {
            if (!copied)
                copied = -EFAULT;
            break;
        }
        *seq += used;
        copied += (int)used;
        len -= used;
        tcp_rcv_space_adjust(sk);
        if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
            tp->urg_data = 0;
            tcp_fast_path_check(sk);
        }
        if (used + offset < skb->len)
            continue;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            goto found_fin_ok;
        if (!(flags & MSG_PEEK))
            sk_eat_skb(sk, skb);
        continue;
    }
found_fin_ok:
        ++*seq;
        if (!(flags & MSG_PEEK))
            sk_eat_skb(sk, skb);
        break;
    } while (len > 0);
    if (user_recv) {
        if (!skb_queue_empty(&tp->prequeue)) {
            tp->ucopy_len = copied > 0 ? (int)len : 0;
            tcp_prequeue_process(sk);
            if (copied > 0) {
                chunk = (int)len - tp->ucopy_len;
                if (chunk) {
                    NET_ADD_STATS(TCPEXT_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
                    len -= (size_t)chunk;
                    copied += chunk;
                }
            }
        }
        tp->ucopy_task = nullptr;
        tp->ucopy_msg = nullptr;
        tp->ucopy_len = 0;
    }
    tcp_cleanup_rbuf(sk, copied);
    release_sock(sk);
    return copied;
out:
    release_sock(sk);
    return err;
}

void tcp_shutdown(struct sock *sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    if ((1 << sk->sk_state) &
        ((1 << TCP_ESTABLISHED) | (1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE_WAIT))) {
        if (tcp_close_state(sk))
            tcp_send_fin(sk);
    }
}

void tcp_close(struct sock *sk, long timeout)
{
    u32 data_was_unread = 0;
    lock_sock(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }
    {
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&sk->sk_receive_queue))) {
            u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
                len--;
            data_was_unread += len;
            __kfree_skb(skb);
        }
    }
    sk_mem_reclaim(sk);
    if (sk->sk_state == TCP_CLOSE)
        goto adjudge_to_death;
    if (tcp_sk(sk)->repair) {
        (void)sk->sk_prot->disconnect(sk, 0);
    } else if (data_was_unread) {
        // Unread data is lost: the peer must learn it (a reset, not a FIN).
        NET_INC_STATS(TCPEXT_MIB_TCPABORTONCLOSE);
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk, sk->sk_allocation);
    } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
        (void)sk->sk_prot->disconnect(sk, 0);
        NET_INC_STATS(TCPEXT_MIB_TCPABORTONDATA);
    } else if (tcp_close_state(sk)) {
        tcp_send_fin(sk);
    }
    sk_stream_wait_close(sk, timeout);
adjudge_to_death : {
    int state = sk->sk_state;
    sock_hold(sk);
    sock_orphan(sk);
    release_sock(sk);
    local_bh_disable();
    bh_lock_sock(sk);
    percpu_counter_inc(&tcp_orphan_count);
    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
        goto out;
    if (sk->sk_state == TCP_FIN_WAIT2) {
        struct tcp_sock *tp = tcp_sk(sk);
        if (tp->linger2 < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
            NET_INC_STATS(TCPEXT_MIB_TCPABORTONLINGER);
        } else {
            int tmo = tcp_fin_time(sk);
            if (tmo > TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        sk_mem_reclaim(sk);
        if (tcp_check_oom(sk, 0)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
            NET_INC_STATS(TCPEXT_MIB_TCPABORTONMEMORY);
        }
    }
    if (sk->sk_state == TCP_CLOSE) {
        struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
        if (req)
            reqsk_fastopen_remove(sk, req, false);
        inet_csk_destroy_sock(sk);
    }
}
out:
    bh_unlock_sock(sk);
    local_bh_enable();
    sock_put(sk);
}

int tcp_disconnect(struct sock *sk, int)
{
    struct inet_sock *inet = inet_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int old_state = sk->sk_state;
    if (old_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);
    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (tp->repair) {
        sk->sk_err = ECONNABORTED;
    } else if (((1 << old_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_SYN_RECV) | (1 << TCP_FIN_WAIT1) |
                                     (1 << TCP_FIN_WAIT2) | (1 << TCP_CLOSE_WAIT))) ||
               (((1 << old_state) & ((1 << TCP_CLOSING) | (1 << TCP_LAST_ACK))) && tp->snd_nxt != tp->write_seq)) {
        tcp_send_active_reset(sk, GFP_ATOMIC);
        sk->sk_err = ECONNRESET;
    } else if (old_state == TCP_SYN_SENT) {
        sk->sk_err = ECONNRESET;
    }
    inet_csk_clear_xmit_timers(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)))
        sk_wmem_free_skb(sk, skb);
    tp->send_head = nullptr;
    tp->highest_sack = nullptr;
    tcp_clear_all_retrans_hints(tp);
    skb_queue_purge(&tp->out_of_order_queue);
    inet->inet_dport = 0;
    if (!(sk->sk_userlocks & 4))
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
    sk->sk_shutdown = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt_us = 0;
    tp->write_seq += tp->max_window + 2;
    if (tp->write_seq == 0)
        tp->write_seq = 1;
    icsk->icsk_backoff = 0;
    tp->snd_cwnd = 2;
    icsk->icsk_probes_out = 0;
    tp->packets_out = 0;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_cnt = 0;
    tp->window_clamp = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tcp_clear_retrans(tp);
    inet_csk_delack_init(sk);
    memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    dst_release(xchg(&inet->sk.sk_dst_cache, nullptr));
    sk->sk_state_change(sk);
    return 0;
}

unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    const struct tcp_sock *tp = tcp_sk(sk);
    sock_rps_record_flow(sk);
    sock_poll_wait(file, sk_sleep(sk), wait);
    int state = sk->sk_state;
    if (state == TCP_LISTEN)
        return inet_csk(sk)->icsk_accept_queue.rskq_accept_head ? (POLLIN | POLLRDNORM) : 0;
    unsigned int mask = 0;
    if (sk->sk_shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;
    if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_rsk)) {
        int target = sock_rcvlowat(sk, 0, 0x7fffffff);
        if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
            target++;
        if ((int)(tp->rcv_nxt - tp->copied_seq) >= target)
            mask |= POLLIN | POLLRDNORM;
        if (tp->urg_data & TCP_URG_VALID)
            mask |= POLLPRI;
        if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
            if (sk_stream_is_writeable(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
                set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
                smp_mb();
                if (sk_stream_is_writeable(sk))
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            mask |= POLLOUT | POLLWRNORM;
        }
    }
    smp_rmb();
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    return mask;
}

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int answ;
    switch (cmd) {
    case SIOCINQ: {
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        bool slow = lock_sock_fast(sk);
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
            answ = 0;
        } else if (tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) && !before(tp->urg_seq, tp->copied_seq) &&
                   before(tp->urg_seq, tp->rcv_nxt)) {
            // Readable up to the urgent mark.
            answ = (int)(tp->urg_seq - tp->copied_seq);
        } else {
            answ = (int)(tp->rcv_nxt - tp->copied_seq);
            // A FIN counts in the sequence but is not a byte to read.
            if (answ && sock_flag(sk, SOCK_DONE))
                answ--;
        }
        unlock_sock_fast(sk, slow);
        break;
    }
    case SIOCATMARK:
        answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
        break;
    case SIOCOUTQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        answ = (1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)) ? 0 : (int)(tp->write_seq - tp->snd_una);
        break;
    case 0x894B:  // bytes not yet sent
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        answ = (1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)) ? 0 : (int)(tp->write_seq - tp->snd_nxt);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, reinterpret_cast<int *>(arg));
}

void tcp_get_info(struct sock *sk, struct tcp_conn_info *info)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    u32 now = tcp_time_stamp;
    memset(info, 0, sizeof(*info));
    info->tcpi_state = sk->sk_state;
    info->tcpi_ca_state = icsk->icsk_ca_state;
    info->tcpi_retransmits = icsk->icsk_retransmits;
    info->tcpi_probes = icsk->icsk_probes_out;
    info->tcpi_backoff = icsk->icsk_backoff;
    if (tp->rx_opt.tstamp_ok)
        info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (tp->rx_opt.sack_ok)
        info->tcpi_options |= TCPI_OPT_SACK;
    if (tp->rx_opt.wscale_ok) {
        info->tcpi_options |= TCPI_OPT_WSCALE;
        info->tcpi_wscale = (u8)(tp->rx_opt.snd_wscale | (tp->rx_opt.rcv_wscale << 4));
    }
    if (tp->ecn_flags & TCP_ECN_OK)
        info->tcpi_options |= TCPI_OPT_ECN;
    if (tp->ecn_flags & TCP_ECN_SEEN)
        info->tcpi_options |= TCPI_OPT_ECN_SEEN;
    if (tp->syn_data_acked)
        info->tcpi_options |= TCPI_OPT_SYN_DATA;
    info->tcpi_rto = icsk->icsk_rto * 1000u;
    info->tcpi_ato = icsk->icsk_ack.ato * 1000u;
    info->tcpi_snd_mss = tp->mss_cache;
    info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;
    if (sk->sk_state == TCP_LISTEN) {
        info->tcpi_unacked = sk->sk_ack_backlog;
        info->tcpi_sacked = sk->sk_max_ack_backlog;
    } else {
        info->tcpi_unacked = tp->packets_out;
        info->tcpi_sacked = tp->sacked_out;
    }
    info->tcpi_lost = tp->lost_out;
    info->tcpi_retrans = tp->retrans_out;
    info->tcpi_fackets = tp->fackets_out;
    info->tcpi_last_data_sent = now - tp->lsndtime;
    info->tcpi_last_data_recv = now - icsk->icsk_ack.lrcvtime;
    info->tcpi_last_ack_recv = now - tp->rcv_tstamp;
    info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
    info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
    info->tcpi_rtt = tp->srtt_us >> 3;
    info->tcpi_rttvar = tp->mdev_us >> 2;
    info->tcpi_snd_ssthresh = tp->snd_ssthresh;
    info->tcpi_snd_cwnd = tp->snd_cwnd;
    info->tcpi_advmss = tp->advmss;
    info->tcpi_reordering = tp->reordering;
    info->tcpi_rcv_rtt = tp->rcv_rtt_est.rtt * 1000u / 8;
    info->tcpi_rcv_space = (u32)tp->rcvq_space.space;
    info->tcpi_total_retrans = tp->total_retrans;
    info->tcpi_pacing_rate = sk->sk_pacing_rate != ~0u ? sk->sk_pacing_rate : ~0ull;
    info->tcpi_max_pacing_rate = sk->sk_max_pacing_rate != ~0u ? sk->sk_max_pacing_rate : ~0ull;
    local_bh_disable();
    info->tcpi_bytes_acked = tp->bytes_acked;
    info->tcpi_bytes_received = tp->bytes_received;
    local_bh_enable();
}

namespace {

static_assert(sizeof(struct tcp_repair_opt) == 8, "repair option record is two 32-bit words");

// The options a connection being restored had agreed with its peer; other
// codes are skipped.
int tcp_repair_options_est(struct tcp_sock *tp, const char *optbuf, unsigned int len)
{
    struct tcp_repair_opt opt;
    while (len >= sizeof(opt)) {
        if (copy_from_user(&opt, optbuf, sizeof(opt)))
            return -EFAULT;
        optbuf += sizeof(opt);
        len -= (unsigned)sizeof(opt);
        switch (opt.opt_code) {
        case TCPOPT_MSS:
            tp->rx_opt.mss_clamp = (u16)opt.opt_val;
            break;
        case TCPOPT_WINDOW: {
            u32 snd_wscale = opt.opt_val & 0xFFFF, rcv_wscale = opt.opt_val >> 16;
            if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
                return -EFBIG;
            tp->rx_opt.snd_wscale = (u8)snd_wscale;
            tp->rx_opt.rcv_wscale = (u8)rcv_wscale;
            tp->rx_opt.wscale_ok = 1;
            break;
        }
        case TCPOPT_SACK_PERM:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
            if (sysctl_tcp_fack)
                tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
            break;
        case TCPOPT_TIMESTAMP:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.tstamp_ok = 1;
            break;
        default:
            break;
        }
    }
    return 0;
}

}  // namespace

int tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (level != SOL_TCP)
        return icsk->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
    if (optname == TCP_CONGESTION) {
        char name[TCP_CA_NAME_MAX];
        if (optlen < 1)
            return -EINVAL;
        long n = strncpy_from_user(name, optval, (long)(optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1));
        if (n < 0)
            return -EFAULT;
        name[n] = 0;
        lock_sock(sk);
        int err = tcp_set_congestion_control(sk, name);
        release_sock(sk);
        return err;
    }
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int *>(optval)))
        return -EFAULT;
    int err = 0;
    lock_sock(sk);
    switch (optname) {
    case TCP_MAXSEG:
        if (val < TCP_MIN_MSS || val > MAX_TCP_WINDOW_USER)
            err = -EINVAL;
        else
            tp->rx_opt.user_mss = (u16)val;
        break;
    case TCP_NODELAY:
        if (val) {
            tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
            tcp_push_pending_frames(sk);
        } else {
            tp->nonagle &= (u8)~TCP_NAGLE_OFF;
        }
        break;
    case TCP_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else
            tp->thin_lto = (u8)val;
        break;
    case TCP_THIN_DUPACK:
        if (val < 0 || val > 1) {
            err = -EINVAL;
        } else {
            tp->thin_dupack = (u8)val;
            if (tp->thin_dupack)
                tp->do_early_retrans = 0;
        }
        break;
    case TCP_REPAIR:
        if (!capable(CAP_NET_ADMIN) || !((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_ESTABLISHED))))
            err = -EPERM;
        else if (val == 1) {
            tp->repair = 1;
            sk->sk_reuse = 2;
            tp->repair_queue = 0;
        } else if (val == 0) {
            tp->repair = 0;
            sk->sk_reuse = 0;
            if (sk->sk_state == TCP_ESTABLISHED)
                (void)tcp_write_wakeup(sk);
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            err = -EPERM;
        else if (val < 3)
            tp->repair_queue = (u8)val;
        else
            err = -EINVAL;
        break;
    case TCP_REPAIR_OPTIONS:
        if (!tp->repair)
            err = -EINVAL;
        else if (sk->sk_state == TCP_ESTABLISHED)
            err = tcp_repair_options_est(tp, optval, optlen);
        else
            err = -EPERM;
        break;
    case TCP_QUEUE_SEQ:
        if (sk->sk_state != TCP_CLOSE)
            err = -EPERM;
        else if (tp->repair_queue == 2)
            tp->write_seq = (u32)val;
        else if (tp->repair_queue == 1)
            tp->rcv_nxt = (u32)val;
        else
            err = -EINVAL;
        break;
    case TCP_CORK:
        if (val) {
            tp->nonagle |= TCP_NAGLE_CORK;
        } else {
            tp->nonagle &= (u8)~TCP_NAGLE_CORK;
            if (tp->nonagle & TCP_NAGLE_OFF)
                tp->nonagle |= TCP_NAGLE_PUSH;
            tcp_push_pending_frames(sk);
        }
        break;
    case TCP_KEEPIDLE:
        if (val < 1 || val > MAX_TCP_KEEPIDLE) {
            err = -EINVAL;
        } else {
            tp->keepalive_time = (u32)val * HZ;
            if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN)))) {
                u32 elapsed = keepalive_time_elapsed(tp);
                elapsed = tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0;
                inet_csk_reset_keepalive_timer(sk, elapsed);
            }
        }
        break;
    case TCP_KEEPINTVL:
        if (val < 1 || val > MAX_TCP_KEEPINTVL)
            err = -EINVAL;
        else
            tp->keepalive_intvl = (u32)val * HZ;
        break;
    case TCP_KEEPCNT:
        if (val < 1 || val > MAX_TCP_KEEPCNT)
            err = -EINVAL;
        else
            tp->keepalive_probes = (u8)val;
        break;
    case TCP_SYNCNT:
        if (val < 1 || val > MAX_TCP_SYNCNT)
            err = -EINVAL;
        else
            icsk->icsk_syn_retries = (u8)val;
        break;
    case TCP_LINGER2:
        if (val < 0)
            tp->linger2 = -1;
        else if (val > sysctl_tcp_fin_timeout / HZ)
            tp->linger2 = 0;
        else
            tp->linger2 = val * HZ;
        break;
    case TCP_DEFER_ACCEPT:
        icsk->icsk_accept_queue.rskq_defer_accept = secs_to_retrans(val, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
        break;
    case TCP_WINDOW_CLAMP:
        if (!val) {
            if (sk->sk_state != TCP_CLOSE) {
                err = -EINVAL;
                break;
            }
            tp->window_clamp = 0;
        } else {
            tp->window_clamp = (u32)val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : (u32)val;
        }
        break;
    case TCP_QUICKACK:
        if (!val) {
            icsk->icsk_ack.pingpong = 1;
        } else {
            icsk->icsk_ack.pingpong = 0;
            if (((1 << sk->sk_state) & ((1 << TCP_ESTABLISHED) | TCPF_CLOSE_WAIT)) && inet_csk_ack_scheduled(sk)) {
                icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
                tcp_cleanup_rbuf(sk, 1);
                if (!(val & 1))
                    icsk->icsk_ack.pingpong = 1;
            }
        }
        break;
    case TCP_USER_TIMEOUT:
        if (val < 0)
            err = -EINVAL;
        else
            icsk->icsk_user_timeout = (u32)val * HZ / 1000;
        break;
    case TCP_FASTOPEN:
        if (val >= 0 && ((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN)))) {
            tcp_fastopen_init_key_once(true);
            err = fastopen_init_queue(sk, val);
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_TIMESTAMP:
        if (!tp->repair)
            err = -EPERM;
        else
            tp->tsoffset = (u32)val - tcp_time_stamp;
        break;
    case TCP_NOTSENT_LOWAT:
        tp->notsent_lowat = (u32)val;
        sk->sk_write_space(sk);
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;
}

namespace {

// A record option answers with as much of its record as the caller has room
// for, and says how much that was. A negative length is refused: it would
// copy far past the record.
int put_record(char *optval, int *optlen, int len, const void *rec, size_t size)
{
    if (len < 0)
        return -EINVAL;
    if ((size_t)len > size)
        len = (int)size;
    if (put_user(len, optlen) || copy_to_user(optval, rec, (unsigned)len))
        return -EFAULT;
    return 0;
}

int do_tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int val, len;
    if (get_user(len, optlen))
        return -EFAULT;
    // The records carry their own length; every other option is one int.
    switch (optname) {
    case TCP_INFO: {
        struct tcp_conn_info info;
        tcp_get_info(sk, &info);
        return put_record(optval, optlen, len, &info, sizeof(info));
    }
    case TCP_CONGESTION:
        return put_record(optval, optlen, len, icsk->icsk_ca_ops->name, TCP_CA_NAME_MAX);
    case TCP_CC_INFO: {
        const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;
        u64 info[8] = {};  // room for any algorithm's record
        int attr;
        size_t size = ca_ops && ca_ops->get_info ? ca_ops->get_info(sk, ~0U, &attr, info) : 0;
        if (size > sizeof(info))
            size = sizeof(info);
        return put_record(optval, optlen, len, info, size);
    }
    }
    if ((unsigned)len > sizeof(int))
        len = sizeof(int);
    switch (optname) {
    case TCP_MAXSEG:
        val = (int)tp->mss_cache;
        if (!val && ((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))))
            val = tp->rx_opt.user_mss;
        if (tp->repair)
            val = tp->rx_opt.mss_clamp;
        break;
    case TCP_NODELAY:
        val = !!(tp->nonagle & TCP_NAGLE_OFF);
        break;
    case TCP_CORK:
        val = !!(tp->nonagle & TCP_NAGLE_CORK);
        break;
    case TCP_KEEPIDLE:
        val = (int)(keepalive_time_when(tp) / HZ);
        break;
    case TCP_KEEPINTVL:
        val = (int)(keepalive_intvl_when(tp) / HZ);
        break;
    case TCP_KEEPCNT:
        val = keepalive_probes(tp);
        break;
    case TCP_SYNCNT:
        val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
        break;
    case TCP_LINGER2:
        val = tp->linger2;
        if (val >= 0)
            val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
        break;
    case TCP_DEFER_ACCEPT:
        val = retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
        break;
    case TCP_WINDOW_CLAMP:
        val = (int)tp->window_clamp;
        break;
    case TCP_QUICKACK:
        val = !icsk->icsk_ack.pingpong;
        break;
    case TCP_THIN_LINEAR_TIMEOUTS:
        val = tp->thin_lto;
        break;
    case TCP_THIN_DUPACK:
        val = tp->thin_dupack;
        break;
    case TCP_REPAIR:
        val = tp->repair;
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            return -EINVAL;
        val = tp->repair_queue;
        break;
    case TCP_QUEUE_SEQ:
        if (tp->repair_queue == 2)
            val = (int)tp->write_seq;
        else if (tp->repair_queue == 1)
            val = (int)tp->rcv_nxt;
        else
            return -EINVAL;
        break;
    case TCP_USER_TIMEOUT:
        val = (int)(icsk->icsk_user_timeout * 1000 / HZ);
        break;
    case TCP_FASTOPEN:
        val = icsk->icsk_accept_queue.fastopenq ? icsk->icsk_accept_queue.fastopenq->max_qlen : 0;
        break;
    case TCP_TIMESTAMP:
        val = (int)(tcp_time_stamp + tp->tsoffset);
        break;
    case TCP_NOTSENT_LOWAT:
        val = (int)tp->notsent_lowat;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned)len))
        return -EFAULT;
    return 0;
}

}  // namespace

int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level != SOL_TCP)
        return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
    return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}

// Too many orphans (the cheap per-processor estimate first, the exact
// sum only when that is over the limit), or a sock holding send memory
// while the protocol is over its hard limit. Each is logged, rate-limited.
bool tcp_check_oom(struct sock *sk, int shift)
{
    bool too_many_orphans = false;
    s64 orphans = percpu_counter_read_positive(&tcp_orphan_count);
    if ((orphans << shift) > sysctl_tcp_max_orphans) {
        orphans = percpu_counter_sum_positive(&tcp_orphan_count);
        too_many_orphans = (orphans << shift) > sysctl_tcp_max_orphans;
    }
    bool out_of_memory =
        sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_long_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
    if (too_many_orphans && net_ratelimit())
        printk(KERN_INFO "TCP: too many orphaned sockets\n");
    if (out_of_memory && net_ratelimit())
        printk(KERN_INFO "TCP: out of memory -- consider tuning tcp_mem\n");
    return too_many_orphans || out_of_memory;
}

bool tcp_stream_memory_free(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : (u32)sysctl_tcp_notsent_lowat;
    return tp->write_seq - tp->snd_nxt < lowat;
}

void tcp_enter_memory_pressure(struct sock *)
{
    if (!tcp_memory_pressure) {
        NET_INC_STATS(TCPEXT_MIB_TCPMEMORYPRESSURES);
        tcp_memory_pressure = 1;
    }
}

struct proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .stream_memory_free = tcp_stream_memory_free,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .obj_size = sizeof(struct tcp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_request_sock_ops,
    .twsk_prot = &tcp_timewait_sock_ops,
    .h = &tcp_hashinfo,
    .name = "TCP",
};

void tcp_init(void)
{
    if (percpu_counter_init(&tcp_sockets_allocated, 0, GFP_KERNEL) ||
        percpu_counter_init(&tcp_orphan_count, 0, GFP_KERNEL))
        panic("TCP: cannot allocate the counters\n");
    unsigned long pages = nr_free_buffer_pages();
    long limit = (long)(pages / 8);
    if (limit < 128)
        limit = 128;
    sysctl_tcp_mem[0] = limit / 4 * 3;
    sysctl_tcp_mem[1] = limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    long l = (long)(pages << (PAGE_SHIFT - 7));
    long wmax = l < 4 * 1024 * 1024 ? l : 4 * 1024 * 1024;
    long rmax = l < 6 * 1024 * 1024 ? l : 6 * 1024 * 1024;
    sysctl_tcp_wmem[2] = (int)(wmax > 65536 ? wmax : 65536);
    sysctl_tcp_rmem[2] = (int)(rmax > 87380 ? rmax : 87380);
    tcp_metrics_init();
    (void)tcp_register_congestion_control(&tcp_reno);
    (void)cubictcp_register();
    tcp_sysctl_init();
    tcp_tasklet_init();
}

}  // extern "C"
