// The page cache: pages of a mapping by index, page locks, reading through
// readpage and writing through write_begin/write_end; truncation and the
// dirty marks of in-memory mappings.
#include <uapi/asm/fcntl.h>
#include <vexlo/workingset.h>
#include <vexlo/cleancache.h>
#include <vexlo/backing-dev.h>
#include <vexlo/fasync.h>
#include <vexlo/sched/signal.h>
#include <vexlo/fs.h>
#include <vexlo/writeback.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/rwsem.h>
#include <vexlo/jiffies.h>
#include <vexlo/pagemap.h>
#include <vexlo/pagevec.h>
#include <vexlo/swap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/vmstat.h>
#include <vexlo/wait.h>
#include <stddef.h>
#include "internal.h"

extern "C" {

/* Page locks and waits on page bits sleep on hashed wait queues, so the
 * page descriptor carries no queue of its own. Tasks count themselves in
 * page_waiters (before they look at the bit again) so that the common
 * unlock with nobody waiting skips the queue: the waker clears the bit and
 * then reads the count, each side with a full barrier in between. */
static atomic_t page_waiters;

// The zone's table holds plain wait-queue heads under its own name.
static_assert(sizeof(struct zone_wait_queue) == sizeof(wait_queue_head_t) &&
              offsetof(struct zone_wait_queue, lock) == offsetof(wait_queue_head_t, lock) &&
              offsetof(struct zone_wait_queue, task_list) == offsetof(wait_queue_head_t, task_list));

/* The queue of the page's zone that waiters for the page's bits sleep on:
 * the descriptor's address hashed into the zone's table. */
wait_queue_head_t *page_waitqueue(struct page *page)
{
    const struct zone *zone = page_zone(page);
    u32 hash = ((u32)(unsigned long)page * 0x9E370001u) >> (32 - zone->wait_table_bits);
    return reinterpret_cast<wait_queue_head_t *>(zone->wait_table) + hash;
}

static void wake_up_page(struct page *page, int bit)
{
    if (atomic_read(&page_waiters))
        __wake_up_bit(page_waitqueue(page), &page->flags, bit);
}

static int page_wait(struct page *page, int bit, bool lock, unsigned mode)
{
    struct wait_bit_queue wbq = {{&page->flags, bit, 0}, {0, current, wake_bit_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&wbq.wait.task_list);
    atomic_inc(&page_waiters);
    smp_mb__after_atomic();
    wait_queue_head_t *q = page_waitqueue(page);
    int ret = lock ? __wait_on_bit_lock(q, &wbq, bit_wait_io, mode) : __wait_on_bit(q, &wbq, bit_wait_io, mode);
    atomic_dec(&page_waiters);
    return ret;
}

void unlock_page(struct page *page)
{
    clear_bit_unlock(PG_locked, &page->flags);
    smp_mb__after_atomic();
    wake_up_page(page, PG_locked);
}

void __lock_page(struct page *page) { page_wait(page, PG_locked, true, TASK_UNINTERRUPTIBLE); }

int __lock_page_killable(struct page *page) { return page_wait(page, PG_locked, true, TASK_KILLABLE); }

void wait_on_page_bit(struct page *page, int bit_nr)
{
    if (test_bit(bit_nr, &page->flags))
        page_wait(page, bit_nr, false, TASK_UNINTERRUPTIBLE);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
    if (!test_bit(bit_nr, &page->flags))
        return 0;
    return page_wait(page, bit_nr, false, TASK_KILLABLE);
}

int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout)
{
    if (!test_bit(bit_nr, &page->flags))
        return 0;
    struct wait_bit_queue wbq = {{&page->flags, bit_nr, jiffies + timeout},
                                 {0, current, wake_bit_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&wbq.wait.task_list);
    atomic_inc(&page_waiters);
    smp_mb__after_atomic();
    int ret = __wait_on_bit(page_waitqueue(page), &wbq, bit_wait_timeout, TASK_KILLABLE);
    atomic_dec(&page_waiters);
    return ret;
}

void add_page_wait_queue(struct page *page, wait_queue_t *waiter)
{
    wait_queue_head_t *q = page_waitqueue(page);
    unsigned long flags;
    atomic_inc(&page_waiters);  // never taken back: such waiters stay for the page's life
    smp_mb__after_atomic();
    spin_lock_irqsave(&q->lock, flags);
    list_add(&waiter->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

// For a fault: 1 with the page locked, or 0 after waiting (mmap_sem then
// released) when the fault may be retried.
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    if (flags & FAULT_FLAG_ALLOW_RETRY) {
        if (flags & FAULT_FLAG_RETRY_NOWAIT)
            return 0;
        up_read(&mm->mmap_sem);
        if (flags & FAULT_FLAG_KILLABLE)
            wait_on_page_bit_killable(page, PG_locked);
        else
            wait_on_page_locked(page);
        return 0;
    }
    if (flags & FAULT_FLAG_KILLABLE) {
        if (__lock_page_killable(page)) {
            up_read(&mm->mmap_sem);
            return 0;
        }
    } else {
        __lock_page(page);
    }
    return 1;
}

// Completion of simple page I/O: rw 0 is a read, 1 a write.
void page_endio(struct page *page, int rw, int err)
{
    if (rw == 0) {
        if (!err) {
            smp_wmb();
            SetPageUptodate(page);
        } else {
            ClearPageUptodate(page);
            SetPageError(page);
        }
        unlock_page(page);
    } else {
        if (err) {
            SetPageError(page);
            if (page->mapping)
                mapping_set_error(static_cast<struct address_space *>(page->mapping), err);
        }
        end_page_writeback(page);
    }
}

void end_page_writeback(struct page *page)
{
    if (test_bit(PG_reclaim, &page->flags)) {
        clear_bit(PG_reclaim, &page->flags);
        rotate_reclaimable_page(page);
    }
    if (!test_clear_page_writeback(page))
        BUG();
    smp_mb__after_atomic();
    wake_up_page(page, PG_writeback);
}

void mapping_set_error(struct address_space *mapping, int error)
{
    if (error == -ENOSPC)
        set_bit(AS_ENOSPC, &mapping->flags);
    else if (error)
        set_bit(AS_EIO, &mapping->flags);
}

int filemap_check_errors(struct address_space *mapping)
{
    int ret = 0;
    if (test_and_clear_bit(AS_ENOSPC, &mapping->flags))
        ret = -ENOSPC;
    if (test_and_clear_bit(AS_EIO, &mapping->flags))
        ret = -EIO;
    return ret;
}

namespace {

// Bit 1 marks a shadow or swap entry stored where a page was; bit 0 a slot
// a lock-free reader must read again (the tree's root is being replaced).
inline bool entry_is_exceptional(const void *e) { return ((unsigned long)e & 2) != 0; }
inline bool entry_is_special(const void *e) { return ((unsigned long)e & 3) != 0; }

// A reference on a page seen in a slot under RCU, unless its count already
// reached zero: then it is being freed and may be reused at any moment.
// A count never rises from zero, so a caller that also sees the page still
// in the slot afterwards holds the page that really is there.
inline bool page_cache_get_speculative(struct page *page) { return atomic_inc_not_zero(&page->_count); }

// Speculative reference plus re-check of the slot; false when the caller
// must read the slot again.
inline bool page_cache_pin_slot(struct page *page, void **slot)
{
    if (unlikely(!page_cache_get_speculative(page)))
        return false;
    if (unlikely(page != radix_tree_deref_slot(slot))) {
        put_page(page);
        return false;
    }
    return true;
}

int page_cache_tree_insert(struct address_space *mapping, struct page *page, void **shadowp)
{
    struct radix_tree_node *node;
    void **slot;
    int error = __radix_tree_create(&mapping->page_tree, (radix_index_t)page->index, &node, &slot);
    if (error)
        return error;
    void *p = radix_tree_deref_slot_protected(slot);
    if (p) {
        if (!entry_is_exceptional(p))
            return -EEXIST;
        // A shadow of a reclaimed page: consumed by the new page.
        if (shadowp)
            *shadowp = p;
        mapping->nrshadows--;
        if (node)
            node->count -= WORKINGSET_SHADOW_UNIT;
    }
    radix_tree_replace_slot(slot, page);
    mapping->nrpages++;
    if (node) {
        node->count++;
        // A node with a page in it is no longer the shadow shrinker's.
        if (!list_empty(&node->private_list))
            list_lru_del(&workingset_shadow_nodes, &node->private_list);
    }
    return 0;
}

int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long offset,
                               gfp_t gfp_mask, void **shadowp)
{
    int error = radix_tree_maybe_preload(gfp_mask & ~GFP_ZONE_HIGHMEM);
    if (error)
        return error;
    get_page(page);
    page->mapping = mapping;
    page->index = offset;
    spin_lock_irq(&mapping->tree_lock);
    error = page_cache_tree_insert(mapping, page, shadowp);
    radix_tree_preload_end();
    if (unlikely(error)) {
        page->mapping = nullptr;
        spin_unlock_irq(&mapping->tree_lock);
        put_page(page);
        return error;
    }
    __mod_zone_page_state(page_zone(page), NR_FILE_PAGES, 1);
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
}

}  // namespace

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long offset,
                             gfp_t gfp_mask)
{
    return __add_to_page_cache_locked(page, mapping, offset, gfp_mask, nullptr);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long offset,
                          gfp_t gfp_mask)
{
    void *shadow = nullptr;
    __set_bit(PG_locked, &page->flags);  // not yet visible to anyone
    int ret = __add_to_page_cache_locked(page, mapping, offset, gfp_mask, &shadow);
    if (unlikely(ret)) {
        __clear_bit(PG_locked, &page->flags);
        return ret;
    }
    // A page read back soon after its eviction belongs to the working set
    // and goes straight to the active list.
    if (shadow && workingset_refault(shadow))
        SetPageActive(page);
    else
        ClearPageActive(page);
    lru_cache_add_file(page);
    return 0;
}

// Caller holds tree_lock with interrupts off and the page lock.
void __delete_from_page_cache(struct page *page, void *shadow)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    struct radix_tree_node *node;
    void **slot;
    // A clean page whose blocks hold its data can be had back from the
    // second-chance cache; any other copy there is stale.
    if (PageUptodate(page) && test_bit(PG_mappedtodisk, &page->flags))
        cleancache_put_page(page);
    else
        cleancache_invalidate_page(mapping, page);
    if (!__radix_tree_lookup(&mapping->page_tree, (radix_index_t)page->index, &node, &slot))
        BUG();
    if (shadow) {
        mapping->nrshadows++;
        // A final truncation reads nrpages first: it must not see both
        // counters zero while the shadow goes in.
        smp_wmb();
    }
    mapping->nrpages--;
    if (!node) {
        // Straight off the root: its tags go with the page.
        mapping->page_tree.gfp_mask &= (1U << RADIX_TREE_ROOT_TAG_SHIFT) - 1;
        radix_tree_replace_slot(slot, shadow);
    } else {
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (radix_tree_tag_get(&mapping->page_tree, (radix_index_t)page->index, tag))
                radix_tree_tag_clear(&mapping->page_tree, (radix_index_t)page->index, tag);
        radix_tree_replace_slot(slot, shadow);
        node->count--;
        if (shadow)
            node->count += WORKINGSET_SHADOW_UNIT;
        // Shadows alone: the shrinker may free the node when such nodes
        // grow too many for the memory they describe.
        if (!workingset_node_pages(node) && workingset_node_shadows(node) && list_empty(&node->private_list) &&
            workingset_shadow_nodes.node) {
            node->private_data = mapping;
            list_lru_add(&workingset_shadow_nodes, &node->private_list);
        }
        if (!shadow)
            __radix_tree_delete_node(&mapping->page_tree, node);
    }
    page->mapping = nullptr;  // index stays: truncation relies on it
    __mod_zone_page_state(page_zone(page), NR_FILE_PAGES, -1);
    BUG_ON(page_mapcount(page) > 0);
    // A dirty page leaving the cache is a lost write; undo its accounting
    // so the dirty counters stay right.
    if (WARN_ON_ONCE(PageDirty(page)))
        account_page_cleaned(page, mapping);
}

void delete_from_page_cache(struct page *page)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    BUG_ON(!PageLocked(page));
    void (*freepage)(struct page *) = mapping->a_ops->freepage;
    spin_lock_irq(&mapping->tree_lock);
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    if (freepage)
        freepage(page);
    put_page(page);
}

int replace_page_cache_page(struct page *old, struct page *new_page, gfp_t gfp_mask)
{
    BUG_ON(!PageLocked(old) || !PageLocked(new_page) || new_page->mapping);
    int error = radix_tree_maybe_preload(gfp_mask & ~GFP_ZONE_HIGHMEM);
    if (error)
        return error;
    struct address_space *mapping = static_cast<struct address_space *>(old->mapping);
    void (*freepage)(struct page *) = mapping->a_ops->freepage;
    get_page(new_page);
    new_page->mapping = mapping;
    new_page->index = old->index;
    spin_lock_irq(&mapping->tree_lock);
    __delete_from_page_cache(old, nullptr);
    error = page_cache_tree_insert(mapping, new_page, nullptr);
    BUG_ON(error);  // the slot was emptied under this same lock
    __mod_zone_page_state(page_zone(new_page), NR_FILE_PAGES, 1);
    spin_unlock_irq(&mapping->tree_lock);
    radix_tree_preload_end();
    if (freepage)
        freepage(old);
    put_page(old);
    return 0;
}

// The lookups below take no lock: they walk the tree under RCU and pin
// what they find with a speculative reference (see above).

struct page *find_get_entry(struct address_space *mapping, unsigned long offset)
{
    struct page *page;
    rcu_read_lock();
repeat:
    page = nullptr;
    void **slot = radix_tree_lookup_slot(&mapping->page_tree, (radix_index_t)offset);
    if (slot) {
        page = static_cast<struct page *>(radix_tree_deref_slot(slot));
        if (unlikely(!page))
            goto out;
        if (unlikely(entry_is_special(page))) {
            if (radix_tree_deref_retry(page))
                goto repeat;
            goto out;  // a shadow or swap entry, handed back as it is
        }
        if (!page_cache_pin_slot(page, slot))
            goto repeat;
    }
out:
    rcu_read_unlock();
    return page;
}

struct page *find_lock_entry(struct address_space *mapping, unsigned long offset)
{
    struct page *page;
repeat:
    page = find_get_entry(mapping, offset);
    if (page && !entry_is_exceptional(page)) {
        lock_page(page);
        if (unlikely(page->mapping != mapping)) {  // truncated meanwhile
            unlock_page(page);
            put_page(page);
            goto repeat;
        }
    }
    return page;
}

struct page *pagecache_get_page(struct address_space *mapping, unsigned long offset, int fgp_flags,
                                gfp_t gfp_mask)
{
    struct page *page;
repeat:
    page = find_get_entry(mapping, offset);
    if (entry_is_exceptional(page))
        page = nullptr;
    if (page) {
        if (fgp_flags & FGP_LOCK) {
            if (fgp_flags & FGP_NOWAIT) {
                if (!trylock_page(page)) {
                    put_page(page);
                    return nullptr;
                }
            } else {
                lock_page(page);
            }
            if (unlikely(page->mapping != mapping)) {
                unlock_page(page);
                put_page(page);
                goto repeat;
            }
        }
        if (fgp_flags & FGP_ACCESSED)
            mark_page_accessed(page);
        return page;
    }
    if (!(fgp_flags & FGP_CREAT))
        return nullptr;
    if (!gfp_mask)
        gfp_mask = mapping_gfp_mask(mapping);
    if ((fgp_flags & FGP_WRITE) && mapping_cap_account_dirty(mapping))
        gfp_mask |= GFP_FOR_WRITE;
    if (fgp_flags & FGP_NOFS)
        gfp_mask &= ~GFP_CAN_FS;
    page = alloc_page(gfp_mask);
    if (!page)
        return nullptr;
    if (WARN_ON_ONCE(!(fgp_flags & FGP_LOCK)))
        fgp_flags |= FGP_LOCK;
    if (fgp_flags & FGP_ACCESSED)
        SetPageReferenced(page);  // not on any list yet
    int err = add_to_page_cache_lru(page, mapping, offset, gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(err)) {
        put_page(page);
        if (err == -EEXIST)
            goto repeat;  // another task inserted first
        return nullptr;
    }
    return page;  // our allocation's reference is the caller's
}

unsigned find_get_entries(struct address_space *mapping, unsigned long start, unsigned int nr_entries,
                          struct page **entries, unsigned long *indices)
{
    void **slot;
    struct radix_tree_iter iter;
    unsigned ret = 0;
    if (!nr_entries)
        return 0;
    rcu_read_lock();
    radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, (radix_index_t)start)
    {
        struct page *page;
    repeat:
        page = static_cast<struct page *>(radix_tree_deref_slot(slot));
        if (unlikely(!page))
            continue;
        if (unlikely(entry_is_special(page))) {
            if (radix_tree_deref_retry(page)) {
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            goto store;  // shadow or swap entry, no reference
        }
        if (!page_cache_pin_slot(page, slot))
            goto repeat;
    store:
        indices[ret] = iter.index;
        entries[ret] = page;
        if (++ret == nr_entries)
            break;
    }
    rcu_read_unlock();
    return ret;
}

unsigned find_get_pages(struct address_space *mapping, unsigned long start, unsigned int nr_pages,
                        struct page **pages)
{
    void **slot;
    struct radix_tree_iter iter;
    unsigned ret = 0;
    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
    radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, (radix_index_t)start)
    {
        struct page *page;
    repeat:
        page = static_cast<struct page *>(radix_tree_deref_slot(slot));
        if (unlikely(!page))
            continue;
        if (unlikely(entry_is_special(page))) {
            if (radix_tree_deref_retry(page)) {
                // Only a root that shrinks leaves the marker, and that
                // root covers index 0 alone.
                WARN_ON_ONCE(iter.index);
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            continue;  // shadow or swap entry: no page here
        }
        if (!page_cache_pin_slot(page, slot))
            goto repeat;
        pages[ret] = page;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

unsigned find_get_pages_contig(struct address_space *mapping, unsigned long index, unsigned int nr_pages,
                               struct page **pages)
{
    void **slot;
    struct radix_tree_iter iter;
    unsigned ret = 0;
    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
    radix_tree_for_each_contig(slot, &mapping->page_tree, &iter, (radix_index_t)index)
    {
        struct page *page;
    repeat:
        page = static_cast<struct page *>(radix_tree_deref_slot(slot));
        if (unlikely(!page))  // emptied under us: a hole
            break;
        if (unlikely(entry_is_special(page))) {
            if (radix_tree_deref_retry(page)) {
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            break;  // a shadow or swap entry is a hole for this walk
        }
        if (!page_cache_pin_slot(page, slot))
            goto repeat;
        // Removed and reused between our reads of the slot and the page.
        if (page->mapping == nullptr || page->index != iter.index) {
            put_page(page);
            break;
        }
        pages[ret] = page;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

unsigned find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag,
                            unsigned int nr_pages, struct page **pages)
{
    void **slot;
    struct radix_tree_iter iter;
    unsigned ret = 0;
    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
    radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, (radix_index_t)*index, (unsigned)tag)
    {
        struct page *page;
    repeat:
        page = static_cast<struct page *>(radix_tree_deref_slot(slot));
        if (unlikely(!page))
            continue;
        if (unlikely(entry_is_special(page))) {
            if (radix_tree_deref_retry(page)) {
                iter.tags = 0;  // the chunk is fetched again from here
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            continue;  // shadow entries carry no tags of interest
        }
        if (!page_cache_pin_slot(page, slot))
            goto repeat;
        pages[ret] = page;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    if (ret)
        *index = pages[ret - 1]->index + 1;
    return ret;
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index, unsigned flags)
{
    int fgp_flags = FGP_LOCK | FGP_WRITE | FGP_CREAT | FGP_ACCESSED;
    if (flags & AOP_FLAG_NOFS)
        fgp_flags |= FGP_NOFS;
    struct page *page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
    if (page)
        wait_for_stable_page(page);
    return page;
}

int try_to_release_page(struct page *page, gfp_t gfp_mask)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    BUG_ON(!PageLocked(page));
    if (PageWriteback(page))
        return 0;
    if (mapping && ((unsigned long)mapping & 1) == 0 && mapping->a_ops->releasepage)
        return mapping->a_ops->releasepage(page, gfp_mask);
    return try_to_free_buffers(page);
}

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata)
{
    return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata)
{
    return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

struct page *read_cache_page(struct address_space *mapping, unsigned long index,
                             int (*filler)(void *, struct page *), void *data)
{
    struct page *page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
    if (!page)
        return static_cast<struct page *>(ERR_PTR(-ENOMEM));
    if (PageUptodate(page)) {
        unlock_page(page);
        return page;
    }
    int err = filler(data, page);
    if (err < 0) {
        put_page(page);
        return static_cast<struct page *>(ERR_PTR(err));
    }
    lock_page(page);
    unlock_page(page);
    if (!PageUptodate(page)) {
        put_page(page);
        return static_cast<struct page *>(ERR_PTR(-EIO));
    }
    return page;
}

struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
    typedef int (*filler_t)(void *, struct page *);
    return read_cache_page(mapping, index, (filler_t)mapping->a_ops->readpage, nullptr);
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    struct file *filp = iocb->ki_filp;
    struct address_space *mapping = filp->f_mapping;
    struct inode *inode = mapping->host;
    loff_t *ppos = &iocb->ki_pos;
    ssize_t written = 0;
    if (!iov_iter_count(iter))
        return 0;
    // Open and F_SETFL refuse O_DIRECT where the mapping has no direct
    // I/O; a file that got the flag some other way is read through the cache.
    if ((iocb->ki_flags & IOCB_DIRECT) && mapping->a_ops->direct_IO) {
        loff_t size = i_size_read(inode);
        ssize_t retval = filemap_write_and_wait_range(mapping, *ppos, *ppos + iov_iter_count(iter) - 1);
        if (!retval) {
            // The file system may consume the copy however it likes; ours
            // is advanced only by what it reports.
            struct iov_iter data = *iter;
            retval = mapping->a_ops->direct_IO(iocb, &data, *ppos);
        }
        if (retval > 0) {
            *ppos += retval;
            iov_iter_advance(iter, retval);
        }
        // A short direct read that has not reached the end of file goes
        // on through the cache (a hole, or pages the file system would
        // not read directly).
        if (retval < 0 || !iov_iter_count(iter) || *ppos >= size) {
            file_accessed(filp);
            return retval;
        }
        written = retval;
    }
    if (*ppos >= inode->i_sb->s_maxbytes)
        return written;
    iov_iter_truncate(iter, inode->i_sb->s_maxbytes - *ppos);
    struct file_ra_state *ra = &filp->f_ra;
    unsigned long index = *ppos >> PAGE_CACHE_SHIFT;
    unsigned long offset = *ppos & ~PAGE_CACHE_MASK;
    unsigned long last_index = (unsigned long)((*ppos + iter->count + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    unsigned long prev_index = (unsigned long)((unsigned long long)ra->prev_pos >> PAGE_CACHE_SHIFT);
    unsigned int prev_offset = (unsigned int)(ra->prev_pos & (PAGE_CACHE_SIZE - 1));
    int error = 0;
    for (;;) {
        loff_t isize = i_size_read(inode);
        unsigned long end_index = (isize - 1) >> PAGE_CACHE_SHIFT;
        if (!isize || index > end_index)
            break;
        struct page *page = find_get_page(mapping, index);
        if (!page) {
            page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
            page = find_get_page(mapping, index);
        }
        if (page && test_bit(PG_reclaim, &page->flags) && !PageWriteback(page))
            page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
        if (!page) {
            page = page_cache_alloc(mapping);
            if (!page) {
                error = -ENOMEM;
                break;
            }
            error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping));
            if (error) {
                put_page(page);
                if (error == -EEXIST)
                    continue;
                break;
            }
            error = mapping->a_ops->readpage(filp, page);
            if (error) {
                put_page(page);
                if (error == AOP_TRUNCATED_PAGE)
                    continue;
                break;
            }
        }
        if (!PageUptodate(page)) {
            if (!trylock_page(page) && __lock_page_killable(page)) {
                put_page(page);
                error = -EINTR;  // the task is being killed
                break;
            }
            if (!page->mapping) {  // truncated while we waited
                unlock_page(page);
                put_page(page);
                continue;
            }
            if (!PageUptodate(page)) {
                ClearPageError(page);
                error = mapping->a_ops->readpage(filp, page);
                if (error == AOP_TRUNCATED_PAGE) {
                    put_page(page);
                    error = 0;
                    continue;
                }
                if (!error) {
                    wait_on_page_locked(page);
                    if (!PageUptodate(page) && !page->mapping) {  // invalidated meanwhile
                        put_page(page);
                        continue;
                    }
                    if (!PageUptodate(page))
                        error = -EIO;
                }
                if (error) {
                    // Repeated read errors turn readahead off for this file.
                    ra->ra_pages /= 4;
                    put_page(page);
                    break;
                }
            } else {
                unlock_page(page);
            }
        }
        // The size may have changed while the page was read.
        isize = i_size_read(inode);
        end_index = (isize - 1) >> PAGE_CACHE_SHIFT;
        unsigned long nr = PAGE_CACHE_SIZE;
        if (!isize || index > end_index) {
            put_page(page);
            break;
        }
        if (index == end_index) {
            nr = ((isize - 1) & ~PAGE_CACHE_MASK) + 1;
            if (nr <= offset) {
                put_page(page);
                break;
            }
        }
        nr -= offset;
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(page);
        // A reread of the same page is one access, not a reference.
        if (prev_index != index || offset != prev_offset)
            SetPageReferenced(page);
        prev_index = index;
        size_t ret = copy_page_to_iter(page, offset, nr, iter);
        offset += ret;
        index += offset >> PAGE_CACHE_SHIFT;
        offset &= ~PAGE_CACHE_MASK;
        put_page(page);
        written += ret;
        if (!iov_iter_count(iter))
            break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
    }
    ra->prev_pos = ((loff_t)prev_index << PAGE_CACHE_SHIFT) | offset;
    *ppos = ((loff_t)index << PAGE_CACHE_SHIFT) + offset;
    file_accessed(filp);
    return written ? written : error;
}

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(inode);
    loff_t pos = iocb->ki_pos;
    unsigned long limit = rlimit(RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY) {
        if (pos >= (loff_t)limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        iov_iter_truncate(from, limit - (unsigned long)pos);
    }
    if (!(file->f_flags & O_LARGEFILE) && pos >= MAX_NON_LFS)
        return -EFBIG;
    if (!(file->f_flags & O_LARGEFILE))
        iov_iter_truncate(from, MAX_NON_LFS - (unsigned long)pos);
    if (unlikely(pos >= inode->i_sb->s_maxbytes))
        return -EFBIG;
    iov_iter_truncate(from, inode->i_sb->s_maxbytes - pos);
    return iov_iter_count(from);
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
    struct address_space *mapping = file->f_mapping;
    const struct address_space_operations *a_ops = mapping->a_ops;
    ssize_t written = 0;
    long status = 0;
    unsigned flags = iter_is_iovec(i) ? 0 : AOP_FLAG_UNINTERRUPTIBLE;
    bool single_seg_retried = false;
    do {
        unsigned long offset = pos & (PAGE_CACHE_SIZE - 1);
        unsigned long bytes = min_t(unsigned long, PAGE_CACHE_SIZE - offset, iov_iter_count(i));
        struct page *page;
        void *fsdata;
    again:
        fsdata = nullptr;
        // Fault the source in now: the copy runs with the page locked, and
        // a fault on that same page would wait for us.
        if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
            status = -EFAULT;
            break;
        }
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
        status = a_ops->write_begin(file, mapping, pos, bytes, flags, &page, &fsdata);
        if (unlikely(status < 0))
            break;
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(page);
        size_t copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
        flush_dcache_page(page);
        status = a_ops->write_end(file, mapping, pos, bytes, copied, page, fsdata);
        if (unlikely(status < 0))
            break;
        copied = status;
        cond_resched();
        iov_iter_advance(i, copied);
        if (unlikely(copied == 0)) {
            // Nothing went in, perhaps because the step spans segments not
            // all resident at once. Retry with only the current segment,
            // which the fault-in above can always make resident; a source
            // that faults even then ends the write there.
            bytes = min_t(unsigned long, PAGE_CACHE_SIZE - offset, iov_iter_single_seg_count(i));
            if (single_seg_retried) {
                status = -EFAULT;
                break;
            }
            single_seg_retried = true;
            goto again;
        }
        single_seg_retried = false;
        pos += copied;
        written += copied;
        balance_dirty_pages_ratelimited(mapping);
    } while (iov_iter_count(i));
    return written ? written : status;
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    size_t write_len = iov_iter_count(from);
    loff_t end = (pos + write_len - 1) >> PAGE_CACHE_SHIFT;
    ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + write_len - 1);
    if (written)
        return written;
    // Cached pages of the range would go stale under the direct write.
    if (mapping->nrpages) {
        written = invalidate_inode_pages2_range(mapping, pos >> PAGE_CACHE_SHIFT, end);
        if (written) {
            // A page that cannot be dropped: let the caller write buffered.
            if (written == -EBUSY)
                return 0;
            return written;
        }
    }
    struct iov_iter data = *from;
    written = mapping->a_ops->direct_IO(iocb, &data, pos);
    // Readahead or a fault may have brought pages back meanwhile; they
    // hold the old data.
    if (mapping->nrpages)
        invalidate_inode_pages2_range(mapping, pos >> PAGE_CACHE_SHIFT, end);
    if (written > 0) {
        pos += written;
        iov_iter_advance(from, written);
        if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
            i_size_write(inode, pos);
            mark_inode_dirty(inode);
        }
        iocb->ki_pos = pos;
    }
    return written;
}

namespace {

ssize_t write_iter_body(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    ssize_t err = file_remove_privs(file);
    if (err)
        return err;
    err = file_update_time(file);
    if (err)
        return err;
    if ((iocb->ki_flags & IOCB_DIRECT) && mapping->a_ops->direct_IO) {
        ssize_t written = generic_file_direct_write(iocb, from, iocb->ki_pos);
        if (written < 0 || !iov_iter_count(from))
            return written;
        // The rest goes through the cache, then straight to storage so
        // that the call still leaves no cached copy behind.
        loff_t pos = iocb->ki_pos;
        ssize_t status = generic_perform_write(file, from, pos);
        if (unlikely(status < 0))
            return written ? written : status;
        loff_t endbyte = pos + status - 1;
        err = filemap_write_and_wait_range(mapping, pos, endbyte);
        if (err == 0) {
            iocb->ki_pos = endbyte + 1;
            written += status;
            invalidate_mapping_pages(mapping, pos >> PAGE_CACHE_SHIFT, endbyte >> PAGE_CACHE_SHIFT);
        }
        // On a write-back failure only the direct part counts as written.
        return written;
    }
    ssize_t written = generic_perform_write(file, from, iocb->ki_pos);
    if (likely(written > 0))
        iocb->ki_pos += written;
    return written;
}

}  // namespace

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    // Reclaim entered during the write may write to the device we are
    // dirtying; it is told so through the task.
    current->backing_dev_info = inode_to_bdi(iocb->ki_filp->f_mapping->host);
    ssize_t ret = write_iter_body(iocb, from);
    current->backing_dev_info = nullptr;
    return ret;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    inode_lock(inode);
    ssize_t ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    inode_unlock(inode);
    struct file *file = iocb->ki_filp;
    if (ret > 0 && ((file->f_flags & O_DSYNC) || IS_SYNC(inode))) {
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (file->f_flags & __O_SYNC) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
    return ret;
}


/* Starting writeback of a mapping and waiting for it (the fsync family). */
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
    if (!bdi_cap_writeback_dirty(inode_to_bdi(mapping->host)))
        return 0;
    struct writeback_control wbc = {};
    wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
    wbc.nr_to_write = LONG_MAX;
    wbc.range_start = start;
    wbc.range_end = end;
    return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    unsigned long index = (unsigned long)(start_byte >> PAGE_CACHE_SHIFT);
    unsigned long end = (unsigned long)(end_byte >> PAGE_CACHE_SHIFT);
    int ret = 0;
    if (end_byte < start_byte)
        return filemap_check_errors(mapping);
    struct pagevec pvec;
    pagevec_init(&pvec, 0);
    unsigned nr_pages;
    while (index <= end &&
           (nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
                                          (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) + 1)) != 0) {
        for (unsigned i = 0; i < nr_pages; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end)
                continue;
            wait_on_page_writeback(page);
            if (test_and_clear_bit(PG_error, &page->flags))
                ret = -EIO;
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    int ret2 = filemap_check_errors(mapping);
    return ret ? ret : ret2;
}

int filemap_fdatawait(struct address_space *mapping)
{
    loff_t i_size = i_size_read(mapping->host);
    if (i_size == 0)
        return 0;
    return filemap_fdatawait_range(mapping, 0, i_size - 1);
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    int err = 0;
    if (mapping->nrpages) {
        err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
        if (err != -EIO) {
            int err2 = filemap_fdatawait_range(mapping, lstart, lend);
            if (!err)
                err = err2;
        }
    } else {
        err = filemap_check_errors(mapping);
    }
    return err;
}

int filemap_write_and_wait(struct address_space *mapping)
{
    int err = 0;
    if (mapping->nrpages) {
        err = filemap_fdatawrite(mapping);
        if (err != -EIO) {
            int err2 = filemap_fdatawait(mapping);
            if (!err)
                err = err2;
        }
    } else {
        err = filemap_check_errors(mapping);
    }
    return err;
}

// The processor's cache code asks whether a page-cache page's file is
// mapped anywhere in user space: if not, a kernel write only marks it.
int page_cache_without_user_mappings(struct page *page)
{
    auto *mapping = static_cast<struct address_space *>(page->mapping);
    return RB_EMPTY_ROOT(&mapping->i_mmap);
}


}  // extern "C"

// ---- Faults on file mappings ----

namespace {

constexpr unsigned int MMAP_LOTSAMISS = 100;

bool beyond_eof(struct inode *inode, unsigned long pgoff)
{
    unsigned long long size = ((unsigned long long)i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    return pgoff >= size;
}

// A missing page before the direct read: read-around (or sequential
// readahead) when the file's misses say it pays off.
void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                            unsigned long offset)
{
    if (vma->vm_flags & VM_RAND_READ)
        return;
    if (!ra->ra_pages)
        return;
    if (vma->vm_flags & VM_SEQ_READ) {
        page_cache_sync_readahead(file->f_mapping, ra, file, offset, ra->ra_pages);
        return;
    }
    if (ra->mmap_miss < 1000)
        ra->mmap_miss++;
    if (ra->mmap_miss > MMAP_LOTSAMISS)
        return;
    unsigned long n = ra->ra_pages;
    ra->start = offset > n / 2 ? offset - n / 2 : 0;
    ra->size = (unsigned int)n;
    ra->async_size = (unsigned int)(n / 4);
    __do_page_cache_readahead(file->f_mapping, file, ra->start, ra->size, ra->async_size);
}

void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                             struct page *page, unsigned long offset)
{
    if (vma->vm_flags & VM_RAND_READ)
        return;
    if (ra->mmap_miss > 0)
        ra->mmap_miss--;
    if (test_bit(PG_reclaim, &page->flags))
        page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

int page_cache_read(struct file *file, unsigned long offset)
{
    struct address_space *mapping = file->f_mapping;
    int ret;
    do {
        struct page *page = alloc_page(mapping_gfp_mask(mapping) | GFP_COLD_CACHE);
        if (!page)
            return -ENOMEM;
        ret = add_to_page_cache_lru(page, mapping, offset, GFP_KERNEL);
        if (ret == 0)
            ret = mapping->a_ops->readpage(file, page);
        else if (ret == -EEXIST)
            ret = 0;
        put_page(page);
    } while (ret == AOP_TRUNCATED_PAGE);
    return ret;
}

}  // namespace

extern "C" {

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    struct file_ra_state *ra = &file->f_ra;
    struct inode *inode = mapping->host;
    unsigned long offset = vmf->pgoff;
    int ret = 0;
    struct page *page;

    if (beyond_eof(inode, offset))
        return VM_FAULT_SIGBUS;
    page = find_get_page(mapping, offset);
    if (page && !(vmf->flags & FAULT_FLAG_TRIED)) {
        do_async_mmap_readahead(vma, ra, file, page, offset);
    } else if (!page) {
        do_sync_mmap_readahead(vma, ra, file, offset);
        ret = VM_FAULT_MAJOR;
    retry_find:
        page = find_get_page(mapping, offset);
        if (!page)
            goto no_cached_page;
    }
    lock_page(page);
    if (page->mapping != mapping) {
        unlock_page(page);
        put_page(page);
        goto retry_find;
    }
    if (!PageUptodate(page))
        goto page_not_uptodate;
    if (beyond_eof(inode, offset)) {
        unlock_page(page);
        put_page(page);
        return VM_FAULT_SIGBUS;
    }
    vmf->page = page;
    return ret | VM_FAULT_LOCKED;

no_cached_page: {
    int error = page_cache_read(file, offset);
    if (error >= 0)
        goto retry_find;
    if (error == -ENOMEM)
        return VM_FAULT_OOM;
    return VM_FAULT_SIGBUS;
}

page_not_uptodate: {
    ClearPageError(page);
    int error = mapping->a_ops->readpage(file, page);
    if (!error) {
        wait_on_page_locked(page);
        if (!PageUptodate(page))
            error = -EIO;
    }
    put_page(page);
    if (!error || error == AOP_TRUNCATED_PAGE)
        goto retry_find;
    ra->ra_pages /= 4;
    return VM_FAULT_SIGBUS;
}
}

void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    struct file_ra_state *ra = &file->f_ra;
    unsigned long size = (unsigned long)(((unsigned long long)i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    for (unsigned long index = vmf->pgoff; index <= vmf->max_pgoff; index++) {
        struct page *page = find_get_page(mapping, index);
        if (!page)
            continue;
        if (!PageUptodate(page) || test_bit(PG_reclaim, &page->flags) || !trylock_page(page)) {
            put_page(page);
            continue;
        }
        pte_t *pte = vmf->pte + (index - vmf->pgoff);
        if (page->mapping != mapping || !PageUptodate(page) || index >= size || !pte_none(*pte)) {
            unlock_page(page);
            put_page(page);
            continue;
        }
        if (ra->mmap_miss > 0)
            ra->mmap_miss--;
        unsigned long addr = (unsigned long)vmf->virtual_address + ((index - vmf->pgoff) << PAGE_SHIFT);
        do_set_pte(vma, addr, page, pte, false, false);
        unlock_page(page);
    }
}

int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    __sb_start_write(inode->i_sb, SB_FREEZE_PAGEFAULT, true);
    file_update_time(vma->vm_file);
    lock_page(page);
    int ret = VM_FAULT_LOCKED;
    if (page->mapping != inode->i_mapping) {
        unlock_page(page);
        ret = VM_FAULT_NOPAGE;
    } else {
        set_page_dirty(page);
        wait_on_page_writeback(page);
    }
    __sb_end_write(inode->i_sb, SB_FREEZE_PAGEFAULT);
    return ret;
}

const struct vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct address_space *mapping = file->f_mapping;
    if (!mapping->a_ops->readpage)
        return -ENOEXEC;
    file_accessed(file);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

// For files that can never be written through a mapping: a shared mapping
// that could later be made writable with mprotect is refused too.
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(file, vma);
}

}  // extern "C"
