/* Reference counts that cost a per-processor increment while the object is
 * live and become one atomic count while it shuts down, so that reaching
 * zero can be seen. In per-processor mode the atomic count carries a bias
 * that keeps it from zero. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/percpu.h>
#include <vexlo/rcupdate.h>
#include <vexlo/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

#define __PERCPU_REF_ATOMIC 1UL
#define __PERCPU_REF_DEAD 2UL
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2

#define PERCPU_REF_INIT_ATOMIC 1u
#define PERCPU_REF_INIT_DEAD 2u

struct percpu_ref {
    atomic_t count;
    unsigned long percpu_count_ptr; /* counters' address | mode flags */
    percpu_ref_func_t *release;
    percpu_ref_func_t *confirm_switch; /* set while a switch to atomic runs */
    bool force_atomic : 1;
    struct rcu_head rcu;
};

__BEGIN_C
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);
__END_C

/* This processor's counter when the ref is in per-processor mode. */
static inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned int **percpu_countp)
{
    unsigned long percpu_ptr = READ_ONCE(ref->percpu_count_ptr);
    if (unlikely(percpu_ptr & __PERCPU_REF_ATOMIC_DEAD))
        return false;
    *percpu_countp = (unsigned int *)percpu_ptr;
    return true;
}

static inline void percpu_ref_get(struct percpu_ref *ref)
{
    unsigned int *percpu_count;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count))
        (*this_cpu_ptr(percpu_count))++;
    else
        atomic_inc(&ref->count);
    rcu_read_unlock_sched();
}

static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
    unsigned int *percpu_count;
    bool ret;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count)) {
        (*this_cpu_ptr(percpu_count))++;
        ret = true;
    } else {
        ret = atomic_add_unless(&ref->count, 1, 0);
    }
    rcu_read_unlock_sched();
    return ret;
}

/* As percpu_ref_tryget, but fails once the ref was killed. */
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
    unsigned int *percpu_count;
    bool ret = false;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count)) {
        (*this_cpu_ptr(percpu_count))++;
        ret = true;
    } else if (!(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
        ret = atomic_add_unless(&ref->count, 1, 0);
    }
    rcu_read_unlock_sched();
    return ret;
}

static inline void percpu_ref_put(struct percpu_ref *ref)
{
    unsigned int *percpu_count;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count))
        (*this_cpu_ptr(percpu_count))--;
    else if (unlikely(atomic_dec_and_test(&ref->count)))
        ref->release(ref);
    rcu_read_unlock_sched();
}

static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
    unsigned int *percpu_count;
    if (__ref_is_percpu(ref, &percpu_count))
        return false;
    return !atomic_read(&ref->count);
}

static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }
