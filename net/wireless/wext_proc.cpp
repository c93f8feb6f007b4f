// Wireless extensions: /proc/net/wireless and the ioctl entry. No device
// of this system has wireless handlers or a wireless interface, so the
// file shows its header and no device rows, and a command reaches only a
// driver's own ioctl operation.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/wext.h>
#include <uapi/asm/in.h>
#include <vexlo/cred.h>
#include <vexlo/netdevice.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>

namespace {

constexpr int WIRELESS_EXT = 22;

int wireless_seq_show(struct seq_file *seq, void *)
{
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               WIRELESS_EXT);
    return 0;
}

int seq_open_wireless(struct inode *inode, struct file *file) { return single_open(file, wireless_seq_show, nullptr); }

const struct file_operations wireless_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_open_wireless,
    .release = single_release,
};

}  // namespace

extern "C" {

int wext_proc_init(struct net *net)
{
    if (!proc_create("wireless", 0444, net->proc_net, &wireless_seq_fops))
        return -ENOMEM;
    return 0;
}

void wext_proc_exit(struct net *net) { remove_proc_entry("wireless", net->proc_net); }

int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, void *arg)
{
    constexpr unsigned int SIOCGIWSTATS = 0x8B0F, SIOCGIWENCODE = 0x8B2B, SIOCGIWENCODEEXT = 0x8B35;
    // Set commands are even; two gets reveal keys.
    bool get = cmd & 1;
    if ((!get || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    dev_load(net, ifr->ifr_name);
    rtnl_lock();
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    int ret;
    if (!dev)
        ret = -ENODEV;
    else if (cmd == SIOCGIWSTATS)
        ret = -EOPNOTSUPP;  // no device keeps wireless statistics
    else if (!netif_device_present(dev))
        ret = -ENODEV;
    else if (dev->netdev_ops->ndo_do_ioctl)
        ret = dev->netdev_ops->ndo_do_ioctl(dev, ifr, (int)cmd);
    else
        ret = -EOPNOTSUPP;
    rtnl_unlock();
    if (ret >= 0 && get && copy_to_user(arg, ifr, sizeof(*ifr)))
        ret = -EFAULT;
    return ret;
}

}  // extern "C"
