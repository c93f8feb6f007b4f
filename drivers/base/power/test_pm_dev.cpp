// Two devices for the system-test image, "pmtest" and its child
// "pmtest.1", whose driver records every sleep and runtime callback in
// order in the parent's "pm_log" attribute (a write empties it). The
// parent also takes a runtime reference on "use" (released with
// autosuspend), reports a wake-up event from its child's suspend step when
// "wake_in_suspend" is 1, and makes the named phase of the child fail when
// "fail" holds a phase name. Writing 1 to "async" lets both devices sleep
// and wake asynchronously; the one that must go first in each phase (the
// child going down, the parent coming up) then dawdles before recording, so
// a missing wait shows in the order, and "async_calls" counts the callbacks
// run asynchronously since "pm_log" was last emptied. Built only into the
// system-test image.
#include <vexlo/async.h>
#include <vexlo/timer.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/platform_device.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

DEFINE_SPINLOCK(log_lock);  // guards pm_log
char pm_log[2048];
char fail_phase[16];
int wake_in_suspend;
bool async_mode;
int async_calls;
struct platform_device *parent_pdev, *child_pdev;

int record(struct device *dev, const char *phase)
{
    bool child = dev == &child_pdev->dev;
    bool down = !strncmp(phase, "suspend", 7), up = !strncmp(phase, "resume", 6);
    if (async_mode && ((child && down) || (!child && up)))
        msleep(10);
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    size_t len = strlen(pm_log);
    snprintf(pm_log + len, sizeof(pm_log) - len, "%s%s.%s", len ? " " : "", child ? "child" : "parent",
             phase);
    if (current_is_async())
        async_calls++;
    spin_unlock_irqrestore(&log_lock, flags);
    if (child && !strcmp(fail_phase, phase))
        return -EIO;
    return 0;
}

int t_prepare(struct device *dev) { return record(dev, "prepare"); }
void t_complete(struct device *dev) { record(dev, "complete"); }
int t_suspend(struct device *dev)
{
    int ret = record(dev, "suspend");
    if (dev == &child_pdev->dev && wake_in_suspend)
        pm_wakeup_event(&parent_pdev->dev, 0);
    return ret;
}
int t_resume(struct device *dev) { return record(dev, "resume"); }
int t_suspend_late(struct device *dev) { return record(dev, "suspend_late"); }
int t_resume_early(struct device *dev) { return record(dev, "resume_early"); }
int t_suspend_noirq(struct device *dev) { return record(dev, "suspend_noirq"); }
int t_resume_noirq(struct device *dev) { return record(dev, "resume_noirq"); }
int t_runtime_suspend(struct device *dev) { return record(dev, "runtime_suspend"); }
int t_runtime_resume(struct device *dev) { return record(dev, "runtime_resume"); }

const struct dev_pm_ops pmtest_pm_ops = {
    .prepare = t_prepare,
    .complete = t_complete,
    .suspend = t_suspend,
    .resume = t_resume,
    .suspend_late = t_suspend_late,
    .resume_early = t_resume_early,
    .suspend_noirq = t_suspend_noirq,
    .resume_noirq = t_resume_noirq,
    .runtime_suspend = t_runtime_suspend,
    .runtime_resume = t_runtime_resume,
};

ssize_t pm_log_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    ssize_t n = snprintf(buf, 4096, "%s\n", pm_log);
    spin_unlock_irqrestore(&log_lock, flags);
    return n;
}

ssize_t pm_log_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    pm_log[0] = 0;
    async_calls = 0;
    spin_unlock_irqrestore(&log_lock, flags);
    return n;
}

ssize_t async_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    async_mode = buf[0] == '1';
    parent_pdev->dev.power.async_suspend = async_mode;
    child_pdev->dev.power.async_suspend = async_mode;
    return n;
}

ssize_t async_calls_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, 4096, "%d\n", async_calls);
}

ssize_t fail_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    size_t len = n;
    if (len && buf[len - 1] == '\n')
        len--;
    if (len >= sizeof(fail_phase))
        return -EINVAL;
    memcpy(fail_phase, buf, len);
    fail_phase[len] = 0;
    return n;
}

ssize_t wake_in_suspend_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    wake_in_suspend = buf[0] == '1';
    return n;
}

// Uses the device once: resume it, mark it busy, let it autosuspend.
ssize_t use_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    int ret = pm_runtime_get_sync(dev);
    pm_runtime_mark_last_busy(dev);
    pm_runtime_put_autosuspend(dev);
    return ret < 0 ? ret : (ssize_t)n;
}

struct device_attribute dev_attr_pm_log = __ATTR(pm_log, 0644, pm_log_show, pm_log_store);
struct device_attribute dev_attr_fail = __ATTR(fail, 0200, nullptr, fail_store);
struct device_attribute dev_attr_wake_in_suspend = __ATTR(wake_in_suspend, 0200, nullptr, wake_in_suspend_store);
struct device_attribute dev_attr_use = __ATTR(use, 0200, nullptr, use_store);
struct device_attribute dev_attr_async = __ATTR(async, 0200, nullptr, async_store);
struct device_attribute dev_attr_async_calls = __ATTR(async_calls, 0444, async_calls_show, nullptr);

int pmtest_probe(struct platform_device *pdev)
{
    struct device *dev = &pdev->dev;
    if (pdev != parent_pdev)
        return 0;
    device_init_wakeup(dev, true);
    pm_runtime_set_autosuspend_delay(dev, 50);
    pm_runtime_use_autosuspend(dev);
    pm_runtime_enable(dev);
    struct device_attribute *const attrs[] = {&dev_attr_pm_log, &dev_attr_fail,  &dev_attr_wake_in_suspend,
                                              &dev_attr_use,    &dev_attr_async, &dev_attr_async_calls};
    for (auto *a : attrs)
        if (device_create_file(dev, a))
            pr_err("pmtest: attribute %s\n", a->attr.name);
    return 0;
}

struct platform_driver pmtest_driver = {
    .probe = pmtest_probe,
    .driver = {.name = "pmtest", .pm = &pmtest_pm_ops},
};

}  // namespace

extern "C" {

static int __init pmtest_init(void)
{
    parent_pdev = platform_device_alloc("pmtest", -1);
    child_pdev = platform_device_alloc("pmtest", 1);
    if (!parent_pdev || !child_pdev)
        return -ENOMEM;
    int err = platform_device_add(parent_pdev);
    if (!err) {
        child_pdev->dev.parent = &parent_pdev->dev;
        err = platform_device_add(child_pdev);
    }
    if (!err)
        err = platform_driver_register(&pmtest_driver);
    if (err)
        pr_err("pmtest: %d\n", err);
    return err;
}
late_initcall(pmtest_init);

}  // extern "C"
