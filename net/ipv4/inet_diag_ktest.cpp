/* In-kernel cases of connection-sock diagnostics that a loopback test
 * cannot set up: filter programs against IPv6 and mapped addresses, and a
 * listener with many pending requests dumped over several small replies. */
#include "ipv4_internal.h"

#include <net/inet_diag.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/tcp.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// A filter program as the request carries it: one attribute.
struct program {
    struct nlattr a;
    u8 code[60];
};

program make_program(const u8 *code, int len)
{
    program p = {};
    p.a.nla_len = (u16)(NLA_HDRLEN + len);
    p.a.nla_type = INET_DIAG_REQ_BYTECODE;
    memcpy(p.code, code, (size_t)len);
    return p;
}

constexpr u32 be(u32 v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

// Operation header bytes: code, yes step, no step (16 bits, this
// machine's order).
#define OP(code, yes, no) (u8)(code), (u8)(yes), (u8)((no) & 0xff), (u8)((no) >> 8)
// Host condition: family, prefix length, port (32 bits), then the address.
#define COND(family, prefix, port)                                                                          \
    (u8)(family), (u8)(prefix), 0, 0, (u8)((port) & 0xff), (u8)(((port) >> 8) & 0xff), (u8)(((port) >> 16) & 0xff), \
        (u8)(((u32)(port) >> 24) & 0xff)
#define ADDR4(a, b, c, d) (u8)(a), (u8)(b), (u8)(c), (u8)(d)

}  // namespace

// The audit refuses what could run off the program or land inside an
// operand, and accepts the programs below.
KTEST(inet_diag, filter_audit)
{
    static const struct {
        u8 code[32];
        int len;
        int want;
    } cases[] = {
        {{OP(INET_DIAG_BC_NOP, 4, 0)}, 3, -EINVAL},                             // shorter than an operation
        {{OP(INET_DIAG_BC_NOP, 6, 0)}, 4, -EINVAL},                             // yes step not a multiple of 4
        {{OP(INET_DIAG_BC_S_COND, 12, 16), COND(7, 0, -1)}, 12, -EINVAL},        // unknown family
        {{OP(INET_DIAG_BC_S_COND, 16, 20), COND(2, 33, -1), ADDR4(10, 1, 2, 0)}, 16, -EINVAL},  // prefix 33
        {{OP(INET_DIAG_BC_S_COND, 12, 16), COND(0, 8, -1)}, 12, -EINVAL},        // any family with a prefix
        {{OP(INET_DIAG_BC_S_COND, 16, 20), COND(2, 24, -1)}, 12, -EINVAL},       // address cut off
        {{OP(INET_DIAG_BC_JMP, 4, 8), OP(INET_DIAG_BC_S_GE, 8, 12), OP(0, 0, 80)}, 12, -EINVAL},  // into an operand
        {{OP(INET_DIAG_BC_D_LE, 8, 12)}, 4, -EINVAL},                            // operand missing
        {{OP(42, 4, 8)}, 4, -EINVAL},                                            // unknown code
        {{OP(INET_DIAG_BC_JMP, 4, 16), OP(INET_DIAG_BC_S_GE, 8, 12), OP(0, 0, 80)}, 12, 0},  // 4 past the end
        {{OP(INET_DIAG_BC_S_COND, 16, 20), COND(2, 24, -1), ADDR4(10, 1, 2, 0)}, 16, 0},
        {{OP(INET_DIAG_BC_S_COND, 12, 16), COND(0, 0, -1)}, 12, 0},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, inet_diag_bc_audit(c.code, c.len), c.want);
}

// Address conditions compare the leading bits whole words first; an IPv4
// condition covers an IPv6 sock's mapped address; ports and the
// automatic-port test.
KTEST(inet_diag, filter_run)
{
    static const u8 in_10_1_2[] = {OP(INET_DIAG_BC_S_COND, 16, 20), COND(2, 24, -1), ADDR4(10, 1, 2, 0)};
    static const u8 any[] = {OP(INET_DIAG_BC_S_COND, 12, 16), COND(0, 0, -1)};
    static const u8 to_port_80[] = {OP(INET_DIAG_BC_D_COND, 12, 16), COND(0, 0, 80)};
    static const u8 in_v6_33[] = {OP(INET_DIAG_BC_S_COND, 28, 32), COND(10, 33, -1), ADDR4(0x20, 0x01, 0x0d, 0xb8),
                                  ADDR4(0x80, 0, 0, 0),           ADDR4(0, 0, 0, 0),    ADDR4(0, 0, 0, 0)};
    static const u8 auto_port[] = {OP(INET_DIAG_BC_AUTO, 4, 8)};
    static const u8 port_range[] = {OP(INET_DIAG_BC_S_GE, 8, 20), OP(0, 0, 1000), OP(INET_DIAG_BC_S_LE, 8, 12),
                                    OP(0, 0, 2000)};
    static const u32 v4_in[1] = {be(0x0a010203)}, v4_out[1] = {be(0x0a010303)};
    static const u32 mapped_in[4] = {0, 0, be(0xffff), be(0x0a010203)}, mapped_out[4] = {0, 0, be(0xffff), be(0x0a010303)};
    static const u32 v6_in[4] = {be(0x20010db8), be(0x80000000), 0, 1}, v6_out[4] = {be(0x20010db8), 0, 0, 1};
    static const struct {
        const u8 *code;
        int len;
        const u32 *saddr;
        u16 family, sport, dport, userlocks;
        bool want;
    } cases[] = {
        {in_10_1_2, 16, v4_in, AF_INET, 1, 2, 0, true},
        {in_10_1_2, 16, v4_out, AF_INET, 1, 2, 0, false},
        {in_10_1_2, 16, mapped_in, AF_INET6, 1, 2, 0, true},
        {in_10_1_2, 16, mapped_out, AF_INET6, 1, 2, 0, false},
        {in_10_1_2, 16, v6_in, AF_INET6, 1, 2, 0, false},
        {any, 12, v4_out, AF_INET, 1, 2, 0, true},
        {any, 12, v6_out, AF_INET6, 1, 2, 0, true},
        {to_port_80, 12, v4_in, AF_INET, 80, 80, 0, true},
        {to_port_80, 12, v4_in, AF_INET, 80, 81, 0, false},
        {in_v6_33, 28, v6_in, AF_INET6, 1, 2, 0, true},
        {in_v6_33, 28, v6_out, AF_INET6, 1, 2, 0, false},  // bit 33 differs
        {in_v6_33, 28, v4_in, AF_INET, 1, 2, 0, false},
        {auto_port, 4, v4_in, AF_INET, 1, 2, 0, true},
        {auto_port, 4, v4_in, AF_INET, 1, 2, SOCK_BINDPORT_LOCK, false},
        {port_range, 16, v4_in, AF_INET, 1500, 2, 0, true},
        {port_range, 16, v4_in, AF_INET, 999, 2, 0, false},
        {port_range, 16, v4_in, AF_INET, 2001, 2, 0, false},
    };
    static const u32 nowhere[4] = {};
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, inet_diag_bc_audit(c.code, c.len), 0);
        program p = make_program(c.code, c.len);
        struct inet_diag_entry e = {c.saddr, nowhere, c.sport, c.dport, c.family, c.userlocks};
        KT_EXPECT_EQ(t, inet_diag_bc_run(&p.a, &e), c.want);
    }
}

namespace {

constexpr u16 LISTEN_PORT = 7777;
constexpr int NREQ = 40;
constexpr u16 PEER_PORT0 = 20000;

// What the replies of one dump held: the listener's messages and, per
// pending request, how often it was reported.
struct dump_seen {
    int listener;
    int req[NREQ];
    int parts;
    int other;
};

void walk_part(struct sk_buff *out, dump_seen *seen)
{
    int len = (int)out->len;
    for (auto *nlh = reinterpret_cast<struct nlmsghdr *>(out->data); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
        const auto *m = static_cast<const struct inet_diag_msg *>(nlmsg_data(nlh));
        const u16 rport = ntohs(m->id.idiag_dport);
        if (m->idiag_state == TCP_LISTEN && ntohs(m->id.idiag_sport) == LISTEN_PORT)
            seen->listener++;
        else if (m->idiag_state == TCP_SYN_RECV && rport >= PEER_PORT0 && rport < PEER_PORT0 + NREQ)
            seen->req[rport - PEER_PORT0]++;
        else
            seen->other++;
    }
}

// Dumps the listeners of h into replies of room bytes each until a part
// adds nothing.
void dump_all(struct inet_hashinfo *h, const struct inet_diag_req_v2 *r, const struct nlattr *bc, unsigned int room,
              dump_seen *seen)
{
    struct nlmsghdr req_hdr = {};
    req_hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req_hdr.nlmsg_seq = 9;
    struct netlink_callback cb = {};
    cb.skb = alloc_skb(0, GFP_KERNEL);
    cb.nlh = &req_hdr;
    memset(seen, 0, sizeof(*seen));
    for (int part = 0; part < 100; part++) {
        struct sk_buff *out = alloc_skb(room, GFP_KERNEL);
        inet_diag_dump_icsk(h, out, &cb, r, bc);
        const bool empty = out->len == 0;
        walk_part(out, seen);
        kfree_skb(out);
        if (empty)
            break;
        seen->parts++;
    }
    kfree_skb(cb.skb);
}

}  // namespace

// A listener with many pending requests, dumped in small parts: the
// listener once and every request exactly once, the walk resuming inside
// the request table; a remote-port filter or a filter program picks
// requests, not the listener.
KTEST(inet_diag, requests_resume_across_parts)
{
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &tcp_prot);
    if (!sk) {
        KT_EXPECT_TRUE(t, sk != nullptr);
        return;
    }
    sock_init_data(nullptr, sk);
    tcp_prot.init(sk);
    struct inet_sock *inet = inet_sk(sk);
    inet->inet_num = LISTEN_PORT;
    inet->inet_sport = htons(LISTEN_PORT);
    inet->inet_rcv_saddr = inet->inet_saddr = htonl(0x7f000001);
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    KT_EXPECT_EQ(t, reqsk_queue_alloc(queue, 8), 0);
    sk->sk_state = TCP_LISTEN;

    // A private table holding only this listener.
    static struct inet_hashinfo hi;
    static struct inet_ehash_bucket ebucket;
    static spinlock_t elock;
    inet_hashinfo_init(&hi);
    INIT_HLIST_NULLS_HEAD(&ebucket.chain, 0);
    spin_lock_init(&elock);
    hi.ehash = &ebucket;
    hi.ehash_locks = &elock;
    hi.ehash_mask = 0;
    hi.ehash_locks_mask = 0;
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &hi.listening_hash[inet_lhashfn(LISTEN_PORT)].head);

    struct listen_sock *lopt = queue->listen_opt;
    for (int k = 0; k < NREQ; k++) {
        struct request_sock *req = inet_reqsk_alloc(sk);
        KT_EXPECT_TRUE(t, req != nullptr);
        if (!req)
            break;
        req->loc_addr = htonl(0x7f000001);
        req->loc_port = LISTEN_PORT;
        req->rmt_addr = htonl(0x7f000002 + (u32)(k & 1));
        req->rmt_port = htons((u16)(PEER_PORT0 + k));
        u32 slot = (u32)k % lopt->nr_table_entries;
        req->dl_next = lopt->syn_table[slot];
        lopt->syn_table[slot] = req;
        lopt->qlen_inc++;
    }

    // Remote address 127.0.0.2 only: the even requests.
    static const u8 from_dot2[] = {OP(INET_DIAG_BC_D_COND, 16, 20), COND(2, 32, -1), ADDR4(127, 0, 0, 2)};
    program even = make_program(from_dot2, sizeof(from_dot2));
    static const struct {
        u16 dport;  // remote-port filter, host order
        bool bytecode;
        int listener;
        int reqs;
    } rows[] = {
        {0, false, 1, NREQ},
        {PEER_PORT0 + 5, false, 0, 1},
        {0, true, 0, NREQ / 2},
    };
    for (const auto &row : rows) {
        struct inet_diag_req_v2 r = {};
        r.sdiag_family = AF_INET;
        r.sdiag_protocol = IPPROTO_TCP;
        r.idiag_states = (1u << TCP_LISTEN) | (1u << TCP_SYN_RECV);
        r.id.idiag_dport = htons(row.dport);
        dump_seen seen;
        dump_all(&hi, &r, row.bytecode ? &even.a : nullptr, 400, &seen);
        int once = 0, twice = 0;
        for (int k = 0; k < NREQ; k++) {
            once += seen.req[k] == 1;
            twice += seen.req[k] > 1;
        }
        KT_EXPECT_EQ(t, seen.listener, row.listener);
        KT_EXPECT_EQ(t, once, row.reqs);
        KT_EXPECT_EQ(t, twice, 0);
        KT_EXPECT_EQ(t, seen.other, 0);
        if (row.reqs == NREQ)
            KT_EXPECT_TRUE(t, seen.parts > 3);
        if (row.bytecode)
            KT_EXPECT_EQ(t, seen.req[0] + seen.req[1], 1);
    }

    for (u32 slot = 0; slot < lopt->nr_table_entries; slot++) {
        while (struct request_sock *req = lopt->syn_table[slot]) {
            lopt->syn_table[slot] = req->dl_next;
            reqsk_put(req);
        }
    }
    lopt->qlen_inc = 0;
    hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
    synchronize_rcu();
    sk->sk_state = TCP_CLOSE;
    reqsk_queue_destroy(queue);
    tcp_prot.destroy(sk);
    sock_put(sk);
}
