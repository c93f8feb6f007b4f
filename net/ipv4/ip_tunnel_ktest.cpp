/* In-kernel cases of the tunnel helpers: the outer header and the
 * identifiers a super-packet reserves, the inner protocol after a tunnel
 * header, the checksum finished before encapsulation, and the per
 * processor counters summed. */
#include "ipv4_internal.h"

#include <net/ip_tunnels.h>
#include <net/netfilter.h>
#include <net/checksum.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

constexpr u32 LOOP = htonl(0x7f000001);

struct iphdr seen[2];
int nseen;

// Takes the tunnel's packets at local output, keeping their headers.
unsigned int take_out(const struct nf_hook_ops *, struct sk_buff *skb, const struct nf_hook_state *)
{
    if (ip_hdr(skb)->protocol != 253)
        return NF_ACCEPT;
    if (nseen < 2)
        seen[nseen] = *ip_hdr(skb);
    nseen++;
    kfree_skb(skb);
    return NF_STOLEN;
}

struct nf_hook_ops take_ops = {
    .hook = take_out,
    .pf = NFPROTO_IPV4,
    .hooknum = NF_INET_LOCAL_OUT,
    .priority = 0,
};

struct sk_buff *payload(unsigned int len)
{
    struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_reserve(skb, 64);
    memset(skb_put(skb, len), 0x5a, len);
    return skb;
}

}  // namespace

KTEST(iptunnel, xmit_header_and_identifiers)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        rtnl_lock();
        dev_change_flags(lo, lo->flags | IFF_UP);  // and it takes 127.0.0.1
        rtnl_unlock();
    }
    struct flowi4 fl4 = {};
    fl4.daddr = LOOP;
    struct rtable *rt1, *rt2;
    if (ip_route_output_flow(&init_net, &fl4, nullptr, &rt1) || ip_route_output_flow(&init_net, &fl4, nullptr, &rt2)) {
        KT_EXPECT_TRUE(t, false);
        return;
    }
    nf_register_hook(&take_ops);
    nseen = 0;
    struct sk_buff *gso = payload(1000);
    skb_shinfo(gso)->gso_size = 100;
    skb_shinfo(gso)->gso_segs = 10;
    KT_EXPECT_EQ(t, iptunnel_xmit(nullptr, rt1, gso, LOOP, LOOP, 253, 0x10, 33, htons(0x4000), false), 1000);
    KT_EXPECT_EQ(t, iptunnel_xmit(nullptr, rt2, payload(10), LOOP, LOOP, 253, 0, 64, 0, false), 10);
    nf_unregister_hook(&take_ops);
    KT_EXPECT_EQ(t, nseen, 2);
    const struct iphdr &h = seen[0];
    KT_EXPECT_TRUE(t, h.version == 4 && h.ihl == 5 && h.tos == 0x10 && h.ttl == 33 && h.frag_off == htons(0x4000));
    KT_EXPECT_TRUE(t, h.saddr == LOOP && h.daddr == LOOP && ntohs(h.tot_len) == 1020);
    KT_EXPECT_EQ(t, csum_fold(csum_partial(&h, 20, 0)), 0);
    KT_EXPECT_EQ(t, (u16)(ntohs(seen[1].id) - ntohs(seen[0].id)), 10);
}

KTEST(iptunnel, pull_header_protocol)
{
    const struct {
        u16 inner;
        u16 ethertype;
        unsigned int len;
        int ret;
        u16 proto;
    } cases[] = {
        {ETH_P_TEB, 0x0800, 60, 0, 0x0800},
        {ETH_P_TEB, 0x05dc, 60, 0, ETH_P_802_2},
        {ETH_P_TEB, 0x0800, 12, -ENOMEM, 0},  // no room for the Ethernet header
        {0x0800, 0, 60, 0, 0x0800},
        {0x0800, 0, 2, -ENOMEM, 0},  // shorter than the tunnel header
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = payload(c.len);
        if (c.len >= 16) {
            skb->data[4 + 12] = (u8)(c.ethertype >> 8);
            skb->data[4 + 13] = (u8)c.ethertype;
        }
        skb->pkt_type = PACKET_OTHERHOST;
        skb->queue_mapping = 3;
        int ret = iptunnel_pull_header(skb, 4, htons(c.inner));
        KT_EXPECT_EQ(t, ret, c.ret);
        if (!ret) {
            KT_EXPECT_EQ(t, ntohs(skb->protocol), c.proto);
            KT_EXPECT_EQ(t, skb->len, c.len - 4);
            KT_EXPECT_TRUE(t, skb->pkt_type == PACKET_HOST && skb->queue_mapping == 0);
        }
        kfree_skb(skb);
    }
}

KTEST(iptunnel, offloads_and_stats)
{
    // A partial checksum finished in software, the mark cleared.
    struct sk_buff *skb = payload(40);
    skb_reset_network_header(skb);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)skb_headroom(skb);
    skb->csum_offset = 6;
    skb->data[6] = skb->data[7] = 0;
    skb = iptunnel_handle_offloads(skb, true, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(skb));
    if (!IS_ERR(skb)) {
        KT_EXPECT_TRUE(t, skb->ip_summed != CHECKSUM_PARTIAL && !skb->encapsulation);
        KT_EXPECT_EQ(t, csum_fold(csum_partial(skb->data, 40, 0)), 0);
        kfree_skb(skb);
    }
    // Without help the mark stays; a full sum is forgotten; GSO types add.
    skb = payload(40);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb = iptunnel_handle_offloads(skb, false, 0);
    KT_EXPECT_TRUE(t, skb->encapsulation && skb->ip_summed == CHECKSUM_NONE);
    kfree_skb(skb);
    skb = payload(40);
    skb_shinfo(skb)->gso_size = 10;
    skb_shinfo(skb)->gso_type = 1;
    skb = iptunnel_handle_offloads(skb, true, 0x40);
    KT_EXPECT_TRUE(t, skb->encapsulation && skb_shinfo(skb)->gso_type == 0x41);
    kfree_skb(skb);

    // Counters of every processor, and the device's own error counts.
    static struct net_device dev;
    dev.tstats = alloc_percpu(struct pcpu_sw_netstats);
    if (!dev.tstats)
        return;
    int cpu, n = 0;
    for_each_possible_cpu(cpu) {
        struct pcpu_sw_netstats *s = per_cpu_ptr(dev.tstats, cpu);
        s->rx_packets = 1;
        s->tx_packets = 2;
        s->rx_bytes = 100;
        s->tx_bytes = 0x100000000ull;
        n++;
    }
    dev.stats.rx_crc_errors = 5;
    dev.stats.collisions = 7;
    struct rtnl_link_stats64 tot = {};
    tot.rx_dropped = 9;
    ip_tunnel_get_stats64(&dev, &tot);
    KT_EXPECT_TRUE(t, tot.rx_packets == (u64)n && tot.tx_packets == 2ull * n && tot.rx_bytes == 100ull * n);
    KT_EXPECT_EQ(t, tot.tx_bytes, 0x100000000ull * n);
    KT_EXPECT_TRUE(t, tot.rx_crc_errors == 5 && tot.collisions == 7 && tot.rx_dropped == 9);
    free_percpu(dev.tstats);
}
