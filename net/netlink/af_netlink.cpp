// Netlink sockets: datagrams between user processes and kernel services,
// addressed by port id (a process's own id by default) or sent to the
// members of multicast groups. A message to a kernel socket runs the
// service's input function at once, in the sender's context.
#include "af_netlink.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <asm/uaccess.h>
#include <vexlo/notifier.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/module.h>
#include <vexlo/netdevice.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

#define CAP_NET_ADMIN_ 12
#define NETLINK_CONNECTED 1  // sk_state of a socket with a default peer
#define NETLINK_MAX_RECV_LEN 16384
#define NLMSG_DEFAULT_BUF 3904  // a page less the buffer's shared area

extern "C" void rtnetlink_init(void);

extern "C" {
struct netlink_table nl_table[MAX_LINKS];
// Multicast lists, listeners, group counts and registration. Readers that
// may sleep count themselves in nl_table_users and drop the lock; a writer
// (netlink_table_grab) waits for them to leave.
DEFINE_RWLOCK(nl_table_lock);
atomic_t nl_table_users;
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
}

namespace {

// Port ids handed out once a process's own id is taken: counting down.
atomic_t rover = ATOMIC_INIT(-4097);

struct proto netlink_proto = {
    .obj_size = sizeof(struct netlink_sock),
    .name = "NETLINK",
};

// The key is the 4-byte port id, hashed as one word with the table's seed.
u32 netlink_hash(const void *key, u32 len, u32 seed) { return rhashtable_jhash2(key, 1, seed); }

const struct rhashtable_params netlink_rhashtable_params = {
    .key_len = sizeof(u32),
    .key_offset = __builtin_offsetof(struct netlink_sock, portid),
    .head_offset = __builtin_offsetof(struct netlink_sock, node),
    .automatic_shrinking = true,
    .hashfn = netlink_hash,
};

// A reader that may sleep: writers wait until it leaves.
void netlink_lock_table()
{
    read_lock(&nl_table_lock);
    atomic_inc(&nl_table_users);
    read_unlock(&nl_table_lock);
}

void netlink_unlock_table()
{
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

bool netlink_is_kernel(const struct sock *sk)
{
    return (nlk_sk(const_cast<struct sock *>(sk))->flags & NETLINK_F_KERNEL_SOCKET) != 0;
}

// Under RCU; no reference taken.
struct sock *__netlink_lookup(struct netlink_table *tbl, u32 portid, struct net *net)
{
    auto *nlk = static_cast<struct netlink_sock *>(rhashtable_lookup_fast(&tbl->hash, &portid, netlink_rhashtable_params));
    return nlk && sock_net(&nlk->sk) == net ? &nlk->sk : nullptr;
}

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
    rcu_read_lock();
    struct sock *sk = __netlink_lookup(&nl_table[protocol], portid, net);
    if (sk)
        sock_hold(sk);
    rcu_read_unlock();
    return sk;
}

int netlink_insert(struct sock *sk, u32 portid)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    lock_sock(sk);
    int err = nlk->portid == portid ? 0 : -EBUSY;
    if (nlk->bound)
        goto out;
    nlk->portid = portid;
    sock_hold(sk);  // the table's
    err = rhashtable_lookup_insert_fast(&nl_table[sk->sk_protocol].hash, &nlk->node, netlink_rhashtable_params);
    if (err) {
        if (err == -EEXIST)
            err = -EADDRINUSE;
        else if (err == -EBUSY)
            err = -EOVERFLOW;
        sock_put(sk);
        goto out;
    }
    // Lookups that see bound also see the port id.
    smp_wmb();
    nlk->bound = portid != 0;
out:
    release_sock(sk);
    return err;
}

int netlink_autobind(struct socket *sock)
{
    struct sock *sk = sock->sk;
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    // The process's own id first, then ids counting down from -4097.
    s32 portid = task_tgid_vnr(current);
    for (;;) {
        cond_resched();
        rcu_read_lock();
        bool taken = __netlink_lookup(tbl, (u32)portid, sock_net(sk)) != nullptr;
        rcu_read_unlock();
        if (taken) {
            portid = atomic_dec_return(&rover) + 1;
            if (portid > -4097) {  // wrapped around
                atomic_set(&rover, -4098);
                portid = -4097;
            }
            continue;
        }
        int err = netlink_insert(sk, (u32)portid);
        if (err == -EADDRINUSE)
            continue;  // taken meanwhile
        // A concurrent bind of this socket won: it is bound all the same.
        return err == -EBUSY ? 0 : err;
    }
}

constexpr unsigned int group_words(unsigned int groups) { return (groups + 31) / 32; }

bool nlk_test_group(const struct netlink_sock *nlk, unsigned int group)
{
    return group && group - 1 < nlk->ngroups && (nlk->groups[(group - 1) / 32] >> ((group - 1) % 32)) & 1;
}

struct netlink_listeners *alloc_listeners(unsigned int groups, gfp_t gfp)
{
    return static_cast<struct netlink_listeners *>(
        kzalloc(sizeof(struct netlink_listeners) + group_words(groups) * sizeof(u32), gfp));
}

// Each word of the protocol's listeners is the OR of that word over its
// subscribed sockets. Tables grabbed.
void netlink_update_listeners(struct netlink_table *tbl)
{
    struct netlink_listeners *l = rcu_dereference_protected(tbl->listeners, 1);
    if (!l)
        return;
    unsigned words = group_words(tbl->groups);
    for (unsigned i = 0; i < words; i++) {
        u32 mask = 0;
        struct sock *sk;
        sk_for_each_bound(sk, &tbl->mc_list)
        {
            struct netlink_sock *nlk = nlk_sk(sk);
            if (i < group_words(nlk->ngroups))
                mask |= nlk->groups[i];
        }
        WRITE_ONCE(l->masks[i], mask);
    }
}

// A socket is on its protocol's subscriber list exactly while it has a
// subscription. Tables grabbed.
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        hlist_del_init(&sk->sk_bind_node);
    else if (!nlk->subscriptions && subscriptions)
        hlist_add_head(&sk->sk_bind_node, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

// Sets or clears one group of a socket and keeps the counts. Tables grabbed.
void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, bool on)
{
    u32 bit = 1U << ((group - 1) % 32);
    u32 &word = nlk->groups[(group - 1) / 32];
    bool old = word & bit;
    if (old == on)
        return;
    word = on ? word | bit : word & ~bit;
    netlink_update_subscriptions(&nlk->sk, on ? nlk->subscriptions + 1 : nlk->subscriptions - 1);
    netlink_update_listeners(&nl_table[nlk->sk.sk_protocol]);
}

// Sizes the socket's group bitmap to its protocol's group count.
int netlink_realloc_groups(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    int err = 0;
    netlink_table_grab();
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    unsigned groups = tbl->groups;
    if (!tbl->registered) {
        err = -ENOENT;
    } else if (nlk->groups && group_words(groups) <= group_words(nlk->ngroups)) {
        nlk->ngroups = groups > nlk->ngroups ? groups : nlk->ngroups;
    } else {
        auto *bits = static_cast<u32 *>(kzalloc(group_words(groups) * sizeof(u32), GFP_ATOMIC));
        if (!bits) {
            err = -ENOMEM;
        } else {
            if (nlk->groups) {
                memcpy(bits, nlk->groups, group_words(nlk->ngroups) * sizeof(u32));
                kfree(nlk->groups);
            }
            nlk->groups = bits;
            nlk->ngroups = groups;
        }
    }
    netlink_table_ungrab();
    return err;
}

// Calls the unbind callback for each group set in the first word of a mask.
void netlink_undo_bind(int group_count, unsigned long groups, struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (!nlk->netlink_unbind)
        return;
    for (int undo = 0; undo < group_count; undo++)
        if ((groups >> undo) & 1)
            nlk->netlink_unbind(sock_net(sk), undo + 1);
}

void netlink_sock_destruct(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->cb_running) {
        if (nlk->cb.done)
            nlk->cb.done(&nlk->cb);
        module_put(nlk->cb.module);
        consume_skb(nlk->cb.skb);
        nlk->cb_running = false;
    }
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(nlk->groups);
}

int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol, int kern)
{
    sock->ops = &netlink_ops;
    struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    struct netlink_sock *nlk = nlk_sk(sk);
    if (cb_mutex) {
        nlk->cb_mutex = cb_mutex;
    } else {
        mutex_init(&nlk->cb_def_mutex);
        nlk->cb_mutex = &nlk->cb_def_mutex;
    }
    init_waitqueue_head(&nlk->wait);
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = protocol;
    return 0;
}

int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;
    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        // A service built as a module registers its protocol when loaded.
        netlink_unlock_table();
        request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
        netlink_lock_table();
    }
    struct netlink_table *tbl = &nl_table[protocol];
    struct module *module = nullptr;
    struct mutex *cb_mutex = nullptr;
    int (*bind)(struct net *, int) = nullptr;
    void (*unbind)(struct net *, int) = nullptr;
    int err = 0;
    if (tbl->registered && try_module_get(tbl->module))
        module = tbl->module;
    else
        err = -EPROTONOSUPPORT;
    cb_mutex = tbl->cb_mutex;
    bind = tbl->bind;
    unbind = tbl->unbind;
    netlink_unlock_table();
    if (err)
        return err;
    err = __netlink_create(net, sock, cb_mutex, protocol, kern);
    if (err) {
        module_put(module);
        return err;
    }
    local_bh_disable();
    sock_prot_inuse_add(net, &netlink_proto, 1);
    local_bh_enable();
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    nlk->module = module;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    return 0;
}

void deferred_put_nlk_sk(struct rcu_head *head)
{
    struct netlink_sock *nlk = container_of(head, struct netlink_sock, rcu);
    sock_put(&nlk->sk);
}

ATOMIC_NOTIFIER_HEAD(netlink_chain);

int netlink_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    struct netlink_sock *nlk = nlk_sk(sk);
    // Out of the port-id table: lookups already under way still find it
    // until the grace period ends.
    if (!rhashtable_remove_fast(&nl_table[sk->sk_protocol].hash, &nlk->node, netlink_rhashtable_params)) {
        WARN_ON(atomic_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
    }
    // A dump still running ends here rather than in the destructor: that
    // runs from the grace-period callback, where its done callback (which
    // may take a mutex) cannot sleep.
    {
        vx::mutex_guard g(nlk->cb_mutex[0]);
        if (nlk->cb_running) {
            if (nlk->cb.done)
                nlk->cb.done(&nlk->cb);
            module_put(nlk->cb.module);
            consume_skb(nlk->cb.skb);
            nlk->cb.skb = nullptr;
            nlk->cb_running = false;
        }
    }
    netlink_table_grab();
    if (nlk->subscriptions) {
        netlink_update_subscriptions(sk, 0);
        netlink_update_listeners(&nl_table[sk->sk_protocol]);
    }
    if (sk->sk_protocol == NETLINK_GENERIC)
        atomic_inc(&genl_sk_destructing_cnt);
    netlink_table_ungrab();
    sock_orphan(sk);
    // The services see every group the socket leaves.
    if (nlk->netlink_unbind && nlk->groups)
        for (unsigned i = 0; i < nlk->ngroups; i++)
            if (nlk_test_group(nlk, i + 1))
                nlk->netlink_unbind(sock_net(sk), (int)i + 1);
    if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_and_test(&genl_sk_destructing_cnt))
        wake_up(&genl_sk_destructing_waitq);
    sock->sk = nullptr;
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);
    // Services holding per-port state drop it when a user port goes.
    if (nlk->portid && nlk->bound) {
        struct netlink_release_event n = {sock_net(sk), nlk->portid, sk->sk_protocol};
        atomic_notifier_call_chain(&netlink_chain, NETLINK_EVENT_RELEASE, &n);
    }
    module_put(nlk->module);
    if (netlink_is_kernel(sk)) {
        netlink_table_grab();
        struct netlink_table *tbl = &nl_table[sk->sk_protocol];
        BUG_ON(!tbl->registered);
        if (--tbl->registered == 0) {
            struct netlink_listeners *old = rcu_dereference_protected(tbl->listeners, 1);
            RCU_INIT_POINTER(tbl->listeners, nullptr);
            if (old)
                kfree_rcu(old, rcu);
            tbl->module = nullptr;
            tbl->bind = nullptr;
            tbl->unbind = nullptr;
            tbl->compare = nullptr;
            tbl->flags = 0;
            tbl->cb_mutex = nullptr;
            tbl->groups = 0;
        }
        netlink_table_ungrab();
    }
    kfree(nlk->groups);
    nlk->groups = nullptr;
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    local_bh_enable();
    call_rcu(&nlk->rcu, deferred_put_nlk_sk);
    return 0;
}

bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
    return (nl_table[sock->sk->sk_protocol].flags & flag) || capable(CAP_NET_ADMIN_);
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
    if (addr_len < (int)sizeof(struct sockaddr_nl))
        return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    u32 groups = nladdr->nl_groups;
    if (groups) {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        int err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }
    if (nlk->bound && nladdr->nl_pid != nlk->portid)
        return -EINVAL;
    int bound_groups = nlk->ngroups < 32 ? (int)nlk->ngroups : 32;
    if (nlk->netlink_bind && groups) {
        for (int group = 0; group < bound_groups; group++) {
            if (!((groups >> group) & 1))
                continue;
            int err = nlk->netlink_bind(sock_net(sk), group + 1);
            if (!err)
                continue;
            netlink_undo_bind(group, groups, sk);
            return err;
        }
    }
    if (!nlk->bound) {
        int err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
        if (err) {
            netlink_undo_bind(bound_groups, groups, sk);
            return err;
        }
    }
    if (!groups && (!nlk->groups || !nlk->groups[0]))
        return 0;
    netlink_table_grab();
    u32 old = nlk->groups[0];
    netlink_update_subscriptions(sk, nlk->subscriptions + (u32)__builtin_popcount(groups) - (u32)__builtin_popcount(old));
    nlk->groups[0] = groups;
    netlink_update_listeners(&nl_table[sk->sk_protocol]);
    netlink_table_ungrab();
    return 0;
}

int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
    if (alen < (int)sizeof(addr->sa_family))
        return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = 0;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct sockaddr_nl))
        return -EINVAL;
    if (nladdr->nl_groups && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
        return -EPERM;
    int err = nlk->bound ? 0 : netlink_autobind(sock);
    if (err)
        return err;
    sk->sk_state = NETLINK_CONNECTED;
    nlk->dst_portid = nladdr->nl_pid;
    nlk->dst_group = nladdr->nl_groups ? (u32)__builtin_ffs((int)nladdr->nl_groups) : 0;
    return 0;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int *addr_len, int peer)
{
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
    memset(nladdr, 0, sizeof(*nladdr));
    nladdr->nl_family = AF_NETLINK;
    *addr_len = sizeof(*nladdr);
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        nladdr->nl_groups = nlk->dst_group ? 1U << (nlk->dst_group - 1) : 0;
    } else {
        nladdr->nl_pid = nlk->portid;
        nladdr->nl_groups = nlk->groups ? nlk->groups[0] : 0;
    }
    return 0;
}

int netlink_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    // The mapped-ring options are not offered; refused before reading.
    if (optname == 6 || optname == 7)
        return -ENOPROTOOPT;
    unsigned int val = 0;
    if (optlen >= sizeof(int) && get_user(val, reinterpret_cast<unsigned int *>(optval)))
        return -EFAULT;
    switch (optname) {
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        int err = netlink_realloc_groups(sk);
        if (err)
            return err;
        // Joining a group this way leaves the port id unbound.
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        bool add = optname == NETLINK_ADD_MEMBERSHIP;
        if (add && nlk->netlink_bind) {
            err = nlk->netlink_bind(sock_net(sk), (int)val);
            if (err)
                return err;
        }
        netlink_table_grab();
        netlink_update_socket_mc(nlk, val, add);
        netlink_table_ungrab();
        if (!add && nlk->netlink_unbind)
            nlk->netlink_unbind(sock_net(sk), (int)val);
        return 0;
    }
    case NETLINK_PKTINFO:
    case NETLINK_BROADCAST_ERROR:
    case NETLINK_NO_ENOBUFS:
    case NETLINK_CAP_ACK: {
        unsigned bit = optname == NETLINK_PKTINFO ? NETLINK_F_RECV_PKTINFO
                       : optname == NETLINK_BROADCAST_ERROR ? NETLINK_F_BROADCAST_SEND_ERROR
                       : optname == NETLINK_NO_ENOBUFS ? NETLINK_F_RECV_NO_ENOBUFS
                                                       : NETLINK_F_CAP_ACK;
        if (val)
            nlk->flags |= bit;
        else
            nlk->flags &= ~bit;
        // Without overrun reports there is no congestion to wait out.
        if (bit == NETLINK_F_RECV_NO_ENOBUFS && val) {
            clear_bit(NETLINK_S_CONGESTED, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        }
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int netlink_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < (int)sizeof(int))
        return -EINVAL;
    int val;
    switch (optname) {
    case NETLINK_PKTINFO:
        val = !!(nlk->flags & NETLINK_F_RECV_PKTINFO);
        break;
    case NETLINK_BROADCAST_ERROR:
        val = !!(nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR);
        break;
    case NETLINK_NO_ENOBUFS:
        val = !!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS);
        break;
    case NETLINK_CAP_ACK:
        val = !!(nlk->flags & NETLINK_F_CAP_ACK);
        break;
    case NETLINK_LIST_MEMBERSHIPS:
        val = nlk->groups ? (int)nlk->groups[0] : 0;
        break;
    default:
        return -ENOPROTOOPT;
    }
    len = sizeof(int);
    if (put_user(len, optlen) || copy_to_user(optval, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}

// Monitoring taps, walked under RCU.
DEFINE_SPINLOCK(netlink_tap_lock);
LIST_HEAD(netlink_tap_all);

// The protocols whose traffic the taps may see.
bool netlink_tap_protocol(int protocol)
{
    switch (protocol) {
    case NETLINK_ROUTE:
    case NETLINK_USERSOCK:
    case NETLINK_SOCK_DIAG:
    case NETLINK_NFLOG:
    case NETLINK_XFRM:
    case NETLINK_FIB_LOOKUP:
    case NETLINK_NETFILTER:
    case NETLINK_GENERIC:
        return true;
    default:
        return false;
    }
}

// A copy of a buffer charged to sk for every tap, sent on the tap's
// device; the first failure ends the walk.
void __netlink_deliver_tap(struct sk_buff *skb, struct sock *sk)
{
    rcu_read_lock();
    if (netlink_tap_protocol(sk->sk_protocol)) {
        struct netlink_tap *tmp;
        list_for_each_entry_rcu(tmp, &netlink_tap_all, list) {
            struct net_device *dev = tmp->dev;
            dev_hold(dev);
            struct sk_buff *nskb;
            if (is_vmalloc_addr(skb->head)) {
                // A mapped data area cannot be shared with a clone: copy it.
                nskb = alloc_skb(skb->len, GFP_ATOMIC);
                if (nskb) {
                    memcpy(skb_put(nskb, skb->len), skb->data, skb->len);
                    memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
                }
            } else {
                nskb = skb_clone(skb, GFP_ATOMIC);
            }
            int ret = -ENOMEM;
            if (nskb) {
                nskb->dev = dev;
                nskb->protocol = htons((u16)sk->sk_protocol);
                nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
                skb_reset_network_header(nskb);
                ret = dev_queue_xmit(nskb);
            }
            dev_put(dev);
            if (ret < 0 || (ret > 0 && ret != NET_XMIT_CN))
                break;
        }
    }
    rcu_read_unlock();
}

inline void netlink_deliver_tap(struct sk_buff *skb, struct sock *sk)
{
    if (unlikely(!list_empty(&netlink_tap_all)))
        __netlink_deliver_tap(skb, sk);
}

// A receiver that could not take a message: the first overrun of an
// episode reports ENOBUFS, every one counts a drop.
void netlink_overrun(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
        if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

// A large send's data area comes from the vmalloc window; the buffer's
// own release would hand it to kfree, so it is given back here and the
// head cleared first.
void netlink_skb_destructor(struct sk_buff *skb)
{
    if (is_vmalloc_addr(skb->head)) {
        if (!skb->cloned || !atomic_dec_return(&skb_shinfo(skb)->dataref))
            vfree(skb->head);
        skb->head = nullptr;
    }
    if (skb->sk)
        sock_rfree(skb);
}

// The receiver takes the buffer into its receive budget.
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    WARN_ON(skb->sk != nullptr);
    skb->sk = sk;
    skb->destructor = netlink_skb_destructor;
    atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, (int)skb->truesize);
}

// A buffer for a send above a page: its data area is mapped from single
// pages rather than taken as one high-order block.
struct sk_buff *netlink_alloc_large_skb(unsigned int size)
{
    unsigned int area = ALIGN(size, 64) + SKB_SHINFO_SIZE;
    void *data = vmalloc(area);
    if (!data)
        return nullptr;
    struct sk_buff *skb = __build_skb(data, area);
    if (!skb) {
        vfree(data);
        return nullptr;
    }
    skb->destructor = netlink_skb_destructor;
    return skb;
}

// Gives back a kernel message's unused tail when it is at least half of
// what the buffer costs the receiver, so that generously sized replies
// do not use up its receive budget.
struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
    if (is_vmalloc_addr(skb->head))
        return skb;
    int delta = (int)(skb->end - skb->tail);
    if (delta * 2 < (int)skb->truesize)
        return skb;
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, allocation);
        if (!nskb)
            return skb;
        consume_skb(skb);
        skb = nskb;
    }
    if (!pskb_expand_head(skb, 0, -delta, allocation))
        skb->truesize -= (unsigned)delta;
    return skb;
}

// Charges a buffer to its receiver and queues it.
void __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    netlink_skb_set_owner_r(skb, sk);
    netlink_deliver_tap(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
}

int netlink_dump(struct sock *sk);

int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
    u32 dst_portid, dst_group, netlink_skb_flags = 0;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // The sender's credentials travel with the message.
    struct scm_cookie scm;
    int err = scm_send(sock, msg, &scm, true);
    if (err < 0)
        return err;
    struct sk_buff *skb;
    if (msg->msg_namelen) {
        err = -EINVAL;
        if (addr->nl_family != AF_NETLINK || msg->msg_namelen < (int)sizeof(*addr))
            goto out;
        dst_portid = addr->nl_pid;
        dst_group = addr->nl_groups ? (u32)__builtin_ffs((int)addr->nl_groups) : 0;
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
            goto out;
        netlink_skb_flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }
    if (!nlk->bound) {
        err = netlink_autobind(sock);
        if (err)
            goto out;
    }
    err = -EMSGSIZE;
    if (len > (size_t)sk->sk_sndbuf - 32)
        goto out;
    err = -ENOBUFS;
    if (len <= NLMSG_DEFAULT_BUF || dst_group)
        skb = alloc_skb((unsigned)len, GFP_KERNEL);
    else
        skb = netlink_alloc_large_skb((unsigned)len);
    if (!skb)
        goto out;
    NETLINK_CB(skb).creds.pid = scm.creds.pid;
    NETLINK_CB(skb).creds.uid = scm.creds.uid;
    NETLINK_CB(skb).creds.gid = scm.creds.gid;
    NETLINK_CB(skb).portid = nlk->portid;
    NETLINK_CB(skb).dst_group = dst_group;
    NETLINK_CB(skb).flags = netlink_skb_flags;
    NETLINK_CB(skb).sk = sk;
    skb_put(skb, (unsigned)len);
    if (copy_from_iter(skb->data, len, &msg->msg_iter) != len) {
        kfree_skb(skb);
        err = -EFAULT;
        goto out;
    }
    if (dst_group) {
        atomic_inc(&skb->users);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
    }
    err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
    scm_destroy(&scm);
    return err;
}

int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    int err;
    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    // Dumps fill buffers as large as the reader has asked to read.
    nlk->max_recv_len = max(nlk->max_recv_len, len);
    nlk->max_recv_len = min(nlk->max_recv_len, (size_t)NETLINK_MAX_RECV_LEN);
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (msg->msg_name) {
        auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
        addr->nl_family = AF_NETLINK;
        addr->nl_pad = 0;
        addr->nl_pid = NETLINK_CB(skb).portid;
        addr->nl_groups = NETLINK_CB(skb).dst_group ? 1U << (NETLINK_CB(skb).dst_group - 1) : 0;
        msg->msg_namelen = sizeof(*addr);
    }
    if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
        u32 group = NETLINK_CB(skb).dst_group;
        put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
    }
    if (flags & MSG_TRUNC)
        copied = skb->len;
    struct scm_cookie scm = {};
    scm.creds.pid = NETLINK_CB(skb).creds.pid;
    scm.creds.uid = NETLINK_CB(skb).creds.uid;
    scm.creds.gid = NETLINK_CB(skb).creds.gid;
    skb_free_datagram(sk, skb);
    // A dump continues once the reader made room.
    if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
        int ret = netlink_dump(sk);
        if (ret) {
            sk->sk_err = -ret;
            sk->sk_error_report(sk);
        }
    }
    scm_recv(sock, msg, &scm, flags);
    // An emptied queue ends a congestion episode; senders waiting for
    // room try again.
    if (unlikely(test_bit(NETLINK_S_CONGESTED, &nlk->state)) && skb_queue_empty(&sk->sk_receive_queue))
        clear_bit(NETLINK_S_CONGESTED, &nlk->state);
    smp_mb();  // the freed memory is seen by a sender that checks after queueing itself
    if (waitqueue_active(&nlk->wait) && !test_bit(NETLINK_S_CONGESTED, &nlk->state))
        wake_up_interruptible(&nlk->wait);
    return err ? err : (int)copied;
}

unsigned int netlink_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    return datagram_poll(file, sock, wait);
}

// Queues a dump part already charged to its reader: its own filter may
// still drop it.
void netlink_queue_dump_part(struct sock *sk, struct sk_buff *skb)
{
    if (sk_filter(sk, skb)) {
        kfree_skb(skb);
        return;
    }
    netlink_deliver_tap(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
}

// Fills the next part of a dump; the last part is followed by NLMSG_DONE.
int netlink_dump(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    mutex_lock(nlk->cb_mutex);
    if (!nlk->cb_running) {
        mutex_unlock(nlk->cb_mutex);
        return -EINVAL;
    }
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        mutex_unlock(nlk->cb_mutex);
        return -ENOBUFS;
    }
    struct netlink_callback *cb = &nlk->cb;
    unsigned alloc_size = cb->min_dump_alloc > NLMSG_DEFAULT_BUF ? cb->min_dump_alloc : NLMSG_DEFAULT_BUF;
    struct sk_buff *skb = nullptr;
    // A reader asking for more gets fewer, larger parts, when memory is
    // at hand without effort.
    if (alloc_size < nlk->max_recv_len) {
        skb = alloc_skb((unsigned)nlk->max_recv_len, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
        if (skb)
            alloc_size = (unsigned)nlk->max_recv_len;
    }
    if (!skb)
        skb = alloc_skb(alloc_size, GFP_KERNEL);
    if (!skb) {
        mutex_unlock(nlk->cb_mutex);
        return -ENOBUFS;
    }
    // The part never exceeds what the reader asked for.
    skb_reserve(skb, skb_tailroom(skb) - (int)alloc_size);
    netlink_skb_set_owner_r(skb, sk);
    NETLINK_CB(skb).portid = 0;
    NETLINK_CB(skb).dst_group = 0;
    int len = cb->dump(skb, cb);
    if (len > 0) {
        mutex_unlock(nlk->cb_mutex);
        netlink_queue_dump_part(sk, skb);
        return 0;
    }
    struct nlmsghdr *nlh = nullptr;
    if (skb_tailroom(skb) >= (int)nlmsg_total_size(sizeof(len)))
        nlh = __nlmsg_put(skb, nlk->portid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
    if (!nlh) {
        mutex_unlock(nlk->cb_mutex);
        kfree_skb(skb);
        return -ENOBUFS;
    }
    // The data changed while the dump ran: say so on its end too.
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
    memcpy(nlmsg_data(nlh), &len, sizeof(len));
    netlink_queue_dump_part(sk, skb);
    if (cb->done)
        cb->done(cb);
    nlk->cb_running = false;
    struct module *module = cb->module;
    struct sk_buff *request = cb->skb;
    cb->skb = nullptr;
    mutex_unlock(nlk->cb_mutex);
    module_put(module);
    consume_skb(request);
    return 0;
}

// /proc/net/netlink: the sockets in the port-id tables, bound user
// sockets and kernel sockets. The tables are walked with their walker, so
// a resize meanwhile may show a socket twice or miss one.
int netlink_seq_show(struct seq_file *seq, void *v)
{
    seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
    for (int i = 0; i < MAX_LINKS; i++) {
        struct rhashtable_iter iter;
        if (rhashtable_walk_init(&nl_table[i].hash, &iter))
            return -ENOMEM;
        rhashtable_walk_start(&iter);  // a resize only restarts the walk
        for (;;) {
            auto *nlk = static_cast<struct netlink_sock *>(rhashtable_walk_next(&iter));
            if (IS_ERR(nlk)) {
                if (PTR_ERR(nlk) == -EAGAIN)
                    continue;
                break;
            }
            if (!nlk)
                break;
            struct sock *s = &nlk->sk;
            seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", s, s->sk_protocol, nlk->portid,
                       nlk->groups ? nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s), nlk->cb_running ? 1 : 0,
                       atomic_read(&s->sk_refcnt), atomic_read(&s->sk_drops), sock_i_ino_nl(s));
        }
        rhashtable_walk_stop(&iter);
        rhashtable_walk_exit(&iter);
    }
    return 0;
}

int netlink_seq_open(struct inode *inode, struct file *file) { return single_open(file, netlink_seq_show, nullptr); }

const struct file_operations netlink_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = single_release,
};

const struct net_proto_family netlink_family_ops = {
    .family = PF_NETLINK,
    .create = netlink_create,
};

int __init netlink_proto_init(void)
{
    int err = proto_register(&netlink_proto, 0);
    if (err)
        return err;
    for (int i = 0; i < MAX_LINKS; i++) {
        if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0) {
            while (--i >= 0)
                rhashtable_destroy(&nl_table[i].hash);
            panic("netlink_init: Cannot allocate nl_table\n");
        }
        INIT_HLIST_HEAD(&nl_table[i].mc_list);
    }
    // User sockets may talk to each other on this protocol without a kernel side.
    nl_table[NETLINK_USERSOCK].groups = 32;
    nl_table[NETLINK_USERSOCK].listeners = alloc_listeners(32, GFP_KERNEL);
    if (!nl_table[NETLINK_USERSOCK].listeners)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    sock_register(&netlink_family_ops);
    rtnetlink_init();
    return 0;
}
core_initcall(netlink_proto_init);

int __init netlink_proc_init(void)
{
    if (!proc_create("netlink", 0, init_net.proc_net, &netlink_seq_fops))
        return -ENOMEM;
    return 0;
}
fs_initcall(netlink_proc_init);

}  // namespace

const struct proto_ops netlink_ops = {
    .family = PF_NETLINK,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = netlink_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
};

extern "C" {

unsigned long sock_i_ino_nl(struct sock *sk)
{
    return sk->sk_socket && sk->sk_socket->file ? file_inode(sk->sk_socket->file)->i_ino : 0;
}

// Kernel sockets take messages through their input callback only.
static void netlink_data_ready(struct sock *sk) { BUG(); }

struct sock *__netlink_kernel_create(struct net *net, int unit, void *module, struct netlink_kernel_cfg *cfg)
{
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    struct socket *sock;
    if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
        return nullptr;
    if (__netlink_create(net, sock, cfg ? cfg->cb_mutex : nullptr, unit, 1) < 0)
        goto out_sock_release_nosk;
    {
        struct sock *sk = sock->sk;
        struct netlink_sock *nlk = nlk_sk(sk);
        unsigned groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
        struct netlink_listeners *listeners = alloc_listeners(groups, GFP_KERNEL);
        if (!listeners)
            goto out_sock_release;
        sk->sk_data_ready = netlink_data_ready;
        if (cfg && cfg->input)
            nlk->netlink_rcv = cfg->input;
        if (netlink_insert(sk, 0)) {
            kfree(listeners);
            goto out_sock_release;
        }
        nlk->flags |= NETLINK_F_KERNEL_SOCKET;
        netlink_table_grab();
        struct netlink_table *tbl = &nl_table[unit];
        if (!tbl->registered) {
            tbl->groups = groups;
            rcu_assign_pointer(tbl->listeners, listeners);
            listeners = nullptr;
            tbl->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
            tbl->module = static_cast<struct module *>(module);
            tbl->bind = cfg ? cfg->bind_cb : nullptr;
            tbl->unbind = cfg ? cfg->unbind_cb : nullptr;
            tbl->flags = cfg ? cfg->flags : 0;
            if (cfg && cfg->compare_cb)
                tbl->compare = cfg->compare_cb;
            tbl->registered = 1;
        } else {
            tbl->registered++;
        }
        netlink_table_ungrab();
        kfree(listeners);
        nlk->kernel_sock = sock;
        return sk;
    }
out_sock_release:
    netlink_kernel_release(sock->sk);
    return nullptr;
out_sock_release_nosk:
    sock_release(sock);
    return nullptr;
}

void netlink_kernel_release(struct sock *sk)
{
    if (!sk)
        return;
    sock_release(sk->sk_socket);
}

int netlink_register_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&netlink_chain, nb);
}

int netlink_unregister_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netlink_chain, nb);
}

struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp_mask)
{
    return alloc_skb(size, gfp_mask);
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
    BUG_ON(!netlink_is_kernel(sk));
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    int res = 0;
    rcu_read_lock();
    struct netlink_listeners *l = rcu_dereference(tbl->listeners);
    if (l && group && group - 1 < tbl->groups)
        res = (READ_ONCE(l->masks[(group - 1) / 32]) >> ((group - 1) % 32)) & 1;
    rcu_read_unlock();
    return res;
}

// Exclusive use of the tables: waits until no reader that may sleep is
// inside them.
void netlink_table_grab(void)
{
    write_lock_irq(&nl_table_lock);
    if (atomic_read(&nl_table_users)) {
        DECLARE_WAITQUEUE(wait, current);
        add_wait_queue_exclusive(&nl_table_wait, &wait);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (atomic_read(&nl_table_users) == 0)
                break;
            write_unlock_irq(&nl_table_lock);
            schedule();
            write_lock_irq(&nl_table_lock);
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nl_table_wait, &wait);
    }
}

void netlink_table_ungrab(void)
{
    write_unlock_irq(&nl_table_lock);
    wake_up(&nl_table_wait);
}

int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    if (groups < 32)
        groups = 32;
    if (group_words(groups) > group_words(tbl->groups)) {
        struct netlink_listeners *l = alloc_listeners(groups, GFP_ATOMIC);
        if (!l)
            return -ENOMEM;
        struct netlink_listeners *old = rcu_dereference_protected(tbl->listeners, 1);
        if (old)
            memcpy(l->masks, old->masks, group_words(tbl->groups) * sizeof(u32));
        rcu_assign_pointer(tbl->listeners, l);
        if (old)
            kfree_rcu(old, rcu);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    netlink_table_grab();
    int err = __netlink_change_ngroups(sk, groups);
    netlink_table_ungrab();
    return err;
}

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
    struct sock *sk;
    struct hlist_node *tmp;
    // A socket whose last group goes leaves the list as it is walked.
    hlist_for_each_entry_safe(sk, tmp, &nl_table[ksk->sk_protocol].mc_list, sk_bind_node) {
        if (nlk_test_group(nlk_sk(sk), group))
            netlink_update_socket_mc(nlk_sk(sk), group, false);
    }
}

// The receiving sock for a unicast, with a reference. A socket connected
// to a peer takes messages from that port only.
static struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
    struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sk)
        return static_cast<struct sock *>(ERR_PTR(-ECONNREFUSED));
    if (sk->sk_state == NETLINK_CONNECTED && nlk_sk(sk)->dst_portid != nlk_sk(ssk)->portid) {
        sock_put(sk);
        return static_cast<struct sock *>(ERR_PTR(-ECONNREFUSED));
    }
    return sk;
}

// A kernel socket handles the message at once, in the sender's context.
static int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        ret = (int)skb->len;
        netlink_skb_set_owner_r(skb, sk);
        NETLINK_CB(skb).sk = ssk;
        if (!netlink_is_kernel(ssk))
            netlink_deliver_tap(skb, sk);
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
    skb = netlink_trim(skb, in_atomic() || irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
    long timeo = sock_sndtimeo(ssk, nonblock);
    for (;;) {
        struct sock *sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return (int)PTR_ERR(sk);
        }
        if (netlink_is_kernel(sk))
            return netlink_unicast_kernel(sk, skb, ssk);
        if (sk_filter(sk, skb)) {
            // Dropped by the receiver's own filter: the sender sees success.
            int len = (int)skb->len;
            kfree_skb(skb);
            sock_put(sk);
            return len;
        }
        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_sendskb(sk, skb);
    }
}

// What one broadcast carries from member to member.
struct netlink_broadcast_data {
    struct sock *exclude_sk;
    u32 portid, group;
    bool failure, delivery_failure, delivered, congested;
    gfp_t allocation;
    struct sk_buff *skb;   // the caller's buffer
    struct sk_buff *skb2;  // the copy for the next member
    int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
    void *tx_data;
};

void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (p->exclude_sk == sk || nlk->portid == p->portid || !nlk_test_group(nlk, p->group))
        return;
    bool report = nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR;
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (!p->skb2) {
        // One copy serves until a member keeps it: the caller's own buffer
        // when nobody else holds it, else a clone.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            // A member before may have been charged for it.
            skb_orphan(p->skb2);
        }
    }
    if (!p->skb2) {
        // Out of memory: every remaining member loses it too.
        netlink_overrun(sk);
        p->failure = true;
        p->delivery_failure |= report;
    } else if ((p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) || sk_filter(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
        NETLINK_CB(p->skb2).dst_group = p->group;
        __netlink_sendskb(sk, p->skb2);
        p->skb2 = nullptr;
        p->delivered = true;
        p->congested |= atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
    } else {
        // Refused: the copy is kept for the next member.
        netlink_overrun(sk);
        p->delivery_failure |= report;
    }
    sock_put(sk);
}

// The result is 0 once anyone got the message, -ESRCH when nobody did,
// and -ENOBUFS when delivery failed for a member that asked to hear of it.
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data)
{
    skb = netlink_trim(skb, allocation);
    struct netlink_broadcast_data info = {};
    info.exclude_sk = ssk;
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.tx_filter = filter;
    info.tx_data = filter_data;
    // Members are delivered to with the list held steady but no lock
    // taken: a sleeping allocation may be among them.
    netlink_lock_table();
    struct sock *sk;
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list)
        do_one_broadcast(sk, &info);
    consume_skb(skb);
    netlink_unlock_table();
    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (!info.delivered)
        return -ESRCH;
    // Let a reader that is filling up catch up before more arrive.
    if (info.congested && gfpflags_allow_blocking(allocation))
        yield();
    return 0;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Tells a group's members that a message meant for them was lost: each
// gets the error on its next receive. Sockets that turned overrun reports
// off are not told of -ENOBUFS; the result is how many were skipped so.
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
    int skipped = 0;
    read_lock(&nl_table_lock);
    struct sock *sk;
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list) {
        struct netlink_sock *nlk = nlk_sk(sk);
        if (sk == ssk || nlk->portid == portid || !nlk_test_group(nlk, group))
            continue;
        if (code == -ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
            skipped++;
            continue;
        }
        sk->sk_err = -code;
        sk->sk_error_report(sk);
    }
    read_unlock(&nl_table_lock);
    return skipped;
}

struct bcast_data_filter {
    int (*filter)(struct sock *dsk, void *data);
    void *data;
};

static int bcast_data_filter_fn(struct sock *dsk, struct sk_buff *skb, void *data)
{
    auto *f = static_cast<struct bcast_data_filter *>(data);
    return f->filter(dsk, f->data);
}

int netlink_broadcast_data(struct sock *ssk, const void *data, size_t len, u32 portid, u32 group,
                           gfp_t allocation, int (*filter)(struct sock *dsk, void *data), void *filter_data)
{
    struct sk_buff *skb = alloc_skb((unsigned)len, allocation);
    if (!skb)
        return -ENOBUFS;
    memcpy(skb_put(skb, (unsigned)len), data, len);
    NETLINK_CB(skb).portid = 0;
    NETLINK_CB(skb).dst_group = group;
    struct bcast_data_filter f = {filter, filter_data};
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, filter ? bcast_data_filter_fn : nullptr,
                                      &f);
}

int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
    int err = 0;
    if (group) {
        int exclude_portid = report ? (int)portid : 0;
        if (report)
            atomic_inc(&skb->users);
        err = netlink_broadcast(sk, skb, (u32)exclude_portid, group, flags);
    }
    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, 1);
        if (!err || err == -ESRCH)
            err = err2 < 0 ? err2 : 0;
    }
    return err;
}

struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
    return alloc_skb((unsigned)nlmsg_total_size((int)payload), flags);
}

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
    int size = nlmsg_msg_size(len);
    if (skb_tailroom(skb) < (int)NLMSG_ALIGN(size))
        return nullptr;
    auto *nlh = static_cast<struct nlmsghdr *>(skb_put(skb, NLMSG_ALIGN(size)));
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_len = (u32)size;
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    memset(reinterpret_cast<u8 *>(nlh) + NLMSG_HDRLEN, 0, NLMSG_ALIGN(size) - NLMSG_HDRLEN);
    return nlh;
}

void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nlh));
}

void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    skb_trim(skb, (unsigned)(reinterpret_cast<unsigned char *>(nlh) - skb->data));
}

void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err)
{
    struct sock *ssk = NETLINK_CB(in_skb).sk;
    // Errors echo the request whole; a plain acknowledgement only its header.
    size_t payload = sizeof(struct nlmsgerr);
    if (err && !(nlk_sk(ssk)->flags & NETLINK_F_CAP_ACK))
        payload += nlmsg_len(nlh);
    struct sk_buff *skb = nlmsg_new(payload, GFP_KERNEL);
    if (!skb) {
        // The requester learns of the lost answer from its socket error.
        struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(in_skb).portid);
        if (sk) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
            sock_put(sk);
        }
        return;
    }
    struct nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, (int)payload, 0);
    auto *errmsg = static_cast<struct nlmsgerr *>(nlmsg_data(rep));
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, payload > sizeof(*errmsg) ? nlh->nlmsg_len : sizeof(*nlh));
    NETLINK_CB(skb).portid = 0;
    // The kernel socket that took the request answers it.
    struct sock *kernel_sk = in_skb->sk;
    if (!kernel_sk || !netlink_is_kernel(kernel_sk)) {
        kfree_skb(skb);
        return;
    }
    netlink_unicast(kernel_sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
}

int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *))
{
    while (skb->len >= (unsigned)nlmsg_total_size(0)) {
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
        int err = 0;
        if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
            return 0;
        // Only requests are acted on; control messages are only acknowledged.
        if (!(nlh->nlmsg_flags & NLM_F_REQUEST))
            goto ack;
        if (nlh->nlmsg_type < NLMSG_MIN_TYPE)
            goto ack;
        err = cb(skb, nlh);
        if (err == -EINTR)
            goto skip;
    ack:
        if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
            netlink_ack(skb, nlh, err);
    skip: {
        unsigned msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        if (msglen > skb->len)
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    }
    return 0;
}

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control)
{
    // The request stays with the dump until it ends.
    atomic_inc(&skb->users);
    struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    struct netlink_sock *nlk = nlk_sk(sk);
    int ret = 0;
    mutex_lock(nlk->cb_mutex);
    if (nlk->cb_running)
        ret = -EBUSY;
    else if (!try_module_get(control->module))
        ret = -EPROTONOSUPPORT;  // its service is going away
    if (ret) {
        mutex_unlock(nlk->cb_mutex);
        sock_put(sk);
        kfree_skb(skb);
        return ret;
    }
    struct netlink_callback *cb = &nlk->cb;
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    nlk->cb_running = true;
    mutex_unlock(nlk->cb_mutex);
    ret = netlink_dump(sk);
    sock_put(sk);
    if (ret)
        return ret;
    // The request is answered by the dump; no acknowledgement follows.
    return -EINTR;
}

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns, int cap)
{
    if (!(nsp->flags & NETLINK_SKB_DST)) {
        // A message to the default peer: the socket may have been opened
        // by someone less privileged and handed over.
        const struct socket *sock = nsp->sk ? nsp->sk->sk_socket : nullptr;
        if (!sock || !sock->file || !file_ns_capable(sock->file, user_ns, cap))
            return false;
    }
    return ns_capable(user_ns, cap);
}

bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
    return __netlink_ns_capable(reinterpret_cast<const struct netlink_skb_parms *>(&skb->cb), user_ns, cap);
}

int netlink_capable(const struct sk_buff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

// Network namespaces all belong to the initial user namespace here.
bool netlink_net_capable(const struct sk_buff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

// Message-queue notification: a descriptor naming a netlink socket.
struct sock *netlink_getsockbyfilp(struct file *filp)
{
    int err;
    struct socket *sock = sock_from_file(filp, &err);
    if (!sock)
        return static_cast<struct sock *>(ERR_PTR(-ENOTSOCK));
    struct sock *sock_sk = sock->sk;
    if (!sock_sk || sock_sk->sk_family != AF_NETLINK)
        return static_cast<struct sock *>(ERR_PTR(-EINVAL));
    sock_hold(sock_sk);
    return sock_sk;
}

int netlink_add_tap(struct netlink_tap *nt)
{
    if (unlikely(nt->dev->type != ARPHRD_NETLINK))
        return -EINVAL;
    spin_lock(&netlink_tap_lock);
    list_add_rcu(&nt->list, &netlink_tap_all);
    spin_unlock(&netlink_tap_lock);
    __module_get(nt->module);
    return 0;
}

int netlink_remove_tap(struct netlink_tap *nt)
{
    bool found = false;
    struct netlink_tap *tmp;
    spin_lock(&netlink_tap_lock);
    list_for_each_entry(tmp, &netlink_tap_all, list) {
        if (tmp == nt) {
            list_del_rcu(&nt->list);
            found = true;
            break;
        }
    }
    spin_unlock(&netlink_tap_lock);
    if (!found) {
        printk(KERN_WARNING "__netlink_remove_tap: %p not found\n", nt);
        return -ENODEV;
    }
    module_put(nt->module);
    synchronize_net();
    return 0;
}

// Waits for room on the receiver, or charges the buffer to it. Consumes
// the buffer and the reference on every result but 0.
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
        if (!*timeo) {
            // Only the kernel, which cannot wait, marks the receiver as
            // having lost a message.
            if (!ssk || netlink_is_kernel(ssk))
                netlink_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        DECLARE_WAITQUEUE(wait, current);
        __set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&nlk->wait, &wait);
        if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
            !sock_flag(sk, SOCK_DEAD))
            *timeo = schedule_timeout(*timeo);
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nlk->wait, &wait);
        sock_put(sk);
        if (signal_pending(current)) {
            kfree_skb(skb);
            return sock_intr_errno(*timeo);
        }
        return 1;
    }
    netlink_skb_set_owner_r(skb, sk);
    return 0;
}

// Queues a buffer attached to the receiver and drops the reference.
int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    int len = (int)skb->len;
    // A buffer queued without attaching first is charged here.
    if (!skb->sk)
        netlink_skb_set_owner_r(skb, sk);
    netlink_deliver_tap(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    sock_put(sk);
    return len;
}

void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

}  // extern "C"
