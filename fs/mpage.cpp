// Multi-page reads: a read-ahead batch of pages, each read through the
// file system's get_block callback.
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/pagemap.h>
#include <vexlo/swap.h>

extern "C" {

int mpage_readpage(struct page *page, get_block_t get_block) { return block_read_full_page(page, get_block); }

int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages, get_block_t get_block)
{
    for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        if (!add_to_page_cache_lru(page, mapping, page->index, mapping_gfp_mask(mapping)))
            block_read_full_page(page, get_block);
        put_page(page);
    }
    BUG_ON(!list_empty(pages));
    return 0;
}

}  // extern "C"
