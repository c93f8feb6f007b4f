/* Network namespaces: the system has one, the initial one, but the code
 * that keeps state per namespace registers through the pernet calls so
 * that it works per namespace. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/atomic64.h>
#include <vexlo/compiler.h>
#include <vexlo/idr.h>
#include <vexlo/sysctl.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <net/snmp.h>

struct proc_dir_entry;
struct net_device;
struct hlist_head;
struct sock;
struct inet_peer_base;
struct fib_rules_ops;
struct ipv6_devconf;
struct ipv4_devconf;

/* The namespace's IPsec area as the packet paths see it. The counts are
 * the policies installed per direction: table directions in, out and
 * forward (0..2), then the same for socket policies (3..5). Changed by the
 * transform framework under its policy lock, read without it. */
struct xfrm_pernet {
    unsigned int policy_count[6];
};

struct net {
    atomic_t passive;  // references keeping the record itself
    atomic_t count;    // users of the namespace
    struct list_head list;  // in net_namespace_list
    struct list_head exit_list;
    unsigned int proc_inum;
    struct proc_dir_entry *proc_net;       // /proc/<pid>/net of its processes
    struct proc_dir_entry *proc_net_stat;  // and its "stat" directory
    // Devices (under RTNL and dev_base_lock for writing).
    struct list_head dev_base_head;   // registration order
    struct hlist_head *dev_name_head;  // 256 buckets
    struct hlist_head *dev_index_head;
    unsigned int dev_base_seq;  // advanced on every change, never 0
    int ifindex;                // last index handed out
    unsigned int dev_unreg_count;
    struct net_device *loopback_dev;
    struct sock *rtnl;  // the routing-netlink kernel socket
    struct sock *genl_sock;  // the generic-netlink kernel socket
    struct sock *diag_nlsk;  // the socket-diagnostics kernel socket
    struct sock *ipv4_fibnl;  // the FIB-lookup kernel socket
    atomic64_t cookie_gen;   // last socket cookie handed out
    struct inet_peer_base *ipv4_peers;  // the IPv4 peer tree
    // Policy routing: the rule families (changed under rules_mod_lock,
    // read under RCU), and IPv4's own rules with the flag that sends
    // route lookups through them once any rule was changed.
    struct list_head rules_ops;
    spinlock_t rules_mod_lock;
    struct fib_rules_ops *fib4_rules_ops;
    bool fib_has_custom_rules;
    // Advanced by the route flush setting: learned per-destination facts
    // older than this are forgotten when next used.
    atomic_t fnhe_genid;
    // IPv6 settings for every device (the hop limit of last resort).
    struct ipv6_devconf *ipv6_devconf_all;
    // Advanced whenever an IPv4 address comes or goes: next hops choose
    // their source address again when theirs is older.
    atomic_t ipv4_dev_addr_genid;
    // Ids under which this namespace knows its peers (under RTNL).
    struct idr netns_ids;
    // Its sysctl tables below "net".
    struct sysctl_set sysctls;
    // The core settings kept per namespace: the cap on listen backlogs.
    struct {
        int sysctl_somaxconn;
        struct ctl_table_header *sysctl_hdr;
    } core;
    // UNIX sockets: the queue length new datagram socks take, and the
    // namespace's copy of the table that publishes it.
    struct {
        int sysctl_max_dgram_qlen;
        struct ctl_table_header *ctl;
    } unx;
    // The IPv4 statistics blocks.
    struct netns_mib mib;
    // The IPv4 settings kept per namespace: the device settings' "all"
    // block, read beside every device's own, and the "default" block new
    // devices start from (set once the namespace's settings directories
    // exist); the TCP settings (the "net/ipv4" names without the prefix)
    // and the namespace's registration of its "net/ipv4" table.
    struct {
        struct ipv4_devconf *devconf_all;
        struct ipv4_devconf *devconf_dflt;
        int sysctl_tcp_ecn;
        int sysctl_tcp_fwmark_accept;
        int sysctl_tcp_mtu_probing;
        int sysctl_tcp_base_mss;
        int sysctl_tcp_probe_threshold;
        int sysctl_tcp_probe_interval;
        struct ctl_table_header *ipv4_hdr;
    } ipv4;
    // The IPsec area: what the packet paths test before they consult the
    // transform framework.
    struct xfrm_pernet xfrm;
};

/* Per-namespace set-up and tear-down of one subsystem. */
struct pernet_operations {
    struct list_head list;
    int (*init)(struct net *net);
    void (*exit)(struct net *net);
    void (*exit_batch)(struct list_head *net_exit_list);
    int *id;
    unsigned int size;
};

__BEGIN_C
extern struct net init_net;
extern struct list_head net_namespace_list;
int register_pernet_subsys(struct pernet_operations *ops);
struct net *get_net_ns_by_pid(int pid);
struct net *get_net_ns_by_fd(int fd);
struct net *get_net_ns_by_id(struct net *net, int id);
int peernet2id(struct net *net, struct net *peer);
struct ctl_table;
struct ctl_table_header;
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);
int net_sysctl_init(void);
int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);
__END_C

#define for_each_net(VAR) for (struct net *VAR = &init_net; VAR; VAR = nullptr)
