// "mtdblock" over a RAM-backed MTD device that counts what the translation
// asks of it: sector I/O through bios, the read-modify-write of an erase
// block through the one-block cache, flush, read-only devices, devices
// without erase, and removal of the MTD device under an open disk.
#include <vexlo/blkdev.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <uapi/asm/blkdev.h>

namespace {

constexpr u32 kSize = 0x8000, kErase = 0x1000;

struct counted {
    struct mtd_device mtd;
    u8 *mem;
    int reads, writes, erases;
    bool erase_fails;
};

counted *C(struct mtd_device *m) { return container_of(m, counted, mtd); }

int c_read(struct mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    memcpy(buf, C(m)->mem + from, len);
    *retlen = len;
    C(m)->reads++;
    return 0;
}

int c_write(struct mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    for (size_t i = 0; i < len; i++)
        C(m)->mem[to + i] &= buf[i];
    *retlen = len;
    C(m)->writes++;
    return 0;
}

int c_erase(struct mtd_device *m, struct erase_info *e)
{
    if (C(m)->erase_fails) {
        e->state = MTD_ERASE_FAILED;
        return -EIO;
    }
    memset(C(m)->mem + e->addr, 0xff, e->len);
    C(m)->erases++;
    e->state = MTD_ERASE_DONE;
    mtd_erase_callback(e);
    return 0;
}

void c_init(counted *d, const char *name, u32 flags, u32 erasesize)
{
    memset(d, 0, sizeof(*d));
    d->mem = static_cast<u8 *>(kmalloc(kSize, GFP_KERNEL));
    for (u32 i = 0; i < kSize; i++)
        d->mem[i] = static_cast<u8>(i * 5 + 3);
    d->mtd.type = MTD_NORFLASH;
    d->mtd.flags = flags;
    d->mtd.size = kSize;
    d->mtd.erasesize = erasesize;
    d->mtd.writesize = 1;
    d->mtd.name = name;
    d->mtd._read = c_read;
    d->mtd._write = c_write;
    d->mtd._erase = c_erase;
}

void reset_counts(counted *d) { d->reads = d->writes = d->erases = 0; }

// One bio of `sectors` sectors at `sector`, to or from one page.
int sector_io(struct block_device *bdev, int rw, sector_t sector, struct page *page, unsigned sectors)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    bio_add_page(bio, page, sectors * 512, 0);
    int err = submit_bio_wait(rw, bio);
    bio_put(bio);
    return err;
}

struct block_device *open_disk(struct ktest *t, counted *d, fmode_t mode)
{
    struct block_device *bdev = blkdev_get_by_dev(MKDEV(31, d->mtd.index), mode, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(bdev));
    return IS_ERR(bdev) ? nullptr : bdev;
}

}  // namespace

// The disk an MTD device gets, and the sector writes that land in one erase
// block's cache: one read of the block, nothing on flash until the block
// is left or flushed, then one erase and one whole-block write that keep
// the rest of the block.
KTEST(mtdblock, read_modify_write)
{
    static counted d;
    c_init(&d, "mtdblock-test", MTD_WRITEABLE, kErase);
    KT_EXPECT_EQ(t, add_mtd_device(&d.mtd), 0);
    struct block_device *bdev = open_disk(t, &d, FMODE_READ | FMODE_WRITE);
    if (!bdev) {
        KT_EXPECT_EQ(t, del_mtd_device(&d.mtd), 0);
        return;
    }
    struct gendisk *disk = bdev->bd_disk;
    char want[16];
    snprintf(want, sizeof(want), "mtdblock%d", d.mtd.index);
    KT_EXPECT_STREQ(t, disk->disk_name, want);
    KT_EXPECT_EQ(t, get_capacity(disk), kSize / 512);
    KT_EXPECT_EQ(t, get_disk_ro(disk), 0);
    KT_EXPECT_EQ(t, d.mtd.usecount, 1);

    struct page *page = alloc_page(GFP_KERNEL);
    u8 *p = static_cast<u8 *>(page_address(page));
    // Sectors 1 and 2 of block 1.
    memset(p, 0x11, 1024);
    reset_counts(&d);
    KT_EXPECT_EQ(t, sector_io(bdev, WRITE, 9, page, 2), 0);
    KT_EXPECT_EQ(t, d.reads, 1);
    KT_EXPECT_EQ(t, d.erases, 0);
    KT_EXPECT_EQ(t, d.writes, 0);
    KT_EXPECT_TRUE(t, d.mem[kErase + 512] != 0x11);
    // Read back from the cache, and around it from flash.
    memset(p, 0, 4096);
    KT_EXPECT_EQ(t, sector_io(bdev, READ, 8, page, 4), 0);
    KT_EXPECT_EQ(t, p[0], static_cast<u8>(kErase * 5 + 3));
    KT_EXPECT_EQ(t, p[512], 0x11);
    KT_EXPECT_EQ(t, p[1535], 0x11);
    KT_EXPECT_EQ(t, p[1536], static_cast<u8>((kErase + 1536) * 5 + 3));
    KT_EXPECT_EQ(t, d.reads, 1);
    // A sector of block 3 writes block 1 back first.
    memset(p, 0x33, 512);
    KT_EXPECT_EQ(t, sector_io(bdev, WRITE, 3 * kErase / 512, page, 1), 0);
    KT_EXPECT_EQ(t, d.erases, 1);
    KT_EXPECT_EQ(t, d.writes, 1);
    KT_EXPECT_EQ(t, d.mem[kErase + 512], 0x11);
    KT_EXPECT_EQ(t, d.mem[kErase + 1535], 0x11);
    KT_EXPECT_EQ(t, d.mem[kErase + 100], static_cast<u8>((kErase + 100) * 5 + 3));
    KT_EXPECT_EQ(t, d.mem[kErase + 2000], static_cast<u8>((kErase + 2000) * 5 + 3));
    // A flush writes block 3 back; the cache is empty after it, so the
    // next read goes to flash.
    KT_EXPECT_EQ(t, blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), 0);
    KT_EXPECT_EQ(t, d.erases, 2);
    KT_EXPECT_EQ(t, d.mem[3 * kErase], 0x33);
    reset_counts(&d);
    KT_EXPECT_EQ(t, sector_io(bdev, READ, 3 * kErase / 512, page, 1), 0);
    KT_EXPECT_EQ(t, d.reads, 1);
    KT_EXPECT_EQ(t, p[0], 0x33);
    // BLKFLSBUF reaches the translation's flush; other commands are not
    // the translation's.
    KT_EXPECT_EQ(t, disk->fops->ioctl(bdev, FMODE_READ, BLKFLSBUF, 0), 0);
    KT_EXPECT_EQ(t, disk->fops->ioctl(bdev, FMODE_READ, 0x1234, 0), -ENOTTY);
    // Past the end.
    KT_EXPECT_TRUE(t, sector_io(bdev, READ, kSize / 512, page, 1) != 0);
    // A failed erase fails the sector that needed it.
    memset(p, 0x44, 512);
    KT_EXPECT_EQ(t, sector_io(bdev, WRITE, 0, page, 1), 0);
    d.erase_fails = true;
    KT_EXPECT_EQ(t, sector_io(bdev, WRITE, kErase / 512, page, 1), -EIO);
    d.erase_fails = false;
    // The last close writes the dirty block back.
    reset_counts(&d);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    KT_EXPECT_EQ(t, d.erases, 1);
    KT_EXPECT_EQ(t, d.mem[0], 0x44);
    KT_EXPECT_EQ(t, d.mem[kErase + 512], 0x11);
    KT_EXPECT_EQ(t, d.mtd.usecount, 0);
    __free_page(page);
    KT_EXPECT_EQ(t, del_mtd_device(&d.mtd), 0);
    kfree(d.mem);
}

// Devices without erase write each sector straight through; read-only MTD
// devices give read-only disks.
KTEST(mtdblock, no_erase_and_read_only)
{
    static counted ne, ro;
    c_init(&ne, "mtdblock-noerase", MTD_WRITEABLE | MTD_NO_ERASE, kErase);
    c_init(&ro, "mtdblock-ro", 0, kErase);
    KT_EXPECT_EQ(t, add_mtd_device(&ne.mtd), 0);
    KT_EXPECT_EQ(t, add_mtd_device(&ro.mtd), 0);
    struct page *page = alloc_page(GFP_KERNEL);
    u8 *p = static_cast<u8 *>(page_address(page));
    struct block_device *bdev = open_disk(t, &ne, FMODE_READ | FMODE_WRITE);
    if (bdev) {
        memset(p, 0, 1024);
        KT_EXPECT_EQ(t, sector_io(bdev, WRITE, 2, page, 2), 0);
        KT_EXPECT_EQ(t, ne.erases, 0);
        KT_EXPECT_EQ(t, ne.writes, 2);
        KT_EXPECT_EQ(t, ne.reads, 0);
        KT_EXPECT_EQ(t, ne.mem[1024], 0);
        blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    }
    bdev = open_disk(t, &ro, FMODE_READ);
    if (bdev) {
        KT_EXPECT_EQ(t, get_disk_ro(bdev->bd_disk), 1);
        KT_EXPECT_EQ(t, sector_io(bdev, READ, 1, page, 1), 0);
        KT_EXPECT_EQ(t, p[0], static_cast<u8>(512 * 5 + 3));
        blkdev_put(bdev, FMODE_READ);
    }
    __free_page(page);
    KT_EXPECT_EQ(t, del_mtd_device(&ne.mtd), 0);
    KT_EXPECT_EQ(t, del_mtd_device(&ro.mtd), 0);
    kfree(ne.mem);
    kfree(ro.mem);
}

// The MTD device goes while its disk is open: requests end in errors,
// ioctls find no device, and the MTD reference is given back at once.
KTEST(mtdblock, removed_under_open_disk)
{
    static counted d;
    c_init(&d, "mtdblock-gone", MTD_WRITEABLE, kErase);
    KT_EXPECT_EQ(t, add_mtd_device(&d.mtd), 0);
    struct block_device *bdev = open_disk(t, &d, FMODE_READ);
    if (!bdev) {
        KT_EXPECT_EQ(t, del_mtd_device(&d.mtd), 0);
        return;
    }
    struct gendisk *disk = bdev->bd_disk;
    KT_EXPECT_EQ(t, d.mtd.usecount, 1);
    KT_EXPECT_EQ(t, del_mtd_device(&d.mtd), 0);
    KT_EXPECT_EQ(t, d.mtd.usecount, 0);
    struct page *page = alloc_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, sector_io(bdev, READ, 0, page, 1) != 0);
    __free_page(page);
    KT_EXPECT_EQ(t, disk->fops->ioctl(bdev, FMODE_READ, BLKFLSBUF, 0), -ENXIO);
    // The last close frees what is left of the device.
    blkdev_put(bdev, FMODE_READ);
    kfree(d.mem);
}
