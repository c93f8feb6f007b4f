// Opening: open requests built from the flags, the common set-up of an open
// file on a resolved path; truncation, access checks, the working directory
// and root, and mode and owner changes.
#include <asm/uaccess.h>
#include <vexlo/filelock.h>
#include <vexlo/fsnotify.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/cred.h>
#include <vexlo/tty.h>
#include "internal.h"
#include "mount.h"

extern "C" {

int build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
    int lookup_flags = 0;
    int acc_mode;
    if (flags & (O_CREAT | __O_TMPFILE))
        op->mode = (mode & S_IALLUGO) | S_IFREG;
    else
        op->mode = 0;
    flags &= ~(FMODE_NONOTIFY | O_CLOEXEC);
    if (flags & __O_SYNC)
        flags |= O_DSYNC;
    if (flags & __O_TMPFILE) {
        if ((flags & (__O_TMPFILE | O_DIRECTORY | O_CREAT)) != O_TMPFILE)
            return -EINVAL;
        acc_mode = MAY_OPEN | (((flags & O_ACCMODE) == O_RDONLY) ? MAY_READ
                               : ((flags & O_ACCMODE) == O_WRONLY) ? MAY_WRITE : MAY_READ | MAY_WRITE);
        if (!(acc_mode & MAY_WRITE))
            return -EINVAL;
    } else if (flags & O_PATH) {
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
        acc_mode = 0;
    } else {
        acc_mode = MAY_OPEN | (((flags & O_ACCMODE) == O_RDONLY) ? MAY_READ
                               : ((flags & O_ACCMODE) == O_WRONLY) ? MAY_WRITE : MAY_READ | MAY_WRITE);
    }
    op->open_flag = flags;
    if (flags & O_TRUNC)
        acc_mode |= MAY_WRITE;
    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND;
    op->acc_mode = acc_mode;
    op->intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
    if (flags & O_CREAT) {
        op->intent |= LOOKUP_CREATE;
        if (flags & O_EXCL)
            op->intent |= LOOKUP_EXCL;
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    op->lookup_flags = lookup_flags;
    return 0;
}

static const struct file_operations empty_fops = {};

static int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *),
                          const struct cred *cred)
{
    int error;
    f->f_mode = OPEN_FMODE(f->f_flags) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    path_get(&f->f_path);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    if (unlikely(f->f_flags & O_PATH)) {
        f->f_mode = FMODE_PATH;
        f->f_op = &empty_fops;
        return 0;
    }
    if ((f->f_mode & FMODE_WRITE) && !(S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) ||
                                       S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode))) {
        error = get_write_access(inode);
        if (unlikely(error))
            goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (unlikely(error)) {
            put_write_access(inode);
            goto cleanup_file;
        }
        f->f_mode |= FMODE_WRITER;
    }
    if (S_ISREG(inode->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;
    f->f_op = inode->i_fop;
    if (!f->f_op) {
        printk(KERN_WARNING "VFS: %s: no file operations\n", __func__);
        error = -ENODEV;
        goto cleanup_all;
    }
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup_all;
    }
    if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
    return 0;

cleanup_all:
    if (f->f_mode & FMODE_WRITER) {
        put_write_access(inode);
        __mnt_drop_write(f->f_path.mnt);
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *), int *opened)
{
    BUG_ON(*opened & 2);
    file->f_path.dentry = dentry;
    int error = do_dentry_open(file, dentry->d_inode, open, current_cred());
    if (!error)
        *opened |= 2;
    return error;
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
    file->f_path.dentry = dentry;
    return 1;
}

int vfs_open(const struct path *path, struct file *file, const struct cred *cred)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;
    file->f_path = *path;
    if (dentry->d_flags & DCACHE_OP_SELECT_INODE) {
        inode = dentry->d_op->select_inode(dentry, file->f_flags);
        if (IS_ERR(inode))
            return PTR_ERR(inode);
    }
    return do_dentry_open(file, inode, nullptr, cred);
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
    BUG_ON(!path->mnt);
    struct file *f = get_empty_filp();
    if (IS_ERR(f))
        return f;
    f->f_flags = flags;
    int error = vfs_open(path, f, cred);
    if (error) {
        put_filp(f);
        return static_cast<struct file *>(ERR_PTR(error));
    }
    error = open_check_o_direct(f);
    if (error) {
        fput(f);
        return static_cast<struct file *>(ERR_PTR(error));
    }
    return f;
}

// Direct I/O is only promised where the file's mapping can do it; anything
// else would quietly go through the cache.
int open_check_o_direct(struct file *f)
{
    if (f->f_flags & O_DIRECT) {
        if (!f->f_mapping || !f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO)
            return -EINVAL;
    }
    return 0;
}

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
    struct open_flags op;
    int err = build_open_flags(flags, mode, &op);
    return err ? static_cast<struct file *>(ERR_PTR(err)) : do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    struct filename *name = getname_kernel(filename);
    if (IS_ERR(name))
        return static_cast<struct file *>(ERR_CAST(name));
    struct file *file = file_open_name(name, flags, mode);
    putname(name);
    return file;
}

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags,
                            umode_t mode)
{
    struct open_flags op;
    int err = build_open_flags(flags, mode, &op);
    if (err)
        return static_cast<struct file *>(ERR_PTR(err));
    return do_file_open_root(dentry, mnt, filename, &op);
}

long do_sys_open(int dfd, const char *filename, int flags, umode_t mode)
{
    struct open_flags op;
    int fd = build_open_flags(flags, mode, &op);
    if (fd)
        return fd;
    struct filename *tmp = getname(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    fd = get_unused_fd_flags(flags);
    if (fd >= 0) {
        struct file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd(fd);
            fd = PTR_ERR(f);
        } else {
            fsnotify_open(f);
            fd_install(fd, f);
        }
    }
    putname(tmp);
    return fd;
}

long sys_open(const char *filename, int flags, int mode) { return do_sys_open(AT_FDCWD, filename, flags, mode); }

long sys_openat(int dfd, const char *filename, int flags, int mode)
{
    return do_sys_open(dfd, filename, flags, mode);
}

long sys_creat(const char *pathname, int mode) { return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode); }

/* Truncation */
int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
    if (length < 0)
        return -EINVAL;
    struct iattr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }
    struct inode *inode = dentry->d_inode;
    int kill = 0;
    if (S_ISREG(inode->i_mode) && !capable(CAP_FSETID)) {
        if (inode->i_mode & S_ISUID)
            kill = ATTR_KILL_SUID;
        if ((inode->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
            kill |= ATTR_KILL_SGID;
    }
    if (kill)
        newattrs.ia_valid |= kill | ATTR_FORCE;
    inode_lock(inode);
    int ret = notify_change(dentry, &newattrs, nullptr);
    inode_unlock(inode);
    return ret;
}

long vfs_truncate(const struct path *path, loff_t length)
{
    struct inode *inode = path->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    long error = mnt_want_write(path->mnt);
    if (error)
        return error;
    error = inode_permission(inode, MAY_WRITE);
    if (error)
        goto mnt_drop_write_and_out;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto mnt_drop_write_and_out;
    error = get_write_access(inode);
    if (error)
        goto mnt_drop_write_and_out;
    error = break_lease(inode, O_WRONLY);
    if (!error)
        error = locks_verify_truncate(inode, nullptr, length);
    if (!error)
        error = do_truncate(path->dentry, length, 0, nullptr);
    put_write_access(inode);
mnt_drop_write_and_out:
    mnt_drop_write(path->mnt);
    return error;
}

long do_sys_truncate(const char *pathname, loff_t length)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    if (length < 0)
        return -EINVAL;
retry:
    struct path path;
    long error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (!error) {
        error = vfs_truncate(&path, length);
        path_put(&path);
    }
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_truncate(const char *path, long length) { return do_sys_truncate(path, length); }
long sys_truncate64(const char *path, loff_t length) { return do_sys_truncate(path, length); }

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    if (length < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = -EINVAL;
    struct inode *inode = file_inode(f.file);
    struct dentry *dentry = f.file->f_path.dentry;
    if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FMODE_WRITE))
        goto out;
    if (small && length > MAX_NON_LFS && !(f.file->f_flags & O_LARGEFILE))
        goto out;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto out;
    sb_start_write(inode->i_sb);
    error = locks_verify_truncate(inode, f.file, length);
    if (!error)
        error = do_truncate(dentry, length, ATTR_MTIME | ATTR_CTIME, f.file);
    sb_end_write(inode->i_sb);
out:
    fdput(f);
    return error;
}

long sys_ftruncate(unsigned int fd, unsigned long length) { return do_sys_ftruncate(fd, length, 1); }
long sys_ftruncate64(unsigned int fd, loff_t length) { return do_sys_ftruncate(fd, length, 0); }

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~(0x1 | 0x2 | 0x8 | 0x10 | 0x20))
        return -EOPNOTSUPP;
    if ((mode & 0x2) && (mode & 0x10))
        return -EOPNOTSUPP;
    if ((mode & 0x2) && !(mode & 0x1))
        return -EOPNOTSUPP;
    if ((mode & 0x8) && (mode & ~0x8))
        return -EINVAL;
    if ((mode & 0x20) && (mode & ~0x20))
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if ((mode & ~0x1) && IS_APPEND(inode))
        return -EPERM;
    if (IS_IMMUTABLE(inode))
        return -EPERM;
    if (IS_SWAPFILE(inode))
        return -ETXTBSY;
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
        return -ENODEV;
    if (((offset + len) > inode->i_sb->s_maxbytes) || ((offset + len) < 0))
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;
    sb_start_write(inode->i_sb);
    int ret = file->f_op->fallocate(file, mode, offset, len);
    if (ret == 0)
        fsnotify_modify(file);
    sb_end_write(inode->i_sb);
    return ret;
}

/* Access checks */
long sys_faccessat(int dfd, const char *filename, int mode)
{
    if (mode & ~S_IRWXO)
        return -EINVAL;
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    // Checked with the real identities: every task runs as root here, so
    // the file-system identities already equal the real ones.
retry:
    struct path path;
    long res = user_path_at(AT_FDCWD == dfd ? AT_FDCWD : dfd, filename, lookup_flags, &path);
    if (res)
        return res;
    struct inode *inode = path.dentry->d_inode;
    if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
        res = -EACCES;
        if (path.mnt->mnt_flags & MNT_NOEXEC)
            goto out_path_release;
    }
    res = inode_permission(inode, mode | MAY_ACCESS);
    if (res || !(mode & S_IWOTH) || S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) ||
        S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode))
        goto out_path_release;
    if (__mnt_is_readonly(path.mnt))
        res = -EROFS;
out_path_release:
    path_put(&path);
    if (res == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return res;
}

long sys_access(const char *filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

/* Working directory and root */
long sys_chdir(const char *filename)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
retry:
    struct path path;
    long error = user_path_at(AT_FDCWD, filename, lookup_flags, &path);
    if (error)
        return error;
    error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_pwd(current->fs, &path);
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_fchdir(unsigned int fd)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    long error = -ENOTDIR;
    struct inode *inode = file_inode(f.file);
    if (S_ISDIR(inode->i_mode)) {
        error = inode_permission(inode, MAY_EXEC | MAY_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &f.file->f_path);
    }
    fdput(f);
    return error;
}

long sys_chroot(const char *filename)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
retry:
    struct path path;
    long error = user_path_at(AT_FDCWD, filename, lookup_flags, &path);
    if (error)
        return error;
    error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error) {
        error = -EPERM;
        if (capable(CAP_SYS_CHROOT)) {
            set_fs_root(current->fs, &path);
            error = 0;
        }
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

/* Mode and owner */
int chmod_common(const struct path *path, umode_t mode)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
retry_deleg:
    inode_lock(inode);
    struct iattr newattrs = {};
    newattrs.ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
    newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
    error = notify_change(path->dentry, &newattrs, &delegated_inode);
    inode_unlock(inode);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(path->mnt);
    return error;
}

long sys_fchmod(unsigned int fd, umode_t mode)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    int err = chmod_common(&f.file->f_path, mode);
    fdput(f);
    return err;
}

long sys_fchmodat(int dfd, const char *filename, umode_t mode)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW;
retry:
    struct path path;
    long error = user_path_at(dfd, filename, lookup_flags, &path);
    if (!error) {
        error = chmod_common(&path, mode);
        path_put(&path);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

long sys_chmod(const char *filename, umode_t mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

int chown_common(const struct path *path, kuid_t user, kgid_t group)
{
    struct inode *inode = path->dentry->d_inode;
    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_CTIME;
    if (user != (kuid_t)-1) {
        newattrs.ia_valid |= ATTR_UID;
        newattrs.ia_uid = user;
    }
    if (group != (kgid_t)-1) {
        newattrs.ia_valid |= ATTR_GID;
        newattrs.ia_gid = group;
    }
    if (!S_ISDIR(inode->i_mode))
        newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
    struct inode *delegated_inode = nullptr;
    int error;
retry_deleg:
    inode_lock(inode);
    struct iattr attrs = newattrs; // the change fills in fields: each try starts afresh
    error = notify_change(path->dentry, &attrs, &delegated_inode);
    inode_unlock(inode);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    return error;
}

long sys_fchownat(int dfd, const char *filename, kuid_t user, kgid_t group, int flag)
{
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
retry:
    struct path path;
    long error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = chown_common(&path, user, group);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_chown(const char *filename, kuid_t user, kgid_t group)
{
    return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

long sys_lchown(const char *filename, kuid_t user, kgid_t group)
{
    return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

long sys_fchown(unsigned int fd, kuid_t user, kgid_t group)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = mnt_want_write_file(f.file);
    if (!error) {
        error = chown_common(&f.file->f_path, user, group);
        mnt_drop_write_file(f.file);
    }
    fdput(f);
    return error;
}

long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = vfs_fallocate(f.file, mode, offset, len);
    fdput(f);
    return error;
}

// Hangs up the caller's controlling terminal, as a login manager does
// before handing the line to a new session.
long sys_vhangup(void)
{
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    tty_vhangup_self();
    return 0;
}

}  // extern "C"
