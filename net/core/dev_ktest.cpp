/* In-kernel cases of the device layer: "lo" at boot, frames sent on it
 * through the transmit path and received by a test packet type, names and
 * registration of test devices, a multi-queue test device for queue
 * selection and the default disciplines, the transmit watchdog, and the
 * /proc/net and /sys/class/net views. */
#include "dev_internal.h"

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
};

netdev_tx_t mq_xmit(struct sk_buff *skb, struct net_device *dev)
{
    auto *priv = static_cast<struct mq_priv *>(netdev_priv(dev));
    priv->sent[skb_get_queue_mapping(skb)]++;
    if (priv->norder < 16)
        priv->order[priv->norder++] = skb->priority;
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
