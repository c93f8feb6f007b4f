/* Destination entries and IPv4 routes: what a buffer carries to know where
 * it goes next (device, input and output functions, metrics), the IPv4
 * route record built from a forwarding-table result, and the flow key a
 * lookup is asked with. */
#pragma once

#include <uapi/asm/rtnetlink.h>
#include <vexlo/atomic.h>
#include <vexlo/netdevice.h>
#include <vexlo/rcupdate.h>

struct sock;
struct fib_info;

#define DST_HOST 0x0001
#define DST_NOCACHE 0x0080
#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK (-1)
#define DST_OBSOLETE_KILL (-2)

struct dst_entry;
struct dst_ops {
    unsigned short family;
    void (*destroy)(struct dst_entry *dst);
    unsigned int (*mtu)(const struct dst_entry *dst);
    void (*link_failure)(struct sk_buff *skb);  // a packet the next hop could not take
};

/* The reference count is the first word: buffers take and drop it through
 * dst_clone / dst_release. */
struct dst_entry {
    atomic_t __refcnt;
    struct rcu_head rcu_head;
    struct net_device *dev;
    const struct dst_ops *ops;
    u32 *_metrics;  // RTAX_MAX values, shared with the route information that owns them
    unsigned long expires;
    int (*input)(struct sk_buff *skb);
    int (*output)(struct sock *sk, struct sk_buff *skb);
    unsigned short flags;
    short obsolete;
    short error;
    unsigned long lastuse;
    u32 __use;
};

struct rtable {
    struct dst_entry dst;
    int rt_genid;
    unsigned int rt_flags;
    u16 rt_type;
    u8 rt_is_input;
    u8 rt_uses_gateway;
    int rt_iif;
    u32 rt_gateway;  // network order; 0: the destination itself
    u32 rt_pmtu;
    struct fib_info *rt_fi;  // held: keeps the metrics array alive
};

/* Flow key of an IPv4 lookup (addresses in network order). */
struct flowi4 {
    int flowi4_oif;
    int flowi4_iif;
    u32 flowi4_mark;
    u8 flowi4_tos;
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;
    u32 daddr;
    u32 saddr;
    u16 fl4_sport;
    u16 fl4_dport;
};

#define RTCF_NOTIFY 0x00010000
#define RTCF_REDIRECTED 0x00040000
#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_LOCAL 0x80000000

#define RT_TOS(tos) ((tos) & 0x1E)

static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
    return reinterpret_cast<struct dst_entry *>(skb->dst_ref & ~1ul);
}
static inline struct rtable *skb_rtable(const struct sk_buff *skb)
{
    return reinterpret_cast<struct rtable *>(skb_dst(skb));
}
/* Hands the buffer a counted reference. */
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
    skb->dst_ref = reinterpret_cast<unsigned long>(dst);
}
/* A borrowed reference, valid within the current RCU section. */
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
    skb->dst_ref = reinterpret_cast<unsigned long>(dst) | 1ul;
}
static inline void dst_hold(struct dst_entry *dst) { atomic_inc(&dst->__refcnt); }
static inline u32 dst_metric(const struct dst_entry *dst, int metric) { return dst->_metrics[metric - 1]; }
static inline unsigned int dst_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

__BEGIN_C
struct dst_entry *dst_clone(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
void *dst_alloc(const struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags, size_t size);
void skb_dst_drop(struct sk_buff *skb);
extern const u32 dst_default_metrics[RTAX_MAX];

int ip_route_output_flow(struct net *net, struct flowi4 *fl4, struct sock *sk, struct rtable **rtp);
int ip_route_input_noref(struct sk_buff *skb, u32 daddr, u32 saddr, u8 tos, struct net_device *dev);
void ip_rt_put(struct rtable *rt);
void rt_cache_flush(struct net *net);
int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg);
int ip_rt_init(void);
extern atomic_t rt_genid_ipv4;
extern int ip_rt_min_pmtu;
__END_C
