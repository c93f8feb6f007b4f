// Forcing data to storage: sync, syncfs, fsync, fdatasync and
// sync_file_range, and the instance sync used by remount, freeze and
// unmount.
#include <vexlo/backing-dev.h>
#include <vexlo/blkdev.h>
#include <vexlo/writeback.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/pagemap.h>
#include <vexlo/cred.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/workqueue.h>
#include "internal.h"

// sync_file_range flags.
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4

extern "C" {

int sync_filesystem(struct super_block *sb)
{
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb->s_flags & MS_RDONLY)
        return 0;
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, 0);
    int ret = __sync_blockdev(sb->s_bdev, 0);
    if (ret < 0)
        return ret;
    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, 1);
    return __sync_blockdev(sb->s_bdev, 1);
}

static void sync_inodes_one_sb(struct super_block *sb, void *arg)
{
    if (!(sb->s_flags & MS_RDONLY))
        sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, *(int *)arg);
}

// The block devices' own page caches: device files written directly and
// the metadata of file systems on them.
static void fdatawrite_one_bdev(struct block_device *bdev, void *arg) { filemap_fdatawrite(bdev->bd_inode->i_mapping); }
static void fdatawait_one_bdev(struct block_device *bdev, void *arg) { filemap_fdatawait(bdev->bd_inode->i_mapping); }

long sys_sync(void)
{
    int nowait = 0, wait = 1;
    // Every flusher starts on what is dirty now; the integrity passes
    // below then find less to do and wait for all of it.
    wakeup_flusher_threads(0, WB_REASON_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    iterate_bdevs(fdatawrite_one_bdev, nullptr);
    iterate_bdevs(fdatawait_one_bdev, nullptr);
    if (unlikely(laptop_mode))
        laptop_sync_completion();
    return 0;
}

long sys_syncfs(int fd)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    struct super_block *sb = f.file->f_path.dentry->d_sb;
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    fdput(f);
    return ret;
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    if (!file->f_op->fsync)
        return -EINVAL;
    if (!datasync && (inode->i_state & I_DIRTY_TIME)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_DIRTY_TIME;
        spin_unlock(&inode->i_lock);
        mark_inode_dirty_sync(inode);
    }
    return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, MAX_LFS_FILESIZE, datasync); }

static long do_fsync(unsigned int fd, int datasync)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = vfs_fsync(f.file, datasync);
    fdput(f);
    return ret;
}

long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }
long SyS_fsync(unsigned int fd) __attribute__((alias("sys_fsync")));
long SyS_fdatasync(unsigned int fd) __attribute__((alias("sys_fdatasync")));

long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    if (flags & ~7u)
        return -EINVAL;
    loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);  // wraps instead of overflowing
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    if ((u64)offset >= (1ull << 44))
        return 0;
    if ((u64)endbyte >= (1ull << 44))
        nbytes = 0;
    loff_t endbyte_incl = nbytes == 0 ? LLONG_MAX : endbyte - 1;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = 0;
    struct address_space *mapping = f.file->f_mapping;
    umode_t i_mode = file_inode(f.file)->i_mode;
    if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode)) {
        ret = -ESPIPE;
        goto out;
    }
    if (!mapping) {
        ret = -EINVAL;
        goto out;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
        ret = filemap_fdatawait_range(mapping, offset, endbyte_incl);
        if (ret < 0)
            goto out;
    }
    if (flags & SYNC_FILE_RANGE_WRITE) {
        ret = __filemap_fdatawrite_range(mapping, offset, endbyte_incl, WB_SYNC_ALL);
        if (ret < 0)
            goto out;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        ret = filemap_fdatawait_range(mapping, offset, endbyte_incl);
out:
    fdput(f);
    return ret;
}

// Emergency sync (the reboot and power-off fallbacks, the magic key): run
// later by a worker, twice so that what the first round dirtied (metadata
// of written inodes) goes out as well.
static void do_sync_work(struct work_struct *work)
{
    int nowait = 0;
    for (int round = 0; round < 2; round++) {
        iterate_supers(sync_inodes_one_sb, nullptr);
        iterate_supers(sync_fs_one_sb, &nowait);
        iterate_bdevs(fdatawrite_one_bdev, nullptr);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

void emergency_sync(void)
{
    auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));
    if (work) {
        INIT_WORK(work, do_sync_work);
        schedule_work(work);
    }
}

// The obsolete flusher-daemon call: a warning for the first few users;
// function 1 was the daemon's own loop, so the caller just exits.
long sys_bdflush(int func, long data)
{
    static int msg_count;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (msg_count < 5) {
        msg_count++;
        printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
        printk(KERN_INFO "Fix your initscripts?\n");
    }
    if (func == 1)
        do_exit(0);
    return 0;
}

long SyS_bdflush(int func, long data) __attribute__((alias("sys_bdflush")));

}  // extern "C"
