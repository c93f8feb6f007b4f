// The "cpu" subsystem: one device per processor under /sys/devices/system/cpu,
// the processor lists at its root, and online/offline through the bus.
#include "base.h"
#include <vexlo/bitmap.h>
#include <vexlo/cpu.h>
#include <vexlo/cpu_device.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

DEFINE_PER_CPU(struct device *, cpu_sys_devices);

int cpu_subsys_match(struct device *dev, struct device_driver *drv) { return 0; }

int cpu_subsys_online(struct device *dev) { return cpu_up(dev->id); }
int cpu_subsys_offline(struct device *dev) { return cpu_down(dev->id); }

void cpu_device_release(struct device *dev) {}  // processor records are static

void device_create_release(struct device *dev) { kfree(dev); }

ssize_t print_cpus_list(const struct cpumask *mask, char *buf)
{
    return bitmap_print_to_pagebuf(true, buf, cpumask_bits(mask), nr_cpu_ids);
}

ssize_t print_cpus_online(struct device *dev, struct device_attribute *attr, char *buf)
{
    return print_cpus_list(cpu_online_mask, buf);
}
ssize_t print_cpus_possible(struct device *dev, struct device_attribute *attr, char *buf)
{
    return print_cpus_list(cpu_possible_mask, buf);
}
ssize_t print_cpus_present(struct device *dev, struct device_attribute *attr, char *buf)
{
    return print_cpus_list(cpu_present_mask, buf);
}

ssize_t print_cpus_kernel_max(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", NR_CPUS - 1);
}

ssize_t print_cpus_offline(struct device *dev, struct device_attribute *attr, char *buf)
{
    // Possible but not online, then the processors the architecture counts
    // beyond the processor ids, if it counts any.
    constexpr int limit = 4094;
    struct cpumask offline = {{cpu_possible_mask->bits[0] & ~cpu_online_mask->bits[0]}};
    int n = bitmap_print_to_pagebuf(true, buf, cpumask_bits(&offline), nr_cpu_ids);
    if (n > 0 && buf[n - 1] == '\n')
        n--;
    if (n > limit)
        n = limit;
    const int ids = nr_cpu_ids;
    if (total_cpus > ids && n < limit) {
        if (n)
            buf[n++] = ',';
        if (total_cpus == ids + 1)
            n += scnprintf(buf + n, limit - n + 1, "%d", ids);
        else
            n += scnprintf(buf + n, limit - n + 1, "%d-%d", ids, total_cpus - 1);
    }
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

struct device_attribute dev_attr_online_cpus = __ATTR(online, 0444, print_cpus_online, nullptr);
struct device_attribute dev_attr_possible_cpus = __ATTR(possible, 0444, print_cpus_possible, nullptr);
struct device_attribute dev_attr_present_cpus = __ATTR(present, 0444, print_cpus_present, nullptr);
struct device_attribute dev_attr_kernel_max = __ATTR(kernel_max, 0444, print_cpus_kernel_max, nullptr);
struct device_attribute dev_attr_offline_cpus = __ATTR(offline, 0444, print_cpus_offline, nullptr);

struct attribute *cpu_root_attrs[] = {
    &dev_attr_online_cpus.attr,  &dev_attr_possible_cpus.attr, &dev_attr_present_cpus.attr,
    &dev_attr_kernel_max.attr,   &dev_attr_offline_cpus.attr,  nullptr,
};
const struct attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
const struct attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

}  // namespace

extern "C" {

// Processors the architecture knows of beyond the processor ids; 0 when it
// counts none, as here.
__weak int total_cpus;

struct bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

int register_cpu(struct cpu *cpu, int num)
{
    memset(&cpu->dev, 0, sizeof(cpu->dev));
    cpu->node_id = 0;
    cpu->dev.id = num;
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    cpu->dev.offline = !cpu_online(num);
    int error = device_register(&cpu->dev);
    if (!error)
        per_cpu(cpu_sys_devices, num) = &cpu->dev;
    return error;
}

void unregister_cpu(struct cpu *cpu)
{
    int logical_cpu = cpu->dev.id;
    device_unregister(&cpu->dev);
    per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

struct device *get_cpu_device(unsigned cpu)
{
    if (cpu < (unsigned)nr_cpu_ids && cpu_possible(cpu))
        return per_cpu(cpu_sys_devices, cpu);
    return nullptr;
}

bool cpu_is_hotpluggable(unsigned cpu)
{
    struct device *dev = get_cpu_device(cpu);
    return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
                                 const char *fmt, ...)
{
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!dev)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        put_device(dev);
        return static_cast<struct device *>(ERR_PTR(retval));
    }
    return dev;
}

void cpu_dev_init(void)
{
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
}

}  // extern "C"
