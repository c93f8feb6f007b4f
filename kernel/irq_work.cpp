// irq_work: items queued from any context, run in hard-interrupt context
// from the tick. Lists are lock-free: push with compare-and-exchange, take
// all with an exchange.
#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/irq_work.h>
#include <vexlo/irqflags.h>
#include <vexlo/kernel.h>
#include <vexlo/smp.h>

namespace {

struct llist_head {
    struct llist_node *first;
};

llist_head raised_list[NR_CPUS];
llist_head lazy_list[NR_CPUS];

// Pushes node; true when the list was empty.
bool llist_add(struct llist_node *node, llist_head *head)
{
    struct llist_node *first;
    do {
        first = READ_ONCE(head->first);
        node->next = first;
    } while (cmpxchg(&head->first, first, node) != first);
    return !first;
}

struct llist_node *llist_del_all(llist_head *head) { return xchg(&head->first, (struct llist_node *)nullptr); }

bool irq_work_claim(struct irq_work *work)
{
    unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
    for (;;) {
        unsigned long nflags = flags | IRQ_WORK_FLAGS;
        unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
        if (oflags == flags)
            break;
        if (oflags & IRQ_WORK_PENDING)
            return false;
        flags = oflags;
    }
    return true;
}

void irq_work_run_list(llist_head *list)
{
    BUG_ON(!irqs_disabled());
    if (!READ_ONCE(list->first))
        return;
    struct llist_node *node = llist_del_all(list);
    while (node) {
        struct irq_work *work = container_of(node, struct irq_work, llnode);
        node = node->next;
        unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
        xchg(&work->flags, flags);
        work->func(work);
        (void)cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
    }
}

}  // namespace

extern "C" {

__weak void arch_irq_work_raise(void) {}
extern bool tick_nohz_tick_stopped(void);

bool irq_work_queue(struct irq_work *work)
{
    if (!irq_work_claim(work))
        return false;
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    if (work->flags & IRQ_WORK_LAZY) {
        if (llist_add(&work->llnode, &lazy_list[cpu]) && tick_nohz_tick_stopped())
            arch_irq_work_raise();
    } else if (llist_add(&work->llnode, &raised_list[cpu])) {
        arch_irq_work_raise();
    }
    local_irq_restore(flags);
    return true;
}

// The second processor's cross-call is not built: only the current
// processor is a valid target.
bool irq_work_queue_on(struct irq_work *work, int cpu)
{
    WARN_ON_ONCE(cpu != (int)smp_processor_id());
    return irq_work_queue(work);
}

void irq_work_run(void)
{
    int cpu = smp_processor_id();
    irq_work_run_list(&raised_list[cpu]);
    irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_tick(void)
{
    int cpu = smp_processor_id();
    if (READ_ONCE(raised_list[cpu].first))
        irq_work_run_list(&raised_list[cpu]);
    irq_work_run_list(&lazy_list[cpu]);
}

bool irq_work_needs_cpu(void)
{
    int cpu = smp_processor_id();
    return READ_ONCE(raised_list[cpu].first) || READ_ONCE(lazy_list[cpu].first);
}

void irq_work_sync(struct irq_work *work)
{
    WARN_ON_ONCE(irqs_disabled());
    while (READ_ONCE(work->flags) & IRQ_WORK_BUSY)
        barrier();
}

}  // extern "C"
