// UNIX-domain sockets: stream, datagram and sequenced-packet sockets named
// in the file system or in the abstract name space, with descriptor and
// credential passing. Every sock is on one chain of the global table: bound
// socks on chains 0-255, unbound ones on 256-511.
#include "af_unix.h"

#include <net/net_namespace.h>
#include <asm/uaccess.h>
#include <vexlo/dcache.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/signal_types.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>

extern "C" {
struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
DEFINE_SPINLOCK(unix_table_lock);
}

namespace {

atomic_t unix_nr_socks;
u32 ordernum = 1;

struct proto unix_proto = {
    .obj_size = sizeof(struct unix_sock),
    .name = "UNIX",
};

unsigned unix_hash_fold(u32 csum)
{
    u32 sum = (csum & 0xffff) + (csum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    unsigned hash = (u16)~sum;
    return (hash ^ (hash >> 8)) & 0xff;
}

u32 csum_partial_bytes(const void *buf, int len)
{
    const u8 *p = static_cast<const u8 *>(buf);
    u32 sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2)
        sum += (u32)p[i] | ((u32)p[i + 1] << 8);
    if (i < len)
        sum += p[i];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

unsigned unix_unbound_hash(struct sock *sk)
{
    unsigned long hash = reinterpret_cast<unsigned long>(sk);
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    return UNIX_HASH_SIZE + (unsigned)(hash & (UNIX_HASH_SIZE - 1));
}

void __unix_remove_socket(struct sock *sk)
{
    if (!sk_unhashed(sk)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
    }
}

void __unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
    WARN_ON(!sk_unhashed(sk));
    hlist_add_head(&sk->sk_node, list);
    sock_hold(sk);
}

void unix_remove_socket(struct sock *sk)
{
    vx::spin_guard g(unix_table_lock);
    __unix_remove_socket(sk);
}

struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname, int len, int type,
                                       unsigned hash)
{
    struct sock *s;
    hlist_for_each_entry(s, &unix_socket_table[hash ^ type], sk_node) {
        struct unix_sock *u = unix_sk(s);
        if (u->bound_name->length == len && !memcmp(u->bound_name->name, sunname, (size_t)len))
            return s;
    }
    return nullptr;
}

struct sock *unix_find_socket_byinode(struct inode *i)
{
    vx::spin_guard g(unix_table_lock);
    struct sock *s;
    hlist_for_each_entry(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)], sk_node) {
        struct dentry *dentry = unix_sk(s)->fs_path.dentry;
        if (dentry && d_inode(dentry) == i) {
            sock_hold(s);
            return s;
        }
    }
    return nullptr;
}


void unix_release_addr(struct unix_name_rec *addr)
{
    if (atomic_dec_and_test(&addr->refcount))
        kfree(addr);
}

void unix_sock_destructor(struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(!sk_unhashed(sk));
    WARN_ON(sk->sk_socket);
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_INFO "unix: Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    if (u->bound_name)
        unix_release_addr(u->bound_name);
    atomic_dec(&unix_nr_socks);
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    local_bh_enable();
}

bool unix_writable(const struct sock *sk) { return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf; }

void unix_write_space(struct sock *sk)
{
    if (unix_writable(sk)) {
        if (skwq_has_sleeper(sk))
            wake_up_interruptible_sync_poll(sk_sleep(sk), POLLOUT | POLLWRNORM | POLLWRBAND);
        if (sk->sk_socket)
            sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT);
    }
}

// A datagram sock whose peer went away: its queued data is dropped and a
// reader sees ECONNRESET.

// A datagram sender that found its peer's queue full waits for room on
// its own wait queue (in poll or a blocking send). Its peer_wake entry,
// hung on the peer's peer_wait, relays the peer's wake-up to it and unhooks
// itself; it is also unhooked whenever the association ends, so no waiter
// is ever left on the queue of a socket that goes away.
int unix_dgram_peer_wake_relay(wait_queue_t *q, unsigned mode, int flags, void *key)
{
    struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
    // The peer's peer_wait lock is held by the waker.
    list_del_init(&q->task_list);
    q->private_ = nullptr;
    rcu_read_lock();
    struct socket_wq *wq = READ_ONCE(u->sk.sk_wq);
    if (wq)
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, key);
    rcu_read_unlock();
    return 0;
}

// Hooks sk on other's peer_wait unless it waits there already; 1 when
// hooked now.
int unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
    int rc = 0;
    vx::spin_guard_irqsave g(u_other->peer_wait.wait.lock);
    if (!u->peer_wake.private_) {
        u->peer_wake.private_ = other;
        list_add(&u->peer_wake.task_list, &u_other->peer_wait.wait.task_list);
        rc = 1;
    }
    return rc;
}

int unix_release_sock(struct sock *sk, int embrion)
{
    struct unix_sock *u = unix_sk(sk);
    unix_remove_socket(sk);

    unix_state_lock(sk);
    sock_orphan(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    struct path path = u->fs_path;
    u->fs_path.dentry = nullptr;
    u->fs_path.mnt = nullptr;
    int state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    struct sock *skpair = unix_peer(sk);
    unix_state_unlock(sk);

    wake_up_interruptible_all(&u->peer_wait.wait);

    if (skpair) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            unix_state_lock(skpair);
            skpair->sk_shutdown = SHUTDOWN_MASK;
            if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
                skpair->sk_err = ECONNRESET;
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            sk_wake_async_peer(skpair, SOCK_WAKE_WAITD, POLL_HUP);
        }
        unix_dgram_peer_wake_disconnect(sk, skpair);
        sock_put(skpair);
        unix_peer(sk) = nullptr;
    }

    // Connections waiting on a listener are torn down with it.
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, 1);
        UNIXCB(skb).consumed = skb->len;
        kfree_skb(skb);
    }
    if (path.dentry)
        path_put(&path);
    sock_put(sk);

    // Releasing a sock may leave an unreachable cycle of in-flight ones.
    if (unix_tot_inflight)
        unix_gc();
    return 0;
}

void init_peercred(struct sock *sk)
{
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(task_pid(current->group_leader));
    sk->sk_peer_cred = get_cred(current_cred());
}

void copy_peercred(struct sock *sk, struct sock *peersk)
{
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
    sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
}

struct sock *unix_create1(struct net *net, struct socket *sock)
{
    atomic_inc(&unix_nr_socks);
    if (atomic_read(&unix_nr_socks) > 2 * (int)get_max_files()) {
        atomic_dec(&unix_nr_socks);
        return nullptr;
    }
    struct sock *sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto);
    if (!sk) {
        atomic_dec(&unix_nr_socks);
        return nullptr;
    }
    sock_init_data(sock, sk);
    sk->sk_write_space = unix_write_space;
    sk->sk_max_ack_backlog = (unsigned short)READ_ONCE(net->unx.sysctl_max_dgram_qlen);
    sk->sk_destruct = unix_sock_destructor;
    struct unix_sock *u = unix_sk(sk);
    u->fs_path.dentry = nullptr;
    u->fs_path.mnt = nullptr;
    spin_lock_init(&u->state_lock);
    atomic_set(&u->inflight_count, 0);
    INIT_LIST_HEAD(&u->gc_link);
    mutex_init(&u->readlock);
    init_waitqueue_head(&u->peer_wait.wait);
    INIT_LIST_HEAD(&u->peer_wake.task_list);
    u->peer_wake.flags = 0;
    u->peer_wake.func = unix_dgram_peer_wake_relay;
    u->peer_wake.private_ = nullptr;
    {
        vx::spin_guard g(unix_table_lock);
        __unix_insert_socket(&unix_socket_table[unix_unbound_hash(sk)], sk);
    }
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    local_bh_enable();
    return sk;
}



int unix_mknod(const char *sun_path, umode_t mode, struct path *res)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, sun_path, &path, 0);
    int err = (int)PTR_ERR(dentry);
    if (IS_ERR(dentry))
        return err;
    err = vfs_mknod(d_inode(path.dentry), dentry, mode, 0);
    if (!err) {
        res->mnt = mntget(path.mnt);
        res->dentry = dget(dentry);
    }
    done_path_create(&path, dentry);
    return err;
}

int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
    unsigned hash = 0;
    if (sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (addr_len == (int)sizeof(short))
        return unix_autobind(sock);
    int err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;
    err = mutex_lock_interruptible(&u->readlock);
    if (err)
        return err;
    struct hlist_head *list;
    struct unix_name_rec *addr = nullptr;
    if (!u->bound_name)
        addr = static_cast<struct unix_name_rec *>(kmalloc(sizeof(struct unix_name_rec) + (size_t)addr_len, GFP_KERNEL));
    if (u->bound_name) {
        err = -EINVAL;
        goto out;
    }
    err = -ENOMEM;
    if (!addr)
        goto out;
    memcpy(addr->name, sunaddr, (size_t)addr_len);
    addr->length = addr_len;
    addr->hash = hash ^ (unsigned)sk->sk_type;
    atomic_set(&addr->refcount, 1);
    if (sunaddr->sun_path[0]) {
        struct path path;
        umode_t mode = S_IFSOCK | (SOCK_INODE_MODE(sock) & ~current_umask());
        err = unix_mknod(sunaddr->sun_path, mode, &path);
        if (err) {
            if (err == -EEXIST)
                err = -EADDRINUSE;
            unix_release_addr(addr);
            goto out;
        }
        addr->hash = UNIX_HASH_SIZE;
        hash = (unsigned)(d_inode(path.dentry)->i_ino & (UNIX_HASH_SIZE - 1));
        spin_lock(&unix_table_lock);
        u->fs_path = path;
        list = &unix_socket_table[hash];
    } else {
        spin_lock(&unix_table_lock);
        err = -EADDRINUSE;
        if (__unix_find_socket_byname(sock_net(sk), sunaddr, addr_len, sk->sk_type, hash)) {
            spin_unlock(&unix_table_lock);
            unix_release_addr(addr);
            goto out;
        }
        list = &unix_socket_table[addr->hash];
    }
    err = 0;
    __unix_remove_socket(sk);
    u->bound_name = addr;
    __unix_insert_socket(list, sk);
    spin_unlock(&unix_table_lock);
out:
    mutex_unlock(&u->readlock);
    return err;
}



int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(addr);
    struct sock *other;
    unsigned hash = 0;
    int err;
    if (alen < (int)sizeof(addr->sa_family))
        return -EINVAL;
    if (addr->sa_family != AF_UNSPEC) {
        err = unix_mkname(sunaddr, alen, &hash);
        if (err < 0)
            return err;
        alen = err;
        if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name && (err = unix_autobind(sock)) != 0)
            return err;
    restart:
        other = unix_find_other(net, sunaddr, alen, sock->type, hash, &err);
        if (!other)
            return err;
        unix_state_double_lock(sk, other);
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            goto restart;
        }
        if (unix_peer(other) && unix_peer(other) != sk) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            return -EPERM;
        }
    } else {
        // Dissolving the association.
        other = nullptr;
        unix_state_double_lock(sk, other);
    }
    struct sock *old_peer = unix_peer(sk);
    unix_peer(sk) = other;
    if (old_peer)
        unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
    unix_state_double_unlock(sk, other);
    if (other != old_peer && old_peer)
        unix_dgram_disconnected(sk, old_peer);
    if (old_peer)
        sock_put(old_peer);
    return 0;
}


int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk), *newu, *otheru;
    struct sock *newsk = nullptr, *other = nullptr;
    struct sk_buff *skb = nullptr;
    unsigned hash = 0;
    int st, err;
    long timeo;

    err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0)
        goto out;
    addr_len = err;
    if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name && (err = unix_autobind(sock)) != 0)
        goto out;
    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    // The embryo the listener's accept will hand out, made before any lock.
    err = -ENOMEM;
    newsk = unix_create1(sock_net(sk), nullptr);
    if (!newsk)
        goto out;
    skb = sock_wmalloc_unix(newsk);
    if (!skb)
        goto out;

restart:
    other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, hash, &err);
    if (!other)
        goto out;
    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN)
        goto out_unlock;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;
    if (unix_recvq_full(other)) {
        err = -EAGAIN;
        if (!timeo)
            goto out_unlock;
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
        sock_put(other);
        goto restart;
    }

    st = sk->sk_state;
    switch (st) {
    case TCP_CLOSE:
        break;
    case TCP_ESTABLISHED:
        err = -EISCONN;
        goto out_unlock;
    default:
        err = -EINVAL;
        goto out_unlock;
    }
    unix_state_lock_nested(sk);
    if (sk->sk_state != st) {
        unix_state_unlock(sk);
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }

    sock_hold(sk);
    unix_peer(newsk) = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    init_peercred(newsk);
    newu = unix_sk(newsk);
    newsk->sk_wq = &newu->peer_wait;
    otheru = unix_sk(other);
    if (otheru->bound_name) {
        atomic_inc(&otheru->bound_name->refcount);
        newu->bound_name = otheru->bound_name;
    }
    if (otheru->fs_path.dentry) {
        path_get(&otheru->fs_path);
        newu->fs_path = otheru->fs_path;
    }
    copy_peercred(sk, other);
    sock->state = SS_CONNECTED;
    sk->sk_state = TCP_ESTABLISHED;
    sock_hold(newsk);
    smp_mb__after_atomic();
    unix_peer(sk) = newsk;
    unix_state_unlock(sk);

    // The listener learns of the connection through a buffer owned by the embryo.
    spin_lock(&other->sk_receive_queue.lock);
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;

out_unlock:
    if (other)
        unix_state_unlock(other);
out:
    kfree_skb(skb);
    if (newsk)
        unix_release_sock(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

int unix_socketpair(struct socket *socka, struct socket *sockb)
{
    struct sock *ska = socka->sk, *skb = sockb->sk;
    sock_hold(ska);
    sock_hold(skb);
    unix_peer(ska) = skb;
    unix_peer(skb) = ska;
    init_peercred(ska);
    init_peercred(skb);
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        socka->state = SS_CONNECTED;
        sockb->state = SS_CONNECTED;
    }
    return 0;
}

void unix_sock_inherit_flags(const struct socket *old, struct socket *neww)
{
    if (test_bit(SOCK_PASSCRED, &old->flags))
        set_bit(SOCK_PASSCRED, &neww->flags);
    if (test_bit(SOCK_PASSSEC, &old->flags))
        set_bit(SOCK_PASSSEC, &neww->flags);
}

int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
    struct sock *sk = sock->sk;
    int err = -EOPNOTSUPP;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return err;
    err = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        return err;
    struct sk_buff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    if (!skb) {
        if (err == 0)
            err = -EINVAL;
        return err;
    }
    struct sock *tsk = skb->sk;
    skb_free_datagram(sk, skb);
    wake_up_interruptible(&unix_sk(sk)->peer_wait.wait);
    unix_state_lock(tsk);
    newsock->state = SS_CONNECTED;
    unix_sock_inherit_flags(sock, newsock);
    sock_graft(tsk, newsock);
    unix_state_unlock(tsk);
    return 0;
}

int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
    int err = 0;
    if (peer) {
        sk = unix_peer_get(sk);
        if (!sk)
            return -ENOTCONN;
    } else {
        sock_hold(sk);
    }
    struct unix_name_rec *addr = unix_sk(sk)->bound_name;
    if (!addr) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        *uaddr_len = sizeof(short);
    } else {
        *uaddr_len = addr->length;
        memcpy(sunaddr, addr->name, (size_t)addr->length);
    }
    sock_put(sk);
    return err;
}

int unix_listen(struct socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    int err = -EOPNOTSUPP;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return err;
    err = -EINVAL;
    if (!u->bound_name)
        return err;
    unix_state_lock(sk);
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        goto out_unlock;
    if (backlog > sk->sk_max_ack_backlog)
        wake_up_interruptible_all(&u->peer_wait.wait);
    sk->sk_max_ack_backlog = (unsigned short)backlog;
    sk->sk_state = TCP_LISTEN;
    init_peercred(sk);
    err = 0;
out_unlock:
    unix_state_unlock(sk);
    return err;
}

int unix_shutdown(struct socket *sock, int mode)
{
    struct sock *sk = sock->sk;
    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    ++mode;  // receive 1, send 2, both 3
    unix_state_lock(sk);
    sk->sk_shutdown |= (unsigned char)mode;
    struct sock *other = unix_peer(sk);
    if (other)
        sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);
    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        other->sk_shutdown |= (unsigned char)peer_mode;
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            sk_wake_async_peer(other, SOCK_WAKE_WAITD, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            sk_wake_async_peer(other, SOCK_WAKE_WAITD, POLL_IN);
    }
    if (other)
        sock_put(other);
    return 0;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    long amount;
    switch (cmd) {
    case SIOCOUTQ:
        amount = unix_outq_len(sk);
        return put_user((int)amount, reinterpret_cast<int *>(arg));
    case SIOCINQ:
        amount = unix_inq_len(sk);
        if (amount < 0)
            return (int)amount;
        return put_user((int)amount, reinterpret_cast<int *>(arg));
    default:
        return -ENOIOCTLCMD_;
    }
}

unsigned int unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(file, sk_sleep(sk), wait);
    unsigned int mask = 0;
    if (sk->sk_err)
        mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (unix_writable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(file, sk_sleep(sk), wait);
    unsigned int mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sk_type == SOCK_SEQPACKET) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }
    if (!(poll_requested_events(wait) & (POLLWRBAND | POLLWRNORM | POLLOUT)))
        return mask;
    bool writable = unix_writable(sk);
    if (writable) {
        // A full peer queue means no room: the peer's wake-up is relayed
        // to this socket's own queue when it drains.
        unix_state_lock(sk);
        struct sock *other = unix_peer(sk);
        if (other && unix_peer(other) != sk && unix_dgram_peer_wake_me(sk, other))
            writable = false;
        unix_state_unlock(sk);
    }
    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

int unix_set_peek_off(struct sock *sk, int val)
{
    struct unix_sock *u = unix_sk(sk);
    if (mutex_lock_interruptible(&u->readlock))
        return -EINTR;
    sk->sk_peek_off = val;
    mutex_unlock(&u->readlock);
    return 0;
}

int unix_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    unix_release_sock(sk, 0);
    sock->sk = nullptr;
    return 0;
}

const struct proto_ops unix_stream_ops = {
    .family = PF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_dgram_ops = {
    .family = PF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_seqpacket_ops = {
    .family = PF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
};

int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    if (protocol && protocol != PF_UNIX)
        return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create1(net, sock) ? 0 : -ENOMEM;
}

const struct net_proto_family unix_family_ops = {
    .family = PF_UNIX,
    .create = unix_create,
};

// /proc/net/unix: a walk over the table's chains, bound ones first. A file
// position holds the chain in its upper bits and the 1-based place in the
// chain in its low 22; position 0 is the header line. The table lock is
// held from start to stop.
constexpr int unix_seq_bucket_shift = 22;
constexpr loff_t unix_seq_offset_mask = (loff_t(1) << unix_seq_bucket_shift) - 1;
constexpr unsigned long unix_seq_buckets = 2 * UNIX_HASH_SIZE;

unsigned long seq_bucket(loff_t pos) { return (unsigned long)(pos >> unix_seq_bucket_shift); }
unsigned long seq_offset(loff_t pos) { return (unsigned long)(pos & unix_seq_offset_mask); }
loff_t seq_position(unsigned long bucket, unsigned long offset)
{
    return (loff_t)bucket << unix_seq_bucket_shift | (loff_t)offset;
}

struct sock *next_in_chain(struct sock *sk)
{
    struct hlist_node *n = sk->sk_node.next;
    return n ? hlist_entry(n, struct sock, sk_node) : nullptr;
}

// The socket at the position's place in its chain, or none when the chain
// is shorter.
struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
    unsigned long offset = seq_offset(*pos), count = 0;
    struct sock *sk;
    hlist_for_each_entry(sk, &unix_socket_table[seq_bucket(*pos)], sk_node) {
        if (sock_net(sk) != seq_file_net(seq))
            continue;
        if (++count == offset)
            return sk;
    }
    return nullptr;
}

// After sk (or from the position when sk is none or the header): the next
// socket of the chain, else the first of the next non-empty chain.
struct sock *unix_next_socket(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
    if (sk && sk != SEQ_START_TOKEN) {
        for (sk = next_in_chain(sk); sk; sk = next_in_chain(sk))
            if (sock_net(sk) == seq_file_net(seq))
                return sk;
        *pos = seq_position(seq_bucket(*pos) + 1, 1);
    }
    while (seq_bucket(*pos) < unix_seq_buckets) {
        sk = unix_from_bucket(seq, pos);
        if (sk)
            return sk;
        *pos = seq_position(seq_bucket(*pos) + 1, 1);
    }
    return nullptr;
}

void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
    spin_lock(&unix_table_lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    if (seq_bucket(*pos) >= unix_seq_buckets)
        return nullptr;
    return unix_next_socket(seq, nullptr, pos);
}

void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return unix_next_socket(seq, static_cast<struct sock *>(v), pos);
}

void unix_seq_stop(struct seq_file *, void *) { spin_unlock(&unix_table_lock); }

int unix_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    auto *s = static_cast<struct sock *>(v);
    struct unix_sock *u = unix_sk(s);
    unix_state_lock(s);
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, atomic_read(&s->sk_refcnt), 0,
               s->sk_state == TCP_LISTEN ? 0x10000 /* __SO_ACCEPTCON */ : 0, s->sk_type,
               s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
                            : (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING),
               sock_i_ino(s));
    if (u->bound_name) {
        seq_putc(seq, ' ');
        int i = 0;
        int len = u->bound_name->length - (int)sizeof(short);
        if (!UNIX_ABSTRACT(s))
            len--;  // the terminating zero
        else {
            seq_putc(seq, '@');  // in place of the leading zero
            i++;
        }
        for (; i < len; i++)
            seq_putc(seq, u->bound_name->name->sun_path[i]);
    }
    unix_state_unlock(s);
    seq_putc(seq, '\n');
    return 0;
}

const struct seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

int unix_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &unix_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations unix_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = seq_release_net,
};

// The template of the per-namespace table; each namespace registers a copy
// pointing at its own value.
const struct ctl_table unix_table[] = {
    {.procname = "max_dgram_qlen", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

int unix_sysctl_register(struct net *net)
{
    auto *table = static_cast<struct ctl_table *>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    table[0].data = &net->unx.sysctl_max_dgram_qlen;
    net->unx.ctl = register_net_sysctl(net, "net/unix", table);
    if (!net->unx.ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(struct net *net)
{
    struct ctl_table *table = net->unx.ctl->table_arg;
    unregister_net_sysctl_table(net->unx.ctl);
    net->unx.ctl = nullptr;
    kfree(table);
}

// Each namespace has its own queue-length setting and its own
// /proc/net/unix, which lists only the namespace's sockets.
int unix_net_init(struct net *net)
{
    net->unx.sysctl_max_dgram_qlen = 10;
    if (unix_sysctl_register(net))
        return -ENOMEM;
    if (!proc_create("unix", 0, net->proc_net, &unix_seq_fops)) {
        unix_sysctl_unregister(net);
        return -ENOMEM;
    }
    return 0;
}

void unix_net_exit(struct net *net)
{
    unix_sysctl_unregister(net);
    remove_proc_entry("unix", net->proc_net);
}

struct pernet_operations unix_net_ops = {
    .init = unix_net_init,
    .exit = unix_net_exit,
};

int __init af_unix_init(void)
{
    int rc = proto_register(&unix_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
        return rc;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return 0;
}
fs_initcall(af_unix_init);

void __exit af_unix_exit(void)
{
    sock_unregister(PF_UNIX);
    proto_unregister(&unix_proto);
    unregister_pernet_subsys(&unix_net_ops);
}
module_exit(af_unix_exit);

}  // namespace

int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned *hashp)
{
    if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
        return -EINVAL;
    if (!sunaddr || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (sunaddr->sun_path[0]) {
        // The socket layer's buffer always has room for the terminator.
        reinterpret_cast<char *>(sunaddr)[len] = 0;
        return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
    }
    *hashp = unix_hash_fold(csum_partial_bytes(sunaddr, len));
    return len;
}

extern "C" {

struct sock *unix_peer_get(struct sock *s)
{
    unix_state_lock(s);
    struct sock *peer = unix_peer(s);
    if (peer)
        sock_hold(peer);
    unix_state_unlock(s);
    return peer;
}

long unix_inq_len(struct sock *sk)
{
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;
    vx::spin_guard g(sk->sk_receive_queue.lock);
    long amount = 0;
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        for (struct sk_buff *skb = sk->sk_receive_queue.next;
             skb != reinterpret_cast<struct sk_buff *>(&sk->sk_receive_queue); skb = skb->next)
            amount += (long)(skb->len - UNIXCB(skb).consumed);
    } else {
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = (long)skb->len;
    }
    return amount;
}

long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

unsigned long sock_i_ino(struct sock *sk)
{
    return sk->sk_socket && sk->sk_socket->file ? file_inode(sk->sk_socket->file)->i_ino : 0;
}

}  // extern "C"

// A datagram sock whose peer went away: its queued data is dropped and a
// reader sees ECONNRESET.
void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
    if (!skb_queue_empty(&sk->sk_receive_queue)) {
        skb_queue_purge(&sk->sk_receive_queue);
        wake_up_interruptible_all(&unix_sk(sk)->peer_wait.wait);
        if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
            other->sk_err = ECONNRESET;
            other->sk_state_change(other);
        }
    }
}

int unix_autobind(struct socket *sock)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    int err = mutex_lock_interruptible(&u->readlock);
    if (err)
        return err;
    if (u->bound_name) {
        mutex_unlock(&u->readlock);
        return 0;
    }
    auto *addr = static_cast<struct unix_name_rec *>(kzalloc(sizeof(struct unix_name_rec) + sizeof(short) + 16, GFP_KERNEL));
    if (!addr) {
        mutex_unlock(&u->readlock);
        return -ENOMEM;
    }
    addr->name->sun_family = AF_UNIX;
    atomic_set(&addr->refcount, 1);
    unsigned retries = 0;
    for (;;) {
        addr->length = (int)sprintf(addr->name->sun_path + 1, "%05x", ordernum) + 1 + (int)sizeof(short);
        addr->hash = unix_hash_fold(csum_partial_bytes(addr->name, addr->length));
        spin_lock(&unix_table_lock);
        ordernum = (ordernum + 1) & 0xFFFFF;
        if (!__unix_find_socket_byname(sock_net(sk), addr->name, addr->length, sock->type, addr->hash))
            break;
        spin_unlock(&unix_table_lock);
        // The whole automatic name space is in use.
        if (retries++ == 0xFFFFF) {
            kfree(addr);
            mutex_unlock(&u->readlock);
            return -ENOSPC;
        }
        cond_resched();
    }
    addr->hash ^= (unsigned)sk->sk_type;
    __unix_remove_socket(sk);
    u->bound_name = addr;
    __unix_insert_socket(&unix_socket_table[addr->hash], sk);
    spin_unlock(&unix_table_lock);
    mutex_unlock(&u->readlock);
    return 0;
}

struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type, unsigned hash,
                             int *error)
{
    struct sock *u;
    int err;
    if (sunname->sun_path[0]) {
        struct path path;
        err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &path);
        if (err) {
            *error = err;
            return nullptr;
        }
        struct inode *inode = d_inode(path.dentry);
        err = inode_permission(inode, MAY_WRITE);
        if (!err) {
            err = -ECONNREFUSED;
            u = S_ISSOCK(inode->i_mode) ? unix_find_socket_byinode(inode) : nullptr;
            if (u) {
                if (u->sk_type == type)
                    touch_atime(&path);
                path_put(&path);
                if (u->sk_type != type) {
                    sock_put(u);
                    *error = -EPROTOTYPE;
                    return nullptr;
                }
                return u;
            }
        }
        path_put(&path);
        *error = err;
        return nullptr;
    }
    {
        vx::spin_guard g(unix_table_lock);
        u = __unix_find_socket_byname(net, sunname, len, type, hash);
        if (u)
            sock_hold(u);
    }
    if (!u) {
        *error = -ECONNREFUSED;
        return nullptr;
    }
    if (unix_sk(u)->fs_path.dentry)
        touch_atime(&unix_sk(u)->fs_path);
    return u;
}

void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
    if (unlikely(sk1 == sk2) || !sk2) {
        unix_state_lock(sk1);
        return;
    }
    // Always in address order, so two locking each other's pair cannot deadlock.
    if (sk1 < sk2) {
        unix_state_lock(sk1);
        unix_state_lock(sk2);
    } else {
        unix_state_lock(sk2);
        unix_state_lock(sk1);
    }
}

void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
    if (unlikely(sk1 == sk2) || !sk2) {
        unix_state_unlock(sk1);
        return;
    }
    unix_state_unlock(sk1);
    unix_state_unlock(sk2);
}

long unix_wait_for_peer(struct sock *other, long timeo)
{
    struct unix_sock *u = unix_sk(other);
    DEFINE_WAIT(wait);
    prepare_to_wait_exclusive(&u->peer_wait.wait, &wait, TASK_INTERRUPTIBLE);
    int sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
    unix_state_unlock(other);
    if (sched)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wait.wait, &wait);
    return timeo;
}

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
    vx::spin_guard_irqsave g(u_other->peer_wait.wait.lock);
    if (u->peer_wake.private_ == other) {
        list_del_init(&u->peer_wake.task_list);
        u->peer_wake.private_ = nullptr;
    }
}

// The association with other ends: a sender polling for room in it
// looks again.
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
    unix_dgram_peer_wake_disconnect(sk, other);
    wake_up_interruptible_poll(sk_sleep(sk), POLLOUT | POLLWRNORM | POLLWRBAND);
}

// 1 when other's queue is full and sk stays hooked on it until it drains.
int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
    int connected = unix_dgram_peer_wake_connect(sk, other);
    if (unix_recvq_full(other))
        return 1;
    if (connected)
        unix_dgram_peer_wake_disconnect(sk, other);
    return 0;
}
