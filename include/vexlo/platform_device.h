/* Platform devices: the chip's own blocks declared by the board with fixed
 * register windows and interrupt numbers, and their drivers. */
#pragma once

#include <vexlo/device.h>

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)
#define PLATFORM_NAME_SIZE 20

struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;
};
static_assert(sizeof(struct platform_device_id) == 24);

struct mfd_cell;

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    struct device dev;
    u32 num_resources;
    struct resource *resource;
    const struct platform_device_id *id_entry;
    char *driver_override;
    struct mfd_cell *mfd_cell;
};

struct platform_device_info {
    struct device *parent;
    struct fwnode_handle *fwnode;
    const char *name;
    int id;
    const struct resource *res;
    unsigned int num_res;
    const void *data;
    size_t size_data;
    u64 dma_mask;
};

struct platform_driver {
    int (*probe)(struct platform_device *);
    int (*remove)(struct platform_device *);
    void (*shutdown)(struct platform_device *);
    int (*suspend)(struct platform_device *, pm_message_t state);
    int (*resume)(struct platform_device *);
    struct device_driver driver;
    const struct platform_device_id *id_table;
    bool prevent_deferred_probe;
};

__BEGIN_C
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int __platform_driver_probe(struct platform_driver *driver, int (*probe)(struct platform_device *),
                            struct module *module);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
                                                 int (*probe)(struct platform_device *),
                                                 struct resource *res, unsigned int n_res,
                                                 const void *data, size_t size, struct module *module);
void arch_setup_pdev_archdata(struct platform_device *pdev);
__END_C

#define platform_driver_register(drv) __platform_driver_register((drv), nullptr)
#define platform_driver_probe(drv, probe) __platform_driver_probe((drv), (probe), nullptr)

static inline struct platform_device *to_platform_device(struct device *dev)
{
    return container_of(dev, struct platform_device, dev);
}
static inline struct platform_driver *to_platform_driver(struct device_driver *drv)
{
    return container_of(drv, struct platform_driver, driver);
}
static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
    return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
    dev_set_drvdata(&pdev->dev, data);
}

/* An early platform driver: probed before the driver model is up, chosen by
 * the early boot option named by its class string. */
#define EARLY_PLATFORM_ID_UNSET -2
#define EARLY_PLATFORM_ID_ERROR -3

struct early_platform_driver {
    const char *class_str;
    struct platform_driver *pdrv;
    struct list_head list;
    int requested_id;
    char *buffer;
    int bufsize;
};

__BEGIN_C
int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(struct platform_device **devs, int num);
void early_platform_driver_register_all(char *class_str);
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);
__END_C
