/* Reference counts of shared objects: the release function runs when the
 * last reference goes. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/bug.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_init(struct kref *kref) { atomic_set(&kref->refcount, 1); }

static inline void kref_get(struct kref *kref)
{
    /* Raising a count that already reached zero revives a dying object. */
    WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

/* Drops a reference; returns 1 when it was the last and release ran. */
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
    if (atomic_dec_and_test(&kref->refcount)) {
        release(kref);
        return 1;
    }
    return 0;
}
