/* The drivers' ethtool operations and the generic helpers. */
#pragma once

#include <uapi/asm/ethtool.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct net;
struct ifreq;

struct net_device;
struct ethtool_regs;
struct ethtool_eeprom;
struct ethtool_ringparam;
struct ethtool_pauseparam;
struct ethtool_test;
struct ethtool_rxnfc;
struct ethtool_flash;
struct ethtool_channels;
struct ethtool_dump;
struct ethtool_ts_info;
struct ethtool_modinfo;
struct ethtool_eee;
struct ethtool_tunable;

enum ethtool_phys_id_state { ETHTOOL_ID_INACTIVE, ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF };

struct ethtool_ops {
    int (*get_settings)(struct net_device *, struct ethtool_cmd *);
    int (*set_settings)(struct net_device *, struct ethtool_cmd *);
    void (*get_drvinfo)(struct net_device *, struct ethtool_drvinfo *);
    int (*get_regs_len)(struct net_device *);
    void (*get_regs)(struct net_device *, struct ethtool_regs *, void *);
    void (*get_wol)(struct net_device *, struct ethtool_wolinfo *);
    int (*set_wol)(struct net_device *, struct ethtool_wolinfo *);
    u32 (*get_msglevel)(struct net_device *);
    void (*set_msglevel)(struct net_device *, u32);
    int (*nway_reset)(struct net_device *);
    u32 (*get_link)(struct net_device *);
    int (*get_eeprom_len)(struct net_device *);
    int (*get_eeprom)(struct net_device *, struct ethtool_eeprom *, u8 *);
    int (*set_eeprom)(struct net_device *, struct ethtool_eeprom *, u8 *);
    int (*get_coalesce)(struct net_device *, struct ethtool_coalesce *);
    int (*set_coalesce)(struct net_device *, struct ethtool_coalesce *);
    void (*get_ringparam)(struct net_device *, struct ethtool_ringparam *);
    int (*set_ringparam)(struct net_device *, struct ethtool_ringparam *);
    void (*get_pause)(struct net_device *, struct ethtool_pauseparam *);
    int (*set_pause)(struct net_device *, struct ethtool_pauseparam *);
    void (*run_self_test)(struct net_device *, struct ethtool_test *, u64 *);
    void (*get_strings)(struct net_device *, u32 stringset, u8 *);
    int (*identify)(struct net_device *, enum ethtool_phys_id_state);
    void (*get_ethtool_stats)(struct net_device *, struct ethtool_stats *, u64 *);
    int (*begin)(struct net_device *);
    void (*complete)(struct net_device *);
    u32 (*get_private_flags)(struct net_device *);
    int (*set_private_flags)(struct net_device *, u32);
    int (*get_sset_count)(struct net_device *, int);
    int (*get_rxnfc)(struct net_device *, struct ethtool_rxnfc *, u32 *rule_locs);
    int (*set_rxnfc)(struct net_device *, struct ethtool_rxnfc *);
    int (*flash_device)(struct net_device *, struct ethtool_flash *);
    int (*reset_parts)(struct net_device *, u32 *);
    u32 (*get_rss_key_size)(struct net_device *);
    u32 (*get_rss_table_size)(struct net_device *);
    int (*get_rxfh)(struct net_device *, u32 *indir, u8 *key, u8 *hfunc);
    int (*set_rxfh)(struct net_device *, const u32 *indir, const u8 *key, const u8 hfunc);
    void (*get_channels)(struct net_device *, struct ethtool_channels *);
    int (*set_channels)(struct net_device *, struct ethtool_channels *);
    int (*get_dump_info)(struct net_device *, struct ethtool_dump *);
    int (*get_dump_contents)(struct net_device *, struct ethtool_dump *, void *);
    int (*set_dump_level)(struct net_device *, struct ethtool_dump *);
    int (*get_ts_info)(struct net_device *, struct ethtool_ts_info *);
    int (*get_module_info)(struct net_device *, struct ethtool_modinfo *);
    int (*get_module_eeprom)(struct net_device *, struct ethtool_eeprom *, u8 *);
    int (*get_eee)(struct net_device *, struct ethtool_eee *);
    int (*set_eee)(struct net_device *, struct ethtool_eee *);
    int (*get_tunable_value)(struct net_device *, const struct ethtool_tunable *, void *);
    int (*set_tunable_value)(struct net_device *, const struct ethtool_tunable *, const void *);
};

__BEGIN_C
u32 ethtool_op_get_link(struct net_device *dev);
int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd);
int dev_ethtool(struct net *net, struct ifreq *ifr);
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);
#define NETDEV_RSS_KEY_LEN 52
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];  // all zeros until a driver first asks for it
void netdev_rss_key_fill(void *buffer, size_t len);
extern const char netdev_features_strings[45][32];
extern const struct ethtool_ops default_ethtool_ops;
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);
void netdev_features_change(struct net_device *dev);
extern const char rss_hash_func_strings[2][32];
__END_C
