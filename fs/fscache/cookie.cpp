// Cookies: a network file system's handles on its indexes and files.
// Acquiring a data cookie makes objects for it and its ancestors in the
// chosen cache and starts their state machines; the rest switches caching
// on and off, passes on updates and invalidation, and gives cookies up.
#include "internal.h"
#include <vexlo/module.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

extern "C" {

struct kmem_cache *fscache_cookie_jar;

void fscache_cookie_init_once(void *data)
{
    auto *cookie = static_cast<struct fscache_cookie *>(data);
    memset(cookie, 0, sizeof(*cookie));
    spin_lock_init(&cookie->lock);
    spin_lock_init(&cookie->stores_lock);
    INIT_HLIST_HEAD(&cookie->backing_objects);
}

static void fscache_wait_on_bit(unsigned long *word, int bit)
{
    if (test_bit(bit, word))
        out_of_line_wait_on_bit(word, bit, bit_wait, TASK_UNINTERRUPTIBLE);
}

static void fscache_lock_enable(struct fscache_cookie *cookie)
{
    if (test_and_set_bit_lock(CK_ENABLE_LOCK, &cookie->flags))
        out_of_line_wait_on_bit_lock(&cookie->flags, CK_ENABLE_LOCK, bit_wait,
                                     TASK_UNINTERRUPTIBLE);
}

static void fscache_unlock_enable(struct fscache_cookie *cookie)
{
    clear_bit_unlock(CK_ENABLE_LOCK, &cookie->flags);
    smp_mb();
    wake_up_bit(&cookie->flags, CK_ENABLE_LOCK);
}

static void fscache_set_store_limit(struct fscache_object *object, loff_t i_size)
{
    object->store_limit_l = i_size;
    object->store_limit = static_cast<unsigned long>(i_size >> PAGE_SHIFT);
    if (i_size & ~PAGE_MASK)
        object->store_limit++;
}

static int fscache_alloc_object(struct fscache_cache *cache, struct fscache_cookie *cookie);
static int fscache_attach_object(struct fscache_cookie *cookie, struct fscache_object *object);

// Make (or find) the cookie's object in a cache, and its ancestors' first.
static int fscache_alloc_object(struct fscache_cache *cache, struct fscache_cookie *cookie)
{
    {
        vx::spin_guard g(cookie->lock);
        struct fscache_object *object;
        hlist_for_each_entry(object, &cookie->backing_objects, cookie_link) {
            if (object->cache == cache) {
                if (!fscache_object_is_live(object) && fscache_cache_is_broken(cache))
                    return -ENOBUFS;
                return 0;
            }
        }
    }

    struct fscache_object *object = cache->ops->alloc_object(cache, cookie);
    if (IS_ERR(object))
        return static_cast<int>(PTR_ERR(object));
    object->debug_id = atomic_inc_return(&fscache_object_debug_id);

    int ret = fscache_alloc_object(cache, cookie->parent);
    if (ret < 0) {
        cache->ops->put_object_ref(object);
        return ret;
    }

    ret = fscache_attach_object(cookie, object);
    if (ret < 0) {
        cache->ops->put_object_ref(object);
        return ret;
    }
    return 0;
}

static int fscache_attach_object(struct fscache_cookie *cookie, struct fscache_object *object)
{
    struct fscache_cache *cache = object->cache;

    vx::spin_guard g(cookie->lock);

    // Another thread may have attached an object of this cache meanwhile.
    struct fscache_object *p;
    hlist_for_each_entry(p, &cookie->backing_objects, cookie_link) {
        if (p->cache == cache)
            goto cant_attach_object;
    }

    {
        vx::spin_guard gp(cookie->parent->lock);
        hlist_for_each_entry(p, &cookie->parent->backing_objects, cookie_link) {
            if (p->cache == cache) {
                // A dying parent: the new object goes unused.
                if (!fscache_object_is_live(p))
                    goto cant_attach_object;
                object->parent = p;
                spin_lock(&p->lock);
                p->n_children++;
                spin_unlock(&p->lock);
                break;
            }
        }
    }

    spin_lock(&cache->object_list_lock);
    if (list_empty(&object->cache_link))
        list_add(&object->cache_link, &cache->object_list);
    spin_unlock(&cache->object_list_lock);

    object->cookie = cookie;
    atomic_inc(&cookie->usage);
    hlist_add_head(&object->cookie_link, &cookie->backing_objects);
    return 0;

cant_attach_object:
    // The caller goes on with whatever is attached: still a success.
    cache->ops->put_object_ref(object);
    return 0;
}

// Set a data cookie going in a cache: objects down the chain and a lookup.
static int fscache_acquire_non_index_cookie(struct fscache_cookie *cookie)
{
    set_bit(CK_UNAVAILABLE, &cookie->flags);

    down_read(&fscache_addremove_sem);

    if (list_empty(&fscache_cache_list)) {
        up_read(&fscache_addremove_sem);
        return 0;
    }

    struct fscache_cache *cache = fscache_select_cache_for_object(cookie->parent);
    if (!cache) {
        up_read(&fscache_addremove_sem);
        return -ENOMEDIUM;
    }

    set_bit(CK_LOOKUP_PENDING, &cookie->flags);

    int ret = fscache_alloc_object(cache, cookie);
    if (ret < 0) {
        up_read(&fscache_addremove_sem);
        return ret;
    }

    u64 i_size = 0;
    cookie->def->get_attr(cookie->netfs_data, &i_size);

    {
        vx::spin_guard g(cookie->lock);
        if (hlist_empty(&cookie->backing_objects)) {
            up_read(&fscache_addremove_sem);
            return -ENOBUFS;
        }
        struct fscache_object *object =
            hlist_entry(cookie->backing_objects.first, struct fscache_object, cookie_link);
        fscache_set_store_limit(object, static_cast<loff_t>(i_size));
        fscache_raise_event(object, EV_NEW_CHILD);
    }

    if (!fscache_defer_lookup) {
        fscache_wait_on_bit(&cookie->flags, CK_LOOKUP_PENDING);
        if (test_bit(CK_UNAVAILABLE, &cookie->flags)) {
            up_read(&fscache_addremove_sem);
            return -ENOBUFS;
        }
    }

    up_read(&fscache_addremove_sem);
    return 0;
}

struct fscache_cookie *__fscache_acquire_cookie(struct fscache_cookie *parent,
                                                const struct fscache_cookie_def *def,
                                                void *netfs_data, bool enable)
{
    BUG_ON(!def);
    if (!parent)
        return nullptr;
    BUG_ON(!def->name[0]);
    BUG_ON(!def->get_key);
    BUG_ON(def->type == FSCACHE_COOKIE_TYPE_INDEX &&
           parent->def->type != FSCACHE_COOKIE_TYPE_INDEX);

    auto *cookie =
        static_cast<struct fscache_cookie *>(kmem_cache_alloc(fscache_cookie_jar, GFP_KERNEL));
    if (!cookie)
        return nullptr;

    atomic_set(&cookie->usage, 1);
    atomic_set(&cookie->n_children, 0);
    atomic_set(&cookie->n_active, 1);
    atomic_inc(&parent->usage);
    atomic_inc(&parent->n_children);

    cookie->def = def;
    cookie->parent = parent;
    cookie->netfs_data = netfs_data;
    cookie->flags = 1UL << CK_NO_DATA;
    INIT_RADIX_TREE(&cookie->stores, GFP_NOFS & ~__GFP_WAIT);

    if (!enable)
        return cookie;

    if (cookie->def->type == FSCACHE_COOKIE_TYPE_INDEX) {
        set_bit(CK_ENABLED, &cookie->flags);
        return cookie;
    }

    if (fscache_acquire_non_index_cookie(cookie) == 0) {
        set_bit(CK_ENABLED, &cookie->flags);
        return cookie;
    }

    // A failed lookup leaves a dying object holding the cookie: drop only
    // our reference, and let the object's end free the record.
    atomic_dec(&parent->n_children);
    if (atomic_dec_and_test(&cookie->usage))
        __fscache_cookie_put(cookie);
    return nullptr;
}
EXPORT_SYMBOL(__fscache_acquire_cookie);

void __fscache_enable_cookie(struct fscache_cookie *cookie, bool (*can_enable)(void *data),
                             void *data)
{
    fscache_lock_enable(cookie);

    if (!test_bit(CK_ENABLED, &cookie->flags) && !(can_enable && !can_enable(data))) {
        if (cookie->def->type == FSCACHE_COOKIE_TYPE_INDEX) {
            set_bit(CK_ENABLED, &cookie->flags);
        } else {
            // An earlier disable may still be disposing of the objects.
            fscache_wait_on_bit(&cookie->flags, CK_INVALIDATING);
            if (fscache_acquire_non_index_cookie(cookie) == 0)
                set_bit(CK_ENABLED, &cookie->flags);
        }
    }

    fscache_unlock_enable(cookie);
}
EXPORT_SYMBOL(__fscache_enable_cookie);

void __fscache_disable_cookie(struct fscache_cookie *cookie, bool retire)
{
    FSCACHE_ASSERTCMP(atomic_read(&cookie->n_active), >, 0);

    if (atomic_read(&cookie->n_children) != 0) {
        pr_err("FS-Cache: Cookie '%s' still has children\n", cookie->def->name);
        BUG();
    }

    fscache_lock_enable(cookie);
    if (!test_and_clear_bit(CK_ENABLED, &cookie->flags)) {
        fscache_unlock_enable(cookie);
        return;
    }

    // From here on CK_INVALIDATING marks the disposal of the objects.
    fscache_wait_on_bit(&cookie->flags, CK_INVALIDATING);
    set_bit(CK_INVALIDATING, &cookie->flags);

    bool awaken = false;
    {
        vx::spin_guard g(cookie->lock);
        struct fscache_object *object;
        hlist_for_each_entry(object, &cookie->backing_objects, cookie_link) {
            if (retire)
                set_bit(OBJ_RETIRE, &object->flags);
            fscache_raise_event(object, EV_KILL);
        }
        if (hlist_empty(&cookie->backing_objects) &&
            test_and_clear_bit(CK_INVALIDATING, &cookie->flags))
            awaken = true;
    }
    if (awaken)
        wake_up_bit(&cookie->flags, CK_INVALIDATING);

    // Let every in-flight read, write and check finish.
    if (!atomic_dec_and_test(&cookie->n_active))
        out_of_line_wait_on_atomic_t(&cookie->n_active, fscache_wait_atomic_t,
                                     TASK_UNINTERRUPTIBLE);

    if (!test_bit(CK_RELINQUISHED, &cookie->flags)) {
        atomic_inc(&cookie->n_active);
        set_bit(CK_NO_DATA, &cookie->flags);
    }

    fscache_unlock_enable(cookie);
}
EXPORT_SYMBOL(__fscache_disable_cookie);

void __fscache_relinquish_cookie(struct fscache_cookie *cookie, bool retire)
{
    if (!cookie)
        return;

    set_bit(CK_RELINQUISHED, &cookie->flags);
    __fscache_disable_cookie(cookie, retire);

    cookie->netfs_data = nullptr;
    cookie->def = nullptr;
    BUG_ON(cookie->stores.rnode);

    if (cookie->parent) {
        FSCACHE_ASSERTCMP(atomic_read(&cookie->parent->usage), >, 0);
        FSCACHE_ASSERTCMP(atomic_read(&cookie->parent->n_children), >, 0);
        atomic_dec(&cookie->parent->n_children);
    }

    FSCACHE_ASSERTCMP(atomic_read(&cookie->usage), >, 0);
    if (atomic_dec_and_test(&cookie->usage))
        __fscache_cookie_put(cookie);
}
EXPORT_SYMBOL(__fscache_relinquish_cookie);

void __fscache_cookie_put(struct fscache_cookie *cookie)
{
    for (;;) {
        struct fscache_cookie *parent = cookie->parent;
        BUG_ON(!hlist_empty(&cookie->backing_objects));
        kmem_cache_free(fscache_cookie_jar, cookie);

        if (!parent)
            break;
        cookie = parent;
        BUG_ON(atomic_read(&cookie->usage) <= 0);
        if (!atomic_dec_and_test(&cookie->usage))
            break;
    }
}
EXPORT_SYMBOL(__fscache_cookie_put);

void __fscache_update_cookie(struct fscache_cookie *cookie)
{
    if (!cookie)
        return;
    BUG_ON(!cookie->def->get_aux);

    vx::spin_guard g(cookie->lock);
    if (test_bit(CK_ENABLED, &cookie->flags)) {
        struct fscache_object *object;
        hlist_for_each_entry(object, &cookie->backing_objects, cookie_link)
            fscache_raise_event(object, EV_UPDATE);
    }
}
EXPORT_SYMBOL(__fscache_update_cookie);

void __fscache_invalidate(struct fscache_cookie *cookie)
{
    FSCACHE_ASSERTCMP(cookie->def->type, ==, FSCACHE_COOKIE_TYPE_DATAFILE);
    BUG_ON(!cookie->def->get_aux);

    if (!hlist_empty(&cookie->backing_objects)) {
        vx::spin_guard g(cookie->lock);
        if (test_bit(CK_ENABLED, &cookie->flags) && !hlist_empty(&cookie->backing_objects) &&
            !test_and_set_bit(CK_INVALIDATING, &cookie->flags)) {
            struct fscache_object *object =
                hlist_entry(cookie->backing_objects.first, struct fscache_object, cookie_link);
            if (fscache_object_is_live(object))
                fscache_raise_event(object, EV_INVALIDATE);
        }
    }
}
EXPORT_SYMBOL(__fscache_invalidate);

void __fscache_wait_on_invalidate(struct fscache_cookie *cookie)
{
    fscache_wait_on_bit(&cookie->flags, CK_INVALIDATING);
}
EXPORT_SYMBOL(__fscache_wait_on_invalidate);

int __fscache_check_consistency(struct fscache_cookie *cookie)
{
    FSCACHE_ASSERTCMP(cookie->def->type, ==, FSCACHE_COOKIE_TYPE_DATAFILE);

    if (fscache_wait_for_deferred_lookup(cookie) < 0)
        return -ERESTARTSYS;

    if (hlist_empty(&cookie->backing_objects))
        return 0;

    auto *op = static_cast<struct fscache_operation *>(
        kzalloc(sizeof(struct fscache_operation), GFP_NOIO | __GFP_NOMEMALLOC | __GFP_NORETRY));
    if (!op)
        return -ENOMEM;

    fscache_operation_init(op, nullptr, nullptr);
    op->flags = OP_MYTHREAD | (1UL << OP_WAITING) | (1UL << OP_UNUSE_COOKIE);

    struct fscache_object *object;
    {
        vx::spin_guard g(cookie->lock);
        if (!test_bit(CK_ENABLED, &cookie->flags) || hlist_empty(&cookie->backing_objects)) {
            kfree(op);
            return -ESTALE;
        }
        object = hlist_entry(cookie->backing_objects.first, struct fscache_object, cookie_link);
        if (fscache_cache_is_broken(object->cache)) {
            kfree(op);
            return -ESTALE;
        }
        atomic_inc(&cookie->n_active);
        if (fscache_submit_op(object, op) < 0) {
            fscache_unuse_cookie(cookie);
            kfree(op);
            return -ESTALE;
        }
    }

    int ret = fscache_wait_for_operation_activation(object, op, nullptr, nullptr, nullptr);
    if (ret == 0) {
        ret = object->cache->ops->check_consistency(op);
        fscache_op_complete(op, false);
    } else if (ret == -ENOBUFS) {
        ret = 0;
    }
    fscache_put_operation(op);
    return ret;
}
EXPORT_SYMBOL(__fscache_check_consistency);

// Tell the back end the file's size or other attributes changed.
static void fscache_attr_changed_op(struct fscache_operation *op)
{
    struct fscache_object *object = op->object;
    if (fscache_object_is_active(object)) {
        if (object->cache->ops->attr_changed(object) < 0)
            fscache_abort_object(object);
    }
    fscache_op_complete(op, true);
}

int __fscache_attr_changed(struct fscache_cookie *cookie)
{
    FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);

    auto *op = static_cast<struct fscache_operation *>(kzalloc(sizeof(struct fscache_operation), GFP_KERNEL));
    if (!op)
        return -ENOMEM;

    fscache_operation_init(op, fscache_attr_changed_op, nullptr);
    op->flags = OP_ASYNC | (1UL << OP_EXCLUSIVE) | (1UL << OP_UNUSE_COOKIE);

    {
        vx::spin_guard g(cookie->lock);
        if (!test_bit(CK_ENABLED, &cookie->flags) || hlist_empty(&cookie->backing_objects)) {
            kfree(op);
            return -ENOBUFS;
        }
        struct fscache_object *object =
            hlist_entry(cookie->backing_objects.first, struct fscache_object, cookie_link);
        atomic_inc(&cookie->n_active);
        if (fscache_submit_exclusive_op(object, op) < 0) {
            fscache_unuse_cookie(cookie);
            kfree(op);
            return -ENOBUFS;
        }
    }

    fscache_put_operation(op);
    return 0;
}
EXPORT_SYMBOL(__fscache_attr_changed);

}  // extern "C"
