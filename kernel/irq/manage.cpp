// Installing and removing handlers, nested disabling and waiting for
// running handlers.
#include "internals.h"

#include <vexlo/bug.h>
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {
int irq_setup_thread(struct irqaction *act, unsigned int irq);
void irq_stop_thread(struct irqaction *act);
void irq_wait_for_threads(struct irq_desc *desc);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
irqreturn_t irq_nested_primary_handler(int irq, void *cookie);
int setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask_word *mask);
extern "C" void register_irq_proc(unsigned int irq, struct irq_desc *desc);
extern "C" void register_handler_proc(unsigned int irq, struct irqaction *action);
extern "C" void unregister_handler_proc(unsigned int irq, struct irqaction *action);
}

namespace {

irqreturn_t irq_default_primary_handler(int irq, void *cookie) { return IRQ_WAKE_THREAD; }

}  // namespace

extern "C" irqreturn_t irq_nested_primary_handler(int irq, void *cookie)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

namespace {

// With "threadirqs" a plain handler runs in a thread, its line kept
// masked until the thread is done.
void irq_setup_forced_threading(struct irq_desc *desc, struct irqaction *act)
{
    if (!force_irqthreads || (desc->settings & IRQ_NOTHREAD) ||
        (act->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT)))
        return;
    act->flags |= IRQF_ONESHOT;
    if (!act->thread_fn) {
        set_bit(IRQTF_FORCED_THREAD, &act->thread_flags);
        act->thread_fn = act->handler;
        act->handler = irq_default_primary_handler;
    }
}

// Installs the action; the caller holds a reference on the line's owner.
int __setup_irq_owned(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    // A nested line's handlers run in the thread of the line it hangs
    // off: only a thread function, and no thread of its own.
    bool nested = desc->settings & IRQ_NESTED_THREAD;
    if (nested) {
        if (!act->thread_fn)
            return -EINVAL;
        act->handler = irq_nested_primary_handler;
    } else {
        irq_setup_forced_threading(desc, act);
    }
    // The thread is made before the handler is installed: the first
    // interrupt may wake it at once.
    if (act->thread_fn && !nested) {
        int ret = irq_setup_thread(act, irq);
        if (ret)
            return ret;
    }
    if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
        act->flags &= ~IRQF_ONESHOT;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction *old = desc->action;
    struct irqaction **p = &desc->action;
    bool shared = false;
    unsigned long thread_mask = 0;
    if (old) {
        if (!((old->flags & act->flags) & IRQF_SHARED) ||
            ((old->flags ^ act->flags) & IRQF_TRIGGER_MASK) ||
            ((old->flags ^ act->flags) & IRQF_ONESHOT) ||
            ((old->flags ^ act->flags) & IRQF_PERCPU)) {
            if (!(act->flags & IRQF_PROBE_SHARED))
                printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
                       act->flags, act->name, old->flags, old->name);
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            return -EBUSY;
        }
        while (*p) {
            thread_mask |= (*p)->thread_mask;
            p = &(*p)->next;
        }
        shared = true;
    }
    if (act->flags & IRQF_ONESHOT) {
        if (thread_mask == ~0ul) {
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            return -EBUSY;
        }
        act->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
    } else if (act->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
        printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n",
               irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return -EINVAL;
    }

    if (!shared) {
        const struct irq_chip *chip = desc->irq_data.chip;
        if (chip->irq_request_resources) {
            int ret = chip->irq_request_resources(&desc->irq_data);
            if (ret) {
                printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
                       act->name, irq, chip->name);
                raw_spin_unlock_irqrestore(&desc->lock, flags);
                return ret;
            }
        }
        if (act->flags & IRQF_TRIGGER_MASK) {
            int ret = __irq_set_trigger(desc, irq, act->flags & IRQF_TRIGGER_MASK);
            if (ret) {
                raw_spin_unlock_irqrestore(&desc->lock, flags);
                return ret;
            }
        }
        desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT | IRQS_WAITING);
        irqd_clear(&desc->irq_data, IRQD_INPROGRESS);
        if (act->flags & IRQF_PERCPU) {
            irqd_set(&desc->irq_data, IRQD_PER_CPU);
            desc->settings |= IRQ_PER_CPU;
        }
        if (act->flags & IRQF_ONESHOT)
            desc->core_state |= IRQS_ONESHOT;
        if (!(desc->settings & IRQ_NOAUTOEN)) {
            // This board's controller routes (and so enables) a source when
            // its affinity is set: a line left off is not routed yet.
            struct cpumask_word scratch;
            setup_affinity(irq, desc, &scratch);
            irq_startup(desc, true);
        } else {
            desc->depth = 1;
        }
        if (act->flags & IRQF_NOBALANCING) {
            desc->settings |= IRQ_NOBALANCE;
            irqd_set(&desc->irq_data, IRQD_NOBALANCE);
        }
    } else if ((act->flags & IRQF_TRIGGER_MASK) &&
               (act->flags & IRQF_TRIGGER_MASK) != irqd_get_trigger_type(&desc->irq_data)) {
        printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", irq,
               irqd_get_trigger_type(&desc->irq_data), act->flags & IRQF_TRIGGER_MASK);
    }
    act->irq = irq;
    *p = act;
    irq_pm_install_action(desc, act);
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
        desc->core_state &= ~IRQS_SPURIOUS_OFF;
        __enable_irq(desc, irq);
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (act->thread)
        wake_up_process(act->thread);
    register_irq_proc(irq, desc);
    act->dir = nullptr;
    register_handler_proc(irq, act);
    return 0;
}

// The line's owner stays loaded while an action is installed on it.
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &no_irq_chip)
        return -ENOSYS;
    if (!try_module_get(desc->owner))
        return -ENODEV;
    int ret = __setup_irq_owned(irq, desc, act);
    if (ret)
        module_put(desc->owner);
    return ret;
}

// Installs the handler; a thread made for it goes again on failure.
int setup_irq_thread_checked(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    int ret = __setup_irq(irq, desc, act);
    if (ret && act->thread)
        irq_stop_thread(act);
    return ret;
}

// The line to free a handler from; freeing sleeps, so not from an
// interrupt.
struct irq_desc *desc_to_free_from(unsigned int irq)
{
    if (in_interrupt())
        warn_slowpath_fmt(__FILE__, __LINE__, "Trying to free IRQ %d from IRQ context!\n", irq);
    return irq_to_desc(irq);
}

struct irqaction *__free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = desc_to_free_from(irq);
    if (!desc)
        return nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction **p = &desc->action, *act;
    for (;;) {
        act = *p;
        if (!act) {
            warn_slowpath_fmt(__FILE__, __LINE__, "Trying to free already-free IRQ %d\n", irq);
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            return nullptr;
        }
        if (act->dev_id == dev_id)
            break;
        p = &act->next;
    }
    *p = act->next;
    irq_pm_remove_action(desc, act);
    if (!desc->action) {
        irq_shutdown(desc);
        if (desc->irq_data.chip->irq_release_resources)
            desc->irq_data.chip->irq_release_resources(&desc->irq_data);
    }
    if (desc->affinity_hint) {
        WARN_ON_ONCE(1);
        desc->affinity_hint = nullptr;
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    unregister_handler_proc(irq, act);
    synchronize_irq(irq);
    irq_stop_thread(act);
    module_put(desc->owner);
    return act;
}

struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = desc_to_free_from(irq);
    if (!desc)
        return nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction *act = desc->action;
    if (!act || act->percpu_dev_id != dev_id) {
        warn_slowpath_fmt(__FILE__, __LINE__, "Trying to free already-free IRQ %d\n", irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    unsigned long still = desc->percpu_enabled ? desc->percpu_enabled->bits : 0;
    if (still) {
        warn_slowpath_fmt(__FILE__, __LINE__, "percpu IRQ %d still enabled on CPU%d!\n", irq,
                          __builtin_ctzl(still));
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    desc->action = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    unregister_handler_proc(irq, act);
    module_put(desc->owner);
    return act;
}

// Installs a per-CPU-device action under the bus lock.
int setup_percpu_irq_locked(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    int ret = __setup_irq(irq, desc, act);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
    return ret;
}

// Device-managed lines: the record released with the device frees it.
struct irq_devres {
    unsigned int irq;
    void *dev_id;
};

void devm_irq_release(struct device *dev, void *res)
{
    struct irq_devres *this_ = static_cast<struct irq_devres *>(res);
    free_irq(this_->irq, this_->dev_id);
}

int devm_irq_match(struct device *dev, void *res, void *data)
{
    struct irq_devres *this_ = static_cast<struct irq_devres *>(res);
    struct irq_devres *match = static_cast<struct irq_devres *>(data);
    return this_->irq == match->irq && this_->dev_id == match->dev_id;
}

// Requests the line through request(); a record freeing it with the
// device is attached only when that succeeds (a result of 0 or more).
template <typename Request>
int devm_request(struct device *dev, unsigned int irq, void *dev_id, Request request)
{
    struct irq_devres *dr =
        static_cast<struct irq_devres *>(devres_alloc(devm_irq_release, sizeof(*dr), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int rc = request();
    if (rc < 0) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return rc;
}

}  // namespace

extern "C" {

bool force_irqthreads;

irqreturn_t no_action(int irq, void *cookie) { return IRQ_NONE; }

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long irqflags, const char *devname, void *dev_id)
{
    if ((irqflags & IRQF_SHARED) && !dev_id)
        return -EINVAL;
    if ((irqflags & IRQF_SHARED) && (irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND))
        return -EINVAL;
    if ((irqflags & IRQF_COND_SUSPEND) && !(irqflags & IRQF_SHARED))
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || (desc->settings & IRQ_NOREQUEST))
        return -EINVAL;
    if (desc->settings & IRQ_PER_CPU_DEVID) {
        WARN_ON(1);
        return -EINVAL;
    }
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }
    struct irqaction *action = static_cast<struct irqaction *>(kzalloc(sizeof(*action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = irqflags;
    action->name = devname;
    action->dev_id = dev_id;
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    int ret = setup_irq_thread_checked(irq, desc, action);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
    if (ret)
        kfree(action);
    return ret;
}

// On a nested line the handler runs as a thread function (1), elsewhere
// as the hard handler (0).
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (desc->settings & IRQ_NESTED_THREAD) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return ret ? ret : 1;
    }
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

// Wakes the thread of the action with this cookie as its hard handler
// would have.
void irq_wake_thread(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->settings & IRQ_PER_CPU_DEVID))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread)
                __irq_wake_thread(desc, action);
            break;
        }
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

int setup_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || (desc->settings & IRQ_PER_CPU_DEVID)) {
        WARN_ON(desc != nullptr);
        return -EINVAL;
    }
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    int ret = setup_irq_thread_checked(irq, desc, act);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
    return ret;
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && !WARN_ON(desc->settings & IRQ_PER_CPU_DEVID))
        __free_irq(irq, act->dev_id);
}

void free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->settings & IRQ_PER_CPU_DEVID))
        return;
    if (desc->affinity_notify) {
        WARN_ON(1);
        desc->affinity_notify = nullptr;
    }
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    kfree(__free_irq(irq, dev_id));
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
}

void __disable_irq(struct irq_desc *desc, unsigned int irq)
{
    if (!desc->depth++)
        irq_disable(desc);
}

void __enable_irq(struct irq_desc *desc, unsigned int irq)
{
    switch (desc->depth) {
    case 0:
    err_out:
        warn_slowpath_fmt(__FILE__, __LINE__, "Unbalanced enable for IRQ %d\n", irq);
        break;
    case 1:
        if (desc->core_state & IRQS_SUSPENDED)
            goto err_out;
        desc->settings |= IRQ_NOPROBE;
        irq_enable(desc);
        check_irq_resend(desc, irq);
        [[fallthrough]];
    default:
        desc->depth--;
    }
}

static int __disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    __disable_irq(desc, irq);
    irq_put_desc_busunlock(desc, flags);
    return 0;
}

void disable_irq_nosync(unsigned int irq) { (void)__disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
    if (!__disable_irq_nosync(irq))
        synchronize_irq(irq);
}

// Waits only for running hard handlers: true when no thread is busy.
bool disable_hardirq(unsigned int irq)
{
    if (!__disable_irq_nosync(irq))
        return synchronize_hardirq(irq);
    return false;
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if (desc->irq_data.chip == nullptr)
        printk(KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq);
    else
        __enable_irq(desc, irq);
    irq_put_desc_busunlock(desc, flags);
}

bool synchronize_hardirq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return true;
    bool inprogress;
    do {
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        inprogress = irqd_irq_inprogress(&desc->irq_data);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    } while (inprogress);
    return !atomic_read(&desc->threads_active);
}

// Waits for the hard handlers, then for the line's threads.
void synchronize_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    synchronize_hardirq(irq);
    irq_wait_for_threads(desc);
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return 0;
    int canrequest = 0;
    if (!(desc->settings & IRQ_NOREQUEST)) {
        if (!desc->action || (irqflags & desc->action->flags & IRQF_SHARED))
            canrequest = 1;
    }
    irq_put_desc_unlock(desc, flags);
    return canrequest;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    auto set_wake = [desc](unsigned int v) -> int {
        const struct irq_chip *chip = desc->irq_data.chip;
        if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
            return 0;
        if (chip->irq_set_wake)
            return chip->irq_set_wake(&desc->irq_data, v);
        return -ENXIO;
    };
    int ret = 0;
    if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_wake(1);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(&desc->irq_data, IRQD_WAKEUP);
        }
    } else if (desc->wake_depth == 0) {
        warn_slowpath_fmt(__FILE__, __LINE__, "Unbalanced IRQ %d wake disable\n", irq);
    } else if (--desc->wake_depth == 0) {
        ret = set_wake(0);
        if (ret)
            desc->wake_depth = 1;
        else
            irqd_clear(&desc->irq_data, IRQD_WAKEUP);
    }
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    const struct irq_chip *chip = desc->irq_data.chip;
    int err = chip->irq_get_irqchip_state ? chip->irq_get_irqchip_state(&desc->irq_data, which, state)
                                          : -EINVAL;
    irq_put_desc_busunlock(desc, flags);
    return err;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    const struct irq_chip *chip = desc->irq_data.chip;
    int err = chip->irq_set_irqchip_state ? chip->irq_set_irqchip_state(&desc->irq_data, which, val)
                                          : -EINVAL;
    irq_put_desc_busunlock(desc, flags);
    return err;
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id)
{
    if (!percpu_dev_id)
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || (desc->settings & IRQ_NOREQUEST) || !(desc->settings & IRQ_PER_CPU_DEVID))
        return -EINVAL;
    struct irqaction *action = static_cast<struct irqaction *>(kzalloc(sizeof(*action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = IRQF_PERCPU | IRQF_NO_SUSPEND;
    action->name = devname;
    action->percpu_dev_id = percpu_dev_id;
    int ret = setup_percpu_irq_locked(irq, desc, action);
    if (ret)
        kfree(action);
    return ret;
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !(desc->settings & IRQ_PER_CPU_DEVID))
        return -EINVAL;
    return setup_percpu_irq_locked(irq, desc, act);
}

void free_percpu_irq(unsigned int irq, void *percpu_dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !(desc->settings & IRQ_PER_CPU_DEVID))
        return;
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    kfree(__free_percpu_irq(irq, percpu_dev_id));
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && (desc->settings & IRQ_PER_CPU_DEVID))
        __free_percpu_irq(irq, act->percpu_dev_id);
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    type &= IRQ_TYPE_SENSE_MASK;
    if (type != IRQ_TYPE_NONE) {
        int ret = __irq_set_trigger(desc, irq, type);
        if (ret) {
            WARN(1, "failed to set type for IRQ%d\n", irq);
            irq_put_desc_unlock(desc, flags);
            return;
        }
    }
    irq_percpu_enable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                              irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
                              void *dev_id)
{
    return devm_request(dev, irq, dev_id,
                        [&] { return request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id); });
}

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                 unsigned long irqflags, const char *devname, void *dev_id)
{
    return devm_request(dev, irq, dev_id,
                        [&] { return request_any_context_irq(irq, handler, irqflags, devname, dev_id); });
}

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
    struct irq_devres match_data = {irq, dev_id};
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
    free_irq(irq, dev_id);
}


}  // extern "C"

// "threadirqs": every handler that allows it runs in a thread.
static int __init setup_forced_irqthreads(char *arg)
{
    force_irqthreads = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);
