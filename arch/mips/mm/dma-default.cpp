// The DMA operations every driver goes through: clean before a device
// reads, invalidate before the processor reads what a device wrote, and an
// uncached alias (from the board) for long-lived shared buffers.
#include <vexlo/init.h>
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/string.h>

extern "C" {
// The device's declared coherent pool (the driver model) and the board's
// uncached alias window; weak until they are linked in.
__weak int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle,
                                   void **ret);
__weak int dma_release_from_coherent(struct device *dev, int order, void *vaddr);
__weak int rzd_map_coherent(dma_addr_t dma_handle, void *cac_va, size_t size, void **uncac_va,
                            gfp_t gfp);
__weak void *rzd_unmap_coherent(void *vaddr);
void rzd_inv_prefetch(void);
}

namespace {

unsigned int order_for(size_t size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

void bug() { __asm__ __volatile__("break 12"); }

// Write back (to the device), invalidate (from the device) or both.
void sync_range(unsigned long addr, size_t size, enum dma_data_direction dir)
{
    switch (dir) {
    case DMA_TO_DEVICE:
        _dma_cache_wback(addr, size);
        break;
    case DMA_FROM_DEVICE:
        _dma_cache_inv(addr, size);
        break;
    case DMA_BIDIRECTIONAL:
        _dma_cache_wback_inv(addr, size);
        break;
    default:
        bug();
    }
}

unsigned long sg_kaddr(const struct scatterlist *sg)
{
    return (unsigned long)page_address(sg_page(sg)) + sg->offset;
}

gfp_t dma_gfp(gfp_t gfp)
{
    return (gfp & ~(GFP_ZONE_DMA | GFP_ZONE_HIGHMEM | GFP_ZONE_DMA32)) | GFP_NO_RETRY;
}

}  // namespace

extern "C" {

void *mips_dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
                              unsigned long attrs)
{
    void *ret = nullptr;
    if (dma_alloc_from_coherent && dma_alloc_from_coherent(dev, size, dma_handle, &ret))
        return ret;
    unsigned int order = order_for(size);
    struct page *page = alloc_pages(dma_gfp(gfp), order);
    if (!page)
        return nullptr;
    void *cac = page_address(page);
    memset(cac, 0, size);
    *dma_handle = page_to_phys(page);
    _dma_cache_wback_inv((unsigned long)cac, size);
    void *uncac = nullptr;
    if (!rzd_map_coherent ||
        rzd_map_coherent(*dma_handle, cac, PAGE_ALIGN(size), &uncac, gfp) != 0 || !uncac) {
        __free_pages(page, order);
        return nullptr;
    }
    return uncac;
}

void mips_dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
                            unsigned long attrs)
{
    unsigned int order = order_for(size);
    if (dma_release_from_coherent && dma_release_from_coherent(dev, order, vaddr))
        return;
    plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
    void *cac = rzd_unmap_coherent ? rzd_unmap_coherent(vaddr) : nullptr;
    // An alias no live mapping knows: nothing of ours to free.
    if (!cac)
        return;
    __free_pages(virt_to_page(cac), order);
}

dma_addr_t mips_dma_map_page(struct device *dev, struct page *page, unsigned long offset,
                             size_t size, enum dma_data_direction dir, unsigned long attrs)
{
    sync_range((unsigned long)page_address(page) + offset, size, dir);
    return page_to_phys(page) + offset;
}

void mips_dma_unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size,
                         enum dma_data_direction dir, unsigned long attrs)
{
    plat_unmap_dma_mem(dev, dma_addr, size, dir);
}

int mips_dma_map_sg(struct device *dev, struct scatterlist *sg, int nents,
                    enum dma_data_direction dir, unsigned long attrs)
{
    for (int i = 0; i < nents; i++) {
        sync_range(sg_kaddr(&sg[i]), sg[i].length, dir);
        sg[i].dma_address = page_to_phys(sg_page(&sg[i])) + sg[i].offset;
    }
    return nents;
}

void mips_dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents,
                       enum dma_data_direction dir, unsigned long attrs)
{
    for (int i = 0; i < nents; i++) {
        if (dir != DMA_TO_DEVICE)
            sync_range(sg_kaddr(&sg[i]), sg[i].length, dir);
        plat_unmap_dma_mem(dev, sg[i].dma_address, sg[i].length, dir);
    }
}

void mips_dma_sync_single_for_cpu(struct device *dev, dma_addr_t dma_handle, size_t size,
                                  enum dma_data_direction dir)
{
}

void mips_dma_sync_single_for_device(struct device *dev, dma_addr_t dma_handle, size_t size,
                                     enum dma_data_direction dir)
{
    sync_range(dma_handle + KSEG0, size, dir);
}

void mips_dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nents,
                              enum dma_data_direction dir)
{
}

void mips_dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nents,
                                 enum dma_data_direction dir)
{
    for (int i = 0; i < nents; i++)
        sync_range(sg_kaddr(&sg[i]), sg[i].length, dir);
}

int mips_dma_mapping_error(struct device *dev, dma_addr_t dma_addr) { return 0; }

int mips_dma_supported(struct device *dev, u64 mask) { return mask >= 0xffffffULL; }

struct dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .map_page = mips_dma_map_page,
    .unmap_page = mips_dma_unmap_page,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = mips_dma_unmap_sg,
    .sync_single_for_cpu = mips_dma_sync_single_for_cpu,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = mips_dma_sync_sg_for_cpu,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = mips_dma_mapping_error,
    .dma_supported = mips_dma_supported,
};
struct dma_map_ops *mips_dma_map_ops = &mips_default_dma_map_ops;

void dma_cache_sync(struct device *dev, void *vaddr, size_t size, enum dma_data_direction dir)
{
    if (dir == DMA_NONE)
        bug();
    sync_range((unsigned long)vaddr, size, dir);
}

void *dma_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    unsigned long addr = __get_free_pages(dma_gfp(gfp), order_for(size));
    if (!addr)
        return nullptr;
    memset((void *)addr, 0, size);
    *dma_handle = __pa(addr);
    return (void *)addr;
}

void dma_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
    free_pages((unsigned long)vaddr, order_for(size));
}

// The processor takes a buffer back: only the core's read-ahead buffer can
// hold stale data (the lines were dealt with when the device got it).
void plat_unmap_dma_mem(struct device *dev, dma_addr_t dma_addr, size_t size,
                        enum dma_data_direction dir)
{
    if (dir != DMA_TO_DEVICE)
        rzd_inv_prefetch();
}

void rzd_dma_sync_single_for_cpu(struct device *dev, dma_addr_t dma_handle, size_t size,
                                 enum dma_data_direction dir)
{
    if (dir != DMA_TO_DEVICE)
        rzd_inv_prefetch();
}

void rzd_dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nents,
                             enum dma_data_direction dir)
{
    if (dir == DMA_TO_DEVICE)
        return;
    for (int i = 0; i < nents; i++)
        rzd_inv_prefetch();
}

int rzd_setup_dma_ops(void)
{
    mips_default_dma_map_ops.sync_single_for_cpu = rzd_dma_sync_single_for_cpu;
    mips_default_dma_map_ops.sync_sg_for_cpu = rzd_dma_sync_sg_for_cpu;
    return 0;
}

int mips_dma_init(void) { return 0; }

}  // extern "C"

core_initcall(rzd_setup_dma_ops);
fs_initcall(mips_dma_init);
