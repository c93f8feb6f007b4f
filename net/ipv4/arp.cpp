// The link step for next hops that need address resolution. Neighbour
// tables and ARP are not built yet: such packets are dropped and counted,
// and the sender sees the host as unreachable.
#include "ipv4_internal.h"

extern "C" int ip_neigh_output(struct sk_buff *skb, struct net_device *dev, u32)
{
    atomic_inc(&dev->tx_dropped);
    IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}
