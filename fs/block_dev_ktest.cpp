// In-kernel cases of block device objects: a small file system mounted on
// the test image's RAM-backed disk shows what a capacity change, a media
// change and fsync of the device do to it; a disk that asks for it polls no
// media events while held exclusively for writing.
#include <vexlo/blkdev.h>
#include <vexlo/dcache.h>
#include <vexlo/timer.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>

#include "../drivers/block/ramq.h"

namespace {

int sync_calls;

int tbd_sync_fs(struct super_block *sb, int wait)
{
    sync_calls++;
    return 0;
}

// Hashed inodes with links stay cached when unused, as on a disk file system.
const struct super_operations tbd_sops = {
    .drop_inode = generic_drop_inode,
    .sync_fs = tbd_sync_fs,
    .statfs = simple_statfs,
};

int tbd_fill_super(struct super_block *sb, void *data, int silent)
{
    sb->s_op = &tbd_sops;
    sb->s_magic = 0x74626466;
    struct inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *tbd_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
    return mount_bdev(type, flags, dev, data, tbd_fill_super);
}

struct file_system_type tbd_type = {
    .name = "ktbdev",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = tbd_mount,
    .kill_sb = kill_block_super,
};

// An unused inode that is dirty, kept in the cache.
void make_dirty_unused(struct super_block *sb, unsigned long ino)
{
    struct inode *inode = iget_locked(sb, ino);
    if (!inode)
        return;
    inode->i_mode = S_IFREG | 0644;
    set_nlink(inode, 1);
    unlock_new_inode(inode);
    spin_lock(&inode->i_lock);
    inode->i_state |= I_DIRTY_SYNC;
    spin_unlock(&inode->i_lock);
    iput(inode);
}

bool cached(struct super_block *sb, unsigned long ino)
{
    struct inode *inode = ilookup(sb, ino);
    if (inode) {
        // Clean again, so that dropping it evicts nothing dirty.
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_DIRTY;
        spin_unlock(&inode->i_lock);
        iput(inode);
    }
    return inode != nullptr;
}

}  // namespace

KTEST(block_dev, changes_reach_the_mounted_file_system)
{
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 4;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    sys_unlink("/ktbd0");
    KT_EXPECT_EQ(t, sys_mknod("/ktbd0", S_IFBLK | 0600, new_encode_dev(disk_devt(dev->disk))), 0);
    struct vfsmount *mnt = vfs_kern_mount(&tbd_type, 0, "/ktbd0", nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(mnt));
    if (!IS_ERR_OR_NULL(mnt)) {
        struct super_block *sb = mnt->mnt_sb;
        struct block_device *bdev = sb->s_bdev;
        // fsync of the device syncs the file system on it.
        sync_calls = 0;
        KT_EXPECT_EQ(t, fsync_bdev(bdev), 0);
        KT_EXPECT_TRUE(t, sync_calls > 0);
        // A resize drops the unused clean inodes and keeps the dirty ones;
        // the root, in use, makes the file system report busy inodes.
        make_dirty_unused(sb, 5);
        struct inode *clean = iget_locked(sb, 6);
        if (clean) {
            set_nlink(clean, 1);
            unlock_new_inode(clean);
            iput(clean);
        }
        KT_EXPECT_EQ(t, __invalidate_device(bdev, false), 1);
        KT_EXPECT_TRUE(t, !cached(sb, 6));
        // A changed medium drops them dirty or not.
        KT_EXPECT_EQ(t, __invalidate_device(bdev, true), 1);
        KT_EXPECT_TRUE(t, !cached(sb, 5));
        make_dirty_unused(sb, 7);
        KT_EXPECT_EQ(t, __invalidate_device(bdev, false), 1);
        KT_EXPECT_TRUE(t, cached(sb, 7));
        kern_unmount(mnt);
    }
    sys_unlink("/ktbd0");
    ramq_destroy(dev);
}

KTEST(block_dev, exclusive_writer_holds_off_media_polling)
{
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 4;
    cfg.events = DISK_EVENT_MEDIA_CHANGE;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    dev->disk->flags |= GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE;
    msleep(50);
    static int holder;
    struct block_device *bdev =
        blkdev_get_by_dev(disk_devt(dev->disk), FMODE_READ | FMODE_WRITE | FMODE_EXCL, &holder);
    KT_EXPECT_TRUE(t, !IS_ERR(bdev));
    if (!IS_ERR(bdev)) {
        KT_EXPECT_TRUE(t, bdev->bd_write_holder);
        unsigned calls = dev->check_calls;
        disk_flush_events(dev->disk, 0);
        msleep(50);
        KT_EXPECT_EQ(t, dev->check_calls, calls);
        // The last exclusive close lets polling go on and asks for a check.
        blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
        msleep(50);
        KT_EXPECT_EQ(t, dev->check_calls, calls + 1);
    }
    dev->disk->flags &= ~GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE;
    ramq_destroy(dev);
}
