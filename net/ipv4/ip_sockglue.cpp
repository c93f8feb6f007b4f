// IP-level socket options, control messages on send and receive, the
// error queue that IP_RECVERR sockets read ICMP and local errors from, and
// the building of one datagram from a socket's data.
#include "ipv4_internal.h"

#include <net/igmp.h>

#include <asm/uaccess.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr u16 IP_CMSG_PKTINFO = 1, IP_CMSG_TTL = 2, IP_CMSG_TOS = 4;

// Queues an error record with a copy of the offending packet's header.
void ip_queue_err(struct sock *sk, struct sk_buff *skb)
{
    if (sock_queue_rcv_skb_err(sk, skb))
        kfree_skb(skb);
}

bool is_mc_membership_option(int optname)
{
    return (optname >= IP_ADD_MEMBERSHIP && optname <= IP_MSFILTER) ||
           (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER);
}

// Group membership and source filters: the routing lock is taken before
// the socket lock, as everywhere the device groups change.
int ip_mc_setsockopt_locked(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
    switch (optname) {
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        if (sk->sk_type == SOCK_STREAM)
            return -EPROTO;
        if (optlen < 8)
            return -EINVAL;
        struct ip_mreqn mreq = {};
        if (copy_from_user(&mreq, optval, optlen >= sizeof(mreq) ? sizeof(mreq) : 8))
            return -EFAULT;
        if (optlen < sizeof(mreq))
            mreq.imr_ifindex = 0;
        return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
        struct ip_mreq_source mreqs;
        if (optlen != sizeof(mreqs))
            return -EINVAL;
        if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
            return -EFAULT;
        int add = optname == IP_BLOCK_SOURCE || optname == IP_ADD_SOURCE_MEMBERSHIP;
        int omode = optname == IP_UNBLOCK_SOURCE || optname == IP_BLOCK_SOURCE ? MCAST_EXCLUDE : MCAST_INCLUDE;
        if (optname == IP_ADD_SOURCE_MEMBERSHIP) {
            struct ip_mreqn mreq = {};
            mreq.imr_multiaddr = mreqs.imr_multiaddr;
            mreq.imr_address = mreqs.imr_interface;
            int err = ip_mc_join_group(sk, &mreq);
            if (err && err != -EADDRINUSE)
                return err;
        }
        return ip_mc_source(add, omode, sk, &mreqs, 0);
    }
    case IP_MSFILTER: {
        if (optlen < IP_MSFILTER_SIZE(0))
            return -EINVAL;
        if (optlen > (unsigned int)sysctl_optmem_max)
            return -ENOBUFS;
        auto *msf = static_cast<struct ip_msfilter *>(kmalloc(optlen, GFP_KERNEL));
        if (!msf)
            return -ENOBUFS;
        int err = 0;
        if (copy_from_user(msf, optval, optlen))
            err = -EFAULT;
        else if (msf->imsf_numsrc >= 0x3ffffffcu || msf->imsf_numsrc > (unsigned int)sysctl_igmp_max_msf)
            err = -ENOBUFS;
        else if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
            err = -EINVAL;
        else
            err = ip_mc_msfilter(sk, msf, 0);
        kfree(msf);
        return err;
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        struct group_req greq;
        if (optlen < sizeof(greq))
            return -EINVAL;
        if (copy_from_user(&greq, optval, sizeof(greq)))
            return -EFAULT;
        auto *psin = reinterpret_cast<struct sockaddr_in *>(&greq.gr_group);
        if (psin->sin_family != AF_INET)
            return -EINVAL;
        struct ip_mreqn mreq = {};
        mreq.imr_multiaddr = psin->sin_addr.s_addr;
        mreq.imr_ifindex = (int)greq.gr_interface;
        return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE: {
        struct group_source_req greqs;
        if (optlen != sizeof(greqs))
            return -EINVAL;
        if (copy_from_user(&greqs, optval, sizeof(greqs)))
            return -EFAULT;
        auto *grp = reinterpret_cast<struct sockaddr_in *>(&greqs.gsr_group);
        auto *src = reinterpret_cast<struct sockaddr_in *>(&greqs.gsr_source);
        if (grp->sin_family != AF_INET || src->sin_family != AF_INET)
            return -EADDRNOTAVAIL;
        struct ip_mreq_source mreqs = {};
        mreqs.imr_multiaddr = grp->sin_addr.s_addr;
        mreqs.imr_sourceaddr = src->sin_addr.s_addr;
        int add = optname == MCAST_BLOCK_SOURCE || optname == MCAST_JOIN_SOURCE_GROUP;
        int omode = optname == MCAST_BLOCK_SOURCE || optname == MCAST_UNBLOCK_SOURCE ? MCAST_EXCLUDE : MCAST_INCLUDE;
        if (optname == MCAST_JOIN_SOURCE_GROUP) {
            struct ip_mreqn mreq = {};
            mreq.imr_multiaddr = mreqs.imr_multiaddr;
            mreq.imr_ifindex = (int)greqs.gsr_interface;
            int err = ip_mc_join_group(sk, &mreq);
            if (err && err != -EADDRINUSE)
                return err;
        }
        return ip_mc_source(add, omode, sk, &mreqs, (int)greqs.gsr_interface);
    }
    case MCAST_MSFILTER: {
        if (optlen < GROUP_FILTER_SIZE(0))
            return -EINVAL;
        if (optlen > (unsigned int)sysctl_optmem_max)
            return -ENOBUFS;
        auto *gsf = static_cast<struct group_filter *>(kmalloc(optlen, GFP_KERNEL));
        if (!gsf)
            return -ENOBUFS;
        int err = 0;
        struct ip_msfilter *msf = nullptr;
        if (copy_from_user(gsf, optval, optlen))
            err = -EFAULT;
        else if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > (unsigned int)sysctl_igmp_max_msf)
            err = -ENOBUFS;
        else if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
            err = -EINVAL;
        else if (!(msf = static_cast<struct ip_msfilter *>(kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL))))
            err = -ENOBUFS;
        else {
            auto *grp = reinterpret_cast<struct sockaddr_in *>(&gsf->gf_group);
            if (grp->sin_family != AF_INET)
                err = -EADDRNOTAVAIL;
            msf->imsf_multiaddr = grp->sin_addr.s_addr;
            msf->imsf_interface = 0;
            msf->imsf_fmode = gsf->gf_fmode;
            msf->imsf_numsrc = gsf->gf_numsrc;
            for (unsigned int i = 0; !err && i < gsf->gf_numsrc; i++) {
                auto *src = reinterpret_cast<struct sockaddr_in *>(&gsf->gf_slist[i]);
                if (src->sin_family != AF_INET)
                    err = -EADDRNOTAVAIL;
                msf->imsf_slist[i] = src->sin_addr.s_addr;
            }
            if (!err)
                err = ip_mc_msfilter(sk, msf, (int)gsf->gf_interface);
        }
        kfree(msf);
        kfree(gsf);
        return err;
    }
    }
    return -ENOPROTOOPT;
}

int ip_mc_setsockopt(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
    rtnl_lock();
    int err;
    {
        SockLock lock(sk);
        err = ip_mc_setsockopt_locked(sk, optname, optval, optlen);
    }
    rtnl_unlock();
    return err;
}

}  // namespace

extern "C" {

// The error queue: charged to the receive buffer like data, and wakes
// readers as an error.
int sock_queue_rcv_skb_err(struct sock *sk, struct sk_buff *skb)
{
    if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf)
        return -ENOMEM;
    skb_orphan(skb);
    skb_set_owner_r(skb, sk);
    skb_dst_drop(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload)
{
    if (!inet_sk(sk)->recverr)
        return;
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = icmp_hdr(skb)->type;
    serr->ee.ee_code = icmp_hdr(skb)->code;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    // The quoted header follows the ICMP header; its destination is the
    // address the datagram was sent to, the outer source the offender.
    auto *inner = reinterpret_cast<struct iphdr *>(icmp_hdr(skb) + 1);
    serr->addr_offset = (u16)((u8 *)&inner->daddr - skb_network_header(skb));
    serr->port = port;
    serr->h4.opt.faddr = ip_hdr(skb)->saddr;
    if (payload >= skb->data && payload <= skb_tail_pointer(skb) && skb_pull(skb, (unsigned)(payload - skb->data)))
        skb_reset_transport_header(skb);
    ip_queue_err(sk, skb);
}

void ip_local_error(struct sock *sk, int err, u32 daddr, u16 port, u32 info)
{
    if (!inet_sk(sk)->recverr)
        return;
    struct sk_buff *skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(struct iphdr));
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->daddr = daddr;
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_type = 0;
    serr->ee.ee_code = 0;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
    serr->port = port;
    __skb_pull(skb, (unsigned)(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    ip_queue_err(sk, skb);
}

int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    struct sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        return -EAGAIN;
    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
    if (sin) {
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
        sin->sin_port = serr->port;
        memset(sin->__pad, 0, sizeof(sin->__pad));
        *addr_len = sizeof(*sin);
    }
    struct {
        struct sock_extended_err ee;
        struct sockaddr_in offender;
    } errhdr;
    memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
    memset(&errhdr.offender, 0, sizeof(errhdr.offender));
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr.s_addr = serr->h4.opt.faddr;
    }
    put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    err = copied;
    // The next queued error, if any, becomes the pending one.
    struct sk_buff *skb2 = skb_peek(&sk->sk_error_queue);
    sk->sk_err = skb2 ? (int)SKB_EXT_ERR(skb2)->ee.ee_errno : 0;
    kfree_skb(skb);
    return err;
}

void ip_cmsg_recv_offset(struct msghdr *msg, struct sk_buff *skb, int)
{
    struct inet_sock *inet = inet_sk(skb->sk);
    u16 flags = inet->cmsg_flags;
    if (flags & IP_CMSG_PKTINFO) {
        struct in_pktinfo info = {};
        info.ipi_ifindex = skb->iif;
        info.ipi_spec_dst.s_addr = ip_hdr(skb)->daddr;
        info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
        put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
    }
    if (flags & IP_CMSG_TTL) {
        int ttl = ip_hdr(skb)->ttl;
        put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
    }
    if (flags & IP_CMSG_TOS)
        put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
}

int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool)
{
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t left = msg->msg_controllen;
    while (left >= sizeof(struct cmsghdr)) {
        auto *cmsg = reinterpret_cast<struct cmsghdr *>(base);
        if (cmsg->cmsg_len < sizeof(struct cmsghdr) || cmsg->cmsg_len > left)
            return -EINVAL;
        size_t dlen = cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr));
        void *data = CMSG_DATA(cmsg);
        if (cmsg->cmsg_level == SOL_IP) {
            switch (cmsg->cmsg_type) {
            case IP_PKTINFO: {
                if (dlen != sizeof(struct in_pktinfo))
                    return -EINVAL;
                auto *info = static_cast<struct in_pktinfo *>(data);
                ipc->oif = info->ipi_ifindex;
                ipc->addr = info->ipi_spec_dst.s_addr;
                break;
            }
            case IP_TTL: {
                if (dlen != sizeof(int))
                    return -EINVAL;
                int val = *static_cast<int *>(data);
                if (val < 1 || val > 255)
                    return -EINVAL;
                ipc->ttl = (u8)val;
                break;
            }
            case IP_TOS: {
                if (dlen != sizeof(int) && dlen != 1)
                    return -EINVAL;
                int val = dlen == 1 ? *static_cast<u8 *>(data) : *static_cast<int *>(data);
                if (val < 0 || val > 255)
                    return -EINVAL;
                ipc->tos = (s16)val;
                break;
            }
            default:
                return -EINVAL;
            }
        }
        size_t step = CMSG_ALIGN(cmsg->cmsg_len);
        if (step >= left)
            break;
        base += step;
        left -= step;
    }
    (void)net;
    return 0;
}

int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
    struct inet_sock *inet = inet_sk(sk);
    int val = 0;
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    if (optlen >= sizeof(int)) {
        if (get_user(val, reinterpret_cast<int *>(optval)))
            return -EFAULT;
    } else if (optlen >= 1) {
        unsigned char ucval;
        if (get_user(ucval, reinterpret_cast<unsigned char *>(optval)))
            return -EFAULT;
        val = ucval;
    }
    if (is_mc_membership_option(optname))
        return ip_mc_setsockopt(sk, optname, optval, optlen);
    SockLock lock(sk);
    switch (optname) {
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVTOS: {
        u16 bit = optname == IP_PKTINFO ? IP_CMSG_PKTINFO : optname == IP_RECVTTL ? IP_CMSG_TTL : IP_CMSG_TOS;
        if (val)
            inet->cmsg_flags |= bit;
        else
            inet->cmsg_flags &= (u16)~bit;
        return 0;
    }
    case IP_TOS:
        inet->tos = (u8)val;
        sk->sk_priority = (val & 0x1E) >> 1;
        return 0;
    case IP_TTL:
        if (optlen < 1)
            return -EINVAL;
        if (val != -1 && (val < 1 || val > 255))
            return -EINVAL;
        inet->uc_ttl = (s16)val;
        return 0;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_PROBE)
            return -EINVAL;
        inet->pmtudisc = (u8)val;
        return 0;
    case IP_RECVERR:
        inet->recverr = !!val;
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        return 0;
    case IP_MULTICAST_TTL:
        if (optlen < 1)
            return -EINVAL;
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            return -EINVAL;
        inet->mc_ttl = (u8)val;
        return 0;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            return -EINVAL;
        inet->mc_loop = !!val;
        return 0;
    case IP_FREEBIND:
        if (optlen < 1)
            return -EINVAL;
        inet->freebind = !!val;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
    struct inet_sock *inet = inet_sk(sk);
    int val, len;
    if (level != SOL_IP)
        return -EOPNOTSUPP;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // The filter getters take the routing lock themselves.
    if (optname == IP_MSFILTER) {
        struct ip_msfilter msf;
        if (len < (int)IP_MSFILTER_SIZE(0))
            return -EINVAL;
        if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
            return -EFAULT;
        return ip_mc_msfget(sk, &msf, reinterpret_cast<struct ip_msfilter *>(optval), optlen);
    }
    if (optname == MCAST_MSFILTER) {
        struct group_filter gsf;
        if (len < (int)GROUP_FILTER_SIZE(0))
            return -EINVAL;
        if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
            return -EFAULT;
        return ip_mc_gsfget(sk, &gsf, reinterpret_cast<struct group_filter *>(optval), optlen);
    }
    {
        SockLock lock(sk);
        switch (optname) {
        case IP_PKTINFO:
            val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
            break;
        case IP_RECVTTL:
            val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
            break;
        case IP_RECVTOS:
            val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
            break;
        case IP_TOS:
            val = inet->tos;
            break;
        case IP_TTL:
            val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl;
            break;
        case IP_MTU_DISCOVER:
            val = inet->pmtudisc;
            break;
        case IP_MTU: {
            struct dst_entry *dst = inet->sk_dst_cache;
            if (!dst)
                return -ENOTCONN;
            val = (int)dst_mtu(dst);
            break;
        }
        case IP_RECVERR:
            val = inet->recverr;
            break;
        case IP_MULTICAST_TTL:
            val = inet->mc_ttl;
            break;
        case IP_MULTICAST_LOOP:
            val = inet->mc_loop;
            break;
        case IP_FREEBIND:
            val = inet->freebind;
            break;
        default:
            return -ENOPROTOOPT;
        }
    }
    if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
        unsigned char ucval = (unsigned char)val;
        len = 1;
        if (put_user(len, optlen) || copy_to_user(optval, &ucval, 1))
            return -EFAULT;
        return 0;
    }
    len = len < (int)sizeof(int) ? len : (int)sizeof(int);
    if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned)len))
        return -EFAULT;
    return 0;
}

}  // extern "C"
