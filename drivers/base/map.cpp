// The device-number map: ranges of numbers registered by drivers, looked up
// narrowest first, with a fallback probe for numbers nobody claimed.
#include "base.h"
#include <vexlo/kobj_map.h>
#include <vexlo/module.h>
#include <vexlo/slab.h>

struct kobj_map {
    struct probe {
        struct probe *next;
        dev_t dev;
        unsigned long range;
        struct module *owner;
        kobj_probe_t *get;
        int (*lock)(dev_t, void *);
        void *data;
    } *probes[255];
    struct mutex *lock;
};

extern "C" {

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
             kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data)
{
    unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    unsigned index = MAJOR(dev);
    struct kobj_map::probe *p;
    if (n > 255)
        n = 255;
    p = static_cast<struct kobj_map::probe *>(kmalloc(sizeof(struct kobj_map::probe) * n, GFP_KERNEL));
    if (p == nullptr)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++) {
        p[i].owner = module;
        p[i].get = probe;
        p[i].lock = lock;
        p[i].dev = dev;
        p[i].range = range;
        p[i].data = data;
    }
    mutex_lock(domain->lock);
    for (unsigned i = 0; i < n; i++, index++) {
        struct kobj_map::probe **s = &domain->probes[index % 255];
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_unlock(domain->lock);
    return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    unsigned index = MAJOR(dev);
    struct kobj_map::probe *found = nullptr;
    if (n > 255)
        n = 255;
    mutex_lock(domain->lock);
    for (unsigned i = 0; i < n; i++, index++) {
        for (struct kobj_map::probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
            struct kobj_map::probe *p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    struct kobject *kobj;
    struct kobj_map::probe *p;
    unsigned long best = ~0ul;
retry:
    mutex_lock(domain->lock);
    for (p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
        struct kobject *(*probe)(dev_t, int *, void *);
        struct module *owner;
        void *data;
        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        if (p->range - 1 >= best)
            break;
        // An owner on its way out serves nothing.
        if (!try_module_get(p->owner))
            continue;
        owner = p->owner;
        data = p->data;
        probe = p->get;
        best = p->range - 1;
        *index = dev - p->dev;
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        mutex_unlock(domain->lock);
        kobj = probe(dev, index, data);
        // The object found holds its own reference to its module.
        module_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
    auto *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
    auto *base = static_cast<struct kobj_map::probe *>(kzalloc(sizeof(struct kobj_map::probe), GFP_KERNEL));
    if ((p == nullptr) || (base == nullptr)) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0ul;
    base->get = base_probe;
    for (int i = 0; i < 255; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}

}  // extern "C"
