// fcntl: descriptor and open-file controls, and the signal-driven I/O
// subscriptions (fasync lists) that event sources keep for SIGIO.
#include <asm/uaccess.h>
#include <uapi/asm/poll.h>
#include <vexlo/cred.h>
#include <vexlo/fasync.h>
#include <vexlo/fdtable.h>
#include <vexlo/filelock.h>
#include <vexlo/fsnotify.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/slab.h>

#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME)
#define PIDTYPE_PID 0
#define PIDTYPE_PGID 1
#define PIDTYPE_MAX 3

extern "C" {

static DEFINE_SPINLOCK(fasync_lock);  // the structure of every fasync list
static struct kmem_cache *fasync_cache;

static int setfl(int fd, struct file *filp, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
        return -EPERM;
    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (current_fsuid() != inode->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
    if (arg & O_DIRECT) {
        if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
            return -EINVAL;
    }
    if (filp->f_op->check_flags) {
        int error = filp->f_op->check_flags(arg);
        if (error)
            return error;
    }
    // The fasync operation sets or clears FASYNC itself.
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
        int error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
        if (error < 0)
            return error;
    }
    spin_lock(&filp->f_lock);
    filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    spin_unlock(&filp->f_lock);
    return 0;
}


static void f_modown(struct file *filp, struct pid *pid, int type, int force)
{
    unsigned long flags;
    spin_lock_irqsave(&filp->f_owner.lock, flags);
    if (force || !filp->f_owner.pid) {
        put_pid(filp->f_owner.pid);
        filp->f_owner.pid = get_pid(pid);
        filp->f_owner.pid_type = type;
        if (pid) {
            const struct cred *cred = current_cred();
            filp->f_owner.uid = cred->uid;
            filp->f_owner.euid = cred->euid;
        }
    }
    spin_unlock_irqrestore(&filp->f_owner.lock, flags);
}

// For owners chosen by the kernel (leases, directory notification,
// terminals) rather than by a number from the caller.
void __f_setown(struct file *filp, struct pid *pid, int type, int force) { f_modown(filp, pid, type, force); }

int f_setown(struct file *filp, unsigned long arg, int force)
{
    int who = (int)arg;
    int type = PIDTYPE_PID;
    if (who < 0) {
        type = PIDTYPE_PGID;
        who = -who;
    }
    struct pid *pid = who ? find_get_pid(who) : nullptr;
    f_modown(filp, pid, type, force);
    put_pid(pid);
    return 0;
}

void f_delown(struct file *filp) { f_modown(filp, nullptr, PIDTYPE_PID, 1); }

int f_getown(struct file *filp)
{
    unsigned long flags;
    spin_lock_irqsave(&filp->f_owner.lock, flags);
    int pid = pid_vnr(filp->f_owner.pid);
    if (filp->f_owner.pid_type == PIDTYPE_PGID)
        pid = -pid;
    spin_unlock_irqrestore(&filp->f_owner.lock, flags);
    return pid;
}

static int f_setown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex owner;
    if (copy_from_user(&owner, (void *)arg, sizeof(owner)))
        return -EFAULT;
    int type;
    switch (owner.type) {
    case F_OWNER_TID: type = PIDTYPE_MAX; break;
    case F_OWNER_PID: type = PIDTYPE_PID; break;
    case F_OWNER_PGRP: type = PIDTYPE_PGID; break;
    default: return -EINVAL;
    }
    struct pid *pid = owner.pid ? find_get_pid(owner.pid) : nullptr;
    if (owner.pid && !pid)
        return -ESRCH;
    f_modown(filp, pid, type, 1);
    put_pid(pid);
    return 0;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex owner = {};
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&filp->f_owner.lock, flags);
    owner.pid = pid_vnr(filp->f_owner.pid);
    switch (filp->f_owner.pid_type) {
    case PIDTYPE_MAX: owner.type = F_OWNER_TID; break;
    case PIDTYPE_PID: owner.type = F_OWNER_PID; break;
    case PIDTYPE_PGID: owner.type = F_OWNER_PGRP; break;
    default:
        WARN_ON(1);
        ret = -EINVAL;
        break;
    }
    spin_unlock_irqrestore(&filp->f_owner.lock, flags);
    if (!ret && copy_to_user((void *)arg, &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd(arg, filp, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd(arg, filp, O_CLOEXEC);
    case F_GETFD:
        return get_close_on_exec(fd) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec(fd, arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return filp->f_flags;
    case F_SETFL:
        return setfl(fd, filp, arg);
    case F_GETOWN:
        return f_getown(filp);
    case F_SETOWN:
        return f_setown(filp, arg, 1);
    case F_GETOWN_EX:
        return f_getown_ex(filp, arg);
    case F_SETOWN_EX:
        return f_setown_ex(filp, arg);
    case F_GETSIG:
        return filp->f_owner.signum;
    case F_SETSIG:
        if (arg > 128)
            return -EINVAL;
        filp->f_owner.signum = arg;
        return 0;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        return pipe_fcntl(filp, cmd, arg);
    case F_ADD_SEALS:
    case F_GET_SEALS:
        return shmem_fcntl(filp, cmd, arg);
    case F_GETLK:
    case F_OFD_GETLK:
        return fcntl_getlk(filp, cmd, reinterpret_cast<struct flock *>(arg));
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return fcntl_setlk(fd, filp, cmd, reinterpret_cast<struct flock *>(arg));
    case F_NOTIFY:
        return fcntl_dirnotify(fd, filp, arg);
    case F_GETLEASE:
        return fcntl_getlease(filp);
    case F_SETLEASE:
        return fcntl_setlease(fd, filp, arg);
    default:
        return -EINVAL;
    }
}

static bool check_fcntl_cmd(unsigned cmd)
{
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL;
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    long err = -EBADF;
    if (!(f.file->f_mode & FMODE_PATH) || check_fcntl_cmd(cmd))
        err = do_fcntl(fd, cmd, arg, f.file);
    fdput(f);
    return err;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    long err = -EBADF;
    if (!(f.file->f_mode & FMODE_PATH) || check_fcntl_cmd(cmd)) {
        switch (cmd) {
        case F_GETLK64:
        case F_OFD_GETLK:
            err = fcntl_getlk64(f.file, cmd, reinterpret_cast<struct flock64 *>(arg));
            break;
        case F_SETLK64:
        case F_SETLKW64:
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
            err = fcntl_setlk64(fd, f.file, cmd, reinterpret_cast<struct flock64 *>(arg));
            break;
        default:
            err = do_fcntl(fd, cmd, arg, f.file);
            break;
        }
    }
    fdput(f);
    return err;
}

static const long band_table[] = {
    POLLIN | POLLRDNORM,                /* POLL_IN */
    POLLOUT | POLLWRNORM | POLLWRBAND,  /* POLL_OUT */
    POLLIN | POLLRDNORM | POLLMSG,      /* POLL_MSG */
    POLLERR,                            /* POLL_ERR */
    POLLPRI | POLLRDBAND,               /* POLL_PRI */
    POLLHUP | POLLERR,                  /* POLL_HUP */
};

long sigio_band(int reason)
{
    // Callers may pass the reason with or without the poll class bits.
    unsigned idx = (unsigned)((reason & 0xffff) - POLL_IN);
    return idx < ARRAY_SIZE(band_table) ? band_table[idx] : -1;
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
    unsigned long flags;
    spin_lock_irqsave(&fown->lock, flags);
    struct pid *pid = fown->pid;
    if (pid)
        send_sigio_to_pid(pid, fown->pid_type, fown, fd, band);
    spin_unlock_irqrestore(&fown->lock, flags);
}

int send_sigurg(struct fown_struct *fown)
{
    unsigned long flags;
    spin_lock_irqsave(&fown->lock, flags);
    int ret = fown->pid != nullptr;
    if (ret)
        send_sigio_to_pid(fown->pid, fown->pid_type, fown, -1, -1);
    spin_unlock_irqrestore(&fown->lock, flags);
    return ret;
}

struct fasync_struct *fasync_alloc(void)
{
    return static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(struct fasync_struct *f) { kmem_cache_free(fasync_cache, f); }

static void fasync_free_rcu(struct rcu_head *head)
{
    kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
    int result = 0;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (struct fasync_struct **fp = fapp, *fa; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        spin_lock_irq(&fa->fa_lock);
        fa->fa_file = nullptr;
        spin_unlock_irq(&fa->fa_lock);
        *fp = fa->fa_next;
        call_rcu_sched(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return result;
}

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *nw)
{
    struct fasync_struct *fa;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fa = *fapp; fa; fa = fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        spin_lock_irq(&fa->fa_lock);
        fa->fa_fd = fd;
        spin_unlock_irq(&fa->fa_lock);
        goto out;
    }
    spin_lock_init(&nw->fa_lock);
    nw->magic = FASYNC_MAGIC;
    nw->fa_file = filp;
    nw->fa_fd = fd;
    nw->fa_next = *fapp;
    rcu_assign_pointer(*fapp, nw);
    filp->f_flags |= FASYNC;
out:
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return fa;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    struct fasync_struct *nw = fasync_alloc();
    if (!nw)
        return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, nw)) {
        fasync_free(nw);
        return 0;
    }
    return 1;
}

static noinline void kill_fasync_list(struct fasync_struct **fp, int sig, int band)
{
    rcu_read_lock();
    for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            break;
        }
        unsigned long flags;
        spin_lock_irqsave(&fa->fa_lock, flags);
        if (fa->fa_file) {
            struct fown_struct *fown = &fa->fa_file->f_owner;
            // SIGURG has its own delivery unless a signal was chosen.
            if (!(sig == SIGURG_SIGNAL && fown->signum == 0))
                send_sigio(fown, fa->fa_fd, band);
        }
        spin_unlock_irqrestore(&fa->fa_lock, flags);
    }
    rcu_read_unlock();
}

// Pipes and terminals call this on every transfer, nearly always with
// nobody asking for the signal: that test stays clear of the walk's frame.
void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
    if (READ_ONCE(*fp))
        kill_fasync_list(fp, sig, band);
}

static int __init fcntl_init(void)
{
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(fcntl_init);

}  // extern "C"
