// Backing devices: setting up, registering and tearing them down, the
// "bdi" device class and its debugfs statistics, congestion marks and
// waits, and the start-up of the writeback work queue and the no-op device.
#include <vexlo/backing-dev.h>
#include <vexlo/blkdev.h>
#include <vexlo/debugfs.h>
#include <vexlo/device.h>
#include <vexlo/kstrtox.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/mmzone.h>
#include <vexlo/kdev_t.h>
#include <asm/uaccess.h>

extern "C" {

struct backing_dev_info noop_backing_dev_info = {
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = "noop",
};

DEFINE_SPINLOCK(bdi_lock);  // bdi_list (bottom halves off) and the dirty ratios
LIST_HEAD(bdi_list);
struct workqueue_struct *bdi_wq;

static struct class_ *bdi_class;
static struct dentry *bdi_debug_root;
static atomic_long_t bdi_seq;
static atomic_t nr_bdi_congested[2];
static wait_queue_head_t congestion_wqh[2] = {__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
                                              __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1])};

extern int dirty_writeback_interval;

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
    if (!inode)
        return &noop_backing_dev_info;
    struct super_block *sb = inode->i_sb;
    if (sb && sb_is_blkdev_sb(sb)) {
        struct block_device *bdev = I_BDEV(inode);
        if (bdev->bd_disk && bdev->bd_disk->queue)
            return &bdev->bd_disk->queue->backing_dev_info;
        return &noop_backing_dev_info;
    }
    if (!sb || !sb->s_bdi)
        return &noop_backing_dev_info;
    return sb->s_bdi;
}

int writeback_in_progress(struct backing_dev_info *bdi) { return test_bit(BDI_writeback_running, &bdi->state); }

int bdi_has_dirty_io(struct backing_dev_info *bdi)
{
    struct bdi_writeback *wb = &bdi->wb;
    return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

/* ---- Statistics in debugfs ---- */

static int bdi_debug_stats_show(struct seq_file *m, void *v)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(m->private_);
    struct bdi_writeback *wb = &bdi->wb;
    unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0, nr_dirty_time = 0;
    struct inode *inode;
    spin_lock(&wb->list_lock);
    list_for_each_entry(inode, &wb->b_dirty, i_wb_list)
        nr_dirty++;
    list_for_each_entry(inode, &wb->b_io, i_wb_list)
        nr_io++;
    list_for_each_entry(inode, &wb->b_more_io, i_wb_list)
        nr_more_io++;
    list_for_each_entry(inode, &wb->b_dirty_time, i_wb_list)
        if (inode->i_state & I_DIRTY_TIME)
            nr_dirty_time++;
    spin_unlock(&wb->list_lock);
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    unsigned long bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
    bool listed = !list_empty(&bdi->bdi_list);
#define K(x) ((unsigned long)(x) << 2)
    seq_printf(m,
               "BdiWriteback:       %10lu kB\n"
               "BdiReclaimable:     %10lu kB\n"
               "BdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\n"
               "BackgroundThresh:   %10lu kB\n"
               "BdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\n"
               "BdiWriteBandwidth:  %10lu kBps\n"
               "b_dirty:            %10lu\n"
               "b_io:               %10lu\n"
               "b_more_io:          %10lu\n"
               "b_dirty_time:       %10lu\n"
               "bdi_list:           %10u\n"
               "state:              %10lx\n",
               K(bdi_stat(bdi, BDI_WRITEBACK)), K(bdi_stat(bdi, BDI_RECLAIMABLE)), K(bdi_thresh), K(dirty_thresh),
               K(background_thresh), K(bdi_stat(bdi, BDI_DIRTIED)), K(bdi_stat(bdi, BDI_WRITTEN)),
               K(bdi->write_bandwidth), nr_dirty, nr_io, nr_more_io, nr_dirty_time, (unsigned)listed, bdi->state);
#undef K
    return 0;
}

static int bdi_debug_stats_open(struct inode *inode, struct file *file)
{
    return single_open(file, bdi_debug_stats_show, inode->i_private);
}

const struct file_operations bdi_debug_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

static void bdi_debug_register(struct backing_dev_info *bdi, const char *name)
{
    bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
    bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
}

static void bdi_debug_unregister(struct backing_dev_info *bdi)
{
    debugfs_remove(bdi->debug_stats);
    debugfs_remove(bdi->debug_dir);
    bdi->debug_stats = nullptr;
    bdi->debug_dir = nullptr;
}

/* ---- The "bdi" class ---- */

static ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
    unsigned long read_ahead_kb;
    int ret = kstrtoul(buf, 10, &read_ahead_kb);
    if (ret < 0)
        return ret;
    bdi->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
    return (ssize_t)count;
}

static ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *attr, char *page)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)(bdi->ra_pages << (PAGE_SHIFT - 10)));
}

static ssize_t min_ratio_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    ret = bdi_set_min_ratio(bdi, ratio);
    return ret ? ret : (ssize_t)count;
}

static ssize_t min_ratio_show(struct device *dev, struct device_attribute *attr, char *page)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)bdi->min_ratio);
}

static ssize_t max_ratio_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    ret = bdi_set_max_ratio(bdi, ratio);
    return ret ? ret : (ssize_t)count;
}

static ssize_t max_ratio_show(struct device *dev, struct device_attribute *attr, char *page)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)bdi->max_ratio);
}

static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *attr, char *page)
{
    struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%d\n", (bdi->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

static struct device_attribute dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show,
                                                         read_ahead_kb_store};
static struct device_attribute dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
static struct device_attribute dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
static struct device_attribute dev_attr_stable_pages_required = {{"stable_pages_required", 0444},
                                                                 stable_pages_required_show, nullptr};
static struct attribute *bdi_dev_attrs[] = {&dev_attr_read_ahead_kb.attr, &dev_attr_min_ratio.attr,
                                            &dev_attr_max_ratio.attr, &dev_attr_stable_pages_required.attr,
                                            nullptr};
static const struct attribute_group bdi_dev_group = {.attrs = bdi_dev_attrs};
static const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

static int __init bdi_class_init(void)
{
    bdi_class = class_create(nullptr, "bdi");
    if (IS_ERR(bdi_class))
        return (int)PTR_ERR(bdi_class);
    bdi_class->dev_groups = bdi_dev_groups;
    bdi_debug_root = debugfs_create_dir("bdi", nullptr);
    return 0;
}
postcore_initcall(bdi_class_init);

static int __init default_bdi_init(void)
{
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq)
        return -ENOMEM;
    return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

/* ---- Life of a backing device ---- */

static void bdi_wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi)
{
    memset(wb, 0, sizeof(*wb));
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    spin_lock_init(&wb->list_lock);
    INIT_DELAYED_WORK(&wb->dwork, bdi_writeback_workfn);
}

// Ten milliseconds per hundredth of a second of the writeback interval.
void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi)
{
    unsigned long timeout = msecs_to_jiffies((unsigned)dirty_writeback_interval * 10);
    spin_lock_bh(&bdi->wb_lock);
    if (test_bit(BDI_registered, &bdi->state))
        queue_delayed_work(bdi_wq, &bdi->wb.dwork, timeout);
    spin_unlock_bh(&bdi->wb_lock);
}

#define INIT_BW (100 << (20 - PAGE_SHIFT))

int bdi_init(struct backing_dev_info *bdi)
{
    bdi->dev = nullptr;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_prop_frac = 1024;
    spin_lock_init(&bdi->wb_lock);
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->work_list);
    bdi_wb_init(&bdi->wb, bdi);
    int i, err;
    for (i = 0; i < NR_BDI_STAT_ITEMS; i++) {
        err = percpu_counter_init(&bdi->bdi_stat[i], 0, GFP_KERNEL);
        if (err)
            goto err;
    }
    bdi->dirty_exceeded = 0;
    bdi->bw_time_stamp = jiffies;
    bdi->written_stamp = 0;
    bdi->balanced_dirty_ratelimit = INIT_BW;
    bdi->dirty_ratelimit = INIT_BW;
    bdi->write_bandwidth = INIT_BW;
    bdi->avg_write_bandwidth = INIT_BW;
    err = fprop_local_init_percpu(&bdi->completions, GFP_KERNEL);
    if (err) {
    err:
        while (i--)
            percpu_counter_destroy(&bdi->bdi_stat[i]);
        return -ENOMEM;
    }
    return 0;
}

int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
    if (bdi->dev)  // one request queue shared by several drivers registers once
        return 0;
    va_list args;
    va_start(args, fmt);
    struct device *dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
    va_end(args);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    bdi->dev = dev;
    bdi_debug_register(bdi, dev_name(dev));
    set_bit(BDI_registered, &bdi->state);
    spin_lock_bh(&bdi_lock);
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    return 0;
}

int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev)
{
    return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev));
}

int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name)
{
    bdi->name = name;
    bdi->capabilities = 0;
    int err = bdi_init(bdi);
    if (err)
        return err;
    err = bdi_register(bdi, nullptr, "%.28s-%ld", name, atomic_long_inc_return(&bdi_seq));
    if (err) {
        bdi_destroy(bdi);
        return err;
    }
    return 0;
}

void bdi_destroy(struct backing_dev_info *bdi)
{
    spin_lock_bh(&bdi->wb_lock);
    bool was_registered = test_and_clear_bit(BDI_registered, &bdi->state);
    spin_unlock_bh(&bdi->wb_lock);
    if (was_registered) {
        spin_lock_bh(&bdi_lock);
        list_del_rcu(&bdi->bdi_list);
        spin_unlock_bh(&bdi_lock);
        synchronize_rcu_expedited();
        // Off the list, the work drains what was queued.
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
        flush_delayed_work(&bdi->wb.dwork);
    }
    bdi_set_min_ratio(bdi, 0);
    WARN_ON(!list_empty(&bdi->work_list));
    WARN_ON(delayed_work_pending(&bdi->wb.dwork));
    if (bdi->dev) {
        bdi_debug_unregister(bdi);
        device_unregister(bdi->dev);
        bdi->dev = nullptr;
    }
    for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
        percpu_counter_destroy(&bdi->bdi_stat[i]);
    fprop_local_destroy_percpu(&bdi->completions);
}

/* ---- Congestion ---- */

void clear_bdi_congested(struct backing_dev_info *bdi, int sync)
{
    enum bdi_state bit = sync ? BDI_sync_congested : BDI_async_congested;
    if (test_and_clear_bit(bit, &bdi->state))
        atomic_dec(&nr_bdi_congested[sync]);
    smp_mb__after_atomic();
    wait_queue_head_t *wqh = &congestion_wqh[sync];
    if (waitqueue_active(wqh))
        wake_up(wqh);
}

void set_bdi_congested(struct backing_dev_info *bdi, int sync)
{
    enum bdi_state bit = sync ? BDI_sync_congested : BDI_async_congested;
    if (!test_and_set_bit(bit, &bdi->state))
        atomic_inc(&nr_bdi_congested[sync]);
}

long congestion_wait(int sync, long timeout)
{
    DEFINE_WAIT(wait);
    wait_queue_head_t *wqh = &congestion_wqh[sync];
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    return ret;
}

#define ZONE_CONGESTED_BIT 2

long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
    if (atomic_read(&nr_bdi_congested[sync]) == 0 || !test_bit(ZONE_CONGESTED_BIT, &zone->flags)) {
        unsigned long start = jiffies;
        cond_resched();
        long ret = timeout - (long)(jiffies - start);
        return ret < 0 ? 0 : ret;
    }
    return congestion_wait(sync, timeout);
}

/* ---- The obsolete pdflush sysctl ---- */

int pdflush_proc_obsolete(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static bool warned;
    // Only the two bytes reported are handed over: the caller's buffer past
    // the count it is told about stays untouched.
    static const char kbuf[] = "0\n";
    const size_t len = sizeof(kbuf) - 1;
    if (*ppos || *lenp < len) {
        *lenp = 0;
        return 0;
    }
    if (copy_to_user(buffer, kbuf, len))
        return -EFAULT;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", "nr_pdflush_threads");
    }
    *lenp = len;
    *ppos += len;
    return 0;
}

}  // extern "C"
