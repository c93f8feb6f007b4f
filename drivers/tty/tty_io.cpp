// The terminal core: terminal drivers and their registration, the device
// of each line in the class "tty", and the default settings.
#include <asm/uaccess.h>
#include <vexlo/cdev.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kdev_t.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/console_struct.h>
#include <vexlo/tty.h>
#include <vexlo/tty_proc.h>
#include <vexlo/binfmts.h>
#include <vexlo/fdtable.h>
#include <vexlo/bug.h>
#include <vexlo/pid.h>
#include <vexlo/sched/signal.h>
#include <vexlo/time.h>
#include <vexlo/timer.h>
#include <vexlo/sysfs.h>

// Wake-ups carrying the poll event that became ready.
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, reinterpret_cast<void *>(static_cast<unsigned long>(m)))
#define wake_up_interruptible_poll(x, m) \
    __wake_up(x, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(static_cast<unsigned long>(m)))

extern "C" {

struct class_ *tty_class;

struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {[VINTR] = 0x03, [VQUIT] = 0x1c, [VERASE] = 0x7f, [VKILL] = 0x15, [VMIN] = 1, [VTIME] = 0,
             [VEOL2] = 0, [VSWTC] = 0, [VSTART] = 0x11, [VSTOP] = 0x13, [VSUSP] = 0x1a,
             [VREPRINT] = 0x12, [VDISCARD] = 0x0f, [VWERASE] = 0x17, [VLNEXT] = 0x16, [VEOF] = 0x04},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

}  // extern "C"

extern "C" {
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
}

extern "C" {
DEFINE_MUTEX(tty_mutex);  // guards tty_drivers and the creation of terminals
}

namespace {

LIST_HEAD(tty_drivers);

// Node names of terminal lines live in /dev (console and tty are 0666).
char *tty_devnode(struct device *dev, umode_t *mode)
{
    if (!mode)
        return nullptr;
    if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
        *mode = 0666;
    return nullptr;
}

void tty_line_name(struct tty_driver *driver, int index, char *p)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        strcpy(p, driver->name);
    else
        sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

void destruct_tty_driver(struct kref *kref)
{
    struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
    if (driver->flags & TTY_DRIVER_INSTALLED) {
        for (unsigned i = 0; i < driver->num; i++) {
            if (driver->termios)
                kfree(driver->termios[i]);
            if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
        proc_tty_unregister_driver(driver);
        list_del(&driver->tty_drivers);
    }
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

}  // namespace

extern "C" {

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
    if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
        return static_cast<struct tty_driver *>(ERR_PTR(-EINVAL));
    auto *driver = static_cast<struct tty_driver *>(kzalloc(sizeof(struct tty_driver), GFP_KERNEL));
    if (!driver)
        return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
    kref_init(&driver->kref);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->tty_drivers);
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = static_cast<struct tty_struct **>(kzalloc(lines * sizeof(void *), GFP_KERNEL));
        driver->termios = static_cast<struct ktermios **>(kzalloc(lines * sizeof(void *), GFP_KERNEL));
        if (!driver->ttys || !driver->termios)
            goto err_free_all;
    }
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = static_cast<struct tty_port **>(kzalloc(lines * sizeof(void *), GFP_KERNEL));
        if (!driver->ports)
            goto err_free_all;
    }
    return driver;
err_free_all:
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->termios);
    kfree(driver);
    return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
}

void put_tty_driver(struct tty_driver *d) { kref_put(&d->kref, destruct_tty_driver); }

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }

// Reserves the driver's device numbers, adds the character device that
// opens its lines, enters it in the list of drivers and makes its lines'
// devices.
int tty_register_driver(struct tty_driver *driver)
{
    dev_t dev;
    int error;
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
        if (!error) {
            driver->major = MAJOR(dev);
            driver->minor_start = MINOR(dev);
        }
    } else {
        dev = MKDEV(driver->major, driver->minor_start);
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        return error;
    auto *cdev = cdev_alloc();
    if (!cdev) {
        unregister_chrdev_region(dev, driver->num);
        return -ENOMEM;
    }
    cdev->ops = &tty_fops;
    error = cdev_add(cdev, dev, driver->num);
    if (error) {
        cdev_put(cdev);
        unregister_chrdev_region(dev, driver->num);
        return error;
    }
    driver->cdevs = cdev;
    mutex_lock(&tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (unsigned i = 0; i < driver->num; i++) {
            struct device *d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                while (i-- > 0)
                    tty_unregister_device(driver, i);
                mutex_lock(&tty_mutex);
                list_del(&driver->tty_drivers);
                mutex_unlock(&tty_mutex);
                return PTR_ERR(d);
            }
        }
    }
    proc_tty_register_driver(driver);
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;
}

int tty_unregister_driver(struct tty_driver *driver)
{
    if (driver->cdevs)
        cdev_del(static_cast<struct cdev *>(driver->cdevs));
    driver->cdevs = nullptr;
    unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
    mutex_lock(&tty_mutex);
    // Self-linked, so the unlink at the driver's destruction is harmless.
    list_del_init(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    return 0;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
    return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

static void tty_device_create_release(struct device *dev) { kfree(dev); }

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp)
{
    char name[64];
    dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
    if (index >= driver->num) {
        printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
        return static_cast<struct device *>(ERR_PTR(-EINVAL));
    }
    tty_line_name(driver, index, name);
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!dev)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    dev->devt = devt;
    dev->class_ = tty_class;
    dev->parent = device;
    dev->release = tty_device_create_release;
    dev_set_name(dev, "%s", name);
    dev->groups = attr_grp;
    dev_set_drvdata(dev, drvdata);
    int retval = device_register(dev);
    if (retval) {
        put_device(dev);
        return static_cast<struct device *>(ERR_PTR(retval));
    }
    return dev;
}

void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
    device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
}


static int __init tty_class_init(void)
{
    tty_class = class_create(nullptr, "tty");
    if (IS_ERR(tty_class))
        return PTR_ERR(tty_class);
    tty_class->devnode = tty_devnode;
    return 0;
}
postcore_initcall(tty_class_init);

}  // extern "C"

// ---- Terminal objects, the open path and the file operations ----

extern "C" {
extern const struct file_operations hung_up_tty_fops;
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void __f_setown(struct file *filp, struct pid *pid, int type, int force);
}

namespace {

DEFINE_SPINLOCK(tty_files_lock);  // every terminal's tty_files list
DEFINE_SPINLOCK(redirect_lock);   // redirect
struct file *redirect;            // where console writes go after TIOCCONS

void do_tty_hangup(struct work_struct *work);
void do_SAK_work(struct work_struct *work);

struct tty_struct *file_tty(struct file *file)
{
    auto *priv = static_cast<struct tty_file_private *>(file->private_data);
    return priv ? priv->tty : nullptr;
}

int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
    if (!tty) {
        printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", imajor(inode), iminor(inode), routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", imajor(inode), iminor(inode),
               routine);
        return 1;
    }
    return 0;
}

// The terminal that settings and job control act on: for a pseudo-terminal
// master its slave, otherwise the terminal itself.
struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return tty->link;
    return tty;
}

bool is_pty_master(struct tty_struct *tty)
{
    return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

}  // namespace

extern "C" void free_tty_struct(struct tty_struct *tty)
{
    tty_ldisc_deinit(tty);
    put_device(tty->dev);
    kfree(tty->write_buf);
    tty->magic = 0xDEADDEAD;
    kfree(tty);
}

namespace {

// Runs from the system work queue after the last reference went, so no
// caller frees a terminal inside a locked region.
void release_one_tty(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    struct tty_driver *driver = tty->driver;
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty->magic = 0;
    // A terminal whose first open failed still has its unopened discipline.
    if (tty->ldisc)
        tty_ldisc_deinit(tty);
    put_tty_driver(driver);
    spin_lock(&tty_files_lock);
    list_del_init(&tty->tty_files);
    spin_unlock(&tty_files_lock);
    put_pid(tty->pgrp);
    put_pid(tty->session);
    put_device(tty->dev);
    kfree(tty->write_buf);
    tty->magic = 0xDEADDEAD;
    kfree(tty);
}

void queue_release_one_tty(struct kref *kref)
{
    struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
    INIT_WORK(&tty->hangup_work, release_one_tty);
    schedule_work(&tty->hangup_work);
}

int match_devt(struct device *dev, const void *data) { return dev->devt == *static_cast<const dev_t *>(data); }

}  // namespace

extern "C" struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
    auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
    if (!tty)
        return nullptr;
    kref_init(&tty->kref);
    tty->magic = TTY_MAGIC;
    tty_ldisc_init(tty);
    mutex_init(&tty->ldisc_mutex);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    mutex_init(&tty->termios_mutex);
    mutex_init(&tty->winsize_mutex);
    __init_ldsem(&tty->ldisc_sem);
    spin_lock_init(&tty->ctrl_lock);
    spin_lock_init(&tty->flow_lock);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    INIT_WORK(&tty->SAK_work, do_SAK_work);
    INIT_LIST_HEAD(&tty->tty_files);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    dev_t devt = MKDEV(driver->major, driver->minor_start) + idx;
    tty->dev = class_find_device(tty_class, nullptr, &devt, match_devt);
    return tty;
}

namespace {

// Finds the driver and line of a device number.
struct tty_driver *get_tty_driver(dev_t device, int *index)
{
    struct tty_driver *p;
    list_for_each_entry(p, &tty_drivers, tty_drivers)
    {
        dev_t base = MKDEV(p->major, p->minor_start);
        if (device < base || device >= base + p->num)
            continue;
        *index = device - base;
        kref_get(&p->kref);
        return p;
    }
    return nullptr;
}

void check_tty_count(struct tty_struct *tty, const char *routine)
{
    int count = 0;
    spin_lock(&tty_files_lock);
    struct list_head *p;
    list_for_each(p, &tty->tty_files) count++;
    spin_unlock(&tty_files_lock);
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
        tty->link->count)
        count++;
    if (tty->count != count)
        printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count,
               count, routine);
}

}  // namespace

extern "C" {

void tty_lock(struct tty_struct *tty)
{
    if (tty->magic != TTY_MAGIC) {
        printk(KERN_ERR "L Bad %p\n", tty);
        WARN_ON(1);
        return;
    }
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(struct tty_struct *tty)
{
    if (WARN_ON(tty->magic != TTY_MAGIC))
        return -EIO;
    tty_kref_get(tty);
    int ret = mutex_lock_interruptible(&tty->legacy_mutex);
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(struct tty_struct *tty)
{
    if (tty->magic != TTY_MAGIC) {
        printk(KERN_ERR "U Bad %p\n", tty);
        WARN_ON(1);
        return;
    }
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_unlock(tty);
}

void tty_kref_put(struct tty_struct *tty)
{
    if (tty)
        kref_put(&tty->kref, queue_release_one_tty);
}

int tty_init_termios(struct tty_struct *tty)
{
    struct tty_driver *driver = tty->driver;
    struct ktermios *tp = driver->termios ? driver->termios[tty->index] : nullptr;
    if (!tp || (driver->flags & TTY_DRIVER_RESET_TERMIOS))
        tty->termios = driver->init_termios;
    else
        tty->termios = *tp;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    return 0;
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
    tty_init_termios(tty);
    kref_get(&driver->kref);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

void tty_free_termios(struct tty_struct *tty)
{
    struct tty_driver *driver = tty->driver;
    if (!driver->termios || (driver->flags & TTY_DRIVER_RESET_TERMIOS))
        return;
    struct ktermios *tp = driver->termios[tty->index];
    if (!tp) {
        tp = static_cast<struct ktermios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
        if (!tp) {
            printk(KERN_WARNING "tty: no memory to save termios state.\n");
            return;
        }
        driver->termios[tty->index] = tp;
    }
    *tp = tty->termios;
}

char *tty_name(const struct tty_struct *tty, char *buf)
{
    strcpy(buf, tty ? tty->name : "NULL tty");
    return buf;
}

dev_t tty_devnum(struct tty_struct *tty)
{
    return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

}  // extern "C"

extern "C" {

// Last close (tty_mutex held): the driver shuts the line down, the
// settings are kept for the next open and the references go.
void release_tty(struct tty_struct *tty, int idx)
{
    WARN_ON(tty->index != idx);
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_free_termios(tty);
    if (tty->ops->remove)
        tty->ops->remove(tty->driver, tty);
    else if (tty->driver->ttys)
        tty->driver->ttys[idx] = nullptr;
    if (tty->port) {
        // Input delivery stops reaching this terminal.
        mutex_lock(&tty->port->buf.lock);
        tty->port->itty = nullptr;
        mutex_unlock(&tty->port->buf.lock);
        cancel_work_sync(&tty->port->buf.work);
    }
    if (tty->link && tty->link->port) {
        mutex_lock(&tty->link->port->buf.lock);
        tty->link->port->itty = nullptr;
        mutex_unlock(&tty->link->port->buf.lock);
        cancel_work_sync(&tty->link->port->buf.work);
    }
    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

// First open of a line (driver reference held, tty_mutex held): returns the
// terminal locked.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
    struct tty_struct *tty = alloc_tty_struct(driver, idx);
    if (!tty)
        return static_cast<struct tty_struct *>(ERR_PTR(-ENOMEM));
    tty_lock(tty);
    int retval = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
    if (retval < 0) {
        tty_unlock(tty);
        free_tty_struct(tty);
        return static_cast<struct tty_struct *>(ERR_PTR(retval));
    }
    if (!tty->port && driver->ports)
        tty->port = driver->ports[idx];
    if (!tty->port)
        printk(KERN_WARNING "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
               __func__, driver->name);
    else
        tty->port->itty = tty;
    retval = tty_ldisc_setup(tty, tty->link);
    if (retval) {
        tty_unlock(tty);
        printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
        release_tty(tty, idx);
        return static_cast<struct tty_struct *>(ERR_PTR(retval));
    }
    return tty;
}

}  // extern "C"

namespace {

// A further open of a live terminal (its lock held).
int tty_reopen(struct tty_struct *tty)
{
    if (!tty->count)
        return -EIO;
    if (is_pty_master(tty))
        return -EIO;
    if ((tty->flags & (1ul << TTY_EXCLUSIVE)) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;
    tty->count++;
    WARN_ON(!tty->ldisc);
    return 0;
}

}  // namespace

extern "C" {

int tty_alloc_file(struct file *file)
{
    auto *priv = static_cast<struct tty_file_private *>(kmalloc(sizeof(struct tty_file_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    file->private_data = priv;
    return 0;
}

// Frees the record of a file that never got attached to a terminal.
void tty_free_file(struct file *file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
}

void tty_add_file(struct tty_struct *tty, struct file *file, struct tty_file_private *priv)
{
    priv->tty = tty;
    priv->file = file;
    file->private_data = priv;
    spin_lock(&tty_files_lock);
    list_add(&priv->list, &tty->tty_files);
    spin_unlock(&tty_files_lock);
}

}  // extern "C"

namespace {

void tty_del_file(struct file *file)
{
    auto *priv = static_cast<struct tty_file_private *>(file->private_data);
    spin_lock(&tty_files_lock);
    list_del(&priv->list);
    spin_unlock(&tty_files_lock);
    file->private_data = nullptr;
    kfree(priv);
}

// The access and change times of a terminal node move in steps of 8 s, so
// that a watcher sees activity without every keystroke dirtying the inode.
void tty_update_time(struct timespec *time)
{
    unsigned long sec = get_seconds();
    if ((sec ^ time->tv_sec) & ~7ul)
        time->tv_sec = sec;
}

ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    struct tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, inode, "tty_read"))
        return -EIO;
    if (!tty || (tty->flags & (1ul << TTY_IO_ERROR)))
        return -EIO;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t i = ld->ops->read ? ld->ops->read(tty, file, reinterpret_cast<unsigned char *>(buf), count) : -EIO;
    tty_ldisc_deref(ld);
    if (i > 0)
        tty_update_time(&inode->i_atime);
    return i;
}

int tty_write_lock(struct tty_struct *tty, int ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(struct tty_struct *tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// Copies the user's data through the terminal's bounce buffer in chunks
// the discipline takes one at a time.
ssize_t do_tty_write(struct tty_struct *tty, struct tty_ldisc *ld, struct file *file, const char *buf,
                     size_t count)
{
    ssize_t ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
    if (ret < 0)
        return ret;
    size_t chunk = (tty->flags & (1ul << TTY_NO_WRITE_SPLIT)) ? 65536 : 2048;
    if (count < chunk)
        chunk = count;
    size_t written = 0;
    if (tty->write_cnt < (int)chunk) {
        size_t sz = chunk < 1024 ? 1024 : chunk;
        auto *buf_chunk = static_cast<unsigned char *>(kmalloc(sz, GFP_KERNEL));
        if (!buf_chunk) {
            ret = -ENOMEM;
            goto out;
        }
        kfree(tty->write_buf);
        tty->write_cnt = (int)sz;
        tty->write_buf = buf_chunk;
    }
    for (;;) {
        size_t size = count < chunk ? count : chunk;
        ret = -EFAULT;
        if (copy_from_user(tty->write_buf, buf, size))
            break;
        ret = ld->ops->write(tty, file, tty->write_buf, size);
        if (ret <= 0)
            break;
        written += ret;
        buf += ret;
        count -= ret;
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    if (written) {
        tty_update_time(&file_inode(file)->i_mtime);
        ret = (ssize_t)written;
    }
out:
    tty_write_unlock(tty);
    return ret;
}

ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
        return -EIO;
    if (!tty || !tty->ops->write || (tty->flags & (1ul << TTY_IO_ERROR)))
        return -EIO;
    if (!tty->ops->write_room)
        printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tty->driver->name);
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t ret = ld->ops->write ? do_tty_write(tty, ld, file, buf, count) : -EIO;
    tty_ldisc_deref(ld);
    return ret;
}

ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct file *p = nullptr;
    spin_lock(&redirect_lock);
    if (redirect)
        p = get_file(redirect);
    spin_unlock(&redirect_lock);
    if (p) {
        ssize_t res = vfs_write(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return tty_write(file, buf, count, ppos);
}

unsigned int tty_poll(struct file *file, poll_table *wait)
{
    struct tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, file_inode(file), "tty_poll"))
        return 0;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0;
    unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, file, wait) : 0;
    tty_ldisc_deref(ld);
    return ret;
}

int __tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
        return 0;
    int retval = fasync_helper(fd, filp, on, &tty->fasync);
    if (retval <= 0)
        return retval;
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->fasync)
            ld->ops->fasync(tty, on);
        tty_ldisc_deref(ld);
    }
    if (on) {
        struct pid *pgrp = tty_get_pgrp(tty);
        if (pgrp)
            __f_setown(filp, pgrp, PIDTYPE_PGID, 1);
        else
            __f_setown(filp, task_pid(current->group_leader), PIDTYPE_PID, 1);
        put_pid(pgrp);
    }
    return 0;
}

int tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty(filp);
    if (!tty)
        return 0;
    tty_lock(tty);
    int retval = __tty_fasync(fd, filp, on);
    tty_unlock(tty);
    return retval;
}

int tiocsti(struct tty_struct *tty, char *p)
{
    char ch, mbz = 0;
    // Typing into a terminal is for its own session, or the administrator.
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(ch, p))
        return -EFAULT;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, reinterpret_cast<unsigned char *>(&ch), &mbz, 1);
    tty_ldisc_deref(ld);
    return 0;
}

int tiocgwinsz(struct tty_struct *tty, struct winsize *arg)
{
    mutex_lock(&tty->winsize_mutex);
    int err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
    mutex_unlock(&tty->winsize_mutex);
    return err;
}

int tiocswinsz(struct tty_struct *tty, struct winsize *arg)
{
    struct winsize tmp;
    if (copy_from_user(&tmp, arg, sizeof(tmp)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &tmp);
    return tty_do_resize(tty, &tmp);
}

// Console redirection: later writes to /dev/console go to this file.
int tioccons(struct file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (file->f_op->write == redirected_tty_write) {
        spin_lock(&redirect_lock);
        struct file *f = redirect;
        redirect = nullptr;
        spin_unlock(&redirect_lock);
        if (f)
            fput(f);
        return 0;
    }
    spin_lock(&redirect_lock);
    if (redirect) {
        spin_unlock(&redirect_lock);
        return -EBUSY;
    }
    redirect = get_file(file);
    spin_unlock(&redirect_lock);
    return 0;
}

int tiocsetd(struct tty_struct *tty, int *p)
{
    int disc;
    if (get_user(disc, p))
        return -EFAULT;
    return tty_set_ldisc(tty, disc);
}

int tiocgetd(struct tty_struct *tty, int *p)
{
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    int ret = put_user(ld->ops->num, p);
    tty_ldisc_deref(ld);
    return ret;
}

int send_break(struct tty_struct *tty, unsigned int duration)
{
    if (!tty->ops->break_ctl)
        return 0;
    if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, (int)duration);
    if (tty_write_lock(tty, 0) < 0)
        return -EINTR;
    int retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        if (!signal_pending(current))
            msleep_interruptible(duration);
        retval = tty->ops->break_ctl(tty, 0);
    }
    tty_write_unlock(tty);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned int *p)
{
    if (!tty->ops->tiocmset)
        return -EINVAL;
    unsigned int val;
    if (get_user(val, p))
        return -EFAULT;
    unsigned int set = 0, clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    constexpr unsigned int lines = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    return tty->ops->tiocmset(tty, set & lines, clear & lines);
}

int tty_tiocgicount(struct tty_struct *tty, void *arg)
{
    constexpr unsigned kIcountSize = 80;
    unsigned char icount[kIcountSize] = {};
    if (!tty->ops->get_icount)
        return -EINVAL;
    int retval = tty->ops->get_icount(tty, reinterpret_cast<struct serial_icounter_struct *>(icount));
    if (retval != 0)
        return retval;
    return copy_to_user(arg, icount, sizeof(icount)) ? -EFAULT : 0;
}

void tty_warn_deprecated_flags(void *arg)
{
    // The flags word follows type, line and port in the serial record.
    int flags;
    if (get_user(flags, static_cast<int *>(arg) + 3))
        return;
    flags &= 0x8700;
    if (flags) {
        char comm[TASK_COMM_LEN];
        get_task_comm(comm, current);
        printk_ratelimited(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
                           "tty_warn_deprecated_flags", comm, flags);
    }
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *tty = file_tty(file);
    void *p = reinterpret_cast<void *>(arg);
    if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
        return -EINVAL;
    struct tty_struct *real_tty = tty_pair_get_tty(tty);
    int retval;
    // Commands that change the line are for the foreground group, and wait
    // for output to drain first.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }
    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, static_cast<char *>(p));
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, static_cast<struct winsize *>(p));
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, static_cast<struct winsize *>(p));
    case TIOCCONS:
        return real_tty != tty ? -EINVAL : tioccons(file);
    case FIONBIO: {
        int nonblock;
        if (get_user(nonblock, static_cast<int *>(p)))
            return -EFAULT;
        spin_lock(&file->f_lock);
        if (nonblock)
            file->f_flags |= O_NONBLOCK;
        else
            file->f_flags &= ~O_NONBLOCK;
        spin_unlock(&file->f_lock);
        return 0;
    }
    case TIOCEXCL:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL:
        return put_user(test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0, static_cast<int *>(p));
    case TIOCNOTTY:
    case TIOCSCTTY:
    case TIOCGPGRP:
    case TIOCSPGRP:
    case TIOCGSID:
        return tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
    case TIOCGETD:
        return tiocgetd(tty, static_cast<int *>(p));
    case TIOCSETD:
        return tiocsetd(tty, static_cast<int *>(p));
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        dev_t d = tty_devnum(real_tty);
        unsigned int v = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12);
        return put_user(v, static_cast<unsigned int *>(p));
    }
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        // tcdrain (the drain is done above); argument 0 also sends a break.
        return arg ? 0 : send_break(tty, 250);
    case TCSBRKP:
        return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
    case TIOCMGET: {
        if (!tty->ops->tiocmget)
            return -EINVAL;
        int r = tty->ops->tiocmget(tty);
        if (r >= 0)
            r = put_user(r, static_cast<int *>(p));
        return r;
    }
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, static_cast<unsigned int *>(p));
    case TIOCGICOUNT:
        retval = tty_tiocgicount(tty, p);
        if (retval != -EINVAL)
            return retval;
        break;
    case TCFLSH:
        if (arg == 0 || arg == 2)
            tty_buffer_flush(tty, nullptr);
        break;
    case TIOCSSERIAL:
        tty_warn_deprecated_flags(p);
        break;
    }
    if (tty->ops->ioctl) {
        retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, file, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

}  // namespace

/* A flow-control character jumps the queue: a driver that can send one
 * ahead of its buffer does so; otherwise it is written between two whole
 * writes, with output let go for that one byte if it was stopped. */
extern "C" int tty_send_xchar(struct tty_struct *tty, char ch)
{
    if (tty->ops->send_xchar) {
        mutex_lock(&tty->termios_mutex);
        tty->ops->send_xchar(tty, ch);
        mutex_unlock(&tty->termios_mutex);
        return 0;
    }
    if (tty_write_lock(tty, 0) < 0)
        return -ERESTARTSYS;
    mutex_lock(&tty->termios_mutex);
    bool was_stopped = tty->stopped;
    if (was_stopped)
        start_tty(tty);
    tty->ops->write(tty, reinterpret_cast<const unsigned char *>(&ch), 1);
    if (was_stopped)
        stop_tty(tty);
    mutex_unlock(&tty->termios_mutex);
    tty_write_unlock(tty);
    return 0;
}

extern "C" int tty_release(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, inode, __func__))
        return 0;
    tty_lock(tty);
    check_tty_count(tty, __func__);
    __tty_fasync(-1, filp, 0);
    int idx = tty->index;
    struct tty_struct *o_tty = is_pty_master(tty) ? tty->link : nullptr;
    if (idx < 0 || idx >= (int)tty->driver->num ||
        (!(tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) && tty->driver->ttys && tty->driver->ttys[idx] != tty)) {
        printk(KERN_DEBUG "%s: bad idx when trying to free (%s)\n", "tty_release_checks", tty->name);
        tty_unlock(tty);
        return 0;
    }
    if (tty->ops->close)
        tty->ops->close(tty, filp);
    tty_lock_slave(o_tty);
    // Whoever still sleeps in read or write on a terminal being closed for
    // the last time is woken, and the close waits until they have gone.
    long timeout = 0;
    for (bool once = true;; ) {
        bool do_sleep = false;
        if (tty->count <= 1) {
            if (waitqueue_active(&tty->read_wait)) {
                wake_up_poll(&tty->read_wait, POLLIN);
                do_sleep = true;
            }
            if (waitqueue_active(&tty->write_wait)) {
                wake_up_poll(&tty->write_wait, POLLOUT);
                do_sleep = true;
            }
        }
        if (o_tty && o_tty->count <= 1) {
            if (waitqueue_active(&o_tty->read_wait)) {
                wake_up_poll(&o_tty->read_wait, POLLIN);
                do_sleep = true;
            }
            if (waitqueue_active(&o_tty->write_wait)) {
                wake_up_poll(&o_tty->write_wait, POLLOUT);
                do_sleep = true;
            }
        }
        if (!do_sleep)
            break;
        if (once) {
            once = false;
            printk(KERN_WARNING "%s: %s: read/write wait queue active!\n", __func__, tty->name);
        }
        schedule_timeout_killable(timeout);
        if (timeout < 120 * HZ)
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }
    if (o_tty && --o_tty->count < 0) {
        printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", __func__, o_tty->count, o_tty->name);
        o_tty->count = 0;
    }
    if (--tty->count < 0) {
        printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", __func__, tty->count, tty->name);
        tty->count = 0;
    }
    tty_del_file(filp);
    if (!tty->count) {
        read_lock(&tasklist_lock);
        session_clear_tty(tty->session);
        if (o_tty)
            session_clear_tty(o_tty->session);
        read_unlock(&tasklist_lock);
    }
    bool final = !tty->count && !(o_tty && o_tty->count);
    tty_unlock_slave(o_tty);
    tty_unlock(tty);
    if (!final)
        return 0;
    tty_ldisc_release(tty);
    flush_work(&tty->SAK_work);
    flush_work(&tty->hangup_work);
    if (o_tty) {
        flush_work(&o_tty->SAK_work);
        flush_work(&o_tty->hangup_work);
    }
    mutex_lock(&tty_mutex);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
    return 0;
}

namespace {

// /dev/tty: the caller's controlling terminal, reopened.
struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
    if (device != MKDEV(TTYAUX_MAJOR, 0))
        return nullptr;
    struct tty_struct *tty = get_current_tty();
    if (!tty)
        return static_cast<struct tty_struct *>(ERR_PTR(-ENXIO));
    filp->f_flags |= O_NONBLOCK;
    tty_lock(tty);
    tty_kref_put(tty);
    int retval = tty_reopen(tty);
    if (retval < 0) {
        tty_unlock(tty);
        tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
    }
    return tty;
}

struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *noctty, int *index)
{
    // /dev/tty0: whichever virtual console is on display.
    if (device == MKDEV(TTY_MAJOR, 0)) {
        kref_get(&console_driver->kref);
        *index = fg_console;
        *noctty = 1;
        return console_driver;
    }
    if (device == MKDEV(TTYAUX_MAJOR, 1)) {
        struct tty_driver *console_driver = console_device(index);
        if (!console_driver)
            return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
        kref_get(&console_driver->kref);
        // The console never becomes a controlling terminal, and its open
        // does not wait for a carrier.
        *noctty = 1;
        filp->f_flags |= O_NONBLOCK;
        return console_driver;
    }
    struct tty_driver *driver = get_tty_driver(device, index);
    return driver ? driver : static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
}

int tty_open(struct inode *inode, struct file *filp)
{
    dev_t device = inode->i_rdev;
    unsigned int saved_flags = filp->f_flags;
    nonseekable_open(inode, filp);
retry_open:
    auto *priv = static_cast<struct tty_file_private *>(kmalloc(sizeof(struct tty_file_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    int noctty = filp->f_flags & O_NOCTTY;
    int index = -1;
    int retval;
    struct tty_struct *tty = tty_open_current_tty(device, filp);
    if (!tty) {
        mutex_lock(&tty_mutex);
        struct tty_driver *driver = tty_lookup_driver(device, filp, &noctty, &index);
        if (IS_ERR(driver)) {
            mutex_unlock(&tty_mutex);
            kfree(priv);
            return PTR_ERR(driver);
        }
        if (driver->ops->lookup) {
            tty = driver->ops->lookup(driver, filp, index);
        } else {
            tty = driver->ttys ? driver->ttys[index] : nullptr;
        }
        if (IS_ERR(tty)) {
            mutex_unlock(&tty_mutex);
            put_tty_driver(driver);
            kfree(priv);
            return PTR_ERR(tty);
        }
        if (tty) {
            tty_kref_get(tty);
            mutex_unlock(&tty_mutex);
            tty_lock(tty);
            tty_kref_put(tty);
            retval = tty_reopen(tty);
            if (retval < 0) {
                tty_unlock(tty);
                tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
            }
        } else {
            tty = tty_init_dev(driver, index);
            mutex_unlock(&tty_mutex);
        }
        put_tty_driver(driver);
    }
    if (IS_ERR(tty)) {
        kfree(priv);
        retval = PTR_ERR(tty);
        if (retval != -EAGAIN || signal_pending(current))
            return retval;
        schedule();
        goto retry_open;
    }
    tty_add_file(tty, filp, priv);
    check_tty_count(tty, __func__);
    if (is_pty_master(tty))
        noctty = 1;
    retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
    filp->f_flags = saved_flags;
    if (retval) {
        tty_unlock(tty);
        tty_release(inode, filp);
        if (retval != -ERESTARTSYS)
            return retval;
        if (signal_pending(current))
            return retval;
        schedule();
        if (tty_hung_up_p(filp))
            filp->f_op = &tty_fops;
        goto retry_open;
    }
    clear_bit(TTY_HUPPED, &tty->flags);
    read_lock(&tasklist_lock);
    spin_lock_irq(&current->sighand->siglock);
    if (!noctty && current->signal->leader && !current->signal->tty && !tty->session &&
        (filp->f_mode & FMODE_READ))
        __proc_set_tty(tty);
    spin_unlock_irq(&current->sighand->siglock);
    read_unlock(&tasklist_lock);
    tty_unlock(tty);
    return 0;
}

ssize_t hung_up_tty_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }
ssize_t hung_up_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos) { return -EIO; }
unsigned int hung_up_tty_poll(struct file *filp, poll_table *wait)
{
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

// Hangs the line up: every open file of it falls to the hung-up
// operations, the session's leaders get SIGHUP and SIGCONT and the session
// loses the terminal, the discipline starts afresh and the driver is told.
void __tty_hangup(struct tty_struct *tty, int exit_session)
{
    struct file *f = nullptr;
    spin_lock(&redirect_lock);
    if (redirect && file_tty(redirect) == tty) {
        f = redirect;
        redirect = nullptr;
    }
    spin_unlock(&redirect_lock);
    tty_lock(tty);
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
        if (f)
            fput(f);
        return;
    }
    check_tty_count(tty, "tty_hangup");
    struct file *cons_filp = nullptr;
    int closecount = 0;
    spin_lock(&tty_files_lock);
    struct tty_file_private *priv;
    list_for_each_entry(priv, &tty->tty_files, list)
    {
        struct file *filp = priv->file;
        if (filp->f_op->write == redirected_tty_write)
            cons_filp = filp;
        if (filp->f_op->write != tty_write)
            continue;
        closecount++;
        __tty_fasync(-1, filp, 0);  // no sleeping: the helper only unlinks
        filp->f_op = &hung_up_tty_fops;
    }
    spin_unlock(&tty_files_lock);
    int refs = 0;
    if (tty->session) {
        read_lock(&tasklist_lock);
        refs = tty_signal_session_leader(tty, exit_session);
        read_unlock(&tasklist_lock);
    }
    while (refs--)
        tty_kref_put(tty);
    tty_ldisc_hangup(tty);
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->ctrl_status = 0;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    // With the console open the driver's own open count must stay right:
    // one close per file switched over instead of a hangup.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }
    set_bit(TTY_HUPPED, &tty->flags);
    tty_unlock(tty);
    if (f)
        fput(f);
}

void do_tty_hangup(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    __tty_hangup(tty, 0);
}

int this_tty(const void *t, struct file *file, unsigned fd)
{
    if (file->f_op->read != tty_read)
        return 0;
    return file_tty(file) != t ? 0 : (int)fd + 1;
}

void do_SAK_work(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
    __do_SAK(tty);
}

}  // namespace

extern "C" {

// The secure attention key: everything that could be listening on the
// terminal is killed, so that what the user types next reaches a fresh
// login and nothing else.
void __do_SAK(struct tty_struct *tty)
{
    if (!tty)
        return;
    struct pid *session = tty->session;
    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);
    read_lock(&tasklist_lock);
    if (session) {
        for (struct hlist_node *n = session->tasks[PIDTYPE_SID].first; n; n = n->next) {
            struct pid_link *link = container_of(n, struct pid_link, node) - PIDTYPE_SID;
            struct task_struct *p = container_of(link, struct task_struct, pids[0]);
            printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n", task_pid_nr(p),
                   p->comm);
            send_sig(SIGKILL, p, 1);
        }
    }
    struct task_struct *g, *p;
    for_each_process(g) {
        for_each_thread(g, p) {
            if (p->signal->tty == tty) {
                printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
                       task_pid_nr(p), p->comm);
                send_sig(SIGKILL, p, 1);
                continue;
            }
            task_lock(p);
            int i = p->files ? iterate_fd(p->files, 0, this_tty, tty) : 0;
            if (i != 0) {
                printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n", task_pid_nr(p),
                       p->comm, i - 1);
                force_sig(SIGKILL, p);
            }
            task_unlock(p);
        }
    }
    read_unlock(&tasklist_lock);
}

void do_SAK(struct tty_struct *tty)
{
    if (tty)
        schedule_work(&tty->SAK_work);
}

}  // extern "C"

namespace {

}  // namespace

extern "C" {

const struct file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

const struct file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

const struct file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
};

void tty_default_fops(struct file_operations *fops) { *fops = tty_fops; }

// Whether a file writes through the console redirection (a /dev/console
// file): such writers are never stopped by job control.
int tty_is_console_file(struct file *file) { return file && file->f_op->write == redirected_tty_write; }

int tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

struct tty_struct *tty_lookup_by_file(struct file *file) { return file_tty(file); }

void tty_wakeup(struct tty_struct *tty)
{
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        struct tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// Asynchronous hangup, safe from interrupt context.
void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(struct tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_session(struct tty_struct *tty) { __tty_hangup(tty, 1); }

void tty_vhangup_self(void)
{
    struct tty_struct *tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

// Kernel messages to a user's terminal.
void tty_write_message(struct tty_struct *tty, char *msg)
{
    if (!tty)
        return;
    mutex_lock(&tty->atomic_write_lock);
    tty_lock(tty);
    if (tty->ops->write && tty->count > 0) {
        tty_unlock(tty);
        tty->ops->write(tty, reinterpret_cast<unsigned char *>(msg), (int)strlen(msg));
    } else {
        tty_unlock(tty);
    }
    tty_write_unlock(tty);
}

// The file that console writes go to instead, if any (a new reference).
struct file *tty_console_redirect(void)
{
    spin_lock(&redirect_lock);
    struct file *f = redirect ? get_file(redirect) : nullptr;
    spin_unlock(&redirect_lock);
    return f;
}

static struct cdev tty_cdev, console_cdev;
static struct device *consdev;  // the /dev/console device, for "active"

}  // extern "C"

namespace {

// The terminals the kernel console writes to, the last registered first.
ssize_t active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct console *cs[16];
    int i = 0;
    console_lock();
    for (struct console *c = console_drivers; c && i < 16; c = c->next) {
        if (!c->device || !c->write || !(c->flags & CON_ENABLED))
            continue;
        cs[i++] = c;
    }
    ssize_t count = 0;
    while (i--) {
        int index = cs[i]->index;
        struct tty_driver *drv = cs[i]->device(cs[i], &index);
        if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR)) {
            tty_line_name(drv, index, buf + count);
            count += strlen(buf + count);
        } else {
            count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
        }
        count += sprintf(buf + count, "%c", i ? ' ' : '\n');
    }
    console_unlock();
    return count;
}
DEVICE_ATTR_RO(active);

struct attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
const struct attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
const struct attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

}  // namespace

extern "C" {

// Pollers of "active" hear when the set of consoles changes.
void console_sysfs_notify(void)
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

// /dev/tty (5:0) and /dev/console (5:1).
int __init tty_init(void)
{
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");
    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups,
                                        "console");
    if (IS_ERR(consdev))
        consdev = nullptr;
    vty_init(&console_fops);
    return 0;
}

}  // extern "C"

// The driver list for /proc/tty/drivers, walked under tty_mutex.
extern "C" struct list_head *tty_drivers_list_lock(void)
{
    mutex_lock(&tty_mutex);
    return &tty_drivers;
}

extern "C" void tty_drivers_list_unlock(void) { mutex_unlock(&tty_mutex); }
