/* DMA mapping on this chip: bus address = physical address, devices do not
 * snoop the data cache, so buffers are written back before a device reads
 * them and dropped before the processor reads what a device wrote. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/scatterlist.h>
#include <vexlo/types.h>

struct device;
struct page;

enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

/* The generic DMA interface's operation table, 16 word slots. */
struct dma_map_ops {
    void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
                   unsigned long attrs);
    void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
                 unsigned long attrs);
    int (*mmap)(struct device *dev, void *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                unsigned long attrs);
    int (*get_sgtable)(struct device *dev, void *sgt, void *cpu_addr, dma_addr_t dma_addr,
                       size_t size, unsigned long attrs);
    dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset, size_t size,
                           enum dma_data_direction dir, unsigned long attrs);
    void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size,
                       enum dma_data_direction dir, unsigned long attrs);
    int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                  unsigned long attrs);
    void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents,
                     enum dma_data_direction dir, unsigned long attrs);
    void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                enum dma_data_direction dir);
    void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                   enum dma_data_direction dir);
    void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents,
                            enum dma_data_direction dir);
    void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
                               enum dma_data_direction dir);
    int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
    int (*dma_supported)(struct device *dev, u64 mask);
    int (*set_dma_mask)(struct device *dev, u64 mask);
    int is_phys;
};
static_assert(sizeof(struct dma_map_ops) == 16 * 4);

__BEGIN_C
extern struct dma_map_ops *mips_dma_map_ops;
extern struct dma_map_ops mips_default_dma_map_ops;

int mips_dma_mapping_error(struct device *dev, dma_addr_t dma_addr);
int mips_dma_supported(struct device *dev, u64 mask);
void dma_cache_sync(struct device *dev, void *vaddr, size_t size, enum dma_data_direction dir);
void *dma_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void plat_unmap_dma_mem(struct device *dev, dma_addr_t dma_addr, size_t size,
                        enum dma_data_direction dir);
void rzd_dma_sync_single_for_cpu(struct device *dev, dma_addr_t dma_handle, size_t size,
                                 enum dma_data_direction dir);
void rzd_dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nents,
                             enum dma_data_direction dir);
int rzd_setup_dma_ops(void);
int mips_dma_init(void);
__END_C
