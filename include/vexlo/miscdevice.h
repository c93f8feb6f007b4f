/* Miscellaneous character devices: major 10, one minor each, either fixed
 * or handed out from the dynamic range (63 downwards). */
#pragma once

#include <vexlo/fs.h>
#include <vexlo/list.h>

#define MISC_MAJOR 10
#define HWRNG_MINOR 183
/* Asks the registry for a free dynamic minor. */
#define MISC_DYNAMIC_MINOR 255

struct device;
struct attribute_group;
struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct list_head list;
    struct device *parent;
    struct device *this_device;
    const struct attribute_group **groups;
    const char *nodename;
    umode_t mode;
};

__BEGIN_C
[[nodiscard]] int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);
__END_C
