#ifndef _SYS_SOCKET_H
#define _SYS_SOCKET_H
#include <unistd.h>
#include <uapi/asm/socket.h>
#include <uapi/asm/netlink.h>

#define msghdr user_msghdr

int socket(int family, int type, int protocol);
int socketpair(int family, int type, int protocol, int sv[2]);
int bind(int fd, const void *addr, socklen_t len);
int connect(int fd, const void *addr, socklen_t len);
int listen(int fd, int backlog);
int accept(int fd, void *addr, socklen_t *len);
int accept4(int fd, void *addr, socklen_t *len, int flags);
int getsockname(int fd, void *addr, socklen_t *len);
int getpeername(int fd, void *addr, socklen_t *len);
ssize_t send(int fd, const void *buf, size_t len, int flags);
ssize_t recv(int fd, void *buf, size_t len, int flags);
ssize_t sendto(int fd, const void *buf, size_t len, int flags, const void *addr, socklen_t alen);
ssize_t recvfrom(int fd, void *buf, size_t len, int flags, void *addr, socklen_t *alen);
ssize_t sendmsg(int fd, const struct user_msghdr *msg, int flags);
ssize_t recvmsg(int fd, struct user_msghdr *msg, int flags);
int sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags);
int recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags, struct timespec *t);
int shutdown(int fd, int how);
int setsockopt(int fd, int level, int name, const void *val, socklen_t len);
int getsockopt(int fd, int level, int name, void *val, socklen_t *len);
int socketcall(int call, unsigned long *args);
#endif
