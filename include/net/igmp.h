/* IPv4 multicast group membership: the groups each device has joined with
 * their source filters, the memberships of sockets, and the IGMP host side
 * that reports them to multicast routers. */
#pragma once

#include <net/inetdevice.h>
#include <net/ip.h>
#include <uapi/asm/in_mcast.h>
#include <vexlo/rcupdate.h>

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22

/* group record types of a version 3 report */
#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

/* well-known groups (network order on this little-endian machine is
 * produced with htonl at the use) */
#define IGMP_ALL_HOSTS 0xE0000001u
#define IGMP_ALL_ROUTER 0xE0000002u
#define IGMPV3_ALL_MCR 0xE0000016u

struct igmphdr {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
};
static_assert(sizeof(struct igmphdr) == 8);

struct igmpv3_query {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
    u8 qrv : 3, suppress : 1, resv : 4;  // low bits first on this machine
    u8 qqic;
    u16 nsrcs;
    u32 srcs[0];
};
static_assert(sizeof(struct igmpv3_query) == 12);

struct igmpv3_grec {
    u8 grec_type;
    u8 grec_auxwords;
    u16 grec_nsrcs;
    u32 grec_mca;
    u32 grec_src[0];
};
static_assert(sizeof(struct igmpv3_grec) == 8);

struct igmpv3_report {
    u8 type;
    u8 resv1;
    u16 csum;
    u16 resv2;
    u16 ngrec;
    struct igmpv3_grec grec[0];
};
static_assert(sizeof(struct igmpv3_report) == 8);

/* One source address of a device group. */
struct mc_group_src {
    struct mc_group_src *sf_next;
    u32 sf_inaddr;
    unsigned long sf_count[2];  // users listing it, by mode (EXCLUDE, INCLUDE)
    unsigned char sf_gsresp;    // named by the current group-and-source query
    unsigned char sf_oldin;     // included before the change being made
    unsigned char sf_crcount;   // state-change reports still to carry it
    struct rcu_head rcu;
};

/* One group joined on one device. */
struct mc_group {
    struct in_device *interface;
    u32 multiaddr;
    unsigned int sfmode;
    struct mc_group_src *sources;
    struct mc_group_src *tomb;  // sources that left, still to be reported
    unsigned long sfcount[2];
    struct mc_group *next_rcu;
    struct mc_group *next_hash;
    struct timer_list timer;
    int users;
    atomic_t refcnt;
    spinlock_t lock;
    char tm_running;
    char reporter;
    char unsolicit_count;
    char loaded;
    unsigned char gsquery;
    unsigned char crcount;
    struct rcu_head rcu;
};

/* A socket membership's sources. */
struct mc_sock_srclist {
    unsigned int sl_max;
    unsigned int sl_count;
    struct rcu_head rcu;
    u32 sl_addr[0];
};
#define IP_SFLSIZE(count) ((int)(sizeof(struct mc_sock_srclist) + (count) * sizeof(u32)))
#define IP_SFBLOCK 10

/* One membership of one socket. */
struct mc_sock_group {
    struct mc_sock_group *next;
    struct ip_mreqn multi;
    unsigned int sfmode;
    struct mc_sock_srclist *sflist;
    struct rcu_head rcu;
};

__BEGIN_C
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;
extern int sysctl_igmp_qrv;

int igmp_rcv(struct sk_buff *skb);
int igmp_mc_init(void);
void ip_mc_inc_group(struct in_device *in_dev, u32 addr);
void ip_mc_dec_group(struct in_device *in_dev, u32 addr);
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
struct in_ifaddr;
int ip_mc_config(struct sock *sk, bool join, const struct in_ifaddr *ifa);
struct sock *ip_mc_autojoin_sk(struct net *net);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter *optval, int *optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval, int *optlen);
void ip_mc_drop_socket(struct sock *sk);
int ip_mc_sf_allow(struct sock *sk, u32 loc_addr, u32 rmt_addr, int dif);
int ip_check_mc_rcu(struct in_device *in_dev, u32 mc_addr, u32 src_addr, u16 proto);
int ip_mc_add_src(struct in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta);
int ip_mc_del_src(struct in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta);
void igmp_group_added(struct mc_group *im);
void igmp_group_dropped(struct mc_group *im);
void igmp_ifc_event(struct in_device *in_dev);
int igmp_send_report(struct in_device *in_dev, struct mc_group *pmc, int type);
void igmpv3_clear_delrec(struct in_device *in_dev);
void ip_rt_multicast_event(struct in_device *in_dev);
struct sock *igmp_autojoin_sock(struct net *net);
__END_C
