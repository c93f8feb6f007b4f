/* The memory node, its two zones (Normal and Movable), the buddy free
 * lists, the per-CPU page lists and the zone list an allocation walks. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/mm_types.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define MAX_ORDER 11 /* orders 0..10: the largest block is 1024 pages */
#define pageblock_order 10
#define pageblock_nr_pages (1UL << pageblock_order)

enum migratetype {
    MIGRATE_UNMOVABLE,
    MIGRATE_RECLAIMABLE,
    MIGRATE_MOVABLE,
    MIGRATE_PCPTYPES, /* the first three have per-CPU lists */
    MIGRATE_RESERVE = MIGRATE_PCPTYPES,
    MIGRATE_TYPES,
};

enum zone_type { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };
#define ZONES_PGSHIFT 31

enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ALLOC_BATCH,
    NR_INACTIVE_ANON,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_MLOCK,
    NR_ANON_PAGES,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_FILE_DIRTY,
    NR_WRITEBACK,
    NR_SLAB_RECLAIMABLE,
    NR_SLAB_UNRECLAIMABLE,
    NR_PAGETABLE,
    NR_KERNEL_STACK,
    NR_UNSTABLE_NFS,
    NR_BOUNCE,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE,
    NR_WRITEBACK_TEMP,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    NR_SHMEM,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_PAGES_SCANNED,
    WORKINGSET_REFAULT,
    WORKINGSET_ACTIVATE,
    WORKINGSET_NODERECLAIM,
    NR_ANON_TRANSPARENT_HUGEPAGES,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS,
};

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

/* Zone flag bits. */
enum zone_flags {
    ZONE_OOM_LOCKED = 1,
    ZONE_CONGESTED = 2,
    ZONE_DIRTY = 3,
    ZONE_WRITEBACK = 4,
    ZONE_FAIR_DEPLETED = 5,
};

struct free_area {
    struct list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free; /* blocks of this order, not pages */
};

struct per_cpu_pages {
    int count; /* pages on the three lists */
    int high;  /* return `batch` pages once count reaches this */
    int batch; /* pages moved per bulk operation */
    struct list_head lists[MIGRATE_PCPTYPES]; /* head hot, tail cold */
};

struct per_cpu_pageset {
    struct per_cpu_pages pcp;
    s8 stat_threshold;
    s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct lruvec {
    struct list_head lists[5];
    unsigned long recent_rotated[2];
    unsigned long recent_scanned[2];
};

struct pglist_data;
struct wait_queue_head;

struct zone {
    unsigned long watermark[NR_WMARK];
    long lowmem_reserve[MAX_NR_ZONES];
    unsigned int inactive_ratio;
    struct pglist_data *zone_pgdat;
    struct per_cpu_pageset *pageset; /* per-CPU pointer */
    unsigned long dirty_balance_reserve;
    unsigned long *pageblock_flags;
    unsigned long zone_start_pfn;
    unsigned long managed_pages;
    unsigned long spanned_pages;
    unsigned long present_pages;
    const char *name;
    int nr_migrate_reserve_block;
    void *wait_table;
    unsigned long wait_table_hash_nr_entries;
    unsigned long wait_table_bits;

    /* Allocator side: free lists and their lock on their own line. */
    struct free_area free_area[MAX_ORDER] __aligned(64);
    unsigned long flags;
    spinlock_t lock; /* guards free_area, nr_migrate_reserve_block, pageblock moves */

    spinlock_t lru_lock __aligned(64); /* guards lruvec */
    struct lruvec lruvec;
    atomic_t inactive_age;
    unsigned long percpu_drift_mark;

    atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS] __aligned(64);
} __aligned(64);

struct zoneref {
    struct zone *zone;
    int zone_idx;
};

struct zonelist {
    void *zlcache_ptr; /* always null: one node */
    struct zoneref _zonerefs[MAX_NR_ZONES + 1];
};

typedef struct pglist_data {
    struct zone node_zones[MAX_NR_ZONES];
    struct zonelist node_zonelists[1];
    int nr_zones;
    struct page *node_mem_map;
    struct bootmem_data *bdata;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages;
    int node_id;
    int kswapd_max_order;
    int classzone_idx;
} pg_data_t;

__BEGIN_C
extern struct pglist_data contig_page_data;
extern struct page *mem_map;
extern int page_group_by_mobility_disabled;
extern unsigned long totalreserve_pages;
extern unsigned long nr_kernel_pages, nr_all_pages;
extern int movable_zone;
struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
void lruvec_init(struct lruvec *lruvec);
void build_all_zonelists_init(void);
__END_C

#define NODE_DATA(nid) (&contig_page_data)
#define zone_idx(z) ((int)((z) - (z)->zone_pgdat->node_zones))
#define for_each_zone(z) for (z = contig_page_data.node_zones; z < contig_page_data.node_zones + MAX_NR_ZONES; z++)
#define for_each_populated_zone(z) for_each_zone(z) if (!(z)->present_pages) {} else

static inline bool populated_zone(const struct zone *z) { return z->present_pages != 0; }
static inline unsigned long zone_end_pfn(const struct zone *z) { return z->zone_start_pfn + z->spanned_pages; }
static inline bool zone_spans_pfn(const struct zone *z, unsigned long pfn)
{
    return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return z->watermark[WMARK_MIN]; }
static inline unsigned long low_wmark_pages(const struct zone *z) { return z->watermark[WMARK_LOW]; }
static inline unsigned long high_wmark_pages(const struct zone *z) { return z->watermark[WMARK_HIGH]; }
