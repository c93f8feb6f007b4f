// Discard, WRITE SAME and zero-out over a sector range: batches of bios
// issued together and waited for as one.
#include <vexlo/blkdev.h>
#include <vexlo/completion.h>
#include <vexlo/gfp.h>
#include <vexlo/kernel.h>
#include <vexlo/math64.h>
#include <vexlo/mm.h>
#include <vexlo/sched.h>

#include "blk.h"

struct bio_batch {
    atomic_t done;
    unsigned long flags;
    struct completion *wait;
};

static void bio_batch_end_io(struct bio *bio, int err)
{
    auto *bb = (struct bio_batch *)bio->bi_private;
    // A device that cannot do it is not a failed write.
    if (err && err != -EOPNOTSUPP)
        clear_bit(BIO_UPTODATE, &bb->flags);
    if (atomic_dec_and_test(&bb->done))
        complete(bb->wait);
    bio_put(bio);
}

static void bio_batch_init(struct bio_batch *bb, struct completion *wait)
{
    atomic_set(&bb->done, 1);
    bb->flags = 1 << BIO_UPTODATE;
    bb->wait = wait;
}

static void bio_batch_wait(struct bio_batch *bb, struct completion *wait)
{
    if (!atomic_dec_and_test(&bb->done))
        wait_for_completion_io(wait);
}

static struct bio *bio_batch_alloc(struct bio_batch *bb, struct block_device *bdev, sector_t sector,
                                   unsigned nr_vecs, gfp_t gfp_mask)
{
    struct bio *bio = bio_alloc(gfp_mask, nr_vecs);
    if (!bio)
        return nullptr;
    bio->bi_iter.bi_sector = sector;
    bio->bi_end_io = bio_batch_end_io;
    bio->bi_bdev = bdev;
    bio->bi_private = bb;
    return bio;
}

extern "C" {

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         unsigned long flags)
{
    struct request_queue *q = bdev_get_queue(bdev);
    int type = REQ_WRITE | REQ_DISCARD;
    int ret = 0;
    if (!q)
        return -ENXIO;
    if (!blk_queue_discard(q))
        return -EOPNOTSUPP;
    unsigned granularity = max(q->limits.discard_granularity >> 9, 1U);
    unsigned alignment = (bdev_discard_alignment(bdev) >> 9) % granularity;
    // The largest piece a bio carries: a whole number of granules.
    unsigned max_discard_sectors = min(q->limits.max_discard_sectors, UINT_MAX >> 9);
    max_discard_sectors -= max_discard_sectors % granularity;
    if (unlikely(!max_discard_sectors))
        return -EOPNOTSUPP;
    if (flags & BLKDEV_DISCARD_SECURE) {
        if (!test_bit(QUEUE_FLAG_SECDISCARD, &q->queue_flags))
            return -EOPNOTSUPP;
        type |= REQ_SECURE;
    }
    DECLARE_COMPLETION(wait);
    struct bio_batch bb;
    bio_batch_init(&bb, &wait);
    struct blk_plug plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        struct bio *bio = bio_batch_alloc(&bb, bdev, sector, 1, gfp_mask);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }
        unsigned req_sects = min_t(sector_t, nr_sects, max_discard_sectors);
        sector_t end_sect = sector + req_sects;
        // Pieces that are not the last end on a granule boundary, so the
        // device can act on every one of them.
        u32 rem;
        u64 granules = div_u64_rem(end_sect - alignment, granularity, &rem);
        if (req_sects < nr_sects && rem != 0) {
            end_sect = granules * granularity + alignment;
            req_sects = end_sect - sector;
        }
        bio->bi_iter.bi_size = req_sects << 9;
        nr_sects -= req_sects;
        sector = end_sect;
        atomic_inc(&bb.done);
        submit_bio(type, bio);
        cond_resched();
    }
    blk_finish_plug(&plug);
    bio_batch_wait(&bb, &wait);
    if (!test_bit(BIO_UPTODATE, &bb.flags))
        ret = -EIO;
    return ret;
}

int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                            struct page *page)
{
    struct request_queue *q = bdev_get_queue(bdev);
    int ret = 0;
    if (!q)
        return -ENXIO;
    unsigned max_write_same_sectors = min(q->limits.max_write_same_sectors, UINT_MAX >> 9);
    if (max_write_same_sectors == 0)
        return -EOPNOTSUPP;
    DECLARE_COMPLETION(wait);
    struct bio_batch bb;
    bio_batch_init(&bb, &wait);
    while (nr_sects) {
        struct bio *bio = bio_batch_alloc(&bb, bdev, sector, 1, gfp_mask);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }
        bio->bi_vcnt = 1;
        bio->bi_io_vec->bv_page = page;
        bio->bi_io_vec->bv_offset = 0;
        bio->bi_io_vec->bv_len = bdev_logical_block_size(bdev);
        unsigned sects = min_t(sector_t, nr_sects, max_write_same_sectors);
        bio->bi_iter.bi_size = sects << 9;
        nr_sects -= sects;
        sector += sects;
        atomic_inc(&bb.done);
        submit_bio(REQ_WRITE | REQ_WRITE_SAME, bio);
    }
    bio_batch_wait(&bb, &wait);
    if (!test_bit(BIO_UPTODATE, &bb.flags))
        ret = -ENOTSUPP;
    return ret;
}

// One zeroed page shared by every zero-out, made on first use.
static struct page *blk_zero_page(void)
{
    static struct page *zero;
    struct page *page = READ_ONCE(zero);
    if (page)
        return page;
    page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (page && cmpxchg(&zero, (struct page *)nullptr, page) != nullptr) {
        __free_page(page);
        page = READ_ONCE(zero);
    }
    return page;
}

static int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    struct page *zero = blk_zero_page();
    int ret = 0;
    if (!zero)
        return -ENOMEM;
    DECLARE_COMPLETION(wait);
    struct bio_batch bb;
    bio_batch_init(&bb, &wait);
    while (nr_sects != 0) {
        struct bio *bio = bio_batch_alloc(&bb, bdev, sector, min(nr_sects, (sector_t)BIO_MAX_PAGES), gfp_mask);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }
        while (nr_sects != 0) {
            unsigned sz = min((sector_t)PAGE_SIZE >> 9, nr_sects);
            unsigned added = bio_add_page(bio, zero, sz << 9, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            if (added < (sz << 9))
                break;
        }
        atomic_inc(&bb.done);
        submit_bio(WRITE, bio);
    }
    bio_batch_wait(&bb, &wait);
    if (!test_bit(BIO_UPTODATE, &bb.flags))
        ret = -EIO;
    return ret;
}

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         bool discard)
{
    struct request_queue *q = bdev_get_queue(bdev);
    if (discard && blk_queue_discard(q) && q->limits.discard_zeroes_data &&
        blkdev_issue_discard(bdev, sector, nr_sects, gfp_mask, 0) == 0)
        return 0;
    if (q->limits.max_write_same_sectors) {
        struct page *zero = blk_zero_page();
        if (zero && blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, zero) == 0)
            return 0;
    }
    return __blkdev_issue_zeroout(bdev, sector, nr_sects, gfp_mask);
}

}  // extern "C"
