/* Netlink: kernel sockets, delivery to user sockets, message building and
 * the request/dump machinery every netlink family uses. */
#pragma once

#include <uapi/asm/netlink.h>
#include <vexlo/compiler.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct sock;
struct net;
struct sk_buff;
struct mutex;
struct nlattr;
struct file;

struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(struct sk_buff *skb);
    struct mutex *cb_mutex;
    int (*bind_cb)(struct net *net, int group);  // a socket joins one of the groups
    void (*unbind_cb)(struct net *net, int group);
    // Whether a sock belongs to the namespace a kernel message is for.
    bool (*compare_cb)(struct net *net, struct sock *sk);
};
#define NL_CFG_F_NONROOT_RECV (1 << 0)
#define NL_CFG_F_NONROOT_SEND (1 << 1)

/* What a buffer carries between netlink sockets (in skb->cb). */
struct netlink_skb_parms {
    struct {
        u32 pid;  // thread-group id of the sending process
        u32 uid;  // its real ids; -1 when unknown
        u32 gid;
    } creds;
    u32 portid;
    u32 dst_group;
    u32 flags;
    struct sock *sk;
};
/* The sender named the destination in its send call. */
#define NETLINK_SKB_DST 0x8
#define NETLINK_CB(skb) (*reinterpret_cast<struct netlink_skb_parms *>(&((skb)->cb)))

struct netlink_callback {
    struct sk_buff *skb;
    const struct nlmsghdr *nlh;
    int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    void *data;
    struct module *module;  // owns the callbacks; held while the dump runs
    u16 family;
    u16 min_dump_alloc;
    unsigned int prev_seq, seq;
    long args[6];
};

struct netlink_dump_control {
    int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    void *data;
    struct module *module;
    u16 min_dump_alloc;
};

#define NETLINK_EVENT_RELEASE 1

/* A monitoring tap: a device of type ARPHRD_NETLINK that is handed a
 * copy of the netlink traffic. */
struct net_device;
struct module;
struct netlink_tap {
    struct net_device *dev;
    struct module *module;
    struct list_head list;
};

/* What the notifier chain reports when a bound user port is released. */
struct netlink_release_event {
    struct net *net;
    u32 portid;
    int protocol;
};

__BEGIN_C
extern struct net init_net;
struct sock *__netlink_kernel_create(struct net *net, int unit, void *module, struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
struct notifier_block;
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);
struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp_mask);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_add_tap(struct netlink_tap *nt);
int netlink_remove_tap(struct netlink_tap *nt);
/* Group counts of a protocol change as its services come and go. */
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
void netlink_table_grab(void);
void netlink_table_ungrab(void);
/* Sends one datagram to every socket of the group but those the filter
 * refuses; 0, -ESRCH without a receiver, -ENOBUFS when a member that
 * asked for broadcast errors missed it. */
int netlink_broadcast_data(struct sock *ssk, const void *data, size_t len, u32 portid, u32 group,
                           gfp_t allocation, int (*filter)(struct sock *dsk, void *data),
                           void *filter_data);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
                               void *filter_data);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err);
int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *));
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags);
struct sk_buff *nlmsg_new(size_t payload, gfp_t flags);
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);
void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh);
void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh);
/* Privilege checks on a received message: both the process acting now
 * and the one that opened the sending socket must hold the capability,
 * unless the sender addressed the message explicitly. */
struct user_namespace;
bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
int netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);
/* Queueing a buffer on a socket found by descriptor (message-queue
 * notification): attach waits for room (1: look again, the reference is
 * gone), send queues it, detach gives it up. */
struct sock *netlink_getsockbyfilp(struct file *filp);
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
__END_C

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
    return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen) { return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen); }

/* Routing-netlink handlers of the address families' message types. */
typedef int (*rtnl_doit_func)(struct sk_buff *skb, struct nlmsghdr *nlh);
typedef int (*rtnl_dumpit_func)(struct sk_buff *skb, struct netlink_callback *cb);
typedef u16 (*rtnl_calcit_func)(struct sk_buff *skb, struct nlmsghdr *nlh);
__BEGIN_C
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                   rtnl_calcit_func calcit = nullptr);
__END_C

