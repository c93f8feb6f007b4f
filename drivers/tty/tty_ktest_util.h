// What the terminal test cases share: private mounts, files opened in them,
// and file operations called with kernel buffers.
#pragma once

#include <asm/uaccess.h>
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>

namespace tty_ktest_util {

inline struct vfsmount *mount_type(const char *type)
{
    struct file_system_type *ft = get_fs_type(type);
    struct vfsmount *mnt = ft ? vfs_kern_mount(ft, 0, type, nullptr) : nullptr;
    return IS_ERR(mnt) ? nullptr : mnt;
}

inline struct file *open_in(struct vfsmount *mnt, const char *name, int flags)
{
    return file_open_root(mnt->mnt_root, mnt, name, flags, 0);
}

struct kernel_space {
    unsigned long old = get_fs();
    kernel_space() { set_fs(KERNEL_DS); }
    ~kernel_space() { set_fs(old); }
};

inline ssize_t kread(struct file *f, void *buf, size_t n)
{
    kernel_space ks;
    loff_t pos = 0;
    return vfs_read(f, static_cast<char *>(buf), n, &pos);
}

inline ssize_t kwrite(struct file *f, const void *buf, size_t n)
{
    kernel_space ks;
    loff_t pos = 0;
    return vfs_write(f, static_cast<const char *>(buf), n, &pos);
}

inline long kioctl(struct file *f, unsigned cmd, void *arg)
{
    kernel_space ks;
    return f->f_op->unlocked_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
}

}  // namespace tty_ktest_util
