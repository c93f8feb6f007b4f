// Power domains as the buses see them: no domain provider on this board
// attaches a device by itself, so attaching always reports "no domain" and
// the buses go on probing; detaching asks whatever domain a driver set.
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/pm.h>

extern "C" {

int dev_pm_domain_attach(struct device *dev, bool power_on) { return -ENODEV; }

void dev_pm_domain_detach(struct device *dev, bool power_off)
{
    if (dev->pm_domain && dev->pm_domain->detach)
        dev->pm_domain->detach(dev, power_off);
}

}  // extern "C"
