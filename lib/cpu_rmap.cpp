// Reverse CPU maps and their interrupt-affinity glue.
#include <vexlo/bug.h>
#include <vexlo/cpu_rmap.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>

namespace {

void cpu_rmap_release(struct kref *ref)
{
    struct cpu_rmap *rmap = container_of(ref, struct cpu_rmap, refcount);
    kfree(rmap);
}

void cpu_rmap_get(struct cpu_rmap *rmap) { kref_get(&rmap->refcount); }

// Copies the nearest object of a neighbour no farther than dist.
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask,
                         unsigned int dist)
{
    int neigh;
    for_each_cpu(neigh, mask) {
        if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
            rmap->near[cpu].index = rmap->near[neigh].index;
            rmap->near[cpu].dist = (u16)dist;
            return true;
        }
    }
    return false;
}

struct irq_glue {
    struct irq_affinity_notify notify;
    struct cpu_rmap *rmap;
    u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
    struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
    int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
    if (rc)
        pr_warning("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(struct kref *ref)
{
    struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);
    cpu_rmap_put(glue->rmap);
    kfree(glue);
}

}  // namespace

extern "C" {

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
    if (size > 0xffff)
        return nullptr;
    // The object array follows near[] in the same block.
    unsigned int obj_offset = (unsigned int)(sizeof(struct cpu_rmap) +
                                             nr_cpu_ids * sizeof(((struct cpu_rmap *)nullptr)->near[0]));
    obj_offset = ALIGN(obj_offset, sizeof(void *));
    struct cpu_rmap *rmap =
        (struct cpu_rmap *)kzalloc(obj_offset + size * sizeof(rmap->obj[0]), flags);
    if (!rmap)
        return nullptr;
    kref_init(&rmap->refcount);
    rmap->obj = (void **)((char *)rmap + obj_offset);
    // Every processor has some object, even one that comes online later.
    int cpu;
    for_each_possible_cpu(cpu) {
        rmap->near[cpu].index = (u16)(cpu % size);
        rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
    }
    rmap->size = (u16)size;
    return rmap;
}

int cpu_rmap_put(struct cpu_rmap *rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
    u16 index;
    BUG_ON(rmap->used >= rmap->size);
    index = rmap->used++;
    rmap->obj[index] = obj;
    return index;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
    struct cpumask update_mask;
    cpumask_clear(&update_mask);
    int cpu;

    // Forget the processors whose nearest object was this one.
    for_each_online_cpu(cpu) {
        if (rmap->near[cpu].index == index) {
            rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
            cpumask_set_cpu((unsigned int)cpu, &update_mask);
        }
    }
    // The object's own processors, and their node to update.
    for_each_cpu(cpu, affinity) {
        rmap->near[cpu].index = index;
        rmap->near[cpu].dist = 0;
        cpumask_or(&update_mask, &update_mask, cpumask_of_node(cpu));
    }
    for_each_cpu(cpu, &update_mask) {
        if (cpu_rmap_copy_neigh(rmap, (unsigned int)cpu, topology_thread_cpumask(cpu), 1))
            continue;
        if (cpu_rmap_copy_neigh(rmap, (unsigned int)cpu, topology_core_cpumask(cpu), 2))
            continue;
        if (cpu_rmap_copy_neigh(rmap, (unsigned int)cpu, cpumask_of_node(cpu), 3))
            continue;
    }
    return 0;
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
    if (!rmap)
        return;
    for (u16 index = 0; index < rmap->used; index++) {
        struct irq_glue *glue = (struct irq_glue *)rmap->obj[index];
        if (glue) // a slot given back by a failed add stays empty
            irq_set_affinity_notifier(glue->notify.irq, nullptr);
    }
    cpu_rmap_put(rmap);
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
    struct irq_glue *glue = (struct irq_glue *)kzalloc(sizeof(*glue), GFP_KERNEL);
    if (!glue)
        return -ENOMEM;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->rmap = rmap;
    cpu_rmap_get(rmap);
    glue->index = (u16)cpu_rmap_add(rmap, glue);
    int rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
    if (rc) {
        // Give the slot back so that nothing later reads the freed glue:
        // the last index is released, any other left empty.
        rmap->obj[glue->index] = nullptr;
        if (glue->index + 1 == rmap->used)
            rmap->used--;
        cpu_rmap_put(glue->rmap);
        kfree(glue);
    }
    return rc;
}

}  // extern "C"
