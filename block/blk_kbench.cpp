// Benchmarks of the block paths through a loop device over a ramfs file:
// a 4 KB buffered read that misses the cache, a 4 KB buffered write with
// fsync, and one 4 KB bio submitted and waited for.
#include <vexlo/blkdev.h>
#include <vexlo/fs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <uapi/asm/blkdev.h>
#include <vexlo/sched.h>
#include "../drivers/block/ramq.h"

KTEST(block_bench, loop_4k)
{
    static char buf[4096];
    long img = sys_open("/blk_bench.img", O_RDWR | O_CREAT, 0644);
    KT_EXPECT_TRUE(t, img >= 0);
    for (int i = 0; i < 64; i++)
        sys_pwrite64(img, buf, sizeof(buf), i * 4096);
    KT_EXPECT_EQ(t, sys_mknod("/blk_bench.loop", S_IFBLK | 0600, new_encode_dev(MKDEV(7, 7))), 0);
    long fd = sys_open("/blk_bench.loop", O_RDWR, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_SET_FD, img), 0);
    const int reps = 32;
    unsigned long total = 0;
    for (int i = 0; i < reps; i++) {
        sys_ioctl(fd, BLKFLSBUF, 0);
        unsigned long start = kbench_now();
        sys_pread64(fd, buf, sizeof(buf), (i % 64) * 4096);
        total += kbench_now() - start;
    }
    kbench_report("loop read 4 KB (uncached)", kbench_now() - total, reps);
    unsigned long start = kbench_now();
    for (int i = 0; i < reps; i++) {
        sys_pwrite64(fd, buf, sizeof(buf), (i % 64) * 4096);
        sys_fsync(fd);
    }
    kbench_report("loop write 4 KB + fsync", start, reps);
    struct block_device *bdev = blkdev_get_by_dev(MKDEV(7, 7), FMODE_READ, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(bdev));
    if (!IS_ERR(bdev)) {
        struct page *page = alloc_page(GFP_KERNEL);
        start = kbench_now();
        for (int i = 0; i < reps; i++) {
            struct bio *bio = bio_alloc(GFP_KERNEL, 1);
            bio->bi_bdev = bdev;
            bio->bi_iter.bi_sector = (i % 64) * 8;
            bio_add_page(bio, page, 4096, 0);
            KT_EXPECT_EQ(t, submit_bio_wait(READ, bio), 0);
            bio_put(bio);
        }
        kbench_report("bio submit+wait 4 KB (loop)", start, reps);
        __free_page(page);
        blkdev_put(bdev, FMODE_READ);
    }
    KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_CLR_FD, 0), 0);
    sys_close(fd);
    sys_close(img);
    sys_unlink("/blk_bench.loop");
    sys_unlink("/blk_bench.img");
}

// Requests through the multi-queue path of the test image's RAM device:
// 4 KB reads one at a time (depth 1) and 32 in flight (depth 32).
static atomic_t mq_bench_done;
static void mq_bench_end(struct bio *bio, int error)
{
    atomic_inc(&mq_bench_done);
    bio_put(bio);
}

KTEST(block_bench, mq_depth)
{
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 64;
    cfg.flags = BLK_MQ_F_SHOULD_MERGE;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    const int reps = 64;
    unsigned long start = kbench_now();
    for (int i = 0; i < reps; i++) {
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        bio->bi_bdev = dev->bdev;
        bio->bi_iter.bi_sector = (i % 32) * 8;
        bio_add_page(bio, page, 4096, 0);
        KT_EXPECT_EQ(t, submit_bio_wait(READ, bio), 0);
        bio_put(bio);
    }
    kbench_report("mq request 4 KB, depth 1", start, reps);
    // The device holds what it starts until all 32 are in flight, then
    // completes them together; sectors apart keep them from merging.
    const int rounds = 8, depth = 32;
    atomic_set(&mq_bench_done, 0);
    dev->hold = true;
    start = kbench_now();
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < depth; i++) {
            struct bio *bio = bio_alloc(GFP_KERNEL, 1);
            bio->bi_bdev = dev->bdev;
            bio->bi_iter.bi_sector = i * 64;
            bio->bi_end_io = mq_bench_end;
            bio_add_page(bio, page, 4096, 0);
            submit_bio(READ, bio);
        }
        ramq_release_held(dev, 0);
        while (atomic_read(&mq_bench_done) < (r + 1) * depth)
            schedule_timeout_uninterruptible(1);
    }
    kbench_report("mq request 4 KB, depth 32", start, rounds * depth);
    __free_page(page);
    ramq_destroy(dev);
}
