// Benchmarks of the block paths through a loop device over a ramfs file:
// a 4 KB buffered read that misses the cache, a 4 KB buffered write with
// fsync, and one 4 KB bio submitted and waited for.
#include <vexlo/blkdev.h>
#include <vexlo/fs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <uapi/asm/blkdev.h>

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
