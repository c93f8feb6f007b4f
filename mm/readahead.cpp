// Readahead: reading file pages before they are asked for. The on-demand
// window of each open file grows geometrically along a sequential stream,
// the mark on the page one window ahead starts the next read early, and
// interleaved or state-less streams are recognised from the pages already
// cached. Forced reads of a range serve the advice calls and readahead(2).
#include <vexlo/backing-dev.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

#define VM_READAHEAD_PAGES 512  // 2 MB: no window is larger

namespace {

void set_readahead_mark(struct page *page) { set_bit(PG_reclaim, &page->flags); }
void clear_readahead_mark(struct page *page) { clear_bit(PG_reclaim, &page->flags); }

unsigned long roundup_pow2(unsigned long n)
{
    unsigned long p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// The first window for a read of size pages.
unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
    unsigned long newsize = roundup_pow2(size);
    if (newsize <= max / 32)
        newsize = newsize * 4;
    else if (newsize <= max / 4)
        newsize = newsize * 2;
    else
        newsize = max;
    return newsize;
}

// The window after one of cur pages.
unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
    unsigned long cur = ra->size;
    unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
    return newsize < max ? newsize : max;
}

// The page at index, if any, read without the lock: only its presence
// counts here. A shadow entry left by reclaim is no page.
struct page *cached_entry(struct address_space *mapping, unsigned long index)
{
    rcu_read_lock();
    void *p = radix_tree_lookup(&mapping->page_tree, index);
    rcu_read_unlock();
    if ((unsigned long)p & 2)
        return nullptr;
    return static_cast<struct page *>(p);
}

}  // namespace

extern "C" {

unsigned long max_sane_readahead(unsigned long nr) { return nr < VM_READAHEAD_PAGES ? nr : VM_READAHEAD_PAGES; }

// The first index at or after index without a page, scanning at most
// max_scan entries; an index outside that range when there is none (it
// wraps to 0 at the end of the index space).
unsigned long page_cache_next_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!cached_entry(mapping, index))
            break;
        index++;
        if (index == 0)
            break;
    }
    return index;
}

// The first index at or before index without a page, likewise.
unsigned long page_cache_prev_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!cached_entry(mapping, index))
            break;
        index--;
        if (index == ~0UL)
            break;
    }
    return index;
}

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
    ra->ra_pages = (unsigned int)inode_to_bdi(mapping->host)->ra_pages;
    ra->prev_pos = -1;
}

void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page)
{
    if (PagePrivate(page) || test_bit(PG_private_2, &page->flags)) {
        if (!trylock_page(page))
            BUG();
        page->mapping = mapping;
        if (mapping->a_ops->invalidatepage)
            mapping->a_ops->invalidatepage(page, 0, PAGE_CACHE_SIZE);
        page->mapping = nullptr;
        unlock_page(page);
    }
    put_page(page);
}

static void read_cache_pages_invalidate_pages(struct address_space *mapping, struct list_head *pages)
{
    while (!list_empty(pages)) {
        struct page *victim = list_entry(pages->prev, struct page, lru);
        list_del(&victim->lru);
        read_cache_pages_invalidate_page(mapping, victim);
    }
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages, int (*filler)(void *, struct page *),
                     void *data)
{
    int ret = 0;
    while (!list_empty(pages)) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        if (add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) {
            read_cache_pages_invalidate_page(mapping, page);
            continue;
        }
        put_page(page);
        ret = filler(data, page);
        if (unlikely(ret)) {
            read_cache_pages_invalidate_pages(mapping, pages);
            break;
        }
    }
    return ret;
}

static void read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages,
                       unsigned nr_pages)
{
    if (mapping->a_ops->readpages) {
        mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
        // Whatever the file system did not take is dropped.
        while (!list_empty(pages)) {
            struct page *page = list_entry(pages->prev, struct page, lru);
            list_del(&page->lru);
            put_page(page);
        }
        return;
    }
    for (unsigned i = 0; i < nr_pages; i++) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
            mapping->a_ops->readpage(filp, page);
        put_page(page);
    }
}

// Reads the missing pages of [offset, offset + nr_to_read), the one at
// nr_to_read - lookahead_size carrying the mark. Read errors are left to
// the reader that needs the page.
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                              unsigned long nr_to_read, unsigned long lookahead_size)
{
    struct inode *inode = mapping->host;
    LIST_HEAD(page_pool);
    int ret = 0;
    loff_t isize = i_size_read(inode);
    if (isize == 0)
        return 0;
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);
    gfp_t gfp = mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY | __GFP_NOWARN;
    for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
        unsigned long page_offset = offset + page_idx;
        if (page_offset > end_index)
            break;
        if (cached_entry(mapping, page_offset))
            continue;
        struct page *page = alloc_page(gfp);
        if (!page)
            break;
        page->index = page_offset;
        list_add(&page->lru, &page_pool);
        if (page_idx == nr_to_read - lookahead_size)
            set_readahead_mark(page);
        ret++;
    }
    if (ret)
        read_pages(mapping, filp, &page_pool, (unsigned)ret);
    BUG_ON(!list_empty(&page_pool));
    return ret;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                               unsigned long nr_to_read)
{
    if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
        return -EINVAL;
    if (!nr_to_read)
        return 0;
    int err = __do_page_cache_readahead(mapping, filp, offset, max_sane_readahead(nr_to_read), 0);
    return err < 0 ? err : 0;
}

static unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp)
{
    return (unsigned long)__do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

// How many pages right before offset are cached; the whole prefix of the
// file counts double (it was probably read sequentially).
static unsigned long count_history_pages(struct address_space *mapping, unsigned long offset, unsigned long max)
{
    unsigned long head = page_cache_prev_hole(mapping, offset - 1, max);
    return offset - 1 - head;
}

static int try_context_readahead(struct address_space *mapping, struct file_ra_state *ra, unsigned long offset,
                                 unsigned long req_size, unsigned long max)
{
    unsigned long size = count_history_pages(mapping, offset, max);
    // No history beyond this request: a random read.
    if (size <= req_size)
        return 0;
    // The file is cached from its start: a long-running stream.
    if (size >= offset)
        size *= 2;
    ra->start = offset;
    ra->size = (unsigned)min(size + req_size, max);
    ra->async_size = 1;
    return 1;
}

static unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                        bool hit_readahead_marker, unsigned long offset, unsigned long req_size)
{
    unsigned long max = max_sane_readahead(ra->ra_pages);
    if (!offset)
        goto initial_readahead;
    // The expected next access of a sequential stream: push the window on.
    if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = (unsigned)get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }
    // A mark of another stream sharing this state: go on after the pages
    // that stream has cached.
    if (hit_readahead_marker) {
        unsigned long start = page_cache_next_hole(mapping, offset + 1, max);
        if (!start || start - offset > max)
            return 0;
        ra->start = start;
        ra->size = (unsigned)(start - offset);
        ra->size += (unsigned)req_size;
        ra->size = (unsigned)get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }
    if (req_size > max)
        goto initial_readahead;
    // A sequential read that lost its window (or the same page again).
    if (offset - (unsigned long)((unsigned long long)ra->prev_pos >> PAGE_CACHE_SHIFT) <= 1UL)
        goto initial_readahead;
    if (try_context_readahead(mapping, ra, offset, req_size, max))
        goto readit;
    // A standalone random read: exactly what was asked, the state untouched.
    return (unsigned long)__do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial_readahead:
    ra->start = offset;
    ra->size = (unsigned)get_init_ra_size(req_size, max);
    ra->async_size = ra->size > req_size ? ra->size - (unsigned)req_size : ra->size;

readit:
    // A window whose mark is its own first page would be hit at once:
    // read the next window with it.
    if (offset == ra->start && ra->size == ra->async_size) {
        ra->async_size = (unsigned)get_next_ra_size(ra, max);
        ra->size += ra->async_size;
    }
    return ra_submit(ra, mapping, filp);
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                               unsigned long offset, unsigned long req_size)
{
    if (!ra->ra_pages)
        return;
    if (filp && (filp->f_mode & FMODE_RANDOM)) {
        force_page_cache_readahead(mapping, filp, offset, req_size);
        return;
    }
    ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                struct page *page, unsigned long offset, unsigned long req_size)
{
    if (!ra->ra_pages)
        return;
    // Under writeback the bit means reclaim, not the mark.
    if (PageWriteback(page))
        return;
    clear_readahead_mark(page);
    if (bdi_read_congested(inode_to_bdi(mapping->host)))
        return;
    ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

long sys_readahead(int fd, loff_t offset, size_t count)
{
    long ret = -EBADF;
    struct fd f = fdget(fd);
    if (f.file) {
        if (f.file->f_mode & FMODE_READ) {
            struct address_space *mapping = f.file->f_mapping;
            unsigned long start = (unsigned long)(offset >> PAGE_CACHE_SHIFT);
            unsigned long end = (unsigned long)((offset + (loff_t)count - 1) >> PAGE_CACHE_SHIFT);
            unsigned long len = end - start + 1;
            ret = (mapping && mapping->a_ops) ? force_page_cache_readahead(mapping, f.file, start, len) : -EINVAL;
        }
        fdput(f);
    }
    return ret;
}

}  // extern "C"
