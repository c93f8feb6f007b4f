// Decrement a count, taking the lock only for the step to zero.
#include <vexlo/atomic.h>
#include <vexlo/spinlock.h>

extern "C" int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
    // Not the last reference: a compare-and-swap step without the lock.
    int v = atomic_read(atomic);
    while (v != 1) {
        int old = atomic_cmpxchg(atomic, v, v - 1);
        if (old == v)
            return 0;
        v = old;
    }
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1; // the lock stays held for the caller
    spin_unlock(lock);
    return 0;
}
