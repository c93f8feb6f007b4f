/* The IPsec transform framework as the IPv4 paths call it: the inbound
 * policy check of received and forwarded packets, the output policy
 * lookup that may wrap a route in a bundle, the flow decoded from a
 * packet, the protocol records of the transform handlers, and the
 * ESP-in-UDP receive hook.
 *
 * The paths ask the framework only when it may have something to say: a
 * namespace without policies of a direction, a packet without a security
 * path and a sock without policies of its own pass the inline tests below
 * without a call, so the common packet pays a load and a compare. */
#pragma once

#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/asm/socket.h>
#include <vexlo/atomic.h>
#include <vexlo/skbuff.h>

/* Policy directions; a check may add XFRM_POLICY_REVERSE to have the flow
 * read from the packet the other way round (ICMP errors quote the flow
 * they report on). Socket policies count under 3 + the direction. */
#define XFRM_POLICY_IN 0
#define XFRM_POLICY_OUT 1
#define XFRM_POLICY_FWD 2
#define XFRM_POLICY_MASK 3
#define XFRM_POLICY_REVERSE 4
#define XFRM_POLICY_MAX 3

/* Output lookup flags. */
#define XFRM_LOOKUP_ICMP 1          // the flow is an ICMP error
#define XFRM_LOOKUP_QUEUE 2         // the caller accepts a queueing entry
#define XFRM_LOOKUP_KEEP_DST_REF 4  // the caller keeps its route on failure

/* A security association as the IPv4 receive path reads it: its property
 * flags. The framework's record carries everything else. */
#define XFRM_STATE_ICMP 16  // ICMP errors about its traffic may come through it
struct xfrm_state {
    struct {
        u8 flags;
    } props;
};

/* The associations a received packet passed through, outermost first.
 * The count is the first word: buffers sharing a path share the record. */
#define XFRM_MAX_DEPTH 6
struct sec_path {
    atomic_t refcnt;
    int len;
    struct xfrm_state *xvec[XFRM_MAX_DEPTH];
};

/* A transform handler of ESP, AH or IPcomp; chains are kept in falling
 * priority, one handler per priority. */
struct xfrm4_protocol {
    int (*handler)(struct sk_buff *skb);
    int (*input_handler)(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type);
    int (*cb_handler)(struct sk_buff *skb, int err);
    int (*err_handler)(struct sk_buff *skb, u32 info);
    struct xfrm4_protocol *next;
    int priority;
};

struct xfrm_policy;

__BEGIN_C
/* Whether a packet passes the policies of a direction (reverse bit
 * allowed); nonzero when it does. */
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);
/* The route for a flow under the output policies: the route, a bundle
 * replacing it, or an error in the pointer (the route is released then
 * unless XFRM_LOOKUP_KEEP_DST_REF). */
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi4 *fl,
                              const struct sock *sk, int flags);
/* Fills a flow from the packet's headers; 0 on success. */
int __xfrm_decode_session(struct sk_buff *skb, struct flowi4 *fl, unsigned int family, int reverse);
/* Replaces a forwarded packet's route by its bundle; nonzero on success
 * (the packet is left without a route on failure). */
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family);
/* Installs a socket policy given in a key manager's form. */
int xfrm_user_policy(struct sock *sk, int optname, u8 *optval, int optlen);
/* Unlinks a socket policy (direction 3 input, 4 output) and releases it. */
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
/* Gives a cloned sock its own copies of the parent's socket policies;
 * nonzero on failure. */
int __xfrm_sk_clone_policy(struct sock *sk);
/* Frees a security path whose last reference went. */
void __secpath_destroy(struct sec_path *sp);
void xfrm_init(void);
void xfrm4_init(void);
/* Transform handler chains of protocols 50, 51 and 108. */
int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol);
/* The ESP-in-UDP receive hook of an encapsulating UDP sock: positive for
 * datagrams that stay UDP, else the result of ESP input. */
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
/* Hands a packet that arrived inside another to its protocol's input
 * handlers; 0 or a negative protocol to resubmit as. */
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type);
extern const struct net_protocol esp4_protocol, ah4_protocol, ipcomp4_protocol;
__END_C

static inline struct sec_path *skb_sec_path(const struct sk_buff *skb)
{
    return static_cast<struct sec_path *>(skb->sec_path);
}

static inline void secpath_get(struct sec_path *sp)
{
    if (sp)
        atomic_inc(&sp->refcnt);
}

static inline void secpath_put(struct sec_path *sp)
{
    if (sp && atomic_dec_and_test(&sp->refcnt))
        __secpath_destroy(sp);
}

static inline unsigned int xfrm_policy_count(const struct net *net, int dir)
{
    return READ_ONCE(net->xfrm.policy_count[dir]);
}

/* Whether the route exempts its traffic from the inbound check. */
static inline bool xfrm_route_nopolicy(const struct sk_buff *skb)
{
    const struct dst_entry *dst = skb_dst(skb);
    return dst && (dst->flags & DST_NOPOLICY);
}

/* The inbound check of a direction: a sock with an input policy always
 * asks; otherwise the framework is asked only when the namespace has
 * policies of the direction or the packet came through transforms, and
 * the route does not exempt it. */
static inline int __xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb, int reverse)
{
    const int ndir = dir | (reverse ? XFRM_POLICY_REVERSE : 0);
    if (sk && READ_ONCE(sk->sk_policy[XFRM_POLICY_IN]))
        return __xfrm_policy_check(sk, ndir, skb, AF_INET);
    if (!xfrm_policy_count(dev_net(skb->dev), dir) && !skb->sec_path)
        return 1;
    return xfrm_route_nopolicy(skb) || __xfrm_policy_check(sk, ndir, skb, AF_INET);
}

static inline int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
    return __xfrm4_policy_check(sk, dir, skb, 0);
}

static inline int xfrm4_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
    return __xfrm4_policy_check(sk, dir, skb, 1);
}

/* A forwarded packet goes through the transforms only when the namespace
 * has output policies and its route may be transformed. */
static inline int xfrm4_route_forward(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    return !xfrm_policy_count(net, XFRM_POLICY_OUT) || (skb_dst(skb)->flags & DST_NOXFRM) ||
           __xfrm_route_forward(skb, AF_INET);
}

/* Whether an output lookup may change the route: the sock has an output
 * policy or the namespace has output policies. Without either, the
 * framework hands every route back as it is. */
static inline bool xfrm_output_may_apply(const struct net *net, const struct sock *sk)
{
    return (sk && READ_ONCE(sk->sk_policy[XFRM_POLICY_OUT])) || xfrm_policy_count(net, XFRM_POLICY_OUT);
}

/* Drops the sock's policies of both directions (final close). */
static inline void xfrm_sk_free_policy(struct sock *sk)
{
    for (int i = 0; i < 2; i++) {
        if (unlikely(sk->sk_policy[i])) {
            xfrm_policy_delete(sk->sk_policy[i], XFRM_POLICY_MAX + i);
            sk->sk_policy[i] = nullptr;
        }
    }
}

/* A cloned sock shares the parent's policy pointers until it takes its
 * own copies; nonzero on failure. */
static inline int xfrm_sk_clone_policy(struct sock *sk)
{
    if (unlikely(sk->sk_policy[0] || sk->sk_policy[1]))
        return __xfrm_sk_clone_policy(sk);
    return 0;
}
