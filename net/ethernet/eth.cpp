// Ethernet link-layer helpers: the 14-byte header, classification of a
// received frame, address and MTU changes, and the defaults of an
// Ethernet device.
#include <net/neighbour.h>
#include <net/protocol_offload.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/netdevice.h>
#include <vexlo/string.h>
#include <vexlo/utility.h>

namespace {

bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
bool is_zero_ether_addr(const u8 *addr) { return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]); }
bool is_valid_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr); }

// Three 16-bit comparisons, no byte loop. The loads are inline (every
// received frame comes through here): a call of the block copy for two
// bytes would cost more than the comparison.
bool ether_addr_equal(const u8 *a, const u8 *b)
{
    u16 a0, a1, a2, b0, b1, b2;
    __builtin_memcpy(&a0, a, 2), __builtin_memcpy(&a1, a + 2, 2), __builtin_memcpy(&a2, a + 4, 2);
    __builtin_memcpy(&b0, b, 2), __builtin_memcpy(&b1, b + 2, 2), __builtin_memcpy(&b2, b + 4, 2);
    return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
}

struct ethhdr {
    u8 h_dest[ETH_ALEN];
    u8 h_source[ETH_ALEN];
    u16 h_proto;
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == ETH_HLEN);

}  // namespace

extern "C" {

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len)
{
    auto *eth = static_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
    if (type != ETH_P_802_3 && type != ETH_P_802_2)
        eth->h_proto = htons(type);
    else
        eth->h_proto = htons((u16)len);
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -ETH_HLEN;  // completed once the neighbour is resolved
}

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
    const auto *eth = reinterpret_cast<const struct ethhdr *>(skb_mac_header(skb));
    memcpy(haddr, eth->h_source, ETH_ALEN);
    return ETH_ALEN;
}

u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    skb_reset_mac_header(skb);
    const auto *eth = reinterpret_cast<const struct ethhdr *>(skb->data);
    if (skb->len >= ETH_HLEN)
        __skb_pull(skb, ETH_HLEN);
    if (unlikely(is_multicast_ether_addr(eth->h_dest))) {
        skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr))) {
        skb->pkt_type = PACKET_OTHERHOST;
    }
    if (likely(ntohs(eth->h_proto) >= ETH_P_802_3_MIN))
        return eth->h_proto;
    // A length field: raw 802.3 starts its payload with FF FF, anything
    // else (or a payload too short to tell) is 802.2.
    u16 sap;
    if (skb_copy_bits(skb, 0, &sap, 2) == 0 && sap == 0xFFFF)
        return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
    const u8 *addr = static_cast<const u8 *>(p) + 2;
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
    memcpy(dev->dev_addr, static_cast<const u8 *>(p) + 2, ETH_ALEN);
}

int eth_mac_addr(struct net_device *dev, void *p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

int eth_validate_addr(struct net_device *dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

int eth_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = (unsigned)new_mtu;
    return 0;
}

// Length of the headers at the start of a frame: the payload offset the
// flow dissector finds, or as far as it got.
u32 eth_get_headlen(void *data, unsigned int len)
{
    const auto *eth = static_cast<const struct ethhdr *>(data);
    if (len < ETH_HLEN)
        return len;
    struct flow_keys keys;
    if (!__skb_flow_dissect(nullptr, &keys, data, eth->h_proto, ETH_HLEN, (int)len))
        return max((u32)keys.transport_offset, (u32)ETH_HLEN);
    return min(__skb_get_poff(nullptr, data, &keys, (int)len), (u32)len);
}

int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, u16 type)
{
    // Length-style frames carry the payload size where the type would be.
    if (type == htons(ETH_P_802_3))
        return -1;
    auto *eth = reinterpret_cast<struct ethhdr *>(reinterpret_cast<u8 *>(hh->hh_data) + HH_DATA_OFF(ETH_HLEN));
    const struct net_device *dev = neigh->dev;
    eth->h_proto = type;
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
    return 0;
}

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr)
{
    memcpy(reinterpret_cast<u8 *>(hh->hh_data) + HH_DATA_OFF(ETH_HLEN), haddr, ETH_ALEN);
}

const struct header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
};

void ether_setup(struct net_device *dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xFF, ETH_ALEN);
}

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}

struct sk_buff **eth_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    unsigned int off_eth = skb_gro_offset(skb);
    unsigned int hlen = off_eth + ETH_HLEN;
    auto *eh = static_cast<struct ethhdr *>(skb_gro_header_fast(skb, off_eth));
    if (skb_gro_header_hard(skb, hlen)) {
        eh = static_cast<struct ethhdr *>(skb_gro_header_slow(skb, hlen, off_eth));
        if (unlikely(!eh)) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
    }
    // Held frames stay in the flow only with the same inner header.
    for (struct sk_buff *p = *head; p; p = p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        if (memcmp(skb_mac_header(p) + off_eth, eh, ETH_HLEN))
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    struct packet_offload *ptype = gro_find_receive_by_type(eh->h_proto);
    if (!ptype) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    skb_gro_pull(skb, ETH_HLEN);
    skb_gro_postpull_rcsum(skb, eh, ETH_HLEN);
    return ptype->gro_receive(head, skb);
}

int eth_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *eh = reinterpret_cast<struct ethhdr *>(skb->data + nhoff);
    if (skb->encapsulation)
        skb->inner_mac_header = (u16)(skb->data - skb->head + nhoff);
    struct packet_offload *ptype = gro_find_complete_by_type(eh->h_proto);
    if (!ptype)
        return -ENOSYS;
    return ptype->gro_complete(skb, nhoff + ETH_HLEN);
}

}  // extern "C"

namespace {

// Ethernet frames carried inside tunnels coalesce by their inner type.
struct packet_offload eth_packet_offload = {
    .type = htons(ETH_P_TEB),
    .priority = 0,
    .gso_segment = nullptr,
    .gro_receive = eth_gro_receive,
    .gro_complete = eth_gro_complete,
};

int __init eth_offload_init(void)
{
    dev_add_offload(&eth_packet_offload);
    return 0;
}

}  // namespace

fs_initcall(eth_offload_init);
