// Queue limits: defaults and the setters drivers use; too small values are
// raised to the minimum with a message rather than refused.
#include <vexlo/blkdev.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>

extern "C" {

void blk_set_default_limits(struct queue_limits *lim)
{
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
    lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    lim->chunk_sectors = 0;
    lim->max_write_same_sectors = 0;
    lim->max_discard_sectors = 0;
    lim->discard_granularity = 0;
    lim->discard_alignment = 0;
    lim->discard_misaligned = 0;
    lim->discard_zeroes_data = 0;
    lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
    lim->io_opt = 0;
    lim->bounce_pfn = ~0UL;
    lim->alignment_offset = 0;
    lim->misaligned = 0;
    lim->cluster = 1;
}

void blk_set_stacking_limits(struct queue_limits *lim)
{
    blk_set_default_limits(lim);
    lim->discard_zeroes_data = 1;
    lim->max_segments = 0xffff;
    lim->max_hw_sectors = ~0u;
    lim->max_segment_size = ~0u;
    lim->max_sectors = ~0u;
    lim->max_write_same_sectors = ~0u;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
    if ((max_hw_sectors << 9) < PAGE_SIZE) {
        max_hw_sectors = 1 << (PAGE_SHIFT - 9);
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_hw_sectors);
    }
    q->limits.max_hw_sectors = max_hw_sectors;
    q->limits.max_sectors = min_t(unsigned int, max_hw_sectors, BLK_DEF_MAX_SECTORS);
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
    if (!max_segments) {
        max_segments = 1;
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_segments);
    }
    q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_size);
    }
    q->limits.max_segment_size = max_size;
}

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int n) { q->limits.max_discard_sectors = n; }
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int n) { q->limits.max_write_same_sectors = n; }

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
    q->limits.logical_block_size = size;
    if (q->limits.physical_block_size < size)
        q->limits.physical_block_size = size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
    q->limits.physical_block_size = size;
    if (q->limits.physical_block_size < q->limits.logical_block_size)
        q->limits.physical_block_size = q->limits.logical_block_size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}

void blk_queue_io_min(struct request_queue *q, unsigned int min)
{
    q->limits.io_min = min;
    if (q->limits.io_min < q->limits.logical_block_size)
        q->limits.io_min = q->limits.logical_block_size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_io_opt(struct request_queue *q, unsigned int opt) { q->limits.io_opt = opt; }

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
    }
    q->limits.seg_boundary_mask = mask;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = mask; }

void blk_queue_flush(struct request_queue *q, unsigned int flush)
{
    WARN_ON_ONCE(flush & ~(REQ_FLUSH | REQ_FUA));
    if (WARN_ON_ONCE(!(flush & REQ_FLUSH) && (flush & REQ_FUA)))
        flush &= ~REQ_FUA;
    q->flush_flags = flush & (REQ_FLUSH | REQ_FUA);
}

void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn *pfn) { q->prep_rq_fn = pfn; }
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn *fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr) { q->limits.bounce_pfn = max_addr >> PAGE_SHIFT; }

}  // extern "C"
