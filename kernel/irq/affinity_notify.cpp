// Interrupt affinity notifiers. Stand-in: one notifier per interrupt line is
// kept, and affinity never changes, so no notification is ever sent.
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/spinlock.h>

namespace {
constexpr unsigned int kNotifierLines = 128;
struct irq_affinity_notify *affinity_notify[kNotifierLines];
DEFINE_SPINLOCK(notify_lock);
}  // namespace

extern "C" int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    if (irq >= kNotifierLines)
        return -EINVAL;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
    }
    unsigned long flags;
    spin_lock_irqsave(&notify_lock, flags);
    struct irq_affinity_notify *old = affinity_notify[irq];
    affinity_notify[irq] = notify;
    spin_unlock_irqrestore(&notify_lock, flags);
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}
