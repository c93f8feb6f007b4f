/* Platform data of a "physmap-flash" device: memory-mapped flash on the
 * external bus, probed by the map drivers and registered with partitions. */
#pragma once

#include <vexlo/types.h>

struct platform_device;
struct mtd_partition;

struct physmap_flash_data {
    unsigned int width;
    int (*init)(struct platform_device *);
    void (*exit)(struct platform_device *);
    void (*set_vpp)(struct platform_device *, int);
    unsigned int nr_parts;
    unsigned int pfow_base;
    char *probe_type;
    struct mtd_partition *parts;
    const char *const *part_probe_types;
};
