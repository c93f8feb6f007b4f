// Which frames are memory, and giving start-up memory back to the page
// allocator.
#include <asm/bootinfo.h>
#include <asm/page.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/page-flags.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

extern "C" {

// A frame lies wholly inside a RAM or start-up RAM region of the boot map.
int page_is_ram(unsigned long pfn)
{
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry &e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
            continue;
        unsigned long first = PFN_UP((unsigned long)e.addr);
        unsigned long end = PFN_DOWN((unsigned long)e.addr + e.size);
        if (pfn >= first && pfn < end)
            return 1;
    }
    return 0;
}

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
    for (unsigned long pfn = PFN_UP(begin); pfn < PFN_DOWN(end); pfn++) {
        struct page *page = pfn_to_page(pfn);
        void *addr = __va(PFN_PHYS(pfn));
        memset(addr, 0xcc, PAGE_SIZE);
        ClearPageReserved(page);
        init_page_count(page);
        __free_pages(page, 0);
        adjust_managed_page_count(page, 1);
    }
    printk(KERN_INFO "Freeing %s: %ldk freed\n", what, (long)((end - begin) >> 10));
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
    free_reserved_area((void *)start, (void *)end, 0xcc, "initrd");
}

}  // extern "C"
