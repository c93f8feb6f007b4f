/* Wait queues: a task queues an entry on a head and sleeps; a waker walks
 * the entries and calls their wake functions. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct task_struct;
struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wait, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN     0x02

struct wait_queue_entry {
    unsigned int flags;
    void *private_;
    wait_queue_func_t func;
    struct list_head task_list;
};
typedef struct wait_queue_entry wait_queue_t;

struct wait_queue_head {
    spinlock_t lock;  // guards task_list; held with interrupts off
    struct list_head task_list;
};
typedef struct wait_queue_head wait_queue_head_t;

struct wait_bit_key {
    void *flags;
    int bit_nr;
    unsigned long timeout;
};

struct wait_bit_queue {
    struct wait_bit_key key;
    wait_queue_t wait;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), {&(name).task_list, &(name).task_list}}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

__BEGIN_C
void __init_waitqueue_head(wait_queue_head_t *q, const char *name, void *key);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key);
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int wake_flags,
                      void *key);
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int woken_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
long wait_woken(wait_queue_t *wait, unsigned mode, long timeout);
wait_queue_head_t *bit_waitqueue(void *word, int bit);
void __wake_up_bit(wait_queue_head_t *q, void *word, int bit);
void wake_up_bit(void *word, int bit);
int bit_wait(struct wait_bit_key *key);
int bit_wait_io(struct wait_bit_key *key);
int bit_wait_timeout(struct wait_bit_key *key);
int bit_wait_io_timeout(struct wait_bit_key *key);
int __wait_on_bit(wait_queue_head_t *q, struct wait_bit_queue *wbq,
                  int (*action)(struct wait_bit_key *), unsigned mode);
int __wait_on_bit_lock(wait_queue_head_t *q, struct wait_bit_queue *wbq,
                       int (*action)(struct wait_bit_key *), unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, int (*action)(struct wait_bit_key *), unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, int (*action)(struct wait_bit_key *),
                                    unsigned mode, unsigned long timeout);
int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned mode);
void wake_up_atomic_t(atomic_t *p);
int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(struct wait_bit_key *),
                                 unsigned mode);
__END_C

static inline void init_waitqueue_head(wait_queue_head_t *q) { __init_waitqueue_head(q, nullptr, nullptr); }
static inline int waitqueue_active(wait_queue_head_t *q) { return !list_empty(&q->task_list); }

#define DEFINE_WAIT_FUNC(name, function)                                      \
    wait_queue_t name = {0, current, function, {&(name).task_list, &(name).task_list}}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DECLARE_WAITQUEUE(name, tsk) \
    wait_queue_t name = {0, tsk, default_wake_function, {nullptr, nullptr}}

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
    q->flags = 0;
    q->private_ = p;
    q->func = default_wake_function;
}

#define wake_up(x) __wake_up(x, 3, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, 3, nr, nullptr)
#define wake_up_all(x) __wake_up(x, 3, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), 3, 1)
#define wake_up_interruptible(x) __wake_up(x, 1, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, 1, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), 1, 1)

/* Sleeps in the given state until the condition holds; interruptible
 * forms stop with -ERESTARTSYS on a signal. */
#define ___wait_event(wq, condition, state, exclusive, ret, cmd)              \
    ({                                                                        \
        long __ret = ret;                                                     \
        wait_queue_t __wait;                                                  \
        INIT_LIST_HEAD(&__wait.task_list);                                    \
        __wait.flags = (exclusive) ? WQ_FLAG_EXCLUSIVE : 0;                   \
        __wait.private_ = current;                                            \
        __wait.func = autoremove_wake_function;                               \
        for (;;) {                                                            \
            long __int = prepare_to_wait_event(&(wq), &__wait, state);        \
            if (condition)                                                    \
                break;                                                        \
            if (__int) {                                                      \
                __ret = __int;                                                \
                break;                                                        \
            }                                                                 \
            cmd;                                                              \
        }                                                                     \
        finish_wait(&(wq), &__wait);                                          \
        __ret;                                                                \
    })

#define wait_event(wq, condition)                                                        \
    do {                                                                                 \
        if (condition)                                                                   \
            break;                                                                       \
        (void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());     \
    } while (0)

#define wait_event_interruptible(wq, condition)                                          \
    ({                                                                                   \
        int __r = 0;                                                                     \
        if (!(condition))                                                                \
            __r = ___wait_event(wq, condition, TASK_INTERRUPTIBLE, 0, 0, schedule());   \
        __r;                                                                             \
    })

/* Sleeps interruptibly until the condition holds or the time-out (in
 * jiffies) passes: the jiffies left (at least 1 when the condition came
 * true), 0 on time-out, -ERESTARTSYS on a signal. */
#define ___wait_cond_timeout(condition)                                       \
    ({                                                                        \
        bool __cond = (condition);                                            \
        if (__cond && !__ret)                                                 \
            __ret = 1;                                                        \
        __cond || !__ret;                                                     \
    })
#define wait_event_interruptible_timeout(wq, condition, timeout)               \
    ({                                                                        \
        long __t = (timeout);                                                 \
        if (!___wait_cond_timeout_outer(condition, __t))                      \
            __t = ___wait_event(wq, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, __t, \
                                __ret = schedule_timeout(__ret));             \
        __t;                                                                  \
    })
#define ___wait_cond_timeout_outer(condition, t) ({ bool __c = (condition); if (__c && !(t)) (t) = 1; __c; })

#define wait_event_timeout(wq, condition, timeout)                            \
    ({                                                                        \
        long __t = (timeout);                                                 \
        if (!(condition)) {                                                   \
            wait_queue_t __wait;                                              \
            INIT_LIST_HEAD(&__wait.task_list);                                \
            __wait.flags = 0;                                                 \
            __wait.private_ = current;                                        \
            __wait.func = autoremove_wake_function;                           \
            for (;;) {                                                        \
                prepare_to_wait_event(&(wq), &__wait, TASK_UNINTERRUPTIBLE);  \
                if (condition) {                                              \
                    if (!__t)                                                 \
                        __t = 1;                                              \
                    break;                                                    \
                }                                                             \
                if (!__t)                                                     \
                    break;                                                    \
                __t = schedule_timeout(__t);                                  \
            }                                                                 \
            finish_wait(&(wq), &__wait);                                      \
        }                                                                     \
        __t;                                                                  \
    })
