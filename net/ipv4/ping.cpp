// Ping sockets: datagram sockets of protocol ICMP that let programs in the
// allowed groups send echo requests and read the matching replies without
// the raw-network right. Each bound socket owns an echo identifier, its
// local number; replies and errors about its requests find it by that.
#include "ipv4_internal.h"

#include <asm/uaccess.h>
#include <net/checksum.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

extern "C" unsigned long sock_i_ino(struct sock *sk);

namespace {

constexpr int PING_HTABLE_SIZE = 64;
constexpr int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

struct ping_table {
    struct hlist_nulls_head hash[PING_HTABLE_SIZE];
    rwlock_t lock;
};
struct ping_table ping_table;
u16 ping_port_rover;

inline struct hlist_nulls_head *ping_hashslot(unsigned int num) { return &ping_table.hash[num & PING_HTABLE_MASK]; }

inline struct sock *nulls_sk(struct hlist_nulls_node *n)
{
    return is_a_nulls(n) ? nullptr : container_of(n, struct sock, sk_nulls_node);
}

#define ping_for_each(sk, head) \
    for (struct sock *sk = nulls_sk((head)->first); sk; sk = nulls_sk(sk->sk_nulls_node.next))

inline bool ping_hashed(const struct sock *sk) { return sk->sk_nulls_node.pprev != nullptr; }

// The 8-byte header the caller writes first: type, code, checksum,
// identifier, sequence.
struct ping_fakehdr {
    struct icmphdr icmph;
    struct msghdr *msg;
    u32 wcheck;
};

int ping_get_port(struct sock *sk, unsigned short ident)
{
    struct inet_sock *isk = inet_sk(sk);
    write_lock_bh(&ping_table.lock);
    struct hlist_nulls_head *hlist;
    if (ident == 0) {
        u16 result = (u16)(ping_port_rover + 1);
        unsigned int i;
        for (i = 0; i < (1u << 16); i++, result++) {
            if (!result)
                result++;  // 0 means not bound
            hlist = ping_hashslot(result);
            bool used = false;
            ping_for_each(sk2, hlist) {
                if (inet_sk(sk2)->inet_num == result) {
                    used = true;
                    break;
                }
            }
            if (!used)
                break;
        }
        if (i >= (1u << 16))
            goto fail;
        ping_port_rover = ident = result;
    } else {
        hlist = ping_hashslot(ident);
        ping_for_each(sk2, hlist) {
            if (sk2 != sk && inet_sk(sk2)->inet_num == ident && (!sk2->sk_reuse || !sk->sk_reuse))
                goto fail;
        }
    }
    isk->inet_num = ident;
    if (!ping_hashed(sk)) {
        sock_hold(sk);
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, ping_hashslot(ident));
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    }
    write_unlock_bh(&ping_table.lock);
    return 0;
fail:
    write_unlock_bh(&ping_table.lock);
    return 1;
}

void ping_hash(struct sock *) { BUG(); }

void ping_unhash(struct sock *sk)
{
    struct inet_sock *isk = inet_sk(sk);
    if (!ping_hashed(sk))
        return;
    write_lock_bh(&ping_table.lock);
    if (ping_hashed(sk)) {
        hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
        sock_put(sk);
        isk->inet_num = 0;
        isk->inet_sport = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    write_unlock_bh(&ping_table.lock);
}

struct sock *ping_lookup(struct sk_buff *skb, u16 ident)
{
    struct sock *found = nullptr;
    int dif = skb->dev ? skb->dev->ifindex : 0;
    read_lock_bh(&ping_table.lock);
    ping_for_each(sk, ping_hashslot(ident)) {
        struct inet_sock *isk = inet_sk(sk);
        if (isk->inet_num != ident)
            continue;
        if (skb->protocol != htons(ETH_P_IP) || sk->sk_family != AF_INET)
            continue;
        if (isk->inet_rcv_saddr && isk->inet_rcv_saddr != ip_hdr(skb)->daddr)
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
            continue;
        sock_hold(sk);
        found = sk;
        break;
    }
    read_unlock_bh(&ping_table.lock);
    return found;
}

int ping_init_sock(struct sock *sk)
{
    unsigned int low, high;
    inet_get_ping_group_range(&low, &high);
    const struct cred *cred = current_cred();
    if ((unsigned)cred->egid >= low && (unsigned)cred->egid <= high)
        return 0;
    const struct group_info *gi = cred->group_info;
    for (int i = 0; gi && i < gi->ngroups; i++) {
        unsigned int gid = (unsigned)GROUP_AT(gi, i);
        if (gid >= low && gid <= high)
            return 0;
    }
    (void)sk;
    return -EACCES;
}

void ping_close(struct sock *sk, long) { sk_common_release(sk); }

int ping_check_bind_addr(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    auto *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
    if (addr_len < (int)sizeof(*addr))
        return -EINVAL;
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == INADDR_ANY))
        return -EAFNOSUPPORT;
    unsigned int chk = addr->sin_addr.s_addr == INADDR_ANY ? RTN_LOCAL
                                                          : inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    if (chk == RTN_MULTICAST || chk == RTN_BROADCAST ||
        (!sysctl_ip_nonlocal_bind && !(isk->freebind || isk->transparent) && chk != RTN_LOCAL))
        return -EADDRNOTAVAIL;
    return 0;
}

int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    auto *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
    int err = ping_check_bind_addr(sk, uaddr, addr_len);
    if (err)
        return err;
    lock_sock(sk);
    err = -EINVAL;
    if (isk->inet_num)
        goto out;
    {
        unsigned short snum = ntohs(addr->sin_port);
        int dif = sk->sk_bound_dev_if;
        isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
        err = -EADDRINUSE;
        if (ping_get_port(sk, snum)) {
            sk->sk_bound_dev_if = dif;
            isk->inet_rcv_saddr = isk->inet_saddr = 0;
            goto out;
        }
        if (addr->sin_addr.s_addr)
            sk->sk_userlocks |= 4;  // address bound by the user
        if (snum)
            sk->sk_userlocks |= 8;  // identifier bound by the user
        isk->inet_sport = htons(isk->inet_num);
        isk->inet_daddr = 0;
        isk->inet_dport = 0;
        dst_release(xchg(&isk->sk.sk_dst_cache, nullptr));
        err = 0;
    }
out:
    release_sock(sk);
    return err;
}

// Copies the data after the caller's header, summing it; the first 8
// bytes of the first fragment stay for the header built on sending.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
    auto *pfh = static_cast<struct ping_fakehdr *>(from);
    (void)odd;
    if (offset == 0) {
        fraglen -= (int)sizeof(struct icmphdr);
        if (fraglen < 0)
            BUG();
        to += sizeof(struct icmphdr);
    }
    if (fraglen > 0) {
        if (copy_from_iter(to, (size_t)fraglen, &pfh->msg->msg_iter) != (size_t)fraglen)
            return -EFAULT;
        int pos = offset == 0 ? (int)sizeof(struct icmphdr) : offset;
        pfh->wcheck = csum_block_add(pfh->wcheck, csum_partial(to, fraglen, 0), pos);
    }
    (void)skb;
    return 0;
}

int ping_v4_push_pending_frames(struct sock *sk, struct ping_fakehdr *pfh, struct flowi4 *fl4)
{
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    pfh->wcheck = csum_partial(&pfh->icmph, sizeof(struct icmphdr), pfh->wcheck);
    pfh->icmph.checksum = csum_fold(pfh->wcheck);
    memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(struct icmphdr));
    skb->ip_summed = CHECKSUM_NONE;
    return ip_push_pending_frames(sk, fl4);
}

int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipcm_cookie ipc = {};
    struct ip_options_data opt_copy;
    struct icmphdr user_icmph;
    struct ping_fakehdr pfh;
    struct rtable *rt = nullptr;
    struct flowi4 fl4 = {};
    bool free_opt = false;
    u32 daddr, saddr, faddr;
    u8 tos;
    int err;
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // The caller's header is read here, and the copier takes the rest.
    if (copy_from_iter(&user_icmph, sizeof(user_icmph), &msg->msg_iter) != sizeof(user_icmph))
        return -EFAULT;
    if (user_icmph.type != ICMP_ECHO || user_icmph.code != 0)
        return -EINVAL;
    if (msg->msg_name) {
        auto *usin = static_cast<struct sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
    }
    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.tos = -1;
    sock_tx_timestamp(sk, &ipc.tx_flags);
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sock_net(sk), msg, &ipc, false);
        if (err)
            return err;
        free_opt = ipc.opt != nullptr;
    }
    if (!ipc.opt) {
        ipc.opt = ip_sock_options_copy(inet, &opt_copy);
    }
    saddr = ipc.addr;
    ipc.addr = faddr = daddr;
    if (ipc.opt && ipc.opt->srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out;
        }
        faddr = ipc.opt->faddr;
    }
    tos = RT_TOS(ipc.tos >= 0 ? (u8)ipc.tos : inet->tos);
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }
    fl4.flowi4_oif = ipc.oif;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
                        (ipc.opt && ipc.opt->is_strictroute))
                           ? RT_SCOPE_LINK
                           : RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = (u8)sk->sk_protocol;
    fl4.flowi4_flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
    fl4.daddr = faddr;
    fl4.saddr = saddr;
    err = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt);
    if (err) {
        rt = nullptr;
        if (err == -ENETUNREACH)
            IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        goto out;
    }
    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto out;
    if (msg->msg_flags & MSG_CONFIRM) {
        dst_confirm(&rt->dst);
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto out;
        }
    }
    pfh.icmph.type = user_icmph.type;
    pfh.icmph.code = user_icmph.code;
    pfh.icmph.checksum = 0;
    pfh.icmph.un.echo.id = inet->inet_sport;
    pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
    pfh.msg = msg;
    pfh.wcheck = 0;
    if (!ipc.addr)
        ipc.addr = fl4.daddr;
    ipc.tos = (s16)(ipc.tos >= 0 ? ipc.tos : inet->tos);
    lock_sock(sk);
    err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, 0, &ipc, &rt, msg->msg_flags);
    if (err)
        ip_flush_pending_frames(sk);
    else
        err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
    release_sock(sk);
out:
    if (rt)
        ip_rt_put(rt);
    if (free_opt)
        kfree(container_of(ipc.opt, struct ip_options_shared, opt));
    if (!err) {
        icmp_out_count(sock_net(sk), user_icmph.type);
        return (int)len;
    }
    return err;
}

int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    int err;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);
    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (err)
        goto done;
    sock_recv_ts_and_drops(msg, sk, skb);
    if (msg->msg_name) {
        auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
        sin->sin_family = AF_INET;
        sin->sin_port = 0;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->__pad, 0, sizeof(sin->__pad));
        *addr_len = sizeof(*sin);
    }
    if (isk->cmsg_flags)
        ip_cmsg_recv_offset(msg, skb, (int)sizeof(struct icmphdr));
    err = (int)copied;
done:
    skb_free_datagram(sk, skb);
    return err;
}

int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    ipv4_pktinfo_prepare(sk, skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// /proc/net/icmp: every IPv4 ping socket, each line padded to 127
// characters.
struct ping_iter_state {
    struct seq_net_private p;
    int bucket;
};

struct sock *ping_get_first(struct seq_file *seq, int start)
{
    auto *state = static_cast<struct ping_iter_state *>(seq->private_);
    for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
        ping_for_each(sk, &ping_table.hash[state->bucket]) {
            if (sk->sk_family == AF_INET)
                return sk;
        }
    }
    return nullptr;
}

struct sock *ping_get_next(struct seq_file *seq, struct sock *sk)
{
    auto *state = static_cast<struct ping_iter_state *>(seq->private_);
    do {
        sk = nulls_sk(sk->sk_nulls_node.next);
    } while (sk && sk->sk_family != AF_INET);
    return sk ? sk : ping_get_first(seq, state->bucket + 1);
}

void *ping_seq_start(struct seq_file *seq, loff_t *pos)
{
    read_lock_bh(&ping_table.lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    loff_t n = *pos - 1;
    struct sock *sk = ping_get_first(seq, 0);
    while (sk && n-- > 0)
        sk = ping_get_next(seq, sk);
    return sk;
}

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ping_get_first(seq, 0);
    return ping_get_next(seq, static_cast<struct sock *>(v));
}

void ping_seq_stop(struct seq_file *, void *) { read_unlock_bh(&ping_table.lock); }

int ping_v4_seq_show(struct seq_file *seq, void *v)
{
    auto *state = static_cast<struct ping_iter_state *>(seq->private_);
    return inet_dgram_seq_show(seq, v, state->bucket);
}

const struct seq_operations ping_v4_seq_ops = {
    .start = ping_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v4_seq_show,
};

int ping_v4_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ping_v4_seq_ops, sizeof(struct ping_iter_state));
}

const struct file_operations ping_v4_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_v4_seq_open,
    .release = seq_release_net,
};

int ping_v4_proc_init_net(struct net *net)
{
    if (!proc_create("icmp", 0444, net->proc_net, &ping_v4_seq_fops))
        return -ENOMEM;
    return 0;
}

void ping_v4_proc_exit_net(struct net *net) { remove_proc_entry("icmp", net->proc_net); }

struct pernet_operations ping_v4_net_ops = {
    .init = ping_v4_proc_init_net,
    .exit = ping_v4_proc_exit_net,
};

}  // namespace

extern "C" {

struct proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_v4_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(struct inet_sock),
    .name = "PING",
};

bool ping_rcv(struct sk_buff *skb)
{
    struct icmphdr *icmph = icmp_hdr(skb);
    // The reader gets the whole ICMP message.
    skb_push(skb, (unsigned)(skb->data - reinterpret_cast<u8 *>(icmph)));
    struct sock *sk = ping_lookup(skb, ntohs(icmph->un.echo.id));
    if (!sk)
        return false;
    struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
    if (skb2)
        (void)ping_queue_rcv_skb(sk, skb2);
    sock_put(sk);
    return true;
}

void ping_err(struct sk_buff *skb, int offset, u32 info)
{
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    struct icmphdr quoted;
    if (skb_copy_bits(skb, offset, &quoted, sizeof(quoted)))
        return;
    if (quoted.type != ICMP_ECHO || quoted.code != 0)
        return;
    struct sock *sk = ping_lookup(skb, ntohs(quoted.un.echo.id));
    if (!sk)
        return;
    struct inet_sock *inet_sock = inet_sk(sk);
    int err = 0, harderr = 0;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = 1;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet_sock->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = 1;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno_;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    }
    if (!inet_sock->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        ip_icmp_error(sk, skb, err, 0, info, skb->data + offset);
    }
    sk->sk_err = err;
    if (sk->sk_error_report)
        sk->sk_error_report(sk);
out:
    sock_put(sk);
}

void __init ping_init(void)
{
    for (int i = 0; i < PING_HTABLE_SIZE; i++)
        INIT_HLIST_NULLS_HEAD(&ping_table.hash[i], i);
    rwlock_init(&ping_table.lock);
}

int __init ping_proc_init(void) { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_exit(void) { unregister_pernet_subsys(&ping_v4_net_ops); }

}  // extern "C"
