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
#include <vexlo/tty.h>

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

namespace {

DEFINE_MUTEX(tty_mutex);  // guards tty_drivers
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
    list_del(&driver->tty_drivers);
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

namespace {

constexpr unsigned TCSBRK = 0x5405;
DEFINE_SPINLOCK(tty_files_lock);  // every terminal's tty_files list

void release_tty_struct(struct kref *kref)
{
    struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    kfree(tty->write_buf);
    kfree(tty);
}

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
    auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
    if (!tty)
        return nullptr;
    kref_init(&tty->kref);
    tty->magic = TTY_MAGIC;
    mutex_init(&tty->ldisc_mutex);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    mutex_init(&tty->termios_mutex);
    mutex_init(&tty->winsize_mutex);
    spin_lock_init(&tty->ctrl_lock);
    spin_lock_init(&tty->flow_lock);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    INIT_LIST_HEAD(&tty->tty_files);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    return tty;
}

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

// Makes the terminal object of a line: settings from the last close of
// the line or the driver's defaults, the driver's install step, the port
// and the default discipline.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
    struct tty_struct *tty = alloc_tty_struct(driver, idx);
    if (!tty)
        return static_cast<struct tty_struct *>(ERR_PTR(-ENOMEM));
    struct ktermios *saved = driver->termios ? driver->termios[idx] : nullptr;
    tty->termios = saved ? *saved : driver->init_termios;
    int err = 0;
    if (driver->ops->install)
        err = driver->ops->install(driver, tty);
    else if (driver->ttys)
        driver->ttys[idx] = tty;
    if (err) {
        kfree(tty);
        return static_cast<struct tty_struct *>(ERR_PTR(err));
    }
    if (!tty->port && driver->ports)
        tty->port = driver->ports[idx];
    if (tty->port)
        tty->port->itty = tty;
    struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld)) {
        err = PTR_ERR(ld);
        goto fail;
    }
    tty->ldisc = ld;
    if (ld->ops->open) {
        err = ld->ops->open(tty);
        if (err) {
            tty_ldisc_put(ld);
            tty->ldisc = nullptr;
            goto fail;
        }
    }
    tty->flags |= 1ul << TTY_LDISC_OPEN;
    return tty;
fail:
    if (driver->ttys)
        driver->ttys[idx] = nullptr;
    if (tty->port)
        tty->port->itty = nullptr;
    kfree(tty);
    return static_cast<struct tty_struct *>(ERR_PTR(err));
}

// Last close: the discipline goes, the settings are kept for the next
// open and the object is released once nobody refers to it.
void release_tty(struct tty_struct *tty)
{
    // Input delivery stops reaching this terminal before its discipline goes.
    if (tty->port) {
        mutex_lock(&tty->port->buf.lock);
        tty->port->itty = nullptr;
        mutex_unlock(&tty->port->buf.lock);
    }
    auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (ld) {
        if (ld->ops->close)
            ld->ops->close(tty);
        tty_ldisc_put(ld);
        tty->ldisc = nullptr;
    }
    struct tty_driver *driver = tty->driver;
    if (driver->termios) {
        struct ktermios *tp = driver->termios[tty->index];
        if (!tp)
            tp = driver->termios[tty->index] =
                static_cast<struct ktermios *>(kmalloc(sizeof(struct ktermios), GFP_KERNEL));
        if (tp)
            *tp = tty->termios;
    }
    if (driver->ops->shutdown)
        driver->ops->shutdown(tty);
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else if (driver->ttys)
        driver->ttys[tty->index] = nullptr;
    tty_kref_put(tty);
}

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

struct tty_ldisc *ldisc_of(struct tty_struct *tty) { return static_cast<struct tty_ldisc *>(tty->ldisc); }

ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    struct tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, inode, "tty_read"))
        return -EIO;
    if (tty->flags & (1ul << TTY_IO_ERROR))
        return -EIO;
    struct tty_ldisc *ld = ldisc_of(tty);
    if (!ld || !ld->ops->read)
        return -EIO;
    return ld->ops->read(tty, file, reinterpret_cast<unsigned char *>(buf), count);
}

// Copies the user's data through the terminal's bounce buffer in chunks
// the discipline takes one at a time.
ssize_t do_tty_write(struct tty_struct *tty, struct file *file, const char *buf, size_t count)
{
    struct tty_ldisc *ld = ldisc_of(tty);
    if (file->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&tty->atomic_write_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&tty->atomic_write_lock)) {
        return -ERESTARTSYS;
    }
    size_t chunk = (tty->flags & (1ul << TTY_NO_WRITE_SPLIT)) ? 65536 : 2048;
    if (count < chunk)
        chunk = count;
    ssize_t ret = 0;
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
    if (written)
        ret = (ssize_t)written;
out:
    mutex_unlock(&tty->atomic_write_lock);
    wake_up_interruptible_all(&tty->write_wait);
    return ret;
}

ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
        return -EIO;
    if (!tty->ops->write || (tty->flags & (1ul << TTY_IO_ERROR)))
        return -EIO;
    if (!tty->ops->write_room)
        printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tty->driver->name);
    struct tty_ldisc *ld = ldisc_of(tty);
    if (!ld || !ld->ops->write)
        return -EIO;
    return do_tty_write(tty, file, buf, count);
}

ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    return tty_write(file, buf, count, ppos);
}

unsigned int tty_poll(struct file *file, poll_table *wait)
{
    struct tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, file_inode(file), "tty_poll"))
        return 0;
    struct tty_ldisc *ld = ldisc_of(tty);
    return (ld && ld->ops->poll) ? ld->ops->poll(tty, file, wait) : 0;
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
    mutex_lock(&tty->winsize_mutex);
    // Telling the foreground group (SIGWINCH) comes with job control.
    tty->winsize = tmp;
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *tty = file_tty(file);
    void *p = reinterpret_cast<void *>(arg);
    if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
        return -EINVAL;
    switch (cmd) {
    case TIOCSTI: {
        char ch;
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ch, static_cast<char *>(p)))
            return -EFAULT;
        struct tty_ldisc *ld = ldisc_of(tty);
        if (ld && ld->ops->receive_buf) {
            char flag = TTY_NORMAL;
            ld->ops->receive_buf(tty, reinterpret_cast<unsigned char *>(&ch), &flag, 1);
        }
        return 0;
    }
    case TIOCGWINSZ:
        return tiocgwinsz(tty, static_cast<struct winsize *>(p));
    case TIOCSWINSZ:
        return tiocswinsz(tty, static_cast<struct winsize *>(p));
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
        tty->flags |= 1ul << TTY_EXCLUSIVE;
        return 0;
    case TIOCNXCL:
        tty->flags &= ~(1ul << TTY_EXCLUSIVE);
        return 0;
    case TIOCGEXCL:
        return put_user((tty->flags & (1ul << TTY_EXCLUSIVE)) ? 1 : 0, static_cast<int *>(p));
    case TIOCGETD:
        return put_user(ldisc_of(tty)->ops->num, static_cast<int *>(p));
    case TIOCGDEV: {
        dev_t d = MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
        unsigned int v = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12);
        return put_user(v, static_cast<unsigned int *>(p));
    }
    case TIOCSBRK:
    case TIOCCBRK:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, cmd == TIOCSBRK ? -1 : 0);
        return 0;
    case TCSBRK:
        // tcdrain: wait until everything written has gone out.
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current))
            return -EINTR;
        if (!arg && tty->ops->break_ctl) {
            tty->ops->break_ctl(tty, -1);
            if (!signal_pending(current))
                schedule_timeout_interruptible(msecs_to_jiffies(250));
            tty->ops->break_ctl(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        return 0;
    case TIOCMGET: {
        if (!tty->ops->tiocmget)
            return -EINVAL;
        int r = tty->ops->tiocmget(tty);
        if (r >= 0)
            r = put_user(r, static_cast<int *>(p));
        return r;
    }
    case TCFLSH:
        if (arg == 0 || arg == 2)
            tty_flip_buffer_flush(tty->port);
        break;
    }
    if (tty->ops->ioctl) {
        int r = tty->ops->ioctl(tty, cmd, arg);
        if (r != -ENOIOCTLCMD)
            return r;
    }
    struct tty_ldisc *ld = ldisc_of(tty);
    if (!ld || !ld->ops->ioctl)
        return -EINVAL;
    int r = ld->ops->ioctl(tty, file, cmd, arg);
    return r == -ENOIOCTLCMD ? -ENOTTY : r;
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

void tty_del_file(struct file *file)
{
    auto *priv = static_cast<struct tty_file_private *>(file->private_data);
    spin_lock(&tty_files_lock);
    list_del(&priv->list);
    spin_unlock(&tty_files_lock);
    file->private_data = nullptr;
    kfree(priv);
}

int tty_release(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, inode, __func__))
        return 0;
    mutex_lock(&tty_mutex);
    if (tty->ops->close)
        tty->ops->close(tty, filp);
    tty_del_file(filp);
    bool last = --tty->count <= 0;
    if (tty->count < 0) {
        printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", __func__, tty->count, tty->name);
        tty->count = 0;
    }
    if (last)
        release_tty(tty);
    mutex_unlock(&tty_mutex);
    return 0;
}

int tty_open(struct inode *inode, struct file *filp)
{
    dev_t device = inode->i_rdev;
    struct tty_driver *driver = nullptr;
    int index = -1;
    auto *priv = static_cast<struct tty_file_private *>(kmalloc(sizeof(struct tty_file_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    nonseekable_open(inode, filp);
    mutex_lock(&tty_mutex);
    if (device == MKDEV(TTYAUX_MAJOR, 0)) {
        // The caller's controlling terminal comes with sessions; without one
        // there is nothing to open.
        mutex_unlock(&tty_mutex);
        kfree(priv);
        return -ENXIO;
    }
    if (device == MKDEV(TTYAUX_MAJOR, 1)) {
        struct tty_driver *console_driver = console_device(&index);
        if (console_driver)
            driver = console_driver;
        if (driver)
            kref_get(&driver->kref);
    } else {
        driver = get_tty_driver(device, &index);
    }
    if (!driver) {
        mutex_unlock(&tty_mutex);
        kfree(priv);
        return -ENODEV;
    }
    struct tty_struct *tty = driver->ttys ? driver->ttys[index] : nullptr;
    if (driver->ops->lookup)
        tty = driver->ops->lookup(driver, filp, index);
    if (tty) {
        if ((tty->flags & (1ul << TTY_EXCLUSIVE)) && !capable(CAP_SYS_ADMIN)) {
            mutex_unlock(&tty_mutex);
            put_tty_driver(driver);
            kfree(priv);
            return -EBUSY;
        }
    } else {
        tty = tty_init_dev(driver, index);
        if (IS_ERR(tty)) {
            mutex_unlock(&tty_mutex);
            put_tty_driver(driver);
            kfree(priv);
            return PTR_ERR(tty);
        }
    }
    tty->count++;
    tty_add_file(tty, filp, priv);
    int retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
    if (retval) {
        mutex_unlock(&tty_mutex);
        tty_release(inode, filp);
        put_tty_driver(driver);
        return retval;
    }
    tty->flags &= ~(1ul << TTY_HUPPED);
    mutex_unlock(&tty_mutex);
    put_tty_driver(driver);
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
};

const struct file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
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

int tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

struct tty_struct *tty_lookup_by_file(struct file *file) { return file_tty(file); }

void tty_kref_put(struct tty_struct *tty)
{
    if (tty)
        kref_put(&tty->kref, release_tty_struct);
}

void tty_wakeup(struct tty_struct *tty)
{
    if (tty->flags & (1ul << TTY_DO_WRITE_WAKEUP)) {
        struct tty_ldisc *ld = ldisc_of(tty);
        if (ld && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
    }
    wake_up_interruptible_all(&tty->write_wait);
}

// Hangs the line up: every open file of it falls to the hung-up
// operations, readers and writers wake, and the driver is told. Sending
// SIGHUP to the session comes with sessions.
void tty_vhangup(struct tty_struct *tty)
{
    mutex_lock(&tty->legacy_mutex);
    if (tty->flags & (1ul << TTY_HUPPED)) {
        mutex_unlock(&tty->legacy_mutex);
        return;
    }
    spin_lock(&tty_files_lock);
    struct tty_file_private *priv;
    list_for_each_entry(priv, &tty->tty_files, list)
    {
        if (priv->file->f_op->write == tty_write)
            priv->file->f_op = &hung_up_tty_fops;
    }
    spin_unlock(&tty_files_lock);
    struct tty_ldisc *ld = ldisc_of(tty);
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    tty->flags &= ~((1ul << TTY_THROTTLED) | (1ul << TTY_DO_WRITE_WAKEUP));
    tty->pgrp = nullptr;
    tty->session = nullptr;
    tty->ctrl_status = 0;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (tty->ops->hangup)
        tty->ops->hangup(tty);
    tty->flags |= 1ul << TTY_HUPPED;
    mutex_unlock(&tty->legacy_mutex);
}

// From contexts that cannot sleep the hangup would be queued as work; the
// callers here all can, so it runs at once.
void tty_hangup(struct tty_struct *tty) { tty_vhangup(tty); }

static struct cdev tty_cdev, console_cdev;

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
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");
    return 0;
}

}  // extern "C"
