// Interrupt descriptors: the table of 160 lines, lookup and locking, the
// dispatch entry, per-CPU counts, number allocation and the default flow
// handler for lines nobody set up.
#include "internals.h"

#include <vexlo/bitmap.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>

namespace {

// Per-CPU counts of each line: one row per line.
u32 irq_cpu_counts[NR_IRQS][NR_CPUS];
unsigned long allocated_irqs[BITS_TO_LONGS(NR_IRQS)];  // guarded by sparse_irq_lock
DEFINE_MUTEX(sparse_irq_lock);

// Lines nobody requested can fire on every cycle of a stuck device; their
// report is rate-limited so that the log stays readable.
DEFINE_RATELIMIT_STATE(bad_irq_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

}  // namespace

extern "C" {

struct irq_desc irq_desc[NR_IRQS];
int nr_irqs = NR_IRQS;
struct cpumask_word irq_default_affinity;
unsigned int kstat_irqs_sum[NR_CPUS];

__weak void arch_early_irq_init_hook(void) {}

void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node, struct module *owner)
{
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->irq_data.handler_data = nullptr;
    desc->irq_data.msi_desc = nullptr;
    desc->settings &= ~IRQF_MODIFY_MASK;
    desc->irq_data.state |= IRQD_DISABLED;
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->name = nullptr;
    desc->owner = owner;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        desc->cpu_counts[cpu] = 0;
    desc->irq_data.node = node;
    desc->irq_data.affinity = irq_default_affinity;
}

void early_irq_init(void)
{
    irq_default_affinity.bits = (1ul << NR_CPUS) - 1;
    printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);
    for (int i = 0; i < NR_IRQS; i++) {
        struct irq_desc *desc = &irq_desc[i];
        desc->cpu_counts = irq_cpu_counts[i];
        desc->irq_data.affinity.bits = 0;
        raw_spin_lock_init(&desc->lock);
        desc_set_defaults(i, desc, 0, nullptr);
    }
    arch_early_irq_init_hook();
}

struct irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_desc[irq] : nullptr; }

int generic_handle_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->handle_irq(irq, desc);
    return 0;
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
                                     unsigned int check)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & 1) {
        bool percpu = desc->settings & IRQ_PER_CPU_DEVID;
        if ((check & 2) ? !percpu : percpu)
            return nullptr;
    }
    if (bus && desc->irq_data.chip->irq_bus_lock)
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
    raw_spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int irq_set_percpu_devid(unsigned int irq)
{
    static struct cpumask_word percpu_masks[NR_IRQS];
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    desc->percpu_enabled = &percpu_masks[irq];
    desc->percpu_enabled->bits = 0;
    irq_modify_status(irq, 0,
                      IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
    return 0;
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc && desc->cpu_counts ? desc->cpu_counts[cpu] : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->cpu_counts)
        return 0;
    unsigned int sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += desc->cpu_counts[cpu];
    return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq) { return kstat_irqs(irq); }

void kstat_incr_irq_this_cpu(unsigned int irq)
{
    kstat_incr_irqs_this_cpu(irq, irq_to_desc(irq));
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > (unsigned int)irq)
            return -EINVAL;
        from = irq;
    }
    mutex_lock(&sparse_irq_lock);
    unsigned int start = bitmap_find_next_zero_area(allocated_irqs, NR_IRQS, from, cnt, 0);
    int ret;
    if (irq >= 0 && start != (unsigned int)irq) {
        ret = -EEXIST;
    } else if (start + cnt > (unsigned int)nr_irqs) {
        ret = -ENOMEM;
    } else {
        bitmap_set(allocated_irqs, start, cnt);
        ret = start;
    }
    mutex_unlock(&sparse_irq_lock);
    if (ret >= 0)
        for (unsigned int i = 0; i < cnt; i++)
            irq_desc[start + i].owner = owner;
    return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs)
        return;
    for (unsigned int i = 0; i < cnt; i++) {
        struct irq_desc *desc = &irq_desc[from + i];
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        desc_set_defaults(from + i, desc, desc->irq_data.node, nullptr);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
    mutex_lock(&sparse_irq_lock);
    bitmap_clear(allocated_irqs, from, cnt);
    mutex_unlock(&sparse_irq_lock);
}

void irq_mark_irq(unsigned int irq)
{
    mutex_lock(&sparse_irq_lock);
    bitmap_set(allocated_irqs, irq, 1);
    mutex_unlock(&sparse_irq_lock);
}

unsigned int irq_get_next_irq(unsigned int offset)
{
    return find_next_bit(allocated_irqs, nr_irqs, offset);
}

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
           desc->irq_count, desc->irqs_unhandled);
    printk("->handle_irq():  %p, ", desc->handle_irq);
    printk("%ps\n", desc->handle_irq);
    printk("->irq_data.chip(): %p, ", desc->irq_data.chip);
    printk("%ps\n", desc->irq_data.chip);
    printk("->action(): %p\n", desc->action);
    if (desc->action) {
        printk("->action->handler(): %p, ", desc->action->handler);
        printk("%ps\n", desc->action->handler);
    }
    static const struct {
        bool core;
        u32 bit;
        const char *name;
    } bits[] = {
        {false, IRQ_LEVEL, "IRQ_LEVEL"},         {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
        {false, IRQ_NOPROBE, "IRQ_NOPROBE"},     {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
        {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},   {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
        {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
        {true, IRQS_WAITING, "IRQS_WAITING"},    {true, IRQS_PENDING, "IRQS_PENDING"},
    };
    for (const auto &b : bits)
        if ((b.core ? desc->core_state : desc->settings) & b.bit)
            printk("%14s set\n", b.name);
}

// Reports the line (rate-limited), counts it and lets the platform
// acknowledge it.
void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
    if (__ratelimit(&bad_irq_rs))
        print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(irq, desc);
    ack_bad_irq(irq);
}

}  // extern "C"
