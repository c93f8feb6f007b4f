/* Lock-free singly linked stacks: any number of producers push with
 * compare-and-swap alongside one consumer; consumers of llist_del_first
 * must be serialised among themselves (a node popped and pushed back
 * between another consumer's read and swap would corrupt the list). */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/kernel.h>

struct llist_node {
    struct llist_node *next;
};

struct llist_head {
    struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); (pos); (pos) = (pos)->next)
#define llist_for_each_entry(pos, node, member)                                         \
    for (struct llist_node *__ln = (node);                                              \
         __ln && ((pos) = llist_entry(__ln, __typeof__(*(pos)), member), true); __ln = __ln->next)
/* The body may free or re-push pos: its successor is read first. */
#define llist_for_each_entry_safe(pos, node, member)                                    \
    for (struct llist_node *__ln = (node), *__lnext;                                    \
         __ln && (__lnext = __ln->next, (pos) = llist_entry(__ln, __typeof__(*(pos)), member), true); \
         __ln = __lnext)

static inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }
static inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

__BEGIN_C
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
struct llist_node *llist_reverse_order(struct llist_node *head);
__END_C

/* Pushes one node; true when the list was empty. */
static inline bool llist_add(struct llist_node *n, struct llist_head *head)
{
    return llist_add_batch(n, n, head);
}

/* Takes the whole list at once (any number of consumers may do this). */
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
    return __atomic_exchange_n(&head->first, (struct llist_node *)nullptr, __ATOMIC_SEQ_CST);
}
