// Flush and FUA sequencing: a request that asks for a cache flush before
// it, or for its data to be on stable media, becomes up to three steps
// (pre-flush, data, post-flush) the device can execute; every request that
// needs a flush at the same time shares one flush command.
#include <vexlo/blk-mq.h>
#include <vexlo/gfp.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>

#include "blk-mq.h"
#include "blk.h"

enum {
    REQ_FSEQ_PREFLUSH = (1 << 0),
    REQ_FSEQ_DATA = (1 << 1),
    REQ_FSEQ_POSTFLUSH = (1 << 2),
    REQ_FSEQ_DONE = (1 << 3),
    REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH,
    FLUSH_PENDING_TIMEOUT = 5 * HZ,
};

struct blk_flush_queue {
    unsigned int flush_queue_delayed : 1;
    unsigned int flush_pending_idx : 1;
    unsigned int flush_running_idx : 1;
    unsigned long flush_pending_since;
    struct list_head flush_queue[2];
    struct list_head flush_data_in_flight;
    struct request *flush_rq;
    spinlock_t mq_flush_lock;  // multi-queue only; legacy queues use the queue lock
};

extern "C" struct request *blk_flush_queue_rq(struct blk_flush_queue *fq) { return fq->flush_rq; }

static bool blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq);

static unsigned int blk_flush_policy(unsigned int fflags, struct request *rq)
{
    unsigned int policy = 0;
    if (blk_rq_sectors(rq))
        policy |= REQ_FSEQ_DATA;
    if (fflags & REQ_FLUSH) {
        if (rq->cmd_flags & REQ_FLUSH)
            policy |= REQ_FSEQ_PREFLUSH;
        if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA))
            policy |= REQ_FSEQ_POSTFLUSH;
    }
    return policy;
}

static unsigned int blk_flush_cur_seq(struct request *rq) { return 1 << __builtin_ctz(~rq->flush.seq); }

static void blk_flush_restore_request(struct request *rq)
{
    // The data step's completion emptied the bio chain; the one bio is
    // still the last.
    rq->bio = rq->biotail;
    rq->cmd_flags &= ~(u64)REQ_FLUSH_SEQ;
    rq->end_io = rq->flush.saved_end_io;
}

static struct blk_flush_queue *blk_get_flush_queue(struct request_queue *q, struct blk_mq_ctx *ctx)
{
    if (!q->mq_ops)
        return q->fq;
    return q->mq_ops->mq_map_queue(q, ctx->cpu)->fq;
}

static bool blk_flush_queue_rq_list(struct request *rq, bool add_front)
{
    if (rq->q->mq_ops) {
        struct request_queue *q = rq->q;
        blk_mq_add_to_requeue_list(rq, add_front);
        blk_mq_kick_requeue_list(q);
        return false;
    }
    if (add_front)
        list_add(&rq->queuelist, &rq->q->queue_head);
    else
        list_add_tail(&rq->queuelist, &rq->q->queue_head);
    return true;
}

static bool blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq, unsigned int seq, int error)
{
    struct request_queue *q = rq->q;
    struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
    bool queued = false, kicked;
    BUG_ON(rq->flush.seq & seq);
    rq->flush.seq |= seq;
    if (likely(!error))
        seq = blk_flush_cur_seq(rq);
    else
        seq = REQ_FSEQ_DONE;
    switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
        if (list_empty(pending))
            fq->flush_pending_since = jiffies;
        list_move_tail(&rq->flush.list, pending);
        break;
    case REQ_FSEQ_DATA:
        list_move_tail(&rq->flush.list, &fq->flush_data_in_flight);
        queued = blk_flush_queue_rq_list(rq, true);
        break;
    case REQ_FSEQ_DONE:
        BUG_ON(!list_empty(&rq->queuelist));
        list_del_init(&rq->flush.list);
        blk_flush_restore_request(rq);
        if (q->mq_ops)
            blk_mq_end_request(rq, error);
        else
            __blk_end_request_all(rq, error);
        break;
    default:
        BUG();
    }
    kicked = blk_kick_flush(q, fq);
    return kicked || queued;
}

static void flush_end_io(struct request *flush_rq, int error)
{
    struct request_queue *q = flush_rq->q;
    struct blk_flush_queue *fq = blk_get_flush_queue(q, flush_rq->mq_ctx);
    bool queued = false;
    unsigned long flags = 0;
    if (q->mq_ops) {
        spin_lock_irqsave(&fq->mq_flush_lock, flags);
        flush_rq->tag = -1;
    }
    struct list_head *running = &fq->flush_queue[fq->flush_running_idx];
    BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
    fq->flush_running_idx ^= 1;
    if (!q->mq_ops)
        elv_completed_request(q, flush_rq);
    struct request *rq, *n;
    list_for_each_entry_safe(rq, n, running, flush.list) {
        unsigned int seq = blk_flush_cur_seq(rq);
        BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
        queued |= blk_flush_complete_seq(rq, fq, seq, error);
    }
    // Never call the driver from its own completion: run through kblockd.
    if (queued || fq->flush_queue_delayed) {
        WARN_ON(q->mq_ops);
        blk_run_queue_async(q);
    }
    fq->flush_queue_delayed = 0;
    if (q->mq_ops)
        spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

// Issues the pending flush when none is running and the data steps in
// flight have finished or the oldest waiter has waited long enough.
static bool blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq)
{
    struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
    struct request *flush_rq = fq->flush_rq;
    if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending))
        return false;
    if (!list_empty(&fq->flush_data_in_flight) &&
        time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
        return false;
    struct request *first_rq = list_first_entry(pending, struct request, flush.list);
    fq->flush_pending_idx ^= 1;
    blk_rq_init(q, flush_rq);
    // The flush borrows the first waiter's context and tag: the two are
    // never in flight together.
    if (q->mq_ops) {
        flush_rq->mq_ctx = first_rq->mq_ctx;
        flush_rq->tag = first_rq->tag;
    }
    flush_rq->cmd_type = REQ_TYPE_FS;
    flush_rq->cmd_flags = WRITE_FLUSH | REQ_FLUSH_SEQ;
    flush_rq->rq_disk = first_rq->rq_disk;
    flush_rq->end_io = flush_end_io;
    return blk_flush_queue_rq_list(flush_rq, false);
}

static void flush_data_end_io(struct request *rq, int error)
{
    struct request_queue *q = rq->q;
    struct blk_flush_queue *fq = blk_get_flush_queue(q, nullptr);
    if (blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error))
        blk_run_queue_async(q);
}

static void mq_flush_data_end_io(struct request *rq, int error)
{
    struct request_queue *q = rq->q;
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
    struct blk_flush_queue *fq = blk_get_flush_queue(q, ctx);
    unsigned long flags;
    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    if (blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error))
        blk_mq_run_hw_queue(hctx, true);
    spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

void blk_insert_flush(struct request *rq)
{
    struct request_queue *q = rq->q;
    unsigned int fflags = q->flush_flags;
    unsigned int policy = blk_flush_policy(fflags, rq);
    struct blk_flush_queue *fq = blk_get_flush_queue(q, rq->mq_ctx);
    // The driver sees FUA only when it can honour it.
    rq->cmd_flags &= ~(u64)REQ_FLUSH;
    if (!(fflags & REQ_FUA))
        rq->cmd_flags &= ~(u64)REQ_FUA;
    // An empty flush on a device without a write-back cache is done.
    if (!policy) {
        if (q->mq_ops)
            blk_mq_end_request(rq, 0);
        else
            __blk_end_request_all(rq, 0);
        return;
    }
    BUG_ON(rq->bio != rq->biotail);
    if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
        if (q->mq_ops)
            blk_mq_insert_request(rq, false, false, true);
        else
            list_add_tail(&rq->queuelist, &q->queue_head);
        return;
    }
    memset(&rq->flush, 0, sizeof(rq->flush));
    INIT_LIST_HEAD(&rq->flush.list);
    rq->cmd_flags |= REQ_FLUSH_SEQ;
    rq->flush.saved_end_io = rq->end_io;
    if (q->mq_ops) {
        rq->end_io = mq_flush_data_end_io;
        spin_lock_irq(&fq->mq_flush_lock);
        blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
        spin_unlock_irq(&fq->mq_flush_lock);
        return;
    }
    rq->end_io = flush_data_end_io;
    blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *q, int node, int cmd_size)
{
    (void)node;
    struct blk_flush_queue *fq = (struct blk_flush_queue *)kzalloc(sizeof(struct blk_flush_queue), GFP_KERNEL);
    if (!fq)
        return nullptr;
    int rq_sz = sizeof(struct request);
    if (q->mq_ops) {
        spin_lock_init(&fq->mq_flush_lock);
        rq_sz = ALIGN(rq_sz + cmd_size, 64);
    }
    fq->flush_rq = (struct request *)kzalloc(rq_sz, GFP_KERNEL);
    if (!fq->flush_rq) {
        kfree(fq);
        return nullptr;
    }
    INIT_LIST_HEAD(&fq->flush_queue[0]);
    INIT_LIST_HEAD(&fq->flush_queue[1]);
    INIT_LIST_HEAD(&fq->flush_data_in_flight);
    return fq;
}

// Whether either flush list still holds requests waiting for a flush.
bool blk_flush_queue_busy(struct blk_flush_queue *fq)
{
    return fq && (!list_empty(&fq->flush_queue[0]) || !list_empty(&fq->flush_queue[1]));
}

bool blk_flush_hold_queue(struct request_queue *q)
{
    struct blk_flush_queue *fq = q->fq;
    if (!fq || !q->flush_not_queueable || fq->flush_pending_idx == fq->flush_running_idx)
        return false;
    fq->flush_queue_delayed = 1;
    return true;
}

void blk_free_flush_queue(struct blk_flush_queue *fq)
{
    if (!fq)
        return;
    kfree(fq->flush_rq);
    kfree(fq);
}

/* ---- request timeouts ---- */

unsigned long blk_rq_timeout(unsigned long timeout)
{
    unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);
    if (time_after(timeout, maxt))
        timeout = maxt;
    return timeout;
}

void blk_add_timer(struct request *req)
{
    struct request_queue *q = req->q;
    if (req->cmd_flags & REQ_NO_TIMEOUT)
        return;
    // A legacy queue without a timed-out handler has nothing to call.
    if (!q->mq_ops && !q->rq_timed_out_fn)
        return;
    BUG_ON(!list_empty(&req->timeout_list));
    if (!req->timeout)
        req->timeout = q->rq_timeout;
    req->deadline = jiffies + req->timeout;
    // Legacy queues keep a list; multi-queue ones scan their tags.
    if (!q->mq_ops)
        list_add_tail(&req->timeout_list, &q->timeout_list);
    unsigned long expiry = blk_rq_timeout(round_jiffies_up(req->deadline));
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
        unsigned long diff = q->timeout.expires - expiry;
        if (!timer_pending(&q->timeout) || (long)diff >= HZ / 2)
            mod_timer(&q->timeout, expiry);
    }
}

extern "C" {

void blk_delete_timer(struct request *req) { list_del_init(&req->timeout_list); }

static void blk_rq_timed_out(struct request *req)
{
    struct request_queue *q = req->q;
    enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;
    if (q->rq_timed_out_fn)
        ret = q->rq_timed_out_fn(req);
    switch (ret) {
    case BLK_EH_HANDLED:
        __blk_complete_request(req);
        break;
    case BLK_EH_RESET_TIMER:
        blk_add_timer(req);
        clear_bit(REQ_ATOM_COMPLETE, &req->atomic_flags);
        break;
    case BLK_EH_NOT_HANDLED:
        // The driver owns the request and completes it itself.
        break;
    default:
        printk(KERN_ERR "block: bad eh return: %d\n", ret);
        break;
    }
}

// The legacy queue's timer: times out what passed its deadline and re-arms
// for the earliest of the rest.
void blk_rq_timed_out_timer(unsigned long data)
{
    struct request_queue *q = (struct request_queue *)data;
    unsigned long flags, next = 0;
    bool next_set = false;
    struct request *rq, *tmp;
    spin_lock_irqsave(q->queue_lock, flags);
    list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list)
    {
        if (time_after_eq(jiffies, rq->deadline)) {
            list_del_init(&rq->timeout_list);
            // A request the driver is completing right now is left alone.
            if (!test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
                blk_rq_timed_out(rq);
        } else if (!next_set || time_after(next, rq->deadline)) {
            next = rq->deadline;
            next_set = true;
        }
    }
    if (next_set)
        mod_timer(&q->timeout, round_jiffies_up(next));
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_abort_request(struct request *req)
{
    if (test_and_set_bit(REQ_ATOM_COMPLETE, &req->atomic_flags))
        return;
    if (req->q->mq_ops) {
        blk_mq_rq_timed_out(req, false);
    } else {
        blk_delete_timer(req);
        blk_rq_timed_out(req);
    }
}

}  // extern "C"
