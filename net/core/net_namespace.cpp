// The network namespace of the system, the initial one, and the
// per-namespace operations of the subsystems: each registration runs its
// set-up on the namespace at once (with a private area when it asks for
// one), each unregistration its tear-down.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/asm/rtnetlink.h>
#include <uapi/asm/socket.h>
#include <vexlo/netdevice.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/nsproxy.h>
#include <vexlo/proc_fs.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sysctl.h>
#include <vexlo/err.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

struct net init_net = {
    .passive = ATOMIC_INIT(1),
    .count = ATOMIC_INIT(1),
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_base_seq = 1,
};

LIST_HEAD(net_namespace_list);  // under RTNL
DEFINE_MUTEX(net_mutex);         // serialises registrations

}  // extern "C"

extern "C" int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table);

namespace {

struct sysctl_set *net_ctl_header_lookup(struct sysctl_root *root, struct nsproxy *namespaces);

struct sysctl_root net_sysctl_root = {
    .lookup = net_ctl_header_lookup,
    .permissions = net_ctl_permissions,
};

DEFINE_IDA(net_generic_ids);

// Private areas of the subsystems that asked for one, by slot number - 1.
struct net_generic {
    unsigned int len;
    struct rcu_head rcu;
    void *ptr[0];
};
struct net_generic *init_net_gen;  // under net_mutex for writers, RCU for readers
unsigned int max_gen_ptrs = 13;

int ops_init(const struct pernet_operations *ops, struct net *net)
{
    void *data = nullptr;
    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        unsigned int id = (unsigned int)*ops->id;
        if (!init_net_gen || init_net_gen->len < id) {
            auto *ng = static_cast<struct net_generic *>(
                kzalloc(sizeof(struct net_generic) + max_gen_ptrs * sizeof(void *), GFP_KERNEL));
            if (!ng) {
                kfree(data);
                return -ENOMEM;
            }
            ng->len = max_gen_ptrs;
            struct net_generic *old = init_net_gen;
            if (old)
                memcpy(ng->ptr, old->ptr, old->len * sizeof(void *));
            rcu_assign_pointer(init_net_gen, ng);
            if (old)
                kfree_rcu(old, rcu);
        }
        init_net_gen->ptr[id - 1] = data;
    }
    int err = ops->init ? ops->init(net) : 0;
    if (err && data) {
        init_net_gen->ptr[*ops->id - 1] = nullptr;
        kfree(data);
    }
    return err;
}

int register_pernet(struct pernet_operations *ops)
{
    if (ops->id) {
        int id = ida_simple_get(&net_generic_ids, 1, 0, GFP_KERNEL);
        if (id < 0)
            return id;
        *ops->id = id;
        if ((unsigned)id > max_gen_ptrs)
            max_gen_ptrs = (unsigned)id;
    }
    if (!init_nsproxy.net_ns)
        init_nsproxy.net_ns = &init_net;
    int err = ops_init(ops, &init_net);
    if (err && ops->id) {
        rcu_barrier();
        ida_simple_remove(&net_generic_ids, (unsigned)*ops->id);
    }
    return err;
}

void unregister_pernet(struct pernet_operations *ops)
{
    LIST_HEAD(net_exit_list);
    list_add(&init_net.exit_list, &net_exit_list);
    if (ops->exit)
        ops->exit(&init_net);
    if (ops->exit_batch)
        ops->exit_batch(&net_exit_list);
    list_del_init(&init_net.exit_list);
    if (ops->id && ops->size && init_net_gen) {
        kfree(init_net_gen->ptr[*ops->id - 1]);
        init_net_gen->ptr[*ops->id - 1] = nullptr;
    }
    if (ops->id) {
        rcu_barrier();
        ida_simple_remove(&net_generic_ids, (unsigned)*ops->id);
    }
}

// ---- Sysctl tables of a namespace ----

struct sysctl_set *net_ctl_header_lookup(struct sysctl_root *root, struct nsproxy *namespaces)
{
    return &namespaces->net_ns->sysctls;
}

// A namespace's tables are seen only by the tasks inside it.
int is_seen(struct sysctl_set *set) { return &current->nsproxy->net_ns->sysctls == set; }

int sysctl_net_init(struct net *net)
{
    setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
    return 0;
}

void sysctl_net_exit(struct net *net) { retire_sysctl_set(&net->sysctls); }

struct pernet_operations sysctl_pernet_ops = {
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
};

// ---- Namespace ids ----
//
// Every namespace is the initial one, so every id in the table names it
// and a peer's id is the lowest id in the table.

constexpr size_t NSID_MSG_SIZE = 28;  // header, family, one id attribute

int first_id(int id, void *, void *data)
{
    int *found = static_cast<int *>(data);
    *found = id;
    return 1;  // the walk is in id order: the first one will do
}

int __peernet2id(struct net *net, struct net *peer)
{
    int id = NETNSA_NSID_NOT_ASSIGNED;
    idr_for_each(&net->netns_ids, first_id, &id);
    return id;
}

int rtnl_net_fill(struct sk_buff *skb, u32 portid, u32 seq, int flags, int cmd, int nsid)
{
    if (skb_tailroom(skb) < nlmsg_total_size(sizeof(struct rtgenmsg)))
        return -EMSGSIZE;
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtgenmsg), flags);
    auto *rth = static_cast<struct rtgenmsg *>(nlmsg_data(nlh));
    rth->rtgen_family = AF_UNSPEC;
    if (nla_put(skb, NETNSA_NSID, sizeof(nsid), &nsid)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

void rtnl_net_notifyid(struct net *net, int cmd, int id)
{
    int err = -ENOMEM;
    struct sk_buff *msg = nlmsg_new(NSID_MSG_SIZE - NLMSG_HDRLEN, GFP_KERNEL);
    if (msg) {
        err = rtnl_net_fill(msg, 0, 0, 0, cmd, id);
        if (err >= 0) {
            rtnl_notify(msg, net, 0, RTNLGRP_NSID, nullptr, 0);
            return;
        }
        kfree_skb(msg);
    }
    rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

// A requested id of 0 or more is taken exactly, a negative one gives the
// lowest free id.
int alloc_netid(struct net *net, struct net *peer, int reqid)
{
    int min = 0, max = 0;
    if (reqid >= 0) {
        min = reqid;
        max = reqid + 1;
    }
    int id = idr_alloc(&net->netns_ids, peer, min, max, GFP_KERNEL);
    if (id >= 0)
        rtnl_net_notifyid(net, RTM_NEWNSID, id);
    return id;
}

const struct nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    [NETNSA_NONE] = {.type = NLA_UNSPEC},
    [NETNSA_NSID] = {.type = NLA_S32},
    [NETNSA_PID] = {.type = NLA_U32},
    [NETNSA_FD] = {.type = NLA_U32},
};

// The peer a request names by its process-id attribute.
struct net *rtnl_net_peer(struct nlmsghdr *nlh, struct nlattr **tb, bool need_nsid)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtgenmsg)))
        return ERR_PTR_T<struct net>(-EINVAL);
    int err = nla_parse(tb, NETNSA_MAX, nlmsg_attrdata(nlh, sizeof(struct rtgenmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct rtgenmsg)), rtnl_net_policy);
    if (err < 0)
        return ERR_PTR_T<struct net>(err);
    if ((need_nsid && !tb[NETNSA_NSID]) || !tb[NETNSA_PID])
        return ERR_PTR_T<struct net>(-EINVAL);
    return get_net_ns_by_pid((int)nla_get_u32(tb[NETNSA_PID]));
}

int rtnl_net_newid(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = &init_net;
    struct nlattr *tb[NETNSA_MAX + 1];
    struct net *peer = rtnl_net_peer(nlh, tb, true);
    if (IS_ERR(peer))
        return (int)PTR_ERR(peer);
    if (__peernet2id(net, peer) >= 0)
        return -EEXIST;
    int err = alloc_netid(net, peer, (int)nla_get_u32(tb[NETNSA_NSID]));
    return err > 0 ? 0 : err;
}

int rtnl_net_getid(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = &init_net;
    struct nlattr *tb[NETNSA_MAX + 1];
    struct net *peer = rtnl_net_peer(nlh, tb, false);
    if (IS_ERR(peer))
        return (int)PTR_ERR(peer);
    struct sk_buff *msg = nlmsg_new(NSID_MSG_SIZE - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = rtnl_net_fill(msg, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, __peernet2id(net, peer));
    if (err < 0) {
        kfree_skb(msg);
        return err;
    }
    return rtnl_unicast(msg, net, NETLINK_CB(skb).portid);
}

// One message per table entry in id order; args[0] counts those sent.
int rtnl_net_dumpid(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = &init_net;
    long idx = 0;
    int id = 0;
    while (idr_get_next(&net->netns_ids, &id)) {
        if (idx >= cb->args[0]) {
            if (rtnl_net_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID,
                              id) < 0)
                break;
        }
        idx++;
        id++;
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

// The namespace's own proc inode number.
int net_ns_net_init(struct net *net) { return proc_alloc_inum(&net->proc_inum); }

void net_ns_net_exit(struct net *net) { proc_free_inum(net->proc_inum); }

struct pernet_operations net_ns_ops = {
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
};

int __init net_ns_init(void)
{
    auto *ng = static_cast<struct net_generic *>(
        kzalloc(sizeof(struct net_generic) + max_gen_ptrs * sizeof(void *), GFP_KERNEL));
    if (!ng)
        panic("Could not allocate generic netns");
    ng->len = max_gen_ptrs;
    rcu_assign_pointer(init_net_gen, ng);
    idr_init(&init_net.netns_ids);
    list_add_tail_rcu(&init_net.list, &net_namespace_list);
    if (!init_nsproxy.net_ns)
        init_nsproxy.net_ns = &init_net;
    if (register_pernet_subsys(&net_ns_ops))
        panic("Could not setup the initial network namespace");
    rtnl_register(PF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, nullptr);
    return 0;
}
pure_initcall(net_ns_init);

}  // namespace

extern "C" {

int register_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    int err = register_pernet(ops);
    mutex_unlock(&net_mutex);
    return err;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    unregister_pernet(ops);
    mutex_unlock(&net_mutex);
}

int register_pernet_device(struct pernet_operations *ops) { return register_pernet_subsys(ops); }

void unregister_pernet_device(struct pernet_operations *ops) { unregister_pernet_subsys(ops); }

// The slot of a subsystem's private area.
void *net_generic(const struct net *net, int id)
{
    rcu_read_lock();
    struct net_generic *ng = rcu_dereference(init_net_gen);
    void *ptr = ng && id >= 1 && (unsigned)id <= ng->len ? ng->ptr[id - 1] : nullptr;
    rcu_read_unlock();
    return ptr;
}

}  // extern "C"

extern "C" {

struct net *get_net_ns_by_pid(int pid)
{
    struct net *net = ERR_PTR_T<struct net>(-ESRCH);
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_vpid(pid);
    if (tsk) {
        task_lock(tsk);
        if (tsk->nsproxy)
            net = tsk->nsproxy->net_ns;  // the one namespace lives for ever
        task_unlock(tsk);
    }
    rcu_read_unlock();
    return net;
}

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table)
{
    return __register_sysctl_table(&net->sysctls, path, table);
}

// Holders of CAP_NET_ADMIN and root get the owner's rights in every
// position, members of the root group the group's; others the table's.
int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
    if (capable(CAP_NET_ADMIN) || current_euid() == GLOBAL_ROOT_UID) {
        int mode = (table->mode >> 6) & 7;
        return (mode << 6) | (mode << 3) | mode;
    }
    if (in_egroup_p(GLOBAL_ROOT_GID)) {
        int mode = (table->mode >> 3) & 7;
        return (mode << 3) | mode;
    }
    return table->mode;
}

int net_sysctl_init(void)
{
    static struct ctl_table empty[1];
    static struct ctl_table_header *net_header;
    net_header = register_sysctl("net", empty);
    if (!net_header)
        return -ENOMEM;
    int ret = register_pernet_subsys(&sysctl_pernet_ops);
    if (ret)
        return ret;
    register_sysctl_root(&net_sysctl_root);
    return 0;
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }

struct net *get_net_ns_by_fd(int fd) { return ERR_PTR_T<struct net>(-EINVAL); }

struct net *get_net_ns_by_id(struct net *net, int id)
{
    if (id < 0)
        return nullptr;
    rcu_read_lock();
    auto *peer = static_cast<struct net *>(idr_find(&net->netns_ids, id));
    rcu_read_unlock();
    return peer;
}

int peernet2id(struct net *net, struct net *peer)
{
    ASSERT_RTNL();
    int id = __peernet2id(net, peer);
    if (id >= 0)
        return id;
    if (atomic_read(&peer->count) == 0)
        return NETNSA_NSID_NOT_ASSIGNED;
    id = alloc_netid(net, peer, -1);
    return id >= 0 ? id : NETNSA_NSID_NOT_ASSIGNED;
}

}  // extern "C"
