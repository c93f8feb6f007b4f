/* Radix tree: pointers indexed by an unsigned long, with three tag bits per
 * entry that are summarised up the tree. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>

#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)

struct radix_tree_node;

struct radix_tree_root {
    unsigned int height;  // levels below the root; 0 means empty
    gfp_t gfp_mask;       // allocation flags for nodes, tag summary in bits 25 and up
    struct radix_tree_node *rnode;
};

#define RADIX_TREE_INIT(mask) {0, (mask), NULL}
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)
#define INIT_RADIX_TREE(root, mask) \
    do {                            \
        (root)->height = 0;         \
        (root)->gfp_mask = (mask);  \
        (root)->rnode = NULL;       \
    } while (0)

__BEGIN_C
int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);
unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items,
                                        unsigned int tag);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
void radix_tree_init(void);
__END_C

static inline void radix_tree_preload_end(void) {}
