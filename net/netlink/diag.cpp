// Socket diagnostics: NETLINK_SOCK_DIAG requests name a family and are
// answered by that family's handler; UNIX sockets list themselves with
// their name, peer and queue lengths.
#include "af_netlink.h"
#include "../unix/af_unix.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <uapi/asm/inet_diag.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/string.h>

extern "C" int inet_diag_handler_dump(struct sk_buff *skb, struct nlmsghdr *h);
extern "C" int inet_diag_rcv_msg_compat(struct sk_buff *skb, struct nlmsghdr *nlh);

namespace {

DEFINE_MUTEX(sock_diag_mutex);
struct sock *diag_sock;

int unix_diag_fill(struct sk_buff *skb, struct sock *sk, const struct unix_diag_req *req, u32 portid, u32 seq,
                   u32 flags)
{
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, SOCK_DIAG_BY_FAMILY, sizeof(struct unix_diag_msg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rep = static_cast<struct unix_diag_msg *>(nlmsg_data(nlh));
    rep->udiag_family = AF_UNIX;
    rep->udiag_type = (u8)sk->sk_type;
    rep->udiag_state = sk->sk_state;
    rep->pad = 0;
    rep->udiag_ino = (u32)sock_i_ino(sk);
    rep->udiag_cookie[0] = (u32)reinterpret_cast<unsigned long>(sk);
    rep->udiag_cookie[1] = 0;
    struct unix_sock *u = unix_sk(sk);
    if ((req->udiag_show & UDIAG_SHOW_NAME) && u->addr &&
        nla_put(skb, UNIX_DIAG_NAME, u->addr->len - (int)sizeof(short), u->addr->name->sun_path))
        goto fail;
    if (req->udiag_show & UDIAG_SHOW_PEER) {
        struct sock *peer = unix_peer_get(sk);
        u32 ino = peer ? (u32)sock_i_ino(peer) : 0;
        if (peer)
            sock_put(peer);
        if (ino && nla_put(skb, UNIX_DIAG_PEER, sizeof(ino), &ino))
            goto fail;
    }
    if (req->udiag_show & UDIAG_SHOW_RQLEN) {
        struct unix_diag_rqlen rql;
        if (sk->sk_state == TCP_LISTEN) {
            rql.udiag_rqueue = skb_queue_len(&sk->sk_receive_queue);
            rql.udiag_wqueue = sk->sk_max_ack_backlog;
        } else {
            rql.udiag_rqueue = (u32)unix_inq_len(sk);
            rql.udiag_wqueue = (u32)unix_outq_len(sk);
        }
        if (nla_put(skb, UNIX_DIAG_RQLEN, sizeof(rql), &rql))
            goto fail;
    }
    if (nla_put(skb, UNIX_DIAG_SHUTDOWN, 1, &sk->sk_shutdown))
        goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int unix_diag_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *req = static_cast<const struct unix_diag_req *>(nlmsg_data(cb->nlh));
    int num = 0, s_num = (int)cb->args[0];
    vx::spin_guard g(unix_table_lock);
    for (unsigned slot = 0; slot < 2 * UNIX_HASH_SIZE; slot++) {
        struct sock *sk;
        hlist_for_each_entry(sk, &unix_socket_table[slot], sk_node) {
            if (num++ < s_num)
                continue;
            if (!(req->udiag_states & (1U << sk->sk_state)))
                continue;
            if (unix_diag_fill(skb, sk, req, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI) < 0) {
                cb->args[0] = num - 1;
                return (int)skb->len;
            }
        }
    }
    cb->args[0] = num;
    return (int)skb->len;
}

int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    if (nlh->nlmsg_type == TCPDIAG_GETSOCK || nlh->nlmsg_type == DCCPDIAG_GETSOCK)
        return inet_diag_rcv_msg_compat(skb, nlh);
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return -EINVAL;
    if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
        return -EINVAL;
    auto *req = static_cast<struct sock_diag_req *>(nlmsg_data(nlh));
    if (req->sdiag_family == AF_INET)
        return inet_diag_handler_dump(skb, nlh);
    if (req->sdiag_family != AF_UNIX)
        return -ENOENT;
    if (nlmsg_len(nlh) < (int)sizeof(struct unix_diag_req))
        return -EINVAL;
    if (!(nlh->nlmsg_flags & NLM_F_DUMP))
        return -EOPNOTSUPP;
    struct netlink_dump_control c = {.dump = unix_diag_dump};
    return __netlink_dump_start(diag_sock, skb, nlh, &c);
}

void sock_diag_rcv(struct sk_buff *skb)
{
    vx::mutex_guard g(sock_diag_mutex);
    netlink_rcv_skb(skb, sock_diag_rcv_msg);
}

int __init sock_diag_init(void)
{
    struct netlink_kernel_cfg cfg = {.input = sock_diag_rcv};
    diag_sock = __netlink_kernel_create(&init_net, NETLINK_SOCK_DIAG, nullptr, &cfg);
    return diag_sock ? 0 : -ENOMEM;
}
subsys_initcall(sock_diag_init);

}  // namespace

// The diagnostics family's kernel socket, for the families' dumps.
extern "C" struct sock *sock_diag_nlsk(void) { return diag_sock; }
