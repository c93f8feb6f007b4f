/* The PHY library: MDIO buses, PHY devices and drivers, the link state
 * machine and the generic clause 22 operations. */
#pragma once

#include <vexlo/device.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/workqueue.h>

struct net_device;
struct ethtool_cmd;
struct ethtool_wolinfo;
struct ifreq;
struct sk_buff;

/* Link-mode bits (ethtool numbering). */
#define SUPPORTED_10baseT_Half (1u << 0)
#define SUPPORTED_10baseT_Full (1u << 1)
#define SUPPORTED_100baseT_Half (1u << 2)
#define SUPPORTED_100baseT_Full (1u << 3)
#define SUPPORTED_1000baseT_Half (1u << 4)
#define SUPPORTED_1000baseT_Full (1u << 5)
#define SUPPORTED_Autoneg (1u << 6)
#define SUPPORTED_TP (1u << 7)
#define SUPPORTED_AUI (1u << 8)
#define SUPPORTED_MII (1u << 9)
#define SUPPORTED_FIBRE (1u << 10)
#define SUPPORTED_BNC (1u << 11)
#define SUPPORTED_10000baseT_Full (1u << 12)
#define SUPPORTED_Pause (1u << 13)
#define SUPPORTED_Asym_Pause (1u << 14)
#define SUPPORTED_2500baseX_Full (1u << 15)
#define SUPPORTED_1000baseKX_Full (1u << 17)
#define SUPPORTED_10000baseKX4_Full (1u << 18)
#define SUPPORTED_10000baseKR_Full (1u << 19)
#define ADVERTISED_Autoneg SUPPORTED_Autoneg

#define PHY_BASIC_FEATURES 0x2cfu  /* 10/100 half and full, autoneg, TP, MII */
#define PHY_GBIT_FEATURES (PHY_BASIC_FEATURES | 0x30u)

#define PHY_MAX_ADDR 32
#define PHY_POLL (-1)
#define PHY_IGNORE_INTERRUPT (-2)
#define PHY_HAS_INTERRUPT 0x1u
#define PHY_IS_INTERNAL 0x4u
#define PHY_INTERRUPT_DISABLED 0x0
#define PHY_INTERRUPT_ENABLED 0x80000000u
#define MII_ADDR_C45 (1 << 30)
#define PHY_ANY_ID "MATCH ANY PHY"
#define PHY_ANY_UID 0xffffffffu
#define MII_BUS_ID_SIZE 17
#define PHY_STATE_TIME 1 /* seconds between state-machine runs */
#define PHY_AN_TIMEOUT 10

/* Clause 22 registers. */
#define MII_BMCR 0x00
#define MII_BMSR 0x01
#define MII_PHYSID1 0x02
#define MII_PHYSID2 0x03
#define MII_ADVERTISE 0x04
#define MII_LPA 0x05
#define MII_CTRL1000 0x09
#define MII_STAT1000 0x0a
#define MII_MMD_CTRL 0x0d
#define MII_MMD_DATA 0x0e
#define MII_ESTATUS 0x0f
#define BMCR_RESET 0x8000
#define BMCR_SPEED100 0x2000
#define BMCR_ANENABLE 0x1000
#define BMCR_PDOWN 0x0800
#define BMCR_ISOLATE 0x0400
#define BMCR_ANRESTART 0x0200
#define BMCR_FULLDPLX 0x0100
#define BMCR_SPEED1000 0x0040
#define BMSR_ESTATEN 0x0100
#define BMSR_ANEGCOMPLETE 0x0020
#define BMSR_ANEGCAPABLE 0x0008
#define BMSR_LSTATUS 0x0004

#define DUPLEX_HALF 0
#define DUPLEX_FULL 1
#define DUPLEX_UNKNOWN (-1)
#define SPEED_10 10
#define SPEED_100 100
#define SPEED_1000 1000
#define SPEED_2500 2500
#define SPEED_10000 10000
#define SPEED_UNKNOWN (-1)
#define AUTONEG_DISABLE 0
#define AUTONEG_ENABLE 1

typedef enum {
    PHY_INTERFACE_MODE_NA,
    PHY_INTERFACE_MODE_MII,
    PHY_INTERFACE_MODE_GMII,
    PHY_INTERFACE_MODE_SGMII,
    PHY_INTERFACE_MODE_TBI,
    PHY_INTERFACE_MODE_REVMII,
    PHY_INTERFACE_MODE_RMII,
    PHY_INTERFACE_MODE_RGMII,
    PHY_INTERFACE_MODE_RGMII_ID,
    PHY_INTERFACE_MODE_RGMII_RXID,
    PHY_INTERFACE_MODE_RGMII_TXID,
    PHY_INTERFACE_MODE_RTBI,
    PHY_INTERFACE_MODE_SMII,
    PHY_INTERFACE_MODE_XGMII,
    PHY_INTERFACE_MODE_MOCA,
    PHY_INTERFACE_MODE_QSGMII,
    PHY_INTERFACE_MODE_MAX,
} phy_interface_t;

enum phy_state {
    PHY_DOWN = 0,
    PHY_STARTING,
    PHY_READY,
    PHY_PENDING,
    PHY_UP,
    PHY_AN,
    PHY_RUNNING,
    PHY_NOLINK,
    PHY_FORCING,
    PHY_CHANGELINK,
    PHY_HALTED,
    PHY_RESUMING,
};

enum mdiobus_state {
    MDIOBUS_ALLOCATED = 1,
    MDIOBUS_REGISTERED,
    MDIOBUS_UNREGISTERED,
    MDIOBUS_RELEASED,
};

struct phy_device;

struct mii_bus {
    const char *name;
    char id[MII_BUS_ID_SIZE];
    void *priv;
    int (*read)(struct mii_bus *bus, int addr, int regnum);
    int (*write)(struct mii_bus *bus, int addr, int regnum, u16 val);
    int (*reset)(struct mii_bus *bus);
    struct mutex mdio_lock; /* serialises every read and write */
    struct device *parent;
    enum mdiobus_state state;
    struct device dev;
    struct phy_device *phy_map[PHY_MAX_ADDR];
    u32 phy_mask;
    int *irq;
};

struct phy_c45_device_ids {
    u32 devices_in_package;
    u32 device_ids[8];
};

struct phy_driver;

struct phy_device {
    struct phy_driver *drv;
    struct mii_bus *bus;
    struct device dev;
    u32 phy_id;
    struct phy_c45_device_ids c45_ids;
    bool is_c45;
    bool is_internal;
    bool has_fixups;
    bool suspended;
    enum phy_state state;
    u32 dev_flags;
    phy_interface_t interface;
    int addr;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
    int link;
    u32 interrupts;
    u32 supported;
    u32 advertising;
    u32 lp_advertising;
    int autoneg;
    int link_timeout;
    int irq;
    void *priv;
    struct work_struct phy_queue;
    struct delayed_work state_queue;
    atomic_t irq_disable;
    struct mutex lock; /* state, link fields and driver calls */
    struct net_device *attached_dev;
    void (*adjust_link)(struct net_device *dev);
};
#define to_phy_device(d) container_of(d, struct phy_device, dev)

struct phy_driver {
    u32 phy_id;
    const char *name;
    unsigned int phy_id_mask;
    u32 features;
    u32 flags;
    const void *driver_data;
    int (*soft_reset)(struct phy_device *phydev);
    int (*config_init)(struct phy_device *phydev);
    int (*probe)(struct phy_device *phydev);
    int (*suspend)(struct phy_device *phydev);
    int (*resume)(struct phy_device *phydev);
    int (*config_aneg)(struct phy_device *phydev);
    int (*aneg_done)(struct phy_device *phydev);
    int (*read_status)(struct phy_device *phydev);
    int (*ack_interrupt)(struct phy_device *phydev);
    int (*config_intr)(struct phy_device *phydev);
    int (*did_interrupt)(struct phy_device *phydev);
    void (*remove)(struct phy_device *phydev);
    int (*match_phy_device)(struct phy_device *phydev);
    int (*ts_info)(struct phy_device *phydev, void *ti);
    int (*hwtstamp)(struct phy_device *phydev, struct ifreq *ifr);
    bool (*rxtstamp)(struct phy_device *dev, struct sk_buff *skb, int type);
    void (*txtstamp)(struct phy_device *dev, struct sk_buff *skb, int type);
    int (*set_wol)(struct phy_device *dev, struct ethtool_wolinfo *wol);
    void (*get_wol)(struct phy_device *dev, struct ethtool_wolinfo *wol);
    void (*link_change_notify)(struct phy_device *dev);
    int (*read_mmd_indirect)(struct phy_device *dev, int ptrad, int devnum, int regnum);
    void (*write_mmd_indirect)(struct phy_device *dev, int ptrad, int devnum, int regnum, u32 val);
    int (*module_info)(struct phy_device *dev, void *modinfo);
    int (*module_eeprom)(struct phy_device *dev, void *ee, u8 *data);
    struct device_driver driver;
};
#define to_phy_driver(d) container_of(d, struct phy_driver, driver)

struct phy_fixup {
    struct list_head list;
    char bus_id[20];
    u32 phy_uid;
    u32 phy_uid_mask;
    int (*run)(struct phy_device *phydev);
};

/* The link values of an emulated fixed-link PHY. */
struct fixed_phy_status {
    int link;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
};

/* MII ioctl request data. */
struct mii_ioctl_data {
    u16 phy_id;
    u16 reg_num;
    u16 val_in;
    u16 val_out;
};
/* The MII data lies in an interface request's union, behind its 16-byte
 * interface name. */
static inline struct mii_ioctl_data *if_mii(struct ifreq *rq)
{
    return (struct mii_ioctl_data *)((char *)rq + 16);
}
#define SIOCGMIIPHY 0x8947
#define SIOCGMIIREG 0x8948
#define SIOCSMIIREG 0x8949
#define SIOCSHWTSTAMP 0x89b0

__BEGIN_C
extern struct bus_type mdio_bus_type;
extern struct class_ mdio_bus_class;
extern struct phy_driver genphy_driver[2];

struct mii_bus *mdiobus_alloc_size(size_t size);
static inline struct mii_bus *mdiobus_alloc(void) { return mdiobus_alloc_size(0); }
[[nodiscard]] int mdiobus_register(struct mii_bus *bus);
void mdiobus_unregister(struct mii_bus *bus);
void mdiobus_free(struct mii_bus *bus);
struct mii_bus *devm_mdiobus_alloc_size(struct device *dev, int sizeof_priv);
void devm_mdiobus_free(struct device *dev, struct mii_bus *bus);
struct phy_device *mdiobus_scan(struct mii_bus *bus, int addr);
int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum);
int mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val);
struct phy_device *phy_find_first(struct mii_bus *bus);

struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45);
struct phy_device *phy_device_create(struct mii_bus *bus, int addr, int phy_id, bool is_c45,
                                     struct phy_c45_device_ids *c45_ids);
[[nodiscard]] int phy_device_register(struct phy_device *phy);
void phy_device_free(struct phy_device *phydev);
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *));
int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *));
int phy_register_fixup_for_id(const char *bus_id, int (*run)(struct phy_device *));
int phy_scan_fixups(struct phy_device *phydev);
int phy_driver_register(struct phy_driver *new_driver);
int phy_drivers_register(struct phy_driver *new_driver, int n);
void phy_driver_unregister(struct phy_driver *drv);
void phy_drivers_unregister(struct phy_driver *drv, int n);
int phy_init_hw(struct phy_device *phydev);
int phy_attach_direct(struct net_device *dev, struct phy_device *phydev, u32 flags,
                      phy_interface_t interface);
struct phy_device *phy_attach(struct net_device *dev, const char *bus_id, phy_interface_t interface);
int phy_connect_direct(struct net_device *dev, struct phy_device *phydev,
                       void (*handler)(struct net_device *), phy_interface_t interface);
struct phy_device *phy_connect(struct net_device *dev, const char *bus_id,
                               void (*handler)(struct net_device *), phy_interface_t interface);
void phy_detach(struct phy_device *phydev);
void phy_disconnect(struct phy_device *phydev);
int phy_suspend(struct phy_device *phydev);
int phy_resume(struct phy_device *phydev);
const char *phy_modes(phy_interface_t interface);

int genphy_soft_reset(struct phy_device *phydev);
int genphy_config_init(struct phy_device *phydev);
int genphy_config_aneg(struct phy_device *phydev);
int genphy_restart_aneg(struct phy_device *phydev);
int genphy_setup_forced(struct phy_device *phydev);
int genphy_aneg_done(struct phy_device *phydev);
int genphy_update_link(struct phy_device *phydev);
int genphy_read_status(struct phy_device *phydev);
int genphy_suspend(struct phy_device *phydev);
int genphy_resume(struct phy_device *phydev);
int phy_read_mmd_indirect(struct phy_device *phydev, int prtad, int devad, int addr);
void phy_write_mmd_indirect(struct phy_device *phydev, int prtad, int devad, int addr, u32 data);

void phy_start(struct phy_device *phydev);
void phy_stop(struct phy_device *phydev);
void phy_start_machine(struct phy_device *phydev);
void phy_stop_machine(struct phy_device *phydev);
int phy_start_aneg(struct phy_device *phydev);
void phy_print_status(struct phy_device *phydev);
void phy_mac_interrupt(struct phy_device *phydev, int new_link);
int phy_start_interrupts(struct phy_device *phydev);
int phy_stop_interrupts(struct phy_device *phydev);
int phy_ethtool_gset(struct phy_device *phydev, struct ethtool_cmd *cmd);
int phy_ethtool_sset(struct phy_device *phydev, struct ethtool_cmd *cmd);
int phy_mii_ioctl(struct phy_device *phydev, struct ifreq *ifr, int cmd);
int phy_ethtool_set_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol);
void phy_ethtool_get_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol);
struct ethtool_eee;
int phy_init_eee(struct phy_device *phydev, bool clk_stop_enable);
int phy_get_eee_err(struct phy_device *phydev);
int phy_ethtool_get_eee(struct phy_device *phydev, struct ethtool_eee *data);
int phy_ethtool_set_eee(struct phy_device *phydev, struct ethtool_eee *data);
void phy_state_machine(struct work_struct *work);
void phy_change(struct work_struct *work);

struct phy_device *fixed_phy_register(unsigned int irq, struct fixed_phy_status *status, void *np);
int fixed_phy_add(unsigned int irq, int phy_addr, struct fixed_phy_status *status);
void fixed_phy_del(int phy_addr);
int fixed_phy_set_link_update(struct phy_device *phydev,
                              int (*link_update)(struct net_device *, struct fixed_phy_status *));
int fixed_phy_update_state(struct phy_device *phydev, const struct fixed_phy_status *status,
                           const struct fixed_phy_status *changed);
__END_C

static inline int phy_read(struct phy_device *phydev, u32 regnum)
{
    return mdiobus_read(phydev->bus, phydev->addr, regnum);
}
static inline int phy_write(struct phy_device *phydev, u32 regnum, u16 val)
{
    return mdiobus_write(phydev->bus, phydev->addr, regnum, val);
}
static inline bool phy_is_internal(struct phy_device *phydev) { return phydev->is_internal; }
static inline bool phy_interrupt_is_valid(struct phy_device *phydev)
{
    return phydev->irq != PHY_POLL && phydev->irq != PHY_IGNORE_INTERRUPT;
}
