/* Spinlocks and reader-writer spinlocks, each one 32-bit word.
 *
 * A spinlock is a fair ticket lock: the low half is the ticket being
 * served, the high half the next ticket to hand out; the lock is free
 * whenever the halves are equal. A locker draws a ticket with LL/SC and
 * waits, backing off in proportion to its place in the queue. An rwlock
 * holds the writer bit (bit 31) or a count of readers.
 *
 * The lock operations are out of line in the lock text; the unlocks are
 * inline. Taking a spinlock does not touch the preempt count (there is no
 * kernel preemption); the bh forms count a bottom-half section. */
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

typedef struct {
    volatile u32 lock; /* bit 31: writer; bits 0-30: readers */
} arch_rwlock_t;

typedef struct {
    arch_rwlock_t raw_lock;
} rwlock_t;

static_assert(sizeof(spinlock_t) == 4);
static_assert(sizeof(rwlock_t) == 4);

#define __ARCH_SPIN_LOCK_UNLOCKED {0}
#define __RAW_SPIN_LOCK_UNLOCKED(name) {__ARCH_SPIN_LOCK_UNLOCKED}
#define __SPIN_LOCK_UNLOCKED(name) {__RAW_SPIN_LOCK_UNLOCKED(name)}
#define __RW_LOCK_UNLOCKED(name) {{0}}
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

#define raw_spin_lock_init(l) ((l)->raw_lock.lock = 0)
#define spin_lock_init(l) raw_spin_lock_init(&(l)->rlock)
#define rwlock_init(l) ((l)->raw_lock.lock = 0)

__BEGIN_C
extern char __lock_text_start[], __lock_text_end[];

void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);

void _raw_read_lock(rwlock_t *lock);
void _raw_read_lock_bh(rwlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock);
int _raw_read_trylock(rwlock_t *lock);
void _raw_read_unlock_bh(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _raw_write_lock(rwlock_t *lock);
void _raw_write_lock_bh(rwlock_t *lock);
void _raw_write_lock_irq(rwlock_t *lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock);
int _raw_write_trylock(rwlock_t *lock);
void _raw_write_unlock_bh(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

int in_lock_functions(unsigned long addr);
__END_C

static inline int arch_spin_is_locked(const arch_spinlock_t *l)
{
    u32 v = READ_ONCE(l->lock);
    return (v >> 16) != (v & 0xffff);
}

/* A 16-bit store of the next ticket: a wrap never carries into the high
 * half. */
static inline void arch_spin_unlock(arch_spinlock_t *l)
{
    u16 serving = READ_ONCE(l->h.serving_now);
    smp_mb();
    WRITE_ONCE(l->h.serving_now, (u16)(serving + 1));
    smp_mb();
}

static inline void arch_read_unlock(arch_rwlock_t *rw)
{
    u32 tmp;
    smp_mb();
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %1\n\t"
                         "addiu\t%0, %0, -1\n\t"
                         "sc\t%0, %1\n\t"
                         "beqz\t%0, 1b\n\tnop\n\t.set pop"
                         : "=&r"(tmp), "+m"(rw->lock)
                         :
                         : "memory");
}

static inline void arch_write_unlock(arch_rwlock_t *rw)
{
    smp_mb();
    WRITE_ONCE(rw->lock, 0u);
}

#define raw_spin_lock(l) _raw_spin_lock(l)
#define raw_spin_lock_bh(l) _raw_spin_lock_bh(l)
#define raw_spin_lock_irq(l) _raw_spin_lock_irq(l)
#define raw_spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define raw_spin_trylock(l) _raw_spin_trylock(l)
#define raw_spin_is_locked(l) arch_spin_is_locked(&(l)->raw_lock)
static inline void raw_spin_unlock(raw_spinlock_t *l) { arch_spin_unlock(&l->raw_lock); }
static inline void raw_spin_unlock_irq(raw_spinlock_t *l)
{
    arch_spin_unlock(&l->raw_lock);
    local_irq_enable();
}
#define raw_spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore((l), (flags))
#define raw_spin_unlock_bh(l) _raw_spin_unlock_bh(l)

static inline void spin_lock(spinlock_t *l) { _raw_spin_lock(&l->rlock); }
static inline void spin_lock_bh(spinlock_t *l) { _raw_spin_lock_bh(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { _raw_spin_lock_irq(&l->rlock); }
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(&(l)->rlock))
static inline int spin_trylock(spinlock_t *l) { return _raw_spin_trylock(&l->rlock); }
static inline int spin_trylock_bh(spinlock_t *l) { return _raw_spin_trylock_bh(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
static inline void spin_unlock_bh(spinlock_t *l) { _raw_spin_unlock_bh(&l->rlock); }
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    _raw_spin_unlock_irqrestore(&l->rlock, flags);
}
#define spin_is_locked(l) raw_spin_is_locked(&(l)->rlock)
#define assert_spin_locked(l) ((void)0)

#define read_lock(l) _raw_read_lock(l)
#define read_lock_bh(l) _raw_read_lock_bh(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_lock_irqsave(l, flags) ((flags) = _raw_read_lock_irqsave(l))
#define read_trylock(l) _raw_read_trylock(l)
#define read_unlock_bh(l) _raw_read_unlock_bh(l)
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore((l), (flags))
static inline void read_unlock(rwlock_t *l) { arch_read_unlock(&l->raw_lock); }
static inline void read_unlock_irq(rwlock_t *l)
{
    arch_read_unlock(&l->raw_lock);
    local_irq_enable();
}
#define write_lock(l) _raw_write_lock(l)
#define write_lock_bh(l) _raw_write_lock_bh(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_lock_irqsave(l, flags) ((flags) = _raw_write_lock_irqsave(l))
#define write_trylock(l) _raw_write_trylock(l)
#define write_unlock_bh(l) _raw_write_unlock_bh(l)
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore((l), (flags))
static inline void write_unlock(rwlock_t *l) { arch_write_unlock(&l->raw_lock); }
static inline void write_unlock_irq(rwlock_t *l)
{
    arch_write_unlock(&l->raw_lock);
    local_irq_enable();
}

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
