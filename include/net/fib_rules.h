/* Policy routing: ordered rules per address family that pick the routing
 * table answering a lookup from the flow's addresses, devices, TOS and
 * mark, and the operations through which a family matches and acts. */
#pragma once

#include <uapi/asm/fib_rules.h>
#include <net/netlink.h>
#include <vexlo/atomic.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>

struct net;
struct sk_buff;
struct module;
struct flowi4;

struct fib_rule {
    struct list_head list;
    int iifindex;  // 0 any, -1 a named device that is absent
    int oifindex;
    u32 mark;
    u32 mark_mask;
    u32 flags;
    u32 table;
    u8 action;
    u32 target;  // preference a goto jumps to
    struct fib_rule *ctarget;  // the resolved jump target (RCU)
    struct net *fr_net;
    atomic_t refcnt;
    u32 pref;
    int suppress_ifgroup;
    int suppress_prefixlen;
    char iifname[16];
    char oifname[16];
    struct rcu_head rcu;
};

struct fib_lookup_arg {
    void *lookup_ptr;
    void *result;
    struct fib_rule *rule;
    int flags;
};
#define FIB_LOOKUP_NOREF 1

struct fib_rules_ops {
    int family;
    struct list_head list;
    int rule_size;
    int addr_size;
    int unresolved_rules;
    int nr_goto_rules;
    int (*action)(struct fib_rule *rule, struct flowi4 *flp, int flags, struct fib_lookup_arg *arg);
    bool (*suppress)(struct fib_rule *rule, struct fib_lookup_arg *arg);
    int (*match)(struct fib_rule *rule, struct flowi4 *flp, int flags);
    int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb);
    int (*delete_)(struct fib_rule *rule);
    int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
    int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
    u32 (*default_pref)(struct fib_rules_ops *ops);
    size_t (*nlmsg_payload)(struct fib_rule *rule);
    void (*flush_cache)(struct fib_rules_ops *ops);
    int nlgroup;
    const struct nla_policy *policy;
    struct list_head rules_list;
    struct module *owner;
    struct net *fro_net;
    struct rcu_head rcu;
};

static inline void fib_rule_get(struct fib_rule *rule) { atomic_inc(&rule->refcnt); }

__BEGIN_C
void fib_rule_put(struct fib_rule *rule);
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
u32 fib_default_rule_pref(struct fib_rules_ops *ops);
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi4 *flp, int flags, struct fib_lookup_arg *arg);
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh);
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh);
__END_C
