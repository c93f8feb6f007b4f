// Receiving datagrams from a sock's queue, copying buffers to and from
// message iterators, datagram poll, and control messages: descriptors and
// credentials passed with a message.
#include <net/checksum.h>
#include <net/sock.h>
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/netdevice.h>
#include <vexlo/pagemap.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
    unsigned long bits = reinterpret_cast<unsigned long>(key);
    // Only data or an error are worth waking a receiver for.
    if (bits && !(bits & (POLLIN | POLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

int wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb)
{
    DEFINE_WAIT_FUNC(wait, receiver_wake_function);
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    int error = sock_error(sk);
    if (error)
        goto out_err;
    if (sk->sk_receive_queue.prev != skb)
        goto out;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        goto out_noerr;
    // A connection-based sock that lost its connection ends the wait.
    error = -ENOTCONN;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state != TCP_ESTABLISHED &&
        sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (signal_pending(current))
        goto interrupted;
    error = 0;
    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(sk_sleep(sk), &wait);
    return error;
interrupted:
    error = sock_intr_errno(*timeo_p);
out_err:
    *err = error;
    goto out;
out_noerr:
    *err = 0;
    error = 1;
    goto out;
}

}  // namespace

extern "C" {

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err)
{
    struct sk_buff_head *queue = &sk->sk_receive_queue;
    int error = sock_error(sk);
    if (error)
        goto no_packet;
    {
        long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
        do {
            int _off = *off;
            struct sk_buff *last;
            {
                vx::spin_guard_irqsave g(queue->lock);
                last = reinterpret_cast<struct sk_buff *>(queue);
                for (struct sk_buff *skb = queue->next; skb != reinterpret_cast<struct sk_buff *>(queue);
                     skb = skb->next) {
                    last = skb;
                    *peeked = skb->peeked;
                    if (flags & MSG_PEEK) {
                        if (_off >= (int)skb->len && (skb->len || _off || skb->peeked)) {
                            _off -= (int)skb->len;
                            continue;
                        }
                        if (!skb->peeked) {
                            // A buffer others hold is replaced by a clone,
                            // so marking it peeked touches nobody else's.
                            if (skb_shared(skb)) {
                                struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
                                if (!nskb) {
                                    error = -ENOMEM;
                                    goto no_packet;
                                }
                                nskb->prev = skb->prev;
                                nskb->next = skb->next;
                                skb->prev->next = nskb;
                                skb->next->prev = nskb;
                                consume_skb(skb);
                                skb = nskb;
                            }
                            skb->peeked = 1;
                        }
                        atomic_inc(&skb->users);
                    } else {
                        __skb_unlink(skb, queue);
                    }
                    *off = _off;
                    return skb;
                }
            }
            // Spinning on the receive context may bring the packet in
            // sooner than a sleep and wake-up would.
            if (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_DONTWAIT))
                continue;
            if (!timeo) {
                error = -EAGAIN;
                goto no_packet;
            }
            if (wait_for_more_packets(sk, err, &timeo, last))
                return nullptr;
        } while (true);
    }
no_packet:
    *err = error;
    return nullptr;
}

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
    int peeked, off = 0;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

}  // extern "C"

namespace {

// Gives back forward-allocated memory once more than a page of it is idle.
void sk_mem_reclaim_partial(struct sock *sk)
{
    if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

// The byte walk over a buffer, calling linear(ptr, n) for the linear
// part, frag(page, offset, n) for each fragment and list(skb, offset, n)
// for each fragment-list buffer. Each returns false to stop with -EFAULT;
// bytes left at the end are -EFAULT too.
template <typename Linear, typename Frag, typename List>
int datagram_walk(const struct sk_buff *skb, int offset, int len, Linear &&linear, Frag &&frag, List &&list)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        if (!linear(skb->data + offset, copy))
            return -EFAULT;
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)skb_frag_size(f);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (!frag(f->page, (size_t)f->page_offset + (size_t)(offset - start), copy))
                return -EFAULT;
            if (!(len -= copy))
                return 0;
            offset += copy;
        }
        start = end;
    }
    for (struct sk_buff *it = skb_shinfo(skb)->frag_list; it; it = it->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)it->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (!list(it, offset - start, copy))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// Copies to the iterator and sums the bytes copied.
size_t copy_and_sum_to_iter(const void *addr, size_t n, u32 *sum, struct iov_iter *to)
{
    size_t done = copy_to_iter(addr, n, to);
    *sum = csum_partial(addr, (int)done, *sum);
    return done;
}

int copy_and_csum_walk(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, u32 *csump);

}  // namespace

extern "C" {

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
    consume_skb(skb);
    sk_mem_reclaim_partial(sk);
}

void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb)
{
    if (likely(atomic_read(&skb->users) == 1))
        smp_rmb();
    else if (likely(!atomic_dec_and_test(&skb->users)))
        return;
    bool slow = lock_sock_fast(sk);
    skb_orphan(skb);
    sk_mem_reclaim_partial(sk);
    unlock_sock_fast(sk, slow);
    // The buffer's users already fell to zero: free it without that check.
    __kfree_skb(skb);
}

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        if (skb == sk->sk_receive_queue.next) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            atomic_dec(&skb->users);
            err = 0;
        }
        spin_unlock_bh(&sk->sk_receive_queue.lock);
    }
    kfree_skb(skb);
    atomic_inc(&sk->sk_drops);
    sk_mem_reclaim_partial(sk);
    return err;
}

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
    // A reader's buffer that fills up mid-packet is not a fault.
    bool short_copy = false;
    int err = datagram_walk(
        skb, offset, len,
        [&](const u8 *p, int n) {
            if (copy_to_iter(p, (size_t)n, to) == (size_t)n)
                return true;
            short_copy = true;
            return false;
        },
        [&](struct page *page, size_t off, int n) {
            if (copy_page_to_iter(page, off, (size_t)n, to) == (size_t)n)
                return true;
            short_copy = true;
            return false;
        },
        [&](const struct sk_buff *frag, int off, int n) { return !skb_copy_datagram_iter(frag, off, to, n); });
    if (err && short_copy && !iov_iter_count(to))
        return 0;
    return err;
}

int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
    return datagram_walk(
        skb, offset, len,
        [&](const u8 *p, int n) { return copy_from_iter(const_cast<u8 *>(p), (size_t)n, from) == (size_t)n; },
        [&](struct page *page, size_t off, int n) {
            return copy_page_from_iter(page, off, (size_t)n, from) == (size_t)n;
        },
        [&](const struct sk_buff *frag, int off, int n) {
            return !skb_copy_datagram_from_iter(const_cast<struct sk_buff *>(frag), off, from, n);
        });
}

int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, u32 *csump)
{
    return copy_and_csum_walk(skb, offset, to, len, csump);
}

int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg)
{
    int chunk = (int)skb->len - hlen;
    if (!chunk)
        return 0;
    if ((int)iov_iter_count(&msg->msg_iter) < chunk) {
        // The reader takes part of the packet: check all of it first.
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        if (skb_copy_datagram_iter(skb, hlen, &msg->msg_iter, chunk))
            return -EFAULT;
        return 0;
    }
    u32 csum = csum_partial(skb->data, hlen, skb->csum);
    if (skb_copy_and_csum_datagram(skb, hlen, &msg->msg_iter, chunk, &csum))
        return -EFAULT;
    if (csum_fold(csum))
        return -EINVAL;
    if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE))
        netdev_rx_csum_fault(skb->dev);
    return 0;
}

unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(file, sk_sleep(sk), wait);
    unsigned int mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        // Not yet connected: never writable.
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from)
{
    int len = (int)iov_iter_count(from);
    int copy = (int)skb_headlen(skb) < len ? (int)skb_headlen(skb) : len;
    int frag = skb_shinfo(skb)->nr_frags;
    if (skb_copy_datagram_from_iter(skb, 0, from, copy))
        return -EFAULT;
    while (iov_iter_count(from)) {
        if (frag == MAX_SKB_FRAGS)
            return -EMSGSIZE;
        struct page *pages[MAX_SKB_FRAGS];
        size_t start;
        ssize_t copied = iov_iter_get_pages(from, pages, ~0U, (unsigned)(MAX_SKB_FRAGS - frag), &start);
        if (copied < 0)
            return -EFAULT;
        iov_iter_advance(from, (size_t)copied);
        unsigned int truesize = (unsigned)((copied + (ssize_t)start + PAGE_SIZE - 1) & ~(ssize_t)(PAGE_SIZE - 1));
        skb->data_len += (unsigned)copied;
        skb->len += (unsigned)copied;
        skb->truesize += truesize;
        atomic_add((int)truesize, &skb->sk->sk_wmem_alloc);
        int n = 0;
        while (copied) {
            int size = (int)(PAGE_SIZE - start) < copied ? (int)(PAGE_SIZE - start) : (int)copied;
            skb_fill_page_desc(skb, frag++, pages[n], (int)start, size);
            start = 0;
            copied -= size;
            n++;
        }
    }
    return 0;
}

}  // extern "C"

namespace {

int copy_and_csum_walk(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, u32 *csump)
{
    int pos = 0;
    return datagram_walk(
        skb, offset, len,
        [&](const u8 *p, int n) {
            if (copy_and_sum_to_iter(p, (size_t)n, csump, to) != (size_t)n)
                return false;
            pos = n;
            return true;
        },
        [&](struct page *page, size_t off, int n) {
            u32 csum2 = 0;
            const u8 *vaddr = static_cast<const u8 *>(kmap(page));
            size_t done = copy_and_sum_to_iter(vaddr + off, (size_t)n, &csum2, to);
            kunmap(page);
            if (done != (size_t)n)
                return false;
            *csump = csum_block_add(*csump, csum2, pos);
            pos += n;
            return true;
        },
        [&](const struct sk_buff *frag, int off, int n) {
            u32 csum2 = 0;
            if (copy_and_csum_walk(frag, off, to, n, &csum2))
                return false;
            *csump = csum_block_add(*csump, csum2, pos);
            pos += n;
            return true;
        });
}

}  // namespace

extern "C" {

// Control messages.
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
    auto *cm = static_cast<struct cmsghdr *>(msg->msg_control);
    struct cmsghdr cmhdr;
    int cmlen = (int)CMSG_LEN((size_t)len);
    if (!cm || msg->msg_controllen < sizeof(*cm)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    if (msg->msg_controllen < (size_t)cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = (int)msg->msg_controllen;
    }
    cmhdr.cmsg_level = level;
    cmhdr.cmsg_type = type;
    cmhdr.cmsg_len = (size_t)cmlen;
    if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
        return -EFAULT;
    if (copy_to_user(CMSG_DATA(cm), data, (unsigned)cmlen - sizeof(struct cmsghdr)))
        return -EFAULT;
    cmlen = (int)CMSG_SPACE((size_t)len);
    if (msg->msg_controllen < (size_t)cmlen)
        cmlen = (int)msg->msg_controllen;
    msg->msg_control = static_cast<char *>(msg->msg_control) + cmlen;
    msg->msg_controllen -= (size_t)cmlen;
    return 0;
}

void __scm_destroy(struct scm_cookie *scm)
{
    struct scm_fp_list *fpl = scm->fp;
    if (fpl) {
        scm->fp = nullptr;
        for (int i = fpl->count - 1; i >= 0; i--)
            fput(fpl->fp[i]);
        free_uid(fpl->user);
        kfree(fpl);
    }
}

void scm_destroy(struct scm_cookie *scm)
{
    put_pid(scm->pid);
    scm->pid = nullptr;
    __scm_destroy(scm);
}

static int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
    int *fdp = static_cast<int *>(CMSG_DATA(cmsg));
    int num = (int)((cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr))) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    struct scm_fp_list *fpl = *fplp;
    if (!fpl) {
        fpl = static_cast<struct scm_fp_list *>(kmalloc(sizeof(*fpl), GFP_KERNEL));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
        fpl->max = SCM_MAX_FD;
        // The sending user, against whom the receiving family may count
        // the files while they sit in a queue.
        fpl->user = get_uid(current_user());
    }
    if (fpl->count + num > fpl->max)
        return -EINVAL;
    struct file **fpp = &fpl->fp[fpl->count];
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        struct file *file;
        // Path-only descriptors may be passed too.
        if (fd < 0 || !(file = fget_raw((unsigned)fd)))
            return -EBADF;
        *fpp++ = file;
        fpl->count++;
    }
    return num;
}

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
    auto *ctl = static_cast<char *>(msg->msg_control);
    size_t remaining = msg->msg_controllen;
    for (auto *cmsg = __CMSG_FIRSTHDR(ctl, remaining); cmsg; cmsg = __cmsg_nxthdr(ctl, remaining, cmsg)) {
        if (cmsg->cmsg_len < sizeof(struct cmsghdr) ||
            (size_t)(reinterpret_cast<char *>(cmsg) - ctl) + cmsg->cmsg_len > remaining) {
            scm_destroy(p);
            return -EINVAL;
        }
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;
        int err;
        switch (cmsg->cmsg_type) {
        case SCM_RIGHTS:
            if (!sock->ops || sock->ops->family != AF_UNIX) {
                err = -EINVAL;
                goto error;
            }
            err = scm_fp_copy(cmsg, &p->fp);
            if (err < 0)
                goto error;
            break;
        case SCM_CREDENTIALS: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred))) {
                err = -EINVAL;
                goto error;
            }
            struct ucred creds;
            memcpy(&creds, CMSG_DATA(cmsg), sizeof(creds));
            // All ones is no identity: nobody may claim it.
            if (creds.uid == INVALID_UID || creds.gid == INVALID_GID) {
                err = -EINVAL;
                goto error;
            }
            // A sender may only claim its own identities unless privileged.
            const struct cred *cred = current_cred();
            err = -EPERM;
            if ((int)creds.pid != task_tgid_vnr(current) && !capable(CAP_SYS_ADMIN))
                goto error;
            if (creds.uid != cred->uid && creds.uid != cred->euid && creds.uid != cred->suid &&
                !capable(CAP_SETUID))
                goto error;
            if (creds.gid != cred->gid && creds.gid != cred->egid && creds.gid != cred->sgid &&
                !capable(CAP_SETGID))
                goto error;
            p->creds.pid = creds.pid;
            if (!p->pid || pid_vnr(p->pid) != (int)creds.pid) {
                struct pid *pid = find_get_pid((int)creds.pid);
                err = -ESRCH;
                if (!pid)
                    goto error;
                put_pid(p->pid);
                p->pid = pid;
            }
            p->creds.uid = creds.uid;
            p->creds.gid = creds.gid;
            break;
        }
        default:
            err = -EINVAL;
            goto error;
        }
        continue;
    error:
        scm_destroy(p);
        return err;
    }
    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;
}

int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds)
{
    memset(scm, 0, sizeof(*scm));
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
    if (forcecreds) {
        scm->pid = get_pid(task_pid(current->group_leader));
        scm->creds.pid = (u32)pid_vnr(scm->pid);
        scm->creds.uid = current_uid();
        scm->creds.gid = current_gid();
    }
    if (msg->msg_controllen <= 0)
        return 0;
    return __scm_send(sock, msg, scm);
}

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
    auto *cm = static_cast<struct cmsghdr *>(msg->msg_control);
    int fdmax = 0;
    if (msg->msg_controllen > sizeof(struct cmsghdr))
        fdmax = (int)((msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int));
    if (fdmax > scm->fp->count)
        fdmax = scm->fp->count;
    int *cmfptr = static_cast<int *>(CMSG_DATA(cm));
    int i = 0, err = 0;
    unsigned o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
    struct file **fp = scm->fp->fp;
    for (; i < fdmax; i++, cmfptr++) {
        int new_fd = get_unused_fd_flags(o_flags);
        if (new_fd < 0) {
            err = new_fd;
            break;
        }
        if (put_user(new_fd, cmfptr)) {
            put_unused_fd((unsigned)new_fd);
            err = -EFAULT;
            break;
        }
        fd_install((unsigned)new_fd, get_file(fp[i]));
    }
    if (i > 0) {
        int cmlen = (int)CMSG_LEN((size_t)i * sizeof(int));
        struct cmsghdr hdr = {(size_t)cmlen, SOL_SOCKET, SCM_RIGHTS};
        if (!copy_to_user(cm, &hdr, sizeof(hdr))) {
            cmlen = (int)CMSG_SPACE((size_t)i * sizeof(int));
            if (msg->msg_controllen < (size_t)cmlen)
                cmlen = (int)msg->msg_controllen;
            msg->msg_control = static_cast<char *>(msg->msg_control) + cmlen;
            msg->msg_controllen -= (size_t)cmlen;
        }
    }
    if (i < scm->fp->count || (scm->fp->count && fdmax <= 0))
        msg->msg_flags |= MSG_CTRUNC;
    (void)err;
    // The descriptors not installed are released with the cookie.
    __scm_destroy(scm);
}

void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
    if (!msg->msg_control) {
        if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp)
            msg->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        return;
    }
    if (test_bit(SOCK_PASSCRED, &sock->flags)) {
        struct ucred ucreds = {scm->creds.pid, scm->creds.uid, scm->creds.gid};
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
    }
    put_pid(scm->pid);
    scm->pid = nullptr;
    if (scm->fp)
        scm_detach_fds(msg, scm);
}

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
    if (!fpl)
        return nullptr;
    // Only the used part: a copy is never added to.
    const size_t size = offsetof(struct scm_fp_list, fp) + (size_t)fpl->count * sizeof(fpl->fp[0]);
    auto *n = static_cast<struct scm_fp_list *>(kmalloc(size, GFP_KERNEL));
    if (n) {
        memcpy(n, fpl, size);
        for (int i = 0; i < fpl->count; i++)
            get_file(fpl->fp[i]);
        n->max = n->count;
        get_uid(n->user);
    }
    return n;
}

}  // extern "C"
