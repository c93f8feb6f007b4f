// Mapping of SPI transfer buffers through the processor's DMA operations;
// controllers here bring no operations of their own.
#include <asm/dma-mapping.h>

extern "C" {

int spi_dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, int dir)
{
    return mips_dma_map_ops->map_sg(dev, sg, nents, static_cast<enum dma_data_direction>(dir), 0);
}

void spi_dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, int dir)
{
    mips_dma_map_ops->unmap_sg(dev, sg, nents, static_cast<enum dma_data_direction>(dir), 0);
}

}  // extern "C"
