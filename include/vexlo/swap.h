/* LRU lists of a zone's user pages (anonymous and page cache), the
 * per-processor batches in front of them, and page-reference release. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/mmzone.h>
#include <vexlo/page-flags.h>
#include <vexlo/atomic.h>

struct page;
struct vm_area_struct;

enum lru_list {
    LRU_INACTIVE_ANON = 0,
    LRU_ACTIVE_ANON = 1,
    LRU_INACTIVE_FILE = 2,
    LRU_ACTIVE_FILE = 3,
    LRU_UNEVICTABLE = 4,
    NR_LRU_LISTS
};
#define LRU_BASE 0
#define LRU_ACTIVE 1
#define LRU_FILE 2

/* The list of a page by its flags (unevictable first, then base + active). */
static inline enum lru_list page_lru_base_type(const struct page *page)
{
    return PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}
static inline enum lru_list page_lru(const struct page *page)
{
    if (PageUnevictable(page))
        return LRU_UNEVICTABLE;
    return (enum lru_list)(page_lru_base_type(page) + (PageActive(page) ? LRU_ACTIVE : 0));
}
static inline int page_is_file_cache(const struct page *page) { return !PageSwapBacked(page); }

__BEGIN_C
void lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma);
void add_page_to_unevictable_list(struct page *page);
void mark_page_accessed(struct page *page);
void activate_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
void deactivate_file_page(struct page *page);
void lru_add_drain_cpu(int cpu);
void lru_add_drain(void);
void lru_add_drain_all(void);
int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int page_evictable(struct page *page);
void check_move_unevictable_pages(struct page **pages, int nr_pages);
void release_pages(struct page **pages, int nr, bool cold);
void put_pages_list(struct list_head *pages);
void free_pages_and_swap_cache(struct page **pages, int nr);
void __page_cache_release(struct page *page);
__END_C

/* A swap slot: bits 0-24 the page offset in its area, 25-29 the area's
 * type; 0 names no slot (slot 0 of every area is its header). */
struct swap_entry {
    unsigned long val;
};
#define SWP_TYPE_SHIFT 25
#define SWP_OFFSET_MASK ((1UL << SWP_TYPE_SHIFT) - 1)
#define MAX_SWAPFILES 32
static inline struct swap_entry swp_entry(unsigned long type, unsigned long offset)
{
    return {(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned swp_type(struct swap_entry e) { return (unsigned)(e.val >> SWP_TYPE_SHIFT); }
static inline unsigned long swp_offset(struct swap_entry e) { return e.val & SWP_OFFSET_MASK; }
/* A page's index in its address space: the slot for a swap-cache page. */
static inline unsigned long page_index(const struct page *page)
{
    return PageSwapCache(page) ? swp_offset({page->private_}) : page->index;
}

struct address_space;
struct sysinfo;
struct writeback_control;
struct vm_area_struct;

__BEGIN_C
extern atomic_long_t nr_swap_pages;  /* free slots in writable areas */
extern long total_swap_pages;        /* usable slots of writable areas */
extern struct address_space swapper_spaces[MAX_SWAPFILES];
#define swap_address_space(entry) (&swapper_spaces[swp_type(entry)])

/* Working-set detection. */
void *workingset_eviction(struct address_space *mapping, struct page *page);
bool workingset_refault(void *shadow);
void workingset_activation(struct page *page);

/* Reclaim. */
int remove_mapping(struct address_space *mapping, struct page *page);
int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed);
int kswapd_run(int nid);
void kswapd_stop(int nid);

/* The swap cache. */
int add_to_swap(struct page *page, struct list_head *list);
int add_to_swap_cache(struct page *page, struct swap_entry entry, gfp_t gfp_mask);
int __add_to_swap_cache(struct page *page, struct swap_entry entry);
void __delete_from_swap_cache(struct page *page);
void delete_from_swap_cache(struct page *page);
struct page *lookup_swap_cache(struct swap_entry entry);
struct page *read_swap_cache_async(struct swap_entry entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                                   unsigned long addr);
struct page *swapin_readahead(struct swap_entry entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                              unsigned long addr);
int swap_writepage(struct page *page, struct writeback_control *wbc);
int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_write_func)(struct bio *, int));
int swap_readpage(struct page *page);
int swap_set_page_dirty(struct page *page);
void free_page_and_swap_cache(struct page *page);
unsigned long total_swapcache_pages(void);
void show_swap_cache_info(void);
void swap_setup(void);

/* Slots and their counts. */
struct swap_entry get_swap_page(void);
struct swap_entry get_swap_page_of_type(int type);
void swap_free(struct swap_entry entry);
void swapcache_free(struct swap_entry entry);
int swap_duplicate(struct swap_entry entry);
int swapcache_prepare(struct swap_entry entry);
void swap_shmem_alloc(struct swap_entry entry);
int add_swap_count_continuation(struct swap_entry entry, gfp_t gfp_mask);
int free_swap_and_cache(struct swap_entry entry);
int page_swapcount(struct page *page);
int reuse_swap_page(struct page *page);
int try_to_free_swap(struct page *page);
void si_swapinfo(struct sysinfo *val);
__END_C
