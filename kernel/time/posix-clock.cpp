// Dynamic POSIX clocks: the character-device side forwards file operations
// to the driver, and the clock and timer calls reach it through the
// descriptor encoded in the clock id. Unregistration marks the clock dead
// under the write side of its semaphore, so no driver call runs after it;
// the driver's record lives until the last open file is closed.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/posix-clock.h>
#include <vexlo/posix-timers.h>
#include <vexlo/poll.h>
#include <vexlo/rwsem.h>

extern "C" int posix_clock_open(struct inode *inode, struct file *fp);

namespace {

// Holds the clock's read side for the duration of a driver call, or
// nothing when the clock is gone.
struct clock_use {
    struct posix_clock *clk = nullptr;
    explicit clock_use(struct posix_clock *c)
    {
        down_read(&c->rwsem);
        if (c->zombie)
            up_read(&c->rwsem);
        else
            clk = c;
    }
    ~clock_use()
    {
        if (clk)
            up_read(&clk->rwsem);
    }
    clock_use(const clock_use &) = delete;
    clock_use &operator=(const clock_use &) = delete;
};

struct posix_clock *file_clock(struct file *fp) { return static_cast<struct posix_clock *>(fp->private_data); }

void delete_clock(struct kref *kref)
{
    struct posix_clock *clk = container_of(kref, struct posix_clock, kref);
    if (clk->release)
        clk->release(clk);
}

// The open clock file behind a clock id, with a reference on the file and
// the clock's read side held.
struct posix_clock_desc {
    struct file *fp = nullptr;
    struct posix_clock *clk = nullptr;
};

int get_clock_desc(const clockid_t id, posix_clock_desc *cd)
{
    struct file *fp = fget((unsigned int)~(id >> 3));
    if (!fp)
        return -EINVAL;
    if (fp->f_op->open != posix_clock_open || !fp->private_data) {
        fput(fp);
        return -EINVAL;
    }
    struct posix_clock *clk = file_clock(fp);
    down_read(&clk->rwsem);
    if (clk->zombie) {
        up_read(&clk->rwsem);
        fput(fp);
        return -ENODEV;
    }
    cd->fp = fp;
    cd->clk = clk;
    return 0;
}

void put_clock_desc(posix_clock_desc *cd)
{
    up_read(&cd->clk->rwsem);
    fput(cd->fp);
}

// Runs op on the clock behind id; the descriptor is put back afterwards.
template <typename Op> int with_clock(const clockid_t id, Op op)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = op(cd);
    put_clock_desc(&cd);
    return err;
}

}  // namespace

extern "C" {

ssize_t posix_clock_read(struct file *fp, char *buf, size_t count, loff_t *ppos)
{
    clock_use use(file_clock(fp));
    if (!use.clk)
        return -ENODEV;
    if (!use.clk->ops.read)
        return -EINVAL;
    return use.clk->ops.read(use.clk, fp->f_flags, buf, count);
}

unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait)
{
    clock_use use(file_clock(fp));
    if (!use.clk)
        return POLLERR;
    return use.clk->ops.poll ? use.clk->ops.poll(use.clk, fp, wait) : 0;
}

int posix_clock_fasync(int fd, struct file *fp, int on)
{
    clock_use use(file_clock(fp));
    if (!use.clk)
        return -ENODEV;
    return use.clk->ops.fasync ? use.clk->ops.fasync(use.clk, fd, fp, on) : 0;
}

int posix_clock_mmap(struct file *fp, struct vm_area_struct *vma)
{
    clock_use use(file_clock(fp));
    if (!use.clk)
        return -ENODEV;
    return use.clk->ops.mmap ? use.clk->ops.mmap(use.clk, vma) : -ENODEV;
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
    clock_use use(file_clock(fp));
    if (!use.clk)
        return -ENODEV;
    return use.clk->ops.ioctl ? use.clk->ops.ioctl(use.clk, cmd, arg) : -ENOTTY;
}

int posix_clock_open(struct inode *inode, struct file *fp)
{
    struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
    clock_use use(clk);
    if (!use.clk)
        return -ENODEV;
    int err = clk->ops.open ? clk->ops.open(clk, fp->f_mode) : 0;
    if (!err) {
        kref_get(&clk->kref);
        fp->private_data = clk;
    }
    return err;
}

// Works on a dead clock too: its files still hold their references.
int posix_clock_release(struct inode *inode, struct file *fp)
{
    struct posix_clock *clk = file_clock(fp);
    int err = clk->ops.release ? clk->ops.release(clk) : 0;
    kref_put(&clk->kref, delete_clock);
    fp->private_data = nullptr;
    return err;
}

}  // extern "C"

namespace {

const struct file_operations posix_clock_file_operations = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .fasync = posix_clock_fasync,
};

}  // namespace

extern "C" {

int posix_clock_register(struct posix_clock *clk, u32 devid)
{
    kref_init(&clk->kref);
    __init_rwsem(&clk->rwsem, "&clk->rwsem", nullptr);
    clk->zombie = false;
    cdev_init(&clk->cdev, &posix_clock_file_operations);
    clk->cdev.owner = clk->ops.owner;
    return cdev_add(&clk->cdev, devid, 1);
}
EXPORT_SYMBOL_GPL(posix_clock_register);

void posix_clock_unregister(struct posix_clock *clk)
{
    cdev_del(&clk->cdev);
    down_write(&clk->rwsem);
    clk->zombie = true;
    up_write(&clk->rwsem);
    kref_put(&clk->kref, delete_clock);
}
EXPORT_SYMBOL_GPL(posix_clock_unregister);

int pc_clock_adjtime(clockid_t id, struct timex *tx)
{
    return with_clock(id, [tx](posix_clock_desc &cd) {
        if (!(cd.fp->f_mode & FMODE_WRITE))
            return -EACCES;
        return cd.clk->ops.clock_adjtime ? cd.clk->ops.clock_adjtime(cd.clk, tx) : -EOPNOTSUPP;
    });
}

int pc_clock_gettime(clockid_t id, struct timespec *ts)
{
    return with_clock(id, [ts](posix_clock_desc &cd) {
        return cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
    });
}

int pc_clock_getres(clockid_t id, struct timespec *ts)
{
    return with_clock(id, [ts](posix_clock_desc &cd) {
        return cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
    });
}

int pc_clock_settime(clockid_t id, const struct timespec *ts)
{
    return with_clock(id, [ts](posix_clock_desc &cd) {
        if (!(cd.fp->f_mode & FMODE_WRITE))
            return -EACCES;
        return cd.clk->ops.clock_settime ? cd.clk->ops.clock_settime(cd.clk, ts) : -EOPNOTSUPP;
    });
}

int pc_timer_create(struct k_itimer *kit)
{
    return with_clock(kit->clock_id, [kit](posix_clock_desc &cd) {
        return cd.clk->ops.timer_create ? cd.clk->ops.timer_create(cd.clk, kit) : -EOPNOTSUPP;
    });
}

int pc_timer_delete(struct k_itimer *kit)
{
    return with_clock(kit->clock_id, [kit](posix_clock_desc &cd) {
        return cd.clk->ops.timer_delete ? cd.clk->ops.timer_delete(cd.clk, kit) : -EOPNOTSUPP;
    });
}

// Leaves the setting as the caller cleared it when the clock is gone.
void pc_timer_gettime(struct k_itimer *kit, struct itimerspec *ts)
{
    (void)with_clock(kit->clock_id, [kit, ts](posix_clock_desc &cd) {
        if (cd.clk->ops.timer_gettime)
            cd.clk->ops.timer_gettime(cd.clk, kit, ts);
        return 0;
    });
}

int pc_timer_settime(struct k_itimer *kit, int flags, struct itimerspec *ts, struct itimerspec *old)
{
    return with_clock(kit->clock_id, [kit, flags, ts, old](posix_clock_desc &cd) {
        return cd.clk->ops.timer_settime ? cd.clk->ops.timer_settime(cd.clk, kit, flags, ts, old) : -EOPNOTSUPP;
    });
}

// No sleep operations: clock_nanosleep answers "not supported".
struct k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

}  // extern "C"
