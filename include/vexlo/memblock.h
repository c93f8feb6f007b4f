/* memblock: sorted, non-overlapping address ranges of start-up memory. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define INIT_MEMBLOCK_REGIONS 128
#define MEMBLOCK_HOTPLUG 0x1
#define MAX_NUMNODES 1
#define NUMA_NO_NODE (-1)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    unsigned long flags;
    int nid;
};

struct memblock_type {
    unsigned long cnt;        /* regions in use; an empty type holds one empty region */
    unsigned long max;        /* capacity of regions */
    phys_addr_t total_size;   /* sum of the sizes */
    struct memblock_region *regions;
};

struct memblock {
    bool bottom_up;
    phys_addr_t current_limit;
    struct memblock_type memory;
    struct memblock_type reserved;
};

__BEGIN_C
extern struct memblock memblock;
extern int memblock_debug;

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                       unsigned long flags);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                           int *start_rgn, int *end_rgn);
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                 phys_addr_t end);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                  int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);
void __next_mem_range(u64 *idx, int nid, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
void memblock_set_current_limit(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void __memblock_dump_all(void);
__END_C

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid) \
    for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
         __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
#define for_each_free_mem_range(i, nid, p_start, p_end, p_nid)                              \
    for (i = 0, __next_mem_range(&i, nid, &memblock.memory, &memblock.reserved, p_start, \
                                 p_end, p_nid);                                             \
         i != (u64)ULLONG_MAX;                                                              \
         __next_mem_range(&i, nid, &memblock.memory, &memblock.reserved, p_start, p_end, p_nid))
#define for_each_free_mem_range_reverse(i, nid, p_start, p_end, p_nid)                          \
    for (i = (u64)ULLONG_MAX, __next_mem_range_rev(&i, nid, &memblock.memory, &memblock.reserved, \
                                                   p_start, p_end, p_nid);                     \
         i != (u64)ULLONG_MAX;                                                                  \
         __next_mem_range_rev(&i, nid, &memblock.memory, &memblock.reserved, p_start, p_end,   \
                              p_nid))
