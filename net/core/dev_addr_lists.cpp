// Hardware address lists as far as the device object needs them: the
// own-address list whose first entry is the device's current address,
// and the unicast and multicast lists (counted references per address,
// pushed to the receive filter on each change) that unregistration flushes.
#include "dev_internal.h"

#include <vexlo/rculist.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        kfree_rcu(ha, rcu_head);
    }
    list->count = 0;
}

// One reference more to the entry for addr (made when missing); false
// when no memory.
bool __hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (ha->type == type && !memcmp(ha->addr, addr, addr_len)) {
            ha->refcount++;
            return true;
        }
    }
    ha = static_cast<struct netdev_hw_addr *>(kzalloc(sizeof(*ha), GFP_ATOMIC));
    if (!ha)
        return false;
    memcpy(ha->addr, addr, addr_len);
    ha->type = type;
    ha->refcount = 1;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return true;
}

// One reference less; the entry goes with its last. -ENOENT when missing.
int __hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (ha->type != type || memcmp(ha->addr, addr, addr_len))
            continue;
        if (--ha->refcount == 0) {
            list_del_rcu(&ha->list);
            kfree_rcu(ha, rcu_head);
            list->count--;
        }
        return 0;
    }
    return -ENOENT;
}

// Adds or drops a reference to addr in one of the device's lists and
// pushes the receive filter on success.
int dev_addr_list_change(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
                         unsigned char type, bool add)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = add ? (__hw_addr_add(list, addr, dev->addr_len, type) ? 0 : -ENOMEM)
                  : __hw_addr_del(list, addr, dev->addr_len, type);
    if (!err)
        __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

}  // namespace

extern "C" {

int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, true);
}

int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}

int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}

int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}

int dev_addr_init(struct net_device *dev)
{
    __hw_addr_init(&dev->dev_addrs);
    auto *ha = static_cast<struct netdev_hw_addr *>(kzalloc(sizeof(struct netdev_hw_addr), GFP_KERNEL));
    if (!ha)
        return -ENOMEM;
    ha->type = NETDEV_HW_ADDR_T_LAN;
    ha->refcount = 1;
    ha->global_use = false;
    list_add_tail_rcu(&ha->list, &dev->dev_addrs.list);
    dev->dev_addrs.count = 1;
    dev->dev_addr = ha->addr;
    return 0;
}

void dev_addr_flush(struct net_device *dev)
{
    __hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

void dev_uc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->uc);
    spin_unlock_bh(&dev->addr_list_lock);
}

void dev_mc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
}

}  // extern "C"
