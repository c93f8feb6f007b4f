// The MTD core: the table of registered flash devices with their device
// nodes, references and notifiers, the checked wrappers around the
// drivers' slots, /proc/mtd and the devices' sysfs attributes.
#include <vexlo/backing-dev.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

#include "mtd_guard.h"

using mtd_internal::mutex_hold;

extern "C" {
bool try_module_get(struct module *m);
void module_put(struct module *m);
int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int init_mtdchar(void);
void cleanup_mtdchar(void);

DEFINE_MUTEX(mtd_table_mutex);
}

namespace {

constexpr unsigned MTD_CHAR_MAJOR = 90;

DEFINE_IDR(mtd_idr);
LIST_HEAD(mtd_notifiers);  // under mtd_table_mutex
struct backing_dev_info mtd_bdi;

int mtd_cls_suspend(struct device *dev, pm_message_t state)
{
    struct mtd_device *mtd = dev_to_mtd(dev);
    return mtd ? mtd_suspend(mtd) : 0;
}

int mtd_cls_resume(struct device *dev)
{
    struct mtd_device *mtd = dev_to_mtd(dev);
    if (mtd)
        mtd_resume(mtd);
    return 0;
}

// A range check: negative, past the end, or longer than what is left.
bool out_of_range(const struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return ofs < 0 || (u64)ofs >= mtd->size || len > mtd->size - (u64)ofs;
}

// The bitflip rule of reads: the driver's largest per-step correction
// against the device's threshold.
int bitflip_result(const struct mtd_device *mtd, int ret)
{
    if (ret < 0)
        return ret;
    if (mtd->ecc_strength == 0)
        return 0;
    return ret >= (int)mtd->bitflip_threshold ? -EUCLEAN : 0;
}

const char *type_name(u8 type)
{
    switch (type) {
    case MTD_ABSENT: return "absent";
    case MTD_RAM: return "ram";
    case MTD_ROM: return "rom";
    case MTD_NORFLASH: return "nor";
    case MTD_NANDFLASH: return "nand";
    case MTD_DATAFLASH: return "dataflash";
    case MTD_UBIVOLUME: return "ubi";
    case MTD_MLCNANDFLASH: return "mlc-nand";
    default: return "unknown";
    }
}

#define MTD_SHOW(attr, fmt, expr)                                                         \
    ssize_t attr##_show(struct device *dev, struct device_attribute *, char *buf)        \
    {                                                                                     \
        struct mtd_device *mtd = dev_to_mtd(dev);                                         \
        return snprintf(buf, PAGE_SIZE, fmt, expr);                                       \
    }                                                                                     \
    DEVICE_ATTR(attr, 0444, attr##_show, nullptr)

MTD_SHOW(type, "%s\n", type_name(mtd->type));
MTD_SHOW(flags, "0x%lx\n", (unsigned long)mtd->flags);
MTD_SHOW(size, "%llu\n", (unsigned long long)mtd->size);
MTD_SHOW(erasesize, "%lu\n", (unsigned long)mtd->erasesize);
MTD_SHOW(writesize, "%lu\n", (unsigned long)mtd->writesize);
MTD_SHOW(subpagesize, "%u\n", mtd->writesize >> mtd->subpage_shift);
MTD_SHOW(oobsize, "%lu\n", (unsigned long)mtd->oobsize);
MTD_SHOW(numeraseregions, "%u\n", (unsigned)mtd->numeraseregions);
MTD_SHOW(name, "%s\n", mtd->name);
MTD_SHOW(ecc_strength, "%u\n", mtd->ecc_strength);
MTD_SHOW(ecc_step_size, "%u\n", mtd->ecc_step_size);
MTD_SHOW(corrected_bits, "%u\n", mtd->ecc_stats.corrected);
MTD_SHOW(ecc_failures, "%u\n", mtd->ecc_stats.errors);
MTD_SHOW(bad_blocks, "%u\n", mtd->ecc_stats.badblocks);
MTD_SHOW(bbt_blocks, "%u\n", mtd->ecc_stats.bbtblocks);

ssize_t bitflip_threshold_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->bitflip_threshold);
}

ssize_t bitflip_threshold_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    unsigned int v;
    int ret = kstrtouint(buf, 0, &v);
    if (ret)
        return ret;
    dev_to_mtd(dev)->bitflip_threshold = v;
    return count;
}
DEVICE_ATTR(bitflip_threshold, 0644, bitflip_threshold_show, bitflip_threshold_store);

struct attribute *mtd_attrs[] = {
    &dev_attr_type.attr,          &dev_attr_flags.attr,          &dev_attr_size.attr,
    &dev_attr_erasesize.attr,     &dev_attr_writesize.attr,      &dev_attr_subpagesize.attr,
    &dev_attr_oobsize.attr,       &dev_attr_numeraseregions.attr, &dev_attr_name.attr,
    &dev_attr_ecc_strength.attr,  &dev_attr_ecc_step_size.attr,  &dev_attr_corrected_bits.attr,
    &dev_attr_ecc_failures.attr,  &dev_attr_bad_blocks.attr,     &dev_attr_bbt_blocks.attr,
    &dev_attr_bitflip_threshold.attr, nullptr,
};
const struct attribute_group mtd_group = {.attrs = mtd_attrs};
const struct attribute_group *mtd_groups[] = {&mtd_group, nullptr};

// The embedded device is released with the record's owner's lifetime; the
// read-only node goes with it.
void mtd_release(struct device *dev)
{
    device_destroy(&mtd_class, dev->devt + 1);
}

const struct device_type mtd_devtype = {
    .name = "mtd",
    .groups = mtd_groups,
    .release = mtd_release,
};

int mtd_reboot_notifier(struct notifier_block *n, unsigned long, void *)
{
    struct mtd_device *mtd = container_of(n, struct mtd_device, reboot_notifier);
    mtd->_reboot(mtd);
    return NOTIFY_DONE;
}

int mtd_proc_show(struct seq_file *m, void *)
{
    seq_puts(m, "dev:    size   erasesize  name\n");
    mutex_hold hold(mtd_table_mutex);
    for (struct mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, (unsigned long long)mtd->size,
                   mtd->erasesize, mtd->name);
    return 0;
}

int mtd_proc_open(struct inode *inode, struct file *file) { return single_open(file, mtd_proc_show, nullptr); }

const struct file_operations mtd_proc_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mtd_proc_open,
    .release = single_release,
};

struct proc_dir_entry *proc_mtd;

unsigned shift_of(u32 size) { return size && !(size & (size - 1)) ? __builtin_ctz(size) : 0; }

}  // namespace

extern "C" {

struct class_ mtd_class = {
    .name = "mtd",
    .suspend = mtd_cls_suspend,
    .resume = mtd_cls_resume,
};

struct mtd_device *__mtd_next_device(int i)
{
    return static_cast<struct mtd_device *>(idr_get_next(&mtd_idr, &i));
}

int add_mtd_device(struct mtd_device *mtd)
{
    BUG_ON(mtd->writesize == 0);
    mtd->backing_dev_info = &mtd_bdi;
    mutex_hold hold(mtd_table_mutex);
    int i = idr_alloc(&mtd_idr, mtd, 0, 0, GFP_KERNEL);
    if (i < 0)
        return 1;
    mtd->index = i;
    mtd->usecount = 0;
    if (mtd->bitflip_threshold == 0)
        mtd->bitflip_threshold = mtd->ecc_strength;
    mtd->erasesize_shift = shift_of(mtd->erasesize);
    mtd->writesize_shift = shift_of(mtd->writesize);
    mtd->erasesize_mask = mtd->erasesize_shift || mtd->erasesize == 1 ? (1u << mtd->erasesize_shift) - 1 : 0;
    mtd->writesize_mask = mtd->writesize_shift || mtd->writesize == 1 ? (1u << mtd->writesize_shift) - 1 : 0;
    if ((mtd->flags & MTD_WRITEABLE) && (mtd->flags & MTD_POWERUP_LOCK)) {
        int err = mtd_unlock(mtd, 0, mtd->size);
        if (err && err != -EOPNOTSUPP)
            printk(KERN_WARNING "%s: unlock failed, writes may not work\n", mtd->name);
    }
    mtd->dev.type = &mtd_devtype;
    mtd->dev.class_ = &mtd_class;
    mtd->dev.devt = MKDEV(MTD_CHAR_MAJOR, i * 2);
    dev_set_name(&mtd->dev, "mtd%d", i);
    mtd->dev.driver_data = mtd;
    if (device_register(&mtd->dev) != 0) {
        idr_remove(&mtd_idr, i);
        return 1;
    }
    device_create(&mtd_class, mtd->dev.parent, MKDEV(MTD_CHAR_MAJOR, i * 2 + 1), nullptr, "mtd%dro", i);
    struct mtd_notifier *n;
    list_for_each_entry(n, &mtd_notifiers, list) n->add(mtd);
    return 0;
}

int del_mtd_device(struct mtd_device *mtd)
{
    mutex_hold hold(mtd_table_mutex);
    if (idr_find(&mtd_idr, mtd->index) != mtd)
        return -ENODEV;
    struct mtd_notifier *n;
    list_for_each_entry(n, &mtd_notifiers, list) n->remove(mtd);
    if (mtd->usecount) {
        printk(KERN_NOTICE "Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name,
               mtd->usecount);
        return -EBUSY;
    }
    device_unregister(&mtd->dev);
    idr_remove(&mtd_idr, mtd->index);
    return 0;
}

int mtd_device_unregister(struct mtd_device *master)
{
    if (master->_reboot)
        unregister_reboot_notifier(&master->reboot_notifier);
    int err = del_mtd_partitions(master);
    if (err)
        return err;
    bool registered;
    {
        mutex_hold hold(mtd_table_mutex);
        registered = idr_find(&mtd_idr, master->index) == master;
    }
    return registered ? del_mtd_device(master) : 0;
}

int mtd_device_parse_register(struct mtd_device *mtd, const char *const *types,
                              struct mtd_part_parser_data *parser_data,
                              const struct mtd_partition *parts, int nr_parts)
{
    struct mtd_partition *real_parts = nullptr;
    int ret = parse_mtd_partitions(mtd, types, &real_parts, parser_data);
    if (ret <= 0 && nr_parts && parts) {
        real_parts = static_cast<struct mtd_partition *>(kmemdup(parts, sizeof(*parts) * nr_parts, GFP_KERNEL));
        ret = real_parts ? nr_parts : -ENOMEM;
    }
    if (ret > 0) {
        ret = add_mtd_partitions(mtd, real_parts, ret);
    } else if (ret == 0) {
        ret = add_mtd_device(mtd) ? -ENODEV : 0;
    }
    kfree(real_parts);
    if (mtd->_reboot && !mtd->reboot_notifier.notifier_call) {
        mtd->reboot_notifier.notifier_call = mtd_reboot_notifier;
        register_reboot_notifier(&mtd->reboot_notifier);
    }
    return ret;
}

int __get_mtd_device(struct mtd_device *mtd)
{
    if (!try_module_get(mtd->owner))
        return -ENODEV;
    if (mtd->_get_device) {
        int err = mtd->_get_device(mtd);
        if (err) {
            module_put(mtd->owner);
            return err;
        }
    }
    mtd->usecount++;
    return 0;
}

struct mtd_device *get_mtd_device(struct mtd_device *mtd, int num)
{
    struct mtd_device *ret = nullptr;
    mutex_hold hold(mtd_table_mutex);
    if (num == -1) {
        int id;
        struct mtd_device *other;
        idr_for_each_entry(&mtd_idr, other, id) if (other == mtd) ret = mtd;
    } else if (num >= 0) {
        ret = static_cast<struct mtd_device *>(idr_find(&mtd_idr, num));
        if (mtd && mtd != ret)
            ret = nullptr;
    }
    if (!ret)
        return static_cast<struct mtd_device *>(ERR_PTR(-ENODEV));
    int err = __get_mtd_device(ret);
    return err ? static_cast<struct mtd_device *>(ERR_PTR(err)) : ret;
}

struct mtd_device *get_mtd_device_nm(const char *name)
{
    mutex_hold hold(mtd_table_mutex);
    for (struct mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) {
        if (!strcmp(name, mtd->name)) {
            int err = __get_mtd_device(mtd);
            return err ? static_cast<struct mtd_device *>(ERR_PTR(err)) : mtd;
        }
    }
    return static_cast<struct mtd_device *>(ERR_PTR(-ENODEV));
}

void __put_mtd_device(struct mtd_device *mtd)
{
    --mtd->usecount;
    BUG_ON(mtd->usecount < 0);
    if (mtd->_put_device)
        mtd->_put_device(mtd);
    module_put(mtd->owner);
}

void put_mtd_device(struct mtd_device *mtd)
{
    mutex_hold hold(mtd_table_mutex);
    __put_mtd_device(mtd);
}

void register_mtd_user(struct mtd_notifier *new_)
{
    mutex_hold hold(mtd_table_mutex);
    list_add(&new_->list, &mtd_notifiers);
    (void)try_module_get(nullptr);
    for (struct mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        new_->add(mtd);
}

int unregister_mtd_user(struct mtd_notifier *old)
{
    mutex_hold hold(mtd_table_mutex);
    module_put(nullptr);
    for (struct mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        old->remove(mtd);
    list_del(&old->list);
    return 0;
}

void *mtd_kmalloc_up_to(const struct mtd_device *mtd, size_t *size)
{
    // The trial allocations give up quietly and leave page reclaim asleep;
    // only the last, smallest one may sleep and reclaim.
    const gfp_t quiet = GFP_KERNEL | GFP_QUIET | GFP_NO_RETRY | GFP_SKIP_KSWAPD;
    size_t min_alloc = mtd->writesize > 4096 ? mtd->writesize : 4096;
    if (*size > KMALLOC_MAX_SIZE)
        *size = KMALLOC_MAX_SIZE;
    while (*size > min_alloc) {
        void *kbuf = kmalloc(*size, quiet);
        if (kbuf)
            return kbuf;
        *size >>= 1;
        *size = (*size + mtd->writesize - 1) / mtd->writesize * mtd->writesize;
    }
    return kmalloc(*size, GFP_KERNEL);
}

int mtd_erase(struct mtd_device *mtd, struct erase_info *instr)
{
    if (instr->addr >= mtd->size || instr->len > mtd->size - instr->addr)
        return -EINVAL;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    instr->fail_addr = MTD_FAIL_ADDR_UNKNOWN;
    if (!instr->len) {
        instr->state = MTD_ERASE_DONE;
        mtd_erase_callback(instr);
        return 0;
    }
    return mtd->_erase(mtd, instr);
}

int mtd_point(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
              resource_size_t *phys)
{
    *retlen = 0;
    *virt = nullptr;
    if (phys)
        *phys = 0;
    if (!mtd->_point)
        return -EOPNOTSUPP;
    if (out_of_range(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->_point(mtd, from, len, retlen, virt, phys);
}

int mtd_unpoint(struct mtd_device *mtd, loff_t from, size_t len)
{
    if (!mtd->_point || !mtd->_unpoint)
        return -EOPNOTSUPP;
    if (out_of_range(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->_unpoint(mtd, from, len);
}

unsigned long mtd_get_unmapped_area(struct mtd_device *mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags)
{
    if (!mtd->_get_unmapped_area)
        return (unsigned long)-EOPNOTSUPP;
    if (offset >= mtd->size || len > mtd->size - offset)
        return (unsigned long)-EINVAL;
    return mtd->_get_unmapped_area(mtd, len, offset, flags);
}

int mtd_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    *retlen = 0;
    if (out_of_range(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return bitflip_result(mtd, mtd->_read(mtd, from, len, retlen, buf));
}

int mtd_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    *retlen = 0;
    if (out_of_range(mtd, to, len))
        return -EINVAL;
    if (!mtd->_write || !(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    if (!len)
        return 0;
    return mtd->_write(mtd, to, len, retlen, buf);
}

int mtd_panic_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    *retlen = 0;
    if (!mtd->_panic_write)
        return -EOPNOTSUPP;
    if (out_of_range(mtd, to, len))
        return -EINVAL;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    if (!len)
        return 0;
    return mtd->_panic_write(mtd, to, len, retlen, buf);
}

int mtd_read_oob(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops)
{
    ops->retlen = ops->oobretlen = 0;
    if (!mtd->_read_oob)
        return -EOPNOTSUPP;
    return bitflip_result(mtd, mtd->_read_oob(mtd, from, ops));
}

int mtd_write_oob(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops)
{
    ops->retlen = ops->oobretlen = 0;
    if (!mtd->_write_oob)
        return -EOPNOTSUPP;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    return mtd->_write_oob(mtd, to, ops);
}

int mtd_get_fact_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
    if (!mtd->_get_fact_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->_get_fact_prot_info(mtd, len, retlen, buf);
}

int mtd_get_user_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
    if (!mtd->_get_user_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->_get_user_prot_info(mtd, len, retlen, buf);
}

int mtd_read_fact_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    *retlen = 0;
    if (!mtd->_read_fact_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->_read_fact_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_read_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    *retlen = 0;
    if (!mtd->_read_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->_read_user_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, u8 *buf)
{
    *retlen = 0;
    if (!mtd->_write_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    int ret = mtd->_write_user_prot_reg(mtd, to, len, retlen, buf);
    if (ret)
        return ret;
    return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len)
{
    if (!mtd->_lock_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->_lock_user_prot_reg(mtd, from, len);
}

int mtd_writev(struct mtd_device *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
               size_t *retlen)
{
    *retlen = 0;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    if (mtd->_writev)
        return mtd->_writev(mtd, vecs, count, to, retlen);
    size_t total = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].iov_len)
            continue;
        size_t done;
        ret = mtd_write(mtd, to, vecs[i].iov_len, &done, static_cast<const u8 *>(vecs[i].iov_base));
        total += done;
        if (ret || done != vecs[i].iov_len)
            break;
        to += vecs[i].iov_len;
    }
    *retlen = total;
    return ret;
}

int mtd_lock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    if (!mtd->_lock)
        return -EOPNOTSUPP;
    if (out_of_range(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->_lock(mtd, ofs, len);
}

int mtd_unlock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    if (!mtd->_unlock)
        return -EOPNOTSUPP;
    if (out_of_range(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->_unlock(mtd, ofs, len);
}

int mtd_is_locked(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    if (!mtd->_is_locked)
        return -EOPNOTSUPP;
    if (out_of_range(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->_is_locked(mtd, ofs, len);
}

int mtd_block_isreserved(struct mtd_device *mtd, loff_t ofs)
{
    if (ofs < 0 || (u64)ofs >= mtd->size)
        return -EINVAL;
    if (!mtd->_block_isreserved)
        return 0;
    return mtd->_block_isreserved(mtd, ofs);
}

int mtd_block_isbad(struct mtd_device *mtd, loff_t ofs)
{
    if (ofs < 0 || (u64)ofs >= mtd->size)
        return -EINVAL;
    if (!mtd->_block_isbad)
        return 0;
    return mtd->_block_isbad(mtd, ofs);
}

int mtd_block_markbad(struct mtd_device *mtd, loff_t ofs)
{
    if (!mtd->_block_markbad)
        return -EOPNOTSUPP;
    if (ofs < 0 || (u64)ofs >= mtd->size)
        return -EINVAL;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    return mtd->_block_markbad(mtd, ofs);
}

void mtd_sync(struct mtd_device *mtd)
{
    if (mtd->_sync)
        mtd->_sync(mtd);
}

int mtd_suspend(struct mtd_device *mtd) { return mtd->_suspend ? mtd->_suspend(mtd) : 0; }

void mtd_resume(struct mtd_device *mtd)
{
    if (mtd->_resume)
        mtd->_resume(mtd);
}

static int __init init_mtd(void)
{
    int ret = class_register(&mtd_class);
    if (ret)
        goto err_reg;
    ret = bdi_init(&mtd_bdi);
    if (!ret) {
        mtd_bdi.name = "mtd";
        ret = bdi_register(&mtd_bdi, nullptr, "mtd");
        if (ret)
            bdi_destroy(&mtd_bdi);
    }
    if (ret)
        goto err_bdi;
    proc_mtd = proc_create("mtd", 0, nullptr, &mtd_proc_ops);
    ret = init_mtdchar();
    if (ret)
        goto out_procfs;
    return 0;

out_procfs:
    if (proc_mtd)
        remove_proc_entry("mtd", nullptr);
    bdi_destroy(&mtd_bdi);
err_bdi:
    class_unregister(&mtd_class);
err_reg:
    printk(KERN_ERR "Error registering mtd class or bdi: %d\n", ret);
    return ret;
}
device_initcall(init_mtd);

void cleanup_mtd(void)
{
    cleanup_mtdchar();
    if (proc_mtd)
        remove_proc_entry("mtd", nullptr);
    bdi_destroy(&mtd_bdi);
    class_unregister(&mtd_class);
}

}  // extern "C"
