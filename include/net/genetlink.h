/* Generic netlink: small kernel interfaces ("families") multiplexed over
 * one netlink protocol, each with its own message type, commands and
 * multicast groups. */
#pragma once

#include <net/netlink.h>
#include <vexlo/list.h>
#include <vexlo/netlink.h>

struct net;
struct module;
struct genl_info;
struct genl_ops;

/* A command's handlers; flags bit GENL_OP_ADMIN asks CAP_NET_ADMIN of the sender. */
#define GENL_OP_ADMIN 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08

struct genl_ops {
    const struct nla_policy *policy;
    int (*doit)(struct sk_buff *skb, struct genl_info *info);
    int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;
};

struct genl_group {
    char name[GENL_NAMSIZ];
};

/* Kept by its owner for as long as it is registered. */
struct genl_family {
    unsigned int id;  // 0: generated at registration
    unsigned int header_size;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int max_attr;
    bool netns_ok;
    bool parallel_ops;
    int (*pre_op)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
    void (*post_op)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
    int (*group_bind)(struct net *net, int group);
    void (*group_unbind)(struct net *net, int group);
    struct nlattr **attr_buf;  // shared parse buffer of a serialised family
    const struct genl_ops *ops;
    unsigned int op_count;
    const struct genl_group *groups;
    unsigned int group_count;
    unsigned int group_offset;  // first global group
    struct list_head family_list;
    struct module *module;
};

/* What a request handler is given. */
struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    struct nlmsghdr *nlhdr;
    struct genlmsghdr *genlhdr;
    void *userhdr;
    struct nlattr **attrs;
    void *user_ptr[2];  // for pre_op
    struct sock *dst_sk;  // the generic kernel socket that took the request
};

__BEGIN_C
[[nodiscard]] int __genl_register_family(struct genl_family *family);
int genl_unregister_family(struct genl_family *family);
void genl_lock(void);
void genl_unlock(void);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags, u8 cmd);
struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags);
int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
                            gfp_t flags);
void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid, u32 group,
                 struct nlmsghdr *nlh, gfp_t flags);
__END_C

static inline int genl_register_family_with_ops_groups(struct genl_family *family, const struct genl_ops *ops,
                                                       unsigned int op_count, const struct genl_group *groups,
                                                       unsigned int group_count)
{
    family->module = nullptr;
    family->ops = ops;
    family->op_count = op_count;
    family->groups = groups;
    family->group_count = group_count;
    return __genl_register_family(family);
}
