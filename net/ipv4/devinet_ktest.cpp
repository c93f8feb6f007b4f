/* In-kernel cases of the IPv4 device settings: the namespace's "all" and
 * "default" blocks are the ones its settings files show, and the readers
 * of the "all" values go through the namespace. */
#include "ipv4_internal.h"

#include <uapi/asm/fcntl.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

int write_setting(const char *path, int value)
{
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%d\n", value);
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return (int)fd;
    long w = sys_write((unsigned int)fd, buf, (size_t)n);
    sys_close((unsigned int)fd);
    return w == n ? 0 : -EIO;
}

}  // namespace

// A value written through a file of "all" or "default" lands in the block
// the namespace points at, and so reaches what reads it there: the source
// route check of received packets reads "all"'s log_martians, new
// devices start from "default".
KTEST(devinet, namespace_blocks_behind_the_files)
{
    struct net *net = &init_net;
    KT_EXPECT_TRUE(t, net->ipv4.devconf_all && net->ipv4.devconf_dflt &&
                          net->ipv4.devconf_all != net->ipv4.devconf_dflt);
    if (!net->ipv4.devconf_all || !net->ipv4.devconf_dflt)
        return;
    sys_mkdir("/ktdevconf", 0755);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktdevconf", "proc", 0, nullptr), 0);
    const struct {
        const char *file;
        bool all;
        int index;
        int value;
    } cases[] = {
        {"/ktdevconf/sys/net/ipv4/conf/all/log_martians", true, IPV4_DEVCONF_LOG_MARTIANS, 1},
        {"/ktdevconf/sys/net/ipv4/conf/default/arp_announce", false, IPV4_DEVCONF_ARP_ANNOUNCE, 2},
        {"/ktdevconf/sys/net/ipv4/conf/all/promote_secondaries", true, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1},
    };
    for (const auto &c : cases) {
        struct ipv4_devconf *block = c.all ? net->ipv4.devconf_all : net->ipv4.devconf_dflt;
        int old = block->data[c.index - 1];
        KT_EXPECT_EQ(t, write_setting(c.file, c.value), 0);
        KT_EXPECT_EQ(t, block->data[c.index - 1], c.value);
        if (c.all)
            KT_EXPECT_EQ(t, ipv4_devconf_all(net, c.index), c.value);
        KT_EXPECT_EQ(t, write_setting(c.file, old), 0);
        KT_EXPECT_EQ(t, block->data[c.index - 1], old);
    }
    sys_umount("/ktdevconf", 0);
}
