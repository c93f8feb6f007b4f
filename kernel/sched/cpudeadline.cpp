// The deadline heap. Slot 0 holds the CPU whose earliest deadline is the
// latest: the one a new deadline task preempts with the least harm. CPUs
// without a deadline task are not in the heap but in free_cpus.
#include "cpudeadline.h"
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

inline int parent(int i) { return (i - 1) >> 1; }
inline int left_child(int i) { return (i << 1) + 1; }
inline int right_child(int i) { return (i << 1) + 2; }
inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

void cpudl_exchange(struct cpudl *cp, int a, int b)
{
    int cpu_a = cp->elements[a].cpu, cpu_b = cp->elements[b].cpu;
    u64 dl_a = cp->elements[a].dl;
    cp->elements[a].cpu = cpu_b;
    cp->elements[a].dl = cp->elements[b].dl;
    cp->elements[b].cpu = cpu_a;
    cp->elements[b].dl = dl_a;
    int idx = cp->elements[cpu_b].idx;
    cp->elements[cpu_b].idx = cp->elements[cpu_a].idx;
    cp->elements[cpu_a].idx = idx;
}

void cpudl_heapify(struct cpudl *cp, int idx)
{
    for (;;) {
        int l = left_child(idx), r = right_child(idx), largest = idx;
        if (l < cp->size && dl_time_before(cp->elements[idx].dl, cp->elements[l].dl))
            largest = l;
        if (r < cp->size && dl_time_before(cp->elements[largest].dl, cp->elements[r].dl))
            largest = r;
        if (largest == idx)
            return;
        cpudl_exchange(cp, largest, idx);
        idx = largest;
    }
}

void cpudl_change_key(struct cpudl *cp, int idx, u64 new_dl)
{
    WARN_ON(idx == IDX_INVALID || !cpu_present(idx));
    if (dl_time_before(new_dl, cp->elements[idx].dl)) {
        cp->elements[idx].dl = new_dl;
        cpudl_heapify(cp, idx);
    } else {
        cp->elements[idx].dl = new_dl;
        while (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl)) {
            cpudl_exchange(cp, idx, parent(idx));
            idx = parent(idx);
        }
    }
}

}  // namespace

extern "C" {

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
    int best_cpu = -1;
    unsigned long free_allowed = READ_ONCE(cp->free_cpus.bits[0]) & p->cpus_allowed.bits[0];
    if (later_mask && free_allowed) {
        later_mask->bits[0] = free_allowed;
        best_cpu = __builtin_ctzl(free_allowed);
    } else {
        int top = cp->elements[0].cpu;
        if (cpumask_test_cpu(top, &p->cpus_allowed) && dl_time_before(p->dl.deadline, cp->elements[0].dl)) {
            best_cpu = top;
            if (later_mask)
                cpumask_set_cpu(best_cpu, later_mask);
        }
    }
    WARN_ON(best_cpu != -1 && !cpu_present(best_cpu));
    return best_cpu;
}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid)
{
    WARN_ON(!cpu_present(cpu));
    unsigned long flags;
    raw_spin_lock_irqsave(&cp->lock, flags);
    int old_idx = cp->elements[cpu].idx;
    if (!is_valid) {
        if (old_idx == IDX_INVALID) {
            raw_spin_unlock_irqrestore(&cp->lock, flags);
            return;
        }
        // The last slot fills the hole; the order of the index stores
        // leaves the removed CPU at -1 even when it was the last slot.
        int new_cpu = cp->elements[cp->size - 1].cpu;
        cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
        cp->elements[old_idx].cpu = new_cpu;
        cp->size--;
        cp->elements[new_cpu].idx = old_idx;
        cp->elements[cpu].idx = IDX_INVALID;
        while (old_idx > 0 && dl_time_before(cp->elements[parent(old_idx)].dl, cp->elements[old_idx].dl)) {
            cpudl_exchange(cp, old_idx, parent(old_idx));
            old_idx = parent(old_idx);
        }
        set_bit(cpu, cp->free_cpus.bits);
        cpudl_heapify(cp, old_idx);
        raw_spin_unlock_irqrestore(&cp->lock, flags);
        return;
    }
    if (old_idx == IDX_INVALID) {
        cp->size++;
        cp->elements[cp->size - 1].dl = 0;
        cp->elements[cp->size - 1].cpu = cpu;
        cp->elements[cpu].idx = cp->size - 1;
        cpudl_change_key(cp, cp->size - 1, dl);
        clear_bit(cpu, cp->free_cpus.bits);
    } else {
        cpudl_change_key(cp, old_idx, dl);
    }
    raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set_freecpu(struct cpudl *cp, int cpu) { set_bit(cpu, cp->free_cpus.bits); }

void cpudl_clear_freecpu(struct cpudl *cp, int cpu) { clear_bit(cpu, cp->free_cpus.bits); }

int cpudl_init(struct cpudl *cp)
{
    memset(cp, 0, sizeof(*cp));
    raw_spin_lock_init(&cp->lock);
    cp->elements = static_cast<struct cpudl_item *>(kzalloc(sizeof(struct cpudl_item) * NR_CPUS, GFP_KERNEL));
    if (!cp->elements)
        return -ENOMEM;
    for (int i = 0; i < NR_CPUS; i++)
        cp->elements[i].idx = IDX_INVALID;
    return 0;
}

void cpudl_cleanup(struct cpudl *cp)
{
    kfree(cp->elements);
    cp->elements = nullptr;
}

}  // extern "C"
