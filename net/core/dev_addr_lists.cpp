// Hardware address lists of a device: its own addresses (the first entry
// is the current address), the secondary unicast addresses and the
// multicast addresses it must accept. Entries are counted per holder; the
// synchronisation operations copy a list into a lower device or a driver
// with their own counts, so that an address reaches a target once however
// often it is asked for.
#include "dev_internal.h"

#include <vexlo/rculist.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// Entries take at least a cache line so that two never share one.
constexpr size_t HW_ADDR_ALLOC = sizeof(struct netdev_hw_addr) > 64 ? sizeof(struct netdev_hw_addr) : 64;

int __hw_addr_create_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                        unsigned char type, bool global, bool sync)
{
    auto *ha = static_cast<struct netdev_hw_addr *>(kzalloc(HW_ADDR_ALLOC, GFP_ATOMIC));
    if (!ha)
        return -ENOMEM;
    memcpy(ha->addr, addr, addr_len);
    ha->type = type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    ha->sync_cnt = 0;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                     unsigned char type, bool global, bool sync, int sync_count)
{
    if (addr_len > MAX_ADDR_LEN)
        return -EINVAL;
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (memcmp(ha->addr, addr, addr_len) || ha->type != type)
            continue;
        if (global) {
            // One global reference per entry at most.
            if (ha->global_use)
                return 0;
            ha->global_use = true;
        }
        if (sync) {
            if (ha->synced && sync_count)
                return -EEXIST;
            ha->synced++;
        }
        ha->refcount++;
        return 0;
    }
    return __hw_addr_create_ex(list, addr, addr_len, type, global, sync);
}

int __hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type)
{
    return __hw_addr_add_ex(list, addr, addr_len, type, false, false, 0);
}

// Drops one reference of the given kind from ha; the entry goes with its
// last reference.
int __hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync)
{
    if (global && !ha->global_use)
        return -ENOENT;
    if (sync && !ha->synced)
        return -ENOENT;
    if (global)
        ha->global_use = false;
    if (sync)
        ha->synced--;
    if (--ha->refcount)
        return 0;
    list_del_rcu(&ha->list);
    kfree_rcu(ha, rcu_head);
    list->count--;
    return 0;
}

// Type 0 matches an entry of any type.
int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                     unsigned char type, bool global, bool sync)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, addr_len) && (ha->type == type || !type))
            return __hw_addr_del_entry(list, ha, global, sync);
    }
    return -ENOENT;
}

int __hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type)
{
    return __hw_addr_del_ex(list, addr, addr_len, type, false, false);
}

int __hw_addr_sync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr *ha, int addr_len)
{
    int err = __hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
    if (err && err != -EEXIST)
        return err;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void __hw_addr_unsync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                          struct netdev_hw_addr *ha, int addr_len)
{
    if (__hw_addr_del_ex(to_list, ha->addr, addr_len, ha->type, false, true))
        return;
    ha->sync_cnt--;
    // The source's own reference for this target.
    __hw_addr_del_entry(from_list, ha, false, false);
}

void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        kfree_rcu(ha, rcu_head);
    }
    list->count = 0;
}

// Adds or drops a reference to addr in one of the device's lists and
// pushes the receive filter on success.
int dev_addr_list_change(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
                         unsigned char type, bool add, bool global)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = add ? __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0)
                  : __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
    if (!err)
        __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

// An entry of the address may not exist yet; it is made holding a global
// reference.
int dev_addr_list_add_excl(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
                           unsigned char type)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = 0;
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
            err = -EEXIST;
            break;
        }
    }
    if (!err)
        err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true, false);
    if (!err)
        __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

// Runs inside from's receive-filter push, which holds from's lock: only
// to's lock is taken here.
int dev_addr_list_sync(struct net_device *to, struct netdev_hw_addr_list *to_list,
                       struct netdev_hw_addr_list *from_list, const struct net_device *from, bool multiple)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    if (to->netdev_ops->ndo_get_lock_subclass)
        (void)to->netdev_ops->ndo_get_lock_subclass(to);
    spin_lock(&to->addr_list_lock);
    int err = multiple ? __hw_addr_sync_multiple(to_list, from_list, to->addr_len)
                       : __hw_addr_sync(to_list, from_list, to->addr_len);
    if (!err)
        __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    return err;
}

// The source's lock first, then the target's.
void dev_addr_list_unsync(struct net_device *to, struct netdev_hw_addr_list *to_list,
                          struct netdev_hw_addr_list *from_list, struct net_device *from)
{
    if (to->addr_len != from->addr_len)
        return;
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    __hw_addr_unsync(to_list, from_list, to->addr_len);
    __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}

}  // namespace

extern "C" {

// ---- Generic list operations ----

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}

int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (!ha->sync_cnt) {
            int err = __hw_addr_sync_one(to_list, ha, addr_len);
            if (err)
                return err;
        } else if (ha->refcount == 1) {
            // Only the target's copy still holds it: every user let go.
            __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        }
    }
    return 0;
}

void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (ha->sync_cnt)
            __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
    }
}

int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                            int addr_len)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (ha->sync_cnt == ha->refcount) {
            // Only synchronisation references remain.
            __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        } else {
            int err = __hw_addr_sync_one(to_list, ha, addr_len);
            if (err)
                return err;
        }
    }
    return 0;
}

int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                       int (*sync)(struct net_device *, const unsigned char *),
                       int (*unsync)(struct net_device *, const unsigned char *))
{
    struct netdev_hw_addr *ha, *tmp;
    // Stale entries first: synchronised, and nobody else holds them.
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt || ha->refcount != 1)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;  // the driver keeps it for now
        ha->sync_cnt--;
        __hw_addr_del_entry(list, ha, false, false);
    }
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (ha->sync_cnt)
            continue;
        int err = sync(dev, ha->addr);
        if (err)
            return err;
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                          int (*unsync)(struct net_device *, const unsigned char *))
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        __hw_addr_del_entry(list, ha, false, false);
    }
}

// ---- Own addresses (RTNL) ----

int dev_addr_init(struct net_device *dev)
{
    static const unsigned char zero[MAX_ADDR_LEN] = {};
    __hw_addr_init(&dev->dev_addrs);
    int err = __hw_addr_add(&dev->dev_addrs, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN);
    if (err)
        return err;
    auto *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
    dev->dev_addr = ha->addr;
    return 0;
}

void dev_addr_flush(struct net_device *dev)
{
    __hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    // The current address is never removed.
    auto *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
    if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
        return -ENOENT;
    int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

// ---- Unicast list ----

void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }

void dev_uc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->uc);
    spin_unlock_bh(&dev->addr_list_lock);
}

int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, true, false);
}

int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false, false);
}

int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST);
}

int dev_uc_sync(struct net_device *to, struct net_device *from)
{
    return dev_addr_list_sync(to, &to->uc, &from->uc, from, false);
}

int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
    return dev_addr_list_sync(to, &to->uc, &from->uc, from, true);
}

void dev_uc_unsync(struct net_device *to, struct net_device *from)
{
    dev_addr_list_unsync(to, &to->uc, &from->uc, from);
}

// ---- Multicast list ----

void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }

void dev_mc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
}

int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, false);
}

int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false, false);
}

int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, true);
}

int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_change(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false, true);
}

int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr)
{
    return dev_addr_list_add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST);
}

int dev_mc_sync(struct net_device *to, struct net_device *from)
{
    return dev_addr_list_sync(to, &to->mc, &from->mc, from, false);
}

int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
    return dev_addr_list_sync(to, &to->mc, &from->mc, from, true);
}

void dev_mc_unsync(struct net_device *to, struct net_device *from)
{
    dev_addr_list_unsync(to, &to->mc, &from->mc, from);
}

}  // extern "C"
