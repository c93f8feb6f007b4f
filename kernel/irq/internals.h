// Shared inside the interrupt core.
#pragma once

#include <vexlo/interrupt.h>
#include <vexlo/irq.h>
#include <vexlo/smp.h>
#include <asm/processor.h>

#define IRQ_GET_DESC_CHECK_GLOBAL 0x1
#define IRQ_GET_DESC_CHECK_PERCPU 0x3

__BEGIN_C
extern bool noirqdebug;
extern unsigned int kstat_irqs_sum[NR_CPUS];
__END_C

static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags,
                                                 unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}
static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags,
                                                    unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, false);
}
static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, true);
}

static inline void irqd_set(struct irq_data *d, u32 m) { d->state |= m; }
static inline void irqd_clear(struct irq_data *d, u32 m) { d->state &= ~m; }

// Counts an accepted interrupt on this processor.
static inline void kstat_incr_irqs_this_cpu(unsigned int irq, struct irq_desc *desc)
{
    desc->cpu_counts[smp_processor_id()]++;
    kstat_irqs_sum[smp_processor_id()]++;
}

__BEGIN_C
void print_irq_desc(unsigned int irq, struct irq_desc *desc);
void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node, struct module *owner);
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action);
bool irq_pm_check_wakeup(struct irq_desc *desc);
bool irq_wait_for_poll(struct irq_desc *desc);
__END_C
