// Request queues: submission of bios (generic_make_request), the legacy
// make-request function with plugging and merging, request allocation,
// dispatch to the driver, completion, and the queue's lifecycle.
#include <vexlo/blkdev.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm.h>
#include <vexlo/mempool.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sort.h>
#include <vexlo/string.h>
#include <vexlo/blk-mq.h>
#include "blk.h"
#include "blk-mq.h"
#include <vexlo/random.h>
#include <vexlo/pagemap.h>
#include <vexlo/iocontext.h>
#include <vexlo/pm.h>
#include <vexlo/vmstat.h>
#include <vexlo/writeback.h>

extern "C" {

struct workqueue_struct *kblockd_workqueue;
struct kmem_cache *request_cachep;
struct kmem_cache *blk_requestq_cachep;
DEFINE_IDA(blk_queue_ida);

int kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }
int kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(kblockd_workqueue, dwork, delay);
}
int kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

/* ---- queue lifecycle ---- */

static void blk_delay_work(struct work_struct *work)
{
    struct request_queue *q = container_of(work, struct request_queue, delay_work.work);
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node)
{
    struct request_queue *q = (struct request_queue *)kmem_cache_zalloc(blk_requestq_cachep, gfp);
    if (!q)
        return nullptr;
    q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp);
    if (q->id < 0)
        goto fail_q;
    q->backing_dev_info.ra_pages = (128 * 1024) / PAGE_SIZE;
    q->backing_dev_info.capabilities = 0;
    q->backing_dev_info.name = "block";
    q->node = node;
    if (bdi_init(&q->backing_dev_info))
        goto fail_id;
    setup_timer(&q->backing_dev_info.laptop_mode_wb_timer, laptop_mode_timer_fn,
                (unsigned long)&q->backing_dev_info);
    INIT_LIST_HEAD(&q->queue_head);
    INIT_LIST_HEAD(&q->icq_list);
    INIT_LIST_HEAD(&q->timeout_list);
    INIT_LIST_HEAD(&q->requeue_list);
    INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);
    setup_timer(&q->timeout, blk_rq_timed_out_timer, (unsigned long)q);
    kobject_init(&q->kobj, &blk_queue_ktype);
    mutex_init(&q->sysfs_lock);
    spin_lock_init(&q->__queue_lock);
    q->queue_lock = &q->__queue_lock;
    init_waitqueue_head(&q->mq_freeze_wq);
    // Until the queue is fully set up, every request passes the elevator.
    q->bypass_depth = 1;
    __set_bit(QUEUE_FLAG_BYPASS, &q->queue_flags);
    blk_set_default_limits(&q->limits);
    return q;
fail_id:
    ida_simple_remove(&blk_queue_ida, q->id);
fail_q:
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
}

struct request_queue *blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

void blk_queue_congestion_threshold(struct request_queue *q)
{
    int nr = q->nr_requests - (q->nr_requests / 8) + 1;
    if (nr > (int)q->nr_requests)
        nr = q->nr_requests;
    q->nr_congestion_on = nr;
    nr = q->nr_requests - (q->nr_requests / 8) - (q->nr_requests / 16) - 1;
    if (nr < 1)
        nr = 1;
    q->nr_congestion_off = nr;
}

// A few records kept in reserve let a writer that may sleep always get a
// request, however short memory is: completions refill the reserve.
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp)
{
    if (unlikely(rl->rq_pool))
        return 0;
    rl->q = q;
    rl->count[0] = rl->count[1] = 0;
    rl->starved[0] = rl->starved[1] = 0;
    init_waitqueue_head(&rl->wait[0]);
    init_waitqueue_head(&rl->wait[1]);
    rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, mempool_alloc_slab, mempool_free_slab, request_cachep, gfp,
                                      q->node);
    if (!rl->rq_pool)
        return -ENOMEM;
    return 0;
}

void blk_exit_rl(struct request_list *rl)
{
    if (rl->rq_pool)
        mempool_destroy(rl->rq_pool);
    rl->rq_pool = nullptr;
}

void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
    q->nr_requests = BLKDEV_MAX_RQ;
    q->make_request_fn = mfn;
    blk_queue_dma_alignment(q, 511);
    blk_queue_congestion_threshold(q);
    q->nr_batching = 32;
    blk_set_default_limits(&q->limits);
    // Until the driver says what its hardware reaches, pages above low
    // memory are copied down for it.
    q->limits.bounce_pfn = blk_max_low_pfn;
    q->bounce_gfp = GFP_NOIO;
}

struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn, spinlock_t *lock)
{
    if (!q)
        return nullptr;
    q->fq = blk_alloc_flush_queue(q, -1, 0);
    if (!q->fq)
        return nullptr;
    if (blk_init_rl(&q->root_rl, q, GFP_KERNEL))
        goto fail;
    q->request_fn = rfn;
    q->prep_rq_fn = nullptr;
    q->unprep_rq_fn = nullptr;
    q->queue_flags |= QUEUE_FLAG_DEFAULT;
    if (lock)
        q->queue_lock = lock;
    blk_queue_make_request(q, blk_queue_bio);
    q->sg_reserved_size = INT_MAX;
    mutex_lock(&q->sysfs_lock);
    if (elevator_init(q, nullptr)) {
        mutex_unlock(&q->sysfs_lock);
        goto fail;
    }
    mutex_unlock(&q->sysfs_lock);
    return q;
fail:
    blk_free_flush_queue(q->fq);
    q->fq = nullptr;
    return nullptr;
}

struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node)
{
    struct request_queue *uninit_q = blk_alloc_queue_node(GFP_KERNEL, node);
    if (!uninit_q)
        return nullptr;
    struct request_queue *q = blk_init_allocated_queue(uninit_q, rfn, lock);
    if (!q)
        blk_cleanup_queue(uninit_q);
    return q;
}

struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock)
{
    return blk_init_queue_node(rfn, lock, -1);
}

bool blk_get_queue(struct request_queue *q)
{
    if (likely(!blk_queue_dying(q))) {
        kobject_get(&q->kobj);
        return true;
    }
    return false;
}

void blk_put_queue(struct request_queue *q) { kobject_put(&q->kobj); }

// Called from the queue kobject's release.
static void blk_free_queue_rcu(struct rcu_head *head)
{
    kmem_cache_free(blk_requestq_cachep, container_of(head, struct request_queue, rcu_head));
}

void blk_release_queue_memory(struct request_queue *q)
{
    if (q->mq_ops)
        blk_mq_release(q);
    if (q->elevator) {
        spin_lock_irq(q->queue_lock);
        ioc_clear_queue(q);
        struct elevator_queue *e = q->elevator;
        spin_unlock_irq(q->queue_lock);
        elevator_exit(e);
    }
    __blk_queue_free_tags(q);
    blk_exit_rl(&q->root_rl);
    blk_free_flush_queue(q->fq);
    bdi_destroy(&q->backing_dev_info);
    ida_simple_remove(&blk_queue_ida, q->id);
    // io_cq records found under RCU may still point at the queue.
    call_rcu(&q->rcu_head, blk_free_queue_rcu);
}

void blk_queue_bypass_start(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
    spin_unlock_irq(q->queue_lock);
    // A queue still being set up has nothing to drain; once it runs, the
    // requests already holding elevator data must finish first, and the
    // grace period lets lock-free lookups of the old state end.
    if (blk_queue_init_done(q)) {
        spin_lock_irq(q->queue_lock);
        __blk_drain_queue(q, false);
        spin_unlock_irq(q->queue_lock);
        synchronize_rcu();
    }
}

void blk_queue_bypass_end(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    if (!--q->bypass_depth)
        queue_flag_clear(QUEUE_FLAG_BYPASS, q);
    WARN_ON_ONCE(q->bypass_depth < 0);
    spin_unlock_irq(q->queue_lock);
}

void blk_set_queue_dying(struct request_queue *q)
{
    queue_flag_set_unlocked(QUEUE_FLAG_DYING, q);
    if (q->mq_ops)
        blk_mq_wake_waiters(q);
    // Sleepers for requests give up; only a request-based queue has them.
    if (!q->mq_ops) {
        spin_lock_irq(q->queue_lock);
        struct request_list *rl = &q->root_rl;
        if (rl->rq_pool) {
            wake_up(&rl->wait[BLK_RW_SYNC]);
            wake_up(&rl->wait[BLK_RW_ASYNC]);
        }
        spin_unlock_irq(q->queue_lock);
    }
}

// Runs the queue until no request of it is left in the elevator, on the
// dispatch list or allocated; with drain_all also in flight.
void __blk_drain_queue(struct request_queue *q, bool drain_all)
{
    for (int tries = 0;; tries++) {
        bool drain = false;
        if (q->elevator)
            elv_drain_elevator(q);
        if (!list_empty(&q->queue_head) && q->request_fn)
            __blk_run_queue(q);
        drain |= q->nr_rqs_elvpriv;
        drain |= q->request_fn_active != 0;
        if (drain_all) {
            drain |= !list_empty(&q->queue_head);
            drain |= q->nr_rqs[0] + q->nr_rqs[1] != 0;
            drain |= q->in_flight[0] + q->in_flight[1] != 0;
            drain |= blk_flush_queue_busy(q->fq);
        }
        if (!drain)
            break;
        spin_unlock_irq(q->queue_lock);
        msleep(10);
        spin_lock_irq(q->queue_lock);
    }
    if (q->request_fn) {
        struct request_list *rl = &q->root_rl;
        wake_up_all(&rl->wait[0]);
        wake_up_all(&rl->wait[1]);
    }
}

void blk_drain_queue(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    __blk_drain_queue(q, true);
    spin_unlock_irq(q->queue_lock);
}

void blk_sync_queue(struct request_queue *q)
{
    del_timer_sync(&q->timeout);
    if (q->mq_ops) {
        struct blk_mq_hw_ctx *hctx;
        unsigned int i;
        queue_for_each_hw_ctx(q, hctx, i) {
            cancel_delayed_work_sync(&hctx->run_work);
            cancel_delayed_work_sync(&hctx->delay_work);
        }
        return;
    }
    cancel_delayed_work_sync(&q->delay_work);
}

void blk_cleanup_queue(struct request_queue *q)
{
    spinlock_t *lock = q->queue_lock;
    mutex_lock(&q->sysfs_lock);
    blk_set_queue_dying(q);
    spin_lock_irq(lock);
    q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
    queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    queue_flag_set(QUEUE_FLAG_DYING, q);
    spin_unlock_irq(lock);
    mutex_unlock(&q->sysfs_lock);
    // A multi-queue queue drains by freezing: every request in flight
    // holds a reference on it.
    if (q->mq_ops) {
        blk_mq_freeze_queue(q);
        spin_lock_irq(lock);
    } else {
        spin_lock_irq(lock);
        __blk_drain_queue(q, true);
    }
    queue_flag_set(QUEUE_FLAG_DEAD, q);
    spin_unlock_irq(lock);
    del_timer_sync(&q->backing_dev_info.laptop_mode_wb_timer);
    blk_sync_queue(q);
    if (q->mq_ops)
        blk_mq_free_queue(q);
    // The driver's lock may go away with the driver: fall back on ours.
    spin_lock_irq(lock);
    if (q->queue_lock != &q->__queue_lock)
        q->queue_lock = &q->__queue_lock;
    spin_unlock_irq(lock);
    blk_put_queue(q);
}

/* ---- running the queue ---- */

void __blk_run_queue_uncond(struct request_queue *q)
{
    if (unlikely(blk_queue_dead(q)))
        return;
    // Drivers may drop the queue lock inside: draining waits on this count.
    q->request_fn_active++;
    q->request_fn(q);
    q->request_fn_active--;
}

void __blk_run_queue(struct request_queue *q)
{
    if (unlikely(blk_queue_stopped(q)))
        return;
    __blk_run_queue_uncond(q);
}

void blk_run_queue(struct request_queue *q)
{
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __blk_run_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_run_queue_async(struct request_queue *q)
{
    if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q)))
        mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}

void blk_delay_queue(struct request_queue *q, unsigned long msecs)
{
    if (likely(!blk_queue_dead(q)))
        queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(msecs));
}

void blk_stop_queue(struct request_queue *q)
{
    cancel_delayed_work(&q->delay_work);
    queue_flag_set(QUEUE_FLAG_STOPPED, q);
}

void blk_start_queue(struct request_queue *q)
{
    WARN_ON(!irqs_disabled());
    queue_flag_clear(QUEUE_FLAG_STOPPED, q);
    __blk_run_queue(q);
}

/* ---- request allocation ---- */

void blk_rq_init(struct request_queue *q, struct request *rq)
{
    memset(rq, 0, sizeof(*rq));
    INIT_LIST_HEAD(&rq->queuelist);
    INIT_LIST_HEAD(&rq->timeout_list);
    INIT_LIST_HEAD(&rq->ipi_list);
    rq->cpu = -1;
    rq->q = q;
    rq->__sector = (sector_t)-1;
    INIT_HLIST_NODE(&rq->hash);
    RB_CLEAR_NODE(&rq->rb_node);
    rq->cmd = rq->__cmd;
    rq->cmd_len = BLK_MAX_CDB;
    rq->tag = -1;
    rq->start_time = jiffies;
    rq->part = nullptr;
}

static void __freed_request(struct request_list *rl, int sync)
{
    struct request_queue *q = rl->q;
    if (rl->count[sync] < (int)q->nr_congestion_off)
        clear_bdi_congested(&q->backing_dev_info, sync);
    if (rl->count[sync] + 1 <= (int)q->nr_requests) {
        if (waitqueue_active(&rl->wait[sync]))
            wake_up(&rl->wait[sync]);
        rl->flags &= ~(1u << sync);
    }
}

static void freed_request(struct request_list *rl, unsigned int flags)
{
    struct request_queue *q = rl->q;
    int sync = (flags & REQ_SYNC) || !(flags & REQ_WRITE);
    q->nr_rqs[sync]--;
    rl->count[sync]--;
    if (flags & REQ_ELVPRIV)
        q->nr_rqs_elvpriv--;
    __freed_request(rl, sync);
    if (unlikely(rl->starved[sync ^ 1]))
        __freed_request(rl, sync ^ 1);
}

// A task that had to wait for a request may then take a batch of them
// even past the limit: nr_batching requests, or any number for a short time.
#define BLK_BATCH_TIME (HZ / 50UL)

static bool ioc_batching(struct request_queue *q, struct io_context *ioc)
{
    if (!ioc)
        return false;
    return ioc->nr_batch_requests == (int)q->nr_batching ||
           (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

static void ioc_set_batching(struct request_queue *q, struct io_context *ioc)
{
    if (!ioc || ioc_batching(q, ioc))
        return;
    ioc->nr_batch_requests = (int)q->nr_batching;
    ioc->last_waited = jiffies;
}

// One attempt, queue lock held: a request, or an error pointer.
static struct request *__get_request(struct request_list *rl, int rw_flags, struct bio *bio, gfp_t gfp)
{
    struct request_queue *q = rl->q;
    int is_sync = (rw_flags & REQ_SYNC) || !(rw_flags & REQ_WRITE);
    struct elevator_type *et = q->elevator ? q->elevator->type : nullptr;
    struct io_context *ioc = current->io_context;
    struct io_cq *icq = nullptr;
    if (unlikely(blk_queue_dying(q)))
        return (struct request *)ERR_PTR(-ENODEV);
    int may_queue = elv_may_queue(q, rw_flags);
    if (may_queue == ELV_MQUEUE_NO)
        goto rq_starved;
    if (rl->count[is_sync] + 1 >= (int)q->nr_congestion_on) {
        if (rl->count[is_sync] + 1 >= (int)q->nr_requests) {
            if (!(rl->flags & (1u << is_sync))) {
                ioc_set_batching(q, ioc);
                rl->flags |= 1u << is_sync;
            } else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
                return (struct request *)ERR_PTR(-ENOMEM);
            }
        }
        if (rl == &q->root_rl)
            set_bdi_congested(&q->backing_dev_info, is_sync);
    }
    // Past half again the limit even the privileged wait.
    if (rl->count[is_sync] >= (int)(3 * q->nr_requests / 2))
        return (struct request *)ERR_PTR(-ENOMEM);
    q->nr_rqs[is_sync]++;
    rl->count[is_sync]++;
    rl->starved[is_sync] = 0;
    if (!(bio && (bio->bi_rw & (REQ_FLUSH | REQ_FUA))) && !blk_queue_bypass(q)) {
        rw_flags |= REQ_ELVPRIV;
        q->nr_rqs_elvpriv++;
        if (et && et->icq_cache && ioc)
            icq = ioc_lookup_icq(ioc, q);
    }
    if (blk_queue_io_stat(q))
        rw_flags |= REQ_IO_STAT;
    spin_unlock_irq(q->queue_lock);
    {
        struct request *rq = (struct request *)mempool_alloc(rl->rq_pool, gfp);
        if (!rq) {
            spin_lock_irq(q->queue_lock);
            freed_request(rl, rw_flags);
            goto rq_starved;
        }
        blk_rq_init(q, rq);
        rq->rl = rl;
        rq->cmd_flags = rw_flags | REQ_ALLOCED;
        if (rw_flags & REQ_ELVPRIV) {
            bool failed = false;
            if (et && et->icq_cache) {
                if (!icq && ioc)
                    icq = ioc_create_icq(ioc, q, gfp);
                failed = !icq;
            }
            rq->icq = icq;
            if (!failed && unlikely(elv_set_request(q, rq, bio, gfp)))
                failed = true;
            if (!failed && icq) {
                get_io_context(icq->ioc);
            } else if (failed) {
                printk_ratelimited(KERN_WARNING "%s: dev %s: request aux data allocation failed, iosched may be disturbed\n",
                                   __func__, q->backing_dev_info.dev ? dev_name(q->backing_dev_info.dev) : "?");
                rq->cmd_flags &= ~(u64)REQ_ELVPRIV;
                rq->icq = nullptr;
                spin_lock_irq(q->queue_lock);
                q->nr_rqs_elvpriv--;
                spin_unlock_irq(q->queue_lock);
            }
        }
        // Batch requests are counted without the queue lock: the context
        // belongs to this task.
        if (ioc_batching(q, ioc))
            ioc->nr_batch_requests--;
        return rq;
    }
rq_starved:
    if (unlikely(rl->count[is_sync] == 0))
        rl->starved[is_sync] = 1;
    return (struct request *)ERR_PTR(-ENOMEM);
}

// Queue lock held on entry; on success it is released, on failure held.
static struct request *get_request(struct request_queue *q, int rw_flags, struct bio *bio, gfp_t gfp)
{
    const int is_sync = (rw_flags & REQ_SYNC) || !(rw_flags & REQ_WRITE);
    struct request_list *rl = &q->root_rl;
    for (;;) {
        struct request *rq = __get_request(rl, rw_flags, bio, gfp);
        if (!IS_ERR(rq))
            return rq;
        if (!(gfp & __GFP_WAIT) || unlikely(blk_queue_dying(q)))
            return rq;
        DEFINE_WAIT(wait);
        prepare_to_wait_exclusive(&rl->wait[is_sync], &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(q->queue_lock);
        io_schedule();
        // Having waited, the task may take a batch of requests.
        ioc_set_batching(q, current->io_context);
        spin_lock_irq(q->queue_lock);
        finish_wait(&rl->wait[is_sync], &wait);
    }
}

struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp)
{
    BUG_ON(rw != READ && rw != WRITE);
    if (q->mq_ops)
        return blk_mq_alloc_request(q, rw, gfp, false);
    create_io_context(gfp, q->node);
    spin_lock_irq(q->queue_lock);
    struct request *rq = get_request(q, rw, nullptr, gfp);
    if (IS_ERR(rq))
        spin_unlock_irq(q->queue_lock);
    return rq;
}

struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask)
{
    struct request *rq = blk_get_request(q, bio_data_dir(bio), gfp_mask);
    if (IS_ERR(rq))
        return rq;
    blk_rq_set_block_pc(rq);
    while (bio) {
        struct bio *next = bio->bi_next;
        int ret = blk_rq_append_bio(q, rq, bio);
        if (unlikely(ret)) {
            blk_put_request(rq);
            return (struct request *)ERR_PTR(ret);
        }
        bio = next;
    }
    return rq;
}

struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    return &q->backing_dev_info;
}

/* ---- runtime power management ---- */

void blk_pm_runtime_init(struct request_queue *q, struct device *dev)
{
    q->dev = dev;
    q->rpm_status = RPM_ACTIVE;
    pm_runtime_set_autosuspend_delay(q->dev, -1);
    pm_runtime_use_autosuspend(q->dev);
}

int blk_pre_runtime_suspend(struct request_queue *q)
{
    int ret = 0;
    spin_lock_irq(q->queue_lock);
    if (q->nr_pending) {
        ret = -EBUSY;
        pm_runtime_mark_last_busy(q->dev);
    } else {
        q->rpm_status = RPM_SUSPENDING;
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}

void blk_post_runtime_suspend(struct request_queue *q, int err)
{
    spin_lock_irq(q->queue_lock);
    if (!err) {
        q->rpm_status = RPM_SUSPENDED;
    } else {
        q->rpm_status = RPM_ACTIVE;
        pm_runtime_mark_last_busy(q->dev);
    }
    spin_unlock_irq(q->queue_lock);
}

void blk_pre_runtime_resume(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    q->rpm_status = RPM_RESUMING;
    spin_unlock_irq(q->queue_lock);
}

void blk_post_runtime_resume(struct request_queue *q, int err)
{
    spin_lock_irq(q->queue_lock);
    if (!err) {
        q->rpm_status = RPM_ACTIVE;
        __blk_run_queue(q);
        pm_runtime_mark_last_busy(q->dev);
        __pm_runtime_suspend(q->dev, RPM_ASYNC | RPM_AUTO);
    } else {
        q->rpm_status = RPM_SUSPENDED;
    }
    spin_unlock_irq(q->queue_lock);
}

void blk_rq_set_block_pc(struct request *rq)
{
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rq->__data_len = 0;
    rq->__sector = (sector_t)-1;
    rq->bio = rq->biotail = nullptr;
    memset(rq->__cmd, 0, sizeof(rq->__cmd));
}

void __blk_put_request(struct request_queue *q, struct request *req)
{
    if (unlikely(!q))
        return;
    if (q->mq_ops) {
        blk_mq_free_request(req);
        return;
    }
    if (q->dev && !(req->cmd_flags & REQ_PM) && !--q->nr_pending)
        pm_runtime_mark_last_busy(q->dev);
    elv_completed_request(q, req);
    WARN_ON(req->bio != nullptr);
    if (req->cmd_flags & REQ_ALLOCED) {
        unsigned int flags = req->cmd_flags;
        struct request_list *rl = req->rl;
        BUG_ON(!list_empty(&req->queuelist));
        BUG_ON(ELV_ON_HASH(req));
        if (flags & REQ_ELVPRIV) {
            elv_put_request(q, req);
            if (req->icq)
                put_io_context(req->icq->ioc);
        }
        mempool_free(req, rl->rq_pool);
        freed_request(rl, flags);
    }
}

void blk_put_request(struct request *req)
{
    struct request_queue *q = req->q;
    if (q->mq_ops) {
        blk_mq_free_request(req);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __blk_put_request(q, req);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

int blk_update_nr_requests(struct request_queue *q, unsigned int nr)
{
    struct request_list *rl = &q->root_rl;
    spin_lock_irq(q->queue_lock);
    q->nr_requests = nr;
    blk_queue_congestion_threshold(q);
    for (int d = BLK_RW_SYNC; d >= BLK_RW_ASYNC; d--) {
        if (rl->count[d] >= (int)q->nr_congestion_on)
            set_bdi_congested(&q->backing_dev_info, d);
        else if (rl->count[d] < (int)q->nr_congestion_off)
            clear_bdi_congested(&q->backing_dev_info, d);
    }
    for (int d = BLK_RW_SYNC; d >= BLK_RW_ASYNC; d--) {
        if (rl->count[d] >= (int)q->nr_requests) {
            rl->flags |= 1u << d;
        } else {
            rl->flags &= ~(1u << d);
            wake_up(&rl->wait[d]);
        }
    }
    spin_unlock_irq(q->queue_lock);
    return 0;
}

/* ---- submission ---- */

static void handle_bad_sector(struct bio *bio)
{
    char b[32];
    printk(KERN_INFO "attempt to access beyond end of device\n");
    printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b), (long)bio->bi_rw,
           (unsigned long long)bio_end_sector(bio), (unsigned long long)(i_size_read(bio->bi_bdev->bd_inode) >> 9));
    bio_set_flag(bio, BIO_EOF);
}

// Whether the bio runs past the end of its device.
static inline int bio_check_eod(struct bio *bio, unsigned int nr_sectors)
{
    if (!nr_sectors)
        return 0;
    sector_t maxsector = i_size_read(bio->bi_bdev->bd_inode) >> 9;
    if (maxsector) {
        sector_t sector = bio->bi_iter.bi_sector;
        if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
            handle_bad_sector(bio);
            return 1;
        }
    }
    return 0;
}

// A partition's bio is moved onto its whole disk.
static void blk_partition_remap(struct bio *bio)
{
    struct block_device *bdev = bio->bi_bdev;
    if (bio_sectors(bio) && bdev != bdev->bd_contains) {
        struct hd_struct *p = bdev->bd_part;
        bio->bi_iter.bi_sector += p->start_sect;
        bio->bi_bdev = bdev->bd_contains;
    }
}

static bool generic_make_request_checks(struct bio *bio)
{
    int nr_sectors = bio_sectors(bio);
    int err = -EIO;
    char b[32];
    if (bio_check_eod(bio, nr_sectors))
        goto end_io;
    {
        struct request_queue *q = bdev_get_queue(bio->bi_bdev);
        if (unlikely(!q)) {
            printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
                   bdevname(bio->bi_bdev, b), (unsigned long long)bio->bi_iter.bi_sector);
            goto end_io;
        }
        if (likely(bio_is_rw(bio) && nr_sectors > (int)queue_max_hw_sectors(q))) {
            printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(bio->bi_bdev, b), bio_sectors(bio),
                   queue_max_hw_sectors(q));
            goto end_io;
        }
        blk_partition_remap(bio);
        if (bio_check_eod(bio, nr_sectors))
            goto end_io;
        // A flush to a queue without a volatile cache is pointless: drop
        // the flags, and an empty flush succeeds at once.
        if ((bio->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
            bio->bi_rw &= ~(REQ_FLUSH | REQ_FUA);
            if (!nr_sectors) {
                err = 0;
                goto end_io;
            }
        }
        if ((bio->bi_rw & REQ_DISCARD) &&
            (!blk_queue_discard(q) || ((bio->bi_rw & REQ_SECURE) && !blk_queue_secdiscard(q)))) {
            err = -EOPNOTSUPP;
            goto end_io;
        }
        if ((bio->bi_rw & REQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
            err = -EOPNOTSUPP;
            goto end_io;
        }
        // The task's context is made here, where sleeping is allowed, so
        // that the request allocation under the queue lock finds it.
        create_io_context(GFP_ATOMIC, q->node);
    }
    return true;
end_io:
    bio_endio(bio, err);
    return false;
}

void generic_make_request(struct bio *bio)
{
    struct bio_list bio_list_on_stack;
    if (!generic_make_request_checks(bio))
        return;
    // A driver that resubmits from inside its make-request function adds to
    // the list; the outermost call works it off, so stacking costs no depth.
    if (current->bio_list) {
        bio_list_add(current->bio_list, bio);
        return;
    }
    BUG_ON(bio->bi_next);
    bio_list_init(&bio_list_on_stack);
    current->bio_list = &bio_list_on_stack;
    do {
        struct request_queue *q = bdev_get_queue(bio->bi_bdev);
        q->make_request_fn(q, bio);
        bio = bio_list_pop(current->bio_list);
    } while (bio);
    current->bio_list = nullptr;
}

void submit_bio(int rw, struct bio *bio)
{
    bio->bi_rw |= rw;
    if (bio_has_data(bio)) {
        unsigned int count;
        if (unlikely(rw & REQ_WRITE_SAME)) {
            struct request_queue *q = bdev_get_queue(bio->bi_bdev);
            count = q && bio->bi_iter.bi_size ? queue_logical_block_size(q) >> 9 : 1;
        } else {
            count = bio_sectors(bio);
        }
        count_vm_events((rw & WRITE) ? PGPGOUT : PGPGIN, count);
        if (unlikely(block_dump)) {
            char b[32];
            printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm, task_pid_nr(current),
                   (rw & WRITE) ? "WRITE" : "READ", (unsigned long long)bio->bi_iter.bi_sector,
                   bdevname(bio->bi_bdev, b), count);
        }
    }
    generic_make_request(bio);
}

void init_request_from_bio(struct request *req, struct bio *bio)
{
    req->cmd_type = REQ_TYPE_FS;
    req->cmd_flags |= bio->bi_rw & REQ_COMMON_MASK;
    if (bio->bi_rw & REQ_RAHEAD)
        req->cmd_flags |= REQ_FAILFAST_MASK;
    req->errors = 0;
    req->__sector = bio->bi_iter.bi_sector;
    req->ioprio = bio_prio(bio);
    blk_rq_bio_prep(req->q, req, bio);
}

void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio)
{
    rq->cmd_flags |= bio->bi_rw & REQ_WRITE;
    if (bio_has_data(bio))
        rq->nr_phys_segments = bio_phys_segments(q, bio);
    rq->__data_len = bio->bi_iter.bi_size;
    rq->bio = rq->biotail = bio;
    if (bio->bi_bdev)
        rq->rq_disk = bio->bi_bdev->bd_disk;
}

int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
    if (!rq->bio) {
        blk_rq_bio_prep(q, rq, bio);
    } else {
        if (!ll_back_merge_fn(q, rq, bio))
            return -EINVAL;
        rq->biotail->bi_next = bio;
        rq->biotail = bio;
        rq->__data_len += bio->bi_iter.bi_size;
    }
    return 0;
}

bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (!ll_back_merge_fn(q, req, bio))
        return false;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != (bio->bi_rw & REQ_FAILFAST_MASK))
        blk_rq_set_mixed_merge(req);
    req->biotail->bi_next = bio;
    req->biotail = bio;
    req->__data_len += bio->bi_iter.bi_size;
    req->ioprio = ioprio_best(req->ioprio, bio_prio(bio));
    blk_account_io_start(req, false);
    return true;
}

bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (!ll_front_merge_fn(q, req, bio))
        return false;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != (bio->bi_rw & REQ_FAILFAST_MASK))
        blk_rq_set_mixed_merge(req);
    bio->bi_next = req->bio;
    req->bio = bio;
    req->__sector = bio->bi_iter.bi_sector;
    req->__data_len += bio->bi_iter.bi_size;
    req->ioprio = ioprio_best(req->ioprio, bio_prio(bio));
    blk_account_io_start(req, false);
    return true;
}

// Tries to merge the bio into a request held back in the task's plug.
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count)
{
    struct blk_plug *plug = (struct blk_plug *)current->plug;
    if (!plug)
        return false;
    *request_count = 0;
    struct request *rq;
    struct list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
    list_for_each_entry_reverse(rq, plug_list, queuelist)
    {
        if (rq->q == q)
            (*request_count)++;
        if (rq->q != q || !blk_rq_merge_ok(rq, bio))
            continue;
        int el_ret = blk_try_merge(rq, bio);
        if (el_ret == ELEVATOR_BACK_MERGE && bio_attempt_back_merge(q, rq, bio))
            return true;
        if (el_ret == ELEVATOR_FRONT_MERGE && bio_attempt_front_merge(q, rq, bio))
            return true;
    }
    return false;
}

static void add_acct_request(struct request_queue *q, struct request *rq, int where)
{
    blk_account_io_start(rq, true);
    __elv_add_request(q, rq, where);
}

void blk_queue_bio(struct request_queue *q, struct bio *bio)
{
    const bool sync = !!(bio->bi_rw & REQ_SYNC);
    int where = ELEVATOR_INSERT_SORT;
    unsigned int request_count = 0;
    struct request *req;
    int el_ret, rw_flags;
    struct blk_plug *plug;

    if (bio->bi_rw & (REQ_FLUSH | REQ_FUA)) {
        spin_lock_irq(q->queue_lock);
        where = ELEVATOR_INSERT_FLUSH;
        goto get_rq;
    }
    if (!blk_queue_nomerges(q)) {
        if (blk_attempt_plug_merge(q, bio, &request_count))
            return;
    } else {
        request_count = 0;
    }
    spin_lock_irq(q->queue_lock);
    el_ret = elv_merge(q, &req, bio);
    if (el_ret == ELEVATOR_BACK_MERGE) {
        if (bio_attempt_back_merge(q, req, bio)) {
            elv_bio_merged(q, req, bio);
            if (!attempt_back_merge(q, req))
                elv_merged_request(q, req, el_ret);
            goto out_unlock;
        }
    } else if (el_ret == ELEVATOR_FRONT_MERGE) {
        if (bio_attempt_front_merge(q, req, bio)) {
            elv_bio_merged(q, req, bio);
            if (!attempt_front_merge(q, req))
                elv_merged_request(q, req, el_ret);
            goto out_unlock;
        }
    }
get_rq:
    rw_flags = bio_data_dir(bio);
    if (sync)
        rw_flags |= REQ_SYNC;
    req = get_request(q, rw_flags, bio, GFP_NOIO);
    if (IS_ERR(req)) {
        bio_endio(bio, PTR_ERR(req));
        goto out_unlock;
    }
    init_request_from_bio(req, bio);
    // Completion goes back to the submitting processor's cache.
    if (test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags))
        req->cpu = raw_smp_processor_id();
    plug = (struct blk_plug *)current->plug;
    if (plug) {
        // The request waits in the plug; a long plug list is sent first.
        if (request_count >= BLK_MAX_REQUEST_COUNT)
            blk_flush_plug_list(plug, false);
        list_add_tail(&req->queuelist, &plug->list);
        blk_account_io_start(req, true);
        return;
    }
    spin_lock_irq(q->queue_lock);
    add_acct_request(q, req, where);
    __blk_run_queue(q);
out_unlock:
    spin_unlock_irq(q->queue_lock);
}

/* ---- plugging ---- */

void blk_start_plug(struct blk_plug *plug)
{
    INIT_LIST_HEAD(&plug->list);
    INIT_LIST_HEAD(&plug->mq_list);
    INIT_LIST_HEAD(&plug->cb_list);
    // Only the outermost plug is the task's: nested ones are flushed with it.
    if (!current->plug)
        current->plug = plug;
}

static int plug_rq_cmp(void *priv, struct list_head *a, struct list_head *b)
{
    struct request *rqa = container_of(a, struct request, queuelist);
    struct request *rqb = container_of(b, struct request, queuelist);
    // Ties keep their plug order: the sort is stable only for a "not after".
    if (rqa->q != rqb->q)
        return rqa->q < rqb->q ? -1 : 1;
    if (blk_rq_pos(rqa) == blk_rq_pos(rqb))
        return 0;
    return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
}

static void queue_unplugged(struct request_queue *q, unsigned int depth, bool from_schedule)
{
    if (from_schedule)
        blk_run_queue_async(q);
    else
        __blk_run_queue(q);
    spin_unlock(q->queue_lock);
}

// Callbacks may plug more work (even new callbacks): run until none is left.
static void flush_plug_callbacks(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(callbacks);
    while (!list_empty(&plug->cb_list)) {
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
}

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
    struct blk_plug *plug = (struct blk_plug *)current->plug;
    struct blk_plug_cb *cb;
    if (!plug)
        return nullptr;
    list_for_each_entry(cb, &plug->cb_list, list)
    {
        if (cb->callback == unplug && cb->data == data)
            return cb;
    }
    BUG_ON(size < (int)sizeof(*cb));
    cb = (struct blk_plug_cb *)kzalloc(size, GFP_ATOMIC);
    if (cb) {
        cb->data = data;
        cb->callback = unplug;
        list_add(&cb->list, &plug->cb_list);
    }
    return cb;
}

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(list);
    flush_plug_callbacks(plug, from_schedule);
    if (!list_empty(&plug->mq_list))
        blk_mq_flush_plug_list(plug, from_schedule);
    if (list_empty(&plug->list))
        return;
    list_splice_init(&plug->list, &list);
    list_sort(nullptr, &list, plug_rq_cmp);
    struct request_queue *q = nullptr;
    unsigned int depth = 0;
    unsigned long flags;
    local_irq_save(flags);
    while (!list_empty(&list)) {
        struct request *rq = list_entry(list.next, struct request, queuelist);
        list_del_init(&rq->queuelist);
        BUG_ON(!rq->q);
        if (rq->q != q) {
            if (q)
                queue_unplugged(q, depth, from_schedule);
            q = rq->q;
            depth = 0;
            spin_lock(q->queue_lock);
        }
        if (unlikely(blk_queue_dying(q))) {
            __blk_end_request_all(rq, -ENODEV);
            continue;
        }
        if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
            __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
        else
            __elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);
        depth++;
    }
    if (q)
        queue_unplugged(q, depth, from_schedule);
    local_irq_restore(flags);
}

void blk_finish_plug(struct blk_plug *plug)
{
    blk_flush_plug_list(plug, false);
    if (plug == current->plug)
        current->plug = nullptr;
}

void blk_schedule_flush_plug(struct task_struct *tsk)
{
    struct blk_plug *plug = (struct blk_plug *)tsk->plug;
    if (plug)
        blk_flush_plug_list(plug, true);
}

bool blk_needs_flush_plug(struct task_struct *tsk)
{
    struct blk_plug *plug = (struct blk_plug *)tsk->plug;
    return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
}

/* ---- dispatch ---- */

static struct request *__elv_next_request(struct request_queue *q)
{
    for (;;) {
        if (!list_empty(&q->queue_head))
            return list_entry(q->queue_head.next, struct request, queuelist);
        // A device that cannot queue a flush behind other requests gets
        // nothing more while one runs.
        if (blk_flush_hold_queue(q))
            return nullptr;
        if (unlikely(blk_queue_bypass(q)) || !q->elevator ||
            !q->elevator->type->ops.elevator_dispatch_fn(q, 0))
            return nullptr;
    }
}

// A suspended device gets nothing; one on its way up or down gets only
// the power-management requests that move it.
static struct request *blk_pm_peek_request(struct request_queue *q, struct request *rq)
{
    if (q->dev && (q->rpm_status == RPM_SUSPENDED ||
                   (q->rpm_status != RPM_ACTIVE && !(rq->cmd_flags & REQ_PM))))
        return nullptr;
    return rq;
}

struct request *blk_peek_request(struct request_queue *q)
{
    struct request *rq;
    while ((rq = __elv_next_request(q)) != nullptr) {
        rq = blk_pm_peek_request(q, rq);
        if (!rq)
            break;
        if (!(rq->cmd_flags & REQ_STARTED)) {
            if (rq->cmd_flags & REQ_SORTED)
                elv_activate_rq(q, rq);
            rq->cmd_flags |= REQ_STARTED;
        }
        if (!q->boundary_rq || q->boundary_rq == rq) {
            q->end_sector = rq_end_sector(rq);
            q->boundary_rq = nullptr;
        }
        if (rq->cmd_flags & REQ_DONTPREP)
            break;
        // The drain buffer is one more segment the driver maps.
        const bool drain = q->dma_drain_size && blk_rq_bytes(rq);
        if (drain)
            rq->nr_phys_segments++;
        if (!q->prep_rq_fn)
            break;
        int ret = q->prep_rq_fn(q, rq);
        if (ret == BLKPREP_OK)
            break;
        if (ret == BLKPREP_DEFER) {
            if (drain && !(rq->cmd_flags & REQ_DONTPREP))
                rq->nr_phys_segments--;
            rq = nullptr;
            break;
        }
        if (ret == BLKPREP_KILL) {
            rq->cmd_flags |= REQ_QUIET;
            blk_start_request(rq);
            __blk_end_request_all(rq, -EIO);
        } else {
            printk(KERN_ERR "%s: bad return=%d\n", __func__, ret);
            break;
        }
    }
    return rq;
}

void blk_dequeue_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    BUG_ON(list_empty(&rq->queuelist));
    BUG_ON(ELV_ON_HASH(rq));
    list_del_init(&rq->queuelist);
    if (blk_account_rq(rq))
        q->in_flight[rq_is_sync(rq)]++;
}

void blk_start_request(struct request *req)
{
    blk_dequeue_request(req);
    req->resid_len = blk_rq_bytes(req);
    if (unlikely(blk_bidi_rq(req)))
        req->next_rq->resid_len = blk_rq_bytes(req->next_rq);
    BUG_ON(test_bit(REQ_ATOM_COMPLETE, &req->atomic_flags));
    blk_add_timer(req);
    set_bit(REQ_ATOM_STARTED, &req->atomic_flags);
}

struct request *blk_fetch_request(struct request_queue *q)
{
    struct request *rq = blk_peek_request(q);
    if (rq)
        blk_start_request(rq);
    return rq;
}

void blk_requeue_request(struct request_queue *q, struct request *rq)
{
    blk_delete_timer(rq);
    clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
    clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
    if (blk_rq_tagged(rq))
        blk_queue_end_tag(q, rq);
    BUG_ON(blk_queued_rq(rq));
    // The elevator takes the request out of the in-flight count.
    elv_requeue_request(q, rq);
}

/* ---- completion ---- */

static const char *blk_error_kind(int error)
{
    switch (error) {
    case -ENOLINK:
        return "recoverable transport";
    case -EREMOTEIO:
        return "critical target";
    case -EBADE:
        return "critical nexus";
    case -ETIMEDOUT:
        return "timeout";
    case -ENOSPC:
        return "critical space allocation";
    case -ENODATA:
        return "critical medium";
    default:
        return "I/O";
    }
}

// One limit for every queue, so a failing disk cannot flood the log.
static DEFINE_RATELIMIT_STATE(blk_error_rs, 5 * HZ, 10);

bool blk_update_request(struct request *req, int error, unsigned int nr_bytes)
{
    if (!req->bio)
        return false;
    if (req->cmd_type == REQ_TYPE_FS)
        req->errors = 0;
    if (error && req->cmd_type == REQ_TYPE_FS && !(req->cmd_flags & REQ_QUIET) && __ratelimit(&blk_error_rs))
        printk(KERN_ERR "%s: %s error, dev %s, sector %llu\n", __func__, blk_error_kind(error),
               req->rq_disk ? req->rq_disk->disk_name : "?", (unsigned long long)blk_rq_pos(req));
    blk_account_io_completion(req, nr_bytes);
    unsigned total_bytes = 0;
    while (req->bio) {
        struct bio *bio = req->bio;
        unsigned bio_bytes = min(bio->bi_iter.bi_size, nr_bytes);
        if (bio_bytes == bio->bi_iter.bi_size)
            req->bio = bio->bi_next;
        // A bio that failed in an earlier share stays failed, without
        // changing what the request's other bios are told.
        int bio_error = error;
        if (error)
            bio_clear_flag(bio, BIO_UPTODATE);
        else if (!bio_flagged(bio, BIO_UPTODATE))
            bio_error = -EIO;
        if (unlikely(req->cmd_flags & REQ_QUIET))
            bio_set_flag(bio, BIO_QUIET);
        bio_advance(bio, bio_bytes);
        // The data step of a flush sequence keeps its bio until the whole
        // sequence is done.
        if (bio->bi_iter.bi_size == 0 && !(req->cmd_flags & REQ_FLUSH_SEQ))
            bio_endio(bio, bio_error);
        total_bytes += bio_bytes;
        nr_bytes -= bio_bytes;
        if (!nr_bytes)
            break;
    }
    if (!req->bio) {
        req->__data_len = 0;
        return false;
    }
    req->__data_len -= total_bytes;
    if (req->cmd_type == REQ_TYPE_FS)
        req->__sector += total_bytes >> 9;
    if (req->cmd_flags & REQ_MIXED_MERGE) {
        req->cmd_flags &= ~(u64)REQ_FAILFAST_MASK;
        req->cmd_flags |= req->bio->bi_rw & REQ_FAILFAST_MASK;
    }
    if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
        blk_dump_rq_flags(req, "request botched");
        req->__data_len = blk_rq_cur_bytes(req);
    }
    blk_recalc_rq_segments(req);
    return true;
}

void blk_finish_request(struct request *req, int error)
{
    if (blk_rq_tagged(req))
        blk_queue_end_tag(req->q, req);
    BUG_ON(blk_queued_rq(req));
    if (unlikely(laptop_mode) && req->cmd_type == REQ_TYPE_FS)
        laptop_io_completion(&req->q->backing_dev_info);
    blk_delete_timer(req);
    if (req->cmd_flags & REQ_DONTPREP)
        blk_unprep_request(req);
    blk_account_io_done(req);
    if (req->end_io) {
        req->end_io(req, error);
    } else {
        if (blk_bidi_rq(req))
            __blk_put_request(req->next_rq->q, req->next_rq);
        __blk_put_request(req->q, req);
    }
}

bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    if (blk_update_request(rq, error, nr_bytes))
        return true;
    if (unlikely(blk_bidi_rq(rq)) && blk_update_request(rq->next_rq, error, bidi_bytes))
        return true;
    if (test_bit(QUEUE_FLAG_ADD_RANDOM, &rq->q->queue_flags) && rq->rq_disk)
        add_disk_randomness(rq->rq_disk);
    return false;
}

void blk_unprep_request(struct request *req)
{
    struct request_queue *q = req->q;
    req->cmd_flags &= ~(u64)REQ_DONTPREP;
    if (q->unprep_rq_fn)
        q->unprep_rq_fn(q, req);
}

unsigned int blk_rq_err_bytes(const struct request *rq)
{
    unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    if (!(rq->cmd_flags & REQ_MIXED_MERGE))
        return blk_rq_bytes(rq);
    // A mixed merge fails its leading bios that share all the request's
    // fail-fast bits at once; the rest is retried.
    unsigned int bytes = 0;
    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        if ((bio->bi_rw & ff) != ff)
            break;
        bytes += bio->bi_iter.bi_size;
    }
    BUG_ON(blk_rq_bytes(rq) && !bytes);
    return bytes;
}

void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len)
{
    struct bio *bio = rq->bio;
    bio->bi_io_vec->bv_page = page;
    bio->bi_io_vec->bv_offset = 0;
    bio->bi_io_vec->bv_len = len;
    bio->bi_iter.bi_size = len;
    bio->bi_vcnt = 1;
    bio->bi_phys_segments = 1;
    rq->__data_len = rq->resid_len = len;
    rq->nr_phys_segments = 1;
}

int blk_rq_check_limits(struct request_queue *q, struct request *rq)
{
    if (!rq_mergeable(rq))
        return 0;
    unsigned int max = queue_max_sectors(q);
    if (rq->cmd_flags & REQ_DISCARD)
        max = min(q->limits.max_discard_sectors, UINT_MAX >> 9);
    else if (rq->cmd_flags & REQ_WRITE_SAME)
        max = q->limits.max_write_same_sectors;
    if (blk_rq_sectors(rq) > max) {
        printk(KERN_ERR "%s: over max size limit.\n", __func__);
        return -EIO;
    }
    blk_recalc_rq_segments(rq);
    if (rq->nr_phys_segments > queue_max_segments(q)) {
        printk(KERN_ERR "%s: over max segments limit.\n", __func__);
        return -EIO;
    }
    return 0;
}

void rq_flush_dcache_pages(struct request *rq)
{
    struct req_iterator iter;
    struct bio_vec bvec;
    rq_for_each_segment(bvec, rq, iter) flush_dcache_page(bvec.bv_page);
}

static bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    struct request_queue *q = rq->q;
    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    blk_finish_request(rq, error);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return false;
}

static bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;
    blk_finish_request(rq, error);
    return false;
}

bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
    return blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void blk_end_request_all(struct request *rq, int error)
{
    unsigned bidi = blk_bidi_rq(rq) ? blk_rq_bytes(rq->next_rq) : 0;
    bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi);
    BUG_ON(pending);
}

bool blk_end_request_cur(struct request *rq, int error) { return blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
    return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void __blk_end_request_all(struct request *rq, int error)
{
    unsigned bidi = blk_bidi_rq(rq) ? blk_rq_bytes(rq->next_rq) : 0;
    bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi);
    BUG_ON(pending);
}

bool __blk_end_request_cur(struct request *rq, int error)
{
    return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}

bool blk_end_request_err(struct request *rq, int error)
{
    WARN_ON(error >= 0);
    return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

bool __blk_end_request_err(struct request *rq, int error)
{
    WARN_ON(error >= 0);
    return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

int blk_insert_cloned_request(struct request_queue *q, struct request *rq)
{
    if (blk_rq_check_limits(q, rq))
        return -EIO;
    if (q->mq_ops) {
        if (blk_queue_io_stat(q))
            blk_account_io_start(rq, true);
        blk_mq_insert_request(rq, false, true, false);
        return 0;
    }
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    if (unlikely(blk_queue_dying(q))) {
        spin_unlock_irqrestore(q->queue_lock, flags);
        return -ENODEV;
    }
    BUG_ON(blk_queued_rq(rq));
    const int where = (rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) ? ELEVATOR_INSERT_FLUSH : ELEVATOR_INSERT_BACK;
    add_acct_request(q, rq, where);
    if (where == ELEVATOR_INSERT_FLUSH)
        __blk_run_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return 0;
}

void blk_rq_unprep_clone(struct request *rq)
{
    struct bio *bio;
    while ((bio = rq->bio) != nullptr) {
        rq->bio = bio->bi_next;
        bio_put(bio);
    }
}

int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
    if (!bs)
        bs = fs_bio_set;
    for (struct bio *bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
        struct bio *bio = bio_clone_fast(bio_src, gfp_mask, bs);
        if (!bio)
            goto free_and_out;
        if (bio_ctr && bio_ctr(bio, bio_src, data)) {
            bio_put(bio);
            goto free_and_out;
        }
        if (rq->bio) {
            rq->biotail->bi_next = bio;
            rq->biotail = bio;
        } else {
            rq->bio = rq->biotail = bio;
        }
    }
    rq->cpu = rq_src->cpu;
    rq->cmd_flags |= (rq_src->cmd_flags & REQ_COMMON_MASK) | REQ_NOMERGE;
    rq->cmd_type = rq_src->cmd_type;
    rq->__sector = blk_rq_pos(rq_src);
    rq->__data_len = blk_rq_bytes(rq_src);
    rq->nr_phys_segments = rq_src->nr_phys_segments;
    rq->ioprio = rq_src->ioprio;
    rq->extra_len = rq_src->extra_len;
    return 0;
free_and_out:
    blk_rq_unprep_clone(rq);
    return -ENOMEM;
}

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
    printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
           rq->cmd_type, (unsigned long long)rq->cmd_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
           blk_rq_cur_bytes(rq) >> 9);
    printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
        printk(KERN_INFO "  cdb: ");
        for (int i = 0; i < BLK_MAX_CDB; i++)
            printk(KERN_CONT "%02x ", rq->cmd[i]);
        printk(KERN_CONT "\n");
    }
}

int blk_lld_busy(struct request_queue *q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }

/* ---- start-up ---- */

int __init blk_dev_init(void)
{
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0, SLAB_PANIC, nullptr);
    blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(struct request_queue), 0, SLAB_PANIC, nullptr);
    return 0;
}

}  // extern "C"
