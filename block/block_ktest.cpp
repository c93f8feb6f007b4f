// In-kernel cases of the block layer's internals: request-list thresholds,
// priority merging, bio splitting and chaining, and buffer release.
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/bootmem.h>
#include <vexlo/timer.h>
#include <vexlo/mempool.h>
#include <vexlo/sched.h>
#include <vexlo/module.h>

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

extern "C" bool cpus_share_cache(int this_cpu, int that_cpu);

namespace {

struct done_record {
    atomic_t count;
    int cpu;
};
done_record done_rec;

void record_softirq_done(struct request *rq)
{
    done_rec.cpu = smp_processor_id();
    atomic_inc(&done_rec.count);
}

// Completes rq as an interrupt handler on this processor would, and
// waits for its softirq; *from is where the completion was raised.
int completion_cpu(struct request *rq, int *from)
{
    atomic_set(&done_rec.count, 0);
    done_rec.cpu = -1;
    clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
    unsigned long flags;
    local_irq_save(flags);
    *from = smp_processor_id();
    blk_complete_request(rq);
    local_irq_restore(flags);
    for (int i = 0; i < 100 && !atomic_read(&done_rec.count); i++)
        msleep(1);
    return done_rec.cpu;
}

struct plug_rec {
    struct blk_plug_cb cb;
    int from_schedule;  // -1 until the callback ran
};

void plug_unplugged(struct blk_plug_cb *cb, bool from_schedule)
{
    container_of(cb, struct plug_rec, cb)->from_schedule = from_schedule;
}

}  // namespace

KTEST(block, completion_cpu_choice)
{
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    struct request *rq = (struct request *)kzalloc(sizeof(*rq), GFP_KERNEL);
    KT_EXPECT_TRUE(t, q && rq);
    if (!q || !rq)
        return;
    q->softirq_done_fn = record_softirq_done;
    rq->q = q;
    INIT_LIST_HEAD(&rq->ipi_list);
    int here = -1;
    rq->cpu = -1;
    int cpu = completion_cpu(rq, &here);
    KT_EXPECT_EQ(t, cpu, here);
    if (cpu_online(1)) {
        // A processor sharing the submitter's cache is near enough, unless
        // the queue insists on the very processor.
        rq->cpu = 1;
        cpu = completion_cpu(rq, &here);
        KT_EXPECT_EQ(t, cpu, here == 1 || cpus_share_cache(here, 1) ? here : 1);
        queue_flag_set_unlocked(QUEUE_FLAG_SAME_FORCE, q);
        cpu = completion_cpu(rq, &here);
        KT_EXPECT_EQ(t, cpu, 1);
    }
    // A request the timeout already claimed is not completed again.
    atomic_set(&done_rec.count, 0);
    set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
    blk_complete_request(rq);
    msleep(5);
    KT_EXPECT_EQ(t, atomic_read(&done_rec.count), 0);
    kfree(rq);
    blk_cleanup_queue(q);
}

KTEST(block, plug_callbacks)
{
    KT_EXPECT_TRUE(t, blk_check_plugged(plug_unplugged, nullptr, sizeof(struct plug_rec)) == nullptr);
    struct blk_plug plug;
    int a = 0, b = 0;
    // One record per callback and data, run at the finish.
    blk_start_plug(&plug);
    struct blk_plug_cb *ca = blk_check_plugged(plug_unplugged, &a, sizeof(struct plug_rec));
    struct blk_plug_cb *cb = blk_check_plugged(plug_unplugged, &b, sizeof(struct plug_rec));
    KT_EXPECT_TRUE(t, ca && cb && ca != cb);
    KT_EXPECT_TRUE(t, blk_check_plugged(plug_unplugged, &a, sizeof(struct plug_rec)) == ca);
    struct plug_rec *ra = container_of(ca, struct plug_rec, cb), *rb = container_of(cb, struct plug_rec, cb);
    ra->from_schedule = rb->from_schedule = -1;
    blk_finish_plug(&plug);
    KT_EXPECT_EQ(t, ra->from_schedule, 0);
    KT_EXPECT_EQ(t, rb->from_schedule, 0);
    KT_EXPECT_TRUE(t, list_empty(&plug.cb_list));
    kfree(ca);
    kfree(cb);
    // Sleeping flushes the plug's callbacks with the from-schedule flag.
    blk_start_plug(&plug);
    ca = blk_check_plugged(plug_unplugged, &a, sizeof(struct plug_rec));
    ra = container_of(ca, struct plug_rec, cb);
    ra->from_schedule = -1;
    msleep(1);
    KT_EXPECT_EQ(t, ra->from_schedule, 1);
    blk_finish_plug(&plug);
    kfree(ca);
}

KTEST(block, request_pool_and_bounce_limits)
{
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    KT_EXPECT_TRUE(t, q != nullptr);
    if (!q)
        return;
    // A request list gets its reserve once.
    KT_EXPECT_EQ(t, blk_init_rl(&q->root_rl, q, GFP_KERNEL), 0);
    mempool_t *pool = q->root_rl.rq_pool;
    KT_EXPECT_TRUE(t, pool && pool->min_nr == BLKDEV_MIN_RQ);
    KT_EXPECT_EQ(t, blk_init_rl(&q->root_rl, q, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, q->root_rl.rq_pool == pool);
    // A new queue bounces what lies above low memory; a limit below low
    // memory takes its copies from the DMA zone.
    KT_EXPECT_EQ(t, blk_max_low_pfn, max_low_pfn - 1);
    blk_queue_make_request(q, nullptr);
    KT_EXPECT_EQ(t, q->limits.bounce_pfn, blk_max_low_pfn);
    KT_EXPECT_EQ(t, q->bounce_gfp, (gfp_t)GFP_NOIO);
    blk_queue_bounce_limit(q, (u64)(blk_max_low_pfn / 2) << PAGE_SHIFT);
    KT_EXPECT_EQ(t, q->limits.bounce_pfn, blk_max_low_pfn / 2);
    KT_EXPECT_EQ(t, q->bounce_gfp, (gfp_t)(GFP_NOIO | __GFP_DMA));
    blk_queue_bounce_limit(q, ~0ULL);
    KT_EXPECT_EQ(t, q->bounce_gfp, (gfp_t)GFP_NOIO);
    blk_cleanup_queue(q);
}

// Writeback to a disk may be what frees memory, so allocations made for its
// device must not wait on I/O while it is published.
KTEST(block, published_disk_allocates_without_io)
{
    int partno = -1;
    struct gendisk *disk = get_gendisk(MKDEV(7, 0), &partno);
    KT_EXPECT_TRUE(t, disk != nullptr);
    if (!disk)
        return;
    KT_EXPECT_EQ(t, partno, 0);
    KT_EXPECT_TRUE(t, (disk->flags & GENHD_FL_UP) != 0);
    KT_EXPECT_TRUE(t, disk_to_dev(disk)->power.memalloc_noio);
    struct module *owner = disk->fops->owner;
    put_disk(disk);
    module_put(owner);
}
