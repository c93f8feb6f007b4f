// 64-bit atomics under hashed spinlocks, each lock alone in a cache line.
#include <vexlo/atomic64.h>
#include <vexlo/spinlock.h>

namespace {

constexpr unsigned int nr_locks = 16;

union atomic64_lock_line {
    raw_spinlock_t lock;
    char pad[64];
};

__aligned(64) atomic64_lock_line atomic64_lock[nr_locks];
static_assert(sizeof(atomic64_lock) == 1024);

// Counters in one cache line share a lock.
raw_spinlock_t *lock_addr(const atomic64_t *v)
{
    unsigned long addr = (unsigned long)v;
    addr >>= 6;
    addr ^= (addr >> 8) ^ (addr >> 16);
    return &atomic64_lock[addr & (nr_locks - 1)].lock;
}

// Runs op on the counter with its lock held and interrupts off.
template <typename F> auto locked(const atomic64_t *v, F op)
{
    raw_spinlock_t *lock = lock_addr(v);
    unsigned long flags;
    raw_spin_lock_irqsave(lock, flags);
    auto r = op();
    raw_spin_unlock_irqrestore(lock, flags);
    return r;
}

}  // namespace

extern "C" {

long long atomic64_read(const atomic64_t *v)
{
    return locked(v, [&] { return v->counter; });
}

void atomic64_set(atomic64_t *v, long long i)
{
    locked(v, [&] { return v->counter = i; });
}

void atomic64_add(long long a, atomic64_t *v)
{
    locked(v, [&] { return v->counter += a; });
}

void atomic64_sub(long long a, atomic64_t *v)
{
    locked(v, [&] { return v->counter -= a; });
}

long long atomic64_add_return(long long a, atomic64_t *v)
{
    return locked(v, [&] { return v->counter += a; });
}

long long atomic64_sub_return(long long a, atomic64_t *v)
{
    return locked(v, [&] { return v->counter -= a; });
}

long long atomic64_dec_if_positive(atomic64_t *v)
{
    return locked(v, [&] {
        long long val = v->counter - 1;
        if (val >= 0)
            v->counter = val;
        return val;
    });
}

long long atomic64_cmpxchg(atomic64_t *v, long long o, long long n)
{
    return locked(v, [&] {
        long long val = v->counter;
        if (val == o)
            v->counter = n;
        return val;
    });
}

long long atomic64_xchg(atomic64_t *v, long long new_i)
{
    return locked(v, [&] {
        long long val = v->counter;
        v->counter = new_i;
        return val;
    });
}

int atomic64_add_unless(atomic64_t *v, long long a, long long u)
{
    return locked(v, [&] {
        if (v->counter == u)
            return 0;
        v->counter += a;
        return 1;
    });
}

}  // extern "C"
