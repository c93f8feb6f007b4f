// Power domains as the buses see them, and the per-device subsystem data
// the clock lists hang from.
//
// No domain provider on this board attaches a device by itself, so
// attaching always reports "no domain" and the buses go on probing;
// detaching asks whatever domain a driver set.
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/pm.h>
#include <vexlo/pm_clock.h>
#include <vexlo/slab.h>

extern "C" {

int dev_pm_domain_attach(struct device *dev, bool power_on) { return -ENODEV; }

void dev_pm_domain_detach(struct device *dev, bool power_off)
{
    if (dev->pm_domain && dev->pm_domain->detach)
        dev->pm_domain->detach(dev, power_off);
}

// The record is allocated before the power lock is taken, and a spare one
// freed after it is dropped: the lock is never held across the allocator.
int dev_pm_get_subsys_data(struct device *dev)
{
    auto *psd = static_cast<struct pm_subsys_data *>(kzalloc(sizeof(struct pm_subsys_data), GFP_KERNEL));
    if (!psd)
        return -ENOMEM;
    spin_lock_irq(&dev->power.lock);
    if (dev->power.subsys_data) {
        dev->power.subsys_data->refcount++;
    } else {
        spin_lock_init(&psd->lock);
        psd->refcount = 1;
        dev->power.subsys_data = psd;
        pm_clk_init(dev);
        psd = nullptr;
    }
    spin_unlock_irq(&dev->power.lock);
    kfree(psd);
    return 0;
}

void dev_pm_put_subsys_data(struct device *dev)
{
    struct pm_subsys_data *psd = nullptr;
    spin_lock_irq(&dev->power.lock);
    if (dev->power.subsys_data && --dev->power.subsys_data->refcount == 0) {
        psd = dev->power.subsys_data;
        dev->power.subsys_data = nullptr;
    }
    spin_unlock_irq(&dev->power.lock);
    kfree(psd);
}

}  // extern "C"
