// Probing a map for NOR chips: the geometry search every probe shares, the
// common-flash-query probe, the dispatch to a command set by number, and
// the query helpers the command sets use.
#include <vexlo/bitops.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/module.h>
#include <vexlo/mtd/cfi.h>
#include <vexlo/bug.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "chip_wait.h"

extern "C" {

void cfi_geometry_fatal(int chip_mode, int interleave)
{
    panic("cfi: unsupported chip mode %d with interleave %d\n", chip_mode, interleave);
}

// Whether a command or query at `ofs` past `base` stays inside the map. A
// window smaller than the addresses a probe step uses must not be written
// beyond its end: that is someone else's memory or device.
static bool cfi_in_map(const struct map_info *map, u32 base, u32 ofs)
{
    return static_cast<u64>(base) + ofs + map->bankwidth <= map->size;
}

int cfi_qry_present(struct map_info *map, u32 base, struct cfi_private *cfi)
{
    int osf = cfi->interleave * cfi->device_type;
    struct map_word qry[3];
    if (!cfi_in_map(map, base, osf * 0x12))
        return 0;
    for (int i = 0; i < 3; i++)
        qry[i] = map_read(map, base + osf * (0x10 + i));
    return map_word_equal(map, qry[0], CMD('Q')) && map_word_equal(map, qry[1], CMD('R')) &&
           map_word_equal(map, qry[2], CMD('Y'));
}

int cfi_qry_mode_on(u32 base, struct map_info *map, struct cfi_private *cfi)
{
    // The ways chips enter query mode, tried in turn. A way whose unlock
    // addresses lie past the end of the map is skipped: a chip that needs
    // them would be larger than the window anyway.
    struct step {
        u8 cmd;
        u16 ofs;
    };
    static const struct step ways[5][4] = {
        {{0xF0, 0}, {0x98, 0x55}},
        {{0xF0, 0}, {0xFF, 0}, {0x98, 0x55}},
        {{0xF0, 0}, {0x98, 0x555}},
        {{0xF0, 0}, {0xAA, 0x5555}, {0x55, 0x2AAA}, {0x98, 0x5555}},
        {{0xF0, 0}, {0xAA, 0x555}, {0x55, 0x2AA}, {0x98, 0x555}},
    };
    for (const auto &way : ways) {
        bool fits = true;
        for (const struct step &st : way)
            if (st.cmd && !cfi_in_map(map, base, cfi_build_cmd_addr(st.ofs, map, cfi)))
                fits = false;
        if (!fits)
            continue;
        for (const struct step &st : way)
            if (st.cmd)
                cfi_send_gen_cmd(st.cmd, st.ofs, base, map, cfi, cfi->device_type, nullptr);
        if (cfi_qry_present(map, base, cfi))
            return 1;
    }
    return 0;
}

void cfi_qry_mode_off(u32 base, struct map_info *map, struct cfi_private *cfi)
{
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xFF, 0, base, map, cfi, cfi->device_type, nullptr);
    if (cfi->mfr == CFI_MFR_ST && (cfi->id == 0x227E || cfi->id == 0x7E))
        cfi_send_gen_cmd(0xF0, 0, base, map, cfi, cfi->device_type, nullptr);
}

void *cfi_read_pri(struct map_info *map, u16 adr, u16 size, const char *name)
{
    struct cfi_private *cfi = static_cast<struct cfi_private *>(map->fldrv_priv);
    u32 base = 0;
    int ofs_factor = cfi->interleave * cfi->device_type;
    if (!adr)
        return nullptr;
    printk(KERN_INFO "%s Extended Query Table at 0x%4.4X\n", name, adr);
    u8 *extp = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
    if (!extp)
        return nullptr;
    cfi_qry_mode_on(base, map, cfi);
    for (int i = 0; i < size; i++)
        extp[i] = cfi_read_query(map, base + ((adr + i) * ofs_factor));
    cfi_qry_mode_off(base, map, cfi);
    return extp;
}

void cfi_fixup(struct mtd_device *mtd, const struct cfi_fixup *fixups)
{
    struct map_info *map = static_cast<struct map_info *>(mtd->priv);
    struct cfi_private *cfi = static_cast<struct cfi_private *>(map->fldrv_priv);
    for (const struct cfi_fixup *f = fixups; f->fixup; f++)
        if ((f->mfr == CFI_MFR_ANY || f->mfr == cfi->mfr) && (f->id == CFI_ID_ANY || f->id == cfi->id))
            f->fixup(mtd);
}

int cfi_varsize_frob(struct mtd_device *mtd, varsize_frob_t frob, loff_t ofs, size_t len, void *thunk)
{
    struct map_info *map = static_cast<struct map_info *>(mtd->priv);
    struct cfi_private *cfi = static_cast<struct cfi_private *>(map->fldrv_priv);
    struct mtd_erase_region_info *regions = mtd->eraseregions;
    int i = 0;
    while (i < mtd->numeraseregions && ofs >= static_cast<loff_t>(regions[i].offset))
        i++;
    i--;
    if (i < 0 || ofs & (regions[i].erasesize - 1))
        return -EINVAL;
    int first = i;
    while (i < mtd->numeraseregions && (ofs + static_cast<loff_t>(len)) >= static_cast<loff_t>(regions[i].offset))
        i++;
    i--;
    if (i < 0 || (ofs + static_cast<loff_t>(len)) & (regions[i].erasesize - 1))
        return -EINVAL;
    int chipnum = static_cast<int>(ofs >> cfi->chipshift);
    unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    i = first;
    while (len) {
        int size = static_cast<int>(regions[i].erasesize);
        int ret = frob(map, &cfi->chips[chipnum], adr, size, thunk);
        if (ret)
            return ret;
        adr += size;
        ofs += size;
        len -= size;
        if (ofs == static_cast<loff_t>(regions[i].offset + static_cast<u64>(size) * regions[i].numblocks))
            i++;
        if (adr >> cfi->chipshift) {
            adr = 0;
            chipnum++;
            if (chipnum >= cfi->numchips)
                break;
        }
    }
    return 0;
}

}  // extern "C"

namespace nor_chip {

int split_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf, read_onechip_t onechip)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int chipnum = static_cast<int>(from >> cfi->chipshift);
    loff_t ofs = from - (static_cast<loff_t>(chipnum) << cfi->chipshift);
    while (len && chipnum < cfi->numchips) {
        size_t thislen = len;
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (1ul << cfi->chipshift) - ofs;
        int ret = onechip(map, &cfi->chips[chipnum], ofs, thislen, buf);
        if (ret)
            return ret;
        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        chipnum++;
    }
    return 0;
}

int fill_erase_regions(struct mtd_device *mtd, struct cfi_private *cfi, bool lockmaps)
{
    unsigned long devsize = (1ul << cfi->cfiq->DevSize) * cfi->interleave;
    unsigned long offset = 0;
    mtd->size = static_cast<u64>(devsize) * cfi->numchips;
    mtd->numeraseregions = cfi->cfiq->NumEraseRegions * cfi->numchips;
    mtd->eraseregions = static_cast<struct mtd_erase_region_info *>(
        kzalloc(sizeof(struct mtd_erase_region_info) * mtd->numeraseregions, GFP_KERNEL));
    if (!mtd->eraseregions)
        return -ENOMEM;
    for (int i = 0; i < cfi->cfiq->NumEraseRegions; i++) {
        unsigned long ernum = (cfi->cfiq->EraseRegionInfo[i] & 0xffff) + 1;
        unsigned long ersize = ((cfi->cfiq->EraseRegionInfo[i] >> 8) & ~0xff) * cfi->interleave;
        if (mtd->erasesize < ersize)
            mtd->erasesize = static_cast<u32>(ersize);
        for (int j = 0; j < cfi->numchips; j++) {
            struct mtd_erase_region_info &r = mtd->eraseregions[(j * cfi->cfiq->NumEraseRegions) + i];
            r.offset = static_cast<u64>(j) * devsize + offset;
            r.erasesize = static_cast<u32>(ersize);
            r.numblocks = static_cast<u32>(ernum);
            // Used only to carry block lock states over a suspend; a device
            // without one still works, so a failure is not fatal.
            if (lockmaps)
                r.lockmap = static_cast<unsigned long *>(kmalloc(ernum / 8 + 1, GFP_KERNEL));
        }
        offset += (ersize * ernum);
    }
    if (offset != devsize) {
        printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset,
               devsize);
        return -EINVAL;
    }
    return 0;
}

void park_sync(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    int i;
    for (i = 0; i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        for (;;) {
            if (chip->state == FL_READY || chip->state == FL_STATUS || chip->state == FL_CFI_QUERY ||
                chip->state == FL_JEDEC_QUERY) {
                chip->oldstate = chip->state;
                chip->state = FL_SYNCING;
                break;
            }
            if (chip->state == FL_SYNCING)
                break;
            sleep_on(chip);
        }
    }
    for (i--; i >= 0; i--) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        if (chip->state == FL_SYNCING) {
            chip->state = chip->oldstate;
            wake_up(&chip->wq);
        }
    }
}

int park_suspend(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    int i, ret = 0;
    for (i = 0; !ret && i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        switch (chip->state) {
        case FL_READY:
        case FL_STATUS:
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
            chip->oldstate = chip->state;
            chip->state = FL_PM_SUSPENDED;
            break;
        case FL_PM_SUSPENDED:
            break;
        default:
            ret = -EAGAIN;
            break;
        }
    }
    if (ret) {
        for (i--; i >= 0; i--) {
            struct flchip *chip = &cfi->chips[i];
            vx::mutex_guard hold(chip->mutex);
            if (chip->state == FL_PM_SUSPENDED) {
                chip->state = chip->oldstate;
                wake_up(&chip->wq);
            }
        }
    }
    return ret;
}

}  // namespace nor_chip

extern "C" {

// Command-set dispatch by number.
static struct mtd_device *cfi_cmdset_unknown(struct map_info *map, int primary)
{
    struct cfi_private *cfi = static_cast<struct cfi_private *>(map->fldrv_priv);
    u16 type = primary ? cfi->cfiq->P_ID : cfi->cfiq->A_ID;
    char probename[sizeof("cfi_cmdset_%4.4X")];
    snprintf(probename, sizeof(probename), "cfi_cmdset_%4.4X", type);
    using setup_t = struct mtd_device *(*)(struct map_info *, int);
    auto probe_function = reinterpret_cast<setup_t>(__symbol_get(probename));
    if (!probe_function) {
        request_module("%s", probename);
        probe_function = reinterpret_cast<setup_t>(__symbol_get(probename));
    }
    if (probe_function) {
        struct mtd_device *mtd = probe_function(map, primary);
        __symbol_put(probename);
        return mtd;
    }
    printk(KERN_NOTICE "Support for command set %04X not present\n", type);
    return nullptr;
}

static struct mtd_device *check_cmd_set(struct map_info *map, int primary)
{
    struct cfi_private *cfi = static_cast<struct cfi_private *>(map->fldrv_priv);
    u16 type = primary ? cfi->cfiq->P_ID : cfi->cfiq->A_ID;
    if (type == 0 || type == 0xffff)
        return nullptr;
    switch (type) {
    case 0x0001:
    case 0x0003:
    case 0x0200:
        return cfi_cmdset_0001(map, primary);
    case 0x0002:
    case 0x0006:
    case 0x0701:
        return cfi_cmdset_0002(map, primary);
    case 0x0020:
        return cfi_cmdset_0020(map, primary);
    default:
        return cfi_cmdset_unknown(map, primary);
    }
}

static int genprobe_new_chip(struct map_info *map, struct chip_probe *cp, struct cfi_private *cfi)
{
    int min_chips = map->bankwidth / 4 > 1 ? map->bankwidth / 4 : 1;
    for (int nr = map->bankwidth; nr >= min_chips; nr >>= 1) {
        if (!cfi_interleave_supported(nr))
            continue;
        cfi->interleave = nr;
        for (int type = map->bankwidth / nr; type <= CFI_DEVICETYPE_X32; type <<= 1) {
            cfi->device_type = type;
            if (cp->probe_chip(map, 0, nullptr, cfi))
                return 1;
        }
    }
    return 0;
}

static struct cfi_private *genprobe_ident_chips(struct map_info *map, struct chip_probe *cp)
{
    struct cfi_private cfi;
    memset(&cfi, 0, sizeof(cfi));
    if (!genprobe_new_chip(map, cp, &cfi)) {
        pr_debug("%s: Found no %s device at location zero\n", cp->name, map->name);
        return nullptr;
    }
    cfi.chipshift = cfi.cfiq->DevSize;
    if (cfi.interleave == 2)
        cfi.chipshift++;
    cfi.numchips = 1;
    unsigned long max_chips = map->size >> cfi.chipshift;
    if (!max_chips) {
        printk(KERN_WARNING "NOR chip too large to fit in mapping. Attempting to cope...\n");
        max_chips = 1;
    }
    size_t mapsize = sizeof(long) * DIV_ROUND_UP(max_chips, BITS_PER_LONG);
    unsigned long *chip_map = static_cast<unsigned long *>(kzalloc(mapsize, GFP_KERNEL));
    if (!chip_map) {
        kfree(cfi.cfiq);
        return nullptr;
    }
    set_bit(0, chip_map);
    for (unsigned long i = 1; i < max_chips; i++)
        cp->probe_chip(map, i << cfi.chipshift, chip_map, &cfi);
    struct cfi_private *retcfi = static_cast<struct cfi_private *>(
        kmalloc(sizeof(struct cfi_private) + cfi.numchips * sizeof(struct flchip), GFP_KERNEL));
    if (!retcfi) {
        kfree(cfi.cfiq);
        kfree(chip_map);
        return nullptr;
    }
    memcpy(retcfi, &cfi, sizeof(cfi));
    memset(&retcfi->chips[0], 0, sizeof(struct flchip) * cfi.numchips);
    for (unsigned long i = 0, j = 0; j < static_cast<unsigned long>(cfi.numchips) && i < max_chips; i++) {
        if (!test_bit(i, chip_map))
            continue;
        struct flchip *pchip = &retcfi->chips[j++];
        pchip->start = i << cfi.chipshift;
        pchip->state = FL_READY;
        init_waitqueue_head(&pchip->wq);
        mutex_init(&pchip->mutex);
    }
    kfree(chip_map);
    return retcfi;
}

struct mtd_device *mtd_do_chip_probe(struct map_info *map, struct chip_probe *cp)
{
    struct cfi_private *cfi = genprobe_ident_chips(map, cp);
    if (!cfi)
        return nullptr;
    map->fldrv_priv = cfi;
    struct mtd_device *mtd = check_cmd_set(map, 1);
    if (!mtd)
        mtd = check_cmd_set(map, 0);
    if (mtd) {
        if (mtd->size > map->size) {
            printk(KERN_WARNING "Reducing visibility of %ldKiB chip to %ldKiB\n",
                   static_cast<long>(mtd->size >> 10), static_cast<long>(map->size >> 10));
            mtd->size = map->size;
        }
        return mtd;
    }
    printk(KERN_WARNING "gen_probe: No supported Vendor Command Set found\n");
    kfree(cfi->cfiq);
    kfree(cfi);
    map->fldrv_priv = nullptr;
    return nullptr;
}

// The common-flash-query probe.

static int cfi_chip_setup(struct map_info *map, struct cfi_private *cfi)
{
    int ofs_factor = cfi->interleave * cfi->device_type;
    u32 base = 0;
    int num_erase_regions = cfi_read_query(map, base + (0x10 + 28) * ofs_factor);
    if (!num_erase_regions)
        return 0;
    cfi->cfiq = static_cast<struct cfi_ident *>(
        kmalloc(sizeof(struct cfi_ident) + num_erase_regions * 4, GFP_KERNEL));
    if (!cfi->cfiq)
        return 0;
    memset(cfi->cfiq, 0, sizeof(struct cfi_ident));
    cfi->cfi_mode = CFI_MODE_CFI;
    cfi->sector_erase_cmd = CMD(0x30);
    u8 *raw = reinterpret_cast<u8 *>(cfi->cfiq);
    for (unsigned i = 0; i < sizeof(struct cfi_ident) + num_erase_regions * 4; i++)
        raw[i] = cfi_read_query(map, base + (0x10 + i) * ofs_factor);
    // Fields arrive least significant byte first, as this host keeps them.
    int addr_unlock1 = 0x555, addr_unlock2 = 0x2AA;
    if (cfi->cfiq->P_ID == 0x0701)
        addr_unlock1 = 0x5555, addr_unlock2 = 0x2AAA;
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xAA, addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, addr_unlock2, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x90, addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
    cfi->mfr = cfi_read_query16(map, base);
    cfi->id = cfi_read_query16(map, base + ofs_factor);
    if (cfi->mfr == CFI_MFR_AMD && (cfi->id & 0xff) == 0x7e)
        cfi->id = cfi_read_query(map, base + 0xe * ofs_factor) << 8 | cfi_read_query(map, base + 0xf * ofs_factor);
    cfi_qry_mode_off(base, map, cfi);
    printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n",
           map->name, cfi->interleave, cfi->device_type * 8, base, map->bankwidth * 8, cfi->mfr, cfi->id);
    return 1;
}

static int cfi_probe_chip(struct map_info *map, u32 base, unsigned long *chip_map, struct cfi_private *cfi)
{
    if (base >= map->size) {
        printk(KERN_NOTICE "Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n",
               static_cast<unsigned long>(base), map->size - 1);
        return 0;
    }
    if (base + 0xff >= map->size) {
        printk(KERN_NOTICE "Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n",
               static_cast<unsigned long>(base + 0x55), map->size - 1);
        return 0;
    }
    if (!cfi_qry_mode_on(base, map, cfi))
        return 0;
    if (!cfi->numchips)
        return cfi_chip_setup(map, cfi);
    for (unsigned long i = 0; i < (base >> cfi->chipshift); i++) {
        if (!test_bit(i, chip_map))
            continue;
        unsigned long start = i << cfi->chipshift;
        if (cfi_qry_present(map, start, cfi)) {
            cfi_qry_mode_off(start, map, cfi);
            if (!cfi_qry_present(map, start, cfi)) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
                return 0;
            }
            cfi_qry_mode_off(base, map, cfi);
            if (cfi_qry_present(map, base, cfi)) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
                return 0;
            }
        }
    }
    set_bit(base >> cfi->chipshift, chip_map);
    cfi->numchips++;
    cfi_qry_mode_off(base, map, cfi);
    printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave,
           cfi->device_type * 8, base, map->bankwidth * 8);
    return 1;
}

static struct chip_probe cfi_chip_probe = {.name = "CFI", .probe_chip = cfi_probe_chip};

static struct mtd_device *cfi_probe(struct map_info *map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

struct mtd_chip_driver cfi_chipdrv = {.probe = cfi_probe, .name = "cfi_probe"};

int __init cfi_probe_init(void)
{
    register_mtd_chip_driver(&cfi_chipdrv);
    return 0;
}
void cfi_probe_exit(void) { unregister_mtd_chip_driver(&cfi_chipdrv); }
device_initcall(cfi_probe_init);

}  // extern "C"
