// Wakeup sources and the wake-up count. Every source feeds one combined
// counter: its high half counts finished events, its low half events in
// progress, so that one atomic read sees both. User space reads the count,
// writes it back to arm the check, and a suspend is then aborted if the
// count moved or an event is still being handled.
#include <vexlo/debugfs.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/math64.h>
#include <vexlo/pm.h>
#include <vexlo/pm_wakeup.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

constexpr unsigned int IN_PROGRESS_BITS = 16;
constexpr unsigned int MAX_IN_PROGRESS = (1u << IN_PROGRESS_BITS) - 1;

atomic_t combined_event_count = ATOMIC_INIT(0);
unsigned int saved_count;  // guarded by events_lock
DEFINE_SPINLOCK(events_lock);  // guards the list changes, saved_count and events_check_enabled
LIST_HEAD(wakeup_sources);
DECLARE_WAIT_QUEUE_HEAD(wakeup_count_wait_queue);
bool pm_abort_suspend;

static void split_counters(unsigned int *cnt, unsigned int *inpr)
{
    unsigned int comb = atomic_read(&combined_event_count);
    *cnt = comb >> IN_PROGRESS_BITS;
    *inpr = comb & MAX_IN_PROGRESS;
}

void wakeup_source_activate(struct wakeup_source *ws)
{
    freeze_wake();
    ws->active = true;
    ws->active_count++;
    ws->last_time = ktime_get();
    if (ws->autosleep_enabled)
        ws->start_prevent_time = ws->last_time;
    atomic_inc(&combined_event_count);
}

void wakeup_source_report_event(struct wakeup_source *ws)
{
    ws->event_count++;
    if (events_check_enabled)
        ws->wakeup_count++;
    if (!ws->active)
        wakeup_source_activate(ws);
}

void wakeup_source_deactivate(struct wakeup_source *ws)
{
    ws->relax_count++;
    if (ws->relax_count != ws->active_count) {
        ws->relax_count--;
        return;
    }
    ws->active = false;
    ktime_t now = ktime_get();
    ktime_t duration = now - ws->last_time;
    ws->total_time += duration;
    if (duration > ws->max_time)
        ws->max_time = duration;
    ws->last_time = now;
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    unsigned int cec = atomic_add_return(MAX_IN_PROGRESS, &combined_event_count);
    if (!(cec & MAX_IN_PROGRESS) && waitqueue_active(&wakeup_count_wait_queue))
        wake_up(&wakeup_count_wait_queue);
}

void pm_wakeup_timer_fn(unsigned long data)
{
    auto *ws = reinterpret_cast<struct wakeup_source *>(data);
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
        wakeup_source_deactivate(ws);
        ws->expire_count++;
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

static int print_wakeup_source_stats(struct seq_file *m, struct wakeup_source *ws)
{
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    ktime_t total_time = ws->total_time;
    ktime_t max_time = ws->max_time;
    ktime_t prevent_sleep_time = ws->prevent_sleep_time;
    ktime_t active_time = 0;
    if (ws->active) {
        active_time = ktime_get() - ws->last_time;
        total_time += active_time;
        if (active_time > max_time)
            max_time = active_time;
    }
    seq_printf(m, "%-12s\t%lu\t\t%lu\t\t%lu\t\t%lu\t\t%lld\t\t%lld\t\t%lld\t\t%lld\t\t%lld\n",
               ws->name ? ws->name : "", ws->active_count, ws->event_count, ws->wakeup_count, ws->expire_count,
               (long long)div_s64(active_time, 1000000), (long long)div_s64(total_time, 1000000),
               (long long)div_s64(max_time, 1000000), (long long)div_s64(ws->last_time, 1000000),
               (long long)div_s64(prevent_sleep_time, 1000000));
    spin_unlock_irqrestore(&ws->lock, flags);
    return 0;
}

int wakeup_sources_stats_show(struct seq_file *m, void *unused)
{
    seq_puts(m, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\ttotal_time\tmax_"
                "time\tlast_change\tprevent_suspend_time\n");
    rcu_read_lock();
    struct wakeup_source *ws;
    list_for_each_entry_rcu(ws, &wakeup_sources, entry) print_wakeup_source_stats(m, ws);
    rcu_read_unlock();
    return 0;
}

int wakeup_sources_stats_open(struct inode *inode, struct file *file)
{
    return single_open(file, wakeup_sources_stats_show, nullptr);
}

const struct file_operations wakeup_sources_stats_fops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = wakeup_sources_stats_open,
    .release = single_release,
};

int wakeup_sources_debugfs_init(void)
{
    debugfs_create_file("wakeup_sources", 0444, nullptr, nullptr, &wakeup_sources_stats_fops);
    return 0;
}

}  // extern "C"

postcore_initcall(wakeup_sources_debugfs_init);

extern "C" {

bool events_check_enabled;

void wakeup_source_prepare(struct wakeup_source *ws, const char *name)
{
    if (ws) {
        memset(ws, 0, sizeof(*ws));
        ws->name = name;
    }
}

struct wakeup_source *wakeup_source_create(const char *name)
{
    auto *ws = static_cast<struct wakeup_source *>(kmalloc(sizeof(struct wakeup_source), GFP_KERNEL));
    if (!ws)
        return nullptr;
    wakeup_source_prepare(ws, name ? kstrdup(name, GFP_KERNEL) : nullptr);
    return ws;
}

void wakeup_source_add(struct wakeup_source *ws)
{
    if (WARN_ON(!ws))
        return;
    spin_lock_init(&ws->lock);
    setup_timer(&ws->timer, pm_wakeup_timer_fn, reinterpret_cast<unsigned long>(ws));
    ws->active = false;
    ws->last_time = ktime_get();
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    list_add_rcu(&ws->entry, &wakeup_sources);
    spin_unlock_irqrestore(&events_lock, flags);
}

void wakeup_source_remove(struct wakeup_source *ws)
{
    if (WARN_ON(!ws))
        return;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    list_del_rcu(&ws->entry);
    spin_unlock_irqrestore(&events_lock, flags);
    synchronize_rcu();
}

void wakeup_source_drop(struct wakeup_source *ws)
{
    if (!ws)
        return;
    del_timer_sync(&ws->timer);
    __pm_relax(ws);
}

void wakeup_source_destroy(struct wakeup_source *ws)
{
    if (!ws)
        return;
    wakeup_source_drop(ws);
    kfree(ws->name);
    kfree(ws);
}

struct wakeup_source *wakeup_source_register(const char *name)
{
    struct wakeup_source *ws = wakeup_source_create(name);
    if (ws)
        wakeup_source_add(ws);
    return ws;
}

void wakeup_source_unregister(struct wakeup_source *ws)
{
    if (ws) {
        wakeup_source_remove(ws);
        wakeup_source_destroy(ws);
    }
}

void __pm_stay_awake(struct wakeup_source *ws)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    spin_unlock_irqrestore(&ws->lock, flags);
}

void __pm_relax(struct wakeup_source *ws)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    if (ws->active)
        wakeup_source_deactivate(ws);
    spin_unlock_irqrestore(&ws->lock, flags);
}

void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    if (!msec) {
        wakeup_source_deactivate(ws);
    } else {
        unsigned long expires = jiffies + msecs_to_jiffies(msec);
        if (!expires)
            expires = 1;
        if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
            mod_timer(&ws->timer, expires);
            ws->timer_expires = expires;
        }
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

void pm_stay_awake(struct device *dev)
{
    if (!dev)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    __pm_stay_awake(dev->power.wakeup);
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void pm_relax(struct device *dev)
{
    if (!dev)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    __pm_relax(dev->power.wakeup);
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void pm_wakeup_event(struct device *dev, unsigned int msec)
{
    if (!dev)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    __pm_wakeup_event(dev->power.wakeup, msec);
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

int device_set_wakeup_capable(struct device *dev, bool capable)
{
    if (!!dev->power.can_wakeup == !!capable)
        return 0;
    if (device_is_registered(dev) && !list_empty(&dev->power.entry)) {
        if (capable) {
            if (wakeup_sysfs_add(dev))
                return 0;
        } else {
            wakeup_sysfs_remove(dev);
        }
    }
    dev->power.can_wakeup = capable;
    return 0;
}

int device_wakeup_enable(struct device *dev)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    struct wakeup_source *ws = wakeup_source_register(dev->init_name ? dev->init_name : kobject_name(&dev->kobj));
    if (!ws)
        return -ENOMEM;
    spin_lock_irq(&dev->power.lock);
    if (dev->power.wakeup) {
        spin_unlock_irq(&dev->power.lock);
        wakeup_source_unregister(ws);
        return -EEXIST;
    }
    dev->power.wakeup = ws;
    spin_unlock_irq(&dev->power.lock);
    return 0;
}

int device_wakeup_disable(struct device *dev)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    spin_lock_irq(&dev->power.lock);
    struct wakeup_source *ws = dev->power.wakeup;
    dev->power.wakeup = nullptr;
    spin_unlock_irq(&dev->power.lock);
    wakeup_source_unregister(ws);
    return 0;
}

int device_set_wakeup_enable(struct device *dev, bool enable)
{
    return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}

int device_init_wakeup(struct device *dev, bool enable)
{
    if (!dev)
        return -EINVAL;
    if (enable) {
        device_set_wakeup_capable(dev, true);
        return device_wakeup_enable(dev);
    }
    if (dev->power.can_wakeup)
        device_wakeup_disable(dev);
    device_set_wakeup_capable(dev, false);
    return 0;
}

void pm_print_active_wakeup_sources(void)
{
    struct wakeup_source *ws, *last = nullptr;
    bool active = false;
    rcu_read_lock();
    list_for_each_entry_rcu(ws, &wakeup_sources, entry)
    {
        if (ws->active) {
            printk(KERN_INFO "active wakeup source: %s\n", ws->name ? ws->name : "");
            active = true;
        } else if (!active && (!last || ws->last_time > last->last_time)) {
            last = ws;
        }
    }
    if (!active && last)
        printk(KERN_INFO "last active wakeup source: %s\n", last->name ? last->name : "");
    rcu_read_unlock();
}

bool pm_wakeup_pending(void)
{
    bool ret = false;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    if (events_check_enabled) {
        unsigned int cnt, inpr;
        split_counters(&cnt, &inpr);
        ret = (cnt != saved_count || inpr > 0);
        events_check_enabled = !ret;
    }
    spin_unlock_irqrestore(&events_lock, flags);
    if (ret) {
        printk(KERN_INFO "PM: Wakeup pending, aborting suspend\n");
        pm_print_active_wakeup_sources();
    }
    return ret || READ_ONCE(pm_abort_suspend);
}

void pm_system_wakeup(void)
{
    WRITE_ONCE(pm_abort_suspend, true);
    freeze_wake();
}

void pm_wakeup_clear(void) { WRITE_ONCE(pm_abort_suspend, false); }

bool pm_get_wakeup_count(unsigned int *count, bool block)
{
    unsigned int cnt, inpr;
    if (block) {
        DEFINE_WAIT(wait);
        for (;;) {
            prepare_to_wait(&wakeup_count_wait_queue, &wait, TASK_INTERRUPTIBLE);
            split_counters(&cnt, &inpr);
            if (inpr == 0 || signal_pending(current))
                break;
            schedule();
        }
        finish_wait(&wakeup_count_wait_queue, &wait);
    }
    split_counters(&cnt, &inpr);
    *count = cnt;
    return !inpr;
}

bool pm_save_wakeup_count(unsigned int count)
{
    events_check_enabled = false;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    unsigned int cnt, inpr;
    split_counters(&cnt, &inpr);
    if (cnt == count && inpr == 0) {
        saved_count = count;
        events_check_enabled = true;
    }
    spin_unlock_irqrestore(&events_lock, flags);
    return events_check_enabled;
}

}  // extern "C"
