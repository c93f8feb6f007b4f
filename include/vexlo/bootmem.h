/* The start-up bitmap allocator: one bit per page frame (1 = reserved or
 * allocated), used from the architecture set-up until the memory hand-over
 * gives every free frame to the buddy allocator. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/mmzone.h>
#include <vexlo/types.h>

#define BOOTMEM_DEFAULT 0
#define BOOTMEM_EXCLUSIVE (1 << 0) /* the range must be entirely free */
#define RESERVE_EXCLUSIVE BOOTMEM_EXCLUSIVE

typedef struct bootmem_data {
    unsigned long node_min_pfn; /* first frame covered */
    unsigned long node_low_pfn; /* end frame (exclusive) */
    void *node_bootmem_map;     /* the bitmap; null after the hand-over */
    unsigned long last_end_off; /* byte offset where the last allocation ended */
    unsigned long hint_idx;     /* bit where the next search starts */
    struct list_head list;      /* in bdata_list, ascending node_min_pfn */
} bootmem_data_t;

__BEGIN_C
extern bootmem_data_t bootmem_node_data[1];
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;

unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn,
                                unsigned long startpfn, unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);
void free_bootmem(unsigned long physaddr, unsigned long size);
void free_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size);
void free_bootmem_late(unsigned long physaddr, unsigned long size);
int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
int reserve_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size,
                         int flags);
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *___alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                            unsigned long goal, unsigned long limit);
void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                unsigned long goal);
void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                               unsigned long goal);
void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                           unsigned long goal);
void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
                                   unsigned long align, unsigned long goal);
unsigned long free_all_bootmem(void);
void reset_all_zones_managed_pages(void);
void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order);
void memblock_reserve_to_bootmem(void);
__END_C

#define BOOTMEM_GOAL (16u << 20)
#define alloc_bootmem(x) __alloc_bootmem((x), 64, BOOTMEM_GOAL)
#define alloc_bootmem_align(x, align) __alloc_bootmem((x), (align), BOOTMEM_GOAL)
#define alloc_bootmem_nopanic(x) __alloc_bootmem_nopanic((x), 64, BOOTMEM_GOAL)
#define alloc_bootmem_pages(x) __alloc_bootmem((x), PAGE_SIZE, BOOTMEM_GOAL)
#define alloc_bootmem_node_nopanic(pgdat, x) __alloc_bootmem_node_nopanic((pgdat), (x), 64, BOOTMEM_GOAL)

/* memblock: the start-up record of RAM ranges ("memory") and of the taken
 * parts ("reserved"); the zone sizing walks it. */
#include <vexlo/memblock.h>
