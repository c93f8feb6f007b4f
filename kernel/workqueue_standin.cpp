// Workqueues. Stand-in: no worker threads yet, so queued work runs at once
// in the queueing task; an item already pending is not queued twice.
#include <crypto/internal/services.h>

struct workqueue_struct {
    const char *name;
};

extern "C" {
__weak struct workqueue_struct *alloc_workqueue(const char *name, unsigned int flags, int max_active)
{
    auto *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(struct workqueue_struct), GFP_KERNEL));
    if (wq)
        wq->name = name;
    return wq;
}

__weak void destroy_workqueue(struct workqueue_struct *wq) { kfree(wq); }

__weak bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    if (test_and_set_bit0(&work->pending))
        return false;
    clear_bit0(&work->pending);
    work->func(work);
    return true;
}
}
