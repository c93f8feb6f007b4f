// The lock operations, out of line and together in the lock text so that
// a waiting task's report can skip their frames. Interrupts or softirqs
// are turned off before spinning and back on only after the release store.
#include <vexlo/irqflags.h>
#include <vexlo/preempt.h>
#include <vexlo/spinlock.h>

#define __lockfunc __attribute__((section(".spinlock.text"), __noinline__))

namespace {

// Draws a ticket: LL/SC add of 0x10000; returns the old word.
inline u32 take_ticket(arch_spinlock_t *l)
{
    u32 old, tmp;
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %2\n\t"
                         "addu\t%1, %0, %3\n\t"
                         "sc\t%1, %2\n\t"
                         "beqz\t%1, 1b\n\tnop\n\t.set pop"
                         : "=&r"(old), "=&r"(tmp), "+m"(l->lock)
                         : "r"(0x10000u)
                         : "memory");
    return old;
}

// Waits for `ticket`, polling less often the further back in the queue:
// about 32 loop steps per ticket ahead; the next in line polls at once.
__attribute__((__noinline__, section(".spinlock.text"))) void spin_wait(arch_spinlock_t *l, u16 ticket, u16 serving)
{
    u32 d = (u32)(u16)(ticket - serving);
    for (;;) {
        for (volatile u32 n = (d & 0x1fff) * 32; n; n = n - 1)
            ;
        serving = READ_ONCE(l->h.serving_now);
        if (serving == ticket)
            return;
        d = (u32)(u16)(ticket - serving - 1);
    }
}

inline void arch_spin_lock(arch_spinlock_t *l)
{
    u32 old = take_ticket(l);
    u16 ticket = (u16)(old >> 16);
    if ((u16)old != ticket)
        spin_wait(l, ticket, (u16)old);
    smp_mb();
}

inline int arch_spin_trylock(arch_spinlock_t *l)
{
    u32 v, tmp;
    int ok;
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %3\n\t"
                         "srl\t%1, %0, 16\n\t"
                         "andi\t%2, %0, 0xffff\n\t"
                         "bne\t%1, %2, 2f\n\t"
                         "li\t%2, 0\n\t"
                         "addu\t%1, %0, %4\n\t"
                         "sc\t%1, %3\n\t"
                         "beqz\t%1, 1b\n\t"
                         "li\t%2, 1\n"
                         "2:\n\t.set pop"
                         : "=&r"(v), "=&r"(tmp), "=&r"(ok), "+m"(l->lock)
                         : "r"(0x10000u)
                         : "memory");
    smp_mb();
    return ok;
}

inline void arch_read_lock(arch_rwlock_t *rw)
{
    u32 tmp;
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %1\n\t"
                         "bltz\t%0, 1b\n\t"
                         "addiu\t%0, %0, 1\n\t"
                         "sc\t%0, %1\n\t"
                         "beqz\t%0, 1b\n\tnop\n\t.set pop"
                         : "=&r"(tmp), "+m"(rw->lock)
                         :
                         : "memory");
    smp_mb();
}

inline int arch_read_trylock(arch_rwlock_t *rw)
{
    u32 tmp;
    int ret;
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%1, %2\n\t"
                         "bltz\t%1, 2f\n\t"
                         "li\t%0, 0\n\t"
                         "addiu\t%1, %1, 1\n\t"
                         "sc\t%1, %2\n\t"
                         "beqz\t%1, 1b\n\t"
                         "li\t%0, 1\n"
                         "2:\n\t.set pop"
                         : "=&r"(ret), "=&r"(tmp), "+m"(rw->lock)
                         :
                         : "memory");
    smp_mb();
    return ret;
}

inline void arch_write_lock(arch_rwlock_t *rw)
{
    u32 tmp;
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %1\n\t"
                         "bnez\t%0, 1b\n\t"
                         "lui\t%0, 0x8000\n\t"
                         "sc\t%0, %1\n\t"
                         "beqz\t%0, 1b\n\tnop\n\t.set pop"
                         : "=&r"(tmp), "+m"(rw->lock)
                         :
                         : "memory");
    smp_mb();
}

inline int arch_write_trylock(arch_rwlock_t *rw)
{
    u32 tmp;
    int ret;
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%1, %2\n\t"
                         "bnez\t%1, 2f\n\t"
                         "li\t%0, 0\n\t"
                         "lui\t%1, 0x8000\n\t"
                         "sc\t%1, %2\n\t"
                         "beqz\t%1, 1b\n\t"
                         "li\t%0, 1\n"
                         "2:\n\t.set pop"
                         : "=&r"(ret), "=&r"(tmp), "+m"(rw->lock)
                         :
                         : "memory");
    smp_mb();
    return ret;
}

}  // namespace

extern "C" {

__lockfunc void _raw_spin_lock(raw_spinlock_t *lock) { arch_spin_lock(&lock->raw_lock); }

__lockfunc void _raw_spin_lock_bh(raw_spinlock_t *lock)
{
    local_bh_disable();
    arch_spin_lock(&lock->raw_lock);
}

__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *lock)
{
    local_irq_disable();
    arch_spin_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&lock->raw_lock);
    return flags;
}

__lockfunc int _raw_spin_trylock(raw_spinlock_t *lock) { return arch_spin_trylock(&lock->raw_lock); }

__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
    local_bh_disable();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    local_bh_enable();
    return 0;
}

__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
    arch_spin_unlock(&lock->raw_lock);
    local_bh_enable();
}

__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
    arch_spin_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

__lockfunc void _raw_read_lock(rwlock_t *lock) { arch_read_lock(&lock->raw_lock); }
__lockfunc void _raw_read_lock_bh(rwlock_t *lock)
{
    local_bh_disable();
    arch_read_lock(&lock->raw_lock);
}
__lockfunc void _raw_read_lock_irq(rwlock_t *lock)
{
    local_irq_disable();
    arch_read_lock(&lock->raw_lock);
}
__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_read_lock(&lock->raw_lock);
    return flags;
}
__lockfunc int _raw_read_trylock(rwlock_t *lock) { return arch_read_trylock(&lock->raw_lock); }
__lockfunc void _raw_read_unlock_bh(rwlock_t *lock)
{
    arch_read_unlock(&lock->raw_lock);
    local_bh_enable();
}
__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    arch_read_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

__lockfunc void _raw_write_lock(rwlock_t *lock) { arch_write_lock(&lock->raw_lock); }
__lockfunc void _raw_write_lock_bh(rwlock_t *lock)
{
    local_bh_disable();
    arch_write_lock(&lock->raw_lock);
}
__lockfunc void _raw_write_lock_irq(rwlock_t *lock)
{
    local_irq_disable();
    arch_write_lock(&lock->raw_lock);
}
__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_write_lock(&lock->raw_lock);
    return flags;
}
__lockfunc int _raw_write_trylock(rwlock_t *lock) { return arch_write_trylock(&lock->raw_lock); }
__lockfunc void _raw_write_unlock_bh(rwlock_t *lock)
{
    arch_write_unlock(&lock->raw_lock);
    local_bh_enable();
}
__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    arch_write_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

int in_lock_functions(unsigned long addr)
{
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

}  // extern "C"
