// Bios: the unit of block I/O. Allocation from bio sets and vector classes,
// reference counting, completion and chaining, cloning, splitting,
// advancing, adding pages under the queue's limits, synchronous submission.
#include <vexlo/blkdev.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/writeback.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>

extern "C" {

#define BV(x, n) {.nr_vecs = x, .name = "biovec-" n, .slab = nullptr}
static struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
    BV(1, "1"), BV(4, "4"), BV(16, "16"), BV(64, "64"), BV(128, "128"), BV(BIO_MAX_PAGES, "256"),
};
#undef BV

struct bio_set *fs_bio_set;

// Bio slabs shared by sets of equal object size, under bio_slab_lock.
struct bio_slab {
    struct kmem_cache *slab;
    unsigned int slab_ref;
    unsigned int slab_size;
    char name[8];
};
static DEFINE_MUTEX(bio_slab_lock);
static struct bio_slab *bio_slabs;
static unsigned int bio_slab_nr, bio_slab_max;

static struct kmem_cache *bio_find_or_create_slab(unsigned int extra_size)
{
    unsigned int sz = sizeof(struct bio) + extra_size;
    struct kmem_cache *slab = nullptr;
    struct bio_slab *bslab = nullptr, *freed = nullptr;
    mutex_lock(&bio_slab_lock);
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        struct bio_slab *b = &bio_slabs[i];
        if (!b->slab && !freed)
            freed = b;
        else if (b->slab_size == sz) {
            slab = b->slab;
            b->slab_ref++;
            break;
        }
    }
    if (slab)
        goto out;
    if (bio_slab_nr == bio_slab_max && !freed) {
        unsigned new_max = bio_slab_max << 1;
        struct bio_slab *n = (struct bio_slab *)krealloc(bio_slabs, new_max * sizeof(struct bio_slab), GFP_KERNEL);
        if (!n)
            goto out;
        bio_slab_max = new_max;
        bio_slabs = n;
    }
    bslab = freed ? freed : &bio_slabs[bio_slab_nr++];
    snprintf(bslab->name, sizeof(bslab->name), "bio-%d", (int)(bslab - bio_slabs));
    slab = kmem_cache_create(bslab->name, sz, 128, SLAB_HWCACHE_ALIGN, nullptr);
    if (!slab)
        goto out;
    bslab->slab = slab;
    bslab->slab_ref = 1;
    bslab->slab_size = sz;
out:
    mutex_unlock(&bio_slab_lock);
    return slab;
}

static void bio_put_slab(struct bio_set *bs)
{
    struct bio_slab *bslab = nullptr;
    mutex_lock(&bio_slab_lock);
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        if (bs->bio_slab == bio_slabs[i].slab) {
            bslab = &bio_slabs[i];
            break;
        }
    }
    if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
        goto out;
    WARN_ON(!bslab->slab_ref);
    if (--bslab->slab_ref)
        goto out;
    kmem_cache_destroy(bslab->slab);
    bslab->slab = nullptr;
out:
    mutex_unlock(&bio_slab_lock);
}

unsigned int bvec_nr_vecs(unsigned short idx) { return bvec_slabs[idx].nr_vecs; }

void bvec_free(struct bio_set *bs, struct bio_vec *bv, unsigned int idx)
{
    BUG_ON(idx >= BIOVEC_NR_POOLS);
    if (idx == BIOVEC_NR_POOLS - 1)
        kmem_cache_free(bvec_slabs[idx].slab, bv);
    else if (idx >= 2)
        kmem_cache_free(bvec_slabs[idx].slab, bv);
}

struct bio_vec *bvec_alloc(gfp_t gfp, int nr, unsigned long *idx, struct bio_set *bs)
{
    switch (nr) {
    case 1: *idx = 0; break;
    case 2 ... 4: *idx = 1; break;
    case 5 ... 16: *idx = 2; break;
    case 17 ... 64: *idx = 3; break;
    case 65 ... 128: *idx = 4; break;
    case 129 ... BIO_MAX_PAGES: *idx = 5; break;
    default: return nullptr;
    }
    if (*idx < 2) // the small classes live inline in the bio
        *idx = 2;
    struct bio_vec *bvl = nullptr;
    if (*idx == BIOVEC_NR_POOLS - 1)
        return (struct bio_vec *)kmem_cache_alloc(bvec_slabs[*idx].slab, gfp);
    gfp_t g = (gfp & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NORETRY | __GFP_NOWARN;
    bvl = (struct bio_vec *)kmem_cache_alloc(bvec_slabs[*idx].slab, g);
    if (unlikely(!bvl && (gfp & __GFP_WAIT))) {
        *idx = BIOVEC_NR_POOLS - 1;
        bvl = (struct bio_vec *)kmem_cache_alloc(bvec_slabs[*idx].slab, gfp);
    }
    return bvl;
}

void bio_init(struct bio *bio)
{
    memset(bio, 0, sizeof(*bio));
    bio->bi_flags = 1u << BIO_UPTODATE;
    atomic_set(&bio->bi_remaining, 1);
    atomic_set(&bio->bi_cnt, 1);
}

void bio_reset(struct bio *bio)
{
    unsigned flags = bio->bi_flags & (~0u << BIO_RESET_BITS);
    memset(bio, 0, offsetof(struct bio, bi_max_vecs));
    bio->bi_flags = flags | (1u << BIO_UPTODATE);
    atomic_set(&bio->bi_remaining, 1);
}

static void bio_free(struct bio *bio)
{
    struct bio_set *bs = bio->bi_pool;
    if (bs) {
        if (bio_flagged(bio, BIO_OWNS_VEC))
            bvec_free(bs, bio->bi_io_vec, bio_get_pool_idx(bio));
        kmem_cache_free(bs->bio_slab, (char *)bio - bs->front_pad);
    } else {
        kfree(bio);
    }
}

void bio_put(struct bio *bio)
{
    BUG_ON(!atomic_read(&bio->bi_cnt));
    if (atomic_dec_and_test(&bio->bi_cnt))
        bio_free(bio);
}

// Hands the bios of this set that wait on the task's pending list to the
// set's rescuer, so an allocation that waits on the set's reserve cannot
// deadlock behind them.
static void punt_bios_to_rescuer(struct bio_set *bs)
{
    struct bio_list punt, nopunt;
    bio_list_init(&punt);
    bio_list_init(&nopunt);
    struct bio *bio;
    while ((bio = bio_list_pop(current->bio_list)))
        bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
    *current->bio_list = nopunt;
    spin_lock(&bs->rescue_lock);
    bio_list_merge(&bs->rescue_list, &punt);
    spin_unlock(&bs->rescue_lock);
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

static void bio_alloc_rescue(struct work_struct *work)
{
    struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
    for (;;) {
        spin_lock(&bs->rescue_lock);
        struct bio *bio = bio_list_pop(&bs->rescue_list);
        spin_unlock(&bs->rescue_lock);
        if (!bio)
            break;
        generic_make_request(bio);
    }
}

struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
    gfp_t saved = gfp_mask;
    unsigned front_pad, inline_vecs;
    unsigned long idx = BIO_POOL_NONE;
    struct bio_vec *bvl = nullptr;
    void *p;
    if (!bs) {
        if (nr_iovecs > 1024)
            return nullptr;
        p = kmalloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec), gfp_mask);
        front_pad = 0;
        inline_vecs = nr_iovecs;
    } else {
        if (WARN_ON_ONCE(!bs->has_bvec_pool && nr_iovecs > 0))
            return nullptr;
        if (current->bio_list && !bio_list_empty(current->bio_list))
            gfp_mask &= ~__GFP_WAIT;
        p = kmem_cache_alloc(bs->bio_slab, gfp_mask);
        if (!p && gfp_mask != saved) {
            punt_bios_to_rescuer(bs);
            gfp_mask = saved;
            p = kmem_cache_alloc(bs->bio_slab, gfp_mask);
        }
        front_pad = bs->front_pad;
        inline_vecs = BIO_INLINE_VECS;
    }
    if (unlikely(!p))
        return nullptr;
    struct bio *bio = (struct bio *)((char *)p + front_pad);
    bio_init(bio);
    if (nr_iovecs > (int)inline_vecs) {
        bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs);
        if (!bvl && gfp_mask != saved) {
            punt_bios_to_rescuer(bs);
            gfp_mask = saved;
            bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs);
        }
        if (unlikely(!bvl)) {
            kmem_cache_free(bs->bio_slab, p);
            return nullptr;
        }
        bio->bi_flags |= 1u << BIO_OWNS_VEC;
    } else if (nr_iovecs) {
        bvl = bio->bi_inline_vecs;
    }
    bio->bi_pool = bs;
    bio->bi_flags |= idx << BIO_POOL_OFFSET;
    if (!bs)
        bio->bi_max_vecs = nr_iovecs;
    else if (idx != BIO_POOL_NONE)
        bio->bi_max_vecs = bvec_nr_vecs(idx);
    else
        bio->bi_max_vecs = nr_iovecs ? BIO_INLINE_VECS : 0;
    bio->bi_io_vec = bvl;
    return bio;
}

static struct bio_set *__bioset_create(unsigned int pool_size, unsigned int front_pad, bool create_bvec_pool)
{
    struct bio_set *bs = (struct bio_set *)kzalloc(sizeof(*bs), GFP_KERNEL);
    if (!bs)
        return nullptr;
    bs->front_pad = front_pad;
    spin_lock_init(&bs->rescue_lock);
    bio_list_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_alloc_rescue);
    bs->bio_slab = bio_find_or_create_slab(front_pad + BIO_INLINE_VECS * sizeof(struct bio_vec));
    if (!bs->bio_slab) {
        kfree(bs);
        return nullptr;
    }
    bs->has_bvec_pool = create_bvec_pool;
    bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
    if (!bs->rescue_workqueue) {
        bioset_free(bs);
        return nullptr;
    }
    return bs;
}

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
    return __bioset_create(pool_size, front_pad, true);
}
struct bio_set *bioset_create_nobvec(unsigned int pool_size, unsigned int front_pad)
{
    return __bioset_create(pool_size, front_pad, false);
}

void bioset_free(struct bio_set *bs)
{
    if (bs->rescue_workqueue)
        destroy_workqueue(bs->rescue_workqueue);
    bio_put_slab(bs);
    kfree(bs);
}

void bio_chain_endio(struct bio *bio, int error)
{
    bio_endio((struct bio *)bio->bi_private, error);
    bio_put(bio);
}

void bio_endio(struct bio *bio, int error)
{
    while (bio) {
        BUG_ON(atomic_read(&bio->bi_remaining) <= 0);
        if (error)
            bio_clear_flag(bio, BIO_UPTODATE);
        else if (!bio_flagged(bio, BIO_UPTODATE))
            error = -EIO;
        if (!atomic_dec_and_test(&bio->bi_remaining))
            return;
        // Chains complete their parents in this loop, not by recursion, so
        // a long chain cannot overflow the stack.
        if (bio->bi_end_io == bio_chain_endio) {
            struct bio *parent = (struct bio *)bio->bi_private;
            bio_put(bio);
            bio = parent;
        } else {
            if (bio->bi_end_io)
                bio->bi_end_io(bio, error);
            bio = nullptr;
        }
    }
}

void bio_endio_nodec(struct bio *bio, int error)
{
    atomic_inc(&bio->bi_remaining);
    bio_endio(bio, error);
}

void bio_chain(struct bio *bio, struct bio *parent)
{
    BUG_ON(bio->bi_private || bio->bi_end_io);
    bio->bi_private = parent;
    bio->bi_end_io = bio_chain_endio;
    atomic_inc(&parent->bi_remaining);
}

static void __bio_clone_fast(struct bio *bio, struct bio *bio_src)
{
    BUG_ON(bio->bi_pool && bio_get_pool_idx(bio) != BIO_POOL_NONE);
    bio->bi_bdev = bio_src->bi_bdev;
    bio_set_flag(bio, BIO_CLONED);
    bio->bi_rw = bio_src->bi_rw;
    bio->bi_iter = bio_src->bi_iter;
    bio->bi_io_vec = bio_src->bi_io_vec;
}

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs)
{
    struct bio *b = bio_alloc_bioset(gfp, 0, bs);
    if (!b)
        return nullptr;
    __bio_clone_fast(b, bio);
    return b;
}

static int bio_segments(struct bio *bio)
{
    if (bio->bi_rw & REQ_DISCARD)
        return 1;
    if (bio->bi_rw & REQ_WRITE_SAME)
        return 1;
    int n = 0;
    struct bio_vec bv;
    struct bvec_iter it;
    bio_for_each_segment(bv, bio, it) n++;
    return n;
}

struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp, struct bio_set *bs)
{
    struct bio *bio = bio_alloc_bioset(gfp, bio_segments(bio_src), bs);
    if (!bio)
        return nullptr;
    bio->bi_bdev = bio_src->bi_bdev;
    bio->bi_rw = bio_src->bi_rw;
    bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
    bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;
    if (bio->bi_rw & REQ_DISCARD)
        return bio;
    if (bio->bi_rw & REQ_WRITE_SAME) {
        bio->bi_io_vec[bio->bi_vcnt++] = bio_src->bi_io_vec[0];
        return bio;
    }
    struct bio_vec bv;
    struct bvec_iter it;
    bio_for_each_segment(bv, bio_src, it) bio->bi_io_vec[bio->bi_vcnt++] = bv;
    return bio;
}

void bio_advance(struct bio *bio, unsigned bytes)
{
    bio->bi_iter.bi_sector += bytes >> 9;
    if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) {
        bio->bi_iter.bi_size -= min(bytes, bio->bi_iter.bi_size);
        return;
    }
    if (WARN_ONCE(bytes > bio->bi_iter.bi_size, "Attempted to advance past end of bvec iter\n"))
        bytes = bio->bi_iter.bi_size;
    bvec_iter_advance(bio->bi_io_vec, &bio->bi_iter, bytes);
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
    BUG_ON(sectors <= 0);
    BUG_ON(sectors >= (int)bio_sectors(bio));
    struct bio *split = (bio->bi_rw & REQ_DISCARD) ? bio_clone_bioset(bio, gfp, bs) : bio_clone_fast(bio, gfp, bs);
    if (!split)
        return nullptr;
    split->bi_iter.bi_size = sectors << 9;
    bio_advance(bio, split->bi_iter.bi_size);
    return split;
}

void bio_trim(struct bio *bio, int offset, int size)
{
    size <<= 9;
    if (offset == 0 && size == (int)bio->bi_iter.bi_size)
        return;
    bio_clear_flag(bio, BIO_SEG_VALID_BIT);
    bio_advance(bio, offset << 9);
    bio->bi_iter.bi_size = size;
}

int bio_get_nr_vecs(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    int nr = min_t(unsigned, queue_max_segments(q), BIO_MAX_PAGES);
    int by_size = queue_max_sectors(q) / (PAGE_SIZE >> 9) + 1;
    return min(nr, by_size);
}

int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
    if (!bio_flagged(bio, BIO_SEG_VALID_BIT))
        blk_recount_segments(q, bio);
    return bio->bi_phys_segments;
}

static int __bio_add_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned len,
                          unsigned offset, unsigned max_sectors)
{
    if (unlikely(bio_flagged(bio, BIO_CLONED)))
        return 0;
    if (((bio->bi_iter.bi_size + len) >> 9) > max_sectors)
        return 0;
    // A piece that continues the last segment in the same page grows it.
    if (bio->bi_vcnt > 0) {
        struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
        if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
            prev->bv_len += len;
            bio->bi_iter.bi_size += len;
            return len;
        }
    }
    if (bio->bi_vcnt >= bio->bi_max_vecs)
        return 0;
    if (bio_flagged(bio, BIO_SEG_VALID_BIT) && bio->bi_phys_segments >= queue_max_segments(q))
        return 0;
    struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
    bv->bv_page = page;
    bv->bv_len = len;
    bv->bv_offset = offset;
    bio->bi_vcnt++;
    bio->bi_phys_segments++;
    bio->bi_iter.bi_size += len;
    return len;
}

int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    return __bio_add_page(q, bio, page, len, offset, queue_max_hw_sectors(q));
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    struct request_queue *q = bdev_get_queue(bio->bi_bdev);
    unsigned max = queue_max_sectors(q);
    if (!max)
        max = BLK_DEF_MAX_SECTORS;
    return __bio_add_page(q, bio, page, len, offset, max);
}

struct submit_bio_ret {
    struct completion event;
    int error;
};

static void submit_bio_wait_endio(struct bio *bio, int error)
{
    struct submit_bio_ret *ret = (struct submit_bio_ret *)bio->bi_private;
    ret->error = error;
    complete(&ret->event);
}

int submit_bio_wait(int rw, struct bio *bio)
{
    struct submit_bio_ret ret;
    rw |= REQ_SYNC;
    init_completion(&ret.event);
    ret.error = 0;
    bio->bi_private = &ret;
    bio->bi_end_io = submit_bio_wait_endio;
    submit_bio(rw, bio);
    wait_for_completion_io(&ret.event);
    return ret.error;
}

void zero_fill_bio(struct bio *bio)
{
    struct bio_vec bv;
    struct bvec_iter it;
    bio_for_each_segment(bv, bio, it)
    {
        memset((char *)page_address(bv.bv_page) + bv.bv_offset, 0, bv.bv_len);
        flush_dcache_page(bv.bv_page);
    }
}

void bio_flush_dcache_pages(struct bio *bio)
{
    struct bio_vec bv;
    struct bvec_iter it;
    bio_for_each_segment(bv, bio, it) flush_dcache_page(bv.bv_page);
}

void bio_copy_data(struct bio *dst, struct bio *src)
{
    struct bvec_iter si = src->bi_iter, di = dst->bi_iter;
    for (;;) {
        if (!si.bi_size) {
            src = src->bi_next;
            if (!src)
                break;
            si = src->bi_iter;
        }
        if (!di.bi_size) {
            dst = dst->bi_next;
            if (!dst)
                break;
            di = dst->bi_iter;
        }
        struct bio_vec s = bvec_iter_bvec(src->bi_io_vec, si);
        struct bio_vec d = bvec_iter_bvec(dst->bi_io_vec, di);
        unsigned bytes = min(s.bv_len, d.bv_len);
        memcpy((char *)page_address(d.bv_page) + d.bv_offset, (char *)page_address(s.bv_page) + s.bv_offset,
               bytes);
        bvec_iter_advance(src->bi_io_vec, &si, bytes);
        bvec_iter_advance(dst->bi_io_vec, &di, bytes);
    }
}

int bio_alloc_pages(struct bio *bio, gfp_t gfp)
{
    int i;
    struct bio_vec *bv;
    bio_for_each_segment_all(bv, bio, i)
    {
        bv->bv_page = alloc_page(gfp);
        if (!bv->bv_page) {
            while (--bv >= bio->bi_io_vec)
                __free_page(bv->bv_page);
            return -ENOMEM;
        }
    }
    return 0;
}

void bio_set_pages_dirty(struct bio *bio)
{
    int i;
    struct bio_vec *bv;
    bio_for_each_segment_all(bv, bio, i)
    {
        struct page *page = bv->bv_page;
        if (page && !PageCompound(page))
            set_page_dirty_lock(page);
    }
}

// After a direct read the pages that are not dirty any more (writeback
// cleaned them while the read ran) must be dirtied again so the data read
// into them is not lost; that takes page locks, so it is left to process
// context. Pages already dirty are released at once.
static void bio_release_pages_dirtied(struct bio *bio)
{
    int i;
    struct bio_vec *bv;
    bio_for_each_segment_all(bv, bio, i)
    {
        struct page *page = bv->bv_page;
        if (!page)
            continue;
        if (!PageCompound(page))
            set_page_dirty_lock(page);
        put_page(page);
    }
    bio_put(bio);
}

static DEFINE_SPINLOCK(bio_dirty_lock);
static struct bio *bio_dirty_list;  // chained through bi_private, under bio_dirty_lock

static void bio_dirty_fn(struct work_struct *work)
{
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    struct bio *bio = bio_dirty_list;
    bio_dirty_list = nullptr;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    while (bio) {
        struct bio *next = (struct bio *)bio->bi_private;
        bio_release_pages_dirtied(bio);
        bio = next;
    }
}

static struct work_struct bio_dirty_work;  // set up in init_bio

void bio_check_pages_dirty(struct bio *bio)
{
    int i, left = 0;
    struct bio_vec *bv;
    bio_for_each_segment_all(bv, bio, i)
    {
        struct page *page = bv->bv_page;
        if (PageDirty(page) || PageCompound(page)) {
            put_page(page);
            bv->bv_page = nullptr;
        } else {
            left++;
        }
    }
    if (!left) {
        bio_put(bio);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    bio->bi_private = bio_dirty_list;
    bio_dirty_list = bio;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    schedule_work(&bio_dirty_work);
}

static int __init init_bio(void)
{
    INIT_WORK(&bio_dirty_work, bio_dirty_fn);
    bio_slab_max = 2;
    bio_slab_nr = 0;
    bio_slabs = (struct bio_slab *)kzalloc(bio_slab_max * sizeof(struct bio_slab), GFP_KERNEL);
    if (!bio_slabs)
        panic("bio: can't allocate bios\n");
    for (int i = 2; i < BIOVEC_NR_POOLS; i++) {
        struct biovec_slab *bvs = &bvec_slabs[i];
        bvs->slab = kmem_cache_create(bvs->name, bvs->nr_vecs * sizeof(struct bio_vec), 0,
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    }
    fs_bio_set = bioset_create(BIO_POOL_SIZE, 0);
    if (!fs_bio_set)
        panic("bio: can't allocate bios\n");
    return 0;
}
subsys_initcall(init_bio);

}  // extern "C"
