/* In-kernel cases of the forwarding-database and bridge-port messages
 * (family 7) through a kernel-made routing socket: the default database on
 * a device's address lists, requests for a master bridge and its ports, the
 * announcements to the neighbour and link groups, and the dumps. */
#include "dev_internal.h"
#include "../netlink/nl_ktest.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/asm/neighbour.h>
#include <vexlo/ktest.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

namespace {

// A family-7 request: a family header of hdrlen bytes, then attributes.
struct br_req {
    struct nlmsghdr h;
    union {
        struct ndmsg ndm;
        struct ifinfomsg ifm;
    };
    char attrs[64];
    int hdrlen;
    int alen;

    br_req(u16 type, u16 flags, int len)
    {
        memset(this, 0, sizeof(*this));
        h.nlmsg_type = type;
        h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
        ndm.ndm_family = AF_BRIDGE;  // the first byte of either header
        hdrlen = len;
    }
    struct nlattr *put(u16 type, const void *data, int len)
    {
        auto *a = reinterpret_cast<struct nlattr *>(attrs + alen);
        a->nla_type = type;
        a->nla_len = (u16)(NLA_HDRLEN + len);
        if (len)
            memcpy(reinterpret_cast<char *>(a) + NLA_HDRLEN, data, len);
        alen += NLA_ALIGN(a->nla_len);
        return a;
    }
    void close(struct nlattr *nest) { nest->nla_len = (u16)(attrs + alen - reinterpret_cast<char *>(nest)); }
    // The attributes follow the header directly, however long it is.
    int send(struct socket *sock)
    {
        char msg[sizeof(h) + sizeof(ifm) + sizeof(attrs)];
        memcpy(msg, &h, sizeof(h));
        memcpy(msg + sizeof(h), &ndm, sizeof(ifm));
        memcpy(msg + sizeof(h) + NLMSG_ALIGN(hdrlen), attrs, alen);
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(msg);
        nlh->nlmsg_len = (u32)(sizeof(h) + NLMSG_ALIGN(hdrlen) + alen);
        int err = nl_send(sock, msg, nlh->nlmsg_len);
        if (err < 0)
            return err;
        char buf[512];
        return nl_recv(sock, buf, sizeof(buf));
    }
};

// An entry request: the neighbour header with address, state and flags.
br_req fdb_req(u16 type, int ifindex, const u8 *addr, u8 flags, u16 nlflags = 0, u16 state = NUD_PERMANENT)
{
    br_req r(type, nlflags, sizeof(struct ndmsg));
    r.ndm.ndm_ifindex = ifindex;
    r.ndm.ndm_flags = flags;
    r.ndm.ndm_state = state;
    if (addr)
        r.put(NDA_LLADDR, addr, ETH_ALEN);
    return r;
}

// Every message of a dump, handed to fn; the dump's closing value.
template <typename Fn>
int nl_dump(struct socket *sock, br_req &req, int *parts, Fn fn)
{
    char msg[sizeof(req.h) + sizeof(req.ifm) + sizeof(req.attrs)];
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    memcpy(msg, &req.h, sizeof(req.h));
    memcpy(msg + sizeof(req.h), &req.ndm, sizeof(req.ifm));
    memcpy(msg + sizeof(req.h) + NLMSG_ALIGN(req.hdrlen), req.attrs, req.alen);
    auto *out = reinterpret_cast<struct nlmsghdr *>(msg);
    out->nlmsg_len = (u32)(sizeof(req.h) + NLMSG_ALIGN(req.hdrlen) + req.alen);
    int err = nl_send(sock, msg, out->nlmsg_len);
    if (err < 0)
        return err;
    static char buf[4096];
    *parts = 0;
    for (;;) {
        struct msghdr m = {};
        struct kvec iov = {buf, sizeof(buf)};
        int n = kernel_recvmsg(sock, &m, &iov, 1, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            return n;
        ++*parts;
        for (auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
            if (nlh->nlmsg_type == NLMSG_DONE)
                return *static_cast<int *>(nlmsg_data(nlh));
            if (nlh->nlmsg_type == NLMSG_ERROR)
                return static_cast<struct nlmsgerr *>(nlmsg_data(nlh))->error;
            fn(nlh);
        }
    }
}

// The announcements waiting on a group listener, handed to fn; their number.
template <typename Fn>
int drain(struct socket *sock, Fn fn)
{
    static char buf[1024];
    int count = 0;
    for (;;) {
        struct msghdr m = {};
        struct kvec iov = {buf, sizeof(buf)};
        int n = kernel_recvmsg(sock, &m, &iov, 1, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            return count;
        count++;
        fn(reinterpret_cast<struct nlmsghdr *>(buf));
    }
}
int drain(struct socket *sock)
{
    return drain(sock, [](struct nlmsghdr *) {});
}

struct socket *listener(u32 groups)
{
    struct socket *sock = nullptr;
    if (sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
        return nullptr;
    struct sockaddr_nl sa = {};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
        sock_release(sock);
        return nullptr;
    }
    return sock;
}

bool on_list(struct net_device *dev, struct netdev_hw_addr_list *list, const u8 *addr)
{
    bool found = false;
    spin_lock_bh(&dev->addr_list_lock);
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) if (!memcmp(ha->addr, addr, ETH_ALEN)) found = true;
    spin_unlock_bh(&dev->addr_list_lock);
    return found;
}

netdev_tx_t kb_xmit(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

// A bridge of test devices: it records what it is asked, keeps no entries
// but reports one per port when asked for that port, and describes ports in the default way.
struct bridge_calls {
    int fdb_add, setlink, dellink;
    struct net_device *last_port;
    u16 last_flags;
} calls;

const u8 refused_addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0xee};

int kb_fdb_add(struct ndmsg *, struct nlattr *[], struct net_device *dev, const unsigned char *addr, u16, u16 flags)
{
    calls.fdb_add++;
    calls.last_port = dev;
    calls.last_flags = flags;
    return memcmp(addr, refused_addr, ETH_ALEN) ? 0 : -EBUSY;
}
int kb_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *, struct net_device *port,
                int idx)
{
    if (!port)  // the bridge's own dump: it keeps no entries of its own
        return idx;
    if (idx >= (int)cb->args[0]) {
        struct nlmsghdr *nlh = __nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                           sizeof(struct ndmsg), NLM_F_MULTI);
        if (!nlh)
            return idx;
        auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
        ndm->ndm_family = AF_BRIDGE;
        ndm->ndm_flags = NTF_MASTER;
        ndm->ndm_ifindex = port->ifindex;
        nlmsg_end(skb, nlh);
    }
    return idx + 1;
}
int kb_setlink(struct net_device *dev, struct nlmsghdr *, u16 flags)
{
    calls.setlink++;
    calls.last_port = dev;
    calls.last_flags = flags;
    return 0;
}
int kb_dellink(struct net_device *dev, struct nlmsghdr *, u16 flags)
{
    calls.dellink++;
    calls.last_port = dev;
    calls.last_flags = flags;
    return 0;
}
int kb_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32, int nlflags)
{
    return ndo_dflt_bridge_getlink(skb, pid, seq, dev, BRIDGE_MODE_VEPA, BR_HAIRPIN_MODE | BR_LEARNING,
                                   BR_HAIRPIN_MODE | BR_BPDU_GUARD | BR_LEARNING, nlflags);
}
const struct net_device_ops kb_ops = {
    .ndo_start_xmit = kb_xmit,
    .ndo_fdb_add = kb_fdb_add,
    .ndo_fdb_dump = kb_fdb_dump,
    .ndo_bridge_setlink = kb_setlink,
    .ndo_bridge_getlink = kb_getlink,
    .ndo_bridge_dellink = kb_dellink,
};
const struct net_device_ops kp_ops = {.ndo_start_xmit = kb_xmit};

void kb_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &kb_ops;
    dev->priv_flags |= IFF_EBRIDGE | IFF_UNICAST_FLT;
    dev->destructor = free_netdev;
}
void kp_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &kp_ops;
    dev->priv_flags |= IFF_UNICAST_FLT;
    dev->destructor = free_netdev;
}

struct net_device *make_dev(const char *name, void (*setup)(struct net_device *))
{
    struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, setup);
    if (!dev)
        return nullptr;
    static u8 next = 1;
    u8 addr[ETH_ALEN] = {0x02, 0x42, 0, 0, 0, next++};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void remove_dev(struct net_device *dev)
{
    if (dev)
        unregister_netdev(dev);
}

u16 get_u16(const struct nlattr *a) { return nla_get_u16(a); }

}  // namespace

// The default database of a device without its own: unicast and link-local
// group addresses on the unicast list, other groups on the multicast list,
// each change announced to the neighbour group; the request checks; a dump
// long enough to need several parts lists every address once.
KTEST(rtnl_bridge, default_database_on_address_lists)
{
    struct net_device *dev = make_dev("ktfdb0", kp_setup);
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    struct socket *neigh = listener(RTMGRP_NEIGH);
    KT_EXPECT_TRUE(t, dev && sock && neigh);
    if (!dev || !sock || !neigh)
        goto out;
    {
        const int ix = dev->ifindex;
        static const u8 uc[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        static const u8 link_local[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
        static const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
        const u16 vid5 = 5, vid0 = 0, vid4095 = 4095;
        const u8 vid_short = 5;
        const struct {
            const char *what;
            int ifindex;
            const u8 *addr;
            int addr_len;
            u8 flags;
            u16 nlflags, state;
            const void *vid;
            int vid_len;
            int want;
        } cases[] = {
            {"unicast", ix, uc, 6, NTF_SELF, 0, NUD_PERMANENT, nullptr, 0, 0},
            {"again", ix, uc, 6, NTF_SELF, 0, NUD_PERMANENT, nullptr, 0, 0},
            {"again, exclusive", ix, uc, 6, NTF_SELF, NLM_F_EXCL, NUD_PERMANENT, nullptr, 0, -EEXIST},
            {"link-local group", ix, link_local, 6, NTF_SELF, 0, 0, nullptr, 0, 0},
            {"group", ix, group, 6, NTF_SELF, 0, NUD_PERMANENT, nullptr, 0, 0},
            {"no flags, not a port", ix, uc, 6, 0, 0, NUD_PERMANENT, nullptr, 0, -EOPNOTSUPP},
            {"index 0", 0, uc, 6, NTF_SELF, 0, NUD_PERMANENT, nullptr, 0, -EINVAL},
            {"unknown index", 0x7fff, uc, 6, NTF_SELF, 0, NUD_PERMANENT, nullptr, 0, -ENODEV},
            {"no address", ix, nullptr, 0, NTF_SELF, 0, NUD_PERMANENT, nullptr, 0, -EINVAL},
            {"short address", ix, uc, 4, NTF_SELF, 0, NUD_PERMANENT, nullptr, 0, -EINVAL},
            {"one-byte vlan", ix, uc, 6, NTF_SELF, 0, NUD_PERMANENT, &vid_short, 1, -EINVAL},
            {"vlan 0", ix, uc, 6, NTF_SELF, 0, NUD_PERMANENT, &vid0, 2, -EINVAL},
            {"vlan 4095", ix, uc, 6, NTF_SELF, 0, NUD_PERMANENT, &vid4095, 2, -EINVAL},
            {"vlan on the default database", ix, uc, 6, NTF_SELF, 0, NUD_PERMANENT, &vid5, 2, -EINVAL},
            {"not static", ix, uc, 6, NTF_SELF, 0, NUD_REACHABLE, nullptr, 0, -EINVAL},
        };
        for (const auto &c : cases) {
            br_req r = fdb_req(RTM_NEWNEIGH, c.ifindex, nullptr, c.flags, c.nlflags, c.state);
            if (c.addr)
                r.put(NDA_LLADDR, c.addr, c.addr_len);
            if (c.vid)
                r.put(NDA_VLAN, c.vid, c.vid_len);
            int got = r.send(sock);
            if (got != c.want)
                ktest_fail(t, __FILE__, __LINE__, "add \"%s\": %d, expected %d", c.what, got, c.want);
        }
        KT_EXPECT_TRUE(t, on_list(dev, &dev->uc, uc));
        KT_EXPECT_TRUE(t, on_list(dev, &dev->uc, link_local));
        KT_EXPECT_TRUE(t, on_list(dev, &dev->mc, group));
        KT_EXPECT_TRUE(t, !on_list(dev, &dev->uc, group));

        // Four successful adds, four announcements, the first in full.
        int n = 0;
        bool first_ok = false;
        KT_EXPECT_EQ(t, drain(neigh, [&](struct nlmsghdr *nlh) {
                         if (n++)
                             return;
                         auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
                         const struct nlattr *a = nla_find(nlmsg_attrdata(nlh, sizeof(*ndm)),
                                                           nlmsg_attrlen(nlh, sizeof(*ndm)), NDA_LLADDR);
                         first_ok = nlh->nlmsg_type == RTM_NEWNEIGH && ndm->ndm_family == AF_BRIDGE &&
                                    ndm->ndm_ifindex == ix && ndm->ndm_state == NUD_PERMANENT &&
                                    ndm->ndm_flags == NTF_SELF && a && nla_len(a) == ETH_ALEN &&
                                    !memcmp(nla_data(a), uc, ETH_ALEN);
                     }),
                     4);
        KT_EXPECT_TRUE(t, first_ok);

        // Enough groups for several dump parts; each address listed once,
        // unicast list first.
        constexpr int many = 200;
        for (int i = 0; i < many; i++) {
            u8 a[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x01, (u8)(i >> 8), (u8)i};
            KT_EXPECT_EQ(t, dev_mc_add_excl(dev, a), 0);
        }
        br_req dump(RTM_GETNEIGH, 0, sizeof(struct ifinfomsg));
        dump.ifm.ifi_index = ix;
        int parts = 0, entries = 0, group_seen = 0, uc_first = 0, others = 0;
        bool seen[many] = {};
        KT_EXPECT_EQ(t, nl_dump(sock, dump, &parts, [&](struct nlmsghdr *nlh) {
                         auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
                         if (ndm->ndm_ifindex != ix) {
                             others++;
                             return;
                         }
                         const struct nlattr *a = nla_find(nlmsg_attrdata(nlh, sizeof(*ndm)),
                                                           nlmsg_attrlen(nlh, sizeof(*ndm)), NDA_LLADDR);
                         if (!a)
                             return;
                         auto *b = static_cast<const u8 *>(nla_data(a));
                         if (entries++ == 0 && !memcmp(b, uc, ETH_ALEN))
                             uc_first = 1;
                         if (b[3] == 0x01) {
                             int i = (b[4] << 8) | b[5];
                             if (i < many && !seen[i])
                                 seen[i] = true, group_seen++;
                         }
                     }),
                     0);
        KT_EXPECT_TRUE(t, parts > 2);
        KT_EXPECT_EQ(t, entries, 3 + many);
        KT_EXPECT_EQ(t, group_seen, many);
        KT_EXPECT_EQ(t, uc_first, 1);
        KT_EXPECT_EQ(t, others, 0);

        // Deletion: static entries only; a missing entry is the list's error.
        const struct {
            const u8 *addr;
            u16 state;
            int want;
        } dels[] = {
            {uc, 0, -EINVAL},
            {uc, NUD_PERMANENT, 0},
            {uc, NUD_PERMANENT, -ENOENT},
            {group, NUD_PERMANENT, 0},
        };
        for (const auto &d : dels)
            KT_EXPECT_EQ(t, fdb_req(RTM_DELNEIGH, ix, d.addr, NTF_SELF, 0, d.state).send(sock), d.want);
        KT_EXPECT_TRUE(t, !on_list(dev, &dev->uc, uc));
        KT_EXPECT_TRUE(t, !on_list(dev, &dev->mc, group));
        int deletes = 0;
        KT_EXPECT_EQ(t, drain(neigh, [&](struct nlmsghdr *nlh) { deletes += nlh->nlmsg_type == RTM_DELNEIGH; }), 2);
        KT_EXPECT_EQ(t, deletes, 2);
    }
out:
    if (neigh)
        sock_release(neigh);
    if (sock)
        sock_release(sock);
    remove_dev(dev);
}

// A bridge and its port: requests without flags or with "master" go to the
// bridge, "self" to the device; set-link and delete-link alike; the default
// port message of the bridge announces and dumps ports.
KTEST(rtnl_bridge, master_and_self_requests)
{
    struct net_device *br = make_dev("ktbr0", kb_setup), *port = make_dev("ktbp0", kp_setup);
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
    struct socket *groups = listener(RTMGRP_NEIGH | RTMGRP_LINK);
    KT_EXPECT_TRUE(t, br && port && sock && groups);
    if (!br || !port || !sock || !groups)
        goto out;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(port, br), 0);
    port->priv_flags |= IFF_BRIDGE_PORT;
    rtnl_unlock();
    drain(groups);
    {
        static const u8 a1[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};
        calls = {};
        KT_EXPECT_EQ(t, fdb_req(RTM_NEWNEIGH, port->ifindex, a1, 0, NLM_F_CREATE).send(sock), 0);
        KT_EXPECT_EQ(t, calls.fdb_add, 1);
        KT_EXPECT_TRUE(t, calls.last_port == port);
        KT_EXPECT_EQ(t, calls.last_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
        KT_EXPECT_TRUE(t, !on_list(port, &port->uc, a1));
        KT_EXPECT_EQ(t, drain(groups), 0);  // the bridge announces its own entries

        KT_EXPECT_EQ(t, fdb_req(RTM_NEWNEIGH, port->ifindex, a1, NTF_MASTER | NTF_SELF).send(sock), 0);
        KT_EXPECT_EQ(t, calls.fdb_add, 2);
        KT_EXPECT_TRUE(t, on_list(port, &port->uc, a1));
        KT_EXPECT_EQ(t, drain(groups), 1);

        // A refusal by the bridge ends the request before the device's part.
        KT_EXPECT_EQ(t, fdb_req(RTM_NEWNEIGH, port->ifindex, refused_addr, NTF_MASTER | NTF_SELF).send(sock),
                     -EBUSY);
        KT_EXPECT_TRUE(t, !on_list(port, &port->uc, refused_addr));
        // The bridge keeps no delete; the bridge itself is no port.
        KT_EXPECT_EQ(t, fdb_req(RTM_DELNEIGH, port->ifindex, a1, 0).send(sock), -EOPNOTSUPP);
        KT_EXPECT_EQ(t, fdb_req(RTM_NEWNEIGH, br->ifindex, a1, NTF_MASTER).send(sock), -EOPNOTSUPP);
        drain(groups);

        // Dump of the bridge's database: its entry for the port, then each
        // device's own addresses; other devices are left out.
        br_req dump(RTM_GETNEIGH, 0, sizeof(struct ifinfomsg));
        u32 br_ix = (u32)br->ifindex;
        dump.put(IFLA_MASTER, &br_ix, sizeof(br_ix));
        int parts, bridge_entries = 0, port_entries = 0, others = 0;
        KT_EXPECT_EQ(t, nl_dump(sock, dump, &parts, [&](struct nlmsghdr *nlh) {
                         auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
                         if (ndm->ndm_flags == NTF_MASTER && ndm->ndm_ifindex == port->ifindex)
                             bridge_entries++;
                         else if (ndm->ndm_ifindex == port->ifindex)
                             port_entries++;
                         else if (ndm->ndm_ifindex != br->ifindex)
                             others++;
                     }),
                     0);
        KT_EXPECT_EQ(t, bridge_entries, 1);
        KT_EXPECT_TRUE(t, port_entries >= 1);
        KT_EXPECT_EQ(t, others, 0);
        br_req nobridge(RTM_GETNEIGH, 0, sizeof(struct ifinfomsg));
        u32 none = 0x7fff;
        nobridge.put(IFLA_MASTER, &none, sizeof(none));
        KT_EXPECT_EQ(t, nl_dump(sock, nobridge, &parts, [](struct nlmsghdr *) {}), -ENODEV);

        // Set-link and delete-link.
        const u16 f_self = BRIDGE_FLAGS_SELF, f_master = BRIDGE_FLAGS_MASTER;
        const u8 f_short = 2;
        const struct {
            const char *what;
            u16 type;
            int ifindex;
            int hdrlen;
            const void *flags;
            int flags_len;
            int want, setlinks, dellinks, notices;
        } cases[] = {
            {"short header", RTM_SETLINK, port->ifindex, 8, nullptr, 0, -EINVAL, 0, 0, 0},
            {"unknown index", RTM_SETLINK, 0x7fff, 16, nullptr, 0, -ENODEV, 0, 0, 0},
            {"one-byte flags", RTM_SETLINK, port->ifindex, 16, &f_short, 1, -EINVAL, 0, 0, 0},
            {"port, no flags", RTM_SETLINK, port->ifindex, 16, nullptr, 0, 0, 1, 0, 0},
            {"port, self", RTM_SETLINK, port->ifindex, 16, &f_self, 2, -EOPNOTSUPP, 0, 0, 0},
            {"bridge, master", RTM_SETLINK, br->ifindex, 16, &f_master, 2, -EOPNOTSUPP, 0, 0, 0},
            {"bridge, self", RTM_SETLINK, br->ifindex, 16, &f_self, 2, 0, 1, 0, 1},
            {"port delete, no flags", RTM_DELLINK, port->ifindex, 16, nullptr, 0, 0, 0, 1, 0},
            {"bridge delete, self", RTM_DELLINK, br->ifindex, 16, &f_self, 2, 0, 0, 1, 1},
        };
        for (const auto &c : cases) {
            calls = {};
            br_req r(c.type, 0, c.hdrlen);
            r.ifm.ifi_index = c.ifindex;
            if (c.flags) {
                struct nlattr *spec = r.put(IFLA_AF_SPEC, nullptr, 0);
                r.put(IFLA_BRIDGE_FLAGS, c.flags, c.flags_len);
                r.close(spec);
            }
            int got = r.send(sock);
            int notices = drain(groups);
            if (got != c.want || calls.setlink != c.setlinks || calls.dellink != c.dellinks || notices != c.notices)
                ktest_fail(t, __FILE__, __LINE__, "%s: %d (set %d, del %d, notices %d)", c.what, got, calls.setlink,
                        calls.dellink, notices);
        }

        // The default port message, announced after a change of the bridge
        // itself and dumped for the port (through its bridge) and the bridge.
        br_req self(RTM_SETLINK, 0, sizeof(struct ifinfomsg));
        self.ifm.ifi_index = br->ifindex;
        struct nlattr *spec = self.put(IFLA_AF_SPEC, nullptr, 0);
        self.put(IFLA_BRIDGE_FLAGS, &f_self, 2);
        self.close(spec);
        KT_EXPECT_EQ(t, self.send(sock), 0);
        auto check_port_msg = [&](struct nlmsghdr *nlh, struct net_device *dev) {
            auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
            const struct nlattr *attrs = nlmsg_attrdata(nlh, sizeof(*ifm));
            int alen = nlmsg_attrlen(nlh, sizeof(*ifm));
            KT_EXPECT_EQ(t, nlh->nlmsg_type, RTM_NEWLINK);
            KT_EXPECT_EQ(t, ifm->ifi_family, AF_BRIDGE);
            KT_EXPECT_EQ(t, ifm->ifi_index, dev->ifindex);
            const struct nlattr *name = nla_find(attrs, alen, IFLA_IFNAME);
            KT_EXPECT_TRUE(t, name && !strcmp(static_cast<const char *>(nla_data(name)), dev->name));
            const struct nlattr *master = nla_find(attrs, alen, IFLA_MASTER);
            KT_EXPECT_EQ(t, master ? nla_get_u32(master) : 0u, dev == port ? (u32)br->ifindex : 0u);
            KT_EXPECT_TRUE(t, nla_find(attrs, alen, IFLA_ADDRESS) != nullptr);
            const struct nlattr *af = nla_find(attrs, alen, IFLA_AF_SPEC);
            KT_EXPECT_TRUE(t, af != nullptr);
            if (af) {
                const struct nlattr *fl = nla_find(static_cast<const struct nlattr *>(nla_data(af)), nla_len(af),
                                                   IFLA_BRIDGE_FLAGS);
                const struct nlattr *mode = nla_find(static_cast<const struct nlattr *>(nla_data(af)), nla_len(af),
                                                     IFLA_BRIDGE_MODE);
                KT_EXPECT_EQ(t, fl ? get_u16(fl) : 0, BRIDGE_FLAGS_SELF);
                KT_EXPECT_EQ(t, mode ? get_u16(mode) : 0xbad, BRIDGE_MODE_VEPA);
            }
            // The selected settings in their fixed order, set or not.
            const struct nlattr *pi = nla_find(attrs, alen, IFLA_PROTINFO);
            KT_EXPECT_TRUE(t, pi && (pi->nla_type & NLA_F_NESTED));
            if (!pi)
                return;
            const struct {
                int type;
                u8 value;
            } want[] = {{IFLA_BRPORT_MODE, 1}, {IFLA_BRPORT_GUARD, 0}, {IFLA_BRPORT_LEARNING, 1}};
            int i = 0, rem;
            const struct nlattr *a;
            nla_for_each_nested(a, pi, rem) {
                KT_EXPECT_TRUE(t, i < 3 && nla_type(a) == want[i].type && nla_get_u8(a) == want[i].value);
                i++;
            }
            KT_EXPECT_EQ(t, i, 3);
        };
        KT_EXPECT_EQ(t, drain(groups, [&](struct nlmsghdr *nlh) { check_port_msg(nlh, br); }), 1);

        br_req getlink(RTM_GETLINK, 0, sizeof(struct ifinfomsg));
        int seen_port = 0, seen_br = 0;
        KT_EXPECT_EQ(t, nl_dump(sock, getlink, &parts, [&](struct nlmsghdr *nlh) {
                         auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
                         if (ifm->ifi_index == port->ifindex)
                             seen_port++, check_port_msg(nlh, port);
                         else if (ifm->ifi_index == br->ifindex)
                             seen_br++, check_port_msg(nlh, br);
                     }),
                     0);
        KT_EXPECT_EQ(t, seen_port, 1);
        KT_EXPECT_EQ(t, seen_br, 1);
        br_req badmask(RTM_GETLINK, 0, sizeof(struct ifinfomsg));
        u16 short_mask = 1;
        badmask.put(IFLA_EXT_MASK, &short_mask, sizeof(short_mask));
        KT_EXPECT_EQ(t, nl_dump(sock, badmask, &parts, [](struct nlmsghdr *) {}), -EINVAL);
    }
    rtnl_lock();
    port->priv_flags &= ~IFF_BRIDGE_PORT;
    netdev_upper_dev_unlink(port, br);
    rtnl_unlock();
out:
    if (groups)
        sock_release(groups);
    if (sock)
        sock_release(sock);
    remove_dev(port);
    remove_dev(br);
}
