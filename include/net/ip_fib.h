/* The IPv4 forwarding tables: route information shared by routes with the
 * same attributes, their next hops, the aliases a trie leaf carries, and
 * the table objects with their lookup, insertion and deletion. */
#pragma once

#include <net/route.h>
#include <vexlo/list.h>

struct nlattr;
struct nlmsghdr;
struct netlink_callback;
struct in_ifaddr;

/* A route request, from netlink or the legacy ioctl. */
struct fib_config {
    u8 fc_dst_len;
    u8 fc_tos;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u32 fc_table;
    u32 fc_dst;  // network order
    u32 fc_gw;
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    u32 fc_prefsrc;
    struct nlattr *fc_mx;  // the request's nested metric attributes
    int fc_mx_len;
    struct nlattr *fc_mp;  // a multipath payload (refused: one next hop per route)
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    u32 fc_nlpid;  // port of the requester
    u32 fc_nlseq;
    struct nlmsghdr *fc_nlh;  // the request, for the notification's echo
};

/* What was learned at run time about one destination reached through a
 * next hop: a smaller path MTU or a better first hop, and the routes made
 * for it. Changed under the exception lock, read under RCU. */
struct fnhe {
    struct fnhe *next;
    int genid;
    u32 daddr;  // network order
    u32 pmtu;
    u32 gw;  // network order
    unsigned long expires;
    struct rtable *input_route;
    struct rtable *output_route;
    unsigned long stamp;
    struct rcu_head rcu;
};
#define FNHE_HASH_SHIFT 11
#define FNHE_HASH_SIZE (1 << FNHE_HASH_SHIFT)
#define FNHE_RECLAIM_DEPTH 5
struct fnhe_hash_bucket {
    struct fnhe *chain;
};

struct fib_nh {
    struct net_device *nh_dev;
    struct hlist_node nh_hash;  // in the device-index hash while nh_dev is set
    struct fib_info *nh_parent;
    unsigned int nh_flags;
    unsigned char nh_scope;
    int nh_oif;
    u32 nh_gw;
    u32 nh_saddr;  // the source address chosen for this hop
    int nh_saddr_genid;  // valid while equal to the namespace's address generation
    struct rtable **nh_pcpu_rth_output;  // per processor: the route kept for the next lookup (no reference of its own)
    struct rtable *nh_rth_input;
    struct fnhe_hash_bucket *exceptions;  // FNHE_HASH_SIZE buckets, made on the first exception
};

struct fib_info {
    struct hlist_node fib_hash;
    struct hlist_node fib_lhash;
    struct net *fib_net;
    int fib_treeref;  // aliases pointing here (under RTNL)
    atomic_t fib_clntref;  // lookups and routes holding it
    unsigned int fib_flags;
    unsigned char fib_dead;
    unsigned char fib_protocol;
    unsigned char fib_scope;
    unsigned char fib_type;
    u32 fib_prefsrc;
    u32 fib_priority;
    u32 *fib_metrics;  // RTAX_MAX values; dst_default_metrics when none are set
    int fib_nhs;
    struct rcu_head rcu;
    struct fib_nh fib_nh[1];
};

struct fib_alias {
    struct hlist_node fa_list;
    struct fib_info *fa_info;
    u8 fa_tos;
    u8 fa_type;
    u8 fa_state;
    u8 fa_slen;
    u32 tb_id;
    struct rcu_head rcu;
};
#define FA_S_ACCESSED 0x01

struct fib_result {
    unsigned char prefixlen;
    unsigned char nh_sel;
    unsigned char type;
    unsigned char scope;
    u32 tclassid;
    struct fib_info *fi;
    struct fib_table *table;
    struct hlist_head *fa_head;
};
#define FIB_LOOKUP_NOREF 1

struct fib_table {
    struct hlist_node tb_hlist;
    u32 tb_id;
    int tb_default;  // order of the default route last chosen, -1 for none
    int tb_num_default;
    struct rcu_head rcu;
    unsigned long *tb_data;
    unsigned long __data[];
};

#define FIB_RES_NH(res) ((res).fi->fib_nh[(res).nh_sel])
#define FIB_RES_DEV(res) (FIB_RES_NH(res).nh_dev)
#define FIB_RES_GW(res) (FIB_RES_NH(res).nh_gw)
#define FIB_RES_SADDR(net, res) \
    ((FIB_RES_NH(res).nh_saddr_genid == atomic_read(&(net)->ipv4_dev_addr_genid)) ? FIB_RES_NH(res).nh_saddr \
                                                                                     : fib_info_update_nh_saddr((net), &FIB_RES_NH(res)))
#define FIB_RES_PREFSRC(net, res) ((res).fi->fib_prefsrc ?: FIB_RES_SADDR(net, res))

/* A FIB-lookup request and its answer, as the FIB-lookup netlink
 * protocol carries them. */
struct fib_result_nl {
    u32 fl_addr;  // network order
    u32 fl_mark;
    unsigned char fl_tos;
    unsigned char fl_scope;
    unsigned char tb_id_in;
    unsigned char tb_id;
    unsigned char prefixlen;
    unsigned char nh_sel;
    unsigned char type;
    unsigned char scope;
    int err;
};
static_assert(sizeof(struct fib_result_nl) == 20, "FIB-lookup record size");

struct fib_prop {
    int error;
    u8 scope;
};

__BEGIN_C
extern const struct fib_prop fib_props[RTN_MAX + 1];
extern u32 fib_multipath_dummy;

/* trie */
void fib_trie_init(void);
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias);
void fib_free_table(struct fib_table *tb);
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags);
int fib_table_insert(struct fib_table *tb, struct fib_config *cfg);
int fib_table_delete(struct fib_table *tb, struct fib_config *cfg);
int fib_table_flush(struct fib_table *tb);
void fib_table_flush_external(struct fib_table *tb);
struct fib_table *fib_trie_unmerge(struct fib_table *local_tb);
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb);
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);

/* route information */
struct fib_info *fib_create_info(struct fib_config *cfg);
void fib_release_info(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
static inline void fib_info_put(struct fib_info *fi)
{
    if (atomic_dec_and_test(&fi->fib_clntref))
        free_fib_info(fi);
}
int fib_nh_match(struct fib_config *cfg, struct fib_info *fi);
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len,
                  u8 tos, struct fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, u32 key, struct fib_alias *fa, int dst_len, u32 tb_id, struct fib_config *cfg,
               unsigned int nlm_flags);
int fib_sync_down_dev(struct net_device *dev, unsigned long event);
int fib_sync_down_addr(struct net *net, u32 local);
int fib_sync_up(struct net_device *dev);
u32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh);
void fib_select_default(struct fib_result *res);
struct hlist_head *fib_info_hash_alloc(int bytes);
void fib_info_hash_free(struct hlist_head *hash, int bytes);

/* next-hop exceptions (route.c) */
void fib_nh_free_exceptions(struct fib_nh *nh, bool free_table);

/* front end */
struct fib_table *fib_get_table(struct net *net, u32 id);
struct fib_table *fib_new_table(struct net *net, u32 id);
int fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res, unsigned int flags);
int fib_unmerge(struct net *net);
void fib_flush_external(struct net *net);

/* policy rules */
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
unsigned int inet_addr_type(struct net *net, u32 addr);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, u32 addr);
int ip_fib_check_default(u32 gw, struct net_device *dev);
void ip_fib_init(void);
__END_C
