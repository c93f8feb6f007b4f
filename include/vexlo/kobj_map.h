/* The map from device numbers to the objects that serve them. */
#pragma once

#include <vexlo/kdev_t.h>
#include <vexlo/kobject.h>
#include <vexlo/mutex.h>

typedef struct kobject *kobj_probe_t(dev_t, int *, void *);
struct kobj_map;
struct module;

__BEGIN_C
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
             kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
__END_C
