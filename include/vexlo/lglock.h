/* Local/global locks: one spinlock word per processor. A local operation
 * takes one processor's word, a global one every word in ascending
 * processor order. None disables interrupts. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/percpu.h>
#include <vexlo/spinlock.h>

struct lglock {
    raw_spinlock_t *lock;  /* per-processor */
};

#define DEFINE_LGLOCK(name)                                                   \
    static DEFINE_PER_CPU(raw_spinlock_t, name##_lock) = __RAW_SPIN_LOCK_UNLOCKED(name##_lock); \
    struct lglock name = {&name##_lock}
#define DEFINE_STATIC_LGLOCK(name)                                            \
    static DEFINE_PER_CPU(raw_spinlock_t, name##_lock) = __RAW_SPIN_LOCK_UNLOCKED(name##_lock); \
    static struct lglock name = {&name##_lock}

__BEGIN_C
void lg_lock_init(struct lglock *lg, const char *name);
void lg_local_lock(struct lglock *lg);
void lg_local_unlock(struct lglock *lg);
void lg_local_lock_cpu(struct lglock *lg, int cpu);
void lg_local_unlock_cpu(struct lglock *lg, int cpu);
void lg_global_lock(struct lglock *lg);
void lg_global_unlock(struct lglock *lg);
__END_C
