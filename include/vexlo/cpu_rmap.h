/* Reverse CPU maps: for each processor, the nearest of a set of objects
 * (typically interrupt queues) and its distance. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/gfp.h>
#include <vexlo/kref.h>
#include <vexlo/types.h>

struct cpu_rmap {
    struct kref refcount;
    u16 size;  /* capacity */
    u16 used;  /* objects added */
    void **obj; /* after near[] in the same allocation */
    struct {
        u16 index;
        u16 dist;
    } near[0];
};

#define CPU_RMAP_DIST_INF 0xffff

struct irq_affinity_notify;

__BEGIN_C
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
__END_C

static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->near[cpu].index;
}

static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->obj[rmap->near[cpu].index];
}

static inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
    return alloc_cpu_rmap(size, GFP_KERNEL);
}
