/* Shared between the memory-management files, not outside them. */
#pragma once

#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/mmzone.h>

#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)
#define PAGE_ALLOC_COSTLY_ORDER 3

/* Allocation flags of the page allocator's walk. */
#define ALLOC_WMARK_MIN WMARK_MIN
#define ALLOC_WMARK_LOW WMARK_LOW
#define ALLOC_WMARK_HIGH WMARK_HIGH
#define ALLOC_NO_WATERMARKS 0x04
#define ALLOC_WMARK_MASK (ALLOC_NO_WATERMARKS - 1)
#define ALLOC_HARDER 0x10
#define ALLOC_HIGH 0x20
#define ALLOC_CPUSET 0x40
#define ALLOC_FAIR 0x100


/* Task flags the allocator tests. */
#ifndef PF_EXITING
#define PF_EXITING 0x00000004
#endif
#ifndef PF_MEMALLOC
#define PF_MEMALLOC 0x00000800
#endif

/* One queue of the zone's hashed page-bit wait table. */
struct zone_wait_queue {
    spinlock_t lock;
    struct list_head task_list;
};

static inline unsigned long roundup_pow_of_two(unsigned long n)
{
    return n <= 1 ? 1 : 1UL << (32 - __builtin_clzl(n - 1));
}
static inline unsigned long rounddown_pow_of_two(unsigned long n)
{
    return n ? 1UL << (31 - __builtin_clzl(n)) : 0;
}
static inline int ilog2(unsigned long n) { return n ? 31 - __builtin_clzl(n) : -1; }
static inline int get_order(unsigned long size)
{
    size = (size - 1) >> PAGE_SHIFT;
    return size ? 32 - __builtin_clzl(size) : 0;
}

static inline bool PageBuddy(const struct page *page)
{
    return atomic_read(&page->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}

__BEGIN_C
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                         int classzone_idx, int alloc_flags, long free_pages);
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int min_free_kbytes, user_min_free_kbytes, percpu_pagelist_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern unsigned long vm_total_pages;

void __free_pages_ok(struct page *page, unsigned int order);
int get_pageblock_migratetype(struct page *page);
void set_pageblock_migratetype(struct page *page, int migratetype);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
unsigned long __isolate_free_page(struct page *page, unsigned int order);
unsigned long split_free_page(struct page *page);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(struct page *page);
void zone_pcp_reset(struct zone *zone);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       int alloc_flags);
int zone_batchsize(struct zone *zone);
int init_per_zone_wmark_min(void);
int min_free_kbytes_set(int value);
int percpu_pagelist_fraction_set(int value);
void setup_per_zone_lowmem_reserve(void);
void drain_pages(unsigned int cpu);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp);
__weak void print_modules(void);

/* Reclaim, swap and the out-of-memory killer (later work). */
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                void *nodemask);
bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask,
                   bool force_kill);
bool zone_reclaimable(struct zone *zone);
void show_swap_cache_info(void);
__END_C

/* The vmalloc window range holding addr, or none. */
struct vmap_area;
struct vmap_area *find_vmap_area(unsigned long addr);
