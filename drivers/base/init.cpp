// The driver model's start-up: its top-level directories, the platform bus
// and the processor subsystem, before any start-up level runs.
#include "base.h"

extern "C" {

struct kobject *firmware_kobj;

int firmware_init(void)
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

void driver_init(void)
{
    devtmpfs_init();
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    platform_bus_init();
    cpu_dev_init();
    container_dev_init();
}

}  // extern "C"
