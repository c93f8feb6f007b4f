/* Rate limiting of messages: a burst per interval, the rest counted. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/spinlock.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * 1000) /* jiffies: 5 s */
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
    raw_spinlock_t lock; /* protects the fields below */
    int interval;
    int burst;
    int count;
    int suppressed;
    unsigned long start;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
    {__RAW_SPIN_LOCK_UNLOCKED(name), (interval_init), (burst_init), 0, 0, 0}

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
    raw_spin_lock_init(&rs->lock);
    rs->interval = interval;
    rs->burst = burst;
    rs->count = 0;
    rs->suppressed = 0;
    rs->start = 0;
}

__BEGIN_C
int ___ratelimit(struct ratelimit_state *rs, const char *func);
__END_C
#define __ratelimit(state) ___ratelimit(state, __func__)
