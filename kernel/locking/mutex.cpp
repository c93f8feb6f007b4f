// Mutexes. Stand-in: one task runs at a time, so a mutex is a flag taken
// with an atomic exchange and waited for by spinning.
#include <vexlo/mutex.h>
#include <vexlo/jump_label.h>

extern "C" {

struct mutex text_mutex = __MUTEX_INITIALIZER(text_mutex);

void mutex_lock(struct mutex *lock)
{
    while (atomic_xchg(&lock->count, 0) != 1)
        ;
}

int mutex_trylock(struct mutex *lock) { return atomic_xchg(&lock->count, 0) == 1; }
void mutex_unlock(struct mutex *lock) { atomic_set(&lock->count, 1); }

}  // extern "C"
