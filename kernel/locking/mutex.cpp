// Mutexes: an atomic count for the uncontended paths and a FIFO of
// sleeping waiters. An unlock wakes the oldest waiter, which takes the
// lock itself when it runs.
#include <vexlo/errno.h>
#include <vexlo/mutex.h>
#include <vexlo/sched.h>

namespace {

struct mutex_wait_node {
    struct list_head list;
    struct task_struct *task;
};

int __mutex_lock_common(struct mutex *lock, long state)
{
    spin_lock(&lock->wait_lock);
    if (atomic_read(&lock->count) == 1 && atomic_xchg(&lock->count, 0) == 1) {
        spin_unlock(&lock->wait_lock);
        return 0;
    }
    mutex_wait_node waiter;
    waiter.task = current;
    list_add_tail(&waiter.list, &lock->wait_list);
    for (;;) {
        // -1 makes the holder's unlock take the slow path and wake the next.
        if (atomic_read(&lock->count) >= 0 && atomic_xchg(&lock->count, -1) == 1)
            break;
        if (signal_pending_state(state, current)) {
            list_del(&waiter.list);
            spin_unlock(&lock->wait_lock);
            return -EINTR;
        }
        __set_current_state(state);
        spin_unlock(&lock->wait_lock);
        schedule_preempt_disabled();
        spin_lock(&lock->wait_lock);
    }
    __set_current_state(TASK_RUNNING);
    list_del(&waiter.list);
    if (list_empty(&lock->wait_list))
        atomic_set(&lock->count, 0);
    spin_unlock(&lock->wait_lock);
    return 0;
}

}  // namespace

extern "C" {

struct mutex text_mutex = __MUTEX_INITIALIZER(text_mutex);

void __mutex_init(struct mutex *lock, const char *name, void *key)
{
    atomic_set(&lock->count, 1);
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->wait_list);
}

noinline void __mutex_lock_slowpath(struct mutex *lock) { __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE); }
noinline int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
    return __mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}
noinline int __mutex_lock_killable_slowpath(struct mutex *lock)
{
    return __mutex_lock_common(lock, TASK_KILLABLE);
}

void mutex_lock(struct mutex *lock)
{
    if (atomic_sub_return(1, &lock->count) < 0)
        __mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(struct mutex *lock)
{
    if (atomic_sub_return(1, &lock->count) < 0)
        return __mutex_lock_interruptible_slowpath(lock);
    return 0;
}

int mutex_lock_killable(struct mutex *lock)
{
    if (atomic_sub_return(1, &lock->count) < 0)
        return __mutex_lock_killable_slowpath(lock);
    return 0;
}

int mutex_trylock(struct mutex *lock) { return atomic_cmpxchg(&lock->count, 1, 0) == 1; }

noinline void __mutex_unlock_slowpath(struct mutex *lock)
{
    atomic_set(&lock->count, 1);
    spin_lock(&lock->wait_lock);
    if (!list_empty(&lock->wait_list)) {
        mutex_wait_node *w = list_first_entry(&lock->wait_list, mutex_wait_node, list);
        wake_up_process(w->task);
    }
    spin_unlock(&lock->wait_lock);
}

void mutex_unlock(struct mutex *lock)
{
    if (atomic_add_return(1, &lock->count) <= 0)
        __mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
    // Not the last reference: drop it without the lock.
    for (;;) {
        int c = atomic_read(cnt);
        if (c == 1)
            break;
        if (atomic_cmpxchg(cnt, c, c - 1) == c)
            return 0;
    }
    mutex_lock(lock);
    if (atomic_sub_return(1, cnt) != 0) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

}  // extern "C"
