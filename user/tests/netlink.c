/* Netlink: addresses and groups, acknowledgements and error replies,
 * routing-netlink link notifications to group members, the generic
 * netlink controller, socket diagnostics of UNIX sockets, device events
 * on the uevent family, and message-queue notification to a netlink
 * socket. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <tap.h>

#include <uapi/asm/fib_rules.h>
#include <uapi/asm/in.h>

#include "inet_util.h"
#include "nlutil.h"
#include "util.h"

static int find_attr_str(struct nlmsghdr *h, void *arg)
{
    struct genlmsghdr *g = NLMSG_DATA(h);
    void *attrs = (char *)g + GENL_HDRLEN;
    int alen = h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
    struct nlattr *a = nl_find(attrs, alen, CTRL_ATTR_FAMILY_ID);
    struct nlattr *n = nl_find(attrs, alen, CTRL_ATTR_FAMILY_NAME);
    if (a && n && !strcmp(nla_payload(n), "nlctrl"))
        memcpy(arg, nla_payload(a), 2);
    return 0;
}

/* The controller's own group: "notify" at global id 16. */
static int find_notify_group(struct nlmsghdr *h, void *arg)
{
    struct genlmsghdr *g = NLMSG_DATA(h);
    void *attrs = (char *)g + GENL_HDRLEN;
    int alen = h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
    struct nlattr *grps = nl_find(attrs, alen, CTRL_ATTR_MCAST_GROUPS);
    struct nlattr *one = grps ? nl_find(nla_payload(grps), grps->nla_len - 4, 1) : 0;
    if (!one)
        return 0;
    struct nlattr *id = nl_find(nla_payload(one), one->nla_len - 4, CTRL_ATTR_MCAST_GRP_ID);
    struct nlattr *name = nl_find(nla_payload(one), one->nla_len - 4, CTRL_ATTR_MCAST_GRP_NAME);
    if (id && name && !strcmp(nla_payload(name), "notify"))
        memcpy(arg, nla_payload(id), 4);
    return 0;
}

static void test_core(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    struct sockaddr_nl a;
    socklen_t len = sizeof(a);
    tap_ok(fd >= 0 && getsockname(fd, &a, &len) == 0 && a.nl_pid == 0, "an unbound socket has port id 0");
    struct sockaddr_nl b = {AF_NETLINK, 0, 0, 0};
    len = sizeof(a);
    tap_ok(bind(fd, &b, sizeof(b)) == 0 && getsockname(fd, &a, &len) == 0 && a.nl_pid == (unsigned)getpid(),
           "autobind takes the process id");
    int fd2 = nl_open(NETLINK_ROUTE, 0);
    len = sizeof(a);
    tap_ok(fd2 >= 0 && getsockname(fd2, &a, &len) == 0 && (int)a.nl_pid < 0, "a second socket gets a negative id");
    tap_ok(fails_with(socket(AF_NETLINK, SOCK_RAW, 31), EPROTONOSUPPORT), "an unregistered protocol is refused");
    tap_ok(fails_with(socket(AF_NETLINK, SOCK_STREAM, 0), ESOCKTNOSUPPORT), "netlink stream sockets are refused");

    /* Acknowledgements and errors. */
    struct nlreq r;
    nl_init(&r, RTM_GETLINK, NLM_F_ACK, sizeof(struct ifinfomsg), 7);
    r.ifi.ifi_index = 9999;
    nl_send(fd, &r);
    static char buf[4096];
    int n = recv(fd, buf, sizeof(buf), 0);
    struct nlmsghdr *h = (void *)buf;
    struct nlmsgerr *e = NLMSG_DATA(h);
    tap_ok(n > 0 && h->nlmsg_type == NLMSG_ERROR && e->error == -ENODEV && e->msg.nlmsg_seq == 7 &&
               e->msg.nlmsg_type == RTM_GETLINK && h->nlmsg_len == NLMSG_LENGTH(sizeof(*e)) + sizeof(struct ifinfomsg),
           "an error reply carries the code and echoes the request");
    nl_init(&r, NLMSG_NOOP, NLM_F_ACK, 0, 8);
    nl_send(fd, &r);
    n = recv(fd, buf, sizeof(buf), 0);
    tap_ok(n == NLMSG_LENGTH(sizeof(*e)) && h->nlmsg_type == NLMSG_ERROR && e->error == 0 && e->msg.nlmsg_seq == 8,
           "NLM_F_ACK on a control message: an acknowledgement with error 0");
    nl_init(&r, 99, 0, sizeof(struct ifinfomsg), 9);
    nl_send(fd, &r);
    n = recv(fd, buf, sizeof(buf), 0);
    tap_ok(n > 0 && h->nlmsg_type == NLMSG_ERROR && e->error == -EOPNOTSUPP, "an unknown type -> -EOPNOTSUPP");

    /* Link changes reach the members of the link group. */
    int mon = nl_open(NETLINK_ROUTE, 1 /* RTNLGRP_LINK */);
    nl_init(&r, RTM_SETLINK, NLM_F_ACK, sizeof(struct ifinfomsg), 10);
    r.ifi.ifi_index = 1;
    r.ifi.ifi_change = 1;
    r.ifi.ifi_flags = 1;
    nl_send(fd, &r);
    nl_walk(fd, 0, 0);
    while (recv(mon, buf, sizeof(buf), MSG_DONTWAIT) > 0)
        ;
    r.ifi.ifi_flags = 0;
    nl_send(fd, &r);
    tap_is(nl_walk(fd, 0, 0), 0, "RTM_SETLINK lo down acknowledged");
    n = recv(mon, buf, sizeof(buf), MSG_DONTWAIT);
    struct ifinfomsg *ifi = NLMSG_DATA(h);
    tap_ok(n > 0 && h->nlmsg_type == RTM_NEWLINK && ifi->ifi_index == 1 && !(ifi->ifi_flags & 1),
           "the group member hears RTM_NEWLINK with lo down");
    r.ifi.ifi_flags = 1;
    r.h.nlmsg_seq = 11;
    nl_send(fd, &r);
    nl_walk(fd, 0, 0);
    n = recv(mon, buf, sizeof(buf), MSG_DONTWAIT);
    tap_ok(n > 0 && h->nlmsg_type == RTM_NEWLINK && (ifi->ifi_flags & 1), "and again when it comes up");
    close(mon);
    close(fd2);
    close(fd);

    /* Two user sockets on the user protocol talk directly. */
    int u1 = nl_open(NETLINK_USERSOCK, 0), u2 = nl_open(NETLINK_USERSOCK, 0);
    struct sockaddr_nl to;
    len = sizeof(to);
    getsockname(u2, &to, &len);
    sendto(u1, "ping", 4, 0, &to, sizeof(to));
    struct sockaddr_nl from;
    len = sizeof(from);
    char p[8];
    struct sockaddr_nl me;
    socklen_t mlen = sizeof(me);
    getsockname(u1, &me, &mlen);
    tap_ok(recvfrom(u2, p, sizeof(p), 0, &from, &len) == 4 && from.nl_pid == me.nl_pid,
           "user-to-user unicast names the sender's port id");
    close(u1);
    close(u2);
}

/* What a receive hands over besides the data: the destination group
 * (PKTINFO) and the sender's credentials. */
struct nl_extras {
    int n;
    unsigned group;  /* ~0 when no group information came */
    struct ucred cred;
};

static struct nl_extras recv_extras(int fd)
{
    char data[16];
    char ctl[CMSG_SPACE(sizeof(unsigned)) + CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = {data, sizeof(data)};
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    struct nl_extras x = {0, ~0u, {0, 99, 99}};
    x.n = recvmsg(fd, &m, MSG_DONTWAIT);
    for (struct cmsghdr *c = x.n >= 0 ? CMSG_FIRSTHDR(&m) : 0; c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_NETLINK && c->cmsg_type == NETLINK_PKTINFO)
            memcpy(&x.group, CMSG_DATA(c), sizeof(x.group));
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            memcpy(&x.cred, CMSG_DATA(c), sizeof(x.cred));
    }
    return x;
}

static unsigned port_of(int fd)
{
    struct sockaddr_nl a;
    socklen_t len = sizeof(a);
    getsockname(fd, &a, &len);
    return a.nl_pid;
}

static void test_receive_extras(void)
{
    int on = 1;
    int r = nl_open(NETLINK_USERSOCK, 1u << 2 /* group 3 */), s = nl_open(NETLINK_USERSOCK, 0);
    setsockopt(r, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof(on));
    setsockopt(r, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    struct sockaddr_nl to_group = {AF_NETLINK, 0, 0, 1u << 2}, to_r = {AF_NETLINK, 0, port_of(r), 0};
    sendto(s, "g", 1, 0, &to_group, sizeof(to_group));
    struct nl_extras x = recv_extras(r);
    tap_ok(x.n == 1 && x.group == 3 && x.cred.pid == (unsigned)getpid() && x.cred.uid == 0,
           "a group message carries its group and the sender's credentials");

    /* An unprivileged sender's own ids arrive, not the receiver's. */
    pid_t child = fork();
    if (child == 0) {
        if (syscall(__NR_setgid, 100) || syscall(__NR_setuid, 1000))
            _exit(2);
        _exit(sendto(s, "u", 1, 0, &to_r, sizeof(to_r)) == 1 ? 0 : 1);
    }
    int st = -1;
    waitpid(child, &st, 0);
    x = recv_extras(r);
    tap_ok(st == 0 && x.n == 1 && x.group == 0 && x.cred.pid == (unsigned)child && x.cred.uid == 1000 &&
               x.cred.gid == 100,
           "a unicast carries group 0 and the unprivileged sender's ids");

    /* A connected socket takes unicasts from its peer only. */
    int other = nl_open(NETLINK_USERSOCK, 0);
    struct sockaddr_nl peer = {AF_NETLINK, 0, port_of(s), 0};
    connect(r, &peer, sizeof(peer));
    tap_ok(fails_with(sendto(other, "o", 1, 0, &to_r, sizeof(to_r)), ECONNREFUSED) &&
               sendto(s, "p", 1, 0, &to_r, sizeof(to_r)) == 1 && recv_extras(r).n == 1,
           "a connected socket refuses other senders with ECONNREFUSED");
    close(other);

    /* Joining a group by option does not bind a port id. */
    int j = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    unsigned g = 3;
    struct sockaddr_nl ja;
    socklen_t jlen = sizeof(ja);
    tap_ok(setsockopt(j, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof(g)) == 0 &&
               getsockname(j, &ja, &jlen) == 0 && ja.nl_pid == 0 && ja.nl_groups == 1u << 2,
           "a member by option keeps port id 0");
    close(j);
    close(s);
    close(r);
}

/* A privileged request on a socket opened without the privilege is
 * honoured only when the sender names the kernel explicitly: the socket
 * may have been handed over by a less privileged process. */
static void test_opener_privilege(void)
{
    pid_t child = fork();
    if (child == 0) {
        if (syscall(__NR_setresuid, 1000, 1000, 0))
            _exit(10);
        int fd = nl_open(NETLINK_ROUTE, 0);
        if (fd < 0 || syscall(__NR_setresuid, 0, 0, 0))
            _exit(11);
        struct nlreq r;
        nl_init(&r, RTM_SETLINK, NLM_F_ACK, sizeof(struct ifinfomsg), 3);
        r.ifi.ifi_index = 1;
        r.ifi.ifi_change = 1;
        r.ifi.ifi_flags = 1; /* lo stays up */
        send(fd, &r, r.h.nlmsg_len, 0); /* to the default peer, the kernel */
        int implicit = nl_walk(fd, 0, 0);
        nl_send(fd, &r);
        int explicit = nl_walk(fd, 0, 0);
        _exit(implicit != -EPERM ? 1 : explicit != 0 ? 2 : 0);
    }
    int st = -1;
    waitpid(child, &st, 0);
    tap_is(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0,
           "a socket opened unprivileged: privileged requests need an explicit address");
}

/* A link's attribute of one type from a get reply (its first 4 bytes). */
struct link_attr {
    int type;
    int found;
    unsigned value;
};

static int find_link_attr(struct nlmsghdr *h, void *arg)
{
    struct link_attr *la = arg;
    void *attrs = (char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct ifinfomsg));
    struct nlattr *a = nl_find(attrs, h->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg)), la->type);
    la->found = a != 0;
    if (a && a->nla_len >= 8)
        memcpy(&la->value, nla_payload(a), 4);
    return 0;
}

static struct link_attr lo_attr(int fd, int type, unsigned ext_mask)
{
    struct nlreq r;
    nl_init(&r, RTM_GETLINK, 0, sizeof(struct ifinfomsg), 30);
    r.ifi.ifi_index = 1;
    if (ext_mask)
        nl_attr(&r, IFLA_EXT_MASK, &ext_mask, 4);
    struct link_attr la = {type, 0, 0};
    nl_send(fd, &r);
    nl_walk(fd, find_link_attr, &la);
    return la;
}

static int count_links(struct nlmsghdr *h, void *arg)
{
    ++*(int *)arg;
    return 0;
}

/* Link requests: a change that fails part-way keeps and announces what it
 * did, refusals for unprivileged senders, the filter mask. */
static void test_link_requests(void)
{
    int fd = nl_open(NETLINK_ROUTE, 0);
    int mon = nl_open(NETLINK_ROUTE, 1 /* RTNLGRP_LINK */);
    static char buf[4096];
    unsigned mtu = lo_attr(fd, IFLA_MTU, 0).value;

    /* The MTU is set (step 4) before the rename (step 6) fails. */
    struct nlreq r;
    nl_init(&r, RTM_SETLINK, NLM_F_ACK, sizeof(struct ifinfomsg), 31);
    r.ifi.ifi_index = 1;
    unsigned new_mtu = 1400;
    nl_attr(&r, IFLA_MTU, &new_mtu, 4);
    nl_attr(&r, IFLA_IFNAME, "bad/name", 9);
    nl_send(fd, &r);
    int err = nl_walk(fd, 0, 0);
    int heard = 0;
    while (recv(mon, buf, sizeof(buf), MSG_DONTWAIT) > 0)
        heard++;
    tap_ok(err < 0 && lo_attr(fd, IFLA_MTU, 0).value == 1400 && heard > 0,
           "a set failing after an MTU change keeps the MTU and announces it (%d, %d heard)", err, heard);
    nl_init(&r, RTM_SETLINK, NLM_F_ACK, sizeof(struct ifinfomsg), 32);
    r.ifi.ifi_index = 1;
    nl_attr(&r, IFLA_MTU, &mtu, 4);
    nl_send(fd, &r);
    tap_ok(nl_walk(fd, 0, 0) == 0 && lo_attr(fd, IFLA_MTU, 0).value == mtu, "and the old MTU comes back");

    /* lo has no parent device: no VF count even when asked for. */
    tap_ok(lo_attr(fd, IFLA_MTU, 1).found && !lo_attr(fd, IFLA_NUM_VF, 1).found,
           "a get with the VF filter bit on lo carries no IFLA_NUM_VF");

    /* A dump with only the family byte, padded, then the filter mask. */
    nl_init(&r, RTM_GETLINK, NLM_F_DUMP, 1, 33);
    unsigned ext_mask = 1;
    nl_attr(&r, IFLA_EXT_MASK, &ext_mask, 4);
    nl_send(fd, &r);
    int links = 0;
    tap_ok(nl_walk(fd, count_links, &links) == 0 && links >= 1, "a short dump request with a filter mask lists %d links",
           links);

    /* Without CAP_NET_ADMIN only gets pass. */
    pid_t pid = fork();
    if (pid == 0) {
        syscall(__NR_setuid, 1000);
        int ufd = nl_open(NETLINK_ROUTE, 0);
        struct nlreq q;
        int fails = 0;
        static const int types[] = {RTM_NEWLINK, RTM_SETLINK, RTM_DELLINK};
        for (unsigned i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
            nl_init(&q, types[i], NLM_F_ACK, sizeof(struct ifinfomsg), 40 + i);
            q.ifi.ifi_index = 1;
            nl_send(ufd, &q);
            fails += nl_walk(ufd, 0, 0) == -EPERM;
        }
        _exit(fails == 3 && lo_attr(ufd, IFLA_MTU, 0).found ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "an unprivileged sender gets -EPERM for new/set/delete, a get passes");
    close(mon);
    close(fd);
}

static void test_genl(void)
{
    int fd = nl_open(NETLINK_GENERIC, 0);
    struct nlreq r;
    nl_init(&r, GENL_ID_CTRL, 0, GENL_HDRLEN, 1);
    r.g.cmd = CTRL_CMD_GETFAMILY;
    r.g.version = 1;
    nl_attr(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
    nl_send(fd, &r);
    unsigned short id = 0;
    tap_ok(nl_walk(fd, find_attr_str, &id) == 0 && id == GENL_ID_CTRL, "generic netlink: \"nlctrl\" is family 0x10");
    nl_init(&r, GENL_ID_CTRL, 0, GENL_HDRLEN, 2);
    r.g.cmd = CTRL_CMD_GETFAMILY;
    nl_attr(&r, CTRL_ATTR_FAMILY_NAME, "nosuch", 7);
    nl_send(fd, &r);
    tap_is(nl_walk(fd, 0, 0), -ENOENT, "an unknown family name -> -ENOENT");
    /* With both an id and a name the name decides. */
    nl_init(&r, GENL_ID_CTRL, 0, GENL_HDRLEN, 4);
    r.g.cmd = CTRL_CMD_GETFAMILY;
    unsigned short bad_id = 999;
    nl_attr(&r, CTRL_ATTR_FAMILY_ID, &bad_id, 2);
    nl_attr(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
    nl_send(fd, &r);
    unsigned group = 0;
    tap_ok(nl_walk(fd, find_notify_group, &group) == 0 && group == 16,
           "get-family by id and name answers by name, with the \"notify\" group 16");
    nl_init(&r, GENL_ID_CTRL, NLM_F_DUMP, GENL_HDRLEN, 3);
    r.g.cmd = CTRL_CMD_GETFAMILY;
    nl_send(fd, &r);
    id = 0;
    tap_ok(nl_walk(fd, find_attr_str, &id) == 0 && id == GENL_ID_CTRL, "the family dump lists nlctrl");
    close(fd);
}

static int count_unix(struct nlmsghdr *h, void *arg)
{
    struct unix_diag_msg *m = NLMSG_DATA(h);
    int *c = arg;
    if (m->udiag_family == AF_UNIX) {
        c[0]++;
        void *attrs = (char *)m + NLMSG_ALIGN(sizeof(*m));
        struct nlattr *a = nl_find(attrs, h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)), UNIX_DIAG_NAME);
        if (a && !memcmp(nla_payload(a), "\0diag-me", 8))
            c[1]++;
    }
    return 0;
}

/* A datagram socket bound to the abstract name "\0diag-me". */
static int bind_diag_me(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, "\0diag-me", 8);
    bind(s, &a, 2 + 8);
    return s;
}

static void test_diag(void)
{
    int s = bind_diag_me();
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    int fd = nl_open(NETLINK_SOCK_DIAG, 0);
    struct nlreq r;
    nl_init(&r, SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, sizeof(struct unix_diag_req), 1);
    r.ud.sdiag_family = AF_UNIX;
    r.ud.udiag_states = ~0u;
    r.ud.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
    nl_send(fd, &r);
    int c[2] = {0, 0};
    tap_ok(nl_walk(fd, count_unix, c) == 0 && c[0] >= 3 && c[1] == 1, "sock_diag: UNIX sockets listed once each, "
                                                                       "the bound one with its name (%d, %d)", c[0], c[1]);
    close(fd);
    close(sp[0]);
    close(sp[1]);
    close(s);
}

/* Records the inode and cookie of the socket bound to "\0diag-me". */
static int find_diag_me(struct nlmsghdr *h, void *arg)
{
    struct unix_diag_msg *m = NLMSG_DATA(h);
    void *attrs = (char *)m + NLMSG_ALIGN(sizeof(*m));
    struct nlattr *a = nl_find(attrs, h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)), UNIX_DIAG_NAME);
    if (a && !memcmp(nla_payload(a), "\0diag-me", 8))
        memcpy(arg, &m->udiag_ino, 12);
    return 0;
}

static int unix_diag_query(int fd, int flags, unsigned family, unsigned ino, unsigned c0, unsigned c1,
                           unsigned *found)
{
    struct nlreq r;
    nl_init(&r, SOCK_DIAG_BY_FAMILY, flags, sizeof(struct unix_diag_req), 9);
    r.ud.sdiag_family = family;
    r.ud.udiag_states = ~0u;
    r.ud.udiag_ino = ino;
    r.ud.udiag_show = UDIAG_SHOW_NAME;
    r.ud.udiag_cookie[0] = c0;
    r.ud.udiag_cookie[1] = c1;
    nl_send(fd, &r);
    return nl_walk(fd, find_diag_me, found);
}

/* Counts netlink sockets in a diagnostics dump: [0] all, [1] kernel
 * sockets (port 0), [2] those with the port in [3]. */
static int count_netlink(struct nlmsghdr *h, void *arg)
{
    struct netlink_diag_msg *m = NLMSG_DATA(h);
    unsigned *c = arg;
    if (m->ndiag_family != AF_NETLINK)
        return 0;
    c[0]++;
    c[1] += m->ndiag_portid == 0;
    c[2] += m->ndiag_portid == c[3];
    return 0;
}

static int netlink_diag_query(int fd, int flags, unsigned protocol, unsigned *c)
{
    struct nlreq r;
    struct netlink_diag_req q = {AF_NETLINK, protocol, 0, 0, 0, {0, 0}};
    nl_init(&r, SOCK_DIAG_BY_FAMILY, flags, sizeof(q), 10);
    memcpy(&r.ud, &q, sizeof(q));
    nl_send(fd, &r);
    return nl_walk(fd, count_netlink, c);
}

static void test_diag_dispatch(void)
{
    int s = bind_diag_me();
    int fd = nl_open(NETLINK_SOCK_DIAG, 0);
    unsigned dummy[3];
    tap_is(unix_diag_query(fd, NLM_F_DUMP, 41, 0, 0, 0, dummy), -EINVAL, "sock_diag: family 41 -> -EINVAL");
    tap_is(unix_diag_query(fd, NLM_F_DUMP, 3, 0, 0, 0, dummy), -ENOENT, "sock_diag: a family with no handler -> -ENOENT");

    /* Cookies: stable across requests, checked on single-socket requests. */
    unsigned d1[3] = {0, 0, 0}, d2[3] = {0, 0, 0}, one[3] = {0, 0, 0};
    unix_diag_query(fd, NLM_F_DUMP, AF_UNIX, 0, 0, 0, d1);
    unix_diag_query(fd, NLM_F_DUMP, AF_UNIX, 0, 0, 0, d2);
    tap_ok(d1[0] && (d1[1] || d1[2]) && !memcmp(d1, d2, 12), "sock_diag: a socket keeps its cookie (%u %u)", d1[1],
           d1[2]);
    int err = unix_diag_query(fd, 0, AF_UNIX, d1[0], d1[1], d1[2], one);
    tap_ok(err == 0 && !memcmp(one, d1, 12), "UNIX diag: one socket by inode and cookie (%d)", err);
    tap_is(unix_diag_query(fd, 0, AF_UNIX, d1[0], d1[1] + 1, d1[2], one), -ESTALE, "UNIX diag: a stale cookie -> -ESTALE");
    memset(one, 0, sizeof(one));
    err = unix_diag_query(fd, 0, AF_UNIX, d1[0], ~0u, ~0u, one);
    tap_ok(err == 0 && one[0] == d1[0], "UNIX diag: an all-ones cookie matches any socket (%d)", err);
    tap_is(unix_diag_query(fd, 0, AF_UNIX, 0, ~0u, ~0u, one), -EINVAL, "UNIX diag: inode 0 -> -EINVAL");

    /* Netlink sockets: every protocol's, kernel sockets included, each once. */
    struct sockaddr_nl me;
    socklen_t len = sizeof(me);
    getsockname(fd, &me, &len);
    unsigned c[4] = {0, 0, 0, me.nl_pid};
    err = netlink_diag_query(fd, NLM_F_DUMP, 255, c);
    tap_ok(err == 0 && c[1] >= 3 && c[2] == 1, "netlink diag: all protocols, %u kernel sockets, ourselves once (%u)",
           c[1], c[2]);
    /* The dump's own error arrives in its closing message. */
    struct nlreq r;
    struct netlink_diag_req q = {AF_NETLINK, 40, 0, 0, 0, {0, 0}};
    nl_init(&r, SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, sizeof(q), 11);
    memcpy(&r.ud, &q, sizeof(q));
    nl_send(fd, &r);
    static char buf[512] __attribute__((aligned(8)));
    int n = recv(fd, buf, sizeof(buf), 0);
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    tap_ok(n >= (int)NLMSG_LENGTH(4) && h->nlmsg_type == NLMSG_DONE && *(int *)NLMSG_DATA(h) == -ENOENT,
           "netlink diag: protocol 40 -> -ENOENT");
    tap_is(netlink_diag_query(fd, 0, 255, c), -EOPNOTSUPP, "netlink diag: no dump flag -> -EOPNOTSUPP");
    close(fd);
    close(s);
}

static void test_uevent(void)
{
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    int fd = nl_open(NETLINK_KOBJECT_UEVENT, 1);
    int w = open("/sys/class/net/lo/uevent", O_WRONLY);
    tap_ok(fd >= 0 && w >= 0 && write(w, "change", 6) == 6, "a change event is raised on lo");
    close(w);
    static char buf[2048];
    int n = recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT);
    buf[n > 0 ? n : 0] = 0;
    int has_action = 0;
    for (int i = 0; i < n; i += strlen(buf + i) + 1)
        has_action |= !strcmp(buf + i, "ACTION=change");
    tap_ok(n > 0 && !strcmp(buf, "change@/devices/virtual/net/lo") && has_action,
           "the uevent listener receives \"change@/devices/virtual/net/lo\" with ACTION=change");
    close(fd);
}

struct mq_attr_ {
    long mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs, reserved[4];
};
struct sigev_ {
    int value, signo, notify, pad[13];
};

/* The reference count /proc/net/netlink shows for the socket bound to
 * port id "portid", or -1. */
static int nl_refcount(unsigned portid)
{
    static char text[4096];
    if (read_text("/proc/net/netlink", text, sizeof(text)) <= 0)
        return -1;
    for (char *line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        char *p = line + 1, *field[8];
        for (int i = 0; i < 8; i++) {
            while (*p == ' ')
                p++;
            field[i] = p;
            while (*p && *p != ' ' && *p != '\n')
                p++;
        }
        if (strtoul(field[2], 0, 10) == portid)
            return atoi(field[7]);
    }
    return -1;
}

static void test_mq_notify(void)
{
    int nl = nl_open(NETLINK_USERSOCK, 0);
    struct mq_attr_ at = {0, 4, 16, 0, {0}};
    int q = (int)syscall(__NR_mq_open, "nl-notify", O_CREAT | O_RDWR, 0600, &at);
    static char cookie[32] = "cookie";
    struct sigev_ ev = {(int)(long)cookie, nl, 2 /* SIGEV_THREAD */, {0}};
    int r = (int)syscall(__NR_mq_notify, q, &ev);
    syscall(__NR_mq_timedsend, q, "m", 1, 0, 0);
    char got[64] = {0};
    int n = recv(nl, got, sizeof(got), MSG_DONTWAIT);
    tap_ok(r == 0 && n == 32 && !strcmp(got, "cookie") && got[31] == 1,
           "mq_notify to a netlink socket: the cookie arrives marked woken up (%d %d)", r, n);

    /* Refused registrations hand the socket reference back: a descriptor
     * that is no queue, a closed one, and a queue another registration
     * holds. */
    struct sockaddr_nl me;
    socklen_t len = sizeof(me);
    getsockname(nl, &me, &len);
    int before = nl_refcount(me.nl_pid);
    int bad = syscall(__NR_mq_notify, nl, &ev) == -1 && errno == EBADF;
    bad &= syscall(__NR_mq_notify, 1000, &ev) == -1 && errno == EBADF;
    bad &= syscall(__NR_mq_notify, q, &ev) == 0;
    bad &= syscall(__NR_mq_notify, q, &ev) == -1 && errno == EBUSY;
    int held = nl_refcount(me.nl_pid);
    bad &= syscall(__NR_mq_notify, q, 0) == 0;
    int after = nl_refcount(me.nl_pid);
    tap_ok(bad && before > 0 && held == before + 1 && after == before,
           "refused mq_notify calls keep no socket reference (%d %d %d)", before, held, after);
    close(q);
    syscall(__NR_mq_unlink, "nl-notify");
    close(nl);
}


/* Policy rules: what a request names (0 = not given). */
struct rule_spec {
    int action;
    unsigned table; /* FRA_TABLE */
    unsigned char tos, dst_len, src_len; /* a source prefix is never sent */
    unsigned dst; /* network order */
    unsigned prio, go, mark, mask;
    const char *iif;
    unsigned short_attr; /* sent with a 2-byte payload */
    int has_suppress;
    unsigned suppress; /* FRA_SUPPRESS_PREFIXLEN, when has_suppress */
};

struct rulereq {
    struct nlmsghdr h;
    struct fib_rule_hdr frh;
    char attrs[256];
};

static unsigned rule_seq = 900;

static int rule_change(int fd, int type, const struct rule_spec *s)
{
    struct rulereq r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct fib_rule_hdr));
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE : 0);
    r.h.nlmsg_seq = ++rule_seq;
    r.frh.family = AF_INET;
    r.frh.action = s->action;
    r.frh.tos = s->tos;
    r.frh.dst_len = s->dst_len;
    r.frh.src_len = s->src_len;
    struct nlreq *q = (struct nlreq *)&r;
    if (s->dst_len)
        nl_attr(q, FRA_DST, &s->dst, 4);
    if (s->table)
        nl_attr(q, FRA_TABLE, &s->table, 4);
    if (s->prio)
        nl_attr(q, FRA_PRIORITY, &s->prio, 4);
    if (s->go)
        nl_attr(q, FRA_GOTO, &s->go, 4);
    if (s->mark)
        nl_attr(q, FRA_FWMARK, &s->mark, 4);
    if (s->mask)
        nl_attr(q, FRA_FWMASK, &s->mask, 4);
    if (s->iif)
        nl_attr(q, FRA_IIFNAME, s->iif, strlen(s->iif) + 1);
    if (s->has_suppress)
        nl_attr(q, FRA_SUPPRESS_PREFIXLEN, &s->suppress, 4);
    if (s->short_attr) {
        unsigned short half = 1;
        nl_attr(q, (int)s->short_attr, &half, 2);
    }
    if (nl_send(fd, q) < 0)
        return -1000;
    return nl_walk(fd, 0, 0);
}

struct rule_seen {
    unsigned pref, table, flags, mask;
    int action;
};
static struct rule_seen rules_seen[32];
static int nrules_seen;

static int collect_rule(struct nlmsghdr *h, void *arg)
{
    (void)arg;
    if (h->nlmsg_type != RTM_NEWRULE || nrules_seen == 32)
        return 0;
    struct fib_rule_hdr *frh = NLMSG_DATA(h);
    void *attrs = (char *)frh + NLMSG_ALIGN(sizeof(*frh));
    int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*frh)));
    struct rule_seen *r = &rules_seen[nrules_seen++];
    memset(r, 0, sizeof(*r));
    struct nlattr *a = nl_find(attrs, alen, FRA_PRIORITY);
    if (a)
        memcpy(&r->pref, nla_payload(a), 4);
    if ((a = nl_find(attrs, alen, FRA_TABLE)))
        memcpy(&r->table, nla_payload(a), 4);
    if ((a = nl_find(attrs, alen, FRA_FWMASK)))
        memcpy(&r->mask, nla_payload(a), 4);
    r->flags = frh->flags;
    r->action = frh->action;
    return 0;
}

static int dump_rules(int fd)
{
    struct rulereq r;
    memset(&r, 0, sizeof(r));
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct fib_rule_hdr));
    r.h.nlmsg_type = RTM_GETRULE;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.h.nlmsg_seq = ++rule_seq;
    r.frh.family = AF_INET;
    nrules_seen = 0;
    if (nl_send(fd, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(fd, collect_rule, 0);
}

static struct rule_seen *rule_at(unsigned pref)
{
    for (int i = 0; i < nrules_seen; i++)
        if (rules_seen[i].pref == pref)
            return &rules_seen[i];
    return 0;
}

/* The preferences in list order, as "0,32766,32767". */
static const char *rule_order(void)
{
    static char buf[256];
    int n = 0;
    buf[0] = 0;
    for (int i = 0; i < nrules_seen && n < 240; i++)
        n += snprintf(buf + n, sizeof(buf) - n, i ? ",%u" : "%u", rules_seen[i].pref);
    return buf;
}

/* The error a UDP connect to the address gets from routing, 0 if none. */
static int connect_err(unsigned addr)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(addr, 9);
    int r = connect(s, (struct sockaddr *)&a, sizeof(a));
    int e = r < 0 ? errno : 0;
    close(s);
    return e;
}

static unsigned ip4(int a, int b, int c, int d) { return (unsigned)(a | b << 8 | c << 16 | d << 24); }

static int route_in_table(int fd, int type, unsigned dst, int plen, unsigned table)
{
    struct nlreq r;
    nl_init(&r, type, NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE : 0), sizeof(struct rtmsg), ++rule_seq);
    struct rtmsg *rtm = (struct rtmsg *)&r.ifi;
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = plen;
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_type = RTN_UNICAST;
    rtm->rtm_scope = type == RTM_NEWROUTE ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
    int lo = 1;
    nl_attr(&r, RTA_DST, &dst, 4);
    nl_attr(&r, RTA_TABLE, &table, 4);
    if (type == RTM_NEWROUTE)
        nl_attr(&r, RTA_OIF, &lo, 4);
    if (nl_send(fd, &r) < 0)
        return -1000;
    return nl_walk(fd, 0, 0);
}

static void test_rules(void)
{
    int fd = nl_open(NETLINK_ROUTE, 0);
    tap_ok(dump_rules(fd) == 0 && !strcmp(rule_order(), "0,32766,32767") && rule_at(0)->table == 255 &&
               rule_at(32766)->table == 254 && rule_at(32767)->table == 253,
           "IPv4 starts with the local, main and default rules: %s", rule_order());

    /* Requests refused, and what they would have been. */
    static const struct {
        struct rule_spec s;
        int type, err;
        const char *what;
    } refused[] = {
        {{.action = FR_ACT_TO_TBL, .table = 254, .tos = 0x01}, RTM_NEWRULE, -EINVAL, "a TOS outside 0x1e"},
        {{.action = FR_ACT_GOTO, .prio = 200, .go = 200}, RTM_NEWRULE, -EINVAL, "a jump to its own preference"},
        {{.action = FR_ACT_GOTO, .prio = 200, .go = 150}, RTM_NEWRULE, -EINVAL, "a backward jump"},
        {{.action = FR_ACT_GOTO, .prio = 200}, RTM_NEWRULE, -EINVAL, "a goto without a target"},
        {{.action = FR_ACT_TO_TBL, .table = 254, .go = 300}, RTM_NEWRULE, -EINVAL, "a target without goto"},
        {{.action = FR_ACT_TO_TBL, .table = 254, .src_len = 8}, RTM_NEWRULE, -EINVAL, "a prefix length without the prefix"},
        {{.prio = 4242}, RTM_DELRULE, -ENOENT, "deleting a rule nobody added"},
        {{.action = FR_ACT_TO_TBL, .short_attr = FRA_TABLE}, RTM_NEWRULE, -ERANGE, "a 2-byte table"},
        {{.action = FR_ACT_TO_TBL, .table = 254, .short_attr = FRA_FWMARK}, RTM_NEWRULE, -ERANGE, "a 2-byte mark"},
        {{.prio = 32766, .short_attr = FRA_TABLE}, RTM_DELRULE, -ERANGE, "deleting with a 2-byte table"},
    };
    for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
        tap_is(rule_change(fd, refused[i].type, &refused[i].s), refused[i].err, "refused: %s", refused[i].what);

    /* Rules without a preference go just before the one after the first. */
    struct rule_spec unreach = {.action = FR_ACT_UNREACHABLE, .dst_len = 16, .dst = ip4(10, 77, 0, 0)};
    struct rule_spec prohibit = {.action = FR_ACT_PROHIBIT, .dst_len = 16, .dst = ip4(10, 78, 0, 0)};
    struct rule_spec blackhole = {.action = FR_ACT_BLACKHOLE, .prio = 50, .dst_len = 16, .dst = ip4(10, 79, 0, 0)};
    tap_ok(rule_change(fd, RTM_NEWRULE, &unreach) == 0 && rule_change(fd, RTM_NEWRULE, &prohibit) == 0 &&
               rule_change(fd, RTM_NEWRULE, &blackhole) == 0 && dump_rules(fd) == 0 &&
               !strcmp(rule_order(), "0,50,32764,32765,32766,32767"),
           "unnumbered rules take 32765 then 32764: %s", rule_order());
    tap_ok(connect_err(ip4(10, 77, 0, 1)) == ENETUNREACH && connect_err(ip4(10, 78, 0, 1)) == EACCES &&
               connect_err(ip4(10, 79, 0, 1)) == EINVAL && connect_err(ip4(127, 0, 0, 1)) == 0,
           "unreachable, prohibit and blackhole rules refuse their destinations (%d %d %d)",
           connect_err(ip4(10, 77, 0, 1)), connect_err(ip4(10, 78, 0, 1)), connect_err(ip4(10, 79, 0, 1)));

    /* A rule sends 10.88/16 to table 100, which holds the only route. */
    struct rule_spec to100 = {.action = FR_ACT_TO_TBL, .table = 100, .prio = 60, .dst_len = 16, .dst = ip4(10, 88, 0, 0)};
    int before = connect_err(ip4(10, 88, 0, 1));
    tap_ok(before == ENETUNREACH && route_in_table(fd, RTM_NEWROUTE, ip4(10, 88, 0, 0), 16, 100) == 0 &&
               connect_err(ip4(10, 88, 0, 1)) == ENETUNREACH && rule_change(fd, RTM_NEWRULE, &to100) == 0 &&
               connect_err(ip4(10, 88, 0, 1)) == 0 && connect_err(ip4(10, 89, 0, 1)) == ENETUNREACH,
           "a table rule reaches a route only its table holds (before %d)", before);

    /* Jumps: unresolved until a rule of the target preference exists. */
    struct rule_spec go = {.action = FR_ACT_GOTO, .prio = 70, .go = 100};
    struct rule_spec nop = {.action = FR_ACT_NOP, .prio = 100};
    int r1 = rule_change(fd, RTM_NEWRULE, &go);
    dump_rules(fd);
    unsigned unresolved = rule_at(70) ? rule_at(70)->flags : 0;
    int r2 = rule_change(fd, RTM_NEWRULE, &nop);
    dump_rules(fd);
    unsigned resolved = rule_at(70) ? rule_at(70)->flags : ~0u;
    tap_ok(r1 == 0 && r2 == 0 && (unresolved & FIB_RULE_UNRESOLVED) && !(resolved & FIB_RULE_UNRESOLVED) &&
               connect_err(ip4(127, 0, 0, 1)) == 0,
           "a jump is unresolved until its target is added (%x, %x)", unresolved, resolved);
    struct rule_spec go_pref = {.prio = 70};
    struct rule_spec nop_pref = {.prio = 100};
    rule_change(fd, RTM_DELRULE, &go_pref);
    rule_change(fd, RTM_DELRULE, &nop_pref);

    /* Devices by name, marks and their masks, and a table made on demand. */
    struct rule_spec absent = {.action = FR_ACT_TO_TBL, .table = 254, .prio = 80, .iif = "nosuch0"};
    struct rule_spec mark = {.action = FR_ACT_TO_TBL, .table = 254, .prio = 81, .mark = 5};
    struct rule_spec masked = {.action = FR_ACT_TO_TBL, .table = 254, .prio = 82, .mark = 5, .mask = 4};
    struct rule_spec fresh = {.action = FR_ACT_TO_TBL, .prio = 83};
    int ok = rule_change(fd, RTM_NEWRULE, &absent) == 0 && rule_change(fd, RTM_NEWRULE, &mark) == 0 &&
             rule_change(fd, RTM_NEWRULE, &masked) == 0 && rule_change(fd, RTM_NEWRULE, &fresh) == 0 &&
             dump_rules(fd) == 0;
    tap_ok(ok && (rule_at(80)->flags & FIB_RULE_IIF_DETACHED) && rule_at(81)->mask == 0xffffffff &&
               rule_at(82)->mask == 4 && rule_at(83)->table == 1,
           "detached device, mark masks and a new table (%x %x %x %u)", ok ? rule_at(80)->flags : 0,
           ok ? rule_at(81)->mask : 0, ok ? rule_at(82)->mask : 0, ok ? rule_at(83)->table : 0);

    /* A table no route was ever added to passes the lookup on, and a
     * result no more specific than the rule allows is passed over. */
    struct rule_spec to_missing = {.action = FR_ACT_TO_TBL, .table = 102, .prio = 90, .dst_len = 16,
                                   .dst = ip4(10, 90, 0, 0)};
    struct rule_spec to101 = {.action = FR_ACT_TO_TBL, .table = 101, .prio = 91, .has_suppress = 1, .suppress = 0};
    int m1 = route_in_table(fd, RTM_NEWROUTE, ip4(10, 90, 0, 0), 16, 254);
    int m2 = rule_change(fd, RTM_NEWRULE, &to_missing);
    int via_main = connect_err(ip4(10, 90, 0, 1));
    int m3 = route_in_table(fd, RTM_NEWROUTE, 0, 0, 101);
    int m4 = route_in_table(fd, RTM_NEWROUTE, ip4(10, 67, 0, 0), 16, 101);
    int m5 = rule_change(fd, RTM_NEWRULE, &to101);
    int specific = connect_err(ip4(10, 67, 0, 1)), by_default = connect_err(ip4(10, 68, 0, 1));
    struct rule_spec to101_pref = {.prio = 91};
    struct rule_spec to101_plain = {.action = FR_ACT_TO_TBL, .table = 101, .prio = 91};
    int m6 = rule_change(fd, RTM_DELRULE, &to101_pref);
    int m7 = rule_change(fd, RTM_NEWRULE, &to101_plain);
    int unsuppressed = connect_err(ip4(10, 68, 0, 1));
    tap_ok(!m1 && !m2 && !m3 && !m4 && !m5 && !m6 && !m7 && via_main == 0 && specific == 0 &&
               by_default == ENETUNREACH && unsuppressed == 0,
           "a missing table passes on to main; a suppressed default route passes on too (%d %d %d %d)", via_main,
           specific, by_default, unsuppressed);
    rule_change(fd, RTM_DELRULE, &to101_pref);
    struct rule_spec missing_pref = {.prio = 90};
    rule_change(fd, RTM_DELRULE, &missing_pref);
    route_in_table(fd, RTM_DELROUTE, 0, 0, 101);
    route_in_table(fd, RTM_DELROUTE, ip4(10, 67, 0, 0), 16, 101);
    route_in_table(fd, RTM_DELROUTE, ip4(10, 90, 0, 0), 16, 254);

    /* Deleting by preference alone removes the main rule: main's routes
     * are out of reach until it is back. */
    struct rule_spec main_pref = {.prio = 32766};
    struct rule_spec main_rule = {.action = FR_ACT_TO_TBL, .table = 254, .prio = 32766};
    int d = rule_change(fd, RTM_DELRULE, &main_pref);
    int gone = connect_err(ip4(127, 0, 0, 1)) == 0 && route_in_table(fd, RTM_NEWROUTE, ip4(10, 55, 0, 0), 16, 254) == 0 &&
               connect_err(ip4(10, 55, 0, 1)) == ENETUNREACH;
    int back = rule_change(fd, RTM_NEWRULE, &main_rule) == 0 && connect_err(ip4(10, 55, 0, 1)) == 0;
    tap_ok(d == 0 && gone && back, "the main rule deleted by its preference and added back (%d %d %d)", d, gone, back);
    route_in_table(fd, RTM_DELROUTE, ip4(10, 55, 0, 0), 16, 254);
    close(fd);
}

struct route_answer {
    int type, oif, table;
    unsigned flags, prefsrc;
};

static int read_route_answer(struct nlmsghdr *h, void *arg)
{
    struct route_answer *a = arg;
    if (h->nlmsg_type != RTM_NEWROUTE)
        return 0;
    struct rtmsg *rtm = NLMSG_DATA(h);
    a->type = rtm->rtm_type;
    a->flags = rtm->rtm_flags;
    char *p = (char *)rtm + NLMSG_ALIGN(sizeof(*rtm));
    int len = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*rtm)));
    while (len >= 4) {
        unsigned short alen, atype;
        memcpy(&alen, p, 2);
        memcpy(&atype, p + 2, 2);
        if (alen < 4 || alen > len)
            break;
        unsigned v = 0;
        if (alen >= 8)
            memcpy(&v, p + 4, 4);
        if (atype == RTA_OIF)
            a->oif = (int)v;
        else if (atype == RTA_PREFSRC)
            a->prefsrc = v;
        else if (atype == RTA_TABLE)
            a->table = (int)v;
        int step = (alen + 3) & ~3;
        p += step;
        len -= step;
    }
    return 1;
}

/* One route query: 0 with the answer filled, or the refusal. */
static int route_query(int fd, unsigned dst, unsigned src, int iif, unsigned rtm_flags, struct route_answer *a)
{
    struct nlreq r;
    nl_init(&r, RTM_GETROUTE, 0, sizeof(struct rtmsg), ++rule_seq);
    struct rtmsg *rtm = (struct rtmsg *)&r.ifi;
    rtm->rtm_family = AF_INET;
    rtm->rtm_flags = rtm_flags;
    nl_attr(&r, RTA_DST, &dst, 4);
    if (src)
        nl_attr(&r, RTA_SRC, &src, 4);
    if (iif)
        nl_attr(&r, RTA_IIF, &iif, 4);
    memset(a, 0, sizeof(*a));
    a->type = -1;
    if (nl_send(fd, &r) < 0)
        return -1000;
    int e = nl_walk(fd, read_route_answer, a);
    return e == 1 ? 0 : e ? e : -1001;
}

static void test_route_query(void)
{
    int fd = nl_open(NETLINK_ROUTE, 0);
    int added = route_in_table(fd, RTM_NEWROUTE, ip4(10, 56, 0, 0), 16, 254);
    static const struct {
        const char *what;
        unsigned dst, src;
        int iif;
        unsigned flags;
        int err, type, oif;
        unsigned prefsrc;
    } cases[] = {
        {"local address", 0, 0, 0, 0, 0, RTN_LOCAL, 1, 0},
        {"through a link route", 0, 0, 0, RTM_F_NOTIFY, 0, RTN_UNICAST, 1, 0},
        {"no route", 0, 0, 0, 0, -ENETUNREACH, -1, 0, 0},
        {"from a missing device", 0, 0, 999, 0, -ENODEV, -1, 0, 0},
        {"arriving on lo from a local source", 0, 0, 1, 0, -EINVAL, -1, 0, 0},
    };
    unsigned dsts[] = {ip4(127, 0, 0, 1), ip4(10, 56, 3, 4), ip4(192, 0, 2, 1), ip4(127, 0, 0, 1), ip4(127, 0, 0, 1)};
    unsigned srcs[] = {0, 0, 0, 0, ip4(127, 0, 0, 1)};
    int bad = 0;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct route_answer a;
        int e = route_query(fd, dsts[i], srcs[i], cases[i].iif, cases[i].flags, &a);
        int ok = e == cases[i].err;
        if (!e)
            ok = ok && a.type == cases[i].type && a.oif == cases[i].oif && a.table == 254 &&
                 (a.flags & RTM_F_CLONED) && !(a.flags & RTM_F_NOTIFY) == !cases[i].flags;
        if (!e && i == 0)
            ok = ok && a.prefsrc == ip4(127, 0, 0, 1);
        if (!ok) {
            tap_diag("%s: error %d type %d oif %d table %d flags %#x", cases[i].what, e, a.type, a.oif, a.table,
                     a.flags);
            bad++;
        }
    }
    tap_ok(added == 0 && bad == 0, "route queries: local, link, none, missing device, local source refused (%d)", bad);
    route_in_table(fd, RTM_DELROUTE, ip4(10, 56, 0, 0), 16, 254);
    close(fd);
}

int main(void)
{
    tap_plan("netlink", 60);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    test_core();
    test_receive_extras();
    test_opener_privilege();
    test_link_requests();
    test_genl();
    test_diag();
    test_diag_dispatch();
    test_uevent();
    test_mq_notify();
    test_rules();
    test_route_query();
    return tap_done();
}
