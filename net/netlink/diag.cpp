// Diagnostics of netlink sockets: a dump of one protocol's sockets or of
// every protocol's, each with its addresses and, on request, its group
// bitmap and memory counters.
#include "af_netlink.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock_diag.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/string.h>

namespace {

int sk_diag_put_flags_groups(struct netlink_sock *nlk, struct sk_buff *nlskb)
{
    if (!nlk->groups)
        return 0;
    return nla_put(nlskb, NETLINK_DIAG_GROUPS, (int)(((nlk->ngroups + 31) / 32) * sizeof(u32)), nlk->groups);
}

int sk_diag_fill(struct sock *sk, struct sk_buff *skb, const struct netlink_diag_req *req, u32 portid, u32 seq,
                 u32 flags, int sk_ino)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct nlmsghdr *nlh =
        __nlmsg_put(skb, portid, seq, SOCK_DIAG_BY_FAMILY, sizeof(struct netlink_diag_msg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rep = static_cast<struct netlink_diag_msg *>(nlmsg_data(nlh));
    rep->ndiag_family = AF_NETLINK;
    rep->ndiag_type = (u8)sk->sk_type;
    rep->ndiag_protocol = (u8)sk->sk_protocol;
    rep->ndiag_state = sk->sk_state ? 1 : 0;
    rep->ndiag_ino = (u32)sk_ino;
    rep->ndiag_portid = nlk->portid;
    rep->ndiag_dst_portid = nlk->dst_portid;
    rep->ndiag_dst_group = nlk->dst_group;
    sock_diag_save_cookie(sk, rep->ndiag_cookie);
    if (((req->ndiag_show & NDIAG_SHOW_GROUPS) && sk_diag_put_flags_groups(nlk, skb)) ||
        ((req->ndiag_show & NDIAG_SHOW_MEMINFO) && sock_diag_put_meminfo(sk, skb, NETLINK_DIAG_MEMINFO))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Bound sockets first, then sockets that only subscribed to groups. A
// socket is listed once. Tables held.
int __netlink_diag_dump(struct sk_buff *skb, struct netlink_callback *cb, int protocol, int s_num)
{
    auto *req = static_cast<const struct netlink_diag_req *>(nlmsg_data(cb->nlh));
    struct net *net = sock_net(skb->sk ? skb->sk : NETLINK_CB(cb->skb).sk);
    int num = 0, ret = 0;
    for (int pass = 0; pass < 2 && !ret; pass++) {
        struct netlink_sock *nlk;
        list_for_each_entry(nlk, &nl_table[protocol].socks, node) {
            struct sock *sk = &nlk->sk;
            bool listed = pass == 0 ? nlk->bound : !nlk->bound && nlk->subscriptions;
            if (!listed || sock_net(sk) != net)
                continue;
            if (num < s_num) {
                num++;
                continue;
            }
            if (sk_diag_fill(sk, skb, req, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                             (int)sock_i_ino_nl(sk)) < 0) {
                ret = 1;
                break;
            }
            num++;
        }
    }
    cb->args[0] = num;
    cb->args[1] = protocol;
    return ret;
}

int netlink_diag_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *req = static_cast<const struct netlink_diag_req *>(nlmsg_data(cb->nlh));
    int s_num = (int)cb->args[0];
    vx::spin_guard g(nl_table_lock);
    if (req->sdiag_protocol == NDIAG_PROTO_ALL) {
        for (int i = (int)cb->args[1]; i < MAX_LINKS; i++) {
            if (__netlink_diag_dump(skb, cb, i, s_num))
                break;
            s_num = 0;
        }
    } else {
        if (req->sdiag_protocol >= MAX_LINKS)
            return -ENOENT;
        __netlink_diag_dump(skb, cb, req->sdiag_protocol, s_num);
    }
    return (int)skb->len;
}

int netlink_diag_handler_dump(struct sk_buff *skb, struct nlmsghdr *h)
{
    if (nlmsg_len(h) < (int)sizeof(struct netlink_diag_req))
        return -EINVAL;
    if (!(h->nlmsg_flags & NLM_F_DUMP))
        return -EOPNOTSUPP;
    struct netlink_dump_control c = {.dump = netlink_diag_dump};
    return __netlink_dump_start(sock_net(NETLINK_CB(skb).sk)->diag_nlsk, skb, h, &c);
}

const struct sock_diag_handler netlink_diag_handler = {
    .family = AF_NETLINK,
    .dump = netlink_diag_handler_dump,
};

int __init netlink_diag_init(void) { return sock_diag_register(&netlink_diag_handler); }
device_initcall(netlink_diag_init);

}  // namespace
