/* Attribute containers: companion class devices that carry extra
 * attributes for the devices of another subsystem, and the transport
 * classes built on them. */
#pragma once

#include <vexlo/device.h>
#include <vexlo/klist.h>
#include <vexlo/list.h>

#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

struct attribute_container {
    struct list_head node;
    struct klist containers;
    struct class_ *class_;
    const struct attribute_group *grp;
    struct device_attribute **attrs;
    int (*match)(struct attribute_container *cont, struct device *dev);
    unsigned long flags;
};

struct transport_container {
    struct attribute_container ac;
    const struct attribute_group *statistics;
};

struct transport_class {
    struct class_ class_;
    int (*setup)(struct transport_container *tc, struct device *dev, struct device *cdev);
    int (*configure)(struct transport_container *tc, struct device *dev, struct device *cdev);
    int (*remove)(struct transport_container *tc, struct device *dev, struct device *cdev);
};

struct anon_transport_class {
    struct transport_class tclass;
    struct attribute_container container;
};

__BEGIN_C
int attribute_container_register(struct attribute_container *cont);
int attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev,
                                    int (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_remove_device(struct device *dev,
                                       void (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_device_trigger(struct device *dev,
                                        int (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
                                                 struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);

int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
void transport_setup_device(struct device *dev);
void transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
__END_C
