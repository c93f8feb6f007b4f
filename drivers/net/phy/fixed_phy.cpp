// Fixed-link PHYs: clause 22 register sets computed from a chosen link,
// speed, duplex and pause, on a software MDIO bus of their own, for MAC
// ports without a real PHY.
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/sprintf.h>
#include <vexlo/phy.h>
#include <vexlo/platform_device.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

namespace {

constexpr int MII_REGS_NUM = 29;

struct fixed_mdio_bus {
    int irqs[PHY_MAX_ADDR];
    struct mii_bus *mii_bus;
    struct list_head phys;  // of fixed_phy; changed only at set-up
};

struct fixed_phy {
    int addr;
    u16 regs[MII_REGS_NUM];
    struct phy_device *phydev;
    struct fixed_phy_status status;
    int (*link_update)(struct net_device *, struct fixed_phy_status *);
    struct list_head node;
};

struct platform_device *pdev;
struct fixed_mdio_bus platform_fmb = {
    .phys = LIST_HEAD_INIT(platform_fmb.phys),
};

int fixed_phy_update_regs(struct fixed_phy *fp)
{
    u16 bmsr = BMSR_ANEGCAPABLE, bmcr = 0, lpagb = 0, lpa = 0;
    if (fp->status.duplex) {
        switch (fp->status.speed) {
        case 1000:
            bmsr |= 0x0100;
            bmcr |= BMCR_SPEED1000;
            lpagb |= 0x0800;
            break;
        case 100:
            bmsr |= 0x4000;
            bmcr |= BMCR_SPEED100;
            lpa |= 0x0100;
            break;
        case 10:
            bmsr |= 0x1000;
            lpa |= 0x0040;
            break;
        default:
            if (fp->status.link) {
                pr_warn("fixed phy: unknown speed\n");
                return -EINVAL;
            }
        }
        bmcr |= BMCR_FULLDPLX;
    } else {
        switch (fp->status.speed) {
        case 1000:
            bmsr |= 0x0100;
            bmcr |= BMCR_SPEED1000;
            lpagb |= 0x0400;
            break;
        case 100:
            bmsr |= 0x2000;
            bmcr |= BMCR_SPEED100;
            lpa |= 0x0080;
            break;
        case 10:
            bmsr |= 0x0800;
            lpa |= 0x0020;
            break;
        default:
            if (fp->status.link) {
                pr_warn("fixed phy: unknown speed\n");
                return -EINVAL;
            }
        }
    }
    if (fp->status.link) {
        bmsr |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
        if (fp->status.pause)
            lpa |= 0x0400;
        if (fp->status.asym_pause)
            lpa |= 0x0800;
    } else {
        // A down link shows no abilities.
        bmsr = BMSR_ANEGCAPABLE;
        bmcr = lpa = lpagb = 0;
    }
    fp->regs[MII_PHYSID1] = 0;
    fp->regs[MII_PHYSID2] = 0;
    fp->regs[MII_BMSR] = bmsr;
    fp->regs[MII_BMCR] = bmcr;
    fp->regs[MII_LPA] = lpa;
    fp->regs[MII_STAT1000] = lpagb;
    return 0;
}

struct fixed_phy *find(int addr)
{
    struct fixed_phy *fp;
    list_for_each_entry(fp, &platform_fmb.phys, node) if (fp->addr == addr) return fp;
    return nullptr;
}

int fixed_mdio_read(struct mii_bus *bus, int phy_addr, int reg_num)
{
    (void)bus;
    if (reg_num >= MII_REGS_NUM || reg_num == MII_MMD_CTRL || reg_num == MII_MMD_DATA)
        return -1;
    struct fixed_phy *fp = find(phy_addr);
    if (!fp)
        return 0xffff;
    if (fp->link_update) {
        fp->link_update(fp->phydev->attached_dev, &fp->status);
        fixed_phy_update_regs(fp);
    }
    return fp->regs[reg_num];
}

int fixed_mdio_write(struct mii_bus *, int, int, u16) { return 0; }

DEFINE_SPINLOCK(phy_fixed_addr_lock);  // guards phy_fixed_addr
int phy_fixed_addr;

}  // namespace

extern "C" {

int fixed_phy_add(unsigned int irq, int phy_addr, struct fixed_phy_status *status)
{
    auto *fp = static_cast<struct fixed_phy *>(kzalloc(sizeof(struct fixed_phy), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    for (auto &r : fp->regs)
        r = 0xffff;
    if (irq != unsigned(PHY_POLL))
        platform_fmb.irqs[phy_addr] = int(irq);
    fp->addr = phy_addr;
    fp->status = *status;
    if (fixed_phy_update_regs(fp)) {
        kfree(fp);
        return -EINVAL;
    }
    list_add_tail(&fp->node, &platform_fmb.phys);
    return 0;
}

void fixed_phy_del(int phy_addr)
{
    struct fixed_phy *fp = find(phy_addr);
    if (!fp)
        return;
    list_del(&fp->node);
    kfree(fp);
}

struct phy_device *fixed_phy_register(unsigned int irq, struct fixed_phy_status *status, void *np)
{
    (void)irq;
    (void)np;
    if (!platform_fmb.mii_bus)
        return static_cast<struct phy_device *>(ERR_PTR(-EPROBE_DEFER));
    int phy_addr;
    {
        spin_lock(&phy_fixed_addr_lock);
        if (phy_fixed_addr == PHY_MAX_ADDR) {
            spin_unlock(&phy_fixed_addr_lock);
            return static_cast<struct phy_device *>(ERR_PTR(-ENOSPC));
        }
        phy_addr = phy_fixed_addr++;
        spin_unlock(&phy_fixed_addr_lock);
    }
    int ret = fixed_phy_add(unsigned(PHY_POLL), phy_addr, status);
    if (ret < 0)
        return static_cast<struct phy_device *>(ERR_PTR(ret));
    struct phy_device *phy = get_phy_device(platform_fmb.mii_bus, phy_addr, false);
    if (IS_ERR_OR_NULL(phy)) {
        fixed_phy_del(phy_addr);
        return static_cast<struct phy_device *>(ERR_PTR(-EINVAL));
    }
    ret = phy_device_register(phy);
    if (ret) {
        phy_device_free(phy);
        fixed_phy_del(phy_addr);
        return static_cast<struct phy_device *>(ERR_PTR(ret));
    }
    return phy;
}

int fixed_phy_set_link_update(struct phy_device *phydev,
                              int (*link_update)(struct net_device *, struct fixed_phy_status *))
{
    if (!phydev || !phydev->bus)
        return -EINVAL;
    struct fixed_phy *fp = find(phydev->addr);
    if (!fp)
        return -ENOENT;
    fp->link_update = link_update;
    fp->phydev = phydev;
    return 0;
}

int fixed_phy_update_state(struct phy_device *phydev, const struct fixed_phy_status *status,
                           const struct fixed_phy_status *changed)
{
    if (!phydev || !phydev->bus)
        return -EINVAL;
    struct fixed_phy *fp = find(phydev->addr);
    if (!fp)
        return -ENOENT;
    if (changed->link)
        fp->status.link = status->link;
    if (changed->speed)
        fp->status.speed = status->speed;
    if (changed->duplex)
        fp->status.duplex = status->duplex;
    if (changed->pause)
        fp->status.pause = status->pause;
    if (changed->asym_pause)
        fp->status.asym_pause = status->asym_pause;
    fixed_phy_update_regs(fp);
    return 0;
}

static int __init fixed_mdio_bus_init(void)
{
    for (int &irq : platform_fmb.irqs)
        irq = PHY_POLL;
    pdev = platform_device_alloc("Fixed", 0);
    if (!pdev)
        return -ENOMEM;
    int err = platform_device_add(pdev);
    if (err) {
        platform_device_put(pdev);
        return err;
    }
    struct mii_bus *bus = mdiobus_alloc();
    if (!bus) {
        platform_device_unregister(pdev);
        return -ENOMEM;
    }
    snprintf(bus->id, MII_BUS_ID_SIZE, "fixed-0");
    bus->name = "Fixed";
    bus->priv = &platform_fmb;
    bus->parent = &pdev->dev;
    bus->read = fixed_mdio_read;
    bus->write = fixed_mdio_write;
    bus->irq = platform_fmb.irqs;
    int ret = mdiobus_register(bus);
    if (ret) {
        mdiobus_free(bus);
        platform_device_unregister(pdev);
        return ret;
    }
    platform_fmb.mii_bus = bus;
    return 0;
}
module_init(fixed_mdio_bus_init);

[[maybe_unused]] static void fixed_mdio_bus_exit(void)
{
    if (platform_fmb.mii_bus) {
        mdiobus_unregister(platform_fmb.mii_bus);
        mdiobus_free(platform_fmb.mii_bus);
        platform_fmb.mii_bus = nullptr;
    }
    platform_device_unregister(pdev);
    struct fixed_phy *fp, *tmp;
    list_for_each_entry_safe(fp, tmp, &platform_fmb.phys, node)
    {
        list_del(&fp->node);
        kfree(fp);
    }
}
module_exit(fixed_mdio_bus_exit);

}  // extern "C"
