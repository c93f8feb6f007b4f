/* Page-cache tree nodes that hold only shadow entries of evicted pages:
 * kept on a list so that reclaim can free them when they grow too many.
 * A node's count keeps its pages in bits 0-6 and its shadows from bit 7. */
#pragma once

#include <vexlo/list_lru.h>
#include <vexlo/radix-tree.h>

#define WORKINGSET_SHADOW_UNIT (1U << 7)

static inline unsigned workingset_node_pages(const struct radix_tree_node *node)
{
    return node->count & (WORKINGSET_SHADOW_UNIT - 1);
}
static inline unsigned workingset_node_shadows(const struct radix_tree_node *node)
{
    return node->count >> 7;
}

__BEGIN_C
extern struct list_lru workingset_shadow_nodes;
unsigned long count_shadow_nodes(struct shrinker *shrinker, struct shrink_request *sc);
unsigned long scan_shadow_nodes(struct shrinker *shrinker, struct shrink_request *sc);
__END_C
