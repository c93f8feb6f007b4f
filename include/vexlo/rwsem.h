/* Read-write semaphores: activity 0 free, n > 0 held by n readers, -1 held
 * by a writer; waiters queue in arrival order. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>

struct rw_semaphore {
    int activity;
    spinlock_t wait_lock;  // guards activity and wait_list; interrupts saved
    struct list_head wait_list;
};

#define __RWSEM_INITIALIZER(name) \
    {0, __SPIN_LOCK_UNLOCKED((name).wait_lock), {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

__BEGIN_C
void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key);
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
int rwsem_is_locked(struct rw_semaphore *sem);
__END_C

static inline void init_rwsem(struct rw_semaphore *sem) { __init_rwsem(sem, nullptr, nullptr); }
