/* Kernel-made netlink sockets in in-kernel test cases: a request to the
 * kernel and the first reply waiting. */
#pragma once

#include <net/sock.h>
#include <vexlo/netlink.h>

static inline int nl_send(struct socket *sock, void *buf, size_t len)
{
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    struct msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    struct kvec iov = {buf, len};
    return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

// The error of the next acknowledgement, 1 for any other message, or the
// receive error (-EAGAIN when nothing is queued).
static inline int nl_recv(struct socket *sock, void *buf, size_t len)
{
    struct msghdr msg = {};
    struct kvec iov = {buf, len};
    int n = kernel_recvmsg(sock, &msg, &iov, 1, len, MSG_DONTWAIT);
    if (n < 0)
        return n;
    auto *nlh = static_cast<struct nlmsghdr *>(buf);
    if (nlh->nlmsg_type == NLMSG_ERROR)
        return static_cast<struct nlmsgerr *>(nlmsg_data(nlh))->error;
    return 1;
}
