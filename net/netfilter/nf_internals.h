// State the hook core keeps per namespace for the filter registries.
#pragma once

#include <net/netfilter_ext.h>

struct proc_dir_entry;
struct ctl_table_header;

struct netns_nf {
    struct proc_dir_entry *proc_netfilter;  // /proc/net/netfilter
    const struct nf_logger *nf_loggers[NFPROTO_NUMPROTO];  // bound per family; RCU
    struct ctl_table_header *nf_log_dir_header;
};

__BEGIN_C
struct netns_nf *nf_net(const struct net *net);
void *net_generic(const struct net *net, int id);
__END_C
