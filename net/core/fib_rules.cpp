// Policy routing, the family-independent part: each family keeps, per
// namespace, a list of rules in ascending preference. A lookup walks it,
// following jumps and skipping no-op rules, and lets the first rule whose
// action answers decide. Rules are added, deleted and listed through
// routing netlink, and follow their devices by name.
#include <net/fib_rules.h>

#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/route.h>
#include <net/sock.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/netdevice.h>
#include <vexlo/rculist.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

struct net *req_net(struct sk_buff *skb) { return sock_net(NETLINK_CB(skb).sk); }

void fib_rule_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct fib_rule, rcu)); }

// The family's operations, or null; the list is read under RCU or RTNL.
struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
    struct fib_rules_ops *ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &net->rules_ops, list) {
        if (ops->family == family) {
            if (ops->owner && !try_module_get(ops->owner))
                ops = nullptr;
            rcu_read_unlock();
            return ops;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

void rules_ops_put(struct fib_rules_ops *ops)
{
    if (ops->owner)
        module_put(ops->owner);
}

void flush_route_cache(struct fib_rules_ops *ops)
{
    if (ops->flush_cache)
        ops->flush_cache(ops);
}

void rules_ops_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct fib_rules_ops, rcu)); }

// The device selectors first, then the mark, then the family's own; an
// inverted rule matches exactly the flows the others do not.
int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi4 *fl, int flags)
{
    int ret = 0;
    if (rule->iifindex && rule->iifindex != fl->flowi4_iif)
        goto out;
    if (rule->oifindex && rule->oifindex != fl->flowi4_oif)
        goto out;
    if ((rule->mark ^ fl->flowi4_mark) & rule->mark_mask)
        goto out;
    ret = ops->match(rule, fl, flags);
out:
    return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
    size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) + nla_total_size(IFNAMSIZ) +
                     nla_total_size(IFNAMSIZ) + nla_total_size(4) * 6;
    if (ops->nlmsg_payload)
        payload += ops->nlmsg_payload(rule);
    return payload;
}

int put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }

int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
                     struct fib_rules_ops *ops)
{
    if (skb_tailroom(skb) < nlmsg_total_size(sizeof(struct fib_rule_hdr)))
        return -EMSGSIZE;
    struct nlmsghdr *nlh = __nlmsg_put(skb, pid, seq, type, sizeof(struct fib_rule_hdr), flags);
    auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
    frh->family = (u8)ops->family;
    frh->table = (u8)rule->table;
    frh->res1 = 0;
    frh->res2 = 0;
    frh->action = rule->action;
    frh->flags = rule->flags;
    if (put_u32(skb, FRA_TABLE, rule->table) || put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
        goto nla_put_failure;
    if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->ctarget))
        frh->flags |= FIB_RULE_UNRESOLVED;
    if (rule->iifname[0]) {
        if (nla_put(skb, FRA_IIFNAME, (int)strlen(rule->iifname) + 1, rule->iifname))
            goto nla_put_failure;
        if (rule->iifindex == -1)
            frh->flags |= FIB_RULE_IIF_DETACHED;
    }
    if (rule->oifname[0]) {
        if (nla_put(skb, FRA_OIFNAME, (int)strlen(rule->oifname) + 1, rule->oifname))
            goto nla_put_failure;
        if (rule->oifindex == -1)
            frh->flags |= FIB_RULE_OIF_DETACHED;
    }
    if ((rule->pref && put_u32(skb, FRA_PRIORITY, rule->pref)) || (rule->mark && put_u32(skb, FRA_FWMARK, rule->mark)) ||
        ((rule->mark_mask || rule->mark) && put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
        (rule->target && put_u32(skb, FRA_GOTO, rule->target)) ||
        (rule->suppress_ifgroup != -1 && put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup)))
        goto nla_put_failure;
    if (ops->fill(rule, skb, frh) < 0)
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsghdr *nlh, u32 pid)
{
    struct net *net = ops->fro_net;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
    if (!skb)
        goto errout;
    err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
    if (err < 0) {
        // The message was sized for every attribute a rule can carry.
        warn_slowpath_null("/usr/src/kernel/net/core/fib_rules.c", 692);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

bool validate_prefix(struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rules_ops *ops)
{
    if (frh->src_len && (!tb[FRA_SRC] || frh->src_len > ops->addr_size * 8 || nla_len(tb[FRA_SRC]) != ops->addr_size))
        return false;
    if (frh->dst_len && (!tb[FRA_DST] || frh->dst_len > ops->addr_size * 8 || nla_len(tb[FRA_DST]) != ops->addr_size))
        return false;
    return true;
}

u32 frh_get_table(struct fib_rule_hdr *frh, struct nlattr **tb)
{
    return tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
}

// Parses a rule request: the family's operations (held) and the attributes.
int parse_rule_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb, struct fib_rules_ops **opsp)
{
    if (nlh->nlmsg_len < nlmsg_msg_size(sizeof(struct fib_rule_hdr)))
        return -EINVAL;
    auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
    struct fib_rules_ops *ops = lookup_rules_ops(req_net(skb), frh->family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = nla_parse(tb, FRA_MAX, nlmsg_attrdata(nlh, sizeof(*frh)), nlmsg_attrlen(nlh, sizeof(*frh)),
                        ops->policy);
    if (err < 0 || !validate_prefix(frh, tb, ops)) {
        rules_ops_put(ops);
        return err < 0 ? err : -EINVAL;
    }
    *opsp = ops;
    return 0;
}

// A name attribute bound to the device of that name now, or -1.
void bind_name(struct net *net, struct nlattr *nla, char *name, int *index)
{
    nla_strlcpy(name, nla, IFNAMSIZ);
    struct net_device *dev = __dev_get_by_name(net, name);
    *index = dev ? dev->ifindex : -1;
}

int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
    int idx = 0, err = 0;
    struct fib_rule *rule;
    rcu_read_lock();
    list_for_each_entry_rcu(rule, &ops->rules_list, list) {
        if (idx < cb->args[1])
            goto skip;
        err = fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE, NLM_F_MULTI,
                               ops);
        if (err)
            break;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[1] = idx;
    rules_ops_put(ops);
    return err;
}

int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = req_net(cb->skb);
    if (nlmsg_len(cb->nlh) > 0) {
        int family = static_cast<const u8 *>(nlmsg_data(cb->nlh))[0];
        if (family != AF_UNSPEC) {
            struct fib_rules_ops *ops = lookup_rules_ops(net, family);
            if (!ops)
                return -EAFNOSUPPORT;
            dump_rules(skb, cb, ops);
            return (int)skb->len;
        }
    }
    int idx = 0;
    struct fib_rules_ops *ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &net->rules_ops, list) {
        if (idx < cb->args[0] || (ops->owner && !try_module_get(ops->owner)))
            goto skip;
        if (dump_rules(skb, cb, ops) < 0)
            break;
        cb->args[1] = 0;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

void attach_rules(struct list_head *rules, struct net_device *dev)
{
    struct fib_rule *rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
            rule->iifindex = dev->ifindex;
        if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
            rule->oifindex = dev->ifindex;
    }
}

void detach_rules(struct list_head *rules, struct net_device *dev)
{
    struct fib_rule *rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == dev->ifindex)
            rule->iifindex = -1;
        if (rule->oifindex == dev->ifindex)
            rule->oifindex = -1;
    }
}

int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    struct net *net = dev_net(dev);
    struct fib_rules_ops *ops;
    switch (event) {
    case NETDEV_REGISTER:
        list_for_each_entry(ops, &net->rules_ops, list)
            attach_rules(&ops->rules_list, dev);
        break;
    case NETDEV_CHANGENAME:
        list_for_each_entry(ops, &net->rules_ops, list) {
            detach_rules(&ops->rules_list, dev);
            attach_rules(&ops->rules_list, dev);
        }
        break;
    case NETDEV_UNREGISTER:
        list_for_each_entry(ops, &net->rules_ops, list)
            detach_rules(&ops->rules_list, dev);
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block fib_rules_notifier = {.notifier_call = fib_rules_event};

int fib_rules_net_init(struct net *net)
{
    INIT_LIST_HEAD(&net->rules_ops);
    spin_lock_init(&net->rules_mod_lock);
    return 0;
}

struct pernet_operations fib_rules_net_ops = {.init = fib_rules_net_init};

}  // namespace

extern "C" {

void fib_rule_put(struct fib_rule *rule)
{
    if (atomic_dec_and_test(&rule->refcnt))
        call_rcu_sched(&rule->rcu, fib_rule_free_rcu);
}

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
    if (tmpl->rule_size < (int)sizeof(struct fib_rule))
        return static_cast<struct fib_rules_ops *>(ERR_PTR(-EINVAL));
    if (!tmpl->match || !tmpl->configure || !tmpl->compare || !tmpl->fill || !tmpl->action)
        return static_cast<struct fib_rules_ops *>(ERR_PTR(-EINVAL));
    auto *ops = static_cast<struct fib_rules_ops *>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
    if (!ops)
        return static_cast<struct fib_rules_ops *>(ERR_PTR(-ENOMEM));
    INIT_LIST_HEAD(&ops->rules_list);
    ops->fro_net = net;
    spin_lock(&net->rules_mod_lock);
    struct fib_rules_ops *o;
    list_for_each_entry(o, &net->rules_ops, list) {
        if (o->family == ops->family) {
            spin_unlock(&net->rules_mod_lock);
            kfree(ops);
            return static_cast<struct fib_rules_ops *>(ERR_PTR(-EEXIST));
        }
    }
    list_add_tail_rcu(&ops->list, &net->rules_ops);
    spin_unlock(&net->rules_mod_lock);
    return ops;
}

void fib_rules_unregister(struct fib_rules_ops *ops)
{
    struct net *net = ops->fro_net;
    spin_lock(&net->rules_mod_lock);
    list_del_rcu(&ops->list);
    spin_unlock(&net->rules_mod_lock);
    struct fib_rule *rule, *tmp;
    list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
        list_del_rcu(&rule->list);
        if (ops->delete_)
            ops->delete_(rule);
        fib_rule_put(rule);
    }
    call_rcu_sched(&ops->rcu, rules_ops_free_rcu);
}

int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
    auto *r = static_cast<struct fib_rule *>(kzalloc((size_t)ops->rule_size, GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    atomic_set(&r->refcnt, 1);
    r->action = FR_ACT_TO_TBL;
    r->pref = pref;
    r->table = table;
    r->flags = flags;
    r->fr_net = ops->fro_net;
    r->suppress_prefixlen = -1;
    r->suppress_ifgroup = -1;
    // The family is still private to its creator: no reader to publish to.
    list_add_tail(&r->list, &ops->rules_list);
    return 0;
}

u32 fib_default_rule_pref(struct fib_rules_ops *ops)
{
    struct list_head *pos = ops->rules_list.next;
    if (pos != &ops->rules_list && pos->next != &ops->rules_list) {
        struct fib_rule *rule = list_entry(pos->next, struct fib_rule, list);
        if (rule->pref)
            return rule->pref - 1;
    }
    return 0;
}

int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi4 *fl, int flags, struct fib_lookup_arg *arg)
{
    struct fib_rule *rule;
    int err;
    rcu_read_lock();
    list_for_each_entry_rcu(rule, &ops->rules_list, list) {
    jumped:
        if (!fib_rule_match(rule, ops, fl, flags))
            continue;
        if (rule->action == FR_ACT_GOTO) {
            struct fib_rule *target = rcu_dereference(rule->ctarget);
            if (!target)
                continue;
            rule = target;
            goto jumped;
        } else if (rule->action == FR_ACT_NOP) {
            continue;
        }
        err = ops->action(rule, fl, flags, arg);
        if (!err && ops->suppress && ops->suppress(rule, arg))
            continue;
        if (err != -EAGAIN) {
            if ((arg->flags & FIB_LOOKUP_NOREF) || atomic_inc_not_zero(&rule->refcnt)) {
                arg->rule = rule;
                goto out;
            }
            break;
        }
    }
    err = -ESRCH;
out:
    rcu_read_unlock();
    return err;
}

int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = req_net(skb);
    auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
    struct fib_rules_ops *ops = nullptr;
    struct nlattr *tb[FRA_MAX + 1];
    struct fib_rule *rule, *r, *last = nullptr;
    int err = parse_rule_request(skb, nlh, tb, &ops);
    if (err)
        return err;
    rule = static_cast<struct fib_rule *>(kzalloc((size_t)ops->rule_size, GFP_KERNEL));
    if (!rule) {
        err = -ENOMEM;
        goto errout;
    }
    rule->fr_net = net;
    if (tb[FRA_PRIORITY])
        rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
    if (tb[FRA_IIFNAME])
        bind_name(net, tb[FRA_IIFNAME], rule->iifname, &rule->iifindex);
    if (tb[FRA_OIFNAME])
        bind_name(net, tb[FRA_OIFNAME], rule->oifname, &rule->oifindex);
    if (tb[FRA_FWMARK]) {
        rule->mark = nla_get_u32(tb[FRA_FWMARK]);
        if (rule->mark)
            rule->mark_mask = 0xFFFFFFFF;
    }
    if (tb[FRA_FWMASK])
        rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
    rule->action = frh->action;
    rule->flags = frh->flags;
    rule->table = frh_get_table(frh, tb);
    rule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
    rule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;
    if (!tb[FRA_PRIORITY] && ops->default_pref)
        rule->pref = ops->default_pref(ops);
    err = -EINVAL;
    if (tb[FRA_GOTO]) {
        if (rule->action != FR_ACT_GOTO)
            goto errout_free;
        rule->target = nla_get_u32(tb[FRA_GOTO]);
        // Only forward jumps: a loop could never end.
        if (rule->target <= rule->pref)
            goto errout_free;
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->pref == rule->target) {
                RCU_INIT_POINTER(rule->ctarget, r);
                break;
            }
        }
        if (!rule->ctarget)
            ops->unresolved_rules++;
    } else if (rule->action == FR_ACT_GOTO) {
        goto errout_free;
    }
    err = ops->configure(rule, skb, frh, tb);
    if (err < 0)
        goto errout_goto;
    list_for_each_entry(r, &ops->rules_list, list) {
        if (r->pref > rule->pref)
            break;
        last = r;
    }
    fib_rule_get(rule);
    if (last)
        list_add_rcu(&rule->list, &last->list);
    else
        list_add_rcu(&rule->list, &ops->rules_list);
    if (ops->unresolved_rules) {
        // Goto rules waiting for this preference now have their target.
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->action == FR_ACT_GOTO && r->target == rule->pref && !rcu_access_pointer(r->ctarget)) {
                rcu_assign_pointer(r->ctarget, rule);
                if (--ops->unresolved_rules == 0)
                    break;
            }
        }
    }
    if (rule->action == FR_ACT_GOTO)
        ops->nr_goto_rules++;
    notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;
errout_goto:
    if (rule->action == FR_ACT_GOTO && !rule->ctarget)
        ops->unresolved_rules--;
errout_free:
    kfree(rule);
errout:
    rules_ops_put(ops);
    return err;
}

int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
    struct fib_rules_ops *ops = nullptr;
    struct nlattr *tb[FRA_MAX + 1];
    struct fib_rule *rule, *tmp;
    int err = parse_rule_request(skb, nlh, tb, &ops);
    if (err)
        return err;
    list_for_each_entry(rule, &ops->rules_list, list) {
        if (frh->action && frh->action != rule->action)
            continue;
        if (frh_get_table(frh, tb) && frh_get_table(frh, tb) != rule->table)
            continue;
        if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
            continue;
        if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
            continue;
        if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
            continue;
        if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
            continue;
        if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
            continue;
        if (!ops->compare(rule, frh, tb))
            continue;
        if (rule->flags & FIB_RULE_PERMANENT) {
            err = -EPERM;
            goto errout;
        }
        if (ops->delete_) {
            err = ops->delete_(rule);
            if (err)
                goto errout;
        }
        list_del_rcu(&rule->list);
        if (rule->action == FR_ACT_GOTO) {
            ops->nr_goto_rules--;
            if (!rcu_access_pointer(rule->ctarget))
                ops->unresolved_rules--;
        }
        // Jumps to the deleted rule wait for a new rule of that preference.
        if (ops->nr_goto_rules > 0) {
            list_for_each_entry(tmp, &ops->rules_list, list) {
                if (rcu_access_pointer(tmp->ctarget) == rule) {
                    RCU_INIT_POINTER(tmp->ctarget, nullptr);
                    ops->unresolved_rules++;
                }
            }
        }
        notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
        fib_rule_put(rule);
        flush_route_cache(ops);
        rules_ops_put(ops);
        return 0;
    }
    err = -ENOENT;
errout:
    rules_ops_put(ops);
    return err;
}

int __init fib_rules_init(void)
{
    int err = __rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
    if (err)
        return err;
    err = __rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
    if (err)
        goto fail_new;
    err = __rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);
    if (err)
        goto fail_del;
    err = register_pernet_subsys(&fib_rules_net_ops);
    if (err)
        goto fail_get;
    err = register_netdevice_notifier(&fib_rules_notifier);
    if (err)
        goto fail_pernet;
    return 0;
fail_pernet:
    unregister_pernet_subsys(&fib_rules_net_ops);
fail_get:
    rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
fail_del:
    rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
fail_new:
    rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
    return err;
}

}  // extern "C"

subsys_initcall(fib_rules_init);
