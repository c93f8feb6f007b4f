/* List changes that lock-free readers may walk through at the same time:
 * a new entry is fully linked before it becomes reachable. */
#pragma once

#include <asm/barrier.h>
#include <vexlo/list.h>

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    smp_wmb();
    WRITE_ONCE(h->first, n);
    if (first)
        first->pprev = &n->next;
}

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
    n->next = next;
    n->prev = prev;
    smp_wmb();
    WRITE_ONCE(prev->next, n);
    next->prev = n;
}

static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
    __list_add_rcu(n, head->prev, head);
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head) { __list_add_rcu(n, head, head->next); }

// Readers still on the entry can walk on; it is not reinitialised.
static inline void list_del_rcu(struct list_head *entry)
{
    entry->next->prev = entry->prev;
    WRITE_ONCE(entry->prev->next, entry->next);
}

#define list_for_each_entry_rcu(pos, head, member)                                 \
    for (pos = list_entry(READ_ONCE((head)->next), __typeof__(*pos), member);      \
         &pos->member != (head); pos = list_entry(READ_ONCE(pos->member.next), __typeof__(*pos), member))

// Readers still on the node can walk on; its predecessor link is poisoned.
static inline void hlist_del_rcu(struct hlist_node *n)
{
    __hlist_del(n);
    n->pprev = nullptr;
}

#define hlist_for_each_entry_rcu(pos, head, member)                                              \
    for (pos = (head)->first ? hlist_entry(READ_ONCE((head)->first), __typeof__(*pos), member) : nullptr; \
         pos; pos = pos->member.next ? hlist_entry(READ_ONCE(pos->member.next), __typeof__(*pos), member) : nullptr)
