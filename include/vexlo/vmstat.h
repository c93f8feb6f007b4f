/* Zone counters (per zone and global) and VM events (per CPU). Counter
 * updates go through per-CPU differentials folded in past a threshold. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/irqflags.h>
#include <vexlo/mmzone.h>
#include <vexlo/percpu.h>

enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    PGALLOC_NORMAL,
    PGALLOC_MOVABLE,
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGFAULT,
    PGMAJFAULT,
    PGREFILL_NORMAL,
    PGREFILL_MOVABLE,
    PGSTEAL_KSWAPD_NORMAL,
    PGSTEAL_KSWAPD_MOVABLE,
    PGSTEAL_DIRECT_NORMAL,
    PGSTEAL_DIRECT_MOVABLE,
    PGSCAN_KSWAPD_NORMAL,
    PGSCAN_KSWAPD_MOVABLE,
    PGSCAN_DIRECT_NORMAL,
    PGSCAN_DIRECT_MOVABLE,
    PGSCAN_DIRECT_THROTTLE,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    ALLOCSTALL,
    PGROTATED,
    DROP_PAGECACHE,
    DROP_SLAB,
    UNEVICTABLE_PGCULLED,
    UNEVICTABLE_PGSCANNED,
    UNEVICTABLE_PGRESCUED,
    UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED,
    UNEVICTABLE_PGCLEARED,
    UNEVICTABLE_PGSTRANDED,
    NR_VM_EVENT_ITEMS,
};

static_assert(DROP_PAGECACHE == 30 && NR_VM_EVENT_ITEMS == 39, "event numbering follows /proc/vmstat");

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};

__BEGIN_C
extern atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void vm_events_fold_cpu(int cpu);
void cpu_vm_stats_fold(int cpu);
unsigned long zone_counter_snapshot(struct zone *zone, enum zone_stat_item item);
unsigned long sum_vm_event(enum vm_event_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
/* The same without touching the interrupt state: for counters that only
 * change under a lock no interrupt handler takes (the page-table lock). */
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void refresh_zone_stat_thresholds(void);
__END_C

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
    atomic_add((int)x, &zone->vm_stat[item]);
    atomic_add((int)x, &vm_stat[item]);
}
static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_read(&zone->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_page_state(enum zone_stat_item item)
{
    long x = atomic_read(&vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}
#define zone_counter_read zone_page_state

/* The differential update behind __mod_zone_page_state, inline for the
 * page allocator's per-CPU fast path. Interrupts are off. */
static inline void pageset_stat_add(struct zone *zone, struct per_cpu_pageset *pcp,
                                    enum zone_stat_item item, int delta)
{
    s8 *p = pcp->vm_stat_diff + item;
    long t = pcp->stat_threshold;
    long x = delta + *p;
    if (unlikely(x > t || x < -t)) {
        zone_page_state_add(x, zone, item);
        x = 0;
    }
    *p = (s8)x;
}
static inline void zone_stat_diff_add(struct zone *zone, enum zone_stat_item item, int delta)
{
    pageset_stat_add(zone, this_cpu_ptr(zone->pageset), item, delta);
}
#define global_counter_read global_page_state

/* Events are counted with interrupts off on the running CPU. */
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
    this_cpu_ptr(&vm_event_states)->event[item] += delta;
}
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_events(enum vm_event_item item, long delta)
{
    unsigned long flags;
    local_irq_save(flags);
    __count_vm_events(item, delta);
    local_irq_restore(flags);
}
static inline void __count_zone_vm_events(enum vm_event_item item, struct zone *zone, long delta)
{
    __count_vm_events((enum vm_event_item)(item + zone_idx(zone)), delta);
}
static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
    __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

static inline void count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }
