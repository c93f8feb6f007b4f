/* TCP costs over the loopback device, reported like the bench program's:
 * a 64-byte request and response between two processes over one
 * connection, and bulk transfer to a process that reads and discards
 * (one iteration is 1 KiB written: in 1 KiB writes, each pushed at once,
 * and in 64 KiB writes). */
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tap.h>
#include <uapi/asm/in.h>
#include <uapi/asm/tcp.h>
#include <unistd.h>

#include "benchtime.h"

static int conn;
static char msg[64];
static char bulk[1024];

static int round_trip(void)
{
    if (write(conn, msg, sizeof(msg)) != sizeof(msg))
        return 0;
    int got = 0, r;
    while (got < (int)sizeof(msg) && (r = (int)read(conn, msg + got, sizeof(msg) - got)) > 0)
        got += r;
    return got == sizeof(msg);
}

static int bulk_kib(void) { return write(conn, bulk, sizeof(bulk)) == sizeof(bulk); }

static char bulk64[65536];
static int bulk_64k(void) { return write(conn, bulk64, sizeof(bulk64)) == sizeof(bulk64); }

/* A connected pair over 127.0.0.1:port: the child runs `serve` on its
 * end. */
static pid_t pair(unsigned short port, void (*serve)(int))
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = (unsigned short)(port << 8 | port >> 8);
    a.sin_addr.s_addr = 0x0100007F;
    if (bind(ls, &a, sizeof(a)) < 0 || listen(ls, 1) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int s = accept(ls, 0, 0);
        close(ls);
        serve(s);
        _exit(0);
    }
    conn = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(conn, SOL_TCP, TCP_NODELAY, &one, sizeof(one));
    int r = connect(conn, &a, sizeof(a));
    close(ls);
    return r < 0 ? -1 : pid;
}

static void echo(int s)
{
    int one = 1;
    setsockopt(s, SOL_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[64];
    int n;
    while ((n = (int)read(s, buf, sizeof(buf))) > 0 && write(s, buf, n) == n)
        ;
}

static void sink(int s)
{
    static char buf[32768];
    while (read(s, buf, sizeof(buf)) > 0)
        ;
}

int main(void)
{
    tap_plan("tcpbench", 3);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = 0x9;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
    int st;
    pid_t pid = pair(5101, echo);
    tap_ok(pid > 0 && measure("tcp_round_trip_64", round_trip, 64), "tcp_round_trip_64");
    close(conn);
    if (pid > 0)
        waitpid(pid, &st, 0);
    pid = pair(5102, sink);
    tap_ok(pid > 0 && measure("tcp_bulk_per_kib", bulk_kib, 256), "tcp_bulk_per_kib");
    close(conn);
    if (pid > 0)
        waitpid(pid, &st, 0);
    pid = pair(5103, sink);
    tap_ok(pid > 0 && measure_units("tcp_bulk_64k_writes_per_kib", bulk_64k, 4, 64), "tcp_bulk_64k_writes_per_kib");
    close(conn);
    if (pid > 0)
        waitpid(pid, &st, 0);
    return tap_done();
}
