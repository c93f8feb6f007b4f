// Page I/O to a swap area's device: one bio per page, the slot's block
// from the area's extent map.
#include <vexlo/blkdev.h>
#include <vexlo/frontswap.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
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
        SetPageUptodate(page);
    }
    unlock_page(page);
    bio_put(bio);
}

}  // namespace

extern "C" {

int swap_set_page_dirty(struct page *page)
{
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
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
    struct bio *bio = get_swap_bio(GFP_MASK_NOIO, page, end_swap_bio_write);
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
