// Receiving datagrams from a sock's queue, copying buffers to and from
// message iterators, datagram poll, and control messages: descriptors and
// credentials passed with a message.
#include <net/sock.h>
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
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
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    int error = sock_error(sk);
    if (error)
        goto no_packet;
    do {
        int _off = *off;
        struct sk_buff *last;
        *peeked = 0;
        {
            vx::spin_guard_irqsave g(queue->lock);
            last = reinterpret_cast<struct sk_buff *>(queue);
            for (struct sk_buff *skb = queue->next; skb != reinterpret_cast<struct sk_buff *>(queue);
                 skb = skb->next) {
                last = skb;
                *peeked = 0;
                if (flags & MSG_PEEK) {
                    if (_off >= (int)skb->len && (skb->len || _off || skb->peeked)) {
                        _off -= (int)skb->len;
                        continue;
                    }
                    skb->peeked = 1;
                    *peeked = 1;
                    atomic_inc(&skb->users);
                } else {
                    __skb_unlink(skb, queue);
                }
                *off = _off;
                return skb;
            }
        }
        if (!timeo)
            goto no_packet;
        if (wait_for_more_packets(sk, err, &timeo, last))
            return nullptr;
    } while (true);
no_packet:
    *err = error ? error : -EAGAIN;
    return nullptr;
}

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
    int peeked, off = 0;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

void skb_free_datagram(struct sock *sk, struct sk_buff *skb) { consume_skb(skb); }

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
    int start = (int)skb_headlen(skb);
    if (offset + len <= start) {
        if (copy_to_iter(skb->data + offset, (size_t)len, to) != (size_t)len)
            return -EFAULT;
        return 0;
    }
    // Paged data: through a bounce buffer.
    char buf[128];
    while (len > 0) {
        int n = len < (int)sizeof(buf) ? len : (int)sizeof(buf);
        if (skb_copy_bits(skb, offset, buf, n))
            return -EFAULT;
        if (copy_to_iter(buf, (size_t)n, to) != (size_t)n)
            return -EFAULT;
        offset += n;
        len -= n;
    }
    return 0;
}

int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
    if (offset + len > (int)skb_headlen(skb))
        return -EFAULT;
    if (copy_from_iter(skb->data + offset, (size_t)len, from) != (size_t)len)
        return -EFAULT;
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
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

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
        fpl->user = nullptr;
    }
    if (fpl->count + num > fpl->max)
        return -EINVAL;
    struct file **fpp = &fpl->fp[fpl->count];
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        struct file *file;
        if (fd < 0 || !(file = fget((unsigned)fd)))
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
    auto *n = static_cast<struct scm_fp_list *>(kmalloc(sizeof(*fpl), GFP_KERNEL));
    if (n) {
        memcpy(n, fpl, sizeof(*fpl));
        for (int i = 0; i < fpl->count; i++)
            get_file(fpl->fp[i]);
    }
    return n;
}

}  // extern "C"
