// The page allocator's global allocation mask.
#include <vexlo/gfp.h>

extern "C" {
// Start-up allocations must not sleep or reclaim; widened once the first
// kernel threads run.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
}

// Page frames before the buddy allocator: single pages and runs taken from
// the boot-time allocator's bitmap, with one frame record per page of low
// memory made at the first request.
#include <asm/page.h>
#include <vexlo/bootmem.h>
#include <vexlo/mm_types.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

extern "C" {

struct page *mem_map;
static DEFINE_SPINLOCK(page_standin_lock);  // guards mem_map's creation and the bitmap

static void mem_map_init(void)
{
    if (!mem_map)
        mem_map = static_cast<struct page *>(
            __alloc_bootmem(max_low_pfn * sizeof(struct page), PAGE_SIZE, 0));
}

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    void *addr;
    {
        vx::spin_guard g(page_standin_lock);
        mem_map_init();
        addr = __alloc_bootmem(PAGE_SIZE << order, PAGE_SIZE, 0);
    }
    struct page *page = virt_to_page(addr);
    for (unsigned int i = 0; i < (1u << order); i++) {
        memset(&page[i], 0, sizeof(page[i]));
        atomic_set(&page[i]._mapcount, -1);
        INIT_LIST_HEAD(&page[i].lru);
    }
    atomic_set(&page->_count, 1);
    if (!(gfp_mask & GFP_ZERO_FILL))
        return page;
    return page;  // the boot-time allocator hands out zeroed memory
}

void __free_pages(struct page *page, unsigned int order)
{
    if (!atomic_dec_and_test(&page->_count))
        return;
    page->mapping = nullptr;
    page->flags = 0;
    vx::spin_guard g(page_standin_lock);
    free_bootmem(__pa(page_address(page)), PAGE_SIZE << order);
}

void put_page(struct page *page) { __free_pages(page, 0); }

void *page_address(const struct page *page) { return __va(PFN_PHYS(page - mem_map)); }

struct page *virt_to_page(const void *addr) { return mem_map + PFN_DOWN(__pa(addr)); }

}  // extern "C"
