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
