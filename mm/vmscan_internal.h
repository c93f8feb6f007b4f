/* The reclaim request shared by the zone scan and the per-page decision. */
#pragma once

#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/mmzone.h>

struct reclaim_control {
    unsigned long reclaim_goal; /* pages wanted */
    gfp_t gfp;                  /* only GFP_CAN_IO and GFP_CAN_FS matter */
    int order;
    void *node_filter;  /* one node: unused */
    void *group_filter; /* always empty */
    int priority;       /* 12 down to 0: lists are scanned by size >> priority */
    unsigned allow_writeback : 1;
    unsigned allow_unmap : 1;
    unsigned allow_swap : 1;
    unsigned allow_below_protection : 1; /* direct reclaim's second cycle */
    unsigned suspend_image : 1;          /* never set: no suspend image is written */
    unsigned compact_ready : 1;          /* never set */
    unsigned long scanned;   /* inactive pages examined */
    unsigned long reclaimed; /* pages freed, slab pages included */
};

/* What isolation may take. */
#define ISO_CLEAN_ONLY 1
#define ISO_UNMAPPED_ONLY 2
#define ISO_ASYNC_MIGRATE 4
#define ISO_UNEVICTABLE 8

/* Task flags of reclaimers. */
#define TASK_RECLAIMING 0x00000800   /* the allocator's PF_MEMALLOC */
#define TASK_KSWAPD 0x00040000
#define TASK_NO_IO_ALLOC 0x00080000
#define TASK_LESS_THROTTLE 0x00100000
#define TASK_KERNEL_THREAD 0x00200000
#define TASK_SWAP_WRITE 0x00800000

static inline bool page_mapped(const struct page *page) { return atomic_read(&page->_mapcount) >= 0; }
static inline bool get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_count); }

/* The zones of a zone list up to a zone index. */
template <typename F>
static inline void zonelist_each(struct zonelist *zl, int high, F f)
{
    for (struct zoneref *z = zl->_zonerefs; z->zone; z++)
        if (z->zone_idx <= high)
            f(z->zone);
}

__BEGIN_C
unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone, struct reclaim_control *rc,
                               unsigned int ttu_flags, unsigned long *ret_nr_dirty,
                               unsigned long *ret_nr_unqueued_dirty, unsigned long *ret_nr_congested,
                               unsigned long *ret_nr_writeback, unsigned long *ret_nr_immediate, bool force_reclaim);
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc, int lru);
bool shrink_zone(struct zone *zone, struct reclaim_control *rc, bool is_classzone);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                            int alloc_flags);
bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx);
bool pfmemalloc_watermark_ok(pg_data_t *pgdat);
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void free_hot_cold_page_list(struct list_head *list, bool cold);
extern int vm_swappiness;
__END_C
