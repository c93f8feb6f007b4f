// The PHY state machine: starts negotiation or forces a mode, watches the
// link once a second (or at once after an interrupt or a MAC report),
// keeps the carrier and tells the MAC; plus the ethtool and MII-ioctl glue.
#include <vexlo/ethtool.h>
#include <vexlo/interrupt.h>
#include <vexlo/netdevice.h>
#include <vexlo/phy.h>
#include <vexlo/printk.h>
#include <vexlo/timer.h>

namespace {

struct phy_setting {
    int speed;
    int duplex;
    u32 setting;
};

// Forced modes in order of preference.
const struct phy_setting settings[] = {
    {SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseKR_Full},
    {SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseKX4_Full},
    {SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseT_Full},
    {SPEED_2500, DUPLEX_FULL, SUPPORTED_2500baseX_Full},
    {SPEED_1000, DUPLEX_FULL, SUPPORTED_1000baseKX_Full},
    {SPEED_1000, DUPLEX_FULL, SUPPORTED_1000baseT_Full},
    {SPEED_1000, DUPLEX_HALF, SUPPORTED_1000baseT_Half},
    {SPEED_100, DUPLEX_FULL, SUPPORTED_100baseT_Full},
    {SPEED_100, DUPLEX_HALF, SUPPORTED_100baseT_Half},
    {SPEED_10, DUPLEX_FULL, SUPPORTED_10baseT_Full},
    {SPEED_10, DUPLEX_HALF, SUPPORTED_10baseT_Half},
};
constexpr unsigned MAX_NUM_SETTINGS = sizeof(settings) / sizeof(settings[0]);

unsigned phy_find_setting(int speed, int duplex)
{
    unsigned idx = 0;
    while (idx < MAX_NUM_SETTINGS && (settings[idx].speed != speed || settings[idx].duplex != duplex))
        idx++;
    return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

unsigned phy_find_valid(unsigned idx, u32 features)
{
    while (idx < MAX_NUM_SETTINGS && !(settings[idx].setting & features))
        idx++;
    return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

void phy_sanitize_settings(struct phy_device *phydev)
{
    u32 features = phydev->supported;
    if (!(features & SUPPORTED_Autoneg))
        phydev->autoneg = AUTONEG_DISABLE;
    unsigned idx = phy_find_valid(phy_find_setting(phydev->speed, phydev->duplex), features);
    if (!(settings[idx].setting & features)) {
        // Nothing in the table fits: the slowest mode.
        phydev->speed = SPEED_10;
        phydev->duplex = DUPLEX_HALF;
        return;
    }
    phydev->speed = settings[idx].speed;
    phydev->duplex = settings[idx].duplex;
}

const char *phy_speed_to_str(int speed)
{
    switch (speed) {
    case SPEED_10:
        return "10Mbps";
    case SPEED_100:
        return "100Mbps";
    case SPEED_1000:
        return "1Gbps";
    case SPEED_2500:
        return "2.5Gbps";
    case SPEED_10000:
        return "10Gbps";
    case SPEED_UNKNOWN:
        return "Unknown";
    default:
        return "Unsupported (update phy.c)";
    }
}

int phy_config_interrupt(struct phy_device *phydev, u32 interrupts)
{
    phydev->interrupts = interrupts;
    return phydev->drv && phydev->drv->config_intr ? phydev->drv->config_intr(phydev) : 0;
}

int phy_clear_interrupt(struct phy_device *phydev)
{
    return phydev->drv && phydev->drv->ack_interrupt ? phydev->drv->ack_interrupt(phydev) : 0;
}

int phy_enable_interrupts(struct phy_device *phydev)
{
    int err = phy_clear_interrupt(phydev);
    if (err < 0)
        return err;
    return phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
}

int phy_disable_interrupts(struct phy_device *phydev)
{
    int err = phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
    if (err)
        return err;
    return phy_clear_interrupt(phydev);
}

int phy_aneg_done(struct phy_device *phydev)
{
    if (phydev->drv && phydev->drv->aneg_done)
        return phydev->drv->aneg_done(phydev);
    return genphy_aneg_done(phydev);
}

int phy_read_status(struct phy_device *phydev) { return phydev->drv->read_status(phydev); }

irqreturn_t phy_interrupt(int irq, void *phy_dat)
{
    auto *phydev = static_cast<struct phy_device *>(phy_dat);
    if (phydev->state == PHY_HALTED)
        return IRQ_NONE;
    disable_irq_nosync(unsigned(irq));
    atomic_inc(&phydev->irq_disable);
    queue_work(system_power_efficient_wq, &phydev->phy_queue);
    return IRQ_HANDLED;
}

void link_report(struct phy_device *phydev)
{
    if (phydev->adjust_link)
        phydev->adjust_link(phydev->attached_dev);
}

void carrier(struct phy_device *phydev, bool on)
{
    if (!phydev->attached_dev)
        return;
    if (on)
        netif_carrier_on(phydev->attached_dev);
    else
        netif_carrier_off(phydev->attached_dev);
}

// Energy-Efficient Ethernet registers: the PCS's (MMD 3) control, ability
// and wake error counter; auto-negotiation's (MMD 7) advertisement and
// the link partner's.
constexpr int MDIO_MMD_PCS = 3, MDIO_MMD_AN = 7;
constexpr int MDIO_CTRL1 = 0, MDIO_PCS_EEE_ABLE = 20, MDIO_PCS_EEE_WK_ERR = 22, MDIO_AN_EEE_ADV = 60,
              MDIO_AN_EEE_LPABLE = 61;
constexpr int MDIO_PCS_CTRL1_CLKSTOP_EN = 0x0400;

// EEE ability bits and the link modes they stand for.
const struct {
    u16 eee;
    u32 mode;
} eee_modes[] = {
    {0x0002, SUPPORTED_100baseT_Full},    {0x0004, SUPPORTED_1000baseT_Full},
    {0x0008, SUPPORTED_10000baseT_Full},  {0x0010, SUPPORTED_1000baseKX_Full},
    {0x0020, SUPPORTED_10000baseKX4_Full}, {0x0040, SUPPORTED_10000baseKR_Full},
};

u32 mmd_eee_to_ethtool(int val)
{
    u32 modes = 0;
    for (auto &m : eee_modes)
        if (val & m.eee)
            modes |= m.mode;
    return modes;
}

u16 ethtool_to_mmd_eee(u32 modes)
{
    u16 val = 0;
    for (auto &m : eee_modes)
        if (modes & m.mode)
            val |= m.eee;
    return val;
}

}  // namespace

extern "C" {

int phy_init_eee(struct phy_device *phydev, bool clk_stop_enable)
{
    const phy_interface_t intf = phydev->interface;
    const bool rgmii = intf >= PHY_INTERFACE_MODE_RGMII && intf <= PHY_INTERFACE_MODE_RGMII_TXID;
    if (phydev->duplex != DUPLEX_FULL ||
        !(intf == PHY_INTERFACE_MODE_MII || intf == PHY_INTERFACE_MODE_GMII || rgmii || phy_is_internal(phydev)))
        return -EPROTONOSUPPORT;
    const int status = phy_read_status(phydev);
    if (status)
        return status;
    const int eee_cap = phy_read_mmd_indirect(phydev, MDIO_PCS_EEE_ABLE, MDIO_MMD_PCS, phydev->addr);
    if (eee_cap <= 0 || !mmd_eee_to_ethtool(eee_cap))
        return -EPROTONOSUPPORT;
    const int eee_lp = phy_read_mmd_indirect(phydev, MDIO_AN_EEE_LPABLE, MDIO_MMD_AN, phydev->addr);
    if (eee_lp <= 0)
        return -EPROTONOSUPPORT;
    const int eee_adv = phy_read_mmd_indirect(phydev, MDIO_AN_EEE_ADV, MDIO_MMD_AN, phydev->addr);
    if (eee_adv <= 0)
        return -EPROTONOSUPPORT;
    // Both ends must offer EEE in a mode of the link's speed and duplex
    // (gigabit has more than one).
    u32 link_modes = 0;
    for (auto &st : settings)
        if (st.speed == phydev->speed && st.duplex == phydev->duplex)
            link_modes |= st.setting;
    if (!(link_modes & mmd_eee_to_ethtool(eee_adv) & mmd_eee_to_ethtool(eee_lp)))
        return -EPROTONOSUPPORT;
    if (clk_stop_enable) {
        const int val = phy_read_mmd_indirect(phydev, MDIO_CTRL1, MDIO_MMD_PCS, phydev->addr);
        if (val < 0)
            return val;
        phy_write_mmd_indirect(phydev, MDIO_CTRL1, MDIO_MMD_PCS, phydev->addr,
                               (u32)(val | MDIO_PCS_CTRL1_CLKSTOP_EN));
    }
    return 0;
}

int phy_get_eee_err(struct phy_device *phydev)
{
    return phy_read_mmd_indirect(phydev, MDIO_PCS_EEE_WK_ERR, MDIO_MMD_PCS, phydev->addr);
}

int phy_ethtool_get_eee(struct phy_device *phydev, struct ethtool_eee *data)
{
    int val = phy_read_mmd_indirect(phydev, MDIO_PCS_EEE_ABLE, MDIO_MMD_PCS, phydev->addr);
    if (val < 0)
        return val;
    data->supported = mmd_eee_to_ethtool(val);
    val = phy_read_mmd_indirect(phydev, MDIO_AN_EEE_ADV, MDIO_MMD_AN, phydev->addr);
    if (val < 0)
        return val;
    data->advertised = mmd_eee_to_ethtool(val);
    val = phy_read_mmd_indirect(phydev, MDIO_AN_EEE_LPABLE, MDIO_MMD_AN, phydev->addr);
    if (val < 0)
        return val;
    data->lp_advertised = mmd_eee_to_ethtool(val);
    return 0;
}

int phy_ethtool_set_eee(struct phy_device *phydev, struct ethtool_eee *data)
{
    phy_write_mmd_indirect(phydev, MDIO_AN_EEE_ADV, MDIO_MMD_AN, phydev->addr, ethtool_to_mmd_eee(data->advertised));
    return 0;
}

void phy_print_status(struct phy_device *phydev)
{
    if (phydev->link)
        netdev_info(phydev->attached_dev, "Link is Up - %s/%s - flow control %s\n", phy_speed_to_str(phydev->speed),
                    phydev->duplex == DUPLEX_FULL ? "Full" : "Half", phydev->pause ? "rx/tx" : "off");
    else
        netdev_info(phydev->attached_dev, "Link is Down\n");
}

int phy_start_aneg(struct phy_device *phydev)
{
    vx::mutex_guard g(phydev->lock);
    if (phydev->autoneg == AUTONEG_DISABLE)
        phy_sanitize_settings(phydev);
    phydev->lp_advertising = 0;
    int err = phydev->drv->config_aneg(phydev);
    if (err < 0)
        return err;
    if (phydev->state != PHY_HALTED) {
        phydev->state = phydev->autoneg == AUTONEG_ENABLE ? PHY_AN : PHY_FORCING;
        phydev->link_timeout = PHY_AN_TIMEOUT;
    }
    return err;
}

void phy_start_machine(struct phy_device *phydev)
{
    queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, HZ);
}

void phy_stop_machine(struct phy_device *phydev)
{
    cancel_delayed_work_sync(&phydev->state_queue);
    vx::mutex_guard g(phydev->lock);
    if (phydev->state > PHY_UP)
        phydev->state = PHY_UP;
}

void phy_start(struct phy_device *phydev)
{
    bool do_resume = false;
    {
        vx::mutex_guard g(phydev->lock);
        switch (phydev->state) {
        case PHY_STARTING:
            phydev->state = PHY_PENDING;
            break;
        case PHY_READY:
            phydev->state = PHY_UP;
            break;
        case PHY_HALTED:
            if (phy_enable_interrupts(phydev) == 0) {
                phydev->state = PHY_RESUMING;
                do_resume = true;
            }
            break;
        default:
            break;
        }
    }
    if (do_resume)
        phy_resume(phydev);
}

void phy_stop(struct phy_device *phydev)
{
    vx::mutex_guard g(phydev->lock);
    if (phydev->state == PHY_HALTED)
        return;
    if (phy_interrupt_is_valid(phydev)) {
        phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
        phy_clear_interrupt(phydev);
    }
    phydev->state = PHY_HALTED;
}

void phy_mac_interrupt(struct phy_device *phydev, int new_link)
{
    cancel_work_sync(&phydev->phy_queue);
    phydev->link = new_link;
    queue_work(system_wq, &phydev->phy_queue);
}

int phy_start_interrupts(struct phy_device *phydev)
{
    atomic_set(&phydev->irq_disable, 0);
    if (request_irq(unsigned(phydev->irq), phy_interrupt, 0, "phy_interrupt", phydev) < 0) {
        pr_warn("libphy: %s: Can't get IRQ %d (PHY)\n", phydev->bus->name, phydev->irq);
        phydev->irq = PHY_POLL;
        return 0;
    }
    return phy_enable_interrupts(phydev);
}

int phy_stop_interrupts(struct phy_device *phydev)
{
    int err = phy_disable_interrupts(phydev);
    if (err)
        phydev->state = PHY_HALTED;
    free_irq(unsigned(phydev->irq), phydev);
    cancel_work_sync(&phydev->phy_queue);
    while (atomic_dec_return(&phydev->irq_disable) >= 0)
        enable_irq(unsigned(phydev->irq));
    return err;
}

void phy_change(struct work_struct *work)
{
    struct phy_device *phydev = container_of(work, struct phy_device, phy_queue);
    bool real_irq = phy_interrupt_is_valid(phydev);
    if (phydev->drv->did_interrupt && !phydev->drv->did_interrupt(phydev)) {
        atomic_dec(&phydev->irq_disable);
        if (real_irq)
            enable_irq(unsigned(phydev->irq));
        return;
    }
    if (phy_disable_interrupts(phydev)) {
        vx::mutex_guard g(phydev->lock);
        phydev->state = PHY_HALTED;
        return;
    }
    {
        vx::mutex_guard g(phydev->lock);
        if (phydev->state == PHY_RUNNING || phydev->state == PHY_NOLINK)
            phydev->state = PHY_CHANGELINK;
    }
    atomic_dec(&phydev->irq_disable);
    if (real_irq)
        enable_irq(unsigned(phydev->irq));
    if (phydev->state != PHY_HALTED && phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED)) {
        if (real_irq)
            disable_irq(unsigned(phydev->irq));
        atomic_inc(&phydev->irq_disable);
        vx::mutex_guard g(phydev->lock);
        phydev->state = PHY_HALTED;
        return;
    }
    cancel_delayed_work_sync(&phydev->state_queue);
    queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, 0);
}

void phy_state_machine(struct work_struct *work)
{
    struct delayed_work *dwork = to_delayed_work(work);
    struct phy_device *phydev = container_of(dwork, struct phy_device, state_queue);
    bool needs_aneg = false, do_suspend = false;
    int err = 0;

    {
        vx::mutex_guard g(phydev->lock);
        if (phydev->drv->link_change_notify)
            phydev->drv->link_change_notify(phydev);

        switch (phydev->state) {
        case PHY_DOWN:
        case PHY_STARTING:
        case PHY_READY:
        case PHY_PENDING:
            break;
        case PHY_UP:
            needs_aneg = true;
            phydev->link_timeout = PHY_AN_TIMEOUT;
            break;
        case PHY_AN:
            err = phy_read_status(phydev);
            if (err < 0)
                break;
            if (!phydev->link) {
                phydev->state = PHY_NOLINK;
                carrier(phydev, false);
                link_report(phydev);
                break;
            }
            err = phy_aneg_done(phydev);
            if (err < 0)
                break;
            if (err > 0) {
                err = 0;
                phydev->state = PHY_RUNNING;
                carrier(phydev, true);
                link_report(phydev);
            } else if (phydev->link_timeout-- == 0) {
                needs_aneg = true;
            }
            break;
        case PHY_NOLINK:
            err = phy_read_status(phydev);
            if (err)
                break;
            if (phydev->link) {
                if (phydev->autoneg == AUTONEG_ENABLE) {
                    err = phy_aneg_done(phydev);
                    if (err < 0)
                        break;
                    if (!err) {
                        phydev->state = PHY_AN;
                        phydev->link_timeout = PHY_AN_TIMEOUT;
                        break;
                    }
                    err = 0;
                }
                phydev->state = PHY_RUNNING;
                carrier(phydev, true);
                link_report(phydev);
            }
            break;
        case PHY_FORCING:
            err = genphy_update_link(phydev);
            if (err)
                break;
            if (phydev->link) {
                phydev->state = PHY_RUNNING;
                carrier(phydev, true);
            } else if (phydev->link_timeout-- == 0) {
                needs_aneg = true;
            }
            link_report(phydev);
            break;
        case PHY_RUNNING:
            // A polled PHY is read again on the next run.
            if (!phy_interrupt_is_valid(phydev))
                phydev->state = PHY_CHANGELINK;
            break;
        case PHY_CHANGELINK:
            err = phy_read_status(phydev);
            if (err)
                break;
            if (phydev->link) {
                phydev->state = PHY_RUNNING;
                carrier(phydev, true);
            } else {
                phydev->state = PHY_NOLINK;
                carrier(phydev, false);
            }
            link_report(phydev);
            if (phy_interrupt_is_valid(phydev))
                err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
            break;
        case PHY_HALTED:
            if (phydev->link) {
                phydev->link = 0;
                carrier(phydev, false);
                link_report(phydev);
                do_suspend = true;
            }
            break;
        case PHY_RESUMING:
            if (phydev->autoneg == AUTONEG_ENABLE) {
                err = phy_aneg_done(phydev);
                if (err < 0)
                    break;
                if (!err) {
                    phydev->state = PHY_AN;
                    phydev->link_timeout = PHY_AN_TIMEOUT;
                    break;
                }
                err = 0;
            }
            err = phy_read_status(phydev);
            if (err)
                break;
            if (phydev->link) {
                phydev->state = PHY_RUNNING;
                carrier(phydev, true);
            } else {
                phydev->state = PHY_NOLINK;
            }
            link_report(phydev);
            break;
        }
    }

    if (needs_aneg)
        err = phy_start_aneg(phydev);
    else if (do_suspend)
        phy_suspend(phydev);
    if (err < 0) {
        vx::mutex_guard g(phydev->lock);
        phydev->state = PHY_HALTED;
    }
    queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, PHY_STATE_TIME * HZ);
}

int phy_ethtool_gset(struct phy_device *phydev, struct ethtool_cmd *cmd)
{
    cmd->supported = phydev->supported;
    cmd->advertising = phydev->advertising;
    cmd->lp_advertising = phydev->lp_advertising;
    ethtool_cmd_speed_set(cmd, u32(phydev->speed));
    cmd->duplex = u8(phydev->duplex);
    cmd->port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? PORT_BNC : PORT_MII;
    cmd->phy_address = u8(phydev->addr);
    cmd->transceiver = phy_is_internal(phydev) ? XCVR_INTERNAL : XCVR_EXTERNAL;
    cmd->autoneg = u8(phydev->autoneg);
    return 0;
}

int phy_ethtool_sset(struct phy_device *phydev, struct ethtool_cmd *cmd)
{
    u32 speed = ethtool_cmd_speed(cmd);
    if (cmd->phy_address != phydev->addr)
        return -EINVAL;
    cmd->advertising &= phydev->supported;
    if (cmd->autoneg != AUTONEG_ENABLE && cmd->autoneg != AUTONEG_DISABLE)
        return -EINVAL;
    if (cmd->autoneg == AUTONEG_ENABLE && cmd->advertising == 0)
        return -EINVAL;
    if (cmd->autoneg == AUTONEG_DISABLE &&
        ((speed != SPEED_1000 && speed != SPEED_100 && speed != SPEED_10) ||
         (cmd->duplex != DUPLEX_HALF && cmd->duplex != DUPLEX_FULL)))
        return -EINVAL;
    phydev->autoneg = cmd->autoneg;
    phydev->speed = int(speed);
    phydev->advertising = cmd->advertising;
    if (cmd->autoneg == AUTONEG_ENABLE)
        phydev->advertising |= ADVERTISED_Autoneg;
    else
        phydev->advertising &= ~ADVERTISED_Autoneg;
    phydev->duplex = cmd->duplex;
    phy_start_aneg(phydev);
    return 0;
}

int phy_mii_ioctl(struct phy_device *phydev, struct ifreq *ifr, int cmd)
{
    struct mii_ioctl_data *mii_data = if_mii(ifr);
    u16 val = mii_data->val_in;
    bool change_autoneg = false;
    switch (cmd) {
    case SIOCGMIIPHY:
        mii_data->phy_id = u16(phydev->addr);
        [[fallthrough]];
    case SIOCGMIIREG: {
        int r = mdiobus_read(phydev->bus, mii_data->phy_id, mii_data->reg_num);
        if (r < 0)
            return r;
        mii_data->val_out = u16(r);
        return 0;
    }
    case SIOCSMIIREG:
        if (mii_data->phy_id == phydev->addr) {
            switch (mii_data->reg_num) {
            case MII_BMCR:
                if ((val & (BMCR_RESET | BMCR_ANENABLE)) == 0) {
                    if (phydev->autoneg == AUTONEG_ENABLE)
                        change_autoneg = true;
                    phydev->autoneg = AUTONEG_DISABLE;
                    phydev->duplex = (val & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
                    phydev->speed = (val & BMCR_SPEED1000) ? SPEED_1000
                                    : (val & BMCR_SPEED100) ? SPEED_100
                                                            : SPEED_10;
                } else {
                    if (phydev->autoneg == AUTONEG_DISABLE)
                        change_autoneg = true;
                    phydev->autoneg = AUTONEG_ENABLE;
                }
                break;
            case MII_ADVERTISE: {
                u32 adv = 0;
                if (val & 0x0020)
                    adv |= SUPPORTED_10baseT_Half;
                if (val & 0x0040)
                    adv |= SUPPORTED_10baseT_Full;
                if (val & 0x0080)
                    adv |= SUPPORTED_100baseT_Half;
                if (val & 0x0100)
                    adv |= SUPPORTED_100baseT_Full;
                if (val & 0x0400)
                    adv |= SUPPORTED_Pause;
                if (val & 0x0800)
                    adv |= SUPPORTED_Asym_Pause;
                phydev->advertising = adv;
                change_autoneg = true;
                break;
            }
            default:
                break;
            }
        }
        mdiobus_write(phydev->bus, mii_data->phy_id, mii_data->reg_num, val);
        if (mii_data->reg_num == MII_BMCR && (val & BMCR_RESET))
            return phy_init_hw(phydev);
        if (change_autoneg)
            return phy_start_aneg(phydev);
        return 0;
    case SIOCSHWTSTAMP:
        if (phydev->drv->hwtstamp)
            return phydev->drv->hwtstamp(phydev, ifr);
        [[fallthrough]];
    default:
        return -EOPNOTSUPP;
    }
}

int phy_ethtool_set_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
    if (phydev->drv->set_wol)
        return phydev->drv->set_wol(phydev, wol);
    return -EOPNOTSUPP;
}

void phy_ethtool_get_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
    if (phydev->drv->get_wol)
        phydev->drv->get_wol(phydev, wol);
}

}  // extern "C"
