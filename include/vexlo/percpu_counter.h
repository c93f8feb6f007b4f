/* Approximate 64-bit counters: per-processor deltas fold into the shared
 * total only when they reach a batch; the exact value is a sum. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct percpu_counter {
    raw_spinlock_t lock; /* guards count and the folds */
    s64 count;
    struct list_head list; /* on percpu_counters, for processors going away */
    s32 *counters;         /* per-processor deltas */
};

struct notifier_block;

__BEGIN_C
extern int percpu_counter_batch;
int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, void *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
__END_C

#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init((fbc), (value), (gfp), nullptr)

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
    __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
    percpu_counter_add(fbc, -amount);
}
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return fbc->count; }
/* The rough value, never negative. */
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
    s64 ret = fbc->count;
    return ret >= 0 ? ret : 0;
}
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
    s64 ret = __percpu_counter_sum(fbc);
    return ret < 0 ? 0 : ret;
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
    return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
static inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != nullptr; }
