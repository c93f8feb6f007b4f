// RCU cases: callbacks wait for a grace period and run after one; the bh
// flavor and barriers; sleepable RCU readers hold off their own domain's
// grace periods; the expedite request nests; the stall timeout is clamped.
#include "tree.h"

#include <vexlo/completion.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/srcu.h>
#include <vexlo/timer.h>

extern "C" void udelay(unsigned long usecs);

namespace {

struct cb_probe {
    struct rcu_head head;
    int ran;
    unsigned long completed_at_run;
};

void probe_cb(struct rcu_head *head)
{
    cb_probe *p = container_of(head, cb_probe, head);
    p->completed_at_run = rcu_batches_completed_sched();
    p->ran++;
}

void probe_cb_bh(struct rcu_head *head)
{
    cb_probe *p = container_of(head, cb_probe, head);
    p->completed_at_run = rcu_batches_completed_bh();
    p->ran++;
}

}  // namespace

// A callback does not run while this processor stays in the kernel without
// a quiescent state (ticks keep coming); it runs after the grace period that
// the wait below ends, and the completed number has moved past the one seen
// at queueing.
KTEST(rcu, callback_waits_for_grace_period)
{
    static cb_probe p;
    p.ran = 0;
    unsigned long c0 = rcu_batches_completed_sched();
    call_rcu_sched(&p.head, probe_cb);
    unsigned long j0 = jiffies;
    while (jiffies - j0 < 10)
        udelay(100);
    KT_EXPECT_EQ(t, p.ran, 0);
    wait_rcu_gp(call_rcu_sched);  // what synchronize_sched does with two processors
    KT_EXPECT_EQ(t, p.ran, 1);
    KT_EXPECT_TRUE(t, ULONG_CMP_LT(c0, p.completed_at_run));
    synchronize_sched();  // one online processor: returns at once
    KT_EXPECT_EQ(t, p.ran, 1);
}

// Barriers wait for every callback queued before them, in both flavors.
KTEST(rcu, barriers_wait_for_queued_callbacks)
{
    static cb_probe ps[3], pb;
    for (auto &p : ps) {
        p.ran = 0;
        call_rcu(&p.head, probe_cb);
    }
    pb.ran = 0;
    unsigned long cbh = rcu_batches_completed_bh();
    call_rcu_bh(&pb.head, probe_cb_bh);
    rcu_barrier();
    for (auto &p : ps)
        KT_EXPECT_EQ(t, p.ran, 1);
    rcu_barrier_bh();
    KT_EXPECT_EQ(t, pb.ran, 1);
    KT_EXPECT_TRUE(t, ULONG_CMP_LT(cbh, pb.completed_at_run));
    // Nothing queued anywhere: returns on its own count.
    rcu_barrier();
}

namespace {
struct kfree_probe {
    long pad[2];
    struct rcu_head rh;
};
}  // namespace

// kfree_rcu frees the object that holds the head, at its offset.
KTEST(rcu, kfree_rcu_frees_after_grace_period)
{
    auto *o = static_cast<kfree_probe *>(kmalloc(sizeof(kfree_probe), GFP_KERNEL));
    KT_EXPECT_TRUE(t, o != nullptr);
    if (!o)
        return;
    KT_EXPECT_EQ(t, __builtin_offsetof(kfree_probe, rh), 8);
    long qlen_before = rcu_sched_state.rda[smp_processor_id()].qlen_lazy;
    kfree_rcu(o, rh);
    KT_EXPECT_EQ(t, rcu_sched_state.rda[smp_processor_id()].qlen_lazy, qlen_before + 1);
    rcu_barrier();
    KT_EXPECT_EQ(t, rcu_sched_state.rda[smp_processor_id()].qlen_lazy, 0);
}

// The task that runs this case is not idle: RCU watches it.
KTEST(rcu, idle_tracking_watches_tasks)
{
    KT_EXPECT_TRUE(t, rcu_is_watching());
    unsigned long flags;
    local_irq_save(flags);
    rcu_irq_enter();
    KT_EXPECT_TRUE(t, rcu_is_watching());
    rcu_irq_exit();
    local_irq_restore(flags);
    KT_EXPECT_TRUE(t, rcu_is_watching());
}

KTEST(rcu, expedite_requests_nest)
{
    bool was = rcu_gp_is_expedited();
    rcu_expedite_gp();
    rcu_expedite_gp();
    rcu_unexpedite_gp();
    KT_EXPECT_TRUE(t, rcu_gp_is_expedited());
    rcu_unexpedite_gp();
    KT_EXPECT_EQ(t, rcu_gp_is_expedited(), was);
    // With one processor online the expedited wait has nobody to stop.
    synchronize_sched_expedited();
}

KTEST(rcu, stall_timeout_is_clamped)
{
    int saved = rcu_cpu_stall_timeout;
    static const struct {
        int set, jiffies, after;
    } cases[] = {{1, 3 * HZ, 3}, {1000, 300 * HZ, 300}, {21, 21 * HZ, 21}};
    for (auto &c : cases) {
        rcu_cpu_stall_timeout = c.set;
        KT_EXPECT_EQ(t, rcu_jiffies_till_stall_check(), c.jiffies);
        KT_EXPECT_EQ(t, rcu_cpu_stall_timeout, c.after);
    }
    rcu_cpu_stall_timeout = saved;
}

namespace {

struct srcu_reader {
    struct srcu_struct *sp;
    struct completion entered;
    int left;
};

int srcu_reader_fn(void *arg)
{
    auto *r = static_cast<srcu_reader *>(arg);
    int idx = srcu_read_lock(r->sp);
    complete(&r->entered);
    msleep(20);
    WRITE_ONCE(r->left, 1);
    srcu_read_unlock(r->sp, idx);
    return 0;
}

int srcu_count;
void srcu_count_cb(struct rcu_head *head) { srcu_count++; }

}  // namespace

// A reader that sleeps inside its section holds off its own domain's grace
// period, not another domain's; queued callbacks all run by a barrier.
KTEST(srcu, sleeping_reader_delays_only_its_domain)
{
    static struct srcu_struct a, b;
    KT_EXPECT_EQ(t, init_srcu_struct(&a), 0);
    KT_EXPECT_EQ(t, init_srcu_struct(&b), 0);
    // No readers, no worker: returns without sleeping.
    unsigned long sw = nr_context_switches();
    synchronize_srcu(&a);
    KT_EXPECT_EQ(t, nr_context_switches(), sw);

    static srcu_reader r;
    r.sp = &a;
    r.left = 0;
    init_completion(&r.entered);
    KT_EXPECT_TRUE(t, kernel_thread(srcu_reader_fn, &r, 0) > 0);
    wait_for_completion(&r.entered);
    synchronize_srcu(&b);
    KT_EXPECT_EQ(t, READ_ONCE(r.left), 0);
    synchronize_srcu(&a);
    KT_EXPECT_EQ(t, READ_ONCE(r.left), 1);

    static struct rcu_head heads[25];
    srcu_count = 0;
    for (auto &h : heads)
        call_srcu(&a, &h, srcu_count_cb);
    srcu_barrier(&a);
    KT_EXPECT_EQ(t, srcu_count, 25);
    cleanup_srcu_struct(&a);
    cleanup_srcu_struct(&b);
    KT_EXPECT_TRUE(t, a.per_cpu_ref == nullptr);
}
