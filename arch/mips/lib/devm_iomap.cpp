// Register blocks mapped on behalf of a driver and unmapped when it
// unbinds: each mapping is a one-word device resource holding the mapped
// address. Fixed board windows need no unmapping; anything else goes
// through the kernel page tables.
#include <asm/rov7aze.h>
#include <vexlo/bug.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/ioport.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>

extern "C" {
void *__ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void *addr);
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
}

namespace {

constexpr unsigned long kUncached = 0x200;

void iounmap_any(void *addr)
{
    if (!plat_iounmap(addr))
        __iounmap(addr);
}

}  // namespace

extern "C" {

void devm_ioremap_release(struct device *dev, void *res) { iounmap_any(*static_cast<void **>(res)); }

int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
    return *static_cast<void **>(res) == match_data;
}

void devm_ioport_map_release(struct device *dev, void *res) { ioport_unmap(*static_cast<void **>(res)); }

int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
    return *static_cast<void **>(res) == match_data;
}

void *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size)
{
    void **ptr = static_cast<void **>(devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    void *addr = reinterpret_cast<void *>(plat_ioremap(offset, size, kUncached));
    if (!addr)
        addr = __ioremap(offset, size, kUncached);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void *devm_ioremap_nocache(struct device *dev, resource_size_t offset, unsigned long size)
{
    return devm_ioremap(dev, offset, size);
}

void *devm_ioremap_wc(struct device *dev, resource_size_t offset, unsigned long size)
{
    return devm_ioremap(dev, offset, size);
}

void devm_iounmap(struct device *dev, void *addr)
{
    if (devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr))
        warn_slowpath_null(__FILE__, __LINE__);
    iounmap_any(addr);
}

void *devm_ioremap_resource(struct device *dev, struct resource *res)
{
    BUG_ON(!dev);
    if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR(-EINVAL);
    }
    resource_size_t size = res->end - res->start + 1;
    const char *name = res->name ? res->name : dev_name(dev);
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR(-EBUSY);
    }
    void *dest_ptr = devm_ioremap(dev, res->start, size);
    if (!dest_ptr) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        __devm_release_region(dev, &iomem_resource, res->start, size);
        return ERR_PTR(-ENOMEM);
    }
    return dest_ptr;
}

void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
    void **ptr = static_cast<void **>(devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    void *addr = ioport_map(port, nr);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void devm_ioport_unmap(struct device *dev, void *addr)
{
    ioport_unmap(addr);
    if (devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr))
        warn_slowpath_null(__FILE__, __LINE__);
}

}  // extern "C"
