/* Kernel netlink sockets as the driver model's event broadcast uses them. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/errno.h>
#include <vexlo/types.h>

#define NETLINK_KOBJECT_UEVENT 15

struct sock;
struct net;

struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
};
#define NL_CFG_F_NONROOT_RECV (1 << 0)

__BEGIN_C
extern struct net init_net;
struct sock *__netlink_kernel_create(struct net *net, int unit, void *module,
                                     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_has_listeners(struct sock *sk, unsigned int group);
/* Sends one datagram to every socket of the group but those the filter
 * refuses; 0, -ESRCH without a receiver, -ENOBUFS when a queue was full. */
int netlink_broadcast_data(struct sock *ssk, const void *data, size_t len, u32 portid, u32 group,
                           gfp_t allocation, int (*filter)(struct sock *dsk, void *data),
                           void *filter_data);
__END_C
