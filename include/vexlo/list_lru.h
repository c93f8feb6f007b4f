/* Reclaimable-object lists with an item count, one per memory node. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

enum lru_status {
    LRU_REMOVED,        // removed from the list
    LRU_REMOVED_RETRY,  // removed, and the lock was dropped: start again
    LRU_ROTATE,         // move to the newest end
    LRU_SKIP,           // leave it
    LRU_RETRY,          // the lock was dropped: start again
};

struct list_lru_one {
    struct list_head list;  // oldest first
    long nr_items;
};

struct list_lru_node {
    spinlock_t lock;  // guards lru
    struct list_lru_one lru;
} __aligned(32);

struct list_lru {
    struct list_lru_node *node;
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
                                            spinlock_t *lock, void *cb_arg);

__BEGIN_C
int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key);
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, void *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, void *memcg, list_lru_walk_cb isolate,
                                void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head);
__END_C

#define list_lru_init(lru) __list_lru_init((lru), false, NULL)
#define list_lru_init_memcg(lru) __list_lru_init((lru), true, NULL)
static inline unsigned long list_lru_count(struct list_lru *lru) { return list_lru_count_node(lru, 0); }
static inline unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                                          unsigned long nr_to_walk)
{
    return list_lru_walk_node(lru, 0, isolate, cb_arg, &nr_to_walk);
}
