// The generic block device ioctls and partition changes through BLKPG.
#include <vexlo/blkdev.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/slab.h>
#include <asm/uaccess.h>
#include <uapi/asm/blkdev.h>
#include "blk.h"

template <typename T> static int put_val(unsigned long arg, T val)
{
    return copy_to_user((void *)arg, &val, sizeof(val)) ? -EFAULT : 0;
}

extern "C" {

static int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg *arg)
{
    struct blkpg_ioctl_arg a;
    struct blkpg_partition p;
    struct disk_part_iter piter;
    struct hd_struct *part;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (copy_from_user(&a, arg, sizeof(struct blkpg_ioctl_arg)))
        return -EFAULT;
    if (copy_from_user(&p, a.data, sizeof(struct blkpg_partition)))
        return -EFAULT;
    struct gendisk *disk = bdev->bd_disk;
    if (bdev != bdev->bd_contains)
        return -EINVAL;
    int partno = p.pno;
    if (partno <= 0)
        return -EINVAL;
    long long start = p.start >> 9, length = p.length >> 9;
    switch (a.op) {
    case BLKPG_ADD_PARTITION: {
        mutex_lock(&bdev->bd_mutex);
        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
        while ((part = disk_part_iter_next(&piter))) {
            if (!(start + length <= (long long)part->start_sect ||
                  start >= (long long)(part->start_sect + part->nr_sects))) {
                disk_part_iter_exit(&piter);
                mutex_unlock(&bdev->bd_mutex);
                return -EBUSY;
            }
        }
        disk_part_iter_exit(&piter);
        part = add_partition(disk, partno, start, length, 0, nullptr);
        mutex_unlock(&bdev->bd_mutex);
        return PTR_ERR_OR_ZERO(part);
    }
    case BLKPG_DEL_PARTITION: {
        part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        struct block_device *bdevp = bdget(part_devt(part));
        disk_put_part(part);
        if (!bdevp)
            return -ENOMEM;
        mutex_lock(&bdevp->bd_mutex);
        if (bdevp->bd_openers) {
            mutex_unlock(&bdevp->bd_mutex);
            bdput(bdevp);
            return -EBUSY;
        }
        fsync_bdev(bdevp);
        invalidate_bdev(bdevp);
        mutex_lock_nested(&bdev->bd_mutex, 1);
        delete_partition(disk, partno);
        mutex_unlock(&bdev->bd_mutex);
        mutex_unlock(&bdevp->bd_mutex);
        bdput(bdevp);
        return 0;
    }
    case BLKPG_RESIZE_PARTITION: {
        part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        struct block_device *bdevp = bdget(part_devt(part));
        if (!bdevp) {
            disk_put_part(part);
            return -ENOMEM;
        }
        mutex_lock(&bdevp->bd_mutex);
        mutex_lock_nested(&bdev->bd_mutex, 1);
        int ret = 0;
        if (start != (long long)part->start_sect) {
            ret = -EINVAL;
        } else {
            struct hd_struct *lpart;
            disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
            while ((lpart = disk_part_iter_next(&piter))) {
                if (lpart->partno != partno && !(start + length <= (long long)lpart->start_sect ||
                                                 start >= (long long)(lpart->start_sect + lpart->nr_sects))) {
                    ret = -EBUSY;
                    break;
                }
            }
            disk_part_iter_exit(&piter);
            if (!ret) {
                part_nr_sects_write(part, (sector_t)length);
                i_size_write(bdevp->bd_inode, p.length);
            }
        }
        mutex_unlock(&bdevp->bd_mutex);
        mutex_unlock(&bdev->bd_mutex);
        bdput(bdevp);
        disk_put_part(part);
        return ret;
    }
    default:
        return -EINVAL;
    }
}

static int blkdev_reread_part(struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!mutex_trylock(&bdev->bd_mutex))
        return -EBUSY;
    int res = rescan_partitions(disk, bdev);
    mutex_unlock(&bdev->bd_mutex);
    return res;
}

int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    struct gendisk *disk = bdev->bd_disk;
    if (disk->fops->ioctl)
        return disk->fops->ioctl(bdev, mode, cmd, arg);
    return -ENOTTY;
}

static inline int is_unrecognized_ioctl(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }


static int blk_ioctl_range_check(struct block_device *bdev, fmode_t mode, unsigned long arg, u64 range[2])
{
    if (!(mode & FMODE_WRITE))
        return -EBADF;
    if (copy_from_user(range, (void *)arg, 16))
        return -EFAULT;
    if ((range[0] & 511) || (range[1] & 511))
        return -EINVAL;
    if ((range[0] + range[1]) >> 9 > (i_size_read(bdev->bd_inode) >> 9))
        return -EINVAL;
    return 0;
}

int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
    struct gendisk *disk = bdev->bd_disk;
    struct backing_dev_info *bdi;
    loff_t size;
    int ret, n;
    u64 range[2];
    switch (cmd) {
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!is_unrecognized_ioctl(ret))
            return ret;
        fsync_bdev(bdev);
        invalidate_bdev(bdev);
        return 0;
    case BLKROSET:
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!is_unrecognized_ioctl(ret))
            return ret;
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (copy_from_user(&n, (void *)arg, sizeof(n)))
            return -EFAULT;
        set_device_ro(bdev, n);
        return 0;
    case BLKDISCARD:
    case BLKSECDISCARD:
    case BLKZEROOUT:
        ret = blk_ioctl_range_check(bdev, mode, arg, range);
        if (ret)
            return ret;
        if (cmd == BLKZEROOUT)
            return blkdev_issue_zeroout(bdev, range[0] >> 9, range[1] >> 9, GFP_KERNEL, false);
        return blkdev_issue_discard(bdev, range[0] >> 9, range[1] >> 9, GFP_KERNEL,
                                    cmd == BLKSECDISCARD ? BLKDEV_DISCARD_SECURE : 0);
    case HDIO_GETGEO: {
        struct hd_geometry geo = {};
        if (!arg)
            return -EINVAL;
        if (!disk->fops->getgeo)
            return -ENOTTY;
        geo.start = get_start_sect(bdev);
        ret = disk->fops->getgeo(bdev, &geo);
        if (ret)
            return ret;
        struct hd_geometry_user u = {geo.heads, geo.sectors, geo.cylinders, (u32)geo.start};
        if (copy_to_user((void *)arg, &u, sizeof(u)))
            return -EFAULT;
        return 0;
    }
    case BLKRAGET:
    case BLKFRAGET:
        if (!arg)
            return -EINVAL;
        bdi = &bdev_get_queue(bdev)->backing_dev_info;
        return put_val<u32>(arg, (u32)(bdi->ra_pages * PAGE_SIZE) / 512);
    case BLKROGET:
        return put_val<int>(arg, bdev_read_only(bdev) != 0);
    case BLKBSZGET:
        return put_val<int>(arg, block_size(bdev));
    case BLKSSZGET:
        return put_val<int>(arg, bdev_logical_block_size(bdev));
    case BLKPBSZGET:
        return put_val<u32>(arg, queue_physical_block_size(bdev_get_queue(bdev)));
    case BLKIOMIN:
        return put_val<u32>(arg, queue_io_min(bdev_get_queue(bdev)));
    case BLKIOOPT:
        return put_val<u32>(arg, queue_io_opt(bdev_get_queue(bdev)));
    case BLKALIGNOFF: {
        struct request_queue *q = bdev_get_queue(bdev);
        int off = q->limits.misaligned ? -1
                  : bdev == bdev->bd_contains ? (int)q->limits.alignment_offset
                                              : (int)bdev->bd_part->alignment_offset;
        return put_val<int>(arg, off);
    }
    case BLKDISCARDZEROES: {
        struct request_queue *q = bdev_get_queue(bdev);
        return put_val<u32>(arg, blk_queue_discard(q) && q->limits.discard_zeroes_data);
    }
    case BLKSECTGET:
        return put_val<u16>(arg, min_t(unsigned, queue_max_sectors(bdev_get_queue(bdev)), 65535u));
    case BLKROTATIONAL:
        return put_val<u16>(arg, !test_bit(QUEUE_FLAG_NONROT, &bdev_get_queue(bdev)->queue_flags));
    case BLKRASET:
    case BLKFRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        bdi = &bdev_get_queue(bdev)->backing_dev_info;
        bdi->ra_pages = (u32)(arg * 512) / PAGE_SIZE;
        return 0;
    case BLKBSZSET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!arg)
            return -EINVAL;
        if (copy_from_user(&n, (void *)arg, sizeof(n)))
            return -EFAULT;
        if (!(mode & FMODE_EXCL)) {
            bdgrab(bdev);
            if (blkdev_get(bdev, mode | FMODE_EXCL, (void *)&bdev) < 0)
                return -EBUSY;
        }
        ret = set_blocksize(bdev, n);
        if (!(mode & FMODE_EXCL))
            blkdev_put(bdev, mode | FMODE_EXCL);
        return ret;
    case BLKPG:
        return blkpg_ioctl(bdev, (struct blkpg_ioctl_arg *)arg);
    case BLKRRPART:
        return blkdev_reread_part(bdev);
    case BLKGETSIZE:
        size = i_size_read(bdev->bd_inode);
        if ((size >> 9) > ~0UL)
            return -EFBIG;
        return put_val<u32>(arg, size >> 9);
    case BLKGETSIZE64:
        return put_val<u64>(arg, i_size_read(bdev->bd_inode));
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACESETUP:
    case BLKTRACETEARDOWN:
        return -ENOTTY;
    default:
        return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    }
}

}  // extern "C"
