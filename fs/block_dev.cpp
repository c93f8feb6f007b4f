// Block device objects on the internal "bdev" file system, opening and
// closing them with their claims, and the block device file: cached and
// direct reads and writes, seeks, ioctls and fsync.
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/cleancache.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>
#include <vexlo/string.h>
#include <vexlo/dcache.h>
#include <vexlo/swap.h>
#include <vexlo/sysfs.h>
#include <vexlo/uio.h>
#include <vexlo/writeback.h>
#include <asm/uaccess.h>
#include "internal.h"

extern "C" {

struct bdev_inode {
    struct block_device bdev;
    struct inode vfs_inode;
};

static inline struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }

struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

static DEFINE_SPINLOCK(bdev_lock);  // bd_inodes lists, i_bdev links, claims
static LIST_HEAD(all_bdevs);        // every block_device, under bdev_lock

static void kill_bdev_pages(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages == 0 && mapping->nrshadows == 0)
        return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

void kill_bdev(struct block_device *bdev) { kill_bdev_pages(bdev); }

void invalidate_bdev(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages == 0)
        return;
    invalidate_bh_lrus();
    // Pages still in the processors' batches are not on the LRU yet and
    // would not be invalidated.
    lru_add_drain_all();
    invalidate_mapping_pages(mapping, 0, -1);
    cleancache_invalidate_inode(mapping);
}

int set_blocksize(struct block_device *bdev, int size)
{
    if (size > PAGE_SIZE || size < 512 || (size & (size - 1)))
        return -EINVAL;
    if (size < (int)bdev_logical_block_size(bdev))
        return -EINVAL;
    if ((int)bdev->bd_block_size != size) {
        sync_blockdev(bdev);
        bdev->bd_block_size = size;
        bdev->bd_inode->i_blkbits = blksize_bits(size);
        kill_bdev(bdev);
    }
    return 0;
}

int sb_set_blocksize(struct super_block *sb, int size)
{
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = size;
    sb->s_blocksize_bits = blksize_bits(size);
    return sb->s_blocksize;
}

int sb_min_blocksize(struct super_block *sb, int size)
{
    int minsize = bdev_logical_block_size(sb->s_bdev);
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

static int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    bh->b_bdev = I_BDEV(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter, loff_t offset)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;
    return __blockdev_direct_IO(iocb, inode, I_BDEV(inode), iter, offset, blkdev_get_block, nullptr, nullptr,
                                DIO_SKIP_DIO_COUNT);
}

int __sync_blockdev(struct block_device *bdev, int wait)
{
    if (!bdev)
        return 0;
    if (!wait)
        return filemap_flush(bdev->bd_inode->i_mapping);
    return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev) { return __sync_blockdev(bdev, 1); }

int fsync_bdev(struct block_device *bdev)
{
    struct super_block *sb = get_super(bdev);
    if (sb) {
        int res = sync_filesystem(sb);
        drop_super(sb);
        return res;
    }
    return sync_blockdev(bdev);
}

int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
    struct inode *bd_inode = filp->f_mapping->host;
    struct block_device *bdev = I_BDEV(bd_inode);
    int error = filemap_write_and_wait_range(filp->f_mapping, start, end);
    if (error)
        return error;
    error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
    if (error == -EOPNOTSUPP)
        error = 0;
    return error;
}

/* ---- the bdev file system ---- */

static struct kmem_cache *bdev_cachep;

static struct inode *bdev_alloc_inode(struct super_block *sb)
{
    struct bdev_inode *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    return &ei->vfs_inode;
}

static void bdev_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

static void bdev_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, bdev_i_callback); }

static void init_once(void *foo)
{
    struct bdev_inode *ei = (struct bdev_inode *)foo;
    struct block_device *bdev = &ei->bdev;
    memset(bdev, 0, sizeof(*bdev));
    mutex_init(&bdev->bd_mutex);
    INIT_LIST_HEAD(&bdev->bd_inodes);
    INIT_LIST_HEAD(&bdev->bd_list);
    INIT_LIST_HEAD(&bdev->bd_holder_disks);
    inode_init_once(&ei->vfs_inode);
    mutex_init(&bdev->bd_fsfreeze_mutex);
}

static inline void __bd_forget(struct inode *inode)
{
    list_del_init(&inode->i_devices);
    inode->i_bdev = nullptr;
    inode->i_mapping = &inode->i_data;
}

static void bdev_evict_inode(struct inode *inode)
{
    struct block_device *bdev = &BDEV_I(inode)->bdev;
    truncate_inode_pages(&inode->i_data, 0);
    invalidate_inode_buffers(inode);
    clear_inode(inode);
    spin_lock(&bdev_lock);
    while (!list_empty(&bdev->bd_inodes)) {
        struct inode *p = list_first_entry(&bdev->bd_inodes, struct inode, i_devices);
        __bd_forget(p);
    }
    list_del_init(&bdev->bd_list);
    spin_unlock(&bdev_lock);
}

static const struct super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .destroy_inode = bdev_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

static struct dentry *bd_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_pseudo(fs_type, "bdev:", &bdev_sops, nullptr, BDEVFS_MAGIC);
}

static struct file_system_type bd_type = {
    .name = "bdev",
    .mount = bd_mount,
    .kill_sb = kill_anon_super,
};

struct super_block *blockdev_superblock;

void __init bdev_cache_init(void)
{
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC, init_once);
    int err = register_filesystem(&bd_type);
    if (err)
        panic("Cannot register bdev pseudo-fs");
    struct vfsmount *bd_mnt = kern_mount(&bd_type);
    if (IS_ERR(bd_mnt))
        panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = bd_mnt->mnt_sb;
}

static inline unsigned long hash(dev_t dev) { return MAJOR(dev) + MINOR(dev); }
static int bdev_test(struct inode *inode, void *data) { return BDEV_I(inode)->bdev.bd_dev == *(dev_t *)data; }
static int bdev_set(struct inode *inode, void *data)
{
    BDEV_I(inode)->bdev.bd_dev = *(dev_t *)data;
    return 0;
}

extern const struct address_space_operations def_blk_aops;

struct block_device *bdget(dev_t dev)
{
    struct inode *inode = iget5_locked(blockdev_superblock, hash(dev), bdev_test, bdev_set, &dev);
    if (!inode)
        return nullptr;
    struct block_device *bdev = &BDEV_I(inode)->bdev;
    if (inode->i_state & I_NEW) {
        bdev->bd_contains = nullptr;
        bdev->bd_super = nullptr;
        bdev->bd_inode = inode;
        bdev->bd_block_size = (1 << inode->i_blkbits);
        bdev->bd_part_count = 0;
        bdev->bd_invalidated = 0;
        inode->i_mode = S_IFBLK;
        inode->i_rdev = dev;
        inode->i_bdev = bdev;
        inode->i_data.a_ops = &def_blk_aops;
        mapping_set_gfp_mask(&inode->i_data, GFP_USER);
        spin_lock(&bdev_lock);
        list_add(&bdev->bd_list, &all_bdevs);
        spin_unlock(&bdev_lock);
        unlock_new_inode(inode);
    }
    return bdev;
}

struct block_device *bdgrab(struct block_device *bdev)
{
    ihold(bdev->bd_inode);
    return bdev;
}

void bdput(struct block_device *bdev) { iput(bdev->bd_inode); }

static struct block_device *bd_acquire(struct inode *inode)
{
    struct block_device *bdev;
    spin_lock(&bdev_lock);
    bdev = inode->i_bdev;
    if (bdev) {
        ihold(bdev->bd_inode);
        spin_unlock(&bdev_lock);
        return bdev;
    }
    spin_unlock(&bdev_lock);
    bdev = bdget(inode->i_rdev);
    if (bdev) {
        spin_lock(&bdev_lock);
        if (!inode->i_bdev) {
            // The node's inode keeps a reference of its own on the device.
            ihold(bdev->bd_inode);
            inode->i_bdev = bdev;
            inode->i_mapping = bdev->bd_inode->i_mapping;
            list_add(&inode->i_devices, &bdev->bd_inodes);
        }
        spin_unlock(&bdev_lock);
    }
    return bdev;
}

void bd_forget(struct inode *inode)
{
    struct block_device *bdev = nullptr;
    spin_lock(&bdev_lock);
    if (!sb_is_blkdev_sb(inode->i_sb))
        bdev = inode->i_bdev;
    __bd_forget(inode);
    spin_unlock(&bdev_lock);
    if (bdev)
        bdput(bdev);
}

void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg)
{
    struct inode *inode, *old_inode = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list)
    {
        struct address_space *mapping = inode->i_mapping;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW) || mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        iput(old_inode);
        old_inode = inode;
        func(I_BDEV(inode), arg);
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(old_inode);
}

struct block_device *lookup_bdev(const char *pathname)
{
    struct path path;
    if (!pathname || !*pathname)
        return (struct block_device *)ERR_PTR(-EINVAL);
    int error = kern_path(pathname, LOOKUP_FOLLOW, &path);
    if (error)
        return (struct block_device *)ERR_PTR(error);
    struct inode *inode = path.dentry->d_inode;
    struct block_device *bdev;
    error = -ENOTBLK;
    if (!S_ISBLK(inode->i_mode))
        goto fail;
    error = -EACCES;
    if (path.mnt->mnt_flags & MNT_NODEV)
        goto fail;
    error = -ENOMEM;
    bdev = bd_acquire(inode);
    if (!bdev)
        goto fail;
    path_put(&path);
    return bdev;
fail:
    path_put(&path);
    return (struct block_device *)ERR_PTR(error);
}

/* ---- sizes and media changes ---- */

void bd_set_size(struct block_device *bdev, loff_t size)
{
    unsigned bsize = bdev_logical_block_size(bdev);
    mutex_lock(&bdev->bd_inode->i_mutex);
    i_size_write(bdev->bd_inode, size);
    mutex_unlock(&bdev->bd_inode->i_mutex);
    while (bsize < PAGE_SIZE) {
        if (size & bsize)
            break;
        bsize <<= 1;
    }
    bdev->bd_block_size = bsize;
    bdev->bd_inode->i_blkbits = blksize_bits(bsize);
}

int __invalidate_device(struct block_device *bdev, bool kill_dirty)
{
    struct super_block *sb = get_super(bdev);
    int res = 0;
    if (sb) {
        // The file system's cached names and inodes go first so that their
        // pages of the device can go too.
        shrink_dcache_sb(sb);
        res = invalidate_inodes(sb, kill_dirty);
        drop_super(sb);
    }
    invalidate_bdev(bdev);
    return res;
}

static void flush_disk(struct block_device *bdev, bool kill_dirty)
{
    if (__invalidate_device(bdev, kill_dirty)) {
        printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n",
               bdev->bd_disk ? bdev->bd_disk->disk_name : "");
    }
    if (!bdev->bd_disk)
        return;
    if (disk_part_scan_enabled(bdev->bd_disk))
        bdev->bd_invalidated = 1;
}

void check_disk_size_change(struct gendisk *disk, struct block_device *bdev)
{
    loff_t disk_size = (loff_t)get_capacity(disk) << 9;
    loff_t bdev_size = i_size_read(bdev->bd_inode);
    if (disk_size != bdev_size) {
        printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name, bdev_size, disk_size);
        i_size_write(bdev->bd_inode, disk_size);
        flush_disk(bdev, false);
    }
}

int revalidate_disk(struct gendisk *disk)
{
    int ret = 0;
    if (disk->fops->revalidate_disk)
        ret = disk->fops->revalidate_disk(disk);
    struct block_device *bdev = bdget_disk(disk, 0);
    if (!bdev)
        return ret;
    mutex_lock(&bdev->bd_mutex);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    return ret;
}

int check_disk_change(struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    const struct block_device_operations *bdops = disk->fops;
    unsigned int events = disk_clear_events(disk, 1 | 2);
    if (!(events & 1))
        return 0;
    flush_disk(bdev, true);
    if (bdops->revalidate_disk)
        bdops->revalidate_disk(disk);
    return 1;
}

/* ---- open and close ---- */

static int __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);

// Drops a reference from get_gendisk: the disk and the pin on its driver.
static void put_disk_and_module(struct gendisk *disk)
{
    struct module *owner = disk->fops->owner;
    put_disk(disk);
    module_put(owner);
}

static int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part)
{
    struct gendisk *disk;
    int ret, partno;
restart:
    ret = -ENXIO;
    disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        goto out;
    // No media-change polling while the open state changes.
    disk_block_events(disk);
    mutex_lock_nested(&bdev->bd_mutex, for_part);
    if (!bdev->bd_openers) {
        bdev->bd_disk = disk;
        bdev->bd_queue = disk->queue;
        bdev->bd_contains = bdev;
        if (!partno) {
            ret = -ENXIO;
            bdev->bd_part = disk_get_part(disk, partno);
            if (!bdev->bd_part)
                goto out_clear;
            ret = 0;
            if (disk->fops->open) {
                ret = disk->fops->open(bdev, mode);
                if (ret == -ERESTARTSYS) {
                    disk_put_part(bdev->bd_part);
                    bdev->bd_part = nullptr;
                    bdev->bd_disk = nullptr;
                    bdev->bd_queue = nullptr;
                    mutex_unlock(&bdev->bd_mutex);
                    disk_unblock_events(disk);
                    put_disk_and_module(disk);
                    goto restart;
                }
            }
            if (!ret)
                bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
            if (bdev->bd_invalidated) {
                if (!ret)
                    rescan_partitions(disk, bdev);
                else if (ret == -ENOMEDIUM)
                    invalidate_partitions(disk, bdev);
            }
            if (ret)
                goto out_clear;
        } else {
            struct block_device *whole = bdget_disk(disk, 0);
            ret = -ENOMEM;
            if (!whole)
                goto out_clear;
            ret = __blkdev_get(whole, mode, 1);
            if (ret)
                goto out_clear;
            bdev->bd_contains = whole;
            bdev->bd_part = disk_get_part(disk, partno);
            if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
                ret = -ENXIO;
                goto out_clear;
            }
            bd_set_size(bdev, (loff_t)bdev->bd_part->nr_sects << 9);
        }
    } else {
        if (bdev->bd_contains == bdev) {
            ret = 0;
            if (bdev->bd_disk->fops->open)
                ret = bdev->bd_disk->fops->open(bdev, mode);
            if (bdev->bd_invalidated) {
                if (!ret)
                    rescan_partitions(bdev->bd_disk, bdev);
                else if (ret == -ENOMEDIUM)
                    invalidate_partitions(bdev->bd_disk, bdev);
            }
            if (ret)
                goto out_unlock_bdev;
        }
        // Only the first open keeps the disk reference.
        put_disk_and_module(disk);
    }
    bdev->bd_openers++;
    if (for_part)
        bdev->bd_part_count++;
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    return 0;
out_clear:
    disk_put_part(bdev->bd_part);
    bdev->bd_disk = nullptr;
    bdev->bd_part = nullptr;
    bdev->bd_queue = nullptr;
    if (bdev != bdev->bd_contains)
        __blkdev_put(bdev->bd_contains, mode, 1);
    bdev->bd_contains = nullptr;
out_unlock_bdev:
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    put_disk_and_module(disk);
out:
    bdput(bdev);
    return ret;
}

static bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
    if (bdev->bd_holder == holder)
        return true;
    if (bdev->bd_holder != nullptr)
        return false;
    if (bdev->bd_contains == bdev)
        return true;
    if (whole->bd_holder == (void *)bd_may_claim)
        return true;
    if (whole->bd_holder != nullptr)
        return false;
    return true;
}

static DECLARE_WAIT_QUEUE_HEAD(bd_claim_wait);

struct block_device *bd_start_claiming(struct block_device *bdev, void *holder)
{
    int partno;
    struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        return (struct block_device *)ERR_PTR(-ENXIO);
    struct block_device *whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
    put_disk_and_module(disk);
    if (!whole)
        return (struct block_device *)ERR_PTR(-ENOMEM);
    spin_lock(&bdev_lock);
    for (;;) {
        if (!bd_may_claim(bdev, whole, holder)) {
            spin_unlock(&bdev_lock);
            bdput(whole);
            return (struct block_device *)ERR_PTR(-EBUSY);
        }
        if (!whole->bd_claiming)
            break;
        DEFINE_WAIT(wait);
        prepare_to_wait(&bd_claim_wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&bdev_lock);
        schedule();
        finish_wait(&bd_claim_wait, &wait);
        spin_lock(&bdev_lock);
    }
    whole->bd_claiming = holder;
    spin_unlock(&bdev_lock);
    return whole;
}

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
    struct block_device *whole = nullptr;
    WARN_ON_ONCE((mode & FMODE_EXCL) && !holder);
    if ((mode & FMODE_EXCL) && holder) {
        whole = bd_start_claiming(bdev, holder);
        if (IS_ERR(whole)) {
            bdput(bdev);
            return PTR_ERR(whole);
        }
    }
    int res = __blkdev_get(bdev, mode, 0);
    if (whole) {
        mutex_lock(&bdev->bd_mutex);
        spin_lock(&bdev_lock);
        if (!res) {
            BUG_ON(!bd_may_claim(bdev, whole, holder));
            whole->bd_holders++;
            whole->bd_holder = (void *)bd_may_claim;
            bdev->bd_holders++;
            bdev->bd_holder = holder;
        }
        BUG_ON(whole->bd_claiming != holder);
        whole->bd_claiming = nullptr;
        wake_up_all(&bd_claim_wait);
        spin_unlock(&bdev_lock);
        // A disk that asks for it polls no media events while someone
        // holds it exclusively for writing.
        if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder &&
            (bdev->bd_disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
            bdev->bd_write_holder = true;
            disk_block_events(bdev->bd_disk);
        }
        mutex_unlock(&bdev->bd_mutex);
        bdput(whole);
    }
    return res;
}

struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
    struct block_device *bdev = lookup_bdev(path);
    if (IS_ERR(bdev))
        return bdev;
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return (struct block_device *)ERR_PTR(err);
    if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, mode);
        return (struct block_device *)ERR_PTR(-EACCES);
    }
    return bdev;
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
    struct block_device *bdev = bdget(dev);
    if (!bdev)
        return (struct block_device *)ERR_PTR(-ENOMEM);
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return (struct block_device *)ERR_PTR(err);
    return bdev;
}

static int __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
    struct gendisk *disk = bdev->bd_disk;
    struct block_device *victim = nullptr;
    mutex_lock_nested(&bdev->bd_mutex, for_part);
    if (for_part)
        bdev->bd_part_count--;
    if (!--bdev->bd_openers) {
        WARN_ON_ONCE(bdev->bd_holders);
        sync_blockdev(bdev);
        kill_bdev(bdev);
        while (bdev->bd_inode->i_state & I_DIRTY) {
            if (WARN_ON_ONCE(write_inode_now(bdev->bd_inode, true)))
                break;
        }
    }
    if (bdev->bd_contains == bdev) {
        if (disk->fops->release)
            disk->fops->release(disk, mode);
    }
    if (!bdev->bd_openers) {
        disk_put_part(bdev->bd_part);
        bdev->bd_part = nullptr;
        bdev->bd_disk = nullptr;
        if (bdev != bdev->bd_contains)
            victim = bdev->bd_contains;
        bdev->bd_contains = nullptr;
        put_disk_and_module(disk);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    if (victim)
        __blkdev_put(victim, mode, 1);
    return 0;
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
    mutex_lock(&bdev->bd_mutex);
    if (mode & FMODE_EXCL) {
        spin_lock(&bdev_lock);
        // Both counts drop before either is read: for a whole disk they
        // are the same record's, claimed twice.
        --bdev->bd_holders;
        --bdev->bd_contains->bd_holders;
        WARN_ON_ONCE(bdev->bd_holders < 0);
        WARN_ON_ONCE(bdev->bd_contains->bd_holders < 0);
        bool bdev_free = !bdev->bd_holders;
        bool bdev_free_whole = !bdev->bd_contains->bd_holders;
        if (bdev_free)
            bdev->bd_holder = nullptr;
        if (bdev_free_whole)
            bdev->bd_contains->bd_holder = nullptr;
        spin_unlock(&bdev_lock);
        if (bdev_free && bdev->bd_write_holder) {
            disk_unblock_events(bdev->bd_disk);
            bdev->bd_write_holder = false;
        }
    }
    // Look for a media change now rather than at the next poll.
    disk_flush_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
    mutex_unlock(&bdev->bd_mutex);
    __blkdev_put(bdev, mode, 0);
}

/* ---- the block device file ---- */

static int blkdev_open(struct inode *inode, struct file *filp)
{
    filp->f_flags |= O_LARGEFILE;
    if (filp->f_flags & O_NDELAY)
        filp->f_mode |= FMODE_NDELAY;
    if (filp->f_flags & O_EXCL)
        filp->f_mode |= FMODE_EXCL;
    if ((filp->f_flags & O_ACCMODE) == 3)
        filp->f_mode |= FMODE_WRITE_IOCTL;
    struct block_device *bdev = bd_acquire(inode);
    if (bdev == nullptr)
        return -ENOMEM;
    filp->f_mapping = bdev->bd_inode->i_mapping;
    return blkdev_get(bdev, filp->f_mode, filp);
}

static int blkdev_close(struct inode *inode, struct file *filp)
{
    struct block_device *bdev = I_BDEV(filp->f_mapping->host);
    blkdev_put(bdev, filp->f_mode);
    return 0;
}

static long block_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    struct block_device *bdev = I_BDEV(file->f_mapping->host);
    fmode_t mode = file->f_mode;
    if (file->f_flags & O_NDELAY)
        mode |= FMODE_NDELAY;
    else
        mode &= ~FMODE_NDELAY;
    return blkdev_ioctl(bdev, mode, cmd, arg);
}

static loff_t block_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *bd_inode = file->f_mapping->host;
    mutex_lock(&bd_inode->i_mutex);
    loff_t retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
    mutex_unlock(&bd_inode->i_mutex);
    return retval;
}

static ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *bd_inode = file->f_mapping->host;
    loff_t size = i_size_read(bd_inode);
    if (bdev_read_only(I_BDEV(bd_inode)))
        return -EPERM;
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_pos >= size)
        return -ENOSPC;
    iov_iter_truncate(from, size - iocb->ki_pos);
    struct blk_plug plug;
    blk_start_plug(&plug);
    ssize_t ret = __generic_file_write_iter(iocb, from);
    if (ret > 0 && ((file->f_flags & O_DSYNC) || IS_SYNC(file->f_mapping->host))) {
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (file->f_flags & __O_SYNC) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
    blk_finish_plug(&plug);
    return ret;
}

static ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct inode *bd_inode = file->f_mapping->host;
    loff_t size = i_size_read(bd_inode);
    loff_t pos = iocb->ki_pos;
    if (pos >= size)
        return 0;
    size -= pos;
    iov_iter_truncate(to, size);
    return generic_file_read_iter(iocb, to);
}

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, blkdev_get_block, wbc);
}

static int blkdev_readpage(struct file *file, struct page *page) { return block_read_full_page(page, blkdev_get_block); }

static int blkdev_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
    return mpage_readpages(mapping, pages, nr_pages, blkdev_get_block);
}

static int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                              unsigned flags, struct page **pagep, void **fsdata)
{
    return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                            unsigned copied, struct page *page, void *fsdata)
{
    int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
    unlock_page(page);
    put_page(page);
    return ret;
}

static int blkdev_releasepage(struct page *page, gfp_t wait)
{
    struct super_block *super = BDEV_I(((struct address_space *)page->mapping)->host)->bdev.bd_super;
    if (super && super->s_op->bdev_try_to_free_page)
        return super->s_op->bdev_try_to_free_page(super, page, wait);
    return try_to_free_buffers(page);
}

const struct address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = generic_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .readpages = blkdev_readpages,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .invalidatepage = block_invalidatepage,
    .releasepage = blkdev_releasepage,
    .direct_IO = blkdev_direct_IO,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

const struct file_operations def_blk_fops = {
    .llseek = block_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .unlocked_ioctl = block_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg)
{
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS);
    int res = blkdev_ioctl(bdev, 0, cmd, arg);
    set_fs(old_fs);
    return res;
}

/* ---- freezing the file system on a device ---- */

struct super_block *freeze_bdev(struct block_device *bdev)
{
    struct super_block *sb;
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1) {
        // Frozen already: the caller gets the instance, still frozen.
        sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
    }
    sb = get_active_super(bdev);
    if (!sb)
        goto out;
    if (sb->s_op->freeze_super)
        error = sb->s_op->freeze_super(sb);
    else
        error = freeze_super(sb);
    if (error) {
        deactivate_super(sb);
        bdev->bd_fsfreeze_count--;
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return (struct super_block *)ERR_PTR(error);
    }
    deactivate_super(sb);
out:
    sync_blockdev(bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
    int error = -EINVAL;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count)
        goto out;
    error = 0;
    if (--bdev->bd_fsfreeze_count > 0)
        goto out;
    if (!sb)
        goto out;
    if (sb->s_op->thaw_super)
        error = sb->s_op->thaw_super(sb);
    else
        error = thaw_super(sb);
    if (error)
        bdev->bd_fsfreeze_count++;
out:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

long nr_blockdev_pages(void)
{
    long ret = 0;
    struct block_device *bdev;
    spin_lock(&bdev_lock);
    list_for_each_entry(bdev, &all_bdevs, bd_list) ret += bdev->bd_inode->i_mapping->nrpages;
    spin_unlock(&bdev_lock);
    return ret;
}

int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page)
{
    const struct block_device_operations *ops = bdev->bd_disk->fops;
    if (!ops->rw_page)
        return -EOPNOTSUPP;
    return ops->rw_page(bdev, sector + get_start_sect(bdev), page, READ);
}

int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc)
{
    const struct block_device_operations *ops = bdev->bd_disk->fops;
    int rw = (wbc->sync_mode == WB_SYNC_ALL) ? WRITE_SYNC : WRITE;
    if (!ops->rw_page)
        return -EOPNOTSUPP;
    set_page_writeback(page);
    int result = ops->rw_page(bdev, sector + get_start_sect(bdev), page, rw);
    if (result)
        end_page_writeback(page);
    else
        unlock_page(page);
    return result;
}

long bdev_direct_access(struct block_device *bdev, sector_t sector, void **addr, unsigned long *pfn, long size)
{
    const struct block_device_operations *ops = bdev->bd_disk->fops;
    if (size < 0)
        return size;
    if (!ops->direct_access)
        return -EOPNOTSUPP;
    if ((sector + DIV_ROUND_UP(size, 512)) > part_nr_sects_read(bdev->bd_part))
        return -ERANGE;
    sector += get_start_sect(bdev);
    if (sector % (PAGE_SIZE / 512))
        return -EINVAL;
    long avail = ops->direct_access(bdev, sector, addr, pfn, size);
    if (!avail)
        return -ERANGE;
    return min(avail, size);
}

/* ---- holder links between stacked disks ---- */

struct bd_holder_disk {
    struct list_head list;  // on bd_holder_disks, under bd_mutex
    struct gendisk *disk;
    int refcnt;
};

static struct bd_holder_disk *bd_find_holder_disk(struct block_device *bdev, struct gendisk *disk)
{
    struct bd_holder_disk *holder;
    list_for_each_entry(holder, &bdev->bd_holder_disks, list) if (holder->disk == disk) return holder;
    return nullptr;
}

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
    int ret = 0;
    mutex_lock(&bdev->bd_mutex);
    WARN_ON_ONCE(!bdev->bd_holder);
    // Without the directories there is nothing to link into.
    if (WARN_ON(!disk->slave_dir || !bdev->bd_part->holder_dir))
        goto out_unlock;
    {
        struct bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
        if (holder) {
            holder->refcnt++;
            goto out_unlock;
        }
        holder = (struct bd_holder_disk *)kzalloc(sizeof(*holder), GFP_KERNEL);
        if (!holder) {
            ret = -ENOMEM;
            goto out_unlock;
        }
        INIT_LIST_HEAD(&holder->list);
        holder->disk = disk;
        holder->refcnt = 1;
        struct kobject *part_kobj = &part_to_dev(bdev->bd_part)->kobj;
        ret = sysfs_create_link(disk->slave_dir, part_kobj, kobject_name(part_kobj));
        if (ret)
            goto out_free;
        ret = sysfs_create_link(bdev->bd_part->holder_dir, &disk_to_dev(disk)->kobj,
                                kobject_name(&disk_to_dev(disk)->kobj));
        if (ret)
            goto out_del;
        // The link keeps the holder directory while it exists.
        kobject_get(bdev->bd_part->holder_dir);
        list_add(&holder->list, &bdev->bd_holder_disks);
        goto out_unlock;
    out_del:
        sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj));
    out_free:
        kfree(holder);
    }
out_unlock:
    mutex_unlock(&bdev->bd_mutex);
    return ret;
}

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
    mutex_lock(&bdev->bd_mutex);
    struct bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
    if (!WARN_ON_ONCE(holder == nullptr) && !--holder->refcnt) {
        struct kobject *part_kobj = &part_to_dev(bdev->bd_part)->kobj;
        sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj));
        sysfs_remove_link(bdev->bd_part->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
        kobject_put(bdev->bd_part->holder_dir);
        list_del_init(&holder->list);
        kfree(holder);
    }
    mutex_unlock(&bdev->bd_mutex);
}

}  // extern "C"
