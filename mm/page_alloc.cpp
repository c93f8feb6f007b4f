// The page allocator: buddy free lists per zone and migrate type, per-CPU
// lists of order-0 pages, pageblock migrate types, the watermark test and
// the allocation slow path, zone set-up at start-up, the watermarks and
// per-CPU list sizes, and the large start-up hash tables.
#include <vexlo/writeback.h>
#include <vexlo/backing-dev.h>
#include <asm/page.h>
#include <vexlo/bitops.h>
#include <vexlo/bootmem.h>
#include <vexlo/kobject.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/stop_machine.h>
#include <vexlo/kernel.h>
#include <vexlo/mm.h>
#include <vexlo/swap.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/jiffies.h>
#include <vexlo/cmdline.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/smp.h>
#include <vexlo/mutex.h>
#include <vexlo/math64.h>
#include <vexlo/sprintf.h>
#include <vexlo/vmstat.h>
#include <vexlo/vmalloc.h>
#include <uapi/asm/utsname.h>
#include <vexlo/sched_mm.h>
#include "internal.h"

// Page-cache pages of block devices; none until the block layer links it in.
extern "C" __weak long nr_blockdev_pages(void);

extern "C" {

extern char __start_rodata[], __end_rodata[];

struct pglist_data contig_page_data;
struct page *mem_map;
unsigned long totalram_pages;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;
unsigned long vm_total_pages;
unsigned long highest_memmap_pfn;
unsigned long nr_kernel_pages, nr_all_pages;
int page_group_by_mobility_disabled;
int movable_zone;
int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int percpu_pagelist_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};
int current_zonelist_order = 2;
int hashdist;
int vm_committed_as_batch = 32;

// Start-up allocations must not sleep or reclaim; widened once the first
// kernel threads run. Changed only under the suspend mutex.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
static gfp_t saved_gfp_mask;

static const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable",
                                                      "Reserve"};

DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);
static DEFINE_SPINLOCK(managed_page_count_lock); // guards managed_pages and totalram_pages

// Raided in this order when the requested type's lists are empty.
static const int fallbacks[MIGRATE_TYPES][3] = {
    [MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    [MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    [MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE},
    [MIGRATE_RESERVE] = {MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
};

// ---------------------------------------------------------------- gfp mask

int gfp_to_zone_index(gfp_t flags)
{
    // One bit per combination of the four zone modifiers: only highmem with
    // movable (index 10) selects Movable.
    return (0x400u >> (flags & 0xf)) & 1;
}

int gfp_to_migrate_type(gfp_t flags)
{
    if ((flags & (GFP_KIND_MOVABLE | GFP_KIND_RECLAIMABLE)) ==
        (GFP_KIND_MOVABLE | GFP_KIND_RECLAIMABLE)) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_null(__FILE__, __LINE__);
        }
    }
    if (page_group_by_mobility_disabled)
        return MIGRATE_UNMOVABLE;
    if (flags & GFP_KIND_MOVABLE)
        return MIGRATE_MOVABLE;
    if (flags & GFP_KIND_RECLAIMABLE)
        return MIGRATE_RECLAIMABLE;
    return MIGRATE_UNMOVABLE;
}

void pm_restrict_gfp_mask(void)
{
    if (saved_gfp_mask)
        warn_slowpath_null(__FILE__, __LINE__);
    saved_gfp_mask = gfp_allowed_mask;
    gfp_allowed_mask &= ~(GFP_CAN_IO | GFP_CAN_FS);
}

void pm_restore_gfp_mask(void)
{
    if (saved_gfp_mask) {
        gfp_allowed_mask = saved_gfp_mask;
        saved_gfp_mask = 0;
    }
}

bool pm_suspended_storage(void)
{
    return (gfp_allowed_mask & (GFP_CAN_IO | GFP_CAN_FS)) != (GFP_CAN_IO | GFP_CAN_FS);
}

// ---------------------------------------------------------------- pageblocks

// Four bits per pageblock, eight pageblocks a word from the most
// significant bit; the top three bits of a group hold the migrate type.
static unsigned long pfn_to_bitidx(struct zone *zone, unsigned long pfn)
{
    pfn -= ALIGN_DOWN(zone->zone_start_pfn, pageblock_nr_pages);
    return (pfn >> pageblock_order) * 4;
}

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask)
{
    struct zone *zone = page_zone(page);
    unsigned long bitidx = pfn_to_bitidx(zone, pfn);
    unsigned long word = READ_ONCE(zone->pageblock_flags[bitidx / BITS_PER_LONG]);
    unsigned long shift = 31 - (bitidx % BITS_PER_LONG) - end_bitidx;
    return (word >> shift) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
                             unsigned long end_bitidx, unsigned long mask)
{
    struct zone *zone = page_zone(page);
    unsigned long bitidx = pfn_to_bitidx(zone, pfn);
    unsigned long *word = &zone->pageblock_flags[bitidx / BITS_PER_LONG];
    unsigned long shift = 31 - (bitidx % BITS_PER_LONG) - end_bitidx;
    mask <<= shift;
    flags <<= shift;
    // Other pageblocks of the same word may change at the same time.
    unsigned long old = READ_ONCE(*word);
    for (;;) {
        unsigned long prev = (unsigned long)cmpxchg(word, old, (old & ~mask) | flags);
        if (prev == old)
            break;
        old = prev;
    }
}

int get_pfnblock_migratetype(struct page *page, unsigned long pfn)
{
    return (int)get_pfnblock_flags_mask(page, pfn, 2, 7);
}

int get_pageblock_migratetype(struct page *page)
{
    return get_pfnblock_migratetype(page, page_to_pfn(page));
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
    if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES)
        migratetype = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), 2, 7);
}

static unsigned long usemap_size(unsigned long zone_start_pfn, unsigned long zonesize)
{
    zonesize += zone_start_pfn & (pageblock_nr_pages - 1);
    unsigned long groups = ALIGN(zonesize, pageblock_nr_pages) >> pageblock_order;
    return BITS_TO_LONGS(groups * 4) * sizeof(unsigned long);
}

// ---------------------------------------------------------------- reports

struct page_flag_name {
    unsigned long mask;
    const char *name;
};

const struct page_flag_name pageflag_names[] = {
    {1UL << PG_locked, "locked"},
    {1UL << PG_error, "error"},
    {1UL << PG_referenced, "referenced"},
    {1UL << PG_uptodate, "uptodate"},
    {1UL << PG_dirty, "dirty"},
    {1UL << PG_lru, "lru"},
    {1UL << PG_active, "active"},
    {1UL << PG_slab, "slab"},
    {1UL << PG_owner_priv_1, "owner_priv_1"},
    {1UL << PG_arch_1, "arch_1"},
    {1UL << PG_reserved, "reserved"},
    {1UL << PG_private, "private"},
    {1UL << PG_private_2, "private_2"},
    {1UL << PG_writeback, "writeback"},
    {1UL << PG_head, "head"},
    {1UL << PG_tail, "tail"},
    {1UL << PG_swapcache, "swapcache"},
    {1UL << PG_mappedtodisk, "mappedtodisk"},
    {1UL << PG_reclaim, "reclaim"},
    {1UL << PG_swapbacked, "swapbacked"},
    {1UL << PG_unevictable, "unevictable"},
    {1UL << PG_mlocked, "mlocked"},
};
static_assert(ARRAY_SIZE(pageflag_names) == NR_PAGEFLAGS);

void dump_flags(unsigned long flags, const struct page_flag_name *names, int count)
{
    const char *delim = "";
    printk(KERN_EMERG "flags: %#lx(", flags);
    flags &= PAGE_FLAGS_MASK;
    for (int i = 0; i < count && flags; i++) {
        unsigned long mask = names[i].mask;
        if ((flags & mask) != mask)
            continue;
        flags &= ~mask;
        printk(KERN_CONT "%s%s", delim, names[i].name);
        delim = "|";
    }
    if (flags)
        printk(KERN_CONT "%s%#lx", delim, flags);
    printk(KERN_CONT ")\n");
}

void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags)
{
    printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", page,
           atomic_read(&page->_count), page_mapcount(page), page->mapping, page->index);
    dump_flags(page->flags, pageflag_names, NR_PAGEFLAGS);
    if (reason)
        printk(KERN_ALERT "page dumped because: %s\n", reason);
    if (page->flags & badflags) {
        printk(KERN_ALERT "bad because of flags:\n");
        dump_flags(page->flags & badflags, pageflag_names, NR_PAGEFLAGS);
    }
}

void dump_page(struct page *page, const char *reason) { dump_page_badflags(page, reason, 0); }

// At most 60 reports a minute; the page is leaked, never reused.
static void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            goto out;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * 1000;
    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current->comm,
           page_to_pfn(page));
    dump_page_badflags(page, reason, bad_flags);
    if (print_modules)
        print_modules();
    dump_stack();
out:
    page_mapcount_reset(page);
    add_taint(TAINT_BAD_PAGE, 0);
}

// ---------------------------------------------------------------- compound pages

void free_compound_page(struct page *page) { __free_pages_ok(page, (unsigned)compound_order(page)); }

void prep_compound_page(struct page *page, unsigned long order)
{
    unsigned long nr_pages = 1UL << order;
    page[1].lru.next = reinterpret_cast<struct list_head *>(free_compound_page);
    page[1].lru.prev = reinterpret_cast<struct list_head *>(order);
    __SetPageHead(page);
    for (unsigned long i = 1; i < nr_pages; i++) {
        struct page *p = page + i;
        set_page_count(p, 0);
        p->first_page = page;
        smp_mb();
        __SetPageTail(p);
    }
}

void split_page(struct page *page, unsigned int order)
{
    for (unsigned long i = 1; i < (1UL << order); i++)
        set_page_count(page + i, 1);
}

// ---------------------------------------------------------------- freeing

static inline void set_page_order(struct page *page, unsigned int order)
{
    set_page_private(page, order);
    atomic_set(&page->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE);
}

static inline void rmv_page_order(struct page *page)
{
    page_mapcount_reset(page);
    set_page_private(page, 0);
}

static inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
    return PageBuddy(buddy) && page_private(buddy) == order &&
           page_zonenum(page) == page_zonenum(buddy);
}

static inline void set_freepage_migratetype(struct page *page, int mt) { page->index = (unsigned long)mt; }
static inline int get_freepage_migratetype(struct page *page) { return (int)page->index; }

// Merges the block at `page` with its free buddies and puts the result on
// its list. Zone lock held.
static void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
                            unsigned int order, int migratetype)
{
    unsigned long page_idx = pfn & ((1UL << MAX_ORDER) - 1);
    __mod_zone_freepage_state(zone, 1 << order, migratetype);

    while (order < MAX_ORDER - 1) {
        unsigned long buddy_idx = page_idx ^ (1UL << order);
        struct page *buddy = page + (buddy_idx - page_idx);
        if (!page_is_buddy(page, buddy, order))
            break;
        list_del(&buddy->lru);
        zone->free_area[order].nr_free--;
        rmv_page_order(buddy);
        unsigned long combined_idx = buddy_idx & page_idx;
        page = page + (combined_idx - page_idx);
        page_idx = combined_idx;
        order++;
    }
    set_page_order(page, order);

    // If the next-larger buddy is free too, this block is likely to merge
    // soon: keep it at the tail so it is not handed out first.
    if (order < MAX_ORDER - 2) {
        unsigned long combined_idx = (page_idx ^ (1UL << order)) & page_idx;
        struct page *higher_page = page + (combined_idx - page_idx);
        unsigned long buddy_idx = combined_idx ^ (1UL << (order + 1));
        struct page *higher_buddy = higher_page + (buddy_idx - combined_idx);
        if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
            list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
            goto out;
        }
    }
    list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
out:
    zone->free_area[order].nr_free++;
}

static inline bool free_pages_check(struct page *page)
{
    // One test for the common clean page; the reasons only when it fails.
    if (likely(!((unsigned long)page_mapcount(page) | (unsigned long)page->mapping |
                 (unsigned long)atomic_read(&page->_count) |
                 (page->flags & PAGE_FLAGS_CHECK_AT_FREE)))) {
        page->flags &= ~PAGE_FLAGS_MASK;
        return false;
    }
    const char *bad_reason = nullptr;
    unsigned long bad_flags = 0;
    if (page_mapcount(page) != 0)
        bad_reason = "nonzero mapcount";
    if (page->mapping != nullptr)
        bad_reason = "non-NULL mapping";
    if (atomic_read(&page->_count) != 0)
        bad_reason = "nonzero _count";
    if (page->flags & PAGE_FLAGS_CHECK_AT_FREE) {
        bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
        bad_flags = PAGE_FLAGS_CHECK_AT_FREE;
    }
    if (bad_reason) {
        bad_page(page, bad_reason, bad_flags);
        return true;
    }
    page->flags &= ~PAGE_FLAGS_MASK;
    return false;
}

static bool free_pages_prepare(struct page *page, unsigned int order)
{
    bool bad = false;
    if (PageAnon(page))
        page->mapping = nullptr;
    for (unsigned long i = 0; i < (1UL << order); i++)
        bad |= free_pages_check(page + i);
    return !bad;
}

static void reset_pages_scanned(struct zone *zone)
{
    long nr_scanned = (long)zone_page_state(zone, NR_PAGES_SCANNED);
    if (nr_scanned)
        __mod_zone_page_state(zone, NR_PAGES_SCANNED, (int)-nr_scanned);
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn,
                          unsigned int order, int migratetype)
{
    spin_lock(&zone->lock);
    reset_pages_scanned(zone);
    __free_one_page(page, pfn, zone, order, migratetype);
    spin_unlock(&zone->lock);
}

void __free_pages_ok(struct page *page, unsigned int order)
{
    unsigned long pfn = page_to_pfn(page);
    if (!free_pages_prepare(page, order))
        return;
    int migratetype = get_pfnblock_migratetype(page, pfn);
    set_freepage_migratetype(page, migratetype);
    unsigned long flags;
    local_irq_save(flags);
    __count_vm_events(PGFREE, 1 << order);
    free_one_page(page_zone(page), page, pfn, order, migratetype);
    local_irq_restore(flags);
}

// Returns `count` pages from the per-CPU lists, round robin over the lists
// with a quota that grows with each empty list passed. Zone lock taken here.
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
    int migratetype = 0;
    int batch_free = 0;
    int to_free = count;
    spin_lock(&zone->lock);
    reset_pages_scanned(zone);
    while (to_free) {
        struct list_head *list;
        do {
            batch_free++;
            if (++migratetype == MIGRATE_PCPTYPES)
                migratetype = 0;
            list = &pcp->lists[migratetype];
        } while (list_empty(list));
        if (batch_free == MIGRATE_PCPTYPES)
            batch_free = to_free;
        do {
            struct page *page = list_last_entry(list, struct page, lru);
            list_del(&page->lru);
            int mt = get_freepage_migratetype(page);
            __free_one_page(page, page_to_pfn(page), zone, 0, mt);
        } while (--to_free && --batch_free && !list_empty(list));
    }
    spin_unlock(&zone->lock);
}

void free_hot_cold_page(struct page *page, bool cold)
{
    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);
    if (!free_pages_prepare(page, 0))
        return;
    int migratetype = get_pfnblock_migratetype(page, pfn);
    set_freepage_migratetype(page, migratetype);
    unsigned long flags;
    local_irq_save(flags);
    // Both per-CPU addresses from one read of the processor number.
    struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
    __count_vm_event(PGFREE);
    // A Reserve page waits on the Movable list; its free migrate type
    // still sends it back to the Reserve lists.
    if (migratetype >= MIGRATE_PCPTYPES)
        migratetype = MIGRATE_MOVABLE;
    if (!cold)
        list_add(&page->lru, &pcp->lists[migratetype]);
    else
        list_add_tail(&page->lru, &pcp->lists[migratetype]);
    pcp->count++;
    if (pcp->count >= pcp->high) {
        int batch = READ_ONCE(pcp->batch);
        free_pcppages_bulk(zone, batch, pcp);
        pcp->count -= batch;
    }
    local_irq_restore(flags);
}

void free_hot_cold_page_list(struct list_head *list, bool cold)
{
    struct page *page, *next;
    list_for_each_entry_safe(page, next, list, lru) free_hot_cold_page(page, cold);
}

void __free_pages(struct page *page, unsigned int order)
{
    if (put_page_testzero(page)) {
        if (order == 0)
            free_hot_cold_page(page, false);
        else
            __free_pages_ok(page, order);
    }
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void __free_kmem_pages(struct page *page, unsigned int order) { __free_pages(page, order); }
void free_kmem_pages(unsigned long addr, unsigned int order) { free_pages(addr, order); }

// The last reference of a page: compound pages go through their destructor.
void put_page(struct page *page)
{
    if (PageTail(page))
        page = page->first_page;
    if (!put_page_testzero(page))
        return;
    // A user page still on an LRU list leaves it first.
    if (PageLRU(page))
        __page_cache_release(page);
    if (PageHead(page))
        get_compound_page_dtor(page)(page);
    else
        free_hot_cold_page(page, false);
}

void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);
    while (addr < end) {
        free_page(addr);
        addr += PAGE_SIZE;
    }
}

static void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
    unsigned long flags;
    local_irq_save(flags);
    struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
    if (pcp->count) {
        free_pcppages_bulk(zone, pcp->count, pcp);
        pcp->count = 0;
    }
    local_irq_restore(flags);
}

void drain_pages(unsigned int cpu)
{
    struct zone *zone;
    for_each_populated_zone(zone) drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
    unsigned int cpu = smp_processor_id();
    if (zone)
        drain_pages_zone(cpu, zone);
    else
        drain_pages(cpu);
}

static void drain_local_pages_wrapper(void *zone) { drain_local_pages(static_cast<struct zone *>(zone)); }

// Each processor drains its own lists; only those holding pages are asked,
// and the caller waits until all have. The mask is shared by concurrent
// callers: a race only drains a processor more or less often.
void drain_all_pages(struct zone *zone)
{
    static struct cpumask cpus_with_pcps;
    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        bool has_pcps = false;
        if (zone) {
            has_pcps = per_cpu_ptr(zone->pageset, cpu)->pcp.count != 0;
        } else {
            struct zone *z;
            for_each_populated_zone(z)
            {
                if (per_cpu_ptr(z->pageset, cpu)->pcp.count) {
                    has_pcps = true;
                    break;
                }
            }
        }
        if (has_pcps)
            cpumask_set_cpu(cpu, &cpus_with_pcps);
        else
            cpus_with_pcps.bits[0] &= ~(1UL << cpu);
    }
    on_each_cpu_mask(&cpus_with_pcps, drain_local_pages_wrapper, zone, 1);
}

void adjust_managed_page_count(struct page *page, long count)
{
    spin_lock(&managed_page_count_lock);
    page_zone(page)->managed_pages += count;
    totalram_pages += count;
    spin_unlock(&managed_page_count_lock);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    unsigned long pages = 0;
    unsigned long pos = PAGE_ALIGN((unsigned long)start);
    unsigned long stop = (unsigned long)end & PAGE_MASK;
    void *first = reinterpret_cast<void *>(pos);
    for (; pos < stop; pos += PAGE_SIZE, pages++) {
        void *direct_map_addr = reinterpret_cast<void *>(pos);
        if ((unsigned int)poison <= 0xff)
            memset(direct_map_addr, poison, PAGE_SIZE);
        struct page *page = virt_to_page(direct_map_addr);
        ClearPageReserved(page);
        init_page_count(page);
        __free_pages(page, 0);
        adjust_managed_page_count(page, 1);
    }
    if (pages && s)
        printk(KERN_INFO "Freeing %s memory: %ldK (%p - %p)\n", s, pages << (PAGE_SHIFT - 10),
               first, reinterpret_cast<void *>(pos));
    return pages;
}

// ---------------------------------------------------------------- taking blocks

// The upper halves of a split block go back to the lists of `migratetype`.
static inline void expand(struct zone *zone, struct page *page, int low, int high,
                          struct free_area *area, int migratetype)
{
    unsigned long size = 1UL << high;
    while (high > low) {
        area--;
        high--;
        size >>= 1;
        list_add(&page[size].lru, &area->free_list[migratetype]);
        area->nr_free++;
        set_page_order(&page[size], (unsigned)high);
    }
}

static inline bool check_new_page(struct page *page)
{
    if (likely(!((unsigned long)page_mapcount(page) | (unsigned long)page->mapping |
                 (unsigned long)atomic_read(&page->_count) |
                 (page->flags & PAGE_FLAGS_CHECK_AT_PREP))))
        return false;
    const char *bad_reason = nullptr;
    unsigned long bad_flags = 0;
    if (page_mapcount(page) != 0)
        bad_reason = "nonzero mapcount";
    if (page->mapping != nullptr)
        bad_reason = "non-NULL mapping";
    if (atomic_read(&page->_count) != 0)
        bad_reason = "nonzero _count";
    if (page->flags & PAGE_FLAGS_CHECK_AT_PREP) {
        bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag set";
        bad_flags = PAGE_FLAGS_CHECK_AT_PREP;
    }
    if (bad_reason) {
        bad_page(page, bad_reason, bad_flags);
        return true;
    }
    return false;
}

static bool prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, int alloc_flags)
{
    for (unsigned long i = 0; i < (1UL << order); i++)
        if (check_new_page(page + i))
            return true;
    set_page_private(page, 0);
    init_page_count(page);
    if (gfp_flags & GFP_ZERO_FILL)
        for (unsigned long i = 0; i < (1UL << order); i++)
            memset(page_address(page + i), 0, PAGE_SIZE);
    if (order && (gfp_flags & GFP_COMPOUND))
        prep_compound_page(page, order);
    page->index = (alloc_flags & ALLOC_NO_WATERMARKS) ? ~0UL : 0;
    return false;
}

static struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
    for (unsigned int current_order = order; current_order < MAX_ORDER; ++current_order) {
        struct free_area *area = &zone->free_area[current_order];
        if (list_empty(&area->free_list[migratetype]))
            continue;
        struct page *page = list_first_entry(&area->free_list[migratetype], struct page, lru);
        list_del(&page->lru);
        rmv_page_order(page);
        area->nr_free--;
        expand(zone, page, (int)order, (int)current_order, area, migratetype);
        set_freepage_migratetype(page, migratetype);
        return page;
    }
    return nullptr;
}

// Takes a whole free block off the lists for a caller that found it by
// walking frames (zone lock held). The zone keeps at least its low mark
// plus the reserve, so isolation cannot starve ordinary allocations.
unsigned long __isolate_free_page(struct page *page, unsigned int order)
{
    BUG_ON(!PageBuddy(page));
    struct zone *zone = page_zone(page);
    unsigned long watermark = low_wmark_pages(zone) + (1UL << order);
    if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
        return 0;
    __mod_zone_freepage_state(zone, -(1 << order), get_freepage_migratetype(page));
    list_del(&page->lru);
    zone->free_area[order].nr_free--;
    rmv_page_order(page);
    // A block of half a pageblock or more now belongs to movable
    // allocations, as a split of it would.
    if (order >= pageblock_order - 1) {
        struct page *end = page + (1UL << order) - 1;
        for (; page < end; page += pageblock_nr_pages)
            if (get_pageblock_migratetype(page) != MIGRATE_MOVABLE)
                set_pageblock_migratetype(page, MIGRATE_MOVABLE);
    }
    return 1UL << order;
}

unsigned long split_free_page(struct page *page)
{
    unsigned int order = (unsigned)page_private(page);
    unsigned long nr_pages = __isolate_free_page(page, order);
    if (!nr_pages)
        return 0;
    set_page_count(page, 1);
    split_page(page, order);
    return nr_pages;
}

// Whether the pageblock of `page` holds more than `count` pages that
// cannot be moved away: in use and not on an LRU list.
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages)
{
    if (zone_idx(zone) == ZONE_MOVABLE)
        return false;
    if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
        return false;
    unsigned long pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    unsigned long found = 0;
    for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
        struct page *p = pfn_to_page(pfn + iter);
        if (!atomic_read(&p->_count)) {
            if (PageBuddy(p))
                iter += (1UL << page_private(p)) - 1;
            continue;
        }
        if (!PageLRU(p))
            found++;
        if (found > (unsigned long)count)
            return true;
    }
    return false;
}

bool is_pageblock_removable_nolock(struct page *page)
{
    struct zone *zone = page_zone(page);
    if (!zone_spans_pfn(zone, page_to_pfn(page)))
        return false;
    return !has_unmovable_pages(zone, page, 0, true);
}

int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
                   int migratetype)
{
    int pages_moved = 0;
    for (struct page *page = start_page; page <= end_page;) {
        if (!PageBuddy(page)) {
            page++;
            continue;
        }
        unsigned int order = (unsigned)page_private(page);
        list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
        set_freepage_migratetype(page, migratetype);
        page += 1UL << order;
        pages_moved += 1 << order;
    }
    return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
    unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    struct page *start_page = pfn_to_page(start_pfn);
    struct page *end_page = start_page + pageblock_nr_pages - 1;
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    if (!zone_spans_pfn(zone, start_pfn))
        start_page = page;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;
    return move_freepages(zone, start_page, end_page, migratetype);
}

static struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype)
{
    for (int current_order = MAX_ORDER - 1; current_order >= (int)order; --current_order) {
        struct free_area *area = &zone->free_area[current_order];
        if (area->nr_free == 0)
            continue;
        int fallback_mt = -1;
        for (int i = 0;; i++) {
            int mt = fallbacks[start_migratetype][i];
            if (mt == MIGRATE_RESERVE)
                break;
            if (!list_empty(&area->free_list[mt])) {
                fallback_mt = mt;
                break;
            }
        }
        if (fallback_mt == -1)
            continue;
        bool can_steal = current_order >= (int)pageblock_order || current_order >= 5 ||
                         start_migratetype == MIGRATE_RECLAIMABLE ||
                         start_migratetype == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled;
        struct page *page = list_first_entry(&area->free_list[fallback_mt], struct page, lru);
        if (can_steal) {
            if (current_order >= (int)pageblock_order) {
                for (unsigned long i = 0; i < (1UL << (current_order - pageblock_order)); i++)
                    set_pageblock_migratetype(page + (i << pageblock_order), start_migratetype);
            } else {
                int pages = move_freepages_block(zone, page, start_migratetype);
                if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
                    set_pageblock_migratetype(page, start_migratetype);
            }
        }
        list_del(&page->lru);
        rmv_page_order(page);
        area->nr_free--;
        expand(zone, page, (int)order, current_order, area, start_migratetype);
        set_freepage_migratetype(page, start_migratetype);
        return page;
    }
    return nullptr;
}

static struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
    struct page *page = __rmqueue_smallest(zone, order, migratetype);
    if (!page && migratetype != MIGRATE_RESERVE) {
        page = __rmqueue_fallback(zone, order, migratetype);
        if (!page)
            page = __rmqueue_smallest(zone, order, MIGRATE_RESERVE);
    }
    return page;
}

static int rmqueue_bulk(struct zone *zone, unsigned int order, int count, struct list_head *list,
                        int migratetype, bool cold)
{
    int i;
    spin_lock(&zone->lock);
    for (i = 0; i < count; ++i) {
        struct page *page = __rmqueue(zone, order, migratetype);
        if (!page)
            break;
        // Each page is linked after the previous one, so the list keeps
        // the order in which they were taken.
        if (!cold)
            list_add(&page->lru, list);
        else
            list_add_tail(&page->lru, list);
        list = &page->lru;
    }
    __mod_zone_page_state(zone, NR_FREE_PAGES, -(i << order));
    spin_unlock(&zone->lock);
    return i;
}

static struct page *buffered_rmqueue(struct zone *zone, unsigned int order, gfp_t gfp_flags,
                                     int migratetype)
{
    unsigned long flags;
    struct page *page;
    bool cold = (gfp_flags & GFP_COLD_CACHE) != 0;

    if (order == 0) {
        local_irq_save(flags);
        struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
        struct list_head *list = &pcp->lists[migratetype];
        if (list_empty(list)) {
            pcp->count += rmqueue_bulk(zone, 0, pcp->batch, list, migratetype, cold);
            if (list_empty(list))
                goto failed;
        }
        if (cold)
            page = list_last_entry(list, struct page, lru);
        else
            page = list_first_entry(list, struct page, lru);
        list_del(&page->lru);
        pcp->count--;
    } else {
        if ((gfp_flags & GFP_NEVER_FAIL) && order > 1) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null(__FILE__, __LINE__);
            }
        }
        spin_lock_irqsave(&zone->lock, flags);
        page = __rmqueue(zone, order, migratetype);
        spin_unlock(&zone->lock);
        if (!page)
            goto failed;
        __mod_zone_freepage_state(zone, -(1 << order), get_freepage_migratetype(page));
    }

    __mod_zone_page_state(zone, NR_ALLOC_BATCH, -(1 << order));
    if (atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0 &&
        !test_bit(ZONE_FAIR_DEPLETED, &zone->flags))
        set_bit(ZONE_FAIR_DEPLETED, &zone->flags);
    __count_zone_vm_events(PGALLOC_NORMAL, zone, 1 << order);
    local_irq_restore(flags);
    return page;

failed:
    local_irq_restore(flags);
    return nullptr;
}

// ---------------------------------------------------------------- watermarks

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                                int classzone_idx, int alloc_flags, long free_pages)
{
    long min = (long)mark;
    free_pages -= (1L << order) - 1;
    if (alloc_flags & ALLOC_HIGH)
        min -= min / 2;
    if (alloc_flags & ALLOC_HARDER)
        min -= min / 4;
    if (free_pages <= min + z->lowmem_reserve[classzone_idx])
        return false;
    for (unsigned int o = 0; o < order; o++) {
        free_pages -= (long)(z->free_area[o].nr_free << o);
        min >>= 1;
        if (free_pages <= min)
            return false;
    }
    return true;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       int alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
                               (long)zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
                            int classzone_idx, int alloc_flags)
{
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
        free_pages = (long)zone_counter_snapshot(z, NR_FREE_PAGES);
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

// ---------------------------------------------------------------- zone lists

struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                    void *nodes)
{
    while (z->zone && z->zone_idx > (int)highest_zoneidx)
        z++;
    return z;
}

static struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
                                            enum zone_type highest_zoneidx, struct zone **zone)
{
    struct zoneref *z = next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nullptr);
    *zone = z->zone;
    return z;
}

#define for_each_zone_zonelist(zone, z, zlist, highidx)                                   \
    for (z = first_zones_zonelist(zlist, highidx, &zone); zone;                           \
         z = next_zones_zonelist(++z, highidx, nullptr), zone = z->zone)

static void reset_alloc_batches(struct zone *preferred_zone)
{
    struct zone *zone = preferred_zone->zone_pgdat->node_zones;
    do {
        mod_zone_page_state(zone, NR_ALLOC_BATCH,
                            (int)(high_wmark_pages(zone) - low_wmark_pages(zone) -
                                  atomic_read(&zone->vm_stat[NR_ALLOC_BATCH])));
        clear_bit(ZONE_FAIR_DEPLETED, &zone->flags);
    } while (zone++ != preferred_zone);
}

struct alloc_context {
    struct zonelist *zonelist;
    void *nodemask;
    struct zone *preferred_zone;
    int classzone_idx;
    int migratetype;
    enum zone_type high_zoneidx;
};

static noinline struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order,
                                                    int alloc_flags,
                                                    const struct alloc_context *ac)
{
    struct zoneref *z;
    struct zone *zone;
    int nr_fair_skipped;
    // Pages about to be dirtied are spread over the zones that are still
    // under their share of the dirty limit.
    bool consider_zone_dirty = (alloc_flags & ALLOC_WMARK_MASK) == ALLOC_WMARK_LOW && (gfp_mask & GFP_FOR_WRITE);
zonelist_scan:
    nr_fair_skipped = 0;
    for_each_zone_zonelist(zone, z, ac->zonelist, ac->high_zoneidx)
    {
        if (alloc_flags & ALLOC_FAIR) {
            if (test_bit(ZONE_FAIR_DEPLETED, &zone->flags)) {
                nr_fair_skipped++;
                continue;
            }
        }
        if (consider_zone_dirty && !zone_dirty_ok(zone))
            continue;
        unsigned long mark = zone->watermark[alloc_flags & ALLOC_WMARK_MASK];
        if (!(alloc_flags & ALLOC_NO_WATERMARKS) &&
            !zone_watermark_ok(zone, order, mark, ac->classzone_idx, alloc_flags))
            continue;
        for (;;) {
            struct page *page = buffered_rmqueue(zone, order, gfp_mask, ac->migratetype);
            if (!page)
                break;
            if (prep_new_page(page, order, gfp_mask, alloc_flags))
                continue;  // a bad block is leaked; take another
            return page;
        }
    }
    if ((alloc_flags & ALLOC_FAIR) && nr_fair_skipped) {
        alloc_flags &= ~ALLOC_FAIR;
        reset_alloc_batches(ac->preferred_zone);
        goto zonelist_scan;
    }
    return nullptr;
}

#define TASK_DUMPING_CORE 0x00000200  // a core dump is being written

extern "C" {

static DEFINE_SPINLOCK(zone_scan_lock);  // the ZONE_OOM_LOCKED bits of every zone

// The out-of-memory lock of a zone list: one allocating task at a time
// takes the killing step for a set of zones; the others wait and retry.
bool oom_zonelist_trylock(struct zonelist *zonelist, gfp_t gfp_mask)
{
    struct zoneref *z;
    struct zone *zone;
    auto high = (enum zone_type)gfp_to_zone_index(gfp_mask);
    vx::spin_guard g(zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, high)
        if (test_bit(ZONE_OOM_LOCKED, &zone->flags))
            return false;
    for_each_zone_zonelist(zone, z, zonelist, high)
        set_bit(ZONE_OOM_LOCKED, &zone->flags);
    return true;
}

void oom_zonelist_unlock(struct zonelist *zonelist, gfp_t gfp_mask)
{
    struct zoneref *z;
    struct zone *zone;
    auto high = (enum zone_type)gfp_to_zone_index(gfp_mask);
    vx::spin_guard g(zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, high)
        clear_bit(ZONE_OOM_LOCKED, &zone->flags);
}

}  // extern "C"

static int gfp_to_alloc_flags(gfp_t gfp_mask)
{
    int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
    bool atomic = !(gfp_mask & (GFP_CAN_SLEEP | GFP_SKIP_KSWAPD));
    alloc_flags |= (int)(gfp_mask & GFP_URGENT);
    if (atomic) {
        if (!(gfp_mask & GFP_NO_RESERVES))
            alloc_flags |= ALLOC_HARDER;
        alloc_flags &= ~ALLOC_CPUSET;
    } else if (current->prio < MAX_RT_PRIO && !in_interrupt()) {
        alloc_flags |= ALLOC_HARDER;  // real-time tasks dig deeper
    }
    if (!(gfp_mask & GFP_NO_RESERVES)) {
        if (gfp_mask & GFP_USE_RESERVES)
            alloc_flags |= ALLOC_NO_WATERMARKS;
        else if (!in_interrupt() &&
                 ((current->flags & PF_MEMALLOC) || test_tsk_thread_flag(current, TIF_MEMDIE)))
            alloc_flags |= ALLOC_NO_WATERMARKS;
        else if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
            alloc_flags |= ALLOC_NO_WATERMARKS;
    }
    return alloc_flags;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
    return (gfp_to_alloc_flags(gfp_mask) & ALLOC_NO_WATERMARKS) != 0;
}

static DEFINE_RATELIMIT_STATE(nopage_rs, 5000, 10);

void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char *fmt, ...)
{
    if ((gfp_mask & GFP_QUIET) || !___ratelimit(&nopage_rs, __func__))
        return;
    unsigned int filter = 0;
    if ((gfp_mask & GFP_CAN_SLEEP) && !in_interrupt() &&
        ((gfp_mask & GFP_NO_RESERVES) || !(current->flags & (PF_MEMALLOC | PF_EXITING))))
        filter = 1;
    if (fmt) {
        struct va_format vaf;
        va_list args;
        va_start(args, fmt);
        vaf.fmt = fmt;
        vaf.va = &args;
        printk(KERN_WARNING "%pV", &vaf);
        va_end(args);
    }
    printk(KERN_WARNING "%s: page allocation failure: order:%u, mode:0x%x\n", current->comm,
           order, gfp_mask);
    dump_stack();
    show_mem(filter);
}

// The slow path: wake the reclaim thread, reclaim directly, and as the last
// step call the out-of-memory killer. A sleeping request that keeps
// retrying gives the processor away at its reschedule points and
// congestion waits, so it never spins on a kernel without preemption.
static noinline struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
                                           struct alloc_context *ac)
{
    bool can_sleep = (gfp_mask & GFP_CAN_SLEEP) != 0;
    unsigned long did_some_progress;
    unsigned long pages_reclaimed = 0;
    struct page *page;
    int alloc_flags;

    if (order >= MAX_ORDER) {
        if (!(gfp_mask & GFP_QUIET)) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null(__FILE__, __LINE__);
            }
        }
        return nullptr;
    }
retry:
    if (!(gfp_mask & GFP_SKIP_KSWAPD)) {
        struct zoneref *z;
        struct zone *zone;
        for_each_zone_zonelist(zone, z, ac->zonelist, ac->high_zoneidx)
            wakeup_kswapd(zone, (int)order, (enum zone_type)ac->classzone_idx);
    }
    alloc_flags = gfp_to_alloc_flags(gfp_mask);
    page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
    if (page)
        return page;
    if (alloc_flags & ALLOC_NO_WATERMARKS) {
        for (;;) {
            page = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
            if (page || !(gfp_mask & GFP_NEVER_FAIL))
                break;
            wait_iff_congested(ac->preferred_zone, BLK_RW_ASYNC, HZ / 50);
        }
        if (page)
            return page;
    }
    if (!can_sleep) {
        if (gfp_mask & GFP_NEVER_FAIL) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null(__FILE__, __LINE__);
            }
        }
        goto nopage;
    }
    if (current->flags & PF_MEMALLOC)
        goto nopage;
    // A task chosen to die takes what the reserves give and no more.
    if (test_tsk_thread_flag(current, TIF_MEMDIE) && !(gfp_mask & GFP_NEVER_FAIL))
        goto nopage;

    cond_resched();
    current->flags |= PF_MEMALLOC;
    did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
    current->flags &= ~PF_MEMALLOC;
    cond_resched();
    if (did_some_progress) {
        page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
        if (!page) {
            drain_all_pages(nullptr);
            page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
        }
        if (page)
            return page;
    }
    pages_reclaimed += did_some_progress;
    {
        bool should_retry;
        if (gfp_mask & GFP_NO_RETRY)
            should_retry = false;
        else if (gfp_mask & GFP_NEVER_FAIL)
            should_retry = true;
        else if (!did_some_progress && pm_suspended_storage())
            should_retry = false;
        else if (order <= PAGE_ALLOC_COSTLY_ORDER)
            should_retry = true;
        else
            should_retry = (gfp_mask & GFP_RETRY_COSTLY) && pages_reclaimed < (1UL << order);
        if (!should_retry)
            goto nopage;
    }
    if (!did_some_progress) {
        // Out-of-memory step, one task per zone list at a time: one more
        // try with a high mark, then the killer.
        if (!oom_zonelist_trylock(ac->zonelist, gfp_mask)) {
            schedule_timeout_uninterruptible(1);
            goto wait;
        }
        page = get_page_from_freelist(gfp_mask | GFP_STRICT_NODES, order,
                                      ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
        if (page) {
            oom_zonelist_unlock(ac->zonelist, gfp_mask);
            return page;
        }
        if (!(gfp_mask & GFP_NEVER_FAIL)) {
            if ((current->flags & TASK_DUMPING_CORE) || order > PAGE_ALLOC_COSTLY_ORDER) {
                oom_zonelist_unlock(ac->zonelist, gfp_mask);
                goto nopage;
            }
            if (!(gfp_mask & GFP_CAN_FS)) {
                oom_zonelist_unlock(ac->zonelist, gfp_mask);
                goto wait;  // no killing without file-system calls
            }
            if (gfp_mask & GFP_LOCAL_NODE_ONLY) {
                oom_zonelist_unlock(ac->zonelist, gfp_mask);
                goto nopage;
            }
        }
        if (!out_of_memory(ac->zonelist, gfp_mask, (int)order, ac->nodemask, false)) {
            if (!(gfp_mask & GFP_NEVER_FAIL)) {
                oom_zonelist_unlock(ac->zonelist, gfp_mask);
                goto nopage;
            }
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null(__FILE__, __LINE__);
            }
        }
        oom_zonelist_unlock(ac->zonelist, gfp_mask);
    }
wait:
    wait_iff_congested(ac->preferred_zone, BLK_RW_ASYNC, HZ / 50);
    goto retry;

nopage:
    warn_alloc_failed(gfp_mask, order, nullptr);
    return nullptr;
}

// One page from the preferred zone's per-CPU list: the first attempt of the
// zone-list walk for the common case, with its fair-batch and low-watermark
// checks done once and no loops. Null when the list is empty, the zone's
// batch is spent, the zone is under its mark or the page is bad; the general
// walk then decides.
static __always_inline struct page *alloc_page_pcp_fast(struct zone *zone, gfp_t gfp_mask,
                                                         int migratetype, int classzone_idx)
{
    if (test_bit(ZONE_FAIR_DEPLETED, &zone->flags))
        return nullptr;
    long free = (long)zone_page_state(zone, NR_FREE_PAGES);
    if (free <= (long)zone->watermark[ALLOC_WMARK_LOW] + zone->lowmem_reserve[classzone_idx])
        return nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct per_cpu_pageset *pset = this_cpu_ptr(zone->pageset);
    struct per_cpu_pages *pcp = &pset->pcp;
    struct list_head *list = &pcp->lists[migratetype];
    if (unlikely(list_empty(list))) {
        local_irq_restore(flags);
        return nullptr;
    }
    // Counted before any store, so the processor number is read once.
    __count_zone_vm_events(PGALLOC_NORMAL, zone, 1);
    struct page *page = (gfp_mask & GFP_COLD_CACHE) ? list_last_entry(list, struct page, lru)
                                                    : list_first_entry(list, struct page, lru);
    list_del(&page->lru);
    pcp->count--;
    pageset_stat_add(zone, pset, NR_ALLOC_BATCH, -1);
    if (atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0 &&
        !test_bit(ZONE_FAIR_DEPLETED, &zone->flags))
        set_bit(ZONE_FAIR_DEPLETED, &zone->flags);
    local_irq_restore(flags);
    if (unlikely(check_new_page(page)))
        return nullptr;  // leaked, as on the general path
    set_page_private(page, 0);
    init_page_count(page);
    if (gfp_mask & GFP_ZERO_FILL)
        memset(page_address(page), 0, PAGE_SIZE);
    page->index = 0;
    return page;
}

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                    void *nodemask)
{
    struct alloc_context ac = {};
    gfp_mask &= gfp_allowed_mask;
    ac.zonelist = zonelist;
    ac.nodemask = nodemask;
    ac.high_zoneidx = (enum zone_type)gfp_to_zone_index(gfp_mask);
    ac.migratetype = gfp_to_migrate_type(gfp_mask);
    if (!zonelist->_zonerefs->zone)
        return nullptr;
    struct zoneref *preferred =
        first_zones_zonelist(zonelist, ac.high_zoneidx, &ac.preferred_zone);
    if (!ac.preferred_zone)
        return nullptr;
    ac.classzone_idx = preferred->zone_idx;

    if (order == 0) {
        struct page *page = alloc_page_pcp_fast(ac.preferred_zone, gfp_mask, ac.migratetype,
                                                ac.classzone_idx);
        if (likely(page))
            return page;
    }
    struct page *page = get_page_from_freelist(gfp_mask | GFP_STRICT_NODES, order,
                                               ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR, &ac);
    if (page)
        return page;
    // Reclaim on behalf of a task in a no-I/O section must not start I/O.
    return __alloc_pages_slowpath(memalloc_noio_flags(gfp_mask), order, &ac);
}

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages_nodemask(gfp_mask, order, contig_page_data.node_zonelists, nullptr);
}

struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order)
{
    return alloc_pages(gfp_mask, order);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    struct page *page = alloc_pages(gfp_mask, order);
    return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | GFP_ZERO_FILL, 0); }

struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    return alloc_pages(gfp_mask, order);  // one node
}

// Keeps the pages that cover size and gives the rest of the block back.
static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
    if (!addr)
        return nullptr;
    unsigned long alloc_end = addr + (PAGE_SIZE << order);
    unsigned long used = addr + PAGE_ALIGN(size);
    split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
    while (used < alloc_end) {
        free_page(used);
        used += PAGE_SIZE;
    }
    return reinterpret_cast<void *>(addr);
}

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
    unsigned int order = (unsigned)get_order(size);
    return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
    unsigned int order = (unsigned)get_order(size);
    struct page *p = alloc_pages(gfp_mask, order);
    return p ? make_alloc_exact((unsigned long)page_address(p), order, size) : nullptr;
}

// ---------------------------------------------------------------- reports

static unsigned long nr_free_zone_pages(int offset)
{
    unsigned long sum = 0;
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, contig_page_data.node_zonelists, (enum zone_type)offset)
    {
        unsigned long size = zone->managed_pages;
        unsigned long high = high_wmark_pages(zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(ZONE_NORMAL); }

// The memory part of the system-information record, in pages.
void si_meminfo(struct sysinfo *val)
{
    val->totalram = totalram_pages;
    val->sharedram = global_page_state(NR_SHMEM);
    val->freeram = global_page_state(NR_FREE_PAGES);
    val->bufferram = nr_blockdev_pages ? nr_blockdev_pages() : 0;
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}
unsigned long nr_free_pagecache_pages(void) { return nr_free_zone_pages(ZONE_MOVABLE); }

#define K(x) ((x) << (PAGE_SHIFT - 10))

static unsigned long pcp_pages(struct zone *zone, bool local_only)
{
    unsigned long n = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (local_only && cpu != smp_processor_id())
            continue;
        if (!cpu_online(cpu))
            continue;
        n += per_cpu_ptr(zone->pageset, cpu)->pcp.count;
    }
    return n;
}

void show_free_areas(unsigned int filter)
{
    unsigned long free_pcp = 0;
    struct zone *zone;
    for_each_populated_zone(zone) free_pcp += pcp_pages(zone, false);

    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
           " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
           " free:%lu free_pcp:%lu free_cma:%lu\n",
           global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
           global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
           global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
           global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY),
           global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS),
           global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
           global_page_state(NR_FILE_MAPPED), global_page_state(NR_SHMEM),
           global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE),
           global_page_state(NR_FREE_PAGES), free_pcp, global_page_state(NR_FREE_CMA_PAGES));

    for_each_populated_zone(zone)
    {
        printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB "
               "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
               "isolated(anon):%lukB isolated(file):%lukB present:%lukB managed:%lukB "
               "mlocked:%lukB dirty:%lukB writeback:%lukB mapped:%lukB shmem:%lukB "
               "slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB "
               "pagetables:%lukB unstable:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB "
               "free_cma:%lukB writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
               zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(min_wmark_pages(zone)),
               K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
               K(zone_page_state(zone, NR_ACTIVE_ANON)), K(zone_page_state(zone, NR_INACTIVE_ANON)),
               K(zone_page_state(zone, NR_ACTIVE_FILE)), K(zone_page_state(zone, NR_INACTIVE_FILE)),
               K(zone_page_state(zone, NR_UNEVICTABLE)), K(zone_page_state(zone, NR_ISOLATED_ANON)),
               K(zone_page_state(zone, NR_ISOLATED_FILE)), K(zone->present_pages),
               K(zone->managed_pages), K(zone_page_state(zone, NR_MLOCK)),
               K(zone_page_state(zone, NR_FILE_DIRTY)), K(zone_page_state(zone, NR_WRITEBACK)),
               K(zone_page_state(zone, NR_FILE_MAPPED)), K(zone_page_state(zone, NR_SHMEM)),
               K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)),
               K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
               zone_page_state(zone, NR_KERNEL_STACK) * 8, K(zone_page_state(zone, NR_PAGETABLE)),
               K(zone_page_state(zone, NR_UNSTABLE_NFS)), K(zone_page_state(zone, NR_BOUNCE)),
               K(pcp_pages(zone, false)), (unsigned)K(pcp_pages(zone, true)),
               K(zone_page_state(zone, NR_FREE_CMA_PAGES)),
               K(zone_page_state(zone, NR_WRITEBACK_TEMP)),
               zone_page_state(zone, NR_PAGES_SCANNED), !zone_reclaimable(zone) ? "yes" : "no");
        printk("lowmem_reserve[]:");
        for (int i = 0; i < MAX_NR_ZONES; i++)
            printk(KERN_CONT " %ld", zone->lowmem_reserve[i]);
        printk(KERN_CONT "\n");
    }

    for_each_populated_zone(zone)
    {
        unsigned long nr[MAX_ORDER], flags, total = 0;
        unsigned char types[MAX_ORDER];
        printk("%s: ", zone->name);
        spin_lock_irqsave(&zone->lock, flags);
        for (int order = 0; order < MAX_ORDER; order++) {
            struct free_area *area = &zone->free_area[order];
            nr[order] = area->nr_free;
            total += nr[order] << order;
            types[order] = 0;
            for (int type = 0; type < MIGRATE_TYPES; type++)
                if (!list_empty(&area->free_list[type]))
                    types[order] |= 1 << type;
        }
        spin_unlock_irqrestore(&zone->lock, flags);
        for (int order = 0; order < MAX_ORDER; order++) {
            printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
            if (nr[order]) {
                static const char letters[] = "UEMR";
                char tmp[MIGRATE_TYPES + 1], *p = tmp;
                for (int i = 0; i < MIGRATE_TYPES; i++)
                    if (types[order] & (1 << i))
                        *p++ = letters[i];
                *p = '\0';
                printk(KERN_CONT "(%s) ", tmp);
            }
        }
        printk(KERN_CONT "= %lukB\n", K(total));
    }
    printk("%ld total pagecache pages\n", global_page_state(NR_FILE_PAGES));
    show_swap_cache_info();
}

void show_mem(unsigned int filter)
{
    printk("Mem-Info:\n");
    show_free_areas(filter);
    unsigned long total = 0, reserved = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        total += zone->present_pages;
        reserved += zone->present_pages - zone->managed_pages;
    }
    printk("%lu pages RAM\n", total);
    printk("%lu pages reserved\n", reserved);
}

// ---------------------------------------------------------------- zone lists

static void build_zonelists(pg_data_t *pgdat)
{
    struct zonelist *zonelist = &pgdat->node_zonelists[0];
    int nr = 0;
    for (int zt = MAX_NR_ZONES - 1; zt >= 0; zt--) {
        struct zone *zone = pgdat->node_zones + zt;
        if (populated_zone(zone)) {
            zonelist->_zonerefs[nr].zone = zone;
            zonelist->_zonerefs[nr].zone_idx = zt;
            nr++;
        }
    }
    zonelist->_zonerefs[nr].zone = nullptr;
    zonelist->_zonerefs[nr].zone_idx = 0;
    zonelist->zlcache_ptr = nullptr;
}

// `batch` 1 first, then `high`, then the real `batch`: a lock-free reader
// of batch never sees a value larger than the list may hold.
static void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
    pcp->batch = 1;
    smp_wmb();
    pcp->high = (int)high;
    smp_wmb();
    pcp->batch = (int)batch;
}

static void pageset_init(struct per_cpu_pageset *p)
{
    memset(p, 0, sizeof(*p));
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
        INIT_LIST_HEAD(&p->pcp.lists[mt]);
}

static void setup_pageset(struct per_cpu_pageset *p, unsigned long batch)
{
    pageset_init(p);
    pageset_update(&p->pcp, 6 * batch, max(1UL, batch));
}

static int __build_all_zonelists(void *data)
{
    build_zonelists(&contig_page_data);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        setup_pageset(&per_cpu(boot_pageset, cpu), 0);
    return 0;
}

void build_all_zonelists_init(void) { __build_all_zonelists(nullptr); }

// One memory node: the walks over nodes and zones are short.
struct pglist_data *first_online_pgdat(void) { return &contig_page_data; }
struct pglist_data *next_online_pgdat(struct pglist_data *) { return nullptr; }

struct zone *next_zone(struct zone *zone)
{
    pg_data_t *pgdat = zone->zone_pgdat;
    if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
        return zone + 1;
    pgdat = next_online_pgdat(pgdat);
    return pgdat ? pgdat->node_zones : nullptr;
}

void lruvec_init(struct lruvec *lruvec)
{
    memset(lruvec, 0, sizeof(*lruvec));
    for (auto &list : lruvec->lists)
        INIT_LIST_HEAD(&list);
}

void build_all_zonelists(pg_data_t *pgdat, struct zone *zone)
{
    current_zonelist_order = 2;
    if (system_state == SYSTEM_BOOTING) {
        build_all_zonelists_init();
    } else {
        // Every processor parked: no allocation walks a half-built list.
        stop_machine(__build_all_zonelists, pgdat, nullptr);
    }
    vm_total_pages = nr_free_pagecache_pages();
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
    printk(KERN_INFO "Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n",
           1, "Zone", page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

// ---------------------------------------------------------------- watermarks and sizes

int zone_batchsize(struct zone *zone)
{
    int batch = (int)(zone->managed_pages / 1024);
    if (batch * PAGE_SIZE > 512 * 1024)
        batch = (512 * 1024) / PAGE_SIZE;
    batch /= 4;
    if (batch < 1)
        batch = 1;
    batch = (int)(rounddown_pow_of_two((unsigned long)(batch + batch / 2)) - 1);
    return batch;
}

static void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp)
{
    if (percpu_pagelist_fraction) {
        unsigned long high = zone->managed_pages / percpu_pagelist_fraction;
        unsigned long batch = max(1UL, high / 4);
        if (high / 4 > PAGE_SHIFT * 8)
            batch = PAGE_SHIFT * 8;
        pageset_update(&pcp->pcp, high, batch);
    } else {
        unsigned long batch = (unsigned long)zone_batchsize(zone);
        pageset_update(&pcp->pcp, 6 * batch, max(1UL, batch));
    }
}

void setup_per_cpu_pageset(void)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        zone->pageset = alloc_percpu(struct per_cpu_pageset);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            struct per_cpu_pageset *pcp = per_cpu_ptr(zone->pageset, cpu);
            pageset_init(pcp);
            pageset_set_high_and_batch(zone, pcp);
        }
    }
}

// Returns a zone to the boot pagesets, keeping the counts its processors
// had not folded in yet.
void zone_pcp_reset(struct zone *zone)
{
    unsigned long flags;
    local_irq_save(flags);
    if (zone->pageset != &boot_pageset) {
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpu_online(cpu))
                continue;
            drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
        }
        free_percpu(zone->pageset);
        zone->pageset = &boot_pageset;
    }
    local_irq_restore(flags);
}

int percpu_pagelist_fraction_set(int value)
{
    if (value != 0 && value < 8)
        return -EINVAL;
    if (value == percpu_pagelist_fraction)
        return 0;
    percpu_pagelist_fraction = value;
    struct zone *zone;
    for_each_populated_zone(zone) for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
    return 0;
}

static void calculate_totalreserve_pages(void)
{
    pg_data_t *pgdat = &contig_page_data;
    unsigned long reserve_pages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = pgdat->node_zones + i;
        long max = 0;
        for (int j = i; j < MAX_NR_ZONES; j++)
            if (zone->lowmem_reserve[j] > max)
                max = zone->lowmem_reserve[j];
        max += (long)high_wmark_pages(zone);
        if (max > (long)zone->managed_pages)
            max = (long)zone->managed_pages;
        zone->dirty_balance_reserve = (unsigned long)max;
        reserve_pages += (unsigned long)max;
    }
    dirty_balance_reserve = reserve_pages;
    totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
    pg_data_t *pgdat = &contig_page_data;
    struct zone *normal = &pgdat->node_zones[ZONE_NORMAL];
    struct zone *movable = &pgdat->node_zones[ZONE_MOVABLE];
    if (sysctl_lowmem_reserve_ratio[0] < 1)
        sysctl_lowmem_reserve_ratio[0] = 1;
    normal->lowmem_reserve[0] = 0;
    movable->lowmem_reserve[1] = 0;
    normal->lowmem_reserve[1] = (long)(movable->managed_pages / sysctl_lowmem_reserve_ratio[0]);
    calculate_totalreserve_pages();
}

// Types up to two pageblocks Reserve, enough to back the min mark; surplus
// Reserve pageblocks go back to Movable. Zone lock held.
static void setup_zone_migrate_reserve(struct zone *zone)
{
    unsigned long start_pfn = ALIGN(zone->zone_start_pfn, pageblock_nr_pages);
    unsigned long end_pfn = zone_end_pfn(zone);
    int reserve = (int)(ALIGN(min_wmark_pages(zone), pageblock_nr_pages) >> pageblock_order);
    if (reserve > 2)
        reserve = 2;
    int old_reserve = zone->nr_migrate_reserve_block;
    if (reserve == old_reserve)
        return;
    zone->nr_migrate_reserve_block = reserve;

    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        if (pfn >= max_mapnr)
            continue;
        struct page *page = pfn_to_page(pfn);
        int block_migratetype = get_pageblock_migratetype(page);
        if (reserve > 0) {
            unsigned long block_end = min(pfn + pageblock_nr_pages, end_pfn);
            bool has_reserved = false;
            for (unsigned long p = pfn; p < block_end; p++)
                if (PageReserved(pfn_to_page(p))) {
                    has_reserved = true;
                    break;
                }
            if (has_reserved)
                continue;
            if (block_migratetype == MIGRATE_RESERVE) {
                reserve--;
                continue;
            }
            if (block_migratetype == MIGRATE_MOVABLE) {
                set_pageblock_migratetype(page, MIGRATE_RESERVE);
                move_freepages_block(zone, page, MIGRATE_RESERVE);
                reserve--;
                continue;
            }
        } else if (!old_reserve) {
            break;
        }
        if (block_migratetype == MIGRATE_RESERVE) {
            int mt = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : MIGRATE_MOVABLE;
            set_pageblock_migratetype(page, mt);
            move_freepages_block(zone, page, mt);
        }
    }
}

static void __setup_per_zone_wmarks(void)
{
    unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    struct zone *zone;
    for_each_zone(zone) lowmem_pages += zone->managed_pages;
    for_each_zone(zone)
    {
        if (!lowmem_pages)
            break;
        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        u64 tmp = (u64)pages_min * zone->managed_pages;
        tmp = div_u64(tmp, (u32)lowmem_pages);
        zone->watermark[WMARK_MIN] = (unsigned long)tmp;
        zone->watermark[WMARK_LOW] = min_wmark_pages(zone) + (unsigned long)(tmp >> 2);
        zone->watermark[WMARK_HIGH] = min_wmark_pages(zone) + (unsigned long)(tmp >> 1);
        __mod_zone_page_state(zone, NR_ALLOC_BATCH,
                              (int)(high_wmark_pages(zone) - low_wmark_pages(zone) -
                                    atomic_read(&zone->vm_stat[NR_ALLOC_BATCH])));
        setup_zone_migrate_reserve(zone);
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    calculate_totalreserve_pages();
}

static DEFINE_MUTEX(zonelists_mutex);

void setup_per_zone_wmarks(void)
{
    mutex_lock(&zonelists_mutex);
    __setup_per_zone_wmarks();
    mutex_unlock(&zonelists_mutex);
}

static unsigned long isqrt(unsigned long x)
{
    unsigned long r = 0, bit = 1UL << 30;
    while (bit > x)
        bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

static void setup_per_zone_inactive_ratio(void)
{
    struct zone *zone;
    for_each_zone(zone)
    {
        unsigned int gb = (unsigned)(zone->managed_pages >> (30 - PAGE_SHIFT));
        zone->inactive_ratio = gb ? (unsigned)isqrt(10 * gb) : 1;
    }
}

int __init init_per_zone_wmark_min(void)
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int new_min_free_kbytes = (int)isqrt(lowmem_kbytes * 16);
    if (new_min_free_kbytes > user_min_free_kbytes) {
        min_free_kbytes = clamp_t(int, new_min_free_kbytes, 128, 65536);
    } else {
        printk(KERN_WARNING
               "min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
               new_min_free_kbytes, user_min_free_kbytes);
    }
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    setup_per_zone_inactive_ratio();
    return 0;
}
device_initcall(init_per_zone_wmark_min);

int min_free_kbytes_set(int value)
{
    if (value < 0)
        return -EINVAL;
    min_free_kbytes = value;
    user_min_free_kbytes = value;
    setup_per_zone_wmarks();
    return 0;
}

static int __init mm_compute_batch_init(void)
{
    int nr = (int)hweight32(__cpu_present_mask.bits[0]);
    if (nr < 1)
        nr = 1;
    unsigned long memsized_batch = min(totalram_pages / nr / 256, (unsigned long)INT_MAX);
    vm_committed_as_batch = (int)max(max(2UL * nr, 32UL), memsized_batch);
    return 0;
}
device_initcall(mm_compute_batch_init);

// ---------------------------------------------------------------- start-up

static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
static unsigned long required_kernelcore __initdata;
static unsigned long required_movablecore __initdata;
static unsigned long dma_reserve __initdata;

static void __init get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn,
                                         unsigned long *end_pfn)
{
    unsigned long this_start_pfn, this_end_pfn;
    int i;
    *start_pfn = -1UL;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, nullptr)
    {
        *start_pfn = min(*start_pfn, this_start_pfn);
        *end_pfn = max(*end_pfn, this_end_pfn);
    }
    if (*start_pfn == -1UL)
        *start_pfn = 0;
}

unsigned long __init __absent_pages_in_range(int nid, unsigned long range_start_pfn,
                                             unsigned long range_end_pfn)
{
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    unsigned long start_pfn, end_pfn;
    int i;
    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr)
    {
        start_pfn = clamp_t(unsigned long, start_pfn, range_start_pfn, range_end_pfn);
        end_pfn = clamp_t(unsigned long, end_pfn, range_start_pfn, range_end_pfn);
        nr_absent -= end_pfn - start_pfn;
    }
    return nr_absent;
}

// The holes of a frame range, over every node's memory.
unsigned long __init absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
    return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

static void __init adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
                                                      unsigned long node_start_pfn,
                                                      unsigned long node_end_pfn,
                                                      unsigned long *zone_start_pfn,
                                                      unsigned long *zone_end_pfn)
{
    if (!zone_movable_pfn[nid])
        return;
    if (zone_type == ZONE_MOVABLE) {
        *zone_start_pfn = zone_movable_pfn[nid];
        *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
    } else if (*zone_start_pfn < zone_movable_pfn[nid] && *zone_end_pfn > zone_movable_pfn[nid]) {
        *zone_end_pfn = zone_movable_pfn[nid];
    } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
        *zone_start_pfn = *zone_end_pfn;
    }
}

static unsigned long __init zone_spanned_pages_in_node(int nid, unsigned long zone_type,
                                                       unsigned long node_start_pfn,
                                                       unsigned long node_end_pfn)
{
    unsigned long zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
    adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn,
                                       &zone_start_pfn, &zone_end_pfn);
    if (zone_end_pfn < node_start_pfn || zone_start_pfn > node_end_pfn)
        return 0;
    zone_end_pfn = min(zone_end_pfn, node_end_pfn);
    zone_start_pfn = max(zone_start_pfn, node_start_pfn);
    return zone_end_pfn > zone_start_pfn ? zone_end_pfn - zone_start_pfn : 0;
}

static unsigned long __init zone_absent_pages_in_node(int nid, unsigned long zone_type,
                                                      unsigned long node_start_pfn,
                                                      unsigned long node_end_pfn)
{
    unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
    unsigned long zone_start_pfn = clamp_t(unsigned long, node_start_pfn, zone_low, zone_high);
    unsigned long zone_end_pfn = clamp_t(unsigned long, node_end_pfn, zone_low, zone_high);
    adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn,
                                       &zone_start_pfn, &zone_end_pfn);
    if (zone_end_pfn <= zone_start_pfn)
        return 0;
    return __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
}

static int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages)
{
    unsigned long size = 1;
    unsigned long pages = zone_size_pages / 256;
    while (size < pages)
        size <<= 1;
    size = clamp_t(unsigned long, size, 4UL, 4096UL);
    zone->wait_table_hash_nr_entries = size;
    zone->wait_table_bits = (unsigned long)__builtin_ctzl(size);
    size_t bytes = size * sizeof(struct zone_wait_queue);
    auto *table = static_cast<struct zone_wait_queue *>(
        slab_is_available() ? vmalloc(bytes)
                            : __alloc_bootmem_node_nopanic(zone->zone_pgdat, bytes, 64,
                                                           BOOTMEM_GOAL));
    if (!table)
        return -ENOMEM;
    for (unsigned long i = 0; i < size; i++) {
        spin_lock_init(&table[i].lock);
        INIT_LIST_HEAD(&table[i].task_list);
    }
    zone->wait_table = table;
    return 0;
}

static void __init init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
                                             unsigned long size)
{
    if (zone_wait_table_init(zone, size))
        panic("Failed to allocate the wait table of zone %s", zone->name);
    zone->zone_pgdat->nr_zones = zone_idx(zone) + 1;
    zone->zone_start_pfn = zone_start_pfn;
    for (int order = 0; order < MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
        zone->free_area[order].nr_free = 0;
    }
}

static void __init memmap_init_zone(unsigned long size, int nid, unsigned long zone,
                                    unsigned long start_pfn)
{
    unsigned long end_pfn = start_pfn + size;
    struct zone *z = &NODE_DATA(nid)->node_zones[zone];
    if (highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;
    // The zone's span is fixed while its map is filled: read it once, and
    // look at it only for frames that start a pageblock.
    unsigned long span_start = z->zone_start_pfn, span_end = zone_end_pfn(z);
    struct page *page = pfn_to_page(start_pfn);
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++, page++) {
        page->flags = 0;
        set_page_links(page, (enum zone_type)zone, nid, pfn);
        init_page_count(page);
        page_mapcount_reset(page);
        INIT_LIST_HEAD(&page->lru);
        SetPageReserved(page);
        // Every pageblock starts Movable; the allocator retypes it on use.
        if (!(pfn & (pageblock_nr_pages - 1)) && span_start <= pfn && pfn < span_end)
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
    }
}

static void __init alloc_node_mem_map(struct pglist_data *pgdat)
{
    if (!pgdat->node_spanned_pages || pgdat->node_mem_map)
        return;
    unsigned long start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
    unsigned long end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
    end = ALIGN(end, MAX_ORDER_NR_PAGES);
    unsigned long size = (end - start) * sizeof(struct page);
    auto *map = static_cast<struct page *>(__alloc_bootmem_node_nopanic(pgdat, size, 64, BOOTMEM_GOAL));
    if (!map)
        panic("Failed to allocate the memory map");
    pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
    mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
}

static void __init free_area_init_core(struct pglist_data *pgdat, unsigned long node_start_pfn,
                                       unsigned long node_end_pfn)
{
    int nid = pgdat->node_id;
    unsigned long zone_start_pfn = pgdat->node_start_pfn;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone = pgdat->node_zones + j;
        unsigned long size = zone_spanned_pages_in_node(nid, j, node_start_pfn, node_end_pfn);
        unsigned long realsize =
            size - zone_absent_pages_in_node(nid, j, node_start_pfn, node_end_pfn);
        unsigned long freesize = realsize;
        unsigned long memmap_pages = PAGE_ALIGN(size * sizeof(struct page)) >> PAGE_SHIFT;
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j],
                       memmap_pages);
        } else {
            printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j],
                   memmap_pages, freesize);
        }
        if (j == 0 && freesize > dma_reserve) {
            freesize -= dma_reserve;
            printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }
        nr_kernel_pages += freesize;
        nr_all_pages += freesize;

        zone->spanned_pages = size;
        zone->present_pages = realsize;
        zone->managed_pages = freesize;  // an estimate until the hand-over
        zone->name = zone_names[j];
        spin_lock_init(&zone->lock);
        spin_lock_init(&zone->lru_lock);
        zone->zone_pgdat = pgdat;
        zone->pageset = &boot_pageset;
        if (realsize)
            printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], realsize,
                   (unsigned)zone_batchsize(zone));
        mod_zone_page_state(zone, NR_ALLOC_BATCH, (int)zone->managed_pages);
        lruvec_init(&zone->lruvec);
        if (!size)
            continue;
        zone->zone_start_pfn = zone_start_pfn;
        zone->pageblock_flags = static_cast<unsigned long *>(__alloc_bootmem_node_nopanic(
            pgdat, usemap_size(zone_start_pfn, size), 64, BOOTMEM_GOAL));
        if (!zone->pageblock_flags)
            panic("Failed to allocate the pageblock bitmap of zone %s", zone->name);
        init_currently_empty_zone(zone, zone_start_pfn, size);
        memmap_init_zone(size, nid, (unsigned long)j, zone_start_pfn);
        zone_start_pfn += size;
    }
}

void __init free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                                unsigned long *zholes_size)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    unsigned long start_pfn = 0, end_pfn = 0;
    if (pgdat->nr_zones || pgdat->classzone_idx)
        warn_slowpath_null(__FILE__, __LINE__);
    pgdat->node_id = nid;
    pgdat->node_start_pfn = node_start_pfn;
    get_pfn_range_for_nid((unsigned)nid, &start_pfn, &end_pfn);
    printk(KERN_INFO "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid,
           (u64)start_pfn << PAGE_SHIFT, end_pfn ? ((u64)end_pfn << PAGE_SHIFT) - 1 : 0);

    unsigned long totalpages = 0, realtotalpages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        unsigned long size = zone_spanned_pages_in_node(nid, i, node_start_pfn, end_pfn);
        totalpages += size;
        realtotalpages += size - zone_absent_pages_in_node(nid, i, node_start_pfn, end_pfn);
    }
    pgdat->node_spanned_pages = totalpages;
    pgdat->node_present_pages = realtotalpages;
    printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, realtotalpages);

    alloc_node_mem_map(pgdat);
    printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", nid,
           (unsigned long)pgdat, (unsigned long)pgdat->node_mem_map);
    free_area_init_core(pgdat, start_pfn, end_pfn);
}

// Sizes given by the board instead of memory ranges: node 0 from frame 0.
// This board sets up through free_area_init_nodes.
void __init free_area_init(unsigned long *zones_size) { free_area_init_node(0, zones_size, 0, nullptr); }

static void __init find_zone_movable_pfns_for_nodes(void)
{
    unsigned long totalpages = 0;
    unsigned long start_pfn, end_pfn;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) totalpages +=
        end_pfn - start_pfn;

    movable_zone = arch_zone_highest_possible_pfn[ZONE_NORMAL] > arch_zone_lowest_possible_pfn[ZONE_NORMAL]
                       ? ZONE_NORMAL
                       : -1;
    if (required_movablecore) {
        required_movablecore = ALIGN(required_movablecore, MAX_ORDER_NR_PAGES);
        unsigned long corepages =
            totalpages > required_movablecore ? totalpages - required_movablecore : 0;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    if (!required_kernelcore)
        goto out;

    {
        unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone < 0 ? 0 : movable_zone];
        unsigned long kernelcore_node = required_kernelcore;  // one node holds it all
        nid = 0;
        for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr)
        {
            if (!kernelcore_node)
                break;
            start_pfn = max(start_pfn, zone_movable_pfn[nid]);
            if (start_pfn >= end_pfn)
                continue;
            if (start_pfn < usable_startpfn) {
                unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
                kernelcore_node -= min(kernel_pages, kernelcore_node);
                if (end_pfn > usable_startpfn) {
                    zone_movable_pfn[nid] = usable_startpfn;
                    start_pfn = usable_startpfn;
                } else {
                    zone_movable_pfn[nid] = end_pfn;
                    continue;
                }
            }
            unsigned long size_pages = end_pfn - start_pfn;
            if (size_pages > kernelcore_node)
                size_pages = kernelcore_node;
            zone_movable_pfn[nid] = start_pfn + size_pages;
            kernelcore_node -= size_pages;
        }
        zone_movable_pfn[0] = ALIGN(zone_movable_pfn[0], MAX_ORDER_NR_PAGES);
    }
out:
    return;
}

void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
    unsigned long start_pfn, end_pfn;
    int i, nid;
    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

    // Normal runs from the lowest RAM frame to the board's limit; Movable
    // has no range of its own.
    start_pfn = find_min_pfn_with_active_regions();
    arch_zone_lowest_possible_pfn[ZONE_NORMAL] = start_pfn;
    arch_zone_highest_possible_pfn[ZONE_NORMAL] = max(max_zone_pfn[ZONE_NORMAL], start_pfn);

    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    find_zone_movable_pfns_for_nodes();

    printk(KERN_INFO "Zone ranges:\n");
    for (i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        printk(KERN_INFO "  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            printk(KERN_CONT "empty\n");
        else
            printk(KERN_CONT "[mem %#018Lx-%#018Lx]\n",
                   (u64)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
                   ((u64)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
    }
    printk(KERN_INFO "Movable zone start for each node\n");
    if (zone_movable_pfn[0])
        printk(KERN_INFO "  Node %d: %#018Lx\n", 0, (u64)zone_movable_pfn[0] << PAGE_SHIFT);
    printk(KERN_INFO "Early memory node ranges\n");
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
        printk(KERN_INFO "  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
               ((u64)end_pfn << PAGE_SHIFT) - 1);

    start_pfn = 0;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, nullptr, nullptr) break;
    free_area_init_node(0, nullptr, start_pfn, nullptr);
}

static int __init cmdline_parse_core(char *p, unsigned long *core)
{
    if (!p)
        return -EINVAL;
    unsigned long long coremem = memparse(p, &p);
    unsigned long long pages = coremem >> PAGE_SHIFT;
    if (pages > 0xffffffffULL)
        warn_slowpath_null(__FILE__, __LINE__);
    *core = (unsigned long)pages;
    return 0;
}

static int __init cmdline_parse_kernelcore(char *p) { return cmdline_parse_core(p, &required_kernelcore); }
static int __init cmdline_parse_movablecore(char *p) { return cmdline_parse_core(p, &required_movablecore); }
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

// The lowest frame of a node's memory; 0, with a warning, when it has none.
unsigned long __init find_min_pfn_for_node(int nid)
{
    unsigned long min_pfn = ULONG_MAX, start_pfn;
    int i;
    for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr) min_pfn = min(min_pfn, start_pfn);
    if (min_pfn == ULONG_MAX) {
        printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
        return 0;
    }
    return min_pfn;
}

unsigned long __init find_min_pfn_with_active_regions(void) { return find_min_pfn_for_node(MAX_NUMNODES); }

// The node of a frame during start-up; the last range found is kept, as
// callers walk frames in order.
int __early_pfn_to_nid(unsigned long pfn)
{
    static unsigned long last_start_pfn, last_end_pfn;
    static int last_nid;
    if (last_start_pfn <= pfn && pfn < last_end_pfn)
        return last_nid;
    unsigned long start_pfn, end_pfn;
    int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
    if (nid != -1) {
        last_start_pfn = start_pfn;
        last_end_pfn = end_pfn;
        last_nid = nid;
    }
    return nid;
}

int early_pfn_to_nid(unsigned long pfn)
{
    int nid = __early_pfn_to_nid(pfn);
    return nid >= 0 ? nid : 0;
}

// Hand a node's memory, up to a limit frame, to the start-up allocator.
void __init free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn)
{
    unsigned long start_pfn, end_pfn;
    int i, this_nid;
    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid) {
        start_pfn = min(start_pfn, max_low_pfn);
        end_pfn = min(end_pfn, max_low_pfn);
        if (start_pfn < end_pfn)
            free_bootmem_node(NODE_DATA(this_nid), PFN_PHYS(start_pfn), (end_pfn - start_pfn) << PAGE_SHIFT);
    }
}

// A flat memory map has no sections to mark as present.
void __init sparse_memory_present_with_active_regions(int) {}

// No alignment separates the memory of different nodes: there is one.
unsigned long __init node_map_pfn_alignment(void) { return 0; }

// The pageblock order is fixed.
void __init set_pageblock_order(void) {}

// A processor that went away leaves its batched pages and its counter
// differentials behind; nobody else would ever give them back.
static int page_alloc_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD) {
        lru_add_drain_cpu(cpu);
        drain_pages((unsigned int)cpu);
        vm_events_fold_cpu(cpu);
        cpu_vm_stats_fold(cpu);
    }
    return NOTIFY_OK;
}

static struct notifier_block page_alloc_cpu_notifier = {.notifier_call = page_alloc_cpu_notify, .priority = 0};

void __init page_alloc_init(void) { register_cpu_notifier(&page_alloc_cpu_notifier); }

void __init mem_init_print_info(const char *str)
{
    unsigned long physpages = contig_page_data.node_present_pages;
    unsigned long codesize = (unsigned long)(_etext - _stext);
    unsigned long datasize = (unsigned long)(_edata - _sdata);
    unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
    unsigned long bss_size = (unsigned long)(_end - __bss_start);
    unsigned long init_data_size = (unsigned long)(__init_end - __init_begin);
    printk(KERN_INFO "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, "
                     "%luK init, %luK bss, %luK reserved, %luK cma-reserved%s%s)\n",
           (unsigned long)global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10),
           physpages << (PAGE_SHIFT - 10), codesize >> 10, datasize >> 10, rosize >> 10,
           init_data_size >> 10, bss_size >> 10,
           (physpages - totalram_pages) << (PAGE_SHIFT - 10), 0UL, str ? ", " : "",
           str ? str : "");
}

// One bucket per 2^scale bytes of low memory unless the caller gives the
// count; the table shrinks by halves until an allocation succeeds.
void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                                     unsigned long numentries, int scale, int flags,
                                     unsigned int *_hash_shift, unsigned int *_hash_mask,
                                     unsigned long low_limit, unsigned long high_limit)
{
    unsigned long long max = high_limit;
    unsigned long log2qty, size;
    void *table = nullptr;

    if (!numentries) {
        numentries = nr_kernel_pages;
        numentries = ALIGN(numentries, (1UL << 20) >> PAGE_SHIFT);
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        if (flags & HASH_FLAG_SMALL) {
            if (!(flags & HASH_FLAG_EARLY))
                warn_slowpath_null(__FILE__, __LINE__);
            if (numentries < (1UL << *_hash_shift))
                numentries = 1UL << *_hash_shift;
        } else if (numentries * bucketsize < PAGE_SIZE) {
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    numentries = roundup_pow_of_two(numentries);
    if (max == 0) {
        max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
        max = div_u64(max, (u32)bucketsize);
    }
    if (max > 0x80000000ULL)
        max = 0x80000000ULL;
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = (unsigned long)max;
    log2qty = (unsigned long)ilog2(numentries);

    do {
        size = bucketsize << log2qty;
        if (flags & HASH_FLAG_EARLY)
            table = __alloc_bootmem_nopanic(size, 64, BOOTMEM_GOAL);
        else if (get_order(size) < MAX_ORDER)
            table = alloc_pages_exact(size, GFP_MASK_ATOMIC);
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);
    printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename,
           1L << log2qty, ilog2(size) - PAGE_SHIFT, size);
    if (_hash_shift)
        *_hash_shift = (unsigned)log2qty;
    if (_hash_mask)
        *_hash_mask = (1U << log2qty) - 1;
    return table;
}

}  // extern "C"

// /sys/kernel/mm: the directory memory-management settings hang from.
extern "C" {
struct kobject *mm_kobj;

int mm_sysfs_init(void)
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
}
postcore_initcall(mm_sysfs_init);
