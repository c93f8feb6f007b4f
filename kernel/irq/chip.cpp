// Interrupt chips and flow handlers: the built-in chips, the per-line chip
// primitives, the attach operations and the flow handlers that speak to a
// chip in the order each kind of signalling needs.
#include "internals.h"

#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/printk.h>

namespace {

void noop(struct irq_data *data) {}
unsigned int noop_ret(struct irq_data *data) { return 0; }

void ack_bad(struct irq_data *data)
{
    struct irq_desc *desc = irq_to_desc(data->irq);
    print_irq_desc(data->irq, desc);
    ack_bad_irq(data->irq);
}

void mask_ack_irq(struct irq_desc *desc)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        if (chip->irq_mask)
            chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
    irqd_set(&desc->irq_data, IRQD_MASKED);
}

// Whether an interrupt that finds its line busy may run now.
bool irq_may_run(struct irq_desc *desc)
{
    u32 mask = IRQD_INPROGRESS | IRQD_WAKEUP_ARMED;
    if (!(desc->irq_data.state & mask))
        return true;
    // An armed wake-up line ends the suspend instead of being handled.
    if (irq_pm_check_wakeup(desc))
        return false;
    // A line being polled on another processor runs once the poll ends.
    if (desc->core_state & IRQS_POLLING)
        return irq_wait_for_poll(desc);
    return false;
}

void accept(unsigned int irq, struct irq_desc *desc)
{
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);
}

}  // namespace

extern "C" {

struct irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = 0,
};

struct irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip = chip ? chip : &no_irq_chip;
    irq_put_desc_unlock(desc, flags);
    irq_mark_irq(irq);
    return 0;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.handler_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq_base + irq_offset, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    desc->irq_data.msi_desc = entry;
    if (entry && !irq_offset)
        entry->irq = irq_base;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

struct irq_data *irq_get_irq_data(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = __irq_set_trigger(desc, irq, type & IRQ_TYPE_SENSE_MASK);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return;
    desc->settings &= ~(clr & IRQF_MODIFY_MASK);
    desc->settings |= set & IRQF_MODIFY_MASK;
    struct irq_data *d = &desc->irq_data;
    d->state &= ~(IRQD_NOBALANCE | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL |
                  IRQD_MOVE_IN_PROCESS);
    if (desc->settings & IRQ_NOBALANCE)
        d->state |= IRQD_NOBALANCE;
    if (desc->settings & IRQ_PER_CPU)
        d->state |= IRQD_PER_CPU;
    if (desc->settings & IRQ_MOVE_IN_PROCESS)
        d->state |= IRQD_MOVE_IN_PROCESS;
    if (desc->settings & IRQ_LEVEL)
        d->state |= IRQD_LEVEL;
    d->state |= desc->settings & IRQ_TYPE_SENSE_MASK;
    irq_put_desc_unlock(desc, flags);
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
                       const char *name)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    if (!handle) {
        handle = handle_bad_irq;
    } else if (desc->irq_data.chip == &no_irq_chip) {
        WARN_ON(1);
        irq_put_desc_busunlock(desc, flags);
        return;
    }
    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irqd_set(&desc->irq_data, IRQD_DISABLED);
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        irq_startup(desc, true);
    }
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
                                   irq_flow_handler_t handle, const char *name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

int irq_startup(struct irq_desc *desc, bool resend)
{
    int ret = 0;
    irqd_clear(&desc->irq_data, IRQD_DISABLED);
    desc->depth = 0;
    if (desc->irq_data.chip->irq_startup) {
        ret = desc->irq_data.chip->irq_startup(&desc->irq_data);
        irqd_clear(&desc->irq_data, IRQD_MASKED);
    } else {
        irq_enable(desc);
    }
    if (resend)
        check_irq_resend(desc, desc->irq_data.irq);
    return ret;
}

void irq_shutdown(struct irq_desc *desc)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    irqd_set(&desc->irq_data, IRQD_DISABLED);
    desc->depth = 1;
    if (chip->irq_shutdown)
        chip->irq_shutdown(&desc->irq_data);
    else if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else if (chip->irq_mask)
        chip->irq_mask(&desc->irq_data);
    irqd_set(&desc->irq_data, IRQD_MASKED);
}

void irq_enable(struct irq_desc *desc)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    irqd_clear(&desc->irq_data, IRQD_DISABLED);
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    irqd_clear(&desc->irq_data, IRQD_MASKED);
}

// A chip without disable keeps the line unmasked; its next interrupt is
// masked by the flow handler and left pending.
void irq_disable(struct irq_desc *desc)
{
    irqd_set(&desc->irq_data, IRQD_DISABLED);
    if (desc->irq_data.chip->irq_disable) {
        desc->irq_data.chip->irq_disable(&desc->irq_data);
        irqd_set(&desc->irq_data, IRQD_MASKED);
    }
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    if (desc->percpu_enabled)
        desc->percpu_enabled->bits |= 1ul << cpu;
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else if (chip->irq_mask)
        chip->irq_mask(&desc->irq_data);
    if (desc->percpu_enabled)
        desc->percpu_enabled->bits &= ~(1ul << cpu);
}

void mask_irq(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_mask) {
        desc->irq_data.chip->irq_mask(&desc->irq_data);
        irqd_set(&desc->irq_data, IRQD_MASKED);
    }
}

void unmask_irq(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_unmask) {
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
        irqd_clear(&desc->irq_data, IRQD_MASKED);
    }
}

int irq_chip_compose_msi_msg(struct irq_data *data, void *msg)
{
    if (!data->chip || !data->chip->irq_compose_msi_msg)
        return -ENOSYS;
    data->chip->irq_compose_msi_msg(data, msg);
    return 0;
}

int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_type)
        return 0;
    flags &= IRQ_TYPE_SENSE_MASK;
    bool unmask = false;
    if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(&desc->irq_data))
            mask_irq(desc);
        if (!irqd_irq_disabled(&desc->irq_data))
            unmask = true;
    }
    int ret = chip->irq_set_type(&desc->irq_data, flags);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        desc->irq_data.state = (desc->irq_data.state & ~IRQD_TRIGGER_MASK) | flags;
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        flags = desc->irq_data.state & IRQD_TRIGGER_MASK;
        desc->settings = (desc->settings & ~IRQ_TYPE_SENSE_MASK) | flags;
        irqd_clear(&desc->irq_data, IRQD_LEVEL);
        desc->settings &= ~IRQ_LEVEL;
        if (flags & IRQ_TYPE_LEVEL_MASK) {
            desc->settings |= IRQ_LEVEL;
            irqd_set(&desc->irq_data, IRQD_LEVEL);
        }
        ret = 0;
        break;
    default:
        printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
               chip->irq_set_type);
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}

void handle_level_irq(unsigned int irq, struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    mask_ack_irq(desc);
    if (!irq_may_run(desc))
        goto out;
    accept(irq, desc);
    if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;
        goto out;
    }
    handle_irq_event(desc);
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
        !desc->threads_oneshot)
        unmask_irq(desc);
out:
    raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(unsigned int irq, struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!irq_may_run(desc) || irqd_irq_disabled(&desc->irq_data) || !desc->action) {
        desc->core_state |= IRQS_PENDING;
        mask_ack_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(irq, desc);
    if (desc->irq_data.chip->irq_ack)
        desc->irq_data.chip->irq_ack(&desc->irq_data);
    do {
        if (!desc->action) {
            mask_irq(desc);
            goto out;
        }
        if ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
out:
    raw_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    raw_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    accept(irq, desc);
    if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }
    if (desc->core_state & IRQS_ONESHOT)
        mask_irq(desc);
    handle_irq_event(desc);
    if (!(desc->core_state & IRQS_ONESHOT)) {
        chip->irq_eoi(&desc->irq_data);
    } else if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
               !desc->threads_oneshot) {
        chip->irq_eoi(&desc->irq_data);
        unmask_irq(desc);
    } else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
        chip->irq_eoi(&desc->irq_data);
    }
    raw_spin_unlock(&desc->lock);
    return;
out:
    if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
        chip->irq_eoi(&desc->irq_data);
    raw_spin_unlock(&desc->lock);
}

void handle_simple_irq(unsigned int irq, struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    accept(irq, desc);
    if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;
        goto out;
    }
    handle_irq_event(desc);
out:
    raw_spin_unlock(&desc->lock);
}

void handle_nested_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    raw_spin_lock_irq(&desc->lock);
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);
    struct irqaction *action = desc->action;
    if (!action || irqd_irq_disabled(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;
        raw_spin_unlock_irq(&desc->lock);
        return;
    }
    irqd_set(&desc->irq_data, IRQD_INPROGRESS);
    raw_spin_unlock_irq(&desc->lock);
    int ret = action->thread_fn(irq, action->dev_id);
    if (!noirqdebug)
        note_interrupt(irq, desc, ret);
    raw_spin_lock_irq(&desc->lock);
    irqd_clear(&desc->irq_data, IRQD_INPROGRESS);
    raw_spin_unlock_irq(&desc->lock);
}

void handle_percpu_irq(unsigned int irq, struct irq_desc *desc)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    handle_irq_event_percpu(desc, desc->action);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    struct irqaction *action = desc->action;
    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    if (action) {
        void **cookie = (void **)action->percpu_dev_id;
        action->handler(irq, cookie ? cookie[smp_processor_id()] : nullptr);
    }
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

}  // extern "C"
