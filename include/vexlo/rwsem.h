/* Read-write semaphores: many readers or one writer. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>

struct rw_semaphore {
    atomic_t count;  // readers holding it, or -1 while a writer does
};

#define __RWSEM_INITIALIZER(name) {ATOMIC_INIT(0)}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

__BEGIN_C
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
__END_C

static inline void init_rwsem(struct rw_semaphore *sem) { atomic_set(&sem->count, 0); }
static inline int rwsem_is_locked(struct rw_semaphore *sem) { return atomic_read(&sem->count) != 0; }
