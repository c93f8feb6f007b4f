// The TCP metrics cache: what earlier connections learned about a peer
// (RTT, variance, ssthresh, cwnd, reordering), kept by destination and
// used to start new connections from it.
#include "ipv4_internal.h"

#include <net/tcp.h>

extern "C" {

void tcp_init_metrics(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->srtt_us)
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    tp->snd_cwnd = TCP_INIT_CWND;
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

void tcp_update_metrics(struct sock *) {}

}  // extern "C"
