// The deadline heap of a root domain: a max-heap of the CPUs' earliest
// deadlines, with the CPUs that run no deadline task kept aside, so that a
// deadline task finds the CPU whose work is due latest.
#pragma once
#include <vexlo/cpumask.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define IDX_INVALID -1

// Entry i is heap slot i (while i < size) and, through idx, where CPU i sits.
struct cpudl_item {
    u64 dl;
    int cpu;
    int idx;
};

struct cpudl {
    raw_spinlock_t lock;
    int size;
    struct cpumask free_cpus;
    struct cpudl_item *elements;
};

struct task_struct;

__BEGIN_C
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid);
void cpudl_set_freecpu(struct cpudl *cp, int cpu);
void cpudl_clear_freecpu(struct cpudl *cp, int cpu);
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
__END_C
