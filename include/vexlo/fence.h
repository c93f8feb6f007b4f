/* Fences: one-shot completion points of operations, on owners' timelines. */
#pragma once

#include <vexlo/bitops.h>
#include <vexlo/errno.h>
#include <vexlo/kref.h>
#include <vexlo/ktime.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>

struct fence;
struct fence_cb;

enum fence_flag_bits {
    FENCE_FLAG_SIGNALED_BIT,
    FENCE_FLAG_ENABLE_SIGNAL_BIT,
    FENCE_FLAG_USER_BITS,
};

typedef void (*fence_func_t)(struct fence *fence, struct fence_cb *cb);

struct fence_cb {
    struct list_head node;
    fence_func_t func;
};

struct fence_ops {
    const char *(*get_driver_name)(struct fence *fence);
    const char *(*get_timeline_name)(struct fence *fence);
    bool (*enable_signaling)(struct fence *fence);
    bool (*signaled)(struct fence *fence);
    signed long (*wait)(struct fence *fence, bool intr, signed long timeout);
    void (*release)(struct fence *fence);
    int (*fill_driver_data)(struct fence *fence, void *data, int size);
    void (*fence_value_str)(struct fence *fence, char *str, int size);
    void (*timeline_value_str)(struct fence *fence, char *str, int size);
};

struct fence {
    struct kref refcount;
    const struct fence_ops *ops;
    struct rcu_head rcu;
    struct list_head cb_list;  // under *lock
    spinlock_t *lock;
    unsigned context;
    unsigned seqno;
    unsigned long flags;
    ktime_t timestamp;
    int status;
};

__BEGIN_C
unsigned fence_context_alloc(unsigned num);
void fence_init(struct fence *fence, const struct fence_ops *ops, spinlock_t *lock, unsigned context, unsigned seqno);
void fence_release(struct kref *kref);
void fence_free(struct fence *fence);
int fence_signal(struct fence *fence);
int fence_signal_locked(struct fence *fence);
void fence_enable_sw_signaling(struct fence *fence);
int fence_add_callback(struct fence *fence, struct fence_cb *cb, fence_func_t func);
bool fence_remove_callback(struct fence *fence, struct fence_cb *cb);
signed long fence_default_wait(struct fence *fence, bool intr, signed long timeout);
signed long fence_wait_timeout(struct fence *fence, bool intr, signed long timeout);
__END_C

static inline struct fence *fence_get(struct fence *fence)
{
    if (fence)
        kref_get(&fence->refcount);
    return fence;
}

static inline void fence_put(struct fence *fence)
{
    if (fence)
        kref_put(&fence->refcount, fence_release);
}

static inline bool fence_is_signaled(struct fence *fence)
{
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
        return true;
    if (fence->ops->signaled && fence->ops->signaled(fence)) {
        fence_signal(fence);
        return true;
    }
    return false;
}
