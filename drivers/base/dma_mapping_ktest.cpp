/* Generic DMA helpers: a coherent buffer as a one-entry table, the user-map
 * bounds, and page arrays remapped into one contiguous area. */
#include <vexlo/device.h>
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_types.h>
#include <vexlo/scatterlist.h>
#include <vexlo/vmalloc.h>

extern "C" {
int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t handle, size_t size);
int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size);
void *dma_common_contiguous_remap(struct page *page, size_t size, unsigned long vm_flags, u32 prot,
                                  const void *caller);
void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags);
}

KTEST(dma_mapping, tables_bounds_and_remaps)
{
    struct page *pages = alloc_pages(GFP_KERNEL, 1);
    if (!pages)
        return ktest_fail(t, __FILE__, __LINE__, "no pages");
    u8 *lin = static_cast<u8 *>(page_address(pages));

    struct sg_table sgt;
    KT_EXPECT_EQ(t, dma_common_get_sgtable(nullptr, &sgt, lin, 0, 5000), 0);
    KT_EXPECT_TRUE(t, sg_page(sgt.sgl) == pages);
    KT_EXPECT_EQ(t, sgt.sgl->length, 8192);
    KT_EXPECT_EQ(t, sgt.sgl->offset, 0);
    sg_free_table(&sgt);

    // An area starting at the buffer's page count is past its end.
    struct vm_area_struct vma = {};
    vma.vm_start = 0x10000;
    vma.vm_end = 0x11000;
    vma.vm_pgoff = 2;
    KT_EXPECT_EQ(t, dma_common_mmap(nullptr, &vma, lin, 0, 8192), -ENXIO);
    vma.vm_pgoff = 1;
    vma.vm_end = 0x12000;  // two pages from page 1: one too many
    KT_EXPECT_EQ(t, dma_common_mmap(nullptr, &vma, lin, 0, 8192), -ENXIO);

    lin[0] = 0x11;
    lin[4096] = 0x22;
    u8 *v = static_cast<u8 *>(dma_common_contiguous_remap(pages, 8192, VM_MAP, PAGE_KERNEL, nullptr));
    KT_EXPECT_TRUE(t, v != nullptr);
    if (v) {
        KT_EXPECT_EQ(t, v[0], 0x11);
        KT_EXPECT_EQ(t, v[4096], 0x22);
        dma_common_free_remap(v, 8192, VM_MAP);
        KT_EXPECT_TRUE(t, find_vm_area(v) == nullptr);
    }
    __free_pages(pages, 1);
}
