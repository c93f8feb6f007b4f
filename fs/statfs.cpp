// File-system statistics: statfs, fstatfs, their 64-bit forms and ustat.
#include <vexlo/blkdev.h>
#include <asm/uaccess.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/rwsem.h>
#include "internal.h"

#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000

extern "C" {

static int flags_by_mnt(int mnt_flags)
{
    int flags = 0;
    if (mnt_flags & MNT_READONLY)
        flags |= ST_RDONLY;
    if (mnt_flags & MNT_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNT_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNT_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNT_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNT_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNT_RELATIME)
        flags |= ST_RELATIME;
    return flags;
}

static int flags_by_sb(unsigned long s_flags)
{
    int flags = 0;
    if (s_flags & MS_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & MS_MANDLOCK)
        flags |= ST_MANDLOCK;
    return flags;
}

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
    if (!dentry->d_sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    int retval = dentry->d_sb->s_op->statfs(dentry, buf);
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}

int vfs_statfs(struct path *path, struct kstatfs *buf)
{
    int error = statfs_by_dentry(path->dentry, buf);
    if (!error)
        buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->mnt->mnt_sb->s_flags);
    return error;
}

int user_statfs(const char *pathname, struct kstatfs *st)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    struct path path;
    int error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (!error) {
        error = vfs_statfs(&path, st);
        path_put(&path);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

int fd_statfs(int fd, struct kstatfs *st)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_statfs(&f.file->f_path, st);
    fdput(f);
    return error;
}

static int do_statfs_native(struct kstatfs *st, struct statfs *p)
{
    if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
        return -EOVERFLOW;
    if (st->f_bsize < 0 || st->f_frsize < 0)
        return -EOVERFLOW;
    // Unknown inode counts (all ones) pass through.
    if ((st->f_files != ~0ULL && (st->f_files >> 32)) || (st->f_ffree != ~0ULL && (st->f_ffree >> 32)))
        return -EOVERFLOW;
    struct statfs buf;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = st->f_type;
    buf.f_bsize = st->f_bsize;
    buf.f_frsize = st->f_frsize;
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_bavail = st->f_bavail;
    buf.f_fsid[0] = st->f_fsid[0];
    buf.f_fsid[1] = st->f_fsid[1];
    buf.f_namelen = st->f_namelen;
    buf.f_flags = st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

static int do_statfs64(struct kstatfs *st, struct statfs64 *p)
{
    struct statfs64 buf;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = st->f_type;
    buf.f_bsize = st->f_bsize;
    buf.f_frsize = st->f_frsize;
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_bavail = st->f_bavail;
    buf.f_fsid[0] = st->f_fsid[0];
    buf.f_fsid[1] = st->f_fsid[1];
    buf.f_namelen = st->f_namelen;
    buf.f_flags = st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

long sys_statfs(const char *pathname, struct statfs *buf)
{
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    return error ? error : do_statfs_native(&st, buf);
}

long sys_fstatfs(unsigned int fd, struct statfs *buf)
{
    struct kstatfs st;
    int error = fd_statfs(fd, &st);
    return error ? error : do_statfs_native(&st, buf);
}

long sys_statfs64(const char *pathname, size_t sz, struct statfs64 *buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    return error ? error : do_statfs64(&st, buf);
}

long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 *buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    struct kstatfs st;
    int error = fd_statfs(fd, &st);
    return error ? error : do_statfs64(&st, buf);
}

int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
    struct super_block *s = user_get_super(dev);
    if (!s)
        return -EINVAL;
    int err = statfs_by_dentry(s->s_root, sbuf);
    drop_super(s);
    return err;
}

long sys_ustat(unsigned dev, struct ustat *ubuf)
{
    struct kstatfs sbuf;
    int err = vfs_ustat(new_decode_dev(dev), &sbuf);
    if (err)
        return err;
    struct ustat tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.f_tfree = (u32)sbuf.f_bfree;
    tmp.f_tinode = (u32)sbuf.f_ffree;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

}  // extern "C"
