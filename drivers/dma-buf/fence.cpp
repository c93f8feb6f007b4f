// Fences: signalled exactly once, after which waiters wake and callbacks
// run in the order they were added; contexts are handed out once each.
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/fence.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

namespace {

atomic_t fence_context_counter = ATOMIC_INIT(0);

struct default_wait_cb {
    struct fence_cb base;
    struct task_struct *task;
};

void fence_default_wait_cb(struct fence *fence, struct fence_cb *cb)
{
    wake_up_state(container_of(cb, struct default_wait_cb, base)->task, TASK_NORMAL);
}

void fence_free_rcu(struct rcu_head *rcu) { kfree(container_of(rcu, struct fence, rcu)); }

// Runs and unlinks every callback; each record is left pointing to itself.
void fence_run_callbacks(struct fence *fence)
{
    struct fence_cb *cur, *tmp;
    list_for_each_entry_safe(cur, tmp, &fence->cb_list, node) {
        list_del_init(&cur->node);
        cur->func(fence, cur);
    }
}

}  // namespace

extern "C" {

unsigned fence_context_alloc(unsigned num)
{
    BUG_ON(!num);
    return (unsigned)atomic_add_return((int)num, &fence_context_counter) - num;
}

void fence_init(struct fence *fence, const struct fence_ops *ops, spinlock_t *lock, unsigned context, unsigned seqno)
{
    BUG_ON(!lock);
    BUG_ON(!ops || !ops->wait || !ops->enable_signaling || !ops->get_driver_name || !ops->get_timeline_name);
    kref_init(&fence->refcount);
    fence->ops = ops;
    INIT_LIST_HEAD(&fence->cb_list);
    fence->lock = lock;
    fence->context = context;
    fence->seqno = seqno;
    fence->flags = 0UL;
    fence->timestamp = 0;
    fence->status = 0;
}

void fence_free(struct fence *fence) { call_rcu(&fence->rcu, fence_free_rcu); }

void fence_release(struct kref *kref)
{
    struct fence *fence = container_of(kref, struct fence, refcount);
    BUG_ON(!list_empty(&fence->cb_list));
    if (fence->ops->release)
        fence->ops->release(fence);
    else
        fence_free(fence);
}

int fence_signal_locked(struct fence *fence)
{
    if (WARN_ON(!fence))
        return -EINVAL;
    int ret = 0;
    if (!fence->timestamp)
        fence->timestamp = ktime_get();
    if (test_and_set_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
        ret = -EINVAL;
    fence_run_callbacks(fence);
    return ret;
}

int fence_signal(struct fence *fence)
{
    if (!fence)
        return -EINVAL;
    if (!fence->timestamp)
        fence->timestamp = ktime_get();
    if (test_and_set_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
        return -EINVAL;
    if (test_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags)) {
        vx::spin_guard_irqsave guard(*fence->lock);
        fence_run_callbacks(fence);
    }
    return 0;
}

void fence_enable_sw_signaling(struct fence *fence)
{
    if (!test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags) &&
        !test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
        vx::spin_guard_irqsave guard(*fence->lock);
        if (!fence->ops->enable_signaling(fence))
            fence_signal_locked(fence);
    }
}

int fence_add_callback(struct fence *fence, struct fence_cb *cb, fence_func_t func)
{
    if (WARN_ON(!fence || !func))
        return -EINVAL;
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
        INIT_LIST_HEAD(&cb->node);
        return -ENOENT;
    }
    int ret = 0;
    vx::spin_guard_irqsave guard(*fence->lock);
    bool was_set = test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags);
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
        ret = -ENOENT;
    } else if (!was_set && !fence->ops->enable_signaling(fence)) {
        fence_signal_locked(fence);
        ret = -ENOENT;
    }
    if (!ret) {
        cb->func = func;
        list_add_tail(&cb->node, &fence->cb_list);
    } else {
        INIT_LIST_HEAD(&cb->node);
    }
    return ret;
}

bool fence_remove_callback(struct fence *fence, struct fence_cb *cb)
{
    vx::spin_guard_irqsave guard(*fence->lock);
    bool ret = !list_empty(&cb->node);
    if (ret)
        list_del_init(&cb->node);
    return ret;
}

signed long fence_default_wait(struct fence *fence, bool intr, signed long timeout)
{
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
        return timeout;
    struct default_wait_cb cb;
    signed long ret = timeout;
    unsigned long flags;
    spin_lock_irqsave(fence->lock, flags);
    if (intr && signal_pending(current)) {
        ret = -ERESTARTSYS;
        goto out;
    }
    {
        bool was_set = test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags);
        if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
            goto out;
        if (!was_set && !fence->ops->enable_signaling(fence)) {
            fence_signal_locked(fence);
            goto out;
        }
    }
    cb.base.func = fence_default_wait_cb;
    cb.task = current;
    list_add(&cb.base.node, &fence->cb_list);
    while (!test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags) && ret > 0) {
        set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(fence->lock, flags);
        ret = schedule_timeout(ret);
        spin_lock_irqsave(fence->lock, flags);
        if (ret > 0 && intr && signal_pending(current))
            ret = -ERESTARTSYS;
    }
    if (!list_empty(&cb.base.node))
        list_del(&cb.base.node);
    __set_current_state(TASK_RUNNING);
out:
    spin_unlock_irqrestore(fence->lock, flags);
    return ret;
}

signed long fence_wait_timeout(struct fence *fence, bool intr, signed long timeout)
{
    if (WARN_ON(timeout < 0))
        return -EINVAL;
    if (timeout == 0)
        return fence_is_signaled(fence);
    return fence->ops->wait(fence, intr, timeout);
}

}  // extern "C"
