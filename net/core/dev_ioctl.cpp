// The interface-configuration ioctls on any socket: names and indexes,
// the interface list, the device fields that read under RCU, the changes
// that take the routing lock, and the commands a driver answers itself.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/wext.h>
#include <uapi/asm/ethtool.h>
#include <uapi/asm/in.h>
#include <uapi/asm/rtnetlink.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/ethtool.h>
#include <vexlo/kmod.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/string.h>

namespace {

constexpr int NPROTO_GIFCONF = 41;
gifconf_func_t *gifconf_list[NPROTO_GIFCONF];

// The time-stamping configuration a driver is handed.
struct hwtstamp_config {
    int flags;
    int tx_type;
    int rx_filter;
};
static_assert(sizeof(struct hwtstamp_config) == 12);

int dev_ifconf(struct net *net, char *arg)
{
    struct ifconf ifc;
    if (copy_from_user(&ifc, arg, sizeof(ifc)))
        return -EFAULT;
    char *pos = ifc.ifc_ifcu.ifcu_buf;
    int total = 0;
    struct net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        for (int i = 0; i < NPROTO_GIFCONF; i++) {
            if (!gifconf_list[i])
                continue;
            int done = pos ? gifconf_list[i](dev, pos + total, ifc.ifc_len - total) : gifconf_list[i](dev, nullptr, 0);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    ifc.ifc_len = total;
    return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

// The fields that read without the routing lock.
int dev_ifsioc_read(struct net_device *dev, struct ifreq *ifr, unsigned int cmd)
{
    switch (cmd) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = (short)dev_get_flags(dev);
        return 0;
    case SIOCGIFMETRIC:
        ifr->ifr_metric = 0;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = (int)dev->mtu;
        return 0;
    case SIOCGIFHWADDR:
        if (!dev->addr_len)
            memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
        else
            memcpy(ifr->ifr_hwaddr.sa_data, dev->dev_addr,
                   min_t(size_t, sizeof(ifr->ifr_hwaddr.sa_data), dev->addr_len));
        ifr->ifr_hwaddr.sa_family = dev->type;
        return 0;
    case SIOCGIFSLAVE:
        return -EINVAL;
    case SIOCGIFMAP:
        ifr->ifr_map.mem_start = dev->mem_start;
        ifr->ifr_map.mem_end = dev->mem_end;
        ifr->ifr_map.base_addr = (unsigned short)dev->base_addr;
        ifr->ifr_map.irq = (unsigned char)dev->irq;
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        return 0;
    case SIOCGIFINDEX:
        ifr->ifr_ifindex = dev->ifindex;
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ifr_qlen = (int)dev->tx_queue_len;
        return 0;
    default:
        WARN_ON(1);
        return -ENOTTY;
    }
}

int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
    int ret = dev ? dev_ifsioc_read(dev, ifr, cmd) : -ENODEV;
    rcu_read_unlock();
    return ret;
}

int net_hwtstamp_validate(struct ifreq *ifr)
{
    struct hwtstamp_config cfg;
    if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
        return -EFAULT;
    if (cfg.flags)
        return -EINVAL;
    if ((unsigned)cfg.tx_type > 2 || (unsigned)cfg.rx_filter > 14)
        return -ERANGE;
    return 0;
}

// The changes, under the routing lock.
int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const struct net_device_ops *ops = dev->netdev_ops;
    switch (cmd) {
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, (unsigned int)(int)ifr->ifr_flags);
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ifr_mtu);
    case SIOCSIFHWADDR:
        return dev_set_mac_address(dev, &ifr->ifr_hwaddr);
    case SIOCSIFHWBROADCAST:
        if (ifr->ifr_hwaddr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data,
               min_t(size_t, sizeof(ifr->ifr_hwaddr.sa_data), dev->addr_len));
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        return 0;
    case SIOCSIFMAP:
        if (!ops || !ops->ndo_set_config)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        {
            struct ifmap map = {ifr->ifr_map.mem_start, ifr->ifr_map.mem_end, ifr->ifr_map.base_addr,
                                ifr->ifr_map.irq, ifr->ifr_map.dma, ifr->ifr_map.port};
            return ops->ndo_set_config(dev, &map);
        }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if ((!ops || !ops->ndo_set_rx_mode) || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return cmd == SIOCADDMULTI
                   ? dev_mc_add_global(dev, reinterpret_cast<unsigned char *>(ifr->ifr_hwaddr.sa_data))
                   : dev_mc_del_global(dev, reinterpret_cast<unsigned char *>(ifr->ifr_hwaddr.sa_data));
    case SIOCSIFTXQLEN:
        if (ifr->ifr_qlen < 0)
            return -EINVAL;
        dev->tx_queue_len = (unsigned long)ifr->ifr_qlen;
        return 0;
    case SIOCSIFNAME:
        ifr->ifr_newname[IFNAMSIZ_ - 1] = 0;
        return dev_change_name(dev, ifr->ifr_newname);
    case SIOCSHWTSTAMP: {
        int err = net_hwtstamp_validate(ifr);
        if (err)
            return err;
    }
        [[fallthrough]];
    default:
        if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || cmd == SIOCBONDENSLAVE ||
            cmd == SIOCBONDRELEASE || cmd == SIOCBONDSETHWADDR || cmd == SIOCBONDSLAVEINFOQUERY ||
            cmd == SIOCBONDINFOQUERY || cmd == SIOCBONDCHANGEACTIVE || cmd == SIOCGMIIPHY || cmd == SIOCGMIIREG ||
            cmd == SIOCSMIIREG || cmd == SIOCBRADDIF || cmd == SIOCBRDELIF || cmd == SIOCSHWTSTAMP ||
            cmd == SIOCGHWTSTAMP || cmd == SIOCWANDEV || cmd == SIOCSIFSLAVE) {
            if (!ops || !ops->ndo_do_ioctl)
                return -EOPNOTSUPP;
            if (!netif_device_present(dev))
                return -ENODEV;
            return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
        }
        return -EINVAL;
    }
}

}  // namespace

extern "C" {

int register_gifconf(unsigned int family, gifconf_func_t *gifconf)
{
    if (family >= NPROTO_GIFCONF)
        return -EINVAL;
    gifconf_list[family] = gifconf;
    return 0;
}

// A device the caller names but the system lacks may come from a module:
// "netdev-NAME" for network administrators, the bare name for those who
// may load any module.
void dev_load(struct net *net, const char *name)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, name);
    rcu_read_unlock();
    if (dev)
        return;
    bool no_module = !capable(CAP_NET_ADMIN);
    if (!no_module)
        no_module = request_module("netdev-%s", name) != 0;
    if (no_module && capable(CAP_SYS_MODULE))
        request_module("%s", name);
}

int dev_ioctl(struct net *net, unsigned int cmd, void *arg)
{
    auto *uarg = static_cast<char *>(arg);
    if (cmd == SIOCGIFCONF) {
        rtnl_lock();
        int ret = dev_ifconf(net, uarg);
        rtnl_unlock();
        return ret;
    }
    struct ifreq ifr;
    if (cmd == SIOCGIFNAME) {
        if (copy_from_user(&ifr, arg, sizeof(ifr)))
            return -EFAULT;
        int ret = netdev_get_name(net, ifr.ifr_name, ifr.ifr_ifindex);
        if (!ret && copy_to_user(arg, &ifr, sizeof(ifr)))
            ret = -EFAULT;
        return ret;
    }
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ_ - 1] = 0;
    // An alias name ("eth0:1") addresses its device; the colon is put back
    // before a read result goes out.
    char *colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;
    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
    case SIOCGIFSLAVE:
    case SIOCGIFMAP:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN: {
        dev_load(net, ifr.ifr_name);
        int ret = dev_ifsioc_locked(net, &ifr, cmd);
        if (!ret) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(ifr)))
                ret = -EFAULT;
        }
        return ret;
    }
    case SIOCETHTOOL: {
        dev_load(net, ifr.ifr_name);
        rtnl_lock();
        int ret = dev_ethtool(net, &ifr);
        rtnl_unlock();
        if (!ret) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(ifr)))
                ret = -EFAULT;
        }
        return ret;
    }
    case SIOCSIFNAME:
    case SIOCSIFMAP:
    case SIOCSIFTXQLEN:
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
    case SIOCSHWTSTAMP:
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY: {
        // Everything here but the two bonding queries needs the network
        // administration right; with one namespace, its own right and the
        // global one (asked first for maps and queue lengths) are the same.
        if (cmd != SIOCBONDSLAVEINFOQUERY && cmd != SIOCBONDINFOQUERY && !capable(CAP_NET_ADMIN))
            return -EPERM;
        dev_load(net, ifr.ifr_name);
        rtnl_lock();
        int ret = dev_ifsioc(net, &ifr, cmd);
        rtnl_unlock();
        if (!ret && (cmd == SIOCSIFNAME || cmd == SIOCGMIIPHY || cmd == SIOCGMIIREG) &&
            copy_to_user(arg, &ifr, sizeof(ifr)))
            ret = -EFAULT;
        return ret;
    }
    default:
        if (cmd == SIOCWANDEV || cmd == SIOCGHWTSTAMP || (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)) {
            dev_load(net, ifr.ifr_name);
            rtnl_lock();
            int ret = dev_ifsioc(net, &ifr, cmd);
            rtnl_unlock();
            if (!ret && copy_to_user(arg, &ifr, sizeof(ifr)))
                ret = -EFAULT;
            return ret;
        }
        if (cmd >= 0x8B00 && cmd <= 0x8BFF)
            return wext_handle_ioctl(net, &ifr, cmd, arg);
        return -ENOTTY;
    }
}

}  // extern "C"
