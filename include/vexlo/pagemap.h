/* The page cache: pages of a mapping found by index. */
#pragma once

#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/mm_types.h>
#include <vexlo/page-flags.h>

static inline int TestSetPageDirty(struct page *p) { return test_and_set_bit(PG_dirty, &p->flags); }
static inline int TestClearPageDirty(struct page *p) { return test_and_clear_bit(PG_dirty, &p->flags); }
static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *page) {}
static inline void *kmap_atomic(struct page *page) { return page_address(page); }
static inline void kunmap_atomic(void *addr) {}
static inline void clear_highpage(struct page *page) { __builtin_memset(page_address(page), 0, PAGE_SIZE); }

#define PAGE_CACHE_SHIFT PAGE_SHIFT
#define PAGE_CACHE_SIZE PAGE_SIZE
#define PAGE_CACHE_MASK PAGE_MASK

#define FGP_ACCESSED 0x1
#define FGP_LOCK 0x2
#define FGP_CREAT 0x4
#define FGP_WRITE 0x8
#define FGP_NOFS 0x10
#define FGP_NOWAIT 0x20

/* The allocation flags that govern reclaim, all a cache insertion keeps. */
#define GFP_RECLAIM_MASK 0x13EF0u

__BEGIN_C
struct page *pagecache_get_page(struct address_space *mapping, unsigned long offset, int fgp_flags,
                                gfp_t cache_gfp_mask);
struct page *find_get_entry(struct address_space *mapping, unsigned long offset);
struct page *find_lock_entry(struct address_space *mapping, unsigned long offset);
unsigned find_get_pages(struct address_space *mapping, unsigned long start, unsigned int nr_pages,
                        struct page **pages);
unsigned find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag,
                            unsigned int nr_pages, struct page **pages);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
                          gfp_t gfp_mask);
int add_to_page_cache_locked(struct page *page, struct address_space *mapping,
                             unsigned long index, gfp_t gfp_mask);
void delete_from_page_cache(struct page *page);
int replace_page_cache_page(struct page *old, struct page *new_page, gfp_t gfp_mask);
unsigned find_get_entries(struct address_space *mapping, unsigned long start, unsigned int nr_entries,
                          struct page **entries, unsigned long *indices);
unsigned find_get_pages_contig(struct address_space *mapping, unsigned long index, unsigned int nr_pages,
                               struct page **pages);
int try_to_release_page(struct page *page, gfp_t gfp_mask);
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata);
/* Makes what the kernel wrote into a page visible at every user address
 * that maps it (the data cache is virtually indexed and aliases). */
void flush_dcache_page(struct page *page);
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int truncate_inode_page(struct address_space *mapping, struct page *page);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
int invalidate_inode_page(struct page *page);
int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void __delete_from_page_cache(struct page *page, void *shadow);
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index,
                                         unsigned flags);
struct page *read_cache_page(struct address_space *mapping, unsigned long index,
                             int (*filler)(void *, struct page *), void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
wait_queue_head_t *page_waitqueue(struct page *page);
void unlock_page(struct page *page);
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
void end_page_writeback(struct page *page);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout);
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
void page_endio(struct page *page, int rw, int err);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra,
                               struct file *filp, unsigned long offset, unsigned long req_size);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra,
                                struct file *filp, struct page *pg, unsigned long offset,
                                unsigned long req_size);
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp,
                              unsigned long offset, unsigned long nr_to_read,
                              unsigned long lookahead_size);
int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                               unsigned long nr_to_read);
unsigned long max_sane_readahead(unsigned long nr);
unsigned long page_cache_next_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan);
int read_cache_pages(struct address_space *mapping, struct list_head *pages, int (*filler)(void *, struct page *),
                     void *data);
void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page);
long sys_readahead(int fd, loff_t offset, size_t count);
void mapping_set_error(struct address_space *mapping, int error);
int filemap_check_errors(struct address_space *mapping);
__END_C

static inline void page_cache_get(struct page *page) { get_page(page); }
static inline void page_cache_release(struct page *page) { put_page(page); }
static inline struct page *page_cache_alloc(struct address_space *x)
{
    return alloc_page(mapping_gfp_mask(x));
}
static inline int trylock_page(struct page *page) { return !test_and_set_bit(PG_locked, &page->flags); }
static inline void lock_page(struct page *page)
{
    if (!trylock_page(page))
        __lock_page(page);
}
static inline void wait_on_page_locked(struct page *page)
{
    if (PageLocked(page))
        wait_on_page_bit(page, PG_locked);
}
static inline void wait_on_page_writeback(struct page *page)
{
    if (PageWriteback(page))
        wait_on_page_bit(page, PG_writeback);
}
static inline struct page *find_get_page(struct address_space *mapping, unsigned long offset)
{
    return pagecache_get_page(mapping, offset, 0, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, unsigned long offset)
{
    return pagecache_get_page(mapping, offset, FGP_LOCK, 0);
}
static inline struct page *find_or_create_page(struct address_space *mapping, unsigned long offset,
                                               gfp_t gfp_mask)
{
    return pagecache_get_page(mapping, offset, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp_mask);
}
static inline struct page *read_mapping_page(struct address_space *mapping, unsigned long index,
                                             void *data)
{
    typedef int (*filler_t)(void *, struct page *);
    filler_t filler = (filler_t)mapping->a_ops->readpage;
    return read_cache_page(mapping, index, filler, data);
}
static inline loff_t page_offset(struct page *page) { return ((loff_t)page->index) << PAGE_CACHE_SHIFT; }
static inline void zero_user_segments(struct page *page, unsigned start1, unsigned end1,
                                      unsigned start2, unsigned end2)
{
    char *kaddr = (char *)kmap_atomic(page);
    if (end1 > start1)
        __builtin_memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        __builtin_memset(kaddr + start2, 0, end2 - start2);
    kunmap_atomic(kaddr);
}
static inline void zero_user_segment(struct page *page, unsigned start, unsigned end)
{
    zero_user_segments(page, start, end, 0, 0);
}
static inline void zero_user(struct page *page, unsigned start, unsigned size)
{
    zero_user_segments(page, start, start + size, 0, 0);
}
