/* The packet filter seen from user space, through the test image's
 * "kttest" table at local input (options 64 and 65 at the IP level, see
 * net/netfilter/nf_test_table.cpp): rules replaced and read back through
 * the claimed socket-option range, with the table framework's checks
 * refusing bad rules; UDP over loopback dropped, logged, or held in the
 * queue and given back; the logger bindings in /proc/net/netfilter/nf_log
 * and net/netfilter/nf_log; the /proc listings of the IPv4 tables. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tap.h>
#include <uapi/asm/in.h>
#include <unistd.h>
#include "util.h"
#include "inet_util.h"
#include "inet_proc.h"

#define LOOPBACK 0x0100007Fu
#define SO_RULES 64
#define SO_QUEUE 65

struct rule {
    char match[29];
    unsigned char revision, proto, verdict, size, pad[3];
    unsigned char data[16];
};

struct replace {
    unsigned int num_counters, count;
    struct rule rules[4];
};

enum { V_DROP = 0, V_ACCEPT = 1, V_QUEUE = 3, V_LOG = 0x10 };

static int ctl;

static struct rule udp_rule(unsigned short dport, unsigned char verdict, unsigned char inv)
{
    struct rule r;
    memset(&r, 0, sizeof(r));
    strcpy(r.match, "udp");
    r.proto = 17;
    r.verdict = verdict;
    r.size = 16; /* 10 bytes rounded up to 8 */
    unsigned short ports[4] = {0, 0xffff, dport, dport};
    memcpy(r.data, ports, sizeof(ports)); /* host order, as the match reads */
    r.data[8] = inv;
    return r;
}

/* Rule count and hits; -errno on failure. */
static int get_rules(unsigned int *out, int n)
{
    socklen_t len = (socklen_t)(n * sizeof(unsigned int));
    return getsockopt(ctl, SOL_IP, SO_RULES, out, &len) < 0 ? -errno : (int)len;
}

static int set_rules(unsigned int expected, int count, const struct rule *rules)
{
    struct replace req;
    memset(&req, 0, sizeof(req));
    req.num_counters = expected;
    req.count = (unsigned int)count;
    memcpy(req.rules, rules, count * sizeof(struct rule));
    return setsockopt(ctl, SOL_IP, SO_RULES, &req, 8 + count * sizeof(struct rule)) < 0 ? -errno : 0;
}

static unsigned int rule_count(void)
{
    unsigned int out[18] = {0};
    get_rules(out, 18);
    return out[0];
}

static void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, 0);
}

/* Sends one datagram from cli to srv's port and says whether it arrived. */
static int delivered(int cli, int srv, unsigned short port)
{
    struct sockaddr_in to = sin_of(LOOPBACK, port);
    char c = 'x', buf[4];
    sendto(cli, &c, 1, 0, &to, sizeof(to));
    pause_ms(20);
    return recv(srv, buf, sizeof(buf), MSG_DONTWAIT) == 1;
}

static int bound(unsigned short port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(LOOPBACK, port);
    return s >= 0 && bind(s, &a, sizeof(a)) == 0 ? s : -1;
}

static const char *readfile(const char *path)
{
    static char buf[4096];
    buf[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return buf;
    int n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

static int writefile(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    int n = write(fd, text, strlen(text));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

static int queued(void)
{
    int n = -1;
    socklen_t len = sizeof(n);
    getsockopt(ctl, SOL_IP, SO_QUEUE, &n, &len);
    return n;
}

static int reinject(int verdict) { return setsockopt(ctl, SOL_IP, SO_QUEUE, &verdict, sizeof(verdict)); }

int main(void)
{
    tap_plan("netfilter", 30);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    tap_ok(lo_up() == 0, "lo up");
    ctl = socket(AF_INET, SOCK_DGRAM, 0);

    /* Listings: the table and the built-in matches, newest first. */
    tap_is_str(readfile("/proc/net/ip_tables_names"), "kttest\n", "ip_tables_names lists the table");
    tap_is_str(readfile("/proc/net/ip_tables_matches"), "udplite\nudp\ntcp\n", "ip_tables_matches");
    tap_is_str(readfile("/proc/net/ip_tables_targets"), "", "no targets");

    /* Logger bindings. */
    const char *nflog = readfile("/proc/net/netfilter/nf_log");
    if (!tap_ok(strstr(nflog, " 0 NONE ()\n") && strstr(nflog, " 2 NONE (kttest)\n") &&
                    strstr(nflog, "12 NONE ()\n"),
                "nf_log lists the registered logger, none bound"))
        tap_diag("nf_log reads: %s", nflog);
    const char *f2 = "/proc/sys/net/netfilter/nf_log/2";
    tap_is_str(readfile(f2), "NONE\n", "family 2 unbound");
    const struct {
        const char *text;
        int err;
        const char *after;
    } binds[] = {
        {"nosuch", -ENOENT, "NONE\n"},   /* not registered for the family */
        {"KTtest\n", 0, "kttest\n"},     /* case-blind prefix, newline harmless */
        {"NONE\n", -ENOENT, "kttest\n"}, /* only plain NONE unbinds */
        {"NONE", 0, "NONE\n"},
    };
    int bind_ok = 1;
    for (unsigned i = 0; i < sizeof(binds) / sizeof(binds[0]); i++) {
        int err = writefile(f2, binds[i].text);
        const char *now = readfile(f2);
        if (err != binds[i].err || strcmp(now, binds[i].after)) {
            tap_diag("write %s: %d, reads %s", binds[i].text, err, now);
            bind_ok = 0;
        }
    }
    tap_ok(bind_ok, "nf_log sysctl binds and unbinds");
    tap_is(writefile("/proc/sys/net/netfilter/nf_log/3", "kttest"), -ENOENT, "no logger of family 3");

    /* Options outside every claimed range. */
    int v = 0;
    socklen_t vl = sizeof(v);
    tap_is(setsockopt(ctl, SOL_IP, 70, &v, sizeof(v)) < 0 ? -errno : 0, -ENOPROTOOPT, "set of unclaimed option");
    tap_is(getsockopt(ctl, SOL_IP, 70, &v, &vl) < 0 ? -errno : 0, -ENOPROTOOPT, "get of unclaimed option");

    /* Rules the framework refuses; each leaves the table empty. */
    struct rule bad[5];
    bad[0] = udp_rule(1, V_DROP, 0);
    strcpy(bad[0].match, "nosuch"); /* no such match, no module */
    bad[1] = udp_rule(1, V_DROP, 0);
    bad[1].size = 24; /* wrong size */
    bad[2] = udp_rule(1, V_DROP, 0);
    bad[2].proto = 6; /* udp match on a TCP rule */
    bad[3] = udp_rule(1, V_DROP, 0x04); /* inversion bit the match does not know */
    bad[4] = udp_rule(1, V_DROP, 0);
    bad[4].revision = 1; /* only revision 0 exists, and none in family 0 */
    const int bad_err[5] = {-ENOENT, -EINVAL, -EINVAL, -EINVAL, -ENOENT};
    for (int i = 0; i < 5; i++)
        tap_is(set_rules(0, 1, &bad[i]), bad_err[i], "bad rule %d refused", i);
    tap_is(rule_count(), 0, "table still empty");

    int srv = bound(5555), srv2 = bound(5556), cli = bound(0);
    tap_ok(srv >= 0 && srv2 >= 0 && cli >= 0, "sockets");

    /* Drop: only the matching port; hits counted. */
    struct rule r = udp_rule(5555, V_DROP, 0);
    tap_is(set_rules(0, 1, &r), 0, "drop rule set");
    tap_is(set_rules(0, 1, &r), -EAGAIN, "replace with a stale rule count refused");
    tap_ok(!delivered(cli, srv, 5555) && delivered(cli, srv2, 5556), "port 5555 dropped, 5556 passes");
    unsigned int out[4] = {0};
    tap_ok(get_rules(out, 4) == 12 && out[0] == 1 && out[1] == 0 && out[2] == 1, "one rule, one hit");
    /* Inverted: everything but 5555 dropped. */
    r = udp_rule(5555, V_DROP, 0x02);
    tap_is(set_rules(1, 1, &r), 0, "inverted rule set");
    tap_ok(delivered(cli, srv, 5555) && !delivered(cli, srv2, 5556), "inversion flips the drop");

    /* Log, then accept: the packet arrives and the bound logger wrote it. */
    writefile(f2, "kttest");
    struct rule lr[2] = {udp_rule(5555, V_LOG, 0), udp_rule(5555, V_ACCEPT, 0)};
    tap_is(set_rules(1, 2, lr), 0, "log rule set");
    syscall(__NR_syslog, 5, 0, 0); /* clear */
    int got = delivered(cli, srv, 5555);
    static char logbuf[16384];
    long len = syscall(__NR_syslog, 3, logbuf, sizeof(logbuf) - 1);
    logbuf[len > 0 ? len : 0] = 0;
    tap_ok(got && strstr(logbuf, "kttest: rule0 IN=lo OUT= HOOK=1 SRC=127.0.0.1 DST=127.0.0.1 PROTO=17"),
           "logged and delivered");
    writefile(f2, "NONE");

    /* Queue: held until given back; accept delivers, drop does not. */
    struct rule q = udp_rule(5555, V_QUEUE, 0);
    tap_is(set_rules(2, 1, &q), 0, "queue rule set");
    int held = !delivered(cli, srv, 5555) && queued() == 1;
    char buf[4];
    reinject(V_ACCEPT);
    pause_ms(20);
    tap_ok(held && queued() == 0 && recv(srv, buf, sizeof(buf), MSG_DONTWAIT) == 1, "queued packet given back");
    held = !delivered(cli, srv, 5555) && queued() == 1;
    reinject(V_DROP);
    pause_ms(20);
    tap_ok(held && queued() == 0 && recv(srv, buf, sizeof(buf), MSG_DONTWAIT) < 0, "queued packet dropped");

    tap_is(set_rules(1, 0, 0), 0, "table emptied");
    tap_ok(delivered(cli, srv, 5555), "traffic flows again");
    close(srv);
    close(srv2);
    close(cli);
    close(ctl);
    return tap_done();
}
