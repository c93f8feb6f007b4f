// Read-write semaphores. Stand-in: one processor and no preemption, so a
// holder is never interrupted by a task that wants the semaphore; the count
// only records writers for checking.
#include <crypto/internal/services.h>

extern "C" {
__weak void down_read(struct rw_semaphore *sem) {}
__weak void up_read(struct rw_semaphore *sem) {}
__weak void down_write(struct rw_semaphore *sem) { sem->count++; }
__weak void up_write(struct rw_semaphore *sem) { sem->count--; }
}
