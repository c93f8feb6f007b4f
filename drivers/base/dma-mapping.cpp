// Generic DMA helpers around the processor's mapping operations: a coherent
// buffer exported as a one-entry scatter table or mapped into a user area,
// and page arrays remapped into one virtually contiguous area.
#include <asm/pgtable-bits.h>
#include <vexlo/device.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/scatterlist.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

extern "C" {

int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr, size_t size, int *ret);

int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t handle, size_t size)
{
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (unlikely(ret))
        return ret;
    sg_set_page(sgt->sgl, virt_to_page(cpu_addr), PAGE_ALIGN(size), 0);
    return 0;
}

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size)
{
    unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long pfn = page_to_pfn(virt_to_page(cpu_addr));
    unsigned long off = vma->vm_pgoff;
    vma->vm_page_prot = (vma->vm_page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
    int ret = -ENXIO;
    if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret))
        return ret;
    if (off < count && user_count <= count - off)
        ret = remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT, vma->vm_page_prot);
    return ret;
}

void *dma_common_pages_remap(struct page **pages, size_t size, unsigned long vm_flags, u32 prot, const void *caller)
{
    struct vm_struct *area = get_vm_area_caller(size, vm_flags, caller);
    if (!area)
        return nullptr;
    area->pages = pages;
    if (map_vm_area(area, prot, pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

void *dma_common_contiguous_remap(struct page *page, size_t size, unsigned long vm_flags, u32 prot,
                                  const void *caller)
{
    unsigned long n = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long slots = 1;
    while (slots < n)
        slots <<= 1;
    auto **pages = static_cast<struct page **>(kmalloc(sizeof(struct page *) * slots, GFP_KERNEL));
    if (!pages)
        return nullptr;
    for (unsigned long i = 0; i < n; i++)
        pages[i] = page + i;
    void *ptr = dma_common_pages_remap(pages, size, vm_flags, prot, caller);
    // The area does not keep the temporary array.
    if (ptr)
        find_vm_area(ptr)->pages = nullptr;
    kfree(pages);
    return ptr;
}

void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags)
{
    struct vm_struct *area = find_vm_area(cpu_addr);
    if (!area || (area->flags & vm_flags) != vm_flags) {
        WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
        return;
    }
    unmap_kernel_range((unsigned long)cpu_addr, PAGE_ALIGN(size));
    vunmap(cpu_addr);
}

}  // extern "C"
