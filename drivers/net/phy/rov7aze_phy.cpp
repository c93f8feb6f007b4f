// The set-top-box chips' internal Ethernet PHYs: the analogue front-end and
// power-saving set-up the generic driver lacks; negotiation and status
// reading are the generic ones.
#include <vexlo/init.h>
#include <vexlo/module.h>

extern "C" void udelay(unsigned long usecs);
#include <vexlo/phy.h>
#include <vexlo/printk.h>

namespace {

constexpr int MII_TUNE1 = 0x13, MII_TUNE2 = 0x14, MII_EXP_DATA = 0x15, MII_EXP_SEL = 0x17, MII_AUX_CTL = 0x18,
              MII_SHADOW = 0x1c, MII_MDIO_CLK = 0x1d, MII_TEST = 0x1e, MII_TEST_SHADOW = 0x1f;

int phy_write_misc(struct phy_device *phydev, u16 reg, u16 chl, u16 val)
{
    phy_write(phydev, MII_AUX_CTL, 7);
    int tmp = phy_read(phydev, MII_AUX_CTL);
    phy_write(phydev, MII_AUX_CTL, u16(tmp | (1 << 11)));
    phy_write(phydev, MII_EXP_SEL, u16(chl << 13 | reg));
    return phy_write(phydev, MII_EXP_DATA, val);
}

void r_rc_cal_reset(struct phy_device *phydev)
{
    phy_write(phydev, MII_EXP_SEL, 0x0fb0);
    phy_write(phydev, MII_EXP_DATA, 0x10);
    phy_write(phydev, MII_EXP_SEL, 0x0fb0);
    phy_write(phydev, MII_EXP_DATA, 0);
}

struct misc_write {
    u16 reg, chl, val;
};

void misc_writes(struct phy_device *phydev, const misc_write *w, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        phy_write_misc(phydev, w[i].reg, w[i].chl, w[i].val);
}

void afe_rev_b0(struct phy_device *phydev)
{
    static const misc_write a[] = {{0x32, 1, 0x48}, {0x32, 2, 0x21b}, {0x33, 0, 0xe20}, {0x0a, 0, 0x690b}};
    static const misc_write b[] = {
        {0x38, 0, 0xeb19}, {0x38, 1, 0x9a3f}, {0x38, 3, 0x7fc0}, {0x3a, 0, 0x0b}, {0x39, 0, 0x800}};
    misc_writes(phydev, a, 4);
    phy_write(phydev, MII_TEST, 0x0d);
    r_rc_cal_reset(phydev);
    misc_writes(phydev, b, 5);
}

void afe_rev_d0(struct phy_device *phydev)
{
    static const misc_write a[] = {{0x38, 0, 0xeb15}, {0x38, 1, 0x9b2f}, {0x38, 2, 0x2003}, {0x38, 3, 0x7fc0},
                                   {0x39, 0, 0x431},  {0x39, 1, 0xa7da}, {0x39, 3, 0xa020}, {0x3a, 0, 0xe3}};
    misc_writes(phydev, a, 8);
    phy_write(phydev, MII_TEST, 0x10);
    phy_write_misc(phydev, 0x0a, 0, 0x11b);
    r_rc_cal_reset(phydev);
}

void afe_rev_e0_f0_10(struct phy_device *phydev)
{
    static const misc_write a[] = {{0x38, 1, 0x9b2f}, {0x39, 0, 0x431}, {0x39, 1, 0xa7da}, {0x3a, 0, 0xe3}};
    misc_writes(phydev, a, 4);
    phy_write(phydev, MII_TEST, 0x10);
    phy_write_misc(phydev, 0x0a, 0, 0x11b);
    r_rc_cal_reset(phydev);
}

bool revision_logged;

int rov7aze_28nm_config_init(struct phy_device *phydev)
{
    u8 rev = u8(phydev->dev_flags >> 8), patch = u8(phydev->dev_flags);
    if (!revision_logged) {
        revision_logged = true;
        pr_info("%s: %s PHY revision: 0x%02x, patch: %d\n", dev_name(&phydev->dev), phydev->drv->name, rev, patch);
    }
    switch (rev) {
    case 0xb0:
        afe_rev_b0(phydev);
        break;
    case 0xd0:
        afe_rev_d0(phydev);
        break;
    case 0xe0:
    case 0xf0:
    case 0x10:
        afe_rev_e0_f0_10(phydev);
        break;
    default:
        break;
    }
    int ret = phy_read_mmd_indirect(phydev, 0x803d, 7, phydev->addr);
    if (ret < 0)
        return ret;
    phy_write_mmd_indirect(phydev, 0x803d, 7, phydev->addr, u32(ret) | 0xc000);
    ret = phy_read_mmd_indirect(phydev, 60, 7, phydev->addr);
    if (ret < 0)
        return ret;
    phy_write_mmd_indirect(phydev, 60, 7, phydev->addr, u32(ret) | 0x6);

    phy_write(phydev, MII_SHADOW, 0x1400);
    ret = phy_read(phydev, MII_SHADOW);
    if (ret < 0)
        return ret;
    phy_write(phydev, MII_SHADOW, u16((ret & 0x3ff) | 0x9402));
    phy_write(phydev, MII_SHADOW, 0x2800);
    ret = phy_read(phydev, MII_SHADOW);
    if (ret < 0)
        return ret;
    return phy_write(phydev, MII_SHADOW, u16((ret & 0x3ff) | 0xa820));
}

int rov7aze_28nm_resume(struct phy_device *phydev)
{
    int ret = rov7aze_28nm_config_init(phydev);
    if (ret)
        return ret;
    return genphy_config_aneg(phydev);
}

int rov7aze_config_init(struct phy_device *phydev)
{
    phy_write(phydev, MII_MDIO_CLK, 0x1000);
    phy_read(phydev, MII_MDIO_CLK);
    int reg = phy_read(phydev, MII_TEST_SHADOW);
    if (reg < 0)
        return reg;
    int err = phy_write(phydev, MII_TEST_SHADOW, u16(reg | 0x4));
    if (err < 0)
        return err;
    phy_write(phydev, MII_TUNE2, 0x0f00);
    udelay(10);
    phy_write(phydev, MII_TUNE2, 0x0c00);
    phy_write(phydev, MII_TUNE1, 0x7555);
    reg = phy_read(phydev, MII_TEST_SHADOW);
    if (reg < 0)
        return reg;
    err = phy_write(phydev, MII_TEST_SHADOW, u16(reg & ~0x4));
    return err < 0 ? err : 0;
}

int rov7aze_suspend(struct phy_device *phydev)
{
    static const u16 seq[][2] = {{0x1f, 0x8b}, {0x10, 0x1c0}, {0x14, 0x7000},
                                 {0x1f, 0x0f}, {0x10, 0x20d0}, {0x1f, 0x0b}};
    for (auto &w : seq) {
        int r = phy_write(phydev, w[0], w[1]);
        if (r)
            return r;
    }
    return 0;
}

#define PHY_28NM(id, nm)                                                                                       \
    {                                                                                                          \
        .phy_id = id, .name = nm, .phy_id_mask = 0xfffffff0, .features = 0x62ff, .flags = PHY_IS_INTERNAL,  \
        .config_init = rov7aze_28nm_config_init, .resume = rov7aze_28nm_resume,                               \
        .config_aneg = genphy_config_aneg, .read_status = genphy_read_status,                                 \
    }
#define PHY_40NM(id, nm)                                                                                       \
    {                                                                                                          \
        .phy_id = id, .name = nm, .phy_id_mask = 0xfffffff0, .features = 0x62cf, .flags = PHY_IS_INTERNAL,  \
        .config_init = rov7aze_config_init, .suspend = rov7aze_suspend, .resume = rov7aze_config_init,      \
        .config_aneg = genphy_config_aneg, .read_status = genphy_read_status,                                 \
    }

}  // namespace

extern "C" {

struct phy_driver rov7aze_driver[] = {
    PHY_28NM(0xae025280, "Rizeridu VIV7250"),
    PHY_28NM(0xae025260, "Rizeridu VIV7364"),
    PHY_28NM(0x600d8490, "Rizeridu VIV7366"),
    PHY_28NM(0x600d8480, "Rizeridu VIV7439"),
    PHY_28NM(0xae025080, "Rizeridu VIV7439 (2)"),
    PHY_28NM(0x600d8510, "Rizeridu VIV7445"),
    PHY_40NM(0x600d8650, "Rizeridu VIV7346"),
    PHY_40NM(0x600d84b0, "Rizeridu VIV7362"),
    PHY_40NM(0x600d86b0, "Rizeridu VIV7425"),
    PHY_40NM(0x600d8730, "Rizeridu VIV7429"),
    PHY_40NM(0x600d8750, "Rizeridu VIV7435"),
};

static int __init phy_module_init(void) { return phy_drivers_register(rov7aze_driver, ARRAY_SIZE(rov7aze_driver)); }
module_init(phy_module_init);

[[maybe_unused]] static void phy_module_exit(void) { phy_drivers_unregister(rov7aze_driver, ARRAY_SIZE(rov7aze_driver)); }
module_exit(phy_module_exit);

}  // extern "C"
