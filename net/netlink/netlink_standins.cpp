// Kernel netlink sockets. Stand-in: sockets exist but no user socket can
// join a group yet, so nobody listens and broadcasts reach no one.
#include <vexlo/errno.h>
#include <net/net_namespace.h>
#include <vexlo/netlink.h>
#include <vexlo/err.h>
#include <vexlo/skbuff.h>

struct sock {
    int protocol;
    unsigned int groups;
};

namespace {
struct sock kernel_socks[4];
unsigned n_kernel_socks;
}  // namespace

extern "C" {

struct sock *__netlink_kernel_create(struct net *net, int unit, void *module,
                                     struct netlink_kernel_cfg *cfg)
{
    if (n_kernel_socks == sizeof(kernel_socks) / sizeof(kernel_socks[0]))
        return nullptr;
    struct sock *sk = &kernel_socks[n_kernel_socks++];
    sk->protocol = unit;
    sk->groups = cfg ? cfg->groups : 0;
    return sk;
}

void netlink_kernel_release(struct sock *sk) {}

int netlink_has_listeners(struct sock *sk, unsigned int group) { return 0; }

int netlink_broadcast_data(struct sock *ssk, const void *data, size_t len, u32 portid, u32 group,
                           gfp_t allocation, int (*filter)(struct sock *dsk, void *data),
                           void *filter_data)
{
    return -ESRCH;
}

}  // extern "C"

// Netlink sockets that user space opens: none can be opened yet, so no
// descriptor names one, and nothing is ever sent to one.
extern "C" struct sock *netlink_getsockbyfilp(struct file *filp)
{
    return static_cast<struct sock *>(ERR_PTR(-ENOTSOCK));
}

extern "C" void netlink_sendskb(struct sock *sk, struct sk_buff *skb) { kfree_skb(skb); }
