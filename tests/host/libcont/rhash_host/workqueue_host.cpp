// Host stand-in of the work queues for the hash table's host tests: one queue
// of pending items, run in the queuing thread when it may sleep, else left
// pending until the next such queuing, a flush or a cancel.
#include <vexlo/irqflags.h>
#include <vexlo/preempt.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/workqueue.h>

struct workqueue_struct {
    const char *name;
};

namespace {
workqueue_struct events_wq = {"events"};
LIST_HEAD(pending);      // queued items, oldest first
DEFINE_SPINLOCK(wq_lock); // guards pending, the items' flags and running
bool running;

bool may_sleep() { return !in_atomic() && !irqs_disabled(); }

// Runs the queue until it is empty; a no-op while another run is under way.
void run_pending()
{
    {
        vx::spin_guard_irqsave g(wq_lock);
        if (running)
            return;
        running = true;
    }
    for (;;) {
        work_struct *w;
        {
            vx::spin_guard_irqsave g(wq_lock);
            if (list_empty(&pending)) {
                running = false;
                return;
            }
            w = list_first_entry(&pending, work_struct, entry);
            list_del_init(&w->entry);
            w->data &= ~WORK_STRUCT_PENDING;
        }
        w->func(w);
    }
}
} // namespace

extern "C" {
workqueue_struct *system_wq = &events_wq;

// Every queue feeds the one list; a queue record only carries its name.
workqueue_struct *alloc_workqueue(const char *name, unsigned int flags, int max_active)
{
    auto *wq = static_cast<workqueue_struct *>(kzalloc(sizeof(workqueue_struct), GFP_KERNEL));
    if (wq)
        wq->name = name;
    return wq;
}

void destroy_workqueue(workqueue_struct *wq)
{
    run_pending();
    kfree(wq);
}

bool queue_work_on(int, workqueue_struct *, work_struct *work)
{
    bool queued = false;
    {
        vx::spin_guard_irqsave g(wq_lock);
        if (!(work->data & WORK_STRUCT_PENDING)) {
            work->data |= WORK_STRUCT_PENDING;
            list_add_tail(&work->entry, &pending);
            queued = true;
        }
    }
    // Also items left pending by an earlier queuing that could not sleep.
    if (may_sleep())
        run_pending();
    return queued;
}

bool flush_work(work_struct *work)
{
    bool was = work_pending(work);
    run_pending();
    return was;
}

void flush_scheduled_work(void) { run_pending(); }

bool cancel_work_sync(work_struct *work)
{
    vx::spin_guard_irqsave g(wq_lock);
    if (!(work->data & WORK_STRUCT_PENDING))
        return false;
    list_del_init(&work->entry);
    work->data &= ~WORK_STRUCT_PENDING;
    return true;
}
}
