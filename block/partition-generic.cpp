// Partitions: the scan of a disk's partition table through the parsers,
// adding and deleting partitions, and their sysfs attributes.
#include <vexlo/ctype.h>
#include <vexlo/errno.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysfs.h>
#include <vexlo/vmalloc.h>
#include "blk.h"
#include "partitions/check.h"

extern "C" {

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf);

static unsigned start_mod(sector_t start, unsigned d)
{
    u32 rem;
    div_u64_rem(start, d, &rem);
    return rem;
}

static int (*check_part[])(struct parsed_partitions *) = {
    efi_partition,
    msdos_partition,
    mac_partition,
    nullptr,
};

unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, struct page **p)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    struct page *page = read_mapping_page(mapping, (unsigned long)(n >> (PAGE_SHIFT - 9)), nullptr);
    if (!IS_ERR(page)) {
        if (PageError(page))
            goto fail;
        *p = page;
        return (unsigned char *)page_address(page) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
fail:
        put_page(page);
    }
    *p = nullptr;
    return nullptr;
}

void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
    if (n < p->limit) {
        char tmp[1 + BDEVNAME_SIZE + 10 + 1];
        p->parts[n].from = from;
        p->parts[n].size = size;
        snprintf(tmp, sizeof(tmp), " %s%d", p->name, n);
        strlcat(p->pp_buf, tmp, PAGE_SIZE);
    }
}

static struct parsed_partitions *allocate_partitions(struct gendisk *hd)
{
    struct parsed_partitions *state = (struct parsed_partitions *)kzalloc(sizeof(*state), GFP_KERNEL);
    if (!state)
        return nullptr;
    int nr = disk_max_parts(hd);
    size_t sz = nr * sizeof(state->parts[0]);
    state->parts = (decltype(state->parts))vzalloc(sz);
    if (!state->parts) {
        kfree(state);
        return nullptr;
    }
    state->limit = nr;
    return state;
}

void free_partitions(struct parsed_partitions *state)
{
    vfree(state->parts);
    kfree(state);
}

struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev)
{
    struct parsed_partitions *state = allocate_partitions(hd);
    if (!state)
        return nullptr;
    state->pp_buf = (char *)__get_free_page(GFP_KERNEL);
    if (!state->pp_buf) {
        free_partitions(state);
        return nullptr;
    }
    state->pp_buf[0] = '\0';
    state->bdev = bdev;
    disk_name(hd, 0, state->name);
    snprintf(state->pp_buf, PAGE_SIZE, " %s:", state->name);
    if (isdigit(state->name[strlen(state->name) - 1]))
        snprintf(state->name, BDEVNAME_SIZE, "p");
    int i = 0, res = 0, err = 0;
    size_t sz = state->limit * sizeof(state->parts[0]);
    while (!res && check_part[i]) {
        memset(state->parts, 0, sz);
        res = check_part[i++](state);
        if (res < 0) {
            err = res;
            res = 0;
        }
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        free_page((unsigned long)state->pp_buf);
        return state;
    }
    if (state->access_beyond_eod)
        err = -ENOSPC;
    if (err) {
        strlcat(state->pp_buf, " unable to read partition table\n", PAGE_SIZE);
        printk(KERN_INFO "%s", state->pp_buf);
    }
    free_page((unsigned long)state->pp_buf);
    free_partitions(state);
    return (struct parsed_partitions *)ERR_PTR(err);
}

static ssize_t part_partition_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}
static ssize_t part_start_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}
static ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}
static ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}
static ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}

static DEVICE_ATTR(partition, 0444, part_partition_show, nullptr);
static DEVICE_ATTR(start, 0444, part_start_show, nullptr);
static DEVICE_ATTR(size, 0444, part_size_show, nullptr);
static DEVICE_ATTR(ro, 0444, part_ro_show, nullptr);
static DEVICE_ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
static DEVICE_ATTR(discard_alignment, 0444, part_discard_alignment_show, nullptr);
static DEVICE_ATTR(stat, 0444, part_stat_show, nullptr);
static DEVICE_ATTR(inflight, 0444, part_inflight_show, nullptr);

static struct attribute *part_attrs[] = {
    &dev_attr_partition.attr, &dev_attr_start.attr, &dev_attr_size.attr, &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_stat.attr,
    &dev_attr_inflight.attr, nullptr,
};
static struct attribute_group part_attr_group = {.attrs = part_attrs};
static const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

static void part_release(struct device *dev)
{
    struct hd_struct *p = dev_to_part(dev);
    blk_free_devt(dev->devt);
    kfree(p->info);
    kfree(p);
}

struct device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .release = part_release,
};

static ssize_t whole_disk_show(struct device *dev, struct device_attribute *attr, char *buf) { return 0; }
static DEVICE_ATTR(whole_disk, 0444, whole_disk_show, nullptr);

// After a grace period no reader can still map I/O to the partition.
void __delete_partition(struct rcu_head *head)
{
    struct hd_struct *part = container_of(head, struct hd_struct, rcu_head);
    part->start_sect = 0;
    part->nr_sects = 0;
    memset(&part->dkstats, 0, sizeof(part->dkstats));
    put_device(part_to_dev(part));
}

void delete_partition(struct gendisk *disk, int partno)
{
    struct disk_part_tbl *ptbl = disk->part_tbl;
    if (partno >= ptbl->len)
        return;
    struct hd_struct *part = ptbl->part[partno];
    if (!part)
        return;
    rcu_assign_pointer(ptbl->part[partno], nullptr);
    rcu_assign_pointer(ptbl->last_lookup, nullptr);
    kobject_put(part->holder_dir);
    device_del(part_to_dev(part));
    hd_struct_put(part);
}

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                                struct partition_meta_info *info)
{
    struct hd_struct *p;
    dev_t devt = 0;
    struct device *ddev = disk_to_dev(disk);
    struct device *pdev;
    const char *dname;
    int err = disk_expand_part_tbl(disk, partno);
    if (err)
        return (struct hd_struct *)ERR_PTR(err);
    struct disk_part_tbl *ptbl = disk->part_tbl;
    if (ptbl->part[partno])
        return (struct hd_struct *)ERR_PTR(-EBUSY);
    p = (struct hd_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return (struct hd_struct *)ERR_PTR(-EBUSY);
    pdev = part_to_dev(p);
    p->start_sect = start;
    {
        struct request_queue *q = disk->queue;
        unsigned g = max(queue_physical_block_size(q), queue_io_min(q));
        unsigned gs = g >> 9;
        p->alignment_offset = gs ? (g + q->limits.alignment_offset - start_mod(start, gs) * 512) % g : 0;
        unsigned dg = q->limits.discard_granularity;
        if (!blk_queue_discard(q) || dg < 512) {
            p->discard_alignment = 0;
        } else {
            unsigned G = dg >> 9, A = q->limits.discard_alignment >> 9;
            p->discard_alignment = ((G + A - start_mod(start, G)) % G) << 9;
        }
    }
    p->nr_sects = len;
    p->partno = partno;
    p->policy = get_disk_ro(disk);
    if (info) {
        struct partition_meta_info *pinfo = (struct partition_meta_info *)kmalloc(sizeof(*info), GFP_KERNEL);
        if (!pinfo) {
            kfree(p);
            return (struct hd_struct *)ERR_PTR(-ENOMEM);
        }
        memcpy(pinfo, info, sizeof(*info));
        p->info = pinfo;
    }
    dname = dev_name(ddev);
    if (isdigit(dname[strlen(dname) - 1]))
        dev_set_name(pdev, "%sp%d", dname, partno);
    else
        dev_set_name(pdev, "%s%d", dname, partno);
    device_initialize(pdev);
    pdev->class_ = &block_class;
    pdev->type = &part_type;
    pdev->parent = ddev;
    err = blk_alloc_devt(p, &devt);
    if (err)
        goto out_put;
    pdev->devt = devt;
    // Announced once it is complete, or by add_disk with the disk.
    pdev->kobj.uevent_suppress = 1;
    err = device_add(pdev);
    if (err)
        goto out_put;
    err = -ENOMEM;
    p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!p->holder_dir)
        goto out_del;
    pdev->kobj.uevent_suppress = 0;
    if (flags & ADDPART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err)
            goto out_del;
    }
    rcu_assign_pointer(ptbl->part[partno], p);
    if (!ddev->kobj.uevent_suppress)
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    atomic_set(&p->ref, 1);
    return p;
out_del:
    kobject_put(p->holder_dir);
    device_del(pdev);
out_put:
    put_device(pdev);
    return (struct hd_struct *)ERR_PTR(err);
}

static bool disk_unlock_native_capacity_msg(struct gendisk *disk) { return disk_unlock_native_capacity(disk); }

static int drop_partitions(struct gendisk *disk, struct block_device *bdev)
{
    struct disk_part_iter piter;
    struct hd_struct *part;
    if (bdev->bd_part_count)
        return -EBUSY;
    int res = invalidate_partition(disk, 0);
    if (res)
        return res;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while ((part = disk_part_iter_next(&piter)))
        delete_partition(disk, part->partno);
    disk_part_iter_exit(&piter);
    return 0;
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
    struct parsed_partitions *state = nullptr;
    struct hd_struct *part;
    int p, highest, res;
rescan:
    if (state && !IS_ERR(state)) {
        free_partitions(state);
        state = nullptr;
    }
    res = drop_partitions(disk, bdev);
    if (res)
        return res;
    if (disk->fops->revalidate_disk)
        disk->fops->revalidate_disk(disk);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    if (!get_capacity(disk) || !(state = check_partition(disk, bdev)))
        return 0;
    if (IS_ERR(state)) {
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_unlock_native_capacity_msg(disk))
                goto rescan;
        }
        return -EIO;
    }
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity_msg(disk))
            goto rescan;
    }
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    for (p = 1, highest = 0; p < state->limit; p++)
        if (state->parts[p].size)
            highest = p;
    disk_expand_part_tbl(disk, highest);
    for (p = 1; p < state->limit; p++) {
        sector_t size = state->parts[p].size;
        sector_t from = state->parts[p].from;
        if (!size)
            continue;
        if (from >= get_capacity(disk)) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
            if (disk_unlock_native_capacity_msg(disk))
                goto rescan;
            continue;
        }
        if (from + size > get_capacity(disk)) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)size);
            if (disk_unlock_native_capacity_msg(disk))
                goto rescan;
            size = get_capacity(disk) - from;
        }
        part = add_partition(disk, p, from, size, state->parts[p].flags,
                             state->parts[p].has_info ? &state->parts[p].info : nullptr);
        if (IS_ERR(part))
            printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
    }
    free_partitions(state);
    return 0;
}

int invalidate_partitions(struct gendisk *disk, struct block_device *bdev)
{
    if (!bdev->bd_invalidated)
        return 0;
    int res = drop_partitions(disk, bdev);
    if (res)
        return res;
    set_capacity(disk, 0);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    return 0;
}

}  // extern "C"
