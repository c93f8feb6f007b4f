// Forcing data to storage: sync, syncfs, fsync, fdatasync and
// sync_file_range, and the instance sync used by remount, freeze and
// unmount.
#include <vexlo/backing-dev.h>
#include <vexlo/writeback.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/pagemap.h>
#include "internal.h"

extern "C" {

void sync_inodes_sb(struct super_block *sb);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);

int sync_filesystem(struct super_block *sb)
{
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb->s_flags & MS_RDONLY)
        return 0;
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, 0);
    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, 1);
    return 0;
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

long sys_sync(void)
{
    int nowait = 0, wait = 1;
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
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

long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    if (flags & ~7u)
        return -EINVAL;
    loff_t endbyte = offset + nbytes;
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    if ((u64)offset >= (1ull << 44))
        return 0;
    if ((u64)endbyte >= (1ull << 44))
        nbytes = 0;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = 0;
    umode_t i_mode = file_inode(f.file)->i_mode;
    if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
        ret = -ESPIPE;
    else if (!f.file->f_mapping)
        ret = -EINVAL;
    else
        ret = filemap_fdatawait(f.file->f_mapping);
    fdput(f);
    return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    int err = filemap_write_and_wait_range(file->f_mapping, start, end);
    if (err)
        return err;
    return sync_inode_metadata(file->f_mapping->host, 1);
}

}  // extern "C"
