// The multi-queue request queue: tag sets with pre-allocated requests,
// per-processor software queues, hardware queue contexts run towards the
// driver, and the way out (completion, requeue, timeouts).
#include <vexlo/blk-mq.h>
#include <vexlo/cpu.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/sort.h>
#include <vexlo/mm.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "blk-mq.h"
#include "blk.h"

static DEFINE_MUTEX(all_q_mutex);  // guards all_q_list; serialises hot-plug remapping
static LIST_HEAD(all_q_list);

static void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx);

/* ---- pending software queues ---- */

static bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
    for (unsigned i = 0; i < hctx->ctx_map.size; i++)
        if (hctx->ctx_map.map[i].word)
            return true;
    return false;
}

static inline struct blk_mq_ctxmap_word *get_bm(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    return &hctx->ctx_map.map[ctx->index_hw / hctx->ctx_map.bits_per_word];
}
#define CTX_TO_BIT(hctx, ctx) ((ctx)->index_hw & ((hctx)->ctx_map.bits_per_word - 1))

static void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    struct blk_mq_ctxmap_word *bm = get_bm(hctx, ctx);
    if (!test_bit(CTX_TO_BIT(hctx, ctx), &bm->word))
        set_bit(CTX_TO_BIT(hctx, ctx), &bm->word);
}

static void blk_mq_hctx_clear_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    clear_bit(CTX_TO_BIT(hctx, ctx), &get_bm(hctx, ctx)->word);
}

/* ---- freezing and entering ---- */

int blk_mq_queue_enter(struct request_queue *q, gfp_t gfp)
{
    for (;;) {
        if (percpu_ref_tryget_live(&q->mq_usage_counter))
            return 0;
        if (!(gfp & __GFP_WAIT))
            return -EBUSY;
        int ret = wait_event_interruptible(q->mq_freeze_wq, !q->mq_freeze_depth || blk_queue_dying(q));
        if (blk_queue_dying(q))
            return -ENODEV;
        if (ret)
            return ret;
    }
}

void blk_mq_queue_exit(struct request_queue *q) { percpu_ref_put(&q->mq_usage_counter); }

static void blk_mq_usage_counter_release(struct percpu_ref *ref)
{
    struct request_queue *q = container_of(ref, struct request_queue, mq_usage_counter);
    wake_up_all(&q->mq_freeze_wq);
}

void blk_mq_freeze_queue_start(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    bool freeze = !q->mq_freeze_depth++;
    spin_unlock_irq(q->queue_lock);
    if (freeze) {
        percpu_ref_kill(&q->mq_usage_counter);
        blk_mq_run_hw_queues(q, false);
    }
}

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
    wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->mq_usage_counter));
}

void blk_mq_freeze_queue(struct request_queue *q)
{
    blk_mq_freeze_queue_start(q);
    blk_mq_freeze_queue_wait(q);
}

void blk_mq_unfreeze_queue(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    bool wake = !--q->mq_freeze_depth;
    WARN_ON_ONCE(q->mq_freeze_depth < 0);
    spin_unlock_irq(q->queue_lock);
    if (wake) {
        percpu_ref_reinit(&q->mq_usage_counter);
        wake_up_all(&q->mq_freeze_wq);
    }
}

void blk_mq_wake_waiters(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) if (blk_mq_hw_queue_mapped(hctx)) blk_mq_tag_wakeup_all(hctx->tags, true);
    wake_up_all(&q->mq_freeze_wq);
}

bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx) { return blk_mq_has_free_tags(hctx->tags); }

struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu)
{
    return q->queue_hw_ctx[q->mq_map[cpu]];
}

/* ---- allocating requests ---- */

static void blk_mq_rq_ctx_init(struct request_queue *q, struct blk_mq_ctx *ctx, struct request *rq,
                               unsigned int rw_flags)
{
    if (blk_queue_io_stat(q))
        rw_flags |= REQ_IO_STAT;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->q = q;
    rq->mq_ctx = ctx;
    rq->cmd_flags |= rw_flags;
    rq->cpu = -1;
    INIT_HLIST_NODE(&rq->hash);
    rq->rq_disk = nullptr;
    rq->part = nullptr;
    rq->start_time = jiffies;
    rq->nr_phys_segments = 0;
    rq->special = nullptr;
    rq->errors = 0;
    rq->cmd_len = 0;
    rq->extra_len = 0;
    rq->sense_len = 0;
    rq->resid_len = 0;
    rq->sense = nullptr;
    rq->timeout = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    rq->next_rq = nullptr;
    rq->cmd = rq->__cmd;
    rq->bio = rq->biotail = nullptr;
    rq->__data_len = 0;
    rq->__sector = (sector_t)-1;
    INIT_LIST_HEAD(&rq->timeout_list);
    ctx->rq_dispatched[rw_is_sync(rw_flags)]++;
}

static struct request *__blk_mq_alloc_request(struct blk_mq_alloc_data *data, int rw)
{
    unsigned int tag = blk_mq_get_tag(data);
    if (tag == BLK_MQ_TAG_FAIL)
        return nullptr;
    struct request *rq = data->hctx->tags->rqs[tag];
    if (blk_mq_tag_busy(data->hctx)) {
        rq->cmd_flags = REQ_MQ_INFLIGHT;
        atomic_inc(&data->hctx->nr_active);
    }
    rq->tag = tag;
    blk_mq_rq_ctx_init(data->q, data->ctx, rq, rw);
    return rq;
}

struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp, bool reserved)
{
    int ret = blk_mq_queue_enter(q, gfp);
    if (ret)
        return (struct request *)ERR_PTR(ret);
    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
    struct blk_mq_alloc_data alloc_data;
    blk_mq_set_alloc_data(&alloc_data, q, gfp & ~__GFP_WAIT, reserved, ctx, hctx);
    struct request *rq = __blk_mq_alloc_request(&alloc_data, rw);
    if (!rq && (gfp & __GFP_WAIT)) {
        __blk_mq_run_hw_queue(hctx);
        blk_mq_put_ctx(ctx);
        ctx = blk_mq_get_ctx(q);
        hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
        blk_mq_set_alloc_data(&alloc_data, q, gfp, reserved, ctx, hctx);
        rq = __blk_mq_alloc_request(&alloc_data, rw);
        ctx = alloc_data.ctx;
    }
    blk_mq_put_ctx(ctx);
    if (!rq) {
        blk_mq_queue_exit(q);
        return (struct request *)ERR_PTR(-EWOULDBLOCK);
    }
    return rq;
}

static void __blk_mq_free_request(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq)
{
    const int tag = rq->tag;
    struct request_queue *q = rq->q;
    if (rq->cmd_flags & REQ_MQ_INFLIGHT)
        atomic_dec(&hctx->nr_active);
    rq->cmd_flags = 0;
    clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
    blk_mq_put_tag(hctx, tag, &ctx->last_tag);
    blk_mq_queue_exit(q);
}

void blk_mq_free_hctx_request(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    ctx->rq_completed[rq_is_sync(rq)]++;
    __blk_mq_free_request(hctx, ctx, rq);
}

void blk_mq_free_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    blk_mq_free_hctx_request(q->mq_ops->mq_map_queue(q, rq->mq_ctx->cpu), rq);
}

/* ---- the way out: ending, completing, starting, requeueing ---- */

void __blk_mq_end_request(struct request *rq, int error)
{
    blk_account_io_done(rq);
    if (rq->end_io) {
        rq->end_io(rq, error);
    } else {
        if (unlikely(blk_bidi_rq(rq)))
            blk_mq_free_request(rq->next_rq);
        blk_mq_free_request(rq);
    }
}

void blk_mq_end_request(struct request *rq, int error)
{
    if (blk_update_request(rq, error, blk_rq_bytes(rq)))
        BUG();
    __blk_mq_end_request(rq, error);
}

static void __blk_mq_complete_request_remote(void *data)
{
    struct request *rq = (struct request *)data;
    rq->q->softirq_done_fn(rq);
}

extern "C" bool cpus_share_cache(int this_cpu, int that_cpu);

static void blk_mq_ipi_complete_request(struct request *rq)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    if (!test_bit(QUEUE_FLAG_SAME_COMP, &rq->q->queue_flags)) {
        rq->q->softirq_done_fn(rq);
        return;
    }
    int cpu = get_cpu();
    bool shared = false;
    if (!test_bit(QUEUE_FLAG_SAME_FORCE, &rq->q->queue_flags))
        shared = cpus_share_cache(cpu, ctx->cpu);
    if (cpu != (int)ctx->cpu && !shared && cpu_online(ctx->cpu)) {
        rq->csd.func = __blk_mq_complete_request_remote;
        rq->csd.info = rq;
        rq->csd.flags = 0;
        smp_call_function_single_async(ctx->cpu, &rq->csd);
    } else {
        rq->q->softirq_done_fn(rq);
    }
    put_cpu();
}

void __blk_mq_complete_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    if (!q->softirq_done_fn)
        blk_mq_end_request(rq, rq->errors);
    else
        blk_mq_ipi_complete_request(rq);
}

void blk_mq_complete_request(struct request *rq)
{
    // Whoever sets the complete bit first owns the request: a completion
    // after the timeout scan claimed it is ignored.
    if (test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
        return;
    __blk_mq_complete_request(rq);
}

int blk_mq_request_started(struct request *rq) { return test_bit(REQ_ATOM_STARTED, &rq->atomic_flags); }

void blk_mq_start_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    rq->resid_len = blk_rq_bytes(rq);
    if (unlikely(blk_bidi_rq(rq)))
        rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
    blk_add_timer(rq);
    // The deadline must be seen before the started bit by the timeout scan.
    smp_mb();
    if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
        set_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
    if (test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
        clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
    if (q->dma_drain_size && blk_rq_bytes(rq))
        rq->nr_phys_segments++;
}

static void __blk_mq_requeue_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    if (test_and_clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags)) {
        if (q->dma_drain_size && blk_rq_bytes(rq))
            rq->nr_phys_segments--;
    }
}

void blk_mq_requeue_request(struct request *rq)
{
    __blk_mq_requeue_request(rq);
    BUG_ON(blk_queued_rq(rq));
    blk_mq_add_to_requeue_list(rq, true);
}

void blk_mq_add_to_requeue_list(struct request *rq, bool at_head)
{
    struct request_queue *q = rq->q;
    // A request marked as at the head is already on the list.
    BUG_ON(rq->cmd_flags & REQ_SOFTBARRIER);
    vx::spin_guard_irqsave guard(q->requeue_lock);
    if (at_head) {
        rq->cmd_flags |= REQ_SOFTBARRIER;
        list_add(&rq->queuelist, &q->requeue_list);
    } else {
        list_add_tail(&rq->queuelist, &q->requeue_list);
    }
}

static void blk_mq_requeue_work(struct work_struct *work)
{
    struct request_queue *q = container_of(work, struct request_queue, requeue_work);
    LIST_HEAD(rq_list);
    unsigned long flags;
    spin_lock_irqsave(&q->requeue_lock, flags);
    list_splice_init(&q->requeue_list, &rq_list);
    spin_unlock_irqrestore(&q->requeue_lock, flags);
    struct request *rq, *next;
    list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
        if (!(rq->cmd_flags & REQ_SOFTBARRIER))
            continue;
        rq->cmd_flags &= ~(u64)REQ_SOFTBARRIER;
        list_del_init(&rq->queuelist);
        blk_mq_insert_request(rq, true, false, false);
    }
    while (!list_empty(&rq_list)) {
        rq = list_entry(rq_list.next, struct request, queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_insert_request(rq, false, false, false);
    }
    // Stopped queues restart too: a driver that requeued may have stopped
    // its queue while busy.
    blk_mq_start_hw_queues(q);
}

void blk_mq_kick_requeue_list(struct request_queue *q) { kblockd_schedule_work(&q->requeue_work); }

void blk_mq_cancel_requeue_work(struct request_queue *q) { cancel_work_sync(&q->requeue_work); }

void blk_mq_abort_requeue_list(struct request_queue *q)
{
    LIST_HEAD(rq_list);
    unsigned long flags;
    spin_lock_irqsave(&q->requeue_lock, flags);
    list_splice_init(&q->requeue_list, &rq_list);
    spin_unlock_irqrestore(&q->requeue_lock, flags);
    while (!list_empty(&rq_list)) {
        struct request *rq = list_first_entry(&rq_list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        rq->errors = -EIO;
        blk_mq_end_request(rq, rq->errors);
    }
}

struct blk_flush_queue;
extern "C" struct request *blk_flush_queue_rq(struct blk_flush_queue *fq);

struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag)
{
    struct request *rq = tags->rqs[tag];
    // The flush request borrows the tag of the request it flushes for.
    if (rq->cmd_flags & REQ_FLUSH_SEQ) {
        struct blk_mq_hw_ctx *hctx = rq->q->mq_ops->mq_map_queue(rq->q, rq->mq_ctx->cpu);
        struct request *flush_rq = blk_flush_queue_rq(hctx->fq);
        if (flush_rq->tag == (int)tag)
            return flush_rq;
    }
    return rq;
}

/* ---- timeouts ---- */

void blk_mq_rq_timed_out(struct request *req, bool reserved)
{
    const struct blk_mq_ops *ops = req->q->mq_ops;
    int ret = BLK_EH_RESET_TIMER;
    if (!test_bit(REQ_ATOM_STARTED, &req->atomic_flags))
        return;
    if (ops->timeout)
        ret = ops->timeout(req, reserved);
    switch (ret) {
    case BLK_EH_HANDLED:
        __blk_mq_complete_request(req);
        break;
    case BLK_EH_RESET_TIMER:
        blk_add_timer(req);
        clear_bit(REQ_ATOM_COMPLETE, &req->atomic_flags);
        break;
    case BLK_EH_NOT_HANDLED:
        break;
    default:
        printk(KERN_ERR "block: bad eh return: %d\n", ret);
        break;
    }
}

struct blk_mq_timeout_data {
    unsigned long next;
    unsigned int next_set;
};

static void blk_mq_check_expired(struct blk_mq_hw_ctx *hctx, struct request *rq, void *priv, bool reserved)
{
    (void)hctx;
    auto *data = (struct blk_mq_timeout_data *)priv;
    if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags)) {
        // A request left behind on a dying queue is failed.
        if (unlikely(blk_queue_dying(rq->q))) {
            rq->errors = -EIO;
            blk_mq_complete_request(rq);
        }
        return;
    }
    if (rq->cmd_flags & REQ_NO_TIMEOUT)
        return;
    if (time_after_eq(jiffies, rq->deadline)) {
        if (!test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
            blk_mq_rq_timed_out(rq, reserved);
    } else if (!data->next_set || time_after(data->next, rq->deadline)) {
        data->next = rq->deadline;
        data->next_set = 1;
    }
}

static void blk_mq_rq_timer(unsigned long priv)
{
    struct request_queue *q = (struct request_queue *)priv;
    struct blk_mq_timeout_data data = {0, 0};
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!blk_mq_hw_queue_mapped(hctx))
            continue;
        blk_mq_tag_busy_iter(hctx, blk_mq_check_expired, &data);
    }
    if (data.next_set) {
        data.next = blk_rq_timeout(round_jiffies_up(data.next));
        mod_timer(&q->timeout, data.next);
    } else {
        queue_for_each_hw_ctx(q, hctx, i) {
            if (blk_mq_hw_queue_mapped(hctx))
                blk_mq_tag_idle(hctx);
        }
    }
}

/* ---- staging and running ---- */

static bool blk_mq_attempt_merge(struct request_queue *q, struct blk_mq_ctx *ctx, struct bio *bio)
{
    struct request *rq;
    int checked = 8;
    list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
        if (!checked--)
            break;
        if (!blk_rq_merge_ok(rq, bio))
            continue;
        int el_ret = blk_try_merge(rq, bio);
        if (el_ret == ELEVATOR_BACK_MERGE) {
            if (bio_attempt_back_merge(q, rq, bio)) {
                ctx->rq_merged++;
                return true;
            }
            break;
        } else if (el_ret == ELEVATOR_FRONT_MERGE) {
            if (bio_attempt_front_merge(q, rq, bio)) {
                ctx->rq_merged++;
                return true;
            }
            break;
        }
    }
    return false;
}

static void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    if (at_head)
        list_add(&rq->queuelist, &ctx->rq_list);
    else
        list_add_tail(&rq->queuelist, &ctx->rq_list);
    blk_mq_hctx_mark_pending(hctx, ctx);
}

void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
    struct request_queue *q = rq->q;
    struct blk_mq_ctx *ctx = rq->mq_ctx, *current_ctx = blk_mq_get_ctx(q);
    if (!cpu_online(ctx->cpu))
        rq->mq_ctx = ctx = current_ctx;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
    spin_lock(&ctx->lock);
    __blk_mq_insert_request(hctx, rq, at_head);
    spin_unlock(&ctx->lock);
    if (run_queue)
        blk_mq_run_hw_queue(hctx, async);
    blk_mq_put_ctx(current_ctx);
}

static void blk_mq_insert_requests(struct request_queue *q, struct blk_mq_ctx *ctx, struct list_head *list,
                                   int depth, bool from_schedule)
{
    (void)depth;
    struct blk_mq_ctx *current_ctx = blk_mq_get_ctx(q);
    if (!cpu_online(ctx->cpu))
        ctx = current_ctx;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
    spin_lock(&ctx->lock);
    while (!list_empty(list)) {
        struct request *rq = list_first_entry(list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        rq->mq_ctx = ctx;
        __blk_mq_insert_request(hctx, rq, false);
    }
    spin_unlock(&ctx->lock);
    blk_mq_run_hw_queue(hctx, from_schedule);
    blk_mq_put_ctx(current_ctx);
}

static int plug_ctx_cmp(void *priv, struct list_head *a, struct list_head *b)
{
    (void)priv;
    struct request *rqa = container_of(a, struct request, queuelist);
    struct request *rqb = container_of(b, struct request, queuelist);
    return !(rqa->mq_ctx < rqb->mq_ctx || (rqa->mq_ctx == rqb->mq_ctx && blk_rq_pos(rqa) < blk_rq_pos(rqb)));
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(list);
    LIST_HEAD(ctx_list);
    list_splice_init(&plug->mq_list, &list);
    list_sort(nullptr, &list, plug_ctx_cmp);
    struct request_queue *this_q = nullptr;
    struct blk_mq_ctx *this_ctx = nullptr;
    unsigned int depth = 0;
    while (!list_empty(&list)) {
        struct request *rq = list_entry(list.next, struct request, queuelist);
        list_del_init(&rq->queuelist);
        BUG_ON(!rq->q);
        if (rq->mq_ctx != this_ctx) {
            if (this_ctx)
                blk_mq_insert_requests(this_q, this_ctx, &ctx_list, depth, from_schedule);
            this_ctx = rq->mq_ctx;
            this_q = rq->q;
            depth = 0;
        }
        depth++;
        list_add_tail(&rq->queuelist, &ctx_list);
    }
    if (this_ctx)
        blk_mq_insert_requests(this_q, this_ctx, &ctx_list, depth, from_schedule);
}

static void flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
    for (unsigned i = 0; i < hctx->ctx_map.size; i++) {
        struct blk_mq_ctxmap_word *bm = &hctx->ctx_map.map[i];
        if (!bm->word)
            continue;
        unsigned off = i * hctx->ctx_map.bits_per_word;
        for (unsigned bit = find_first_bit(&bm->word, bm->depth); bit < bm->depth;
             bit = find_next_bit(&bm->word, bm->depth, bit + 1)) {
            struct blk_mq_ctx *ctx = hctx->ctxs[bit + off];
            clear_bit(bit, &bm->word);
            spin_lock(&ctx->lock);
            list_splice_tail_init(&ctx->rq_list, list);
            spin_unlock(&ctx->lock);
        }
    }
}

static inline unsigned int queued_to_index(unsigned int queued)
{
    if (!queued)
        return 0;
    return min(BLK_MQ_MAX_DISPATCH_ORDER - 1, 32 - __builtin_clz(queued));
}

static void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    LIST_HEAD(rq_list);
    LIST_HEAD(driver_list);
    struct list_head *dptr = nullptr;
    WARN_ON(!cpumask_test_cpu(raw_smp_processor_id(), &hctx->cpumask));
    if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state)))
        return;
    hctx->run++;
    flush_busy_ctxs(hctx, &rq_list);
    // Requests the driver refused earlier go first.
    if (!list_empty(&hctx->dispatch)) {
        spin_lock(&hctx->lock);
        if (!list_empty(&hctx->dispatch))
            list_splice_init(&hctx->dispatch, &rq_list);
        spin_unlock(&hctx->lock);
    }
    int queued = 0;
    while (!list_empty(&rq_list)) {
        struct request *rq = list_first_entry(&rq_list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        struct blk_mq_queue_data bd = {rq, dptr, list_empty(&rq_list)};
        int ret = q->mq_ops->queue_rq(hctx, &bd);
        switch (ret) {
        case BLK_MQ_RQ_QUEUE_OK:
            queued++;
            continue;
        case BLK_MQ_RQ_QUEUE_BUSY:
            list_add(&rq->queuelist, &rq_list);
            __blk_mq_requeue_request(rq);
            break;
        default:
            pr_err("blk-mq: bad return on queue: %d\n", ret);
            [[fallthrough]];
        case BLK_MQ_RQ_QUEUE_ERROR:
            rq->errors = -EIO;
            blk_mq_end_request(rq, rq->errors);
            break;
        }
        if (ret == BLK_MQ_RQ_QUEUE_BUSY)
            break;
        // After an error with more to come, hand the driver a list to
        // defer on for the rest of this run.
        if (!dptr && rq_list.next != rq_list.prev)
            dptr = &driver_list;
    }
    if (!queued)
        hctx->dispatched[0]++;
    else if (queued < (1 << (BLK_MQ_MAX_DISPATCH_ORDER - 1)))
        hctx->dispatched[queued_to_index(queued)]++;
    // What the driver refused goes back for the next run; run again in
    // case a restart raced with the busy answer.
    if (!list_empty(&rq_list)) {
        spin_lock(&hctx->lock);
        list_splice(&rq_list, &hctx->dispatch);
        spin_unlock(&hctx->lock);
        blk_mq_run_hw_queue(hctx, true);
    }
}

// The processor that runs an asynchronous run: the mapped processors in
// turn, a batch of runs each.
static int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
    if (hctx->queue->nr_hw_queues == 1)
        return WORK_CPU_UNBOUND;
    if (--hctx->next_cpu_batch <= 0) {
        int cpu = hctx->next_cpu, next_cpu;
        next_cpu = cpumask_next_and(hctx->next_cpu, &hctx->cpumask, cpu_online_mask);
        if (next_cpu >= nr_cpu_ids)
            next_cpu = cpumask_next_and(-1, &hctx->cpumask, cpu_online_mask);
        hctx->next_cpu = next_cpu;
        hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
        return cpu;
    }
    return hctx->next_cpu;
}

void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
    if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state) || !blk_mq_hw_queue_mapped(hctx)))
        return;
    if (!async) {
        int cpu = get_cpu();
        if (cpumask_test_cpu(cpu, &hctx->cpumask)) {
            __blk_mq_run_hw_queue(hctx);
            put_cpu();
            return;
        }
        put_cpu();
    }
    queue_delayed_work_on(blk_mq_hctx_next_cpu(hctx), kblockd_workqueue, &hctx->run_work, 0);
}

void blk_mq_run_hw_queues(struct request_queue *q, bool async)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if ((!blk_mq_hctx_has_pending(hctx) && list_empty(&hctx->dispatch)) ||
            test_bit(BLK_MQ_S_STOPPED, &hctx->state))
            continue;
        blk_mq_run_hw_queue(hctx, async);
    }
}

void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    cancel_delayed_work(&hctx->run_work);
    cancel_delayed_work(&hctx->delay_work);
    set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, false);
}

void blk_mq_start_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!test_bit(BLK_MQ_S_STOPPED, &hctx->state))
            continue;
        clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
        blk_mq_run_hw_queue(hctx, async);
    }
}

void blk_mq_run_work_fn(struct work_struct *work)
{
    struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);
    __blk_mq_run_hw_queue(hctx);
}

static void blk_mq_delay_work_fn(struct work_struct *work)
{
    struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, delay_work.work);
    if (test_and_clear_bit(BLK_MQ_S_STOPPED, &hctx->state))
        __blk_mq_run_hw_queue(hctx);
}

void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
    if (unlikely(!blk_mq_hw_queue_mapped(hctx)))
        return;
    queue_delayed_work_on(blk_mq_hctx_next_cpu(hctx), kblockd_workqueue, &hctx->delay_work,
                          msecs_to_jiffies(msecs));
}

/* ---- submitting bios ---- */

static inline bool blk_mq_merge_queue_io(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq,
                                         struct bio *bio)
{
    if (!(hctx->flags & BLK_MQ_F_SHOULD_MERGE) || blk_queue_nomerges(hctx->queue)) {
        init_request_from_bio(rq, bio);
        blk_account_io_start(rq, true);
        spin_lock(&ctx->lock);
        __blk_mq_insert_request(hctx, rq, false);
        spin_unlock(&ctx->lock);
        return false;
    }
    struct request_queue *q = hctx->queue;
    spin_lock(&ctx->lock);
    if (!blk_mq_attempt_merge(q, ctx, bio)) {
        init_request_from_bio(rq, bio);
        blk_account_io_start(rq, true);
        __blk_mq_insert_request(hctx, rq, false);
        spin_unlock(&ctx->lock);
        return false;
    }
    spin_unlock(&ctx->lock);
    __blk_mq_free_request(hctx, ctx, rq);
    return true;
}

static struct request *blk_mq_map_request(struct request_queue *q, struct bio *bio,
                                          struct blk_mq_alloc_data *data)
{
    int rw = bio_data_dir(bio);
    if (unlikely(blk_mq_queue_enter(q, GFP_KERNEL))) {
        bio_endio(bio, -EIO);
        return nullptr;
    }
    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
    if (rw_is_sync(bio->bi_rw))
        rw |= REQ_SYNC;
    struct blk_mq_alloc_data alloc_data;
    blk_mq_set_alloc_data(&alloc_data, q, GFP_ATOMIC, false, ctx, hctx);
    struct request *rq = __blk_mq_alloc_request(&alloc_data, rw);
    if (unlikely(!rq)) {
        // Let the staged requests reach the driver, then wait for a tag.
        __blk_mq_run_hw_queue(hctx);
        blk_mq_put_ctx(ctx);
        ctx = blk_mq_get_ctx(q);
        hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
        blk_mq_set_alloc_data(&alloc_data, q, __GFP_WAIT | GFP_ATOMIC, false, ctx, hctx);
        rq = __blk_mq_alloc_request(&alloc_data, rw);
        ctx = alloc_data.ctx;
        hctx = alloc_data.hctx;
    }
    hctx->queued++;
    data->hctx = hctx;
    data->ctx = ctx;
    return rq;
}

static inline bool is_flush_fua(struct bio *bio) { return bio->bi_rw & (REQ_FLUSH | REQ_FUA); }

static void blk_mq_bio_to_request(struct request *rq, struct bio *bio)
{
    init_request_from_bio(rq, bio);
    blk_account_io_start(rq, true);
}

void blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
    const int is_sync = rw_is_sync(bio->bi_rw);
    const int is_flush_fua_bio = is_flush_fua(bio);
    struct blk_mq_alloc_data data;
    struct request *rq = blk_mq_map_request(q, bio, &data);
    if (unlikely(!rq))
        return;
    if (unlikely(is_flush_fua_bio)) {
        blk_mq_bio_to_request(rq, bio);
        blk_insert_flush(rq);
        goto run_queue;
    }
    // A synchronous bio goes to the driver at once, unless it defers.
    if (is_sync && !(data.hctx->flags & BLK_MQ_F_DEFER_ISSUE)) {
        struct blk_mq_queue_data bd = {rq, nullptr, true};
        blk_mq_bio_to_request(rq, bio);
        int ret = q->mq_ops->queue_rq(data.hctx, &bd);
        if (ret == BLK_MQ_RQ_QUEUE_OK)
            goto done;
        __blk_mq_requeue_request(rq);
        if (ret == BLK_MQ_RQ_QUEUE_ERROR) {
            rq->errors = -EIO;
            blk_mq_end_request(rq, rq->errors);
            goto done;
        }
        // Busy (or a bad answer): stage it like any other.
        spin_lock(&data.ctx->lock);
        __blk_mq_insert_request(data.hctx, rq, false);
        spin_unlock(&data.ctx->lock);
        goto run_queue;
    }
    if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio)) {
    run_queue:
        blk_mq_run_hw_queue(data.hctx, !is_sync || is_flush_fua_bio);
    }
done:
    blk_mq_put_ctx(data.ctx);
}

void blk_sq_make_request(struct request_queue *q, struct bio *bio)
{
    const int is_sync = rw_is_sync(bio->bi_rw);
    const int is_flush_fua_bio = is_flush_fua(bio);
    unsigned int use_plug = !is_flush_fua_bio && !is_sync;
    unsigned int request_count = 0;
    struct blk_mq_alloc_data data;
    if (use_plug && !blk_queue_nomerges(q) && blk_attempt_plug_merge(q, bio, &request_count))
        return;
    struct request *rq = blk_mq_map_request(q, bio, &data);
    if (unlikely(!rq))
        return;
    if (unlikely(is_flush_fua_bio)) {
        blk_mq_bio_to_request(rq, bio);
        blk_insert_flush(rq);
        goto run_queue;
    }
    if (use_plug) {
        struct blk_plug *plug = (struct blk_plug *)current->plug;
        if (plug) {
            blk_mq_bio_to_request(rq, bio);
            if (!list_empty(&plug->mq_list) && request_count >= BLK_MAX_REQUEST_COUNT)
                blk_flush_plug_list(plug, false);
            list_add_tail(&rq->queuelist, &plug->mq_list);
            blk_mq_put_ctx(data.ctx);
            return;
        }
    }
    if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio)) {
    run_queue:
        blk_mq_run_hw_queue(data.hctx, !is_sync || is_flush_fua_bio);
    }
    blk_mq_put_ctx(data.ctx);
}

/* ---- request maps ---- */

static void blk_mq_free_rq_map(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
    if (tags->rqs && set->ops->exit_request) {
        for (unsigned i = 0; i < tags->nr_tags; i++) {
            if (!tags->rqs[i])
                continue;
            set->ops->exit_request(set->driver_data, tags->rqs[i], hctx_idx, i);
            tags->rqs[i] = nullptr;
        }
    }
    while (!list_empty(&tags->page_list)) {
        struct page *page = list_first_entry(&tags->page_list, struct page, lru);
        list_del_init(&page->lru);
        __free_pages(page, page->index);
    }
    kfree(tags->rqs);
    blk_mq_free_tags(tags);
}

static size_t order_to_size(unsigned int order) { return (size_t)PAGE_SIZE << order; }

static struct blk_mq_tags *blk_mq_init_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
    struct blk_mq_tags *tags = blk_mq_init_tags(set->queue_depth, set->reserved_tags, set->numa_node,
                                                BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
    if (!tags)
        return nullptr;
    tags->rqs = (struct request **)kzalloc(set->queue_depth * sizeof(struct request *),
                                           GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
    if (!tags->rqs) {
        blk_mq_free_tags(tags);
        return nullptr;
    }
    // Each request is followed by the driver's data, the pair rounded up
    // to a cache line; high-order blocks are carved into such slots.
    size_t rq_size = ALIGN(sizeof(struct request) + set->cmd_size, 64);
    size_t left = rq_size * set->queue_depth;
    const unsigned max_order = 4;
    for (unsigned i = 0; i < set->queue_depth;) {
        int this_order = max_order;
        while (this_order && left < order_to_size(this_order - 1))
            this_order--;
        struct page *page;
        do {
            page = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO, this_order);
            if (page)
                break;
            if (!this_order--)
                break;
            if (order_to_size(this_order) < rq_size)
                break;
        } while (1);
        if (!page)
            goto fail;
        page->index = this_order;  // the block's order, for freeing
        list_add_tail(&page->lru, &tags->page_list);
        char *p = (char *)page_address(page);
        unsigned entries_per_page = order_to_size(this_order) / rq_size;
        unsigned to_do = min(entries_per_page, set->queue_depth - i);
        left -= to_do * rq_size;
        for (unsigned j = 0; j < to_do; j++) {
            tags->rqs[i] = (struct request *)p;
            tags->rqs[i]->atomic_flags = 0;
            tags->rqs[i]->cmd_flags = 0;
            if (set->ops->init_request &&
                set->ops->init_request(set->driver_data, tags->rqs[i], hctx_idx, i, set->numa_node)) {
                tags->rqs[i] = nullptr;
                goto fail;
            }
            p += rq_size;
            i++;
        }
    }
    return tags;
fail:
    blk_mq_free_rq_map(set, tags, hctx_idx);
    return nullptr;
}

static int __blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
    for (unsigned i = 0; i < set->nr_hw_queues; i++) {
        set->tags[i] = blk_mq_init_rq_map(set, i);
        if (!set->tags[i]) {
            while (i--)
                blk_mq_free_rq_map(set, set->tags[i], i);
            return -ENOMEM;
        }
    }
    return 0;
}

// Builds every hardware queue's map, halving the depth while memory is
// short.
static int blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
    unsigned int depth = set->queue_depth;
    int err;
    do {
        err = __blk_mq_alloc_rq_maps(set);
        if (!err)
            break;
        set->queue_depth >>= 1;
        if (set->queue_depth < set->reserved_tags + 1) {
            err = -ENOMEM;
            break;
        }
    } while (set->queue_depth);
    if (!set->queue_depth || err) {
        pr_err("blk-mq: failed to allocate request map\n");
        return -ENOMEM;
    }
    if (depth != set->queue_depth)
        pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
    return 0;
}

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1 ||
        !set->ops->queue_rq || !set->ops->mq_map_queue)
        return -EINVAL;
    if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
        pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
        set->queue_depth = BLK_MQ_MAX_DEPTH;
    }
    set->tags = (struct blk_mq_tags **)kzalloc(set->nr_hw_queues * sizeof(struct blk_mq_tags *), GFP_KERNEL);
    if (!set->tags)
        return -ENOMEM;
    if (blk_mq_alloc_rq_maps(set)) {
        kfree(set->tags);
        set->tags = nullptr;
        return -ENOMEM;
    }
    mutex_init(&set->tag_list_lock);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;
}

void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
    for (unsigned i = 0; i < set->nr_hw_queues; i++) {
        if (set->tags[i])
            blk_mq_free_rq_map(set, set->tags[i], i);
    }
    kfree(set->tags);
    set->tags = nullptr;
}

int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
    struct blk_mq_tag_set *set = q->tag_set;
    if (!set || nr > set->queue_depth)
        return -EINVAL;
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    int ret = 0;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->tags)
            continue;
        ret = blk_mq_tag_update_depth(hctx->tags, nr);
        if (ret)
            break;
    }
    if (!ret)
        q->nr_requests = nr;
    return ret;
}

/* ---- hardware contexts ---- */

static int blk_mq_hctx_cpu_offline(struct blk_mq_hw_ctx *hctx, int cpu)
{
    struct request_queue *q = hctx->queue;
    LIST_HEAD(tmp);
    struct blk_mq_ctx *ctx = __blk_mq_get_ctx(q, cpu);
    spin_lock(&ctx->lock);
    if (!list_empty(&ctx->rq_list)) {
        list_splice_init(&ctx->rq_list, &tmp);
        blk_mq_hctx_clear_pending(hctx, ctx);
    }
    spin_unlock(&ctx->lock);
    if (list_empty(&tmp))
        return NOTIFY_OK;
    ctx = blk_mq_get_ctx(q);
    spin_lock(&ctx->lock);
    while (!list_empty(&tmp)) {
        struct request *rq = list_first_entry(&tmp, struct request, queuelist);
        rq->mq_ctx = ctx;
        list_move_tail(&rq->queuelist, &ctx->rq_list);
    }
    hctx = q->mq_ops->mq_map_queue(q, ctx->cpu);
    blk_mq_hctx_mark_pending(hctx, ctx);
    spin_unlock(&ctx->lock);
    blk_mq_run_hw_queue(hctx, true);
    blk_mq_put_ctx(ctx);
    return NOTIFY_OK;
}

static int blk_mq_hctx_notify(void *data, unsigned long action, unsigned int cpu)
{
    auto *hctx = (struct blk_mq_hw_ctx *)data;
    if (action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN))
        return blk_mq_hctx_cpu_offline(hctx, cpu);
    return NOTIFY_OK;
}

static void blk_mq_exit_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
                             unsigned int hctx_idx)
{
    unsigned flush_start_tag = set->queue_depth;
    blk_mq_tag_idle(hctx);
    if (set->ops->exit_request)
        set->ops->exit_request(set->driver_data, blk_flush_queue_rq(hctx->fq), hctx_idx,
                               flush_start_tag + hctx_idx);
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, hctx_idx);
    blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
    blk_free_flush_queue(hctx->fq);
    kfree(hctx->ctx_map.map);
    hctx->ctx_map.map = nullptr;
}

static void blk_mq_exit_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set, int nr_queue)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if ((int)i == nr_queue)
            break;
        blk_mq_exit_hctx(q, set, hctx, i);
    }
}

static int blk_mq_alloc_bitmap(struct blk_mq_ctxmap *bitmap, int node)
{
    (void)node;
    unsigned bpw = 8, total = nr_cpu_ids, num_maps = DIV_ROUND_UP(total, bpw);
    bitmap->map = (struct blk_mq_ctxmap_word *)kzalloc(num_maps * sizeof(struct blk_mq_ctxmap_word), GFP_KERNEL);
    if (!bitmap->map)
        return -ENOMEM;
    bitmap->size = num_maps;
    bitmap->bits_per_word = bpw;
    for (unsigned i = 0; i < num_maps; i++) {
        bitmap->map[i].depth = min(total, bpw);
        total -= bitmap->map[i].depth;
    }
    return 0;
}

static int blk_mq_init_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
                            unsigned hctx_idx)
{
    unsigned flush_start_tag = set->queue_depth;
    int node = hctx->numa_node;
    if (node == -1)
        node = hctx->numa_node = set->numa_node;
    INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
    INIT_DELAYED_WORK(&hctx->delay_work, blk_mq_delay_work_fn);
    spin_lock_init(&hctx->lock);
    INIT_LIST_HEAD(&hctx->dispatch);
    hctx->queue = q;
    hctx->queue_num = hctx_idx;
    hctx->flags = set->flags;
    blk_mq_init_cpu_notifier(&hctx->cpu_notifier, blk_mq_hctx_notify, hctx);
    blk_mq_register_cpu_notifier(&hctx->cpu_notifier);
    hctx->tags = set->tags[hctx_idx];
    hctx->ctxs = (struct blk_mq_ctx **)kzalloc(nr_cpu_ids * sizeof(void *), GFP_KERNEL);
    if (!hctx->ctxs)
        goto unregister_cpu_notifier;
    if (blk_mq_alloc_bitmap(&hctx->ctx_map, node))
        goto free_ctxs;
    hctx->nr_ctx = 0;
    if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, hctx_idx))
        goto free_bitmap;
    hctx->fq = blk_alloc_flush_queue(q, hctx->numa_node, set->cmd_size);
    if (!hctx->fq)
        goto exit_hctx;
    if (set->ops->init_request && set->ops->init_request(set->driver_data, blk_flush_queue_rq(hctx->fq), hctx_idx,
                                                         flush_start_tag + hctx_idx, node))
        goto free_fq;
    return 0;
free_fq:
    blk_free_flush_queue(hctx->fq);
exit_hctx:
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, hctx_idx);
free_bitmap:
    kfree(hctx->ctx_map.map);
free_ctxs:
    kfree(hctx->ctxs);
unregister_cpu_notifier:
    blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
    return -1;
}

static int blk_mq_init_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_init_hctx(q, set, hctx, i))
            break;
    }
    if (i == q->nr_hw_queues)
        return 0;
    blk_mq_exit_hw_queues(q, set, i);
    return 1;
}

static void blk_mq_init_cpu_queues(struct request_queue *q, unsigned int nr_hw_queues)
{
    for (unsigned i = 0; i < (unsigned)nr_cpu_ids; i++) {
        if (!cpu_possible(i))
            continue;
        struct blk_mq_ctx *__ctx = per_cpu_ptr(q->queue_ctx, i);
        memset(__ctx, 0, sizeof(*__ctx));
        __ctx->cpu = i;
        spin_lock_init(&__ctx->lock);
        INIT_LIST_HEAD(&__ctx->rq_list);
        __ctx->queue = q;
        if (!cpu_online(i))
            continue;
        struct blk_mq_hw_ctx *hctx = q->mq_ops->mq_map_queue(q, i);
        if (nr_hw_queues > 1 && hctx->numa_node == (unsigned)-1)
            hctx->numa_node = 0;
    }
}

static void blk_mq_map_swqueue(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        cpumask_clear(&hctx->cpumask);
        hctx->nr_ctx = 0;
    }
    for (i = 0; i < (unsigned)nr_cpu_ids; i++) {
        if (!cpu_possible(i) || !cpu_online(i))
            continue;
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
        hctx = q->mq_ops->mq_map_queue(q, i);
        cpumask_set_cpu(i, &hctx->cpumask);
        ctx->index_hw = hctx->nr_ctx;
        hctx->ctxs[hctx->nr_ctx++] = ctx;
    }
    queue_for_each_hw_ctx(q, hctx, i) {
        struct blk_mq_ctxmap *map = &hctx->ctx_map;
        // A hardware queue no processor feeds gives its request map back.
        if (!hctx->nr_ctx) {
            if (set->tags[i]) {
                blk_mq_free_rq_map(set, set->tags[i], i);
                set->tags[i] = nullptr;
            }
            hctx->tags = nullptr;
            continue;
        }
        if (!set->tags[i])
            set->tags[i] = blk_mq_init_rq_map(set, i);
        hctx->tags = set->tags[i];
        WARN_ON(!hctx->tags);
        map->size = DIV_ROUND_UP(hctx->nr_ctx, map->bits_per_word);
        hctx->next_cpu = cpumask_next_and(-1, &hctx->cpumask, cpu_all_mask);
        hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
    }
}

static void blk_mq_update_tag_set_depth(struct blk_mq_tag_set *set)
{
    bool shared = !list_is_singular(&set->tag_list) && !list_empty(&set->tag_list);
    struct request_queue *q;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        blk_mq_freeze_queue(q);
        struct blk_mq_hw_ctx *hctx;
        unsigned int i;
        queue_for_each_hw_ctx(q, hctx, i) {
            if (shared)
                hctx->flags |= BLK_MQ_F_TAG_SHARED;
            else
                hctx->flags &= ~BLK_MQ_F_TAG_SHARED;
        }
        blk_mq_unfreeze_queue(q);
    }
}

static void blk_mq_del_queue_tag_set(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;
    vx::mutex_guard guard(set->tag_list_lock);
    list_del_init(&q->tag_set_list);
    blk_mq_update_tag_set_depth(set);
}

static void blk_mq_add_queue_tag_set(struct blk_mq_tag_set *set, struct request_queue *q)
{
    q->tag_set = set;
    vx::mutex_guard guard(set->tag_list_lock);
    list_add_tail(&q->tag_set_list, &set->tag_list);
    blk_mq_update_tag_set_depth(set);
}

void blk_mq_release(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx)
            continue;
        kfree(hctx->ctxs);
        kfree(hctx);
    }
    kfree(q->queue_hw_ctx);
    free_percpu(q->queue_ctx);
}

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set)
{
    struct request_queue *uninit_q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
    if (!uninit_q)
        return (struct request_queue *)ERR_PTR(-ENOMEM);
    struct request_queue *q = blk_mq_init_allocated_queue(set, uninit_q);
    if (IS_ERR(q))
        blk_cleanup_queue(uninit_q);
    return q;
}

struct request_queue *blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q)
{
    struct blk_mq_hw_ctx **hctxs;
    struct blk_mq_ctx *ctx = (struct blk_mq_ctx *)__alloc_percpu(sizeof(struct blk_mq_ctx), 64);
    unsigned int *map;
    unsigned int i;
    if (!ctx)
        return (struct request_queue *)ERR_PTR(-ENOMEM);
    hctxs = (struct blk_mq_hw_ctx **)kzalloc(set->nr_hw_queues * sizeof(*hctxs), GFP_KERNEL);
    if (!hctxs)
        goto err_percpu;
    map = blk_mq_make_queue_map(set);
    if (!map)
        goto err_map;
    for (i = 0; i < set->nr_hw_queues; i++) {
        int node = blk_mq_hw_queue_to_node(map, i);
        hctxs[i] = (struct blk_mq_hw_ctx *)kzalloc(sizeof(struct blk_mq_hw_ctx), GFP_KERNEL);
        if (!hctxs[i])
            goto err_hctxs;
        cpumask_clear(&hctxs[i]->cpumask);
        atomic_set(&hctxs[i]->nr_active, 0);
        hctxs[i]->numa_node = node;
        hctxs[i]->queue_num = i;
    }
    if (percpu_ref_init(&q->mq_usage_counter, blk_mq_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
        goto err_hctxs;
    setup_timer(&q->timeout, blk_mq_rq_timer, (unsigned long)q);
    blk_queue_rq_timeout(q, set->timeout ? set->timeout : 30000);
    q->nr_queues = nr_cpu_ids;
    q->nr_hw_queues = set->nr_hw_queues;
    q->mq_map = map;
    q->queue_ctx = ctx;
    q->queue_hw_ctx = hctxs;
    q->mq_ops = set->ops;
    q->queue_flags |= (1 << QUEUE_FLAG_IO_STAT) | (1 << QUEUE_FLAG_STACKABLE) | (1 << QUEUE_FLAG_SAME_COMP);
    if (!(set->flags & BLK_MQ_F_SG_MERGE))
        q->queue_flags |= 1 << QUEUE_FLAG_NO_SG_MERGE;
    q->sg_reserved_size = INT_MAX;
    INIT_WORK(&q->requeue_work, blk_mq_requeue_work);
    INIT_LIST_HEAD(&q->requeue_list);
    spin_lock_init(&q->requeue_lock);
    if (q->nr_hw_queues > 1)
        blk_queue_make_request(q, blk_mq_make_request);
    else
        blk_queue_make_request(q, blk_sq_make_request);
    q->nr_requests = set->queue_depth;
    if (set->ops->softirq_done)
        blk_queue_softirq_done(q, set->ops->softirq_done);
    blk_mq_init_cpu_queues(q, set->nr_hw_queues);
    if (blk_mq_init_hw_queues(q, set))
        goto err_ref;
    mutex_lock(&all_q_mutex);
    list_add_tail(&q->all_q_node, &all_q_list);
    mutex_unlock(&all_q_mutex);
    blk_mq_add_queue_tag_set(set, q);
    blk_mq_map_swqueue(q);
    return q;
err_ref:
    percpu_ref_exit(&q->mq_usage_counter);
    q->mq_ops = nullptr;
    q->queue_hw_ctx = nullptr;
    q->queue_ctx = nullptr;
    q->nr_hw_queues = 0;
err_hctxs:
    kfree(map);
    q->mq_map = nullptr;
    for (i = 0; i < set->nr_hw_queues; i++)
        kfree(hctxs[i]);
err_map:
    kfree(hctxs);
err_percpu:
    free_percpu(ctx);
    return (struct request_queue *)ERR_PTR(-ENOMEM);
}

void blk_mq_free_queue(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;
    blk_mq_del_queue_tag_set(q);
    blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
    percpu_ref_exit(&q->mq_usage_counter);
    kfree(q->mq_map);
    q->mq_map = nullptr;
    mutex_lock(&all_q_mutex);
    list_del_init(&q->all_q_node);
    mutex_unlock(&all_q_mutex);
}

void blk_mq_finish_init(struct request_queue *q) { percpu_ref_switch_to_percpu(&q->mq_usage_counter); }

void blk_mq_disable_hotplug(void) { mutex_lock(&all_q_mutex); }
void blk_mq_enable_hotplug(void) { mutex_unlock(&all_q_mutex); }

/* ---- processor hot-plug ---- */

static void blk_mq_queue_reinit(struct request_queue *q)
{
    WARN_ON_ONCE(!q->mq_freeze_depth);
    blk_mq_sysfs_unregister(q);
    blk_mq_update_queue_map(q->mq_map, q->nr_hw_queues);
    blk_mq_map_swqueue(q);
    blk_mq_sysfs_register(q);
}

static int blk_mq_queue_reinit_notify(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    (void)nb;
    (void)hcpu;
    action &= ~CPU_TASKS_FROZEN;
    if (action != CPU_DEAD && action != CPU_ONLINE)
        return NOTIFY_OK;
    vx::mutex_guard guard(all_q_mutex);
    struct request_queue *q;
    // No request may be in flight while the maps change.
    list_for_each_entry(q, &all_q_list, all_q_node) blk_mq_freeze_queue_start(q);
    list_for_each_entry(q, &all_q_list, all_q_node) {
        blk_mq_freeze_queue_wait(q);
        del_timer_sync(&q->timeout);
    }
    list_for_each_entry(q, &all_q_list, all_q_node) blk_mq_queue_reinit(q);
    list_for_each_entry(q, &all_q_list, all_q_node) blk_mq_unfreeze_queue(q);
    return NOTIFY_OK;
}

static struct notifier_block blk_mq_queue_reinit_nb = {
    .notifier_call = blk_mq_queue_reinit_notify,
    .next = nullptr,
    .priority = 0,
};

int __init blk_mq_init(void)
{
    blk_mq_cpu_init();
    register_cpu_notifier(&blk_mq_queue_reinit_nb);
    return 0;
}
subsys_initcall(blk_mq_init);
