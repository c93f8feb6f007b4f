/* Sleeping locks for task context. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>

struct mutex {
    atomic_t count;  // 1 unlocked, 0 locked
};

#define __MUTEX_INITIALIZER(name) {ATOMIC_INIT(1)}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

__BEGIN_C
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
__END_C

static inline void mutex_init(struct mutex *lock) { atomic_set(&lock->count, 1); }
static inline int mutex_is_locked(struct mutex *lock) { return atomic_read(&lock->count) != 1; }
