// The per-page decision of reclaim: each isolated inactive page is kept,
// activated, left to writeback, written out, or unmapped and removed from
// the page cache or the swap cache and freed. An anonymous page first gets
// a swap slot.
#include <asm/page.h>
#include <vexlo/backing-dev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/fs.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/swap.h>
#include <vexlo/vmstat.h>
#include <vexlo/writeback.h>
#include "internal.h"
#include "vmscan_internal.h"

namespace {

enum page_references { REF_RECLAIM, REF_RECLAIM_CLEAN, REF_KEEP, REF_ACTIVATE };

enum pageout_t { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };

#define AOP_WRITEPAGE_ACTIVATE 0x80000

inline bool current_is_kswapd() { return (current->flags & TASK_KSWAPD) != 0; }

page_references page_check_references(struct page *page, struct reclaim_control *rc)
{
    unsigned long vm_flags;
    int referenced_ptes = page_referenced(page, 1, rc->group_filter, &vm_flags);
    bool referenced_page = TestClearPageReferenced(page);
    if (vm_flags & VM_LOCKED)
        return REF_RECLAIM;
    if (referenced_ptes) {
        if (PageSwapBacked(page))
            return REF_ACTIVATE;
        SetPageReferenced(page);
        if (referenced_page || referenced_ptes > 1 || (vm_flags & VM_EXEC))
            return REF_ACTIVATE;
        return REF_KEEP;
    }
    if (referenced_page && !PageSwapBacked(page))
        return REF_RECLAIM_CLEAN;
    return REF_RECLAIM;
}

inline int is_page_cache_freeable(struct page *page)
{
    return page_count(page) - (PagePrivate(page) ? 1 : 0) == 2;
}

bool may_write_to_queue(struct backing_dev_info *bdi)
{
    if (current->flags & TASK_SWAP_WRITE)
        return true;
    if (!bdi_write_congested(bdi))
        return true;
    return bdi == current->backing_dev_info;
}

void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
    lock_page(page);
    if (page_mapping(page) == mapping)
        mapping_set_error(mapping, error);
    unlock_page(page);
}

pageout_t pageout(struct page *page, struct address_space *mapping, struct reclaim_control *)
{
    if (!is_page_cache_freeable(page))
        return PAGE_KEEP;
    if (!mapping) {
        // A page whose file is gone but whose buffers still pin it.
        if (PagePrivate(page) && try_to_free_buffers(page)) {
            ClearPageDirty(page);
            printk(KERN_INFO "vmscan: %s: orphaned page\n", "pageout");
            return PAGE_CLEAN;
        }
        return PAGE_KEEP;
    }
    if (!mapping->a_ops->writepage)
        return PAGE_ACTIVATE;
    if (!may_write_to_queue(inode_to_bdi(mapping->host)))
        return PAGE_KEEP;
    if (!clear_page_dirty_for_io(page))
        return PAGE_CLEAN;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 32;
    wbc.range_start = 0;
    wbc.range_end = 0x7fffffffffffffffLL;
    wbc.for_reclaim = 1;
    SetPageReclaim(page);
    int res = mapping->a_ops->writepage(page, &wbc);
    if (res < 0)
        handle_write_error(mapping, page, res);
    if (res == AOP_WRITEPAGE_ACTIVATE) {
        ClearPageReclaim(page);
        return PAGE_ACTIVATE;
    }
    if (!PageWriteback(page))
        ClearPageReclaim(page);
    inc_zone_page_state(page, NR_VMSCAN_WRITE);
    return PAGE_SUCCESS;
}

}  // namespace

extern "C" {

int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(mapping != page_mapping(page));
    spin_lock_irq(&mapping->tree_lock);
    // Freeze the count: the caller's reference and the cache's, nobody
    // else's. The lockless lookup takes references only from nonzero counts.
    if (atomic_cmpxchg(&page->_count, 2, 0) != 2)
        goto cannot_free;
    if (PageDirty(page)) {
        atomic_set(&page->_count, 2);
        goto cannot_free;
    }
    if (PageSwapCache(page)) {
        swap_entry entry = {page_private(page)};
        __delete_from_swap_cache(page);
        spin_unlock_irq(&mapping->tree_lock);
        swapcache_free(entry);
    } else {
        void (*freepage)(struct page *) = mapping->a_ops->freepage;
        void *shadow = nullptr;
        if (reclaimed && page_is_file_cache(page) && !test_bit(AS_EXITING, &mapping->flags))
            shadow = workingset_eviction(mapping, page);
        __delete_from_page_cache(page, shadow);
        spin_unlock_irq(&mapping->tree_lock);
        if (freepage)
            freepage(page);
    }
    return 1;
cannot_free:
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
}

int remove_mapping(struct address_space *mapping, struct page *page)
{
    if (__remove_mapping(mapping, page, false)) {
        atomic_set(&page->_count, 1);
        return 1;
    }
    return 0;
}

unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone, struct reclaim_control *rc,
                               unsigned int ttu_flags, unsigned long *ret_nr_dirty,
                               unsigned long *ret_nr_unqueued_dirty, unsigned long *ret_nr_congested,
                               unsigned long *ret_nr_writeback, unsigned long *ret_nr_immediate, bool force_reclaim)
{
    LIST_HEAD(ret_pages);
    LIST_HEAD(free_pages);
    unsigned long nr_reclaimed = 0, pgactivate = 0;
    unsigned long nr_dirty = 0, nr_unqueued_dirty = 0, nr_congested = 0, nr_writeback = 0, nr_immediate = 0;

    cond_resched();
    while (!list_empty(page_list)) {
        cond_resched();
        struct page *page = list_last_entry(page_list, struct page, lru);
        list_del(&page->lru);
        struct address_space *mapping;
        bool may_enter_fs;
        bool dirty, writeback;
        page_references references = REF_RECLAIM_CLEAN;

        if (!trylock_page(page))
            goto keep;
        rc->scanned++;
        if (!page_evictable(page))
            goto cull_mlocked;
        if (!rc->allow_unmap && page_mapped(page))
            goto keep_locked;
        if (page_mapped(page) || PageSwapCache(page))
            rc->scanned++;
        may_enter_fs = (rc->gfp & GFP_CAN_FS) || (PageSwapCache(page) && (rc->gfp & GFP_CAN_IO));

        if (PageSwapBacked(page)) {
            dirty = writeback = false;
        } else {
            dirty = PageDirty(page);
            writeback = PageWriteback(page);
            // Buffers know better than the page: one may be dirty or under
            // I/O while the page flags say otherwise.
            mapping = static_cast<struct address_space *>(page_mapping(page));
            if (PagePrivate(page) && mapping && mapping->a_ops->is_dirty_writeback)
                mapping->a_ops->is_dirty_writeback(page, &dirty, &writeback);
        }
        if (dirty || writeback)
            nr_dirty++;
        if (dirty && !writeback)
            nr_unqueued_dirty++;
        mapping = static_cast<struct address_space *>(page_mapping(page));
        if ((mapping && bdi_write_congested(inode_to_bdi(mapping->host))) ||
            (writeback && PageReclaim(page)))
            nr_congested++;

        if (PageWriteback(page)) {
            if (current_is_kswapd() && PageReclaim(page) && test_bit(ZONE_WRITEBACK, &zone->flags)) {
                nr_immediate++;
                goto keep_locked;
            }
            SetPageReclaim(page);
            nr_writeback++;
            goto keep_locked;
        }

        if (!force_reclaim)
            references = page_check_references(page, rc);
        switch (references) {
        case REF_ACTIVATE:
            goto activate_locked;
        case REF_KEEP:
            goto keep_locked;
        case REF_RECLAIM:
        case REF_RECLAIM_CLEAN:
            break;
        }

        if (PageAnon(page) && !PageSwapCache(page)) {
            if (!(rc->gfp & GFP_CAN_IO))
                goto keep_locked;
            if (!add_to_swap(page, page_list))
                goto activate_locked;
            may_enter_fs = true;
            mapping = static_cast<struct address_space *>(page_mapping(page));
        }

        if (page_mapped(page) && mapping) {
            switch (try_to_unmap(page, ttu_flags)) {
            case SWAP_FAIL:
                goto activate_locked;
            case SWAP_AGAIN:
                goto keep_locked;
            case SWAP_MLOCK:
                goto cull_mlocked;
            case SWAP_SUCCESS:
                break;
            }
        }

        if (PageDirty(page)) {
            // Dirty file pages are the flusher's: only the reclaim thread
            // in a zone full of them writes one from here.
            if (page_is_file_cache(page) && (!current_is_kswapd() || !test_bit(ZONE_DIRTY, &zone->flags))) {
                inc_zone_page_state(page, NR_VMSCAN_IMMEDIATE);
                SetPageReclaim(page);
                goto keep_locked;
            }
            if (references == REF_RECLAIM_CLEAN || !may_enter_fs || !rc->allow_writeback)
                goto keep_locked;
            switch (pageout(page, mapping, rc)) {
            case PAGE_KEEP:
                goto keep_locked;
            case PAGE_ACTIVATE:
                goto activate_locked;
            case PAGE_SUCCESS:
                if (PageWriteback(page) || PageDirty(page))
                    goto keep;
                if (!trylock_page(page))
                    goto keep;
                if (PageDirty(page) || PageWriteback(page))
                    goto keep_locked;
                mapping = static_cast<struct address_space *>(page_mapping(page));
                break;
            case PAGE_CLEAN:
                break;
            }
        }

        if (PagePrivate(page)) {
            if (!try_to_release_page(page, rc->gfp))
                goto activate_locked;
            if (!mapping && page_count(page) == 1) {
                unlock_page(page);
                if (put_page_testzero(page))
                    goto free_it;
                nr_reclaimed++;  // the other holder frees it
                continue;
            }
        }

        if (!mapping || !__remove_mapping(mapping, page, true))
            goto keep_locked;
        // Nobody else holds the page: its lock goes with a plain store.
        __ClearPageLocked(page);
    free_it:
        nr_reclaimed++;
        list_add(&page->lru, &free_pages);
        continue;

    cull_mlocked:
        if (PageSwapCache(page))
            try_to_free_swap(page);
        unlock_page(page);
        list_add(&page->lru, &ret_pages);
        continue;

    activate_locked:
        if (PageSwapCache(page) && atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages)
            try_to_free_swap(page);
        SetPageActive(page);
        pgactivate++;
    keep_locked:
        unlock_page(page);
    keep:
        list_add(&page->lru, &ret_pages);
    }

    free_hot_cold_page_list(&free_pages, true);
    list_splice(&ret_pages, page_list);
    count_vm_events(PGACTIVATE, (long)pgactivate);
    *ret_nr_dirty += nr_dirty;
    *ret_nr_congested += nr_congested;
    *ret_nr_unqueued_dirty += nr_unqueued_dirty;
    *ret_nr_writeback += nr_writeback;
    *ret_nr_immediate += nr_immediate;
    return nr_reclaimed;
}

unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list)
{
    struct reclaim_control rc = {};
    rc.gfp = GFP_KERNEL;
    rc.priority = 12;
    rc.allow_unmap = 1;
    unsigned long dummy1 = 0, dummy2 = 0, dummy3 = 0, dummy4 = 0, dummy5 = 0;
    LIST_HEAD(clean_pages);
    struct page *page, *next;
    list_for_each_entry_safe(page, next, page_list, lru) {
        if (page_is_file_cache(page) && !PageDirty(page)) {
            ClearPageActive(page);
            list_move(&page->lru, &clean_pages);
        }
    }
    unsigned long ret = shrink_page_list(&clean_pages, zone, &rc, TTU_UNMAP | TTU_IGNORE_ACCESS, &dummy1,
                                         &dummy2, &dummy3, &dummy4, &dummy5, true);
    list_splice(&clean_pages, page_list);
    mod_zone_page_state(zone, NR_ISOLATED_FILE, -(int)ret);
    return ret;
}

}  // extern "C"
