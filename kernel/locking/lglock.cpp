// Local/global locks: each processor's word is a plain ticket lock; the
// global lock takes every possible processor's word in ascending order,
// so global lockers never deadlock against each other.
#include <vexlo/cpumask.h>
#include <vexlo/lglock.h>

extern "C" {

void lg_lock_init(struct lglock *lg, const char *name) {}

void lg_local_lock(struct lglock *lg) { raw_spin_lock(this_cpu_ptr(lg->lock)); }

// The holder stays on its processor (it must not sleep), so the word
// found now is the one it took.
void lg_local_unlock(struct lglock *lg) { raw_spin_unlock(this_cpu_ptr(lg->lock)); }

void lg_local_lock_cpu(struct lglock *lg, int cpu) { raw_spin_lock(per_cpu_ptr(lg->lock, cpu)); }

void lg_local_unlock_cpu(struct lglock *lg, int cpu) { raw_spin_unlock(per_cpu_ptr(lg->lock, cpu)); }

void lg_global_lock(struct lglock *lg)
{
    int i;
    for_each_possible_cpu(i)
        raw_spin_lock(per_cpu_ptr(lg->lock, i));
}

void lg_global_unlock(struct lglock *lg)
{
    int i;
    for_each_possible_cpu(i)
        raw_spin_unlock(per_cpu_ptr(lg->lock, i));
}

}  // extern "C"
