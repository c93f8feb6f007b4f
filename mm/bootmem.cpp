// The boot-time allocator: one bit per page frame (set = in use), from the
// architecture set-up until the page allocator exists. Small requests share
// the partly used page of the previous one.
#include <asm/page.h>
#include <vexlo/bitops.h>
#include <vexlo/bootmem.h>
#include <vexlo/bug.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

namespace {
unsigned long *bitmap;
unsigned long node_min_pfn, node_low_pfn;
unsigned long last_end;       // physical end of the last small allocation
unsigned long last_page_end;  // end of the page it lies in

bool page_used(unsigned long pfn) { return test_bit(pfn - node_min_pfn, bitmap); }

void mark(unsigned long spfn, unsigned long epfn, bool used)
{
    if (spfn < node_min_pfn)
        spfn = node_min_pfn;
    if (epfn > node_low_pfn)
        epfn = node_low_pfn;
    for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
        if (used)
            __set_bit(pfn - node_min_pfn, bitmap);
        else
            __clear_bit(pfn - node_min_pfn, bitmap);
    }
}

// First run of `pages` free frames at or above `from`, aligned to
// `align_pages`; 0 when none.
unsigned long find_run(unsigned long from, unsigned long pages, unsigned long align_pages)
{
    unsigned long pfn = ALIGN(from < node_min_pfn ? node_min_pfn : from, align_pages);
    while (pfn + pages <= node_low_pfn) {
        unsigned long i;
        for (i = 0; i < pages; i++)
            if (page_used(pfn + i))
                break;
        if (i == pages)
            return pfn;
        pfn = ALIGN(pfn + i + 1, align_pages);
    }
    return 0;
}
}  // namespace

extern "C" {

struct pglist_data {
    int node_id;
} contig_page_data;
unsigned long min_low_pfn, max_low_pfn, max_pfn;

unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn,
                                unsigned long startpfn, unsigned long endpfn)
{
    bitmap = static_cast<unsigned long *>(__va(PFN_PHYS(freepfn)));
    node_min_pfn = startpfn;
    node_low_pfn = endpfn;
    unsigned long bytes = ALIGN((endpfn - startpfn + 7) / 8, sizeof(long));
    memset(bitmap, 0xff, bytes);
    return bytes;
}

void free_bootmem(unsigned long physaddr, unsigned long size)
{
    mark(PFN_UP(physaddr), PFN_DOWN(physaddr + size), false);
}

int reserve_bootmem(unsigned long addr, unsigned long size, int flags)
{
    mark(PFN_DOWN(addr), PFN_UP(addr + size), true);
    return 0;
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
    if (!align)
        align = 8;
    if (align < PAGE_SIZE && last_end) {
        unsigned long start = ALIGN(last_end, align);
        if (start + size <= last_page_end) {
            last_end = start + size;
            void *p = __va(start);
            memset(p, 0, size);
            return p;
        }
    }
    unsigned long pages = PFN_UP(size);
    unsigned long align_pages = align > PAGE_SIZE ? align >> PAGE_SHIFT : 1;
    unsigned long pfn = find_run(PFN_DOWN(goal), pages, align_pages);
    if (!pfn)
        pfn = find_run(0, pages, align_pages);
    if (!pfn) {
        printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
        panic("Out of memory");
    }
    mark(pfn, pfn + pages, true);
    last_end = PFN_PHYS(pfn) + size;
    last_page_end = PFN_PHYS(pfn + pages);
    void *p = __va(PFN_PHYS(pfn));
    memset(p, 0, size);
    return p;
}

unsigned long free_all_bootmem(void)
{
    unsigned long n = 0;
    for (unsigned long pfn = node_min_pfn; pfn < node_low_pfn; pfn++)
        if (!page_used(pfn))
            n++;
    return n;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) { return 0; }
void memblock_reserve_to_bootmem(void) {}

}  // extern "C"
