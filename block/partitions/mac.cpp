// Mac partition maps: a driver descriptor in sector 0 and one map entry
// per block after it.
#include <vexlo/ctype.h>
#include <vexlo/string.h>
#include "check.h"

extern "C" {

#define MAC_DRIVER_MAGIC 0x4552
#define MAC_PARTITION_MAGIC 0x504d

int mac_partition(struct parsed_partitions *state)
{
    Sector sect;
    unsigned char *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    if (get_be16(data) != MAC_DRIVER_MAGIC) {
        put_part_sector(sect);
        return 0;
    }
    unsigned secsize = get_be16(data + 2);
    put_part_sector(sect);
    data = read_part_sector(state, secsize / 512, &sect);
    if (!data)
        return -1;
    const u8 *part = data + secsize % 512;
    if (get_be16(part) != MAC_PARTITION_MAGIC) {
        put_part_sector(sect);
        return 0;
    }
    u32 blocks_in_map = get_be32(part + 4);
    if (blocks_in_map >= DISK_MAX_PARTS) {
        put_part_sector(sect);
        return 0;
    }
    if (blocks_in_map >= (u32)state->limit)
        blocks_in_map = state->limit - 1;
    strlcat(state->pp_buf, " [mac]", PAGE_SIZE);
    for (u32 slot = 1; slot <= blocks_in_map; ++slot) {
        u64 pos = (u64)slot * secsize;
        put_part_sector(sect);
        data = read_part_sector(state, pos / 512, &sect);
        if (!data)
            return -1;
        part = data + pos % 512;
        if (get_be16(part) != MAC_PARTITION_MAGIC)
            break;
        put_partition(state, slot, (sector_t)get_be32(part + 8) * (secsize / 512),
                      (sector_t)get_be32(part + 12) * (secsize / 512));
        if (!strncasecmp((const char *)part + 48, "Vexlo_RAID", 10))
            state->parts[slot].flags = ADDPART_FLAG_RAID;
    }
    put_part_sector(sect);
    strlcat(state->pp_buf, "\n", PAGE_SIZE);
    return 1;
}

}  // extern "C"
