// Read-write semaphores as spinning counters: enough while one processor
// runs and nothing sleeps; the scheduler's sleeping form replaces them.
#include <vexlo/rwsem.h>

extern "C" {

int down_read_trylock(struct rw_semaphore *sem)
{
    for (;;) {
        int c = atomic_read(&sem->count);
        if (c < 0)
            return 0;
        if (atomic_cmpxchg(&sem->count, c, c + 1) == c)
            return 1;
    }
}

void down_read(struct rw_semaphore *sem)
{
    while (!down_read_trylock(sem))
        ;
}

void up_read(struct rw_semaphore *sem) { atomic_dec(&sem->count); }

int down_write_trylock(struct rw_semaphore *sem) { return atomic_cmpxchg(&sem->count, 0, -1) == 0; }

void down_write(struct rw_semaphore *sem)
{
    while (!down_write_trylock(sem))
        ;
}

void up_write(struct rw_semaphore *sem) { atomic_set(&sem->count, 0); }

void downgrade_write(struct rw_semaphore *sem) { atomic_set(&sem->count, 1); }

}  // extern "C"
