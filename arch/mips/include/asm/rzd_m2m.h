/* The memory-to-memory DMA engine's transfer jobs and its calls. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct scatterlist;

/* One job: copy len bytes from src to dst; the bus addresses are filled
 * by the mapping unless the caller gives them. */
struct rzd_mem_dma_xfer {
    struct rzd_mem_dma_xfer *next;
    void *src, *dst;
    dma_addr_t pa_src, pa_dst;
    u32 len;
    u8 slot;
    u8 mode : 2;
    u8 src_mapped : 1;
    u8 dst_mapped : 1;
    u8 inplace : 1;
};

__BEGIN_C
int rzd_mem_dma_transfer(struct rzd_mem_dma_xfer *xfer);
int rzd_mem_dma_simple_transfer(struct rzd_mem_dma_xfer *xfer);
int rzd_mem_dma_transfer_sg(struct rzd_mem_dma_xfer *xfer, struct scatterlist *sg);
int rzd_mem_dma_prepare_transfer(struct rzd_mem_dma_xfer *xfer);
void rzd_mem_dma_start_transfer(void);
int rzd_mem_dma_complete_transfer(struct rzd_mem_dma_xfer *xfer);
__END_C
