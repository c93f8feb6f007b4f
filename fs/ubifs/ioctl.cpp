/* The inode-flag ioctls: the flags word as the user sees it, mapped to and
 * from the flags UBIFS keeps in its inode nodes. */
#include "ubifs.h"

#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/mount.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

#define FS_IOC_GETFLAGS 0x40046601u
#define FS_IOC_SETFLAGS 0x80046602u
#define FS_COMPR_FL 0x00000004u
#define FS_SYNC_FL 0x00000008u
#define FS_IMMUTABLE_FL 0x00000010u
#define FS_APPEND_FL 0x00000020u
#define FS_DIRSYNC_FL 0x00010000u

extern "C" {

void ubifs_set_inode_flags(struct inode *inode)
{
    unsigned int flags = ubifs_inode(inode)->flags;
    inode->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC);
    if (flags & UBIFS_SYNC_FL)
        inode->i_flags |= S_SYNC;
    if (flags & UBIFS_APPEND_FL)
        inode->i_flags |= S_APPEND;
    if (flags & UBIFS_IMMUTABLE_FL)
        inode->i_flags |= S_IMMUTABLE;
    if (flags & UBIFS_DIRSYNC_FL)
        inode->i_flags |= S_DIRSYNC;
}

u32 ubifs2ioctl(unsigned int ubifs_flags)
{
    u32 ioctl_flags = 0;
    if (ubifs_flags & UBIFS_COMPR_FL)
        ioctl_flags |= FS_COMPR_FL;
    if (ubifs_flags & UBIFS_SYNC_FL)
        ioctl_flags |= FS_SYNC_FL;
    if (ubifs_flags & UBIFS_APPEND_FL)
        ioctl_flags |= FS_APPEND_FL;
    if (ubifs_flags & UBIFS_IMMUTABLE_FL)
        ioctl_flags |= FS_IMMUTABLE_FL;
    if (ubifs_flags & UBIFS_DIRSYNC_FL)
        ioctl_flags |= FS_DIRSYNC_FL;
    return ioctl_flags;
}

static unsigned int ioctl2ubifs(u32 ioctl_flags)
{
    unsigned int f = 0;
    if (ioctl_flags & FS_COMPR_FL)
        f |= UBIFS_COMPR_FL;
    if (ioctl_flags & FS_SYNC_FL)
        f |= UBIFS_SYNC_FL;
    if (ioctl_flags & FS_APPEND_FL)
        f |= UBIFS_APPEND_FL;
    if (ioctl_flags & FS_IMMUTABLE_FL)
        f |= UBIFS_IMMUTABLE_FL;
    if (ioctl_flags & FS_DIRSYNC_FL)
        f |= UBIFS_DIRSYNC_FL;
    return f;
}

static int setflags(struct ubifs_info *c, struct inode *inode, u32 flags)
{
    struct ubifs_inode *ui = ubifs_inode(inode);
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    int release;
    {
        vx::mutex_guard g(ui->ui_mutex);
        unsigned int oldflags = ubifs2ioctl(ui->flags);
        if (((flags ^ oldflags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE)) {
            ubifs_err(c, "can't modify inode %lu attributes", inode->i_ino);
            err = -EPERM;
            release = 1;
        } else {
            ui->flags = ioctl2ubifs(flags);
            ubifs_set_inode_flags(inode);
            inode->i_ctime = current_fs_time(inode->i_sb);
            /* Dirty with its budget: write-back writes it. */
            release = ui->dirty;
            mark_inode_dirty_sync(inode);
        }
    }
    if (release)
        ubifs_release_budget(c, &req);
    if (!err && IS_SYNC(inode))
        err = write_inode_now(inode, 1);
    return err;
}

long ubifs_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(file);
    u32 *uaddr = reinterpret_cast<u32 *>(arg);
    switch (cmd) {
    case FS_IOC_GETFLAGS: {
        u32 flags = ubifs2ioctl(ubifs_inode(inode)->flags);
        return put_user(flags, uaddr) ? -EFAULT : 0;
    }
    case FS_IOC_SETFLAGS: {
        struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
        if (IS_RDONLY(inode) || c->ro_mounted)
            return -EROFS;
        if (!inode_owner_or_capable(inode))
            return -EACCES;
        u32 flags;
        if (get_user(flags, uaddr))
            return -EFAULT;
        if (!S_ISDIR(inode->i_mode))
            flags &= ~FS_DIRSYNC_FL;
        int err = mnt_want_write_file(file);
        if (err)
            return err;
        err = setflags(c, inode, flags);
        mnt_drop_write_file(file);
        return err;
    }
    default:
        return -ENOTTY;
    }
}
}
