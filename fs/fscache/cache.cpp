// Caches offered by back ends: their tags, adding and withdrawing them,
// stopping one after an I/O error, and choosing the cache in which a new
// object is made.
#include "internal.h"
#include <vexlo/module.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

LIST_HEAD(fscache_cache_list);
DECLARE_RWSEM(fscache_addremove_sem);
DECLARE_WAIT_QUEUE_HEAD(fscache_cache_cleared_wq);
EXPORT_SYMBOL(fscache_cache_cleared_wq);

// Guarded by fscache_addremove_sem.
static LIST_HEAD(fscache_cache_tag_list);

struct fscache_cache_tag *__fscache_lookup_cache_tag(const char *name)
{
    struct fscache_cache_tag *tag;

    down_read(&fscache_addremove_sem);
    list_for_each_entry(tag, &fscache_cache_tag_list, link) {
        if (strcmp(tag->name, name) == 0) {
            atomic_inc(&tag->usage);
            up_read(&fscache_addremove_sem);
            return tag;
        }
    }
    up_read(&fscache_addremove_sem);

    size_t len = strlen(name);
    auto *xtag = static_cast<struct fscache_cache_tag *>(
        kzalloc(sizeof(struct fscache_cache_tag) + len + 1, GFP_KERNEL));
    if (!xtag)
        return static_cast<struct fscache_cache_tag *>(ERR_PTR(-ENOMEM));
    atomic_set(&xtag->usage, 1);
    memcpy(xtag->name, name, len + 1);

    // Another thread may have made the same tag while we allocated.
    down_write(&fscache_addremove_sem);
    list_for_each_entry(tag, &fscache_cache_tag_list, link) {
        if (strcmp(tag->name, name) == 0) {
            atomic_inc(&tag->usage);
            up_write(&fscache_addremove_sem);
            kfree(xtag);
            return tag;
        }
    }
    list_add_tail(&xtag->link, &fscache_cache_tag_list);
    up_write(&fscache_addremove_sem);
    return xtag;
}

void __fscache_release_cache_tag(struct fscache_cache_tag *tag)
{
    if (tag == ERR_PTR(-ENOMEM))
        return;
    down_write(&fscache_addremove_sem);
    if (atomic_dec_and_test(&tag->usage))
        list_del_init(&tag->link);
    else
        tag = nullptr;
    up_write(&fscache_addremove_sem);
    kfree(tag);
}

struct fscache_cache *fscache_select_cache_for_object(struct fscache_cookie *cookie)
{
    if (list_empty(&fscache_cache_list))
        return nullptr;

    struct fscache_cache *cache = nullptr;
    bool decided = false;
    {
        vx::spin_guard g(cookie->lock);
        if (!hlist_empty(&cookie->backing_objects)) {
            struct fscache_object *object =
                hlist_entry(cookie->backing_objects.first, struct fscache_object, cookie_link);
            cache = object->cache;
            if (!fscache_object_is_live(object) || fscache_cache_is_broken(cache))
                cache = nullptr;
            decided = true;
        }
    }
    if (decided)
        return cache;

    if (cookie->def->type != FSCACHE_COOKIE_TYPE_INDEX)
        return nullptr;

    struct fscache_cache *first =
        list_first_entry(&fscache_cache_list, struct fscache_cache, link);
    if (!cookie->def->select_cache)
        return first;

    struct fscache_cache_tag *tag =
        cookie->def->select_cache(cookie->parent->netfs_data, cookie->netfs_data);
    if (!tag)
        return first;
    if (tag == ERR_PTR(-ENOMEM))
        return nullptr;
    if (!tag->cache || fscache_cache_is_broken(tag->cache))
        return nullptr;
    return tag->cache;
}

void fscache_init_cache(struct fscache_cache *cache, const struct fscache_cache_ops *ops,
                        const char *idfmt, ...)
{
    memset(cache, 0, sizeof(*cache));
    cache->ops = ops;

    va_list va;
    va_start(va, idfmt);
    vsnprintf(cache->identifier, sizeof(cache->identifier), idfmt, va);
    va_end(va);

    INIT_WORK(&cache->op_gc, fscache_operation_gc);
    INIT_LIST_HEAD(&cache->link);
    INIT_LIST_HEAD(&cache->object_list);
    INIT_LIST_HEAD(&cache->op_gc_list);
    spin_lock_init(&cache->object_list_lock);
    spin_lock_init(&cache->op_gc_list_lock);
}
EXPORT_SYMBOL(fscache_init_cache);

// The cache record belongs to the back end, which frees it after withdrawal.
static void fscache_cache_kobj_release(struct kobject *) {}
static struct kobj_type fscache_cache_ktype = {
    .release = fscache_cache_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

int fscache_add_cache(struct fscache_cache *cache, struct fscache_object *ifsdef,
                      const char *tagname)
{
    BUG_ON(!cache->ops);
    BUG_ON(!ifsdef);

    cache->flags = 0;
    ifsdef->event_mask = FSCACHE_OBJECT_EVENTS_MASK & ~(1UL << EV_CLEARED);
    set_bit(OBJ_AVAILABLE, &ifsdef->flags);

    if (!tagname)
        tagname = cache->identifier;
    BUG_ON(!tagname[0]);

    struct fscache_cache_tag *tag = __fscache_lookup_cache_tag(tagname);
    if (IS_ERR(tag))
        return -ENOMEM;

    if (test_and_set_bit(TAG_RESERVED, &tag->flags)) {
        pr_err("FS-Cache: Cache tag '%s' already in use\n", tag->name);
        __fscache_release_cache_tag(tag);
        return -EEXIST;
    }

    if (kobject_init_and_add(&cache->kobj, &fscache_cache_ktype, fscache_root, "%s",
                             tag->name) != 0) {
        kobject_put(&cache->kobj);
        clear_bit(TAG_RESERVED, &tag->flags);
        __fscache_release_cache_tag(tag);
        return -EINVAL;
    }

    ifsdef->cookie = &fscache_fsdef_index;
    ifsdef->cache = cache;
    cache->fsdef = ifsdef;

    down_write(&fscache_addremove_sem);
    tag->cache = cache;
    cache->tag = tag;
    list_add(&cache->link, &fscache_cache_list);

    spin_lock(&cache->object_list_lock);
    list_add_tail(&ifsdef->cache_link, &cache->object_list);
    spin_unlock(&cache->object_list_lock);

    spin_lock(&fscache_fsdef_index.lock);
    hlist_add_head(&ifsdef->cookie_link, &fscache_fsdef_index.backing_objects);
    atomic_inc(&fscache_fsdef_index.usage);
    spin_unlock(&fscache_fsdef_index.lock);
    up_write(&fscache_addremove_sem);

    pr_notice("FS-Cache: Cache \"%s\" added (type %s)\n", cache->tag->name, cache->ops->name);
    kobject_uevent(&cache->kobj, KOBJ_ADD);
    return 0;
}
EXPORT_SYMBOL(fscache_add_cache);

void fscache_io_error(struct fscache_cache *cache)
{
    if (!test_and_set_bit(CACHE_IO_ERROR, &cache->flags))
        pr_err("FS-Cache: Cache '%s' stopped due to I/O error\n", cache->ops->name);
}
EXPORT_SYMBOL(fscache_io_error);

// Move every object of a withdrawn cache to the dying list and kill it.
static void fscache_withdraw_all_objects(struct fscache_cache *cache, struct list_head *dying)
{
    while (!list_empty(&cache->object_list)) {
        {
            vx::spin_guard g(cache->object_list_lock);
            if (!list_empty(&cache->object_list)) {
                struct fscache_object *object =
                    list_first_entry(&cache->object_list, struct fscache_object, cache_link);
                list_move_tail(&object->cache_link, dying);
                // Still under the lock: an object dropping itself takes it to leave.
                fscache_raise_event(object, EV_KILL);
            }
        }
        cond_resched();
    }
}

void fscache_withdraw_cache(struct fscache_cache *cache)
{
    LIST_HEAD(dying_objects);

    pr_notice("FS-Cache: Withdrawing cache \"%s\"\n", cache->tag->name);

    BUG_ON(test_and_set_bit(CACHE_WITHDRAWN, &cache->flags));

    down_write(&fscache_addremove_sem);
    list_del_init(&cache->link);
    cache->tag->cache = nullptr;
    up_write(&fscache_addremove_sem);

    cache->ops->sync_all(cache);
    cache->ops->forget_all_pages(cache);

    fscache_withdraw_all_objects(cache, &dying_objects);

    wait_event(fscache_cache_cleared_wq, atomic_read(&cache->object_count) == 0);
    wait_event(fscache_cache_cleared_wq, list_empty(&cache->object_list));
    FSCACHE_ASSERT(list_empty(&dying_objects));

    kobject_put(&cache->kobj);
    clear_bit(TAG_RESERVED, &cache->tag->flags);
    __fscache_release_cache_tag(cache->tag);
    cache->tag = nullptr;
}
EXPORT_SYMBOL(fscache_withdraw_cache);

}  // extern "C"
