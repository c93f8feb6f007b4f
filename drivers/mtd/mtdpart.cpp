// Partitions: windows onto a master MTD device, each registered as an MTD
// device of its own, built from a board's table or from a partition
// parser, and added or removed at run time through the character device.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/math64.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

#include "mtd_guard.h"

using mtd_internal::mutex_hold;

extern "C" {
bool try_module_get(struct module *m);
void module_put(struct module *m);
int __request_module(bool wait, const char *fmt, ...);
LIST_HEAD(mtd_partitions);
DEFINE_MUTEX(mtd_partitions_mutex);
}

namespace {

LIST_HEAD(part_parsers);
DEFINE_SPINLOCK(part_parser_lock);

u32 mod_u64(u64 v, u32 d)
{
    u32 rem;
    div_u64_rem(v, d, &rem);
    return rem;
}

struct mtd_part *PART(struct mtd_device *mtd) { return container_of(mtd, struct mtd_part, mtd); }

int part_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct mtd_part *part = PART(mtd);
    struct mtd_ecc_stats stats = part->master->ecc_stats;
    int res = part->master->_read(part->master, from + part->offset, len, retlen, buf);
    if (res == -EBADMSG)
        mtd->ecc_stats.errors += part->master->ecc_stats.errors - stats.errors;
    else
        mtd->ecc_stats.corrected += part->master->ecc_stats.corrected - stats.corrected;
    return res;
}

int part_point(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
               resource_size_t *phys)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_point(part->master, from + part->offset, len, retlen, virt, phys);
}

int part_unpoint(struct mtd_device *mtd, loff_t from, size_t len)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_unpoint(part->master, from + part->offset, len);
}

unsigned long part_get_unmapped_area(struct mtd_device *mtd, unsigned long len, unsigned long offset,
                                     unsigned long flags)
{
    struct mtd_part *part = PART(mtd);
    offset += (u32)part->offset;
    return part->master->_get_unmapped_area(part->master, len, offset, flags);
}

int part_read_oob(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops)
{
    struct mtd_part *part = PART(mtd);
    if (from < 0 || (u64)from >= mtd->size)
        return -EINVAL;
    if (ops->datbuf && from + ops->len > (loff_t)mtd->size)
        return -EINVAL;
    if (ops->oobbuf) {
        size_t len = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
        size_t pages = (size_t)(mtd->size >> mtd->writesize_shift);
        size_t before = (size_t)((u64)from >> mtd->writesize_shift);
        if (ops->ooboffs + ops->ooblen > (pages - before) * len)
            return -EINVAL;
    }
    int res = part->master->_read_oob(part->master, from + part->offset, ops);
    if (res == -EUCLEAN)
        mtd->ecc_stats.corrected++;
    else if (res == -EBADMSG)
        mtd->ecc_stats.errors++;
    return res;
}

int part_read_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_read_user_prot_reg(part->master, from, len, retlen, buf);
}

int part_get_user_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_get_user_prot_info(part->master, len, retlen, buf);
}

int part_read_fact_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_read_fact_prot_reg(part->master, from, len, retlen, buf);
}

int part_get_fact_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_get_fact_prot_info(part->master, len, retlen, buf);
}

int part_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_write(part->master, to + part->offset, len, retlen, buf);
}

int part_panic_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_panic_write(part->master, to + part->offset, len, retlen, buf);
}

int part_write_oob(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops)
{
    struct mtd_part *part = PART(mtd);
    if (to < 0 || (u64)to >= mtd->size)
        return -EINVAL;
    if (ops->datbuf && to + ops->len > (loff_t)mtd->size)
        return -EINVAL;
    return part->master->_write_oob(part->master, to + part->offset, ops);
}

int part_write_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_write_user_prot_reg(part->master, from, len, retlen, buf);
}

int part_lock_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_lock_user_prot_reg(part->master, from, len);
}

int part_writev(struct mtd_device *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
                size_t *retlen)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_writev(part->master, vecs, count, to + part->offset, retlen);
}

int part_erase(struct mtd_device *mtd, struct erase_info *instr)
{
    struct mtd_part *part = PART(mtd);
    instr->addr += part->offset;
    int ret = part->master->_erase(part->master, instr);
    if (ret) {
        if (instr->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
            instr->fail_addr -= part->offset;
        instr->addr -= part->offset;
    }
    return ret;
}

int part_lock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_lock(part->master, ofs + part->offset, len);
}

int part_unlock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_unlock(part->master, ofs + part->offset, len);
}

int part_is_locked(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_is_locked(part->master, ofs + part->offset, len);
}

void part_sync(struct mtd_device *mtd)
{
    struct mtd_part *part = PART(mtd);
    part->master->_sync(part->master);
}

int part_suspend(struct mtd_device *mtd)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_suspend(part->master);
}

void part_resume(struct mtd_device *mtd)
{
    struct mtd_part *part = PART(mtd);
    part->master->_resume(part->master);
}

int part_block_isreserved(struct mtd_device *mtd, loff_t ofs)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_block_isreserved(part->master, ofs + part->offset);
}

int part_block_isbad(struct mtd_device *mtd, loff_t ofs)
{
    struct mtd_part *part = PART(mtd);
    return part->master->_block_isbad(part->master, ofs + part->offset);
}

int part_block_markbad(struct mtd_device *mtd, loff_t ofs)
{
    struct mtd_part *part = PART(mtd);
    int res = part->master->_block_markbad(part->master, ofs + part->offset);
    if (!res)
        mtd->ecc_stats.badblocks++;
    return res;
}

void free_partition(struct mtd_part *p)
{
    kfree(p->mtd.name);
    kfree(p);
}

ssize_t offset_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct mtd_part *part = PART(dev_to_mtd(dev));
    return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)part->offset);
}
DEVICE_ATTR(offset, 0444, offset_show, nullptr);

struct mtd_part_parser *get_partition_parser(const char *name)
{
    vx::spin_guard g(part_parser_lock);
    struct mtd_part_parser *p;
    list_for_each_entry(p, &part_parsers, list) {
        if (!strcmp(p->name, name) && try_module_get(p->owner))
            return p;
    }
    return nullptr;
}

}  // namespace

extern "C" {

void mtd_erase_callback(struct erase_info *instr)
{
    if (instr->mtd->_erase == part_erase) {
        struct mtd_part *part = PART(instr->mtd);
        if (instr->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
            instr->fail_addr -= part->offset;
        instr->addr -= part->offset;
    }
    if (instr->callback)
        instr->callback(instr);
}

int mtd_add_partition_attrs(struct mtd_part *new_)
{
    int ret = device_create_file(&new_->mtd.dev, &dev_attr_offset);
    if (ret)
        printk(KERN_WARNING "mtd: failed to create partition attrs, err=%d\n", ret);
    return ret;
}

struct mtd_part *allocate_partition(struct mtd_device *master, const struct mtd_partition *part,
                                    int partno, u64 cur_offset)
{
    struct mtd_part *slave = static_cast<struct mtd_part *>(kzalloc(sizeof(*slave), GFP_KERNEL));
    char *name = kstrdup(part->name, GFP_KERNEL);
    if (!name || !slave) {
        printk(KERN_ERR "memory allocation error while creating partitions for \"%s\"\n", master->name);
        kfree(name);
        kfree(slave);
        return static_cast<struct mtd_part *>(ERR_PTR(-ENOMEM));
    }
    struct mtd_device &m = slave->mtd;
    m.type = master->type;
    m.flags = master->flags & ~part->mask_flags;
    m.size = part->size;
    m.writesize = master->writesize;
    m.writebufsize = master->writebufsize;
    m.oobsize = master->oobsize;
    m.oobavail = master->oobavail;
    m.subpage_shift = master->subpage_shift;
    m.name = name;
    m.owner = master->owner;
    m.dev.parent = master->dev.parent;

    m._read = part_read;
    m._write = part_write;
    if (master->_panic_write)
        m._panic_write = part_panic_write;
    if (master->_point && master->_unpoint) {
        m._point = part_point;
        m._unpoint = part_unpoint;
    }
    if (master->_get_unmapped_area)
        m._get_unmapped_area = part_get_unmapped_area;
    if (master->_read_oob)
        m._read_oob = part_read_oob;
    if (master->_write_oob)
        m._write_oob = part_write_oob;
    if (master->_read_user_prot_reg)
        m._read_user_prot_reg = part_read_user_prot_reg;
    if (master->_read_fact_prot_reg)
        m._read_fact_prot_reg = part_read_fact_prot_reg;
    if (master->_write_user_prot_reg)
        m._write_user_prot_reg = part_write_user_prot_reg;
    if (master->_lock_user_prot_reg)
        m._lock_user_prot_reg = part_lock_user_prot_reg;
    if (master->_get_user_prot_info)
        m._get_user_prot_info = part_get_user_prot_info;
    if (master->_get_fact_prot_info)
        m._get_fact_prot_info = part_get_fact_prot_info;
    if (master->_sync)
        m._sync = part_sync;
    if (!partno && !master->dev.class_ && master->_suspend && master->_resume) {
        m._suspend = part_suspend;
        m._resume = part_resume;
    }
    if (master->_writev)
        m._writev = part_writev;
    if (master->_lock)
        m._lock = part_lock;
    if (master->_unlock)
        m._unlock = part_unlock;
    if (master->_is_locked)
        m._is_locked = part_is_locked;
    if (master->_block_isreserved)
        m._block_isreserved = part_block_isreserved;
    if (master->_block_isbad)
        m._block_isbad = part_block_isbad;
    if (master->_block_markbad)
        m._block_markbad = part_block_markbad;
    m._erase = part_erase;
    slave->master = master;
    slave->offset = part->offset;

    long long ofs = (long long)slave->offset;
    if (ofs == MTDPART_OFS_APPEND) {
        slave->offset = cur_offset;
    } else if (ofs == MTDPART_OFS_NXTBLK) {
        slave->offset = cur_offset;
        u32 rem;
        u64 blocks = div_u64_rem(cur_offset, master->erasesize, &rem);
        if (rem) {
            slave->offset = (blocks + 1) * master->erasesize;
            printk(KERN_NOTICE "Moving partition %d: 0x%012llx -> 0x%012llx\n", partno,
                   (unsigned long long)cur_offset, (unsigned long long)slave->offset);
        }
    } else if (ofs == MTDPART_OFS_RETAIN) {
        slave->offset = cur_offset;
        if (master->size - slave->offset >= m.size) {
            m.size = master->size - slave->offset - m.size;
        } else {
            printk(KERN_ERR "mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n",
                   part->name, (unsigned long long)(master->size - slave->offset),
                   (unsigned long long)m.size);
            slave->offset = 0;
            m.size = 0;
            return slave;
        }
    }
    if (m.size == MTDPART_SIZ_FULL)
        m.size = master->size - slave->offset;

    printk(KERN_NOTICE "0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)slave->offset,
           (unsigned long long)(slave->offset + m.size), m.name);

    if (slave->offset >= master->size) {
        slave->offset = 0;
        m.size = 0;
        printk(KERN_ERR "mtd: partition \"%s\" is out of reach -- disabled\n", part->name);
        return slave;
    }
    if (slave->offset + m.size > master->size) {
        m.size = master->size - slave->offset;
        printk(KERN_WARNING "mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
               part->name, master->name, (unsigned long long)m.size);
    }
    if (master->numeraseregions > 1) {
        struct mtd_erase_region_info *regions = master->eraseregions;
        int i, max = master->numeraseregions;
        u64 end = slave->offset + m.size;
        for (i = 0; i < max && regions[i].offset <= slave->offset; i++)
            ;
        if (i > 0)
            i--;
        for (; i < max && regions[i].offset < end; i++)
            if (m.erasesize < regions[i].erasesize)
                m.erasesize = regions[i].erasesize;
        BUG_ON(m.erasesize == 0);
    } else {
        m.erasesize = master->erasesize;
    }
    if ((m.flags & MTD_WRITEABLE) && mod_u64(slave->offset, m.erasesize)) {
        m.flags &= ~MTD_WRITEABLE;
        printk(KERN_WARNING "mtd: partition \"%s\" doesn't start on an erase block boundary -- force read-only\n",
               part->name);
    }
    if ((m.flags & MTD_WRITEABLE) && mod_u64(m.size, m.erasesize)) {
        m.flags &= ~MTD_WRITEABLE;
        printk(KERN_WARNING "mtd: partition \"%s\" doesn't end on an erase block -- force read-only\n",
               part->name);
    }
    m.ecclayout = master->ecclayout;
    m.ecc_step_size = master->ecc_step_size;
    m.ecc_strength = master->ecc_strength;
    m.bitflip_threshold = master->bitflip_threshold;
    if (master->_block_isbad) {
        for (u64 offs = 0; offs < m.size; offs += m.erasesize) {
            if (mtd_block_isreserved(master, offs + slave->offset))
                m.ecc_stats.bbtblocks++;
            else if (mtd_block_isbad(master, offs + slave->offset))
                m.ecc_stats.badblocks++;
        }
    }
    return slave;
}

int add_mtd_partitions(struct mtd_device *master, const struct mtd_partition *parts, int nbparts)
{
    u64 cur_offset = 0;
    printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", nbparts, master->name);
    for (int i = 0; i < nbparts; i++) {
        struct mtd_part *slave = allocate_partition(master, parts + i, i, cur_offset);
        if (IS_ERR(slave))
            return PTR_ERR(slave);
        {
            mutex_hold hold(mtd_partitions_mutex);
            list_add(&slave->list, &mtd_partitions);
        }
        (void)add_mtd_device(&slave->mtd);
        mtd_add_partition_attrs(slave);
        cur_offset = slave->offset + slave->mtd.size;
    }
    return 0;
}

int del_mtd_partitions(struct mtd_device *master)
{
    struct mtd_part *slave, *next;
    int err = 0;
    mutex_hold hold(mtd_partitions_mutex);
    list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
        if (slave->master != master)
            continue;
        int ret = del_mtd_device(&slave->mtd);
        if (ret < 0) {
            err = ret;
            continue;
        }
        list_del(&slave->list);
        free_partition(slave);
    }
    return err;
}

int mtd_add_partition(struct mtd_device *master, const char *name, long long offset, long long length)
{
    if (offset == MTDPART_OFS_APPEND || offset == MTDPART_OFS_NXTBLK)
        return -EINVAL;
    if (length == MTDPART_SIZ_FULL)
        length = (long long)master->size - offset;
    if (length <= 0)
        return -EINVAL;
    struct mtd_partition part = {.name = name, .size = (u64)length, .offset = (u64)offset};
    struct mtd_part *p = allocate_partition(master, &part, -1, (u64)offset);
    if (IS_ERR(p))
        return PTR_ERR(p);
    {
        mutex_hold hold(mtd_partitions_mutex);
        list_add(&p->list, &mtd_partitions);
    }
    (void)add_mtd_device(&p->mtd);
    mtd_add_partition_attrs(p);
    return 0;
}

int mtd_del_partition(struct mtd_device *master, int partno)
{
    struct mtd_part *slave, *next;
    int ret = -EINVAL;
    mutex_hold hold(mtd_partitions_mutex);
    list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
        if (slave->master == master && slave->mtd.index == partno) {
            device_remove_file(&slave->mtd.dev, &dev_attr_offset);
            ret = del_mtd_device(&slave->mtd);
            if (ret < 0)
                break;
            list_del(&slave->list);
            free_partition(slave);
            break;
        }
    }
    return ret;
}

int mtd_is_partition(const struct mtd_device *mtd)
{
    struct mtd_part *part;
    mutex_hold hold(mtd_partitions_mutex);
    list_for_each_entry(part, &mtd_partitions, list) {
        if (&part->mtd == mtd)
            return 1;
    }
    return 0;
}

u64 mtd_get_device_size(const struct mtd_device *mtd)
{
    if (!mtd_is_partition(mtd))
        return mtd->size;
    return PART(const_cast<struct mtd_device *>(mtd))->master->size;
}

void register_mtd_parser(struct mtd_part_parser *p)
{
    vx::spin_guard g(part_parser_lock);
    list_add(&p->list, &part_parsers);
}

void deregister_mtd_parser(struct mtd_part_parser *p)
{
    vx::spin_guard g(part_parser_lock);
    list_del(&p->list);
}

int parse_mtd_partitions(struct mtd_device *master, const char *const *types,
                         struct mtd_partition **pparts, struct mtd_part_parser_data *data)
{
    static const char *const default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};
    int ret = 0;
    if (!types)
        types = default_mtd_part_types;
    for (; ret <= 0 && *types; types++) {
        struct mtd_part_parser *parser = get_partition_parser(*types);
        if (!parser && !__request_module(true, "%s", *types))
            parser = get_partition_parser(*types);
        if (!parser)
            continue;
        ret = parser->parse_fn(master, pparts, data);
        module_put(parser->owner);
        if (ret > 0) {
            printk(KERN_NOTICE "%d %s partitions found on MTD device %s\n", ret, parser->name, master->name);
            break;
        }
    }
    return ret;
}

}  // extern "C"
