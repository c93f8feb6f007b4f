// Synchronous request execution, the BLOCK softirq completion path and
// cache flushes.
#include <vexlo/blkdev.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/percpu.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/blk-mq.h>
#include <vexlo/cpu.h>
#include <vexlo/notifier.h>
#include <vexlo/string.h>
#include "blk.h"

extern "C" {

// The waiter may reuse the request as soon as it is woken: completing is
// the last access.
void blk_end_sync_rq(struct request *rq, int error)
{
    struct completion *waiting = (struct completion *)rq->end_io_data;
    rq->end_io_data = nullptr;
    complete(waiting);
}

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
                           rq_end_io_fn *done)
{
    int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
    WARN_ON(irqs_disabled());
    WARN_ON(rq->cmd_type == REQ_TYPE_FS);
    rq->rq_disk = bd_disk;
    rq->end_io = done;
    if (q->mq_ops) {
        blk_mq_insert_request(rq, at_head, true, false);
        return;
    }
    // Read now: once the queue runs, the request may be finished and gone.
    const bool is_pm_resume = rq->cmd_type == REQ_TYPE_PM_RESUME;
    spin_lock_irq(q->queue_lock);
    if (unlikely(blk_queue_dying(q))) {
        rq->cmd_flags |= REQ_QUIET;
        rq->errors = -ENXIO;
        __blk_end_request_all(rq, rq->errors);
        spin_unlock_irq(q->queue_lock);
        return;
    }
    __elv_add_request(q, rq, where);
    __blk_run_queue(q);
    // The resume request must reach a queue stopped while suspended.
    if (is_pm_resume)
        __blk_run_queue_uncond(q);
    spin_unlock_irq(q->queue_lock);
}

int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head)
{
    struct completion wait;
    char sense[SCSI_SENSE_BUFFERSIZE];
    // A driver may write sense data whether or not the caller asked.
    if (!rq->sense) {
        memset(sense, 0, sizeof(sense));
        rq->sense = sense;
        rq->sense_len = 0;
    }
    init_completion(&wait);
    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
    wait_for_completion_io(&wait);
    int err = rq->errors ? -EIO : 0;
    if (rq->sense == sense) {
        rq->sense = nullptr;
        rq->sense_len = 0;
    }
    return err;
}

// Completions raised by drivers wait here for the BLOCK softirq.
static DEFINE_PER_CPU(struct list_head, blk_cpu_done);

static void blk_done_softirq(struct softirq_action *h)
{
    LIST_HEAD(local);
    local_irq_disable();
    list_splice_init(this_cpu_ptr(&blk_cpu_done), &local);
    local_irq_enable();
    while (!list_empty(&local)) {
        struct request *rq = list_entry(local.next, struct request, ipi_list);
        list_del_init(&rq->ipi_list);
        rq->q->softirq_done_fn(rq);
    }
}

// Queues a request on a processor's completion list, raising the softirq
// when the list was empty (else it is raised already).
static void blk_complete_on_this_cpu(struct request *req)
{
    struct list_head *list = this_cpu_ptr(&blk_cpu_done);
    list_add_tail(&req->ipi_list, list);
    if (list->next == &req->ipi_list)
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

static void trigger_softirq(void *data)
{
    unsigned long flags;
    local_irq_save(flags);
    blk_complete_on_this_cpu((struct request *)data);
    local_irq_restore(flags);
}

// The scheduler's view of the topology: whether two processors share
// their last-level cache.
bool cpus_share_cache(int this_cpu, int that_cpu);

void __blk_complete_request(struct request *req)
{
    struct request_queue *q = req->q;
    unsigned long flags;
    BUG_ON(!q->softirq_done_fn);
    local_irq_save(flags);
    int cpu = smp_processor_id();
    int ccpu = cpu;
    // Complete where the request was submitted, or near enough: a
    // processor sharing its cache, unless the queue insists on the same one.
    if (req->cpu != -1) {
        ccpu = req->cpu;
        bool shared = !test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags) && cpus_share_cache(cpu, ccpu);
        if (ccpu == cpu || shared)
            ccpu = cpu;
    }
    if (ccpu != cpu && cpu_online(ccpu)) {
        req->csd.func = trigger_softirq;
        req->csd.info = req;
        req->csd.flags = 0;
        smp_call_function_single_async(ccpu, &req->csd);
    } else {
        blk_complete_on_this_cpu(req);
    }
    local_irq_restore(flags);
}

void blk_complete_request(struct request *req)
{
    if (!test_and_set_bit(REQ_ATOM_COMPLETE, &req->atomic_flags))
        __blk_complete_request(req);
}

// A processor that went away leaves its pending completions to this one.
static int blk_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN)) {
        int cpu = (int)(unsigned long)hcpu;
        local_irq_disable();
        list_splice_init(&per_cpu(blk_cpu_done, cpu), this_cpu_ptr(&blk_cpu_done));
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
        local_irq_enable();
    }
    return NOTIFY_OK;
}

static struct notifier_block blk_cpu_notifier = {.notifier_call = blk_cpu_notify};

static int __init blk_softirq_init(void)
{
    int i;
    for_each_possible_cpu(i) INIT_LIST_HEAD(&per_cpu(blk_cpu_done, i));
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    register_cpu_notifier(&blk_cpu_notifier);
    return 0;
}
subsys_initcall(blk_softirq_init);

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp, sector_t *error_sector)
{
    if (bdev->bd_disk == nullptr)
        return -ENXIO;
    struct request_queue *q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;
    if (!q->make_request_fn)
        return -ENXIO;
    struct bio *bio = bio_alloc(gfp, 0);
    bio->bi_bdev = bdev;
    int ret = submit_bio_wait(WRITE_FLUSH, bio);
    if (error_sector)
        *error_sector = bio->bi_iter.bi_sector;
    bio_put(bio);
    return ret;
}

}  // extern "C"
