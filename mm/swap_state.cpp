// The swap cache: pages on their way to or from a swap slot, found by slot
// in the area's own address space, and the read path that fills it.
#include <vexlo/blkdev.h>
#include <vexlo/fs.h>
#include <vexlo/mm_area.h>
#include <vexlo/printk.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/radix-tree.h>
#include <vexlo/swapops.h>
#include <vexlo/vmstat.h>
#include <vexlo/writeback.h>

extern "C" int page_cluster;  // log2 of the largest read-ahead window

namespace {

const struct address_space_operations swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty,
};

atomic_long_t swapcache_added, swapcache_deleted, swapcache_find_success, swapcache_find_total;

// Read-ahead sizing: pages read ahead that faults then found, the slot of
// the last fault that found none, and the last window's size.
atomic_t swapin_readahead_hits = ATOMIC_INIT(4);
unsigned long prev_offset;
atomic_t last_readahead_pages;

// The window for a fault at `offset`: grows with the hits since the last
// fault, and shrinks by at most half each time.
unsigned long swapin_nr_pages(unsigned long offset)
{
    unsigned long max_pages = 1UL << page_cluster;
    if (max_pages <= 1)
        return 1;
    unsigned long hits = (unsigned long)atomic_xchg(&swapin_readahead_hits, 0);
    unsigned long pages = hits + 2;
    if (pages == 2) {
        // No hits: read one neighbour only when faults walk sequentially.
        if (offset != prev_offset + 1 && offset != prev_offset - 1)
            pages = 1;
        prev_offset = offset;
    } else {
        unsigned long roundup = 4;
        while (roundup < pages)
            roundup <<= 1;
        pages = roundup;
    }
    if (pages > max_pages)
        pages = max_pages;
    unsigned long last_ra = (unsigned long)atomic_read(&last_readahead_pages) / 2;
    if (pages < last_ra)
        pages = last_ra;
    atomic_set(&last_readahead_pages, (int)pages);
    return pages;
}

}  // namespace

extern "C" {
struct address_space swapper_spaces[MAX_SWAPFILES];
int page_cluster;

unsigned long total_swapcache_pages(void)
{
    unsigned long ret = 0;
    for (auto &space : swapper_spaces)
        ret += space.nrpages;
    return ret;
}

void show_swap_cache_info(void)
{
    printk("%lu pages in swap cache\n", total_swapcache_pages());
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", atomic_long_read(&swapcache_added),
           atomic_long_read(&swapcache_deleted), atomic_long_read(&swapcache_find_success),
           atomic_long_read(&swapcache_find_total));
    printk("Free swap  = %ldkB\n", atomic_long_read(&nr_swap_pages) << (PAGE_SHIFT - 10));
    printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

// Caller holds the page lock and has the slot's cache bit.
int __add_to_swap_cache(struct page *page, struct swap_entry entry)
{
    get_page(page);
    SetPageSwapCache(page);
    set_page_private(page, entry.val);
    struct address_space *address_space = swap_address_space(entry);
    spin_lock_irq(&address_space->tree_lock);
    int error = radix_tree_insert(&address_space->page_tree, swp_offset(entry), page);
    if (likely(!error)) {
        address_space->nrpages++;
        inc_zone_page_state(page, NR_FILE_PAGES);
        atomic_long_inc(&swapcache_added);
    }
    spin_unlock_irq(&address_space->tree_lock);
    if (unlikely(error)) {
        // The slot's cache bit keeps a second page out; only memory fails here.
        BUG_ON(error == -EEXIST);
        set_page_private(page, 0UL);
        ClearPageSwapCache(page);
        put_page(page);
    }
    return error;
}

int add_to_swap_cache(struct page *page, struct swap_entry entry, gfp_t gfp_mask)
{
    int error = radix_tree_maybe_preload(gfp_mask);
    if (!error) {
        error = __add_to_swap_cache(page, entry);
        radix_tree_preload_end();
    }
    return error;
}

// Caller holds the page lock and the space's tree_lock.
void __delete_from_swap_cache(struct page *page)
{
    struct swap_entry entry = {page_private(page)};
    struct address_space *address_space = swap_address_space(entry);
    radix_tree_delete(&address_space->page_tree, swp_offset(entry));
    set_page_private(page, 0);
    ClearPageSwapCache(page);
    address_space->nrpages--;
    dec_zone_page_state(page, NR_FILE_PAGES);
    atomic_long_inc(&swapcache_deleted);
}

// Give a locked anonymous page a slot and put it in the swap cache; it is
// then dirty, so reclaim writes it out.
int add_to_swap(struct page *page, struct list_head *)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(!PageUptodate(page));
    struct swap_entry entry = get_swap_page();
    if (!entry.val)
        return 0;
    int err = add_to_swap_cache(page, entry, GFP_URGENT | GFP_NO_RESERVES | GFP_QUIET);
    if (!err) {
        SetPageDirty(page);
        return 1;
    }
    swapcache_free(entry);
    return 0;
}

void delete_from_swap_cache(struct page *page)
{
    struct swap_entry entry = {page_private(page)};
    struct address_space *address_space = swap_address_space(entry);
    spin_lock_irq(&address_space->tree_lock);
    __delete_from_swap_cache(page);
    spin_unlock_irq(&address_space->tree_lock);
    swapcache_free(entry);
    put_page(page);
}

// Drop the swap-cache copy of a page being freed when nothing needs it.
static void free_swap_cache(struct page *page)
{
    if (PageSwapCache(page) && !page_mapcount(page) && trylock_page(page)) {
        try_to_free_swap(page);
        unlock_page(page);
    }
}

void free_page_and_swap_cache(struct page *page)
{
    free_swap_cache(page);
    put_page(page);
}

struct page *lookup_swap_cache(struct swap_entry entry)
{
    struct page *page = find_get_page(swap_address_space(entry), swp_offset(entry));
    if (page) {
        atomic_long_inc(&swapcache_find_success);
        // The reclaim flag marks a page read ahead and not used yet.
        if (TestClearPageReclaim(page))
            atomic_inc(&swapin_readahead_hits);
    }
    atomic_long_inc(&swapcache_find_total);
    return page;
}

// The page of a slot, from the cache or read into a new page; the read may
// still be running when this returns (the page is locked until it ends).
struct page *read_swap_cache_async(struct swap_entry entry, gfp_t gfp_mask, struct vm_area_struct *,
                                   unsigned long)
{
    struct page *new_page = nullptr;
    for (;;) {
        struct page *found = find_get_page(swap_address_space(entry), swp_offset(entry));
        if (found) {
            if (new_page)
                put_page(new_page);
            return found;
        }
        if (!new_page) {
            new_page = alloc_page(gfp_mask);
            if (!new_page)
                return nullptr;
        }
        int err = radix_tree_maybe_preload(gfp_mask & GFP_MASK_KERNEL);
        if (err)
            break;
        err = swapcache_prepare(entry);
        if (err == -EEXIST) {
            // Someone else is adding this slot's page: look again.
            radix_tree_preload_end();
            cond_resched();
            continue;
        }
        if (err) {
            radix_tree_preload_end();
            break;
        }
        trylock_page(new_page);  // a fresh page: nobody else can hold it
        SetPageSwapBacked(new_page);
        err = __add_to_swap_cache(new_page, entry);
        radix_tree_preload_end();
        if (likely(!err)) {
            lru_cache_add_anon(new_page);
            swap_readpage(new_page);
            return new_page;
        }
        ClearPageSwapBacked(new_page);
        unlock_page(new_page);
        swapcache_free(entry);
        if (err == -ENOMEM)
            break;
        // Lost a race for the slot: look again, keeping the new page.
    }
    if (new_page)
        put_page(new_page);
    return nullptr;
}

// Read the faulting slot and the aligned window of slots around it, sized
// by how many pages earlier windows gave to faults. Slots nearby on the
// device were usually written out together, so they tend to be wanted
// together; the faulting page is read last, its neighbours' reads queued
// in one plug ahead of it.
struct page *swapin_readahead(struct swap_entry entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                              unsigned long addr)
{
    unsigned long entry_offset = swp_offset(entry);
    unsigned long mask = swapin_nr_pages(entry_offset) - 1;
    if (mask) {
        unsigned long start_offset = entry_offset & ~mask;
        unsigned long end_offset = entry_offset | mask;
        if (!start_offset)
            start_offset++;  // slot 0 is the header
        struct blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned long offset = start_offset; offset <= end_offset; offset++) {
            struct page *page = read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr);
            if (!page)
                continue;
            if (offset != entry_offset)
                SetPageReclaim(page);
            put_page(page);
        }
        blk_finish_plug(&plug);
        lru_add_drain();
    }
    return read_swap_cache_async(entry, gfp_mask, vma, addr);
}

void free_pages_and_swap_cache(struct page **pages, int nr)
{
    lru_add_drain();
    for (int i = 0; i < nr; i++)
        free_swap_cache(pages[i]);
    release_pages(pages, nr, false);
}

void swap_setup(void)
{
    INIT_LIST_HEAD(&init_mm.mmlist);  // the address spaces holding swap entries
    for (auto &space : swapper_spaces) {
        INIT_RADIX_TREE(&space.page_tree, GFP_MASK_ATOMIC | GFP_QUIET);
        spin_lock_init(&space.tree_lock);
        space.a_ops = &swap_aops;
        INIT_LIST_HEAD(&space.private_list);
        spin_lock_init(&space.private_lock);
    }
    unsigned long megs = totalram_pages >> (20 - PAGE_SHIFT);
    page_cluster = megs < 16 ? 2 : 3;
}
}
