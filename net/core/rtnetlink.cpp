// The routing-netlink lock that serialises every configuration change, the
// link messages that announce devices to the link group, and the requests
// user space sends: link listings (one device or a dump of all) and link
// changes (flags, MTU, transmit queue length).
#include "dev_internal.h"

#include <uapi/asm/rtnetlink.h>
#include <net/netlink.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/netlink.h>
#include <vexlo/printk.h>
#include <vexlo/cred.h>
#include <net/sock.h>

namespace {

DEFINE_MUTEX(rtnl_mutex);

constexpr u32 ifla_sizes_fixed = 884;

size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
    // The fixed part, the VF count and the per-family nest.
    return ifla_sizes_fixed + ((ext_filter_mask & 1) ? 8 : 4) + 8;
}

int nla_put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, sizeof(v), &v); }
int nla_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, sizeof(v), &v); }
int nla_put_string(struct sk_buff *skb, int type, const char *s) { return nla_put(skb, type, (int)strlen(s) + 1, s); }

int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask)
{
    ASSERT_RTNL();
    if (skb_is_nonlinear(skb))
        return -EMSGSIZE;
    unsigned char *start = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = __nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = reinterpret_cast<struct ifinfomsg *>(reinterpret_cast<u8 *>(nlh) + NLMSG_HDRLEN);
    ifm->ifi_family = 0;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    struct rtnl_link_ifmap map = {};
    map.mem_start = dev->mem_start;
    map.mem_end = dev->mem_end;
    map.base_addr = dev->base_addr;
    map.irq = (u16)dev->irq;
    map.dma = dev->dma;
    map.port = dev->if_port;
    struct rtnl_link_stats64 stats64;
    dev_get_stats(dev, &stats64);
    struct rtnl_link_stats stats;
    const u64 *src = &stats64.rx_packets;
    u32 *dst = &stats.rx_packets;
    for (int i = 0; i < 23; i++)
        dst[i] = (u32)src[i];

    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : IF_OPER_DOWN) ||
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)) ||
        (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id)) ||
        (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) ||
        nla_put_u32(skb, IFLA_CARRIER_CHANGES, (u32)atomic_read(&dev->carrier_changes)) ||
        nla_put(skb, IFLA_MAP, sizeof(map), &map))
        goto nla_put_failure;
    if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
                          nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
        goto nla_put_failure;
    if (nla_put(skb, IFLA_STATS, sizeof(stats), &stats) || nla_put(skb, IFLA_STATS64, sizeof(stats64), &stats64))
        goto nla_put_failure;
    // No family extensions are registered yet: the per-family nest is empty.
    if (nla_put(skb, IFLA_AF_SPEC | NLA_F_NESTED, 0, nullptr))
        goto nla_put_failure;
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(nlh));
    return 0;

nla_put_failure:
    skb_trim(skb, (unsigned)(start - skb->data));
    return -EMSGSIZE;
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = &init_net;
    int idx = 0, s_idx = (int)cb->args[0];
    struct net_device *dev;
    for_each_netdev(net, dev) {
        if (idx < s_idx) {
            idx++;
            continue;
        }
        if (rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0,
                             NLM_F_MULTI, 0) < 0)
            break;
        idx++;
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

const struct nla_policy ifla_policy[IFLA_PHYS_PORT_NAME + 1] = {
    [IFLA_IFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [IFLA_MTU] = {.type = NLA_U32},
    [IFLA_TXQLEN] = {.type = NLA_U32},
};

struct net_device *rtnl_find_dev(struct net *net, struct ifinfomsg *ifm, struct nlattr **tb)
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

int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb)
{
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    struct net_device *dev = rtnl_find_dev(&init_net, ifm, tb);
    if (!dev)
        return ifm->ifi_index > 0 || tb[IFLA_IFNAME] ? -ENODEV : -EINVAL;
    struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev, 0), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    int err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, 0);
    if (err < 0) {
        kfree_skb(nskb);
        return err;
    }
    err = netlink_unicast(init_net.rtnl, nskb, NETLINK_CB(skb).portid, MSG_DONTWAIT);
    return err < 0 ? err : 0;
}

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb)
{
    auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
    struct net_device *dev = rtnl_find_dev(&init_net, ifm, tb);
    if (!dev)
        return -ENODEV;
    int err = 0;
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
        if (err < 0)
            return err;
    }
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (ifm->ifi_flags || ifm->ifi_change) {
        unsigned int flags = ifm->ifi_flags;
        if (ifm->ifi_change)
            flags = (flags & ifm->ifi_change) | (dev_get_flags(dev) & ~ifm->ifi_change);
        err = dev_change_flags(dev, flags);
    }
    return err < 0 ? err : 0;
}

// Handlers of the families' own message types (addresses, routes), set at
// start-up by the families and never removed.
struct rtnl_handler {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
};
struct rtnl_handler rtnl_msg_handlers[RTM_GETNETCONF + 1 - RTM_NEWADDR];

int rtnl_family_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    int type = nlh->nlmsg_type;
    if (type > RTM_GETNETCONF)
        return -EOPNOTSUPP;
    const struct rtnl_handler &h = rtnl_msg_handlers[type - RTM_NEWADDR];
    int kind = (type - RTM_NEWLINK) & 3;
    if (kind != 2 && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (!h.dumpit)
            return -EOPNOTSUPP;
        struct netlink_dump_control c = {.dump = h.dumpit};
        __rtnl_unlock();
        int err = __netlink_dump_start(init_net.rtnl, skb, nlh, &c);
        rtnl_lock();
        return err;
    }
    if (!h.doit)
        return -EOPNOTSUPP;
    return h.doit(skb, nlh);
}

int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    int type = nlh->nlmsg_type;
    if (type >= RTM_NEWADDR)
        return rtnl_family_msg(skb, nlh);
    if (type > RTM_SETLINK)
        return -EOPNOTSUPP;
    int kind = (type - RTM_NEWLINK) & 3;  // new, del, get, set
    if (kind != 2 && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
        // A dump may come with only the family byte.
        if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP && nlmsg_len(nlh) >= 1)
            goto dump;
        return -EINVAL;
    }
    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
    dump:
        struct netlink_dump_control c = {.dump = rtnl_dump_ifinfo};
        __rtnl_unlock();
        int err = __netlink_dump_start(init_net.rtnl, skb, nlh, &c);
        rtnl_lock();
        return err;
    }
    struct nlattr *tb[IFLA_PHYS_PORT_NAME + 1];
    int err = nla_parse(tb, IFLA_PHYS_PORT_NAME, nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
                        nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), ifla_policy);
    if (err < 0)
        return err;
    switch (kind) {
    case 2:
        return rtnl_getlink(skb, nlh, tb);
    case 3:
        return rtnl_setlink(skb, nlh, tb);
    default:
        return -EOPNOTSUPP;
    }
}

void rtnetlink_rcv(struct sk_buff *skb)
{
    rtnl_lock();
    netlink_rcv_skb(skb, rtnetlink_rcv_msg);
    rtnl_unlock();
}

int rtnetlink_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {.groups = 32, .flags = NL_CFG_F_NONROOT_RECV, .input = rtnetlink_rcv,
                                   .cb_mutex = &rtnl_mutex};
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
}

extern "C" {

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
    if (msgtype < RTM_NEWADDR || msgtype > RTM_GETNETCONF)
        return;
    rtnl_msg_handlers[msgtype - RTM_NEWADDR] = {doit, dumpit};
}

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

void rtnl_unlock(void) { netdev_run_todo(); }

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

void rtnl_assert_failed(const char *file, int line)
{
    printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
    dump_stack();
}

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
    size_t size = NLMSG_ALIGN(NLMSG_HDRLEN + if_nlmsg_size(dev, 0));
    struct sk_buff *skb = alloc_skb((unsigned)size, flags);
    if (!skb)
        return nullptr;
    int err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags)
{
    struct net *net = dev_net(dev);
    if (net->rtnl)
        netlink_broadcast_data(net->rtnl, skb->data, skb->len, 0, RTNLGRP_LINK, flags, nullptr, nullptr);
    kfree_skb(skb);
}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
    if (dev->reg_state != NETREG_REGISTERED)
        return;
    struct sk_buff *skb = rtmsg_ifinfo_build_skb(type, dev, change, flags);
    if (skb)
        rtmsg_ifinfo_send(skb, dev, flags);
}

}  // extern "C"
