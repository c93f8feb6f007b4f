/* In-kernel cases of destination entries: when an entry is destroyed (last
 * release of an uncached one, a family letting go of an unreferenced one,
 * the collector retrying a referenced one), stacked children handed back,
 * and metrics copied before their first write. */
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

