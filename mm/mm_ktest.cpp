// In-kernel cases of the page allocator, memblock, the slab allocator and
// the per-CPU allocator.
#include <asm/page.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/bug.h>
#include <vexlo/kernel.h>
#include <vexlo/ktest.h>
#include <vexlo/memblock.h>
#include <vexlo/mm.h>
#include <vexlo/percpu.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/vmstat.h>
#include "internal.h"
#include "slab.h"

DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);

namespace {

struct zone *normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Free pages with the per-CPU lists and every kmalloc cache emptied, so
// that pages held in lists or free slabs do not blur the count.
long settled_free_pages()
{
    // Frees that earlier work queued behind a grace period land first.
    rcu_barrier();
    // Largest first: off-slab caches return their index arrays to the
    // 128-byte cache.
    for (int i = KMALLOC_SHIFT_HIGH; i >= 0; i--)
        if (kmalloc_caches[i])
            kmem_cache_shrink(kmalloc_caches[i]);
    drain_local_pages(nullptr);
    return (long)zone_counter_snapshot(normal_zone(), NR_FREE_PAGES);
}

// The free block that holds `page`, or null when the page is not free.
struct page *free_block_of(struct page *page, unsigned int *order_out)
{
    unsigned long pfn = page_to_pfn(page);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        struct page *head = pfn_to_page(pfn & ~((1UL << order) - 1));
        if (PageBuddy(head) && page_private(head) == order) {
            *order_out = order;
            return head;
        }
    }
    return nullptr;
}

}  // namespace

KTEST(page_alloc, every_order_round_trip)
{
    long before = settled_free_pages();
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        struct page *page = alloc_pages(GFP_MASK_KERNEL, order);
        KT_EXPECT_TRUE(t, page != nullptr);
        if (!page)
            continue;
        KT_EXPECT_EQ(t, page_to_pfn(page) & ((1UL << order) - 1), 0);  // aligned to its size
        KT_EXPECT_EQ(t, page_count(page), 1);
        KT_EXPECT_EQ(t, page_mapcount(page), 0);
        memset(page_address(page), 0x5a, PAGE_SIZE << order);
        __free_pages(page, order);
    }
    // Compound blocks and zero fill.
    struct page *page = alloc_pages(GFP_MASK_KERNEL | GFP_COMPOUND | GFP_ZERO_FILL, 3);
    KT_EXPECT_TRUE(t, page && PageHead(page) && PageTail(page + 7));
    if (page) {
        KT_EXPECT_EQ(t, compound_order(page), 3);
        KT_EXPECT_TRUE(t, page[5].first_page == page);
        const unsigned char *p = static_cast<unsigned char *>(page_address(page));
        bool zero = true;
        for (unsigned long i = 0; i < (PAGE_SIZE << 3); i++)
            zero &= p[i] == 0;
        KT_EXPECT_TRUE(t, zero);
        put_page(page);
    }
    KT_EXPECT_EQ(t, settled_free_pages(), before);
    KT_EXPECT_TRUE(t, alloc_pages(GFP_MASK_KERNEL | GFP_QUIET, MAX_ORDER) == nullptr);
}

KTEST(page_alloc, buddies_merge_after_frees_in_any_order)
{
    long before = settled_free_pages();
    const unsigned int order = 5;
    struct page *block = alloc_pages(GFP_MASK_KERNEL, order);
    KT_EXPECT_TRUE(t, block != nullptr);
    if (!block)
        return;
    split_page(block, order);
    // Free the 32 pages in a scrambled order (a fixed permutation: stride
    // 13 is prime to 32), through the per-CPU lists.
    for (unsigned int i = 0; i < (1u << order); i++)
        __free_pages(block + (i * 13) % (1u << order), 0);
    drain_local_pages(nullptr);
    unsigned int merged_order = 0;
    struct page *head = free_block_of(block, &merged_order);
    KT_EXPECT_TRUE(t, head != nullptr);
    KT_EXPECT_TRUE(t, merged_order >= order);
    KT_EXPECT_EQ(t, settled_free_pages(), before);

    // Two halves of an order-1 block become one order-1 block again.
    struct page *pair = alloc_pages(GFP_MASK_KERNEL, 1);
    KT_EXPECT_TRUE(t, pair != nullptr);
    if (pair) {
        split_page(pair, 1);
        __free_pages(pair + 1, 0);
        __free_pages(pair, 0);
        drain_local_pages(nullptr);
        unsigned int o = 0;
        KT_EXPECT_TRUE(t, free_block_of(pair, &o) != nullptr && o >= 1);
    }
}

KTEST(page_alloc, watermark_test)
{
    auto *z = static_cast<struct zone *>(kzalloc(sizeof(struct zone), GFP_MASK_KERNEL));
    KT_EXPECT_TRUE(t, z != nullptr);
    if (!z)
        return;
    struct {
        unsigned int order;
        unsigned long mark;
        int alloc_flags;
        long free;
        long lowmem_reserve;
        unsigned long nr_free0; // order-0 blocks on the lists
        bool ok;
    } cases[] = {
        {0, 1000, ALLOC_WMARK_MIN, 1001, 0, 0, true},
        {0, 1000, ALLOC_WMARK_MIN, 1000, 0, 0, false},   // must stay above the mark
        {0, 1000, ALLOC_HARDER, 751, 0, 0, true},        // atomic: a quarter below min
        {0, 1000, ALLOC_HARDER, 750, 0, 0, false},
        {0, 1000, ALLOC_HARDER | ALLOC_HIGH, 376, 0, 0, true},  // urgent atomic: 3/8 of min
        {0, 1000, ALLOC_HARDER | ALLOC_HIGH, 375, 0, 0, false},
        {0, 1000, ALLOC_WMARK_MIN, 1100, 200, 0, false},  // the lower zone's reserve counts
        {1, 1000, ALLOC_WMARK_MIN, 1002, 0, 0, true},
        {1, 1000, ALLOC_WMARK_MIN, 1601, 0, 1000, true},   // 600 left in larger blocks > 500
        {1, 1000, ALLOC_WMARK_MIN, 1501, 0, 1000, false},  // 500 left: not above half the mark
    };
    for (auto &c : cases) {
        z->lowmem_reserve[0] = c.lowmem_reserve;
        z->free_area[0].nr_free = c.nr_free0;
        bool ok = __zone_watermark_ok(z, c.order, c.mark, 0, c.alloc_flags, c.free);
        if (ok != c.ok)
            ktest_fail(t, __FILE__, __LINE__, "order %u mark %lu flags %#x free %ld: %d", c.order,
                       c.mark, c.alloc_flags, c.free, ok);
    }
    kfree(z);

    // A live zone refuses an allocation that would take it below its min
    // mark unless the caller may use the reserves.
    struct zone *zone = normal_zone();
    unsigned long saved = zone->watermark[WMARK_LOW];
    unsigned long saved_min = zone->watermark[WMARK_MIN];
    long free_now = (long)zone_page_state(zone, NR_FREE_PAGES);
    zone->watermark[WMARK_MIN] = zone->watermark[WMARK_LOW] = (unsigned long)free_now + 64;
    struct page *refused = alloc_pages(GFP_MASK_KERNEL | GFP_QUIET | GFP_SKIP_KSWAPD | GFP_NO_RETRY, 2);
    struct page *reserve = alloc_pages(GFP_MASK_KERNEL | GFP_USE_RESERVES, 2);
    zone->watermark[WMARK_LOW] = saved;
    zone->watermark[WMARK_MIN] = saved_min;
    KT_EXPECT_TRUE(t, refused == nullptr);
    KT_EXPECT_TRUE(t, reserve != nullptr);
    if (reserve) {
        KT_EXPECT_EQ(t, reserve->index, ~0UL);  // taken from the reserves
        reserve->index = 0;
        __free_pages(reserve, 2);
    }
}

KTEST(page_alloc, gfp_mask_to_zone_and_type)
{
    KT_EXPECT_EQ(t, gfp_to_zone_index(GFP_KIND_MOVABLE), ZONE_NORMAL);
    KT_EXPECT_EQ(t, gfp_to_zone_index(GFP_MASK_HIGHUSER_MOVABLE), ZONE_MOVABLE);
    KT_EXPECT_EQ(t, gfp_to_zone_index(GFP_MASK_HIGHUSER), ZONE_NORMAL);
    KT_EXPECT_EQ(t, gfp_to_migrate_type(GFP_MASK_HIGHUSER_MOVABLE), MIGRATE_MOVABLE);
    KT_EXPECT_EQ(t, gfp_to_migrate_type(GFP_MASK_TEMPORARY), MIGRATE_RECLAIMABLE);
    KT_EXPECT_EQ(t, gfp_to_migrate_type(GFP_MASK_KERNEL), MIGRATE_UNMOVABLE);
    KT_EXPECT_EQ(t, zone_batchsize(normal_zone()) >= 0, 1);
}

KTEST(page_alloc, per_cpu_list_sizes)
{
    struct {
        unsigned long managed;
        int batch;
    } cases[] = {{3000, 0}, {50000, 15}, {100000, 31}, {90112, 31}};
    auto *z = static_cast<struct zone *>(kzalloc(sizeof(struct zone), GFP_MASK_KERNEL));
    if (!z)
        return;
    for (auto &c : cases) {
        z->managed_pages = c.managed;
        KT_EXPECT_EQ(t, zone_batchsize(z), c.batch);
    }
    kfree(z);
}

// Isolation takes a free block off the lists as an allocation would,
// but never below the zone's low mark; a split block comes back as
// ordinary pages.
KTEST(page_alloc, isolate_and_split_free_blocks)
{
    struct zone *zone = normal_zone();
    const unsigned int order = 3;
    struct page *block = alloc_pages(GFP_MASK_KERNEL, order);
    KT_EXPECT_TRUE(t, block != nullptr);
    if (!block)
        return;
    __free_pages(block, order);
    long before = settled_free_pages();
    unsigned int o = 0;
    struct page *head = free_block_of(block, &o);
    KT_EXPECT_TRUE(t, head != nullptr);
    if (!head)
        return;

    unsigned long got;
    {
        vx::spin_guard_irqsave g(zone->lock);
        unsigned long low = zone->watermark[WMARK_LOW];
        zone->watermark[WMARK_LOW] = (unsigned long)before;  // nothing may go
        got = __isolate_free_page(head, o);
        zone->watermark[WMARK_LOW] = low;
    }
    KT_EXPECT_EQ(t, got, 0);
    KT_EXPECT_TRUE(t, PageBuddy(head));

    {
        vx::spin_guard_irqsave g(zone->lock);
        got = split_free_page(head);
    }
    KT_EXPECT_EQ(t, got, 1UL << o);
    KT_EXPECT_TRUE(t, !PageBuddy(head));
    KT_EXPECT_EQ(t, (long)zone_counter_snapshot(zone, NR_FREE_PAGES), before - (long)(1L << o));
    bool counted = true;
    for (unsigned long i = 0; i < got; i++)
        counted &= page_count(head + i) == 1;
    KT_EXPECT_TRUE(t, counted);
    if (o >= pageblock_order - 1)
        KT_EXPECT_EQ(t, get_pageblock_migratetype(head), MIGRATE_MOVABLE);
    for (unsigned long i = 0; i < got; i++)
        __free_pages(head + i, 0);
    KT_EXPECT_EQ(t, settled_free_pages(), before);
}

// A pageblock holding kernel memory cannot be emptied; a movable one is
// never asked about.
KTEST(page_alloc, unmovable_pages_of_a_pageblock)
{
    struct zone *zone = normal_zone();
    struct page *page = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, page != nullptr);
    if (!page)
        return;
    if (get_pageblock_migratetype(page) != MIGRATE_MOVABLE) {
        KT_EXPECT_TRUE(t, has_unmovable_pages(zone, page, 0, false));
        KT_EXPECT_TRUE(t, !has_unmovable_pages(zone, page, (int)pageblock_nr_pages, false));
        KT_EXPECT_TRUE(t, !is_pageblock_removable_nolock(page));
    }
    struct page *movable = alloc_pages(GFP_MASK_HIGHUSER_MOVABLE, 0);
    KT_EXPECT_TRUE(t, movable != nullptr);
    if (movable) {
        if (get_pageblock_migratetype(movable) == MIGRATE_MOVABLE)
            KT_EXPECT_TRUE(t, !has_unmovable_pages(zone, movable, 0, false));
        __free_pages(movable, 0);
    }
    __free_pages(page, 0);
}

// Resetting a zone's pagesets keeps the counts they had not folded in.
KTEST(page_alloc, pageset_reset_folds_counts)
{
    auto *z = static_cast<struct zone *>(kzalloc(sizeof(struct zone), GFP_MASK_KERNEL));
    KT_EXPECT_TRUE(t, z != nullptr);
    if (!z)
        return;
    z->zone_pgdat = &contig_page_data;
    z->pageset = alloc_percpu(struct per_cpu_pageset);
    KT_EXPECT_TRUE(t, z->pageset != nullptr);
    if (!z->pageset) {
        kfree(z);
        return;
    }
    int expect = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        per_cpu_ptr(z->pageset, cpu)->vm_stat_diff[NR_SLAB_RECLAIMABLE] = (s8)(3 + (int)cpu);
        if (cpu_online(cpu))
            expect += 3 + (int)cpu;
    }
    zone_pcp_reset(z);
    KT_EXPECT_TRUE(t, z->pageset == &boot_pageset);
    KT_EXPECT_EQ(t, atomic_read(&z->vm_stat[NR_SLAB_RECLAIMABLE]), expect);
    atomic_sub(expect, &vm_stat[NR_SLAB_RECLAIMABLE]);  // the zone was never real
    zone_pcp_reset(z);  // a second reset finds the boot pagesets and does nothing
    KT_EXPECT_EQ(t, atomic_read(&z->vm_stat[NR_SLAB_RECLAIMABLE]), expect);
    kfree(z);
}

KTEST(memblock, ranges)
{
    struct memblock_region regions[8];
    struct memblock_type type = {1, 8, 0, regions};
    auto reset = [&]() {
        memset(regions, 0, sizeof(regions));
        regions[0].nid = MAX_NUMNODES;
        type.cnt = 1;
        type.total_size = 0;
    };
    // Same node and flags merge; different nodes stay apart.
    reset();
    memblock_add_range(&type, 0x2000, 0x2000, 0, 0);
    memblock_add_range(&type, 0x1000, 0x2000, 0, 0);
    KT_EXPECT_EQ(t, type.cnt, 1);
    KT_EXPECT_EQ(t, regions[0].base, 0x1000);
    KT_EXPECT_EQ(t, regions[0].size, 0x3000);
    reset();
    memblock_add_range(&type, 0x2000, 0x2000, 0, 0);
    memblock_add_range(&type, 0x1000, 0x2000, 1, 0);
    KT_EXPECT_EQ(t, type.cnt, 2);
    KT_EXPECT_EQ(t, regions[0].size, 0x1000);
    KT_EXPECT_EQ(t, type.total_size, 0x3000);
    // A hole punched in the middle.
    reset();
    memblock_add_range(&type, 0x1000, 0x2000, 0, 0);
    memblock_remove_range(&type, 0x1800, 0x1000);
    KT_EXPECT_EQ(t, type.cnt, 2);
    KT_EXPECT_EQ(t, regions[0].base + regions[0].size, 0x1800);
    KT_EXPECT_EQ(t, regions[1].base, 0x2800);
    KT_EXPECT_EQ(t, type.total_size, 0x1000);
    // Removing everything leaves one empty region.
    memblock_remove_range(&type, 0, 0x10000);
    KT_EXPECT_EQ(t, type.cnt, 1);
    KT_EXPECT_EQ(t, regions[0].size, 0);
    // The top of the address space caps a range.
    memblock_add_range(&type, 0xfffff000u, 0x2000, 0, 0);
    KT_EXPECT_EQ(t, regions[0].size, 0xfff);
}

KTEST(slab, kmalloc_classes)
{
    long before = settled_free_pages();
    struct {
        size_t size;
        size_t cls;
    } cases[] = {
        {1, 128}, {64, 128}, {128, 128}, {129, 256}, {192, 256}, {193, 256}, {257, 512},
        {1000, 1024}, {2048, 2048}, {2049, 4096}, {8192, 8192}, {65536, 65536},
        {1u << 20, 1u << 20}, {4u << 20, 4u << 20},
    };
    for (auto &c : cases) {
        void *p = kmalloc(c.size, GFP_MASK_KERNEL);
        KT_EXPECT_TRUE(t, p != nullptr);
        if (!p)
            continue;
        KT_EXPECT_EQ(t, ksize(p), c.cls);
        KT_EXPECT_EQ(t, (unsigned long)p & 127, 0);
        memset(p, 0xa5, c.size);
        kfree(p);
    }
    // Every class from 128 bytes up, several objects each.
    for (int shift = KMALLOC_SHIFT_LOW; shift <= KMALLOC_SHIFT_HIGH; shift++) {
        void *objs[4];
        int n = shift > 20 ? 1 : 4;
        for (int i = 0; i < n; i++) {
            objs[i] = kmalloc(1u << shift, GFP_MASK_KERNEL);
            KT_EXPECT_TRUE(t, objs[i] != nullptr);
        }
        for (int i = 0; i < n; i++)
            kfree(objs[i]);
    }
    KT_EXPECT_TRUE(t, kmalloc((4u << 20) + 1, GFP_MASK_KERNEL | GFP_QUIET) == nullptr);
    KT_EXPECT_TRUE(t, kmalloc(0, GFP_MASK_KERNEL) == ZERO_SIZE_PTR);
    kfree(nullptr);
    kfree(ZERO_SIZE_PTR);
    KT_EXPECT_EQ(t, settled_free_pages(), before);
}

static void no_merge_ctor(void *) {}

KTEST(slab, cache_geometry)
{
    struct {
        size_t size, align;
        unsigned long flags;
        unsigned int num, gfporder, buffer, colour;
        bool off_slab;
    } cases[] = {
        {36, 0, 0, 99, 0, 40, 0, false},
        {304, 0, 0, 13, 0, 304, 2, false},
        {1392, 8, 0, 5, 1, 1392, 19, false},
        {4, 0, 0, 240, 0, 16, 0, false},
        {2048, 128, 0, 2, 0, 2048, 0, true},
        {3000, 0, SLAB_RECLAIM_ACCOUNT, 1, 0, 3000, 17, false},
    };
    for (auto &c : cases) {
        struct kmem_cache *s = kmem_cache_create("ktest_geometry", c.size, c.align, c.flags, no_merge_ctor);
        KT_EXPECT_TRUE(t, s != nullptr);
        if (!s)
            continue;
        KT_EXPECT_EQ(t, s->num, c.num);
        KT_EXPECT_EQ(t, s->gfporder, c.gfporder);
        KT_EXPECT_EQ(t, s->size, c.buffer);
        KT_EXPECT_EQ(t, s->colour, c.colour);
        KT_EXPECT_EQ(t, (s->flags & CFLGS_OFF_SLAB) != 0, c.off_slab);
        // Objects come back from the address alone.
        void *a = kmem_cache_alloc(s, GFP_MASK_KERNEL | GFP_ZERO_FILL);
        void *b = kmem_cache_alloc(s, GFP_MASK_KERNEL);
        KT_EXPECT_TRUE(t, a && b && a != b);
        if (a)
            KT_EXPECT_TRUE(t, virt_to_head_page(a)->slab_cache == s);
        kmem_cache_free(s, a);
        kmem_cache_free(s, b);
        kmem_cache_destroy(s);
    }
    // Too big for an order-10 block.
    KT_EXPECT_TRUE(t, kmem_cache_create("ktest_huge", (4u << 20) + 8, 0, 0, nullptr) == nullptr);
}

KTEST(slab, merging)
{
    struct kmem_cache *k128 = kmalloc_caches[KMALLOC_SHIFT_LOW];
    int refs = k128->refcount;
    struct kmem_cache *m = kmem_cache_create("ktest_merge", 124, 8, 0, nullptr);
    KT_EXPECT_TRUE(t, m == k128);
    KT_EXPECT_EQ(t, k128->refcount, refs + 1);
    kmem_cache_destroy(m);
    KT_EXPECT_EQ(t, k128->refcount, refs);
    struct kmem_cache *s = kmem_cache_create("ktest_nomerge", 120, 0, 0, nullptr);
    KT_EXPECT_TRUE(t, s != nullptr && s != k128);  // 8 wasted bytes: no merge
    kmem_cache_destroy(s);
}

KTEST(slab, krealloc)
{
    char *p = static_cast<char *>(krealloc(nullptr, 10, GFP_MASK_KERNEL));
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    strcpy(p, "vexlo");
    KT_EXPECT_TRUE(t, krealloc(p, 100, GFP_MASK_KERNEL) == p);  // within ksize
    char *q = static_cast<char *>(krealloc(p, 300, GFP_MASK_KERNEL));
    KT_EXPECT_TRUE(t, q != nullptr && q != p);
    if (q)
        KT_EXPECT_STREQ(t, q, "vexlo");
    KT_EXPECT_TRUE(t, krealloc(q, 0, GFP_MASK_KERNEL) == ZERO_SIZE_PTR);
}

KTEST(percpu, dynamic_areas)
{
    char *a = static_cast<char *>(__alloc_percpu(1, 1));
    char *b = static_cast<char *>(__alloc_percpu(64, 64));
    KT_EXPECT_TRUE(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_EQ(t, ((unsigned long)b - (unsigned long)__per_cpu_start) & 63, 0);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        KT_EXPECT_EQ(t, *per_cpu_ptr(a, cpu), 0);
        *per_cpu_ptr(a, cpu) = (char)(cpu + 1);
    }
    if (cpu_possible(1))
        KT_EXPECT_TRUE(t, per_cpu_ptr(a, 0) != per_cpu_ptr(a, 1));
    free_percpu(a);
    free_percpu(b);
    // The freed room is handed out again, cleared.
    char *c = static_cast<char *>(__alloc_percpu(1, 1));
    KT_EXPECT_TRUE(t, c == a);
    if (c)
        KT_EXPECT_EQ(t, *per_cpu_ptr(c, 0), 0);
    free_percpu(c);
    KT_EXPECT_TRUE(t, __alloc_percpu(32770, 4) == nullptr);
}

KTEST(vmalloc, areas)
{
    // Ranges freed by earlier users wait for a purge; clear them so the
    // lowest free range below is this case's own.
    vm_unmap_aliases();
    // Ranges come in order from the window's start, each with its guard page.
    struct vm_struct *a = get_vm_area(3 * PAGE_SIZE, VM_ALLOC);
    struct vm_struct *b = get_vm_area(PAGE_SIZE, VM_ALLOC | VM_NO_GUARD);
    struct vm_struct *io = get_vm_area(40000, VM_IOREMAP);
    KT_EXPECT_TRUE(t, a && b && io);
    if (!a || !b || !io)
        return;
    KT_EXPECT_EQ(t, a->size, 4 * PAGE_SIZE);
    KT_EXPECT_EQ(t, b->size, PAGE_SIZE);
    KT_EXPECT_TRUE(t, is_vmalloc_addr(a->addr) && is_vmalloc_addr(b->addr));
    KT_EXPECT_TRUE(t, (char *)b->addr >= (char *)a->addr + a->size ||
                          (char *)a->addr >= (char *)b->addr + b->size);
    KT_EXPECT_EQ(t, (unsigned long)io->addr & 0xffff, 0);  // 40000 bytes: 64 KB alignment
    KT_EXPECT_TRUE(t, find_vm_area((char *)a->addr + 2 * PAGE_SIZE) == a);
    KT_EXPECT_TRUE(t, find_vm_area((char *)a->addr + 3 * PAGE_SIZE) == a);  // the guard page
    void *addr = a->addr;
    KT_EXPECT_TRUE(t, remove_vm_area(addr) == a);
    KT_EXPECT_EQ(t, a->size, 3 * PAGE_SIZE);  // the usable size is left
    KT_EXPECT_TRUE(t, find_vm_area(addr) == nullptr);
    KT_EXPECT_TRUE(t, remove_vm_area(addr) == nullptr);
    kfree(a);
    free_vm_area(b);
    free_vm_area(io);
    // A freed range stays reserved until a purge: a new area goes elsewhere.
    struct vm_struct *c = get_vm_area(3 * PAGE_SIZE, VM_ALLOC);
    KT_EXPECT_TRUE(t, c && c->addr != addr);
    if (c)
        free_vm_area(c);
    vm_unmap_aliases();
    struct vm_struct *d = get_vm_area(3 * PAGE_SIZE, VM_ALLOC);
    KT_EXPECT_TRUE(t, d && d->addr == addr);  // purged: the lowest range is free again
    if (d)
        free_vm_area(d);
    vm_unmap_aliases();
}

KTEST(vmalloc, mapped_through_the_tlb)
{
    // Page tables of the window stay once made: make this one first.
    vfree(vmalloc(PAGE_SIZE));
    vm_unmap_aliases();
    long before = settled_free_pages();
    const unsigned long size = 5 * PAGE_SIZE + 100;
    unsigned char *p = static_cast<unsigned char *>(vmalloc(size));
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    KT_EXPECT_TRUE(t, is_vmalloc_addr(p));
    struct vm_struct *area = find_vm_area(p);
    KT_EXPECT_TRUE(t, area && area->nr_pages == 6 && (area->flags & VM_ALLOC));
    for (unsigned int i = 0; area && i < area->nr_pages; i++)
        KT_EXPECT_TRUE(t, vmalloc_to_page(p + i * PAGE_SIZE) == area->pages[i]);
    // Stores through the window land in the backing pages.
    for (unsigned long i = 0; i < size; i++)
        p[i] = (unsigned char)i;
    const unsigned char *direct = static_cast<unsigned char *>(page_address(area->pages[2]));
    KT_EXPECT_EQ(t, direct[7], (unsigned char)(2 * PAGE_SIZE + 7));
    vfree(p);
    KT_EXPECT_TRUE(t, vmalloc_to_page(p) == nullptr);  // unmapped at once
    vm_unmap_aliases();
    KT_EXPECT_EQ(t, settled_free_pages(), before);
}

// With "ktest_panic" on the command line the run ends here, in the panic
// report, after the allocators have served the whole start-up.
static bool ktest_panic;
static int __init ktest_panic_setup(char *s)
{
    ktest_panic = true;
    return 1;
}
__setup("ktest_panic", ktest_panic_setup);

KTEST(panic_report, panic_test)
{
    if (ktest_panic)
        panic("test");
}

// Memory above 256 MB is reached through the upper-memory window: blocks
// handed out there hold what is written to them.
KTEST(page_alloc, upper_memory)
{
    const unsigned long upper_pfn = 0x20000;  // physical 512 MB
    if (max_mapnr <= upper_pfn)
        return;  // no upper memory on this board
    static struct page *blocks[320];
    unsigned int n = 0;
    struct page *upper = nullptr;
    while (n < ARRAY_SIZE(blocks)) {
        struct page *p = alloc_pages(GFP_MASK_KERNEL | GFP_QUIET, MAX_ORDER - 1);
        if (!p)
            break;
        blocks[n++] = p;
        if (page_to_pfn(p) >= upper_pfn) {
            upper = p;
            break;
        }
    }
    KT_EXPECT_TRUE(t, upper != nullptr);
    if (upper) {
        u32 *w = static_cast<u32 *>(page_address(upper));
        const unsigned long words = (PAGE_SIZE << (MAX_ORDER - 1)) / 4;
        for (unsigned long i = 0; i < words; i += 97)
            w[i] = (u32)(i * 2654435761u);
        bool same = true;
        for (unsigned long i = 0; i < words; i += 97)
            same &= w[i] == (u32)(i * 2654435761u);
        KT_EXPECT_TRUE(t, same);
    }
    while (n)
        __free_pages(blocks[--n], MAX_ORDER - 1);
}

KTEST(util, copies_and_mapping_word)
{
    static const char literal[] = "vexlo";
    char *copy = kstrdup(literal, GFP_MASK_KERNEL);
    KT_EXPECT_TRUE(t, copy && copy != literal);
    KT_EXPECT_STREQ(t, copy, "vexlo");
    kfree(copy);
    KT_EXPECT_TRUE(t, kstrdup_const(literal, GFP_MASK_KERNEL) == literal);  // read-only data
    kfree_const(literal);
    char *cut = kstrndup("abcdef", 3, GFP_MASK_KERNEL);
    KT_EXPECT_STREQ(t, cut, "abc");
    // A slab page has no mapping even though its mapping word is in use.
    KT_EXPECT_TRUE(t, cut && page_mapping(virt_to_head_page(cut)) == nullptr);
    kfree(cut);
    KT_EXPECT_TRUE(t, kstrdup(nullptr, GFP_MASK_KERNEL) == nullptr);

    int ratio = sysctl_overcommit_ratio;
    unsigned long kbytes = sysctl_overcommit_kbytes;
    sysctl_overcommit_kbytes = 4096;
    sysctl_overcommit_ratio = 0;
    KT_EXPECT_EQ(t, vm_commit_limit(), 1024);
    sysctl_overcommit_kbytes = 0;
    sysctl_overcommit_ratio = 80;
    KT_EXPECT_EQ(t, vm_commit_limit(), totalram_pages * 80 / 100);
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = kbytes;
}

KTEST(vmalloc, copies_through_the_window)
{
    // Two neighbouring buffers: the first one's guard page is a hole that
    // reads as zeros and takes no writes.
    char *a = static_cast<char *>(vmalloc(PAGE_SIZE));
    char *b = static_cast<char *>(vmalloc(PAGE_SIZE));
    static char buf[3 * PAGE_SIZE];
    KT_EXPECT_TRUE(t, a && b);
    if (a && b && b == a + 2 * PAGE_SIZE) {
        memset(a, 0x11, PAGE_SIZE);
        memset(b, 0x22, PAGE_SIZE);
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, vread(buf, a + 16, 2 * PAGE_SIZE), 2 * PAGE_SIZE);
        KT_EXPECT_EQ(t, buf[0], 0x11);
        KT_EXPECT_EQ(t, buf[PAGE_SIZE - 17], 0x11);
        KT_EXPECT_EQ(t, buf[PAGE_SIZE - 16], 0);             // the guard page
        KT_EXPECT_EQ(t, buf[2 * PAGE_SIZE - 17], 0);
        KT_EXPECT_EQ(t, buf[2 * PAGE_SIZE - 16], 0x22);
        KT_EXPECT_EQ(t, buf[2 * PAGE_SIZE], 0x5a);           // past the count: untouched
        // A write starting in the hole lands in the next buffer only.
        memset(buf, 0x33, sizeof(buf));
        KT_EXPECT_EQ(t, vwrite(buf, a + PAGE_SIZE + 8, PAGE_SIZE), PAGE_SIZE);
        KT_EXPECT_EQ(t, a[PAGE_SIZE - 1], 0x11);
        KT_EXPECT_EQ(t, b[7], 0x33);
        KT_EXPECT_EQ(t, b[8], 0x22);
    }
    // A write that ends inside a hole writes nothing.
    if (b)
        KT_EXPECT_EQ(t, vwrite(buf, b + PAGE_SIZE, 16), 0);
    // The summary counts each live range with its guard page.
    struct vmalloc_info before, after;
    get_vmalloc_info(&before);
    vfree(b);
    get_vmalloc_info(&after);
    if (b)
        KT_EXPECT_EQ(t, before.used - after.used, 2 * PAGE_SIZE);
    KT_EXPECT_TRUE(t, after.largest_chunk > 0 &&
                          after.largest_chunk <= VMALLOC_END - VMALLOC_START);
    vfree(a);

    // An I/O range with its page tables ready: one entry per page, in order.
    u32 *ptes[3] = {};
    struct vm_struct *io = alloc_vm_area(3 * PAGE_SIZE, ptes);
    KT_EXPECT_TRUE(t, io != nullptr);
    if (io) {
        for (unsigned i = 0; i < 3; i++) {
            KT_EXPECT_TRUE(t, ptes[i] != nullptr);
            KT_EXPECT_TRUE(t, vmalloc_to_page((char *)io->addr + i * PAGE_SIZE) == nullptr);
        }
        if (((unsigned long)io->addr >> 22) == (((unsigned long)io->addr + 2 * PAGE_SIZE) >> 22))
            KT_EXPECT_TRUE(t, ptes[2] == ptes[0] + 2);
        memset(buf, 0x5a, 16);
        KT_EXPECT_EQ(t, vread(buf, (char *)io->addr, 16), 16);  // I/O ranges read as zeros
        KT_EXPECT_EQ(t, buf[0], 0);
        free_vm_area(io);
    }
    vm_unmap_aliases();
}
