/* In-kernel cases of per-processor reference counts: the bias, the switch
 * to atomic mode after a grace period, kill, release and reinit. */
#include <vexlo/ktest.h>
#include <vexlo/percpu-refcount.h>
#include <vexlo/rcupdate.h>

namespace {
int releases, confirms;
void release(struct percpu_ref *ref) { releases++; }
void confirm(struct percpu_ref *ref) { confirms++; }
}  // namespace

KTEST(percpu_ref, modes_kill_and_reinit)
{
    struct percpu_ref ref;
    releases = confirms = 0;
    KT_EXPECT_EQ(t, percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.count), 0x80000001u);
    percpu_ref_get(&ref);
    percpu_ref_get(&ref);
    percpu_ref_put(&ref);
    KT_EXPECT_TRUE(t, !percpu_ref_is_zero(&ref));
    percpu_ref_kill_and_confirm(&ref, confirm);
    KT_EXPECT_TRUE(t, !percpu_ref_tryget_live(&ref));
    KT_EXPECT_EQ(t, confirms, 0); /* after a grace period */
    rcu_barrier_sched(); /* the grace period and its callbacks */
    KT_EXPECT_EQ(t, confirms, 1);
    KT_EXPECT_EQ(t, atomic_read(&ref.count), 1); /* the extra get is left */
    KT_EXPECT_EQ(t, releases, 0);
    percpu_ref_put(&ref);
    KT_EXPECT_EQ(t, releases, 1);
    KT_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
    KT_EXPECT_TRUE(t, !percpu_ref_tryget(&ref));

    percpu_ref_reinit(&ref);
    KT_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.count), 0x80000001u);
    KT_EXPECT_TRUE(t, percpu_ref_tryget_live(&ref));
    percpu_ref_put(&ref);
    percpu_ref_switch_to_atomic(&ref, nullptr);
    rcu_barrier_sched(); /* the grace period and its callbacks */
    KT_EXPECT_EQ(t, atomic_read(&ref.count), 1);
    percpu_ref_reinit(&ref); /* forced atomic stays atomic; warns: not zero */
    KT_EXPECT_EQ(t, atomic_read(&ref.count), 2);
    percpu_ref_exit(&ref);
    KT_EXPECT_EQ(t, ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);

    KT_EXPECT_EQ(t, percpu_ref_init(&ref, release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
    percpu_ref_exit(&ref);
}
