/* The IPv4 state of a network device: its addresses, its configuration
 * values, and the address notifier chain the forwarding table listens to. */
#pragma once

#include <net/route.h>
#include <vexlo/netdevice.h>
#include <vexlo/notifier.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>

/* Per-device configuration values, numbered from 1. */
enum {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
};
#define IPV4_DEVCONF_MAX 28

struct ipv4_devconf {
    void *sysctl;
    int data[IPV4_DEVCONF_MAX];
    unsigned long state[1];  // explicitly-set bitmap
};

struct in_ifaddr;
struct mc_group;

struct in_device {
    struct net_device *dev;
    atomic_t refcnt;
    int dead;
    struct in_ifaddr *ifa_list;
    // Multicast groups (writers hold RTNL, readers RCU).
    struct mc_group *mc_list;   // newest first
    struct mc_group **mc_hash;  // from the fourth group on
    int mc_count;
    spinlock_t mc_tomb_lock;
    struct mc_group *mc_tomb;  // groups left, still to be reported
    unsigned long mr_v1_seen, mr_v2_seen;  // older querier present until
    unsigned long mr_maxdelay;
    unsigned char mr_qrv;
    unsigned char mr_gq_running;
    unsigned char mr_ifc_count;
    struct timer_list mr_gq_timer;   // general query answer
    struct timer_list mr_ifc_timer;  // state-change reports
    struct ipv4_devconf cnf;
    struct rcu_head rcu_head;
    struct neigh_parms *arp_parms;  // the device's ARP tunables
};

struct in_ifaddr {
    struct hlist_node hash;
    struct in_ifaddr *ifa_next;
    struct in_device *ifa_dev;
    struct rcu_head rcu_head;
    u32 ifa_local;  // network order
    u32 ifa_address;
    u32 ifa_mask;
    u32 ifa_broadcast;
    unsigned char ifa_scope;
    unsigned char ifa_prefixlen;
    u32 ifa_flags;
    char ifa_label[IFNAMSIZ];
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;
    unsigned long ifa_tstamp;
};

#define NETDEV_IFA_UP NETDEV_UP
#define NETDEV_IFA_DOWN NETDEV_DOWN

#define for_primary_ifa(in_dev) \
    for (struct in_ifaddr *ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)
#define for_ifa(in_dev) for (struct in_ifaddr *ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)

static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
    return static_cast<struct in_device *>(rcu_dereference(dev->ip_ptr));
}
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
    return static_cast<struct in_device *>(dev->ip_ptr);
}
static inline bool inet_ifa_match(u32 addr, const struct in_ifaddr *ifa)
{
    return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
static inline bool ifa_same_subnet(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
    return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}
static inline u32 inet_make_mask(int logmask)
{
    return logmask ? __builtin_bswap32(~((1u << (32 - logmask)) - 1)) : 0;
}
static inline int inet_mask_len(u32 mask)
{
    u32 hmask = __builtin_bswap32(mask);
    return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
static inline bool bad_mask(u32 mask, u32 addr)
{
    u32 hmask;
    if (addr & (mask = ~mask))
        return true;
    hmask = __builtin_bswap32(mask);
    return (hmask & (hmask + 1)) != 0;
}
static inline int ipv4_devconf_get(const struct in_device *in_dev, int index) { return in_dev->cnf.data[index - 1]; }
/* A value of the namespace's "all" block. */
static inline int ipv4_devconf_all(const struct net *net, int index) { return net->ipv4.devconf_all->data[index - 1]; }

__BEGIN_C
extern struct ipv4_devconf ipv4_devconf;
extern struct ipv4_devconf ipv4_devconf_dflt;
int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
struct in_device *inetdev_by_index(struct net *net, int ifindex);
u32 inet_select_addr(const struct net_device *dev, u32 dst, int scope);
u32 inet_confirm_addr(struct net *net, struct in_device *in_dev, u32 dst, u32 local, int scope);
int inet_addr_onlink(struct in_device *in_dev, u32 a, u32 b);
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, u32 prefix, u32 mask);
struct net_device *__ip_dev_find(struct net *net, u32 addr, bool devref);
void in_dev_finish_destroy(struct in_device *idev);
int devinet_ioctl(struct net *net, unsigned int cmd, void *arg);
void devinet_init(void);
__END_C

static inline void in_dev_put(struct in_device *idev)
{
    if (atomic_dec_and_test(&idev->refcnt))
        in_dev_finish_destroy(idev);
}
static inline void in_dev_hold(struct in_device *idev) { atomic_inc(&idev->refcnt); }
