// Data of pass-through commands: bios over a caller's buffer, pinned in
// place when it is aligned or copied through bounce pages, and the
// decisions that attach such a buffer to a request.
#include <vexlo/blkdev.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <asm/uaccess.h>
#include <vexlo/uio.h>
#include <vexlo/writeback.h>

#include "blk.h"

// What a copied user buffer needs at completion: where the data goes back.
#define iov_for_each(iov, iter, start)                                                   \
    for (iter = (start); (iter).count && ((iov = iov_iter_iovec(&(iter))), 1); \
         iov_iter_advance(&(iter), (iov).iov_len))

static inline struct iovec iov_iter_iovec(const struct iov_iter *iter)
{
    struct iovec r;
    r.iov_base = (char *)iter->iov->iov_base + iter->iov_offset;
    r.iov_len = min(iter->count, iter->iov->iov_len - iter->iov_offset);
    return r;
}

struct bio_map_data {
    int is_our_pages;
    struct iov_iter iter;
    struct iovec iov[];
};

static struct bio_map_data *bio_alloc_map_data(unsigned int iov_count, gfp_t gfp_mask)
{
    if (iov_count > UIO_MAXIOV)
        return nullptr;
    return (struct bio_map_data *)kmalloc(sizeof(struct bio_map_data) + sizeof(struct iovec) * iov_count,
                                          gfp_mask);
}

static int bio_copy_from_iter(struct bio *bio, struct iov_iter i)
{
    struct bio_vec *bvec;
    int j;
    bio_for_each_segment_all(bvec, bio, j) {
        size_t ret = copy_page_from_iter(bvec->bv_page, bvec->bv_offset, bvec->bv_len, &i);
        if (!iov_iter_count(&i))
            break;
        if (ret < bvec->bv_len)
            return -EFAULT;
    }
    return 0;
}

static int bio_copy_to_iter(struct bio *bio, struct iov_iter iter)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        size_t ret = copy_page_to_iter(bvec->bv_page, bvec->bv_offset, bvec->bv_len, &iter);
        if (!iov_iter_count(&iter))
            break;
        if (ret < bvec->bv_len)
            return -EFAULT;
    }
    return 0;
}

static void bio_free_pages(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) __free_page(bvec->bv_page);
}

extern "C" {

int bio_uncopy_user(struct bio *bio)
{
    auto *bmd = (struct bio_map_data *)bio->bi_private;
    int ret = 0;
    if (!bio_flagged(bio, BIO_NULL_MAPPED)) {
        // An orphaned request completing in a worker has nowhere to copy.
        if (!current->mm)
            ret = -EINTR;
        else if (bio_data_dir(bio) == READ)
            ret = bio_copy_to_iter(bio, bmd->iter);
        if (bmd->is_our_pages)
            bio_free_pages(bio);
    }
    kfree(bmd);
    bio_put(bio);
    return ret;
}

struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct iov_iter *iter,
                              gfp_t gfp_mask)
{
    struct page *page;
    struct bio *bio;
    int i, ret;
    int nr_pages = 0;
    unsigned int len = iter->count;
    unsigned int offset = map_data ? map_data->offset & ~PAGE_MASK : 0;
    for (i = 0; i < (int)iter->nr_segs; i++) {
        unsigned long uaddr = (unsigned long)iter->iov[i].iov_base;
        unsigned long end = (uaddr + iter->iov[i].iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long start = uaddr >> PAGE_SHIFT;
        if (end < start)
            return (struct bio *)ERR_PTR(-EINVAL);
        nr_pages += end - start;
    }
    if (offset)
        nr_pages++;
    struct bio_map_data *bmd = bio_alloc_map_data(iter->nr_segs, gfp_mask);
    if (!bmd)
        return (struct bio *)ERR_PTR(-ENOMEM);
    // The caller's iterator may be on its stack: keep a copy of it and of
    // its segments for the copy back.
    bmd->is_our_pages = map_data ? 0 : 1;
    memcpy(bmd->iov, iter->iov, sizeof(struct iovec) * iter->nr_segs);
    iov_iter_init(&bmd->iter, iter->type, bmd->iov, iter->nr_segs, iter->count);
    ret = -ENOMEM;
    bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        goto out_bmd;
    if (iter->type & WRITE)
        bio->bi_rw |= REQ_WRITE;
    ret = 0;
    if (map_data) {
        nr_pages = 1 << map_data->page_order;
        i = map_data->offset / PAGE_SIZE;
    }
    while (len) {
        unsigned int bytes = PAGE_SIZE;
        bytes -= offset;
        if (bytes > len)
            bytes = len;
        if (map_data) {
            if (i == map_data->nr_entries * nr_pages) {
                ret = -ENOMEM;
                break;
            }
            page = map_data->pages[i / nr_pages];
            page += (i % nr_pages);
            i++;
        } else {
            page = alloc_page(q->bounce_gfp | gfp_mask);
            if (!page) {
                ret = -ENOMEM;
                break;
            }
        }
        if (bio_add_pc_page(q, bio, page, bytes, offset) < (int)bytes) {
            if (!map_data)
                __free_page(page);
            break;
        }
        len -= bytes;
        offset = 0;
    }
    if (ret)
        goto cleanup;
    if (((iter->type & WRITE) && (!map_data || !map_data->null_mapped)) || (map_data && map_data->from_user)) {
        ret = bio_copy_from_iter(bio, *iter);
        if (ret)
            goto cleanup;
    }
    bio->bi_private = bmd;
    return bio;
cleanup:
    if (!map_data)
        bio_free_pages(bio);
    bio_put(bio);
out_bmd:
    kfree(bmd);
    return (struct bio *)ERR_PTR(ret);
}

struct bio *bio_map_user_iov(struct request_queue *q, const struct iov_iter *iter, gfp_t gfp_mask)
{
    int j;
    int nr_pages = 0;
    struct page **pages;
    struct bio *bio;
    int cur_page = 0;
    int ret, offset;
    struct iov_iter i;
    struct iovec iov;
    if (!iter_is_iovec(iter))
        return (struct bio *)ERR_PTR(-EINVAL);
    iov_for_each(iov, i, *iter) {
        unsigned long uaddr = (unsigned long)iov.iov_base;
        unsigned long len = iov.iov_len;
        unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long start = uaddr >> PAGE_SHIFT;
        if (end < start)
            return (struct bio *)ERR_PTR(-EINVAL);
        nr_pages += end - start;
        // Direct transfers need the device's alignment.
        if (uaddr & queue_dma_alignment(q))
            return (struct bio *)ERR_PTR(-EINVAL);
    }
    if (!nr_pages)
        return (struct bio *)ERR_PTR(-EINVAL);
    bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        return (struct bio *)ERR_PTR(-ENOMEM);
    ret = -ENOMEM;
    pages = (struct page **)kcalloc(nr_pages, sizeof(struct page *), gfp_mask);
    if (!pages)
        goto out;
    iov_for_each(iov, i, *iter) {
        unsigned long uaddr = (unsigned long)iov.iov_base;
        unsigned long len = iov.iov_len;
        unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long start = uaddr >> PAGE_SHIFT;
        const int local_nr_pages = end - start;
        const int page_limit = cur_page + local_nr_pages;
        ret = get_user_pages_fast(uaddr, local_nr_pages, (iter->type & WRITE) != WRITE, &pages[cur_page]);
        if (ret < local_nr_pages) {
            // Let go of what this segment pinned; the bio holds the rest.
            for (j = cur_page; j < cur_page + ret; j++)
                put_page(pages[j]);
            ret = -EFAULT;
            goto out_unmap;
        }
        offset = offset_in_page(uaddr);
        for (j = cur_page; j < page_limit; j++) {
            unsigned int bytes = PAGE_SIZE - offset;
            if (len <= 0)
                break;
            if (bytes > len)
                bytes = len;
            // The queue takes no more: the rest of this segment is let go.
            if (bio_add_pc_page(q, bio, pages[j], bytes, offset) < (int)bytes)
                break;
            len -= bytes;
            offset = 0;
        }
        cur_page = j;
        while (j < page_limit)
            put_page(pages[j++]);
    }
    kfree(pages);
    if (iter->type & WRITE)
        bio->bi_rw |= REQ_WRITE;
    bio_set_flag(bio, BIO_USER_MAPPED);
    // The completion may drop one reference; the unmap needs the bio.
    bio_get(bio);
    return bio;
out_unmap:
    // Earlier segments' pages the queue refused were let go already and
    // their slots reused: only the bio's own pages are still held.
    {
        struct bio_vec *bvec;
        bio_for_each_segment_all(bvec, bio, j) put_page(bvec->bv_page);
    }
out:
    kfree(pages);
    bio_put(bio);
    return (struct bio *)ERR_PTR(ret);
}

void bio_unmap_user(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    // Data the device read into the pages makes them dirty.
    bio_for_each_segment_all(bvec, bio, i) {
        if (bio_data_dir(bio) == READ)
            set_page_dirty_lock(bvec->bv_page);
        put_page(bvec->bv_page);
    }
    bio_put(bio);
    bio_put(bio);
}

static void bio_map_kern_endio(struct bio *bio, int err) { bio_put(bio); }

struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
    unsigned long kaddr = (unsigned long)data;
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    const int nr_pages = end - start;
    int offset = offset_in_page(kaddr);
    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        return (struct bio *)ERR_PTR(-ENOMEM);
    for (int i = 0; i < nr_pages; i++) {
        unsigned int bytes = PAGE_SIZE - offset;
        if (len <= 0)
            break;
        if (bytes > len)
            bytes = len;
        // No partial mappings of kernel buffers.
        if (bio_add_pc_page(q, bio, virt_to_page(data), bytes, offset) < (int)bytes) {
            bio_put(bio);
            return (struct bio *)ERR_PTR(-EINVAL);
        }
        data = (char *)data + bytes;
        len -= bytes;
        offset = 0;
    }
    bio->bi_end_io = bio_map_kern_endio;
    return bio;
}

static void bio_copy_kern_endio(struct bio *bio, int err)
{
    bio_free_pages(bio);
    bio_put(bio);
}

static void bio_copy_kern_endio_read(struct bio *bio, int err)
{
    char *p = (char *)bio->bi_private;
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        memcpy(p, page_address(bvec->bv_page), bvec->bv_len);
        p += bvec->bv_len;
    }
    bio_copy_kern_endio(bio, err);
}

struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading)
{
    unsigned long kaddr = (unsigned long)data;
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    char *p = (char *)data;
    if (end < start)
        return (struct bio *)ERR_PTR(-EINVAL);
    int nr_pages = end - start;
    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        return (struct bio *)ERR_PTR(-ENOMEM);
    while (len) {
        unsigned int bytes = PAGE_SIZE;
        if (bytes > len)
            bytes = len;
        struct page *page = alloc_page(q->bounce_gfp | gfp_mask);
        if (!page) {
            bio_free_pages(bio);
            bio_put(bio);
            return (struct bio *)ERR_PTR(-ENOMEM);
        }
        if (!reading)
            memcpy(page_address(page), p, bytes);
        if (bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
            __free_page(page);
            break;
        }
        len -= bytes;
        p += bytes;
    }
    if (reading) {
        bio->bi_end_io = bio_copy_kern_endio_read;
        bio->bi_private = data;
    } else {
        bio->bi_end_io = bio_copy_kern_endio;
        bio->bi_rw |= REQ_WRITE;
    }
    return bio;
}

/* ---- attaching buffers to requests ---- */

static int __blk_rq_unmap_user(struct bio *bio)
{
    int ret = 0;
    if (bio) {
        if (bio_flagged(bio, BIO_USER_MAPPED))
            bio_unmap_user(bio);
        else
            ret = bio_uncopy_user(bio);
    }
    return ret;
}

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                        const struct iov_iter *iter, gfp_t gfp_mask)
{
    bool copy = false;
    unsigned long align = q ? q->dma_pad_mask | queue_dma_alignment(q) : 511;
    if (!iter || !iter->count)
        return -EINVAL;
    if (iter_is_iovec(iter)) {
        struct iovec iov;
        struct iov_iter i;
        align = q ? queue_dma_alignment(q) : 511;
        // Every segment is looked at, even after an unaligned one.
        iov_for_each(iov, i, *iter) {
            unsigned long uaddr = (unsigned long)iov.iov_base;
            if (!iov.iov_len)
                return -EINVAL;
            if (uaddr & align)
                copy = true;
        }
    }
    if (copy || (q && (iter->count & q->dma_pad_mask)) || map_data)
        copy = true;
    struct bio *bio;
    if (copy)
        bio = bio_copy_user_iov(q, map_data, iter, gfp_mask);
    else
        bio = bio_map_user_iov(q, iter, gfp_mask);
    if (IS_ERR(bio))
        return PTR_ERR(bio);
    if (map_data && map_data->null_mapped)
        bio_set_flag(bio, BIO_NULL_MAPPED);
    if (bio->bi_iter.bi_size != iter->count) {
        // A short mapping: complete and undo it, keeping the bio for the undo.
        bio_get(bio);
        bio_endio(bio, 0);
        __blk_rq_unmap_user(bio);
        return -EINVAL;
    }
    if (!bio_flagged(bio, BIO_USER_MAPPED))
        rq->cmd_flags |= REQ_COPY_USER;
    bio_get(bio);
    blk_rq_bio_prep(q, rq, bio);
    return 0;
}

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp_mask)
{
    struct iovec iov;
    struct iov_iter i;
    int ret = import_single_range(rq_data_dir(rq), ubuf, len, &iov, &i);
    if (unlikely(ret < 0))
        return ret;
    return blk_rq_map_user_iov(q, rq, map_data, &i, gfp_mask);
}

int blk_rq_unmap_user(struct bio *bio)
{
    int ret = 0, ret2;
    while (bio) {
        struct bio *mapped_bio = bio;
        if (unlikely(bio_flagged(bio, BIO_BOUNCED)))
            mapped_bio = (struct bio *)bio->bi_private;
        ret2 = __blk_rq_unmap_user(mapped_bio);
        if (ret2 && !ret)
            ret = ret2;
        mapped_bio = bio;
        bio = bio->bi_next;
        bio_put(mapped_bio);
    }
    return ret;
}

// Whether the buffer lies on the current task's kernel stack.
static bool object_is_on_stack(const void *obj)
{
    const char *stack = (const char *)current->stack;
    return (const char *)obj >= stack && (const char *)obj < stack + THREAD_SIZE;
}

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
    int reading = rq_data_dir(rq) == READ;
    unsigned long addr = (unsigned long)kbuf;
    if (len > (queue_max_hw_sectors(q) << 9))
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;
    // Unaligned buffers and buffers on the stack go through bounce pages.
    int do_copy = ((addr | len) & (queue_dma_alignment(q) | q->dma_pad_mask)) || object_is_on_stack(kbuf);
    struct bio *bio;
    if (do_copy)
        bio = bio_copy_kern(q, kbuf, len, gfp_mask, reading);
    else
        bio = bio_map_kern(q, kbuf, len, gfp_mask);
    if (IS_ERR(bio))
        return PTR_ERR(bio);
    if (!reading)
        bio->bi_rw |= REQ_WRITE;
    if (do_copy)
        rq->cmd_flags |= REQ_COPY_USER;
    int ret = blk_rq_append_bio(q, rq, bio);
    if (unlikely(ret)) {
        bio_put(bio);
        return ret;
    }
    return 0;
}

}  // extern "C"
