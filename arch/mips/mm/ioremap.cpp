// Device memory that the board's fixed windows do not cover, mapped
// through the kernel page tables in the vmalloc area.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable-bits.h>
#include <vexlo/bitops.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/page-flags.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

struct vm_struct;

extern "C" {
extern unsigned long swapper_pg_dir[1024];
extern unsigned long invalid_pte_table[1024];
void local_flush_tlb_all(void);
// The vmalloc-area services of the memory-management core, weak until it
// is linked in: an area reserved with the I/O flag, its start, its removal.
__weak struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
__weak unsigned long vm_area_addr(struct vm_struct *area);
__weak struct vm_struct *remove_vm_area(const void *addr);
__weak void vunmap(const void *addr);
__weak void flush_tlb_all(void);
}

namespace {

constexpr unsigned long VM_IOREMAP = 0x1;

void tlb_flush_everywhere()
{
    if (flush_tlb_all)
        flush_tlb_all();
    else
        local_flush_tlb_all();
}

// Fills the kernel page tables for [addr, addr + size) with frames from
// phys; false when a page table cannot be allocated.
bool map_area(unsigned long addr, unsigned long size, unsigned long phys, unsigned long flags)
{
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        unsigned long va = addr + off;
        unsigned long *dir = &swapper_pg_dir[va >> 22];
        if (*dir == (unsigned long)invalid_pte_table) {
            unsigned long table = get_zeroed_page(GFP_MASK_KERNEL);
            if (!table)
                return false;
            *dir = table;
        }
        unsigned long *pte = (unsigned long *)*dir + ((va >> 12) & 1023);
        if (*pte & ~(unsigned long)_PAGE_GLOBAL) {
            printk("remap_area_pte: page already exists\n");
            __asm__ __volatile__("break 12");
        }
        *pte = (((phys + off) >> 12) << _PFN_SHIFT) | flags | 0xff;
        unsigned long *buddy = (unsigned long *)((unsigned long)pte ^ 4);
        if (*buddy == 0)
            set_bit(_PAGE_GLOBAL_SHIFT, buddy);
    }
    return true;
}

}  // namespace

extern "C" {

void *__ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags)
{
    phys_addr_t last = phys + size - 1;
    if (!size || last < phys)
        return nullptr;

    // Ordinary memory only when every page of it is reserved.
    if (high_memory && phys < __pa(high_memory)) {
        for (unsigned long pfn = PFN_DOWN(phys); pfn <= PFN_DOWN(last); pfn++)
            if (!pfn_valid(pfn) || !PageReserved(pfn_to_page(pfn)))
                return nullptr;
    }

    unsigned long offset = phys & ~PAGE_MASK;
    phys_addr_t start = phys & PAGE_MASK;
    unsigned long length = PAGE_ALIGN(last + 1) - start;
    if (!get_vm_area || !vm_area_addr)
        return nullptr;
    struct vm_struct *area = get_vm_area(length, VM_IOREMAP);
    if (!area)
        return nullptr;
    unsigned long addr = vm_area_addr(area);
    if (flush_cache_all)
        flush_cache_all();
    if (!map_area(addr, length, start, flags)) {
        tlb_flush_everywhere();
        if (vunmap)
            vunmap((void *)addr);
        return nullptr;
    }
    tlb_flush_everywhere();
    return (void *)(addr + offset);
}

void __iounmap(const volatile void *addr)
{
    unsigned long a = (unsigned long)addr;
    if (a >= 0x80000000UL && a <= 0x9fffffffUL)
        return;  // the directly mapped segment
    struct vm_struct *p = remove_vm_area ? remove_vm_area((const void *)(a & PAGE_MASK)) : nullptr;
    if (!p)
        printk(KERN_ERR "iounmap: bad address %p\n", (void *)p);
    kfree(p);
}

}  // extern "C"
