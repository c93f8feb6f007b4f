// Fair-class cases on two processors: the tunables scaled for both, and
// busy tasks spread over both hardware threads by the balancer, and the
// back-off when every task is pinned, and the kick of an idle processor
// whose tick stopped.
#include "sched.h"
#include "topology.h"

#include <vexlo/ktest.h>
#include <vexlo/math64.h>
#include <vexlo/timer.h>

namespace {

struct spinner {
    volatile int stop;
    volatile int cpu;  // where it last ran
    volatile unsigned long turns[NR_CPUS];
    volatile int done;
};

int spin_task(void *arg)
{
    spinner *s = static_cast<spinner *>(arg);
    while (!s->stop) {
        int cpu = (int)smp_processor_id();
        s->cpu = cpu;
        s->turns[cpu]++;
        cond_resched();
    }
    s->done = 1;
    return 0;
}

// Lets both spinners finish and waits for them.
void stop_pair(spinner &a, spinner &b)
{
    a.stop = 1;
    b.stop = 1;
    while (!a.done || !b.done)
        msleep(1);
}

}  // namespace

// Two processors double the latency and granularities; a nice-0 task alone
// on its queue gets 11 ticks (12 ms through the 32-bit inverse weight).
KTEST(balance, tunables_scaled_for_two)
{
    KT_EXPECT_EQ(t, sysctl_sched_latency, 12000000u);
    KT_EXPECT_EQ(t, sysctl_sched_min_granularity, 1500000u);
    KT_EXPECT_EQ(t, sysctl_sched_wakeup_granularity, 2000000u);
    struct cfs_rq cfs = {};
    struct sched_entity se = {};
    se.load.weight = 1024;
    se.queued = 1;
    cfs.load.weight = 1024;
    cfs.nr_running = 1;
    KT_EXPECT_EQ(t, (unsigned long)div64_u64(sched_slice_of(&cfs, &se), NSEC_PER_JIFFY), 11ul);
}

// Two busy tasks started on one processor and then let free end up on
// both: the idle one is kicked and pulls one of them.
KTEST(balance, busy_tasks_spread)
{
    static spinner a, b;
    a = spinner{};
    b = spinner{};
    struct cpumask only0 = {{1ul}}, all = *cpu_possible_mask, old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only0);
    int pa = kernel_thread(spin_task, &a, 0), pb = kernel_thread(spin_task, &b, 0);
    KT_EXPECT_TRUE(t, pa > 0 && pb > 0);
    msleep(5);
    KT_EXPECT_EQ(t, a.cpu + b.cpu, 0);  // both held on processor 0
    set_cpus_allowed_ptr(ktest_task_of_pid(pa), &all);
    set_cpus_allowed_ptr(ktest_task_of_pid(pb), &all);
    int spread = 0;
    for (int i = 0; i < 50 && !spread; i++) {
        msleep(2);
        spread = a.cpu != b.cpu && a.turns[1] + b.turns[1] > 0;
    }
    KT_EXPECT_TRUE(t, spread);
    stop_pair(a, b);
    set_cpus_allowed_ptr(current, &old);
}

// Busy tasks all pinned to processor 1: the idle processor's passes find
// nothing it may take and back off past the domain's usual maximum, up to
// 512 ms.
KTEST(balance, all_pinned_backs_off)
{
    static spinner a, b;
    a = spinner{};
    b = spinner{};
    struct cpumask only0 = {{1ul}}, only1 = {{2ul}}, old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only1);
    int pa = kernel_thread(spin_task, &a, 0), pb = kernel_thread(spin_task, &b, 0);
    KT_EXPECT_TRUE(t, pa > 0 && pb > 0);
    set_cpus_allowed_ptr(current, &only0);
    struct sched_domain *sd = cpu_rq(0)->sd;
    KT_EXPECT_TRUE(t, sd != nullptr);
    unsigned int interval = 0, was = sd ? sd->balance_interval : 0;
    for (int i = 0; i < 300 && sd && interval < 512; i++) {
        msleep(10);
        interval = READ_ONCE(sd->balance_interval);
    }
    KT_EXPECT_TRUE(t, sd && interval >= 512 && interval > sd->max_interval);
    stop_pair(a, b);
    // A balanced pass keeps the long back-off; later cases start as
    // this one did.
    if (sd)
        WRITE_ONCE(sd->balance_interval, was);
    set_cpus_allowed_ptr(current, &old);
}

// Processor 1 idle with its tick stopped joins the no-tick set. Two busy
// tasks on processor 0 then make processor 0's tick kick it; its softirq
// pulls one of them, and its first busy tick takes it out of the set.
// Processor 1 was busy in the case before, so its load history from then
// must be refreshed for the pull to happen.
KTEST(balance, nohz_kick_pulls_to_idle)
{
    static spinner a, b;
    a = spinner{};
    b = spinner{};
    struct cpumask only0 = {{1ul}}, all = *cpu_possible_mask, old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only0);
    struct rq *rq1 = cpu_rq(1);
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; i++) {
        msleep(1);
        stopped = test_bit(0, &rq1->nohz_flags);
    }
    KT_EXPECT_TRUE(t, stopped);
    // Processor 0 only leaves the set from its own tick, so with its
    // interrupts off the mask and the count are read as one.
    local_irq_disable();
    unsigned long mask = READ_ONCE(nohz.idle_cpus_mask);
    int count = atomic_read(&nohz.nr_cpus);
    local_irq_enable();
    KT_EXPECT_TRUE(t, (mask >> 1) & 1);
    KT_EXPECT_EQ(t, count, __builtin_popcountl(mask));

    int pa = kernel_thread(spin_task, &a, 0), pb = kernel_thread(spin_task, &b, 0);
    KT_EXPECT_TRUE(t, pa > 0 && pb > 0);
    msleep(3);
    KT_EXPECT_EQ(t, a.cpu + b.cpu, 0);
    KT_EXPECT_TRUE(t, test_bit(0, &rq1->nohz_flags));
    set_cpus_allowed_ptr(ktest_task_of_pid(pa), &all);
    set_cpus_allowed_ptr(ktest_task_of_pid(pb), &all);
    // The no-tick balance is due now, so the next busy tick kicks.
    WRITE_ONCE(nohz.next_balance, jiffies);
    int spread = 0;
    for (int i = 0; i < 40 && !spread; i++) {
        msleep(1);
        spread = a.cpu != b.cpu && a.turns[1] + b.turns[1] > 0;
    }
    KT_EXPECT_TRUE(t, spread);
    bool left = false;
    for (int i = 0; i < 40 && !left; i++) {
        msleep(1);
        left = !test_bit(0, &rq1->nohz_flags) && !((READ_ONCE(nohz.idle_cpus_mask) >> 1) & 1);
    }
    KT_EXPECT_TRUE(t, left);
    local_irq_disable();
    mask = READ_ONCE(nohz.idle_cpus_mask);
    count = atomic_read(&nohz.nr_cpus);
    local_irq_enable();
    KT_EXPECT_EQ(t, count, __builtin_popcountl(mask));
    stop_pair(a, b);
    set_cpus_allowed_ptr(current, &old);
}
