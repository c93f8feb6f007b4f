/* The GENET Ethernet controller driver: registers, rings and the driver
 * state shared by its files. */
#pragma once

#include <asm/io.h>
#include <asm/rov7aze.h>
#include <vexlo/clk.h>
#include <vexlo/ethtool.h>
#include <vexlo/netdevice.h>
#include <vexlo/phy.h>
#include <vexlo/pm.h>
#include <vexlo/platform_device.h>
#include <vexlo/spinlock.h>
#include <vexlo/vivgenet_pdata.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

__BEGIN_C
void *devm_ioremap_resource(struct device *dev, struct resource *res);
void udelay(unsigned long usecs);
__END_C

static inline void mdelay(unsigned int ms)
{
    while (ms--)
        udelay(1000);
}

enum vivgenet_version { GENET_V1 = 1, GENET_V2, GENET_V3, GENET_V4 };

#define GENET_HAS_40BITS (1 << 0)
#define GENET_HAS_EXT (1 << 1)
#define GENET_HAS_MDIO_INTR (1 << 2)
#define GENET_HAS_MOCA_LINK_DET (1 << 3)

struct vivgenet_hw_params {
    u8 tx_queues;
    u8 tx_bds_per_q;
    u8 rx_queues;
    u8 rx_bds_per_q;
    u8 bp_in_en_shift;
    u32 bp_in_mask;
    u8 hfb_filter_cnt;
    u16 hfb_filter_size;
    u8 qtag_mask;
    u16 tbuf_offset;
    u32 hfb_offset;
    u32 hfb_reg_offset;
    u32 rdma_offset;
    u32 tdma_offset;
    u32 words_per_bd;
    u32 flags;
};

/* Register blocks. */
#define SYS_OFF 0x000
#define GENET_EXT_OFF 0x080
#define GENET_INTRL2_0_OFF 0x200
#define GENET_INTRL2_1_OFF 0x240
#define GENET_RBUF_OFF 0x300
#define GENET_UMAC_OFF 0x800

#define SYS_REV_CTRL 0x00
#define SYS_PORT_CTRL 0x04
#define SYS_RBUF_FLUSH_CTRL 0x08
#define PORT_MODE_INT_EPHY 0
#define PORT_MODE_INT_GPHY 1
#define PORT_MODE_EXT_EPHY 2
#define PORT_MODE_EXT_GPHY 3
#define PORT_MODE_EXT_RVMII_25 (4 | (1 << 4))
#define PORT_MODE_EXT_RVMII_50 4
#define LED_ACT_SOURCE_MAC (1 << 9)

#define EXT_EXT_PWR_MGMT 0x00
#define EXT_PWR_DOWN_BIAS (1 << 0)
#define EXT_PWR_DOWN_DLL (1 << 1)
#define EXT_PWR_DOWN_PHY (1 << 2)
#define EXT_PWR_DN_EN_LD (1 << 3)
#define EXT_ENERGY_DET_MASK (1 << 12)
#define EXT_RGMII_OOB_CTRL 0x0c
#define RGMII_LINK (1 << 4)
#define OOB_DISABLE (1 << 5)
#define RGMII_MODE_EN (1 << 6)
#define ID_MODE_DIS (1 << 16)
#define EXT_GPHY_CTRL 0x1c

#define INTRL2_CPU_STAT 0x00
#define INTRL2_CPU_SET 0x04
#define INTRL2_CPU_CLEAR 0x08
#define INTRL2_CPU_MASK_STATUS 0x0c
#define INTRL2_CPU_MASK_SET 0x10
#define INTRL2_CPU_MASK_CLEAR 0x14

#define UMAC_IRQ_PHY_DET_R (1 << 2)
#define UMAC_IRQ_PHY_DET_F (1 << 3)
#define UMAC_IRQ_LINK_UP (1 << 4)
#define UMAC_IRQ_LINK_DOWN (1 << 5)
#define UMAC_IRQ_HFB_SM (1 << 10)
#define UMAC_IRQ_HFB_MM (1 << 11)
#define UMAC_IRQ_MPD_R (1 << 12)
#define UMAC_IRQ_RXDMA_BDONE (1 << 13)
#define UMAC_IRQ_TXDMA_BDONE (1 << 16)
#define UMAC_IRQ_MDIO_DONE (1 << 23)
#define UMAC_IRQ_MDIO_ERROR (1 << 24)

#define RBUF_CTRL 0x00
#define RBUF_64B_EN (1 << 0)
#define RBUF_ALIGN_2B (1 << 1)
#define RBUF_FLUSH_CTRL_V1 0x04
#define RBUF_STATUS 0x0c
#define RBUF_STATUS_WOL (1 << 0)
#define RBUF_CHK_CTRL 0x14
#define RBUF_RXCHK_EN (1 << 0)
#define RBUF_SKIP_FCS (1 << 4)
#define RBUF_TBUF_SIZE_CTRL 0xb4

#define TBUF_CTRL 0x00
#define TBUF_BP_MC 0x0c

#define UMAC_CMD 0x008
#define CMD_TX_EN (1 << 0)
#define CMD_RX_EN (1 << 1)
#define CMD_SPEED_SHIFT 2
#define CMD_SPEED_MASK 3
#define CMD_PROMISC (1 << 4)
#define CMD_CRC_FWD (1 << 6)
#define CMD_RX_PAUSE_IGNORE (1 << 8)
#define CMD_HD_EN (1 << 10)
#define CMD_SW_RESET (1 << 13)
#define CMD_TX_PAUSE_IGNORE (1 << 28)
#define UMAC_MAC0 0x00c
#define UMAC_MAC1 0x010
#define UMAC_MAX_FRAME_LEN 0x014
#define UMAC_TX_FLUSH 0x334
#define UMAC_MIB_START 0x400
#define UMAC_MIB_CTRL 0x580
#define MIB_RESET_RX (1 << 0)
#define MIB_RESET_RUNT (1 << 1)
#define MIB_RESET_TX (1 << 2)
#define MDIO_CMD 0x614
#define MDIO_START_BUSY (1 << 29)
#define MDIO_READ_FAIL (1 << 28)
#define MDIO_RD (2 << 26)
#define MDIO_WR (1 << 26)
#define MDIO_PMD_SHIFT 21
#define MDIO_REG_SHIFT 16
#define UMAC_RBUF_OVFL_CNT 0x61c
#define UMAC_MPD_CTRL 0x620
#define MPD_EN (1 << 0)
#define MPD_PW_EN (1 << 27)
#define UMAC_MPD_PW_MS 0x624
#define UMAC_MPD_PW_LS 0x628
#define UMAC_RBUF_ERR_CNT 0x634
#define UMAC_MDF_ERR_CNT 0x638
#define UMAC_MDF_CTRL 0x650
#define UMAC_MDF_ADDR 0x654

#define DMA_EN (1 << 0)
#define DMA_RING_BUF_EN_SHIFT 1
#define DMA_DISABLED (1 << 0)
#define DMA_ARBITER_SP 2
#define DMA_MAX_BURST_LENGTH 16
#define DMA_PRIO_REG_SHIFT 5
#define DMA_RING_SIZE_SHIFT 16
#define DMA_BUFLENGTH_MASK 0x0fff
#define DMA_FC_THRESH_LO 5
#define DMA_FC_THRESH_HI 16
#define DMA_TIMEOUT_MASK 0xffff
#define DMA_INTR_THRESHOLD_MASK 0x01ff
#define DMA_P_INDEX_MASK 0xffff
#define DMA_P_INDEX_DISCARD_CNT_SHIFT 16
#define DMA_P_INDEX_DISCARD_CNT_MASK 0xffff

#define DMA_SOP (1 << 13)
#define DMA_EOP (1 << 14)
#define DMA_TX_DO_CSUM (1 << 4)
#define DMA_TX_APPEND_CRC (1 << 6)
#define DMA_TX_QTAG_SHIFT 7
#define DMA_RX_OV (1 << 0)
#define DMA_RX_CRC_ERROR (1 << 1)
#define DMA_RX_RXER (1 << 2)
#define DMA_RX_NO (1 << 3)
#define DMA_RX_LG (1 << 4)
#define DMA_RX_MULT (1 << 5)
#define DMA_BUFLENGTH_SHIFT 16

#define TOTAL_DESC 256
#define DESC_INDEX 16
#define RX_BUF_LENGTH 2048
#define SKB_ALIGNMENT 32
#define ENET_MAX_MTU_SIZE 1536
#define ENET_BRCM_TAG_LEN 6
#define ENET_PAD 8
#define GENET_TX_RING_COUNT 16
#define GENET_RX_RING_COUNT 16
#define STATUS_BLOCK_LEN 64
#define GENET_TSB_MIN 18 /* free descriptors the transmit path keeps */
#define DMA_DESC_LENGTH_STATUS 0x00
#define DMA_DESC_ADDRESS_LO 0x04
#define TX_DESC_STATUS_WORD12 48
#define STATUS_TX_CSUM_LV (1u << 31)
#define STATUS_TX_CSUM_PROTO_UDP (1u << 15)
#define STATUS_TX_CSUM_START_SHIFT 16

/* Ring register indexes. */
enum dma_ring_reg {
    TDMA_READ_PTR = 0,
    RDMA_WRITE_PTR = TDMA_READ_PTR,
    TDMA_READ_PTR_HI,
    RDMA_WRITE_PTR_HI = TDMA_READ_PTR_HI,
    TDMA_CONS_INDEX,
    RDMA_PROD_INDEX = TDMA_CONS_INDEX,
    TDMA_PROD_INDEX,
    RDMA_CONS_INDEX = TDMA_PROD_INDEX,
    DMA_RING_BUF_SIZE,
    DMA_START_ADDR,
    DMA_START_ADDR_HI,
    DMA_END_ADDR,
    DMA_END_ADDR_HI,
    DMA_MBUF_DONE_THRESH,
    TDMA_FLOW_PERIOD,
    RDMA_XON_XOFF_THRESH = TDMA_FLOW_PERIOD,
    TDMA_WRITE_PTR,
    RDMA_READ_PTR = TDMA_WRITE_PTR,
    TDMA_WRITE_PTR_HI,
    RDMA_READ_PTR_HI = TDMA_WRITE_PTR_HI,
    DMA_RING_REG_COUNT
};

enum dma_reg {
    DMA_RING_CFG = 0,
    DMA_CTRL,
    DMA_STATUS,
    DMA_SCB_BURST_SIZE,
    DMA_ARB_CTRL,
    DMA_PRIORITY_0,
    DMA_PRIORITY_1,
    DMA_PRIORITY_2,
    DMA_INDEX2RING_0,
    DMA_RING0_TIMEOUT = DMA_INDEX2RING_0 + 8,
    DMA_RING16_TIMEOUT = DMA_RING0_TIMEOUT + 16,
    DMA_REG_COUNT
};

struct enet_cb {
    struct sk_buff *skb;
    void *bd_addr;
    dma_addr_t dma_addr;
    u32 dma_len;
};

struct vivgenet_priv;

struct vivgenet_tx_ring {
    spinlock_t lock; /* the ring's pointers and counts, with interrupts off */
    struct napi_struct napi;
    unsigned int index;
    unsigned int queue;
    struct enet_cb *cbs;
    unsigned int size;
    unsigned int clean_ptr;
    unsigned int c_index;
    unsigned int free_bds;
    unsigned int write_ptr;
    unsigned int prod_index;
    unsigned int cb_ptr;
    unsigned int end_ptr;
    void (*int_enable)(struct vivgenet_tx_ring *);
    void (*int_disable)(struct vivgenet_tx_ring *);
    struct vivgenet_priv *priv;
};

struct vivgenet_rx_ring {
    struct napi_struct napi;
    unsigned int index;
    struct enet_cb *cbs;
    unsigned int size;
    unsigned int c_index;
    unsigned int read_ptr;
    unsigned int cb_ptr;
    unsigned int end_ptr;
    unsigned int old_discards;
    void (*int_enable)(struct vivgenet_rx_ring *);
    void (*int_disable)(struct vivgenet_rx_ring *);
    struct vivgenet_priv *priv;
};

/* Hardware counters copied from the MAC, and the driver's own. */
struct vivgenet_mib_counters {
    u32 rx[29];
    u32 tx[29];
    u32 runt[4];
    u32 rbuf_ovflow_cnt;
    u32 rbuf_err_cnt;
    u32 mdf_err_cnt;
    u32 alloc_rx_buff_failed;
    u32 rx_dma_failed;
    u32 tx_dma_failed;
};

enum vivgenet_power_mode { GENET_POWER_CABLE_SENSE = 0, GENET_POWER_PASSIVE, GENET_POWER_WOL_MAGIC };

struct vivgenet_priv {
    void *base;
    enum vivgenet_version version;
    struct net_device *dev;
    void *tx_bds;
    struct enet_cb *tx_cbs;
    unsigned int num_tx_bds;
    struct vivgenet_tx_ring tx_rings[DESC_INDEX + 1];
    void *rx_bds;
    struct enet_cb *rx_cbs;
    unsigned int num_rx_bds;
    unsigned int rx_buf_len;
    struct vivgenet_rx_ring rx_rings[DESC_INDEX + 1];
    const struct vivgenet_hw_params *hw_params;
    wait_queue_head_t wq;
    struct phy_device *phydev;
    struct device_node *phy_dn;
    struct mii_bus *mii_bus;
    u16 gphy_rev;
    phy_interface_t phy_interface;
    int phy_addr;
    int ext_phy;
    int internal_phy;
    int old_link;
    int old_speed;
    int old_duplex;
    int old_pause;
    struct work_struct vivgenet_irq_work;
    int irq0;
    int irq1;
    int wol_irq;
    unsigned int irq0_stat;
    unsigned int irq1_stat;
    bool desc_64b_en;
    bool desc_rxchk_en;
    bool crc_fwd_en;
    unsigned int dma_rx_chk_bit;
    u32 msg_enable;
    struct clk *clk;
    struct clk *clk_wol;
    int clk_on; /* how often the main clock is enabled: registers answer only while it runs */
    struct platform_device *pdev;
    u32 wolopts;
    struct vivgenet_mib_counters mib;
};

/* Message-level bits. */
#define NETIF_MSG_DRV 0x0001
#define NETIF_MSG_PROBE 0x0002
#define NETIF_MSG_LINK 0x0004
#define NETIF_MSG_RX_ERR 0x0040
#define NETIF_MSG_TX_ERR 0x0080
#define NETIF_MSG_RX_STATUS 0x0800
#define NETIF_MSG_WOL 0x4000

static inline u32 genet_readl(void *a) { return readl(a); }
static inline void genet_writel(u32 v, void *a) { writel(v, a); }

#define GENET_IO(name, off)                                                                     \
    static inline u32 vivgenet_##name##_readl(struct vivgenet_priv *priv, u32 o)               \
    {                                                                                           \
        return genet_readl((char *)priv->base + (off) + o);                                    \
    }                                                                                           \
    static inline void vivgenet_##name##_writel(struct vivgenet_priv *priv, u32 v, u32 o)      \
    {                                                                                           \
        genet_writel(v, (char *)priv->base + (off) + o);                                       \
    }
GENET_IO(sys, SYS_OFF)
GENET_IO(ext, GENET_EXT_OFF)
GENET_IO(umac, GENET_UMAC_OFF)
GENET_IO(rbuf, GENET_RBUF_OFF)
GENET_IO(intrl2_0, GENET_INTRL2_0_OFF)
GENET_IO(intrl2_1, GENET_INTRL2_1_OFF)
GENET_IO(tbuf, priv->hw_params->tbuf_offset)
GENET_IO(hfb, priv->hw_params->hfb_offset)
GENET_IO(hfb_reg, priv->hw_params->hfb_reg_offset)
#undef GENET_IO

#define GENET_IS_V1(p) ((p)->version == GENET_V1)
#define GENET_IS_V2(p) ((p)->version == GENET_V2)
#define GENET_IS_V3(p) ((p)->version == GENET_V3)
#define GENET_IS_V4(p) ((p)->version == GENET_V4)

static inline bool vivgenet_has_ext(struct vivgenet_priv *priv)
{
    return priv->hw_params->flags & GENET_HAS_EXT;
}

__BEGIN_C
/* The MDIO bus and PHY modes. */
int vivgenet_mii_init(struct net_device *dev);
int vivgenet_mii_config(struct net_device *dev);
int vivgenet_mii_probe(struct net_device *dev);
void vivgenet_mii_exit(struct net_device *dev);
void vivgenet_mii_reset(struct net_device *dev);
void vivgenet_phy_power_set(struct net_device *dev, bool enable);
void vivgenet_mii_setup(struct net_device *dev);

/* Wake-on-LAN and power management. */
void vivgenet_get_wol(struct net_device *dev, struct ethtool_wolinfo *wol);
int vivgenet_set_wol(struct net_device *dev, struct ethtool_wolinfo *wol);
int vivgenet_wol_power_down_cfg(struct vivgenet_priv *priv, enum vivgenet_power_mode mode);
void vivgenet_wol_power_up_cfg(struct vivgenet_priv *priv, enum vivgenet_power_mode mode);
extern struct rzd_wakeup_ops vivgenet_wakeup_ops;

/* Shared by the driver's files. */
void vivgenet_umac_reset(struct vivgenet_priv *priv);
void vivgenet_power_down(struct vivgenet_priv *priv, enum vivgenet_power_mode mode);
void vivgenet_power_up(struct vivgenet_priv *priv, enum vivgenet_power_mode mode);
int vivgenet_hfb_add_filter(struct vivgenet_priv *priv, const u32 *f_data, u32 f_length, u32 rx_queue);
__END_C
