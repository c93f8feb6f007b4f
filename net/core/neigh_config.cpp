// The administrative face of the neighbour tables: routing-netlink
// messages for entries, proxy entries and whole tables, change
// notifications, the tunables' sysctl directories, the statistics file and
// the walk protocol listings use.
#include "neighbour_internal.h"

#include <net/net_namespace.h>
#include <uapi/asm/socket.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/netlink.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>

#define NEIGH_QLEN_TRUESIZE 1898  // a buffer holding one 1514-byte Ethernet frame

namespace {

struct rtgenmsg_ {
    u8 rtgen_family;
};

struct neighbour *__neigh_lookup_errno_(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
    struct neighbour *n = neigh_lookup(tbl, pkey, dev);
    return n ? n : neigh_create(tbl, pkey, dev);
}

u32 clock_ticks(unsigned long j) { return (u32)(j / (HZ / 100)); }

struct nlmsghdr *nd_nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
    if (skb_tailroom(skb) < nlmsg_total_size(len))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, len, flags);
}

int nd_put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
int nd_put_u64(struct sk_buff *skb, int type, u64 v) { return nla_put(skb, type, 8, &v); }
int nd_put_msecs(struct sk_buff *skb, int type, unsigned long j) { return nd_put_u64(skb, type, jiffies_to_msecs(j)); }

struct nlattr *nd_nest_start(struct sk_buff *skb, int type)
{
    auto *start = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
    if (nla_put(skb, type, 0, nullptr) < 0)
        return nullptr;
    return start;
}
void nd_nest_end(struct sk_buff *skb, struct nlattr *start)
{
    start->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(start));
}

struct neigh_table *neigh_find_table(int family)
{
    switch (family) {
    case AF_INET:
        return neigh_tables[NEIGH_ARP_TABLE];
    case 10:
        return neigh_tables[NEIGH_ND_TABLE];
    case 12:
        return neigh_tables[NEIGH_DN_TABLE];
    }
    return nullptr;
}

int neigh_fill_info_(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type, unsigned int flags)
{
    struct nlmsghdr *nlh = nd_nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    ndm->ndm_family = (u8)neigh->ops->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = neigh->flags;
    ndm->ndm_type = neigh->type;
    ndm->ndm_ifindex = neigh->dev->ifindex;
    if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
        goto nla_put_failure;
    {
        struct nda_cacheinfo ci;
        unsigned long now = jiffies;
        read_lock_bh(&neigh->lock);
        ndm->ndm_state = neigh->nud_state;
        if (neigh->nud_state & NUD_VALID) {
            unsigned char haddr[MAX_ADDR_LEN];
            unsigned int s;
            do {
                s = raw_seqcount_begin(&neigh->ha_lock);
                memcpy(haddr, neigh->ha, neigh->dev->addr_len);
            } while (read_seqcount_retry(&neigh->ha_lock, s));
            if (nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, haddr) < 0) {
                read_unlock_bh(&neigh->lock);
                goto nla_put_failure;
            }
        }
        ci.ndm_used = clock_ticks(now - neigh->used);
        ci.ndm_confirmed = clock_ticks(now - neigh->confirmed);
        ci.ndm_updated = clock_ticks(now - neigh->updated);
        ci.ndm_refcnt = (u32)atomic_read(&neigh->refcnt) - 1;
        read_unlock_bh(&neigh->lock);
        if (nd_put_u32(skb, NDA_PROBES, (u32)atomic_read(&neigh->probes)) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int pneigh_fill_info(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
                     struct neigh_table *tbl)
{
    struct nlmsghdr *nlh = nd_nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    ndm->ndm_family = (u8)tbl->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = pn->flags | NTF_PROXY;
    ndm->ndm_type = RTN_UNICAST;
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = NUD_NONE;
    if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

const struct nla_policy nda_policy[NDA_MAX + 1] = {
    [NDA_DST] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [NDA_LLADDR] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [NDA_CACHEINFO] = {.len = sizeof(struct nda_cacheinfo)},
    [NDA_PROBES] = {.type = NLA_U32},
};

// Requests act in the namespace of the sock that sent them.
struct net *neigh_req_net(struct sk_buff *skb) { return sock_net(NETLINK_CB(skb).sk); }

}  // namespace

extern "C" int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = neigh_req_net(skb);
    struct nlattr *tb[NDA_MAX + 1];
    struct net_device *dev = nullptr;
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
        return -EINVAL;
    int err = nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(struct ndmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct ndmsg)), nda_policy);
    if (err < 0)
        return err;
    if (!tb[NDA_DST])
        return -EINVAL;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
        if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
            return -EINVAL;
    }
    struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(tb[NDA_DST]) < tbl->key_len)
        return -EINVAL;
    void *dst = nla_data(tb[NDA_DST]);
    void *lladdr = tb[NDA_LLADDR] ? nla_data(tb[NDA_LLADDR]) : nullptr;
    if (ndm->ndm_flags & NTF_PROXY) {
        struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
        if (!pn)
            return -ENOBUFS;
        pn->flags = ndm->ndm_flags;
        return 0;
    }
    if (!dev)
        return -EINVAL;
    u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
    struct neighbour *neigh = neigh_lookup(tbl, dst, dev);
    if (!neigh) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        neigh = __neigh_lookup_errno_(tbl, dst, dev);
        if (IS_ERR(neigh))
            return (int)PTR_ERR(neigh);
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(neigh);
            return -EEXIST;
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~NEIGH_UPDATE_F_OVERRIDE;
    }
    if (ndm->ndm_flags & NTF_USE) {
        neigh_event_send(neigh, nullptr);
        err = 0;
    } else {
        err = neigh_update(neigh, static_cast<const u8 *>(lladdr), (u8)ndm->ndm_state, flags);
    }
    neigh_release(neigh);
    return err;
}

extern "C" int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = neigh_req_net(skb);
    struct net_device *dev = nullptr;
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
        return -EINVAL;
    struct nlattr *dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(struct ndmsg)),
                                       nlmsg_attrlen(nlh, sizeof(struct ndmsg)), NDA_DST);
    if (!dst_attr)
        return -EINVAL;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
    }
    struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(dst_attr) < tbl->key_len)
        return -EINVAL;
    if (ndm->ndm_flags & NTF_PROXY)
        return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
    if (!dev)
        return -EINVAL;
    struct neighbour *neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
    if (!neigh)
        return -ENOENT;
    int err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(neigh);
    return err;
}

namespace {

int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
    int rc, h, s_h = (int)cb->args[1];
    int idx, s_idx = (int)cb->args[2];
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    for (h = s_h; h < (1 << nht->hash_shift); h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (struct neighbour *n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
            if (idx >= s_idx &&
                neigh_fill_info_(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                 NLM_F_MULTI) < 0) {
                rc = -1;
                goto out;
            }
            idx++;
        }
    }
    rc = (int)skb->len;
out:
    rcu_read_unlock_bh();
    cb->args[1] = h;
    cb->args[2] = idx;
    return rc;
}

int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
    int rc, h, s_h = (int)cb->args[3];
    int idx, s_idx = (int)cb->args[4];
    read_lock_bh(&tbl->lock);
    for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (struct pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next) {
            if (idx >= s_idx && pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                                 RTM_NEWNEIGH, NLM_F_MULTI, tbl) < 0) {
                read_unlock_bh(&tbl->lock);
                rc = -1;
                goto out;
            }
            idx++;
        }
    }
    read_unlock_bh(&tbl->lock);
    rc = (int)skb->len;
out:
    cb->args[3] = h;
    cb->args[4] = idx;
    return rc;
}

int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    int family = static_cast<const struct rtgenmsg_ *>(nlmsg_data(cb->nlh))->rtgen_family;
    bool proxy = false;
    // Proxy entries only when asked with a whole body whose flags say so.
    if (nlmsg_len(cb->nlh) >= (int)sizeof(struct ndmsg) &&
        static_cast<const struct ndmsg *>(nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY)
        proxy = true;
    int t, s_t = (int)cb->args[0];
    int err = 0;
    for (t = 0; t < NEIGH_NR_TABLES; t++) {
        struct neigh_table *tbl = neigh_tables[t];
        if (!tbl)
            continue;
        if (t < s_t || (family && tbl->family != family))
            continue;
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
        if (err < 0)
            break;
    }
    cb->args[0] = t;
    return (int)skb->len;
}

// ---- tables ----

int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
    struct nlattr *nest = nd_nest_start(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    if ((parms->dev && nd_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
        nd_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&parms->refcnt)) ||
        nd_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)parms->unres_qlen_bytes) ||
        nd_put_u32(skb, NDTPA_QUEUE_LEN, (u32)(parms->unres_qlen_bytes / NEIGH_QLEN_TRUESIZE)) ||
        nd_put_u32(skb, NDTPA_PROXY_QLEN, (u32)parms->proxy_qlen) ||
        nd_put_u32(skb, NDTPA_APP_PROBES, (u32)parms->app_solicit) ||
        nd_put_u32(skb, NDTPA_UCAST_PROBES, (u32)parms->ucast_solicit) ||
        nd_put_u32(skb, NDTPA_MCAST_PROBES, (u32)parms->mcast_solicit) ||
        nd_put_u32(skb, NDTPA_MCAST_REPROBES, (u32)parms->mcast_resolicit) ||
        nd_put_msecs(skb, NDTPA_REACHABLE_TIME, (unsigned long)parms->reachable_time) ||
        nd_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, (unsigned long)parms->base_reachable_time) ||
        nd_put_msecs(skb, NDTPA_GC_STALETIME, (unsigned long)parms->gc_stale_time) ||
        nd_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, (unsigned long)parms->delay_first_probe_time) ||
        nd_put_msecs(skb, NDTPA_RETRANS_TIME, (unsigned long)parms->retrans_time) ||
        nd_put_msecs(skb, NDTPA_ANYCAST_DELAY, (unsigned long)parms->anycast_delay) ||
        nd_put_msecs(skb, NDTPA_PROXY_DELAY, (unsigned long)parms->proxy_delay) ||
        nd_put_msecs(skb, NDTPA_LOCKTIME, (unsigned long)parms->locktime))
        return -EMSGSIZE;
    nd_nest_end(skb, nest);
    return 0;
}

int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
    struct nlmsghdr *nlh = nd_nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndtmsg = static_cast<struct ndtmsg *>(nlmsg_data(nlh));
    read_lock_bh(&tbl->lock);
    ndtmsg->ndtm_family = (u8)tbl->family;
    ndtmsg->ndtm_pad1 = 0;
    ndtmsg->ndtm_pad2 = 0;
    if (nla_put(skb, NDTA_NAME, (int)strlen(tbl->id) + 1, tbl->id) ||
        nd_put_msecs(skb, NDTA_GC_INTERVAL, (unsigned long)tbl->gc_interval) ||
        nd_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) || nd_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
        nd_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3))
        goto nla_put_failure;
    {
        unsigned long now = jiffies;
        unsigned long flush_delta = now - tbl->last_flush;
        unsigned long rand_delta = now - tbl->last_rand;
        struct ndt_config ndc = {};
        ndc.ndtc_key_len = (u16)tbl->key_len;
        ndc.ndtc_entry_size = (u16)tbl->entry_size;
        ndc.ndtc_entries = (u32)atomic_read(&tbl->entries);
        ndc.ndtc_last_flush = jiffies_to_msecs(flush_delta);
        ndc.ndtc_last_rand = jiffies_to_msecs(rand_delta);
        ndc.ndtc_proxy_qlen = skb_queue_len(&tbl->proxy_queue);
        rcu_read_lock_bh();
        struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
        ndc.ndtc_hash_rnd = nht->hash_rnd[0];
        ndc.ndtc_hash_mask = (1u << nht->hash_shift) - 1;
        rcu_read_unlock_bh();
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
            goto nla_put_failure;
    }
    {
        struct ndt_stats ndst = {};
        for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
            struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);
            ndst.ndts_allocs += st->allocs;
            ndst.ndts_destroys += st->destroys;
            ndst.ndts_hash_grows += st->hash_grows;
            ndst.ndts_res_failed += st->res_failed;
            ndst.ndts_lookups += st->lookups;
            ndst.ndts_hits += st->hits;
            ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
            ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
            ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
            ndst.ndts_forced_gc_runs += st->forced_gc_runs;
        }
        if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst))
            goto nla_put_failure;
    }
    if (neightbl_fill_parms(skb, &tbl->parms))
        goto nla_put_failure;
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    read_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *parms, u32 pid,
                             u32 seq, int type, int flags)
{
    struct nlmsghdr *nlh = nd_nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndtmsg = static_cast<struct ndtmsg *>(nlmsg_data(nlh));
    read_lock_bh(&tbl->lock);
    ndtmsg->ndtm_family = (u8)tbl->family;
    ndtmsg->ndtm_pad1 = 0;
    ndtmsg->ndtm_pad2 = 0;
    if (nla_put(skb, NDTA_NAME, (int)strlen(tbl->id) + 1, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        read_unlock_bh(&tbl->lock);
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
}

int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    int family = static_cast<const struct rtgenmsg_ *>(nlmsg_data(cb->nlh))->rtgen_family;
    int tidx, nidx = 0;
    int tbl_skip = (int)cb->args[0];
    int neigh_skip = (int)cb->args[1];
    for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
        struct neigh_table *tbl = neigh_tables[tidx];
        if (!tbl)
            continue;
        if (tidx < tbl_skip || (family && tbl->family != family))
            continue;
        if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                               NLM_F_MULTI) < 0)
            break;
        nidx = 0;
        struct neigh_parms *p;
        bool full = false;
        list_for_each_entry(p, &tbl->parms_list, list)
        {
            if (p == &tbl->parms)
                continue;
            if (nidx < neigh_skip)
                goto next;
            if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                         RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
                full = true;
                break;
            }
        next:
            nidx++;
        }
        if (full)
            break;
        neigh_skip = 0;
    }
    cb->args[0] = tidx;
    cb->args[1] = nidx;
    return (int)skb->len;
}

const struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    [NDTA_NAME] = {.type = NLA_STRING},
    [NDTA_THRESH1] = {.type = NLA_U32},
    [NDTA_THRESH2] = {.type = NLA_U32},
    [NDTA_THRESH3] = {.type = NLA_U32},
    [NDTA_PARMS] = {.type = NLA_NESTED},
    [NDTA_GC_INTERVAL] = {.type = NLA_U64},
};

const struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    [NDTPA_IFINDEX] = {.type = NLA_U32},
    [NDTPA_BASE_REACHABLE_TIME] = {.type = NLA_U64},
    [NDTPA_RETRANS_TIME] = {.type = NLA_U64},
    [NDTPA_GC_STALETIME] = {.type = NLA_U64},
    [NDTPA_DELAY_PROBE_TIME] = {.type = NLA_U64},
    [NDTPA_QUEUE_LEN] = {.type = NLA_U32},
    [NDTPA_APP_PROBES] = {.type = NLA_U32},
    [NDTPA_UCAST_PROBES] = {.type = NLA_U32},
    [NDTPA_MCAST_PROBES] = {.type = NLA_U32},
    [NDTPA_ANYCAST_DELAY] = {.type = NLA_U64},
    [NDTPA_PROXY_DELAY] = {.type = NLA_U64},
    [NDTPA_PROXY_QLEN] = {.type = NLA_U32},
    [NDTPA_LOCKTIME] = {.type = NLA_U64},
    [NDTPA_QUEUE_LENBYTES] = {.type = NLA_U32},
    [NDTPA_MCAST_REPROBES] = {.type = NLA_U32},
};

struct neigh_parms *lookup_neigh_parms(struct neigh_table *tbl, struct net *net, int ifindex)
{
    struct neigh_parms *p;
    list_for_each_entry(p, &tbl->parms_list, list)
    {
        if ((p->dev && p->dev->ifindex == ifindex && dev_net(p->dev) == net) || (!p->dev && !ifindex))
            return p;
    }
    return nullptr;
}

u64 nd_get_u64(const struct nlattr *a)
{
    u64 v;
    memcpy(&v, nla_data(a), 8);
    return v;
}

// Milliseconds are taken modulo 2^32 before the conversion.
int nd_ms_to_jiffies(const struct nlattr *a) { return (int)msecs_to_jiffies((unsigned int)nd_get_u64(a)); }

}  // namespace

extern "C" int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = neigh_req_net(skb);
    struct nlattr *tb[NDTA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(struct ndtmsg))
        return -EINVAL;
    int err = nla_parse(tb, NDTA_MAX, nlmsg_attrdata(nlh, sizeof(struct ndtmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct ndtmsg)), nl_neightbl_policy);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    auto *ndtmsg = static_cast<struct ndtmsg *>(nlmsg_data(nlh));
    struct neigh_table *tbl = nullptr;
    for (auto *t : neigh_tables) {
        if (!t || (ndtmsg->ndtm_family && t->family != ndtmsg->ndtm_family))
            continue;
        if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
            tbl = t;
            break;
        }
    }
    if (!tbl)
        return -ENOENT;
    vx::write_guard_bh g(tbl->lock);
    if (tb[NDTA_PARMS]) {
        struct nlattr *tbp[NDTPA_MAX + 1];
        err = nla_parse(tbp, NDTPA_MAX, static_cast<struct nlattr *>(nla_data(tb[NDTA_PARMS])),
                        nla_len(tb[NDTA_PARMS]), nl_ntbl_parm_policy);
        if (err < 0)
            return err;
        int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
        struct neigh_parms *p = lookup_neigh_parms(tbl, net, ifindex);
        if (!p)
            return -ENOENT;
        for (int i = 1; i <= NDTPA_MAX; i++) {
            if (!tbp[i])
                continue;
            switch (i) {
            case NDTPA_QUEUE_LEN:
                p->unres_qlen_bytes = (int)nla_get_u32(tbp[i]) * NEIGH_QLEN_TRUESIZE;
                p->data_state |= 1ul << NEIGH_VAR_QUEUE_LEN_BYTES;
                break;
            case NDTPA_QUEUE_LENBYTES:
                p->unres_qlen_bytes = (int)nla_get_u32(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_QUEUE_LEN_BYTES;
                break;
            case NDTPA_PROXY_QLEN:
                p->proxy_qlen = (int)nla_get_u32(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_PROXY_QLEN;
                break;
            case NDTPA_APP_PROBES:
                p->app_solicit = (int)nla_get_u32(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_APP_PROBES;
                break;
            case NDTPA_UCAST_PROBES:
                p->ucast_solicit = (int)nla_get_u32(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_UCAST_PROBES;
                break;
            case NDTPA_MCAST_PROBES:
                p->mcast_solicit = (int)nla_get_u32(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_MCAST_PROBES;
                break;
            case NDTPA_MCAST_REPROBES:
                p->mcast_resolicit = (int)nla_get_u32(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_MCAST_REPROBES;
                break;
            case NDTPA_BASE_REACHABLE_TIME:
                p->base_reachable_time = nd_ms_to_jiffies(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_BASE_REACHABLE_TIME;
                p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
                break;
            case NDTPA_GC_STALETIME:
                p->gc_stale_time = nd_ms_to_jiffies(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_GC_STALETIME;
                break;
            case NDTPA_DELAY_PROBE_TIME:
                p->delay_first_probe_time = nd_ms_to_jiffies(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_DELAY_PROBE_TIME;
                break;
            case NDTPA_RETRANS_TIME:
                p->retrans_time = nd_ms_to_jiffies(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_RETRANS_TIME;
                break;
            case NDTPA_ANYCAST_DELAY:
                p->anycast_delay = nd_ms_to_jiffies(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_ANYCAST_DELAY;
                break;
            case NDTPA_PROXY_DELAY:
                p->proxy_delay = nd_ms_to_jiffies(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_PROXY_DELAY;
                break;
            case NDTPA_LOCKTIME:
                p->locktime = nd_ms_to_jiffies(tbp[i]);
                p->data_state |= 1ul << NEIGH_VAR_LOCKTIME;
                break;
            }
        }
    }
    if (tb[NDTA_THRESH1])
        tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
    if (tb[NDTA_THRESH2])
        tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
    if (tb[NDTA_THRESH3])
        tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
    if (tb[NDTA_GC_INTERVAL])
        tbl->gc_interval = nd_ms_to_jiffies(tb[NDTA_GC_INTERVAL]);
    return 0;
}

namespace {

// ---- /proc/net/stat/<table> ----

void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    for (int cpu = (int)*pos - 1; cpu < nr_cpu_ids; ++cpu) {
        if (!cpumask_test_cpu(cpu, cpu_possible_mask))
            continue;
        *pos = cpu + 1;
        auto *tbl = static_cast<struct neigh_table *>(seq->private_);
        return per_cpu_ptr(tbl->stats, cpu);
    }
    return nullptr;
}

void *neigh_stat_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    auto *tbl = static_cast<struct neigh_table *>(seq->private_);
    for (int cpu = (int)*pos; cpu < nr_cpu_ids; ++cpu) {
        if (!cpumask_test_cpu(cpu, cpu_possible_mask))
            continue;
        *pos = cpu + 1;
        return per_cpu_ptr(tbl->stats, cpu);
    }
    *pos = nr_cpu_ids + 1;
    return nullptr;
}

void neigh_stat_seq_stop(struct seq_file *, void *) {}

int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
    auto *tbl = static_cast<struct neigh_table *>(seq->private_);
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
                        "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n");
        return 0;
    }
    auto *st = static_cast<struct neigh_statistics *>(v);
    seq_printf(seq,
               "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
               (unsigned)atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups,
               st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
               st->forced_gc_runs, st->unresolved_discards);
    return 0;
}

const struct seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

int neigh_stat_seq_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &neigh_stat_seq_ops);
    if (!ret)
        static_cast<struct seq_file *>(file->private_data)->private_ = PDE_DATA(inode);
    return ret;
}

const struct file_operations neigh_stat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_seq_open,
    .release = seq_release,
};

// ---- the listing walk ----

// Entries a listing passes over: unresolved or link-less ones when asked,
// and those the protocol's own iterator has nothing to show for.
bool neigh_seq_skip(struct neigh_seq_state *state, struct neighbour *n)
{
    if ((state->flags & NEIGH_SEQ_SKIP_NOARP) && (n->nud_state == NUD_NONE || n->nud_state == NUD_NOARP))
        return true;
    if (state->neigh_sub_iter) {
        loff_t first = 0;
        return state->neigh_sub_iter(state, n, &first) == nullptr;
    }
    return false;
}

struct neighbour *neigh_get_first(struct seq_file *seq)
{
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    struct neigh_hash_table *nht = state->nht;
    struct neighbour *n = nullptr;
    unsigned int bucket;
    state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    for (bucket = 0; bucket < (1u << nht->hash_shift); bucket++) {
        n = rcu_dereference(nht->hash_buckets[bucket]);
        while (n && neigh_seq_skip(state, n))
            n = rcu_dereference(n->next);
        if (n)
            break;
    }
    state->bucket = bucket;
    return n;
}

struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    struct neigh_hash_table *nht = state->nht;
    n = rcu_dereference(n->next);
    while (true) {
        while (n && neigh_seq_skip(state, n))
            n = rcu_dereference(n->next);
        if (n)
            break;
        if (++state->bucket >= (1u << nht->hash_shift))
            break;
        n = rcu_dereference(nht->hash_buckets[state->bucket]);
    }
    if (n && pos)
        --(*pos);
    return n;
}

struct neighbour *neigh_get_idx(struct seq_file *seq, loff_t *pos)
{
    struct neighbour *n = neigh_get_first(seq);
    if (n) {
        --(*pos);
        while (*pos) {
            n = neigh_get_next(seq, n, pos);
            if (!n)
                break;
        }
    }
    return *pos ? nullptr : n;
}

struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    struct neigh_table *tbl = state->tbl;
    struct pneigh_entry *pn = nullptr;
    unsigned int bucket;
    state->flags |= NEIGH_SEQ_IS_PNEIGH;
    for (bucket = 0; bucket <= PNEIGH_HASHMASK; bucket++) {
        pn = tbl->phash_buckets[bucket];
        if (pn)
            break;
    }
    state->bucket = bucket;
    return pn;
}

struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn, loff_t *pos)
{
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    struct neigh_table *tbl = state->tbl;
    pn = pn->next;
    while (!pn) {
        if (++state->bucket > PNEIGH_HASHMASK)
            break;
        pn = tbl->phash_buckets[state->bucket];
    }
    if (pn && pos)
        --(*pos);
    return pn;
}

struct pneigh_entry *pneigh_get_idx(struct seq_file *seq, loff_t *pos)
{
    struct pneigh_entry *pn = pneigh_get_first(seq);
    if (pn) {
        --(*pos);
        while (*pos) {
            pn = pneigh_get_next(seq, pn, pos);
            if (!pn)
                break;
        }
    }
    return *pos ? nullptr : pn;
}

void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    loff_t idxpos = *pos;
    void *rc = neigh_get_idx(seq, &idxpos);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
        rc = pneigh_get_idx(seq, &idxpos);
    return rc;
}

// ---- sysctl ----

int neigh_var_index(struct neigh_parms *p, const void *data)
{
    const int *vars[NEIGH_VAR_DATA_MAX] = {
        &p->mcast_solicit,  &p->ucast_solicit,    &p->app_solicit,     &p->mcast_resolicit,
        &p->retrans_time,   &p->base_reachable_time, &p->delay_first_probe_time, &p->gc_stale_time,
        &p->unres_qlen_bytes, &p->proxy_qlen,     &p->anycast_delay,   &p->proxy_delay,
        &p->locktime,
    };
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
        if (vars[i] == data)
            return i;
    return -1;
}

// A default written: devices whose own value was never written follow it.
void neigh_copy_dflt_parms(struct neigh_parms *dflt, int index, int offset)
{
    struct neigh_table *tbl = dflt->tbl;
    vx::read_guard_bh g(tbl->lock);
    struct neigh_parms *p;
    list_for_each_entry(p, &tbl->parms_list, list)
    {
        if (p == dflt || (p->data_state & (1ul << index)))
            continue;
        *reinterpret_cast<int *>(reinterpret_cast<char *>(p) + offset) =
            *reinterpret_cast<int *>(reinterpret_cast<char *>(dflt) + offset);
    }
}

void neigh_proc_update(struct ctl_table *ctl, int write)
{
    auto *p = static_cast<struct neigh_parms *>(ctl->extra2);
    if (!write || !p)
        return;
    int index = neigh_var_index(p, ctl->data);
    if (index < 0)
        return;
    p->data_state |= 1ul << index;
    if (!p->dev)
        neigh_copy_dflt_parms(p, index, (int)(static_cast<char *>(ctl->data) - reinterpret_cast<char *>(p)));
}

int int_max = 0x7fffffff;
int zero = 0;
int unres_qlen_max = 0x7fffffff / NEIGH_QLEN_TRUESIZE;

int proc_int_minmax(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos, int *lo, int *hi)
{
    struct ctl_table tmp = *ctl;
    tmp.extra1 = lo;
    tmp.extra2 = hi;
    return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

}  // namespace

extern "C" {

int neigh_proc_dointvec(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_zero_intmax(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_int_minmax(ctl, write, buffer, lenp, ppos, &zero, &int_max);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_userhz_jiffies(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_unres_qlen(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int size = *static_cast<int *>(ctl->data) / NEIGH_QLEN_TRUESIZE;
    struct ctl_table tmp = *ctl;
    tmp.data = &size;
    tmp.extra1 = &zero;
    tmp.extra2 = &unres_qlen_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        *static_cast<int *>(ctl->data) = size * NEIGH_QLEN_TRUESIZE;
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_base_reachable_time(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    auto *p = static_cast<struct neigh_parms *>(ctl->extra2);
    int ret;
    if (strcmp(ctl->procname, "base_reachable_time") == 0)
        ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler)
{
    struct entry {
        const char *name;
        int *data;
        proc_handler *fn;
    };
    const entry per_set[16] = {
        {"mcast_solicit", &p->mcast_solicit, neigh_proc_dointvec_zero_intmax},
        {"ucast_solicit", &p->ucast_solicit, neigh_proc_dointvec_zero_intmax},
        {"app_solicit", &p->app_solicit, neigh_proc_dointvec_zero_intmax},
        {"mcast_resolicit", &p->mcast_resolicit, neigh_proc_dointvec_zero_intmax},
        {"retrans_time", &p->retrans_time, handler ? handler : neigh_proc_dointvec_userhz_jiffies},
        {"base_reachable_time", &p->base_reachable_time, handler ? handler : neigh_proc_base_reachable_time},
        {"delay_first_probe_time", &p->delay_first_probe_time, neigh_proc_dointvec_jiffies},
        {"gc_stale_time", &p->gc_stale_time, neigh_proc_dointvec_jiffies},
        {"unres_qlen_bytes", &p->unres_qlen_bytes, neigh_proc_dointvec_zero_intmax},
        {"proxy_qlen", &p->proxy_qlen, neigh_proc_dointvec_zero_intmax},
        {"anycast_delay", &p->anycast_delay, neigh_proc_dointvec_userhz_jiffies},
        {"proxy_delay", &p->proxy_delay, neigh_proc_dointvec_userhz_jiffies},
        {"locktime", &p->locktime, neigh_proc_dointvec_userhz_jiffies},
        {"unres_qlen", &p->unres_qlen_bytes, neigh_proc_dointvec_unres_qlen},
        {"retrans_time_ms", &p->retrans_time, handler ? handler : neigh_proc_dointvec_ms_jiffies},
        {"base_reachable_time_ms", &p->base_reachable_time, handler ? handler : neigh_proc_base_reachable_time},
    };
    int n = dev ? 16 : 20;
    auto *t = static_cast<struct ctl_table *>(kzalloc(sizeof(struct ctl_table) * (size_t)(n + 1), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    for (int i = 0; i < 16; i++) {
        t[i].procname = per_set[i].name;
        t[i].data = per_set[i].data;
        t[i].maxlen = sizeof(int);
        t[i].mode = 0644;
        t[i].proc_handler = per_set[i].fn;
        t[i].extra1 = dev;
        t[i].extra2 = p;
    }
    if (!dev) {
        struct neigh_table *tbl = p->tbl;
        const char *names[4] = {"gc_interval", "gc_thresh1", "gc_thresh2", "gc_thresh3"};
        int *data[4] = {&tbl->gc_interval, &tbl->gc_thresh1, &tbl->gc_thresh2, &tbl->gc_thresh3};
        for (int i = 0; i < 4; i++) {
            t[16 + i].procname = names[i];
            t[16 + i].data = data[i];
            t[16 + i].maxlen = sizeof(int);
            t[16 + i].mode = 0644;
            t[16 + i].proc_handler = i == 0 ? proc_dointvec_jiffies : proc_dointvec_minmax;
            if (i) {
                t[16 + i].extra1 = &zero;
                t[16 + i].extra2 = &int_max;
            }
        }
    }
    const char *p_name = p->tbl->family == AF_INET ? "ipv4" : p->tbl->family == 10 ? "ipv6" : nullptr;
    if (!p_name)
        panic("neighbour: no sysctl directory for family %d", p->tbl->family);
    char path[64];
    snprintf(path, sizeof(path), "net/%s/neigh/%s", p_name, dev ? dev->name : "default");
    struct ctl_table_header *h = register_net_sysctl(dev ? dev_net(dev) : &init_net, path, t);
    if (!h) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_table = h;
    return 0;
}

void neigh_sysctl_unregister(struct neigh_parms *p)
{
    if (!p->sysctl_table)
        return;
    auto *h = static_cast<struct ctl_table_header *>(p->sysctl_table);
    struct ctl_table *t = h->table;
    p->sysctl_table = nullptr;
    unregister_net_sysctl_table(h);
    kfree(t);
}

void __neigh_notify(struct neighbour *n, int type, int flags)
{
    struct net *net = dev_net(n->dev);
    if (!net->rtnl)
        return;
    size_t size = NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) +
                  nla_total_size(sizeof(struct nda_cacheinfo)) + nla_total_size(4);
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(size, GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = neigh_fill_info_(skb, n, 0, 0, type, (unsigned)flags);
    if (err < 0) {
        // The message was sized for every attribute an entry can carry.
        warn_slowpath_null("/usr/src/kernel/net/core/neighbour.c", 2795);
        kfree_skb(skb);
        goto errout;
    }
    nlmsg_notify(net->rtnl, skb, 0, RTNLGRP_NEIGH, 0, GFP_ATOMIC);
    return;
errout:
    // Listeners learn that they missed a change.
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

void neigh_app_ns(struct neighbour *n) { __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST); }

int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type, unsigned int flags)
{
    return neigh_fill_info_(skb, neigh, pid, seq, type, flags);
}

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags)
{
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
    rcu_read_lock_bh();
    state->nht = rcu_dereference(tbl->nht);
    return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}

void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
    void *rc;
    if (v == SEQ_START_TOKEN) {
        rc = neigh_get_first(seq);
        if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
        goto out;
    }
    if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        rc = neigh_get_next(seq, static_cast<struct neighbour *>(v), nullptr);
        if (rc)
            goto out;
        if (!(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
    } else {
        rc = pneigh_get_next(seq, static_cast<struct pneigh_entry *>(v), nullptr);
    }
out:
    ++(*pos);
    return rc;
}

void neigh_seq_stop(struct seq_file *, void *) { rcu_read_unlock_bh(); }

int neigh_stat_proc_create(struct neigh_table *tbl)
{
    return proc_create_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl) ? 0 : -ENOMEM;
}

void neigh_stat_proc_remove(struct neigh_table *tbl) { remove_proc_entry(tbl->id, init_net.proc_net_stat); }

}  // extern "C"

namespace {
int __init neigh_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info);
    rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr);
    return 0;
}
subsys_initcall(neigh_init);
}  // namespace
