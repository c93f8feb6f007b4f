/* Neighbour messages of routing netlink, the ARP ioctl request, and the
 * neighbour states they carry. */
#pragma once

#include <uapi/asm/rtnetlink.h>

#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67

#define RTNLGRP_NEIGH 3
#define RTMGRP_NEIGH 4

struct ndmsg {
    __u8 ndm_family;
    __u8 ndm_pad1;
    __u16 ndm_pad2;
    __s32 ndm_ifindex;
    __u16 ndm_state;
    __u8 ndm_flags;
    __u8 ndm_type;
};
RTNL_SA(sizeof(struct ndmsg) == 12, "ndmsg");
RTNL_SA(__builtin_offsetof(struct ndmsg, ndm_state) == 8, "ndm_state");

enum {
    NDA_UNSPEC,
    NDA_DST,
    NDA_LLADDR,
    NDA_CACHEINFO,
    NDA_PROBES,
    NDA_VLAN,
    NDA_PORT,
    NDA_VNI,
    NDA_IFINDEX,
    NDA_MASTER,
    NDA_LINK_NETNSID,
};
#define NDA_MAX NDA_LINK_NETNSID

#define NTF_USE 0x01
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80

struct nda_cacheinfo {
    __u32 ndm_confirmed;
    __u32 ndm_used;
    __u32 ndm_updated;
    __u32 ndm_refcnt;
};
RTNL_SA(sizeof(struct nda_cacheinfo) == 16, "nda_cacheinfo");

struct ndtmsg {
    __u8 ndtm_family;
    __u8 ndtm_pad1;
    __u16 ndtm_pad2;
};
RTNL_SA(sizeof(struct ndtmsg) == 4, "ndtmsg");

enum {
    NDTA_UNSPEC,
    NDTA_NAME,
    NDTA_THRESH1,
    NDTA_THRESH2,
    NDTA_THRESH3,
    NDTA_CONFIG,
    NDTA_PARMS,
    NDTA_STATS,
    NDTA_GC_INTERVAL,
};
#define NDTA_MAX NDTA_GC_INTERVAL

struct ndt_config {
    __u16 ndtc_key_len;
    __u16 ndtc_entry_size;
    __u32 ndtc_entries;
    __u32 ndtc_last_flush;
    __u32 ndtc_last_rand;
    __u32 ndtc_hash_rnd;
    __u32 ndtc_hash_mask;
    __u32 ndtc_hash_chain_gc;
    __u32 ndtc_proxy_qlen;
};
RTNL_SA(sizeof(struct ndt_config) == 32, "ndt_config");

struct ndt_stats {
    __u64 ndts_allocs;
    __u64 ndts_destroys;
    __u64 ndts_hash_grows;
    __u64 ndts_res_failed;
    __u64 ndts_lookups;
    __u64 ndts_hits;
    __u64 ndts_rcv_probes_mcast;
    __u64 ndts_rcv_probes_ucast;
    __u64 ndts_periodic_gc_runs;
    __u64 ndts_forced_gc_runs;
};
RTNL_SA(sizeof(struct ndt_stats) == 80, "ndt_stats");

enum {
    NDTPA_UNSPEC,
    NDTPA_IFINDEX,
    NDTPA_REFCNT,
    NDTPA_REACHABLE_TIME,
    NDTPA_BASE_REACHABLE_TIME,
    NDTPA_RETRANS_TIME,
    NDTPA_GC_STALETIME,
    NDTPA_DELAY_PROBE_TIME,
    NDTPA_QUEUE_LEN,
    NDTPA_APP_PROBES,
    NDTPA_UCAST_PROBES,
    NDTPA_MCAST_PROBES,
    NDTPA_ANYCAST_DELAY,
    NDTPA_PROXY_DELAY,
    NDTPA_PROXY_QLEN,
    NDTPA_LOCKTIME,
    NDTPA_QUEUE_LENBYTES,
    NDTPA_MCAST_REPROBES,
};
#define NDTPA_MAX NDTPA_MCAST_REPROBES

/* The ARP ioctl request (SIOCSARP, SIOCGARP, SIOCDARP): three socket
 * addresses of 16 bytes, the flags and the device name. */
struct arpreq_sockaddr {
    __u16 sa_family;
    unsigned char sa_data[14];
};
struct arpreq {
    struct arpreq_sockaddr arp_pa;
    struct arpreq_sockaddr arp_ha;
    int arp_flags;
    struct arpreq_sockaddr arp_netmask;
    char arp_dev[16];
};
RTNL_SA(sizeof(struct arpreq) == 68, "arpreq");
RTNL_SA(__builtin_offsetof(struct arpreq, arp_flags) == 32, "arp_flags");
RTNL_SA(__builtin_offsetof(struct arpreq, arp_dev) == 52, "arp_dev");

#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955

#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_USETRAILERS 0x10
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40

#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2
