// The container of a listener's pending connection requests: the request
// table with its random hash seed, its teardown when the listener closes,
// and the removal of a Fast Open request, held back after a reset so that
// reset-provoking peers keep counting against the Fast Open limit.
#include <net/request_sock.h>
#include <net/tcp.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

// Tables up to this size come from the general allocator, without
// warnings or retries; larger ones (or when that fails) from the
// virtual area.
constexpr size_t kmalloc_table_limit = 32768;

}  // namespace

extern "C" {

int sysctl_max_syn_backlog = 256;

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries)
{
    nr_table_entries = nr_table_entries < (unsigned)sysctl_max_syn_backlog ? nr_table_entries
                                                                              : (unsigned)sysctl_max_syn_backlog;
    nr_table_entries = nr_table_entries > 8 ? nr_table_entries : 8;
    // The next power of two above the count: 8 gives 16, 255 gives 256.
    nr_table_entries = 1u << fls(nr_table_entries);
    const size_t lopt_size = sizeof(struct listen_sock) + nr_table_entries * sizeof(struct request_sock *);
    struct listen_sock *lopt = nullptr;
    if (lopt_size <= kmalloc_table_limit)
        lopt = static_cast<struct listen_sock *>(kzalloc(lopt_size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY));
    if (!lopt) {
        lopt = static_cast<struct listen_sock *>(vzalloc(lopt_size));
        if (!lopt)
            return -ENOMEM;
    }
    get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
    spin_lock_init(&queue->syn_wait_lock);
    queue->rskq_accept_head = nullptr;
    lopt->nr_table_entries = nr_table_entries;
    lopt->max_qlen_log = (u8)(fls(nr_table_entries) - 1);
    spin_lock_bh(&queue->syn_wait_lock);
    queue->listen_opt = lopt;
    spin_unlock_bh(&queue->syn_wait_lock);
    return 0;
}

void __reqsk_queue_destroy(struct request_sock_queue *queue)
{
    struct listen_sock *lopt = queue->listen_opt;
    queue->listen_opt = nullptr;
    if (lopt)
        kvfree(lopt);
}

// Every pending request goes: the table's reference, and the timer's
// when its timer was still pending.
void reqsk_queue_destroy(struct request_sock_queue *queue)
{
    spin_lock_bh(&queue->syn_wait_lock);
    struct listen_sock *lopt = queue->listen_opt;
    queue->listen_opt = nullptr;
    spin_unlock_bh(&queue->syn_wait_lock);
    if (!lopt)
        return;
    if (lopt->qlen_inc - atomic_read(&lopt->qlen_dec) != 0) {
        for (unsigned int i = 0; i < lopt->nr_table_entries; i++) {
            for (;;) {
                spin_lock_bh(&queue->syn_wait_lock);
                struct request_sock *req = lopt->syn_table[i];
                if (req)
                    lopt->syn_table[i] = req->dl_next;
                spin_unlock_bh(&queue->syn_wait_lock);
                if (!req)
                    break;
                atomic_inc(&lopt->qlen_dec);
                if (del_timer_sync(&req->rsk_timer))
                    reqsk_put(req);
                reqsk_put(req);
            }
        }
    }
    const int left = lopt->qlen_inc - atomic_read(&lopt->qlen_dec);
    if (WARN_ON(left != 0))
        pr_err("qlen %u\n", (unsigned)left);
    kvfree(lopt);
}

// A Fast Open request leaves its listener's count, unless a reset ended
// it while the listener still listens: then it is held back for 60 s.
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
    struct sock *lsk = req->rsk_listener;
    struct fastopen_queue *fastopenq = inet_csk(lsk)->icsk_accept_queue.fastopenq;
    tcp_sk(sk)->fastopen_rsk = nullptr;
    spin_lock_bh(&fastopenq->lock);
    fastopenq->qlen--;
    req->tfo_listener = 0;
    if (req->sk)
        goto out;
    if (!reset || lsk->sk_state != TCP_LISTEN) {
        spin_unlock_bh(&fastopenq->lock);
        reqsk_put(req);
        return;
    }
    req->rsk_timer.expires = jiffies + 60 * HZ;
    req->dl_next = nullptr;
    if (!fastopenq->rskq_rst_head)
        fastopenq->rskq_rst_head = req;
    else
        fastopenq->rskq_rst_tail->dl_next = req;
    fastopenq->rskq_rst_tail = req;
    fastopenq->qlen++;
out:
    spin_unlock_bh(&fastopenq->lock);
}

}  // extern "C"
