/* In-kernel cases of the small shared helpers: processor-mask searches, the
 * reverse CPU map and its interrupt glue, decrement-and-lock, lock-assisted
 * counts and the 64-bit atomics. */
#include <vexlo/atomic64.h>
#include <vexlo/cpu_rmap.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/ktest.h>
#include <vexlo/lockref.h>
#include <vexlo/spinlock.h>

namespace {

/* Runs a case with both processors marked online, then restores the masks. */
struct two_cpus {
    struct cpumask online, possible;
    int ids;
    two_cpus() : online(__cpu_online_mask), possible(__cpu_possible_mask), ids(nr_cpu_ids)
    {
        __cpu_online_mask.bits[0] = __cpu_possible_mask.bits[0] = 3;
        nr_cpu_ids = 2;
    }
    ~two_cpus()
    {
        __cpu_online_mask = online;
        __cpu_possible_mask = possible;
        nr_cpu_ids = ids;
    }
};

}  // namespace

KTEST(cpumask, searches_and_spread)
{
    two_cpus guard;
    struct cpumask a = {{3}}, b = {{2}}, none = {{0}};
    KT_EXPECT_EQ(t, cpumask_next_and(-1, &a, &b), 1);
    KT_EXPECT_TRUE(t, cpumask_next_and(1, &a, &b) >= 2);
    KT_EXPECT_TRUE(t, cpumask_next_and(-1, &a, &none) >= 2);
    KT_EXPECT_EQ(t, cpumask_any_but(&a, 0), 1);
    KT_EXPECT_TRUE(t, cpumask_any_but(&b, 1) >= 2);
    KT_EXPECT_EQ(t, cpumask_local_spread(5, -1), 1);
    KT_EXPECT_EQ(t, cpumask_local_spread(4, -1), 0);
}

KTEST(cpu_rmap, update_and_failed_add)
{
    two_cpus guard;
    struct cpu_rmap *rmap = alloc_cpu_rmap(1, GFP_KERNEL);
    KT_EXPECT_TRUE(t, rmap != nullptr);
    if (!rmap)
        return;
    KT_EXPECT_EQ(t, rmap->near[0].index, 0);
    KT_EXPECT_EQ(t, rmap->near[1].index, 0);
    KT_EXPECT_EQ(t, rmap->near[0].dist, CPU_RMAP_DIST_INF);
    KT_EXPECT_TRUE(t, alloc_cpu_rmap(0x10000, GFP_KERNEL) == nullptr);
    struct cpumask cpu1 = {{2}};
    KT_EXPECT_EQ(t, cpu_rmap_update(rmap, 0, &cpu1), 0);
    KT_EXPECT_EQ(t, rmap->near[1].dist, 0);
    KT_EXPECT_EQ(t, rmap->near[0].index, 0);
    KT_EXPECT_EQ(t, rmap->near[0].dist, 1); /* the two threads are siblings */
    KT_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);

    /* A failed glue registration gives its slot back: freeing the map
     * afterwards must not read the freed glue. */
    rmap = alloc_cpu_rmap(3, GFP_KERNEL);
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, 7), 0);
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, 100000), -EINVAL);
    KT_EXPECT_EQ(t, rmap->used, 1);
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, 8), 0);
    KT_EXPECT_EQ(t, rmap->used, 2);
    KT_EXPECT_EQ(t, atomic_read(&rmap->refcount.refcount), 3);
    free_irq_cpu_rmap(rmap); /* drops the glues' references and the map's own */
    free_irq_cpu_rmap(nullptr);
}

KTEST(atomic, dec_and_lock)
{
    DEFINE_SPINLOCK(lock);
    atomic_t count = ATOMIC_INIT(2);
    KT_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 0);
    KT_EXPECT_EQ(t, atomic_read(&count), 1);
    KT_EXPECT_EQ(t, lock.rlock.raw_lock.h.serving_now, lock.rlock.raw_lock.h.ticket);
    KT_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 1);
    KT_EXPECT_EQ(t, atomic_read(&count), 0);
    KT_EXPECT_TRUE(t, lock.rlock.raw_lock.h.serving_now != lock.rlock.raw_lock.h.ticket);
    spin_unlock(&lock);
}

KTEST(lockref, counts_and_dead)
{
    struct lockref lr;
    spin_lock_init(&lr.lock);
    lr.count = 0;
    KT_EXPECT_EQ(t, lockref_get_not_zero(&lr), 0);
    KT_EXPECT_EQ(t, lockref_get_not_dead(&lr), 1);
    KT_EXPECT_EQ(t, lr.count, 1);
    KT_EXPECT_EQ(t, lockref_put_or_lock(&lr), 0); /* last reference: lock held */
    KT_EXPECT_EQ(t, lr.count, 1);
    lockref_mark_dead(&lr);
    spin_unlock(&lr.lock);
    KT_EXPECT_EQ(t, lockref_get_not_dead(&lr), 0);
    KT_EXPECT_EQ(t, lockref_get_or_lock(&lr), 0);
    spin_unlock(&lr.lock);
    KT_EXPECT_EQ(t, lockref_put_return(&lr), -1);
}

KTEST(atomic64, carries_and_conditionals)
{
    static atomic64_t v = ATOMIC64_INIT(0xffffffffLL);
    KT_EXPECT_EQ(t, atomic64_add_return(1, &v), 0x100000000LL);
    atomic64_set(&v, 0);
    KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), -1);
    KT_EXPECT_EQ(t, atomic64_read(&v), 0);
    atomic64_set(&v, 1);
    KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), 0);
    KT_EXPECT_EQ(t, atomic64_read(&v), 0);
    KT_EXPECT_EQ(t, atomic64_cmpxchg(&v, 5, 9), 0);
    KT_EXPECT_EQ(t, atomic64_cmpxchg(&v, 0, -7), 0);
    KT_EXPECT_EQ(t, atomic64_xchg(&v, 3), -7);
    KT_EXPECT_EQ(t, atomic64_add_unless(&v, 2, 3), 0);
    KT_EXPECT_EQ(t, atomic64_add_unless(&v, 2, 4), 1);
    KT_EXPECT_EQ(t, atomic64_sub_return(0x100000005LL, &v), -0x100000000LL);
}
