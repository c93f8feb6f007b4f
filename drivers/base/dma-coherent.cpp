// Per-device coherent memory: a window declared for a device, carved into
// naturally aligned runs of pages that the coherent allocator takes first;
// managed DMA buffers released when the driver unbinds; the smallest DMA
// mask covering all of memory.
#include "base.h"
#include <asm/dma-mapping.h>
#include <asm/pgtable-bits.h>
#include <vexlo/bitmap.h>
#include <vexlo/bootmem.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

extern "C" void *__ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags);
extern "C" void __iounmap(const volatile void *addr);

#define DMA_MEMORY_MAP 0x01
#define DMA_MEMORY_IO 0x02
#define DMA_MEMORY_INCLUDES_CHILDREN 0x04
#define DMA_MEMORY_EXCLUSIVE 0x08

namespace {

struct dma_coherent_mem {
    void *virt_base;
    dma_addr_t device_base;
    unsigned long pfn_base;
    int size;  // pages
    int flags;
    unsigned long *bitmap;
    spinlock_t spinlock;  // guards bitmap
};

struct dma_devres {
    size_t size;
    void *vaddr;
    dma_addr_t dma_handle;
};

struct dma_coherent_mem *mem_of(struct device *dev) { return static_cast<struct dma_coherent_mem *>(dev->dma_mem); }

int order_for(size_t size)
{
    int order = 0;
    while (((size_t)PAGE_SIZE << order) < size)
        order++;
    return order;
}

void dmam_coherent_release(struct device *dev, void *res)
{
    auto *this_ = static_cast<struct dma_devres *>(res);
    mips_dma_map_ops->free(dev, this_->size, this_->vaddr, this_->dma_handle, 0);
}

void dmam_noncoherent_release(struct device *dev, void *res)
{
    auto *this_ = static_cast<struct dma_devres *>(res);
    dma_free_noncoherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

int dmam_match(struct device *dev, void *res, void *match_data)
{
    auto *this_ = static_cast<struct dma_devres *>(res);
    auto *match = static_cast<struct dma_devres *>(match_data);
    if (this_->vaddr == match->vaddr) {
        WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
        return 1;
    }
    return 0;
}

void dmam_coherent_decl_release(struct device *dev, void *res);

}  // namespace

extern "C" {

int dma_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                int flags)
{
    int pages = (int)(size >> PAGE_SHIFT);
    int bitmap_size = BITS_TO_LONGS(pages) * sizeof(long);
    if ((flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) == 0)
        return 0;
    if (!size)
        return 0;
    void *mem_base = __ioremap(phys_addr, size, _CACHE_UNCACHED);
    if (!mem_base)
        return 0;
    auto *mem = static_cast<struct dma_coherent_mem *>(kzalloc(sizeof(struct dma_coherent_mem), GFP_KERNEL));
    unsigned long *bitmap = static_cast<unsigned long *>(kzalloc(bitmap_size, GFP_KERNEL));
    if (!mem || !bitmap || dev->dma_mem) {
        kfree(bitmap);
        kfree(mem);
        __iounmap(mem_base);
        return 0;
    }
    mem->virt_base = mem_base;
    mem->device_base = device_addr;
    mem->pfn_base = PFN_DOWN(phys_addr);
    mem->size = pages;
    mem->flags = flags;
    mem->bitmap = bitmap;
    spin_lock_init(&mem->spinlock);
    dev->dma_mem = mem;
    return (flags & DMA_MEMORY_MAP) ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}

void dma_release_declared_memory(struct device *dev)
{
    struct dma_coherent_mem *mem = mem_of(dev);
    if (!mem)
        return;
    dev->dma_mem = nullptr;
    __iounmap(mem->virt_base);
    kfree(mem->bitmap);
    kfree(mem);
}

void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size)
{
    struct dma_coherent_mem *mem = mem_of(dev);
    if (!mem)
        return ERR_PTR(-EINVAL);
    size += device_addr & ~PAGE_MASK;
    int pos = (int)PFN_DOWN(device_addr - mem->device_base);
    unsigned long flags;
    spin_lock_irqsave(&mem->spinlock, flags);
    int err = bitmap_allocate_region(mem->bitmap, pos, order_for(size));
    spin_unlock_irqrestore(&mem->spinlock, flags);
    if (err != 0)
        return ERR_PTR(err);
    return static_cast<u8 *>(mem->virt_base) + ((size_t)pos << PAGE_SHIFT);
}

int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret)
{
    if (!dev || !mem_of(dev))
        return 0;
    struct dma_coherent_mem *mem = mem_of(dev);
    *ret = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&mem->spinlock, flags);
    int pageno = -1;
    if (size <= ((ssize_t)mem->size << PAGE_SHIFT))
        pageno = bitmap_find_free_region(mem->bitmap, mem->size, order_for(size));
    if (pageno >= 0) {
        *dma_handle = mem->device_base + ((dma_addr_t)pageno << PAGE_SHIFT);
        *ret = static_cast<u8 *>(mem->virt_base) + ((size_t)pageno << PAGE_SHIFT);
        memset(*ret, 0, size);
    }
    spin_unlock_irqrestore(&mem->spinlock, flags);
    if (pageno >= 0)
        return 1;
    // An exclusive pool fails rather than falling back to normal memory.
    return mem->flags & DMA_MEMORY_EXCLUSIVE;
}

int dma_release_from_coherent(struct device *dev, int order, void *vaddr)
{
    struct dma_coherent_mem *mem = dev ? mem_of(dev) : nullptr;
    if (!mem)
        return 0;
    u8 *base = static_cast<u8 *>(mem->virt_base);
    if (static_cast<u8 *>(vaddr) >= base && static_cast<u8 *>(vaddr) < base + ((size_t)mem->size << PAGE_SHIFT)) {
        int page = (int)((static_cast<u8 *>(vaddr) - base) >> PAGE_SHIFT);
        unsigned long flags;
        spin_lock_irqsave(&mem->spinlock, flags);
        bitmap_release_region(mem->bitmap, page, order);
        spin_unlock_irqrestore(&mem->spinlock, flags);
        return 1;
    }
    return 0;
}

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    auto *dr = static_cast<struct dma_devres *>(devres_alloc(dmam_coherent_release, sizeof(struct dma_devres), gfp));
    if (!dr)
        return nullptr;
    void *vaddr = mips_dma_map_ops->alloc(dev, size, dma_handle, gfp, 0);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *dma_handle;
    dr->size = size;
    devres_add(dev, dr);
    return vaddr;
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    struct dma_devres match_data = {size, vaddr, dma_handle};
    mips_dma_map_ops->free(dev, size, vaddr, dma_handle, 0);
    WARN_ON(devres_destroy(dev, dmam_coherent_release, dmam_match, &match_data));
}

void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    auto *dr = static_cast<struct dma_devres *>(devres_alloc(dmam_noncoherent_release, sizeof(struct dma_devres), gfp));
    if (!dr)
        return nullptr;
    void *vaddr = dma_alloc_noncoherent(dev, size, dma_handle, gfp);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *dma_handle;
    dr->size = size;
    devres_add(dev, dr);
    return vaddr;
}

void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    struct dma_devres match_data = {size, vaddr, dma_handle};
    dma_free_noncoherent(dev, size, vaddr, dma_handle);
    WARN_ON(devres_destroy(dev, dmam_noncoherent_release, dmam_match, &match_data));
}

int dmam_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                 int flags)
{
    void *res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
    if (!res)
        return -ENOMEM;
    int rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
    if (rc)
        devres_add(dev, res);
    else
        devres_free(res);
    return rc;
}

void dmam_release_declared_memory(struct device *dev)
{
    WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
}

u64 dma_get_required_mask(struct device *dev)
{
    u32 low_totalram = (u32)((max_pfn - 1) << PAGE_SHIFT);
    u32 high_totalram = (u32)((max_pfn - 1) >> (32 - PAGE_SHIFT));
    u64 mask;
    if (!high_totalram) {
        // Every bit below the highest set one.
        low_totalram = (1u << (fls(low_totalram) - 1));
        low_totalram += low_totalram - 1;
        mask = low_totalram;
    } else {
        high_totalram = (1u << (fls(high_totalram) - 1));
        high_totalram += high_totalram - 1;
        mask = (((u64)high_totalram) << 32) + 0xffffffff;
    }
    return mask;
}


// Maps a buffer of the device's private pool into a user area; 1 when the
// pool serves the buffer (the result cell then holds the outcome), else 0.
int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr, size_t size, int *ret)
{
    struct dma_coherent_mem *mem = dev ? mem_of(dev) : nullptr;
    if (!mem)
        return 0;
    char *base = static_cast<char *>(mem->virt_base);
    if (static_cast<char *>(vaddr) < base || static_cast<char *>(vaddr) + size > base + (size_t(mem->size) << PAGE_SHIFT))
        return 0;
    unsigned long off = vma->vm_pgoff;
    int start = (static_cast<char *>(vaddr) - base) >> PAGE_SHIFT;
    int user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    int count = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    *ret = -ENXIO;
    if (off < (unsigned long)count && (unsigned long)user_count <= count - off) {
        unsigned long pfn = mem->pfn_base + start + off;
        *ret = remap_pfn_range(vma, vma->vm_start, pfn, (unsigned long)user_count << PAGE_SHIFT, vma->vm_page_prot);
    }
    return 1;
}

}  // extern "C"

namespace {
void dmam_coherent_decl_release(struct device *dev, void *res) { dma_release_declared_memory(dev); }
}  // namespace
