// The MTD character devices (major 90): "mtdN" (even minors) reads, writes
// and erases a device from user space, "mtdNro" (odd minors) only reads it;
// the ioctls give its geometry, out-of-band access, bad blocks, locking,
// one-time-programmable regions and run-time partitions.
#include <asm/uaccess.h>
#include <vexlo/cdev.h>
#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/kdev_t.h>
#include <vexlo/mm_area.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/wait.h>

#include "mtd_guard.h"

using mtd_internal::mutex_hold;

namespace {

constexpr unsigned MTD_CHAR_MAJOR = 90;
DEFINE_MUTEX(mtd_mutex);

// The partition-ioctl records (argument and partition), as user space lays
// them out.
struct blkpg_ioctl_arg {
    int op;
    int flags;
    int datalen;
    void *data;
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);
struct blkpg_partition {
    long long start;
    long long length;
    int pno;
    char devname[64];
    char volname[64];
};
static_assert(sizeof(blkpg_partition) == 152);
static_assert(__builtin_offsetof(blkpg_partition, devname) == 20);
constexpr unsigned BLKPG = 0x20001269, BLKRRPART = 0x2000125F;
constexpr int BLKPG_ADD_PARTITION = 1, BLKPG_DEL_PARTITION = 2;

struct mtd_file_info {
    struct mtd_device *mtd;
    int mode;
};

loff_t mtdchar_lseek(struct file *file, loff_t offset, int orig)
{
    struct mtd_file_info *mfi = static_cast<struct mtd_file_info *>(file->private_data);
    return fixed_size_llseek(file, offset, orig, (loff_t)mfi->mtd->size);
}

int mtdchar_open(struct inode *inode, struct file *file)
{
    int minor = iminor(inode);
    int devnum = minor >> 1;
    if ((file->f_mode & FMODE_WRITE) && (minor & 1))
        return -EACCES;
    mutex_hold hold(mtd_mutex);
    struct mtd_device *mtd = get_mtd_device(nullptr, devnum);
    if (IS_ERR(mtd))
        return PTR_ERR(mtd);
    int ret = 0;
    struct mtd_file_info *mfi = nullptr;
    if (mtd->type == MTD_ABSENT)
        ret = -ENODEV;
    else if ((file->f_mode & FMODE_WRITE) && !(mtd->flags & MTD_WRITEABLE))
        ret = -EACCES;
    else if (!(mfi = static_cast<struct mtd_file_info *>(kzalloc(sizeof(*mfi), GFP_KERNEL))))
        ret = -ENOMEM;
    if (ret) {
        put_mtd_device(mtd);
        return ret;
    }
    mfi->mtd = mtd;
    file->private_data = mfi;
    return 0;
}

int mtdchar_close(struct inode *inode, struct file *file)
{
    struct mtd_file_info *mfi = static_cast<struct mtd_file_info *>(file->private_data);
    if (file->f_mode & FMODE_WRITE)
        mtd_sync(mfi->mtd);
    put_mtd_device(mfi->mtd);
    file->private_data = nullptr;
    kfree(mfi);
    return 0;
}

// Data without ECC (raw file mode), through the out-of-band operations.
int raw_transfer(struct mtd_device *mtd, loff_t pos, size_t len, u8 *kbuf, bool write, size_t *retlen)
{
    struct mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_RAW;
    ops.datbuf = kbuf;
    ops.len = len;
    int ret = write ? mtd_write_oob(mtd, pos, &ops) : mtd_read_oob(mtd, pos, &ops);
    *retlen = ops.retlen;
    return ret;
}

ssize_t mtdchar_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct mtd_file_info *mfi = static_cast<struct mtd_file_info *>(file->private_data);
    struct mtd_device *mtd = mfi->mtd;
    if (*ppos + (loff_t)count > (loff_t)mtd->size)
        count = (size_t)(mtd->size - *ppos);
    if (!count)
        return 0;
    size_t size = count;
    u8 *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = count < size ? count : size;
        size_t retlen = 0;
        int ret;
        switch (mfi->mode) {
        case MTD_FILE_MODE_OTP_FACTORY:
            ret = mtd_read_fact_prot_reg(mtd, *ppos, len, &retlen, kbuf);
            break;
        case MTD_FILE_MODE_OTP_USER:
            ret = mtd_read_user_prot_reg(mtd, *ppos, len, &retlen, kbuf);
            break;
        case MTD_FILE_MODE_RAW:
            ret = raw_transfer(mtd, *ppos, len, kbuf, false, &retlen);
            break;
        default:
            ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
        }
        if (!ret || mtd_is_bitflip_or_eccerr(ret)) {
            *ppos += retlen;
            if (copy_to_user(buf, kbuf, retlen)) {
                kfree(kbuf);
                return -EFAULT;
            }
            total += retlen;
            count -= retlen;
            buf += retlen;
            if (retlen == 0)
                count = 0;
        } else {
            kfree(kbuf);
            return ret;
        }
    }
    kfree(kbuf);
    return total;
}

ssize_t mtdchar_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct mtd_file_info *mfi = static_cast<struct mtd_file_info *>(file->private_data);
    struct mtd_device *mtd = mfi->mtd;
    if (*ppos == (loff_t)mtd->size)
        return -ENOSPC;
    if (*ppos + (loff_t)count > (loff_t)mtd->size)
        count = (size_t)(mtd->size - *ppos);
    if (!count)
        return 0;
    size_t size = count;
    u8 *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = count < size ? count : size;
        if (copy_from_user(kbuf, buf, len)) {
            kfree(kbuf);
            return -EFAULT;
        }
        size_t retlen = 0;
        int ret;
        switch (mfi->mode) {
        case MTD_FILE_MODE_OTP_FACTORY:
            ret = -EROFS;
            break;
        case MTD_FILE_MODE_OTP_USER:
            ret = mtd_write_user_prot_reg(mtd, *ppos, len, &retlen, kbuf);
            break;
        case MTD_FILE_MODE_RAW:
            ret = raw_transfer(mtd, *ppos, len, kbuf, true, &retlen);
            break;
        default:
            ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
        }
        if (ret == -ENOSPC && total)
            break;
        if (ret) {
            kfree(kbuf);
            return ret;
        }
        *ppos += retlen;
        total += retlen;
        count -= retlen;
        buf += retlen;
    }
    kfree(kbuf);
    return total;
}

void mtdchar_erase_callback(struct erase_info *instr)
{
    wake_up(reinterpret_cast<wait_queue_head_t *>(instr->priv));
}

int otp_select_filemode(struct mtd_file_info *mfi, int mode)
{
    struct mtd_device *mtd = mfi->mtd;
    size_t retlen;
    switch (mode) {
    case MTD_OTP_FACTORY:
        if (mtd_read_fact_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        mfi->mode = MTD_FILE_MODE_OTP_FACTORY;
        return 0;
    case MTD_OTP_USER:
        if (mtd_read_user_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        mfi->mode = MTD_FILE_MODE_OTP_USER;
        return 0;
    case MTD_OTP_OFF:
        return 0;
    default:
        return -EINVAL;
    }
}

int mtdchar_erase(struct mtd_device *mtd, u64 start, u64 length)
{
    struct erase_info *erase = static_cast<struct erase_info *>(kzalloc(sizeof(*erase), GFP_KERNEL));
    if (!erase)
        return -ENOMEM;
    wait_queue_head_t waitq;
    init_waitqueue_head(&waitq);
    erase->addr = start;
    erase->len = length;
    erase->mtd = mtd;
    erase->callback = mtdchar_erase_callback;
    erase->priv = reinterpret_cast<unsigned long>(&waitq);
    int ret = mtd_erase(mtd, erase);
    if (!ret) {
        wait_event(waitq, erase->state == MTD_ERASE_DONE || erase->state == MTD_ERASE_FAILED);
        ret = erase->state == MTD_ERASE_FAILED ? -EIO : 0;
    }
    kfree(erase);
    return ret;
}

int mtdchar_writeoob(struct file *file, struct mtd_device *mtd, u64 start, u32 length, void *ptr,
                     u32 *retp)
{
    struct mtd_file_info *mfi = static_cast<struct mtd_file_info *>(file->private_data);
    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;
    if (length > 4096)
        return -EINVAL;
    if (!mtd->_write_oob)
        return -EOPNOTSUPP;
    if (!access_ok(VERIFY_READ, ptr, length))
        return -EFAULT;
    struct mtd_oob_ops ops = {};
    ops.ooblen = length;
    ops.ooboffs = (u32)(start & (mtd->writesize - 1));
    ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
    if (ops.ooboffs && ops.ooblen > mtd->oobsize - ops.ooboffs)
        return -EINVAL;
    ops.oobbuf = static_cast<u8 *>(memdup_user(ptr, length));
    if (IS_ERR(ops.oobbuf))
        return PTR_ERR(ops.oobbuf);
    start &= ~((u64)mtd->writesize - 1);
    int ret = mtd_write_oob(mtd, (loff_t)start, &ops);
    u32 retlen = (u32)ops.oobretlen;
    if (copy_to_user(retp, &retlen, sizeof(retlen)))
        ret = -EFAULT;
    kfree(ops.oobbuf);
    return ret;
}

int mtdchar_readoob(struct file *file, struct mtd_device *mtd, u64 start, u32 length, void *ptr,
                    u32 *retp)
{
    struct mtd_file_info *mfi = static_cast<struct mtd_file_info *>(file->private_data);
    if (length > 4096)
        return -EINVAL;
    if (!access_ok(VERIFY_WRITE, ptr, length))
        return -EFAULT;
    struct mtd_oob_ops ops = {};
    ops.ooblen = length;
    ops.ooboffs = (u32)(start & (mtd->writesize - 1));
    ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
    if (ops.ooboffs && ops.ooblen > mtd->oobsize - ops.ooboffs)
        return -EINVAL;
    ops.oobbuf = static_cast<u8 *>(kmalloc(length, GFP_KERNEL));
    if (!ops.oobbuf)
        return -ENOMEM;
    start &= ~((u64)mtd->writesize - 1);
    int ret = mtd_read_oob(mtd, (loff_t)start, &ops);
    u32 retlen = (u32)ops.oobretlen;
    if (put_user(retlen, retp))
        ret = -EFAULT;
    else if (ops.oobretlen && copy_to_user(ptr, ops.oobbuf, ops.oobretlen))
        ret = -EFAULT;
    kfree(ops.oobbuf);
    if (mtd_is_bitflip_or_eccerr(ret))
        return 0;
    return ret;
}

int mtdchar_write_ioctl(struct mtd_device *mtd, struct mtd_write_req *argp)
{
    struct mtd_write_req req;
    if (copy_from_user(&req, argp, sizeof(req)))
        return -EFAULT;
    void *usr_data = reinterpret_cast<void *>((unsigned long)req.usr_data);
    void *usr_oob = reinterpret_cast<void *>((unsigned long)req.usr_oob);
    if (!access_ok(VERIFY_READ, usr_data, req.len) || !access_ok(VERIFY_READ, usr_oob, req.ooblen))
        return -EFAULT;
    if (!mtd->_write_oob)
        return -EOPNOTSUPP;
    struct mtd_oob_ops ops = {};
    ops.mode = req.mode;
    ops.len = (size_t)req.len;
    ops.ooblen = (size_t)req.ooblen;
    ops.ooboffs = 0;
    if (usr_data) {
        ops.datbuf = static_cast<u8 *>(memdup_user(usr_data, ops.len));
        if (IS_ERR(ops.datbuf))
            return PTR_ERR(ops.datbuf);
    }
    if (usr_oob) {
        ops.oobbuf = static_cast<u8 *>(memdup_user(usr_oob, ops.ooblen));
        if (IS_ERR(ops.oobbuf)) {
            kfree(ops.datbuf);
            return PTR_ERR(ops.oobbuf);
        }
    }
    int ret = mtd_write_oob(mtd, (loff_t)req.start, &ops);
    kfree(ops.datbuf);
    kfree(ops.oobbuf);
    return ret;
}

int shrink_ecclayout(const struct nand_ecclayout *from, struct nand_ecclayout_user *to)
{
    memset(to, 0, sizeof(*to));
    to->eccbytes = from->eccbytes < 64 ? from->eccbytes : 64;
    for (u32 i = 0; i < to->eccbytes; i++)
        to->eccpos[i] = from->eccpos[i];
    for (int i = 0; i < 8; i++) {
        if (from->oobfree[i].length == 0 && from->oobfree[i].offset == 0)
            break;
        to->oobavail += from->oobfree[i].length;
        to->oobfree[i].offset = from->oobfree[i].offset;
        to->oobfree[i].length = from->oobfree[i].length;
    }
    return 0;
}

int mtdchar_blkpg_ioctl(struct mtd_device *mtd, struct blkpg_ioctl_arg *arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct blkpg_ioctl_arg a;
    struct blkpg_partition p;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    if (copy_from_user(&p, a.data, sizeof(p)))
        return -EFAULT;
    switch (a.op) {
    case BLKPG_ADD_PARTITION:
        if (mtd_is_partition(mtd))
            return -EINVAL;
        p.devname[63] = '\0';
        return mtd_add_partition(mtd, p.devname, p.start, p.length);
    case BLKPG_DEL_PARTITION:
        if (p.pno < 0)
            return -EINVAL;
        return mtd_del_partition(mtd, p.pno);
    default:
        return -EINVAL;
    }
}

int mtdchar_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct mtd_file_info *mfi = static_cast<struct mtd_file_info *>(file->private_data);
    struct mtd_device *mtd = mfi->mtd;
    void *argp = reinterpret_cast<void *>(arg);
    u32 size = (cmd >> 16) & 0x1fff;
    if (cmd & 0x80000000u) {
        if (!access_ok(VERIFY_READ, argp, size))
            return -EFAULT;
    }
    if (cmd & 0x40000000u) {
        if (!access_ok(VERIFY_WRITE, argp, size))
            return -EFAULT;
    }
    int ret = 0;
    switch (cmd) {
    case MEMGETREGIONCOUNT:
        if (copy_to_user(argp, &mtd->numeraseregions, sizeof(int)))
            return -EFAULT;
        break;
    case MEMGETREGIONINFO: {
        u32 ur_idx;
        struct region_info_user *ur = static_cast<struct region_info_user *>(argp);
        if (get_user(ur_idx, &ur->regionindex))
            return -EFAULT;
        if (ur_idx >= (u32)mtd->numeraseregions)
            return -EINVAL;
        struct mtd_erase_region_info *kr = &mtd->eraseregions[ur_idx];
        if (put_user((u32)kr->offset, &ur->offset) || put_user(kr->erasesize, &ur->erasesize) ||
            put_user(kr->numblocks, &ur->numblocks))
            return -EFAULT;
        break;
    }
    case MEMGETINFO: {
        struct mtd_info_user info;
        memset(&info, 0, sizeof(info));
        info.type = mtd->type;
        info.flags = mtd->flags;
        info.size = (u32)mtd->size;
        info.erasesize = mtd->erasesize;
        info.writesize = mtd->writesize;
        info.oobsize = mtd->oobsize;
        if (copy_to_user(argp, &info, sizeof(info)))
            return -EFAULT;
        break;
    }
    case MEMERASE:
    case MEMERASE64: {
        if (!(file->f_mode & FMODE_WRITE))
            return -EPERM;
        u64 start, len;
        if (cmd == MEMERASE64) {
            struct erase_info_user64 e;
            if (copy_from_user(&e, argp, sizeof(e)))
                return -EFAULT;
            start = e.start, len = e.length;
        } else {
            struct erase_info_user e;
            if (copy_from_user(&e, argp, sizeof(e)))
                return -EFAULT;
            start = e.start, len = e.length;
        }
        ret = mtdchar_erase(mtd, start, len);
        break;
    }
    case MEMWRITEOOB: {
        struct mtd_oob_buf *b = static_cast<struct mtd_oob_buf *>(argp);
        struct mtd_oob_buf buf;
        if (copy_from_user(&buf, b, sizeof(buf)))
            return -EFAULT;
        ret = mtdchar_writeoob(file, mtd, buf.start, buf.length, buf.ptr, &b->length);
        break;
    }
    case MEMREADOOB: {
        struct mtd_oob_buf *b = static_cast<struct mtd_oob_buf *>(argp);
        struct mtd_oob_buf buf;
        if (copy_from_user(&buf, b, sizeof(buf)))
            return -EFAULT;
        ret = mtdchar_readoob(file, mtd, buf.start, buf.length, buf.ptr, &b->start);
        break;
    }
    case MEMWRITEOOB64: {
        struct mtd_oob_buf64 *b = static_cast<struct mtd_oob_buf64 *>(argp);
        struct mtd_oob_buf64 buf;
        if (copy_from_user(&buf, b, sizeof(buf)))
            return -EFAULT;
        ret = mtdchar_writeoob(file, mtd, buf.start, buf.length,
                               reinterpret_cast<void *>((unsigned long)buf.usr_ptr), &b->length);
        break;
    }
    case MEMREADOOB64: {
        struct mtd_oob_buf64 *b = static_cast<struct mtd_oob_buf64 *>(argp);
        struct mtd_oob_buf64 buf;
        if (copy_from_user(&buf, b, sizeof(buf)))
            return -EFAULT;
        ret = mtdchar_readoob(file, mtd, buf.start, buf.length,
                              reinterpret_cast<void *>((unsigned long)buf.usr_ptr), &b->length);
        break;
    }
    case MEMWRITE:
        ret = mtdchar_write_ioctl(mtd, static_cast<struct mtd_write_req *>(argp));
        break;
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMISLOCKED: {
        struct erase_info_user e;
        if (copy_from_user(&e, argp, sizeof(e)))
            return -EFAULT;
        if (cmd == MEMLOCK)
            ret = mtd_lock(mtd, e.start, e.length);
        else if (cmd == MEMUNLOCK)
            ret = mtd_unlock(mtd, e.start, e.length);
        else
            ret = mtd_is_locked(mtd, e.start, e.length);
        break;
    }
    case MEMGETOOBSEL: {
        if (!mtd->ecclayout)
            return -EOPNOTSUPP;
        if (mtd->ecclayout->eccbytes > 32)
            return -EINVAL;
        struct nand_oobinfo oi;
        memset(&oi, 0, sizeof(oi));
        oi.useecc = 2;
        for (int i = 0; i < 8; i++) {
            oi.oobfree[i][0] = mtd->ecclayout->oobfree[i].offset;
            oi.oobfree[i][1] = mtd->ecclayout->oobfree[i].length;
        }
        memcpy(oi.eccpos, mtd->ecclayout->eccpos, sizeof(oi.eccpos));
        oi.eccbytes = mtd->ecclayout->eccbytes;
        if (copy_to_user(argp, &oi, sizeof(oi)))
            return -EFAULT;
        break;
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
        loff_t offs;
        if (copy_from_user(&offs, argp, sizeof(offs)))
            return -EFAULT;
        return cmd == MEMGETBADBLOCK ? mtd_block_isbad(mtd, offs) : mtd_block_markbad(mtd, offs);
    }
    case OTPSELECT: {
        int mode;
        if (copy_from_user(&mode, argp, sizeof(int)))
            return -EFAULT;
        mfi->mode = MTD_FILE_MODE_NORMAL;
        ret = otp_select_filemode(mfi, mode);
        file->f_pos = 0;
        break;
    }
    case OTPGETREGIONCOUNT:
    case OTPGETREGIONINFO: {
        struct otp_info *buf = static_cast<struct otp_info *>(kmalloc(4096, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        size_t retlen = 0;
        switch (mfi->mode) {
        case MTD_FILE_MODE_OTP_FACTORY:
            ret = mtd_get_fact_prot_info(mtd, 4096, &retlen, buf);
            break;
        case MTD_FILE_MODE_OTP_USER:
            ret = mtd_get_user_prot_info(mtd, 4096, &retlen, buf);
            break;
        default:
            ret = -EINVAL;
        }
        if (!ret) {
            if (cmd == OTPGETREGIONCOUNT) {
                int nbr = (int)(retlen / sizeof(struct otp_info));
                ret = copy_to_user(argp, &nbr, sizeof(int)) ? -EFAULT : 0;
            } else {
                ret = copy_to_user(argp, buf, retlen) ? -EFAULT : 0;
            }
        }
        kfree(buf);
        break;
    }
    case OTPLOCK: {
        struct otp_info oinfo;
        if (mfi->mode != MTD_FILE_MODE_OTP_USER)
            return -EINVAL;
        if (copy_from_user(&oinfo, argp, sizeof(oinfo)))
            return -EFAULT;
        ret = mtd_lock_user_prot_reg(mtd, oinfo.start, oinfo.length);
        break;
    }
    case ECCGETLAYOUT: {
        if (!mtd->ecclayout)
            return -EOPNOTSUPP;
        struct nand_ecclayout_user *usrlay =
            static_cast<struct nand_ecclayout_user *>(kmalloc(sizeof(*usrlay), GFP_KERNEL));
        if (!usrlay)
            return -ENOMEM;
        shrink_ecclayout(mtd->ecclayout, usrlay);
        if (copy_to_user(argp, usrlay, sizeof(*usrlay)))
            ret = -EFAULT;
        kfree(usrlay);
        break;
    }
    case ECCGETSTATS:
        if (copy_to_user(argp, &mtd->ecc_stats, sizeof(struct mtd_ecc_stats)))
            return -EFAULT;
        break;
    case MTDFILEMODE: {
        mfi->mode = 0;
        switch (arg) {
        case MTD_FILE_MODE_OTP_FACTORY:
        case MTD_FILE_MODE_OTP_USER:
            ret = otp_select_filemode(mfi, (int)arg);
            break;
        case MTD_FILE_MODE_RAW:
            if (!mtd->_read_oob || !mtd->_write_oob)
                return -EOPNOTSUPP;
            mfi->mode = (int)arg;
            break;
        case MTD_FILE_MODE_NORMAL:
            break;
        default:
            ret = -EINVAL;
        }
        file->f_pos = 0;
        break;
    }
    case BLKPG:
        ret = mtdchar_blkpg_ioctl(mtd, static_cast<struct blkpg_ioctl_arg *>(argp));
        break;
    case BLKRRPART:
        ret = 0;
        break;
    default:
        ret = -ENOTTY;
    }
    return ret;
}

long mtdchar_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    mutex_hold hold(mtd_mutex);
    return mtdchar_ioctl(file, cmd, arg);
}

int mtdchar_mmap(struct file *file, struct vm_area_struct *vma) { return -ENODEV; }

}  // namespace

extern "C" {

const struct file_operations mtd_fops = {
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .unlocked_ioctl = mtdchar_unlocked_ioctl,
    .mmap = mtdchar_mmap,
    .open = mtdchar_open,
    .release = mtdchar_close,
};

int init_mtdchar(void)
{
    int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 1 << 20, "mtd", &mtd_fops);
    if (ret < 0) {
        printk(KERN_ERR "Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
        return ret;
    }
    return 0;
}

void cleanup_mtdchar(void) { __unregister_chrdev(MTD_CHAR_MAJOR, 0, 1 << 20, "mtd"); }

}  // extern "C"
