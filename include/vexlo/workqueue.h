/* Deferred work: a work item runs its function later, in a worker thread
 * of a pool. A queued item is pending until it starts; queuing a pending
 * item again does nothing. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/gfp.h>
#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/list.h>
#include <vexlo/timer.h>
#include <vexlo/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

/* The data word: flag bits, then a pool workqueue address while queued,
 * or the last pool's id while off queue. */
#define WORK_STRUCT_PENDING_BIT 0
#define WORK_STRUCT_DELAYED_BIT 1
#define WORK_STRUCT_PWQ_BIT 2
#define WORK_STRUCT_LINKED_BIT 3
#define WORK_STRUCT_COLOR_SHIFT 4
#define WORK_STRUCT_COLOR_BITS 4
#define WORK_STRUCT_PENDING (1ul << WORK_STRUCT_PENDING_BIT)
#define WORK_STRUCT_DELAYED (1ul << WORK_STRUCT_DELAYED_BIT)
#define WORK_STRUCT_PWQ (1ul << WORK_STRUCT_PWQ_BIT)
#define WORK_STRUCT_LINKED (1ul << WORK_STRUCT_LINKED_BIT)
#define WORK_NR_COLORS 15
#define WORK_NO_COLOR 15
#define WORK_STRUCT_FLAG_BITS 8
#define WORK_STRUCT_FLAG_MASK ((1ul << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
#define WORK_OFFQ_CANCELING (1ul << 4)
#define WORK_OFFQ_POOL_SHIFT 5
#define WORK_OFFQ_POOL_NONE 0x7FFFFFFul
#define WORK_STRUCT_NO_POOL (WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)
#define WORK_DATA_INIT WORK_STRUCT_NO_POOL
#define WORK_DATA_STATIC_INIT WORK_STRUCT_NO_POOL
#define WORK_BUSY_PENDING 1
#define WORK_BUSY_RUNNING 2
#define WORKER_DESC_LEN 24

struct work_struct {
    atomic_long_t data;
    struct list_head entry;
    work_func_t func;
};

struct workqueue_struct;

struct delayed_work {
    struct work_struct work;
    struct timer_list timer;
    struct workqueue_struct *wq; /* target, recorded when armed */
    int cpu;
};

struct execute_work {
    struct work_struct work;
};

/* Nice value and allowed processors of an unbound pool. */
struct workqueue_attrs {
    int nice;
    struct cpumask cpumask;
    bool no_numa;
};

/* The processor value that leaves the choice to the queue. */
#define WORK_CPU_UNBOUND NR_CPUS

/* Queue flags. */
#define WQ_UNBOUND (1u << 1)
#define WQ_FREEZABLE (1u << 2)
#define WQ_MEM_RECLAIM (1u << 3)
#define WQ_HIGHPRI (1u << 4)
#define WQ_CPU_INTENSIVE (1u << 5)
#define WQ_SYSFS (1u << 6)
#define WQ_POWER_EFFICIENT (1u << 7)
#define __WQ_DRAINING (1u << 16)
#define __WQ_ORDERED (1u << 17)
#define WQ_MAX_ACTIVE 512
#define WQ_DFL_ACTIVE (WQ_MAX_ACTIVE / 2)
#define WQ_UNBOUND_MAX_ACTIVE WQ_MAX_ACTIVE

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
    return (struct delayed_work *)((char *)work - __builtin_offsetof(struct delayed_work, work));
}

__BEGIN_C
void delayed_work_timer_fn(unsigned long data);
__END_C

#define INIT_WORK(w, f)                                        \
    do {                                                       \
        atomic_long_set(&(w)->data, (long)WORK_DATA_INIT);     \
        INIT_LIST_HEAD(&(w)->entry);                           \
        (w)->func = (f);                                       \
    } while (0)
#define INIT_WORK_ONSTACK(w, f) INIT_WORK(w, f)

#define __INIT_DELAYED_WORK(dw, f, tflags)                                          \
    do {                                                                            \
        INIT_WORK(&(dw)->work, (f));                                                \
        init_timer_key(&(dw)->timer, (tflags) | TIMER_IRQSAFE, nullptr, nullptr);   \
        (dw)->timer.function = delayed_work_timer_fn;                               \
        (dw)->timer.data = (unsigned long)(dw);                                     \
        (dw)->wq = nullptr;                                                         \
        (dw)->cpu = 0;                                                              \
    } while (0)
#define INIT_DELAYED_WORK(dw, f) __INIT_DELAYED_WORK(dw, f, 0)
#define INIT_DELAYED_WORK_ONSTACK(dw, f) __INIT_DELAYED_WORK(dw, f, 0)
#define INIT_DEFERRABLE_WORK(dw, f) __INIT_DELAYED_WORK(dw, f, TIMER_DEFERRABLE)

#define work_data_bits(work) ((unsigned long *)(&(work)->data))
#define work_pending(w) ((atomic_long_read(&(w)->data) & WORK_STRUCT_PENDING) != 0)
#define delayed_work_pending(dw) work_pending(&(dw)->work)

__BEGIN_C
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               void *key, const char *lock_name, ...)
    __printf(1, 6);
void destroy_workqueue(struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                           unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                         unsigned long delay);
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
void flush_scheduled_work(void);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
bool current_is_workqueue_rescuer(void);
void set_worker_desc(const char *fmt, ...) __printf(1, 2);
void print_worker_info(const char *log_lvl, struct task_struct *task);
/* The function the worker task is executing now, or none. */
work_func_t wq_worker_current_func(struct task_struct *task);
void show_workqueue_state(void);
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

/* Scheduler hooks. */
void wq_worker_waking_up(struct task_struct *task, int cpu);
struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu);
__END_C

#define alloc_workqueue(fmt, flags, max_active, ...) \
    __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...) \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name) \
    alloc_workqueue("%s", WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, name)

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                      unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                    unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
    return queue_work_on(cpu, system_wq, work);
}
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(system_wq, dwork, delay);
}
