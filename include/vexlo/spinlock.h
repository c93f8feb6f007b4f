/* Spinlocks: a ticket lock in one 32-bit word, the low half the ticket being
 * served, the high half the next ticket to hand out. A locker takes the next
 * ticket with LL/SC and waits until it is served; the release is a barrier,
 * an increment of the served half and a barrier. The irq forms also switch
 * local interrupts off; the bh forms count a bottom-half section. */
#pragma once

#include <asm/barrier.h>
#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/irqflags.h>
#include <vexlo/preempt.h>
#include <vexlo/types.h>

typedef union {
    u32 lock;
    struct {
        u16 serving_now;
        u16 ticket;
    } h;
} arch_spinlock_t;

typedef struct raw_spinlock {
    arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
    raw_spinlock_t rlock;
} spinlock_t;

static_assert(sizeof(spinlock_t) == 4);

#define __ARCH_SPIN_LOCK_UNLOCKED {0}
#define __RAW_SPIN_LOCK_UNLOCKED(name) {__ARCH_SPIN_LOCK_UNLOCKED}
#define __SPIN_LOCK_UNLOCKED(name) {__RAW_SPIN_LOCK_UNLOCKED(name)}
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)

static inline void arch_spin_lock(arch_spinlock_t *l)
{
    u32 old, tmp;
    /* Take a ticket: add 1 to the high half. */
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %2\n\t"
                         "addu\t%1, %0, %3\n\t"
                         "sc\t%1, %2\n\t"
                         "beqz\t%1, 1b\n\tnop\n\t.set pop"
                         : "=&r"(old), "=&r"(tmp), "+m"(l->lock)
                         : "r"(0x10000u)
                         : "memory");
    u16 my = (u16)(old >> 16);
    while (READ_ONCE(l->h.serving_now) != my)
        ;
    smp_mb();
}

static inline int arch_spin_trylock(arch_spinlock_t *l)
{
    for (;;) {
        u32 v = READ_ONCE(l->lock);
        if ((v >> 16) != (v & 0xffff))
            return 0;
        if ((u32)vx_cmpxchg32((volatile int *)&l->lock, (int)v, (int)(v + 0x10000u)) == v)
            break;
    }
    smp_mb();
    return 1;
}

static inline void arch_spin_unlock(arch_spinlock_t *l)
{
    smp_mb();
    WRITE_ONCE(l->h.serving_now, (u16)(l->h.serving_now + 1));
    smp_mb();
}

static inline int arch_spin_is_locked(const arch_spinlock_t *l)
{
    u32 v = READ_ONCE(l->lock);
    return (v >> 16) != (v & 0xffff);
}

#define raw_spin_lock_init(l) ((l)->raw_lock.lock = 0)
#define spin_lock_init(l) raw_spin_lock_init(&(l)->rlock)

static inline void raw_spin_lock(raw_spinlock_t *l)
{
    preempt_disable();
    arch_spin_lock(&l->raw_lock);
}
static inline void raw_spin_unlock(raw_spinlock_t *l)
{
    arch_spin_unlock(&l->raw_lock);
    preempt_enable();
}
static inline int raw_spin_trylock(raw_spinlock_t *l)
{
    preempt_disable();
    if (arch_spin_trylock(&l->raw_lock))
        return 1;
    preempt_enable();
    return 0;
}
static inline void raw_spin_lock_irq(raw_spinlock_t *l)
{
    local_irq_disable();
    raw_spin_lock(l);
}
static inline void raw_spin_unlock_irq(raw_spinlock_t *l)
{
    raw_spin_unlock(l);
    local_irq_enable();
}
static inline unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l)
{
    unsigned long flags = arch_local_irq_save();
    raw_spin_lock(l);
    return flags;
}
static inline void raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags)
{
    raw_spin_unlock(l);
    arch_local_irq_restore(flags);
}
static inline void raw_spin_lock_bh(raw_spinlock_t *l)
{
    local_bh_disable();
    raw_spin_lock(l);
}
static inline void raw_spin_unlock_bh(raw_spinlock_t *l)
{
    raw_spin_unlock(l);
    local_bh_enable();
}
#define raw_spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define raw_spin_is_locked(l) arch_spin_is_locked(&(l)->raw_lock)

static inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline int spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
static inline void spin_lock_bh(spinlock_t *l) { raw_spin_lock_bh(&l->rlock); }
static inline void spin_unlock_bh(spinlock_t *l) { raw_spin_unlock_bh(&l->rlock); }
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    raw_spin_unlock_irqrestore(&l->rlock, flags);
}
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(&(l)->rlock))
#define spin_is_locked(l) raw_spin_is_locked(&(l)->rlock)
#define assert_spin_locked(l) ((void)0)

/* Decrements the count; only the step to zero takes the lock, which is then
 * returned held (result 1). */
__BEGIN_C
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
__END_C
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))

#ifdef __cplusplus
namespace vx {
/* Holds a spinlock for a scope. */
class spin_guard {
  public:
    explicit spin_guard(spinlock_t &l) : l_(l) { spin_lock(&l_); }
    ~spin_guard() { spin_unlock(&l_); }
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;

  private:
    spinlock_t &l_;
};

/* Holds a spinlock with local interrupts off; restores them on exit. */
class spin_guard_irqsave {
  public:
    explicit spin_guard_irqsave(spinlock_t &l) : l_(l), flags_(_raw_spin_lock_irqsave(&l.rlock)) {}
    ~spin_guard_irqsave() { spin_unlock_irqrestore(&l_, flags_); }
    spin_guard_irqsave(const spin_guard_irqsave &) = delete;
    spin_guard_irqsave &operator=(const spin_guard_irqsave &) = delete;

  private:
    spinlock_t &l_;
    unsigned long flags_;
};
}  // namespace vx
#endif
