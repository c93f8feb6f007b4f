// Attribute containers: for every device a container's match accepts, a
// companion class device named like it carrying the container's attributes;
// and the transport classes whose hooks run over those companions.
#include "base.h"
#include <vexlo/attribute_container.h>
#include <vexlo/slab.h>

namespace {

struct internal_container {
    struct klist_node node;
    struct attribute_container *cont;
    struct device classdev;
};

LIST_HEAD(attribute_container_list);
DEFINE_MUTEX(attribute_container_mutex);  // guards attribute_container_list

void internal_container_klist_get(struct klist_node *n)
{
    get_device(&container_of(n, struct internal_container, node)->classdev);
}

void internal_container_klist_put(struct klist_node *n)
{
    put_device(&container_of(n, struct internal_container, node)->classdev);
}

void attribute_container_release(struct device *classdev)
{
    struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
    struct device *dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

bool has_classdevs(struct attribute_container *cont) { return !(cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS); }

// Walks the companions of one container whose parent is the device.
template <typename Fn>
void for_each_companion(struct attribute_container *cont, struct device *dev, Fn fn)
{
    struct klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    struct klist_node *n;
    while ((n = klist_next(&iter))) {
        struct internal_container *ic = container_of(n, struct internal_container, node);
        if (dev == ic->classdev.parent)
            fn(ic);
    }
    klist_iter_exit(&iter);
}

// Transport classes.
int anon_transport_dummy_function(struct transport_container *tc, struct device *dev, struct device *cdev)
{
    return 0;
}

struct transport_class *class_to_transport_class(struct class_ *cls) { return container_of(cls, struct transport_class, class_); }
struct transport_container *attribute_container_to_transport_container(struct attribute_container *ac)
{
    return container_of(ac, struct transport_container, ac);
}

int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    if (tclass->setup)
        tclass->setup(tcont, dev, classdev);
    return 0;
}

int transport_add_class_device(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    if (!classdev)
        return 0;  // a container without class devices has nothing to add
    int error = attribute_container_add_class_device(classdev);
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    if (!error && tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

int transport_configure(struct attribute_container *cont, struct device *dev, struct device *cdev)
{
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    if (tclass->configure)
        tclass->configure(tcont, dev, cdev);
    return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    if (tclass->remove != anon_transport_dummy_function) {
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

void transport_destroy_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    if (tclass->remove != anon_transport_dummy_function)
        put_device(classdev);
}

}  // namespace

extern "C" {

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
    return container_of(classdev, struct internal_container, classdev)->cont;
}

int attribute_container_register(struct attribute_container *cont)
{
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_lock(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    mutex_unlock(&attribute_container_mutex);
    return 0;
}

int attribute_container_unregister(struct attribute_container *cont)
{
    int retval = -EBUSY;
    mutex_lock(&attribute_container_mutex);
    spin_lock(&cont->containers.k_lock);
    if (list_empty(&cont->containers.k_list)) {
        retval = 0;
        list_del(&cont->node);
    }
    spin_unlock(&cont->containers.k_lock);
    mutex_unlock(&attribute_container_mutex);
    return retval;
}

void attribute_container_add_device(struct device *dev,
                                    int (*fn)(struct attribute_container *, struct device *, struct device *))
{
    mutex_lock(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!has_classdevs(cont) || !cont->match(cont, dev))
            continue;
        auto *ic = static_cast<struct internal_container *>(kzalloc(sizeof(struct internal_container), GFP_KERNEL));
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        cont->class_->dev_release = attribute_container_release;
        (void)dev_set_name(&ic->classdev, "%s", dev_name(dev));
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(struct device *dev,
                                       void (*fn)(struct attribute_container *, struct device *, struct device *))
{
    mutex_lock(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!has_classdevs(cont) || !cont->match(cont, dev))
            continue;
        for_each_companion(cont, dev, [&](struct internal_container *ic) {
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        });
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(struct device *dev,
                                        int (*fn)(struct attribute_container *, struct device *, struct device *))
{
    mutex_lock(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;
        if (!has_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        for_each_companion(cont, dev, [&](struct internal_container *ic) { fn(cont, dev, &ic->classdev); });
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
    mutex_lock(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node)
        if (cont->match(cont, dev))
            fn(cont, dev);
    mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    struct device_attribute **attrs = cont->attrs;
    if (!attrs && !cont->grp)
        return 0;
    if (cont->grp) {
        BUG_ON(attrs);  // a container has a group or an array, never both
        return sysfs_create_group(&classdev->kobj, cont->grp);
    }
    for (int i = 0; attrs[i]; i++) {
        int error = device_create_file(classdev, attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
                                                 struct device *classdev)
{
    return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    struct device_attribute **attrs = cont->attrs;
    if (!attrs && !cont->grp)
        return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (int i = 0; attrs[i]; i++)
        device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
    struct device *cdev = nullptr;
    struct klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    struct klist_node *n;
    while ((n = klist_next(&iter))) {
        struct internal_container *ic = container_of(n, struct internal_container, node);
        if (ic->classdev.parent == dev) {
            cdev = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return cdev;
}

int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->class_); }
void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->class_); }

int anon_transport_class_register(struct anon_transport_class *atc)
{
    atc->container.class_ = &atc->tclass.class_;
    atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
    if (unlikely(attribute_container_unregister(&atc->container)))
        BUG();
}

void transport_setup_device(struct device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }
void transport_add_device(struct device *dev) { attribute_container_device_trigger(dev, transport_add_class_device); }
void transport_configure_device(struct device *dev) { attribute_container_device_trigger(dev, transport_configure); }
void transport_remove_device(struct device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }
void transport_destroy_device(struct device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }

}  // extern "C"
