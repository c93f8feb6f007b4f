// Page traffic between the page cache and a cache: reads and space
// reservations handed to the back end, stores batched into one writer per
// object, and forgetting pages when the network file system drops them.
#include "internal.h"
#include <vexlo/fs.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm.h>
#include <vexlo/module.h>
#include <vexlo/pagemap.h>
#include <vexlo/pagevec.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>

extern "C" {

static inline struct fscache_object *fscache_first_object(struct fscache_cookie *cookie)
{
    return hlist_entry(cookie->backing_objects.first, struct fscache_object, cookie_link);
}

bool __fscache_check_page_write(struct fscache_cookie *cookie, struct page *page)
{
    rcu_read_lock();
    void *val = radix_tree_lookup(&cookie->stores, page->index);
    rcu_read_unlock();
    return val != nullptr;
}
EXPORT_SYMBOL(__fscache_check_page_write);

void __fscache_wait_on_page_write(struct fscache_cookie *cookie, struct page *page)
{
    wait_queue_head_t *wq = bit_waitqueue(&cookie->flags, 0);
    wait_event(*wq, !__fscache_check_page_write(cookie, page));
}
EXPORT_SYMBOL(__fscache_wait_on_page_write);

// Wait at most a second for a store to finish.
static bool release_page_wait_timeout(struct fscache_cookie *cookie, struct page *page)
{
    wait_queue_head_t *wq = bit_waitqueue(&cookie->flags, 0);
    return wait_event_timeout(*wq, !__fscache_check_page_write(cookie, page), HZ) != 0;
}

bool __fscache_maybe_release_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp)
{
try_again:
    rcu_read_lock();
    void *val = radix_tree_lookup(&cookie->stores, page->index);
    if (!val) {
        rcu_read_unlock();
        __fscache_uncache_page(cookie, page);
        return true;
    }
    if (radix_tree_tag_get(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG)) {
        rcu_read_unlock();
        goto page_busy;
    }
    rcu_read_unlock();

    {
        struct page *xpage;
        {
            vx::spin_guard g(cookie->stores_lock);
            if (radix_tree_tag_get(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG))
                goto page_busy;
            xpage = static_cast<struct page *>(radix_tree_delete(&cookie->stores, page->index));
        }
        if (xpage) {
            FSCACHE_ASSERTCMP(reinterpret_cast<unsigned long>(xpage), ==,
                              reinterpret_cast<unsigned long>(page));
        }
        wake_up_bit(&cookie->flags, 0);
        if (xpage)
            page_cache_release(xpage);
        __fscache_uncache_page(cookie, page);
        return true;
    }

page_busy:
    // Wait only where the caller may both sleep and call into file systems.
    if (!(gfp & __GFP_WAIT) || !(gfp & __GFP_FS))
        return false;
    release_page_wait_timeout(cookie, page);
    gfp &= ~__GFP_WAIT;
    goto try_again;
}
EXPORT_SYMBOL(__fscache_maybe_release_page);

// The writer's release has nothing to give back.
static void fscache_release_write_op(struct fscache_operation *) {}

static void fscache_end_page_write(struct fscache_object *object, struct page *page)
{
    struct page *xpage = nullptr;
    {
        vx::spin_guard g(object->lock);
        struct fscache_cookie *cookie = object->cookie;
        if (cookie) {
            {
                vx::spin_guard gs(cookie->stores_lock);
                radix_tree_tag_clear(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG);
                if (!radix_tree_tag_get(&cookie->stores, page->index,
                                        FSCACHE_COOKIE_PENDING_TAG))
                    xpage = static_cast<struct page *>(
                        radix_tree_delete(&cookie->stores, page->index));
            }
            wake_up_bit(&cookie->flags, 0);
        }
    }
    if (xpage)
        page_cache_release(xpage);
}

// Store one pending page of the object per run, in index order.
static void fscache_write_op(struct fscache_operation *_op)
{
    struct fscache_storage *op = fscache_op_storage(_op);
    struct fscache_object *object = op->op.object;
    struct page *page;

    spin_lock(&object->lock);
    struct fscache_cookie *cookie = object->cookie;

    if (!fscache_object_is_active(object)) {
        // The object is going: the pages are left for invalidation or release.
        spin_unlock(&object->lock);
        fscache_op_complete(&op->op, false);
        return;
    }
    if (!cookie) {
        spin_unlock(&object->lock);
        fscache_op_complete(&op->op, false);
        return;
    }

    spin_lock(&cookie->stores_lock);
    unsigned n = radix_tree_gang_lookup_tag(&cookie->stores, reinterpret_cast<void **>(&page),
                                            0, 1, FSCACHE_COOKIE_PENDING_TAG);
    if (n != 1 || page->index >= op->store_limit) {
        // Nothing left below the limit: this writer ends.
        spin_unlock(&cookie->stores_lock);
        clear_bit(OBJ_PENDING_WRITE, &object->flags);
        spin_unlock(&object->lock);
        fscache_op_complete(&op->op, true);
        return;
    }

    radix_tree_tag_set(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG);
    radix_tree_tag_clear(&cookie->stores, page->index, FSCACHE_COOKIE_PENDING_TAG);
    spin_unlock(&cookie->stores_lock);
    spin_unlock(&object->lock);

    int ret = object->cache->ops->write_page(op, page);
    fscache_end_page_write(object, page);
    if (ret < 0) {
        fscache_abort_object(object);
        fscache_op_complete(&op->op, true);
    } else {
        fscache_enqueue_operation(&op->op);
    }
}

void fscache_invalidate_writes(struct fscache_cookie *cookie)
{
    struct page *results[16];

    for (;;) {
        unsigned n;
        {
            vx::spin_guard g(cookie->stores_lock);
            n = radix_tree_gang_lookup_tag(&cookie->stores, reinterpret_cast<void **>(results),
                                           0, ARRAY_SIZE(results), FSCACHE_COOKIE_PENDING_TAG);
            if (n == 0)
                break;
            for (unsigned i = n; i-- > 0;)
                radix_tree_delete(&cookie->stores, results[i]->index);
        }
        for (unsigned i = n; i-- > 0;)
            page_cache_release(results[i]);
    }
}

int __fscache_write_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp)
{
    FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
    FSCACHE_ASSERT(PageFsCache(page));

    if (test_bit(CK_INVALIDATING, &cookie->flags))
        return -ENOBUFS;

    auto *op = static_cast<struct fscache_storage *>(
        kzalloc(sizeof(struct fscache_storage), GFP_NOIO | __GFP_NOMEMALLOC | __GFP_NORETRY));
    if (!op)
        return -ENOMEM;

    fscache_operation_init(&op->op, fscache_write_op, fscache_release_write_op);
    op->op.flags = OP_ASYNC | (1UL << OP_WAITING) | (1UL << OP_UNUSE_COOKIE);

    if (radix_tree_maybe_preload(gfp & ~__GFP_HIGHMEM) < 0) {
        kfree(op);
        return -ENOMEM;
    }

    spin_lock(&cookie->lock);
    if (!test_bit(CK_ENABLED, &cookie->flags) || hlist_empty(&cookie->backing_objects))
        goto nobufs;
    {
        struct fscache_object *object = fscache_first_object(cookie);
        if (fscache_cache_is_broken(object->cache))
            goto nobufs;

        spin_lock(&object->lock);
        spin_lock(&cookie->stores_lock);
        int ret = radix_tree_insert(&cookie->stores, page->index, page);
        if (ret < 0) {
            spin_unlock(&cookie->stores_lock);
            spin_unlock(&object->lock);
            spin_unlock(&cookie->lock);
            radix_tree_preload_end();
            kfree(op);
            // A page already queued is queued once.
            return ret == -EEXIST ? 0 : -ENOBUFS;
        }
        radix_tree_tag_set(&cookie->stores, page->index, FSCACHE_COOKIE_PENDING_TAG);
        page_cache_get(page);

        // A writer already queued takes this page too.
        if (test_and_set_bit(OBJ_PENDING_WRITE, &object->flags)) {
            spin_unlock(&cookie->stores_lock);
            spin_unlock(&object->lock);
            spin_unlock(&cookie->lock);
            radix_tree_preload_end();
            kfree(op);
            return 0;
        }

        spin_unlock(&cookie->stores_lock);
        spin_unlock(&object->lock);

        op->op.debug_id = static_cast<unsigned>(atomic_inc_return(&fscache_op_debug_id));
        op->store_limit = object->store_limit;

        atomic_inc(&cookie->n_active);
        if (fscache_submit_op(object, &op->op) < 0) {
            spin_lock(&cookie->stores_lock);
            radix_tree_delete(&cookie->stores, page->index);
            spin_unlock(&cookie->stores_lock);
            bool wake_cookie = atomic_dec_and_test(&cookie->n_active);
            page_cache_release(page);
            spin_unlock(&cookie->lock);
            radix_tree_preload_end();
            kfree(op);
            if (wake_cookie)
                wake_up_atomic_t(&cookie->n_active);
            return -ENOBUFS;
        }
    }
    spin_unlock(&cookie->lock);
    radix_tree_preload_end();
    fscache_put_operation(&op->op);
    return 0;

nobufs:
    spin_unlock(&cookie->lock);
    radix_tree_preload_end();
    kfree(op);
    return -ENOBUFS;
}
EXPORT_SYMBOL(__fscache_write_page);

void __fscache_uncache_page(struct fscache_cookie *cookie, struct page *page)
{
    FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
    FSCACHE_ASSERTCMP(reinterpret_cast<unsigned long>(page), !=, 0UL);

    if (!PageFsCache(page))
        return;

    spin_lock(&cookie->lock);
    if (hlist_empty(&cookie->backing_objects)) {
        ClearPageFsCache(page);
        spin_unlock(&cookie->lock);
        return;
    }

    struct fscache_object *object = fscache_first_object(cookie);
    // The cache may hold data for the file now.
    clear_bit(CK_NO_DATA, &cookie->flags);

    // Settles the race with withdrawal, which clears the mark itself.
    if (TestClearPageFsCache(page) && object->cache->ops->uncache_page) {
        // The back end releases the cookie's lock.
        object->cache->ops->uncache_page(object, page);
        return;
    }
    spin_unlock(&cookie->lock);
}
EXPORT_SYMBOL(__fscache_uncache_page);

void fscache_mark_page_cached(struct fscache_retrieval *op, struct page *page)
{
    struct fscache_cookie *cookie = op->op.object->cookie;

    if (TestSetPageFsCache(page)) {
        static bool once_only;
        if (!once_only) {
            once_only = true;
            pr_warn("FS-Cache: Cookie type %s marked page %lx multiple times\n",
                    cookie->def->name, page->index);
        }
    }
    if (cookie->def->mark_page_cached)
        cookie->def->mark_page_cached(cookie->netfs_data, op->mapping, page);
}
EXPORT_SYMBOL(fscache_mark_page_cached);

void fscache_mark_pages_cached(struct fscache_retrieval *op, struct pagevec *pagevec)
{
    for (unsigned long i = 0; i < pagevec->nr; i++)
        fscache_mark_page_cached(op, pagevec->pages[i]);
    pagevec->nr = 0;
}
EXPORT_SYMBOL(fscache_mark_pages_cached);

void __fscache_uncache_all_inode_pages(struct fscache_cookie *cookie, struct inode *inode)
{
    struct address_space *mapping = inode->i_mapping;
    if (!mapping || mapping->nrpages == 0)
        return;

    struct pagevec pvec;
    pagevec_init(&pvec, 0);
    unsigned long next = 0;
    do {
        if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE))
            break;
        for (unsigned long i = 0; i < pvec.nr; i++) {
            struct page *page = pvec.pages[i];
            next = page->index;
            if (PageFsCache(page)) {
                __fscache_wait_on_page_write(cookie, page);
                __fscache_uncache_page(cookie, page);
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    } while (++next);
}
EXPORT_SYMBOL(__fscache_uncache_all_inode_pages);

void __fscache_readpages_cancel(struct fscache_cookie *cookie, struct list_head *pages)
{
    struct page *page;
    list_for_each_entry(page, pages, lru) {
        if (PageFsCache(page))
            __fscache_uncache_page(cookie, page);
    }
}
EXPORT_SYMBOL(__fscache_readpages_cancel);

int fscache_wait_for_deferred_lookup(struct fscache_cookie *cookie)
{
    if (!test_bit(CK_LOOKUP_PENDING, &cookie->flags))
        return 0;
    if (out_of_line_wait_on_bit(&cookie->flags, CK_LOOKUP_PENDING, bit_wait,
                                TASK_INTERRUPTIBLE) != 0)
        return -ERESTARTSYS;
    FSCACHE_ASSERT(!test_bit(CK_LOOKUP_PENDING, &cookie->flags));
    smp_rmb();
    return 0;
}

static void fscache_release_retrieval_op(struct fscache_operation *_op)
{
    struct fscache_retrieval *op = fscache_op_retrieval(_op);

    FSCACHE_ASSERTCMP(atomic_read(&op->n_pages), ==, 0);
    if (op->context) {
        struct fscache_cookie *cookie = op->op.object->cookie;
        if (cookie && cookie->def && cookie->def->put_context)
            cookie->def->put_context(cookie->netfs_data, op->context);
        op->context = nullptr;
    }
}

static struct fscache_retrieval *fscache_alloc_retrieval(struct address_space *mapping,
                                                         fscache_rw_complete_t end_io_func,
                                                         void *context)
{
    auto *op = static_cast<struct fscache_retrieval *>(kzalloc(sizeof(struct fscache_retrieval), GFP_NOIO));
    if (!op)
        return nullptr;

    fscache_operation_init(&op->op, nullptr, fscache_release_retrieval_op);
    op->op.flags = OP_MYTHREAD | (1UL << OP_WAITING) | (1UL << OP_UNUSE_COOKIE);
    op->mapping = mapping;
    op->end_io_func = end_io_func;
    op->context = context;
    op->start_time = jiffies;
    INIT_LIST_HEAD(&op->to_do);
    return op;
}

// Cancelling a pending retrieval leaves no pages for it to deal with.
static void fscache_do_cancel_retrieval(struct fscache_operation *_op)
{
    atomic_set(&fscache_op_retrieval(_op)->n_pages, 0);
}

// Submit a retrieval on the cookie's first object under the cookie's lock.
static int fscache_submit_retrieval(struct fscache_cookie *cookie, struct fscache_retrieval *op,
                                    bool count_read, bool assert_looked_up,
                                    struct fscache_object **objectp)
{
    vx::spin_guard g(cookie->lock);
    if (!test_bit(CK_ENABLED, &cookie->flags) || hlist_empty(&cookie->backing_objects))
        return -ENOBUFS;

    struct fscache_object *object = fscache_first_object(cookie);
    if (assert_looked_up)
        FSCACHE_ASSERT(test_bit(OBJ_LOOKED_UP, &object->flags));

    atomic_inc(&cookie->n_active);
    if (count_read) {
        atomic_inc(&object->n_reads);
        __set_bit(OP_DEC_READ_CNT, &op->op.flags);
    }
    if (fscache_submit_op(object, &op->op) < 0) {
        if (count_read)
            atomic_dec(&object->n_reads);
        fscache_unuse_cookie(cookie);
        return -ENOBUFS;
    }
    *objectp = object;
    return 0;
}

// The shared start of a read: allocate the retrieval, submit it on the
// cookie's first object and wait until it may run. On success the caller
// hands the pages to the back end and then puts the retrieval.
static int fscache_start_read(struct fscache_cookie *cookie, struct address_space *mapping,
                              fscache_rw_complete_t end_io_func, void *context, unsigned n_pages,
                              bool assert_looked_up, struct fscache_retrieval **opp,
                              struct fscache_object **objectp)
{
    if (fscache_wait_for_deferred_lookup(cookie) < 0)
        return -ERESTARTSYS;

    struct fscache_retrieval *op = fscache_alloc_retrieval(mapping, end_io_func, context);
    if (!op)
        return -ENOMEM;
    atomic_set(&op->n_pages, static_cast<int>(n_pages));

    if (fscache_submit_retrieval(cookie, op, true, assert_looked_up, objectp) < 0) {
        kfree(op);
        return -ENOBUFS;
    }

    if (cookie->def->get_context)
        cookie->def->get_context(cookie->netfs_data, context);

    int ret = fscache_wait_for_operation_activation(*objectp, &op->op, nullptr, nullptr,
                                                    fscache_do_cancel_retrieval);
    if (ret < 0) {
        fscache_put_operation(&op->op);
        return ret;
    }
    *opp = op;
    return 0;
}

int __fscache_read_or_alloc_page(struct fscache_cookie *cookie, struct page *page,
                                 fscache_rw_complete_t end_io_func, void *context, gfp_t gfp)
{
    if (hlist_empty(&cookie->backing_objects))
        return -ENOBUFS;
    if (test_bit(CK_INVALIDATING, &cookie->flags))
        return -ENOBUFS;

    FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
    FSCACHE_ASSERTCMP(reinterpret_cast<unsigned long>(page), !=, 0UL);

    struct fscache_retrieval *op;
    struct fscache_object *object;
    int ret = fscache_start_read(cookie, static_cast<struct address_space *>(page_mapping(page)),
                                 end_io_func, context, 1, true, &op, &object);
    if (ret < 0)
        return ret;

    if (test_bit(CK_NO_DATA, &cookie->flags)) {
        // Nothing cached yet: reserve space, and the caller reads the server.
        ret = (object->cache->ops->alloc_page)(op, page, gfp);
        if (ret == 0)
            ret = -ENODATA;
    } else {
        ret = object->cache->ops->read_or_alloc_page(op, page, gfp);
    }
    fscache_put_operation(&op->op);
    return ret;
}
EXPORT_SYMBOL(__fscache_read_or_alloc_page);

int __fscache_read_or_alloc_pages(struct fscache_cookie *cookie, struct address_space *mapping,
                                  struct list_head *pages, unsigned *nr_pages,
                                  fscache_rw_complete_t end_io_func, void *context, gfp_t gfp)
{
    if (hlist_empty(&cookie->backing_objects))
        return -ENOBUFS;
    if (test_bit(CK_INVALIDATING, &cookie->flags))
        return -ENOBUFS;

    FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
    FSCACHE_ASSERTCMP(*nr_pages, >, 0U);
    FSCACHE_ASSERT(!list_empty(pages));

    struct fscache_retrieval *op;
    struct fscache_object *object;
    int ret = fscache_start_read(cookie, mapping, end_io_func, context, *nr_pages, false, &op,
                                 &object);
    if (ret < 0)
        return ret;

    if (test_bit(CK_NO_DATA, &cookie->flags))
        ret = object->cache->ops->alloc_page_list(op, pages, nr_pages, gfp);
    else
        ret = object->cache->ops->read_or_alloc_pages(op, pages, nr_pages, gfp);
    fscache_put_operation(&op->op);
    return ret;
}
EXPORT_SYMBOL(__fscache_read_or_alloc_pages);

int __fscache_alloc_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp)
{
    if (hlist_empty(&cookie->backing_objects))
        return -ENOBUFS;

    FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
    FSCACHE_ASSERTCMP(reinterpret_cast<unsigned long>(page), !=, 0UL);

    if (test_bit(CK_INVALIDATING, &cookie->flags))
        return -ENOBUFS;
    if (fscache_wait_for_deferred_lookup(cookie) < 0)
        return -ERESTARTSYS;

    struct fscache_retrieval *op = fscache_alloc_retrieval(static_cast<struct address_space *>(page_mapping(page)), nullptr, nullptr);
    if (!op)
        return -ENOMEM;
    atomic_set(&op->n_pages, 1);

    struct fscache_object *object;
    if (fscache_submit_retrieval(cookie, op, false, false, &object) < 0) {
        kfree(op);
        return -ENOBUFS;
    }

    int ret = fscache_wait_for_operation_activation(object, &op->op, nullptr, nullptr,
                                                    fscache_do_cancel_retrieval);
    if (ret == 0)
        ret = (object->cache->ops->alloc_page)(op, page, gfp);
    fscache_put_operation(&op->op);
    return ret;
}
EXPORT_SYMBOL(__fscache_alloc_page);

}  // extern "C"
