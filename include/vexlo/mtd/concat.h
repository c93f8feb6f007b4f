/* A concatenated MTD device: several devices seen as one. */
#pragma once

#include <vexlo/mtd/mtd.h>

struct mtd_concat {
    struct mtd_device mtd;
    int num_subdev;
    struct mtd_device **subdev;  // in address order, behind the record
};

__BEGIN_C
struct mtd_device *mtd_concat_create(struct mtd_device *subdev[], int num_devs, const char *name);
void mtd_concat_destroy(struct mtd_device *mtd);
__END_C
