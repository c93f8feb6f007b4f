// The JEDEC probe: chips that do not answer the flash query are put into
// autoselect mode with the unlock cycles, their manufacturer and device
// codes looked up in a table of known chips, and the query record made up
// from the table row.
#include <vexlo/bitops.h>
#include <vexlo/init.h>
#include <vexlo/mtd/cfi.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

#define ERASEINFO(size, blocks) (((size) << 8) | ((blocks) - 1))

enum uaddr { MTD_UADDR_NOT_SUPPORTED = 0, MTD_UADDR_0x0555_0x02AA, MTD_UADDR_0x0555_0x0AAA, MTD_UADDR_0x5555_0x2AAA,
             MTD_UADDR_0x0AAA_0x0554, MTD_UADDR_0x0AAA_0x0555, MTD_UADDR_0xAAAA_0x5555, MTD_UADDR_DONT_CARE,
             MTD_UADDR_UNNECESSARY };

struct unlock_addr {
    u32 addr1;
    u32 addr2;
};

static const struct unlock_addr unlock_addrs[] = {
    {0xffff, 0xffff}, {0x0555, 0x02aa}, {0x0555, 0x0aaa}, {0x5555, 0x2aaa}, {0x0aaa, 0x0554},
    {0x0aaa, 0x0555}, {0xaaaa, 0x5555}, {0x0000, 0x0000}, {0x0000, 0x0000},
};

#define X8 1
#define X16 2

struct amd_flash_info {
    const char *name;
    u16 mfr_id;
    u16 dev_id;
    u8 dev_size;
    u8 nr_regions;
    u16 cmd_set;
    u32 regions[6];
    u8 devtypes;
    u8 uaddr;
};

// Known chips, searched in order.
static const struct amd_flash_info jedec_table[] = {
    {"AMD AM29LV160DT", 0x0001, 0x22C4, 21, 4, 0x0002,
     {ERASEINFO(0x10000, 31), ERASEINFO(0x08000, 1), ERASEINFO(0x02000, 2), ERASEINFO(0x04000, 1)}, X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29LV160DB", 0x0001, 0x2249, 21, 4, 0x0002,
     {ERASEINFO(0x04000, 1), ERASEINFO(0x02000, 2), ERASEINFO(0x08000, 1), ERASEINFO(0x10000, 31)}, X8 | X16,
     MTD_UADDR_0x0AAA_0x0555},
    {"AMD AM29DL800BB", 0x0001, 0x22CB, 20, 6, 0x0002,
     {ERASEINFO(0x04000, 1), ERASEINFO(0x08000, 1), ERASEINFO(0x02000, 4), ERASEINFO(0x08000, 1),
      ERASEINFO(0x04000, 1), ERASEINFO(0x10000, 14)},
     X8 | X16, MTD_UADDR_0x0AAA_0x0555},
    {"Atmel AT49BV512", 0x001F, 0x0003, 16, 1, 0x0002, {ERASEINFO(0x10000, 1)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"Atmel AT29LV512", 0x001F, 0x003D, 16, 1, 0x0002, {0x000080FF}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"Intel 28F320B3B", 0x0089, 0x8897, 22, 2, 0x0003, {ERASEINFO(0x02000, 8), ERASEINFO(0x10000, 63)}, X16,
     MTD_UADDR_UNNECESSARY},
    {"Intel 82802AB", 0x0089, 0x00AD, 19, 1, 0x0001, {ERASEINFO(0x10000, 8)}, X8, MTD_UADDR_UNNECESSARY},
    {"NEC uPD29F064115", 0x0010, 0x221C, 23, 3, 0x0002,
     {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 126), ERASEINFO(0x2000, 8)}, X16, MTD_UADDR_0xAAAA_0x5555},
    {"LH28F640BF", 0x00B0, 0x00B0, 23, 2, 0x0001, {ERASEINFO(0x10000, 127), ERASEINFO(0x02000, 8)}, X16,
     MTD_UADDR_UNNECESSARY},
    {"SST 29EE020", 0x00BF, 0x0010, 18, 1, 0x0102, {ERASEINFO(0x01000, 64)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 49LF040B", 0x00BF, 0x0050, 19, 1, 0x0002, {ERASEINFO(0x01000, 128)}, X8, MTD_UADDR_0x5555_0x2AAA},
    {"SST 39VF3201", 0x00BF, 0x235B, 22, 4, 0x0002,
     {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, X16,
     MTD_UADDR_0xAAAA_0x5555},
    {"ST M50FLW080A", 0x0020, 0x0080, 20, 4, 0x0001,
     {ERASEINFO(0x1000, 16), ERASEINFO(0x10000, 13), ERASEINFO(0x1000, 16), ERASEINFO(0x1000, 16)}, X8,
     MTD_UADDR_UNNECESSARY},
    {"ST PSD4256G6V", 0xFF20, 0xFFE9, 20, 1, 0x0002, {ERASEINFO(0x10000, 16)}, X16, MTD_UADDR_0x0AAA_0x0554},
};

static u32 datamask(struct cfi_private *cfi)
{
    return cfi->device_type == CFI_DEVICETYPE_X8 ? 0xff : cfi->device_type == CFI_DEVICETYPE_X16 ? 0xffff : ~0u;
}

static u32 jedec_read_mfr(struct map_info *map, u32 base, struct cfi_private *cfi)
{
    u32 bank = 0;
    u32 result;
    do {
        u32 ofs = cfi_build_cmd_addr(0 + (bank << 8), map, cfi);
        if (ofs >= map->size)
            return 0;
        result = map_read(map, base + ofs).x[0] & datamask(cfi);
        bank++;
    } while (result == 0x7f);
    return result;
}

static u32 jedec_read_id(struct map_info *map, u32 base, struct cfi_private *cfi)
{
    u32 ofs = cfi_build_cmd_addr(1, map, cfi);
    return map_read(map, base + ofs).x[0] & datamask(cfi);
}

static void jedec_reset(u32 base, struct map_info *map, struct cfi_private *cfi)
{
    if (cfi->addr_unlock1) {
        cfi_send_gen_cmd(0xaa, cfi->addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
        cfi_send_gen_cmd(0x55, cfi->addr_unlock2, base, map, cfi, cfi->device_type, nullptr);
    }
    cfi_send_gen_cmd(0xF0, cfi->addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xFF, 0, base, map, cfi, cfi->device_type, nullptr);
}

static void jedec_autoselect(u32 base, struct map_info *map, struct cfi_private *cfi)
{
    if (cfi->addr_unlock1) {
        cfi_send_gen_cmd(0xaa, cfi->addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
        cfi_send_gen_cmd(0x55, cfi->addr_unlock2, base, map, cfi, cfi->device_type, nullptr);
    }
    cfi_send_gen_cmd(0x90, cfi->addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
}

static int cfi_jedec_setup(struct map_info *map, struct cfi_private *cfi, int index)
{
    const struct amd_flash_info &row = jedec_table[index];
    if (!(row.devtypes & cfi->device_type))
        return 0;
    printk(KERN_INFO "Found: %s\n", row.name);
    int num_erase_regions = row.nr_regions;
    cfi->cfiq = static_cast<struct cfi_ident *>(kmalloc(sizeof(struct cfi_ident) + num_erase_regions * 4, GFP_KERNEL));
    if (!cfi->cfiq)
        return 0;
    memset(cfi->cfiq, 0, sizeof(struct cfi_ident));
    cfi->cfiq->P_ID = row.cmd_set;
    cfi->cfiq->NumEraseRegions = static_cast<u8>(num_erase_regions);
    cfi->cfiq->DevSize = row.dev_size;
    cfi->cfi_mode = CFI_MODE_JEDEC;
    cfi->sector_erase_cmd = CMD(0x30);
    for (int i = 0; i < num_erase_regions; i++)
        cfi->cfiq->EraseRegionInfo[i] = row.regions[i];
    cfi->cmdset_priv = nullptr;
    cfi->mfr = row.mfr_id;
    cfi->id = row.dev_id;
    cfi->addr_unlock1 = static_cast<int>(unlock_addrs[row.uaddr].addr1 / cfi->device_type);
    cfi->addr_unlock2 = static_cast<int>(unlock_addrs[row.uaddr].addr2 / cfi->device_type);
    return 1;
}

static int jedec_match(u32 base, struct map_info *map, struct cfi_private *cfi, const struct amd_flash_info *finfo)
{
    u32 mfr, id;
    switch (cfi->device_type) {
    case CFI_DEVICETYPE_X8:
        mfr = static_cast<u8>(finfo->mfr_id);
        id = static_cast<u8>(finfo->dev_id);
        if (finfo->dev_id > 0xff)
            return 0;
        break;
    case CFI_DEVICETYPE_X16:
    case CFI_DEVICETYPE_X32:
        mfr = finfo->mfr_id;
        id = finfo->dev_id;
        break;
    default:
        printk(KERN_WARNING "MTD %s(): Unsupported device type %d\n", "jedec_match", cfi->device_type);
        return 0;
    }
    if (static_cast<u32>(cfi->mfr) != mfr || static_cast<u32>(cfi->id) != id)
        return 0;
    if (base + cfi->interleave * (1ul << finfo->dev_size) > map->size)
        return 0;
    if (!(finfo->devtypes & cfi->device_type))
        return 0;
    if (finfo->uaddr != MTD_UADDR_DONT_CARE && finfo->uaddr != MTD_UADDR_UNNECESSARY) {
        if (static_cast<u32>(cfi->addr_unlock1) != unlock_addrs[finfo->uaddr].addr1 / cfi->device_type ||
            static_cast<u32>(cfi->addr_unlock2) != unlock_addrs[finfo->uaddr].addr2 / cfi->device_type)
            return 0;
    }
    jedec_reset(base, map, cfi);
    mfr = jedec_read_mfr(map, base, cfi);
    id = jedec_read_id(map, base, cfi);
    if (mfr == static_cast<u32>(cfi->mfr) && id == static_cast<u32>(cfi->id))
        return 0;
    jedec_autoselect(base, map, cfi);
    return 1;
}

static int jedec_probe_chip(struct map_info *map, u32 base, unsigned long *chip_map, struct cfi_private *cfi)
{
    u32 probe_offset1, probe_offset2;
    // Later chip sets use the pair the first one answered to; a base whose
    // unlock addresses fall outside the map is taken as empty.
    if (cfi->numchips) {
        if (base >= map->size) {
            printk(KERN_NOTICE "Probe at base(0x%08x) past the end of the map(0x%08lx)\n", base, map->size - 1);
            return 0;
        }
        probe_offset1 = cfi_build_cmd_addr(cfi->addr_unlock1, map, cfi);
        probe_offset2 = cfi_build_cmd_addr(cfi->addr_unlock2, map, cfi);
        if (base + probe_offset1 + map->bankwidth >= map->size ||
            base + probe_offset2 + map->bankwidth >= map->size)
            return 0;
        jedec_reset(base, map, cfi);
        jedec_autoselect(base, map, cfi);
        u32 mfr = jedec_read_mfr(map, base, cfi), id = jedec_read_id(map, base, cfi);
        if (static_cast<u16>(mfr) != static_cast<u16>(cfi->mfr) || static_cast<u16>(id) != static_cast<u16>(cfi->id)) {
            pr_debug("%s: Found different chip or no chip at all (mfr 0x%x, id 0x%x) at 0x%x\n", map->name, mfr,
                     id, base);
            jedec_reset(base, map, cfi);
            return 0;
        }
        for (unsigned long i = 0; i < (base >> cfi->chipshift); i++) {
            if (!test_bit(i, chip_map))
                continue;
            unsigned long start = i << cfi->chipshift;
            if (jedec_read_mfr(map, start, cfi) == static_cast<u32>(cfi->mfr) &&
                jedec_read_id(map, start, cfi) == static_cast<u32>(cfi->id)) {
                jedec_reset(start, map, cfi);
                bool alias = false;
                if (jedec_read_mfr(map, base, cfi) != static_cast<u32>(cfi->mfr) ||
                    jedec_read_id(map, base, cfi) != static_cast<u32>(cfi->id)) {
                    alias = true;
                } else {
                    jedec_reset(base, map, cfi);
                    if (jedec_read_mfr(map, base, cfi) == static_cast<u32>(cfi->mfr) &&
                        jedec_read_id(map, base, cfi) == static_cast<u32>(cfi->id))
                        alias = true;
                }
                if (alias) {
                    pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
                    return 0;
                }
            }
        }
        set_bit(base >> cfi->chipshift, chip_map);
        cfi->numchips++;
        jedec_reset(base, map, cfi);
        printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave,
               cfi->device_type * 8, base, map->bankwidth * 8);
        return 1;
    }
    for (int uaddr_idx = 1; uaddr_idx < MTD_UADDR_UNNECESSARY + 1 && uaddr_idx < 8; uaddr_idx++) {
        cfi->addr_unlock1 = static_cast<int>(unlock_addrs[uaddr_idx].addr1 / cfi->device_type);
        cfi->addr_unlock2 = static_cast<int>(unlock_addrs[uaddr_idx].addr2 / cfi->device_type);
        if (base >= map->size) {
            printk(KERN_NOTICE "Probe at base(0x%08x) past the end of the map(0x%08lx)\n", base, map->size - 1);
            return 0;
        }
        probe_offset1 = cfi_build_cmd_addr(cfi->addr_unlock1, map, cfi);
        probe_offset2 = cfi_build_cmd_addr(cfi->addr_unlock2, map, cfi);
        if (base + probe_offset1 + map->bankwidth >= map->size ||
            base + probe_offset2 + map->bankwidth >= map->size)
            continue;
        jedec_reset(base, map, cfi);
        jedec_autoselect(base, map, cfi);
        cfi->mfr = static_cast<int>(jedec_read_mfr(map, base, cfi));
        cfi->id = static_cast<int>(jedec_read_id(map, base, cfi));
        for (unsigned i = 0; i < ARRAY_SIZE(jedec_table); i++) {
            if (jedec_match(base, map, cfi, &jedec_table[i])) {
                if (!cfi_jedec_setup(map, cfi, static_cast<int>(i)))
                    return 0;
                jedec_reset(base, map, cfi);
                printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave,
                       cfi->device_type * 8, base, map->bankwidth * 8);
                return 1;
            }
        }
    }
    return 0;
}

static struct chip_probe jedec_chip_probe = {.name = "JEDEC", .probe_chip = jedec_probe_chip};

static struct mtd_device *jedec_probe(struct map_info *map) { return mtd_do_chip_probe(map, &jedec_chip_probe); }

static struct mtd_chip_driver jedec_chipdrv = {.probe = jedec_probe, .name = "jedec_probe"};

int __init jedec_probe_init(void)
{
    register_mtd_chip_driver(&jedec_chipdrv);
    return 0;
}
void jedec_probe_exit(void) { unregister_mtd_chip_driver(&jedec_chipdrv); }
device_initcall(jedec_probe_init);

}  // extern "C"
