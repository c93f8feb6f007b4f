// Socket diagnostics of connection socks: requests over the socket
// diagnostics family answered by the back end of the IP protocol (TCP
// here), dumps over the connection hash tables with a state mask, port
// filters and a checked filter program, and exact lookups.
#include "ipv4_internal.h"

#include <net/netlink.h>
#include <net/tcp.h>
#include <uapi/asm/inet_diag.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/slab.h>

extern "C" unsigned long sock_i_ino(struct sock *sk);
extern "C" struct sock *sock_diag_nlsk(void);

struct inet_diag_handler_entry {
    void (*dump)(struct sk_buff *skb, struct netlink_callback *cb, const struct inet_diag_req_v2 *r,
                 const struct nlattr *bc);
    int (*dump_one)(struct sk_buff *in_skb, const struct nlmsghdr *nlh, const struct inet_diag_req_v2 *req);
    void (*idiag_get_info)(struct sock *sk, struct inet_diag_msg *r, void *info);
    u16 idiag_type;
};

namespace {

DEFINE_MUTEX(inet_diag_table_mutex);
const struct inet_diag_handler_entry **inet_diag_table;

// What a filter program tests a socket as.
struct inet_diag_entry {
    u32 saddr, daddr;
    u16 sport, dport;
    u16 family;
    u16 userlocks;
};

u32 timer_ms(unsigned long expires)
{
    long d = (long)(expires - jiffies);
    return d > 0 ? (u32)((d * 1000 + HZ - 1) / HZ) : 0;
}

u32 sock_uid(struct sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        return file_inode(sk->sk_socket->file)->i_uid;
    return 0;
}

bool bitstring_match(u32 a, u32 b, int bits)
{
    if (bits <= 0)
        return true;
    u32 mask = bits >= 32 ? ~0u : htonl(~0u << (32 - bits));
    return ((a ^ b) & mask) == 0;
}

bool inet_diag_bc_run(const struct nlattr *bc, const struct inet_diag_entry *entry)
{
    const u8 *bcp = static_cast<const u8 *>(nla_data(bc));
    int len = nla_len(bc);
    while (len > 0) {
        const auto *op = reinterpret_cast<const struct inet_diag_bc_op *>(bcp);
        bool yes = true;
        switch (op->code) {
        case INET_DIAG_BC_NOP:
            break;
        case INET_DIAG_BC_JMP:
            yes = false;
            break;
        case INET_DIAG_BC_S_GE:
            yes = entry->sport >= op[1].no;
            break;
        case INET_DIAG_BC_S_LE:
            yes = entry->sport <= op[1].no;
            break;
        case INET_DIAG_BC_D_GE:
            yes = entry->dport >= op[1].no;
            break;
        case INET_DIAG_BC_D_LE:
            yes = entry->dport <= op[1].no;
            break;
        case INET_DIAG_BC_AUTO:
            yes = !(entry->userlocks & 8);
            break;
        case INET_DIAG_BC_S_COND:
        case INET_DIAG_BC_D_COND: {
            const auto *cond = reinterpret_cast<const struct inet_diag_hostcond *>(op + 1);
            bool src = op->code == INET_DIAG_BC_S_COND;
            int port = src ? entry->sport : entry->dport;
            if (cond->port != -1 && cond->port != port) {
                yes = false;
                break;
            }
            if (cond->family == AF_UNSPEC)
                break;
            if (cond->family != entry->family) {
                yes = false;
                break;
            }
            yes = bitstring_match(src ? entry->saddr : entry->daddr, cond->addr[0], cond->prefix_len);
            break;
        }
        default:
            break;
        }
        if (yes) {
            len -= op->yes;
            bcp += op->yes;
        } else {
            len -= op->no;
            bcp += op->no;
        }
    }
    return len == 0;
}

bool valid_cc(const u8 *bc, int len, int cc)
{
    while (len >= 0) {
        const auto *op = reinterpret_cast<const struct inet_diag_bc_op *>(bc);
        if (cc > len)
            return false;
        if (cc == len)
            return true;
        if (op->yes < 4 || op->yes & 3)
            return false;
        len -= op->yes;
        bc += op->yes;
    }
    return false;
}

bool valid_hostcond(const struct inet_diag_bc_op *op, int len, int *min_len)
{
    *min_len += (int)sizeof(struct inet_diag_hostcond);
    if (len < *min_len)
        return false;
    const auto *cond = reinterpret_cast<const struct inet_diag_hostcond *>(op + 1);
    int addr_len;
    switch (cond->family) {
    case AF_UNSPEC:
        addr_len = 0;
        break;
    case AF_INET:
        addr_len = 4;
        break;
    case 10:
        addr_len = 16;
        break;
    default:
        return false;
    }
    *min_len += addr_len;
    if (len < *min_len)
        return false;
    return cond->prefix_len <= addr_len * 8;
}

int inet_diag_bc_audit(const void *bytecode, int bytecode_len)
{
    const u8 *bc = static_cast<const u8 *>(bytecode);
    int len = bytecode_len;
    while (len > 0) {
        const auto *op = reinterpret_cast<const struct inet_diag_bc_op *>(bc);
        int min_len = sizeof(struct inet_diag_bc_op);
        if (len < min_len)
            return -EINVAL;
        switch (op->code) {
        case INET_DIAG_BC_S_COND:
        case INET_DIAG_BC_D_COND:
            if (!valid_hostcond(op, len, &min_len))
                return -EINVAL;
            break;
        case INET_DIAG_BC_S_GE:
        case INET_DIAG_BC_S_LE:
        case INET_DIAG_BC_D_GE:
        case INET_DIAG_BC_D_LE:
            min_len += (int)sizeof(struct inet_diag_bc_op);
            if (len < min_len)
                return -EINVAL;
            break;
        case INET_DIAG_BC_AUTO:
        case INET_DIAG_BC_JMP:
        case INET_DIAG_BC_NOP:
            break;
        default:
            return -EINVAL;
        }
        if (op->code != INET_DIAG_BC_NOP) {
            if (op->no < min_len || op->no > len + 4 || op->no & 3)
                return -EINVAL;
            if (op->no < len && !valid_cc(static_cast<const u8 *>(bytecode), bytecode_len, len - op->no))
                return -EINVAL;
        }
        if (op->yes < min_len || op->yes > len + 4 || op->yes & 3)
            return -EINVAL;
        bc += op->yes;
        len -= op->yes;
    }
    return len == 0 ? 0 : -EINVAL;
}

bool inet_diag_bc_sk(const struct nlattr *bc, struct sock *sk)
{
    if (!bc)
        return true;
    const struct inet_sock *inet = inet_sk(sk);
    struct inet_diag_entry entry = {inet->inet_rcv_saddr, inet->inet_daddr, inet->inet_num, ntohs(inet->inet_dport),
                                    sk->sk_family, sk->sk_userlocks};
    return inet_diag_bc_run(bc, &entry);
}

void fill_id(struct inet_diag_sockid *id, u16 sport, u16 dport, u32 src, u32 dst, int dif, const void *cookie)
{
    memset(id, 0, sizeof(*id));
    id->idiag_sport = sport;
    id->idiag_dport = dport;
    id->idiag_src[0] = src;
    id->idiag_dst[0] = dst;
    id->idiag_if = (u32)dif;
    id->idiag_cookie[0] = (u32)reinterpret_cast<unsigned long>(cookie);
    id->idiag_cookie[1] = 0;
}

int inet_sk_diag_fill(struct sock *sk, struct inet_connection_sock *icsk, struct sk_buff *skb,
                      const struct inet_diag_req_v2 *req, u32 portid, u32 seq, u16 nlmsg_flags,
                      const struct nlmsghdr *unlh)
{
    const struct inet_sock *inet = inet_sk(sk);
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(struct inet_diag_msg), nlmsg_flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *r = static_cast<struct inet_diag_msg *>(nlmsg_data(nlh));
    r->idiag_family = (u8)sk->sk_family;
    fill_id(&r->id, inet->inet_sport, inet->inet_dport, inet->inet_rcv_saddr, inet->inet_daddr, sk->sk_bound_dev_if,
            sk);
    r->idiag_state = sk->sk_state;
    r->idiag_timer = 0;
    r->idiag_retrans = 0;
    r->idiag_expires = 0;
    struct tcp_conn_info *info = nullptr;
    u8 ext = req->idiag_ext;
    if (nla_put(skb, INET_DIAG_SHUTDOWN, 1, &sk->sk_shutdown))
        goto errout;
    if ((ext & (1 << (INET_DIAG_TOS - 1))) && nla_put(skb, INET_DIAG_TOS, 1, &inet_sk(sk)->tos))
        goto errout;
    r->idiag_uid = sock_uid(sk);
    r->idiag_inode = (u32)sock_i_ino(sk);
    if (ext & (1 << (INET_DIAG_MEMINFO - 1))) {
        struct inet_diag_meminfo minfo = {(u32)sk_rmem_alloc_get(sk), (u32)sk->sk_wmem_queued,
                                          (u32)sk->sk_forward_alloc, (u32)sk_wmem_alloc_get(sk)};
        if (nla_put(skb, INET_DIAG_MEMINFO, sizeof(minfo), &minfo))
            goto errout;
    }
    if (ext & (1 << (INET_DIAG_SKMEMINFO - 1))) {
        u32 mem[8] = {(u32)sk_rmem_alloc_get(sk), (u32)sk->sk_rcvbuf, (u32)sk_wmem_alloc_get(sk), (u32)sk->sk_sndbuf,
                      (u32)sk->sk_forward_alloc, (u32)sk->sk_wmem_queued, (u32)atomic_read(&sk->sk_omem_alloc),
                      (u32)sk->sk_backlog.len};
        if (nla_put(skb, INET_DIAG_SKMEMINFO, sizeof(mem), mem))
            goto errout;
    }
    if (!icsk)
        goto out;
    if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        r->idiag_timer = 1;
        r->idiag_retrans = icsk->icsk_retransmits;
        r->idiag_expires = timer_ms(icsk->icsk_timeout);
    } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
        r->idiag_timer = 4;
        r->idiag_retrans = icsk->icsk_probes_out;
        r->idiag_expires = timer_ms(icsk->icsk_timeout);
    } else if (timer_pending(&icsk->icsk_keepalive_timer)) {
        r->idiag_timer = 2;
        r->idiag_retrans = icsk->icsk_probes_out;
        r->idiag_expires = timer_ms(icsk->icsk_keepalive_timer.expires);
    }
    if (ext & (1 << (INET_DIAG_INFO - 1))) {
        struct nlattr *attr = nla_reserve(skb, INET_DIAG_INFO, sizeof(struct tcp_conn_info));
        if (!attr)
            goto errout;
        info = static_cast<struct tcp_conn_info *>(nla_data(attr));
    }
    if ((ext & (1 << (INET_DIAG_CONG - 1))) && icsk->icsk_ca_ops) {
        const char *name = icsk->icsk_ca_ops->name;
        if (nla_put(skb, INET_DIAG_CONG, (int)strlen(name) + 1, name))
            goto errout;
    }
    {
        const struct inet_diag_handler_entry *h = inet_diag_table[req->sdiag_protocol];
        if (h && h->idiag_get_info)
            h->idiag_get_info(sk, r, info);
    }
out:
    nlmsg_end(skb, nlh);
    return 0;
errout:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int inet_twsk_diag_fill(struct inet_timewait_sock *tw, struct sk_buff *skb, u32 portid, u32 seq, u16 flags,
                        const struct nlmsghdr *unlh)
{
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(struct inet_diag_msg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *r = static_cast<struct inet_diag_msg *>(nlmsg_data(nlh));
    memset(r, 0, sizeof(*r));
    r->idiag_family = (u8)tw->tw_family;
    fill_id(&r->id, tw->tw_sport, tw->tw_dport, tw->tw_rcv_saddr, tw->tw_daddr, tw->tw_bound_dev_if, tw);
    r->idiag_state = tw->tw_substate;
    r->idiag_timer = 3;
    r->idiag_expires = timer_ms(tw->tw_timer.expires);
    nlmsg_end(skb, nlh);
    return 0;
}

int inet_req_diag_fill(struct sock *sk, struct request_sock *req, struct sk_buff *skb, u32 portid, u32 seq, u16 flags,
                       const struct nlmsghdr *unlh)
{
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(struct inet_diag_msg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *r = static_cast<struct inet_diag_msg *>(nlmsg_data(nlh));
    memset(r, 0, sizeof(*r));
    r->idiag_family = (u8)sk->sk_family;
    fill_id(&r->id, htons(req->loc_port), req->rmt_port, req->loc_addr, req->rmt_addr, sk->sk_bound_dev_if, req);
    r->idiag_state = TCP_SYN_RECV;
    r->idiag_timer = 1;
    r->idiag_retrans = req->num_retrans;
    r->idiag_expires = timer_ms(req->rsk_timer.expires);
    nlmsg_end(skb, nlh);
    return 0;
}

void tcp_diag_get_info(struct sock *sk, struct inet_diag_msg *r, void *info)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN) {
        r->idiag_rqueue = sk->sk_ack_backlog;
        r->idiag_wqueue = sk->sk_max_ack_backlog;
    } else {
        int rq = (int)(tp->rcv_nxt - tp->copied_seq);
        r->idiag_rqueue = rq > 0 ? (u32)rq : 0;
        r->idiag_wqueue = tp->write_seq - tp->snd_una;
    }
    if (info)
        tcp_get_info(sk, static_cast<struct tcp_conn_info *>(info));
}

// The walk over the TCP tables, resumable: args[0] phase, args[1]
// bucket, args[2] position in the bucket.
void inet_diag_dump_icsk(struct inet_hashinfo *h, struct sk_buff *skb, struct netlink_callback *cb,
                         const struct inet_diag_req_v2 *r, const struct nlattr *bc)
{
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    int s_i = (int)cb->args[1], s_num = (int)cb->args[2];
    if (cb->args[0] == 0) {
        if (r->idiag_states & ((1 << TCP_LISTEN) | (1 << TCP_SYN_RECV))) {
            for (int i = s_i; i < INET_LHTABLE_SIZE; i++) {
                struct inet_listen_hashbucket *ilb = &h->listening_hash[i];
                int num = 0;
                tcp_bh_guard g(ilb->lock);
                struct sock *sk;
                struct hlist_nulls_node *node;
                hlist_nulls_for_each_entry(sk, node, &ilb->head, sk_nulls_node) {
                    struct inet_sock *inet = inet_sk(sk);
                    if (num < s_num) {
                        num++;
                        continue;
                    }
                    bool skip = (r->sdiag_family && r->sdiag_family != sk->sk_family) ||
                                (r->id.idiag_sport != inet->inet_sport && r->id.idiag_sport);
                    if (!skip && (r->idiag_states & (1 << TCP_LISTEN)) && !r->id.idiag_dport &&
                        inet_diag_bc_sk(bc, sk) &&
                        inet_sk_diag_fill(sk, inet_csk(sk), skb, r, portid, seq, NLM_F_MULTI, cb->nlh) < 0) {
                        cb->args[1] = i;
                        cb->args[2] = num;
                        return;
                    }
                    if (!skip && (r->idiag_states & (1 << TCP_SYN_RECV))) {
                        struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
                        spin_lock(&queue->syn_wait_lock);
                        struct listen_sock *lopt = queue->listen_opt;
                        for (u32 slot = 0; lopt && slot < lopt->nr_table_entries; slot++) {
                            for (struct request_sock *req = lopt->syn_table[slot]; req; req = req->dl_next) {
                                if (r->id.idiag_dport != req->rmt_port && r->id.idiag_dport)
                                    continue;
                                (void)inet_req_diag_fill(sk, req, skb, portid, seq, NLM_F_MULTI, cb->nlh);
                            }
                        }
                        spin_unlock(&queue->syn_wait_lock);
                    }
                    num++;
                }
                s_num = 0;
            }
        }
        cb->args[0] = 1;
        s_i = 0;
        s_num = 0;
    }
    if (!(r->idiag_states & ~((1u << TCP_LISTEN) | (1u << TCP_SYN_RECV))))
        return;
    for (unsigned int i = (unsigned)s_i; i <= h->ehash_mask; i++) {
        struct inet_ehash_bucket *head = &h->ehash[i];
        if (hlist_nulls_empty(&head->chain))
            continue;
        int num = 0;
        tcp_bh_guard g(*inet_ehash_lockp(h, i));
        struct sock *sk;
        struct hlist_nulls_node *node;
        hlist_nulls_for_each_entry(sk, node, &head->chain, sk_nulls_node) {
            if (sk->sk_state == TCP_TIME_WAIT) {
                struct inet_timewait_sock *tw = inet_twsk(sk);
                if (num < s_num) {
                    num++;
                    continue;
                }
                num++;
                if (!(r->idiag_states & (1u << tw->tw_substate)))
                    continue;
                if (r->sdiag_family && r->sdiag_family != tw->tw_family)
                    continue;
                if ((r->id.idiag_sport != tw->tw_sport && r->id.idiag_sport) ||
                    (r->id.idiag_dport != tw->tw_dport && r->id.idiag_dport))
                    continue;
                if (bc) {
                    struct inet_diag_entry entry = {tw->tw_rcv_saddr, tw->tw_daddr, tw->tw_num, ntohs(tw->tw_dport),
                                                    tw->tw_family, 0};
                    if (!inet_diag_bc_run(bc, &entry))
                        continue;
                }
                if (inet_twsk_diag_fill(tw, skb, portid, seq, NLM_F_MULTI, cb->nlh) < 0) {
                    cb->args[1] = i;
                    cb->args[2] = num - 1;
                    return;
                }
                continue;
            }
            struct inet_sock *inet = inet_sk(sk);
            if (num < s_num) {
                num++;
                continue;
            }
            num++;
            if (!(r->idiag_states & (1u << sk->sk_state)))
                continue;
            if (r->sdiag_family && r->sdiag_family != sk->sk_family)
                continue;
            if ((r->id.idiag_sport != inet->inet_sport && r->id.idiag_sport) ||
                (r->id.idiag_dport != inet->inet_dport && r->id.idiag_dport))
                continue;
            if (!inet_diag_bc_sk(bc, sk))
                continue;
            if (inet_sk_diag_fill(sk, inet_csk(sk), skb, r, portid, seq, NLM_F_MULTI, cb->nlh) < 0) {
                cb->args[1] = i;
                cb->args[2] = num - 1;
                return;
            }
        }
        s_num = 0;
    }
    cb->args[1] = (long)h->ehash_mask + 1;
    cb->args[2] = 0;
}

void tcp_diag_dump(struct sk_buff *skb, struct netlink_callback *cb, const struct inet_diag_req_v2 *r,
                   const struct nlattr *bc)
{
    inet_diag_dump_icsk(&tcp_hashinfo, skb, cb, r, bc);
}

int inet_diag_dump_one_icsk(struct inet_hashinfo *h, struct sk_buff *in_skb, const struct nlmsghdr *nlh,
                            const struct inet_diag_req_v2 *req)
{
    if (req->sdiag_family != AF_INET)
        return -EINVAL;
    struct inet_timewait_sock *tw = nullptr;
    struct sock *sk = __inet_lookup_established(&init_net, h, req->id.idiag_dst[0], req->id.idiag_dport,
                                                req->id.idiag_src[0], ntohs(req->id.idiag_sport),
                                                (int)req->id.idiag_if);
    if (sk && sk->sk_state == TCP_TIME_WAIT) {
        tw = inet_twsk(sk);
        sk = nullptr;
    }
    if (!sk && !tw)
        sk = __inet_lookup_listener(&init_net, h, req->id.idiag_dst[0], req->id.idiag_dport, req->id.idiag_src[0],
                                    ntohs(req->id.idiag_sport), (int)req->id.idiag_if);
    if (!sk && !tw)
        return -ENOENT;
    int err = 0;
    const void *obj = sk ? static_cast<const void *>(sk) : static_cast<const void *>(tw);
    if ((req->id.idiag_cookie[0] != ~0u || req->id.idiag_cookie[1] != ~0u) &&
        (req->id.idiag_cookie[0] != (u32)reinterpret_cast<unsigned long>(obj) || req->id.idiag_cookie[1] != 0))
        err = -ESTALE;
    struct sk_buff *rep = err ? nullptr : nlmsg_new(416, GFP_KERNEL);
    if (!err && !rep)
        err = -ENOMEM;
    if (!err) {
        u32 portid = NETLINK_CB(in_skb).portid;
        err = sk ? inet_sk_diag_fill(sk, inet_csk(sk), rep, req, portid, nlh->nlmsg_seq, 0, nlh)
                 : inet_twsk_diag_fill(tw, rep, portid, nlh->nlmsg_seq, 0, nlh);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(rep);
        } else {
            err = netlink_unicast(sock_diag_nlsk(), rep, portid, 1);
            if (err > 0)
                err = 0;
        }
    }
    if (sk)
        sock_put(sk);
    if (tw)
        inet_twsk_put(tw);
    return err;
}

int tcp_diag_dump_one(struct sk_buff *in_skb, const struct nlmsghdr *nlh, const struct inet_diag_req_v2 *req)
{
    return inet_diag_dump_one_icsk(&tcp_hashinfo, in_skb, nlh, req);
}

const struct inet_diag_handler_entry tcp_diag_handler = {
    .dump = tcp_diag_dump,
    .dump_one = tcp_diag_dump_one,
    .idiag_get_info = tcp_diag_get_info,
    .idiag_type = IPPROTO_TCP,
};

const struct nlattr *request_bytecode(const struct nlmsghdr *nlh, int hdrlen)
{
    if (nlmsg_attrlen(nlh, hdrlen) <= 0)
        return nullptr;
    return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), INET_DIAG_REQ_BYTECODE);
}

int inet_diag_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *r = static_cast<const struct inet_diag_req_v2 *>(nlmsg_data(cb->nlh));
    const struct nlattr *bc = request_bytecode(cb->nlh, sizeof(*r));
    vx::mutex_guard g(inet_diag_table_mutex);
    const struct inet_diag_handler_entry *h = inet_diag_table[r->sdiag_protocol];
    if (!h)
        return -ENOENT;
    h->dump(skb, cb, r, bc);
    return (int)skb->len;
}

// Requests of the older form name the protocol by message type.
int inet_diag_dump_compat(struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *rc = static_cast<const struct inet_diag_req *>(nlmsg_data(cb->nlh));
    struct inet_diag_req_v2 req = {};
    req.sdiag_family = AF_UNSPEC;
    req.sdiag_protocol = cb->nlh->nlmsg_type == TCPDIAG_GETSOCK ? IPPROTO_TCP : cb->nlh->nlmsg_type == DCCPDIAG_GETSOCK ? 33 : 0;
    req.idiag_ext = rc->idiag_ext;
    req.idiag_states = rc->idiag_states;
    req.id = rc->id;
    const struct nlattr *bc = request_bytecode(cb->nlh, sizeof(*rc));
    vx::mutex_guard g(inet_diag_table_mutex);
    const struct inet_diag_handler_entry *h = inet_diag_table[req.sdiag_protocol];
    if (!h)
        return -ENOENT;
    h->dump(skb, cb, &req, bc);
    return (int)skb->len;
}

int check_bytecode(const struct nlmsghdr *nlh, int hdrlen)
{
    if (nlmsg_attrlen(nlh, hdrlen) <= 0)
        return 0;
    const struct nlattr *attr = request_bytecode(nlh, hdrlen);
    if (!attr || nla_len(attr) < (int)sizeof(struct inet_diag_bc_op) ||
        inet_diag_bc_audit(nla_data(attr), nla_len(attr)))
        return -EINVAL;
    return 0;
}

}  // namespace

extern "C" {

int inet_diag_register(const struct inet_diag_handler_entry *h)
{
    if (h->idiag_type >= IPPROTO_MAX)
        return -EINVAL;
    if (h->idiag_type >= IPPROTO_MAX)
        return -EINVAL;
    vx::mutex_guard g(inet_diag_table_mutex);
    if (inet_diag_table[h->idiag_type])
        return -EEXIST;
    inet_diag_table[h->idiag_type] = h;
    return 0;
}

void inet_diag_unregister(const struct inet_diag_handler_entry *h)
{
    vx::mutex_guard g(inet_diag_table_mutex);
    if (h->idiag_type < IPPROTO_MAX)
        inet_diag_table[h->idiag_type] = nullptr;
}

int inet_diag_handler_dump(struct sk_buff *skb, struct nlmsghdr *h)
{
    int hdrlen = sizeof(struct inet_diag_req_v2);
    if (nlmsg_len(h) < hdrlen)
        return -EINVAL;
    if (h->nlmsg_flags & NLM_F_DUMP) {
        int err = check_bytecode(h, hdrlen);
        if (err)
            return err;
        struct netlink_dump_control c = {.dump = inet_diag_dump};
        return __netlink_dump_start(sock_diag_nlsk(), skb, h, &c);
    }
    auto *req = static_cast<const struct inet_diag_req_v2 *>(nlmsg_data(h));
    vx::mutex_guard g(inet_diag_table_mutex);
    const struct inet_diag_handler_entry *handler = inet_diag_table[req->sdiag_protocol];
    if (!handler)
        return -ENOENT;
    return handler->dump_one(skb, h, req);
}

int inet_diag_rcv_msg_compat(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    int hdrlen = sizeof(struct inet_diag_req);
    if (nlh->nlmsg_type >= 24 || nlmsg_len(nlh) < hdrlen)
        return -EINVAL;
    if (nlh->nlmsg_flags & NLM_F_DUMP) {
        int err = check_bytecode(nlh, hdrlen);
        if (err)
            return err;
        struct netlink_dump_control c = {.dump = inet_diag_dump_compat};
        return __netlink_dump_start(sock_diag_nlsk(), skb, nlh, &c);
    }
    auto *rc = static_cast<const struct inet_diag_req *>(nlmsg_data(nlh));
    struct inet_diag_req_v2 req = {};
    req.sdiag_family = rc->idiag_family;
    req.sdiag_protocol = nlh->nlmsg_type == TCPDIAG_GETSOCK ? IPPROTO_TCP : 33;
    req.idiag_ext = rc->idiag_ext;
    req.idiag_states = rc->idiag_states;
    req.id = rc->id;
    vx::mutex_guard g(inet_diag_table_mutex);
    const struct inet_diag_handler_entry *handler = inet_diag_table[req.sdiag_protocol];
    if (!handler)
        return -ENOENT;
    return handler->dump_one(skb, nlh, &req);
}

}  // extern "C"

extern "C" int tcp_diag_init(void) { return inet_diag_register(&tcp_diag_handler); }
extern "C" void tcp_diag_exit(void) { inet_diag_unregister(&tcp_diag_handler); }

// The socket-diagnostics dispatcher hands this back end family 2 and the
// older TCP/DCCP request types.
#include <net/sock_diag.h>
namespace {
const struct sock_diag_handler inet_diag_handler = {
    .family = AF_INET,
    .dump = inet_diag_handler_dump,
};

const struct sock_diag_handler inet6_diag_handler = {
    .family = 10,  // the IPv6 family: its sockets are dumped by the same tables
    .dump = inet_diag_handler_dump,
};

int __init tcp_diag_init_call(void) { return tcp_diag_init(); }

}  // namespace

extern "C" int __init inet_diag_init(void)
{
    inet_diag_table = static_cast<const struct inet_diag_handler_entry **>(
        kzalloc(IPPROTO_MAX * sizeof(*inet_diag_table), GFP_KERNEL));
    if (!inet_diag_table)
        return -ENOMEM;
    int err = sock_diag_register(&inet_diag_handler);
    if (err)
        goto out_free;
    err = sock_diag_register(&inet6_diag_handler);
    if (err)
        goto out_free_inet;
    sock_diag_register_inet_compat(inet_diag_rcv_msg_compat);
    return 0;
out_free_inet:
    sock_diag_unregister(&inet_diag_handler);
out_free:
    kfree(inet_diag_table);
    inet_diag_table = nullptr;
    return err;
}

extern "C" void inet_diag_exit(void)
{
    sock_diag_unregister(&inet6_diag_handler);
    sock_diag_unregister(&inet_diag_handler);
    sock_diag_unregister_inet_compat(inet_diag_rcv_msg_compat);
    kfree(inet_diag_table);
    inet_diag_table = nullptr;
}

device_initcall(inet_diag_init);
// TCP's back end follows the table it registers in (same level, later in
// this file).
device_initcall(tcp_diag_init_call);
