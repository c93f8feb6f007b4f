// Mutexes: an atomic count for the uncontended paths and a FIFO of
// sleeping waiters. An unlock wakes the oldest waiter, which takes the
// lock itself when it runs.
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/mutex.h>
#include <vexlo/sched.h>

namespace {

struct mutex_wait_node {
    struct list_head list;
    struct task_struct *task;
};

// A waiter's context against the holder's: -EALREADY when it holds the
// lock itself, -EDEADLK when it is younger (or, at equal age, at the
// higher address) and must back off, 0 to wait.
int ww_stamp_check(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
    struct ww_acquire_ctx *hold = READ_ONCE(ww->ctx);
    if (!hold)
        return 0;
    if (hold == ctx)
        return -EALREADY;
    if (ctx->stamp - hold->stamp <= 0x7fffffffUL && (ctx->stamp != hold->stamp || ctx > hold))
        return -EDEADLK;
    return 0;
}

// A context took the lock: count it and let every waiter re-run its
// stamp check against the new holder.
void ww_mutex_set_context(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
    ctx->acquired++;
    ww->ctx = ctx;
    mutex_wait_node *w;
    list_for_each_entry(w, &ww->base.wait_list, list)
    {
        wake_up_process(w->task);
    }
}

int __mutex_lock_common(struct mutex *lock, long state, struct ww_acquire_ctx *ww_ctx = nullptr)
{
    struct ww_mutex *ww = ww_ctx ? container_of(lock, struct ww_mutex, base) : nullptr;
    spin_lock(&lock->wait_lock);
    if (atomic_read(&lock->count) == 1 && atomic_xchg(&lock->count, 0) == 1) {
        if (ww)
            ww_mutex_set_context(ww, ww_ctx);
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
        if (ww && ww_ctx->acquired > 0) {
            int ret = ww_stamp_check(ww, ww_ctx);
            if (ret) {
                list_del(&waiter.list);
                spin_unlock(&lock->wait_lock);
                return ret;
            }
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
    if (ww)
        ww_mutex_set_context(ww, ww_ctx);
    spin_unlock(&lock->wait_lock);
    return 0;
}

void ww_fastpath_context(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
    ctx->acquired++;
    ww->ctx = ctx;
    smp_mb();
    if (atomic_read(&ww->base.count) != 0) {
        // A waiter queued itself meanwhile: let it check the new holder.
        spin_lock(&ww->base.wait_lock);
        mutex_wait_node *w;
        list_for_each_entry(w, &ww->base.wait_list, list)
        {
            wake_up_process(w->task);
        }
        spin_unlock(&ww->base.wait_lock);
    }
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

// Without a context a wound-wait mutex is a plain mutex: no bookkeeping,
// no back-off, and its ctx stays null.
int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (!ctx) {
        mutex_lock(&lock->base);
        return 0;
    }
    if (atomic_sub_return(1, &lock->base.count) < 0)
        return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
    ww_fastpath_context(lock, ctx);
    return 0;
}

int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (!ctx)
        return mutex_lock_interruptible(&lock->base);
    if (atomic_sub_return(1, &lock->base.count) < 0)
        return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
    ww_fastpath_context(lock, ctx);
    return 0;
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}

}  // extern "C"
