/* Managed DMA buffers and the required DMA mask. */
#include <asm/dma-mapping.h>
#include <vexlo/device.h>
#include <vexlo/gfp.h>
#include <vexlo/bootmem.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/string.h>

extern "C" {
int dma_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                int flags);
void dma_release_declared_memory(struct device *dev);
void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size);
int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret);
int dma_release_from_coherent(struct device *dev, int order, void *vaddr);
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
u64 dma_get_required_mask(struct device *dev);
}

namespace {
void kt_release(struct device *dev) {}
}  // namespace

// Managed coherent buffers: freed once by an explicit free (no warning),
// otherwise by the release of the device's resources.
KTEST(dma_managed, coherent_buffers)
{
    static struct device dev;
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    dev.release = kt_release;
    dma_addr_t dm1, dm2;
    void *m1 = dmam_alloc_coherent(&dev, 4096, &dm1, GFP_KERNEL);
    void *m2 = dmam_alloc_coherent(&dev, 8192, &dm2, GFP_KERNEL);
    KT_EXPECT_TRUE(t, m1 && m2 && dm1 != dm2);
    KT_EXPECT_TRUE(t, !list_empty(&dev.devres_head));
    dmam_free_coherent(&dev, 4096, m1, dm1);
    KT_EXPECT_EQ(t, devres_release_all(&dev), 1);  // only the second was left
    KT_EXPECT_TRUE(t, list_empty(&dev.devres_head));

    u64 mask = dma_get_required_mask(nullptr);
    KT_EXPECT_TRUE(t, mask != 0 && (mask & (mask + 1)) == 0);  // all ones from bit 0
    KT_EXPECT_TRUE(t, mask >= (u64)(max_pfn - 1) * PAGE_SIZE);
    put_device(&dev);
}
