// The loopback device "lo": every frame sent on it is received again on
// the same processor through the backlog. It has no queue and no
// transmit lock, so its counters are per processor.
#include <vexlo/ethtool.h>
#include <vexlo/netdevice.h>
#include <vexlo/percpu.h>
#include <vexlo/seqcount.h>

namespace {

struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    unsigned int seq;  // odd while an update is in progress
};

netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_tx_timestamp(skb);
    skb_orphan(skb);
    // The route must survive the queueing: make a borrowed reference a
    // counted one.
    if (skb->dst_ref & 1) {
        skb->dst_ref &= ~1ul;
        dst_clone(reinterpret_cast<struct dst_entry *>(skb->dst_ref));
    }
    skb->protocol = eth_type_trans(skb, dev);
    unsigned int len = skb->len;
    if (likely(netif_rx(skb) == NET_RX_SUCCESS)) {
        auto *lb_stats = this_cpu_ptr(static_cast<struct pcpu_lstats *>(dev->ml_priv));
        write_seqcount_begin(&lb_stats->seq);
        lb_stats->bytes += len;
        lb_stats->packets++;
        write_seqcount_end(&lb_stats->seq);
    }
    return NETDEV_TX_OK;
}

struct rtnl_link_stats64 *loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
    u64 bytes = 0, packets = 0;
    int i;
    for_each_possible_cpu(i) {
        const auto *lb_stats = per_cpu_ptr(static_cast<struct pcpu_lstats *>(dev->ml_priv), i);
        u64 tbytes, tpackets;
        unsigned int start;
        do {
            start = raw_seqcount_begin(&lb_stats->seq);
            tbytes = lb_stats->bytes;
            tpackets = lb_stats->packets;
        } while (read_seqcount_retry(&lb_stats->seq, start));
        bytes += tbytes;
        packets += tpackets;
    }
    stats->rx_packets = packets;
    stats->tx_packets = packets;
    stats->rx_bytes = bytes;
    stats->tx_bytes = bytes;
    return stats;
}

int loopback_dev_init(struct net_device *dev)
{
    dev->ml_priv = __alloc_percpu(sizeof(struct pcpu_lstats), 8);
    return dev->ml_priv ? 0 : -ENOMEM;
}

void loopback_dev_free(struct net_device *dev)
{
    dev_net(dev)->loopback_dev = nullptr;
    free_percpu(dev->ml_priv);
    free_netdev(dev);
}

// The link of "lo" is always up.
u32 always_on(struct net_device *) { return 1; }

const struct ethtool_ops loopback_ethtool_ops = {
    .get_link = always_on,
};

const struct net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loopback_get_stats64,
};

void loopback_setup(struct net_device *dev)
{
    dev->mtu = 64 * 1024;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->tx_queue_len = 0;  // no queue: noqueue on every queue
    dev->hw_features = NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
    dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO6 |
                    NETIF_F_HW_CSUM | NETIF_F_RXCSUM | NETIF_F_SCTP_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX |
                    NETIF_F_NETNS_LOCAL | NETIF_F_VLAN_CHALLENGED | NETIF_F_LOOPBACK;
    dev->ethtool_ops = &loopback_ethtool_ops;
    dev->header_ops = &eth_header_ops;
    dev->netdev_ops = &loopback_ops;
    dev->destructor = loopback_dev_free;
}

int loopback_net_init(struct net *net)
{
    int err = -ENOMEM;
    struct net_device *dev = alloc_netdev_mqs(0, "lo", NET_NAME_UNKNOWN, loopback_setup, 1, 1);
    if (!dev)
        goto out;
    err = register_netdev(dev);
    if (err)
        goto out_free_netdev;
    BUG_ON(dev->ifindex != 1);
    net->loopback_dev = dev;
    return 0;
out_free_netdev:
    free_netdev(dev);
out:
    panic("loopback: Failed to register netdevice: %d\n", err);
}

}  // namespace

extern "C" {
struct pernet_operations loopback_net_ops = {
    .init = loopback_net_init,
};
}
