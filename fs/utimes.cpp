// Time stamps set by name or descriptor: utime, utimes, futimesat and
// utimensat, with the current-time and leave-alone markers.
#include <asm/uaccess.h>
#include <vexlo/filelock.h>
#include <vexlo/cred.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include "internal.h"

extern "C" {

static bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

static int utimes_common(struct path *path, struct timespec *times)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
        times = nullptr;
    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= ATTR_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_MTIME_SET;
        }
        // Explicit times, even "now" for one of them, need ownership.
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else {
        error = -EACCES;
        if (IS_IMMUTABLE(inode))
            goto out;
        if (current_fsuid() != inode->i_uid && !capable(CAP_FOWNER)) {
            error = inode_permission(inode, MAY_WRITE);
            if (error)
                goto out;
        }
    }
retry_deleg:
    inode_lock(inode);
    error = notify_change(path->dentry, &newattrs, &delegated_inode);
    inode_unlock(inode);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
out:
    mnt_drop_write(path->mnt);
    return error;
}

long do_utimes(int dfd, const char *filename, struct timespec *times, int flags)
{
    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
        return -EINVAL;
    if (flags & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    if (filename == nullptr && dfd != AT_FDCWD) {
        if (flags & AT_SYMLINK_NOFOLLOW)
            return -EINVAL;
        struct fd f = fdget(dfd);
        if (!f.file)
            return -EBADF;
        long error = utimes_common(&f.file->f_path, times);
        fdput(f);
        return error;
    }
    unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    struct path path;
    long error;
retry:
    error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error)
        return error;
    error = utimes_common(&path, times);
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_utimensat(int dfd, const char *filename, struct timespec *utimes, int flags)
{
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(tstimes, utimes, sizeof(tstimes)))
            return -EFAULT;
        // Nothing to change: not even the name is looked up.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_futimesat(int dfd, const char *filename, struct timeval *utimes)
{
    struct timeval times[2];
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(times, utimes, sizeof(times)))
            return -EFAULT;
        if ((unsigned long)times[0].tv_usec >= 1000000 || (unsigned long)times[1].tv_usec >= 1000000)
            return -EINVAL;
        for (int i = 0; i < 2; i++) {
            tstimes[i].tv_sec = times[i].tv_sec;
            tstimes[i].tv_nsec = 1000 * times[i].tv_usec;
        }
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_utimes(const char *filename, struct timeval *utimes) { return sys_futimesat(AT_FDCWD, filename, utimes); }

long sys_utime(const char *filename, long *times)
{
    struct timespec tv[2];
    if (times) {
        long secs[2];
        if (copy_from_user(secs, times, sizeof(secs)))
            return -EFAULT;
        tv[0] = {secs[0], 0};
        tv[1] = {secs[1], 0};
    }
    return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

}  // extern "C"
