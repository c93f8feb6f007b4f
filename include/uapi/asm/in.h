/* IPv4 as user space sees it: addresses, protocol numbers, socket options
 * of level 0, the extended error record of the error queue, the interface
 * request and the legacy route record of the configuration ioctls. */
#ifndef _UAPI_ASM_IN_H
#define _UAPI_ASM_IN_H

#include <uapi/asm/socket.h>

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_COMP 108
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255
#define IPPROTO_MAX 256

#define SOL_IP 0
#define SOL_UDP 17
#define SOL_UDPLITE 136

/* level-0 options */
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ROUTER_ALERT 5
#define IP_PKTOPTIONS 9
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
#define IP_PASSSEC 18
#define IP_TRANSPARENT 19
#define IP_RECVORIGDSTADDR 20
#define IP_ORIGDSTADDR IP_RECVORIGDSTADDR
#define IP_MINTTL 21
#define IP_NODEFRAG 22
#define IP_CHECKSUM 23
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_ALL 49
#define IP_UNICAST_IF 50

/* raw sockets (level 255): ICMP types an ICMP raw socket drops */
#define SOL_RAW 255
#define ICMP_FILTER 1

#define SOL_IPV6 41
#define IPV6_PKTINFO 50

#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3
#define IP_PMTUDISC_INTERFACE 4
#define IP_PMTUDISC_OMIT 5

/* UDP-Lite checksum coverage options (level 136) */
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#define UDP_CORK 1
#define UDP_ENCAP 100
#define UDP_NO_CHECK6_TX 101 /* zero checksums sent over IPv6 */
#define UDP_NO_CHECK6_RX 102 /* zero checksums taken over IPv6 */

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_LOOPBACK 0x7f000001u

#ifndef __ASSEMBLY__
__uapi_begin

struct in_addr {
    __u32 s_addr; /* network order */
};
__uapi_size(struct in_addr, 4);

struct sockaddr_in {
    sa_family_t sin_family;
    __u16 sin_port; /* network order */
    struct in_addr sin_addr;
    unsigned char __pad[8];
};
__uapi_size(struct sockaddr_in, 16);
__uapi_off(struct sockaddr_in, sin_addr, 4);

struct in_pktinfo {
    int ipi_ifindex;
    struct in_addr ipi_spec_dst;
    struct in_addr ipi_addr;
};
__uapi_size(struct in_pktinfo, 12);

/* what the error queue gives back with IP_RECVERR */
#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_TIMESTAMPING 4
struct sock_extended_err {
    __u32 ee_errno;
    __u8 ee_origin;
    __u8 ee_type;
    __u8 ee_code;
    __u8 ee_pad;
    __u32 ee_info;
    __u32 ee_data;
};
__uapi_size(struct sock_extended_err, 16);

/* interface requests of the address ioctls */
#define IFNAMSIZ_ 16
struct ifreq {
    char ifr_name[IFNAMSIZ_];
    union {
        struct sockaddr ifru_addr;
        short ifru_flags;
        int ifru_ivalue;
        char ifru_slave[IFNAMSIZ_];
        char ifru_newname[IFNAMSIZ_];
        void *ifru_data;
        struct {
            unsigned long mem_start, mem_end;
            unsigned short base_addr;
            unsigned char irq, dma, port;
        } ifru_map;
    } ifr_ifru;
};
__uapi_size(struct ifreq, 32);
#define ifr_addr ifr_ifru.ifru_addr
#define ifr_dstaddr ifr_ifru.ifru_addr
#define ifr_broadaddr ifr_ifru.ifru_addr
#define ifr_netmask ifr_ifru.ifru_addr
#define ifr_flags ifr_ifru.ifru_flags
#define ifr_mtu ifr_ifru.ifru_ivalue
#define ifr_hwaddr ifr_ifru.ifru_addr
#define ifr_ifindex ifr_ifru.ifru_ivalue
#define ifr_metric ifr_ifru.ifru_ivalue
#define ifr_qlen ifr_ifru.ifru_ivalue
#define ifr_newname ifr_ifru.ifru_newname
#define ifr_data ifr_ifru.ifru_data
#define ifr_map ifr_ifru.ifru_map

struct ifconf {
    int ifc_len;
    union {
        char *ifcu_buf;
        struct ifreq *ifcu_req;
    } ifc_ifcu;
};
__uapi_size(struct ifconf, 8);

/* the legacy route record of SIOCADDRT / SIOCDELRT */
struct rtentry {
    unsigned long rt_pad1;
    struct sockaddr rt_dst;
    struct sockaddr rt_gateway;
    struct sockaddr rt_genmask;
    unsigned short rt_flags;
    short rt_pad2;
    unsigned long rt_pad3;
    void *rt_pad4;
    short rt_metric;
    char *rt_dev;
    unsigned long rt_mtu;
    unsigned long rt_window;
    unsigned short rt_irtt;
};
__uapi_size(struct rtentry, 84);
__uapi_off(struct rtentry, rt_flags, 52);
__uapi_off(struct rtentry, rt_metric, 64);
__uapi_off(struct rtentry, rt_dev, 68);

#define RTF_UP 0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST 0x0004
#define RTF_REINSTATE 0x0008
#define RTF_DYNAMIC 0x0010
#define RTF_MODIFIED 0x0020
#define RTF_MTU 0x0040
#define RTF_WINDOW 0x0080
#define RTF_IRTT 0x0100
#define RTF_REJECT 0x0200

__uapi_end
#endif

#define SIOCADDRT 0x890B
#define SIOCDELRT 0x890C
#define SIOCRTMSG 0x890D
#define SIOCGSTAMP 0x8906   /* last receive time, seconds and microseconds */
#define SIOCGSTAMPNS 0x8907 /* the same in seconds and nanoseconds */
#define SIOCGIFNAME 0x8910
#define SIOCGIFCONF 0x8912
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFADDR 0x8915
#define SIOCSIFADDR 0x8916
#define SIOCGIFDSTADDR 0x8917
#define SIOCSIFDSTADDR 0x8918
#define SIOCGIFBRDADDR 0x8919
#define SIOCSIFBRDADDR 0x891a
#define SIOCGIFNETMASK 0x891b
#define SIOCSIFNETMASK 0x891c
#define SIOCSIFPFLAGS 0x8934
#define SIOCGIFPFLAGS 0x8935
#define SIOCSIFMTU 0x8922
#define SIOCGIFINDEX 0x8933
#define SIOCSIFLINK 0x8911
#define SIOCGIFMETRIC 0x891d
#define SIOCSIFMETRIC 0x891e
#define SIOCGIFMEM 0x891f
#define SIOCSIFMEM 0x8920
#define SIOCGIFMTU 0x8921
#define SIOCSIFNAME 0x8923
#define SIOCSIFHWADDR 0x8924
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFSLAVE 0x8929
#define SIOCSIFSLAVE 0x8930
#define SIOCADDMULTI 0x8931
#define SIOCDELMULTI 0x8932
#define SIOCSIFHWBROADCAST 0x8937
#define SIOCGIFTXQLEN 0x8942
#define SIOCSIFTXQLEN 0x8943
#define SIOCGMIIPHY 0x8947
#define SIOCGMIIREG 0x8948
#define SIOCSMIIREG 0x8949
#define SIOCWANDEV 0x894a
#define SIOCGIFMAP 0x8970
#define SIOCSIFMAP 0x8971
#define SIOCBONDENSLAVE 0x8990
#define SIOCBONDRELEASE 0x8991
#define SIOCBONDSETHWADDR 0x8992
#define SIOCBONDSLAVEINFOQUERY 0x8993
#define SIOCBONDINFOQUERY 0x8994
#define SIOCBONDCHANGEACTIVE 0x8995
#define SIOCBRADDIF 0x89a2
#define SIOCBRDELIF 0x89a3
#define SIOCSHWTSTAMP 0x89b0
#define SIOCGHWTSTAMP 0x89b1
#define SIOCDEVPRIVATE 0x89f0

#include <uapi/asm/in_mcast.h>

#endif
