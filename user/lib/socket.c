/* Socket-call wrappers. */
#include <errno.h>
#include <sys/socket.h>

static long check(long r)
{
    if (r < 0 && r >= -4095) {
        errno = (int)-r;
        return -1;
    }
    return r;
}
#define C(nr, a, b, c, d, e, f) check(__syscall(nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f), 0))

int socket(int f, int t, int p) { return C(__NR_socket, f, t, p, 0, 0, 0); }
int socketpair(int f, int t, int p, int sv[2]) { return C(__NR_socketpair, f, t, p, sv, 0, 0); }
int bind(int fd, const void *a, socklen_t l) { return C(__NR_bind, fd, a, l, 0, 0, 0); }
int connect(int fd, const void *a, socklen_t l) { return C(__NR_connect, fd, a, l, 0, 0, 0); }
int listen(int fd, int b) { return C(__NR_listen, fd, b, 0, 0, 0, 0); }
int accept(int fd, void *a, socklen_t *l) { return C(__NR_accept, fd, a, l, 0, 0, 0); }
int accept4(int fd, void *a, socklen_t *l, int fl) { return C(__NR_accept4, fd, a, l, fl, 0, 0); }
int getsockname(int fd, void *a, socklen_t *l) { return C(__NR_getsockname, fd, a, l, 0, 0, 0); }
int getpeername(int fd, void *a, socklen_t *l) { return C(__NR_getpeername, fd, a, l, 0, 0, 0); }
ssize_t send(int fd, const void *b, size_t n, int fl) { return C(__NR_send, fd, b, n, fl, 0, 0); }
ssize_t recv(int fd, void *b, size_t n, int fl) { return C(__NR_recv, fd, b, n, fl, 0, 0); }
ssize_t sendto(int fd, const void *b, size_t n, int fl, const void *a, socklen_t l)
{
    return C(__NR_sendto, fd, b, n, fl, a, l);
}
ssize_t recvfrom(int fd, void *b, size_t n, int fl, void *a, socklen_t *l)
{
    return C(__NR_recvfrom, fd, b, n, fl, a, l);
}
ssize_t sendmsg(int fd, const struct user_msghdr *m, int fl) { return C(__NR_sendmsg, fd, m, fl, 0, 0, 0); }
ssize_t recvmsg(int fd, struct user_msghdr *m, int fl) { return C(__NR_recvmsg, fd, m, fl, 0, 0, 0); }
int sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int fl) { return C(__NR_sendmmsg, fd, v, n, fl, 0, 0); }
int recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int fl, struct timespec *t)
{
    return C(__NR_recvmmsg, fd, v, n, fl, t, 0);
}
int shutdown(int fd, int how) { return C(__NR_shutdown, fd, how, 0, 0, 0, 0); }
int setsockopt(int fd, int lv, int nm, const void *v, socklen_t l) { return C(__NR_setsockopt, fd, lv, nm, v, l, 0); }
int getsockopt(int fd, int lv, int nm, void *v, socklen_t *l) { return C(__NR_getsockopt, fd, lv, nm, v, l, 0); }
int socketcall(int call, unsigned long *args) { return C(__NR_socketcall, call, args, 0, 0, 0, 0); }
