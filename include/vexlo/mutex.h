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

/* Wound-wait mutexes: a set of locks taken through one acquire context;
 * a younger context that meets an older holder backs off (-EDEADLK). */
struct ww_class {
    atomic_t stamp;
};
struct ww_acquire_ctx {
    struct task_struct *task;
    unsigned long stamp;
    unsigned int acquired;
};
struct ww_mutex {
    struct mutex base;
    struct ww_acquire_ctx *ctx;
};

#define DEFINE_WW_CLASS(classname) struct ww_class classname = {ATOMIC_INIT(0)}

__BEGIN_C
int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
__END_C

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
    __mutex_init(&lock->base, nullptr, nullptr);
    lock->ctx = nullptr;
}
static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class,
                                   struct task_struct *task)
{
    ctx->task = task;
    ctx->stamp = (unsigned long)atomic_add_return(1, &ww_class->stamp);
    ctx->acquired = 0;
}

static inline void mutex_init(struct mutex *lock) { __mutex_init(lock, nullptr, nullptr); }
static inline int mutex_is_locked(struct mutex *lock) { return atomic_read(&lock->count) != 1; }

// A scoped hold of a mutex: locked from construction to the end of scope.
class mutex_guard {
  public:
    explicit mutex_guard(struct mutex &m) : m_(m) { mutex_lock(&m_); }
    ~mutex_guard() { mutex_unlock(&m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    struct mutex &m_;
};
