/* A small link tool over routing netlink: "iplink show" lists the links
 * (index, name, flags, MTU), "iplink set NAME up|down" changes one. Run
 * otherwise (by the test runner), it checks itself: "lo" is listed and can
 * be taken down and up again. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <tap.h>

#include "nlutil.h"

struct link {
    int index;
    unsigned flags;
    unsigned mtu;
    char name[16];
};

static struct link links[16];
static int nlinks;

static int collect(struct nlmsghdr *h, void *arg)
{
    if (h->nlmsg_type != RTM_NEWLINK || nlinks == 16)
        return 0;
    struct ifinfomsg *ifi = NLMSG_DATA(h);
    struct link *l = &links[nlinks++];
    memset(l, 0, sizeof(*l));
    l->index = ifi->ifi_index;
    l->flags = ifi->ifi_flags;
    void *attrs = (char *)ifi + NLMSG_ALIGN(sizeof(*ifi));
    int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ifi)));
    struct nlattr *a = nl_find(attrs, alen, IFLA_IFNAME);
    if (a)
        strncpy(l->name, nla_payload(a), sizeof(l->name) - 1);
    a = nl_find(attrs, alen, IFLA_MTU);
    if (a)
        memcpy(&l->mtu, nla_payload(a), 4);
    return 0;
}

static int list_links(int fd)
{
    struct nlreq r;
    nl_init(&r, RTM_GETLINK, NLM_F_DUMP, sizeof(struct ifinfomsg), 1);
    nlinks = 0;
    if (nl_send(fd, &r) < 0)
        return -1;
    return nl_walk(fd, collect, 0);
}

static struct link *find(const char *name)
{
    for (int i = 0; i < nlinks; i++)
        if (!strcmp(links[i].name, name))
            return &links[i];
    return 0;
}

int main(int argc, char **argv)
{
    int fd = nl_open(NETLINK_ROUTE, 0);
    if (argc >= 4 && !strcmp(argv[1], "set")) {
        int err = nl_set_link(fd, argv[2], !strcmp(argv[3], "up"));
        if (err)
            printf("iplink: error %d\n", err);
        return err ? 1 : 0;
    }
    if (argc >= 2 && !strcmp(argv[1], "show")) {
        if (list_links(fd) != 0)
            return 1;
        for (int i = 0; i < nlinks; i++)
            printf("%d: %s: <%s%s> mtu %u\n", links[i].index, links[i].name, links[i].flags & 1 ? "UP" : "DOWN",
                   links[i].flags & 8 ? ",LOOPBACK" : "", links[i].mtu);
        return 0;
    }
    tap_plan("iplink", 4);
    struct link *lo = 0;
    tap_ok(fd >= 0 && list_links(fd) == 0 && (lo = find("lo")) && lo->index == 1 && (lo->flags & 8) && lo->mtu > 0,
           "the dump lists \"lo\" (index 1, loopback)");
    int was_up = lo ? lo->flags & 1 : 0;
    tap_ok(nl_set_link(fd, "lo", 0) == 0 && list_links(fd) == 0 && (lo = find("lo")) && !(lo->flags & 1),
           "set lo down");
    tap_ok(nl_set_link(fd, "lo", 1) == 0 && list_links(fd) == 0 && (lo = find("lo")) && (lo->flags & 1),
           "set lo up (it was %s)", was_up ? "up" : "down");
    tap_is(nl_set_link(fd, "nosuchdev", 1), -ENODEV, "set on a missing link -> -ENODEV");
    return tap_done();
}
