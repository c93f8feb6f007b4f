/* Sockets: the calls and their errors, the SOL_SOCKET options, UNIX
 * stream/datagram/sequenced-packet sockets in the file system and the
 * abstract name space, descriptor and credential passing, the in-flight
 * collector, /proc/net/unix and classic filters. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <tap.h>
#include <uapi/asm/epoll.h>
#include <unistd.h>

#include "util.h"

static int addr_un(struct sockaddr_un *a, const char *path, int abstract)
{
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    int n = (int)strlen(path);
    memcpy(a->sun_path + (abstract ? 1 : 0), path, n);
    return 2 + n + 1; /* the abstract lead byte or the path terminator */
}

static void test_call_errors(void)
{
    tap_ok(fails_with(socket(AF_UNIX, SOCK_STREAM | 0x100, 0), EINVAL), "socket: unknown type flag -> EINVAL");
    tap_ok(fails_with(socket(10 /* AF_INET6 */, SOCK_STREAM, 0), EAFNOSUPPORT), "socket: a family not built (AF_INET6) is not supported");
    tap_ok(fails_with(socket(AF_UNIX, 7, 0), ESOCKTNOSUPPORT), "socket: AF_UNIX type 7 -> ESOCKTNOSUPPORT");
    tap_ok(fails_with(socket(AF_UNIX, SOCK_STREAM, 3), EPROTONOSUPPORT), "socket: protocol 3 -> EPROTONOSUPPORT");
    tap_ok(fails_with(accept4(-1, 0, 0, 1), EINVAL), "accept4: bad flags before the descriptor");
    tap_ok(fails_with(bind(0, 0, 0), ENOTSOCK) || fails_with(bind(0, 0, 0), EBADF), "bind on a non-socket");
    tap_ok(fails_with(listen(999, 1), EBADF), "listen: closed descriptor -> EBADF");
    /* A bad buffer is reported before the descriptor is looked up. */
    tap_ok(fails_with(sendto(999, (void *)0x80000000, 4, 0, 0, 0), EFAULT), "sendto: bad buffer before EBADF");
    unsigned long args[3] = {AF_UNIX, SOCK_DGRAM, 0};
    tap_ok(fails_with(socketcall(0, args), EINVAL) && fails_with(socketcall(21, args), EINVAL),
           "socketcall: calls 0 and 21 -> EINVAL");
    tap_ok(fails_with(socketcall(1, (unsigned long *)0x80001000), EFAULT), "socketcall: kernel pointer -> EFAULT");
    int fd = socketcall(1, args);
    tap_ok(fd >= 0, "socketcall(1) creates a socket");
    int type = 0;
    socklen_t len = sizeof(type);
    tap_ok(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM && len == 4,
           "SO_TYPE of the socketcall socket");
    close(fd);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    char c;
    tap_ok((fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFD) & FD_CLOEXEC) &&
               fails_with(recv(fd, &c, 1, 0), EAGAIN),
           "SOCK_NONBLOCK|SOCK_CLOEXEC: flags set, recv -> EAGAIN");
    tap_ok(fails_with(lseek(fd, 0, SEEK_SET), ESPIPE), "lseek on a socket -> ESPIPE");
    close(fd);
}

static void test_options(void)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct {
        int opt, set, want;
    } bufs[] = {
        {SO_RCVBUF, 1000, 2240}, {SO_SNDBUF, 200000, 327680}, {SO_SNDBUF, -1, 327680}, {SO_SNDBUF, 3000, 6000},
    };
    for (unsigned i = 0; i < sizeof(bufs) / sizeof(bufs[0]); i++) {
        int v = bufs[i].set, got = 0;
        socklen_t len = sizeof(got);
        int ok = setsockopt(fd, SOL_SOCKET, bufs[i].opt, &v, sizeof(v)) == 0 &&
                 getsockopt(fd, SOL_SOCKET, bufs[i].opt, &got, &len) == 0;
        tap_is(ok ? got : -1, bufs[i].want, "buffer option %#x = %d reads %d", bufs[i].opt, bufs[i].set, bufs[i].want);
    }
    struct {
        int s, us;
    } tv = {0, 0};
    socklen_t len = sizeof(tv);
    tap_ok(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && tv.s == 0 && tv.us == 0 && len == 8,
           "SO_RCVTIMEO default reads {0,0}");
    tv.s = 1;
    tv.us = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    tv.s = tv.us = -5;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    tap_ok(tv.s == 1 && tv.us == 1000, "SO_RCVTIMEO {1,1} reads back {1,1000}");
    tv.s = 0;
    tv.us = 1000000;
    tap_ok(fails_with(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)), EDOM), "SO_SNDTIMEO usec 1000000 -> EDOM");
    int v = 1;
    tap_ok(fails_with(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, 3), EINVAL), "setsockopt length 3 -> EINVAL");
    tap_ok(fails_with(setsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &v, 4), ENOPROTOOPT), "set SO_SNDLOWAT -> ENOPROTOOPT");
    int got = 0;
    len = 4;
    tap_ok(getsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &got, &len) == 0 && got == 1, "get SO_SNDLOWAT = 1");
    tap_ok(fails_with(getsockopt(fd, SOL_SOCKET, 9999, &got, &len), ENOPROTOOPT), "unknown option -> ENOPROTOOPT");
    struct linger lg = {1, 7};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    lg.l_onoff = lg.l_linger = 0;
    len = 4;
    tap_ok(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len) == 0 && len == 4 && lg.l_onoff == 1 && lg.l_linger == 0,
           "SO_LINGER with length 4 copies only on/off");
    /* Programs by descriptor are not offered; a locked filter refuses first. */
    v = 3;
    int bpf_ok = fails_with(setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &v, 2), EINVAL) &&
                 fails_with(setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &v, 4), EOPNOTSUPP);
    v = 1;
    setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, 4);
    v = 0;
    tap_ok(fails_with(setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, 4), EPERM), "SO_LOCK_FILTER cannot be cleared");
    v = 3;
    tap_ok(bpf_ok && fails_with(setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &v, 4), EPERM),
           "SO_ATTACH_BPF: length 2 -> EINVAL, unlocked -> EOPNOTSUPP, locked -> EPERM");
    close(fd);
}

static void test_stream_fs(void)
{
    mkdir("/tmp", 0777);
    unlink("/tmp/sock1");
    struct sockaddr_un a, b;
    int alen = addr_un(&a, "/tmp/sock1", 0);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    tap_ok(bind(l, &a, alen) == 0 && listen(l, 5) == 0, "stream: bind a path and listen");
    struct stat64 st;
    tap_ok(stat64("/tmp/sock1", &st) == 0 && S_ISSOCK(st.st_mode), "the path is a socket node");
    int l2 = socket(AF_UNIX, SOCK_STREAM, 0);
    tap_ok(fails_with(bind(l2, &a, alen), EADDRINUSE), "binding an existing path -> EADDRINUSE");
    close(l2);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    tap_ok(connect(c, &a, alen) == 0, "connect to the path");
    socklen_t blen = sizeof(b);
    int s = accept(l, &b, &blen);
    tap_ok(s >= 0 && blen == sizeof(short), "accept returns the unbound peer's empty name (%d %d %d)", s, (int)blen, errno);
    blen = sizeof(b);
    tap_ok(getsockname(s, &b, &blen) == 0 && blen == (socklen_t)alen && !strcmp(b.sun_path, "/tmp/sock1"),
           "the accepted socket carries the listener's name");
    tap_ok(write(c, "hello", 5) == 5 && write(c, "world", 5) == 5, "stream: two writes");
    char buf[32] = {0};
    ssize_t n = read(s, buf, sizeof(buf));
    tap_ok(n == 10 && !memcmp(buf, "helloworld", 10), "stream: one read gets both writes");
    struct ucred cr = {0, 0, 0};
    socklen_t crlen = sizeof(cr);
    tap_ok(getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &crlen) == 0 && cr.pid == (unsigned)getpid() && cr.uid == 0,
           "SO_PEERCRED names the connecting process");
    /* getsockname with a short length: 3 bytes copied, full length reported. */
    memset(&b, 'x', sizeof(b));
    blen = 3;
    tap_ok(getsockname(l, &b, &blen) == 0 && blen == (socklen_t)alen && b.sun_path[1] == 'x' && b.sun_path[0] == '/',
           "getsockname: short buffer gets 3 bytes and the true length");
    blen = -1;
    tap_ok(fails_with(getsockname(l, &b, &blen), EINVAL), "getsockname: negative length -> EINVAL");
    shutdown(c, SHUT_WR);
    tap_ok(read(s, buf, sizeof(buf)) == 0, "shutdown(SHUT_WR): the peer reads end of file");
    close(s);
    tap_ok(fails_with(send(c, "x", 1, MSG_NOSIGNAL), EPIPE), "writing to a closed peer -> EPIPE");
    close(c);
    unlink("/tmp/sock1");
    c = socket(AF_UNIX, SOCK_STREAM, 0);
    tap_ok(fails_with(connect(c, &a, alen), ENOENT), "connect to a removed path -> ENOENT");
    close(c);
    close(l);
    c = socket(AF_UNIX, SOCK_DGRAM, 0);
    int fd = open("/tmp/notsock", O_CREAT | O_RDWR, 0666);
    close(fd);
    alen = addr_un(&a, "/tmp/notsock", 0);
    tap_ok(fails_with(connect(c, &a, alen), ECONNREFUSED), "connect to a plain file -> ECONNREFUSED");
    close(c);
}

/* Batch receive: what is queued comes back in one call with each length;
 * running dry after some messages is no error; a bad time-out is refused
 * before the descriptor is looked at. */
static void test_recvmmsg(void)
{
    int sp[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sp);
    send(sp[0], "one", 3, 0);
    send(sp[0], "three", 5, 0);
    char bufs[4][8];
    struct iovec iov[4];
    struct mmsghdr v[4];
    memset(v, 0, sizeof(v));
    for (int i = 0; i < 4; i++) {
        iov[i].iov_base = bufs[i];
        iov[i].iov_len = sizeof(bufs[i]);
        v[i].msg_hdr.msg_iov = &iov[i];
        v[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(sp[1], v, 4, MSG_DONTWAIT, 0);
    tap_ok(n == 2 && v[0].msg_len == 3 && v[1].msg_len == 5 && !memcmp(bufs[1], "three", 5),
           "recvmmsg: two queued datagrams with their lengths (%d)", n);
    struct timespec bad = {0, 1000000000};
    int err = 0;
    socklen_t len = sizeof(err);
    tap_ok(fails_with(recvmmsg(-1, v, 1, 0, &bad), EINVAL) &&
               getsockopt(sp[1], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0,
           "recvmmsg: a bad time-out -> EINVAL before EBADF; running dry leaves no pending error");
    close(sp[0]);
    close(sp[1]);
}

static void test_abstract_dgram_seqpacket(void)
{
    struct sockaddr_un a, from;
    int alen = addr_un(&a, "vexlo-test", 1);
    int r = socket(AF_UNIX, SOCK_DGRAM, 0);
    tap_ok(bind(r, &a, alen) == 0, "dgram: bind an abstract name");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    tap_ok(fails_with(connect(other, &a, alen), ECONNREFUSED), "a stream socket cannot reach a datagram name");
    close(other);
    tap_ok(sendto(w, "one", 3, 0, &a, alen) == 3 && sendto(w, "two!", 4, 0, &a, alen) == 4, "dgram: two sendto");
    char buf[16];
    socklen_t flen = sizeof(from);
    ssize_t n1 = recvfrom(r, buf, sizeof(buf), 0, &from, &flen);
    tap_ok(n1 == 3 && flen == 0, "dgram: boundaries kept; an unbound sender gives no name");
    tap_ok(recv(r, buf, 2, 0) == 2, "dgram: short read takes part of the message");
    tap_ok(fails_with(recv(r, buf, 2, MSG_DONTWAIT), EAGAIN), "dgram: the rest of a truncated message is gone");
    /* Autobind gives a five-hex-digit abstract name. */
    struct sockaddr_un me;
    socklen_t mlen = sizeof(me);
    int ab = socket(AF_UNIX, SOCK_DGRAM, 0);
    me.sun_family = AF_UNIX;
    tap_ok(bind(ab, &me, 2) == 0, "bind with family only autobinds");
    getsockname(ab, &me, &mlen);
    tap_ok(mlen == 8 && me.sun_path[0] == 0, "autobound name: zero byte and five hex digits");
    close(ab);
    close(w);
    close(r);

    int sp[2];
    tap_ok(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) == 0, "seqpacket socketpair");
    send(sp[0], "abc", 3, 0);
    send(sp[0], "defg", 4, 0);
    struct iovec iov = {buf, 2};
    struct user_msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    tap_ok(recvmsg(sp[1], &m, 0) == 2 && (m.msg_flags & MSG_TRUNC), "seqpacket: short read sets MSG_TRUNC");
    tap_ok(recv(sp[1], buf, sizeof(buf), 0) == 4, "seqpacket: next record whole");
    close(sp[0]);
    tap_ok(recv(sp[1], buf, sizeof(buf), 0) == 0, "seqpacket: closed peer reads 0");
    close(sp[1]);
}

static int send_fds(int s, int *fds, int n)
{
    char cbuf[CMSG_SPACE(sizeof(int) * 4)];
    struct iovec iov = {"F", 1};
    struct user_msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * n);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
    return sendmsg(s, &m, 0);
}

/* A socket queued inside a socket queued inside another nests one level
 * deeper each time; past four levels the descriptor is refused. */
static void test_pass_depth(void)
{
    int sp[7][2], res[7];
    for (int i = 0; i < 7; i++)
        socketpair(AF_UNIX, SOCK_DGRAM, 0, sp[i]);
    for (int i = 1; i < 7; i++)
        res[i] = send_fds(sp[i][1], &sp[i - 1][0], 1);
    tap_ok(res[1] == 1 && res[5] == 1 && fails_with(res[6], ETOOMANYREFS),
           "SCM_RIGHTS: sockets nest four levels deep, a fifth is refused");
    for (int i = 0; i < 7; i++) {
        close(sp[i][0]);
        close(sp[i][1]);
    }
}

/* Queued descriptors count against their sender: past its open-file soft
 * limit it may pass no more until some are received, unless it may
 * override resource limits. Exit code: the index of the first send that
 * did not go as expected, plus 10 when the user set-up failed. */
static void child_fills_inflight(void *arg)
{
    int as_user = *(int *)arg;
    struct rlimit r = {16, 64};
    if (setrlimit(RLIMIT_NOFILE, &r) ||
        (as_user && (syscall(__NR_setresgid, 1000, 1000, 1000) || syscall(__NR_setresuid, 1000, 1000, 1000))))
        _exit(10);
    int sp[2], p[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sp);
    pipe(p);
    int fds[4] = {p[0], p[1], p[0], p[1]};
    /* 0, 4, 8, 12 and 16 files queued are within the limit of 16; at 20
     * the sixth send is refused for a user. */
    for (int i = 0; i < 6; i++) {
        int r6 = send_fds(sp[1], fds, 4);
        if (i < 5 ? r6 != 1 : (as_user ? !fails_with(r6, ETOOMANYREFS) : r6 != 1))
            _exit(1 + i);
    }
    /* Receiving a message (its files dropped for lack of a control buffer)
     * takes them out of the count, and passing works again. */
    char c;
    if (recv(sp[0], &c, 1, 0) != 1 || (as_user && send_fds(sp[1], fds, 4) != 1))
        _exit(7);
    _exit(0);
}

static void test_inflight_per_user(void)
{
    int cases[2] = {1, 0};
    int res[2];
    for (int i = 0; i < 2; i++)
        res[i] = in_child(child_fills_inflight, &cases[i]);
    tap_ok(res[0] == 0 && res[1] == 0,
           "SCM_RIGHTS: a user past its open-file limit in flight gets ETOOMANYREFS, an administrator does not");
    if (res[0] || res[1])
        tap_diag("user case %d, administrator case %d", res[0], res[1]);
}

static int count_proc_unix(void)
{
    static char buf[16384];
    int fd = open("/proc/net/unix", O_RDONLY);
    if (fd < 0)
        return -1;
    int total = 0, n;
    while ((n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
        total += n;
    close(fd);
    buf[total] = 0;
    int lines = 0;
    for (int i = 0; i < total; i++)
        lines += buf[i] == '\n';
    return lines - 1;
}

/* The line of /proc/net/unix for an inode: what follows the inode field
 * (its path part, "" when the line ends there), or null. */
static const char *proc_unix_rest(const char *text, int len, unsigned long ino, int *restlen)
{
    const char *p = text, *end = text + len;
    while (p < end) {
        const char *nl = memchr(p, '\n', end - p);
        if (!nl)
            break;
        /* Seven fields: address, count, protocol, flags, type, state, inode. */
        const char *q = p;
        int field = 0;
        while (q < nl && field < 6) {
            while (q < nl && *q != ' ')
                q++;
            while (q < nl && *q == ' ')
                q++;
            field++;
        }
        char *after;
        if (field == 6 && strtoul(q, &after, 10) == ino && after <= nl) {
            *restlen = (int)(nl - after);
            return after;
        }
        p = nl + 1;
    }
    return 0;
}

static unsigned long sock_ino(int fd)
{
    struct stat64 st;
    return fstat64(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

/* A listing of many sockets read in small pieces names each socket once,
 * unbound ones without a path, abstract ones with '@' for the lead byte
 * and their other bytes as they are, automatic names as five hex digits. */
static void test_proc_unix_walk(void)
{
    enum { many = 150 };
    static int fds[many];
    static char text[65536];
    struct sockaddr_un a;
    for (int i = 0; i < many; i++) {
        char name[16];
        snprintf(name, sizeof(name), "walk-%d", i);
        int alen = addr_un(&a, name, 1);
        fds[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
        bind(fds[i], &a, alen);
    }
    int unbound = socket(AF_UNIX, SOCK_DGRAM, 0);
    int autob = socket(AF_UNIX, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    bind(autob, &a, sizeof(short));
    int zeros = socket(AF_UNIX, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, "\0z\0q", 4);
    bind(zeros, &a, 2 + 4);

    int fd = open("/proc/net/unix", O_RDONLY), total = 0, n;
    while (fd >= 0 && total < (int)sizeof(text) - 100 && (n = read(fd, text + total, 100)) > 0)
        total += n;
    close(fd);

    int found_once = 0;
    for (int i = 0; i < many; i++) {
        char want[24];
        int wlen = snprintf(want, sizeof(want), " @walk-%d\n", i), hits = 0;
        for (int k = 0; k + wlen <= total; k++)
            hits += !memcmp(text + k, want, wlen);
        found_once += hits == 1;
    }
    tap_ok(found_once == many, "/proc/net/unix read in pieces: each of %d sockets listed once (%d)", many,
           found_once);
    int rl = -1, al = -1, zl = -1;
    const char *r = proc_unix_rest(text, total, sock_ino(unbound), &rl);
    const char *ar = proc_unix_rest(text, total, sock_ino(autob), &al);
    const char *zr = proc_unix_rest(text, total, sock_ino(zeros), &zl);
    int auto_ok = ar && al == 7 && ar[0] == ' ' && ar[1] == '@';
    for (int i = 2; auto_ok && i < 7; i++)
        auto_ok = (ar[i] >= '0' && ar[i] <= '9') || (ar[i] >= 'a' && ar[i] <= 'f');
    tap_ok(r && rl == 0 && auto_ok && zr && zl == 5 && !memcmp(zr, " @z\0q", 5),
           "/proc/net/unix: unbound line ends at the inode, automatic and zero-byte names (%d %d %d)", rl, al, zl);
    for (int i = 0; i < many; i++)
        close(fds[i]);
    close(unbound);
    close(autob);
    close(zeros);
}

/* The namespace's settings reach the sockets: a datagram socket takes the
 * queue length in force when it is made, and listen caps its backlog with
 * "somaxconn" (a negative backlog too). A non-blocking connect finds room
 * while the listener's queue holds no more than the backlog. */
static int dgrams_queued(int r, const struct sockaddr_un *a, int alen)
{
    int w = socket(AF_UNIX, SOCK_DGRAM, 0), n = 0;
    while (n < 100 && sendto(w, "x", 1, MSG_DONTWAIT, a, alen) == 1)
        n++;
    int full = errno == EAGAIN;
    close(w);
    return full ? n : -1;
}

static int connects_accepted(int backlog)
{
    struct sockaddr_un a;
    int alen = addr_un(&a, "vexlo-somax", 1);
    int l = socket(AF_UNIX, SOCK_STREAM, 0), c[40], n = 0;
    bind(l, &a, alen);
    listen(l, backlog);
    for (; n < 40; n++) {
        c[n] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(c[n], &a, alen) != 0)
            break;
    }
    int full = errno == EAGAIN;
    for (int i = 0; i <= n && i < 40; i++)
        close(c[i]);
    close(l);
    return full ? n : -1;
}

static void test_namespace_settings(void)
{
    char old_qlen[16] = "", old_somax[16] = "";
    read_text("/proc/sys/net/unix/max_dgram_qlen", old_qlen, sizeof(old_qlen));
    read_text("/proc/sys/net/core/somaxconn", old_somax, sizeof(old_somax));
    struct sockaddr_un a;
    int alen = addr_un(&a, "vexlo-qlen", 1);
    int before = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(before, &a, alen);
    write_text("/proc/sys/net/unix/max_dgram_qlen", "3\n");
    int after = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un b;
    int blen = addr_un(&b, "vexlo-qlen2", 1);
    bind(after, &b, blen);
    int q_before = dgrams_queued(before, &a, alen), q_after = dgrams_queued(after, &b, blen);
    tap_ok(!strcmp(old_qlen, "10\n") && q_before == 11 && q_after == 4,
           "max_dgram_qlen: a socket keeps the value it was made with (%d), a new one takes 3 (%d)", q_before,
           q_after);
    close(before);
    close(after);
    write_text("/proc/sys/net/unix/max_dgram_qlen", old_qlen);

    write_text("/proc/sys/net/core/somaxconn", "2\n");
    int capped = connects_accepted(100), negative = connects_accepted(-1), small = connects_accepted(1);
    write_text("/proc/sys/net/core/somaxconn", old_somax);
    tap_ok(capped == 3 && negative == 3 && small == 2,
           "listen: backlogs 100 and -1 are capped at somaxconn 2, 1 is kept (%d %d %d)", capped, negative, small);
}

/* Large writes: a stream is cut into buffers of a head and page pieces,
 * 36,672 bytes at most, so a write carrying a descriptor is read back to
 * the end of its first buffer; a large datagram comes back whole. */
static void test_large_buffers(void)
{
    enum { stream_len = 100000, dgram_len = 90000, first = 36672 };
    static unsigned char out[stream_len], in[stream_len];
    for (int i = 0; i < stream_len; i++)
        out[i] = (unsigned char)(i * 7 + i / 251);
    int sp[2], p[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    pipe(p);
    int sndbuf = 100000;
    setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    char cbuf[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {out, stream_len};
    struct user_msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof(cbuf);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &p[0], sizeof(int));
    int sent = sendmsg(sp[0], &m, 0);
    iov.iov_base = in;
    m.msg_controllen = sizeof(cbuf);
    int got1 = recvmsg(sp[1], &m, 0), total = got1 > 0 ? got1 : 0, n;
    while (total < stream_len && (n = recv(sp[1], in + total, stream_len - total, MSG_DONTWAIT)) > 0)
        total += n;
    tap_ok(sent == stream_len && got1 == first && total == stream_len && !memcmp(in, out, stream_len),
           "stream: a 100,000-byte write goes as buffers of at most 36,672 bytes, data intact (%d %d %d)", sent,
           got1, total);
    close(sp[0]);
    close(sp[1]);
    close(p[0]);
    close(p[1]);

    socketpair(AF_UNIX, SOCK_DGRAM, 0, sp);
    setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    memset(in, 0, sizeof(in));
    int d = send(sp[0], out, dgram_len, 0), r = recv(sp[1], in, stream_len, 0);
    tap_ok(d == dgram_len && r == dgram_len && !memcmp(in, out, dgram_len),
           "dgram: a 90,000-byte datagram with most of it in pages comes back whole (%d %d)", d, r);
    close(sp[0]);
    close(sp[1]);
}

static void child_sends_fd(void *arg)
{
    int s = *(int *)arg;
    int p[2];
    pipe(p);
    write(p[1], "via-pipe", 8);
    close(p[1]);
    _exit(send_fds(s, &p[0], 1) == 1 ? 0 : 1);
}

/* A datagram sender whose peer's queue is full finds no room; it is told
 * when the reader makes some, and when the peer goes away. */
static void test_dgram_room(void)
{
    struct sockaddr_un a;
    int alen = addr_un(&a, "vexlo-room", 1);
    int r = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(r, &a, alen);
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    connect(w, &a, alen);
    int sent = 0;
    while (sent < 1000 && send(w, "x", 1, MSG_DONTWAIT) == 1)
        sent++;
    int eagain = errno == EAGAIN;
    struct pollfd p = {w, POLLOUT, 0};
    tap_ok(eagain && sent > 0 && sent < 1000 && poll(&p, 1, 0) == 0, "dgram: a full peer: EAGAIN and no POLLOUT");

    pid_t child = fork();
    if (child == 0) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, 0);
        char c;
        _exit(recv(r, &c, 1, 0) == 1 ? 0 : 1);
    }
    p.revents = 0;
    int n = poll(&p, 1, 3000);
    int st = -1;
    waitpid(child, &st, 0);
    tap_ok(n == 1 && (p.revents & POLLOUT) && st == 0, "dgram: a read on the peer wakes the waiting sender");

    /* Full again; the peer closes while the sender is watched by epoll. */
    send(w, "x", 1, MSG_DONTWAIT);
    int ep = syscall(__NR_epoll_create1, 0);
    struct epoll_event ev = {POLLOUT, 0, 0}, out[2];
    syscall(__NR_epoll_ctl, ep, EPOLL_OP_ADD, w, &ev);
    int before = syscall(__NR_epoll_wait, ep, out, 2, 0);
    close(r);
    int after = syscall(__NR_epoll_wait, ep, out, 2, 1000);
    tap_ok(before == 0 && after == 1 && (out[0].events & POLLOUT) && fails_with(send(w, "x", 1, 0), ECONNREFUSED),
           "dgram: the peer's close wakes the watcher; the next send is refused");
    close(ep);
    close(w);
}

static void test_passing(void)
{
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    int st = in_child(child_sends_fd, &sp[0]);
    char cbuf[CMSG_SPACE(sizeof(int))];
    char data[4];
    struct iovec iov = {data, sizeof(data)};
    struct user_msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof(cbuf);
    int got = recvmsg(sp[1], &m, MSG_CMSG_CLOEXEC);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    int fd = -1;
    if (c && c->cmsg_type == SCM_RIGHTS)
        memcpy(&fd, CMSG_DATA(c), sizeof(int));
    char pbuf[16] = {0};
    tap_ok(st == 0 && got == 1 && fd >= 0 && read(fd, pbuf, sizeof(pbuf)) == 8 && !strcmp(pbuf, "via-pipe") &&
               (fcntl(fd, F_GETFD) & FD_CLOEXEC),
           "SCM_RIGHTS: a pipe passed from a child is readable here (close-on-exec set)");
    close(fd);

    /* No room for the descriptors: MSG_CTRUNC, and nothing leaks. */
    int p[2];
    pipe(p);
    send_fds(sp[0], &p[0], 1);
    m.msg_control = 0;
    m.msg_controllen = 0;
    m.msg_flags = 0;
    tap_ok(recvmsg(sp[1], &m, 0) == 1 && (m.msg_flags & MSG_CTRUNC), "SCM_RIGHTS without control room: MSG_CTRUNC");
    close(p[0]);
    close(p[1]);

    /* Credentials: the receiver asks, the kernel fills them in. */
    int on = 1;
    setsockopt(sp[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    write(sp[0], "c", 1);
    char cb2[CMSG_SPACE(sizeof(struct ucred))];
    m.msg_control = cb2;
    m.msg_controllen = sizeof(cb2);
    m.msg_flags = 0;
    recvmsg(sp[1], &m, 0);
    c = CMSG_FIRSTHDR(&m);
    struct ucred cr = {0, 99, 99};
    if (c && c->cmsg_type == SCM_CREDENTIALS)
        memcpy(&cr, CMSG_DATA(c), sizeof(cr));
    tap_ok(cr.pid == (unsigned)getpid() && cr.uid == 0 && cr.gid == 0, "SO_PASSCRED: SCM_CREDENTIALS of the sender");

    /* Claiming another process's pid is refused for the unprivileged only; as
     * root a pid that does not exist is ESRCH. All-ones ids are no identity,
     * even for root. */
    char cb3[CMSG_SPACE(sizeof(struct ucred))];
    const struct {
        struct ucred cr;
        int err;
    } claims[] = {
        {{99999, 0, 0}, ESRCH},
        {{0, 0xffffffffu, 0}, EINVAL},
        {{0, 0, 0xffffffffu}, EINVAL},
    };
    int claims_ok = 1;
    for (unsigned i = 0; i < sizeof(claims) / sizeof(claims[0]); i++) {
        struct ucred fake = claims[i].cr;
        if (!fake.pid)
            fake.pid = getpid();
        m.msg_control = cb3;
        m.msg_controllen = sizeof(cb3);
        c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(fake));
        memcpy(CMSG_DATA(c), &fake, sizeof(fake));
        iov.iov_len = 1;
        if (!fails_with(sendmsg(sp[0], &m, 0), claims[i].err)) {
            claims_ok = 0;
            tap_diag("claim %u: errno %d", i, errno);
        }
    }
    tap_ok(claims_ok, "SCM_CREDENTIALS: an unknown pid -> ESRCH, all-ones uid or gid -> EINVAL");
    close(sp[0]);
    close(sp[1]);

    /* The collector: two sockets passed over themselves, then closed. */
    int before = count_proc_unix();
    int a[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
    send_fds(a[0], &a[0], 1);
    send_fds(a[1], &a[1], 1);
    int mid = count_proc_unix();
    close(a[0]);
    close(a[1]);
    /* Any release runs the collector while something is in flight. */
    int t = socket(AF_UNIX, SOCK_DGRAM, 0);
    close(t);
    int after = count_proc_unix();
    tap_ok(mid == before + 2 && after == before, "collector: the unreachable cycle is reclaimed (%d, %d, %d)", before,
           mid, after);
}

static void test_proc_and_filter(void)
{
    struct sockaddr_un a;
    int alen = addr_un(&a, "proc-name", 1);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(s, &a, alen);
    static char buf[16384];
    int fd = open("/proc/net/unix", O_RDONLY);
    int n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    tap_ok(n > 0 && !strncmp(buf, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56) &&
               strstr(buf, " @proc-name\n"),
           "/proc/net/unix: header and the abstract name with '@'");
    if (!strstr(buf, " @proc-name\n"))
        tap_diag("%s", buf);
    /* Filters: drop messages whose first byte is 'd', trim the rest to 3 bytes. */
    struct sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 'd', 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 3),
    };
    struct sock_fprog fp = {4, prog};
    tap_ok(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp)) == 0, "SO_ATTACH_FILTER");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    sendto(w, "drop me", 7, 0, &a, alen);
    sendto(w, "keepthis", 8, 0, &a, alen);
    char r[16];
    tap_ok(recv(s, r, sizeof(r), 0) == 3 && !memcmp(r, "kee", 3) && fails_with(recv(s, r, 16, MSG_DONTWAIT), EAGAIN),
           "filter: one message dropped, the other trimmed to 3 bytes");
    struct sock_filter back[4];
    socklen_t blen = 4;
    tap_ok(getsockopt(s, SOL_SOCKET, SO_GET_FILTER, back, &blen) == 0 && blen == 4 && back[3].k == 3,
           "SO_GET_FILTER returns the program");
    struct sock_filter bad[] = {BPF_STMT(BPF_LD | BPF_MEM, 3), BPF_STMT(BPF_RET | BPF_A, 0)};
    struct sock_fprog bfp = {2, bad};
    tap_ok(fails_with(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &bfp, sizeof(bfp)), EINVAL),
           "a filter reading an unwritten slot is refused");
    struct sock_filter div0[] = {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)};
    bfp.filter = div0;
    tap_ok(fails_with(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &bfp, sizeof(bfp)), EINVAL),
           "a filter dividing by constant zero is refused");
    tap_ok(setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, &fp, 4) == 0 &&
               fails_with(setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, &fp, 4), ENOENT),
           "SO_DETACH_FILTER, twice -> ENOENT");
    close(w);
    close(s);
}

/* The first `max` blank-separated words of the line at `p`. */
static int split_fields(const char *p, char out[][12], int max)
{
    int n = 0;
    while (n < max && *p && *p != '\n') {
        while (*p == ' ')
            p++;
        int k = 0;
        while (*p && *p != ' ' && *p != '\n') {
            if (k < 11)
                out[n][k++] = *p;
            p++;
        }
        out[n][k] = 0;
        if (k)
            n++;
    }
    return n;
}

static void test_proc_protocols(void)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    static char buf[8192];
    int fd = open("/proc/net/protocols", O_RDONLY);
    int n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    tap_ok(n > 0 && !strncmp(buf,
                             "protocol  size sockets  memory press maxhdr  slab module     "
                             "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n",
                             118),
           "/proc/net/protocols: header line");
    /* UNIX has its sock cache, no pool (-1) and no pressure state; netlink
     * registered without a cache. */
    char *u = strstr(buf, "\nUNIX ");
    char *nl = strstr(buf, "\nNETLINK ");
    char uf[9][12], nf[9][12];
    int ok = u && nl && split_fields(u + 1, uf, 9) == 9 && split_fields(nl + 1, nf, 9) == 9;
    ok = ok && atoi(uf[1]) > 0 && atoi(uf[2]) >= 1 && !strcmp(uf[3], "-1") && !strcmp(uf[4], "NI") &&
         !strcmp(uf[6], "yes") && !strcmp(uf[7], "kernel") && !strcmp(nf[6], "no");
    tap_ok(ok, "/proc/net/protocols: UNIX and NETLINK lines");
    if (!ok)
        tap_diag("%s", buf);
    close(s);
}

/* The "sockets: used" count of /proc/net/sockstat, or -1. */
static int sockets_used(void)
{
    char b[256] = {0};
    int fd = open("/proc/net/sockstat", O_RDONLY);
    if (fd < 0)
        return -1;
    int n = (int)read(fd, b, sizeof(b) - 1);
    close(fd);
    if (n <= 0 || strncmp(b, "sockets: used ", 14))
        return -1;
    return atoi(b + 14);
}

/* A socket file: pages spliced or sent into it arrive as stream bytes; a
 * family without its own splice cannot feed a pipe; the protocol name
 * is readable as an attribute; a request for a missing module's ioctl
 * hook is refused. */
static void test_socket_file(void)
{
    int sv[2], p[2];
    char buf[32] = {0};
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pipe(p);
    tap_ok(write(p[1], "spliced", 7) == 7 && splice(p[0], 0, sv[0], 0, 7, 0) == 7 && read(sv[1], buf, sizeof(buf)) == 7 &&
               !memcmp(buf, "spliced", 7),
           "splice from a pipe into a stream socket delivers the bytes");
    unlink("/tmp/sendsrc");
    int f = open("/tmp/sendsrc", O_CREAT | O_RDWR, 0666);
    write(f, "0123456789", 10);
    loff_t off = 2;
    memset(buf, 0, sizeof(buf));
    tap_ok(sendfile64(sv[0], f, &off, 5) == 5 && off == 7 && read(sv[1], buf, sizeof(buf)) == 5 && !memcmp(buf, "23456", 5),
           "sendfile from a file into a stream socket");
    close(f);
    unlink("/tmp/sendsrc");
    write(sv[0], "x", 1);
    tap_ok(fails_with(splice(sv[1], 0, p[1], 0, 1, 0), EINVAL), "splice from a socket without its own splice -> EINVAL");

    /* The attribute list and the protocol name (the name is matched on its
     * first 20 characters only). */
    struct {
        const char *name;
        int size, want, err;
    } cases[] = {
        {"system.sockprotoname", 0, 5, 0},
        {"system.sockprotoname", 32, 5, 0},
        {"system.sockprotonameXYZ", 32, 5, 0},
        {"system.sockprotoname", 4, -1, ERANGE},
        {"system.sockproto", 32, -1, ENODATA},
        {"user.other", 32, -1, ENODATA},
    };
    int bad = -1;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        memset(buf, 'z', sizeof(buf));
        errno = 0;
        long r = syscall(__NR_fgetxattr, sv[0], cases[i].name, cases[i].size ? buf : 0, cases[i].size);
        int ok = r == cases[i].want && (r < 0 ? errno == cases[i].err : (cases[i].size == 0 || !memcmp(buf, "UNIX", 5)));
        if (!ok && bad < 0)
            bad = (int)i;
    }
    tap_ok(bad < 0, "getxattr of the protocol name: sizes, suffix, refusals (first bad case %d)", bad);
    char list[32];
    tap_ok(syscall(__NR_flistxattr, sv[0], 0, 0) == 21 && syscall(__NR_flistxattr, sv[0], list, 21) == 21 &&
               !strcmp(list, "system.sockprotoname") && fails_with(syscall(__NR_flistxattr, sv[0], list, 20), ERANGE),
           "listxattr: one 21-byte name, a 20-byte buffer -> ERANGE");
    tap_ok(fails_with(ioctl(sv[0], 0x8982, buf), ENOPKG), "VLAN ioctl without its module -> ENOPKG");
    int before = sockets_used();
    close(sv[0]);
    close(sv[1]);
    close(p[0]);
    close(p[1]);
    int after = sockets_used();
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    tap_ok(before > 0 && after == before - 2 && sockets_used() == after + 1,
           "sockstat counts live sockets (%d %d)", before, after);
    close(fd);
}

int main(void)
{
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    tap_plan("sockets", 89);
    test_call_errors();
    test_options();
    test_stream_fs();
    test_abstract_dgram_seqpacket();
    test_dgram_room();
    test_recvmmsg();
    test_passing();
    test_pass_depth();
    test_inflight_per_user();
    test_proc_and_filter();
    test_proc_unix_walk();
    test_namespace_settings();
    test_large_buffers();
    test_proc_protocols();
    test_socket_file();
    return tap_done();
}
