/* Page frames: conversions between frames, descriptors and kernel
 * addresses, reference counts, and the memory-management start-up entry
 * points. All memory is reached through the direct map (no high memory). */
#pragma once

#include <asm/page.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/mm_types.h>
#include <vexlo/mmzone.h>
#include <vexlo/page-flags.h>
#include <vexlo/types.h>

__BEGIN_C
extern unsigned long totalram_pages;
struct sysinfo;
void si_meminfo(struct sysinfo *val);
extern unsigned long max_mapnr;
extern void *high_memory;
extern unsigned long highest_memmap_pfn;

void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone);
void page_alloc_init(void);
void mem_init(void);
void paging_init(void);
void percpu_init_late(void);
void vmalloc_init(void);
void setup_per_cpu_pageset(void);
void anon_vma_init(void);
void page_writeback_init(void);
int shmem_init(void);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_area_init_nodes(unsigned long *max_zone_pfn);
unsigned long find_min_pfn_for_node(int nid);
unsigned long find_min_pfn_with_active_regions(void);
int __early_pfn_to_nid(unsigned long pfn);
int early_pfn_to_nid(unsigned long pfn);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
void sparse_memory_present_with_active_regions(int nid);
unsigned long node_map_pfn_alignment(void);
void set_pageblock_order(void);
void mem_init_print_info(const char *str);
void adjust_managed_page_count(struct page *page, long count);
void split_page(struct page *page, unsigned int order);
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);
void put_page(struct page *page);
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void show_free_areas(unsigned int filter);
void show_mem(unsigned int filter);
void drop_slab(void);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void setup_per_zone_wmarks(void);
int set_page_dirty(struct page *page);
void *page_rmapping(struct page *page);
void *page_anon_vma(struct page *page);
void *page_mapping(struct page *page);
unsigned long vm_commit_limit(void);
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
/* Large start-up hash tables: one bucket per 2^scale bytes of low memory
 * unless `numentries` is given. */
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                              unsigned long numentries, int scale, int flags,
                              unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit);
/* The executable an address space runs (/proc/<pid>/exe). */
struct mm_struct;
struct file;
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct file *get_mm_exe_file(struct mm_struct *mm);
__END_C

#define HASH_FLAG_EARLY 0x00000001 /* from the start-up allocator */
#define HASH_FLAG_SMALL 0x00000002 /* may be smaller than a page */

typedef void (*compound_page_dtor)(struct page *);

static inline unsigned long page_to_pfn(const struct page *page) { return (unsigned long)(page - mem_map); }
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
static inline void *page_address(const struct page *page) { return __va(PFN_PHYS(page_to_pfn(page))); }
static inline struct page *virt_to_page(const void *addr) { return pfn_to_page(PFN_DOWN(__pa(addr))); }
static inline struct page *virt_to_head_page(const void *addr) { return compound_head(virt_to_page(addr)); }
#define lowmem_page_address page_address
static inline phys_addr_t page_to_phys(const struct page *page) { return PFN_PHYS(page_to_pfn(page)); }

static inline enum zone_type page_zonenum(const struct page *page)
{
    return (enum zone_type)(page->flags >> ZONES_PGSHIFT);
}
static inline struct zone *page_zone(const struct page *page)
{
    return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
    page->flags &= ~(1UL << ZONES_PGSHIFT);
    page->flags |= (unsigned long)zone << ZONES_PGSHIFT;
}
static inline void set_page_links(struct page *page, enum zone_type zone, int nid, unsigned long pfn)
{
    set_page_zone(page, zone);
}

static inline int page_count(const struct page *page)
{
    return atomic_read(&compound_head(const_cast<struct page *>(page))->_count);
}
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void get_page(struct page *page) { atomic_inc(&compound_head(page)->_count); }
static inline int put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }
static inline int page_mapcount(const struct page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

static inline compound_page_dtor get_compound_page_dtor(struct page *page)
{
    return (compound_page_dtor)page[1].lru.next;
}
static inline int compound_order(struct page *page)
{
    return PageHead(page) ? (int)(unsigned long)page[1].lru.prev : 0;
}

#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
