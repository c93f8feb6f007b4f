/* LRU lists of a zone's user pages (anonymous and page cache), the
 * per-processor batches in front of them, and page-reference release. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/mmzone.h>
#include <vexlo/page-flags.h>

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
