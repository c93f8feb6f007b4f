// Operations on an object's data: shared ones run together, exclusive
// ones alone; each is counted on the object until released, so the state
// machine learns when the last has gone.
#include "internal.h"
#include <vexlo/module.h>
#include <vexlo/sched.h>

extern "C" {

atomic_t fscache_op_debug_id;
EXPORT_SYMBOL(fscache_op_debug_id);

void fscache_operation_init(struct fscache_operation *op, fscache_operation_processor_t processor,
                            fscache_operation_release_t release)
{
    INIT_WORK(&op->work, fscache_op_work_func);
    atomic_set(&op->usage, 1);
    op->state = OP_INITIALISED;
    op->debug_id = static_cast<unsigned>(atomic_inc_return(&fscache_op_debug_id));
    op->processor = processor;
    op->release = release;
    INIT_LIST_HEAD(&op->pend_link);
}

void fscache_enqueue_operation(struct fscache_operation *op)
{
    FSCACHE_ASSERT(list_empty(&op->pend_link));
    FSCACHE_ASSERT(op->processor != nullptr);
    FSCACHE_ASSERT(fscache_object_is_available(op->object));
    FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);
    FSCACHE_ASSERTCMP(op->state, ==, OP_IN_PROGRESS);

    switch (op->flags & OP_TYPE_MASK) {
    case OP_ASYNC:
        atomic_inc(&op->usage);
        if (!queue_work(fscache_op_wq, &op->work))
            fscache_put_operation(op);
        break;
    case OP_MYTHREAD:
        break;
    default:
        pr_err("FS-Cache: Unexpected op type %lx", op->flags);
        BUG();
    }
}
EXPORT_SYMBOL(fscache_enqueue_operation);

// Let an operation run (object lock held).
static void fscache_run_op(struct fscache_object *object, struct fscache_operation *op)
{
    FSCACHE_ASSERTCMP(op->state, ==, OP_PENDING);

    op->state = OP_IN_PROGRESS;
    object->n_in_progress++;
    if (test_and_clear_bit(OP_WAITING, &op->flags))
        wake_up_bit(&op->flags, OP_WAITING);
    if (op->processor)
        fscache_enqueue_operation(op);
}

// The queue holds its own reference on a pending operation.
static void fscache_queue_op(struct fscache_object *object, struct fscache_operation *op)
{
    atomic_inc(&op->usage);
    list_add_tail(&op->pend_link, &object->pending_ops);
}

// An operation accepted on an active object: it waits behind what must go
// first, joins the others pending, or runs at once (object lock held).
static void fscache_accept_op(struct fscache_object *object, struct fscache_operation *op,
                              bool wait_behind)
{
    if (wait_behind) {
        fscache_queue_op(object, op);
    } else if (!list_empty(&object->pending_ops)) {
        fscache_queue_op(object, op);
        fscache_start_operations(object);
    } else {
        fscache_run_op(object, op);
    }
}

static void fscache_submit_checks(struct fscache_object *object, struct fscache_operation *op)
{
    FSCACHE_ASSERTCMP(op->state, ==, OP_INITIALISED);
    FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);
}

static void fscache_locked_checks(struct fscache_object *object, struct fscache_operation *op)
{
    FSCACHE_ASSERTCMP(object->n_ops, >=, object->n_in_progress);
    FSCACHE_ASSERTCMP(object->n_ops, >=, object->n_exclusive);
    FSCACHE_ASSERT(list_empty(&op->pend_link));
}

int fscache_submit_exclusive_op(struct fscache_object *object, struct fscache_operation *op)
{
    fscache_submit_checks(object, op);

    vx::spin_guard g(object->lock);
    fscache_locked_checks(object, op);

    op->state = OP_PENDING;
    if (fscache_object_is_active(object)) {
        op->object = object;
        object->n_ops++;
        object->n_exclusive++;
        fscache_accept_op(object, op, object->n_in_progress > 0);
        // Pages queued after this must start a writer of their own.
        clear_bit(OBJ_PENDING_WRITE, &object->flags);
        return 0;
    }
    if (test_bit(OBJ_LOOKED_UP, &object->flags)) {
        op->object = object;
        object->n_ops++;
        object->n_exclusive++;
        fscache_queue_op(object, op);
        return 0;
    }
    FSCACHE_ASSERT(fscache_cache_is_broken(object->cache));
    return -EIO;
}

// A submission the layer does not expect: said once per boot.
static void fscache_report_unexpected_submission(struct fscache_object *object,
                                                 struct fscache_operation *op,
                                                 const struct fscache_state *ostate)
{
    static bool once_only;
    if (once_only)
        return;
    once_only = true;

    const char *comm = current->comm;
    pr_debug("[%-6.6s] unexpected submission OP%x [OBJ%x %s]\n", comm, op->debug_id,
             object->debug_id, object->state->name);
    pr_debug("[%-6.6s] objstate=%s [%s]\n", comm, object->state->name, ostate->name);
    pr_debug("[%-6.6s] objflags=%lx\n", comm, object->flags);
    pr_debug("[%-6.6s] objevent=%lx [%lx]\n", comm, object->events, object->event_mask);
    pr_debug("[%-6.6s] ops=%u inp=%u exc=%u\n", comm, object->n_ops, object->n_in_progress,
             object->n_exclusive);

    if (!list_empty(&object->pending_ops)) {
        unsigned n = 0;
        struct fscache_operation *p;
        list_for_each_entry(p, &object->pending_ops, pend_link) {
            FSCACHE_ASSERTCMP(p->object, ==, object);
            pr_debug("[%-6.6s] %p %p\n", comm, reinterpret_cast<void *>(p->processor),
                     reinterpret_cast<void *>(p->release));
            n++;
        }
        pr_debug("[%-6.6s] n=%u\n", comm, n);
    }
    dump_stack();
}

int fscache_submit_op(struct fscache_object *object, struct fscache_operation *op)
{
    fscache_submit_checks(object, op);

    vx::spin_guard g(object->lock);
    fscache_locked_checks(object, op);

    const struct fscache_state *ostate = object->state;
    smp_rmb();

    op->state = OP_PENDING;
    if (fscache_object_is_active(object)) {
        op->object = object;
        object->n_ops++;
        fscache_accept_op(object, op, object->n_exclusive > 0);
        return 0;
    }
    if (test_bit(OBJ_LOOKED_UP, &object->flags)) {
        op->object = object;
        object->n_ops++;
        fscache_queue_op(object, op);
        return 0;
    }
    if (!fscache_object_is_live(object)) {
        op->state = OP_CANCELLED;
        return -ENOBUFS;
    }
    if (!fscache_cache_is_broken(object->cache)) {
        fscache_report_unexpected_submission(object, op, ostate);
        FSCACHE_ASSERT(!fscache_object_is_active(object));
    }
    op->state = OP_CANCELLED;
    return -ENOBUFS;
}

void fscache_abort_object(struct fscache_object *object)
{
    fscache_raise_event(object, EV_ERROR);
}

void fscache_start_operations(struct fscache_object *object)
{
    bool stop = false;
    while (!list_empty(&object->pending_ops) && !stop) {
        struct fscache_operation *op =
            list_first_entry(&object->pending_ops, struct fscache_operation, pend_link);
        if (test_bit(OP_EXCLUSIVE, &op->flags)) {
            if (object->n_in_progress > 0)
                break;
            stop = true;
        }
        list_del_init(&op->pend_link);
        fscache_run_op(object, op);
        // The queue's reference; the submitter still holds its own.
        fscache_put_operation(op);
    }
    FSCACHE_ASSERTCMP(object->n_in_progress, <=, object->n_ops);
}

int fscache_cancel_op(struct fscache_operation *op, fscache_operation_cancel_t do_cancel)
{
    struct fscache_object *object = op->object;

    FSCACHE_ASSERTCMP(op->state, >=, OP_PENDING);
    FSCACHE_ASSERTCMP(op->state, !=, OP_CANCELLED);
    FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);

    vx::spin_guard g(object->lock);
    if (op->state != OP_PENDING)
        return -EBUSY;

    FSCACHE_ASSERT(!list_empty(&op->pend_link));
    list_del_init(&op->pend_link);
    if (do_cancel)
        do_cancel(op);
    op->state = OP_CANCELLED;
    if (test_bit(OP_EXCLUSIVE, &op->flags))
        object->n_exclusive--;
    if (test_and_clear_bit(OP_WAITING, &op->flags))
        wake_up_bit(&op->flags, OP_WAITING);
    fscache_put_operation(op);
    return 0;
}

void fscache_cancel_all_ops(struct fscache_object *object)
{
    spin_lock(&object->lock);
    while (!list_empty(&object->pending_ops)) {
        struct fscache_operation *op =
            list_first_entry(&object->pending_ops, struct fscache_operation, pend_link);
        list_del_init(&op->pend_link);

        FSCACHE_ASSERTCMP(op->state, ==, OP_PENDING);
        op->state = OP_CANCELLED;
        if (test_bit(OP_EXCLUSIVE, &op->flags))
            object->n_exclusive--;
        if (test_and_clear_bit(OP_WAITING, &op->flags))
            wake_up_bit(&op->flags, OP_WAITING);
        fscache_put_operation(op);
        __cond_resched_lock(&object->lock);
    }
    spin_unlock(&object->lock);
}

void fscache_op_complete(struct fscache_operation *op, bool cancelled)
{
    struct fscache_object *object = op->object;

    FSCACHE_ASSERTCMP(op->state, ==, OP_IN_PROGRESS);
    FSCACHE_ASSERTCMP(object->n_in_progress, >, 0);
    FSCACHE_ASSERTIFCMP(test_bit(OP_EXCLUSIVE, &op->flags), object->n_exclusive, >, 0);
    FSCACHE_ASSERTIFCMP(test_bit(OP_EXCLUSIVE, &op->flags), object->n_in_progress, ==, 1);

    vx::spin_guard g(object->lock);
    op->state = cancelled ? OP_CANCELLED : OP_COMPLETE;
    if (test_bit(OP_EXCLUSIVE, &op->flags))
        object->n_exclusive--;
    if (--object->n_in_progress == 0)
        fscache_start_operations(object);
}
EXPORT_SYMBOL(fscache_op_complete);

void fscache_put_operation(struct fscache_operation *op)
{
    FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);
    if (!atomic_dec_and_test(&op->usage))
        return;

    FSCACHE_ASSERTIFCMP(op->state != OP_COMPLETE, op->state, ==, OP_CANCELLED);
    op->state = OP_DEAD;

    if (op->release) {
        op->release(op);
        op->release = nullptr;
    }

    struct fscache_object *object = op->object;
    if (test_bit(OP_DEC_READ_CNT, &op->flags))
        atomic_dec(&object->n_reads);
    if (test_bit(OP_UNUSE_COOKIE, &op->flags))
        fscache_unuse_cookie(object->cookie);

    // The caller may hold the object's lock: never wait for it here.
    if (!spin_trylock(&object->lock)) {
        struct fscache_cache *cache = object->cache;
        spin_lock(&cache->op_gc_list_lock);
        list_add_tail(&op->pend_link, &cache->op_gc_list);
        spin_unlock(&cache->op_gc_list_lock);
        schedule_work(&cache->op_gc);
        return;
    }

    FSCACHE_ASSERTCMP(object->n_ops, >, 0);
    if (--object->n_ops == 0)
        fscache_raise_event(object, EV_CLEARED);
    spin_unlock(&object->lock);
    kfree(op);
}
EXPORT_SYMBOL(fscache_put_operation);

void fscache_operation_gc(struct work_struct *work)
{
    struct fscache_cache *cache = container_of(work, struct fscache_cache, op_gc);
    int count = 0;

    do {
        struct fscache_operation *op;
        {
            vx::spin_guard g(cache->op_gc_list_lock);
            if (list_empty(&cache->op_gc_list))
                break;
            op = list_first_entry(&cache->op_gc_list, struct fscache_operation, pend_link);
            list_del(&op->pend_link);
        }

        struct fscache_object *object = op->object;
        {
            vx::spin_guard g(object->lock);
            FSCACHE_ASSERTCMP(atomic_read(&op->usage), ==, 0);
            FSCACHE_ASSERTCMP(op->state, ==, OP_DEAD);
            FSCACHE_ASSERTCMP(object->n_ops, >, 0);
            if (--object->n_ops == 0)
                fscache_raise_event(object, EV_CLEARED);
        }
        kfree(op);
    } while (count++ < 20);

    if (!list_empty(&cache->op_gc_list))
        schedule_work(&cache->op_gc);
}

void fscache_op_work_func(struct work_struct *work)
{
    struct fscache_operation *op = container_of(work, struct fscache_operation, work);
    FSCACHE_ASSERT(op->processor != nullptr);
    op->processor(op);
    fscache_put_operation(op);
}

int fscache_wait_for_operation_activation(struct fscache_object *object,
                                          struct fscache_operation *op, atomic_t *stat_op_waits,
                                          atomic_t *stat_object_dead,
                                          fscache_operation_cancel_t do_cancel)
{
    if (test_bit(OP_WAITING, &op->flags)) {
        fscache_stat(stat_op_waits);
        if (out_of_line_wait_on_bit(&op->flags, OP_WAITING, bit_wait, TASK_INTERRUPTIBLE) != 0) {
            if (fscache_cancel_op(op, do_cancel) == 0)
                return -ERESTARTSYS;
            // Started or cancelled by someone else meanwhile: wait it out.
            out_of_line_wait_on_bit(&op->flags, OP_WAITING, bit_wait, TASK_UNINTERRUPTIBLE);
        }
    }

    if (op->state == OP_CANCELLED)
        return -ENOBUFS;

    if (fscache_object_is_dead(object)) {
        fscache_stat(stat_object_dead);
        pr_err("FS-Cache: %s() = -ENOBUFS [obj dead %d]\n",
               "fscache_wait_for_operation_activation", op->state);
        if (fscache_cancel_op(op, do_cancel) != 0)
            fscache_op_complete(op, true);
        return -ENOBUFS;
    }
    return 0;
}

}  // extern "C"
