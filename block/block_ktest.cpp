// In-kernel cases of the block layer's internals: request-list thresholds,
// priority merging, bio splitting and chaining, and buffer release.
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>

KTEST(block, congestion_thresholds)
{
    static const struct {
        unsigned nr, on, off;
    } cases[] = {{128, 113, 103}, {4, 4, 3}, {1, 1, 1}, {32, 29, 25}};
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    KT_EXPECT_TRUE(t, q != nullptr);
    if (!q)
        return;
    for (auto &c : cases) {
        q->nr_requests = c.nr;
        blk_queue_congestion_threshold(q);
        KT_EXPECT_EQ(t, q->nr_congestion_on, c.on);
        KT_EXPECT_EQ(t, q->nr_congestion_off, c.off);
    }
    blk_cleanup_queue(q);
}

KTEST(block, ioprio_best)
{
    const int be4 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4), be6 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6);
    const int rt7 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7), idle = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
    KT_EXPECT_EQ(t, ioprio_best(be6, be4), be4);
    KT_EXPECT_EQ(t, ioprio_best(rt7, be4), rt7);
    KT_EXPECT_EQ(t, ioprio_best(idle, be6), be6);
    // Class none stands for best-effort level 4 when compared.
    KT_EXPECT_EQ(t, ioprio_best(0, be6), be4);
}

static int chain_done;
static void chain_end(struct bio *bio, int error) { chain_done = error ? error : 1; }

KTEST(block, bio_split_advance_chain)
{
    struct page *page = alloc_page(GFP_KERNEL);
    struct bio *bio = bio_kmalloc(GFP_KERNEL, 4);
    KT_EXPECT_TRUE(t, page && bio);
    if (!page || !bio)
        return;
    for (int i = 0; i < 4; i++) {
        bio->bi_io_vec[i] = {page, 1024, (unsigned)i * 1024};
        bio->bi_vcnt++;
        bio->bi_iter.bi_size += 1024;
    }
    bio->bi_iter.bi_sector = 100;
    // Splitting at three sectors: the split covers 1536 bytes, the rest
    // starts at sector 103 in the middle of the second segment.
    struct bio *split = bio_split(bio, 3, GFP_KERNEL, fs_bio_set);
    KT_EXPECT_TRUE(t, split != nullptr);
    if (split) {
        KT_EXPECT_EQ(t, split->bi_iter.bi_size, 1536);
        KT_EXPECT_EQ(t, split->bi_iter.bi_sector, 100);
        KT_EXPECT_TRUE(t, bio_flagged(split, BIO_CLONED));
    }
    KT_EXPECT_EQ(t, bio->bi_iter.bi_sector, 103);
    KT_EXPECT_EQ(t, bio->bi_iter.bi_size, 2560);
    KT_EXPECT_EQ(t, bio->bi_iter.bi_idx, 1);
    KT_EXPECT_EQ(t, bio->bi_iter.bi_bvec_done, 512);
    // The parent completes only after the chained child.
    chain_done = 0;
    bio->bi_end_io = chain_end;
    if (split) {
        bio_chain(split, bio);
        bio_endio(bio, 0);
        KT_EXPECT_EQ(t, chain_done, 0);
        bio_endio(split, -5);
        KT_EXPECT_EQ(t, chain_done, -5);
    }
    bio_put(bio);
    __free_page(page);
}

KTEST(block, brelse_of_free_buffer)
{
    // Releasing a buffer nobody holds warns and leaves the count at zero.
    struct buffer_head *bh = alloc_buffer_head(GFP_KERNEL);
    KT_EXPECT_TRUE(t, bh != nullptr);
    if (!bh)
        return;
    get_bh(bh);
    __brelse(bh);
    KT_EXPECT_EQ(t, atomic_read(&bh->b_count), 0);
    __brelse(bh);
    KT_EXPECT_EQ(t, atomic_read(&bh->b_count), 0);
    free_buffer_head(bh);
}
