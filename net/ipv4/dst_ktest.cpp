/* In-kernel cases of destination entries: when an entry is destroyed (last
 * release of an uncached one, a family letting go of an unreferenced one,
 * the collector retrying a referenced one, and backing off while entries
 * stay held), stacked children handed back, metrics copied before their
 * first write, and dead entries of a device that goes down or away. */
#include "ipv4_internal.h"

#include <vexlo/timer.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>

namespace {

int destroyed;
void count_destroy(struct dst_entry *dst)
{
    destroyed++;
    if (!dst_metrics_read_only(dst))
        __dst_destroy_metrics_generic(dst, dst->_metrics);
}
unsigned int plain_mtu(const struct dst_entry *) { return 1500; }

struct dst_ops test_dst_ops = {
    .family = AF_INET,
    .mtu = plain_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = count_destroy,
};

bool ops_ready()
{
    if (test_dst_ops.kmem_cachep)
        return true;
    test_dst_ops.kmem_cachep = kmem_cache_create("ktest_dst", sizeof(struct dst_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return test_dst_ops.kmem_cachep && !percpu_counter_init(&test_dst_ops.pcpuc_entries, 0, GFP_KERNEL);
}

struct dst_entry *new_entry(unsigned short flags, int ref = 1)
{
    return static_cast<struct dst_entry *>(dst_alloc(&test_dst_ops, nullptr, ref, DST_OBSOLETE_NONE, flags));
}

// Waits for the grace periods and a collection run (the first comes a
// tenth of a second after a free).
void settle() { msleep(400); }

// The collector backs off while entries stay referenced: wait for it to
// come round (at most ten seconds).
void wait_destroyed(int n)
{
    for (int i = 0; i < 100 && destroyed < n; i++)
        msleep(100);
}

}  // namespace

KTEST(dst, when_entries_go)
{
    if (!ops_ready()) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    s64 count0 = percpu_counter_sum(&test_dst_ops.pcpuc_entries);
    // Uncached: the last release destroys it, after a grace period.
    struct dst_entry *a = new_entry(DST_NOCACHE);
    KT_EXPECT_TRUE(t, a && a->path == a && a->input == dst_discard && dst_metrics_read_only(a));
    KT_EXPECT_EQ(t, percpu_counter_sum(&test_dst_ops.pcpuc_entries), count0 + 1);
    destroyed = 0;
    dst_release(a);
    settle();
    KT_EXPECT_EQ(t, destroyed, 1);
    // Cached: the last release leaves it to its family; letting go of it
    // unreferenced destroys it at once.
    struct dst_entry *b = new_entry(0);
    dst_release(b);
    settle();
    KT_EXPECT_EQ(t, destroyed, 1);
    dst_free(b);
    KT_EXPECT_EQ(t, destroyed, 2);
    // Let go of while referenced: dead, dropping traffic, destroyed by the
    // collector once the reference is gone.
    struct dst_entry *c = new_entry(0);
    c->input = ip_local_deliver;
    dst_free(c);
    KT_EXPECT_EQ(t, c->obsolete, DST_OBSOLETE_DEAD);
    KT_EXPECT_TRUE(t, c->input == dst_discard);  // no device that is up
    settle();
    KT_EXPECT_EQ(t, destroyed, 2);
    dst_release(c);
    wait_destroyed(3);
    KT_EXPECT_EQ(t, destroyed, 3);
    // A parent destroyed while its unhashed child is held elsewhere hands
    // the child back; the child waits on the garbage list.
    struct dst_entry *parent = new_entry(0, 0);
    struct dst_entry *child = new_entry(DST_NOHASH, 2);
    parent->child = child;
    dst_free(parent);
    KT_EXPECT_EQ(t, destroyed, 4);
    KT_EXPECT_EQ(t, child->obsolete, DST_OBSOLETE_DEAD);
    KT_EXPECT_EQ(t, atomic_read(&child->__refcnt), 1);
    dst_release(child);
    wait_destroyed(5);
    KT_EXPECT_EQ(t, destroyed, 5);
    KT_EXPECT_EQ(t, percpu_counter_sum(&test_dst_ops.pcpuc_entries), count0);
}

// Writing a metric copies the shared array first; giving the copy back
// returns the entry to the shared zeros.
KTEST(dst, metrics_copy_on_write)
{
    if (!ops_ready()) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    static u32 shared[RTAX_MAX];
    shared[RTAX_MTU - 1] = 1400;
    struct dst_entry *d = new_entry(DST_NOCACHE);
    if (!d)
        return;
    dst_init_metrics(d, shared, true);
    KT_EXPECT_EQ(t, dst_metric(d, RTAX_MTU), 1400u);
    dst_metric_set(d, RTAX_HOPLIMIT, 9);
    KT_EXPECT_TRUE(t, !dst_metrics_read_only(d) && dst_metrics_ptr(d) != shared);
    KT_EXPECT_EQ(t, dst_metric(d, RTAX_HOPLIMIT), 9u);
    KT_EXPECT_EQ(t, dst_metric(d, RTAX_MTU), 1400u);
    KT_EXPECT_EQ(t, shared[RTAX_HOPLIMIT - 1], 0u);
    __dst_destroy_metrics_generic(d, d->_metrics);
    KT_EXPECT_TRUE(t, dst_metrics_read_only(d) && dst_metrics_ptr(d) == dst_default_metrics);
    dst_release(d);
}


namespace {

int kept_output(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

void kdst_setup(struct net_device *dev)
{
    ether_setup(dev);
    static const struct net_device_ops ops = {};
    dev->netdev_ops = &ops;
}

}  // namespace

namespace {

struct net_device *up_dev()
{
    struct net_device *dev = alloc_netdev(0, "kdst%d", NET_NAME_ENUM, kdst_setup);
    if (!dev)
        return nullptr;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_change_flags(dev, dev->flags | IFF_UP);
    rtnl_unlock();
    return dev;
}

void drop_dev(struct net_device *dev)
{
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace

// Dead entries of a device that goes down stop passing traffic; when the
// device is unregistered they move to the loopback device, so the
// unregistration is not held up by them. Entries of another device, which
// stays up, keep their handlers.
KTEST(dst, device_down_and_unregistered)
{
    if (!ops_ready()) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    struct net_device *lo = init_net.loopback_dev;
    struct net_device *dev = up_dev(), *dev2 = up_dev();
    struct dst_entry *mine = nullptr, *other = nullptr;
    if (dev && dev2) {
        mine = static_cast<struct dst_entry *>(dst_alloc(&test_dst_ops, dev, 1, DST_OBSOLETE_NONE, 0));
        other = static_cast<struct dst_entry *>(dst_alloc(&test_dst_ops, dev2, 1, DST_OBSOLETE_NONE, 0));
    }
    if (!mine || !other) {
        KT_EXPECT_TRUE(t, false);
        if (mine)
            dst_release(mine);
        if (other)
            dst_release(other);
        if (dev)
            drop_dev(dev);
        if (dev2)
            drop_dev(dev2);
        return;
    }
    rcu_barrier();  // earlier cases' entries are gone before counting
    destroyed = 0;
    struct dst_entry *both[] = {mine, other};
    for (struct dst_entry *d : both) {
        d->input = ip_local_deliver;
        d->output = kept_output;
        dst_free(d);  // still referenced: dead, on the garbage list
    }
    // Its device is up: a dead entry keeps its handlers until it goes down.
    KT_EXPECT_TRUE(t, mine->obsolete == DST_OBSOLETE_DEAD && mine->input == ip_local_deliver);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT_TRUE(t, mine->input == dst_discard && mine->output == dst_discard_sk);
    KT_EXPECT_TRUE(t, other->input == ip_local_deliver && other->output == kept_output && other->dev == dev2);
    drop_dev(dev);
    KT_EXPECT_TRUE(t, mine->dev == lo);
    KT_EXPECT_TRUE(t, other->dev == dev2 && other->input == ip_local_deliver);
    dst_release(mine);
    dst_release(other);
    wait_destroyed(2);
    KT_EXPECT_EQ(t, destroyed, 2);
    drop_dev(dev2);
}

namespace {
// Sleeps until the given number of milliseconds after start.
void sleep_until(unsigned long start, unsigned int ms)
{
    unsigned long until = start + msecs_to_jiffies(ms);
    if (time_before(jiffies, until))
        msleep(jiffies_to_msecs(until - jiffies));
}
}  // namespace

// While the entries it finds stay referenced the collector backs off: it
// looks 0.1 s after the frees, then 0.6 s later, then 1.6 s later. Entries
// let go of between the second and third looks go at the third.
KTEST(dst, collector_backs_off)
{
    if (!ops_ready()) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    rcu_barrier();
    msleep(300);  // an earlier case's collection has finished
    struct dst_entry *e[10] = {};
    for (auto &d : e)
        d = new_entry(0);
    for (auto *d : e)
        if (!d) {
            KT_EXPECT_TRUE(t, false);
            return;
        }
    destroyed = 0;
    unsigned long start = jiffies;
    for (auto *d : e)
        dst_free(d);
    // Looks at 0.1 s and 0.7 s find them all held; the next is at 2.3 s.
    sleep_until(start, 1000);
    KT_EXPECT_EQ(t, destroyed, 0);
    for (auto *d : e)
        dst_release(d);
    sleep_until(start, 2000);
    KT_EXPECT_EQ(t, destroyed, 0);
    sleep_until(start, 2800);
    KT_EXPECT_EQ(t, destroyed, 10);
    wait_destroyed(10);
}
