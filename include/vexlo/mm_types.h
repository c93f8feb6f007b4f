/* The page descriptor: one per 4 KB frame in the flat array mem_map,
 * indexed by frame number. Eight words; their meaning depends on the state
 * of the page (free block, per-CPU list, slab, page cache, compound tail). */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct page {
    unsigned long flags; /* page-flag bits 0..21; bit 31 the owning zone */
    union {
        void *mapping; /* page cache / anonymous anchor; null when free */
        void *s_mem;   /* slab: address of object 0 */
    };
    union {
        unsigned long index; /* file offset; free migrate type; pfmemalloc marker */
        void *freelist;      /* slab: the index array */
    };
    union {
        atomic_t _mapcount; /* page-table mappings - 1; -128 heads a free block */
        unsigned int active; /* slab: objects in use */
    };
    atomic_t _count; /* references; 0 when free and for compound tails */
    struct list_head lru;
    union {
        unsigned long private_; /* buddy order; compound tail: head page */
        struct kmem_cache *slab_cache;
        struct page *first_page;
    };
};

static_assert(sizeof(struct page) == 32, "the memory-map cost assumes 32-byte descriptors");
