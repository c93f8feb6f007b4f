// IP-level socket options, control messages on send and receive, the
// router-alert chain of raw sockets, and the error queue that IP_RECVERR
// sockets read ICMP and local errors from.
#include "ipv4_internal.h"

#include <net/igmp.h>

#include <asm/uaccess.h>
#include <net/checksum.h>
#include <net/tcp.h>
#include <vexlo/cred.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr u16 IP_CMSG_PKTINFO = 0x01, IP_CMSG_TTL = 0x02, IP_CMSG_TOS = 0x04, IP_CMSG_RECVOPTS = 0x08,
              IP_CMSG_RETOPTS = 0x10, IP_CMSG_PASSSEC = 0x20, IP_CMSG_ORIGDSTADDR = 0x40,
              IP_CMSG_CHECKSUM = 0x80;

constexpr int CAP_NET_ADMIN_ = 12;

// While a received packet waits on a socket, its interface and specific
// destination sit in the first two words of the control block.
inline struct in_pktinfo *pktinfo_skb_cb(struct sk_buff *skb)
{
    return reinterpret_cast<struct in_pktinfo *>(skb->cb);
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

// Queueing priority of a TOS value.
u32 tos_to_priority(u8 tos)
{
    static const u8 prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
    return prio[(tos >> 1) & 15];
}

inline void sk_dst_drop(struct sock *sk) { dst_release(xchg(&sk->sk_dst_cache, nullptr)); }

// Writers of the router-alert chain; readers walk it under RCU.
DEFINE_SPINLOCK(ip_ra_lock);

void ip_ra_destroy_rcu(struct rcu_head *head)
{
    struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);
    sock_put(ra->saved_sk);
    kfree(ra);
}

void ip_cmsg_recv_pktinfo(struct msghdr *msg, struct sk_buff *skb)
{
    struct in_pktinfo info = *pktinfo_skb_cb(skb);
    info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
    put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

void ip_cmsg_recv_opts(struct msghdr *msg, struct sk_buff *skb)
{
    if (IPCB(skb)->opt.optlen == 0)
        return;
    put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
}

void ip_cmsg_recv_retopts(struct msghdr *msg, struct sk_buff *skb)
{
    if (IPCB(skb)->opt.optlen == 0)
        return;
    struct ip_options_data opt;
    memset(&opt, 0, sizeof(opt));
    if (__ip_options_echo(&opt.opt.opt, skb, &IPCB(skb)->opt)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(&opt.opt.opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, opt.opt.opt.optlen, opt.data);
}

void ip_cmsg_recv_dstaddr(struct msghdr *msg, struct sk_buff *skb)
{
    int end = (int)(skb_transport_header(skb) - skb->data) + 4;
    if (end > (int)skb->len)
        return;
    u16 ports[2];
    memcpy(ports, skb_transport_header(skb), sizeof(ports));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ip_hdr(skb)->daddr;
    sin.sin_port = ports[1];
    put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

void ip_cmsg_recv_checksum(struct msghdr *msg, struct sk_buff *skb, int offset)
{
    if (skb->ip_summed != CHECKSUM_COMPLETE)
        return;
    u32 csum = skb->csum;
    if (offset > 0)
        csum = csum_sub(csum, csum_partial(skb->data, offset, 0));
    put_cmsg(msg, SOL_IP, IP_CHECKSUM, sizeof(csum), &csum);
}

// Whether an error-queue record gives the offender and the receive
// control messages: ICMP errors always, time stamps when the socket asked
// for control messages with them and the packet went through a device.
bool ipv4_datagram_support_cmsg(const struct sock *sk, struct sk_buff *skb, int ee_origin)
{
    if (ee_origin == SO_EE_ORIGIN_ICMP)
        return true;
    if (ee_origin == SO_EE_ORIGIN_LOCAL)
        return false;
    if (!(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_CMSG) || !skb->dev)
        return false;
    struct in_pktinfo *info = pktinfo_skb_cb(skb);
    info->ipi_spec_dst.s_addr = ip_hdr(skb)->saddr;
    info->ipi_ifindex = skb->dev->ifindex;
    return true;
}

bool is_int_option(int optname)
{
    switch (optname) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS: case IP_RETOPTS:
    case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS: case IP_FREEBIND:
    case IP_PASSSEC: case IP_TRANSPARENT: case IP_RECVORIGDSTADDR: case IP_MINTTL: case IP_NODEFRAG:
    case IP_CHECKSUM: case IP_MULTICAST_IF: case IP_MULTICAST_TTL: case IP_MULTICAST_LOOP:
    case IP_MULTICAST_ALL: case IP_UNICAST_IF:
        return true;
    }
    return false;
}

int set_multicast_if(struct sock *sk, char *optval, unsigned int optlen)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    if (sk->sk_type == SOCK_STREAM || optlen < sizeof(struct in_addr))
        return -EINVAL;
    struct {
        u32 multiaddr;
        u32 address;
        int ifindex;
    } mreq = {};
    if (optlen >= 12) {
        if (copy_from_user(&mreq, optval, 12))
            return -EFAULT;
    } else if (optlen >= 8) {
        if (copy_from_user(&mreq, optval, 8))
            return -EFAULT;
    } else if (copy_from_user(&mreq.address, optval, 4)) {
        return -EFAULT;
    }
    if (!mreq.ifindex) {
        if (mreq.address == INADDR_ANY) {
            inet->mc_index = 0;
            inet->mc_addr = 0;
            return 0;
        }
        struct net_device *dev = __ip_dev_find(net, mreq.address, false);
        if (!dev)
            return -EADDRNOTAVAIL;
        mreq.ifindex = dev->ifindex;
    } else {
        struct net_device *dev = dev_get_by_index(net, mreq.ifindex);
        if (!dev)
            return -EADDRNOTAVAIL;
        dev_put(dev);
    }
    if (sk->sk_bound_dev_if && mreq.ifindex != sk->sk_bound_dev_if)
        return -EINVAL;
    inet->mc_index = mreq.ifindex;
    inet->mc_addr = mreq.address;
    return 0;
}

int set_ip_options(struct sock *sk, char *optval, unsigned int optlen)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ip_options_shared *opt = nullptr;
    if (optlen > 40)
        return -EINVAL;
    int err = ip_options_get_from_user(sock_net(sk), &opt, reinterpret_cast<unsigned char *>(optval), (int)optlen);
    if (err)
        return err;
    struct ip_options_shared *old = inet->inet_opt;
    if (inet->is_icsk) {
        // The connection's segments shrink or grow with the options.
        struct inet_connection_sock *icsk = inet_csk(sk);
        if (old)
            icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len - old->opt.optlen);
        if (opt)
            icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len + opt->opt.optlen);
        icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
    }
    rcu_assign_pointer(inet->inet_opt, opt);
    if (old)
        kfree_rcu(old, rcu);
    return 0;
}

int do_ip_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
    struct inet_sock *inet = inet_sk(sk);
    int val = 0;
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    if (is_int_option(optname)) {
        if (optlen >= sizeof(int)) {
            if (get_user(val, reinterpret_cast<int *>(optval)))
                return -EFAULT;
        } else if (optlen >= 1) {
            unsigned char ucval;
            if (get_user(ucval, reinterpret_cast<unsigned char *>(optval)))
                return -EFAULT;
            val = ucval;
        }
    }
    if (optname == IP_ROUTER_ALERT)
        return ip_ra_control(sk, val ? 1 : 0, nullptr);
    if (optname == IP_IPSEC_POLICY || optname == IP_XFRM_POLICY) {
        if (!capable(CAP_NET_ADMIN_))
            return -EPERM;
        return xfrm_user_policy(sk, optname, reinterpret_cast<u8 *>(optval), (int)optlen);
    }
    if (is_mc_membership_option(optname))
        return ip_mc_setsockopt(sk, optname, optval, optlen);
    SockLock lock(sk);
    switch (optname) {
    case IP_OPTIONS:
        return set_ip_options(sk, optval, optlen);
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVOPTS:
    case IP_RETOPTS:
    case IP_RECVTOS:
    case IP_PASSSEC:
    case IP_RECVORIGDSTADDR: {
        u16 bit = optname == IP_PKTINFO       ? IP_CMSG_PKTINFO
                  : optname == IP_RECVTTL     ? IP_CMSG_TTL
                  : optname == IP_RECVOPTS    ? IP_CMSG_RECVOPTS
                  : optname == IP_RETOPTS     ? IP_CMSG_RETOPTS
                  : optname == IP_RECVTOS     ? IP_CMSG_TOS
                  : optname == IP_PASSSEC     ? IP_CMSG_PASSSEC
                                              : IP_CMSG_ORIGDSTADDR;
        if (val)
            inet->cmsg_flags |= bit;
        else
            inet->cmsg_flags &= (u16)~bit;
        return 0;
    }
    case IP_CHECKSUM:
        if (val) {
            if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
                inet->cmsg_flags |= IP_CMSG_CHECKSUM;
                inet->convert_csum++;
            }
        } else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
            inet->cmsg_flags &= (u16)~IP_CMSG_CHECKSUM;
            if (inet->convert_csum > 0)
                inet->convert_csum--;
        }
        return 0;
    case IP_TOS:
        // A stream socket's ECN bits belong to the connection.
        if (sk->sk_type == SOCK_STREAM) {
            val &= ~INET_ECN_MASK;
            val |= inet->tos & INET_ECN_MASK;
        }
        if (inet->tos != (u8)val) {
            inet->tos = (u8)val;
            sk->sk_priority = tos_to_priority((u8)val);
            // Another route and, with it, possibly another transmit queue.
            sk_dst_drop(sk);
            sk_tx_queue_clear(sk);
        }
        return 0;
    case IP_TTL:
        if (optlen < 1)
            return -EINVAL;
        if (val != -1 && (val < 1 || val > 255))
            return -EINVAL;
        inet->uc_ttl = (s16)val;
        return 0;
    case IP_HDRINCL:
        if (sk->sk_type != SOCK_RAW)
            return -ENOPROTOOPT;
        inet->hdrincl = val ? 1 : 0;
        return 0;
    case IP_NODEFRAG:
        if (sk->sk_type != SOCK_RAW)
            return -ENOPROTOOPT;
        inet->nodefrag = val ? 1 : 0;
        return 0;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
            return -EINVAL;
        inet->pmtudisc = (u8)val;
        return 0;
    case IP_RECVERR:
        inet->recverr = !!val;
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        return 0;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM || optlen < 1)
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
    case IP_MULTICAST_ALL:
        if (optlen < 1 || (val != 0 && val != 1))
            return -EINVAL;
        inet->mc_all = val ? 1 : 0;
        return 0;
    case IP_MULTICAST_IF:
        return set_multicast_if(sk, optval, optlen);
    case IP_UNICAST_IF: {
        if (optlen != sizeof(int))
            return -EINVAL;
        int ifindex = (int)ntohl((u32)val);
        if (ifindex == 0) {
            inet->uc_index = 0;
            return 0;
        }
        struct net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
        if (!dev)
            return -EADDRNOTAVAIL;
        dev_put(dev);
        if (sk->sk_bound_dev_if)
            return -EINVAL;
        inet->uc_index = ifindex;
        return 0;
    }
    case IP_FREEBIND:
        if (optlen < 1)
            return -EINVAL;
        inet->freebind = !!val;
        return 0;
    case IP_TRANSPARENT:
        if (optlen < 1)
            return -EINVAL;
        if (val && !capable(CAP_NET_RAW) && !capable(CAP_NET_ADMIN_))
            return -EPERM;
        inet->transparent = !!val;
        return 0;
    case IP_MINTTL:
        if (optlen < 1)
            return -EINVAL;
        if (val < 0 || val > 255)
            return -EINVAL;
        inet->min_ttl = (u8)val;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// Option 9 on a stream socket: the receive control messages built from
// the socket's own state, written to the caller's buffer.
int get_pktoptions(struct sock *sk, char *optval, int *optlen, int len)
{
    struct inet_sock *inet = inet_sk(sk);
    if (sk->sk_type != SOCK_STREAM)
        return -ENOPROTOOPT;
    struct msghdr msg = {};
    msg.msg_control = optval;
    msg.msg_controllen = (size_t)len;
    if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
        struct in_pktinfo info = {};
        info.ipi_addr.s_addr = inet->inet_rcv_saddr;
        info.ipi_spec_dst.s_addr = inet->inet_rcv_saddr;
        info.ipi_ifindex = inet->mc_index;
        put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
    }
    if (inet->cmsg_flags & IP_CMSG_TTL) {
        int hlim = inet->mc_ttl;
        put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
    }
    if (inet->cmsg_flags & IP_CMSG_TOS) {
        int tos = inet->rcv_tos;
        put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
    }
    len -= (int)msg.msg_controllen;
    return put_user(len, optlen) ? -EFAULT : 0;
}

int get_ip_options(struct sock *sk, char *optval, int *optlen, int len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ip_options_data opt;
    memset(&opt, 0, sizeof(opt));
    rcu_read_lock();
    struct ip_options_shared *inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt)
        memcpy(&opt, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
    rcu_read_unlock();
    if (opt.opt.opt.optlen == 0)
        return put_user(0, optlen) ? -EFAULT : 0;
    ip_options_undo(&opt.opt.opt);
    len = len < (int)opt.opt.opt.optlen ? len : (int)opt.opt.opt.optlen;
    if (put_user(len, optlen) || copy_to_user(optval, opt.data, (unsigned)len))
        return -EFAULT;
    return 0;
}

int do_ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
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
        case IP_OPTIONS:
            return get_ip_options(sk, optval, optlen, len);
        case IP_PKTOPTIONS:
            return get_pktoptions(sk, optval, optlen, len);
        case IP_PKTINFO:
            val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
            break;
        case IP_RECVTTL:
            val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
            break;
        case IP_RECVTOS:
            val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
            break;
        case IP_RECVOPTS:
            val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
            break;
        case IP_RETOPTS:
            val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
            break;
        case IP_PASSSEC:
            val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0;
            break;
        case IP_RECVORIGDSTADDR:
            val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0;
            break;
        case IP_CHECKSUM:
            val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0;
            break;
        case IP_TOS:
            val = inet->tos;
            break;
        case IP_TTL:
            val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl;
            break;
        case IP_HDRINCL:
            val = inet->hdrincl;
            break;
        case IP_NODEFRAG:
            val = inet->nodefrag;
            break;
        case IP_MTU_DISCOVER:
            val = inet->pmtudisc;
            break;
        case IP_MTU: {
            struct dst_entry *dst = inet->sk.sk_dst_cache;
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
        case IP_MULTICAST_ALL:
            val = inet->mc_all;
            break;
        case IP_UNICAST_IF:
            val = (int)htonl((u32)inet->uc_index);
            break;
        case IP_MULTICAST_IF: {
            u32 addr = inet->mc_addr;
            len = len < 4 ? len : 4;
            if (put_user(len, optlen) || copy_to_user(optval, &addr, (unsigned)len))
                return -EFAULT;
            return 0;
        }
        case IP_FREEBIND:
            val = inet->freebind;
            break;
        case IP_TRANSPARENT:
            val = inet->transparent;
            break;
        case IP_MINTTL:
            val = inet->min_ttl;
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

// Queues an error record on the socket's error queue; a full queue drops it.
void ip_queue_err(struct sock *sk, struct sk_buff *skb)
{
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

}  // namespace

extern "C" {

struct ip_ra_chain *ip_ra_chain;

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload)
{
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
    // address the datagram was sent to.
    auto *inner = reinterpret_cast<struct iphdr *>(icmp_hdr(skb) + 1);
    serr->addr_offset = (u16)((u8 *)&inner->daddr - skb_network_header(skb));
    serr->port = port;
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
    memset(iph, 0, sizeof(*iph));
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
    struct sk_buff *skb = sock_dequeue_err_skb(sk);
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
    __sock_recv_ts_and_drops(msg, sk, skb);
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
    if (sin && (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP || serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->port)) {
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
    if (ipv4_datagram_support_cmsg(sk, skb, serr->ee.ee_origin)) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        if (inet_sk(sk)->cmsg_flags)
            ip_cmsg_recv_offset(msg, skb, 0);
    }
    put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return copied;
}

void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb)
{
    struct in_pktinfo *info = pktinfo_skb_cb(skb);
    struct rtable *rt = skb_rtable(skb);
    if ((inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) && rt) {
        info->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->iif;
        info->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
    } else {
        info->ipi_ifindex = 0;
        info->ipi_spec_dst.s_addr = 0;
    }
    skb_dst_drop(skb);
}

void ip_cmsg_recv_offset(struct msghdr *msg, struct sk_buff *skb, int offset)
{
    struct inet_sock *inet = inet_sk(skb->sk);
    u16 flags = inet->cmsg_flags;
    if (flags & IP_CMSG_PKTINFO)
        ip_cmsg_recv_pktinfo(msg, skb);
    if (flags & IP_CMSG_TTL) {
        int ttl = ip_hdr(skb)->ttl;
        put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
    }
    if (flags & IP_CMSG_TOS)
        put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
    if (flags & IP_CMSG_RECVOPTS)
        ip_cmsg_recv_opts(msg, skb);
    if (flags & IP_CMSG_RETOPTS)
        ip_cmsg_recv_retopts(msg, skb);
    // No security module: the security context gives no message.
    if (flags & IP_CMSG_ORIGDSTADDR)
        ip_cmsg_recv_dstaddr(msg, skb);
    if (flags & IP_CMSG_CHECKSUM)
        ip_cmsg_recv_checksum(msg, skb, offset);
}

int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6)
{
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t left = msg->msg_controllen;
    while (left >= sizeof(struct cmsghdr)) {
        auto *cmsg = reinterpret_cast<struct cmsghdr *>(base);
        if (cmsg->cmsg_len < sizeof(struct cmsghdr) || cmsg->cmsg_len > left)
            return -EINVAL;
        size_t dlen = cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr));
        void *data = CMSG_DATA(cmsg);
        if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
            // An IPv4-mapped IPv6 address: ::ffff:a.b.c.d.
            if (cmsg->cmsg_len < CMSG_LEN(20))
                return -EINVAL;
            const u8 *a = static_cast<const u8 *>(data);
            static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (memcmp(a, mapped, sizeof(mapped)))
                return -EINVAL;
            int ifindex;
            memcpy(&ifindex, a + 16, sizeof(ifindex));
            ipc->oif = ifindex;
            memcpy(&ipc->addr, a + 12, 4);
        } else if (cmsg->cmsg_level == SOL_IP) {
            switch (cmsg->cmsg_type) {
            case IP_RETOPTS: {
                int optlen = dlen > 40 ? 40 : (int)dlen;
                struct ip_options_shared *shared =
                    ipc->opt ? container_of(ipc->opt, struct ip_options_shared, opt) : nullptr;
                int err = ip_options_get(net, &shared, static_cast<unsigned char *>(data), optlen);
                if (err)
                    return err;
                ipc->opt = shared ? &shared->opt : nullptr;
                break;
            }
            case IP_PKTINFO: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
                    return -EINVAL;
                auto *info = static_cast<struct in_pktinfo *>(data);
                ipc->oif = info->ipi_ifindex;
                ipc->addr = info->ipi_spec_dst.s_addr;
                break;
            }
            case IP_TTL: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                    return -EINVAL;
                int val = *static_cast<int *>(data);
                if (val < 1 || val > 255)
                    return -EINVAL;
                ipc->ttl = (u8)val;
                break;
            }
            case IP_TOS: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                    return -EINVAL;
                int val = *static_cast<int *>(data);
                if (val < 0 || val > 255)
                    return -EINVAL;
                ipc->tos = (s16)val;
                ipc->priority = (char)tos_to_priority((u8)val);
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
    return 0;
}

int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
        return -EINVAL;
    struct ip_ra_chain *new_ra = on ? static_cast<struct ip_ra_chain *>(kmalloc(sizeof(*new_ra), GFP_KERNEL))
                                    : nullptr;
    spin_lock_bh(&ip_ra_lock);
    struct ip_ra_chain *ra, **rap;
    for (rap = &ip_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (on) {
            spin_unlock_bh(&ip_ra_lock);
            kfree(new_ra);
            return -EADDRINUSE;
        }
        // Readers may still be looking at the entry: it and the socket
        // reference go after the grace period.
        WRITE_ONCE(*rap, ra->next);
        spin_unlock_bh(&ip_ra_lock);
        if (ra->destructor)
            ra->destructor(sk);
        ra->saved_sk = sk;
        ra->sk = nullptr;
        call_rcu(&ra->rcu, ip_ra_destroy_rcu);
        return 0;
    }
    if (!new_ra) {
        spin_unlock_bh(&ip_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = nullptr;
    sock_hold(sk);
    rcu_assign_pointer(*rap, new_ra);
    spin_unlock_bh(&ip_ra_lock);
    return 0;
}

int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
    // Options this level does not know may belong to the packet filter.
    if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY) {
        SockLock lock(sk);
        err = nf_setsockopt(sk, PF_INET, optname, optval, optlen);
    }
    return err;
}

int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
    int err = do_ip_getsockopt(sk, level, optname, optval, optlen);
    if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS) {
        int len;
        if (get_user(len, optlen))
            return -EFAULT;
        {
            SockLock lock(sk);
            err = nf_getsockopt(sk, PF_INET, optname, optval, &len);
        }
        if (err >= 0 && put_user(len, optlen))
            return -EFAULT;
    }
    return err;
}

}  // extern "C"

struct ip_options *ip_sock_options_copy(struct inet_sock *inet, struct ip_options_data *copy)
{
    struct ip_options *opt = nullptr;
    rcu_read_lock();
    struct ip_options_shared *inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt) {
        memcpy(copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
        opt = &copy->opt.opt;
    }
    rcu_read_unlock();
    return opt;
}
