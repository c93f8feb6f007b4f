// The sock object: allocation and reference counting, the default
// callbacks, memory charged to a sock by its buffers, the SOL_SOCKET
// options, and the refusing operations families put in unused slots.
#include "dev_internal.h"

#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/xfrm.h>
#include <uapi/asm/in.h>
#include <asm/uaccess.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/cred.h>
#include <vexlo/fasync.h>
#include <vexlo/filter.h>
#include <vexlo/fs.h>
#include <vexlo/pagemap.h>
#include <vexlo/jiffies.h>
#include <vexlo/netdevice.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/signal_types.h>
#include <vexlo/slab.h>
#include <vexlo/percpu_counter.h>
#include <vexlo/string.h>

#define MAX_SCHEDULE_TIMEOUT_ LONG_MAX_
#define CAP_NET_ADMIN_ 12
#define CAP_NET_RAW_ 13
#ifndef PF_MEMALLOC
#define PF_MEMALLOC 0x00000800  // the task may use emergency reserves
#endif

namespace {

void sock_def_wakeup_impl(struct sock *sk)
{
    if (skwq_has_sleeper(sk))
        wake_up_interruptible_all(sk_sleep(sk));
}

void sock_def_error_report(struct sock *sk)
{
    if (skwq_has_sleeper(sk))
        wake_up_interruptible_poll(sk_sleep(sk), POLLERR);
    if (sk->sk_socket)
        sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_ERR);
}

void sock_def_write_space(struct sock *sk)
{
    // Writers are woken once half the send buffer is free again.
    if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_sndbuf) {
        if (skwq_has_sleeper(sk))
            wake_up_interruptible_sync_poll(sk_sleep(sk), POLLOUT | POLLWRNORM | POLLWRBAND);
        if (sock_writeable(sk) && sk->sk_socket)
            sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT);
    }
}

void sock_def_destruct(struct sock *sk) {}

int sock_set_timeout(long *timeo_p, char *optval, unsigned int optlen)
{
    struct {
        int tv_sec;
        int tv_usec;
    } tv;
    if (optlen < sizeof(tv))
        return -EINVAL;
    if (copy_from_user(&tv, optval, sizeof(tv)))
        return -EFAULT;
    if ((unsigned)tv.tv_usec >= 1000000)
        return -EDOM;
    if (tv.tv_sec < 0) {
        static int warned;
        *timeo_p = 0;
        if (warned < 10 && net_ratelimit()) {
            warned++;
            printk(KERN_INFO "sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout",
                   current->comm, task_pid_nr(current));
        }
        return 0;
    }
    *timeo_p = MAX_SCHEDULE_TIMEOUT_SOCK;
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        return 0;
    if (tv.tv_sec < (int)(MAX_SCHEDULE_TIMEOUT_SOCK / 1000 - 1))
        *timeo_p = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
    return 0;
}

void sock_warn_obsolete_bsdism(const char *name)
{
    static int warned;
    static char warncomm[TASK_COMM_LEN];
    if (strcmp(warncomm, current->comm) && warned < 5) {
        strcpy(warncomm, current->comm);
        printk(KERN_WARNING "sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
        warned++;
    }
}

int sock_setbindtodevice(struct sock *sk, char *optval, int optlen)
{
    if (!capable(CAP_NET_RAW_))
        return -EPERM;
    if (optlen < 0)
        return -EINVAL;
    char devname[IFNAMSIZ];
    if (optlen > IFNAMSIZ - 1)
        optlen = IFNAMSIZ - 1;
    memset(devname, 0, sizeof(devname));
    if (copy_from_user(devname, optval, (unsigned)optlen))
        return -EFAULT;
    int index = 0;
    if (devname[0] != '\0') {
        rcu_read_lock();
        struct net_device *dev = dev_get_by_name_rcu(sock_net(sk), devname);
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    SockLock guard(sk);
    sk->sk_bound_dev_if = index;
    // A route cached for the old device must not be used for the new one.
    sk_tx_queue_clear(sk);
    dst_release(xchg(&sk->sk_dst_cache, static_cast<struct dst_entry *>(nullptr)));
    return 0;
}

}  // namespace

extern "C" {

// Zeroes a sock taken from a protocol cache, all but the first word of
// its table link: a lock-free lookup may still stand on the memory from
// its previous life and must be able to walk on to the chain's end.
void sk_prot_clear_node(struct sock *sk, int size)
{
    char *p = reinterpret_cast<char *>(sk);
    const size_t off = __builtin_offsetof(struct sock, sk_node);
    const size_t keep = sizeof(sk->sk_node.next);
    memset(p, 0, off);
    memset(p + off + keep, 0, (size_t)size - off - keep);
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
    struct sock *sk;
    if (prot->slab) {
        sk = static_cast<struct sock *>(kmem_cache_alloc(prot->slab, priority));
        if (sk) {
            if (prot->clear_sk)
                prot->clear_sk(sk, (int)prot->obj_size);
            else
                sk_prot_clear_node(sk, (int)prot->obj_size);
        }
    } else {
        sk = static_cast<struct sock *>(kzalloc(prot->obj_size, priority));
    }
    if (!sk)
        return nullptr;
    sk->sk_family = (unsigned short)family;
    sk->sk_prot = prot;
    sk->sk_net = net;
    atomic_set(&sk->sk_wmem_alloc, 1);
    atomic_set(&sk->sk_refcnt, 1);
    sk_tx_queue_clear(sk);
    spin_lock_init(&sk->sk_dst_lock);
    rwlock_init(&sk->sk_callback_lock);
    spin_lock_init(&sk->sk_lock.slock);
    init_waitqueue_head(&sk->sk_lock.wq);
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    return sk;
}

static void __sk_free(struct sock *sk)
{
    if (sk->sk_destruct)
        sk->sk_destruct(sk);
    struct sk_filter *filter = sk->sk_filter;
    if (filter) {
        sk_filter_uncharge(sk, filter);
        sk->sk_filter = nullptr;
    }
    if (atomic_read(&sk->sk_omem_alloc))
        printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected\n", __func__, atomic_read(&sk->sk_omem_alloc));
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    put_pid(sk->sk_peer_pid);
    bool stamped = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    sock_reset_flag(sk, SOCK_TIMESTAMP);
    sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    if (stamped)
        net_disable_timestamp();
    struct proto *prot = sk->sk_prot;
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
}

// A copy of a listening sock for a connection it accepts, returned with
// its bottom-half lock held and two references (the caller's and the
// table's). The table link and reference count are not copied, so a
// lock-free lookup standing on recycled memory never sees a half-made sock.
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority)
{
    struct proto *prot = sk->sk_prot;
    struct sock *newsk;
    if (prot->slab)
        newsk = static_cast<struct sock *>(kmem_cache_alloc(prot->slab, priority));
    else
        newsk = static_cast<struct sock *>(kmalloc(prot->obj_size, priority));
    if (!newsk)
        return nullptr;
    char *dst = reinterpret_cast<char *>(newsk);
    const char *src = reinterpret_cast<const char *>(sk);
    const size_t node = __builtin_offsetof(struct sock, sk_node);
    const size_t after = __builtin_offsetof(struct sock, sk_refcnt) + sizeof(sk->sk_refcnt);
    memcpy(dst, src, node);
    memcpy(dst + after, src + after, prot->obj_size - after);

    newsk->sk_node.pprev = nullptr;
    spin_lock_init(&newsk->sk_lock.slock);
    init_waitqueue_head(&newsk->sk_lock.wq);
    newsk->sk_lock.owned = 0;
    bh_lock_sock(newsk);
    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;
    atomic_set(&newsk->sk_rmem_alloc, 0);
    atomic_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    skb_queue_head_init(&newsk->sk_error_queue);
    // The parent's cached route is the parent's reference.
    spin_lock_init(&newsk->sk_dst_lock);
    rwlock_init(&newsk->sk_callback_lock);
    newsk->sk_dst_cache = nullptr;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
    sock_reset_flag(newsk, SOCK_DONE);
    // The parent's peer references are its own; the child holds none.
    newsk->sk_peer_pid = nullptr;
    newsk->sk_peer_cred = nullptr;

    bool failed = false;
    struct sk_filter *filter = newsk->sk_filter;
    if (filter && !sk_filter_charge(newsk, filter)) {
        newsk->sk_filter = nullptr;
        failed = true;
    }
    // The copied IPsec policy pointers are the parent's until the clone
    // has its own copies.
    if (!failed && xfrm_sk_clone_policy(newsk)) {
        newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;
        failed = true;
    }
    if (failed) {
        newsk->sk_destruct = nullptr;
        bh_unlock_sock(newsk);
        sk_free(newsk);
        return nullptr;
    }
    newsk->sk_err = 0;
    newsk->sk_priority = 0;
    newsk->sk_incoming_cpu = (int)raw_smp_processor_id();
    atomic64_set(&newsk->sk_cookie, 0);
    smp_wmb();
    atomic_set(&newsk->sk_refcnt, 2);
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    if (prot->sockets_allocated)
        percpu_counter_inc(prot->sockets_allocated);
    if (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE))
        net_enable_timestamp();
    return newsk;
}

// The write allocation starts at one: the sock itself holds it, so the
// buffers still in flight keep the memory alive after the last reference.
void sk_free(struct sock *sk)
{
    if (atomic_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}

void sock_put(struct sock *sk)
{
    if (atomic_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}

void sock_def_readable(struct sock *sk)
{
    if (skwq_has_sleeper(sk))
        wake_up_interruptible_sync_poll(sk_sleep(sk), POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
    if (sk->sk_socket)
        sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_IN);
}

void sock_def_wakeup(struct sock *sk) { sock_def_wakeup_impl(sk); }

void sock_init_data(struct socket *sock, struct sock *sk)
{
    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = sysctl_rmem_default;
    sk->sk_sndbuf = sysctl_wmem_default;
    sk->sk_state = TCP_CLOSE;
    sk->sk_socket = sock;
    sock_set_flag(sk, SOCK_ZAPPED);
    if (sock) {
        sk->sk_type = (unsigned short)sock->type;
        sk->sk_wq = sock->wq;
        sock->sk = sk;
    } else {
        sk->sk_wq = nullptr;
    }
    spin_lock_init(&sk->sk_dst_lock);
    rwlock_init(&sk->sk_callback_lock);
    sk->sk_frag.page = nullptr;
    sk->sk_frag.offset = 0;
    sk->sk_state_change = sock_def_wakeup_impl;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_destruct = sock_def_destruct;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    sk->sk_peek_off = -1;
    sk->sk_stamp = -NSEC_PER_SEC;
    sk->sk_write_pending = 0;
    sk->sk_incoming_cpu = -1;
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = (unsigned int)sysctl_net_busy_read;
    sk->sk_pacing_rate = ~0U;
    sk->sk_max_pacing_rate = ~0U;
    sk->sk_error_report = sock_def_error_report;
}

void sock_orphan(struct sock *sk)
{
    write_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    if (sk->sk_socket)
        sk->sk_socket->sk = nullptr;
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    write_unlock_bh(&sk->sk_callback_lock);
}

void sock_graft(struct sock *sk, struct socket *parent)
{
    write_lock_bh(&sk->sk_callback_lock);
    sk->sk_wq = parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
    write_unlock_bh(&sk->sk_callback_lock);
}

namespace {
constexpr int busy_poll_failed = -1;  // the device can never busy-poll this context
}

int sk_busy_poll_once(unsigned int napi_id)
{
    int rc = 0;
    rcu_read_lock();
    struct napi_struct *napi = napi_by_id(napi_id);
    if (napi && napi->dev && napi->dev->netdev_ops->ndo_busy_poll) {
        local_bh_disable();
        rc = napi->dev->netdev_ops->ndo_busy_poll(napi);
        if (rc > 0)
            NET_ADD_STATS(TCPEXT_MIB_BUSYPOLLRXPACKETS, rc);
        local_bh_enable();
    }
    rcu_read_unlock();
    return rc;
}

bool sk_busy_loop(struct sock *sk, int nonblock)
{
    const u64 end = local_clock() + (u64)sk->sk_ll_usec * NSEC_PER_USEC;
    do {
        if (sk_busy_poll_once(sk->sk_napi_id) == busy_poll_failed)
            break;
        cpu_relax();
    } while (!nonblock && skb_queue_empty(&sk->sk_receive_queue) && !need_resched() && !signal_pending(current) &&
             local_clock() < end);
    return !skb_queue_empty(&sk->sk_receive_queue);
}

// The last close of a datagram-like sock. It leaves the protocol's
// tables before its reference goes: a sock freed while still hashed would
// be found, and its memory relinked, by later lookups and binds.
void sk_common_release(struct sock *sk)
{
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    sock_orphan(sk);
    sk_tx_queue_clear(sk);
    xfrm_sk_free_policy(sk);
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }
    sock_put(sk);
}

// Memory charged to socks.
void sock_wfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    // A protocol that wakes its writers itself from its own write queue
    // gets no callback here. Otherwise one unit stays charged across the
    // callback, so the sock cannot be freed under it.
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        atomic_sub((int)len - 1, &sk->sk_wmem_alloc);
        sk->sk_write_space(sk);
        len = 1;
    }
    if (atomic_sub_and_test((int)len, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_wfree;
    atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
}

void sock_rfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    atomic_sub((int)len, &sk->sk_rmem_alloc);
    sk_mem_uncharge(sk, (int)len);
}

// A packet that only borrowed its sock (an early lookup on receive)
// gives the reference back when it goes.
void sock_efree(struct sk_buff *skb) { sock_put(skb->sk); }

void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, (int)skb->truesize);
}

int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    int err = sk_filter(sk, skb);
    if (err)
        return err;
    if (!sk_rmem_schedule(sk, skb, (int)skb->truesize)) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    sk_mark_napi_id(sk, skb);
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

// ---- the owner lock and its backlog ----

namespace {

void sk_lock_wait_owned(struct sock *sk)
{
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_bh(&sk->sk_lock.slock);
        schedule();
        spin_lock_bh(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk))
            break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
}

// Runs with slock held and bottom halves off; drops slock while the
// protocol handles each buffer.
void __release_sock(struct sock *sk)
{
    struct sk_buff *skb;
    while ((skb = sk->sk_backlog.head) != nullptr) {
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        spin_unlock(&sk->sk_lock.slock);
        do {
            struct sk_buff *next = skb->next;
            skb->next = nullptr;
            sk_backlog_rcv(sk, skb);
            __cond_resched_softirq();
            skb = next;
        } while (skb);
        spin_lock(&sk->sk_lock.slock);
    }
    // Only now: buffers arriving during the loop kept counting against
    // the limit, so a flood cannot keep the owner here forever.
    sk->sk_backlog.len = 0;
}

}  // namespace

struct static_key memalloc_socks = STATIC_KEY_INIT_FALSE;

void lock_sock_nested(struct sock *sk, int subclass)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_lock.owned)
        sk_lock_wait_owned(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}

void release_sock(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

bool lock_sock_fast(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned)
        return false;  // the caller keeps slock with bottom halves off
    sk_lock_wait_owned(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
    return true;
}

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
    unsigned int pflags = current->flags;
    current->flags |= PF_MEMALLOC;
    int ret = sk->sk_prot->backlog_rcv(sk, skb);
    current->flags = (current->flags & ~PF_MEMALLOC) | (pflags & PF_MEMALLOC);
    return ret;
}

int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested)
{
    int rc = 0;
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    skb->dev = nullptr;
    if (sk_rcvqueues_full(sk, (unsigned)sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, (unsigned)sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return rc;
discard_and_relse:
    kfree_skb(skb);
    sock_put(sk);
    return rc;
}

void sk_set_memalloc(struct sock *sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= __GFP_MEMALLOC;
    static_key_slow_inc(&memalloc_socks);
}

void sk_clear_memalloc(struct sock *sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~__GFP_MEMALLOC;
    static_key_slow_dec(&memalloc_socks);
    // Memory taken past the pool limits while exempt goes back now.
    sk_mem_reclaim(sk);
}

// ---- protocol pool accounting ----

int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
    struct proto *prot = sk->sk_prot;
    int amt = sk_mem_pages(size);
    sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
    long allocated = atomic_long_add_return(amt, prot->memory_allocated);

    if (allocated <= prot->sysctl_mem[0]) {
        if (prot->memory_pressure && *prot->memory_pressure)
            *prot->memory_pressure = 0;
        return 1;
    }
    if (allocated > prot->sysctl_mem[1] && prot->enter_memory_pressure)
        prot->enter_memory_pressure(sk);
    if (allocated <= prot->sysctl_mem[2]) {
        // Every sock is granted its minimum.
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
                return 1;
        } else if (sk->sk_type == SOCK_STREAM) {
            if (sk->sk_wmem_queued < prot->sysctl_wmem[0])
                return 1;
        } else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0]) {
            return 1;
        }
        if (prot->memory_pressure) {
            if (!*prot->memory_pressure)
                return 1;
        } else {
            s64 socks = prot->sockets_allocated ? percpu_counter_read_positive(prot->sockets_allocated) : 0;
            int need = sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc);
            if (prot->sysctl_mem[2] > socks * need)
                return 1;
        }
    }
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // The caller cannot wait for room it holds itself.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }
    sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
    atomic_long_sub(amt, prot->memory_allocated);
    return 0;
}

void __sk_mem_reclaim(struct sock *sk)
{
    struct proto *prot = sk->sk_prot;
    atomic_long_sub(sk->sk_forward_alloc >> SK_MEM_QUANTUM_SHIFT, prot->memory_allocated);
    sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
    if (prot->memory_pressure && *prot->memory_pressure &&
        atomic_long_read(prot->memory_allocated) < prot->sysctl_mem[0])
        *prot->memory_pressure = 0;
}

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
    if ((unsigned)size <= (unsigned)sysctl_optmem_max && atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
        atomic_add(size, &sk->sk_omem_alloc);
        void *mem = kmalloc((size_t)size, priority);
        if (mem)
            return mem;
        atomic_sub(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR; }

static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
    DEFINE_WAIT(wait);
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    for (;;) {
        if (!timeo)
            break;
        if (signal_pending(current))
            break;
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        // The unit the sock itself holds is not data.
        if (atomic_read(&sk->sk_wmem_alloc) - 1 < sk->sk_sndbuf)
            break;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            break;
        if (sk->sk_err)
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(sk_sleep(sk), &wait);
    return timeo;
}

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
                                     int noblock, int *errcode, int max_page_order)
{
    long timeo = sock_sndtimeo(sk, noblock);
    int err;
    for (;;) {
        err = sock_error(sk);
        if (err != 0)
            goto failure;
        err = -EPIPE;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            goto failure;
        if (atomic_read(&sk->sk_wmem_alloc) - 1 < sk->sk_sndbuf)
            break;
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        err = -EAGAIN;
        if (!timeo)
            goto failure;
        if (signal_pending(current))
            goto interrupted;
        timeo = sock_wait_for_wmem(sk, timeo);
    }
    {
        // The head holds header_len; data_len goes into page fragments the
        // caller fills (len and data_len stay 0 until it does).
        struct sk_buff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, &err, sk->sk_allocation);
        if (!skb)
            goto failure;
        skb_set_owner_w(skb, sk);
        return skb;
    }
interrupted:
    err = sock_intr_errno(timeo);
failure:
    *errcode = err;
    return nullptr;
}

struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}

int sk_wait_data(struct sock *sk, long *timeo)
{
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    int rc = !skb_queue_empty(&sk->sk_receive_queue);
    if (!rc) {
        release_sock(sk);
        *timeo = schedule_timeout(*timeo);
        lock_sock(sk);
        rc = !skb_queue_empty(&sk->sk_receive_queue);
    }
    clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    finish_wait(sk_sleep(sk), &wait);
    return rc;
}

extern "C" void tcp_set_keepalive(struct sock *sk, int val);

// SOL_SOCKET options.
int sock_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, (int)optlen);
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int *>(optval)))
        return -EFAULT;
    int valbool = val ? 1 : 0;
    int ret = 0;
    SockLock guard(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN_))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = (unsigned char)valbool;
        break;
    case SO_REUSEPORT:
        sk->sk_reuseport = (unsigned char)valbool;
        break;
    case SO_TYPE:
    case SO_PROTOCOL:
    case SO_DOMAIN:
    case SO_ERROR:
        ret = -ENOPROTOOPT;
        break;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        break;
    case SO_BROADCAST:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        break;
    case SO_SNDBUF:
        if ((unsigned)val > (unsigned)sysctl_wmem_max)
            val = sysctl_wmem_max;
    set_sndbuf:
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        sk->sk_sndbuf = (unsigned)(val * 2) > SOCK_MIN_SNDBUF ? val * 2 : SOCK_MIN_SNDBUF;
        sk->sk_write_space(sk);
        break;
    case SO_SNDBUFFORCE:
        if (!capable(CAP_NET_ADMIN_)) {
            ret = -EPERM;
            break;
        }
        goto set_sndbuf;
    case SO_RCVBUF:
        if ((unsigned)val > (unsigned)sysctl_rmem_max)
            val = sysctl_rmem_max;
    set_rcvbuf:
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = (unsigned)(val * 2) > SOCK_MIN_RCVBUF ? val * 2 : SOCK_MIN_RCVBUF;
        break;
    case SO_RCVBUFFORCE:
        if (!capable(CAP_NET_ADMIN_)) {
            ret = -EPERM;
            break;
        }
        goto set_rcvbuf;
    case SO_KEEPALIVE:
        if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM)
            tcp_set_keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_OOBINLINE:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        break;
    case SO_NO_CHECK:
        sk->sk_no_check_tx = (unsigned char)valbool;
        break;
    case SO_PRIORITY:
        if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN_))
            sk->sk_priority = (u32)val;
        else
            ret = -EPERM;
        break;
    case SO_LINGER: {
        struct linger ling;
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_user(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            if ((unsigned)ling.l_linger >= MAX_SCHEDULE_TIMEOUT_SOCK / 1000)
                sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT_SOCK;
            else
                sk->sk_lingertime = (unsigned)ling.l_linger * 1000UL;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    }
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("setsockopt");
        break;
    case SO_PASSCRED:
        if (valbool)
            set_bit(SOCK_PASSCRED, &sock->flags);
        else
            clear_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
        if (valbool) {
            if (optname == SO_TIMESTAMP)
                sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
            else
                sock_set_flag(sk, SOCK_RCVTSTAMPNS);
            sock_set_flag(sk, SOCK_RCVTSTAMP);
            sock_enable_timestamp(sk, SOCK_TIMESTAMP);
        } else {
            sock_reset_flag(sk, SOCK_RCVTSTAMP);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        }
        break;
    case SO_TIMESTAMPING:
        if (val & ~0xfff) {
            ret = -EINVAL;
            break;
        }
        if ((val & 0x80) && !(sk->sk_tsflags & 0x80)) {
            // A stream's keys count its bytes from the oldest one not yet
            // acknowledged, so it needs a connection.
            if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM) {
                if (sk->sk_state != TCP_ESTABLISHED) {
                    ret = -EINVAL;
                    break;
                }
                sk->sk_tskey = tcp_sk(sk)->snd_una;
            } else {
                sk->sk_tskey = 0;
            }
        }
        sk->sk_tsflags = (u16)val;
        if (val & 8) {
            sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        } else if (sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
            // The last of the sock's receive-stamp flags turns device
            // stamping off again.
            sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
            if (!sock_flag(sk, SOCK_TIMESTAMP))
                net_disable_timestamp();
        }
        break;
    case SO_RCVLOWAT:
        if (val < 0)
            val = INT_MAX;
        sk->sk_rcvlowat = val ? val : 1;
        break;
    case SO_RCVTIMEO:
        ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen);
        break;
    case SO_SNDTIMEO:
        ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen);
        break;
    case SO_ATTACH_FILTER: {
        ret = -EINVAL;
        if (optlen == sizeof(struct sock_fprog)) {
            struct sock_fprog fprog;
            ret = -EFAULT;
            if (copy_from_user(&fprog, optval, sizeof(fprog)))
                break;
            ret = sk_attach_filter(&fprog, sk);
        }
        break;
    }
    case SO_ATTACH_BPF: {
        ret = -EINVAL;
        if (optlen == sizeof(u32)) {
            u32 ufd;
            ret = -EFAULT;
            if (copy_from_user(&ufd, optval, sizeof(ufd)))
                break;
            ret = sk_attach_bpf(ufd, sk);
        }
        break;
    }
    case SO_DETACH_FILTER:
        ret = sk_detach_filter(sk);
        break;
    case SO_LOCK_FILTER:
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_PASSSEC:
        if (valbool)
            set_bit(SOCK_PASSSEC, &sock->flags);
        else
            clear_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_MARK:
        if (!capable(CAP_NET_ADMIN_))
            ret = -EPERM;
        else
            sk->sk_mark = (u32)val;
        break;
    case SO_RXQ_OVFL:
        sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
        break;
    case SO_WIFI_STATUS:
        sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
        break;
    case SO_PEEK_OFF:
        if (sock->ops->set_peek_off)
            ret = sock->ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    case SO_NOFCS:
        sock_valbool_flag(sk, SOCK_NOFCS, valbool);
        break;
    case SO_SELECT_ERR_QUEUE:
        sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
        break;
    case SO_BUSY_POLL:
        if ((unsigned)val > sk->sk_ll_usec && !capable(CAP_NET_ADMIN_))
            ret = -EPERM;
        else if (val < 0)
            ret = -EINVAL;
        else
            sk->sk_ll_usec = (unsigned)val;
        break;
    case SO_MAX_PACING_RATE:
        sk->sk_max_pacing_rate = (u32)val;
        sk->sk_pacing_rate = sk->sk_pacing_rate < (u32)val ? sk->sk_pacing_rate : (u32)val;
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    return ret;
}

int sock_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    union {
        int val;
        struct linger ling;
        struct {
            int tv_sec;
            int tv_usec;
        } tm;
    } v;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    memset(&v, 0, sizeof(v));
    int lv = sizeof(int);
    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_DONTROUTE:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_SNDBUF:
        v.val = sk->sk_sndbuf;
        break;
    case SO_RCVBUF:
        v.val = sk->sk_rcvbuf;
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_REUSEPORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_KEEPALIVE:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_TYPE:
        v.val = sk->sk_type;
        break;
    case SO_PROTOCOL:
        v.val = sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = xchg(&sk->sk_err_soft, 0);
        break;
    case SO_OOBINLINE:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NO_CHECK:
        v.val = sk->sk_no_check_tx;
        break;
    case SO_PRIORITY:
        v.val = (int)sk->sk_priority;
        break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = (int)(sk->sk_lingertime / 1000);
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("getsockopt");
        break;
    case SO_TIMESTAMP:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPNS:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPING:
        v.val = sk->sk_tsflags;
        break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
        long t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
        lv = sizeof(v.tm);
        if (t != MAX_SCHEDULE_TIMEOUT_SOCK) {
            v.tm.tv_sec = (int)(t / 1000);
            v.tm.tv_usec = (int)((t % 1000) * 1000);
        }
        break;
    }
    case SO_RCVLOWAT:
        v.val = sk->sk_rcvlowat;
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_PASSCRED:
        v.val = test_bit(SOCK_PASSCRED, &sock->flags) ? 1 : 0;
        break;
    case SO_PEERCRED: {
        struct ucred cred = {};
        if (len > (int)sizeof(cred))
            len = sizeof(cred);
        cred.pid = sk->sk_peer_pid ? (u32)pid_vnr(sk->sk_peer_pid) : 0;
        cred.uid = sk->sk_peer_cred ? sk->sk_peer_cred->euid : 0xffffffffU;
        cred.gid = sk->sk_peer_cred ? sk->sk_peer_cred->egid : 0xffffffffU;
        if (copy_to_user(optval, &cred, (unsigned)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEERNAME: {
        char address[128];
        int alen;
        if (sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(address), &alen, 2))
            return -ENOTCONN;
        if (alen < len)
            return -EINVAL;
        if (copy_to_user(optval, address, (unsigned)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_BINDTODEVICE: {
        char devname[IFNAMSIZ];
        if (sk->sk_bound_dev_if == 0) {
            len = 0;
            goto lenout;
        }
        if (len < IFNAMSIZ)
            return -EINVAL;
        int ret = netdev_get_name(sock_net(sk), devname, sk->sk_bound_dev_if);
        if (ret)
            return ret;
        len = (int)strlen(devname) + 1;
        if (copy_to_user(optval, devname, (unsigned)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_ATTACH_FILTER: {
        int ret;
        {
            SockLock guard(sk);
            ret = sk_get_filter(sk, reinterpret_cast<struct sock_filter *>(optval), (unsigned)len);
        }
        if (ret < 0)
            return ret;
        len = ret;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_PASSSEC:
        v.val = test_bit(SOCK_PASSSEC, &sock->flags) ? 1 : 0;
        break;
    case SO_PEERSEC:
        return -ENOPROTOOPT;
    case SO_MARK:
        v.val = (int)sk->sk_mark;
        break;
    case SO_RXQ_OVFL:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    case SO_WIFI_STATUS:
        v.val = sock_flag(sk, SOCK_WIFI_STATUS);
        break;
    case SO_PEEK_OFF:
        if (!sock->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = sk->sk_peek_off;
        break;
    case SO_NOFCS:
        v.val = sock_flag(sk, SOCK_NOFCS);
        break;
    case SO_LOCK_FILTER:
        v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
        break;
    case SO_BPF_EXTENSIONS:
        v.val = SKF_AD_MAX;
        break;
    case SO_SELECT_ERR_QUEUE:
        v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
        break;
    case SO_BUSY_POLL:
        v.val = (int)sk->sk_ll_usec;
        break;
    case SO_MAX_PACING_RATE:
        v.val = (int)sk->sk_max_pacing_rate;
        break;
    case SO_INCOMING_CPU:
        v.val = sk->sk_incoming_cpu;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len > lv)
        len = lv;
    if (copy_to_user(optval, &v, (unsigned)len))
        return -EFAULT;
lenout:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

// A buffer charged to the sock for sending; refused at the send-buffer
// limit unless forced.
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
    if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
        struct sk_buff *skb = alloc_skb((unsigned)size, priority);
        if (skb) {
            skb_set_owner_w(skb, sk);
            skb_set_hash_from_sk(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

void sk_set_txhash(struct sock *sk, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
    // The keys as a dissected packet of this sock gives them: the port word
    // is the first word of the transport header, source port first.
    struct flow_keys keys = {};
    keys.src = saddr;
    keys.dst = daddr;
    __be16 ports[2] = {sport, dport};
    memcpy(&keys.ports, ports, sizeof(keys.ports));
    sk->sk_txhash = flow_hash_from_keys(&keys);
}

// Urgent data arrived: the owner of the socket's file hears SIGURG, and
// asynchronous waiters the urgent wake-up.
void sk_send_sigurg(struct sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner) &&
        sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, SOCK_WAKE_URG, POLL_PRI);
}

bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp)
{
    if (pfrag->page) {
        if (page_count(pfrag->page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        put_page(pfrag->page);
    }
    pfrag->offset = 0;
    // A large page first, without waiting for reclaim; then a single page.
    pfrag->page = alloc_pages((gfp & ~__GFP_WAIT) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, 3);
    if (pfrag->page) {
        pfrag->size = PAGE_SIZE << 3;
        return true;
    }
    pfrag->page = alloc_pages(gfp, 0);
    if (pfrag->page) {
        pfrag->size = PAGE_SIZE;
        return true;
    }
    return false;
}

// Room for at least a small piece in the sock's page; when none can be
// had, the protocol is told memory is short and the send buffer shrinks.
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
    if (likely(skb_page_frag_refill(32U, pfrag, sk->sk_allocation)))
        return true;
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}

// A route the family no longer vouches for. Entries marked obsolete are
// asked through their check operation; without one only a dead entry is
// refused.
static bool dst_rejected(struct dst_entry *dst, u32 cookie)
{
    if (!dst->obsolete)
        return false;
    if (dst->ops->check)
        return !dst->ops->check(dst, cookie);
    return dst->obsolete > 0;
}

// Under the sock lock: the cached route, without a reference.
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    if (dst && dst_rejected(dst, cookie)) {
        sk_tx_queue_clear(sk);
        RCU_INIT_POINTER(sk->sk_dst_cache, nullptr);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

// From any context: the cached route with a reference of the caller's.
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
    rcu_read_lock();
    struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
    if (dst && !atomic_inc_not_zero(&dst->__refcnt))
        dst = nullptr;
    rcu_read_unlock();
    if (dst && dst_rejected(dst, cookie)) {
        dst_release(xchg(&sk->sk_dst_cache, static_cast<struct dst_entry *>(nullptr)));
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

// Installs a route (its reference passes to the sock) and derives what the
// device can do for this sock's packets.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
    sk_tx_queue_clear(sk);
    smp_wmb();
    dst_release(xchg(&sk->sk_dst_cache, dst));
    sk->sk_route_caps = dst->dev->features;
    if (sk->sk_route_caps & NETIF_F_GSO)
        sk->sk_route_caps |= NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
    sk->sk_route_caps &= ~sk->sk_route_nocaps;
    u64 own = (u64)(unsigned)sk->sk_gso_type << 16;
    if ((sk->sk_route_caps & own) == own) {
        if (dst->header_len) {
            sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        } else {
            sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->sk_gso_max_size = dst->dev->gso_max_size;
            sk->sk_gso_max_segs = dst->dev->gso_max_segs;
        }
    }
}

// The opener of the socket's file and the current task both hold the
// capability.
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
    return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, user_ns, cap) &&
           ns_capable(user_ns, cap);
}

bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

// One namespace: its user namespace is the initial one.
bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

kuid_t sock_i_uid(struct sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        return file_inode(sk->sk_socket->file)->i_uid;
    return GLOBAL_ROOT_UID;
}

bool sk_mc_loop(struct sock *sk)
{
    if (__this_cpu_read(xmit_recursion))
        return false;
    if (!sk)
        return true;
    switch (sk->sk_family) {
    case AF_INET:
        return inet_sk(sk)->mc_loop;
    case 10:
        return true;  // no IPv6 sockets here
    }
    WARN_ON(1);
    return true;
}

// Refusing operations.
int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, struct sockaddr *, int *, int) { return -EOPNOTSUPP; }
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(struct socket *, int, int, char *, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(struct socket *, int, int, char *, int *) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma) { return -ENODEV; }

ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    struct msghdr msg = {};
    msg.msg_flags = (unsigned)flags;
    struct kvec iov;
    iov.iov_base = static_cast<char *>(kmap(page)) + offset;
    iov.iov_len = size;
    ssize_t res = kernel_sendmsg(sock, &msg, &iov, 1, size);
    kunmap(page);
    return res;
}

int sock_common_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

}  // extern "C"
