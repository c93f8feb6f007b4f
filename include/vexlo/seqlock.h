/* Sequence locks: a sequence count whose writers are serialised by the
 * lock beside it. Readers that must not block sample the count, read,
 * and repeat while a writer moved it; a reader that must not be
 * disturbed at all takes the lock itself (without moving the count). */
#pragma once

#include <asm/processor.h>
#include <vexlo/seqcount.h>
#include <vexlo/spinlock.h>

typedef struct {
    unsigned int sequence;
    spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) {0, __SPIN_LOCK_UNLOCKED(name.lock)}
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)

/* The count to check against, waited for until no writer is inside. */
static inline unsigned int read_seqbegin(const seqlock_t *sl)
{
    unsigned int ret;
    while ((ret = READ_ONCE(sl->sequence)) & 1)
        cpu_relax();
    smp_rmb();
    return ret;
}

static inline bool read_seqretry(const seqlock_t *sl, unsigned int start)
{
    return read_seqcount_retry(&sl->sequence, start);
}

static inline void write_seqlock(seqlock_t *sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->sequence);
}

static inline void write_sequnlock(seqlock_t *sl)
{
    write_seqcount_end(&sl->sequence);
    spin_unlock(&sl->lock);
}

/* A reader that excludes writers for its pass instead of retrying. */
static inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }

namespace vx {
// The write side for one scope.
class write_seq_guard {
public:
    explicit write_seq_guard(seqlock_t &sl) : sl_(sl) { write_seqlock(&sl_); }
    ~write_seq_guard() { write_sequnlock(&sl_); }
    write_seq_guard(const write_seq_guard &) = delete;
    write_seq_guard &operator=(const write_seq_guard &) = delete;

private:
    seqlock_t &sl_;
};
} // namespace vx
