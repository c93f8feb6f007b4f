/* Pending connection requests of a listening sock: the request record,
 * the table of requests still in their handshake, the accept queue of
 * finished ones, and the Fast Open hold-back list. */
#pragma once

#include <net/sock.h>
#include <vexlo/timer.h>

struct request_sock_ops;
struct ip_options_shared;

/* A pending connection: what the SYN told and what the SYN-ACK said. It
 * begins with the common part (state TCP_NEW_SYN_RECV, the reference
 * count) so a request can be released like any other table entry. */
struct request_sock {
    struct sock_common __req_common;
    struct request_sock *dl_next;  // chain of the request table or the accept queue
    struct sock *rsk_listener;     // holds a reference
    struct sock *sk;               // the child once made
    const struct request_sock_ops *rsk_ops;
    struct timer_list rsk_timer;   // SYN-ACK timer; its expiry is also the hold-back deadline
    u32 rmt_addr;
    u32 loc_addr;
    u16 rmt_port;
    u16 loc_port;
    u16 mss;
    u8 num_retrans;
    u8 num_timeout : 7, tfo_listener : 1;
    u8 snd_wscale : 4, rcv_wscale : 4;
    u8 tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, acked : 1, cookie_ts : 1, no_srccheck : 1, ecn_ok : 1;
    u32 ts_recent;
    u32 rcv_isn;
    u32 rcv_nxt;
    u32 snt_isn;
    u32 snt_synack;  // time of the SYN-ACK
    u32 last_oow_ack_time;
    u32 rcv_wnd;
    u32 window_clamp;
    u32 ir_mark;                    // mark of the replies and of the child
    struct ip_options_shared *opt;  // the SYN's IP options, echoed; owned
};
#define rsk_refcnt __req_common.skc_refcnt
#define rsk_hash __req_common.skc_hash
#define ir_iif __req_common.skc_bound_dev_if  // interface the SYN came in on

/* The table of requests still in their handshake: a header padded to 128
 * bytes, then the chain heads. The queue length is what was added minus
 * what was removed, counted apart so timers need not take the listener's
 * lock. */
struct listen_sock {
    int qlen_inc;   // under the listener's lock
    int young_inc;
    atomic_t qlen_dec;  // by timers
    atomic_t young_dec;
    u8 pad0[16];
    u8 max_qlen_log;  // starts a new cache line
    u8 synflood_warned;
    u16 pad1;
    u32 hash_rnd;
    u32 nr_table_entries;
    u8 pad2[128 - 44];
    struct request_sock *syn_table[];
};
static_assert(__builtin_offsetof(struct listen_sock, max_qlen_log) == 32);
static_assert(__builtin_offsetof(struct listen_sock, syn_table) == 128);

/* Fast Open requests that ended in a reset are held back until their
 * deadline so they keep counting against the limit. */
struct fastopen_queue {
    struct request_sock *rskq_rst_head;
    struct request_sock *rskq_rst_tail;
    spinlock_t lock;
    int qlen;
    int max_qlen;
};

struct request_sock_queue {
    struct request_sock *rskq_accept_head;
    struct request_sock *rskq_accept_tail;
    u8 rskq_defer_accept;
    struct listen_sock *listen_opt;
    struct fastopen_queue *fastopenq;
    spinlock_t syn_wait_lock;
};

__BEGIN_C
/* The bound on request tables; TCP's "tcp_max_syn_backlog" is this one. */
extern int sysctl_max_syn_backlog;
#define sysctl_tcp_max_syn_backlog sysctl_max_syn_backlog

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries);
void __reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);
void reqsk_free(struct request_sock *req);
__END_C

static inline void reqsk_put(struct request_sock *req)
{
    if (atomic_dec_and_test(&req->rsk_refcnt))
        reqsk_free(req);
}

static inline int reqsk_queue_len(const struct request_sock_queue *queue)
{
    const struct listen_sock *lopt = queue->listen_opt;
    return lopt ? lopt->qlen_inc - atomic_read(&lopt->qlen_dec) : 0;
}

static inline int reqsk_queue_len_young(const struct request_sock_queue *queue)
{
    const struct listen_sock *lopt = queue->listen_opt;
    return lopt->young_inc - atomic_read(&lopt->young_dec);
}

static inline bool reqsk_queue_is_full(const struct request_sock_queue *queue)
{
    return reqsk_queue_len(queue) >> queue->listen_opt->max_qlen_log;
}

static inline bool reqsk_queue_empty(const struct request_sock_queue *queue)
{
    return queue->rskq_accept_head == nullptr;
}
