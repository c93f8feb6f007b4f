/* Counting semaphores; up hands the semaphore straight to the oldest
 * waiter. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>

struct semaphore {
    spinlock_t lock;  // guards count and wait_list; interrupts off
    unsigned int count;
    struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
    {__SPIN_LOCK_UNLOCKED((name).lock), (n), {&(name).wait_list, &(name).wait_list}}
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

__BEGIN_C
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
int down_timeout(struct semaphore *sem, long jiffies);
void up(struct semaphore *sem);
__END_C

static inline void sema_init(struct semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}
