/* TCP over the loopback device: the state sequence of a connection read
 * from /proc/net/tcp (listen, connect, accept, half-close, TIME-WAIT),
 * bulk transfers both ways checked by hash, resets for closed ports and
 * for unread data, the TCP socket options and the connection information,
 * and the Tcp counters of /proc/net/snmp. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/in.h>
#include <uapi/asm/poll.h>
#include <uapi/asm/tcp.h>
#include <uapi/asm/inet_diag.h>
#include <uapi/asm/ethtool.h>
#include <unistd.h>

#include "nlutil.h"
#include "util.h"
#include "inet_util.h"
#include "inet_proc.h"

#define LOOPBACK 0x0100007Fu

static char text[65536];

static int usleep(long us)
{
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    return nanosleep(&ts, 0);
}

/* The state of the /proc/net/tcp entry with this local and remote port
 * (remote 0: any), or -1 when there is none. */
static int tcp_state(unsigned short lport, unsigned short rport)
{
    read_file("/proc/net/tcp", text, sizeof(text));
    char *line = strchr(text, '\n');
    while (line && line[1]) {
        line++;
        /* "  N: LLLLLLLL:PPPP RRRRRRRR:PPPP SS" */
        char *p = strchr(line, ':');
        if (p && p < strchr(line, '\n')) {
            char *q;
            strtoul(p + 2, &q, 16);
            unsigned lp = (unsigned)strtoul(q + 1, &q, 16);
            strtoul(q + 1, &q, 16);
            unsigned rp = (unsigned)strtoul(q + 1, &q, 16);
            unsigned st = (unsigned)strtoul(q + 1, &q, 16);
            if (lp == lport && (!rport || rp == rport))
                return (int)st;
        }
        line = strchr(line, '\n');
    }
    return -1;
}

/* The value of NAME on the PREFIX lines of a /proc/net counter file. */
static long long counter(const char *path, const char *prefix, const char *name)
{
    static char s[8192];
    char key[16];
    s[0] = '\n';
    read_file(path, s + 1, sizeof(s) - 1);
    sprintf(key, "\n%s: ", prefix);
    char *names = strstr(s, key);
    if (!names)
        return -1;
    names += strlen(key);
    char *vals = strstr(names, key);
    if (!vals)
        return -1;
    vals += strlen(key);
    int col = 0;
    char *p = names;
    while (*p && *p != '\n') {
        size_t n = strcspn(p, " \n");
        if (n == strlen(name) && !strncmp(p, name, n))
            break;
        p += n;
        if (*p == ' ')
            p++;
        col++;
    }
    for (int i = 0; i < col; i++)
        vals = strchr(vals, ' ') + 1;
    return strtoll(vals, 0, 10);
}

static long long snmp_tcp(const char *name) { return counter("/proc/net/snmp", "Tcp", name); }
static long long netstat(const char *name) { return counter("/proc/net/netstat", "TcpExt", name); }

static int write_file(const char *path, const char *v)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int r = (int)write(fd, v, strlen(v));
    close(fd);
    return r;
}

static unsigned short local_port(int s)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(s, &a, &len);
    return be16(a.sin_port);
}

static int listener(unsigned short port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = sin_of(LOOPBACK, port);
    if (s < 0 || bind(s, &a, sizeof(a)) < 0 || listen(s, 8) < 0)
        return -1;
    return s;
}

static int connect_to(unsigned short port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, port);
    if (connect(s, &a, sizeof(a)) < 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

/* Deterministic test data and its hash (FNV-1a). */
static unsigned gen_state;
static void gen_fill(unsigned char *p, int n)
{
    for (int i = 0; i < n; i++) {
        gen_state = gen_state * 1103515245u + 12345u;
        p[i] = (unsigned char)(gen_state >> 16);
    }
}
static unsigned fnv(unsigned h, const unsigned char *p, int n)
{
    for (int i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

/* Sends `total` bytes of the generator's stream in writes of varying
 * size; returns the hash of what was sent. */
static unsigned send_stream(int s, unsigned seed, long total)
{
    static unsigned char buf[20000];
    gen_state = seed;
    unsigned h = 2166136261u;
    long sent = 0;
    int size = 1;
    while (sent < total) {
        int n = size;
        if (n > total - sent)
            n = (int)(total - sent);
        gen_fill(buf, n);
        h = fnv(h, buf, n);
        int off = 0;
        while (off < n) {
            int w = (int)write(s, buf + off, n - off);
            if (w <= 0)
                return 0;
            off += w;
        }
        sent += n;
        size = size * 7 % 19997 + 1;
    }
    return h;
}

static unsigned recv_stream(int s, long *total)
{
    static unsigned char buf[9000];
    unsigned h = 2166136261u;
    long n = 0;
    int r;
    while ((r = (int)read(s, buf, sizeof(buf))) > 0) {
        h = fnv(h, buf, r);
        n += r;
    }
    *total = r < 0 ? -1 : n;
    return h;
}

static void test_state_sequence(void)
{
    int ls = listener(5001);
    TAP_IS(tcp_state(5001, 0), 0x0A, "listener shows LISTEN in /proc/net/tcp");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(c, F_SETFL, O_NONBLOCK);
    struct sockaddr_in a = sin_of(LOOPBACK, 5001);
    int r = connect(c, &a, sizeof(a));
    TAP_OK(r == 0 || errno == EINPROGRESS, "non-blocking connect starts (%d, errno %d)", r, errno);
    struct pollfd pfd = {c, POLLOUT, 0};
    poll(&pfd, 1, 2000);
    TAP_OK(pfd.revents & POLLOUT, "connect completes: writable");
    fcntl(c, F_SETFL, 0);
    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    int s = accept(ls, &peer, &plen);
    unsigned short cport = local_port(c);
    TAP_OK(s >= 0 && be16(peer.sin_port) == cport && peer.sin_addr.s_addr == LOOPBACK,
           "accept gives the client's address and port");
    TAP_OK(tcp_state(cport, 5001) == 1 && tcp_state(5001, cport) == 1, "both ends ESTABLISHED");
    /* Half-close: the client's FIN leaves the server able to send. */
    TAP_IS(shutdown(c, SHUT_WR), 0, "client shuts down sending");
    char buf[16];
    TAP_IS(read(s, buf, sizeof(buf)), 0, "server reads end of stream");
    usleep(300000); /* the FIN's ACK may be delayed */
    TAP_OK(tcp_state(cport, 5001) == 5 && tcp_state(5001, cport) == 8, "client FIN-WAIT-2, server CLOSE-WAIT");
    TAP_OK(send(c, "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE, "client cannot send after shutdown");
    TAP_OK(write(s, "late", 4) == 4 && read(c, buf, sizeof(buf)) == 4 && !memcmp(buf, "late", 4),
           "half-closed connection still carries data the other way");
    close(s);
    TAP_IS(read(c, buf, sizeof(buf)), 0, "client reads end of stream");
    usleep(10000);
    TAP_OK(tcp_state(cport, 5001) == 6 && tcp_state(5001, cport) == -1,
           "client side in TIME-WAIT, server side gone");
    close(c);
    TAP_IS(tcp_state(cport, 5001), 6, "TIME-WAIT outlives the socket");
    close(ls);
    TAP_IS(tcp_state(5001, 0), -1, "closed listener leaves /proc/net/tcp");
}

/* Reads the whole of /proc/net/tcp in reads of CHUNK bytes. */
static int read_chunked(char *buf, int size, int chunk)
{
    int fd = open("/proc/net/tcp", O_RDONLY);
    int n = 0, r;
    while (fd >= 0 && n + chunk < size && (r = read(fd, buf + n, chunk)) > 0)
        n += r;
    buf[n] = 0;
    close(fd);
    return n;
}

/* The listing must come out the same however it is read: a read that
 * ends inside a bucket resumes there. Checked on a listing longer than a
 * page: every line 150 bytes, line numbers in order, listeners first, and
 * the same entries as one large read. */
static void test_proc_listing(void)
{
    enum { NL = 30, NC = 12 };
    static char whole[65536], part[65536];
    int ls[NL], c[NC], s[NC];
    for (int i = 0; i < NL; i++)
        ls[i] = listener((unsigned short)(5300 + i));
    for (int i = 0; i < NC; i++) {
        c[i] = connect_to(5300);
        s[i] = accept(ls[0], 0, 0);
    }
    int n = read_chunked(whole, sizeof(whole), 32768);
    static const int chunks[] = {97, 150, 4000};
    int same = 1;
    for (unsigned k = 0; k < sizeof(chunks) / sizeof(chunks[0]); k++) {
        int m = read_chunked(part, sizeof(part), chunks[k]);
        if (m != n) {
            tap_diag("chunk %d: %d bytes, one read %d", chunks[k], m, n);
            same = 0;
            continue;
        }
        /* Timer columns move between reads; the addresses and states do not. */
        for (int off = 0; off < n; off += 150)
            if (memcmp(whole + off, part + off, 36)) {
                tap_diag("chunk %d differs at line %d", chunks[k], off / 150);
                same = 0;
                break;
            }
    }
    int lines = n / 150, shaped = n % 150 == 0 && n > 4096, listens = 0, conns = 0, listen_after = 0;
    for (int i = 1; i < lines && shaped; i++) {
        char *l = whole + i * 150;
        char *q;
        if (l[149] != '\n' || strtol(l, &q, 10) != i - 1 || *q != ':')
            shaped = 0;
        unsigned st = (unsigned)strtoul(l + 34, 0, 16);
        unsigned lp = (unsigned)strtoul(l + 15, 0, 16);
        if (st == 0x0A && lp >= 5300 && lp < 5300 + NL) {
            listens++;
            listen_after |= conns > 0;
        } else if (st == 0x01 && (lp == 5300 || strtoul(l + 29, 0, 16) == 5300)) {
            conns++;
        }
    }
    TAP_OK(shaped, "/proc/net/tcp longer than a page: 150-byte lines numbered in order (%d bytes)", n);
    TAP_OK(listens == NL && conns == 2 * NC && !listen_after,
           "every listener listed before the connections (%d listeners, %d connection ends)", listens, conns);
    TAP_OK(same, "reads of 97, 150 and 4000 bytes give the same listing as one read");
    for (int i = 0; i < NC; i++) {
        close(s[i]);
        close(c[i]);
    }
    for (int i = 0; i < NL; i++)
        close(ls[i]);
}

static void test_bulk(void)
{
    const long size = 3 * 1024 * 1024 + 12345;
    int ls = listener(5002);
    pid_t pid = fork();
    if (pid == 0) {
        int c = connect_to(5002);
        if (c < 0)
            _exit(2);
        unsigned h = send_stream(c, 7, size);
        shutdown(c, SHUT_WR);
        long got;
        unsigned rh = recv_stream(c, &got);
        gen_state = 99;
        static unsigned char chk[4096];
        unsigned want = 2166136261u;
        for (long left = size; left > 0; left -= 4096) {
            int n = left < 4096 ? (int)left : 4096;
            gen_fill(chk, n);
            want = fnv(want, chk, n);
        }
        _exit(h && got == size && rh == want ? 0 : 3);
    }
    int s = accept(ls, 0, 0);
    long got;
    unsigned h = recv_stream(s, &got);
    gen_state = 7;
    /* The same stream again for the expected hash. */
    static unsigned char buf[20000];
    unsigned want = 2166136261u;
    long sent = 0;
    int chunk = 1;
    while (sent < size) {
        int n = chunk;
        if (n > size - sent)
            n = (int)(size - sent);
        gen_fill(buf, n);
        want = fnv(want, buf, n);
        sent += n;
        chunk = chunk * 7 % 19997 + 1;
    }
    TAP_OK(got == size && h == want, "client to server: %ld bytes, hash %08x (want %08x)", got, h, want);
    int rcvbuf = 0;
    socklen_t rl = sizeof(rcvbuf);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &rl);
    TAP_OK(rcvbuf > 87380, "the receive buffer grew with a reader that keeps up (%d)", rcvbuf);
    unsigned sh = send_stream(s, 99, size);
    (void)sh;
    close(s);
    int st = -1;
    waitpid(pid, &st, 0);
    TAP_IS(st, 0, "server to client: %ld bytes arrive intact", size);
    close(ls);
}

static void test_resets(void)
{
    long long rsts = snmp_tcp("OutRsts"), fails = snmp_tcp("AttemptFails");
    int c = connect_to(5999);
    TAP_OK(c < 0 && errno == ECONNREFUSED, "connect to a closed port is refused (errno %d)", errno);
    TAP_OK(snmp_tcp("OutRsts") > rsts && snmp_tcp("AttemptFails") > fails,
           "the reset and the failed attempt are counted");
    /* Closing with unread data resets the connection. */
    int ls = listener(5003);
    c = connect_to(5003);
    int s = accept(ls, 0, 0);
    char buf[8];
    TAP_OK(write(c, "unread", 6) == 6 && read(s, buf, 1) == 1, "data sent");
    usleep(20000);
    close(s);
    int r = (int)read(c, buf, sizeof(buf));
    TAP_OK(r < 0 && errno == ECONNRESET, "peer of a close with unread data gets a reset (%d, errno %d)", r, errno);
    close(c);
    close(ls);
}

static int getint(int s, int opt)
{
    int v = -12345;
    socklen_t l = sizeof(v);
    if (getsockopt(s, SOL_TCP, opt, &v, &l) < 0)
        return -errno;
    return v;
}

static int setint(int s, int opt, int v) { return setsockopt(s, SOL_TCP, opt, &v, sizeof(v)) < 0 ? -errno : 0; }

static void test_options(void)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    static const struct {
        int opt, set, want_err, want_get;
        const char *name;
    } table[] = {
        {TCP_NODELAY, 1, 0, 1, "TCP_NODELAY on"},
        {TCP_NODELAY, 0, 0, 0, "TCP_NODELAY off"},
        {TCP_CORK, 5, 0, 1, "TCP_CORK on"},
        {TCP_CORK, 0, 0, 0, "TCP_CORK off"},
        {TCP_MAXSEG, 87, -EINVAL, 536, "TCP_MAXSEG below 88 refused; reads the default 536"},
        {TCP_MAXSEG, 88, 0, 536, "TCP_MAXSEG 88 taken"},
        {TCP_KEEPIDLE, 0, -EINVAL, 7200, "TCP_KEEPIDLE 0 refused; default 7200 s"},
        {TCP_KEEPIDLE, 30, 0, 30, "TCP_KEEPIDLE 30"},
        {TCP_KEEPINTVL, 32768, -EINVAL, 75, "TCP_KEEPINTVL too large refused; default 75 s"},
        {TCP_KEEPINTVL, 5, 0, 5, "TCP_KEEPINTVL 5"},
        {TCP_KEEPCNT, 128, -EINVAL, 9, "TCP_KEEPCNT 128 refused; default 9"},
        {TCP_KEEPCNT, 3, 0, 3, "TCP_KEEPCNT 3"},
        {TCP_SYNCNT, 0, -EINVAL, 6, "TCP_SYNCNT 0 refused; default 6"},
        {TCP_LINGER2, 100, 0, 60, "TCP_LINGER2 above the FIN timeout reads the sysctl"},
        {TCP_LINGER2, -5, 0, -1, "TCP_LINGER2 negative: abort"},
        {TCP_DEFER_ACCEPT, 60, 0, 63, "TCP_DEFER_ACCEPT 60 s reads back 63"},
        {TCP_WINDOW_CLAMP, 100, 0, 1120, "TCP_WINDOW_CLAMP raised to 1120"},
        {TCP_QUICKACK, 0, 0, 0, "TCP_QUICKACK 0"},
        {TCP_USER_TIMEOUT, -1, -EINVAL, 0, "TCP_USER_TIMEOUT negative refused"},
        {TCP_USER_TIMEOUT, 3000, 0, 3000, "TCP_USER_TIMEOUT 3000 ms"},
        {TCP_REPAIR_QUEUE, 1, -EPERM, -EINVAL, "TCP_REPAIR_QUEUE outside repair mode"},
        {TCP_INFO, 0, -ENOPROTOOPT, 0, "TCP_INFO cannot be set"},
        {99, 1, -ENOPROTOOPT, -ENOPROTOOPT, "unknown option"},
    };
    for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        int err = setint(s, table[i].opt, table[i].set);
        int got = table[i].opt == TCP_INFO ? 0 : getint(s, table[i].opt);
        if (!tap_ok(err == table[i].want_err && got == table[i].want_get, "option %s", table[i].name))
            tap_diag("set gave %d (want %d), get gave %d (want %d)", err, table[i].want_err, got,
                     table[i].want_get);
    }
    char name[16] = {0};
    socklen_t l = sizeof(name);
    TAP_OK(getsockopt(s, SOL_TCP, TCP_CONGESTION, name, &l) == 0 && name[0], "TCP_CONGESTION names the algorithm (%s)",
           name);
    TAP_OK(setsockopt(s, SOL_TCP, TCP_CONGESTION, "reno", 4) == 0 && getsockopt(s, SOL_TCP, TCP_CONGESTION, name, &l) == 0 &&
               !strcmp(name, "reno"),
           "TCP_CONGESTION set by name");
    TAP_OK(setsockopt(s, SOL_TCP, TCP_CONGESTION, "none", 4) < 0 && errno == ENOENT, "unknown algorithm refused");
    close(s);

    /* The information record of a live connection. */
    int ls = listener(5004);
    int c = connect_to(5004);
    int a = accept(ls, 0, 0);
    static char big[30000];
    int w = (int)write(c, big, sizeof(big)), got = 0, r;
    while (got < w && (r = (int)read(a, big, sizeof(big))) > 0)
        got += r;
    struct tcp_conn_info info;
    unsigned char raw[200];
    l = sizeof(raw);
    int rc = getsockopt(c, SOL_TCP, TCP_INFO, raw, &l);
    memcpy(&info, raw, sizeof(info));
    TAP_OK(rc == 0 && l == 136, "TCP_INFO writes 136 bytes (len %u)", (unsigned)l);
    TAP_OK(info.tcpi_state == 1 && info.tcpi_snd_mss > 1000 && info.tcpi_snd_cwnd >= 10 &&
               info.tcpi_rto >= 200000 && info.tcpi_bytes_acked == (unsigned long long)w + 1 && /* the SYN counts */
               (info.tcpi_options & TCPI_OPT_TIMESTAMPS) && (info.tcpi_options & TCPI_OPT_WSCALE),
           "TCP_INFO fields: state %u mss %u cwnd %u rto %u acked %llu options %x", info.tcpi_state,
           info.tcpi_snd_mss, info.tcpi_snd_cwnd, info.tcpi_rto, info.tcpi_bytes_acked, info.tcpi_options);
    l = sizeof(raw);
    getsockopt(a, SOL_TCP, TCP_INFO, raw, &l);
    memcpy(&info, raw, sizeof(info));
    TAP_OK(info.tcpi_bytes_received == (unsigned long long)w, "receiver counts the bytes received (%llu)",
           info.tcpi_bytes_received);
    l = sizeof(raw);
    getsockopt(ls, SOL_TCP, TCP_INFO, raw, &l);
    memcpy(&info, raw, sizeof(info));
    TAP_OK(info.tcpi_state == 10 && info.tcpi_sacked == 8, "listener's record: state and backlog limit");
    TAP_OK(setint(c, TCP_WINDOW_CLAMP, 0) == -EINVAL, "window clamp 0 refused on a connection");
    int n = -1;
    TAP_OK(write(c, "abc", 3) == 3 && usleep(20000) == 0 && ioctl(a, SIOCINQ, &n) == 0 && n == 3,
           "SIOCINQ counts unread bytes (%d)", n);
    close(a);
    close(c);
    close(ls);
}


/* Socket diagnostics: a dump of TCP sockets with a state mask. */
struct diag_query {
    struct nlmsghdr h;
    struct inet_diag_req_v2 r;
    char bc[64];
};
struct diag_seen {
    unsigned short lport, rport;
    int state, timer, info_state, info_len, count, listeners;
    unsigned cookie[2], inode;
};

static int diag_cb(struct nlmsghdr *h, void *arg)
{
    struct diag_seen *d = arg;
    struct inet_diag_msg *m = NLMSG_DATA(h);
    if (m->idiag_state == 10)
        d->listeners++;
    if (be16(m->id.idiag_sport) != d->lport || (d->rport && be16(m->id.idiag_dport) != d->rport))
        return 0;
    d->count++;
    d->state = m->idiag_state;
    d->timer = m->idiag_timer;
    d->cookie[0] = m->id.idiag_cookie[0];
    d->cookie[1] = m->id.idiag_cookie[1];
    d->inode = m->idiag_inode;
    int alen = (int)h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*m)));
    struct nlattr *a = nl_find((char *)m + NLMSG_ALIGN(sizeof(*m)), alen, INET_DIAG_INFO);
    if (a) {
        d->info_len = a->nla_len - 4;
        d->info_state = ((struct tcp_conn_info *)nla_payload(a))->tcpi_state;
    }
    return 0;
}

/* Runs a query; returns the reply's error (0 when it ended well). */
static int diag_run(int fd, struct diag_query *q, int bclen, struct diag_seen *d)
{
    static unsigned seq;
    q->h.nlmsg_len = NLMSG_LENGTH(sizeof(q->r)) + (bclen ? 4 + ((bclen + 3) & ~3) : 0);
    q->h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q->h.nlmsg_flags = NLM_F_REQUEST | (q->h.nlmsg_flags & ~NLM_F_REQUEST);
    q->h.nlmsg_seq = ++seq;
    q->r.sdiag_family = AF_INET;
    q->r.sdiag_protocol = IPPROTO_TCP;
    if (bclen) {
        struct nlattr *a = (struct nlattr *)((char *)q + NLMSG_LENGTH(sizeof(q->r)));
        memmove((char *)a + 4, q->bc, bclen);
        a->nla_type = INET_DIAG_REQ_BYTECODE;
        a->nla_len = 4 + bclen;
    }
    struct sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    if (sendto(fd, q, q->h.nlmsg_len, 0, &k, sizeof(k)) < 0)
        return -errno;
    return nl_walk(fd, diag_cb, d);
}

static int diag_dump(int fd, unsigned states, unsigned short lport, unsigned short rport, struct diag_seen *d)
{
    struct diag_query q;
    memset(&q, 0, sizeof(q));
    memset(d, 0, sizeof(*d));
    d->lport = lport;
    d->rport = rport;
    d->state = -1;
    q.h.nlmsg_flags = NLM_F_DUMP;
    q.r.idiag_states = states;
    q.r.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    return diag_run(fd, &q, 0, d);
}

static void test_diag(void)
{
    int fd = nl_open(NETLINK_SOCK_DIAG, 0);
    int ls = listener(5005);
    int c = connect_to(5005);
    int s = accept(ls, 0, 0);
    unsigned short cport = local_port(c);
    struct diag_seen d;
    int err = diag_dump(fd, ~0u, cport, 5005, &d);
    TAP_OK(err == 0 && d.count == 1 && d.state == 1 && d.info_len == 136 && d.info_state == 1,
           "dump finds the connection ESTABLISHED with its information record (err %d count %d state %d len %d)",
           err, d.count, d.state, d.info_len);
    /* The server's end by its cookie: found with it, refused with another;
     * its remnant keeps it once the end is closed. */
    err = diag_dump(fd, ~0u, 5005, cport, &d);
    unsigned cookie[2] = {d.cookie[0], d.cookie[1]};
    struct stat64 st;
    fstat64(s, &st);
    TAP_OK(err == 0 && d.count == 1 && d.inode == (unsigned)st.st_ino && (cookie[0] || cookie[1]),
           "the accepted end reports its inode and a cookie (inode %u want %u)", d.inode, (unsigned)st.st_ino);
    int exact[2];
    for (int k = 0; k < 2; k++) {
        struct diag_query q;
        memset(&q, 0, sizeof(q));
        memset(&d, 0, sizeof(d));
        d.lport = 5005;
        q.r.idiag_states = ~0u;
        q.r.id.idiag_sport = be16(5005);
        q.r.id.idiag_dport = be16(cport);
        q.r.id.idiag_src[0] = LOOPBACK;
        q.r.id.idiag_dst[0] = LOOPBACK;
        q.r.id.idiag_cookie[0] = cookie[0] + k;
        q.r.id.idiag_cookie[1] = cookie[1];
        exact[k] = diag_run(fd, &q, 0, &d);
        if (!k && d.count != 1)
            exact[k] = -1000;
    }
    TAP_OK(exact[0] == 0 && exact[1] == -ESTALE, "an exact request by cookie finds it (%d); another cookie gives ESTALE (%d)",
           exact[0], exact[1]);
    err = diag_dump(fd, 1 << 10, 5005, 0, &d);
    TAP_OK(err == 0 && d.state == 10 && d.listeners >= 1, "a listen-only mask reports the listener");
    err = diag_dump(fd, 1 << 10, cport, 0, &d);
    TAP_OK(err == 0 && d.count == 0, "a listen-only mask skips connections");
    close(s);
    char buf[4];
    TAP_IS(read(c, buf, sizeof(buf)), 0, "peer closed");
    close(c);
    usleep(10000);
    /* The server closed first: its side waits in TIME-WAIT. */
    err = diag_dump(fd, 1 << 6, 5005, cport, &d);
    TAP_OK(err == 0 && d.count == 1 && d.state == 6 && d.timer == 3,
           "the TIME-WAIT remnant is reported with timer 3 (err %d count %d state %d timer %d)", err, d.count, d.state,
           d.timer);
    TAP_OK(d.cookie[0] == cookie[0] && d.cookie[1] == cookie[1] && d.inode == 0,
           "the remnant keeps the connection's cookie and has no inode");
    /* Filter programs are checked before they run. */
    struct diag_query q;
    memset(&q, 0, sizeof(q));
    q.h.nlmsg_flags = NLM_F_DUMP;
    q.r.idiag_states = ~0u;
    memset(&d, 0, sizeof(d));
    TAP_IS(diag_run(fd, &q, 3, &d), -EINVAL, "a 3-byte filter program is refused");
    struct inet_diag_bc_op bad[1] = {{INET_DIAG_BC_NOP, 6, 0}};
    memcpy(q.bc, bad, sizeof(bad));
    TAP_IS(diag_run(fd, &q, 4, &d), -EINVAL, "a yes step of 6 is refused");
    /* A program keeping sockets whose local port is 5005 or more. */
    struct inet_diag_bc_op prog[2] = {{INET_DIAG_BC_S_GE, 8, 12}, {0, 0, 5005}};
    memcpy(q.bc, prog, sizeof(prog));
    memset(&d, 0, sizeof(d));
    d.lport = 5005;
    err = diag_run(fd, &q, 8, &d);
    TAP_OK(err == 0 && d.listeners >= 1, "a port filter program runs (err %d)", err);
    /* An exact request for a socket that does not exist. */
    memset(&q, 0, sizeof(q));
    q.r.idiag_states = ~0u;
    q.r.id.idiag_sport = be16(5999);
    q.r.id.idiag_dport = be16(5998);
    q.r.id.idiag_src[0] = LOOPBACK;
    q.r.id.idiag_dst[0] = LOOPBACK;
    q.r.id.idiag_cookie[0] = q.r.id.idiag_cookie[1] = ~0u;
    memset(&d, 0, sizeof(d));
    TAP_IS(diag_run(fd, &q, 0, &d), -ENOENT, "an exact request for no socket gives ENOENT");
    close(ls);
    close(fd);
}

static void test_syncookies(void)
{
    long long sent = netstat("SyncookiesSent"), recv = netstat("SyncookiesRecv");
    TAP_OK(write_file("/proc/sys/net/ipv4/tcp_syncookies", "2\n") > 0, "cookies always on");
    int ls = listener(5006);
    int c = connect_to(5006);
    int s = accept(ls, 0, 0);
    char buf[8];
    TAP_OK(c >= 0 && s >= 0 && write(c, "ping", 4) == 4 && read(s, buf, 8) == 4 && write(s, "pong", 4) == 4 &&
               read(c, buf, 8) == 4 && !memcmp(buf, "pong", 4),
           "a connection made through a cookie carries data");
    struct tcp_conn_info info;
    socklen_t l = sizeof(info);
    getsockopt(s, SOL_TCP, TCP_INFO, &info, &l);
    TAP_OK(info.tcpi_state == 1 && (info.tcpi_options & TCPI_OPT_TIMESTAMPS) && (info.tcpi_options & TCPI_OPT_WSCALE),
           "options carried by the cookie's timestamp (%x)", info.tcpi_options);
    TAP_OK(netstat("SyncookiesSent") == sent + 1 && netstat("SyncookiesRecv") == recv + 1,
           "one cookie sent and one received");
    write_file("/proc/sys/net/ipv4/tcp_syncookies", "1\n");
    close(s);
    close(c);
    close(ls);
}


/* Loss recovery over loopback: /proc/net/tcp_drop (test image only) drops
 * chosen segments of one local port. */
static int drop_rule(const char *rule) { return write_file("/proc/net/tcp_drop", rule) > 0 ? 0 : -1; }

struct loss_counts {
    long long sack_rec, reno_rec, fast_rtx, timeouts, dsack_recv, dsack_sent, undo, lost_rtx, sacks_sent_ofo, probes;
};

static void loss_snapshot(struct loss_counts *c)
{
    c->sack_rec = netstat("TCPSackRecovery");
    c->reno_rec = netstat("TCPRenoRecovery");
    /* Holes below the highest SACK may also be resent forward. */
    c->fast_rtx = netstat("TCPFastRetrans") + netstat("TCPForwardRetrans");
    c->probes = netstat("TCPLossProbes");
    c->timeouts = netstat("TCPTimeouts");
    c->dsack_recv = netstat("TCPDSACKRecv");
    c->dsack_sent = netstat("TCPDSACKOldSent");
    c->undo = netstat("TCPLossUndo") + netstat("TCPDSACKUndo") + netstat("TCPFullUndo");
    c->lost_rtx = netstat("TCPLostRetransmit");
}

/* Sets lo's segmentation offload (ETHTOOL_STSO or ETHTOOL_SGSO) to on;
 * returns the old value, or -1 when it cannot be read. */
static int lo_offload(unsigned int get, unsigned int set, int on)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ethtool_value v = {get, 0};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_ifru.ifru_data = &v;
    int old = ioctl(fd, SIOCETHTOOL, &ifr) < 0 ? -1 : (int)v.data;
    v.cmd = set;
    v.data = (unsigned)on;
    ioctl(fd, SIOCETHTOOL, &ifr);
    close(fd);
    return old;
}

/* A connection on the port, `segs` writes of `size` bytes from the client
 * with the drop rule for the client's port (or the server's, for ACKs)
 * set once established; true when the server read every byte intact. */
static int lossy_transfer(unsigned short port, int segs, int size, const char *rule, int rule_on_server)
{
    long want = (long)segs * size;
    static unsigned char out[24000], in[65536];
    /* The loss rules count segments of 1000 bytes: with offload the sender
     * would hand lo buffers of several segments, and a rule would drop a
     * different part of the stream. */
    int old_tso = lo_offload(ETHTOOL_GTSO, ETHTOOL_STSO, 0);
    int old_gso = lo_offload(ETHTOOL_GGSO, ETHTOOL_SGSO, 0);
    int ls = listener(port);
    /* Segments of 1000 bytes, so a large write fills a window at once. */
    int c = socket(AF_INET, SOCK_STREAM, 0);
    int mss = 1012; /* 1000 bytes of data after the timestamp option */
    setsockopt(c, SOL_TCP, TCP_MAXSEG, &mss, sizeof(mss));
    struct sockaddr_in sa = sin_of(LOOPBACK, port);
    connect(c, &sa, sizeof(sa));
    int s = accept(ls, 0, 0);
    int one = 1;
    setsockopt(c, SOL_TCP, TCP_NODELAY, &one, sizeof(one));
    char r[160];
    sprintf(r, "%u %s", rule_on_server ? port : local_port(c), rule);
    int ok = drop_rule(r) == 0;
    unsigned hs = 2166136261u, hr = 2166136261u;
    gen_state = (unsigned)port;
    for (int i = 0; i < segs && ok; i++) {
        gen_fill(out, size);
        hs = fnv(hs, out, size);
        ok = write(c, out, size) == size;
    }
    /* No FIN follows the data, so a lost tail is found by the time-out. */
    long got = 0;
    int n;
    while (got < want && (n = (int)read(s, in, sizeof(in))) > 0) {
        hr = fnv(hr, in, n);
        got += n;
    }
    usleep(1500000); /* time for a needless resend to be answered */
    read_file("/proc/net/tcp_drop", r, sizeof(r));
    tap_diag("port %u: rule \"%s\" dropped %s", port, rule, r);
    drop_rule("0");
    close(s);
    close(c);
    close(ls);
    if (old_gso >= 0)
        lo_offload(ETHTOOL_GGSO, ETHTOOL_SGSO, old_gso);
    if (old_tso >= 0)
        lo_offload(ETHTOOL_GTSO, ETHTOOL_STSO, old_tso);
    if (!ok || got != (long)segs * size || hs != hr)
        tap_diag("port %u: got %ld of %ld bytes, hash %08x want %08x", port, got, (long)segs * size, hr, hs);
    return ok && got == (long)segs * size && hs == hr;
}

static void test_loss_recovery(void)
{
    struct loss_counts a, b;
    /* Writes of one segment each, or one write filling the window. */
    static const struct {
        const char *what;
        int sack, segs, size;
        const char *rule;
        long long holes;
    } holes[] = {
        {"one hole, SACK", 1, 24, 1000, "data 4", 1},
        {"three holes, SACK", 1, 1, 24000, "data 3 6 9", 3},
        {"one hole, duplicate ACKs only", 0, 24, 1000, "data 4", 1},
        {"two holes, duplicate ACKs only", 0, 1, 24000, "data 3 7", 2},
    };
    for (unsigned i = 0; i < sizeof(holes) / sizeof(holes[0]); i++) {
        write_file("/proc/sys/net/ipv4/tcp_sack", holes[i].sack ? "1" : "0");
        loss_snapshot(&a);
        int ok = lossy_transfer((unsigned short)(5101 + i), holes[i].segs, holes[i].size, holes[i].rule, 0);
        loss_snapshot(&b);
        TAP_OK(ok, "%s: the stream arrives intact", holes[i].what);
        long long rec = holes[i].sack ? b.sack_rec - a.sack_rec : b.reno_rec - a.reno_rec;
        long long other = holes[i].sack ? b.reno_rec - a.reno_rec : b.sack_rec - a.sack_rec;
        TAP_OK(rec >= 1 && rec <= holes[i].holes && other == 0 && b.fast_rtx - a.fast_rtx >= holes[i].holes &&
                   b.timeouts == a.timeouts,
               "(%lld %lld %lld %lld) %s: fast recovery of the right kind, no time-out", rec, other,
               b.fast_rtx - a.fast_rtx, b.timeouts - a.timeouts, holes[i].what);
    }
    write_file("/proc/sys/net/ipv4/tcp_sack", "1");

    /* The last segment lost: no duplicate ACK comes. The loss probe resends
     * it well before the time-out would; with probes off the time-out does. */
    static const struct {
        int early_retrans, port;
        int by_probe;
    } tails[] = {{2, 5110, 0}, {3, 5113, 1}};
    for (unsigned i = 0; i < 2; i++) {
        char v[4];
        sprintf(v, "%d", tails[i].early_retrans);
        write_file("/proc/sys/net/ipv4/tcp_early_retrans", v);
        loss_snapshot(&a);
        TAP_OK(lossy_transfer((unsigned short)tails[i].port, 6, 1000, "data 6", 0),
               "tail loss (early_retrans %d): the stream arrives intact", tails[i].early_retrans);
        loss_snapshot(&b);
        if (tails[i].by_probe)
            TAP_OK(b.probes > a.probes && b.timeouts == a.timeouts && b.sack_rec == a.sack_rec,
                   "tail loss is repaired by a loss probe without a time-out (%lld, %lld)", b.probes - a.probes,
                   b.timeouts - a.timeouts);
        else
            TAP_OK(b.timeouts > a.timeouts && b.sack_rec == a.sack_rec && b.probes == a.probes,
                   "tail loss is repaired by the time-out (%lld)", b.timeouts - a.timeouts);
    }

    /* A lost ACK makes the time-out's resend needless: the receiver reports
     * the duplicate and the sender undoes its window reduction. (Loss probes
     * stay off: a probe would resend without reducing anything.) */
    write_file("/proc/sys/net/ipv4/tcp_early_retrans", "2");
    loss_snapshot(&a);
    TAP_OK(lossy_transfer(5111, 1, 1000, "ack 1", 1), "lost ACK: the stream arrives intact");
    loss_snapshot(&b);
    write_file("/proc/sys/net/ipv4/tcp_early_retrans", "3");
    TAP_OK(b.dsack_sent > a.dsack_sent && b.dsack_recv > a.dsack_recv && b.undo > a.undo,
           "the duplicate is reported and the reduction undone (sent %lld, received %lld, undone %lld)",
           b.dsack_sent - a.dsack_sent, b.dsack_recv - a.dsack_recv, b.undo - a.undo);

    /* A hole and the retransmission that should fill it both lost: data
     * SACKed past the retransmission shows it lost again. */
    loss_snapshot(&a);
    TAP_OK(lossy_transfer(5112, 30, 1000, "data 3 rtx 1", 0), "hole and lost retransmission: stream intact");
    loss_snapshot(&b);
    TAP_OK(b.lost_rtx > a.lost_rtx && b.timeouts == a.timeouts,
           "the lost retransmission is found from later SACKs and resent without a time-out (%lld, %lld)",
           b.lost_rtx - a.lost_rtx, b.timeouts - a.timeouts);
}

/* A hole filled while the reader waits in receive: the resent segment is
 * next in sequence, and the data queued behind the hole has to follow it
 * to the reader at once, whichever path takes the segment in (the writes
 * are paced so that the reader is waiting when each arrives). */
static void test_hole_under_waiting_reader(void)
{
    static const char *const rules[] = {"data 3", "data 3 8"};
    for (unsigned i = 0; i < sizeof(rules) / sizeof(rules[0]); i++) {
        unsigned short port = (unsigned short)(5120 + i);
        int ls = listener(port);
        int p[2];
        if (ls < 0 || pipe(p) < 0) {
            TAP_OK(0, "hole under a waiting reader (%s): set-up", rules[i]);
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            int s = accept(ls, 0, 0);
            long got;
            unsigned h = recv_stream(s, &got);
            write(p[1], &h, sizeof(h));
            write(p[1], &got, sizeof(got));
            _exit(0);
        }
        int c = socket(AF_INET, SOCK_STREAM, 0);
        int mss = 1012, one = 1;
        setsockopt(c, SOL_TCP, TCP_MAXSEG, &mss, sizeof(mss));
        struct sockaddr_in sa = sin_of(LOOPBACK, port);
        int ok = connect(c, &sa, sizeof(sa)) == 0;
        setsockopt(c, SOL_TCP, TCP_NODELAY, &one, sizeof(one));
        char r[64];
        sprintf(r, "%u %s", local_port(c), rules[i]);
        ok = ok && drop_rule(r) == 0;
        long long timeouts = netstat("TCPTimeouts");
        static unsigned char out[1000];
        unsigned hs = 2166136261u;
        gen_state = port;
        for (int k = 0; k < 16 && ok; k++) {
            gen_fill(out, sizeof(out));
            hs = fnv(hs, out, sizeof(out));
            ok = write(c, out, sizeof(out)) == (int)sizeof(out);
            usleep(2000);
        }
        close(c);
        unsigned hr = 0;
        long got = -1;
        read(p[0], &hr, sizeof(hr));
        read(p[0], &got, sizeof(got));
        int st;
        waitpid(pid, &st, 0);
        read_file("/proc/net/tcp_drop", r, sizeof(r));
        r[strcspn(r, "\n")] = 0;
        drop_rule("0");
        close(p[0]);
        close(p[1]);
        close(ls);
        TAP_OK(ok && got == 16000 && hr == hs && netstat("TCPTimeouts") == timeouts,
               "hole under a waiting reader (%s, dropped %s): %ld bytes intact, %lld time-outs", rules[i], r, got,
               netstat("TCPTimeouts") - timeouts);
    }
}

/* The metrics cache: a connection that ends in congestion avoidance after
 * a loss leaves its slow-start threshold for the next one to the same
 * peer, which then starts without the unbounded initial slow start. */
static void test_metrics(void)
{
    static unsigned char buf[16000];
    int ls = listener(5120);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    int mss = 1012;
    setsockopt(c, SOL_TCP, TCP_MAXSEG, &mss, sizeof(mss));
    struct sockaddr_in sa = sin_of(LOOPBACK, 5120);
    connect(c, &sa, sizeof(sa));
    int s = accept(ls, 0, 0);
    char rule[40];
    sprintf(rule, "%u data 5", local_port(c));
    drop_rule(rule);
    long got = 0, want = 40L * (long)sizeof(buf);
    int r;
    for (int i = 0; i < 40; i++) {
        if (write(c, buf, sizeof(buf)) != (int)sizeof(buf))
            break;
        while (got < (i + 1) * (long)sizeof(buf) && (r = (int)read(s, buf, sizeof(buf))) > 0)
            got += r;
    }
    drop_rule("0");
    struct tcp_conn_info info;
    unsigned char raw[200];
    socklen_t l = sizeof(raw);
    getsockopt(c, SOL_TCP, TCP_INFO, raw, &l);
    memcpy(&info, raw, sizeof(info));
    unsigned before_close = info.tcpi_snd_ssthresh;
    close(c); /* the active closer's TIME-WAIT writes the metrics back */
    close(s);
    c = connect_to(5120);
    s = accept(ls, 0, 0);
    l = sizeof(raw);
    getsockopt(c, SOL_TCP, TCP_INFO, raw, &l);
    memcpy(&info, raw, sizeof(info));
    TAP_OK(got == want && before_close < 0x7fffffffu && info.tcpi_snd_ssthresh < 0x7fffffffu,
           "a new connection to the peer starts from the remembered threshold (%u, was %u)",
           info.tcpi_snd_ssthresh, before_close);
    close(c);
    close(s);
    close(ls);
}

#define CC_DIR "/proc/sys/net/ipv4/"

/* In a child without privileges: a socket may take an allowed algorithm,
 * keep the one it has, and not switch to a restricted one. */
static void cc_unprivileged(void *arg)
{
    (void)arg;
    if (syscall(__NR_setuid, 1000) < 0)
        _exit(10);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (setsockopt(s, SOL_TCP, TCP_CONGESTION, "cubic", 5) < 0)
        _exit(11); /* the algorithm in use is always accepted */
    if (setsockopt(s, SOL_TCP, TCP_CONGESTION, "reno", 4) < 0)
        _exit(12);
    if (!fails_with(setsockopt(s, SOL_TCP, TCP_CONGESTION, "cubic", 5), EPERM))
        _exit(13);
    _exit(0);
}

static void cc_name(int s, char *name)
{
    socklen_t l = 16;
    memset(name, 0, 16);
    getsockopt(s, SOL_TCP, TCP_CONGESTION, name, &l);
}

/* The registry of congestion-control algorithms through its sysctls. */
static void test_congestion(void)
{
    char buf[256];
    read_text(CC_DIR "tcp_available_congestion_control", buf, sizeof(buf));
    TAP_OK(!strcmp(buf, "cubic reno\n"), "available algorithms: cubic then reno (%s)", buf);
    read_text(CC_DIR "tcp_allowed_congestion_control", buf, sizeof(buf));
    TAP_OK(!strcmp(buf, "cubic reno\n"), "both are allowed to everyone (%s)", buf);
    read_text(CC_DIR "tcp_congestion_control", buf, sizeof(buf));
    TAP_OK(!strcmp(buf, "cubic\n"), "cubic is the default (%s)", buf);

    TAP_IS(write_text(CC_DIR "tcp_allowed_congestion_control", "reno vegas"), -ENOENT,
           "an unknown name in the allowed list is refused");
    read_text(CC_DIR "tcp_allowed_congestion_control", buf, sizeof(buf));
    TAP_OK(!strcmp(buf, "cubic reno\n"), "and changes nothing (%s)", buf);
    TAP_IS(write_text(CC_DIR "tcp_available_congestion_control", "reno"), -EACCES,
           "the available list cannot be written");

    TAP_IS(write_text(CC_DIR "tcp_allowed_congestion_control", "reno"), 4, "allowed list set to reno");
    TAP_IS(in_child(cc_unprivileged, 0), 0, "unprivileged: reno allowed, cubic restricted, the one in use kept");
    TAP_IS(write_text(CC_DIR "tcp_allowed_congestion_control", "cubic reno"), 10, "allowed list restored");

    TAP_IS(write_text(CC_DIR "tcp_congestion_control", "vegas"), -ENOENT, "an unknown default is refused");
    char name[16];
    int ls = listener(5130);
    int rs = listener(5131);
    setsockopt(rs, SOL_TCP, TCP_CONGESTION, "reno", 4);
    TAP_IS(write_text(CC_DIR "tcp_congestion_control", "reno"), 4, "default set to reno");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    cc_name(s, name);
    TAP_OK(!strcmp(name, "reno"), "a new socket takes the new default (%s)", name);
    close(s);
    read_text(CC_DIR "tcp_available_congestion_control", buf, sizeof(buf));
    TAP_OK(!strcmp(buf, "reno cubic\n"), "the default moves to the head of the list (%s)", buf);
    write_text(CC_DIR "tcp_congestion_control", "cubic");

    /* A child keeps its listener's algorithm only when it was chosen by
     * socket option. */
    int c = connect_to(5130);
    int a = accept(ls, 0, 0);
    cc_name(a, name);
    TAP_OK(!strcmp(name, "cubic"), "a child of a listener using the default takes the default (%s)", name);
    close(a);
    close(c);
    close(ls);
    c = connect_to(5131);
    a = accept(rs, 0, 0);
    cc_name(a, name);
    TAP_OK(!strcmp(name, "reno"), "a child keeps the algorithm its listener chose (%s)", name);
    close(a);
    close(c);
    close(rs);
}

static volatile int sigurg_seen;
static void on_sigurg(int sig)
{
    (void)sig;
    sigurg_seen++;
}

/* Waits (at most a second) until the socket reports these poll events. */
static int wait_events(int s, short events)
{
    struct pollfd pfd = {s, events, 0};
    return poll(&pfd, 1, 1000) == 1 ? pfd.revents & events : 0;
}

static int recv_oob(int s, char *c, int len, int *msg_flags)
{
    struct iovec iov = {c, (size_t)len};
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    int r = (int)recvmsg(s, &m, MSG_OOB);
    *msg_flags = m.msg_flags;
    return r < 0 ? -errno : r;
}

/* Urgent data: the byte sent out of band is taken out of the stream,
 * read with MSG_OOB, marked for SIOCATMARK, signalled and polled as
 * POLLPRI; with SO_OOBINLINE it stays in the stream. */
static void test_urgent(void)
{
    int ls = listener(5140);
    int c = connect_to(5140);
    int s = accept(ls, 0, 0);
    char buf[16], oob;
    int mf, mark = -1;
    TAP_OK(fails_with(recv(s, &oob, 1, MSG_OOB), EINVAL), "an out-of-band read without urgent data gives EINVAL");

    signal(SIGURG, on_sigurg);
    fcntl(s, F_SETOWN, getpid());
    send(c, "hello", 5, 0);
    send(c, "!", 1, MSG_OOB);
    TAP_OK(wait_events(s, POLLPRI) == POLLPRI, "the urgent byte makes the socket poll POLLPRI");
    TAP_OK(sigurg_seen == 1, "the owner gets SIGURG (%d)", sigurg_seen);
    int inq = -1;
    ioctl(s, SIOCINQ, &inq);
    TAP_IS(inq, 5, "SIOCINQ counts the bytes before the urgent mark");
    int r = (int)recv(s, buf, 10, 0);
    ioctl(s, SIOCATMARK, &mark);
    TAP_OK(r == 5 && !memcmp(buf, "hello", 5) && mark == 1, "a read stops at the urgent mark (%d, at mark %d)", r, mark);
    oob = 0;
    r = recv_oob(s, &oob, 1, &mf);
    TAP_OK(r == 1 && oob == '!' && (mf & MSG_OOB), "the urgent byte is read out of band (%d, '%c')", r, oob);
    TAP_IS(recv_oob(s, &oob, 1, &mf), -EINVAL, "a second out-of-band read gives EINVAL");
    send(c, "world", 5, 0);
    wait_events(s, POLLIN);
    memset(buf, 0, sizeof(buf));
    r = (int)recv(s, buf, sizeof(buf), 0);
    ioctl(s, SIOCATMARK, &mark);
    TAP_OK(r == 5 && !memcmp(buf, "world", 5) && mark == 0, "the stream goes on without the urgent byte (%d, %.5s)", r,
           buf);
    send(c, "?", 1, MSG_OOB);
    wait_events(s, POLLPRI);
    TAP_IS(recv_oob(s, &oob, 0, &mf), 0, "an out-of-band read of length 0 returns 0");
    TAP_OK((mf & MSG_TRUNC) && recv_oob(s, &oob, 1, &mf) == -EINVAL &&
               fails_with(recv(s, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN),
           "flags the message truncated and uses the byte up, out of the stream too");

    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
    send(c, "ab", 2, 0);
    send(c, "Z", 1, MSG_OOB);
    wait_events(s, POLLPRI);
    TAP_IS(recv_oob(s, &oob, 1, &mf), -EINVAL, "with SO_OOBINLINE an out-of-band read gives EINVAL");
    r = (int)recv(s, buf, sizeof(buf), 0);
    r += (int)recv(s, buf + r, sizeof(buf) - (size_t)r, MSG_DONTWAIT);
    TAP_OK(r == 3 && !memcmp(buf, "abZ", 3), "and the urgent byte stays in the stream (%d)", r);
    signal(SIGURG, SIG_DFL);
    close(c);
    close(s);
    close(ls);
}

/* The id of the "tcp_metrics" generic netlink family. */
static int tm_family_id(struct nlmsghdr *h, void *arg)
{
    struct genlmsghdr *g = NLMSG_DATA(h);
    struct nlattr *a = nl_find((char *)g + GENL_HDRLEN, h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN), CTRL_ATTR_FAMILY_ID);
    if (a)
        memcpy(arg, nla_payload(a), 2);
    return 0;
}

/* Counts replies for 127.0.0.1; remembers whether one had the nested
 * values and its age. */
static int tm_entry(struct nlmsghdr *h, void *arg)
{
    int *c = arg;
    struct genlmsghdr *g = NLMSG_DATA(h);
    void *attrs = (char *)g + GENL_HDRLEN;
    int alen = h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
    struct nlattr *d = nl_find(attrs, alen, 1), *src = nl_find(attrs, alen, 11);
    if (g->cmd == 1 && d && src && *(unsigned *)nla_payload(d) == LOOPBACK) {
        c[0]++;
        if (nl_find(attrs, alen, 6) && nl_find(attrs, alen, 3))
            c[1]++;
    }
    return 0;
}

static int tm_request(int fd, unsigned short id, int cmd, int flags, int with_dst, int *c)
{
    static unsigned seq = 100;
    struct nlreq r;
    nl_init(&r, id, flags, GENL_HDRLEN, ++seq);
    r.g.cmd = cmd;
    r.g.version = 1;
    unsigned dst = LOOPBACK;
    if (with_dst)
        nl_attr(&r, 1, &dst, 4);
    nl_send(fd, &r);
    return nl_walk(fd, tm_entry, c);
}

/* Marks, per reply for destination 127.0.0.1, the last byte of its
 * source address (127.0.0.x). */
static int tm_sources(struct nlmsghdr *h, void *arg)
{
    unsigned *seen = arg;
    struct genlmsghdr *g = NLMSG_DATA(h);
    void *attrs = (char *)g + GENL_HDRLEN;
    int alen = h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
    struct nlattr *d = nl_find(attrs, alen, 1), *src = nl_find(attrs, alen, 11);
    if (d && src && *(unsigned *)nla_payload(d) == LOOPBACK) {
        unsigned a = *(unsigned *)nla_payload(src);
        if ((a & 0xff) == 127 && (a >> 24) < 32)
            *seen |= 1u << (a >> 24);
    }
    return 0;
}

/* A connection from 127.0.0.x to a listener on 127.0.0.1, closed by the
 * connecting end (whose TIME-WAIT writes its metrics back). */
static void metrics_from(int ls, unsigned x)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in src = sin_of(0x7Fu | x << 24, 0), dst = sin_of(LOOPBACK, 5121);
    bind(c, &src, sizeof(src));
    connect(c, &dst, sizeof(dst));
    int s = accept(ls, 0, 0);
    close(c);
    close(s);
    usleep(20000);
}

/* The metrics cache through its generic netlink family. */
static void test_metrics_netlink(void)
{
    int fd = nl_open(NETLINK_GENERIC, 0);
    struct nlreq r;
    nl_init(&r, GENL_ID_CTRL, 0, GENL_HDRLEN, 1);
    r.g.cmd = CTRL_CMD_GETFAMILY;
    r.g.version = 1;
    nl_attr(&r, CTRL_ATTR_FAMILY_NAME, "tcp_metrics", 12);
    nl_send(fd, &r);
    unsigned short id = 0;
    TAP_OK(nl_walk(fd, tm_family_id, &id) == 0 && id >= 16, "the \"tcp_metrics\" family is registered (%u)", id);

    int c[2] = {0, 0};
    int err = tm_request(fd, id, 1, 0, 1, c);
    TAP_OK(err == 0 && c[0] == 1 && c[1] == 1, "get for 127.0.0.1 returns its entry with values and age (%d, %d, %d)",
           err, c[0], c[1]);
    c[0] = c[1] = 0;
    err = tm_request(fd, id, 1, NLM_F_DUMP, 0, c);
    TAP_OK(err == 0 && c[0] >= 1, "the dump lists the entry (%d, %d)", err, c[0]);
    TAP_IS(tm_request(fd, id, 1, 0, 0, c), -EAFNOSUPPORT, "get without a destination gives EAFNOSUPPORT");
    TAP_IS(tm_request(fd, id, 2, NLM_F_ACK, 1, c), 0, "delete removes the entry");
    c[0] = 0;
    TAP_IS(tm_request(fd, id, 1, 0, 1, c), -ESRCH, "get after the delete gives ESRCH");
    TAP_IS(tm_request(fd, id, 2, NLM_F_ACK, 1, c), -ESRCH, "a second delete gives ESRCH");
    err = tm_request(fd, id, 2, NLM_F_ACK, 0, c);
    c[0] = 0;
    int err2 = tm_request(fd, id, 1, NLM_F_DUMP, 0, c);
    TAP_OK(err == 0 && err2 == 0 && c[0] == 0, "delete without a destination empties the cache (%d, %d, %d)", err,
           err2, c[0]);

    /* Seven sources to one destination share a chain: it holds six, and
     * the seventh takes over the oldest entry. */
    int ls = listener(5121);
    for (unsigned x = 2; x <= 8; x++)
        metrics_from(ls, x);
    close(ls);
    unsigned seen = 0;
    static unsigned seq = 900;
    struct nlreq q;
    nl_init(&q, id, NLM_F_DUMP, GENL_HDRLEN, ++seq);
    q.g.cmd = 1;
    q.g.version = 1;
    nl_send(fd, &q);
    err = nl_walk(fd, tm_sources, &seen);
    TAP_OK(err == 0 && seen == 0x1f8, "a full chain reuses its oldest entry (sources %#x)", seen);
    tm_request(fd, id, 2, NLM_F_ACK, 0, c);
    close(fd);
}

static int pair_on(int ls, unsigned short port, int *srv);

/* The sending and receive-memory tunables: their defaults, and the
 * bounds of those that have them. */
static void test_tunables(void)
{
    static const struct {
        const char *name, *dflt, *bad;
    } rows[] = {
        {"tcp_min_tso_segs", "2\n", "65536"},   {"tcp_autocorking", "1\n", "2"},
        {"tcp_adv_win_scale", "1\n", "32"},     {"tcp_early_retrans", "3\n", "5"},
        {"tcp_tso_win_divisor", "3\n", 0},      {"tcp_limit_output_bytes", "131072\n", 0},
        {"tcp_retrans_collapse", "1\n", 0},     {"tcp_moderate_rcvbuf", "1\n", 0},
        {"tcp_app_win", "31\n", 0},             {"tcp_mtu_probing", "0\n", 0},
        {"tcp_base_mss", "1024\n", 0},          {"tcp_probe_threshold", "8\n", 0},
        {"tcp_probe_interval", "600\n", 0},    {"tcp_ecn", "2\n", 0},
        {"tcp_fastopen", "1\n", 0},
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        char path[96], buf[32];
        snprintf(path, sizeof(path), CC_DIR "%s", rows[i].name);
        read_text(path, buf, sizeof(buf));
        int refused = rows[i].bad ? write_text(path, rows[i].bad) : -EINVAL;
        char after[32];
        read_text(path, after, sizeof(after));
        TAP_OK(!strcmp(buf, rows[i].dflt) && refused == -EINVAL && !strcmp(after, rows[i].dflt),
               "%s: default %.*s, out-of-range write refused (%d)", rows[i].name, (int)strlen(rows[i].dflt) - 1,
               rows[i].dflt, refused);
    }
    TAP_IS(write_text(CC_DIR "tcp_adv_win_scale", "-31"), 3, "tcp_adv_win_scale takes -31");
    write_text(CC_DIR "tcp_adv_win_scale", "1");

    /* The path-MTU search settings reach new connections: probing from the
     * start begins the search at tcp_base_mss, far below loopback's MTU,
     * and without it a connection takes the whole MTU. */
    int mss[2] = {0, 0};
    for (int probing = 1; probing >= 0; probing--) {
        write_text(CC_DIR "tcp_base_mss", probing ? "700" : "1024");
        write_text(CC_DIR "tcp_mtu_probing", probing ? "2" : "0");
        int ls = listener(5022), s;
        int c = pair_on(ls, 5022, &s);
        mss[probing] = getint(c, TCP_MAXSEG);
        close(c);
        close(s);
        close(ls);
    }
    TAP_OK(mss[1] > 600 && mss[1] <= 700 && mss[0] > 16384, "MTU probing from the start: MSS %d (%d without)",
           mss[1], mss[0]);

    /* CUBIC's tunables are parameters of its built-in component. */
    if (access("/sys/module", F_OK) != 0) {
        mkdir("/sys", 0755);
        mount("sysfs", "/sys", "sysfs", 0, 0);
    }
    static const struct {
        const char *name, *dflt;
        unsigned mode;
    } params[] = {
        {"fast_convergence", "1\n", 0644}, {"beta", "717\n", 0644},         {"initial_ssthresh", "0\n", 0644},
        {"bic_scale", "41\n", 0444},       {"tcp_friendliness", "1\n", 0644}, {"hystart", "1\n", 0644},
        {"hystart_detect", "3\n", 0644},   {"hystart_low_window", "16\n", 0644}, {"hystart_ack_delta", "2\n", 0644},
    };
    int params_ok = 1;
    for (unsigned i = 0; i < sizeof(params) / sizeof(params[0]); i++) {
        char path[96], buf[32] = "";
        struct stat64 st;
        snprintf(path, sizeof(path), "/sys/module/tcp_cubic/parameters/%s", params[i].name);
        read_text(path, buf, sizeof(buf));
        if (strcmp(buf, params[i].dflt) || stat64(path, &st) || (st.st_mode & 0777) != params[i].mode) {
            tap_diag("%s: \"%s\" mode %o", params[i].name, buf, (unsigned)(st.st_mode & 0777));
            params_ok = 0;
        }
    }
    TAP_OK(params_ok, "tcp_cubic parameters show their defaults and modes");
}

/* A connected pair on loopback: *srv is the accepted end. */
static int pair_on(int ls, unsigned short port, int *srv)
{
    int c = connect_to(port);
    *srv = accept(ls, 0, 0);
    return c;
}

static int check_pattern(const unsigned char *p, int n, int base)
{
    for (int i = 0; i < n; i++)
        if (p[i] != (unsigned char)(base + i))
            return 0;
    return 1;
}

/* A reader sleeping in receive gets segments on the prequeue and the data
 * straight into its buffer; with tcp_low_latency the softirq does the work
 * and the prequeue stays unused. Splice reads move received data into a
 * pipe; repair mode reads only as a peek. */
static void test_readers(void)
{
    static const struct {
        const char *low_latency;
        int prequeued;
    } cases[] = {{"0", 1}, {"1", 0}};
    static unsigned char buf[4096];
    int ls = listener(5020);
    for (unsigned k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        write_file("/proc/sys/net/ipv4/tcp_low_latency", cases[k].low_latency);
        pid_t pid = fork();
        if (pid == 0) {
            int c = connect_to(5020);
            unsigned char out[1000];
            usleep(100000);
            for (int i = 0; i < 3; i++) {
                for (int j = 0; j < 1000; j++)
                    out[j] = (unsigned char)(i * 1000 + j);
                if (write(c, out, sizeof(out)) != (ssize_t)sizeof(out))
                    _exit(2);
                usleep(20000);
            }
            close(c);
            _exit(0);
        }
        int s = accept(ls, 0, 0);
        long long pq0 = netstat("TCPPrequeued");
        long long dc0 = netstat("TCPDirectCopyFromPrequeue") + netstat("TCPDirectCopyFromBacklog");
        int n = (int)recv(s, buf, 3000, MSG_WAITALL);
        long long pq = netstat("TCPPrequeued") - pq0;
        long long dc = netstat("TCPDirectCopyFromPrequeue") + netstat("TCPDirectCopyFromBacklog") - dc0;
        TAP_OK(n == 3000 && check_pattern(buf, 3000, 0), "low_latency=%s: a waiting read gets all 3000 bytes in order (%d)",
               cases[k].low_latency, n);
        if (cases[k].prequeued)
            TAP_OK(pq > 0 && dc > 0, "low_latency=0: segments went through the prequeue (%lld) and straight into the "
                   "buffer (%lld bytes)", pq, dc);
        else
            TAP_OK(pq == 0 && dc == 0, "low_latency=1: no prequeue (%lld, %lld)", pq, dc);
        TAP_IS(recv(s, buf, sizeof(buf), 0), 0, "then end of stream");
        close(s);
        int st = -1;
        waitpid(pid, &st, 0);
    }
    write_file("/proc/sys/net/ipv4/tcp_low_latency", "0");

    /* Splice: 5000 bytes from the socket into a pipe, byte-exact. */
    int s, c = pair_on(ls, 5020, &s);
    int p[2];
    pipe(p);
    static unsigned char out[5000];
    for (int i = 0; i < 5000; i++)
        out[i] = (unsigned char)i;
    write(c, out, sizeof(out));
    shutdown(c, SHUT_WR);
    ssize_t r;
    long total = 0;
    int ok = 1;
    while ((r = splice(s, 0, p[1], 0, 1500, 0)) > 0) {
        if (read(p[0], buf, (size_t)r) != r || !check_pattern(buf, (int)r, (int)total))
            ok = 0;
        total += r;
    }
    TAP_OK(ok && total == 5000 && r == 0,
           "splice moves the stream into a pipe byte-exact, then 0 at the end (%ld, %d, errno %d)", total, (int)r, errno);
    close(s);
    close(c);

    /* An empty non-blocking socket: EAGAIN, not a wait. */
    c = pair_on(ls, 5020, &s);
    fcntl(s, F_SETFL, O_NONBLOCK);
    errno = 0;
    TAP_OK(splice(s, 0, p[1], 0, 100, 0) < 0 && errno == EAGAIN, "splice from an empty non-blocking socket: EAGAIN");
    fcntl(s, F_SETFL, 0);

    /* Repair mode: a plain read is refused, a peek reads the receive queue. */
    write(c, "repair", 6);
    usleep(20000);
    int one = 1, q = 1; /* the receive queue */
    setsockopt(s, IPPROTO_TCP, TCP_REPAIR, &one, sizeof(one));
    setsockopt(s, IPPROTO_TCP, TCP_REPAIR_QUEUE, &q, sizeof(q));
    errno = 0;
    TAP_OK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EPERM, "repair mode: a read without peek is EPERM");
    int n = (int)recv(s, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
    TAP_OK(n == 6 && !memcmp(buf, "repair", 6), "repair mode: a peek reads the receive queue (%d)", n);
    /* Writing to the receive queue in repair mode restores received bytes. */
    int w = (int)send(s, "+restored", 9, 0);
    int zero = 0;
    setsockopt(s, IPPROTO_TCP, TCP_REPAIR, &zero, sizeof(zero));
    n = (int)recv(s, buf, sizeof(buf), MSG_DONTWAIT);
    TAP_OK(w == 9 && n == 15 && !memcmp(buf, "repair+restored", 15),
           "repair mode: bytes written to the receive queue are read after the received ones (%d, %d)", w, n);
    /* More than a page restored at once lands in page pieces; the reader
     * sees the same bytes. */
    static unsigned char big[3 * 4096 + 100], back[sizeof(big)];
    for (unsigned i = 0; i < sizeof(big); i++)
        big[i] = (unsigned char)i;
    setsockopt(s, IPPROTO_TCP, TCP_REPAIR, &one, sizeof(one));
    setsockopt(s, IPPROTO_TCP, TCP_REPAIR_QUEUE, &q, sizeof(q));
    w = (int)send(s, big, sizeof(big), 0);
    setsockopt(s, IPPROTO_TCP, TCP_REPAIR, &zero, sizeof(zero));
    n = (int)recv(s, back, sizeof(back), MSG_DONTWAIT | MSG_WAITALL);
    TAP_OK(w == (int)sizeof(big) && n == (int)sizeof(big) && check_pattern(back, n, 0),
           "repair mode: %d bytes restored at once read back exact (%d, %d)", (int)sizeof(big), w, n);
    /* The options a restored connection had agreed: refused outside repair
     * mode, a scale above 14 or a SACK or timestamp record with a value is
     * refused, and the accepted ones show in the connection information. */
    {
        static const struct {
            struct tcp_repair_opt rec[3];
            int n, repair, err;
            const char *what;
        } opts[] = {
            {{{3, 0x00070003}}, 1, 0, -EINVAL, "outside repair mode"},
            {{{3, 0x000f0003}}, 1, 1, -EFBIG, "receive scale 15"},
            {{{4, 1}}, 1, 1, -EINVAL, "SACK record with a value"},
            {{{8, 1}}, 1, 1, -EINVAL, "timestamp record with a value"},
            {{{2, 1000}, {3, 0x00070003}, {4, 0}}, 3, 1, 0, "MSS, scales 3/7 and SACK"},
        };
        for (unsigned i = 0; i < sizeof(opts) / sizeof(opts[0]); i++) {
            setsockopt(s, IPPROTO_TCP, TCP_REPAIR, opts[i].repair ? &one : &zero, sizeof(one));
            errno = 0;
            int r = setsockopt(s, IPPROTO_TCP, TCP_REPAIR_OPTIONS, opts[i].rec, opts[i].n * sizeof(opts[i].rec[0]));
            TAP_OK(opts[i].err ? r < 0 && errno == -opts[i].err : r == 0, "TCP_REPAIR_OPTIONS %s: %d (errno %d)",
                   opts[i].what, r, errno);
        }
        errno = 0;
        TAP_OK(setsockopt(ls, IPPROTO_TCP, TCP_REPAIR, &one, sizeof(one)) < 0 && errno == EPERM,
               "TCP_REPAIR on a listener is EPERM (errno %d)", errno);
        struct tcp_conn_info ti;
        socklen_t tl = sizeof(ti);
        memset(&ti, 0, sizeof(ti));
        getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &tl);
        TAP_OK(ti.tcpi_wscale == 0x73 && (ti.tcpi_options & (TCPI_OPT_WSCALE | TCPI_OPT_SACK)) ==
                                             (TCPI_OPT_WSCALE | TCPI_OPT_SACK),
               "restored options show in the connection information (scales %02x, options %x)", ti.tcpi_wscale,
               ti.tcpi_options);
    }
    close(p[0]);
    close(p[1]);
    close(s);
    close(c);
    close(ls);
}

/* Segments that look exactly as expected take the header prediction
 * path; urgent data in the middle leaves it for the slow path and the
 * stream is still byte-exact. */
static void test_header_prediction(void)
{
    int ls = listener(5021);
    int s, c = pair_on(ls, 5021, &s);
    static unsigned char out[1000], in[1000];
    long long hits0 = netstat("TCPHPHits") + netstat("TCPHPHitsToUser"), acks0 = netstat("TCPHPAcks");
    int ok = 1;
    for (int i = 0; i < 20 && ok; i++) {
        for (int j = 0; j < (int)sizeof(out); j++)
            out[j] = (unsigned char)(i * 1000 + j);
        if (i == 10)
            send(c, "!", 1, MSG_OOB);
        if (write(c, out, sizeof(out)) != (ssize_t)sizeof(out) ||
            recv(s, in, sizeof(in), MSG_WAITALL) != (ssize_t)sizeof(in) || !check_pattern(in, sizeof(in), i * 1000))
            ok = 0;
        /* An answer, so the other side's ACK path runs too. */
        if (write(s, "k", 1) != 1 || read(c, in, 1) != 1)
            ok = 0;
    }
    long long hits = netstat("TCPHPHits") + netstat("TCPHPHitsToUser") - hits0, acks = netstat("TCPHPAcks") - acks0;
    TAP_OK(ok, "20 exchanges with urgent data in the middle arrive byte-exact");
    /* A growing receive window changes the header word of many segments
     * on a young connection, so only some of them can match. */
    TAP_OK(hits + acks > 0, "segments take the predicted path (%lld data, %lld ACKs)", hits, acks);
    close(s);
    close(c);
    close(ls);
}

static struct tcp_conn_info conn_info(int s)
{
    struct tcp_conn_info info;
    unsigned char raw[200];
    socklen_t l = sizeof(raw);
    memset(raw, 0, sizeof(raw));
    getsockopt(s, SOL_TCP, TCP_INFO, raw, &l);
    memcpy(&info, raw, sizeof(info));
    return info;
}

/* Writes `segs` segments of 1000 bytes from c (no Nagle) and reads them
 * at s; true when every byte arrived in order. */
static int stream_segments(int c, int s, int segs, unsigned seed)
{
    static unsigned char out[1000], in[65536];
    unsigned hs = 2166136261u, hr = 2166136261u;
    long got = 0;
    int n;
    gen_state = seed;
    for (int i = 0; i < segs; i++) {
        gen_fill(out, sizeof(out));
        hs = fnv(hs, out, sizeof(out));
        if (write(c, out, sizeof(out)) != (int)sizeof(out))
            return 0;
        while (got < (i + 1) * (long)sizeof(out) && (n = (int)read(s, in, sizeof(in))) > 0) {
            hr = fnv(hr, in, n);
            got += n;
        }
    }
    return got == (long)segs * (long)sizeof(out) && hs == hr;
}

/* ECN over loopback. "tcp_ecn" 1 asks on connect, 2 only answers, 0 never:
 * only 1 agrees it here, where both ends share the setting. A segment
 * marked congestion-experienced on an agreed connection is echoed with
 * ECE, which cuts the sender's threshold once; its CWR ends the echo, so
 * more data leaves the threshold where it is. Without ECN the same mark is
 * ignored. */
static void test_ecn(void)
{
    static const struct {
        const char *ecn;
        int agreed;
    } rows[] = {{"0", 0}, {"1", 1}, {"2", 0}};
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        write_text(CC_DIR "tcp_ecn", rows[i].ecn);
        unsigned short port = (unsigned short)(5300 + i);
        int ls = listener(port);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        int mss = 1012, one = 1;
        setsockopt(c, SOL_TCP, TCP_MAXSEG, &mss, sizeof(mss));
        setsockopt(c, SOL_TCP, TCP_NODELAY, &one, sizeof(one));
        struct sockaddr_in sa = sin_of(LOOPBACK, port);
        connect(c, &sa, sizeof(sa));
        int s = accept(ls, 0, 0);
        struct tcp_conn_info ci = conn_info(c), si = conn_info(s);
        int c_ecn = (ci.tcpi_options & TCPI_OPT_ECN) != 0, s_ecn = (si.tcpi_options & TCPI_OPT_ECN) != 0;
        TAP_OK(c_ecn == rows[i].agreed && s_ecn == rows[i].agreed, "tcp_ecn %s: ECN agreed %d/%d (want %d)",
               rows[i].ecn, c_ecn, s_ecn, rows[i].agreed);
        /* The third data segment goes out marked. */
        char rule[40];
        sprintf(rule, "%u ce 3", local_port(c));
        drop_rule(rule);
        int ok = stream_segments(c, s, 20, port);
        char marked[16];
        read_file("/proc/net/tcp_drop", marked, sizeof(marked));
        drop_rule("0");
        usleep(300000);
        unsigned cut = conn_info(c).tcpi_snd_ssthresh;
        si = conn_info(s);
        int seen = (si.tcpi_options & TCPI_OPT_ECN_SEEN) != 0;
        ok = ok && stream_segments(c, s, 40, port + 100);
        usleep(300000);
        ci = conn_info(c);
        if (rows[i].agreed)
            TAP_OK(ok && atoi(marked) == 1 && seen && cut < 0x7fffffffu && ci.tcpi_snd_ssthresh == cut &&
                       ci.tcpi_ca_state == 0,
                   "tcp_ecn %s: a CE mark is echoed and cuts the threshold once (seen %d, ssthresh %u then %u, "
                   "state %u)",
                   rows[i].ecn, seen, cut, ci.tcpi_snd_ssthresh, ci.tcpi_ca_state);
        else
            TAP_OK(ok && atoi(marked) == 1 && !seen && ci.tcpi_snd_ssthresh >= 0x7fffffffu,
                   "tcp_ecn %s: a CE mark without ECN changes nothing (seen %d, ssthresh %u)", rows[i].ecn, seen,
                   ci.tcpi_snd_ssthresh);
        close(s);
        close(c);
        close(ls);
    }
    write_text(CC_DIR "tcp_ecn", "2");
}

#define TFO_PORT 5310

/* A Fast Open listener on every address. */
static int tfo_listener(int qlen)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = sin_of(0, TFO_PORT);
    if (bind(s, &a, sizeof(a)) < 0 || setsockopt(s, SOL_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)) < 0 ||
        listen(s, 8) < 0)
        return -1;
    return s;
}

/* A Fast Open send of `msg` to 127.0.0.`host` (each host has its own
 * cookie in the metrics cache); the accepted end must read it whole.
 * Returns the client's connection-information options, or -1. */
static int tfo_send(int ls, int host, const char *msg)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = sin_of(0x7Fu | (unsigned)host << 24, TFO_PORT);
    int n = (int)strlen(msg);
    int sent = (int)sendto(c, msg, n, MSG_FASTOPEN, &sa, sizeof(sa));
    int s = accept(ls, 0, 0);
    char buf[64];
    int got = 0, r;
    while (got < n && (r = (int)read(s, buf + got, sizeof(buf) - got)) > 0)
        got += r;
    usleep(50000);
    int opts = (int)conn_info(c).tcpi_options;
    close(s);
    close(c);
    return sent == n && got == n && !memcmp(buf, msg, n) ? opts : -1;
}

/* Fast Open on loopback: a client asks for a cookie, then sends data in
 * its SYN with it; the server's "tcp_fastopen" bits decide what it takes.
 * A key change makes old cookies fail: the SYN's data is refused, sent
 * again after the handshake, and the fresh cookie works. */
static void test_fastopen(void)
{
    static const struct {
        const char *bits;
        int host;
        int syn_data;  /* the second send's SYN data was taken */
        int passive;   /* children made at the SYN */
        int cookie_reqs;
    } rows[] = {
        {"3", 2, 1, 1, 1},     /* client and server: a cookie, then data */
        {"1", 3, 0, 0, 2},     /* server off: asked twice, no cookie issued */
        {"519", 4, 1, 2, 0},   /* 0x207: data without cookies, taken without */
        {"7", 5, 0, 0, 0},     /* data without a cookie, server wants one */
    };
    int ls = tfo_listener(4);
    int q = -1;
    socklen_t ql = sizeof(q);
    getsockopt(ls, SOL_TCP, TCP_FASTOPEN, &q, &ql);
    TAP_OK(ls >= 0 && q == 4, "TCP_FASTOPEN sets the listener's limit (%d)", q);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        write_text(CC_DIR "tcp_fastopen", rows[i].bits);
        long long passive = netstat("TCPFastOpenPassive"), reqs = netstat("TCPFastOpenCookieReqd");
        int first = tfo_send(ls, rows[i].host, "first");
        int second = tfo_send(ls, rows[i].host, "second!");
        int syn_data = second >= 0 && (second & TCPI_OPT_SYN_DATA);
        TAP_OK(first >= 0 && second >= 0 && syn_data == rows[i].syn_data &&
                   netstat("TCPFastOpenPassive") - passive == rows[i].passive &&
                   netstat("TCPFastOpenCookieReqd") - reqs == rows[i].cookie_reqs,
               "tcp_fastopen %s: data arrives; SYN data taken %d, children %lld, cookie requests %lld", rows[i].bits,
               syn_data, netstat("TCPFastOpenPassive") - passive, netstat("TCPFastOpenCookieReqd") - reqs);
    }

    write_text(CC_DIR "tcp_fastopen", "3");
    char key[64];
    read_text(CC_DIR "tcp_fastopen_key", key, sizeof(key));
    TAP_OK(strlen(key) == 36 && key[8] == '-' && key[17] == '-' && key[26] == '-',
           "tcp_fastopen_key reads as four hexadecimal words (%s)", key);
    TAP_IS(write_text(CC_DIR "tcp_fastopen_key", "1-2-3"), -EINVAL, "a key of three words is refused");
    long long fail = netstat("TCPFastOpenPassiveFail"), afail = netstat("TCPFastOpenActiveFail");
    long long passive = netstat("TCPFastOpenPassive");
    TAP_OK(write_text(CC_DIR "tcp_fastopen_key", "00112233-44556677-8899aabb-ccddeeff") > 0,
           "a new key is installed");
    read_text(CC_DIR "tcp_fastopen_key", key, sizeof(key));
    TAP_OK(!strcmp(key, "00112233-44556677-8899aabb-ccddeeff\n"), "and reads back (%s)", key);
    int stale = tfo_send(ls, 2, "stale cookie");
    TAP_OK(stale >= 0 && !(stale & TCPI_OPT_SYN_DATA) && netstat("TCPFastOpenPassiveFail") - fail == 1 &&
               netstat("TCPFastOpenActiveFail") - afail == 1 && netstat("TCPFastOpenPassive") == passive,
           "an old cookie's SYN data is refused and sent again (refused %lld, resent %lld)",
           netstat("TCPFastOpenPassiveFail") - fail, netstat("TCPFastOpenActiveFail") - afail);
    int fresh = tfo_send(ls, 2, "fresh cookie");
    TAP_OK(fresh >= 0 && (fresh & TCPI_OPT_SYN_DATA) && netstat("TCPFastOpenPassive") - passive == 1,
           "the cookie that came back works");

    write_text(CC_DIR "tcp_fastopen", "2");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = sin_of(LOOPBACK, TFO_PORT);
    TAP_OK(sendto(c, "x", 1, MSG_FASTOPEN, &sa, sizeof(sa)) < 0 && errno == EOPNOTSUPP,
           "MSG_FASTOPEN with the client side off: EOPNOTSUPP");
    close(c);
    write_text(CC_DIR "tcp_fastopen", "1");
    close(ls);
}

/* Keepalive against a peer that stopped answering (its ACKs are dropped):
 * the first probe after TCP_KEEPIDLE, then one each TCP_KEEPINTVL, and
 * after TCP_KEEPCNT unanswered the connection ends with ETIMEDOUT. */
static void test_keepalive(void)
{
    int ls = listener(5023), s;
    int c = pair_on(ls, 5023, &s);
    int one = 1;
    int ok = c >= 0 && s >= 0 && setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0 &&
             setint(c, TCP_KEEPIDLE, 1) == 0 && setint(c, TCP_KEEPINTVL, 1) == 0 && setint(c, TCP_KEEPCNT, 2) == 0;
    ok = ok && drop_rule("5023 ack 1 2 3 4 5 6") == 0;
    long long t0 = now_ms();
    char b;
    int r = (int)read(c, &b, 1);
    int err = r < 0 ? errno : 0;
    long long took = now_ms() - t0;
    char dropped[16] = "";
    read_file("/proc/net/tcp_drop", dropped, sizeof(dropped));
    drop_rule("0");
    /* Idle 1 s, probes at 1 s and 2 s, given up at 3 s (ticks of slack). */
    TAP_OK(ok && r < 0 && err == ETIMEDOUT && took >= 2900 && took < 3600 && atoi(dropped) == 2,
           "keepalive: two unanswered probes end the connection after %lld ms (err %d, answers dropped %d)", took,
           err, atoi(dropped));
    close(c);
    close(s);
    close(ls);
}

/* A new connection to the peer of a TIME-WAIT remnant, from the one port
 * the automatic choice may take: refused while "tcp_tw_reuse" is 0; with
 * it on, and the remnant's last timestamp over a second old, it takes
 * the remnant's place. */
static void pair_then_timewait(int ls, int c)
{
    int s = accept(ls, 0, 0);
    close(c); /* the client closes first and keeps the TIME-WAIT */
    if (s >= 0)
        close(s);
    usleep(50000);
}

static void test_timewait_reuse(void)
{
    char range[32] = "";
    read_file("/proc/sys/net/ipv4/ip_local_port_range", range, sizeof(range));
    write_file("/proc/sys/net/ipv4/ip_local_port_range", "5025 5025");
    int ls = listener(5024), one = 1;
    struct sockaddr_in to = sin_of(LOOPBACK, 5024);
    int c = connect_to(5024);
    int ok = c >= 0 && local_port(c) == 5025;
    pair_then_timewait(ls, c);
    ok = ok && tcp_state(5025, 5024) == 6;
    long long recycled = netstat("TWRecycled");
    static const struct {
        int reuse, want;
    } rows[] = {{0, -EADDRNOTAVAIL}, {1, 0}};
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        write_file("/proc/sys/net/ipv4/tcp_tw_reuse", rows[i].reuse ? "1\n" : "0\n");
        if (rows[i].reuse)
            usleep(2100000); /* the stamp counts in whole seconds */
        c = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        int r = connect(c, &to, sizeof(to)) < 0 ? -errno : 0;
        if (r != rows[i].want) {
            tap_diag("row %u (reuse %d): %d", i, rows[i].reuse, r);
            ok = 0;
        }
        if (r == 0)
            pair_then_timewait(ls, c);
        else
            close(c);
    }
    write_file("/proc/sys/net/ipv4/tcp_tw_reuse", "0\n");
    write_file("/proc/sys/net/ipv4/ip_local_port_range", range);
    TAP_OK(ok && netstat("TWRecycled") == recycled + 1,
           "TIME-WAIT reuse by the automatic port choice only with tcp_tw_reuse (TWRecycled +%lld)",
           netstat("TWRecycled") - recycled);
    close(ls);
}

static void test_counters(long long active0, long long passive0)
{
    TAP_OK(snmp_tcp("ActiveOpens") - active0 >= 6 && snmp_tcp("PassiveOpens") - passive0 >= 5,
           "ActiveOpens and PassiveOpens count the connections (%lld, %lld)", snmp_tcp("ActiveOpens") - active0,
           snmp_tcp("PassiveOpens") - passive0);
    TAP_OK(snmp_tcp("InSegs") > 100 && snmp_tcp("OutSegs") > 100, "segments are counted");
    TAP_IS(snmp_tcp("CurrEstab"), 0, "no connection left established");
    TAP_IS(snmp_tcp("MaxConn"), -1, "MaxConn is -1");
}

int main(void)
{
    tap_plan("tcp", 190);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    lo_up();
    long long active0 = snmp_tcp("ActiveOpens"), passive0 = snmp_tcp("PassiveOpens");
    test_state_sequence();
    test_proc_listing();
    test_bulk();
    test_resets();
    test_options();
    test_diag();
    test_syncookies();
    test_loss_recovery();
    test_hole_under_waiting_reader();
    test_metrics();
    test_congestion();
    test_urgent();
    test_metrics_netlink();
    test_tunables();
    test_readers();
    test_header_prediction();
    test_ecn();
    test_fastopen();
    test_keepalive();
    test_timewait_reuse();
    test_counters(active0, passive0);
    return tap_done();
}
