/* In-kernel cases of device state changes, hardware address lists and
 * the links between stacked devices, on small test devices. */
#include "dev_internal.h"

#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

struct st_priv {
    int rx_mode_pushes;
    int synced, unsynced;
    u8 seen[4][ETH_ALEN];  // addresses the driver was given
    bool keep;             // refuse to forget addresses for now
};

struct st_priv *priv_of(struct net_device *dev) { return static_cast<struct st_priv *>(netdev_priv(dev)); }

netdev_tx_t st_xmit(struct sk_buff *skb, struct net_device *dev)
{
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
}

void st_set_rx_mode(struct net_device *dev) { priv_of(dev)->rx_mode_pushes++; }

int st_set_features(struct net_device *dev, netdev_features_t features) { return 0; }

const struct net_device_ops st_ops = {
    .ndo_start_xmit = st_xmit,
    .ndo_set_rx_mode = st_set_rx_mode,
    .ndo_set_features = st_set_features,
};

void st_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &st_ops;
    dev->hw_features = NETIF_F_LRO | NETIF_F_SG;
    dev->features = NETIF_F_LRO;
    dev->wanted_features = NETIF_F_LRO;
}

struct net_device *new_dev(const char *name, u8 last)
{
    struct net_device *dev = alloc_netdev_mqs(sizeof(struct st_priv), name, NET_NAME_ENUM, st_setup, 1, 1);
    const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x17, last};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void drop_dev(struct net_device *dev)
{
    unregister_netdev(dev);
    free_netdev(dev);
}

struct netdev_hw_addr *find_addr(struct netdev_hw_addr_list *list, const u8 *addr)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, ETH_ALEN))
            return ha;
    }
    return nullptr;
}

int refs(struct netdev_hw_addr_list *list, const u8 *addr)
{
    struct netdev_hw_addr *ha = find_addr(list, addr);
    return ha ? ha->refcount : 0;
}

int drv_sync(struct net_device *dev, const unsigned char *addr)
{
    struct st_priv *p = priv_of(dev);
    if (p->synced < 4)
        memcpy(p->seen[p->synced], addr, ETH_ALEN);
    p->synced++;
    return 0;
}

int drv_unsync(struct net_device *dev, const unsigned char *addr)
{
    struct st_priv *p = priv_of(dev);
    if (p->keep)
        return 1;
    p->unsynced++;
    return 0;
}

// Events a notifier saw for one device, as a string of event numbers.
char events[64];
int events_len;
struct net_device *events_dev;
int record_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
    if (netdev_notifier_info_to_dev(ptr) == events_dev && events_len < 60)
        events_len += snprintf(events + events_len, sizeof(events) - (size_t)events_len, "%lu,", event);
    return NOTIFY_DONE;
}
struct notifier_block event_nb = {.notifier_call = record_event};

void watch(struct net_device *dev)
{
    events_dev = dev;
    events_len = 0;
    events[0] = 0;
}

const char *read_file(const char *path)
{
    static char buf[64];
    memset(buf, 0, sizeof(buf));
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "(none)";
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    sys_close(fd);
    return n < 0 ? "(read failed)" : buf;
}

const u8 mc1[ETH_ALEN] = {0x01, 0x00, 0x5e, 0, 0, 1};
const u8 mc2[ETH_ALEN] = {0x01, 0x00, 0x5e, 0, 0, 2};
const u8 uc1[ETH_ALEN] = {0x02, 0, 0, 0, 0x55, 1};

}  // namespace

// Counted entries: plain, global and exclusive references, and the own
// address list whose first entry never goes.
KTEST(netdev, hw_address_references)
{
    struct net_device *dev = new_dev("kta%d", 1);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, dev_mc_add(dev, mc1), 0);
    KT_EXPECT_EQ(t, dev_mc_add(dev, mc1), 0);
    KT_EXPECT_EQ(t, dev_mc_del(dev, mc1), 0);
    KT_EXPECT_EQ(t, refs(&dev->mc, mc1), 1);
    KT_EXPECT_EQ(t, dev_mc_del(dev, mc1), 0);
    KT_EXPECT_EQ(t, refs(&dev->mc, mc1), 0);
    KT_EXPECT_EQ(t, dev_mc_del(dev, mc1), -ENOENT);
    // A global reference is held once however often it is asked for.
    KT_EXPECT_EQ(t, dev_mc_del_global(dev, mc2), -ENOENT);
    KT_EXPECT_EQ(t, dev_mc_add_global(dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_add_global(dev, mc2), 0);
    KT_EXPECT_EQ(t, refs(&dev->mc, mc2), 1);
    KT_EXPECT_EQ(t, dev_mc_add(dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_del_global(dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_del_global(dev, mc2), -ENOENT);
    KT_EXPECT_EQ(t, refs(&dev->mc, mc2), 1);
    KT_EXPECT_EQ(t, dev_mc_add_excl(dev, mc2), -EEXIST);
    KT_EXPECT_EQ(t, dev_uc_add_excl(dev, uc1), 0);
    KT_EXPECT_EQ(t, dev_uc_add_excl(dev, uc1), -EEXIST);
    KT_EXPECT_EQ(t, dev->uc.count, 1);
    KT_EXPECT_EQ(t, dev->mc.count, 1);
    // The current address goes only when something else holds it too.
    register_netdevice_notifier(&event_nb);
    watch(dev);
    const u8 own[ETH_ALEN] = {0x02, 0, 0, 0, 0x17, 1};
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_addr_del(dev, own, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    KT_EXPECT_EQ(t, dev_addr_add(dev, own, NETDEV_HW_ADDR_T_LAN), 0);
    KT_EXPECT_EQ(t, dev_addr_del(dev, own, NETDEV_HW_ADDR_T_LAN), 0);
    KT_EXPECT_EQ(t, dev_addr_add(dev, uc1, NETDEV_HW_ADDR_T_SAN), 0);
    KT_EXPECT_EQ(t, dev_addr_del(dev, uc1, NETDEV_HW_ADDR_T_SAN), 0);
    rtnl_unlock();
    KT_EXPECT_STREQ(t, events, "8,8,8,8,");  // NETDEV_CHANGEADDR for each change
    KT_EXPECT_EQ(t, dev->dev_addrs.count, 1);
    KT_EXPECT_TRUE(t, dev->dev_addr == list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list)->addr);
    unregister_netdevice_notifier(&event_nb);
    drop_dev(dev);
}

// An upper device's list copied into a lower device and into a driver:
// each address reaches the target once, and goes from it at the next
// synchronisation after every user let it go.
KTEST(netdev, hw_address_sync)
{
    struct net_device *upper = new_dev("ktu%d", 2), *lower = new_dev("ktl%d", 3);
    KT_EXPECT_TRUE(t, upper && lower);
    if (!upper || !lower)
        return;
    dev_mc_add(upper, mc1);
    dev_mc_add(upper, mc1);
    dev_mc_add(upper, mc2);
    for (int round = 0; round < 2; round++) {
        spin_lock_bh(&upper->addr_list_lock);
        KT_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
        spin_unlock_bh(&upper->addr_list_lock);
    }
    KT_EXPECT_EQ(t, refs(&lower->mc, mc1), 1);
    KT_EXPECT_EQ(t, find_addr(&lower->mc, mc1)->synced, 1);
    KT_EXPECT_EQ(t, refs(&upper->mc, mc1), 3);  // two users and the copy
    KT_EXPECT_EQ(t, find_addr(&upper->mc, mc1)->sync_cnt, 1);
    dev_mc_del(upper, mc1);
    dev_mc_del(upper, mc1);
    KT_EXPECT_EQ(t, refs(&lower->mc, mc1), 1);  // still there until the next round
    spin_lock_bh(&upper->addr_list_lock);
    KT_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
    spin_unlock_bh(&upper->addr_list_lock);
    KT_EXPECT_EQ(t, refs(&lower->mc, mc1), 0);
    KT_EXPECT_EQ(t, refs(&upper->mc, mc1), 0);
    KT_EXPECT_EQ(t, refs(&lower->mc, mc2), 1);
    // A lower device's own user keeps its entry when the copy goes.
    dev_mc_add(lower, mc2);
    dev_mc_unsync(lower, upper);
    KT_EXPECT_EQ(t, refs(&lower->mc, mc2), 1);
    KT_EXPECT_EQ(t, find_addr(&lower->mc, mc2)->synced, 0);
    KT_EXPECT_EQ(t, refs(&upper->mc, mc2), 1);
    // Into a driver: once per address; a stale one is forgotten unless
    // the driver asks to keep it.
    struct netdev_hw_addr_list *l = &upper->mc;
    struct st_priv *p = priv_of(upper);
    dev_mc_add(upper, mc1);
    KT_EXPECT_EQ(t, __hw_addr_sync_dev(l, upper, drv_sync, drv_unsync), 0);
    KT_EXPECT_EQ(t, __hw_addr_sync_dev(l, upper, drv_sync, drv_unsync), 0);
    KT_EXPECT_EQ(t, p->synced, 2);
    dev_mc_del(upper, mc1);
    p->keep = true;
    KT_EXPECT_EQ(t, __hw_addr_sync_dev(l, upper, drv_sync, drv_unsync), 0);
    KT_EXPECT_EQ(t, refs(l, mc1), 1);
    p->keep = false;
    KT_EXPECT_EQ(t, __hw_addr_sync_dev(l, upper, drv_sync, drv_unsync), 0);
    KT_EXPECT_EQ(t, refs(l, mc1), 0);
    KT_EXPECT_EQ(t, p->unsynced, 1);
    __hw_addr_unsync_dev(l, upper, drv_unsync);
    KT_EXPECT_EQ(t, p->unsynced, 2);
    KT_EXPECT_EQ(t, refs(l, mc2), 1);
    // Lists of devices with different address lengths do not mix.
    lower->addr_len = 8;
    KT_EXPECT_EQ(t, dev_uc_sync(lower, upper), -EINVAL);
    lower->addr_len = ETH_ALEN;
    drop_dev(lower);
    drop_dev(upper);
}

// Flags: the user's promiscuous request is one reference of the count, a
// secondary unicast address on a device without a unicast filter is
// another, and the announcements follow the Part's order.
KTEST(netdev, flags_and_promiscuity)
{
    struct net_device *dev = new_dev("ktf%d", 4);
    if (!dev)
        return;
    register_netdevice_notifier(&event_nb);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
    watch(dev);
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP | IFF_PROMISC), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, 3u);
    KT_EXPECT_TRUE(t, dev->gflags & IFF_PROMISC);
    KT_EXPECT_STREQ(t, events, "13,1,");  // NETDEV_PRE_UP, NETDEV_UP
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev->flags & ~IFF_PROMISC), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, 2u);
    KT_EXPECT_TRUE(t, dev->flags & IFF_PROMISC);
    dev_set_promiscuity(dev, -2);
    KT_EXPECT_TRUE(t, !(dev->flags & IFF_PROMISC));
    KT_EXPECT_EQ(t, dev_uc_add(dev, uc1), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, 1u);
    KT_EXPECT_TRUE(t, dev->uc_promisc);
    KT_EXPECT_EQ(t, dev_uc_del(dev, uc1), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, 0u);
    KT_EXPECT_TRUE(t, !dev->uc_promisc);
    rtnl_unlock();
    // MTU: the current value changes nothing and announces nothing.
    watch(dev);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_set_mtu(dev, (int)dev->mtu), 0);
    KT_EXPECT_EQ(t, dev_set_mtu(dev, -1), -EINVAL);
    KT_EXPECT_EQ(t, dev_change_name(dev, "ktother"), -EBUSY);
    KT_EXPECT_STREQ(t, events, "");
    dev_close(dev);
    watch(dev);
    KT_EXPECT_EQ(t, dev_change_name(dev, dev->name), 0);
    rtnl_unlock();
    KT_EXPECT_STREQ(t, events, "");
    unregister_netdevice_notifier(&event_nb);
    drop_dev(dev);
}

// Features combined from lower devices, and large receive offload turned
// off through a stack.
KTEST(netdev, features_of_stacks)
{
    struct {
        netdev_features_t all, one, mask, want;
    } cases[] = {
        // Set when one lower device has it.
        {0, NETIF_F_SG, NETIF_F_SG, NETIF_F_SG},
        // Masked off.
        {0, NETIF_F_SG, 0, 0},
        // Needed by all: one lower device without it clears it.
        {NETIF_F_NOCACHE_COPY, 0, 0, 0},
        {NETIF_F_NOCACHE_COPY, NETIF_F_NOCACHE_COPY, 0, NETIF_F_NOCACHE_COPY},
        // A generic checksum in the mask lets every checksum through, and
        // then replaces the protocol ones.
        {NETIF_F_IP_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
        {0, NETIF_F_IP_CSUM | NETIF_F_LRO, NETIF_F_HW_CSUM | NETIF_F_LRO, NETIF_F_IP_CSUM},
        {0, NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
    };
    for (auto &c : cases) {
        netdev_features_t got = netdev_increment_features(c.all, c.one, c.mask);
        if (got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%llx %llx %llx: %llx, expected %llx", c.all, c.one, c.mask, got,
                       c.want);
    }
    struct net_device *upper = new_dev("ktlro%d", 5), *lower = new_dev("ktlro%d", 6);
    if (!upper || !lower)
        return;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_upper_dev_link(lower, upper), 0);
    KT_EXPECT_TRUE(t, lower->features & NETIF_F_LRO);
    dev_disable_lro(upper);
    KT_EXPECT_TRUE(t, !(upper->features & NETIF_F_LRO));
    KT_EXPECT_TRUE(t, !(lower->features & NETIF_F_LRO));
    // A TSO request without scatter-gather is dropped silently.
    lower->wanted_features |= NETIF_F_TSO | NETIF_F_IP_CSUM;
    lower->hw_features |= NETIF_F_TSO | NETIF_F_IP_CSUM;
    netdev_update_features(lower);
    KT_EXPECT_EQ(t, lower->features & (NETIF_F_TSO | NETIF_F_IP_CSUM), NETIF_F_IP_CSUM);
    netdev_upper_dev_unlink(lower, upper);
    rtnl_unlock();
    drop_dev(lower);
    drop_dev(upper);
}

bool always(const struct net_device *) { return true; }

// A small stack a -> b -> c: loops, duplicates and second masters are
// refused; the all-level lists follow link and unlink; the sysfs links
// follow a rename.
KTEST(netdev, upper_lower_links)
{
    struct net_device *a = new_dev("kta%d", 7), *b = new_dev("ktb%d", 8), *c = new_dev("ktc%d", 9);
    struct net_device *m = new_dev("ktm%d", 10);
    KT_EXPECT_TRUE(t, a && b && c && m);
    if (!a || !b || !c || !m)
        return;
    int x = 1;
    register_netdevice_notifier(&event_nb);
    rtnl_lock();
    watch(a);
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link_private(a, b, &x), 0);
    KT_EXPECT_STREQ(t, events, "21,");  // NETDEV_CHANGEUPPER
    KT_EXPECT_EQ(t, netdev_upper_dev_link(b, c), 0);
    struct {
        int got, want;
        const char *what;
    } cases[] = {
        {netdev_upper_dev_link(a, a), -EBUSY, "self"},
        {netdev_upper_dev_link(b, a), -EBUSY, "loop"},
        {netdev_upper_dev_link(c, a), -EBUSY, "loop through b"},
        {netdev_upper_dev_link(a, b), -EEXIST, "duplicate"},
        {netdev_master_upper_dev_link(a, m), -EBUSY, "second master"},
        {netdev_has_upper_dev(a, c), true, "c above a"},
        {netdev_has_upper_dev(c, a), false, "a not above c"},
        {dev_get_nest_level(a, always), 0, "nest a"},
        {dev_get_nest_level(c, always), 2, "nest c"},
    };
    for (auto &k : cases) {
        if (k.got != k.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", k.what, k.got, k.want);
    }
    KT_EXPECT_TRUE(t, netdev_master_upper_dev_get(a) == b);
    KT_EXPECT_TRUE(t, netdev_master_upper_dev_get(b) == nullptr);
    KT_EXPECT_TRUE(t, netdev_lower_dev_get_private(b, a) == &x);
    KT_EXPECT_TRUE(t, netdev_lower_dev_get_private(b, nullptr) == nullptr);
    // A plain upper link goes after the master.
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, m), 0);
    struct list_head *iter = &a->adj_list.upper;
    rcu_read_lock();
    KT_EXPECT_TRUE(t, netdev_upper_get_next_dev_rcu(a, &iter) == b);
    KT_EXPECT_TRUE(t, netdev_upper_get_next_dev_rcu(a, &iter) == m);
    KT_EXPECT_TRUE(t, netdev_upper_get_next_dev_rcu(a, &iter) == nullptr);
    int uppers = 0;
    iter = &a->all_adj_list.upper;
    while (netdev_all_upper_get_next_dev_rcu(a, &iter))
        uppers++;
    KT_EXPECT_EQ(t, uppers, 3);
    KT_EXPECT_TRUE(t, netdev_lower_get_first_private_rcu(b) == &x);
    rcu_read_unlock();
    iter = b->adj_list.lower.next;
    KT_EXPECT_TRUE(t, netdev_lower_get_next_private(b, &iter) == &x);
    KT_EXPECT_TRUE(t, netdev_lower_get_next_private(b, &iter) == nullptr);
    netdev_upper_dev_unlink(a, m);
    rtnl_unlock();

    // sysfs: upper_*, lower_* and master links, renamed with the device.
    sys_mkdir("/ktadj", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktadj", "sysfs", 0, nullptr), 0);
    char path[96], want[16];
    snprintf(want, sizeof(want), "%d\n", b->ifindex);
    snprintf(path, sizeof(path), "/ktadj/class/net/%s/upper_%s/ifindex", a->name, b->name);
    KT_EXPECT_STREQ(t, read_file(path), want);
    snprintf(path, sizeof(path), "/ktadj/class/net/%s/master/ifindex", a->name);
    KT_EXPECT_STREQ(t, read_file(path), want);
    char oldname[IFNAMSIZ];
    memcpy(oldname, a->name, IFNAMSIZ);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_change_name(a, "ktrenamed"), 0);
    rtnl_unlock();
    snprintf(want, sizeof(want), "%d\n", a->ifindex);
    snprintf(path, sizeof(path), "/ktadj/class/net/%s/lower_ktrenamed/ifindex", b->name);
    KT_EXPECT_STREQ(t, read_file(path), want);
    snprintf(path, sizeof(path), "/ktadj/class/net/%s/lower_%s/ifindex", b->name, oldname);
    KT_EXPECT_STREQ(t, read_file(path), "(none)");

    // Unlinking a from b takes c out of a's all-level lists.
    rtnl_lock();
    netdev_upper_dev_unlink(a, b);
    KT_EXPECT_TRUE(t, !netdev_has_upper_dev(a, c));
    KT_EXPECT_TRUE(t, list_empty(&c->all_adj_list.lower) == false);  // b stays under c
    KT_EXPECT_TRUE(t, list_empty(&a->all_adj_list.upper));
    netdev_upper_dev_unlink(b, c);
    KT_EXPECT_TRUE(t, list_empty(&c->all_adj_list.lower));
    rtnl_unlock();
    snprintf(path, sizeof(path), "/ktadj/class/net/%s/master/ifindex", a->name);
    KT_EXPECT_STREQ(t, read_file(path), "(none)");
    sys_umount("/ktadj", 0);
    unregister_netdevice_notifier(&event_nb);
    drop_dev(a);
    drop_dev(b);
    drop_dev(c);
    drop_dev(m);
}
