/* Processor devices on the "cpu" subsystem, their topology and cache leaves. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/device.h>

struct cpu {
    int node_id;
    int hotpluggable;
    struct device dev;
};

enum cache_type {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

#define CACHE_WRITE_THROUGH 0x01
#define CACHE_WRITE_BACK 0x02
#define CACHE_READ_ALLOCATE 0x04
#define CACHE_WRITE_ALLOCATE 0x08

struct device_node;

struct cacheinfo {
    enum cache_type type;
    unsigned int level;
    unsigned int coherency_line_size;
    unsigned int number_of_sets;
    unsigned int ways_of_associativity;
    unsigned int physical_line_partition;
    unsigned int size;
    struct cpumask shared_cpu_map;
    unsigned int attributes;
    struct device_node *of_node;
    bool disable_sysfs;
    void *priv;
};

struct cpu_cacheinfo {
    struct cacheinfo *info_list;
    unsigned int num_levels;
    unsigned int num_leaves;
};

__BEGIN_C
extern struct bus_type cpu_subsys;
/* Processors the architecture counts beyond the processor ids (0: none). */
extern int total_cpus;
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
struct device *get_cpu_device(unsigned cpu);
bool cpu_is_hotpluggable(unsigned cpu);
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
                                 const char *fmt, ...) __printf(4, 5);
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
/* The processor support's cache reports; both report none by default. */
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
const struct attribute_group *cache_get_priv_group(struct cacheinfo *this_leaf);
int detect_cache_attributes(unsigned int cpu);
void free_cache_attributes(unsigned int cpu);
int cache_add_dev(unsigned int cpu);
void cpu_cache_sysfs_exit(unsigned int cpu);
__END_C
