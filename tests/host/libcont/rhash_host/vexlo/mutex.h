/* Host mutexes for the hash table's host tests. */
#pragma once
#include <stdlib.h>
struct mutex {
    int locked;
};
static inline void mutex_init(struct mutex *m) { m->locked = 0; }
static inline void mutex_lock(struct mutex *m)
{
    if (m->locked)
        abort();
    m->locked = 1;
}
static inline void mutex_unlock(struct mutex *m) { m->locked = 0; }
