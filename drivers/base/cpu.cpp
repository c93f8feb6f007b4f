// The "cpu" subsystem: one device per processor under /sys/devices/system/cpu.
#include "base.h"
#include <vexlo/printk.h>

namespace {

int cpu_subsys_match(struct device *dev, struct device_driver *drv) { return 0; }

}  // namespace

extern "C" {

struct bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
};

void cpu_dev_init(void)
{
    if (subsys_system_register(&cpu_subsys, nullptr))
        panic("Failed to register CPU subsystem");
}

}  // extern "C"
