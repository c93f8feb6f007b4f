// /sys/power: the sleep states offered, the wake-up count, the switches of
// device suspend, and the power-management notifier chain; the suspend
// statistics in debugfs.
#include <vexlo/debugfs.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kobject.h>
#include <vexlo/kstrtox.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>
#include <vexlo/workqueue.h>

extern "C" const char *pm_states[PM_SUSPEND_MAX];

extern "C" {
BLOCKING_NOTIFIER_HEAD(pm_chain_head);
}

namespace {

ssize_t state_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    char *s = buf;
    for (int i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++)
        if (pm_states[i])
            s += sprintf(s, "%s ", pm_states[i]);
    if (s != buf)
        *(s - 1) = '\n';
    return s - buf;
}

suspend_state_t decode_state(const char *buf, size_t n)
{
    const char *p = static_cast<const char *>(memchr(buf, '\n', n));
    size_t len = p ? (size_t)(p - buf) : n;
    if (len == 4 && !strncmp(buf, "disk", len))
        return PM_SUSPEND_MAX;
    for (int state = PM_SUSPEND_MIN; state < PM_SUSPEND_MAX; state++) {
        const char *label = pm_states[state];
        if (label && len == strlen(label) && !strncmp(buf, label, len))
            return state;
    }
    return PM_SUSPEND_ON;
}

ssize_t state_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t n)
{
    suspend_state_t state = decode_state(buf, n);
    int error;
    if (state == PM_SUSPEND_MAX)
        error = -ENOSYS;  // no hibernation here
    else
        error = pm_suspend(state);
    return error ? error : (ssize_t)n;
}

ssize_t wakeup_count_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    unsigned int val;
    return pm_get_wakeup_count(&val, true) ? sprintf(buf, "%u\n", val) : -EINTR;
}

ssize_t wakeup_count_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t n)
{
    unsigned int val;
    int error = -EINVAL;
    if (sscanf(buf, "%u", &val) == 1) {
        if (pm_save_wakeup_count(val))
            error = n;
        else
            pm_print_active_wakeup_sources();
    }
    return error;
}

ssize_t pm_async_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", pm_async_enabled ? 1 : 0);
}

ssize_t pm_async_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t n)
{
    unsigned long val;
    if (kstrtoul(buf, 10, &val))
        return -EINVAL;
    if (val > 1)
        return -EINVAL;
    pm_async_enabled = val;
    return n;
}

ssize_t pm_freeze_timeout_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", freeze_timeout_msecs);
}

ssize_t pm_freeze_timeout_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t n)
{
    unsigned long val;
    if (kstrtoul(buf, 10, &val))
        return -EINVAL;
    freeze_timeout_msecs = val;
    return n;
}

struct kobj_attribute state_attr = __ATTR(state, 0644, state_show, state_store);
struct kobj_attribute wakeup_count_attr = __ATTR(wakeup_count, 0644, wakeup_count_show, wakeup_count_store);
struct kobj_attribute pm_async_attr = __ATTR(pm_async, 0644, pm_async_show, pm_async_store);
struct kobj_attribute pm_freeze_timeout_attr =
    __ATTR(pm_freeze_timeout, 0644, pm_freeze_timeout_show, pm_freeze_timeout_store);

struct attribute *g[] = {&state_attr.attr, &wakeup_count_attr.attr, &pm_async_attr.attr,
                         &pm_freeze_timeout_attr.attr, nullptr};
const struct attribute_group attr_group = {.attrs = g};

const char *suspend_step_name(int step)
{
    switch (step) {
    case SUSPEND_FREEZE:
        return "freeze";
    case SUSPEND_PREPARE:
        return "prepare";
    case SUSPEND_SUSPEND:
        return "suspend";
    case SUSPEND_SUSPEND_LATE:
        return "suspend_late";
    case SUSPEND_SUSPEND_NOIRQ:
        return "suspend_noirq";
    case SUSPEND_RESUME_NOIRQ:
        return "resume_noirq";
    case SUSPEND_RESUME_EARLY:
        return "resume_early";
    case SUSPEND_RESUME:
        return "resume";
    default:
        return "";
    }
}

int suspend_stats_show(struct seq_file *s, void *unused)
{
    const struct {
        const char *name;
        int value;
    } rows[] = {
        {"success", suspend_stats.success},
        {"fail", suspend_stats.fail},
        {"failed_freeze", suspend_stats.failed_freeze},
        {"failed_prepare", suspend_stats.failed_prepare},
        {"failed_suspend", suspend_stats.failed_suspend},
        {"failed_suspend_late", suspend_stats.failed_suspend_late},
        {"failed_suspend_noirq", suspend_stats.failed_suspend_noirq},
        {"failed_resume", suspend_stats.failed_resume},
        {"failed_resume_early", suspend_stats.failed_resume_early},
        {"failed_resume_noirq", suspend_stats.failed_resume_noirq},
    };
    for (const auto &r : rows)
        seq_printf(s, "%s: %d\n", r.name, r.value);
    // Newest first: the index names the slot the next entry goes to.
    int last_dev = (suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    int last_errno = (suspend_stats.last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    int last_step = (suspend_stats.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", suspend_stats.failed_devs[last_dev]);
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-s\n", suspend_stats.failed_devs[(last_dev + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
    seq_printf(s, "  last_failed_errno:\t%-d\n", suspend_stats.errno_[last_errno]);
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-d\n", suspend_stats.errno_[(last_errno + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
    seq_printf(s, "  last_failed_step:\t%-s\n", suspend_step_name(suspend_stats.failed_steps[last_step]));
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-s\n",
                   suspend_step_name(suspend_stats.failed_steps[(last_step + REC_FAILED_NUM - i) % REC_FAILED_NUM]));
    return 0;
}

int suspend_stats_open(struct inode *inode, struct file *file)
{
    return single_open(file, suspend_stats_show, nullptr);
}

const struct file_operations suspend_stats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = suspend_stats_open,
    .release = single_release,
};

}  // namespace

extern "C" int pm_debugfs_init(void)
{
    debugfs_create_file("suspend_stats", 0444, nullptr, nullptr, &suspend_stats_operations);
    return 0;
}

extern "C" int pm_init(void)
{
    pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
    if (!pm_wq)
        return -ENOMEM;
    power_kobj = kobject_create_and_add("power", nullptr);
    if (!power_kobj)
        return -ENOMEM;
    return sysfs_create_group(power_kobj, &attr_group);
}

core_initcall(pm_init);
late_initcall(pm_debugfs_init);

extern "C" {

struct workqueue_struct *pm_wq;
struct kobject *power_kobj;
bool pm_async_enabled = true;
struct suspend_stats suspend_stats;

int register_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&pm_chain_head, nb); }

int unregister_pm_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}

int pm_notifier_call_chain(unsigned long val)
{
    int ret = blocking_notifier_call_chain(&pm_chain_head, val, nullptr);
    return notifier_to_errno(ret);
}

}  // extern "C"
