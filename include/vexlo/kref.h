/* Reference counts embedded in objects that are freed by a release routine
 * when the last reference goes. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/bug.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_init(struct kref *kref) { atomic_set(&kref->refcount, 1); }

/* Taking a reference on an object whose count is zero is a use after the
 * last put: warned once. */
static inline void kref_get(struct kref *kref)
{
    WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

static inline int kref_get_unless_zero(struct kref *kref)
{
    return atomic_add_unless(&kref->refcount, 1, 0);
}

/* Drops one reference; calls release and returns 1 when it was the last. */
static inline int kref_sub(struct kref *kref, unsigned count, void (*release)(struct kref *kref))
{
    if (atomic_sub_and_test((int)count, &kref->refcount)) {
        release(kref);
        return 1;
    }
    return 0;
}

static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
    return kref_sub(kref, 1, release);
}
