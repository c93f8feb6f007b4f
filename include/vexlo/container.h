/* Devices that only group other devices and go offline as a whole. */
#pragma once

#include <vexlo/device.h>

struct container_dev {
    struct device dev;
    int (*offline)(struct container_dev *cdev);
};

__BEGIN_C
extern struct bus_type container_subsys;
__END_C

static inline struct container_dev *to_container_dev(struct device *dev)
{
    return container_of(dev, struct container_dev, dev);
}
