/* Long-lived records per remote address: ICMP rate-limit tokens, redirect
 * back-off and the fragment-reception counter. Each namespace keeps its
 * peers in an AVL tree read without locks. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct net;

struct inetpeer_addr {
    u32 a4[4];  // IPv4 uses the first word (network order)
    u16 family;
};

struct inet_peer {
    struct inet_peer *left, *right;
    struct inetpeer_addr key;
    u32 height;
    u32 metrics[16];
    u32 tokens;  // ICMP tokens, redirect count, error-route tokens
    unsigned long token_time;
    union {
        struct list_head gc_link;
        struct rcu_head gc_rcu;
    };
    union {
        atomic_t frag_id;  // reassembly's per-source counter
        struct rcu_head rcu;
        struct inet_peer *remove_next;  // on a removal list
    };
    u32 release_time;  // jiffies of the last release
    atomic_t refcnt;  // -1: being removed
};

/* A namespace's tree. */
struct inet_peer_base {
    struct inet_peer *root;
    unsigned int seq;  // sequence count of lock
    spinlock_t lock;  // writers (bottom halves off)
    int total;
};

__BEGIN_C
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
void inet_initpeers(void);
void inet_peer_base_init(struct inet_peer_base *base);
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create);
void inet_putpeer(struct inet_peer *p);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
[[nodiscard]] int ipv4_inetpeer_init(struct net *net);
void ipv4_inetpeer_exit(struct net *net);
/* The namespace's tree (one namespace). */
struct inet_peer_base *inet_peer_base_of(struct net *net);
__END_C

static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, u32 v4daddr, int create)
{
    struct inetpeer_addr daddr = {};
    daddr.a4[0] = v4daddr;
    daddr.family = 2;
    return inet_getpeer(base, &daddr, create);
}
