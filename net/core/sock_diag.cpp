// Socket diagnostics dispatcher: one request names an address family and
// goes to the handler that family registered (which normally starts a
// dump of its sockets); the older TCP/DCCP request types go to the IPv4
// compatibility handler. Also the per-socket cookies and the memory and
// filter attributes every handler shares.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/sock_diag.h>
#include <uapi/asm/inet_diag.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/filter.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/mutex.h>
#include <vexlo/rcupdate.h>
#include <vexlo/skbuff.h>

namespace {

constexpr int SOCK_DIAG_FAMILIES = 41;  // families 0..40

DEFINE_MUTEX(sock_diag_table_mutex);  // the handler table and the compatibility handler
DEFINE_MUTEX(sock_diag_mutex);        // one request at a time
const struct sock_diag_handler *sock_diag_handlers[SOCK_DIAG_FAMILIES];
int (*inet_rcv_compat)(struct sk_buff *skb, struct nlmsghdr *nlh);

u64 sock_gen_cookie(struct sock *sk)
{
    for (;;) {
        u64 res = (u64)atomic64_read(&sk->sk_cookie);
        if (res)
            return res;
        res = (u64)atomic64_inc_return(&sock_net(sk)->cookie_gen);
        atomic64_cmpxchg(&sk->sk_cookie, 0, (long long)res);
    }
}

int sock_diag_cmd(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
        return -EINVAL;
    auto *req = static_cast<struct sock_diag_req *>(nlmsg_data(nlh));
    if (req->sdiag_family >= SOCK_DIAG_FAMILIES)
        return -EINVAL;
    if (!sock_diag_handlers[req->sdiag_family])
        request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, req->sdiag_family);
    vx::mutex_guard g(sock_diag_table_mutex);
    const struct sock_diag_handler *hndl = sock_diag_handlers[req->sdiag_family];
    return hndl ? hndl->dump(skb, nlh) : -ENOENT;
}

int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK:
    case DCCPDIAG_GETSOCK: {
        if (!inet_rcv_compat)
            request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, AF_INET);
        vx::mutex_guard g(sock_diag_table_mutex);
        return inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
    }
    case SOCK_DIAG_BY_FAMILY:
        return sock_diag_cmd(skb, nlh);
    default:
        return -EINVAL;
    }
}

void sock_diag_rcv(struct sk_buff *skb)
{
    vx::mutex_guard g(sock_diag_mutex);
    netlink_rcv_skb(skb, sock_diag_rcv_msg);
}

int diag_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.input = sock_diag_rcv;
    net->diag_nlsk = __netlink_kernel_create(net, NETLINK_SOCK_DIAG, nullptr, &cfg);
    return net->diag_nlsk ? 0 : -ENOMEM;
}

void diag_net_exit(struct net *net)
{
    netlink_kernel_release(net->diag_nlsk);
    net->diag_nlsk = nullptr;
}

struct pernet_operations diag_net_ops = {
    .init = diag_net_init,
    .exit = diag_net_exit,
};

int __init sock_diag_init(void) { return register_pernet_subsys(&diag_net_ops); }
subsys_initcall(sock_diag_init);

}  // namespace

extern "C" {

int sock_diag_register(const struct sock_diag_handler *hndl)
{
    if (hndl->family >= SOCK_DIAG_FAMILIES)
        return -EINVAL;
    vx::mutex_guard g(sock_diag_table_mutex);
    if (sock_diag_handlers[hndl->family])
        return -EBUSY;
    sock_diag_handlers[hndl->family] = hndl;
    return 0;
}

void sock_diag_unregister(const struct sock_diag_handler *hnld)
{
    int family = hnld->family;
    if (family >= SOCK_DIAG_FAMILIES)
        return;
    vx::mutex_guard g(sock_diag_table_mutex);
    BUG_ON(sock_diag_handlers[family] != hnld);
    sock_diag_handlers[family] = nullptr;
}

void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
    vx::mutex_guard g(sock_diag_table_mutex);
    inet_rcv_compat = fn;
}

void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
    vx::mutex_guard g(sock_diag_table_mutex);
    inet_rcv_compat = nullptr;
}

void sock_diag_save_cookie(struct sock *sk, u32 *cookie)
{
    u64 res = sock_gen_cookie(sk);
    cookie[0] = (u32)res;
    cookie[1] = (u32)(res >> 32);
}

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie)
{
    if (cookie[0] == SOCK_DIAG_COOKIE_NONE && cookie[1] == SOCK_DIAG_COOKIE_NONE)
        return 0;
    u64 res = sock_gen_cookie(sk);
    if ((u32)res != cookie[0] || (u32)(res >> 32) != cookie[1])
        return -ESTALE;
    return 0;
}

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
    u32 mem[SK_MEMINFO_VARS];
    mem[SK_MEMINFO_RMEM_ALLOC] = (u32)sk_rmem_alloc_get(sk);
    mem[SK_MEMINFO_RCVBUF] = (u32)sk->sk_rcvbuf;
    mem[SK_MEMINFO_WMEM_ALLOC] = (u32)sk_wmem_alloc_get(sk);
    mem[SK_MEMINFO_SNDBUF] = (u32)sk->sk_sndbuf;
    mem[SK_MEMINFO_FWD_ALLOC] = (u32)sk->sk_forward_alloc;
    mem[SK_MEMINFO_WMEM_QUEUED] = (u32)sk->sk_wmem_queued;
    mem[SK_MEMINFO_OPTMEM] = (u32)atomic_read(&sk->sk_omem_alloc);
    mem[SK_MEMINFO_BACKLOG] = (u32)sk->sk_backlog.len;
    return nla_put(skb, attrtype, sizeof(mem), mem);
}

int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype)
{
    if (!may_report_filterinfo)
        return nla_reserve(skb, attrtype, 0) ? 0 : -EMSGSIZE;
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    int err = 0;
    if (filter && filter->prog->orig) {
        struct classic_prog_copy *fprog = filter->prog->orig;
        int flen = (int)(fprog->len * sizeof(struct sock_filter));
        struct nlattr *attr = nla_reserve(skb, attrtype, flen);
        if (!attr)
            err = -EMSGSIZE;
        else
            memcpy(nla_data(attr), fprog->filter, (size_t)flen);
    }
    rcu_read_unlock();
    return err;
}

struct sock *sock_diag_nlsk(void) { return init_net.diag_nlsk; }

}  // extern "C"
