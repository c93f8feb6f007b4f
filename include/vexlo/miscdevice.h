/* Miscellaneous character devices: major 10, one minor each. */
#pragma once

#include <vexlo/fs.h>

struct device;
struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct device *this_device;
};

__BEGIN_C
int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);
__END_C
