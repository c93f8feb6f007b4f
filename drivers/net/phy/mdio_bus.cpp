// MDIO buses: allocation, registration with the scan of every address,
// serialised register access, and the bus type PHY devices and drivers
// meet on (matching and system-sleep handling).
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/netdevice.h>
#include <vexlo/phy.h>
#include <vexlo/pm.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

struct mii_bus *mdiobus_alloc_size(size_t size)
{
    size_t aligned = ALIGN(sizeof(struct mii_bus), 8);
    auto *bus = static_cast<struct mii_bus *>(kzalloc(aligned + size, GFP_KERNEL));
    if (!bus)
        return nullptr;
    bus->state = MDIOBUS_ALLOCATED;
    if (size)
        bus->priv = reinterpret_cast<char *>(bus) + aligned;
    return bus;
}

static void _devm_mdiobus_free(struct device *dev, void *res) { mdiobus_free(*static_cast<struct mii_bus **>(res)); }

static int devm_mdiobus_match(struct device *dev, void *res, void *data)
{
    auto **r = static_cast<struct mii_bus **>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

// A bus that goes away with its device's driver.
struct mii_bus *devm_mdiobus_alloc_size(struct device *dev, int sizeof_priv)
{
    auto **ptr = static_cast<struct mii_bus **>(devres_alloc(_devm_mdiobus_free, sizeof(struct mii_bus *), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    struct mii_bus *bus = mdiobus_alloc_size((size_t)sizeof_priv);
    if (bus) {
        *ptr = bus;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return bus;
}

void devm_mdiobus_free(struct device *dev, struct mii_bus *bus)
{
    const int rc = devres_release(dev, _devm_mdiobus_free, devm_mdiobus_match, bus);
    WARN_ON(rc);
}

static void mdiobus_release(struct device *d)
{
    struct mii_bus *bus = container_of(d, struct mii_bus, dev);
    BUG_ON(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED);
    kfree(bus);
}

struct class_ mdio_bus_class = {
    .name = "mdio_bus",
    .dev_release = mdiobus_release,
};

int mdiobus_register(struct mii_bus *bus)
{
    if (!bus || !bus->name || !bus->read || !bus->write)
        return -EINVAL;
    BUG_ON(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED);

    bus->dev.parent = bus->parent;
    bus->dev.class_ = &mdio_bus_class;
    bus->dev.groups = nullptr;
    dev_set_name(&bus->dev, "%s", bus->id);
    device_initialize(&bus->dev);
    int err = device_add(&bus->dev);
    if (err) {
        pr_err("libphy: mii_bus %s failed to register\n", bus->id);
        put_device(&bus->dev);
        return -EINVAL;
    }
    mutex_init(&bus->mdio_lock);
    if (bus->reset)
        bus->reset(bus);

    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        if (bus->phy_mask & (1u << i))
            continue;
        struct phy_device *phydev = mdiobus_scan(bus, i);
        if (IS_ERR(phydev)) {
            err = PTR_ERR(phydev);
            // Roll back the PHYs found below this address.
            while (--i >= 0) {
                if (bus->phy_map[i]) {
                    device_unregister(&bus->phy_map[i]->dev);
                    bus->phy_map[i] = nullptr;
                }
            }
            device_del(&bus->dev);
            return err;
        }
    }
    bus->state = MDIOBUS_REGISTERED;
    pr_info("libphy: %s: probed\n", bus->name);
    return 0;
}

void mdiobus_unregister(struct mii_bus *bus)
{
    BUG_ON(bus->state != MDIOBUS_REGISTERED);
    bus->state = MDIOBUS_UNREGISTERED;
    device_del(&bus->dev);
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        if (bus->phy_map[i])
            device_unregister(&bus->phy_map[i]->dev);
        bus->phy_map[i] = nullptr;
    }
}

void mdiobus_free(struct mii_bus *bus)
{
    if (bus->state == MDIOBUS_ALLOCATED) {
        kfree(bus);
        return;
    }
    BUG_ON(bus->state != MDIOBUS_UNREGISTERED);
    bus->state = MDIOBUS_RELEASED;
    put_device(&bus->dev);
}

struct phy_device *mdiobus_scan(struct mii_bus *bus, int addr)
{
    struct phy_device *phydev = get_phy_device(bus, addr, false);
    if (IS_ERR_OR_NULL(phydev))
        return phydev;
    if (phy_device_register(phydev)) {
        phy_device_free(phydev);
        return nullptr;
    }
    return phydev;
}

int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum)
{
    BUG_ON(in_interrupt());
    vx::mutex_guard g(bus->mdio_lock);
    return bus->read(bus, addr, int(regnum));
}

int mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val)
{
    BUG_ON(in_interrupt());
    vx::mutex_guard g(bus->mdio_lock);
    return bus->write(bus, addr, int(regnum), val);
}

struct phy_device *phy_find_first(struct mii_bus *bus)
{
    for (int addr = 0; addr < PHY_MAX_ADDR; addr++)
        if (bus->phy_map[addr])
            return bus->phy_map[addr];
    return nullptr;
}

static int mdio_bus_match(struct device *dev, struct device_driver *drv)
{
    struct phy_device *phydev = to_phy_device(dev);
    struct phy_driver *phydrv = to_phy_driver(drv);
    if (phydrv->match_phy_device)
        return phydrv->match_phy_device(phydev);
    return (phydrv->phy_id & phydrv->phy_id_mask) == (phydev->phy_id & phydrv->phy_id_mask);
}

static bool may_wakeup(struct device *dev) { return device_may_wakeup(dev); }

// Whether the PHY may be suspended with the system: a driver that can, and
// nobody above it that wants to wake the system through it.
static bool mdio_bus_phy_may_suspend(struct phy_device *phydev)
{
    struct net_device *netdev = phydev->attached_dev;
    if (!phydev->drv || !phydev->drv->suspend)
        return false;
    if (!netdev)
        return !phydev->suspended;
    if (netdev->dev.parent && may_wakeup(netdev->dev.parent))
        return false;
    if (may_wakeup(&netdev->dev))
        return false;
    return true;
}

static int mdio_bus_suspend(struct device *dev)
{
    struct phy_device *phydev = to_phy_device(dev);
    if (phydev->attached_dev && phydev->adjust_link)
        phy_stop_machine(phydev);
    if (!mdio_bus_phy_may_suspend(phydev))
        return 0;
    return phy_suspend(phydev);
}

static int mdio_bus_resume(struct device *dev)
{
    struct phy_device *phydev = to_phy_device(dev);
    if (mdio_bus_phy_may_suspend(phydev)) {
        int ret = phy_resume(phydev);
        if (ret < 0)
            return ret;
    }
    if (phydev->attached_dev && phydev->adjust_link)
        phy_start_machine(phydev);
    return 0;
}

static int mdio_bus_restore(struct device *dev)
{
    struct phy_device *phydev = to_phy_device(dev);
    if (!phydev->attached_dev)
        return 0;
    int ret = phy_init_hw(phydev);
    if (ret < 0)
        return ret;
    phydev->link = 0;
    phydev->state = PHY_UP;
    phy_start_machine(phydev);
    return 0;
}

static const struct dev_pm_ops mdio_bus_pm_ops = {
    .suspend = mdio_bus_suspend,
    .resume = mdio_bus_resume,
    .freeze = mdio_bus_suspend,
    .thaw = mdio_bus_resume,
    .restore = mdio_bus_restore,
};

struct bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .match = mdio_bus_match,
    .pm = &mdio_bus_pm_ops,
};

}  // extern "C"
