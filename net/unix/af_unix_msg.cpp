// Moving data over UNIX sockets: the stream byte stream cut into buffers,
// datagrams (connected or addressed) and sequenced packets, with the
// passed descriptors and credentials riding in each buffer.
#include "af_unix.h"

#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// A stream buffer holds at most a head that fits in one page next to the
// buffer's shared trailer, plus this much data in page pieces.
constexpr size_t UNIX_SKB_HEAD_MAX = 3904;
constexpr size_t UNIX_SKB_FRAGS_SZ = 32768;
// A datagram keeps up to four pages less the trailer in its head; the
// rest, at most 17 pages, goes into page pieces.
constexpr size_t UNIX_DGRAM_HEAD_MAX = 16192;
constexpr size_t UNIX_DGRAM_PAGED_MAX = 69632;
// Page pieces are taken up to this order (eight pages at once).
constexpr int UNIX_FRAG_ORDER = 3;

void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->fp = UNIXCB(skb).fp;
    UNIXCB(skb).fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_notinflight(scm->fp->user, scm->fp->fp[i]);
}

void unix_destruct_scm(struct sk_buff *skb)
{
    struct scm_cookie scm = {};
    scm.pid = UNIXCB(skb).pid;
    if (UNIXCB(skb).fp)
        unix_detach_fds(&scm, skb);
    scm_destroy(&scm);
    sock_wfree(skb);
}

constexpr int MAX_RECURSION_LEVEL = 4;

// A user may keep no more files queued in sockets than it may hold open,
// unless it may override resource limits.
bool too_many_unix_fds()
{
    struct user_struct *user = current_user();
    if (unlikely(user->unix_inflight > rlimit(RLIMIT_NOFILE)))
        return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
    return false;
}

int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    if (too_many_unix_fds())
        return -ETOOMANYREFS;
    unsigned char max_level = 0;
    for (int i = scm->fp->count - 1; i >= 0; i--) {
        struct sock *sk = unix_get_socket(scm->fp->fp[i]);
        if (sk && unix_sk(sk)->pass_depth > max_level)
            max_level = unix_sk(sk)->pass_depth;
    }
    if (unlikely(max_level > MAX_RECURSION_LEVEL))
        return -ETOOMANYREFS;
    // The buffer keeps its own references: the sender's cookie is freed after the send.
    UNIXCB(skb).fp = scm_fp_dup(scm->fp);
    if (!UNIXCB(skb).fp)
        return -ENOMEM;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_inflight(scm->fp->user, scm->fp->fp[i]);
    return max_level;
}

int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
    int err = 0;
    UNIXCB(skb).pid = get_pid(scm->pid);
    UNIXCB(skb).uid = scm->creds.uid;
    UNIXCB(skb).gid = scm->creds.gid;
    UNIXCB(skb).fp = nullptr;
    if (scm->fp && send_fds)
        err = unix_attach_fds(scm, skb);
    skb->destructor = unix_destruct_scm;
    return err;
}

// Credentials go with a buffer when either end asked for them.
void maybe_add_creds(struct sk_buff *skb, const struct socket *sock, const struct sock *other)
{
    if (UNIXCB(skb).pid)
        return;
    // A receiver not yet accepted cannot say whether it wants them.
    if (test_bit(SOCK_PASSCRED, &sock->flags) || !other->sk_socket ||
        test_bit(SOCK_PASSCRED, &other->sk_socket->flags)) {
        UNIXCB(skb).pid = get_pid(task_pid(current->group_leader));
        UNIXCB(skb).uid = current_uid();
        UNIXCB(skb).gid = current_gid();
    }
}

void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);
    if (u->bound_name) {
        msg->msg_namelen = u->bound_name->length;
        memcpy(msg->msg_name, u->bound_name->name, (size_t)u->bound_name->length);
    }
}

void scm_set_cred_from_skb(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->pid = get_pid(UNIXCB(skb).pid);
    scm->creds.pid = UNIXCB(skb).pid ? (u32)pid_vnr(UNIXCB(skb).pid) : 0;
    scm->creds.uid = UNIXCB(skb).uid;
    scm->creds.gid = UNIXCB(skb).gid;
}

// The paged part of a buffer of size bytes whose head is meant to hold at
// most head_max: the excess, capped, rounded up to whole pages but never
// more than the size itself.
size_t unix_paged_len(size_t size, size_t head_max, size_t paged_max)
{
    size_t paged = size > head_max ? size - head_max : 0;
    if (paged > paged_max)
        paged = paged_max;
    paged = (paged + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
    return paged < size ? paged : size;
}

// A buffer of size bytes charged to the sender, paged bytes of them in page
// pieces; its length already covers all of it, ready to be copied into.
struct sk_buff *unix_alloc_skb(struct sock *sk, size_t size, size_t paged, int noblock, int *err)
{
    struct sk_buff *skb = sock_alloc_send_pskb(sk, size - paged, paged, noblock, err, UNIX_FRAG_ORDER);
    if (!skb)
        return nullptr;
    skb_put(skb, (unsigned)(size - paged));
    skb->data_len = (unsigned)paged;
    skb->len += (unsigned)paged;
    return skb;
}

long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last)
{
    DEFINE_WAIT(wait);
    unix_state_lock(sk);
    for (;;) {
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (skb_peek_tail(&sk->sk_receive_queue) != last || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current) || !timeo)
            break;
        set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
        unix_state_unlock(sk);
        timeo = schedule_timeout(timeo);
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD))
            break;
        clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    }
    finish_wait(sk_sleep(sk), &wait);
    unix_state_unlock(sk);
    return timeo;
}

}  // namespace

int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk);
    auto *sunaddr = static_cast<struct sockaddr_un *>(msg->msg_name);
    struct sock *other = nullptr;
    int namelen = 0;
    unsigned hash = 0;
    struct sk_buff *skb = nullptr;
    long timeo;
    bool sk_locked = false;  // the sender's own state lock, taken to poll for room
    int max_level = 0;
    struct scm_cookie scm;
    wait_for_unix_gc();
    int err = scm_send(sock, msg, &scm, false);
    if (err < 0)
        return err;
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;
    if (msg->msg_namelen) {
        err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
        if (err < 0)
            goto out;
        namelen = err;
    } else {
        sunaddr = nullptr;
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other)
            goto out;
    }
    if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name && (err = unix_autobind(sock)) != 0)
        goto out;
    err = -EMSGSIZE;
    if (len > (size_t)sk->sk_sndbuf - 32)
        goto out;
    skb = unix_alloc_skb(sk, len, unix_paged_len(len, UNIX_DGRAM_HEAD_MAX, UNIX_DGRAM_PAGED_MAX),
                         msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        goto out;
    err = unix_scm_to_skb(&scm, skb, true);
    if (err < 0)
        goto out_free;
    max_level = err + 1;
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len);
    if (err)
        goto out_free;
    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
    if (!other) {
        err = -ECONNRESET;
        if (!sunaddr)
            goto out_free;
        other = unix_find_other(net, sunaddr, namelen, sk->sk_type, hash, &err);
        if (!other)
            goto out_free;
    }
    if (sk_filter(other, skb) < 0) {
        // Dropped by the receiver's filter: the sender still sees success.
        err = (int)len;
        goto out_free;
    }
    unix_state_lock(other);
    sk_locked = false;
restart_locked:
    // A socket connected elsewhere takes datagrams only from its peer.
    err = -EPERM;
    if (unix_peer(other) != sk && unix_peer(other))
        goto out_unlock;
    if (unlikely(sock_flag(other, SOCK_DEAD))) {
        // The peer went away: a connected sender is disconnected.
        unix_state_unlock(other);
        sock_put(other);
        if (!sk_locked)
            unix_state_lock(sk);
        err = 0;
        if (unix_peer(sk) == other) {
            unix_peer(sk) = nullptr;
            unix_dgram_peer_wake_disconnect_wakeup(sk, other);
            unix_state_unlock(sk);
            unix_dgram_disconnected(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
        } else {
            unix_state_unlock(sk);
        }
        other = nullptr;
        if (err)
            goto out_free;
        goto restart;
    }
    err = -EPIPE;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;
    if (other != sk && unix_peer(other) != sk && unix_recvq_full(other)) {
        if (timeo) {
            timeo = unix_wait_for_peer(other, timeo);
            err = sock_intr_errno(timeo);
            if (signal_pending(current))
                goto out_free;
            goto restart;
        }
        if (!sk_locked) {
            unix_state_unlock(other);
            unix_state_double_lock(sk, other);
        }
        // Without time to wait: the sender polls for room in its peer.
        if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
            err = -EAGAIN;
            sk_locked = true;
            goto out_unlock;
        }
        if (!sk_locked) {
            sk_locked = true;
            goto restart_locked;
        }
    }
    if (unlikely(sk_locked))
        unix_state_unlock(sk);
    maybe_add_creds(skb, sock, other);
    skb_queue_tail(&other->sk_receive_queue, skb);
    // Sockets passed inside sockets nest at most so deep.
    if (max_level > unix_sk(other)->pass_depth)
        unix_sk(other)->pass_depth = (unsigned char)max_level;
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    scm_destroy(&scm);
    return (int)len;

out_unlock:
    if (sk_locked)
        unix_state_unlock(sk);
    unix_state_unlock(other);
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    scm_destroy(&scm);
    return err;
}

int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct sock *other = nullptr;
    size_t sent = 0;
    struct scm_cookie scm;
    bool fds_sent = false;
    wait_for_unix_gc();
    int err = scm_send(sock, msg, &scm, false);
    if (err < 0)
        return err;
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out_err;
    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other)
        goto out_err;
    if (sk->sk_shutdown & SEND_SHUTDOWN)
        goto pipe_err;
    while (sent < len) {
        size_t size = len - sent;
        // Keep two messages in the pipe so it schedules better.
        size_t cap = (size_t)(sk->sk_sndbuf >> 1) - 64;
        if (size > cap)
            size = cap;
        if (size > UNIX_SKB_HEAD_MAX + UNIX_SKB_FRAGS_SZ)
            size = UNIX_SKB_HEAD_MAX + UNIX_SKB_FRAGS_SZ;
        struct sk_buff *skb = unix_alloc_skb(sk, size, unix_paged_len(size, UNIX_SKB_HEAD_MAX, UNIX_SKB_FRAGS_SZ),
                                             msg->msg_flags & MSG_DONTWAIT, &err);
        if (!skb)
            goto out_err;
        err = unix_scm_to_skb(&scm, skb, !fds_sent);
        if (err < 0) {
            kfree_skb(skb);
            goto out_err;
        }
        int max_level = err + 1;
        fds_sent = true;
        err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }
        unix_state_lock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            unix_state_unlock(other);
            kfree_skb(skb);
            goto pipe_err;
        }
        maybe_add_creds(skb, sock, other);
        skb_queue_tail(&other->sk_receive_queue, skb);
        // Sockets passed inside sockets nest at most so deep.
        if (max_level > unix_sk(other)->pass_depth)
            unix_sk(other)->pass_depth = (unsigned char)max_level;
        unix_state_unlock(other);
        other->sk_data_ready(other);
        sent += size;
    }
    scm_destroy(&scm);
    return (int)sent;

pipe_err:
    // A write that got some bytes through reports them; only one that sent
    // nothing raises the signal.
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? (int)sent : err;
}

int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (msg->msg_namelen)
        msg->msg_namelen = 0;
    return unix_dgram_sendmsg(sock, msg, len);
}

int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    struct scm_cookie scm;
    int err = -EOPNOTSUPP;
    if (flags & MSG_OOB)
        return err;
    err = mutex_lock_interruptible(&u->readlock);
    if (unlikely(err))
        return sock_intr_errno(sock_rcvtimeo(sk, flags & MSG_DONTWAIT));
    int peeked, skip = sk->sk_peek_off >= 0 && (flags & MSG_PEEK) ? sk->sk_peek_off : 0;
    struct sk_buff *skb = __skb_recv_datagram(sk, (unsigned)flags, &peeked, &skip, &err);
    if (!skb) {
        unix_state_lock(sk);
        // A sequenced-packet sock with nothing more to read is at its end.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        unix_state_unlock(sk);
        mutex_unlock(&u->readlock);
        return err;
    }
    wake_up_interruptible_sync_poll(&u->peer_wait.wait, POLLOUT | POLLWRNORM | POLLWRBAND);
    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);
    if (size > skb->len - (unsigned)skip)
        size = skb->len - (unsigned)skip;
    else if (size < skb->len - (unsigned)skip)
        msg->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_iter(skb, skip, &msg->msg_iter, (int)size);
    if (err)
        goto out_free;
    memset(&scm, 0, sizeof(scm));
    scm_set_cred_from_skb(&scm, skb);
    if (!(flags & MSG_PEEK)) {
        if (UNIXCB(skb).fp)
            unix_detach_fds(&scm, skb);
        if (sk->sk_peek_off >= 0)
            sk->sk_peek_off = sk->sk_peek_off > (int)size ? sk->sk_peek_off - (int)size : 0;
    } else {
        if (sk->sk_peek_off >= 0)
            sk->sk_peek_off += (int)size;
        if (UNIXCB(skb).fp)
            scm.fp = scm_fp_dup(UNIXCB(skb).fp);
    }
    err = (flags & MSG_TRUNC) ? (int)(skb->len - (unsigned)skip) : (int)size;
    scm_recv(sock, msg, &scm, flags);
out_free:
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->readlock);
    return err;
}

int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    if (sock->sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(sock, msg, size, flags);
}

int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    struct scm_cookie scm;
    bool check_creds = false;
    int copied = 0;
    int err = 0;
    int skip;
    long timeo;
    int target;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    target = (flags & MSG_WAITALL) ? (int)size : (sk->sk_rcvlowat < (int)size ? sk->sk_rcvlowat : (int)size);
    if (target < 1)
        target = 1;
    timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    memset(&scm, 0, sizeof(scm));
    mutex_lock(&u->readlock);
    skip = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
    do {
        struct sk_buff *skb, *last;
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD)) {
            err = -ECONNRESET;
            unix_state_unlock(sk);
            break;
        }
        last = skb = skb_peek(&sk->sk_receive_queue);
    again:
        if (!skb) {
            // Nothing queued: no passed socket nests in this one any more.
            unix_sk(sk)->pass_depth = 0;
            if (copied >= target) {
                unix_state_unlock(sk);
                break;
            }
            err = sock_error(sk);
            if (err) {
                unix_state_unlock(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN) {
                unix_state_unlock(sk);
                break;
            }
            unix_state_unlock(sk);
            err = -EAGAIN;
            if (!timeo)
                break;
            mutex_unlock(&u->readlock);
            timeo = unix_stream_data_wait(sk, timeo, last);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            mutex_lock(&u->readlock);
            err = 0;
            continue;
        }
        while (skip >= (int)(skb->len - UNIXCB(skb).consumed)) {
            skip -= (int)(skb->len - UNIXCB(skb).consumed);
            last = skb;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            if (!skb)
                goto again;
        }
        unix_state_unlock(sk);
        if (check_creds) {
            // Data with other credentials is never merged into one read.
            if (scm.pid != UNIXCB(skb).pid || scm.creds.uid != UNIXCB(skb).uid ||
                scm.creds.gid != UNIXCB(skb).gid)
                break;
        } else if (test_bit(SOCK_PASSCRED, &sock->flags)) {
            put_pid(scm.pid);
            scm_set_cred_from_skb(&scm, skb);
            check_creds = true;
        }
        if (msg->msg_name && copied == 0) {
            unix_copy_addr(msg, skb->sk);
        }
        int chunk = (int)(skb->len - UNIXCB(skb).consumed) - skip;
        if (chunk > (int)size)
            chunk = (int)size;
        if (skb_copy_datagram_iter(skb, (int)UNIXCB(skb).consumed + skip, &msg->msg_iter, chunk)) {
            if (copied == 0)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= (size_t)chunk;
        if (!(flags & MSG_PEEK)) {
            UNIXCB(skb).consumed += (u32)chunk;
            if (sk->sk_peek_off >= 0)
                sk->sk_peek_off = sk->sk_peek_off > chunk ? sk->sk_peek_off - chunk : 0;
            if (UNIXCB(skb).fp)
                unix_detach_fds(&scm, skb);
            if (skb->len - UNIXCB(skb).consumed)
                break;
            skb_unlink(skb, &sk->sk_receive_queue);
            consume_skb(skb);
            if (scm.fp)
                break;
        } else {
            if (UNIXCB(skb).fp)
                scm.fp = scm_fp_dup(UNIXCB(skb).fp);
            if (sk->sk_peek_off >= 0)
                sk->sk_peek_off += chunk;
            break;
        }
    } while (size);
    mutex_unlock(&u->readlock);
    if (copied > 0 || (copied == 0 && err == 0))
        scm_recv(sock, msg, &scm, flags);
    else
        scm_destroy(&scm);
out:
    return copied ? copied : err;
}
