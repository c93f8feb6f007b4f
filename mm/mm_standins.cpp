// Memory-management start-up steps. Stand-ins: the page allocator, vmalloc,
// writeback and shmem do not exist yet.
#include <asm/page.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

extern "C" {

unsigned long totalram_pages;

void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone) {}
void page_alloc_init(void) {}
void percpu_init_late(void) {}
void vmalloc_init(void) {}
void setup_per_cpu_pageset(void) {}
void anon_vma_init(void) {}
void page_writeback_init(void) {}
int shmem_init(void) { return 0; }

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    unsigned long from = PAGE_ALIGN((unsigned long)start);
    unsigned long to = (unsigned long)end & PAGE_MASK;
    unsigned long pages = to > from ? (to - from) >> PAGE_SHIFT : 0;
    if (pages && poison >= 0)
        memset(reinterpret_cast<void *>(from), poison, to - from);
    totalram_pages += pages;
    printk(KERN_INFO "Freeing %s memory: %ldK (%p - %p)\n", s, (long)(pages << (PAGE_SHIFT - 10)), start, end);
    return pages;
}

}  // extern "C"
