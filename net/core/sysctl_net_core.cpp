// The tunable values of the networking core under /proc/sys/net/core.
#include "dev_internal.h"

#include <vexlo/init.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sysctl.h>

extern "C" {
int sysctl_wmem_max = 163840;
int sysctl_rmem_max = 163840;
int sysctl_wmem_default = 163840;
int sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
int sysctl_tstamp_allow_data = 1;
int sysctl_net_busy_poll;
int sysctl_net_busy_read;
int sysctl_max_skb_frags = MAX_SKB_FRAGS;
int netdev_warnings;  // stored and otherwise unused
int sysctl_somaxconn = 128;
extern struct ratelimit_state net_ratelimit_state;
}

namespace {

int zero = 0;
int one = 1;
int max_skb_frags = MAX_SKB_FRAGS;
int min_sndbuf = 4480;  // twice a socket buffer's overhead
int min_rcvbuf = 2240;

struct ctl_table net_core_table[] = {
    {.procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "message_cost", .data = &net_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "message_burst", .data = &net_ratelimit_state.burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tstamp_allow_data", .data = &sysctl_tstamp_allow_data, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "busy_poll", .data = &sysctl_net_busy_poll, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "busy_read", .data = &sysctl_net_busy_read, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "warnings", .data = &netdev_warnings, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_skb_frags", .data = &sysctl_max_skb_frags, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &max_skb_frags},
    {},
};

struct ctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

struct ctl_table_header *netns_core_header;

int sysctl_core_net_init(struct net *net)
{
    sysctl_somaxconn = 128;
    netns_core_header = register_sysctl("net/core", netns_core_table);
    return netns_core_header ? 0 : -ENOMEM;
}

void sysctl_core_net_exit(struct net *net)
{
    unregister_sysctl_table(netns_core_header);
    netns_core_header = nullptr;
}

struct pernet_operations sysctl_core_ops = {
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
};

int __init sysctl_core_init(void)
{
    register_sysctl("net/core", net_core_table);
    return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

}  // namespace
