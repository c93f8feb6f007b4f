/* Rule tables shared by the packet filters of every family: the registries
 * of match and target extensions, the checks of an extension's use in a
 * rule, per-processor rule storage, the registration and atomic
 * replacement of tables, and their hook links. */
#pragma once

#include <net/netfilter.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/percpu.h>
#include <vexlo/types.h>

#define XT_FUNCTION_MAXNAMELEN 30
#define XT_EXTENSION_MAXNAMELEN 29
#define XT_TABLE_MAXNAMELEN 32
#define XT_ALIGN(s) (((s) + 7u) & ~7u)

struct module;
struct net;
struct sk_buff;

/* Where a match or target runs: the packet and what the interpreter knows. */
struct xt_action_param {
    union {
        const struct xt_match *match;
        const struct xt_target *target;
    };
    union {
        const void *matchinfo, *targinfo;
    };
    const struct net_device *in, *out;
    int fragoff;         // 0 for a first or whole datagram
    unsigned int thoff;  // transport header offset
    unsigned int hooknum;
    u8 family;
    bool hotdrop;  // set by a match to have the packet dropped
};

/* A match's use in a rule, as the rule loader checks it. */
struct xt_mtchk_param {
    struct net *net;
    const char *table;
    const void *entryinfo;
    const struct xt_match *match;
    void *matchinfo;
    unsigned int hook_mask;
    u8 family;
    bool nft_compat;
};

struct xt_mtdtor_param {
    struct net *net;
    const struct xt_match *match;
    void *matchinfo;
    u8 family;
};

struct xt_tgchk_param {
    struct net *net;
    const char *table;
    const void *entryinfo;
    const struct xt_target *target;
    void *targinfo;
    unsigned int hook_mask;
    u8 family;
    bool nft_compat;
};

struct xt_tgdtor_param {
    struct net *net;
    const struct xt_target *target;
    void *targinfo;
    u8 family;
};

struct xt_match {
    struct list_head list;
    char name[XT_EXTENSION_MAXNAMELEN];
    u8 revision;
    bool (*match)(const struct sk_buff *skb, struct xt_action_param *par);
    int (*checkentry)(const struct xt_mtchk_param *par);
    void (*destroy)(const struct xt_mtdtor_param *par);
    struct module *me;
    const char *table;
    int matchsize;  // -1: variable, not checked
    unsigned int hooks;
    unsigned short proto;
    unsigned short family;
};

struct xt_target {
    struct list_head list;
    char name[XT_EXTENSION_MAXNAMELEN];
    u8 revision;
    unsigned int (*target)(struct sk_buff *skb, const struct xt_action_param *par);
    int (*checkentry)(const struct xt_tgchk_param *par);
    void (*destroy)(const struct xt_tgdtor_param *par);
    struct module *me;
    const char *table;
    unsigned int targetsize;
    unsigned int hooks;
    unsigned short proto;
    unsigned short family;
};

/* One rule set: a copy of the blob per possible processor. */
struct xt_table_info {
    unsigned int size;
    unsigned int number;
    unsigned int initial_entries;
    unsigned int hook_entry[NF_INET_NUMHOOKS];
    unsigned int underflow[NF_INET_NUMHOOKS];
    unsigned int stacksize;
    unsigned int *stackptr;  // per processor
    void ***jumpstack;       // by processor number
    void *entries[0];        // by processor number, nr_cpu_ids of them
};

struct xt_table {
    struct list_head list;
    unsigned int valid_hooks;
    struct xt_table_info *priv;
    struct module *me;
    u8 af;
    int priority;
    char name[XT_TABLE_MAXNAMELEN];
};

/* The built-in TCP and UDP matches' rule data. */
struct xt_tcp {
    u16 spts[2];
    u16 dpts[2];
    u8 option;
    u8 flg_mask;
    u8 flg_cmp;
    u8 invflags;
};
static_assert(sizeof(struct xt_tcp) == 12);
#define XT_TCP_INV_SRCPT 0x01
#define XT_TCP_INV_DSTPT 0x02
#define XT_TCP_INV_FLAGS 0x04
#define XT_TCP_INV_OPTION 0x08
#define XT_TCP_INV_MASK 0x0F

struct xt_udp {
    u16 spts[2];
    u16 dpts[2];
    u8 invflags;
    u8 __pad;
};
static_assert(sizeof(struct xt_udp) == 10);
#define XT_UDP_INV_SRCPT 0x01
#define XT_UDP_INV_DSTPT 0x02
#define XT_UDP_INV_MASK 0x03

__BEGIN_C
DECLARE_PER_CPU(unsigned int, xt_recseq);
int xt_register_match(struct xt_match *target);
void xt_unregister_match(struct xt_match *target);
int xt_register_matches(struct xt_match *match, unsigned int n);
void xt_unregister_matches(struct xt_match *match, unsigned int n);
int xt_register_target(struct xt_target *target);
void xt_unregister_target(struct xt_target *target);
int xt_register_targets(struct xt_target *target, unsigned int n);
void xt_unregister_targets(struct xt_target *target, unsigned int n);
struct xt_match *xt_find_match(u8 af, const char *name, u8 revision);
struct xt_target *xt_find_target(u8 af, const char *name, u8 revision);
struct xt_match *xt_request_find_match(u8 af, const char *name, u8 revision);
struct xt_target *xt_request_find_target(u8 af, const char *name, u8 revision);
int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err);
int xt_check_match(struct xt_mtchk_param *par, unsigned int size, u8 proto, bool inv_proto);
int xt_check_target(struct xt_tgchk_param *par, unsigned int size, u8 proto, bool inv_proto);
struct xt_table_info *xt_alloc_table_info(unsigned int size);
void xt_free_table_info(struct xt_table_info *info);
struct xt_table *xt_find_table_lock(struct net *net, u8 af, const char *name);
void xt_table_unlock(struct xt_table *t);
struct xt_table_info *xt_replace_table(struct xt_table *table, unsigned int num_counters,
                                       struct xt_table_info *newinfo, int *error);
struct xt_table *xt_register_table(struct net *net, const struct xt_table *input_table,
                                   struct xt_table_info *bootstrap, struct xt_table_info *newinfo);
void *xt_unregister_table(struct xt_table *table);
struct nf_hook_ops *xt_hook_link(const struct xt_table *table, nf_hookfn *fn);
void xt_hook_unlink(const struct xt_table *table, struct nf_hook_ops *ops);
int xt_proto_init(struct net *net, u8 af);
void xt_proto_fini(struct net *net, u8 af);
__END_C
