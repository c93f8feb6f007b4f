/* The page frame record and the page allocator's calls. */
#pragma once

#include <asm/page.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct address_space;

struct page {
    unsigned long flags;             // PG_* bits
    atomic_t _count;                 // references; 0 means free
    atomic_t _mapcount;              // user mappings, -1 when none
    struct address_space *mapping;   // owning page cache, or NULL
    unsigned long index;             // page offset within the mapping
    unsigned long private_;          // owner's data
    struct list_head lru;
};

enum pageflags {
    PG_locked = 0,
    PG_error = 1,
    PG_referenced = 2,
    PG_uptodate = 3,
    PG_dirty = 4,
    PG_lru = 5,
    PG_active = 6,
    PG_slab = 7,
    PG_private = 11,
    PG_writeback = 13,
    PG_reclaim = 17,
    PG_swapbacked = 18,
    PG_unevictable = 19,
};

#define VX_PAGEFLAG(Name, bit)                                                                 \
    static inline int Page##Name(const struct page *p) { return test_bit(bit, &p->flags); }   \
    static inline void SetPage##Name(struct page *p) { set_bit(bit, &p->flags); }              \
    static inline void ClearPage##Name(struct page *p) { clear_bit(bit, &p->flags); }          \
    static inline int TestSetPage##Name(struct page *p) { return test_and_set_bit(bit, &p->flags); } \
    static inline int TestClearPage##Name(struct page *p) { return test_and_clear_bit(bit, &p->flags); }
VX_PAGEFLAG(Locked, PG_locked)
VX_PAGEFLAG(Error, PG_error)
VX_PAGEFLAG(Referenced, PG_referenced)
VX_PAGEFLAG(Dirty, PG_dirty)
VX_PAGEFLAG(LRU, PG_lru)
VX_PAGEFLAG(Private, PG_private)
VX_PAGEFLAG(Writeback, PG_writeback)
VX_PAGEFLAG(Unevictable, PG_unevictable)
#undef VX_PAGEFLAG

static inline int PageUptodate(const struct page *p)
{
    int r = test_bit(PG_uptodate, &p->flags);
    if (r)
        smp_rmb();
    return r;
}
static inline void SetPageUptodate(struct page *p)
{
    smp_wmb();
    set_bit(PG_uptodate, &p->flags);
}
static inline void ClearPageUptodate(struct page *p) { clear_bit(PG_uptodate, &p->flags); }

__BEGIN_C
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
void __free_pages(struct page *page, unsigned int order);
void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
void put_page(struct page *page);
__END_C

#define alloc_page(gfp) alloc_pages((gfp), 0)
#define __free_page(p) __free_pages((p), 0)

static inline void get_page(struct page *page) { atomic_inc(&page->_count); }
static inline int page_count(const struct page *page) { return atomic_read(&page->_count); }
static inline int get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_count); }
static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *page) {}
static inline void *kmap_atomic(struct page *page) { return page_address(page); }
static inline void kunmap_atomic(void *addr) {}
static inline void flush_dcache_page(struct page *page) {}
static inline void clear_highpage(struct page *page) { __builtin_memset(page_address(page), 0, PAGE_SIZE); }
