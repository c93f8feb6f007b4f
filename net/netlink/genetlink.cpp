// Generic netlink: families registered by name share the one netlink
// protocol and are told apart by an id. The controller itself is the
// family "nlctrl" (id 0x10): it answers lookups of a family by name or id,
// lists every family, and announces families and their multicast groups
// as they come and go.
#include "af_netlink.h"

#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#define CAP_NET_ADMIN_ 12

extern "C" {
atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);
}

namespace {

constexpr unsigned int GENL_FAM_TAB_SIZE = 16;
constexpr unsigned int GENL_MIN_ID = GENL_ID_CTRL;
constexpr unsigned int GENL_MAX_ID = 1023;
constexpr unsigned int GENL_ID_VFS_DQUOT = GENL_MIN_ID + 1;  // fixed ids never generated
constexpr unsigned int GENL_ID_PMCRAID = GENL_MIN_ID + 2;
constexpr size_t NLMSG_DEFAULT_SIZE = 4096 - 192;  // 3904 bytes

DEFINE_MUTEX(genl_mutex);  // serialises the handlers of non-parallel families
DECLARE_RWSEM(cb_lock);    // read: requests, group bind; write: (un)registration
struct list_head family_ht[GENL_FAM_TAB_SIZE];  // under both locks for changes

// Global multicast groups: 0 invalid, 1 reserved for "NET_DM", 16 the
// controller's, 17 and 18 the groups of the families with those fixed ids.
u32 mc_group_start = 0x1 | 0x2 | (1U << 16) | (1U << 17) | (1U << 18);
u32 *mc_groups = &mc_group_start;
unsigned int mc_groups_longs = 1;
unsigned int genl_id_gen_idx = GENL_MIN_ID;  // the id generator's position

// The controller; its command and group are attached at start-up.
struct genl_family genl_ctrl = {
    .id = GENL_ID_CTRL,
    .header_size = 0,
    .name = "nlctrl",
    .version = 0x2,
    .max_attr = CTRL_ATTR_MCAST_GROUPS,
    .netns_ok = true,
};

// Read side of cb_lock over a scope.
struct cb_read_guard {
    cb_read_guard() { down_read(&cb_lock); }
    ~cb_read_guard() { up_read(&cb_lock); }
    cb_read_guard(const cb_read_guard &) = delete;
    cb_read_guard &operator=(const cb_read_guard &) = delete;
};

struct list_head *genl_family_chain(unsigned int id) { return &family_ht[id & (GENL_FAM_TAB_SIZE - 1)]; }

struct genl_family *genl_family_find_byid(unsigned int id)
{
    struct genl_family *f;
    list_for_each_entry(f, genl_family_chain(id), family_list) if (f->id == id) return f;
    return nullptr;
}

struct genl_family *genl_family_find_byname(const char *name)
{
    for (auto &chain : family_ht) {
        struct genl_family *f;
        list_for_each_entry(f, &chain, family_list) if (!strcmp(f->name, name)) return f;
    }
    return nullptr;
}

// The generic kernel socket of the namespace a request came from.
struct sock *genl_req_sk(struct sk_buff *skb) { return sock_net(NETLINK_CB(skb).sk)->genl_sock; }

// Sends to a global group, skipping one port.
int nlmsg_multicast_(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, gfp_t flags)
{
    NETLINK_CB(skb).dst_group = group;
    int err = netlink_broadcast(sk, skb, portid, group, flags);
    return err > 0 ? 0 : err;
}

// Rising from the generator's position, wrapping from the highest id to
// the lowest; the two fixed ids are never handed out.
unsigned int genl_generate_id()
{
    for (unsigned int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
        if (genl_id_gen_idx != GENL_ID_VFS_DQUOT && genl_id_gen_idx != GENL_ID_PMCRAID &&
            !genl_family_find_byid(genl_id_gen_idx))
            return genl_id_gen_idx;
        if (++genl_id_gen_idx > GENL_MAX_ID)
            genl_id_gen_idx = GENL_MIN_ID;
    }
    return 0;
}

bool mc_test(unsigned int bit) { return (mc_groups[bit / 32] >> (bit % 32)) & 1; }
void mc_set(unsigned int bit) { mc_groups[bit / 32] |= 1U << (bit % 32); }
void mc_clear(unsigned int bit) { mc_groups[bit / 32] &= ~(1U << (bit % 32)); }

unsigned int mc_find_next_zero(unsigned int from)
{
    unsigned int size = mc_groups_longs * 32;
    while (from < size && mc_test(from))
        from++;
    return from;
}

// The first of n consecutive free global groups, growing the bitmap when
// the range runs past its end; -ENOMEM when it cannot grow.
int genl_allocate_reserve_groups(unsigned int n_groups, unsigned int *first_id)
{
    unsigned int id = 0;
    for (;;) {
        id = mc_find_next_zero(id);
        bool fits = true;
        for (unsigned int i = id; i < id + n_groups; i++) {
            if (i >= mc_groups_longs * 32)
                break;
            if (mc_test(i)) {
                fits = false;
                id = i + 1;
                break;
            }
        }
        if (fits)
            break;
    }
    if (id + n_groups > mc_groups_longs * 32) {
        unsigned int nlongs = mc_groups_longs + (n_groups + 31) / 32;
        auto *bits = static_cast<u32 *>(kzalloc(nlongs * sizeof(u32), GFP_KERNEL));
        if (!bits)
            return -ENOMEM;
        memcpy(bits, mc_groups, mc_groups_longs * sizeof(u32));
        if (mc_groups != &mc_group_start)
            kfree(mc_groups);
        mc_groups = bits;
        mc_groups_longs = nlongs;
    }
    for (unsigned int i = id; i < id + n_groups; i++)
        mc_set(i);
    *first_id = id;
    return 0;
}

// Gives the family its global groups and raises the kernel sockets' group
// count to the bitmap's size. Both locks held.
int genl_validate_assign_mc_groups(struct genl_family *family)
{
    unsigned int n_groups = family->group_count;
    if (!n_groups)
        return 0;
    for (unsigned int i = 0; i < n_groups; i++) {
        const struct genl_group *grp = &family->groups[i];
        if (WARN_ON(!grp->name[0]) || WARN_ON(!memchr(grp->name, '\0', GENL_NAMSIZ)))
            return -EINVAL;
    }
    unsigned int first_id;
    bool fixed = true;
    if (family->id == GENL_ID_CTRL) {
        first_id = GENL_ID_CTRL;
        BUG_ON(n_groups != 1);
    } else if (strcmp(family->name, "NET_DM") == 0) {
        first_id = 1;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_VFS_DQUOT || family->id == GENL_ID_PMCRAID) {
        first_id = family->id;
        BUG_ON(n_groups != 1);
    } else {
        fixed = false;
        int err = genl_allocate_reserve_groups(n_groups, &first_id);
        if (err)
            return err;
    }
    family->group_offset = first_id;

    // Before the controller's socket exists there is nothing to resize.
    if (!init_net.genl_sock)
        return 0;
    int err = 0;
    if (family->netns_ok) {
        netlink_table_grab();
        for_each_net(net) {
            err = __netlink_change_ngroups(net->genl_sock, mc_groups_longs * 32);
            if (err)
                break;
        }
        netlink_table_ungrab();
    } else {
        err = netlink_change_ngroups(init_net.genl_sock, mc_groups_longs * 32);
    }
    if (err && !fixed)
        for (unsigned int i = first_id; i < first_id + n_groups; i++)
            mc_clear(i);
    return err;
}

void genl_unregister_mc_groups(struct genl_family *family);

int ctrl_fill_info(struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd);
void genl_ctrl_event(int event, struct genl_family *family, const struct genl_group *grp, int grp_id);

int nla_put_u32_(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, sizeof(v), &v); }
int nla_put_u16_(struct sk_buff *skb, int type, u16 v) { return nla_put(skb, type, sizeof(v), &v); }
int nla_put_string_(struct sk_buff *skb, int type, const char *s) { return nla_put(skb, type, (int)strlen(s) + 1, s); }

void nla_nest_end_(struct sk_buff *skb, struct nlattr *start)
{
    start->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(start));
}

// One numbered nest of a groups list: the global id and the name.
int ctrl_put_group(struct sk_buff *skb, int index, u32 grp_id, const char *name)
{
    struct nlattr *nest = nla_reserve(skb, index | NLA_F_NESTED, 0);
    if (!nest || nla_put_u32_(skb, CTRL_ATTR_MCAST_GRP_ID, grp_id) || nla_put_string_(skb, CTRL_ATTR_MCAST_GRP_NAME, name))
        return -EMSGSIZE;
    nla_nest_end_(skb, nest);
    return 0;
}

int ctrl_fill_info(struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
    if (!hdr)
        return -1;
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(static_cast<unsigned char *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
    if (nla_put_string_(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16_(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
        nla_put_u32_(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32_(skb, CTRL_ATTR_HDRSIZE, family->header_size) ||
        nla_put_u32_(skb, CTRL_ATTR_MAXATTR, family->max_attr))
        goto fail;
    if (family->op_count) {
        struct nlattr *nla_ops = nla_reserve(skb, CTRL_ATTR_OPS | NLA_F_NESTED, 0);
        if (!nla_ops)
            goto fail;
        for (unsigned int i = 0; i < family->op_count; i++) {
            const struct genl_ops *op = &family->ops[i];
            u32 opflags = op->flags;
            if (op->dumpit)
                opflags |= GENL_CMD_CAP_DUMP;
            if (op->doit)
                opflags |= GENL_CMD_CAP_DO;
            if (op->policy)
                opflags |= GENL_CMD_CAP_HASPOL;
            struct nlattr *nest = nla_reserve(skb, (int)(i + 1) | NLA_F_NESTED, 0);
            if (!nest || nla_put_u32_(skb, CTRL_ATTR_OP_ID, op->cmd) ||
                nla_put_u32_(skb, CTRL_ATTR_OP_FLAGS, opflags))
                goto fail;
            nla_nest_end_(skb, nest);
        }
        nla_nest_end_(skb, nla_ops);
    }
    if (family->group_count) {
        struct nlattr *nla_grps = nla_reserve(skb, CTRL_ATTR_MCAST_GROUPS | NLA_F_NESTED, 0);
        if (!nla_grps)
            goto fail;
        for (unsigned int i = 0; i < family->group_count; i++)
            if (ctrl_put_group(skb, (int)i + 1, family->group_offset + i, family->groups[i].name))
                goto fail;
        nla_nest_end_(skb, nla_grps);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(struct genl_family *family, const struct genl_group *grp, int grp_id, u32 portid,
                         u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
    if (!hdr)
        return -1;
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(static_cast<unsigned char *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
    struct nlattr *nla_grps;
    if (nla_put_string_(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16_(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id))
        goto fail;
    nla_grps = nla_reserve(skb, CTRL_ATTR_MCAST_GROUPS | NLA_F_NESTED, 0);
    if (!nla_grps)
        goto fail;
    if (ctrl_put_group(skb, 1, (u32)grp_id, grp->name))
        goto fail;
    nla_nest_end_(skb, nla_grps);
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Announces a family or one of its groups on the controller's group.
void genl_ctrl_event(int event, struct genl_family *family, const struct genl_group *grp, int grp_id)
{
    if (!init_net.genl_sock)
        return;
    struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return;
    int err = (event == CTRL_CMD_NEWFAMILY || event == CTRL_CMD_DELFAMILY)
                  ? ctrl_fill_info(family, 0, 0, 0, msg, (u8)event)
                  : ctrl_fill_mcgrp_info(family, grp, grp_id, 0, 0, 0, msg, (u8)event);
    if (err < 0) {
        kfree_skb(msg);
        return;
    }
    if (family->netns_ok)
        genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
    else
        nlmsg_notify(init_net.genl_sock, msg, 0, genl_ctrl.group_offset, 0, GFP_KERNEL);
}

void genl_unregister_mc_groups(struct genl_family *family)
{
    netlink_table_grab();
    for_each_net(net) {
        for (unsigned int i = 0; i < family->group_count; i++)
            __netlink_clear_multicast_users(net->genl_sock, family->group_offset + i);
    }
    netlink_table_ungrab();
    for (unsigned int i = 0; i < family->group_count; i++) {
        unsigned int grp_id = family->group_offset + i;
        if (grp_id != 1)
            mc_clear(grp_id);
        genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->groups[i], (int)grp_id);
    }
}

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
    struct genl_family *res = nullptr;
    int err = -EINVAL;
    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        char name[GENL_NAMSIZ];
        nla_strlcpy(name, info->attrs[CTRL_ATTR_FAMILY_NAME], sizeof(name));
        res = genl_family_find_byname(name);
        if (!res) {
            // A module may provide it: ask without holding the locks.
            genl_unlock();
            up_read(&cb_lock);
            request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
            down_read(&cb_lock);
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (!res)
        return err;
    struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOBUFS;
    if (ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY) < 0) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    err = netlink_unicast(info->dst_sk, msg, info->snd_portid, MSG_DONTWAIT);
    return err < 0 ? err : 0;
}

// Resumes at the list and position saved when the last part filled up.
int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
    unsigned int chains_to_skip = (unsigned int)cb->args[0];
    int fams_to_skip = (int)cb->args[1];
    unsigned int i;
    int n = 0;
    for (i = chains_to_skip; i < GENL_FAM_TAB_SIZE; i++) {
        n = 0;
        struct genl_family *rt;
        list_for_each_entry(rt, &family_ht[i], family_list) {
            if (++n < fams_to_skip)
                continue;
            if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                               CTRL_CMD_NEWFAMILY) < 0)
                goto errout;
        }
        fams_to_skip = 0;
    }
errout:
    cb->args[0] = (long)i;
    cb->args[1] = n;
    return (int)skb->len;
}

const struct nla_policy ctrl_policy[CTRL_ATTR_MCAST_GROUPS + 1] = {
    [CTRL_ATTR_FAMILY_ID] = {.type = NLA_U16},
    [CTRL_ATTR_FAMILY_NAME] = {.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},
};

const struct genl_ops genl_ctrl_ops[] = {
    {.policy = ctrl_policy, .doit = ctrl_getfamily, .dumpit = ctrl_dumpfamily, .cmd = CTRL_CMD_GETFAMILY},
};

const struct genl_group genl_ctrl_groups[] = {
    {.name = "notify"},
};

// A dump step and its end of a serialised family run under genl_mutex.
int genl_lock_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *ops = static_cast<const struct genl_ops *>(cb->data);
    vx::mutex_guard g(genl_mutex);
    return ops->dumpit(skb, cb);
}

int genl_lock_done(struct netlink_callback *cb)
{
    auto *ops = static_cast<const struct genl_ops *>(cb->data);
    if (!ops->done)
        return 0;
    vx::mutex_guard g(genl_mutex);
    return ops->done(cb);
}

int genl_family_rcv_msg(struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh)
{
    int hdrlen = GENL_HDRLEN + (int)family->header_size;
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    auto *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
    const struct genl_ops *ops = nullptr;
    for (unsigned int i = 0; i < family->op_count; i++) {
        if (family->ops[i].cmd == hdr->cmd) {
            ops = &family->ops[i];
            break;
        }
    }
    if (!ops)
        return -EOPNOTSUPP;
    if ((ops->flags & GENL_OP_ADMIN) && !netlink_capable(skb, CAP_NET_ADMIN_))
        return -EPERM;

    if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (!ops->dumpit)
            return -EOPNOTSUPP;
        int rc;
        if (!family->parallel_ops) {
            struct netlink_dump_control c = {
                .dump = genl_lock_dumpit,
                .done = genl_lock_done,
                .data = const_cast<struct genl_ops *>(ops),
                .module = family->module,
            };
            genl_unlock();
            rc = __netlink_dump_start(genl_req_sk(skb), skb, nlh, &c);
            genl_lock();
        } else {
            struct netlink_dump_control c = {.dump = ops->dumpit, .done = ops->done, .module = family->module};
            rc = __netlink_dump_start(genl_req_sk(skb), skb, nlh, &c);
        }
        return rc;
    }

    if (!ops->doit)
        return -EOPNOTSUPP;
    struct nlattr **attrbuf = nullptr;
    if (family->max_attr && family->parallel_ops) {
        attrbuf = static_cast<struct nlattr **>(
            kmalloc((family->max_attr + 1) * sizeof(struct nlattr *), GFP_KERNEL));
        if (!attrbuf)
            return -ENOMEM;
    } else {
        attrbuf = family->attr_buf;
    }
    int err = 0;
    if (attrbuf) {
        err = nla_parse(attrbuf, (int)family->max_attr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
                        ops->policy);
    }
    if (err >= 0) {
        struct genl_info info = {};
        info.snd_seq = nlh->nlmsg_seq;
        info.snd_portid = NETLINK_CB(skb).portid;
        info.nlhdr = nlh;
        info.genlhdr = hdr;
        info.userhdr = static_cast<unsigned char *>(nlmsg_data(nlh)) + GENL_HDRLEN;
        info.attrs = attrbuf;
        info.dst_sk = genl_req_sk(skb);
        err = family->pre_op ? family->pre_op(ops, skb, &info) : 0;
        if (!err) {
            err = ops->doit(skb, &info);
            if (family->post_op)
                family->post_op(ops, skb, &info);
        }
    }
    if (family->parallel_ops)
        kfree(attrbuf);
    return err;
}

int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family)
        return -ENOENT;
    if (family->parallel_ops)
        return genl_family_rcv_msg(family, skb, nlh);
    vx::mutex_guard g(genl_mutex);
    return genl_family_rcv_msg(family, skb, nlh);
}

void genl_rcv(struct sk_buff *skb)
{
    cb_read_guard g;
    netlink_rcv_skb(skb, genl_rcv_msg);
}

// A socket joins or leaves a global group: the owning family may refuse.
int genl_bind(struct net *net, int group)
{
    cb_read_guard g;
    for (auto &chain : family_ht) {
        struct genl_family *f;
        list_for_each_entry(f, &chain, family_list) {
            if (group >= (int)f->group_offset && group < (int)(f->group_offset + f->group_count)) {
                if (!f->netns_ok && net != &init_net)
                    return -ENOENT;
                return f->group_bind ? f->group_bind(net, group - (int)f->group_offset) : 0;
            }
        }
    }
    return -ENOENT;
}

void genl_unbind(struct net *net, int group)
{
    cb_read_guard g;
    for (auto &chain : family_ht) {
        struct genl_family *f;
        list_for_each_entry(f, &chain, family_list) {
            if (group >= (int)f->group_offset && group < (int)(f->group_offset + f->group_count)) {
                if (f->group_unbind)
                    f->group_unbind(net, group - (int)f->group_offset);
                return;
            }
        }
    }
}

int genl_pernet_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = mc_groups_longs * 32;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.input = genl_rcv;
    cfg.bind_cb = genl_bind;
    cfg.unbind_cb = genl_unbind;
    net->genl_sock = __netlink_kernel_create(net, NETLINK_GENERIC, nullptr, &cfg);
    if (!net->genl_sock && net == &init_net)
        panic("GENL: Cannot initialize generic netlink\n");
    return net->genl_sock ? 0 : -ENOMEM;
}

void genl_pernet_exit(struct net *net)
{
    netlink_kernel_release(net->genl_sock);
    net->genl_sock = nullptr;
}

struct pernet_operations genl_pernet_ops = {
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
};

int __init genl_init(void)
{
    for (auto &chain : family_ht)
        INIT_LIST_HEAD(&chain);
    int err = genl_register_family_with_ops_groups(&genl_ctrl, genl_ctrl_ops, 1, genl_ctrl_groups, 1);
    if (err < 0)
        panic("GENL: Cannot register controller: %d\n", err);
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        panic("GENL: Cannot register controller: %d\n", err);
    return 0;
}
subsys_initcall(genl_init);

}  // namespace

extern "C" {

void genl_lock(void) { mutex_lock(&genl_mutex); }
void genl_unlock(void) { mutex_unlock(&genl_mutex); }

int __genl_register_family(struct genl_family *family)
{
    if (family->id && (family->id < GENL_MIN_ID || family->id > GENL_MAX_ID))
        return -EINVAL;
    if (WARN_ON(family->op_count && !family->ops))
        return -EINVAL;
    for (unsigned int i = 0; i < family->op_count; i++) {
        const struct genl_ops *op = &family->ops[i];
        if (!op->dumpit && !op->doit)
            return -EINVAL;
        for (unsigned int j = i + 1; j < family->op_count; j++)
            if (op->cmd == family->ops[j].cmd)
                return -EINVAL;
    }

    int err;
    {
        down_write(&cb_lock);
        mutex_lock(&genl_mutex);
        if (genl_family_find_byname(family->name)) {
            err = -EEXIST;
            goto unlock;
        }
        if (!family->id) {
            unsigned int newid = genl_generate_id();
            if (!newid) {
                err = -ENOMEM;
                goto unlock;
            }
            family->id = newid;
        } else if (genl_family_find_byid(family->id)) {
            err = -EEXIST;
            goto unlock;
        }
        family->attr_buf = nullptr;
        if (family->max_attr && !family->parallel_ops) {
            family->attr_buf = static_cast<struct nlattr **>(
                kmalloc((family->max_attr + 1) * sizeof(struct nlattr *), GFP_KERNEL));
            if (!family->attr_buf) {
                err = -ENOMEM;
                goto unlock;
            }
        }
        err = genl_validate_assign_mc_groups(family);
        if (err) {
            kfree(family->attr_buf);
            family->attr_buf = nullptr;
            goto unlock;
        }
        list_add_tail(&family->family_list, genl_family_chain(family->id));
    unlock:
        mutex_unlock(&genl_mutex);
        up_write(&cb_lock);
    }
    if (err)
        return err;
    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (unsigned int i = 0; i < family->group_count; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->groups[i], (int)(family->group_offset + i));
    return 0;
}

int genl_unregister_family(struct genl_family *family)
{
    down_write(&cb_lock);
    mutex_lock(&genl_mutex);
    struct genl_family *rc = genl_family_find_byid(family->id);
    if (rc != family || strcmp(rc->name, family->name)) {
        mutex_unlock(&genl_mutex);
        up_write(&cb_lock);
        return -ENOENT;
    }
    genl_unregister_mc_groups(family);
    list_del(&family->family_list);
    family->op_count = 0;
    up_write(&cb_lock);
    // No unbind callback of the family may run once this returns.
    wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
    mutex_unlock(&genl_mutex);
    kfree(family->attr_buf);
    family->attr_buf = nullptr;
    genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
    return 0;
}

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags, u8 cmd)
{
    struct nlmsghdr *nlh =
        __nlmsg_put(skb, portid, seq, (int)family->id, GENL_HDRLEN + (int)family->header_size, flags);
    if (!nlh)
        return nullptr;
    auto *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = (u8)family->version;
    hdr->reserved = 0;
    return reinterpret_cast<unsigned char *>(hdr) + GENL_HDRLEN;
}

struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags)
{
    return nlmsg_new(NLMSG_ALIGN(GENL_HDRLEN + payload), flags);
}

int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
                            gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->group_count)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    group = family->group_offset + group;
    // Every namespace but the last gets a clone; the last the buffer itself.
    struct net *prev = nullptr;
    for_each_net(net) {
        if (prev) {
            struct sk_buff *tmp = skb_clone(skb, flags);
            if (!tmp) {
                kfree_skb(skb);
                return -ENOMEM;
            }
            int err = nlmsg_multicast_(prev->genl_sock, tmp, portid, group, flags);
            if (err) {
                kfree_skb(skb);
                return err;
            }
        }
        prev = net;
    }
    int err = nlmsg_multicast_(prev->genl_sock, skb, portid, group, flags);
    return err > 0 ? 0 : err;
}

void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid, u32 group,
                 struct nlmsghdr *nlh, gfp_t flags)
{
    struct sock *sk = net->genl_sock;
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    if (WARN_ON_ONCE(group >= family->group_count)) {
        kfree_skb(skb);
        return;
    }
    nlmsg_notify(sk, skb, portid, family->group_offset + group, report, flags);
}

}  // extern "C"
