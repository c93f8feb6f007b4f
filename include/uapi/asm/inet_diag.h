/* Socket diagnostics of IPv4/IPv6 connection sockets: the request, the
 * socket identity, the reply and its attributes, and the filter program's
 * operations. */
#pragma once

#include <uapi/asm/types.h>

struct inet_diag_sockid {
    __u16 idiag_sport;  // network order
    __u16 idiag_dport;
    __u32 idiag_src[4];
    __u32 idiag_dst[4];
    __u32 idiag_if;
    __u32 idiag_cookie[2];
};
__uapi_size(struct inet_diag_sockid, 48);

struct inet_diag_req_v2 {
    __u8 sdiag_family;
    __u8 sdiag_protocol;
    __u8 idiag_ext;
    __u8 pad;
    __u32 idiag_states;
    struct inet_diag_sockid id;
};
__uapi_size(struct inet_diag_req_v2, 56);

struct inet_diag_req {
    __u8 idiag_family;
    __u8 idiag_src_len;
    __u8 idiag_dst_len;
    __u8 idiag_ext;
    struct inet_diag_sockid id;
    __u32 idiag_states;
    __u32 idiag_dbs;
};
__uapi_size(struct inet_diag_req, 60);

struct inet_diag_msg {
    __u8 idiag_family;
    __u8 idiag_state;
    __u8 idiag_timer;
    __u8 idiag_retrans;
    struct inet_diag_sockid id;
    __u32 idiag_expires;
    __u32 idiag_rqueue;
    __u32 idiag_wqueue;
    __u32 idiag_uid;
    __u32 idiag_inode;
};
__uapi_size(struct inet_diag_msg, 72);

struct inet_diag_meminfo {
    __u32 idiag_rmem;
    __u32 idiag_wmem;
    __u32 idiag_fmem;
    __u32 idiag_tmem;
};

struct inet_diag_bc_op {
    __u8 code;
    __u8 yes;
    __u16 no;
};
__uapi_size(struct inet_diag_bc_op, 4);

struct inet_diag_hostcond {
    __u8 family;
    __u8 prefix_len;
    int port;
    __u32 addr[0];
};

#define TCPDIAG_GETSOCK 18
#define DCCPDIAG_GETSOCK 19
#define INET_DIAG_REQ_BYTECODE 1

enum {
    INET_DIAG_BC_NOP,
    INET_DIAG_BC_JMP,
    INET_DIAG_BC_S_GE,
    INET_DIAG_BC_S_LE,
    INET_DIAG_BC_D_GE,
    INET_DIAG_BC_D_LE,
    INET_DIAG_BC_AUTO,
    INET_DIAG_BC_S_COND,
    INET_DIAG_BC_D_COND,
};

enum {
    INET_DIAG_NONE,
    INET_DIAG_MEMINFO,
    INET_DIAG_INFO,
    INET_DIAG_VEGASINFO,
    INET_DIAG_CONG,
    INET_DIAG_TOS,
    INET_DIAG_TCLASS,
    INET_DIAG_SKMEMINFO,
    INET_DIAG_SHUTDOWN,
};
