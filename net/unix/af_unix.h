/* UNIX-domain sockets: the sock record, name records and the helpers the
 * connection, datagram, passing and diagnostics code share. */
#pragma once

#include <net/sock.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/path.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>

#define UNIX_HASH_SIZE 256
#define ENOIOCTLCMD_ 515

struct unix_name_rec {
    atomic_t refcount;
    int length;         // bytes of name, the family field included
    unsigned int hash;  // below 256: abstract name
    struct sockaddr_un name[];
};

struct unix_skb_parms {
    struct pid *pid;
    kuid_t uid;
    kgid_t gid;
    struct scm_fp_list *fp;
    u32 consumed;
};
static_assert(sizeof(struct unix_skb_parms) <= sizeof(((struct sk_buff *)0)->cb), "unix cb");

#define UNIXCB(skb) (*reinterpret_cast<struct unix_skb_parms *>(&((skb)->cb)))

struct unix_sock {
    struct sock sk;
    struct unix_name_rec *bound_name;
    struct path fs_path;
    struct mutex readlock;      // one reader at a time; binding
    struct sock *peer;          // under state_lock
    struct list_head gc_link;   // the collector's lists
    atomic_t inflight_count;    // references to our file queued as passed descriptors
    spinlock_t state_lock;
    unsigned char pass_depth;   // how deep sockets passed in our queue nest
    unsigned long gc_marks;
    // Writers and connecting sockets sleep here; a line of its own keeps
    // their wake-ups from bouncing the line the sock's own fields live on.
    alignas(SMP_CACHE_BYTES) struct socket_wq peer_wait;
    wait_queue_t peer_wake;      // on a full peer's peer_wait; private_ names that peer
};

#define GC_CANDIDATE 0
#define GC_MAYBE_CYCLE 1

static inline struct unix_sock *unix_sk(const struct sock *sk)
{
    return reinterpret_cast<struct unix_sock *>(const_cast<struct sock *>(sk));
}
#define unix_peer(sk) (unix_sk(sk)->peer)
#define unix_state_lock(s) spin_lock(&unix_sk(s)->state_lock)
#define unix_state_unlock(s) spin_unlock(&unix_sk(s)->state_lock)
#define unix_state_lock_nested(s) spin_lock(&unix_sk(s)->state_lock)
#define UNIX_ABSTRACT(sk) (unix_sk(sk)->bound_name->hash < UNIX_HASH_SIZE)
#define SOCK_INODE_MODE(sock) (file_inode((sock)->file)->i_mode)


static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
    struct sk_buff *skb = list->prev;
    return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}

static inline struct sk_buff *skb_peek_next(struct sk_buff *skb, const struct sk_buff_head *list)
{
    struct sk_buff *next = skb->next;
    return next == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : next;
}

static inline bool unix_recvq_full(const struct sock *sk)
{
    return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

static inline void sk_wake_async_peer(struct sock *sk, int how, int band)
{
    if (sk->sk_socket)
        sock_wake_async(sk->sk_socket, how, band);
}

static inline struct sk_buff *sock_wmalloc_unix(struct sock *sk)
{
    struct sk_buff *skb = alloc_skb(1, GFP_KERNEL);
    if (skb)
        skb_set_owner_w(skb, sk);
    return skb;
}

__BEGIN_C
extern struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;
extern unsigned int unix_tot_inflight;
struct sock *unix_peer_get(struct sock *s);
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
void unix_inflight(struct user_struct *user, struct file *fp);
void unix_notinflight(struct user_struct *user, struct file *fp);
void unix_gc(void);
void wait_for_unix_gc(void);
struct sock *unix_get_socket(struct file *filp);
__END_C

int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int unix_autobind(struct socket *sock);
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type, unsigned hash,
                             int *error);
int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned *hashp);
void unix_state_double_lock(struct sock *sk1, struct sock *sk2);
void unix_state_double_unlock(struct sock *sk1, struct sock *sk2);
long unix_wait_for_peer(struct sock *other, long timeo);
int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
