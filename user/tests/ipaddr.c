/* A small address and route tool over routing netlink:
 *   ipaddr addr show | addr add|del A.B.C.D/LEN dev NAME [label L]
 *   ipaddr route show | route add|del A.B.C.D/LEN [via GW] [dev NAME] [type unreachable|prohibit|blackhole]
 * Run without arguments (by the test runner) it checks the address and
 * route configuration paths: netlink, the address and route ioctls, and
 * the /proc/net listings. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <tap.h>
#include <uapi/asm/dirent.h>
#include <uapi/asm/in.h>
#include <unistd.h>

#include "nlutil.h"
#include "util.h"

struct req {
    struct nlmsghdr h;
    union {
        struct ifaddrmsg ifa;
        struct rtmsg rtm;
    };
    char attrs[256];
};

static unsigned seqno = 100;

static void req_init(struct req *r, int type, int flags, int hdrlen)
{
    memset(r, 0, sizeof(*r));
    r->h.nlmsg_len = NLMSG_LENGTH(hdrlen);
    r->h.nlmsg_type = type;
    r->h.nlmsg_flags = NLM_F_REQUEST | flags;
    r->h.nlmsg_seq = ++seqno;
}

static void req_attr(struct req *r, int type, const void *data, int len)
{
    nl_attr((struct nlreq *)r, type, data, len);
}

static int parse_ip(const char *s, unsigned *out)
{
    unsigned b[4];
    int n = 0;
    const char *p = s;
    for (n = 0; n < 4; n++) {
        char *end;
        long v = strtol(p, &end, 10);
        if (end == p || v < 0 || v > 255)
            return -1;
        b[n] = (unsigned)v;
        p = end;
        if (n < 3) {
            if (*p != '.')
                return -1;
            p++;
        }
    }
    *out = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24; /* network order in memory */
    return (int)(p - s);
}

static int parse_prefix(const char *s, unsigned *addr, int *len)
{
    int n = parse_ip(s, addr);
    if (n < 0)
        return -1;
    *len = 32;
    if (s[n] == '/')
        *len = (int)strtol(s + n + 1, 0, 10);
    return 0;
}

static const char *ip_str(unsigned a, char *buf)
{
    sprintf(buf, "%u.%u.%u.%u", a & 255, a >> 8 & 255, a >> 16 & 255, a >> 24);
    return buf;
}

#define IFF_UP_ 0x1
#define IFF_LOOPBACK_ 0x8

static int found_index;
static int take_index(struct nlmsghdr *h, void *arg)
{
    if (h->nlmsg_type == RTM_NEWLINK)
        found_index = ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_index;
    return 0;
}

/* A device's index, asked of routing netlink. */
static int if_index(int fd, const char *name)
{
    int nl = nl_open(NETLINK_ROUTE, 0);
    struct nlreq r;
    nl_init(&r, RTM_GETLINK, 0, sizeof(struct ifinfomsg), 1);
    nl_attr(&r, IFLA_IFNAME, name, strlen(name) + 1);
    found_index = -1;
    if (nl < 0 || nl_send(nl, &r) < 0 || nl_walk(nl, take_index, 0) < 0)
        found_index = -1;
    close(nl);
    (void)fd;
    return found_index;
}

/* ---- addresses ---- */

struct addr {
    int index, prefixlen, flags, scope;
    unsigned local, brd;
    char label[16];
};
static struct addr addrs[32];
static int naddrs;

static int collect_addr(struct nlmsghdr *h, void *arg)
{
    if (h->nlmsg_type != RTM_NEWADDR || naddrs == 32)
        return 0;
    struct ifaddrmsg *ifa = NLMSG_DATA(h);
    struct addr *a = &addrs[naddrs++];
    memset(a, 0, sizeof(*a));
    a->index = ifa->ifa_index;
    a->prefixlen = ifa->ifa_prefixlen;
    a->flags = ifa->ifa_flags;
    a->scope = ifa->ifa_scope;
    void *attrs = (char *)ifa + NLMSG_ALIGN(sizeof(*ifa));
    int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifa)));
    struct nlattr *at = nl_find(attrs, alen, IFA_LOCAL);
    if (at)
        memcpy(&a->local, nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, IFA_BROADCAST)))
        memcpy(&a->brd, nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, IFA_LABEL)))
        strncpy(a->label, nla_payload(at), 15);
    if ((at = nl_find(attrs, alen, IFA_FLAGS)))
        memcpy(&a->flags, nla_payload(at), 4);
    return 0;
}

static int list_addrs(int nl)
{
    struct req r;
    req_init(&r, RTM_GETADDR, NLM_F_DUMP, sizeof(struct ifaddrmsg));
    r.ifa.ifa_family = AF_INET;
    naddrs = 0;
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1;
    return nl_walk(nl, collect_addr, 0);
}

static int addr_change(int nl, int type, int index, unsigned local, int plen, const char *label, int scope,
                       int flags)
{
    struct req r;
    req_init(&r, type, NLM_F_ACK | flags, sizeof(struct ifaddrmsg));
    r.ifa.ifa_family = AF_INET;
    r.ifa.ifa_prefixlen = plen;
    r.ifa.ifa_scope = scope;
    r.ifa.ifa_index = index;
    req_attr(&r, IFA_LOCAL, &local, 4);
    req_attr(&r, IFA_ADDRESS, &local, 4);
    if (label)
        req_attr(&r, IFA_LABEL, label, strlen(label) + 1);
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

static struct addr *find_addr(unsigned local)
{
    for (int i = 0; i < naddrs; i++)
        if (addrs[i].local == local)
            return &addrs[i];
    return 0;
}

/* ---- routes ---- */

struct route {
    int dst_len, type, scope, table, oif;
    unsigned dst, gw, mtu, advmss, window;
};
static struct route routes[64];
static int nroutes;

static int collect_route(struct nlmsghdr *h, void *arg)
{
    if (h->nlmsg_type != RTM_NEWROUTE || nroutes == 64)
        return 0;
    struct rtmsg *rtm = NLMSG_DATA(h);
    struct route *rt = &routes[nroutes++];
    memset(rt, 0, sizeof(*rt));
    rt->dst_len = rtm->rtm_dst_len;
    rt->type = rtm->rtm_type;
    rt->scope = rtm->rtm_scope;
    rt->table = rtm->rtm_table;
    void *attrs = (char *)rtm + NLMSG_ALIGN(sizeof(*rtm));
    int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*rtm)));
    struct nlattr *at;
    if ((at = nl_find(attrs, alen, RTA_DST)))
        memcpy(&rt->dst, nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, RTA_GATEWAY)))
        memcpy(&rt->gw, nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, RTA_OIF)))
        memcpy(&rt->oif, nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, RTA_TABLE)))
        memcpy(&rt->table, nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, RTA_METRICS))) {
        struct nlattr *m;
        int mlen = at->nla_len - NLA_HDRLEN_;
        if ((m = nl_find(nla_payload(at), mlen, RTAX_MTU)))
            memcpy(&rt->mtu, nla_payload(m), 4);
        if ((m = nl_find(nla_payload(at), mlen, RTAX_ADVMSS)))
            memcpy(&rt->advmss, nla_payload(m), 4);
        if ((m = nl_find(nla_payload(at), mlen, RTAX_WINDOW)))
            memcpy(&rt->window, nla_payload(m), 4);
    }
    return 0;
}

static int list_routes(int nl)
{
    struct req r;
    req_init(&r, RTM_GETROUTE, NLM_F_DUMP, sizeof(struct rtmsg));
    r.rtm.rtm_family = AF_INET;
    nroutes = 0;
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1;
    return nl_walk(nl, collect_route, 0);
}

static int route_change(int nl, int type, unsigned dst, int plen, unsigned gw, int oif, int rtype, int flags)
{
    struct req r;
    req_init(&r, type, NLM_F_ACK | flags, sizeof(struct rtmsg));
    r.rtm.rtm_family = AF_INET;
    r.rtm.rtm_dst_len = plen;
    r.rtm.rtm_table = RT_TABLE_MAIN;
    r.rtm.rtm_protocol = RTPROT_STATIC;
    r.rtm.rtm_type = rtype;
    r.rtm.rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    if (rtype != RTN_UNICAST && type != RTM_DELROUTE)
        r.rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    if (plen)
        req_attr(&r, RTA_DST, &dst, 4);
    if (gw)
        req_attr(&r, RTA_GATEWAY, &gw, 4);
    if (oif)
        req_attr(&r, RTA_OIF, &oif, 4);
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

/* A route on lo carrying the given metric attributes (type, value pairs). */
static int route_with_metrics(int nl, unsigned dst, int plen, const unsigned (*mx)[2], int n)
{
    struct req r;
    req_init(&r, RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE, sizeof(struct rtmsg));
    r.rtm.rtm_family = AF_INET;
    r.rtm.rtm_dst_len = plen;
    r.rtm.rtm_table = RT_TABLE_MAIN;
    r.rtm.rtm_protocol = RTPROT_STATIC;
    r.rtm.rtm_type = RTN_UNICAST;
    r.rtm.rtm_scope = RT_SCOPE_LINK;
    int lo = 1;
    req_attr(&r, RTA_DST, &dst, 4);
    req_attr(&r, RTA_OIF, &lo, 4);
    char nest[64];
    int len = 0;
    for (int i = 0; i < n; i++) {
        struct nlattr *a = (struct nlattr *)(nest + len);
        a->nla_len = 8;
        a->nla_type = mx[i][0];
        memcpy(a + 1, &mx[i][1], 4);
        len += 8;
    }
    req_attr(&r, RTA_METRICS, nest, len);
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

/* One request on the FIB-lookup socket; the answer overwrites it. */
struct fib_lookup_msg {
    unsigned addr, mark;
    unsigned char tos, scope, table_in, table, prefixlen, nh_sel, type, rscope;
    int err;
};

static int fib_lookup_nl(int fd, unsigned addr, int table, struct fib_lookup_msg *out)
{
    struct {
        struct nlmsghdr h;
        struct fib_lookup_msg m;
    } q;
    memset(&q, 0, sizeof(q));
    q.h.nlmsg_len = sizeof(q);
    q.h.nlmsg_seq = ++seqno;
    q.m.addr = addr;
    q.m.table_in = table;
    struct sockaddr_nl to = {.nl_family = AF_NETLINK};
    if (sendto(fd, &q, sizeof(q), 0, (struct sockaddr *)&to, sizeof(to)) != sizeof(q))
        return -1;
    if (recv(fd, &q, sizeof(q), 0) != sizeof(q) || q.h.nlmsg_seq != seqno)
        return -1;
    *out = q.m;
    return 0;
}

/* The sum of one column of /proc/net/stat/rt_cache over the processors. */
static unsigned rt_stat(const char *name)
{
    static char text[4096];
    if (read_file("/proc/net/stat/rt_cache", text, sizeof(text)) <= 0)
        return ~0u;
    int col = -1, c = 0;
    for (char *p = text; *p && *p != '\n'; c++) {
        while (*p == ' ')
            p++;
        int n = strcspn(p, " \n");
        if (n == (int)strlen(name) && !strncmp(p, name, n))
            col = c;
        p += n;
    }
    if (col < 0)
        return ~0u;
    unsigned sum = 0;
    for (char *line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        char *p = line + 1;
        for (int i = 0; i < col; i++) {
            p += strcspn(p, " ");
            p += strspn(p, " ");
        }
        sum += strtoul(p, 0, 16);
    }
    return sum;
}

/* ---- netconf and the IPv4 block of link messages ---- */

struct netconf {
    int n, index[8], fwd[8], rpf[8], proxy[8];
};

static int collect_netconf(struct nlmsghdr *h, void *arg)
{
    struct netconf *nc = arg;
    if (h->nlmsg_type != RTM_NEWNETCONF || nc->n == 8)
        return 0;
    void *attrs = (char *)NLMSG_DATA(h) + 4;
    int alen = h->nlmsg_len - NLMSG_LENGTH(4);
    struct nlattr *at;
    int i = nc->n++;
    nc->index[i] = nc->fwd[i] = nc->rpf[i] = nc->proxy[i] = -100;
    if ((at = nl_find(attrs, alen, NETCONFA_IFINDEX)))
        memcpy(&nc->index[i], nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, NETCONFA_FORWARDING)))
        memcpy(&nc->fwd[i], nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, NETCONFA_RP_FILTER)))
        memcpy(&nc->rpf[i], nla_payload(at), 4);
    if ((at = nl_find(attrs, alen, NETCONFA_PROXY_NEIGH)))
        memcpy(&nc->proxy[i], nla_payload(at), 4);
    return 0;
}

/* Netconf notices waiting on a monitor socket, collected. */
static int drain_netconf(int mon, struct netconf *nc)
{
    static char buf[4096] __attribute__((aligned(8)));
    int len, msgs = 0;
    memset(nc, 0, sizeof(*nc));
    while ((len = recv(mon, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (unsigned)len); h = NLMSG_NEXT(h, len)) {
            collect_netconf(h, nc);
            msgs++;
        }
    return msgs;
}

/* A netconf get (index given, or none when noindex) or dump. */
static int netconf_req(int nl, int dump, int noindex, int index, struct netconf *nc)
{
    struct req r;
    req_init(&r, RTM_GETNETCONF, dump ? NLM_F_DUMP : 0, 4);
    r.rtm.rtm_family = AF_INET;
    if (!dump && !noindex)
        req_attr(&r, NETCONFA_IFINDEX, &index, 4);
    memset(nc, 0, sizeof(*nc));
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, collect_netconf, nc);
}

/* The 28 IPv4 values of lo from a link message: the count found. */
static int link_inet_conf(struct nlmsghdr *h, void *arg)
{
    unsigned *vals = arg;
    if (h->nlmsg_type != RTM_NEWLINK)
        return 0;
    void *attrs = (char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct ifinfomsg));
    int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct ifinfomsg)));
    struct nlattr *spec = nl_find(attrs, alen, IFLA_AF_SPEC), *in, *conf;
    if (spec && (in = nl_find(nla_payload(spec), spec->nla_len - 4, AF_INET)) &&
        (conf = nl_find(nla_payload(in), in->nla_len - 4, IFLA_INET_CONF)) && conf->nla_len == 4 + 28 * 4)
        memcpy(vals, nla_payload(conf), 28 * 4);
    return 0;
}

/* RTM_SETLINK on lo with one IPv4 value (type, value) in its family data. */
static int link_set_inet(int nl, int type, unsigned value, int len)
{
    struct nlreq r;
    nl_init(&r, RTM_SETLINK, NLM_F_ACK, sizeof(struct ifinfomsg), ++seqno);
    r.ifi.ifi_index = 1;
    char buf[32];
    struct nlattr *af = (struct nlattr *)buf, *cf = af + 1, *v = cf + 1;
    v->nla_type = type;
    v->nla_len = 4 + len;
    memcpy(v + 1, &value, 4);
    cf->nla_type = IFLA_INET_CONF | 0x8000; /* nested */
    cf->nla_len = 4 + NLA_ALIGN_(v->nla_len);
    af->nla_type = AF_INET;
    af->nla_len = 4 + cf->nla_len;
    nl_attr(&r, IFLA_AF_SPEC, buf, af->nla_len);
    if (nl_send(nl, &r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

static struct route *find_route(unsigned dst, int len)
{
    for (int i = 0; i < nroutes; i++)
        if (routes[i].dst == dst && routes[i].dst_len == len && routes[i].table == RT_TABLE_MAIN)
            return &routes[i];
    return 0;
}

static const char *scope_name(int s)
{
    return s == 254 ? "host" : s == 253 ? "link" : s == 0 ? "global" : "other";
}

/* ---- the command line ---- */

static int command(int argc, char **argv)
{
    int nl = nl_open(NETLINK_ROUTE, 0);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    char b1[20], b2[20];
    if (nl < 0 || fd < 0) {
        printf("ipaddr: no sockets\n");
        return 1;
    }
    if (!strcmp(argv[1], "addr") && (argc == 2 || !strcmp(argv[2], "show"))) {
        if (list_addrs(nl))
            return 1;
        for (int i = 0; i < naddrs; i++) {
            struct addr *a = &addrs[i];
            printf("%d: inet %s/%d", a->index, ip_str(a->local, b1), a->prefixlen);
            if (a->brd)
                printf(" brd %s", ip_str(a->brd, b2));
            printf(" scope %s%s %s\n", scope_name(a->scope), a->flags & IFA_F_SECONDARY ? " secondary" : "", a->label);
        }
        return 0;
    }
    if (!strcmp(argv[1], "route") && (argc == 2 || !strcmp(argv[2], "show"))) {
        if (list_routes(nl))
            return 1;
        for (int i = 0; i < nroutes; i++) {
            struct route *rt = &routes[i];
            if (rt->table != RT_TABLE_MAIN)
                continue;
            if (rt->dst_len)
                printf("%s/%d", ip_str(rt->dst, b1), rt->dst_len);
            else
                printf("default");
            if (rt->type != RTN_UNICAST)
                printf(" type %d", rt->type);
            if (rt->gw)
                printf(" via %s", ip_str(rt->gw, b2));
            if (rt->oif)
                printf(" dev #%d", rt->oif);
            printf(" scope %s\n", scope_name(rt->scope));
        }
        return 0;
    }
    if (argc < 4)
        goto usage;
    int add = !strcmp(argv[2], "add");
    if (!add && strcmp(argv[2], "del"))
        goto usage;
    unsigned dst, gw = 0;
    int plen, oif = 0, rtype = RTN_UNICAST;
    const char *label = 0;
    if (parse_prefix(argv[3], &dst, &plen))
        goto usage;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "dev"))
            oif = if_index(fd, argv[i + 1]);
        else if (!strcmp(argv[i], "via"))
            parse_ip(argv[i + 1], &gw);
        else if (!strcmp(argv[i], "label"))
            label = argv[i + 1];
        else if (!strcmp(argv[i], "type"))
            rtype = !strcmp(argv[i + 1], "unreachable") ? RTN_UNREACHABLE
                    : !strcmp(argv[i + 1], "prohibit")  ? RTN_PROHIBIT
                    : !strcmp(argv[i + 1], "blackhole") ? RTN_BLACKHOLE
                                                         : RTN_UNICAST;
    }
    int err;
    if (!strcmp(argv[1], "addr"))
        err = addr_change(nl, add ? RTM_NEWADDR : RTM_DELADDR, oif, dst, plen, label, 0,
                          add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    else
        err = route_change(nl, add ? RTM_NEWROUTE : RTM_DELROUTE, dst, plen, gw, oif, rtype,
                           add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    if (err)
        printf("ipaddr: error %d\n", err);
    return err ? 1 : 0;
usage:
    printf("usage: ipaddr addr|route show|add|del PREFIX [dev NAME] [via GW] [label L] [type T]\n");
    return 2;
}

/* An address request built field by field: a message length cut to
 * msglen when non-zero, and an optional lifetime attribute. */
static int addr_raw(int nl, int index, int plen, const unsigned *local, const unsigned *life, int msglen, int flags,
                    const char *label)
{
    struct req r;
    req_init(&r, RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | flags, sizeof(struct ifaddrmsg));
    r.ifa.ifa_family = AF_INET;
    r.ifa.ifa_prefixlen = plen;
    r.ifa.ifa_index = index;
    if (local)
        req_attr(&r, IFA_LOCAL, local, 4);
    if (life)
        req_attr(&r, IFA_CACHEINFO, life, 16);
    if (label)
        req_attr(&r, IFA_LABEL, label, strlen(label) + 1);
    if (msglen)
        r.h.nlmsg_len = msglen;
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

/* ---- the self-check ---- */

static unsigned ip4(int a, int b, int c, int d) { return a | b << 8 | c << 16 | (unsigned)d << 24; }

static int sioc(int fd, unsigned long cmd, const char *name, unsigned addr, unsigned *out)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name) - 1);
    struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    if (ioctl(fd, cmd, &ifr) < 0)
        return -errno;
    if (out)
        *out = sin->sin_addr.s_addr;
    return 0;
}

static int set_up(int fd, const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name) - 1);
    ifr.ifr_flags = IFF_UP_ | IFF_LOOPBACK_;
    return ioctl(fd, SIOCSIFFLAGS, &ifr) < 0 ? -errno : 0;
}

/* A route dump whose request header carries the given flags. */
static int list_routes_flagged(int nl, unsigned rtm_flags)
{
    struct req r;
    req_init(&r, RTM_GETROUTE, NLM_F_DUMP, sizeof(struct rtmsg));
    r.rtm.rtm_family = AF_INET;
    r.rtm.rtm_flags = rtm_flags;
    nroutes = 0;
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1;
    return nl_walk(nl, collect_route, 0);
}

/* A link route through a device preferring the given source. */
static int route_with_prefsrc(int nl, unsigned dst, int plen, int oif, unsigned prefsrc)
{
    struct req r;
    req_init(&r, RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sizeof(struct rtmsg));
    r.rtm.rtm_family = AF_INET;
    r.rtm.rtm_dst_len = plen;
    r.rtm.rtm_table = RT_TABLE_MAIN;
    r.rtm.rtm_protocol = RTPROT_STATIC;
    r.rtm.rtm_type = RTN_UNICAST;
    r.rtm.rtm_scope = RT_SCOPE_LINK;
    req_attr(&r, RTA_DST, &dst, 4);
    req_attr(&r, RTA_OIF, &oif, 4);
    req_attr(&r, RTA_PREFSRC, &prefsrc, 4);
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

static int bring_up(int fd, const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name) - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
        return -errno;
    ifr.ifr_flags |= IFF_UP_;
    return ioctl(fd, SIOCSIFFLAGS, &ifr) < 0 ? -errno : 0;
}

/* A route request carrying one 32-bit attribute cut to two bytes. */
static int route_short_attr(int nl, int type, int attr)
{
    struct req r;
    req_init(&r, type, NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE : 0), sizeof(struct rtmsg));
    r.rtm.rtm_family = AF_INET;
    r.rtm.rtm_dst_len = 16;
    r.rtm.rtm_table = RT_TABLE_MAIN;
    r.rtm.rtm_protocol = RTPROT_STATIC;
    r.rtm.rtm_type = RTN_UNICAST;
    r.rtm.rtm_scope = RT_SCOPE_LINK;
    unsigned dst = 0x00000B0A, lo = 1; /* 10.11.0.0 */
    unsigned short half = 1;
    req_attr(&r, RTA_DST, &dst, 4);
    req_attr(&r, RTA_OIF, &lo, 4);
    req_attr(&r, attr, &half, 2);
    if (nl_send(nl, (struct nlreq *)&r) < 0)
        return -1000;
    return nl_walk(nl, 0, 0);
}

/* Address messages seen on a monitor socket: type and address, in order. */
struct addr_event {
    int type;
    unsigned local, flags;
};

static int drain_addr_events(int mon, struct addr_event *ev, int max)
{
    static char buf[8192] __attribute__((aligned(8)));
    int n = 0, len;
    while ((len = recv(mon, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (unsigned)len); h = NLMSG_NEXT(h, len)) {
            if ((h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) || n == max)
                continue;
            struct ifaddrmsg *ifa = NLMSG_DATA(h);
            void *attrs = (char *)ifa + NLMSG_ALIGN(sizeof(*ifa));
            int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifa)));
            struct nlattr *at = nl_find(attrs, alen, IFA_LOCAL);
            ev[n].type = h->nlmsg_type;
            ev[n].flags = ifa->ifa_flags;
            ev[n].local = 0;
            if (at)
                memcpy(&ev[n].local, nla_payload(at), 4);
            n++;
        }
    }
    return n;
}

/* One line of /proc/net/route whose destination and mask match. */
static const char *route_line(const char *text, const char *dst_mask_key, char *line)
{
    const char *p = text;
    while (*p) {
        const char *e = strchr(p, '\n');
        int len = e ? (int)(e - p) : (int)strlen(p);
        if (len < 200) {
            memcpy(line, p, len);
            line[len] = 0;
            if (strstr(line, dst_mask_key))
                return line;
        }
        if (!e)
            break;
        p = e + 1;
    }
    return 0;
}

static int connect_errno(unsigned daddr)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = 0x3930; /* 12345 */
    sin.sin_addr.s_addr = daddr;
    int r = connect(s, &sin, sizeof(sin)) < 0 ? -errno : 0;
    close(s);
    return r;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && (!strcmp(argv[1], "addr") || !strcmp(argv[1], "route")))
        return command(argc, argv);

    static char text[16384];
    char line[256];
    tap_plan("ipaddr", 40);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    int nl = nl_open(NETLINK_ROUTE, 0);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int lo = if_index(fd, "lo");
    unsigned got = 0;

    tap_ok(nl >= 0 && fd >= 0 && lo == 1 && set_up(fd, "lo") == 0, "AF_INET socket, lo up through SIOCSIFFLAGS");
    struct addr *a;
    tap_ok(list_addrs(nl) == 0 && (a = find_addr(ip4(127, 0, 0, 1))) && a->prefixlen == 8 && a->scope == 254 &&
               (a->flags & IFA_F_PERMANENT) && !strcmp(a->label, "lo"),
           "lo carries 127.0.0.1/8 scope host, permanent");

    /* addresses through netlink: primary, secondary, duplicates, scope clash */
    static const struct {
        unsigned addr;
        int plen, scope, flags, expect;
        const char *label, *what;
    } adds[] = {
        {0x0100010A, 24, 0, NLM_F_CREATE | NLM_F_EXCL, 0, "lo:1", "10.1.0.1/24 added"},
        {0x0200010A, 24, 0, NLM_F_CREATE | NLM_F_EXCL, 0, "lo:2", "10.1.0.2/24 added (secondary)"},
        {0x0100010A, 24, 0, NLM_F_CREATE | NLM_F_EXCL, -EEXIST, "lo:1", "10.1.0.1/24 again -> -EEXIST"},
        {0x0300010A, 24, 200, NLM_F_CREATE | NLM_F_EXCL, -EINVAL, "lo:3", "10.1.0.3/24 other scope -> -EINVAL"},
    };
    int ok = 1;
    for (unsigned i = 0; i < sizeof(adds) / sizeof(adds[0]); i++) {
        int r = addr_change(nl, RTM_NEWADDR, lo, adds[i].addr, adds[i].plen, adds[i].label, adds[i].scope,
                            adds[i].flags);
        if (r != adds[i].expect) {
            ok = 0;
            tap_diag("%s: got %d", adds[i].what, r);
        }
    }
    tap_ok(ok, "address additions: primary, secondary, -EEXIST, -EINVAL on a scope clash");
    tap_ok(list_addrs(nl) == 0 && (a = find_addr(ip4(10, 1, 0, 1))) && !(a->flags & IFA_F_SECONDARY) &&
               (a = find_addr(ip4(10, 1, 0, 2))) && (a->flags & IFA_F_SECONDARY) && !strcmp(a->label, "lo:2"),
           "the dump shows 10.1.0.1 primary and 10.1.0.2 secondary with its label");
    tap_ok(sioc(fd, SIOCGIFADDR, "lo:1", 0, &got) == 0 && got == ip4(10, 1, 0, 1) &&
               sioc(fd, SIOCGIFNETMASK, "lo:1", 0, &got) == 0 && got == ip4(255, 255, 255, 0),
           "SIOCGIFADDR / SIOCGIFNETMASK on the alias lo:1");
    tap_is(sioc(fd, SIOCGIFADDR, "lo:9", 0, 0), -EADDRNOTAVAIL, "SIOCGIFADDR on a missing alias -> -EADDRNOTAVAIL");
    /* without promotion the secondary goes with its primary */
    tap_ok(addr_change(nl, RTM_DELADDR, lo, ip4(10, 1, 0, 1), 24, 0, 0, 0) == 0 && list_addrs(nl) == 0 &&
               !find_addr(ip4(10, 1, 0, 1)) && !find_addr(ip4(10, 1, 0, 2)),
           "deleting the primary deletes its secondary");
    /* SIOCSIFADDR: class length, broadcast-less loopback */
    tap_ok(sioc(fd, SIOCSIFADDR, "lo:5", ip4(172, 20, 1, 1), 0) == 0 && sioc(fd, SIOCGIFNETMASK, "lo:5", 0, &got) == 0 &&
               got == ip4(255, 255, 0, 0) && sioc(fd, SIOCSIFNETMASK, "lo:5", ip4(255, 255, 255, 0), 0) == 0 &&
               list_addrs(nl) == 0 && (a = find_addr(ip4(172, 20, 1, 1))) && a->prefixlen == 24,
           "SIOCSIFADDR takes the class mask, SIOCSIFNETMASK changes it");
    tap_is(sioc(fd, SIOCSIFNETMASK, "lo:5", ip4(255, 0, 255, 0), 0), -EINVAL, "a non-contiguous mask -> -EINVAL");

    /* routes through netlink, and their /proc/net/route lines */
    int r1 = route_change(nl, RTM_NEWROUTE, ip4(10, 2, 0, 0), 16, 0, lo, RTN_UNICAST, NLM_F_CREATE | NLM_F_EXCL);
    int r2 = route_change(nl, RTM_NEWROUTE, ip4(10, 3, 0, 0), 16, ip4(127, 0, 0, 2), 0, RTN_UNICAST,
                          NLM_F_CREATE | NLM_F_EXCL);
    int r3 = route_change(nl, RTM_NEWROUTE, ip4(10, 4, 0, 1), 32, 0, lo, RTN_UNICAST, NLM_F_CREATE | NLM_F_EXCL);
    int r4 = route_change(nl, RTM_NEWROUTE, ip4(10, 9, 0, 0), 16, 0, 0, RTN_UNREACHABLE, NLM_F_CREATE);
    int r5 = route_change(nl, RTM_NEWROUTE, 0, 0, 0, lo, RTN_UNICAST, NLM_F_CREATE);
    tap_ok(!r1 && !r2 && !r3 && !r4 && !r5, "routes added: subnet, gateway, host, unreachable, default (%d %d %d %d %d)",
           r1, r2, r3, r4, r5);
    tap_is(route_change(nl, RTM_NEWROUTE, ip4(10, 2, 0, 0), 16, 0, lo, RTN_UNICAST, NLM_F_CREATE | NLM_F_EXCL),
           -EEXIST, "the same route again with NLM_F_EXCL -> -EEXIST");
    read_file("/proc/net/route", text, sizeof(text));
    static const struct {
        const char *key, *expect, *what;
    } lines[] = {
        {"\t0000020A\t", "lo\t0000020A\t00000000\t0001\t0\t0\t0\t0000FFFF\t", "subnet route: flags 0001"},
        {"\t0000030A\t", "lo\t0000030A\t0200007F\t0003\t0\t0\t0\t0000FFFF\t", "gateway route: flags 0003"},
        {"\t0100040A\t", "lo\t0100040A\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t", "host route: flags 0005"},
        {"\t0000090A\t", "*\t0000090A\t00000000\t0201\t0\t0\t0\t0000FFFF\t", "unreachable route: flags 0201"},
        {"lo\t00000000\t", "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t", "default route"},
    };
    ok = strncmp(text, "Iface\tDestination\tGateway \tFlags", 32) == 0 && strchr(text, '\n') - text == 127;
    for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
        if (!route_line(text, lines[i].key, line) || strncmp(line, lines[i].expect, strlen(lines[i].expect)) ||
            strlen(line) != 127) {
            ok = 0;
            tap_diag("%s: \"%s\"", lines[i].what, route_line(text, lines[i].key, line) ? line : "(none)");
        }
    }
    tap_ok(ok, "/proc/net/route: header and the five routes in 127-column records");
    tap_ok(list_routes(nl) == 0 && find_route(ip4(10, 2, 0, 0), 16) && find_route(ip4(10, 3, 0, 0), 16) &&
               find_route(ip4(10, 3, 0, 0), 16)->gw == ip4(127, 0, 0, 2) && find_route(0, 0),
           "the route dump lists them");

    /* longest-prefix matches, seen through connect() */
    route_change(nl, RTM_NEWROUTE, ip4(10, 6, 0, 0), 16, 0, lo, RTN_UNICAST, NLM_F_CREATE);
    route_change(nl, RTM_NEWROUTE, ip4(10, 6, 7, 0), 24, 0, 0, RTN_UNREACHABLE, NLM_F_CREATE);
    route_change(nl, RTM_NEWROUTE, ip4(10, 6, 7, 128), 25, 0, 0, RTN_PROHIBIT, NLM_F_CREATE);
    route_change(nl, RTM_NEWROUTE, ip4(10, 6, 7, 200), 32, 0, lo, RTN_UNICAST, NLM_F_CREATE);
    route_change(nl, RTM_DELROUTE, 0, 0, 0, 0, RTN_UNICAST, 0);
    static const struct {
        unsigned dst;
        int expect;
    } lpm[] = {
        {0x0101060A, 0},        {0x0107060A, -EHOSTUNREACH}, {0x7F07060A, -EHOSTUNREACH}, {0x8107060A, -EACCES},
        {0xC807060A, 0},        {0xC907060A, -EACCES},       {0xFF07060A, -EACCES},       {0x0100070A, -ENETUNREACH},
        {0x0100020A, 0},        {0x0500090A, -EHOSTUNREACH}, {0x0100000B, -ENETUNREACH},
    };
    ok = 1;
    for (unsigned i = 0; i < sizeof(lpm) / sizeof(lpm[0]); i++) {
        int r = connect_errno(lpm[i].dst);
        if (r != lpm[i].expect) {
            ok = 0;
            tap_diag("%s: got %d want %d", ip_str(lpm[i].dst, line), r, lpm[i].expect);
        }
    }
    tap_ok(ok, "longest-prefix match over /16, /24, /25 and /32 routes of several types");

    /* the legacy route ioctls */
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));
    ((struct sockaddr_in *)&rt.rt_dst)->sin_family = AF_INET;
    ((struct sockaddr_in *)&rt.rt_dst)->sin_addr.s_addr = ip4(10, 5, 0, 0);
    ((struct sockaddr_in *)&rt.rt_genmask)->sin_family = AF_INET;
    ((struct sockaddr_in *)&rt.rt_genmask)->sin_addr.s_addr = ip4(255, 255, 0, 0);
    rt.rt_flags = RTF_UP;
    rt.rt_dev = "lo";
    int add = ioctl(fd, SIOCADDRT, &rt) < 0 ? -errno : 0;
    read_file("/proc/net/route", text, sizeof(text));
    int shown = route_line(text, "\t0000050A\t", line) != 0;
    int del = ioctl(fd, SIOCDELRT, &rt) < 0 ? -errno : 0;
    read_file("/proc/net/route", text, sizeof(text));
    tap_ok(!add && shown && !del && !route_line(text, "\t0000050A\t", line), "SIOCADDRT adds and SIOCDELRT removes 10.5.0.0/16");
    tap_is(ioctl(fd, SIOCDELRT, &rt) < 0 ? -errno : 0, -ESRCH, "SIOCDELRT of a missing route -> -ESRCH");

    /* /proc/net/fib_trie: the merged local routes under both headings */
    read_file("/proc/net/fib_trie", text, sizeof(text));
    tap_ok(strstr(text, "Main:\n") && strstr(text, "Local:\n") && strstr(text, "|-- 127.0.0.1\n") &&
               strstr(text, "/32 host LOCAL\n") && strstr(text, "/16 link UNICAST\n") &&
               strstr(text, "/24 universe UNREACHABLE\n") && strstr(text, "  +-- "),
           "/proc/net/fib_trie shows nodes, leaves and aliases with scope and type");
    read_file("/proc/net/fib_triestat", text, sizeof(text));
    tap_ok(!strncmp(text, "Basic info: size of leaf: 32 bytes, size of tnode: 28 bytes.\nMain:\n\tAver depth:", 75) &&
               strstr(text, "Local:\n\tAver depth:") && strstr(text, "\tInternal nodes: ") && strstr(text, "\tPointers: ") &&
               strstr(text, "\nNull ptrs: ") && strstr(text, "  kB\n"),
           "/proc/net/fib_triestat: statistics under each table's heading");

    /* route metrics: capped values, a bad type, and the ioctl's MTU, window and RTT */
    static const unsigned big[][2] = {{RTAX_MTU, 70000}, {RTAX_ADVMSS, 70000}, {0, 5}};
    static const unsigned bad[][2] = {{RTAX_MTU, 1400}, {17, 1}};
    int m1 = route_with_metrics(nl, ip4(10, 7, 0, 0), 16, big, 3);
    int m2 = route_with_metrics(nl, ip4(10, 8, 0, 0), 16, bad, 2);
    memset(&rt, 0, sizeof(rt));
    ((struct sockaddr_in *)&rt.rt_dst)->sin_family = AF_INET;
    ((struct sockaddr_in *)&rt.rt_dst)->sin_addr.s_addr = ip4(10, 10, 0, 0);
    ((struct sockaddr_in *)&rt.rt_genmask)->sin_family = AF_INET;
    ((struct sockaddr_in *)&rt.rt_genmask)->sin_addr.s_addr = ip4(255, 255, 0, 0);
    rt.rt_flags = RTF_UP | RTF_MTU | RTF_WINDOW;
    rt.rt_mtu = 1200;
    rt.rt_window = 8192;
    rt.rt_dev = "lo";
    int m3 = ioctl(fd, SIOCADDRT, &rt) < 0 ? -errno : 0;
    struct route *mr, *ir;
    ok = list_routes(nl) == 0 && (mr = find_route(ip4(10, 7, 0, 0), 16)) && (ir = find_route(ip4(10, 10, 0, 0), 16));
    tap_ok(!m1 && m2 == -EINVAL && !m3 && ok && mr->mtu == 65520 && mr->advmss == 65495 && !find_route(ip4(10, 8, 0, 0), 16) &&
               ir->advmss == 1160 && ir->window == 8192 && !ir->mtu,
           "route metrics: MTU and MSS capped, type 17 refused (%d), SIOCADDRT gives MSS and window (%d %d)", m2, m1, m3);

    /* the FIB-lookup socket */
    int fl = nl_open(NETLINK_FIB_LOOKUP, 0);
    static const struct {
        unsigned addr;
        int table, err, plen, type, table_out;
    } looks[] = {
        {0x0500020A, 0, 0, 16, RTN_UNICAST, RT_TABLE_MAIN},
        {0x0100007F, RT_TABLE_LOCAL, 0, 32, RTN_LOCAL, RT_TABLE_LOCAL},
        {0xC807060A, RT_TABLE_MAIN, 0, 32, RTN_UNICAST, RT_TABLE_MAIN},
        {0x0100000B, 0, -EAGAIN, 0, 0, RT_TABLE_MAIN},
        {0x0500020A, 77, -ENOENT, 0, 0, 0},
    };
    ok = fl >= 0;
    for (unsigned i = 0; ok && i < sizeof(looks) / sizeof(looks[0]); i++) {
        struct fib_lookup_msg m;
        if (fib_lookup_nl(fl, looks[i].addr, looks[i].table, &m) < 0) {
            ok = 0;
            tap_diag("lookup %u: no answer", i);
            break;
        }
        if (m.err != looks[i].err || m.table != looks[i].table_out ||
            (!m.err && (m.prefixlen != looks[i].plen || m.type != looks[i].type))) {
            ok = 0;
            tap_diag("lookup %u: err %d table %d plen %d type %d", i, m.err, m.table, m.prefixlen, m.type);
        }
    }
    tap_ok(ok, "FIB-lookup socket: table 0 is main, local table, no match, missing table -> -ENOENT");
    close(fl);

    /* route statistics and the route settings */
    read_file("/proc/net/rt_cache", text, sizeof(text));
    tap_ok(strncmp(text, "Iface\tDestination\tGateway \tFlags", 32) == 0 && strlen(text) == 128 &&
               text[127] == '\n',
           "/proc/net/rt_cache is its header alone, 127 columns");
    unsigned before = rt_stat("out_slow_tot");
    int flush = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
    int wrote = flush >= 0 ? (int)write(flush, "1\n", 2) : -1;
    close(flush);
    int c1 = connect_errno(ip4(10, 2, 0, 9));
    unsigned after = rt_stat("out_slow_tot");
    char b[8];
    int rd = open("/proc/sys/net/ipv4/route/flush", O_RDONLY);
    tap_ok(before != ~0u && wrote == 2 && !c1 && after > before && (rd < 0 || read(rd, b, sizeof(b)) < 0),
           "flush forces a new output route, counted in /proc/net/stat/rt_cache (%u -> %u); flush reads fail",
           before, after);
    if (rd >= 0)
        close(rd);
    char val[32] = "";
    int pm = open("/proc/sys/net/ipv4/route/min_pmtu", O_RDONLY);
    int n = pm >= 0 ? (int)read(pm, val, sizeof(val) - 1) : -1;
    close(pm);
    int gt = open("/proc/sys/net/ipv4/route/gc_timeout", O_RDONLY);
    char gv[32] = "";
    int gn = gt >= 0 ? (int)read(gt, gv, sizeof(gv) - 1) : -1;
    close(gt);
    tap_ok(n > 0 && !strcmp(val, "552\n") && gn > 0 && !strcmp(gv, "300\n"),
           "route settings: min_pmtu 552, gc_timeout 300 seconds");

    /* netconf: get by index, the refusals, the dump, and a notification */
    struct netconf nc;
    int g1 = netconf_req(nl, 0, 0, lo, &nc);
    int ok1 = g1 == 0 && nc.n == 1 && nc.index[0] == lo && nc.fwd[0] >= 0 && nc.rpf[0] >= 0 && nc.proxy[0] == 0;
    int g2 = netconf_req(nl, 0, 0, -2, &nc);
    int ok2 = g2 == 0 && nc.n == 1 && nc.index[0] == -2;
    int g3 = netconf_req(nl, 0, 0, 999, &nc);
    int g4 = netconf_req(nl, 0, 1, 0, &nc);
    int g5 = netconf_req(nl, 1, 0, 0, &nc);
    tap_ok(ok1 && ok2 && g3 == -EINVAL && g4 == -EINVAL && g5 == 0 && nc.n >= 3 && nc.index[nc.n - 2] == -1 &&
               nc.index[nc.n - 1] == -2 && nc.index[0] == lo,
           "netconf: lo and the default block, unknown device and missing index -> -EINVAL, dump ends with all and "
           "default (%d %d %d %d %d)", g1, g2, g3, g4, g5);
    int mon = nl_open(NETLINK_ROUTE, 0);
    unsigned grp = RTNLGRP_IPV4_NETCONF;
    int joined = mon >= 0 && setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)) == 0;
    int rf = open("/proc/sys/net/ipv4/conf/lo/rp_filter", O_WRONLY);
    int wr = rf >= 0 ? (int)write(rf, "2\n", 2) : -1;
    close(rf);
    struct netconf ev;
    memset(&ev, 0, sizeof(ev));
    char evbuf[256] __attribute__((aligned(8)));
    int got_ev = joined ? recv(mon, evbuf, sizeof(evbuf), MSG_DONTWAIT) : -1;
    if (got_ev > 0)
        collect_netconf((struct nlmsghdr *)evbuf, &ev);
    tap_ok(wr == 2 && got_ev > 0 && ev.n == 1 && ev.index[0] == lo && ev.rpf[0] == 2 && ev.fwd[0] == -100,
           "writing lo's rp_filter sends one netconf notice with that value alone (%d)", got_ev);
    close(mon);

    /* the IPv4 block of link messages */
    unsigned vals[28];
    memset(vals, 0xff, sizeof(vals));
    struct nlreq lr;
    nl_init(&lr, RTM_GETLINK, 0, sizeof(struct ifinfomsg), ++seqno);
    lr.ifi.ifi_index = lo;
    int lg = nl_send(nl, &lr) < 0 ? -1000 : nl_walk(nl, link_inet_conf, vals);
    int s1 = link_set_inet(nl, 8 /* rp_filter */, 1, 4);
    int s2 = link_set_inet(nl, 29, 1, 4);
    int s3 = link_set_inet(nl, 8, 1, 2);
    unsigned after_vals[28];
    memset(after_vals, 0xff, sizeof(after_vals));
    nl_init(&lr, RTM_GETLINK, 0, sizeof(struct ifinfomsg), ++seqno);
    lr.ifi.ifi_index = lo;
    int lg2 = nl_send(nl, &lr) < 0 ? -1000 : nl_walk(nl, link_inet_conf, after_vals);
    tap_ok(lg == 0 && vals[7] == 2 && s1 == 0 && s2 == -EINVAL && s3 == -EINVAL && lg2 == 0 && after_vals[7] == 1,
           "link messages carry lo's 28 IPv4 values; RTM_SETLINK sets one, refuses type 29 and short values "
           "(%d %d %d)", s1, s2, s3);
    /* 32-bit route attributes shorter than four bytes are refused */
    tap_ok(route_short_attr(nl, RTM_NEWROUTE, RTA_TABLE) == -ERANGE &&
               route_short_attr(nl, RTM_DELROUTE, RTA_TABLE) == -ERANGE &&
               route_short_attr(nl, RTM_GETROUTE, RTA_MARK) == -ERANGE &&
               route_short_attr(nl, RTM_GETROUTE, RTA_OIF) == -ERANGE && list_routes(nl) == 0 &&
               !find_route(ip4(10, 11, 0, 0), 16),
           "2-byte table, mark and device attributes -> -ERANGE, and no route is made");

    /* Promotion on eth0. The primary 10.7.0.1 (scope host) heads the list,
     * 10.8.0.1 (scope universe) follows, and 10.7.0.2 is 10.7.0.1's
     * secondary. Deleting 10.7.0.1 promotes 10.7.0.2, which must stay in the
     * list after the remaining primary, announced after the deletion, with
     * its local route put back. */
    int eth0 = if_index(fd, "eth0");
    int pf = open("/proc/sys/net/ipv4/conf/eth0/promote_secondaries", O_WRONLY);
    int pw = pf >= 0 ? (int)write(pf, "1\n", 2) : -1;
    close(pf);
    int amon = nl_open(NETLINK_ROUTE, 0);
    unsigned agrp = RTNLGRP_IPV4_IFADDR;
    int ajoined = amon >= 0 && setsockopt(amon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &agrp, sizeof(agrp)) == 0;
    int p1 = addr_change(nl, RTM_NEWADDR, eth0, ip4(10, 7, 0, 1), 24, 0, 254, NLM_F_CREATE | NLM_F_EXCL);
    int p2 = addr_change(nl, RTM_NEWADDR, eth0, ip4(10, 8, 0, 1), 24, 0, 0, NLM_F_CREATE | NLM_F_EXCL);
    int p3 = addr_change(nl, RTM_NEWADDR, eth0, ip4(10, 7, 0, 2), 24, 0, 254, NLM_F_CREATE | NLM_F_EXCL);
    struct addr_event ev4[8];
    drain_addr_events(amon, ev4, 8);
    int p4 = addr_change(nl, RTM_DELADDR, eth0, ip4(10, 7, 0, 1), 24, 0, 0, 0);
    int nev = drain_addr_events(amon, ev4, 8);
    unsigned on_eth0[4], eflags[4];
    int ne0 = 0;
    list_addrs(nl);
    for (int i = 0; i < naddrs && ne0 < 4; i++)
        if (addrs[i].index == eth0) {
            eflags[ne0] = addrs[i].flags;
            on_eth0[ne0++] = addrs[i].local;
        }
    struct fib_lookup_msg lk;
    int fl2 = nl_open(NETLINK_FIB_LOOKUP, 0);
    int lr2 = fib_lookup_nl(fl2, ip4(10, 7, 0, 2), RT_TABLE_LOCAL, &lk);
    close(fl2);
    tap_ok(eth0 > 0 && pw == 2 && ajoined && !p1 && !p2 && !p3 && !p4 && nev == 2 && ev4[0].type == RTM_DELADDR &&
               ev4[0].local == ip4(10, 7, 0, 1) && ev4[1].type == RTM_NEWADDR && ev4[1].local == ip4(10, 7, 0, 2) &&
               !(ev4[1].flags & IFA_F_SECONDARY) && ne0 == 2 && on_eth0[0] == ip4(10, 8, 0, 1) &&
               on_eth0[1] == ip4(10, 7, 0, 2) && !(eflags[0] & IFA_F_SECONDARY) && !(eflags[1] & IFA_F_SECONDARY) &&
               lr2 == 0 && lk.err == 0 && lk.type == RTN_LOCAL,
           "promotion: the secondary becomes primary after the remaining one, announced after the deletion, "
           "its local route back (%d %d %d %d, %d events, %d on eth0, lookup %d/%d)",
           p1, p2, p3, p4, nev, ne0, lr2, lk.err);
    close(amon);
    /* Address requests refused before anything changes. */
    static const struct {
        int msglen, plen, has_local;
        unsigned life[4];
        const char *what;
    } bad_adds[] = {
        {NLMSG_LENGTH(7), 24, 1, {0}, "7-byte header"},
        {0, 33, 1, {0}, "prefix length 33"},
        {0, 24, 0, {0}, "no local address"},
        {0, 24, 1, {10, 5}, "preferred 10 above valid 5"},
        {0, 24, 1, {0, 0}, "valid 0"},
    };
    ok = 1;
    unsigned a12 = ip4(10, 12, 0, 1);
    for (unsigned i = 0; i < sizeof(bad_adds) / sizeof(bad_adds[0]); i++) {
        int with_life = bad_adds[i].life[0] || i == 4;
        int r = addr_raw(nl, lo, bad_adds[i].plen, bad_adds[i].has_local ? &a12 : 0,
                         with_life ? bad_adds[i].life : 0, bad_adds[i].msglen, 0, 0);
        if (r != -EINVAL) {
            ok = 0;
            tap_diag("%s: got %d", bad_adds[i].what, r);
        }
    }
    tap_ok(ok && list_addrs(nl) == 0 && !find_addr(a12),
           "short header, prefix 33, no local address, bad lifetimes -> -EINVAL, nothing added");

    /* The same address again: replace renews only its lifetimes and says
     * so; exclusive or no replace -> -EEXIST. */
    int rmon = nl_open(NETLINK_ROUTE, 0);
    unsigned rgrp = RTNLGRP_IPV4_IFADDR;
    int rjoined = rmon >= 0 && setsockopt(rmon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &rgrp, sizeof(rgrp)) == 0;
    unsigned life[4] = {100, 200, 0, 0};
    int q1 = addr_raw(nl, lo, 24, &a12, 0, 0, NLM_F_EXCL, "lo:12");
    struct addr_event rev[4];
    drain_addr_events(rmon, rev, 4);
    int q2 = addr_raw(nl, lo, 24, &a12, life, 0, NLM_F_REPLACE, "lo:99");
    int nrev = drain_addr_events(rmon, rev, 4);
    int q3 = addr_raw(nl, lo, 24, &a12, life, 0, NLM_F_REPLACE | NLM_F_EXCL, 0);
    int q4 = addr_raw(nl, lo, 24, &a12, life, 0, 0, 0);
    tap_ok(rjoined && !q1 && !q2 && nrev == 1 && rev[0].type == RTM_NEWADDR && rev[0].local == a12 &&
               !(rev[0].flags & IFA_F_PERMANENT) && q3 == -EEXIST && q4 == -EEXIST && list_addrs(nl) == 0 &&
               (a = find_addr(a12)) && !strcmp(a->label, "lo:12") && !(a->flags & IFA_F_PERMANENT),
           "replace renews the lifetimes alone and announces it; replace|excl and plain add -> -EEXIST "
           "(%d %d %d %d, %d events)", q1, q2, q3, q4, nrev);
    close(rmon);

    /* A dump spread over several reads: an address change after the first
     * read marks the messages that follow it as interrupted. */
    ok = 1;
    for (int i = 1; i <= 120 && ok; i++)
        ok = addr_change(nl, RTM_NEWADDR, lo, ip4(10, 13, i >> 8, i & 255), 16, 0, 0, NLM_F_CREATE) == 0;
    int dn = nl_open(NETLINK_ROUTE, 0);
    struct req dr;
    req_init(&dr, RTM_GETADDR, NLM_F_DUMP, sizeof(struct ifaddrmsg));
    dr.ifa.ifa_family = AF_INET;
    int parts = 0, first_intr = 0, later = 0, later_intr = 0, done = 0, changed = -1;
    if (ok && dn >= 0 && nl_send(dn, (struct nlreq *)&dr) >= 0) {
        static char dbuf[4096] __attribute__((aligned(8)));
        while (!done && parts < 10) {
            int len = recv(dn, dbuf, sizeof(dbuf), 0);
            if (len <= 0)
                break;
            parts++;
            for (struct nlmsghdr *h = (struct nlmsghdr *)dbuf; NLMSG_OK(h, (unsigned)len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = 1;
                    break;
                }
                if (parts == 1) {
                    first_intr |= (h->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
                } else if (parts > 2) {
                    later++;
                    later_intr += (h->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
                }
            }
            if (parts == 1)
                changed = addr_change(nl, RTM_DELADDR, lo, ip4(10, 13, 0, 120), 16, 0, 0, 0);
        }
    }
    close(dn);
    tap_ok(ok && done && parts >= 3 && !changed && !first_intr && later > 0 && later_intr == later,
           "an address dump interrupted by a change flags every later message (%d parts, %d/%d flagged)", parts,
           later_intr, later);
    addr_change(nl, RTM_DELADDR, lo, ip4(10, 13, 0, 1), 16, 0, 0, 0);

    /* Address ioctls: no class for 224.0.0.1; 0.0.0.0 removes the alias. */
    int c1i = sioc(fd, SIOCSIFADDR, "lo:5", ip4(224, 0, 0, 1), 0);
    int c2i = sioc(fd, SIOCSIFADDR, "lo:5", 0, 0);
    tap_ok(c1i == -EINVAL && c2i == 0 && sioc(fd, SIOCGIFADDR, "lo:5", 0, 0) == -EADDRNOTAVAIL,
           "SIOCSIFADDR: 224.0.0.1 -> -EINVAL, 0.0.0.0 removes the address (%d %d)", c1i, c2i);

    /* The caller's own address picks among addresses of one label. */
    unsigned l6a = ip4(10, 14, 0, 1), l6b = ip4(10, 15, 0, 1);
    int k1 = addr_change(nl, RTM_NEWADDR, lo, l6a, 16, "lo:6", 0, NLM_F_CREATE | NLM_F_EXCL);
    int k2 = addr_change(nl, RTM_NEWADDR, lo, l6b, 24, "lo:6", 0, NLM_F_CREATE | NLM_F_EXCL);
    unsigned m_match = 0, m_any = 0;
    struct ifreq ifr6;
    memset(&ifr6, 0, sizeof(ifr6));
    strcpy(ifr6.ifr_name, "lo:6");
    int k3 = ioctl(fd, SIOCGIFNETMASK, &ifr6) < 0 ? -errno : 0; /* family 0: the first of the label */
    m_any = ((struct sockaddr_in *)&ifr6.ifr_addr)->sin_addr.s_addr;
    int k4 = sioc(fd, SIOCGIFNETMASK, "lo:6", l6b, &m_match);
    tap_ok(!k1 && !k2 && !k3 && !k4 && m_any == ip4(255, 255, 0, 0) && m_match == ip4(255, 255, 255, 0),
           "SIOCGIFNETMASK on lo:6: the label's first address, or the caller's own with family AF_INET");
    addr_change(nl, RTM_DELADDR, lo, l6a, 16, 0, 0, 0);
    addr_change(nl, RTM_DELADDR, lo, l6b, 24, 0, 0, 0);

    /* A new mask moves a broadcast made from the old one, not a hand-set one. */
    unsigned b1 = 0, b2 = 0, b3 = 0;
    int e1 = sioc(fd, SIOCSIFADDR, "eth0:3", ip4(10, 30, 1, 1), 0);
    int e2 = sioc(fd, SIOCGIFBRDADDR, "eth0:3", 0, &b1);
    int e3 = sioc(fd, SIOCSIFNETMASK, "eth0:3", ip4(255, 255, 255, 0), 0);
    int e4 = sioc(fd, SIOCGIFBRDADDR, "eth0:3", 0, &b2);
    int e5 = sioc(fd, SIOCSIFBRDADDR, "eth0:3", ip4(10, 30, 1, 77), 0);
    int e6 = sioc(fd, SIOCSIFNETMASK, "eth0:3", ip4(255, 255, 0, 0), 0);
    int e7 = sioc(fd, SIOCGIFBRDADDR, "eth0:3", 0, &b3);
    tap_ok(!e1 && !e2 && !e3 && !e4 && !e5 && !e6 && !e7 && b1 == ip4(10, 255, 255, 255) &&
               b2 == ip4(10, 30, 1, 255) && b3 == ip4(10, 30, 1, 77),
           "SIOCSIFNETMASK recomputes a derived broadcast and keeps a hand-set one (%d %d %d %d %d %d %d)", e1, e2,
           e3, e4, e5, e6, e7);
    sioc(fd, SIOCSIFADDR, "eth0:3", 0, 0);

    /* A delete request naming nothing takes the device's first address. */
    list_addrs(nl);
    unsigned first_eth0 = 0;
    int left_eth0 = 0;
    for (int i = 0; i < naddrs; i++)
        if (addrs[i].index == eth0 && !left_eth0++)
            first_eth0 = addrs[i].local;
    struct req dl;
    req_init(&dl, RTM_DELADDR, NLM_F_ACK, sizeof(struct ifaddrmsg));
    dl.ifa.ifa_family = AF_INET;
    dl.ifa.ifa_index = eth0;
    int d0 = nl_send(nl, (struct nlreq *)&dl) < 0 ? -1000 : nl_walk(nl, 0, 0);
    list_addrs(nl);
    int after_eth0 = 0;
    for (int i = 0; i < naddrs; i++)
        after_eth0 += addrs[i].index == eth0;
    tap_ok(left_eth0 > 0 && !d0 && !find_addr(first_eth0) && after_eth0 == left_eth0 - 1,
           "a delete request without attributes removes the device's first address (%d)", d0);
    /* ip_forward: every block forwards, "all" stops taking redirects, and
     * each block is announced; the same value again announces nothing. */
    int fmon = nl_open(NETLINK_ROUTE, 0);
    unsigned fgrp = RTNLGRP_IPV4_NETCONF;
    int fjoined = fmon >= 0 && setsockopt(fmon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &fgrp, sizeof(fgrp)) == 0;
    struct netconf fn;
    drain_netconf(fmon, &fn);
    long w1 = write_text("/proc/sys/net/ipv4/ip_forward", "1\n");
    int n1 = drain_netconf(fmon, &fn);
    int seen_all = 0, seen_dflt = 0, seen_lo = 0, seen_eth0 = 0, all_on = 1;
    for (int i = 0; i < fn.n; i++) {
        seen_all |= fn.index[i] == -1;
        seen_dflt |= fn.index[i] == -2;
        seen_lo |= fn.index[i] == lo;
        seen_eth0 |= fn.index[i] == eth0;
        all_on &= fn.fwd[i] == 1 && fn.rpf[i] == -100;
    }
    char v_dflt[16] = "", v_lo[16] = "", v_acc[16] = "";
    read_file("/proc/sys/net/ipv4/conf/default/forwarding", v_dflt, sizeof(v_dflt));
    read_file("/proc/sys/net/ipv4/conf/lo/forwarding", v_lo, sizeof(v_lo));
    read_file("/proc/sys/net/ipv4/conf/all/accept_redirects", v_acc, sizeof(v_acc));
    long w2 = write_text("/proc/sys/net/ipv4/ip_forward", "1\n");
    int n2 = drain_netconf(fmon, &fn);
    long w3 = write_text("/proc/sys/net/ipv4/ip_forward", "0\n");
    drain_netconf(fmon, &fn);
    tap_ok(fjoined && w1 == 2 && n1 >= 4 && seen_all && seen_dflt && seen_lo && seen_eth0 && all_on &&
               !strcmp(v_dflt, "1\n") && !strcmp(v_lo, "1\n") && !strcmp(v_acc, "0\n") && w2 == 2 && n2 == 0 &&
               w3 == 2,
           "ip_forward 1: forwarding on in every block, all/accept_redirects 0, one notice per block (%d); "
           "again: none (%d)", n1, n2);

    /* A default reaches only the devices that never set the value; its
     * notice names the default block. */
    char before_lo[16] = "", after_lo[16] = "", dname[64];
    read_file("/proc/sys/net/ipv4/conf/lo/rp_filter", before_lo, sizeof(before_lo));
    long w4 = write_text("/proc/sys/net/ipv4/conf/default/rp_filter", "1\n");
    int n4 = drain_netconf(fmon, &fn);
    read_file("/proc/sys/net/ipv4/conf/lo/rp_filter", after_lo, sizeof(after_lo));
    int untouched = 0, followed = 0;
    static char dents[4096] __attribute__((aligned(8)));
    int cfd = open("/proc/sys/net/ipv4/conf", O_RDONLY | O_DIRECTORY);
    int dlen = cfd >= 0 ? getdents64(cfd, dents, sizeof(dents)) : -1;
    for (int off = 0; off < dlen; off += ((struct dirent64 *)(dents + off))->d_reclen) {
        const char *n = ((struct dirent64 *)(dents + off))->d_name;
        if (n[0] == '.' || !strcmp(n, "all") || !strcmp(n, "default") || !strcmp(n, "lo") || !strcmp(n, "eth0"))
            continue;
        char v[16] = "";
        snprintf(dname, sizeof(dname), "/proc/sys/net/ipv4/conf/%s/rp_filter", n);
        read_file(dname, v, sizeof(v));
        untouched++;
        followed += !strcmp(v, "1\n");
    }
    if (cfd >= 0)
        close(cfd);
    write_text("/proc/sys/net/ipv4/conf/default/rp_filter", "0\n");
    drain_netconf(fmon, &fn);
    close(fmon);
    tap_ok(w4 == 2 && n4 == 1 && fn.n >= 0 && !strcmp(before_lo, after_lo) && followed == untouched,
           "default rp_filter: lo keeps its own value, %d of %d unconfigured devices follow, one notice (%d)",
           followed, untouched, n4);

    {
        /* SIOCDELRT names no protocol: it removes a route netlink added */
        int n1 = route_change(nl, RTM_NEWROUTE, ip4(10, 12, 0, 0), 16, 0, lo, RTN_UNICAST,
                              NLM_F_CREATE | NLM_F_EXCL);
        memset(&rt, 0, sizeof(rt));
        ((struct sockaddr_in *)&rt.rt_dst)->sin_family = AF_INET;
        ((struct sockaddr_in *)&rt.rt_dst)->sin_addr.s_addr = ip4(10, 12, 0, 0);
        ((struct sockaddr_in *)&rt.rt_genmask)->sin_family = AF_INET;
        ((struct sockaddr_in *)&rt.rt_genmask)->sin_addr.s_addr = ip4(255, 255, 0, 0);
        rt.rt_dev = "lo";
        int d1 = ioctl(fd, SIOCDELRT, &rt) < 0 ? -errno : 0;
        tap_ok(!n1 && !d1 && list_routes(nl) == 0 && !find_route(ip4(10, 12, 0, 0), 16),
               "SIOCDELRT removes a route added through netlink with protocol static (%d %d)", n1,
               d1);

        /* cached routes are not listed */
        int dc = list_routes_flagged(nl, RTM_F_CLONED);
        int dc_n = nroutes;
        int dn = list_routes(nl);
        tap_ok(dc == 0 && dc_n == 0 && dn == 0 && nroutes > 0,
               "a route dump asking for cached routes lists none (%d of %d)", dc_n, nroutes);

        /* A secondary promoted in its primary's place is never gone: a route
         * preferring it as source survives the promotion. */
        int up = bring_up(fd, "eth0");
        int q1 = addr_change(nl, RTM_NEWADDR, eth0, ip4(10, 44, 0, 1), 24, 0, 0,
                             NLM_F_CREATE | NLM_F_EXCL);
        int q2 = addr_change(nl, RTM_NEWADDR, eth0, ip4(10, 44, 0, 2), 24, 0, 0,
                             NLM_F_CREATE | NLM_F_EXCL);
        int q3 = route_with_prefsrc(nl, ip4(10, 45, 0, 0), 16, eth0, ip4(10, 44, 0, 2));
        int q4 = addr_change(nl, RTM_DELADDR, eth0, ip4(10, 44, 0, 1), 24, 0, 0, 0);
        int kept = list_routes(nl) == 0 && find_route(ip4(10, 45, 0, 0), 16) != 0;
        int local_back = list_addrs(nl) == 0 && (a = find_addr(ip4(10, 44, 0, 2))) &&
                         !(a->flags & IFA_F_SECONDARY);
        tap_ok(
            !up && !q1 && !q2 && !q3 && !q4 && kept && local_back,
            "promotion keeps the routes preferring the promoted address (%d %d %d %d %d, kept %d)",
            up, q1, q2, q3, q4, kept);
    }
    return tap_done();
}
