// Socket diagnostics of connection socks: requests over the socket
// diagnostics family answered by the back end of the IP protocol (TCP
// here), dumps over the connection hash tables with a state mask, port
// filters and a checked filter program, and exact lookups.
#include "ipv4_internal.h"

#include <net/inet_diag.h>
#include <net/ipv6.h>
#include <net/netlink.h>
#include <net/sock_diag.h>
#include <net/tcp.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/mutex.h>
#include <vexlo/slab.h>

extern "C" unsigned long sock_i_ino(struct sock *sk);
extern "C" struct sock *sock_diag_nlsk(void);

namespace {

DEFINE_MUTEX(inet_diag_table_mutex);
const struct inet_diag_handler_entry **inet_diag_table;

// The back end of a protocol, asked for as a module when none is there.
// The table stays locked while the guard lives, so the back end cannot be
// taken away while a request uses it; none when there is still no back
// end.
class handler_guard {
  public:
    explicit handler_guard(u8 proto)
    {
        if (!READ_ONCE(inet_diag_table[proto]))
            request_module("net-pf-%d-proto-%d-type-%d-%d", PF_NETLINK, NETLINK_SOCK_DIAG, AF_INET, proto);
        mutex_lock(&inet_diag_table_mutex);
        h_ = inet_diag_table[proto];
    }
    ~handler_guard() { mutex_unlock(&inet_diag_table_mutex); }
    handler_guard(const handler_guard &) = delete;
    handler_guard &operator=(const handler_guard &) = delete;
    const struct inet_diag_handler_entry *get() const { return h_; }

  private:
    const struct inet_diag_handler_entry *h_;
};

// Milliseconds until a timer fires, rounded up; 0 when it is already due.
u32 timer_ms(unsigned long expires)
{
    long d = (long)(expires - jiffies);
    return d > 0 ? (u32)((d * 1000 + HZ - 1) / HZ) : 0;
}

// Whether the first bits of two addresses (words in network order) agree:
// whole words first, then the leading bits of the next one.
bool bitstring_match(const u32 *a1, const u32 *a2, int bits)
{
    const int words = bits >> 5;
    bits &= 0x1f;
    if (words && memcmp(a1, a2, (size_t)words << 2))
        return false;
    if (bits) {
        const u32 mask = htonl(~0u << (32 - bits));
        if ((a1[words] ^ a2[words]) & mask)
            return false;
    }
    return true;
}

bool is_v4_mapped(const u32 *a) { return a[0] == 0 && a[1] == 0 && a[2] == htonl(0x0000ffff); }

// Whether a jump of cc bytes from the start of a program lands on an
// operation: walking by yes steps must reach it exactly.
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
    case AF_INET6:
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

void fill_id(struct inet_diag_sockid *id, u16 sport, u16 dport, int family, const u32 *src, const u32 *dst, int dif)
{
    memset(id, 0, sizeof(*id));
    id->idiag_sport = sport;
    id->idiag_dport = dport;
    if (family == AF_INET6) {
        memcpy(id->idiag_src, src, sizeof(id->idiag_src));
        memcpy(id->idiag_dst, dst, sizeof(id->idiag_dst));
    } else {
        id->idiag_src[0] = src[0];
        id->idiag_dst[0] = dst[0];
    }
    id->idiag_if = (u32)dif;
}

struct nlmsghdr *put_msg(struct sk_buff *skb, u32 portid, u32 seq, u16 flags, const struct nlmsghdr *unlh,
                         struct inet_diag_msg **r)
{
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(struct inet_diag_msg), flags);
    if (nlh) {
        *r = static_cast<struct inet_diag_msg *>(nlmsg_data(nlh));
        memset(*r, 0, sizeof(**r));
    }
    return nlh;
}

int inet_twsk_diag_fill(struct inet_timewait_sock *tw, struct sk_buff *skb, u32 portid, u32 seq, u16 flags,
                        const struct nlmsghdr *unlh)
{
    struct inet_diag_msg *r;
    struct nlmsghdr *nlh = put_msg(skb, portid, seq, flags, unlh, &r);
    if (!nlh)
        return -EMSGSIZE;
    r->idiag_family = (u8)tw->tw_family;
    if (tw->tw_family == AF_INET6)
        fill_id(&r->id, tw->tw_sport, tw->tw_dport, AF_INET6, tw->__tw_common.skc_v6_rcv_saddr,
                tw->__tw_common.skc_v6_daddr, tw->tw_bound_dev_if);
    else
        fill_id(&r->id, tw->tw_sport, tw->tw_dport, AF_INET, &tw->tw_rcv_saddr, &tw->tw_daddr, tw->tw_bound_dev_if);
    // The remnant keeps the cookie of the connection it stands for.
    sock_diag_save_cookie(reinterpret_cast<struct sock *>(tw), r->id.idiag_cookie);
    r->idiag_state = tw->tw_substate;
    r->idiag_timer = 3;
    r->idiag_expires = timer_ms(tw->tw_timer.expires);
    nlmsg_end(skb, nlh);
    return 0;
}

int inet_req_diag_fill(struct request_sock *req, struct sk_buff *skb, u32 portid, u32 seq, u16 flags,
                       const struct nlmsghdr *unlh)
{
    struct inet_diag_msg *r;
    struct nlmsghdr *nlh = put_msg(skb, portid, seq, flags, unlh, &r);
    if (!nlh)
        return -EMSGSIZE;
    r->idiag_family = (u8)req->__req_common.skc_family;
    fill_id(&r->id, htons(req->loc_port), req->rmt_port, AF_INET, &req->loc_addr, &req->rmt_addr, req->ir_iif);
    sock_diag_save_cookie(reinterpret_cast<struct sock *>(req), r->id.idiag_cookie);
    r->idiag_state = TCP_SYN_RECV;
    r->idiag_timer = 1;
    r->idiag_retrans = req->num_retrans;
    r->idiag_expires = timer_ms(req->rsk_timer.expires);
    nlmsg_end(skb, nlh);
    return 0;
}

// A full sock, a remnant or a request, each in its own form.
int sk_diag_fill(struct sock *sk, struct sk_buff *skb, const struct inet_diag_req_v2 *r, u32 portid, u32 seq,
                 u16 flags, const struct nlmsghdr *unlh)
{
    if (sk->sk_state == TCP_TIME_WAIT)
        return inet_twsk_diag_fill(inet_twsk(sk), skb, portid, seq, flags, unlh);
    if (sk->sk_state == TCP_NEW_SYN_RECV)
        return inet_req_diag_fill(reinterpret_cast<struct request_sock *>(sk), skb, portid, seq, flags, unlh);
    return inet_sk_diag_fill(sk, inet_csk(sk), skb, r, portid, seq, flags, unlh);
}

// The pending requests of one listener, resumable: args[3] is the request
// table's index plus 1 (0 while the listener itself is still to be
// reported), args[4] the position in that chain. Called under the
// listening bucket's lock with bottom halves off.
int inet_diag_dump_reqs(struct sk_buff *skb, struct sock *sk, struct netlink_callback *cb,
                        const struct inet_diag_req_v2 *r, const struct nlattr *bc)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    const struct inet_sock *inet = inet_sk(sk);
    const u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    int err = 0;
    spin_lock(&queue->syn_wait_lock);
    struct listen_sock *lopt = queue->listen_opt;
    if (!lopt || !reqsk_queue_len(queue))
        goto out;
    {
        u32 s_j = (u32)cb->args[3];
        int s_reqnum = (int)cb->args[4];
        if (s_j > 0)
            s_j--;
        struct inet_diag_entry entry = {};
        entry.family = sk->sk_family;
        entry.sport = inet->inet_num;
        entry.userlocks = sk->sk_userlocks;
        for (u32 j = s_j; j < lopt->nr_table_entries; j++) {
            int reqnum = 0;
            for (struct request_sock *req = lopt->syn_table[j]; req; req = req->dl_next, reqnum++) {
                if (reqnum < s_reqnum)
                    continue;
                if (r->id.idiag_dport != req->rmt_port && r->id.idiag_dport)
                    continue;
                if (bc) {
                    entry.saddr = &req->loc_addr;
                    entry.daddr = &req->rmt_addr;
                    entry.dport = ntohs(req->rmt_port);
                    if (!inet_diag_bc_run(bc, &entry))
                        continue;
                }
                err = inet_req_diag_fill(req, skb, portid, seq, NLM_F_MULTI, cb->nlh);
                if (err < 0) {
                    cb->args[3] = j + 1;
                    cb->args[4] = reqnum;
                    goto out;
                }
            }
            s_reqnum = 0;
        }
    }
out:
    spin_unlock(&queue->syn_wait_lock);
    return err;
}

int tw_bc_accepts(const struct nlattr *bc, struct inet_timewait_sock *tw)
{
    if (!bc)
        return true;
    struct inet_diag_entry entry;
    entry.family = tw->tw_family;
    if (tw->tw_family == AF_INET6) {
        entry.saddr = tw->__tw_common.skc_v6_rcv_saddr;
        entry.daddr = tw->__tw_common.skc_v6_daddr;
    } else {
        entry.saddr = &tw->tw_rcv_saddr;
        entry.daddr = &tw->tw_daddr;
    }
    entry.sport = tw->tw_num;
    entry.dport = ntohs(tw->tw_dport);
    entry.userlocks = 0;
    return inet_diag_bc_run(bc, &entry);
}

}  // namespace

extern "C" {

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
            yes = !(entry->userlocks & SOCK_BINDPORT_LOCK);
            break;
        case INET_DIAG_BC_S_COND:
        case INET_DIAG_BC_D_COND: {
            const auto *cond = reinterpret_cast<const struct inet_diag_hostcond *>(op + 1);
            const bool src = op->code == INET_DIAG_BC_S_COND;
            const int port = src ? entry->sport : entry->dport;
            const u32 *addr = src ? entry->saddr : entry->daddr;
            if (cond->port != -1 && cond->port != port) {
                yes = false;
                break;
            }
            // An IPv4 condition also covers an IPv6 sock's mapped address.
            if (cond->family == AF_INET && entry->family == AF_INET6 && is_v4_mapped(addr)) {
                yes = bitstring_match(addr + 3, cond->addr, cond->prefix_len);
                break;
            }
            if (cond->family != AF_UNSPEC && cond->family != entry->family) {
                yes = false;
                break;
            }
            if (cond->prefix_len == 0)
                break;
            yes = bitstring_match(addr, cond->addr, cond->prefix_len);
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
    struct inet_diag_entry entry;
    entry.family = sk->sk_family;
    if (sk->sk_family == AF_INET6) {
        entry.saddr = sk->sk_v6_rcv_saddr;
        entry.daddr = sk->sk_v6_daddr;
    } else {
        entry.saddr = &inet->inet_rcv_saddr;
        entry.daddr = &inet->inet_daddr;
    }
    entry.sport = inet->inet_num;
    entry.dport = ntohs(inet->inet_dport);
    entry.userlocks = sk->sk_userlocks;
    return inet_diag_bc_run(bc, &entry);
}

int inet_sk_diag_fill(struct sock *sk, struct inet_connection_sock *icsk, struct sk_buff *skb,
                      const struct inet_diag_req_v2 *req, u32 portid, u32 seq, u16 nlmsg_flags,
                      const struct nlmsghdr *unlh)
{
    const struct inet_sock *inet = inet_sk(sk);
    const struct inet_diag_handler_entry *handler = inet_diag_table[req->sdiag_protocol];
    struct inet_diag_msg *r;
    struct nlmsghdr *nlh = put_msg(skb, portid, seq, nlmsg_flags, unlh, &r);
    if (!nlh)
        return -EMSGSIZE;
    r->idiag_family = (u8)sk->sk_family;
    if (sk->sk_family == AF_INET6)
        fill_id(&r->id, inet->inet_sport, inet->inet_dport, AF_INET6, sk->sk_v6_rcv_saddr, sk->sk_v6_daddr,
                sk->sk_bound_dev_if);
    else
        fill_id(&r->id, inet->inet_sport, inet->inet_dport, AF_INET, &inet->inet_rcv_saddr, &inet->inet_daddr,
                sk->sk_bound_dev_if);
    sock_diag_save_cookie(sk, r->id.idiag_cookie);
    r->idiag_state = sk->sk_state;
    struct tcp_conn_info *info = nullptr;
    const u8 ext = req->idiag_ext;
    if (nla_put(skb, INET_DIAG_SHUTDOWN, 1, &sk->sk_shutdown))
        goto errout;
    if ((ext & (1 << (INET_DIAG_TOS - 1))) && nla_put(skb, INET_DIAG_TOS, 1, &inet_sk(sk)->tos))
        goto errout;
    r->idiag_uid = sock_i_uid(sk);
    r->idiag_inode = (u32)sock_i_ino(sk);
    if (ext & (1 << (INET_DIAG_MEMINFO - 1))) {
        struct inet_diag_meminfo minfo = {(u32)sk_rmem_alloc_get(sk), (u32)sk->sk_wmem_queued,
                                          (u32)sk->sk_forward_alloc, (u32)sk_wmem_alloc_get(sk)};
        if (nla_put(skb, INET_DIAG_MEMINFO, sizeof(minfo), &minfo))
            goto errout;
    }
    if ((ext & (1 << (INET_DIAG_SKMEMINFO - 1))) && sock_diag_put_meminfo(sk, skb, INET_DIAG_SKMEMINFO))
        goto errout;
    if (!icsk) {
        if (handler && handler->idiag_get_info)
            handler->idiag_get_info(sk, r, nullptr);
        goto out;
    }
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
    if (handler && handler->idiag_get_info)
        handler->idiag_get_info(sk, r, info);
    if (sk->sk_state < TCP_TIME_WAIT && icsk->icsk_ca_ops && icsk->icsk_ca_ops->get_info) {
        // What the congestion control reports of itself, under the
        // attribute type it names.
        u64 buf[8];
        int attr = INET_DIAG_NONE;
        size_t sz = icsk->icsk_ca_ops->get_info(sk, ext, &attr, buf);
        if (sz > sizeof(buf))
            sz = sizeof(buf);
        if (sz && attr != INET_DIAG_NONE && nla_put(skb, attr, (int)sz, buf))
            goto errout;
    }
out:
    nlmsg_end(skb, nlh);
    return 0;
errout:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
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

// The walk over a protocol's tables, resumable: args[0] phase (0
// listeners, 1 established table), args[1] bucket, args[2] position in
// the bucket, args[3] and args[4] the place in a listener's requests.
void inet_diag_dump_icsk(struct inet_hashinfo *h, struct sk_buff *skb, struct netlink_callback *cb,
                         const struct inet_diag_req_v2 *r, const struct nlattr *bc)
{
    const u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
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
                    if ((r->sdiag_family && r->sdiag_family != sk->sk_family) ||
                        (r->id.idiag_sport != inet->inet_sport && r->id.idiag_sport)) {
                        num++;
                        continue;
                    }
                    if ((r->idiag_states & (1 << TCP_LISTEN)) && !r->id.idiag_dport && !cb->args[3] &&
                        inet_diag_bc_sk(bc, sk) &&
                        inet_sk_diag_fill(sk, inet_csk(sk), skb, r, portid, seq, NLM_F_MULTI, cb->nlh) < 0) {
                        cb->args[1] = i;
                        cb->args[2] = num;
                        return;
                    }
                    if (r->idiag_states & (1 << TCP_SYN_RECV)) {
                        // The listener is out: a pause inside its
                        // requests must not report it again.
                        if (!cb->args[3])
                            cb->args[3] = 1;
                        if (inet_diag_dump_reqs(skb, sk, cb, r, bc) < 0) {
                            cb->args[1] = i;
                            cb->args[2] = num;
                            return;
                        }
                    }
                    cb->args[3] = 0;
                    cb->args[4] = 0;
                    num++;
                }
                s_num = 0;
            }
        }
        cb->args[0] = 1;
        cb->args[3] = 0;
        cb->args[4] = 0;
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
            if (num < s_num) {
                num++;
                continue;
            }
            num++;
            const bool tw = sk->sk_state == TCP_TIME_WAIT;
            const int state = tw ? inet_twsk(sk)->tw_substate : sk->sk_state;
            if (!(r->idiag_states & (1u << state)))
                continue;
            if (r->sdiag_family && r->sdiag_family != sk->sk_family)
                continue;
            // The port words sit in the common part: the same for a
            // remnant as for a full sock.
            if ((r->id.idiag_sport != htons(sk->sk_num) && r->id.idiag_sport) ||
                (r->id.idiag_dport != sk->sk_dport && r->id.idiag_dport))
                continue;
            if (tw ? !tw_bc_accepts(bc, inet_twsk(sk)) : !inet_diag_bc_sk(bc, sk))
                continue;
            if (sk_diag_fill(sk, skb, r, portid, seq, NLM_F_MULTI, cb->nlh) < 0) {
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

int inet_diag_dump_one_icsk(struct inet_hashinfo *h, struct sk_buff *in_skb, const struct nlmsghdr *nlh,
                            const struct inet_diag_req_v2 *req)
{
    struct net *net = &init_net;
    struct sock *sk;
    if (req->sdiag_family == AF_INET) {
        local_bh_disable();
        sk = __inet_lookup_established(net, h, req->id.idiag_dst[0], req->id.idiag_dport, req->id.idiag_src[0],
                                       ntohs(req->id.idiag_sport), (int)req->id.idiag_if);
        if (!sk)
            sk = __inet_lookup_listener(net, h, req->id.idiag_dst[0], req->id.idiag_dport, req->id.idiag_src[0],
                                        ntohs(req->id.idiag_sport), (int)req->id.idiag_if);
        local_bh_enable();
    } else if (req->sdiag_family == AF_INET6) {
        sk = inet6_lookup(net, h, reinterpret_cast<const struct in6_addr *>(req->id.idiag_dst), req->id.idiag_dport,
                          reinterpret_cast<const struct in6_addr *>(req->id.idiag_src), req->id.idiag_sport,
                          (int)req->id.idiag_if);
    } else {
        return -EINVAL;
    }
    if (!sk)
        return -ENOENT;
    int err = sock_diag_check_cookie(sk, req->id.idiag_cookie);
    struct sk_buff *rep = nullptr;
    if (!err) {
        rep = nlmsg_new(416, GFP_KERNEL);
        if (!rep)
            err = -ENOMEM;
    }
    if (!err) {
        const u32 portid = NETLINK_CB(in_skb).portid;
        err = sk_diag_fill(sk, rep, req, portid, nlh->nlmsg_seq, 0, nlh);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(rep);
        } else {
            err = netlink_unicast(sock_diag_nlsk(), rep, portid, MSG_DONTWAIT);
            if (err > 0)
                err = 0;
        }
    }
    sock_gen_put(sk);
    return err;
}

}  // extern "C"

namespace {

void tcp_diag_dump(struct sk_buff *skb, struct netlink_callback *cb, const struct inet_diag_req_v2 *r,
                   const struct nlattr *bc)
{
    inet_diag_dump_icsk(&tcp_hashinfo, skb, cb, r, bc);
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
    handler_guard h(r->sdiag_protocol);
    if (!h.get())
        return -ENOENT;
    h.get()->dump(skb, cb, r, bc);
    return (int)skb->len;
}

// Requests of the older form name the protocol by message type.
u8 compat_protocol(const struct nlmsghdr *nlh)
{
    return nlh->nlmsg_type == TCPDIAG_GETSOCK ? IPPROTO_TCP : nlh->nlmsg_type == DCCPDIAG_GETSOCK ? 33 : 0;
}

int inet_diag_dump_compat(struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *rc = static_cast<const struct inet_diag_req *>(nlmsg_data(cb->nlh));
    struct inet_diag_req_v2 req = {};
    req.sdiag_family = AF_UNSPEC;
    req.sdiag_protocol = compat_protocol(cb->nlh);
    req.idiag_ext = rc->idiag_ext;
    req.idiag_states = rc->idiag_states;
    req.id = rc->id;
    const struct nlattr *bc = request_bytecode(cb->nlh, sizeof(*rc));
    handler_guard h(req.sdiag_protocol);
    if (!h.get())
        return -ENOENT;
    h.get()->dump(skb, cb, &req, bc);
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
    handler_guard handler(req->sdiag_protocol);
    if (!handler.get())
        return -ENOENT;
    return handler.get()->dump_one(skb, h, req);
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
    req.sdiag_protocol = compat_protocol(nlh);
    req.idiag_ext = rc->idiag_ext;
    req.idiag_states = rc->idiag_states;
    req.id = rc->id;
    handler_guard handler(req.sdiag_protocol);
    if (!handler.get())
        return -ENOENT;
    return handler.get()->dump_one(skb, nlh, &req);
}

}  // extern "C"

extern "C" int tcp_diag_init(void) { return inet_diag_register(&tcp_diag_handler); }
extern "C" void tcp_diag_exit(void) { inet_diag_unregister(&tcp_diag_handler); }

// The socket-diagnostics dispatcher hands this back end families 2 and
// 10 and the older TCP/DCCP request types.
namespace {
const struct sock_diag_handler inet_diag_handler = {
    .family = AF_INET,
    .dump = inet_diag_handler_dump,
};

const struct sock_diag_handler inet6_diag_handler = {
    .family = AF_INET6,  // its sockets are dumped by the same tables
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
