// Network devices: allocation and release, names and unit numbers, the
// per-namespace name and index tables, the notifier chain, registration
// and the two-phase unregistration, and the state changes (open, close,
// flags, promiscuity, MTU, address, name, alias, features, statistics).
#include "dev_internal.h"

#include <net/net_namespace.h>
#include <vexlo/cpumask.h>
#include <vexlo/ethtool.h>
#include <vexlo/bitmap.h>
#include <vexlo/cmdline.h>
#include <vexlo/init.h>
#include <vexlo/seqcount.h>
#include <vexlo/ctype.h>
#include <vexlo/fs.h>
#include <vexlo/netdevice.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/wait.h>

extern "C" {
DEFINE_RWLOCK(dev_base_lock);
int dev_boot_phase = 1;
void add_device_randomness(const void *buf, unsigned int size);
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
}

namespace {

RAW_NOTIFIER_HEAD(netdev_chain);  // under RTNL
LIST_HEAD(net_todo_list);          // under RTNL
unsigned int devnet_rename_seq;

struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
    unsigned int hash = full_name_hash(reinterpret_cast<const unsigned char *>(name), strnlen(name, IFNAMSIZ));
    return &net->dev_name_head[(hash * 0x9e370001u) >> 24];
}

struct hlist_head *dev_index_hash(struct net *net, int ifindex) { return &net->dev_index_head[ifindex & 255]; }

void dev_base_seq_inc(struct net *net)
{
    while (++net->dev_base_seq == 0) {
    }
}

// Publishes a device in the list and both hash tables.
void list_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(net);
}

void unlist_netdevice(struct net_device *dev)
{
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_del_rcu(&dev->dev_list);
    hlist_del_rcu(&dev->name_hlist);
    hlist_del_rcu(&dev->index_hlist);
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(dev_net(dev));
}

int dev_new_index(struct net *net)
{
    int ifindex = net->ifindex;
    for (;;) {
        if (++ifindex <= 0)
            ifindex = 1;
        if (!__dev_get_by_index(net, ifindex))
            return net->ifindex = ifindex;
    }
}

int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info = {.dev = dev};
    return nb->notifier_call(nb, val, &info);
}

int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev, struct netdev_notifier_info *info)
{
    ASSERT_RTNL();
    info->dev = dev;
    return raw_notifier_call_chain(&netdev_chain, val, info);
}

const char *netdev_reg_state(const struct net_device *dev)
{
    switch (dev->reg_state) {
    case NETREG_UNINITIALIZED:
        return " (uninitialized)";
    case NETREG_REGISTERED:
        return "";
    case NETREG_UNREGISTERING:
        return " (unregistering)";
    case NETREG_UNREGISTERED:
        return " (unregistered)";
    case NETREG_RELEASED:
        return " (released)";
    case NETREG_DUMMY:
        return " (dummy)";
    }
    static bool warned;
    if (!warned) {
        warned = true;
        WARN(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
    }
    return " (unknown)";
}

int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
    int i = 0;
    const char *p = strnchr(name, IFNAMSIZ - 1, '%');
    if (p) {
        // One "%d" and no other conversion.
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        auto *inuse = reinterpret_cast<unsigned long *>(get_zeroed_page(GFP_ATOMIC));
        if (!inuse)
            return -ENOMEM;
        const int max_netdevices = 8 * PAGE_SIZE;
        struct net_device *d;
        list_for_each_entry(d, &net->dev_base_head, dev_list) {
            if (!sscanf(d->name, name, &i))
                continue;
            if (i < 0 || i >= max_netdevices)
                continue;
            // eth01 does not take unit 1 of eth%d.
            snprintf(buf, IFNAMSIZ, name, i);
            if (!strncmp(buf, d->name, IFNAMSIZ))
                set_bit(i, inuse);
        }
        i = (int)find_first_zero_bit(inuse, max_netdevices);
        free_page(reinterpret_cast<unsigned long>(inuse));
    }
    if (buf != name)
        snprintf(buf, IFNAMSIZ, name, i);
    if (!__dev_get_by_name(net, buf))
        return i;
    return -ENFILE;
}

int dev_alloc_name_ns(struct net *net, struct net_device *dev, const char *name)
{
    char buf[IFNAMSIZ];
    int ret = __dev_alloc_name(net, name, buf);
    if (ret >= 0)
        strlcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

void netdev_wait_allrefs(struct net_device *dev)
{
    unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
    int refcnt = netdev_refcnt_read(dev);
    while (refcnt != 0) {
        if (time_after(jiffies, rebroadcast_time + 1000)) {
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            __rtnl_unlock();
            rcu_barrier();
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
            if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
                linkwatch_run_queue();
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        msleep(250);
        refcnt = netdev_refcnt_read(dev);
        if (time_after(jiffies, warning_time + 10000)) {
            printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
                   dev->name, refcnt);
            warning_time = jiffies;
        }
    }
}

// Phase 1 of unregistration for a batch linked through unreg_list.
void rollback_registered_many(struct list_head *head)
{
    struct net_device *dev, *tmp;
    LIST_HEAD(close_head);
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            printk(KERN_WARNING "network device %s/%p never registered\n", dev->name, dev);
            WARN_ON(1);
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }
    list_for_each_entry(dev, head, unreg_list) list_add_tail(&dev->close_list, &close_head);
    dev_close_many(&close_head, true);
    list_for_each_entry(dev, head, unreg_list) {
        unlist_netdevice(dev);
        dev->reg_state = NETREG_UNREGISTERING;
        flush_backlog_all(dev);
    }
    synchronize_net();
    list_for_each_entry(dev, head, unreg_list) {
        dev_shutdown(dev);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        struct sk_buff *skb = nullptr;
        if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
            skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        if (dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        if (skb)
            rtmsg_ifinfo_send(skb, dev, GFP_KERNEL);
        WARN_ON(!list_empty(&dev->all_adj_list.upper));
        netdev_unregister_kobject(dev);
        netif_reset_xps_queues_gt(dev, 0);
    }
    synchronize_net();
    list_for_each_entry(dev, head, unreg_list) dev_put(dev);
}

void rollback_registered(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    rollback_registered_many(&single);
    list_del(&single);
}

void net_set_todo(struct net_device *dev)
{
    list_add_tail(&dev->todo_list, &net_todo_list);
    dev_net(dev)->dev_unreg_count++;
}

}  // namespace

extern "C" {

// ---- Allocation ----

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs)
{
    BUG_ON(strlen(name) >= IFNAMSIZ);
    if (txqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t alloc_size = (sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1);
    alloc_size += (size_t)sizeof_priv + NETDEV_ALIGN - 1;
    void *p = kzalloc(alloc_size, GFP_KERNEL | __GFP_NOWARN);
    if (!p)
        p = vzalloc(alloc_size);
    if (!p)
        return nullptr;
    auto *dev = reinterpret_cast<struct net_device *>(((unsigned long)p + NETDEV_ALIGN - 1) &
                                                      ~(unsigned long)(NETDEV_ALIGN - 1));
    dev->padded = (unsigned short)((char *)dev - (char *)p);
    dev->pcpu_refcnt = static_cast<int *>(__alloc_percpu(sizeof(int), sizeof(int)));
    if (!dev->pcpu_refcnt)
        goto free_dev;
    if (dev_addr_init(dev))
        goto free_pcpu;
    dev_mc_init(dev);
    dev_uc_init(dev);
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->adj_list.upper);
    INIT_LIST_HEAD(&dev->adj_list.lower);
    INIT_LIST_HEAD(&dev->all_adj_list.upper);
    INIT_LIST_HEAD(&dev->all_adj_list.lower);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    INIT_LIST_HEAD(&dev->dev_list);
    INIT_LIST_HEAD(&dev->todo_list);
    dev->gso_max_size = 65536;
    dev->gso_max_segs = 65535;
    dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    setup(dev);
    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    if (netif_alloc_netdev_queues(dev))
        goto free_all;
    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    if (netif_alloc_rx_queues(dev))
        goto free_all;
    strcpy(dev->name, name);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    return dev;

free_all:
    free_netdev(dev);
    return nullptr;
free_pcpu:
    free_percpu(dev->pcpu_refcnt);
free_dev:
    netdev_freemem(dev);
    return nullptr;
}

void netdev_freemem(struct net_device *dev)
{
    kvfree((char *)dev - dev->padded);
}

void free_netdev(struct net_device *dev)
{
    kvfree(dev->tx_queues);
    dev->tx_queues = nullptr;
    kvfree(dev->rx_queues);
    dev->rx_queues = nullptr;
    kfree(dev->ingress_queue);
    dev_addr_flush(dev);
    struct napi_struct *p, *n;
    list_for_each_entry_safe(p, n, &dev->napi_list, dev_list) netif_napi_del(p);
    free_percpu(dev->pcpu_refcnt);
    dev->pcpu_refcnt = nullptr;
    if (dev->reg_state == NETREG_UNINITIALIZED) {
        netdev_freemem(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    dev->reg_state = NETREG_RELEASED;
    put_device(&dev->dev);  // the release frees the alias and the memory
}

int init_dummy_netdev(struct net_device *dev)
{
    memset(dev, 0, sizeof(struct net_device));
    dev->reg_state = NETREG_DUMMY;
    INIT_LIST_HEAD(&dev->napi_list);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    set_bit(__LINK_STATE_START, &dev->state);
    return 0;
}

// ---- Names and lookup ----

bool dev_valid_name(const char *name)
{
    if (*name == '\0')
        return false;
    if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
        return false;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; name++)
        if (*name == '/' || *name == ':' || isspace(*name))
            return false;
    return true;
}

int dev_alloc_name(struct net_device *dev, const char *name) { return dev_alloc_name_ns(dev_net(dev), dev, name); }

int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    if (strchr(name, '%'))
        return dev_alloc_name_ns(net, dev, name);
    if (__dev_get_by_name(net, name))
        return -EEXIST;
    if (dev->name != name)
        strlcpy(dev->name, name, IFNAMSIZ);
    return 0;
}

int netdev_get_name(struct net *net, char *name, int ifindex)
{
    for (;;) {
        unsigned int seq = READ_ONCE(devnet_rename_seq) & ~1u;
        smp_rmb();
        rcu_read_lock();
        struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        strcpy(name, dev->name);
        rcu_read_unlock();
        smp_rmb();
        if (READ_ONCE(devnet_rename_seq) == seq)
            return 0;
        cond_resched();
    }
}

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
    struct net_device *dev;
    hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist) if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
    return nullptr;
}

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
    struct net_device *dev;
    hlist_for_each_entry_rcu(dev, dev_name_hash(net, name), name_hlist) if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
    return nullptr;
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, name);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
    struct net_device *dev;
    hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist) if (dev->ifindex == ifindex) return dev;
    return nullptr;
}

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
    struct net_device *dev;
    hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist) if (dev->ifindex == ifindex) return dev;
    return nullptr;
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha)
{
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) if (dev->type == type &&
                                                                     !memcmp(dev->dev_addr, ha, dev->addr_len)) return dev;
    return nullptr;
}

struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
    struct net_device *dev;
    ASSERT_RTNL();
    list_for_each_entry(dev, &net->dev_base_head, dev_list) if (dev->type == type) return dev;
    return nullptr;
}

struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
    struct net_device *dev, *ret = nullptr;
    rcu_read_lock();
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) if (dev->type == type) {
        dev_hold(dev);
        ret = dev;
        break;
    }
    rcu_read_unlock();
    return ret;
}

struct net_device *__dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask)
{
    struct net_device *dev;
    ASSERT_RTNL();
    list_for_each_entry(dev, &net->dev_base_head, dev_list) if (((dev->flags ^ if_flags) & mask) == 0) return dev;
    return nullptr;
}

int dev_get_iflink(const struct net_device *dev)
{
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
        return dev->netdev_ops->ndo_get_iflink(dev);
    return dev->ifindex;
}

unsigned int dev_get_flags(const struct net_device *dev)
{
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}

// The data path never writes a shared line: one counter per processor,
// changed with interrupts off around the read-modify-write.
void dev_hold(struct net_device *dev)
{
    unsigned long flags;
    local_irq_save(flags);
    (*this_cpu_ptr(dev->pcpu_refcnt))++;
    local_irq_restore(flags);
}

void dev_put(struct net_device *dev)
{
    unsigned long flags;
    local_irq_save(flags);
    (*this_cpu_ptr(dev->pcpu_refcnt))--;
    local_irq_restore(flags);
}

int netdev_refcnt_read(const struct net_device *dev)
{
    int refcnt = 0;
    int cpu;
    for_each_possible_cpu(cpu) refcnt += *per_cpu_ptr(dev->pcpu_refcnt, cpu);
    return refcnt;
}

const char *netdev_drivername(const struct net_device *dev)
{
    const struct device *parent = dev->dev.parent;
    if (!parent)
        return "";
    const struct device_driver *driver = parent->driver;
    if (driver && driver->name)
        return driver->name;
    return "";
}

int dev_get_phys_port_id(struct net_device *dev, void *ppid)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!ops->ndo_get_phys_port_name)
        return -EOPNOTSUPP;
    return ops->ndo_get_phys_port_name(dev, name, len);
}

const char *netdev_name(const struct net_device *dev)
{
    if (!dev->name[0] || strchr(dev->name, '%'))
        return "(unnamed net_device)";
    return dev->name;
}

static void __netdev_vprintk(const char *level, const struct net_device *dev, const char *fmt, va_list args)
{
    struct va_format vaf = {.fmt = fmt, .va = &args};
    if (dev && dev->dev.parent)
        dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s%s: %pV", dev_driver_string(dev->dev.parent),
                        dev_name(dev->dev.parent), netdev_name(dev), netdev_reg_state(dev), &vaf);
    else if (dev)
        printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), &vaf);
    else
        printk("%s(NULL net_device): %pV", level, &vaf);
}

void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    __netdev_vprintk(level, dev, format, args);
    va_end(args);
}

#define DEFINE_NETDEV_LEVEL(func, lvl)                                     \
    void func(const struct net_device *dev, const char *fmt, ...)        \
    {                                                                    \
        va_list args;                                                    \
        va_start(args, fmt);                                             \
        __netdev_vprintk(lvl, dev, fmt, args);                           \
        va_end(args);                                                    \
    }
DEFINE_NETDEV_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_LEVEL(netdev_info, KERN_INFO)

// ---- Notifier chain ----

int register_netdevice_notifier(struct notifier_block *nb)
{
    struct net_device *dev, *last;
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err)
        goto unlock;
    if (dev_boot_phase)
        goto unlock;
    for_each_net(net) {
        list_for_each_entry(dev, &net->dev_base_head, dev_list) {
            err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
            if (err)
                goto rollback;
            if (!(dev->flags & IFF_UP))
                continue;
            call_netdevice_notifier(nb, NETDEV_UP, dev);
        }
    }
unlock:
    rtnl_unlock();
    return err;

rollback:
    last = dev;
    for_each_net(net) {
        list_for_each_entry(dev, &net->dev_base_head, dev_list) {
            if (dev == last)
                goto outroll;
            if (dev->flags & IFF_UP) {
                call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
                call_netdevice_notifier(nb, NETDEV_DOWN, dev);
            }
            call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
        }
    }
outroll:
    raw_notifier_chain_unregister(&netdev_chain, nb);
    goto unlock;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    if (!err) {
        for_each_net(net) {
            struct net_device *dev;
            list_for_each_entry(dev, &net->dev_base_head, dev_list) {
                if (dev->flags & IFF_UP) {
                    call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
                    call_netdevice_notifier(nb, NETDEV_DOWN, dev);
                }
                call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
            }
        }
    }
    rtnl_unlock();
    return err;
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info;
    return call_netdevice_notifiers_info(val, dev, &info);
}

// ---- Registration ----

int register_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    int ret;
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    spin_lock_init(&dev->addr_list_lock);
    ret = dev_get_valid_name(net, dev, dev->name);
    if (ret < 0)
        return ret;
    if (dev->netdev_ops->ndo_init) {
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) {
            if (ret > 0)
                ret = -EIO;
            return ret;
        }
    }
    if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
        (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
        printk(KERN_WARNING "netdevice: %s%s\nBuggy VLAN acceleration in driver!\n", dev->name,
               netdev_reg_state(dev));
        ret = -EINVAL;
        goto err_uninit;
    }
    ret = -EBUSY;
    if (!dev->ifindex)
        dev->ifindex = dev_new_index(net);
    else if (__dev_get_by_index(net, dev->ifindex))
        goto err_uninit;
    dev->hw_features |= NETIF_F_SOFT_FEATURES;
    dev->features |= NETIF_F_SOFT_FEATURES;
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK))
        dev->hw_features |= NETIF_F_NOCACHE_COPY;
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG;
    dev->mpls_features |= NETIF_F_SG;
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_uninit;
    ret = netdev_register_kobject(dev);
    if (ret)
        goto err_uninit;
    dev->reg_state = NETREG_REGISTERED;
    __netdev_update_features(dev);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    linkwatch_init_dev(dev);
    dev_init_scheduler(dev);
    dev_hold(dev);
    list_netdevice(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    if (dev->addr_assign_type == NET_ADDR_PERM)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        rollback_registered(dev);
        dev->reg_state = NETREG_UNREGISTERED;
    }
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
        rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
    return ret;

err_uninit:
    if (dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    return ret;
}

int register_netdev(struct net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
    } else {
        rollback_registered(dev);
        net_set_todo(dev);
    }
}

void unregister_netdevice_many(struct list_head *head)
{
    if (list_empty(head))
        return;
    rollback_registered_many(head);
    struct net_device *dev;
    list_for_each_entry(dev, head, unreg_list) net_set_todo(dev);
    list_del(head);
}

void unregister_netdev(struct net_device *dev)
{
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

void netdev_run_todo(void)
{
    LIST_HEAD(list);
    list_replace_init(&net_todo_list, &list);
    __rtnl_unlock();
    if (!list_empty(&list))
        rcu_barrier();
    while (!list_empty(&list)) {
        struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);
        list_del(&dev->todo_list);
        rtnl_lock();
        call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
        __rtnl_unlock();
        if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
            printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, dev->reg_state);
            dump_stack();
            continue;
        }
        dev->reg_state = NETREG_UNREGISTERED;
        linkwatch_forget_dev(dev);
        netdev_wait_allrefs(dev);
        BUG_ON(netdev_refcnt_read(dev));
        BUG_ON(!list_empty(&dev->ptype_all));
        BUG_ON(!list_empty(&dev->ptype_specific));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);
        WARN_ON(dev->dn_ptr);
        if (dev->destructor)
            dev->destructor(dev);
        rtnl_lock();
        dev_net(dev)->dev_unreg_count--;
        __rtnl_unlock();
        wake_up(&netdev_unregistering_wq);
        kobject_put(&dev->dev.kobj);
    }
}

int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
    ASSERT_RTNL();
    if (dev->features & NETIF_F_NETNS_LOCAL)
        return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED)
        return -EINVAL;
    return 0;
}

// ---- State changes ----

static int __dev_open(struct net_device *dev)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    ASSERT_RTNL();
    if (!netif_device_present(dev))
        return -ENODEV;
    int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
    if (ret)
        return ret;
    set_bit(__LINK_STATE_START, &dev->state);
    if (ops->ndo_validate_addr)
        ret = ops->ndo_validate_addr(dev);
    if (!ret && ops->ndo_open)
        ret = ops->ndo_open(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, &dev->state);
        return ret;
    }
    dev->flags |= IFF_UP;
    dev_set_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_open(struct net_device *dev)
{
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev);
    if (ret < 0)
        return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

static int __dev_close_many(struct list_head *head)
{
    struct net_device *dev;
    ASSERT_RTNL();
    list_for_each_entry(dev, head, close_list) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(__LINK_STATE_START, &dev->state);
        // netif_running is false before the driver stops.
        smp_mb__after_atomic();
    }
    dev_deactivate_many(head);
    list_for_each_entry(dev, head, close_list) {
        // The driver's stop cannot fail.
        if (dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
    }
    return 0;
}

static int __dev_close(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    int retval = __dev_close_many(&single);
    list_del(&single);
    return retval;
}

int dev_close_many(struct list_head *head, bool unlink)
{
    struct net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, close_list) if (!(dev->flags & IFF_UP)) list_del_init(&dev->close_list);
    __dev_close_many(head);
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        if (unlink)
            list_del_init(&dev->close_list);
    }
    return 0;
}

int dev_close(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        LIST_HEAD(single);
        list_add(&dev->close_list, &single);
        dev_close_many(&single, true);
        list_del(&single);
    }
    return 0;
}

static int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    dev->flags |= IFF_PROMISC;
    dev->promiscuity += (unsigned)inc;
    if (dev->promiscuity == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            dev->promiscuity -= (unsigned)inc;
            printk(KERN_WARNING
                   "%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might "
                   "be broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags != old_flags) {
        printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name,
               dev->flags & IFF_PROMISC ? "entered" : "left");
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
    }
    if (notify)
        __dev_notify_flags(dev, old_flags, IFF_PROMISC);
    return 0;
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}

static int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    ASSERT_RTNL();
    dev->flags |= IFF_ALLMULTI;
    dev->allmulti += (unsigned)inc;
    if (dev->allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            dev->allmulti -= (unsigned)inc;
            printk(KERN_WARNING
                   "%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be "
                   "broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags ^ old_flags) {
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
        dev_set_rx_mode(dev);
        if (notify)
            __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
    }
    return 0;
}

int dev_set_allmulti(struct net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

void __dev_set_rx_mode(struct net_device *dev)
{
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
        if (dev->uc.count > 0 && !dev->uc_promisc) {
            __dev_set_promiscuity(dev, 1, false);
            dev->uc_promisc = true;
        } else if (dev->uc.count == 0 && dev->uc_promisc) {
            __dev_set_promiscuity(dev, -1, false);
            dev->uc_promisc = false;
        }
    }
    if (dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
}

int __dev_change_flags(struct net_device *dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags;
    int ret = 0;
    ASSERT_RTNL();
    dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
                           IFF_AUTOMEDIA)) |
                 (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
    if ((old_flags ^ flags) & IFF_MULTICAST && dev->netdev_ops->ndo_change_rx_flags)
        dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
    dev_set_rx_mode(dev);
    if ((old_flags ^ flags) & IFF_UP)
        ret = (old_flags & IFF_UP) ? __dev_close(dev) : __dev_open(dev);
    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int old = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != old)
            dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        __dev_set_allmulti(dev, inc, false);
    }
    return ret;
}

void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
    if (changes & IFF_UP)
        call_netdevice_notifiers((dev->flags & IFF_UP) ? NETDEV_UP : NETDEV_DOWN, dev);
    if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
        struct netdev_notifier_change_info change_info;
        change_info.flags_changed = changes;
        call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
    }
}

int dev_change_flags(struct net_device *dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags);
    if (ret < 0)
        return ret;
    unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
    __dev_notify_flags(dev, old_flags, changes);
    return ret;
}

static int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
    if (dev->netdev_ops->ndo_change_mtu)
        return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
    dev->mtu = (unsigned)new_mtu;
    return 0;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu == (int)dev->mtu)
        return 0;
    if (new_mtu < 0)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
    if (err)
        return err;
    int orig_mtu = (int)dev->mtu;
    err = __dev_set_mtu(dev, new_mtu);
    if (!err) {
        err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
        if (err) {
            // Everybody reverts with the second announcement.
            __dev_set_mtu(dev, orig_mtu);
            call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
        }
    }
    return err;
}

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (*reinterpret_cast<unsigned short *>(sa) != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = ops->ndo_set_mac_address(dev, sa);
    if (err)
        return err;
    dev->addr_assign_type = NET_ADDR_SET;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
    ASSERT_RTNL();
    if (len >= IFALIASZ)
        return -EINVAL;
    if (!len) {
        kfree(dev->ifalias);
        dev->ifalias = nullptr;
        return 0;
    }
    auto *n = static_cast<char *>(krealloc(dev->ifalias, len + 1, GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    dev->ifalias = n;
    // The alias may come without a terminator (a netlink attribute).
    size_t copy = strnlen(alias, len);
    memcpy(dev->ifalias, alias, copy);
    dev->ifalias[copy] = '\0';
    return (int)len;
}

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
    if (!dev->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

void dev_set_group(struct net_device *dev, int new_group) { dev->group = new_group; }

void netdev_state_change(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        struct netdev_notifier_change_info change_info;
        change_info.flags_changed = 0;
        call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
    }
}

int __netdev_update_features(struct net_device *dev)
{
    ASSERT_RTNL();
    netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->netdev_ops->ndo_fix_features)
        features = dev->netdev_ops->ndo_fix_features(dev, features);
    // The fix-ups a driver cannot be trusted to make.
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_ALL_TSO;
    if ((features & NETIF_F_TSO) && !(features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)))
        features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
    if ((features & NETIF_F_TSO6) && !(features & (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)))
        features &= ~NETIF_F_TSO6;
    if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
        features &= ~NETIF_F_TSO_ECN;
    if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_GSO;
    if (features & NETIF_F_UFO) {
        if (!((features & NETIF_F_HW_CSUM) ||
              (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) == (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) ||
            !(features & NETIF_F_SG))
            features &= ~NETIF_F_UFO;
    }
    if (dev->netdev_ops->ndo_busy_poll)
        features |= NETIF_F_BUSY_POLL;
    else
        features &= ~NETIF_F_BUSY_POLL;
    if (dev->features == features)
        return 0;
    int err = 0;
    if (dev->netdev_ops->ndo_set_features)
        err = dev->netdev_ops->ndo_set_features(dev, features);
    if (unlikely(err < 0)) {
        netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
        return -1;
    }
    if (!err)
        dev->features = features;
    return 1;
}

void netdev_update_features(struct net_device *dev)
{
    if (__netdev_update_features(dev))
        call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}

void netdev_change_features(struct net_device *dev)
{
    __netdev_update_features(dev);
    netdev_features_change(dev);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
    // Set in the upper device when one lower device has them, or when
    // every lower device has them.
    constexpr netdev_features_t one_for_all = NETIF_F_SG | NETIF_F_ALL_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                              NETIF_F_VLAN_CHALLENGED | NETIF_F_ALL_TSO | NETIF_F_UFO | __NETIF_F(GSO_ROBUST) |
                                              __NETIF_F(HW_SWITCH_OFFLOAD);
    constexpr netdev_features_t all_for_all = NETIF_F_FSO | NETIF_F_NOCACHE_COPY;
    if (mask & NETIF_F_HW_CSUM)
        mask |= NETIF_F_ALL_CSUM;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & mask & one_for_all;
    all &= one | ~all_for_all;
    if (all & NETIF_F_HW_CSUM)
        all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return all;
}

void dev_disable_lro(struct net_device *dev)
{
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    if (unlikely(dev->features & NETIF_F_LRO))
        printk(KERN_WARNING "netdevice: %s%s\nfailed to disable LRO!\n", netdev_name(dev), netdev_reg_state(dev));
    struct list_head *iter = &dev->adj_list.lower;
    struct net_device *lower;
    while ((lower = netdev_lower_get_next(dev, &iter)) != nullptr)
        dev_disable_lro(lower);
}

void netdev_notify_peers(struct net_device *dev)
{
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    rtnl_unlock();
}

void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info)
{
    struct netdev_notifier_bonding_info info;
    memcpy(&info.bonding_info, bonding_info, sizeof(struct netdev_bonding_info));
    call_netdevice_notifiers_info(NETDEV_BONDING_INFO, dev, &info.info);
}

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats)
{
    const unsigned long *src = &netdev_stats->rx_packets;
    u64 *dst = &stats64->rx_packets;
    static_assert(sizeof(struct net_device_stats) / sizeof(unsigned long) == 23);
    static_assert(sizeof(struct rtnl_link_stats64) / sizeof(u64) == 23);
    for (int i = 0; i < 23; i++)
        dst[i] = src[i];
}

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (ops->ndo_get_stats64) {
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    storage->rx_dropped += (u64)(s64)atomic_read(&dev->rx_dropped);
    storage->tx_dropped += (u64)(s64)atomic_read(&dev->tx_dropped);
    return storage;
}

// ---- Renaming ----

int dev_change_name(struct net_device *dev, const char *newname)
{
    unsigned char old_assign_type;
    char oldname[IFNAMSIZ];
    int err = 0, ret;
    ASSERT_RTNL();
    if (dev->flags & IFF_UP)
        return -EBUSY;
    write_seqcount_begin(&devnet_rename_seq);
    if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
        write_seqcount_end(&devnet_rename_seq);
        return 0;
    }
    memcpy(oldname, dev->name, IFNAMSIZ);
    err = dev_get_valid_name(dev_net(dev), dev, newname);
    if (err < 0) {
        write_seqcount_end(&devnet_rename_seq);
        return err;
    }
    if (oldname[0] && !strchr(oldname, '%'))
        netdev_info(dev, "renamed from %s\n", oldname);
    old_assign_type = dev->name_assign_type;
    dev->name_assign_type = NET_NAME_RENAMED;

rollback:
    ret = device_rename(&dev->dev, dev->name);
    if (ret) {
        memcpy(dev->name, oldname, IFNAMSIZ);
        dev->name_assign_type = old_assign_type;
        write_seqcount_end(&devnet_rename_seq);
        return ret;
    }
    write_seqcount_end(&devnet_rename_seq);
    netdev_adjacent_rename_links(dev, oldname);
    write_lock_bh(&dev_base_lock);
    hlist_del_rcu(&dev->name_hlist);
    write_unlock_bh(&dev_base_lock);
    synchronize_rcu();
    write_lock_bh(&dev_base_lock);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(dev_net(dev), dev->name));
    write_unlock_bh(&dev_base_lock);
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (ret) {
        // A veto renames the device back and announces that too.
        if (err >= 0) {
            err = ret;
            write_seqcount_begin(&devnet_rename_seq);
            char tmp[IFNAMSIZ];
            memcpy(tmp, dev->name, IFNAMSIZ);
            memcpy(dev->name, oldname, IFNAMSIZ);
            memcpy(oldname, tmp, IFNAMSIZ);
            unsigned char t = old_assign_type;
            old_assign_type = NET_NAME_RENAMED;
            dev->name_assign_type = t;
            goto rollback;
        }
        printk(KERN_ERR "%s: name change rollback failed: %d\n", dev->name, ret);
    }
    return err;
}

// ---- Boot settings: "netdev=" and "ether=" ----

struct netdev_boot_setup {
    char name[IFNAMSIZ];
    struct ifmap_boot {
        unsigned long mem_start, mem_end;
        unsigned short base_addr;
        unsigned char irq, dma, port;
    } map;
};
static struct netdev_boot_setup dev_boot_setup[8];

int netdev_boot_setup_check(struct net_device *dev)
{
    for (auto &s : dev_boot_setup) {
        if (s.name[0] != '\0' && s.name[0] != ' ' && !strcmp(dev->name, s.name)) {
            dev->irq = s.map.irq;
            dev->base_addr = s.map.base_addr;
            dev->mem_start = s.map.mem_start;
            dev->mem_end = s.map.mem_end;
            return 1;
        }
    }
    return 0;
}

unsigned long netdev_boot_base(const char *prefix, int unit)
{
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "%s%d", prefix, unit);
    if (__dev_get_by_name(&init_net, name))
        return 1;
    for (auto &s : dev_boot_setup)
        if (!strcmp(name, s.name))
            return s.map.base_addr;
    return 0;
}

int netdev_boot_setup(char *str)
{
    int ints[5];
    str = get_options(str, 5, ints);
    if (!str || !*str)
        return 0;
    struct netdev_boot_setup::ifmap_boot map = {};
    if (ints[0] > 0)
        map.irq = (unsigned char)ints[1];
    if (ints[0] > 1)
        map.base_addr = (unsigned short)ints[2];
    if (ints[0] > 2)
        map.mem_start = (unsigned long)ints[3];
    if (ints[0] > 3)
        map.mem_end = (unsigned long)ints[4];
    for (auto &s : dev_boot_setup) {
        if (s.name[0] == '\0' || s.name[0] == ' ') {
            memset(s.name, 0, sizeof(s.name));
            strlcpy(s.name, str, IFNAMSIZ);
            s.map = map;
            return 1;
        }
    }
    return 0;
}
__setup("netdev=", netdev_boot_setup);
static int ether_boot_setup(char *str) { return netdev_boot_setup(str); }
__setup("ether=", ether_boot_setup);

// ---- Namespace operations: the name and index tables ----

static struct hlist_head *netdev_create_hash(void)
{
    auto *hash = static_cast<struct hlist_head *>(kmalloc(256 * sizeof(struct hlist_head), GFP_KERNEL));
    if (hash)
        for (int i = 0; i < 256; i++)
            INIT_HLIST_HEAD(&hash[i]);
    return hash;
}

static int netdev_init(struct net *net)
{
    if (net != &init_net)
        INIT_LIST_HEAD(&net->dev_base_head);
    net->dev_name_head = netdev_create_hash();
    if (!net->dev_name_head)
        return -ENOMEM;
    net->dev_index_head = netdev_create_hash();
    if (!net->dev_index_head) {
        kfree(net->dev_name_head);
        return -ENOMEM;
    }
    return 0;
}

static void netdev_exit(struct net *net)
{
    kfree(net->dev_name_head);
    kfree(net->dev_index_head);
}

struct pernet_operations netdev_net_ops = {
    .init = netdev_init,
    .exit = netdev_exit,
};

// Devices of a namespace that goes away move to the initial one; with
// only the initial namespace this runs for it alone, at no time.
static void default_device_exit(struct net *net)
{
    struct net_device *dev, *aux;
    rtnl_lock();
    for_each_netdev_safe(net, dev, aux) {
        if (dev->features & NETIF_F_NETNS_LOCAL)
            continue;
        if (dev->rtnl_link_ops)
            continue;
        char fb_name[IFNAMSIZ];
        snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
        int err = dev_change_net_namespace(dev, &init_net, fb_name);
        if (err) {
            printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
            BUG();
        }
    }
    rtnl_unlock();
}

static void rtnl_lock_unregistering(struct list_head *net_list)
{
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&netdev_unregistering_wq, &wait);
    for (;;) {
        bool unregistering = false;
        rtnl_lock();
        struct net *net;
        list_for_each_entry(net, net_list, exit_list) if (net->dev_unreg_count > 0) unregistering = true;
        if (!unregistering)
            break;
        __rtnl_unlock();
        wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&netdev_unregistering_wq, &wait);
}

static void default_device_exit_batch(struct list_head *net_list)
{
    struct net_device *dev;
    struct net *net;
    LIST_HEAD(dev_kill_list);
    rtnl_lock_unregistering(net_list);
    list_for_each_entry(net, net_list, exit_list) {
        list_for_each_entry_reverse(dev, &net->dev_base_head, dev_list) unregister_netdevice_queue(dev, &dev_kill_list);
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

struct pernet_operations default_device_ops = {
    .exit = default_device_exit,
    .exit_batch = default_device_exit_batch,
};

}  // extern "C"
