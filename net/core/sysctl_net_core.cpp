// The tunable values of the networking core under /proc/sys/net/core.
#include "dev_internal.h"

#include <asm/uaccess.h>
#include <vexlo/bitmap.h>
#include <vexlo/cpumask.h>
#include <vexlo/ethtool.h>
#include <vexlo/init.h>
#include <vexlo/jump_label.h>
#include <vexlo/mutex.h>
#include <vexlo/ratelimit.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysctl.h>
#include <vexlo/vmalloc.h>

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
extern struct ratelimit_state net_ratelimit_state;
}

namespace {

int zero = 0;
int one = 1;
int max_skb_frags = MAX_SKB_FRAGS;
int min_sndbuf = 4480;  // twice a socket buffer's overhead
int min_rcvbuf = 2240;

unsigned int roundup_pow_of_two(unsigned int n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }
bool is_power_of_2(unsigned int n) { return n && !(n & (n - 1)); }

DEFINE_MUTEX(sock_flow_mutex);
DEFINE_MUTEX(flow_limit_update_mutex);

// The size of the global socket flow table; a write replaces the table
// (or empties the current one when the size is unchanged).
int rps_sock_flow_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned int orig_size, size;
    struct ctl_table tmp = {.data = &size, .maxlen = sizeof(size), .mode = table->mode};
    mutex_lock(&sock_flow_mutex);
    struct rps_sock_flow_table *orig_sock_table =
        rcu_dereference_protected(rps_sock_flow_table, 1);
    size = orig_size = orig_sock_table ? orig_sock_table->mask + 1 : 0;
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (write) {
        struct rps_sock_flow_table *sock_table = orig_sock_table;
        if (size) {
            if (size > 1u << 29) {
                mutex_unlock(&sock_flow_mutex);
                return -EINVAL;
            }
            size = roundup_pow_of_two(size);
            if (size != orig_size) {
                sock_table = static_cast<struct rps_sock_flow_table *>(vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(size)));
                if (!sock_table) {
                    mutex_unlock(&sock_flow_mutex);
                    return -ENOMEM;
                }
                rps_cpu_mask = roundup_pow_of_two((unsigned)nr_cpu_ids) - 1;
                sock_table->mask = size - 1;
            }
            for (unsigned int i = 0; i < size; i++)
                sock_table->ents[i] = RPS_NO_CPU;
        } else {
            sock_table = nullptr;
        }
        if (sock_table != orig_sock_table) {
            rcu_assign_pointer(rps_sock_flow_table, sock_table);
            if (sock_table)
                static_key_slow_inc(&rps_needed);
            if (orig_sock_table) {
                static_key_slow_dec(&rps_needed);
                synchronize_rcu();
                vfree(orig_sock_table);
            }
        }
    }
    mutex_unlock(&sock_flow_mutex);
    return ret;
}

int flow_limit_cpu_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct cpumask mask = {};
    int ret = 0;
    int i;
    if (write) {
        char text[128];
        size_t len = *lenp < sizeof(text) - 1 ? *lenp : sizeof(text) - 1;
        if (copy_from_user(text, buffer, len))
            return -EFAULT;
        text[len] = 0;
        ret = __bitmap_parse(text, (unsigned)len, 0, mask.bits, nr_cpu_ids);
        if (ret)
            return ret;
        mutex_lock(&flow_limit_update_mutex);
        unsigned int len_buckets = (unsigned)netdev_flow_limit_table_len;
        for_each_possible_cpu(i) {
            struct softnet_data *sd = per_cpu_ptr(&softnet_data, i);
            struct flow_limit_state *cur = rcu_dereference_protected(sd->flow_limit, 1);
            if (cur && !cpumask_test_cpu((unsigned)i, &mask)) {
                RCU_INIT_POINTER(sd->flow_limit, nullptr);
                synchronize_rcu();
                kfree(cur);
            } else if (!cur && cpumask_test_cpu((unsigned)i, &mask)) {
                cur = static_cast<struct flow_limit_state *>(
                    kzalloc(sizeof(struct flow_limit_state) + len_buckets, GFP_KERNEL));
                if (!cur) {
                    ret = -ENOMEM;
                    break;
                }
                cur->num_buckets = len_buckets;
                rcu_assign_pointer(sd->flow_limit, cur);
            }
        }
        mutex_unlock(&flow_limit_update_mutex);
        return ret;
    }
    if (*ppos || !*lenp) {
        *lenp = 0;
        return 0;
    }
    rcu_read_lock();
    for_each_possible_cpu(i) {
        if (rcu_dereference(per_cpu_ptr(&softnet_data, i)->flow_limit))
            cpumask_set_cpu((unsigned)i, &mask);
    }
    rcu_read_unlock();
    char kbuf[128];
    size_t limit = *lenp < 127 ? *lenp : 127;
    size_t len = (size_t)snprintf(kbuf, limit + 1, "%*pb", nr_cpu_ids, mask.bits);
    if (len > limit)
        len = limit;
    if (len < *lenp)
        kbuf[len++] = '\n';
    if (copy_to_user(buffer, kbuf, len))
        return -EFAULT;
    *lenp = len;
    *ppos += (loff_t)len;
    return 0;
}

int flow_limit_table_len_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    auto *ptr = static_cast<unsigned int *>(table->data);
    mutex_lock(&flow_limit_update_mutex);
    unsigned int old = *ptr;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write && !is_power_of_2(*ptr)) {
        *ptr = old;
        ret = -EINVAL;
    }
    mutex_unlock(&flow_limit_update_mutex);
    return ret;
}

int proc_do_rss_key(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char buf[3 * NETDEV_RSS_KEY_LEN];
    struct ctl_table fake_table = {.data = buf, .maxlen = sizeof(buf)};
    snprintf(buf, sizeof(buf), "%*phC", NETDEV_RSS_KEY_LEN, netdev_rss_key);
    return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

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
    {.procname = "netdev_rss_key", .data = &netdev_rss_key, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_do_rss_key},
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
    {.procname = "rps_sock_flow_entries", .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = rps_sock_flow_sysctl},
    {.procname = "flow_limit_cpu_bitmap", .mode = 0644, .proc_handler = flow_limit_cpu_sysctl},
    {.procname = "flow_limit_table_len", .data = &netdev_flow_limit_table_len, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = flow_limit_table_len_sysctl},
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

// The template of the per-namespace table; the initial namespace uses it
// as it is, any other gets a copy pointing at its own values.
struct ctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

int sysctl_core_net_init(struct net *net)
{
    net->core.sysctl_somaxconn = 128;
    struct ctl_table *tbl = netns_core_table;
    if (net != &init_net) {
        tbl = static_cast<struct ctl_table *>(kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
        tbl[0].data = &net->core.sysctl_somaxconn;
    }
    net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
    if (!net->core.sysctl_hdr) {
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

void sysctl_core_net_exit(struct net *net)
{
    struct ctl_table *tbl = net->core.sysctl_hdr->table_arg;
    unregister_net_sysctl_table(net->core.sysctl_hdr);
    net->core.sysctl_hdr = nullptr;
    if (tbl != netns_core_table)
        kfree(tbl);
}

struct pernet_operations sysctl_core_ops = {
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
};

int __init sysctl_core_init(void)
{
    register_net_sysctl(&init_net, "net/core", net_core_table);
    return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

}  // namespace
