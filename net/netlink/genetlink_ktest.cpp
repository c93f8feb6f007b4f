/* In-kernel cases of generic netlink: id and multicast-group allocation,
 * registration refusals, request dispatch through a kernel-made socket
 * (attribute parsing, the handler hooks, unknown commands, dumps that
 * resume), and unregistration dropping a family's listeners. */
#include "nl_ktest.h"

#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <asm/uaccess.h>
#include <vexlo/ktest.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

int g_doit_calls, g_pre, g_post;
u32 g_attr;
int g_bound[4], g_unbound[4];

int t_doit(struct sk_buff *skb, struct genl_info *info)
{
    g_doit_calls++;
    g_attr = info->attrs[1] ? nla_get_u32(info->attrs[1]) : 0;
    return 0;
}

int t_dumpit(struct sk_buff *skb, struct netlink_callback *cb) { return 0; }

int t_pre(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info)
{
    g_pre++;
    return g_attr == 99 ? -EBUSY : 0;
}
void t_post(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info) { g_post++; }

int t_bind(struct net *net, int group)
{
    if (group >= 0 && group < 4)
        g_bound[group]++;
    return 0;
}
void t_unbind(struct net *net, int group)
{
    if (group >= 0 && group < 4)
        g_unbound[group]++;
}

const struct nla_policy t_policy[3] = {[1] = {.type = NLA_U32}};
const struct genl_ops t_ops[] = {
    {.policy = t_policy, .doit = t_doit, .cmd = 1},
    {.dumpit = t_dumpit, .cmd = 2},
};
const struct genl_group t_groups[14] = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"},
                                        {"h"}, {"i"}, {"j"}, {"k"}, {"l"}, {"m"}, {"n"}};

struct genl_family make_family(const char *name, unsigned id = 0)
{
    struct genl_family f = {};
    f.id = id;
    strscpy(f.name, name, sizeof(f.name));
    f.version = 1;
    f.max_attr = 2;
    return f;
}

KTEST(genl, ids_and_groups)
{
    struct genl_family a = make_family("kt-a"), b = make_family("kt-b"), c = make_family("kt-c");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&a, t_ops, 2, t_groups, 3), 0);
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&b, t_ops, 2, t_groups, 2), 0);
    // 16 is the controller's, 17 and 18 are never generated; families
    // registered at start-up may hold the next ones.
    const unsigned first = a.id;
    KT_EXPECT_TRUE(t, first >= 19);
    KT_EXPECT_EQ(t, b.id, first + 1);
    KT_EXPECT_EQ(t, a.group_offset, 2);
    KT_EXPECT_EQ(t, b.group_offset, 5);
    // Group 16 blocks the range from 7: the bitmap grows to a second word.
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&c, t_ops, 2, t_groups, 14), 0);
    KT_EXPECT_EQ(t, c.group_offset, 19);

    // Refusals: taken name, fixed id below the range, fixed id taken,
    // duplicate commands, a command with no handler.
    struct genl_family d = make_family("kt-a");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&d, t_ops, 2, nullptr, 0), -EEXIST);
    d = make_family("kt-d", 5);
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&d, t_ops, 2, nullptr, 0), -EINVAL);
    d = make_family("kt-d", 1024);
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&d, t_ops, 2, nullptr, 0), -EINVAL);
    d = make_family("kt-d", b.id);
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&d, t_ops, 2, nullptr, 0), -EEXIST);
    const struct genl_ops dup[] = {{.doit = t_doit, .cmd = 1}, {.dumpit = t_dumpit, .cmd = 1}};
    d = make_family("kt-d");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&d, dup, 2, nullptr, 0), -EINVAL);
    const struct genl_ops none[] = {{.cmd = 4}};
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&d, none, 1, nullptr, 0), -EINVAL);

    KT_EXPECT_EQ(t, genl_unregister_family(&b), 0);
    KT_EXPECT_EQ(t, genl_unregister_family(&b), -ENOENT);
    // Freed groups are handed out again.
    struct genl_family e = make_family("kt-e");
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&e, t_ops, 2, t_groups, 2), 0);
    KT_EXPECT_EQ(t, e.group_offset, 5);
    KT_EXPECT_EQ(t, e.id, c.id + 1);  // the generator goes on from c's id
    KT_EXPECT_EQ(t, genl_unregister_family(&e), 0);
    KT_EXPECT_EQ(t, genl_unregister_family(&c), 0);
    KT_EXPECT_EQ(t, genl_unregister_family(&a), 0);
}

struct nl_client {
    struct socket *sock;
};

// A request to the family: the command and one u32 attribute.
int request(struct socket *sock, unsigned id, u8 cmd, u32 val, u16 flags)
{
    struct {
        struct nlmsghdr h;
        struct genlmsghdr g;
        struct nlattr a;
        u32 v;
    } req = {};
    req.h.nlmsg_len = sizeof(req);
    req.h.nlmsg_type = (u16)id;
    req.h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
    req.g.cmd = cmd;
    req.a.nla_len = 8;
    req.a.nla_type = 1;
    req.v = val;
    int err = nl_send(sock, &req, sizeof(req));
    if (err < 0)
        return err;
    char buf[256];
    return nl_recv(sock, buf, sizeof(buf));
}

int set_membership(struct socket *sock, int opt, unsigned group)
{
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    int err = sock->ops->setsockopt(sock, SOL_NETLINK, opt, reinterpret_cast<char *>(&group), sizeof(group));
    set_fs(old);
    return err;
}

KTEST(genl, dispatch_and_listeners)
{
    struct genl_family f = make_family("kt-disp");
    f.pre_op = t_pre;
    f.post_op = t_post;
    f.group_bind = t_bind;
    f.group_unbind = t_unbind;
    KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&f, t_ops, 2, t_groups, 2), 0);
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
    if (!sock) {
        genl_unregister_family(&f);
        return;
    }
    g_doit_calls = g_pre = g_post = 0;
    KT_EXPECT_EQ(t, request(sock, f.id, 1, 7, 0), 0);
    KT_EXPECT_EQ(t, g_doit_calls, 1);
    KT_EXPECT_EQ(t, g_attr, 7);
    KT_EXPECT_EQ(t, g_pre, 1);
    KT_EXPECT_EQ(t, g_post, 1);
    // A refusing pre_op skips the handler and post_op.
    g_attr = 99;
    KT_EXPECT_EQ(t, request(sock, f.id, 1, 99, 0), -EBUSY);
    KT_EXPECT_EQ(t, g_doit_calls, 1);
    KT_EXPECT_EQ(t, g_post, 1);
    g_attr = 0;
    KT_EXPECT_EQ(t, request(sock, f.id, 3, 0, 0), -EOPNOTSUPP);   // unknown command
    KT_EXPECT_EQ(t, request(sock, f.id, 2, 0, 0), -EOPNOTSUPP);   // no doit
    KT_EXPECT_EQ(t, request(sock, 1000, 1, 0, 0), -ENOENT);       // unknown family

    // Listeners: joining calls the family's bind with its own group
    // number; unregistration drops the member without a later unbind.
    struct sock *gsk = init_net.genl_sock;
    unsigned grp = f.group_offset + 1;
    KT_EXPECT_EQ(t, netlink_has_listeners(gsk, grp), 0);
    KT_EXPECT_EQ(t, set_membership(sock, NETLINK_ADD_MEMBERSHIP, grp), 0);
    KT_EXPECT_EQ(t, g_bound[1], 1);
    KT_EXPECT_EQ(t, netlink_has_listeners(gsk, grp), 1);
    KT_EXPECT_EQ(t, set_membership(sock, NETLINK_DROP_MEMBERSHIP, grp), 0);
    KT_EXPECT_EQ(t, g_unbound[1], 1);
    KT_EXPECT_EQ(t, netlink_has_listeners(gsk, grp), 0);
    KT_EXPECT_EQ(t, set_membership(sock, NETLINK_ADD_MEMBERSHIP, grp), 0);
    KT_EXPECT_EQ(t, genl_unregister_family(&f), 0);
    KT_EXPECT_EQ(t, netlink_has_listeners(gsk, grp), 0);
    sock_release(sock);
    KT_EXPECT_EQ(t, g_unbound[1], 1);
}

// The controller's family dump spans several parts when the families do
// not fit one buffer; every family appears exactly once.
int count_family(const void *buf, int len, const char *prefix, int *seen)
{
    int done = 0;
    for (auto *nlh = static_cast<const struct nlmsghdr *>(buf); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
        if (nlh->nlmsg_type == NLMSG_DONE)
            done = 1;
        if (nlh->nlmsg_type != GENL_ID_CTRL)
            continue;
        const struct nlattr *name =
            nla_find(nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN), CTRL_ATTR_FAMILY_NAME);
        if (name && !strncmp(static_cast<const char *>(nla_data(name)), prefix, strlen(prefix))) {
            const char *num = static_cast<const char *>(nla_data(name)) + strlen(prefix);
            int idx = (num[0] - '0') * 10 + (num[1] - '0');
            if (idx >= 0 && idx < 40)
                seen[idx]++;
        }
    }
    return done;
}

KTEST(genl, family_dump_resumes)
{
    constexpr int N = 40;
    auto *fams = static_cast<struct genl_family *>(kzalloc(N * sizeof(struct genl_family), GFP_KERNEL));
    KT_EXPECT_TRUE(t, fams != nullptr);
    if (!fams)
        return;
    for (int i = 0; i < N; i++) {
        char name[GENL_NAMSIZ] = "kt-dump-";
        name[8] = (char)('0' + i / 10);
        name[9] = (char)('0' + i % 10);
        fams[i] = make_family(name);
        KT_EXPECT_EQ(t, genl_register_family_with_ops_groups(&fams[i], t_ops, 2, t_groups, 1), 0);
    }
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
    if (sock) {
        struct {
            struct nlmsghdr h;
            struct genlmsghdr g;
        } req = {};
        req.h.nlmsg_len = sizeof(req);
        req.h.nlmsg_type = GENL_ID_CTRL;
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.g.cmd = CTRL_CMD_GETFAMILY;
        KT_EXPECT_EQ(t, nl_send(sock, &req, sizeof(req)), (int)sizeof(req));
        int seen[N] = {};
        int parts = 0, done = 0;
        auto *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
        while (buf && !done && parts < 100) {
            struct msghdr msg = {};
            struct kvec iov = {buf, 8192};
            int n = kernel_recvmsg(sock, &msg, &iov, 1, 8192, MSG_DONTWAIT);
            if (n <= 0)
                break;
            parts++;
            done = count_family(buf, n, "kt-dump-", seen);
        }
        kfree(buf);
        KT_EXPECT_TRUE(t, done);
        KT_EXPECT_TRUE(t, parts > 2);
        for (int i = 0; i < N; i++)
            if (seen[i] != 1)
                ktest_fail(t, __FILE__, __LINE__, "family %d (id %u) listed %d times", i, fams[i].id, seen[i]);
        sock_release(sock);
    }
    for (int i = 0; i < N; i++)
        KT_EXPECT_EQ(t, genl_unregister_family(&fams[i]), 0);
    kfree(fams);
}

}  // namespace
