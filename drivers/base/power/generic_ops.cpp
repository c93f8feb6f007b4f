// Forwarders from a bus's or power domain's table to the bound driver's own
// callback of the same phase.
#include <vexlo/device.h>
#include <vexlo/pm.h>

namespace {

using pm_cb = int (*)(struct device *);

// The driver's callback in the given slot, or null.
template <pm_cb dev_pm_ops::*slot>
int forward(struct device *dev)
{
    const struct dev_pm_ops *ops = dev->driver ? dev->driver->pm : nullptr;
    if (!ops || !(ops->*slot))
        return 0;
    return (ops->*slot)(dev);
}

}  // namespace

extern "C" {

int pm_generic_runtime_suspend(struct device *dev) { return forward<&dev_pm_ops::runtime_suspend>(dev); }
int pm_generic_runtime_resume(struct device *dev) { return forward<&dev_pm_ops::runtime_resume>(dev); }
int pm_generic_prepare(struct device *dev) { return forward<&dev_pm_ops::prepare>(dev); }
int pm_generic_suspend(struct device *dev) { return forward<&dev_pm_ops::suspend>(dev); }
int pm_generic_suspend_late(struct device *dev) { return forward<&dev_pm_ops::suspend_late>(dev); }
int pm_generic_suspend_noirq(struct device *dev) { return forward<&dev_pm_ops::suspend_noirq>(dev); }
int pm_generic_resume(struct device *dev) { return forward<&dev_pm_ops::resume>(dev); }
int pm_generic_resume_early(struct device *dev) { return forward<&dev_pm_ops::resume_early>(dev); }
int pm_generic_resume_noirq(struct device *dev) { return forward<&dev_pm_ops::resume_noirq>(dev); }
int pm_generic_freeze(struct device *dev) { return forward<&dev_pm_ops::freeze>(dev); }
int pm_generic_freeze_late(struct device *dev) { return forward<&dev_pm_ops::freeze_late>(dev); }
int pm_generic_freeze_noirq(struct device *dev) { return forward<&dev_pm_ops::freeze_noirq>(dev); }
int pm_generic_thaw(struct device *dev) { return forward<&dev_pm_ops::thaw>(dev); }
int pm_generic_thaw_early(struct device *dev) { return forward<&dev_pm_ops::thaw_early>(dev); }
int pm_generic_thaw_noirq(struct device *dev) { return forward<&dev_pm_ops::thaw_noirq>(dev); }
int pm_generic_poweroff(struct device *dev) { return forward<&dev_pm_ops::poweroff>(dev); }
int pm_generic_poweroff_late(struct device *dev) { return forward<&dev_pm_ops::poweroff_late>(dev); }
int pm_generic_poweroff_noirq(struct device *dev) { return forward<&dev_pm_ops::poweroff_noirq>(dev); }
int pm_generic_restore(struct device *dev) { return forward<&dev_pm_ops::restore>(dev); }
int pm_generic_restore_early(struct device *dev) { return forward<&dev_pm_ops::restore_early>(dev); }
int pm_generic_restore_noirq(struct device *dev) { return forward<&dev_pm_ops::restore_noirq>(dev); }

// A device idle before the system slept may go back to runtime suspend.
void pm_generic_complete(struct device *dev)
{
    const struct dev_pm_ops *ops = dev->driver ? dev->driver->pm : nullptr;
    if (ops && ops->complete)
        ops->complete(dev);
    __pm_runtime_idle(dev, RPM_ASYNC);
}

}  // extern "C"
