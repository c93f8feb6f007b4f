// Processor-mask searches and spreading work over the online processors.
#include <vexlo/bitmap.h>
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>

extern "C" {

unsigned int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p)
{
    for (;;) {
        n = (int)find_next_bit(cpumask_bits(src1p), nr_cpumask_bits, (unsigned long)(n + 1));
        if (n >= nr_cpu_ids || cpumask_test_cpu((unsigned int)n, src2p))
            return (unsigned int)n;
    }
}

unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
    unsigned long i = find_next_bit(cpumask_bits(mask), nr_cpumask_bits, 0);
    while (i < nr_cpumask_bits && i == cpu)
        i = find_next_bit(cpumask_bits(mask), nr_cpumask_bits, i + 1);
    return (unsigned int)i;
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
    // One node: its processors are the online ones, in processor order.
    unsigned int online = (unsigned int)__builtin_popcountl(cpu_online_mask->bits[0]);
    BUG_ON(online == 0);
    i %= online;
    int cpu;
    for_each_cpu(cpu, cpu_online_mask)
        if (i-- == 0)
            return (unsigned int)cpu;
    BUG();
}

}  // extern "C"
