// Approximate 64-bit counters over per-processor deltas.
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/notifier.h>
#include <vexlo/percpu.h>
#include <vexlo/percpu_counter.h>

namespace {

LIST_HEAD(percpu_counters);
DEFINE_SPINLOCK(percpu_counters_lock); // guards percpu_counters

constexpr unsigned long cpu_dead = 0x7, cpu_tasks_frozen = 0x10;

void compute_batch_value(void)
{
    int nr = __builtin_popcountl(cpu_online_mask->bits[0]);
    percpu_counter_batch = max(32, nr * 2);
}

int percpu_counter_startup(void)
{
    compute_batch_value();
    // Processor hot-plug has no notifier chain yet; until it does no
    // processor goes away and the callback has no caller.
    return 0;
}

}  // namespace

device_initcall(percpu_counter_startup);

extern "C" {

int percpu_counter_batch = 32;

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&fbc->lock, flags);
    int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
    preempt_disable();
    s64 count = *this_cpu_ptr(fbc->counters) + amount;
    if (count >= batch || count <= -batch) {
        unsigned long flags;
        raw_spin_lock_irqsave(&fbc->lock, flags);
        fbc->count += count;
        *this_cpu_ptr(fbc->counters) -= (s32)(count - amount);
        raw_spin_unlock_irqrestore(&fbc->lock, flags);
    } else {
        unsigned long flags;
        local_irq_save(flags);
        *this_cpu_ptr(fbc->counters) += (s32)amount;
        local_irq_restore(flags);
    }
    preempt_enable();
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&fbc->lock, flags);
    s64 ret = fbc->count;
    int cpu;
    for_each_online_cpu(cpu)
        ret += *per_cpu_ptr(fbc->counters, cpu);
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
    return ret;
}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, void *key)
{
    raw_spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->counters = (s32 *)__alloc_percpu_gfp(sizeof(s32), __alignof__(s32), gfp);
    if (!fbc->counters)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&percpu_counters_lock, flags);
    list_add(&fbc->list, &percpu_counters);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
    if (!fbc->counters)
        return;
    unsigned long flags;
    spin_lock_irqsave(&percpu_counters_lock, flags);
    list_del(&fbc->list);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    free_percpu(fbc->counters);
    fbc->counters = nullptr;
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
    s64 count = percpu_counter_read(fbc);
    int online = __builtin_popcountl(cpu_online_mask->bits[0]);
    // The rough value decides when it is far enough from rhs.
    s64 diff = count - rhs;
    if ((diff < 0 ? -diff : diff) > (s64)batch * online)
        return count > rhs ? 1 : -1;
    count = __percpu_counter_sum(fbc);
    return count > rhs ? 1 : count < rhs ? -1 : 0;
}

int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    compute_batch_value();
    if ((action & ~cpu_tasks_frozen) != cpu_dead)
        return NOTIFY_OK;
    int cpu = (int)(long)hcpu;
    unsigned long flags;
    spin_lock_irqsave(&percpu_counters_lock, flags);
    struct percpu_counter *fbc;
    list_for_each_entry(fbc, &percpu_counters, list) {
        raw_spin_lock(&fbc->lock);
        s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
        fbc->count += *pcount;
        *pcount = 0;
        raw_spin_unlock(&fbc->lock);
    }
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    return NOTIFY_OK;
}

}  // extern "C"
