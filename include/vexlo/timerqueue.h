/* A queue of timers ordered by a 64-bit nanosecond expiry: a red-black tree
 * plus a cached pointer to the earliest node. The owner (the timer base's
 * lock) serialises every operation on a queue. */
#pragma once

#include <vexlo/rbtree.h>

/* The tree node comes first: a node's address is its tree node's. */
struct timerqueue_node {
    struct rb_node node;
    s64 expires; /* nanoseconds */
};

struct timerqueue_head {
    struct rb_root head;
    struct timerqueue_node *next; /* the earliest, NULL when empty */
};

__BEGIN_C
void timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
void timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);
__END_C

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
    return head->next;
}

static inline void timerqueue_init(struct timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }

static inline void timerqueue_init_head(struct timerqueue_head *head)
{
    head->head = RB_ROOT;
    head->next = nullptr;
}
