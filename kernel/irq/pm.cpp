// Interrupt lines across system suspend: before the devices' last suspend
// step every line is disabled except those that must stay on; a line
// enabled for wake-up stays on but armed, so that its next interrupt runs
// no handler and ends the suspend instead. Also the old autoprobe protocol
// by which a driver finds the line its device raises.
#include <vexlo/device.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq.h>
#include <vexlo/mutex.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/timer.h>

namespace {

DEFINE_MUTEX(probing_active);  // held from probe_irq_on to probe_irq_off/probe_irq_mask

bool suspend_device_irq(struct irq_desc *desc, unsigned int irq)
{
    if (!desc->action || desc->no_suspend_depth)
        return false;
    if (desc->irq_data.state & IRQD_WAKEUP) {
        desc->irq_data.state |= IRQD_WAKEUP_ARMED;
        return true;
    }
    desc->core_state |= IRQS_SUSPENDED;
    __disable_irq(desc, irq);
    if (desc->irq_data.chip && (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND))
        mask_irq(desc);
    return true;
}

void resume_irq(struct irq_desc *desc, unsigned int irq)
{
    desc->irq_data.state &= ~IRQD_WAKEUP_ARMED;
    if (desc->core_state & IRQS_SUSPENDED)
        goto resume;
    if (!desc->force_resume_depth)
        return;
    // Stayed on while suspended: bring the chip back all the same.
    desc->depth++;
resume:
    desc->core_state &= ~IRQS_SUSPENDED;
    __enable_irq(desc, irq);
}

void resume_irqs(bool want_early)
{
    for (int irq = 0; irq < nr_irqs; irq++) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        bool is_early = desc->action && (desc->action->flags & IRQF_EARLY_RESUME);
        if (!is_early && want_early)
            continue;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        resume_irq(desc, irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
}

void irq_pm_syscore_resume(void) { resume_irqs(true); }

struct syscore_ops irq_pm_syscore_ops = {.node = LIST_HEAD_INIT(irq_pm_syscore_ops.node), .suspend = nullptr,
                                         .resume = irq_pm_syscore_resume, .shutdown = nullptr};

int irq_pm_init_ops(void)
{
    register_syscore_ops(&irq_pm_syscore_ops);
    return 0;
}

// The lines a probe may use: no action, not marked unprobeable.
bool probeable(struct irq_desc *desc) { return !desc->action && !(desc->settings & IRQ_NOPROBE); }

}  // namespace

device_initcall(irq_pm_init_ops);

extern "C" {

void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
    desc->nr_actions++;
    if (action->flags & IRQF_FORCE_RESUME)
        desc->force_resume_depth++;
    WARN_ON_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions);
    if (action->flags & IRQF_NO_SUSPEND)
        desc->no_suspend_depth++;
    else if (action->flags & IRQF_COND_SUSPEND)
        desc->cond_suspend_depth++;
    WARN_ON_ONCE(desc->no_suspend_depth &&
                 (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions);
}

void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
    desc->nr_actions--;
    if (action->flags & IRQF_FORCE_RESUME)
        desc->force_resume_depth--;
    if (action->flags & IRQF_NO_SUSPEND)
        desc->no_suspend_depth--;
    else if (action->flags & IRQF_COND_SUSPEND)
        desc->cond_suspend_depth--;
}

bool irq_pm_check_wakeup(struct irq_desc *desc)
{
    if (desc->irq_data.state & IRQD_WAKEUP_ARMED) {
        desc->irq_data.state &= ~IRQD_WAKEUP_ARMED;
        desc->core_state |= IRQS_SUSPENDED | IRQS_PENDING;
        desc->depth++;
        irq_disable(desc);
        pm_system_wakeup();
        return true;
    }
    return false;
}

void suspend_device_irqs(void)
{
    for (int irq = 0; irq < nr_irqs; irq++) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        bool sync = suspend_device_irq(desc, irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        if (sync)
            synchronize_irq(irq);
    }
}

void resume_device_irqs(void) { resume_irqs(false); }

unsigned long probe_irq_on(void)
{
    async_synchronize_full();
    mutex_lock(&probing_active);
    for (int i = nr_irqs - 1; i >= 0; i--) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (probeable(desc)) {
            if (desc->irq_data.chip && desc->irq_data.chip->irq_set_type)
                desc->irq_data.chip->irq_set_type(&desc->irq_data, 0x10);  // the probe marker
            irq_startup(desc, false);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    msleep(20);
    for (int i = nr_irqs - 1; i >= 0; i--) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (probeable(desc)) {
            desc->core_state |= IRQS_AUTODETECT | IRQS_WAITING;
            if (irq_startup(desc, false))
                desc->core_state |= IRQS_PENDING;
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    msleep(100);
    unsigned long mask = 0;
    for (int i = 0; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (desc->core_state & IRQS_AUTODETECT) {
            if (!(desc->core_state & IRQS_WAITING)) {
                desc->core_state &= ~IRQS_AUTODETECT;
                irq_shutdown(desc);
            } else if (i < 32) {
                mask |= 1ul << i;
            }
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
    unsigned int mask = 0;
    for (int i = 0; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (desc->core_state & IRQS_AUTODETECT) {
            if (i < 16 && !(desc->core_state & IRQS_WAITING))
                mask |= 1u << i;
            desc->core_state &= ~IRQS_AUTODETECT;
            irq_shutdown(desc);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);
    return mask & val;
}

int probe_irq_off(unsigned long val)
{
    int irq_found = 0, nr_of_irqs = 0;
    for (int i = 0; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_lock_irq(&desc->lock);
        if (desc->core_state & IRQS_AUTODETECT) {
            if (!(desc->core_state & IRQS_WAITING)) {
                if (!nr_of_irqs)
                    irq_found = i;
                nr_of_irqs++;
            }
            desc->core_state &= ~IRQS_AUTODETECT;
            irq_shutdown(desc);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);
    if (nr_of_irqs > 1)
        irq_found = -irq_found;
    return irq_found;
}

}  // extern "C"
