// Scheduling domains over the online processors: the built chain, its
// groups and shortcuts, the relax level, and rebuilds that keep or replace
// the current sets.
#include <vexlo/ktest.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>

#include "sched.h"
#include "topology.h"

KTEST(sched_domains, build_and_partition)
{
    unsigned long online = cpu_online_mask->bits[0] & cpu_active_mask->bits[0] & ~cpu_isolated_map.bits[0];
    int n = __builtin_popcountl(online);

    // The current sets, rebuilt from the active processors.
    partition_sched_domains(1, nullptr, nullptr);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!((online >> cpu) & 1))
            continue;
        struct rq *rq = cpu_rq(cpu);
        KT_EXPECT_TRUE(t, rq->rd != nullptr);
        KT_EXPECT_TRUE(t, cpumask_test_cpu(cpu, &rq->rd->span));
        KT_EXPECT_EQ(t, sd_llc_id[cpu], cpu);
        if (n == 1) {
            // One processor: its domain is degenerate and dropped.
            KT_EXPECT_TRUE(t, rq->sd == nullptr);
            continue;
        }
        struct sched_domain *sd = rq->sd;
        KT_EXPECT_TRUE(t, sd != nullptr);
        if (!sd)
            continue;
        KT_EXPECT_EQ(t, sd->flags, 0x102F);
        KT_EXPECT_EQ(t, sd->span.bits[0], online);
        KT_EXPECT_EQ(t, sd->span_weight, (unsigned)n);
        KT_EXPECT_EQ(t, sd->imbalance_pct, 125u);
        KT_EXPECT_EQ(t, sd->cache_nice_tries, 1u);
        KT_EXPECT_TRUE(t, sd->parent == nullptr);
        // One group per processor, starting with this one's.
        KT_EXPECT_TRUE(t, cpumask_test_cpu(cpu, &sd->groups->cpumask));
        int groups = 0;
        struct sched_group *sg = sd->groups;
        do {
            KT_EXPECT_EQ(t, sg->group_weight, 1u);
            KT_EXPECT_EQ(t, sg->sgc->capacity, (unsigned)SCHED_CAPACITY_SCALE);
            groups++;
            sg = sg->next;
        } while (sg != sd->groups && groups < 8);
        KT_EXPECT_EQ(t, groups, n);
    }
    if (n == 2)
        KT_EXPECT_TRUE(t, !cpus_share_cache(0, 1));
    if (n == 2)
        KT_EXPECT_TRUE(t, cpu_rq(0)->rd == cpu_rq(1)->rd);

    // The same explicit set with equal attributes rebuilds nothing.
    struct cpumask *doms = alloc_sched_domains(1);
    doms[0].bits[0] = online;
    partition_sched_domains(1, doms, nullptr);
    int first = __builtin_ctzl(online);
    struct sched_domain *before = cpu_rq(first)->sd;
    struct root_domain *rd_before = cpu_rq(first)->rd;
    doms = alloc_sched_domains(1);
    doms[0].bits[0] = online;
    partition_sched_domains(1, doms, nullptr);
    KT_EXPECT_TRUE(t, cpu_rq(first)->sd == before);
    KT_EXPECT_TRUE(t, cpu_rq(first)->rd == rd_before);

    // A relax level of 0 keeps wake-up and idle balancing on at level 0.
    doms = alloc_sched_domains(1);
    doms[0].bits[0] = online;
    auto *attr = static_cast<struct sched_domain_attr *>(kmalloc(sizeof(struct sched_domain_attr), GFP_KERNEL));
    attr->relax_domain_level = 0;
    partition_sched_domains(1, doms, attr);
    if (n == 2 && cpu_rq(first)->sd)
        KT_EXPECT_EQ(t, cpu_rq(first)->sd->flags, 0x103F);
    KT_EXPECT_TRUE(t, n == 1 || cpu_rq(first)->sd != before);

    // Back to the default set; grace periods let the old chains go.
    partition_sched_domains(1, nullptr, nullptr);
    synchronize_sched();
}

// Every on-line run queue shows in its root domain's priority map at the
// normal level and in the deadline heap's free set.
KTEST(sched_domains, root_domain_maps_follow_online_queues)
{
    int cpu;
    for_each_online_cpu(cpu)
    {
        struct rq *rq = cpu_rq(cpu);
        if (!rq->online)
            continue;
        KT_EXPECT_EQ(t, rq->rd->cpupri.cpu_to_pri[cpu], CPUPRI_NORMAL);
        KT_EXPECT_TRUE(t, cpumask_test_cpu(cpu, &rq->rd->cpupri.pri_to_cpu[CPUPRI_NORMAL].mask));
        KT_EXPECT_TRUE(t, cpumask_test_cpu(cpu, &rq->rd->cpudl.free_cpus));
        KT_EXPECT_EQ(t, rq->rd->cpudl.elements[cpu].idx, IDX_INVALID);
    }
}

// The priority map: a real-time task finds the CPUs running less urgent
// work; moving a CPU between levels keeps one bit and one count per CPU.
KTEST(sched_domains, cpupri_levels_and_search)
{
    struct cpupri cp;
    KT_EXPECT_EQ(t, cpupri_init(&cp), 0);
    struct task_struct *p = static_cast<struct task_struct *>(kzalloc(sizeof(*p), GFP_KERNEL));
    p->cpus_allowed.bits[0] = 3;
    struct cpumask lowest = {};

    cpupri_set(&cp, 0, 120);  // fair
    cpupri_set(&cp, 1, 10);   // real-time priority 10: level 91
    KT_EXPECT_EQ(t, cp.cpu_to_pri[0], 1);
    KT_EXPECT_EQ(t, cp.cpu_to_pri[1], 91);
    p->prio = 50;  // level 51: only CPU 0 runs something below it
    KT_EXPECT_EQ(t, cpupri_find(&cp, p, &lowest), 1);
    KT_EXPECT_EQ(t, lowest.bits[0], 1ul);
    p->prio = 5;  // level 96: CPU 0 first, from the lowest level up
    KT_EXPECT_EQ(t, cpupri_find(&cp, p, &lowest), 1);
    KT_EXPECT_EQ(t, lowest.bits[0], 1ul);
    p->cpus_allowed.bits[0] = 2;  // pinned to CPU 1: level 91 is below 96
    KT_EXPECT_EQ(t, cpupri_find(&cp, p, &lowest), 1);
    KT_EXPECT_EQ(t, lowest.bits[0], 2ul);
    p->prio = 120;  // a fair task finds no level below the normal one
    KT_EXPECT_EQ(t, cpupri_find(&cp, p, nullptr), 0);

    cpupri_set(&cp, 1, 140);  // idle level 0
    cpupri_set(&cp, 0, -1);   // off line
    KT_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[91].count), 0);
    KT_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[1].count), 0);
    KT_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[0].count), 1);
    KT_EXPECT_EQ(t, cp.pri_to_cpu[0].mask.bits[0], 2ul);
    KT_EXPECT_EQ(t, cp.cpu_to_pri[0], CPUPRI_INVALID);
    kfree(p);
    cpupri_cleanup(&cp);
}

// The deadline heap keeps the latest earliest-deadline on top; removing
// the only CPU empties it; a task finds a free CPU first, else the top one
// if its own deadline is earlier.
KTEST(sched_domains, cpudl_heap)
{
    struct cpudl cp;
    KT_EXPECT_EQ(t, cpudl_init(&cp), 0);
    int present = 0;
    for (int c = 0; c < NR_CPUS; c++)
        present += cpu_present(c);
    struct task_struct *p = static_cast<struct task_struct *>(kzalloc(sizeof(*p), GFP_KERNEL));
    p->cpus_allowed.bits[0] = 3;
    struct cpumask later = {};

    cpudl_set(&cp, 0, 100, 1);
    KT_EXPECT_EQ(t, cp.size, 1);
    KT_EXPECT_EQ(t, cp.elements[0].cpu, 0);
    cpudl_set(&cp, 0, 0, 0);
    KT_EXPECT_EQ(t, cp.size, 0);
    KT_EXPECT_EQ(t, cp.elements[0].idx, IDX_INVALID);
    KT_EXPECT_TRUE(t, cpumask_test_cpu(0, &cp.free_cpus));

    if (present > 1) {
        cpudl_set(&cp, 0, 300, 1);
        cpudl_set(&cp, 1, 200, 1);
        KT_EXPECT_EQ(t, cp.elements[0].cpu, 0);  // 300 is the latest
        cpudl_set(&cp, 1, 400, 1);               // key raised: moves to the top
        KT_EXPECT_EQ(t, cp.elements[0].cpu, 1);
        KT_EXPECT_EQ(t, cp.elements[1].idx, 0);
        KT_EXPECT_EQ(t, cp.elements[0].idx, 1);
        KT_EXPECT_EQ(t, cp.free_cpus.bits[0], 0ul);
        p->dl.deadline = 350;
        KT_EXPECT_EQ(t, cpudl_find(&cp, p, &later), 1);
        p->dl.deadline = 450;
        KT_EXPECT_EQ(t, cpudl_find(&cp, p, nullptr), -1);
        cpudl_set(&cp, 1, 0, 0);
        KT_EXPECT_EQ(t, cp.size, 1);
        KT_EXPECT_EQ(t, cp.elements[0].cpu, 0);
        KT_EXPECT_EQ(t, cp.elements[0].idx, 0);
        KT_EXPECT_EQ(t, cp.elements[1].idx, IDX_INVALID);
        // A free allowed CPU wins over the heap.
        later.bits[0] = 0;
        KT_EXPECT_EQ(t, cpudl_find(&cp, p, &later), 1);
        KT_EXPECT_EQ(t, later.bits[0], 2ul);
    }
    kfree(p);
    cpudl_cleanup(&cp);
}
