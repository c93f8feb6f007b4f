// IPv4 route lookup: output routes for what the host sends and input
// routes for what it receives, built from the forwarding-table result and
// kept on the next hop until the table changes (a generation count).
#include "ipv4_internal.h"

#include <net/igmp.h>

#include <net/inetpeer.h>
#include <vexlo/jiffies.h>

#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {
atomic_t rt_genid_ipv4;
int ip_rt_min_pmtu = 512 + 20 + 20;
}

namespace {

unsigned int ipv4_mtu(const struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<const struct rtable *>(dst);
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, rt->dst.expires))
        mtu = dst_metric(dst, RTAX_MTU);
    if (mtu)
        return mtu;
    mtu = dst->dev->mtu;
    return mtu < 0xFFF0 ? mtu : 0xFFF0;
}

void ipv4_dst_destroy(struct dst_entry *dst)
{
    auto *rt = reinterpret_cast<struct rtable *>(dst);
    if (!dst_metrics_read_only(dst))
        __dst_destroy_metrics_generic(dst, dst->_metrics);
    // The route kept its information (and so its metrics array) alive.
    if (rt->rt_fi)
        fib_info_put(rt->rt_fi);
}

// The next hop never answered: the sender learns the host is unreachable.
void ipv4_link_failure(struct sk_buff *skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    struct rtable *rt = skb_rtable(skb);
    if (rt)
        rt->dst.expires = 0;
}

}  // namespace

extern "C" {
int ip_rt_error_cost = HZ;       // ICMP error tokens one answer costs
int ip_rt_error_burst = 5 * HZ;  // and the most a source saves up
}

namespace {

// Route metrics are the route information's, shared and never written:
// what a path learns is kept in the route itself.
u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }

struct dst_ops ipv4_dst_ops = {
    .family = AF_INET,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .link_failure = ipv4_link_failure,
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

struct rtable *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool nocache)
{
    auto *rt = static_cast<struct rtable *>(
        dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, (unsigned short)(nocache ? DST_NOCACHE : 0)));
    if (!rt)
        return nullptr;
    rt->rt_genid = rt_genid();
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->dst.output = ip_output;
    if (flags & RTCF_LOCAL)
        rt->dst.input = ip_local_deliver;
    return rt;
}

// Route information held by the route: metrics come from it.
void rt_set_nexthop(struct rtable *rt, const struct fib_result *res)
{
    if (!res->fi)
        return;
    struct fib_nh *nh = &FIB_RES_NH(*res);
    if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
        rt->rt_gateway = nh->nh_gw;
        rt->rt_uses_gateway = 1;
    }
    atomic_inc(&res->fi->fib_clntref);
    rt->rt_fi = res->fi;
    dst_init_metrics(&rt->dst, res->fi->fib_metrics, true);
}

}  // namespace

extern "C" {

void rt_cache_flush(struct net *) { atomic_inc(&rt_genid_ipv4); }

// Group membership changed: cached routes may have decided on the old set.
void ip_rt_multicast_event(struct in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// A route a next hop kept: let go once readers that may still find it
// are done, then destroyed or left to the collector.
void rt_free(struct rtable *rt) { call_rcu(&rt->dst.rcu_head, rt_free_rcu); }

void ip_rt_put(struct rtable *rt)
{
    if (rt)
        dst_release(&rt->dst);
}

int ip_route_output_flow(struct net *net, struct flowi4 *fl4, struct sock *, struct rtable **rtp)
{
    struct net_device *dev_out = nullptr;
    unsigned int flags = 0;
    struct fib_result res = {};
    u16 type;
    int err = 0;
    fl4->flowi4_iif = 1;  // the loopback device's index marks a locally made packet
    fl4->flowi4_tos &= IPTOS_TOS_MASK;
    if (!fl4->flowi4_scope)
        fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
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
        if (ipv4_is_lbcast(fl4->daddr) || ipv4_is_multicast(fl4->daddr)) {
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
    dev_out = FIB_RES_DEV(res);
    fl4->flowi4_oif = dev_out->ifindex;
    if (!fl4->saddr) {
        if (res.fi->fib_prefsrc)
            fl4->saddr = res.fi->fib_prefsrc;
        else
            fl4->saddr = inet_select_addr(dev_out, FIB_RES_GW(res), res.fi->fib_nh->nh_scope);
    }

make_route:
    if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK)) {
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
    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        res.fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        // Not joined here: nothing is looped back to local receivers.
        struct in_device *in_dev = __in_dev_get_rcu(dev_out);
        if (!in_dev || !ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
            flags &= ~RTCF_LOCAL;
        res.fi = nullptr;
    }
    {
        // A route through a next hop is kept there for the next send.
        struct fib_nh *nh = res.fi && type == RTN_UNICAST ? &FIB_RES_NH(res) : nullptr;
        struct rtable *rth = nullptr;
        if (nh) {
            rth = READ_ONCE(nh->nh_rth_output);
            if (rth && rth->rt_genid == rt_genid() && rth->dst.dev == dev_out) {
                dst_hold(&rth->dst);
                *rtp = rth;
                rcu_read_unlock();
                return 0;
            }
        }
        rth = rt_dst_alloc(dev_out, flags, type, !nh);
        if (!rth) {
            err = -ENOBUFS;
            goto out;
        }
        rth->rt_iif = fl4->flowi4_oif;
        if (flags & RTCF_LOCAL)
            rth->dst.input = ip_local_deliver;
        if (type == RTN_MULTICAST)
            rth->dst.output = ip_mc_output;
        rt_set_nexthop(rth, &res);
        if (nh) {
            // The next hop keeps it without a reference of its own.
            struct rtable *old = xchg(&nh->nh_rth_output, rth);
            if (old)
                rt_free(old);
        }
        *rtp = rth;
    }
out:
    rcu_read_unlock();
    return err;
}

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
    if (!in_dev)
        goto out;
    // Martian sources are never accepted.
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto out;
    if (ipv4_is_lbcast(daddr) || (!saddr && !daddr)) {
        type = RTN_BROADCAST;
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        goto local_input;
    }
    if (ipv4_is_multicast(daddr)) {
        // Only groups the device has joined (and whose filter admits the
        // source) are taken in.
        if (!ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol))
            goto out;
        type = RTN_MULTICAST;
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        goto local_input;
    }
    if (ipv4_is_zeronet(saddr) || ipv4_is_zeronet(daddr))
        goto out;
    if (!(dev->flags & IFF_LOOPBACK) && (ipv4_is_loopback(daddr) || ipv4_is_loopback(saddr)))
        goto out;
    {
        struct flowi4 fl4 = {};
        fl4.flowi4_iif = dev->ifindex;
        fl4.daddr = daddr;
        fl4.saddr = saddr;
        fl4.flowi4_tos = tos;
        fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
        err = fib_lookup(net, &fl4, &res, 0);
    }
    if (err) {
        IP_INC_STATS(IPSTATS_MIB_INNOROUTES);
        type = RTN_UNREACHABLE;
        res.fi = nullptr;
        goto no_route;
    }
    if (res.type == RTN_BROADCAST) {
        type = RTN_BROADCAST;
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        goto local_input;
    }
    if (res.type == RTN_LOCAL) {
        type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto local_input;
    }
    // Forwarding is not done by this host: the packet is answered as
    // unreachable.
    type = RTN_UNREACHABLE;
    err = -EHOSTUNREACH;
no_route: {
    struct rtable *rth = rt_dst_alloc(net->loopback_dev, 0, type, true);
    if (!rth) {
        err = -ENOBUFS;
        goto out;
    }
    rth->rt_is_input = 1;
    rth->rt_iif = dev->ifindex;
    rth->dst.input = ip_error;
    rth->dst.output = ip_rt_bug;
    rth->dst.error = (short)-err;
    skb_dst_set(skb, &rth->dst);
    err = 0;
    goto out;
}
local_input: {
    struct fib_nh *nh = res.fi && type == RTN_LOCAL ? &FIB_RES_NH(res) : nullptr;
    struct rtable *rth = nh ? READ_ONCE(nh->nh_rth_input) : nullptr;
    if (rth && rth->rt_genid == rt_genid()) {
        skb_dst_set_noref(skb, &rth->dst);
        err = 0;
        goto out;
    }
    rth = rt_dst_alloc(net->loopback_dev, flags | RTCF_LOCAL, type, !nh);
    if (!rth) {
        err = -ENOBUFS;
        goto out;
    }
    rth->dst.output = ip_rt_bug;
    rth->rt_is_input = 1;
    rth->rt_iif = dev->ifindex;
    rth->dst.input = ip_local_deliver;
    rt_set_nexthop(rth, &res);
    if (nh) {
        // The next hop keeps the route; this buffer has the reference,
        // later ones borrow it.
        struct rtable *old = xchg(&nh->nh_rth_input, rth);
        if (old)
            rt_free(old);
    }
    skb_dst_set(skb, &rth->dst);
    err = 0;
}
out:
    rcu_read_unlock();
    return err;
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
            unsigned long tokens = peer->rate_tokens + (now - peer->rate_last);
            if (tokens > (unsigned long)ip_rt_error_burst)
                tokens = (unsigned long)ip_rt_error_burst;
            peer->rate_last = now;
            send = false;
            if (tokens >= (unsigned long)ip_rt_error_cost) {
                tokens -= (unsigned long)ip_rt_error_cost;
                send = true;
            }
            peer->rate_tokens = (u32)tokens;
            inet_putpeer(peer);
        }
        if (send)
            icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
out:
    kfree_skb(skb);
    return 0;
}

int __init ip_rt_init(void)
{
    ipv4_dst_ops.kmem_cachep =
        kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (percpu_counter_init(&ipv4_dst_ops.pcpuc_entries, 0, GFP_KERNEL))
        panic("IP: failed to allocate ipv4_dst_ops counter\n");
    dst_init();
    atomic_set(&rt_genid_ipv4, (int)prandom_u32());
    devinet_init();
    ip_fib_init();
    static struct pernet_operations ipv4_inetpeer_ops = {};
    ipv4_inetpeer_ops.init = ipv4_inetpeer_init;
    ipv4_inetpeer_ops.exit = ipv4_inetpeer_exit;
    if (register_pernet_subsys(&ipv4_inetpeer_ops))
        panic("IP: failed to set up the peer tree\n");
    return 0;
}

}  // extern "C"
