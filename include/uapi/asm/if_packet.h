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

#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define PACKET_LOSS 14
#define PACKET_VNET_HDR 15
#define PACKET_TX_TIMESTAMP 16
#define PACKET_TIMESTAMP 17
#define PACKET_FANOUT 18
#define PACKET_TX_HAS_OFF 19
#define PACKET_QDISC_BYPASS 20

/* fanout modes and flags (the flags sit in the high byte of the mode) */
#define PACKET_FANOUT_HASH 0
#define PACKET_FANOUT_LB 1
#define PACKET_FANOUT_CPU 2
#define PACKET_FANOUT_ROLLOVER 3
#define PACKET_FANOUT_RND 4
#define PACKET_FANOUT_QM 5
#define PACKET_FANOUT_FLAG_ROLLOVER 0x10
#define PACKET_FANOUT_FLAG_DEFRAG 0x80

/* ring formats */
#define TPACKET_V1 0
#define TPACKET_V2 1
#define TPACKET_V3 2
#define TPACKET_ALIGNMENT 16
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))

/* frame status words */
#define TP_STATUS_KERNEL 0
#define TP_STATUS_USER (1 << 0)
#define TP_STATUS_COPY (1 << 1)
#define TP_STATUS_LOSING (1 << 2)
#define TP_STATUS_CSUMNOTREADY (1 << 3)
#define TP_STATUS_VLAN_VALID (1 << 4)
#define TP_STATUS_BLK_TMO (1 << 5)
#define TP_STATUS_VLAN_TPID_VALID (1 << 6)
#define TP_STATUS_CSUM_VALID (1 << 7)
#define TP_STATUS_AVAILABLE 0
#define TP_STATUS_SEND_REQUEST (1 << 0)
#define TP_STATUS_SENDING (1 << 1)
#define TP_STATUS_WRONG_FORMAT (1 << 2)
#define TP_STATUS_TS_SOFTWARE (1 << 29)
#define TP_STATUS_TS_RAW_HARDWARE (1u << 31)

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

/* a membership request (PACKET_ADD_MEMBERSHIP / PACKET_DROP_MEMBERSHIP);
 * up to 40 bytes are read, so mr_address may run on to 32 bytes */
#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3
struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};
__uapi_size(struct packet_mreq, 16);
__uapi_off(struct packet_mreq, mr_alen, 6);
__uapi_off(struct packet_mreq, mr_address, 8);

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

/* The virtual-network header a PACKET_VNET_HDR socket reads and writes in
 * front of each frame (host byte order). */
#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1
#define VIRTIO_NET_HDR_F_DATA_VALID 2
#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80
struct virtio_net_hdr {
    __u8 flags;
    __u8 gso_type;
    __u16 hdr_len;
    __u16 gso_size;
    __u16 csum_start;
    __u16 csum_offset;
};
__uapi_size(struct virtio_net_hdr, 10);

struct tpacket_req {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
};
__uapi_size(struct tpacket_req, 16);

struct tpacket_req3 {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
    unsigned int tp_retire_blk_tov;
    unsigned int tp_sizeof_priv;
    unsigned int tp_feature_req_word;
};
__uapi_size(struct tpacket_req3, 28);

struct tpacket_hdr {
    unsigned long tp_status;
    unsigned int tp_len;
    unsigned int tp_snaplen;
    unsigned short tp_mac;
    unsigned short tp_net;
    unsigned int tp_sec;
    unsigned int tp_usec;
};
__uapi_size(struct tpacket_hdr, 24);

struct tpacket2_hdr {
    __u32 tp_status;
    __u32 tp_len;
    __u32 tp_snaplen;
    __u16 tp_mac;
    __u16 tp_net;
    __u32 tp_sec;
    __u32 tp_nsec;
    __u16 tp_vlan_tci;
    __u16 tp_vlan_tpid;
    __u8 tp_padding[4];
};
__uapi_size(struct tpacket2_hdr, 32);

struct tpacket_stats_v3 {
    unsigned int tp_packets;
    unsigned int tp_drops;
    unsigned int tp_freeze_q_cnt;
};
__uapi_size(struct tpacket_stats_v3, 12);

/* version 3: frames packed 8-byte aligned in blocks */
struct tpacket3_hdr {
    __u32 tp_next_offset;
    __u32 tp_sec;
    __u32 tp_nsec;
    __u32 tp_snaplen;
    __u32 tp_len;
    __u32 tp_status;
    __u16 tp_mac;
    __u16 tp_net;
    __u32 tp_rxhash;
    __u32 tp_vlan_tci;
    __u16 tp_vlan_tpid;
    __u16 tp_pad16;
    __u8 tp_padding[8];
};
__uapi_size(struct tpacket3_hdr, 48);
__uapi_off(struct tpacket3_hdr, tp_status, 20);
__uapi_off(struct tpacket3_hdr, tp_rxhash, 28);
__uapi_off(struct tpacket3_hdr, tp_vlan_tpid, 36);

/* the header at the start of every version-3 block */
struct tpacket_block_desc {
    __u32 version;
    __u32 offset_to_priv;
    __u32 block_status;
    __u32 num_pkts;
    __u32 offset_to_first_pkt;
    __u32 blk_len;
    __u64 seq_num __attribute__((aligned(8)));
    __u32 ts_first_sec;
    __u32 ts_first_nsec;
    __u32 ts_last_sec;
    __u32 ts_last_nsec;
};
__uapi_size(struct tpacket_block_desc, 48);
__uapi_off(struct tpacket_block_desc, seq_num, 24);
__uapi_off(struct tpacket_block_desc, ts_last_sec, 40);

__uapi_end

#endif
