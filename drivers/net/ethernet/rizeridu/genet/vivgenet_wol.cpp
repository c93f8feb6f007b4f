// Wake-on-LAN: the magic-packet options, the MAC's magic-packet mode at
// suspend, the standby wake-up source, and the internal PHY's power-down
// and power-up.
#include <vexlo/printk.h>
#include <vexlo/timer.h>

#include "vivgenet.h"

namespace {

constexpr u32 WOL_SUPPORTED = WAKE_MAGIC | WAKE_MAGICSECURE;
constexpr u32 GENET_WAKEUP_SOURCE = 64;  // the standby wake-up controller's bit

bool may_wake(struct vivgenet_priv *priv)
{
    struct device *d = &priv->pdev->dev;
    return device_may_wakeup(d);
}

int vivgenet_wakeup_enable(void *ref)
{
    auto *priv = static_cast<struct vivgenet_priv *>(ref);
    if (may_wake(priv))
        rzd_pm_wakeup_source_enable(GENET_WAKEUP_SOURCE, 1);
    return 0;
}

int vivgenet_wakeup_disable(void *ref)
{
    auto *priv = static_cast<struct vivgenet_priv *>(ref);
    if (may_wake(priv))
        rzd_pm_wakeup_source_enable(GENET_WAKEUP_SOURCE, 0);
    return 0;
}

int vivgenet_wakeup_poll(void *ref)
{
    auto *priv = static_cast<struct vivgenet_priv *>(ref);
    if (may_wake(priv))
        return rzd_pm_wakeup_get_status(GENET_WAKEUP_SOURCE);
    return 0;
}

}  // namespace

extern "C" {

struct rzd_wakeup_ops vivgenet_wakeup_ops = {
    .enable = vivgenet_wakeup_enable,
    .disable = vivgenet_wakeup_disable,
    .poll = vivgenet_wakeup_poll,
};

// The password registers sit behind the main clock: they are read only
// while it runs.
void vivgenet_get_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    wol->supported = WOL_SUPPORTED;
    wol->wolopts = priv->wolopts;
    memset(wol->sopass, 0, sizeof(wol->sopass));
    if ((wol->wolopts & WAKE_MAGICSECURE) && priv->clk_on) {
        u32 hi = vivgenet_umac_readl(priv, UMAC_MPD_PW_MS), lo = vivgenet_umac_readl(priv, UMAC_MPD_PW_LS);
        wol->sopass[0] = u8(hi >> 8);
        wol->sopass[1] = u8(hi);
        wol->sopass[2] = u8(lo >> 24);
        wol->sopass[3] = u8(lo >> 16);
        wol->sopass[4] = u8(lo >> 8);
        wol->sopass[5] = u8(lo);
    }
}

int vivgenet_set_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    struct device *kdev = &priv->pdev->dev;
    if (!kdev->power.can_wakeup)
        return -EOPNOTSUPP;
    if (wol->wolopts & ~WOL_SUPPORTED)
        return -EINVAL;
    // The password lives in the MAC's registers: they take writes only
    // while the main clock runs.
    if (!priv->clk_on)
        return -EAGAIN;
    u32 reg = vivgenet_umac_readl(priv, UMAC_MPD_CTRL);
    if (wol->wolopts & WAKE_MAGICSECURE) {
        const u8 *p = wol->sopass;
        vivgenet_umac_writel(priv, u32(p[0]) << 8 | p[1], UMAC_MPD_PW_MS);
        vivgenet_umac_writel(priv, u32(p[2]) << 24 | u32(p[3]) << 16 | u32(p[4]) << 8 | p[5], UMAC_MPD_PW_LS);
        reg |= MPD_PW_EN;
    } else {
        reg &= ~MPD_PW_EN;
    }
    vivgenet_umac_writel(priv, reg, UMAC_MPD_CTRL);
    device_set_wakeup_enable(kdev, wol->wolopts != 0);
    priv->wolopts = wol->wolopts;
    return 0;
}

int vivgenet_wol_power_down_cfg(struct vivgenet_priv *priv, enum vivgenet_power_mode mode)
{
    if (mode != GENET_POWER_WOL_MAGIC) {
        if (priv->msg_enable & NETIF_MSG_WOL)
            netdev_err(priv->dev, "unsupported mode: %d\n", mode);
        return -EINVAL;
    }
    u32 reg = vivgenet_umac_readl(priv, UMAC_CMD);
    vivgenet_umac_writel(priv, reg & ~CMD_RX_EN, UMAC_CMD);
    mdelay(10);
    reg = vivgenet_umac_readl(priv, UMAC_MPD_CTRL);
    vivgenet_umac_writel(priv, reg | MPD_EN, UMAC_MPD_CTRL);
    int retries = 0;
    while (!(vivgenet_rbuf_readl(priv, RBUF_STATUS) & RBUF_STATUS_WOL)) {
        retries++;
        if (retries > 5) {
            netdev_printk(KERN_CRIT, priv->dev, "polling wol mode timeout\n");
            vivgenet_umac_writel(priv, vivgenet_umac_readl(priv, UMAC_MPD_CTRL) & ~MPD_EN, UMAC_MPD_CTRL);
            return -ETIMEDOUT;
        }
        mdelay(1);
    }
    reg = vivgenet_umac_readl(priv, UMAC_CMD);
    reg |= CMD_CRC_FWD;
    priv->crc_fwd_en = true;
    reg |= CMD_RX_EN;
    vivgenet_umac_writel(priv, reg, UMAC_CMD);
    if (vivgenet_has_ext(priv))
        vivgenet_ext_writel(priv, vivgenet_ext_readl(priv, EXT_EXT_PWR_MGMT) & ~EXT_ENERGY_DET_MASK,
                            EXT_EXT_PWR_MGMT);
    vivgenet_intrl2_0_writel(priv, UMAC_IRQ_MPD_R, INTRL2_CPU_MASK_CLEAR);
    return 0;
}

void vivgenet_wol_power_up_cfg(struct vivgenet_priv *priv, enum vivgenet_power_mode mode)
{
    if (mode != GENET_POWER_WOL_MAGIC) {
        if (priv->msg_enable & NETIF_MSG_WOL)
            netdev_err(priv->dev, "invalid mode: %d\n", mode);
        return;
    }
    vivgenet_umac_writel(priv, vivgenet_umac_readl(priv, UMAC_MPD_CTRL) & ~MPD_EN, UMAC_MPD_CTRL);
    vivgenet_umac_writel(priv, vivgenet_umac_readl(priv, UMAC_CMD) & ~CMD_CRC_FWD, UMAC_CMD);
    priv->crc_fwd_en = false;
    vivgenet_intrl2_0_writel(priv, UMAC_IRQ_MPD_R, INTRL2_CPU_MASK_SET);
}

void vivgenet_power_down(struct vivgenet_priv *priv, enum vivgenet_power_mode mode)
{
    if (mode == GENET_POWER_PASSIVE && vivgenet_has_ext(priv)) {
        u32 reg = vivgenet_ext_readl(priv, EXT_EXT_PWR_MGMT);
        reg |= EXT_PWR_DOWN_PHY | EXT_PWR_DOWN_DLL | EXT_PWR_DOWN_BIAS;
        vivgenet_ext_writel(priv, reg, EXT_EXT_PWR_MGMT);
        vivgenet_phy_power_set(priv->dev, false);
    } else if (mode == GENET_POWER_WOL_MAGIC) {
        vivgenet_wol_power_down_cfg(priv, mode);
    }
}

void vivgenet_power_up(struct vivgenet_priv *priv, enum vivgenet_power_mode mode)
{
    if (mode == GENET_POWER_PASSIVE && vivgenet_has_ext(priv)) {
        u32 reg = vivgenet_ext_readl(priv, EXT_EXT_PWR_MGMT);
        reg &= ~(EXT_PWR_DOWN_DLL | EXT_PWR_DOWN_PHY | EXT_PWR_DOWN_BIAS);
        reg |= EXT_PWR_DN_EN_LD;
        vivgenet_ext_writel(priv, reg, EXT_EXT_PWR_MGMT);
        vivgenet_phy_power_set(priv->dev, true);
        vivgenet_mii_reset(priv->dev);
    } else if (mode == GENET_POWER_WOL_MAGIC) {
        vivgenet_wol_power_up_cfg(priv, mode);
    }
}

}  // extern "C"
