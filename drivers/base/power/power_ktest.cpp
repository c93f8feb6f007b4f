// Device power management below the system calls: runtime PM refusals and
// autosuspend expiry, device and class QoS aggregation with notifiers,
// wakeup-source expiry and the wake-up count.
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/pm.h>
#include <vexlo/platform_device.h>
#include <vexlo/pm_clock.h>
#include <vexlo/pm_wakeup.h>
#include <vexlo/err.h>
#include <vexlo/sched_mm.h>
#include <vexlo/string.h>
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

// --- runtime callbacks of no-I/O devices -------------------------------------

namespace {
unsigned int noio_seen;
int noio_suspend(struct device *) { noio_seen = current->flags & PF_MEMALLOC_NOIO; return 0; }
int noio_resume(struct device *) { noio_seen = current->flags & PF_MEMALLOC_NOIO; return 0; }
const struct dev_pm_ops noio_ops = {.runtime_suspend = noio_suspend, .runtime_resume = noio_resume};
const struct device_type noio_type = {.name = "kt-noio", .pm = &noio_ops};
}  // namespace

KTEST(pm_runtime, noio_callbacks)
{
    static struct device parent, dev;
    init_dev(&parent, nullptr);
    init_dev(&dev, &parent);
    dev.type = &noio_type;
    KT_EXPECT_EQ(t, pm_runtime_set_active(&parent), 0);
    KT_EXPECT_EQ(t, pm_runtime_set_active(&dev), 0);
    pm_runtime_enable(&dev);
    unsigned int before = current->flags & PF_MEMALLOC_NOIO;
    KT_EXPECT_EQ(t, before, 0u);
    // Unmarked: the callback runs with the task's own flags.
    noio_seen = 1;
    KT_EXPECT_EQ(t, pm_runtime_suspend(&dev), 0);
    KT_EXPECT_EQ(t, noio_seen, 0u);
    // Marked (the parent with it): both directions run no-I/O, and the
    // task's flag is back as it was afterwards.
    pm_runtime_set_memalloc_noio(&dev, true);
    KT_EXPECT_TRUE(t, parent.power.memalloc_noio);
    KT_EXPECT_EQ(t, pm_runtime_resume(&dev), 0);
    KT_EXPECT_EQ(t, noio_seen, (unsigned)PF_MEMALLOC_NOIO);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&dev), 0);
    KT_EXPECT_EQ(t, noio_seen, (unsigned)PF_MEMALLOC_NOIO);
    KT_EXPECT_EQ(t, current->flags & PF_MEMALLOC_NOIO, 0u);
    // A task already in a no-I/O section keeps it after the callback.
    unsigned int saved = memalloc_noio_save();
    KT_EXPECT_EQ(t, pm_runtime_resume(&dev), 0);
    KT_EXPECT_EQ(t, current->flags & PF_MEMALLOC_NOIO, (unsigned)PF_MEMALLOC_NOIO);
    KT_EXPECT_EQ(t, memalloc_noio_flags(GFP_KERNEL), (gfp_t)GFP_NOIO);
    memalloc_noio_restore(saved);
    KT_EXPECT_EQ(t, memalloc_noio_flags(GFP_KERNEL), (gfp_t)GFP_KERNEL);
    pm_runtime_set_memalloc_noio(&dev, false);
    KT_EXPECT_TRUE(t, !parent.power.memalloc_noio);
    pm_runtime_disable(&dev);
}

// --- generic forwarders, subsystem data and clock lists ----------------------

namespace {
int gen_calls, gen_result;
int gen_suspend(struct device *) { gen_calls++; return gen_result; }
void gen_complete(struct device *) { gen_calls += 100; }
const struct dev_pm_ops gen_ops = {.complete = gen_complete, .suspend = gen_suspend};
struct device_driver gen_drv = {.name = "kt-gen", .pm = &gen_ops};

size_t clock_count(struct device *dev, enum pce_status status, int *total)
{
    size_t n = 0;
    *total = 0;
    struct pm_clock_entry *ce;
    list_for_each_entry(ce, &dev->power.subsys_data->clock_list, node) {
        ++*total;
        if (ce->status == status)
            n++;
    }
    return n;
}
}  // namespace

KTEST(pm_generic, forwards_to_the_driver)
{
    static struct device dev;
    init_dev(&dev, nullptr);
    // No driver, or a driver without the slot: 0 and nothing called.
    KT_EXPECT_EQ(t, pm_generic_suspend(&dev), 0);
    dev.driver = &gen_drv;
    KT_EXPECT_EQ(t, pm_generic_resume_noirq(&dev), 0);
    KT_EXPECT_EQ(t, gen_calls, 0);
    gen_result = -EBUSY;
    KT_EXPECT_EQ(t, pm_generic_suspend(&dev), -EBUSY);
    KT_EXPECT_EQ(t, gen_calls, 1);
    pm_generic_complete(&dev);
    KT_EXPECT_EQ(t, gen_calls, 101);
    dev.driver = nullptr;
    gen_result = 0;
    gen_calls = 0;
}

KTEST(pm_clk, subsys_data_and_lists)
{
    static struct device dev;
    init_dev(&dev, nullptr);
    // Nothing to add to before the list exists.
    KT_EXPECT_EQ(t, pm_clk_add(&dev, "sata"), -EINVAL);
    KT_EXPECT_EQ(t, pm_clk_resume(&dev), 0);
    // Two references need two puts.
    KT_EXPECT_EQ(t, pm_clk_create(&dev), 0);
    KT_EXPECT_EQ(t, dev_pm_get_subsys_data(&dev), 0);
    KT_EXPECT_EQ(t, dev.power.subsys_data->refcount, 2u);
    dev_pm_put_subsys_data(&dev);
    KT_EXPECT_TRUE(t, dev.power.subsys_data != nullptr);

    KT_EXPECT_EQ(t, pm_clk_add_clk(&dev, static_cast<struct clk *>(ERR_PTR(-EIO))), -ENOENT);
    KT_EXPECT_EQ(t, pm_clk_add(&dev, "sata"), 0);
    KT_EXPECT_EQ(t, pm_clk_add(&dev, "no-such-clock"), 0);
    KT_EXPECT_EQ(t, pm_clk_add(&dev, nullptr), 0);  // looked up without a name: fails
    int total;
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ACQUIRED, &total), 1u);
    KT_EXPECT_EQ(t, total, 3);
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ERROR, &total), 2u);
    // Clocks in error are skipped by resume and suspend.
    KT_EXPECT_EQ(t, pm_clk_resume(&dev), 0);
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ENABLED, &total), 1u);
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ERROR, &total), 2u);
    KT_EXPECT_EQ(t, pm_clk_suspend(&dev), 0);
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ACQUIRED, &total), 1u);
    // A null name removes only the entry added without one.
    pm_clk_remove(&dev, nullptr);
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ACQUIRED, &total), 1u);
    KT_EXPECT_EQ(t, total, 2);
    pm_clk_remove(&dev, "absent");
    pm_clk_remove(&dev, "sata");
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ERROR, &total), 1u);
    KT_EXPECT_EQ(t, total, 1);
    KT_EXPECT_EQ(t, pm_clk_resume(&dev), 0);
    pm_clk_destroy(&dev);
    KT_EXPECT_TRUE(t, dev.power.subsys_data == nullptr);
}

KTEST(pm_clk, bus_notifier)
{
    static struct device dev;
    static struct dev_pm_domain domain;
    static const char *const names[] = {"sata", "usb", nullptr};
    static struct pm_clk_notifier_block clknb = {.pm_domain = &domain, .con_ids = names};
    init_dev(&dev, nullptr);
    pm_clk_add_notifier(nullptr, &clknb);  // ignored
    KT_EXPECT_EQ(t, pm_clk_notify(&clknb.nb, BUS_NOTIFY_ADD_DEVICE, &dev), 0);
    KT_EXPECT_TRUE(t, dev.pm_domain == &domain);
    int total;
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ACQUIRED, &total), 2u);
    // A device that already has a domain is left alone; so is an action
    // other than adding and removing.
    KT_EXPECT_EQ(t, pm_clk_notify(&clknb.nb, BUS_NOTIFY_ADD_DEVICE, &dev), 0);
    KT_EXPECT_EQ(t, pm_clk_notify(&clknb.nb, BUS_NOTIFY_BOUND_DRIVER, &dev), 0);
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ACQUIRED, &total), 2u);
    KT_EXPECT_EQ(t, total, 2);
    KT_EXPECT_EQ(t, pm_clk_notify(&clknb.nb, BUS_NOTIFY_DEL_DEVICE, &dev), 0);
    KT_EXPECT_TRUE(t, dev.pm_domain == nullptr);
    KT_EXPECT_TRUE(t, dev.power.subsys_data == nullptr);
    // An empty name list gives one nameless clock.
    static const char *const none[] = {nullptr};
    clknb.con_ids = none;
    KT_EXPECT_EQ(t, pm_clk_notify(&clknb.nb, BUS_NOTIFY_ADD_DEVICE, &dev), 0);
    KT_EXPECT_EQ(t, clock_count(&dev, PCE_STATUS_ERROR, &total), 1u);
    KT_EXPECT_EQ(t, total, 1);
    KT_EXPECT_EQ(t, pm_clk_notify(&clknb.nb, BUS_NOTIFY_DEL_DEVICE, &dev), 0);
    KT_EXPECT_TRUE(t, dev.power.subsys_data == nullptr);
}

namespace {

// The platform bus hands a device back to its power domain when the
// driver's probe fails, after its remove and after its shutdown.
char domain_log[8];
int domain_log_len;
void domain_note(char c)
{
    if (domain_log_len < int(sizeof(domain_log)) - 1)
        domain_log[domain_log_len++] = c;
}
void kt_domain_detach(struct device *dev, bool power_off)
{
    domain_note(power_off ? 'D' : 'd');
    dev->pm_domain = nullptr;
}
struct dev_pm_domain kt_domain = {.detach = kt_domain_detach};
int kt_domain_probe(struct platform_device *pdev)
{
    pdev->dev.pm_domain = &kt_domain;
    domain_note('p');
    return pdev->id == 1 ? -EIO : 0;
}
int kt_domain_remove(struct platform_device *)
{
    domain_note('r');
    return 0;
}

}  // namespace

KTEST(pm_domain, platform_detach)
{
    struct platform_driver drv = {
        .probe = kt_domain_probe, .remove = kt_domain_remove, .driver = {.name = "kt-pmdomain"}};
    domain_log_len = 0;
    KT_EXPECT_EQ(t, platform_driver_register(&drv), 0);
    struct platform_device *bad = platform_device_alloc("kt-pmdomain", 1);
    struct platform_device *good = platform_device_alloc("kt-pmdomain", 2);
    KT_EXPECT_EQ(t, platform_device_add(bad), 0);
    KT_EXPECT_TRUE(t, bad->dev.driver == nullptr);
    KT_EXPECT_EQ(t, platform_device_add(good), 0);
    KT_EXPECT_TRUE(t, good->dev.driver == &drv.driver);
    KT_EXPECT_TRUE(t, good->dev.pm_domain == &kt_domain);
    platform_device_unregister(good);
    platform_device_unregister(bad);
    platform_driver_unregister(&drv);
    domain_log[domain_log_len] = 0;
    KT_EXPECT_STREQ(t, domain_log, "pDprD");
}
