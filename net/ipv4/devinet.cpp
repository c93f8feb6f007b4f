// IPv4 interface addresses: the per-device IPv4 state, primary and
// secondary addresses with promotion, the hash of local addresses, the
// address questions routing asks, the address ioctls, and the address
// messages of routing netlink.
#include "ipv4_internal.h"

#include <net/rtnetlink.h>

#include <net/igmp.h>
#include <net/neighbour.h>

#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>

extern "C" {
struct ipv4_devconf ipv4_devconf = {
    .data = {[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1, [IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1,
             [IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1, [IPV4_DEVCONF_SHARED_MEDIA - 1] = 1,
             [IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000,
             [IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000},
};
struct ipv4_devconf ipv4_devconf_dflt = {
    .data = {[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1, [IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1,
             [IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1, [IPV4_DEVCONF_SHARED_MEDIA - 1] = 1,
             [IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1,
             [IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000,
             [IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000},
};
}

namespace {

constexpr int IN4_ADDR_HSIZE = 256;
struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];  // under RTNL; readers under RCU

BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFF;

unsigned int inet_addr_hash(u32 addr) { return (addr * 0x9E370001u) >> 24; }

void inet_hash_insert(struct in_ifaddr *ifa)
{
    ASSERT_RTNL();
    hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(ifa->ifa_local)]);
}

void inet_hash_remove(struct in_ifaddr *ifa)
{
    ASSERT_RTNL();
    if (ifa->hash.pprev)
        hlist_del_rcu(&ifa->hash);
}

struct in_ifaddr *inet_alloc_ifa(void)
{
    auto *ifa = static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL));
    if (ifa)
        INIT_HLIST_NODE(&ifa->hash);
    return ifa;
}

void inet_rcu_free_ifa(struct rcu_head *head)
{
    auto *ifa = container_of(head, struct in_ifaddr, rcu_head);
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

void inet_free_ifa(struct in_ifaddr *ifa) { call_rcu(&ifa->rcu_head, inet_rcu_free_ifa); }

// Every value of the device, and its ARP parameters, now belong to it:
// later changes of the defaults no longer reach it.
void ipv4_devconf_setall(struct in_device *in_dev)
{
    in_dev->cnf.state[0] = (1ul << IPV4_DEVCONF_MAX) - 1;
    if (in_dev->arp_parms)
        in_dev->arp_parms->data_state = (1ul << NEIGH_VAR_DATA_MAX) - 1;
}

// A setting that takes the larger of the "all" value and the device's.
int devconf_max(const struct in_device *in_dev, int index)
{
    int all = ipv4_devconf_all(dev_net(in_dev->dev), index), own = ipv4_devconf_get(in_dev, index);
    return all > own ? all : own;
}

void check_lifetime(struct work_struct *work);
struct delayed_work check_lifetime_work;

void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
                    u32 portid)
{
    struct in_ifaddr *promote = nullptr;
    struct in_ifaddr *ifa, *ifa1 = *ifap;
    struct in_ifaddr *last_prim = in_dev->ifa_list;
    struct in_ifaddr *prev_prom = nullptr;
    int do_promote = ipv4_devconf_all(dev_net(in_dev->dev), IPV4_DEVCONF_PROMOTE_SECONDARIES) ||
                     ipv4_devconf_get(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES);
    ASSERT_RTNL();

    // A primary takes its subnet's secondaries with it, unless one of them
    // is promoted in its place.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        struct in_ifaddr **ifap1 = &ifa1->ifa_next;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = ifa;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
                !inet_ifa_match(ifa1->ifa_address, ifa)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (!do_promote) {
                inet_hash_remove(ifa);
                *ifap1 = ifa->ifa_next;
                rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
                blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
                inet_free_ifa(ifa);
            } else {
                promote = ifa;
                break;
            }
        }
    }

    // The promoted address and those after it in the subnet change their
    // preferred source: withdraw their routes first.
    if (promote) {
        for (ifa = promote; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
                fib_del_ifaddr(ifa, ifa1);
        }
    }

    *ifap = ifa1->ifa_next;
    inet_hash_remove(ifa1);
    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);

    if (promote) {
        struct in_ifaddr *next_sec = promote->ifa_next;
        if (prev_prom) {
            prev_prom->ifa_next = promote->ifa_next;
            if (last_prim == ifa1) {
                // The kept primary was the victim, already unlinked: the
                // promoted address goes after the remaining primaries.
                struct in_ifaddr **pp = &in_dev->ifa_list;
                while (*pp && !((*pp)->ifa_flags & IFA_F_SECONDARY))
                    pp = &(*pp)->ifa_next;
                promote->ifa_next = *pp;
                *pp = promote;
            } else {
                promote->ifa_next = last_prim->ifa_next;
                last_prim->ifa_next = promote;
            }
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
        for (ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
                continue;
            fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        inet_free_ifa(ifa1);
}

void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy)
{
    __inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}

int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
    struct in_device *in_dev = ifa->ifa_dev;
    struct in_ifaddr *ifa1, **ifap, **last_primary;
    ASSERT_RTNL();
    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    last_primary = &in_dev->ifa_list;
    for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        prandom_seed(ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    smp_wmb();
    *ifap = ifa;
    inet_hash_insert(ifa);
    cancel_delayed_work(&check_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
    // Listeners learn of the address before the routes made for it.
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
    return 0;
}

int inet_insert_ifa(struct in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_flags |= IFA_F_PERMANENT;
    else
        ifa->ifa_valid_lft = valid_lft < 2147483u ? valid_lft : 2147483u;
    if (prefered_lft != INFINITY_LIFE_TIME) {
        ifa->ifa_preferred_lft = prefered_lft < 2147483u ? prefered_lft : 2147483u;
        if (!prefered_lft)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
    }
    ifa->ifa_tstamp = jiffies;
    if (!ifa->ifa_cstamp)
        ifa->ifa_cstamp = ifa->ifa_tstamp;
}

void check_lifetime(struct work_struct *)
{
    unsigned long now = jiffies, next = round_jiffies_up(now + 120 * HZ);
    for (int i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        struct in_ifaddr *ifa;
        rcu_read_lock();
        hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            unsigned long age = (now - ifa->ifa_tstamp + 20) / HZ;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                change_needed = true;
            } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
                continue;
            } else if (age >= ifa->ifa_preferred_lft) {
                if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME &&
                    time_before(ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ, next))
                    next = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
                if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
                    change_needed = true;
            } else if (time_before(ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ, next)) {
                next = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
            }
        }
        rcu_read_unlock();
        if (!change_needed)
            continue;
        rtnl_lock();
    rescan:
        hlist_for_each_entry(ifa, &inet_addr_lst[i], hash) {
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            unsigned long age = (now - ifa->ifa_tstamp + 20) / HZ;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                struct in_ifaddr **ifap;
                for (ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                    if (*ifap == ifa) {
                        inet_del_ifa(ifa->ifa_dev, ifap, 1);
                        break;
                    }
                }
                // The deletion may have taken the secondaries that
                // followed in this bucket too: walk it again from the top.
                goto rescan;
            } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                       !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                ifa->ifa_flags |= IFA_F_DEPRECATED;
                rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
            }
        }
        rtnl_unlock();
    }
    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = time_before(next_sec, next + HZ / 4) ? next_sec : next;
    now = jiffies;
    if (time_before(next_sched, now + HZ))
        next_sched = now + HZ;
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

}  // namespace

// ---- per-device configuration files under net/ipv4/conf ----

namespace {

enum devconf_handler { CONF_COMMON, CONF_FLUSH, CONF_FORWARD, CONF_RO };
struct devconf_entry {
    int index;
    const char *name;
    devconf_handler handler;
};
// In the order the files are listed.
const devconf_entry devinet_sysctl[IPV4_DEVCONF_MAX] = {
    {IPV4_DEVCONF_FORWARDING, "forwarding", CONF_FORWARD},
    {IPV4_DEVCONF_MC_FORWARDING, "mc_forwarding", CONF_RO},
    {IPV4_DEVCONF_ACCEPT_REDIRECTS, "accept_redirects", CONF_COMMON},
    {IPV4_DEVCONF_SECURE_REDIRECTS, "secure_redirects", CONF_COMMON},
    {IPV4_DEVCONF_SHARED_MEDIA, "shared_media", CONF_COMMON},
    {IPV4_DEVCONF_RP_FILTER, "rp_filter", CONF_COMMON},
    {IPV4_DEVCONF_SEND_REDIRECTS, "send_redirects", CONF_COMMON},
    {IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, "accept_source_route", CONF_COMMON},
    {IPV4_DEVCONF_ACCEPT_LOCAL, "accept_local", CONF_COMMON},
    {IPV4_DEVCONF_SRC_VMARK, "src_valid_mark", CONF_COMMON},
    {IPV4_DEVCONF_PROXY_ARP, "proxy_arp", CONF_COMMON},
    {IPV4_DEVCONF_MEDIUM_ID, "medium_id", CONF_COMMON},
    {IPV4_DEVCONF_BOOTP_RELAY, "bootp_relay", CONF_COMMON},
    {IPV4_DEVCONF_LOG_MARTIANS, "log_martians", CONF_COMMON},
    {IPV4_DEVCONF_TAG, "tag", CONF_COMMON},
    {IPV4_DEVCONF_ARPFILTER, "arp_filter", CONF_COMMON},
    {IPV4_DEVCONF_ARP_ANNOUNCE, "arp_announce", CONF_COMMON},
    {IPV4_DEVCONF_ARP_IGNORE, "arp_ignore", CONF_COMMON},
    {IPV4_DEVCONF_ARP_ACCEPT, "arp_accept", CONF_COMMON},
    {IPV4_DEVCONF_ARP_NOTIFY, "arp_notify", CONF_COMMON},
    {IPV4_DEVCONF_PROXY_ARP_PVLAN, "proxy_arp_pvlan", CONF_COMMON},
    {IPV4_DEVCONF_FORCE_IGMP_VERSION, "force_igmp_version", CONF_COMMON},
    {IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, "igmpv2_unsolicited_report_interval", CONF_COMMON},
    {IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, "igmpv3_unsolicited_report_interval", CONF_COMMON},
    {IPV4_DEVCONF_NOXFRM, "disable_xfrm", CONF_FLUSH},
    {IPV4_DEVCONF_NOPOLICY, "disable_policy", CONF_FLUSH},
    {IPV4_DEVCONF_PROMOTE_SECONDARIES, "promote_secondaries", CONF_FLUSH},
    {IPV4_DEVCONF_ROUTE_LOCALNET, "route_localnet", CONF_FLUSH},
};

// Which value of which block a file is: extra1 the block, the data
// pointer's offset in it the value.
int devconf_index(struct ctl_table *ctl)
{
    auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
    return (int)(static_cast<int *>(ctl->data) - cnf->data) + 1;
}

}  // namespace

extern "C" void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf);

namespace {

// A file's namespace, and the device whose block it shows (none for the
// namespace's "all" and "default" blocks).
struct net *devconf_net(struct ctl_table *ctl) { return static_cast<struct net *>(ctl->extra2); }

struct net_device *devconf_dev(struct ctl_table *ctl)
{
    auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
    struct net *net = devconf_net(ctl);
    if (cnf == net->ipv4.devconf_all || cnf == net->ipv4.devconf_dflt)
        return nullptr;
    return container_of(cnf, struct in_device, cnf)->dev;
}

// The index a netconf message names a block by.
int devconf_ifindex(struct ctl_table *ctl)
{
    auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
    struct net *net = devconf_net(ctl);
    if (cnf == net->ipv4.devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    if (cnf == net->ipv4.devconf_all)
        return NETCONFA_IFINDEX_ALL;
    return devconf_dev(ctl)->ifindex;
}

int devinet_conf_proc(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int old = *static_cast<int *>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    int newv = *static_cast<int *>(ctl->data);
    if (write) {
        auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
        struct net *net = devconf_net(ctl);
        int i = devconf_index(ctl);
        cnf->state[0] |= 1ul << (i - 1);
        // A default nobody overrode reaches every device.
        if (cnf == net->ipv4.devconf_dflt) {
            struct net_device *dev;
            rcu_read_lock();
            list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
                struct in_device *in_dev = __in_dev_get_rcu(dev);
                if (in_dev && !(in_dev->cnf.state[0] & (1ul << (i - 1))))
                    in_dev->cnf.data[i - 1] = newv;
            }
            rcu_read_unlock();
        }
        if (i == IPV4_DEVCONF_ACCEPT_LOCAL && old && !newv)
            rt_cache_flush(net);
        if (i == IPV4_DEVCONF_RP_FILTER && old != newv)
            inet_netconf_notify_devconf(net, NETCONFA_RP_FILTER, devconf_ifindex(ctl), cnf);
        if (i == IPV4_DEVCONF_PROXY_ARP && old != newv)
            inet_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH, devconf_ifindex(ctl), cnf);
    }
    return ret;
}

int ipv4_doint_and_flush(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int old = *static_cast<int *>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *static_cast<int *>(ctl->data) != old)
        rt_cache_flush(devconf_net(ctl));
    return ret;
}

int devinet_sysctl_forward(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val) {
        auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
        struct net *net = devconf_net(ctl);
        if (cnf == net->ipv4.devconf_dflt) {
            inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
        } else {
            if (!rtnl_trylock()) {
                // Never wait for RTNL here: the call is made again.
                *valp = val;
                *ppos = pos;
                set_tsk_thread_flag(current, TIF_SIGPENDING);
                return -ERESTARTSYS;
            }
            if (cnf == net->ipv4.devconf_all) {
                int on = *valp;
                struct ipv4_devconf *dflt = net->ipv4.devconf_dflt;
                cnf->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
                dflt->data[IPV4_DEVCONF_FORWARDING - 1] = on;
                inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, cnf);
                inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, dflt);
                struct net_device *dev;
                list_for_each_entry(dev, &net->dev_base_head, dev_list) {
                    if (on)
                        dev_disable_lro(dev);
                    struct in_device *in_dev = __in_dev_get_rtnl(dev);
                    if (in_dev) {
                        in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = on;
                        in_dev->cnf.state[0] |= 1ul << (IPV4_DEVCONF_FORWARDING - 1);
                        inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
                    }
                }
            } else {
                struct net_device *dev = devconf_dev(ctl);
                if (*valp)
                    dev_disable_lro(dev);
                inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex, cnf);
            }
            rtnl_unlock();
            rt_cache_flush(net);
        }
    }
    return ret;
}

struct devinet_sysctl_table {
    struct ctl_table_header *header;
    struct ctl_table vars[IPV4_DEVCONF_MAX + 1];
};

int __devinet_sysctl_register(struct net *net, const char *name, struct ipv4_devconf *p)
{
    auto *t = static_cast<struct devinet_sysctl_table *>(kzalloc(sizeof(struct devinet_sysctl_table), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        const devconf_entry &e = devinet_sysctl[i];
        struct ctl_table *v = &t->vars[i];
        v->procname = e.name;
        v->data = &p->data[e.index - 1];
        v->maxlen = sizeof(int);
        v->mode = e.handler == CONF_RO ? 0444 : 0644;
        v->proc_handler = e.handler == CONF_FORWARD ? devinet_sysctl_forward
                          : e.handler == CONF_FLUSH ? ipv4_doint_and_flush
                          : e.handler == CONF_RO    ? proc_dointvec
                                                    : devinet_conf_proc;
        v->extra1 = p;
        v->extra2 = net;
    }
    char path[31];
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", name);
    t->header = register_net_sysctl(net, path, t->vars);
    if (!t->header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl = t;
    return 0;
}

void __devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
    auto *t = static_cast<struct devinet_sysctl_table *>(cnf->sysctl);
    if (!t)
        return;
    cnf->sysctl = nullptr;
    unregister_net_sysctl_table(t->header);
    kfree(t);
}

struct ctl_table ctl_forward_entry[2];
struct ctl_table_header *forw_hdr;

}  // namespace

extern "C" {

int devinet_sysctl_register(struct in_device *idev)
{
    const char *name = idev->dev->name;
    if (!strcmp(name, "default") || !strcmp(name, "all"))
        return -EINVAL;
    int err = neigh_sysctl_register(idev->dev, idev->arp_parms, nullptr);
    if (err)
        return err;
    err = __devinet_sysctl_register(dev_net(idev->dev), name, &idev->cnf);
    if (err)
        neigh_sysctl_unregister(idev->arp_parms);
    return err;
}

void devinet_sysctl_unregister(struct in_device *idev)
{
    __devinet_sysctl_unregister(&idev->cnf);
    neigh_sysctl_unregister(idev->arp_parms);
}

// The single namespace uses the static blocks in place; its pointers to
// them are set only once all three directories exist, so nothing reads
// through a namespace whose settings are not there.
int devinet_init_net(struct net *net)
{
    struct ipv4_devconf *all = &ipv4_devconf, *dflt = &ipv4_devconf_dflt;
    int err = __devinet_sysctl_register(net, "all", all);
    if (err)
        return err;
    err = __devinet_sysctl_register(net, "default", dflt);
    if (err)
        goto err_reg_dflt;
    ctl_forward_entry[0].procname = "ip_forward";
    ctl_forward_entry[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
    ctl_forward_entry[0].maxlen = sizeof(int);
    ctl_forward_entry[0].mode = 0644;
    ctl_forward_entry[0].proc_handler = devinet_sysctl_forward;
    ctl_forward_entry[0].extra1 = all;
    ctl_forward_entry[0].extra2 = net;
    forw_hdr = register_net_sysctl(net, "net/ipv4", ctl_forward_entry);
    if (!forw_hdr) {
        err = -ENOMEM;
        goto err_reg_ctl;
    }
    net->ipv4.devconf_all = all;
    net->ipv4.devconf_dflt = dflt;
    return 0;
err_reg_ctl:
    __devinet_sysctl_unregister(dflt);
err_reg_dflt:
    __devinet_sysctl_unregister(all);
    return err;
}

void devinet_exit_net(struct net *net)
{
    if (forw_hdr)
        unregister_net_sysctl_table(forw_hdr);
    forw_hdr = nullptr;
    __devinet_sysctl_unregister(net->ipv4.devconf_dflt);
    __devinet_sysctl_unregister(net->ipv4.devconf_all);
}

}  // extern "C"

namespace {

struct in_device *inetdev_init(struct net_device *dev)
{
    ASSERT_RTNL();
    auto *in_dev = static_cast<struct in_device *>(kzalloc(sizeof(struct in_device), GFP_KERNEL));
    if (!in_dev)
        return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
    memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
    in_dev->cnf.sysctl = nullptr;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
    }
    // A forwarding device must pass packets on as they came.
    if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING))
        dev_disable_lro(dev);
    in_dev->dev = dev;
    dev_hold(dev);
    atomic_set(&in_dev->refcnt, 1);
    if (int err = devinet_sysctl_register(in_dev)) {
        neigh_parms_release(&arp_tbl, in_dev->arp_parms);
        in_dev->arp_parms = nullptr;
        in_dev->dead = 1;
        in_dev_put(in_dev);
        return static_cast<struct in_device *>(ERR_PTR(err));
    }
    ip_mc_init_dev(in_dev);
    if (dev->flags & IFF_UP)
        ip_mc_up(in_dev);
    rcu_assign_pointer(dev->ip_ptr, in_dev);
    return in_dev;
}

void in_dev_rcu_put(struct rcu_head *head)
{
    in_dev_put(container_of(head, struct in_device, rcu_head));
}

void inetdev_destroy(struct in_device *in_dev)
{
    ASSERT_RTNL();
    struct net_device *dev = in_dev->dev;
    in_dev->dead = 1;
    ip_mc_destroy_dev(in_dev);
    struct in_ifaddr *ifa;
    while ((ifa = in_dev->ifa_list) != nullptr) {
        inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
        inet_free_ifa(ifa);
    }
    RCU_INIT_POINTER(dev->ip_ptr, nullptr);
    devinet_sysctl_unregister(in_dev);
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    arp_ifdown(dev);
    call_rcu(&in_dev->rcu_head, in_dev_rcu_put);
}

// A device renamed: the first address takes the bare name, the others keep
// their alias suffix (or get ":n").
void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
    int named = 0;
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        char old[IFNAMSIZ], *dot;
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto skip;
        dot = strchr(old, ':');
        if (!dot) {
            sprintf(old, ":%d", named);
            dot = old;
        }
        if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
            strcat(ifa->ifa_label, dot);
        else
            strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
    skip:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        if (event == NETDEV_REGISTER) {
            in_dev = inetdev_init(dev);
            if (IS_ERR(in_dev))
                return notifier_from_errno((int)PTR_ERR(in_dev));
            if (dev->flags & IFF_LOOPBACK) {
                in_dev->cnf.data[IPV4_DEVCONF_NOXFRM - 1] = 1;
                in_dev->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = 1;
                in_dev->cnf.state[0] |= (1ul << (IPV4_DEVCONF_NOXFRM - 1)) | (1ul << (IPV4_DEVCONF_NOPOLICY - 1));
            }
        } else if (event == NETDEV_CHANGEMTU) {
            if (dev->mtu >= 68) {
                in_dev = inetdev_init(dev);
                if (IS_ERR(in_dev))
                    return notifier_from_errno((int)PTR_ERR(in_dev));
            }
        }
        return NOTIFY_DONE;
    }
    switch (event) {
    case NETDEV_REGISTER:
        RCU_INIT_POINTER(dev->ip_ptr, nullptr);
        break;
    case NETDEV_UP:
        if (dev->mtu < 68)
            break;
        if (dev->flags & IFF_LOOPBACK) {
            struct in_ifaddr *ifa = inet_alloc_ifa();
            if (ifa) {
                ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                in_dev_hold(in_dev);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
                ipv4_devconf_setall(in_dev);
                (void)inet_insert_ifa(ifa);  // already there after a second up
            }
        }
        ip_mc_up(in_dev);
        [[fallthrough]];
    case NETDEV_CHANGEADDR:
        if (!devconf_max(in_dev, IPV4_DEVCONF_ARP_NOTIFY))
            break;
        [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
        // Gratuitous requests tell the link who holds each address now.
        for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr,
                     nullptr);
        break;
    case NETDEV_DOWN:
        ip_mc_down(in_dev);
        arp_ifdown(dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        ip_mc_unmap(in_dev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        ip_mc_remap(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= 68)
            break;
        inetdev_destroy(in_dev);
        break;
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        // The configuration directory is named after the device.
        inetdev_changename(dev, in_dev);
        devinet_sysctl_unregister(in_dev);
        (void)devinet_sysctl_register(in_dev);
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

// ---- routing netlink ----

size_t inet_nlmsg_size(void)
{
    return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) * 3 + nla_total_size(IFNAMSIZ) +
           nla_total_size(4) + nla_total_size(sizeof(struct ifa_cacheinfo));
}

u32 cstamp_delta(unsigned long cstamp) { return (u32)(((cstamp + 300000ul) * 100) / HZ); }

int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
                     unsigned int flags)
{
    struct nlmsghdr *nlh = ipv4_nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    ifm->ifa_flags = (u8)ifa->ifa_flags;
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;
    u32 preferred, valid;
    if (!(ifm->ifa_flags & IFA_F_PERMANENT) && ifa->ifa_preferred_lft != INFINITY_LIFE_TIME) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        long tval = (long)((jiffies - ifa->ifa_tstamp) / HZ);
        preferred = preferred > (u32)tval ? preferred - (u32)tval : 0;
        if (valid != INFINITY_LIFE_TIME)
            valid = valid > (u32)tval ? valid - (u32)tval : 0;
    } else if (ifa->ifa_flags & IFA_F_PERMANENT) {
        preferred = valid = INFINITY_LIFE_TIME;
    } else {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
    }
    struct ifa_cacheinfo ci = {preferred, valid, cstamp_delta(ifa->ifa_cstamp), cstamp_delta(ifa->ifa_tstamp)};
    if ((ifa->ifa_address && ipv4_nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && ipv4_nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && ipv4_nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put(skb, IFA_LABEL, (int)strlen(ifa->ifa_label) + 1, ifa->ifa_label)) ||
        ipv4_nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    [IFA_ADDRESS] = {.type = NLA_U32},
    [IFA_LOCAL] = {.type = NLA_U32},
    [IFA_LABEL] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [IFA_BROADCAST] = {.type = NLA_U32},
    [IFA_CACHEINFO] = {.len = sizeof(struct ifa_cacheinfo)},
    [IFA_FLAGS] = {.type = NLA_U32},
};

struct in_ifaddr *rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, u32 *pvalid, u32 *pprefered, int *errp)
{
    struct nlattr *tb[IFA_MAX + 1];
    *errp = -EINVAL;
    if (nlmsg_len(nlh) < (int)sizeof(struct ifaddrmsg))
        return nullptr;
    int err = nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(struct ifaddrmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct ifaddrmsg)), ifa_ipv4_policy);
    if (err < 0) {
        *errp = err;
        return nullptr;
    }
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
        return nullptr;
    struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
    *errp = -ENODEV;
    if (!dev)
        return nullptr;
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    *errp = -ENOBUFS;
    if (!in_dev)
        return nullptr;
    struct in_ifaddr *ifa = inet_alloc_ifa();
    if (!ifa)
        return nullptr;
    ipv4_devconf_setall(in_dev);
    in_dev_hold(in_dev);
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    *pvalid = *pprefered = INFINITY_LIFE_TIME;
    if (tb[IFA_CACHEINFO]) {
        auto *ci = static_cast<struct ifa_cacheinfo *>(nla_data(tb[IFA_CACHEINFO]));
        if (!ci->ifa_valid || ci->ifa_prefered > ci->ifa_valid) {
            *errp = -EINVAL;
            inet_free_ifa(ifa);
            return nullptr;
        }
        *pvalid = ci->ifa_valid;
        *pprefered = ci->ifa_prefered;
    }
    return ifa;
}

struct in_ifaddr *find_matching_ifa(struct in_ifaddr *ifa)
{
    if (!ifa->ifa_local)
        return nullptr;
    for (struct in_ifaddr *ifa1 = ifa->ifa_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(NETLINK_CB(skb).sk);
    u32 valid, prefered;
    int err;
    ASSERT_RTNL();
    struct in_ifaddr *ifa = rtm_to_ifaddr(net, nlh, &valid, &prefered, &err);
    if (!ifa)
        return err;
    struct in_ifaddr *existing = find_matching_ifa(ifa);
    if (!existing) {
        set_ifa_lifetime(ifa, valid, prefered);
        if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
            struct sock *sk = ip_mc_autojoin_sk(net);
            err = sk ? ip_mc_config(sk, true, ifa) : -ENOBUFS;
            if (err < 0) {
                inet_free_ifa(ifa);
                return err;
            }
        }
        return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
    }
    inet_free_ifa(ifa);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        return -EEXIST;
    set_ifa_lifetime(existing, valid, prefered);
    cancel_delayed_work(&check_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
    rtmsg_ifa(RTM_NEWADDR, existing, nlh, NETLINK_CB(skb).portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, existing);
    return 0;
}

int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(NETLINK_CB(skb).sk);
    struct nlattr *tb[IFA_MAX + 1];
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(struct ifaddrmsg))
        return -EINVAL;
    int err = nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(struct ifaddrmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct ifaddrmsg)), ifa_ipv4_policy);
    if (err < 0)
        return err;
    auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
    struct in_device *in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
    if (!in_dev)
        return -ENODEV;
    struct in_ifaddr *ifa, **ifap;
    for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
                                !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        if (ipv4_is_multicast(ifa->ifa_address)) {
            struct sock *sk = ip_mc_autojoin_sk(net);
            if (sk)
                (void)ip_mc_config(sk, false, ifa);
        }
        __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

constexpr int DEV_INDEX_CHAINS = 256;  // chains of the namespace's device index hash

// What a dump compares between its parts: any address or device change in
// between moves it.
unsigned int dump_generation(struct net *net)
{
    return (unsigned int)atomic_read(&net->ipv4_dev_addr_genid) ^ net->dev_base_seq;
}

// Every message emitted once the generation has moved from the one the
// dump started with may come from a changed list: say so on each.
void dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
    if (!cb->prev_seq)
        cb->prev_seq = cb->seq;
    else if (cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
}

// The position is the chain, the device within it and the address within
// the device; a dump resumes at the address that did not fit.
int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(NETLINK_CB(cb->skb).sk);
    int s_h = (int)cb->args[0], s_idx = (int)cb->args[1], s_ip_idx = (int)cb->args[2];
    int h, idx = 0, ip_idx = 0;
    rcu_read_lock();
    for (h = s_h; h < DEV_INDEX_CHAINS; h++, s_idx = 0) {
        idx = 0;
        cb->seq = dump_generation(net);
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            if (h > s_h || idx > s_idx)
                s_ip_idx = 0;
            {
                struct in_device *in_dev = __in_dev_get_rcu(dev);
                if (!in_dev)
                    goto cont;
                ip_idx = 0;
                for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
                    if (ip_idx < s_ip_idx)
                        continue;
                    unsigned char *start = skb_tail_pointer(skb);
                    if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWADDR,
                                         NLM_F_MULTI) < 0) {
                        rcu_read_unlock();
                        goto done;
                    }
                    dump_check_consistent(cb, reinterpret_cast<struct nlmsghdr *>(start));
                }
            }
        cont:
            idx++;
        }
    }
    rcu_read_unlock();
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    cb->args[2] = ip_idx;
    return (int)skb->len;
}

// ---- netconf: the forwarding-related settings of a block ----

constexpr size_t NETCONF_ONE_SIZE = 36 - NLMSG_HDRLEN;  // header, index and one value
constexpr size_t NETCONF_ALL_SIZE = 60 - NLMSG_HDRLEN;  // header, index and all four

int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex, struct ipv4_devconf *devconf, u32 portid, u32 seq,
                              int event, unsigned int flags, int type)
{
    struct nlmsghdr *nlh = ipv4_nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ncm = static_cast<struct netconfmsg *>(nlmsg_data(nlh));
    ncm->ncm_family = AF_INET;
    bool all = type == -1;
    if (ipv4_nla_put_u32(skb, NETCONFA_IFINDEX, (u32)ifindex))
        goto nla_put_failure;
    if ((all || type == NETCONFA_FORWARDING) &&
        ipv4_nla_put_u32(skb, NETCONFA_FORWARDING, (u32)devconf->data[IPV4_DEVCONF_FORWARDING - 1]))
        goto nla_put_failure;
    if ((all || type == NETCONFA_RP_FILTER) &&
        ipv4_nla_put_u32(skb, NETCONFA_RP_FILTER, (u32)devconf->data[IPV4_DEVCONF_RP_FILTER - 1]))
        goto nla_put_failure;
    if ((all || type == NETCONFA_MC_FORWARDING) &&
        ipv4_nla_put_u32(skb, NETCONFA_MC_FORWARDING, (u32)devconf->data[IPV4_DEVCONF_MC_FORWARDING - 1]))
        goto nla_put_failure;
    if ((all || type == NETCONFA_PROXY_NEIGH) &&
        ipv4_nla_put_u32(skb, NETCONFA_PROXY_NEIGH, (u32)devconf->data[IPV4_DEVCONF_PROXY_ARP - 1]))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

const struct nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    [NETCONFA_IFINDEX] = {.type = NLA_U32},
    [NETCONFA_FORWARDING] = {.type = NLA_U32},
    [NETCONFA_RP_FILTER] = {.type = NLA_U32},
    [NETCONFA_PROXY_NEIGH] = {.type = NLA_U32},
};

int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(NETLINK_CB(in_skb).sk);
    struct nlattr *tb[NETCONFA_MAX + 1];
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct netconfmsg)))
        return -EINVAL;
    int err = nla_parse(tb, NETCONFA_MAX, nlmsg_attrdata(nlh, sizeof(struct netconfmsg)),
                        nlmsg_attrlen(nlh, sizeof(struct netconfmsg)), devconf_ipv4_policy);
    if (err < 0)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);
    struct ipv4_devconf *devconf;
    if (ifindex == NETCONFA_IFINDEX_ALL) {
        devconf = net->ipv4.devconf_all;
    } else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
        devconf = net->ipv4.devconf_dflt;
    } else {
        struct net_device *dev = __dev_get_by_index(net, ifindex);
        struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
        if (!in_dev)
            return -EINVAL;
        devconf = &in_dev->cnf;
    }
    struct sk_buff *skb = nlmsg_new(NETCONF_ALL_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                                    RTM_NEWNETCONF, 0, -1);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// One message per device with IPv4 state, then the "all" and "default"
// blocks. The position is the chain and the device within it; the two
// blocks are the pseudo-chains after the last one.
int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(NETLINK_CB(cb->skb).sk);
    int s_h = (int)cb->args[0], s_idx = (int)cb->args[1];
    int h, idx = 0;
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    rcu_read_lock();
    for (h = s_h; h < DEV_INDEX_CHAINS; h++, s_idx = 0) {
        idx = 0;
        cb->seq = dump_generation(net);
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            {
                struct in_device *in_dev = __in_dev_get_rcu(dev);
                if (!in_dev)
                    goto cont;
                unsigned char *start = skb_tail_pointer(skb);
                if (inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, portid, seq, RTM_NEWNETCONF,
                                              NLM_F_MULTI, -1) < 0) {
                    rcu_read_unlock();
                    goto done;
                }
                dump_check_consistent(cb, reinterpret_cast<struct nlmsghdr *>(start));
            }
        cont:
            idx++;
        }
    }
    rcu_read_unlock();
    if (h == DEV_INDEX_CHAINS) {
        if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all, portid, seq, RTM_NEWNETCONF,
                                      NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
    if (h == DEV_INDEX_CHAINS + 1) {
        if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt, portid, seq,
                                      RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    return (int)skb->len;
}

// ---- the IPv4 block of link messages: the 28 values of the device ----

size_t inet_get_link_af_size(const struct net_device *dev)
{
    if (!static_cast<struct in_device *>(READ_ONCE(dev->ip_ptr)))
        return 0;
    return nla_total_size(IPV4_DEVCONF_MAX * 4);  // the nested values
}

int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
    struct in_device *in_dev = static_cast<struct in_device *>(READ_ONCE(dev->ip_ptr));
    if (!in_dev)
        return -ENODATA;
    struct nlattr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    auto *vals = static_cast<u32 *>(nla_data(nla));
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        vals[i] = (u32)in_dev->cnf.data[i];
    return 0;
}

const struct nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
    [IFLA_INET_CONF] = {.type = NLA_NESTED},
};

int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
    if (dev && !static_cast<struct in_device *>(READ_ONCE(dev->ip_ptr)))
        return -EAFNOSUPPORT;
    struct nlattr *tb[IFLA_INET_MAX + 1];
    int err = nla_parse(tb, IFLA_INET_MAX, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), inet_af_policy);
    if (err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        struct nlattr *a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
            int cfgid = nla_type(a);
            if (nla_len(a) < 4)
                return -EINVAL;
            if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
                return -EINVAL;
        }
    }
    return 0;
}

int inet_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -EAFNOSUPPORT;
    struct nlattr *tb[IFLA_INET_MAX + 1];
    if (nla_parse(tb, IFLA_INET_MAX, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), nullptr) < 0)
        BUG();
    if (tb[IFLA_INET_CONF]) {
        struct nlattr *a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
            int i = nla_type(a);
            in_dev->cnf.state[0] |= 1ul << (i - 1);
            in_dev->cnf.data[i - 1] = (int)nla_get_u32(a);
        }
    }
    return 0;
}

struct rtnl_af_ops inet_af_ops = {
    .family = AF_INET,
    .fill_link_af = inet_fill_link_af,
    .get_link_af_size = inet_get_link_af_size,
    .validate_link_af = inet_validate_link_af,
    .set_link_af = inet_set_link_af,
};

// ---- the address ioctls ----

int inet_abc_len(u32 addr)
{
    u32 b = ntohl(addr) >> 24;
    if (b == 0)
        return 0;
    if (b < 128)
        return 8;
    if (b < 192)
        return 16;
    if (b < 224)
        return 24;
    return -1;
}

}  // namespace

extern "C" {

void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf)
{
    size_t size = type == -1 ? NETCONF_ALL_SIZE : type >= NETCONFA_FORWARDING && type <= NETCONFA_PROXY_NEIGH
                                                      ? NETCONF_ONE_SIZE
                                                      : 28 - NLMSG_HDRLEN;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(size, GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
    if (err < 0) {
        // The sizes above are too small for this message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
    if (skb) {
        err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
        if (err >= 0) {
            ipv4_rtnl_notify(skb, portid, RTNLGRP_IPV4_IFADDR, nlh);
            return;
        }
        // The size above is too small for this message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // Listeners learn that they missed a change; the change stands.
    rtnl_set_sk_err(&init_net, RTNLGRP_IPV4_IFADDR, err);
}

int register_inetaddr_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    struct in_device *in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    rcu_read_unlock();
    return in_dev;
}

void in_dev_finish_destroy(struct in_device *idev)
{
    struct net_device *dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    kfree(idev->mc_hash);
    idev->mc_hash = nullptr;
    dev_put(dev);
    if (!idev->dead)
        printk(KERN_ERR "Freeing alive in_device %p\n", idev);
    else
        kfree(idev);
}

u32 inet_select_addr(const struct net_device *dev, u32 dst, int scope)
{
    u32 addr = 0;
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
        for_primary_ifa(in_dev) {
            if (ifa->ifa_scope > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            if (!addr)
                addr = ifa->ifa_local;
        }
    }
    if (!addr) {
        struct net_device *d;
        for_each_netdev_rcu(&init_net, d) {
            in_dev = __in_dev_get_rcu(d);
            if (!in_dev)
                continue;
            for_primary_ifa(in_dev) {
                if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    goto out;
                }
            }
        }
    }
out:
    rcu_read_unlock();
    return addr;
}

int inet_addr_onlink(struct in_device *in_dev, u32 a, u32 b)
{
    rcu_read_lock();
    for_primary_ifa(in_dev) {
        if (inet_ifa_match(a, ifa)) {
            if (!b || inet_ifa_match(b, ifa)) {
                rcu_read_unlock();
                return 1;
            }
        }
    }
    rcu_read_unlock();
    return 0;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, u32 prefix, u32 mask)
{
    ASSERT_RTNL();
    for_primary_ifa(in_dev) {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    return nullptr;
}

struct net_device *__ip_dev_find(struct net *net, u32 addr, bool devref)
{
    struct net_device *result = nullptr;
    struct in_ifaddr *ifa;
    rcu_read_lock();
    hlist_for_each_entry_rcu(ifa, &inet_addr_lst[inet_addr_hash(addr)], hash) {
        if (ifa->ifa_local == addr) {
            result = ifa->ifa_dev->dev;
            break;
        }
    }
    if (!result) {
        struct flowi4 fl4 = {};
        fl4.daddr = addr;
        struct fib_result res = {};
        struct fib_table *local = fib_get_table(net, RT_TABLE_LOCAL);
        if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
            result = FIB_RES_DEV(res);
    }
    if (result && devref)
        dev_hold(result);
    rcu_read_unlock();
    return result;
}

u32 inet_confirm_addr(struct net *net, struct in_device *in_dev, u32 dst, u32 local, int scope)
{
    auto confirm = [&](struct in_device *idev) -> u32 {
        u32 addr = 0;
        bool same = false;
        for_ifa(idev) {
            if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
                addr = ifa->ifa_local;
                if (same)
                    break;
            }
            if (!same) {
                same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
                if (same && addr) {
                    if (local || !dst)
                        break;
                    if (inet_ifa_match(addr, ifa))
                        break;
                    if (ifa->ifa_scope <= scope) {
                        addr = ifa->ifa_local;
                        break;
                    }
                    same = false;
                }
            }
        }
        return same ? addr : 0;
    };
    u32 addr = 0;
    rcu_read_lock();
    if (in_dev) {
        addr = confirm(in_dev);
    } else {
        struct net_device *dev;
        for_each_netdev_rcu(net, dev) {
            struct in_device *idev = __in_dev_get_rcu(dev);
            if (idev && (addr = confirm(idev)) != 0)
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}

int devinet_ioctl(struct net *net, unsigned int cmd, void *arg)
{
    struct ifreq ifr;
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
    struct in_device *in_dev;
    struct in_ifaddr **ifap = nullptr, *ifa = nullptr;
    struct net_device *dev;
    char *colon;
    int ret = -EFAULT, tryaddrmatch = 0;

    if (copy_from_user(&ifr, arg, sizeof(struct ifreq)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    struct sockaddr_in sin_orig;
    memcpy(&sin_orig, sin, sizeof(*sin));
    colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;
    dev_load(net, ifr.ifr_name);

    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
        tryaddrmatch = (sin_orig.sin_family == AF_INET);
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        break;
    case SIOCSIFFLAGS:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if (sin->sin_family != AF_INET)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    rtnl_lock();
    ret = -ENODEV;
    dev = __dev_get_by_name(net, ifr.ifr_name);
    if (!dev)
        goto done;
    if (colon)
        *colon = ':';
    in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
                if (!strcmp(ifr.ifr_name, ifa->ifa_label) && sin_orig.sin_addr.s_addr == ifa->ifa_local)
                    break;
            }
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(ifr.ifr_name, ifa->ifa_label))
                    break;
        }
    }
    ret = -EADDRNOTAVAIL;
    if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
        goto done;

    switch (cmd) {
    case SIOCGIFADDR:
        sin->sin_addr.s_addr = ifa->ifa_local;
        goto rarok;
    case SIOCGIFBRDADDR:
        sin->sin_addr.s_addr = ifa->ifa_broadcast;
        goto rarok;
    case SIOCGIFDSTADDR:
        sin->sin_addr.s_addr = ifa->ifa_address;
        goto rarok;
    case SIOCGIFNETMASK:
        sin->sin_addr.s_addr = ifa->ifa_mask;
        goto rarok;
    case SIOCSIFFLAGS:
        if (colon) {
            ret = -EADDRNOTAVAIL;
            if (!ifa)
                break;
            ret = 0;
            if (!(ifr.ifr_flags & IFF_UP))
                inet_del_ifa(in_dev, ifap, 1);
            break;
        }
        ret = dev_change_flags(dev, (unsigned short)ifr.ifr_flags);
        break;
    case SIOCSIFADDR: {
        ret = -EINVAL;
        int abc = inet_abc_len(sin->sin_addr.s_addr);
        if (abc < 0)
            break;
        if (!ifa) {
            ret = -ENOBUFS;
            ifa = inet_alloc_ifa();
            if (!ifa)
                break;
            INIT_HLIST_NODE(&ifa->hash);
            memcpy(ifa->ifa_label, colon ? ifr.ifr_name : dev->name, IFNAMSIZ);
        } else {
            ret = 0;
            if (ifa->ifa_local == sin->sin_addr.s_addr)
                break;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
        }
        ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            ifa->ifa_prefixlen = (unsigned char)abc;
            ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev) {
            inet_free_ifa(ifa);
            ret = -ENOBUFS;
            break;
        }
        ipv4_devconf_setall(in_dev);
        if (ifa->ifa_dev != in_dev) {
            WARN_ON(ifa->ifa_dev);
            in_dev_hold(in_dev);
            ifa->ifa_dev = in_dev;
        }
        if (ipv4_is_loopback(ifa->ifa_local))
            ifa->ifa_scope = RT_SCOPE_HOST;
        ret = inet_insert_ifa(ifa);
        break;
    }
    case SIOCSIFBRDADDR:
        ret = 0;
        if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = sin->sin_addr.s_addr;
            ret = inet_insert_ifa(ifa);
        }
        break;
    case SIOCSIFDSTADDR:
        ret = 0;
        if (ifa->ifa_address == sin->sin_addr.s_addr)
            break;
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr.s_addr) < 0)
            break;
        ret = 0;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_address = sin->sin_addr.s_addr;
        ret = inet_insert_ifa(ifa);
        break;
    case SIOCSIFNETMASK: {
        ret = -EINVAL;
        if (bad_mask(sin->sin_addr.s_addr, 0))
            break;
        ret = 0;
        if (ifa->ifa_mask == sin->sin_addr.s_addr)
            break;
        u32 old_mask = ifa->ifa_mask;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_mask = sin->sin_addr.s_addr;
        ifa->ifa_prefixlen = (unsigned char)inet_mask_len(ifa->ifa_mask);
        if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
            ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
            ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr.s_addr;
        ret = inet_insert_ifa(ifa);
        break;
    }
    }
done:
    rtnl_unlock();
    return ret;
rarok:
    rtnl_unlock();
    return copy_to_user(arg, &ifr, sizeof(struct ifreq)) ? -EFAULT : 0;
}

// The IPv4 part of the interface list: one request record per address,
// named by its label.
int inet_gifconf(struct net_device *dev, char *buf, int len)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return 0;
    int done = 0;
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += (int)sizeof(struct ifreq);
            continue;
        }
        if (len < (int)sizeof(struct ifreq))
            break;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, ifa->ifa_label);
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ifa->ifa_local;
        if (copy_to_user(buf + done, &ifr, sizeof(ifr)))
            return -EFAULT;
        len -= (int)sizeof(ifr);
        done += (int)sizeof(ifr);
    }
    return done;
}

void __init devinet_init(void)
{
    for (int i = 0; i < IN4_ADDR_HSIZE; i++)
        INIT_HLIST_HEAD(&inet_addr_lst[i]);
    INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
    // The namespace's blocks first: devices already registered get their
    // IPv4 state from its "default" block as soon as the notifier is in.
    static struct pernet_operations devinet_ops = {};
    devinet_ops.init = devinet_init_net;
    devinet_ops.exit = devinet_exit_net;
    if (register_pernet_subsys(&devinet_ops))
        panic("IP: failed to register the configuration files\n");
    register_gifconf(PF_INET, inet_gifconf);
    register_netdevice_notifier(&ip_netdev_notifier);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
    rtnl_af_register(&inet_af_ops);
    rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr);
    rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr);
    rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr);
    rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf);
}

}  // extern "C"
