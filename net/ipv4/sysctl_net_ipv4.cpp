// The IPv4 tunables under /proc/sys/net/ipv4: the system-wide table and
// the namespace's own (one namespace here), with the two range pairs read
// under their sequence counts.
#include "ipv4_internal.h"

#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/seqcount.h>
#include <vexlo/slab.h>
#include <vexlo/sysctl.h>

extern "C" {
int sysctl_ip_early_demux = 1;
int sysctl_ip_dynaddr;
int sysctl_ip_fwd_use_pmtu;
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
int sysctl_igmp_qrv = 2;
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
int sysctl_fwmark_reflect;
unsigned long *sysctl_local_reserved_ports;  // 65536 bits
extern int sysctl_local_port_range[2];
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min, sysctl_udp_wmem_min;
extern int sysctl_icmp_echo_ignore_all, sysctl_icmp_echo_ignore_broadcasts, sysctl_icmp_ignore_bogus_error_responses,
    sysctl_icmp_ratelimit, sysctl_icmp_ratemask, sysctl_icmp_errors_use_inbound_ifaddr, sysctl_icmp_msgs_per_sec,
    sysctl_icmp_msgs_burst;
// The group ids ping sockets may be made by; 1 and 0 admit nobody.
unsigned int sysctl_ping_group_range[2] = {1, 0};
}

namespace {

DEFINE_SPINLOCK(port_range_lock);
unsigned int port_range_seq;
DEFINE_SPINLOCK(ping_group_lock);
unsigned int ping_group_seq;

int zero;
int one = 1;
int ip_ttl_min = 1;
int ip_ttl_max = 255;
int ip_local_port_range_min[] = {1, 1};
int ip_local_port_range_max[] = {65535, 65535};
int ping_group_range_min[] = {0, 0};
int ping_group_range_max[] = {0x7fffffff, 0x7fffffff};
constexpr unsigned int NO_GID = 0xffffffffu;
constexpr int OVERFLOW_GID = 65534;

int ipv4_local_port_range(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int range[2];
    inet_get_local_port_range(&init_net, &range[0], &range[1]);
    struct ctl_table tmp = {
        .data = &range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .proc_handler = nullptr,
        .extra1 = &ip_local_port_range_min,
        .extra2 = &ip_local_port_range_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        if (range[1] < range[0])
            return -EINVAL;
        spin_lock_bh(&port_range_lock);
        write_seqcount_begin(&port_range_seq);
        sysctl_local_port_range[0] = range[0];
        sysctl_local_port_range[1] = range[1];
        write_seqcount_end(&port_range_seq);
        spin_unlock_bh(&port_range_lock);
    }
    return ret;
}

void inet_get_ping_group_range_table(unsigned int *low, unsigned int *high)
{
    unsigned int seq;
    do {
        seq = raw_seqcount_begin(&ping_group_seq);
        *low = sysctl_ping_group_range[0];
        *high = sysctl_ping_group_range[1];
    } while (read_seqcount_retry(&ping_group_seq, seq));
}

int ipv4_ping_group_range(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned int low, high;
    inet_get_ping_group_range_table(&low, &high);
    int range[2] = {low == NO_GID ? OVERFLOW_GID : (int)low, high == NO_GID ? OVERFLOW_GID : (int)high};
    struct ctl_table tmp = {
        .data = &range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .proc_handler = nullptr,
        .extra1 = &ping_group_range_min,
        .extra2 = &ping_group_range_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        low = (unsigned)range[0];
        high = (unsigned)range[1];
        if (low == NO_GID || high == NO_GID || high < low) {
            low = 1;
            high = 0;
        }
        spin_lock(&ping_group_lock);
        write_seqcount_begin(&ping_group_seq);
        sysctl_ping_group_range[0] = low;
        sysctl_ping_group_range[1] = high;
        write_seqcount_end(&ping_group_seq);
        spin_unlock(&ping_group_lock);
    }
    return ret;
}

#define IPV4_INT(name, var) {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec}
#define IPV4_MINMAX(name, var, lo, hi)                                                                              \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, \
     .extra1 = lo, .extra2 = hi}
#define IPV4_JIFFIES(name, var)                                                                                     \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies}

// The system-wide values of the IP layer, IGMP, the peer cache, ICMP's
// global rate and UDP's accounting. The transport's own values join this
// directory from its own table.
struct ctl_table ipv4_table[] = {
    IPV4_MINMAX("ip_default_ttl", sysctl_ip_default_ttl, &ip_ttl_min, &ip_ttl_max),
    IPV4_INT("ip_early_demux", sysctl_ip_early_demux),
    IPV4_INT("ip_dynaddr", sysctl_ip_dynaddr),
    IPV4_INT("igmp_max_memberships", sysctl_igmp_max_memberships),
    IPV4_INT("igmp_max_msf", sysctl_igmp_max_msf),
    IPV4_MINMAX("igmp_qrv", sysctl_igmp_qrv, &one, nullptr),
    IPV4_INT("inet_peer_threshold", inet_peer_threshold),
    IPV4_JIFFIES("inet_peer_minttl", inet_peer_minttl),
    IPV4_JIFFIES("inet_peer_maxttl", inet_peer_maxttl),
    IPV4_MINMAX("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, &zero, nullptr),
    IPV4_MINMAX("icmp_msgs_burst", sysctl_icmp_msgs_burst, &zero, nullptr),
    {.procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    IPV4_MINMAX("udp_rmem_min", sysctl_udp_rmem_min, &one, nullptr),
    IPV4_MINMAX("udp_wmem_min", sysctl_udp_wmem_min, &one, nullptr),
    {},
};

// The namespace's own values. The TCP ones live in the namespace record:
// this template points at the initial namespace's, and any other
// namespace registers a copy pointing at its own.
struct ctl_table ipv4_net_table[] = {
    IPV4_INT("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all),
    IPV4_INT("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts),
    IPV4_INT("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses),
    IPV4_INT("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr),
    {.procname = "icmp_ratelimit", .data = &sysctl_icmp_ratelimit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_ms_jiffies},
    IPV4_INT("icmp_ratemask", sysctl_icmp_ratemask),
    {.procname = "ping_group_range", .data = &sysctl_ping_group_range, .maxlen = sizeof(sysctl_ping_group_range),
     .mode = 0644, .proc_handler = ipv4_ping_group_range},
    IPV4_INT("tcp_ecn", init_net.ipv4.sysctl_tcp_ecn),
    {.procname = "ip_local_port_range", .data = &sysctl_local_port_range, .maxlen = sizeof(sysctl_local_port_range),
     .mode = 0644, .proc_handler = ipv4_local_port_range},
    {.procname = "ip_local_reserved_ports", .data = &sysctl_local_reserved_ports, .maxlen = 65536, .mode = 0644,
     .proc_handler = proc_do_large_bitmap},
    IPV4_INT("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc),
    IPV4_INT("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu),
    IPV4_INT("ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
    IPV4_INT("fwmark_reflect", sysctl_fwmark_reflect),
    IPV4_INT("tcp_fwmark_accept", init_net.ipv4.sysctl_tcp_fwmark_accept),
    IPV4_INT("tcp_mtu_probing", init_net.ipv4.sysctl_tcp_mtu_probing),
    IPV4_INT("tcp_base_mss", init_net.ipv4.sysctl_tcp_base_mss),
    IPV4_INT("tcp_probe_threshold", init_net.ipv4.sysctl_tcp_probe_threshold),
    IPV4_INT("tcp_probe_interval", init_net.ipv4.sysctl_tcp_probe_interval),
    {},
};

unsigned long mem_limit(void)
{
    unsigned long limit = nr_free_buffer_pages() / 8;
    return limit > 128 ? limit : 128;
}

struct ctl_table_header *ipv4_hdr;  // the system-wide table

}  // namespace

// The namespace's directory and the reserved-ports bitmap it points at.
extern "C" int ipv4_sysctl_init_net(struct net *net)
{
    struct ctl_table *table = ipv4_net_table;
    if (net != &init_net) {
        table = static_cast<struct ctl_table *>(kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        // Entries that point into the initial namespace's record point at
        // the same field of this one.
        const auto *lo = reinterpret_cast<const char *>(&init_net);
        for (struct ctl_table *e = table; e->procname; e++) {
            const auto *d = static_cast<const char *>(e->data);
            if (d >= lo && d < lo + sizeof(init_net))
                e->data = reinterpret_cast<char *>(net) + (d - lo);
        }
    }
    net->ipv4.ipv4_hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!net->ipv4.ipv4_hdr)
        goto err_reg;
    sysctl_local_reserved_ports = static_cast<unsigned long *>(kzalloc(65536 / 8, GFP_KERNEL));
    if (!sysctl_local_reserved_ports) {
        unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
        net->ipv4.ipv4_hdr = nullptr;
        goto err_reg;
    }
    return 0;
err_reg:
    if (table != ipv4_net_table)
        kfree(table);
    return -ENOMEM;
}

extern "C" void ipv4_sysctl_exit_net(struct net *net)
{
    kfree(sysctl_local_reserved_ports);
    sysctl_local_reserved_ports = nullptr;
    if (!net->ipv4.ipv4_hdr)
        return;
    struct ctl_table *table = net->ipv4.ipv4_hdr->table_arg;
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    net->ipv4.ipv4_hdr = nullptr;
    if (table != ipv4_net_table)
        kfree(table);
}

namespace {

int __init sysctl_ipv4_init(void)
{
    unsigned long limit = mem_limit();
    sysctl_udp_mem[0] = (long)(limit / 4 * 3);
    sysctl_udp_mem[1] = (long)limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    sysctl_udp_rmem_min = sysctl_udp_wmem_min = 4096;
    ipv4_hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
    if (!ipv4_hdr)
        return -ENOMEM;
    static struct pernet_operations ipv4_sysctl_ops = {};
    ipv4_sysctl_ops.init = ipv4_sysctl_init_net;
    ipv4_sysctl_ops.exit = ipv4_sysctl_exit_net;
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        unregister_net_sysctl_table(ipv4_hdr);
        ipv4_hdr = nullptr;
        return -ENOMEM;
    }
    return 0;
}
device_initcall(sysctl_ipv4_init);

}  // namespace

extern "C" {

void inet_get_local_port_range(struct net *, int *low, int *high)
{
    unsigned int seq;
    do {
        seq = raw_seqcount_begin(&port_range_seq);
        *low = sysctl_local_port_range[0];
        *high = sysctl_local_port_range[1];
    } while (read_seqcount_retry(&port_range_seq, seq));
}

bool inet_is_local_reserved_port(struct net *, int port)
{
    unsigned long *map = READ_ONCE(sysctl_local_reserved_ports);
    if (!map || port < 0 || port > 65535)
        return false;
    return (map[port / BITS_PER_LONG] >> (port % BITS_PER_LONG)) & 1;
}

// The groups allowed to create ping sockets, read consistently.
void inet_get_ping_group_range(unsigned int *low, unsigned int *high) { inet_get_ping_group_range_table(low, high); }

}  // extern "C"
