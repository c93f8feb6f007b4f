// Generic netlink: families registered by name share the one netlink
// protocol and are told apart by an id the controller hands out. The
// controller itself is the family "nlctrl" (id 0x10): it answers lookups
// of a family by name or id, and lists every family.
#include "af_netlink.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/string.h>

struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    struct nlmsghdr *nlhdr;
    struct genlmsghdr *genlhdr;
    struct nlattr **attrs;
    struct sk_buff *skb;
};

struct genl_ops {
    u8 cmd;
    u8 flags;
    const struct nla_policy *policy;
    int (*doit)(struct sk_buff *skb, struct genl_info *info);
    int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
};

struct genl_family {
    unsigned int id;
    unsigned int hdrsize;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr;
    const struct genl_ops *ops;
    unsigned int n_ops;
    struct list_head family_list;  // under genl_mutex
};

namespace {

DEFINE_MUTEX(genl_mutex);  // the family list; serialises requests
LIST_HEAD(family_list);
struct sock *genl_sock;
unsigned int genl_next_id = GENL_ID_CTRL + 1;

struct genl_family *genl_family_find_byid(unsigned int id)
{
    struct genl_family *f;
    list_for_each_entry(f, &family_list, family_list) if (f->id == id) return f;
    return nullptr;
}

struct genl_family *genl_family_find_byname(const char *name)
{
    struct genl_family *f;
    list_for_each_entry(f, &family_list, family_list) if (!strcmp(f->name, name)) return f;
    return nullptr;
}

int nla_put_u32_(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, sizeof(v), &v); }
int nla_put_u16_(struct sk_buff *skb, int type, u16 v) { return nla_put(skb, type, sizeof(v), &v); }

int ctrl_fill_info(struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, GENL_ID_CTRL, GENL_HDRLEN, (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = 2;
    hdr->reserved = 0;
    if (nla_put(skb, CTRL_ATTR_FAMILY_NAME, (int)strlen(family->name) + 1, family->name) ||
        nla_put_u16_(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
        nla_put_u32_(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32_(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32_(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto fail;
    if (family->n_ops) {
        struct nlattr *nla_ops = nla_reserve(skb, CTRL_ATTR_OPS | NLA_F_NESTED, 0);
        if (!nla_ops)
            goto fail;
        for (unsigned i = 0; i < family->n_ops; i++) {
            const struct genl_ops *op = &family->ops[i];
            u32 opflags = op->flags;
            if (op->dumpit)
                opflags |= 0x04; /* GENL_CMD_CAP_DUMP */
            if (op->doit)
                opflags |= 0x02; /* GENL_CMD_CAP_DO */
            if (op->policy)
                opflags |= 0x08; /* GENL_CMD_CAP_HASPOL */
            struct nlattr *nest = nla_reserve(skb, (int)(i + 1) | NLA_F_NESTED, 0);
            if (!nest || nla_put_u32_(skb, CTRL_ATTR_OP_ID, op->cmd) || nla_put_u32_(skb, CTRL_ATTR_OP_FLAGS, opflags))
                goto fail;
            nest->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nest));
        }
        nla_ops->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nla_ops));
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
    struct genl_family *res = nullptr;
    if (info->attrs[CTRL_ATTR_FAMILY_ID])
        res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
    else if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        char name[GENL_NAMSIZ];
        nla_strlcpy(name, info->attrs[CTRL_ATTR_FAMILY_NAME], sizeof(name));
        res = genl_family_find_byname(name);
    } else {
        return -EINVAL;
    }
    if (!res)
        return -ENOENT;
    struct sk_buff *msg = nlmsg_new(1024, GFP_KERNEL);
    if (!msg)
        return -ENOBUFS;
    int err = ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    err = netlink_unicast(genl_sock, msg, info->snd_portid, MSG_DONTWAIT);
    return err < 0 ? err : 0;
}

int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
    int i = 0, start = (int)cb->args[0];
    struct genl_family *f;
    list_for_each_entry(f, &family_list, family_list) {
        if (i++ < start)
            continue;
        if (ctrl_fill_info(f, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb, CTRL_CMD_NEWFAMILY) <
            0) {
            i--;
            break;
        }
    }
    cb->args[0] = i;
    return (int)skb->len;
}

const struct nla_policy ctrl_policy[CTRL_ATTR_MCAST_GROUPS + 1] = {
    [CTRL_ATTR_FAMILY_ID] = {.type = NLA_U16},
    [CTRL_ATTR_FAMILY_NAME] = {.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},
};

const struct genl_ops genl_ctrl_ops[] = {
    {.cmd = CTRL_CMD_GETFAMILY, .policy = ctrl_policy, .doit = ctrl_getfamily, .dumpit = ctrl_dumpfamily},
};

struct genl_family genl_ctrl = {
    .id = GENL_ID_CTRL,
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 0x2,
    .maxattr = CTRL_ATTR_MCAST_GROUPS,
    .ops = genl_ctrl_ops,
    .n_ops = 1,
};

int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family)
        return -ENOENT;
    int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    auto *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
    const struct genl_ops *ops = nullptr;
    for (unsigned i = 0; i < family->n_ops; i++)
        if (family->ops[i].cmd == hdr->cmd)
            ops = &family->ops[i];
    if (!ops)
        return -EOPNOTSUPP;
    if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (!ops->dumpit)
            return -EOPNOTSUPP;
        struct netlink_dump_control c = {.dump = ops->dumpit};
        // The dump takes the family lock itself.
        mutex_unlock(&genl_mutex);
        int err = __netlink_dump_start(genl_sock, skb, nlh, &c);
        mutex_lock(&genl_mutex);
        return err;
    }
    if (!ops->doit)
        return -EOPNOTSUPP;
    struct nlattr *attrs[CTRL_ATTR_MCAST_GROUPS + 2] = {};
    if (family->maxattr) {
        int err = nla_parse(attrs, (int)family->maxattr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
                            ops->policy);
        if (err < 0)
            return err;
    }
    struct genl_info info = {nlh->nlmsg_seq, NETLINK_CB(skb).portid, nlh, hdr, attrs, skb};
    return ops->doit(skb, &info);
}

void genl_rcv(struct sk_buff *skb)
{
    vx::mutex_guard g(genl_mutex);
    netlink_rcv_skb(skb, genl_rcv_msg);
}

int __init genl_init(void)
{
    struct netlink_kernel_cfg cfg = {.groups = 2, .flags = NL_CFG_F_NONROOT_RECV, .input = genl_rcv,
                                     .cb_mutex = &genl_mutex};
    genl_sock = __netlink_kernel_create(&init_net, NETLINK_GENERIC, nullptr, &cfg);
    if (!genl_sock)
        panic("GENL: Cannot initialize generic netlink\n");
    vx::mutex_guard g(genl_mutex);
    list_add_tail(&genl_ctrl.family_list, &family_list);
    return 0;
}
subsys_initcall(genl_init);

}  // namespace

extern "C" int genl_register_family(struct genl_family *family)
{
    vx::mutex_guard g(genl_mutex);
    if (genl_family_find_byname(family->name))
        return -EEXIST;
    family->id = genl_next_id++;
    list_add_tail(&family->family_list, &family_list);
    return 0;
}
