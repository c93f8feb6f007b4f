/* In-kernel cases of netlink delivery: a monitoring tap device sees the
 * requests sent to a kernel service and the replies queued to the user
 * socket, until it is removed. */
#include "af_netlink.h"
#include "nl_ktest.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <uapi/asm/rtnetlink.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/workqueue.h>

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

namespace {

// A private protocol with a kernel side that takes no input, and user
// sockets on it, bound with a group mask.
constexpr int TEST_UNIT = 21;

struct socket *unit_socket(struct ktest *t, u32 groups)
{
    struct socket *sock;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, TEST_UNIT, &sock), 0);
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    a.nl_groups = groups;
    KT_EXPECT_EQ(t, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    return sock;
}

int connect_to(struct socket *sock, u32 port)
{
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    return kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a), 0);
}

}  // namespace

// Who is refused a unicast: an unknown port, a kernel side with no input,
// and every sender but the peer of a connected socket.
KTEST(netlink, unicast_refusals)
{
    struct netlink_kernel_cfg cfg = {};
    struct sock *ksk = __netlink_kernel_create(&init_net, TEST_UNIT, nullptr, &cfg);
    KT_EXPECT_TRUE(t, ksk != nullptr);
    if (!ksk)
        return;
    struct socket *r = unit_socket(t, 0), *peer = unit_socket(t, 0), *other = unit_socket(t, 0);
    u32 rport = nlk_sk(r->sk)->portid;
    KT_EXPECT_EQ(t, connect_to(r, nlk_sk(peer->sk)->portid), 0);

    const struct {
        struct sock *from;
        u32 to;
        int expect;  // 1: delivered
    } cases[] = {
        {other->sk, 0, -ECONNREFUSED},       // kernel side without input
        {other->sk, 0x7fff0000, -ECONNREFUSED},  // nobody there
        {other->sk, rport, -ECONNREFUSED},   // not the connected peer
        {ksk, rport, -ECONNREFUSED},         // not even the kernel
        {peer->sk, rport, 1},
    };
    for (const auto &c : cases) {
        int res = netlink_unicast(c.from, noop_message(), c.to, 1);
        KT_EXPECT_EQ(t, res > 0 ? 1 : res, c.expect);
    }
    // Disconnected, it hears from anyone again.
    struct sockaddr unspec = {};
    KT_EXPECT_EQ(t, kernel_connect(r, &unspec, sizeof(unspec), 0), 0);
    KT_EXPECT_TRUE(t, netlink_unicast(other->sk, noop_message(), rport, 1) > 0);

    sock_release(other);
    sock_release(peer);
    sock_release(r);
    netlink_kernel_release(ksk);
}

// Broadcast results: 0 once anyone got it, -ESRCH when nobody did, and
// -ENOBUFS when a member that asked for broadcast errors missed it. Error
// broadcasts skip, and count, members that turned overrun reports off.
KTEST(netlink, broadcast_errors)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    struct sock *ksk = __netlink_kernel_create(&init_net, TEST_UNIT, nullptr, &cfg);
    KT_EXPECT_TRUE(t, ksk != nullptr);
    if (!ksk)
        return;
    struct socket *a = unit_socket(t, 1), *b = unit_socket(t, 1);
    struct netlink_sock *na = nlk_sk(a->sk), *nb = nlk_sk(b->sk);

    const struct {
        bool a_member, b_full, b_reports;
        u32 group;
        int expect;
    } cases[] = {
        {true, false, false, 1, 0},
        {true, true, false, 1, 0},
        {true, true, true, 1, -ENOBUFS},
        {false, true, false, 1, -ESRCH},
        {false, true, true, 1, -ENOBUFS},
        {true, false, false, 0, -ESRCH},
    };
    for (const auto &c : cases) {
        netlink_table_grab();
        if (c.a_member)
            na->groups[0] |= 1;
        else
            na->groups[0] &= ~1u;
        netlink_table_ungrab();
        if (c.b_full)
            set_bit(NETLINK_S_CONGESTED, &nb->state);
        nb->flags = c.b_reports ? NETLINK_F_BROADCAST_SEND_ERROR : 0;
        KT_EXPECT_EQ(t, netlink_broadcast(ksk, noop_message(), 0, c.group, GFP_KERNEL), c.expect);
        skb_queue_purge(&a->sk->sk_receive_queue);
        skb_queue_purge(&b->sk->sk_receive_queue);
        clear_bit(NETLINK_S_CONGESTED, &nb->state);
        a->sk->sk_err = b->sk->sk_err = 0;
    }

    netlink_table_grab();
    na->groups[0] |= 1;
    netlink_table_ungrab();
    na->flags = NETLINK_F_RECV_NO_ENOBUFS;
    nb->flags = 0;
    KT_EXPECT_EQ(t, netlink_set_err(ksk, 0, 1, -ENOBUFS), 1);
    KT_EXPECT_EQ(t, a->sk->sk_err, 0);
    KT_EXPECT_EQ(t, b->sk->sk_err, ENOBUFS);
    KT_EXPECT_EQ(t, netlink_set_err(ksk, 0, 1, -EIO), 0);
    KT_EXPECT_EQ(t, a->sk->sk_err, EIO);
    KT_EXPECT_EQ(t, b->sk->sk_err, EIO);
    // The port given is spared.
    a->sk->sk_err = b->sk->sk_err = 0;
    KT_EXPECT_EQ(t, netlink_set_err(ksk, na->portid, 1, -EIO), 0);
    KT_EXPECT_EQ(t, a->sk->sk_err, 0);

    sock_release(b);
    sock_release(a);
    netlink_kernel_release(ksk);
}

// A privileged request is honoured only when the socket's opener also
// held the capability, unless the sender named the destination itself.
KTEST(netlink, sender_privileges)
{
    struct socket *s = bound_socket(t);  // made in the kernel: no file, no opener
    const struct {
        u32 flags;
        bool expect;
    } cases[] = {
        {NETLINK_SKB_DST, true},
        {0, false},
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = noop_message();
        NETLINK_CB(skb).sk = s->sk;
        NETLINK_CB(skb).flags = c.flags;
        KT_EXPECT_EQ(t, (bool)netlink_capable(skb, CAP_NET_ADMIN), c.expect);
        KT_EXPECT_EQ(t, netlink_net_capable(skb, CAP_NET_ADMIN), c.expect);
        kfree_skb(skb);
    }
    sock_release(s);
}

namespace {

struct grabber {
    atomic_t done;
};

int grab_tables(void *data)
{
    auto *g = static_cast<struct grabber *>(data);
    netlink_table_grab();
    atomic_set(&g->done, 1);
    netlink_table_ungrab();
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

}  // namespace

// A writer waits for the readers that may sleep inside the tables, and
// gets in once the last has left.
KTEST(netlink, table_writer_waits_for_sleeping_readers)
{
    struct grabber g = {};
    atomic_inc(&nl_table_users);
    struct task_struct *k = kthread_run(grab_tables, &g, "kt-nlgrab");
    msleep(20);
    KT_EXPECT_EQ(t, atomic_read(&g.done), 0);
    // A reader still gets in while the writer sleeps.
    read_lock(&nl_table_lock);
    read_unlock(&nl_table_lock);
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
    for (int i = 0; i < 200 && !atomic_read(&g.done); i++)
        msleep(1);
    KT_EXPECT_EQ(t, atomic_read(&g.done), 1);
    kthread_stop(k);
}

// Port ids live in a table that grows with the number of bound sockets
// and shrinks again; every one stays reachable by its id meanwhile.
KTEST(netlink, port_table_grows_and_shrinks)
{
    constexpr int N = 96;
    static struct socket *socks[N];
    struct rhashtable *ht = &nl_table[NETLINK_ROUTE].hash;
    unsigned int start_size = rcu_dereference(ht->tbl)->size;
    for (int i = 0; i < N; i++)
        socks[i] = bound_socket(t);
    flush_work(&ht->run_work);
    KT_EXPECT_TRUE(t, rcu_dereference(ht->tbl)->size > start_size);
    int found = 0;
    for (int i = 0; i < N; i++) {
        u32 port = nlk_sk(socks[i]->sk)->portid;
        // Each id once, and reachable by a unicast.
        for (int j = 0; j < i; j++)
            KT_EXPECT_TRUE(t, nlk_sk(socks[j]->sk)->portid != port);
        found += netlink_unicast(socks[0]->sk, noop_message(), port, 1) > 0;
    }
    KT_EXPECT_EQ(t, found, N);
    u32 last = nlk_sk(socks[N - 1]->sk)->portid;
    for (int i = 0; i < N; i++)
        sock_release(socks[i]);
    flush_work(&ht->run_work);
    KT_EXPECT_TRUE(t, rcu_dereference(ht->tbl)->size <= start_size);
    struct socket *s = bound_socket(t);
    KT_EXPECT_EQ(t, netlink_unicast(s->sk, noop_message(), last, 1), -ECONNREFUSED);
    sock_release(s);
}

// One broadcast copy serves every member that does not keep it: the
// caller's own buffer when nobody else holds it, a clone per member
// otherwise. Each member is charged for what it queued, nothing more.
KTEST(netlink, broadcast_shares_one_copy)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    struct sock *ksk = __netlink_kernel_create(&init_net, TEST_UNIT, nullptr, &cfg);
    KT_EXPECT_TRUE(t, ksk != nullptr);
    if (!ksk)
        return;
    struct socket *a = unit_socket(t, 1), *b = unit_socket(t, 1);
    const struct {
        bool caller_keeps;  // the caller holds a reference of its own
        bool first_is_original;
    } cases[] = {{false, true}, {true, false}};
    for (const auto &c : cases) {
        struct sk_buff *skb = noop_message();
        if (c.caller_keeps)
            skb_get(skb);
        KT_EXPECT_EQ(t, netlink_broadcast(ksk, skb, 0, 1, GFP_KERNEL), 0);
        struct sk_buff *qa = skb_peek(&a->sk->sk_receive_queue), *qb = skb_peek(&b->sk->sk_receive_queue);
        KT_EXPECT_TRUE(t, qa && qb);
        if (!qa || !qb)
            break;
        KT_EXPECT_EQ(t, (qa == skb || qb == skb), c.first_is_original);
        KT_EXPECT_TRUE(t, qa != qb && qa->data == qb->data);
        KT_EXPECT_EQ(t, atomic_read(&a->sk->sk_rmem_alloc), (int)qa->truesize);
        KT_EXPECT_EQ(t, atomic_read(&b->sk->sk_rmem_alloc), (int)qb->truesize);
        KT_EXPECT_EQ(t, NETLINK_CB(qa).dst_group, 1u);
        skb_queue_purge(&a->sk->sk_receive_queue);
        skb_queue_purge(&b->sk->sk_receive_queue);
        KT_EXPECT_EQ(t, atomic_read(&a->sk->sk_rmem_alloc) + atomic_read(&b->sk->sk_rmem_alloc), 0);
        if (c.caller_keeps) {
            KT_EXPECT_EQ(t, atomic_read(&skb->users), 1);
            kfree_skb(skb);
        }
    }
    sock_release(b);
    sock_release(a);
    netlink_kernel_release(ksk);
}

// A kernel message with a large unused tail costs its receiver only what
// it holds; a large user send is carried in a mapped data area, reaches
// its receiver intact and is given back when read.
KTEST(netlink, trimmed_and_mapped_buffers)
{
    struct socket *r = bound_socket(t), *s = bound_socket(t);
    u32 port = nlk_sk(r->sk)->portid;
    struct sk_buff *skb = nlmsg_new(3904, GFP_KERNEL);
    __nlmsg_put(skb, 0, 0, NLMSG_NOOP, 16, 0);
    unsigned int before = skb->truesize;
    KT_EXPECT_TRUE(t, netlink_unicast(init_net.rtnl, skb, port, 1) > 0);
    int charged = atomic_read(&r->sk->sk_rmem_alloc);
    KT_EXPECT_TRUE(t, charged > 0 && (unsigned)charged * 2 < before);
    static char buf[9000];
    KT_EXPECT_EQ(t, nl_recv(r, buf, sizeof(buf)), 1);

    constexpr size_t big = 8000;
    static char out[big];
    for (size_t i = 0; i < big; i++)
        out[i] = (char)(i * 7);
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    struct msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    struct kvec iov = {out, big};
    s->sk->sk_sndbuf = 65536;
    KT_EXPECT_EQ(t, kernel_sendmsg(s, &msg, &iov, 1, big), (int)big);
    struct sk_buff *q = skb_peek(&r->sk->sk_receive_queue);
    KT_EXPECT_TRUE(t, q && is_vmalloc_addr(q->head));
    struct msghdr rmsg = {};
    struct kvec riov = {buf, sizeof(buf)};
    KT_EXPECT_EQ(t, kernel_recvmsg(r, &rmsg, &riov, 1, sizeof(buf), MSG_DONTWAIT), (int)big);
    KT_EXPECT_MEMEQ(t, buf, out, big);
    KT_EXPECT_EQ(t, atomic_read(&r->sk->sk_rmem_alloc), 0);
    sock_release(s);
    sock_release(r);
}

// A dump asked for by a reader whose queue is full fails its first part
// with -ENOBUFS but stays recorded, and goes on once the reader has read.
KTEST(netlink, dump_resumes_after_full_queue)
{
    struct socket *r = bound_socket(t), *s = bound_socket(t);
    u32 port = nlk_sk(r->sk)->portid;
    r->sk->sk_rcvbuf = 2048;
    int queued = 0;
    while (queued < 100 && netlink_unicast(s->sk, noop_message(), port, 1) > 0)
        queued++;
    struct {
        struct nlmsghdr nlh;
        struct ifinfomsg ifm;
    } req = {};
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = RTM_GETLINK;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    KT_EXPECT_EQ(t, nl_send(r, &req, sizeof(req)), (int)sizeof(req));
    KT_EXPECT_TRUE(t, nlk_sk(r->sk)->cb_running);
    static char buf[4096];
    int noops = 0, links = 0, done = 0, res;
    r->sk->sk_err = 0;
    while ((res = nl_recv(r, buf, sizeof(buf))) != -EAGAIN) {
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
        if (res == 1 && nlh->nlmsg_type == NLMSG_NOOP)
            noops++;
        else if (res == 1 && nlh->nlmsg_type == RTM_NEWLINK)
            links++;
        else if (res == 1 && nlh->nlmsg_type == NLMSG_DONE)
            done++;
    }
    KT_EXPECT_EQ(t, noops, queued);
    KT_EXPECT_TRUE(t, links >= 1);
    KT_EXPECT_EQ(t, done, 1);
    KT_EXPECT_TRUE(t, !nlk_sk(r->sk)->cb_running);
    sock_release(s);
    sock_release(r);
}
