// The "power" directory of every registered device: runtime state and
// control, the wake-up switch with its source's statistics, and the QoS
// values exposed for the device. Groups after the first merge into the
// directory the first one makes.
#include <vexlo/errno.h>
#include <vexlo/kstrtox.h>
#include <vexlo/math64.h>
#include <vexlo/pm.h>
#include <vexlo/pm_wakeup.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>

namespace {

const char power_group_name[] = "power";

// Text written to a file may end in one newline.
bool word_is(const char *buf, size_t n, const char *word)
{
    size_t len = strlen(word);
    return (n == len || (n == len + 1 && buf[len] == '\n')) && !strncmp(buf, word, len);
}

}  // namespace

extern "C" {

ssize_t control_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, dev->power.runtime_auto ? "auto\n" : "on\n");
}

ssize_t control_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    device_lock(dev);
    ssize_t ret = n;
    if (word_is(buf, n, "auto"))
        pm_runtime_allow(dev);
    else if (word_is(buf, n, "on"))
        pm_runtime_forbid(dev);
    else
        ret = -EINVAL;
    device_unlock(dev);
    return ret;
}

ssize_t rtpm_active_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    spin_lock_irq(&dev->power.lock);
    update_pm_runtime_accounting(dev);
    int ret = sprintf(buf, "%i\n", jiffies_to_msecs(dev->power.active_jiffies));
    spin_unlock_irq(&dev->power.lock);
    return ret;
}

ssize_t rtpm_suspended_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    spin_lock_irq(&dev->power.lock);
    update_pm_runtime_accounting(dev);
    int ret = sprintf(buf, "%i\n", jiffies_to_msecs(dev->power.suspended_jiffies));
    spin_unlock_irq(&dev->power.lock);
    return ret;
}

ssize_t rtpm_status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const char *p;
    if (dev->power.runtime_error) {
        p = "error\n";
    } else if (dev->power.disable_depth) {
        p = "unsupported\n";
    } else {
        switch (dev->power.runtime_status) {
        case RPM_SUSPENDED:
            p = "suspended\n";
            break;
        case RPM_SUSPENDING:
            p = "suspending\n";
            break;
        case RPM_RESUMING:
            p = "resuming\n";
            break;
        case RPM_ACTIVE:
            p = "active\n";
            break;
        default:
            return -EIO;
        }
    }
    return sprintf(buf, "%s", p);
}

ssize_t autosuspend_delay_ms_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    if (!dev->power.use_autosuspend)
        return -EIO;
    return sprintf(buf, "%d\n", dev->power.autosuspend_delay);
}

ssize_t autosuspend_delay_ms_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    if (!dev->power.use_autosuspend)
        return -EIO;
    int delay;
    if (kstrtoint(buf, 10, &delay))
        return -EINVAL;
    device_lock(dev);
    pm_runtime_set_autosuspend_delay(dev, delay);
    device_unlock(dev);
    return n;
}

ssize_t pm_qos_resume_latency_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_pm_qos_requested_resume_latency(dev));
}

ssize_t pm_qos_resume_latency_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    s32 value;
    if (kstrtoint(buf, 0, &value) || value < 0)
        return -EINVAL;
    int ret = dev_pm_qos_update_request(dev->power.qos->resume_latency_req, value);
    return ret < 0 ? ret : (ssize_t)n;
}

ssize_t pm_qos_latency_tolerance_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    s32 value = dev_pm_qos_get_user_latency_tolerance(dev);
    if (value < 0)
        return sprintf(buf, "auto\n");
    if (value == PM_QOS_LATENCY_ANY)
        return sprintf(buf, "any\n");
    return sprintf(buf, "%d\n", value);
}

ssize_t pm_qos_latency_tolerance_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                       size_t n)
{
    s32 value;
    if (kstrtoint(buf, 0, &value) == 0) {
        if (value < 0)
            value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
    } else if (word_is(buf, n, "auto")) {
        value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
    } else if (word_is(buf, n, "any")) {
        value = PM_QOS_LATENCY_ANY;
    } else {
        return -EINVAL;
    }
    int ret = dev_pm_qos_update_user_latency_tolerance(dev, value);
    return ret < 0 ? ret : (ssize_t)n;
}

static ssize_t qos_flag_show(struct device *dev, char *buf, s32 mask)
{
    return sprintf(buf, "%d\n", !!(dev_pm_qos_requested_flags(dev) & mask));
}

static ssize_t qos_flag_store(struct device *dev, const char *buf, size_t n, s32 mask)
{
    int value;
    if (kstrtoint(buf, 0, &value))
        return -EINVAL;
    if (value != 0 && value != 1)
        return -EINVAL;
    int ret = dev_pm_qos_update_flags(dev, mask, value);
    return ret < 0 ? ret : (ssize_t)n;
}

ssize_t pm_qos_no_power_off_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return qos_flag_show(dev, buf, PM_QOS_FLAG_NO_POWER_OFF);
}
ssize_t pm_qos_no_power_off_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    return qos_flag_store(dev, buf, n, PM_QOS_FLAG_NO_POWER_OFF);
}
ssize_t pm_qos_remote_wakeup_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return qos_flag_show(dev, buf, PM_QOS_FLAG_REMOTE_WAKEUP);
}
ssize_t pm_qos_remote_wakeup_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    return qos_flag_store(dev, buf, n, PM_QOS_FLAG_REMOTE_WAKEUP);
}

ssize_t wake_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", device_can_wakeup(dev) ? (device_may_wakeup(dev) ? "enabled" : "disabled") : "");
}

ssize_t wake_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    if (!device_can_wakeup(dev))
        return -EINVAL;
    if (word_is(buf, n, "enabled"))
        (void)device_set_wakeup_enable(dev, true);
    else if (word_is(buf, n, "disabled"))
        (void)device_set_wakeup_enable(dev, false);
    else
        return -EINVAL;
    return n;
}

}  // extern "C"

namespace {

// One wake-up statistic under one hold of the device's power lock; an
// empty line without a source.
template <typename F> ssize_t wakeup_stat(struct device *dev, char *buf, F fmt)
{
    spin_lock_irq(&dev->power.lock);
    ssize_t n = dev->power.wakeup ? fmt(dev->power.wakeup, buf) : sprintf(buf, "\n");
    spin_unlock_irq(&dev->power.lock);
    return n;
}

}  // namespace

extern "C" {

ssize_t wakeup_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) { return sprintf(b, "%lu\n", ws->event_count); });
}
ssize_t wakeup_active_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) { return sprintf(b, "%lu\n", ws->active_count); });
}
ssize_t wakeup_abort_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) { return sprintf(b, "%lu\n", ws->wakeup_count); });
}
ssize_t wakeup_expire_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) { return sprintf(b, "%lu\n", ws->expire_count); });
}
ssize_t wakeup_active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) { return sprintf(b, "%u\n", ws->active ? 1u : 0u); });
}
ssize_t wakeup_total_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf,
                       [](struct wakeup_source *ws, char *b) { return sprintf(b, "%lld\n", (long long)div_s64(ws->total_time, 1000000)); });
}
ssize_t wakeup_max_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf,
                       [](struct wakeup_source *ws, char *b) { return sprintf(b, "%lld\n", (long long)div_s64(ws->max_time, 1000000)); });
}
ssize_t wakeup_last_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return wakeup_stat(dev, buf,
                       [](struct wakeup_source *ws, char *b) { return sprintf(b, "%lld\n", (long long)div_s64(ws->last_time, 1000000)); });
}

}  // extern "C"

namespace {

struct device_attribute dev_attr_runtime_status = __ATTR(runtime_status, 0444, rtpm_status_show, nullptr);
struct device_attribute dev_attr_control = __ATTR(control, 0644, control_show, control_store);
struct device_attribute dev_attr_runtime_suspended_time =
    __ATTR(runtime_suspended_time, 0444, rtpm_suspended_time_show, nullptr);
struct device_attribute dev_attr_runtime_active_time =
    __ATTR(runtime_active_time, 0444, rtpm_active_time_show, nullptr);
struct device_attribute dev_attr_autosuspend_delay_ms =
    __ATTR(autosuspend_delay_ms, 0644, autosuspend_delay_ms_show, autosuspend_delay_ms_store);
struct device_attribute dev_attr_wakeup = __ATTR(wakeup, 0644, wake_show, wake_store);
struct device_attribute dev_attr_wakeup_count = __ATTR(wakeup_count, 0444, wakeup_count_show, nullptr);
struct device_attribute dev_attr_wakeup_active_count =
    __ATTR(wakeup_active_count, 0444, wakeup_active_count_show, nullptr);
struct device_attribute dev_attr_wakeup_abort_count =
    __ATTR(wakeup_abort_count, 0444, wakeup_abort_count_show, nullptr);
struct device_attribute dev_attr_wakeup_expire_count =
    __ATTR(wakeup_expire_count, 0444, wakeup_expire_count_show, nullptr);
struct device_attribute dev_attr_wakeup_active = __ATTR(wakeup_active, 0444, wakeup_active_show, nullptr);
struct device_attribute dev_attr_wakeup_total_time_ms =
    __ATTR(wakeup_total_time_ms, 0444, wakeup_total_time_show, nullptr);
struct device_attribute dev_attr_wakeup_max_time_ms =
    __ATTR(wakeup_max_time_ms, 0444, wakeup_max_time_show, nullptr);
struct device_attribute dev_attr_wakeup_last_time_ms =
    __ATTR(wakeup_last_time_ms, 0444, wakeup_last_time_show, nullptr);
struct device_attribute dev_attr_pm_qos_resume_latency_us =
    __ATTR(pm_qos_resume_latency_us, 0644, pm_qos_resume_latency_show, pm_qos_resume_latency_store);
struct device_attribute dev_attr_pm_qos_latency_tolerance_us =
    __ATTR(pm_qos_latency_tolerance_us, 0644, pm_qos_latency_tolerance_show, pm_qos_latency_tolerance_store);
struct device_attribute dev_attr_pm_qos_no_power_off =
    __ATTR(pm_qos_no_power_off, 0644, pm_qos_no_power_off_show, pm_qos_no_power_off_store);
struct device_attribute dev_attr_pm_qos_remote_wakeup =
    __ATTR(pm_qos_remote_wakeup, 0644, pm_qos_remote_wakeup_show, pm_qos_remote_wakeup_store);

struct attribute *power_attrs[] = {nullptr};
const struct attribute_group pm_attr_group = {.name = power_group_name, .attrs = power_attrs};

struct attribute *wakeup_attrs[] = {
    &dev_attr_wakeup.attr,          &dev_attr_wakeup_count.attr,        &dev_attr_wakeup_active_count.attr,
    &dev_attr_wakeup_abort_count.attr, &dev_attr_wakeup_expire_count.attr, &dev_attr_wakeup_active.attr,
    &dev_attr_wakeup_total_time_ms.attr, &dev_attr_wakeup_max_time_ms.attr, &dev_attr_wakeup_last_time_ms.attr,
    nullptr,
};
const struct attribute_group pm_wakeup_attr_group = {.name = power_group_name, .attrs = wakeup_attrs};

struct attribute *runtime_attrs[] = {
    &dev_attr_runtime_status.attr,         &dev_attr_control.attr,
    &dev_attr_runtime_suspended_time.attr, &dev_attr_runtime_active_time.attr,
    &dev_attr_autosuspend_delay_ms.attr,   nullptr,
};
const struct attribute_group pm_runtime_attr_group = {.name = power_group_name, .attrs = runtime_attrs};

struct attribute *pm_qos_resume_latency_attrs[] = {&dev_attr_pm_qos_resume_latency_us.attr, nullptr};
const struct attribute_group pm_qos_resume_latency_attr_group = {.name = power_group_name,
                                                                 .attrs = pm_qos_resume_latency_attrs};

struct attribute *pm_qos_latency_tolerance_attrs[] = {&dev_attr_pm_qos_latency_tolerance_us.attr, nullptr};
const struct attribute_group pm_qos_latency_tolerance_attr_group = {.name = power_group_name,
                                                                    .attrs = pm_qos_latency_tolerance_attrs};

struct attribute *pm_qos_flags_attrs[] = {&dev_attr_pm_qos_no_power_off.attr, &dev_attr_pm_qos_remote_wakeup.attr,
                                          nullptr};
const struct attribute_group pm_qos_flags_attr_group = {.name = power_group_name, .attrs = pm_qos_flags_attrs};

}  // namespace

extern "C" {

int dpm_sysfs_add(struct device *dev)
{
    int rc = sysfs_create_group(&dev->kobj, &pm_attr_group);
    if (rc)
        return rc;
    if (!dev->power.no_callbacks) {
        rc = sysfs_merge_group(&dev->kobj, &pm_runtime_attr_group);
        if (rc)
            goto err_out;
    }
    if (device_can_wakeup(dev)) {
        rc = sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
        if (rc)
            goto err_runtime;
    }
    if (dev->power.set_latency_tolerance) {
        rc = sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
        if (rc)
            goto err_wakeup;
    }
    return 0;
err_wakeup:
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
err_runtime:
    sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
err_out:
    sysfs_remove_group(&dev->kobj, &pm_attr_group);
    return rc;
}

int wakeup_sysfs_add(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group); }
void wakeup_sysfs_remove(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group); }
int pm_qos_sysfs_add_resume_latency(struct device *dev)
{
    return sysfs_merge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}
void pm_qos_sysfs_remove_resume_latency(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}
int pm_qos_sysfs_add_flags(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group); }
void pm_qos_sysfs_remove_flags(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_qos_flags_attr_group); }
void rpm_sysfs_remove(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group); }

void dpm_sysfs_remove(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
    dev_pm_qos_constraints_destroy(dev);
    rpm_sysfs_remove(dev);
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
    sysfs_remove_group(&dev->kobj, &pm_attr_group);
}

}  // extern "C"
