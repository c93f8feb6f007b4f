/* A spinlock and a reference count side by side. Without a 64-bit
 * compare-and-swap every operation takes the lock. A count of -128 marks
 * the object dead; negative counts are never raised again. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/spinlock.h>

struct lockref {
    spinlock_t lock;
    int count;
};

__BEGIN_C
void lockref_get(struct lockref *lockref);
int lockref_get_not_zero(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);
int lockref_get_or_lock(struct lockref *lockref);
int lockref_put_or_lock(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
__END_C

static inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }
