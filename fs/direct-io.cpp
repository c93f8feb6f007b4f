// Direct I/O: reads and writes between user pages and the disk, bypassing
// the page cache. Blocks are mapped through the file system's get_block
// callback, as few calls as possible; the pinned user pages go straight
// into bios, contiguous on disk and in the file. A synchronous caller waits
// for all of them; an asynchronous one is completed by the last bio to
// finish (or, when the completion must sleep, by the file system's "dio/%s"
// queue).
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>
#include <vexlo/writeback.h>

extern "C" {

extern unsigned long empty_zero_page;

#define DIO_PAGES 64

// Completed bios of a long synchronous request are released every this
// many bio allocations, bounding the pages it holds.
#define DIO_REAP_EVERY 64

// One request, from submission to completion.
struct dio {
    int flags;
    int rw;  // 0 for a read, WRITE_SYNC for a write
    struct inode *inode;
    loff_t i_size;  // the file size when the request started
    dio_iodone_t *end_io;
    void *private_;  // what the last mapping left in b_private
    spinlock_t bio_lock;  // guards the fields down to waiter against bio completions
    int page_errors;  // first failure to pin user pages
    int is_async;
    bool defer_completion;
    int io_error;
    unsigned long refcount;  // the submitter plus one per bio in flight
    struct bio *bio_list;  // completed synchronous bios, through bi_private
    struct task_struct *waiter;
    struct kiocb *iocb;
    ssize_t result;  // bytes mapped and submitted, zero-filled holes included
    // Only what comes before this is cleared on allocation.
    union {
        struct page *pages[DIO_PAGES];
        struct work_struct complete_work;
    };
};

// The submitter's state, on its stack for the duration of the call.
struct dio_submit {
    struct bio *bio;
    unsigned blkbits;
    unsigned blkfactor;
    unsigned start_zero_done;
    int pages_in_io;
    sector_t block_in_file;
    unsigned blocks_available;
    int reap_counter;
    sector_t final_block_in_request;
    int boundary;
    get_block_t *get_block;
    dio_submit_t *submit_io;
    loff_t logical_offset_in_bio;
    sector_t final_block_in_bio;
    sector_t next_block_for_io;
    struct page *cur_page;
    unsigned cur_page_offset;
    unsigned cur_page_len;
    sector_t cur_page_block;
    loff_t cur_page_fs_offset;
    struct iov_iter *iter;
    unsigned head;
    unsigned tail;
    size_t from, to;
};

static struct kmem_cache *dio_cache;

static inline struct page *dio_zero_page(void) { return virt_to_page(reinterpret_cast<void *>(empty_zero_page)); }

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

static int dio_set_defer_completion(struct dio *dio)
{
    struct super_block *sb = dio->inode->i_sb;
    if (dio->defer_completion)
        return 0;
    dio->defer_completion = true;
    if (!sb->s_dio_done_wq)
        return sb_init_dio_done_wq(sb);
    return 0;
}

// Finishes a request whose bios have all completed: the result, the file
// system's completion hook, the in-flight count, and for an asynchronous
// request the sync it asked for and its completion callback.
static ssize_t dio_complete(struct dio *dio, loff_t offset, ssize_t ret, bool is_async)
{
    ssize_t transferred = 0;
    if (ret == -EIOCBQUEUED)
        ret = 0;
    if (dio->result) {
        transferred = dio->result;
        // A read of the last, partial block is cut at the size.
        if (dio->rw == READ && offset + transferred > dio->i_size)
            transferred = dio->i_size - offset;
    }
    if (ret == 0)
        ret = dio->page_errors;
    if (ret == 0)
        ret = dio->io_error;
    if (ret == 0)
        ret = transferred;
    if (dio->end_io && transferred)
        dio->end_io(dio->iocb, offset, transferred, dio->private_);
    if (!(dio->flags & DIO_SKIP_DIO_COUNT) && atomic_dec_and_test(&dio->inode->i_dio_count))
        wake_up_atomic_t(&dio->inode->i_dio_count);
    if (is_async) {
        struct file *file = dio->iocb->ki_filp;
        if (dio->rw != READ && ret > 0 && ((file->f_flags & O_DSYNC) || IS_SYNC(file->f_mapping->host))) {
            int err = vfs_fsync_range(file, offset, offset + ret - 1, (file->f_flags & __O_SYNC) ? 0 : 1);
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
    struct dio *dio = container_of(work, struct dio, complete_work);
    dio_complete(dio, dio->iocb->ki_pos, 0, true);
}

// Releases one finished bio's pages. Pages read into are dirtied: the
// data now in them came from the disk, not from the user.
static int dio_bio_complete(struct dio *dio, struct bio *bio)
{
    bool uptodate = bio_flagged(bio, BIO_UPTODATE);
    if (!uptodate)
        dio->io_error = -EIO;
    if (dio->is_async && dio->rw == READ) {
        // May run in interrupt context: the bio layer dirties them later.
        bio_check_pages_dirty(bio);
    } else {
        int i;
        struct bio_vec *bv;
        bio_for_each_segment_all(bv, bio, i)
        {
            struct page *page = bv->bv_page;
            if (dio->rw == READ && !PageCompound(page))
                set_page_dirty_lock(page);
            put_page(page);
        }
        bio_put(bio);
    }
    return uptodate ? 0 : -EIO;
}

// A synchronous request's bio: queued for the submitter, which completes
// it in its own context.
static void dio_bio_end_io(struct bio *bio, int error)
{
    struct dio *dio = (struct dio *)bio->bi_private;
    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    bio->bi_private = dio->bio_list;
    dio->bio_list = bio;
    if (--dio->refcount == 1 && dio->waiter)
        wake_up_process(dio->waiter);
    spin_unlock_irqrestore(&dio->bio_lock, flags);
}

static void dio_bio_end_aio(struct bio *bio, int error)
{
    struct dio *dio = (struct dio *)bio->bi_private;
    unsigned long flags;
    dio_bio_complete(dio, bio);
    spin_lock_irqsave(&dio->bio_lock, flags);
    unsigned long remaining = --dio->refcount;
    if (remaining == 1 && dio->waiter)
        wake_up_process(dio->waiter);
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    if (remaining == 0) {
        // The submitter has let go: this was the request's last bio.
        if (dio->result && dio->defer_completion) {
            INIT_WORK(&dio->complete_work, dio_aio_complete_work);
            queue_work(dio->inode->i_sb->s_dio_done_wq, &dio->complete_work);
        } else {
            dio_complete(dio, dio->iocb->ki_pos, 0, true);
        }
    }
}

// The completion for bios a file system's submit hook makes itself.
void dio_end_io(struct bio *bio, int error)
{
    struct dio *dio = (struct dio *)bio->bi_private;
    if (dio->is_async)
        dio_bio_end_aio(bio, error);
    else
        dio_bio_end_io(bio, error);
}

static void dio_bio_submit(struct dio *dio, struct dio_submit *sdio)
{
    struct bio *bio = sdio->bio;
    unsigned long flags;
    bio->bi_private = dio;
    spin_lock_irqsave(&dio->bio_lock, flags);
    dio->refcount++;
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    // Dirtied ahead: the completion may not be able to take page locks.
    if (dio->is_async && dio->rw == READ)
        bio_set_pages_dirty(bio);
    if (sdio->submit_io)
        sdio->submit_io(dio->rw, bio, dio->inode, sdio->logical_offset_in_bio);
    else
        submit_bio(dio->rw, bio);
    sdio->bio = nullptr;
    sdio->boundary = 0;
    sdio->logical_offset_in_bio = 0;
}

// Takes the next bio the waiting submitter must complete, sleeping while
// bios are in flight and none has finished; none once all are done.
static struct bio *dio_await_one(struct dio *dio)
{
    unsigned long flags;
    struct bio *bio = nullptr;
    spin_lock_irqsave(&dio->bio_lock, flags);
    while (dio->refcount > 1 && !dio->bio_list) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        dio->waiter = current;
        spin_unlock_irqrestore(&dio->bio_lock, flags);
        io_schedule();
        spin_lock_irqsave(&dio->bio_lock, flags);
        dio->waiter = nullptr;
    }
    if (dio->bio_list) {
        bio = dio->bio_list;
        dio->bio_list = (struct bio *)bio->bi_private;
    }
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    return bio;
}

static void dio_await_completion(struct dio *dio)
{
    struct bio *bio;
    while ((bio = dio_await_one(dio)))
        dio_bio_complete(dio, bio);
}

// Completes what already finished, every so many bios, keeping the first
// error.
static int dio_bio_reap(struct dio *dio, struct dio_submit *sdio)
{
    int ret = 0;
    if (sdio->reap_counter++ >= DIO_REAP_EVERY) {
        for (;;) {
            unsigned long flags;
            spin_lock_irqsave(&dio->bio_lock, flags);
            struct bio *bio = dio->bio_list;
            if (bio)
                dio->bio_list = (struct bio *)bio->bi_private;
            spin_unlock_irqrestore(&dio->bio_lock, flags);
            if (!bio)
                break;
            int err = dio_bio_complete(dio, bio);
            if (!ret)
                ret = err;
        }
        sdio->reap_counter = 0;
    }
    return ret;
}

static int dio_new_bio(struct dio *dio, struct dio_submit *sdio, sector_t start_block, struct block_device *bdev)
{
    int ret = dio_bio_reap(dio, sdio);
    if (ret)
        return ret;
    int nr = min(sdio->pages_in_io, bio_get_nr_vecs(bdev));
    if (nr < 1)
        nr = 1;
    struct bio *bio = bio_alloc(GFP_KERNEL, nr);
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = start_block << (sdio->blkbits - 9);
    bio->bi_end_io = dio->is_async ? dio_bio_end_aio : dio_bio_end_io;
    sdio->bio = bio;
    sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
    sdio->boundary = 0;
    return 0;
}

// Adds the deferred section to the bio: 0, or 1 when it does not fit.
static int dio_bio_add_page(struct dio_submit *sdio)
{
    if (bio_add_page(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset) !=
        (int)sdio->cur_page_len)
        return 1;
    if (sdio->cur_page_offset + sdio->cur_page_len == PAGE_SIZE)
        sdio->pages_in_io--;
    get_page(sdio->cur_page);
    sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
    return 0;
}

// Puts the deferred section into a bio; bios stay contiguous both on disk
// and in the file.
static int dio_send_cur_page(struct dio *dio, struct dio_submit *sdio, struct block_device *bdev)
{
    if (sdio->bio && (sdio->final_block_in_bio != sdio->cur_page_block ||
                      sdio->cur_page_fs_offset != sdio->logical_offset_in_bio + (loff_t)sdio->bio->bi_iter.bi_size))
        dio_bio_submit(dio, sdio);
    if (!sdio->bio) {
        int ret = dio_new_bio(dio, sdio, sdio->cur_page_block, bdev);
        if (ret)
            return ret;
    }
    if (dio_bio_add_page(sdio)) {
        dio_bio_submit(dio, sdio);
        int ret = dio_new_bio(dio, sdio, sdio->cur_page_block, bdev);
        if (ret)
            return ret;
        // An empty bio always takes one page's section.
        BUG_ON(dio_bio_add_page(sdio));
    }
    return 0;
}

// Queues len bytes of page at offset for disk block blocknr. Sections of
// one page that follow each other on disk are gathered first, so a page
// costs one bio_add_page however small the blocks.
static int submit_page_section(struct dio *dio, struct dio_submit *sdio, struct page *page, unsigned offset,
                               unsigned len, sector_t blocknr, struct block_device *bdev)
{
    int ret = 0;
    if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
        sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
        sdio->cur_page_len += len;
    } else {
        if (sdio->cur_page) {
            ret = dio_send_cur_page(dio, sdio, bdev);
            put_page(sdio->cur_page);
            sdio->cur_page = nullptr;
            if (ret)
                return ret;
        }
        get_page(page);
        sdio->cur_page = page;
        sdio->cur_page_offset = offset;
        sdio->cur_page_len = len;
        sdio->cur_page_block = blocknr;
        sdio->cur_page_fs_offset = (loff_t)sdio->block_in_file << sdio->blkbits;
    }
    // A boundary keeps the next (metadata) block out of this bio.
    if (sdio->boundary) {
        ret = dio_send_cur_page(dio, sdio, bdev);
        if (sdio->bio)
            dio_bio_submit(dio, sdio);
        put_page(sdio->cur_page);
        sdio->cur_page = nullptr;
    }
    return ret;
}

// A newly allocated file-system block only partly covered by the request
// gets zeros in the rest, never its stale contents: at the start (end 0)
// the blocks before the position, at the end (end 1) those after it.
static void dio_zero_block(struct dio *dio, struct dio_submit *sdio, int end, struct buffer_head *map_bh)
{
    sdio->start_zero_done = 1;
    if (!sdio->blkfactor || !buffer_new(map_bh))
        return;
    unsigned per_fs_block = 1u << sdio->blkfactor;
    unsigned blocks = (unsigned)(sdio->block_in_file & (per_fs_block - 1));
    if (!blocks)
        return;
    if (end)
        blocks = per_fs_block - blocks;
    if (submit_page_section(dio, sdio, dio_zero_page(), 0, blocks << sdio->blkbits, sdio->next_block_for_io,
                            map_bh->b_bdev))
        return;
    sdio->next_block_for_io += blocks;
}

// Pins the next batch of user pages. When that fails in a write with
// blocks already mapped, those blocks still get written, with zeros, and
// the error comes back at the next mapping.
static int dio_refill_pages(struct dio *dio, struct dio_submit *sdio)
{
    size_t start = 0;
    ssize_t ret = iov_iter_get_pages(sdio->iter, dio->pages, LONG_MAX, DIO_PAGES, &start);
    if (ret == 0)
        ret = -EFAULT;
    if (ret < 0 && sdio->blocks_available && dio->rw != READ) {
        if (!dio->page_errors)
            dio->page_errors = (int)ret;
        struct page *page = dio_zero_page();
        get_page(page);
        dio->pages[0] = page;
        sdio->head = 0;
        sdio->tail = 1;
        sdio->from = 0;
        sdio->to = PAGE_SIZE;
        return 0;
    }
    if (ret < 0)
        return (int)ret;
    iov_iter_advance(sdio->iter, ret);
    size_t bytes = ret + start;
    sdio->from = start;
    sdio->head = 0;
    sdio->tail = (unsigned)((bytes + PAGE_SIZE - 1) >> PAGE_SHIFT);
    sdio->to = ((bytes - 1) & (PAGE_SIZE - 1)) + 1;
    return 0;
}

static struct page *dio_get_page(struct dio *dio, struct dio_submit *sdio)
{
    if (sdio->head == sdio->tail) {
        int ret = dio_refill_pages(dio, sdio);
        if (ret)
            return (struct page *)ERR_PTR(ret);
    }
    return dio->pages[sdio->head];
}

static void dio_cleanup(struct dio *dio, struct dio_submit *sdio)
{
    while (sdio->head < sdio->tail)
        put_page(dio->pages[sdio->head++]);
}

// Maps as much of the rest of the request as the file system gives in one
// call. A pending pinning error is returned only now, once the blocks
// mapped before it have been used up.
static int get_more_blocks(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
    int ret = dio->page_errors;
    if (ret)
        return ret;
    sector_t fs_start = sdio->block_in_file >> sdio->blkfactor;
    sector_t fs_end = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
    unsigned long fs_count = (unsigned long)(fs_end - fs_start + 1);
    map_bh->b_state = 0;
    map_bh->b_size = fs_count << dio->inode->i_blkbits;
    int create = dio->rw != READ;
    // Inside the file only existing blocks are overwritten: a hole sends
    // the write to the page cache.
    if ((dio->flags & DIO_SKIP_HOLES) &&
        ((loff_t)sdio->block_in_file << sdio->blkbits) < i_size_read(dio->inode))
        create = 0;
    ret = sdio->get_block(dio->inode, fs_start, map_bh, create);
    dio->private_ = map_bh->b_private;
    if (!ret && buffer_defer_completion(map_bh))
        ret = dio_set_defer_completion(dio);
    return ret;
}

// Drops the cached metadata buffers of blocks the mapping just allocated:
// their old contents must never be written back over the new data.
static void clean_blockdev_aliases(struct dio *dio, struct buffer_head *map_bh)
{
    unsigned n = (unsigned)(map_bh->b_size >> dio->inode->i_blkbits);
    for (unsigned i = 0; i < n; i++)
        unmap_underlying_metadata(map_bh->b_bdev, map_bh->b_blocknr + i);
}

static int do_direct_IO(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
    const unsigned blkbits = sdio->blkbits;
    const unsigned blocksize = 1u << blkbits;
    while (sdio->block_in_file < sdio->final_block_in_request) {
        struct page *page = dio_get_page(dio, sdio);
        if (IS_ERR(page))
            return (int)PTR_ERR(page);
        size_t from = sdio->head ? 0 : sdio->from;
        size_t to = sdio->head == sdio->tail - 1 ? sdio->to : PAGE_SIZE;
        sdio->head++;
        while (from < to) {
            if (!sdio->blocks_available) {
                int ret = get_more_blocks(dio, sdio, map_bh);
                if (ret) {
                    put_page(page);
                    return ret;
                }
                if (buffer_mapped(map_bh)) {
                    sdio->blocks_available = (unsigned)(map_bh->b_size >> blkbits);
                    sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
                    if (buffer_new(map_bh))
                        clean_blockdev_aliases(dio, map_bh);
                    if (sdio->blkfactor) {
                        // Skip the I/O blocks of the first file-system
                        // block that lie before the position (a new
                        // block gets zeros there instead).
                        unsigned rem = (unsigned)(sdio->block_in_file & ((1u << sdio->blkfactor) - 1));
                        if (!buffer_new(map_bh))
                            sdio->next_block_for_io += rem;
                        sdio->blocks_available -= rem;
                    }
                }
            }
            if (!buffer_mapped(map_bh)) {
                if (dio->rw != READ) {
                    put_page(page);
                    return -ENOTBLK;
                }
                loff_t aligned = (i_size_read(dio->inode) + blocksize - 1) & ~(loff_t)(blocksize - 1);
                if ((loff_t)sdio->block_in_file >= aligned >> blkbits) {
                    put_page(page);
                    return 0;  // end of file
                }
                zero_user(page, (unsigned)from, blocksize);
                sdio->block_in_file++;
                from += blocksize;
                dio->result += blocksize;
            } else {
                if (sdio->blkfactor && !sdio->start_zero_done)
                    dio_zero_block(dio, sdio, 0, map_bh);
                unsigned chunk = sdio->blocks_available;
                unsigned u = (unsigned)((to - from) >> blkbits);
                if (chunk > u)
                    chunk = u;
                u = (unsigned)(sdio->final_block_in_request - sdio->block_in_file);
                if (chunk > u)
                    chunk = u;
                unsigned bytes = chunk << blkbits;
                BUG_ON(bytes == 0);
                if (chunk == sdio->blocks_available)
                    sdio->boundary = buffer_boundary(map_bh);
                int ret = submit_page_section(dio, sdio, page, (unsigned)from, bytes, sdio->next_block_for_io,
                                              map_bh->b_bdev);
                if (ret) {
                    put_page(page);
                    return ret;
                }
                sdio->next_block_for_io += chunk;
                sdio->block_in_file += chunk;
                from += bytes;
                dio->result += bytes;
                sdio->blocks_available -= chunk;
            }
            if (sdio->block_in_file == sdio->final_block_in_request)
                break;
        }
        put_page(page);
    }
    return 0;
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
        if (bdev)
            blkbits = blksize_bits(bdev_logical_block_size(bdev));
        blocksize_mask = (1 << blkbits) - 1;
        if (align & blocksize_mask)
            return -EINVAL;
    }
    if (rw == READ && end == offset)
        return 0;
    struct dio *dio = (struct dio *)kmem_cache_alloc(dio_cache, GFP_KERNEL);
    if (!dio)
        return -ENOMEM;
    // The page queue is filled as it is used.
    memset(dio, 0, offsetof(struct dio, pages));
    dio->flags = flags;
    if ((dio->flags & DIO_LOCKING) && rw == READ) {
        // Buffered writers must not create blocks this read would see
        // before their data is there.
        struct address_space *mapping = iocb->ki_filp->f_mapping;
        inode_lock(inode);
        int err = filemap_write_and_wait_range(mapping, offset, end - 1);
        if (err) {
            inode_unlock(inode);
            kmem_cache_free(dio_cache, dio);
            return err;
        }
    }
    dio->i_size = i_size_read(inode);
    if (rw == READ && offset >= dio->i_size) {
        if (dio->flags & DIO_LOCKING)
            inode_unlock(inode);
        kmem_cache_free(dio_cache, dio);
        return 0;
    }
    // A write that extends the file completes before the call returns,
    // unless the file system copes with a later size update.
    if (!iocb->ki_complete)
        dio->is_async = false;
    else if (!(flags & DIO_ASYNC_EXTEND) && rw == WRITE && end > dio->i_size)
        dio->is_async = false;
    else
        dio->is_async = true;
    dio->inode = inode;
    dio->rw = rw == WRITE ? WRITE_SYNC : READ;
    if (dio->is_async && rw == WRITE && ((iocb->ki_filp->f_flags & O_DSYNC) || IS_SYNC(inode))) {
        int err = dio_set_defer_completion(dio);
        if (err) {
            kmem_cache_free(dio_cache, dio);
            return err;
        }
    }
    if (!(flags & DIO_SKIP_DIO_COUNT))
        atomic_inc(&inode->i_dio_count);

    struct dio_submit sdio = {};
    struct buffer_head map_bh = {};
    sdio.blkbits = blkbits;
    sdio.blkfactor = i_blkbits - blkbits;
    sdio.block_in_file = offset >> blkbits;
    sdio.get_block = get_block;
    dio->end_io = end_io;
    sdio.submit_io = submit_io;
    sdio.final_block_in_bio = (sector_t)-1;
    sdio.next_block_for_io = (sector_t)-1;
    dio->iocb = iocb;
    spin_lock_init(&dio->bio_lock);
    dio->refcount = 1;
    sdio.iter = iter;
    sdio.final_block_in_request = (offset + count) >> blkbits;
    // The zeroed head and tail blocks may each need a page of their own.
    if (sdio.blkfactor)
        sdio.pages_in_io = 2;
    sdio.pages_in_io += iov_iter_npages(iter, INT_MAX);

    struct blk_plug plug;
    blk_start_plug(&plug);
    ssize_t retval = do_direct_IO(dio, &sdio, &map_bh);
    if (retval)
        dio_cleanup(dio, &sdio);
    // A hole in a write: what came before it was written directly; the
    // caller writes the rest through the page cache.
    if (retval == -ENOTBLK)
        retval = 0;
    dio_zero_block(dio, &sdio, 1, &map_bh);
    if (sdio.cur_page) {
        int err = dio_send_cur_page(dio, &sdio, map_bh.b_bdev ? map_bh.b_bdev : bdev);
        if (!retval)
            retval = err;
        put_page(sdio.cur_page);
        sdio.cur_page = nullptr;
    }
    if (sdio.bio)
        dio_bio_submit(dio, &sdio);
    blk_finish_plug(&plug);
    dio_cleanup(dio, &sdio);
    // Every block is mapped: buffered writers may go on.
    if (rw == READ && (dio->flags & DIO_LOCKING))
        inode_unlock(inode);

    bool queued = dio->is_async && retval == 0 && dio->result && (rw == READ || (size_t)dio->result == count);
    if (queued)
        retval = -EIOCBQUEUED;
    else
        dio_await_completion(dio);
    unsigned long irqflags;
    spin_lock_irqsave(&dio->bio_lock, irqflags);
    unsigned long remaining = --dio->refcount;
    spin_unlock_irqrestore(&dio->bio_lock, irqflags);
    // Every bio already finished: the caller gets the result at once.
    if (remaining == 0)
        return dio_complete(dio, offset, retval, false);
    BUG_ON(retval != -EIOCBQUEUED);
    return retval;
}

static int __init dio_init(void)
{
    dio_cache = kmem_cache_create("dio", sizeof(struct dio), 0, SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
    return 0;
}
device_initcall(dio_init);

}  // extern "C"
