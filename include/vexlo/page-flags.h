/* Page-flag bits of page->flags and their accessors. */
#pragma once

#include <vexlo/bitops.h>
#include <vexlo/mm_types.h>

enum pageflags {
    PG_locked,
    PG_error,
    PG_referenced,
    PG_uptodate,
    PG_dirty,
    PG_lru,
    PG_active,
    PG_slab,
    PG_owner_priv_1,
    PG_arch_1,
    PG_reserved,
    PG_private,
    PG_private_2,
    PG_writeback,
    PG_head,
    PG_tail,
    PG_swapcache,
    PG_mappedtodisk,
    PG_reclaim,
    PG_swapbacked,
    PG_unevictable,
    PG_mlocked,
    NR_PAGEFLAGS,
};

#define PG_slab_pfmemalloc PG_active
#define PAGE_FLAGS_MASK 0x3fffffu
/* None of these may be set on a page being freed. */
#define PAGE_FLAGS_CHECK_AT_FREE 0x313ce1u
/* None of these may be set on a page leaving a free list. */
#define PAGE_FLAGS_CHECK_AT_PREP 0x3fffffu

#define VX_PAGEFLAG(Name, bit)                                                        \
    static inline int Page##Name(const struct page *p)                                \
    {                                                                                 \
        return test_bit(bit, &p->flags);                                              \
    }                                                                                 \
    static inline void SetPage##Name(struct page *p) { set_bit(bit, &p->flags); }     \
    static inline void ClearPage##Name(struct page *p) { clear_bit(bit, &p->flags); } \
    static inline void __SetPage##Name(struct page *p) { __set_bit(bit, &p->flags); } \
    static inline void __ClearPage##Name(struct page *p) { __clear_bit(bit, &p->flags); }

VX_PAGEFLAG(Locked, PG_locked)
VX_PAGEFLAG(Error, PG_error)
VX_PAGEFLAG(Referenced, PG_referenced)
VX_PAGEFLAG(Uptodate, PG_uptodate)
VX_PAGEFLAG(Dirty, PG_dirty)
VX_PAGEFLAG(LRU, PG_lru)
VX_PAGEFLAG(Active, PG_active)
VX_PAGEFLAG(Slab, PG_slab)
VX_PAGEFLAG(Reserved, PG_reserved)
VX_PAGEFLAG(Private, PG_private)
VX_PAGEFLAG(Writeback, PG_writeback)
VX_PAGEFLAG(Head, PG_head)
VX_PAGEFLAG(Tail, PG_tail)
VX_PAGEFLAG(SwapCache, PG_swapcache)
VX_PAGEFLAG(SlabPfmemalloc, PG_slab_pfmemalloc)
VX_PAGEFLAG(Mlocked, PG_mlocked)
VX_PAGEFLAG(SwapBacked, PG_swapbacked)
VX_PAGEFLAG(Unevictable, PG_unevictable)
VX_PAGEFLAG(Reclaim, PG_reclaim)
VX_PAGEFLAG(MappedToDisk, PG_mappedtodisk)
/* A file system's own per-page mark. */
VX_PAGEFLAG(Checked, PG_owner_priv_1)
#undef VX_PAGEFLAG

static inline int TestClearPageReferenced(struct page *p) { return test_and_clear_bit(PG_referenced, &p->flags); }
static inline int TestClearPageReclaim(struct page *p) { return test_and_clear_bit(PG_reclaim, &p->flags); }

static inline int PageCompound(const struct page *p)
{
    return (p->flags & ((1UL << PG_head) | (1UL << PG_tail))) != 0;
}
static inline int PageAnon(const struct page *p) { return ((unsigned long)p->mapping & 1) != 0; }
static inline struct page *compound_head(struct page *p)
{
    return PageTail(p) ? p->first_page : p;
}
