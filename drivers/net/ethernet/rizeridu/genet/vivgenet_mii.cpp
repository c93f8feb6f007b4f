// The GENET's MDIO master as a PHY-library bus, the PHY the board declares,
// the port modes, and the MAC's reprogramming on every link change.
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/timer.h>

#include "vivgenet.h"

namespace {

struct vivgenet_priv *bus_priv(struct mii_bus *bus)
{
    return static_cast<struct vivgenet_priv *>(netdev_priv(static_cast<struct net_device *>(bus->priv)));
}

// Starts the transaction set up in the command register and waits up to
// 10 ms for it; false when it never finished.
bool mdio_start_and_wait(struct vivgenet_priv *priv)
{
    u32 reg = vivgenet_umac_readl(priv, MDIO_CMD);
    vivgenet_umac_writel(priv, reg | MDIO_START_BUSY, MDIO_CMD);
    wait_event_timeout(priv->wq, !(vivgenet_umac_readl(priv, MDIO_CMD) & MDIO_START_BUSY), HZ / 100);
    return !(vivgenet_umac_readl(priv, MDIO_CMD) & MDIO_START_BUSY);
}

int vivgenet_mii_read(struct mii_bus *bus, int phy_id, int location)
{
    struct vivgenet_priv *priv = bus_priv(bus);
    vivgenet_umac_writel(priv, MDIO_RD | (u32(phy_id) << MDIO_PMD_SHIFT) | (u32(location) << MDIO_REG_SHIFT),
                         MDIO_CMD);
    // A transaction still busy after the wait is a failure, not data.
    if (!mdio_start_and_wait(priv))
        return -EIO;
    u32 ret = vivgenet_umac_readl(priv, MDIO_CMD);
    if (ret & MDIO_READ_FAIL)
        return -EIO;
    return int(ret & 0xffff);
}

int vivgenet_mii_write(struct mii_bus *bus, int phy_id, int location, u16 val)
{
    struct vivgenet_priv *priv = bus_priv(bus);
    vivgenet_umac_writel(priv, MDIO_WR | (u32(phy_id) << MDIO_PMD_SHIFT) | (u32(location) << MDIO_REG_SHIFT) | val,
                         MDIO_CMD);
    if (!mdio_start_and_wait(priv))
        return -EIO;
    return 0;
}

int vivgenet_mii_bus_reset(struct mii_bus *bus)
{
    struct vivgenet_priv *priv = bus_priv(bus);
    vivgenet_mii_read(bus, priv->phy_addr, MII_BMSR);
    return 0;
}

int vivgenet_fixed_phy_link_update(struct net_device *dev, struct fixed_phy_status *status)
{
    if (dev && dev->phydev && status)
        status->link = static_cast<struct phy_device *>(dev->phydev)->link;
    return 0;
}

bool instance_configured;

}  // namespace

extern "C" {

void vivgenet_mii_setup(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    struct phy_device *phydev = priv->phydev;
    bool status_changed = false;
    if (priv->old_link != phydev->link) {
        status_changed = true;
        priv->old_link = phydev->link;
    }
    if (phydev->link) {
        if (priv->old_speed != phydev->speed) {
            status_changed = true;
            priv->old_speed = phydev->speed;
        }
        if (priv->old_duplex != phydev->duplex) {
            status_changed = true;
            priv->old_duplex = phydev->duplex;
        }
        if (priv->old_pause != phydev->pause) {
            status_changed = true;
            priv->old_pause = phydev->pause;
        }
        if (!status_changed)
            return;
        u32 cmd_bits = phydev->speed == SPEED_1000 ? 2 : phydev->speed == SPEED_100 ? 1 : 0;
        cmd_bits <<= CMD_SPEED_SHIFT;
        if (phydev->duplex != DUPLEX_FULL)
            cmd_bits |= CMD_HD_EN;
        if (!phydev->pause)
            cmd_bits |= CMD_RX_PAUSE_IGNORE | CMD_TX_PAUSE_IGNORE;
        u32 reg = vivgenet_ext_readl(priv, EXT_RGMII_OOB_CTRL);
        reg &= ~OOB_DISABLE;
        reg |= RGMII_LINK;
        vivgenet_ext_writel(priv, reg, EXT_RGMII_OOB_CTRL);
        reg = vivgenet_umac_readl(priv, UMAC_CMD);
        reg &= ~((CMD_SPEED_MASK << CMD_SPEED_SHIFT) | CMD_HD_EN | CMD_RX_PAUSE_IGNORE | CMD_TX_PAUSE_IGNORE);
        reg |= cmd_bits;
        vivgenet_umac_writel(priv, reg, UMAC_CMD);
    } else {
        if (!status_changed)
            return;
        netif_carrier_off(dev);
    }
    phy_print_status(phydev);
}

void vivgenet_phy_power_set(struct net_device *dev, bool enable)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!GENET_IS_V4(priv))
        return;
    u32 reg = vivgenet_ext_readl(priv, EXT_GPHY_CTRL);
    if (enable) {
        reg &= ~(1u << 4);
        vivgenet_ext_writel(priv, reg, EXT_GPHY_CTRL);
        mdelay(1);
        reg &= ~(1u << 0 | 1u << 1);
        reg |= 1u << 5;
        vivgenet_ext_writel(priv, reg, EXT_GPHY_CTRL);
        mdelay(1);
        reg &= ~(1u << 5);
        vivgenet_ext_writel(priv, reg, EXT_GPHY_CTRL);
        udelay(60);
    } else {
        vivgenet_ext_writel(priv, reg | 0x23, EXT_GPHY_CTRL);
        mdelay(1);
        vivgenet_ext_writel(priv, reg | 0x33, EXT_GPHY_CTRL);
        udelay(60);
    }
}

void vivgenet_mii_reset(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (GENET_IS_V4(priv))
        return;
    if (priv->phydev) {
        phy_init_hw(priv->phydev);
        phy_start_aneg(priv->phydev);
    }
}

int vivgenet_mii_config(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    struct phy_device *phydev = priv->phydev;
    const char *phy_name = nullptr;
    u32 id_mode_dis = 0, port_ctrl;
    priv->ext_phy = !priv->internal_phy && priv->phy_interface != PHY_INTERFACE_MODE_MOCA;
    if (priv->internal_phy)
        priv->phy_interface = PHY_INTERFACE_MODE_NA;
    switch (priv->phy_interface) {
    case PHY_INTERFACE_MODE_NA:
    case PHY_INTERFACE_MODE_MOCA:
        port_ctrl = GENET_IS_V4(priv) ? PORT_MODE_INT_GPHY : PORT_MODE_INT_EPHY;
        vivgenet_sys_writel(priv, port_ctrl, SYS_PORT_CTRL);
        if (priv->internal_phy) {
            phy_name = "internal PHY";
            vivgenet_phy_power_set(dev, true);
            vivgenet_ext_writel(priv, vivgenet_ext_readl(priv, EXT_EXT_PWR_MGMT) | EXT_PWR_DN_EN_LD,
                                EXT_EXT_PWR_MGMT);
            vivgenet_mii_reset(dev);
        } else {
            phy_name = "MoCA";
            vivgenet_sys_writel(priv, port_ctrl | LED_ACT_SOURCE_MAC, SYS_PORT_CTRL);
            if (priv->hw_params->flags & GENET_HAS_MOCA_LINK_DET)
                fixed_phy_set_link_update(phydev, vivgenet_fixed_phy_link_update);
        }
        break;
    case PHY_INTERFACE_MODE_MII:
        phy_name = "external MII";
        phydev->supported &= PHY_BASIC_FEATURES;
        vivgenet_sys_writel(priv, PORT_MODE_EXT_EPHY, SYS_PORT_CTRL);
        break;
    case PHY_INTERFACE_MODE_REVMII:
        phy_name = "external RvMII";
        if ((phydev->supported & PHY_BASIC_FEATURES) == PHY_BASIC_FEATURES)
            port_ctrl = PORT_MODE_EXT_RVMII_25;
        else
            port_ctrl = PORT_MODE_EXT_RVMII_50;
        vivgenet_sys_writel(priv, port_ctrl, SYS_PORT_CTRL);
        break;
    case PHY_INTERFACE_MODE_RGMII:
        id_mode_dis = ID_MODE_DIS;
        phy_name = "external RGMII (no delay)";
        vivgenet_sys_writel(priv, PORT_MODE_EXT_GPHY, SYS_PORT_CTRL);
        break;
    case PHY_INTERFACE_MODE_RGMII_TXID:
        phy_name = "external RGMII (TX delay)";
        vivgenet_sys_writel(priv, PORT_MODE_EXT_GPHY, SYS_PORT_CTRL);
        break;
    default:
        dev_err(&priv->pdev->dev, "unknown phy mode: %d\n", priv->phy_interface);
        return -EINVAL;
    }
    if (priv->ext_phy) {
        u32 reg = vivgenet_ext_readl(priv, EXT_RGMII_OOB_CTRL);
        reg |= RGMII_MODE_EN | id_mode_dis;
        vivgenet_ext_writel(priv, reg, EXT_RGMII_OOB_CTRL);
    }
    if (!instance_configured) {
        instance_configured = true;
        dev_info(&priv->pdev->dev, "configuring instance for %s\n", phy_name);
    }
    return 0;
}

int vivgenet_mii_probe(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    struct phy_device *phydev = priv->phydev;
    priv->old_link = priv->old_speed = priv->old_duplex = priv->old_pause = -1;
    phydev->dev_flags = priv->gphy_rev;
    int ret = phy_connect_direct(dev, phydev, vivgenet_mii_setup, priv->phy_interface);
    if (ret) {
        pr_err("could not attach to PHY\n");
        return -ENODEV;
    }
    ret = vivgenet_mii_config(dev);
    if (ret) {
        phy_disconnect(phydev);
        return -EINVAL;
    }
    phydev->advertising = phydev->supported;
    if (priv->internal_phy)
        phydev->irq = PHY_IGNORE_INTERRUPT;
    return 0;
}

int vivgenet_mii_init(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    struct platform_device *pdev = priv->pdev;
    auto *pd = static_cast<struct vivgenet_platform_data *>(pdev->dev.platform_data);
    struct mii_bus *bus = mdiobus_alloc();
    if (!bus) {
        dev_err(&pdev->dev, "failed to allocate\n");
        return -ENOMEM;
    }
    bus->priv = dev;
    bus->name = "vivgenet MII bus";
    bus->parent = &pdev->dev;
    bus->read = vivgenet_mii_read;
    bus->write = vivgenet_mii_write;
    bus->reset = vivgenet_mii_bus_reset;
    snprintf(bus->id, MII_BUS_ID_SIZE, "%s-%d", pdev->name, pdev->id);
    priv->mii_bus = bus;
    priv->phy_addr = 0;

    struct phy_device *phydev;
    int ret;
    if (pd->phy_interface != PHY_INTERFACE_MODE_MOCA && pd->mdio_enabled) {
        if (pd->phy_address >= 0 && pd->phy_address < PHY_MAX_ADDR)
            bus->phy_mask = ~(1u << pd->phy_address);
        else
            bus->phy_mask = 0;
        ret = mdiobus_register(bus);
        if (ret) {
            dev_err(&pdev->dev, "failed to register MDIO bus\n");
            goto err_free;
        }
        if (pd->phy_address >= 0 && pd->phy_address < PHY_MAX_ADDR)
            phydev = bus->phy_map[pd->phy_address];
        else
            phydev = phy_find_first(bus);
        if (!phydev) {
            dev_err(&pdev->dev, "failed to register PHY device\n");
            ret = -ENODEV;
            goto err_unregister;
        }
    } else {
        struct fixed_phy_status fphy_status = {.link = 1, .speed = int(pd->phy_speed), .duplex = int(pd->phy_duplex)};
        phydev = fixed_phy_register(unsigned(PHY_POLL), &fphy_status, nullptr);
        if (IS_ERR_OR_NULL(phydev)) {
            dev_err(&pdev->dev, "failed to register fixed PHY device\n");
            ret = -ENODEV;
            goto err_free;
        }
        phydev->link = 0;
    }
    priv->phydev = phydev;
    priv->phy_interface = static_cast<phy_interface_t>(pd->phy_interface);
    if (pd->phy_interface == 0) {
        priv->internal_phy = 1;
        priv->ext_phy = 0;
    }
    return 0;

err_unregister:
    mdiobus_unregister(bus);
err_free:
    mdiobus_free(bus);
    priv->mii_bus = nullptr;
    return ret;
}

void vivgenet_mii_exit(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!priv->mii_bus)
        return;
    if (priv->mii_bus->state == MDIOBUS_REGISTERED)
        mdiobus_unregister(priv->mii_bus);
    mdiobus_free(priv->mii_bus);
    priv->mii_bus = nullptr;
}

}  // extern "C"
