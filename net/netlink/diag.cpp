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

// Bound sockets first, bucket by bucket, then sockets that only
// subscribed to groups. A socket is listed once. Table read lock held.
int __netlink_diag_dump(struct sk_buff *skb, struct netlink_callback *cb, int protocol, int s_num)
{
    auto *req = static_cast<const struct netlink_diag_req *>(nlmsg_data(cb->nlh));
    struct net *net = sock_net(skb->sk ? skb->sk : NETLINK_CB(cb->skb).sk);
    struct netlink_table *tbl = &nl_table[protocol];
    int num = 0, ret = 0;
    auto one = [&](struct sock *sk) {
        if (sock_net(sk) != net)
            return true;
        if (num < s_num) {
            num++;
            return true;
        }
        if (sk_diag_fill(sk, skb, req, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                         (int)sock_i_ino_nl(sk)) < 0) {
            ret = 1;
            return false;
        }
        num++;
        return true;
    };
    rcu_read_lock();
    const struct bucket_table *bt = rcu_dereference(tbl->hash.tbl);
    for (unsigned i = 0; bt && i < bt->size && !ret; i++) {
        for (struct rhash_head *he = rcu_dereference(bt->buckets[i]); !rht_is_a_nulls(he);
             he = rcu_dereference(he->next)) {
            if (!one(&static_cast<struct netlink_sock *>(rht_obj(&tbl->hash, he))->sk))
                break;
        }
    }
    rcu_read_unlock();
    if (!ret) {
        struct sock *sk;
        sk_for_each_bound(sk, &tbl->mc_list) {
            // Those bound were listed with the port ids.
            if (nlk_sk(sk)->bound || netlink_is_kernel_sock(sk))
                continue;
            if (!one(sk))
                break;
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
    read_lock(&nl_table_lock);
    if (req->sdiag_protocol == NDIAG_PROTO_ALL) {
        for (int i = (int)cb->args[1]; i < MAX_LINKS; i++) {
            if (__netlink_diag_dump(skb, cb, i, s_num))
                break;
            s_num = 0;
        }
    } else {
        if (req->sdiag_protocol >= MAX_LINKS) {
            read_unlock(&nl_table_lock);
            return -ENOENT;
        }
        __netlink_diag_dump(skb, cb, req->sdiag_protocol, s_num);
    }
    read_unlock(&nl_table_lock);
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
