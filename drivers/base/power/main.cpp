// The power-management list of devices, in the order they were added (a
// device after its parent), and the per-device power state the device core
// sets up. Suspend and resume phases walk this list.
#include "../base.h"

namespace {
DEFINE_MUTEX(dpm_list_mtx);  // guards dpm_list
LIST_HEAD(dpm_list);
}  // namespace

extern "C" {

void device_pm_init(struct device *dev)
{
    INIT_LIST_HEAD(&dev->power.entry);
    atomic_set(&dev->power.usage_count, 0);
    dev->power.disable_depth = 1;
}

void device_pm_lock(void) { mutex_lock(&dpm_list_mtx); }
void device_pm_unlock(void) { mutex_unlock(&dpm_list_mtx); }

void device_pm_add(struct device *dev)
{
    mutex_lock(&dpm_list_mtx);
    list_add_tail(&dev->power.entry, &dpm_list);
    mutex_unlock(&dpm_list_mtx);
}

void device_pm_remove(struct device *dev)
{
    mutex_lock(&dpm_list_mtx);
    list_del_init(&dev->power.entry);
    mutex_unlock(&dpm_list_mtx);
}

// The callers hold the list lock.
void device_pm_move_before(struct device *deva, struct device *devb)
{
    list_move_tail(&deva->power.entry, &devb->power.entry);
}
void device_pm_move_after(struct device *deva, struct device *devb)
{
    list_move(&deva->power.entry, &devb->power.entry);
}
void device_pm_move_last(struct device *dev) { list_move_tail(&dev->power.entry, &dpm_list); }

// The "power" directory of a device: its attributes come with runtime
// power management.
int dpm_sysfs_add(struct device *dev) { return 0; }
void dpm_sysfs_remove(struct device *dev) {}

int device_set_wakeup_capable(struct device *dev, bool capable)
{
    dev->power.can_wakeup = capable;
    return 0;
}

}  // extern "C"
