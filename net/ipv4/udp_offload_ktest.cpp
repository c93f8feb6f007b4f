/* In-kernel cases of large UDP datagrams leaving by an Ethernet device of
 * the test: handed to a device that cuts them itself as one buffer, cut in
 * software in front of a device that cannot take a particular buffer, or
 * fragmented by IP for a device without the offload. Whichever way, the
 * wire sees the same fragments, and they come back as the datagram. */
#include "ipv4_ktest.h"

#include <asm/uaccess.h>
#include <net/checksum.h>
#include <net/neighbour.h>
#include <uapi/asm/neighbour.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

const u32 LOCAL = addr(10, 78, 1, 1), PEER = addr(10, 78, 1, 2);
const u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0x78, 1, 2};

struct uo_priv {
    struct sk_buff_head sent;
    bool refuse_offload;  // the device takes no offload buffer of this kind
};

struct uo_priv *priv(struct net_device *dev) { return static_cast<struct uo_priv *>(netdev_priv(dev)); }

netdev_tx_t uo_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_queue_tail(&priv(dev)->sent, skb);
    return NETDEV_TX_OK;
}

netdev_features_t uo_features_check(struct sk_buff *, struct net_device *dev, netdev_features_t features)
{
    return priv(dev)->refuse_offload ? features & ~NETIF_F_UFO : features;
}

const struct net_device_ops uo_ops = {
    .ndo_start_xmit = uo_xmit,
    .ndo_features_check = uo_features_check,
};

void uo_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &uo_ops;
    dev->hw_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO;
    dev->features = dev->hw_features;
}

struct net_device *new_dev()
{
    struct net_device *dev = alloc_netdev_mqs(sizeof(struct uo_priv), "kuo%d", NET_NAME_ENUM, uo_setup, 1, 1);
    if (!dev)
        return nullptr;
    skb_queue_head_init(&priv(dev)->sent);
    const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0x78, 1, 1};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_change_flags(dev, dev->flags | IFF_UP);
    rtnl_unlock();
    if (ktest_devinet_set(dev, SIOCSIFADDR, LOCAL) || ktest_devinet_set(dev, SIOCSIFNETMASK, addr(255, 255, 255, 0))) {
        unregister_netdev(dev);
        free_netdev(dev);
        return nullptr;
    }
    struct neighbour *n = __neigh_create(&arp_tbl, &PEER, dev, true);
    if (!IS_ERR_OR_NULL(n)) {
        neigh_update(n, PEER_MAC, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
    }
    return dev;
}

void del_dev(struct net_device *dev)
{
    skb_queue_purge(&priv(dev)->sent);
    unregister_netdev(dev);
    free_netdev(dev);
}

u64 ip_stat(int field)
{
    return snmp_fold_field64(init_net.mib.ip_statistics, field, offsetof(struct ipstats_mib, syncp));
}

u64 udp_stat(int field) { return snmp_fold_field(init_net.mib.udp_statistics, field); }

bool udp_sum_ok(const u8 *udp, unsigned int len, u32 saddr, u32 daddr)
{
    return csum_fold(inet_csum_pseudo(saddr, daddr, len, IPPROTO_UDP, csum_partial(udp, (int)len, 0))) == 0;
}

u8 data[65536];
u8 frame[65536 + ETH_HLEN];
u8 whole[65536];
u8 back[65536];

// A copy of a frame the device sent, turned round as its peer's answer:
// addresses and (in the first fragment) ports swapped, which leaves every
// checksum as it was.
void return_frame(struct net_device *dev, const u8 *f, unsigned int len)
{
    struct sk_buff *skb = alloc_skb(len + NET_IP_ALIGN + 16, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, NET_IP_ALIGN + 16);
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    memcpy(p, f, len);
    memcpy(p, dev->dev_addr, ETH_ALEN);
    memcpy(p + ETH_ALEN, PEER_MAC, ETH_ALEN);
    auto *iph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
    iph->saddr = PEER;
    iph->daddr = LOCAL;
    if (!(iph->frag_off & htons(IP_OFFSET))) {
        u8 *uh = p + ETH_HLEN + iph->ihl * 4;
        u8 port[2] = {uh[0], uh[1]};
        memcpy(uh, uh + 2, 2);
        memcpy(uh + 2, port, 2);
    }
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

}  // namespace

// Datagrams of 1,473 to 65,507 bytes over MTU 1500, three ways out: a
// device that cuts them gets one buffer (its checksum left for it to
// finish) for all but the one that fits the MTU with its UDP header; cut
// in software for a device refusing that buffer, or fragmented by IP for a
// device without the offload, they leave as the same fragments: one
// identification, offsets in eights, more-fragments on all but the last,
// valid header sums and a valid UDP sum over the whole. Returned by the
// peer, the fragments reassemble into the datagram sent.
KTEST(udpoffload, large_datagrams_on_the_wire)
{
    struct net_device *dev = new_dev();
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
    if (!sock) {
        del_dev(dev);
        return;
    }
    struct sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = LOCAL;
    KT_EXPECT_EQ(t, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&me), sizeof(me)), 0);
    int melen = sizeof(me);
    KT_EXPECT_EQ(t, kernel_getsockname(sock, reinterpret_cast<struct sockaddr *>(&me), &melen), 0);
    sock->sk->sk_rcvbuf = 1 << 20;
    sock->sk->sk_sndbuf = 1 << 20;
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = (u8)(i * 13 + 5);

    enum class way { device, software, fragmented };
    const char *const way_name[] = {"the device cuts", "cut in software", "fragmented by IP"};
    const unsigned int sizes[] = {1473, 4000, 20000, 65507};
    const way ways[] = {way::device, way::software, way::fragmented};
    for (way w : ways) {
        priv(dev)->refuse_offload = w == way::software;
        dev->features = w == way::fragmented ? dev->hw_features & ~NETIF_F_UFO : dev->hw_features;
        for (unsigned int size : sizes) {
            const int failures = t->failures;
            const unsigned int udplen = size + 8;
            const bool offloaded = w != way::fragmented && udplen > 1500;
            const bool one_buffer = offloaded && w == way::device;
            const unsigned int pieces = (udplen + 1479) / 1480;
            const u64 creates = ip_stat(IPSTATS_MIB_FRAGCREATES), reasm = ip_stat(IPSTATS_MIB_REASMOKS);
            const u64 out = udp_stat(UDP_MIB_OUTDATAGRAMS), in = udp_stat(UDP_MIB_INDATAGRAMS);
            const u64 bad = udp_stat(UDP_MIB_CSUMERRORS);

            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr.s_addr = PEER;
            struct msghdr msg = {};
            msg.msg_name = &to;
            msg.msg_namelen = sizeof(to);
            struct kvec v = {data, size};
            KT_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &v, 1, size), (int)size);
            KT_EXPECT_EQ(t, udp_stat(UDP_MIB_OUTDATAGRAMS) - out, 1u);

            struct sk_buff_head frames;
            skb_queue_head_init(&frames);
            skb_queue_splice_tail_init(&priv(dev)->sent, &frames);
            KT_EXPECT_EQ(t, skb_queue_len(&frames), one_buffer ? 1u : pieces);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_FRAGCREATES) - creates, !offloaded && pieces > 1 ? pieces : 0);
            unsigned int running = 0, n = 0;
            u16 id = 0;
            bool headers_ok = true;
            for (struct sk_buff *skb = skb_peek(&frames); skb; skb = skb_queue_is_last(&frames, skb) ? nullptr : skb->next, n++) {
                const unsigned int len = skb->len;
                KT_EXPECT_EQ(t, skb_copy_bits(skb, 0, frame, (int)len), 0);
                const auto *iph = reinterpret_cast<const struct iphdr *>(frame + ETH_HLEN);
                const u16 fo = ntohs(iph->frag_off);
                const bool last = n + 1 == skb_queue_len(&frames);
                if (n == 0)
                    id = iph->id;
                headers_ok &= frame[12] == 0x08 && frame[13] == 0 && iph->version == 4 && iph->ihl == 5 &&
                              ip_fast_csum(iph, 5) == 0 && iph->id == id && iph->protocol == IPPROTO_UDP &&
                              iph->saddr == LOCAL && iph->daddr == PEER && ntohs(iph->tot_len) == len - ETH_HLEN &&
                              (fo & IP_OFFSET) * 8u == running && !(fo & IP_DF) && !!(fo & IP_MF) == !last &&
                              (last || len - ETH_HLEN - 20 == 1480);
                if (one_buffer) {
                    // The device finishes the sum from the UDP header on,
                    // over a field seeded with the pseudo-header's.
                    KT_EXPECT_TRUE(t, skb_is_gso(skb));
                    KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, 1480u);
                    KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, (unsigned)SKB_GSO_UDP);
                    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
                    KT_EXPECT_EQ(t, skb_checksum_start_offset(skb) + skb->csum_offset, ETH_HLEN + 20 + 6);
                    u8 *udp = frame + ETH_HLEN + 20;
                    u16 sum = csum_fold(csum_partial(udp, (int)udplen, 0));
                    memcpy(udp + 6, &sum, 2);
                }
                if (running + len - ETH_HLEN - 20 <= sizeof(whole))
                    memcpy(whole + running, frame + ETH_HLEN + 20, len - ETH_HLEN - 20);
                running += len - ETH_HLEN - 20;
            }
            KT_EXPECT_TRUE(t, headers_ok);
            KT_EXPECT_EQ(t, running, udplen);
            KT_EXPECT_EQ(t, (unsigned)(whole[4] << 8 | whole[5]), udplen);
            KT_EXPECT_TRUE(t, whole[2] == 0 && whole[3] == 9 && (whole[6] || whole[7]));
            KT_EXPECT_TRUE(t, udp_sum_ok(whole, udplen, LOCAL, PEER));
            KT_EXPECT_TRUE(t, !memcmp(whole + 8, data, size));

            if (!one_buffer) {
                for (struct sk_buff *skb; (skb = __skb_dequeue(&frames));) {
                    (void)skb_copy_bits(skb, 0, frame, (int)skb->len);
                    return_frame(dev, frame, skb->len);
                    kfree_skb(skb);
                }
                struct msghdr rmsg = {};
                struct kvec rv = {back, sizeof(back)};
                KT_EXPECT_EQ(t, kernel_recvmsg(sock, &rmsg, &rv, 1, sizeof(back), MSG_DONTWAIT), (int)size);
                KT_EXPECT_TRUE(t, !memcmp(back, data, size));
                KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_REASMOKS) - reasm, pieces > 1 ? 1u : 0u);
                KT_EXPECT_EQ(t, udp_stat(UDP_MIB_INDATAGRAMS) - in, 1u);
                KT_EXPECT_EQ(t, udp_stat(UDP_MIB_CSUMERRORS) - bad, 0u);
            }
            skb_queue_purge(&frames);
            if (t->failures != failures)
                ktest_fail(t, __FILE__, __LINE__, "in the case \"%s, %u bytes\"", way_name[(int)w], size);
        }
    }
    sock_release(sock);
    del_dev(dev);
}
