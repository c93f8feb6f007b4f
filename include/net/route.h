/* Destination entries and IPv4 routes: what a buffer carries to know where
 * it goes next (device, input and output functions, metrics), the IPv4
 * route record built from a forwarding-table result, and the flow key a
 * lookup is asked with. */
#pragma once

#include <uapi/asm/rtnetlink.h>
#include <vexlo/atomic.h>
#include <vexlo/netdevice.h>
#include <vexlo/percpu_counter.h>
#include <vexlo/rcupdate.h>

struct sock;
struct fib_info;

#define DST_HOST 0x0001
#define DST_NOXFRM 0x0002
#define DST_NOPOLICY 0x0004
#define DST_NOHASH 0x0008   // in no table: a parent dropping the last reference destroys it
#define DST_NOCACHE 0x0010  // held by no cache: the last release destroys it
#define DST_NOCOUNT 0x0020  // not counted in the family's entries
#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK (-1)
#define DST_OBSOLETE_KILL (-2)

/* The metrics word: the array's address with flags in its low bits. */
#define DST_METRICS_READ_ONLY 0x1UL
#define DST_METRICS_FLAGS 0x3UL

struct dst_entry;
struct neighbour;
struct kmem_cache;
struct dst_ops {
    unsigned short family;
    unsigned int gc_thresh;
    int (*gc)(struct dst_ops *ops);
    struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
    unsigned int (*default_advmss)(const struct dst_entry *dst);
    unsigned int (*mtu)(const struct dst_entry *dst);
    u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
    void (*destroy)(struct dst_entry *dst);
    void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int how);
    struct dst_entry *(*negative_advice)(struct dst_entry *dst);
    void (*link_failure)(struct sk_buff *skb);  // a packet the next hop could not take
    void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
    void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
    int (*local_out)(struct sk_buff *skb);
    struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
    struct kmem_cache *kmem_cachep;
    struct percpu_counter pcpuc_entries __aligned(64);  // entries counted
};

/* A routing decision, embedded at the start of a family's own entry. */
struct dst_entry {
    struct rcu_head rcu_head;
    struct dst_entry *child;  // next of a stacked bundle
    struct net_device *dev;   // held
    struct dst_ops *ops;
    unsigned long _metrics;   // RTAX_MAX values | DST_METRICS_READ_ONLY when shared
    unsigned long expires;
    struct dst_entry *path;
    struct dst_entry *from;
    void *xfrm;
    int (*input)(struct sk_buff *skb);
    int (*output)(struct sock *sk, struct sk_buff *skb);
    unsigned short flags;
    unsigned short pending_confirm;
    short error;
    short obsolete;
    unsigned short header_len;
    unsigned short trailer_len;
    // Written by every user: kept apart from the fields every packet reads.
    atomic_t __refcnt __aligned(64);
    int __use;
    unsigned long lastuse;
    struct dst_entry *next;  // garbage and busy lists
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
    struct list_head rt_uncached;  // on a processor's uncached list when no cache keeps the route
    struct uncached_list *rt_uncached_list;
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
/* A sender saw forward progress through this route: its next transmission
 * refreshes the neighbour's confirmation time. */
static inline void dst_confirm(struct dst_entry *dst)
{
    if (dst)
        dst->pending_confirm = 1;
}
static inline u32 *dst_metrics_ptr(const struct dst_entry *dst)
{
    return reinterpret_cast<u32 *>(dst->_metrics & ~DST_METRICS_FLAGS);
}
static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }
static inline u32 dst_metric(const struct dst_entry *dst, int metric) { return dst_metric_raw(dst, metric); }
static inline bool dst_metrics_read_only(const struct dst_entry *dst) { return dst->_metrics & DST_METRICS_READ_ONLY; }
/* Points the entry at an array it shares (read-only) or owns. */
static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src, bool read_only)
{
    dst->_metrics = reinterpret_cast<unsigned long>(src) | (read_only ? DST_METRICS_READ_ONLY : 0);
}
/* A writable array: a shared one is copied first; null when that fails. */
static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
    unsigned long p = dst->_metrics;
    if (p & DST_METRICS_READ_ONLY)
        return dst->ops->cow_metrics(dst, p);
    return reinterpret_cast<u32 *>(p & ~DST_METRICS_FLAGS);
}
static inline void dst_metric_set(struct dst_entry *dst, int metric, u32 val)
{
    u32 *p = dst_metrics_write_ptr(dst);
    if (p)
        p[metric - 1] = val;
}
static inline unsigned int dst_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

/* Route statistics, one set per processor, shown in /proc/net/stat/rt_cache. */
struct rt_cache_stat {
    unsigned int in_slow_tot;
    unsigned int in_slow_mc;
    unsigned int in_no_route;
    unsigned int in_brd;
    unsigned int in_martian_dst;
    unsigned int in_martian_src;
    unsigned int out_slow_tot;
    unsigned int out_slow_mc;
};

__BEGIN_C
struct dst_entry *dst_clone(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags);
int dst_discard(struct sk_buff *skb);
int dst_discard_sk(struct sock *sk, struct sk_buff *skb);
void __dst_free(struct dst_entry *dst);
struct dst_entry *dst_destroy(struct dst_entry *dst);
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
void dst_init(void);
void skb_dst_drop(struct sk_buff *skb);
extern const u32 dst_default_metrics[RTAX_MAX];

struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *fl4);
int ip_route_output_flow(struct net *net, struct flowi4 *fl4, struct sock *sk, struct rtable **rtp);
void rt_flush_dev(struct net_device *dev);
struct rt_cache_stat *rt_cache_stat_cpu(int cpu);
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh);
int ip_route_input_noref(struct sk_buff *skb, u32 daddr, u32 saddr, u8 tos, struct net_device *dev);
void ip_rt_put(struct rtable *rt);
/* The address this host records for itself in a packet's IP options. */
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);
/* The IPsec output policy's route for a flow: the route itself, a bundle
 * or an error in the pointer. */
struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi4 *fl,
                                    const struct sock *sk, int flags);
void rt_free(struct rtable *rt);
void rt_cache_flush(struct net *net);
int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg);
int ip_rt_init(void);
void ip_static_sysctl_init(void);
extern atomic_t rt_genid_ipv4;
extern int ip_rt_min_pmtu;

/* What routes learn per destination: path MTU and redirects. */
struct fib_nh;
struct fnhe *find_exception(struct fib_nh *nh, u32 daddr);
void update_or_create_fnhe(struct fib_nh *nh, u32 daddr, u32 gw, u32 pmtu, unsigned long expires);
void ip_del_fnhe(struct fib_nh *nh, u32 daddr);
void rt_flush_exceptions(struct net *net);
struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie);
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip_rt_send_redirect(struct sk_buff *skb);
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);
extern int ip_rt_mtu_expires;
extern int ip_rt_gc_timeout;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
__END_C

/* A route still answers for its flow: not killed, and made since the last
 * flush of the route cache. */
static inline bool ipv4_rt_valid(const struct rtable *rt)
{
    return rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->rt_genid == atomic_read(&rt_genid_ipv4);
}

/* A family lets go of an entry: destroyed now when unreferenced, else
 * left dead for the collector. */
static inline void dst_free(struct dst_entry *dst)
{
    if (dst->obsolete > 0)
        return;
    if (!atomic_read(&dst->__refcnt)) {
        dst = dst_destroy(dst);
        if (!dst)
            return;
    }
    __dst_free(dst);
}
