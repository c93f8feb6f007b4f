// Clock lists of devices: the clocks a power domain switches off when the
// device suspends and on again when it resumes. The list lock is never held
// while memory is allocated or freed or a clock is looked up or put, so
// suspend and resume may run from interrupt-safe runtime callbacks.
#include <vexlo/clk.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/pm_clock.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

struct pm_subsys_data *subsys(struct device *dev) { return dev->power.subsys_data; }

// Two null names match, a null and a non-null never do.
bool same_con_id(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return !strcmp(a, b);
}

void pm_clk_acquire(struct device *dev, struct pm_clock_entry *ce)
{
    if (!ce->clk)
        ce->clk = clk_get(dev, ce->con_id);
    if (IS_ERR(ce->clk))
        ce->status = PCE_STATUS_ERROR;
    else
        ce->status = PCE_STATUS_ACQUIRED;
}

void __pm_clk_remove(struct pm_clock_entry *ce)
{
    if (ce->status < PCE_STATUS_ERROR) {
        if (ce->status == PCE_STATUS_ENABLED)
            clk_disable(ce->clk);
        if (ce->status >= PCE_STATUS_ACQUIRED)
            clk_put(ce->clk);
    }
    kfree(ce->con_id);
    kfree(ce);
}

int __pm_clk_add(struct device *dev, const char *con_id, struct clk *clk)
{
    struct pm_subsys_data *psd = subsys(dev);
    if (!psd)
        return -EINVAL;
    auto *ce = static_cast<struct pm_clock_entry *>(kzalloc(sizeof(struct pm_clock_entry), GFP_KERNEL));
    if (!ce)
        return -ENOMEM;
    if (con_id) {
        ce->con_id = kstrdup(con_id, GFP_KERNEL);
        if (!ce->con_id) {
            dev_err(dev, "Not enough memory for clock connection ID.\n");
            kfree(ce);
            return -ENOMEM;
        }
    } else {
        if (IS_ERR(clk)) {
            kfree(ce);
            return -ENOENT;
        }
        ce->clk = clk;
    }
    pm_clk_acquire(dev, ce);
    vx::spin_guard_irqsave g(psd->lock);
    list_add_tail(&ce->node, &psd->clock_list);
    return 0;
}

}  // namespace

extern "C" {

void pm_clk_init(struct device *dev)
{
    if (struct pm_subsys_data *psd = subsys(dev))
        INIT_LIST_HEAD(&psd->clock_list);
}

int pm_clk_create(struct device *dev) { return dev_pm_get_subsys_data(dev); }

int pm_clk_add(struct device *dev, const char *con_id) { return __pm_clk_add(dev, con_id, nullptr); }

int pm_clk_add_clk(struct device *dev, struct clk *clk) { return __pm_clk_add(dev, nullptr, clk); }

void pm_clk_remove(struct device *dev, const char *con_id)
{
    struct pm_subsys_data *psd = subsys(dev);
    if (!psd)
        return;
    struct pm_clock_entry *found = nullptr;
    {
        vx::spin_guard_irqsave g(psd->lock);
        struct pm_clock_entry *ce;
        list_for_each_entry(ce, &psd->clock_list, node) {
            if (same_con_id(ce->con_id, con_id)) {
                list_del(&ce->node);
                found = ce;
                break;
            }
        }
    }
    if (found)
        __pm_clk_remove(found);
}

// The entries are taken off under the lock and released, newest first,
// after the subsystem data reference is gone.
void pm_clk_destroy(struct device *dev)
{
    struct pm_subsys_data *psd = subsys(dev);
    if (!psd)
        return;
    LIST_HEAD(list);
    {
        vx::spin_guard_irqsave g(psd->lock);
        list_splice_init(&psd->clock_list, &list);
    }
    dev_pm_put_subsys_data(dev);
    while (!list_empty(&list)) {
        auto *ce = list_last_entry(&list, struct pm_clock_entry, node);
        list_del(&ce->node);
        __pm_clk_remove(ce);
    }
}

int pm_clk_suspend(struct device *dev)
{
    struct pm_subsys_data *psd = subsys(dev);
    if (!psd)
        return 0;
    vx::spin_guard_irqsave g(psd->lock);
    struct pm_clock_entry *ce;
    list_for_each_entry_reverse(ce, &psd->clock_list, node) {
        if (ce->status < PCE_STATUS_ERROR) {
            if (ce->status == PCE_STATUS_ENABLED)
                clk_disable(ce->clk);
            ce->status = PCE_STATUS_ACQUIRED;
        }
    }
    return 0;
}

int pm_clk_resume(struct device *dev)
{
    struct pm_subsys_data *psd = subsys(dev);
    if (!psd)
        return 0;
    vx::spin_guard_irqsave g(psd->lock);
    struct pm_clock_entry *ce;
    list_for_each_entry(ce, &psd->clock_list, node) {
        if (ce->status < PCE_STATUS_ERROR) {
            int ret = clk_enable(ce->clk);
            if (!ret)
                ce->status = PCE_STATUS_ENABLED;
            else
                dev_err(dev, "%s: failed to enable clk %p, error %d\n", "__pm_clk_enable", ce->clk, ret);
        }
    }
    return 0;
}

int pm_clk_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    auto *clknb = container_of(nb, struct pm_clk_notifier_block, nb);
    auto *dev = static_cast<struct device *>(data);
    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE: {
        if (dev->pm_domain)
            break;
        if (pm_clk_create(dev))
            break;
        dev->pm_domain = clknb->pm_domain;
        if (clknb->con_ids && clknb->con_ids[0]) {
            for (const char *const *id = clknb->con_ids; *id; id++)
                pm_clk_add(dev, *id);
        } else {
            pm_clk_add(dev, nullptr);
        }
        break;
    }
    case BUS_NOTIFY_DEL_DEVICE:
        if (dev->pm_domain != clknb->pm_domain)
            break;
        dev->pm_domain = nullptr;
        pm_clk_destroy(dev);
        break;
    default:
        break;
    }
    return 0;
}

void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb)
{
    if (!bus || !clknb)
        return;
    clknb->nb.notifier_call = pm_clk_notify;
    bus_register_notifier(bus, &clknb->nb);
}

}  // extern "C"
