/* Work run from hard-interrupt context at the next tick (or interrupt). */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define IRQ_WORK_PENDING 1UL
#define IRQ_WORK_BUSY    2UL
#define IRQ_WORK_FLAGS   3UL
#define IRQ_WORK_LAZY    4UL

#include <vexlo/llist.h>

struct irq_work {
    unsigned long flags;
    struct llist_node llnode;
    void (*func)(struct irq_work *);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
    work->flags = 0;
    work->llnode.next = nullptr;
    work->func = func;
}

__BEGIN_C
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
void irq_work_sync(struct irq_work *work);
void arch_irq_work_raise(void);
__END_C
