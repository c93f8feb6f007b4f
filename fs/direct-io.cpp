// Direct I/O: reads and writes between user pages and the disk, bypassing
// the page cache. Blocks are mapped through the file system's get_block
// callback; contiguous runs become one bio. A synchronous caller waits for
// all of them; an asynchronous one is completed by the last bio to finish
// (or, when the completion must sleep, by the file system's "dio/%s" queue).
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/uio.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

extern "C" {

#define DIO_PAGES 64

struct dio {
    int rw;
    int flags;
    struct inode *inode;
    struct kiocb *iocb;
    dio_iodone_t *end_io;
    bool is_async;
    bool defer_completion;
    loff_t offset;         // file position of the request
    loff_t isize;          // the file size when the request started
    ssize_t done;          // bytes submitted
    int ret;               // the submitter's error, if any
    struct work_struct complete_work;
    unsigned blkbits;      // I/O block bits
    unsigned blkfactor;    // file-system block bits minus I/O block bits
    spinlock_t bio_lock;   // refcount, io_error, waiter
    int refcount;          // bios in flight plus the submitter
    int io_error;
    struct task_struct *waiter;
    struct bio *bio;       // under construction
    sector_t final_block_in_bio;
    loff_t logical_offset_in_bio;
};

static struct kmem_cache *dio_cache;

// Finishes a request whose bios have all completed: the result, the file
// system's completion hook, the in-flight count, and for an asynchronous
// request the sync it asked for and its completion callback.
static ssize_t dio_complete(struct dio *dio, bool is_async)
{
    ssize_t transferred = dio->done;
    if (dio->rw == READ && dio->offset + transferred > dio->isize)
        transferred = dio->isize > dio->offset ? dio->isize - dio->offset : 0;
    ssize_t ret = dio->ret;
    if (!ret)
        ret = dio->io_error;
    if (!ret)
        ret = transferred;
    if (dio->end_io && dio->done > 0)
        dio->end_io(dio->iocb, dio->offset, transferred, nullptr);
    if (!(dio->flags & DIO_SKIP_DIO_COUNT) && atomic_dec_and_test(&dio->inode->i_dio_count))
        wake_up_atomic_t(&dio->inode->i_dio_count);
    if (is_async) {
        struct file *file = dio->iocb->ki_filp;
        if (dio->rw != READ && ret > 0 && ((file->f_flags & O_DSYNC) || IS_SYNC(file->f_mapping->host))) {
            int err = vfs_fsync_range(file, dio->offset, dio->offset + ret - 1, (file->f_flags & __O_SYNC) ? 0 : 1);
            if (err < 0)
                ret = err;
        }
        dio->iocb->ki_complete(dio->iocb, ret, 0);
    }
    kmem_cache_free(dio_cache, dio);
    return ret;
}

static void dio_aio_complete_work(struct work_struct *work)
{
    dio_complete(container_of(work, struct dio, complete_work), true);
}

static void dio_bio_end(struct bio *bio, int error)
{
    struct dio *dio = (struct dio *)bio->bi_private;
    unsigned long flags;
    int i;
    struct bio_vec *bv;
    bool uptodate = bio_flagged(bio, BIO_UPTODATE);
    bio_for_each_segment_all(bv, bio, i)
    {
        if (dio->rw == READ && !PageCompound(bv->bv_page))
            set_page_dirty(bv->bv_page);
        put_page(bv->bv_page);
    }
    bio_put(bio);
    spin_lock_irqsave(&dio->bio_lock, flags);
    if (!uptodate)
        dio->io_error = -EIO;
    int remaining = --dio->refcount;
    if (remaining == 1 && dio->waiter)
        wake_up_process(dio->waiter);
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    if (remaining == 0) {
        // The submitter has let go: this was the request's last bio.
        if (dio->defer_completion && dio->done > 0)
            queue_work(dio->inode->i_sb->s_dio_done_wq, &dio->complete_work);
        else
            dio_complete(dio, true);
    }
}

// Sets up the super block's completion queue once; a racing second
// creator frees its own.
static int sb_init_dio_done_wq(struct super_block *sb)
{
    struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    if (cmpxchg(&sb->s_dio_done_wq, (struct workqueue_struct *)nullptr, wq))
        destroy_workqueue(wq);
    return 0;
}

// The completion for bios a file system's submit hook makes itself.
void dio_end_io(struct bio *bio, int error) { dio_bio_end(bio, error); }

static void dio_bio_submit(struct dio *dio)
{
    struct bio *bio = dio->bio;
    if (!bio)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    dio->refcount++;
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    submit_bio(dio->rw, bio);
    dio->bio = nullptr;
}

// Adds len bytes of page at offset, for I/O block blk at file offset foff.
static void dio_add(struct dio *dio, struct block_device *bdev, struct page *page, unsigned offset, unsigned len,
                    sector_t blk, loff_t foff)
{
    for (;;) {
        if (dio->bio && (dio->final_block_in_bio != blk ||
                         dio->logical_offset_in_bio + dio->bio->bi_iter.bi_size != (u64)foff))
            dio_bio_submit(dio);
        if (!dio->bio) {
            int nr = min(bio_get_nr_vecs(bdev), BIO_MAX_PAGES);
            struct bio *bio = bio_alloc(GFP_KERNEL, nr);
            bio->bi_bdev = bdev;
            bio->bi_iter.bi_sector = blk << (dio->blkbits - 9);
            bio->bi_private = dio;
            bio->bi_end_io = dio_bio_end;
            dio->bio = bio;
            dio->logical_offset_in_bio = foff;
        }
        if (bio_add_page(dio->bio, page, len, offset) == (int)len) {
            get_page(page);
            dio->final_block_in_bio = blk + (len >> dio->blkbits);
            return;
        }
        dio_bio_submit(dio);
    }
}

static void dio_await_completion(struct dio *dio)
{
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&dio->bio_lock, flags);
        if (dio->refcount <= 1) {
            spin_unlock_irqrestore(&dio->bio_lock, flags);
            return;
        }
        set_current_state(TASK_UNINTERRUPTIBLE);
        dio->waiter = current;
        spin_unlock_irqrestore(&dio->bio_lock, flags);
        io_schedule();
        dio->waiter = nullptr;
    }
}

ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
                             struct iov_iter *iter, loff_t offset, get_block_t get_block, dio_iodone_t end_io,
                             dio_submit_t submit_io, int flags)
{
    int rw = (iter->type & WRITE) ? WRITE : READ;
    unsigned i_blkbits = inode->i_blkbits;
    unsigned blkbits = i_blkbits;
    unsigned blocksize_mask = (1 << blkbits) - 1;
    size_t count = iov_iter_count(iter);
    loff_t end = offset + count;
    unsigned long align = offset | iov_iter_alignment(iter);
    if (align & blocksize_mask) {
        blkbits = blksize_bits(bdev_logical_block_size(bdev));
        blocksize_mask = (1 << blkbits) - 1;
        if (align & blocksize_mask)
            return -EINVAL;
    }
    if (rw == READ && end == offset)
        return 0;
    struct dio *dio = (struct dio *)kmem_cache_zalloc(dio_cache, GFP_KERNEL);
    if (!dio)
        return -ENOMEM;
    dio->rw = rw == WRITE ? WRITE_SYNC : READ;
    dio->flags = flags;
    dio->iocb = iocb;
    dio->end_io = end_io;
    dio->offset = offset;
    dio->inode = inode;
    dio->blkbits = blkbits;
    dio->blkfactor = i_blkbits - blkbits;
    dio->refcount = 1;
    spin_lock_init(&dio->bio_lock);
    loff_t isize = i_size_read(inode);
    dio->isize = isize;
    if (rw == READ && offset >= isize) {
        kmem_cache_free(dio_cache, dio);
        return 0;
    }
    // A write that extends the file completes before the call returns,
    // unless the file system copes with a later size update.
    if (!iocb->ki_complete)
        dio->is_async = false;
    else if (!(flags & DIO_ASYNC_EXTEND) && rw == WRITE && end > isize)
        dio->is_async = false;
    else
        dio->is_async = true;
    if (dio->is_async && rw == WRITE &&
        ((iocb->ki_filp->f_flags & O_DSYNC) || IS_SYNC(inode))) {
        dio->defer_completion = true;
        INIT_WORK(&dio->complete_work, dio_aio_complete_work);
        if (!inode->i_sb->s_dio_done_wq) {
            int err = sb_init_dio_done_wq(inode->i_sb);
            if (err) {
                kmem_cache_free(dio_cache, dio);
                return err;
            }
        }
    }
    if (!(flags & DIO_SKIP_DIO_COUNT))
        atomic_inc(&inode->i_dio_count);
    struct blk_plug plug;
    blk_start_plug(&plug);
    ssize_t done = 0;
    int ret = 0;
    struct page *pages[DIO_PAGES];
    sector_t blocks_avail = 0, next_block = 0;
    loff_t pos = offset;
    while (pos < end && !ret) {
        size_t start;
        ssize_t got = iov_iter_get_pages(iter, pages, end - pos, DIO_PAGES, &start);
        if (got <= 0) {
            ret = got ? got : -EFAULT;
            break;
        }
        iov_iter_advance(iter, got);
        int npages = (start + got + PAGE_SIZE - 1) >> PAGE_SHIFT;
        size_t left = got;
        for (int p = 0; p < npages; p++) {
            unsigned from = p == 0 ? start : 0;
            unsigned to = min((size_t)PAGE_SIZE, from + left);
            left -= to - from;
            while (from < to && !ret) {
                if (!blocks_avail) {
                    struct buffer_head map_bh = {};
                    sector_t fs_block = pos >> i_blkbits;
                    sector_t fs_end = (end - 1) >> i_blkbits;
                    map_bh.b_size = (fs_end - fs_block + 1) << i_blkbits;
                    int create = rw == WRITE;
                    if ((flags & DIO_SKIP_HOLES) && pos < isize)
                        create = 0;
                    ret = get_block(inode, fs_block, &map_bh, create);
                    if (ret)
                        break;
                    if (!buffer_mapped(&map_bh)) {
                        if (rw == WRITE) {
                            // A hole: the caller writes the rest through the cache.
                            ret = -ENOTBLK;
                            break;
                        }
                        if (pos >= ((isize + blocksize_mask) & ~(loff_t)blocksize_mask)) {
                            ret = 1;  // end of file
                            break;
                        }
                        unsigned n = 1 << blkbits;
                        zero_user(pages[p], from, n);
                        from += n;
                        pos += n;
                        done += n;
                        continue;
                    }
                    unsigned skip = (pos >> blkbits) & ((1 << dio->blkfactor) - 1);
                    blocks_avail = (map_bh.b_size >> blkbits) - skip;
                    next_block = (map_bh.b_blocknr << dio->blkfactor) + skip;
                }
                sector_t this_chunk = min(blocks_avail, (sector_t)((to - from) >> blkbits));
                sector_t left_in_req = (end - pos) >> blkbits;
                if (this_chunk > left_in_req)
                    this_chunk = left_in_req;
                unsigned bytes = this_chunk << blkbits;
                if (!bytes) {
                    ret = -EINVAL;
                    break;
                }
                dio_add(dio, bdev, pages[p], from, bytes, next_block, pos);
                next_block += this_chunk;
                blocks_avail -= this_chunk;
                from += bytes;
                pos += bytes;
                done += bytes;
            }
        }
        for (int p = 0; p < npages; p++)
            put_page(pages[p]);
    }
    if (ret == -ENOTBLK || ret == 1)
        ret = 0;
    dio_bio_submit(dio);
    blk_finish_plug(&plug);
    dio->done = done;
    dio->ret = ret;
    bool queued = dio->is_async && !ret && done > 0 && (rw == READ || (size_t)done == count);
    if (!queued)
        dio_await_completion(dio);
    unsigned long irqflags;
    spin_lock_irqsave(&dio->bio_lock, irqflags);
    int remaining = --dio->refcount;
    spin_unlock_irqrestore(&dio->bio_lock, irqflags);
    // Every bio already finished: the caller gets the result at once.
    if (remaining == 0)
        return dio_complete(dio, false);
    BUG_ON(!queued);
    return -EIOCBQUEUED;
}

static int __init dio_init(void)
{
    dio_cache = kmem_cache_create("dio", sizeof(struct dio), 0, SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(dio_init);

}  // extern "C"
