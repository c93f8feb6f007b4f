// Page I/O to a swap area: a swap file its file system activated goes
// through the file's direct path; a device takes a direct page operation
// when its driver has one, else one bio per page, the slot's block from the
// area's extent map.
#include <vexlo/blkdev.h>
#include <vexlo/frontswap.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/uio.h>
#include <vexlo/swapops.h>
#include <vexlo/vmstat.h>
#include <vexlo/writeback.h>

namespace {

struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page, bio_end_io_t end_io)
{
    struct bio *bio = bio_alloc(gfp_flags, 1);
    if (bio) {
        bio->bi_iter.bi_sector = map_swap_page(page, &bio->bi_bdev) << (PAGE_SHIFT - 9);
        bio->bi_end_io = end_io;
        bio_add_page(bio, page, PAGE_SIZE, 0);
    }
    return bio;
}

void end_swap_bio_write(struct bio *bio, int err)
{
    struct page *page = bio->bi_io_vec[0].bv_page;
    if (err || !bio_flagged(bio, BIO_UPTODATE)) {
        // The copy on the device is bad: keep the page dirty so that it is
        // written again, and in memory until then.
        SetPageError(page);
        set_page_dirty(page);
        printk(KERN_ALERT "Write-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
               MINOR(bio->bi_bdev->bd_dev), (unsigned long long)bio->bi_iter.bi_sector);
        ClearPageReclaim(page);
    }
    end_page_writeback(page);
    bio_put(bio);
}

void end_swap_bio_read(struct bio *bio, int err)
{
    struct page *page = bio->bi_io_vec[0].bv_page;
    if (err || !bio_flagged(bio, BIO_UPTODATE)) {
        SetPageError(page);
        ClearPageUptodate(page);
        printk(KERN_ALERT "Read-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
               MINOR(bio->bi_bdev->bd_dev), (unsigned long long)bio->bi_iter.bi_sector);
    } else {
        smp_wmb();
        SetPageUptodate(page);
        // The device may keep a copy of the slot (a compressing RAM disk):
        // now that the page holds it, tell the driver it can drop its own;
        // the page is dirtied so that it is written again if evicted.
        if (PageSwapCache(page)) {
            struct swap_info_struct *sis = page_swap_info(page);
            if (sis->flags & SWP_BLKDEV) {
                struct gendisk *disk = sis->bdev->bd_disk;
                if (disk->fops->swap_slot_free_notify) {
                    struct swap_entry entry = {page_private(page)};
                    SetPageDirty(page);
                    disk->fops->swap_slot_free_notify(sis->bdev, swp_offset(entry));
                }
            }
        }
    }
    unlock_page(page);
    bio_put(bio);
}

}  // namespace

extern "C" {

int swap_set_page_dirty(struct page *page)
{
    struct swap_info_struct *sis = page_swap_info(page);
    if (sis->flags & SWP_FILE) {
        struct address_space *mapping = sis->swap_file->f_mapping;
        if (mapping->a_ops->set_page_dirty)
            return mapping->a_ops->set_page_dirty(page);
    }
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

int __swap_writepage(struct page *page, struct writeback_control *wbc, bio_end_io_t end_write_func)
{
    struct swap_info_struct *sis = page_swap_info(page);
    if (sis->flags & SWP_FILE) {
        struct file *swap_file = sis->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        struct bio_vec bv = {page, PAGE_SIZE, 0};
        struct iov_iter from;
        iov_iter_bvec(&from, ITER_BVEC | WRITE, &bv, 1, PAGE_SIZE);
        struct kiocb kiocb = {};
        kiocb.ki_filp = swap_file;  // no completion: the call is synchronous
        kiocb.ki_pos = (loff_t)__page_file_index(page) << PAGE_SHIFT;
        set_page_writeback(page);
        unlock_page(page);
        ssize_t ret = mapping->a_ops->direct_IO(&kiocb, &from, kiocb.ki_pos);
        if (ret == PAGE_SIZE) {
            count_vm_event(PSWPOUT);
            ret = 0;
        } else {
            // Such errors may pass (a network file system): keep the page
            // dirty in memory without its error flag, to be written again.
            set_page_dirty(page);
            ClearPageReclaim(page);
            pr_err_ratelimited("Write error on dio swapfile (%llu)\n", (unsigned long long)kiocb.ki_pos);
        }
        end_page_writeback(page);
        return (int)ret;
    }

    struct block_device *bdev;
    sector_t sector = map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
    if (!bdev_write_page(bdev, sector, page, wbc)) {
        count_vm_event(PSWPOUT);
        return 0;
    }

    struct bio *bio = get_swap_bio(GFP_MASK_NOIO, page, end_write_func);
    if (!bio) {
        set_page_dirty(page);
        unlock_page(page);
        return -ENOMEM;
    }
    int rw = WRITE;
    if (wbc->sync_mode == WB_SYNC_ALL)
        rw |= REQ_SYNC;
    count_vm_event(PSWPOUT);
    set_page_writeback(page);
    unlock_page(page);
    submit_bio(rw, bio);
    return 0;
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
    if (try_to_free_swap(page)) {
        unlock_page(page);
        return 0;
    }
    if (__frontswap_store(page) == 0) {
        // The back end keeps it: no device write.
        set_page_writeback(page);
        unlock_page(page);
        end_page_writeback(page);
        return 0;
    }
    return __swap_writepage(page, wbc, end_swap_bio_write);
}

int swap_readpage(struct page *page)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(PageUptodate(page));
    if (__frontswap_load(page) == 0) {
        smp_wmb();
        SetPageUptodate(page);
        unlock_page(page);
        return 0;
    }
    struct swap_info_struct *sis = page_swap_info(page);
    if (sis->flags & SWP_FILE) {
        struct file *swap_file = sis->swap_file;
        int ret = swap_file->f_mapping->a_ops->readpage(swap_file, page);
        if (!ret)
            count_vm_event(PSWPIN);
        return ret;
    }
    struct block_device *bdev;
    sector_t sector = map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
    if (!bdev_read_page(bdev, sector, page)) {
        count_vm_event(PSWPIN);
        return 0;
    }
    struct bio *bio = get_swap_bio(GFP_MASK_KERNEL, page, end_swap_bio_read);
    if (!bio) {
        unlock_page(page);
        return -ENOMEM;
    }
    count_vm_event(PSWPIN);
    submit_bio(READ, bio);
    return 0;
}
}
