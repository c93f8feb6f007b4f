/* Per-task I/O contexts: what the block layer knows about a task (or the
 * tasks that share it) across all devices, with one record per queue whose
 * scheduler keeps per-process state. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/list.h>
#include <vexlo/radix-tree.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>
#include <vexlo/workqueue.h>

struct request_queue;
struct task_struct;
struct kmem_cache;

#define ICQ_EXITED_BIT 2
#define ICQ_EXITED (1u << ICQ_EXITED_BIT)

/* One (context, queue) pair; the scheduler's own record starts with it. */
struct io_cq {
    struct request_queue *q;
    struct io_context *ioc;
    union {
        struct list_head q_node;  // on the queue's icq_list, under the queue lock
        struct kmem_cache *__rcu_icq_cache;  // after destruction: where to free it
    };
    union {
        struct hlist_node ioc_node;  // on the context's icq_list, under its lock
        struct rcu_head __rcu_head;  // after destruction
    };
    unsigned int flags;
};

struct io_context {
    atomic_long_t refcount;
    atomic_t active_ref;
    atomic_t nr_tasks;
    spinlock_t lock;  // guards the fields below
    unsigned short ioprio;
    int nr_batch_requests;
    unsigned long last_waited;
    struct radix_tree_root icq_tree;  // queue id -> io_cq
    struct io_cq *icq_hint;  // last record found, read under RCU
    struct hlist_head icq_list;
    struct work_struct release_work;
};

__BEGIN_C
void get_io_context(struct io_context *ioc);
void put_io_context(struct io_context *ioc);
void put_io_context_active(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
[[nodiscard]] int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q);
struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask);
void ioc_clear_queue(struct request_queue *q);
/* Fork: share or copy the parent's context as the clone flags ask. */
[[nodiscard]] int copy_io(unsigned long clone_flags, struct task_struct *tsk);
__END_C
