// Cache leaves of each processor under its "cache" directory, one
// "indexN" device per leaf, as the processor support code reports them.
#include "base.h"
#include <vexlo/bitmap.h>
#include <vexlo/cpu.h>
#include <vexlo/cpu_device.h>
#include <vexlo/init.h>
#include <vexlo/percpu.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>

namespace {

DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);
DEFINE_PER_CPU(struct device *, ci_cache_dev);
DEFINE_PER_CPU(struct device **, ci_index_dev);
struct cpumask cache_dev_map;

struct cpu_cacheinfo *ci_cacheinfo(unsigned int cpu) { return &per_cpu(ci_cpu_cacheinfo, cpu); }

// Leaves with no processor list share with the processor itself and, above
// the first level, with every other online processor that has leaves.
void cache_shared_cpu_map_setup(unsigned int cpu)
{
    struct cpu_cacheinfo *this_cpu_ci = ci_cacheinfo(cpu);
    for (unsigned index = 0; index < this_cpu_ci->num_leaves; index++) {
        struct cacheinfo *this_leaf = this_cpu_ci->info_list + index;
        if (this_leaf->shared_cpu_map.bits[0])
            continue;
        cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
        if (this_leaf->level <= 1)
            continue;
        int i;
        for_each_online_cpu(i) {
            struct cpu_cacheinfo *sib_cpu_ci = ci_cacheinfo(i);
            if ((unsigned)i == cpu || !sib_cpu_ci->info_list || index >= sib_cpu_ci->num_leaves)
                continue;
            struct cacheinfo *sib_leaf = sib_cpu_ci->info_list + index;
            cpumask_set_cpu(cpu, &sib_leaf->shared_cpu_map);
            cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
        }
    }
}

void cache_shared_cpu_map_remove(unsigned int cpu)
{
    struct cpu_cacheinfo *this_cpu_ci = ci_cacheinfo(cpu);
    for (unsigned index = 0; index < this_cpu_ci->num_leaves; index++) {
        struct cacheinfo *this_leaf = this_cpu_ci->info_list + index;
        int sibling;
        for_each_cpu(sibling, &this_leaf->shared_cpu_map) {
            struct cpu_cacheinfo *sib_cpu_ci = ci_cacheinfo(sibling);
            if ((unsigned)sibling == cpu || !sib_cpu_ci->info_list || index >= sib_cpu_ci->num_leaves)
                continue;
            struct cacheinfo *sib_leaf = sib_cpu_ci->info_list + index;
            sib_leaf->shared_cpu_map.bits[0] &= ~(1UL << cpu);
            this_leaf->shared_cpu_map.bits[0] &= ~(1UL << sibling);
        }
    }
}

struct cacheinfo *leaf_of(struct device *dev) { return static_cast<struct cacheinfo *>(dev_get_drvdata(dev)); }

#define SHOW_ONE_CACHE_ATTR(field)                                                          \
    ssize_t field##_show(struct device *dev, struct device_attribute *attr, char *buf)      \
    {                                                                                       \
        return sprintf(buf, "%u\n", leaf_of(dev)->field);                                  \
    }
SHOW_ONE_CACHE_ATTR(level)
SHOW_ONE_CACHE_ATTR(coherency_line_size)
SHOW_ONE_CACHE_ATTR(number_of_sets)
SHOW_ONE_CACHE_ATTR(ways_of_associativity)
SHOW_ONE_CACHE_ATTR(physical_line_partition)
#undef SHOW_ONE_CACHE_ATTR

ssize_t size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%uK\n", leaf_of(dev)->size >> 10);
}
ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return bitmap_print_to_pagebuf(false, buf, cpumask_bits(&leaf_of(dev)->shared_cpu_map), nr_cpu_ids);
}
ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return bitmap_print_to_pagebuf(true, buf, cpumask_bits(&leaf_of(dev)->shared_cpu_map), nr_cpu_ids);
}
ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    switch (leaf_of(dev)->type) {
    case CACHE_TYPE_DATA:
        return sprintf(buf, "Data\n");
    case CACHE_TYPE_INST:
        return sprintf(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED:
        return sprintf(buf, "Unified\n");
    default:
        return -EINVAL;
    }
}
ssize_t allocation_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    unsigned int ci_attr = leaf_of(dev)->attributes;
    if ((ci_attr & CACHE_READ_ALLOCATE) && (ci_attr & CACHE_WRITE_ALLOCATE))
        return sprintf(buf, "ReadWriteAllocate\n");
    if (ci_attr & CACHE_READ_ALLOCATE)
        return sprintf(buf, "ReadAllocate\n");
    if (ci_attr & CACHE_WRITE_ALLOCATE)
        return sprintf(buf, "WriteAllocate\n");
    return 0;
}
ssize_t write_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    unsigned int ci_attr = leaf_of(dev)->attributes;
    if (ci_attr & CACHE_WRITE_THROUGH)
        return sprintf(buf, "WriteThrough\n");
    if (ci_attr & CACHE_WRITE_BACK)
        return sprintf(buf, "WriteBack\n");
    return 0;
}

DEVICE_ATTR_RO(level);
DEVICE_ATTR_RO(type);
DEVICE_ATTR_RO(coherency_line_size);
DEVICE_ATTR_RO(ways_of_associativity);
DEVICE_ATTR_RO(number_of_sets);
DEVICE_ATTR_RO(size);
DEVICE_ATTR_RO(allocation_policy);
DEVICE_ATTR_RO(write_policy);
DEVICE_ATTR_RO(shared_cpu_map);
DEVICE_ATTR_RO(shared_cpu_list);
DEVICE_ATTR_RO(physical_line_partition);

struct attribute *cache_default_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_level.attr,          &dev_attr_shared_cpu_map.attr,
    &dev_attr_shared_cpu_list.attr, &dev_attr_coherency_line_size.attr, &dev_attr_ways_of_associativity.attr,
    &dev_attr_number_of_sets.attr, &dev_attr_size.attr,           &dev_attr_allocation_policy.attr,
    &dev_attr_write_policy.attr,   &dev_attr_physical_line_partition.attr, nullptr,
};

umode_t cache_default_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int unused)
{
    struct cacheinfo *this_leaf = leaf_of(kobj_to_dev(kobj));
    umode_t mode = attr->mode;
    if (attr == &dev_attr_type.attr && this_leaf->type)
        return mode;
    if (attr == &dev_attr_level.attr && this_leaf->level)
        return mode;
    if (attr == &dev_attr_coherency_line_size.attr && this_leaf->coherency_line_size)
        return mode;
    if (attr == &dev_attr_ways_of_associativity.attr && this_leaf->size)  // 0 ways: fully associative
        return mode;
    if (attr == &dev_attr_number_of_sets.attr && this_leaf->number_of_sets)
        return mode;
    if (attr == &dev_attr_size.attr && this_leaf->size)
        return mode;
    if (attr == &dev_attr_write_policy.attr && (this_leaf->attributes & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)))
        return mode;
    if (attr == &dev_attr_allocation_policy.attr &&
        (this_leaf->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)))
        return mode;
    if (attr == &dev_attr_physical_line_partition.attr && this_leaf->physical_line_partition)
        return mode;
    if ((attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr) &&
        this_leaf->shared_cpu_map.bits[0])
        return mode;
    return 0;
}

const struct attribute_group cache_default_group = {
    .is_visible = cache_default_attrs_is_visible,
    .attrs = cache_default_attrs,
};
const struct attribute_group *cache_default_groups[] = {&cache_default_group, nullptr};
const struct attribute_group *cache_private_groups[] = {&cache_default_group, nullptr, nullptr};

const struct attribute_group **cache_get_attribute_groups(struct cacheinfo *this_leaf)
{
    const struct attribute_group *priv_group = cache_get_priv_group(this_leaf);
    if (!priv_group)
        return cache_default_groups;
    if (!cache_private_groups[1])
        cache_private_groups[1] = priv_group;
    return cache_private_groups;
}

int cacheinfo_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned long)hcpu;
    int rc = 0;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        rc = detect_cache_attributes(cpu);
        if (!rc)
            rc = cache_add_dev(cpu);
        break;
    case CPU_DEAD:
        if (cpumask_test_cpu(cpu, &cache_dev_map))
            cpu_cache_sysfs_exit(cpu);
        free_cache_attributes(cpu);
        break;
    }
    return notifier_from_errno(rc);
}

struct notifier_block cacheinfo_nb = {.notifier_call = cacheinfo_cpu_callback};

}  // namespace

extern "C" {

// The processor support reports no cache leaves in this system.
__weak int init_cache_level(unsigned int cpu) { return -ENOENT; }
__weak int populate_cache_leaves(unsigned int cpu) { return -ENOENT; }
__weak const struct attribute_group *cache_get_priv_group(struct cacheinfo *this_leaf) { return nullptr; }

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu) { return ci_cacheinfo(cpu); }

void free_cache_attributes(unsigned int cpu)
{
    struct cpu_cacheinfo *ci = ci_cacheinfo(cpu);
    if (!ci->info_list)
        return;
    cache_shared_cpu_map_remove(cpu);
    kfree(ci->info_list);
    ci->info_list = nullptr;
}

int detect_cache_attributes(unsigned int cpu)
{
    struct cpu_cacheinfo *ci = ci_cacheinfo(cpu);
    if (init_cache_level(cpu) || !ci->num_leaves)
        return -ENOENT;
    ci->info_list = static_cast<struct cacheinfo *>(kcalloc(ci->num_leaves, sizeof(struct cacheinfo), GFP_KERNEL));
    if (!ci->info_list)
        return -ENOMEM;
    int ret = populate_cache_leaves(cpu);
    if (ret) {
        kfree(ci->info_list);
        ci->info_list = nullptr;
        return ret;
    }
    cache_shared_cpu_map_setup(cpu);
    return 0;
}

void cpu_cache_sysfs_exit(unsigned int cpu)
{
    struct cpu_cacheinfo *ci = ci_cacheinfo(cpu);
    struct device **index = per_cpu(ci_index_dev, cpu);
    if (index) {
        for (unsigned i = 0; i < ci->num_leaves; i++)
            if (index[i])
                device_unregister(index[i]);
        kfree(index);
        per_cpu(ci_index_dev, cpu) = nullptr;
    }
    if (per_cpu(ci_cache_dev, cpu))
        device_unregister(per_cpu(ci_cache_dev, cpu));
    per_cpu(ci_cache_dev, cpu) = nullptr;
}

int cache_add_dev(unsigned int cpu)
{
    struct cpu_cacheinfo *ci = ci_cacheinfo(cpu);
    struct device *cache_dev = cpu_device_create(get_cpu_device(cpu), nullptr, nullptr, "cache");
    if (IS_ERR(cache_dev))
        return (int)PTR_ERR(cache_dev);
    per_cpu(ci_cache_dev, cpu) = cache_dev;
    auto **index = static_cast<struct device **>(kcalloc(ci->num_leaves, sizeof(struct device *), GFP_KERNEL));
    if (!index) {
        cpu_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    per_cpu(ci_index_dev, cpu) = index;
    for (unsigned i = 0; i < ci->num_leaves; i++) {
        struct cacheinfo *this_leaf = ci->info_list + i;
        if (this_leaf->disable_sysfs)
            continue;
        struct device *ci_dev =
            cpu_device_create(cache_dev, this_leaf, cache_get_attribute_groups(this_leaf), "index%1u", i);
        if (IS_ERR(ci_dev)) {
            cpu_cache_sysfs_exit(cpu);
            return (int)PTR_ERR(ci_dev);
        }
        index[i] = ci_dev;
    }
    cpumask_set_cpu(cpu, &cache_dev_map);
    return 0;
}

static int __init cacheinfo_sysfs_init(void)
{
    int cpu, rc = 0;
    cpu_maps_update_begin();
    for_each_online_cpu(cpu) {
        rc = detect_cache_attributes(cpu);
        if (rc)
            goto out;
        rc = cache_add_dev(cpu);
        if (rc) {
            free_cache_attributes(cpu);
            pr_err("error populating cacheinfo..cpu%d\n", cpu);
            goto out;
        }
    }
    __register_cpu_notifier(&cacheinfo_nb);
out:
    cpu_maps_update_done();
    return rc;
}
device_initcall(cacheinfo_sysfs_init);

}  // extern "C"
