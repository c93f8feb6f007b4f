// The routing-netlink lock that serialises every configuration change,
// and the link messages that announce devices to the link group. The
// netlink sockets themselves are not built yet: announcements go to the
// namespace's routing kernel socket, which nobody can join so far.
#include "dev_internal.h"

#include <uapi/asm/rtnetlink.h>
#include <net/netlink.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/netlink.h>
#include <vexlo/printk.h>

namespace {

DEFINE_MUTEX(rtnl_mutex);

constexpr u32 ifla_sizes_fixed = 884;

size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
    // The fixed part, the VF count and the per-family nest.
    return ifla_sizes_fixed + ((ext_filter_mask & 1) ? 8 : 4) + 8;
}

struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
    int size = NLMSG_HDRLEN + payload;
    if (unlikely(skb_tailroom(skb) < (int)NLMSG_ALIGN(size)))
        return nullptr;
    auto *nlh = static_cast<struct nlmsghdr *>(skb_put(skb, NLMSG_ALIGN(size)));
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_len = (u32)size;
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    memset(reinterpret_cast<u8 *>(nlh) + size, 0, NLMSG_ALIGN(size) - size);
    return nlh;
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
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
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

int rtnetlink_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {.groups = 32, .flags = NL_CFG_F_NONROOT_RECV};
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

int __init rtnetlink_init(void)
{
    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    return 0;
}
core_initcall(rtnetlink_init);

}  // namespace

extern "C" {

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
