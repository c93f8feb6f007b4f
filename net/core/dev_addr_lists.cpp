// Hardware address lists as far as the device object needs them: the
// own-address list whose first entry is the device's current address,
// and empty unicast and multicast lists that unregistration flushes.
#include "dev_internal.h"

#include <vexlo/rculist.h>
#include <vexlo/slab.h>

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

}  // namespace

extern "C" {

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
