/* Sleeping locks with priority inheritance: while a task waits for one,
 * its owner runs at least at the waiter's priority, along the whole chain
 * of owners that wait for further such locks. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/rbtree.h>
#include <vexlo/spinlock.h>

struct task_struct;
struct hrtimer_sleeper;

struct rt_mutex {
    raw_spinlock_t wait_lock;  // waiter tree and owner word in the slow paths
    struct rb_root waiters;
    struct rb_node *waiters_leftmost;
    struct task_struct *owner;  // bit 0: has waiters / slow path in use
};

/* One waiting task; lives on the waiter's stack (or the futex code's). */
struct rt_mutex_waiter {
    struct rb_node tree_entry;
    struct rb_node pi_tree_entry;
    struct task_struct *task;
    struct rt_mutex *lock;
    int prio;
};

enum rtmutex_chainwalk { RT_MUTEX_MIN_CHAINWALK = 0, RT_MUTEX_FULL_CHAINWALK = 1 };

#define __RT_MUTEX_INITIALIZER(name) {__RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), RB_ROOT, nullptr, nullptr}
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

static inline int rt_mutex_is_locked(const struct rt_mutex *lock) { return lock->owner != nullptr; }

__BEGIN_C
extern int max_lock_depth;
void __rt_mutex_init(struct rt_mutex *lock, const char *name);
void rt_mutex_destroy(struct rt_mutex *lock);
void rt_mutex_lock(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
[[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task);
int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);
struct task_struct *rt_mutex_owner(struct rt_mutex *lock);
void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter);
int rt_mutex_getprio(struct task_struct *task);
int rt_mutex_get_effective_prio(struct task_struct *task, int newprio);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
void rt_mutex_adjust_pi(struct task_struct *task);
/* The scheduler's side: gives task the (inherited) priority prio. */
void rt_mutex_setprio(struct task_struct *p, int prio);
__END_C

#define rt_mutex_init(lock) __rt_mutex_init(lock, __func__)
