// PHY devices and drivers: identification on the bus, creation and
// registration with the fixups, binding, attaching to a network device,
// suspend and resume, and the generic clause 22 driver.
#include <vexlo/bug.h>
#include <vexlo/ethtool.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/module.h>
#include <vexlo/netdevice.h>
#include <vexlo/phy.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

namespace {

LIST_HEAD(phy_fixup_list);
DEFINE_MUTEX(phy_fixup_lock);  // guards phy_fixup_list

void phy_device_release(struct device *dev) { kfree(to_phy_device(dev)); }

// Reads clause 45 identifiers: the devices-in-package mask, then each
// present device's identifier.
int get_phy_c45_ids(struct mii_bus *bus, int addr, struct phy_c45_device_ids *c45)
{
    int i;
    for (i = 1; i < 8 && !c45->devices_in_package; i++) {
        int hi = mdiobus_read(bus, addr, MII_ADDR_C45 | (i << 16) | 6);
        if (hi < 0)
            return -EIO;
        int lo = mdiobus_read(bus, addr, MII_ADDR_C45 | (i << 16) | 5);
        if (lo < 0)
            return -EIO;
        c45->devices_in_package = u32(hi) << 16 | u32(lo);
        if ((c45->devices_in_package & 0x1fffffff) == 0x1fffffff)
            return -ENODEV;
    }
    for (i = 1; i < 8; i++) {
        if (!(c45->devices_in_package & (1u << i)))
            continue;
        int hi = mdiobus_read(bus, addr, MII_ADDR_C45 | (i << 16) | MII_PHYSID1);
        if (hi < 0)
            return -EIO;
        int lo = mdiobus_read(bus, addr, MII_ADDR_C45 | (i << 16) | MII_PHYSID2);
        if (lo < 0)
            return -EIO;
        c45->device_ids[i] = u32(hi) << 16 | u32(lo);
    }
    return 0;
}

bool is_generic(struct phy_driver *drv) { return drv == &genphy_driver[0] || drv == &genphy_driver[1]; }

ssize_t phy_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%.8lx\n", (unsigned long)to_phy_device(dev)->phy_id);
}
ssize_t phy_interface_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct phy_device *phydev = to_phy_device(dev);
    return sprintf(buf, "%s\n", phy_is_internal(phydev) ? "internal" : phy_modes(phydev->interface));
}
ssize_t phy_has_fixups_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", to_phy_device(dev)->has_fixups);
}
DEVICE_ATTR_RO(phy_id);
DEVICE_ATTR_RO(phy_interface);
DEVICE_ATTR_RO(phy_has_fixups);
struct attribute *phy_dev_attrs[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr,
                                     &dev_attr_phy_has_fixups.attr, nullptr};
const struct attribute_group phy_dev_group = {.attrs = phy_dev_attrs};
const struct attribute_group *phy_dev_groups[] = {&phy_dev_group, nullptr};

}  // namespace

extern "C" {

const char *phy_modes(phy_interface_t interface)
{
    static const char *const names[] = {"",      "mii",        "gmii",       "sgmii", "tbi",  "rev-mii",
                                        "rmii",  "rgmii",      "rgmii-id",   "rgmii-rxid",
                                        "rgmii-txid", "rtbi", "smii", "xgmii", "moca", "qsgmii"};
    if (unsigned(interface) >= ARRAY_SIZE(names))
        return "unknown";
    return names[interface];
}

int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *))
{
    auto *fixup = static_cast<struct phy_fixup *>(kzalloc(sizeof(struct phy_fixup), GFP_KERNEL));
    if (!fixup)
        return -ENOMEM;
    strlcpy(fixup->bus_id, bus_id, sizeof(fixup->bus_id));
    fixup->phy_uid = phy_uid;
    fixup->phy_uid_mask = phy_uid_mask;
    fixup->run = run;
    vx::mutex_guard g(phy_fixup_lock);
    list_add_tail(&fixup->list, &phy_fixup_list);
    return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *))
{
    return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}

int phy_register_fixup_for_id(const char *bus_id, int (*run)(struct phy_device *))
{
    return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}

int phy_scan_fixups(struct phy_device *phydev)
{
    vx::mutex_guard g(phy_fixup_lock);
    struct phy_fixup *fixup;
    list_for_each_entry(fixup, &phy_fixup_list, list)
    {
        if (strcmp(fixup->bus_id, dev_name(&phydev->dev)) != 0 && strcmp(fixup->bus_id, PHY_ANY_ID) != 0)
            continue;
        if ((fixup->phy_uid & fixup->phy_uid_mask) != (phydev->phy_id & fixup->phy_uid_mask) &&
            fixup->phy_uid != PHY_ANY_UID)
            continue;
        int err = fixup->run(phydev);
        if (err < 0)
            return err;
        phydev->has_fixups = true;
    }
    return 0;
}

struct phy_device *phy_device_create(struct mii_bus *bus, int addr, int phy_id, bool is_c45,
                                     struct phy_c45_device_ids *c45_ids)
{
    auto *dev = static_cast<struct phy_device *>(kzalloc(sizeof(struct phy_device), GFP_KERNEL));
    if (!dev)
        return static_cast<struct phy_device *>(ERR_PTR(-ENOMEM));
    dev->dev.release = phy_device_release;
    dev->speed = 0;
    dev->duplex = -1;
    dev->pause = 0;
    dev->asym_pause = 0;
    dev->link = 1;
    dev->interface = PHY_INTERFACE_MODE_GMII;
    dev->autoneg = AUTONEG_ENABLE;
    dev->is_c45 = is_c45;
    dev->addr = addr;
    dev->phy_id = u32(phy_id);
    if (c45_ids)
        dev->c45_ids = *c45_ids;
    dev->bus = bus;
    dev->dev.parent = bus->parent;
    dev->dev.bus = &mdio_bus_type;
    dev->dev.groups = phy_dev_groups;
    dev->irq = bus->irq ? bus->irq[addr] : PHY_POLL;
    dev_set_name(&dev->dev, "%s:%02x", bus->id, addr);
    dev->state = PHY_DOWN;
    mutex_init(&dev->lock);
    INIT_DELAYED_WORK(&dev->state_queue, phy_state_machine);
    INIT_WORK(&dev->phy_queue, phy_change);
    // A driver module for this identifier, named by its 32 bits.
    char bits[33];
    for (int i = 0; i < 32; i++)
        bits[i] = (u32(phy_id) >> (31 - i)) & 1 ? '1' : '0';
    bits[32] = '\0';
    request_module("mdio:%s", bits);
    device_initialize(&dev->dev);
    return dev;
}

struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45)
{
    struct phy_c45_device_ids c45_ids = {};
    u32 phy_id = 0;
    if (is_c45) {
        int r = get_phy_c45_ids(bus, addr, &c45_ids);
        if (r == -ENODEV)
            return nullptr;
        if (r)
            return static_cast<struct phy_device *>(ERR_PTR(r));
    } else {
        int hi = mdiobus_read(bus, addr, MII_PHYSID1);
        if (hi < 0)
            return static_cast<struct phy_device *>(ERR_PTR(-EIO));
        int lo = mdiobus_read(bus, addr, MII_PHYSID2);
        if (lo < 0)
            return static_cast<struct phy_device *>(ERR_PTR(-EIO));
        phy_id = (u32(hi) & 0xffff) << 16 | (u32(lo) & 0xffff);
        if ((phy_id & 0x1fffffff) == 0x1fffffff)
            return nullptr;
    }
    return phy_device_create(bus, addr, int(phy_id), is_c45, &c45_ids);
}

int phy_device_register(struct phy_device *phydev)
{
    struct mii_bus *bus = phydev->bus;
    if (bus->phy_map[phydev->addr])
        return -EINVAL;
    bus->phy_map[phydev->addr] = phydev;
    int err = phy_scan_fixups(phydev);
    if (err) {
        pr_err("libphy: PHY %d failed to initialize\n", phydev->addr);
        bus->phy_map[phydev->addr] = nullptr;
        return err;
    }
    err = device_add(&phydev->dev);
    if (err) {
        pr_err("libphy: PHY %d failed to add\n", phydev->addr);
        bus->phy_map[phydev->addr] = nullptr;
        return err;
    }
    return 0;
}

void phy_device_free(struct phy_device *phydev) { put_device(&phydev->dev); }

int phy_init_hw(struct phy_device *phydev)
{
    if (!phydev->drv || !phydev->drv->config_init)
        return 0;
    int ret = phydev->drv->soft_reset ? phydev->drv->soft_reset(phydev) : genphy_soft_reset(phydev);
    if (ret < 0)
        return ret;
    ret = phy_scan_fixups(phydev);
    if (ret < 0)
        return ret;
    return phydev->drv->config_init(phydev);
}

int phy_suspend(struct phy_device *phydev)
{
    struct phy_driver *drv = phydev->drv;
    struct ethtool_wolinfo wol = {.cmd = ETHTOOL_GWOL};
    if (drv && drv->get_wol)
        drv->get_wol(phydev, &wol);
    if (wol.wolopts)
        return -EBUSY;
    int ret = 0;
    if (drv && drv->suspend)
        ret = drv->suspend(phydev);
    if (ret)
        return ret;
    phydev->suspended = true;
    return 0;
}

int phy_resume(struct phy_device *phydev)
{
    struct phy_driver *drv = phydev->drv;
    int ret = 0;
    if (drv && drv->resume)
        ret = drv->resume(phydev);
    if (ret)
        return ret;
    phydev->suspended = false;
    return 0;
}

int phy_attach_direct(struct net_device *dev, struct phy_device *phydev, u32 flags, phy_interface_t interface)
{
    struct device *d = &phydev->dev;
    if (!d->driver) {
        struct phy_driver *gen = phydev->is_c45 ? &genphy_driver[1] : &genphy_driver[0];
        d->driver = &gen->driver;
        int err = gen->driver.probe(d);
        if (err >= 0)
            err = device_bind_driver(d);
        if (err) {
            d->driver = nullptr;
            return err;
        }
    }
    if (phydev->attached_dev) {
        netdev_err(dev, "PHY already attached\n");
        return -EBUSY;
    }
    struct module *owner = phydev->bus->parent && phydev->bus->parent->driver
                               ? phydev->bus->parent->driver->owner
                               : nullptr;
    if (!try_module_get(owner)) {
        dev_err(&dev->dev, "failed to get the bus module\n");
        return -EIO;
    }
    phydev->attached_dev = dev;
    dev->phydev = phydev;
    phydev->dev_flags = flags;
    phydev->interface = interface;
    phydev->state = PHY_READY;
    int err = phy_init_hw(phydev);
    if (err) {
        phy_detach(phydev);
        return err;
    }
    phy_resume(phydev);
    return 0;
}

struct phy_device *phy_attach(struct net_device *dev, const char *bus_id, phy_interface_t interface)
{
    struct device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
    if (!d) {
        pr_err("libphy: PHY %s not found\n", bus_id);
        return static_cast<struct phy_device *>(ERR_PTR(-ENODEV));
    }
    struct phy_device *phydev = to_phy_device(d);
    put_device(d);
    int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    return rc ? static_cast<struct phy_device *>(ERR_PTR(rc)) : phydev;
}

int phy_connect_direct(struct net_device *dev, struct phy_device *phydev, void (*handler)(struct net_device *),
                       phy_interface_t interface)
{
    int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    if (rc)
        return rc;
    phydev->adjust_link = handler;
    phy_start_machine(phydev);
    if (phydev->irq > 0)
        phy_start_interrupts(phydev);
    return 0;
}

struct phy_device *phy_connect(struct net_device *dev, const char *bus_id, void (*handler)(struct net_device *),
                               phy_interface_t interface)
{
    struct device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
    if (!d) {
        pr_err("libphy: PHY %s not found\n", bus_id);
        return static_cast<struct phy_device *>(ERR_PTR(-ENODEV));
    }
    struct phy_device *phydev = to_phy_device(d);
    put_device(d);
    int rc = phy_connect_direct(dev, phydev, handler, interface);
    return rc ? static_cast<struct phy_device *>(ERR_PTR(rc)) : phydev;
}

void phy_detach(struct phy_device *phydev)
{
    struct module *owner = phydev->bus->parent && phydev->bus->parent->driver
                               ? phydev->bus->parent->driver->owner
                               : nullptr;
    module_put(owner);
    if (phydev->attached_dev)
        phydev->attached_dev->phydev = nullptr;
    phydev->attached_dev = nullptr;
    phy_suspend(phydev);
    // A generic driver lets go, so a specific one can bind later.
    if (phydev->drv && is_generic(phydev->drv))
        device_release_driver(&phydev->dev);
}

void phy_disconnect(struct phy_device *phydev)
{
    if (phydev->irq > 0)
        phy_stop_interrupts(phydev);
    phy_stop_machine(phydev);
    phydev->adjust_link = nullptr;
    phy_detach(phydev);
}

// ---- generic clause 22 operations ----

int genphy_soft_reset(struct phy_device *phydev)
{
    int ret = phy_write(phydev, MII_BMCR, BMCR_RESET);
    if (ret < 0)
        return ret;
    for (int i = 0; i < 12; i++) {
        msleep(50);
        ret = phy_read(phydev, MII_BMCR);
        if (ret < 0)
            return ret;
        if (!(ret & BMCR_RESET)) {
            msleep(1);
            return 0;
        }
    }
    return -ETIMEDOUT;
}

int genphy_config_init(struct phy_device *phydev)
{
    u32 features = SUPPORTED_TP | SUPPORTED_AUI | SUPPORTED_MII | SUPPORTED_FIBRE | SUPPORTED_BNC;
    int val = phy_read(phydev, MII_BMSR);
    if (val < 0)
        return val;
    if (val & BMSR_ANEGCAPABLE)
        features |= SUPPORTED_Autoneg;
    if (val & 0x4000)
        features |= SUPPORTED_100baseT_Full;
    if (val & 0x2000)
        features |= SUPPORTED_100baseT_Half;
    if (val & 0x1000)
        features |= SUPPORTED_10baseT_Full;
    if (val & 0x0800)
        features |= SUPPORTED_10baseT_Half;
    if (val & BMSR_ESTATEN) {
        val = phy_read(phydev, MII_ESTATUS);
        if (val < 0)
            return val;
        if (val & 0x2000)
            features |= SUPPORTED_1000baseT_Full;
        if (val & 0x1000)
            features |= SUPPORTED_1000baseT_Half;
    }
    phydev->supported &= features;
    phydev->advertising &= features;
    return 0;
}

int genphy_restart_aneg(struct phy_device *phydev)
{
    int ctl = phy_read(phydev, MII_BMCR);
    if (ctl < 0)
        return ctl;
    ctl |= BMCR_ANENABLE | BMCR_ANRESTART;
    ctl &= ~BMCR_ISOLATE;
    return phy_write(phydev, MII_BMCR, u16(ctl));
}

int genphy_setup_forced(struct phy_device *phydev)
{
    int ctl = 0;
    phydev->pause = phydev->asym_pause = 0;
    if (phydev->speed == SPEED_1000)
        ctl |= BMCR_SPEED1000;
    else if (phydev->speed == SPEED_100)
        ctl |= BMCR_SPEED100;
    if (phydev->duplex == DUPLEX_FULL)
        ctl |= BMCR_FULLDPLX;
    return phy_write(phydev, MII_BMCR, u16(ctl));
}

int genphy_config_aneg(struct phy_device *phydev)
{
    if (phydev->autoneg != AUTONEG_ENABLE)
        return genphy_setup_forced(phydev);
    int changed = 0;
    phydev->advertising &= phydev->supported;
    u32 advertise = phydev->advertising;
    int oldadv = phy_read(phydev, MII_ADVERTISE);
    if (oldadv < 0)
        return oldadv;
    int adv = oldadv & ~0x0fe0;
    if (advertise & SUPPORTED_10baseT_Half)
        adv |= 0x0020;
    if (advertise & SUPPORTED_10baseT_Full)
        adv |= 0x0040;
    if (advertise & SUPPORTED_100baseT_Half)
        adv |= 0x0080;
    if (advertise & SUPPORTED_100baseT_Full)
        adv |= 0x0100;
    if (advertise & SUPPORTED_Pause)
        adv |= 0x0400;
    if (advertise & SUPPORTED_Asym_Pause)
        adv |= 0x0800;
    if (adv != oldadv) {
        int err = phy_write(phydev, MII_ADVERTISE, u16(adv));
        if (err < 0)
            return err;
        changed = 1;
    }
    int bmsr = phy_read(phydev, MII_BMSR);
    if (bmsr < 0)
        return bmsr;
    if (bmsr & BMSR_ESTATEN) {
        int old1000 = phy_read(phydev, MII_CTRL1000);
        if (old1000 < 0)
            return old1000;
        int v = old1000 & ~0x0300;
        if (phydev->supported & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
            if (advertise & SUPPORTED_1000baseT_Half)
                v |= 0x0100;
            if (advertise & SUPPORTED_1000baseT_Full)
                v |= 0x0200;
        }
        if (v != old1000)
            changed = 1;
        int err = phy_write(phydev, MII_CTRL1000, u16(v));
        if (err < 0)
            return err;
    }
    if (!changed) {
        int ctl = phy_read(phydev, MII_BMCR);
        if (ctl < 0)
            return ctl;
        if (!(ctl & BMCR_ANENABLE) || (ctl & BMCR_ISOLATE))
            changed = 1;
    }
    if (changed)
        return genphy_restart_aneg(phydev);
    return 0;
}

int genphy_aneg_done(struct phy_device *phydev)
{
    int ret = phy_read(phydev, MII_BMSR);
    return ret < 0 ? ret : (ret & BMSR_ANEGCOMPLETE);
}

int genphy_update_link(struct phy_device *phydev)
{
    // The link bit latches low: the first read clears an old loss.
    int status = phy_read(phydev, MII_BMSR);
    if (status < 0)
        return status;
    status = phy_read(phydev, MII_BMSR);
    if (status < 0)
        return status;
    phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
    return 0;
}

int genphy_read_status(struct phy_device *phydev)
{
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    phydev->lp_advertising = 0;
    if (phydev->autoneg == AUTONEG_ENABLE) {
        int common_gb = 0;
        if (phydev->supported & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
            int lpagb = phy_read(phydev, MII_STAT1000);
            if (lpagb < 0)
                return lpagb;
            int adv = phy_read(phydev, MII_CTRL1000);
            if (adv < 0)
                return adv;
            if (lpagb & 0x0800)
                phydev->lp_advertising |= SUPPORTED_1000baseT_Full;
            if (lpagb & 0x0400)
                phydev->lp_advertising |= SUPPORTED_1000baseT_Half;
            common_gb = lpagb & (adv << 2);
        }
        int lpa = phy_read(phydev, MII_LPA);
        if (lpa < 0)
            return lpa;
        static const struct {
            int bit;
            u32 mode;
        } lp_bits[] = {{0x0020, SUPPORTED_10baseT_Half}, {0x0040, SUPPORTED_10baseT_Full},
                       {0x0080, SUPPORTED_100baseT_Half}, {0x0100, SUPPORTED_100baseT_Full},
                       {0x0400, SUPPORTED_Pause},         {0x0800, SUPPORTED_Asym_Pause},
                       {0x4000, SUPPORTED_Autoneg}};
        for (auto &b : lp_bits)
            if (lpa & b.bit)
                phydev->lp_advertising |= b.mode;
        int adv = phy_read(phydev, MII_ADVERTISE);
        if (adv < 0)
            return adv;
        int common = lpa & adv;
        phydev->speed = SPEED_10;
        phydev->duplex = DUPLEX_HALF;
        phydev->pause = phydev->asym_pause = 0;
        if (common_gb & (0x0800 | 0x0400)) {
            phydev->speed = SPEED_1000;
            if (common_gb & 0x0800)
                phydev->duplex = DUPLEX_FULL;
        } else if (common & (0x0100 | 0x0080)) {
            phydev->speed = SPEED_100;
            if (common & 0x0100)
                phydev->duplex = DUPLEX_FULL;
        } else if (common & 0x0040) {
            phydev->duplex = DUPLEX_FULL;
        }
        if (phydev->duplex == DUPLEX_FULL) {
            phydev->pause = (lpa & 0x0400) ? 1 : 0;
            phydev->asym_pause = (lpa & 0x0800) ? 1 : 0;
        }
    } else {
        int bmcr = phy_read(phydev, MII_BMCR);
        if (bmcr < 0)
            return bmcr;
        phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
        phydev->speed = (bmcr & BMCR_SPEED1000) ? SPEED_1000 : (bmcr & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
        phydev->pause = phydev->asym_pause = 0;
    }
    return 0;
}

static int genphy_power(struct phy_device *phydev, bool down)
{
    vx::mutex_guard g(phydev->lock);
    int value = phy_read(phydev, MII_BMCR);
    if (value < 0)
        return value;
    value = down ? (value | BMCR_PDOWN) : (value & ~BMCR_PDOWN);
    phy_write(phydev, MII_BMCR, u16(value));
    return 0;
}

int genphy_suspend(struct phy_device *phydev) { return genphy_power(phydev, true); }
int genphy_resume(struct phy_device *phydev) { return genphy_power(phydev, false); }

static int gen10g_nothing(struct phy_device *) { return 0; }

static int gen10g_config_init(struct phy_device *phydev)
{
    phydev->supported = phydev->advertising = SUPPORTED_10000baseT_Full;
    return 0;
}

static int gen10g_read_status(struct phy_device *phydev)
{
    phydev->link = 1;
    phydev->speed = SPEED_10000;
    phydev->duplex = DUPLEX_FULL;
    for (int devad = 0; devad < 32; devad++) {
        if (!(phydev->c45_ids.devices_in_package & (1u << devad)))
            continue;
        int reg = MII_ADDR_C45 | devad << 16 | MII_BMSR;
        mdiobus_read(phydev->bus, phydev->addr, u32(reg));
        int st = mdiobus_read(phydev->bus, phydev->addr, u32(reg));
        if (st < 0 || !(st & BMSR_LSTATUS))
            phydev->link = 0;
    }
    return 0;
}

// Points the clause 45 window at register `prtad` of device `devad`, data
// access without post-increment (straight through the bus: the caller holds
// the PHY as it needs).
static void mmd_select(struct mii_bus *bus, int addr, int devad, int prtad)
{
    bus->write(bus, addr, MII_MMD_CTRL, u16(devad));
    bus->write(bus, addr, MII_MMD_DATA, u16(prtad));
    bus->write(bus, addr, MII_MMD_CTRL, u16(devad | 0x4000));
}

int phy_read_mmd_indirect(struct phy_device *phydev, int prtad, int devad, int addr)
{
    struct phy_driver *drv = phydev->drv;
    if (drv && drv->read_mmd_indirect)
        return drv->read_mmd_indirect(phydev, prtad, devad, addr);
    struct mii_bus *bus = phydev->bus;
    mmd_select(bus, addr, devad, prtad);
    return bus->read(bus, addr, MII_MMD_DATA);
}

void phy_write_mmd_indirect(struct phy_device *phydev, int prtad, int devad, int addr, u32 data)
{
    struct phy_driver *drv = phydev->drv;
    if (drv && drv->write_mmd_indirect) {
        drv->write_mmd_indirect(phydev, prtad, devad, addr, data);
        return;
    }
    struct mii_bus *bus = phydev->bus;
    mmd_select(bus, addr, devad, prtad);
    bus->write(bus, addr, MII_MMD_DATA, u16(data));
}

// ---- binding ----

static int phy_probe(struct device *dev)
{
    struct phy_device *phydev = to_phy_device(dev);
    struct phy_driver *phydrv = to_phy_driver(phydev->dev.driver);
    phydev->drv = phydrv;
    if (!(phydrv->flags & PHY_HAS_INTERRUPT) && phy_interrupt_is_valid(phydev))
        phydev->irq = PHY_POLL;
    if (phydrv->flags & PHY_IS_INTERNAL)
        phydev->is_internal = true;
    vx::mutex_guard g(phydev->lock);
    phydev->supported = phydrv->features;
    phydev->advertising = phydrv->features;
    phydev->state = PHY_READY;
    return phydrv->probe ? phydrv->probe(phydev) : 0;
}

static int phy_remove(struct device *dev)
{
    struct phy_device *phydev = to_phy_device(dev);
    {
        vx::mutex_guard g(phydev->lock);
        phydev->state = PHY_DOWN;
    }
    if (phydev->drv && phydev->drv->remove)
        phydev->drv->remove(phydev);
    phydev->drv = nullptr;
    return 0;
}

int phy_driver_register(struct phy_driver *new_driver)
{
    new_driver->driver.name = new_driver->name;
    new_driver->driver.bus = &mdio_bus_type;
    new_driver->driver.probe = phy_probe;
    new_driver->driver.remove = phy_remove;
    int retval = driver_register(&new_driver->driver);
    if (retval)
        pr_err("libphy: %s: Error %d in registering driver\n", new_driver->name, retval);
    return retval;
}

int phy_drivers_register(struct phy_driver *new_driver, int n)
{
    for (int i = 0; i < n; i++) {
        int ret = phy_driver_register(new_driver + i);
        if (ret) {
            while (i-- > 0)
                phy_driver_unregister(new_driver + i);
            return ret;
        }
    }
    return 0;
}

void phy_driver_unregister(struct phy_driver *drv) { driver_unregister(&drv->driver); }

void phy_drivers_unregister(struct phy_driver *drv, int n)
{
    for (int i = 0; i < n; i++)
        phy_driver_unregister(drv + i);
}

struct phy_driver genphy_driver[2] = {
    {
        .phy_id = 0xffffffff,
        .name = "Generic PHY",
        .phy_id_mask = 0xffffffff,
        .features = 0xfff,
        .soft_reset = genphy_soft_reset,
        .config_init = genphy_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = genphy_config_aneg,
        .aneg_done = genphy_aneg_done,
        .read_status = genphy_read_status,
    },
    {
        .phy_id = 0xffffffff,
        .name = "Generic 10G PHY",
        .phy_id_mask = 0xffffffff,
        .features = 0,
        .soft_reset = gen10g_nothing,
        .config_init = gen10g_config_init,
        .suspend = gen10g_nothing,
        .resume = gen10g_nothing,
        .config_aneg = gen10g_nothing,
        .read_status = gen10g_read_status,
    },
};

static int __init phy_init(void)
{
    int rc = class_register(&mdio_bus_class);
    if (rc)
        return rc;
    rc = bus_register(&mdio_bus_type);
    if (rc) {
        class_unregister(&mdio_bus_class);
        return rc;
    }
    rc = phy_drivers_register(genphy_driver, ARRAY_SIZE(genphy_driver));
    if (rc) {
        bus_unregister(&mdio_bus_type);
        class_unregister(&mdio_bus_class);
    }
    return rc;
}
subsys_initcall(phy_init);

}  // extern "C"
