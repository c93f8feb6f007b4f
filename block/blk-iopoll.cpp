// The BLOCK_IOPOLL softirq: scheduled polling contexts of this processor,
// polled round robin within a budget of completions and one jiffy.
#include <vexlo/blk-iopoll.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/percpu.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

static unsigned int blk_iopoll_budget = 256;

static DEFINE_PER_CPU(struct list_head, blk_cpu_iopoll);

extern "C" {

void blk_iopoll_sched(struct blk_iopoll *iop)
{
    unsigned long flags;
    local_irq_save(flags);
    list_add_tail(&iop->list, this_cpu_ptr(&blk_cpu_iopoll));
    __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_restore(flags);
}

void __blk_iopoll_complete(struct blk_iopoll *iop)
{
    list_del(&iop->list);
    smp_mb();
    clear_bit(IOPOLL_F_SCHED, &iop->state);
}

void blk_iopoll_complete(struct blk_iopoll *iop)
{
    unsigned long flags;
    local_irq_save(flags);
    __blk_iopoll_complete(iop);
    local_irq_restore(flags);
}

static void blk_iopoll_softirq(struct softirq_action *h)
{
    (void)h;
    struct list_head *list = this_cpu_ptr(&blk_cpu_iopoll);
    int rearm = 0, budget = blk_iopoll_budget;
    unsigned long start_time = jiffies;
    local_irq_disable();
    while (!list_empty(list)) {
        // Bounded by the budget and by one jiffy: the rest runs on the
        // next raise.
        if (budget <= 0 || time_after(jiffies, start_time)) {
            rearm = 1;
            break;
        }
        local_irq_enable();
        struct blk_iopoll *iop = list_entry(list->next, struct blk_iopoll, list);
        int weight = iop->weight, work = 0;
        if (test_bit(IOPOLL_F_SCHED, &iop->state))
            work = iop->poll(iop, weight);
        budget -= work;
        local_irq_disable();
        // A full weight of work leaves the context with us: it goes to the
        // back, unless a disable waits for it.
        if (work >= weight) {
            if (blk_iopoll_disable_pending(iop))
                __blk_iopoll_complete(iop);
            else
                list_move_tail(&iop->list, list);
        }
    }
    if (rearm)
        __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_enable();
}

void blk_iopoll_disable(struct blk_iopoll *iop)
{
    set_bit(IOPOLL_F_DISABLE, &iop->state);
    while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state))
        msleep(1);
    clear_bit(IOPOLL_F_DISABLE, &iop->state);
}

void blk_iopoll_enable(struct blk_iopoll *iop)
{
    BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
    smp_mb();
    clear_bit(IOPOLL_F_SCHED, &iop->state);
}

void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn)
{
    memset(iop, 0, sizeof(*iop));
    INIT_LIST_HEAD(&iop->list);
    iop->weight = weight;
    iop->poll = poll_fn;
    set_bit(IOPOLL_F_SCHED, &iop->state);
}

static int blk_iopoll_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    (void)self;
    if (action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN)) {
        int cpu = (unsigned long)hcpu;
        local_irq_disable();
        list_splice_init(&per_cpu(blk_cpu_iopoll, cpu), this_cpu_ptr(&blk_cpu_iopoll));
        __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
        local_irq_enable();
    }
    return NOTIFY_OK;
}

static struct notifier_block blk_iopoll_cpu_notifier = {
    .notifier_call = blk_iopoll_cpu_notify,
    .next = nullptr,
    .priority = 0,
};

static int __init blk_iopoll_setup(void)
{
    int i;
    for_each_possible_cpu(i) INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, i));
    open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
    register_cpu_notifier(&blk_iopoll_cpu_notifier);
    return 0;
}
subsys_initcall(blk_iopoll_setup);

}  // extern "C"
