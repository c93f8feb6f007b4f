/* Buffer heads: block-sized pieces of page-cache pages with their disk
 * address and state, and the page I/O helpers built on them. */
#pragma once

#include <vexlo/blkdev.h>
#include <vexlo/bitops.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>

enum bh_state_bits {
    BH_Uptodate,
    BH_Dirty,
    BH_Lock,
    BH_Req,
    BH_Uptodate_Lock,
    BH_Mapped,
    BH_New,
    BH_Async_Read,
    BH_Async_Write,
    BH_Delay,
    BH_Boundary,
    BH_Write_EIO,
    BH_Unwritten,
    BH_Quiet,
    BH_Meta,
    BH_Prio,
    BH_Defer_Completion,
    BH_PrivateStart,
};

struct buffer_head;
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

struct buffer_head {
    unsigned long b_state;
    struct buffer_head *b_this_page;  // the page's ring, in offset order
    struct page *b_page;
    sector_t b_blocknr;
    size_t b_size;
    char *b_data;
    struct block_device *b_bdev;
    bh_end_io_t *b_end_io;
    void *b_private;
    struct list_head b_assoc_buffers;
    struct address_space *b_assoc_map;
    atomic_t b_count;
};

#define BUFFER_FNS(bit, name)                                                                         \
    static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, &(bh)->b_state); } \
    static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &(bh)->b_state); } \
    static inline int buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &(bh)->b_state); }
#define TAS_BUFFER_FNS(bit, name)                                                      \
    static inline int test_set_buffer_##name(struct buffer_head *bh)                   \
    {                                                                                  \
        return test_and_set_bit(BH_##bit, &(bh)->b_state);                             \
    }                                                                                  \
    static inline int test_clear_buffer_##name(struct buffer_head *bh)                 \
    {                                                                                  \
        return test_and_clear_bit(BH_##bit, &(bh)->b_state);                           \
    }

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)

#define bh_offset(bh) ((unsigned long)(bh)->b_data & ~PAGE_MASK)
#define page_has_buffers(page) PagePrivate(page)
#define page_buffers(page) ((struct buffer_head *)page_private(page))

typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);
typedef void(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *private_);
typedef void(dio_submit_t)(int rw, struct bio *bio, struct inode *inode, loff_t file_offset);

enum {
    DIO_LOCKING = 0x01,
    DIO_SKIP_HOLES = 0x02,
    DIO_ASYNC_EXTEND = 0x04,
    DIO_SKIP_DIO_COUNT = 0x08,
};

struct fiemap_extent_info;
__BEGIN_C
extern int buffer_heads_over_limit;
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
                           get_block_t *get_block);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block);
void mark_buffer_dirty(struct buffer_head *bh);
void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *private_);
void touch_buffer(struct buffer_head *bh);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
int try_to_free_buffers(struct page *page);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void end_buffer_read_nobh(struct buffer_head *bh, int uptodate);
void mark_buffer_async_write(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
int bh_uptodate_or_lock(struct buffer_head *bh);
int bh_submit_read(struct buffer_head *bh);
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size);
struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
void __breadahead(struct block_device *bdev, sector_t block, unsigned int size);
void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);
void invalidate_bh_lrus(void);
struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
int submit_bh(int rw, struct buffer_head *bh);
int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags);
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[]);
void write_dirty_buffer(struct buffer_head *bh, int rw);
int sync_dirty_buffer(struct buffer_head *bh);
int __sync_dirty_buffer(struct buffer_head *bh, int rw);
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize);
void unmap_underlying_metadata(struct block_device *bdev, sector_t block);
void guard_bio_eod(int rw, struct bio *bio);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
int inode_has_buffers(struct inode *inode);
int __set_page_dirty_buffers(struct page *page);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int block_read_full_page(struct page *page, get_block_t *get_block);
int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
                            struct writeback_control *wbc, bh_end_io_t *handler);
int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, get_block_t *get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                    unsigned copied, struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                      unsigned copied, struct page *page, void *fsdata);
void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
                    get_block_t get_block);
int mpage_readpage(struct page *page, get_block_t get_block);
struct vm_area_struct;
struct vm_fault;
int block_commit_write(struct page *page, unsigned from, unsigned to);
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block);
int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
                     void **fsdata, get_block_t *get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page *page, void *fsdata);
int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block);
int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
                             struct iov_iter *iter, loff_t offset, get_block_t get_block,
                             dio_iodone_t end_io, dio_submit_t submit_io, int flags);
__END_C

static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(struct buffer_head *bh) { atomic_dec(&bh->b_count); }
static inline void brelse(struct buffer_head *bh)
{
    if (bh)
        __brelse(bh);
}
static inline void bforget(struct buffer_head *bh)
{
    if (bh)
        __bforget(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
static inline int trylock_buffer(struct buffer_head *bh) { return likely(!test_and_set_bit(BH_Lock, &bh->b_state)); }
static inline void lock_buffer(struct buffer_head *bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
static inline void map_bh(struct buffer_head *bh, struct super_block *sb, sector_t block)
{
    set_buffer_mapped(bh);
    bh->b_bdev = sb->s_bdev;
    bh->b_blocknr = block;
    bh->b_size = sb->s_blocksize;
}
static inline struct buffer_head *sb_bread(struct super_block *sb, sector_t block)
{
    return __bread_gfp(sb->s_bdev, block, sb->s_blocksize, __GFP_MOVABLE);
}
static inline struct buffer_head *sb_getblk(struct super_block *sb, sector_t block)
{
    return __getblk_gfp(sb->s_bdev, block, sb->s_blocksize, __GFP_MOVABLE);
}
static inline struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size)
{
    return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}
static inline struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size)
{
    return __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
}
