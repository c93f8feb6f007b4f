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
#define ETHTOOL_GREGS 0x00000004
#define ETHTOOL_GEEPROM 0x0000000b
#define ETHTOOL_SEEPROM 0x0000000c
#define ETHTOOL_GRINGPARAM 0x00000010
#define ETHTOOL_SRINGPARAM 0x00000011
#define ETHTOOL_GPAUSEPARAM 0x00000012
#define ETHTOOL_SPAUSEPARAM 0x00000013
#define ETHTOOL_GRXCSUM 0x00000014
#define ETHTOOL_SRXCSUM 0x00000015
#define ETHTOOL_GTXCSUM 0x00000016
#define ETHTOOL_STXCSUM 0x00000017
#define ETHTOOL_GSG 0x00000018
#define ETHTOOL_SSG 0x00000019
#define ETHTOOL_TEST 0x0000001a
#define ETHTOOL_PHYS_ID 0x0000001c
#define ETHTOOL_GTSO 0x0000001e
#define ETHTOOL_STSO 0x0000001f
#define ETHTOOL_GPERMADDR 0x00000020
#define ETHTOOL_GUFO 0x00000021
#define ETHTOOL_SUFO 0x00000022
#define ETHTOOL_GGSO 0x00000023
#define ETHTOOL_SGSO 0x00000024
#define ETHTOOL_GFLAGS 0x00000025
#define ETHTOOL_SFLAGS 0x00000026
#define ETHTOOL_GPFLAGS 0x00000027
#define ETHTOOL_SPFLAGS 0x00000028
#define ETHTOOL_GRXFH 0x00000029
#define ETHTOOL_SRXFH 0x0000002a
#define ETHTOOL_GGRO 0x0000002b
#define ETHTOOL_SGRO 0x0000002c
#define ETHTOOL_GRXRINGS 0x0000002d
#define ETHTOOL_GRXCLSRLCNT 0x0000002e
#define ETHTOOL_GRXCLSRULE 0x0000002f
#define ETHTOOL_GRXCLSRLALL 0x00000030
#define ETHTOOL_SRXCLSRLDEL 0x00000031
#define ETHTOOL_SRXCLSRLINS 0x00000032
#define ETHTOOL_FLASHDEV 0x00000033
#define ETHTOOL_RESET 0x00000034
#define ETHTOOL_GRXFHINDIR 0x00000038
#define ETHTOOL_SRXFHINDIR 0x00000039
#define ETHTOOL_GCHANNELS 0x0000003c
#define ETHTOOL_SCHANNELS 0x0000003d
#define ETHTOOL_SET_DUMP 0x0000003e
#define ETHTOOL_GET_DUMP_FLAG 0x0000003f
#define ETHTOOL_GET_DUMP_DATA 0x00000040
#define ETHTOOL_GET_TS_INFO 0x00000041
#define ETHTOOL_GMODULEINFO 0x00000042
#define ETHTOOL_GMODULEEEPROM 0x00000043
#define ETHTOOL_GEEE 0x00000044
#define ETHTOOL_SEEE 0x00000045
#define ETHTOOL_GRSSH 0x00000046
#define ETHTOOL_SRSSH 0x00000047
#define ETHTOOL_GTUNABLE 0x00000048
#define ETHTOOL_STUNABLE 0x00000049

/* legacy flag word of the flags commands */
#define ETH_FLAG_TXVLAN 0x00000080
#define ETH_FLAG_RXVLAN 0x00000100
#define ETH_FLAG_LRO 0x00008000
#define ETH_FLAG_NTUPLE 0x08000000
#define ETH_FLAG_RXHASH 0x10000000

#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffff
#define ETHTOOL_FLASH_MAX_FILENAME 128

#define ETH_GSTRING_LEN 32
#define ETH_SS_TEST 0
#define ETH_SS_STATS 1
#define ETH_SS_PRIV_FLAGS 2
#define ETH_SS_FEATURES 4
#define ETH_SS_RSS_HASH_FUNCS 5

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

struct ethtool_regs {
    __u32 cmd;
    __u32 version;
    __u32 len;
    __u8 data[];
};
__uapi_check(sizeof(struct ethtool_regs) == 12);

struct ethtool_eeprom {
    __u32 cmd;
    __u32 magic;
    __u32 offset;
    __u32 len;
    __u8 data[];
};
__uapi_check(sizeof(struct ethtool_eeprom) == 16);

struct ethtool_ringparam {
    __u32 cmd;
    __u32 rx_max_pending;
    __u32 rx_mini_max_pending;
    __u32 rx_jumbo_max_pending;
    __u32 tx_max_pending;
    __u32 rx_pending;
    __u32 rx_mini_pending;
    __u32 rx_jumbo_pending;
    __u32 tx_pending;
};
__uapi_check(sizeof(struct ethtool_ringparam) == 36);

struct ethtool_pauseparam {
    __u32 cmd;
    __u32 autoneg;
    __u32 rx_pause;
    __u32 tx_pause;
};
__uapi_check(sizeof(struct ethtool_pauseparam) == 16);

struct ethtool_test {
    __u32 cmd;
    __u32 flags;
    __u32 reserved;
    __u32 len;
    __u64 data[];
};
__uapi_check(sizeof(struct ethtool_test) == 16);

struct ethtool_perm_addr {
    __u32 cmd;
    __u32 size;
    __u8 data[];
};
__uapi_check(sizeof(struct ethtool_perm_addr) == 8);

/* flow classification: the rule specification is the driver's */
struct ethtool_rxnfc {
    __u32 cmd;
    __u32 flow_type;
    __u64 data;
    __u8 fs[168];
    __u32 rule_cnt;
    __u32 rule_locs[];
};
__uapi_check(sizeof(struct ethtool_rxnfc) == 192);
__uapi_check(__builtin_offsetof(struct ethtool_rxnfc, data) == 8);
__uapi_check(__builtin_offsetof(struct ethtool_rxnfc, rule_cnt) == 184);
__uapi_check(__builtin_offsetof(struct ethtool_rxnfc, rule_locs) == 188);

struct ethtool_flash {
    __u32 cmd;
    __u32 region;
    char data[ETHTOOL_FLASH_MAX_FILENAME];
};
__uapi_check(sizeof(struct ethtool_flash) == 136);

struct ethtool_sset_info {
    __u32 cmd;
    __u32 reserved;
    __u64 sset_mask;
    __u32 data[];
};
__uapi_check(sizeof(struct ethtool_sset_info) == 16);

struct ethtool_rxfh_indir {
    __u32 cmd;
    __u32 size;
    __u32 ring_index[];
};
__uapi_check(sizeof(struct ethtool_rxfh_indir) == 8);

struct ethtool_rxfh {
    __u32 cmd;
    __u32 rss_context;
    __u32 indir_size;
    __u32 key_size;
    __u8 hfunc;
    __u8 rsvd8[3];
    __u32 rsvd32;
    __u32 rss_config[];
};
__uapi_check(sizeof(struct ethtool_rxfh) == 24);
__uapi_check(__builtin_offsetof(struct ethtool_rxfh, hfunc) == 16);

struct ethtool_get_features_block {
    __u32 available;
    __u32 requested;
    __u32 active;
    __u32 never_changed;
};
struct ethtool_gfeatures {
    __u32 cmd;
    __u32 size;
    struct ethtool_get_features_block features[];
};
__uapi_check(sizeof(struct ethtool_gfeatures) == 8);
__uapi_check(sizeof(struct ethtool_get_features_block) == 16);

struct ethtool_set_features_block {
    __u32 valid;
    __u32 requested;
};
struct ethtool_sfeatures {
    __u32 cmd;
    __u32 size;
    struct ethtool_set_features_block features[];
};
__uapi_check(sizeof(struct ethtool_sfeatures) == 8);

/* the set-features result bits */
#define ETHTOOL_F_UNSUPPORTED 0x1
#define ETHTOOL_F_WISH 0x2

struct ethtool_channels {
    __u32 cmd;
    __u32 max_rx;
    __u32 max_tx;
    __u32 max_other;
    __u32 max_combined;
    __u32 rx_count;
    __u32 tx_count;
    __u32 other_count;
    __u32 combined_count;
};
__uapi_check(sizeof(struct ethtool_channels) == 36);

struct ethtool_dump {
    __u32 cmd;
    __u32 version;
    __u32 flag;
    __u32 len;
    __u8 data[];
};
__uapi_check(sizeof(struct ethtool_dump) == 16);

struct ethtool_ts_info {
    __u32 cmd;
    __u32 so_timestamping;
    __s32 phc_index;
    __u32 tx_types;
    __u32 tx_reserved[3];
    __u32 rx_filters;
    __u32 rx_reserved[3];
};
__uapi_check(sizeof(struct ethtool_ts_info) == 44);

struct ethtool_modinfo {
    __u32 cmd;
    __u32 type;
    __u32 eeprom_len;
    __u32 reserved[8];
};
__uapi_check(sizeof(struct ethtool_modinfo) == 44);

struct ethtool_eee {
    __u32 cmd;
    __u32 supported;
    __u32 advertised;
    __u32 lp_advertised;
    __u32 eee_active;
    __u32 eee_enabled;
    __u32 tx_lpi_enabled;
    __u32 tx_lpi_timer;
    __u32 reserved[2];
};
__uapi_check(sizeof(struct ethtool_eee) == 40);

struct ethtool_tunable {
    __u32 cmd;
    __u32 id;
    __u32 type_id;
    __u32 len;
    __u8 data[];
};
__uapi_check(sizeof(struct ethtool_tunable) == 16);
#define ETHTOOL_RX_COPYBREAK 1
#define ETHTOOL_TX_COPYBREAK 2
#define ETHTOOL_TUNABLE_U32 3

#endif
