// The line-discipline semaphore. Readers are every user of a terminal's
// current discipline; a writer changes, hangs up or tears down the
// discipline. Writers take precedence: while one waits, new readers queue,
// and when the writer is done all queued readers are let in at once. Both
// sides sleep uninterruptibly and give up only when their time runs out.
#include <vexlo/sched.h>
#include <vexlo/tty.h>

namespace {

// Whether a reader may enter now (wait_lock held).
inline bool read_ok(struct ld_semaphore *sem) { return !sem->writer && !sem->wait_writers; }

// Sleeps on the semaphore until grant() succeeds under wait_lock or the
// time runs out; 1 when granted.
template <typename Grant>
int ld_wait(struct ld_semaphore *sem, long timeout, unsigned int *waiting, Grant grant)
{
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&sem->wq, &wait);
    int got = 0;
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock_irq(&sem->wait_lock);
        if (grant()) {
            got = 1;
            --*waiting;
            spin_unlock_irq(&sem->wait_lock);
            break;
        }
        if (timeout <= 0) {
            --*waiting;
            spin_unlock_irq(&sem->wait_lock);
            break;
        }
        spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&sem->wq, &wait);
    return got;
}

}  // namespace

extern "C" {

void __init_ldsem(struct ld_semaphore *sem)
{
    spin_lock_init(&sem->wait_lock);
    sem->readers = 0;
    sem->writer = 0;
    sem->wait_readers = sem->wait_writers = 0;
    init_waitqueue_head(&sem->wq);
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    int ok = read_ok(sem);
    if (ok)
        sem->readers++;
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ok;
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
    spin_lock_irq(&sem->wait_lock);
    if (read_ok(sem)) {
        sem->readers++;
        spin_unlock_irq(&sem->wait_lock);
        return 1;
    }
    sem->wait_readers++;
    spin_unlock_irq(&sem->wait_lock);
    // A waiting reader is let in once no writer holds and none waits.
    int got = ld_wait(sem, timeout, &sem->wait_readers, [sem] {
        if (sem->writer || sem->wait_writers)
            return false;
        sem->readers++;
        return true;
    });
    if (!got && !sem->wait_writers)
        wake_up_all(&sem->wq);
    return got;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    int ok = !sem->writer && !sem->readers;
    if (ok)
        sem->writer = 1;
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ok;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
    spin_lock_irq(&sem->wait_lock);
    if (!sem->writer && !sem->readers) {
        sem->writer = 1;
        spin_unlock_irq(&sem->wait_lock);
        return 1;
    }
    sem->wait_writers++;
    spin_unlock_irq(&sem->wait_lock);
    int got = ld_wait(sem, timeout, &sem->wait_writers, [sem] {
        if (sem->writer || sem->readers)
            return false;
        sem->writer = 1;
        return true;
    });
    // A writer that gave up may have been all that held readers back.
    if (!got)
        wake_up_all(&sem->wq);
    return got;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    bool wake = --sem->readers == 0 && (sem->wait_writers || sem->wait_readers);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    if (wake)
        wake_up_all(&sem->wq);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    sem->writer = 0;
    bool wake = sem->wait_writers || sem->wait_readers;
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    if (wake)
        wake_up_all(&sem->wq);
}

}  // extern "C"
