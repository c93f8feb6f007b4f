// Counting semaphores.
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/semaphore.h>

namespace {

struct semaphore_wait_node {
    struct list_head list;
    struct task_struct *task;
    bool up;
};

// Called with the lock held and interrupts off.
int __down_common(struct semaphore *sem, long state, long timeout)
{
    semaphore_wait_node waiter;
    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = current;
    waiter.up = false;
    for (;;) {
        if (signal_pending_state(state, current)) {
            list_del(&waiter.list);
            return -EINTR;
        }
        if (timeout <= 0) {
            list_del(&waiter.list);
            return -ETIME;
        }
        __set_current_state(state);
        spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->lock);
        if (waiter.up)
            return 0;
    }
}

int down_state(struct semaphore *sem, long state, long timeout)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&sem->lock, flags);
    if (sem->count > 0)
        sem->count--;
    else
        ret = __down_common(sem, state, timeout);
    spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

}  // namespace

extern "C" {

void down(struct semaphore *sem) { down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(struct semaphore *sem)
{
    return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
int down_killable(struct semaphore *sem) { return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(struct semaphore *sem, long timeout)
{
    return down_state(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    int c = (int)sem->count - 1;
    if (c >= 0)
        sem->count = c;
    spin_unlock_irqrestore(&sem->lock, flags);
    return c < 0;
}

void up(struct semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    if (list_empty(&sem->wait_list)) {
        sem->count++;
    } else {
        semaphore_wait_node *w = list_first_entry(&sem->wait_list, semaphore_wait_node, list);
        list_del(&w->list);
        w->up = true;
        wake_up_process(w->task);
    }
    spin_unlock_irqrestore(&sem->lock, flags);
}

}  // extern "C"
