// The interface-configuration ioctls on any socket. Only the hardware
// request (ethtool) and the MTU change are answered yet; every other
// command is unknown.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/asm/in.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/ethtool.h>
#include <vexlo/netdevice.h>
#include <vexlo/string.h>

extern "C" int dev_ioctl(struct net *net, unsigned int cmd, void *arg)
{
    if (cmd != SIOCETHTOOL && cmd != SIOCSIFMTU)
        return -ENOTTY;
    struct ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ_ - 1] = 0;
    // An alias name ("eth0:1") addresses its device.
    if (char *colon = strchr(ifr.ifr_name, ':'))
        *colon = 0;
    if (cmd == SIOCSIFMTU) {
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        rtnl_lock();
        struct net_device *dev = __dev_get_by_name(net, ifr.ifr_name);
        int ret = dev ? dev_set_mtu(dev, ifr.ifr_mtu) : -ENODEV;
        rtnl_unlock();
        return ret;
    }
    rtnl_lock();
    int ret = dev_ethtool(net, &ifr);
    rtnl_unlock();
    if (!ret && copy_to_user(arg, &ifr, sizeof(ifr)))
        ret = -EFAULT;
    return ret;
}
