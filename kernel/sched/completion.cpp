// Completions: a count of signals and a queue of exclusive waiters.
#include "sched.h"

#include <vexlo/completion.h>
#include <vexlo/errno.h>

namespace {

// Sleeps in state until done is non-zero, a signal counts for state, or
// the timeout runs out. Returns the jiffies left (at least 1), 0 on
// timeout, or -ERESTARTSYS.
long do_wait_for_common(struct completion *x, long (*action)(long), long timeout, int state)
{
    if (!x->done) {
        DECLARE_WAITQUEUE(wait, current);
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.task_list, &x->wait.task_list);
        do {
            if (signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            __set_current_state(state);
            spin_unlock_irq(&x->wait.lock);
            timeout = action(timeout);
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        list_del(&wait.task_list);
        if (!x->done)
            return timeout;
    }
    if (x->done != 0x7fffffffu)
        x->done--;
    return timeout ? timeout : 1;
}

long wait_for_common(struct completion *x, long timeout, int state)
{
    spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, schedule_timeout, timeout, state);
    spin_unlock_irq(&x->wait.lock);
    return timeout;
}

long wait_for_common_io(struct completion *x, long timeout, int state)
{
    spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, io_schedule_timeout, timeout, state);
    spin_unlock_irq(&x->wait.lock);
    return timeout;
}

}  // namespace

extern "C" {

void complete(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done++;
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done += 0x7fffffffu;
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void wait_for_completion(struct completion *x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(struct completion *x)
{
    wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common_io(x, timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(struct completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    return t == -ERESTARTSYS ? t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(struct completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return t == -ERESTARTSYS ? t : 0;
}

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_KILLABLE);
}

bool try_wait_for_completion(struct completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    bool ret = true;
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done)
        ret = false;
    else if (x->done != 0x7fffffffu)
        x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(struct completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return true;
}

}  // extern "C"
