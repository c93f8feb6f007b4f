/* Packet sockets: link-level addresses, auxiliary data and statistics. */
#ifndef _UAPI_ASM_IF_PACKET_H
#define _UAPI_ASM_IF_PACKET_H

#include <uapi/asm/types.h>

#define SOCK_PACKET 10
#define SOL_PACKET 263

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

#define PACKET_STATISTICS 6
#define PACKET_AUXDATA 8

__uapi_begin

struct sockaddr_ll {
    unsigned short sll_family;
    __u16 sll_protocol; /* network order */
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};
__uapi_size(struct sockaddr_ll, 20);
__uapi_off(struct sockaddr_ll, sll_ifindex, 4);
__uapi_off(struct sockaddr_ll, sll_addr, 12);

struct sockaddr_pkt {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    __u16 spkt_protocol;
};
__uapi_size(struct sockaddr_pkt, 18);

struct tpacket_stats {
    unsigned int tp_packets;
    unsigned int tp_drops;
};
__uapi_size(struct tpacket_stats, 8);

struct tpacket_auxdata {
    __u32 tp_status;
    __u32 tp_len;
    __u32 tp_snaplen;
    __u16 tp_mac;
    __u16 tp_net;
    __u16 tp_vlan_tci;
    __u16 tp_vlan_tpid;
};
__uapi_size(struct tpacket_auxdata, 20);

__uapi_end

#endif
