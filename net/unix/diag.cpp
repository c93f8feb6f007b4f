// Diagnostics of UNIX sockets: one socket by inode number, or a dump of
// every socket in the table filtered by state, each with the attributes
// the request asks for (name, file-system node, peer, pending
// connections, queue lengths, memory, shutdown state).
#include "af_unix.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock_diag.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/string.h>

#define TCP_ESTABLISHED_ 1
#define TCP_LISTEN_ 10

namespace {

int sk_diag_dump_name(struct sock *sk, struct sk_buff *nlskb)
{
    struct unix_name_rec *addr = unix_sk(sk)->bound_name;
    if (!addr)
        return 0;
    return nla_put(nlskb, UNIX_DIAG_NAME, addr->length - (int)sizeof(short), addr->name->sun_path);
}

int sk_diag_dump_vfs(struct sock *sk, struct sk_buff *nlskb)
{
    struct dentry *dentry = unix_sk(sk)->fs_path.dentry;
    if (!dentry)
        return 0;
    u32 uv[2] = {(u32)d_backing_inode(dentry)->i_ino, (u32)dentry->d_sb->s_dev};
    return nla_put(nlskb, UNIX_DIAG_VFS, sizeof(uv), uv);
}

int sk_diag_dump_peer(struct sock *sk, struct sk_buff *nlskb)
{
    struct sock *peer = unix_peer_get(sk);
    if (!peer)
        return 0;
    unix_state_lock(peer);
    u32 ino = (u32)sock_i_ino(peer);
    unix_state_unlock(peer);
    sock_put(peer);
    return nla_put(nlskb, UNIX_DIAG_PEER, sizeof(ino), &ino);
}

int sk_diag_dump_icons(struct sock *sk, struct sk_buff *nlskb)
{
    if (sk->sk_state != TCP_LISTEN_)
        return 0;
    spin_lock(&sk->sk_receive_queue.lock);
    struct nlattr *attr = nla_reserve(nlskb, UNIX_DIAG_ICONS, (int)(sk->sk_receive_queue.qlen * sizeof(u32)));
    if (!attr) {
        spin_unlock(&sk->sk_receive_queue.lock);
        return -EMSGSIZE;
    }
    auto *buf = static_cast<u32 *>(nla_data(attr));
    int i = 0;
    for (struct sk_buff *skb = sk->sk_receive_queue.next;
         skb != reinterpret_cast<struct sk_buff *>(&sk->sk_receive_queue); skb = skb->next) {
        // The embryo's peer is the connecting socket.
        struct sock *req = skb->sk;
        unix_state_lock_nested(req);
        struct sock *peer = unix_sk(req)->peer;
        buf[i++] = peer ? (u32)sock_i_ino(peer) : 0;
        unix_state_unlock(req);
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return 0;
}

int sk_diag_show_rqlen(struct sock *sk, struct sk_buff *nlskb)
{
    struct unix_diag_rqlen rql;
    if (sk->sk_state == TCP_LISTEN_) {
        rql.udiag_rqueue = sk->sk_receive_queue.qlen;
        rql.udiag_wqueue = sk->sk_max_ack_backlog;
    } else {
        rql.udiag_rqueue = (u32)unix_inq_len(sk);
        rql.udiag_wqueue = (u32)unix_outq_len(sk);
    }
    return nla_put(nlskb, UNIX_DIAG_RQLEN, sizeof(rql), &rql);
}

int sk_diag_fill(struct sock *sk, struct sk_buff *skb, const struct unix_diag_req *req, u32 portid, u32 seq,
                 u32 flags, int sk_ino)
{
    struct nlmsghdr *nlh =
        __nlmsg_put(skb, portid, seq, SOCK_DIAG_BY_FAMILY, sizeof(struct unix_diag_msg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rep = static_cast<struct unix_diag_msg *>(nlmsg_data(nlh));
    rep->udiag_family = AF_UNIX;
    rep->udiag_type = (u8)sk->sk_type;
    rep->udiag_state = sk->sk_state;
    rep->pad = 0;
    rep->udiag_ino = (u32)sk_ino;
    sock_diag_save_cookie(sk, rep->udiag_cookie);
    u8 shutdown = sk->sk_shutdown;
    if (((req->udiag_show & UDIAG_SHOW_NAME) && sk_diag_dump_name(sk, skb)) ||
        ((req->udiag_show & UDIAG_SHOW_VFS) && sk_diag_dump_vfs(sk, skb)) ||
        ((req->udiag_show & UDIAG_SHOW_PEER) && sk_diag_dump_peer(sk, skb)) ||
        ((req->udiag_show & UDIAG_SHOW_ICONS) && sk_diag_dump_icons(sk, skb)) ||
        ((req->udiag_show & UDIAG_SHOW_RQLEN) && sk_diag_show_rqlen(sk, skb)) ||
        ((req->udiag_show & UDIAG_SHOW_MEMINFO) && sock_diag_put_meminfo(sk, skb, UNIX_DIAG_MEMINFO)) ||
        nla_put(skb, UNIX_DIAG_SHUTDOWN, 1, &shutdown)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int sk_diag_dump(struct sock *sk, struct sk_buff *skb, const struct unix_diag_req *req, u32 portid, u32 seq,
                 u32 flags)
{
    unix_state_lock(sk);
    int sk_ino = (int)sock_i_ino(sk);
    unix_state_unlock(sk);
    if (!sk_ino)
        return 0;  // an embryo not yet accepted
    return sk_diag_fill(sk, skb, req, portid, seq, flags, sk_ino);
}

int unix_diag_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *req = static_cast<const struct unix_diag_req *>(nlmsg_data(cb->nlh));
    int s_slot = (int)cb->args[0];
    int num = 0, s_num = (int)cb->args[1];
    int slot;
    vx::spin_guard g(unix_table_lock);
    for (slot = s_slot; slot < 2 * UNIX_HASH_SIZE; s_num = 0, slot++) {
        num = 0;
        struct sock *sk;
        hlist_for_each_entry(sk, &unix_socket_table[slot], sk_node) {
            if (num < s_num)
                goto next;
            if (!(req->udiag_states & (1U << sk->sk_state)))
                goto next;
            if (sk_diag_dump(sk, skb, req, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI) < 0)
                goto done;
        next:
            num++;
        }
    }
done:
    cb->args[0] = slot;
    cb->args[1] = num;
    return (int)skb->len;
}

struct sock *unix_lookup_by_ino(unsigned int ino)
{
    vx::spin_guard g(unix_table_lock);
    for (auto &chain : unix_socket_table) {
        struct sock *sk;
        hlist_for_each_entry(sk, &chain, sk_node) {
            if (ino == sock_i_ino(sk)) {
                sock_hold(sk);
                return sk;
            }
        }
    }
    return nullptr;
}

int unix_diag_get_exact(struct sk_buff *in_skb, const struct nlmsghdr *nlh, const struct unix_diag_req *req)
{
    if (req->udiag_ino == 0)
        return -EINVAL;
    struct sock *sk = unix_lookup_by_ino(req->udiag_ino);
    if (!sk)
        return -ENOENT;
    int err = sock_diag_check_cookie(sk, req->udiag_cookie);
    struct sk_buff *rep = nullptr;
    for (int extra_len = 256; !err; extra_len += 256) {
        rep = nlmsg_new(sizeof(struct unix_diag_msg) + (size_t)extra_len, GFP_KERNEL);
        if (!rep) {
            err = -ENOMEM;
            break;
        }
        err = sk_diag_fill(sk, rep, req, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, (int)req->udiag_ino);
        if (!err)
            break;
        kfree_skb(rep);
        rep = nullptr;
        if (extra_len + 256 >= 4096) {
            err = -EMSGSIZE;
            break;
        }
        err = 0;
    }
    if (rep) {
        err = netlink_unicast(sock_net(NETLINK_CB(in_skb).sk)->diag_nlsk, rep, NETLINK_CB(in_skb).portid,
                              MSG_DONTWAIT);
        if (err > 0)
            err = 0;
    }
    sock_put(sk);
    return err;
}

int unix_diag_handler_dump(struct sk_buff *skb, struct nlmsghdr *h)
{
    if (nlmsg_len(h) < (int)sizeof(struct unix_diag_req))
        return -EINVAL;
    auto *req = static_cast<struct unix_diag_req *>(nlmsg_data(h));
    if (h->nlmsg_flags & NLM_F_DUMP) {
        struct netlink_dump_control c = {.dump = unix_diag_dump};
        return __netlink_dump_start(sock_net(NETLINK_CB(skb).sk)->diag_nlsk, skb, h, &c);
    }
    return unix_diag_get_exact(skb, h, req);
}

const struct sock_diag_handler unix_diag_handler = {
    .family = AF_UNIX,
    .dump = unix_diag_handler_dump,
};

int __init unix_diag_init(void) { return sock_diag_register(&unix_diag_handler); }
device_initcall(unix_diag_init);

void __exit unix_diag_exit(void) { sock_diag_unregister(&unix_diag_handler); }
module_exit(unix_diag_exit);

}  // namespace
