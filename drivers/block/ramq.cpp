// The test image's RAM-backed block device (see ramq.h).
#include <vexlo/blk-mq.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "ramq.h"

static int ramq_major;
static DEFINE_IDA(ramq_index_ida);

struct ramq_cmd {
    struct list_head list;  // on the device's held list
};

static int ramq_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    return scsi_cmd_blk_ioctl(bdev, mode, cmd, (void *)arg);
}

static const struct block_device_operations ramq_fops = {.ioctl = ramq_ioctl};

static unsigned int ramq_check_events(struct gendisk *disk, unsigned int clearing)
{
    struct ramq_dev *dev = (struct ramq_dev *)disk->private_data;
    vx::spin_guard_irqsave guard(dev->lock);
    dev->check_calls++;
    unsigned int events = dev->media_events;
    dev->media_events = 0;
    return events;
}

static const struct block_device_operations ramq_events_fops = {.ioctl = ramq_ioctl,
                                                                 .check_events = ramq_check_events};

static void *ramq_sector_addr(struct ramq_dev *dev, sector_t sector, bool alloc)
{
    unsigned long idx = sector >> (PAGE_SHIFT - 9);
    if (!dev->pages[idx]) {
        if (!alloc)
            return nullptr;
        dev->pages[idx] = alloc_page(GFP_ATOMIC | __GFP_ZERO);
        if (!dev->pages[idx])
            return nullptr;
    }
    return (char *)page_address(dev->pages[idx]) + ((sector << 9) & (PAGE_SIZE - 1));
}

// Moves the request's data to or from the RAM; discard frees the pages it
// covers whole, as a thin-provisioned device would.
static int ramq_transfer(struct ramq_dev *dev, struct request *rq)
{
    sector_t sector = blk_rq_pos(rq);
    if (rq->cmd_type != REQ_TYPE_FS)
        return 0;
    if (rq->cmd_flags & REQ_DISCARD) {
        if (dev->cfg.discard_unsupported)
            return -EOPNOTSUPP;
        unsigned int left = blk_rq_bytes(rq);
        while (left) {
            void *p = ramq_sector_addr(dev, sector, false);
            if (p)
                memset(p, 0, 512);
            sector++;
            left -= min(left, 512U);
        }
        return 0;
    }
    // One block's data written over the whole range.
    if (rq->cmd_flags & REQ_WRITE_SAME) {
        struct bio_vec *bv = rq->bio->bi_io_vec;
        const char *src = (const char *)page_address(bv->bv_page) + bv->bv_offset;
        for (unsigned left = blk_rq_bytes(rq); left; left -= 512, sector++) {
            void *p = ramq_sector_addr(dev, sector, true);
            if (!p)
                return -ENOMEM;
            memcpy(p, src, 512);
        }
        return 0;
    }
    struct req_iterator iter;
    struct bio_vec bvec;
    rq_for_each_segment(bvec, rq, iter) {
        char *buf = (char *)page_address(bvec.bv_page) + bvec.bv_offset;
        for (unsigned off = 0; off < bvec.bv_len; off += 512, sector++) {
            void *p = ramq_sector_addr(dev, sector, rq_data_dir(rq) == WRITE);
            if (rq_data_dir(rq) == WRITE) {
                if (!p)
                    return -ENOMEM;
                memcpy(p, buf + off, 512);
            } else if (p) {
                memcpy(buf + off, p, 512);
            } else {
                memset(buf + off, 0, 512);
            }
        }
    }
    return 0;
}

// Copies the reply of a command into the request's data.
static unsigned ramq_reply(struct request *rq, const void *data, unsigned len)
{
    struct req_iterator iter;
    struct bio_vec bvec;
    unsigned done = 0;
    rq_for_each_segment(bvec, rq, iter) {
        if (done >= len)
            break;
        unsigned n = min(bvec.bv_len, len - done);
        memcpy((char *)page_address(bvec.bv_page) + bvec.bv_offset, (const char *)data + done, n);
        done += n;
    }
    return done;
}

// The few SCSI commands the device answers; others end in CHECK
// CONDITION with ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE.
static int ramq_scsi(struct ramq_dev *dev, struct request *rq)
{
    unsigned char buf[36] = {};
    unsigned len = 0;
    switch (rq->cmd[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1b:  // START STOP UNIT
        break;
    case 0x12:  // INQUIRY
        buf[2] = 5;
        buf[3] = 2;
        buf[4] = 31;
        memcpy(buf + 8, "VEXLO   RAMQ TEST DEVICE0001", 28);
        len = ramq_reply(rq, buf, min(36U, (unsigned)rq->cmd[4]));
        break;
    case 0x25: {  // READ CAPACITY(10)
        u32 last = dev->cfg.sectors - 1;
        unsigned char cap[8] = {(unsigned char)(last >> 24), (unsigned char)(last >> 16), (unsigned char)(last >> 8),
                                (unsigned char)last, 0, 0, 2, 0};
        len = ramq_reply(rq, cap, 8);
        break;
    }
    default:
        if (rq->sense) {
            unsigned char *sense = (unsigned char *)rq->sense;
            memset(sense, 0, 18);
            sense[0] = 0x70;
            sense[2] = 0x05;
            sense[7] = 10;
            sense[12] = 0x20;
            rq->sense_len = 18;
        }
        return 0x02;
    }
    rq->resid_len = blk_rq_bytes(rq) - len;
    return 0;
}

// Records the command; returns what the device answers for it.
static int ramq_accept(struct ramq_dev *dev, struct request *rq, bool last, bool *hold, int *error)
{
    vx::spin_guard_irqsave guard(dev->lock);
    int idx = dev->nr_log;
    dev->queue_rq_calls++;
    if (idx == dev->busy_at) {
        dev->busy_at = -1;
        return BLK_MQ_RQ_QUEUE_BUSY;
    }
    if (dev->nr_log < RAMQ_LOG_MAX) {
        struct ramq_op *op = &dev->log[dev->nr_log++];
        op->flags = rq->cmd_flags;
        op->sector = blk_rq_pos(rq);
        op->bytes = blk_rq_bytes(rq);
        op->tag = rq->tag;
        op->last = last;
        op->timeout = rq->timeout;
        op->cmd0 = rq->cmd_type == REQ_TYPE_BLOCK_PC ? rq->cmd[0] : 0;
    }
    if (idx == dev->fail_at)
        return BLK_MQ_RQ_QUEUE_ERROR;
    if (idx == dev->bad_at)
        return 7;
    *error = idx == dev->error_at ? -EIO : 0;
    *hold = dev->hold;
    return BLK_MQ_RQ_QUEUE_OK;
}

static int ramq_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
    struct ramq_dev *dev = (struct ramq_dev *)hctx->queue->queuedata;
    struct request *rq = bd->rq;
    bool hold = false;
    int error = 0;
    int ret = ramq_accept(dev, rq, bd->last, &hold, &error);
    if (ret == BLK_MQ_RQ_QUEUE_BUSY) {
        blk_mq_stop_hw_queue(hctx);
        return ret;
    }
    if (ret != BLK_MQ_RQ_QUEUE_OK)
        return ret;
    blk_mq_start_request(rq);
    if (hold) {
        auto *cmd = (struct ramq_cmd *)blk_mq_rq_to_pdu(rq);
        vx::spin_guard_irqsave guard(dev->lock);
        list_add_tail(&cmd->list, &dev->held);
        return BLK_MQ_RQ_QUEUE_OK;
    }
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
        error = error ? error : ramq_scsi(dev, rq);
    else if (!error)
        error = ramq_transfer(dev, rq);
    rq->errors = error;
    blk_mq_complete_request(rq);
    return BLK_MQ_RQ_QUEUE_OK;
}

// A command's SCSI status stays in errors; the block layer sees -EIO.
static void ramq_softirq_done(struct request *rq)
{
    int error = rq->errors;
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC && error > 0)
        error = -EIO;
    blk_mq_end_request(rq, error);
}

static int ramq_timeout(struct request *rq, bool reserved)
{
    (void)reserved;
    struct ramq_dev *dev = (struct ramq_dev *)rq->q->queuedata;
    auto *cmd = (struct ramq_cmd *)blk_mq_rq_to_pdu(rq);
    vx::spin_guard_irqsave guard(dev->lock);
    dev->timeouts++;
    if (dev->timeout_verdict == BLK_EH_HANDLED) {
        list_del_init(&cmd->list);
        rq->errors = -ETIMEDOUT;
    }
    return dev->timeout_verdict;
}

static int ramq_init_request(void *data, struct request *rq, unsigned int hctx_idx, unsigned int idx,
                             unsigned int node)
{
    auto *cmd = (struct ramq_cmd *)blk_mq_rq_to_pdu(rq);
    INIT_LIST_HEAD(&cmd->list);
    return 0;
}

static const struct blk_mq_ops ramq_mq_ops = {
    .queue_rq = ramq_queue_rq,
    .mq_map_queue = blk_mq_map_queue,
    .timeout = ramq_timeout,
    .softirq_done = ramq_softirq_done,
    .init_hctx = nullptr,
    .exit_hctx = nullptr,
    .init_request = ramq_init_request,
    .exit_request = nullptr,
};

// Completes every held command, in the order they were started.
void ramq_release_held(struct ramq_dev *dev, int error)
{
    LIST_HEAD(list);
    unsigned long flags;
    spin_lock_irqsave(&dev->lock, flags);
    list_splice_init(&dev->held, &list);
    spin_unlock_irqrestore(&dev->lock, flags);
    while (!list_empty(&list)) {
        struct ramq_cmd *cmd = list_first_entry(&list, struct ramq_cmd, list);
        list_del_init(&cmd->list);
        struct request *rq = blk_mq_rq_from_pdu(cmd);
        rq->errors = error ? error : ramq_transfer(dev, rq);
        blk_mq_complete_request(rq);
    }
}

static enum blk_eh_timer_return ramq_legacy_timed_out(struct request *rq)
{
    struct ramq_dev *dev = (struct ramq_dev *)rq->q->queuedata;
    vx::spin_guard_irqsave guard(dev->lock);
    dev->timeouts++;
    if (dev->timeout_verdict == BLK_EH_HANDLED) {
        list_del_init(&rq->queuelist);
        rq->errors = -ETIMEDOUT;
    }
    return (enum blk_eh_timer_return)dev->timeout_verdict;
}

static void ramq_legacy_done(struct request *rq) { blk_end_request_all(rq, rq->errors); }

// The legacy request queue flavour: every request served at once, or held
// when the test asks.
static void ramq_request_fn(struct request_queue *q)
{
    struct ramq_dev *dev = (struct ramq_dev *)q->queuedata;
    struct request *rq;
    while ((rq = blk_fetch_request(q)) != nullptr) {
        bool hold = false;
        int error = 0;
        spin_unlock_irq(q->queue_lock);
        int ret = ramq_accept(dev, rq, true, &hold, &error);
        if (ret == BLK_MQ_RQ_QUEUE_OK && hold && rq->cmd_type == REQ_TYPE_FS) {
            // Started and never answered: only its timeout ends it.
            {
                vx::spin_guard_irqsave guard(dev->lock);
                list_add_tail(&rq->queuelist, &dev->legacy_held);
            }
            spin_lock_irq(q->queue_lock);
            continue;
        }
        if (ret != BLK_MQ_RQ_QUEUE_OK)
            error = -EIO;
        else if (!error && rq->cmd_type == REQ_TYPE_BLOCK_PC)
            error = (rq->errors = ramq_scsi(dev, rq)) ? -EIO : 0;
        else if (!error)
            error = ramq_transfer(dev, rq);
        spin_lock_irq(q->queue_lock);
        __blk_end_request_all(rq, error);
    }
}

struct ramq_dev *ramq_create(const struct ramq_config *cfg)
{
    if (!ramq_major) {
        int major = register_blkdev(0, "ramq");
        if (major < 0)
            return nullptr;
        ramq_major = major;
    }
    struct ramq_dev *dev = (struct ramq_dev *)kzalloc(sizeof(struct ramq_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    dev->cfg = *cfg;
    if (!dev->cfg.sectors)
        dev->cfg.sectors = 2048;
    spin_lock_init(&dev->lock);
    INIT_LIST_HEAD(&dev->held);
    INIT_LIST_HEAD(&dev->legacy_held);
    dev->busy_at = dev->fail_at = dev->bad_at = dev->error_at = -1;
    dev->timeout_verdict = BLK_EH_RESET_TIMER;
    unsigned nr_pages = DIV_ROUND_UP(dev->cfg.sectors, PAGE_SIZE >> 9);
    dev->pages = (struct page **)kzalloc(nr_pages * sizeof(struct page *), GFP_KERNEL);
    if (!dev->pages)
        goto free_dev;
    if (cfg->nr_hw_queues) {
        if (cfg->shared_set) {
            dev->set = cfg->shared_set;
        } else {
            dev->set = &dev->tag_set;
            dev->tag_set.ops = &ramq_mq_ops;
            dev->tag_set.nr_hw_queues = cfg->nr_hw_queues;
            dev->tag_set.queue_depth = cfg->queue_depth ? cfg->queue_depth : 64;
            dev->tag_set.reserved_tags = cfg->reserved_tags;
            dev->tag_set.cmd_size = sizeof(struct ramq_cmd);
            dev->tag_set.numa_node = -1;
            dev->tag_set.timeout = cfg->timeout;
            dev->tag_set.flags = cfg->flags;
            dev->tag_set.driver_data = dev;
            if (blk_mq_alloc_tag_set(&dev->tag_set))
                goto free_pages;
        }
        dev->q = blk_mq_init_queue(dev->set);
        if (IS_ERR(dev->q)) {
            dev->q = nullptr;
            goto free_set;
        }
    } else {
        dev->q = blk_init_queue(ramq_request_fn, nullptr);
        if (!dev->q)
            goto free_pages;
        blk_queue_rq_timed_out(dev->q, ramq_legacy_timed_out);
        blk_queue_softirq_done(dev->q, ramq_legacy_done);
        if (cfg->timeout)
            blk_queue_rq_timeout(dev->q, cfg->timeout);
    }
    dev->q->queuedata = dev;
    blk_queue_logical_block_size(dev->q, 512);
    blk_queue_flush(dev->q, cfg->flush_flags);
    if (cfg->discard) {
        dev->q->limits.discard_granularity = cfg->discard_granularity ? cfg->discard_granularity : 512;
        dev->q->limits.discard_zeroes_data = cfg->discard_zeroes;
        blk_queue_max_discard_sectors(dev->q, cfg->max_discard_sectors ? cfg->max_discard_sectors : UINT_MAX >> 9);
        queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, dev->q);
    }
    blk_queue_max_write_same_sectors(dev->q, cfg->max_write_same_sectors);
    queue_flag_set_unlocked(QUEUE_FLAG_NONROT, dev->q);
    {
        int index = ida_simple_get(&ramq_index_ida, 0, 256, GFP_KERNEL);
        struct gendisk *disk = dev->disk = alloc_disk(1);
        if (!disk || index < 0)
            goto free_queue;
        disk->major = ramq_major;
        disk->first_minor = index;
        disk->flags |= GENHD_FL_NO_PART_SCAN;
        disk->fops = cfg->events ? &ramq_events_fops : &ramq_fops;
        disk->events = cfg->events;
        disk->private_data = dev;
        disk->queue = dev->q;
        sprintf(disk->disk_name, "ramq%d", index);
        set_capacity(disk, dev->cfg.sectors);
        add_disk(disk);
    }
    dev->bdev = blkdev_get_by_dev(disk_devt(dev->disk), FMODE_READ | FMODE_WRITE, nullptr);
    if (IS_ERR(dev->bdev)) {
        dev->bdev = nullptr;
        ramq_destroy(dev);
        return nullptr;
    }
    // The open blocked event polling before the disk's first check could
    // run; ask for that check again, as a later opener would find it done.
    disk_flush_events(dev->disk, 0);
    return dev;
free_queue:
    blk_cleanup_queue(dev->q);
free_set:
    if (dev->set == &dev->tag_set)
        blk_mq_free_tag_set(&dev->tag_set);
free_pages:
    kfree(dev->pages);
free_dev:
    kfree(dev);
    return nullptr;
}

void ramq_destroy(struct ramq_dev *dev)
{
    ramq_release_held(dev, -EIO);
    if (dev->bdev)
        blkdev_put(dev->bdev, FMODE_READ | FMODE_WRITE);
    int index = dev->disk->first_minor;
    del_gendisk(dev->disk);
    blk_cleanup_queue(dev->q);
    put_disk(dev->disk);
    ida_simple_remove(&ramq_index_ida, index);
    if (dev->set == &dev->tag_set)
        blk_mq_free_tag_set(&dev->tag_set);
    unsigned nr_pages = DIV_ROUND_UP(dev->cfg.sectors, PAGE_SIZE >> 9);
    for (unsigned i = 0; i < nr_pages; i++)
        if (dev->pages[i])
            __free_page(dev->pages[i]);
    kfree(dev->pages);
    kfree(dev);
}
