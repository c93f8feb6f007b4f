/* The inode-flag ioctls: the flags word as the user sees it, mapped to and
 * from the flags UBIFS keeps in its inode nodes. */
#include "ubifs.h"

#include <asm/uaccess.h>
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

long ubifs_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(file);
    u32 *uaddr = reinterpret_cast<u32 *>(arg);
    switch (cmd) {
    case FS_IOC_GETFLAGS: {
        u32 flags = ubifs2ioctl(ubifs_inode(inode)->flags);
        return put_user(flags, uaddr) ? -EFAULT : 0;
    }
    case FS_IOC_SETFLAGS:
        /* Changing flags needs the journal: mounts are read-only. */
        return -EROFS;
    default:
        return -ENOTTY;
    }
}
}
