/* Sockets: the user-visible socket, the protocol state behind it (the
 * sock), family operation tables, kernel message headers and the passing
 * of descriptors and credentials. */
#pragma once

#include <uapi/asm/socket.h>
#include <vexlo/atomic.h>
#include <vexlo/atomic64.h>
#include <vexlo/bitops.h>
#include <vexlo/compiler.h>
#include <vexlo/jump_label.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/list.h>
#include <vexlo/list_nulls.h>
#include <vexlo/mutex.h>
#include <vexlo/poll.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/skbuff.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>
#include <vexlo/uio.h>
#include <vexlo/wait.h>

#ifndef wake_up_interruptible_poll
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, poll_key(m))
#endif
#ifndef wake_up_interruptible_sync_poll
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key(x, TASK_INTERRUPTIBLE, 1, poll_key(m))
#endif

#ifndef POLLRDHUP
#define POLLRDHUP 0x2000
#endif

struct file;
struct net;
struct pid;
struct inode;
struct fasync_struct;
struct sock;
struct sk_filter;
struct xfrm_policy;
struct poll_table_struct;
struct vm_area_struct;

enum socket_state { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };

/* socket flags (atomic bits) */
#define SOCK_ASYNC_NOSPACE 0
#define SOCK_ASYNC_WAITDATA 1
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4
#define SOCK_EXTERNALLY_ALLOCATED 5

#define SOCK_WAKE_IO 0
#define SOCK_WAKE_WAITD 1
#define SOCK_WAKE_SPACE 2
#define SOCK_WAKE_URG 3

struct socket_wq {
    wait_queue_head_t wait;
    struct fasync_struct *fasync_list;
    struct rcu_head rcu;
};

struct socket {
    int state;
    short type;
    unsigned long flags;  // atomic bits above
    struct socket_wq *wq;
    struct file *file;
    struct sock *sk;
    const struct proto_ops *ops;
};

/* The kernel message header every send and receive ends in. */
struct msghdr {
    void *msg_name;
    int msg_namelen;
    struct iov_iter msg_iter;
    void *msg_control;  // kernel buffer on send, user pointer on receive
    size_t msg_controllen;
    unsigned int msg_flags;
    void *msg_iocb;
};

struct page;
struct pipe_inode_info;
struct module;

struct proto_ops {
    int family;
    void *owner;
    int (*release)(struct socket *sock);
    int (*bind)(struct socket *sock, struct sockaddr *addr, int len);
    int (*connect)(struct socket *sock, struct sockaddr *addr, int len, int flags);
    int (*socketpair)(struct socket *a, struct socket *b);
    int (*accept)(struct socket *sock, struct socket *newsock, int flags);
    int (*getname)(struct socket *sock, struct sockaddr *addr, int *len, int peer);
    unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
    int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
    int (*listen)(struct socket *sock, int backlog);
    int (*shutdown)(struct socket *sock, int how);
    int (*setsockopt)(struct socket *sock, int level, int name, char *value, unsigned int len);
    int (*getsockopt)(struct socket *sock, int level, int name, char *value, int *len);
    int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t len);
    int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t len, int flags);
    int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
    ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
    ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                           unsigned int flags);
    int (*set_peek_off)(struct sock *sk, int val);
};

struct net_proto_family {
    int family;
    int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
    struct module *owner;  // pinned while create runs
};

struct kmem_cache;
struct module;
struct page;
struct percpu_counter;
struct request_sock;

/* Pending-connection records of a protocol. */
struct request_sock_ops {
    int family;
    int obj_size;
    struct kmem_cache *slab;  // set by proto_register
    char *slab_name;          // set by proto_register
    int (*rtx_syn_ack)(const struct sock *sk, struct request_sock *req);
    void (*send_ack)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
    void (*send_reset)(const struct sock *sk, struct sk_buff *skb);
    void (*destructor)(struct request_sock *req);
    void (*syn_ack_timeout)(const struct request_sock *req);
};

/* Time-wait records of a protocol. */
struct timewait_sock_ops {
    struct kmem_cache *twsk_slab;
    char *twsk_slab_name;
    unsigned int twsk_obj_size;
    int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
    void (*twsk_destructor)(struct sock *sk);
};

/* A transport protocol as the core sees it. */
struct proto {
    void (*close)(struct sock *sk, long timeout);
    int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*disconnect)(struct sock *sk, int flags);
    struct sock *(*accept)(struct sock *sk, int flags, int *err);
    int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
    int (*init)(struct sock *sk);
    void (*destroy)(struct sock *sk);
    void (*shutdown)(struct sock *sk, int how);
    int (*setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
    int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *optlen);
    int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
    int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
    int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
    int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*release_cb)(struct sock *sk);
    void (*hash)(struct sock *sk);
    void (*unhash)(struct sock *sk);
    void (*rehash)(struct sock *sk);
    int (*get_port)(struct sock *sk, unsigned short snum);
    void (*clear_sk)(struct sock *sk, int size);
    unsigned int inuse_idx;  // assigned by proto_register
    bool (*stream_memory_free)(const struct sock *sk);
    void (*enter_memory_pressure)(struct sock *sk);
    atomic_long_t *memory_allocated;  // quanta charged to the pool; null: no accounting
    struct percpu_counter *sockets_allocated;
    int *memory_pressure;
    long *sysctl_mem;  // pool limits in quanta: low, pressure, high
    int *sysctl_wmem;  // per-sock bytes: minimum, default, maximum
    int *sysctl_rmem;
    int max_header;
    bool no_autobind;
    struct kmem_cache *slab;
    unsigned int obj_size;
    int slab_flags;
    struct percpu_counter *orphan_count;
    struct request_sock_ops *rsk_prot;
    struct timewait_sock_ops *twsk_prot;
    void *h;
    struct module *owner;
    char name[32];
    struct list_head node;  // on proto_list
};

#define PROTO_INUSE_NR 64

/* sock flags (bits of sk_flags) */
enum sock_flags {
    SOCK_DEAD,
    SOCK_DONE,
    SOCK_URGINLINE,
    SOCK_KEEPOPEN,
    SOCK_LINGER,
    SOCK_DESTROY,
    SOCK_BROADCAST,
    SOCK_TIMESTAMP,
    SOCK_ZAPPED,
    SOCK_USE_WRITE_QUEUE,
    SOCK_DBG,
    SOCK_RCVTSTAMP,
    SOCK_RCVTSTAMPNS,
    SOCK_LOCALROUTE,
    SOCK_QUEUE_SHRUNK,
    SOCK_MEMALLOC,
    SOCK_TIMESTAMPING_RX_SOFTWARE,
    SOCK_FASYNC,
    SOCK_RXQ_OVFL,
    SOCK_ZEROCOPY,
    SOCK_WIFI_STATUS,
    SOCK_NOFCS,
    SOCK_FILTER_LOCKED,
    SOCK_SELECT_ERR_QUEUE,
};

#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8
#define SOCK_MIN_SNDBUF 4480
#define SOCK_MIN_RCVBUF 2240
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3
#define MAX_SCHEDULE_TIMEOUT_SOCK 0x7fffffffL

/* sk_state values shared with the stream protocols */
enum { TCP_ESTABLISHED = 1, TCP_SYN_SENT = 2, TCP_CLOSE = 7, TCP_LISTEN = 10 };

/* The owner lock: a spinlock guarding the owned mark, and the tasks
 * waiting for ownership. */
typedef struct {
    spinlock_t slock;
    int owned;
    wait_queue_head_t wq;
} socket_lock_t;

/* The part every connection-table entry begins with: full socks, pending
 * requests and time-wait remnants alike, so one chain can hold all three
 * and a lookup can read any of them before knowing which it found. The
 * address pair and the port pair are each read as one word. */
struct sock_common {
    union {
        u64 skc_addrpair;
        struct {
            u32 skc_daddr;      // remote address
            u32 skc_rcv_saddr;  // bound local address
        };
    };
    union {
        unsigned int skc_hash;
        u16 skc_u16hashes[2];
    };
    union {
        u32 skc_portpair;
        struct {
            u16 skc_dport;  // remote port, network order
            u16 skc_num;    // local port, host order
        };
    };
    unsigned short skc_family;
    volatile unsigned char skc_state;
    unsigned char skc_reuse : 4, skc_reuseport : 1, skc_ipv6only : 1;
    int skc_bound_dev_if;
    union {
        struct hlist_node skc_bind_node;              // owners of a bind bucket
        struct hlist_nulls_node skc_portaddr_node;  // UDP: by bound address and port
    };
    struct proto *skc_prot;
    struct net *skc_net;
    u32 skc_v6_daddr[4];
    u32 skc_v6_rcv_saddr[4];
    atomic64_t skc_cookie;  // diagnostics cookie, 0 until first asked for
    union {
        struct hlist_node skc_node;
        struct hlist_nulls_node skc_nulls_node;
    };
    atomic_t skc_refcnt;
};

struct sock {
    /* Laid out exactly as sock_common (checked below). */
    union {
        u64 sk_addrpair;
        struct {
            u32 sk_daddr;
            u32 sk_rcv_saddr;
        };
    };
    union {
        unsigned int sk_hash;
        u16 sk_u16hashes[2];  // UDP: [0] the port key, [1] the address-and-port key
    };
    union {
        u32 sk_portpair;
        struct {
            u16 sk_dport;
            u16 sk_num;
        };
    };
    unsigned short sk_family;
    volatile unsigned char sk_state;
    unsigned char sk_reuse : 4, sk_reuseport : 1, sk_ipv6only : 1;
    int sk_bound_dev_if;
    union {
        struct hlist_node sk_bind_node;
        struct hlist_nulls_node sk_portaddr_node;  // UDP: the table by bound address and port
    };
    struct proto *sk_prot;
    struct net *sk_net;
    u32 sk_v6_daddr[4];
    u32 sk_v6_rcv_saddr[4];
    atomic64_t sk_cookie;
    union {
        struct hlist_node sk_node;              // the family's table of socks
        struct hlist_nulls_node sk_nulls_node;  // the same link, in tables read without locks
    };
    atomic_t sk_refcnt;
    /* End of the common part. */
    unsigned short sk_type;
    int sk_protocol;
    unsigned char sk_shutdown;
    unsigned char sk_userlocks;
    unsigned char sk_no_check_tx;
    socket_lock_t sk_lock;      // owner lock: a task owns the sock while owned is set
    struct {
        int len;  // true sizes parked since the backlog was last emptied
        struct sk_buff *head;
        struct sk_buff *tail;
    } sk_backlog;
    gfp_t sk_allocation;
    int sk_forward_alloc;  // bytes charged to the protocol pool, not yet used
    int sk_wmem_queued;
    struct sk_buff_head sk_receive_queue;
    struct sk_buff_head sk_write_queue;
    struct sk_buff_head sk_error_queue;
    atomic_t sk_rmem_alloc;
    atomic_t sk_wmem_alloc;
    atomic_t sk_omem_alloc;
    int sk_rcvbuf;
    int sk_sndbuf;
    unsigned long sk_flags;
    int sk_err;
    int sk_err_soft;
    int sk_rcvlowat;
    long sk_rcvtimeo;
    long sk_sndtimeo;
    unsigned long sk_lingertime;
    u32 sk_priority;
    u32 sk_mark;
    int sk_peek_off;
    int sk_write_pending;  // writers waiting for the connection or for send memory
    unsigned short sk_ack_backlog;
    unsigned short sk_max_ack_backlog;
    atomic_t sk_drops;
    u16 sk_tsflags;
    s64 sk_stamp;  // real time of the last buffer handed to the reader, ns; -1 s: none yet
    u32 sk_tskey;
    unsigned int sk_napi_id;  // receive context to busy-poll, 0: none seen yet
    unsigned int sk_ll_usec;  // busy-poll time, microseconds
    u32 sk_pacing_rate;
    u32 sk_max_pacing_rate;
    int sk_incoming_cpu;
    u32 sk_rxhash;  // flow hash of received traffic, for receive flow steering
    u32 sk_txhash;  // flow hash given to each send buffer, 0: none
    struct pid *sk_peer_pid;
    const struct cred *sk_peer_cred;
    struct socket *sk_socket;
    struct socket_wq *sk_wq;
    struct sk_filter *sk_filter;  // RCU-published
    struct xfrm_policy *sk_policy[2];  // IPsec policies of the sock: input, output (each held)
    struct dst_entry *sk_dst_cache;  // cached output route (held), replaced atomically
    struct dst_entry *sk_rx_dst;     // cached input route (held), kept by TCP
    spinlock_t sk_dst_lock;          // route changes, for protocols that need it
    rwlock_t sk_callback_lock;       // writers change sk_socket, sk_wq and the callbacks
    int sk_tx_queue_mapping;         // cached device transmit queue, -1 for none
    u64 sk_route_caps;               // device features usable on the cached route
    u64 sk_route_nocaps;             // features the protocol refuses
    int sk_gso_type;                 // segmentation type the protocol produces
    unsigned int sk_gso_max_size;
    u16 sk_gso_max_segs;
    struct page_frag sk_frag;  // page the sock builds packet data in
    void *sk_user_data;
    void (*sk_state_change)(struct sock *sk);
    void (*sk_data_ready)(struct sock *sk);
    void (*sk_write_space)(struct sock *sk);
    void (*sk_destruct)(struct sock *sk);
    void (*sk_error_report)(struct sock *sk);
};
#define SOCK_COMMON_SAME(a, b) static_assert(__builtin_offsetof(struct sock, a) == __builtin_offsetof(struct sock_common, b))
SOCK_COMMON_SAME(sk_addrpair, skc_addrpair);
SOCK_COMMON_SAME(sk_hash, skc_hash);
SOCK_COMMON_SAME(sk_portpair, skc_portpair);
SOCK_COMMON_SAME(sk_family, skc_family);
SOCK_COMMON_SAME(sk_state, skc_state);
SOCK_COMMON_SAME(sk_bound_dev_if, skc_bound_dev_if);
SOCK_COMMON_SAME(sk_bind_node, skc_bind_node);
SOCK_COMMON_SAME(sk_prot, skc_prot);
SOCK_COMMON_SAME(sk_net, skc_net);
SOCK_COMMON_SAME(sk_cookie, skc_cookie);
SOCK_COMMON_SAME(sk_node, skc_node);
SOCK_COMMON_SAME(sk_refcnt, skc_refcnt);
#undef SOCK_COMMON_SAME
static inline struct sock_common *sk_common(const struct sock *sk)
{
    return reinterpret_cast<struct sock_common *>(const_cast<struct sock *>(sk));
}

static inline bool sock_flag(const struct sock *sk, enum sock_flags f) { return test_bit(f, &sk->sk_flags); }
static inline void sock_set_flag(struct sock *sk, enum sock_flags f) { set_bit(f, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flags f) { clear_bit(f, &sk->sk_flags); }
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags f, int v)
{
    if (v)
        sock_set_flag(sk, f);
    else
        sock_reset_flag(sk, f);
}
static inline struct net *sock_net(const struct sock *sk) { return sk->sk_net; }
static inline wait_queue_head_t *sk_sleep(struct sock *sk) { return &sk->sk_wq->wait; }
static inline void sock_hold(struct sock *sk) { atomic_inc(&sk->sk_refcnt); }
static inline void __sock_put(struct sock *sk) { atomic_dec(&sk->sk_refcnt); }
static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
static inline bool sk_unhashed(const struct sock *sk) { return !sk->sk_node.pprev; }
static inline int sock_error(struct sock *sk)
{
    if (likely(!sk->sk_err))
        return 0;
    return -xchg(&sk->sk_err, 0);
}
static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc); }
static inline int sk_wmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_wmem_alloc) - 1; }
static inline bool sock_writeable(const struct sock *sk)
{
    return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1);
}
__BEGIN_C
extern struct static_key memalloc_socks;  // on while any sock may use emergency reserves
__END_C
static inline bool sk_memalloc_socks(void) { return static_key_false(&memalloc_socks); }

/* Receive flow steering: a sock remembers the flow hash of what it
 * receives, and whoever reads it records its processor for that flow so
 * that later packets are received on the same processor. */
__BEGIN_C
extern struct static_key rps_needed;
void sock_rps_record_flow_hash(u32 hash);
__END_C

static inline void sock_rps_record_flow(const struct sock *sk)
{
    if (static_key_false(&rps_needed))
        sock_rps_record_flow_hash(sk->sk_rxhash);
}

static inline void sock_rps_save_rxhash(struct sock *sk, const struct sk_buff *skb)
{
    if (unlikely(sk->sk_rxhash != skb->hash))
        sk->sk_rxhash = skb->hash;
}

/* A connected sock's transmit hash: the flow hash of its addresses and
 * ports, the value the flow dissector finds in its packets in either
 * direction, so that both ends and the transmit queue choice agree on the
 * flow without dissecting each buffer. */
__BEGIN_C
void sk_set_txhash(struct sock *sk, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
__END_C

static inline void skb_set_hash_from_sk(struct sk_buff *skb, const struct sock *sk)
{
    if (sk->sk_txhash) {
        skb->hash = sk->sk_txhash;
        skb->l4_hash = 1;
    }
}

// Remembers which receive context last delivered to the sock, so that a
// reader may spin on that context rather than sleep.
static inline void sk_mark_napi_id(struct sock *sk, const struct sk_buff *skb) { sk->sk_napi_id = skb->napi_id; }

static inline void sk_incoming_cpu_update(struct sock *sk) { sk->sk_incoming_cpu = (int)raw_smp_processor_id(); }
static inline bool skb_pfmemalloc(const struct sk_buff *skb) { return skb->pfmemalloc; }

__BEGIN_C
void lock_sock_nested(struct sock *sk, int subclass);
void release_sock(struct sock *sk);
bool lock_sock_fast(struct sock *sk);
int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk);
__END_C
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
    if (slow)
        release_sock(sk);
    else
        spin_unlock_bh(&sk->sk_lock.slock);
}
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->sk_lock.owned; }
#define bh_lock_sock(sk) spin_lock(&(sk)->sk_lock.slock)
#define bh_unlock_sock(sk) spin_unlock(&(sk)->sk_lock.slock)

/* Parks a buffer for the owner; the caller holds slock. */
static inline void __sk_add_backlog(struct sock *sk, struct sk_buff *skb)
{
    skb->next = nullptr;
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
}

/* The backlog and what is already charged both count against the receive
 * buffer, so a flood during backlog processing is still bounded. */
static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
    unsigned int qsize = (unsigned)sk->sk_backlog.len + (unsigned)atomic_read(&sk->sk_rmem_alloc);
    return qsize > limit;
}

[[nodiscard]] static inline int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
    if (sk_rcvqueues_full(sk, limit))
        return -ENOBUFS;
    if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    __sk_add_backlog(sk, skb);
    sk->sk_backlog.len += (int)skb->truesize;
    return 0;
}

static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    if (sk_memalloc_socks() && skb_pfmemalloc(skb))
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_prot->backlog_rcv(sk, skb);
}

/* Protocol pool accounting in 4096-byte quanta. */
#define SK_MEM_QUANTUM 4096
#define SK_MEM_QUANTUM_SHIFT 12
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1
static inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }
static inline bool sk_has_account(const struct sock *sk) { return !!sk->sk_prot->memory_allocated; }
static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) || skb_pfmemalloc(skb);
}
static inline void sk_mem_reclaim(struct sock *sk)
{
    if (!sk_has_account(sk))
        return;
    if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}
/* A stream sender under pressure gives up send buffer it is not using. */
static inline void sk_stream_moderate_sndbuf(struct sock *sk)
{
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        int half = sk->sk_wmem_queued >> 1;
        sk->sk_sndbuf = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;
        if (sk->sk_sndbuf < SOCK_MIN_SNDBUF)
            sk->sk_sndbuf = SOCK_MIN_SNDBUF;
    }
}
static inline void sk_mem_charge(struct sock *sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc -= size;
}
static inline void sk_mem_uncharge(struct sock *sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc += size;
}

/* Atomic allocation that keeps the sock's right to emergency reserves. */
static inline gfp_t sk_gfp_atomic(const struct sock *sk, gfp_t gfp_mask)
{
    return gfp_mask | (sk->sk_allocation & __GFP_MEMALLOC);
}

/* RAII owner of a sock's lock. */
class SockLock {
public:
    explicit SockLock(struct sock *sk) : sk_(sk) { lock_sock(sk_); }
    ~SockLock() { release_sock(sk_); }
    SockLock(const SockLock &) = delete;
    SockLock &operator=(const SockLock &) = delete;

private:
    struct sock *sk_;
};

/* Passing descriptors and credentials (control messages). */
#define SCM_MAX_FD 253
struct scm_fp_list {
    short count;
    short max;
    struct user_struct *user;
    struct file *fp[SCM_MAX_FD];
};

struct scm_creds {
    u32 pid;
    kuid_t uid;
    kgid_t gid;
};

struct scm_cookie {
    struct pid *pid;
    struct scm_fp_list *fp;
    struct scm_creds creds;
};

/* A socket's filter: one reference per socket holding it. */
struct bpf_prog;
struct sk_filter {
    atomic_t refcnt;
    struct rcu_head rcu;
    struct bpf_prog *prog;
};

__BEGIN_C
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default, sysctl_optmem_max;
extern int sysctl_net_busy_poll, sysctl_net_busy_read;  // busy-poll times for poll and for reads, microseconds
extern int sysctl_max_skb_frags;  // page pieces a buffer built by a sender may hold

/* sockfs and the socket calls */
struct socket *sock_alloc(void);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
struct socket *sock_from_file(struct file *file, int *err);
struct socket *sockfd_lookup(int fd, int *err);
void sock_release(struct socket *sock);
int sock_create(int family, int type, int protocol, struct socket **res);
int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res);
int sock_create_lite(int family, int type, int protocol, struct socket **res);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int sock_common_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sock_shutdown(struct socket *sock, int how);
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern);
int sock_register(const struct net_proto_family *ops);
void sock_unregister(int family);
int sock_sendmsg(struct socket *sock, struct msghdr *msg);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len, int flags);
int move_addr_to_kernel(void *uaddr, int ulen, void *kaddr);
int sock_wake_async(struct socket *sock, int how, int band);
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
void sock_prot_inuse_add(struct net *net, struct proto *prot, int val);
int sock_prot_inuse_get(struct net *net, struct proto *prot);

/* refusing operations */
int sock_no_bind(struct socket *, struct sockaddr *, int);
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int);
int sock_no_getname(struct socket *, struct sockaddr *, int *, int);
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_setsockopt(struct socket *, int, int, char *, unsigned int);
int sock_no_getsockopt(struct socket *, int, int, char *, int *);
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t);
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);

/* the sock object */
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority);
void sk_prot_clear_node(struct sock *sk, int size);
void sk_free(struct sock *sk);
void sock_put(struct sock *sk);
void sock_init_data(struct socket *sock, struct sock *sk);
// Busy polling: whether the sock may spin on its receive context now, one
// pass of that context's device poll (its result: packets, or -1 when the
// device can never busy-poll), and the spin until data arrives, the time
// runs out or the task must yield (true: the receive queue is non-empty).
static inline bool sk_can_busy_loop(const struct sock *sk)
{
    return sk->sk_ll_usec && sk->sk_napi_id && !need_resched() && !signal_pending(current);
}
int sk_busy_poll_once(unsigned int napi_id);
bool sk_busy_loop(struct sock *sk, int nonblock);
void sock_orphan(struct sock *sk);
void sock_graft(struct sock *sk, struct socket *parent);
void sock_def_readable(struct sock *sk);
void sock_def_wakeup(struct sock *sk);
void sk_common_release(struct sock *sk);
int sock_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
void skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void sock_rfree(struct sk_buff *skb);
void sock_wfree(struct sk_buff *skb);
void sock_efree(struct sk_buff *skb);
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
                                     int noblock, int *errcode, int max_page_order);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
int sock_intr_errno(long timeo);
int sk_wait_data(struct sock *sk, long *timeo);
void sk_send_sigurg(struct sock *sk);
int sock_get_timeout_ticks(long ticks);

/* datagram receive */
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned flags, int *peeked, int *off, int *err);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
int skb_copy_datagram_iter(const struct sk_buff *from, int offset, struct iov_iter *to, int size);
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb);
void sk_stream_kill_queues(struct sock *sk);
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
[[nodiscard]] int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
                                             u32 *csump);
[[nodiscard]] int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
[[nodiscard]] int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from);

/* control messages */
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data);
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
void sock_rmem_free(struct sk_buff *skb);
void __sock_tx_timestamp(const struct sock *sk, u8 *tx_flags);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void sock_enable_timestamp(struct sock *sk, int flag);
[[nodiscard]] int sock_get_timestamp(struct sock *sk, void *userstamp);
[[nodiscard]] int sock_get_timestampns(struct sock *sk, void *userstamp);
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds);
void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
void scm_destroy(struct scm_cookie *scm);

/* classic filters */
int sk_filter(struct sock *sk, struct sk_buff *skb);
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, struct sock_filter *ubuf, unsigned int len);
void sk_filter_release(struct sk_filter *fp);
/* Take the sock an early lookup lent the packet, with its reference. */
static inline struct sock *skb_steal_sock(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (sk) {
        skb->destructor = NULL;
        skb->sk = NULL;
    }
    return sk;
}

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
struct dst_entry;
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
kuid_t sock_i_uid(struct sock *sk);
bool sk_mc_loop(struct sock *sk);
__END_C

static inline void sk_tx_queue_clear(struct sock *sk) { sk->sk_tx_queue_mapping = -1; }
static inline struct page_frag *sk_page_frag(struct sock *sk) { return &sk->sk_frag; }
/* The cached route as the sock lock's holder reads it (no reference). */
static inline struct dst_entry *__sk_dst_get(struct sock *sk) { return READ_ONCE(sk->sk_dst_cache); }

static inline int sk_filter_trim_len(unsigned int res, unsigned int len) { return res < len ? (int)res : (int)len; }

static inline bool skwq_has_sleeper(struct sock *sk)
{
    return sk->sk_wq && waitqueue_active(&sk->sk_wq->wait);
}

static inline struct file *sock_file(struct socket *sock) { return sock->file; }

/* SO_TIMESTAMPING flags (sk_tsflags). */
enum {
    SOF_TIMESTAMPING_TX_HARDWARE = 1 << 0,
    SOF_TIMESTAMPING_TX_SOFTWARE = 1 << 1,
    SOF_TIMESTAMPING_RX_HARDWARE = 1 << 2,
    SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3,
    SOF_TIMESTAMPING_SOFTWARE = 1 << 4,
    SOF_TIMESTAMPING_SYS_HARDWARE = 1 << 5,
    SOF_TIMESTAMPING_RAW_HARDWARE = 1 << 6,
    SOF_TIMESTAMPING_OPT_ID = 1 << 7,
    SOF_TIMESTAMPING_TX_SCHED = 1 << 8,
    SOF_TIMESTAMPING_TX_ACK = 1 << 9,
    SOF_TIMESTAMPING_OPT_CMSG = 1 << 10,
    SOF_TIMESTAMPING_OPT_TSONLY = 1 << 11,
};
#define SOF_TIMESTAMPING_OPT_ID SOF_TIMESTAMPING_OPT_ID

/* The stamps a sent buffer asks for, from the sock's settings. */
static inline void sock_tx_timestamp(const struct sock *sk, u8 *tx_flags)
{
    if (unlikely(sk->sk_tsflags))
        __sock_tx_timestamp(sk, tx_flags);
}

static inline void sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    __sock_recv_ts_and_drops(msg, sk, skb);
}
