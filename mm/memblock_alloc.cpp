// Allocation from the start-up memory-range map: physical ranges reserved
// by node and address bounds, zeroed kernel memory for callers that run
// before (or either side of) the page allocator, and frees before and after
// the hand-over.
#include <asm/page.h>
#include <vexlo/bootmem.h>
#include <vexlo/bug.h>
#include <vexlo/kernel.h>
#include <vexlo/memblock.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

extern int memblock_debug;

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid)
{
    if (!align)
        align = 64;
    phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid);
    if (found && !memblock_reserve(found, size))
        return found;
    return 0;
}

phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_range_nid(size, align, 0, memblock.current_limit, nid);
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
    return memblock_alloc_range_nid(size, align, 0, max_addr, NUMA_NO_NODE);
}

phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
    phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
    if (alloc == 0)
        panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (unsigned long long)size,
              (unsigned long long)max_addr);
    return alloc;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    phys_addr_t res = memblock_alloc_nid(size, align, nid);
    if (res)
        return res;
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    if (nid == MAX_NUMNODES) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_fmt(__FILE__, __LINE__, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
        }
        nid = NUMA_NO_NODE;
    }
    // Once slab works this memory comes from it; callers that free it do so
    // through the same path.
    if (slab_is_available()) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_null(__FILE__, __LINE__);
        }
        return __kmalloc(size, GFP_ZERO_FILL);
    }
    if (!align)
        align = 64;
    if (max_addr > memblock.current_limit)
        max_addr = memblock.current_limit;
    for (;;) {
        phys_addr_t alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid);
        if (!alloc && nid != NUMA_NO_NODE)
            alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE);
        if (alloc) {
            memblock_reserve(alloc, size);
            void *ptr = __va(alloc);
            memset(ptr, 0, size);
            return ptr;
        }
        if (!min_addr)
            return nullptr;
        min_addr = 0;
    }
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid)
{
    if (memblock_debug)
        printk(KERN_INFO "%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
               (unsigned long long)max_addr, __builtin_return_address(0));
    return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                  int nid)
{
    if (memblock_debug)
        printk(KERN_INFO "%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
               (unsigned long long)max_addr, __builtin_return_address(0));
    void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
    if (ptr)
        return ptr;
    panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
          (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
          (unsigned long long)max_addr);
}

void __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug)
        printk(KERN_INFO "%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
               (unsigned long long)base + size - 1, __builtin_return_address(0));
    memblock_free(base, size);
}

// After the hand-over the range's whole pages go straight to the buddy
// allocator.
void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug)
        printk(KERN_INFO "%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
               (unsigned long long)base + size - 1, __builtin_return_address(0));
    unsigned long cursor = PFN_UP(base);
    unsigned long end = PFN_DOWN(base + size);
    for (; cursor < end; cursor++) {
        __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
        totalram_pages++;
    }
}

phys_addr_t memblock_mem_size(unsigned long limit_pfn)
{
    unsigned long pages = 0;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const struct memblock_region *r = &memblock.memory.regions[i];
        unsigned long start_pfn = PFN_UP(r->base);
        unsigned long end_pfn = PFN_DOWN(r->base + r->size);
        if (start_pfn > limit_pfn)
            break;
        if (end_pfn > limit_pfn)
            end_pfn = limit_pfn;
        if (end_pfn > start_pfn)
            pages += end_pfn - start_pfn;
    }
    return (phys_addr_t)pages << PAGE_SHIFT;
}

// The initial arrays are static; only a grown array (its capacity doubled
// from the initial one) was allocated.
static phys_addr_t allocated_regions_info(const struct memblock_type *type, phys_addr_t *addr)
{
    if (type->max == INIT_MEMBLOCK_REGIONS)
        return 0;
    *addr = __pa(type->regions);
    return PAGE_ALIGN(sizeof(struct memblock_region) * type->max);
}

phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr)
{
    return allocated_regions_info(&memblock.reserved, addr);
}

phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr)
{
    return allocated_regions_info(&memblock.memory, addr);
}

}  // extern "C"
