// The swap cache (placeholder until swap areas exist).
#include <vexlo/fs.h>
#include <vexlo/mm.h>
#include <vexlo/swap.h>

extern "C" {
atomic_long_t nr_swap_pages;
long total_swap_pages;
struct address_space swapper_spaces[MAX_SWAPFILES];
int page_cluster;

int add_to_swap(struct page *, struct list_head *) { return 0; }
int reuse_swap_page(struct page *page) { return page_mapcount(page) <= 1 && !PageSwapCache(page); }
int try_to_free_swap(struct page *) { return 0; }
void swapcache_free(struct swap_entry) {}
void __delete_from_swap_cache(struct page *) { BUG(); }
void swap_setup(void)
{
    unsigned long megs = totalram_pages >> (20 - PAGE_SHIFT);
    page_cluster = megs < 16 ? 2 : 3;
}
}
