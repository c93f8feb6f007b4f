// Device power management below the system calls: runtime PM refusals and
// autosuspend expiry, device and class QoS aggregation with notifiers,
// wakeup-source expiry and the wake-up count.
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/pm.h>
#include <vexlo/pm_wakeup.h>
#include <vexlo/timer.h>

namespace {

int suspend_result;
int kt_runtime_suspend(struct device *) { return suspend_result; }
int kt_runtime_resume(struct device *) { return 0; }
const struct dev_pm_ops kt_ops = {.runtime_suspend = kt_runtime_suspend, .runtime_resume = kt_runtime_resume};
const struct device_type kt_type = {.name = "kt", .pm = &kt_ops};

int notified;
s32 last_value;
int count_notify(struct notifier_block *nb, unsigned long value, void *data)
{
    notified++;
    last_value = (s32)value;
    return 0;
}

void init_dev(struct device *dev, struct device *parent)
{
    *dev = {};
    device_initialize(dev);
    dev->parent = parent;
    dev->type = &kt_type;
}

}  // namespace

KTEST(pm_runtime, refusals_and_callback_errors)
{
    static struct device parent, child;
    init_dev(&parent, nullptr);
    init_dev(&child, &parent);
    // A new device is suspended and disabled; only 0 and 2 are statuses.
    KT_EXPECT_EQ(t, __pm_runtime_set_status(&child, RPM_RESUMING), -EINVAL);
    KT_EXPECT_EQ(t, __pm_runtime_set_status(&child, RPM_SUSPENDING), -EINVAL);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&parent), -EACCES);
    KT_EXPECT_EQ(t, pm_runtime_set_active(&parent), 0);
    KT_EXPECT_EQ(t, pm_runtime_set_active(&child), 0);
    pm_runtime_enable(&parent);
    pm_runtime_enable(&child);
    KT_EXPECT_EQ(t, pm_runtime_set_active(&parent), -EAGAIN);
    // An active child keeps its parent up.
    KT_EXPECT_EQ(t, pm_runtime_suspend(&parent), -EBUSY);
    // -13 from the callback reaches the caller as -5 and stays recorded.
    suspend_result = -EACCES;
    KT_EXPECT_EQ(t, pm_runtime_suspend(&child), -EIO);
    KT_EXPECT_EQ(t, child.power.runtime_error, -EACCES);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&child), -EINVAL);
    pm_runtime_disable(&child);
    KT_EXPECT_EQ(t, pm_runtime_set_active(&child), 0);
    pm_runtime_enable(&child);
    suspend_result = 0;
    KT_EXPECT_EQ(t, pm_runtime_suspend(&child), 0);
    KT_EXPECT_EQ(t, child.power.runtime_status, RPM_SUSPENDED);
    KT_EXPECT_EQ(t, atomic_read(&parent.power.child_count), 0);
    // -16 from the callback is not an error: the device stays active
    // (also when the idle check the resume queued gets there first).
    suspend_result = -EBUSY;
    KT_EXPECT_EQ(t, pm_runtime_resume(&child), 0);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&child), -EBUSY);
    KT_EXPECT_EQ(t, child.power.runtime_error, 0);
    KT_EXPECT_EQ(t, child.power.runtime_status, RPM_ACTIVE);
    suspend_result = 0;
    pm_runtime_disable(&child);
    pm_runtime_disable(&parent);
}

KTEST(pm_runtime, autosuspend_expiry)
{
    static struct device dev;
    init_dev(&dev, nullptr);
    KT_EXPECT_EQ(t, pm_runtime_autosuspend_expiration(&dev), 0ul);
    static const struct {
        int delay;
        bool rounded;
    } cases[] = {{999, false}, {1000, true}, {2500, true}};
    for (const auto &c : cases) {
        dev.power.use_autosuspend = 1;
        dev.power.autosuspend_delay = c.delay;
        pm_runtime_mark_last_busy(&dev);
        unsigned long exact = dev.power.last_busy + msecs_to_jiffies(c.delay);
        unsigned long got = pm_runtime_autosuspend_expiration(&dev);
        if (c.rounded)
            KT_EXPECT_EQ(t, got, round_jiffies(exact));
        else
            KT_EXPECT_EQ(t, got, exact);
    }
    dev.power.autosuspend_delay = -1;
    KT_EXPECT_EQ(t, pm_runtime_autosuspend_expiration(&dev), 0ul);
}

KTEST(pm_qos, device_requests)
{
    static struct device dev, child;
    init_dev(&dev, nullptr);
    init_dev(&child, &dev);
    static struct notifier_block nb = {.notifier_call = count_notify};
    notified = 0;
    KT_EXPECT_EQ(t, dev_pm_qos_add_notifier(&dev, &nb), 0);
    struct dev_pm_qos_request a = {}, b = {}, f = {}, anc = {};
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_RESUME_LATENCY, 100), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, DEV_PM_QOS_RESUME_LATENCY, 50), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 50);
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&b, 50), 0);
    KT_EXPECT_EQ(t, notified, 2);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&b), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 100);
    KT_EXPECT_EQ(t, last_value, 100);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&a), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 0);
    KT_EXPECT_EQ(t, notified, 4);
    // Flags: no request is undefined; a request of 0 is "none".
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_UNDEFINED);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &f, DEV_PM_QOS_FLAGS, 0), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_NONE);
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&f, PM_QOS_FLAG_NO_POWER_OFF), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_ALL);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF | PM_QOS_FLAG_REMOTE_WAKEUP),
                 PM_QOS_FLAGS_SOME);
    dev_pm_qos_remove_request(&f);
    // No ancestor ignores its children: nowhere to put the request.
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&child, &anc, DEV_PM_QOS_RESUME_LATENCY, 10), -ENODEV);
    KT_EXPECT_TRUE(t, anc.dev == nullptr);
    // A tolerance request needs the device's setter.
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_LATENCY_TOLERANCE, 5), -EINVAL);
    dev_pm_qos_remove_notifier(&dev, &nb);
    dev_pm_qos_constraints_destroy(&dev);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_RESUME_LATENCY, 100), -ENODEV);
    KT_EXPECT_TRUE(t, a.dev == nullptr);
}

KTEST(pm_qos, class_aggregates_and_timeout)
{
    static const struct {
        int cls, a, b, both;
    } cases[] = {
        {PM_QOS_CPU_DMA_LATENCY, 30, 10, 10},
        {PM_QOS_NETWORK_THROUGHPUT, 30, 10, 30},
        {PM_QOS_MEMORY_BANDWIDTH, 30, 10, 40},
    };
    for (const auto &c : cases) {
        static struct pm_qos_request ra, rb;
        ra = {};
        rb = {};
        int idle = pm_qos_request(c.cls);
        pm_qos_add_request(&ra, c.cls, c.a);
        pm_qos_add_request(&rb, c.cls, c.b);
        KT_EXPECT_EQ(t, pm_qos_request(c.cls), c.both);
        pm_qos_remove_request(&rb);
        pm_qos_remove_request(&ra);
        KT_EXPECT_EQ(t, pm_qos_request(c.cls), idle);
        KT_EXPECT_EQ(t, pm_qos_request_active(&ra), 0);
    }
    static struct notifier_block nb = {.notifier_call = count_notify};
    static struct pm_qos_request r;
    r = {};
    pm_qos_add_notifier(PM_QOS_NETWORK_LATENCY, &nb);
    pm_qos_add_request(&r, PM_QOS_NETWORK_LATENCY, PM_QOS_DEFAULT_VALUE);
    notified = 0;
    pm_qos_update_request_timeout(&r, 20, 10000);
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 20);
    // The work runs on the system queue some time after the 10 ms.
    for (int i = 0; i < 200 && pm_qos_request(PM_QOS_NETWORK_LATENCY) != PM_QOS_NETWORK_LAT_DEFAULT_VALUE; i++)
        msleep(10);
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), PM_QOS_NETWORK_LAT_DEFAULT_VALUE);
    KT_EXPECT_EQ(t, notified, 2);
    pm_qos_remove_request(&r);
    pm_qos_remove_notifier(PM_QOS_NETWORK_LATENCY, &nb);
}

KTEST(wakeup, expiry_and_count)
{
    struct wakeup_source *ws = wakeup_source_register("kt_ws");
    KT_EXPECT_TRUE(t, ws != nullptr);
    unsigned int count;
    KT_EXPECT_TRUE(t, pm_get_wakeup_count(&count, false));
    __pm_wakeup_event(ws, 100);
    unsigned long first = ws->timer_expires;
    __pm_wakeup_event(ws, 50);
    KT_EXPECT_EQ(t, ws->timer_expires, first);
    // An event in progress: the count cannot be armed.
    unsigned int now;
    KT_EXPECT_TRUE(t, !pm_get_wakeup_count(&now, false));
    KT_EXPECT_TRUE(t, !pm_save_wakeup_count(now));
    for (int i = 0; i < 200 && ws->active; i++)
        msleep(10);
    KT_EXPECT_TRUE(t, !ws->active);
    KT_EXPECT_EQ(t, ws->expire_count, 1ul);
    KT_EXPECT_EQ(t, ws->event_count, 2ul);
    KT_EXPECT_EQ(t, ws->active_count, 1ul);
    __pm_relax(ws);
    KT_EXPECT_EQ(t, ws->relax_count, 1ul);
    KT_EXPECT_TRUE(t, pm_get_wakeup_count(&now, false));
    KT_EXPECT_EQ(t, now, count + 1);
    wakeup_source_unregister(ws);
}
