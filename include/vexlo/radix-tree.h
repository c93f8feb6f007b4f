/* Radix tree: maps a 32-bit index to one pointer-sized item, six index bits
 * per level, with three tag bits per item summarised at every level and in
 * the root. Readers walk it under RCU without locks; writers are serialised
 * by the tree's user. Items are non-null pointers with bit 0 clear: bit 0
 * marks the top pointer when it leads to a node, and marks a stale slot a
 * reader must retry. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/types.h>

#define RADIX_TREE_INDIRECT_PTR 1UL
#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_LONGS 2 /* 32-bit tag words per tag in a node */
#define RADIX_TREE_INDEX_BITS 32
#define RADIX_TREE_MAX_PATH 6
#define RADIX_TREE_HEIGHT_SHIFT (RADIX_TREE_MAX_PATH + 1)
#define RADIX_TREE_HEIGHT_MASK ((1UL << RADIX_TREE_HEIGHT_SHIFT) - 1)
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)
#define RADIX_TREE_ROOT_TAG_SHIFT 25 /* root tags above the allocation flags */

typedef u32 radix_index_t;

struct radix_tree_node {
    unsigned int path;  /* height (bits 0-6) and offset in the parent (bits 7 up) */
    unsigned int count; /* non-null slots */
    union {
        struct {
            struct radix_tree_node *parent;
            void *private_data; /* the tree's user's word */
        };
        struct rcu_head rcu_head; /* while waiting to be freed */
    };
    struct list_head private_list; /* the tree's user's link */
    void *slots[RADIX_TREE_MAP_SIZE];
    u32 tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree_root {
    unsigned int height;
    gfp_t gfp_mask; /* bits 0-24 allocation flags, 25-27 root tags */
    void *rnode;
};

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)
#define INIT_RADIX_TREE(root, mask) \
    do {                            \
        (root)->height = 0;         \
        (root)->gfp_mask = (mask);  \
        (root)->rnode = nullptr;    \
    } while (0)

static inline bool radix_tree_is_indirect_ptr(const void *ptr)
{
    return ((unsigned long)ptr & RADIX_TREE_INDIRECT_PTR) != 0;
}

/* A value with bit 0 set read from a slot: stale, the reader must retry. */
static inline bool radix_tree_deref_retry(const void *arg)
{
    return unlikely((unsigned long)arg & RADIX_TREE_INDIRECT_PTR);
}

static inline void *radix_tree_deref_slot(void **pslot) { return rcu_dereference(*pslot); }
static inline void *radix_tree_deref_slot_protected(void **pslot) { return *pslot; }
static inline void radix_tree_replace_slot(void **pslot, void *item)
{
    rcu_assign_pointer(*pslot, item);
}

/* Chunk iterator. */
struct radix_tree_iter {
    radix_index_t index;
    radix_index_t next_index; /* 0 after the chunk that ends at the greatest index */
    u32 tags;                 /* tagged iteration: bit 0 for the current slot */
};

#define RADIX_TREE_ITER_TAG_MASK 0x00ffu
#define RADIX_TREE_ITER_TAGGED 0x0100u
#define RADIX_TREE_ITER_CONTIG 0x0200u

struct notifier_block;

__BEGIN_C
extern radix_index_t height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

void radix_tree_init(void);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
int __radix_tree_preload(gfp_t gfp_mask);
int __radix_tree_create(struct radix_tree_root *root, radix_index_t index,
                        struct radix_tree_node **nodep, void ***slotp);
int radix_tree_insert(struct radix_tree_root *root, radix_index_t index, void *item);
void *__radix_tree_lookup(struct radix_tree_root *root, radix_index_t index,
                          struct radix_tree_node **nodep, void ***slotp);
void **radix_tree_lookup_slot(struct radix_tree_root *root, radix_index_t index);
void *radix_tree_lookup(struct radix_tree_root *root, radix_index_t index);
void *radix_tree_tag_set(struct radix_tree_root *root, radix_index_t index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, radix_index_t index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree_root *root, radix_index_t index, unsigned int tag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
                                             radix_index_t *first_indexp, radix_index_t last_index,
                                             unsigned long nr_to_tag, unsigned int fromtag,
                                             unsigned int totag);
void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
                             unsigned int flags);
unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                    radix_index_t first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
                                         radix_index_t *indices, radix_index_t first_index,
                                         unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                        radix_index_t first_index, unsigned int max_items,
                                        unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
                                             radix_index_t first_index, unsigned int max_items,
                                             unsigned int tag);
radix_index_t radix_tree_locate_item(struct radix_tree_root *root, void *item);
void *radix_tree_delete_item(struct radix_tree_root *root, radix_index_t index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, radix_index_t index);
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node);
int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu);
void radix_tree_node_ctor(void *node);
void radix_tree_node_rcu_free(struct rcu_head *head);
__END_C

/* Nothing to undo: without kernel preemption the pool stays this processor's
 * until the caller sleeps. */
static inline void radix_tree_preload_end(void) {}

/* Starts an iteration at index start. */
static inline void **radix_tree_iter_init(struct radix_tree_iter *iter, radix_index_t start)
{
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

/* Makes the next step fetch the chunk again from the current index. */
static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
    iter->next_index = iter->index;
    return nullptr;
}

static inline long radix_tree_chunk_size(struct radix_tree_iter *iter)
{
    return (long)(iter->next_index - iter->index);
}

/* The next slot of the current chunk, or null at its end (see the loop
 * macros below). */
static inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter,
                                          unsigned int flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (likely(iter->tags & 1u)) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG) && likely(iter->tags)) {
            unsigned int offset = (unsigned int)__builtin_ctz(iter->tags);
            iter->tags >>= offset;
            iter->index += offset + 1;
            return slot + offset + 1;
        }
    } else {
        long size = radix_tree_chunk_size(iter);
        while (--size > 0) {
            slot++;
            iter->index++;
            if (likely(*slot))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                iter->next_index = 0; /* a hole ends a contiguous walk */
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_chunk(slot, root, iter, start, flags) \
    for (slot = radix_tree_iter_init(iter, start);                \
         (slot = radix_tree_next_chunk(root, iter, flags));)

#define radix_tree_for_each_chunk_slot(slot, iter, flags) \
    for (; slot; slot = radix_tree_next_slot(slot, iter, flags))

#define radix_tree_for_each_slot(slot, root, iter, start)                          \
    for (slot = radix_tree_iter_init(iter, start);                                 \
         slot || (slot = radix_tree_next_chunk(root, iter, 0));                     \
         slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                              \
    for (slot = radix_tree_iter_init(iter, start);                                       \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));      \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                         \
    for (slot = radix_tree_iter_init(iter, start);                                       \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
