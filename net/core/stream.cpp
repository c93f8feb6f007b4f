// Teardown of a dead stream sock's queues.
#include <net/sock.h>
#include <vexlo/bug.h>
#include <vexlo/skbuff.h>

extern "C" void sk_stream_kill_queues(struct sock *sk)
{
    // The sock is dead: nobody else reaches its queues any more.
    __skb_queue_purge(&sk->sk_receive_queue);
    __skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
    sk_mem_reclaim(sk);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
}
