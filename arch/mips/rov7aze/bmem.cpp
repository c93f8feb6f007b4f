// Reserved media memory: up to four physically contiguous regions kept from
// the kernel's page allocator for the box's video and audio drivers.
#include <asm/rov7aze.h>
#include <vexlo/bootmem.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/ioport.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "bmem.h"
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

namespace {
constexpr int kMaxRegions = BMEM_MAX_REGIONS;
unsigned long lower_memory() { return (rzd_dram0_size_mb < 256 ? rzd_dram0_size_mb : 256) << 20; }
}  // namespace

struct bmem_state rzd_bmem;

extern "C" {

static int __init bmem_setup(char *str)
{
    if (!str)
        return 0;
    char *p;
    unsigned long long size = memparse(str, &p);
    unsigned long long offset = 0;
    if (*p == '@')
        offset = memparse(p + 1, &p);

    if (size > 0x40000000ull || offset > 0x80000000ull) {
        printk(KERN_WARNING "bmem: argument '%s' is out of range, ignoring\n", str);
        return 0;
    }
    if (size == 0) {
        printk(KERN_INFO "bmem: disabling reserved memory\n");
        rzd_bmem.disabled = true;
        return 0;
    }
    if ((size & 0xfff) || (offset & 0xfff)) {
        printk(KERN_WARNING "bmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
        return 0;
    }
    if (offset == 0) {
        if (size >= lower_memory()) {
            printk(KERN_WARNING "bmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
                   rzd_dram0_size_mb);
            return 0;
        }
        offset = lower_memory() - size;
    }
    if (rzd_bmem.n == kMaxRegions) {
        printk(KERN_WARNING "bmem: too many regions, ignoring extras\n");
        return 0;
    }
    rzd_bmem.regions[rzd_bmem.n].addr = (unsigned long)offset;
    rzd_bmem.regions[rzd_bmem.n].size = (unsigned long)size;
    rzd_bmem.regions[rzd_bmem.n].valid = 0;
    rzd_bmem.n++;
    return 0;
}
early_param("bmem", bmem_setup);

// Once, before the first range is handed out: a size of 0 drops every
// region; without any region, memory above 64 MB of the lower memory is
// reserved by default.
void __init bmem_apply_defaults(void)
{
    if (rzd_bmem.defaults_set)
        return;
    if (rzd_bmem.disabled) {
        rzd_bmem.n = 0;
    } else if (rzd_bmem.n == 0 && rzd_dram0_size_mb > 64) {
        rzd_bmem.regions[0] = {0x4000000, lower_memory() - 0x4000000, 0};
        rzd_bmem.n = 1;
    }
    rzd_bmem.defaults_set = true;
}

void __init rzd_free_bootmem(unsigned long start, unsigned long size)
{
    bmem_apply_defaults();

    while (size) {
        bmem_region *r = nullptr;
        for (int i = 0; i < rzd_bmem.n; i++) {
            bmem_region *c = &rzd_bmem.regions[i];
            if (c->addr >= start && c->addr + c->size <= start + size && (!r || c->addr < r->addr))
                r = c;
        }
        unsigned long chunk;
        if (r && r->addr == start) {
            printk(KERN_INFO "bmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
                   r->size >> 20, r->addr >> 20, r->size, r->addr);
            r->valid = 1;
            start += r->size;
            size -= r->size;
            continue;
        }
        chunk = r ? r->addr - start : size;
        printk(KERN_DEBUG "bmem: adding %lu MB VEXLO region at %lu MB (0x%08lx@0x%08lx)\n", chunk >> 20,
               start >> 20, chunk, start);
        free_bootmem(start, chunk);
        start += chunk;
        size -= chunk;
    }
}

static int __init rzd_memc1_bmem(void)
{
    if (rzd_dram1_size_mb > rzd_dram1_vexlo_mb && rzd_bmem.n < kMaxRegions) {
        bmem_region *r = &rzd_bmem.regions[rzd_bmem.n++];
        r->addr = rzd_dram1_start + (rzd_dram1_vexlo_mb << 20);
        r->size = (rzd_dram1_size_mb - rzd_dram1_vexlo_mb) << 20;
        r->valid = 1;
        printk(KERN_INFO "bmem: adding extra %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
               r->size >> 20, r->addr >> 20, r->size, r->addr);
    }
    return 0;
}
core_initcall(rzd_memc1_bmem);

static int __init bmem_region_setup(void)
{
    int n = 0;
    for (int i = 0; i < rzd_bmem.n; i++) {
        if (!rzd_bmem.regions[i].valid)
            continue;
        auto *res = static_cast<resource *>(kzalloc(sizeof(resource), GFP_MASK_KERNEL));
        char *name = static_cast<char *>(kzalloc(16, GFP_MASK_KERNEL));
        if (!res || !name) {
            kfree(res);
            kfree(name);
            break;
        }
        snprintf(name, 16, "bmem.%d", n);
        res->name = name;
        res->start = rzd_bmem.regions[i].addr;
        res->end = rzd_bmem.regions[i].addr + rzd_bmem.regions[i].size - 1;
        res->flags = IORESOURCE_MEM;
        insert_resource(&iomem_resource, res);
        n++;
    }
    return 0;
}
arch_initcall(bmem_region_setup);

int bmem_find_region(unsigned long paddr, unsigned long size)
{
    int n = 0;
    for (int i = 0; i < rzd_bmem.n; i++) {
        const bmem_region *r = &rzd_bmem.regions[i];
        if (!r->valid)
            continue;
        if (r->addr <= paddr && paddr + size <= r->addr + r->size)
            return n;
        n++;
    }
    return -ENOENT;
}

int bmem_region_info(int idx, unsigned long *addr, unsigned long *size)
{
    int n = 0;
    for (int i = 0; i < rzd_bmem.n; i++) {
        const bmem_region *r = &rzd_bmem.regions[i];
        if (!r->valid)
            continue;
        if (n == idx) {
            *addr = r->addr;
            *size = r->size;
            return 0;
        }
        n++;
    }
    return -ENOENT;
}

// A user page inside a valid region, found through the address space's
// page tables (the pinning code asks before its own lookup).
int bmem_get_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start, struct page **page)
{
    start &= PAGE_MASK;
    const u32 *pgd = mm->pgd;
    u32 table = pgd[start >> 22];
    if (table == (u32)(unsigned long)invalid_pte_table)
        return -EFAULT;
    u32 pte = ((const u32 *)(unsigned long)table)[(start >> PAGE_SHIFT) & 1023];
    unsigned long pfn = pte >> 11;
    if (!(pte & ~_PAGE_GLOBAL) || pfn >= max_mapnr)
        return -EFAULT;
    if (bmem_find_region(pfn << PAGE_SHIFT, PAGE_SIZE) < 0)
        return -EFAULT;
    if (page) {
        *page = pfn_to_page(pfn);
        get_page(*page);
    }
    return 0;
}

}  // extern "C"
