/* Shrinkers: kernel caches that give memory back when reclaim asks, in
 * proportion to the share of LRU pages it scanned. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

/* What one call asks of a shrinker. */
struct shrink_request {
    gfp_t gfp;                /* the allocation's mask */
    unsigned long scan_count; /* objects to try, set before each scan_free */
    int node;                 /* always 0: one memory node */
    void *group;              /* always empty */
};

#define SHRINK_STOP (~0UL)
#define DEFAULT_SEEKS 2
#define SHRINKER_NUMA_AWARE 1
#define SHRINKER_MEMCG_AWARE 2

struct shrinker {
    unsigned long (*count_freeable)(struct shrinker *, struct shrink_request *);
    unsigned long (*scan_free)(struct shrinker *, struct shrink_request *);
    int seeks;           /* a larger value shrinks the cache more slowly */
    long batch;          /* objects per scan_free call; 0 means 128 */
    unsigned long flags; /* SHRINKER_*; the node bit is cleared at registration */
    struct list_head list; /* on shrinker_list, under shrinker_rwsem */
    atomic_long_t *deferred; /* work carried to the next call, one per node */
};

/* Pages the slab allocator freed while a task reclaims. */
struct reclaim_tally {
    unsigned long slab_pages;
};

__BEGIN_C
[[nodiscard]] int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
unsigned long shrink_slab(gfp_t gfp, int node, void *group, unsigned long scanned,
                          unsigned long eligible);
void drop_slab_node(int node);
void drop_slab(void);
__END_C
