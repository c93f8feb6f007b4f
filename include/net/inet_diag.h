/* Socket diagnostics of connection socks: the per-protocol back ends, the
 * walks over the connection hash tables and the checked filter program,
 * for TCP and for modules that plug in their own protocol. */
#pragma once

#include <uapi/asm/inet_diag.h>
#include <vexlo/types.h>

struct sock;
struct sk_buff;
struct nlattr;
struct nlmsghdr;
struct netlink_callback;
struct inet_connection_sock;
struct inet_hashinfo;

/* One protocol's back end, indexed by its IP protocol number. */
struct inet_diag_handler_entry {
    void (*dump)(struct sk_buff *skb, struct netlink_callback *cb, const struct inet_diag_req_v2 *r,
                 const struct nlattr *bc);
    int (*dump_one)(struct sk_buff *in_skb, const struct nlmsghdr *nlh, const struct inet_diag_req_v2 *req);
    void (*idiag_get_info)(struct sock *sk, struct inet_diag_msg *r, void *info);
    u16 idiag_type;
};

/* What a filter program tests a socket or request as: its family, its
 * local and remote address words (one for IPv4, four for IPv6), its ports
 * in host order and the user lock bits. */
struct inet_diag_entry {
    const u32 *saddr;
    const u32 *daddr;
    u16 sport;
    u16 dport;
    u16 family;
    u16 userlocks;
};

__BEGIN_C
[[nodiscard]] int inet_diag_register(const struct inet_diag_handler_entry *h);
void inet_diag_unregister(const struct inet_diag_handler_entry *h);
int inet_diag_bc_audit(const void *bytecode, int bytecode_len);
bool inet_diag_bc_run(const struct nlattr *bc, const struct inet_diag_entry *entry);
bool inet_diag_bc_sk(const struct nlattr *bc, struct sock *sk);
int inet_sk_diag_fill(struct sock *sk, struct inet_connection_sock *icsk, struct sk_buff *skb,
                      const struct inet_diag_req_v2 *req, u32 portid, u32 seq, u16 nlmsg_flags,
                      const struct nlmsghdr *unlh);
void inet_diag_dump_icsk(struct inet_hashinfo *h, struct sk_buff *skb, struct netlink_callback *cb,
                         const struct inet_diag_req_v2 *r, const struct nlattr *bc);
int inet_diag_dump_one_icsk(struct inet_hashinfo *h, struct sk_buff *in_skb, const struct nlmsghdr *nlh,
                            const struct inet_diag_req_v2 *req);
__END_C
