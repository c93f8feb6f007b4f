/* Hash chains whose head carries its own lock in bit 0 of the first-node
 * pointer: one lock per chain at no space cost. Readers walk the chain
 * without the lock under RCU; writers take the bit and add at the head
 * with a barrier before the new head is published. */
#pragma once

#include <asm/barrier.h>
#include <asm/processor.h>
#include <vexlo/bitops.h>
#include <vexlo/compiler.h>
#include <vexlo/preempt.h>

struct hlist_bl_node {
    struct hlist_bl_node *next, **pprev;
};

struct hlist_bl_head {
    struct hlist_bl_node *first;
};

#define LIST_BL_LOCKMASK 1UL

static inline void INIT_HLIST_BL_HEAD(struct hlist_bl_head *h) { h->first = nullptr; }

static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *n)
{
    n->next = nullptr;
    n->pprev = nullptr;
}

static inline bool hlist_bl_unhashed(const struct hlist_bl_node *n) { return !n->pprev; }

static inline struct hlist_bl_node *hlist_bl_first(const struct hlist_bl_head *h)
{
    return reinterpret_cast<struct hlist_bl_node *>(reinterpret_cast<unsigned long>(READ_ONCE(h->first)) &
                                                    ~LIST_BL_LOCKMASK);
}

static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
    preempt_disable();
    auto *word = reinterpret_cast<volatile unsigned long *>(&b->first);
    while (test_and_set_bit_lock(0, word)) {
        while (test_bit(0, word))
            cpu_relax();
    }
}

static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
    clear_bit_unlock(0, reinterpret_cast<volatile unsigned long *>(&b->first));
    preempt_enable();
}

/* Chain locked by the caller: the lock bit stays set in the new head. */
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
    struct hlist_bl_node *first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    smp_wmb();
    WRITE_ONCE(h->first,
               reinterpret_cast<struct hlist_bl_node *>(reinterpret_cast<unsigned long>(n) | LIST_BL_LOCKMASK));
}

/* Chain locked by the caller. The node keeps its next pointer so that a
 * reader standing on it walks on; its back pointer is cleared. */
static inline void hlist_bl_del_rcu(struct hlist_bl_node *n)
{
    struct hlist_bl_node *next = n->next, **pprev = n->pprev;
    unsigned long lock = reinterpret_cast<unsigned long>(*pprev) & LIST_BL_LOCKMASK;
    WRITE_ONCE(*pprev, reinterpret_cast<struct hlist_bl_node *>(reinterpret_cast<unsigned long>(next) | lock));
    if (next)
        next->pprev = pprev;
    n->pprev = nullptr;
}
