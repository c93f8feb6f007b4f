// Per-processor reference counts and their switches between modes.
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/percpu-refcount.h>

namespace {

constexpr unsigned int percpu_count_bias = 0x80000000u;

inline unsigned int *percpu_count_ptr(struct percpu_ref *ref)
{
    return (unsigned int *)(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
    struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
    ref->confirm_switch(ref);
    ref->confirm_switch = nullptr;
    percpu_ref_put(ref); // the reference taken when the switch began
}

void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
    struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
    unsigned int *percpu_count = percpu_count_ptr(ref);
    unsigned int count = 0;
    int cpu;
    // Every processor now sees atomic mode: the per-processor counts are
    // final and fold into the shared one, less the bias.
    for_each_possible_cpu(cpu)
        count += *per_cpu_ptr(percpu_count, cpu);
    atomic_add((int)(count - percpu_count_bias), &ref->count);
    WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref (%pf) <= 0 (%d) after switching to atomic",
              ref->release, atomic_read(&ref->count));
    percpu_ref_call_confirm_rcu(rcu);
}

// A switch in progress ends after a grace period: wait for one at a time.
void wait_for_switch(struct percpu_ref *ref)
{
    while (READ_ONCE(ref->confirm_switch))
        synchronize_sched();
}

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        WARN_ON_ONCE(ref->confirm_switch);
        ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
        percpu_ref_get(ref); // put after confirmation
        call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
    } else if (confirm_switch) {
        // Already atomic, perhaps still switching: confirm after that
        // switch and a further grace period.
        wait_for_switch(ref);
        ref->confirm_switch = confirm_switch;
        percpu_ref_get(ref);
        call_rcu_sched(&ref->rcu, percpu_ref_call_confirm_rcu);
    }
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
    unsigned int *percpu_count = percpu_count_ptr(ref);
    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
        return;
    wait_for_switch(ref);
    atomic_add((int)percpu_count_bias, &ref->count);
    int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(percpu_count, cpu) = 0;
    smp_mb(); // the zeroed counters before the mode change
    WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

}  // namespace

extern "C" {

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) {}

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
    ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned int), 4, gfp);
    if (!ref->percpu_count_ptr)
        return -ENOMEM;
    ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    unsigned int start_count = 0;
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
    else
        start_count += percpu_count_bias;
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start_count++;
    atomic_set(&ref->count, (int)start_count);
    ref->release = release;
    ref->confirm_switch = nullptr;
    return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
    unsigned int *percpu_count = percpu_count_ptr(ref);
    if (percpu_count) {
        free_percpu(percpu_count);
        ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
    }
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    ref->force_atomic = true;
    __percpu_ref_switch_to_atomic(ref, confirm_switch);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
    ref->force_atomic = false;
    if (!(ref->percpu_count_ptr & __PERCPU_REF_DEAD))
        __percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
    WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %pf!",
              "percpu_ref_kill_and_confirm", ref->release);
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_to_atomic(ref, confirm_kill);
    percpu_ref_put(ref); // the initial reference
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
    percpu_ref_get(ref);
    if (!ref->force_atomic)
        __percpu_ref_switch_to_percpu(ref);
}

}  // extern "C"
