// IPv4 policy rules: source and destination prefixes and TOS as selectors,
// a routing table (or a refusal) as the action. Route lookups go through
// these rules once any rule has been added or deleted; until then the
// fixed table order gives the same answers faster.
#include "ipv4_internal.h"

#include <net/fib_rules.h>
#include <vexlo/err.h>

namespace {

struct fib4_rule {
    struct fib_rule common;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u32 src;  // network order
    u32 srcmask;
    u32 dst;
    u32 dstmask;
};

struct fib4_rule *to4(struct fib_rule *rule) { return container_of(rule, struct fib4_rule, common); }

u32 prefix_mask(int len) { return len ? htonl(~0u << (32 - len)) : 0; }

int fib4_rule_action(struct fib_rule *rule, struct flowi4 *flp, int, struct fib_lookup_arg *arg)
{
    switch (rule->action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        return -EACCES;
    default:
        return -EINVAL;
    }
    rcu_read_lock();
    struct fib_table *tbl = fib_get_table(rule->fr_net, rule->table);
    int err = tbl ? fib_table_lookup(tbl, flp, static_cast<struct fib_result *>(arg->result), arg->flags) : -EAGAIN;
    rcu_read_unlock();
    return err;
}

bool fib4_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
    auto *result = static_cast<struct fib_result *>(arg->result);
    struct net_device *dev = nullptr;
    // The route's first next hop stands for it, whichever hop was chosen.
    if (result->fi)
        dev = result->fi->fib_nh[0].nh_dev;
    // A prefix no longer than the limit (none at -1) is not specific
    // enough for this rule.
    if ((int)result->prefixlen <= rule->suppress_prefixlen)
        goto suppress;
    if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
        goto suppress;
    return false;
suppress:
    if (!(arg->flags & FIB_LOOKUP_NOREF) && result->fi)
        fib_info_put(result->fi);
    return true;
}

int fib4_rule_match(struct fib_rule *rule, struct flowi4 *fl4, int)
{
    struct fib4_rule *r = to4(rule);
    if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
        return 0;
    if (r->tos && r->tos != fl4->flowi4_tos)
        return 0;
    return 1;
}

// The lowest table id nobody uses yet.
struct fib_table *fib_empty_table(struct net *net)
{
    for (u32 id = 1; id <= RT_TABLE_LOCAL; id++)
        if (!fib_get_table(net, id))
            return fib_new_table(net, id);
    return nullptr;
}

// From now on lookups walk the rules, which need the local table on its own.
int use_custom_rules(struct net *net)
{
    int err = fib_unmerge(net);
    if (err)
        return err;
    net->fib_has_custom_rules = true;
    fib_flush_external(net);
    return 0;
}

int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    struct net *net = sock_net(NETLINK_CB(skb).sk);
    struct fib4_rule *r = to4(rule);
    if (frh->tos & ~IPTOS_TOS_MASK)
        return -EINVAL;
    int err = fib_unmerge(net);
    if (err)
        return err;
    if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
        struct fib_table *table = fib_empty_table(net);
        if (!table)
            return -ENOBUFS;
        rule->table = table->tb_id;
    }
    if (frh->src_len)
        r->src = nla_get_u32(tb[FRA_SRC]);
    if (frh->dst_len)
        r->dst = nla_get_u32(tb[FRA_DST]);
    r->src_len = frh->src_len;
    r->srcmask = prefix_mask(r->src_len);
    r->dst_len = frh->dst_len;
    r->dstmask = prefix_mask(r->dst_len);
    r->tos = frh->tos;
    net->fib_has_custom_rules = true;
    fib_flush_external(net);
    return 0;
}

int fib4_rule_delete(struct fib_rule *rule) { return use_custom_rules(rule->fr_net); }

int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    struct fib4_rule *r = to4(rule);
    if (frh->src_len && r->src_len != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst_len != frh->dst_len)
        return 0;
    if (frh->tos && r->tos != frh->tos)
        return 0;
    if (frh->src_len && r->src != nla_get_u32(tb[FRA_SRC]))
        return 0;
    if (frh->dst_len && r->dst != nla_get_u32(tb[FRA_DST]))
        return 0;
    return 1;
}

int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
    struct fib4_rule *r = to4(rule);
    frh->dst_len = r->dst_len;
    frh->src_len = r->src_len;
    frh->tos = r->tos;
    if ((r->dst_len && ipv4_nla_put_u32(skb, FRA_DST, r->dst)) || (r->src_len && ipv4_nla_put_u32(skb, FRA_SRC, r->src)))
        return -ENOBUFS;
    return 0;
}

size_t fib4_rule_nlmsg_payload(struct fib_rule *) { return (size_t)(nla_total_size(4) * 3); }

void fib4_rule_flush_cache(struct fib_rules_ops *ops) { rt_cache_flush(ops->fro_net); }

const struct nla_policy fib4_rule_policy[FRA_MAX + 1] = {
    [FRA_IIFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [FRA_GOTO] = {.type = NLA_U32},
    [FRA_PRIORITY] = {.type = NLA_U32},
    [FRA_FWMARK] = {.type = NLA_U32},
    [FRA_FLOW] = {.type = NLA_U32},
    [FRA_SUPPRESS_IFGROUP] = {.type = NLA_U32},
    [FRA_SUPPRESS_PREFIXLEN] = {.type = NLA_U32},
    [FRA_TABLE] = {.type = NLA_U32},
    [FRA_FWMASK] = {.type = NLA_U32},
    [FRA_OIFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
};

const struct fib_rules_ops fib4_rules_ops_template = {
    .family = AF_INET,
    .rule_size = sizeof(struct fib4_rule),
    .addr_size = sizeof(u32),
    .action = fib4_rule_action,
    .suppress = fib4_rule_suppress,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .delete_ = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib4_rule_policy,
};

}  // namespace

extern "C" {

int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res)
{
    struct fib_lookup_arg arg = {};
    arg.result = res;
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(net->fib4_rules_ops, flp, 0, &arg);
    return err == -ESRCH ? -ENETUNREACH : err;
}

int fib4_rules_init(struct net *net)
{
    struct fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
    if (err) {
        fib_rules_unregister(ops);
        return err;
    }
    net->fib4_rules_ops = ops;
    net->fib_has_custom_rules = false;
    return 0;
}

void fib4_rules_exit(struct net *net) { fib_rules_unregister(net->fib4_rules_ops); }

}  // extern "C"
