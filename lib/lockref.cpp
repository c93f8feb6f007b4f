// Lock-assisted reference counts.
#include <vexlo/bug.h>
#include <vexlo/lockref.h>

extern "C" {

void lockref_get(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    lockref->count++;
    spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
    int retval = 0;
    spin_lock(&lockref->lock);
    if (lockref->count > 0) {
        lockref->count++;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}

int lockref_get_not_dead(struct lockref *lockref)
{
    int retval = 0;
    spin_lock(&lockref->lock);
    if (lockref->count >= 0) {
        lockref->count++;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}

int lockref_get_or_lock(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    if (lockref->count <= 0)
        return 0; // the lock stays held
    lockref->count++;
    spin_unlock(&lockref->lock);
    return 1;
}

int lockref_put_or_lock(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    if (lockref->count <= 1)
        return 0; // the caller handles the last reference under the lock
    lockref->count--;
    spin_unlock(&lockref->lock);
    return 1;
}

// No lock-free decrement exists here: the caller takes the lock.
int lockref_put_return(struct lockref *lockref) { return -1; }

void lockref_mark_dead(struct lockref *lockref)
{
    arch_spinlock_t v = lockref->lock.rlock.raw_lock;
    BUG_ON(v.h.serving_now == v.h.ticket); // the caller must hold the lock
    lockref->count = -128;
}

}  // extern "C"
