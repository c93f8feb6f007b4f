// The queue's sysfs directory "queue" under its disk: scheduler, request
// count and the limits, and the queue kobject's release.
#include <vexlo/blkdev.h>
#include <vexlo/errno.h>
#include <vexlo/kstrtox.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/blk-mq.h>
#include "blk.h"

extern "C" {

struct queue_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct request_queue *, char *);
    ssize_t (*store)(struct request_queue *, const char *, size_t);
};

static ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

static ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
    unsigned long v;
    int err = kstrtoul(page, 10, &v);
    if (err || v > UINT_MAX)
        return -EINVAL;
    *var = v;
    return count;
}

static ssize_t queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }
static ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long nr;
    if (!q->request_fn && !q->mq_ops)
        return -EINVAL;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    if (nr < 4)
        nr = 4;
    int err = q->mq_ops ? blk_mq_update_nr_requests(q, nr) : blk_update_nr_requests(q, nr);
    return err ? err : ret;
}
static ssize_t queue_ra_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}
static ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long ra_kb;
    ssize_t ret = queue_var_store(&ra_kb, page, count);
    if (ret < 0)
        return ret;
    q->backing_dev_info.ra_pages = ra_kb >> (PAGE_SHIFT - 10);
    return ret;
}
static ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_max_sectors(q) >> 1, page);
}
static ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_max_hw_sectors(q) >> 1, page);
}
static ssize_t queue_max_segments_show(struct request_queue *q, char *page) { return queue_var_show(queue_max_segments(q), page); }
static ssize_t queue_max_segment_size_show(struct request_queue *q, char *page)
{
    // Without clustering every segment is one page at most.
    return queue_var_show(q->limits.cluster ? q->limits.max_segment_size : PAGE_SIZE, page);
}
static ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long max_sectors_kb, max_hw_sectors_kb = queue_max_hw_sectors(q) >> 1;
    ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
    if (ret < 0)
        return ret;
    if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < (PAGE_SIZE >> 10))
        return -EINVAL;
    spin_lock_irq(q->queue_lock);
    q->limits.max_sectors = max_sectors_kb << 1;
    spin_unlock_irq(q->queue_lock);
    return ret;
}
static ssize_t queue_max_integrity_segments_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_integrity_segments, page);
}
static ssize_t queue_write_same_max_show(struct request_queue *q, char *page)
{
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_write_same_sectors << 9);
}
// Stores 0 or 1 into a queue flag, set when the value is non-zero
// (inverted for the non-rotational flag).
static ssize_t queue_flag_store(struct request_queue *q, const char *page, size_t count, unsigned flag, bool invert)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    if (invert)
        val = !val;
    spin_lock_irq(q->queue_lock);
    if (val)
        queue_flag_set(flag, q);
    else
        queue_flag_clear(flag, q);
    spin_unlock_irq(q->queue_lock);
    return ret;
}
static ssize_t queue_rotational_store(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store(q, page, count, QUEUE_FLAG_NONROT, true);
}
static ssize_t queue_iostats_show(struct request_queue *q, char *page)
{
    return queue_var_show(blk_queue_io_stat(q), page);
}
static ssize_t queue_iostats_store(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store(q, page, count, QUEUE_FLAG_IO_STAT, false);
}
static ssize_t queue_random_show(struct request_queue *q, char *page)
{
    return queue_var_show(test_bit(QUEUE_FLAG_ADD_RANDOM, &q->queue_flags), page);
}
static ssize_t queue_random_store(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store(q, page, count, QUEUE_FLAG_ADD_RANDOM, false);
}
static ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
    return queue_var_show((blk_queue_nomerges(q) << 1) | test_bit(QUEUE_FLAG_NOXMERGES, &q->queue_flags), page);
}
static ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long nm;
    ssize_t ret = queue_var_store(&nm, page, count);
    if (ret < 0)
        return ret;
    spin_lock_irq(q->queue_lock);
    queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
    queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
    if (nm == 2)
        queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    else if (nm)
        queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    spin_unlock_irq(q->queue_lock);
    return ret;
}
static ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
    bool set = test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags);
    bool force = test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags);
    return queue_var_show(set << force, page);
}
static ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    spin_lock_irq(q->queue_lock);
    if (val == 2) {
        queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
        queue_flag_set(QUEUE_FLAG_SAME_FORCE, q);
    } else if (val == 1) {
        queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
        queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
    } else if (val == 0) {
        queue_flag_clear(QUEUE_FLAG_SAME_COMP, q);
        queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}
static ssize_t queue_logical_block_size_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_logical_block_size(q), page);
}
static ssize_t queue_physical_block_size_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_physical_block_size(q), page);
}
static ssize_t queue_io_min_show(struct request_queue *q, char *page) { return queue_var_show(queue_io_min(q), page); }
static ssize_t queue_io_opt_show(struct request_queue *q, char *page) { return queue_var_show(queue_io_opt(q), page); }
static ssize_t queue_rotational_show(struct request_queue *q, char *page)
{
    return queue_var_show(!test_bit(QUEUE_FLAG_NONROT, &q->queue_flags), page);
}
static ssize_t queue_discard_max_show(struct request_queue *q, char *page)
{
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_discard_sectors << 9);
}
static ssize_t queue_discard_granularity_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.discard_granularity, page);
}
static ssize_t queue_discard_zeroes_data_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1, page);
}

#define QUEUE_RO(n, fn) static struct queue_sysfs_entry queue_##n##_entry = {.attr = {.name = #n, .mode = 0444}, .show = fn}
#define QUEUE_RW(n, s, st) \
    static struct queue_sysfs_entry queue_##n##_entry = {.attr = {.name = #n, .mode = 0644}, .show = s, .store = st}
QUEUE_RW(nr_requests, queue_requests_show, queue_requests_store);
QUEUE_RW(read_ahead_kb, queue_ra_show, queue_ra_store);
QUEUE_RW(max_sectors_kb, queue_max_sectors_show, queue_max_sectors_store);
QUEUE_RO(max_hw_sectors_kb, queue_max_hw_sectors_show);
QUEUE_RO(max_segments, queue_max_segments_show);
QUEUE_RO(max_segment_size, queue_max_segment_size_show);
QUEUE_RW(scheduler, elv_iosched_show, elv_iosched_store);
QUEUE_RO(hw_sector_size, queue_logical_block_size_show);
QUEUE_RO(logical_block_size, queue_logical_block_size_show);
QUEUE_RO(physical_block_size, queue_physical_block_size_show);
QUEUE_RO(minimum_io_size, queue_io_min_show);
QUEUE_RO(optimal_io_size, queue_io_opt_show);
QUEUE_RW(rotational, queue_rotational_show, queue_rotational_store);
QUEUE_RO(max_integrity_segments, queue_max_integrity_segments_show);
QUEUE_RO(write_same_max_bytes, queue_write_same_max_show);
QUEUE_RW(nomerges, queue_nomerges_show, queue_nomerges_store);
QUEUE_RW(rq_affinity, queue_rq_affinity_show, queue_rq_affinity_store);
QUEUE_RW(iostats, queue_iostats_show, queue_iostats_store);
QUEUE_RW(add_random, queue_random_show, queue_random_store);
QUEUE_RO(discard_max_bytes, queue_discard_max_show);
QUEUE_RO(discard_granularity, queue_discard_granularity_show);
QUEUE_RO(discard_zeroes_data, queue_discard_zeroes_data_show);

static struct attribute *default_attrs[] = {
    &queue_nr_requests_entry.attr, &queue_read_ahead_kb_entry.attr, &queue_max_hw_sectors_kb_entry.attr,
    &queue_max_sectors_kb_entry.attr, &queue_max_segments_entry.attr, &queue_max_integrity_segments_entry.attr,
    &queue_max_segment_size_entry.attr, &queue_scheduler_entry.attr, &queue_hw_sector_size_entry.attr,
    &queue_logical_block_size_entry.attr, &queue_physical_block_size_entry.attr, &queue_minimum_io_size_entry.attr,
    &queue_optimal_io_size_entry.attr, &queue_discard_granularity_entry.attr, &queue_discard_max_bytes_entry.attr,
    &queue_discard_zeroes_data_entry.attr, &queue_write_same_max_bytes_entry.attr, &queue_rotational_entry.attr,
    &queue_nomerges_entry.attr, &queue_rq_affinity_entry.attr, &queue_iostats_entry.attr,
    &queue_add_random_entry.attr, nullptr,
};

static ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);
    if (!entry->show)
        return -EIO;
    mutex_lock(&q->sysfs_lock);
    ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->show(q, page);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

static ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&q->sysfs_lock);
    ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->store(q, page, length);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

static void blk_release_queue(struct kobject *kobj)
{
    blk_release_queue_memory(container_of(kobj, struct request_queue, kobj));
}

static const struct sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store};
struct kobj_type blk_queue_ktype = {
    .release = blk_release_queue,
    .sysfs_ops = &queue_sysfs_ops,
    .default_attrs = default_attrs,
};

int blk_register_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    if (WARN_ON(!q))
        return -ENXIO;
    // Set-up is over: requests may pass the elevator from now on.
    if (!blk_queue_dying(q) && !test_bit(QUEUE_FLAG_INIT_DONE, &q->queue_flags)) {
        queue_flag_set_unlocked(QUEUE_FLAG_INIT_DONE, q);
        blk_queue_bypass_end(q);
    }
    if (q->mq_ops)
        blk_mq_finish_init(q);
    struct device *dev = disk_to_dev(disk);
    int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
    if (ret < 0)
        return ret;
    kobject_uevent(&q->kobj, KOBJ_ADD);
    if (q->mq_ops)
        blk_mq_register_disk(disk);
    if (!q->request_fn)
        return 0;
    ret = elv_register_queue(q);
    if (ret) {
        kobject_uevent(&q->kobj, KOBJ_REMOVE);
        kobject_del(&q->kobj);
        kobject_put(&dev->kobj);
        return ret;
    }
    return 0;
}

void blk_unregister_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    if (WARN_ON(!q))
        return;
    if (q->mq_ops)
        blk_mq_unregister_disk(disk);
    if (q->request_fn)
        elv_unregister_queue(q);
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    kobject_del(&q->kobj);
    kobject_put(&disk_to_dev(disk)->kobj);
}

}  // extern "C"
