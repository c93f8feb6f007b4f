// Lock-free singly linked stacks.
#include <vexlo/llist.h>
#ifndef VEXLO_HOST
#include <vexlo/atomic.h>
#endif

namespace {

// Swaps *p from old to nv; returns the value found.
inline struct llist_node *cas(struct llist_node **p, struct llist_node *old, struct llist_node *nv)
{
#ifdef VEXLO_HOST
    __atomic_compare_exchange_n(p, &old, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
#else
    return cmpxchg(p, old, nv);
#endif
}

}  // namespace

extern "C" {

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head)
{
    struct llist_node *first = READ_ONCE(head->first);
    for (;;) {
        new_last->next = first;
        struct llist_node *found = cas(&head->first, first, new_first);
        if (found == first)
            return first == nullptr;
        first = found;
    }
}

struct llist_node *llist_del_first(struct llist_head *head)
{
    struct llist_node *entry = READ_ONCE(head->first);
    while (entry) {
        struct llist_node *next = READ_ONCE(entry->next);
        struct llist_node *found = cas(&head->first, entry, next);
        if (found == entry)
            return entry;
        entry = found;
    }
    return nullptr;
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
    struct llist_node *new_head = nullptr;
    while (head) {
        struct llist_node *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}

}  // extern "C"
