/* Hash chains whose end is a tagged value instead of a null pointer. A
 * lock-free reader can be carried onto another chain when the object it
 * stands on is freed and reused; the end marker tells it which chain it
 * finished on, so it knows to start again. The tag is an odd pointer value:
 * bit 0 set, the chain's own number above it. */
#pragma once

#include <asm/barrier.h>
#include <vexlo/compiler.h>
#include <vexlo/kernel.h>

struct hlist_nulls_head {
    struct hlist_nulls_node *first;
};

struct hlist_nulls_node {
    struct hlist_nulls_node *next, **pprev;
};

#define NULLS_MARKER(value) (1UL | (((unsigned long)(value)) << 1))

static inline void INIT_HLIST_NULLS_HEAD(struct hlist_nulls_head *h, unsigned long nulls)
{
    h->first = reinterpret_cast<struct hlist_nulls_node *>(NULLS_MARKER(nulls));
}

static inline bool is_a_nulls(const struct hlist_nulls_node *ptr) { return ((unsigned long)ptr & 1) != 0; }
static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr) { return (unsigned long)ptr >> 1; }

static inline bool hlist_nulls_unhashed(const struct hlist_nulls_node *h) { return !h->pprev; }
static inline bool hlist_nulls_empty(const struct hlist_nulls_head *h) { return is_a_nulls(READ_ONCE(h->first)); }

/* Publish at the head: the node is complete before readers can reach it. */
static inline void hlist_nulls_add_head_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
    struct hlist_nulls_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    smp_wmb();
    WRITE_ONCE(h->first, n);
    if (!is_a_nulls(first))
        first->pprev = &n->next;
}

/* Unlink, keeping `next` so a reader standing on the node walks on; the
 * node reads as unhashed afterwards. */
static inline void hlist_nulls_del_init_rcu(struct hlist_nulls_node *n)
{
    if (hlist_nulls_unhashed(n))
        return;
    struct hlist_nulls_node *next = n->next;
    WRITE_ONCE(*n->pprev, next);
    if (!is_a_nulls(next))
        next->pprev = n->pprev;
    n->pprev = nullptr;
}

/* Walk a chain: `tpos` is the entry, `pos` the node; on leaving the loop
 * `pos` holds the end marker reached. */
#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)                                        \
    for (pos = READ_ONCE((head)->first);                                                                \
         !is_a_nulls(pos) && ((tpos = container_of(pos, __typeof__(*tpos), member)), true);            \
         pos = READ_ONCE(pos->next))

#define hlist_nulls_for_each_entry(tpos, pos, head, member) hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)
