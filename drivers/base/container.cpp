// The "container" subsystem: devices that group others and can be taken
// offline as a whole.
#include "base.h"
#include <vexlo/container.h>

namespace {

int trivial_online(struct device *dev) { return 0; }

int container_offline(struct device *dev)
{
    struct container_dev *cdev = to_container_dev(dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

}  // namespace

extern "C" {

struct bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

void container_dev_init(void)
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", "container_dev_init", ret);
}

}  // extern "C"
