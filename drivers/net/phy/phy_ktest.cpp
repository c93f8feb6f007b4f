/* In-kernel cases of the PHY library's Energy-Efficient-Ethernet helpers
 * on a register-level bus of its own (clause 22 with indirect MMD access),
 * and of device-managed MDIO buses. */
#include <vexlo/device.h>
#include <vexlo/ethtool.h>
#include <vexlo/ktest.h>
#include <vexlo/phy.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// MMD 3 and 7, reached through registers 13 (control) and 14 (data).
struct eee_bus_state {
    u16 mmd_ctrl, mmd_addr;
    u16 pcs[64], an[64];
    int writes_of_an60;
};

u16 *mmd_reg(struct eee_bus_state *st)
{
    const int devad = st->mmd_ctrl & 0x1f;
    if (st->mmd_addr >= 64)
        return nullptr;
    return devad == 3 ? &st->pcs[st->mmd_addr] : devad == 7 ? &st->an[st->mmd_addr] : nullptr;
}

int eee_bus_read(struct mii_bus *bus, int addr, int regnum)
{
    auto *st = static_cast<struct eee_bus_state *>(bus->priv);
    if (regnum == 13)
        return st->mmd_ctrl;
    if (regnum == 14) {
        if (!(st->mmd_ctrl & 0xc000))
            return st->mmd_addr;
        u16 *r = mmd_reg(st);
        return r ? *r : 0;
    }
    return 0;
}

int eee_bus_write(struct mii_bus *bus, int addr, int regnum, u16 val)
{
    auto *st = static_cast<struct eee_bus_state *>(bus->priv);
    if (regnum == 13) {
        st->mmd_ctrl = val;
    } else if (regnum == 14) {
        if (!(st->mmd_ctrl & 0xc000)) {
            st->mmd_addr = val;
        } else if (u16 *r = mmd_reg(st)) {
            *r = val;
            st->writes_of_an60 += (st->mmd_ctrl & 0x1f) == 7 && st->mmd_addr == 60;
        }
    }
    return 0;
}

int status_calls;
int fake_read_status(struct phy_device *) { return status_calls++, 0; }

}  // namespace

// EEE is used only when the link's own mode is offered by both ends, on
// a full-duplex link of a fitting interface; the clock-stop bit is set on
// request; the ethtool views convert the ability bits both ways.
KTEST(phy, eee_helpers)
{
    struct mii_bus *bus = mdiobus_alloc_size(sizeof(struct eee_bus_state));
    auto *st = static_cast<struct eee_bus_state *>(bus->priv);
    bus->read = eee_bus_read;
    bus->write = eee_bus_write;
    struct phy_driver drv = {};
    drv.read_status = fake_read_status;
    auto *phydev = static_cast<struct phy_device *>(kzalloc(sizeof(struct phy_device), GFP_KERNEL));
    phydev->bus = bus;
    phydev->drv = &drv;
    phydev->addr = 1;

    struct {
        const char *what;
        phy_interface_t intf;
        bool internal;
        int speed, duplex;
        u16 cap, adv, lp;
        int want;
    } cases[] = {
        {"100 full, both offer 100TX", PHY_INTERFACE_MODE_RMII, true, SPEED_100, DUPLEX_FULL, 0x2, 0x2, 0x2, 0},
        {"gigabit on RGMII", PHY_INTERFACE_MODE_RGMII_ID, false, SPEED_1000, DUPLEX_FULL, 0x6, 0x6, 0x4, 0},
        {"half duplex", PHY_INTERFACE_MODE_MII, false, SPEED_100, DUPLEX_HALF, 0x2, 0x2, 0x2, -EPROTONOSUPPORT},
        {"external RMII", PHY_INTERFACE_MODE_RMII, false, SPEED_100, DUPLEX_FULL, 0x2, 0x2, 0x2, -EPROTONOSUPPORT},
        {"no ability", PHY_INTERFACE_MODE_MII, false, SPEED_100, DUPLEX_FULL, 0x0, 0x2, 0x2, -EPROTONOSUPPORT},
        {"unknown ability bits", PHY_INTERFACE_MODE_MII, false, SPEED_100, DUPLEX_FULL, 0x80, 0x2, 0x2,
         -EPROTONOSUPPORT},
        {"partner offers none", PHY_INTERFACE_MODE_MII, false, SPEED_100, DUPLEX_FULL, 0x2, 0x2, 0x0,
         -EPROTONOSUPPORT},
        {"link mode not offered", PHY_INTERFACE_MODE_GMII, false, SPEED_100, DUPLEX_FULL, 0x6, 0x4, 0x6,
         -EPROTONOSUPPORT},
    };
    for (auto &c : cases) {
        memset(st, 0, sizeof(*st));
        st->pcs[20] = c.cap;
        st->an[60] = c.adv;
        st->an[61] = c.lp;
        phydev->interface = c.intf;
        phydev->is_internal = c.internal;
        phydev->speed = c.speed;
        phydev->duplex = c.duplex;
        const int got = phy_init_eee(phydev, true);
        if (got != c.want || (st->pcs[0] == 0x0400) != (c.want == 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, PCS control %x", c.what, got, st->pcs[0]);
    }

    memset(st, 0, sizeof(*st));
    st->pcs[20] = 0x0006;
    st->an[60] = 0x0002;
    st->an[61] = 0x0042;
    st->pcs[22] = 5;
    struct ethtool_eee eee = {};
    KT_EXPECT_EQ(t, phy_ethtool_get_eee(phydev, &eee), 0);
    KT_EXPECT_EQ(t, eee.supported, SUPPORTED_100baseT_Full | SUPPORTED_1000baseT_Full);
    KT_EXPECT_EQ(t, eee.advertised, SUPPORTED_100baseT_Full);
    KT_EXPECT_EQ(t, eee.lp_advertised, SUPPORTED_100baseT_Full | SUPPORTED_10000baseKR_Full);
    KT_EXPECT_EQ(t, phy_get_eee_err(phydev), 5);
    eee.advertised = SUPPORTED_1000baseT_Full | SUPPORTED_10000baseKX4_Full | SUPPORTED_Autoneg;
    KT_EXPECT_EQ(t, phy_ethtool_set_eee(phydev, &eee), 0);
    KT_EXPECT_EQ(t, st->an[60], 0x0024);
    KT_EXPECT_EQ(t, st->writes_of_an60, 1);
    kfree(phydev);
    mdiobus_free(bus);
}

// A device-managed bus is released with its device's resources, or early
// on request.
KTEST(phy, devm_mdio_bus)
{
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    device_initialize(dev);
    struct mii_bus *a = devm_mdiobus_alloc_size(dev, 16);
    struct mii_bus *b = devm_mdiobus_alloc_size(dev, 0);
    KT_EXPECT_TRUE(t, a && b && a->priv && !b->priv);
    KT_EXPECT_EQ(t, a->state, MDIOBUS_ALLOCATED);
    devm_mdiobus_free(dev, a);
    // Only b is left to release.
    KT_EXPECT_EQ(t, devres_release_all(dev), 1);
    KT_EXPECT_EQ(t, devres_release_all(dev), 0);
    kfree(dev);  // never registered: nothing else refers to it
}
