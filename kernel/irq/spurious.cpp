// Stuck and misrouted interrupt lines: a line that keeps interrupting with
// nobody claiming it is reported, disabled and polled from a timer; with
// "irqfixup" or "irqpoll" the handlers of other shared lines are tried for
// interrupts that came in on the wrong line.
#include "internals.h"

#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/smp.h>
#include <vexlo/timer.h>

extern "C" bool noirqdebug;

namespace {

constexpr u32 SPURIOUS_DEFERRED = 0x80000000u;
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;

int irqfixup;
atomic_t irq_poll_active;
int irq_poll_cpu;
int bad_irq_reports = 100;  // shared by every line

void poll_spurious_irqs(unsigned long dummy);
// Not armed until a line is disabled; it then keeps running.
struct timer_list poll_spurious_irq_timer;

void arm_poll_timer(void)
{
    if (!poll_spurious_irq_timer.function)
        setup_timer(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

void __report_bad_irq(unsigned int irq, struct irq_desc *desc, int action_ret)
{
    if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    printk(KERN_ERR "handlers:\n");
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        printk(KERN_ERR "[<%p>] %pf", action->handler, action->handler);
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %pf", action->thread_fn, action->thread_fn);
        printk(KERN_CONT "\n");
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

// Runs one line's handlers to see whether the interrupt was its own.
bool try_one_irq(unsigned int irq, struct irq_desc *desc, bool force)
{
    bool ret = false;
    raw_spin_lock(&desc->lock);
    if ((desc->settings & (IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_POLLED)) ||
        (irqd_irq_disabled(&desc->irq_data) && !force))
        goto out;
    {
        struct irqaction *action = desc->action;
        if (!action || !(action->flags & IRQF_SHARED) || (action->flags & __IRQF_TIMER))
            goto out;
    }
    // The chain runs on another processor: it will look again.
    if (irqd_irq_inprogress(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;
        goto out;
    }
    desc->core_state |= IRQS_POLLING;
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            ret = true;
    } while ((desc->core_state & IRQS_PENDING) && desc->action);
    desc->core_state &= ~IRQS_POLLING;
out:
    raw_spin_unlock(&desc->lock);
    return ret;
}

bool misrouted_irq(unsigned int irq)
{
    if (atomic_inc_return(&irq_poll_active) != 1) {
        atomic_dec(&irq_poll_active);
        return false;
    }
    irq_poll_cpu = smp_processor_id();
    bool ok = false;
    for (int i = 1; i < nr_irqs; i++) {
        if ((unsigned int)i == irq)
            continue;
        if (try_one_irq(i, irq_to_desc(i), false))
            ok = true;
    }
    atomic_dec(&irq_poll_active);
    return ok;
}

void poll_spurious_irqs(unsigned long dummy)
{
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = smp_processor_id();
        for (int i = 1; i < nr_irqs; i++) {
            struct irq_desc *desc = irq_to_desc(i);
            if (!(READ_ONCE(desc->core_state) & IRQS_SPURIOUS_OFF))
                continue;
            local_irq_disable();
            try_one_irq(i, desc, true);
            local_irq_enable();
        }
    }
    atomic_dec(&irq_poll_active);
    arm_poll_timer();
}

bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, int action_ret)
{
    if (!irqfixup)
        return false;
    if (action_ret == IRQ_NONE)
        return true;
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    struct irqaction *action = READ_ONCE(desc->action);
    return action && (action->flags & IRQF_IRQPOLL);
}

int noirqdebug_setup(char *str)
{
    noirqdebug = true;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}

int irqfixup_setup(char *str)
{
    irqfixup = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}

int irqpoll_setup(char *str)
{
    irqfixup = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}

}  // namespace

__setup("noirqdebug", noirqdebug_setup);
__setup("irqfixup", irqfixup_setup);
__setup("irqpoll", irqpoll_setup);

extern "C" {

// A flow handler found the line being polled; on the polling processor
// itself waiting would spin forever.
bool irq_wait_for_poll(struct irq_desc *desc)
{
    if (WARN_ONCE(irq_poll_cpu == (int)smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
                  smp_processor_id(), desc->irq_data.irq))
        return false;
    do {
        raw_spin_unlock(&desc->lock);
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        raw_spin_lock(&desc->lock);
    } while (irqd_irq_inprogress(&desc->irq_data));
    return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

void note_interrupt(unsigned int irq, struct irq_desc *desc, int action_ret)
{
    if ((desc->core_state & IRQS_POLLING) || (desc->settings & IRQ_POLLED))
        return;
    if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD)) {
        if (bad_irq_reports > 0) {
            bad_irq_reports--;
            __report_bad_irq(irq, desc, action_ret);
        }
        return;
    }
    // A woken thread's verdict comes with the next interrupt.
    if (action_ret == IRQ_WAKE_THREAD) {
        if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
            desc->threads_handled_last |= SPURIOUS_DEFERRED;
            return;
        }
        int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
        if (handled != desc->threads_handled_last) {
            action_ret = IRQ_HANDLED;
            desc->threads_handled_last = handled;
        } else {
            action_ret = IRQ_NONE;
        }
    } else if (action_ret == (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
        desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
    }
    if (action_ret == IRQ_NONE) {
        if (time_after(jiffies, desc->last_unhandled + HZ / 10))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }
    if (try_misrouted_irq(irq, desc, action_ret)) {
        bool ok = misrouted_irq(irq);
        if (action_ret == IRQ_NONE && ok)
            desc->irqs_unhandled -= 1;
    }
    desc->irq_count++;
    if (desc->irq_count < 100000)
        return;
    desc->irq_count = 0;
    if (desc->irqs_unhandled > 99900) {
        // The line is stuck: stop it and poll its handlers instead.
        __report_bad_irq(irq, desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
        desc->core_state |= IRQS_SPURIOUS_OFF;
        desc->depth++;
        irq_disable(desc);
        arm_poll_timer();
    }
    desc->irqs_unhandled = 0;
}

}  // extern "C"
