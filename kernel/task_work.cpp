// Task work: callbacks a task runs for itself. The list head is changed
// only by compare-and-exchange; the closed list of an exited task is the
// marker work_exited.
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/task_work.h>

namespace {
struct rcu_head work_exited_marker;
inline struct rcu_head *work_exited() { return &work_exited_marker; }
}  // namespace

extern "C" {

void kick_process(struct task_struct *p);

int task_work_add(struct task_struct *task, struct rcu_head *work, bool notify)
{
    struct rcu_head *head;
    do {
        head = READ_ONCE(task->task_works);
        if (unlikely(head == work_exited()))
            return -ESRCH;
        work->next = head;
    } while (cmpxchg(&task->task_works, head, work) != head);
    if (notify && !test_and_set_bit(TIF_NOTIFY_RESUME, &task_thread_info(task)->flags))
        kick_process(task);
    return 0;
}

struct rcu_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
    struct rcu_head **pprev = &task->task_works;
    struct rcu_head *work;
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    while ((work = READ_ONCE(*pprev))) {
        if (work->func != func)
            pprev = &work->next;
        else if (cmpxchg(pprev, work, work->next) == work)
            break;
    }
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    return work;
}

void task_work_run(void)
{
    struct task_struct *task = current;
    for (;;) {
        struct rcu_head *work, *head, *next;
        do {
            work = READ_ONCE(task->task_works);
            head = !work && (task->flags & PF_EXITING) ? work_exited() : nullptr;
        } while (cmpxchg(&task->task_works, work, head) != work);
        if (!work)
            break;
        // A cancel in flight may still be walking the records we took.
        unsigned long flags;
        raw_spin_lock_irqsave(&task->pi_lock, flags);
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        head = nullptr;
        do {
            next = work->next;
            work->next = head;
            head = work;
            work = next;
        } while (work);
        work = head;
        do {
            next = work->next;
            work->func(work);
            work = next;
            cond_resched();
        } while (work);
    }
}

}  // extern "C"
