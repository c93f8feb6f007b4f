// The object state machine: each object of a cache is driven through
// initialisation, lookup, availability, update, invalidation and death by
// a table of states run from the "fscache_object" workqueue whenever an
// event it waits for is raised.
#include "internal.h"
#include <vexlo/jiffies.h>
#include <vexlo/module.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>

extern "C" {

atomic_t fscache_object_debug_id;

static const struct fscache_state *fscache_abort_initialisation(struct fscache_object *, int);
static const struct fscache_state *fscache_kill_dependents(struct fscache_object *, int);
static const struct fscache_state *fscache_drop_object(struct fscache_object *, int);
static const struct fscache_state *fscache_initialise_object(struct fscache_object *, int);
static const struct fscache_state *fscache_invalidate_object(struct fscache_object *, int);
static const struct fscache_state *fscache_jumpstart_dependents(struct fscache_object *, int);
static const struct fscache_state *fscache_kill_object(struct fscache_object *, int);
static const struct fscache_state *fscache_lookup_failure(struct fscache_object *, int);
static const struct fscache_state *fscache_look_up_object(struct fscache_object *, int);
static const struct fscache_state *fscache_object_available(struct fscache_object *, int);
static const struct fscache_state *fscache_parent_ready(struct fscache_object *, int);
static const struct fscache_state *fscache_update_object(struct fscache_object *, int);

#define EVB(e) (1UL << (e))

// The states. Work states run a function; wait states list transitions.
extern const struct fscache_state fscache_osm_INIT_OBJECT, fscache_osm_PARENT_READY,
    fscache_osm_ABORT_INIT, fscache_osm_LOOK_UP_OBJECT, fscache_osm_OBJECT_AVAILABLE,
    fscache_osm_JUMPSTART_DEPS, fscache_osm_INVALIDATE_OBJECT, fscache_osm_UPDATE_OBJECT,
    fscache_osm_LOOKUP_FAILURE, fscache_osm_KILL_OBJECT, fscache_osm_KILL_DEPENDENTS,
    fscache_osm_DROP_OBJECT, fscache_osm_OBJECT_DEAD, fscache_osm_WAIT_FOR_INIT,
    fscache_osm_WAIT_FOR_PARENT, fscache_osm_WAIT_FOR_CMD, fscache_osm_WAIT_FOR_CLEARANCE;

#define WORK_STATE(n, sn, f) const struct fscache_state fscache_osm_##n = {#n, sn, f, nullptr}
#define WAIT_STATE(n, sn, t) const struct fscache_state fscache_osm_##n = {#n, sn, nullptr, t}

static const struct fscache_transition fscache_osm_wait_for_init_t[] = {
    {EVB(EV_NEW_CHILD), &fscache_osm_INIT_OBJECT},
    {0, nullptr},
};
static const struct fscache_transition fscache_osm_wait_for_parent_t[] = {
    {EVB(EV_PARENT_READY), &fscache_osm_PARENT_READY},
    {0, nullptr},
};
static const struct fscache_transition fscache_osm_wait_for_cmd_t[] = {
    {EVB(EV_INVALIDATE), &fscache_osm_INVALIDATE_OBJECT},
    {EVB(EV_UPDATE), &fscache_osm_UPDATE_OBJECT},
    {EVB(EV_NEW_CHILD), &fscache_osm_JUMPSTART_DEPS},
    {0, nullptr},
};
static const struct fscache_transition fscache_osm_wait_for_clearance_t[] = {
    {EVB(EV_CLEARED), &fscache_osm_KILL_OBJECT},
    {0, nullptr},
};

WORK_STATE(INIT_OBJECT, "INIT", fscache_initialise_object);
WORK_STATE(PARENT_READY, "PRDY", fscache_parent_ready);
WORK_STATE(ABORT_INIT, "ABRT", fscache_abort_initialisation);
WORK_STATE(LOOK_UP_OBJECT, "LOOK", fscache_look_up_object);
WORK_STATE(OBJECT_AVAILABLE, "AVBL", fscache_object_available);
WORK_STATE(JUMPSTART_DEPS, "JUMP", fscache_jumpstart_dependents);
WORK_STATE(INVALIDATE_OBJECT, "INVL", fscache_invalidate_object);
WORK_STATE(UPDATE_OBJECT, "UPDT", fscache_update_object);
WORK_STATE(LOOKUP_FAILURE, "LCFL", fscache_lookup_failure);
WORK_STATE(KILL_OBJECT, "KILL", fscache_kill_object);
WORK_STATE(KILL_DEPENDENTS, "KDEP", fscache_kill_dependents);
WORK_STATE(DROP_OBJECT, "DROP", fscache_drop_object);
WORK_STATE(OBJECT_DEAD, "DEAD", reinterpret_cast<fscache_state_work_t>(2UL));
WAIT_STATE(WAIT_FOR_INIT, "?INI", fscache_osm_wait_for_init_t);
WAIT_STATE(WAIT_FOR_PARENT, "?PRN", fscache_osm_wait_for_parent_t);
WAIT_STATE(WAIT_FOR_CMD, "?CMD", fscache_osm_wait_for_cmd_t);
WAIT_STATE(WAIT_FOR_CLEARANCE, "?CLR", fscache_osm_wait_for_clearance_t);

// Out-of-band tables: an error or a kill leaves the current phase at once.
static const struct fscache_transition fscache_osm_init_oob[] = {
    {EVB(EV_ERROR) | EVB(EV_KILL), &fscache_osm_ABORT_INIT},
    {0, nullptr},
};
static const struct fscache_transition fscache_osm_lookup_oob[] = {
    {EVB(EV_ERROR) | EVB(EV_KILL), &fscache_osm_LOOKUP_FAILURE},
    {0, nullptr},
};
static const struct fscache_transition fscache_osm_run_oob[] = {
    {EVB(EV_ERROR) | EVB(EV_KILL), &fscache_osm_KILL_OBJECT},
    {0, nullptr},
};

static inline bool fscache_state_is_terminal(const struct fscache_state *s)
{
    return s == &fscache_osm_OBJECT_DEAD;
}

static unsigned long fscache_table_mask(const struct fscache_transition *t)
{
    unsigned long mask = 0;
    for (; t->events; t++)
        mask |= t->events;
    return mask;
}

// The highest pending event of a transition's mask.
static int fscache_pick_event(unsigned long events)
{
    return static_cast<int>(fls(static_cast<unsigned>(events))) - 1;
}

static void fscache_object_put_ref(struct fscache_object *object)
{
    object->cache->ops->put_object_ref(object);
}

// Follow an object's states until it must wait again.
static void fscache_object_sm_dispatcher(struct fscache_object *object)
{
    const struct fscache_transition *t;
    const struct fscache_state *state, *new_state;
    unsigned long events, event_mask;
    int event = -1;

    event_mask = object->event_mask;
restart:
    object->event_mask = 0;
    state = object->state;
restart_masked:
    events = object->events;

    if (events & object->oob_event_mask) {
        for (t = object->oob_table; t->events; t++) {
            if (events & t->events) {
                state = t->transit_to;
                FSCACHE_ASSERT(state->work != nullptr);
                event = fscache_pick_event(events & t->events);
                clear_bit(event, &object->oob_event_mask);
                clear_bit(event, &object->events);
                goto execute_work_state;
            }
        }
    }

    if (!state->work) {
        if (events & event_mask) {
            for (t = state->transitions; t->events; t++) {
                if (events & t->events) {
                    new_state = t->transit_to;
                    event = fscache_pick_event(events & t->events);
                    clear_bit(event, &object->events);
                    object->state = state = new_state;
                    goto execute_work_state;
                }
            }
            // The mask named an event no transition takes.
            BUG();
        }
        goto unmask_events;
    }

execute_work_state:
    new_state = state->work(object, event);
    event = -1;
    if (new_state == nullptr) {
        // No transition: run again later from the back of the queue.
        fscache_enqueue_object(object);
        event_mask = object->oob_event_mask;
        goto unmask_events;
    }

    object->state = state = new_state;
    if (fscache_state_is_terminal(state))
        return;
    if (state->work)
        goto restart_masked;

    event_mask = object->oob_event_mask | fscache_table_mask(state->transitions);

unmask_events:
    object->event_mask = event_mask;
    smp_mb();
    events = object->events;
    if (events & event_mask)
        goto restart;
}

void fscache_object_work_func(struct work_struct *work)
{
    struct fscache_object *object = container_of(work, struct fscache_object, work);
    fscache_object_sm_dispatcher(object);
    fscache_object_put_ref(object);
}

void fscache_object_init(struct fscache_object *object, struct fscache_cookie *cookie,
                         struct fscache_cache *cache)
{
    atomic_inc(&cache->object_count);

    object->state = &fscache_osm_WAIT_FOR_INIT;
    object->oob_table = fscache_osm_init_oob;
    object->flags = 1UL << OBJ_LIVE;
    spin_lock_init(&object->lock);
    INIT_LIST_HEAD(&object->cache_link);
    INIT_HLIST_NODE(&object->cookie_link);
    INIT_WORK(&object->work, fscache_object_work_func);
    INIT_LIST_HEAD(&object->dependents);
    INIT_LIST_HEAD(&object->dep_link);
    INIT_LIST_HEAD(&object->pending_ops);
    object->n_children = 0;
    object->n_ops = object->n_in_progress = object->n_exclusive = 0;
    object->events = 0;
    object->store_limit = 0;
    object->store_limit_l = 0;
    object->cache = cache;
    object->cookie = cookie;
    object->parent = nullptr;

    object->oob_event_mask = fscache_table_mask(fscache_osm_init_oob);
    object->event_mask =
        object->oob_event_mask | fscache_table_mask(object->state->transitions);
}
EXPORT_SYMBOL(fscache_object_init);

// A child's lookup has ended: the parent counts one operation fewer.
static void fscache_done_parent_op(struct fscache_object *object)
{
    struct fscache_object *parent = object->parent;
    vx::spin_guard g(parent->lock);
    parent->n_obj_ops--;
    parent->n_ops--;
    if (parent->n_ops == 0)
        fscache_raise_event(parent, EV_CLEARED);
}

static const struct fscache_state *fscache_initialise_object(struct fscache_object *object, int)
{
    FSCACHE_ASSERT(list_empty(&object->dep_link));

    struct fscache_object *parent = object->parent;
    if (!parent || !fscache_object_is_live(parent))
        return &fscache_osm_DROP_OBJECT;
    if (fscache_object_is_available(parent))
        return &fscache_osm_PARENT_READY;

    bool success = false;
    {
        vx::spin_guard g(parent->lock);
        if (fscache_object_is_live(parent) && object->cache->ops->get_object_ref(object)) {
            list_add(&object->dep_link, &parent->dependents);
            success = true;
        }
    }
    if (!success)
        return &fscache_osm_DROP_OBJECT;

    fscache_raise_event(parent, EV_NEW_CHILD);
    return &fscache_osm_WAIT_FOR_PARENT;
}

static const struct fscache_state *fscache_parent_ready(struct fscache_object *object, int)
{
    struct fscache_object *parent = object->parent;
    FSCACHE_ASSERT(parent != nullptr);

    {
        vx::spin_guard g(parent->lock);
        parent->n_ops++;
        parent->n_obj_ops++;
        object->lookup_start = jiffies;
    }
    return &fscache_osm_LOOK_UP_OBJECT;
}

static const struct fscache_state *fscache_look_up_object(struct fscache_object *object, int)
{
    struct fscache_cookie *cookie = object->cookie;
    struct fscache_object *parent = object->parent;

    object->oob_table = fscache_osm_lookup_oob;

    FSCACHE_ASSERT(parent != nullptr);
    FSCACHE_ASSERTCMP(parent->n_ops, >, 0);
    FSCACHE_ASSERTCMP(parent->n_obj_ops, >, 0);
    FSCACHE_ASSERT(fscache_object_is_available(parent));

    if (!fscache_object_is_live(parent) || fscache_cache_is_broken(object->cache) ||
        !atomic_inc_not_zero(&cookie->n_active))
        return &fscache_osm_LOOKUP_FAILURE;

    int ret = object->cache->ops->lookup_object(object);
    fscache_unuse_cookie(cookie);

    if (ret == -ETIMEDOUT)
        return nullptr;  // requeued: the back end asked to be retried
    if (ret < 0)
        return &fscache_osm_LOOKUP_FAILURE;
    return &fscache_osm_OBJECT_AVAILABLE;
}

// Only the first of the back end's two lookup reports counts: it settles
// whether the cookie has data and releases a waiting acquirer.
static void fscache_lookup_finished(struct fscache_object *object, bool negative)
{
    struct fscache_cookie *cookie = object->cookie;
    if (test_and_set_bit(OBJ_LOOKED_UP, &object->flags))
        return;
    if (negative)
        set_bit(CK_NO_DATA, &cookie->flags);
    else
        clear_bit(CK_NO_DATA, &cookie->flags);
    clear_bit(CK_UNAVAILABLE, &cookie->flags);
    clear_bit_unlock(CK_LOOKUP_PENDING, &cookie->flags);
    smp_mb();
    wake_up_bit(&cookie->flags, CK_LOOKUP_PENDING);
}

void fscache_object_lookup_negative(struct fscache_object *object)
{
    fscache_lookup_finished(object, true);
}
EXPORT_SYMBOL(fscache_object_lookup_negative);

void fscache_obtained_object(struct fscache_object *object)
{
    fscache_lookup_finished(object, false);
    set_bit(OBJ_AVAILABLE, &object->flags);
}
EXPORT_SYMBOL(fscache_obtained_object);

static const struct fscache_state *fscache_object_available(struct fscache_object *object, int)
{
    object->oob_table = fscache_osm_run_oob;

    {
        vx::spin_guard g(object->lock);
        fscache_done_parent_op(object);
        if (object->n_in_progress == 0) {
            if (object->n_ops > 0) {
                FSCACHE_ASSERTCMP(object->n_ops, >=, object->n_obj_ops);
                fscache_start_operations(object);
            } else {
                FSCACHE_ASSERT(list_empty(&object->pending_ops));
            }
        }
    }

    object->cache->ops->lookup_done(object);
    return &fscache_osm_JUMPSTART_DEPS;
}

static const struct fscache_state *fscache_jumpstart_dependents(struct fscache_object *object,
                                                                int)
{
    if (!fscache_enqueue_dependents(object, EV_PARENT_READY))
        return nullptr;
    return &fscache_osm_WAIT_FOR_CMD;
}

static const struct fscache_state *fscache_lookup_failure(struct fscache_object *object, int)
{
    struct fscache_cookie *cookie = object->cookie;

    object->oob_event_mask = 0;
    object->cache->ops->lookup_done(object);

    set_bit(CK_UNAVAILABLE, &cookie->flags);
    if (test_and_clear_bit(CK_LOOKUP_PENDING, &cookie->flags))
        wake_up_bit(&cookie->flags, CK_LOOKUP_PENDING);

    fscache_done_parent_op(object);
    return &fscache_osm_KILL_OBJECT;
}

static const struct fscache_state *fscache_abort_initialisation(struct fscache_object *object,
                                                                int)
{
    object->oob_event_mask = 0;
    if (!list_empty(&object->dep_link)) {
        // Still listed on the parent: leave its dependents.
        vx::spin_guard g(object->parent->lock);
        list_del_init(&object->dep_link);
    }
    return &fscache_osm_KILL_OBJECT;
}

static const struct fscache_state *fscache_kill_object(struct fscache_object *object, int)
{
    clear_bit(OBJ_LIVE, &object->flags);
    object->oob_event_mask = 0;

    if (list_empty(&object->dependents) && object->n_ops == 0 && object->n_children == 0)
        return &fscache_osm_DROP_OBJECT;

    if (object->n_in_progress == 0) {
        vx::spin_guard g(object->lock);
        if (object->n_ops > 0 && object->n_in_progress == 0)
            fscache_start_operations(object);
    }

    if (!list_empty(&object->dependents))
        return &fscache_osm_KILL_DEPENDENTS;
    return &fscache_osm_WAIT_FOR_CLEARANCE;
}

static const struct fscache_state *fscache_kill_dependents(struct fscache_object *object, int)
{
    if (!fscache_enqueue_dependents(object, EV_KILL))
        return nullptr;
    return &fscache_osm_WAIT_FOR_CLEARANCE;
}

static const struct fscache_state *fscache_drop_object(struct fscache_object *object, int)
{
    struct fscache_object *parent = object->parent;
    struct fscache_cookie *cookie = object->cookie;
    struct fscache_cache *cache = object->cache;

    FSCACHE_ASSERT(cookie != nullptr);
    FSCACHE_ASSERT(!hlist_unhashed(&object->cookie_link));

    bool awaken = false;
    {
        vx::spin_guard g(cookie->lock);
        hlist_del_init(&object->cookie_link);
        if (hlist_empty(&cookie->backing_objects) &&
            test_and_clear_bit(CK_INVALIDATING, &cookie->flags))
            awaken = true;
    }
    if (awaken)
        wake_up_bit(&cookie->flags, CK_INVALIDATING);

    // A last child raising EV_CLEARED under our lock has finished.
    spin_lock(&object->lock);
    spin_unlock(&object->lock);

    spin_lock(&cache->object_list_lock);
    list_del_init(&object->cache_link);
    spin_unlock(&cache->object_list_lock);

    cache->ops->drop_object(object);

    if (parent) {
        vx::spin_guard g(parent->lock);
        parent->n_children--;
        if (parent->n_children == 0)
            fscache_raise_event(parent, EV_CLEARED);
        object->parent = nullptr;
    }

    fscache_object_put_ref(object);
    return &fscache_osm_OBJECT_DEAD;
}

static const struct fscache_state *fscache_update_object(struct fscache_object *object, int)
{
    object->cache->ops->update_object(object);
    return &fscache_osm_WAIT_FOR_CMD;
}

static const struct fscache_state *fscache_invalidate_object(struct fscache_object *object, int)
{
    struct fscache_cookie *cookie = object->cookie;

    if (!atomic_inc_not_zero(&cookie->n_active)) {
        // The cookie is going: nothing of its data may be touched.
        FSCACHE_ASSERT(cookie->stores.rnode == nullptr);
        set_bit(OBJ_RETIRE, &object->flags);
        return &fscache_osm_KILL_OBJECT;
    }

    fscache_invalidate_writes(cookie);
    clear_bit(OBJ_PENDING_WRITE, &object->flags);
    fscache_cancel_all_ops(object);

    auto *op = static_cast<struct fscache_operation *>(kzalloc(sizeof(struct fscache_operation), GFP_KERNEL));
    if (!op) {
        clear_bit(OBJ_LIVE, &object->flags);
        fscache_unuse_cookie(cookie);
        return &fscache_osm_KILL_OBJECT;
    }

    fscache_operation_init(op, object->cache->ops->invalidate_object, nullptr);
    op->flags = OP_ASYNC | (1UL << OP_EXCLUSIVE) | (1UL << OP_UNUSE_COOKIE);

    {
        vx::spin_guard g(cookie->lock);
        if (fscache_submit_exclusive_op(object, op) < 0) {
            clear_bit(OBJ_LIVE, &object->flags);
            // Released below, outside the lock.
            op->flags &= ~(1UL << OP_UNUSE_COOKIE);
            goto submit_op_failed;
        }
    }
    fscache_put_operation(op);

    // New reads and writes now queue behind the exclusive operation.
    set_bit(CK_NO_DATA, &cookie->flags);
    if (test_and_clear_bit(CK_INVALIDATING, &cookie->flags))
        wake_up_bit(&cookie->flags, CK_INVALIDATING);
    return &fscache_osm_UPDATE_OBJECT;

submit_op_failed:
    fscache_unuse_cookie(cookie);
    kfree(op);
    return &fscache_osm_KILL_OBJECT;
}

bool fscache_enqueue_object(struct fscache_object *object)
{
    if (!object->cache->ops->get_object_ref(object))
        return false;

    if (queue_work(fscache_object_wq, &object->work)) {
        if (workqueue_congested(raw_smp_processor_id(), fscache_object_wq))
            wake_up(&fscache_object_cong_wait[raw_smp_processor_id()]);
        return true;
    }
    fscache_object_put_ref(object);
    return false;
}

bool fscache_object_sleep_till_congested(signed long *timeoutp)
{
    int cpu = raw_smp_processor_id();
    wait_queue_head_t *cong_wq = &fscache_object_cong_wait[cpu];
    DEFINE_WAIT(wait);

    if (workqueue_congested(cpu, fscache_object_wq))
        return true;

    add_wait_queue_exclusive(cong_wq, &wait);
    if (!workqueue_congested(cpu, fscache_object_wq)) {
        set_current_state(TASK_INTERRUPTIBLE);
        *timeoutp = schedule_timeout(*timeoutp);
        __set_current_state(TASK_RUNNING);
    }
    finish_wait(cong_wq, &wait);

    return workqueue_congested(raw_smp_processor_id(), fscache_object_wq);
}
EXPORT_SYMBOL(fscache_object_sleep_till_congested);

// Raise an event on the dependents in batches, stopping when we should yield.
bool fscache_enqueue_dependents(struct fscache_object *object, int event)
{
    if (list_empty(&object->dependents))
        return true;

    bool ret = true;
    vx::spin_guard g(object->lock);
    while (!list_empty(&object->dependents)) {
        struct fscache_object *dep =
            list_first_entry(&object->dependents, struct fscache_object, dep_link);
        list_del_init(&dep->dep_link);
        fscache_raise_event(dep, static_cast<unsigned>(event));
        fscache_object_put_ref(dep);
        if (!list_empty(&object->dependents) && need_resched()) {
            ret = false;
            break;
        }
    }
    return ret;
}

enum fscache_checkaux fscache_check_aux(struct fscache_object *object, const void *data,
                                        u16 datalen)
{
    if (!object->cookie->def->check_aux)
        return AUX_OKAY;

    enum fscache_checkaux result =
        object->cookie->def->check_aux(object->cookie->netfs_data, data, datalen);
    switch (result) {
    case AUX_OKAY:
    case AUX_NEEDS_UPDATE:
    case AUX_OBSOLETE:
        return result;
    default:
        BUG();
    }
    return AUX_OBSOLETE;
}
EXPORT_SYMBOL(fscache_check_aux);

void fscache_object_destroy(struct fscache_object *object)
{
    struct fscache_cookie *cookie = object->cookie;
    if (!cookie)
        return;
    BUG_ON(atomic_read(&cookie->usage) <= 0);
    if (atomic_dec_and_test(&cookie->usage))
        __fscache_cookie_put(cookie);
    object->cookie = nullptr;
}
EXPORT_SYMBOL(fscache_object_destroy);

}  // extern "C"
