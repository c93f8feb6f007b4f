/* Integer identifier allocators. An idr maps each identifier it hands out
 * to a caller's pointer, found again without locks; an ida hands out bare
 * identifiers, one bit each in bitmap leaves hung below an idr. Both are
 * trees of 256-slot layers whose "full" bitmaps lead the search for the
 * lowest free identifier through the first non-full slots. */
#pragma once

#include <vexlo/bitops.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define MAX_IDR_SHIFT 31
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

struct idr_layer {
    int prefix; /* identifier bits above this layer's range */
    int layer;  /* distance from the leaves */
    struct idr_layer *ary[IDR_SIZE];
    int count; /* non-null slots */
    union {
        unsigned long bitmap[IDR_SIZE / BITS_PER_LONG]; /* slots with nothing free below */
        struct rcu_head rcu_head;
    };
};

struct idr {
    struct idr_layer *hint; /* leaf of the latest allocation */
    struct idr_layer *top;
    int layers;
    int cur; /* where cyclic allocation tries first */
    spinlock_t lock; /* guards the free list and an ida's spare bitmap */
    int id_free_cnt;
    struct idr_layer *id_free;
};

#define IDR_INIT(name) {nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock), 0, nullptr}
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
    long nr_busy;
    unsigned long bitmap[IDA_BITMAP_LONGS];
};

struct ida {
    struct idr idr;
    struct ida_bitmap *free_bitmap; /* one spare leaf */
};

#define IDA_INIT(name) {IDR_INIT((name).idr), nullptr}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

__BEGIN_C
void idr_init_cache(void);
void idr_init(struct idr *idp);
void idr_preload(gfp_t gfp_mask);
int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void *idr_find_slowpath(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextid);
bool idr_is_empty(struct idr *idp);
int idr_has_entry(int id, void *p, void *data);
void idr_destroy(struct idr *idp);
void idr_layer_rcu_free(struct rcu_head *head);
int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa, gfp_t gfp_mask,
                       struct idr *layer_idr);
void idr_mark_full(struct idr_layer **pa, int id);
struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr);

void ida_init(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
__END_C

/* Nothing to undo: without kernel preemption the preloaded layers stay this
 * processor's until the caller sleeps. */
static inline void idr_preload_end(void) {}

/* Lock-free lookup: the hint answers identifiers of the latest leaf. */
static inline void *idr_find(struct idr *idr, int id)
{
    struct idr_layer *hint = rcu_dereference_raw(idr->hint);
    if (hint && (id & ~IDR_MASK) == hint->prefix)
        return rcu_dereference_raw(hint->ary[id & IDR_MASK]);
    return idr_find_slowpath(idr, id);
}

static inline int ida_get_new(struct ida *ida, int *p_id) { return ida_get_new_above(ida, 0, p_id); }

#define idr_for_each_entry(idp, entry, id) \
    for (id = 0; ((entry) = (__typeof__(entry))idr_get_next((idp), &(id))) != nullptr; ++id)
