/* Block translations: MTD devices presented as block devices, one disk per
 * MTD device and translation. */
#pragma once

#include <vexlo/blkdev.h>
#include <vexlo/kref.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/spinlock.h>
#include <vexlo/workqueue.h>

struct mtd_device;
struct mtd_blktrans_ops;
struct attribute_group;
struct module;

struct mtd_blktrans_dev {
    struct mtd_blktrans_ops *tr;
    struct list_head list;  // in tr->devs, sorted by devnum
    struct mtd_device *mtd;  // none once the MTD device went while the disk lives on
    struct mutex lock;       // serialises the translation's operations on this device
    int devnum;
    bool bg_stop;
    u32 size;  // blocks of tr->blksize
    int readonly;
    int open;
    struct kref ref;
    struct gendisk *disk;
    struct attribute_group *disk_attributes;
    struct workqueue_struct *wq;
    struct work_struct work;
    struct request_queue *rq;
    spinlock_t queue_lock;
    void *priv;
    fmode_t file_mode;
};

struct mtd_blktrans_ops {
    const char *name;
    int major;
    int part_bits;
    int blksize;
    int blkshift;
    int (*readsect)(struct mtd_blktrans_dev *dev, unsigned long block, char *buffer);
    int (*writesect)(struct mtd_blktrans_dev *dev, unsigned long block, char *buffer);
    int (*discard)(struct mtd_blktrans_dev *dev, unsigned long block, unsigned nr_blocks);
    void (*background)(struct mtd_blktrans_dev *dev);
    int (*getgeo)(struct mtd_blktrans_dev *dev, struct hd_geometry *geo);
    int (*flush)(struct mtd_blktrans_dev *dev);
    int (*open)(struct mtd_blktrans_dev *dev);
    void (*release)(struct mtd_blktrans_dev *dev);
    void (*add_mtd)(struct mtd_blktrans_ops *tr, struct mtd_device *mtd);
    void (*remove_dev)(struct mtd_blktrans_dev *dev);
    struct list_head devs;
    struct list_head list;  // in blktrans_majors, under mtd_table_mutex
    struct module *owner;
};

__BEGIN_C
[[nodiscard]] int register_mtd_blktrans(struct mtd_blktrans_ops *tr);
int deregister_mtd_blktrans(struct mtd_blktrans_ops *tr);
[[nodiscard]] int add_mtd_blktrans_dev(struct mtd_blktrans_dev *dev);
int del_mtd_blktrans_dev(struct mtd_blktrans_dev *dev);
int mtd_blktrans_cease_background(struct mtd_blktrans_dev *dev);
__END_C
