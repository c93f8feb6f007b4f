// The ethtool device ioctl: user programs query and set a network device's
// hardware through one command record, and the generic helpers drivers share.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/asm/in.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/ethtool.h>
#include <vexlo/jiffies.h>
#include <vexlo/netdevice.h>
#include <vexlo/phy.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];

namespace {

// The feature bits a user may name, and those that never change.
constexpr netdev_features_t never_changed_features = 0x3400;
constexpr netdev_features_t user_settable_features = ((netdev_features_t)1 << 45) - 1 - never_changed_features;
constexpr u32 feature_words = 2;
constexpr u32 legacy_flags_mask = ETH_FLAG_LRO | ETH_FLAG_RXVLAN | ETH_FLAG_TXVLAN | ETH_FLAG_NTUPLE | ETH_FLAG_RXHASH;
constexpr size_t rss_key_len = NETDEV_RSS_KEY_LEN;

bool netdev_rss_key_filled;
// One identify at a time in the whole system (it runs without RTNL).
bool identify_busy;

constexpr netdev_features_t bit(int n) { return (netdev_features_t)1 << n; }

// The features a legacy single-feature command reads or writes.
netdev_features_t single_feature_mask(u32 cmd)
{
    switch (cmd) {
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_SRXCSUM:
        return bit(34);
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_STXCSUM:
        return bit(1) | bit(3) | bit(4) | bit(30);
    case ETHTOOL_GSG:
    case ETHTOOL_SSG:
        return bit(0);
    case ETHTOOL_GTSO:
    case ETHTOOL_STSO:
        return bit(16) | bit(19) | bit(20);
    case ETHTOOL_GUFO:
    case ETHTOOL_SUFO:
        return bit(17);
    case ETHTOOL_GGSO:
    case ETHTOOL_SGSO:
        return bit(11);
    case ETHTOOL_GGRO:
    case ETHTOOL_SGRO:
        return bit(14);
    }
    return 0;
}

// Legacy flags and the feature bit each stands for.
struct legacy_flag {
    u32 flag;
    int feature;
};
constexpr legacy_flag legacy_flags[] = {
    {ETH_FLAG_LRO, 15}, {ETH_FLAG_RXVLAN, 8}, {ETH_FLAG_TXVLAN, 7}, {ETH_FLAG_NTUPLE, 32}, {ETH_FLAG_RXHASH, 33},
};

// Frees a kernel buffer when it goes out of scope.
struct kbuf {
    void *p = nullptr;
    kbuf() = default;
    explicit kbuf(void *q) : p(q) {}
    kbuf(const kbuf &) = delete;
    kbuf &operator=(const kbuf &) = delete;
    ~kbuf() { kfree(p); }
};

inline void *at(void *base, size_t off) { return static_cast<char *>(base) + off; }

int copy_in(void *to, const void *from, size_t n) { return copy_from_user(to, from, n) ? -EFAULT : 0; }
int copy_out(void *to, const void *from, size_t n) { return copy_to_user(to, from, n) ? -EFAULT : 0; }

int sset_count(struct net_device *dev, u32 set)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (set == ETH_SS_FEATURES)
        return 45;
    if (set == ETH_SS_RSS_HASH_FUNCS)
        return 2;
    if (ops->get_sset_count && ops->get_strings)
        return ops->get_sset_count(dev, (int)set);
    return -EOPNOTSUPP;
}

// The default spread of the indirection table over the receive rings.
// A device with no receive rings has nothing to spread over: refuse rather
// than divide by zero.
int default_indir(u32 *indir, u32 size, u32 rings)
{
    if (!rings)
        return -EINVAL;
    for (u32 i = 0; i < size; i++)
        indir[i] = i % rings;
    return 0;
}

}  // namespace

extern "C" {

const char netdev_features_strings[45][32] = {
    "tx-scatter-gather",       "tx-checksum-ipv4",      "",
    "tx-checksum-ip-generic",  "tx-checksum-ipv6",      "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert",  "rx-vlan-hw-parse",
    "rx-vlan-filter",          "vlan-challenged",       "tx-generic-segmentation",
    "tx-lockless",             "netns-local",           "rx-gro",
    "rx-lro",                  "tx-tcp-segmentation",   "tx-udp-fragmentation",
    "tx-gso-robust",           "tx-tcp-ecn-segmentation", "tx-tcp6-segmentation",
    "tx-fcoe-segmentation",    "tx-gre-segmentation",   "",
    "tx-ipip-segmentation",    "tx-sit-segmentation",   "tx-udp_tnl-segmentation",
    "",                        "",                      "tx-checksum-fcoe-crc",
    "tx-checksum-sctp",        "fcoe-mtu",              "rx-ntuple-filter",
    "rx-hashing",              "rx-checksum",           "tx-nocache-copy",
    "loopback",                "rx-fcs",                "rx-all",
    "tx-vlan-stag-hw-insert",  "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter",
    "l2-fwd-offload",          "busy-poll",             "hw-switch-offload",
};

const char rss_hash_func_strings[2][32] = {"toeplitz", "xor"};

// The operations of a device whose driver gives none: every slot empty.
const struct ethtool_ops default_ethtool_ops = {};

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
    if (dev->ethtool_ops == &default_ethtool_ops)
        dev->ethtool_ops = ops;
}

// The link a driver reports is the carrier.
u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
    info->so_timestamping = 0x1a;
    info->phc_index = -1;
    return 0;
}

void netdev_rss_key_fill(void *buffer, size_t len)
{
    BUG_ON(len > rss_key_len);
    if (!netdev_rss_key_filled) {
        get_random_bytes(netdev_rss_key, rss_key_len);
        netdev_rss_key_filled = true;
    }
    memcpy(buffer, netdev_rss_key, len);
}

// The features changed through ethtool are announced to the device's
// listeners.
void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

// The link settings of a device, for other parts of the system (called
// with the routing lock held).
int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_settings)
        return -EOPNOTSUPP;
    memset(cmd, 0, sizeof(*cmd));
    cmd->cmd = ETHTOOL_GSET;
    return dev->ethtool_ops->get_settings(dev, cmd);
}

u32 __ethtool_get_flags(struct net_device *dev)
{
    u32 flags = 0;
    for (const auto &f : legacy_flags)
        if (dev->features & bit(f.feature))
            flags |= f.flag;
    return flags;
}

int __ethtool_set_flags(struct net_device *dev, u32 data)
{
    if (data & ~legacy_flags_mask)
        return -EINVAL;
    netdev_features_t features = 0, mask = 0;
    for (const auto &f : legacy_flags) {
        mask |= bit(f.feature);
        if (data & f.flag)
            features |= bit(f.feature);
    }
    netdev_features_t changed = (features ^ dev->features) & mask;
    if (changed & ~dev->hw_features)
        return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
    __netdev_update_features(dev);
    return 0;
}

int ethtool_get_value(struct net_device *dev, void *useraddr, u32 cmd, u32 (*getter)(struct net_device *))
{
    struct ethtool_value edata = {cmd, getter(dev)};
    return copy_out(useraddr, &edata, sizeof(edata));
}

int ethtool_set_value(struct net_device *dev, void *useraddr, int (*setter)(struct net_device *, u32))
{
    struct ethtool_value edata;
    if (int err = copy_in(&edata, useraddr, sizeof(edata)))
        return err;
    return setter(dev, edata.data);
}

int ethtool_get_drvinfo(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    struct ethtool_drvinfo info = {};
    info.cmd = ETHTOOL_GDRVINFO;
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        strscpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
        strscpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->get_sset_count) {
        int rc = ops->get_sset_count(dev, ETH_SS_TEST);
        if (rc >= 0)
            info.testinfo_len = (u32)rc;
        rc = ops->get_sset_count(dev, ETH_SS_STATS);
        if (rc >= 0)
            info.n_stats = (u32)rc;
        rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
        if (rc >= 0)
            info.n_priv_flags = (u32)rc;
    }
    if (ops->get_regs_len)
        info.regdump_len = (u32)ops->get_regs_len(dev);
    if (ops->get_eeprom_len)
        info.eedump_len = (u32)ops->get_eeprom_len(dev);
    return copy_out(useraddr, &info, sizeof(info));
}

int ethtool_get_sset_info(struct net_device *dev, void *useraddr)
{
    struct ethtool_sset_info info;
    if (int err = copy_in(&info, useraddr, sizeof(info)))
        return err;
    u64 sset_mask = info.sset_mask;
    if (!sset_mask)
        return 0;
    u32 n_bits = (u32)__builtin_popcountll(sset_mask);
    kbuf data(kcalloc(n_bits, sizeof(u32), GFP_USER));
    if (!data.p)
        return -ENOMEM;
    u32 *counts = static_cast<u32 *>(data.p);
    memset(&info, 0, sizeof(info));
    info.cmd = ETHTOOL_GSSET_INFO;
    u32 filled = 0;
    for (u32 i = 0; i < 64; i++) {
        if (!(sset_mask & ((u64)1 << i)))
            continue;
        int rc = sset_count(dev, i);
        if (rc >= 0) {
            info.sset_mask |= (u64)1 << i;
            counts[filled++] = (u32)rc;
        }
    }
    if (int err = copy_out(useraddr, &info, sizeof(info)))
        return err;
    return copy_out(at(useraddr, sizeof(info)), counts, filled * sizeof(u32));
}

int ethtool_get_features(struct net_device *dev, void *useraddr)
{
    struct ethtool_get_features_block features[feature_words];
    for (u32 i = 0; i < feature_words; i++) {
        features[i].available = (u32)(dev->hw_features >> (32 * i));
        features[i].requested = (u32)(dev->wanted_features >> (32 * i));
        features[i].active = (u32)(dev->features >> (32 * i));
        features[i].never_changed = (u32)(never_changed_features >> (32 * i));
    }
    u32 copy_size;
    if (int err = copy_in(&copy_size, at(useraddr, offsetof(struct ethtool_gfeatures, size)), sizeof(copy_size)))
        return err;
    struct ethtool_gfeatures cmd = {ETHTOOL_GFEATURES, feature_words};
    if (copy_size > feature_words)
        copy_size = feature_words;
    if (int err = copy_out(useraddr, &cmd, sizeof(cmd)))
        return err;
    return copy_out(at(useraddr, sizeof(cmd)), features, copy_size * sizeof(features[0]));
}

int ethtool_set_features(struct net_device *dev, void *useraddr)
{
    struct ethtool_sfeatures cmd;
    if (int err = copy_in(&cmd, useraddr, sizeof(cmd)))
        return err;
    if (cmd.size != feature_words)
        return -EINVAL;
    struct ethtool_set_features_block features[feature_words];
    if (int err = copy_in(features, at(useraddr, sizeof(cmd)), sizeof(features)))
        return err;
    netdev_features_t valid = 0, wanted = 0;
    for (u32 i = 0; i < feature_words; i++) {
        valid |= (netdev_features_t)features[i].valid << (32 * i);
        wanted |= (netdev_features_t)features[i].requested << (32 * i);
    }
    if (valid & ~user_settable_features)
        return -EINVAL;
    int ret = 0;
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= ETHTOOL_F_UNSUPPORTED;
    }
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    __netdev_update_features(dev);
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= ETHTOOL_F_WISH;
    return ret;
}

int ethtool_get_coalesce(struct net_device *dev, void *useraddr)
{
    struct ethtool_coalesce coalesce = {};
    coalesce.cmd = ETHTOOL_GCOALESCE;
    if (!dev->ethtool_ops->get_coalesce)
        return -EOPNOTSUPP;
    int ret = dev->ethtool_ops->get_coalesce(dev, &coalesce);
    if (ret)
        return ret;
    return copy_out(useraddr, &coalesce, sizeof(coalesce));
}

int ethtool_set_coalesce(struct net_device *dev, void *useraddr)
{
    struct ethtool_coalesce coalesce;
    if (!dev->ethtool_ops->set_coalesce)
        return -EOPNOTSUPP;
    if (int err = copy_in(&coalesce, useraddr, sizeof(coalesce)))
        return err;
    return dev->ethtool_ops->set_coalesce(dev, &coalesce);
}

int ethtool_get_channels(struct net_device *dev, void *useraddr)
{
    struct ethtool_channels channels = {};
    channels.cmd = ETHTOOL_GCHANNELS;
    if (!dev->ethtool_ops->get_channels)
        return -EOPNOTSUPP;
    dev->ethtool_ops->get_channels(dev, &channels);
    return copy_out(useraddr, &channels, sizeof(channels));
}

int ethtool_set_channels(struct net_device *dev, void *useraddr)
{
    struct ethtool_channels channels;
    if (!dev->ethtool_ops->set_channels)
        return -EOPNOTSUPP;
    if (int err = copy_in(&channels, useraddr, sizeof(channels)))
        return err;
    return dev->ethtool_ops->set_channels(dev, &channels);
}

int ethtool_get_regs(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_regs || !ops->get_regs_len)
        return -EOPNOTSUPP;
    struct ethtool_regs regs;
    if (int err = copy_in(&regs, useraddr, sizeof(regs)))
        return err;
    int reglen = ops->get_regs_len(dev);
    if (reglen < 0)
        return reglen;
    if (regs.len > (u32)reglen)
        regs.len = (u32)reglen;
    kbuf buf;
    if (reglen) {
        buf.p = kzalloc((size_t)reglen, GFP_USER);
        if (!buf.p)
            return -ENOMEM;
    }
    ops->get_regs(dev, &regs, buf.p);
    if (int err = copy_out(useraddr, &regs, sizeof(regs)))
        return err;
    if (buf.p)
        return copy_out(at(useraddr, sizeof(regs)), buf.p, regs.len);
    return 0;
}

int ethtool_get_any_eeprom(void *useraddr, int (*getter)(struct net_device *, struct ethtool_eeprom *, u8 *),
                           u32 total_len, struct net_device *dev)
{
    struct ethtool_eeprom eeprom;
    if (int err = copy_in(&eeprom, useraddr, sizeof(eeprom)))
        return err;
    // No zero length, no wrap, nothing past the end.
    if (eeprom.offset + eeprom.len <= eeprom.offset || eeprom.offset + eeprom.len > total_len)
        return -EINVAL;
    kbuf page(kmalloc(PAGE_SIZE, GFP_USER));
    if (!page.p)
        return -ENOMEM;
    u8 *data = static_cast<u8 *>(page.p);
    u32 bytes_remaining = eeprom.len;
    u32 start = eeprom.offset;
    void *userbuf = at(useraddr, sizeof(eeprom));
    int ret = 0;
    while (bytes_remaining > 0) {
        eeprom.len = bytes_remaining < PAGE_SIZE ? bytes_remaining : (u32)PAGE_SIZE;
        ret = getter(dev, &eeprom, data);
        if (ret)
            break;
        if (copy_to_user(userbuf, data, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        userbuf = static_cast<char *>(userbuf) + eeprom.len;
        eeprom.offset += eeprom.len;
        bytes_remaining -= eeprom.len;
    }
    eeprom.len = eeprom.offset - start;
    eeprom.offset = start;
    if (copy_to_user(useraddr, &eeprom, sizeof(eeprom)))
        ret = -EFAULT;
    return ret;
}

static int ethtool_set_eeprom(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
        return -EOPNOTSUPP;
    struct ethtool_eeprom eeprom;
    if (int err = copy_in(&eeprom, useraddr, sizeof(eeprom)))
        return err;
    if (eeprom.offset + eeprom.len <= eeprom.offset || eeprom.offset + eeprom.len > (u32)ops->get_eeprom_len(dev))
        return -EINVAL;
    kbuf page(kmalloc(PAGE_SIZE, GFP_USER));
    if (!page.p)
        return -ENOMEM;
    u8 *data = static_cast<u8 *>(page.p);
    u32 bytes_remaining = eeprom.len;
    void *userbuf = at(useraddr, sizeof(eeprom));
    int ret = 0;
    while (bytes_remaining > 0) {
        eeprom.len = bytes_remaining < PAGE_SIZE ? bytes_remaining : (u32)PAGE_SIZE;
        if (copy_from_user(data, userbuf, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        ret = ops->set_eeprom(dev, &eeprom, data);
        if (ret)
            break;
        userbuf = static_cast<char *>(userbuf) + eeprom.len;
        eeprom.offset += eeprom.len;
        bytes_remaining -= eeprom.len;
    }
    return ret;
}

int ethtool_flash_device(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->flash_device)
        return -EOPNOTSUPP;
    struct ethtool_flash efl;
    if (int err = copy_in(&efl, useraddr, sizeof(efl)))
        return err;
    efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
    return dev->ethtool_ops->flash_device(dev, &efl);
}

int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, void *useraddr)
{
    if (!dev->ethtool_ops->get_rxnfc)
        return -EOPNOTSUPP;
    size_t info_size = cmd == ETHTOOL_GRXFH ? 16 : sizeof(struct ethtool_rxnfc);
    struct ethtool_rxnfc info = {};
    if (int err = copy_in(&info, useraddr, info_size))
        return err;
    kbuf rules;
    if (info.cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt) {
        if (info.rule_cnt > 0x100000)
            return -ENOMEM;
        rules.p = kcalloc(info.rule_cnt, sizeof(u32), GFP_USER);
        if (!rules.p)
            return -ENOMEM;
    }
    int ret = dev->ethtool_ops->get_rxnfc(dev, &info, static_cast<u32 *>(rules.p));
    if (ret < 0)
        return ret;
    if (int err = copy_out(useraddr, &info, info_size))
        return err;
    if (rules.p)
        return copy_out(at(useraddr, offsetof(struct ethtool_rxnfc, rule_locs)), rules.p, info.rule_cnt * sizeof(u32));
    return 0;
}

int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, void *useraddr)
{
    if (!dev->ethtool_ops->set_rxnfc)
        return -EOPNOTSUPP;
    size_t info_size = cmd == ETHTOOL_SRXFH ? 16 : sizeof(struct ethtool_rxnfc);
    struct ethtool_rxnfc info = {};
    if (int err = copy_in(&info, useraddr, info_size))
        return err;
    int ret = dev->ethtool_ops->set_rxnfc(dev, &info);
    if (ret)
        return ret;
    if (cmd == ETHTOOL_SRXCLSRLINS)
        return copy_out(useraddr, &info, info_size);
    return 0;
}

int ethtool_copy_validate_indir(u32 *indir, void *useraddr, struct ethtool_rxnfc *rx_rings, u32 size)
{
    if (copy_from_user(indir, useraddr, size * sizeof(indir[0])))
        return -EFAULT;
    for (u32 i = 0; i < size; i++)
        if (indir[i] >= rx_rings->data)
            return -EINVAL;
    return 0;
}

int ethtool_get_rxfh_indir(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rss_table_size || !ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rss_table_size(dev);
    if (!dev_size)
        return -EOPNOTSUPP;
    u32 user_size;
    void *size_addr = at(useraddr, offsetof(struct ethtool_rxfh_indir, size));
    if (int err = copy_in(&user_size, size_addr, sizeof(user_size)))
        return err;
    if (int err = copy_out(size_addr, &dev_size, sizeof(dev_size)))
        return err;
    // A size of 0 asks for the device's size only.
    if (user_size < dev_size)
        return user_size == 0 ? 0 : -EINVAL;
    kbuf indir(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!indir.p)
        return -ENOMEM;
    int ret = ops->get_rxfh(dev, static_cast<u32 *>(indir.p), nullptr, nullptr);
    if (ret)
        return ret;
    return copy_out(at(useraddr, offsetof(struct ethtool_rxfh_indir, ring_index)), indir.p, dev_size * sizeof(u32));
}

int ethtool_set_rxfh_indir(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rss_table_size || !ops->set_rxfh || !ops->get_rxnfc)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rss_table_size(dev);
    if (!dev_size)
        return -EOPNOTSUPP;
    u32 user_size;
    if (int err = copy_in(&user_size, at(useraddr, offsetof(struct ethtool_rxfh_indir, size)), sizeof(user_size)))
        return err;
    if (user_size != 0 && user_size != dev_size)
        return -EINVAL;
    kbuf table(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!table.p)
        return -ENOMEM;
    u32 *indir = static_cast<u32 *>(table.p);
    struct ethtool_rxnfc rx_rings = {};
    rx_rings.cmd = ETHTOOL_GRXRINGS;
    int ret = ops->get_rxnfc(dev, &rx_rings, nullptr);
    if (ret)
        return ret;
    if (user_size == 0)
        ret = default_indir(indir, dev_size, (u32)rx_rings.data);
    else
        ret = ethtool_copy_validate_indir(indir, at(useraddr, offsetof(struct ethtool_rxfh_indir, ring_index)),
                                          &rx_rings, dev_size);
    if (ret)
        return ret;
    return ops->set_rxfh(dev, indir, nullptr, 0);
}

int ethtool_get_rxfh(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_indir_size = ops->get_rss_table_size ? ops->get_rss_table_size(dev) : 0;
    u32 dev_key_size = ops->get_rss_key_size ? ops->get_rss_key_size(dev) : 0;
    struct ethtool_rxfh rxfh;
    if (int err = copy_in(&rxfh, useraddr, sizeof(rxfh)))
        return err;
    if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
        return -EINVAL;
    u32 user_indir_size = rxfh.indir_size, user_key_size = rxfh.key_size;
    rxfh.indir_size = dev_indir_size;
    rxfh.key_size = dev_key_size;
    if (int err = copy_out(useraddr, &rxfh, sizeof(rxfh)))
        return err;
    if ((user_indir_size && user_indir_size != dev_indir_size) || (user_key_size && user_key_size != dev_key_size))
        return -EINVAL;
    size_t total = user_indir_size * sizeof(u32) + user_key_size;
    kbuf buf(kzalloc(total ? total : 1, GFP_USER));
    if (!buf.p)
        return -ENOMEM;
    u32 *indir = user_indir_size ? static_cast<u32 *>(buf.p) : nullptr;
    u8 *key = user_key_size ? static_cast<u8 *>(buf.p) + user_indir_size * sizeof(u32) : nullptr;
    u8 hfunc = 0;
    int ret = ops->get_rxfh(dev, indir, key, &hfunc);
    if (ret)
        return ret;
    if (int err = copy_out(at(useraddr, offsetof(struct ethtool_rxfh, hfunc)), &hfunc, sizeof(hfunc)))
        return err;
    return copy_out(at(useraddr, offsetof(struct ethtool_rxfh, rss_config)), buf.p, total);
}

int ethtool_set_rxfh(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxnfc || !ops->set_rxfh)
        return -EOPNOTSUPP;
    u32 dev_indir_size = ops->get_rss_table_size ? ops->get_rss_table_size(dev) : 0;
    u32 dev_key_size = ops->get_rss_key_size ? ops->get_rss_key_size(dev) : 0;
    struct ethtool_rxfh rxfh;
    if (int err = copy_in(&rxfh, useraddr, sizeof(rxfh)))
        return err;
    if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
        return -EINVAL;
    if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir_size) ||
        (rxfh.key_size && rxfh.key_size != dev_key_size) ||
        (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && rxfh.key_size == 0 && rxfh.hfunc == 0))
        return -EINVAL;
    u32 indir_bytes = rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE ? dev_indir_size * (u32)sizeof(u32) : 0;
    kbuf buf(kzalloc(indir_bytes + rxfh.key_size + 1, GFP_USER));
    if (!buf.p)
        return -ENOMEM;
    struct ethtool_rxnfc rx_rings = {};
    rx_rings.cmd = ETHTOOL_GRXRINGS;
    int ret = ops->get_rxnfc(dev, &rx_rings, nullptr);
    if (ret)
        return ret;
    u32 *indir = nullptr;
    u32 rss_cfg_offset = offsetof(struct ethtool_rxfh, rss_config);
    if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE) {
        indir = static_cast<u32 *>(buf.p);
        if (rxfh.indir_size)
            ret = ethtool_copy_validate_indir(indir, at(useraddr, rss_cfg_offset), &rx_rings, rxfh.indir_size);
        else
            ret = default_indir(indir, dev_indir_size, (u32)rx_rings.data);
        if (ret)
            return ret;
    }
    u8 *key = nullptr;
    if (rxfh.key_size) {
        key = static_cast<u8 *>(buf.p) + indir_bytes;
        u32 key_offset = rss_cfg_offset + (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE ? rxfh.indir_size * 4 : 0);
        if (int err = copy_in(key, at(useraddr, key_offset), rxfh.key_size))
            return err;
    }
    return ops->set_rxfh(dev, indir, key, rxfh.hfunc);
}

int __ethtool_get_module_info(struct net_device *dev, struct ethtool_modinfo *modinfo)
{
    auto *phydev = static_cast<struct phy_device *>(dev->phydev);
    if (phydev && phydev->drv && phydev->drv->module_info)
        return phydev->drv->module_info(phydev, modinfo);
    if (dev->ethtool_ops->get_module_info)
        return dev->ethtool_ops->get_module_info(dev, modinfo);
    return -EOPNOTSUPP;
}

int __ethtool_get_module_eeprom(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data)
{
    auto *phydev = static_cast<struct phy_device *>(dev->phydev);
    if (phydev && phydev->drv && phydev->drv->module_eeprom)
        return phydev->drv->module_eeprom(phydev, ee, data);
    if (dev->ethtool_ops->get_module_eeprom)
        return dev->ethtool_ops->get_module_eeprom(dev, ee, data);
    return -EOPNOTSUPP;
}

}  // extern "C"

namespace {

int ethtool_get_settings(struct net_device *dev, void *useraddr)
{
    struct ethtool_cmd cmd;
    int err = __ethtool_get_settings(dev, &cmd);
    if (err < 0)
        return err;
    return copy_out(useraddr, &cmd, sizeof(cmd));
}

int ethtool_set_settings(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->set_settings)
        return -EOPNOTSUPP;
    struct ethtool_cmd cmd;
    if (int err = copy_in(&cmd, useraddr, sizeof(cmd)))
        return err;
    return dev->ethtool_ops->set_settings(dev, &cmd);
}

int ethtool_get_wol(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_wol)
        return -EOPNOTSUPP;
    struct ethtool_wolinfo wol = {};
    wol.cmd = ETHTOOL_GWOL;
    dev->ethtool_ops->get_wol(dev, &wol);
    return copy_out(useraddr, &wol, sizeof(wol));
}

int ethtool_set_wol(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->set_wol)
        return -EOPNOTSUPP;
    struct ethtool_wolinfo wol;
    if (int err = copy_in(&wol, useraddr, sizeof(wol)))
        return err;
    return dev->ethtool_ops->set_wol(dev, &wol);
}

int ethtool_get_link(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_link)
        return -EOPNOTSUPP;
    struct ethtool_value edata = {ETHTOOL_GLINK, netif_running(dev) && dev->ethtool_ops->get_link(dev)};
    return copy_out(useraddr, &edata, sizeof(edata));
}

template <typename Rec, u32 Cmd, typename Op>
int get_record(struct net_device *dev, void *useraddr, Op op)
{
    if (!op)
        return -EOPNOTSUPP;
    Rec rec = {};
    rec.cmd = Cmd;
    op(dev, &rec);
    return copy_out(useraddr, &rec, sizeof(rec));
}

template <typename Rec, typename Op>
int set_record(struct net_device *dev, void *useraddr, Op op)
{
    if (!op)
        return -EOPNOTSUPP;
    Rec rec;
    if (int err = copy_in(&rec, useraddr, sizeof(rec)))
        return err;
    return op(dev, &rec);
}

int ethtool_get_eee(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_eee)
        return -EOPNOTSUPP;
    struct ethtool_eee eee = {};
    eee.cmd = ETHTOOL_GEEE;
    int rc = dev->ethtool_ops->get_eee(dev, &eee);
    if (rc)
        return rc;
    return copy_out(useraddr, &eee, sizeof(eee));
}

int ethtool_self_test(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->run_self_test || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int test_len = ops->get_sset_count(dev, ETH_SS_TEST);
    if (test_len < 0)
        return test_len;
    WARN_ON(test_len == 0);
    struct ethtool_test test;
    if (int err = copy_in(&test, useraddr, sizeof(test)))
        return err;
    test.len = (u32)test_len;
    kbuf data(kmalloc_array((size_t)test_len, sizeof(u64), GFP_USER));
    if (test_len && !data.p)
        return -ENOMEM;
    ops->run_self_test(dev, &test, static_cast<u64 *>(data.p));
    if (int err = copy_out(useraddr, &test, sizeof(test)))
        return err;
    return copy_out(at(useraddr, sizeof(test)), data.p, test.len * sizeof(u64));
}

int ethtool_get_strings(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    struct ethtool_gstrings gstrings;
    if (int err = copy_in(&gstrings, useraddr, sizeof(gstrings)))
        return err;
    int ret = sset_count(dev, gstrings.string_set);
    if (ret < 0)
        return ret;
    if ((u32)ret >= 0x8000000)
        return -ENOMEM;
    gstrings.len = (u32)ret;
    kbuf data(kcalloc(gstrings.len ? gstrings.len : 1, ETH_GSTRING_LEN, GFP_USER));
    if (!data.p)
        return -ENOMEM;
    if (gstrings.string_set == ETH_SS_FEATURES)
        memcpy(data.p, netdev_features_strings, sizeof(netdev_features_strings));
    else if (gstrings.string_set == ETH_SS_RSS_HASH_FUNCS)
        memcpy(data.p, rss_hash_func_strings, sizeof(rss_hash_func_strings));
    else
        ops->get_strings(dev, gstrings.string_set, static_cast<u8 *>(data.p));
    if (int err = copy_out(useraddr, &gstrings, sizeof(gstrings)))
        return err;
    return copy_out(at(useraddr, sizeof(gstrings)), data.p, gstrings.len * ETH_GSTRING_LEN);
}

int ethtool_phys_id(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->identify)
        return -EOPNOTSUPP;
    if (identify_busy)
        return -EBUSY;
    struct ethtool_value id;
    if (int err = copy_in(&id, useraddr, sizeof(id)))
        return err;
    int rc = ops->identify(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0)
        return rc;
    // The blinking runs without RTNL: the busy flag keeps a second one out,
    // the reference keeps the device.
    identify_busy = true;
    dev_hold(dev);
    rtnl_unlock();
    if (rc == 0) {
        long timeout = id.data ? (long)id.data * HZ : MAX_SCHEDULE_TIMEOUT;
        schedule_timeout_interruptible(timeout);
    } else {
        u32 count = id.data;
        long interval = HZ / (rc * 2);
        if (interval < 1)
            interval = 1;
        do {
            for (int i = rc * 2; i > 0; i--) {
                rtnl_lock();
                rc = ops->identify(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
                rtnl_unlock();
                if (rc)
                    break;
                schedule_timeout_interruptible(interval);
                if (signal_pending(current))
                    break;
            }
        } while (!signal_pending(current) && (id.data == 0 || --count));
    }
    rtnl_lock();
    dev_put(dev);
    identify_busy = false;
    ops->identify(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

int ethtool_get_stats(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_ethtool_stats || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int n_stats = ops->get_sset_count(dev, ETH_SS_STATS);
    if (n_stats < 0)
        return n_stats;
    WARN_ON(n_stats == 0);
    struct ethtool_stats stats;
    if (int err = copy_in(&stats, useraddr, sizeof(stats)))
        return err;
    stats.n_stats = (u32)n_stats;
    kbuf data(kmalloc_array((size_t)n_stats, sizeof(u64), GFP_USER));
    if (n_stats && !data.p)
        return -ENOMEM;
    ops->get_ethtool_stats(dev, &stats, static_cast<u64 *>(data.p));
    if (int err = copy_out(useraddr, &stats, sizeof(stats)))
        return err;
    return copy_out(at(useraddr, sizeof(stats)), data.p, stats.n_stats * sizeof(u64));
}

int ethtool_get_perm_addr(struct net_device *dev, void *useraddr)
{
    struct ethtool_perm_addr epaddr;
    if (int err = copy_in(&epaddr, useraddr, sizeof(epaddr)))
        return err;
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (int err = copy_out(useraddr, &epaddr, sizeof(epaddr)))
        return err;
    return copy_out(at(useraddr, sizeof(epaddr)), dev->perm_addr, epaddr.size);
}

int ethtool_get_one_feature(struct net_device *dev, void *useraddr, u32 ethcmd)
{
    struct ethtool_value edata = {ethcmd, (dev->features & single_feature_mask(ethcmd)) ? 1u : 0u};
    return copy_out(useraddr, &edata, sizeof(edata));
}

int ethtool_set_one_feature(struct net_device *dev, void *useraddr, u32 ethcmd)
{
    struct ethtool_value edata;
    if (int err = copy_in(&edata, useraddr, sizeof(edata)))
        return err;
    netdev_features_t mask = single_feature_mask(ethcmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    if (edata.data)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    __netdev_update_features(dev);
    return 0;
}

int ethtool_get_dump_data(struct net_device *dev, void *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_dump_contents || !ops->get_dump_info)
        return -EOPNOTSUPP;
    struct ethtool_dump dump;
    if (int err = copy_in(&dump, useraddr, sizeof(dump)))
        return err;
    struct ethtool_dump tmp = {};
    tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
    int ret = ops->get_dump_info(dev, &tmp);
    if (ret)
        return ret;
    u32 len = tmp.len < dump.len ? tmp.len : dump.len;
    if (!len)
        return -EFAULT;
    kbuf data(kzalloc(tmp.len, GFP_USER));
    if (!data.p)
        return -ENOMEM;
    // The driver may not shorten the dump to anything but what was asked.
    dump.len = len;
    ret = ops->get_dump_contents(dev, &dump, data.p);
    if (ret)
        return ret;
    if (dump.len != len && dump.len != tmp.len)
        WARN_ON(1);
    dump.len = len;
    if (int err = copy_out(useraddr, &dump, sizeof(dump)))
        return err;
    return copy_out(at(useraddr, offsetof(struct ethtool_dump, data)), data.p, len);
}

int ethtool_get_dump_flag(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_dump_info)
        return -EOPNOTSUPP;
    struct ethtool_dump dump;
    if (int err = copy_in(&dump, useraddr, sizeof(dump)))
        return err;
    int ret = dev->ethtool_ops->get_dump_info(dev, &dump);
    if (ret)
        return ret;
    return copy_out(useraddr, &dump, sizeof(dump));
}

int ethtool_get_ts_info(struct net_device *dev, void *useraddr)
{
    struct ethtool_ts_info info = {};
    info.cmd = ETHTOOL_GET_TS_INFO;
    auto *phydev = static_cast<struct phy_device *>(dev->phydev);
    int err;
    if (phydev && phydev->drv && phydev->drv->ts_info) {
        err = phydev->drv->ts_info(phydev, &info);
    } else if (dev->ethtool_ops->get_ts_info) {
        err = dev->ethtool_ops->get_ts_info(dev, &info);
    } else {
        info.so_timestamping = 0x18;
        info.phc_index = -1;
        err = 0;
    }
    if (err)
        return err;
    return copy_out(useraddr, &info, sizeof(info));
}

int ethtool_get_module_info(struct net_device *dev, void *useraddr)
{
    struct ethtool_modinfo modinfo;
    if (int err = copy_in(&modinfo, useraddr, sizeof(modinfo)))
        return err;
    int ret = __ethtool_get_module_info(dev, &modinfo);
    if (ret)
        return ret;
    return copy_out(useraddr, &modinfo, sizeof(modinfo));
}

int ethtool_get_module_eeprom(struct net_device *dev, void *useraddr)
{
    struct ethtool_modinfo modinfo = {};
    int ret = __ethtool_get_module_info(dev, &modinfo);
    if (ret)
        return ret;
    return ethtool_get_any_eeprom(useraddr, __ethtool_get_module_eeprom, modinfo.eeprom_len, dev);
}

int ethtool_tunable(struct net_device *dev, void *useraddr, bool set)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (set ? !ops->set_tunable_value : !ops->get_tunable_value)
        return -EOPNOTSUPP;
    struct ethtool_tunable tuna;
    if (int err = copy_in(&tuna, useraddr, sizeof(tuna)))
        return err;
    if ((tuna.id != ETHTOOL_RX_COPYBREAK && tuna.id != ETHTOOL_TX_COPYBREAK) || tuna.type_id != ETHTOOL_TUNABLE_U32 ||
        tuna.len != sizeof(u32))
        return -EINVAL;
    u32 value = 0;
    void *data = at(useraddr, sizeof(tuna));
    if (set) {
        if (int err = copy_in(&value, data, tuna.len))
            return err;
        return ops->set_tunable_value(dev, &tuna, &value);
    }
    int ret = ops->get_tunable_value(dev, &tuna, &value);
    if (ret)
        return ret;
    return copy_out(data, &value, tuna.len);
}

int ethtool_reset(struct net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->reset_parts)
        return -EOPNOTSUPP;
    struct ethtool_value reset;
    if (int err = copy_in(&reset, useraddr, sizeof(reset)))
        return err;
    int ret = dev->ethtool_ops->reset_parts(dev, &reset.data);
    if (ret)
        return ret;
    return copy_out(useraddr, &reset, sizeof(reset));
}

// The commands a user without the administration capability may run.
bool ethtool_cmd_is_free(u32 ethcmd)
{
    switch (ethcmd) {
    case ETHTOOL_GSET:
    case ETHTOOL_GDRVINFO:
    case ETHTOOL_GMSGLVL:
    case ETHTOOL_GLINK:
    case ETHTOOL_GCOALESCE:
    case ETHTOOL_GRINGPARAM:
    case ETHTOOL_GPAUSEPARAM:
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GSSET_INFO:
    case ETHTOOL_GSTRINGS:
    case ETHTOOL_GSTATS:
    case ETHTOOL_GPERMADDR:
    case ETHTOOL_GTSO:
    case ETHTOOL_GUFO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
    case ETHTOOL_GFLAGS:
    case ETHTOOL_GPFLAGS:
    case ETHTOOL_GRXFH:
    case ETHTOOL_GRXRINGS:
    case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
    case ETHTOOL_GRXFHINDIR:
    case ETHTOOL_GRSSH:
    case ETHTOOL_GFEATURES:
    case ETHTOOL_GCHANNELS:
    case ETHTOOL_GET_TS_INFO:
    case ETHTOOL_GEEE:
    case ETHTOOL_GTUNABLE:
        return true;
    }
    return false;
}

int ethtool_run(struct net_device *dev, void *useraddr, u32 ethcmd)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    switch (ethcmd) {
    case ETHTOOL_GSET:
        return ethtool_get_settings(dev, useraddr);
    case ETHTOOL_SSET:
        return ethtool_set_settings(dev, useraddr);
    case ETHTOOL_GDRVINFO:
        return ethtool_get_drvinfo(dev, useraddr);
    case ETHTOOL_GREGS:
        return ethtool_get_regs(dev, useraddr);
    case ETHTOOL_GWOL:
        return ethtool_get_wol(dev, useraddr);
    case ETHTOOL_SWOL:
        return ethtool_set_wol(dev, useraddr);
    case ETHTOOL_GMSGLVL:
        return ops->get_msglevel ? ethtool_get_value(dev, useraddr, ethcmd, ops->get_msglevel) : -EOPNOTSUPP;
    case ETHTOOL_SMSGLVL: {
        if (!ops->set_msglevel)
            return -EOPNOTSUPP;
        struct ethtool_value edata;
        if (int err = copy_in(&edata, useraddr, sizeof(edata)))
            return err;
        ops->set_msglevel(dev, edata.data);
        return 0;
    }
    case ETHTOOL_NWAY_RST:
        return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
    case ETHTOOL_GLINK:
        return ethtool_get_link(dev, useraddr);
    case ETHTOOL_GEEPROM:
        if (!ops->get_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
            return -EOPNOTSUPP;
        return ethtool_get_any_eeprom(useraddr, ops->get_eeprom, (u32)ops->get_eeprom_len(dev), dev);
    case ETHTOOL_SEEPROM:
        return ethtool_set_eeprom(dev, useraddr);
    case ETHTOOL_GCOALESCE:
        return ethtool_get_coalesce(dev, useraddr);
    case ETHTOOL_SCOALESCE:
        return ethtool_set_coalesce(dev, useraddr);
    case ETHTOOL_GRINGPARAM:
        return get_record<struct ethtool_ringparam, ETHTOOL_GRINGPARAM>(dev, useraddr, ops->get_ringparam);
    case ETHTOOL_SRINGPARAM:
        return set_record<struct ethtool_ringparam>(dev, useraddr, ops->set_ringparam);
    case ETHTOOL_GPAUSEPARAM:
        return get_record<struct ethtool_pauseparam, ETHTOOL_GPAUSEPARAM>(dev, useraddr, ops->get_pause);
    case ETHTOOL_SPAUSEPARAM:
        return set_record<struct ethtool_pauseparam>(dev, useraddr, ops->set_pause);
    case ETHTOOL_TEST:
        return ethtool_self_test(dev, useraddr);
    case ETHTOOL_GSTRINGS:
        return ethtool_get_strings(dev, useraddr);
    case ETHTOOL_PHYS_ID:
        return ethtool_phys_id(dev, useraddr);
    case ETHTOOL_GSTATS:
        return ethtool_get_stats(dev, useraddr);
    case ETHTOOL_GPERMADDR:
        return ethtool_get_perm_addr(dev, useraddr);
    case ETHTOOL_GFLAGS:
        return ethtool_get_value(dev, useraddr, ethcmd, __ethtool_get_flags);
    case ETHTOOL_SFLAGS:
        return ethtool_set_value(dev, useraddr, __ethtool_set_flags);
    case ETHTOOL_GPFLAGS:
        return ops->get_private_flags ? ethtool_get_value(dev, useraddr, ethcmd, ops->get_private_flags)
                                      : -EOPNOTSUPP;
    case ETHTOOL_SPFLAGS:
        return ops->set_private_flags ? ethtool_set_value(dev, useraddr, ops->set_private_flags) : -EOPNOTSUPP;
    case ETHTOOL_GRXFH:
    case ETHTOOL_GRXRINGS:
    case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
        return ethtool_get_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_SRXFH:
    case ETHTOOL_SRXCLSRLDEL:
    case ETHTOOL_SRXCLSRLINS:
        return ethtool_set_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_FLASHDEV:
        return ethtool_flash_device(dev, useraddr);
    case ETHTOOL_RESET:
        return ethtool_reset(dev, useraddr);
    case ETHTOOL_GSSET_INFO:
        return ethtool_get_sset_info(dev, useraddr);
    case ETHTOOL_GRXFHINDIR:
        return ethtool_get_rxfh_indir(dev, useraddr);
    case ETHTOOL_SRXFHINDIR:
        return ethtool_set_rxfh_indir(dev, useraddr);
    case ETHTOOL_GFEATURES:
        return ethtool_get_features(dev, useraddr);
    case ETHTOOL_SFEATURES:
        return ethtool_set_features(dev, useraddr);
    case ETHTOOL_GCHANNELS:
        return ethtool_get_channels(dev, useraddr);
    case ETHTOOL_SCHANNELS:
        return ethtool_set_channels(dev, useraddr);
    case ETHTOOL_SET_DUMP:
        return set_record<struct ethtool_dump>(dev, useraddr, ops->set_dump_level);
    case ETHTOOL_GET_DUMP_FLAG:
        return ethtool_get_dump_flag(dev, useraddr);
    case ETHTOOL_GET_DUMP_DATA:
        return ethtool_get_dump_data(dev, useraddr);
    case ETHTOOL_GET_TS_INFO:
        return ethtool_get_ts_info(dev, useraddr);
    case ETHTOOL_GMODULEINFO:
        return ethtool_get_module_info(dev, useraddr);
    case ETHTOOL_GMODULEEEPROM:
        return ethtool_get_module_eeprom(dev, useraddr);
    case ETHTOOL_GEEE:
        return ethtool_get_eee(dev, useraddr);
    case ETHTOOL_SEEE:
        return set_record<struct ethtool_eee>(dev, useraddr, ops->set_eee);
    case ETHTOOL_GRSSH:
        return ethtool_get_rxfh(dev, useraddr);
    case ETHTOOL_SRSSH:
        return ethtool_set_rxfh(dev, useraddr);
    case ETHTOOL_GTUNABLE:
        return ethtool_tunable(dev, useraddr, false);
    case ETHTOOL_STUNABLE:
        return ethtool_tunable(dev, useraddr, true);
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GTSO:
    case ETHTOOL_GUFO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
        return ethtool_get_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_SRXCSUM:
    case ETHTOOL_STXCSUM:
    case ETHTOOL_SSG:
    case ETHTOOL_STSO:
    case ETHTOOL_SUFO:
    case ETHTOOL_SGSO:
    case ETHTOOL_SGRO:
        return ethtool_set_one_feature(dev, useraddr, ethcmd);
    }
    return -EOPNOTSUPP;
}

}  // namespace

extern "C" int dev_ethtool(struct net *net, struct ifreq *ifr)
{
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev || !netif_device_present(dev))
        return -ENODEV;
    void *useraddr = ifr->ifr_ifru.ifru_data;
    u32 ethcmd;
    if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
        return -EFAULT;
    if (!ethtool_cmd_is_free(ethcmd) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (ops->begin) {
        int rc = ops->begin(dev);
        if (rc < 0)
            return rc;
    }
    netdev_features_t old_features = dev->features;
    int rc = ethtool_run(dev, useraddr, ethcmd);
    if (ops->complete)
        ops->complete(dev);
    if (old_features != dev->features)
        netdev_features_change(dev);
    return rc;
}
