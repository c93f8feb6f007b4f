// Taking pages out of a mapping's page cache: truncation (a file shrinking,
// a hole punched, an inode evicted) removes every page of a byte range and
// zeroes the parts of the boundary pages inside it, waiting for whatever
// stands in its way; invalidation drops cached pages on request and only
// takes what it can.
#include <vexlo/workingset.h>
#include <vexlo/backing-dev.h>
#include <vexlo/bug.h>
#include <vexlo/cleancache.h>
#include <vexlo/fs.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/pagevec.h>
#include <vexlo/sched.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/swap.h>
#include <vexlo/vmstat.h>
#include <vexlo/writeback.h>

namespace {

constexpr unsigned kBatch = PAGEVEC_SIZE;

inline bool is_exceptional(const struct page *e) { return ((unsigned long)e & 2) != 0; }

// Removes a shadow entry a walk saw without the lock, if it is still there.
// tmpfs keeps swap entries in the same slots and handles them itself.
void clear_exceptional_entry(struct address_space *mapping, unsigned long index, void *entry)
{
    if (shmem_mapping(mapping))
        return;
    struct radix_tree_node *node;
    void **slot;
    spin_lock_irq(&mapping->tree_lock);
    if (__radix_tree_lookup(&mapping->page_tree, (radix_index_t)index, &node, &slot) &&
        radix_tree_deref_slot_protected(slot) == entry) {
        radix_tree_replace_slot(slot, nullptr);
        mapping->nrshadows--;
        if (node) {
            node->count -= WORKINGSET_SHADOW_UNIT;
            if (!workingset_node_shadows(node) && !list_empty(&node->private_list))
                list_lru_del(&workingset_shadow_nodes, &node->private_list);
            __radix_tree_delete_node(&mapping->page_tree, node);
        }
    }
    spin_unlock_irq(&mapping->tree_lock);
}

// Lookup of up to n entries from start into a batch; indices beside it.
unsigned lookup_entries(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                        unsigned n, unsigned long *indices)
{
    pvec->nr = find_get_entries(mapping, start, n, pvec->pages, indices);
    return pvec->nr;
}

// Clears the batch's exceptional entries (they hold no reference), then
// releases its pages.
void release_entries(struct address_space *mapping, struct pagevec *pvec, unsigned long *indices)
{
    for (unsigned i = 0; i < pagevec_count(pvec); i++)
        if (is_exceptional(pvec->pages[i]))
            clear_exceptional_entry(mapping, indices[i], pvec->pages[i]);
    pagevec_remove_exceptionals(pvec);
    pagevec_release(pvec);
}

inline unsigned batch_upto(unsigned long index, unsigned long end_exclusive)
{
    unsigned long left = end_exclusive - index;
    return left < kBatch ? (unsigned)left : kBatch;
}

// Zeroes [from, to) of a boundary page, keeps user mappings coherent and
// lets the file system forget what it held there.
void truncate_partial_page(struct page *page, unsigned from, unsigned to)
{
    wait_on_page_writeback(page);
    zero_user_segment(page, from, to);
    flush_dcache_page(page);
    // A stored copy of the page would bring the cut bytes back.
    cleancache_invalidate_page(static_cast<struct address_space *>(page->mapping), page);
    if (PagePrivate(page))
        do_invalidatepage(page, from, to - from);
}

// Reclaim's removal for a page nobody else uses: the count is frozen at
// zero (the cache's reference and the caller's) so no lookup can take a
// new reference while the page leaves the cache.
bool remove_unused_mapping(struct address_space *mapping, struct page *page)
{
    spin_lock_irq(&mapping->tree_lock);
    if (atomic_cmpxchg(&page->_count, 2, 0) != 2) {
        spin_unlock_irq(&mapping->tree_lock);
        return false;
    }
    if (unlikely(PageDirty(page))) {
        atomic_set(&page->_count, 2);
        spin_unlock_irq(&mapping->tree_lock);
        return false;
    }
    void (*freepage)(struct page *) = mapping->a_ops->freepage;
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    if (freepage)
        freepage(page);
    return true;
}

// Under the page lock: drop a page completely or report why not.
bool invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
    if (page->mapping != mapping)
        return false;
    if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL))
        return false;
    spin_lock_irq(&mapping->tree_lock);
    if (PageDirty(page)) {  // dirtied again through a mapping
        spin_unlock_irq(&mapping->tree_lock);
        return false;
    }
    BUG_ON(PagePrivate(page));
    void (*freepage)(struct page *) = mapping->a_ops->freepage;
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    if (freepage)
        freepage(page);
    put_page(page);  // the cache's reference
    return true;
}

int do_launder_page(struct address_space *mapping, struct page *page)
{
    if (!PageDirty(page))
        return 0;
    if (page->mapping != mapping || !mapping->a_ops->launder_page)
        return 0;
    return mapping->a_ops->launder_page(page);
}

}  // namespace

extern "C" {

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    auto *mapping = static_cast<struct address_space *>(page->mapping);
    void (*invalidatepage)(struct page *, unsigned int, unsigned int) = nullptr;
    if (mapping)
        invalidatepage = mapping->a_ops->invalidatepage;
    if (!invalidatepage)
        invalidatepage = block_invalidatepage;
    invalidatepage(page, offset, length);
}

int truncate_inode_page(struct address_space *mapping, struct page *page)
{
    if (page_mapcount(page) > 0)
        unmap_mapping_range(mapping, (loff_t)page->index << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE, 0);
    if (page->mapping != mapping)
        return -EIO;
    if (PagePrivate(page))
        do_invalidatepage(page, 0, PAGE_CACHE_SIZE);
    // After the invalidation: a file system may dirty the page again in it.
    if (TestClearPageDirty(page))
        account_page_cleaned(page, mapping);
    clear_bit(PG_mappedtodisk, &page->flags);
    delete_from_page_cache(page);
    return 0;
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
    if (!mapping)
        return -EINVAL;
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_page(mapping, page);
}

namespace {

void truncate_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    unsigned partial_start = (unsigned)(lstart & (PAGE_CACHE_SIZE - 1));
    unsigned partial_end = (unsigned)((lend + 1) & (PAGE_CACHE_SIZE - 1));
    unsigned long start = (unsigned long)((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    // end is exclusive; -1 reaches to the largest index.
    unsigned long end = lend == -1 ? ~0UL : (unsigned long)((lend + 1) >> PAGE_CACHE_SHIFT);

    struct pagevec pvec;
    unsigned long indices[PAGEVEC_SIZE];
    pagevec_init(&pvec, 0);

    // First pass: whatever can be had without waiting.
    unsigned long index = start;
    while (index < end && lookup_entries(&pvec, mapping, index, batch_upto(index, end), indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (is_exceptional(page))
                continue;
            if (!trylock_page(page))
                continue;
            WARN_ON_ONCE(page->index != index);
            if (PageWriteback(page)) {
                unlock_page(page);
                continue;
            }
            truncate_inode_page(mapping, page);
            unlock_page(page);
        }
        release_entries(mapping, &pvec, indices);
        cond_resched();
        index++;
        if (index == 0)  // past the largest index
            break;
    }

    if (partial_start) {
        struct page *page = find_lock_page(mapping, start - 1);
        if (page) {
            unsigned top = PAGE_CACHE_SIZE;
            if (start > end) {  // the whole range lies in this one page
                top = partial_end;
                partial_end = 0;
            }
            truncate_partial_page(page, partial_start, top);
            unlock_page(page);
            put_page(page);
        }
    }
    if (partial_end) {
        struct page *page = find_lock_page(mapping, end);
        if (page) {
            truncate_partial_page(page, 0, partial_end);
            unlock_page(page);
            put_page(page);
        }
    }
    if (start >= end)
        return;

    // Second pass: wait for locked pages and writeback until none is left.
    // A walk that removed nothing ends it: what is left then are entries
    // that are not ours to clear (tmpfs swap entries).
    index = start;
    bool progress = false;
    for (;;) {
        cond_resched();
        if (!lookup_entries(&pvec, mapping, index, batch_upto(index, end), indices)) {
            if (index == start || !progress)
                break;
            index = start;  // something may have come back behind us
            progress = false;
            continue;
        }
        if (index == start && indices[0] >= end) {
            release_entries(mapping, &pvec, indices);
            break;
        }
        bool restart = false, done = false;
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end) {
                done = !progress;
                restart = true;
                break;
            }
            if (is_exceptional(page)) {
                progress |= !shmem_mapping(mapping);  // cleared below
                continue;
            }
            lock_page(page);
            WARN_ON_ONCE(page->index != index);
            wait_on_page_writeback(page);
            truncate_inode_page(mapping, page);
            unlock_page(page);
            progress = true;
        }
        release_entries(mapping, &pvec, indices);
        if (done)
            break;
        if (restart) {
            index = start;
            progress = false;
            continue;
        }
        index++;
        if (index == 0)
            break;
    }
}

}  // namespace

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    // Before and after: a put racing with the walk leaves no stale copy.
    cleancache_invalidate_inode(mapping);
    if (mapping->nrpages == 0 && mapping->nrshadows == 0)
        return;
    truncate_range(mapping, lstart, lend);
    cleancache_invalidate_inode(mapping);
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
    truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
    set_bit(AS_EXITING, &mapping->flags);
    unsigned long nrpages = mapping->nrpages;
    smp_rmb();
    unsigned long nrshadows = mapping->nrshadows;
    if (nrpages || nrshadows) {
        // Any tree change that missed the flag is complete once we have
        // held the lock.
        spin_lock_irq(&mapping->tree_lock);
        spin_unlock_irq(&mapping->tree_lock);
        truncate_inode_pages(mapping, 0);
    }
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t holebegin = (newsize + PAGE_CACHE_SIZE - 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1);
    // Unmap first so no fault maps a page being removed; then again, for
    // private copies made in between.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
    loff_t oldsize = inode->i_size;
    i_size_write(inode, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(inode, oldsize, newsize);
    truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t unmap_start = (lstart + PAGE_CACHE_SIZE - 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1);
    loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1)) - 1;
    // A punched hole leaves private copy-on-write pages alone.
    if ((unsigned long long)unmap_end > (unsigned long long)unmap_start)
        unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
    WARN_ON(to > i_size_read(inode));
    int bsize = 1 << inode->i_blkbits;
    if (from >= to || bsize == (int)PAGE_CACHE_SIZE)
        return;
    loff_t rounded = (from + bsize - 1) & ~(loff_t)(bsize - 1);
    // No block of the page that straddles the old size becomes a hole.
    if (to <= rounded || !(rounded & (PAGE_CACHE_SIZE - 1)))
        return;
    struct page *page = find_lock_page(inode->i_mapping, (unsigned long)(from >> PAGE_CACHE_SHIFT));
    if (!page)
        return;
    // The next write through a mapping faults, and the file system gets
    // to allocate the blocks past the old size.
    if (page_mkclean(page))
        set_page_dirty(page);
    unlock_page(page);
    put_page(page);
}

int invalidate_inode_page(struct page *page)
{
    auto *mapping = static_cast<struct address_space *>(page_mapping(page));
    if (!mapping)
        return 0;
    if (PageDirty(page) || PageWriteback(page))
        return 0;
    if (page_mapcount(page) > 0)
        return 0;
    if (page->mapping != mapping)
        return 0;
    if (PagePrivate(page) && !try_to_release_page(page, 0))
        return 0;
    if (!remove_unused_mapping(mapping, page))
        return 0;
    atomic_set(&page->_count, 1);  // the caller's reference alone
    return 1;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
                                       unsigned long end)
{
    struct pagevec pvec;
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long index = start, count = 0;
    pagevec_init(&pvec, 0);
    while (index <= end &&
           lookup_entries(&pvec, mapping, index, (unsigned)min(end - index, (unsigned long)kBatch - 1) + 1,
                          indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (is_exceptional(page))
                continue;
            if (!trylock_page(page))
                continue;
            WARN_ON_ONCE(page->index != index);
            int ret = invalidate_inode_page(page);
            unlock_page(page);
            if (!ret)
                deactivate_file_page(page);  // toward reclaim instead
            count += ret;
        }
        release_entries(mapping, &pvec, indices);
        cond_resched();
        index++;
        if (index == 0)
            break;
    }
    return count;
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end)
{
    struct pagevec pvec;
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long index = start;
    int ret = 0;
    bool did_range_unmap = false;
    cleancache_invalidate_inode(mapping);
    pagevec_init(&pvec, 0);
    while (index <= end &&
           lookup_entries(&pvec, mapping, index, (unsigned)min(end - index, (unsigned long)kBatch - 1) + 1,
                          indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (is_exceptional(page))
                continue;
            lock_page(page);
            WARN_ON_ONCE(page->index != index);
            if (page->mapping != mapping) {
                unlock_page(page);
                continue;
            }
            wait_on_page_writeback(page);
            if (page_mapcount(page) > 0) {
                if (!did_range_unmap) {
                    // The first mapped page unmaps the rest of the range
                    // in one go.
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT,
                                        (loff_t)(end - index + 1) << PAGE_CACHE_SHIFT, 0);
                    did_range_unmap = true;
                } else {
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE, 0);
                }
            }
            BUG_ON(page_mapcount(page) > 0);
            int ret2 = do_launder_page(mapping, page);
            if (ret2 == 0) {
                if (!invalidate_complete_page2(mapping, page))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            unlock_page(page);
        }
        release_entries(mapping, &pvec, indices);
        cond_resched();
        index++;
        if (index == 0)
            break;
    }
    cleancache_invalidate_inode(mapping);
    return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
    return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}

}  // extern "C"
