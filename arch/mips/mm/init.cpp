// Kernel page tables and memory initialisation: paging_init sets up the
// kernel page directory and sizes the zones, mem_init hands the free boot memory to the page allocator, takes
// the zero page and prints the memory summary.
#include <asm/page.h>
#include <vexlo/bootmem.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/bug.h>

extern "C" {

unsigned long max_mapnr;
void *high_memory;
unsigned long empty_zero_page, zero_page_mask;

void pagetable_init(void);

void paging_init(void)
{
    // Every directory entry on the empty page table, so that the TLB
    // handlers find "not present" instead of a null table.
    pagetable_init();
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {max_low_pfn, 0};
    free_area_init_nodes(max_zone_pfns);
}

static void setup_zero_pages(void)
{
    empty_zero_page = __get_free_pages(GFP_MASK_KERNEL | GFP_ZERO_FILL, 0);
    if (!empty_zero_page)
        panic("Oh boy, that early out of memory?");
    struct page *page = virt_to_page(reinterpret_cast<void *>(empty_zero_page));
    SetPageReserved(page);
    adjust_managed_page_count(page, -1);
    zero_page_mask = 0;
}

void mem_init(void)
{
    max_mapnr = max_low_pfn;
    high_memory = __va(PFN_PHYS(max_low_pfn));
    free_all_bootmem();
    setup_zero_pages();
    mem_init_print_info(nullptr);
}
}
