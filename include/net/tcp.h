/* TCP: the wire header, the per-segment control block, the connection
 * sock layers (inet connection sock, TCP sock), pending-connection and
 * time-wait records, the connection hash tables and the entry points the
 * TCP files share. */
#pragma once

#include <net/ip.h>
#include <net/request_sock.h>
#include <uapi/asm/tcp.h>
#include <net/checksum.h>
#include <vexlo/jiffies.h>
#include <vexlo/percpu_counter.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <vexlo/math64.h>
#include <vexlo/fasync.h>
#include <uapi/asm/fcntl.h>
#include <vexlo/timer.h>

struct tcphdr {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);

#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
/* The urgent-data word: the byte in the low 8 bits once it arrived. */
#define TCP_URG_VALID 0x0100
#define TCP_URG_NOTYET 0x0200
#define TCP_URG_READ 0x0400
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80
static inline u8 tcp_flag_byte(const struct tcphdr *th) { return reinterpret_cast<const u8 *>(th)[13]; }

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct tcphdr *>(skb_transport_header(skb));
}

/* TCP states (sk_state); the first four are shared with sock.h. */
enum {
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_FIN_WAIT2 = 5,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_CLOSING = 11,
    TCP_NEW_SYN_RECV = 12,
};
#define TCPF_STATE(s) (1 << (s))

/* Options on the wire. */
#define TCPOPT_NOP 1
#define TCPOPT_EOL 0
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_FASTOPEN 34
#define TCPOPT_EXP 254  // experimental; Fast Open's carries the magic below
#define TCPOPT_FASTOPEN_MAGIC 0xF989
#define TCPOLEN_FASTOPEN_BASE 2
#define TCPOLEN_EXP_FASTOPEN_BASE 4
#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCP_MAX_WSCALE 14
#define TCP_MSS_DEFAULT 536
#define TCP_MIN_MSS 88
#define TCP_MAX_WINDOW 32767
#define MAX_TCP_WINDOW_USER 32767
#define MAX_TCP_HEADER 272
#define MAX_TCP_OPTION_SPACE 40
#define TCP_NUM_SACKS 4

/* Times in ticks (HZ is 1000: one tick is one millisecond). */
#define TCP_TIMEOUT_INIT (1 * HZ)
#define TCP_RTO_MAX (120 * HZ)
#define TCP_RTO_MIN (HZ / 5)
#define TCP_DELACK_MAX (HZ / 5)
#define TCP_DELACK_MIN (HZ / 25)
#define TCP_ATO_MIN (HZ / 25)
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)
#define TCP_KEEPALIVE_INTVL (75 * HZ)
#define TCP_KEEPALIVE_PROBES 9
#define TCP_RESOURCE_PROBE_INTERVAL (HZ / 2)
#define TCP_SYNQ_INTERVAL (HZ / 5)
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_MSL 60
#define TCP_PAWS_WINDOW 1
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_INIT_CWND 10
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127
#define TCP_SYN_RETRIES 6
#define TCP_SYNACK_RETRIES 5
#define TCP_RETR1 3
#define TCP_RETR2 15
#define TCP_ORPHAN_RETRIES 0

/* Sequence arithmetic modulo 2^32. */
static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
#define after(seq2, seq1) before(seq1, seq2)
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

/* Per-segment control block: the first part is the IPv4 layer's. */
struct tcp_skb_cb {
    struct inet_skb_parm header;
    u32 seq;      // starting sequence number
    u32 end_seq;  // seq + FIN + SYN + data length
    u32 when;     // send time (ticks) of a queued segment
    u32 ack_seq;  // acknowledgement of a received segment
    u8 tcp_flags;
    u8 sacked;  // scoreboard bits of a queued segment
    u8 ip_dsfield;
    u8 txstamp_ack;
    u16 tcp_gso_segs;  // segments this buffer is sent as (0: not yet counted)
    u32 when_us;       // send time of a queued segment, scheduler clock in µs
};
#define TCP_SKB_CB(skb) (reinterpret_cast<struct tcp_skb_cb *>(const_cast<char *>(&((skb)->cb[0]))))
static_assert(sizeof(struct tcp_skb_cb) <= 48);
#define TCPCB_SACKED_ACKED 0x01
#define TCPCB_SACKED_RETRANS 0x02
#define TCPCB_LOST 0x04
#define TCPCB_TAGBITS 0x07
#define TCPCB_REPAIRED 0x10
#define TCPCB_EVER_RETRANS 0x80
#define TCPCB_RETRANS (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED)
/* SACK state bits of the received options. */
#define TCP_SACK_SEEN 1
#define TCP_FACK_ENABLED 2
#define TCP_DSACK_SEEN 4
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_BASE_ALIGNED 4
#define TCPOLEN_SACK_PERBLOCK 8
#define TCP_NUM_SACKS 4

/* Options received (parsed from a SYN or kept for a connection). */
struct tcp_options_received {
    long ts_recent_stamp;  // when ts_recent was taken (seconds)
    u32 ts_recent;
    u32 rcv_tsval;
    u32 rcv_tsecr;
    u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4, rcv_wscale : 4;
    u8 num_sacks;
    u16 user_mss;
    u16 mss_clamp;
};

/* A Fast Open cookie: as received in a SYN, as echoed in a SYN-ACK, as a
 * client sends it and as the metrics cache keeps it. */
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
#define TCP_FASTOPEN_COOKIE_SIZE 8  // what this server issues
struct tcp_fastopen_cookie {
    s8 len;  // bytes of val in use; -1 none, 0 a cookie is asked for
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
    bool exp;  // the experimental option form
};

/* "tcp_fastopen" bits. */
#define TFO_CLIENT_ENABLE 1
#define TFO_SERVER_ENABLE 2
#define TFO_CLIENT_NO_COOKIE 4  // a client sends data even without a cookie
#define TFO_SERVER_COOKIE_NOT_REQD 0x200
#define TFO_SERVER_WO_SOCKOPT1 0x400  // listeners use Fast Open with their backlog
#define TFO_SERVER_WO_SOCKOPT2 0x800  // ... with the upper 16 bits as the limit
#define TCP_FASTOPEN_KEY_LENGTH 16
#define TCP_FASTOPEN_LOSS_BACKOFF (60 * HZ)  // after Fast Open SYN losses, doubled per loss
#define TCP_SYN_DATA_MAX 3632  // data a SYN may carry: a page less headers

/* A client's Fast Open send: the cookie to present and the user data the
 * SYN may carry. */
struct msghdr;
struct tcp_fastopen_request {
    struct tcp_fastopen_cookie cookie;
    struct msghdr *data;
    size_t size;
    int copied;  // bytes the SYN carried
};

/* The two ECN bits of the IP header's type of service. */
enum { INET_ECN_NOT_ECT = 0, INET_ECN_ECT_1 = 1, INET_ECN_ECT_0 = 2, INET_ECN_CE = 3, INET_ECN_MASK = 3 };

/* A connection's ECN state (tcp_sock::ecn_flags). */
#define TCP_ECN_OK 1          // agreed with the peer
#define TCP_ECN_QUEUE_CWR 2   // the next new data segment carries CWR
#define TCP_ECN_DEMAND_CWR 4  // our ACKs carry ECE until the peer's CWR
#define TCP_ECN_SEEN 8        // an ECN-capable segment has arrived

struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};

struct request_sock;
struct inet_bind_bucket;
struct task_struct;
struct tcp_congestion_ops;

/* The address-family operations of a connection sock. */
struct inet_connection_sock_af_ops {
    int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi4 *fl);
    void (*send_check)(struct sock *sk, struct sk_buff *skb);
    int (*rebuild_header)(struct sock *sk);
    void (*mtu_reduced)(struct sock *sk);
    void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
    int (*conn_request)(struct sock *sk, struct sk_buff *skb);
    struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst);
    u16 net_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
    int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *optlen);
};

#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_DACK 2
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_EARLY_RETRANS 4
#define ICSK_TIME_LOSS_PROBE 5

#define ICSK_ACK_SCHED 1
#define ICSK_ACK_TIMER 2
#define ICSK_ACK_PUSHED 4
#define ICSK_ACK_PUSHED2 8

/* The connection sock: an inet sock with timers, the accept queue and
 * the congestion state. */
struct inet_connection_sock {
    struct inet_sock icsk_inet;
    struct request_sock_queue icsk_accept_queue;
    struct inet_bind_bucket *icsk_bind_hash;
    unsigned long icsk_timeout;
    struct timer_list icsk_retransmit_timer;
    struct timer_list icsk_delack_timer;
    struct timer_list icsk_keepalive_timer;
    u32 icsk_rto;
    u32 icsk_pmtu_cookie;
    const struct tcp_congestion_ops *icsk_ca_ops;
    const struct inet_connection_sock_af_ops *icsk_af_ops;
    unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
    u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
    u8 icsk_retransmits;
    u8 icsk_pending;
    u8 icsk_backoff;
    u8 icsk_syn_retries;
    u8 icsk_probes_out;
    u16 icsk_ext_hdr_len;
    struct {
        u8 pending;
        u8 quick;
        u8 pingpong;
        u8 blocked;
        u32 ato;
        unsigned long timeout;
        u32 lrcvtime;
        u16 last_seg_size;
        u16 rcv_mss;
    } icsk_ack;
    u32 icsk_user_timeout;
    // Path-MTU search: the MTU range still open, the probe in flight (its
    // MTU, 0 when none) and when the search last started.
    struct {
        int search_high;
        int search_low;
        u32 probe_size : 31, enabled : 1;
        u32 probe_timestamp;
    } icsk_mtup;
    u64 icsk_ca_priv[8];
};
static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
    return reinterpret_cast<struct inet_connection_sock *>(const_cast<struct sock *>(sk));
}
static inline void *inet_csk_ca(const struct sock *sk) { return inet_csk(sk)->icsk_ca_priv; }

/* Small-queue bits of tcp_sock::tsq_flags. */
enum tsq_flags {
    TSQ_THROTTLED = 0,
    TSQ_QUEUED = 1,
    TCP_TSQ_DEFERRED = 2,
    TCP_WRITE_TIMER_DEFERRED = 3,
    TCP_DELACK_TIMER_DEFERRED = 4,
    TCP_MTU_REDUCED_DEFERRED = 5,
};

/* Repair-mode queue selection. */
#define TCP_NO_QUEUE 0
#define TCP_RECV_QUEUE 1
#define TCP_SEND_QUEUE 2

/* Path-MTU search defaults. */
#define TCP_BASE_MSS 1024
#define TCP_PROBE_THRESHOLD 8
#define TCP_PROBE_INTERVAL 600

#define TCP_NAGLE_OFF 1
#define TCP_NAGLE_CORK 2
#define TCP_NAGLE_PUSH 4

enum tcp_ca_state { TCP_CA_Open = 0, TCP_CA_Disorder = 1, TCP_CA_CWR = 2, TCP_CA_Recovery = 3, TCP_CA_Loss = 4 };

struct tcp_sock {
    struct inet_connection_sock inet_conn;
    u16 tcp_header_len;  // bytes of header and options in every segment
    u16 gso_segs;
    u32 pred_flags;
    u32 last_oow_ack_time;  // last reply to an out-of-window segment (rate limit)
    // receive side
    u32 rcv_nxt;
    u32 copied_seq;
    u32 rcv_wup;
    u32 rcv_wnd;
    u32 rcv_ssthresh;
    u32 window_clamp;
    u64 bytes_received;
    u32 segs_in;
    u32 segs_out;
    struct {
        u32 rtt;
        u32 seq;
        u32 time;
    } rcv_rtt_est;
    struct {
        int space;
        u32 seq;
        u32 time;
    } rcvq_space;
    struct sk_buff_head out_of_order_queue;
    // send side
    u32 snd_una;
    u32 snd_nxt;
    u32 snd_sml;
    u32 write_seq;
    u32 pushed_seq;
    u32 snd_wl1;
    u32 snd_wnd;
    u32 max_window;
    u32 mss_cache;
    u16 advmss;
    u32 packets_out;
    u32 retrans_out;
    u32 lost_out;
    u32 sacked_out;
    u32 fackets_out;
    u32 total_retrans;
    u64 bytes_acked;
    u32 lsndtime;
    u32 rcv_tstamp;  // time of the last ACK received
    u32 retrans_stamp;
    u32 undo_marker;
    int undo_retrans;
    u32 high_seq;
    u32 prior_ssthresh;
    u32 prior_cwnd;
    u32 prr_delivered;
    u32 prr_out;
    u32 reordering;
    struct sk_buff *send_head;  // first segment not yet sent
    // RTT
    u32 srtt_us;
    u32 mdev_us;
    u32 mdev_max_us;
    u32 rttvar_us;
    u32 rtt_seq;
    // congestion window
    u32 snd_ssthresh;
    u32 snd_cwnd;
    u32 snd_cwnd_cnt;
    u32 snd_cwnd_clamp;
    u32 snd_cwnd_used;
    u32 snd_cwnd_stamp;
    // options
    struct tcp_options_received rx_opt;
    struct tcp_sack_block duplicate_sack[1];
    struct tcp_sack_block selective_acks[4];
    struct tcp_sack_block recv_sack_cache[4];
    u32 tsoffset;
    // user options
    u8 nonagle : 4, thin_lto : 1, thin_dupack : 1, repair : 1, do_early_retrans : 1;
    u8 repair_queue;
    u8 keepalive_probes;
    u8 syn_data_acked : 1, is_cwnd_limited : 1;
    u8 syn_fastopen : 1,      // our SYN carried a Fast Open option
        syn_fastopen_exp : 1,  // in the experimental form
        syn_data : 1;          // and data
    u8 ecn_flags;  // TCP_ECN_*
    u32 keepalive_time;
    u32 keepalive_intvl;
    int linger2;
    u32 notsent_lowat;
    // the reader
    u16 urg_data;
    u32 urg_seq;
    u32 snd_up;
    u32 rcv_mss_est;
    struct sk_buff_head prequeue;
    struct task_struct *ucopy_task;  // the reader sleeping in receive, if any
    struct msghdr *ucopy_msg;        // its message, for copies straight into it
    int ucopy_len;
    int ucopy_memory;
    struct tcp_fastopen_request *fastopen_req;
    struct request_sock *fastopen_rsk;
    // SACK scoreboard
    struct sk_buff *highest_sack;  // buffer after the highest SACKed one (NULL: the last was)
    u32 lost_retrans_low;          // lowest SND.NXT of retransmissions in flight
    u32 max_reordering_seen;
    u8 frto : 1;
    u8 fack_ok : 1;  // forward acknowledgement counts holes as lost
    // retransmission walk
    struct sk_buff *retransmit_skb_hint;  // where the last walk stopped
    struct sk_buff *lost_skb_hint;
    int lost_cnt_hint;
    u32 retransmit_high;  // lost segments below this are resent
    u32 tlp_high_seq;     // SND.NXT when a loss probe was resent (0: none)
    // window validation
    u32 max_packets_out;
    u32 max_packets_seq;
    // the in-flight path-MTU probe
    struct {
        u32 probe_seq_start;
        u32 probe_seq_end;
    } mtu_probe;
    // small-queue limit: TSQ_* bits, and the link on the per-processor list
    unsigned long tsq_flags;
    struct list_head tsq_node;
    u32 mtu_info;  // next-hop MTU of the last fragmentation-needed error
};
static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
    return reinterpret_cast<struct tcp_sock *>(const_cast<struct sock *>(sk));
}

struct inet_bind_bucket;
struct inet_timewait_death_row;

/* A connection's remnant in TIME-WAIT or FIN-WAIT-2 once the full sock is
 * gone: just enough to keep the four-tuple and the port taken. Its common
 * part sits in the same established chains as full socks. */
struct inet_timewait_sock {
    struct sock_common __tw_common;
#define tw_addrpair __tw_common.skc_addrpair
#define tw_daddr __tw_common.skc_daddr
#define tw_rcv_saddr __tw_common.skc_rcv_saddr
#define tw_hash __tw_common.skc_hash
#define tw_portpair __tw_common.skc_portpair
#define tw_dport __tw_common.skc_dport
#define tw_num __tw_common.skc_num
#define tw_family __tw_common.skc_family
#define tw_state __tw_common.skc_state
#define tw_reuse __tw_common.skc_reuse
#define tw_ipv6only __tw_common.skc_ipv6only
#define tw_bound_dev_if __tw_common.skc_bound_dev_if
#define tw_bind_node __tw_common.skc_bind_node
#define tw_prot __tw_common.skc_prot
#define tw_net __tw_common.skc_net
#define tw_cookie __tw_common.skc_cookie
#define tw_node __tw_common.skc_nulls_node
#define tw_refcnt __tw_common.skc_refcnt
    int tw_timeout;
    volatile unsigned char tw_substate;  // TCP_TIME_WAIT or TCP_FIN_WAIT2
    unsigned char tw_rcv_wscale;
    u16 tw_sport;  // network order
    u32 tw_kill : 1,  // the last timeout scheduled was 4 s or less
        tw_transparent : 1, tw_flowlabel : 20, tw_tos : 8;
    struct timer_list tw_timer;
    struct inet_bind_bucket *tw_tb;  // null once unhooked
    struct inet_timewait_death_row *tw_dr;
};
static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
    return reinterpret_cast<struct inet_timewait_sock *>(const_cast<struct sock *>(sk));
}

/* TCP's part of a remnant. */
struct tcp_timewait_sock {
    struct inet_timewait_sock tw_sk;
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;  // unscaled, as open when the remnant was made
    u32 tw_ts_offset;
    u32 tw_ts_recent;
    u32 tw_last_oow_ack_time;
    long tw_ts_recent_stamp;  // seconds; 0: no timestamps
};
static inline struct tcp_timewait_sock *tcp_twsk(const void *tw)
{
    return static_cast<struct tcp_timewait_sock *>(const_cast<void *>(tw));
}

/* A local port in use: its owners (full socks and remnants), and whether
 * they all allow sharing it. */
struct inet_bind_bucket {
    unsigned short port;     // host order
    signed char fastreuse;      // -1: made by the connect search
    signed char fastreuseport;  // -1: made by the connect search
    kuid_t fastuid;
    int num_owners;  // full socks bound through inet_bind_hash
    struct hlist_node node;
    struct hlist_head owners;
    struct net *ib_net;
};

struct inet_bind_hashbucket {
    spinlock_t lock;
    struct hlist_head chain;
};

struct inet_ehash_bucket {
    struct hlist_nulls_head chain;
};

#define INET_LHTABLE_SIZE 32
/* Listening chains end in i + 2^29, so their markers never equal an
 * established chain's. */
#define LISTENING_NULLS_BASE (1U << 29)
struct inet_listen_hashbucket {
    spinlock_t lock;
    struct hlist_nulls_head head;
};

struct kmem_cache;
struct inet_hashinfo {
    struct inet_ehash_bucket *ehash;
    spinlock_t *ehash_locks;
    unsigned int ehash_mask;
    unsigned int ehash_locks_mask;
    struct inet_bind_hashbucket *bhash;
    unsigned int bhash_size;
    struct kmem_cache *bind_bucket_cachep;
    struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
    atomic_t bsockets;  // full socks holding a bind-bucket entry
};

/* The protocol's time-wait bookkeeping. */
struct inet_timewait_death_row {
    atomic_t tw_count;  // remnants armed and not yet killed
    struct inet_hashinfo *hashinfo;
    int sysctl_tw_recycle;
    int sysctl_max_tw_buckets;
};

/* Congestion control. */
#define TCP_CA_NAME_MAX 16
enum tcp_ca_event {
    CA_EVENT_TX_START,
    CA_EVENT_CWND_RESTART,
    CA_EVENT_COMPLETE_CWR,
    CA_EVENT_LOSS,
    CA_EVENT_ECN_NO_CE,
    CA_EVENT_ECN_IS_CE,
    CA_EVENT_DELAYED_ACK,
    CA_EVENT_NON_DELAYED_ACK,
};
struct tcp_congestion_ops {
    struct list_head list;
    u32 key;
    u32 flags;
    void (*init)(struct sock *sk);
    void (*release)(struct sock *sk);
    u32 (*ssthresh)(struct sock *sk);
    void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
    void (*set_state)(struct sock *sk, u8 new_state);
    void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
    void (*in_ack_event)(struct sock *sk, u32 flags);
    u32 (*undo_cwnd)(struct sock *sk);
    void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);
    size_t (*get_info)(struct sock *sk, u32 ext, int *attr, void *info);
    char name[TCP_CA_NAME_MAX];
    struct module *owner;
};
/* What an ACK told, for the in_ack_event operation. */
#define CA_ACK_SLOWPATH 0x1
#define CA_ACK_WIN_UPDATE 0x2
#define CA_ACK_ECE 0x4
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_NEEDS_ECN 0x2

/* TCP counters of /proc/net/snmp, by column. */
enum {
    TCP_MIB_NUM = 0,
    TCP_MIB_RTOALGORITHM,
    TCP_MIB_RTOMIN,
    TCP_MIB_RTOMAX,
    TCP_MIB_MAXCONN,
    TCP_MIB_ACTIVEOPENS,
    TCP_MIB_PASSIVEOPENS,
    TCP_MIB_ATTEMPTFAILS,
    TCP_MIB_ESTABRESETS,
    TCP_MIB_CURRESTAB,
    TCP_MIB_INSEGS,
    TCP_MIB_OUTSEGS,
    TCP_MIB_RETRANSSEGS,
    TCP_MIB_INERRS,
    TCP_MIB_OUTRSTS,
    TCP_MIB_CSUMERRORS,
    __TCP_MIB_MAX
};
static_assert(__TCP_MIB_MAX == TCP_MIB_MAX);
/* Extended counters of /proc/net/netstat, by column. */
enum {
    TCPEXT_MIB_NUM = 0,
    TCPEXT_MIB_SYNCOOKIESSENT = 1,
    TCPEXT_MIB_SYNCOOKIESRECV = 2,
    TCPEXT_MIB_SYNCOOKIESFAILED = 3,
    TCPEXT_MIB_EMBRYONICRSTS = 4,
    TCPEXT_MIB_PRUNECALLED = 5,
    TCPEXT_MIB_RCVPRUNED = 6,
    TCPEXT_MIB_OFOPRUNED = 7,
    TCPEXT_MIB_OUTOFWINDOWICMPS = 8,
    TCPEXT_MIB_LOCKDROPPEDICMPS = 9,
    TCPEXT_MIB_ARPFILTER = 10,
    TCPEXT_MIB_TW = 11,
    TCPEXT_MIB_TWRECYCLED = 12,
    TCPEXT_MIB_TWKILLED = 13,
    TCPEXT_MIB_PAWSPASSIVE = 14,
    TCPEXT_MIB_PAWSACTIVE = 15,
    TCPEXT_MIB_PAWSESTAB = 16,
    TCPEXT_MIB_DELAYEDACKS = 17,
    TCPEXT_MIB_DELAYEDACKLOCKED = 18,
    TCPEXT_MIB_DELAYEDACKLOST = 19,
    TCPEXT_MIB_LISTENOVERFLOWS = 20,
    TCPEXT_MIB_LISTENDROPS = 21,
    TCPEXT_MIB_TCPPREQUEUED = 22,
    TCPEXT_MIB_TCPDIRECTCOPYFROMBACKLOG = 23,
    TCPEXT_MIB_TCPDIRECTCOPYFROMPREQUEUE = 24,
    TCPEXT_MIB_TCPPREQUEUEDROPPED = 25,
    TCPEXT_MIB_TCPHPHITS = 26,
    TCPEXT_MIB_TCPHPHITSTOUSER = 27,
    TCPEXT_MIB_TCPPUREACKS = 28,
    TCPEXT_MIB_TCPHPACKS = 29,
    TCPEXT_MIB_TCPRENORECOVERY = 30,
    TCPEXT_MIB_TCPSACKRECOVERY = 31,
    TCPEXT_MIB_TCPSACKRENEGING = 32,
    TCPEXT_MIB_TCPFACKREORDER = 33,
    TCPEXT_MIB_TCPSACKREORDER = 34,
    TCPEXT_MIB_TCPRENOREORDER = 35,
    TCPEXT_MIB_TCPTSREORDER = 36,
    TCPEXT_MIB_TCPFULLUNDO = 37,
    TCPEXT_MIB_TCPPARTIALUNDO = 38,
    TCPEXT_MIB_TCPDSACKUNDO = 39,
    TCPEXT_MIB_TCPLOSSUNDO = 40,
    TCPEXT_MIB_TCPLOSTRETRANSMIT = 41,
    TCPEXT_MIB_TCPRENOFAILURES = 42,
    TCPEXT_MIB_TCPSACKFAILURES = 43,
    TCPEXT_MIB_TCPLOSSFAILURES = 44,
    TCPEXT_MIB_TCPFASTRETRANS = 45,
    TCPEXT_MIB_TCPFORWARDRETRANS = 46,
    TCPEXT_MIB_TCPSLOWSTARTRETRANS = 47,
    TCPEXT_MIB_TCPTIMEOUTS = 48,
    TCPEXT_MIB_TCPLOSSPROBES = 49,
    TCPEXT_MIB_TCPLOSSPROBERECOVERY = 50,
    TCPEXT_MIB_TCPRENORECOVERYFAIL = 51,
    TCPEXT_MIB_TCPSACKRECOVERYFAIL = 52,
    TCPEXT_MIB_TCPSCHEDULERFAILED = 53,
    TCPEXT_MIB_TCPRCVCOLLAPSED = 54,
    TCPEXT_MIB_TCPDSACKOLDSENT = 55,
    TCPEXT_MIB_TCPDSACKOFOSENT = 56,
    TCPEXT_MIB_TCPDSACKRECV = 57,
    TCPEXT_MIB_TCPDSACKOFORECV = 58,
    TCPEXT_MIB_TCPABORTONDATA = 59,
    TCPEXT_MIB_TCPABORTONCLOSE = 60,
    TCPEXT_MIB_TCPABORTONMEMORY = 61,
    TCPEXT_MIB_TCPABORTONTIMEOUT = 62,
    TCPEXT_MIB_TCPABORTONLINGER = 63,
    TCPEXT_MIB_TCPABORTFAILED = 64,
    TCPEXT_MIB_TCPMEMORYPRESSURES = 65,
    TCPEXT_MIB_TCPSACKDISCARD = 66,
    TCPEXT_MIB_TCPDSACKIGNOREDOLD = 67,
    TCPEXT_MIB_TCPDSACKIGNOREDNOUNDO = 68,
    TCPEXT_MIB_TCPSPURIOUSRTOS = 69,
    TCPEXT_MIB_TCPMD5NOTFOUND = 70,
    TCPEXT_MIB_TCPMD5UNEXPECTED = 71,
    TCPEXT_MIB_TCPSACKSHIFTED = 72,
    TCPEXT_MIB_TCPSACKMERGED = 73,
    TCPEXT_MIB_TCPSACKSHIFTFALLBACK = 74,
    TCPEXT_MIB_TCPBACKLOGDROP = 75,
    TCPEXT_MIB_TCPMINTTLDROP = 76,
    TCPEXT_MIB_TCPDEFERACCEPTDROP = 77,
    TCPEXT_MIB_IPREVERSEPATHFILTER = 78,
    TCPEXT_MIB_TCPTIMEWAITOVERFLOW = 79,
    TCPEXT_MIB_TCPREQQFULLDOCOOKIES = 80,
    TCPEXT_MIB_TCPREQQFULLDROP = 81,
    TCPEXT_MIB_TCPRETRANSFAIL = 82,
    TCPEXT_MIB_TCPRCVCOALESCE = 83,
    TCPEXT_MIB_TCPOFOQUEUE = 84,
    TCPEXT_MIB_TCPOFODROP = 85,
    TCPEXT_MIB_TCPOFOMERGE = 86,
    TCPEXT_MIB_TCPCHALLENGEACK = 87,
    TCPEXT_MIB_TCPSYNCHALLENGE = 88,
    TCPEXT_MIB_TCPFASTOPENACTIVE = 89,
    TCPEXT_MIB_TCPFASTOPENACTIVEFAIL = 90,
    TCPEXT_MIB_TCPFASTOPENPASSIVE = 91,
    TCPEXT_MIB_TCPFASTOPENPASSIVEFAIL = 92,
    TCPEXT_MIB_TCPFASTOPENLISTENOVERFLOW = 93,
    TCPEXT_MIB_TCPFASTOPENCOOKIEREQD = 94,
    TCPEXT_MIB_TCPSPURIOUSRTXHOSTQUEUES = 95,
    TCPEXT_MIB_BUSYPOLLRXPACKETS = 96,
    TCPEXT_MIB_TCPAUTOCORKING = 97,
    TCPEXT_MIB_TCPFROMZEROWINDOWADV = 98,
    TCPEXT_MIB_TCPTOZEROWINDOWADV = 99,
    TCPEXT_MIB_TCPWANTZEROWINDOWADV = 100,
    TCPEXT_MIB_TCPSYNRETRANS = 101,
    TCPEXT_MIB_TCPORIGDATASENT = 102,
    TCPEXT_MIB_TCPHYSTARTTRAINDETECT = 103,
    TCPEXT_MIB_TCPHYSTARTTRAINCWND = 104,
    TCPEXT_MIB_TCPHYSTARTDELAYDETECT = 105,
    TCPEXT_MIB_TCPHYSTARTDELAYCWND = 106,
    TCPEXT_MIB_TCPACKSKIPPEDSYNRECV = 107,
    TCPEXT_MIB_TCPACKSKIPPEDPAWS = 108,
    TCPEXT_MIB_TCPACKSKIPPEDSEQ = 109,
    TCPEXT_MIB_TCPACKSKIPPEDFINWAIT2 = 110,
    TCPEXT_MIB_TCPACKSKIPPEDTIMEWAIT = 111,
    TCPEXT_MIB_TCPACKSKIPPEDCHALLENGE = 112,
    __TCPEXT_MIB_MAX = 113
};
static_assert(__TCPEXT_MIB_MAX == NETEXT_MIB_MAX);

__BEGIN_C
extern struct inet_hashinfo tcp_hashinfo;
extern struct proto tcp_prot;
extern const struct inet_connection_sock_af_ops ipv4_specific;
extern struct timewait_sock_ops tcp_timewait_sock_ops;
extern struct request_sock_ops tcp_request_sock_ops;
extern struct tcp_congestion_ops tcp_reno;
extern struct percpu_counter tcp_orphan_count;
extern struct percpu_counter tcp_sockets_allocated;
extern int sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack, sysctl_tcp_fin_timeout,
    sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_probes, sysctl_tcp_keepalive_intvl, sysctl_tcp_syn_retries,
    sysctl_tcp_synack_retries, sysctl_tcp_retries1, sysctl_tcp_retries2, sysctl_tcp_orphan_retries,
    sysctl_tcp_syncookies, sysctl_tcp_reordering, sysctl_tcp_rfc1337, sysctl_tcp_abort_on_overflow,
    sysctl_tcp_max_orphans, sysctl_tcp_max_syn_backlog, sysctl_tcp_tw_reuse, sysctl_tcp_notsent_lowat,
    sysctl_tcp_slow_start_after_idle, sysctl_tcp_early_retrans, sysctl_tcp_thin_dupack, sysctl_tcp_max_reordering,
    sysctl_tcp_dsack, sysctl_tcp_fack, sysctl_tcp_frto, sysctl_tcp_stdurg;
extern int sysctl_tcp_retrans_collapse, sysctl_tcp_app_win, sysctl_tcp_adv_win_scale, sysctl_tcp_moderate_rcvbuf,
    sysctl_tcp_tso_win_divisor, sysctl_tcp_limit_output_bytes, sysctl_tcp_min_tso_segs, sysctl_tcp_autocorking,
    sysctl_tcp_workaround_signed_windows, sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_fastopen;
extern int sysctl_tcp_wmem[3], sysctl_tcp_rmem[3];
extern int tcp_memory_pressure;
extern atomic_long_t tcp_memory_allocated;
extern long sysctl_tcp_mem[3];

/* tcp.cpp */
void tcp_init_sock(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags, int *addr_len);
int tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
void tcp_get_info(struct sock *sk, struct tcp_conn_info *info);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
void tcp_retransmit_timer(struct sock *sk);
void tcp_simple_retransmit(struct sock *sk);
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);
void tcp_update_pacing_rate(struct sock *sk);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);
void tcp_v4_early_demux(struct sk_buff *skb);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
void tcp_req_err(struct sock *sk, struct request_sock *req, u32 seq);
void tcp_prequeue_process(struct sock *sk);
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off);
/* An in-kernel reader: the bytes it still wants and its own data. */
typedef struct {
    size_t written;
    size_t count;
    union {
        char *buf;
        void *data;
    } arg;
    int error;
} read_descriptor_t;
/* Takes up to len bytes at offset of the buffer; returns the bytes used
 * (0 or less stops the reading). */
typedef int (*sk_read_actor_t)(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len);
int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
struct pipe_inode_info;
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                        unsigned int flags);
extern int sysctl_tcp_low_latency;
void tcp_free_fastopen_req(struct tcp_sock *tp);
void tcp_sock_destruct(struct sock *sk);
int fastopen_init_queue(struct sock *sk, int backlog);

/* tcp_fastopen.cpp */
struct rcu_head;
struct tcp_fastopen_context;
extern struct tcp_fastopen_context *tcp_fastopen_ctx;
void tcp_fastopen_init_key_once(bool publish);
int tcp_fastopen_reset_cipher(void *key, unsigned int len);
void tcp_fastopen_ctx_free(struct rcu_head *head);
bool tcp_fastopen_key_get(u8 key[TCP_FASTOPEN_KEY_LENGTH]);
bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                      struct tcp_fastopen_cookie *foc, struct dst_entry *dst);
void tcp_init(void);
/* The metrics cache's start-up: its table and its netlink family. */
void tcp_metrics_init(void);
unsigned int tcp_metrics_hash_size(void);

/* tcp_input.cpp */
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
                       struct tcp_fastopen_cookie *foc);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len);
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_init_buffer_space(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
bool tcp_prune_ofo_queue(struct sock *sk);
void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *head, struct sk_buff *tail, u32 start, u32 end);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_enter_loss(struct sock *sk);
void tcp_clear_retrans(struct tcp_sock *tp);
void tcp_fin(struct sock *sk);
bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen);
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
void tcp_reset(struct sock *sk);
void tcp_set_rto(struct sock *sk);
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una, long *sack_rtt_us);
void tcp_update_reordering(struct sock *sk, const int metric, const int ts);
void tcp_add_reno_sack(struct sock *sk);
void tcp_disable_fack(struct tcp_sock *tp);
void tcp_enter_cwr(struct sock *sk);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
void tcp_resume_early_retransmit(struct sock *sk);

/* tcp_output.cpp */
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
unsigned int tcp_current_mss(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
bool tcp_check_oom(struct sock *sk, int shift);
int tcp_send_synack(struct sock *sk);
int tcp_connect(struct sock *sk);
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
                                struct tcp_fastopen_cookie *foc);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_xmit_retransmit_queue(struct sock *sk);
bool tcp_may_send_now(struct sock *sk);
/* Set only by the test image's loss generator: true drops the segment. */
extern bool (*tcp_xmit_drop_hook)(const struct sock *sk, const struct sk_buff *skb);
void tcp_send_probe0(struct sock *sk);
int tcp_write_wakeup(struct sock *sk);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale, u32 init_rcv_wnd);
u32 __tcp_select_window(struct sock *sk);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
void tcp_cwnd_restart(struct sock *sk, s32 delta);
void tcp_release_cb(struct sock *sk);
void tcp_set_skb_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);
void tcp_wfree(struct sk_buff *skb);
void tcp_tasklet_func(unsigned long data);
void tcp_tasklet_init(void);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
bool tcp_schedule_loss_probe(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
int tcp_rtx_synack(struct sock *sk, struct request_sock *req);
void tcp_send_window_probe(struct sock *sk);
/* tcp.cpp, the send side */
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
unsigned int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
#define MSG_SENDPAGE_NOTLAST 0x20000  // more pages of the same send follow: don't push yet
/* tcp_timer.cpp: the timer work, run at once or by tcp_release_cb */
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);

/* tcp_timer.cpp */
void tcp_init_xmit_timers(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
void tcp_syn_ack_timeout(const struct request_sock *req);
void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when);
void inet_csk_clear_xmit_timer(struct sock *sk, int what);
void inet_csk_clear_xmit_timers(struct sock *sk);
extern const char inet_csk_timer_bug_msg[];
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);

/* tcp_ipv4.cpp */
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_rcv(struct sk_buff *skb);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v4_err(struct sk_buff *skb, u32 info);
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v4_send_check(struct sk_buff *skb, u32 saddr, u32 daddr);
void tcp_v4_send_reset(const struct sock *sk, struct sk_buff *skb);
void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags,
                     u8 tos);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst);
int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi4 *fl, struct request_sock *req,
                       u16 queue_mapping, struct tcp_fastopen_cookie *foc);
void tcp_v4_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void tcp_v4_destroy_sock(struct sock *sk);
int tcp_v4_init_sock(struct sock *sk);
void tcp_v4_init(void);
int tcp4_proc_init(void);
void tcp4_proc_exit(void);

/* tcp_minisocks.cpp */
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
extern int sysctl_tcp_invalid_ratelimit;
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time);
void tcp_time_wait(struct sock *sk, int state, int timeo);
int tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb, const struct tcphdr *th);
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen);
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb);
void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk, const struct dst_entry *dst);
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
void tcp_twsk_destructor(struct sock *sk);

/* tcp_cong.cpp */
void tcp_assign_congestion_control(struct sock *sk);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
int tcp_set_congestion_control(struct sock *sk, const char *name);
int tcp_register_congestion_control(struct tcp_congestion_ops *type);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *type);
struct tcp_congestion_ops *tcp_ca_find(const char *name);
struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
u32 tcp_ca_get_key_by_name(const char *name);
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);
u32 tcp_reno_ssthresh(struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
bool tcp_is_cwnd_limited(const struct sock *sk);

/* inet_hashtables.cpp */
void inet_hashinfo_init(struct inet_hashinfo *h);
u32 sk_ehashfn(const struct sock *sk);
void __inet_hash(struct sock *sk, struct inet_timewait_sock *tw);
void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw);
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *h, u32 saddr, u16 sport, u32 daddr,
                                       u16 hnum, int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *h, u32 saddr, u16 sport, u32 daddr,
                                    u16 hnum, int dif);
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
                        int (*check_established)(struct inet_timewait_death_row *, struct sock *, u16,
                                                 struct inet_timewait_sock **));
int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                             struct inet_timewait_sock **twp);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(struct sock *sk, struct sock *child);
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
                                                 struct inet_bind_hashbucket *head, unsigned short snum);
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum);
void inet_get_local_port_range(struct net *net, int *low, int *high);
void sock_gen_put(struct sock *sk);
void sock_edemux(struct sk_buff *skb);

/* inet_connection_sock.cpp */
int inet_csk_get_port(struct sock *sk, unsigned short snum);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
int inet_csk_listen_start(struct sock *sk, int nr_table_entries);
void inet_csk_listen_stop(struct sock *sk);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_prepare_forced_close(struct sock *sk);
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk, const struct request_sock *req);
void reqsk_timer_handler(unsigned long data);
struct request_sock *inet_reqsk_alloc(struct sock *listener);
int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req);
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit)(unsigned long), void (*delack)(unsigned long),
                               void (*keepalive)(unsigned long));

/* inet_timewait_sock.cpp */
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr, int state);
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm);
void inet_twsk_deschedule(struct inet_timewait_sock *tw);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_free(struct inet_timewait_sock *tw);
int inet_twsk_unhash(struct inet_timewait_sock *tw);
int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *death_row, int family);
void tw_timer_handler(unsigned long data);
static inline void inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
static inline void inet_twsk_reschedule(struct inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }

/* af_inet.cpp (stream) */
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_listen(struct socket *sock, int backlog);
__END_C

__BEGIN_C
extern struct inet_timewait_death_row tcp_death_row;
__END_C

#define TCP_INC_STATS(field) SNMP_INC_STATS(init_net.mib.tcp_statistics, field)
#define TCP_DEC_STATS(field) SNMP_DEC_STATS(init_net.mib.tcp_statistics, field)
#define TCP_ADD_STATS(field, n) SNMP_ADD_STATS(init_net.mib.tcp_statistics, field, n)
#define __TCP_INC_STATS(field) __SNMP_INC_STATS(init_net.mib.tcp_statistics, field)
#define __TCP_DEC_STATS(field) __SNMP_DEC_STATS(init_net.mib.tcp_statistics, field)
#define __TCP_ADD_STATS(field, n) __SNMP_ADD_STATS(init_net.mib.tcp_statistics, field, n)
#define NET_INC_STATS(field) SNMP_INC_STATS(init_net.mib.net_statistics, field)
#define NET_ADD_STATS(field, n) SNMP_ADD_STATS(init_net.mib.net_statistics, field, n)
#define __NET_INC_STATS(field) __SNMP_INC_STATS(init_net.mib.net_statistics, field)
#define __NET_ADD_STATS(field, n) __SNMP_ADD_STATS(init_net.mib.net_statistics, field, n)

static inline u32 tcp_time_stamp_now(void) { return (u32)jiffies; }
#define tcp_time_stamp tcp_time_stamp_now()

__BEGIN_C
u64 local_clock(void);
__END_C

/* A send stamp: the scheduler clock in microseconds, with the jiffies of
 * the same moment (the timestamp option's value). */
struct tcp_mstamp {
    u32 us;
    u32 jiffies;
};
/* ns / 1000, modulo 2^32, without a 64-bit division: 2^32 is
 * 1000 * 4294967 + 296, so each high word folds down in a few rounds. */
static inline u32 tcp_ns_to_us32(u64 ns)
{
    u32 q = 0;
    while (ns >> 32) {
        u32 hi = (u32)(ns >> 32);
        q += hi * 4294967U;
        ns = (u64)hi * 296U + (u32)ns;
    }
    return q + (u32)ns / 1000U;
}
static inline struct tcp_mstamp tcp_mstamp_now(void)
{
    return {tcp_ns_to_us32(local_clock()), tcp_time_stamp};
}
/* Microseconds from t0 to t1. The clock's own difference unless it is not
 * positive or too long for 32 bits (2,147,483 jiffies and more); then the
 * jiffies difference. */
static inline s32 tcp_mstamp_us_delta(struct tcp_mstamp t1, struct tcp_mstamp t0)
{
    s32 delta_us = (s32)(t1.us - t0.us);
    u32 delta_j = t1.jiffies - t0.jiffies;
    if (delta_us <= 0 || delta_j >= 2147483U)
        delta_us = (s32)jiffies_to_usecs(delta_j);
    return delta_us;
}
static inline struct tcp_mstamp tcp_skb_mstamp(const struct sk_buff *skb)
{
    return {TCP_SKB_CB(skb)->when_us, TCP_SKB_CB(skb)->when};
}
/* Stamps a buffer with the send time now. */
static inline void tcp_skb_mstamp_get(struct sk_buff *skb)
{
    struct tcp_mstamp t = tcp_mstamp_now();
    TCP_SKB_CB(skb)->when_us = t.us;
    TCP_SKB_CB(skb)->when = t.jiffies;
}

static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk) { return skb_peek(&sk->sk_write_queue); }
static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk)
{
    return skb_queue_empty(&sk->sk_write_queue) ? nullptr : sk->sk_write_queue.prev;
}
static inline struct sk_buff *tcp_write_queue_next(const struct sock *sk, const struct sk_buff *skb)
{
    return skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
}
static inline struct sk_buff *tcp_send_head(const struct sock *sk) { return tcp_sk(sk)->send_head; }
static inline void tcp_advance_send_head(struct sock *sk, const struct sk_buff *skb)
{
    tcp_sk(sk)->send_head = tcp_write_queue_next(sk, skb);
}
/* Segments a queued buffer is sent as, and the size they are cut to. */
static inline u32 tcp_skb_pcount(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
static inline void tcp_skb_pcount_set(struct sk_buff *skb, u32 segs) { TCP_SKB_CB(skb)->tcp_gso_segs = (u16)segs; }
static inline unsigned int tcp_skb_mss(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }
static inline bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok != 0; }
static inline bool tcp_is_reno(const struct tcp_sock *tp) { return !tcp_is_sack(tp); }
static inline bool tcp_is_fack(const struct tcp_sock *tp) { return (tp->rx_opt.sack_ok & TCP_FACK_ENABLED) != 0; }
static inline bool tcp_urg_mode(const struct tcp_sock *tp) { return tp->snd_up != tp->snd_una; }
/* Where SACKed data ends: SND.UNA with nothing SACKed, SND.NXT when the
 * highest SACKed buffer is the last one queued. */
static inline u32 tcp_highest_sack_seq(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->sacked_out)
        return tp->snd_una;
    if (!tp->highest_sack)
        return tp->snd_nxt;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}
/* A buffer leaves the write queue: the walk hints must not dangle. */
static inline void tcp_clear_retrans_hints_partial(struct tcp_sock *tp) { tp->lost_skb_hint = nullptr; }
static inline void tcp_clear_all_retrans_hints(struct tcp_sock *tp)
{
    tp->lost_skb_hint = nullptr;
    tp->retransmit_skb_hint = nullptr;
}
static inline u32 tcp_packets_in_flight(const struct tcp_sock *tp)
{
    return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}
/* A counted reference on a route that may be going away: none is taken
 * once an uncached route's count reached 0. */
static inline bool tcp_dst_hold_safe(struct dst_entry *dst)
{
    if (dst->flags & DST_NOCACHE)
        return atomic_inc_not_zero(&dst->__refcnt);
    dst_hold(dst);
    return true;
}
/* Early retransmission for a new connection, per "tcp_early_retrans": not
 * with thin-stream duplicate ACKs or a changed reordering degree. */
static inline void tcp_enable_early_retrans(struct tcp_sock *tp)
{
    tp->do_early_retrans = sysctl_tcp_early_retrans && sysctl_tcp_early_retrans < 4 && !sysctl_tcp_thin_dupack &&
                           sysctl_tcp_reordering == 3;
}
/* A buffer kept past the receive section: its borrowed route becomes a
 * counted one, or is detached when it is already going. */
static inline void tcp_skb_dst_force(struct sk_buff *skb)
{
    if (skb->dst_ref & 1ul) {
        struct dst_entry *dst = skb_dst(skb);
        skb->dst_ref = tcp_dst_hold_safe(dst) ? reinterpret_cast<unsigned long>(dst) : 0;
    }
}
static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
    s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : (u32)win;
}
static inline u32 tcp_wnd_end(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }
/* The window a byte count of buffer space allows ("tcp_adv_win_scale"
 * sets the share kept for buffer overhead). */
static inline int tcp_win_from_space(int space)
{
    return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
                                         : space - (space >> sysctl_tcp_adv_win_scale);
}
static inline int tcp_space(const struct sock *sk)
{
    return tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc));
}
static inline int tcp_full_space(const struct sock *sk) { return tcp_win_from_space(sk->sk_rcvbuf); }
/* Initial receive window in segments: twice the initial congestion window. */
static inline u32 tcp_default_init_rwnd(u32 mss)
{
    u32 init_rwnd = 2 * TCP_INIT_CWND;
    if (mss > 1460) {
        u32 alt = 2 * 14600 / mss;
        init_rwnd = alt > 2 ? alt : 2;
    }
    return init_rwnd;
}
static inline u32 keepalive_time_when(const struct tcp_sock *tp)
{
    return tp->keepalive_time ? tp->keepalive_time : (u32)sysctl_tcp_keepalive_time;
}
static inline u32 keepalive_intvl_when(const struct tcp_sock *tp)
{
    return tp->keepalive_intvl ? tp->keepalive_intvl : (u32)sysctl_tcp_keepalive_intvl;
}
static inline int keepalive_probes(const struct tcp_sock *tp)
{
    return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}
static inline u32 keepalive_time_elapsed(const struct tcp_sock *tp)
{
    const struct inet_connection_sock *icsk = &tp->inet_conn;
    u32 a = tcp_time_stamp - icsk->icsk_ack.lrcvtime, b = tcp_time_stamp - tp->rcv_tstamp;
    return a < b ? a : b;
}
static inline int tcp_fin_time(const struct sock *sk)
{
    int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
    const int rto = (int)inet_csk(sk)->icsk_rto;
    if (fin_timeout < (rto << 2) - (rto >> 1))
        fin_timeout = (rto << 2) - (rto >> 1);
    return fin_timeout;
}
// The header's fourth word (data offset, flags, window) as the fast path
// expects it: this header length, ACK alone, the unscaled window.
static inline void tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
    tp->pred_flags = htonl((u32)((tp->tcp_header_len << 26) | ((u32)TCPHDR_ACK << 16) | snd_wnd));
}
// Header prediction comes back once nothing unusual is pending: no
// out-of-order data, an open receive window, room in the receive buffer
// and no urgent data.
static inline void tcp_fast_path_check(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd &&
        atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_data)
        tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}
static inline __be32 tcp_flag_word(const struct tcphdr *th) { return reinterpret_cast<const __be32 *>(th)[3]; }
// Compared bits of that word: all but PSH and the four reserved bits.
#define TCP_HP_BITS (~htonl(0x0F080000u))
static inline void inet_csk_schedule_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }
static inline bool inet_csk_ack_scheduled(const struct sock *sk)
{
    return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}
static inline void inet_csk_delack_init(struct sock *sk)
{
    memset(&inet_csk(sk)->icsk_ack, 0, sizeof(inet_csk(sk)->icsk_ack));
}
static inline bool inet_csk_in_pingpong_mode(const struct sock *sk) { return inet_csk(sk)->icsk_ack.pingpong; }
static inline u32 tcp_skb_len_seq(const struct sk_buff *skb)
{
    return TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
}
static inline bool tcp_in_initial_slowstart(const struct tcp_sock *tp)
{
    return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH;
}
static inline bool tcp_in_slow_start(const struct tcp_sock *tp) { return tp->snd_cwnd < tp->snd_ssthresh; }
static inline u32 tcp_stream_wspace(const struct sock *sk) { return (u32)(sk->sk_sndbuf - sk->sk_wmem_queued); }
static inline u32 tcp_stream_min_wspace(const struct sock *sk) { return (u32)(sk->sk_wmem_queued >> 1); }
static inline bool sk_stream_is_writeable(const struct sock *sk)
{
    return tcp_stream_wspace(sk) >= tcp_stream_min_wspace(sk);
}
static inline u16 tcp_v4_check(int len, u32 saddr, u32 daddr, u32 base)
{
    return csum_fold(inet_csum_pseudo(saddr, daddr, (unsigned)len, IPPROTO_TCP, base));
}
static inline bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
    return skb_queue_is_last(&sk->sk_write_queue, skb);
}
static inline void tcp_set_ca_state(struct sock *sk, u8 ca_state)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
        icsk->icsk_ca_ops->set_state(sk, ca_state);
    icsk->icsk_ca_state = ca_state;
}
static inline void tcp_ca_event(struct sock *sk, enum tcp_ca_event event)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
        icsk->icsk_ca_ops->cwnd_event(sk, event);
}
/* Bits of a route's features metric. */
#define RTAX_FEATURE_ECN 0x1
static inline u32 dst_feature(const struct dst_entry *dst, u32 feature)
{
    return dst_metric(dst, RTAX_FEATURES) & feature;
}
// The timestamp test against wrapped sequence numbers with allowance
// `paws_win`: passes for a recent enough TSval, for a TS.Recent older than
// 24 days, and for peers that send zero timestamps.
static inline bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win)
{
    if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
        return true;
    if (unlikely(get_seconds() >= (unsigned long)rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS))
        return true;
    return !rx_opt->ts_recent;
}
static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
    rx_opt->saw_tstamp = rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
    rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}
static inline bool tcp_ca_needs_ecn(const struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    return icsk->icsk_ca_ops && (icsk->icsk_ca_ops->flags & TCP_CONG_NEEDS_ECN);
}
// Our packets are sent ECN-capable (ECT(0)), or not.
static inline void INET_ECN_xmit(struct sock *sk) { inet_sk(sk)->tos = (u8)((inet_sk(sk)->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0); }
static inline void INET_ECN_dontxmit(struct sock *sk) { inet_sk(sk)->tos &= (u8)~INET_ECN_MASK; }
static inline void tcp_ecn_queue_cwr(struct tcp_sock *tp)
{
    if (tp->ecn_flags & TCP_ECN_OK)
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}
static inline u32 tcp_current_ssthresh(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 a = tp->snd_cwnd >> 1, b = tp->snd_cwnd - (tp->snd_cwnd >> 2);
    if ((1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery)))
        return tp->snd_ssthresh;
    u32 m = a > b ? a : b;
    return tp->snd_ssthresh > m ? tp->snd_ssthresh : m;
}
static inline void inet_csk_inc_pingpong_cnt(struct sock *sk) { inet_csk(sk)->icsk_ack.pingpong = 1; }

/* Holds a spinlock with bottom halves off for a scope. */
class tcp_bh_guard {
public:
    explicit tcp_bh_guard(spinlock_t &l) : l_(l) { spin_lock_bh(&l_); }
    ~tcp_bh_guard() { spin_unlock_bh(&l_); }
    tcp_bh_guard(const tcp_bh_guard &) = delete;
    tcp_bh_guard &operator=(const tcp_bh_guard &) = delete;

private:
    spinlock_t &l_;
};

__BEGIN_C
u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);
__END_C
static inline struct inet_ehash_bucket *inet_ehash_bucket(struct inet_hashinfo *h, u32 hash)
{
    return &h->ehash[hash & h->ehash_mask];
}
static inline spinlock_t *inet_ehash_lockp(struct inet_hashinfo *h, u32 hash)
{
    return &h->ehash_locks[hash & h->ehash_locks_mask];
}
static inline int inet_bhashfn(u16 lport, u32 bhash_size) { return lport & (bhash_size - 1); }
static inline int inet_lhashfn(u16 num) { return num & (INET_LHTABLE_SIZE - 1); }
#ifndef skb_queue_walk
#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->next; skb != reinterpret_cast<struct sk_buff *>(queue); skb = skb->next)
#endif
__BEGIN_C
void sk_stream_write_space(struct sock *sk);
void tcp_update_metrics(struct sock *sk);
void tcp_init_metrics(struct sock *sk);
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check, bool timestamps);
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst);
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
                            unsigned long *last_syn_loss);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost,
                            u16 try_exp);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
extern int sysctl_tcp_nometrics_save;
void tcp_enter_quickack_mode(struct sock *sk);
void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb);
static inline void tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb)
{
    if (tp->ecn_flags & TCP_ECN_OK)
        __tcp_ecn_check_ce(tp, skb);
}
void tcp_push_pending_frames(struct sock *sk);
void tcp_check_space(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
__END_C
// A request's mark: the listener's, or with none and "tcp_fwmark_accept"
// on, the SYN's own, so replies follow the path the SYN was marked for.
static inline u32 inet_request_mark(const struct sock *sk, const struct sk_buff *skb)
{
    if (!sk->sk_mark && sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)
        return skb->mark;
    return sk->sk_mark;
}
static inline void sk_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
    sk->sk_wmem_queued -= (int)skb->truesize;
    sk_mem_uncharge(sk, (int)skb->truesize);
    kfree_skb(skb);
}
__BEGIN_C
struct request_sock *inet_csk_search_req(struct sock *sk, u16 rport, u32 raddr, u32 laddr);
/* What a passive open needs of the address family: the smallest MSS it
 * assumes, filling and routing a request, the initial sequence (plain or
 * cookie), sending the SYN-ACK and queueing the request. */
struct flowi4;
struct tcp_request_sock_ops {
    u16 mss_clamp;
    void (*init_req)(struct request_sock *req, struct sock *sk, struct sk_buff *skb);
    u32 (*cookie_init_seq)(struct sock *sk, const struct sk_buff *skb, u16 *mss);
    struct dst_entry *(*route_req)(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req,
                                   bool *strict);
    u32 (*init_seq)(const struct sk_buff *skb);
    int (*send_synack)(struct sock *sk, struct dst_entry *dst, struct flowi4 *fl, struct request_sock *req,
                       u16 queue_mapping, struct tcp_fastopen_cookie *foc);
    void (*queue_hash_add)(struct sock *sk, struct request_sock *req, unsigned long timeout);
};
extern const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops;
u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp);
u32 cookie_init_timestamp(struct request_sock *req);
bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net *net, const struct dst_entry *dst);
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb);
__END_C

static inline void sock_poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    if (p && wait_address)
        poll_wait(filp, wait_address, p);
}
