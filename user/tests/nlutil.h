/* Netlink helpers shared by the netlink suite and the link tool: request
 * building, attributes, and reading replies until NLMSG_DONE or an error. */
#ifndef UTEST_NLUTIL_H
#define UTEST_NLUTIL_H

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define NLA_HDRLEN_ 4
#define NLA_ALIGN_(n) (((n) + 3) & ~3)

struct nlreq {
    struct nlmsghdr h;
    union {
        struct ifinfomsg ifi;
        struct genlmsghdr g;
        struct unix_diag_req ud;
    };
    char attrs[256];
};

static inline void nl_init(struct nlreq *r, int type, int flags, int hdrlen, unsigned seq)
{
    memset(r, 0, sizeof(*r));
    r->h.nlmsg_len = NLMSG_LENGTH(hdrlen);
    r->h.nlmsg_type = type;
    r->h.nlmsg_flags = NLM_F_REQUEST | flags;
    r->h.nlmsg_seq = seq;
}

static inline void nl_attr(struct nlreq *r, int type, const void *data, int len)
{
    struct nlattr *a = (struct nlattr *)((char *)r + NLMSG_ALIGN(r->h.nlmsg_len));
    a->nla_type = type;
    a->nla_len = NLA_HDRLEN_ + len;
    memcpy((char *)a + NLA_HDRLEN_, data, len);
    r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + NLA_ALIGN_(a->nla_len);
}

/* The first attribute of the given type in [p, p+len), or 0. */
static inline struct nlattr *nl_find(void *p, int len, int type)
{
    struct nlattr *a = p;
    while (len >= NLA_HDRLEN_ && a->nla_len >= NLA_HDRLEN_ && a->nla_len <= len) {
        if ((a->nla_type & 0x3fff) == type)
            return a;
        len -= NLA_ALIGN_(a->nla_len);
        a = (struct nlattr *)((char *)a + NLA_ALIGN_(a->nla_len));
    }
    return 0;
}

static inline void *nla_payload(struct nlattr *a) { return (char *)a + NLA_HDRLEN_; }

static inline int nl_open(int protocol, unsigned groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, protocol);
    if (fd < 0)
        return -1;
    struct sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
    if (bind(fd, &a, sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static inline int nl_send(int fd, struct nlreq *r)
{
    struct sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    return sendto(fd, r, r->h.nlmsg_len, 0, &k, sizeof(k));
}

/* Calls fn on each message of the reply; stops at NLMSG_DONE, an error
 * message (its code is returned) or a non-multipart message. */
static inline int nl_walk(int fd, int (*fn)(struct nlmsghdr *, void *), void *arg)
{
    static char buf[16384] __attribute__((aligned(8))); /* read as netlink headers */
    for (;;) {
        int n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0)
            return -1000;
        struct nlmsghdr *h = (struct nlmsghdr *)buf;
        for (; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
            if (fn && fn(h, arg))
                return 1;
            if (!(h->nlmsg_flags & NLM_F_MULTI))
                return 0;
        }
    }
}

/* Sets a link up or down by name (RTM_SETLINK with an acknowledgement):
 * 0 or the negative error of the reply. */
static inline int nl_set_link(int fd, const char *name, int up)
{
    struct nlreq r;
    nl_init(&r, RTM_SETLINK, NLM_F_ACK, sizeof(struct ifinfomsg), 2);
    r.ifi.ifi_change = 1; /* IFF_UP */
    r.ifi.ifi_flags = up ? 1 : 0;
    nl_attr(&r, IFLA_IFNAME, name, strlen(name) + 1);
    if (nl_send(fd, &r) < 0)
        return -1;
    return nl_walk(fd, 0, 0);
}

#endif
