// Attributes of files as the stat calls return them, in the o32 records,
// and the text of symbolic links.
#include <asm/uaccess.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include "internal.h"

/* The IDs reported for an owner that has no user-visible number. */
#define OVERFLOW_UID 65534
#define OVERFLOW_GID 65534

extern "C" {

void generic_fillattr(struct inode *inode, struct kstat *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    stat->blksize = 1UL << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
}

int vfs_getattr_nosec(struct path *path, struct kstat *stat)
{
    struct inode *inode = d_backing_inode(path->dentry);
    if (inode->i_op->getattr)
        return inode->i_op->getattr(path->mnt, path->dentry, stat);
    generic_fillattr(inode, stat);
    return 0;
}

int vfs_getattr(struct path *path, struct kstat *stat) { return vfs_getattr_nosec(path, stat); }

int vfs_fstat(unsigned int fd, struct kstat *stat)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_getattr(&f.file->f_path, stat);
    fdput(f);
    return error;
}

int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flag)
{
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    struct path path;
    int error;
retry:
    error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error)
        return error;
    error = vfs_getattr(&path, stat);
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

int vfs_stat(const char *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }
int vfs_lstat(const char *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW); }

static u32 user_uid(kuid_t uid) { return uid == (kuid_t)-1 ? OVERFLOW_UID : uid; }
static u32 user_gid(kgid_t gid) { return gid == (kgid_t)-1 ? OVERFLOW_GID : gid; }
static bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
static u32 old_encode_dev(dev_t dev) { return (MAJOR(dev) << 8) | MINOR(dev); }

int cp_new_stat(struct kstat *stat, struct stat *statbuf)
{
    if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
        return -EOVERFLOW;
    if (stat->size > MAX_NON_LFS || stat->ino > 0xffffffffULL)
        return -EOVERFLOW;
    struct stat tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = (u32)stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = user_uid(stat->uid);
    tmp.st_gid = user_gid(stat->gid);
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = (s32)stat->size;
    tmp.st_atime = stat->atime.tv_sec;
    tmp.st_atime_nsec = stat->atime.tv_nsec;
    tmp.st_mtime = stat->mtime.tv_sec;
    tmp.st_mtime_nsec = stat->mtime.tv_nsec;
    tmp.st_ctime = stat->ctime.tv_sec;
    tmp.st_ctime_nsec = stat->ctime.tv_nsec;
    tmp.st_blksize = stat->blksize;
    tmp.st_blocks = (u32)stat->blocks;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_new_stat64(struct kstat *stat, struct stat64 *statbuf)
{
    struct stat64 tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = user_uid(stat->uid);
    tmp.st_gid = user_gid(stat->gid);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_size = stat->size;
    tmp.st_atime = stat->atime.tv_sec;
    tmp.st_atime_nsec = stat->atime.tv_nsec;
    tmp.st_mtime = stat->mtime.tv_sec;
    tmp.st_mtime_nsec = stat->mtime.tv_nsec;
    tmp.st_ctime = stat->ctime.tv_sec;
    tmp.st_ctime_nsec = stat->ctime.tv_nsec;
    tmp.st_blksize = stat->blksize;
    tmp.st_blocks = stat->blocks;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

#define STAT_CALL(name, getter, copy, rec)                   \
    long name(const char *filename, struct rec *statbuf)    \
    {                                                        \
        struct kstat stat;                                   \
        int error = getter(filename, &stat);                 \
        return error ? error : copy(&stat, statbuf);         \
    }
STAT_CALL(sys_newstat, vfs_stat, cp_new_stat, stat)
STAT_CALL(sys_newlstat, vfs_lstat, cp_new_stat, stat)
STAT_CALL(sys_stat64, vfs_stat, cp_new_stat64, stat64)
STAT_CALL(sys_lstat64, vfs_lstat, cp_new_stat64, stat64)

long sys_newfstat(unsigned int fd, struct stat *statbuf)
{
    struct kstat stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_fstat64(unsigned long fd, struct stat64 *statbuf)
{
    struct kstat stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_fstatat64(int dfd, const char *filename, struct stat64 *statbuf, int flag)
{
    struct kstat stat;
    int error = vfs_fstatat(dfd, filename, &stat, flag);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    unsigned int lookup_flags = LOOKUP_EMPTY;
    int empty;
    struct path path;
    long error;
retry:
    empty = 0;
    error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
    if (error)
        return error;
    {
        struct inode *inode = d_backing_inode(path.dentry);
        error = empty ? -ENOENT : -EINVAL;
        if (inode->i_op->readlink) {
            touch_atime(&path);
            error = inode->i_op->readlink(path.dentry, buf, bufsiz);
        }
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_readlink(const char *path, char *buf, int bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

/* Byte usage: 512-byte blocks plus a remainder below 512. */
void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks += bytes >> 9;
    bytes &= 511;
    inode->i_bytes += bytes;
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes -= 512;
    }
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_add_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks -= bytes >> 9;
    bytes &= 511;
    if (inode->i_bytes < bytes) {
        inode->i_blocks--;
        inode->i_bytes += 512;
    }
    inode->i_bytes -= bytes;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_sub_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    loff_t ret = (((loff_t)inode->i_blocks) << 9) + inode->i_bytes;
    spin_unlock(&inode->i_lock);
    return ret;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks = bytes >> 9;
    inode->i_bytes = bytes & 511;
}

}  // extern "C"
