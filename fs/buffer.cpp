// Buffer heads and the buffer cache: block-sized pieces of page-cache
// pages, the per-processor lookup cache, reading and writing device blocks,
// and the page-level helpers that read and write pages through buffers.
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/cpu.h>
#include <asm/processor.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/writeback.h>

static inline struct address_space *page_as(struct page *page) { return (struct address_space *)page->mapping; }

extern "C" {

static struct kmem_cache *bh_cachep;
static int max_buffer_heads;
int buffer_heads_over_limit;

struct bh_accounting {
    int nr;
    int ratelimit;
};
static DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

#define BH_LRU_SIZE 16
struct bh_lru {
    struct buffer_head *bhs[BH_LRU_SIZE];
};
static DEFINE_PER_CPU(struct bh_lru, bh_lrus);

static void recalc_bh_state(void)
{
    if (this_cpu_ptr(&bh_accounting)->ratelimit++ < 4096)
        return;
    __this_cpu_write(bh_accounting.ratelimit, 0);
    int tot = 0, i;
    for_each_online_cpu(i) tot += per_cpu(bh_accounting, i).nr;
    buffer_heads_over_limit = (tot > max_buffer_heads);
}

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
    struct buffer_head *ret = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp_flags);
    if (ret) {
        INIT_LIST_HEAD(&ret->b_assoc_buffers);
        preempt_disable();
        this_cpu_ptr(&bh_accounting)->nr++;
        recalc_bh_state();
        preempt_enable();
    }
    return ret;
}

void free_buffer_head(struct buffer_head *bh)
{
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cachep, bh);
    preempt_disable();
    this_cpu_ptr(&bh_accounting)->nr--;
    recalc_bh_state();
    preempt_enable();
}

void touch_buffer(struct buffer_head *bh) { mark_page_accessed(bh->b_page); }

void __lock_buffer(struct buffer_head *bh)
{
    out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(struct buffer_head *bh)
{
    clear_bit_unlock(BH_Lock, &bh->b_state);
    smp_mb__after_atomic();
    wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(struct buffer_head *bh)
{
    out_of_line_wait_on_bit(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int bh_uptodate_or_lock(struct buffer_head *bh)
{
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        if (!buffer_uptodate(bh))
            return 0;
        unlock_buffer(bh);
    }
    return 1;
}

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
    bh->b_page = page;
    BUG_ON(offset >= PAGE_SIZE);
    bh->b_data = (char *)page_address(page) + offset;
}

void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *private_)
{
    bh->b_end_io = handler;
    bh->b_private = private_;
}

static void buffer_io_error(struct buffer_head *bh, const char *msg)
{
    char b[BDEVNAME_SIZE];
    if (!test_bit(BH_Quiet, &bh->b_state))
        printk_ratelimited(KERN_ERR "Buffer I/O error on dev %s, logical block %llu%s\n", bdevname(bh->b_bdev, b),
                           (unsigned long long)bh->b_blocknr, msg);
}

static void __end_buffer_read_notouch(struct buffer_head *bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
    __end_buffer_read_notouch(bh, uptodate);
    put_bh(bh);
}

void end_buffer_read_nobh(struct buffer_head *bh, int uptodate) { __end_buffer_read_notouch(bh, uptodate); }

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

// The head buffer's uptodate-lock bit serialises the completions of all
// buffers of one page, which may run on both processors at once.
static unsigned long bh_uptodate_lock(struct buffer_head *first)
{
    unsigned long flags;
    local_irq_save(flags);
    while (test_and_set_bit_lock(BH_Uptodate_Lock, &first->b_state))
        cpu_relax();
    return flags;
}

static void bh_uptodate_unlock(struct buffer_head *first, unsigned long flags)
{
    clear_bit_unlock(BH_Uptodate_Lock, &first->b_state);
    local_irq_restore(flags);
}

static void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));
    struct page *page = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        buffer_io_error(bh, ", async page read");
        SetPageError(page);
    }
    struct buffer_head *first = page_buffers(page);
    unsigned long flags = bh_uptodate_lock(first);
    clear_buffer_async_read(bh);
    unlock_buffer(bh);
    int page_uptodate = 1;
    struct buffer_head *tmp = bh;
    do {
        if (!buffer_uptodate(tmp))
            page_uptodate = 0;
        if (buffer_async_read(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            bh_uptodate_unlock(first, flags);
            return;
        }
        tmp = tmp->b_this_page;
    } while (tmp != bh);
    bh_uptodate_unlock(first, flags);
    if (page_uptodate && !PageError(page))
        SetPageUptodate(page);
    unlock_page(page);
}

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));
    struct page *page = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost async page write");
        set_bit(AS_EIO, &page_as(page)->flags);
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageError(page);
    }
    struct buffer_head *first = page_buffers(page);
    unsigned long flags = bh_uptodate_lock(first);
    clear_buffer_async_write(bh);
    unlock_buffer(bh);
    struct buffer_head *tmp = bh->b_this_page;
    while (tmp != bh) {
        if (buffer_async_write(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            bh_uptodate_unlock(first, flags);
            return;
        }
        tmp = tmp->b_this_page;
    }
    bh_uptodate_unlock(first, flags);
    end_page_writeback(page);
}

static void mark_buffer_async_read(struct buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_read;
    set_buffer_async_read(bh);
}

void mark_buffer_async_write(struct buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_write;
    set_buffer_async_write(bh);
}

/* ---- page rings ---- */

struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
    struct buffer_head *bh, *head;
    long offset;
    if (size > PAGE_SIZE)
        return nullptr;
try_again:
    head = nullptr;
    offset = PAGE_SIZE;
    while ((offset -= size) >= 0) {
        bh = alloc_buffer_head(GFP_NOFS);
        if (!bh)
            goto no_grow;
        bh->b_this_page = head;
        bh->b_blocknr = -1;
        head = bh;
        bh->b_size = size;
        set_bh_page(bh, page, offset);
    }
    return head;
no_grow:
    while (head) {
        bh = head;
        head = head->b_this_page;
        free_buffer_head(bh);
    }
    if (!retry)
        return nullptr;
    wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
    yield();
    goto try_again;
}

static inline void attach_page_buffers(struct page *page, struct buffer_head *head)
{
    get_page(page);
    SetPagePrivate(page);
    set_page_private(page, (unsigned long)head);
}

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
    struct buffer_head *bh, *head, *tail;
    head = alloc_page_buffers(page, blocksize, 1);
    bh = head;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    tail->b_this_page = head;
    spinlock_t *lock = page_as(page) ? &page_as(page)->private_lock : nullptr;
    if (lock)
        spin_lock(lock);
    if (PageUptodate(page) || PageDirty(page)) {
        bh = head;
        do {
            if (PageDirty(page))
                set_buffer_dirty(bh);
            if (PageUptodate(page))
                set_buffer_uptodate(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    attach_page_buffers(page, head);
    if (lock)
        spin_unlock(lock);
}

static struct buffer_head *create_page_buffers(struct page *page, struct inode *inode, unsigned int b_state)
{
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        create_empty_buffers(page, 1 << inode->i_blkbits, b_state);
    return page_buffers(page);
}

/* ---- the block device cache ---- */

static struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block)
{
    struct inode *bd_inode = bdev->bd_inode;
    struct address_space *bd_mapping = bd_inode->i_mapping;
    struct buffer_head *ret = nullptr, *bh, *head;
    unsigned long index = block >> (PAGE_SHIFT - bd_inode->i_blkbits);
    int all_mapped = 1;
    struct page *page = find_get_page(bd_mapping, index);
    if (!page)
        return nullptr;
    mark_page_accessed(page);
    spin_lock(&bd_mapping->private_lock);
    if (!page_has_buffers(page))
        goto out_unlock;
    head = page_buffers(page);
    bh = head;
    do {
        if (!buffer_mapped(bh))
            all_mapped = 0;
        else if (bh->b_blocknr == block) {
            ret = bh;
            get_bh(bh);
            goto out_unlock;
        }
        bh = bh->b_this_page;
    } while (bh != head);
    if (all_mapped) {
        char b[BDEVNAME_SIZE];
        printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n", (unsigned long long)block,
               (unsigned long long)head->b_blocknr);
        printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, head->b_size);
        printk("device %s blocksize: %d\n", bdevname(bdev, b), 1 << bd_inode->i_blkbits);
    }
out_unlock:
    spin_unlock(&bd_mapping->private_lock);
    put_page(page);
    return ret;
}

static void bh_lru_install(struct buffer_head *bh)
{
    struct buffer_head *evictee = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
    if (lru->bhs[0] != bh) {
        struct buffer_head *bhs[BH_LRU_SIZE];
        int in, out = 0;
        get_bh(bh);
        bhs[out++] = bh;
        for (in = 0; in < BH_LRU_SIZE; in++) {
            struct buffer_head *bh2 = lru->bhs[in];
            if (bh2 == bh) {
                __brelse(bh2);
            } else {
                if (out >= BH_LRU_SIZE) {
                    BUG_ON(evictee != nullptr);
                    evictee = bh2;
                } else {
                    bhs[out++] = bh2;
                }
            }
        }
        while (out < BH_LRU_SIZE)
            bhs[out++] = nullptr;
        memcpy(lru->bhs, bhs, sizeof(bhs));
    }
    local_irq_restore(flags);
    if (evictee)
        __brelse(evictee);
}

static struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *ret = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        struct buffer_head *bh = lru->bhs[i];
        if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
            if (i) {
                while (i) {
                    lru->bhs[i] = lru->bhs[i - 1];
                    i--;
                }
                lru->bhs[0] = bh;
            }
            get_bh(bh);
            ret = bh;
            break;
        }
    }
    local_irq_restore(flags);
    return ret;
}

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
    if (bh == nullptr) {
        bh = __find_get_block_slow(bdev, block);
        if (bh)
            bh_lru_install(bh);
    } else {
        touch_buffer(bh);
    }
    return bh;
}

static sector_t blkdev_max_block(struct block_device *bdev, unsigned int size)
{
    sector_t retval = ~((sector_t)0);
    loff_t sz = i_size_read(bdev->bd_inode);
    if (sz) {
        unsigned int sizebits = blksize_bits(size);
        retval = (sz >> sizebits);
    }
    return retval;
}

static sector_t init_page_buffers(struct page *page, struct block_device *bdev, sector_t block, int size)
{
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    int uptodate = PageUptodate(page);
    sector_t end_block = blkdev_max_block(I_BDEV(bdev->bd_inode), size);
    do {
        if (!buffer_mapped(bh)) {
            init_buffer(bh, nullptr, nullptr);
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            if (uptodate)
                set_buffer_uptodate(bh);
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

static int grow_dev_page(struct block_device *bdev, sector_t block, unsigned long index, int size, int sizebits, gfp_t gfp)
{
    struct inode *inode = bdev->bd_inode;
    struct buffer_head *bh;
    int ret = 0;
    gfp_t gfp_mask = (mapping_gfp_mask(inode->i_mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;
    struct page *page = find_or_create_page(inode->i_mapping, index, gfp_mask);
    if (!page)
        return ret;
    BUG_ON(!PageLocked(page));
    if (page_has_buffers(page)) {
        bh = page_buffers(page);
        if (bh->b_size == (size_t)size) {
            init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
            ret = 1;
            goto done;
        }
        if (!try_to_free_buffers(page))
            goto done;
    }
    bh = alloc_page_buffers(page, size, 0);
    if (!bh)
        goto done;
    spin_lock(&inode->i_mapping->private_lock);
    {
        struct buffer_head *tail = bh;
        while (tail->b_this_page)
            tail = tail->b_this_page;
        tail->b_this_page = bh;
    }
    attach_page_buffers(page, bh);
    init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
    spin_unlock(&inode->i_mapping->private_lock);
    ret = 1;
done:
    unlock_page(page);
    put_page(page);
    return ret;
}

static int grow_buffers(struct block_device *bdev, sector_t block, int size, gfp_t gfp)
{
    int sizebits = -1;
    do {
        sizebits++;
    } while ((size << sizebits) < PAGE_SIZE);
    sector_t index = block >> sizebits;
    if (unlikely(index != (unsigned long)index)) {
        char b[BDEVNAME_SIZE];
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", __func__,
               (unsigned long long)block, bdevname(bdev, b));
        return -EIO;
    }
    return grow_dev_page(bdev, block, index, size, sizebits, gfp);
}

static struct buffer_head *__getblk_slow(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
    if (unlikely(size & (bdev_logical_block_size(bdev) - 1) || (size < 512 || size > PAGE_SIZE))) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
        printk(KERN_ERR "logical block size: %d\n", bdev_logical_block_size(bdev));
        dump_stack();
        return nullptr;
    }
    for (;;) {
        struct buffer_head *bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        int ret = grow_buffers(bdev, block, size, gfp);
        if (ret < 0)
            return nullptr;
        if (ret == 0) {
            wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
            yield();
        }
    }
}

struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
    struct buffer_head *bh = __find_get_block(bdev, block, size);
    if (bh == nullptr)
        bh = __getblk_slow(bdev, block, size, gfp);
    // A block beyond the end of the device is in no buffer: it is unmapped.
    if (bh && !buffer_mapped(bh)) {
        __brelse(bh);
        return nullptr;
    }
    return bh;
}

void __breadahead(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __getblk(bdev, block, size);
    if (likely(bh)) {
        ll_rw_block(READA, 1, &bh);
        brelse(bh);
    }
}

static struct buffer_head *__bread_slow(struct buffer_head *bh)
{
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    (void)submit_bh(READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
    struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
    if (likely(bh) && !buffer_uptodate(bh))
        bh = __bread_slow(bh);
    return bh;
}

int bh_submit_read(struct buffer_head *bh)
{
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    (void)submit_bh(READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return 0;
    return -EIO;
}

static void invalidate_bh_lru(void *arg)
{
    struct bh_lru *b = this_cpu_ptr(&bh_lrus);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        brelse(b->bhs[i]);
        b->bhs[i] = nullptr;
    }
}

// Only processors whose cache holds something are interrupted.
static bool has_bh_in_lru(int cpu, void *dummy)
{
    struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);
    for (int i = 0; i < BH_LRU_SIZE; i++)
        if (b->bhs[i])
            return true;
    return false;
}

void invalidate_bh_lrus(void) { on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, 1, GFP_KERNEL); }

/* ---- dirtying and releasing ---- */

static void __set_page_dirty(struct page *page, struct address_space *mapping, int warn)
{
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    if (page_as(page)) {
        WARN_ON_ONCE(warn && !PageUptodate(page));
        account_page_dirtied(page, mapping);
        radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
    }
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
}

void mark_buffer_dirty(struct buffer_head *bh)
{
    WARN_ON_ONCE(!buffer_uptodate(bh));
    if (buffer_dirty(bh)) {
        smp_mb();
        if (buffer_dirty(bh))
            return;
    }
    if (!test_set_buffer_dirty(bh)) {
        struct page *page = bh->b_page;
        if (!TestSetPageDirty(page)) {
            struct address_space *mapping = page_as(page);
            if (mapping)
                __set_page_dirty(page, mapping, 0);
        }
    }
}

int __set_page_dirty_buffers(struct page *page)
{
    struct address_space *mapping = page_as(page);
    if (unlikely(!mapping))
        return !TestSetPageDirty(page);
    spin_lock(&mapping->private_lock);
    if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page);
        struct buffer_head *bh = head;
        do {
            set_buffer_dirty(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    int newly_dirty = !TestSetPageDirty(page);
    spin_unlock(&mapping->private_lock);
    if (newly_dirty)
        __set_page_dirty(page, mapping, 1);
    return newly_dirty;
}

void __brelse(struct buffer_head *buf)
{
    if (atomic_read(&buf->b_count)) {
        put_bh(buf);
        return;
    }
    WARN(1, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

static void __remove_assoc_queue(struct buffer_head *bh)
{
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    if (buffer_write_io_error(bh))
        set_bit(AS_EIO, &bh->b_assoc_map->flags);
    bh->b_assoc_map = nullptr;
}

void __bforget(struct buffer_head *bh)
{
    clear_buffer_dirty(bh);
    if (bh->b_assoc_map) {
        struct address_space *buffer_mapping = page_as(bh->b_page);
        spin_lock(&buffer_mapping->private_lock);
        list_del_init(&bh->b_assoc_buffers);
        bh->b_assoc_map = nullptr;
        spin_unlock(&buffer_mapping->private_lock);
    }
    __brelse(bh);
}

int inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
    struct address_space *mapping = inode->i_mapping;
    struct address_space *buffer_mapping = page_as(bh->b_page);
    mark_buffer_dirty(bh);
    if (!mapping->private_data) {
        mapping->private_data = buffer_mapping;
    } else {
        BUG_ON(mapping->private_data != buffer_mapping);
    }
    if (!bh->b_assoc_map) {
        spin_lock(&buffer_mapping->private_lock);
        list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
        bh->b_assoc_map = mapping;
        spin_unlock(&buffer_mapping->private_lock);
    }
}

int sync_mapping_buffers(struct address_space *mapping)
{
    struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
    if (buffer_mapping == nullptr || list_empty(&mapping->private_list))
        return 0;
    spinlock_t *lock = &buffer_mapping->private_lock;
    struct list_head *list = &mapping->private_list;
    LIST_HEAD(tmp);
    struct blk_plug plug;
    int err = 0;
    blk_start_plug(&plug);
    spin_lock(lock);
    while (!list_empty(list)) {
        struct buffer_head *bh = list_entry(list->next, struct buffer_head, b_assoc_buffers);
        struct address_space *pmapping = bh->b_assoc_map;
        __remove_assoc_queue(bh);
        smp_mb();
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_buffers, &tmp);
            bh->b_assoc_map = pmapping;
            if (buffer_dirty(bh)) {
                get_bh(bh);
                spin_unlock(lock);
                write_dirty_buffer(bh, WRITE_SYNC);
                brelse(bh);
                spin_lock(lock);
            }
        }
    }
    spin_unlock(lock);
    blk_finish_plug(&plug);
    spin_lock(lock);
    while (!list_empty(&tmp)) {
        struct buffer_head *bh = list_entry(tmp.prev, struct buffer_head, b_assoc_buffers);
        get_bh(bh);
        struct address_space *pmapping = bh->b_assoc_map;
        __remove_assoc_queue(bh);
        smp_mb();
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_buffers, &pmapping->private_list);
            bh->b_assoc_map = pmapping;
        }
        spin_unlock(lock);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        spin_lock(lock);
    }
    int err2 = 0;
    for (;;) {
        struct buffer_head *found = nullptr, *bh;
        list_for_each_entry_reverse(bh, list, b_assoc_buffers) if (buffer_locked(bh))
        {
            found = bh;
            break;
        }
        if (!found)
            break;
        get_bh(found);
        spin_unlock(lock);
        wait_on_buffer(found);
        if (!buffer_uptodate(found))
            err2 = -EIO;
        brelse(found);
        spin_lock(lock);
    }
    spin_unlock(lock);
    return err ? err : err2;
}

void invalidate_inode_buffers(struct inode *inode)
{
    if (inode_has_buffers(inode)) {
        struct address_space *mapping = &inode->i_data;
        struct list_head *list = &mapping->private_list;
        struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
        spin_lock(&buffer_mapping->private_lock);
        while (!list_empty(list))
            __remove_assoc_queue(list_entry(list->next, struct buffer_head, b_assoc_buffers));
        spin_unlock(&buffer_mapping->private_lock);
    }
}

int remove_inode_buffers(struct inode *inode)
{
    int ret = 1;
    if (inode_has_buffers(inode)) {
        struct address_space *mapping = &inode->i_data;
        struct list_head *list = &mapping->private_list;
        struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
        spin_lock(&buffer_mapping->private_lock);
        while (!list_empty(list)) {
            struct buffer_head *bh = list_entry(list->next, struct buffer_head, b_assoc_buffers);
            if (buffer_dirty(bh)) {
                ret = 0;
                break;
            }
            __remove_assoc_queue(bh);
        }
        spin_unlock(&buffer_mapping->private_lock);
    }
    return ret;
}

/* ---- submission ---- */

void guard_bio_eod(int rw, struct bio *bio)
{
    sector_t maxsector = i_size_read(bio->bi_bdev->bd_inode) >> 9;
    if (!maxsector)
        return;
    if (unlikely(bio->bi_iter.bi_sector >= maxsector))
        return;
    maxsector -= bio->bi_iter.bi_sector;
    unsigned bytes = bio->bi_iter.bi_size;
    if (likely((bytes >> 9) <= maxsector))
        return;
    unsigned truncated_bytes = bytes - (maxsector << 9);
    bio->bi_iter.bi_size -= truncated_bytes;
    struct bio_vec *bvec = &bio->bi_io_vec[bio->bi_vcnt - 1];
    bvec->bv_len -= truncated_bytes;
    if (!(rw & REQ_WRITE)) {
        BUG_ON(bvec->bv_offset + bvec->bv_len + truncated_bytes > PAGE_SIZE);
        zero_user(bvec->bv_page, bvec->bv_offset + bvec->bv_len, truncated_bytes);
        flush_dcache_page(bvec->bv_page);
    }
}

static void end_bio_bh_io_sync(struct bio *bio, int err)
{
    struct buffer_head *bh = (struct buffer_head *)bio->bi_private;
    if (err == -EOPNOTSUPP)
        bio_set_flag(bio, BIO_EOPNOTSUPP);
    if (unlikely(bio_flagged(bio, BIO_QUIET)))
        set_bit(BH_Quiet, &bh->b_state);
    bh->b_end_io(bh, bio_flagged(bio, BIO_UPTODATE));
    bio_put(bio);
}

int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));
    if (test_set_buffer_req(bh) && (rw & WRITE))
        clear_buffer_write_io_error(bh);
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
    bio->bi_bdev = bh->b_bdev;
    bio->bi_io_vec[0].bv_page = bh->b_page;
    bio->bi_io_vec[0].bv_len = bh->b_size;
    bio->bi_io_vec[0].bv_offset = bh_offset(bh);
    bio->bi_vcnt = 1;
    bio->bi_iter.bi_size = bh->b_size;
    bio->bi_end_io = end_bio_bh_io_sync;
    bio->bi_private = bh;
    bio->bi_flags |= bio_flags;
    guard_bio_eod(rw, bio);
    if (buffer_meta(bh))
        rw |= REQ_META;
    if (buffer_prio(bh))
        rw |= REQ_PRIO;
    bio_get(bio);
    submit_bio(rw, bio);
    int ret = bio_flagged(bio, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
    bio_put(bio);
    return ret;
}

int submit_bh(int rw, struct buffer_head *bh) { return _submit_bh(rw, bh, 0); }

void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
    for (int i = 0; i < nr; i++) {
        struct buffer_head *bh = bhs[i];
        if (!trylock_buffer(bh))
            continue;
        if (rw == WRITE) {
            if (test_clear_buffer_dirty(bh)) {
                bh->b_end_io = end_buffer_write_sync;
                get_bh(bh);
                (void)submit_bh(WRITE, bh);
                continue;
            }
        } else {
            if (!buffer_uptodate(bh)) {
                bh->b_end_io = end_buffer_read_sync;
                get_bh(bh);
                (void)submit_bh(rw, bh);
                continue;
            }
        }
        unlock_buffer(bh);
    }
}

void write_dirty_buffer(struct buffer_head *bh, int rw)
{
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    (void)submit_bh(rw, bh);
}

int __sync_dirty_buffer(struct buffer_head *bh, int rw)
{
    int ret = 0;
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (test_clear_buffer_dirty(bh)) {
        get_bh(bh);
        bh->b_end_io = end_buffer_write_sync;
        ret = submit_bh(rw, bh);
        wait_on_buffer(bh);
        if (!ret && !buffer_uptodate(bh))
            ret = -EIO;
    } else {
        unlock_buffer(bh);
    }
    return ret;
}

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, WRITE_SYNC); }

void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
    struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
    if (bh) {
        if (buffer_dirty(bh))
            ll_rw_block(WRITE, 1, &bh);
        put_bh(bh);
    }
}

void unmap_underlying_metadata(struct block_device *bdev, sector_t block)
{
    struct buffer_head *old_bh = __find_get_block_slow(bdev, block);
    if (old_bh) {
        clear_buffer_dirty(old_bh);
        wait_on_buffer(old_bh);
        clear_buffer_req(old_bh);
        __brelse(old_bh);
    }
}

/* ---- detaching ---- */

static inline int buffer_busy(struct buffer_head *bh)
{
    return atomic_read(&bh->b_count) | (bh->b_state & ((1 << BH_Dirty) | (1 << BH_Lock)));
}

static int drop_buffers(struct page *page, struct buffer_head **buffers_to_free)
{
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    do {
        if (buffer_write_io_error(bh) && page_as(page))
            set_bit(AS_EIO, &page_as(page)->flags);
        if (buffer_busy(bh))
            return 0;
        bh = bh->b_this_page;
    } while (bh != head);
    do {
        struct buffer_head *next = bh->b_this_page;
        if (bh->b_assoc_map)
            __remove_assoc_queue(bh);
        bh = next;
    } while (bh != head);
    *buffers_to_free = head;
    ClearPagePrivate(page);
    set_page_private(page, 0);
    put_page(page);
    return 1;
}

int try_to_free_buffers(struct page *page)
{
    struct address_space *const mapping = page_as(page);
    struct buffer_head *buffers_to_free = nullptr;
    int ret = 0;
    BUG_ON(!PageLocked(page));
    if (PageWriteback(page))
        return 0;
    if (!page_has_buffers(page))
        return 1;
    if (mapping == nullptr) {
        ret = drop_buffers(page, &buffers_to_free);
        goto out;
    }
    spin_lock(&mapping->private_lock);
    ret = drop_buffers(page, &buffers_to_free);
    if (ret && TestClearPageDirty(page))
        account_page_cleaned(page, mapping);
    spin_unlock(&mapping->private_lock);
out:
    if (buffers_to_free) {
        struct buffer_head *bh = buffers_to_free;
        do {
            struct buffer_head *next = bh->b_this_page;
            free_buffer_head(bh);
            bh = next;
        } while (bh != buffers_to_free);
    }
    return ret;
}

void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    if (PageWriteback(page))
        *writeback = true;
    struct buffer_head *head = page_buffers(page), *bh = head;
    do {
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
        bh = bh->b_this_page;
    } while (bh != head);
}

static void discard_buffer(struct buffer_head *bh)
{
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_bdev = nullptr;
    // Bit by bit: the dirty bit may be set at the same time through the page.
    clear_buffer_req(bh);
    clear_buffer_mapped(bh);
    clear_buffer_new(bh);
    clear_buffer_delay(bh);
    clear_buffer_unwritten(bh);
    unlock_buffer(bh);
}

void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    unsigned int curr_off = 0, stop = length + offset;
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    BUG_ON(stop > PAGE_SIZE || stop < length);
    struct buffer_head *head = page_buffers(page), *bh = head, *next;
    do {
        unsigned int next_off = curr_off + bh->b_size;
        next = bh->b_this_page;
        if (next_off > stop)
            return;
        if (offset <= curr_off)
            discard_buffer(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    if (offset == 0)
        try_to_free_buffers(page);
}

/* ---- page I/O through buffers ---- */

int block_read_full_page(struct page *page, get_block_t *get_block)
{
    struct inode *inode = page_as(page)->host;
    struct buffer_head *arr[PAGE_SIZE / 512];
    int nr = 0, i = 0, fully_mapped = 1;
    struct buffer_head *head = create_page_buffers(page, inode, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = blksize_bits(blocksize);
    sector_t iblock = (sector_t)page->index << (PAGE_SHIFT - bbits);
    sector_t lblock = (i_size_read(inode) + blocksize - 1) >> bbits;
    struct buffer_head *bh = head;
    do {
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = 0;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(inode, iblock, bh, 0);
                if (err)
                    SetPageError(page);
            }
            if (!buffer_mapped(bh)) {
                zero_user(page, i * blocksize, blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            if (buffer_uptodate(bh))
                continue;
        }
        arr[nr++] = bh;
    } while (i++, iblock++, (bh = bh->b_this_page) != head);
    if (fully_mapped)
        SetPageMappedToDisk(page);
    if (!nr) {
        if (!PageError(page))
            SetPageUptodate(page);
        unlock_page(page);
        return 0;
    }
    for (i = 0; i < nr; i++) {
        bh = arr[i];
        lock_buffer(bh);
        mark_buffer_async_read(bh);
    }
    for (i = 0; i < nr; i++) {
        bh = arr[i];
        if (buffer_uptodate(bh))
            end_buffer_async_read(bh, 1);
        else
            (void)submit_bh(READ, bh);
    }
    return 0;
}

int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
                            struct writeback_control *wbc, bh_end_io_t *handler)
{
    int err, nr_underway = 0;
    int write_op = (wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE);
    struct buffer_head *head = create_page_buffers(page, inode, (1 << BH_Dirty) | (1 << BH_Uptodate));
    struct buffer_head *bh = head;
    unsigned blocksize = bh->b_size;
    unsigned bbits = blksize_bits(blocksize);
    sector_t block = (sector_t)page->index << (PAGE_SHIFT - bbits);
    sector_t last_block = (i_size_read(inode) - 1) >> bbits;
    do {
        if (block > last_block) {
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(inode, block, bh, 1);
            if (err)
                goto recover;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
            }
        }
        bh = bh->b_this_page;
        block++;
    } while (bh != head);
    do {
        if (!buffer_mapped(bh))
            continue;
        if (wbc->sync_mode != WB_SYNC_NONE) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            redirty_page_for_writepage(wbc, page);
            continue;
        }
        if (test_clear_buffer_dirty(bh))
            mark_buffer_async_write(bh);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_this_page) != head);
    BUG_ON(PageWriteback(page));
    set_page_writeback(page);
    do {
        struct buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            (void)submit_bh(write_op, bh);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(page);
    err = 0;
done:
    if (nr_underway == 0)
        end_page_writeback(page);
    return err;
recover:
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            mark_buffer_async_write(bh);
        } else {
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_this_page) != head);
    SetPageError(page);
    BUG_ON(PageWriteback(page));
    mapping_set_error(page_as(page), err);
    set_page_writeback(page);
    do {
        struct buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            clear_buffer_dirty(bh);
            (void)submit_bh(write_op, bh);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(page);
    goto done;
}

int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
    struct inode *const inode = page_as(page)->host;
    loff_t i_size = i_size_read(inode);
    const unsigned long end_index = i_size >> PAGE_SHIFT;
    if (page->index < end_index)
        return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
    unsigned offset = i_size & (PAGE_SIZE - 1);
    if (page->index >= end_index + 1 || !offset) {
        do_invalidatepage(page, 0, PAGE_SIZE);
        unlock_page(page);
        return 0;
    }
    zero_user_segment(page, offset, PAGE_SIZE);
    return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
}

void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    unsigned block_start = 0;
    struct buffer_head *head = page_buffers(page), *bh = head;
    do {
        unsigned block_end = block_start + bh->b_size;
        if (buffer_new(bh)) {
            if (block_end > from && block_start < to) {
                if (!PageUptodate(page)) {
                    unsigned start = max(from, block_start);
                    unsigned size = min(to, block_end) - start;
                    zero_user(page, start, size);
                    set_buffer_uptodate(bh);
                }
                clear_buffer_new(bh);
                mark_buffer_dirty(bh);
            }
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}

int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block)
{
    unsigned from = pos & (PAGE_SIZE - 1);
    unsigned to = from + len;
    struct inode *inode = page_as(page)->host;
    unsigned block_start, block_end;
    int err = 0;
    struct buffer_head *wait[2], **wait_bh = wait;
    BUG_ON(!PageLocked(page));
    BUG_ON(from > PAGE_SIZE);
    BUG_ON(to > PAGE_SIZE);
    BUG_ON(from > to);
    struct buffer_head *head = create_page_buffers(page, inode, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = blksize_bits(blocksize);
    sector_t block = (sector_t)page->index << (PAGE_SHIFT - bbits);
    struct buffer_head *bh;
    for (bh = head, block_start = 0; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_this_page) {
        block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (PageUptodate(page) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh))
            clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(inode, block, bh, 1);
            if (err)
                break;
            if (buffer_new(bh)) {
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
                if (PageUptodate(page)) {
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                    continue;
                }
                if (block_end > to || block_start < from)
                    zero_user_segments(page, to, block_end, block_start, from);
                continue;
            }
        }
        if (PageUptodate(page)) {
            if (!buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(READ, 1, &bh);
            *wait_bh++ = bh;
        }
    }
    while (wait_bh > wait) {
        wait_on_buffer(*--wait_bh);
        if (!buffer_uptodate(*wait_bh))
            err = -EIO;
    }
    if (unlikely(err))
        page_zero_new_buffers(page, from, to);
    return err;
}

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
                      get_block_t *get_block)
{
    unsigned long index = pos >> PAGE_SHIFT;
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    int status = __block_write_begin(page, pos, len, get_block);
    if (unlikely(status)) {
        unlock_page(page);
        put_page(page);
        page = nullptr;
    }
    *pagep = page;
    return status;
}

static int __block_commit_write(struct inode *inode, struct page *page, unsigned from, unsigned to)
{
    unsigned block_start, block_end;
    int partial = 0;
    struct buffer_head *head = page_buffers(page), *bh;
    unsigned blocksize = head->b_size;
    block_start = 0;
    bh = head;
    do {
        block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = 1;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    if (!partial)
        SetPageUptodate(page);
    return 0;
}

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    unsigned start = pos & (PAGE_SIZE - 1);
    if (unlikely(copied < len)) {
        // A short copy into a page that is not up to date cannot be
        // committed: its other bytes were never read.
        if (!PageUptodate(page))
            copied = 0;
        page_zero_new_buffers(page, start + copied, start + len);
    }
    flush_dcache_page(page);
    __block_commit_write(inode, page, start, start + copied);
    return copied;
}

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    loff_t old_size = inode->i_size;
    int i_size_changed = 0;
    copied = block_write_end(file, mapping, pos, len, copied, page, fsdata);
    if (pos + copied > inode->i_size) {
        i_size_write(inode, pos + copied);
        i_size_changed = 1;
    }
    unlock_page(page);
    put_page(page);
    if (old_size < pos)
        pagecache_isize_extended(inode, old_size, pos);
    // Marked only now: dirtying the inode may sleep on the file system,
    // which must not happen under the page lock.
    if (i_size_changed)
        mark_inode_dirty(inode);
    return copied;
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
    struct inode *inode = page_as(page)->host;
    __block_commit_write(inode, page, from, to);
    return 0;
}

// Writes len zero bytes at pos through the file system's write path.
static int cont_zero_range(struct file *file, struct address_space *mapping, loff_t pos, unsigned len)
{
    struct page *page;
    void *fsdata;
    int err = pagecache_write_begin(file, mapping, pos, len, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
    if (err)
        return err;
    zero_user(page, pos & ~PAGE_MASK, len);
    err = pagecache_write_end(file, mapping, pos, len, len, page, fsdata);
    if (err < 0)
        return err;
    BUG_ON((unsigned)err != len);
    return 0;
}

// Zero-fills a file up to pos for file systems that cannot have holes:
// *bytes is the file system's count of bytes allocated and zeroed.
static int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos, loff_t *bytes)
{
    struct inode *inode = mapping->host;
    unsigned blocksize = 1 << inode->i_blkbits;
    unsigned long index = pos >> PAGE_SHIFT;
    unsigned long curidx;
    unsigned zerofrom, offset, len;
    int err = 0;
    while (index > (curidx = (unsigned long)(*bytes >> PAGE_SHIFT))) {
        zerofrom = *bytes & ~PAGE_MASK;
        if (zerofrom & (blocksize - 1)) {
            *bytes |= (blocksize - 1);
            (*bytes)++;
        }
        len = PAGE_SIZE - zerofrom;
        err = cont_zero_range(file, mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom, len);
        if (err)
            return err;
        balance_dirty_pages_ratelimited(mapping);
        if (unlikely(fatal_signal_pending(current)))
            return -EINTR;
    }
    // The page of pos itself, from the counter up to pos.
    if (index == curidx) {
        zerofrom = *bytes & ~PAGE_MASK;
        offset = pos & ~PAGE_MASK;
        if (offset <= zerofrom)
            return 0;
        if (zerofrom & (blocksize - 1)) {
            *bytes |= (blocksize - 1);
            (*bytes)++;
        }
        len = offset - zerofrom;
        err = cont_zero_range(file, mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom, len);
        if (err)
            return err;
    }
    return err;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes)
{
    struct inode *inode = mapping->host;
    unsigned blocksize = 1 << inode->i_blkbits;
    int err = cont_expand_zero(file, mapping, pos, bytes);
    if (err)
        return err;
    unsigned zerofrom = *bytes & ~PAGE_MASK;
    if (pos + len > *bytes && zerofrom & (blocksize - 1)) {
        *bytes |= (blocksize - 1);
        (*bytes)++;
    }
    return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
    struct address_space *mapping = inode->i_mapping;
    struct page *page;
    void *fsdata;
    int err = inode_newsize_ok(inode, size);
    if (err)
        return err;
    err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &page,
                                &fsdata);
    if (err)
        return err;
    err = pagecache_write_end(nullptr, mapping, size, 0, 0, page, fsdata);
    BUG_ON(err > 0);
    return err;
}

int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    lock_page(page);
    loff_t size = i_size_read(inode);
    if (page->mapping != inode->i_mapping || page_offset(page) > size) {
        unlock_page(page);
        return -EFAULT;
    }
    unsigned end = PAGE_SIZE;
    // In 64 bits: the page's end overflows an index shift past 4 GiB.
    if (((loff_t)page->index + 1) << PAGE_SHIFT > size)
        end = size & ~PAGE_MASK;
    int ret = __block_write_begin(page, 0, end, get_block);
    if (!ret)
        ret = block_commit_write(page, 0, end);
    if (unlikely(ret < 0)) {
        unlock_page(page);
        return ret;
    }
    set_page_dirty(page);
    wait_for_stable_page(page);
    return 0;
}

int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
    struct super_block *sb = file_inode(vma->vm_file)->i_sb;
    __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true);
    file_update_time(vma->vm_file);
    int ret = __block_page_mkwrite(vma, vmf, get_block);
    __sb_end_write(sb, SB_FREEZE_PAGEFAULT);
    switch (ret) {
    case 0:
        return VM_FAULT_LOCKED;
    case -EFAULT:
        return VM_FAULT_NOPAGE;
    case -ENOMEM:
        return VM_FAULT_OOM;
    case -EAGAIN:
        return VM_FAULT_RETRY;
    default:
        return VM_FAULT_SIGBUS;
    }
}

// The page holding the block that `from` cuts, locked, with the cut's
// offset in the page, the bytes from it to the block's end and the block's
// number in the file. None when `from` is on a block boundary (nothing to
// zero); ERR_PTR(-ENOMEM) when no page could be had.
static struct page *cut_block_page(struct address_space *mapping, loff_t from, unsigned *offset, unsigned *length,
                                   sector_t *iblock)
{
    struct inode *inode = mapping->host;
    unsigned blocksize = 1 << inode->i_blkbits;
    unsigned long index = from >> PAGE_SHIFT;
    *offset = from & (PAGE_SIZE - 1);
    unsigned inside = *offset & (blocksize - 1);
    if (!inside)
        return nullptr;
    *length = blocksize - inside;
    *iblock = ((sector_t)index << (PAGE_SHIFT - inode->i_blkbits)) + (*offset >> inode->i_blkbits);
    struct page *page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
    return page ? page : static_cast<struct page *>(ERR_PTR(-ENOMEM));
}

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
    struct inode *inode = mapping->host;
    unsigned blocksize = 1 << inode->i_blkbits;
    unsigned offset, length;
    sector_t iblock;
    struct page *page = cut_block_page(mapping, from, &offset, &length, &iblock);
    if (IS_ERR_OR_NULL(page))
        return static_cast<int>(PTR_ERR_OR_ZERO(page));
    int err = 0;
    struct buffer_head *bh = create_page_buffers(page, inode, 0);
    for (unsigned pos = blocksize; offset >= pos; pos += blocksize)
        bh = bh->b_this_page;
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(inode, iblock, bh, 0);
        if (err || !buffer_mapped(bh))
            goto unlock;
    }
    if (PageUptodate(page))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            err = -EIO;
            goto unlock;
        }
    }
    zero_user(page, offset, length);
    mark_buffer_dirty(bh);
unlock:
    unlock_page(page);
    put_page(page);
    return err;
}

int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count)
{
    if (!page_has_buffers(page))
        return 0;
    struct buffer_head *head = page_buffers(page), *bh = head;
    unsigned blocksize = head->b_size;
    unsigned to = from + min_t(unsigned long, count, PAGE_SIZE - from);
    if (from < blocksize && to > PAGE_SIZE - blocksize)
        return 0;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh))
                return 0;
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return 1;
}

sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block)
{
    struct buffer_head tmp = {};
    struct inode *inode = mapping->host;
    tmp.b_state = 0;
    tmp.b_blocknr = 0;
    tmp.b_size = 1 << inode->i_blkbits;
    get_block(inode, block, &tmp, 0);
    return tmp.b_blocknr;
}

/* ---- no-buffer-head variants ---- */

// Hands a temporary chain to the page as its buffer ring, dirty when the
// page is.
static void attach_nobh_buffers(struct page *page, struct buffer_head *head)
{
    BUG_ON(!PageLocked(page));
    struct address_space *mapping = page_as(page);
    spin_lock(&mapping->private_lock);
    struct buffer_head *bh = head;
    do {
        if (PageDirty(page))
            set_buffer_dirty(bh);
        if (!bh->b_this_page)
            bh->b_this_page = head;
        bh = bh->b_this_page;
    } while (bh != head);
    attach_page_buffers(page, head);
    spin_unlock(&mapping->private_lock);
}

int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
                     void **fsdata, get_block_t *get_block)
{
    struct inode *inode = mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocksize = 1 << blkbits;
    unsigned long index = pos >> PAGE_SHIFT;
    unsigned from = pos & (PAGE_SIZE - 1);
    unsigned to = from + len;
    struct buffer_head *head, *bh;
    unsigned block_in_page, block_start, block_end;
    sector_t block_in_file;
    int nr_reads = 0, ret = 0, is_mapped_to_disk = 1;
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    *fsdata = nullptr;
    if (page_has_buffers(page)) {
        ret = __block_write_begin(page, pos, len, get_block);
        if (unlikely(ret))
            goto out_release;
        return ret;
    }
    if (PageMappedToDisk(page))
        return 0;
    // A temporary chain, never retried: the page cache lock is held.
    head = alloc_page_buffers(page, blocksize, 0);
    if (!head) {
        ret = -ENOMEM;
        goto out_release;
    }
    block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
    for (block_start = 0, block_in_page = 0, bh = head; block_start < PAGE_SIZE;
         block_in_page++, block_start += blocksize, bh = bh->b_this_page) {
        block_end = block_start + blocksize;
        bh->b_state = 0;
        int create = 1;
        if (block_start >= to)
            create = 0;
        ret = get_block(inode, block_in_file + block_in_page, bh, create);
        if (ret)
            goto failed;
        if (!buffer_mapped(bh))
            is_mapped_to_disk = 0;
        if (buffer_new(bh))
            unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
        if (PageUptodate(page)) {
            set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh) || !buffer_mapped(bh)) {
            zero_user_segments(page, block_start, from, to, block_end);
            continue;
        }
        if (buffer_uptodate(bh))
            continue;
        if (block_start < from || block_end > to) {
            lock_buffer(bh);
            bh->b_end_io = end_buffer_read_nobh;
            (void)submit_bh(READ, bh);
            nr_reads++;
        }
    }
    if (nr_reads) {
        for (bh = head; bh; bh = bh->b_this_page) {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                ret = -EIO;
        }
        if (ret)
            goto failed;
    }
    if (is_mapped_to_disk)
        SetPageMappedToDisk(page);
    *fsdata = head;
    return 0;
failed:
    BUG_ON(!ret);
    // The page keeps the chain as its buffers so the new blocks of the
    // range are zeroed and written like any others.
    attach_nobh_buffers(page, head);
    page_zero_new_buffers(page, from, to);
out_release:
    unlock_page(page);
    put_page(page);
    *pagep = nullptr;
    return ret;
}

int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page *page, void *fsdata)
{
    struct inode *inode = page_as(page)->host;
    struct buffer_head *head = (struct buffer_head *)fsdata;
    BUG_ON(fsdata != nullptr && page_has_buffers(page));
    if (unlikely(copied < len) && head)
        attach_nobh_buffers(page, head);
    if (page_has_buffers(page))
        return generic_write_end(file, mapping, pos, len, copied, page, fsdata);
    SetPageUptodate(page);
    set_page_dirty(page);
    if (pos + copied > inode->i_size) {
        i_size_write(inode, pos + copied);
        mark_inode_dirty(inode);
    }
    unlock_page(page);
    put_page(page);
    while (head) {
        struct buffer_head *bh = head;
        head = head->b_this_page;
        free_buffer_head(bh);
    }
    return copied;
}

int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
    struct inode *const inode = page_as(page)->host;
    loff_t i_size = i_size_read(inode);
    const unsigned long end_index = i_size >> PAGE_SHIFT;
    if (page->index >= end_index) {
        unsigned offset = i_size & (PAGE_SIZE - 1);
        if (page->index >= end_index + 1 || !offset) {
            unlock_page(page);
            return 0;
        }
        zero_user_segment(page, offset, PAGE_SIZE);
    }
    int ret = mpage_writepage(page, get_block, wbc);
    if (ret == -EAGAIN)
        ret = __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
    return ret;
}

int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
    struct inode *inode = mapping->host;
    unsigned blocksize = 1 << inode->i_blkbits;
    unsigned offset, length;
    sector_t iblock;
    struct page *page = cut_block_page(mapping, from, &offset, &length, &iblock);
    if (IS_ERR_OR_NULL(page))
        return static_cast<int>(PTR_ERR_OR_ZERO(page));
    int err;
    if (page_has_buffers(page)) {
    has_buffers:
        unlock_page(page);
        put_page(page);
        return block_truncate_page(mapping, from, get_block);
    }
    {
        // Find the block without attaching buffers to the page.
        struct buffer_head map_bh = {};
        map_bh.b_size = blocksize;
        map_bh.b_state = 0;
        err = get_block(inode, iblock, &map_bh, 0);
        if (err)
            goto unlock;
        if (!buffer_mapped(&map_bh))
            goto unlock;
    }
    if (!PageUptodate(page)) {
        err = mapping->a_ops->readpage(nullptr, page);
        if (err) {
            put_page(page);
            return err;
        }
        lock_page(page);
        if (!PageUptodate(page)) {
            err = -EIO;
            goto unlock;
        }
        if (page_has_buffers(page))
            goto has_buffers;
    }
    zero_user(page, offset, length);
    set_page_dirty(page);
    err = 0;
unlock:
    unlock_page(page);
    put_page(page);
    return err;
}

/* ---- start-up ---- */

// A processor that went away leaves no buffers pinned in its cache, and
// its share of the buffer-head count to this one.
static int buffer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN)) {
        int cpu = (int)(unsigned long)hcpu;
        struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);
        for (int i = 0; i < BH_LRU_SIZE; i++) {
            brelse(b->bhs[i]);
            b->bhs[i] = nullptr;
        }
        unsigned long flags;
        local_irq_save(flags);
        this_cpu_ptr(&bh_accounting)->nr += per_cpu(bh_accounting, cpu).nr;
        per_cpu(bh_accounting, cpu).nr = 0;
        local_irq_restore(flags);
    }
    return NOTIFY_OK;
}

static struct notifier_block buffer_cpu_notifier = {.notifier_call = buffer_cpu_notify};

void __init buffer_init(void)
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
    register_cpu_notifier(&buffer_cpu_notifier);
}

}  // extern "C"
