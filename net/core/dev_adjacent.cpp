// Links between stacked devices: each device knows its direct upper and
// lower neighbours and, separately, every device above and below it at
// any depth. Direct links are mirrored as "upper_*", "lower_*" and
// "master" links in the devices' sysfs directories. Writers hold RTNL;
// the _rcu readers may run in softirq context, so records are unlinked
// RCU-safely and freed after a grace period.
#include "dev_internal.h"

#include <vexlo/bug.h>
#include <vexlo/rculist.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>

extern "C" {
// One record per (device, adjacent device, list); ref_nr counts the paths
// through which the adjacent device is reached.
struct netdev_adjacent {
    struct net_device *dev;
    bool master;
    u16 ref_nr;
    void *private_;
    struct list_head list;
    struct rcu_head rcu;
};
}

namespace {

constexpr size_t LINK_NAME_LEN = IFNAMSIZ + 7;

struct netdev_adjacent *first_adj_rcu(struct list_head *head)
{
    struct list_head *first = rcu_dereference(head->next);
    return first == head ? nullptr : list_entry(first, struct netdev_adjacent, list);
}

struct netdev_adjacent *__netdev_find_adj(struct net_device *adj_dev, struct list_head *adj_list)
{
    struct netdev_adjacent *adj;
    list_for_each_entry(adj, adj_list, list) {
        if (adj->dev == adj_dev)
            return adj;
    }
    return nullptr;
}

bool is_direct_list(struct net_device *dev, struct list_head *list)
{
    return list == &dev->adj_list.upper || list == &dev->adj_list.lower;
}

void link_name(char *buf, struct net_device *dev, struct list_head *list, const char *name)
{
    snprintf(buf, LINK_NAME_LEN, list == &dev->adj_list.upper ? "upper_%s" : "lower_%s", name);
}

int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list,
                                 void *private_, bool master)
{
    struct netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
    if (adj) {
        adj->ref_nr++;
        return 0;
    }
    adj = static_cast<struct netdev_adjacent *>(kmalloc(sizeof(*adj), GFP_KERNEL));
    if (!adj)
        return -ENOMEM;
    adj->dev = adj_dev;
    adj->master = master;
    adj->ref_nr = 1;
    adj->private_ = private_;
    dev_hold(adj_dev);
    char name[LINK_NAME_LEN];
    int ret = 0;
    if (is_direct_list(dev, dev_list)) {
        link_name(name, dev, dev_list, adj_dev->name);
        ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, name);
        if (ret)
            goto free_adj;
    }
    if (master) {
        ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
        if (ret)
            goto remove_symlinks;
        // The master is always the first upper record.
        list_add_rcu(&adj->list, dev_list);
    } else {
        list_add_tail_rcu(&adj->list, dev_list);
    }
    return 0;

remove_symlinks:
    if (is_direct_list(dev, dev_list))
        sysfs_remove_link(&dev->dev.kobj, name);
free_adj:
    kfree(adj);
    dev_put(adj_dev);
    return ret;
}

void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list)
{
    struct netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
    if (!adj) {
        printk(KERN_ERR "tried to remove device %s from %s\n", dev->name, adj_dev->name);
        BUG();
    }
    if (adj->ref_nr > 1) {
        adj->ref_nr--;
        return;
    }
    if (adj->master)
        sysfs_remove_link(&dev->dev.kobj, "master");
    if (is_direct_list(dev, dev_list)) {
        char name[LINK_NAME_LEN];
        link_name(name, dev, dev_list, adj_dev->name);
        sysfs_remove_link(&dev->dev.kobj, name);
    }
    list_del_rcu(&adj->list);
    dev_put(adj_dev);
    kfree_rcu(adj, rcu);
}

int __netdev_adjacent_dev_link_lists(struct net_device *dev, struct net_device *upper_dev,
                                     struct list_head *up_list, struct list_head *down_list, void *private_,
                                     bool master)
{
    int ret = __netdev_adjacent_dev_insert(dev, upper_dev, up_list, private_, master);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_insert(upper_dev, dev, down_list, private_, false);
    if (ret) {
        __netdev_adjacent_dev_remove(dev, upper_dev, up_list);
        return ret;
    }
    return 0;
}

void __netdev_adjacent_dev_unlink_lists(struct net_device *dev, struct net_device *upper_dev,
                                        struct list_head *up_list, struct list_head *down_list)
{
    __netdev_adjacent_dev_remove(dev, upper_dev, up_list);
    __netdev_adjacent_dev_remove(upper_dev, dev, down_list);
}

int __netdev_adjacent_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->all_adj_list.upper,
                                            &upper_dev->all_adj_list.lower, nullptr, false);
}

void __netdev_adjacent_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->all_adj_list.upper, &upper_dev->all_adj_list.lower);
}

int __netdev_adjacent_dev_link_neighbour(struct net_device *dev, struct net_device *upper_dev, void *private_,
                                         bool master)
{
    int ret = __netdev_adjacent_dev_link(dev, upper_dev);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->adj_list.upper, &upper_dev->adj_list.lower,
                                           private_, master);
    if (ret) {
        __netdev_adjacent_dev_unlink(dev, upper_dev);
        return ret;
    }
    return 0;
}

void __netdev_adjacent_dev_unlink_neighbour(struct net_device *dev, struct net_device *upper_dev)
{
    __netdev_adjacent_dev_unlink(dev, upper_dev);
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->adj_list.upper, &upper_dev->adj_list.lower);
}

int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master, void *private_)
{
    struct netdev_adjacent *i, *j, *to_i, *to_j;
    int ret;
    ASSERT_RTNL();
    if (dev == upper_dev)
        return -EBUSY;
    // No loops: dev may not already be above upper_dev.
    if (__netdev_find_adj(dev, &upper_dev->all_adj_list.upper))
        return -EBUSY;
    if (__netdev_find_adj(upper_dev, &dev->adj_list.upper))
        return -EEXIST;
    if (master && netdev_master_upper_dev_get(dev))
        return -EBUSY;
    ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, private_, master);
    if (ret)
        return ret;

    // Everything below dev is now below everything above upper_dev.
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
            ret = __netdev_adjacent_dev_link(i->dev, j->dev);
            if (ret)
                goto rollback_mesh;
        }
    }
    list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
        ret = __netdev_adjacent_dev_link(dev, j->dev);
        if (ret)
            goto rollback_upper_mesh;
    }
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        ret = __netdev_adjacent_dev_link(i->dev, upper_dev);
        if (ret)
            goto rollback_lower_mesh;
    }
    call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
    return 0;

rollback_lower_mesh:
    to_i = i;
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        if (i == to_i)
            break;
        __netdev_adjacent_dev_unlink(i->dev, upper_dev);
    }
    i = j = nullptr;
rollback_upper_mesh:
    to_j = j;
    list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
        if (j == to_j)
            break;
        __netdev_adjacent_dev_unlink(dev, j->dev);
    }
    i = j = nullptr;
rollback_mesh:
    to_i = i;
    to_j = j;
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
            if (i == to_i && j == to_j)
                break;
            __netdev_adjacent_dev_unlink(i->dev, j->dev);
        }
        if (i == to_i)
            break;
    }
    // The neighbour link goes in the reverse order it was made: direct pair,
    // then the all-level one.
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->adj_list.upper, &upper_dev->adj_list.lower);
    __netdev_adjacent_dev_unlink(dev, upper_dev);
    return ret;
}

}  // namespace

extern "C" {

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_upper_dev_link(dev, upper_dev, false, nullptr);
}

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, nullptr);
}

int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev, void *upper_priv)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv);
}

void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
    struct netdev_adjacent *i, *j;
    ASSERT_RTNL();
    __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
    list_for_each_entry(i, &dev->all_adj_list.lower, list)
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) __netdev_adjacent_dev_unlink(i->dev, j->dev);
    list_for_each_entry(i, &dev->all_adj_list.lower, list) __netdev_adjacent_dev_unlink(i->dev, upper_dev);
    list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) __netdev_adjacent_dev_unlink(dev, j->dev);
    call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
}

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
    ASSERT_RTNL();
    return __netdev_find_adj(upper_dev, &dev->all_adj_list.upper) != nullptr;
}

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
    ASSERT_RTNL();
    if (list_empty(&dev->adj_list.upper))
        return nullptr;
    auto *upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
    return upper->master ? upper->dev : nullptr;
}

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
    auto *upper = first_adj_rcu(&dev->adj_list.upper);
    return upper && upper->master ? upper->dev : nullptr;
}

void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
    if (!lower_dev)
        return nullptr;
    struct netdev_adjacent *lower = __netdev_find_adj(lower_dev, &dev->adj_list.lower);
    return lower ? lower->private_ : nullptr;
}

void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
    auto *lower = first_adj_rcu(&dev->adj_list.lower);
    return lower ? lower->private_ : nullptr;
}

void *netdev_adjacent_get_private(struct list_head *adj_list)
{
    return list_entry(adj_list, struct netdev_adjacent, list)->private_;
}

// The iterators below start with *iter at the list head, return the next
// item and leave *iter at its record.
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_list.upper)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->dev;
}

struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->all_adj_list.upper)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->dev;
}

void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_list.lower)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->private_;
}

struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
    struct list_head *next = (*iter)->next;
    if (next == &dev->adj_list.lower)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->dev;
}

// Here *iter starts at the first record and names the one to return.
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
    if (*iter == &dev->adj_list.lower)
        return nullptr;
    auto *lower = list_entry(*iter, struct netdev_adjacent, list);
    *iter = lower->list.next;
    return lower->private_;
}

void netdev_adjacent_rename_links(struct net_device *dev, char *oldname)
{
    char name[LINK_NAME_LEN];
    struct netdev_adjacent *iter;
    list_for_each_entry(iter, &dev->adj_list.upper, list) {
        struct net_device *upper = iter->dev;
        snprintf(name, sizeof(name), "lower_%s", oldname);
        sysfs_remove_link(&upper->dev.kobj, name);
        snprintf(name, sizeof(name), "lower_%s", dev->name);
        (void)sysfs_create_link(&upper->dev.kobj, &dev->dev.kobj, name);
    }
    list_for_each_entry(iter, &dev->adj_list.lower, list) {
        struct net_device *lower = iter->dev;
        snprintf(name, sizeof(name), "upper_%s", oldname);
        sysfs_remove_link(&lower->dev.kobj, name);
        snprintf(name, sizeof(name), "upper_%s", dev->name);
        (void)sysfs_create_link(&lower->dev.kobj, &dev->dev.kobj, name);
    }
}

int dev_get_nest_level(struct net_device *dev, bool (*type_check)(const struct net_device *dev))
{
    struct list_head *iter = &dev->adj_list.lower;
    struct net_device *lower;
    int max_nest = -1;
    ASSERT_RTNL();
    while ((lower = netdev_lower_get_next(dev, &iter)) != nullptr) {
        int nest = dev_get_nest_level(lower, type_check);
        if (max_nest < nest)
            max_nest = nest;
    }
    if (type_check(dev))
        max_nest++;
    return max_nest;
}

void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
    if (rootdev->operstate == IF_OPER_DORMANT) {
        if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
            linkwatch_fire_event(dev);
    } else {
        if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
            linkwatch_fire_event(dev);
    }
    if (netif_carrier_ok(rootdev)) {
        if (!netif_carrier_ok(dev))
            netif_carrier_on(dev);
    } else {
        if (netif_carrier_ok(dev))
            netif_carrier_off(dev);
    }
}

}  // extern "C"
