// The registry of map drivers by name, probing a map with one of them, and
// tearing down what a probe made.
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/module.h>
#include <vexlo/mtd/map.h>
#include <vexlo/bug.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

extern "C" {

DEFINE_SPINLOCK(chip_drvs_lock);
LIST_HEAD(chip_drvs_list);

void register_mtd_chip_driver(struct mtd_chip_driver *drv)
{
    vx::spin_guard hold(chip_drvs_lock);
    list_add(&drv->list, &chip_drvs_list);
}

void unregister_mtd_chip_driver(struct mtd_chip_driver *drv)
{
    vx::spin_guard hold(chip_drvs_lock);
    list_del(&drv->list);
}

static struct mtd_chip_driver *get_mtd_chip_driver(const char *name)
{
    vx::spin_guard hold(chip_drvs_lock);
    struct list_head *pos;
    list_for_each(pos, &chip_drvs_list) {
        struct mtd_chip_driver *drv = list_entry(pos, struct mtd_chip_driver, list);
        if (strcmp(drv->name, name) == 0)
            return try_module_get(drv->module) ? drv : nullptr;
    }
    return nullptr;
}

struct mtd_device *do_map_probe(const char *name, struct map_info *map)
{
    struct mtd_chip_driver *drv = get_mtd_chip_driver(name);
    if (!drv && !request_module("%s", name))
        drv = get_mtd_chip_driver(name);
    if (!drv)
        return nullptr;
    struct mtd_device *ret = drv->probe(map);
    // A driver whose device must keep it loaded pins its own module.
    module_put(drv->module);
    return ret;
}

void map_destroy(struct mtd_device *mtd)
{
    struct map_info *map = static_cast<struct map_info *>(mtd->priv);
    if (map->fldrv->destroy)
        map->fldrv->destroy(mtd);
    module_put(map->fldrv->module);
    kfree(mtd);
}

void map_bankwidth_fatal(int bankwidth) { panic("map: unsupported bank width %d\n", bankwidth); }

// "map_rom": a window of read-only memory.

static int maprom_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct map_info *map = static_cast<struct map_info *>(mtd->priv);
    map_copy_from(map, buf, static_cast<unsigned long>(from), static_cast<ssize_t>(len));
    *retlen = len;
    return 0;
}

static int maprom_write(struct mtd_device *, loff_t, size_t, size_t *, const u8 *) { return -EROFS; }
static int maprom_erase(struct mtd_device *, struct erase_info *) { return -EROFS; }
static void maprom_nop(struct mtd_device *) {}

static unsigned long maprom_unmapped_area(struct mtd_device *mtd, unsigned long len, unsigned long offset,
                                          unsigned long flags)
{
    struct map_info *map = static_cast<struct map_info *>(mtd->priv);
    return reinterpret_cast<unsigned long>(map->virt) + offset;
}

static struct mtd_device *map_rom_probe(struct map_info *map);

struct mtd_chip_driver maprom_chipdrv = {.probe = map_rom_probe, .name = "map_rom"};

static struct mtd_device *map_rom_probe(struct map_info *map)
{
    struct mtd_device *mtd = static_cast<struct mtd_device *>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd)
        return nullptr;
    map->fldrv = &maprom_chipdrv;
    mtd->priv = map;
    mtd->name = map->name;
    mtd->type = MTD_ROM;
    mtd->size = map->size;
    mtd->_get_unmapped_area = maprom_unmapped_area;
    mtd->_read = maprom_read;
    mtd->_write = maprom_write;
    mtd->_sync = maprom_nop;
    mtd->_erase = maprom_erase;
    mtd->flags = 0;
    mtd->erasesize = map->size;
    mtd->writesize = 1;
    mtd->writebufsize = 1;
    __module_get(THIS_MODULE);
    return mtd;
}

// "map_absent": a placeholder for a map with nothing behind it.

static int map_absent_read(struct mtd_device *, loff_t, size_t, size_t *, u8 *) { return -ENODEV; }
static int map_absent_write(struct mtd_device *, loff_t, size_t, size_t *, const u8 *) { return -ENODEV; }
static int map_absent_erase(struct mtd_device *, struct erase_info *) { return -ENODEV; }
static void map_absent_sync(struct mtd_device *) {}
static void map_absent_destroy(struct mtd_device *) {}

static struct mtd_device *map_absent_probe(struct map_info *map);

struct mtd_chip_driver map_absent_chipdrv = {
    .probe = map_absent_probe, .destroy = map_absent_destroy, .name = "map_absent"};

static struct mtd_device *map_absent_probe(struct map_info *map)
{
    struct mtd_device *mtd = static_cast<struct mtd_device *>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd)
        return nullptr;
    map->fldrv = &map_absent_chipdrv;
    mtd->priv = map;
    mtd->name = map->name;
    mtd->type = MTD_ABSENT;
    mtd->size = map->size;
    mtd->_erase = map_absent_erase;
    mtd->_read = map_absent_read;
    mtd->_write = map_absent_write;
    mtd->_sync = map_absent_sync;
    mtd->flags = 0;
    mtd->erasesize = 4096;
    mtd->writesize = 1;
    __module_get(THIS_MODULE);
    return mtd;
}

int __init map_rom_init(void)
{
    register_mtd_chip_driver(&maprom_chipdrv);
    return 0;
}

int __init map_absent_init(void)
{
    register_mtd_chip_driver(&map_absent_chipdrv);
    return 0;
}

void map_rom_exit(void) { unregister_mtd_chip_driver(&maprom_chipdrv); }
void map_absent_exit(void) { unregister_mtd_chip_driver(&map_absent_chipdrv); }

device_initcall(map_rom_init);
device_initcall(map_absent_init);

}  // extern "C"
