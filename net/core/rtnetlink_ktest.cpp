/* In-kernel cases of routing netlink: the handler table with its family-0
 * fallback and refusals, link kinds (creation, refusals, the kind in link
 * messages, deletion, removal of a kind's devices with the kind) through a
 * kernel-made routing socket, and the metrics nest. */
#include "dev_internal.h"
#include "../netlink/nl_ktest.h"

#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <vexlo/ktest.h>
#include <vexlo/pid.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

namespace {

// A routing request: a family header of ifinfomsg size and attributes.
struct rt_req {
    struct nlmsghdr h;
    struct ifinfomsg ifm;
    char attrs[128];
    int alen;

    rt_req(u16 type, u16 flags, u8 family = 0, int index = 0)
    {
        memset(this, 0, sizeof(*this));
        h.nlmsg_type = type;
        h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
        ifm.ifi_family = family;
        ifm.ifi_index = index;
    }
    struct nlattr *put(u16 type, const void *data, int len)
    {
        auto *a = reinterpret_cast<struct nlattr *>(attrs + alen);
        a->nla_type = type;
        a->nla_len = (u16)(NLA_HDRLEN + len);
        memcpy(reinterpret_cast<char *>(a) + NLA_HDRLEN, data, len);
        alen += NLA_ALIGN(a->nla_len);
        return a;
    }
    void put_str(u16 type, const char *s) { put(type, s, (int)strlen(s) + 1); }
    // A link-info nest naming a kind.
    void put_kind(const char *kind)
    {
        struct nlattr *nest = put(IFLA_LINKINFO, nullptr, 0);
        put_str(IFLA_INFO_KIND, kind);
        nest->nla_len = (u16)(attrs + alen - reinterpret_cast<char *>(nest));
    }
    int send(struct socket *sock)
    {
        h.nlmsg_len = (u32)(sizeof(h) + sizeof(ifm) + alen);
        int err = nl_send(sock, this, h.nlmsg_len);
        if (err < 0)
            return err;
        char buf[2048];
        return nl_recv(sock, buf, sizeof(buf));
    }
};

int calls_fam100, calls_fam0;
int t_doit100(struct sk_buff *, struct nlmsghdr *) { return ++calls_fam100, 0; }
int t_doit0(struct sk_buff *, struct nlmsghdr *) { return ++calls_fam0, -EBUSY; }

KTEST(rtnl, handler_table_and_dispatch)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    if (!sock)
        return;
    constexpr u16 free_type = 23;  // no handler anywhere
    struct {
        u16 type;
        u8 family;
        int want;
    } const before[] = {
        {92, 0, -EOPNOTSUPP},         // past the last type
        {free_type, 0, -EOPNOTSUPP},  // no handler, not even family 0's
        {free_type, 100, -EOPNOTSUPP},
    };
    for (const auto &c : before)
        KT_EXPECT_EQ(t, rt_req(c.type, 0, c.family).send(sock), c.want);

    KT_EXPECT_EQ(t, __rtnl_register(100, free_type, t_doit100, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, __rtnl_register(0, free_type, t_doit0, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, rt_req(free_type, 0, 100).send(sock), 0);
    KT_EXPECT_EQ(t, rt_req(free_type, 0, 101).send(sock), -EBUSY);   // family 0's
    KT_EXPECT_EQ(t, rt_req(free_type, 0, 200).send(sock), -EBUSY);   // beyond the table
    KT_EXPECT_EQ(t, calls_fam100, 1);
    KT_EXPECT_EQ(t, calls_fam0, 2);

    // A bare header is acknowledged and reaches no handler.
    struct nlmsghdr bare = {};
    bare.nlmsg_len = sizeof(bare);
    bare.nlmsg_type = free_type;
    bare.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    KT_EXPECT_EQ(t, nl_send(sock, &bare, sizeof(bare)), (int)sizeof(bare));
    char buf[256];
    KT_EXPECT_EQ(t, nl_recv(sock, buf, sizeof(buf)), 0);
    KT_EXPECT_EQ(t, calls_fam0, 2);

    KT_EXPECT_EQ(t, rtnl_unregister(100, free_type), 0);
    KT_EXPECT_EQ(t, rtnl_unregister(101, free_type), -ENOENT);
    KT_EXPECT_EQ(t, rt_req(free_type, 0, 100).send(sock), -EBUSY);  // falls back now
    KT_EXPECT_EQ(t, rtnl_unregister(0, free_type), 0);
    KT_EXPECT_EQ(t, rt_req(free_type, 0, 100).send(sock), -EOPNOTSUPP);
    rtnl_unregister_all(100);
    sock_release(sock);
}

// A kind of test device: frames sent on it are dropped.
int kt_changes;
netdev_tx_t kt_xmit(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const struct net_device_ops kt_ops = {.ndo_start_xmit = kt_xmit};
void kt_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &kt_ops;
    dev->destructor = free_netdev;
}
int kt_change_link(struct net_device *, struct nlattr **, struct nlattr **) { return ++kt_changes, 0; }

struct rtnl_link_ops kt_link_ops = {
    .kind = "kttest",
    .setup = kt_setup,
    .change_link = kt_change_link,
};

struct net_device *find_dev(const char *name)
{
    rtnl_lock();
    struct net_device *dev = __dev_get_by_name(&init_net, name);
    rtnl_unlock();
    return dev;
}

// Whether a get of the device answers with a link-info nest naming the kind.
bool link_reports_kind(struct socket *sock, const char *name, const char *kind)
{
    rt_req req(RTM_GETLINK, 0);
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.put_str(IFLA_IFNAME, name);
    req.h.nlmsg_len = (u32)(sizeof(req.h) + sizeof(req.ifm) + req.alen);
    if (nl_send(sock, &req, req.h.nlmsg_len) < 0)
        return false;
    static char buf[4096];
    if (nl_recv(sock, buf, sizeof(buf)) != 1)
        return false;
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
    const struct nlattr *li = nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
                                       nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), IFLA_LINKINFO);
    if (!li)
        return false;
    const struct nlattr *k = nla_find(static_cast<const struct nlattr *>(nla_data(li)), nla_len(li), IFLA_INFO_KIND);
    return k && !strcmp(static_cast<const char *>(nla_data(k)), kind);
}

KTEST(rtnl, link_kinds)
{
    KT_EXPECT_EQ(t, rtnl_link_register(&kt_link_ops), 0);
    KT_EXPECT_EQ(t, rtnl_link_register(&kt_link_ops), -EEXIST);
    KT_EXPECT_TRUE(t, kt_link_ops.del_link != nullptr);  // the default removal
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    if (!sock) {
        rtnl_link_unregister(&kt_link_ops);
        return;
    }

    // Without a name the kind numbers its devices.
    rt_req mk(RTM_NEWLINK, NLM_F_CREATE);
    mk.put_kind("kttest");
    KT_EXPECT_EQ(t, mk.send(sock), 0);
    struct net_device *dev = find_dev("kttest0");
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (dev)
        KT_EXPECT_EQ(t, dev->rtnl_link_state, RTNL_LINK_INITIALIZED);
    KT_EXPECT_TRUE(t, link_reports_kind(sock, "kttest0", "kttest"));

    struct {
        u16 flags;
        const char *name;
        const char *kind;
        bool map;
        int want;
    } const cases[] = {
        {NLM_F_CREATE | NLM_F_EXCL, "kttest0", "kttest", false, -EEXIST},
        {NLM_F_CREATE | NLM_F_REPLACE, "kttest0", "kttest", false, -EOPNOTSUPP},
        {NLM_F_CREATE, "kt-none", "no-such-kind", false, -EOPNOTSUPP},  // after one module request
        {NLM_F_CREATE, "kt-map", "kttest", true, -EOPNOTSUPP},          // map on creation
        {0, "kt-absent", "kttest", false, -ENODEV},                     // no create flag
        {NLM_F_CREATE, "kttest0", nullptr, false, 0},                   // an existing device: a set
    };
    for (const auto &c : cases) {
        rt_req req(RTM_NEWLINK, c.flags);
        req.put_str(IFLA_IFNAME, c.name);
        if (c.kind)
            req.put_kind(c.kind);
        if (c.map) {
            struct rtnl_link_ifmap map = {};
            req.put(IFLA_MAP, &map, sizeof(map));
        }
        KT_EXPECT_EQ(t, req.send(sock), c.want);
    }
    KT_EXPECT_TRUE(t, find_dev("kt-none") == nullptr);
    KT_EXPECT_TRUE(t, find_dev("kt-map") == nullptr);

    // A peer namespace named by an id: none has one yet, then the only
    // namespace gets one and the link is made in it.
    const s32 peer_id = 7;
    rt_req peer(RTM_NEWLINK, NLM_F_CREATE);
    peer.put_str(IFLA_IFNAME, "kt-peer");
    peer.put_kind("kttest");
    peer.put(IFLA_LINK_NETNSID, &peer_id, sizeof(peer_id));
    KT_EXPECT_EQ(t, peer.send(sock), -EINVAL);
    KT_EXPECT_TRUE(t, find_dev("kt-peer") == nullptr);
    rtnl_lock();
    int id_err = idr_alloc(&init_net.netns_ids, &init_net, peer_id, peer_id + 1, GFP_KERNEL);
    rtnl_unlock();
    KT_EXPECT_EQ(t, id_err, peer_id);
    KT_EXPECT_EQ(t, peer.send(sock), 0);
    KT_EXPECT_TRUE(t, find_dev("kt-peer") != nullptr);
    rtnl_lock();
    idr_remove(&init_net.netns_ids, peer_id);
    rtnl_unlock();

    // Kind data on an existing device goes to the kind's change.
    rt_req chg(RTM_NEWLINK, 0);
    chg.put_str(IFLA_IFNAME, "kttest0");
    struct nlattr *li = chg.put(IFLA_LINKINFO, nullptr, 0);
    chg.put_str(IFLA_INFO_KIND, "kttest");
    chg.put(IFLA_INFO_DATA, nullptr, 0);
    li->nla_len = (u16)(chg.attrs + chg.alen - reinterpret_cast<char *>(li));
    KT_EXPECT_EQ(t, chg.send(sock), 0);
    KT_EXPECT_EQ(t, kt_changes, 1);

    // Deletion: by name, refusals for devices without a kind and group 0.
    rt_req del_lo(RTM_DELLINK, 0);
    del_lo.put_str(IFLA_IFNAME, "lo");
    KT_EXPECT_EQ(t, del_lo.send(sock), -EOPNOTSUPP);
    rt_req del_g0(RTM_DELLINK, 0);
    u32 group0 = 0;
    del_g0.put(IFLA_GROUP, &group0, sizeof(group0));
    KT_EXPECT_EQ(t, del_g0.send(sock), -EPERM);
    KT_EXPECT_EQ(t, rt_req(RTM_DELLINK, 0).send(sock), -EINVAL);
    rt_req del(RTM_DELLINK, 0);
    del.put_str(IFLA_IFNAME, "kttest0");
    KT_EXPECT_EQ(t, del.send(sock), 0);
    KT_EXPECT_TRUE(t, find_dev("kttest0") == nullptr);

    // Devices of a kind leave with it.
    rt_req mk2(RTM_NEWLINK, NLM_F_CREATE);
    mk2.put_str(IFLA_IFNAME, "kt-a");
    mk2.put_kind("kttest");
    KT_EXPECT_EQ(t, mk2.send(sock), 0);
    KT_EXPECT_TRUE(t, find_dev("kt-a") != nullptr);
    sock_release(sock);
    rtnl_link_unregister(&kt_link_ops);
    KT_EXPECT_TRUE(t, find_dev("kt-a") == nullptr);
    rtnl_lock();
    KT_EXPECT_TRUE(t, rtnl_link_ops_get("kttest") == nullptr);
    rtnl_unlock();
}

namespace {

// A master kind whose ports report one attribute of port data.
int m_adds, m_dels, m_port_changes;
int km_add_slave(struct net_device *dev, struct net_device *port)
{
    m_adds++;
    return netdev_master_upper_dev_link(port, dev);
}
int km_del_slave(struct net_device *dev, struct net_device *port)
{
    m_dels++;
    netdev_upper_dev_unlink(port, dev);
    return 0;
}
const struct net_device_ops km_ops = {.ndo_start_xmit = kt_xmit, .ndo_add_slave = km_add_slave,
                                      .ndo_del_slave = km_del_slave};
void km_setup(struct net_device *dev)
{
    kt_setup(dev);
    dev->netdev_ops = &km_ops;
}
size_t km_port_info_size(const struct net_device *, const struct net_device *) { return nla_total_size(4); }
int km_fill_port_info(struct sk_buff *skb, const struct net_device *, const struct net_device *port)
{
    u32 v = 0x1000u + (u32)port->ifindex;
    return nla_put(skb, 1, sizeof(v), &v);
}
int km_port_change_link(struct net_device *, struct net_device *, struct nlattr **, struct nlattr **)
{
    return ++m_port_changes, 0;
}
struct rtnl_link_ops km_link_ops = {
    .kind = "ktmaster",
    .setup = km_setup,
    .port_change_link = km_port_change_link,
    .port_info_size = km_port_info_size,
    .fill_port_info = km_fill_port_info,
};

// What a get of the device reports about its master: the index (0 when
// none), the master's kind and the port data's attribute 1.
struct master_view {
    u32 master;
    char port_kind[16];
    u32 port_value;
};
master_view get_master_view(struct socket *sock, const char *name)
{
    master_view v = {};
    rt_req req(RTM_GETLINK, 0);
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.put_str(IFLA_IFNAME, name);
    req.h.nlmsg_len = (u32)(sizeof(req.h) + sizeof(req.ifm) + req.alen);
    static char buf[4096];
    if (nl_send(sock, &req, req.h.nlmsg_len) < 0 || nl_recv(sock, buf, sizeof(buf)) != 1)
        return v;
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
    const struct nlattr *attrs = nlmsg_attrdata(nlh, sizeof(struct ifinfomsg));
    int alen = nlmsg_attrlen(nlh, sizeof(struct ifinfomsg));
    if (const struct nlattr *m = nla_find(attrs, alen, IFLA_MASTER))
        v.master = nla_get_u32(m);
    const struct nlattr *li = nla_find(attrs, alen, IFLA_LINKINFO);
    if (!li)
        return v;
    auto *in = static_cast<const struct nlattr *>(nla_data(li));
    if (const struct nlattr *k = nla_find(in, nla_len(li), IFLA_INFO_PORT_KIND))
        strscpy(v.port_kind, static_cast<const char *>(nla_data(k)), sizeof(v.port_kind));
    if (const struct nlattr *d = nla_find(in, nla_len(li), IFLA_INFO_PORT_DATA))
        if (const struct nlattr *a = nla_find(static_cast<const struct nlattr *>(nla_data(d)), nla_len(d), 1))
            v.port_value = nla_get_u32(a);
    return v;
}

int set_master(struct socket *sock, const char *name, u32 index)
{
    rt_req req(RTM_SETLINK, 0);
    req.put_str(IFLA_IFNAME, name);
    req.put(IFLA_MASTER, &index, sizeof(index));
    return req.send(sock);
}

}  // namespace

// A port joins, reports and leaves its master through link messages; the
// master's kind sees the port data of the port's own requests.
KTEST(rtnl, master_and_port_data)
{
    KT_EXPECT_EQ(t, rtnl_link_register(&kt_link_ops), 0);
    KT_EXPECT_EQ(t, rtnl_link_register(&km_link_ops), 0);
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    if (!sock) {
        rtnl_link_unregister(&km_link_ops);
        rtnl_link_unregister(&kt_link_ops);
        return;
    }
    rt_req mk_m(RTM_NEWLINK, NLM_F_CREATE);
    mk_m.put_str(IFLA_IFNAME, "ktm0");
    mk_m.put_kind("ktmaster");
    KT_EXPECT_EQ(t, mk_m.send(sock), 0);
    rt_req mk_p(RTM_NEWLINK, NLM_F_CREATE);
    mk_p.put_str(IFLA_IFNAME, "ktp0");
    mk_p.put_kind("kttest");
    KT_EXPECT_EQ(t, mk_p.send(sock), 0);
    struct net_device *m = find_dev("ktm0"), *p = find_dev("ktp0");
    KT_EXPECT_TRUE(t, m && p);
    if (!m || !p)
        goto out;
    {
        KT_EXPECT_EQ(t, get_master_view(sock, "ktp0").master, 0u);
        KT_EXPECT_EQ(t, set_master(sock, "ktp0", 999), -EINVAL);  // no such master
        KT_EXPECT_EQ(t, set_master(sock, "ktm0", (u32)p->ifindex), -EOPNOTSUPP);  // a port cannot be one
        KT_EXPECT_EQ(t, set_master(sock, "ktp0", (u32)m->ifindex), 0);
        master_view v = get_master_view(sock, "ktp0");
        KT_EXPECT_EQ(t, v.master, (u32)m->ifindex);
        KT_EXPECT_STREQ(t, v.port_kind, "ktmaster");
        KT_EXPECT_EQ(t, v.port_value, 0x1000u + (u32)p->ifindex);
        KT_EXPECT_EQ(t, set_master(sock, "ktp0", (u32)m->ifindex), 0);  // the same master: nothing
        KT_EXPECT_EQ(t, m_adds, 1);

        rt_req chg(RTM_NEWLINK, 0);
        chg.put_str(IFLA_IFNAME, "ktp0");
        struct nlattr *li = chg.put(IFLA_LINKINFO, nullptr, 0);
        chg.put(IFLA_INFO_PORT_DATA, nullptr, 0);
        li->nla_len = (u16)(chg.attrs + chg.alen - reinterpret_cast<char *>(li));
        KT_EXPECT_EQ(t, chg.send(sock), 0);
        KT_EXPECT_EQ(t, m_port_changes, 1);

        KT_EXPECT_EQ(t, set_master(sock, "ktp0", 0), 0);
        KT_EXPECT_EQ(t, m_dels, 1);
        v = get_master_view(sock, "ktp0");
        KT_EXPECT_EQ(t, v.master, 0u);
        KT_EXPECT_STREQ(t, v.port_kind, "");
        KT_EXPECT_EQ(t, chg.send(sock), -EOPNOTSUPP);  // port data without a master
    }
out:
    sock_release(sock);
    rtnl_link_unregister(&km_link_ops);
    rtnl_link_unregister(&kt_link_ops);
}

// The metrics nest: u32 metrics by number, the congestion algorithm by
// name only when its key is known, nothing when every metric is zero.
KTEST(rtnl, metrics_nest)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    u32 metrics[RTAX_MAX] = {};
    KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), 0);
    KT_EXPECT_EQ(t, skb->len, 0u);
    metrics[RTAX_CC_ALGO - 1] = 0x7777;  // no algorithm has this key
    KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), 0);
    KT_EXPECT_EQ(t, skb->len, 0u);
    metrics[1] = 1400;  // metric 2
    KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), 12);
    auto *nest = reinterpret_cast<struct nlattr *>(skb->data);
    KT_EXPECT_EQ(t, nest->nla_type, RTA_METRICS);
    KT_EXPECT_EQ(t, nest->nla_len, 12);
    auto *m = static_cast<struct nlattr *>(nla_data(nest));
    KT_EXPECT_EQ(t, m->nla_type, 2);
    KT_EXPECT_EQ(t, nla_get_u32(m), 1400u);
    // A buffer without room for the metric keeps nothing of the nest.
    skb_trim(skb, 0);
    skb_put(skb, (unsigned)skb_tailroom(skb) - 10);
    unsigned int len = skb->len;
    KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), -EMSGSIZE);
    KT_EXPECT_EQ(t, skb->len, len);
    kfree_skb(skb);
}

}  // namespace

namespace {

// A namespace-id request: the family byte padded to 4, then attributes.
struct nsid_req {
    struct nlmsghdr h;
    u8 family[4];
    char attrs[32];
    int alen;

    explicit nsid_req(u16 type)
    {
        memset(this, 0, sizeof(*this));
        h.nlmsg_type = type;
        h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    }
    void put_u32(u16 type, u32 v)
    {
        auto *a = reinterpret_cast<struct nlattr *>(attrs + alen);
        a->nla_type = type;
        a->nla_len = NLA_HDRLEN + 4;
        memcpy(reinterpret_cast<char *>(a) + NLA_HDRLEN, &v, 4);
        alen += NLA_ALIGN(a->nla_len);
    }
    // The acknowledgement's error; for a query also the id it reported.
    int send(struct socket *sock, int *nsid = nullptr)
    {
        h.nlmsg_len = (u32)(sizeof(h) + sizeof(family) + alen);
        int err = nl_send(sock, this, h.nlmsg_len);
        if (err < 0)
            return err;
        char buf[256];
        int r = nl_recv(sock, buf, sizeof(buf));
        if (r == 1) {
            auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
            if (nsid && nlh->nlmsg_type == RTM_NEWNSID && nlh->nlmsg_len == 28)
                memcpy(nsid, buf + NLMSG_HDRLEN + 4 + NLA_HDRLEN, 4);
            r = nl_recv(sock, buf, sizeof(buf));
        }
        return r;
    }
};

}  // namespace

// Ids of peer namespaces: every id names the one namespace; a new id is
// taken exactly as asked, once; queries name the peer by a process id.
KTEST(rtnl, namespace_ids)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    if (!sock)
        return;
    u32 pid = (u32)task_tgid_vnr(current);
    int nsid = 99;
    nsid_req get(RTM_GETNSID);
    get.put_u32(NETNSA_PID, pid);
    KT_EXPECT_EQ(t, get.send(sock, &nsid), 0);
    KT_EXPECT_EQ(t, nsid, -1);  // none assigned yet

    const struct {
        bool with_id, with_pid;
        u32 pid;
        int want;
    } cases[] = {
        {false, true, pid, -EINVAL},   // the id is required
        {true, false, pid, -EINVAL},   // and so is the peer
        {true, true, 0x7fff0000u, -ESRCH},
        {true, true, pid, 0},
        {true, true, pid, -EEXIST},    // the peer has its id already
    };
    for (const auto &c : cases) {
        nsid_req add(RTM_NEWNSID);
        if (c.with_id)
            add.put_u32(NETNSA_NSID, 5);
        if (c.with_pid)
            add.put_u32(NETNSA_PID, c.pid);
        KT_EXPECT_EQ(t, add.send(sock), c.want);
    }
    nsid_req again(RTM_GETNSID);
    again.put_u32(NETNSA_PID, pid);
    KT_EXPECT_EQ(t, again.send(sock, &nsid), 0);
    KT_EXPECT_EQ(t, nsid, 5);
    nsid_req nopeer(RTM_GETNSID);
    KT_EXPECT_EQ(t, nopeer.send(sock), -EINVAL);

    rtnl_lock();
    KT_EXPECT_EQ(t, peernet2id(&init_net, &init_net), 5);
    KT_EXPECT_TRUE(t, get_net_ns_by_id(&init_net, 5) == &init_net);
    KT_EXPECT_TRUE(t, get_net_ns_by_id(&init_net, 4) == nullptr);
    KT_EXPECT_TRUE(t, get_net_ns_by_id(&init_net, -1) == nullptr);
    idr_remove(&init_net.netns_ids, 5);
    rtnl_unlock();
    sock_release(sock);
}
