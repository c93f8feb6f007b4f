// Raw IPv4 sockets: whole datagrams of one IP protocol. Every datagram
// received for a protocol is copied to each matching raw socket before the
// protocol's own handler sees it, and ICMP errors about the protocol reach
// them too. Sending either builds the IP header around the payload or, in
// header-included mode, takes the caller's complete datagram.
#include "ipv4_internal.h"

#include <asm/uaccess.h>
#include <net/checksum.h>
#include <net/netfilter.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" unsigned long sock_i_ino(struct sock *sk);

namespace {

constexpr int RAW_HTABLE_SIZE = 256;

// The raw socket: the inet socket and the ICMP types it does not want.
struct raw_sock {
    struct inet_sock inet;
    u32 icmp_filter;  // bit n: drop ICMP type n (n < 32)
};
inline struct raw_sock *raw_sk(const struct sock *sk)
{
    return reinterpret_cast<struct raw_sock *>(const_cast<struct sock *>(sk));
}

struct raw_hashinfo {
    rwlock_t lock;
    struct hlist_head ht[RAW_HTABLE_SIZE];
};
struct raw_hashinfo raw_v4_hashinfo = {.lock = __RW_LOCK_UNLOCKED(raw_v4_hashinfo.lock), .ht = {}};

inline struct sock *sk_from_node(struct hlist_node *n)
{
    return n ? hlist_entry(n, struct sock, sk_node) : nullptr;
}

// The first socket from sk onward that a datagram of protocol num from
// raddr to laddr, received on dif, is for.
struct sock *__raw_v4_lookup(struct sock *sk, unsigned short num, u32 raddr, u32 laddr, int dif)
{
    for (; sk; sk = sk_from_node(sk->sk_node.next)) {
        struct inet_sock *inet = inet_sk(sk);
        if (inet->inet_num == num && !(inet->inet_daddr && inet->inet_daddr != raddr) &&
            !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
            !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
            return sk;
    }
    return nullptr;
}

// Whether the socket's ICMP filter refuses this message.
bool icmp_filter(const struct sock *sk, const struct sk_buff *skb)
{
    u8 hdr[8];
    int off = (int)(skb_transport_header(skb) - skb->data);
    if (skb_copy_bits(skb, off, hdr, sizeof(hdr)))
        return false;
    u8 type = hdr[0];
    if (type < 32)
        return (raw_sk(sk)->icmp_filter & (1u << type)) != 0;
    return false;
}

int raw_v4_input(struct sk_buff *skb, const struct iphdr *iph, int hash)
{
    int delivered = 0;
    read_lock(&raw_v4_hashinfo.lock);
    struct hlist_head *head = &raw_v4_hashinfo.ht[hash];
    if (hlist_empty(head))
        goto out;
    {
        int dif = skb->dev ? skb->dev->ifindex : 0;
        struct sock *sk = __raw_v4_lookup(sk_from_node(head->first), iph->protocol, iph->saddr, iph->daddr, dif);
        while (sk) {
            delivered = 1;
            if ((iph->protocol != IPPROTO_ICMP || !icmp_filter(sk, skb)) &&
                ip_mc_sf_allow(sk, iph->daddr, iph->saddr, dif)) {
                struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
                if (clone)
                    raw_rcv(sk, clone);
            }
            sk = __raw_v4_lookup(sk_from_node(sk->sk_node.next), iph->protocol, iph->saddr, iph->daddr, dif);
        }
    }
out:
    read_unlock(&raw_v4_hashinfo.lock);
    return delivered;
}

inline void sk_wake_error(struct sock *sk)
{
    if (sk->sk_error_report)
        sk->sk_error_report(sk);
}

void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
    struct inet_sock *inet = inet_sk(sk);
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    int err = 0, harderr = 0;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
        ipv4_sk_update_pmtu(skb, sk, info);
    } else if (type == ICMP_REDIRECT) {
        ipv4_sk_redirect(skb, sk);
        return;
    }
    // Errors reach a socket that asked for them or whose peer is fixed.
    if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
        return;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = 1;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        if (code > NR_ICMP_UNREACH)
            break;
        err = icmp_err_convert[code].errno_;
        harderr = icmp_err_convert[code].fatal;
        if (code == ICMP_FRAG_NEEDED) {
            harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
            err = EMSGSIZE;
        }
        break;
    }
    if (inet->recverr) {
        auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
        u8 *payload = skb->data + iph->ihl * 4;
        if (inet->hdrincl)
            payload = skb->data;
        ip_icmp_error(sk, skb, err, 0, info, payload);
    }
    if (inet->recverr || harderr) {
        sk->sk_err = err;
        sk_wake_error(sk);
    }
}

// Queues a datagram on the socket; a full queue drops it.
int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    ipv4_pktinfo_prepare(sk, skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return NET_RX_SUCCESS;
}

// The payload copier of a built header: an ICMP socket's first two bytes
// (type and code) were read already to choose the route.
struct raw_frag_vec {
    struct msghdr *msg;
    u8 hdr[2];
    int hlen;
};

int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    auto *rfv = static_cast<struct raw_frag_vec *>(from);
    if (offset < rfv->hlen) {
        int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            memcpy(to, rfv->hdr + offset, (size_t)copy);
        else
            skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(rfv->hdr + offset, to, copy, 0), odd);
        odd = 0;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len)
            return 0;
    }
    return ip_generic_getfrag(rfv->msg, to, offset - rfv->hlen, len, odd, skb);
}

int raw_dst_output(struct sock *sk, struct sk_buff *skb) { return skb_dst(skb)->output(sk, skb); }

// Sends the caller's complete datagram. The route passes to the buffer.
int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct msghdr *msg, size_t length, struct rtable **rtp,
                    unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct rtable *rt = *rtp;
    struct net_device *dev = rt->dst.dev;
    int err;
    if (length > dev->mtu) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE)
        return 0;
    {
        unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        unsigned int tlen = dev->needed_tailroom;
        struct sk_buff *skb =
            sock_alloc_send_skb(sk, length + hlen + tlen + 15, (flags & MSG_DONTWAIT) != 0, &err);
        if (!skb)
            goto error;
        skb_reserve(skb, (int)hlen);
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        skb->protocol = htons(ETH_P_IP);
        skb_dst_set(skb, &rt->dst);
        *rtp = nullptr;
        skb_reset_network_header(skb);
        skb_put(skb, (unsigned)length);
        skb->ip_summed = CHECKSUM_NONE;
        sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
        skb->transport_header = skb->network_header;
        struct iphdr *iph = ip_hdr(skb);
        if (copy_from_iter(iph, length, &msg->msg_iter) != length) {
            err = -EFAULT;
            kfree_skb(skb);
            goto error;
        }
        unsigned int iphlen = iph->ihl * 4u;
        if (iphlen > length) {
            err = -EINVAL;
            kfree_skb(skb);
            goto error;
        }
        if (iphlen >= sizeof(*iph)) {
            if (!iph->saddr)
                iph->saddr = fl4->saddr;
            iph->check = 0;
            iph->tot_len = htons((u16)length);
            if (!iph->id) {
                if (iph->frag_off & htons(IP_DF))
                    iph->id = 0;
                else
                    __ip_select_ident(sock_net(sk), iph, 1);
            }
            iph->check = ip_fast_csum(iph, iph->ihl);
        }
        // A datagram too short to hold the ICMP type is not counted.
        if (iph->protocol == IPPROTO_ICMP && length > iphlen)
            icmp_out_count(sock_net(sk), reinterpret_cast<const u8 *>(iph)[iphlen]);
        skb->transport_header = (u16)(skb->network_header + iphlen);
        err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, sk, skb, nullptr, rt->dst.dev, raw_dst_output);
        if (err > 0)
            err = net_xmit_errno(err);
        if (err)
            goto error;
    }
    return 0;
error:
    IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    if (err == -ENOBUFS && !inet->recverr)
        err = 0;
    return err;
}

void raw_close(struct sock *sk, long)
{
    (void)ip_ra_control(sk, 0, nullptr);
    sk_common_release(sk);
}

void raw_destroy(struct sock *sk)
{
    lock_sock(sk);
    ip_flush_pending_frames(sk);
    release_sock(sk);
}

int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
    if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    u32 a = addr->sin_addr.s_addr;
    unsigned int chk = a ? inet_addr_type(sock_net(sk), a) : RTN_LOCAL;
    if (a && chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    inet->inet_rcv_saddr = inet->inet_saddr = a;
    if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
        inet->inet_saddr = 0;
    dst_release(xchg(&inet->sk.sk_dst_cache, nullptr));
    return 0;
}

int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
    int err;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);
    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (err)
        goto done;
    sock_recv_ts_and_drops(msg, sk, skb);
    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        sin->sin_port = 0;
        memset(&sin->__pad, 0, sizeof(sin->__pad));
        *addr_len = sizeof(*sin);
    }
    if (inet->cmsg_flags)
        ip_cmsg_recv_offset(msg, skb, 0);
    if (flags & MSG_TRUNC)
        copied = skb->len;
done:
    skb_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipcm_cookie ipc = {};
    struct rtable *rt = nullptr;
    struct flowi4 fl4 = {};
    struct ip_options_data opt_copy;
    struct raw_frag_vec rfv = {};
    bool free_opt = false;
    u32 daddr, saddr;
    u8 tos;
    int err;
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_name) {
        auto *usin = static_cast<struct sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            printk_once(KERN_INFO "%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->comm);
            if (usin->sin_family)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
    }
    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.tos = -1;
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sock_net(sk), msg, &ipc, false);
        if (err)
            return err;
        free_opt = ipc.opt != nullptr;
    }
    saddr = ipc.addr;
    ipc.addr = daddr;
    if (!ipc.opt) {
        ipc.opt = ip_sock_options_copy(inet, &opt_copy);
    }
    if (ipc.opt) {
        err = -EINVAL;
        // The caller's own header carries whatever options it wants.
        if (inet->hdrincl)
            goto done;
        if (ipc.opt->srr) {
            if (!daddr)
                goto done;
            daddr = ipc.opt->faddr;
        }
    }
    tos = ipc.tos >= 0 ? (u8)ipc.tos : inet->tos;
    tos = RT_TOS(tos);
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
    fl4.flowi4_scope = (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE)) ? RT_SCOPE_LINK
                                                                                             : RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = inet->hdrincl ? IPPROTO_RAW : (u8)sk->sk_protocol;
    fl4.flowi4_flags = (u8)((inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0);
    if (inet->hdrincl)
        fl4.flowi4_flags |= FLOWI_FLAG_KNOWN_NH;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    if (!inet->hdrincl && sk->sk_protocol == IPPROTO_ICMP) {
        // The ICMP type and code take part in choosing the route.
        rfv.hlen = len < 2 ? (int)len : 2;
        if (copy_from_iter(rfv.hdr, (size_t)rfv.hlen, &msg->msg_iter) != (size_t)rfv.hlen) {
            err = -EFAULT;
            goto done;
        }
    }
    err = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt);
    if (err) {
        rt = nullptr;
        goto done;
    }
    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto done;
    if (msg->msg_flags & MSG_CONFIRM) {
        dst_confirm(&rt->dst);
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto done;
        }
    }
    if (inet->hdrincl) {
        err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags);
    } else {
        sock_tx_timestamp(sk, &ipc.tx_flags);
        if (!ipc.addr)
            ipc.addr = fl4.daddr;
        ipc.tos = (s16)(ipc.tos >= 0 ? ipc.tos : inet->tos);
        rfv.msg = msg;
        lock_sock(sk);
        err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, (int)len, 0, &ipc, &rt, msg->msg_flags);
        if (err)
            ip_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE)) {
            err = ip_push_pending_frames(sk, &fl4);
            if (err == -ENOBUFS && !inet->recverr)
                err = 0;
        }
        release_sock(sk);
    }
done:
    if (free_opt)
        kfree(container_of(ipc.opt, struct ip_options_shared, opt));
    if (rt)
        ip_rt_put(rt);
    return err < 0 ? err : (int)len;
}

int raw_init(struct sock *sk)
{
    if (inet_sk(sk)->inet_num == IPPROTO_ICMP)
        raw_sk(sk)->icmp_filter = 0;
    return 0;
}

int raw_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    if (optlen > sizeof(u32))
        optlen = sizeof(u32);
    if (copy_from_user(&raw_sk(sk)->icmp_filter, optval, optlen))
        return -EFAULT;
    return 0;
}

int raw_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(u32))
        len = sizeof(u32);
    if (put_user(len, optlen) || copy_to_user(optval, &raw_sk(sk)->icmp_filter, (unsigned)len))
        return -EFAULT;
    return 0;
}

int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    int amount;
    switch (cmd) {
    case SIOCOUTQ:
        amount = sk_wmem_alloc_get(sk);
        break;
    case SIOCINQ: {
        spin_lock_bh(&sk->sk_receive_queue.lock);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        amount = skb ? (int)skb->len : 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(amount, reinterpret_cast<int *>(arg)) ? -EFAULT : 0;
}

void raw_hash_sk(struct sock *sk)
{
    struct hlist_head *head = &raw_v4_hashinfo.ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];
    write_lock_bh(&raw_v4_hashinfo.lock);
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    write_unlock_bh(&raw_v4_hashinfo.lock);
}

void raw_unhash_sk(struct sock *sk)
{
    write_lock_bh(&raw_v4_hashinfo.lock);
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    write_unlock_bh(&raw_v4_hashinfo.lock);
}

// /proc/net/raw: every raw socket, bucket by bucket, under the read lock
// from the start to the stop of one read.
struct raw_iter_state {
    struct seq_net_private p;
    int bucket;
};

struct sock *raw_get_first(struct seq_file *seq, int from)
{
    auto *state = static_cast<struct raw_iter_state *>(seq->private_);
    for (state->bucket = from; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
        struct sock *sk = sk_from_node(raw_v4_hashinfo.ht[state->bucket].first);
        if (sk)
            return sk;
    }
    return nullptr;
}

struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
    auto *state = static_cast<struct raw_iter_state *>(seq->private_);
    sk = sk_from_node(sk->sk_node.next);
    return sk ? sk : raw_get_first(seq, state->bucket + 1);
}

void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
    read_lock(&raw_v4_hashinfo.lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    loff_t n = *pos - 1;
    struct sock *sk = raw_get_first(seq, 0);
    while (sk && n-- > 0)
        sk = raw_get_next(seq, sk);
    return sk;
}

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return raw_get_first(seq, 0);
    return raw_get_next(seq, static_cast<struct sock *>(v));
}

void raw_seq_stop(struct seq_file *, void *) { read_unlock(&raw_v4_hashinfo.lock); }

int raw_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops\n");
        return 0;
    }
    auto *state = static_cast<struct raw_iter_state *>(seq->private_);
    auto *sp = static_cast<struct sock *>(v);
    struct inet_sock *inet = inet_sk(sp);
    u32 uid = 0;
    if (sp->sk_socket && sp->sk_socket->file)
        uid = file_inode(sp->sk_socket->file)->i_uid;
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
               state->bucket, inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, 0, sp->sk_state,
               sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0ul, 0, uid, 0, sock_i_ino(sp),
               atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
    return 0;
}

const struct seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

int raw_v4_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &raw_seq_ops, sizeof(struct raw_iter_state));
}

const struct file_operations raw_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw_v4_seq_open,
    .release = seq_release_net,
};

int raw_init_net(struct net *net)
{
    if (!proc_create("raw", 0444, net->proc_net, &raw_seq_fops))
        return -ENOMEM;
    return 0;
}

void raw_exit_net(struct net *net) { remove_proc_entry("raw", net->proc_net); }

struct pernet_operations raw_net_ops = {
    .init = raw_init_net,
    .exit = raw_exit_net,
};

}  // namespace

extern "C" {

struct proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(struct raw_sock),
    .h = &raw_v4_hashinfo,
    .name = "RAW",
};

int raw_local_deliver(struct sk_buff *skb, int protocol)
{
    int hash = protocol & (RAW_HTABLE_SIZE - 1);
    if (hlist_empty(&raw_v4_hashinfo.ht[hash]))
        return 0;
    return raw_v4_input(skb, ip_hdr(skb), hash);
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // The sock's queue ends the packet's way through the filter hooks.
    nf_conntrack_put(skb->conntrack);
    skb->conntrack = nullptr;
    skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
    raw_rcv_skb(sk, skb);
    return 0;
}

void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
    int hash = protocol & (RAW_HTABLE_SIZE - 1);
    read_lock(&raw_v4_hashinfo.lock);
    struct hlist_head *head = &raw_v4_hashinfo.ht[hash];
    if (!hlist_empty(head)) {
        auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
        u32 daddr = iph->daddr, saddr = iph->saddr;
        int dif = skb->dev ? skb->dev->ifindex : 0;
        struct sock *sk = __raw_v4_lookup(sk_from_node(head->first), (unsigned short)protocol, daddr, saddr, dif);
        while (sk) {
            raw_err(sk, skb, info);
            sk = __raw_v4_lookup(sk_from_node(sk->sk_node.next), (unsigned short)protocol, daddr, saddr, dif);
        }
    }
    read_unlock(&raw_v4_hashinfo.lock);
}

int __init raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }

void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }

}  // extern "C"
