/* Sleeping locks for task context. count: 1 unlocked, 0 locked, negative
 * locked with waiters possibly queued. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>

struct mutex {
    atomic_t count;
    spinlock_t wait_lock;  // guards wait_list
    struct list_head wait_list;
};

#define __MUTEX_INITIALIZER(name) \
    {ATOMIC_INIT(1), __SPIN_LOCK_UNLOCKED(name.wait_lock), {&(name).wait_list, &(name).wait_list}}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

__BEGIN_C
extern struct mutex text_mutex;
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
__END_C

static inline void mutex_init(struct mutex *lock) { __mutex_init(lock, nullptr, nullptr); }
static inline int mutex_is_locked(struct mutex *lock) { return atomic_read(&lock->count) != 1; }
