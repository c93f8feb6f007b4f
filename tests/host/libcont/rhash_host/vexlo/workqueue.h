/* Host stand-in of deferred work for the hash table's host tests: one queue,
 * items run in the queuing thread. A queued item is pending until it
 * starts; queuing a pending item again does nothing. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

#define WORK_STRUCT_PENDING 1ul

struct work_struct {
    unsigned long data; /* WORK_STRUCT_PENDING while queued */
    struct list_head entry;
    work_func_t func;
};

/* The processor value that leaves the choice to the queue. */
#define WORK_CPU_UNBOUND 2

/* Queue flags. */
#define WQ_MEM_RECLAIM (1u << 3)
#define WQ_CPU_INTENSIVE (1u << 5)

struct workqueue_struct;

#define INIT_WORK(w, f)                  \
    do {                                 \
        (w)->data = 0;                   \
        INIT_LIST_HEAD(&(w)->entry);     \
        (w)->func = (f);                 \
    } while (0)

#define work_pending(w) ((READ_ONCE((w)->data) & WORK_STRUCT_PENDING) != 0)

__BEGIN_C
extern struct workqueue_struct *system_wq;

struct workqueue_struct *alloc_workqueue(const char *name, unsigned int flags, int max_active);
void destroy_workqueue(struct workqueue_struct *wq);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool flush_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
void flush_scheduled_work(void);
__END_C

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
