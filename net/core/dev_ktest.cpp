/* In-kernel cases of the device layer: "lo" at boot, frames sent on it
 * through the transmit path and received by a test packet type, names and
 * registration of test devices, a multi-queue test device for queue
 * selection and the default disciplines, the transmit watchdog, and the
 * /proc/net and /sys/class/net views; state changes, hardware address
 * lists and the links between stacked devices. */
#include "dev_internal.h"
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <uapi/asm/rtnetlink.h>

#include <vexlo/cpumask.h>
#include <vexlo/fs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

constexpr u16 ETH_P_TEST = 0x88B5;  // local experimental EtherType

struct rx_log {
    int count;
    unsigned int bytes;
    u8 first[16];
    unsigned char pkt_type;
    struct net_device *dev;
};
rx_log rx_seen;

int test_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    if (rx_seen.count++ == 0)
        (void)!skb_copy_bits(skb, 0, rx_seen.first, min(16u, skb->len));
    rx_seen.bytes += skb->len;
    rx_seen.pkt_type = skb->pkt_type;
    rx_seen.dev = dev;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

struct packet_type test_packet_type = {
    .type = htons(ETH_P_TEST),
    .func = test_rcv,
};

struct sk_buff *test_frame(struct net_device *dev, unsigned int payload, u8 seed)
{
    struct sk_buff *skb = alloc_skb(payload + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8 *p = static_cast<u8 *>(skb_put(skb, payload));
    for (unsigned int i = 0; i < payload; i++)
        p[i] = (u8)(seed + i);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_TEST);
    static const u8 dest[ETH_ALEN] = {0, 0, 0, 0, 0, 0};
    eth_header(skb, dev, ETH_P_TEST, dest, nullptr, payload);
    return skb;
}

const char *read_file(const char *path)
{
    static char buf[2048];
    memset(buf, 0, sizeof(buf));
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "(open failed)";
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    sys_close(fd);
    return n < 0 ? "(read failed)" : buf;
}

// ---- A multi-queue test device ----

struct mq_priv {
    int sent[4];
    u32 order[16];  // priorities in the order the driver saw them
    int norder;
    int timeouts;
    int select_bad;
    u8 head[18];  // the first bytes of the last frame
    u16 head_tci;  // its out-of-band tag
};

netdev_tx_t mq_xmit(struct sk_buff *skb, struct net_device *dev)
{
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    priv->sent[skb_get_queue_mapping(skb)]++;
    if (priv->norder < 16)
        priv->order[priv->norder++] = skb->priority;
    if (skb->len >= sizeof(priv->head))
        memcpy(priv->head, skb->data, sizeof(priv->head));
    priv->head_tci = skb->vlan_tci;
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
}

// Queue by priority; a priority of 9 asks for a queue that is not there.
u16 mq_select(struct net_device *dev, struct sk_buff *skb, void *accel_priv, select_queue_fallback_t fallback)
{
    return skb->priority == 9 ? 7 : (u16)(skb->priority & 3);
}

void mq_timeout(struct net_device *dev)
{
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    priv->timeouts++;
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

const struct net_device_ops mq_ops = {
    .ndo_start_xmit = mq_xmit,
    .ndo_select_queue = mq_select,
    .ndo_tx_timeout = mq_timeout,
};

void mq_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &mq_ops;
    static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x36};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
}

struct net_device *new_mq_dev(const char *name, unsigned int txqs)
{
    struct net_device *dev = alloc_netdev_mqs(sizeof(struct mq_priv), name, NET_NAME_ENUM, mq_setup, txqs, 1);
    if (dev && register_netdev(dev)) {
        free_netdev(dev);
        dev = nullptr;
    }
    return dev;
}

void drop_dev(struct net_device *dev)
{
    unregister_netdev(dev);
    free_netdev(dev);
}

int dev_up(struct net_device *dev)
{
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    return err;
}

// Events a notifier saw, as a string of event numbers.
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

}  // namespace

KTEST(netdev, loopback_at_boot)
{
    struct net_device *lo = dev_get_by_name(&init_net, "lo");
    KT_EXPECT_TRUE(t, lo != nullptr);
    if (!lo)
        return;
    KT_EXPECT_EQ(t, lo->ifindex, 1);
    KT_EXPECT_TRUE(t, init_net.loopback_dev == lo);
    KT_EXPECT_EQ(t, lo->type, ARPHRD_LOOPBACK);
    KT_EXPECT_EQ(t, lo->mtu, 65536);
    KT_EXPECT_TRUE(t, lo->qdisc == &noop_qdisc || lo->qdisc == &noqueue_qdisc);
    if (!(lo->flags & IFF_UP))
        KT_EXPECT_EQ(t, dev_up(lo), 0);
    KT_EXPECT_TRUE(t, netif_running(lo));
    KT_EXPECT_TRUE(t, netdev_get_tx_queue(lo, 0)->qdisc == &noqueue_qdisc);
    KT_EXPECT_EQ(t, dev_get_flags(lo) & (IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_LOWER_UP),
                 IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_LOWER_UP);
    KT_EXPECT_TRUE(t, dev_get_by_index(&init_net, 1) == lo);
    dev_put(lo);
    dev_put(lo);
}

// A frame sent on "lo" goes through the transmit path and the backlog and
// reaches the packet type registered for its protocol; both directions
// are counted.
KTEST(netdev, loopback_frames)
{
    struct net_device *lo = dev_get_by_name(&init_net, "lo");
    if (!(lo->flags & IFF_UP))
        dev_up(lo);
    dev_add_pack(&test_packet_type);
    struct rtnl_link_stats64 before, after;
    dev_get_stats(lo, &before);
    memset(&rx_seen, 0, sizeof(rx_seen));
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, dev_queue_xmit(test_frame(lo, 100, (u8)i)), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, rx_seen.count, 3);
    KT_EXPECT_EQ(t, rx_seen.bytes, 300u);  // the header was pulled
    KT_EXPECT_EQ(t, rx_seen.first[0], 0);
    KT_EXPECT_EQ(t, rx_seen.first[15], 15);
    KT_EXPECT_EQ(t, rx_seen.pkt_type, PACKET_HOST);
    KT_EXPECT_TRUE(t, rx_seen.dev == lo);
    dev_get_stats(lo, &after);
    KT_EXPECT_EQ(t, after.tx_packets - before.tx_packets, 3);
    KT_EXPECT_EQ(t, after.rx_packets - before.rx_packets, 3);
    KT_EXPECT_EQ(t, after.tx_bytes - before.tx_bytes, 300);  // counted after the header pull
    // A tagged frame reaches the handler of its inner protocol without
    // the tag, marked for another host when the tag names a VLAN.
    struct sk_buff *tagged = test_frame(lo, 20, 0);
    const u8 tag[4] = {0x81, 0x00, 0x00, 0x05};
    memmove(tagged->data - 4, tagged->data, 12);  // room for the tag before the type
    skb_push(tagged, 4);
    memcpy(tagged->data + 12, tag, 4);
    KT_EXPECT_EQ(t, dev_queue_xmit(tagged), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, rx_seen.count, 4);
    KT_EXPECT_EQ(t, rx_seen.bytes, 320u);
    KT_EXPECT_EQ(t, rx_seen.pkt_type, PACKET_OTHERHOST);
    // A frame nobody handles is dropped and counted.
    dev_remove_pack(&test_packet_type);
    KT_EXPECT_EQ(t, dev_queue_xmit(test_frame(lo, 20, 0)), NET_XMIT_SUCCESS);
    struct rtnl_link_stats64 dropped;
    dev_get_stats(lo, &dropped);
    KT_EXPECT_EQ(t, dropped.rx_dropped - after.rx_dropped, 1);
    KT_EXPECT_EQ(t, rx_seen.count, 4);
    dev_put(lo);
}

// /proc/net/dev and /sys/class/net/lo.
KTEST(netdev, proc_and_sysfs)
{
    sys_mkdir("/ktnetproc", 0755);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktnetproc", "proc", 0, nullptr), 0);
    const char *dev = read_file("/ktnetproc/net/dev");
    KT_EXPECT_TRUE(t, !strncmp(dev, "Inter-|   Receive    ", 21));
    KT_EXPECT_TRUE(t, strstr(dev, "\n    lo: ") != nullptr);
    KT_EXPECT_TRUE(t, strstr(read_file("/ktnetproc/net/softnet_stat"), "\n") != nullptr);
    KT_EXPECT_TRUE(t, !strncmp(read_file("/ktnetproc/net/ptype"), "Type Device      Function\n", 26));
    KT_EXPECT_STREQ(t, read_file("/ktnetproc/sys/net/core/netdev_max_backlog"), "1000\n");
    KT_EXPECT_STREQ(t, read_file("/ktnetproc/sys/net/core/message_cost"), "5\n");
    KT_EXPECT_STREQ(t, read_file("/ktnetproc/sys/net/core/somaxconn"), "128\n");
    sys_umount("/ktnetproc", 0);
    sys_mkdir("/ktnet", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktnet", "sysfs", 0, nullptr), 0);
    struct {
        const char *file, *want;
    } cases[] = {
        {"/ktnet/class/net/lo/ifindex", "1\n"},
        {"/ktnet/class/net/lo/type", "772\n"},
        {"/ktnet/class/net/lo/mtu", "65536\n"},
        {"/ktnet/class/net/lo/address", "00:00:00:00:00:00\n"},
        {"/ktnet/class/net/lo/operstate", "unknown\n"},
        {"/ktnet/class/net/lo/flags", "0x9\n"},
        {"/ktnet/class/net/lo/tx_queue_len", "0\n"},
        {"/ktnet/class/net/lo/carrier", "1\n"},
        {"/ktnet/class/net/lo/dev_id", "0x0\n"},
        {"/ktnet/class/net/lo/statistics/collisions", "0\n"},
        {"/ktnet/class/net/lo/queues/tx-0/tx_timeout", "0"},
    };
    for (auto &c : cases) {
        const char *got = read_file(c.file);
        if (strcmp(got, c.want))
            ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", c.file, got, c.want);
    }
    // A statistics file follows the counters.
    struct net_device *lo = dev_get_by_name(&init_net, "lo");
    struct rtnl_link_stats64 st;
    dev_get_stats(lo, &st);
    char want[32];
    snprintf(want, sizeof(want), "%llu\n", st.rx_packets);
    KT_EXPECT_STREQ(t, read_file("/ktnet/class/net/lo/statistics/rx_packets"), want);
    dev_put(lo);
    // Writes: the MTU through the generic store with an automatic base.
    long fd = sys_open("/ktnet/class/net/lo/mtu", O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_write(fd, "0x5dc", 5), 5);
    KT_EXPECT_EQ(t, sys_write(fd, "abc", 3), -EINVAL);
    sys_close(fd);
    KT_EXPECT_STREQ(t, read_file("/ktnet/class/net/lo/mtu"), "1500\n");
    fd = sys_open("/ktnet/class/net/lo/mtu", O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_write(fd, "65536", 5), 5);
    sys_close(fd);
    const char *limit_max = "/ktnet/class/net/lo/queues/tx-0/byte_queue_limits/limit_max";
    fd = sys_open(limit_max, O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_write(fd, "max\n", 4), 4);
    KT_EXPECT_EQ(t, sys_write(fd, "1879048193", 10), -EINVAL);
    sys_close(fd);
    KT_EXPECT_STREQ(t, read_file(limit_max), "1879048192\n");
    fd = sys_open("/ktnet/class/net/lo/ifalias", O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_write(fd, "loop\n", 5), 5);
    sys_close(fd);
    KT_EXPECT_STREQ(t, read_file("/ktnet/class/net/lo/ifalias"), "loop\n");
    sys_umount("/ktnet", 0);
}

// Names: templates take the lowest free unit; invalid names are refused.
KTEST(netdev, names_and_registration)
{
    struct {
        const char *name;
        bool valid;
    } names[] = {{"eth0", true}, {"-", true}, {"abcdefghijklmno", true}, {"abcdefghijklmnop", false},
                 {".", false},   {"..", false}, {"a:b", false},   {"a/b", false}, {"a b", false}, {"", false}};
    for (auto &n : names)
        if (dev_valid_name(n.name) != n.valid)
            ktest_fail(t, __FILE__, __LINE__, "dev_valid_name(\"%s\")", n.name);
    events_dev = nullptr;
    KT_EXPECT_EQ(t, register_netdevice_notifier(&event_nb), 0);
    struct net_device *a = new_mq_dev("kt0", 1);
    struct net_device *b = new_mq_dev("kt2", 1);
    struct net_device *c = new_mq_dev("kt01", 1);
    KT_EXPECT_TRUE(t, a && b && c);
    struct net_device *d = alloc_netdev_mqs(sizeof(struct mq_priv), "kt%d", NET_NAME_ENUM, mq_setup, 1, 1);
    events_dev = d;
    events_len = 0;
    KT_EXPECT_EQ(t, register_netdev(d), 0);
    KT_EXPECT_STREQ(t, d->name, "kt1");
    KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "kt1") == d);
    struct net_device *e = alloc_netdev_mqs(sizeof(struct mq_priv), "kt%d%d", NET_NAME_ENUM, mq_setup, 1, 1);
    KT_EXPECT_EQ(t, register_netdev(e), -EINVAL);
    free_netdev(e);
    struct net_device *dup = alloc_netdev_mqs(sizeof(struct mq_priv), "kt0", NET_NAME_ENUM, mq_setup, 1, 1);
    KT_EXPECT_EQ(t, register_netdev(dup), -EEXIST);
    free_netdev(dup);
    KT_EXPECT_TRUE(t, alloc_netdev_mqs(0, "x", NET_NAME_ENUM, mq_setup, 0, 1) == nullptr);
    // Renaming: a down device only; the new name is found, the old not.
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_change_name(d, "kt1"), 0);
    KT_EXPECT_EQ(t, dev_change_name(d, "kt0"), -EEXIST);
    KT_EXPECT_EQ(t, dev_change_name(d, "ktren"), 0);
    KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "ktren") == d && !__dev_get_by_name(&init_net, "kt1"));
    KT_EXPECT_EQ(t, d->name_assign_type, NET_NAME_RENAMED);
    rtnl_unlock();
    KT_EXPECT_EQ(t, dev_up(d), 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_change_name(d, "kt9"), -EBUSY);
    rtnl_unlock();
    drop_dev(d);
    // Post-init, register; change of name; pre-up, up; going down, down,
    // unregister, final.
    KT_EXPECT_STREQ(t, events, "16,5,10,13,1,9,2,6,17,");
    KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "ktren") == nullptr);
    events_dev = nullptr;
    unregister_netdevice_notifier(&event_nb);
    drop_dev(a);
    drop_dev(b);
    drop_dev(c);
}

// Queue selection on a four-queue device: the driver's choice, and
// queue 0 for a choice beyond the queues in use.
KTEST(netdev, multiqueue_selection)
{
    struct net_device *dev = new_mq_dev("ktmq%d", 4);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, dev_up(dev), 0);
    KT_EXPECT_TRUE(t, dev->qdisc->ops == &mq_qdisc_ops);
    for (unsigned int i = 0; i < 4; i++) {
        struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc;
        KT_EXPECT_TRUE(t, q->ops == &pfifo_fast_ops);
        KT_EXPECT_EQ(t, q->parent, i + 1);
    }
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    u32 prios[] = {0, 1, 2, 3, 5, 9};
    for (u32 p : prios) {
        struct sk_buff *skb = test_frame(dev, 60, 0);
        skb->priority = p;
        KT_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    }
    KT_EXPECT_EQ(t, priv->sent[0], 2);  // priority 0 and the bad choice
    KT_EXPECT_EQ(t, priv->sent[1], 2);
    KT_EXPECT_EQ(t, priv->sent[2], 1);
    KT_EXPECT_EQ(t, priv->sent[3], 1);
    // Fewer queues in use: one queue needs no driver choice.
    rtnl_lock();
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 0), -EINVAL);
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 5), -EINVAL);
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 1), 0);
    rtnl_unlock();
    struct sk_buff *skb = test_frame(dev, 60, 0);
    skb->priority = 3;
    dev_queue_xmit(skb);
    KT_EXPECT_EQ(t, priv->sent[0], 3);
    drop_dev(dev);
}

// Transmit steering: the sending processor's map chooses among its
// queues by flow hash, a sock keeps the queue it was given, and maps
// shrink as queues leave the mask or stop being used.
KTEST(netdev, transmit_steering_maps)
{
    struct net_device *dev = new_mq_dev("ktxps%d", 4);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    struct cpumask cpu0 = {}, none = {};
    cpumask_set_cpu(0, &cpu0);
    KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu0, 2), 0);
    KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu0, 3), 0);
    KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu0, 3), 0);  // already there
    KT_EXPECT_EQ(t, dev->xps_maps->cpu_map[0]->len, 2u);
    static const struct {
        u32 hash;
        u16 queue;
    } cases[] = {{0, 2}, {0x7FFFFFFF, 2}, {0x80000000, 3}, {0xFFFFFFFF, 3}};
    for (const auto &c : cases) {
        struct sk_buff *skb = test_frame(dev, 60, 0);
        skb->sender_cpu = 1;
        skb->hash = c.hash;
        skb->l4_hash = 1;
        KT_EXPECT_EQ(t, __netdev_pick_tx(dev, skb), c.queue);
        kfree_skb(skb);
    }
    // Queue 2 leaves processor 0; queue 3 goes once fewer queues are used.
    KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &none, 2), 0);
    KT_EXPECT_EQ(t, dev->xps_maps->cpu_map[0]->len, 1u);
    KT_EXPECT_EQ(t, dev->xps_maps->cpu_map[0]->queues[0], 3);
    rtnl_lock();
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 3), 0);
    rtnl_unlock();
    KT_EXPECT_TRUE(t, dev->xps_maps == nullptr);
    drop_dev(dev);
}

namespace {
unsigned long walked[8];
int nwalked;
int walk_until_3(struct Qdisc *, unsigned long cl, struct qdisc_walker *)
{
    walked[nwalked++] = cl;
    return cl == 3 ? -1 : 0;
}
}  // namespace

// The mq root's classes are its transmit queues: lookups, the walk, a
// class dump and its statistics through the dump helpers (and a full
// message letting the lock go); a discipline grafted out and destroyed
// takes its rate estimator with it.
KTEST(netdev, mq_classes_and_statistics)
{
    struct net_device *dev = new_mq_dev("ktmc%d", 3);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, dev_up(dev), 0);
    struct Qdisc *root = dev->qdisc;
    auto *cops = static_cast<const struct qdisc_class_ops *>(root->ops->cl_ops);
    KT_EXPECT_TRUE(t, cops == &mq_class_ops);
    const struct {
        u32 classid;
        unsigned long want;
    } gets[] = {{1, 1}, {3, 3}, {0x50003, 3}, {4, 0}, {0, 0}};
    for (const auto &g : gets)
        KT_EXPECT_EQ(t, cops->get(root, g.classid), g.want);
    struct netdev_queue *txq1 = netdev_get_tx_queue(dev, 1);
    struct Qdisc *leaf = cops->leaf(root, 2);
    KT_EXPECT_TRUE(t, leaf == txq1->attached_qdisc);
    struct tcmsg sel = {};
    sel.tcm_parent = 2;
    KT_EXPECT_TRUE(t, cops->select_queue(root, &sel) == txq1);
    sel.tcm_parent = 9;
    KT_EXPECT_TRUE(t, cops->select_queue(root, &sel) == netdev_get_tx_queue(dev, 0));

    struct qdisc_walker w = {0, 1, 0, walk_until_3};
    nwalked = 0;
    cops->walk(root, &w);
    KT_EXPECT_EQ(t, nwalked, 2);
    KT_EXPECT_TRUE(t, walked[0] == 2 && walked[1] == 3 && w.stop == 1 && w.count == 2);

    struct tcmsg tcm = {};
    KT_EXPECT_EQ(t, cops->dump(root, 2, nullptr, &tcm), 0);
    KT_EXPECT_TRUE(t, tcm.tcm_parent == TC_H_ROOT && tcm.tcm_handle == 2 && tcm.tcm_info == leaf->handle);

    spin_lock_bh(qdisc_lock(leaf));
    leaf->bstats.bytes = 1234;
    leaf->bstats.packets = 5;
    leaf->qstats.drops = 2;
    spin_unlock_bh(qdisc_lock(leaf));
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    struct gnet_dump d;
    constexpr int stats_nest = 7;  // the enclosing attribute the counters go in
    KT_EXPECT_EQ(t, gnet_stats_start_copy(skb, stats_nest, qdisc_lock(leaf), &d), 0);
    KT_EXPECT_EQ(t, cops->dump_stats(root, 2, &d), 0);
    KT_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
    auto *outer = reinterpret_cast<const struct nlattr *>(skb->data);
    KT_EXPECT_EQ(t, outer->nla_type, stats_nest);
    auto *nla = static_cast<const struct nlattr *>(nla_data(outer));
    const struct nlattr *basic = nla_find(nla, nla_len(outer), TCA_STATS_BASIC);
    const struct nlattr *queue = nla_find(nla, nla_len(outer), TCA_STATS_QUEUE);
    KT_EXPECT_TRUE(t, basic && queue);
    if (basic && queue) {
        auto *b = static_cast<const struct gnet_stats_basic *>(nla_data(basic));
        auto *q = static_cast<const struct gnet_stats_queue_abi *>(nla_data(queue));
        KT_EXPECT_TRUE(t, b->bytes == 1234 && b->packets == 5 && q->drops == 2);
    }
    kfree_skb(skb);
    skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, skb_tailroom(skb) - 8);  // room for the nest, none for the counters
    KT_EXPECT_EQ(t, gnet_stats_start_copy(skb, stats_nest, qdisc_lock(leaf), &d), 0);
    KT_EXPECT_EQ(t, cops->dump_stats(root, 2, &d), -1);
    KT_EXPECT_TRUE(t, spin_trylock_bh(qdisc_lock(leaf)));
    spin_unlock_bh(qdisc_lock(leaf));
    kfree_skb(skb);

    struct {
        struct nlattr hdr;
        struct gnet_estimator parm;
        u8 pad[2];
    } opt;
    opt.hdr.nla_len = NLA_HDRLEN + 2;
    opt.hdr.nla_type = 0;
    opt.parm = {-2, 0};
    rtnl_lock();
    KT_EXPECT_EQ(t, gen_new_estimator(&leaf->bstats, nullptr, &leaf->rate_est, qdisc_lock(leaf), &opt.hdr), 0);
    KT_EXPECT_TRUE(t, gen_estimator_active(&leaf->bstats, &leaf->rate_est));
    struct Qdisc *fresh = qdisc_create_dflt(txq1, &pfifo_fast_ops, 2);
    struct Qdisc *old = nullptr;
    KT_EXPECT_EQ(t, cops->graft(root, 2, fresh, &old), 0);
    KT_EXPECT_TRUE(t, old == leaf && txq1->attached_qdisc == fresh && (fresh->flags & QDISC_F_ONETXQUEUE));
    KT_EXPECT_TRUE(t, txq1->qdisc == fresh);  // the device is up: active again
    struct gnet_stats_basic_packed *old_b = &leaf->bstats;
    struct gnet_stats_rate_est64 *old_r = &leaf->rate_est;
    qdisc_destroy(old);
    KT_EXPECT_TRUE(t, !gen_estimator_active(old_b, old_r));
    rtnl_unlock();
    drop_dev(dev);
}

// A device without tag insertion gets the tag in the frame: after the
// addresses, with the tag protocol; one that inserts keeps it beside.
KTEST(netdev, vlan_tag_inserted_on_transmit)
{
    struct net_device *dev = new_mq_dev("ktvl%d", 1);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, dev_up(dev), 0);
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    const struct {
        u16 proto;
        netdev_features_t hw;
        bool cloned;
        u8 want[4];  // bytes 12..15 of the frame that leaves
        u16 want_tci;
    } cases[] = {
        {htons(ETH_P_8021Q), 0, false, {0x81, 0x00, 0x20, 0x05}, 0},
        {htons(ETH_P_8021AD), NETIF_F_HW_VLAN_CTAG_TX, true, {0x88, 0xa8, 0x20, 0x05}, 0},
        {htons(ETH_P_8021Q), NETIF_F_HW_VLAN_CTAG_TX, false, {0x88, 0xb5, 1, 2}, 0x2005 | VLAN_TAG_PRESENT},
    };
    for (const auto &c : cases) {
        dev->features = (dev->features & ~(NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX)) | c.hw;
        dev->vlan_features = dev->features;
        struct sk_buff *skb = test_frame(dev, 60, 1);
        skb_reset_mac_header(skb);
        skb->vlan_proto = c.proto;
        skb->vlan_tci = 0x2005 | VLAN_TAG_PRESENT;
        struct sk_buff *clone = c.cloned ? skb_clone(skb, GFP_KERNEL) : nullptr;
        KT_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        KT_EXPECT_MEMEQ(t, priv->head + 12, c.want, 4);
        KT_EXPECT_EQ(t, priv->head_tci, c.want_tci);
        if (clone) {
            KT_EXPECT_EQ(t, ntohs(*reinterpret_cast<u16 *>(clone->data + 12)), ETH_P_TEST);  // untouched
            kfree_skb(clone);
        }
    }
    drop_dev(dev);
}

// pfifo_fast: priorities 6 and 7 leave before 0 (band 1) and 2 (band 2);
// the queue length limit drops with the drop result.
KTEST(netdev, pfifo_fast_bands)
{
    struct net_device *dev = new_mq_dev("ktpf%d", 1);
    KT_EXPECT_EQ(t, dev_up(dev), 0);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    KT_EXPECT_TRUE(t, txq->qdisc->ops == &pfifo_fast_ops);
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    dev->tx_queue_len = 4;
    netif_tx_stop_queue(txq);
    // The first buffer finds the queue stopped and is handed back; the
    // others wait in their bands.
    u32 prios[] = {2, 0, 2, 6, 7};
    int results[5];
    for (int i = 0; i < 5; i++) {
        struct sk_buff *skb = test_frame(dev, 60, 0);
        skb->priority = prios[i];
        results[i] = dev_queue_xmit(skb);
    }
    KT_EXPECT_EQ(t, results[3], NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, results[4], NET_XMIT_DROP);  // the requeued buffer counts toward 4
    KT_EXPECT_EQ(t, txq->qdisc->q.qlen, 4);
    KT_EXPECT_EQ(t, txq->qdisc->qstats.drops, 1);
    KT_EXPECT_EQ(t, priv->norder, 0);
    local_bh_disable();
    netif_tx_wake_queue(txq);
    local_bh_enable();
    // The discipline yields to the scheduler between buffers when asked
    // to: the rest follow from the transmit softirq.
    for (int i = 0; i < 100 && priv->norder < 4; i++)
        msleep(1);
    KT_EXPECT_EQ(t, priv->norder, 4);
    u32 want[] = {2, 6, 0, 2};
    for (int i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, priv->order[i], want[i]);
    KT_EXPECT_EQ(t, txq->qdisc->q.qlen, 0);
    drop_dev(dev);
}

// A queue stopped longer than the watchdog period calls the driver's
// time-out; the count shows in the queue's tx_timeout file.
KTEST(netdev, tx_watchdog)
{
    struct net_device *dev = new_mq_dev("ktwd%d", 1);
    dev->watchdog_timeout = 0;  // becomes 5 s
    KT_EXPECT_EQ(t, dev_up(dev), 0);
    KT_EXPECT_EQ(t, dev->watchdog_timeout, 5000);
    KT_EXPECT_TRUE(t, timer_pending(&dev->watchdog_timer));
    dev->watchdog_timeout = 100;
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    msleep(6000);  // the first period passes with the queue running
    KT_EXPECT_EQ(t, priv->timeouts, 0);
    txq->trans_start = jiffies;
    netif_tx_stop_queue(txq);
    msleep(2500);
    KT_EXPECT_EQ(t, priv->timeouts, 1);  // the driver woke its queue
    KT_EXPECT_EQ(t, txq->timeout_count, 1);
    KT_EXPECT_TRUE(t, !netif_tx_queue_stopped(txq));
    drop_dev(dev);
}

// A discipline the transmit softirq finds locked by another sender stays
// scheduled and is run on a later pass: the frame still leaves.
KTEST(netdev, busy_discipline_run_later)
{
    struct net_device *dev = new_mq_dev("ktbz%d", 1);
    KT_EXPECT_EQ(t, dev_up(dev), 0);
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    struct Qdisc *q = txq->qdisc;
    netif_tx_stop_queue(txq);
    KT_EXPECT_EQ(t, dev_queue_xmit(test_frame(dev, 60, 0)), NET_XMIT_SUCCESS);
    for (int i = 0; i < 100 && test_bit(__QDISC_STATE_SCHED, &q->state); i++)
        msleep(1);
    KT_EXPECT_EQ(t, priv->norder, 0);

    local_bh_disable();
    spin_lock(qdisc_lock(q));
    netif_tx_wake_queue(txq);  // schedules the discipline
    net_tx_action(nullptr);    // finds its lock taken
    KT_EXPECT_TRUE(t, test_bit(__QDISC_STATE_SCHED, &q->state));
    KT_EXPECT_TRUE(t, this_cpu_ptr(&softnet_data)->output_queue == q);
    spin_unlock(qdisc_lock(q));
    local_bh_enable();
    for (int i = 0; i < 100 && priv->norder < 1; i++)
        msleep(1);
    KT_EXPECT_EQ(t, priv->norder, 1);
    KT_EXPECT_TRUE(t, !test_bit(__QDISC_STATE_SCHED, &q->state));
    drop_dev(dev);
}

// The features a single buffer may use: tagged buffers get the device's
// VLAN features, a doubly tagged one little more than scatter-gather, and
// a checksum the device cannot compute for the buffer's protocol is
// taken away.
KTEST(netdev, buffer_features)
{
    struct net_device *dev = new_mq_dev("ktft%d", 1);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    const netdev_features_t CHECK = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM |
                                    NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_TSO;
    const struct {
        netdev_features_t features, vlan_features;
        u16 protocol;
        bool tagged;  // out-of-band tag
        u8 ip_summed;
        netdev_features_t want;
    } cases[] = {
        {NETIF_F_SG | NETIF_F_IP_CSUM, 0, ETH_P_IP, false, CHECKSUM_PARTIAL, NETIF_F_SG | NETIF_F_IP_CSUM},
        {NETIF_F_SG | NETIF_F_IP_CSUM, 0, ETH_P_IPV6, false, CHECKSUM_PARTIAL, NETIF_F_SG},
        {NETIF_F_SG | NETIF_F_IP_CSUM, 0, ETH_P_IPV6, false, CHECKSUM_NONE, NETIF_F_SG | NETIF_F_IP_CSUM},
        {NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_TSO, NETIF_F_SG, ETH_P_IP, true,
         CHECKSUM_PARTIAL, NETIF_F_SG | NETIF_F_HW_VLAN_CTAG_TX},
        {NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO, ETH_P_IP, true,
         CHECKSUM_PARTIAL, NETIF_F_SG | NETIF_F_IP_CSUM},
        {NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, ETH_P_8021Q, true,
         CHECKSUM_NONE, NETIF_F_SG | NETIF_F_HW_CSUM},
    };
    for (const auto &c : cases) {
        dev->features = c.features;
        dev->vlan_features = c.vlan_features;
        struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
        memset(skb_put(skb, 64), 0, 64);
        skb->dev = dev;
        skb->protocol = htons(c.protocol);
        skb->ip_summed = c.ip_summed;
        if (c.tagged) {
            skb->vlan_proto = htons(ETH_P_8021Q);
            skb->vlan_tci = 5 | VLAN_TAG_PRESENT;
        }
        KT_EXPECT_EQ(t, netif_skb_features(skb) & CHECK, c.want);
        kfree_skb(skb);
    }
    drop_dev(dev);
}

// One 64-byte and one 1500-byte frame through loopback transmit and
// receive.
KTEST(net_bench, loopback_frame)
{
    struct net_device *lo = dev_get_by_name(&init_net, "lo");
    if (!(lo->flags & IFF_UP))
        dev_up(lo);
    dev_add_pack(&test_packet_type);
    const unsigned int sizes[] = {64, 1500};
    for (unsigned int size : sizes) {
        const int reps = 32;
        struct sk_buff *skbs[reps];
        for (int i = 0; i < reps; i++)
            skbs[i] = test_frame(lo, size - ETH_HLEN, 0);
        memset(&rx_seen, 0, sizeof(rx_seen));
        unsigned long start = kbench_now();
        for (int i = 0; i < reps; i++)
            dev_queue_xmit(skbs[i]);
        kbench_report(size == 64 ? "lo frame 64 B tx+rx" : "lo frame 1500 B tx+rx", start, reps);
        KT_EXPECT_EQ(t, rx_seen.count, reps);
    }
    dev_remove_pack(&test_packet_type);
    dev_put(lo);
}

namespace {

int gro_completed_count;

// A test offload: every held buffer of the same flow takes the offered
// one in (only counting it); a payload starting with 0xFF asks not to be
// merged.
struct sk_buff **test_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    if (skb->data[0] == 0xFF) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    for (struct sk_buff *p = *head; p; p = p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        NAPI_GRO_CB(p)->count++;
        NAPI_GRO_CB(skb)->same_flow = 1;
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
        break;
    }
    return nullptr;
}

int test_gro_complete(struct sk_buff *skb, int nhoff)
{
    gro_completed_count = NAPI_GRO_CB(skb)->count;
    return 0;
}

struct packet_offload test_offload = {
    .type = htons(ETH_P_TEST),
    .gro_receive = test_gro_receive,
    .gro_complete = test_gro_complete,
};

int test_poll(struct napi_struct *napi, int budget) { return 0; }

struct sk_buff *gro_frame(struct net_device *dev, u8 first)
{
    struct sk_buff *skb = test_frame(dev, 60, first);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

}  // namespace

// GRO holds the first buffer of a flow, merges the next ones through the
// protocol's offload and dispatches the merged buffer when flushed; a
// buffer the offload refuses, or one without an offload, passes at once.
KTEST(netdev, gro_hold_merge_flush)
{
    struct net_device *dev = new_mq_dev("ktgro%d", 1);
    KT_EXPECT_EQ(t, dev_up(dev), 0);
    KT_EXPECT_TRUE(t, dev->features & NETIF_F_GRO);
    struct napi_struct napi = {};
    netif_napi_add(dev, &napi, test_poll, 64);
    dev_add_pack(&test_packet_type);
    dev_add_offload(&test_offload);
    memset(&rx_seen, 0, sizeof(rx_seen));
    gro_completed_count = 0;
    local_bh_disable();
    KT_EXPECT_EQ(t, napi_gro_receive(&napi, gro_frame(dev, 1)), GRO_HELD);
    KT_EXPECT_EQ(t, napi_gro_receive(&napi, gro_frame(dev, 2)), GRO_MERGED_FREE);
    KT_EXPECT_EQ(t, napi_gro_receive(&napi, gro_frame(dev, 3)), GRO_MERGED_FREE);
    KT_EXPECT_EQ(t, napi_gro_receive(&napi, gro_frame(dev, 0xFF)), GRO_NORMAL);
    KT_EXPECT_EQ(t, napi.gro_count, 1);
    KT_EXPECT_EQ(t, rx_seen.count, 1);  // the refused one
    napi_gro_flush(&napi, false);
    KT_EXPECT_EQ(t, napi.gro_count, 0);
    KT_EXPECT_EQ(t, gro_completed_count, 3);
    KT_EXPECT_EQ(t, rx_seen.count, 2);
    // Nine flows of one buffer each: the oldest leaves when the ninth comes.
    for (int i = 0; i < 9; i++) {
        struct sk_buff *skb = gro_frame(dev, 1);
        skb->hash = (u32)i + 1;  // another flow each
        napi_gro_receive(&napi, skb);
    }
    KT_EXPECT_EQ(t, napi.gro_count, 8);
    KT_EXPECT_EQ(t, rx_seen.count, 3);
    napi_gro_flush(&napi, false);
    KT_EXPECT_EQ(t, rx_seen.count, 11);
    // Removing an offload waits for a grace period: not with bottom
    // halves off.
    local_bh_enable();
    dev_remove_offload(&test_offload);
    local_bh_disable();
    KT_EXPECT_EQ(t, napi_gro_receive(&napi, gro_frame(dev, 1)), GRO_NORMAL);
    local_bh_enable();
    KT_EXPECT_EQ(t, rx_seen.count, 12);
    dev_remove_pack(&test_packet_type);
    netif_napi_del(&napi);
    drop_dev(dev);
}

// The flow dissector over an IPv4 TCP packet: addresses, ports, offsets;
// the hash is the same in both directions; a fragment has no transport.
KTEST(netdev, flow_dissector)
{
    u8 pkt[40] = {0x45, 0, 0, 40, 0, 1, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                  0x12, 0x34, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0};
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(skb, sizeof(pkt)), pkt, sizeof(pkt));
    skb_reset_network_header(skb);
    skb->protocol = htons(ETH_P_IP);
    struct flow_keys keys;
    KT_EXPECT_TRUE(t, __skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0));
    KT_EXPECT_EQ(t, keys.ip_proto, 6);
    KT_EXPECT_EQ(t, keys.transport_offset, 20);
    KT_EXPECT_EQ(t, keys.ports, 0x50003412u);
    KT_EXPECT_EQ(t, skb_get_poff(skb), 40);
    u32 h = skb_get_hash(skb);
    KT_EXPECT_TRUE(t, h != 0 && skb->l4_hash && skb->sw_hash);
    // The reply: addresses and ports swapped.
    u8 rev[40];
    memcpy(rev, pkt, sizeof(rev));
    memcpy(rev + 12, pkt + 16, 4);
    memcpy(rev + 16, pkt + 12, 4);
    memcpy(rev + 20, pkt + 22, 2);
    memcpy(rev + 22, pkt + 20, 2);
    struct sk_buff *r = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(r, sizeof(rev)), rev, sizeof(rev));
    skb_reset_network_header(r);
    r->protocol = htons(ETH_P_IP);
    KT_EXPECT_EQ(t, skb_get_hash(r), h);
    // A fragment: no transport protocol, no ports.
    r->data[6] = 0x20;
    KT_EXPECT_TRUE(t, __skb_flow_dissect(r, &keys, nullptr, 0, 0, 0));
    KT_EXPECT_EQ(t, keys.ip_proto, 0);
    KT_EXPECT_EQ(t, keys.ports, 0);
    // Header lengths of frames: short ones whole, an Ethernet IPv4 TCP
    // frame up to its payload.
    u8 frame[14 + 40] = {};
    frame[12] = 0x08;
    memcpy(frame + 14, pkt, sizeof(pkt));
    KT_EXPECT_EQ(t, eth_get_headlen(frame, 10), 10);
    KT_EXPECT_EQ(t, eth_get_headlen(frame, sizeof(frame)), 54);
    // A header length below 5 words is refused.
    r->data[0] = 0x44;
    KT_EXPECT_TRUE(t, !__skb_flow_dissect(r, &keys, nullptr, 0, 0, 0));
    kfree_skb(r);
    kfree_skb(skb);
}

// ---- Device state changes, hardware address lists, stacked devices ----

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

void watch(struct net_device *dev)
{
    events_dev = dev;
    events_len = 0;
    events[0] = 0;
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
    KT_EXPECT_STREQ(t, read_file(path), "(open failed)");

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
    KT_EXPECT_STREQ(t, read_file(path), "(open failed)");
    sys_umount("/ktadj", 0);
    unregister_netdevice_notifier(&event_nb);
    drop_dev(a);
    drop_dev(b);
    drop_dev(c);
    drop_dev(m);
}

// Tables of the namespace's own sysctl set appear under /proc/sys/net for
// its tasks; their rights follow the caller: the owner's bits for holders
// of CAP_NET_ADMIN or root, the group's for the root group, else the
// table's own.
KTEST(netns, sysctl_tables_and_rights)
{
    static int knob = 42;
    static struct ctl_table table[] = {
        {.procname = "ktknob", .data = &knob, .maxlen = sizeof(int), .mode = 0640, .proc_handler = proc_dointvec},
        {},
    };
    struct ctl_table_header *h = register_net_sysctl(&init_net, "net/ktnet", table);
    KT_EXPECT_TRUE(t, h != nullptr);
    if (!h)
        return;
    sys_mkdir("/ktnsproc", 0755);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktnsproc", "proc", 0, nullptr), 0);
    KT_EXPECT_STREQ(t, read_file("/ktnsproc/sys/net/ktnet/ktknob"), "42\n");
    const struct {
        bool net_admin;
        kuid_t euid;
        kgid_t egid;
        int want;
    } cases[] = {
        {true, 1000, 1000, 0666},
        {false, 0, 1000, 0666},
        {false, 1000, 0, 0044},
        {false, 1000, 1000, 0640},
    };
    for (const auto &c : cases) {
        struct cred *cr = prepare_kernel_cred(nullptr);
        cr->cap_effective = c.net_admin ? (kernel_cap_t)1 << CAP_NET_ADMIN : 0;
        cr->euid = c.euid;
        cr->egid = c.egid;
        const struct cred *old = override_creds(cr);
        int mode = net_ctl_permissions(h, &table[0]);
        revert_creds(old);
        put_cred(cr);
        KT_EXPECT_EQ(t, mode, c.want);
    }
    unregister_net_sysctl_table(h);
    KT_EXPECT_STREQ(t, read_file("/ktnsproc/sys/net/ktnet/ktknob"), "(open failed)");
    sys_umount("/ktnsproc", 0);
}

// Every tunable under /proc/sys/net follows the caller-based rights above,
// whichever layer registered it: a task holding only CAP_NET_ADMIN may open
// a 0644 file (or the write-only flush file) for writing, an ordinary task
// may not.
KTEST(netns, net_tunables_take_namespace_rights)
{
    sys_mkdir("/ktnsproc2", 0755);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktnsproc2", "proc", 0, nullptr), 0);
    static const char *const files[] = {
        "core/somaxconn",          "core/netdev_max_backlog",   "unix/max_dgram_qlen",
        "ipv4/ip_forward",         "ipv4/conf/all/forwarding",  "ipv4/neigh/default/retrans_time",
        "ipv4/route/gc_timeout",   "ipv4/route/flush",          "ipv4/ipfrag_time",
        "ipv4/ipfrag_max_dist",    "ipv4/tcp_timestamps",       "ipv4/ip_default_ttl",
        "netfilter/nf_log/2",
    };
    for (const char *f : files) {
        char path[96];
        snprintf(path, sizeof(path), "/ktnsproc2/sys/net/%s", f);
        static const bool holders[] = {true, false};
        for (bool net_admin : holders) {
            struct cred *cr = prepare_kernel_cred(nullptr);
            cr->cap_effective = net_admin ? (kernel_cap_t)1 << CAP_NET_ADMIN : 0;
            cr->euid = cr->fsuid = 1000;
            cr->egid = cr->fsgid = 1000;
            const struct cred *old = override_creds(cr);
            long fd = sys_open(path, O_WRONLY, 0);
            revert_creds(old);
            put_cred(cr);
            if (fd >= 0)
                sys_close(fd);
            if (net_admin ? fd < 0 : fd != -EACCES)
                ktest_fail(t, __FILE__, __LINE__, "%s (CAP_NET_ADMIN %d): open for writing gave %ld", f,
                           net_admin, fd);
        }
    }
    sys_umount("/ktnsproc2", 0);
}
