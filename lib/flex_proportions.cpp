// Flexible proportions.
#include <vexlo/cpumask.h>
#include <vexlo/flex_proportions.h>
#include <vexlo/kernel.h>

namespace {

// Per-processor batch of the local counters: 8 x (1 + log2 processors).
inline s32 prop_batch()
{
    return 8 * (1 + (31 - __builtin_clz((unsigned int)(nr_cpu_ids ? nr_cpu_ids : 1))));
}

inline unsigned int read_seqbegin(const unsigned int *seq)
{
    unsigned int s;
    while ((s = READ_ONCE(*seq)) & 1)
        barrier();
    smp_rmb();
    return s;
}
inline bool read_seqretry(const unsigned int *seq, unsigned int start)
{
    smp_rmb();
    return READ_ONCE(*seq) != start;
}

void fprop_reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    unsigned int period = p->period;
    if (pl->period == period)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pl->lock, flags);
    if (pl->period < period) {
        if (period - pl->period < 8 * sizeof(unsigned long))
            pl->events >>= period - pl->period;
        else
            pl->events = 0;
        pl->period = period;
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    unsigned int period = p->period;
    if (pl->period == period)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pl->lock, flags);
    if (pl->period < period) {
        if (period - pl->period < 8 * sizeof(unsigned long)) {
            s64 val = percpu_counter_read(&pl->events);
            if (val < nr_cpu_ids * prop_batch())
                val = percpu_counter_sum(&pl->events);
            __percpu_counter_add(&pl->events, -val + (val >> (period - pl->period)), prop_batch());
        } else {
            percpu_counter_set(&pl->events, 0);
        }
        pl->period = period;
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

}  // namespace

extern "C" {

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
    p->period = 0;
    // A period never has zero events.
    int err = percpu_counter_init(&p->events, 1, gfp);
    if (err)
        return err;
    p->sequence = 0;
    return 0;
}

void fprop_global_destroy(struct fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(struct fprop_global *p, int periods)
{
    unsigned long flags;
    local_irq_save(flags);
    s64 events = percpu_counter_sum(&p->events);
    if (events <= 1) {
        local_irq_restore(flags);
        return false;
    }
    WRITE_ONCE(p->sequence, p->sequence + 1);
    smp_wmb();
    if (periods < 64)
        events -= events >> periods;
    // Adding the negative keeps events counted since the sum.
    percpu_counter_add(&p->events, -events);
    p->period += (unsigned int)periods;
    smp_wmb();
    WRITE_ONCE(p->sequence, p->sequence + 1);
    local_irq_restore(flags);
    return true;
}

int fprop_local_init_single(struct fprop_local_single *pl)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *pl) {}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    fprop_reflect_period_single(p, pl);
    pl->events++;
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
                           unsigned long *numerator, unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;
    do {
        seq = read_seqbegin(&p->sequence);
        fprop_reflect_period_single(p, pl);
        num = pl->events;
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqretry(&p->sequence, seq));
    // Never more than all, never a zero denominator.
    if (den <= num)
        den = num ? num : 1;
    *denominator = (unsigned long)den;
    *numerator = (unsigned long)num;
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
    int err = percpu_counter_init(&pl->events, 0, gfp);
    if (err)
        return err;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    fprop_reflect_period_percpu(p, pl);
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
                           unsigned long *numerator, unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;
    do {
        seq = read_seqbegin(&p->sequence);
        fprop_reflect_period_percpu(p, pl);
        num = percpu_counter_read_positive(&pl->events);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqretry(&p->sequence, seq));
    if (den <= num)
        den = num ? num : 1;
    *denominator = (unsigned long)den;
    *numerator = (unsigned long)num;
}

void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
    if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        if (numerator > (((u64)denominator) * (unsigned int)max_frac) >> FPROP_FRAC_SHIFT)
            return;
    } else {
        fprop_reflect_period_percpu(p, pl);
    }
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}

}  // extern "C"
