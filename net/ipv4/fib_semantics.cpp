// Route information: the attributes routes share (protocol, scope,
// preferred source, priority, metrics, next hops), found again in a hash
// when an identical one exists; next-hop checks; the route messages.
#include "ipv4_internal.h"

#include <net/neighbour.h>
#include <net/rtnetlink.h>
#include <net/tcp.h>

#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

const struct fib_prop fib_props[RTN_MAX + 1] = {
    [RTN_UNSPEC] = {0, RT_SCOPE_NOWHERE},
    [RTN_UNICAST] = {0, RT_SCOPE_UNIVERSE},
    [RTN_LOCAL] = {0, RT_SCOPE_HOST},
    [RTN_BROADCAST] = {0, RT_SCOPE_LINK},
    [RTN_ANYCAST] = {0, RT_SCOPE_LINK},
    [RTN_MULTICAST] = {0, RT_SCOPE_UNIVERSE},
    [RTN_BLACKHOLE] = {-EINVAL, RT_SCOPE_UNIVERSE},
    [RTN_UNREACHABLE] = {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    [RTN_PROHIBIT] = {-EACCES, RT_SCOPE_UNIVERSE},
    [RTN_THROW] = {-EAGAIN, RT_SCOPE_UNIVERSE},
    [RTN_NAT] = {-EINVAL, RT_SCOPE_NOWHERE},
    [RTN_XRESOLVE] = {-EINVAL, RT_SCOPE_NOWHERE},
};

}  // extern "C"

namespace {

// Route information in use, hashed by its attributes and by preferred
// source, and next hops by device index. Changed under RTNL and
// fib_info_lock; packet processing reads the device hash under the lock.
DEFINE_SPINLOCK(fib_info_lock);
struct hlist_head *fib_info_hash;
struct hlist_head *fib_info_laddrhash;
unsigned int fib_info_hash_size;
unsigned int fib_info_cnt;
constexpr unsigned int DEVINDEX_HASHBITS = 8;
constexpr unsigned int DEVINDEX_HASHSIZE = 1u << DEVINDEX_HASHBITS;
struct hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

unsigned int fib_devindex_hashfn(unsigned int val)
{
    return (val ^ (val >> DEVINDEX_HASHBITS) ^ (val >> (DEVINDEX_HASHBITS * 2))) & (DEVINDEX_HASHSIZE - 1);
}

unsigned int fib_info_hashfn(const struct fib_info *fi)
{
    unsigned int mask = fib_info_hash_size - 1;
    unsigned int val = (unsigned int)fi->fib_nhs;
    val ^= (unsigned int)(fi->fib_protocol << 8) | fi->fib_scope;
    val ^= fi->fib_prefsrc;
    val ^= fi->fib_priority;
    for (int i = 0; i < fi->fib_nhs; i++)
        val ^= fib_devindex_hashfn((unsigned int)fi->fib_nh[i].nh_oif);
    return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

unsigned int fib_laddr_hashfn(u32 val)
{
    unsigned int mask = fib_info_hash_size - 1;
    return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

// Doubles both hashes; keeps the old ones when memory is short.
void fib_info_hash_move(struct hlist_head *new_info_hash, struct hlist_head *new_laddrhash, unsigned int new_size)
{
    struct hlist_head *old_info_hash, *old_laddrhash;
    unsigned int old_size = fib_info_hash_size;
    spin_lock_bh(&fib_info_lock);
    old_info_hash = fib_info_hash;
    old_laddrhash = fib_info_laddrhash;
    fib_info_hash_size = new_size;
    for (unsigned int i = 0; i < old_size; i++) {
        struct fib_info *fi;
        struct hlist_node *n;
        hlist_for_each_entry_safe(fi, n, &old_info_hash[i], fib_hash) {
            hlist_del(&fi->fib_hash);
            hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
        }
    }
    fib_info_hash = new_info_hash;
    for (unsigned int i = 0; i < old_size; i++) {
        struct fib_info *fi;
        struct hlist_node *n;
        hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash) {
            hlist_del(&fi->fib_lhash);
            hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
        }
    }
    fib_info_laddrhash = new_laddrhash;
    spin_unlock_bh(&fib_info_lock);
    int bytes = (int)(old_size * sizeof(struct hlist_head *));
    fib_info_hash_free(old_info_hash, bytes);
    fib_info_hash_free(old_laddrhash, bytes);
}

// Lets go of the routes a next hop keeps for the next lookup.
void fib_nh_release_cached(struct fib_nh *nh)
{
    if (nh->nh_pcpu_rth_output) {
        int cpu;
        for_each_possible_cpu(cpu) {
            struct rtable *rt = xchg(per_cpu_ptr(nh->nh_pcpu_rth_output, cpu), nullptr);
            if (rt)
                rt_free(rt);
        }
    }
    struct rtable *rt = xchg(&nh->nh_rth_input, nullptr);
    if (rt)
        rt_free(rt);
}

void free_fib_info_rcu(struct rcu_head *head)
{
    auto *fi = container_of(head, struct fib_info, rcu);
    for (int i = 0; i < fi->fib_nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        fib_nh_free_exceptions(nh, true);
        if (nh->nh_dev)
            dev_put(nh->nh_dev);
        fib_nh_release_cached(nh);
        free_percpu(nh->nh_pcpu_rth_output);
    }
    if (fi->fib_metrics != dst_default_metrics)
        kfree(fi->fib_metrics);
    kfree(fi);
}

bool nh_comp(const struct fib_info *fi, const struct fib_info *ofi)
{
    for (int i = 0; i < fi->fib_nhs; i++) {
        const struct fib_nh *nh = &fi->fib_nh[i], *onh = &ofi->fib_nh[i];
        if (nh->nh_oif != onh->nh_oif || nh->nh_gw != onh->nh_gw || nh->nh_scope != onh->nh_scope ||
            ((nh->nh_flags ^ onh->nh_flags) & ~RTNH_F_DEAD))
            return false;
    }
    return true;
}

// Reads the request's metric attributes into the information's array: a
// type 0 is skipped, the congestion-control algorithm comes by name, and
// the MSS and MTU are capped to what fits an IP packet.
int fib_convert_metrics(struct fib_info *fi, const struct fib_config *cfg)
{
    int rem = cfg->fc_mx_len;
    const auto *nla = reinterpret_cast<const struct nlattr *>(cfg->fc_mx);
    while (rem >= (int)sizeof(struct nlattr) && nla->nla_len >= sizeof(struct nlattr) && nla->nla_len <= rem) {
        int type = nla_type(nla);
        if (type) {
            if (type > RTAX_MAX)
                return -EINVAL;
            u32 val;
            if (type == RTAX_CC_ALGO) {
                char name[TCP_CA_NAME_MAX] = {};
                int n = nla_len(nla) < TCP_CA_NAME_MAX - 1 ? nla_len(nla) : TCP_CA_NAME_MAX - 1;
                memcpy(name, nla_data(nla), (size_t)n);
                val = tcp_ca_get_key_by_name(name);
                if (!val)
                    return -EINVAL;
            } else {
                // A value shorter than 32 bits would be read past its end.
                if (nla_len(nla) < (int)sizeof(u32))
                    return -EINVAL;
                val = nla_get_u32(nla);
            }
            if (type == RTAX_ADVMSS && val > 65535 - 40)
                val = 65535 - 40;
            if (type == RTAX_MTU && val > 65535 - 15)
                val = 65535 - 15;
            fi->fib_metrics[type - 1] = val;
        }
        int step = NLA_ALIGN(nla->nla_len);
        rem -= step;
        nla = reinterpret_cast<const struct nlattr *>(reinterpret_cast<const char *>(nla) + step);
    }
    return 0;
}

struct fib_info *fib_find_info(const struct fib_info *nfi)
{
    struct fib_info *fi;
    hlist_for_each_entry(fi, &fib_info_hash[fib_info_hashfn(nfi)], fib_hash) {
        if (fi->fib_nhs != nfi->fib_nhs)
            continue;
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type &&
            memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
            !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) && (nfi->fib_nhs == 0 || nh_comp(fi, nfi)))
            return fi;
    }
    return nullptr;
}

// Checks a next hop and finds its device: a gateway must be reachable
// directly (a link or host scope route, or the device given); without a
// gateway the device is the hop.
int fib_check_nh(struct fib_config *cfg, struct fib_info *fi, struct fib_nh *nh)
{
    struct net *net = &init_net;
    struct net_device *dev;
    if (nh->nh_gw) {
        if (nh->nh_flags & RTNH_F_ONLINK) {
            if (cfg->fc_scope >= RT_SCOPE_LINK)
                return -EINVAL;
            if (inet_addr_type(net, nh->nh_gw) != RTN_UNICAST)
                return -EINVAL;
            dev = __dev_get_by_index(net, nh->nh_oif);
            if (!dev)
                return -ENODEV;
            if (!(dev->flags & IFF_UP))
                return -ENETDOWN;
            nh->nh_dev = dev;
            dev_hold(dev);
            nh->nh_scope = RT_SCOPE_LINK;
            return 0;
        }
        struct flowi4 fl4 = {};
        fl4.daddr = nh->nh_gw;
        fl4.flowi4_scope = (u8)(cfg->fc_scope + 1);
        fl4.flowi4_oif = nh->nh_oif;
        fl4.flowi4_iif = 1;  // the loopback device: as if sent from here
        if (fl4.flowi4_scope < RT_SCOPE_LINK)
            fl4.flowi4_scope = RT_SCOPE_LINK;
        struct fib_result res;
        rcu_read_lock();
        int err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_NOREF);
        if (err) {
            rcu_read_unlock();
            return err;
        }
        err = -EINVAL;
        if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
            rcu_read_unlock();
            return err;
        }
        nh->nh_scope = res.scope;
        nh->nh_oif = FIB_RES_NH(res).nh_oif;
        nh->nh_dev = dev = FIB_RES_DEV(res);
        if (!dev) {
            rcu_read_unlock();
            return -EINVAL;
        }
        dev_hold(dev);
        err = (dev->flags & IFF_UP) ? 0 : -ENETDOWN;
        rcu_read_unlock();
        return err;
    }
    // A hop without a gateway is the device itself: nothing to reach
    // through or to take on trust.
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
        return -EINVAL;
    struct in_device *in_dev = inetdev_by_index(net, nh->nh_oif);
    if (!in_dev)
        return -ENODEV;
    if (!(in_dev->dev->flags & IFF_UP))
        return -ENETDOWN;
    nh->nh_dev = in_dev->dev;
    dev_hold(nh->nh_dev);
    nh->nh_scope = RT_SCOPE_HOST;
    return 0;
}

}  // namespace

extern "C" {

void free_fib_info(struct fib_info *fi)
{
    if (!fi->fib_dead) {
        printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
        return;
    }
    fib_info_cnt--;
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

void fib_release_info(struct fib_info *fi)
{
    if (!fi)
        return;
    spin_lock_bh(&fib_info_lock);
    bool last = --fi->fib_treeref == 0;
    if (last) {
        hlist_del(&fi->fib_hash);
        if (fi->fib_prefsrc)
            hlist_del(&fi->fib_lhash);
        for (int i = 0; i < fi->fib_nhs; i++)
            if (fi->fib_nh[i].nh_dev)
                hlist_del(&fi->fib_nh[i].nh_hash);
        fi->fib_dead = 1;
    }
    spin_unlock_bh(&fib_info_lock);
    if (last) {
        // The kept routes hold the information: let them go first.
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh_release_cached(&fi->fib_nh[i]);
            // So do the routes bound to what the hop learned.
            fib_nh_free_exceptions(&fi->fib_nh[i], false);
        }
        fib_info_put(fi);
    }
}

struct fib_info *fib_create_info(struct fib_config *cfg)
{
    struct net *net = &init_net;
    struct fib_info *fi, *ofi;
    int err = -EINVAL;
    if (cfg->fc_type > RTN_MAX)
        return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
    // A route type's narrowest scope bounds the scope asked for.
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
        return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
    if (fib_info_cnt >= fib_info_hash_size) {
        unsigned int new_size = fib_info_hash_size << 1;
        if (!new_size)
            new_size = 16;
        int bytes = (int)(new_size * sizeof(struct hlist_head *));
        struct hlist_head *new_info_hash = fib_info_hash_alloc(bytes);
        struct hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);
        if (!new_info_hash || !new_laddrhash) {
            fib_info_hash_free(new_info_hash, bytes);
            fib_info_hash_free(new_laddrhash, bytes);
        } else {
            fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
        }
        if (!fib_info_hash_size)
            return static_cast<struct fib_info *>(ERR_PTR(-ENOBUFS));
    }
    fi = static_cast<struct fib_info *>(kzalloc(sizeof(*fi), GFP_KERNEL));
    if (!fi)
        return static_cast<struct fib_info *>(ERR_PTR(-ENOBUFS));
    fib_info_cnt++;
    fi->fib_metrics = const_cast<u32 *>(dst_default_metrics);
    if (cfg->fc_mx) {
        fi->fib_metrics = static_cast<u32 *>(kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL));
        if (!fi->fib_metrics) {
            fi->fib_metrics = const_cast<u32 *>(dst_default_metrics);
            err = -ENOBUFS;
            goto failure;
        }
    }
    fi->fib_net = net;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_nhs = 1;
    fi->fib_nh->nh_parent = fi;
    fi->fib_nh->nh_pcpu_rth_output = alloc_percpu_gfp(struct rtable *, GFP_KERNEL);
    if (!fi->fib_nh->nh_pcpu_rth_output) {
        err = -ENOBUFS;
        goto failure;
    }
    if (cfg->fc_mx) {
        err = fib_convert_metrics(fi, cfg);
        if (err)
            goto failure;
    }
    if (cfg->fc_mp)
        goto err_inval;  // one next hop per route
    {
        struct fib_nh *nh = fi->fib_nh;
        nh->nh_oif = cfg->fc_oif;
        nh->nh_gw = cfg->fc_gw;
        nh->nh_flags = cfg->fc_flags;
    }
    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
            goto err_inval;
        goto link_it;
    }
    switch (cfg->fc_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
        break;
    default:
        goto err_inval;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST)
        goto err_inval;
    if (cfg->fc_scope == RT_SCOPE_HOST) {
        struct fib_nh *nh = fi->fib_nh;
        // A host route has no gateway: it is the local machine.
        if (nh->nh_gw)
            goto err_inval;
        nh->nh_scope = RT_SCOPE_NOWHERE;
        nh->nh_dev = dev_get_by_index(net, fi->fib_nh->nh_oif);
        err = -ENODEV;
        if (!nh->nh_dev)
            goto failure;
    } else {
        err = fib_check_nh(cfg, fi, fi->fib_nh);
        if (err)
            goto failure;
    }
    if (fi->fib_prefsrc) {
        if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst)
            if (inet_addr_type(net, fi->fib_prefsrc) != RTN_LOCAL)
                goto err_inval;
    }
    fib_info_update_nh_saddr(net, fi->fib_nh);
link_it:
    ofi = fib_find_info(fi);
    if (ofi) {
        fi->fib_dead = 1;
        atomic_set(&fi->fib_clntref, 1);
        free_fib_info(fi);
        ofi->fib_treeref++;
        return ofi;
    }
    fi->fib_treeref++;
    atomic_inc(&fi->fib_clntref);
    spin_lock_bh(&fib_info_lock);
    hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
    if (fi->fib_prefsrc)
        hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
    for (int i = 0; i < fi->fib_nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        if (nh->nh_dev)
            hlist_add_head(&nh->nh_hash, &fib_info_devhash[fib_devindex_hashfn((unsigned int)nh->nh_dev->ifindex)]);
    }
    spin_unlock_bh(&fib_info_lock);
    return fi;
err_inval:
    err = -EINVAL;
failure:
    fi->fib_dead = 1;
    atomic_set(&fi->fib_clntref, 1);
    free_fib_info(fi);
    return static_cast<struct fib_info *>(ERR_PTR(err));
}

int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    if (cfg->fc_oif || cfg->fc_gw) {
        if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh->nh_oif) && (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh->nh_gw))
            return 0;
        return 1;
    }
    return 0;
}

int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len,
                  u8 tos, struct fib_info *fi, unsigned int flags)
{
    struct nlmsghdr *nlh = ipv4_nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (unsigned char)dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = tos;
    rtm->rtm_table = tb_id < 256 ? (unsigned char)tb_id : RT_TABLE_COMPAT;
    rtm->rtm_type = type;
    rtm->rtm_flags = fi->fib_flags;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_protocol = fi->fib_protocol;
    if (ipv4_nla_put_u32(skb, RTA_TABLE, tb_id))
        goto nla_put_failure;
    if (rtm->rtm_dst_len && ipv4_nla_put_u32(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (fi->fib_priority && ipv4_nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
        goto nla_put_failure;
    if (fi->fib_prefsrc && ipv4_nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc))
        goto nla_put_failure;
    if (fi->fib_nhs == 1) {
        if (fi->fib_nh->nh_gw && ipv4_nla_put_u32(skb, RTA_GATEWAY, fi->fib_nh->nh_gw))
            goto nla_put_failure;
        if (fi->fib_nh->nh_oif && ipv4_nla_put_u32(skb, RTA_OIF, (u32)fi->fib_nh->nh_oif))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void rtmsg_fib(int event, u32 key, struct fib_alias *fa, int dst_len, u32 tb_id, struct fib_config *cfg,
               unsigned int nlm_flags)
{
    struct nlmsghdr *req = cfg ? cfg->fc_nlh : nullptr;
    u32 seq = req ? req->nlmsg_seq : 0;
    u32 portid = cfg ? cfg->fc_nlpid : 0;
    struct net *net = &init_net;
    int err = -ENOBUFS;
    // The route header and every attribute at their largest, the metrics
    // nest included; a next hop adds its own record.
    size_t size = fa->fa_info->fib_nhs ? 216 + 28 * (size_t)fa->fa_info->fib_nhs : 212;
    struct sk_buff *skb = nlmsg_new(size, GFP_KERNEL);
    if (!skb)
        goto errout;
    err = fib_dump_info(skb, portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos, fa->fa_info, nlm_flags);
    if (err < 0) {
        // The size above is too small for this message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, portid, RTNLGRP_IPV4_ROUTE, req, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
}

// Whether a live next hop on the device goes through the gateway: 0 if so.
int ip_fib_check_default(u32 gw, struct net_device *dev)
{
    int ret = -1;
    spin_lock_bh(&fib_info_lock);
    struct fib_nh *nh;
    hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn((unsigned int)dev->ifindex)], nh_hash) {
        if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD)) {
            ret = 0;
            break;
        }
    }
    spin_unlock_bh(&fib_info_lock);
    return ret;
}

// A device went down (force 0: its host routes stay), lost its last
// address (1) or is going away (2): mark the hops through it dead, and the
// route information left without a live hop.
int fib_sync_down_dev(struct net_device *dev, unsigned long force)
{
    int ret = 0;
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    struct fib_info *prev_fi = nullptr;
    struct fib_nh *nh;
    hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn((unsigned int)dev->ifindex)], nh_hash) {
        struct fib_info *fi = nh->nh_parent;
        if (nh->nh_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        int dead = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            struct fib_nh *h = &fi->fib_nh[i];
            if (h->nh_flags & RTNH_F_DEAD)
                dead++;
            else if (h->nh_dev == dev && h->nh_scope != scope) {
                h->nh_flags |= RTNH_F_DEAD;
                dead++;
            }
        }
        if (dead == fi->fib_nhs) {
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

int fib_sync_down_addr(struct net *, u32 local)
{
    int ret = 0;
    if (!local || !fib_info_laddrhash)
        return 0;
    struct fib_info *fi;
    hlist_for_each_entry(fi, &fib_info_laddrhash[fib_laddr_hashfn(local)], fib_lhash) {
        if (fi->fib_prefsrc == local) {
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

int fib_sync_up(struct net_device *dev)
{
    int ret = 0;
    if (!(dev->flags & IFF_UP))
        return 0;
    struct fib_nh *nh;
    hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn((unsigned int)dev->ifindex)], nh_hash) {
        struct fib_info *fi = nh->nh_parent;
        if (!(fi->fib_flags & RTNH_F_DEAD) || nh->nh_dev != dev)
            continue;
        if (!__in_dev_get_rtnl(dev))
            continue;
        nh->nh_flags &= ~RTNH_F_DEAD;
        fi->fib_flags &= ~RTNH_F_DEAD;
        ret++;
    }
    return ret;
}

static unsigned int fib_hash_order(int bytes)
{
    unsigned int order = 0;
    while ((4096ul << order) < (unsigned long)bytes)
        order++;
    return order;
}

struct hlist_head *fib_info_hash_alloc(int bytes)
{
    if (bytes <= 4096)
        return static_cast<struct hlist_head *>(kzalloc((size_t)bytes, GFP_KERNEL));
    return reinterpret_cast<struct hlist_head *>(
        __get_free_pages(GFP_KERNEL | __GFP_ZERO, fib_hash_order(bytes)));
}

void fib_info_hash_free(struct hlist_head *hash, int bytes)
{
    if (!hash)
        return;
    if (bytes <= 4096)
        kfree(hash);
    else
        free_pages(reinterpret_cast<unsigned long>(hash), fib_hash_order(bytes));
}

u32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh)
{
    nh->nh_saddr = nh->nh_dev ? inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope) : 0;
    nh->nh_saddr_genid = atomic_read(&net->ipv4_dev_addr_genid);
    return nh->nh_saddr;
}

namespace {

// Whether a default gateway looks alive by its neighbour entry; one that
// might be remembered as the last resort.
bool fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt)
{
    int state = NUD_NONE;
    struct neighbour *n = neigh_lookup(&arp_tbl, &fi->fib_nh[0].nh_gw, fi->fib_nh[0].nh_dev);
    if (n) {
        state = n->nud_state;
        neigh_release(n);
    }
    if (state == NUD_REACHABLE)
        return false;
    if ((state & NUD_VALID) && order != dflt)
        return false;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return true;
}

}  // namespace

// Among equal default routes, keep using one whose gateway answers, and
// move on from one that stopped answering.
void fib_select_default(struct fib_result *res)
{
    struct fib_info *fi = nullptr, *last_resort = nullptr;
    struct hlist_head *fa_head = res->fa_head;
    struct fib_table *tb = res->table;
    int order = -1, last_idx = -1;
    struct fib_alias *fa, *fa1 = nullptr;
    if (!fa_head || !tb)
        return;
    hlist_for_each_entry_rcu(fa, fa_head, fa_list) {
        struct fib_info *next_fi = fa->fa_info;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        if (next_fi->fib_priority > res->fi->fib_priority)
            break;
        if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
            continue;
        fa->fa_state |= FA_S_ACCESSED;
        if (!fi) {
            if (next_fi != res->fi)
                break;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
            res->fi = fi;
            tb->tb_default = order;
            return;
        }
        fi = next_fi;
        order++;
        fa1 = fa;
    }
    if (order <= 0 || !fi) {
        tb->tb_default = -1;
        return;
    }
    (void)fa1;
    if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
        res->fi = fi;
        tb->tb_default = order;
        return;
    }
    if (last_idx >= 0) {
        res->fi = last_resort;
        tb->tb_default = last_idx;
        return;
    }
    tb->tb_default = -1;
}

}  // extern "C"
