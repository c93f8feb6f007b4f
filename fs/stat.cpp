// Attributes of a named file and the text of a symbolic link, for kernel
// callers (the unpacker and the cases): stat by path, readlink.
#include <asm/uaccess.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include "internal.h"

extern "C" {

int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flag)
{
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    struct path path;
    int error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error)
        return error;
    error = vfs_getattr(&path, stat);
    path_put(&path);
    return error;
}

int vfs_stat(const char *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }
int vfs_lstat(const char *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW); }

long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    int empty = 0;
    struct path path;
    long error = user_path_at_empty(dfd, pathname, LOOKUP_EMPTY, &path, &empty);
    if (error)
        return error;
    struct inode *inode = path.dentry->d_inode;
    error = empty ? -ENOENT : -EINVAL;
    if (inode->i_op->readlink) {
        touch_atime(&path);
        error = inode->i_op->readlink(path.dentry, buf, bufsiz);
    }
    path_put(&path);
    return error;
}

long sys_readlink(const char *path, char *buf, int bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

/* Time stamps set by name. */
long do_utimes(int dfd, const char *filename, struct timespec *times, int flags)
{
    if (flags & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    struct path path;
    long error = user_path_at(dfd, filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        struct iattr newattrs = {};
        newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
        if (times) {
            newattrs.ia_atime = times[0];
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET;
        }
        struct inode *inode = path.dentry->d_inode;
        inode_lock(inode);
        error = notify_change(path.dentry, &newattrs, nullptr);
        inode_unlock(inode);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    return error;
}

}  // extern "C"
