// The real-time priority map. Searches read it without locks: a CPU moving
// between levels is set in its new level before it leaves the old one, so a
// search sees it at one of the two at any time.
#include "cpupri.h"
#include <vexlo/bitops.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr int MAX_RT_PRIO_ = 100;
constexpr int MAX_PRIO_ = 140;

// -1 stays invalid, 140 is the idle level, a fair priority the normal one,
// real-time priority p level 101 - p.
int convert_prio(int prio)
{
    if (prio == CPUPRI_INVALID)
        return CPUPRI_INVALID;
    if (prio == MAX_PRIO_)
        return CPUPRI_IDLE;
    if (prio >= MAX_RT_PRIO_)
        return CPUPRI_NORMAL;
    return MAX_RT_PRIO_ - prio + 1;
}

}  // namespace

extern "C" {

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
    int task_pri = convert_prio(p->prio);
    for (int idx = 0; idx < task_pri; idx++) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
        if (!atomic_read(&vec->count))
            continue;
        smp_rmb();
        unsigned long allowed = READ_ONCE(vec->mask.bits[0]) & p->cpus_allowed.bits[0];
        if (!allowed)
            continue;
        if (lowest_mask) {
            // The level may have emptied since its count was read.
            lowest_mask->bits[0] = allowed;
            if (!lowest_mask->bits[0])
                continue;
        }
        return 1;
    }
    return 0;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
    int *currpri = &cp->cpu_to_pri[cpu];
    int oldpri = *currpri;
    newpri = convert_prio(newpri);
    if (newpri == oldpri)
        return;
    bool did_set = false;
    if (newpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
        set_bit(cpu, vec->mask.bits);
        smp_mb__before_atomic();
        atomic_inc(&vec->count);
        did_set = true;
    }
    if (oldpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
        if (did_set)
            smp_mb__after_atomic();
        atomic_dec(&vec->count);
        smp_mb__after_atomic();
        clear_bit(cpu, vec->mask.bits);
    }
    *currpri = newpri;
}

int cpupri_init(struct cpupri *cp)
{
    memset(cp, 0, sizeof(*cp));
    cp->cpu_to_pri = static_cast<int *>(kzalloc(sizeof(int) * NR_CPUS, GFP_KERNEL));
    if (!cp->cpu_to_pri)
        return -ENOMEM;
    // Every entry, not only the possible CPUs: the masks may not be final yet.
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
    return 0;
}

void cpupri_cleanup(struct cpupri *cp)
{
    kfree(cp->cpu_to_pri);
    cp->cpu_to_pri = nullptr;
}

}  // extern "C"
