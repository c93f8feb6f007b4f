/* Platform data of an "rzdnand" device: one NAND chip select of the chip's
 * flash controller, as the board declares it. */
#pragma once

#include <vexlo/types.h>

struct mtd_partition;

struct rzdstb_nand_platform_data {
    int chip_select;
    int nr_parts;
    struct mtd_partition *parts;
};
static_assert(sizeof(struct rzdstb_nand_platform_data) == 12);

__BEGIN_C
/* Unload of the controller driver: the counterpart of its start-up. */
void rzdstb_nand_exit(void);
__END_C
