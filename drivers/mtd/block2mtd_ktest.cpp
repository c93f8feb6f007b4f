// A block device as an MTD device: the parameter's sizes, the size rules,
// writes and erases that leave unchanged pages clean, and offsets past 4 GiB.
#include <vexlo/blkdev.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/pagemap.h>
#include <vexlo/string.h>
#include <uapi/asm/blkdev.h>

#include "../block/ramq.h"

extern "C" int block2mtd_param(const char *val);

static bool mapping_dirty(struct block_device *bdev, unsigned long index)
{
    struct page *page = find_get_page(bdev->bd_inode->i_mapping, index);
    if (!page)
        return false;
    bool dirty = test_bit(PG_dirty, &page->flags);
    put_page(page);
    return dirty;
}

KTEST(block2mtd, ramq_backed)
{
    // 81 sectors: a multiple of 512 but not of 4096.
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 4;
    cfg.sectors = 81;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    sys_unlink("/b2m0");
    KT_EXPECT_EQ(t, sys_mknod("/b2m0", S_IFBLK | 0600, new_encode_dev(disk_devt(dev->disk))), 0);
    // Sizes that are refused add nothing.
    static const char *refused[] = {"/b2m0", "/b2m0,128k", "/b2m0,0", "/b2m0,1Ki,2,3", "/b2m0,remove"};
    for (const char *v : refused) {
        block2mtd_param(v);
        KT_EXPECT_TRUE(t, IS_ERR(get_mtd_device_nm("block2mtd: /b2m0")));
    }
    block2mtd_param("/b2m0,512,x");
    struct mtd_device *mtd = get_mtd_device_nm("block2mtd: /b2m0");
    KT_EXPECT_TRUE(t, !IS_ERR(mtd));
    if (IS_ERR(mtd)) {
        ramq_destroy(dev);
        return;
    }
    KT_EXPECT_EQ(t, mtd->size, 40960);
    KT_EXPECT_EQ(t, mtd->erasesize, 512);
    KT_EXPECT_EQ(t, mtd->writesize, 1);
    KT_EXPECT_EQ(t, mtd->type, MTD_RAM);
    struct block_device *bdev = dev->bdev;
    // An erase of what is all ones already, and a write of what is there,
    // dirty nothing; a real change does.
    static u8 buf[4096];
    size_t done = 0;
    KT_EXPECT_EQ(t, mtd_read(mtd, 4096, sizeof(buf), &done, buf), 0);
    KT_EXPECT_EQ(t, done, sizeof(buf));
    struct erase_info ei = {};
    ei.mtd = mtd;
    ei.addr = 4096;
    ei.len = 4096;
    KT_EXPECT_EQ(t, mtd_erase(mtd, &ei), 0);
    KT_EXPECT_EQ(t, ei.state, MTD_ERASE_DONE);
    KT_EXPECT_TRUE(t, mapping_dirty(bdev, 1));
    sync_blockdev(bdev);
    KT_EXPECT_TRUE(t, !mapping_dirty(bdev, 1));
    KT_EXPECT_EQ(t, mtd_erase(mtd, &ei), 0);
    KT_EXPECT_TRUE(t, !mapping_dirty(bdev, 1));
    memset(buf, 0xff, sizeof(buf));
    done = 0;
    KT_EXPECT_EQ(t, mtd_write(mtd, 4096, 100, &done, buf), 0);
    KT_EXPECT_TRUE(t, !mapping_dirty(bdev, 1));
    buf[0] = 0x12;
    KT_EXPECT_EQ(t, mtd_write(mtd, 4096, 100, &done, buf), 0);
    KT_EXPECT_TRUE(t, mapping_dirty(bdev, 1));
    put_mtd_device(mtd);
    block2mtd_param("/b2m0,remove");
    KT_EXPECT_TRUE(t, IS_ERR(get_mtd_device_nm("block2mtd: /b2m0")));
    sys_unlink("/b2m0");
    ramq_destroy(dev);
}

// Offsets past 4 GiB: a sparse file of 4 GiB + 1 MiB through a loop device.
// An erase or write that lost the high bits would land 4 GiB lower, on the
// marker written there.
KTEST(block2mtd, offsets_past_4gib)
{
    constexpr loff_t kHigh = (4LL << 30) + 65536;
    constexpr loff_t kLow = kHigh - (4LL << 30);
    sys_unlink("/ktloop7");
    sys_unlink("/ktloop7.img");
    KT_EXPECT_EQ(t, sys_mknod("/ktloop7", S_IFBLK | 0600, new_encode_dev(MKDEV(7, 7))), 0);
    long file = sys_open("/ktloop7.img", O_RDWR | O_CREAT | O_LARGEFILE, 0600);
    long lfd = sys_open("/ktloop7", O_RDWR | O_LARGEFILE, 0);
    KT_EXPECT_TRUE(t, file >= 0 && lfd >= 0);
    KT_EXPECT_EQ(t, sys_ftruncate64(file, (4LL << 30) + (1 << 20)), 0);
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_SET_FD, file), 0);
    block2mtd_param("/ktloop7,65536");
    struct mtd_device *mtd = get_mtd_device_nm("block2mtd: /ktloop7");
    KT_EXPECT_TRUE(t, !IS_ERR(mtd));
    if (!IS_ERR(mtd)) {
        KT_EXPECT_EQ(t, mtd->size, (4LL << 30) + (1 << 20));
        static u8 buf[512];
        size_t done = 0;
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, mtd_write(mtd, kLow, sizeof(buf), &done, buf), 0);
        struct erase_info ei = {};
        ei.mtd = mtd;
        ei.addr = kHigh;
        ei.len = 65536;
        KT_EXPECT_EQ(t, mtd_erase(mtd, &ei), 0);
        KT_EXPECT_EQ(t, ei.state, MTD_ERASE_DONE);
        done = 0;
        KT_EXPECT_EQ(t, mtd_read(mtd, kHigh + 65536 - sizeof(buf), sizeof(buf), &done, buf), 0);
        KT_EXPECT_TRUE(t, done == sizeof(buf) && buf[0] == 0xff && buf[sizeof(buf) - 1] == 0xff);
        KT_EXPECT_EQ(t, mtd_read(mtd, kLow, sizeof(buf), &done, buf), 0);
        KT_EXPECT_TRUE(t, buf[0] == 0x5a && buf[sizeof(buf) - 1] == 0x5a);
        // A write up there reaches the file at the same offset.
        memcpy(buf, "high", 4);
        KT_EXPECT_EQ(t, mtd_write(mtd, kHigh + 100, 4, &done, buf), 0);
        mtd_sync(mtd);
        put_mtd_device(mtd);
        block2mtd_param("/ktloop7,remove");
        memset(buf, 0, sizeof(buf));
        KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_CLR_FD, 0), 0);
        KT_EXPECT_EQ(t, sys_pread64(file, (char *)buf, 8, kHigh + 98), 8);
        KT_EXPECT_MEMEQ(t, buf, "\xff\xffhigh\xff\xff", 8);
        KT_EXPECT_EQ(t, sys_pread64(file, (char *)buf, 4, kLow), 4);
        KT_EXPECT_MEMEQ(t, buf, "\x5a\x5a\x5a\x5a", 4);
    }
    sys_close(lfd);
    sys_close(file);
    sys_unlink("/ktloop7");
    sys_unlink("/ktloop7.img");
}
