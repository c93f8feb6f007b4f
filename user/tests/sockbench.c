/* Socket costs, reported like the bench program's: a 64-byte round trip
 * over a UNIX stream socket pair between two processes (compare the pipe
 * round trip), and a routing-netlink link dump (RTM_GETLINK) read to its
 * end. */
#include <sys/socket.h>
#include <tap.h>
#include <unistd.h>

#include "benchtime.h"
#include "nlutil.h"

static int sv[2];
static char msg[64];

static int unix_round_trip(void)
{
    return write(sv[0], msg, sizeof(msg)) == sizeof(msg) && read(sv[0], msg, sizeof(msg)) == sizeof(msg);
}

static int nlfd;
static int getlink_dump(void)
{
    static unsigned seq;
    struct nlreq r;
    nl_init(&r, RTM_GETLINK, NLM_F_DUMP, sizeof(struct ifinfomsg), ++seq);
    return nl_send(nlfd, &r) > 0 && nl_walk(nlfd, 0, 0) == 0;
}

int main(void)
{
    tap_plan("sockbench", 2);
    int ok = socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0;
    pid_t echo = ok ? fork() : -1;
    if (echo == 0) {
        close(sv[0]);
        char buf[64];
        int n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0 && write(sv[1], buf, n) == n)
            ;
        _exit(0);
    }
    close(sv[1]);
    tap_ok(echo > 0 && measure("unix_stream_round_trip_64", unix_round_trip, 64), "unix_round_trip");
    close(sv[0]);
    int st;
    if (echo > 0)
        wait4(echo, &st, 0, 0);
    nlfd = nl_open(NETLINK_ROUTE, 0);
    tap_ok(nlfd >= 0 && measure("rtm_getlink_dump", getlink_dump, 16), "rtm_getlink_dump");
    return tap_done();
}
