/* ethtool command records: the device ioctl's argument, in the machine's
 * byte order. */
#ifndef _UAPI_ASM_ETHTOOL_H
#define _UAPI_ASM_ETHTOOL_H

#include <uapi/asm/types.h>

#define SIOCETHTOOL 0x8946

#define ETHTOOL_GSET 0x00000001
#define ETHTOOL_SSET 0x00000002
#define ETHTOOL_GDRVINFO 0x00000003
#define ETHTOOL_GWOL 0x00000005
#define ETHTOOL_SWOL 0x00000006
#define ETHTOOL_GMSGLVL 0x00000007
#define ETHTOOL_SMSGLVL 0x00000008
#define ETHTOOL_NWAY_RST 0x00000009
#define ETHTOOL_GLINK 0x0000000a
#define ETHTOOL_GCOALESCE 0x0000000e
#define ETHTOOL_SCOALESCE 0x0000000f
#define ETHTOOL_GSTRINGS 0x0000001b
#define ETHTOOL_GSTATS 0x0000001d
#define ETHTOOL_GSSET_INFO 0x00000037
#define ETHTOOL_GFEATURES 0x0000003a
#define ETHTOOL_SFEATURES 0x0000003b

#define ETH_GSTRING_LEN 32
#define ETH_SS_TEST 0
#define ETH_SS_STATS 1
#define ETH_SS_PRIV_FLAGS 2
#define ETH_SS_FEATURES 4

#define PORT_TP 0x00
#define PORT_MII 0x02
#define PORT_BNC 0x04
#define XCVR_INTERNAL 0x00
#define XCVR_EXTERNAL 0x01

#define WAKE_PHY (1 << 0)
#define WAKE_UCAST (1 << 1)
#define WAKE_MCAST (1 << 2)
#define WAKE_BCAST (1 << 3)
#define WAKE_ARP (1 << 4)
#define WAKE_MAGIC (1 << 5)
#define WAKE_MAGICSECURE (1 << 6)
#define SOPASS_MAX 6

struct ethtool_cmd {
    __u32 cmd;
    __u32 supported;
    __u32 advertising;
    __u16 speed;
    __u8 duplex;
    __u8 port;
    __u8 phy_address;
    __u8 transceiver;
    __u8 autoneg;
    __u8 mdio_support;
    __u32 maxtxpkt;
    __u32 maxrxpkt;
    __u16 speed_hi;
    __u8 eth_tp_mdix;
    __u8 eth_tp_mdix_ctrl;
    __u32 lp_advertising;
    __u32 reserved[2];
};
__uapi_check(sizeof(struct ethtool_cmd) == 44);
__uapi_check(__builtin_offsetof(struct ethtool_cmd, speed) == 12);
__uapi_check(__builtin_offsetof(struct ethtool_cmd, duplex) == 14);
__uapi_check(__builtin_offsetof(struct ethtool_cmd, speed_hi) == 28);
__uapi_check(__builtin_offsetof(struct ethtool_cmd, lp_advertising) == 32);

static inline __u32 ethtool_cmd_speed(const struct ethtool_cmd *ep)
{
    return ((__u32)ep->speed_hi << 16) | ep->speed;
}
static inline void ethtool_cmd_speed_set(struct ethtool_cmd *ep, __u32 speed)
{
    ep->speed = (__u16)speed;
    ep->speed_hi = (__u16)(speed >> 16);
}

struct ethtool_drvinfo {
    __u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    char erom_version[32];
    char reserved2[12];
    __u32 n_priv_flags;
    __u32 n_stats;
    __u32 testinfo_len;
    __u32 eedump_len;
    __u32 regdump_len;
};
__uapi_check(sizeof(struct ethtool_drvinfo) == 196);
__uapi_check(__builtin_offsetof(struct ethtool_drvinfo, bus_info) == 100);
__uapi_check(__builtin_offsetof(struct ethtool_drvinfo, n_stats) == 180);

struct ethtool_wolinfo {
    __u32 cmd;
    __u32 supported;
    __u32 wolopts;
    __u8 sopass[SOPASS_MAX];
};
__uapi_check(sizeof(struct ethtool_wolinfo) == 20);

struct ethtool_value {
    __u32 cmd;
    __u32 data;
};
__uapi_check(sizeof(struct ethtool_value) == 8);

struct ethtool_coalesce {
    __u32 cmd;
    __u32 rx_coalesce_usecs;
    __u32 rx_max_coalesced_frames;
    __u32 rx_coalesce_usecs_irq;
    __u32 rx_max_coalesced_frames_irq;
    __u32 tx_coalesce_usecs;
    __u32 tx_max_coalesced_frames;
    __u32 tx_coalesce_usecs_irq;
    __u32 tx_max_coalesced_frames_irq;
    __u32 stats_block_coalesce_usecs;
    __u32 use_adaptive_rx_coalesce;
    __u32 use_adaptive_tx_coalesce;
    __u32 pkt_rate_low;
    __u32 rx_coalesce_usecs_low;
    __u32 rx_max_coalesced_frames_low;
    __u32 tx_coalesce_usecs_low;
    __u32 tx_max_coalesced_frames_low;
    __u32 pkt_rate_high;
    __u32 rx_coalesce_usecs_high;
    __u32 rx_max_coalesced_frames_high;
    __u32 tx_coalesce_usecs_high;
    __u32 tx_max_coalesced_frames_high;
    __u32 rate_sample_interval;
};
__uapi_check(sizeof(struct ethtool_coalesce) == 92);

struct ethtool_gstrings {
    __u32 cmd;
    __u32 string_set;
    __u32 len;
    __u8 data[];
};
__uapi_check(sizeof(struct ethtool_gstrings) == 12);

struct ethtool_stats {
    __u32 cmd;
    __u32 n_stats;
    __u64 data[];
};
__uapi_check(sizeof(struct ethtool_stats) == 8);

#endif
