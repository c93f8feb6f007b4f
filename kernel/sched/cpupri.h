// The real-time priority map of a root domain: for each level, the CPUs
// running at it, so that a real-time task finds a CPU running something
// less urgent without looking at every run queue.
#pragma once
#include <vexlo/atomic.h>
#include <vexlo/cpumask.h>

#define CPUPRI_NR_PRIORITIES 102  // invalid aside: idle, normal, 100 real-time levels
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
    atomic_t count;
    struct cpumask mask;
};

struct cpupri {
    struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
    int *cpu_to_pri;
};

struct task_struct;

__BEGIN_C
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
__END_C
