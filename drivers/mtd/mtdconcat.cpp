// Concatenation: several MTD devices made into one, requests cut at the
// subdevices' boundaries and passed on.
#include <vexlo/err.h>
#include <vexlo/math64.h>
#include <vexlo/mtd/concat.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <vexlo/wait.h>

namespace {

struct mtd_concat *CONCAT(struct mtd_device *mtd) { return container_of(mtd, struct mtd_concat, mtd); }

// Keeps the ECC results of read pieces: an uncorrectable one wins over a
// correction; both are counted.
bool note_ecc(struct mtd_device *mtd, int err, int &result)
{
    if (mtd_is_eccerr(err)) {
        mtd->ecc_stats.errors++;
        result = err;
        return true;
    }
    if (mtd_is_bitflip(err)) {
        mtd->ecc_stats.corrected++;
        if (!mtd_is_eccerr(result))
            result = err;
        return true;
    }
    return !err;
}

int concat_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct mtd_concat *concat = CONCAT(mtd);
    int ret = 0;
    *retlen = 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (from >= (loff_t)subdev->size) {
            from -= subdev->size;
            continue;
        }
        size_t size = (u64)from + len > subdev->size ? (size_t)(subdev->size - from) : len;
        size_t retsize;
        int err = mtd_read(subdev, from, size, &retsize, buf);
        if (!note_ecc(mtd, err, ret))
            return err;
        *retlen += retsize;
        len -= size;
        if (len == 0)
            return ret;
        buf += size;
        from = 0;
    }
    return -EINVAL;
}

int concat_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct mtd_concat *concat = CONCAT(mtd);
    *retlen = 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (to >= (loff_t)subdev->size) {
            to -= subdev->size;
            continue;
        }
        size_t size = (u64)to + len > subdev->size ? (size_t)(subdev->size - to) : len;
        size_t retsize;
        int err = mtd_write(subdev, to, size, &retsize, buf);
        if (err)
            return err;
        *retlen += retsize;
        len -= size;
        if (len == 0)
            return 0;
        buf += size;
        to = 0;
    }
    return -EINVAL;
}

int concat_writev(struct mtd_device *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
                  size_t *retlen)
{
    struct mtd_concat *concat = CONCAT(mtd);
    u64 total_len = 0;
    for (unsigned long i = 0; i < count; i++)
        total_len += vecs[i].iov_len;
    if (mtd->writesize > 1) {
        u64 mask = mtd->writesize - 1;
        if (((u64)to & mask) || (total_len & mask))
            return -EINVAL;
    }
    struct kvec *vecs_copy = static_cast<struct kvec *>(kmemdup(vecs, sizeof(*vecs) * count, GFP_KERNEL));
    if (!vecs_copy)
        return -ENOMEM;
    *retlen = 0;
    unsigned long entry_low = 0, entry_high;
    int err = -EINVAL;
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (to >= (loff_t)subdev->size) {
            to -= subdev->size;
            continue;
        }
        u64 size = total_len < subdev->size - to ? total_len : subdev->size - to;
        u64 wsize = size;
        for (entry_high = entry_low; entry_high < count; entry_high++) {
            size_t l = vecs_copy[entry_high].iov_len;
            if (size <= l)
                break;
            size -= l;
        }
        size_t old_iov_len = vecs_copy[entry_high].iov_len;
        vecs_copy[entry_high].iov_len = (size_t)size;
        size_t retsize;
        err = mtd_writev(subdev, &vecs_copy[entry_low], entry_high - entry_low + 1, to, &retsize);
        vecs_copy[entry_high].iov_len = old_iov_len - (size_t)size;
        vecs_copy[entry_high].iov_base = static_cast<u8 *>(vecs_copy[entry_high].iov_base) + size;
        entry_low = entry_high;
        if (err)
            break;
        *retlen += retsize;
        total_len -= wsize;
        if (total_len == 0)
            break;
        err = -EINVAL;
        to = 0;
    }
    kfree(vecs_copy);
    return err;
}

int concat_oob(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops, bool write)
{
    struct mtd_concat *concat = CONCAT(mtd);
    struct mtd_oob_ops devops = *ops;
    int ret = 0;
    ops->retlen = ops->oobretlen = 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (from >= (loff_t)subdev->size) {
            from -= subdev->size;
            continue;
        }
        if ((u64)from + devops.len > subdev->size)
            devops.len = (size_t)(subdev->size - from);
        int err = write ? mtd_write_oob(subdev, from, &devops) : mtd_read_oob(subdev, from, &devops);
        ops->retlen += devops.retlen;
        ops->oobretlen += devops.oobretlen;
        if (write) {
            if (err)
                return err;
        } else if (!note_ecc(mtd, err, ret)) {
            return err;
        }
        if (devops.datbuf) {
            devops.len = ops->len - ops->retlen;
            if (!devops.len)
                return ret;
            devops.datbuf += devops.retlen;
        }
        if (devops.oobbuf) {
            devops.ooblen = ops->ooblen - ops->oobretlen;
            if (!devops.ooblen)
                return ret;
            devops.oobbuf += devops.oobretlen;
        }
        from = 0;
    }
    return -EINVAL;
}

int concat_read_oob(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops)
{
    return concat_oob(mtd, from, ops, false);
}

int concat_write_oob(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops)
{
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    return concat_oob(mtd, to, ops, true);
}

void concat_erase_callback(struct erase_info *instr)
{
    wake_up(reinterpret_cast<wait_queue_head_t *>(instr->priv));
}

int concat_dev_erase(struct mtd_device *mtd, struct erase_info *erase)
{
    wait_queue_head_t waitq;
    init_waitqueue_head(&waitq);
    erase->mtd = mtd;
    erase->callback = concat_erase_callback;
    erase->priv = reinterpret_cast<unsigned long>(&waitq);
    int err = mtd_erase(mtd, erase);
    if (!err) {
        wait_event(waitq, erase->state == MTD_ERASE_DONE || erase->state == MTD_ERASE_FAILED);
        err = erase->state == MTD_ERASE_FAILED ? -EIO : 0;
    }
    return err;
}

int concat_erase(struct mtd_device *mtd, struct erase_info *instr)
{
    struct mtd_concat *concat = CONCAT(mtd);
    if (!mtd->numeraseregions) {
        u64 mask = (u64)mtd->erasesize - 1;
        if ((instr->addr & mask) || (instr->len & mask))
            return -EINVAL;
    } else {
        struct mtd_erase_region_info *erase_regions = mtd->eraseregions;
        int i, n = mtd->numeraseregions;
        for (i = 0; i < n && instr->addr >= erase_regions[i].offset; i++)
            ;
        --i;
        if (i < 0 || (instr->addr & (erase_regions[i].erasesize - 1)))
            return -EINVAL;
        for (; i < n && (instr->addr + instr->len) >= erase_regions[i].offset; i++)
            ;
        --i;
        if (i < 0 || ((instr->addr + instr->len) & (erase_regions[i].erasesize - 1)))
            return -EINVAL;
    }
    struct erase_info *erase = static_cast<struct erase_info *>(kmalloc(sizeof(*erase), GFP_KERNEL));
    if (!erase)
        return -ENOMEM;
    *erase = *instr;
    u64 length = instr->len;
    u64 offset = 0;
    int i;
    for (i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (subdev->size <= erase->addr) {
            erase->addr -= subdev->size;
            offset += subdev->size;
        } else {
            break;
        }
    }
    int err = 0;
    for (; length > 0 && i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (erase->addr + length > subdev->size)
            erase->len = subdev->size - erase->addr;
        else
            erase->len = length;
        length -= erase->len;
        err = concat_dev_erase(subdev, erase);
        if (err) {
            if (erase->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
                instr->fail_addr = erase->fail_addr + offset;
            break;
        }
        erase->addr = 0;
        offset += subdev->size;
    }
    instr->state = erase->state;
    kfree(erase);
    if (err)
        return err;
    if (instr->callback)
        instr->callback(instr);
    return 0;
}

int concat_lock_common(struct mtd_device *mtd, loff_t ofs, u64 len, bool lock)
{
    struct mtd_concat *concat = CONCAT(mtd);
    int err = lock ? -EINVAL : 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (ofs >= (loff_t)subdev->size) {
            ofs -= subdev->size;
            continue;
        }
        u64 size = (u64)ofs + len > subdev->size ? subdev->size - ofs : len;
        err = lock ? mtd_lock(subdev, ofs, size) : mtd_unlock(subdev, ofs, size);
        if (err)
            break;
        len -= size;
        if (len == 0)
            break;
        err = -EINVAL;
        ofs = 0;
    }
    return err;
}

int concat_lock(struct mtd_device *mtd, loff_t ofs, u64 len) { return concat_lock_common(mtd, ofs, len, true); }
int concat_unlock(struct mtd_device *mtd, loff_t ofs, u64 len) { return concat_lock_common(mtd, ofs, len, false); }

void concat_sync(struct mtd_device *mtd)
{
    struct mtd_concat *concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++)
        mtd_sync(concat->subdev[i]);
}

int concat_suspend(struct mtd_device *mtd)
{
    struct mtd_concat *concat = CONCAT(mtd);
    int rc = 0;
    for (int i = 0; i < concat->num_subdev; i++)
        if ((rc = mtd_suspend(concat->subdev[i])) < 0)
            return rc;
    return rc;
}

void concat_resume(struct mtd_device *mtd)
{
    struct mtd_concat *concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++)
        mtd_resume(concat->subdev[i]);
}

int concat_block_isbad(struct mtd_device *mtd, loff_t ofs)
{
    struct mtd_concat *concat = CONCAT(mtd);
    if (!mtd_can_have_bb(concat->subdev[0]))
        return 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (ofs >= (loff_t)subdev->size) {
            ofs -= subdev->size;
            continue;
        }
        return mtd_block_isbad(subdev, ofs);
    }
    return 0;
}

int concat_block_markbad(struct mtd_device *mtd, loff_t ofs)
{
    struct mtd_concat *concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (ofs >= (loff_t)subdev->size) {
            ofs -= subdev->size;
            continue;
        }
        int err = mtd_block_markbad(subdev, ofs);
        if (!err)
            mtd->ecc_stats.badblocks++;
        return err;
    }
    return -EINVAL;
}

unsigned long concat_get_unmapped_area(struct mtd_device *mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags)
{
    struct mtd_concat *concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++) {
        struct mtd_device *subdev = concat->subdev[i];
        if (offset >= subdev->size) {
            offset -= (unsigned long)subdev->size;
            continue;
        }
        return mtd_get_unmapped_area(subdev, len, offset, flags);
    }
    return (unsigned long)-ENOSYS;
}

}  // namespace

extern "C" {

struct mtd_device *mtd_concat_create(struct mtd_device *subdev[], int num_devs, const char *name)
{
    printk(KERN_NOTICE "Concatenating MTD devices:\n");
    for (int i = 0; i < num_devs; i++)
        printk(KERN_NOTICE "(%d): \"%s\"\n", i, subdev[i]->name);
    printk(KERN_NOTICE "into device \"%s\"\n", name);

    size_t size = sizeof(struct mtd_concat) + num_devs * sizeof(struct mtd_device *);
    struct mtd_concat *concat = static_cast<struct mtd_concat *>(kzalloc(size, GFP_KERNEL));
    if (!concat) {
        printk("memory allocation error while creating concatenated device \"%s\"\n", name);
        return nullptr;
    }
    concat->subdev = reinterpret_cast<struct mtd_device **>(concat + 1);
    struct mtd_device &m = concat->mtd;
    m.type = subdev[0]->type;
    m.flags = subdev[0]->flags;
    m.size = subdev[0]->size;
    m.erasesize = subdev[0]->erasesize;
    m.writesize = subdev[0]->writesize;
    m.writebufsize = subdev[0]->writebufsize;
    m.subpage_shift = subdev[0]->subpage_shift;
    m.oobsize = subdev[0]->oobsize;
    m.oobavail = subdev[0]->oobavail;
    if (subdev[0]->_writev)
        m._writev = concat_writev;
    if (subdev[0]->_read_oob)
        m._read_oob = concat_read_oob;
    if (subdev[0]->_write_oob)
        m._write_oob = concat_write_oob;
    if (subdev[0]->_block_isbad)
        m._block_isbad = concat_block_isbad;
    if (subdev[0]->_block_markbad)
        m._block_markbad = concat_block_markbad;
    m.ecc_stats.badblocks = subdev[0]->ecc_stats.badblocks;
    m.ecclayout = subdev[0]->ecclayout;
    concat->subdev[0] = subdev[0];

    for (int i = 1; i < num_devs; i++) {
        if (m.type != subdev[i]->type) {
            kfree(concat);
            printk("Incompatible device type on \"%s\"\n", subdev[i]->name);
            return nullptr;
        }
        if (m.flags != subdev[i]->flags) {
            if ((m.flags ^ subdev[i]->flags) & ~MTD_WRITEABLE) {
                kfree(concat);
                printk("Incompatible device flags on \"%s\"\n", subdev[i]->name);
                return nullptr;
            }
            m.flags |= subdev[i]->flags & MTD_WRITEABLE;
        }
        m.size += subdev[i]->size;
        m.ecc_stats.badblocks += subdev[i]->ecc_stats.badblocks;
        if (m.writebufsize < subdev[i]->writebufsize)
            m.writebufsize = subdev[i]->writebufsize;
        if (m.writesize != subdev[i]->writesize || m.subpage_shift != subdev[i]->subpage_shift ||
            m.oobsize != subdev[i]->oobsize || !m._read_oob != !subdev[i]->_read_oob ||
            !m._write_oob != !subdev[i]->_write_oob) {
            kfree(concat);
            printk("Incompatible OOB or ECC data on \"%s\"\n", subdev[i]->name);
            return nullptr;
        }
        concat->subdev[i] = subdev[i];
    }
    concat->num_subdev = num_devs;
    m.name = name;
    m._erase = concat_erase;
    m._read = concat_read;
    m._write = concat_write;
    m._sync = concat_sync;
    m._lock = concat_lock;
    m._unlock = concat_unlock;
    m._suspend = concat_suspend;
    m._resume = concat_resume;
    m._get_unmapped_area = concat_get_unmapped_area;

    // Erase sizes: one region per run of equal erase size across all the
    // subdevices (and their own regions).
    u32 max_erasesize = subdev[0]->erasesize, curr_erasesize = subdev[0]->erasesize;
    int num_erase_region = 1;
    for (int i = 0; i < num_devs; i++) {
        if (subdev[i]->numeraseregions == 0) {
            if (subdev[i]->erasesize != curr_erasesize) {
                ++num_erase_region;
                curr_erasesize = subdev[i]->erasesize;
                if (curr_erasesize > max_erasesize)
                    max_erasesize = curr_erasesize;
            }
        } else {
            struct mtd_erase_region_info *r = subdev[i]->eraseregions;
            for (int j = 0; j < subdev[i]->numeraseregions; j++) {
                if (r[j].erasesize != curr_erasesize) {
                    ++num_erase_region;
                    curr_erasesize = r[j].erasesize;
                    if (curr_erasesize > max_erasesize)
                        max_erasesize = curr_erasesize;
                }
            }
        }
    }
    if (num_erase_region == 1) {
        m.erasesize = curr_erasesize;
        m.numeraseregions = 0;
        return &m;
    }
    m.erasesize = max_erasesize;
    m.numeraseregions = num_erase_region;
    struct mtd_erase_region_info *erase_region_p = static_cast<struct mtd_erase_region_info *>(
        kcalloc(num_erase_region, sizeof(struct mtd_erase_region_info), GFP_KERNEL));
    if (!erase_region_p) {
        kfree(concat);
        printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
        return nullptr;
    }
    m.eraseregions = erase_region_p;
    curr_erasesize = subdev[0]->erasesize;
    u64 begin = 0, position = 0;
    for (int i = 0; i < num_devs; i++) {
        if (subdev[i]->numeraseregions == 0) {
            if (subdev[i]->erasesize != curr_erasesize) {
                erase_region_p->offset = begin;
                erase_region_p->erasesize = curr_erasesize;
                erase_region_p->numblocks = (u32)div_u64(position - begin, curr_erasesize);
                begin = position;
                curr_erasesize = subdev[i]->erasesize;
                ++erase_region_p;
            }
            position += subdev[i]->size;
        } else {
            struct mtd_erase_region_info *r = subdev[i]->eraseregions;
            for (int j = 0; j < subdev[i]->numeraseregions; j++) {
                if (r[j].erasesize != curr_erasesize) {
                    erase_region_p->offset = begin;
                    erase_region_p->erasesize = curr_erasesize;
                    erase_region_p->numblocks = (u32)div_u64(position - begin, curr_erasesize);
                    begin = position;
                    curr_erasesize = r[j].erasesize;
                    ++erase_region_p;
                }
                position += (u64)r[j].numblocks * r[j].erasesize;
            }
        }
    }
    erase_region_p->offset = begin;
    erase_region_p->erasesize = curr_erasesize;
    erase_region_p->numblocks = (u32)div_u64(position - begin, curr_erasesize);
    return &m;
}

void mtd_concat_destroy(struct mtd_device *mtd)
{
    struct mtd_concat *concat = CONCAT(mtd);
    if (concat->mtd.numeraseregions)
        kfree(concat->mtd.eraseregions);
    kfree(concat);
}

}  // extern "C"
