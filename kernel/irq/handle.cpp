// Running the handler chain of a line, the line's entry from the platform,
// and the small parts of spurious detection and resend the flows call.
#include "internals.h"

#include <vexlo/bug.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>

extern "C" {

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
bool noirqdebug;

int handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action)
{
    int retval = IRQ_NONE;
    unsigned int irq = desc->irq_data.irq;
    unsigned int flags = 0;
    for (; action; action = action->next) {
        int res = action->handler(irq, action->dev_id);
        if (!irqs_disabled()) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_fmt(__FILE__, __LINE__, "irq %u handler %pF enabled interrupts\n",
                                  irq, action->handler);
            }
            local_irq_disable();
        }
        if (res == IRQ_WAKE_THREAD) {
            if (!action->thread_fn) {
                // Reported once per action and not counted.
                if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
                    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread "
                                        "function available.",
                           irq, action->name);
                res = IRQ_NONE;
            } else {
                // The result stays "woken": the spurious detector takes
                // the thread's verdict at the next interrupt.
                __irq_wake_thread(desc, action);
                flags |= action->flags;
            }
        } else if (res == IRQ_HANDLED) {
            flags |= action->flags;
        }
        retval |= res;
    }
    // Interrupt timing is the box's steady source of entropy.
    add_interrupt_randomness(irq, flags);
    if (!noirqdebug)
        note_interrupt(irq, desc, retval);
    return retval;
}

int handle_irq_event(struct irq_desc *desc)
{
    desc->core_state &= ~IRQS_PENDING;
    irqd_set(&desc->irq_data, IRQD_INPROGRESS);
    raw_spin_unlock(&desc->lock);
    int ret = handle_irq_event_percpu(desc, desc->action);
    raw_spin_lock(&desc->lock);
    irqd_clear(&desc->irq_data, IRQD_INPROGRESS);
    return ret;
}

// Level lines re-assert by themselves; others are re-raised by the chip
// when it can.
void check_irq_resend(struct irq_desc *desc, unsigned int irq)
{
    if (desc->settings & IRQ_LEVEL) {
        desc->core_state &= ~IRQS_PENDING;
        return;
    }
    if (desc->core_state & IRQS_REPLAY)
        return;
    if (desc->core_state & IRQS_PENDING) {
        desc->core_state &= ~IRQS_PENDING;
        desc->core_state |= IRQS_REPLAY;
        if (desc->irq_data.chip->irq_retrigger)
            desc->irq_data.chip->irq_retrigger(&desc->irq_data);
    }
}


}  // extern "C"
