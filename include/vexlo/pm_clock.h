/* Per-device power-management subsystem data and the clock lists a power
 * domain switches off while the device sleeps. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/notifier.h>
#include <vexlo/pm.h>

struct clk;
struct bus_type;

enum pce_status { PCE_STATUS_NONE = 0, PCE_STATUS_ACQUIRED, PCE_STATUS_ENABLED, PCE_STATUS_ERROR };

/* One clock of a device's list (linked on pm_subsys_data.clock_list). */
struct pm_clock_entry {
    struct list_head node;
    char *con_id;  // owned copy, may be null
    struct clk *clk;
    enum pce_status status;
};

/* Hands every device added to a bus a power domain and its clocks. */
struct pm_clk_notifier_block {
    struct notifier_block nb;
    struct dev_pm_domain *pm_domain;
    const char *const *con_ids;  // null-terminated; null or empty: one clock without a name
};

__BEGIN_C
[[nodiscard]] int dev_pm_get_subsys_data(struct device *dev);
void dev_pm_put_subsys_data(struct device *dev);

void pm_clk_init(struct device *dev);
[[nodiscard]] int pm_clk_create(struct device *dev);
void pm_clk_destroy(struct device *dev);
int pm_clk_add(struct device *dev, const char *con_id);
int pm_clk_add_clk(struct device *dev, struct clk *clk);
void pm_clk_remove(struct device *dev, const char *con_id);
int pm_clk_suspend(struct device *dev);
int pm_clk_resume(struct device *dev);
void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb);
int pm_clk_notify(struct notifier_block *nb, unsigned long action, void *data);
__END_C
