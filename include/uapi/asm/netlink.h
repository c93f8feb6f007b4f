/* Netlink: protocols, message flags and types, error replies, generic
 * netlink and socket diagnostics records (o32 layout). */
#ifndef _UAPI_ASM_NETLINK_H
#define _UAPI_ASM_NETLINK_H

#include <uapi/asm/types.h>
#include <uapi/asm/rtnetlink.h>

#define NETLINK_ROUTE 0
#define NETLINK_USERSOCK 2
#define NETLINK_SOCK_DIAG 4
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define MAX_LINKS 32

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
#define NLM_F_DUMP_INTR 0x10
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)nlh) + NLMSG_LENGTH(0)))
#define NLMSG_NEXT(nlh, len) \
    ((len) -= NLMSG_ALIGN((nlh)->nlmsg_len), (struct nlmsghdr *)(((char *)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
#define NLMSG_OK(nlh, len) \
    ((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && (nlh)->nlmsg_len <= (len))

/* Socket options at SOL_NETLINK. */
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5
#define NETLINK_LISTEN_ALL_NSID 8
#define NETLINK_LIST_MEMBERSHIPS 9
#define NETLINK_CAP_ACK 10

#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19

#define GENL_ID_CTRL NLMSG_MIN_TYPE
#define GENL_HDRLEN 4
#define GENL_NAMSIZ 16
#define CTRL_CMD_NEWFAMILY 1
#define CTRL_CMD_DELFAMILY 2
#define CTRL_CMD_GETFAMILY 3
#define CTRL_CMD_NEWMCAST_GRP 7
#define CTRL_CMD_DELMCAST_GRP 8
#define CTRL_ATTR_FAMILY_ID 1
#define CTRL_ATTR_FAMILY_NAME 2
#define CTRL_ATTR_VERSION 3
#define CTRL_ATTR_HDRSIZE 4
#define CTRL_ATTR_MAXATTR 5
#define CTRL_ATTR_OPS 6
#define CTRL_ATTR_MCAST_GROUPS 7
#define CTRL_ATTR_OP_ID 1
#define CTRL_ATTR_OP_FLAGS 2
#define CTRL_ATTR_MCAST_GRP_NAME 1
#define CTRL_ATTR_MCAST_GRP_ID 2

#define SOCK_DIAG_BY_FAMILY 20
#define UNIX_DIAG_NAME 0
#define UNIX_DIAG_VFS 1
#define UNIX_DIAG_PEER 2
#define UNIX_DIAG_ICONS 3
#define UNIX_DIAG_RQLEN 4
#define UNIX_DIAG_MEMINFO 5
#define UNIX_DIAG_SHUTDOWN 6
#define UDIAG_SHOW_NAME 0x1
#define UDIAG_SHOW_VFS 0x2
#define UDIAG_SHOW_PEER 0x4
#define UDIAG_SHOW_ICONS 0x8
#define UDIAG_SHOW_RQLEN 0x10
#define UDIAG_SHOW_MEMINFO 0x20

#ifndef __ASSEMBLY__
__uapi_begin

#ifndef __KERNEL__
/* The kernel has its own attribute helpers (net/netlink.h), same record. */
struct nlattr {
    __u16 nla_len;
    __u16 nla_type;
};
#endif

struct nlmsgerr {
    int error;
    struct nlmsghdr msg;
};
__uapi_size(struct nlmsgerr, 20);

struct genlmsghdr {
    __u8 cmd;
    __u8 version;
    __u16 reserved;
};
__uapi_size(struct genlmsghdr, 4);

struct sock_diag_req {
    __u8 sdiag_family;
    __u8 sdiag_protocol;
};
__uapi_size(struct sock_diag_req, 2);

struct unix_diag_req {
    __u8 sdiag_family;
    __u8 sdiag_protocol;
    __u16 pad;
    __u32 udiag_states;
    __u32 udiag_ino;
    __u32 udiag_show;
    __u32 udiag_cookie[2];
};
__uapi_size(struct unix_diag_req, 24);

struct unix_diag_msg {
    __u8 udiag_family;
    __u8 udiag_type;
    __u8 udiag_state;
    __u8 pad;
    __u32 udiag_ino;
    __u32 udiag_cookie[2];
};
__uapi_size(struct unix_diag_msg, 16);

struct unix_diag_rqlen {
    __u32 udiag_rqueue;
    __u32 udiag_wqueue;
};
__uapi_size(struct unix_diag_rqlen, 8);

/* Diagnostics of netlink sockets (family 16). */
struct netlink_diag_req {
    __u8 sdiag_family;
    __u8 sdiag_protocol; /* NDIAG_PROTO_ALL for every protocol */
    __u16 pad;
    __u32 ndiag_ino;
    __u32 ndiag_show;
    __u32 ndiag_cookie[2];
};
__uapi_size(struct netlink_diag_req, 20);

struct netlink_diag_msg {
    __u8 ndiag_family;
    __u8 ndiag_type;
    __u8 ndiag_protocol;
    __u8 ndiag_state;
    __u32 ndiag_portid;
    __u32 ndiag_dst_portid;
    __u32 ndiag_dst_group;
    __u32 ndiag_ino;
    __u32 ndiag_cookie[2];
};
__uapi_size(struct netlink_diag_msg, 28);
__uapi_off(struct netlink_diag_msg, ndiag_ino, 16);

#define NDIAG_PROTO_ALL 255
#define NDIAG_SHOW_MEMINFO 0x1
#define NDIAG_SHOW_GROUPS 0x2
#define NDIAG_SHOW_RING_CFG 0x4
#define NETLINK_DIAG_MEMINFO 0
#define NETLINK_DIAG_GROUPS 1

__uapi_end
#endif

#endif
