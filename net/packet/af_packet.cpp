// Packet sockets: raw (link header included) and cooked (link header
// removed on receive, built on send) access to the frames a device
// receives and sends, bound to a protocol and optionally one device.
#include <net/sock.h>
#include <uapi/asm/if_packet.h>
#include <asm/uaccess.h>
#include <uapi/asm/socket.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

extern "C" unsigned long sock_i_ino(struct sock *sk);

namespace {

constexpr int CAP_NET_RAW_ = 13;
constexpr int PF_PACKET = AF_PACKET;

// The socket filter's verdict: 0 drops the frame, a smaller value cuts it.
unsigned int run_filter(struct sock *sk, struct sk_buff *skb, unsigned int res)
{
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    if (filter)
        res = bpf_run_classic(filter->insns, filter->len, skb);
    rcu_read_unlock();
    return res;
}

void skb_dst_drop(struct sk_buff *skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(reinterpret_cast<struct dst_entry *>(skb->dst_ref));
    skb->dst_ref = 0;
}

int net_xmit_errno(int e) { return e == 2 /* congestion notified */ ? 0 : -ENOBUFS; }

void error_report(struct sock *sk, int err)
{
    sk->sk_err = err;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
}

unsigned int sock_uid_of(struct sock *s)
{
    return s->sk_socket && s->sk_socket->file ? file_inode(s->sk_socket->file)->i_uid : 65534;
}

struct packet_sock {
    struct sock sk;
    struct tpacket_stats stats;
    spinlock_t bind_lock; /* running, the hook, ifindex, proto_num, cached_device */
    struct mutex pg_vec_lock;
    unsigned int running : 1, want_auxdata : 1, want_origdev : 1, has_vnet_hdr : 1;
    int ifindex;
    u16 proto_num; /* network order */
    struct net_device *cached_device;
    struct list_head node; /* in packet_sklist, under packet_sklist_lock */
    struct packet_type prot_hook;
};

struct packet_sock *pkt_sk(struct sock *sk) { return container_of(sk, struct packet_sock, sk); }

// The control block of a queued frame: the link-level address, whose
// first four bytes hold the frame's full length until it is read.
struct packet_skb_cb {
    union {
        struct sockaddr_pkt pkt;
        struct sockaddr_ll ll;
        unsigned int origlen;
    } sa;
};
static_assert(sizeof(struct packet_skb_cb) <= 48);
struct packet_skb_cb *PACKET_SKB_CB(struct sk_buff *skb) { return reinterpret_cast<struct packet_skb_cb *>(skb->cb); }

LIST_HEAD(packet_sklist);
DEFINE_MUTEX(packet_sklist_lock); /* guards packet_sklist */

struct proto packet_proto = {
    .obj_size = sizeof(struct packet_sock),
    .name = "PACKET",
};

extern const struct proto_ops packet_ops;

void register_prot_hook(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    if (po->running)
        return;
    dev_add_pack(&po->prot_hook);
    sock_hold(sk);
    po->running = 1;
}

// Detaches the receive hook; with `sync`, waits (with bind_lock released)
// until handlers in progress are done.
void __unregister_prot_hook(struct sock *sk, bool sync)
{
    struct packet_sock *po = pkt_sk(sk);
    po->running = 0;
    __dev_remove_pack(&po->prot_hook);
    __sock_put(sk);
    if (sync) {
        spin_unlock(&po->bind_lock);
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

void unregister_prot_hook(struct sock *sk, bool sync)
{
    if (pkt_sk(sk)->running)
        __unregister_prot_hook(sk, sync);
}

void count_drop(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    po->stats.tp_drops++;
    atomic_inc(&sk->sk_drops);
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    if (skb->pkt_type == PACKET_LOOPBACK) {
        consume_skb(skb);
        return 0;
    }
    struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
    struct packet_sock *po = pkt_sk(sk);
    skb->dev = dev;
    u8 *skb_head = skb->data;
    unsigned int skb_len = skb->len;
    if (dev->header_ops) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, unsigned(skb_network_offset(skb)));
    }
    // A shared buffer is handed back as it came.
    auto restore = [&] {
        if (skb_head != skb->data && skb_shared(skb)) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
    };
    unsigned int snaplen = skb->len;
    unsigned int res = run_filter(sk, skb, snaplen);
    if (!res) {
        restore();
        consume_skb(skb);
        return 0;
    }
    if (res < snaplen)
        snaplen = res;
    bool ok = atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf;
    if (ok && skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) {
            ok = false;
        } else {
            if (skb_head != skb->data) {
                skb->data = skb_head;
                skb->len = skb_len;
            }
            consume_skb(skb);
            skb = nskb;
        }
    }
    if (ok) {
        struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
        sll->sll_hatype = dev->type;
        sll->sll_pkttype = skb->pkt_type;
        sll->sll_ifindex = po->want_origdev ? orig_dev->ifindex : dev->ifindex;
        sll->sll_halen = 0;
        if (dev->header_ops && dev->header_ops->parse)
            sll->sll_halen = u8(dev->header_ops->parse(skb, sll->sll_addr));
        PACKET_SKB_CB(skb)->sa.origlen = skb->len;
        ok = pskb_trim(skb, snaplen) == 0;
    }
    if (!ok) {
        count_drop(sk);
        restore();
        consume_skb(skb);
        return 0;
    }
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    skb_dst_drop(skb);
    {
        unsigned long flags;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
        po->stats.tp_packets++;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    }
    sk->sk_data_ready(sk);
    return 0;
}

int packet_do_bind(struct sock *sk, int ifindex, u16 proto)
{
    struct packet_sock *po = pkt_sk(sk);
    int ret = 0;
    lock_sock(sk);
    spin_lock(&po->bind_lock);
    rcu_read_lock();
    struct net_device *dev = nullptr;
    if (ifindex) {
        dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
        dev_hold(dev);
    }
    {
        bool need_rehook = po->prot_hook.type != proto || po->prot_hook.dev != dev;
        struct net_device *dev_curr = po->prot_hook.dev;
        if (need_rehook) {
            if (po->running) {
                rcu_read_unlock();
                __unregister_prot_hook(sk, true);
                rcu_read_lock();
                dev_curr = po->prot_hook.dev;
            }
            po->proto_num = proto;
            po->prot_hook.type = proto;
            po->prot_hook.dev = dev;
            po->ifindex = dev ? dev->ifindex : 0;
            po->cached_device = dev;
        }
        if (dev_curr && dev_curr != dev)
            dev_put(dev_curr);
        else if (!need_rehook && dev)
            dev_put(dev);  // the hook already holds this device
        if (proto == 0 || !need_rehook)
            goto out_unlock;
        if (!dev || (dev->flags & IFF_UP)) {
            register_prot_hook(sk);
        } else {
            error_report(sk, ENETDOWN);
        }
    }
out_unlock:
    rcu_read_unlock();
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return ret;
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
    struct sock *sk = sock->sk;
    if (addr_len < int(sizeof(struct sockaddr_ll)) || sll->sll_family != AF_PACKET)
        return -EINVAL;
    return packet_do_bind(sk, sll->sll_ifindex, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->proto_num);
}

void packet_sock_destruct(struct sock *sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD))
        pr_err("Attempt to release alive packet socket: %p\n", sk);
}

int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    if (!capable(CAP_NET_RAW_))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    struct sock *sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto);
    if (!sk)
        return -ENOBUFS;
    sock->ops = &packet_ops;
    sock_init_data(sock, sk);
    struct packet_sock *po = pkt_sk(sk);
    sk->sk_family = PF_PACKET;
    po->proto_num = u16(protocol);
    sk->sk_destruct = packet_sock_destruct;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    po->prot_hook.func = packet_rcv;
    po->prot_hook.af_packet_priv = sk;
    if (protocol) {
        po->prot_hook.type = u16(protocol);
        register_prot_hook(sk);
    }
    vx::mutex_guard g(packet_sklist_lock);
    list_add_rcu(&po->node, &packet_sklist);
    return 0;
}

int packet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    struct packet_sock *po = pkt_sk(sk);
    {
        vx::mutex_guard g(packet_sklist_lock);
        list_del_rcu(&po->node);
    }
    spin_lock(&po->bind_lock);
    unregister_prot_hook(sk, false);
    po->cached_device = nullptr;
    if (po->prot_hook.dev) {
        dev_put(po->prot_hook.dev);
        po->prot_hook.dev = nullptr;
    }
    spin_unlock(&po->bind_lock);
    synchronize_net();
    sock_orphan(sk);
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
    return 0;
}

int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE)
        return -EAGAIN;  // no transmit time stamps are queued
    int err;
    struct sk_buff *skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (err)
        goto out_free;
    {
        unsigned int origlen = PACKET_SKB_CB(skb)->sa.origlen;
        struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = skb->protocol;
        (void)origlen;
        if (msg->msg_name) {
            msg->msg_namelen = int(offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
            memcpy(msg->msg_name, sll, size_t(msg->msg_namelen));
        }
    }
    err = int((flags & MSG_TRUNC) ? skb->len : copied);
out_free:
    skb_free_datagram(sk, skb);
    return err;
}

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    auto *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
    struct net_device *dev;
    u16 proto;
    const unsigned char *addr = nullptr;
    int err;
    if (!saddr) {
        rcu_read_lock();
        dev = po->cached_device;
        if (dev)
            dev_hold(dev);
        rcu_read_unlock();
        proto = po->proto_num;
    } else {
        if (msg->msg_namelen < int(sizeof(struct sockaddr_ll)) ||
            msg->msg_namelen < int(offsetof(struct sockaddr_ll, sll_addr) + saddr->sll_halen))
            return -EINVAL;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
    }
    if (!dev)
        return -ENXIO;
    int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
    struct sk_buff *skb = nullptr;
    if (!(dev->flags & IFF_UP)) {
        err = -ENETDOWN;
        goto out_unlock;
    }
    if (len > dev->mtu + unsigned(reserve) + 4) {
        err = -EMSGSIZE;
        goto out_unlock;
    }
    {
        unsigned int hlen = (dev->hard_header_len + dev->needed_headroom) & ~15u;
        hlen += 16;
        skb = sock_alloc_send_skb(sk, hlen + len + dev->needed_tailroom, msg->msg_flags & MSG_DONTWAIT, &err);
        if (!skb)
            goto out_unlock;
        skb_reserve(skb, int(hlen));
        skb_reset_network_header(skb);
        if (sock->type == SOCK_DGRAM) {
            int offset = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, unsigned(len));
            if (offset < 0) {
                err = -EINVAL;
                goto out_free;
            }
        } else if (len <= dev->hard_header_len) {
            if (net_ratelimit())
                pr_warn("%s: packet size is too short (%d <= %d)\n", current->comm, int(len),
                        int(dev->hard_header_len));
            err = -EINVAL;
            goto out_free;
        }
        unsigned char *data = static_cast<unsigned char *>(skb_put(skb, unsigned(len)));
        if (copy_from_iter(data, len, &msg->msg_iter) != len) {
            err = -EFAULT;
            goto out_free;
        }
        if (len > dev->mtu + unsigned(reserve)) {
            // Only a VLAN-tagged Ethernet frame may carry the extra tag.
            bool vlan = dev->type == 1 /* Ethernet */ && sock->type == SOCK_RAW && len >= 14 &&
                        data[12] == 0x81 && data[13] == 0x00;
            if (!vlan) {
                err = -EMSGSIZE;
                goto out_free;
            }
        }
        if (sock->type == SOCK_RAW)
            skb_set_network_header(skb, reserve);
        skb->protocol = proto;
        skb->dev = dev;
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        skb_set_queue_mapping(skb, u16(smp_processor_id() % dev->real_num_tx_queues));
        err = dev_queue_xmit(skb);
        if (err > 0 && (err = net_xmit_errno(err)) != 0)
            goto out_unlock;
        dev_put(dev);
        return int(len);
    }
out_free:
    kfree_skb(skb);
out_unlock:
    dev_put(dev);
    return err;
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->ifindex;
    sll->sll_protocol = po->proto_num;
    sll->sll_pkttype = 0;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), po->ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    *uaddr_len = int(offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
    return 0;
}

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    int v;
    switch (cmd) {
    case SIOCOUTQ:
        v = sk_wmem_alloc_get(sk);
        break;
    case SIOCINQ: {
        unsigned long flags;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        v = skb ? int(skb->len) : 0;
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(v, reinterpret_cast<int *>(arg)) ? -EFAULT : 0;
}

int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    rcu_read_lock();
    struct packet_sock *po;
    list_for_each_entry_rcu(po, &packet_sklist, node) {
        struct sock *sk = &po->sk;
        switch (msg) {
        case NETDEV_UNREGISTER:
        case NETDEV_DOWN:
            if (dev->ifindex != po->ifindex)
                break;
            spin_lock(&po->bind_lock);
            if (po->running) {
                __unregister_prot_hook(sk, false);
                error_report(sk, ENETDOWN);
            }
            if (msg == NETDEV_UNREGISTER) {
                po->cached_device = nullptr;
                po->ifindex = -1;
                if (po->prot_hook.dev)
                    dev_put(po->prot_hook.dev);
                po->prot_hook.dev = nullptr;
            }
            spin_unlock(&po->bind_lock);
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                if (po->proto_num)
                    register_prot_hook(sk);
                spin_unlock(&po->bind_lock);
            }
            break;
        }
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier};

int packet_seq_show(struct seq_file *seq, void *)
{
    seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    rcu_read_lock();
    struct packet_sock *po;
    list_for_each_entry_rcu(po, &packet_sklist, node) {
        struct sock *s = &po->sk;
        seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, atomic_read(&s->sk_refcnt), s->sk_type,
                   ntohs(po->proto_num), po->ifindex, po->running ? 1 : 0,
                   unsigned(atomic_read(&s->sk_rmem_alloc)), sock_uid_of(s), sock_i_ino(s));
    }
    rcu_read_unlock();
    return 0;
}

int packet_seq_open(struct inode *, struct file *file) { return single_open(file, packet_seq_show, nullptr); }

const struct file_operations packet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = single_release,
};

const struct net_proto_family packet_family_ops = {
    .family = PF_PACKET,
    .create = packet_create,
};

int __init packet_init(void)
{
    int rc = proto_register(&packet_proto, 0);
    if (rc)
        return rc;
    sock_register(&packet_family_ops);
    if (!proc_create("packet", 0, init_net.proc_net, &packet_seq_fops))
        return -ENOMEM;
    register_netdevice_notifier(&packet_netdev_notifier);
    return 0;
}
module_init(packet_init);

const struct proto_ops packet_ops = {
    .family = PF_PACKET,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
};

}  // namespace
