// System-core operations: hooks of parts of the system that are not devices,
// run after all devices are suspended, before they resume, and at shutdown.
#include "base.h"
#include <vexlo/irqflags.h>
#include <vexlo/pm.h>

extern int initcall_debug;

namespace {
DEFINE_MUTEX(syscore_ops_lock);  // guards syscore_ops_list
LIST_HEAD(syscore_ops_list);
}  // namespace

extern "C" {

void register_syscore_ops(struct syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
    mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_del(&ops->node);
    mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend(void)
{
    struct syscore_ops *ops;
    int ret = 0;
    if (pm_wakeup_pending())
        return -EBUSY;
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
    list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
        if (!ops->suspend)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", (void *)ops->suspend);
        ret = ops->suspend();
        if (ret)
            goto err_out;
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->suspend);
    }
    return 0;
err_out:
    pr_err("PM: System core suspend callback %pF failed.\n", (void *)ops->suspend);
    list_for_each_entry_continue(ops, &syscore_ops_list, node)
        if (ops->resume)
            ops->resume();
    return ret;
}

void syscore_resume(void)
{
    struct syscore_ops *ops;
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
    list_for_each_entry(ops, &syscore_ops_list, node) {
        if (!ops->resume)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", (void *)ops->resume);
        ops->resume();
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->resume);
    }
}

void syscore_shutdown(void)
{
    struct syscore_ops *ops;
    mutex_lock(&syscore_ops_lock);
    list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
        if (ops->shutdown) {
            if (initcall_debug)
                pr_info("PM: Calling %pF\n", (void *)ops->shutdown);
            ops->shutdown();
        }
    }
    mutex_unlock(&syscore_ops_lock);
}

}  // extern "C"
