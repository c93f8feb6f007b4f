/* Network namespaces: the system has one, the initial one, but the code
 * that keeps state per namespace registers through the pernet calls so
 * that it works per namespace. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>

struct proc_dir_entry;

struct net {
    atomic_t count;
    struct list_head list;  // in net_namespace_list
    unsigned int proc_inum;
    struct proc_dir_entry *proc_net;       // /proc/<pid>/net of its processes
    struct proc_dir_entry *proc_net_stat;  // and its "stat" directory
};

/* Per-namespace set-up and tear-down of one subsystem. */
struct pernet_operations {
    struct list_head list;
    int (*init)(struct net *net);
    void (*exit)(struct net *net);
};

__BEGIN_C
extern struct net init_net;
int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
__END_C
