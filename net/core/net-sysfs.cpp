// The "net" device class: one directory per registered device under
// /sys/class/net with its attribute files, its "statistics" directory and
// its "queues" directory of receive and transmit queue objects.
#include "dev_internal.h"

#include <vexlo/bitmap.h>
#include <vexlo/cpumask.h>
#include <vexlo/cred.h>
#include <vexlo/ethtool.h>
#include <vexlo/kstrtox.h>
#include <vexlo/nsproxy.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysfs.h>
#include <vexlo/jump_label.h>
#include <vexlo/vmalloc.h>

extern "C" ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);

namespace {

const char fmt_hex[] = "%#x\n";
const char fmt_dec[] = "%d\n";
const char fmt_ulong[] = "%lu\n";
const char fmt_u64[] = "%llu\n";

const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

bool dev_isalive(const struct net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// Simple reads: under the device-list read lock, -EINVAL once the
// device is on its way out.
ssize_t netdev_show(const struct device *dev, char *buf, ssize_t (*format)(const struct net_device *, char *))
{
    const struct net_device *ndev = to_net_dev(dev);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(ndev))
        ret = format(ndev, buf);
    read_unlock(&dev_base_lock);
    return ret;
}

ssize_t netdev_store(struct device *dev, const char *buf, size_t len, int (*set)(struct net_device *, unsigned long),
                     bool global_cap)
{
    struct net_device *netdev = to_net_dev(dev);
    unsigned long new_value;
    if (global_cap && !capable(CAP_NET_ADMIN))
        return -EPERM;
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    int ret = kstrtoul(buf, 0, &new_value);
    if (ret)
        return ret;
    // Never sleep on RTNL here: restart the call instead.
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    ssize_t result = 0;
    if (dev_isalive(netdev)) {
        ret = set(netdev, new_value);
        result = ret ? ret : (ssize_t)len;
    }
    rtnl_unlock();
    return result;
}

#define NETDEVICE_SHOW(field, format_string)                                                       \
    ssize_t format_##field(const struct net_device *dev, char *buf)                                \
    {                                                                                              \
        return sprintf(buf, format_string, dev->field);                                            \
    }                                                                                              \
    ssize_t field##_show(struct device *dev, struct device_attribute *attr, char *buf)             \
    {                                                                                              \
        return netdev_show(dev, buf, format_##field);                                              \
    }

#define NETDEVICE_SHOW_RO(field, format_string) \
    NETDEVICE_SHOW(field, format_string)        \
    DEVICE_ATTR_RO(field);

#define NETDEVICE_SHOW_RW(field, format_string) NETDEVICE_SHOW(field, format_string)

NETDEVICE_SHOW_RO(dev_id, fmt_hex)
NETDEVICE_SHOW_RO(dev_port, fmt_dec)
NETDEVICE_SHOW_RO(addr_assign_type, fmt_dec)
NETDEVICE_SHOW_RO(addr_len, fmt_dec)
NETDEVICE_SHOW_RO(ifindex, fmt_dec)
NETDEVICE_SHOW_RO(type, fmt_dec)
NETDEVICE_SHOW_RO(link_mode, fmt_dec)

ssize_t iflink_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, fmt_dec, dev_get_iflink(to_net_dev(dev)));
}
DEVICE_ATTR_RO(iflink);

ssize_t format_name_assign_type(const struct net_device *dev, char *buf)
{
    return sprintf(buf, fmt_dec, dev->name_assign_type);
}
ssize_t name_assign_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    if (to_net_dev(dev)->name_assign_type == NET_NAME_UNKNOWN)
        return -EINVAL;
    return netdev_show(dev, buf, format_name_assign_type);
}
DEVICE_ATTR_RO(name_assign_type);

ssize_t address_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *ndev = to_net_dev(dev);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(ndev))
        ret = sysfs_format_mac(buf, ndev->dev_addr, ndev->addr_len);
    read_unlock(&dev_base_lock);
    return ret;
}
DEVICE_ATTR_RO(address);

ssize_t broadcast_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *ndev = to_net_dev(dev);
    if (dev_isalive(ndev))
        return sysfs_format_mac(buf, ndev->broadcast, ndev->addr_len);
    return -EINVAL;
}
DEVICE_ATTR_RO(broadcast);

int change_carrier(struct net_device *dev, unsigned long new_carrier)
{
    if (!netif_running(dev))
        return -EINVAL;
    return dev_change_carrier(dev, (bool)new_carrier);
}

ssize_t carrier_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, buf, len, change_carrier, false);
}

ssize_t carrier_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (netif_running(netdev))
        return sprintf(buf, fmt_dec, !!netif_carrier_ok(netdev));
    return -EINVAL;
}
DEVICE_ATTR_RW(carrier);

// The link settings, from the driver's ethtool operation while the
// interface runs.
ssize_t link_setting_show(struct device *dev, char *buf, bool duplex)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    ssize_t ret = -EINVAL;
    struct ethtool_cmd cmd;
    if (netif_running(netdev) && __ethtool_get_settings(netdev, &cmd) == 0) {
        if (!duplex)
            ret = sprintf(buf, fmt_dec, int(ethtool_cmd_speed(&cmd)));
        else
            ret = sprintf(buf, "%s\n", cmd.duplex == 0 ? "half" : cmd.duplex == 1 ? "full" : "unknown");
    }
    rtnl_unlock();
    return ret;
}

ssize_t speed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return link_setting_show(dev, buf, false);
}
DEVICE_ATTR_RO(speed);

ssize_t duplex_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return link_setting_show(dev, buf, true);
}
DEVICE_ATTR_RO(duplex);

ssize_t dormant_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (netif_running(netdev))
        return sprintf(buf, fmt_dec, !!netif_dormant(netdev));
    return -EINVAL;
}
DEVICE_ATTR_RO(dormant);

ssize_t operstate_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const struct net_device *netdev = to_net_dev(dev);
    read_lock(&dev_base_lock);
    unsigned char operstate = netdev->operstate;
    if (!netif_running(netdev))
        operstate = IF_OPER_DOWN;
    read_unlock(&dev_base_lock);
    if (operstate >= sizeof(operstates) / sizeof(operstates[0]))
        return -EINVAL;
    return sprintf(buf, "%s\n", operstates[operstate]);
}
DEVICE_ATTR_RO(operstate);

ssize_t carrier_changes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, fmt_dec, atomic_read(&to_net_dev(dev)->carrier_changes));
}
DEVICE_ATTR_RO(carrier_changes);

int change_mtu(struct net_device *dev, unsigned long new_mtu) { return dev_set_mtu(dev, (int)new_mtu); }
ssize_t mtu_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, buf, len, change_mtu, false);
}
NETDEVICE_SHOW_RW(mtu, fmt_dec)
DEVICE_ATTR_RW(mtu);

int change_flags(struct net_device *dev, unsigned long new_flags)
{
    return dev_change_flags(dev, (unsigned int)new_flags);
}
ssize_t flags_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, buf, len, change_flags, false);
}
NETDEVICE_SHOW_RW(flags, fmt_hex)
DEVICE_ATTR_RW(flags);

int change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
    dev->tx_queue_len = new_len;
    return 0;
}
ssize_t tx_queue_len_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, buf, len, change_tx_queue_len, true);
}
NETDEVICE_SHOW_RW(tx_queue_len, fmt_ulong)
DEVICE_ATTR_RW(tx_queue_len);

int change_gro_flush_timeout(struct net_device *dev, unsigned long val)
{
    dev->gro_flush_timeout = val;
    return 0;
}
ssize_t gro_flush_timeout_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, buf, len, change_gro_flush_timeout, true);
}
NETDEVICE_SHOW_RW(gro_flush_timeout, fmt_ulong)
DEVICE_ATTR_RW(gro_flush_timeout);

int change_group(struct net_device *dev, unsigned long new_group)
{
    dev_set_group(dev, (int)new_group);
    return 0;
}
ssize_t netdev_group_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, buf, len, change_group, false);
}
ssize_t format_group(const struct net_device *dev, char *buf) { return sprintf(buf, fmt_dec, dev->group); }
ssize_t netdev_group_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return netdev_show(dev, buf, format_group);
}
DEVICE_ATTR_RW(netdev_group);

ssize_t ifalias_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    // One trailing newline is not part of the alias.
    size_t count = len;
    if (count > 0 && buf[count - 1] == '\n')
        --count;
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    int ret = dev_set_alias(netdev, buf, count);
    rtnl_unlock();
    return ret < 0 ? ret : (ssize_t)len;
}

ssize_t ifalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    ssize_t ret = 0;
    if (netdev->ifalias)
        ret = sprintf(buf, "%s\n", netdev->ifalias);
    rtnl_unlock();
    return ret;
}
DEVICE_ATTR_RW(ifalias);

ssize_t phys_port_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        struct {
            unsigned char id[32];
            unsigned char id_len;
        } ppid;
        ret = netdev->netdev_ops->ndo_get_phys_port_id ? netdev->netdev_ops->ndo_get_phys_port_id(netdev, &ppid)
                                                       : -EOPNOTSUPP;
        if (!ret)
            ret = sprintf(buf, "%*phN\n", ppid.id_len, ppid.id);
    }
    rtnl_unlock();
    return ret;
}
DEVICE_ATTR_RO(phys_port_id);

ssize_t phys_port_name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        char name[IFNAMSIZ];
        ret = netdev->netdev_ops->ndo_get_phys_port_name
                  ? netdev->netdev_ops->ndo_get_phys_port_name(netdev, name, sizeof(name))
                  : -EOPNOTSUPP;
        if (!ret)
            ret = sprintf(buf, "%s\n", name);
    }
    rtnl_unlock();
    return ret;
}
DEVICE_ATTR_RO(phys_port_name);

ssize_t phys_switch_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    ssize_t ret = dev_isalive(netdev) ? -EOPNOTSUPP : -EINVAL;
    rtnl_unlock();
    return ret;
}
DEVICE_ATTR_RO(phys_switch_id);

struct attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr,
    &dev_attr_type.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr,
    &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr,
    &dev_attr_addr_assign_type.attr,
    &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,
    &dev_attr_address.attr,
    &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,
    &dev_attr_duplex.attr,
    &dev_attr_dormant.attr,
    &dev_attr_operstate.attr,
    &dev_attr_carrier_changes.attr,
    &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,
    &dev_attr_mtu.attr,
    &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,
    &dev_attr_gro_flush_timeout.attr,
    &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr,
    &dev_attr_phys_switch_id.attr,
    nullptr,
};
const struct attribute_group net_class_group = {.attrs = net_class_attrs};
const struct attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// ---- Statistics ----

ssize_t netstat_show(const struct device *d, struct device_attribute *attr, char *buf, unsigned long offset)
{
    struct net_device *dev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(dev)) {
        struct rtnl_link_stats64 temp;
        const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
        ret = sprintf(buf, fmt_u64, *reinterpret_cast<const u64 *>(reinterpret_cast<const u8 *>(stats) + offset));
    }
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETSTAT_ENTRY(name)                                                                  \
    ssize_t name##_show(struct device *d, struct device_attribute *attr, char *buf)          \
    {                                                                                        \
        return netstat_show(d, attr, buf, __builtin_offsetof(struct rtnl_link_stats64, name)); \
    }                                                                                        \
    DEVICE_ATTR_RO(name);

NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)

struct attribute *netstat_attrs[] = {
    &dev_attr_rx_packets.attr,
    &dev_attr_tx_packets.attr,
    &dev_attr_rx_bytes.attr,
    &dev_attr_tx_bytes.attr,
    &dev_attr_rx_errors.attr,
    &dev_attr_tx_errors.attr,
    &dev_attr_rx_dropped.attr,
    &dev_attr_tx_dropped.attr,
    &dev_attr_multicast.attr,
    &dev_attr_collisions.attr,
    &dev_attr_rx_length_errors.attr,
    &dev_attr_rx_over_errors.attr,
    &dev_attr_rx_crc_errors.attr,
    &dev_attr_rx_frame_errors.attr,
    &dev_attr_rx_fifo_errors.attr,
    &dev_attr_rx_missed_errors.attr,
    &dev_attr_tx_aborted_errors.attr,
    &dev_attr_tx_carrier_errors.attr,
    &dev_attr_tx_fifo_errors.attr,
    &dev_attr_tx_heartbeat_errors.attr,
    &dev_attr_tx_window_errors.attr,
    &dev_attr_rx_compressed.attr,
    &dev_attr_tx_compressed.attr,
    nullptr,
};
const struct attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attrs};
struct attribute *wireless_attrs[] = {nullptr};
const struct attribute_group wireless_group = {.name = "wireless", .attrs = wireless_attrs};

// ---- Queue objects ----

struct rx_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr, char *buf);
    ssize_t (*store)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr, const char *buf, size_t len);
};

struct netdev_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_queue *queue, struct netdev_queue_attribute *attr, char *buf);
    ssize_t (*store)(struct netdev_queue *queue, struct netdev_queue_attribute *attr, const char *buf, size_t len);
};

// Attribute dispatch of both queue kinds: find the queue that embeds the
// object and call the attribute's function for the direction.
template <typename Queue, typename Attr> ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *attribute = container_of(attr, Attr, attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(container_of(kobj, Queue, kobj), attribute, buf);
}

template <typename Queue, typename Attr>
ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *attribute = container_of(attr, Attr, attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(container_of(kobj, Queue, kobj), attribute, buf, count);
}

ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    return queue_attr_show<struct netdev_rx_queue, struct rx_queue_attribute>(kobj, attr, buf);
}

ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    return queue_attr_store<struct netdev_rx_queue, struct rx_queue_attribute>(kobj, attr, buf, count);
}

const struct sysfs_ops rx_queue_sysfs_ops = {.show = rx_queue_attr_show, .store = rx_queue_attr_store};

ssize_t show_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *attribute, char *buf)
{
    struct cpumask mask = {};
    rcu_read_lock();
    struct rps_map *map = rcu_dereference(queue->rps_map);
    if (map)
        for (unsigned int i = 0; i < map->len; i++)
            cpumask_set_cpu(map->cpus[i], &mask);
    rcu_read_unlock();
    ssize_t len = snprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, mask.bits);
    return len < (ssize_t)PAGE_SIZE ? len : -EINVAL;
}

void rps_map_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct rps_map, rcu)); }

void rps_dev_flow_table_free_rcu(struct rcu_head *head)
{
    vfree(container_of(head, struct rps_dev_flow_table, rcu));
}

DEFINE_SPINLOCK(rps_map_lock);
DEFINE_SPINLOCK(rps_dev_flow_lock);

ssize_t store_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *attribute, const char *buf,
                      size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    struct cpumask mask = {};
    int err = __bitmap_parse(buf, (unsigned)len, 0, mask.bits, nr_cpu_ids);
    if (err)
        return err;
    size_t size = RPS_MAP_SIZE(__bitmap_weight(mask.bits, nr_cpu_ids));
    auto *map = static_cast<struct rps_map *>(kzalloc(size < 64 ? 64 : size, GFP_KERNEL));
    if (!map)
        return -ENOMEM;
    unsigned int i = 0;
    int cpu;
    for_each_cpu_and(cpu, &mask, cpu_online_mask) map->cpus[i++] = (u16)cpu;
    if (i) {
        map->len = i;
    } else {
        kfree(map);
        map = nullptr;
    }
    spin_lock(&rps_map_lock);
    struct rps_map *old_map = rcu_dereference_protected(queue->rps_map, lockdep_is_held(&rps_map_lock));
    rcu_assign_pointer(queue->rps_map, map);
    spin_unlock(&rps_map_lock);
    if (map)
        static_key_slow_inc(&rps_needed);
    if (old_map) {
        call_rcu(&old_map->rcu, rps_map_free_rcu);
        static_key_slow_dec(&rps_needed);
    }
    return (ssize_t)len;
}

ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr, char *buf)
{
    unsigned long val = 0;
    rcu_read_lock();
    struct rps_dev_flow_table *flow_table = rcu_dereference(queue->rps_flow_table);
    if (flow_table)
        val = (unsigned long)flow_table->mask + 1;
    rcu_read_unlock();
    return sprintf(buf, "%lu\n", val);
}

ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr,
                                     const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    unsigned long count;
    int rc = kstrtoul(buf, 0, &count);
    if (rc < 0)
        return rc;
    struct rps_dev_flow_table *table = nullptr;
    if (count) {
        unsigned long mask = count - 1;
        // Fill every bit below the highest: the size is a power of two.
        while ((mask | (mask >> 1)) != mask)
            mask |= (mask >> 1);
        // The table size must fit in 32 bits.
        if (mask >= 0x1ffffffeul)
            return -EINVAL;
        table = static_cast<struct rps_dev_flow_table *>(vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1)));
        if (!table)
            return -ENOMEM;
        table->mask = (unsigned int)mask;
        for (unsigned long i = 0; i <= mask; i++) {
            table->flows[i].cpu = RPS_NO_CPU;
            table->flows[i].filter = RPS_NO_FILTER;
            table->flows[i].last_qtail = 0;
        }
    }
    spin_lock(&rps_dev_flow_lock);
    struct rps_dev_flow_table *old_table =
        rcu_dereference_protected(queue->rps_flow_table, lockdep_is_held(&rps_dev_flow_lock));
    rcu_assign_pointer(queue->rps_flow_table, table);
    spin_unlock(&rps_dev_flow_lock);
    if (old_table)
        call_rcu(&old_table->rcu, rps_dev_flow_table_free_rcu);
    return (ssize_t)len;
}

struct rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", 0644}, show_rps_map, store_rps_map};
struct rx_queue_attribute rps_dev_flow_table_cnt_attribute = {{"rps_flow_cnt", 0644}, show_rps_dev_flow_table_cnt,
                                                               store_rps_dev_flow_table_cnt};

struct attribute *rx_queue_default_attrs[] = {&rps_cpus_attribute.attr, &rps_dev_flow_table_cnt_attribute.attr,
                                              nullptr};

void rx_queue_release(struct kobject *kobj)
{
    auto *queue = container_of(kobj, struct netdev_rx_queue, kobj);
    struct rps_map *map = rcu_dereference_protected(queue->rps_map, 1);
    if (map) {
        RCU_INIT_POINTER(queue->rps_map, nullptr);
        call_rcu(&map->rcu, rps_map_free_rcu);
        static_key_slow_dec(&rps_needed);
    }
    struct rps_dev_flow_table *flow_table = rcu_dereference_protected(queue->rps_flow_table, 1);
    if (flow_table) {
        RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
        call_rcu(&flow_table->rcu, rps_dev_flow_table_free_rcu);
    }
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

// A queue object lives in its device's namespace.
const void *queue_namespace(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    if (dev->class_ && dev->class_->ns_type)
        return dev->class_->namespace_(dev);
    return nullptr;
}

const void *rx_queue_namespace(struct kobject *kobj)
{
    return queue_namespace(container_of(kobj, struct netdev_rx_queue, kobj)->dev);
}

struct kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_attrs = rx_queue_default_attrs,
    .namespace_ = rx_queue_namespace,
};

int rx_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_rx_queue *queue = dev->rx_queues + index;
    struct kobject *kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
    if (error)
        goto exit;
    if (dev->sysfs_rx_queue_group) {
        error = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
        if (error)
            goto exit;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    dev_hold(queue->dev);
    return error;
exit:
    kobject_put(kobj);
    return error;
}

ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    return queue_attr_show<struct netdev_queue, struct netdev_queue_attribute>(kobj, attr, buf);
}

ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    return queue_attr_store<struct netdev_queue, struct netdev_queue_attribute>(kobj, attr, buf, count);
}

const struct sysfs_ops netdev_queue_sysfs_ops = {.show = netdev_queue_attr_show, .store = netdev_queue_attr_store};

ssize_t show_trans_timeout(struct netdev_queue *queue, struct netdev_queue_attribute *attribute, char *buf)
{
    spin_lock_irq(&queue->xmit_lock);
    unsigned long trans_timeout = queue->timeout_count;
    spin_unlock_irq(&queue->xmit_lock);
    return sprintf(buf, "%lu", trans_timeout);
}

ssize_t show_tx_maxrate(struct netdev_queue *queue, struct netdev_queue_attribute *attribute, char *buf)
{
    return sprintf(buf, "%lu\n", queue->tx_maxrate);
}

ssize_t set_tx_maxrate(struct netdev_queue *queue, struct netdev_queue_attribute *attribute, const char *buf,
                       size_t len)
{
    struct net_device *dev = queue->dev;
    int index = (int)(queue - dev->tx_queues);
    u32 rate = 0;
    int err = kstrtou32(buf, 10, &rate);
    if (err < 0)
        return err;
    if (!rtnl_trylock()) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    err = -EOPNOTSUPP;
    if (dev->netdev_ops->ndo_set_tx_maxrate)
        err = dev->netdev_ops->ndo_set_tx_maxrate(dev, index, rate);
    rtnl_unlock();
    if (!err) {
        queue->tx_maxrate = rate;
        return (ssize_t)len;
    }
    return err;
}

ssize_t show_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *attribute, char *buf)
{
    struct net_device *dev = queue->dev;
    u16 index = (u16)(queue - dev->tx_queues);
    struct cpumask mask = {};
    rcu_read_lock();
    struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
    if (dev_maps) {
        int cpu;
        for_each_possible_cpu(cpu) {
            struct xps_map *map = rcu_dereference(dev_maps->cpu_map[cpu]);
            if (!map)
                continue;
            for (u32 i = 0; i < map->len; i++)
                if (map->queues[i] == index) {
                    cpumask_set_cpu((unsigned)cpu, &mask);
                    break;
                }
        }
    }
    rcu_read_unlock();
    return sprintf(buf, "%*pb\n", nr_cpu_ids, mask.bits);
}

ssize_t store_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *attribute, const char *buf,
                      size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    struct net_device *dev = queue->dev;
    u16 index = (u16)(queue - dev->tx_queues);
    struct cpumask mask = {};
    int err = __bitmap_parse(buf, (unsigned)len, 0, mask.bits, nr_cpu_ids);
    if (err)
        return err;
    err = netif_set_xps_queue(dev, &mask, index);
    return err ? err : (ssize_t)len;
}

struct netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, show_trans_timeout, nullptr};
struct netdev_queue_attribute queue_tx_maxrate = {{"tx_maxrate", 0644}, show_tx_maxrate, set_tx_maxrate};
struct netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", 0644}, show_xps_map, store_xps_map};

struct attribute *netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &xps_cpus_attribute.attr,
                                                  &queue_tx_maxrate.attr, nullptr};

// Byte-queue limits of a transmit queue.
ssize_t bql_show(char *buf, unsigned int value) { return sprintf(buf, "%u\n", value); }

ssize_t bql_set(const char *buf, size_t count, unsigned int *pvalue)
{
    unsigned int value;
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        value = 0x70000000u;
    } else {
        int err = kstrtouint(buf, 10, &value);
        if (err < 0)
            return err;
        if (value > 0x70000000u)
            return -EINVAL;
    }
    *pvalue = value;
    return (ssize_t)count;
}

#define BQL_ATTR(NAME, FIELD)                                                                                 \
    ssize_t bql_show_##NAME(struct netdev_queue *queue, struct netdev_queue_attribute *attr, char *buf)       \
    {                                                                                                         \
        return bql_show(buf, queue->dql.FIELD);                                                               \
    }                                                                                                         \
    ssize_t bql_set_##NAME(struct netdev_queue *queue, struct netdev_queue_attribute *attr, const char *buf, \
                           size_t len)                                                                        \
    {                                                                                                         \
        return bql_set(buf, len, &queue->dql.FIELD);                                                          \
    }                                                                                                         \
    struct netdev_queue_attribute bql_##NAME##_attribute = {{#NAME, 0644}, bql_show_##NAME, bql_set_##NAME};

BQL_ATTR(limit, limit)
BQL_ATTR(limit_max, max_limit)
BQL_ATTR(limit_min, min_limit)

ssize_t bql_show_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

ssize_t bql_set_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *attribute, const char *buf,
                          size_t len)
{
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    queue->dql.slack_hold_time = msecs_to_jiffies(value);
    return (ssize_t)len;
}

ssize_t bql_show_inflight(struct netdev_queue *queue, struct netdev_queue_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", queue->dql.num_queued - queue->dql.num_completed);
}

struct netdev_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};
struct netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

struct attribute *dql_attrs[] = {&bql_limit_attribute.attr, &bql_limit_max_attribute.attr,
                                 &bql_limit_min_attribute.attr, &bql_hold_time_attribute.attr,
                                 &bql_inflight_attribute.attr, nullptr};
const struct attribute_group dql_group = {.name = "byte_queue_limits", .attrs = dql_attrs};

void netdev_queue_release(struct kobject *kobj)
{
    auto *queue = container_of(kobj, struct netdev_queue, kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const void *netdev_queue_namespace(struct kobject *kobj)
{
    return queue_namespace(container_of(kobj, struct netdev_queue, kobj)->dev);
}

struct kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_attrs = netdev_queue_default_attrs,
    .namespace_ = netdev_queue_namespace,
};

int netdev_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_queue *queue = dev->tx_queues + index;
    struct kobject *kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    if (error)
        goto exit;
    error = sysfs_create_group(kobj, &dql_group);
    if (error)
        goto exit;
    kobject_uevent(kobj, KOBJ_ADD);
    dev_hold(queue->dev);
    return 0;
exit:
    kobject_put(kobj);
    return error;
}

// Adds the objects of queues old_num to new_num - 1, or removes those
// from new_num on; a failed addition removes what this call added.
template <typename Remove>
int update_queue_kobjects(struct net_device *dev, int old_num, int new_num, int (*add)(struct net_device *, int),
                          Remove remove)
{
    int i, error = 0;
    for (i = old_num; i < new_num; i++) {
        error = add(dev, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num)
        remove(i);
    return error;
}

int register_queue_kobjects(struct net_device *dev)
{
    int error, txq = 0, rxq = 0, real_rx = (int)dev->real_num_rx_queues, real_tx = (int)dev->real_num_tx_queues;
    dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
    if (!dev->queues_kset)
        return -ENOMEM;
    error = net_rx_queue_update_kobjects(dev, 0, real_rx);
    if (error)
        goto error;
    rxq = real_rx;
    error = netdev_queue_update_kobjects(dev, 0, real_tx);
    if (error)
        goto error;
    txq = real_tx;
    return 0;
error:
    netdev_queue_update_kobjects(dev, txq, 0);
    net_rx_queue_update_kobjects(dev, rxq, 0);
    return error;
}

void remove_queue_kobjects(struct net_device *dev)
{
    net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, 0);
    netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, 0);
    kset_unregister(dev->queues_kset);
}

// ---- The class ----

bool net_current_may_mount(void) { return capable(CAP_SYS_ADMIN); }

void *net_grab_current_ns(void)
{
    // One namespace: no reference is taken.
    struct nsproxy *ns = current->nsproxy;
    return ns && ns->net_ns ? ns->net_ns : &init_net;
}

const void *net_initial_ns(void) { return &init_net; }

const void *net_netlink_ns(struct sock *sk) { return &init_net; }

const struct kobj_ns_type_operations net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = nullptr,
};

int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
    struct net_device *dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_release(struct device *d)
{
    struct net_device *dev = to_net_dev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    netdev_freemem(dev);
}

const void *net_namespace(struct device *d) { return dev_net(to_net_dev(d)); }

struct class_ net_class = {
    .name = "net",
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace,
};

}  // namespace

extern "C" {

int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    return update_queue_kobjects(dev, old_num, new_num, rx_queue_add_kobject, [dev](int i) {
        struct kobject *kobj = &dev->rx_queues[i].kobj;
        if (dev->sysfs_rx_queue_group)
            sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
        kobject_put(kobj);
    });
}

int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    return update_queue_kobjects(dev, old_num, new_num, netdev_queue_add_kobject, [dev](int i) {
        struct kobject *kobj = &dev->tx_queues[i].kobj;
        sysfs_remove_group(kobj, &dql_group);
        kobject_put(kobj);
    });
}

int netdev_register_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    const struct attribute_group **groups = ndev->sysfs_groups;
    device_initialize(dev);
    dev->class_ = &net_class;
    dev->platform_data = ndev;
    dev->groups = groups;
    dev_set_name(dev, "%s", ndev->name);
    // An optional driver group comes first.
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    if (ndev->ieee80211_ptr || ndev->wireless_handlers)
        *groups++ = &wireless_group;
    int error = device_add(dev);
    if (error)
        return error;
    error = register_queue_kobjects(ndev);
    if (error) {
        device_del(dev);
        return error;
    }
    // No runtime power management exists: nothing to mark for no-I/O
    // allocations.
    return 0;
}

void netdev_unregister_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    kobject_get(&dev->kobj);
    remove_queue_kobjects(ndev);
    device_del(dev);
}

int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns)
{
    return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns)
{
    class_remove_file_ns(&net_class, class_attr, ns);
}

int netdev_kobject_init(void)
{
    kobj_ns_type_register(&net_ns_type_operations);
    return class_register(&net_class);
}

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
    return scnprintf(buf, PAGE_SIZE, "%*phC\n", len, addr);
}

}  // extern "C"
