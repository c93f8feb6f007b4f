// The /dev/autofs control device: the daemon's commands on mounts it
// cannot open normally (every access to a trigger would mount), given by
// path or by a descriptor of the mount's root.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/jiffies.h>
#include <vexlo/errno.h>
#include <vexlo/miscdevice.h>
#include <vexlo/mm_area.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "autofs_i.h"

#define AUTOFS_WARN(fn, fmt, ...) pr_warn("pid %d: %s: " fmt, task_pid_nr(current), fn, ##__VA_ARGS__)

namespace {

using ioctl_fn = int (*)(struct file *, struct autofs_sbi *, struct autofs_dev_param *);

bool has_path(const struct autofs_dev_param *param) { return param->size > AUTOFS_DEV_IOCTL_SIZE; }

int test_by_dev(const struct path *path, void *p)
{
    return path->dentry->d_sb->s_dev == *static_cast<dev_t *>(p);
}

int test_by_type(const struct path *path, void *p)
{
    struct autofs_entry_info *ino = autofs4_dentry_ino(path->dentry);
    return ino && (ino->sbi->type & *static_cast<unsigned int *>(p));
}

} // namespace

extern "C" {

// The autofs mount at the path name names (or the nearest one stacked
// under what is mounted there) that passes test.
int find_autofs_mount(const char *pathname, struct path *res, int test(const struct path *path, void *data),
                      void *data)
{
    struct path path;
    int err = kern_path_mountpoint(AT_FDCWD, pathname, &path, 0);
    if (err)
        return err;
    err = -ENOENT;
    while (path.dentry == path.mnt->mnt_root) {
        if (path.dentry->d_sb->s_magic == AUTOFS_SUPER_MAGIC && test(&path, data)) {
            path_get(&path);
            *res = path;
            err = 0;
            break;
        }
        if (!follow_up(&path))
            break;
    }
    path_put(&path);
    return err;
}

} // extern "C"

namespace {

// The automount state of the file's super block, or null for any other
// file system.
struct autofs_sbi *autofs_dev_ioctl_sbi(struct file *f)
{
    struct super_block *sb = file_inode(f)->i_sb;
    if (sb->s_magic != AUTOFS_SUPER_MAGIC || sb->s_d_op != &autofs4_dentry_operations)
        return nullptr;
    return autofs4_sbi(sb);
}

int autofs_dev_ioctl_version(struct file *, struct autofs_sbi *, struct autofs_dev_param *) { return 0; }

int autofs_dev_ioctl_protover(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    param->arg.protover.version = sbi->version;
    return 0;
}

int autofs_dev_ioctl_protosubver(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    param->arg.protosubver.sub_version = sbi->sub_version;
    return 0;
}

int autofs_dev_ioctl_openmount(struct file *, struct autofs_sbi *, struct autofs_dev_param *param)
{
    // Without a path there is nothing to open (and no text to read).
    if (!param->arg.openmount.devid || !has_path(param))
        return -EINVAL;
    dev_t devid = new_decode_dev(param->arg.openmount.devid);
    param->ioctlfd = -1;
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    struct path path;
    int err = find_autofs_mount(param->path, &path, test_by_dev, &devid);
    if (err) {
        put_unused_fd(fd);
        return err;
    }
    struct file *filp = dentry_open(&path, O_RDONLY, current_cred());
    path_put(&path);
    if (IS_ERR(filp)) {
        put_unused_fd(fd);
        return PTR_ERR(filp);
    }
    fd_install(fd, filp);
    param->ioctlfd = fd;
    return 0;
}

int autofs_dev_ioctl_closemount(struct file *, struct autofs_sbi *, struct autofs_dev_param *param)
{
    return sys_close(param->ioctlfd);
}

int autofs_dev_ioctl_ready(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    return autofs4_wait_release(sbi, param->arg.ready.token, 0);
}

int autofs_dev_ioctl_fail(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    // The status becomes the walker's error: anything but an error
    // number is a plain failure.
    int status = param->arg.fail.status;
    if (status >= 0 || status < -MAX_ERRNO)
        status = -ENOENT;
    return autofs4_wait_release(sbi, param->arg.fail.token, status);
}

int autofs_dev_ioctl_setpipefd(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    int pipefd = param->arg.setpipefd.pipefd;
    if (pipefd == -1)
        return -EINVAL;
    vx::mutex_guard g(sbi->wq_mutex);
    if (!sbi->catatonic)
        return -EBUSY;
    struct pid *new_pid = get_task_pid(current, PIDTYPE_PGID);
    int err = 0;
    struct file *pipe;
    if (new_pid->numbers[new_pid->level].ns != sbi->daemon_pgrp->numbers[sbi->daemon_pgrp->level].ns) {
        AUTOFS_WARN("autofs_dev_ioctl_setpipefd", "Not allowed to change PID namespace\n");
        err = -EINVAL;
        goto out;
    }
    pipe = fget(pipefd);
    if (!pipe) {
        err = -EBADF;
        goto out;
    }
    if (!(pipe->f_mode & FMODE_WRITE) || !S_ISFIFO(file_inode(pipe)->i_mode)) {
        fput(pipe);
        err = -EPIPE;
        goto out;
    }
    pipe->f_flags |= O_DIRECT;
    {
        struct pid *old = sbi->daemon_pgrp;
        sbi->daemon_pgrp = new_pid;
        new_pid = old;
    }
    sbi->pipefd = pipefd;
    sbi->pipe = pipe;
    sbi->catatonic = 0;
out:
    put_pid(new_pid);
    return err;
}

int autofs_dev_ioctl_catatonic(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *)
{
    autofs4_catatonic_mode(sbi);
    return 0;
}

int autofs_dev_ioctl_timeout(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    unsigned long timeout = (unsigned long)param->arg.timeout.timeout;
    param->arg.timeout.timeout = sbi->expire_timeout / HZ;
    sbi->expire_timeout = timeout * HZ;
    return 0;
}

int autofs_dev_ioctl_requester(struct file *, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    if (!has_path(param))
        return -EINVAL;
    dev_t devid = sbi->sb->s_dev;
    param->arg.requester.uid = param->arg.requester.gid = (u32)-1;
    struct path path;
    int err = find_autofs_mount(param->path, &path, test_by_dev, &devid);
    if (err)
        return err;
    struct autofs_entry_info *ino = autofs4_dentry_ino(path.dentry);
    if (ino) {
        int unused = autofs4_expire_wait(path.dentry, 0);
        (void)unused;
        vx::spin_guard g(sbi->fs_lock);
        param->arg.requester.uid = ino->uid == INVALID_UID ? overflowuid : ino->uid;
        param->arg.requester.gid = ino->gid == INVALID_GID ? overflowgid : ino->gid;
    }
    path_put(&path);
    return 0;
}

int autofs_dev_ioctl_expire(struct file *fp, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    return autofs4_do_expire_multi(sbi->sb, fp->f_path.mnt, sbi, param->arg.expire.how);
}

int autofs_dev_ioctl_askumount(struct file *fp, struct autofs_sbi *, struct autofs_dev_param *param)
{
    param->arg.askumount.may_umount = may_umount(fp->f_path.mnt) ? 1 : 0;
    return 0;
}

int autofs_dev_ioctl_ismountpoint(struct file *fp, struct autofs_sbi *sbi, struct autofs_dev_param *param)
{
    if (!has_path(param))
        return -EINVAL;
    unsigned int type = param->arg.in.type;
    u32 devid = 0, magic = 0;
    param->arg.out.devid = 0;
    param->arg.out.magic = 0;
    struct path path;
    int err;
    if (!fp || param->ioctlfd == -1) {
        if (type == AUTOFS_TYPE_ANY)
            err = kern_path_mountpoint(AT_FDCWD, param->path, &path, LOOKUP_FOLLOW);
        else
            err = find_autofs_mount(param->path, &path, test_by_type, &type);
        if (err)
            return err;
        devid = new_encode_dev(path.dentry->d_sb->s_dev);
        if (path.mnt->mnt_root == path.dentry) {
            err = 1;
            magic = path.dentry->d_sb->s_magic;
        }
    } else {
        dev_t dev = sbi->sb->s_dev;
        err = find_autofs_mount(param->path, &path, test_by_dev, &dev);
        if (err)
            return err;
        devid = new_encode_dev(dev);
        err = have_submounts(path.dentry);
        if (follow_down_one(&path))
            magic = path.dentry->d_sb->s_magic;
    }
    param->arg.out.devid = devid;
    param->arg.out.magic = magic;
    path_put(&path);
    return err;
}

constexpr ioctl_fn dev_ioctl_table[AUTOFS_DEV_IOCTL_NR_CMDS] = {
    autofs_dev_ioctl_version,    autofs_dev_ioctl_protover,   autofs_dev_ioctl_protosubver,
    autofs_dev_ioctl_openmount,  autofs_dev_ioctl_closemount, autofs_dev_ioctl_ready,
    autofs_dev_ioctl_fail,       autofs_dev_ioctl_setpipefd,  autofs_dev_ioctl_catatonic,
    autofs_dev_ioctl_timeout,    autofs_dev_ioctl_requester,  autofs_dev_ioctl_expire,
    autofs_dev_ioctl_askumount,  autofs_dev_ioctl_ismountpoint,
};

int check_dev_ioctl_version(unsigned int cmd, struct autofs_dev_param *param)
{
    int err = 0;
    if (param->ver_major != AUTOFS_DEV_IOCTL_VERSION_MAJOR || param->ver_minor != AUTOFS_DEV_IOCTL_VERSION_MINOR) {
        AUTOFS_WARN("check_dev_ioctl_version",
                    "ioctl control interface version mismatch: kernel(%u.%u), user(%u.%u), cmd(%d)\n",
                    AUTOFS_DEV_IOCTL_VERSION_MAJOR, AUTOFS_DEV_IOCTL_VERSION_MINOR, param->ver_major,
                    param->ver_minor, (int)cmd);
        err = -EINVAL;
    }
    param->ver_major = AUTOFS_DEV_IOCTL_VERSION_MAJOR;
    param->ver_minor = AUTOFS_DEV_IOCTL_VERSION_MINOR;
    return err;
}

int validate_dev_ioctl(unsigned int cmd, struct autofs_dev_param *param)
{
    if (check_dev_ioctl_version(cmd, param)) {
        AUTOFS_WARN("validate_dev_ioctl", "invalid device control module version supplied for cmd(0x%08x)\n", cmd);
        return -EINVAL;
    }
    if (has_path(param)) {
        size_t room = param->size - AUTOFS_DEV_IOCTL_SIZE;
        if (!memchr(param->path, 0, room)) {
            AUTOFS_WARN("validate_dev_ioctl", "path string terminator missing for cmd(0x%08x)\n", cmd);
            return -EINVAL;
        }
        if (!strchr(param->path, '/')) {
            AUTOFS_WARN("validate_dev_ioctl", "invalid path supplied for cmd(0x%08x)\n", cmd);
            return -EINVAL;
        }
    }
    return 0;
}

// The caller's record: the header first, then all of it.
struct autofs_dev_param *copy_dev_ioctl(struct autofs_dev_param *in)
{
    struct autofs_dev_param tmp;
    if (copy_from_user(&tmp, in, AUTOFS_DEV_IOCTL_SIZE))
        return static_cast<struct autofs_dev_param *>(ERR_PTR(-EFAULT));
    if (tmp.size < AUTOFS_DEV_IOCTL_SIZE)
        return static_cast<struct autofs_dev_param *>(ERR_PTR(-EINVAL));
    if (tmp.size > AUTOFS_DEV_IOCTL_SIZE + AUTOFS_DEV_PATH_MAX)
        return static_cast<struct autofs_dev_param *>(ERR_PTR(-ENAMETOOLONG));
    auto *res = static_cast<struct autofs_dev_param *>(memdup_user(in, tmp.size));
    if (!IS_ERR(res))
        res->size = tmp.size;
    return res;
}

} // namespace

extern "C" {

static long autofs_dev_ioctl(struct file *file, unsigned int command, unsigned long u)
{
    auto *user = reinterpret_cast<struct autofs_dev_param *>(u);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned int nr = command & 0xff;
    if (((command >> 8) & 0xff) != AUTOFS_IOC_TYPE || nr < AUTOFS_DEV_IOCTL_CMD_BASE ||
        nr > AUTOFS_DEV_IOCTL_CMD_BASE + 20)
        return -ENOTTY;
    unsigned int cmd = nr - AUTOFS_DEV_IOCTL_CMD_BASE;
    struct autofs_dev_param *param = copy_dev_ioctl(user);
    if (IS_ERR(param))
        return PTR_ERR(param);
    int err = validate_dev_ioctl(command, param);
    if (err)
        goto out;
    if (cmd != AUTOFS_DEV_IOCTL_VERSION_CMD) {
        ioctl_fn fn = cmd < AUTOFS_DEV_IOCTL_NR_CMDS ? dev_ioctl_table[cmd] : nullptr;
        if (!fn) {
            AUTOFS_WARN("_autofs_dev_ioctl", "unknown command 0x%08x\n", command);
            err = -ENOTTY;
            goto out;
        }
        struct file *fp = nullptr;
        struct autofs_sbi *sbi = nullptr;
        if (cmd != AUTOFS_DEV_IOCTL_OPENMOUNT_CMD && cmd != AUTOFS_DEV_IOCTL_CLOSEMOUNT_CMD) {
            fp = fget(param->ioctlfd);
            if (!fp) {
                if (cmd != AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD) {
                    err = -EBADF;
                    goto out;
                }
            } else {
                sbi = autofs_dev_ioctl_sbi(fp);
                if (!sbi || sbi->magic != AUTOFS_SBI_MAGIC) {
                    err = -EINVAL;
                    fput(fp);
                    goto out;
                }
                // Only the daemon drives the mount; anyone privileged may
                // cut it loose.
                if (!autofs4_oz_mode(sbi) && cmd != AUTOFS_DEV_IOCTL_CATATONIC_CMD) {
                    err = -EACCES;
                    fput(fp);
                    goto out;
                }
            }
        }
        err = fn(fp, sbi, param);
        if (fp)
            fput(fp);
    }
    if (err >= 0 && copy_to_user(user, param, AUTOFS_DEV_IOCTL_SIZE))
        err = -EFAULT;
out:
    kfree(param);
    return err;
}

static const struct file_operations _dev_ioctl_fops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = autofs_dev_ioctl,
};

static struct miscdevice _autofs_dev_ioctl_misc = {
    .minor = AUTOFS_DEV_MINOR,
    .name = "autofs",
    .fops = &_dev_ioctl_fops,
};

int autofs_dev_ioctl_init(void)
{
    int r = misc_register(&_autofs_dev_ioctl_misc);
    if (r) {
        pr_err("pid %d: %s: misc_register failed for control device\n", task_pid_nr(current), "autofs_dev_ioctl_init");
        return r;
    }
    return 0;
}

void autofs_dev_ioctl_exit(void) { misc_deregister(&_autofs_dev_ioctl_misc); }

} // extern "C"
