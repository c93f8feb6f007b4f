/* Netlink sockets: the sock record and the per-protocol tables. */
#pragma once

#include <net/sock.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/netlink.h>
#include <vexlo/rhashtable.h>
#include <vexlo/wait.h>

#define NETLINK_F_KERNEL_SOCKET 0x1
#define NETLINK_F_RECV_PKTINFO 0x2
#define NETLINK_F_BROADCAST_SEND_ERROR 0x4
#define NETLINK_F_RECV_NO_ENOBUFS 0x8
#define NETLINK_F_CAP_ACK 0x20

#define NETLINK_S_CONGESTED 0  // bit of state: an overrun was reported and the queue not yet emptied

struct netlink_sock {
    struct sock sk;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    unsigned long state;
    wait_queue_head_t wait;  // senders waiting for room in the receive queue
    u32 subscriptions;  // groups subscribed to; non-zero while any is
    u32 ngroups;        // bits in groups
    u32 *groups;        // bit n-1 for group n; allocated at the first subscription
    int (*netlink_bind)(struct net *net, int group);
    void (*netlink_unbind)(struct net *net, int group);
    bool bound;
    size_t max_recv_len;  // the largest read asked for, up to 16384: sizes dump buffers
    bool cb_running;
    struct netlink_callback cb;
    struct mutex *cb_mutex;  // the dump state
    struct mutex cb_def_mutex;
    void (*netlink_rcv)(struct sk_buff *skb);
    struct socket *kernel_sock;
    struct module *module;     // the protocol's, held while the socket exists
    struct rhash_head node;    // in its protocol's port-id table once bound
    struct rcu_head rcu;       // the last reference goes after lock-free lookups end
};

static inline struct netlink_sock *nlk_sk(struct sock *sk) { return reinterpret_cast<struct netlink_sock *>(sk); }

// Which groups of a protocol have members; replaced whole and freed after
// a grace period, so that readers need no lock.
struct netlink_listeners {
    struct rcu_head rcu;
    u32 masks[];  // bit n-1: group n has at least one member
};

struct netlink_table {
    struct rhashtable hash;     // bound sockets by port id, kernel sockets at 0
    struct hlist_head mc_list;  // sockets with a subscription, through sk_bind_node
    struct netlink_listeners *listeners;
    unsigned int groups;
    int (*bind)(struct net *net, int group);
    void (*unbind)(struct net *net, int group);
    bool (*compare)(struct net *net, struct sock *sk);
    unsigned int flags;
    unsigned int registered;
    struct mutex *cb_mutex;  // the service's own dump lock, for every socket of the protocol
    struct module *module;
};

__BEGIN_C
extern struct netlink_table nl_table[MAX_LINKS];
/* Generic sockets being released: a family going away waits for them. */
extern atomic_t genl_sk_destructing_cnt;
extern wait_queue_head_t genl_sk_destructing_waitq;
extern rwlock_t nl_table_lock;
extern atomic_t nl_table_users;
extern wait_queue_head_t nl_table_wait;  // writers waiting for nl_table_users to reach 0
unsigned long sock_i_ino_nl(struct sock *sk);
__END_C

extern const struct proto_ops netlink_ops;

static inline bool netlink_is_kernel_sock(struct sock *sk) { return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET; }

#define sk_for_each_bound(__sk, list) hlist_for_each_entry(__sk, list, sk_bind_node)
