// The start-up bitmap allocator: one bit per frame of the node, 1 = reserved
// or allocated. The board frees the RAM that exists and reserves what it
// keeps; the memory hand-over then gives every free frame (and the bitmap
// itself) to the buddy allocator. Small allocations share the partly used
// page of the previous one.
#include <asm/page.h>
#include <vexlo/bitops.h>
#include <vexlo/bootmem.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

extern "C" {

bootmem_data_t bootmem_node_data[1];
static LIST_HEAD(bdata_list);
unsigned long min_low_pfn, max_low_pfn, max_pfn;
static int bootmem_debug;
static bool bootmem_stopped;
static bool reset_managed_pages_done;

static int __init bootmem_debug_setup(char *buf)
{
    bootmem_debug = 1;
    return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

#define bdebug(fmt, ...)                                                                     \
    do {                                                                                     \
        if (bootmem_debug)                                                                   \
            printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__);                  \
    } while (0)

static unsigned long find_next_zero_bit(const unsigned long *map, unsigned long size,
                                        unsigned long idx)
{
    while (idx < size) {
        if (map[idx / BITS_PER_LONG] == ~0UL) {
            idx = ALIGN(idx + 1, BITS_PER_LONG);
            continue;
        }
        if (!test_bit(idx, map))
            return idx;
        idx++;
    }
    return idx;
}

static ptrdiff_t bdata_nid(const bootmem_data_t *bdata) { return bdata - bootmem_node_data; }

static unsigned long bootmap_bytes(unsigned long pages)
{
    unsigned long bytes = DIV_ROUND_UP(pages, 8);
    return ALIGN(bytes, sizeof(long));
}

unsigned long bootmem_bootmap_pages(unsigned long pages)
{
    return PAGE_ALIGN(bootmap_bytes(pages)) >> PAGE_SHIFT;
}

static void link_bootmem(bootmem_data_t *bdata)
{
    bootmem_data_t *ent;
    list_for_each_entry(ent, &bdata_list, list)
    {
        if (bdata->node_min_pfn < ent->node_min_pfn) {
            list_add_tail(&bdata->list, &ent->list);
            return;
        }
    }
    list_add_tail(&bdata->list, &bdata_list);
}

static unsigned long init_bootmem_core(bootmem_data_t *bdata, unsigned long mapstart,
                                       unsigned long start, unsigned long end)
{
    bdata->node_bootmem_map = __va(PFN_PHYS(mapstart));
    bdata->node_min_pfn = start;
    bdata->node_low_pfn = end;
    link_bootmem(bdata);
    // Everything starts reserved; the board frees what exists.
    unsigned long mapsize = bootmap_bytes(end - start);
    memset(bdata->node_bootmem_map, 0xff, mapsize);
    bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", bdata_nid(bdata), start, mapstart,
           end, mapsize);
    return mapsize;
}

unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn,
                                unsigned long startpfn, unsigned long endpfn)
{
    pgdat->bdata = &bootmem_node_data[0];
    return init_bootmem_core(pgdat->bdata, freepfn, startpfn, endpfn);
}

unsigned long init_bootmem(unsigned long start, unsigned long pages)
{
    max_low_pfn = pages;
    min_low_pfn = start;
    return init_bootmem_node(NODE_DATA(0), start, 0, pages);
}

static unsigned long *bmap(bootmem_data_t *bdata)
{
    return static_cast<unsigned long *>(bdata->node_bootmem_map);
}

static void __free(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx)
{
    bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
           eidx + bdata->node_min_pfn);
    if (bdata->hint_idx > sidx)
        bdata->hint_idx = sidx;
    // The board frees all of RAM through here: whole words go at once.
    constexpr unsigned long W = BITS_PER_LONG;
    unsigned long *map = bmap(bdata);
    unsigned long idx = sidx;
    for (; idx < eidx && idx % W; idx++)
        if (!test_and_clear_bit(idx, map))
            BUG();  // freeing a free page
    for (; eidx - idx >= W; idx += W) {
        if (map[idx / W] != ~0UL)
            BUG();
        map[idx / W] = 0;
    }
    for (; idx < eidx; idx++)
        if (!test_and_clear_bit(idx, map))
            BUG();
}

static int __reserve(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx, int flags)
{
    int exclusive = flags & BOOTMEM_EXCLUSIVE;
    bdebug("nid=%td start=%lx end=%lx flags=%x\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
           eidx + bdata->node_min_pfn, flags);
    BUG_ON(bootmem_stopped);
    for (unsigned long idx = sidx; idx < eidx; idx++) {
        if (test_and_set_bit(idx, bmap(bdata))) {
            if (exclusive) {
                __free(bdata, sidx, idx);
                return -EBUSY;
            }
            bdebug("silent double reserve of PFN %lx\n", idx + bdata->node_min_pfn);
        }
    }
    return 0;
}

static int mark_bootmem_node(bootmem_data_t *bdata, unsigned long start, unsigned long end,
                             int reserve, int flags)
{
    bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", bdata_nid(bdata), start, end,
           reserve, flags);
    BUG_ON(start < bdata->node_min_pfn);
    BUG_ON(end > bdata->node_low_pfn);
    unsigned long sidx = start - bdata->node_min_pfn;
    unsigned long eidx = end - bdata->node_min_pfn;
    if (reserve)
        return __reserve(bdata, sidx, eidx, flags);
    __free(bdata, sidx, eidx);
    return 0;
}

static int mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags)
{
    unsigned long pos = start;
    bootmem_data_t *bdata;
    list_for_each_entry(bdata, &bdata_list, list)
    {
        if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn) {
            BUG_ON(pos != start);
            continue;
        }
        unsigned long max = min(bdata->node_low_pfn, end);
        int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
        if (reserve && err) {
            mark_bootmem(start, pos, 0, 0);
            return err;
        }
        if (max == end)
            return 0;
        pos = bdata->node_low_pfn;
    }
    if (reserve && (flags & BOOTMEM_EXCLUSIVE))
        return -ENOENT;
    BUG();
}

// Frees round inward to whole pages, reserves round outward.
void free_bootmem(unsigned long physaddr, unsigned long size)
{
    unsigned long start = PFN_UP(physaddr), end = PFN_DOWN(physaddr + size);
    if (start < end)
        mark_bootmem(start, end, 0, 0);
}

void free_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size)
{
    unsigned long start = PFN_UP(physaddr), end = PFN_DOWN(physaddr + size);
    if (start < end)
        mark_bootmem_node(pgdat->bdata, start, end, 0, 0);
}

int reserve_bootmem(unsigned long addr, unsigned long size, int flags)
{
    return mark_bootmem(PFN_DOWN(addr), PFN_UP(addr + size), 1, flags);
}

int reserve_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size,
                         int flags)
{
    return mark_bootmem_node(pgdat->bdata, PFN_DOWN(physaddr), PFN_UP(physaddr + size), 1, flags);
}

static unsigned long align_idx(bootmem_data_t *bdata, unsigned long idx, unsigned long step)
{
    unsigned long base = bdata->node_min_pfn;
    // Alignment is of the absolute frame number.
    return ALIGN(base + idx, step) - base;
}

static unsigned long align_off(bootmem_data_t *bdata, unsigned long off, unsigned long align)
{
    unsigned long base = PFN_PHYS(bdata->node_min_pfn);
    return ALIGN(base + off, align) - base;
}

static void *alloc_bootmem_bdata(bootmem_data_t *bdata, unsigned long size, unsigned long align,
                                 unsigned long goal, unsigned long limit)
{
    bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", bdata_nid(bdata), size,
           PAGE_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);
    BUG_ON(!size);
    BUG_ON(align & (align - 1));
    BUG_ON(limit && goal + size > limit);
    if (!bdata->node_bootmem_map)
        return nullptr;

    unsigned long min = bdata->node_min_pfn;
    unsigned long max = bdata->node_low_pfn;
    goal >>= PAGE_SHIFT;
    limit >>= PAGE_SHIFT;
    if (limit && max > limit)
        max = limit;
    if (max <= min)
        return nullptr;

    unsigned long step = max(align >> PAGE_SHIFT, 1UL);
    unsigned long start;
    if (goal && min < goal && goal < max)
        start = ALIGN(goal, step);
    else
        start = ALIGN(min, step);
    unsigned long sidx = start - bdata->node_min_pfn;
    unsigned long midx = max - bdata->node_min_pfn;
    unsigned long fallback = 0;
    if (bdata->hint_idx > sidx) {
        // Most allocations come in ascending order: start from the hint and
        // fall back to the computed start once.
        fallback = sidx + 1;
        sidx = align_idx(bdata, bdata->hint_idx, step);
    }

    for (;;) {
        for (;;) {
            sidx = find_next_zero_bit(bmap(bdata), midx, sidx);
            sidx = align_idx(bdata, sidx, step);
            unsigned long eidx = sidx + PFN_UP(size);
            if (sidx >= midx || eidx > midx)
                break;
            unsigned long i;
            for (i = sidx; i < eidx; i++)
                if (test_bit(i, bmap(bdata)))
                    break;
            if (i < eidx) {
                unsigned long next = align_idx(bdata, i, step);
                sidx = next == i ? next + step : next;
                continue;
            }
            unsigned long start_off;
            if (bdata->last_end_off & (PAGE_SIZE - 1) &&
                PFN_DOWN(bdata->last_end_off) + 1 == sidx)
                start_off = align_off(bdata, bdata->last_end_off, align);
            else
                start_off = PFN_PHYS(sidx);
            bool merge = PFN_DOWN(start_off) < sidx;
            unsigned long end_off = start_off + size;
            bdata->last_end_off = end_off;
            bdata->hint_idx = PFN_UP(end_off);
            if (__reserve(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE))
                BUG();
            void *region = __va(PFN_PHYS(bdata->node_min_pfn) + start_off);
            memset(region, 0, size);
            return region;
        }
        if (!fallback)
            return nullptr;
        sidx = align_idx(bdata, fallback - 1, step);
        fallback = 0;
    }
}

static void *kmalloc_fallback(unsigned long size, int line)
{
    static int warned;
    if (!warned) {
        warned = 1;
        warn_slowpath_null(__FILE__, __LINE__);
    }
    return __kmalloc(size, GFP_ZERO_FILL);
}

static void *alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal,
                                unsigned long limit)
{
    if (slab_is_available())
        return kmalloc_fallback(size, 614);
    bootmem_data_t *bdata;
    list_for_each_entry(bdata, &bdata_list, list)
    {
        if (goal && bdata->node_low_pfn <= PFN_DOWN(goal))
            continue;
        if (limit && bdata->node_min_pfn >= PFN_DOWN(limit))
            break;
        void *region = alloc_bootmem_bdata(bdata, size, align, goal, limit);
        if (region)
            return region;
    }
    return nullptr;
}

static void *___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal,
                                      unsigned long limit)
{
    void *ptr = alloc_bootmem_core(size, align, goal, limit);
    if (!ptr && goal)
        ptr = alloc_bootmem_core(size, align, 0, limit);
    return ptr;
}

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem_nopanic(size, align, goal, 0);
}

static void *___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal,
                              unsigned long limit)
{
    void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
    if (mem)
        return mem;
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
    panic("Out of memory");
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem(size, align, goal, 0);
}

void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem(size, align, goal, 0xffffffffUL);
}

static void *___alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
                                           unsigned long align, unsigned long goal,
                                           unsigned long limit)
{
    if (slab_is_available())
        return kmalloc_fallback(size, 713);
    if (limit && goal + size > limit)
        limit = 0;
    for (;;) {
        void *ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, goal, limit);
        if (ptr)
            return ptr;
        ptr = alloc_bootmem_core(size, align, goal, limit);
        if (ptr)
            return ptr;
        if (!goal)
            return nullptr;
        goal = 0;
    }
}

void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
                                   unsigned long align, unsigned long goal)
{
    if (slab_is_available())
        return kmalloc_fallback(size, 740);
    return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}

// The limit is not applied: a node's memory is all low on this machine.
void *___alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                            unsigned long goal, unsigned long limit)
{
    void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
    if (ptr)
        return ptr;
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
    panic("Out of memory");
}

void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                           unsigned long goal)
{
    if (slab_is_available())
        return kmalloc_fallback(size, 779);
    return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                unsigned long goal)
{
    if (slab_is_available())
        return kmalloc_fallback(size, 791);
    // No node reaches past 4 GB with 32-bit physical addresses.
    return __alloc_bootmem_node(pgdat, size, align, goal);
}

void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                               unsigned long goal)
{
    if (slab_is_available())
        return kmalloc_fallback(size, 863);
    return ___alloc_bootmem_node(pgdat, size, align, goal, 0xffffffffUL);
}

void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem_nopanic(size, align, goal, 0xffffffffUL);
}

void reset_all_zones_managed_pages(void)
{
    if (reset_managed_pages_done)
        return;
    struct zone *z;
    for_each_zone(z) z->managed_pages = 0;
    reset_managed_pages_done = true;
}

void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order)
{
    unsigned int nr_pages = 1u << order;
    for (unsigned int i = 0; i < nr_pages; i++) {
        __ClearPageReserved(page + i);
        set_page_count(page + i, 0);
    }
    page_zone(page)->managed_pages += nr_pages;
    set_page_count(page, 1);
    __free_pages(page, order);
}

static unsigned long free_all_bootmem_core(bootmem_data_t *bdata)
{
    if (!bdata->node_bootmem_map)
        return 0;
    unsigned long *map = bmap(bdata);
    unsigned long start = bdata->node_min_pfn, end = bdata->node_low_pfn;
    unsigned long count = 0;
    bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), start, end);
    bootmem_stopped = true;

    while (start < end) {
        unsigned long idx = start - bdata->node_min_pfn;
        unsigned long shift = idx & (BITS_PER_LONG - 1);
        // Free = 1 in the inverted word of the 32 frames from `start`.
        unsigned long vec = ~map[idx / BITS_PER_LONG];
        if (shift) {
            vec >>= shift;
            if (end - start >= BITS_PER_LONG)
                vec |= ~map[idx / BITS_PER_LONG + 1] << (BITS_PER_LONG - shift);
        }
        if (IS_ALIGNED(start, BITS_PER_LONG) && vec == ~0UL) {
            __free_pages_bootmem(pfn_to_page(start), start, 5);
            count += BITS_PER_LONG;
            start += BITS_PER_LONG;
        } else {
            unsigned long cur = start;
            start = ALIGN(start + 1, BITS_PER_LONG);
            while (vec && cur != start) {
                if ((vec & 1) && cur < end) {
                    __free_pages_bootmem(pfn_to_page(cur), cur, 0);
                    count++;
                }
                vec >>= 1;
                ++cur;
            }
        }
    }

    // The bitmap's own pages go too.
    unsigned long cur = PFN_DOWN(__pa(bdata->node_bootmem_map));
    unsigned long pages = bootmem_bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
    count += pages;
    while (pages--) {
        __free_pages_bootmem(pfn_to_page(cur), cur, 0);
        cur++;
    }
    bdata->node_bootmem_map = nullptr;
    bdebug("nid=%td released=%lx\n", bdata_nid(bdata), count);
    return count;
}

unsigned long free_all_bootmem(void)
{
    unsigned long total = 0;
    reset_all_zones_managed_pages();
    bootmem_data_t *bdata;
    list_for_each_entry(bdata, &bdata_list, list) total += free_all_bootmem_core(bdata);
    totalram_pages += total;
    return total;
}

void free_bootmem_late(unsigned long physaddr, unsigned long size)
{
    unsigned long cursor = PFN_UP(physaddr), end = PFN_DOWN(physaddr + size);
    for (; cursor < end; cursor++) {
        __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
        totalram_pages++;
    }
}

// The memblock reserved ranges join the bitmap's reservations.
void memblock_reserve_to_bootmem(void)
{
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        struct memblock_region *r = &memblock.reserved.regions[i];
        if (r->size)
            reserve_bootmem(r->base, r->size, BOOTMEM_DEFAULT);
    }
}

}  // extern "C"
