// Block translations: each registered translation gets a disk for every MTD
// device, made and removed as MTD devices come and go. Requests are served
// one segment at a time by the device's own worker, under the device lock,
// so translations need no locking of their own.
//
// Lock order: mtd_table_mutex, a device's lock, blktrans_ref_mutex (held
// only around the disk's private-data lookup and reference drops).
#include <vexlo/blkdev.h>
#include <vexlo/err.h>
#include <vexlo/kernel.h>
#include <vexlo/module.h>
#include <vexlo/mm.h>
#include <vexlo/mtd/blktrans.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysfs.h>
#include <uapi/asm/blkdev.h>


namespace {

LIST_HEAD(blktrans_majors);  // under mtd_table_mutex
DEFINE_MUTEX(blktrans_ref_mutex);
bool blktrans_notifier_registered;

void blktrans_dev_release(struct kref *kref)
{
    auto *dev = container_of(kref, struct mtd_blktrans_dev, ref);
    dev->disk->private_data = nullptr;
    blk_cleanup_queue(dev->rq);
    put_disk(dev->disk);
    list_del(&dev->list);
    kfree(dev);
}

// The device behind a disk, with a reference, or none once it is going.
struct mtd_blktrans_dev *blktrans_dev_get(struct gendisk *disk)
{
    vx::mutex_guard hold(blktrans_ref_mutex);
    auto *dev = static_cast<struct mtd_blktrans_dev *>(disk->private_data);
    if (dev)
        kref_get(&dev->ref);
    return dev;
}

void blktrans_dev_put(struct mtd_blktrans_dev *dev)
{
    vx::mutex_guard hold(blktrans_ref_mutex);
    kref_put(&dev->ref, blktrans_dev_release);
}

void flush_request_pages(struct request *req)
{
    struct req_iterator iter;
    struct bio_vec bvec;
    rq_for_each_segment(bvec, req, iter) flush_dcache_page(bvec.bv_page);
}

// One segment of a request; the caller holds the device lock.
int do_blktrans_request(struct mtd_blktrans_ops *tr, struct mtd_blktrans_dev *dev, struct request *req)
{
    unsigned long block = static_cast<unsigned long>(blk_rq_pos(req) << 9 >> tr->blkshift);
    unsigned cur = blk_rq_cur_bytes(req);
    unsigned nsect = cur >> tr->blkshift;
    if (req->cmd_type != REQ_TYPE_FS)
        return -EIO;
    if (req->cmd_flags & REQ_FLUSH)
        return tr->flush ? tr->flush(dev) : 0;
    if (blk_rq_pos(req) + (cur >> 9) > get_capacity(req->rq_disk))
        return -EIO;
    if (req->cmd_flags & REQ_DISCARD)
        return tr->discard(dev, block, blk_rq_bytes(req) >> tr->blkshift);
    struct bio_vec bv = bvec_iter_bvec(req->bio->bi_io_vec, req->bio->bi_iter);
    char *buf = static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset;
    if (rq_data_dir(req) == READ) {
        for (; nsect > 0; nsect--, block++, buf += tr->blksize)
            if (tr->readsect(dev, block, buf))
                return -EIO;
        flush_request_pages(req);
        return 0;
    }
    if (!tr->writesect)
        return -EIO;
    flush_request_pages(req);
    for (; nsect > 0; nsect--, block++, buf += tr->blksize)
        if (tr->writesect(dev, block, buf))
            return -EIO;
    return 0;
}

void mtd_blktrans_work(struct work_struct *work)
{
    auto *dev = container_of(work, struct mtd_blktrans_dev, work);
    struct mtd_blktrans_ops *tr = dev->tr;
    struct request_queue *rq = dev->rq;
    struct request *req = nullptr;
    bool background_done = false;
    spin_lock_irq(rq->queue_lock);
    for (;;) {
        dev->bg_stop = false;
        if (!req && !(req = blk_fetch_request(rq))) {
            if (tr->background && !background_done) {
                spin_unlock_irq(rq->queue_lock);
                {
                    vx::mutex_guard hold(dev->lock);
                    tr->background(dev);
                }
                spin_lock_irq(rq->queue_lock);
                // A request that came in meanwhile stopped the work; the
                // next idle period runs it again.
                background_done = !dev->bg_stop;
                continue;
            }
            break;
        }
        spin_unlock_irq(rq->queue_lock);
        int res;
        {
            vx::mutex_guard hold(dev->lock);
            res = do_blktrans_request(tr, dev, req);
        }
        spin_lock_irq(rq->queue_lock);
        if (!__blk_end_request_cur(req, res))
            req = nullptr;
        background_done = false;
    }
    spin_unlock_irq(rq->queue_lock);
}

// Called by the block layer with the queue lock held: never sleeps, never
// touches flash.
void mtd_blktrans_request(struct request_queue *rq)
{
    auto *dev = static_cast<struct mtd_blktrans_dev *>(rq->queuedata);
    if (!dev) {
        struct request *req;
        while ((req = blk_fetch_request(rq)) != nullptr)
            __blk_end_request_all(req, -ENODEV);
        return;
    }
    queue_work(dev->wq, &dev->work);
}

// The first open of a device whose MTD device is still there.
int blktrans_first_open(struct mtd_blktrans_dev *dev, fmode_t mode)
{
    if (dev->tr->open) {
        int ret = dev->tr->open(dev);
        if (ret)
            return ret;
    }
    int ret = __get_mtd_device(dev->mtd);
    if (ret) {
        if (dev->tr->release)
            dev->tr->release(dev);
        return ret;
    }
    dev->file_mode = mode;
    return 0;
}

int blktrans_open(struct block_device *bdev, fmode_t mode)
{
    struct mtd_blktrans_dev *dev = blktrans_dev_get(bdev->bd_disk);
    if (!dev)
        return -ERESTARTSYS;
    int ret = 0;
    {
        vx::mutex_guard table(mtd_table_mutex);
        vx::mutex_guard hold(dev->lock);
        if (!dev->open) {
            kref_get(&dev->ref);
            __module_get(dev->tr->owner);
            // With the MTD device gone the open succeeds without it.
            if (dev->mtd)
                ret = blktrans_first_open(dev, mode);
            if (ret) {
                module_put(dev->tr->owner);
                // The lookup reference keeps the record.
                kref_put(&dev->ref, blktrans_dev_release);
            }
        }
        if (!ret)
            dev->open++;
    }
    blktrans_dev_put(dev);
    return ret;
}

void blktrans_release(struct gendisk *disk, fmode_t)
{
    struct mtd_blktrans_dev *dev = blktrans_dev_get(disk);
    if (!dev)
        return;
    {
        vx::mutex_guard table(mtd_table_mutex);
        vx::mutex_guard hold(dev->lock);
        if (--dev->open == 0) {
            kref_put(&dev->ref, blktrans_dev_release);
            module_put(dev->tr->owner);
            if (dev->mtd) {
                if (dev->tr->release)
                    dev->tr->release(dev);
                __put_mtd_device(dev->mtd);
            }
        }
    }
    blktrans_dev_put(dev);
}

int blktrans_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
    struct mtd_blktrans_dev *dev = blktrans_dev_get(bdev->bd_disk);
    if (!dev)
        return -ENXIO;
    int ret = -ENXIO;
    {
        vx::mutex_guard hold(dev->lock);
        if (dev->mtd)
            ret = dev->tr->getgeo ? dev->tr->getgeo(dev, geo) : -ENOTTY;
    }
    blktrans_dev_put(dev);
    return ret;
}

int blktrans_ioctl(struct block_device *bdev, fmode_t, unsigned int cmd, unsigned long)
{
    struct mtd_blktrans_dev *dev = blktrans_dev_get(bdev->bd_disk);
    if (!dev)
        return -ENXIO;
    int ret = -ENXIO;
    {
        vx::mutex_guard hold(dev->lock);
        if (dev->mtd) {
            if (cmd == BLKFLSBUF)
                ret = dev->tr->flush ? dev->tr->flush(dev) : 0;
            else
                ret = -ENOTTY;
        }
    }
    blktrans_dev_put(dev);
    return ret;
}

const struct block_device_operations mtd_block_ops = {
    .open = blktrans_open,
    .release = blktrans_release,
    .ioctl = blktrans_ioctl,
    .getgeo = blktrans_getgeo,
};

void blktrans_notify_remove(struct mtd_device *mtd)
{
    struct mtd_blktrans_ops *tr;
    list_for_each_entry(tr, &blktrans_majors, list) {
        struct mtd_blktrans_dev *dev, *next;
        list_for_each_entry_safe(dev, next, &tr->devs, list) if (dev->mtd == mtd) tr->remove_dev(dev);
    }
}

void blktrans_notify_add(struct mtd_device *mtd)
{
    if (mtd->type == MTD_ABSENT)
        return;
    struct mtd_blktrans_ops *tr;
    list_for_each_entry(tr, &blktrans_majors, list) tr->add_mtd(tr, mtd);
}

struct mtd_notifier blktrans_notifier = {
    .add = blktrans_notify_add,
    .remove = blktrans_notify_remove,
};

// Finds the device's number and place in the sorted list; the caller holds
// blktrans_ref_mutex.
int place_blktrans_dev(struct mtd_blktrans_ops *tr, struct mtd_blktrans_dev *newdev)
{
    int last_devnum = -1;
    struct mtd_blktrans_dev *d;
    list_for_each_entry(d, &tr->devs, list) {
        if (newdev->devnum == -1) {
            if (d->devnum != last_devnum + 1) {
                newdev->devnum = last_devnum + 1;
                list_add_tail(&newdev->list, &d->list);
                return 0;
            }
        } else if (d->devnum == newdev->devnum) {
            return -EBUSY;
        } else if (d->devnum > newdev->devnum) {
            list_add_tail(&newdev->list, &d->list);
            return 0;
        }
        last_devnum = d->devnum;
    }
    if (newdev->devnum == -1)
        newdev->devnum = last_devnum + 1;
    // Two-letter names end at "zz".
    if (newdev->devnum > (MINORMASK >> tr->part_bits) || (tr->part_bits && newdev->devnum >= 27 * 26))
        return -EBUSY;
    list_add_tail(&newdev->list, &tr->devs);
    return 0;
}

}  // namespace

extern "C" {

int add_mtd_blktrans_dev(struct mtd_blktrans_dev *newdev)
{
    struct mtd_blktrans_ops *tr = newdev->tr;
    if (mutex_trylock(&mtd_table_mutex)) {
        mutex_unlock(&mtd_table_mutex);
        BUG();
    }
    {
        vx::mutex_guard hold(blktrans_ref_mutex);
        int err = place_blktrans_dev(tr, newdev);
        if (err)
            return err;
    }
    mutex_init(&newdev->lock);
    kref_init(&newdev->ref);
    if (!tr->writesect)
        newdev->readonly = 1;

    struct gendisk *gd = alloc_disk(1 << tr->part_bits);
    if (!gd)
        goto error1;
    newdev->disk = gd;
    gd->private_data = newdev;
    gd->major = tr->major;
    gd->first_minor = newdev->devnum << tr->part_bits;
    gd->fops = &mtd_block_ops;
    if (tr->part_bits) {
        if (newdev->devnum < 26)
            snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c", tr->name, 'a' + newdev->devnum);
        else
            snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c%c", tr->name, 'a' - 1 + newdev->devnum / 26,
                     'a' + newdev->devnum % 26);
    } else {
        snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%d", tr->name, newdev->devnum);
    }
    set_capacity(gd, (static_cast<sector_t>(newdev->size) * tr->blksize) >> 9);

    spin_lock_init(&newdev->queue_lock);
    newdev->rq = blk_init_queue(mtd_blktrans_request, &newdev->queue_lock);
    if (!newdev->rq)
        goto error2;
    if (tr->flush)
        blk_queue_flush(newdev->rq, REQ_FLUSH);
    newdev->rq->queuedata = newdev;
    blk_queue_logical_block_size(newdev->rq, static_cast<unsigned short>(tr->blksize));
    queue_flag_set_unlocked(QUEUE_FLAG_NONROT, newdev->rq);
    queue_flag_clear_unlocked(QUEUE_FLAG_ADD_RANDOM, newdev->rq);
    if (tr->discard) {
        queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, newdev->rq);
        blk_queue_max_discard_sectors(newdev->rq, UINT_MAX);
    }
    gd->queue = newdev->rq;

    newdev->wq = alloc_workqueue("%s%d", 0, 0, tr->name, newdev->mtd->index);
    if (!newdev->wq)
        goto error3;
    INIT_WORK(&newdev->work, mtd_blktrans_work);

    gd->driverfs_dev = &newdev->mtd->dev;
    if (newdev->readonly)
        set_disk_ro(gd, 1);
    add_disk(gd);
    if (newdev->disk_attributes && sysfs_create_group(&disk_to_dev(gd)->kobj, newdev->disk_attributes))
        printk(KERN_WARNING "%s: cannot add the disk attributes of %s\n", tr->name, gd->disk_name);
    return 0;

error3:
    blk_cleanup_queue(newdev->rq);
error2:
    put_disk(newdev->disk);
error1:
    list_del(&newdev->list);
    return -ENOMEM;
}

int del_mtd_blktrans_dev(struct mtd_blktrans_dev *old)
{
    if (mutex_trylock(&mtd_table_mutex)) {
        mutex_unlock(&mtd_table_mutex);
        BUG();
    }
    if (old->disk_attributes)
        sysfs_remove_group(&disk_to_dev(old->disk)->kobj, old->disk_attributes);
    // No new opens or requests from here on.
    del_gendisk(old->disk);
    // Whatever the worker has queued runs first.
    destroy_workqueue(old->wq);
    {
        vx::spin_guard_irqsave hold(old->queue_lock);
        old->rq->queuedata = nullptr;
        blk_start_queue(old->rq);
    }
    {
        vx::mutex_guard hold(old->lock);
        if (old->open) {
            if (old->tr->release)
                old->tr->release(old);
            __put_mtd_device(old->mtd);
        }
        old->mtd = nullptr;
    }
    blktrans_dev_put(old);
    return 0;
}

int mtd_blktrans_cease_background(struct mtd_blktrans_dev *dev) { return dev->bg_stop; }

int register_mtd_blktrans(struct mtd_blktrans_ops *tr)
{
    if (!blktrans_notifier_registered) {
        blktrans_notifier_registered = true;
        register_mtd_user(&blktrans_notifier);
    }
    vx::mutex_guard hold(mtd_table_mutex);
    int ret = register_blkdev(static_cast<unsigned>(tr->major), tr->name);
    if (ret < 0) {
        printk(KERN_WARNING "Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
        return ret;
    }
    if (ret)
        tr->major = ret;
    tr->blkshift = tr->blksize ? __builtin_ctz(static_cast<unsigned>(tr->blksize)) : -1;
    INIT_LIST_HEAD(&tr->devs);
    list_add(&tr->list, &blktrans_majors);
    for (struct mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        if (mtd->type != MTD_ABSENT)
            tr->add_mtd(tr, mtd);
    return 0;
}

void mtd_blktrans_exit(void)
{
    // The notifier is registered with the first translation layer only.
    if (blktrans_notifier_registered) {
        blktrans_notifier_registered = false;
        (void)unregister_mtd_user(&blktrans_notifier);
    }
}

int deregister_mtd_blktrans(struct mtd_blktrans_ops *tr)
{
    vx::mutex_guard hold(mtd_table_mutex);
    list_del(&tr->list);
    struct mtd_blktrans_dev *dev, *next;
    list_for_each_entry_safe(dev, next, &tr->devs, list) tr->remove_dev(dev);
    unregister_blkdev(static_cast<unsigned>(tr->major), tr->name);
    BUG_ON(!list_empty(&tr->devs));
    return 0;
}

}  // extern "C"
