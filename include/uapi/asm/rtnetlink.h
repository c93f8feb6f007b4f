/* Netlink message header and the routing-netlink link message records. */
#pragma once

#include <uapi/asm/types.h>

#ifdef __cplusplus
#define RTNL_SA(x, m) static_assert(x, m)
#else
#define RTNL_SA(x, m) _Static_assert(x, m)
#endif

struct nlmsghdr {
    __u32 nlmsg_len;
    __u16 nlmsg_type;
    __u16 nlmsg_flags;
    __u32 nlmsg_seq;
    __u32 nlmsg_pid;
};
RTNL_SA(sizeof(struct nlmsghdr) == 16, "nlmsghdr");

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))

#define NETLINK_ROUTE 0
#define RTNLGRP_LINK 1
#define RTMGRP_LINK 1

struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char __ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned int ifi_flags;
    unsigned int ifi_change;
};
RTNL_SA(sizeof(struct ifinfomsg) == 16, "ifinfomsg");

struct rtnl_link_stats {
    __u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions;
    __u32 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
    __u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    __u32 rx_compressed, tx_compressed;
};
RTNL_SA(sizeof(struct rtnl_link_stats) == 92, "rtnl_link_stats");

struct rtnl_link_ifmap {
    __u64 mem_start;
    __u64 mem_end;
    __u64 base_addr;
    __u16 irq;
    __u8 dma;
    __u8 port;
};
RTNL_SA(sizeof(struct rtnl_link_ifmap) == 32, "rtnl_link_ifmap");

enum {
    IFLA_UNSPEC,
    IFLA_ADDRESS,
    IFLA_BROADCAST,
    IFLA_IFNAME,
    IFLA_MTU,
    IFLA_LINK,
    IFLA_QDISC,
    IFLA_STATS,
    IFLA_COST,
    IFLA_PRIORITY,
    IFLA_MASTER,
    IFLA_WIRELESS,
    IFLA_PROTINFO,
    IFLA_TXQLEN,
    IFLA_MAP,
    IFLA_WEIGHT,
    IFLA_OPERSTATE,
    IFLA_LINKMODE,
    IFLA_LINKINFO,
    IFLA_NET_NS_PID,
    IFLA_IFALIAS,
    IFLA_NUM_VF,
    IFLA_VFINFO_LIST,
    IFLA_STATS64,
    IFLA_VF_PORTS,
    IFLA_PORT_SELF,
    IFLA_AF_SPEC,
    IFLA_GROUP,
    IFLA_NET_NS_FD,
    IFLA_EXT_MASK,
    IFLA_PROMISCUITY,
    IFLA_NUM_TX_QUEUES,
    IFLA_NUM_RX_QUEUES,
    IFLA_CARRIER,
    IFLA_PHYS_PORT_ID,
    IFLA_CARRIER_CHANGES,
    IFLA_PHYS_SWITCH_ID,
    IFLA_LINK_NETNSID,
    IFLA_PHYS_PORT_NAME,
};

/* Address and route messages (IPv4). */
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWNETCONF 80
#define RTM_GETNETCONF 82

/* Namespace ids: a family byte (padded to 4), then these attributes. */
#define RTM_NEWNSID 88
#define RTM_GETNSID 90
#define RTNLGRP_NSID 28
struct rtgenmsg {
    unsigned char rtgen_family;
};
enum {
    NETNSA_NONE,
    NETNSA_NSID,
    NETNSA_PID,
    NETNSA_FD,
    __NETNSA_MAX
};
#define NETNSA_MAX (__NETNSA_MAX - 1)
#define NETNSA_NSID_NOT_ASSIGNED -1

/* Netconf messages: a family byte, then these attributes. */
struct netconfmsg {
    unsigned char ncm_family;
};
enum {
    NETCONFA_UNSPEC,
    NETCONFA_IFINDEX,
    NETCONFA_FORWARDING,
    NETCONFA_RP_FILTER,
    NETCONFA_MC_FORWARDING,
    NETCONFA_PROXY_NEIGH,
    __NETCONFA_MAX
};
#define NETCONFA_MAX (__NETCONFA_MAX - 1)
#define NETCONFA_IFINDEX_ALL -1
#define NETCONFA_IFINDEX_DEFAULT -2

/* The IPv4 block of a link message's family data. */
enum {
    IFLA_INET_UNSPEC,
    IFLA_INET_CONF,
    __IFLA_INET_MAX
};
#define IFLA_INET_MAX (__IFLA_INET_MAX - 1)

#define RTNLGRP_IPV4_IFADDR 5
#define RTNLGRP_IPV4_ROUTE 7
#define RTNLGRP_IPV4_NETCONF 24
#define RTMGRP_IPV4_IFADDR 0x10
#define RTMGRP_IPV4_ROUTE 0x40

struct ifaddrmsg {
    __u8 ifa_family;
    __u8 ifa_prefixlen;
    __u8 ifa_flags;
    __u8 ifa_scope;
    __u32 ifa_index;
};
RTNL_SA(sizeof(struct ifaddrmsg) == 8, "ifaddrmsg");

enum {
    IFA_UNSPEC,
    IFA_ADDRESS,
    IFA_LOCAL,
    IFA_LABEL,
    IFA_BROADCAST,
    IFA_ANYCAST,
    IFA_CACHEINFO,
    IFA_MULTICAST,
    IFA_FLAGS,
};
#define IFA_MAX IFA_FLAGS

#define IFA_F_SECONDARY 0x01
#define IFA_F_NODAD 0x02
#define IFA_F_DEPRECATED 0x20
#define IFA_F_PERMANENT 0x80
#define IFA_F_MCAUTOJOIN 0x400

struct ifa_cacheinfo {
    __u32 ifa_prefered;
    __u32 ifa_valid;
    __u32 cstamp;
    __u32 tstamp;
};
RTNL_SA(sizeof(struct ifa_cacheinfo) == 16, "ifa_cacheinfo");

struct rtmsg {
    unsigned char rtm_family;
    unsigned char rtm_dst_len;
    unsigned char rtm_src_len;
    unsigned char rtm_tos;
    unsigned char rtm_table;
    unsigned char rtm_protocol;
    unsigned char rtm_scope;
    unsigned char rtm_type;
    unsigned int rtm_flags;
};
RTNL_SA(sizeof(struct rtmsg) == 12, "rtmsg");

enum {
    RTN_UNSPEC,
    RTN_UNICAST,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
};
#define RTN_MAX RTN_XRESOLVE

#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4

enum { RT_SCOPE_UNIVERSE = 0, RT_SCOPE_SITE = 200, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254, RT_SCOPE_NOWHERE = 255 };

#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define RTNH_F_DEAD 1
#define RTNH_F_PERVASIVE 2
#define RTNH_F_ONLINK 4
#define RTNH_F_LINKDOWN 16

enum { RT_TABLE_UNSPEC = 0, RT_TABLE_COMPAT = 252, RT_TABLE_DEFAULT = 253, RT_TABLE_MAIN = 254, RT_TABLE_LOCAL = 255 };

enum {
    RTA_UNSPEC,
    RTA_DST,
    RTA_SRC,
    RTA_IIF,
    RTA_OIF,
    RTA_GATEWAY,
    RTA_PRIORITY,
    RTA_PREFSRC,
    RTA_METRICS,
    RTA_MULTIPATH,
    RTA_PROTOINFO,
    RTA_FLOW,
    RTA_CACHEINFO,
    RTA_SESSION,
    RTA_MP_ALGO,
    RTA_TABLE,
    RTA_MARK,
    RTA_MFC_STATS,
    RTA_VIA,
    RTA_NEWDST,
    RTA_PREF,
    RTA_ENCAP_TYPE,
    RTA_ENCAP,
};
#define RTA_MAX RTA_ENCAP

enum {
    RTAX_UNSPEC,
    RTAX_LOCK,
    RTAX_MTU,
    RTAX_WINDOW,
    RTAX_RTT,
    RTAX_RTTVAR,
    RTAX_SSTHRESH,
    RTAX_CWND,
    RTAX_ADVMSS,
    RTAX_REORDERING,
    RTAX_HOPLIMIT,
    RTAX_INITCWND,
    RTAX_FEATURES,
    RTAX_RTO_MIN,
    RTAX_INITRWND,
    RTAX_QUICKACK,
    RTAX_CC_ALGO,
};
#define RTAX_MAX RTAX_CC_ALGO

struct rtnexthop {
    unsigned short rtnh_len;
    unsigned char rtnh_flags;
    unsigned char rtnh_hops;
    int rtnh_ifindex;
};
RTNL_SA(sizeof(struct rtnexthop) == 8, "rtnexthop");

struct rta_cacheinfo {
    __u32 rta_clntref;
    __u32 rta_lastuse;
    __s32 rta_expires;
    __u32 rta_error;
    __u32 rta_used;
    __u32 rta_id;
    __u32 rta_ts;
    __u32 rta_tsage;
};
RTNL_SA(sizeof(struct rta_cacheinfo) == 32, "rta_cacheinfo");

/* The link-kind nest of link messages. */
enum {
    IFLA_INFO_UNSPEC,
    IFLA_INFO_KIND,
    IFLA_INFO_DATA,
    IFLA_INFO_XSTATS,
    IFLA_INFO_SLAVE_KIND,
    IFLA_INFO_SLAVE_DATA,
};
#define IFLA_INFO_MAX IFLA_INFO_SLAVE_DATA
/* Traffic-control messages: the discipline or class a request names. */
struct tcmsg {
    unsigned char tcm_family;
    unsigned char tcm__pad1;
    unsigned short tcm__pad2;
    int tcm_ifindex;
    __u32 tcm_handle;
    __u32 tcm_parent;
    __u32 tcm_info;
};
#ifdef __cplusplus
static_assert(sizeof(struct tcmsg) == 20, "tcmsg");
#endif
#define IFLA_INFO_PORT_KIND IFLA_INFO_SLAVE_KIND  // kind of the master device
#define IFLA_INFO_PORT_DATA IFLA_INFO_SLAVE_DATA  // the master kind's attributes of this port
#define IFLA_MAX IFLA_PHYS_PORT_NAME
#define RTEXT_FILTER_VF 1

/* Bridge-port messages (family 7): inside IFLA_AF_SPEC, which database a
 * request is for and the port's forwarding mode; inside IFLA_PROTINFO, one
 * u8 per port setting. */
enum {
    IFLA_BRIDGE_FLAGS,
    IFLA_BRIDGE_MODE,
};
#define BRIDGE_FLAGS_MASTER 1
#define BRIDGE_FLAGS_SELF 2
#define BRIDGE_MODE_VEB 0
#define BRIDGE_MODE_VEPA 1
#define BRIDGE_MODE_UNDEF 0xFFFF

enum {
    IFLA_BRPORT_UNSPEC,
    IFLA_BRPORT_STATE,
    IFLA_BRPORT_PRIORITY,
    IFLA_BRPORT_COST,
    IFLA_BRPORT_MODE,
    IFLA_BRPORT_GUARD,
    IFLA_BRPORT_PROTECT,
    IFLA_BRPORT_FAST_LEAVE,
    IFLA_BRPORT_LEARNING,
    IFLA_BRPORT_UNICAST_FLOOD,
    IFLA_BRPORT_PROXYARP,
    IFLA_BRPORT_LEARNING_SYNC,
};

/* Device map of a link: its bus resources as the driver sees them. */
struct ifmap {
    unsigned long mem_start;
    unsigned long mem_end;
    unsigned short base_addr;
    unsigned char irq;
    unsigned char dma;
    unsigned char port;
};
RTNL_SA(sizeof(struct ifmap) == 16, "ifmap");
