// ethtool helpers drivers share.
#include <vexlo/ethtool.h>
#include <vexlo/netdevice.h>
#include <vexlo/string.h>

extern "C" {

// The link a driver reports is the carrier.
u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// The link settings of a device, for other parts of the system (called
// with the routing lock held).
int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_settings)
        return -EOPNOTSUPP;
    memset(cmd, 0, sizeof(*cmd));
    cmd->cmd = ETHTOOL_GSET;
    return dev->ethtool_ops->get_settings(dev, cmd);
}

}  // extern "C"
