// The "topology" group of every processor device: package, core and the
// sibling masks the processor support code reports.
#include "base.h"
#include <asm/cpu-info.h>
#include <asm/smp-ops.h>
#include <vexlo/bitmap.h>
#include <vexlo/cpu.h>
#include <vexlo/cpu_device.h>
#include <vexlo/init.h>
#include <vexlo/sprintf.h>

namespace {

ssize_t physical_package_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", cpu_data[dev->id].package);
}
ssize_t core_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", cpu_data[dev->id].core);
}
ssize_t thread_siblings_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return bitmap_print_to_pagebuf(false, buf, cpumask_bits(&cpu_sibling_map[dev->id]), nr_cpu_ids);
}
ssize_t thread_siblings_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return bitmap_print_to_pagebuf(true, buf, cpumask_bits(&cpu_sibling_map[dev->id]), nr_cpu_ids);
}
ssize_t core_siblings_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return bitmap_print_to_pagebuf(false, buf, cpumask_bits(&cpu_core_map[dev->id]), nr_cpu_ids);
}
ssize_t core_siblings_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return bitmap_print_to_pagebuf(true, buf, cpumask_bits(&cpu_core_map[dev->id]), nr_cpu_ids);
}

DEVICE_ATTR_RO(physical_package_id);
DEVICE_ATTR_RO(core_id);
DEVICE_ATTR_RO(thread_siblings);
DEVICE_ATTR_RO(thread_siblings_list);
DEVICE_ATTR_RO(core_siblings);
DEVICE_ATTR_RO(core_siblings_list);

struct attribute *default_attrs[] = {
    &dev_attr_physical_package_id.attr, &dev_attr_core_id.attr,        &dev_attr_thread_siblings.attr,
    &dev_attr_thread_siblings_list.attr, &dev_attr_core_siblings.attr, &dev_attr_core_siblings_list.attr,
    nullptr,
};
const struct attribute_group topology_attr_group = {.name = "topology", .attrs = default_attrs};

int topology_add_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

void topology_remove_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

int topology_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned long)hcpu;
    int rc = 0;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
        rc = topology_add_dev(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD | CPU_TASKS_FROZEN:
        topology_remove_dev(cpu);
        break;
    }
    return notifier_from_errno(rc);
}

struct notifier_block topology_nb = {.notifier_call = topology_cpu_callback};

}  // namespace

extern "C" {

static int __init topology_sysfs_init(void)
{
    int cpu;
    for_each_online_cpu(cpu) {
        int rc = topology_add_dev(cpu);
        if (rc)
            return rc;
    }
    __register_cpu_notifier(&topology_nb);
    return 0;
}
device_initcall(topology_sysfs_init);

}  // extern "C"
