// Disks: the block majors, the registry of whole disks and their
// partition tables, device numbers, /proc/partitions and /proc/diskstats,
// the disks' sysfs attributes and I/O accounting.
#include <vexlo/blkdev.h>
#include <vexlo/bug.h>
#include <vexlo/ctype.h>
#include <vexlo/random.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kobj_map.h>
#include <vexlo/module.h>
#include <vexlo/pm.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>
#include "blk.h"

extern "C" {

static DEFINE_MUTEX(block_class_lock);
struct kobject *block_depr;

// Extended minors of major 259, under ext_devt_lock.
static DEFINE_SPINLOCK(ext_devt_lock);
static DEFINE_IDR(ext_devt_idr);

static struct kobj_map *bdev_map;

#define BLKDEV_MAJOR_HASH_SIZE 255
static struct blk_major_name {
    struct blk_major_name *next;
    int major;
    char name[16];
} *major_names[BLKDEV_MAJOR_HASH_SIZE];

static inline int major_to_index(unsigned major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

void blkdev_show(struct seq_file *seqf, long offset)
{
    if (offset < BLKDEV_MAJOR_HASH_SIZE) {
        mutex_lock(&block_class_lock);
        for (struct blk_major_name *dp = major_names[offset]; dp; dp = dp->next)
            seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
        mutex_unlock(&block_class_lock);
    }
}

int register_blkdev(unsigned int major, const char *name)
{
    struct blk_major_name **n, *p;
    int index, ret = 0;
    mutex_lock(&block_class_lock);
    if (major == 0) {
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
            if (major_names[index] == nullptr)
                break;
        if (index == 0) {
            printk("register_blkdev: failed to get major for %s\n", name);
            ret = -EBUSY;
            goto out;
        }
        major = index;
        ret = major;
    }
    p = (struct blk_major_name *)kmalloc(sizeof(struct blk_major_name), GFP_KERNEL);
    if (!p) {
        ret = -ENOMEM;
        goto out;
    }
    p->major = major;
    strlcpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    index = major_to_index(major);
    for (n = &major_names[index]; *n; n = &(*n)->next)
        if ((*n)->major == (int)major)
            break;
    if (!*n) {
        *n = p;
    } else {
        printk("register_blkdev: cannot get major %d for %s\n", major, name);
        kfree(p);
        ret = -EBUSY;
    }
out:
    mutex_unlock(&block_class_lock);
    return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
    struct blk_major_name **n, *p = nullptr;
    mutex_lock(&block_class_lock);
    for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
        if ((*n)->major == (int)major)
            break;
    if (!*n || strcmp((*n)->name, name)) {
        WARN_ON(1);
    } else {
        p = *n;
        *n = p->next;
    }
    mutex_unlock(&block_class_lock);
    kfree(p);
}

/* ---- partition table access ---- */

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
    struct hd_struct *part = nullptr;
    if (unlikely(partno < 0))
        return nullptr;
    rcu_read_lock();
    struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
    if (likely(partno < ptbl->len)) {
        part = rcu_dereference(ptbl->part[partno]);
        if (part)
            get_device(part_to_dev(part));
    }
    rcu_read_unlock();
    return part;
}

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags)
{
    rcu_read_lock();
    struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
    piter->disk = disk;
    piter->part = nullptr;
    if (flags & DISK_PITER_REVERSE)
        piter->idx = ptbl->len - 1;
    else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
        piter->idx = 0;
    else
        piter->idx = 1;
    piter->flags = flags;
    rcu_read_unlock();
}

struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter)
{
    disk_put_part(piter->part);
    piter->part = nullptr;
    rcu_read_lock();
    struct disk_part_tbl *ptbl = rcu_dereference(piter->disk->part_tbl);
    int inc, end;
    if (piter->flags & DISK_PITER_REVERSE) {
        inc = -1;
        end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
    } else {
        inc = 1;
        end = ptbl->len;
    }
    for (; piter->idx != end; piter->idx += inc) {
        struct hd_struct *part = rcu_dereference(ptbl->part[piter->idx]);
        if (!part)
            continue;
        if (!part_nr_sects_read(part) && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
            !(piter->flags & DISK_PITER_INCL_EMPTY_PART0 && piter->idx == 0))
            continue;
        get_device(part_to_dev(part));
        piter->part = part;
        piter->idx += inc;
        break;
    }
    rcu_read_unlock();
    return piter->part;
}

void disk_part_iter_exit(struct disk_part_iter *piter)
{
    disk_put_part(piter->part);
    piter->part = nullptr;
}

static inline int sector_in_part(struct hd_struct *part, sector_t sector)
{
    return part->start_sect <= sector && sector < part->start_sect + part_nr_sects_read(part);
}

struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector)
{
    struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
    struct hd_struct *part = rcu_dereference(ptbl->last_lookup);
    if (part && sector_in_part(part, sector))
        return part;
    for (int i = 1; i < ptbl->len; i++) {
        part = rcu_dereference(ptbl->part[i]);
        if (part && sector_in_part(part, sector)) {
            rcu_assign_pointer(ptbl->last_lookup, part);
            return part;
        }
    }
    return &disk->part0;
}

static void disk_free_ptbl_rcu_cb(struct rcu_head *head)
{
    kfree(container_of(head, struct disk_part_tbl, rcu_head));
}

static void disk_replace_part_tbl(struct gendisk *disk, struct disk_part_tbl *new_ptbl)
{
    struct disk_part_tbl *old_ptbl = disk->part_tbl;
    rcu_assign_pointer(disk->part_tbl, new_ptbl);
    if (old_ptbl) {
        rcu_assign_pointer(old_ptbl->last_lookup, nullptr);
        call_rcu(&old_ptbl->rcu_head, disk_free_ptbl_rcu_cb);
    }
}

int disk_expand_part_tbl(struct gendisk *disk, int partno)
{
    struct disk_part_tbl *old_ptbl = disk->part_tbl;
    int target = partno + 1;
    if (target < 0)
        return -EINVAL;
    if (disk_max_parts(disk) && target > disk_max_parts(disk))
        return -EINVAL;
    if (target <= old_ptbl->len)
        return 0;
    size_t size = sizeof(*old_ptbl) + target * sizeof(old_ptbl->part[0]);
    struct disk_part_tbl *new_ptbl = (struct disk_part_tbl *)kzalloc(size, GFP_KERNEL);
    if (!new_ptbl)
        return -ENOMEM;
    new_ptbl->len = target;
    for (int i = 0; i < old_ptbl->len; i++)
        rcu_assign_pointer(new_ptbl->part[i], old_ptbl->part[i]);
    disk_replace_part_tbl(disk, new_ptbl);
    return 0;
}

/* ---- device numbers ---- */

int blk_alloc_devt(struct hd_struct *part, dev_t *devt)
{
    struct gendisk *disk = part_to_disk(part);
    if (part->partno < disk->minors) {
        *devt = MKDEV(disk->major, disk->first_minor + part->partno);
        return 0;
    }
    idr_preload(GFP_KERNEL);
    spin_lock_bh(&ext_devt_lock);
    int idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT);
    spin_unlock_bh(&ext_devt_lock);
    idr_preload_end();
    if (idx < 0)
        return idx == -ENOSPC ? -EBUSY : idx;
    *devt = MKDEV(BLOCK_EXT_MAJOR, idx);
    return 0;
}

void blk_free_devt(dev_t devt)
{
    if (devt == MKDEV(0, 0))
        return;
    if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
        spin_lock_bh(&ext_devt_lock);
        idr_remove(&ext_devt_idr, MINOR(devt));
        spin_unlock_bh(&ext_devt_lock);
    }
}

void blk_register_region(dev_t devt, unsigned long range, struct module *module,
                         struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data)
{
    kobj_map(bdev_map, devt, range, module, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range) { kobj_unmap(bdev_map, devt, range); }

static struct kobject *exact_match(dev_t devt, int *partno, void *data)
{
    struct gendisk *p = (struct gendisk *)data;
    return &disk_to_dev(p)->kobj;
}

static int exact_lock(dev_t devt, void *data)
{
    struct gendisk *p = (struct gendisk *)data;
    if (!get_disk(p))
        return -1;
    return 0;
}

static void register_disk(struct gendisk *disk)
{
    struct device *ddev = disk_to_dev(disk);
    struct disk_part_iter piter;
    struct hd_struct *part;
    ddev->parent = disk->driverfs_dev;
    dev_set_name(ddev, "%s", disk->disk_name);
    // The disk is announced below, after its partitions are read.
    ddev->kobj.uevent_suppress = 1;
    if (device_add(ddev))
        return;
    if (!sysfs_deprecated) {
        int err = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
        if (err) {
            device_del(ddev);
            return;
        }
    }
    // Writeback to this disk may be what frees memory: its device's
    // allocations must not wait on I/O.
    pm_runtime_set_memalloc_noio(ddev, true);
    disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
    if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
        struct block_device *bdev = bdget_disk(disk, 0);
        if (bdev) {
            bdev->bd_invalidated = 1;
            int err = blkdev_get(bdev, FMODE_READ, nullptr);
            if (err >= 0)
                blkdev_put(bdev, FMODE_READ);
        }
    }
    ddev->kobj.uevent_suppress = 0;
    kobject_uevent(&ddev->kobj, KOBJ_ADD);
    disk_part_iter_init(&piter, disk, 0);
    while ((part = disk_part_iter_next(&piter)))
        kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
    disk_part_iter_exit(&piter);
}

void add_disk(struct gendisk *disk)
{
    dev_t devt;
    WARN_ON(disk->minors && !(disk->major || disk->first_minor));
    WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));
    disk->flags |= GENHD_FL_UP;
    int retval = blk_alloc_devt(&disk->part0, &devt);
    if (retval) {
        WARN_ON(1);
        return;
    }
    disk_to_dev(disk)->devt = devt;
    disk->major = MAJOR(devt);
    disk->first_minor = MINOR(devt);
    struct backing_dev_info *bdi = &disk->queue->backing_dev_info;
    disk_alloc_events(disk);
    bdi_register_dev(bdi, disk_devt(disk));
    blk_register_region(disk_devt(disk), disk->minors, nullptr, exact_match, exact_lock, disk);
    register_disk(disk);
    blk_register_queue(disk);
    WARN_ON_ONCE(!blk_get_queue(disk->queue));
    if (bdi->dev) {
        retval = sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->dev->kobj, "bdi");
        if (WARN_ON(retval))
            return;
    }
    disk_add_events(disk);
}

void del_gendisk(struct gendisk *disk)
{
    struct disk_part_iter piter;
    struct hd_struct *part;
    disk_del_events(disk);
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
    while ((part = disk_part_iter_next(&piter))) {
        invalidate_partition(disk, part->partno);
        delete_partition(disk, part->partno);
    }
    disk_part_iter_exit(&piter);
    invalidate_partition(disk, 0);
    set_capacity(disk, 0);
    disk->flags &= ~GENHD_FL_UP;
    sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
    blk_unregister_queue(disk);
    blk_unregister_region(disk_devt(disk), disk->minors);
    memset(&disk->part0.dkstats, 0, sizeof(disk->part0.dkstats));
    disk->part0.stamp = 0;
    kobject_put(disk->part0.holder_dir);
    kobject_put(disk->slave_dir);
    disk->driverfs_dev = nullptr;
    if (!sysfs_deprecated)
        sysfs_remove_link(block_depr, disk->disk_name);
    pm_runtime_set_memalloc_noio(disk_to_dev(disk), false);
    device_del(disk_to_dev(disk));
}

struct gendisk *get_gendisk(dev_t devt, int *partno)
{
    struct gendisk *disk = nullptr;
    if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
        struct kobject *kobj = kobj_lookup(bdev_map, devt, partno);
        if (kobj)
            disk = dev_to_disk(kobj_to_dev(kobj));
    } else {
        spin_lock_bh(&ext_devt_lock);
        struct hd_struct *part = (struct hd_struct *)idr_find(&ext_devt_idr, MINOR(devt));
        if (part && get_disk(part_to_disk(part))) {
            *partno = part->partno;
            disk = part_to_disk(part);
        }
        spin_unlock_bh(&ext_devt_lock);
    }
    return disk;
}

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
    struct block_device *bdev = nullptr;
    struct hd_struct *part = disk_get_part(disk, partno);
    if (part)
        bdev = bdget(part_devt(part));
    disk_put_part(part);
    return bdev;
}

void printk_all_partitions(void)
{
    struct class_dev_iter iter;
    struct device *dev;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        struct gendisk *disk = dev_to_disk(dev);
        struct disk_part_iter piter;
        struct hd_struct *part;
        char name_buf[DISK_NAME_LEN];
        char devt_buf[32];
        if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
            continue;
        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
        while ((part = disk_part_iter_next(&piter))) {
            bool is_part0 = part == &disk->part0;
            dev_t d = part_devt(part);
            if (MAJOR(d) <= 0xff && MINOR(d) <= 0xff)
                snprintf(devt_buf, sizeof(devt_buf), "%02x%02x", MAJOR(d), MINOR(d));
            else
                snprintf(devt_buf, sizeof(devt_buf), "%03x:%05x", MAJOR(d), MINOR(d));
            printk("%s%-9s %10llu %s %s", is_part0 ? "" : "  ", devt_buf,
                   (unsigned long long)part_nr_sects_read(part) >> 1, disk_name(disk, part->partno, name_buf),
                   part->info ? part->info->uuid : "");
            if (is_part0) {
                if (disk->driverfs_dev != nullptr && disk->driverfs_dev->driver != nullptr)
                    printk(" driver: %s\n", disk->driverfs_dev->driver->name);
                else
                    printk(" (driver?)\n");
            } else {
                printk("\n");
            }
        }
        disk_part_iter_exit(&piter);
    }
    class_dev_iter_exit(&iter);
}

/* ---- /proc/partitions and /proc/diskstats ---- */

static void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
    struct class_dev_iter *iter = (struct class_dev_iter *)kzalloc(sizeof(*iter), GFP_KERNEL);
    if (!iter)
        return ERR_PTR(-ENOMEM);
    seqf->private_ = iter;
    class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
    struct device *dev;
    loff_t skip = *pos;
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

static void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos)
{
    (*pos)++;
    struct device *dev = class_dev_iter_next((struct class_dev_iter *)seqf->private_);
    return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seqf_stop(struct seq_file *seqf, void *v)
{
    struct class_dev_iter *iter = (struct class_dev_iter *)seqf->private_;
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        seqf->private_ = nullptr;
    }
}

static void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
    void *p = disk_seqf_start(seqf, pos);
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(seqf, "major minor  #blocks  name\n\n");
    return p;
}

static int show_partition(struct seq_file *seqf, void *v)
{
    struct gendisk *sgp = (struct gendisk *)v;
    struct disk_part_iter piter;
    struct hd_struct *part;
    char buf[DISK_NAME_LEN];
    if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)))
        return 0;
    if (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO)
        return 0;
    disk_part_iter_init(&piter, sgp, DISK_PITER_INCL_PART0);
    while ((part = disk_part_iter_next(&piter)))
        seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
                   (unsigned long long)part_nr_sects_read(part) >> 1, disk_name(sgp, part->partno, buf));
    disk_part_iter_exit(&piter);
    return 0;
}

static const struct seq_operations partitions_op = {
    .start = show_partition_start, .stop = disk_seqf_stop, .next = disk_seqf_next, .show = show_partition,
};

static int partitions_open(struct inode *inode, struct file *file) { return seq_open(file, &partitions_op); }
static const struct file_operations proc_partitions_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = partitions_open, .release = seq_release,
};

static int diskstats_show(struct seq_file *seqf, void *v)
{
    struct gendisk *gp = (struct gendisk *)v;
    struct disk_part_iter piter;
    struct hd_struct *hd;
    char buf[DISK_NAME_LEN];
    disk_part_iter_init(&piter, gp, DISK_PITER_INCL_EMPTY_PART0);
    while ((hd = disk_part_iter_next(&piter))) {
        part_round_stats(0, hd);
        struct disk_stats sum, *s = &sum;
        part_stat_read_all(hd, &sum);
        seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(part_devt(hd)),
                   MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf), s->ios[0], s->merges[0], s->sectors[0],
                   jiffies_to_msecs(s->ticks[0]), s->ios[1], s->merges[1], s->sectors[1],
                   jiffies_to_msecs(s->ticks[1]), atomic_read(&hd->in_flight[0]) + atomic_read(&hd->in_flight[1]),
                   jiffies_to_msecs(s->io_ticks), jiffies_to_msecs(s->time_in_queue));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

static const struct seq_operations diskstats_op = {
    .start = disk_seqf_start, .stop = disk_seqf_stop, .next = disk_seqf_next, .show = diskstats_show,
};
static int diskstats_open(struct inode *inode, struct file *file) { return seq_open(file, &diskstats_op); }
static const struct file_operations proc_diskstats_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = diskstats_open, .release = seq_release,
};

static int __init proc_genhd_init(void)
{
    proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
    proc_create("partitions", 0, nullptr, &proc_partitions_operations);
    return 0;
}
device_initcall(proc_genhd_init);

/* ---- accounting ---- */

static inline int part_in_flight(struct hd_struct *part)
{
    return atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]);
}

// Updates go to the current processor's copy, with preemption off so
// that the copy cannot change under them.
struct part_stat_guard {
    int cpu;
    part_stat_guard() : cpu(get_cpu()) {}
    ~part_stat_guard() { put_cpu(); }
    struct disk_stats *of(struct hd_struct *part) const { return &part->dkstats[cpu]; }
};

void part_stat_read_all(struct hd_struct *part, struct disk_stats *sum)
{
    memset(sum, 0, sizeof(*sum));
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        const struct disk_stats *s = &part->dkstats[cpu];
        for (int rw = 0; rw < 2; rw++) {
            sum->sectors[rw] += s->sectors[rw];
            sum->ios[rw] += s->ios[rw];
            sum->merges[rw] += s->merges[rw];
            sum->ticks[rw] += s->ticks[rw];
        }
        sum->io_ticks += s->io_ticks;
        sum->time_in_queue += s->time_in_queue;
    }
}

static void __part_round_stats(const part_stat_guard &g, struct hd_struct *part, unsigned long now)
{
    if (now == part->stamp)
        return;
    int inflight = part_in_flight(part);
    if (inflight) {
        g.of(part)->time_in_queue += inflight * (now - part->stamp);
        g.of(part)->io_ticks += now - part->stamp;
    }
    part->stamp = now;
}

static void part_round_stats_locked(const part_stat_guard &g, struct hd_struct *part)
{
    unsigned long now = jiffies;
    if (part->partno)
        __part_round_stats(g, &part_to_disk(part)->part0, now);
    __part_round_stats(g, part, now);
}

void part_round_stats(int cpu, struct hd_struct *part)
{
    part_stat_guard g;
    part_round_stats_locked(g, part);
}

void hd_struct_put(struct hd_struct *part)
{
    if (atomic_dec_and_test(&part->ref))
        call_rcu(&part->rcu_head, __delete_partition);
}

static inline struct hd_struct *whole_disk_of(struct hd_struct *part)
{
    return part->partno ? &part_to_disk(part)->part0 : nullptr;
}

void blk_account_io_start(struct request *rq, bool new_io)
{
    struct hd_struct *part;
    int rw = rq_data_dir(rq);
    if (!blk_do_io_stat(rq))
        return;
    part_stat_guard g;
    if (!new_io) {
        part = rq->part;
        g.of(part)->merges[rw]++;
        if (struct hd_struct *p0 = whole_disk_of(part))
            g.of(p0)->merges[rw]++;
    } else {
        // A partition being deleted (no references left) is passed over
        // for the whole disk; the lookup itself must not race its freeing.
        rcu_read_lock();
        part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
        if (!hd_struct_try_get(part)) {
            part = &rq->rq_disk->part0;
            hd_struct_get(part);
        }
        rcu_read_unlock();
        part_round_stats_locked(g, part);
        atomic_inc(&part->in_flight[rw]);
        if (struct hd_struct *p0 = whole_disk_of(part))
            atomic_inc(&p0->in_flight[rw]);
        rq->part = part;
    }
}

void blk_account_io_completion(struct request *req, unsigned int bytes)
{
    if (blk_do_io_stat(req) && req->part) {
        const int rw = rq_data_dir(req);
        struct hd_struct *part = req->part;
        part_stat_guard g;
        g.of(part)->sectors[rw] += bytes >> 9;
        if (struct hd_struct *p0 = whole_disk_of(part))
            g.of(p0)->sectors[rw] += bytes >> 9;
    }
}

void blk_account_io_done(struct request *req)
{
    if (blk_do_io_stat(req) && req->part && !(req->cmd_flags & REQ_FLUSH_SEQ)) {
        unsigned long duration = jiffies - req->start_time;
        const int rw = rq_data_dir(req);
        struct hd_struct *part = req->part;
        {
            part_stat_guard g;
            g.of(part)->ios[rw]++;
            g.of(part)->ticks[rw] += duration;
            if (struct hd_struct *p0 = whole_disk_of(part)) {
                g.of(p0)->ios[rw]++;
                g.of(p0)->ticks[rw] += duration;
            }
            part_round_stats_locked(g, part);
            atomic_dec(&part->in_flight[rw]);
            if (struct hd_struct *p0 = whole_disk_of(part))
                atomic_dec(&p0->in_flight[rw]);
        }
        hd_struct_put(part);
    }
}

// Accounting for drivers that take bios themselves; no partition
// reference is taken.
void generic_start_io_acct(int rw, unsigned long sectors, struct hd_struct *part)
{
    part_stat_guard g;
    part_round_stats_locked(g, part);
    g.of(part)->ios[rw]++;
    g.of(part)->sectors[rw] += sectors;
    if (struct hd_struct *p0 = whole_disk_of(part)) {
        g.of(p0)->ios[rw]++;
        g.of(p0)->sectors[rw] += sectors;
    }
    atomic_inc(&part->in_flight[rw]);
    if (struct hd_struct *p0 = whole_disk_of(part))
        atomic_inc(&p0->in_flight[rw]);
}

void generic_end_io_acct(int rw, struct hd_struct *part, unsigned long start_time)
{
    unsigned long duration = jiffies - start_time;
    part_stat_guard g;
    g.of(part)->ticks[rw] += duration;
    if (struct hd_struct *p0 = whole_disk_of(part))
        g.of(p0)->ticks[rw] += duration;
    part_round_stats_locked(g, part);
    atomic_dec(&part->in_flight[rw]);
    if (struct hd_struct *p0 = whole_disk_of(part))
        atomic_dec(&p0->in_flight[rw]);
}

/* ---- sysfs ---- */

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct hd_struct *p = dev_to_part(dev);
    part_round_stats(0, p);
    struct disk_stats sum, *s = &sum;
    part_stat_read_all(p, &sum);
    return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", s->ios[0], s->merges[0],
                   (unsigned long long)s->sectors[0], jiffies_to_msecs(s->ticks[0]), s->ios[1], s->merges[1],
                   (unsigned long long)s->sectors[1], jiffies_to_msecs(s->ticks[1]), part_in_flight(p),
                   jiffies_to_msecs(s->io_ticks), jiffies_to_msecs(s->time_in_queue));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct hd_struct *p = dev_to_part(dev);
    return sprintf(buf, "%8u %8u\n", atomic_read(&p->in_flight[0]), atomic_read(&p->in_flight[1]));
}

ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)part_nr_sects_read(dev_to_part(dev)));
}

static ssize_t disk_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}
static ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}
static ssize_t disk_removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE ? 1 : 0));
}
static ssize_t disk_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}
static ssize_t disk_capability_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}
static ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", queue_alignment_offset(dev_to_disk(dev)->queue));
}
static ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct request_queue *q = dev_to_disk(dev)->queue;
    return sprintf(buf, "%d\n", q->limits.discard_misaligned ? -1 : (int)q->limits.discard_alignment);
}

static DEVICE_ATTR(range, 0444, disk_range_show, nullptr);
static DEVICE_ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
static DEVICE_ATTR(removable, 0444, disk_removable_show, nullptr);
static DEVICE_ATTR(ro, 0444, disk_ro_show, nullptr);
static DEVICE_ATTR(size, 0444, part_size_show, nullptr);
static DEVICE_ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
static DEVICE_ATTR(discard_alignment, 0444, disk_discard_alignment_show, nullptr);
static DEVICE_ATTR(capability, 0444, disk_capability_show, nullptr);
static DEVICE_ATTR(stat, 0444, part_stat_show, nullptr);
static DEVICE_ATTR(inflight, 0444, part_inflight_show, nullptr);

static struct attribute *disk_attrs[] = {
    &dev_attr_range.attr, &dev_attr_ext_range.attr, &dev_attr_removable.attr, &dev_attr_ro.attr,
    &dev_attr_size.attr, &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
    &dev_attr_capability.attr, &dev_attr_stat.attr, &dev_attr_inflight.attr, nullptr,
};
static struct attribute_group disk_attr_group = {.attrs = disk_attrs};
static const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

static void disk_release(struct device *dev)
{
    struct gendisk *disk = dev_to_disk(dev);
    disk_release_events(disk);
    blk_free_devt(dev->devt);
    disk_replace_part_tbl(disk, nullptr);
    kfree(disk->part0.info);
    if (disk->queue)
        blk_put_queue(disk->queue);
    kfree(disk->random);
    kfree(disk);
}

static char *block_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
    struct gendisk *disk = dev_to_disk(dev);
    if (disk->devnode)
        return disk->devnode(disk, mode);
    return nullptr;
}

struct class_ block_class = {
    .name = "block",
};

struct device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = block_devnode,
    .release = disk_release,
};

static struct kobject *base_probe(dev_t devt, int *partno, void *data)
{
    if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
        request_module("block-major-%d", MAJOR(devt));
    return nullptr;
}

static int __init genhd_device_init(void)
{
    block_class.dev_kobj = sysfs_dev_block_kobj;
    int error = class_register(&block_class);
    if (unlikely(error))
        return error;
    bdev_map = kobj_map_init(base_probe, &block_class_lock);
    blk_dev_init();
    register_blkdev(BLOCK_EXT_MAJOR, "blkext");
    if (!sysfs_deprecated)
        block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
subsys_initcall(genhd_device_init);

struct gendisk *alloc_disk_node(int minors, int node_id)
{
    struct gendisk *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
    if (!disk)
        return nullptr;
    disk->node_id = node_id;
    disk->part_tbl = nullptr;
    {
        struct disk_part_tbl *ptbl =
            (struct disk_part_tbl *)kzalloc(sizeof(*ptbl) + sizeof(ptbl->part[0]), GFP_KERNEL);
        if (!ptbl) {
            kfree(disk);
            return nullptr;
        }
        ptbl->len = 1;
        disk->part_tbl = ptbl;
    }
    disk->part_tbl->part[0] = &disk->part0;
    atomic_set(&disk->part0.ref, 1);
    disk->minors = minors;
    rand_initialize_disk(disk);
    disk_to_dev(disk)->class_ = &block_class;
    disk_to_dev(disk)->type = &disk_type;
    device_initialize(disk_to_dev(disk));
    return disk;
}

struct gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

struct kobject *get_disk(struct gendisk *disk)
{
    if (!disk->fops)
        return nullptr;
    struct module *owner = disk->fops->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    struct kobject *kobj = kobject_get(&disk_to_dev(disk)->kobj);
    if (!kobj)
        module_put(owner);
    return kobj;
}

void put_disk(struct gendisk *disk)
{
    if (disk)
        kobject_put(&disk_to_dev(disk)->kobj);
}

static void set_disk_ro_uevent(struct gendisk *gd, int ro)
{
    char event[] = "DISK_RO=1";
    char *envp[] = {event, nullptr};
    if (!ro)
        event[8] = '0';
    kobject_uevent_env(&disk_to_dev(gd)->kobj, KOBJ_CHANGE, envp);
}

void set_device_ro(struct block_device *bdev, int flag) { bdev->bd_part->policy = flag; }

void set_disk_ro(struct gendisk *disk, int flag)
{
    struct disk_part_iter piter;
    struct hd_struct *part;
    if (disk->part0.policy != flag) {
        set_disk_ro_uevent(disk, flag);
        disk->part0.policy = flag;
    }
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while ((part = disk_part_iter_next(&piter)))
        part->policy = flag;
    disk_part_iter_exit(&piter);
}

int bdev_read_only(struct block_device *bdev)
{
    if (!bdev)
        return 0;
    return bdev->bd_part->policy;
}

int invalidate_partition(struct gendisk *disk, int partno)
{
    int res = 0;
    struct block_device *bdev = bdget_disk(disk, partno);
    if (bdev) {
        fsync_bdev(bdev);
        res = __invalidate_device(bdev, true);
        bdput(bdev);
    }
    return res;
}

dev_t blk_lookup_devt(const char *name, int partno)
{
    dev_t devt = MKDEV(0, 0);
    struct class_dev_iter iter;
    struct device *dev;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        struct gendisk *disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + partno);
            break;
        }
        struct hd_struct *part = disk_get_part(disk, partno);
        if (part) {
            devt = part_devt(part);
            disk_put_part(part);
            break;
        }
        disk_put_part(part);
    }
    class_dev_iter_exit(&iter);
    return devt;
}

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
    if (!partno)
        snprintf(buf, DISK_NAME_LEN, "%s", hd->disk_name);
    else if (isdigit(hd->disk_name[strlen(hd->disk_name) - 1]))
        snprintf(buf, DISK_NAME_LEN, "%sp%d", hd->disk_name, partno);
    else
        snprintf(buf, DISK_NAME_LEN, "%s%d", hd->disk_name, partno);
    return buf;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
    return disk_name(bdev->bd_disk, bdev->bd_part->partno, buf);
}

const char *__bdevname(dev_t dev, char *buffer)
{
    scnprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buffer;
}

bool disk_unlock_native_capacity(struct gendisk *disk)
{
    const struct block_device_operations *bdops = disk->fops;
    if (bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
        printk(KERN_CONT "enabling native capacity\n");
        bdops->unlock_native_capacity(disk);
        disk->flags |= GENHD_FL_NATIVE_CAPACITY;
        return true;
    }
    printk(KERN_CONT "truncated\n");
    return false;
}


}  // extern "C"
