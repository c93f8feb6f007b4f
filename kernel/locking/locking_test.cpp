// Atomic counters, bit operations and the ticket lock.
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/ktest.h>
#include <vexlo/spinlock.h>

KTEST(locking, bit_operations)
{
    unsigned long w[2] = {0, 0};
    set_bit(0, w);
    set_bit(33, w);
    KT_EXPECT_EQ(t, w[0], 1);
    KT_EXPECT_EQ(t, w[1], 2);
    clear_bit(0, w);
    KT_EXPECT_EQ(t, w[0], 0);
    clear_bit(5, w);  // clearing a clear bit changes nothing
    KT_EXPECT_EQ(t, w[0], 0);
    KT_EXPECT_EQ(t, test_and_set_bit(7, w), 0);
    KT_EXPECT_EQ(t, test_and_set_bit(7, w), 1);
    KT_EXPECT_EQ(t, test_and_clear_bit(7, w), 1);
    KT_EXPECT_EQ(t, test_and_clear_bit(7, w), 0);
    change_bit(31, w);
    KT_EXPECT_EQ(t, w[0], 0x80000000u);
    KT_EXPECT_EQ(t, test_and_change_bit(31, w), 1);
    KT_EXPECT_EQ(t, w[0], 0);
    KT_EXPECT_EQ(t, test_bit(33, w), 1);
    KT_EXPECT_EQ(t, fls(0), 0);
    KT_EXPECT_EQ(t, fls(0x80000000u), 32);
    KT_EXPECT_EQ(t, __ffs(0x100), 8);
}

KTEST(locking, atomics)
{
    atomic_t a = ATOMIC_INIT(5);
    KT_EXPECT_EQ(t, atomic_add_return(3, &a), 8);
    KT_EXPECT_EQ(t, atomic_sub_return(10, &a), -2);
    KT_EXPECT_EQ(t, atomic_cmpxchg(&a, 0, 1), -2);  // no match: unchanged
    KT_EXPECT_EQ(t, atomic_cmpxchg(&a, -2, 1), -2);
    KT_EXPECT_EQ(t, atomic_read(&a), 1);
    KT_EXPECT_EQ(t, atomic_xchg(&a, 9), 1);
    KT_EXPECT_TRUE(t, !atomic_add_unless(&a, 1, 9));
    KT_EXPECT_TRUE(t, atomic_inc_not_zero(&a));
    atomic_set(&a, 1);
    KT_EXPECT_TRUE(t, atomic_dec_and_test(&a));
}

KTEST(locking, ticket_lock_halves)
{
    DEFINE_SPINLOCK(l);
    spin_lock(&l);
    KT_EXPECT_EQ(t, l.rlock.raw_lock.lock, 0x00010000u);  // next ticket 1, serving 0
    KT_EXPECT_TRUE(t, spin_is_locked(&l));
    KT_EXPECT_EQ(t, spin_trylock(&l), 0);
    spin_unlock(&l);
    KT_EXPECT_EQ(t, l.rlock.raw_lock.lock, 0x00010001u);
    KT_EXPECT_EQ(t, spin_trylock(&l), 1);
    spin_unlock(&l);
    unsigned long flags;
    spin_lock_irqsave(&l, flags);
    KT_EXPECT_TRUE(t, irqs_disabled());
    spin_unlock_irqrestore(&l, flags);
    KT_EXPECT_EQ(t, irqs_disabled_flags(flags), irqs_disabled());
}
