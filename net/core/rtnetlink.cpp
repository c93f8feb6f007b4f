// Routing netlink: the lock that serialises every configuration change, the
// table of message handlers per family and type with its dispatch, the
// registries of link kinds and per-family link extensions, the notification
// helpers, and the link messages (get, dump, set, new, delete, and the
// announcements of device changes to the link group).
#include "dev_internal.h"

#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/asm/neighbour.h>
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/mutex.h>
#include <vexlo/netlink.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <vexlo/wait.h>

extern "C" {
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);
extern struct mutex net_mutex;
extern wait_queue_head_t netdev_unregistering_wq;
}

namespace {

DEFINE_MUTEX(rtnl_mutex);

// The device-list lock held for writing, bottom halves off, for one scope.
class dev_base_write_guard {
public:
    dev_base_write_guard() { write_lock_bh(&dev_base_lock); }
    ~dev_base_write_guard() { write_unlock_bh(&dev_base_lock); }
    dev_base_write_guard(const dev_base_write_guard &) = delete;
    dev_base_write_guard &operator=(const dev_base_write_guard &) = delete;
};

// ---------------------------------------------------------------------------
// The handler table: one array of message types per family, allocated at the
// family's first registration. Written at start-up and by module set-up,
// read without a lock by the dispatcher.

struct rtnl_link {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    rtnl_calcit_func calcit;
};

struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

// A family's handler, else family 0's: families without their own dump of
// a type fall back on the generic one.
template <typename F>
F rtnl_get_handler(int family, int type, F rtnl_link::*which)
{
    int idx = type - RTM_BASE;
    if (family >= 0 && family <= RTNL_FAMILY_MAX) {
        struct rtnl_link *tab = rtnl_msg_handlers[family];
        if (tab && tab[idx].*which)
            return tab[idx].*which;
    }
    struct rtnl_link *tab = rtnl_msg_handlers[PF_UNSPEC];
    return tab ? tab[idx].*which : nullptr;
}

LIST_HEAD(link_ops);         // struct rtnl_link_ops, under RTNL
LIST_HEAD(rtnl_af_ops_list);  // struct rtnl_af_ops, under RTNL

const struct rtnl_link_ops *link_ops_of(const struct net_device *dev)
{
    return static_cast<const struct rtnl_link_ops *>(dev->rtnl_link_ops);
}

const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
    const struct rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_ops_list, list) if (ops->family == family) return ops;
    return nullptr;
}

// Kinds made with a set-up but no removal of their own leave through the
// ordinary unregistration queue.
void rtnl_default_del_link(struct net_device *dev, struct list_head *head) { unregister_netdevice_queue(dev, head); }

// The namespace of a request: its sender's.
struct net *rtnl_req_net(struct sk_buff *skb) { return sock_net(NETLINK_CB(skb).sk); }

// ---------------------------------------------------------------------------
// Attribute helpers.

int nla_put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, sizeof(v), &v); }
int nla_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, sizeof(v), &v); }
int nla_put_string(struct sk_buff *skb, int type, const char *s) { return nla_put(skb, type, (int)strlen(s) + 1, s); }

struct nlattr *nest_start(struct sk_buff *skb, int type) { return nla_reserve(skb, type, 0); }
int nest_end(struct sk_buff *skb, struct nlattr *nest)
{
    nest->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nest));
    return (int)skb->len;
}
void nest_cancel(struct sk_buff *skb, struct nlattr *nest)
{
    skb_trim(skb, (unsigned)(reinterpret_cast<unsigned char *>(nest) - skb->data));
}

template <typename T>
int nla_parse_nested_(struct nlattr **tb, int maxtype, const struct nlattr *nla, const T *policy)
{
    return nla_parse(tb, maxtype, static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla), policy);
}

// A dump whose object list changed between its parts marks its first
// message of the new part as possibly inconsistent.
void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}

// ---------------------------------------------------------------------------
// Link messages.

constexpr u32 ifla_sizes_fixed = 884;
constexpr int dev_index_chains = 256;  // chains of a namespace's index hash
constexpr u16 calcit_default = 3904;

struct phys_port_id {
    unsigned char id[32];
    unsigned char id_len;
};

const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
    [IFLA_ADDRESS] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [IFLA_BROADCAST] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [IFLA_IFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [IFLA_MTU] = {.type = NLA_U32},
    [IFLA_LINK] = {.type = NLA_U32},
    [IFLA_MASTER] = {.type = NLA_U32},
    [IFLA_TXQLEN] = {.type = NLA_U32},
    [IFLA_MAP] = {.type = NLA_UNSPEC, .len = sizeof(struct rtnl_link_ifmap)},
    [IFLA_WEIGHT] = {.type = NLA_U32},
    [IFLA_OPERSTATE] = {.type = NLA_U8},
    [IFLA_LINKMODE] = {.type = NLA_U8},
    [IFLA_LINKINFO] = {.type = NLA_NESTED},
    [IFLA_NET_NS_PID] = {.type = NLA_U32},
    [IFLA_IFALIAS] = {.type = NLA_STRING, .len = 255},
    [IFLA_VFINFO_LIST] = {.type = NLA_NESTED},
    [IFLA_VF_PORTS] = {.type = NLA_NESTED},
    [IFLA_PORT_SELF] = {.type = NLA_NESTED},
    [IFLA_AF_SPEC] = {.type = NLA_NESTED},
    [IFLA_GROUP] = {.type = NLA_U32},
    [IFLA_NET_NS_FD] = {.type = NLA_U32},
    [IFLA_EXT_MASK] = {.type = NLA_U32},
    [IFLA_PROMISCUITY] = {.type = NLA_U32},
    [IFLA_NUM_TX_QUEUES] = {.type = NLA_U32},
    [IFLA_NUM_RX_QUEUES] = {.type = NLA_U32},
    [IFLA_CARRIER] = {.type = NLA_U8},
    [IFLA_PHYS_PORT_ID] = {.type = NLA_BINARY, .len = 32},
    [IFLA_CARRIER_CHANGES] = {.type = NLA_U32},
    [IFLA_PHYS_SWITCH_ID] = {.type = NLA_BINARY, .len = 32},
    [IFLA_LINK_NETNSID] = {.type = NLA_S32},
};

const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    [IFLA_INFO_KIND] = {.type = NLA_STRING},
    [IFLA_INFO_DATA] = {.type = NLA_NESTED},
    [IFLA_INFO_PORT_KIND] = {.type = NLA_STRING},
    [IFLA_INFO_PORT_DATA] = {.type = NLA_NESTED},
};

constexpr int ifla_vf_max = 7;
constexpr int ifla_vf_min_len[ifla_vf_max + 1] = {0, 36, 12, 8, 8, 8, 12, 8};

constexpr int ifla_port_max = 7;
const struct nla_policy ifla_port_policy[ifla_port_max + 1] = {
    [1] = {.type = NLA_U32},
    [2] = {.type = NLA_STRING, .len = 40},
    [3] = {.type = NLA_BINARY, .len = 8},
    [4] = {.type = NLA_BINARY, .len = 16},
    [5] = {.type = NLA_STRING, .len = 16},
    [6] = {.type = NLA_U8},
    [7] = {.type = NLA_U16},
};

int rtnl_link_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
    const struct rtnl_link_ops *ops = link_ops_of(dev);
    if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind))
        return -EMSGSIZE;
    if (ops->fill_extra_stats) {
        int err = ops->fill_extra_stats(skb, dev);
        if (err < 0)
            return err;
    }
    if (ops->fill_info) {
        struct nlattr *data = nest_start(skb, IFLA_INFO_DATA);
        if (!data)
            return -EMSGSIZE;
        int err = ops->fill_info(skb, dev);
        if (err < 0) {
            nest_cancel(skb, data);
            return err;
        }
        nest_end(skb, data);
    }
    return 0;
}

// The master's kind and what it keeps about this device as its port.
int rtnl_link_port_fill(struct sk_buff *skb, const struct net_device *dev, const struct net_device *master)
{
    const struct rtnl_link_ops *mops = link_ops_of(master);
    if (nla_put_string(skb, IFLA_INFO_PORT_KIND, mops->kind))
        return -EMSGSIZE;
    if (mops->fill_port_info) {
        struct nlattr *data = nest_start(skb, IFLA_INFO_PORT_DATA);
        if (!data)
            return -EMSGSIZE;
        int err = mops->fill_port_info(skb, master, dev);
        if (err < 0) {
            nest_cancel(skb, data);
            return err;
        }
        nest_end(skb, data);
    }
    return 0;
}

int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev, const struct net_device *master)
{
    struct nlattr *linkinfo = nest_start(skb, IFLA_LINKINFO);
    if (!linkinfo)
        return -EMSGSIZE;
    int err = 0;
    if (link_ops_of(dev))
        err = rtnl_link_info_fill(skb, dev);
    if (err >= 0 && master && link_ops_of(master))
        err = rtnl_link_port_fill(skb, dev, master);
    if (err < 0) {
        nest_cancel(skb, linkinfo);
        return err;
    }
    nest_end(skb, linkinfo);
    return 0;
}

int rtnl_phys_port_fill(struct sk_buff *skb, struct net_device *dev)
{
    if (dev->netdev_ops->ndo_get_phys_port_id) {
        struct phys_port_id ppid = {};
        int err = dev->netdev_ops->ndo_get_phys_port_id(dev, &ppid);
        if (err && err != -EOPNOTSUPP)
            return err;
        if (!err && nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id))
            return -EMSGSIZE;
    }
    if (dev->netdev_ops->ndo_get_phys_port_name) {
        char name[IFNAMSIZ];
        int err = dev->netdev_ops->ndo_get_phys_port_name(dev, name, sizeof(name));
        if (err && err != -EOPNOTSUPP)
            return err;
        if (!err && nla_put(skb, IFLA_PHYS_PORT_NAME, (int)strlen(name), name))
            return -EMSGSIZE;
    }
    return 0;
}

int rtnl_vf_fill(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
    if (!dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    // No bus of this system has virtual functions: the count is 0.
    if (nla_put_u32(skb, IFLA_NUM_VF, 0))
        return -EMSGSIZE;
    if (dev->netdev_ops->ndo_get_vf_config) {
        struct nlattr *vfinfo = nest_start(skb, IFLA_VFINFO_LIST);
        if (!vfinfo)
            return -EMSGSIZE;
        nest_end(skb, vfinfo);
    }
    if (dev->netdev_ops->ndo_get_vf_port) {
        struct nlattr *port_self = nest_start(skb, IFLA_PORT_SELF);
        if (!port_self)
            return -EMSGSIZE;
        int err = dev->netdev_ops->ndo_get_vf_port(dev, -1, skb);
        if (err) {
            nest_cancel(skb, port_self);
            if (err == -EMSGSIZE)
                return err;
        } else
            nest_end(skb, port_self);
    }
    return 0;
}

int rtnl_af_fill(struct sk_buff *skb, const struct net_device *dev)
{
    struct nlattr *af_spec = nest_start(skb, IFLA_AF_SPEC);
    if (!af_spec)
        return -EMSGSIZE;
    const struct rtnl_af_ops *af_ops;
    list_for_each_entry(af_ops, &rtnl_af_ops_list, list) {
        if (!af_ops->fill_link_af)
            continue;
        struct nlattr *af = nest_start(skb, af_ops->family);
        if (!af)
            return -EMSGSIZE;
        int err = af_ops->fill_link_af(skb, dev);
        if (err == -ENODATA)
            nest_cancel(skb, af);
        else if (err < 0)
            return err;
        else
            nest_end(skb, af);
    }
    nest_end(skb, af_spec);
    return 0;
}

int rtnl_fill_ifinfo_attrs(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
    struct net_device *master = netdev_master_upper_dev_get(dev);
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : IF_OPER_DOWN) ||
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))) ||
        (master && nla_put_u32(skb, IFLA_MASTER, (u32)master->ifindex)) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)) ||
        (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id)) ||
        (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) ||
        nla_put_u32(skb, IFLA_CARRIER_CHANGES, (u32)atomic_read(&dev->carrier_changes)))
        return -EMSGSIZE;

    struct rtnl_link_ifmap map = {};
    map.mem_start = dev->mem_start;
    map.mem_end = dev->mem_end;
    map.base_addr = dev->base_addr;
    map.irq = (u16)dev->irq;
    map.dma = dev->dma;
    map.port = dev->if_port;
    if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
        return -EMSGSIZE;
    if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
                          nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
        return -EMSGSIZE;
    int err = rtnl_phys_port_fill(skb, dev);
    if (err)
        return err;

    // One statistics call gives both records.
    struct nlattr *attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
    if (!attr)
        return -EMSGSIZE;
    struct nlattr *attr64 = nla_reserve(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64));
    if (!attr64)
        return -EMSGSIZE;
    auto *stats64 = static_cast<struct rtnl_link_stats64 *>(nla_data(attr64));
    dev_get_stats(dev, stats64);
    auto *stats = static_cast<struct rtnl_link_stats *>(nla_data(attr));
    const u64 *src = &stats64->rx_packets;
    u32 *dst = &stats->rx_packets;
    for (size_t i = 0; i < sizeof(*stats) / sizeof(u32); i++)
        dst[i] = (u32)src[i];

    err = rtnl_vf_fill(skb, dev, ext_filter_mask);
    if (err)
        return err;
    if (dev->rtnl_link_ops || (master && master->rtnl_link_ops)) {
        err = rtnl_link_fill(skb, dev, master);
        if (err < 0)
            return err;
    }
    return rtnl_af_fill(skb, dev);
}

// The filter mask of a get or dump request; a short dump request may carry
// only the family byte before its attributes.
u32 rtnl_ext_filter_mask(const struct nlmsghdr *nlh, bool *parsed)
{
    int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? 1 : (int)sizeof(struct ifinfomsg);
    struct nlattr *tb[IFLA_MAX + 1];
    *parsed = nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), ifla_policy) >= 0;
    if (!*parsed || !tb[IFLA_EXT_MASK])
        return 0;
    return nla_get_u32(tb[IFLA_EXT_MASK]);
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = rtnl_req_net(cb->skb);
    int s_h = (int)cb->args[0], s_idx = (int)cb->args[1];
    cb->seq = net->dev_base_seq;
    bool parsed;
    u32 ext_filter_mask = rtnl_ext_filter_mask(cb->nlh, &parsed);
    for (int h = s_h; h < dev_index_chains; h++, s_idx = 0) {
        int idx = 0;
        struct net_device *dev;
        hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx) {
                idx++;
                continue;
            }
            unsigned char *start = skb_tail_pointer(skb);
            int err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0,
                                       NLM_F_MULTI, ext_filter_mask);
            if (err < 0) {
                // One message per link always fits a buffer of the size
                // announced for the dump.
                WARN_ON(skb->len == 0);
                cb->args[0] = h;
                cb->args[1] = idx;
                return (int)skb->len;
            }
            nl_dump_check_consistent(cb, reinterpret_cast<struct nlmsghdr *>(start));
            idx++;
        }
    }
    cb->args[0] = dev_index_chains;
    cb->args[1] = 0;
    return (int)skb->len;
}

struct net_device *rtnl_find_dev(struct net *net, const struct ifinfomsg *ifm, struct nlattr **tb)
{
    if (ifm->ifi_index > 0)
        return __dev_get_by_index(net, ifm->ifi_index);
    if (tb[IFLA_IFNAME]) {
        char ifname[IFNAMSIZ];
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
        return __dev_get_by_name(net, ifname);
    }
    return nullptr;
}

// A link request's attributes; -EINVAL when its family header is cut short.
int rtnl_parse_linkmsg(const struct nlmsghdr *nlh, struct nlattr **tb)
{
    if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
        return -EINVAL;
    return rtnl_nla_parse_ifla(tb, nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
                               nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)));
}

int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = rtnl_req_net(skb);
    struct nlattr *tb[IFLA_MAX + 1];
    int err = rtnl_parse_linkmsg(nlh, tb);
    if (err < 0)
        return err;
    u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME])
        return -EINVAL;
    struct net_device *dev = rtnl_find_dev(net, ifm, tb);
    if (!dev)
        return -ENODEV;
    struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

int validate_linkmsg(struct net_device *dev, struct nlattr *tb[])
{
    if (dev) {
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *af;
        int rem = nla_len(tb[IFLA_AF_SPEC]);
        for (af = static_cast<struct nlattr *>(nla_data(tb[IFLA_AF_SPEC])); nla_ok(af, rem);
             af = nla_next(af, &rem)) {
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            if (!af_ops)
                return -EAFNOSUPPORT;
            if (!af_ops->set_link_af)
                return -EOPNOTSUPP;
            if (af_ops->validate_link_af) {
                int err = af_ops->validate_link_af(dev, af);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

// The flags a request asks for: those of the change mask from the request,
// the others as they are (promiscuous and all-multicast as the user set them).
unsigned int rtnl_dev_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
    unsigned int flags = ifm->ifi_flags;
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) |
                (((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI))) &
                 ~ifm->ifi_change);
    return flags;
}

void set_operstate(struct net_device *dev, unsigned char transition)
{
    unsigned char operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_DORMANT:
        if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
            operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        {
            dev_base_write_guard g;
            dev->operstate = operstate;
        }
        netdev_state_change(dev);
    }
}

constexpr int DO_SETLINK_MODIFIED = 1;
constexpr int DO_SETLINK_NOTIFY = 3;

// Leaves the current master unless it is the one asked for, then joins
// the new one (index 0: none).
int do_set_master(struct net_device *dev, int ifindex)
{
    struct net_device *upper = netdev_master_upper_dev_get(dev);
    if (upper) {
        if (upper->ifindex == ifindex)
            return 0;
        if (!upper->netdev_ops->ndo_del_slave)
            return -EOPNOTSUPP;
        int err = upper->netdev_ops->ndo_del_slave(upper, dev);
        if (err)
            return err;
    }
    if (!ifindex)
        return 0;
    struct net_device *master = __dev_get_by_index(dev_net(dev), ifindex);
    if (!master)
        return -EINVAL;
    if (!master->netdev_ops->ndo_add_slave)
        return -EOPNOTSUPP;
    return master->netdev_ops->ndo_add_slave(master, dev);
}

int do_setlink_vf(struct net_device *dev, struct nlattr *attr)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    struct nlattr *tb[ifla_vf_max + 1] = {};
    int rem = nla_len(attr);
    for (struct nlattr *a = static_cast<struct nlattr *>(nla_data(attr)); nla_ok(a, rem); a = nla_next(a, &rem)) {
        int t = nla_type(a);
        if (t > 0 && t <= ifla_vf_max) {
            if (nla_len(a) < ifla_vf_min_len[t])
                return -EINVAL;
            tb[t] = a;
        }
    }
    int err = -EINVAL;
    auto w = [](struct nlattr *a) { return static_cast<u32 *>(nla_data(a)); };
    if (tb[1]) {
        if (!ops->ndo_set_vf_mac)
            return -EOPNOTSUPP;
        err = ops->ndo_set_vf_mac(dev, (int)w(tb[1])[0], reinterpret_cast<u8 *>(&w(tb[1])[1]));
        if (err < 0)
            return err;
    }
    if (tb[2]) {
        if (!ops->ndo_set_vf_vlan)
            return -EOPNOTSUPP;
        err = ops->ndo_set_vf_vlan(dev, (int)w(tb[2])[0], (u16)w(tb[2])[1], (u8)w(tb[2])[2]);
        if (err < 0)
            return err;
    }
    if (tb[3]) {
        // The old single-rate setting keeps the current minimum.
        struct {
            u32 vf, mac[8], vlan, qos, min_tx_rate, max_tx_rate, spoofchk, linkstate, rss_query_en;
        } ivf = {};
        if (!ops->ndo_get_vf_config || !ops->ndo_set_vf_rate)
            return -EOPNOTSUPP;
        int vf = (int)w(tb[3])[0];
        err = ops->ndo_get_vf_config(dev, vf, &ivf);
        if (err < 0)
            return err;
        err = ops->ndo_set_vf_rate(dev, vf, (int)ivf.min_tx_rate, (int)w(tb[3])[1]);
        if (err < 0)
            return err;
    }
    if (tb[4]) {
        if (!ops->ndo_set_vf_spoofchk)
            return -EOPNOTSUPP;
        err = ops->ndo_set_vf_spoofchk(dev, (int)w(tb[4])[0], w(tb[4])[1] != 0);
        if (err < 0)
            return err;
    }
    if (tb[5]) {
        if (!ops->ndo_set_vf_link_state)
            return -EOPNOTSUPP;
        err = ops->ndo_set_vf_link_state(dev, (int)w(tb[5])[0], (int)w(tb[5])[1]);
        if (err < 0)
            return err;
    }
    if (tb[6]) {
        if (!ops->ndo_set_vf_rate)
            return -EOPNOTSUPP;
        err = ops->ndo_set_vf_rate(dev, (int)w(tb[6])[0], (int)w(tb[6])[1], (int)w(tb[6])[2]);
        if (err < 0)
            return err;
    }
    if (tb[7]) {
        if (!ops->ndo_set_vf_rss_query_en)
            return -EOPNOTSUPP;
        err = ops->ndo_set_vf_rss_query_en(dev, (int)w(tb[7])[0], w(tb[7])[1] != 0);
        if (err < 0)
            return err;
    }
    return err;
}

int do_setlink_steps(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm, struct nlattr **tb,
                     const char *ifname, int &status)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    int err;

    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        struct net *net = rtnl_link_get_net(dev_net(dev), tb);
        if (IS_ERR(net))
            return (int)PTR_ERR(net);
        if (!netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        err = dev_change_net_namespace(dev, net, ifname);
        if (err)
            return err;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_MAP]) {
        if (!ops->ndo_set_config)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        auto *u_map = static_cast<struct rtnl_link_ifmap *>(nla_data(tb[IFLA_MAP]));
        struct ifmap k_map = {};
        k_map.mem_start = (unsigned long)u_map->mem_start;
        k_map.mem_end = (unsigned long)u_map->mem_end;
        k_map.base_addr = (unsigned short)u_map->base_addr;
        k_map.irq = (unsigned char)u_map->irq;
        k_map.dma = u_map->dma;
        k_map.port = u_map->port;
        err = ops->ndo_set_config(dev, &k_map);
        if (err < 0)
            return err;
        status |= DO_SETLINK_NOTIFY;
    }
    if (tb[IFLA_ADDRESS]) {
        size_t len = sizeof(sa_family_t) + dev->addr_len;
        auto *sa = static_cast<struct sockaddr *>(kmalloc(len > sizeof(struct sockaddr) ? len : sizeof(struct sockaddr),
                                                         GFP_KERNEL));
        if (!sa)
            return -ENOMEM;
        sa->sa_family = dev->type;
        memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, sa);
        kfree(sa);
        if (err)
            return err;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
        if (err < 0)
            return err;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
        status |= DO_SETLINK_NOTIFY;
    }
    // An index names the device, so a name as well renames it.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0)
            return err;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
                            (size_t)nla_len(tb[IFLA_IFALIAS]));
        if (err < 0)
            return err;
        status |= DO_SETLINK_NOTIFY;
    }
    if (tb[IFLA_BROADCAST]) {
        int n = nla_len(tb[IFLA_BROADCAST]);
        memset(dev->broadcast, 0, dev->addr_len);
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), n < dev->addr_len ? n : dev->addr_len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            return err;
    }
    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]));
        if (err)
            return err;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
        if (err)
            return err;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_TXQLEN]) {
        unsigned long value = nla_get_u32(tb[IFLA_TXQLEN]);
        if (dev->tx_queue_len != value) {
            dev->tx_queue_len = value;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) {
        unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);
        dev_base_write_guard g;
        if (dev->link_mode != value)
            status |= DO_SETLINK_NOTIFY;
        dev->link_mode = value;
    }
    if (tb[IFLA_VFINFO_LIST]) {
        int rem = nla_len(tb[IFLA_VFINFO_LIST]);
        for (struct nlattr *a = static_cast<struct nlattr *>(nla_data(tb[IFLA_VFINFO_LIST])); nla_ok(a, rem);
             a = nla_next(a, &rem)) {
            if (nla_type(a) != 1 || nla_len(a) < 4)
                return -EINVAL;
            err = do_setlink_vf(dev, a);
            if (err < 0)
                return err;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    if (tb[IFLA_VF_PORTS]) {
        if (!ops->ndo_set_vf_port)
            return -EOPNOTSUPP;
        int rem = nla_len(tb[IFLA_VF_PORTS]);
        for (struct nlattr *a = static_cast<struct nlattr *>(nla_data(tb[IFLA_VF_PORTS])); nla_ok(a, rem);
             a = nla_next(a, &rem)) {
            if (nla_type(a) != 1)
                continue;
            struct nlattr *port[ifla_port_max + 1];
            err = nla_parse_nested_(port, ifla_port_max, a, ifla_port_policy);
            if (err < 0)
                return err;
            if (!port[1])
                return -EOPNOTSUPP;
            err = ops->ndo_set_vf_port(dev, (int)nla_get_u32(port[1]), reinterpret_cast<void **>(port));
            if (err < 0)
                return err;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    if (tb[IFLA_PORT_SELF]) {
        struct nlattr *port[ifla_port_max + 1];
        err = nla_parse_nested_(port, ifla_port_max, tb[IFLA_PORT_SELF], ifla_port_policy);
        if (err < 0)
            return err;
        if (!ops->ndo_set_vf_port)
            return -EOPNOTSUPP;
        err = ops->ndo_set_vf_port(dev, -1, reinterpret_cast<void **>(port));
        if (err < 0)
            return err;
        status |= DO_SETLINK_NOTIFY;
    }
    if (tb[IFLA_AF_SPEC]) {
        int rem = nla_len(tb[IFLA_AF_SPEC]);
        for (struct nlattr *af = static_cast<struct nlattr *>(nla_data(tb[IFLA_AF_SPEC])); nla_ok(af, rem);
             af = nla_next(af, &rem)) {
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            if (!af_ops)
                BUG();
            err = af_ops->set_link_af(dev, af);
            if (err < 0)
                return err;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    return 0;
}

int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm, struct nlattr **tb,
               const char *ifname, int status)
{
    int err = do_setlink_steps(skb, dev, ifm, tb, ifname, status);
    if (status & DO_SETLINK_MODIFIED) {
        netdev_state_change(dev);
        if (err < 0 && net_ratelimit())
            printk(KERN_WARNING "A link change request failed with some changes committed already. Interface %s "
                                "may have been left with an inconsistent configuration, please check.\n",
                   dev->name);
    }
    return err;
}

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = rtnl_req_net(skb);
    struct nlattr *tb[IFLA_MAX + 1];
    int err = rtnl_parse_linkmsg(nlh, tb);
    if (err < 0)
        return err;
    char ifname[IFNAMSIZ] = "";
    if (tb[IFLA_IFNAME])
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME])
        return -EINVAL;
    struct net_device *dev = rtnl_find_dev(net, ifm, tb);
    if (!dev)
        return -ENODEV;
    err = validate_linkmsg(dev, tb);
    if (err < 0)
        return err;
    return do_setlink(skb, dev, ifm, tb, ifname, 0);
}

int rtnl_group_dellink(struct net *net, int group)
{
    if (!group)
        return -EPERM;
    struct net_device *dev, *aux;
    bool found = false;
    for_each_netdev(net, dev) {
        if (dev->group != group)
            continue;
        const struct rtnl_link_ops *ops = link_ops_of(dev);
        if (!ops || !ops->del_link)
            return -EOPNOTSUPP;
        found = true;
    }
    if (!found)
        return -ENODEV;
    LIST_HEAD(list_kill);
    for_each_netdev_safe(net, dev, aux) if (dev->group == group) link_ops_of(dev)->del_link(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = rtnl_req_net(skb);
    struct nlattr *tb[IFLA_MAX + 1];
    int err = rtnl_parse_linkmsg(nlh, tb);
    if (err < 0)
        return err;
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME]) {
        if (tb[IFLA_GROUP])
            return rtnl_group_dellink(net, (int)nla_get_u32(tb[IFLA_GROUP]));
        return -EINVAL;
    }
    struct net_device *dev = rtnl_find_dev(net, ifm, tb);
    if (!dev)
        return -ENODEV;
    const struct rtnl_link_ops *ops = link_ops_of(dev);
    if (!ops || !ops->del_link)
        return -EOPNOTSUPP;
    LIST_HEAD(list_kill);
    ops->del_link(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group, struct ifinfomsg *ifm,
                          struct nlattr **tb)
{
    struct net_device *dev, *aux;
    for_each_netdev_safe(net, dev, aux) {
        if (dev->group != group)
            continue;
        int err = do_setlink(skb, dev, ifm, tb, "", 0);
        if (err < 0)
            return err;
    }
    return 0;
}

// Removes a device made by a failed creation: through its kind when the
// kind made it, else directly.
void rtnl_newlink_undo(struct net_device *dev, const struct rtnl_link_ops *ops)
{
    if (ops->new_link) {
        LIST_HEAD(list_kill);
        ops->del_link(dev, &list_kill);
        unregister_netdevice_many(&list_kill);
    } else {
        LIST_HEAD(single);
        unregister_netdevice_queue(dev, &single);
        unregister_netdevice_many(&single);
    }
}

int rtnl_newlink_create(struct sk_buff *skb, struct net *net, struct nlmsghdr *nlh, struct ifinfomsg *ifm,
                        struct nlattr **tb, struct nlattr **data, const char *ifname_in,
                        const struct rtnl_link_ops *ops)
{
    if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;
    if (!ops->setup)
        return -EOPNOTSUPP;
    char ifname[IFNAMSIZ];
    unsigned char name_assign_type = NET_NAME_USER;
    if (!ifname_in[0]) {
        snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
        name_assign_type = NET_NAME_ENUM;
    } else
        strscpy(ifname, ifname_in, IFNAMSIZ);

    struct net *dest_net = rtnl_link_get_net(net, tb);
    if (IS_ERR(dest_net))
        return (int)PTR_ERR(dest_net);
    if (!netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // The namespace the new link's peer lives in, by its id in the
    // destination.
    struct net *link_net = nullptr;
    if (tb[IFLA_LINK_NETNSID]) {
        link_net = get_net_ns_by_id(dest_net, (int)nla_get_u32(tb[IFLA_LINK_NETNSID]));
        if (!link_net)
            return -EINVAL;
        if (!netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
            return -EPERM;
    }
    struct net_device *dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    dev->ifindex = ifm->ifi_index;
    int err;
    if (ops->new_link) {
        err = ops->new_link(link_net ? link_net : net, dev, tb, data);
        if (err < 0) {
            if (dev->reg_state == NETREG_UNINITIALIZED)
                free_netdev(dev);
            return err;
        }
    } else {
        err = register_netdevice(dev);
        if (err < 0) {
            free_netdev(dev);
            return err;
        }
    }
    err = rtnl_configure_link(dev, ifm);
    if (err >= 0 && link_net)
        err = dev_change_net_namespace(dev, dest_net, ifname);
    if (err < 0) {
        rtnl_newlink_undo(dev, ops);
        return err;
    }
    (void)nlh;
    return 0;
}

int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = rtnl_req_net(skb);
replay:
    struct nlattr *tb[IFLA_MAX + 1];
    int err = rtnl_parse_linkmsg(nlh, tb);
    if (err < 0)
        return err;
    char ifname[IFNAMSIZ] = "";
    if (tb[IFLA_IFNAME])
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    struct net_device *dev = nullptr;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (ifname[0])
        dev = __dev_get_by_name(net, ifname);

    err = validate_linkmsg(dev, tb);
    if (err < 0)
        return err;

    struct nlattr *linkinfo[IFLA_INFO_MAX + 1] = {};
    if (tb[IFLA_LINKINFO]) {
        err = nla_parse_nested_(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy);
        if (err < 0)
            return err;
    }
    char kind[60] = "";
    const struct rtnl_link_ops *ops = nullptr;
    if (linkinfo[IFLA_INFO_KIND]) {
        nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
        ops = rtnl_link_ops_get(kind);
    }

    // The kind's own attributes, checked by the kind, and the device's
    // attributes as a port, checked by its master's kind.
    constexpr int max_kind_attr = 64;
    struct nlattr *attr[max_kind_attr + 1] = {};
    struct nlattr **data = nullptr;
    struct net_device *master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
    const struct rtnl_link_ops *m_ops = master ? link_ops_of(master) : nullptr;
    struct nlattr *port_attr[max_kind_attr + 1] = {};
    struct nlattr **port_data = nullptr;
    if (ops) {
        if (ops->max_attr && linkinfo[IFLA_INFO_DATA]) {
            if (ops->max_attr > max_kind_attr)
                return -EINVAL;
            err = nla_parse_nested_(attr, ops->max_attr, linkinfo[IFLA_INFO_DATA], ops->policy);
            if (err < 0)
                return err;
            data = attr;
        }
        if (ops->validate) {
            err = ops->validate(tb, data);
            if (err < 0)
                return err;
        }
    }
    if (m_ops) {
        if (m_ops->port_max_attr && linkinfo[IFLA_INFO_PORT_DATA]) {
            if (m_ops->port_max_attr > max_kind_attr)
                return -EINVAL;
            err = nla_parse_nested_(port_attr, m_ops->port_max_attr, linkinfo[IFLA_INFO_PORT_DATA],
                                    m_ops->port_policy);
            if (err < 0)
                return err;
            port_data = port_attr;
        }
        if (m_ops->port_validate) {
            err = m_ops->port_validate(tb, port_data);
            if (err < 0)
                return err;
        }
    }

    if (dev) {
        if (nlh->nlmsg_flags & NLM_F_EXCL)
            return -EEXIST;
        if (nlh->nlmsg_flags & NLM_F_REPLACE)
            return -EOPNOTSUPP;
        int status = 0;
        if (linkinfo[IFLA_INFO_DATA]) {
            if (!ops || ops != link_ops_of(dev) || !ops->change_link)
                return -EOPNOTSUPP;
            err = ops->change_link(dev, tb, data);
            if (err < 0)
                return err;
            status |= DO_SETLINK_NOTIFY;
        }
        if (linkinfo[IFLA_INFO_PORT_DATA]) {
            if (!m_ops || !m_ops->port_change_link)
                return -EOPNOTSUPP;
            err = m_ops->port_change_link(master, dev, tb, port_data);
            if (err < 0)
                return err;
            status |= DO_SETLINK_NOTIFY;
        }
        return do_setlink(skb, dev, ifm, tb, ifname, status);
    }

    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        if (ifm->ifi_index == 0 && tb[IFLA_GROUP])
            return rtnl_group_changelink(skb, net, (int)nla_get_u32(tb[IFLA_GROUP]), ifm, tb);
        return -ENODEV;
    }
    if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;
    if (!ops) {
        if (kind[0]) {
            __rtnl_unlock();
            request_module("rtnl-link-%s", kind);
            rtnl_lock();
            if (rtnl_link_ops_get(kind))
                goto replay;
        }
        return -EOPNOTSUPP;
    }
    return rtnl_newlink_create(skb, net, nlh, ifm, tb, data, ifname, ops);
}

// ---------------------------------------------------------------------------
// Forwarding-database and bridge-port messages (family 7). Each request is
// for the database of the device's master bridge, of the device itself, or
// both; drivers without a database of their own use their address lists.

constexpr int fdb_ndmsg_len = sizeof(struct ndmsg);
constexpr u16 vlan_vid_mask = 0xfff;
constexpr size_t bridge_notify_size = 136;  // the default port message of one device

bool is_bridge_port(const struct net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }
bool is_bridge_master(const struct net_device *dev) { return dev->priv_flags & IFF_EBRIDGE; }

bool is_group_addr(const unsigned char *addr) { return addr[0] & 0x01; }

// 01:80:c2:00:00:0x: link-local groups a bridge never forwards; they
// belong on the unicast list with the device's own addresses.
bool is_link_local_group(const unsigned char *addr)
{
    static const unsigned char base[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    return !memcmp(addr, base, sizeof(base)) && (addr[5] & 0xf0) == 0;
}

bool on_unicast_list(const unsigned char *addr) { return !is_group_addr(addr) || is_link_local_group(addr); }

// The attributes after a family header of hdrlen bytes; -EINVAL when the
// header itself is cut short.
int rtnl_msg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb, int maxtype,
                   const struct nla_policy *policy)
{
    if (nlmsg_len(nlh) < hdrlen)
        return -EINVAL;
    return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

int fdb_fill(struct sk_buff *skb, struct net_device *dev, const unsigned char *addr, u16 vid, u32 portid, u32 seq,
             int type, unsigned int flags, int nlflags)
{
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, type, fdb_ndmsg_len, nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    ndm->ndm_family = AF_BRIDGE;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = (u8)flags;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = NUD_PERMANENT;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr) || (vid && nla_put(skb, NDA_VLAN, sizeof(vid), &vid))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Tells the neighbour group about an entry added to or removed from the
// device's own database.
void rtnl_fdb_notify(struct net_device *dev, const unsigned char *addr, u16 vid, int type)
{
    struct net *net = dev_net(dev);
    // Header, address and, for an entry of a VLAN, its id.
    size_t size = (size_t)(NLMSG_ALIGN(fdb_ndmsg_len) + nla_total_size(ETH_ALEN));
    if (vid)
        size += (size_t)nla_total_size(sizeof(vid));
    struct sk_buff *skb = nlmsg_new(size, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        err = fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0);
        if (err >= 0) {
            rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// The checks add and delete share: the family header, the device, a
// six-byte address and an optional VLAN id.
int rtnl_fdb_request(struct sk_buff *skb, struct nlmsghdr *nlh, bool add, struct nlattr **tb,
                     struct net_device **devp, u16 *vidp)
{
    int err = rtnl_msg_parse(nlh, fdb_ndmsg_len, tb, NDA_MAX, nullptr);
    if (err < 0)
        return err;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex == 0) {
        if (add)
            pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid ifindex\n");
        else
            pr_info("PF_BRIDGE: RTM_DELNEIGH with invalid ifindex\n");
        return -EINVAL;
    }
    struct net_device *dev = __dev_get_by_index(rtnl_req_net(skb), ndm->ndm_ifindex);
    if (!dev) {
        if (add)
            pr_info("PF_BRIDGE: RTM_NEWNEIGH with unknown ifindex\n");
        else
            pr_info("PF_BRIDGE: RTM_DELNEIGH with unknown ifindex\n");
        return -ENODEV;
    }
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        if (add)
            pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid address\n");
        else
            pr_info("PF_BRIDGE: RTM_DELNEIGH with invalid address\n");
        return -EINVAL;
    }
    u16 vid = 0;
    if (tb[NDA_VLAN]) {
        if (nla_len(tb[NDA_VLAN]) != sizeof(u16)) {
            pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan\n");
            return -EINVAL;
        }
        vid = nla_get_u16(tb[NDA_VLAN]);
        if (!vid || vid >= vlan_vid_mask) {
            pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id %d\n", vid);
            return -EINVAL;
        }
    }
    *devp = dev;
    *vidp = vid;
    return 0;
}

int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[NDA_MAX + 1];
    struct net_device *dev;
    u16 vid;
    int err = rtnl_fdb_request(skb, nlh, true, tb, &dev, &vid);
    if (err)
        return err;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    auto *addr = static_cast<const unsigned char *>(nla_data(tb[NDA_LLADDR]));
    err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && is_bridge_port(dev)) {
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev || !br_dev->netdev_ops->ndo_fdb_add)
            return -EOPNOTSUPP;
        err = br_dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        if (err)
            return err;
        ndm->ndm_flags &= ~NTF_MASTER;
    }
    if (ndm->ndm_flags & NTF_SELF) {
        if (dev->netdev_ops->ndo_fdb_add)
            err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        else
            err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        if (!err) {
            rtnl_fdb_notify(dev, addr, vid, RTM_NEWNEIGH);
            ndm->ndm_flags &= ~NTF_SELF;
        }
    }
    return err;
}

int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    if (!netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    struct nlattr *tb[NDA_MAX + 1];
    struct net_device *dev;
    u16 vid;
    int err = rtnl_fdb_request(skb, nlh, false, tb, &dev, &vid);
    if (err)
        return err;
    auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
    auto *addr = static_cast<const unsigned char *>(nla_data(tb[NDA_LLADDR]));
    err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && is_bridge_port(dev)) {
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev || !br_dev->netdev_ops->ndo_fdb_del)
            return err;
        err = br_dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
        if (err)
            return err;
        ndm->ndm_flags &= ~NTF_MASTER;
    }
    if (ndm->ndm_flags & NTF_SELF) {
        if (dev->netdev_ops->ndo_fdb_del)
            err = dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
        else
            err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
        if (!err) {
            rtnl_fdb_notify(dev, addr, vid, RTM_DELNEIGH);
            ndm->ndm_flags &= ~NTF_SELF;
        }
    }
    return err;
}

// One message per address of the list from the dump's resume point on; a
// message that does not fit stops the walk with the index at its address.
int fdb_dump_list(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int *idx,
                  struct netdev_hw_addr_list *list)
{
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (*idx >= (int)cb->args[0]) {
            int err = fdb_fill(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI);
            if (err < 0)
                return err;
        }
        *idx += 1;
    }
    return 0;
}

int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = rtnl_req_net(cb->skb);
    struct nlattr *tb[IFLA_MAX + 1];
    int brport_idx = 0, br_idx = 0;
    if (rtnl_msg_parse(cb->nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy) == 0) {
        if (tb[IFLA_MASTER])
            br_idx = (int)nla_get_u32(tb[IFLA_MASTER]);
        brport_idx = static_cast<struct ifinfomsg *>(nlmsg_data(cb->nlh))->ifi_index;
    }
    struct net_device *br_dev = nullptr;
    if (br_idx) {
        br_dev = __dev_get_by_index(net, br_idx);
        if (!br_dev)
            return -ENODEV;
    }
    int idx = 0;
    struct net_device *dev;
    for_each_netdev(net, dev) {
        if (brport_idx && dev->ifindex != brport_idx)
            continue;
        struct net_device *master = netdev_master_upper_dev_get(dev);
        if (br_idx) {
            if (dev != br_dev && !is_bridge_port(dev))
                continue;
            if (master != br_dev && !is_bridge_master(dev))
                continue;
        }
        // The bridge's entries for this port, then the device's own.
        if (is_bridge_port(dev) && master && master->netdev_ops->ndo_fdb_dump)
            idx = master->netdev_ops->ndo_fdb_dump(skb, cb, master, dev, idx);
        if (dev->netdev_ops->ndo_fdb_dump)
            idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, idx);
        else
            idx = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

// Tells the link group about a bridge port whose settings changed, in the
// device's own words; a device that cannot describe itself tells nothing.
int rtnl_bridge_notify(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    if (!dev->netdev_ops->ndo_bridge_getlink)
        return 0;
    struct sk_buff *skb = nlmsg_new(bridge_notify_size, GFP_ATOMIC);
    int err = -ENOMEM;
    if (skb) {
        err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
        if (err >= 0 && skb->len) {
            rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
            return 0;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    if (err)
        rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return err;
}

// Set-link and delete-link of a bridge port share everything but the
// operation they call.
template <typename Op>
int rtnl_bridge_change(struct sk_buff *skb, struct nlmsghdr *nlh, Op net_device_ops::*op)
{
    if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
        return -EINVAL;
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    if (ifm->ifi_family != AF_BRIDGE)
        return -EPFNOSUPPORT;
    struct net_device *dev = __dev_get_by_index(rtnl_req_net(skb), ifm->ifi_index);
    if (!dev) {
        pr_info("PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
        return -ENODEV;
    }
    struct nlattr *flags_attr = nullptr;
    u16 flags = 0;
    if (const struct nlattr *br_spec =
            nla_find(nlmsg_attrdata(nlh, sizeof(*ifm)), nlmsg_attrlen(nlh, sizeof(*ifm)), IFLA_AF_SPEC)) {
        struct nlattr *attr;
        int rem;
        nla_for_each_nested(attr, br_spec, rem) {
            if (nla_type(attr) != IFLA_BRIDGE_FLAGS)
                continue;
            if (nla_len(attr) < (int)sizeof(flags))
                return -EINVAL;
            flags_attr = attr;
            flags = nla_get_u16(attr);
            break;
        }
    }
    int err = 0;
    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev || !(br_dev->netdev_ops->*op))
            return -EOPNOTSUPP;
        err = (br_dev->netdev_ops->*op)(dev, nlh, flags);
        if (err)
            return err;
        flags &= ~BRIDGE_FLAGS_MASTER;
    }
    if (flags & BRIDGE_FLAGS_SELF) {
        if (!(dev->netdev_ops->*op))
            err = -EOPNOTSUPP;
        else
            err = (dev->netdev_ops->*op)(dev, nlh, flags);
        if (!err) {
            flags &= ~BRIDGE_FLAGS_SELF;
            // A lost announcement reaches the listeners as a socket error;
            // the change itself stands.
            rtnl_bridge_notify(dev);
        }
    }
    if (flags_attr)
        memcpy(nla_data(flags_attr), &flags, sizeof(flags));
    return err;
}

int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return rtnl_bridge_change(skb, nlh, &net_device_ops::ndo_bridge_setlink);
}

int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return rtnl_bridge_change(skb, nlh, &net_device_ops::ndo_bridge_dellink);
}

int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = rtnl_req_net(cb->skb);
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    u32 filter_mask = 0;
    if (nlmsg_len(cb->nlh) > (int)sizeof(struct ifinfomsg)) {
        const struct nlattr *extfilt = nla_find(nlmsg_attrdata(cb->nlh, sizeof(struct ifinfomsg)),
                                                nlmsg_attrlen(cb->nlh, sizeof(struct ifinfomsg)), IFLA_EXT_MASK);
        if (extfilt) {
            if (nla_len(extfilt) < (int)sizeof(filter_mask))
                return -EINVAL;
            filter_mask = nla_get_u32(extfilt);
        }
    }
    int idx = 0, err = 0;
    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        // The master's view of the device as its port, then the device's own.
        struct net_device *br_dev = netdev_master_upper_dev_get_rcu(dev);
        if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= (int)cb->args[0]) {
                err = br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0)
                    break;
            }
            idx++;
        }
        if (dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= (int)cb->args[0]) {
                err = dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0)
                    break;
            }
            idx++;
        }
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

// Address and route requests of family 0: each family's own dump in turn,
// resuming at the family the last part reached.
int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
    int s_idx = cb->family ? cb->family : 1;
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int idx;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        if (idx < s_idx || idx == AF_PACKET)
            continue;
        struct rtnl_link *tab = rtnl_msg_handlers[idx];
        if (!tab || !tab[type].dumpit)
            continue;
        if (idx > s_idx) {
            memset(&cb->args[0], 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        if (tab[type].dumpit(skb, cb))
            break;
    }
    cb->family = (u16)idx;
    return (int)skb->len;
}

// ---------------------------------------------------------------------------
// Dispatch.

int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = rtnl_req_net(skb);
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;
    // A request without payload has nothing to act on.
    if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN + 1)
        return 0;
    int family = static_cast<const unsigned char *>(nlmsg_data(nlh))[0];
    int kind = type & 3;
    if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = rtnl_get_handler(family, type + RTM_BASE, &rtnl_link::dumpit);
        if (!dumpit)
            return -EOPNOTSUPP;
        rtnl_calcit_func calcit = rtnl_get_handler(family, type + RTM_BASE, &rtnl_link::calcit);
        u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;
        struct netlink_dump_control c = {.dump = dumpit, .min_dump_alloc = min_dump_alloc};
        __rtnl_unlock();
        int err = __netlink_dump_start(net->rtnl, skb, nlh, &c);
        rtnl_lock();
        return err;
    }
    rtnl_doit_func doit = rtnl_get_handler(family, type + RTM_BASE, &rtnl_link::doit);
    if (!doit)
        return -EOPNOTSUPP;
    return doit(skb, nlh);
}

void rtnetlink_rcv(struct sk_buff *skb)
{
    rtnl_lock();
    netlink_rcv_skb(skb, rtnetlink_rcv_msg);
    rtnl_unlock();
}

int rtnetlink_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_UP:
    case NETDEV_DOWN:
    case NETDEV_CHANGE:
    case NETDEV_REGISTER:
    case NETDEV_UNREGISTER:
    case NETDEV_GOING_DOWN:
    case NETDEV_PRE_UP:
    case 14:  // pre-type-change
    case NETDEV_POST_INIT:
    case NETDEV_UNREGISTER_FINAL:
    case 18:  // release
    case 20:  // join
    case NETDEV_BONDING_INFO:
        break;
    default:
        if (dev->reg_state == NETREG_REGISTERED)
            rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block rtnetlink_dev_notifier = {.notifier_call = rtnetlink_event};

int rtnetlink_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {.groups = RTNL_KERNEL_GROUPS, .flags = NL_CFG_F_NONROOT_RECV,
                                     .input = rtnetlink_rcv, .cb_mutex = &rtnl_mutex};
    net->rtnl = __netlink_kernel_create(net, NETLINK_ROUTE, nullptr, &cfg);
    return net->rtnl ? 0 : -ENOMEM;
}

void rtnetlink_net_exit(struct net *net)
{
    netlink_kernel_release(net->rtnl);
    net->rtnl = nullptr;
}

struct pernet_operations rtnetlink_net_ops = {
    .init = rtnetlink_net_init,
    .exit = rtnetlink_net_exit,
};

}  // namespace

// Called by the netlink core once its sockets can be made.
extern "C" void __init rtnetlink_init(void)
{
    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    register_netdevice_notifier(&rtnetlink_dev_notifier);
    rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
    rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr);
    rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all);
    rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all);
    rtnl_register(PF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr);
    rtnl_register(PF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr);
    rtnl_register(PF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump);
    rtnl_register(PF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink);
    rtnl_register(PF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr);
    rtnl_register(PF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr);
}

extern "C" {

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

// Unregistrations queued under the lock complete once it is released.
void rtnl_unlock(void) { netdev_run_todo(); }

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

void rtnl_assert_failed(const char *file, int line)
{
    printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
    dump_stack();
}

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                    rtnl_calcit_func calcit)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
    struct rtnl_link *tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        tab = static_cast<struct rtnl_link *>(kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL));
        if (!tab)
            return -ENOBUFS;
        rtnl_msg_handlers[protocol] = tab;
    }
    struct rtnl_link &h = tab[msgtype - RTM_BASE];
    if (doit)
        h.doit = doit;
    if (dumpit)
        h.dumpit = dumpit;
    if (calcit)
        h.calcit = calcit;
    return 0;
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                   rtnl_calcit_func calcit)
{
    if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
        panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
              msgtype);
}

int rtnl_unregister(int protocol, int msgtype)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
    struct rtnl_link *tab = rtnl_msg_handlers[protocol];
    if (!tab)
        return -ENOENT;
    tab[msgtype - RTM_BASE].doit = nullptr;
    tab[msgtype - RTM_BASE].dumpit = nullptr;
    return 0;
}

void rtnl_unregister_all(int protocol)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    kfree(rtnl_msg_handlers[protocol]);
    rtnl_msg_handlers[protocol] = nullptr;
}

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags)
{
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
    int err = netlink_unicast(net->rtnl, skb, pid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
    struct sock *rtnl = net->rtnl;
    NETLINK_CB(skb).dst_group = group;
    if (echo)
        atomic_inc(&skb->users);
    netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
    if (echo)
        return netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
    return 0;
}

void rtnl_set_sk_err(struct net *net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics)
{
    struct nlattr *mx = nest_start(skb, RTA_METRICS);
    if (!mx)
        return -ENOBUFS;
    bool valid = false;
    for (int i = 0; i < RTAX_MAX; i++) {
        if (!metrics[i])
            continue;
        if (i + 1 == RTAX_CC_ALGO) {
            char name[16];
            const char *ca = tcp_ca_get_name_by_key(metrics[i], name);
            if (!ca)
                continue;
            if (nla_put_string(skb, i + 1, ca))
                goto nla_put_failure;
        } else if (nla_put_u32(skb, i + 1, metrics[i]))
            goto nla_put_failure;
        valid = true;
    }
    if (!valid) {
        nest_cancel(skb, mx);
        return 0;
    }
    return nest_end(skb, mx);

nla_put_failure:
    nest_cancel(skb, mx);
    return -EMSGSIZE;
}

int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
    struct rta_cacheinfo ci = {};
    ci.rta_lastuse = (u32)jiffies_to_clock_t(jiffies - dst->lastuse);
    ci.rta_used = dst->__use;
    ci.rta_clntref = (u32)atomic_read(&dst->__refcnt);
    ci.rta_error = error;
    ci.rta_id = id;
    if (expires) {
        unsigned long clock = (unsigned long)jiffies_to_clock_t((unsigned long)(expires < 0 ? -expires : expires));
        clock = clock > 0x7fffffffUL ? 0x7fffffffUL : clock;
        ci.rta_expires = expires > 0 ? (s32)clock : -(s32)clock;
    }
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
    const struct rtnl_link_ops *ops;
    list_for_each_entry(ops, &link_ops, list) if (!strcmp(ops->kind, kind)) return ops;
    return nullptr;
}

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
    if (rtnl_link_ops_get(ops->kind))
        return -EEXIST;
    if (ops->setup && !ops->del_link)
        ops->del_link = rtnl_default_del_link;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}

int rtnl_link_register(struct rtnl_link_ops *ops)
{
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    for_each_net(net) {
        struct net_device *dev, *n;
        LIST_HEAD(list_kill);
        for_each_netdev_safe(net, dev, n) if (dev->rtnl_link_ops == ops) ops->del_link(dev, &list_kill);
        unregister_netdevice_many(&list_kill);
    }
    list_del(&ops->list);
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    mutex_lock(&net_mutex);
    // Devices of a namespace on its way out must be gone before their kind.
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&netdev_unregistering_wq, &wait);
    for (;;) {
        bool unregistering = false;
        rtnl_lock();
        for_each_net(net) if (net->dev_unreg_count > 0) unregistering = true;
        if (!unregistering)
            break;
        __rtnl_unlock();
        wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&netdev_unregistering_wq, &wait);
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    mutex_unlock(&net_mutex);
}

int rtnl_af_register(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    list_add_tail(&ops->list, &rtnl_af_ops_list);
    rtnl_unlock();
    return 0;
}

void __rtnl_af_unregister(struct rtnl_af_ops *ops) { list_del(&ops->list); }

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    __rtnl_af_unregister(ops);
    rtnl_unlock();
}

size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
    size_t size = ifla_sizes_fixed + ((ext_filter_mask & RTEXT_FILTER_VF) ? 8 : 4);
    if (dev->netdev_ops->ndo_get_vf_port && dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF))
        size += 128;
    if (const struct rtnl_link_ops *ops = link_ops_of(dev)) {
        size += ((strlen(ops->kind) + 8) & ~3u) + 8;
        if (ops->info_size)
            size += 8 + ops->info_size(dev);
        if (ops->extra_stats_size)
            size += (ops->extra_stats_size(dev) + 7) & ~3u;
    }
    // The master's kind and port data, with the nest when the device has
    // no kind of its own.
    struct net_device *master = netdev_master_upper_dev_get(const_cast<struct net_device *>(dev));
    if (const struct rtnl_link_ops *mops = master ? link_ops_of(master) : nullptr) {
        if (!link_ops_of(dev))
            size += 8;
        size += (strlen(mops->kind) + 8) & ~3u;
        if (mops->port_info_size)
            size += 8 + mops->port_info_size(master, dev);
    }
    size += 8;
    const struct rtnl_af_ops *af_ops;
    list_for_each_entry(af_ops, &rtnl_af_ops_list, list) if (af_ops->get_link_af_size) size +=
        8 + af_ops->get_link_af_size(dev);
    return size;
}

int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask)
{
    ASSERT_RTNL();
    if (skb_is_nonlinear(skb))
        return -EMSGSIZE;
    struct nlmsghdr *nlh = __nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    ifm->ifi_family = 0;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;
    int err = rtnl_fill_ifinfo_attrs(skb, dev, ext_filter_mask);
    if (err < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = rtnl_req_net(skb);
    bool parsed;
    u32 ext_filter_mask = rtnl_ext_filter_mask(nlh, &parsed);
    if (!ext_filter_mask)
        return calcit_default;
    size_t min_ifinfo_dump_size = 0;
    struct net_device *dev;
    for_each_netdev(net, dev) {
        size_t s = if_nlmsg_size(dev, ext_filter_mask);
        if (s > min_ifinfo_dump_size)
            min_ifinfo_dump_size = s;
    }
    return (u16)min_ifinfo_dump_size;
}

struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
                                    const struct rtnl_link_ops *ops, struct nlattr *tb[])
{
    unsigned int num_tx_queues = 1, num_rx_queues = 1;
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->tx_queue_count)
        num_tx_queues = ops->tx_queue_count();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->rx_queue_count)
        num_rx_queues = ops->rx_queue_count();
    struct net_device *dev = alloc_netdev_mqs((int)ops->private_size, ifname, name_assign_type, ops->setup,
                                              num_tx_queues, num_rx_queues);
    if (!dev)
        return static_cast<struct net_device *>(ERR_PTR(-ENOMEM));
    (void)net;  // one namespace: every device is of it
    dev->rtnl_link_ops = ops;
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
    if (tb[IFLA_MTU])
        dev->mtu = nla_get_u32(tb[IFLA_MTU]);
    if (tb[IFLA_ADDRESS]) {
        int n = nla_len(tb[IFLA_ADDRESS]);
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), n < MAX_ADDR_LEN ? n : MAX_ADDR_LEN);
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST]) {
        int n = nla_len(tb[IFLA_BROADCAST]);
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), n < MAX_ADDR_LEN ? n : MAX_ADDR_LEN);
    }
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
    return dev;
}

int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm)
{
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            return err;
    }
    dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
    __dev_notify_flags(dev, old_flags, ~0U);
    return 0;
}

struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
    // One namespace: a process id or namespace file can only name it.
    if (tb[IFLA_NET_NS_PID]) {
        rcu_read_lock();
        struct task_struct *tsk = find_task_by_vpid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
        rcu_read_unlock();
        if (!tsk)
            return static_cast<struct net *>(ERR_PTR(-ESRCH));
        return &init_net;
    }
    if (tb[IFLA_NET_NS_FD])
        return static_cast<struct net *>(ERR_PTR(-EINVAL));
    return src_net;
}

int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len)
{
    return nla_parse(tb, IFLA_MAX, head, len, ifla_policy);
}

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
    struct net *net = dev_net(dev);
    struct sk_buff *skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
    int err = -ENOBUFS;
    if (skb) {
        err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
        if (err >= 0)
            return skb;
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return nullptr;
}

void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags)
{
    rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
    if (dev->reg_state != NETREG_REGISTERED)
        return;
    struct sk_buff *skb = rtmsg_ifinfo_build_skb(type, dev, change, flags);
    if (skb)
        rtmsg_ifinfo_send(skb, dev, flags);
}


int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u16 flags)
{
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    if (vid) {
        pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
        return -EINVAL;
    }
    int err = on_unicast_list(addr) ? dev_uc_add_excl(dev, addr) : dev_mc_add_excl(dev, addr);
    // Adding what is there already succeeds unless the request forbids it.
    if (err == -EEXIST && !(flags & NLM_F_EXCL))
        err = 0;
    return err;
}

int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *[], struct net_device *dev, const unsigned char *addr, u16)
{
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    return on_unicast_list(addr) ? dev_uc_del(dev, addr) : dev_mc_del(dev, addr);
}

int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
                      struct net_device *, int idx)
{
    spin_lock_bh(&dev->addr_list_lock);
    if (fdb_dump_list(skb, cb, dev, &idx, &dev->uc) == 0)
        fdb_dump_list(skb, cb, dev, &idx, &dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
    return idx;
}

int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
                            u32 mask, int nlflags)
{
    struct nlmsghdr *nlh = __nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(struct ifinfomsg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    ifm->ifi_family = AF_BRIDGE;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = 0;

    struct net_device *master = netdev_master_upper_dev_get(dev);
    int iflink = dev_get_iflink(dev);
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : IF_OPER_DOWN) ||
        (master && nla_put_u32(skb, IFLA_MASTER, (u32)master->ifindex)) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, (u32)iflink)))
        goto fail;
    {
        struct nlattr *br_afspec = nest_start(skb, IFLA_AF_SPEC);
        if (!br_afspec)
            goto fail;
        u16 self = BRIDGE_FLAGS_SELF;
        if (nla_put(skb, IFLA_BRIDGE_FLAGS, sizeof(self), &self) ||
            (mode != BRIDGE_MODE_UNDEF && nla_put(skb, IFLA_BRIDGE_MODE, sizeof(mode), &mode)))
            goto fail;
        nest_end(skb, br_afspec);

        // The port settings the mask selects, each as 0 or 1, in a fixed order.
        static const struct {
            u32 flag;
            int attr;
        } port_flags[] = {
            {BR_HAIRPIN_MODE, IFLA_BRPORT_MODE},          {BR_BPDU_GUARD, IFLA_BRPORT_GUARD},
            {BR_MULTICAST_FAST_LEAVE, IFLA_BRPORT_FAST_LEAVE}, {BR_ROOT_BLOCK, IFLA_BRPORT_PROTECT},
            {BR_LEARNING, IFLA_BRPORT_LEARNING},          {BR_LEARNING_SYNC, IFLA_BRPORT_LEARNING_SYNC},
            {BR_FLOOD, IFLA_BRPORT_UNICAST_FLOOD},        {BR_PROXYARP, IFLA_BRPORT_PROXYARP},
        };
        struct nlattr *protinfo = nest_start(skb, IFLA_PROTINFO | NLA_F_NESTED);
        if (!protinfo)
            goto fail;
        for (const auto &pf : port_flags)
            if ((mask & pf.flag) && nla_put_u8(skb, pf.attr, (flags & pf.flag) ? 1 : 0))
                goto fail;
        nest_end(skb, protinfo);
    }
    nlmsg_end(skb, nlh);
    return 0;

fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

}  // extern "C"
