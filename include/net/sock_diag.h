/* Socket diagnostics: requests on the diagnostics netlink protocol name an
 * address family and are handed to the handler that family registered. */
#pragma once

#include <vexlo/netlink.h>
#include <vexlo/types.h>

struct sock;
struct sk_buff;
struct nlmsghdr;

struct sock_diag_handler {
    u8 family;
    int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

#define SOCK_DIAG_COOKIE_NONE 0xffffffffu

/* The meminfo attribute's eight counters, in this order. */
enum {
    SK_MEMINFO_RMEM_ALLOC,
    SK_MEMINFO_RCVBUF,
    SK_MEMINFO_WMEM_ALLOC,
    SK_MEMINFO_SNDBUF,
    SK_MEMINFO_FWD_ALLOC,
    SK_MEMINFO_WMEM_QUEUED,
    SK_MEMINFO_OPTMEM,
    SK_MEMINFO_BACKLOG,
    SK_MEMINFO_VARS,
};

__BEGIN_C
[[nodiscard]] int sock_diag_register(const struct sock_diag_handler *h);
void sock_diag_unregister(const struct sock_diag_handler *h);
void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
[[nodiscard]] int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attr);
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype);
/* The namespace's diagnostics kernel socket, which answers the requests. */
struct sock *sock_diag_nlsk(void);
__END_C
