// Shared inside the caching layer: its globals, the steps one file offers
// another, and the assertion report every file uses.
#pragma once
#include <vexlo/err.h>
#include <vexlo/fscache-cache.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/rwsem.h>
#include <vexlo/slab.h>

__BEGIN_C
// cache.cpp
extern struct list_head fscache_cache_list;
extern struct rw_semaphore fscache_addremove_sem;
struct fscache_cache *fscache_select_cache_for_object(struct fscache_cookie *cookie);

// cookie.cpp
extern struct kmem_cache *fscache_cookie_jar;
void fscache_cookie_init_once(void *data);
extern const struct fscache_cookie_def fscache_fsdef_netfs_def;

// main.cpp
extern unsigned fscache_defer_lookup;
extern unsigned fscache_defer_create;
extern unsigned fscache_debug;
extern struct workqueue_struct *fscache_object_wq;
extern struct workqueue_struct *fscache_op_wq;
extern wait_queue_head_t fscache_object_cong_wait[];
extern struct kobject *fscache_root;
int fscache_wait_atomic_t(atomic_t *p);

// object.cpp
extern atomic_t fscache_object_debug_id;
bool fscache_enqueue_object(struct fscache_object *object);
bool fscache_enqueue_dependents(struct fscache_object *object, int event);
void fscache_object_work_func(struct work_struct *work);

// operation.cpp
[[nodiscard]] int fscache_submit_exclusive_op(struct fscache_object *object,
                                              struct fscache_operation *op);
[[nodiscard]] int fscache_submit_op(struct fscache_object *object, struct fscache_operation *op);
void fscache_start_operations(struct fscache_object *object);
int fscache_cancel_op(struct fscache_operation *op, fscache_operation_cancel_t do_cancel);
void fscache_cancel_all_ops(struct fscache_object *object);
void fscache_abort_object(struct fscache_object *object);
void fscache_operation_gc(struct work_struct *work);
void fscache_op_work_func(struct work_struct *work);
int fscache_wait_for_operation_activation(struct fscache_object *object,
                                          struct fscache_operation *op, atomic_t *stat_op_waits,
                                          atomic_t *stat_object_dead,
                                          fscache_operation_cancel_t do_cancel);

// page.cpp
int fscache_wait_for_deferred_lookup(struct fscache_cookie *cookie);
void fscache_invalidate_writes(struct fscache_cookie *cookie);
__END_C

// Raise an event on an object: queue it if the event is new and wanted now.
static inline void fscache_raise_event(struct fscache_object *object, unsigned event)
{
    if (!test_and_set_bit(event, &object->events) && test_bit(event, &object->event_mask))
        fscache_enqueue_object(object);
}

// Drop one use of a cookie's data, waking whoever waits for the last.
static inline void fscache_unuse_cookie(struct fscache_cookie *cookie)
{
    if (atomic_dec_and_test(&cookie->n_active))
        wake_up_atomic_t(&cookie->n_active);
}

static inline void fscache_stat(atomic_t *stat)
{
    if (stat)
        atomic_inc(stat);
}

// The layer's assertion report: three lines at error level, then the stop.
#define FSCACHE_ASSERT(X)                                 \
    do {                                                  \
        if (unlikely(!(X))) {                             \
            printk(KERN_ERR "FS-Cache: \n");              \
            printk(KERN_ERR "FS-Cache: Assertion failed\n"); \
            BUG();                                        \
        }                                                 \
    } while (0)

#define FSCACHE_ASSERTCMP(X, OP, Y)                                                        \
    do {                                                                                   \
        if (unlikely(!((X) OP (Y)))) {                                                     \
            printk(KERN_ERR "FS-Cache: \n");                                               \
            printk(KERN_ERR "FS-Cache: Assertion failed\n");                               \
            printk(KERN_ERR "FS-Cache: %lx " #OP " %lx is false\n", (unsigned long)(X),    \
                   (unsigned long)(Y));                                                    \
            BUG();                                                                         \
        }                                                                                  \
    } while (0)

// The same check only when the first condition holds.
#define FSCACHE_ASSERTIFCMP(C, X, OP, Y) \
    do {                                 \
        if (C)                           \
            FSCACHE_ASSERTCMP(X, OP, Y);  \
    } while (0)
