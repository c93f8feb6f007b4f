/* In-kernel cases of the policy-rule walk, on a family of the test
 * registered beside IPv4: jumps, no-op and unresolved rules, inverted
 * selectors, marks and masks, suppressed answers, rule references, the
 * registration refusals and default preferences, and rules following their
 * devices by name. */
#include <net/fib_rules.h>

#include <net/net_namespace.h>
#include <net/route.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/rculist.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

constexpr int KT_FAMILY = 99;

struct kt_rule {
    struct fib_rule common;
    int answer;        // what the action returns
    u32 daddr;         // destination matched; 0: any
    bool suppress;     // a 0 answer is rejected
};

char trace[64];  // preferences whose action ran, in order

kt_rule *to_kt(struct fib_rule *r) { return container_of(r, kt_rule, common); }

int kt_action(struct fib_rule *rule, struct flowi4 *, int, struct fib_lookup_arg *)
{
    size_t n = strlen(trace);
    snprintf(trace + n, sizeof(trace) - n, n ? ",%u" : "%u", rule->pref);
    return to_kt(rule)->answer;
}
bool kt_suppress(struct fib_rule *rule, struct fib_lookup_arg *) { return to_kt(rule)->suppress; }
int kt_match(struct fib_rule *rule, struct flowi4 *fl, int)
{
    return !to_kt(rule)->daddr || to_kt(rule)->daddr == fl->daddr;
}
int kt_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **) { return 0; }
int kt_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 0; }
int kt_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *) { return 0; }

const struct fib_rules_ops kt_template = {
    .family = KT_FAMILY,
    .rule_size = sizeof(kt_rule),
    .addr_size = 4,
    .action = kt_action,
    .suppress = kt_suppress,
    .match = kt_match,
    .configure = kt_configure,
    .compare = kt_compare,
    .fill = kt_fill,
};

struct rule_row {
    u32 pref;
    u8 action;
    int answer;
    u32 target;  // a goto's target preference; resolved when such a rule is listed
    u32 flags;
    u32 daddr;
    u32 mark, mask;
    int iifindex;
    bool suppress;
};

struct flow_row {
    u32 daddr, mark;
    int iif;
};

constexpr u8 TBL = FR_ACT_TO_TBL, GOTO = FR_ACT_GOTO, NOP = FR_ACT_NOP;

struct walk_case {
    const char *what;
    rule_row rules[4];
    flow_row flow;
    int want;
    const char *want_trace;
    u32 want_pref;  // of the deciding rule
};

const walk_case walks[] = {
    {"every table passes: nothing answers",
     {{10, TBL, -EAGAIN}, {20, TBL, -EAGAIN}}, {}, -ESRCH, "10,20", 0},
    {"a jump skips the rules in between",
     {{10, GOTO, 0, 30}, {20, TBL, 1}, {30, TBL, 3}}, {}, 3, "30", 30},
    {"an unresolved jump is passed over",
     {{10, GOTO, 0, 15}, {20, TBL, 2}}, {}, 2, "20", 20},
    {"a no-op rule is passed over",
     {{10, NOP, 9}, {20, TBL, 2}}, {}, 2, "20", 20},
    {"a jump to a rule that does not match walks on from it",
     {{10, GOTO, 0, 20}, {20, TBL, 2, 0, 0, 0x0a0a0a0a}, {30, TBL, 3}}, {0x0b0b0b0b}, 3, "30", 30},
    {"an inverted rule skips the flows it would match",
     {{10, TBL, 1, 0, FIB_RULE_INVERT, 0x0a0a0a0a}, {20, TBL, 2}}, {0x0a0a0a0a}, 2, "20", 20},
    {"an inverted rule takes the flows it would not match",
     {{10, TBL, 1, 0, FIB_RULE_INVERT, 0x0a0a0a0a}, {20, TBL, 2}}, {0x0b0b0b0b}, 1, "10", 10},
    {"an inverted rule takes a flow its device selector refuses",
     {{10, TBL, 1, 0, FIB_RULE_INVERT, 0, 0, 0, 7}, {20, TBL, 2}}, {0, 0, 3}, 1, "10", 10},
    {"a rule of an absent device matches no flow",
     {{10, TBL, 1, 0, 0, 0, 0, 0, -1}, {20, TBL, 2}}, {0, 0, 0}, 2, "20", 20},
    {"a mask limits the mark bits compared",
     {{10, TBL, 1, 0, 0, 0, 5, 4}, {20, TBL, 2}}, {0, 4}, 1, "10", 10},
    {"a mark outside the mask's bits does not match",
     {{10, TBL, 1, 0, 0, 0, 5, 4}, {20, TBL, 2}}, {0, 1}, 2, "20", 20},
    {"a full mask compares all bits",
     {{10, TBL, 1, 0, 0, 0, 5, 0xffffffff}, {20, TBL, 2}}, {0, 4}, 2, "20", 20},
    {"a suppressed answer walks on",
     {{10, TBL, 0, 0, 0, 0, 0, 0, 0, true}, {20, TBL, 0}}, {}, 0, "10,20", 20},
    {"an error is final even where answers are suppressed",
     {{10, TBL, -EACCES, 0, 0, 0, 0, 0, 0, true}, {20, TBL, 0}}, {}, -EACCES, "10", 10},
};

// Lists the rows' rules in the family, resolving jumps as the netlink
// path would.
void load(struct fib_rules_ops *ops, const rule_row *rows)
{
    for (int i = 0; i < 4 && rows[i].pref; i++) {
        auto *r = static_cast<kt_rule *>(kzalloc(sizeof(kt_rule), GFP_KERNEL));
        if (!r)
            return;
        const rule_row &w = rows[i];
        r->common.pref = w.pref;
        r->common.action = w.action;
        r->common.target = w.target;
        r->common.flags = w.flags;
        r->common.mark = w.mark;
        r->common.mark_mask = w.mask;
        r->common.iifindex = w.iifindex;
        r->common.suppress_ifgroup = r->common.suppress_prefixlen = -1;
        r->common.fr_net = &init_net;
        atomic_set(&r->common.refcnt, 1);
        r->answer = w.answer;
        r->daddr = w.daddr;
        r->suppress = w.suppress;
        list_add_tail_rcu(&r->common.list, &ops->rules_list);
    }
    struct fib_rule *g, *r;
    list_for_each_entry(g, &ops->rules_list, list)
        if (g->action == FR_ACT_GOTO)
            list_for_each_entry(r, &ops->rules_list, list)
                if (r->pref == g->target)
                    g->ctarget = r;
}

void unload(struct fib_rules_ops *ops)
{
    struct fib_rule *r, *tmp;
    list_for_each_entry_safe(r, tmp, &ops->rules_list, list) {
        list_del_rcu(&r->list);
        fib_rule_put(r);
    }
}

struct fib_rules_ops *kt_register()
{
    struct fib_rules_ops *ops = fib_rules_register(&kt_template, &init_net);
    return IS_ERR(ops) ? nullptr : ops;
}

}  // namespace

KTEST(fib_rules, lookup_walk)
{
    struct fib_rules_ops *ops = kt_register();
    KT_EXPECT_TRUE(t, ops != nullptr);
    if (!ops)
        return;
    for (const walk_case &c : walks) {
        load(ops, c.rules);
        trace[0] = 0;
        struct flowi4 fl = {};
        fl.daddr = c.flow.daddr;
        fl.flowi4_mark = c.flow.mark;
        fl.flowi4_iif = c.flow.iif;
        struct fib_lookup_arg arg = {};
        arg.flags = FIB_LOOKUP_NOREF;
        int got = fib_rules_lookup(ops, &fl, 0, &arg);
        u32 pref = got == -ESRCH || !arg.rule ? 0 : arg.rule->pref;
        if (got != c.want || strcmp(trace, c.want_trace) || pref != c.want_pref)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d by %u after \"%s\", expected %d by %u after \"%s\"", c.what,
                       got, pref, trace, c.want, c.want_pref, c.want_trace);
        unload(ops);
    }
    fib_rules_unregister(ops);
    rcu_barrier();
}

// Without the no-reference flag the deciding rule is handed out held; a
// rule whose last reference is already gone cannot decide.
KTEST(fib_rules, lookup_references)
{
    struct fib_rules_ops *ops = kt_register();
    KT_EXPECT_TRUE(t, ops != nullptr);
    if (!ops)
        return;
    const rule_row rows[4] = {{10, TBL, 4}};
    load(ops, rows);
    struct fib_rule *r = list_first_entry(&ops->rules_list, struct fib_rule, list);
    struct flowi4 fl = {};
    struct fib_lookup_arg arg = {};
    KT_EXPECT_EQ(t, fib_rules_lookup(ops, &fl, 0, &arg), 4);
    KT_EXPECT_TRUE(t, arg.rule == r);
    KT_EXPECT_EQ(t, atomic_read(&r->refcnt), 2);
    fib_rule_put(r);
    atomic_set(&r->refcnt, 0);
    arg = {};
    KT_EXPECT_EQ(t, fib_rules_lookup(ops, &fl, 0, &arg), -ESRCH);
    KT_EXPECT_EQ(t, atomic_read(&r->refcnt), 0);
    atomic_set(&r->refcnt, 1);
    unload(ops);
    fib_rules_unregister(ops);
    rcu_barrier();
}

// Registration refuses a record smaller than a rule, a missing mandatory
// operation and a second registration of a family; the default preference
// is one below the second rule's.
KTEST(fib_rules, registration_and_default_preference)
{
    struct fib_rules_ops small = kt_template;
    small.rule_size = sizeof(struct fib_rule) - 4;
    KT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&small, &init_net)), -EINVAL);
    struct fib_rules_ops nofill = kt_template;
    nofill.fill = nullptr;
    KT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&nofill, &init_net)), -EINVAL);
    struct fib_rules_ops *ops = kt_register();
    KT_EXPECT_TRUE(t, ops != nullptr);
    if (!ops)
        return;
    KT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&kt_template, &init_net)), -EEXIST);
    KT_EXPECT_EQ(t, fib_default_rule_pref(ops), 0u);
    KT_EXPECT_EQ(t, fib_default_rule_add(ops, 0, 255, 0), 0);
    KT_EXPECT_EQ(t, fib_default_rule_pref(ops), 0u);  // one rule only
    KT_EXPECT_EQ(t, fib_default_rule_add(ops, 500, 254, 0), 0);
    KT_EXPECT_EQ(t, fib_default_rule_add(ops, 600, 253, 0), 0);
    KT_EXPECT_EQ(t, fib_default_rule_pref(ops), 499u);
    struct fib_rule *r = list_first_entry(&ops->rules_list, struct fib_rule, list);
    KT_EXPECT_TRUE(t, r->action == FR_ACT_TO_TBL && r->table == 255 && r->suppress_prefixlen == -1 &&
                          r->suppress_ifgroup == -1 && r->fr_net == &init_net && atomic_read(&r->refcnt) == 1);
    fib_rules_unregister(ops);
    rcu_barrier();
    // Gone from the namespace: the family can register again.
    ops = kt_register();
    KT_EXPECT_TRUE(t, ops != nullptr);
    if (ops) {
        fib_rules_unregister(ops);
        rcu_barrier();
    }
}

namespace {
void kfr_setup(struct net_device *dev)
{
    ether_setup(dev);
    static const struct net_device_ops ops = {};
    dev->netdev_ops = &ops;
}
}  // namespace

// Rules naming a device that does not exist bind to it when it registers,
// follow a rename by name, and are detached again when it goes.
KTEST(fib_rules, rules_follow_devices_by_name)
{
    struct fib_rules_ops *ops = kt_register();
    KT_EXPECT_TRUE(t, ops != nullptr);
    if (!ops)
        return;
    const rule_row rows[4] = {{10, TBL, 1, 0, 0, 0, 0, 0, -1}, {20, TBL, 2, 0, 0, 0, 0, 0, -1}};
    load(ops, rows);
    struct fib_rule *in = list_first_entry(&ops->rules_list, struct fib_rule, list);
    struct fib_rule *out = list_next_entry(in, list);
    strcpy(in->iifname, "kfrule0");
    strcpy(out->oifname, "kfrule0");
    out->iifindex = 0;
    out->oifindex = -1;
    struct net_device *dev = alloc_netdev(0, "kfrule0", NET_NAME_USER, kfr_setup);
    if (!dev || register_netdev(dev)) {
        KT_EXPECT_TRUE(t, false);
        if (dev)
            free_netdev(dev);
        unload(ops);
        fib_rules_unregister(ops);
        return;
    }
    KT_EXPECT_EQ(t, in->iifindex, dev->ifindex);
    KT_EXPECT_EQ(t, out->oifindex, dev->ifindex);
    KT_EXPECT_EQ(t, out->iifindex, 0);
    // Bound now: a flow in through the device takes the first rule.
    struct flowi4 fl = {};
    fl.flowi4_iif = dev->ifindex;
    struct fib_lookup_arg arg = {};
    arg.flags = FIB_LOOKUP_NOREF;
    KT_EXPECT_EQ(t, fib_rules_lookup(ops, &fl, 0, &arg), 1);
    rtnl_lock();
    int renamed = dev_change_name(dev, "kfrule1");
    rtnl_unlock();
    KT_EXPECT_EQ(t, renamed, 0);
    KT_EXPECT_EQ(t, in->iifindex, -1);
    KT_EXPECT_EQ(t, out->oifindex, -1);
    rtnl_lock();
    renamed = dev_change_name(dev, "kfrule0");
    rtnl_unlock();
    KT_EXPECT_EQ(t, in->iifindex, dev->ifindex);
    unregister_netdev(dev);
    free_netdev(dev);
    KT_EXPECT_EQ(t, in->iifindex, -1);
    KT_EXPECT_EQ(t, out->oifindex, -1);
    KT_EXPECT_EQ(t, out->iifindex, 0);
    unload(ops);
    fib_rules_unregister(ops);
    rcu_barrier();
}
