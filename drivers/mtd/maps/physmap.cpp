// "physmap-flash": memory-mapped flash windows given as a platform device's
// memory resources. Each window becomes a map, the map drivers look at what
// answers in it, and the devices found are registered (concatenated when
// there are several) with the board's partitions.
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/ioport.h>
#include <vexlo/mtd/concat.h>
#include <vexlo/mtd/map.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/mtd/physmap.h>
#include <vexlo/platform_device.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

extern "C" {

void *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size);

#define MAX_RESOURCES 4

struct physmap_flash_info {
    struct mtd_device *mtd[MAX_RESOURCES];
    struct mtd_device *cmtd;
    struct map_info map[MAX_RESOURCES];
    spinlock_t vpp_lock;
    int vpp_refcnt;
};

static const char *const rom_probe_types[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom", nullptr};
static const char *const part_probe_types[] = {"cmdlinepart", "RedBoot", "afs", nullptr};

static int physmap_flash_remove(struct platform_device *dev)
{
    struct physmap_flash_info *info = static_cast<struct physmap_flash_info *>(platform_get_drvdata(dev));
    struct physmap_flash_data *physmap_data = static_cast<struct physmap_flash_data *>(dev_get_platdata(&dev->dev));
    if (!info)
        return 0;
    if (info->cmtd) {
        mtd_device_unregister(info->cmtd);
        if (info->cmtd != info->mtd[0])
            mtd_concat_destroy(info->cmtd);
    }
    for (int i = 0; i < MAX_RESOURCES; i++)
        if (info->mtd[i])
            map_destroy(info->mtd[i]);
    if (physmap_data->exit)
        physmap_data->exit(dev);
    return 0;
}

static void physmap_set_vpp(struct map_info *map, int state)
{
    struct platform_device *pdev = reinterpret_cast<struct platform_device *>(map->map_priv_1);
    struct physmap_flash_data *physmap_data = static_cast<struct physmap_flash_data *>(dev_get_platdata(&pdev->dev));
    if (!physmap_data->set_vpp)
        return;
    struct physmap_flash_info *info = static_cast<struct physmap_flash_info *>(platform_get_drvdata(pdev));
    vx::spin_guard_irqsave hold(info->vpp_lock);
    if (state) {
        if (++info->vpp_refcnt == 1)
            physmap_data->set_vpp(pdev, 1);
    } else {
        if (--info->vpp_refcnt == 0)
            physmap_data->set_vpp(pdev, 0);
    }
}

static int physmap_flash_probe(struct platform_device *dev)
{
    struct physmap_flash_data *physmap_data = static_cast<struct physmap_flash_data *>(dev_get_platdata(&dev->dev));
    if (!physmap_data)
        return -ENODEV;
    // A device with no window would hand an empty device to registration,
    // and the record holds only four maps.
    if (dev->num_resources == 0 || !platform_get_resource(dev, IORESOURCE_MEM, 0)) {
        dev_err(&dev->dev, "no memory window\n");
        return -ENODEV;
    }
    if (platform_get_resource(dev, IORESOURCE_MEM, MAX_RESOURCES)) {
        dev_err(&dev->dev, "more than %d memory windows\n", MAX_RESOURCES);
        return -EINVAL;
    }
    struct physmap_flash_info *info =
        static_cast<struct physmap_flash_info *>(devm_kmalloc(&dev->dev, sizeof(*info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    memset(info, 0, sizeof(*info));
    if (physmap_data->init) {
        int err = physmap_data->init(dev);
        if (err)
            return err;
    }
    platform_set_drvdata(dev, info);
    int err = 0, devices_found = 0;
    for (int i = 0; i < static_cast<int>(dev->num_resources); i++) {
        struct resource *res = platform_get_resource(dev, IORESOURCE_MEM, i);
        if (!res)
            break;
        printk(KERN_NOTICE "physmap platform flash device: %.8llx at %.8llx\n",
               static_cast<unsigned long long>(resource_size(res)), static_cast<unsigned long long>(res->start));
        if (!__devm_request_region(&dev->dev, &iomem_resource, res->start, resource_size(res),
                                   dev_name(&dev->dev))) {
            dev_err(&dev->dev, "Could not reserve memory region\n");
            err = -ENOMEM;
            goto err_out;
        }
        struct map_info &map = info->map[i];
        map.name = dev_name(&dev->dev);
        map.phys = res->start;
        map.size = static_cast<unsigned long>(resource_size(res));
        map.bankwidth = static_cast<int>(physmap_data->width);
        map.set_vpp = physmap_set_vpp;
        map.pfow_base = physmap_data->pfow_base;
        map.map_priv_1 = reinterpret_cast<unsigned long>(dev);
        map.virt = devm_ioremap(&dev->dev, map.phys, map.size);
        if (!map.virt) {
            dev_err(&dev->dev, "Failed to ioremap flash region\n");
            err = -EIO;
            goto err_out;
        }
        map_check_bankwidth(&map);
        if (physmap_data->probe_type) {
            info->mtd[i] = do_map_probe(physmap_data->probe_type, &map);
        } else {
            for (const char *const *probe_type = rom_probe_types; !info->mtd[i] && *probe_type; probe_type++)
                info->mtd[i] = do_map_probe(*probe_type, &map);
        }
        if (!info->mtd[i]) {
            dev_err(&dev->dev, "map_probe failed\n");
            err = -ENXIO;
            goto err_out;
        }
        devices_found++;
        info->mtd[i]->owner = nullptr;
        info->mtd[i]->dev.parent = &dev->dev;
    }
    if (devices_found == 1) {
        info->cmtd = info->mtd[0];
    } else if (devices_found > 1) {
        info->cmtd = mtd_concat_create(info->mtd, devices_found, dev_name(&dev->dev));
        if (!info->cmtd) {
            err = -ENXIO;
            goto err_out;
        }
    }
    spin_lock_init(&info->vpp_lock);
    (void)mtd_device_parse_register(info->cmtd,
                                    physmap_data->part_probe_types ? physmap_data->part_probe_types
                                                                   : part_probe_types,
                                    nullptr, physmap_data->parts, static_cast<int>(physmap_data->nr_parts));
    return 0;

err_out:
    physmap_flash_remove(dev);
    return err;
}

static void physmap_flash_shutdown(struct platform_device *dev)
{
    struct physmap_flash_info *info = static_cast<struct physmap_flash_info *>(platform_get_drvdata(dev));
    for (int i = 0; i < MAX_RESOURCES && info && info->mtd[i]; i++)
        if (mtd_suspend(info->mtd[i]) == 0)
            mtd_resume(info->mtd[i]);
}

static struct platform_driver physmap_flash_driver = {
    .probe = physmap_flash_probe,
    .remove = physmap_flash_remove,
    .shutdown = physmap_flash_shutdown,
    .driver = {.name = "physmap-flash"},
};

int __init physmap_init(void) { return platform_driver_register(&physmap_flash_driver); }
void physmap_exit(void) { platform_driver_unregister(&physmap_flash_driver); }
device_initcall(physmap_init);

}  // extern "C"
