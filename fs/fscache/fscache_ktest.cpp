// Cases for the caching layer, driven through a small memory-only cache
// back end of the test image: it counts every call the layer makes, can be
// told to time out or fail lookups and writes, and can hold a page store
// until the case lets it go.
#include "internal.h"
#include <vexlo/completion.h>
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/string.h>
#include "../proc/proc_ktest_util.h"

namespace {

struct tb_object {
    struct fscache_object fscache;
    atomic_t usage;
};

struct tb_counts {
    int allocs, lookups, lookup_dones, updates, invalidates, drops, frees, syncs, forgets;
    int attr_changes, reads, allocs_page, allocs_list, writes, uncaches;
    unsigned long written[8];
};

tb_counts tb;
int tb_lookup_timeouts;     // lookups answering -ETIMEDOUT before one succeeds
int tb_lookup_error;        // a lookup's error, 0 for success
bool tb_lookup_positive;    // found in the cache rather than created
int tb_consistency;         // check_consistency's answer
int tb_write_error;         // write_page's answer
struct completion *tb_write_gate;  // when set, the first store waits for it
struct completion tb_write_entered;

tb_object *tb_obj(struct fscache_object *o) { return container_of(o, tb_object, fscache); }

struct fscache_object *tb_alloc_object(struct fscache_cache *cache, struct fscache_cookie *cookie)
{
    auto *o = static_cast<tb_object *>(kzalloc(sizeof(tb_object), GFP_KERNEL));
    if (!o)
        return static_cast<struct fscache_object *>(ERR_PTR(-ENOMEM));
    fscache_object_init(&o->fscache, cookie, cache);
    atomic_set(&o->usage, 1);
    tb.allocs++;
    return &o->fscache;
}

int tb_lookup_object(struct fscache_object *o)
{
    tb.lookups++;
    if (tb_lookup_timeouts > 0) {
        tb_lookup_timeouts--;
        return -ETIMEDOUT;
    }
    if (tb_lookup_error)
        return tb_lookup_error;
    if (!tb_lookup_positive)
        fscache_object_lookup_negative(o);
    fscache_obtained_object(o);
    return 0;
}

void tb_lookup_done(struct fscache_object *) { tb.lookup_dones++; }

struct fscache_object *tb_get_ref(struct fscache_object *o)
{
    atomic_inc(&tb_obj(o)->usage);
    return o;
}

void tb_put_ref(struct fscache_object *o)
{
    tb_object *x = tb_obj(o);
    if (!atomic_dec_and_test(&x->usage))
        return;
    struct fscache_cache *cache = o->cache;
    fscache_object_destroy(o);
    kfree(x);
    tb.frees++;
    if (atomic_dec_and_test(&cache->object_count))
        wake_up_all(&fscache_cache_cleared_wq);
}

int tb_check_consistency(struct fscache_operation *) { return tb_consistency; }
void tb_update_object(struct fscache_object *) { tb.updates++; }
void tb_invalidate_object(struct fscache_operation *op)
{
    tb.invalidates++;
    fscache_op_complete(op, false);
}
void tb_drop_object(struct fscache_object *) { tb.drops++; }
void tb_sync_all(struct fscache_cache *) { tb.syncs++; }
void tb_forget_all_pages(struct fscache_cache *) { tb.forgets++; }
int tb_attr_changed(struct fscache_object *)
{
    tb.attr_changes++;
    return 0;
}

// The retrieval is complete once every page of it has been dealt with.
void tb_pages_done(struct fscache_retrieval *op, int n)
{
    if (atomic_sub_return(n, &op->n_pages) == 0)
        fscache_op_complete(&op->op, false);
}

int tb_read_or_alloc_page(struct fscache_retrieval *op, struct page *page, gfp_t)
{
    tb.reads++;
    fscache_mark_page_cached(op, page);
    fscache_end_io(op, page, 0);
    tb_pages_done(op, 1);
    return 0;
}

int tb_alloc_page(struct fscache_retrieval *op, struct page *page, gfp_t)
{
    tb.allocs_page++;
    fscache_mark_page_cached(op, page);
    tb_pages_done(op, 1);
    return 0;
}

int tb_alloc_page_list(struct fscache_retrieval *op, struct list_head *, unsigned *nr, gfp_t)
{
    tb.allocs_list++;
    tb_pages_done(op, static_cast<int>(*nr));
    return 0;
}

int tb_write_page(struct fscache_storage *, struct page *page)
{
    if (tb.writes < 8)
        tb.written[tb.writes] = page->index;
    tb.writes++;
    if (tb_write_gate) {
        struct completion *gate = tb_write_gate;
        tb_write_gate = nullptr;
        complete(&tb_write_entered);
        wait_for_completion(gate);
    }
    return tb_write_error;
}

void tb_uncache_page(struct fscache_object *o, struct page *)
{
    tb.uncaches++;
    spin_unlock(&o->cookie->lock);
}

const struct fscache_cache_ops tb_ops = {
    .name = "ktest",
    .alloc_object = tb_alloc_object,
    .lookup_object = tb_lookup_object,
    .lookup_done = tb_lookup_done,
    .get_object_ref = tb_get_ref,
    .check_consistency = tb_check_consistency,
    .update_object = tb_update_object,
    .invalidate_object = tb_invalidate_object,
    .drop_object = tb_drop_object,
    .put_object_ref = tb_put_ref,
    .sync_all = tb_sync_all,
    .attr_changed = tb_attr_changed,
    .read_or_alloc_page = tb_read_or_alloc_page,
    .alloc_page = tb_alloc_page,
    .alloc_page_list = tb_alloc_page_list,
    .write_page = tb_write_page,
    .uncache_page = tb_uncache_page,
    .forget_all_pages = tb_forget_all_pages,
};

// A network file system of the cases: keys are fixed, files 3 pages long
// less one byte, so pages 0-2 may be stored and page 3 may not.
u16 tn_get_key(const void *, void *buf, u16 max)
{
    if (max < 1)
        return 0;
    *static_cast<char *>(buf) = 'k';
    return 1;
}
void tn_get_attr(const void *, u64 *size) { *size = 3 * PAGE_SIZE - 1; }
u16 tn_get_aux(const void *, void *, u16) { return 0; }
int tn_contexts_got, tn_contexts_put, tn_marked;
void tn_get_context(void *, void *) { tn_contexts_got++; }
void tn_put_context(void *, void *) { tn_contexts_put++; }
void tn_mark_page_cached(void *, struct address_space *, struct page *) { tn_marked++; }

const struct fscache_cookie_def tn_index_def = {
    .name = "KT.index",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
    .get_key = tn_get_key,
};
const struct fscache_cookie_def tn_file_def = {
    .name = "KT.file",
    .type = FSCACHE_COOKIE_TYPE_DATAFILE,
    .get_key = tn_get_key,
    .get_attr = tn_get_attr,
    .get_aux = tn_get_aux,
    .get_context = tn_get_context,
    .put_context = tn_put_context,
    .mark_page_cached = tn_mark_page_cached,
};

struct fscache_netfs tn_netfs = {.version = 7, .name = "ktnfs"};

struct tb_cache {
    struct fscache_cache cache;
};

// Bring a cache up with its root object, counting from zero.
int tb_add(tb_cache *c, const char *tag)
{
    memset(&tb, 0, sizeof(tb));
    fscache_init_cache(&c->cache, &tb_ops, "ktest-cache");
    // The root object gets its cookie only when the cache is added.
    struct fscache_object *root = tb_alloc_object(&c->cache, nullptr);
    int ret = fscache_add_cache(&c->cache, root, tag);
    if (ret < 0)
        tb_put_ref(root);
    return ret;
}

// Let every object and operation work item run to its end.
void tb_settle()
{
    for (int i = 0; i < 4; i++) {
        flush_workqueue(fscache_object_wq);
        flush_workqueue(fscache_op_wq);
        flush_scheduled_work();
    }
}

struct fscache_object *first_object(struct fscache_cookie *c)
{
    return hlist_empty(&c->backing_objects)
               ? nullptr
               : hlist_entry(c->backing_objects.first, struct fscache_object, cookie_link);
}

int tn_end_io_calls;
void tn_end_io(struct page *, void *, int) { tn_end_io_calls++; }

}  // namespace

// Without a cache: unbacked cookies, -ENOBUFS for pages, the primary index
// keyed by the name, and the registration rules.
KTEST(fscache, no_cache)
{
    KT_EXPECT_EQ(t, __fscache_register_netfs(&tn_netfs), 0);
    struct fscache_netfs dup = {.version = 0, .name = "ktnfs"};
    KT_EXPECT_EQ(t, __fscache_register_netfs(&dup), -EEXIST);
    KT_EXPECT_TRUE(t, dup.primary_index == nullptr);
    struct fscache_cookie *primary = tn_netfs.primary_index;
    KT_EXPECT_TRUE(t, primary && primary->parent == &fscache_fsdef_index);

    // The primary index's key is the name without its NUL; its aux data the version.
    char buf[8];
    KT_EXPECT_EQ(t, primary->def->get_key(&tn_netfs, buf, sizeof(buf)), 5);
    KT_EXPECT_MEMEQ(t, buf, "ktnfs", 5);
    KT_EXPECT_EQ(t, primary->def->get_key(&tn_netfs, buf, 2), 0);
    KT_EXPECT_EQ(t, primary->def->get_aux(&tn_netfs, buf, 3), 0);
    KT_EXPECT_EQ(t, primary->def->get_aux(&tn_netfs, buf, sizeof(buf)), 4);
    KT_EXPECT_EQ(t, primary->def->check_aux(&tn_netfs, buf, 4), AUX_OKAY);
    KT_EXPECT_EQ(t, primary->def->check_aux(&tn_netfs, buf, 3), AUX_OBSOLETE);
    buf[0]++;
    KT_EXPECT_EQ(t, primary->def->check_aux(&tn_netfs, buf, 4), AUX_OBSOLETE);

    KT_EXPECT_TRUE(t, fscache_select_cache_for_object(primary) == nullptr);

    struct fscache_cookie *file = __fscache_acquire_cookie(primary, &tn_file_def, nullptr, true);
    KT_EXPECT_TRUE(t, file != nullptr);
    if (!file)
        return;
    const unsigned long want = (1UL << CK_ENABLED) | (1UL << CK_NO_DATA) | (1UL << CK_UNAVAILABLE);
    KT_EXPECT_EQ(t, file->flags, want);
    KT_EXPECT_TRUE(t, hlist_empty(&file->backing_objects));
    KT_EXPECT_EQ(t, atomic_read(&primary->n_children), 1);

    struct page *page = alloc_page(GFP_KERNEL);
    KT_EXPECT_EQ(t, fscache_read_or_alloc_page(file, page, tn_end_io, nullptr, GFP_KERNEL),
                 -ENOBUFS);
    KT_EXPECT_EQ(t, __fscache_alloc_page(file, page, GFP_KERNEL), -ENOBUFS);
    KT_EXPECT_EQ(t, __fscache_attr_changed(file), -ENOBUFS);
    KT_EXPECT_EQ(t, atomic_read(&file->n_active), 1);
    KT_EXPECT_EQ(t, __fscache_check_consistency(file), 0);
    // Forgetting an unmarked page touches nothing.
    __fscache_uncache_page(file, page);
    __free_page(page);

    // Disabling an unbacked cookie leaves the baseline use; twice changes nothing.
    __fscache_disable_cookie(file, false);
    KT_EXPECT_EQ(t, atomic_read(&file->n_active), 1);
    KT_EXPECT_EQ(t, file->flags, (1UL << CK_NO_DATA) | (1UL << CK_UNAVAILABLE));
    __fscache_disable_cookie(file, false);
    KT_EXPECT_EQ(t, file->flags, (1UL << CK_NO_DATA) | (1UL << CK_UNAVAILABLE));
    __fscache_enable_cookie(file, nullptr, nullptr);
    KT_EXPECT_TRUE(t, test_bit(CK_ENABLED, &file->flags));
    __fscache_relinquish_cookie(file, false);
    KT_EXPECT_EQ(t, atomic_read(&primary->n_children), 0);
    KT_EXPECT_EQ(t, atomic_read(&primary->usage), 1);

    // A disabled cookie stays so; an update on it raises nothing.
    file = __fscache_acquire_cookie(primary, &tn_file_def, nullptr, false);
    KT_EXPECT_EQ(t, file->flags, 1UL << CK_NO_DATA);
    __fscache_update_cookie(file);
    __fscache_relinquish_cookie(file, false);

    __fscache_unregister_netfs(&tn_netfs);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.n_children), 0);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.usage), 1);
}

// Adding caches: the identifier cut to 35 characters serves as the tag, a
// tag in use refuses a second cache, and a withdrawn cache frees its tag.
KTEST(fscache, cache_tags)
{
    tb_cache a, b;
    memset(&tb, 0, sizeof(tb));
    fscache_init_cache(&a.cache, &tb_ops, "%s", "0123456789abcdefghijklmnopqrstuvwxyzXYZ");
    KT_EXPECT_EQ(t, strlen(a.cache.identifier), 35);
    KT_EXPECT_STREQ(t, a.cache.identifier, "0123456789abcdefghijklmnopqrstuvwxy");
    struct fscache_object *root = tb_alloc_object(&a.cache, nullptr);
    KT_EXPECT_EQ(t, fscache_add_cache(&a.cache, root, nullptr), 0);
    KT_EXPECT_STREQ(t, a.cache.tag->name, "0123456789abcdefghijklmnopqrstuvwxy");
    KT_EXPECT_EQ(t, root->event_mask, 0x6fUL);

    // The same tag twice: -EEXIST, and the first binding is untouched.
    KT_EXPECT_EQ(t, tb_add(&b, "0123456789abcdefghijklmnopqrstuvwxy"), -EEXIST);
    KT_EXPECT_TRUE(t, a.cache.tag->cache == &a.cache);

    // The tag the cases' index would name.
    struct fscache_cache_tag *tag = __fscache_lookup_cache_tag("0123456789abcdefghijklmnopqrstuvwxy");
    KT_EXPECT_TRUE(t, tag == a.cache.tag);
    __fscache_release_cache_tag(tag);

    fscache_io_error(&a.cache);
    fscache_io_error(&a.cache);
    KT_EXPECT_TRUE(t, fscache_cache_is_broken(&a.cache));

    fscache_withdraw_cache(&a.cache);
    tb_settle();
    KT_EXPECT_EQ(t, atomic_read(&a.cache.object_count), 0);
    KT_EXPECT_TRUE(t, a.cache.tag == nullptr);
    KT_EXPECT_EQ(t, tb.syncs, 1);
    KT_EXPECT_EQ(t, tb.forgets, 1);

    // The released tag binds again.
    KT_EXPECT_EQ(t, tb_add(&b, "0123456789abcdefghijklmnopqrstuvwxy"), 0);
    fscache_withdraw_cache(&b.cache);
    tb_settle();
    KT_EXPECT_EQ(t, tb.frees, 1);
}

// A data cookie's life in a cache: objects for the whole index chain, the
// lookup, reads, stores, update, invalidation, attribute change, checks,
// and the objects' deaths at relinquishing and withdrawal.
KTEST(fscache, data_cookie_lifecycle)
{
    tb_cache c;
    KT_EXPECT_EQ(t, tb_add(&c, "ktlife"), 0);
    KT_EXPECT_EQ(t, __fscache_register_netfs(&tn_netfs), 0);
    struct fscache_cookie *index =
        __fscache_acquire_cookie(tn_netfs.primary_index, &tn_index_def, nullptr, true);
    KT_EXPECT_TRUE(t, index && hlist_empty(&index->backing_objects));

    unsigned saved_defer = fscache_defer_lookup;
    fscache_defer_lookup = 0;
    struct fscache_cookie *file = __fscache_acquire_cookie(index, &tn_file_def, nullptr, true);
    fscache_defer_lookup = saved_defer;
    KT_EXPECT_TRUE(t, file != nullptr);
    if (!file)
        return;
    tb_settle();

    // Objects for the primary index, the index and the file, each looked up.
    KT_EXPECT_EQ(t, tb.allocs, 4);
    KT_EXPECT_EQ(t, tb.lookups, 3);
    KT_EXPECT_EQ(t, tb.lookup_dones, 3);
    struct fscache_object *obj = first_object(file);
    KT_EXPECT_TRUE(t, obj != nullptr);
    KT_EXPECT_STREQ(t, obj->state->name, "WAIT_FOR_CMD");
    KT_EXPECT_EQ(t, obj->store_limit, 3);
    KT_EXPECT_EQ(t, obj->store_limit_l, 3 * PAGE_SIZE - 1);
    KT_EXPECT_TRUE(t, obj->parent == first_object(index));
    KT_EXPECT_EQ(t, file->flags & ((1UL << CK_UNAVAILABLE) | (1UL << CK_LOOKUP_PENDING)), 0);

    // Nothing cached yet: a read reserves space and answers -ENODATA, the
    // list form answers 0.
    struct page *pages[4];
    for (unsigned i = 0; i < 4; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        pages[i]->index = i;
    }
    int ctx;
    KT_EXPECT_EQ(t, __fscache_read_or_alloc_page(file, pages[0], tn_end_io, &ctx, GFP_KERNEL),
                 -ENODATA);
    KT_EXPECT_EQ(t, tb.allocs_page, 1);
    KT_EXPECT_TRUE(t, PageFsCache(pages[0]));
    KT_EXPECT_EQ(t, tn_marked, 1);
    KT_EXPECT_EQ(t, tn_contexts_got, 1);
    KT_EXPECT_EQ(t, tn_contexts_put, 1);
    LIST_HEAD(list);
    list_add(&pages[1]->lru, &list);
    unsigned nr = 1;
    KT_EXPECT_EQ(t,
                 __fscache_read_or_alloc_pages(file, nullptr, &list, &nr, tn_end_io, nullptr,
                                               GFP_KERNEL),
                 0);
    KT_EXPECT_EQ(t, tb.allocs_list, 1);
    list_del(&pages[1]->lru);

    // Once the cache may hold data, reads go to the back end.
    __fscache_uncache_page(file, pages[0]);
    KT_EXPECT_EQ(t, tb.uncaches, 1);
    KT_EXPECT_TRUE(t, !PageFsCache(pages[0]));
    KT_EXPECT_EQ(t, __fscache_read_or_alloc_page(file, pages[0], tn_end_io, nullptr, GFP_KERNEL),
                 0);
    KT_EXPECT_EQ(t, tb.reads, 1);
    KT_EXPECT_EQ(t, tn_end_io_calls, 1);
    KT_EXPECT_EQ(t, atomic_read(&obj->n_reads), 0);

    // Stores: page 0 held in the back end while page 1 is queued twice (it is
    // stored once), page 3 lies at the limit and stays queued.
    for (unsigned i = 1; i < 4; i++)
        SetPageFsCache(pages[i]);
    struct completion gate;
    init_completion(&gate);
    init_completion(&tb_write_entered);
    tb_write_gate = &gate;
    KT_EXPECT_EQ(t, __fscache_write_page(file, pages[0], GFP_KERNEL), 0);
    wait_for_completion(&tb_write_entered);
    KT_EXPECT_TRUE(t, __fscache_check_page_write(file, pages[0]));
    // Being stored, and the caller may not wait: not released.
    KT_EXPECT_TRUE(t, !__fscache_maybe_release_page(file, pages[0], GFP_NOFS));
    KT_EXPECT_EQ(t, __fscache_write_page(file, pages[1], GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, __fscache_write_page(file, pages[1], GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, __fscache_write_page(file, pages[3], GFP_KERNEL), 0);
    complete(&gate);
    __fscache_wait_on_page_write(file, pages[0]);
    __fscache_wait_on_page_write(file, pages[1]);
    tb_settle();
    KT_EXPECT_EQ(t, tb.writes, 2);
    KT_EXPECT_EQ(t, tb.written[0], 0);
    KT_EXPECT_EQ(t, tb.written[1], 1);
    KT_EXPECT_TRUE(t, __fscache_check_page_write(file, pages[3]));
    KT_EXPECT_TRUE(t, radix_tree_tag_get(&file->stores, 3, FSCACHE_COOKIE_PENDING_TAG));
    KT_EXPECT_TRUE(t, !test_bit(OBJ_PENDING_WRITE, &obj->flags));
    // A queued page not being stored is released at once.
    KT_EXPECT_TRUE(t, __fscache_maybe_release_page(file, pages[3], GFP_NOFS));
    KT_EXPECT_TRUE(t, !__fscache_check_page_write(file, pages[3]));

    // Update, attribute change and invalidation reach the back end.
    __fscache_update_cookie(file);
    KT_EXPECT_EQ(t, __fscache_attr_changed(file), 0);
    tb_settle();
    KT_EXPECT_EQ(t, tb.updates, 1);
    KT_EXPECT_EQ(t, tb.attr_changes, 1);
    KT_EXPECT_EQ(t, __fscache_write_page(file, pages[2], GFP_KERNEL), 0);
    tb_settle();
    __fscache_invalidate(file);
    __fscache_wait_on_invalidate(file);
    tb_settle();
    KT_EXPECT_EQ(t, tb.invalidates, 1);
    KT_EXPECT_EQ(t, tb.updates, 2);
    KT_EXPECT_TRUE(t, test_bit(CK_NO_DATA, &file->flags));
    KT_EXPECT_EQ(t, atomic_read(&file->n_active), 1);

    tb_consistency = -ESTALE;
    KT_EXPECT_EQ(t, __fscache_check_consistency(file), -ESTALE);
    tb_consistency = 0;
    KT_EXPECT_EQ(t, __fscache_check_consistency(file), 0);
    KT_EXPECT_EQ(t, obj->n_ops, 0);

    for (unsigned i = 0; i < 4; i++) {
        ClearPageFsCache(pages[i]);
        __free_page(pages[i]);
    }

    int drops = tb.drops;
    __fscache_relinquish_cookie(file, true);
    tb_settle();
    KT_EXPECT_EQ(t, tb.drops, drops + 1);
    __fscache_relinquish_cookie(index, false);
    __fscache_unregister_netfs(&tn_netfs);

    fscache_withdraw_cache(&c.cache);
    tb_settle();
    KT_EXPECT_EQ(t, tb.drops, 4);
    KT_EXPECT_EQ(t, tb.frees, tb.allocs);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.usage), 1);
}

// State-machine paths: lookups that time out are retried, failed lookups
// make acquisition fail when it waits, and two commands pending together
// run in table order.
KTEST(fscache, object_states)
{
    tb_cache c;
    KT_EXPECT_EQ(t, tb_add(&c, "ktstates"), 0);
    KT_EXPECT_EQ(t, __fscache_register_netfs(&tn_netfs), 0);
    unsigned saved_defer = fscache_defer_lookup;
    fscache_defer_lookup = 0;

    tb_lookup_timeouts = 2;
    struct fscache_cookie *file =
        __fscache_acquire_cookie(tn_netfs.primary_index, &tn_file_def, nullptr, true);
    KT_EXPECT_TRUE(t, file != nullptr);
    tb_settle();
    // Primary index: two timeouts and a success; then the file.
    KT_EXPECT_EQ(t, tb.lookups, 4);
    struct fscache_object *obj = first_object(file);
    KT_EXPECT_STREQ(t, obj->state->name, "WAIT_FOR_CMD");

    // Invalidation and update pending together: invalidation first, which
    // ends in an update, then the update still pending runs again.
    unsigned long mask = obj->event_mask;
    obj->event_mask = 0;  // as while the object runs
    set_bit(CK_INVALIDATING, &file->flags);
    fscache_raise_event(obj, EV_INVALIDATE);
    fscache_raise_event(obj, EV_UPDATE);
    obj->event_mask = mask;
    fscache_enqueue_object(obj);
    __fscache_wait_on_invalidate(file);
    tb_settle();
    KT_EXPECT_EQ(t, tb.invalidates, 1);
    KT_EXPECT_EQ(t, tb.updates, 2);
    KT_EXPECT_EQ(t, obj->events & ((1UL << EV_UPDATE) | (1UL << EV_INVALIDATE)), 0);

    // Operations: shared A runs, exclusive X waits, shared B waits behind X.
    struct fscache_operation *ops[3];
    for (auto &op : ops) {
        op = static_cast<struct fscache_operation *>(kzalloc(sizeof(*op), GFP_KERNEL));
        fscache_operation_init(op, nullptr, nullptr);
        op->flags = OP_MYTHREAD;
    }
    ops[1]->flags |= 1UL << OP_EXCLUSIVE;
    KT_EXPECT_EQ(t, fscache_submit_op(obj, ops[0]), 0);
    KT_EXPECT_EQ(t, fscache_submit_exclusive_op(obj, ops[1]), 0);
    KT_EXPECT_EQ(t, fscache_submit_op(obj, ops[2]), 0);
    KT_EXPECT_EQ(t, ops[0]->state, OP_IN_PROGRESS);
    KT_EXPECT_EQ(t, ops[1]->state, OP_PENDING);
    KT_EXPECT_EQ(t, ops[2]->state, OP_PENDING);
    KT_EXPECT_EQ(t, fscache_cancel_op(ops[0], nullptr), -EBUSY);
    fscache_op_complete(ops[0], false);
    KT_EXPECT_EQ(t, ops[1]->state, OP_IN_PROGRESS);
    KT_EXPECT_EQ(t, ops[2]->state, OP_PENDING);
    fscache_op_complete(ops[1], false);
    KT_EXPECT_EQ(t, ops[2]->state, OP_IN_PROGRESS);
    fscache_op_complete(ops[2], false);
    KT_EXPECT_EQ(t, obj->n_ops, 3);
    fscache_put_operation(ops[0]);
    fscache_put_operation(ops[1]);
    KT_EXPECT_EQ(t, obj->n_ops, 1);
    // The last put under the object's lock is finished by the deferred work.
    spin_lock(&obj->lock);
    fscache_put_operation(ops[2]);
    spin_unlock(&obj->lock);
    KT_EXPECT_EQ(t, obj->n_ops, 1);
    tb_settle();
    KT_EXPECT_EQ(t, obj->n_ops, 0);

    // An operation let through just before its object died: the waiter is
    // refused, and the operation ends cancelled rather than left running.
    struct fscache_operation *late =
        static_cast<struct fscache_operation *>(kzalloc(sizeof(*late), GFP_KERNEL));
    fscache_operation_init(late, nullptr, nullptr);
    late->flags = OP_MYTHREAD | (1UL << OP_WAITING);
    KT_EXPECT_EQ(t, fscache_submit_op(obj, late), 0);
    clear_bit(OBJ_LIVE, &obj->flags);
    set_bit(CACHE_IO_ERROR, &c.cache.flags);
    KT_EXPECT_EQ(t, fscache_wait_for_operation_activation(obj, late, nullptr, nullptr, nullptr),
                 -ENOBUFS);
    KT_EXPECT_EQ(t, late->state, OP_CANCELLED);
    KT_EXPECT_EQ(t, obj->n_in_progress, 0);
    fscache_put_operation(late);
    clear_bit(CACHE_IO_ERROR, &c.cache.flags);
    set_bit(OBJ_LIVE, &obj->flags);
    KT_EXPECT_EQ(t, obj->n_ops, 0);

    __fscache_relinquish_cookie(file, false);
    tb_settle();

    // A failing lookup: the waiting acquirer gets nothing, and the dying
    // object, not the acquirer, frees the cookie it still holds.
    tb_lookup_error = -EIO;
    file = __fscache_acquire_cookie(tn_netfs.primary_index, &tn_file_def, nullptr, true);
    KT_EXPECT_TRUE(t, file == nullptr);
    tb_lookup_error = 0;
    tb_settle();

    fscache_defer_lookup = saved_defer;
    __fscache_unregister_netfs(&tn_netfs);
    fscache_withdraw_cache(&c.cache);
    tb_settle();
    KT_EXPECT_EQ(t, tb.frees, tb.allocs);
}

// The control files: the two workqueue limits under /proc/sys/fscache
// (written values read back and applied), and the empty /proc/fs/fscache.
KTEST(fscache, control_files)
{
    using namespace proc_ktest_util;
    static bool mounted;
    static listing l;
    char buf[16];
    mount_proc_at(t, "/ktfscache", &mounted);

    KT_EXPECT_EQ(t, read_file("/ktfscache/sys/fscache/object_max_active", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "4\n");
    KT_EXPECT_EQ(t, read_file("/ktfscache/sys/fscache/operation_max_active", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "2\n");

    struct file *f = filp_open("/ktfscache/sys/fscache/object_max_active", O_WRONLY, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        loff_t pos = 0;
        KT_EXPECT_EQ(t, __kernel_write(f, "8\n", 2, &pos), 2);
        pos = 0;
        KT_EXPECT_EQ(t, __kernel_write(f, "x\n", 2, &pos), -EINVAL);
        filp_close(f, nullptr);
    }
    KT_EXPECT_EQ(t, read_file("/ktfscache/sys/fscache/object_max_active", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "8\n");
    f = filp_open("/ktfscache/sys/fscache/object_max_active", O_WRONLY, 0);
    if (!IS_ERR(f)) {
        loff_t pos = 0;
        KT_EXPECT_EQ(t, __kernel_write(f, "4\n", 2, &pos), 2);
        filp_close(f, nullptr);
    }

    KT_EXPECT_EQ(t, list_dir("/ktfscache/fs/fscache", &l), 0);
    KT_EXPECT_STREQ(t, l.names, "/./..");
}
