/* In-kernel cases of the ethtool requests that eth0's driver has no
 * operations for: a test device with an EEPROM, a hash indirection table
 * and a settable ring count. */
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/asm/in.h>
#include <vexlo/ethtool.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr u32 eeprom_len = 10000;
constexpr u32 table_size = 8;

struct fake_state {
    u32 chunks[8];
    int nchunks;
    u32 rings;
    u32 table[table_size];
    int set_calls;
} fake;

int fake_eeprom_len(struct net_device *) { return eeprom_len; }

int fake_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
    if (fake.nchunks < 8)
        fake.chunks[fake.nchunks++] = ee->len;
    for (u32 i = 0; i < ee->len; i++)
        data[i] = (u8)((ee->offset + i) * 7);
    return 0;
}

u32 fake_table_size(struct net_device *) { return table_size; }

int fake_get_rxnfc(struct net_device *, struct ethtool_rxnfc *rx, u32 *)
{
    if (rx->cmd != ETHTOOL_GRXRINGS)
        return -EOPNOTSUPP;
    rx->data = fake.rings;
    return 0;
}

int fake_get_rxfh(struct net_device *, u32 *indir, u8 *, u8 *hfunc)
{
    if (indir)
        memcpy(indir, fake.table, sizeof(fake.table));
    if (hfunc)
        *hfunc = 1;
    return 0;
}

int fake_set_rxfh(struct net_device *, const u32 *indir, const u8 *, const u8)
{
    fake.set_calls++;
    if (indir)
        memcpy(fake.table, indir, sizeof(fake.table));
    return 0;
}

const struct ethtool_ops fake_ethtool_ops = {
    .get_eeprom_len = fake_eeprom_len,
    .get_eeprom = fake_get_eeprom,
    .get_rxnfc = fake_get_rxnfc,
    .get_rss_table_size = fake_table_size,
    .get_rxfh = fake_get_rxfh,
    .set_rxfh = fake_set_rxfh,
};

netdev_tx_t fake_xmit(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const struct net_device_ops fake_netdev_ops = {.ndo_start_xmit = fake_xmit};

void fake_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &fake_netdev_ops;
    dev->ethtool_ops = &fake_ethtool_ops;
}

// One request on the test device with a record in kernel memory.
int request(struct net_device *dev, void *rec)
{
    struct ifreq ifr = {};
    strscpy(ifr.ifr_name, dev->name, sizeof(ifr.ifr_name));
    ifr.ifr_ifru.ifru_data = rec;
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    rtnl_lock();
    int r = dev_ethtool(&init_net, &ifr);
    rtnl_unlock();
    set_fs(old);
    return r;
}

}  // namespace

KTEST(netdev, ethtool_eeprom_and_hash_table)
{
    struct net_device *dev = alloc_netdev(0, "ett%d", NET_NAME_ENUM, fake_setup);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, register_netdev(dev), 0);
    memset(&fake, 0, sizeof(fake));

    // An EEPROM read is done a page at a time; its header comes back with
    // the whole length and the first offset.
    auto *ee = static_cast<struct ethtool_eeprom *>(kzalloc(sizeof(struct ethtool_eeprom) + eeprom_len, GFP_KERNEL));
    *ee = {ETHTOOL_GEEPROM, 0, 10, 0};
    KT_EXPECT_EQ(t, request(dev, ee), -EINVAL);  // zero length
    *ee = {ETHTOOL_GEEPROM, 0, 1, eeprom_len};
    KT_EXPECT_EQ(t, request(dev, ee), -EINVAL);  // one byte past the end
    *ee = {ETHTOOL_GEEPROM, 0, 0xfffffff0u, 0x20};
    KT_EXPECT_EQ(t, request(dev, ee), -EINVAL);  // wraps
    *ee = {ETHTOOL_GEEPROM, 0, 0, eeprom_len};
    KT_EXPECT_EQ(t, request(dev, ee), 0);
    KT_EXPECT_EQ(t, fake.nchunks, 3);
    KT_EXPECT_EQ(t, fake.chunks[0], 4096u);
    KT_EXPECT_EQ(t, fake.chunks[1], 4096u);
    KT_EXPECT_EQ(t, fake.chunks[2], 1808u);
    KT_EXPECT_EQ(t, ee->len, eeprom_len);
    KT_EXPECT_EQ(t, ee->offset, 0u);
    KT_EXPECT_EQ(t, ee->data[5000], (u8)(5000 * 7));
    KT_EXPECT_EQ(t, ee->data[9999], (u8)(9999 * 7));
    kfree(ee);

    // The indirection table: a size query, the default spread over the
    // rings, a validated table, and a device with no receive rings.
    u32 rec[2 + table_size] = {ETHTOOL_GRXFHINDIR, 0};
    KT_EXPECT_EQ(t, request(dev, rec), 0);
    KT_EXPECT_EQ(t, rec[1], table_size);
    fake.rings = 3;
    u32 set[2 + table_size] = {ETHTOOL_SRXFHINDIR, 0};
    KT_EXPECT_EQ(t, request(dev, set), 0);
    static const u32 spread[table_size] = {0, 1, 2, 0, 1, 2, 0, 1};
    KT_EXPECT_MEMEQ(t, fake.table, spread, sizeof(spread));
    u32 bad[2 + table_size] = {ETHTOOL_SRXFHINDIR, table_size, 0, 1, 2, 3, 0, 1, 2, 0};
    KT_EXPECT_EQ(t, request(dev, bad), -EINVAL);  // ring 3 of 3
    KT_EXPECT_EQ(t, fake.set_calls, 1);
    u32 get[2 + table_size] = {ETHTOOL_GRXFHINDIR, table_size};
    KT_EXPECT_EQ(t, request(dev, get), 0);
    KT_EXPECT_MEMEQ(t, get + 2, spread, sizeof(spread));
    fake.rings = 0;
    KT_EXPECT_EQ(t, request(dev, set), -EINVAL);
    u32 rxfh[6] = {ETHTOOL_SRSSH, 0, 0, 0, 0, 0};
    KT_EXPECT_EQ(t, request(dev, rxfh), -EINVAL);
    KT_EXPECT_EQ(t, fake.set_calls, 1);

    unregister_netdev(dev);
    free_netdev(dev);
}
