// Ticket spinlocks and reader-writer spinlocks on their lock words.
#include <vexlo/ktest.h>
#include <vexlo/preempt.h>
#include <vexlo/spinlock.h>

KTEST(spinlock, ticket_word)
{
    spinlock_t l;
    l.rlock.raw_lock.lock = (5u << 16) | 5u;  // equal halves: free
    KT_EXPECT_EQ(t, spin_is_locked(&l), 0);
    spin_lock(&l);
    KT_EXPECT_EQ(t, l.rlock.raw_lock.lock, (6u << 16) | 5u);
    int before = preempt_count();
    KT_EXPECT_EQ(t, spin_trylock(&l), 0);
    KT_EXPECT_EQ(t, spin_trylock_bh(&l), 0);
    KT_EXPECT_EQ(t, l.rlock.raw_lock.lock, (6u << 16) | 5u);  // a failed try writes nothing
    KT_EXPECT_EQ(t, preempt_count(), before);
    spin_unlock(&l);
    KT_EXPECT_EQ(t, l.rlock.raw_lock.lock, (6u << 16) | 6u);

    // Serving wraps from 0xffff to 0 without carrying into the next ticket.
    l.rlock.raw_lock.lock = 0x0000ffffu;
    spin_unlock(&l);
    KT_EXPECT_EQ(t, l.rlock.raw_lock.lock, 0u);

    unsigned long flags;
    spin_lock_irqsave(&l, flags);
    KT_EXPECT_TRUE(t, irqs_disabled());
    spin_unlock_irqrestore(&l, flags);
    spin_lock_bh(&l);
    KT_EXPECT_EQ(t, preempt_count(), before + (int)SOFTIRQ_DISABLE_OFFSET);
    spin_unlock_bh(&l);
    KT_EXPECT_EQ(t, preempt_count(), before);
    KT_EXPECT_EQ(t, spin_trylock(&l), 1);
    spin_unlock(&l);
}

KTEST(spinlock, rwlock_word)
{
    DEFINE_RWLOCK(rw);
    read_lock(&rw);
    read_lock(&rw);
    KT_EXPECT_EQ(t, rw.raw_lock.lock, 2u);
    KT_EXPECT_EQ(t, write_trylock(&rw), 0);  // readers hold it
    read_unlock(&rw);
    read_unlock(&rw);
    KT_EXPECT_EQ(t, write_trylock(&rw), 1);
    KT_EXPECT_EQ(t, rw.raw_lock.lock, 0x80000000u);
    KT_EXPECT_EQ(t, read_trylock(&rw), 0);  // a writer holds it
    write_unlock(&rw);
    KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
    rw.raw_lock.lock = 0x12345678u;
    write_unlock(&rw);  // stores 0 whatever was there
    KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
}

KTEST(spinlock, lock_text)
{
    KT_EXPECT_EQ(t, in_lock_functions((unsigned long)_raw_spin_lock), 1);
    KT_EXPECT_EQ(t, in_lock_functions((unsigned long)_raw_write_trylock), 1);
    KT_EXPECT_EQ(t, in_lock_functions((unsigned long)__lock_text_end), 0);
    KT_EXPECT_EQ(t, in_lock_functions((unsigned long)in_lock_functions), 0);
}
