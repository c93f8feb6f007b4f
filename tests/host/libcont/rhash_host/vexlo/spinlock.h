/* Host spinlocks for the hash table's host tests: one thread, so a lock
 * found taken is a self-deadlock and aborts. */
#pragma once
#include <stdlib.h>
#include <vexlo/preempt.h>
typedef struct spinlock {
    int locked;
} spinlock_t;
#define DEFINE_SPINLOCK(x) spinlock_t x = {0}
#define spin_lock_init(l) ((l)->locked = 0)
static inline void spin_lock(spinlock_t *l)
{
    if (l->locked)
        abort();
    l->locked = 1;
}
static inline void spin_unlock(spinlock_t *l)
{
    if (!l->locked)
        abort();
    l->locked = 0;
}
static inline void spin_lock_bh(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}
static inline void spin_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}
namespace vx {
class spin_guard_irqsave {
  public:
    explicit spin_guard_irqsave(spinlock_t &l) : l_(l) { spin_lock(&l_); }
    ~spin_guard_irqsave() { spin_unlock(&l_); }

  private:
    spinlock_t &l_;
};
} // namespace vx
