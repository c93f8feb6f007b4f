// Disk events: removable-media drivers report media changes and eject
// requests; a work item polls them, keeps what it found pending until it is
// cleared, and tells user space with change uevents.
#include <vexlo/blkdev.h>
#include <vexlo/device.h>
#include <vexlo/jiffies.h>
#include <vexlo/kstrtox.h>
#include <vexlo/moduleparam.h>
#include <vexlo/mutex.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>

#include "blk.h"

struct disk_events {
    struct list_head node;  // on disk_events, under disk_events_mutex
    struct gendisk *disk;
    spinlock_t lock;  // block, pending and clearing
    struct mutex block_mutex;  // serialises block and unblock
    int block;
    unsigned int pending;
    unsigned int clearing;
    long poll_msecs;  // -1: the default
    struct delayed_work dwork;
};

static const char *disk_events_strs[] = {"media_change", "eject_request"};
static char *disk_uevents[] = {(char *)"DISK_MEDIA_CHANGE=1", (char *)"DISK_EJECT_REQUEST=1"};

static DEFINE_MUTEX(disk_events_mutex);  // guards disk_events
static LIST_HEAD(disk_events);

static unsigned long disk_events_dfl_poll_msecs;

static unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
    struct disk_events *ev = disk->ev;
    long intv_msecs = 0;
    // A disk that reports everything by itself is not polled by default.
    if (ev->poll_msecs >= 0)
        intv_msecs = ev->poll_msecs;
    else if (disk->events & ~disk->async_events)
        intv_msecs = disk_events_dfl_poll_msecs;
    return msecs_to_jiffies(intv_msecs);
}

static void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
    struct gendisk *disk = ev->disk;
    char *envp[ARRAY_SIZE(disk_uevents) + 1] = {};
    unsigned int clearing = *clearing_ptr;
    unsigned int events = disk->fops->check_events(disk, clearing);
    unsigned long intv;
    int nr_events = 0;
    {
        vx::spin_guard_irqsave guard(ev->lock);
        events &= ~ev->pending;
        ev->pending |= events;
        *clearing_ptr &= ~clearing;
        intv = disk_events_poll_jiffies(disk);
        if (!ev->block && intv)
            queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
    for (unsigned i = 0; i < ARRAY_SIZE(disk_uevents); i++)
        if (events & disk->events & (1 << i))
            envp[nr_events++] = disk_uevents[i];
    if (nr_events)
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

static void disk_events_workfn(struct work_struct *work)
{
    struct delayed_work *dwork = to_delayed_work(work);
    struct disk_events *ev = container_of(dwork, struct disk_events, dwork);
    disk_check_events(ev, &ev->clearing);
}

static void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
    struct disk_events *ev = disk->ev;
    vx::spin_guard_irqsave guard(ev->lock);
    if (WARN_ON_ONCE(ev->block <= 0))
        return;
    if (--ev->block)
        return;
    unsigned long intv = disk_events_poll_jiffies(disk);
    set_timer_slack(&ev->dwork.timer, intv / 4);
    if (check_now)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

extern "C" {

void disk_block_events(struct gendisk *disk)
{
    struct disk_events *ev = disk->ev;
    if (!ev)
        return;
    vx::mutex_guard guard(ev->block_mutex);
    bool cancel;
    {
        vx::spin_guard_irqsave sguard(ev->lock);
        cancel = !ev->block++;
    }
    if (cancel)
        cancel_delayed_work_sync(&disk->ev->dwork);
}

void disk_unblock_events(struct gendisk *disk)
{
    if (disk->ev)
        __disk_unblock_events(disk, false);
}

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
    struct disk_events *ev = disk->ev;
    if (!ev)
        return;
    vx::spin_guard_irqsave guard(ev->lock);
    ev->clearing |= mask;
    if (!ev->block)
        mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask)
{
    const struct block_device_operations *bdops = disk->fops;
    struct disk_events *ev = disk->ev;
    unsigned int pending, clearing = mask;
    if (!ev) {
        // Drivers without events may still answer the older question.
        if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed && bdops->media_changed(disk))
            return DISK_EVENT_MEDIA_CHANGE;
        return 0;
    }
    disk_block_events(disk);
    {
        vx::spin_guard_irqsave guard(ev->lock);
        clearing |= ev->clearing;
        ev->clearing = 0;
    }
    disk_check_events(ev, &clearing);
    // A flush that came in meanwhile wants its check now.
    __disk_unblock_events(disk, ev->clearing ? true : false);
    {
        vx::spin_guard_irqsave guard(ev->lock);
        pending = ev->pending & mask;
        ev->pending &= ~mask;
    }
    WARN_ON_ONCE(clearing & mask);
    return pending;
}

static ssize_t __disk_events_show(unsigned int events, char *buf)
{
    const char *delim = "";
    ssize_t pos = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(disk_events_strs); i++)
        if (events & (1 << i)) {
            pos += sprintf(buf + pos, "%s%s", delim, disk_events_strs[i]);
            delim = " ";
        }
    if (pos)
        pos += sprintf(buf + pos, "\n");
    return pos;
}

static ssize_t disk_events_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return __disk_events_show(dev_to_disk(dev)->events, buf);
}

static ssize_t disk_events_async_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}

static ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}

static ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                            size_t count)
{
    struct gendisk *disk = dev_to_disk(dev);
    long intv;
    if (!count || kstrtol(buf, 10, &intv))
        return -EINVAL;
    if (intv < 0 && intv != -1)
        return -EINVAL;
    disk_block_events(disk);
    disk->ev->poll_msecs = intv;
    __disk_unblock_events(disk, true);
    return count;
}

static const DEVICE_ATTR(events, 0444, disk_events_show, nullptr);
static const DEVICE_ATTR(events_async, 0444, disk_events_async_show, nullptr);
static const DEVICE_ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);

static const struct attribute *disk_events_attrs[] = {
    &dev_attr_events.attr,
    &dev_attr_events_async.attr,
    &dev_attr_events_poll_msecs.attr,
    nullptr,
};

// A new default interval reschedules every disk polled by default.
static int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
    int ret = param_set_ulong(val, kp);
    if (ret < 0)
        return ret;
    vx::mutex_guard guard(disk_events_mutex);
    struct disk_events *ev;
    list_for_each_entry(ev, &disk_events, node) disk_flush_events(ev->disk, 0);
    return 0;
}

static const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
    .flags = 0,
    .set = disk_events_set_dfl_poll_msecs,
    .get = param_get_ulong,
    .free = nullptr,
};

__module_param_call("block.events_dfl_poll_msecs", events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops,
                    &disk_events_dfl_poll_msecs, 0644, -1, 0);

void disk_alloc_events(struct gendisk *disk)
{
    if (!disk->fops->check_events)
        return;
    struct disk_events *ev = (struct disk_events *)kzalloc(sizeof(struct disk_events), GFP_KERNEL);
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    disk->ev = ev;
}

void disk_add_events(struct gendisk *disk)
{
    if (!disk->ev)
        return;
    if (sysfs_create_files(&disk_to_dev(disk)->kobj, disk_events_attrs) < 0)
        pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
    {
        vx::mutex_guard guard(disk_events_mutex);
        list_add_tail(&disk->ev->node, &disk_events);
    }
    // Unblocking with a check polls the disk once as it appears.
    __disk_unblock_events(disk, true);
}

void disk_del_events(struct gendisk *disk)
{
    if (!disk->ev)
        return;
    disk_block_events(disk);
    {
        vx::mutex_guard guard(disk_events_mutex);
        list_del_init(&disk->ev->node);
    }
    sysfs_remove_files(&disk_to_dev(disk)->kobj, disk_events_attrs);
}

void disk_release_events(struct gendisk *disk)
{
    // The events are blocked by disk_del_events by now.
    WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
    kfree(disk->ev);
}

}  // extern "C"
