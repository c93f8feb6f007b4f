// IPv4 route lookup: output routes for what the host sends and input
// routes for what it receives, built from the forwarding-table result and
// kept on the next hop until the table changes (a generation count).
#include "ipv4_internal.h"

#include <net/igmp.h>

#include <net/inetpeer.h>
#include <net/rtnetlink.h>
#include <net/neighbour.h>
#include <vexlo/jiffies.h>
#include <vexlo/module.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/sysctl.h>

#include <vexlo/init.h>
#include <vexlo/jhash.h>
#include <vexlo/random.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {
extern int sysctl_fwmark_reflect;
atomic_t rt_genid_ipv4;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;
}

// Routes no next hop keeps, per processor, so that a device going away
// can move them off itself.
struct uncached_list {
    spinlock_t lock;
    struct list_head head;
};

namespace {
constexpr u8 IPTOS_RT_MASK = 0x1C;  // the TOS bits a route is chosen by
bool ipv4_is_local_multicast(u32 addr) { return (addr & htonl(0xFFFFFF00)) == htonl(0xE0000000); }

struct uncached_list rt_uncached_lists[NR_CPUS];

DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stats);
#define RT_CACHE_STAT_INC(field) (this_cpu_ptr(&rt_cache_stats)->field++)

void rt_add_uncached_list(struct rtable *rt)
{
    struct uncached_list *ul = &rt_uncached_lists[raw_smp_processor_id()];
    rt->rt_uncached_list = ul;
    spin_lock_bh(&ul->lock);
    list_add_tail(&rt->rt_uncached, &ul->head);
    spin_unlock_bh(&ul->lock);
}
}  // namespace


namespace {

constexpr int ICMP_REDIR_HOST = 1;

// The learned path MTU while it holds, else the route's MTU metric, else
// the device's; a locked metric keeps a gateway route at the minimum
// every IP host takes.
unsigned int ipv4_mtu(const struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<const struct rtable *>(dst);
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, rt->dst.expires))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (mtu)
        return mtu;
    mtu = dst->dev->mtu;
    if ((dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU)) && rt->rt_uses_gateway && mtu > 576)
        mtu = 576;
    return mtu < 0xFFFF ? mtu : 0xFFFF;
}

void ipv4_dst_destroy(struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    if (!list_empty(&rt->rt_uncached)) {
        struct uncached_list *ul = rt->rt_uncached_list;
        spin_lock_bh(&ul->lock);
        list_del(&rt->rt_uncached);
        spin_unlock_bh(&ul->lock);
    }
    if (!dst_metrics_read_only(dst))
        __dst_destroy_metrics_generic(dst, dst->_metrics);
    // The route kept its information (and so its metrics array) alive.
    if (rt->rt_fi)
        fib_info_put(rt->rt_fi);
}

// The next hop never answered: the sender learns the host is unreachable,
// and the route runs out now (0 would mean it never does).
void ipv4_link_failure(struct sk_buff *skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    struct rtable *rt = skb_rtable(skb);
    if (rt)
        rt->dst.expires = jiffies ? jiffies : 1;
}

// A sender's hint that the route fails it: a route that is dead, learned
// from a redirect or expiring is let go so that the next lookup makes a
// fresh one.
struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    if (rt && (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires)) {
        ip_rt_put(rt);
        return nullptr;
    }
    return dst;
}

}  // namespace

extern "C" {
int ip_rt_error_cost = HZ;       // ICMP error tokens one answer costs
int ip_rt_error_burst = 5 * HZ;  // and the most a source saves up
int ip_rt_mtu_expires = 10 * 60 * HZ;  // how long a learned path MTU holds
int ip_rt_gc_timeout = 300 * HZ;       // how long a learned gateway holds
int ip_rt_redirect_number = 9;         // redirects sent before falling silent
int ip_rt_redirect_load = HZ / 50;     // the first gap between redirects, doubling
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);  // quiet time that restarts the count
// Kept for the settings files only: routes here have no collector.
int ip_rt_max_size;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_elasticity = 8;
}

namespace {

// Route metrics are the route information's, shared and never written:
// what a path learns is kept in the route itself.
u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long)
{
    WARN_ON(1);
    return nullptr;
}

unsigned int ipv4_default_advmss(const struct dst_entry *dst);
struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);

struct dst_ops ipv4_dst_ops = {
    .family = AF_INET,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = __ip_local_out,
    .neigh_lookup = ipv4_neigh_lookup,
};

unsigned int ipv4_default_advmss(const struct dst_entry *dst)
{
    unsigned int advmss = dst_metric_raw(dst, RTAX_ADVMSS);
    if (!advmss) {
        advmss = dst->dev->mtu > 40 ? dst->dev->mtu - 40 : 0;
        if (advmss < (unsigned int)ip_rt_min_advmss)
            advmss = (unsigned int)ip_rt_min_advmss;
        if (advmss > 65535 - 40)
            advmss = 65535 - 40;
    }
    return advmss;
}

// The neighbour of the next hop: the gateway, else the packet's
// destination, else the address asked for; made when missing.
struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
    const auto *rt = reinterpret_cast<const struct rtable *>(dst);
    u32 key;
    if (rt->rt_gateway)
        key = rt->rt_gateway;
    else if (skb)
        key = ip_hdr(skb)->daddr;
    else
        key = *static_cast<const u32 *>(daddr);
    struct neighbour *n = neigh_lookup(&arp_tbl, &key, dst->dev);
    if (n)
        return n;
    n = __neigh_create(&arp_tbl, &key, dst->dev, true);
    return IS_ERR(n) ? nullptr : n;
}

// A blackhole copy stands in for a route while nothing may be sent on it:
// it never validates and learns nothing.
struct dst_entry *ipv4_blackhole_dst_check(struct dst_entry *, u32) { return nullptr; }

unsigned int ipv4_blackhole_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst->dev->mtu;
}

u32 *ipv4_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }
void ipv4_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32) {}
void ipv4_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

struct dst_ops ipv4_dst_blackhole_ops = {
    .family = AF_INET,
    .check = ipv4_blackhole_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_blackhole_mtu,
    .cow_metrics = ipv4_rt_blackhole_cow_metrics,
    .update_pmtu = ipv4_rt_blackhole_update_pmtu,
    .redirect = ipv4_rt_blackhole_redirect,
    .neigh_lookup = ipv4_neigh_lookup,
};

void rt_free_rcu(struct rcu_head *head) { dst_free(container_of(head, struct dst_entry, rcu_head)); }

int rt_genid(void) { return atomic_read(&rt_genid_ipv4); }

int ip_rt_bug(struct sock *, struct sk_buff *skb)
{
    printk(KERN_DEBUG "ip_rt_bug: %pI4 -> %pI4, %s\n", &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
           skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    WARN_ON(1);
    return 0;
}

// A new route on dev; one no next hop will keep is listed as uncached.
struct rtable *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool nopolicy, bool noxfrm,
                            bool nocache)
{
    unsigned short dflags = (unsigned short)((nocache ? DST_NOCACHE | DST_HOST : 0) |
                                             (nopolicy ? DST_NOPOLICY : 0) | (noxfrm ? DST_NOXFRM : 0));
    auto *rt = static_cast<struct rtable *>(dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, dflags));
    if (!rt)
        return nullptr;
    rt->rt_genid = rt_genid();
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->dst.output = ip_output;
    if (flags & RTCF_LOCAL)
        rt->dst.input = ip_local_deliver;
    INIT_LIST_HEAD(&rt->rt_uncached);
    rt->rt_uncached_list = nullptr;
    if (nocache)
        rt_add_uncached_list(rt);
    return rt;
}

// ---- next-hop exceptions ----

DEFINE_SPINLOCK(fnhe_lock);  // every change of exceptions and their bound routes
u32 fnhe_hashrnd;

// A seed drawn on first use. The value itself is the flag: a racing
// caller either sees it whole or installs its own, so nobody ever hashes
// with a seed that is about to change.
u32 seed_once(u32 *slot)
{
    u32 v = READ_ONCE(*slot);
    if (likely(v))
        return v;
    do
        v = prandom_u32();
    while (!v);
    u32 old = cmpxchg(slot, 0u, v);
    return old ? old : v;
}

u32 fnhe_hashfun(u32 daddr)
{
    u32 hval = jhash_1word(daddr, seed_once(&fnhe_hashrnd));
    return (hval * 0x9E370001u) >> (32 - FNHE_HASH_SHIFT);
}

int fnhe_genid(struct net *net) { return atomic_read(&net->fnhe_genid); }

// A route let go by its exception: freed once readers are done with it.
void fnhe_release_route(struct rtable **slot)
{
    struct rtable *rt = *slot;
    if (rt) {
        RCU_INIT_POINTER(*slot, nullptr);
        rt_free(rt);
    }
}

void fnhe_flush_routes(struct fnhe *fnhe)
{
    fnhe_release_route(&fnhe->input_route);
    fnhe_release_route(&fnhe->output_route);
}

// The least recently used exception of a full chain, its routes let go.
struct fnhe *fnhe_oldest(struct fnhe_hash_bucket *hash)
{
    struct fnhe *oldest = hash->chain;
    for (struct fnhe *fnhe = oldest->next; fnhe; fnhe = fnhe->next)
        if (time_before(fnhe->stamp, oldest->stamp))
            oldest = fnhe;
    fnhe_flush_routes(oldest);
    return oldest;
}

void fill_route_from_fnhe(struct rtable *rt, struct fnhe *fnhe)
{
    rt->rt_pmtu = fnhe->pmtu;
    rt->dst.expires = fnhe->expires;
    if (fnhe->gw) {
        rt->rt_flags |= RTCF_REDIRECTED;
        rt->rt_gateway = fnhe->gw;
        rt->rt_uses_gateway = 1;
    }
}

void fnhe_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct fnhe, rcu)); }

// Binds a new route to its destination's exception; false when the route
// stays unbound (and so uncached).
bool rt_bind_exception(struct rtable *rt, struct fnhe *fnhe, u32 daddr)
{
    bool ret = false;
    spin_lock_bh(&fnhe_lock);
    if (fnhe->daddr == daddr) {
        struct net *net = dev_net(rt->dst.dev);
        int genid = fnhe_genid(net);
        if (fnhe->genid != genid) {
            // A flush since it was learned: forget it.
            fnhe->genid = genid;
            fnhe->gw = 0;
            fnhe->pmtu = 0;
            fnhe->expires = 0;
            fnhe_flush_routes(fnhe);
        }
        fill_route_from_fnhe(rt, fnhe);
        if (!rt->rt_gateway)
            rt->rt_gateway = daddr;
        if (!(rt->dst.flags & DST_NOCACHE)) {
            struct rtable **porth = rt->rt_is_input ? &fnhe->input_route : &fnhe->output_route;
            struct rtable *orig = *porth;
            rcu_assign_pointer(*porth, rt);
            if (orig)
                rt_free(orig);
            ret = true;
        }
        fnhe->stamp = jiffies;
    }
    spin_unlock_bh(&fnhe_lock);
    return ret;
}

// Keeps a route in its next hop: an input route in the one input slot, an
// output route in this processor's slot. False when another path changed
// the slot meanwhile; the route replaced goes once readers are done.
bool rt_cache_route(struct fib_nh *nh, struct rtable *rt)
{
    struct rtable **p = rt->rt_is_input ? &nh->nh_rth_input : this_cpu_ptr(nh->nh_pcpu_rth_output);
    struct rtable *orig = READ_ONCE(*p);
    if (cmpxchg(p, orig, rt) != orig)
        return false;
    if (orig)
        rt_free(orig);
    return true;
}

// Route information held by the route: metrics come from it. A route for
// a destination the next hop learned something about is bound to that
// exception, another is kept by the next hop; one that cannot be kept is
// uncached.
void rt_set_nexthop(struct rtable *rt, const struct fib_result *res, struct fnhe *fnhe, u32 daddr)
{
    if (!res->fi)
        return;  // listed as uncached when it was made
    struct fib_nh *nh = &FIB_RES_NH(*res);
    if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
        rt->rt_gateway = nh->nh_gw;
        rt->rt_uses_gateway = 1;
    }
    atomic_inc(&res->fi->fib_clntref);
    rt->rt_fi = res->fi;
    dst_init_metrics(&rt->dst, res->fi->fib_metrics, true);
    bool cached = false;
    if (fnhe)
        cached = rt_bind_exception(rt, fnhe, daddr);
    else if (!(rt->dst.flags & DST_NOCACHE))
        cached = rt_cache_route(nh, rt);
    if (!cached) {
        rt->dst.flags |= DST_NOCACHE;
        if (!rt->rt_gateway)
            rt->rt_gateway = daddr;
        if (list_empty(&rt->rt_uncached))
            rt_add_uncached_list(rt);
    }
}

// ---- flow keys of path-MTU reports and redirects ----

void build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct iphdr *iph, int oif, u8 tos, u8 prot,
                    u32 mark, int flow_flags)
{
    if (sk) {
        const struct inet_sock *inet = inet_sk(sk);
        oif = sk->sk_bound_dev_if;
        mark = sk->sk_mark;
        tos = (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
        prot = inet->hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol;
    }
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_oif = oif;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = prot;
    fl4->flowi4_flags = (u8)flow_flags;
    fl4->daddr = iph->daddr;
    fl4->saddr = iph->saddr;
}

void build_skb_flow_key(struct flowi4 *fl4, const struct sk_buff *skb, const struct sock *sk)
{
    const struct iphdr *iph = ip_hdr(skb);
    build_flow_key(fl4, sk, iph, skb->dev ? skb->dev->ifindex : 0, RT_TOS(iph->tos), iph->protocol, skb->mark, 0);
}

void build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_tos = (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = inet->hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol;
    fl4->flowi4_flags = inet->transparent ? 1 : 0;  // any source address
    fl4->daddr = inet->inet_daddr;
    fl4->saddr = inet->inet_saddr;
    // A source-routed sock's packets go first to the route's first hop.
    rcu_read_lock();
    const struct ip_options_shared *opt = rcu_dereference(inet->inet_opt);
    if (opt && opt->opt.srr)
        fl4->daddr = opt->opt.faddr;
    rcu_read_unlock();
}

void ip_rt_build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct sk_buff *skb)
{
    if (skb)
        build_skb_flow_key(fl4, skb, sk);
    else
        build_sk_flow_key(fl4, sk);
}

// ---- path MTU ----

void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
    struct dst_entry *dst = &rt->dst;
    if (dst_metric(dst, RTAX_LOCK) & (1u << RTAX_MTU))
        return;
    if (ipv4_mtu(dst) < mtu)
        return;
    if (mtu < (u32)ip_rt_min_pmtu)
        mtu = (u32)ip_rt_min_pmtu;
    // A known value is refreshed only in the second half of its life.
    if (rt->rt_pmtu == mtu && time_before(jiffies, dst->expires - (unsigned long)ip_rt_mtu_expires / 2))
        return;
    rcu_read_lock();
    struct fib_result res;
    if (fib_lookup(dev_net(dst->dev), fl4, &res, 0) == 0 && res.fi) {
        struct fib_nh *nh = &FIB_RES_NH(res);
        update_or_create_fnhe(nh, fl4->daddr, 0, mtu, jiffies + (unsigned long)ip_rt_mtu_expires);
    }
    rcu_read_unlock();
}

// ---- redirects ----

bool conf_either(const struct in_device *in_dev, int index)
{
    return ipv4_devconf_all(dev_net(in_dev->dev), index) || ipv4_devconf_get(in_dev, index);
}
bool conf_both(const struct in_device *in_dev, int index)
{
    return ipv4_devconf_all(dev_net(in_dev->dev), index) && ipv4_devconf_get(in_dev, index);
}

bool accepts_redirects(const struct in_device *in_dev)
{
    if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING))
        return conf_both(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
    return conf_either(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
}

void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route)
{
    u32 new_gw = icmp_hdr(skb)->un.gateway;
    u32 old_gw = ip_hdr(skb)->saddr;
    struct net_device *dev = skb->dev;
    switch (icmp_hdr(skb)->code & 7) {
    case 0:  // network
    case 1:  // host
    case 2:  // network and TOS
    case 3:  // host and TOS
        break;
    default:
        return;
    }
    if (rt->rt_gateway != old_gw)
        return;
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;
    struct net *net = dev_net(dev);
    if (new_gw == old_gw || !accepts_redirects(in_dev) || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
        ipv4_is_zeronet(new_gw))
        return;
    if (!conf_either(in_dev, IPV4_DEVCONF_SHARED_MEDIA)) {
        if (!inet_addr_onlink(in_dev, new_gw, old_gw))
            return;
        if (conf_either(in_dev, IPV4_DEVCONF_SECURE_REDIRECTS) && ip_fib_check_default(new_gw, dev))
            return;
    } else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
        return;
    }
    struct neighbour *n = __neigh_lookup(&arp_tbl, &new_gw, rt->dst.dev, 1);
    if (!n)
        return;
    if (!(n->nud_state & NUD_VALID)) {
        neigh_event_send(n, nullptr);
    } else {
        struct fib_result res;
        if (fib_lookup(net, fl4, &res, 0) == 0 && res.fi) {
            struct fib_nh *nh = &FIB_RES_NH(res);
            update_or_create_fnhe(nh, fl4->daddr, new_gw, 0, jiffies + (unsigned long)ip_rt_gc_timeout);
        }
        if (kill_route)
            rt->dst.obsolete = DST_OBSOLETE_KILL;
        call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    }
    neigh_release(n);
}

}  // namespace

extern "C" {

void rt_cache_flush(struct net *) { atomic_inc(&rt_genid_ipv4); }

// Group membership changed: cached routes may have decided on the old set.
void ip_rt_multicast_event(struct in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// A route a next hop kept: let go once readers that may still find it
// are done, then destroyed or left to the collector.
void rt_free(struct rtable *rt) { call_rcu(&rt->dst.rcu_head, rt_free_rcu); }

// A copy of a route that discards whatever is sent or received on it; the
// copy goes with its last reference, and the route's reference is dropped.
struct dst_entry *ipv4_blackhole_route(struct net *, struct dst_entry *dst_orig)
{
    auto *ort = reinterpret_cast<struct rtable *>(dst_orig);
    auto *rt = static_cast<struct rtable *>(dst_alloc(&ipv4_dst_blackhole_ops, ort->dst.dev, 1, DST_OBSOLETE_NONE, 0));
    if (rt) {
        struct dst_entry *n = &rt->dst;
        n->input = dst_discard;
        n->output = dst_discard_sk;
        rt->rt_is_input = ort->rt_is_input;
        rt->rt_iif = ort->rt_iif;
        rt->rt_pmtu = ort->rt_pmtu;
        rt->rt_genid = rt_genid();
        rt->rt_flags = ort->rt_flags;
        rt->rt_type = ort->rt_type;
        rt->rt_gateway = ort->rt_gateway;
        rt->rt_uses_gateway = ort->rt_uses_gateway;
        dst_free(n);
    }
    dst_release(dst_orig);
    return rt ? &rt->dst : static_cast<struct dst_entry *>(ERR_PTR(-ENOMEM));
}

// The address this host records for itself in a packet's options (record
// route, time stamps): a sent packet's source; for a received one, the
// address this host would send from towards the packet's destination over
// the route's device.
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
    u32 src;
    if (!rt->rt_is_input) {
        src = ip_hdr(skb)->saddr;
    } else {
        struct iphdr *iph = ip_hdr(skb);
        struct flowi4 fl4 = {};
        fl4.daddr = iph->daddr;
        fl4.saddr = iph->saddr;
        fl4.flowi4_tos = RT_TOS(iph->tos);
        fl4.flowi4_oif = rt->dst.dev->ifindex;
        fl4.flowi4_iif = skb->dev ? skb->dev->ifindex : 0;
        fl4.flowi4_mark = skb->mark;
        struct fib_result res;
        struct net *net = dev_net(rt->dst.dev);
        rcu_read_lock();
        if (fib_lookup(net, &fl4, &res, 0) == 0)
            src = FIB_RES_PREFSRC(net, res);
        else
            src = inet_select_addr(rt->dst.dev, rt->rt_gateway ? rt->rt_gateway : iph->daddr, RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    memcpy(addr, &src, 4);
}

void ip_rt_put(struct rtable *rt)
{
    if (rt)
        dst_release(&rt->dst);
}

int ip_route_output_flow(struct net *net, struct flowi4 *fl4, struct sock *sk, struct rtable **rtp)
{
    struct rtable *rt = __ip_route_output_key(net, fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    // A transport flow passes the IPsec output policy, which may wrap the
    // route or refuse it; with no output policy it has nothing to say.
    if (fl4->flowi4_proto && xfrm_output_may_apply(net, sk)) {
        struct dst_entry *dst = xfrm_lookup_route(net, &rt->dst, fl4, sk, 0);
        if (IS_ERR(dst))
            return (int)PTR_ERR(dst);
        rt = reinterpret_cast<struct rtable *>(dst);
    }
    *rtp = rt;
    return 0;
}

struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *fl4)
{
    struct net_device *dev_out = nullptr;
    unsigned int flags = 0;
    struct fib_result res = {};
    int orig_oif = fl4->flowi4_oif;
    struct rtable *result = nullptr;
    struct rtable **rtp = &result;
    u16 type;
    int err = 0;
    fl4->flowi4_iif = 1;  // the loopback device's index marks a locally made packet
    // The lowest TOS bit asks for an on-link destination.
    if (fl4->flowi4_tos & 1)
        fl4->flowi4_scope = RT_SCOPE_LINK;
    else if (!fl4->flowi4_scope)
        fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_tos &= IPTOS_RT_MASK;
    rcu_read_lock();
    if (fl4->saddr) {
        if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr)) {
            err = -EINVAL;
            goto out;
        }
        if (!fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
            dev_out = __ip_dev_find(net, fl4->saddr, false);
            if (!dev_out) {
                err = -EINVAL;
                goto out;
            }
            fl4->flowi4_oif = dev_out->ifindex;
            goto make_route;
        }
        if (!(fl4->flowi4_flags & 1) && !__ip_dev_find(net, fl4->saddr, false)) {
            err = -EINVAL;
            goto out;
        }
    }
    if (fl4->flowi4_oif) {
        dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
        if (!dev_out) {
            err = -ENODEV;
            goto out;
        }
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) {
            err = -ENETUNREACH;
            goto out;
        }
        if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) ||
            fl4->flowi4_proto == IPPROTO_IGMP) {
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl4->saddr) {
            if (ipv4_is_multicast(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
            else if (!fl4->daddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!fl4->daddr) {
        // Sending to the unspecified address means this host.
        fl4->daddr = fl4->saddr;
        if (!fl4->daddr)
            fl4->daddr = fl4->saddr = htonl(INADDR_LOOPBACK);
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        res.type = RTN_LOCAL;
        goto make_route;
    }
    err = fib_lookup(net, fl4, &res, 0);
    if (err) {
        res.fi = nullptr;
        res.table = nullptr;
        if (fl4->flowi4_oif) {
            // No route, but a device was named: the destination is taken
            // to be on its link.
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            err = 0;
            goto make_route;
        }
        goto out;
    }
    if (res.type == RTN_LOCAL) {
        if (!fl4->saddr) {
            if (res.fi->fib_prefsrc)
                fl4->saddr = res.fi->fib_prefsrc;
            else
                fl4->saddr = fl4->daddr;
        }
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        goto make_route;
    }
    if (!res.prefixlen && res.table && res.table->tb_num_default > 1 && res.type == RTN_UNICAST && !orig_oif)
        fib_select_default(&res);
    if (!fl4->saddr)
        fl4->saddr = FIB_RES_PREFSRC(net, res);
    dev_out = FIB_RES_DEV(res);
    fl4->flowi4_oif = dev_out->ifindex;

make_route: {
    struct in_device *in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev) {
        err = -EINVAL;
        goto out;
    }
    if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) &&
        !conf_either(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET)) {
        err = -EINVAL;
        goto out;
    }
    if (ipv4_is_lbcast(fl4->daddr))
        type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl4->daddr))
        type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl4->daddr)) {
        err = -EINVAL;
        goto out;
    } else
        type = res.type ? res.type : RTN_UNICAST;
    if (dev_out->flags & IFF_LOOPBACK)
        flags |= RTCF_LOCAL;
    bool do_cache = true;
    struct fib_info *fi = res.fi;
    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        // Not joined here: nothing is looped back to local receivers. A
        // joined group's route is not kept, as membership may change.
        if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
            flags &= ~RTCF_LOCAL;
        else
            do_cache = false;
        // Matched only by a route wider than the multicast block (the
        // default one): no gateway of it applies.
        if (fi && res.prefixlen < 4)
            fi = nullptr;
    }
    res.fi = fi;
    struct fib_nh *nh = nullptr;
    struct fnhe *fnhe = nullptr;
    struct rtable *rth = nullptr;
    if (!fi) {
        do_cache = false;
    } else {
        nh = &FIB_RES_NH(res);
        fnhe = find_exception(nh, fl4->daddr);
        if (fnhe) {
            // What the hop learned about this destination has run out:
            // forget it and route as the table says.
            rth = rcu_dereference(fnhe->output_route);
            if (rth && rth->dst.expires && time_after(jiffies, rth->dst.expires)) {
                ip_del_fnhe(nh, fl4->daddr);
                fnhe = nullptr;
                rth = nullptr;
            }
        } else if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
            // The caller picked the next hop itself: the shared slot would
            // hand its route to flows that did not.
            do_cache = false;
        } else {
            rth = READ_ONCE(*this_cpu_ptr(nh->nh_pcpu_rth_output));
        }
        // Routes of one next hop may serve destinations of several kinds
        // (a multicast block and a subnet through the same device share
        // their information), and a route records the device its caller
        // asked for (looped-back packets are matched to sockets by it): a
        // kept route made for another kind or device is replaced.
        if (do_cache && rth && ipv4_rt_valid(rth) && rth->dst.dev == dev_out && rth->rt_type == type &&
            rth->rt_flags == flags && rth->rt_iif == orig_oif) {
            dst_hold(&rth->dst);
            rcu_read_unlock();
            return rth;
        }
    }
    rth = rt_dst_alloc(dev_out, flags, type, conf_either(in_dev, IPV4_DEVCONF_NOPOLICY),
                       conf_either(in_dev, IPV4_DEVCONF_NOXFRM), !do_cache);
    if (!rth) {
        err = -ENOBUFS;
        goto out;
    }
    rth->rt_iif = orig_oif;
    RT_CACHE_STAT_INC(out_slow_tot);
    if (flags & RTCF_LOCAL)
        rth->dst.input = ip_local_deliver;
    if ((type == RTN_MULTICAST || type == RTN_BROADCAST) && (flags & RTCF_LOCAL) &&
        !(dev_out->flags & IFF_LOOPBACK)) {
        rth->dst.output = ip_mc_output;
        RT_CACHE_STAT_INC(out_slow_mc);
    } else if (type == RTN_MULTICAST) {
        rth->dst.output = ip_mc_output;
    }
    rt_set_nexthop(rth, &res, fnhe, fl4->daddr);
    *rtp = rth;
}
out:
    rcu_read_unlock();
    if (err)
        return static_cast<struct rtable *>(ERR_PTR(err));
    return result;
}

namespace {

int rt_fill_info(struct net *net, u32 dst, u32 src, struct flowi4 *fl4, struct sk_buff *skb, u32 portid, u32 seq,
                 int event, bool redirect)
{
    struct rtable *rt = skb_rtable(skb);
    struct nlmsghdr *nlh = ipv4_nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), 0);
    if (!nlh)
        return -EMSGSIZE;
    auto *r = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = 0;
    r->rtm_tos = fl4->flowi4_tos;
    r->rtm_table = RT_TABLE_MAIN;
    r->rtm_type = (unsigned char)rt->rt_type;
    r->rtm_scope = RT_SCOPE_UNIVERSE;
    r->rtm_protocol = RTPROT_UNSPEC;
    r->rtm_flags = (rt->rt_flags & ~0xFFFFu) | RTM_F_CLONED;
    if (rt->rt_flags & RTCF_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;
    if (redirect)
        r->rtm_flags |= 0x01000000;  // the packet would draw a redirect
    long expires = 0;
    u32 metrics[RTAX_MAX];
    if (ipv4_nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN) || ipv4_nla_put_u32(skb, RTA_DST, dst))
        goto fail;
    if (src) {
        r->rtm_src_len = 32;
        if (ipv4_nla_put_u32(skb, RTA_SRC, src))
            goto fail;
    }
    if (rt->dst.dev && ipv4_nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
        goto fail;
    if (!rt->rt_is_input && fl4->saddr != src && ipv4_nla_put_u32(skb, RTA_PREFSRC, fl4->saddr))
        goto fail;
    if (rt->rt_uses_gateway && ipv4_nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway))
        goto fail;
    memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    if (rt->dst.expires && time_after(rt->dst.expires, jiffies)) {
        expires = (long)(rt->dst.expires - jiffies);
        if (rt->rt_pmtu)
            metrics[RTAX_MTU - 1] = rt->rt_pmtu;
    }
    if (rtnetlink_put_metrics(skb, metrics) < 0)
        goto fail;
    if (fl4->flowi4_mark && ipv4_nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
        goto fail;
    if (rt->rt_is_input && ipv4_nla_put_u32(skb, RTA_IIF, (u32)skb->dev->ifindex))
        goto fail;
    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0)
        goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

}  // namespace

// A route query: what route a packet from or to an address would get.
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = &init_net;
    struct nlattr *tb[RTA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(struct rtmsg))
        return -EINVAL;
    int err = nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(struct rtmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct rtmsg)), rtm_ipv4_policy);
    if (err < 0)
        return err;
    auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    struct sk_buff *skb = alloc_skb(3904, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // Room for link and IP headers, with a stand-in IP header.
    skb_reset_mac_header(skb);
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    ip_hdr(skb)->protocol = IPPROTO_ICMP;
    skb_reserve(skb, (int)sizeof(struct iphdr));
    u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
    u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    struct flowi4 fl4 = {};
    fl4.daddr = dst;
    fl4.saddr = src;
    fl4.flowi4_tos = rtm->rtm_tos;
    fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    fl4.flowi4_mark = mark;
    struct rtable *rt = nullptr;
    if (iif) {
        struct net_device *dev = __dev_get_by_index(net, iif);
        if (!dev) {
            err = -ENODEV;
            goto errout_free;
        }
        skb->protocol = htons(ETH_P_IP);
        skb->dev = dev;
        skb->mark = mark;
        local_bh_disable();
        rcu_read_lock();
        err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
        if (!err) {
            // The answer keeps the route past this section.
            if (skb->dst_ref & 1) {
                skb->dst_ref &= ~1ul;
                dst_hold(skb_dst(skb));
            }
            rt = skb_rtable(skb);
            if (rt->dst.error)
                err = -rt->dst.error;
        }
        rcu_read_unlock();
        local_bh_enable();
    } else {
        err = ip_route_output_flow(net, &fl4, nullptr, &rt);
        if (!err)
            skb_dst_set(skb, &rt->dst);
    }
    if (err)
        goto errout_free;
    if (rtm->rtm_flags & RTM_F_NOTIFY)
        rt->rt_flags |= RTCF_NOTIFY;
    err = rt_fill_info(net, dst, src, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE,
                       iif && (IPCB(skb)->flags & IPSKB_DOREDIRECT));
    if (err < 0)
        goto errout_free;
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
errout_free:
    kfree_skb(skb);
    return err;
}

// A device is going away: the routes no cache keeps move to the loopback
// device so that their users let go of it.
void rt_flush_dev(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    if (dev == net->loopback_dev)
        return;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        struct uncached_list *ul = &rt_uncached_lists[cpu];
        spin_lock_bh(&ul->lock);
        struct rtable *rt;
        list_for_each_entry(rt, &ul->head, rt_uncached) {
            if (rt->dst.dev != dev)
                continue;
            rt->dst.dev = net->loopback_dev;
            dev_hold(rt->dst.dev);
            dev_put(dev);
        }
        spin_unlock_bh(&ul->lock);
    }
}

namespace {

// A route towards another host for a received packet: out through the
// next hop's device, asking for a redirect when the packet leaves by the
// device it came in on and its sender could reach the next hop directly.
int ip_mkroute_forward(struct sk_buff *skb, const struct fib_result *res, struct in_device *in_dev, u32 daddr,
                       u32 saddr, u8 tos)
{
    struct net_device *out = FIB_RES_DEV(*res);
    struct in_device *out_dev = out ? __in_dev_get_rcu(out) : nullptr;
    if (!out_dev) {
        if (net_ratelimit())
            printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    u32 itag;
    int err = fib_validate_source(skb, saddr, daddr, tos, out->ifindex, in_dev->dev, in_dev, &itag);
    if (err < 0) {
        RT_CACHE_STAT_INC(in_martian_src);
        return err;
    }
    bool do_cache = res->fi && !itag;
    if (out_dev == in_dev && err && conf_either(in_dev, IPV4_DEVCONF_SEND_REDIRECTS) &&
        skb->protocol == htons(ETH_P_IP) &&
        (conf_either(out_dev, IPV4_DEVCONF_SHARED_MEDIA) || inet_addr_onlink(out_dev, saddr, FIB_RES_GW(*res))))
        IPCB(skb)->flags |= IPSKB_DOREDIRECT;
    // Proxy ARP answers for the other side of the link only: a request
    // that would go back out where it came from is for this link itself.
    if (skb->protocol != htons(ETH_P_IP) && out_dev == in_dev &&
        !ipv4_devconf_get(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN))
        return -EINVAL;
    // The route is kept by the next hop, or by what the hop learned about
    // this destination (a redirect or a smaller path MTU).
    struct fib_nh *nh = res->fi ? &FIB_RES_NH(*res) : nullptr;
    struct fnhe *fnhe = nh ? find_exception(nh, daddr) : nullptr;
    if (do_cache) {
        struct rtable *rth;
        if (fnhe) {
            rth = rcu_dereference(fnhe->input_route);
            if (rth && rth->dst.expires && time_after(jiffies, rth->dst.expires)) {
                ip_del_fnhe(nh, daddr);
                fnhe = nullptr;
                rth = READ_ONCE(nh->nh_rth_input);
            }
        } else {
            rth = READ_ONCE(nh->nh_rth_input);
        }
        if (rth && ipv4_rt_valid(rth) && rth->dst.dev == out && rth->dst.input == ip_forward) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    struct rtable *rth = rt_dst_alloc(out, 0, res->type, ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY),
                                      ipv4_devconf_get(out_dev, IPV4_DEVCONF_NOXFRM), !do_cache);
    if (!rth)
        return -ENOBUFS;
    rth->rt_is_input = 1;
    rth->dst.input = ip_forward;
    RT_CACHE_STAT_INC(in_slow_tot);
    rt_set_nexthop(rth, res, fnhe, daddr);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

}  // namespace

int ip_route_input_noref(struct sk_buff *skb, u32 daddr, u32 saddr, u8 tos, struct net_device *dev)
{
    struct net *net = dev_net(dev);
    struct in_device *in_dev;
    struct fib_result res = {};
    unsigned int flags = 0;
    u16 type;
    int err = -EINVAL;
    rcu_read_lock();
    in_dev = __in_dev_get_rcu(dev);
    if (ipv4_is_multicast(daddr)) {
        // Only groups the device has joined (and whose filter admits the
        // source) are taken in.
        if (!in_dev || !ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol))
            goto out;
        if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != htons(ETH_P_IP))
            goto out;
        if (ipv4_is_loopback(saddr) && !conf_either(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
            goto out;
        if (ipv4_is_zeronet(saddr)) {
            // An unconfigured host may speak only to the link's own groups.
            if (!ipv4_is_local_multicast(daddr))
                goto out;
        } else {
            u32 itag;
            err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
            if (err < 0)
                goto out;
        }
        type = RTN_MULTICAST;
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        goto local_input;
    }
    if (!in_dev)
        goto out;
    // Martian sources are never accepted.
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto martian_source;
    if (ipv4_is_lbcast(daddr) || (!saddr && !daddr))
        goto brd_input;
    if (ipv4_is_zeronet(saddr))
        goto martian_source;
    if (ipv4_is_zeronet(daddr))
        goto martian_destination;
    // The loopback block belongs to this host: from outside (any device
    // but the loopback one), only with "route_localnet".
    if (!(dev->flags & IFF_LOOPBACK) && !conf_either(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET)) {
        if (ipv4_is_loopback(daddr))
            goto martian_destination;
        if (ipv4_is_loopback(saddr))
            goto martian_source;
    }
    {
        struct flowi4 fl4 = {};
        fl4.flowi4_iif = dev->ifindex;
        fl4.flowi4_mark = skb->mark;
        fl4.daddr = daddr;
        fl4.saddr = saddr;
        fl4.flowi4_tos = tos;
        fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
        err = fib_lookup(net, &fl4, &res, 0);
    }
    if (err) {
        IP_INC_STATS(IPSTATS_MIB_INNOROUTES);
        if (!ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING))
            err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res.type == RTN_BROADCAST)
        goto brd_input;
    if (res.type == RTN_LOCAL) {
        u32 itag;
        err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
        type = RTN_LOCAL;
        goto local_input;
    }
    if (!ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING)) {
        // Not forwarded by this host: the packet is answered as unreachable.
        err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res.type != RTN_UNICAST)
        goto martian_destination;
    err = ip_mkroute_forward(skb, &res, in_dev, daddr, saddr, tos);
    goto out;

brd_input:
    if (skb->protocol != htons(ETH_P_IP)) {
        err = -EINVAL;
        goto out;
    }
    if (!ipv4_is_zeronet(saddr)) {
        u32 itag;
        err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
    }
    res.fi = nullptr;
    type = RTN_BROADCAST;
    RT_CACHE_STAT_INC(in_brd);
    flags |= RTCF_BROADCAST;
    goto local_input;

no_route:
    RT_CACHE_STAT_INC(in_no_route);
    res.fi = nullptr;
    type = RTN_UNREACHABLE;

local_input: {
    // Routes to this host's own addresses are kept by their next hop and
    // lent to later packets; multicast, broadcast and error routes are not.
    bool do_cache = res.fi && type == RTN_LOCAL;
    struct fib_nh *nh = do_cache ? &FIB_RES_NH(res) : nullptr;
    if (nh) {
        struct rtable *rth = READ_ONCE(nh->nh_rth_input);
        if (rth && ipv4_rt_valid(rth) && rth->dst.input == ip_local_deliver) {
            skb_dst_set_noref(skb, &rth->dst);
            err = 0;
            goto out;
        }
    }
    struct rtable *rth = rt_dst_alloc(net->loopback_dev, flags | RTCF_LOCAL, type,
                                      ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY), false, !do_cache);
    if (!rth) {
        err = -ENOBUFS;
        goto out;
    }
    rth->dst.output = ip_rt_bug;
    rth->rt_is_input = 1;
    rth->dst.input = ip_local_deliver;
    if (type == RTN_MULTICAST)
        RT_CACHE_STAT_INC(in_slow_mc);
    else
        RT_CACHE_STAT_INC(in_slow_tot);
    if (type == RTN_UNREACHABLE) {
        // Answered by ip_error, which rate-limits the ICMP error.
        rth->dst.input = ip_error;
        rth->dst.error = (short)-err;
        rth->rt_flags &= ~RTCF_LOCAL;
    }
    rt_set_nexthop(rth, &res, nullptr, 0);
    skb_dst_set(skb, &rth->dst);
    err = 0;
    goto out;
}
martian_destination:
    RT_CACHE_STAT_INC(in_martian_dst);
    err = -EINVAL;
    goto out;
martian_source:
    err = -EINVAL;
martian_source_keep_err:
    RT_CACHE_STAT_INC(in_martian_src);
out:
    rcu_read_unlock();
    return err;
}

struct fnhe *find_exception(struct fib_nh *nh, u32 daddr)
{
    struct fnhe_hash_bucket *hash = rcu_dereference(nh->exceptions);
    if (!hash)
        return nullptr;
    for (struct fnhe *fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe; fnhe = rcu_dereference(fnhe->next))
        if (fnhe->daddr == daddr)
            return fnhe;
    return nullptr;
}

void update_or_create_fnhe(struct fib_nh *nh, u32 daddr, u32 gw, u32 pmtu, unsigned long expires)
{
    u32 hval = fnhe_hashfun(daddr);
    spin_lock_bh(&fnhe_lock);
    struct fnhe_hash_bucket *hash = nh->exceptions;
    struct fnhe *fnhe;
    int depth = 0;
    if (!hash) {
        hash = static_cast<struct fnhe_hash_bucket *>(kzalloc(FNHE_HASH_SIZE * sizeof(*hash), GFP_ATOMIC));
        if (!hash)
            goto out;
        rcu_assign_pointer(nh->exceptions, hash);
    }
    hash += hval;
    for (fnhe = hash->chain; fnhe; fnhe = fnhe->next) {
        if (fnhe->daddr == daddr)
            break;
        depth++;
    }
    if (fnhe) {
        if (gw)
            fnhe->gw = gw;
        if (pmtu) {
            fnhe->pmtu = pmtu;
            fnhe->expires = expires ? expires : 1;
        }
        if (fnhe->input_route)
            fill_route_from_fnhe(fnhe->input_route, fnhe);
        if (fnhe->output_route)
            fill_route_from_fnhe(fnhe->output_route, fnhe);
    } else {
        if (depth > FNHE_RECLAIM_DEPTH) {
            fnhe = fnhe_oldest(hash);
        } else {
            fnhe = static_cast<struct fnhe *>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
            if (!fnhe)
                goto out;
            fnhe->next = hash->chain;
            rcu_assign_pointer(hash->chain, fnhe);
        }
        fnhe->genid = fnhe_genid(nh->nh_parent ? nh->nh_parent->fib_net : &init_net);
        fnhe->daddr = daddr;
        fnhe->gw = gw;
        fnhe->pmtu = pmtu;
        fnhe->expires = expires;
        // Routes kept on the hop do not know the exception: users look
        // again and find it.
        struct rtable *rt = READ_ONCE(nh->nh_rth_input);
        if (rt)
            rt->dst.obsolete = DST_OBSOLETE_KILL;
        int cpu;
        for_each_possible_cpu(cpu) {
            rt = READ_ONCE(*per_cpu_ptr(nh->nh_pcpu_rth_output, cpu));
            if (rt)
                rt->dst.obsolete = DST_OBSOLETE_KILL;
        }
    }
    fnhe->stamp = jiffies;
out:
    spin_unlock_bh(&fnhe_lock);
}

void ip_del_fnhe(struct fib_nh *nh, u32 daddr)
{
    spin_lock_bh(&fnhe_lock);
    struct fnhe_hash_bucket *hash = nh->exceptions;
    if (hash) {
        struct fnhe **fnhe_p = &hash[fnhe_hashfun(daddr)].chain;
        for (struct fnhe *fnhe = *fnhe_p; fnhe; fnhe_p = &fnhe->next, fnhe = *fnhe_p) {
            if (fnhe->daddr == daddr) {
                rcu_assign_pointer(*fnhe_p, fnhe->next);
                fnhe_flush_routes(fnhe);
                call_rcu(&fnhe->rcu, fnhe_free_rcu);
                break;
            }
        }
    }
    spin_unlock_bh(&fnhe_lock);
}

// The hop's information is dead: its exceptions and their routes go (the
// routes hold the information). The table itself goes with the
// information, after readers are done with both.
void fib_nh_free_exceptions(struct fib_nh *nh, bool free_table)
{
    spin_lock_bh(&fnhe_lock);
    struct fnhe_hash_bucket *hash = nh->exceptions;
    if (free_table)
        RCU_INIT_POINTER(nh->exceptions, nullptr);
    if (hash) {
        for (int i = 0; i < FNHE_HASH_SIZE; i++) {
            struct fnhe *fnhe = hash[i].chain;
            while (fnhe) {
                struct fnhe *next = fnhe->next;
                fnhe_flush_routes(fnhe);
                call_rcu(&fnhe->rcu, fnhe_free_rcu);
                fnhe = next;
            }
            RCU_INIT_POINTER(hash[i].chain, nullptr);
        }
    }
    spin_unlock_bh(&fnhe_lock);
    if (free_table)
        kfree(hash);
}

// What the route flush setting does to learned facts: each is reset the
// next time a route is bound to it.
void rt_flush_exceptions(struct net *net) { atomic_inc(&net->fnhe_genid); }

struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    return ipv4_rt_valid(rt) ? dst : nullptr;
}

void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
    struct flowi4 fl4;
    ip_rt_build_flow_key(&fl4, sk, skb);
    __ip_rt_update_pmtu(reinterpret_cast<struct rtable *>(dst), &fl4, mtu);
}

void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags)
{
    const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    struct flowi4 fl4;
    if (!mark && sysctl_fwmark_reflect)
        mark = skb->mark;
    build_flow_key(&fl4, nullptr, iph, oif, RT_TOS(iph->tos), protocol, mark, flow_flags);
    struct rtable *rt;
    if (!ip_route_output_flow(net, &fl4, nullptr, &rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
}

void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
    struct inet_sock *inet = inet_sk(sk);
    const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    struct flowi4 fl4;
    bool is_new = false;
    bh_lock_sock(sk);
    // Socks that send at the device MTU, or leave the choice to nobody,
    // take no advice.
    if (inet->pmtudisc == 4 || inet->pmtudisc == 5)
        goto out;
    {
        struct dst_entry *odst = inet->sk.sk_dst_cache;
        if (sock_owned_by_user(sk) || !odst) {
            build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
            if (!fl4.flowi4_mark && sysctl_fwmark_reflect)
                fl4.flowi4_mark = skb->mark;
            struct rtable *rt;
            if (!ip_route_output_flow(sock_net(sk), &fl4, sk, &rt)) {
                __ip_rt_update_pmtu(rt, &fl4, mtu);
                ip_rt_put(rt);
            }
            goto out;
        }
        build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
        auto *rt = reinterpret_cast<struct rtable *>(odst);
        if (odst->obsolete && !ipv4_dst_check(odst, 0)) {
            if (ip_route_output_flow(sock_net(sk), &fl4, sk, &rt))
                goto out;
            is_new = true;
        }
        __ip_rt_update_pmtu(reinterpret_cast<struct rtable *>(rt->dst.path ? rt->dst.path : &rt->dst), &fl4, mtu);
        if (!ipv4_dst_check(&rt->dst, 0)) {
            if (is_new)
                dst_release(&rt->dst);
            build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
            if (ip_route_output_flow(sock_net(sk), &fl4, sk, &rt)) {
                is_new = false;
                goto out;
            }
            is_new = true;
        }
        // The sock's reference on its old route goes with the swap.
        if (is_new)
            dst_release(xchg(&inet->sk.sk_dst_cache, &rt->dst));
    }
out:
    bh_unlock_sock(sk);
}

void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
    struct flowi4 fl4;
    ip_rt_build_flow_key(&fl4, sk, skb);
    __ip_do_redirect(reinterpret_cast<struct rtable *>(dst), skb, &fl4, true);
}

void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags)
{
    const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    struct flowi4 fl4;
    build_flow_key(&fl4, nullptr, iph, oif, RT_TOS(iph->tos), protocol, mark, flow_flags);
    struct rtable *rt;
    if (!ip_route_output_flow(net, &fl4, nullptr, &rt)) {
        rcu_read_lock();
        __ip_do_redirect(rt, skb, &fl4, false);
        rcu_read_unlock();
        ip_rt_put(rt);
    }
}

void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
    const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    struct flowi4 fl4;
    build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
    struct rtable *rt;
    if (!ip_route_output_flow(sock_net(sk), &fl4, sk, &rt)) {
        rcu_read_lock();
        __ip_do_redirect(rt, skb, &fl4, false);
        rcu_read_unlock();
        ip_rt_put(rt);
    }
}

// A forwarded packet leaves by the device it came in on: tell its sender
// the better first hop, less and less often, and not at all after
// redirect_number redirects until it has been quiet for a while.
void ip_rt_send_redirect(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !conf_either(in_dev, IPV4_DEVCONF_SEND_REDIRECTS)) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    struct net *net = dev_net(rt->dst.dev);
    u32 gw = rt->rt_gateway ? rt->rt_gateway : ip_hdr(skb)->daddr;
    struct inet_peer *peer = inet_getpeer_v4(inet_peer_base_of(net), ip_hdr(skb)->saddr, 1);
    if (!peer) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        return;
    }
    unsigned long now = jiffies;
    if (time_after(now, peer->token_time + (unsigned long)ip_rt_redirect_silence))
        peer->tokens = 0;
    if (peer->tokens >= (u32)ip_rt_redirect_number) {
        peer->token_time = now;
    } else if (peer->tokens == 0 ||
               time_after(now, peer->token_time + ((unsigned long)ip_rt_redirect_load << peer->tokens))) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        peer->token_time = now;
        ++peer->tokens;
    }
    inet_putpeer(peer);
}

// The input function of an unreachable route: a host that forwards
// answers with ICMP, at most at the error rate per source; one that does
// not only counts the packet.
int ip_error(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
    int code;
    if (!in_dev || !ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING)) {
        switch (rt->dst.error) {
        case EHOSTUNREACH:
            IP_INC_STATS(IPSTATS_MIB_INADDRERRORS);
            break;
        case ENETUNREACH:
            IP_INC_STATS(IPSTATS_MIB_INNOROUTES);
            break;
        }
        goto out;
    }
    switch (rt->dst.error) {
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        IP_INC_STATS(IPSTATS_MIB_INNOROUTES);
        break;
    case EACCES:
        code = 13;  // communication administratively filtered
        break;
    default:
        goto out;
    }
    {
        struct inet_peer *peer = inet_getpeer_v4(inet_peer_base_of(dev_net(rt->dst.dev)), ip_hdr(skb)->saddr, 1);
        bool send = true;
        if (peer) {
            unsigned long now = jiffies;
            unsigned long tokens = peer->tokens + (now - peer->token_time);
            if (tokens > (unsigned long)ip_rt_error_burst)
                tokens = (unsigned long)ip_rt_error_burst;
            peer->token_time = now;
            send = false;
            if (tokens >= (unsigned long)ip_rt_error_cost) {
                tokens -= (unsigned long)ip_rt_error_cost;
                send = true;
            }
            peer->tokens = (u32)tokens;
            inet_putpeer(peer);
        }
        if (send)
            icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
out:
    kfree_skb(skb);
    return 0;
}

// Identifiers: a counter per hash bucket, with the time it was last used.
// A bucket idle for a while skips a random number of values, so the next
// identifier says little about how much was sent.
struct ip_ident_bucket {
    atomic_t id;
    u32 stamp32;
};
constexpr unsigned int IP_IDENTS_SZ = 2048;
struct ip_ident_bucket *ip_idents;
u32 ip_idents_hashrnd;

u32 ip_idents_reserve(u32 hash, int segs)
{
    struct ip_ident_bucket *bucket = &ip_idents[hash % IP_IDENTS_SZ];
    u32 old = READ_ONCE(bucket->stamp32);
    u32 now = (u32)jiffies;
    u32 delta = 0;
    if (old != now && cmpxchg(&bucket->stamp32, old, now) == old)
        delta = (u32)(((u64)prandom_u32() * (now - old)) >> 32);
    return (u32)atomic_add_return((int)(segs + delta), &bucket->id) - (u32)segs;
}

void __ip_select_ident(struct net *, struct iphdr *iph, int segs)
{
    u32 hash = jhash_3words(iph->daddr, iph->saddr, iph->protocol, seed_once(&ip_idents_hashrnd));
    u32 id = ip_idents_reserve(hash, segs);
    iph->id = htons((u16)id);
}

struct rt_cache_stat *rt_cache_stat_cpu(int cpu) { return per_cpu_ptr(&rt_cache_stats, cpu); }

}  // extern "C"

namespace {

// /proc/net/rt_cache: the routes are kept by their next hops now, so only
// the old header is left for readers that expect the file.
int rt_cache_seq_show(struct seq_file *seq, void *)
{
    seq_printf(seq, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
               "HHUptod\tSpecDst");
    return 0;
}

int rt_cache_seq_open(struct inode *inode, struct file *file) { return single_open(file, rt_cache_seq_show, nullptr); }

const struct file_operations rt_cache_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt_cache_seq_open,
    .release = single_release,
};

// /proc/net/stat/rt_cache: a header, then one line per possible processor.
// Position n > 0 stands for processor n - 1 or the next possible one after.
void *rt_cpu_seq_at(loff_t *pos)
{
    for (int cpu = (int)*pos - 1; cpu < (int)nr_cpu_ids; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        return per_cpu_ptr(&rt_cache_stats, cpu);
    }
    return nullptr;
}

void *rt_cpu_seq_start(struct seq_file *, loff_t *pos) { return *pos == 0 ? SEQ_START_TOKEN : rt_cpu_seq_at(pos); }

void *rt_cpu_seq_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    void *v = rt_cpu_seq_at(pos);
    if (!v)
        *pos = nr_cpu_ids + 1;
    return v;
}

void rt_cpu_seq_stop(struct seq_file *, void *) {}

int rt_cpu_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src "
                        " out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
                        "in_hlist_search out_hlist_search\n");
        return 0;
    }
    auto *st = static_cast<struct rt_cache_stat *>(v);
    seq_printf(seq,
               "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
               (unsigned int)percpu_counter_sum(&ipv4_dst_ops.pcpuc_entries), 0u, st->in_slow_tot, st->in_slow_mc,
               st->in_no_route, st->in_brd, st->in_martian_dst, st->in_martian_src, 0u, st->out_slow_tot,
               st->out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
    return 0;
}

const struct seq_operations rt_cpu_seq_ops = {
    .start = rt_cpu_seq_start,
    .stop = rt_cpu_seq_stop,
    .next = rt_cpu_seq_next,
    .show = rt_cpu_seq_show,
};

int rt_cpu_seq_open(struct inode *, struct file *file) { return seq_open(file, &rt_cpu_seq_ops); }

const struct file_operations rt_cpu_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt_cpu_seq_open,
    .release = seq_release,
};

int ip_rt_do_proc_init(struct net *net)
{
    if (!proc_create("rt_cache", 0444, net->proc_net, &rt_cache_seq_fops))
        return -ENOMEM;
    if (!proc_create("rt_cache", 0444, net->proc_net_stat, &rt_cpu_seq_fops)) {
        remove_proc_entry("rt_cache", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void ip_rt_do_proc_exit(struct net *net)
{
    remove_proc_entry("rt_cache", net->proc_net_stat);
    remove_proc_entry("rt_cache", net->proc_net);
}

// /proc/sys/net/ipv4/route: the route layer's tunables.
#define RT_INT(name, var, handler) \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .proc_handler = handler}
struct ctl_table ipv4_route_table[] = {
    {.procname = "gc_thresh", .data = &ipv4_dst_ops.gc_thresh, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    RT_INT("max_size", ip_rt_max_size, proc_dointvec),
    RT_INT("gc_min_interval", ip_rt_gc_min_interval, proc_dointvec_jiffies),
    RT_INT("gc_min_interval_ms", ip_rt_gc_min_interval, proc_dointvec_ms_jiffies),
    RT_INT("gc_timeout", ip_rt_gc_timeout, proc_dointvec_jiffies),
    RT_INT("gc_interval", ip_rt_gc_interval, proc_dointvec_jiffies),
    RT_INT("redirect_load", ip_rt_redirect_load, proc_dointvec),
    RT_INT("redirect_number", ip_rt_redirect_number, proc_dointvec),
    RT_INT("redirect_silence", ip_rt_redirect_silence, proc_dointvec),
    RT_INT("error_cost", ip_rt_error_cost, proc_dointvec),
    RT_INT("error_burst", ip_rt_error_burst, proc_dointvec),
    RT_INT("gc_elasticity", ip_rt_gc_elasticity, proc_dointvec),
    RT_INT("mtu_expires", ip_rt_mtu_expires, proc_dointvec_jiffies),
    RT_INT("min_pmtu", ip_rt_min_pmtu, proc_dointvec),
    RT_INT("min_adv_mss", ip_rt_min_advmss, proc_dointvec),
    {},
};
#undef RT_INT

// Writing anything to "flush" drops every kept route and what next hops
// learned; there is nothing to read.
int ipv4_sysctl_rtcache_flush(struct ctl_table *table, int write, void *, size_t *, loff_t *)
{
    if (!write)
        return -EINVAL;
    auto *net = static_cast<struct net *>(table->extra1);
    rt_cache_flush(net);
    rt_flush_exceptions(net);
    return 0;
}

struct ctl_table ipv4_route_flush_table[] = {
    {.procname = "flush", .maxlen = sizeof(int), .mode = 0200, .proc_handler = ipv4_sysctl_rtcache_flush},
    {},
};

struct ctl_table_header *ipv4_route_flush_hdr;

int sysctl_route_net_init(struct net *net)
{
    ipv4_route_flush_table[0].extra1 = net;
    ipv4_route_flush_hdr = register_net_sysctl(net, "net/ipv4/route", ipv4_route_flush_table);
    return ipv4_route_flush_hdr ? 0 : -ENOMEM;
}

void sysctl_route_net_exit(struct net *)
{
    unregister_net_sysctl_table(ipv4_route_flush_hdr);
    ipv4_route_flush_hdr = nullptr;
}

}  // namespace

extern "C" {

// The route tunables, made while IPv4 starts.
void __init ip_static_sysctl_init(void) { register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table); }

// Route and exception generations start at 0; the device-address one is
// random, so a next hop's cached source never matches by chance.
static int rt_genid_init(struct net *net)
{
    atomic_set(&rt_genid_ipv4, 0);
    atomic_set(&net->fnhe_genid, 0);
    atomic_set(&net->ipv4_dev_addr_genid, (int)prandom_u32());
    return 0;
}

int __init ip_rt_init(void)
{
    ip_idents = static_cast<struct ip_ident_bucket *>(kmalloc(IP_IDENTS_SZ * sizeof(*ip_idents), GFP_KERNEL));
    if (!ip_idents)
        panic("IP: failed to allocate ip_idents\n");
    get_random_bytes(ip_idents, (int)(IP_IDENTS_SZ * sizeof(*ip_idents)));

    ipv4_dst_ops.kmem_cachep =
        kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
    if (percpu_counter_init(&ipv4_dst_ops.pcpuc_entries, 0, GFP_KERNEL))
        panic("IP: failed to allocate ipv4_dst_ops counter\n");
    if (percpu_counter_init(&ipv4_dst_blackhole_ops.pcpuc_entries, 0, GFP_KERNEL))
        panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");
    dst_init();
    for (auto &ul : rt_uncached_lists) {
        spin_lock_init(&ul.lock);
        INIT_LIST_HEAD(&ul.head);
    }
    ipv4_dst_ops.gc_thresh = ~0u;
    ip_rt_max_size = INT_MAX;
    devinet_init();
    ip_fib_init();
    static struct pernet_operations ip_rt_proc_ops = {};
    ip_rt_proc_ops.init = ip_rt_do_proc_init;
    ip_rt_proc_ops.exit = ip_rt_do_proc_exit;
    if (register_pernet_subsys(&ip_rt_proc_ops))
        printk(KERN_ERR "IPv4: Unable to create route proc files\n");
    xfrm_init();
    xfrm4_init();
    static struct pernet_operations sysctl_route_ops = {};
    sysctl_route_ops.init = sysctl_route_net_init;
    sysctl_route_ops.exit = sysctl_route_net_exit;
    register_pernet_subsys(&sysctl_route_ops);
    static struct pernet_operations rt_genid_ops = {};
    rt_genid_ops.init = rt_genid_init;
    register_pernet_subsys(&rt_genid_ops);
    static struct pernet_operations ipv4_inetpeer_ops = {};
    ipv4_inetpeer_ops.init = ipv4_inetpeer_init;
    ipv4_inetpeer_ops.exit = ipv4_inetpeer_exit;
    if (register_pernet_subsys(&ipv4_inetpeer_ops))
        panic("IP: failed to set up the peer tree\n");
    return 0;
}

}  // extern "C"
