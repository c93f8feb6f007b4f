/* Routing netlink: the handler table, link kinds of virtual devices, the
 * per-family link extensions and the notification helpers. */
#pragma once

#include <uapi/asm/rtnetlink.h>
#include <net/netlink.h>
#include <vexlo/list.h>
#include <vexlo/netlink.h>

struct net;
struct net_device;
struct dst_entry;

#define RTM_BASE 16
#define RTM_MAX 91
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTNL_FAMILY_MAX 129
#define RTNL_KERNEL_GROUPS 28

/* Link states of a device made through link messages: its registration is
 * announced only once its settings are applied. */
enum {
    RTNL_LINK_INITIALIZED,
    RTNL_LINK_INITIALIZING,
};

/* A link kind: how user space makes virtual devices of one sort.
 * The list is changed under RTNL. */
struct rtnl_link_ops {
    struct list_head list;
    const char *kind;
    size_t private_size;
    void (*setup)(struct net_device *dev);
    int max_attr;
    const struct nla_policy *policy;
    int (*validate)(struct nlattr *tb[], struct nlattr *data[]);
    int (*new_link)(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
    int (*change_link)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
    void (*del_link)(struct net_device *dev, struct list_head *head);
    size_t (*info_size)(const struct net_device *dev);
    int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*extra_stats_size)(const struct net_device *dev);
    int (*fill_extra_stats)(struct sk_buff *skb, const struct net_device *dev);
    unsigned int (*tx_queue_count)(void);
    unsigned int (*rx_queue_count)(void);
    int port_max_attr;
    const struct nla_policy *port_policy;
    int (*port_validate)(struct nlattr *tb[], struct nlattr *data[]);
    int (*port_change_link)(struct net_device *dev, struct net_device *port_dev, struct nlattr *tb[],
                            struct nlattr *data[]);
    size_t (*port_info_size)(const struct net_device *dev, const struct net_device *port_dev);
    int (*fill_port_info)(struct sk_buff *skb, const struct net_device *dev, const struct net_device *port_dev);
    struct net *(*link_namespace)(const struct net_device *dev);
};

/* A per-family extension of link messages (the family-data nest). */
struct rtnl_af_ops {
    struct list_head list;
    int family;
    int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*get_link_af_size)(const struct net_device *dev);
    int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr);
    int (*set_link_af)(struct net_device *dev, const struct nlattr *attr);
};

__BEGIN_C
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                    rtnl_calcit_func calcit);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics);
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error);
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);
int __rtnl_link_register(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
int rtnl_af_register(struct rtnl_af_ops *ops);
void __rtnl_af_unregister(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask);
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask);
u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh);
struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
                                    const struct rtnl_link_ops *ops, struct nlattr *tb[]);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm);
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len);
/* The name of a congestion-control algorithm by its metric key, or null. */
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
__END_C
