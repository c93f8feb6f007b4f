// The PF_INET socket family: the protocol switch that maps a socket type
// and protocol to its transport, socket creation, the generic operations
// every IPv4 socket shares (bind, connect of datagram sockets, names,
// ioctls, shutdown), and the family's start-up in its fixed order.
#include "ipv4_internal.h"

#include <net/igmp.h>

#include <net/inetpeer.h>
#include <net/neighbour.h>
#include <asm/uaccess.h>
#include <net/netfilter.h>
#include <net/tcp.h>
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {
int sysctl_ip_nonlocal_bind;
extern struct proto udp_prot;
extern struct proto raw_prot;
extern struct proto ping_prot;
extern const struct proto_ops inet_sockraw_ops;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_stream_ops;
extern int sysctl_local_port_range[2];
extern unsigned int sysctl_ping_group_range[2];
void udp4_proc_exit(void);
}

namespace {

// One switch list per socket type number below 11.
constexpr int INET_SOCK_TYPES = 11;
struct list_head inetsw[INET_SOCK_TYPES];
DEFINE_SPINLOCK(inetsw_lock);

struct inet_protosw inetsw_array[] = {
    {.type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
     .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
    {.type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_PERMANENT},
    {.type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_REUSE},
    {.type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_sockraw_ops,
     .flags = INET_PROTOSW_REUSE},
};

}  // namespace

extern "C" void inet_register_protosw(struct inet_protosw *p)
{
    if (p->type >= INET_SOCK_TYPES) {
        printk(KERN_ERR "IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        return;
    }
    vx::spin_guard g(inetsw_lock);
    struct list_head *last_perm = &inetsw[p->type];
    struct inet_protosw *answer;
    list_for_each_entry(answer, &inetsw[p->type], list) {
        if (INET_PROTOSW_PERMANENT & answer->flags) {
            if (p->protocol == answer->protocol) {
                printk(KERN_ERR "IPv4: Attempt to override permanent protocol %d\n", p->protocol);
                return;
            }
            last_perm = &answer->list;
        }
    }
    list_add_rcu(&p->list, last_perm);
}

// A permanent entry stays; any other is unlinked and, once readers are
// done with it, the entry it overrode is chosen again.
extern "C" void inet_unregister_protosw(struct inet_protosw *p)
{
    if (INET_PROTOSW_PERMANENT & p->flags) {
        printk(KERN_ERR "IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    {
        vx::spin_guard g(inetsw_lock);
        list_del_rcu(&p->list);
    }
    synchronize_net();
}

namespace {

int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    struct inet_protosw *answer;
    int err;
    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;
    if (sock->type < 0 || sock->type > SOCK_SEQPACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    err = -ESOCKTNOSUPPORT;
    rcu_read_lock();
    bool found = false;
    list_for_each_entry_rcu(answer, &inetsw[sock->type], list) {
        err = 0;
        if (protocol == answer->protocol) {
            if (protocol != IPPROTO_IP) {
                found = true;
                break;
            }
        } else {
            if (IPPROTO_IP == protocol) {
                protocol = answer->protocol;
                found = true;
                break;
            }
            if (IPPROTO_IP == answer->protocol) {
                found = true;
                break;
            }
        }
        err = -EPROTONOSUPPORT;
    }
    if (!found) {
        rcu_read_unlock();
        return err ? err : -EPROTONOSUPPORT;
    }
    if (sock->type == SOCK_RAW && !kern && !capable(CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }
    sock->ops = answer->ops;
    struct proto *answer_prot = answer->prot;
    unsigned char answer_flags = answer->flags;
    rcu_read_unlock();

    struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer_prot);
    if (!sk)
        return -ENOBUFS;
    struct inet_sock *inet = inet_sk(sk);
    if (INET_PROTOSW_REUSE & answer_flags)
        sk->sk_reuse = 1;
    inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;
    if (sock->type == SOCK_RAW) {
        // A raw socket's local number is its protocol; protocol 255
        // sends datagrams whose header the caller wrote.
        inet->inet_num = (u16)protocol;
        if (protocol == IPPROTO_RAW)
            inet->hdrincl = 1;
    }
    inet->nodefrag = 0;
    inet->pmtudisc = IP_PMTUDISC_WANT;
    inet->inet_id = 0;
    sock_init_data(sock, sk);
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = protocol;
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_all = 1;
    inet->mc_index = 0;
    skb_queue_head_init(&inet->cork_queue);
    if (inet->inet_num) {
        inet->inet_sport = htons(inet->inet_num);
        sk->sk_prot->hash(sk);
    }
    if (sk->sk_prot->init) {
        err = sk->sk_prot->init(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}

const struct net_proto_family inet_family_ops = {
    .family = PF_INET,
    .create = inet_create,
};

int inet_autobind(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    lock_sock(sk);
    if (!inet->inet_num) {
        if (sk->sk_prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet->inet_sport = htons(inet->inet_num);
    }
    release_sock(sk);
    return 0;
}

struct packet_type ip_packet_type = {
    .type = htons(ETH_P_IP),
    .func = ip_rcv,
};

const struct net_protocol udp_protocol = {
    .early_demux = udp_v4_early_demux,
    .handler = udp_rcv,
    .err_handler = udp_err,
    .no_policy = 1,
    .netns_ok = 1,
};

const struct net_protocol tcp_protocol = {
    .early_demux = tcp_v4_early_demux,
    .handler = tcp_v4_rcv,
    .err_handler = tcp_v4_err,
    .no_policy = 1,
    .netns_ok = 1,
    .icmp_strict_tag_validation = 1,
};

const struct net_protocol igmp_protocol = {
    .handler = igmp_rcv,
    .netns_ok = 1,
};

const struct net_protocol icmp_protocol = {
    .handler = icmp_rcv,
    .err_handler = icmp_err,
    .no_policy = 1,
    .netns_ok = 1,
};

}  // namespace

extern "C" {

void inet_sock_destruct(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    skb_queue_purge(&inet->cork_queue);
    ip_flush_pending_frames(sk);
    if (inet->sk.sk_frag.page) {
        put_page(inet->sk.sk_frag.page);
        inet->sk.sk_frag.page = nullptr;
    }
    sk_mem_reclaim(sk);
    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        printk(KERN_ERR "IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "IPv4: Attempt to release alive inet socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
    dst_release(xchg(&inet->sk.sk_dst_cache, nullptr));
    dst_release(xchg(&inet->sk.sk_rx_dst, nullptr));
    kfree(inet->inet_opt);
    inet->inet_opt = nullptr;
}

int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
                         struct net *net)
{
    struct socket *sock;
    int rc = sock_create_kern(net, family, type, protocol, &sock);
    if (rc == 0) {
        *sk = sock->sk;
        (*sk)->sk_allocation = GFP_ATOMIC;
        // A control sock only sends: no lookup may ever find it.
        (*sk)->sk_prot->unhash(*sk);
    }
    return rc;
}

int inet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (sk) {
        long timeout = 0;
        ip_mc_drop_socket(sk);
        if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
            timeout = (long)sk->sk_lingertime;
        sock->sk = nullptr;
        sk->sk_prot->close(sk, timeout);
    }
    return 0;
}

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    auto *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    unsigned short snum;
    int chk_addr_ret, err;
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    if (addr->sin_family != AF_INET) {
        // An unspecified family is taken for AF_INET when the address is
        // the wildcard, as older programs pass it.
        if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != htonl(INADDR_ANY))
            return -EAFNOSUPPORT;
    }
    chk_addr_ret = (int)inet_addr_type(net, addr->sin_addr.s_addr);
    if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
        addr->sin_addr.s_addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
        chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    snum = ntohs(addr->sin_port);
    if (snum && snum < 1024 && !capable(CAP_NET_BIND_SERVICE))
        return -EACCES;
    lock_sock(sk);
    err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || inet->inet_num)
        goto out_release_sock;
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;  // sends use the device's address
    if (sk->sk_prot->get_port(sk, snum)) {
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
        err = -EADDRINUSE;
        goto out_release_sock;
    }
    if (inet->inet_rcv_saddr)
        sk->sk_userlocks |= 4;  // SOCK_BINDADDR_LOCK
    if (snum)
        sk->sk_userlocks |= 8;  // SOCK_BINDPORT_LOCK
    inet->inet_sport = htons(inet->inet_num);
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    dst_release(xchg(&inet->sk.sk_dst_cache, nullptr));
    err = 0;
out_release_sock:
    release_sock(sk);
    return err;
}

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    (void)flags;
    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC)
        return sk->sk_prot->disconnect(sk, flags);
    if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    return sk->sk_prot->connect(sk, uaddr, addr_len);
}

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    auto *sin = reinterpret_cast<struct sockaddr_in *>(uaddr);
    sin->sin_family = AF_INET;
    if (peer) {
        if (!inet->inet_dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = inet->inet_dport;
        sin->sin_addr.s_addr = inet->inet_daddr;
    } else {
        u32 addr = inet->inet_rcv_saddr;
        if (!addr)
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    memset(sin->__pad, 0, sizeof(sin->__pad));
    *uaddr_len = sizeof(*sin);
    return 0;
}

int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
    struct sock *sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(sk, msg, size);
}

// A page sent as it stands; a transport without its own page path gets
// the bytes as an ordinary message.
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    if (sk->sk_prot->sendpage)
        return sk->sk_prot->sendpage(sk, page, offset, size, flags);
    return sock_no_sendpage(sock, page, offset, size, flags);
}

int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    sock_rps_record_flow(sk);
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int inet_shutdown(struct socket *sock, int how)
{
    struct sock *sk = sock->sk;
    int err = 0;
    how++;  // SHUT_RD 0 -> RCV_SHUTDOWN 1 and so on
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;
    lock_sock(sk);
    if (sock->state == SS_CONNECTING) {
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }
    switch (sk->sk_state) {
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    case TCP_CLOSE:
        err = -ENOTCONN;
        // A datagram socket still records the shutdown.
        [[fallthrough]];
    default:
        sk->sk_shutdown |= (unsigned char)how;
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    }
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    void *argp = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, argp);
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, argp);
    case SIOCADDRT:
    case SIOCDELRT:
    case SIOCRTMSG:
        return ip_rt_ioctl(net, cmd, argp);
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(net, cmd, argp);
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFFLAGS:
    case SIOCSIFPFLAGS:
    case SIOCGIFPFLAGS:
        return devinet_ioctl(net, cmd, argp);
    default:
        if (sk->sk_prot->ioctl)
            return sk->sk_prot->ioctl(sk, (int)cmd, arg);
        return -ENOIOCTLCMD;
    }
}

int inet_setsockopt_ops(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
    return sock->sk->sk_prot->setsockopt(sock->sk, level, optname, optval, optlen);
}

int inet_getsockopt_ops(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    return sock->sk->sk_prot->getsockopt(sock->sk, level, optname, optval, optlen);
}

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

// Raw and ping sockets: datagram calls whose readiness is that of any
// datagram queue.
const struct proto_ops inet_sockraw_ops = {
    .family = PF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt_ops,
    .getsockopt = inet_getsockopt_ops,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

const struct proto_ops inet_dgram_ops = {
    .family = PF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt_ops,
    .getsockopt = inet_getsockopt_ops,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

// Connecting a stream socket: start the handshake and, unless the caller
// asked not to block, wait for it to finish.
// Connects a stream socket whose sock lock the caller holds.
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    int err;
    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC) {
        err = sk->sk_prot->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        goto out;
    }
    switch (sock->state) {
    default:
        err = -EINVAL;
        goto out;
    case SS_CONNECTED:
        err = -EISCONN;
        goto out;
    case SS_CONNECTING:
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        err = -EISCONN;
        if (sk->sk_state != TCP_CLOSE)
            goto out;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0)
            goto out;
        sock->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    }
    {
        long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
            if (!timeo)
                goto out;
            // A Fast Open connect carrying data counts as a pending
            // writer, so the SYN-ACK's ACK can ride on that data.
            int writebias = (sk->sk_protocol == IPPROTO_TCP && tcp_sk(sk)->fastopen_req &&
                             tcp_sk(sk)->fastopen_req->data) ? 1 : 0;
            sk->sk_write_pending += writebias;
            while ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
                DEFINE_WAIT(wait);
                prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
                release_sock(sk);
                if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
                    timeo = schedule_timeout(timeo);
                lock_sock(sk);
                finish_wait(sk_sleep(sk), &wait);
                if (signal_pending(current) || !timeo)
                    break;
            }
            sk->sk_write_pending -= writebias;
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            // Out of time: the error already chosen (in progress, or
            // already connecting).
            if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
                goto out;
        }
        if (sk->sk_state == TCP_CLOSE) {
            err = sock_error(sk);
            if (!err)
                err = -ECONNABORTED;
            sock->state = SS_UNCONNECTED;
            if (sk->sk_prot->disconnect(sk, flags))
                sock->state = SS_DISCONNECTING;
            goto out;
        }
        sock->state = SS_CONNECTED;
        err = 0;
    }
out:
    return err;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    lock_sock(sock->sk);
    int err = __inet_stream_connect(sock, uaddr, addr_len, flags);
    release_sock(sock->sk);
    return err;
}

int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
    struct sock *sk1 = sock->sk;
    int err = -EINVAL;
    struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);
    if (!sk2)
        return err;
    lock_sock(sk2);
    sock_rps_record_flow(sk2);
    WARN_ON(!((1 << sk2->sk_state) &
              ((1 << TCP_ESTABLISHED) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE))));
    sock_graft(sk2, newsock);
    newsock->state = SS_CONNECTED;
    release_sock(sk2);
    return 0;
}

int inet_listen(struct socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    int err = -EINVAL;
    lock_sock(sk);
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
        goto out;
    {
        int old_state = sk->sk_state;
        if (!((1 << old_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))))
            goto out;
        if (old_state != TCP_LISTEN) {
            // Fast Open without the socket option, when the system says so.
            if ((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && !inet_csk(sk)->icsk_accept_queue.fastopenq) {
                if (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT1)
                    err = fastopen_init_queue(sk, backlog);
                else if (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT2)
                    err = fastopen_init_queue(sk, (unsigned)sysctl_tcp_fastopen >> 16);
                else
                    err = 0;
                if (err)
                    goto out;
                tcp_fastopen_init_key_once(true);
            }
            err = inet_csk_listen_start(sk, backlog);
            if (err)
                goto out;
        }
        sk->sk_max_ack_backlog = (unsigned short)(backlog < 0 ? 0 : backlog > 0xffff ? 0xffff : backlog);
        err = 0;
    }
out:
    release_sock(sk);
    return err;
}

const struct proto_ops inet_stream_ops = {
    .family = PF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt_ops,
    .getsockopt = inet_getsockopt_ops,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
};

// Error-queue reads of stream and ping socks; only IPv4 is built here.
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    if (sk->sk_family == AF_INET)
        return ip_recv_error(sk, msg, len, addr_len);
    return -EINVAL;
}

}  // extern "C"

namespace {

// A SYN-sent sock whose route failed may move to a new source address.
int inet_sk_reselect_saddr(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    u32 old_saddr = inet->inet_saddr;
    struct flowi4 fl4;
    inet_sk_flowi4(sk, &fl4, 0);
    struct rtable *rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    ip_rt_put(rt);
    fl4.flowi4_oif = sk->sk_bound_dev_if;
    fl4.flowi4_tos = RT_TOS(inet->tos);
    int err = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt);
    if (err)
        return err;
    sk_setup_caps(sk, &rt->dst);
    u32 new_saddr = fl4.saddr;
    if (new_saddr == old_saddr)
        return 0;
    if (sysctl_ip_dynaddr > 1)
        printk(KERN_INFO "IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr",
               &old_saddr, &new_saddr);
    inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
    // The sock is hashed by its addresses: move it.
    sk->sk_prot->unhash(sk);
    sk->sk_prot->hash(sk);
    return 0;
}

}  // namespace

extern "C" {

// The flow of a connected sock's packets: to its peer, or to the first
// hop of the source route its IP options name, from saddr (0: any).
void inet_sk_flowi4(struct sock *sk, struct flowi4 *fl4, u32 saddr)
{
    struct inet_sock *inet = inet_sk(sk);
    u32 daddr = inet->inet_daddr;
    rcu_read_lock();
    struct ip_options_shared *inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    rcu_read_unlock();
    *fl4 = {};
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_tos = RT_TOS(inet->tos);
    fl4->flowi4_proto = (u8)sk->sk_protocol;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->fl4_sport = inet->inet_sport;
    fl4->fl4_dport = inet->inet_dport;
}

// A connected sock whose cached route went stale routes again.
int inet_sk_rebuild_header(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    if (__sk_dst_check(sk, 0))
        return 0;
    struct flowi4 fl4;
    inet_sk_flowi4(sk, &fl4, inet->inet_saddr);
    struct rtable *rt;
    int err = ip_route_output_flow(sock_net(sk), &fl4, sk, &rt);
    if (!err) {
        sk_setup_caps(sk, &rt->dst);
        return 0;
    }
    sk->sk_route_caps = 0;
    if (sysctl_ip_dynaddr && sk->sk_state == TCP_SYN_SENT && !(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        err = inet_sk_reselect_saddr(sk);
    if (err)
        sk->sk_err_soft = -err;
    return err;
}
}  // extern "C"

namespace {

// The namespace's own values: ports chosen automatically come from the
// top of the range, and no group may make ping sockets until allowed.
int inet_init_net(struct net *)
{
    sysctl_local_port_range[0] = 32768;
    sysctl_local_port_range[1] = 61000;
    sysctl_ping_group_range[0] = 1;
    sysctl_ping_group_range[1] = 0;
    return 0;
}

void inet_exit_net(struct net *) {}

struct pernet_operations af_inet_ops = {
    .init = inet_init_net,
    .exit = inet_exit_net,
};

}  // namespace

// The namespace's counters: one allocation per block, each per processor
// but the ICMP message counters, which are one shared block starting at
// zero. The 64-bit IP counters start with every processor's sequence
// count even. The TCP block starts with its four fixed values (the
// retransmission timer's algorithm and bounds, no connection limit),
// held by this processor so the sums show them once.
int ipv4_mib_init_net(struct net *net)
{
    struct netns_mib *mib = &net->mib;
    mib->tcp_statistics = alloc_percpu(struct tcp_mib);
    if (!mib->tcp_statistics)
        goto err_tcp_mib;
    mib->ip_statistics = alloc_percpu(struct ipstats_mib);
    if (!mib->ip_statistics)
        goto err_ip_mib;
    int cpu;
    for_each_possible_cpu(cpu) per_cpu_ptr(mib->ip_statistics, cpu)->syncp = 0;
    mib->net_statistics = alloc_percpu(struct netext_mib);
    if (!mib->net_statistics)
        goto err_net_mib;
    mib->udp_statistics = alloc_percpu(struct udp_mib);
    if (!mib->udp_statistics)
        goto err_udp_mib;
    mib->udplite_statistics = alloc_percpu(struct udp_mib);
    if (!mib->udplite_statistics)
        goto err_udplite_mib;
    mib->icmp_statistics = alloc_percpu(struct icmp_mib);
    if (!mib->icmp_statistics)
        goto err_icmp_mib;
    mib->icmpmsg_statistics = static_cast<struct icmpmsg_mib *>(kzalloc(sizeof(struct icmpmsg_mib), GFP_KERNEL));
    if (!mib->icmpmsg_statistics)
        goto err_icmpmsg_mib;
    {
        struct tcp_mib *own = this_cpu_ptr(mib->tcp_statistics);
        own->mibs[TCP_MIB_RTOALGORITHM] += 1;
        own->mibs[TCP_MIB_RTOMIN] += 200;
        own->mibs[TCP_MIB_RTOMAX] += 120000;
        own->mibs[TCP_MIB_MAXCONN] += (unsigned long)-1l;
    }
    return 0;

err_icmpmsg_mib:
    free_percpu(mib->icmp_statistics);
    mib->icmp_statistics = nullptr;
err_icmp_mib:
    free_percpu(mib->udplite_statistics);
    mib->udplite_statistics = nullptr;
err_udplite_mib:
    free_percpu(mib->udp_statistics);
    mib->udp_statistics = nullptr;
err_udp_mib:
    free_percpu(mib->net_statistics);
    mib->net_statistics = nullptr;
err_net_mib:
    free_percpu(mib->ip_statistics);
    mib->ip_statistics = nullptr;
err_ip_mib:
    free_percpu(mib->tcp_statistics);
    mib->tcp_statistics = nullptr;
err_tcp_mib:
    return -ENOMEM;
}

void ipv4_mib_exit_net(struct net *net)
{
    struct netns_mib *mib = &net->mib;
    kfree(mib->icmpmsg_statistics);
    free_percpu(mib->icmp_statistics);
    free_percpu(mib->udplite_statistics);
    free_percpu(mib->udp_statistics);
    free_percpu(mib->net_statistics);
    free_percpu(mib->ip_statistics);
    free_percpu(mib->tcp_statistics);
    *mib = {};
}

namespace {

struct pernet_operations ipv4_mib_ops = {
    .init = ipv4_mib_init_net,
    .exit = ipv4_mib_exit_net,
};

int __init inet_init(void)
{
    int rc = proto_register(&tcp_prot, 1);
    if (rc)
        return rc;
    rc = proto_register(&udp_prot, 1);
    if (rc) {
        proto_unregister(&tcp_prot);
        return rc;
    }
    rc = proto_register(&raw_prot, 1);
    if (rc) {
        proto_unregister(&udp_prot);
        proto_unregister(&tcp_prot);
        return rc;
    }
    rc = proto_register(&ping_prot, 1);
    if (rc) {
        proto_unregister(&raw_prot);
        proto_unregister(&udp_prot);
        proto_unregister(&tcp_prot);
        return rc;
    }
    (void)sock_register(&inet_family_ops);
    ip_static_sysctl_init();
    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add ICMP protocol\n", __func__);
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol\n", __func__);
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol\n", __func__);
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add IGMP protocol\n", __func__);
    for (auto &l : inetsw)
        INIT_LIST_HEAD(&l);
    for (auto &q : inetsw_array)
        inet_register_protosw(&q);
    arp_init();
    ip_init();
    tcp_v4_init();
    tcp_init();
    udp_init();
    udplite4_register();
    ping_init();
    if (icmp_init() < 0)
        panic("Failed to create the ICMP control socket.\n");
    if (register_pernet_subsys(&af_inet_ops))
        printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
    if (register_pernet_subsys(&ipv4_mib_ops))
        printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 mibs\n", __func__);
    // The /proc files; a failure takes back the ones made before it.
    if (raw_proc_init())
        goto out_raw;
    if (tcp4_proc_init())
        goto out_tcp;
    if (udp4_proc_init())
        goto out_udp;
    if (ping_proc_init())
        goto out_ping;
    if (ip_misc_proc_init())
        goto out_misc;
    goto proc_done;
out_misc:
    ping_proc_exit();
out_ping:
    udp4_proc_exit();
out_udp:
    tcp4_proc_exit();
out_tcp:
    raw_proc_exit();
out_raw:
proc_done:
    ipfrag_init();
    dev_add_pack(&ip_packet_type);
    return 0;
}
fs_initcall(inet_init);

}  // namespace

