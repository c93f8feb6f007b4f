// Queue limits: defaults and the setters drivers use; too small values are
// raised to the minimum with a message rather than refused.
#include <vexlo/blkdev.h>
#include <vexlo/init.h>
#include <vexlo/bootmem.h>
#include <vexlo/gfp.h>
#include <vexlo/printk.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/math64.h>

extern "C" {

void blk_set_default_limits(struct queue_limits *lim)
{
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->max_integrity_segments = 0;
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

void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors)
{
    if ((max_hw_sectors << 9) < PAGE_SIZE) {
        max_hw_sectors = 1 << (PAGE_SHIFT - 9);
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_hw_sectors);
    }
    limits->max_hw_sectors = limits->max_sectors = max_hw_sectors;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
    blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
    BUG_ON(!chunk_sectors || (chunk_sectors & (chunk_sectors - 1)));
    q->limits.chunk_sectors = chunk_sectors;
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

void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
    limits->io_min = min;
    if (limits->io_min < limits->logical_block_size)
        limits->io_min = limits->logical_block_size;
    if (limits->io_min < limits->physical_block_size)
        limits->io_min = limits->physical_block_size;
}

void blk_queue_io_min(struct request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }
void blk_queue_io_opt(struct request_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
    }
    q->limits.seg_boundary_mask = mask;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = mask; }

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
    BUG_ON(mask > (int)PAGE_SIZE);
    if (mask > (int)q->dma_alignment)
        q->dma_alignment = mask;
}

void blk_queue_dma_pad(struct request_queue *q, unsigned int mask) { q->dma_pad_mask = mask; }

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}

// The drain buffer takes one segment of every request that needs it.
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn *dma_drain_needed, void *buf, unsigned int size)
{
    if (queue_max_segments(q) < 2)
        return -EINVAL;
    blk_queue_max_segments(q, queue_max_segments(q) - 1);
    q->dma_drain_needed = dma_drain_needed;
    q->dma_drain_buffer = buf;
    q->dma_drain_size = size;
    return 0;
}

void blk_queue_flush_queueable(struct request_queue *q, bool queueable) { q->flush_not_queueable = !queueable; }
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn *ufn) { q->unprep_rq_fn = ufn; }
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn *mbfn) { q->merge_bvec_fn = mbfn; }
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn *fn) { q->rq_timed_out_fn = fn; }
void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn *fn) { q->lld_busy_fn = fn; }

static inline unsigned int min_not_zero_u(unsigned int a, unsigned int b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

static unsigned int gcd_u(unsigned int a, unsigned int b)
{
    while (b) {
        unsigned int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

static unsigned int lcm_u(unsigned int a, unsigned int b) { return a && b ? (a / gcd_u(a, b)) * b : 0; }
static unsigned int lcm_not_zero(unsigned int a, unsigned int b)
{
    unsigned int l = lcm_u(a, b);
    return l ? l : (b ? b : a);
}

// Where the bottom device's natural alignment falls on the top device.
static unsigned int queue_limit_alignment_offset(struct queue_limits *lim, sector_t sector)
{
    unsigned int granularity = max(lim->physical_block_size, lim->io_min);
    u32 rem;
    div_u64_rem(sector, granularity >> 9, &rem);
    unsigned int alignment = rem << 9;
    return (granularity + lim->alignment_offset - alignment) % granularity;
}

static unsigned int queue_limit_discard_alignment(struct queue_limits *lim, sector_t sector)
{
    if (!lim->max_discard_sectors)
        return 0;
    unsigned int alignment = lim->discard_alignment >> 9;
    unsigned int granularity = lim->discard_granularity >> 9;
    if (!granularity)
        return 0;
    u32 offset;
    div_u64_rem(sector, granularity, &offset);
    offset = (granularity + alignment - offset) % granularity;
    return offset << 9;
}

int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
    int ret = 0;
    t->max_sectors = min_not_zero_u(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero_u(t->max_hw_sectors, b->max_hw_sectors);
    t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
    t->bounce_pfn = min_not_zero_u((unsigned)t->bounce_pfn, (unsigned)b->bounce_pfn);
    t->seg_boundary_mask = min_not_zero_u((unsigned)t->seg_boundary_mask, (unsigned)b->seg_boundary_mask);
    t->max_segments = (unsigned short)min_not_zero_u(t->max_segments, b->max_segments);
    t->max_integrity_segments = (unsigned short)min_not_zero_u(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_not_zero_u(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    unsigned int alignment = queue_limit_alignment_offset(b, start);
    // Both alignments must fall on one grid, or the stack is misaligned.
    if (t->alignment_offset != alignment) {
        unsigned int top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        unsigned int bottom = max(b->physical_block_size, b->io_min) + alignment;
        if (max(top, bottom) % min(top, bottom)) {
            t->misaligned = 1;
            ret = -1;
        }
    }
    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    t->io_opt = lcm_not_zero(t->io_opt, b->io_opt);
    t->cluster &= b->cluster;
    t->discard_zeroes_data &= b->discard_zeroes_data;
    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }
    t->raid_partial_stripes_expensive = max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);
    t->alignment_offset = lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min);
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }
    if (b->discard_granularity) {
        alignment = queue_limit_discard_alignment(b, start);
        if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
            unsigned int top = t->discard_granularity + t->discard_alignment;
            unsigned int bottom = b->discard_granularity + alignment;
            if ((max(top, bottom) % min(top, bottom)) != 0)
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_not_zero_u(t->max_discard_sectors, b->max_discard_sectors);
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = lcm_not_zero(t->discard_alignment, alignment) % t->discard_granularity;
    }
    return ret;
}

int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start)
{
    struct request_queue *bq = bdev_get_queue(bdev);
    start += get_start_sect(bdev);
    return blk_stack_limits(t, &bq->limits, start);
}

void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b) { blk_stack_limits(&t->limits, &b->limits, 0); }

void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
    struct request_queue *t = disk->queue;
    if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
        char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];
        disk_name(disk, 0, top);
        bdevname(bdev, bottom);
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
    }
}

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
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
    unsigned long b_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
    q->bounce_gfp = GFP_NOIO;
    // A device that cannot reach all of low memory needs its copies from
    // the DMA zone.
    if (b_pfn < blk_max_low_pfn)
        q->bounce_gfp |= __GFP_DMA;
    q->limits.bounce_pfn = b_pfn;
}

unsigned long blk_max_low_pfn, blk_max_pfn;

static int __init blk_settings_init(void)
{
    blk_max_low_pfn = max_low_pfn - 1;
    blk_max_pfn = max_pfn - 1;
    return 0;
}
subsys_initcall(blk_settings_init);

}  // extern "C"
