/* TCP at the user boundary: the TCP-level socket option numbers, the
 * connection-information record they return, and the socket ioctls of a
 * stream socket. */
#pragma once

#include <uapi/asm/types.h>

#define SOL_TCP 6

#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_THIN_LINEAR_TIMEOUTS 16
#define TCP_THIN_DUPACK 17
#define TCP_USER_TIMEOUT 18
#define TCP_REPAIR 19
#define TCP_REPAIR_QUEUE 20
#define TCP_QUEUE_SEQ 21
#define TCP_REPAIR_OPTIONS 22
#define TCP_FASTOPEN 23
#define TCP_TIMESTAMP 24
#define TCP_NOTSENT_LOWAT 25
#define TCP_CC_INFO 26

/* One option a connection restored in repair mode had agreed with its
 * peer (TCP_REPAIR_OPTIONS takes an array of them): the option's kind
 * (2 MSS, 3 window scale, 4 SACK permitted, 8 timestamps) and value. */
struct tcp_repair_opt {
    __u32 opt_code;
    __u32 opt_val;
};

#define TCPI_OPT_TIMESTAMPS 0x01
#define TCPI_OPT_SACK 0x02
#define TCPI_OPT_WSCALE 0x04
#define TCPI_OPT_ECN 0x08
#define TCPI_OPT_ECN_SEEN 0x10
#define TCPI_OPT_SYN_DATA 0x20

/* The connection-information record (host byte order). */
struct tcp_conn_info {
    __u8 tcpi_state;
    __u8 tcpi_ca_state;
    __u8 tcpi_retransmits;
    __u8 tcpi_probes;
    __u8 tcpi_backoff;
    __u8 tcpi_options;
    __u8 tcpi_wscale;  // low 4 bits send scale, high 4 bits receive scale
    __u8 tcpi_pad;
    __u32 tcpi_rto;  // microseconds
    __u32 tcpi_ato;
    __u32 tcpi_snd_mss;
    __u32 tcpi_rcv_mss;
    __u32 tcpi_unacked;
    __u32 tcpi_sacked;
    __u32 tcpi_lost;
    __u32 tcpi_retrans;
    __u32 tcpi_fackets;
    __u32 tcpi_last_data_sent;  // milliseconds ago
    __u32 tcpi_last_ack_sent;
    __u32 tcpi_last_data_recv;
    __u32 tcpi_last_ack_recv;
    __u32 tcpi_pmtu;
    __u32 tcpi_rcv_ssthresh;
    __u32 tcpi_rtt;
    __u32 tcpi_rttvar;
    __u32 tcpi_snd_ssthresh;
    __u32 tcpi_snd_cwnd;
    __u32 tcpi_advmss;
    __u32 tcpi_reordering;
    __u32 tcpi_rcv_rtt;
    __u32 tcpi_rcv_space;
    __u32 tcpi_total_retrans;
    __u64 tcpi_pacing_rate __attribute__((aligned(4)));
    __u64 tcpi_max_pacing_rate __attribute__((aligned(4)));
    __u64 tcpi_bytes_acked __attribute__((aligned(4)));
    __u64 tcpi_bytes_received __attribute__((aligned(4)));
};
#ifdef __cplusplus
static_assert(sizeof(struct tcp_conn_info) == 136);
static_assert(__builtin_offsetof(struct tcp_conn_info, tcpi_rto) == 8);
static_assert(__builtin_offsetof(struct tcp_conn_info, tcpi_last_data_sent) == 44);
static_assert(__builtin_offsetof(struct tcp_conn_info, tcpi_pmtu) == 60);
static_assert(__builtin_offsetof(struct tcp_conn_info, tcpi_total_retrans) == 100);
static_assert(__builtin_offsetof(struct tcp_conn_info, tcpi_pacing_rate) == 104);
static_assert(__builtin_offsetof(struct tcp_conn_info, tcpi_bytes_received) == 128);
#else
_Static_assert(sizeof(struct tcp_conn_info) == 136, "tcp_conn_info");
#endif
