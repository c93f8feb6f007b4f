/* Processor masks: bit n for hardware thread n. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/smp.h>

struct cpumask {
    unsigned long bits[1];
};

__BEGIN_C
extern struct cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
extern const struct cpumask __cpu_all_mask;
extern int nr_cpu_ids;
extern unsigned int setup_max_cpus;
void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void setup_nr_cpu_ids(void);
__END_C

#define cpu_possible_mask (&__cpu_possible_mask)
#define cpu_online_mask (&__cpu_online_mask)
#define cpu_present_mask (&__cpu_present_mask)
#define cpu_active_mask (&__cpu_active_mask)
#define cpu_all_mask (&__cpu_all_mask)
#define cpu_possible(cpu) ((__cpu_possible_mask.bits[0] >> (cpu)) & 1)
#define cpu_online(cpu) ((__cpu_online_mask.bits[0] >> (cpu)) & 1)
#define cpu_present(cpu) ((__cpu_present_mask.bits[0] >> (cpu)) & 1)
#define cpumask_clear(m) ((m)->bits[0] = 0)

/* Searches over processor masks; "nothing" is nr_cpu_ids or more. */
__BEGIN_C
unsigned int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p);
unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);
unsigned int cpumask_local_spread(unsigned int i, int node);
__END_C

#define cpumask_bits(m) ((m)->bits)
#define nr_cpumask_bits ((unsigned int)nr_cpu_ids)
#define for_each_cpu(cpu, mask)                                                         \
    for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask), cpu_all_mask), (cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, mask1, mask2)                                             \
    for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask1), (mask2)), (cpu) < nr_cpu_ids;)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)
#define cpu_active(cpu) ((__cpu_active_mask.bits[0] >> (cpu)) & 1)
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *m) { m->bits[0] |= 1UL << cpu; }
static inline void cpumask_or(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
    d->bits[0] = a->bits[0] | b->bits[0];
}
static inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *m)
{
    return (m->bits[0] >> cpu) & 1;
}
/* One node and one core set: a processor's siblings, core set and node are
 * the online processors. */
#define topology_thread_cpumask(cpu) cpu_online_mask
#define topology_core_cpumask(cpu) cpu_online_mask
#define cpumask_of_node(node) cpu_online_mask
