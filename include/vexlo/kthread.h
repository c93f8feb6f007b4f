/* Kernel threads made by kthreadd, their stop and park requests, and
 * kthread workers (one thread running queued records in order). */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/completion.h>
#include <vexlo/err.h>
#include <vexlo/list.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>

__BEGIN_C
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...) __printf(4, 5);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
                                          unsigned int cpu, const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void *kthread_data(struct task_struct *task);
void *probe_kthread_data(struct task_struct *task);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
int tsk_fork_get_node(struct task_struct *tsk);
__END_C

#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

/* Creates the thread and wakes it at once. */
#define kthread_run(threadfn, data, namefmt, ...)                                   \
    ({                                                                             \
        struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k))                                                          \
            wake_up_process(__k);                                                  \
        __k;                                                                       \
    })

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
    spinlock_t lock;  /* guards work_list and current_work */
    struct list_head work_list;
    struct task_struct *task;
    struct kthread_work *current_work;
};

struct kthread_work {
    struct list_head node;
    kthread_work_func_t func;
    struct kthread_worker *worker;
};

#define init_kthread_worker(worker) __init_kthread_worker((worker), "(worker)->lock", nullptr)
#define init_kthread_work(work, fn)           \
    do {                                      \
        memset((work), 0, sizeof(*(work)));   \
        INIT_LIST_HEAD(&(work)->node);        \
        (work)->func = (fn);                  \
    } while (0)

__BEGIN_C
void __init_kthread_worker(struct kthread_worker *worker, const char *name, void *key);
int kthread_worker_fn(void *worker_ptr);
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work);
void flush_kthread_work(struct kthread_work *work);
void flush_kthread_worker(struct kthread_worker *worker);
__END_C
