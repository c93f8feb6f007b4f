// Read-write semaphores: readers are granted in queue order in groups; a
// writer is only woken and takes the semaphore when it finds it free.
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>

namespace {

struct rwsem_wait_node {
    struct list_head list;
    struct task_struct *task;  // cleared by the waker to grant a read lock
    int type;                  // 0 write, 1 read
};

constexpr int WAITING_FOR_WRITE = 0, WAITING_FOR_READ = 1;

void __rwsem_do_wake(struct rw_semaphore *sem, bool wakewrite)
{
    rwsem_wait_node *w = list_first_entry(&sem->wait_list, rwsem_wait_node, list);
    if (w->type == WAITING_FOR_WRITE) {
        if (wakewrite)
            wake_up_process(w->task);
        return;
    }
    int woken = 0;
    while (w->type == WAITING_FOR_READ) {
        struct list_head *next = w->list.next;
        list_del(&w->list);
        struct task_struct *tsk = w->task;
        smp_mb();
        WRITE_ONCE(w->task, nullptr);
        wake_up_process(tsk);
        atomic_sub(1, &tsk->usage);
        woken++;
        if (next == &sem->wait_list)
            break;
        w = list_entry(next, rwsem_wait_node, list);
    }
    sem->activity += woken;
}

}  // namespace

extern "C" {

void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key)
{
    sem->activity = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
        sem->activity++;
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        return;
    }
    struct task_struct *tsk = current;
    set_current_state(TASK_UNINTERRUPTIBLE);
    rwsem_wait_node waiter;
    waiter.task = tsk;
    waiter.type = WAITING_FOR_READ;
    atomic_add(1, &tsk->usage);
    list_add_tail(&waiter.list, &sem->wait_list);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    for (;;) {
        if (!READ_ONCE(waiter.task))
            break;
        schedule();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
}

int down_read_trylock(struct rw_semaphore *sem)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
        sem->activity++;
        ret = 1;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

void down_write(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    rwsem_wait_node waiter;
    waiter.task = current;
    waiter.type = WAITING_FOR_WRITE;
    list_add_tail(&waiter.list, &sem->wait_list);
    for (;;) {
        if (sem->activity == 0)
            break;
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        schedule();
        spin_lock_irqsave(&sem->wait_lock, flags);
    }
    sem->activity = -1;
    list_del(&waiter.list);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_write_trylock(struct rw_semaphore *sem)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity == 0) {
        sem->activity = -1;
        ret = 1;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

void up_read(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (--sem->activity == 0 && !list_empty(&sem->wait_list))
        wake_up_process(list_first_entry(&sem->wait_list, rwsem_wait_node, list)->task);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void up_write(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    sem->activity = 0;
    if (!list_empty(&sem->wait_list))
        __rwsem_do_wake(sem, true);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void downgrade_write(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    sem->activity = 1;
    if (!list_empty(&sem->wait_list))
        __rwsem_do_wake(sem, false);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int rwsem_is_locked(struct rw_semaphore *sem)
{
    unsigned long flags = arch_local_irq_save();
    if (!raw_spin_trylock(&sem->wait_lock.rlock)) {
        arch_local_irq_restore(flags);
        return 1;
    }
    int ret = sem->activity != 0;
    raw_spin_unlock_irqrestore(&sem->wait_lock.rlock, flags);
    return ret;
}

}  // extern "C"
