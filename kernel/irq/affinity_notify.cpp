// Interrupt affinity: which processors a line is delivered to, the
// driver's hint, and the notifier told (in process context) of changes.
#include "internals.h"

#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/spinlock.h>
#include <vexlo/workqueue.h>

extern "C" void irq_set_thread_affinity(struct irq_desc *desc);

namespace {

void run_affinity_notify(struct work_struct *work)
{
    struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
    struct irq_desc *desc = irq_to_desc(notify->irq);
    if (desc) {
        struct cpumask mask;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        mask.bits[0] = desc->irq_data.affinity.bits;
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        notify->notify(notify, &mask);
    }
    kref_put(&notify->kref, notify->release);
}

inline struct irq_desc *desc_of(struct irq_data *data) { return irq_to_desc(data->irq); }

}  // namespace

extern "C" {

bool irq_can_set_affinity(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || (desc->irq_data.state & IRQD_PER_CPU) || (desc->irq_data.state & IRQD_NOBALANCE) ||
        !desc->irq_data.chip || !desc->irq_data.chip->irq_set_affinity)
        return false;
    return true;
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask_word *mask, bool force)
{
    struct irq_desc *desc = desc_of(data);
    int ret = data->chip->irq_set_affinity(data, mask, force);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        data->affinity = *mask;
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        irq_set_thread_affinity(desc);
        ret = 0;
        break;
    default:
        break;
    }
    return ret;
}

// The descriptor is locked.
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask_word *mask, bool force)
{
    const struct irq_chip *chip = data->chip;
    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;
    int ret = irq_do_set_affinity(data, mask, force);
    struct irq_desc *desc = desc_of(data);
    struct irq_affinity_notify *notify = static_cast<struct irq_affinity_notify *>(desc->affinity_notify);
    if (notify) {
        WARN_ON_ONCE(atomic_read(&notify->kref.refcount) <= 0);
        kref_get(&notify->kref);
        schedule_work(&notify->work);
    }
    data->state |= IRQD_AFFINITY_SET;
    return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask_word *mask, bool force)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

int irq_set_affinity(unsigned int irq, const struct cpumask_word *mask)
{
    return __irq_set_affinity(irq, mask, false);
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask_word *m)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    desc->affinity_hint = m;
    irq_put_desc_unlock(desc, flags);
    if (m)
        __irq_set_affinity(irq, m, false);
    return 0;
}

// May sleep; not with the descriptor locked.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_WORK(&notify->work, run_affinity_notify);
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irq_affinity_notify *old = static_cast<struct irq_affinity_notify *>(desc->affinity_notify);
    desc->affinity_notify = notify;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}

// Chooses a line's affinity when its first handler is installed; the
// descriptor is locked.
int setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask_word *mask)
{
    if (!irq_can_set_affinity(irq))
        return 0;
    struct cpumask_word set = irq_default_affinity;
    if (desc->irq_data.state & IRQD_AFFINITY_SET) {
        if (desc->irq_data.affinity.bits & cpu_online_mask->bits[0])
            set = desc->irq_data.affinity;
        else
            desc->irq_data.state &= ~IRQD_AFFINITY_SET;
    }
    mask->bits = set.bits & cpu_online_mask->bits[0];
    irq_do_set_affinity(&desc->irq_data, mask, false);
    return 0;
}

int irq_select_affinity_usr(unsigned int irq, struct cpumask_word *mask)
{
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    int ret = setup_affinity(irq, desc, mask);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

}  // extern "C"
