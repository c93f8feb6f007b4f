// The platform bus: devices the board declares, their drivers, the match
// rule, the attributes and events of platform devices, and the root device
// "platform" under which they hang.
#include "base.h"
#include <vexlo/idr.h>
#include <vexlo/irq.h>
#include <vexlo/platform_device.h>
#include <vexlo/pm.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
struct device platform_bus = {.init_name = "platform"};
__weak void arch_setup_pdev_archdata(struct platform_device *pdev) {}
}

namespace {

DEFINE_IDA(platform_devid_ida);

// A platform device allocated here keeps its name right behind it.
struct platform_object {
    struct platform_device pdev;
    char name[];
};

void platform_device_release(struct device *dev)
{
    auto *pa = container_of(dev, struct platform_object, pdev.dev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource);
    kfree(pa->pdev.driver_override);
    kfree(pa);
}

int platform_drv_probe(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);
    // Only a deferral from the domain keeps the driver from probing; a
    // device without a domain probes as usual.
    int ret = dev_pm_domain_attach(_dev, true);
    if (ret != -EPROBE_DEFER) {
        ret = drv->probe(dev);
        if (ret)
            dev_pm_domain_detach(_dev, true);
    }
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

int platform_drv_probe_fail(struct device *_dev) { return -ENXIO; }

int platform_drv_remove(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    int ret = drv->remove(to_platform_device(_dev));
    dev_pm_domain_detach(_dev, true);
    return ret;
}

void platform_drv_shutdown(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    drv->shutdown(to_platform_device(_dev));
    dev_pm_domain_detach(_dev, true);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *a, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);
    int len = snprintf(buf, 4096, "platform:%s\n", pdev->name);
    return (len >= 4096) ? (4096 - 1) : len;
}
DEVICE_ATTR_RO(modalias);

ssize_t driver_override_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct platform_device *pdev = to_platform_device(dev);
    if (count > 4096)
        return -EINVAL;
    char *driver_override = kstrndup(buf, count, GFP_KERNEL);
    if (!driver_override)
        return -ENOMEM;
    char *cp = strchr(driver_override, '\n');
    if (cp)
        *cp = '\0';
    // Readers take the device lock, so the old text is not freed under them.
    device_lock(dev);
    char *old = pdev->driver_override;
    if (strlen(driver_override)) {
        pdev->driver_override = driver_override;
    } else {
        kfree(driver_override);
        pdev->driver_override = nullptr;
    }
    device_unlock(dev);
    kfree(old);
    return count;
}

ssize_t driver_override_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);
    device_lock(dev);
    ssize_t len = sprintf(buf, "%s\n", pdev->driver_override);
    device_unlock(dev);
    return len;
}
DEVICE_ATTR_RW(driver_override);

struct attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
const struct attribute_group platform_dev_group = {.attrs = platform_dev_attrs};
const struct attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct platform_device *pdev = to_platform_device(dev);
    add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
    return 0;
}

const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
                                                   struct platform_device *pdev)
{
    while (id->name[0]) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
        id++;
    }
    return nullptr;
}

int platform_match(struct device *dev, struct device_driver *drv)
{
    struct platform_device *pdev = to_platform_device(dev);
    struct platform_driver *pdrv = to_platform_driver(drv);
    if (pdev->driver_override)
        return !strcmp(pdev->driver_override, drv->name);
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

int platform_pm_suspend(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (!drv)
        return 0;
    if (drv->pm)
        return drv->pm->suspend ? drv->pm->suspend(dev) : 0;
    struct platform_driver *pdrv = to_platform_driver(drv);
    if (pdrv->suspend)
        return pdrv->suspend(to_platform_device(dev), pm_message_t{PM_EVENT_SUSPEND});
    return 0;
}

int platform_pm_resume(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (!drv)
        return 0;
    if (drv->pm)
        return drv->pm->resume ? drv->pm->resume(dev) : 0;
    struct platform_driver *pdrv = to_platform_driver(drv);
    if (pdrv->resume)
        return pdrv->resume(to_platform_device(dev));
    return 0;
}

const struct dev_pm_ops platform_dev_pm_ops = {
    .suspend = platform_pm_suspend,
    .resume = platform_pm_resume,
};

}  // namespace

extern "C" {

struct bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .pm = &platform_dev_pm_ops,
};

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if (type == (r->flags & IORESOURCE_TYPE_BITS) && num-- == 0)
            return r;
    }
    return nullptr;
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    if (!r)
        return -ENXIO;
    if (r->flags & 0xff)
        irq_set_irq_type(r->start, r->flags & 0xf);
    return r->start;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if (unlikely(!r->name))
            continue;
        if (type == (r->flags & IORESOURCE_TYPE_BITS) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
    struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    return r ? (int)r->start : -ENXIO;
}

int platform_add_devices(struct platform_device **devs, int num)
{
    int ret = 0;
    for (int i = 0; i < num; i++) {
        ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            break;
        }
    }
    return ret;
}

void platform_device_put(struct platform_device *pdev)
{
    if (pdev)
        put_device(&pdev->dev);
}

struct platform_device *platform_device_alloc(const char *name, int id)
{
    auto *pa = static_cast<struct platform_object *>(
        kzalloc(sizeof(struct platform_object) + strlen(name) + 1, GFP_KERNEL));
    if (pa) {
        strcpy(pa->name, name);
        pa->pdev.name = pa->name;
        pa->pdev.id = id;
        device_initialize(&pa->pdev.dev);
        pa->pdev.dev.release = platform_device_release;
        arch_setup_pdev_archdata(&pa->pdev);
    }
    return pa ? &pa->pdev : nullptr;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
    struct resource *r = nullptr;
    if (res) {
        r = static_cast<struct resource *>(kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL));
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

int platform_device_add(struct platform_device *pdev)
{
    u32 i;
    int ret;
    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;
    switch (pdev->id) {
    default:
        dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
        if (ret < 0)
            goto err_out;
        pdev->id = ret;
        pdev->id_auto = true;
        dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }
    for (i = 0; i < pdev->num_resources; i++) {
        struct resource *p, *r = &pdev->resource[i];
        if (r->name == nullptr)
            r->name = dev_name(&pdev->dev);
        p = r->parent;
        if (!p) {
            if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_MEM)
                p = &iomem_resource;
            else if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_IO)
                p = &ioport_resource;
        }
        if (p && insert_resource(p, r)) {
            dev_err(&pdev->dev, "failed to claim resource %d\n", i);
            ret = -EBUSY;
            goto failed;
        }
    }
    ret = device_add(&pdev->dev);
    if (ret == 0)
        return ret;
failed:
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    while (i-- > 0) {
        struct resource *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
err_out:
    return ret;
}

void platform_device_del(struct platform_device *pdev)
{
    if (!pdev)
        return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    for (u32 i = 0; i < pdev->num_resources; i++) {
        struct resource *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
}

int platform_device_register(struct platform_device *pdev)
{
    device_initialize(&pdev->dev);
    arch_setup_pdev_archdata(pdev);
    return platform_device_add(pdev);
}

void platform_device_unregister(struct platform_device *pdev)
{
    platform_device_del(pdev);
    platform_device_put(pdev);
}

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
    int ret = -ENOMEM;
    struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
    if (!pdev)
        goto err_alloc;
    pdev->dev.parent = pdevinfo->parent;
    pdev->dev.fwnode = pdevinfo->fwnode;
    if (pdevinfo->dma_mask) {
        pdev->dev.dma_mask = static_cast<u64 *>(kmalloc(sizeof(*pdev->dev.dma_mask), GFP_KERNEL));
        if (!pdev->dev.dma_mask)
            goto err;
        *pdev->dev.dma_mask = pdevinfo->dma_mask;
        pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
    }
    ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
    if (ret)
        goto err;
    ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
    if (ret)
        goto err;
    ret = platform_device_add(pdev);
    if (ret) {
    err:
        kfree(pdev->dev.dma_mask);
    err_alloc:
        platform_device_put(pdev);
        return static_cast<struct platform_device *>(ERR_PTR(ret));
    }
    return pdev;
}

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    if (drv->probe)
        drv->driver.probe = platform_drv_probe;
    if (drv->remove)
        drv->driver.remove = platform_drv_remove;
    if (drv->shutdown)
        drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
                            struct module *module)
{
    int retval, code;
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    retval = code = __platform_driver_register(drv, module);
    spin_lock(&drv->driver.bus->p->klist_drivers.k_lock);
    drv->probe = nullptr;
    if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
        retval = -ENODEV;
    drv->driver.probe = platform_drv_probe_fail;
    spin_unlock(&drv->driver.bus->p->klist_drivers.k_lock);
    if (code != retval)
        platform_driver_unregister(drv);
    return retval;
}

struct platform_device *__platform_create_bundle(struct platform_driver *driver,
                                                 int (*probe)(struct platform_device *),
                                                 struct resource *res, unsigned int n_res,
                                                 const void *data, size_t size, struct module *module)
{
    int error = -ENOMEM;
    struct platform_device *pdev = platform_device_alloc(driver->driver.name, -1);
    if (!pdev)
        goto err_out;
    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    error = __platform_driver_probe(driver, probe, module);
    if (error)
        goto err_pdev_del;
    return pdev;
err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
err_out:
    return static_cast<struct platform_device *>(ERR_PTR(error));
}

int platform_bus_init(void)
{
    int error = device_register(&platform_bus);
    if (error)
        return error;
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

}  // extern "C"
