/* In-kernel cases of netlink delivery: a monitoring tap device sees the
 * requests sent to a kernel service and the replies queued to the user
 * socket, until it is removed. */
#include "af_netlink.h"
#include "nl_ktest.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <uapi/asm/rtnetlink.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/string.h>

namespace {

struct tap_seen {
    int frames;
    int to_kernel, to_user;
    u16 first_type;  // message type of the first frame sent to the kernel
    bool other_protocol;
};
tap_seen seen;

netdev_tx_t tap_xmit(struct sk_buff *skb, struct net_device *dev)
{
    seen.frames++;
    if (skb->protocol != htons(NETLINK_ROUTE))
        seen.other_protocol = true;
    if (skb->pkt_type == PACKET_KERNEL) {
        if (seen.to_kernel++ == 0 && skb->len >= sizeof(struct nlmsghdr))
            seen.first_type = reinterpret_cast<struct nlmsghdr *>(skb->data)->nlmsg_type;
    } else if (skb->pkt_type == PACKET_USER) {
        seen.to_user++;
    }
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops tap_ops = {.ndo_start_xmit = tap_xmit};

void tap_setup(struct net_device *dev)
{
    dev->type = ARPHRD_NETLINK;
    dev->netdev_ops = &tap_ops;
    dev->flags = IFF_NOARP;
    dev->mtu = 16384;
}

// A link dump request on the routing protocol; the replies are read off.
void dump_links(struct ktest *t, struct socket *sock)
{
    struct {
        struct nlmsghdr nlh;
        struct ifinfomsg ifm;
    } req = {};
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = RTM_GETLINK;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    KT_EXPECT_EQ(t, nl_send(sock, &req, sizeof(req)), (int)sizeof(req));
    static char buf[8192];
    while (nl_recv(sock, buf, sizeof(buf)) >= 0) {
    }
}

}  // namespace

KTEST(netlink, taps_mirror_traffic)
{
    struct netlink_tap lo_tap = {.dev = dev_get_by_name(&init_net, "lo"), .module = nullptr, .list = {}};
    KT_EXPECT_EQ(t, netlink_add_tap(&lo_tap), -EINVAL);  // not a netlink device
    dev_put(lo_tap.dev);

    struct net_device *dev = alloc_netdev_mqs(0, "nltap%d", NET_NAME_ENUM, tap_setup, 1, 1);
    KT_EXPECT_EQ(t, register_netdev(dev), 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    struct netlink_tap tap = {.dev = dev, .module = nullptr, .list = {}};
    KT_EXPECT_EQ(t, netlink_add_tap(&tap), 0);

    struct socket *sock;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    seen = {};
    dump_links(t, sock);
    KT_EXPECT_EQ(t, seen.to_kernel, 1);
    KT_EXPECT_EQ(t, seen.first_type, RTM_GETLINK);
    KT_EXPECT_TRUE(t, seen.to_user >= 2);  // at least one link and the end of the dump
    KT_EXPECT_TRUE(t, !seen.other_protocol);

    // Once removed the tap sees nothing more; a second removal fails.
    KT_EXPECT_EQ(t, netlink_remove_tap(&tap), 0);
    seen = {};
    dump_links(t, sock);
    KT_EXPECT_EQ(t, seen.frames, 0);
    KT_EXPECT_EQ(t, netlink_remove_tap(&tap), -ENODEV);

    sock_release(sock);
    unregister_netdev(dev);
    free_netdev(dev);
}

namespace {

struct sk_buff *noop_message()
{
    struct sk_buff *skb = nlmsg_new(64, GFP_KERNEL);
    __nlmsg_put(skb, 0, 0, NLMSG_NOOP, 64, 0);
    return skb;
}

struct socket *bound_socket(struct ktest *t)
{
    struct socket *sock;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    KT_EXPECT_EQ(t, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    return sock;
}

}  // namespace

// A full receiver: a user sender that may not wait gets EAGAIN and leaves
// the receiver alone; the kernel's lost messages report ENOBUFS once per
// episode and count every drop; reading the queue empty ends the episode;
// a sender that may wait does so for its send time-out.
KTEST(netlink, full_receiver)
{
    struct socket *r = bound_socket(t), *s = bound_socket(t);
    struct sock *rsk = r->sk;
    u32 port = nlk_sk(rsk)->portid;
    rsk->sk_rcvbuf = 1024;
    int sent = 0, res;
    while (sent < 100 && (res = netlink_unicast(s->sk, noop_message(), port, 1)) > 0)
        sent++;
    KT_EXPECT_EQ(t, res, -EAGAIN);
    KT_EXPECT_TRUE(t, sent >= 1 && sent < 100);
    KT_EXPECT_EQ(t, rsk->sk_err, 0);

    int drops = atomic_read(&rsk->sk_drops);
    KT_EXPECT_EQ(t, netlink_unicast(init_net.rtnl, noop_message(), port, 1), -EAGAIN);
    KT_EXPECT_EQ(t, sock_error(rsk), -ENOBUFS);
    KT_EXPECT_EQ(t, netlink_unicast(init_net.rtnl, noop_message(), port, 1), -EAGAIN);
    KT_EXPECT_EQ(t, rsk->sk_err, 0);  // reported once
    KT_EXPECT_EQ(t, atomic_read(&rsk->sk_drops) - drops, 2);

    s->sk->sk_sndtimeo = 3;
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, netlink_unicast(s->sk, noop_message(), port, 0), -EAGAIN);
    KT_EXPECT_TRUE(t, (long)(jiffies - start) >= 3);

    static char buf[256];
    int got = 0;
    while (nl_recv(r, buf, sizeof(buf)) >= 0)
        got++;
    KT_EXPECT_EQ(t, got, sent);
    KT_EXPECT_TRUE(t, netlink_unicast(init_net.rtnl, noop_message(), port, 1) > 0);
    KT_EXPECT_EQ(t, nl_recv(r, buf, sizeof(buf)), 1);
    sock_release(s);
    sock_release(r);
}
